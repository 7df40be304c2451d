// The public text encoding: in UTF-8 mode paths with Japanese names and
// spaces load, UTF-8 text draws as its CP932 twin does, characters CP932
// lacks draw as the geta mark, and returned names and typed text come back
// in UTF-8.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/user/user.h"
#include "tests/input/host_events.h"
#include "tests/support/test_support.h"
#include "tests/whole/target_pixels.h"
#include "tests/whole/whole_fixture.h"
#include "window/window.h"

namespace {

// A one-triangle model whose frame has a Japanese name (CP932 in the file).
std::string ModelX() {
    return "xof 0302txt 0032\nFrame " + krtest::Utf8ToCp932("船体") +
           " { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
           " Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; } }\n";
}

// A 2 x 2 black 24-bit BMP.
std::string TinyBmp() {
    return krtest::Bmp24(2, 2, [](int, int) { return 0u; });
}

class TextEncoding : public wholetest::StartedLibraryTest {
protected:
    // The picture of one line of text drawn in the given encoding.
    std::vector<uint32_t> TextPicture(int encoding, const std::string& text) {
        EXPECT_EQ(SetTextEncoding(encoding), 0);
        ClearTargetScreen();
        EXPECT_GT(DrawText(0, 0, text.c_str(), MakeScreenColour(255, 255, 255)), 0);
        SetTextEncoding(KRLIB_TEXT_CP932);
        return wholetest::ReadTarget(160, 20);
    }
};

TEST_F(TextEncoding, Utf8PathsWithJapaneseNamesAndSpacesLoad) {
    krtest::WriteFileBytes(path() + "/船 の モデル.x", ModelX());
    krtest::WriteFileBytes(path() + "/画像 ファイル.bmp", TinyBmp());
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_UTF8), 0);
    const int model = MV1LoadModel("船 の モデル.x");
    ASSERT_GE(model, 0);
    EXPECT_STREQ(MV1GetFrameName(model, 0), "船体");
    const int graphic = LoadGraphic("画像 ファイル.bmp");
    EXPECT_GE(graphic, 0);
    krtest::WriteFileBytes(path() + "/効果 音.wav",
                           krtest::ReadFileBytes(krtest::SourceDir() + "/examples/sound/effect.wav"));
    EXPECT_GE(LoadSound("効果 音.wav"), 0);
    EXPECT_GE(LoadSoundStreamed("効果 音.wav"), 0);
    // The same names given as CP932 bytes in CP932 mode load too.
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_CP932), 0);
    EXPECT_GE(LoadGraphic(krtest::Utf8ToCp932("画像 ファイル.bmp").c_str()), 0);
    EXPECT_EQ(MV1GetFrameName(model, 0), krtest::Utf8ToCp932("船体"));
    // A UTF-8 name in CP932 mode is another name: not found, and said so.
    EXPECT_EQ(LoadGraphic("画像 ファイル.bmp"), -1);
}

TEST_F(TextEncoding, Utf8TextDrawsAsItsCp932TwinAndMissingCharactersAsTheGetaMark) {
    const std::string plain = "日本語 Latin テキスト";
    EXPECT_EQ(TextPicture(KRLIB_TEXT_UTF8, plain), TextPicture(KRLIB_TEXT_CP932, krtest::Utf8ToCp932(plain)));
    // Hangul and accented capitals are outside CP932: they draw as the geta mark, one per character.
    EXPECT_EQ(TextPicture(KRLIB_TEXT_UTF8, "A한글ÀB"), TextPicture(KRLIB_TEXT_CP932, krtest::Utf8ToCp932("A〓〓〓B")));
    // Widths follow the same rule.
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_UTF8), 0);
    const int width = GetTextWidth(plain.c_str());
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_CP932), 0);
    EXPECT_EQ(width, GetTextWidth(krtest::Utf8ToCp932(plain).c_str()));
    EXPECT_GT(width, 0);
}

TEST_F(TextEncoding, TypedTextComesBackInUtf8) {
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_UTF8), 0);
    hostevents::Text("aあ");
    ASSERT_EQ(ProcessWindowMessages(), 0);
    std::string typed;
    for (int c; (c = GetInputChar()) != 0;) typed += static_cast<char>(c);
    EXPECT_EQ(typed, "aあ");
}

TEST_F(TextEncoding, AnUnknownEncodingIsRefused) {
    EXPECT_EQ(SetTextEncoding(2), -1);
    EXPECT_TRUE(LogHas("SetTextEncoding: 文字コード 2"));
    // The encoding in use stays: CP932 bytes still load.
    krtest::WriteFileBytes(path() + "/画像.bmp", TinyBmp());
    EXPECT_GE(LoadGraphic(krtest::Utf8ToCp932("画像.bmp").c_str()), 0);
}

}  // namespace
