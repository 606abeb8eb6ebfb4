// Thin helpers over TinyXML documents: load from memory or a file, walk
// child and sibling elements, read element text and attributes in place.
//
// Every pointer argument is tested; a null one makes the function fail
// without effect. Element pointers and the text pointers handed out point
// into the document and stay valid until it is closed. Element names are
// compared whole and without regard to letter case: "Domain" never finds
// "DomainUserAuth".
#pragma once

#include <tinyxml.h>

// A new document parsed from length bytes of data (encoding detected), or
// null when data is null, length is not positive or the text does not parse.
TiXmlDocument* LoadXMLFromMem(const char* data, long length);
// As LoadXMLFromMem over the file at path.
TiXmlDocument* LoadXMLFromFile(const char* path);
// Delete a document (null is ignored); true.
bool CloseXMLMem(TiXmlDocument* document);
bool CloseXMLFile(TiXmlDocument* document);

// The document's first element, or null.
TiXmlElement* GetRootNode(TiXmlDocument* document);
// out = the first child element, or null when there is none; true.
bool GetFirstChildNode(TiXmlElement* element, TiXmlElement** out);
// out = the next sibling element, or null when there is none; true.
bool GetNextSiblingNode(TiXmlElement* element, TiXmlElement** out);
// out = the first child element named name; false (out unchanged) when none.
bool GetChildNodeByName(TiXmlElement* element, TiXmlElement** out, const char* name);
// out = the first following sibling element named name; false when none.
bool GetSiblingNodeByName(TiXmlElement* element, TiXmlElement** out, const char* name);

// The element's leading text (its first child, when that is text) in place,
// and its length; false when the element has no leading text. The text must
// not be written to.
bool ReadNodeConfig(TiXmlElement* element, char** text, unsigned* length);
// The value of the attribute name in place, and its length; false when the
// attribute is absent. The value must not be written to.
bool ReadNodeAttrConfig(TiXmlElement* element, const char* name, char** value, unsigned* length);
// The attribute as an unsigned decimal number: its leading digits (none read
// as 0; values beyond the range as the largest). False only when absent.
bool ReadNodeDwordAttr(TiXmlElement* element, const char* name, unsigned& value);
// The attribute as a hexadecimal number, read after the first lower-case "x"
// when it holds one, else from its start, up to the first non-hex character.
// False only when absent.
bool ReadNodeHexwordAttr(TiXmlElement* element, const char* name, unsigned& value);
// Copies the attribute's value into buffer, at most size - 1 bytes, and fills
// the rest of the size bytes with NUL, so the copy is always terminated.
// False when the attribute is absent.
bool ReadNodeStrAttr(TiXmlElement* element, const char* name, char* buffer, unsigned size);
// Frees a character array allocated with new[]; true. Never for the pointers
// ReadNodeConfig and ReadNodeAttrConfig hand out.
bool ReleasePtr(char* pointer);
