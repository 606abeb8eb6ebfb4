// The checks a fennig.sock request passes before its method is looked up, and
// the automation request that test tools send instead of JSON-RPC.
#pragma once

#include <string>

#include "garvo/MvJsonRpc.h"

namespace fennig {

// Checks text as a JSON-RPC request and fills request (id, method, a copy of
// "params", null when absent). 0 when it passes; -1, logged, when it does not.
int ParseRequest(const std::string& text, _MvJsonParamsObj& request);

// Whether text is an object whose "method" is the string "autotest".
bool IsAutoTestRequest(const std::string& text);
// The "autotest_method" string of an automation request; "" when the text is
// not an object (logged) or the member is missing or not a string.
std::string AutoTestMethod(const std::string& text);

}  // namespace fennig
