// Loads arbitrary bytes with LoadXMLFromMem and walks the document with the
// load_xml helpers only, checking what they hand out: every element is found
// again by its own name among its siblings (whole name, any case), texts and
// attribute values point into the document with their true length, numbers
// read without fault and string copies are always terminated.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tinyxml/load_xml.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool SameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) {
            return false;
        }
        if (!x) {
            return true;
        }
    }
}

void CheckElement(TiXmlElement* parent, TiXmlElement* element) {
    // The first child of that name, in any case, is this one or an earlier one.
    TiXmlElement* found = nullptr;
    Check(GetChildNodeByName(parent, &found, element->Value()));
    Check(SameName(found->Value(), element->Value()));
    for (TiXmlElement* earlier = parent->FirstChildElement(); earlier != found;
         earlier = earlier->NextSiblingElement()) {
        Check(earlier != nullptr && !SameName(earlier->Value(), element->Value()));
    }
    // A proper prefix never matches.
    std::string name = element->Value();
    if (name.size() > 1) {
        TiXmlElement* prefixed = nullptr;
        if (GetChildNodeByName(parent, &prefixed, name.substr(0, name.size() - 1).c_str())) {
            Check(prefixed->ValueStr().size() == name.size() - 1);
        }
    }

    char* text = nullptr;
    unsigned length = 0;
    if (ReadNodeConfig(element, &text, &length)) {
        Check(element->FirstChild()->ToText() != nullptr);
        Check(length == element->FirstChild()->ValueStr().size());
        Check(text == element->FirstChild()->ValueStr().c_str());
    }

    for (TiXmlAttribute* attribute = element->FirstAttribute(); attribute;
         attribute = attribute->Next()) {
        char* value = nullptr;
        unsigned valueLength = 0;
        Check(ReadNodeAttrConfig(element, attribute->Name(), &value, &valueLength));
        Check(valueLength == attribute->ValueStr().size());
        Check(memcmp(value, attribute->ValueStr().data(), valueLength) == 0);
        unsigned number = 0;
        Check(ReadNodeDwordAttr(element, attribute->Name(), number));
        Check(ReadNodeHexwordAttr(element, attribute->Name(), number));
        char buffer[8];
        memset(buffer, 'z', sizeof(buffer));
        Check(ReadNodeStrAttr(element, attribute->Name(), buffer, 6));
        Check(memchr(buffer, '\0', 6) != nullptr && buffer[6] == 'z');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TiXmlDocument* document =
        LoadXMLFromMem(reinterpret_cast<const char*>(data), static_cast<long>(size));
    if (!document) {
        return 0;
    }
    TiXmlElement* root = GetRootNode(document);
    std::vector<TiXmlElement*> pending;
    if (root) {
        pending.push_back(root);
    }
    size_t visited = 0;
    while (!pending.empty() && visited < 20000) {
        TiXmlElement* parent = pending.back();
        pending.pop_back();
        TiXmlElement* child = nullptr;
        Check(GetFirstChildNode(parent, &child));
        while (child && ++visited < 20000) {
            CheckElement(parent, child);
            TiXmlElement* sibling = nullptr;
            if (GetSiblingNodeByName(child, &sibling, child->Value())) {
                Check(SameName(sibling->Value(), child->Value()));
            }
            pending.push_back(child);
            Check(GetNextSiblingNode(child, &child));
        }
    }
    TiXmlElement* domain = nullptr;
    if (root && GetChildNodeByName(root, &domain, "Domain")) {
        Check(SameName(domain->Value(), "domain"));
    }
    Check(CloseXMLMem(document));
    return 0;
}
