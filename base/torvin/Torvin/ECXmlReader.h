// A whole XML text as a tree of plain records, found by dotted paths of
// element names ("Resource.Rcs.Rc", "Conf.Other").
#pragma once

#include <map>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

struct ECXmlNode;

typedef std::map<std::string, std::string> ECXmlAttrMap;
typedef std::vector<ECXmlNode*> ECXmlNodeList;
typedef std::map<std::string, ECXmlNode*> ECXmlNodeMap;

// One node of a reader's tree, owned by that tree.
//
// nodeType 0: an element without children (or a comment or a later text
// among an element's children); nodeData is null.
// nodeType 1: an element whose first child is text; nodeData is a
// std::string with that text.
// nodeType 2: the same-name siblings of an element, in document order;
// nodeData is an ECXmlNodeList.
// nodeType 3: an element with other children; nodeData is an ECXmlNodeMap
// from child name to node (same-name children under one type-2 node).
// attrs holds the element's attributes, on any type; null when it has none.
struct ECXmlNode {
    static constexpr int kEmpty = 0;
    static constexpr int kText = 1;
    static constexpr int kList = 2;
    static constexpr int kMap = 3;

    int nodeType = kEmpty;
    ECXmlAttrMap* attrs = nullptr;
    void* nodeData = nullptr;

    // nodeData by its type; null when the node is of another type.
    std::string* Text() const {
        return nodeType == kText ? static_cast<std::string*>(nodeData) : nullptr;
    }
    ECXmlNodeList* List() const {
        return nodeType == kList ? static_cast<ECXmlNodeList*>(nodeData) : nullptr;
    }
    ECXmlNodeMap* Children() const {
        return nodeType == kMap ? static_cast<ECXmlNodeMap*>(nodeData) : nullptr;
    }
};

class ECXmlReader {
public:
    ECXmlReader();
    ~ECXmlReader();
    ECXmlReader(const ECXmlReader&) = delete;
    ECXmlReader& operator=(const ECXmlReader&) = delete;

    // Parses length bytes of text and returns the root of the new tree: a
    // type-3 node whose only entry is the document element under its name.
    // Null when text is null or length is not positive; null and logged when
    // the text does not parse or holds no element. A tree from an earlier
    // call on this reader is freed first, so its nodes must no longer be used.
    ECXmlNode* InitXmlData(const char* text, int length);
    // As InitXmlData over the file at path, read as UTF-8; null for a null
    // or empty path. Logs nothing of its own.
    ECXmlNode* InitXmlFile(const char* path);

    // The node reached from start by the names of path, split at "." (empty
    // pieces ignored; no names gives start). A path that ends on a repeated
    // name gives the type-2 list node. A path that goes one name past a list
    // or a text leaf gives that list or leaf. Null for a null start, an empty
    // path or a name that is not there. Names match whole and exactly.
    static ECXmlNode* FindECNodeByName(ECXmlNode* start, const std::string& path);

    // Frees a node and everything under it; null is ignored.
    static void Clean(ECXmlNode* node);

private:
    // The tree of the parsed document; false when memory runs out or the
    // document has no element.
    bool ParseXmlData(TiXmlDocument* document);
    // Fills node from element, its children at depth + 1.
    static bool ParseXmlText(TiXmlElement* element, ECXmlNode* node, int depth);
    // Copies the element's attributes into node->attrs.
    static bool ParseXmlAttr(TiXmlElement* element, ECXmlNode* node);
    // Builds the tree of a parsed document, or logs why there is none.
    ECXmlNode* Build(TiXmlDocument* document, bool loaded, bool log);

    ECXmlNode* root_ = nullptr;
};
