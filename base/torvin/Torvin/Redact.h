// Secrets (passwords, session ids, tokens, keys, authorisation codes, second
// factors, clipboard contents) never reach a log line in the clear: call sites
// log the mask these helpers give instead.
#pragma once

#include <string>

namespace torvin {

// A fixed mask that keeps at most a short prefix of long values, so that two
// log lines about the same session can still be told apart.
std::string MaskSecret(const std::string& secret);

// Whether a key (a query or form field, a JSON member, an XML attribute, a
// session parameter) names a secret: twfid, token, password, pwd, passwd,
// safepwd, session id, key, auth_code, code, secret, ticket, user, sslctx,
// in any case, alone or as the last part after "_" or "-" ("vdi_access_key").
// The one list every helper here and every caller that masks by key uses.
bool IsSecretKey(const std::string& key);

// A copy of a URL or query text in which the values of secret keys (twfid,
// token, password, session id, keys, codes) are masked.
std::string RedactQuery(const std::string& text);

// A copy of a JSON text in which the string values of secret keys are masked;
// the rest of the text is kept byte for byte.
std::string RedactJson(const std::string& text);

// A copy of an XML text in which the values of secret attributes are masked.
std::string RedactXmlAttributes(const std::string& text);

}  // namespace torvin
