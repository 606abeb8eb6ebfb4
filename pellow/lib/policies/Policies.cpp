/*
 * Turns the XML device policy into a JSON document of allowed and refused devices. parse_policies
 * first bounds the text's length and an estimate of its tag nesting, then copies it into a private
 * NUL-terminated buffer and parses it with rapidxml without changing it. It walks from the first
 * element through RemoteApp to USBDeviceMap and hands the WhiteList and BlackList elements to
 * parse_node. parse_node turns each entry's ID and Desc attributes into a {vid, pid, desc} object.
 * A failure before USBDeviceMap is found leaves {}, and a missing list becomes [].
 */
#include "Policies.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <rapidxml/rapidxml.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PellowLog.h"

namespace pellow {

namespace {

using XmlNode = rapidxml::xml_node<char>;

// An upper bound of the element nesting, counted from the tags alone.
int nesting_depth(const char* text, size_t size) {
    // Opening tags raise the count and '</' or '/>' lower it, while '<!' and '<?' are ignored. For
    // "<a><b/></a>" the count goes 1, 2, 1, 0, so 2 is returned.
    int depth = 0;
    int deepest = 0;
    // Stopping one short of size keeps text[i + 1] inside the text.
    for (size_t i = 0; i + 1 < size; ++i) {
        if (text[i] == '<' && text[i + 1] != '/' && text[i + 1] != '!' && text[i + 1] != '?') {
            deepest = ++depth > deepest ? depth : deepest;
        } else if ((text[i] == '<' && text[i + 1] == '/') ||
                   (text[i] == '/' && text[i + 1] == '>')) {
            --depth;
        }
    }
    return deepest;
}

std::string text_of(const char* value, size_t size) {
    return std::string(value, size);
}

// The name is matched case-sensitively.
XmlNode* child(XmlNode* parent, const char* name) {
    return parent->first_node(name, strlen(name), true);
}

void parse_node(XmlNode* parent, const char* list_name, rapidjson::Value& list,
                rapidjson::Document::AllocatorType& allocator) {
    list.SetArray();
    XmlNode* node = child(parent, list_name);
    if (node == nullptr) {
        PELLOW_LOGE("[USBFILTER] get node <%s> failed", list_name);
        return;
    }
    // next_sibling() is called without a name, so each later sibling element is visited whatever
    // its name; one without an ID attribute is skipped.
    for (XmlNode* dev = node->first_node("Dev", 3, true); dev != nullptr;
         dev = dev->next_sibling()) {
        auto* id = dev->first_attribute("ID", 2, true);
        if (id == nullptr) {
            continue;
        }
        unsigned vid = 0;
        unsigned pid = 0;
        // Non-destructive parsing leaves attribute values without a terminator, so a terminated
        // copy is scanned. "0951:1666" gives vid 0x951 and pid 0x1666; a text with fewer than two
        // hex fields is logged and skipped.
        int got = sscanf(text_of(id->value(), id->value_size()).c_str(), "%04x:%04x", &vid, &pid);
        if (got != 2) {
            PELLOW_LOGE("scanf pvid failed, actural get count=%d", got);
            continue;
        }
        auto* desc = dev->first_attribute("Desc", 4, true);
        std::string description = desc ? text_of(desc->value(), desc->value_size()) : "";
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("vid", vid, allocator);
        item.AddMember("pid", pid, allocator);
        // This Value constructor copies the text into the document's allocator, so the local
        // string may go out of scope.
        item.AddMember("desc", rapidjson::Value(description.c_str(), allocator), allocator);
        list.PushBack(item, allocator);
    }
}

}  // namespace

void parse_policies(const char* text, rapidjson::Document& policies) {
    policies.SetObject();
    if (text == nullptr) {
        PELLOW_LOGE("policies is NULL");
        return;
    }
    // strnlen never scans past kMaxPolicyText + 1 bytes, and a result of exactly that means the
    // text is too long.
    size_t size = strnlen(text, kMaxPolicyText + 1);
    if (size > kMaxPolicyText || nesting_depth(text, size) > kMaxPolicyDepth) {
        PELLOW_LOGE("policies refused: longer than %zu bytes or nested deeper than %d",
                    kMaxPolicyText, kMaxPolicyDepth);
        return;
    }
    // The parser reads in place without changing the text; it still wants a
    // writable buffer of its own.
    std::vector<char> buffer(text, text + size + 1);
    // The buffer holds size + 1 bytes so that the terminating NUL, which rapidxml reads up to,
    // comes along.
    rapidxml::xml_document<char> xml;
    try {
        xml.parse<rapidxml::parse_non_destructive>(buffer.data());
    } catch (const std::exception& e) {
        PELLOW_LOGE("policies are not well-formed XML, %s", e.what());
        return;
    }
    // The first element's name is not checked to be Conf.
    XmlNode* conf = xml.first_node();
    if (conf == nullptr) {
        PELLOW_LOGE("get <Conf> node failed");
        return;
    }
    XmlNode* remote_app = child(conf, "RemoteApp");
    if (remote_app == nullptr) {
        PELLOW_LOGE("get <RemoteApp> node failed");
        return;
    }
    XmlNode* map = child(remote_app, "USBDeviceMap");
    if (map == nullptr) {
        PELLOW_LOGE("get <USBDeviceMap> node failed");
        return;
    }
    auto& allocator = policies.GetAllocator();
    rapidjson::Value white;
    rapidjson::Value black;
    // parse_node makes each value an array before it looks for the list, so a missing WhiteList or
    // BlackList still yields [].
    parse_node(map, "WhiteList", white, allocator);
    parse_node(map, "BlackList", black, allocator);
    policies.AddMember("white_list", white, allocator);
    policies.AddMember("black_list", black, allocator);
    // The policy is serialised only when trace logging is on.
    if (log_logger().isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
        rapidjson::StringBuffer compact;
        rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
        policies.Accept(writer);
        PELLOW_LOGT("JSON policies: %s", compact.GetString());
    }
}

}  // namespace pellow
