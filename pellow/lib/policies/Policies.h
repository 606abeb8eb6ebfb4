// The device policy that lomacy passes as XML, turned into the JSON object
// that a redirection session declares to pellowd.
#pragma once

#include <rapidjson/document.h>

namespace pellow {

// Policy texts longer than this, or nested deeper than kMaxPolicyDepth, are
// refused (an empty object), so that a hostile text cannot exhaust memory or
// the parser's stack.
constexpr size_t kMaxPolicyText = 1 << 20;
constexpr int kMaxPolicyDepth = 64;

// {"white_list": [...], "black_list": [...]} when the text has a
// USBDeviceMap, {} otherwise (also for text that is not well-formed XML).
// Never throws.
void parse_policies(const char* text, rapidjson::Document& policies);

}  // namespace pellow
