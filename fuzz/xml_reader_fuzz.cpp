// Reads arbitrary bytes as an XML text with ECXmlReader, then checks the
// tree: every node is of a known type with the data of that type, lists hold
// two or more plain nodes, and every child is found again by its name. The
// nesting bound is checked against TinyXML itself: a text that passes the
// bound never nests deeper in the parsed document than the bound counted.
#include <tinyxml.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Torvin/ECXmlReader.h"
#include "Torvin/XmlMemory.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

int TreeDepth(const TiXmlNode* top) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlNode*, int>> pending;
    pending.emplace_back(top, 0);
    while (!pending.empty()) {
        std::pair<const TiXmlNode*, int> item = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = item.first->FirstChild(); child;
             child = child->NextSibling()) {
            const int depth = item.second + (child->ToElement() ? 1 : 0);
            deepest = depth > deepest ? depth : deepest;
            pending.emplace_back(child, depth);
        }
    }
    return deepest;
}

void CheckNode(const ECXmlNode* node) {
    Check(node != nullptr);
    Check(!node->attrs || !node->attrs->empty());
    switch (node->nodeType) {
        case ECXmlNode::kEmpty:
            Check(node->nodeData == nullptr);
            break;
        case ECXmlNode::kText:
            Check(node->Text() != nullptr);
            break;
        case ECXmlNode::kList:
            Check(node->List() != nullptr && node->List()->size() >= 2);
            Check(node->attrs == nullptr);
            for (const ECXmlNode* entry : *node->List()) {
                Check(entry->nodeType != ECXmlNode::kList);
            }
            break;
        case ECXmlNode::kMap:
            Check(node->Children() != nullptr && !node->Children()->empty());
            break;
        default:
            Check(false);
    }
}

void CheckTree(ECXmlNode* root) {
    Check(root->nodeType == ECXmlNode::kMap && root->Children()->size() == 1);
    // Each entry with the path that reaches it; only paths of names without
    // dots are followed (a dot would split the name).
    std::vector<std::pair<ECXmlNode*, std::string>> pending;
    pending.emplace_back(root, "");
    size_t visited = 0;
    while (!pending.empty() && visited < 20000) {
        std::pair<ECXmlNode*, std::string> item = pending.back();
        pending.pop_back();
        ++visited;
        CheckNode(item.first);
        if (ECXmlNodeList* list = item.first->List()) {
            for (ECXmlNode* entry : *list) {
                pending.emplace_back(entry, std::string());
            }
        }
        if (ECXmlNodeMap* children = item.first->Children()) {
            for (ECXmlNodeMap::value_type& entry : *children) {
                std::string path;
                if (!item.second.empty() || item.first == root) {
                    if (!entry.first.empty() && entry.first.find('.') == std::string::npos) {
                        path = item.second + "." + entry.first;
                        Check(ECXmlReader::FindECNodeByName(root, path) == entry.second);
                    }
                }
                pending.emplace_back(entry.second, path);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > INT_MAX) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);

    ECXmlReader reader;
    ECXmlNode* root = reader.InitXmlData(text, static_cast<int>(size));
    if (root) {
        CheckTree(root);
        // A few lookups with names taken from the input itself.
        std::string path(text, size < 64 ? size : 64);
        ECXmlReader::FindECNodeByName(root, path);
    }

    const std::string normal = torvin::NormalizeXmlText(text, size);
    const int bound = torvin::XmlNestingDepth(normal, TIXML_ENCODING_UNKNOWN, torvin::kXmlMaxDepth);
    TiXmlDocument document;
    const bool loaded =
        torvin::LoadMemery(&document, text, static_cast<long>(size), TIXML_ENCODING_UNKNOWN);
    if (bound > torvin::kXmlMaxDepth) {
        Check(!loaded && document.FirstChild() == nullptr);
    } else {
        Check(TreeDepth(&document) <= bound);
    }
    Check((root != nullptr) == (loaded && document.RootElement() != nullptr));
    return 0;
}
