/*
 * Reads decimal integers from text in one pass, ScanDecimal, whose result the other functions
 * reshape. They give a whole-text parse with a range check, atoi-style leading reads that clamp or
 * zero an out-of-range value, a strtoull-style unsigned read and a digits-only read. An
 * environment reader is built on the whole-text parse, and a range-checked conversion from double
 * stands beside them.
 */
#include "Torvin/Number.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Torvin/LogFile.h"

namespace torvin {

namespace {

// The cast to unsigned char keeps isspace defined for bytes above 127 when char is signed.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Only ASCII '0' to '9' count, whatever the locale.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

long long Clamp(long long value, long long min, long long max) {
    return value < min ? min : (value > max ? max : value);
}

}  // namespace

// Two magnitudes are gathered side by side: scan.magnitude against ULLONG_MAX for the unsigned
// readers, and a local one against limit for value. For "  -9223372036854775808" the local one
// reaches exactly 2^63 and value becomes LLONG_MIN. "99999999999999999999" sets both overflow
// flags, giving value LLONG_MAX and magnitude ULLONG_MAX. When no digit is read, end and value
// stay 0.
DecimalScan ScanDecimal(const std::string& text, DecimalStart start) {
    DecimalScan scan;
    size_t at = 0;
    bool negative = false;
    if (start == DecimalStart::kBlanksAndSign) {
        while (at < text.size() && IsBlank(text[at])) {
            ++at;
        }
        scan.blankOnly = at == text.size();
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
            negative = text[at] == '-';
            ++at;
        }
    } else {
        scan.blankOnly = text.empty();
    }
    // The magnitude is gathered unsigned, so that LLONG_MIN itself is read
    // without overflow; beyond the range it saturates and the rest is skipped.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    unsigned long long magnitude = 0;
    scan.negative = negative;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        scan.digits = true;
        unsigned digit = static_cast<unsigned>(text[at] - '0');
        // This is the rearranged form of magnitude * 10 + digit > ULLONG_MAX, so the test itself
        // cannot wrap.
        if (scan.wideOverflow || scan.magnitude > (ULLONG_MAX - digit) / 10) {
            scan.wideOverflow = true;
            scan.magnitude = ULLONG_MAX;
        } else {
            scan.magnitude = scan.magnitude * 10 + digit;
        }
        if (scan.overflow || magnitude > (limit - digit) / 10) {
            scan.overflow = true;
            // Once saturated, the loop keeps running only to move end past the remaining digits.
            magnitude = limit;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (scan.digits) {
        scan.end = at;
        if (negative) {
            scan.value = magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
        } else {
            scan.value = static_cast<long long>(magnitude);
        }
    }
    return scan;
}

bool ParseWholeDecimal(const std::string& text, long long min, long long max, long long& value) {
    // Trailing text, even a blank, fails through end: for " 12 " end is 3 of 4.
    DecimalScan scan = ScanDecimal(text);
    if (!scan.digits || scan.overflow || scan.end != text.size() || scan.value < min ||
        scan.value > max) {
        return false;
    }
    value = scan.value;
    return true;
}

long long LeadingDecimal(const std::string& text, long long min, long long max) {
    // With no digits value is 0 before clamping, so "abc" with min 5 gives 5.
    return Clamp(ScanDecimal(text).value, min, max);
}

int LeadingInt(const std::string& text) {
    return static_cast<int>(LeadingDecimal(text, INT_MIN, INT_MAX));
}

int LeadingIntOrZero(const std::string& text) {
    DecimalScan scan = ScanDecimal(text);
    // "3000000000" fits long long but exceeds INT_MAX, so it gives 0.
    if (scan.overflow || scan.value < INT_MIN || scan.value > INT_MAX) {
        return 0;
    }
    return static_cast<int>(scan.value);
}

unsigned long long LeadingUnsigned(const std::string& text) {
    DecimalScan scan = ScanDecimal(text);
    if (scan.wideOverflow) {
        return ULLONG_MAX;
    }
    // Unsigned negation wraps as strtoull does: "-1" gives ULLONG_MAX.
    return scan.negative ? 0 - scan.magnitude : scan.magnitude;
}

long long LeadingDigits(const std::string& text, long long max) {
    // " 5" and "-5" give 0 here, since neither starts with a digit.
    return Clamp(ScanDecimal(text, DecimalStart::kDigitsOnly).value, 0, max);
}

long long MillisecondsFromEnv(const char* name, long long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long long value = 0;
    // The minimum of 1 refuses "0" and negatives, and the whole-text rule refuses "250ms"; both
    // are logged and fall back.
    if (!ParseWholeDecimal(text, 1, LLONG_MAX, value)) {
        MV_LOGW("ignored %s=%s", name, text);
        return fallback;
    }
    return value;
}

bool IntegerOfDouble(double number, long long min, long long max, long long& value) {
    if (!std::isfinite(number)) {
        return false;
    }
    // trunc drops the fraction toward zero: -2.7 becomes -2.
    const double whole = std::trunc(number);
    // -2^63 and 2^63 are exact doubles; every whole double strictly between
    // them converts to long long without loss.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (whole < -kTwoTo63 || whole >= kTwoTo63) {
        return false;
    }
    const long long converted = static_cast<long long>(whole);
    if (converted < min || converted > max) {
        return false;
    }
    value = converted;
    return true;
}

}  // namespace torvin
