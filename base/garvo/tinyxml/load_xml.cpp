/*
 * Wraps TinyXML for callers that need plain functions: loading builds a heap document, returns
 * null instead of throwing when memory runs out, and deletes the document again when parsing
 * fails. The caller owns each loaded document and frees it with CloseXMLMem or CloseXMLFile.
 * Element and text pointers handed out point into that document. Every attribute reader finds its
 * string through FindAttribute, and the number readers turn it into a value through ReadNumber.
 */
#include "tinyxml/load_xml.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "Torvin/XmlMemory.h"
#include "Torvin/Util.h"

namespace {

// Compares two NUL-terminated names, folding only ASCII 'A'..'Z' to lower case. It succeeds only
// when both strings end at the same point: "Domain" matches "DOMAIN", but "Domain" against
// "DomainX" fails at NUL versus 'x'.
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

// The attribute's value string inside the document, or null.
const std::string* FindAttribute(TiXmlElement* element, const char* name) {
    if (!element || !name) {
        return nullptr;
    }
    // Building the std::string key can throw bad_alloc; catching it keeps exceptions from leaving
    // the helpers that report absence as false.
    try {
        return element->Attribute(std::string(name));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Digits of the given base from the start of text, held at UINT_MAX.
unsigned ReadNumber(const char* text, unsigned base) {
    // A character whose value is negative or not below base ends the number, so text with no
    // leading digits gives 0.
    unsigned value = 0;
    for (; *text; ++text) {
        int digit = HexDigitValue(static_cast<unsigned char>(*text));
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            break;
        }
        // This test is the rearranged form of value * base + digit > UINT_MAX, so it cannot
        // overflow. Example in base 10 on "4294967296": before the last digit value is 429496729,
        // and (4294967295 - 6) / 10 = 429496728 is smaller, so value sticks at UINT_MAX. Later
        // digits keep it there.
        if (value > (UINT_MAX - static_cast<unsigned>(digit)) / base) {
            value = UINT_MAX;
        } else {
            value = value * base + static_cast<unsigned>(digit);
        }
    }
    return value;
}

TiXmlDocument* NewDocument() {
    try {
        return new TiXmlDocument();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

TiXmlDocument* LoadXMLFromMem(const char* data, long length) {
    if (!data) {
        return nullptr;
    }
    TiXmlDocument* document = NewDocument();
    // A document that fails to parse is deleted here, so a caller never owns a half-loaded one.
    if (document && !torvin::LoadMemery(document, data, length, TIXML_ENCODING_UNKNOWN)) {
        delete document;
        document = nullptr;
    }
    return document;
}

TiXmlDocument* LoadXMLFromFile(const char* path) {
    if (!path) {
        return nullptr;
    }
    TiXmlDocument* document = NewDocument();
    if (document && !torvin::LoadXmlFile(document, path, TIXML_ENCODING_UNKNOWN)) {
        delete document;
        document = nullptr;
    }
    return document;
}

// Both close functions do the same thing; deleting null does nothing.
bool CloseXMLMem(TiXmlDocument* document) {
    delete document;
    return true;
}

bool CloseXMLFile(TiXmlDocument* document) {
    delete document;
    return true;
}

TiXmlElement* GetRootNode(TiXmlDocument* document) {
    return document ? document->FirstChildElement() : nullptr;
}

bool GetFirstChildNode(TiXmlElement* element, TiXmlElement** out) {
    if (!element || !out) {
        return false;
    }
    *out = element->FirstChildElement();
    return true;
}

bool GetNextSiblingNode(TiXmlElement* element, TiXmlElement** out) {
    if (!element || !out) {
        return false;
    }
    *out = element->NextSiblingElement();
    return true;
}

bool GetChildNodeByName(TiXmlElement* element, TiXmlElement** out, const char* name) {
    if (!element || !out || !name) {
        return false;
    }
    // Walks the children in document order, so the first matching child wins.
    for (TiXmlElement* child = element->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        if (SameName(child->Value(), name)) {
            *out = child;
            return true;
        }
    }
    return false;
}

bool GetSiblingNodeByName(TiXmlElement* element, TiXmlElement** out, const char* name) {
    if (!element || !out || !name) {
        return false;
    }
    // Starts after element, so element itself is never returned even when its own name matches.
    for (TiXmlElement* sibling = element->NextSiblingElement(); sibling;
         sibling = sibling->NextSiblingElement()) {
        if (SameName(sibling->Value(), name)) {
            *out = sibling;
            return true;
        }
    }
    return false;
}

bool ReadNodeConfig(TiXmlElement* element, char** text, unsigned* length) {
    if (!element || !text || !length) {
        return false;
    }
    // Only the first child node is examined; text that follows a leading child element is not
    // found.
    TiXmlNode* first = element->FirstChild();
    TiXmlText* leading = first ? first->ToText() : nullptr;
    if (!leading) {
        return false;
    }
    const std::string& value = leading->ValueStr();
    *text = const_cast<char*>(value.c_str());
    *length = static_cast<unsigned>(value.size());
    return true;
}

bool ReadNodeAttrConfig(TiXmlElement* element, const char* name, char** value, unsigned* length) {
    if (!value || !length) {
        return false;
    }
    const std::string* found = FindAttribute(element, name);
    if (!found) {
        return false;
    }
    *value = const_cast<char*>(found->c_str());
    *length = static_cast<unsigned>(found->size());
    return true;
}

bool ReadNodeDwordAttr(TiXmlElement* element, const char* name, unsigned& value) {
    const std::string* found = FindAttribute(element, name);
    if (!found) {
        return false;
    }
    value = ReadNumber(found->c_str(), 10);
    return true;
}

bool ReadNodeHexwordAttr(TiXmlElement* element, const char* name, unsigned& value) {
    const std::string* found = FindAttribute(element, name);
    if (!found) {
        return false;
    }
    const char* text = found->c_str();
    // The first 'x' anywhere in the value is taken, not only a leading "0x": "0x1F" reads "1F" as
    // 31, and "fx10" reads "10" as 16.
    if (const char* x = strchr(text, 'x')) {
        text = x + 1;
    }
    value = ReadNumber(text, 16);
    return true;
}

bool ReadNodeStrAttr(TiXmlElement* element, const char* name, char* buffer, unsigned size) {
    if (!buffer) {
        return false;
    }
    const std::string* found = FindAttribute(element, name);
    if (!found) {
        return false;
    }
    // A zero-size buffer still counts as success, with nothing written.
    if (size == 0) {
        return true;
    }
    // Example: value "abcdef" with size 4 copies "abc", and the memset writes the single NUL after
    // it.
    size_t copied = found->size() < size - 1 ? found->size() : size - 1;
    memcpy(buffer, found->data(), copied);
    memset(buffer + copied, 0, size - copied);
    return true;
}

bool ReleasePtr(char* pointer) {
    // delete[] of null does nothing, so a null pointer also returns true.
    delete[] pointer;
    return true;
}
