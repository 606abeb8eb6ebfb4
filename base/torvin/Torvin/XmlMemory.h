// Loading TinyXML documents from a memory buffer or a file, for ECXmlReader
// and libgarvo's load_xml helpers alike.
//
// TinyXML's parser descends one level of recursion per nested element, so
// every text is scanned first and refused when its elements nest deeper than
// kXmlMaxDepth. The text handed to TinyXML is always a private copy followed
// by NUL padding: TinyXML steps over a whole UTF-8 sequence at once and may
// step past a terminator that ends the text in the middle of one.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <string>

namespace torvin {

// The deepest element nesting a document may have.
constexpr int kXmlMaxDepth = 256;

// Parses exactly length bytes of data into the document. A null buffer or a
// length of 0 or less sets TinyXML's error 2 ("Failed to open file") and gives
// false. Otherwise the document is cleared and the text is parsed with the
// given encoding: CR LF and lone CR read as LF, and a NUL byte ends the text.
// A text nested deeper than kXmlMaxDepth is refused (logged, TinyXML's error
// 1). True when the document reports no error. A null document gives false.
bool LoadMemery(TiXmlDocument* document, const char* data, long length, TiXmlEncoding encoding);

// As LoadMemery over the bytes of the file at path (the document's value
// becomes the path). A file that cannot be read sets TinyXML's error 2, an
// empty file its error 12 (document empty).
bool LoadXmlFile(TiXmlDocument* document, const char* path, TiXmlEncoding encoding);

// The text LoadMemery parses: the bytes up to the first NUL with CR LF and
// lone CR turned into LF.
std::string NormalizeXmlText(const char* data, size_t length);

// The number of elements on the longest path from the document's top to an
// element that TinyXML's parser would reach in the text (as NormalizeXmlText
// gives it), parsing with the given encoding. Stops counting once the depth
// passes limit and then returns limit + 1.
int XmlNestingDepth(const std::string& text, TiXmlEncoding encoding, int limit);

}  // namespace torvin
