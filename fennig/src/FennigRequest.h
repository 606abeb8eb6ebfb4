// The automation request that test tools send to fennig.sock instead of
// JSON-RPC.
#pragma once

#include <string>

namespace fennig {

// Whether text is an object whose "method" is the string "autotest".
bool IsAutoTestRequest(const std::string& text);
// The "autotest_method" string of an automation request; "" when the text is
// not an object (logged) or the member is missing or not a string.
std::string AutoTestMethod(const std::string& text);

}  // namespace fennig
