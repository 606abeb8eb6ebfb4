// Readers of the VDC's XML replies to the authentication keep's requests and
// of the session cookie they set. Every reader takes outside text: it bounds
// what it keeps and refuses, with a logged error, what does not fit.
#pragma once

#include <string>
#include <vector>

#include "Torvin/CookieList.h"

namespace authreplies {

// The longest key, note and session cookie value kept from a reply.
constexpr size_t kMaxAuthKey = 4096;
constexpr size_t kMaxNote = 1024;
constexpr size_t kMaxSessionId = torvin::kMaxCookieValue;

// The key request's reply: Auth.Status 0 and a non-empty Auth.AuthKeyData of
// hexadecimal digits give the key.
bool ParseAuthKeyResponse(const std::string& response, std::string& key);
// The key sign-in's and the pendra sign-in's reply: true for Auth.Result 1;
// otherwise false with Auth.Note (when there is one) in note.
bool ParseAuthResponse(const std::string& response, std::string& note);
// The TWFID value among the cookie lines a request returned (the last one
// wins; torvin::FindCookie); empty when there is none or it is not a plain
// cookie value.
std::string SessionIdFromCookies(const std::vector<std::string>& cookieLines);

}  // namespace authreplies
