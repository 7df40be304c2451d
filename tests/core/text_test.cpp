#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "core/core.h"

namespace {

// Restores the character set after a test changes it.
struct CharSetScope {
    int saved = g_CharSet;
    explicit CharSetScope(int value) { g_CharSet = value; }
    ~CharSetScope() { g_CharSet = saved; }
};

TEST(IsLeadByte, RangesPerCharacterSet) {
    struct Case {
        unsigned char byte;
        int charSet;
        int expected;
    } cases[] = {
        {0x81, 1, 1}, {0x9F, 1, 1}, {0xE0, 1, 1}, {0xFC, 1, 1}, {0x80, 1, 0}, {0xA0, 1, 0},
        {0xFD, 1, 0}, {0x41, 1, 0}, {0x81, 0, 1}, {0xA0, 0, 0}, {0x80, 2, 1}, {0xA0, 3, 1},
        {0xFF, 4, 1}, {0x7F, 2, 0}, {0x00, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLeadByte(&c.byte, c.charSet), c.expected)
            << std::hex << int(c.byte) << " in set " << std::dec << c.charSet;
}

TEST(StrFindChar, SkipsSecondBytesOfTwoByteCharacters) {
    CharSetScope sjis(1);
    // "表" is 0x95 0x5C: its second byte must not match a backslash.
    const char text[] = "a\x95\x5C" "b\\c";
    EXPECT_EQ(StrFindChar(text, '\\'), text + 4);
    EXPECT_EQ(StrFindChar("\x95\x5C", '\\'), nullptr);
    const char plain[] = "abc";
    EXPECT_EQ(StrFindChar(plain, 'c'), plain + 2);
    EXPECT_EQ(StrFindChar(plain, 'x'), nullptr);
    // A lead byte at the very end does not step over the terminator.
    const char cut[] = "ab\x95";
    EXPECT_EQ(StrFindChar(cut, 'z'), nullptr);
    // In the Korean set every byte from 0x80 leads.
    CharSetScope korean(2);
    const char kr[] = "\xA0\x5C\\";
    EXPECT_EQ(StrFindChar(kr, '\\'), kr + 2);
}

TEST(StrUpper, FoldsSingleBytesAndKeepsTwoByteCharacters) {
    CharSetScope sjis(1);
    // 0x82 0x61 is a two-byte character whose second byte is 'a'.
    char text[] = "ab\x82" "aZz1";
    StrUpper(text);
    EXPECT_STREQ(text, "AB\x82" "aZZ1");
}

TEST(StrCopyN, CopiesAtMostNBytes) {
    struct Case {
        const char* src;
        int n;
        const char* expected;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}, {"abc", -4, ""}, {"abc", 3, "abc"}};
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_STREQ(StrCopyN(buffer, c.src, c.n), c.expected) << c.src << " n=" << c.n;
    }
}

TEST(StrCopyCat, BuildTexts) {
    char buffer[32];
    StrCopy(buffer, "Log");
    StrCat(buffer, ".txt");
    EXPECT_STREQ(buffer, "Log.txt");
    EXPECT_EQ(StrLen(buffer), 7);
}

