/*
 * Turns a TinyXML document into the ECXmlNode tree. InitXmlData or InitXmlFile frees the previous
 * tree and loads a TiXmlDocument. Build then passes it to ParseXmlData, which makes a map root and
 * fills the document element through ParseXmlText and ParseXmlAttr, recursively. The reader owns
 * the tree in root_ until the next Init call or its own destruction, while the TiXmlDocument is
 * deleted right after building. Children are entered through AddChild, which turns repeated names
 * into list nodes, and Clean frees any subtree according to each node's type.
 */
#include "Torvin/ECXmlReader.h"

#include <tinyxml.h>

#include <memory>
#include <new>

#include "Torvin/LogFile.h"
#include "Torvin/Util.h"
#include "Torvin/XmlMemory.h"

namespace {

// Enters child under name: a second node of the same name turns the entry
// into a list node holding both, later ones are appended to that list. The
// map owns the child afterwards.
void AddChild(ECXmlNodeMap* map, const std::string& name, std::unique_ptr<ECXmlNode>& child) {
    ECXmlNodeMap::iterator found = map->find(name);
    if (found == map->end()) {
        map->emplace(name, child.get());
        // The child is released only after the map holds it, so a throw from emplace leaves the
        // child with the caller's unique_ptr.
        child.release();
        return;
    }
    ECXmlNode* entry = found->second;
    if (entry->nodeType == ECXmlNode::kList) {
        entry->List()->push_back(child.get());
        child.release();
        return;
    }
    // Second child of one name: the existing node and the new one move into a new list in document
    // order, so <a/><a/> gives one entry holding both. If an allocation or reserve throws, the map
    // still holds the first node and child still owns the second.
    std::unique_ptr<ECXmlNode> listNode(new ECXmlNode);
    std::unique_ptr<ECXmlNodeList> list(new ECXmlNodeList);
    list->reserve(2);
    list->push_back(entry);
    list->push_back(child.get());
    listNode->nodeType = ECXmlNode::kList;
    listNode->nodeData = list.release();
    found->second = listNode.release();
    child.release();
}

}  // namespace

ECXmlReader::ECXmlReader() = default;

ECXmlReader::~ECXmlReader() {
    Clean(root_);
}

ECXmlNode* ECXmlReader::InitXmlData(const char* text, int length) {
    Clean(root_);
    root_ = nullptr;
    // Any earlier tree is freed before the input is checked, so even a refused call leaves the
    // reader empty.
    if (!text || length <= 0) {
        return nullptr;
    }
    TiXmlDocument* document = nullptr;
    try {
        document = new TiXmlDocument();
    } catch (const std::bad_alloc&) {
        MV_LOGE("[torvin] tixml document create failed.");
        return nullptr;
    }
    // TIXML_ENCODING_UNKNOWN leaves it to the loader to detect the encoding of in-memory text.
    const bool loaded = torvin::LoadMemery(document, text, length, TIXML_ENCODING_UNKNOWN);
    ECXmlNode* root = Build(document, loaded, true);
    // The tree holds copies of every name, text and attribute, so the document can be deleted
    // before the root is returned.
    delete document;
    return root;
}

