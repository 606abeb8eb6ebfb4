// The shared number scan against the C library's own readers: every variant
// reads a text (up to its first zero byte) as strtoll/strtoull would, within
// the variant's own limits, and never reads past the text.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Torvin/Number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string cText = text.substr(0, text.find('\0'));

    torvin::DecimalScan scan = torvin::ScanDecimal(text);
    if (scan.end > text.size() || (scan.digits && scan.end == 0)) {
        abort();
    }
    char* end = nullptr;
    errno = 0;
    long long expected = strtoll(cText.c_str(), &end, 10);
    if (torvin::LeadingDecimal(cText) != expected) {
        abort();
    }
    bool whole = end != cText.c_str() && *end == '\0' && errno == 0;
    long long value = 0;
    if (torvin::ParseWholeDecimal(cText, LLONG_MIN, LLONG_MAX, value) != whole ||
        (whole && value != expected)) {
        abort();
    }
    errno = 0;
    unsigned long long unsignedExpected = strtoull(cText.c_str(), nullptr, 10);
    if (torvin::LeadingUnsigned(cText) != unsignedExpected) {
        abort();
    }
    int leading = torvin::LeadingInt(cText);
    if (leading != (expected < INT_MIN ? INT_MIN : (expected > INT_MAX ? INT_MAX : expected))) {
        abort();
    }
    if (torvin::LeadingDigits(text) < 0) {
        abort();
    }
    return 0;
}
