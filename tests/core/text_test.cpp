/*
 * Checks the core's small helpers for byte and wide text, memory, number conversion and 128-bit
 * arithmetic, mostly with tables that pair an input with its exact result. The byte-text tests
 * that depend on two-byte characters set the global g_CharSet through CharSetScope, which puts the
 * old value back. The largest part holds TextToFloat against TextToFloatBySummation: TextRng draws
 * numbers, TextBuilder and StepDigits turn them into texts, and SummationComparer compares the
 * results by their bits. It also runs ReadPlainDecimal on the same texts inside a longer one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"

namespace {

// Restores the character set after a test changes it.
struct CharSetScope {
    // Initialised before the constructor body runs, so it holds the value from before the change.
    // Scopes may be nested: they end in reverse order, and each restores what it found.
    int saved = g_CharSet;
    explicit CharSetScope(int value) { g_CharSet = value; }
    ~CharSetScope() { g_CharSet = saved; }
};

TEST(IsLeadByte, RangesPerCharacterSet) {
    // In set 1 the lead bytes are 0x81 to 0x9F and 0xE0 to 0xFC. The rows take both ends of each
    // range and the bytes 0x80, 0xA0 and 0xFD just outside.
    struct Case {
        unsigned char byte;
        int charSet;
        int expected;
    } cases[] = {
        {0x81, 1, 1}, {0x9F, 1, 1}, {0xE0, 1, 1}, {0xFC, 1, 1}, {0x80, 1, 0}, {0xA0, 1, 0}, {0xFD, 1, 0}, {0x41, 1, 0},
        {0x81, 0, 1}, {0xA0, 0, 0}, {0x80, 2, 1}, {0xA0, 3, 1}, {0xFF, 4, 1}, {0x7F, 2, 0}, {0x00, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsLeadByte(&c.byte, c.charSet), c.expected)
            << std::hex << int(c.byte) << " in set " << std::dec << c.charSet;
}

TEST(StrFindChar, SkipsSecondBytesOfTwoByteCharacters) {
    CharSetScope sjis(1);
    // "表" is 0x95 0x5C: its second byte must not match a backslash.
    const char text[] =
        "a\x95\x5C"
        "b\\c";
    // The search steps over 'a', the two-byte character and 'b', and stops at index 4. The equal
    // byte at index 2 is never looked at on its own.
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
    // 0xA0 leads here and takes the 0x5C with it, so the match is at index 2. Under set 1 it is a
    // single byte, and index 1 would match.
    EXPECT_EQ(StrFindChar(kr, '\\'), kr + 2);
}

TEST(StrUpper, FoldsSingleBytesAndKeepsTwoByteCharacters) {
    CharSetScope sjis(1);
    // 0x82 0x61 is a two-byte character whose second byte is 'a'.
    char text[] =
        "ab\x82"
        "aZz1";
    // The literals are split after \x82 because a hex escape would otherwise swallow the following
    // 'a' as another digit.
    StrUpper(text);
    EXPECT_STREQ(text,
                 "AB\x82"
                 "aZZ1");
}

TEST(StrCopyN, CopiesAtMostNBytes) {
    struct Case {
        const char* src;
        int n;
        const char* expected;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}, {"abc", -4, ""}, {"abc", 3, "abc"}};
    for (const Case& c : cases) {
        char buffer[16];
        // Filling the buffer with 'x' makes a missing terminator visible. n counts the bytes
        // without the terminator, and zero or a negative n gives an empty text.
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
        {"", "", 0, 0},       {"a[", "A{", 1, 1},   {"zz", "ZZ", 1, 0},
    };
    // 0 means equal and 1 different. '[' and '{' differ only in the bit that separates upper from
    // lower case, so folding must be limited to letters.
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
    // The terminators at index 2 are equal and do not end the comparison; it goes on to 'x'
    // against 'y'. A count of 0 compares nothing and answers equal.
    EXPECT_EQ(StrEqualN(a, b, 4), 1);
    EXPECT_EQ(StrEqualN("abc", "abd", 2), 0);
    EXPECT_EQ(StrEqualN("abc", "abd", 0), 0);
}

TEST(StrFind, FirstOccurrenceOrNull) {
    const char text[] = "model.x.x";
    EXPECT_EQ(StrFind(text, ".x"), text + 5);
    EXPECT_EQ(StrFind(text, "mqo"), nullptr);
    EXPECT_EQ(StrFind("", "a"), nullptr);
    // An empty text gives null even for an empty pattern, whereas in a text with characters the
    // empty pattern is found at the start.
    EXPECT_EQ(StrFind("", ""), nullptr);
    EXPECT_EQ(StrFind(text, ""), text);
}

TEST(WideStrings, CopyCatLengthAndEquality) {
    char16_t buffer[32];
    WStrCopy(buffer, u"画像");
    WStrCat(buffer, u".png");
    // Counts 16-bit units, not bytes: two for the first word and four for ".png".
    EXPECT_EQ(WStrLen(buffer), 6);
    EXPECT_EQ(WStrEqual(buffer, u"画像.png"), 0);
    EXPECT_EQ(WStrEqual(buffer, u"画像.bmp"), 1);
    EXPECT_EQ(WStrEqual(u"a", u"ab"), 1);
    // The copy is terminated after two units, so the rest of the longer old text no longer counts.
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
    // As with the text functions, 1 means different. Only the last byte differs, so a comparison
    // of 7 bytes still answers 0.
    EXPECT_EQ(MemEqual(a, b, 8), 1);
    EXPECT_EQ(MemEqual(a, b, 7), 0);
    // Overlapping moves in both directions.
    char up[] = "abcdefgh";
    // Source and target overlap. A plain copy from front to back would read bytes it had already
    // overwritten and give "abababah".
    MemMove(up + 2, up, 5);
    EXPECT_STREQ(up, "ababcdeh");
    char down[] = "abcdefgh";
    // The opposite overlap, where copying from the back would do the damage. The last three
    // characters stay as they were.
    MemMove(down, down + 2, 5);
    EXPECT_STREQ(down, "cdefgfgh");
}

TEST(IntToText, RadixAndSign) {
    struct Case {
        int value, radix;
        const char* expected;
    } cases[] = {
        {255, 16, "ff"},
        {-7, 10, "-7"},
        {0, 10, "0"},
        {0, 2, "0"},
        {35, 36, "z"},
        {5, 2, "101"},
        {INT_MAX, 10, "2147483647"},
        {INT_MIN, 10, "-2147483648"},
        {-1, 16, "-1"},
        {12, 1, ""},
        {12, 37, ""},
    };
    // A negative value is written as a sign and its magnitude in any radix, so -1 in radix 16 is
    // "-1" and not a row of f. A radix below 2 or above 36 leaves an empty text.
    for (const Case& c : cases) {
        char buffer[80];
        EXPECT_STREQ(IntToText(c.value, buffer, c.radix), c.expected) << c.value << " radix " << c.radix;
    }
    char binary[80];
    // The magnitude 2^31 does not fit in an int. The text has a sign and 32 digits, which is why
    // the buffer is larger than decimal numbers need.
    EXPECT_STREQ(IntToText(INT_MIN, binary, 2), ("-1" + std::string(31, '0')).c_str());
}

TEST(TextToInt, FirstNumberInText) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"x=-42;", -42}, {"abc", -1},        {"", -1}, {"12ab34", 12}, {"  7", 7},
        {"-", -1},       {"-x5", -1},        {"0", 0}, {"007", 7},     {"2147483647", 2147483647},
        {"a-1", -1},     {"v 300 400", 300},
    };
    // The first run of digits counts, with a minus only when it stands directly before them. -1
    // also means that no number was found, so the result for "a-1" looks the same as that for
    // "abc".
    for (const Case& c : cases) EXPECT_EQ(TextToInt(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextToFloat, StrictDecimalForms) {
    struct Case {
        const char* text;
        float expected;
    } cases[] = {
        {"-1.5e2", -150.0f}, {"1.5e", 1.5f}, {".25", 0.25f},   {"+1", 0.0f},          {"1,5", 0.0f},   {"", 0.0f},
        {"12", 12.0f},       {"3.", 3.0f},   {"1e-3", 0.001f}, {"2E+2", 200.0f},      {"-0.5", -0.5f}, {"1.2.3", 0.0f},
        {"1e2e3", 0.0f},     {"1e5-", 0.0f}, {"1-2", 0.0f},    {"e5", 0.0f},          {".", 0.0f},     {"-", 0.0f},
        {" 1", 0.0f},        {"1e+", 1.0f},  {"0.1", 0.1f},    {"123.456", 123.456f},
    };
    // One character out of place makes the whole text 0, including a leading plus, a space or a
    // comma. An exponent without digits is the exception: "1.5e" gives 1.5 and "1e+" gives 1.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(TextToFloat(c.text), c.expected) << '"' << c.text << '"';
}

TEST(TextToFloat, DigitLimitsAndHugeExponents) {
    // 127 digits is the longest part accepted; one more digit, even a leading zero, turns the
    // result into 0. The limit holds separately for the integer and the fraction digits.
    std::string digits127 = std::string(124, '0') + "125";
    EXPECT_FLOAT_EQ(TextToFloat(digits127.c_str()), 125.0f);
    EXPECT_EQ(TextToFloat(("0" + digits127).c_str()), 0.0f);
    // The 127 exponent digits are read as 125, and 1e125 is far above the largest float.
    EXPECT_FLOAT_EQ(TextToFloat(("1e" + digits127).c_str()), INFINITY);
    EXPECT_EQ(TextToFloat(("0." + std::string(128, '5')).c_str()), 0.0f);
    EXPECT_FLOAT_EQ(TextToFloat(("0." + std::string(127, '5')).c_str()), 0.5555555f);
    // Far out of range: finishes and gives infinity or zero.
    EXPECT_TRUE(std::isinf(TextToFloat("1e999999999999999999")));
    EXPECT_EQ(TextToFloat("1e-999999999999999999"), 0.0f);
    EXPECT_TRUE(std::isinf(TextToFloat("1e50")));
}

// Compares TextToFloat with the digit summation bit for bit (signed zeros
// included) and keeps the first differing texts for the failure message.
class SummationComparer {
public:
    void Check(const char* text) {
        ++checked_;
        // The slower summation defines the right answer, so a difference counts against the faster
        // reader.
        const float reference = TextToFloatBySummation(text);
        Compare(text, TextToFloat(text), reference, "");
        // Read where it stands in a longer text, as the model readers do.
        const std::string within = std::string(text) + ";,\n 0.000000;";
        // ReadPlainDecimal leaves some texts to the caller or stops early, so its value is
        // compared only when it took exactly the characters of text. The appended tail checks that
        // it stops at the separator by itself.
        float bounded = 0.0f;
        if (ReadPlainDecimal(within.c_str(), within.c_str() + within.size(), &bounded) ==
            static_cast<int>(std::strlen(text)))
            Compare(text, bounded, reference, " (in a longer text)");
    }
    void Check(const std::string& text) { Check(text.c_str()); }
    long checked() const { return checked_; }
    void Compare(const char* text, float fast, float reference, const char* how) {
        uint32_t a, b;
        // Compares the bits, since == would treat 0 and -0 as equal.
        std::memcpy(&a, &fast, sizeof a);
        std::memcpy(&b, &reference, sizeof b);
        // Every difference is counted, but only the first eight are written to the report. The
        // increment stands after && so that equal results do not count.
        if (a != b && mismatches_++ < 8) {
            char line[400];
            std::snprintf(line, sizeof line, "\n  \"%s\"%s: %08x (%.9g), summation %08x (%.9g)", text, how, a,
                          static_cast<double>(fast), b, static_cast<double>(reference));
            report_ += line;
        }
    }
    long mismatches() const { return mismatches_; }
    const std::string& report() const { return report_; }

private:
    long checked_ = 0, mismatches_ = 0;
    std::string report_;
};

// Small deterministic generator (xorshift64*), cheap in Debug builds.
struct TextRng {
    // The fixed seed makes a failing run repeatable. The state must never be 0, because shifts and
    // xors would then keep it at 0.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t operator()() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    // n must be greater than 0; the result lies between 0 and n - 1.
    int Below(int n) { return static_cast<int>(operator()() % static_cast<uint64_t>(n)); }
    // The top 53 bits times 2^-52 give a value from 0 up to just below 2, and subtracting 1 moves
    // it into the range.
    double Unit() { return static_cast<double>(operator()() >> 11) * 0x1p-52 - 1.0; }  // [-1, 1)
};

// A text built in a fixed buffer (std::string is slow in Debug builds).
struct TextBuilder {
    char text[320] = {};
    int n = 0;
    TextBuilder& Add(char c) {
        // Keeps one byte free for the terminator. Characters that no longer fit are dropped, so
        // the text stays terminated.
        if (n + 1 < static_cast<int>(sizeof text)) text[n++] = c;
        text[n] = '\0';
        return *this;
    }
    TextBuilder& Add(const char* s) {
        while (*s != '\0') Add(*s++);
        return *this;
    }
    TextBuilder& Repeat(char c, int count) {
        for (int i = 0; i < count; ++i) Add(c);
        return *this;
    }
    // With nonzeroFirst the first digit is 1 to 9, which rules out leading zeros. A count of 0
    // adds nothing.
    TextBuilder& Digits(TextRng& rng, int count, bool nonzeroFirst) {
        for (int i = 0; i < count; ++i)
            Add(static_cast<char>('0' + (nonzeroFirst && i == 0 ? 1 + rng.Below(9) : rng.Below(10))));
        return *this;
    }
    TextBuilder& Int(int value) {
        char s[16];
        std::snprintf(s, sizeof s, "%d", value);
        return Add(s);
    }
    TextBuilder& Sign(TextRng& rng) { return rng.Below(2) ? Add('-') : *this; }
    // The number digits * 10^scale (digits without leading zeros), written
    // plainly ("0.00123", "1230") or in exponent form ("1.23e-3").
    TextBuilder& Decimal(const std::string& digits, int scale, bool exponentForm) {
        // digits must not be empty, since the exponent form reads the first one directly.
        int count = static_cast<int>(digits.size());
        if (exponentForm) {
            Add(digits[0]);
            if (count > 1) Add('.').Add(digits.c_str() + 1);
            // Moving the point behind the first digit raises the exponent by count - 1: "123" with
            // scale -5 becomes "1.23e-3".
            return Add('e').Int(scale + count - 1);
        }
        if (scale >= 0) return Add(digits.c_str()).Repeat('0', scale);
        // The point falls inside the digits: "123" with scale -2 has it before index 1, giving
        // "1.23".
        if (-scale < count) {
            for (int i = 0; i < count; ++i) {
                if (i == count + scale) Add('.');
                Add(digits[i]);
            }
            return *this;
        }
        // The point lies before all the digits: "123" with scale -5 needs 5 - 3 = 2 zeros and
        // gives "0.00123".
        return Add("0.").Repeat('0', -scale - count).Add(digits.c_str());
    }
};

// Decimal digit string plus or minus one; leading zeros are dropped.
std::string StepDigits(std::string digits, int step) {
    int i = static_cast<int>(digits.size()) - 1;
    if (step > 0) {
        // Trailing nines turn into zeros and the digit before them goes up: "1299" becomes "1300".
        // If all were nines a 1 is put in front, so "999" becomes "1000".
        for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
        if (i < 0) digits.insert(digits.begin(), '1');
        else ++digits[i];
    } else {
        // Borrowing runs the other way: "1000" becomes "0999", and the leading zero is dropped
        // below. The value must not be 0 when stepping down, as "0" would turn into "9".
        for (; i >= 0 && digits[i] == '0'; --i) digits[i] = '9';
        if (i >= 0) --digits[i];
    }
    size_t first = digits.find_first_not_of('0');
    // When only zeros remain, as after 1 - 1, a single "0" is kept so that the text is not empty.
    return first == std::string::npos ? "0" : digits.substr(first);
}

TEST(TextToFloat, MatchesSummationBitForBit) {
    // All the loops draw from this one generator, so a changed or added draw also changes the
    // texts of the loops after it.
    TextRng rng;
    SummationComparer cmp;

    // Integer and fraction parts of 1 to 9 digits, leading zeros sometimes.
    for (int i = 0; i < 200000; ++i) {
        TextBuilder t;
        t.Sign(rng).Digits(rng, 1 + rng.Below(9), rng.Below(4) != 0);
        if (rng.Below(8) != 0) t.Add('.').Digits(rng, 1 + rng.Below(9), false);
        cmp.Check(t.text);
    }
    // Six-digit fractions as text model files write them: positions,
    // normals, colours (k / 255) and texture coordinates.
    char buffer[96];
    for (int i = 0; i < 200000; ++i) {
        double v;
        switch (i % 4) {
        case 0: v = rng.Unit() * 1000.0; break;
        case 1: v = rng.Unit(); break;
        case 2: v = rng.Below(256) / 255.0; break;
        default: v = rng.Unit() * std::pow(10.0, rng.Below(8)); break;
        }
        std::snprintf(buffer, sizeof buffer, "%.6f", v);
        cmp.Check(buffer);
    }
    // Exponents of every sign and width, net decimal exponents inside and
    // outside the range a double power of ten holds exactly.
    for (int i = 0; i < 150000; ++i) {
        TextBuilder t;
        t.Sign(rng).Digits(rng, 1 + rng.Below(12), rng.Below(4) != 0);
        if (rng.Below(2)) t.Add('.').Digits(rng, rng.Below(10), false);
        t.Add(rng.Below(5) ? 'e' : 'E');
        int form = rng.Below(3);
        if (form != 0) t.Add(form == 1 ? '+' : '-');
        int e = rng.Below(46);
        // Sometimes pads a one-digit exponent to two, as printf does ("1e-05").
        if (e < 10 && rng.Below(3) == 0) t.Add('0');
        cmp.Check(t.Int(e).text);
    }
    // The %g texts of random floats.
    for (int i = 0; i < 100000; ++i) {
        // The mask clears the sign and the lowest exponent bit. The exponent field can then never
        // be all ones, so infinity and NaN do not occur.
        uint32_t bits = static_cast<uint32_t>(rng()) & 0x7F7FFFFFu;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Six to nine significant digits; nine are enough to identify any float.
        std::snprintf(buffer, sizeof buffer, "%.*g", 6 + rng.Below(4), static_cast<double>(f));
        cmp.Check(buffer);
    }
    // Around the rounding boundaries: the midpoint between a float and the
    // next one, printed with 6 to 20 significant digits, and the decimals one
    // unit in the last place below and above it, plainly and with exponents.
    for (int i = 0; i < 120000; ++i) {
        // This is the raw exponent field, where 127 stands for 2^0. Odd rounds cover 67 to 216 and
        // even rounds 97 to 156.
        int binade = (i % 2) ? 127 - 60 + rng.Below(150) : 127 - 30 + rng.Below(60);
        // Limits the field to normal floats whose upper neighbour is finite too.
        if (binade < 1 || binade > 253) continue;
        uint32_t bits = (static_cast<uint32_t>(binade) << 23) | (static_cast<uint32_t>(rng()) & 0x7FFFFFu);
        // Adding 1 to the bits gives the next larger float, even when the mantissa is full and
        // carries into the exponent.
        uint32_t nextBits = bits + 1;
        float f, next;
        std::memcpy(&f, &bits, sizeof f);
        std::memcpy(&next, &nextBits, sizeof next);
        // The midpoint needs one bit more than a float has, so a double holds it exactly. It is
        // the point where rounding switches from one float to the other.
        double midpoint = (static_cast<double>(f) + static_cast<double>(next)) * 0.5;
        // The precision counts the digits after the point, so the text has one significant digit
        // more.
        int precision = (i % 3 == 0) ? 5 + rng.Below(10) : 15 + rng.Below(5);
        std::snprintf(buffer, sizeof buffer, "%.*e", precision, midpoint);
        const char* e = std::strchr(buffer, 'e');
        // Joins the digit before the point with those after it. With precision 4, "1.2345e-03"
        // gives the digits "12345" and the scale -3 - 4 = -7.
        std::string digits = std::string(1, buffer[0]) + std::string(buffer + 2, static_cast<size_t>(e - buffer - 2));
        int scale = std::atoi(e + 1) - precision;
        bool negative = rng.Below(2) != 0;
        for (int step = -1; step <= 1; ++step) {
            TextBuilder t;
            if (negative) t.Add('-');
            // Three neighbours of each midpoint: one unit below in the last digit, the printed
            // value and one unit above.
            cmp.Check(t.Decimal(step == 0 ? digits : StepDigits(digits, step), scale, rng.Below(2) != 0).text);
        }
    }
    // Integers on and beside float midpoints (2^24 + 1 and up), which the
    // summation holds exactly and rounds to even.
    for (int i = 0; i < 30000; ++i) {
        // 16777217, or 2^24 + 1, lies midway between the floats 16777216 and 16777218 and goes to
        // the first, whose mantissa is even.
        uint64_t v = (uint64_t{1} << (24 + rng.Below(30))) + static_cast<uint64_t>(rng.Below(4096));
        std::string digits = std::to_string(v);
        // The same integer is given in three notations, which must round alike; the fourth text
        // moves the point up to nine places to the left.
        cmp.Check(digits);
        cmp.Check(digits + ".0");
        cmp.Check(TextBuilder().Decimal(digits, 0, true).text);
        cmp.Check(TextBuilder().Decimal(digits, -rng.Below(10), false).text);
    }
    // Leading zeros on all parts.
    for (int i = 0; i < 50000; ++i) {
        TextBuilder t;
        t.Sign(rng).Repeat('0', rng.Below(25)).Digits(rng, 1 + rng.Below(9), false);
        t.Add('.').Repeat('0', rng.Below(25)).Digits(rng, rng.Below(9), false);
        if (rng.Below(2)) t.Add('e').Repeat('0', rng.Below(3)).Int(rng.Below(30));
        cmp.Check(t.text);
    }
    // Zeros, limits of the mantissa and of the exact powers, malformed texts.
    const char* fixed[] = {
        "0",
        "-0",
        "0.0",
        "-0.0",
        "-0.000000",
        "0.000000",
        "00",
        "-00.00e+5",
        "0e999",
        "-0e-999",
        ".0",
        "-.0",
        "0.",
        "-0.",
        "0e",
        "9007199254740991",
        "9007199254740992",
        "9007199254740993",
        "900719925474099.1",
        "9007199254740993e-16",
        "1234567890123456789",
        "12345678901234567890",
        "0.1234567890123456789",
        "0.12345678901234567890",
        "1e22",
        "1e23",
        "1e-22",
        "1e-23",
        "123e20",
        "123e-25",
        "4e-22",
        "3.4e38",
        "3.5e38",
        "1.17549435e-38",
        "1e-45",
        "1e-46",
        "16777217",
        "16777219",
        "33554434",
        "33554438",
        "0.500000029802322387695",
        "+1",
        "1,5",
        "1.2.3",
        "1e2e3",
        "1e5-",
        "1e+-5",
        "1-2",
        "e5",
        ".",
        "-",
        "--1",
        " 1",
        "1 ",
        "1e+",
        "1e-",
        "1.5e",
        "1E5",
        "0x10",
        "inf",
        "nan",
        "1e0000000005",
        "1e-0000000005",
        "-1.000000",
        "0.639216",
        "96.078430",
        "1e-05",
        "0.5",
    };
    for (const char* text : fixed) cmp.Check(text);
    // These texts lie on both sides of the 127-digit limit, where the two functions have to accept
    // and refuse alike.
    cmp.Check(std::string(127, '0') + ".5");
    cmp.Check(std::string(128, '0') + ".5");
    cmp.Check("-0." + std::string(127, '0'));
    cmp.Check("-0." + std::string(128, '0'));
    cmp.Check("1." + std::string(127, '0') + "1");

    // One check at the end instead of one per text: the message stays short, and the loops stay
    // fast.
    EXPECT_EQ(cmp.mismatches(), 0) << "of " << cmp.checked() << " texts:" << cmp.report();
}

TEST(ReadPlainDecimal, TakesTheDecimalAtTheStartUpToTheEnd) {
    struct Case {
        const char* text;
        int limit;  // characters the reader may see; -1: up to the terminator
        int taken;
        float value;
    };
    const Case cases[] = {
        {"0.639216;", -1, 8, 0.639216f},
        {"-1.000000,", -1, 9, -1.0f},
        {"1e-05 x", -1, 5, 1e-05f},
        {"12345", 3, 3, 123.0f},
        {"1.5e3", 3, 3, 1.5f},
        {"2.5e", -1, 4, 2.5f},
        {"7}", -1, 1, 7.0f},
        {"-", -1, 0, 0.0f},
        {".e5", -1, 0, 0.0f},
        {"+1", -1, 0, 0.0f},
        {"1e23", -1, 0, 0.0f},
        {"12345678901234567890", -1, 0, 0.0f},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a result that was never written is noticed.
        float value = -99.0f;
        // A null end means that the text runs up to its terminator. With limit 3, "12345" is read
        // as 123 although more digits follow.
        const char* end = c.limit < 0 ? nullptr : c.text + c.limit;
        int taken = ReadPlainDecimal(c.text, end, &value);
        // 0 means nothing was taken. That covers broken texts, but also proper numbers such as
        // "1e23" or one with 20 digits, which the caller has to read another way. A bare exponent
        // letter is taken along: "2.5e" counts 4.
        EXPECT_EQ(taken, c.taken) << c.text;
        if (c.taken > 0) {
            EXPECT_EQ(value, c.value) << c.text;
            // The same characters alone give the same float.
            EXPECT_EQ(value, TextToFloat(std::string(c.text, static_cast<size_t>(taken)).c_str())) << c.text;
        }
    }
}

TEST(FloatToInt, TruncatesTowardZero) {
    struct Case {
        double value;
        int expected;
    } cases[] = {
        {1.9, 1},       {-1.9, -1},      {0.0, 0},      {-0.4, 0}, {2147483647.0, INT_MAX}, {-2147483648.0, INT_MIN},
        {3e9, INT_MIN}, {-3e9, INT_MIN}, {NAN, INT_MIN}};
    for (const Case& c : cases) {
        // NaN and values outside the int range all give INT_MIN, which therefore cannot be told
        // from a true -2147483648.
        EXPECT_EQ(DoubleToInt(c.value), c.expected) << c.value;
        // Larger values are left out for float because they may change when narrowed: 2147483647.0
        // becomes 2147483648.0f, which is out of range.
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
    // 2147483648 has no place in an int, so the value comes back unchanged and negative. Callers
    // cannot count on a result of 0 or more.
    EXPECT_EQ(AbsI(INT_MIN), INT_MIN);
}

TEST(Wide128, MultiplyAndDivideWithoutOverflow) {
    UInt128 product;
    Mul64To128(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, &product);
    // (2^64 - 1)^2 is 2^128 - 2^65 + 1, so the high half is 2^64 - 2 and the low half 1.
    EXPECT_EQ(product.high, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(product.low, 1ull);

    // The microsecond clock: ticks * 1000000 / frequency for a large tick count.
    uint64_t ticks = 0x0123456789ABCDEFull, frequency = 3000000000ull;
    // This product no longer fits in 64 bits, so the division has to work on both halves.
    Mul64To128(ticks, 1000000, &product);
    UInt128 quotient;
    Div128By64(&product, frequency, &quotient);
    // The compiler's own 128-bit type supplies the expected value; __extension__ suppresses the
    // pedantic warning about it.
    __extension__ unsigned __int128 expected = static_cast<unsigned __int128>(ticks) * 1000000u / frequency;
    EXPECT_EQ(quotient.low, static_cast<uint64_t>(expected));
    EXPECT_EQ(quotient.high, static_cast<uint64_t>(expected >> 64));

    // The low half comes first, so this is 5 * 2^64. Halved, it is 2.5 * 2^64: 2 in the high half,
    // and the remaining half as the top bit of the low one.
    UInt128 big = {0, 5};
    Div128By64(&big, 2, &quotient);
    EXPECT_EQ(quotient.high, 2u);
    EXPECT_EQ(quotient.low, 0x8000000000000000ull);

    // Dividing by 0 gives 0 in both halves instead of trapping.
    Div128By64(&big, 0, &quotient);
    EXPECT_EQ(quotient.high, 0u);
    EXPECT_EQ(quotient.low, 0u);
}

}  // namespace
