/*
 * Checks the logger through the bytes it leaves in Log.txt. A LogScope points the log at a scratch
 * folder and opens an empty file; a test then writes, reads the file back and usually strips the
 * varying millisecond prefixes before comparing. Folder, indent depth and unfinished line belong
 * to the process, not to a LogScope, so the expectations rely on a new log starting at indent 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/core.h"
#include "platform/kernel/kernel.h"
#include "tests/core/log_scope.h"
#include "tests/support/test_support.h"

using coretest::LogScope;
using coretest::StripTimes;

namespace {

TEST(LogWrite, LineEndConversion) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc\n", "abc\r\n"},
        {"abc\r\n", "abc\r\n"},
        {"a\nb\r\nc\nd\n", "a\r\nb\r\nc\nd\n"},  // stops at the first CR LF
        {"\nx\n",
         "\r\n"
         "x\r\n"},
        {"\n\n", "\r\n\r\n"},
        // Two-byte characters whose second byte is 0x0A or 0x5C stay whole.
        {"\x83\x0Az\n", "\x83\x0Az\r\n"},
        {"\x95\x5C\n\x95\x5C\n", "\x95\x5C\r\n\x95\x5C\r\n"},
        {"\x83\n", "\x83\n"},  // a lead byte takes the following LF as its second byte
    };
    for (const Case& c : cases) {
        // A new log per case, so that the file holds this text alone and an unfinished line, as
        // the last case leaves, cannot run into the next one.
        LogScope log;
        EXPECT_EQ(LogWrite(c.in.c_str()), -1);
        EXPECT_EQ(StripTimes(log.Raw()), c.out) << '"' << c.in << '"';
    }
}

TEST(LogWrite, TimePrefixAndMidLineContinuation) {
    LogScope log;
    LogWrite("abc");
    // Continues the line begun by "abc", so no second time prefix appears between the two parts.
    LogWrite("def\n");
    LogWrite("ghi\n");
    std::string raw = log.Raw();
    EXPECT_TRUE(std::regex_match(raw, std::regex("[0-9]+:abcdef\r\n[0-9]+:ghi\r\n"))) << raw;
    // Milliseconds since OpenLogFile: small right after opening.
    EXPECT_LT(std::atoi(raw.c_str()), 60000);
}

TEST(LogWrite, IndentTabsAfterPrefix) {
    LogScope log;
    LogIndent();
    LogIndent();
    LogWrite("two\n");
    LogUnindent();
    LogWrite("one\n");
    EXPECT_EQ(LogUnindent(), 0);
    EXPECT_EQ(LogUnindent(), 0);  // already 0: stays 0
    LogWrite("zero\n");
    // Returns 0 although the depth rises to 1, as the tab before "one again" shows; the result is
    // not the new depth.
    EXPECT_EQ(LogIndent(), 0);
    LogWrite("one again\n");
    EXPECT_EQ(StripTimes(log.Raw()), "\t\ttwo\r\n\tone\r\nzero\r\n\tone again\r\n");
}

TEST(LogWrite, LongTextIsWrittenInFull) {
    LogScope log;
    std::string text;
    for (int i = 0; i < 30; ++i) text += "0123456789";
    text[99] = '\n';
    text[299] = '\n';
    ASSERT_EQ(text.size(), 300u);
    MemStats before = MemGetStats();
    LogWrite(text.c_str());
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount);  // its buffer is returned
    // The line feeds sit at 99 and 299, so the second line is the 199 characters from 100 to 298;
    // the 300 bytes grow to 302.
    std::string expected = text.substr(0, 99) + "\r\n" + text.substr(100, 199) + "\r\n";
    EXPECT_EQ(StripTimes(log.Raw()), expected);
}

TEST(LogWrite, ManyLineFeedsInAShortText) {
    LogScope log;
    // The worst case for growth: each byte gains a CR, so 255 bytes become 510.
    std::string text(255, '\n');
    LogWrite(text.c_str());
    std::string expected;
    for (int i = 0; i < 255; ++i) expected += "\r\n";
    EXPECT_EQ(StripTimes(log.Raw()), expected);
}

TEST(LogWrite, NothingLoggedWhileFolderIsEmpty) {
    krtest::ScratchDir dir;
    SetLogFolder("");
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    LogWrite("hidden\n");
    LogPrintf("hidden %d", 1);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KRLIB_DEBUG_OUTPUT");
    EXPECT_EQ(err, "");
    // The relative name is looked up in the scratch folder, which is the current directory while
    // dir lives.
    EXPECT_EQ(K_GetFileAttributesA("Log.txt"), K_INVALID_FILE_ATTRIBUTES);
}

TEST(LogWrite, DebuggerOutputCarriesPrefixTabsAndText) {
    LogScope log;
    LogIndent();
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    LogWrite(krtest::Utf8ToCp932("デバッグ\n").c_str());
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("KRLIB_DEBUG_OUTPUT");
    // A dot does not match CR or LF in this regex syntax, hence the alternation. The copy on
    // stderr is UTF-8, while the file holds CP932.
    EXPECT_TRUE(std::regex_match(err, std::regex("[0-9]+:\t(.|\r|\n)*"))) << err;
    EXPECT_NE(err.find("\xE3\x83\x87\xE3\x83\x90\xE3\x83\x83\xE3\x82\xB0"), std::string::npos) << err;
}

TEST(LogWrite, FolderEndingInTwoByteCharacterGetsItsSeparator) {
    LogScope base;
    // "表" ends in the byte 0x5C, which is not a path separator.
    ASSERT_TRUE(K_CreateDirectoryA("\x95\x5C", nullptr));
    // A test of the last byte alone would take 0x5C for a separator and log beside the folder
    // instead of inside it.
    std::string folder = base.libraryFolder() + "\\\x95\x5C";
    SetLogFolder(folder.c_str());
    OpenLogFile();
    LogWrite("inside\n");
    std::string inside = krtest::ReadFileBytes(base.path() + "/\xE8\xA1\xA8/Log.txt");
    EXPECT_EQ(StripTimes(inside), "inside\r\n");
    SetLogFolder((base.libraryFolder() + "\\").c_str());
    // No OpenLogFile here: the text is appended to the empty file that base opened.
    LogWrite("trailing separator\n");
    EXPECT_EQ(StripTimes(base.Raw()), "trailing separator\r\n");
}

TEST(OpenLogFile, StartsAnEmptyFile) {
    LogScope log;
    LogWrite("old run\n");
    LogIndent();
    LogWrite("half");
    OpenLogFile();
    LogWrite("new run\n");
    // Neither the old text nor a tab from the raised indent reaches the new file.
    EXPECT_EQ(StripTimes(log.Raw()), "new run\r\n");
}

TEST(LogPrintf, FormatsAndAppendsLineFeed) {
    LogScope log;
    EXPECT_EQ(LogPrintf("%d:%s:%5.2f", 42, "x", 1.5), -1);
    LogPrintf(krtest::Utf8ToCp932("ＫＲライブラリ Ver%s").c_str(), "3.04e");
    EXPECT_EQ(StripTimes(krtest::Cp932ToUtf8(log.Raw())), "42:x: 1.50\r\nＫＲライブラリ Ver3.04e\r\n");
}

TEST(LogPrintf, OverlongTextIsCutAtTheBuffer) {
    LogScope log;
    std::string big(3000, 'y');
    LogPrintf("%s", big.c_str());
    // Of 3000 characters 1022 remain, and CR LF brings the line to 1024 bytes.
    EXPECT_EQ(StripTimes(log.Raw()), std::string(1022, 'y') + "\r\n");
}

TEST(LogPrintfW, WideFormatConvertedToShiftJis) {
    LogScope log;
    // "%s" and "%ls" take UTF-16 text, "%hs" narrow text. Widths pad as in printf: "ab" on the
    // right, "cd" on the left.
    LogPrintfW(u"テクスチャ %s の読み込み %d 回 %hs [%-4s] [%4ls] %c %x %.1f%%", u"画像.png", 3, "abc", u"ab", u"cd",
               u'字', 255, 2.5);
    EXPECT_EQ(StripTimes(log.Utf8()), "テクスチャ 画像.png の読み込み 3 回 abc [ab  ] [  cd] 字 ff 2.5%\r\n");
    // Written as Shift-JIS bytes.
    EXPECT_NE(log.Raw().find("\x89\xE6\x91\x9C"), std::string::npos);
}

TEST(LogPrintfW, NarrowArgumentInShiftJisAndLongTexts) {
    LogScope log;
    // "%hs" takes a narrow text in the library's code page.
    LogPrintfW(u"%hs/%lld", "\x83\x82\x83\x66\x83\x8B", static_cast<long long>(-5000000000));
    std::u16string big(2000, u'あ');
    LogPrintfW(u"%s", big.c_str());
    std::string utf8 = StripTimes(log.Utf8());
    std::string first = "モデル/-5000000000\r\n";
    ASSERT_EQ(utf8.substr(0, first.size()), first);
    std::string second = utf8.substr(first.size());
    // Cut at the 1024-byte buffer, on a character boundary, line feed kept.
    std::string expected;
    // Each of these characters takes two bytes in Shift-JIS: 511 * 2 = 1022.
    for (int i = 0; i < 511; ++i) expected += "あ";
    EXPECT_EQ(second, expected + "\r\n");
}

}  // namespace
