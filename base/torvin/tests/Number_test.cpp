/*
 * Tests the text-to-number readers in torvin against tables of cases. The Leading functions read a
 * number at the start of the text the way atoi or strtoull do, and differ in how they treat values
 * out of range. ParseWholeDecimal needs the whole text to be one decimal within a range.
 * ScanDecimal reports where the number ends, and IntegerOfDouble truncates a double only when the
 * result fits a range. Each failing call must leave its output untouched, which the tests check by
 * setting it to 555 first.
 */
#include "Torvin/Number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// LeadingDigits reads digits only at the very start, so a leading sign or space gives 0, and an
// overflow gives LLONG_MAX.
TEST(Number, LeadingVariantsReadAsAtoiDoes) {
    struct Case {
        std::string text;
        int leading;        // clamped to the int range
        int leadingOrZero;  // 0 beyond the int range
        long long digits;   // digits at the very start only
    };
    // "2147483648" is one past INT_MAX, so LeadingInt clamps it to INT_MAX while LeadingIntOrZero
    // gives 0. The same holds below INT_MIN.
    const Case cases[] = {
        {"42", 42, 42, 42},
        {"  -7x", -7, -7, 0},
        {"+13", 13, 13, 0},
        {"12abc", 12, 12, 12},
        {"abc", 0, 0, 0},
        {"", 0, 0, 0},
        {"-", 0, 0, 0},
        {"2147483647", INT_MAX, INT_MAX, 2147483647LL},
        {"2147483648", INT_MAX, 0, 2147483648LL},
        {"-2147483648", INT_MIN, INT_MIN, 0},
        {"-2147483649", INT_MIN, 0, 0},
        {"99999999999999999999999", INT_MAX, 0, LLONG_MAX},
        {"\t\n 5", 5, 5, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(torvin::LeadingInt(c.text), c.leading) << c.text;
        EXPECT_EQ(torvin::LeadingIntOrZero(c.text), c.leadingOrZero) << c.text;
        EXPECT_EQ(torvin::LeadingDigits(c.text), c.digits) << c.text;
    }
    // A second argument caps LeadingDigits, so 123456 with a cap of 1000 gives 1000.
    // LeadingDecimal reads LLONG_MIN exactly and clamps anything below it to LLONG_MIN. With
    // bounds of 1 and 32, "700" gives 32.
    EXPECT_EQ(torvin::LeadingDigits("123456", 1000), 1000);
    EXPECT_EQ(torvin::LeadingDecimal("-9223372036854775808"), LLONG_MIN);
    EXPECT_EQ(torvin::LeadingDecimal("-99999999999999999999"), LLONG_MIN);
    EXPECT_EQ(torvin::LeadingDecimal("700", 1, 32), 32);
}

// As with strtoull, an overflow gives ULLONG_MAX and a minus sign negates in unsigned arithmetic.
// So "-1" gives ULLONG_MAX, and "-5" cut to 32 bits is 2^32 - 5, which is 4294967291. A negative
// number that overflows also gives ULLONG_MAX.
TEST(Number, UnsignedReadingWrapsAsStrtoullDoes) {
    EXPECT_EQ(torvin::LeadingUnsigned("18446744073709551615"), ULLONG_MAX);
    EXPECT_EQ(torvin::LeadingUnsigned("18446744073709551616"), ULLONG_MAX);
    EXPECT_EQ(torvin::LeadingUnsigned("-1"), ULLONG_MAX);
    EXPECT_EQ(torvin::LeadingUnsigned(" 9223372036854775808x"), 9223372036854775808ULL);
    EXPECT_EQ(torvin::LeadingUnsigned("-99999999999999999999"), ULLONG_MAX);
    EXPECT_EQ(torvin::LeadingUnsigned("abc"), 0u);
    EXPECT_EQ(static_cast<uint32_t>(torvin::LeadingUnsigned("-5")), 4294967291u);
}

// Leading whitespace and a sign are accepted, but nothing may follow the digits: not a space, not
// an "x", and not a NUL inside a two-character string. The range -100 to 100 is inclusive, so 101
// and -101 fail, and hex is not read.
TEST(Number, WholeTextMustBeOneNumberInRange) {
    struct Case {
        std::string text;
        bool ok;
        long long value;
    };
    const Case cases[] = {
        {"17", true, 17},
        {" -3", true, -3},
        {"+8", true, 8},
        {"0", true, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"12 ", false, 0},
        {"1x", false, 0},
        {"-", false, 0},
        {"101", false, 0},
        {"-101", false, 0},
        {"0x10", false, 0},
        {std::string("5\0", 2), false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        long long value = 555;
        EXPECT_EQ(torvin::ParseWholeDecimal(c.text, -100, 100, value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 555) << c.text;
    }
}

// For "  -12ab", end 5 is the index just past the "2". blankOnly marks text that is only
// whitespace, and one past ULLONG_MAX sets overflow.
TEST(Number, ScanReportsWhereTheNumberEnds) {
    torvin::DecimalScan scan = torvin::ScanDecimal("  -12ab");
    EXPECT_TRUE(scan.digits);
    EXPECT_FALSE(scan.overflow);
    EXPECT_EQ(scan.value, -12);
    EXPECT_EQ(scan.end, 5u);
    EXPECT_TRUE(torvin::ScanDecimal(" \t").blankOnly);
    EXPECT_TRUE(torvin::ScanDecimal("18446744073709551616").overflow);
}

// Conversion truncates toward zero: 42.9 gives 42, -42.9 gives -42, and -0.5 gives 0, which fits 0
// to 10. 2^63 is above LLONG_MAX and fails, while 2^63 - 1024, the largest double below 2^63, and
// -2^63 itself pass. NaN and both infinities fail.
TEST(Number, DoublesBecomeIntegersOnlyWithinTheRange) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double number;
        long long min;
        long long max;
        bool ok;
        long long value;
    } cases[] = {
        {42.9, LLONG_MIN, LLONG_MAX, true, 42},
        {-42.9, LLONG_MIN, LLONG_MAX, true, -42},
        {-0.5, 0, 10, true, 0},
        {8.9e89, LLONG_MIN, LLONG_MAX, false, 0},
        {-8.9e89, LLONG_MIN, LLONG_MAX, false, 0},
        {9223372036854775808.0, LLONG_MIN, LLONG_MAX, false, 0},  // 2^63
        {9223372036854774784.0, LLONG_MIN, LLONG_MAX, true, 9223372036854774784LL},
        {-9223372036854775808.0, LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {std::nan(""), LLONG_MIN, LLONG_MAX, false, 0},
        {inf, LLONG_MIN, LLONG_MAX, false, 0},
        {-inf, LLONG_MIN, LLONG_MAX, false, 0},
        {4294967296.0, 0, UINT32_MAX, false, 0},
        {4294967295.0, 0, UINT32_MAX, true, 4294967295LL},
        {-1.0, 0, UINT32_MAX, false, 0},
    };
    for (const Case& c : cases) {
        long long value = 555;
        EXPECT_EQ(torvin::IntegerOfDouble(c.number, c.min, c.max, value), c.ok) << c.number;
        EXPECT_EQ(value, c.ok ? c.value : 555) << c.number;
    }
}

}  // namespace