ECXmlNode* ECXmlReader::InitXmlFile(const char* path) {
    Clean(root_);
    root_ = nullptr;
    if (!path || !*path) {
        return nullptr;
    }
    TiXmlDocument* document = nullptr;
    try {
        document = new TiXmlDocument();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    const bool loaded = torvin::LoadXmlFile(document, path, TIXML_ENCODING_UTF8);
    ECXmlNode* root = Build(document, loaded, false);
    delete document;
    return root;
}

ECXmlNode* ECXmlReader::Build(TiXmlDocument* document, bool loaded, bool log) {
    if (!loaded) {
        if (log) {
            MV_LOGE("[torvin] tixml load xml data failed.");
        }
        return nullptr;
    }
    if (!ParseXmlData(document)) {
        if (log) {
            MV_LOGE("[torvin] tixml parser xml data failed.");
        }
        return nullptr;
    }
    // The result is root_ itself, still owned by the reader; the caller's pointer becomes invalid
    // at the next Init call or when the reader is destroyed.
    return root_;
}

bool ECXmlReader::ParseXmlData(TiXmlDocument* document) {
    TiXmlElement* top = document->RootElement();
    if (!top) {
        return false;
    }
    bool built = false;
    try {
        std::unique_ptr<ECXmlNode> root(new ECXmlNode);
        root->nodeData = new ECXmlNodeMap;
        root->nodeType = ECXmlNode::kMap;
        // root_ is set before the document element is filled, so a failure part way through can
        // free the partial tree through Clean.
        root_ = root.release();
        std::unique_ptr<ECXmlNode> node(new ECXmlNode);
        ECXmlNode* filled = node.get();
        // filled keeps a pointer to the node after AddChild has taken ownership of it from node.
        AddChild(root_->Children(), top->ValueStr(), node);
        built = ParseXmlText(top, filled, 1);
    } catch (const std::bad_alloc&) {
        built = false;
    }
    if (!built) {
        Clean(root_);
        root_ = nullptr;
    }
    return built;
}

bool ECXmlReader::ParseXmlText(TiXmlElement* element, ECXmlNode* node, int depth) {
    // The loader refuses deeper texts; this keeps the recursion bounded by
    // itself all the same.
    if (depth > torvin::kXmlMaxDepth) {
        return false;
    }
    TiXmlNode* first = element->FirstChild();
    // Only the first child decides the type. A text first child makes a text node holding GetText,
    // and any elements after that text are not read.
    if (first && first->ToText()) {
        const char* text = element->GetText();
        node->nodeData = new std::string(text ? text : "");
        node->nodeType = ECXmlNode::kText;
    } else if (first) {
        node->nodeData = new ECXmlNodeMap;
        node->nodeType = ECXmlNode::kMap;
        for (TiXmlNode* child = first; child; child = child->NextSibling()) {
            std::unique_ptr<ECXmlNode> entry(new ECXmlNode);
            ECXmlNode* filled = entry.get();
            // The child is linked before it is filled, so a failure deeper down returns false with
            // the partial tree still reachable from root_, where ParseXmlData frees it.
            AddChild(node->Children(), child->ValueStr(), entry);
            // Only elements are descended into; comments and later texts stay
            // empty entries under their own text.
            TiXmlElement* childElement = child->ToElement();
            if (childElement && !ParseXmlText(childElement, filled, depth + 1)) {
                return false;
            }
        }
    }
    // Attributes are read for every element, including one with no children, which keeps type 0
    // and null data.
    return ParseXmlAttr(element, node);
}

bool ECXmlReader::ParseXmlAttr(TiXmlElement* element, ECXmlNode* node) {
    TiXmlAttribute* attribute = element->FirstAttribute();
    if (!attribute) {
        return true;
    }
    node->attrs = new ECXmlAttrMap;
    for (; attribute; attribute = attribute->Next()) {
        (*node->attrs)[attribute->NameTStr()] = attribute->ValueStr();
    }
    return true;
}

ECXmlNode* ECXmlReader::FindECNodeByName(ECXmlNode* start, const std::string& path) {
    if (!start || path.empty()) {
        return nullptr;
    }
    std::vector<std::string> names;
    try {
        ECStringUtil::Split(path, ".", names);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    ECXmlNode* node = start;
    // used counts the names matched so far. Each pass either matches one name in a map and
    // descends, or ends the walk.
    for (size_t used = 0;;) {
        if (used == names.size()) {
            return node;
        }
        const size_t left = names.size() - used;
        switch (node->nodeType) {
            case ECXmlNode::kMap: {
                ECXmlNodeMap* children = node->Children();
                if (!children) {
                    return nullptr;
                }
                ECXmlNodeMap::iterator found = children->find(names[used]);
                if (found == children->end()) {
                    return nullptr;
                }
                node = found->second;
                ++used;
                break;
            }
            case ECXmlNode::kList:
                // A list met before the path ends: its elements are the
                // caller's to look into.
                return left == 1 ? node : nullptr;
            case ECXmlNode::kText:
                // A text leaf is returned only when reached through at least one name with exactly
                // one name left. For example, path "a.b" from a start whose child a is text gives
                // leaf a; a text start with names left gives null.
                return used > 0 && left == 1 ? node : nullptr;
            default:
                return nullptr;
        }
    }
}

void ECXmlReader::Clean(ECXmlNode* node) {
    if (!node) {
        return;
    }
    // Attributes are freed for every type before the node's own data.
    delete node->attrs;
    switch (node->nodeType) {
        case ECXmlNode::kText:
            delete node->Text();
            break;
        case ECXmlNode::kList:
            if (ECXmlNodeList* list = node->List()) {
                // List entries and map values are freed recursively. A node moved into a list is
                // no longer a map value, so nothing is freed twice.
                for (ECXmlNode* entry : *list) {
                    Clean(entry);
                }
                delete list;
            }
            break;
        case ECXmlNode::kMap:
            if (ECXmlNodeMap* children = node->Children()) {
                for (ECXmlNodeMap::value_type& entry : *children) {
                    Clean(entry.second);
                }
                delete children;
            }
            break;
        // A type-0 node owns no data, only its attrs and itself.
        default:
            break;
    }
    delete node;
}
