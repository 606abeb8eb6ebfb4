// The one reader of decimal numbers in text. Callers differ in what they
// accept (the whole text or its leading digits, blanks and a sign or not) and
// in what a value out of range becomes; each such rule is a named variant
// below over the same scan, so that no file carries a parser of its own.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

namespace torvin {

// Where a decimal reading may start.
enum class DecimalStart {
    kBlanksAndSign,  // white space, then an optional "+" or "-" (as strtol reads)
    kDigitsOnly,     // the first character must already be a digit
};

// What one scan of a text found.
struct DecimalScan {
    bool blankOnly = false;            // the text is empty or white space only
    bool digits = false;               // at least one digit was read
    bool overflow = false;             // the digits exceed the range of long long
    long long value = 0;               // the value read, saturated at that range
    bool negative = false;             // a "-" led the digits
    bool wideOverflow = false;         // the digits exceed even 64 unsigned bits
    unsigned long long magnitude = 0;  // the digits' value, saturated at 64 unsigned bits
    size_t end = 0;                    // the index after the last character read
};

DecimalScan ScanDecimal(const std::string& text, DecimalStart start = DecimalStart::kBlanksAndSign);

// The whole text as a decimal number within [min, max]: blanks and a sign may
// lead, nothing may follow. False (value unchanged) otherwise.
bool ParseWholeDecimal(const std::string& text, long long min, long long max, long long& value);

// atoi's reading: the leading number after blanks and a sign, 0 when there is
// none; a value beyond [min, max] is clamped to it.
long long LeadingDecimal(const std::string& text, long long min = LLONG_MIN,
                         long long max = LLONG_MAX);

// atoi's reading as an int, clamped to the int range.
int LeadingInt(const std::string& text);

// atoi's reading as an int where a value beyond the int range reads as 0, as
// a caller that checks strtol's errno gets it.
int LeadingIntOrZero(const std::string& text);

// strtoull's reading: the leading number after blanks and a sign, 0 when
// there is none; a "-" wraps the value around 2^64 and a value beyond 64 bits
// gives the largest one.
unsigned long long LeadingUnsigned(const std::string& text);

// The decimal digits at the very start of the text (no blanks, no sign), 0
// when it starts with anything else; clamped to max.
long long LeadingDigits(const std::string& text, long long max = LLONG_MAX);

// A time that tests shorten or lengthen: the variable's value when it holds a
// positive whole decimal number of milliseconds, else fallback (a value that
// is set but unusable is logged).
long long MillisecondsFromEnv(const char* name, long long fallback);

// A number that arrived as a floating-point value (a JSON number written with
// a fraction or an exponent, a Qt JSON value) as an integer within [min, max],
// its fraction dropped. False (value unchanged) for NaN, an infinity or a
// value beyond the range: converting such a double to an integer type is
// undefined, so every reader of outside numbers comes through here.
bool IntegerOfDouble(double number, long long min, long long max, long long& value);

}  // namespace torvin
