// Code page conversions and their length rules.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace {

std::u16string ToWide(uint32_t cp, const std::string& bytes, uint32_t flags = 0) {
    int n = K_MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return u"<fail>";
    std::u16string out(static_cast<size_t>(n), u'\0');
    EXPECT_EQ(K_MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

std::string FromWide(uint32_t cp, const std::u16string& text, const char* defaultChar = nullptr,
                     K_BOOL* usedDefault = nullptr) {
    int n =
        K_WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar, usedDefault);
    if (n <= 0) return "<fail>";
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(K_WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), out.data(), n, defaultChar,
                                    usedDefault),
              n);
    return out;
}

TEST(KernelCodePage, SamplesInEveryCodePage) {
    struct Case {
        uint32_t codePage;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {932, "\x93\xFA\x96\x7B\x8C\xEA", u"日本語"},
        {0, "\x95\x5C\x8E\xA6", u"表示"},            // CP_ACP is 932; 0x5C trail byte
        {932, "a\\~\xB1", u"a\\~\uFF71"},            // ASCII stays ASCII, half-width kana
        {932, "\x81\x5F\x87\x40", u"\uFF3C\u2460"},  // full-width backslash, circled one
        {949, "\xC7\xD1\xB1\xB9\xBE\xEE", u"한국어"},
        {936, "\xD6\xD0\xCE\xC4", u"中文"},
        {950, "\xA4\xA4\xA4\xE5", u"中文"},
        {65001, "\xE6\x97\xA5\xF0\x9F\x98\x80", u"日\U0001F600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToWide(c.codePage, c.bytes), c.text) << c.codePage;
        EXPECT_EQ(FromWide(c.codePage, c.text), c.bytes) << c.codePage;
    }
    // Every byte below 0x80 is the same character in each code page, alone
    // and before a two-byte character.
    std::string ascii;
    std::u16string asciiText;
    for (int b = 1; b < 0x80; ++b) {
        ascii.push_back(static_cast<char>(b));
        asciiText.push_back(static_cast<char16_t>(b));
    }
    for (uint32_t cp : {932u, 949u, 950u, 936u, 65001u}) {
        EXPECT_EQ(ToWide(cp, ascii), asciiText) << cp;
        EXPECT_EQ(FromWide(cp, asciiText), ascii) << cp;
    }
    EXPECT_EQ(ToWide(932, ascii + "\x93\xFA"), asciiText + u"日");
}

TEST(KernelCodePage, Cp932RoundTripOfLongText) {
    const std::string utf8 = "ＫＲライブラリ Ver3.04e 論理プロセッサの数 : 4 ｶﾀｶﾅ ①②";
    const std::string cp932 = krtest::Utf8ToCp932(utf8);
    std::u16string wide = ToWide(932, cp932);
    EXPECT_EQ(FromWide(K_CP_UTF8, wide), utf8);
    EXPECT_EQ(FromWide(932, wide), cp932);
}

// A conversion whose result does not fit in the memory left fails (0)
// instead of ending the process.
TEST(KernelCodePageDeathTest, ConversionWithoutMemoryFails) {
    std::string text(24u << 20, 'a');
    krtest::ExpectWithLittleMemory(32 << 20, [&] {
        const int n = static_cast<int>(text.size());
        const int plain = K_MultiByteToWideChar(932, 0, text.data(), n, nullptr, 0);
        text[text.size() / 2] = static_cast<char>(0x82);  // not plain ASCII: through the converter
        const int mixed = K_MultiByteToWideChar(932, 0, text.data(), n, nullptr, 0);
        return plain == 0 && mixed == 0;
    });
}

TEST(KernelCodePage, LengthRules) {
    char16_t wide[16];
    // -1: the terminator is converted and counted.
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "ab", -1, nullptr, 0), 3);
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "ab", -1, wide, 16), 3);
    EXPECT_EQ(wide[2], 0);
    // An explicit length converts exactly that many bytes, no terminator.
    wide[2] = u'x';
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "abcd", 2, wide, 16), 2);
    EXPECT_EQ(wide[2], u'x');
    // A two-byte character counts as one unit.
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "\x93\xFA", 2, nullptr, 0), 1);
    // Too small an output fails; zero lengths fail.
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(K_MultiByteToWideChar(932, 0, "abc", 0, wide, 16), 0);
    EXPECT_EQ(K_MultiByteToWideChar(1252, 0, "abc", -1, wide, 16), 0);  // not offered

    char bytes[16];
    EXPECT_EQ(K_WideCharToMultiByte(932, 0, u"日a", -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(K_WideCharToMultiByte(932, 0, u"日a", -1, bytes, 16, nullptr, nullptr), 4);
    EXPECT_STREQ(bytes,
                 "\x93\xFA"
                 "a");
    EXPECT_EQ(K_WideCharToMultiByte(932, 0, u"日a", 1, bytes, 16, nullptr, nullptr), 2);
    EXPECT_EQ(K_WideCharToMultiByte(932, 0, u"日a", -1, bytes, 3, nullptr, nullptr), 0);
    EXPECT_EQ(K_WideCharToMultiByte(932, 0, u"a", 0, bytes, 16, nullptr, nullptr), 0);
    EXPECT_EQ(K_WideCharToMultiByte(65001, 0, u"\U0001F600", -1, nullptr, 0, nullptr, nullptr), 5);

    // Whole texts between code pages: terminated, or the first bytes only;
    // what cannot be converted (or no text at all) gives "".
    K_Buffer<char> text;
    EXPECT_STREQ(K_ConvertText(K_CP_UTF8, 932, "a\xE6\x97\xA5", -1, &text), "a\x93\xFA");
    EXPECT_STREQ(K_ConvertText(932, K_CP_UTF8,
                               "\x93\xFA"
                               "bc",
                               3, &text),
                 "\xE6\x97\xA5"
                 "b");
    EXPECT_STREQ(K_ConvertText(932, K_CP_UTF8, "abc", 0, &text), "");
    EXPECT_STREQ(K_ConvertText(K_CP_UTF8, 932, nullptr, -1, &text), "");
    EXPECT_STREQ(K_ConvertText(1252, 932, "abc", -1, &text), "");
}

TEST(KernelCodePage, UnmappableAndInvalidInput) {
    // A character the code page lacks becomes the default character.
    K_BOOL used = 0;
    EXPECT_EQ(FromWide(932, u"a€b", nullptr, &used), "a?b");
    EXPECT_EQ(used, 1);
    EXPECT_EQ(FromWide(932, u"a€b", "*", &used), "a*b");
    used = 1;
    EXPECT_EQ(FromWide(932, u"ab", nullptr, &used), "ab");
    EXPECT_EQ(used, 0);
    EXPECT_EQ(FromWide(949, u"a\U0001F600b", nullptr, &used), "a?b");  // a whole pair is one character
    // UTF-8 takes no default character.
    EXPECT_EQ(FromWide(65001, u"a", nullptr, &used), "<fail>");
    EXPECT_EQ(FromWide(65001, u"a\xD800z"), "a\xEF\xBF\xBDz");  // a lone surrogate is replaced

    // A truncated two-byte character: replaced, or refused in strict mode.
    EXPECT_EQ(ToWide(932, "a\x93"), u"a\u30FB");
    EXPECT_EQ(ToWide(932, "a\x93", 8), u"<fail>");
    EXPECT_EQ(ToWide(65001, "a\xFFz"), u"a\uFFFDz");
}

}  // namespace