TEST(StrCompare, AnswersEqualOrDifferent) {
    struct Case {
        const char* a;
        const char* b;
        int equal, noCase;
    } cases[] = {
        {"abc", "abd", 1, 1}, {"abc", "abc", 0, 0}, {"Model", "MODEL", 1, 0}, {"abc", "abcd", 1, 1},
        {"", "", 0, 0},       {"a[", "A{", 1, 1},    {"zz", "ZZ", 1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(StrEqualNoCase(c.a, c.b), c.noCase) << c.a << " / " << c.b;
    }
    // The result is not an ordering: "b" vs "a" is 1 as is "a" vs "b".
    EXPECT_EQ(StrEqual("b", "a"), 1);
}

TEST(StrEqualN, ComparesExactlyNBytesPastTerminators) {
    const char a[] = {'a', 'b', '\0', 'x'};
    const char b[] = {'a', 'b', '\0', 'y'};
    EXPECT_EQ(StrEqualN(a, b, 3), 0);
    EXPECT_EQ(StrEqualN(a, b, 4), 1);
    EXPECT_EQ(StrEqualN("abc", "abd", 2), 0);
    EXPECT_EQ(StrEqualN("abc", "abd", 0), 0);
}

TEST(StrFind, FirstOccurrenceOrNull) {
    const char text[] = "model.x.x";
    EXPECT_EQ(StrFind(text, ".x"), text + 5);
    EXPECT_EQ(StrFind(text, "mqo"), nullptr);
    EXPECT_EQ(StrFind("", "a"), nullptr);
    EXPECT_EQ(StrFind("", ""), nullptr);
    EXPECT_EQ(StrFind(text, ""), text);
}

TEST(WideStrings, CopyCatLengthAndEquality) {
    char16_t buffer[32];
    WStrCopy(buffer, u"画像");
    WStrCat(buffer, u".png");
    EXPECT_EQ(WStrLen(buffer), 6);
    EXPECT_EQ(WStrEqual(buffer, u"画像.png"), 0);
    EXPECT_EQ(WStrEqual(buffer, u"画像.bmp"), 1);
    EXPECT_EQ(WStrEqual(u"a", u"ab"), 1);
    WStrCopyN(buffer, u"abcdef", 2);
    EXPECT_EQ(WStrEqual(buffer, u"ab"), 0);
    WStrCopyN(buffer, u"abc", 0);
    EXPECT_EQ(WStrLen(buffer), 0);
}

TEST(MemHelpers, FillCopyMoveEqual) {
    unsigned char a[8];
    MemFill(a, 0xAB, sizeof a);
    for (unsigned char c : a) EXPECT_EQ(c, 0xAB);
    unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MemCopy(a, b, 8);
    EXPECT_EQ(MemEqual(a, b, 8), 0);
    a[7] = 0;
    EXPECT_EQ(MemEqual(a, b, 8), 1);
    EXPECT_EQ(MemEqual(a, b, 7), 0);
    // Overlapping moves in both directions.
    char up[] = "abcdefgh";
    MemMove(up + 2, up, 5);
    EXPECT_STREQ(up, "ababcdeh");
    char down[] = "abcdefgh";
    MemMove(down, down + 2, 5);
    EXPECT_STREQ(down, "cdefgfgh");
}

TEST(IntToText, RadixAndSign) {
    struct Case {
        int value, radix;
        const char* expected;
    } cases[] = {
        {255, 16, "ff"},       {-7, 10, "-7"},         {0, 10, "0"},     {0, 2, "0"},
        {35, 36, "z"},         {5, 2, "101"},          {INT_MAX, 10, "2147483647"},
        {INT_MIN, 10, "-2147483648"},                  {-1, 16, "-1"},   {12, 1, ""},
        {12, 37, ""},
    };
    for (const Case& c : cases) {
        char buffer[80];
        EXPECT_STREQ(IntToText(c.value, buffer, c.radix), c.expected) << c.value << " radix " << c.radix;
    }
    char binary[80];
    EXPECT_STREQ(IntToText(INT_MIN, binary, 2), ("-1" + std::string(31, '0')).c_str());
}

TEST(TextToInt, FirstNumberInText) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"x=-42;", -42}, {"abc", -1},  {"", -1},       {"12ab34", 12}, {"  7", 7},
        {"-", -1},       {"-x5", -1},  {"0", 0},        {"007", 7},     {"2147483647", 2147483647},
        {"a-1", -1},     {"v 300 400", 300},
    };
    for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextToFloat, StrictDecimalForms) {
    struct Case {
        const char* text;
        float expected;
    } cases[] = {
        {"-1.5e2", -150.0f}, {"1.5e", 1.5f},   {".25", 0.25f},   {"+1", 0.0f},      {"1,5", 0.0f},
        {"", 0.0f},          {"12", 12.0f},    {"3.", 3.0f},     {"1e-3", 0.001f},  {"2E+2", 200.0f},
        {"-0.5", -0.5f},     {"1.2.3", 0.0f},  {"1e2e3", 0.0f},  {"1e5-", 0.0f},    {"1-2", 0.0f},
        {"e5", 0.0f},        {".", 0.0f},      {"-", 0.0f},      {" 1", 0.0f},      {"1e+", 1.0f},
        {"0.1", 0.1f},       {"123.456", 123.456f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(TextToFloat(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextToFloat, DigitLimitsAndHugeExponents) {
    std::string digits127 = std::string(124, '0') + "125";
    EXPECT_FLOAT_EQ(TextToFloat(digits127.c_str()), 125.0f);
    EXPECT_EQ(TextToFloat(("0" + digits127).c_str()), 0.0f);
    EXPECT_FLOAT_EQ(TextToFloat(("1e" + digits127).c_str()), INFINITY);
    EXPECT_EQ(TextToFloat(("0." + std::string(128, '5')).c_str()), 0.0f);
    EXPECT_FLOAT_EQ(TextToFloat(("0." + std::string(127, '5')).c_str()), 0.5555555f);
    // Far out of range: finishes and gives infinity or zero.
    EXPECT_TRUE(std::isinf(TextToFloat("1e999999999999999999")));
    EXPECT_EQ(TextToFloat("1e-999999999999999999"), 0.0f);
    EXPECT_TRUE(std::isinf(TextToFloat("1e50")));
}

TEST(FloatToInt, TruncatesTowardZero) {
    struct Case {
        double value;
        int expected;
    } cases[] = {{1.9, 1}, {-1.9, -1}, {0.0, 0}, {-0.4, 0}, {2147483647.0, INT_MAX}, {-2147483648.0, INT_MIN},
                 {3e9, INT_MIN}, {-3e9, INT_MIN}, {NAN, INT_MIN}};
    for (const Case& c : cases) {
        EXPECT_EQ(DoubleToInt(c.value), c.expected) << c.value;
        if (std::fabs(c.value) < 1e7 || std::isnan(c.value)) {
            EXPECT_EQ(FloatToInt(static_cast<float>(c.value)), c.expected) << c.value;
        }
    }
    EXPECT_EQ(FloatToInt(16777216.0f), 16777216);
}

TEST(AbsI, Magnitude) {
    EXPECT_EQ(AbsI(-5), 5);
    EXPECT_EQ(AbsI(5), 5);
    EXPECT_EQ(AbsI(0), 0);
    EXPECT_EQ(AbsI(INT_MIN), INT_MIN);
}

TEST(Wide128, MultiplyAndDivideWithoutOverflow) {
    UInt128 product;
    Mul64To128(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, &product);
    EXPECT_EQ(product.high, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(product.low, 1ull);

    // The microsecond clock: ticks * 1000000 / frequency for a large tick count.
    uint64_t ticks = 0x0123456789ABCDEFull, frequency = 3000000000ull;
    Mul64To128(ticks, 1000000, &product);
    UInt128 quotient;
    Div128By64(&product, frequency, &quotient);
    __extension__ unsigned __int128 expected = static_cast<unsigned __int128>(ticks) * 1000000u / frequency;
    EXPECT_EQ(quotient.low, static_cast<uint64_t>(expected));
    EXPECT_EQ(quotient.high, static_cast<uint64_t>(expected >> 64));

    UInt128 big = {0, 5};
    Div128By64(&big, 2, &quotient);
    EXPECT_EQ(quotient.high, 2u);
    EXPECT_EQ(quotient.low, 0x8000000000000000ull);

    Div128By64(&big, 0, &quotient);
    EXPECT_EQ(quotient.high, 0u);
    EXPECT_EQ(quotient.low, 0u);
}

}  // namespace
