// Integrity check of the configuration and resource-list texts of the VDC.
//
// A marked text ends with a trailer holding "hashmac=" and the 40 hexadecimal
// characters of the keyed SHA-1 of everything before the 4 bytes that precede
// the marker (the opening of an XML comment in practice). The marker must
// begin within the last 110 bytes of the text.
#pragma once

enum RES_OR_CONF_TYPE : int { RES_TYPE = 0, CONF_TYPE = 1 };

// True when the text of len bytes is intact or carries no marker (logged);
// false when the digest does not match or the text is not fit to be checked.
// Nothing beyond data[len - 1] is read.
bool CheckRcOrConfSha1(RES_OR_CONF_TYPE type, const char* data, int len);
