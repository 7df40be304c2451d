// The font stand-in: face choice, metrics and the two glyph bitmap formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "tests/support/test_support.h"

namespace {

// Drives the K_ GDI font functions through one memory DC: fonts are created, selected and asked
// for text metrics and for glyph bitmaps, in one bit per pixel or in gray levels. Make records the
// fonts it creates, Get selects one and fetches a glyph into the Glyph that the tests then
// examine. The DC and the font list belong to the fixture and are rebuilt for each test. TearDown
// deletes the DC, then the fonts, and expects a live count of zero, so a font leaked by one test
// is reported there.
struct Glyph {
    // Stays at the error value when Get returns early, so a test sees a failed size query as a
    // failed glyph with empty bits.
    uint32_t result = K_GDI_ERROR;
    K_GLYPHMETRICS gm{};
    std::vector<uint8_t> bits;
};

class GdiFontTest : public ::testing::Test {
protected:
    void SetUp() override { dc_ = K_CreateCompatibleDC(nullptr); }
    void TearDown() override {
        // The DC goes first, so that no font is still selected into it when the loop deletes the
        // fonts; the count is read only after both.
        K_DeleteDC(dc_);
        for (K_HFONT f : fonts_) K_DeleteObject(f);
        EXPECT_EQ(K_GdiLiveFontCount(), 0);
    }

    K_HFONT Make(int height, int weight = 400, uint32_t charSet = K_SHIFTJIS_CHARSET, const char* face = nullptr,
                 int italic = 0) {
        K_HFONT f = K_CreateFontA(height, 0, 0, 0, weight, italic, 0, 0, charSet, K_OUT_DEFAULT_PRECIS,
                                  K_CLIP_DEFAULT_PRECIS, K_NONANTIALIASED_QUALITY, K_FIXED_PITCH, face);
        // A null font is not recorded but handed back for the test to assert on. The order of
        // creation is kept, and tests may index fonts_ by it.
        if (f) fonts_.push_back(f);
        return f;
    }

    // Fetches a glyph in two calls: the first, with no buffer, returns the byte count, the second
    // fills a buffer of that size. The font stays selected in dc_ afterwards.
    Glyph Get(K_HFONT font, uint32_t code, uint32_t format) {
        K_SelectObject(dc_, font);
        Glyph g;
        // Each pair is a fixed-point number with the fraction first, so {0, 1} is 1.0 and the
        // matrix leaves the glyph unchanged.
        static const K_MAT2 identity{{0, 1}, {0, 0}, {0, 0}, {0, 1}};
        uint32_t size = K_GetGlyphOutlineA(dc_, code, format, &g.gm, 0, nullptr, &identity);
        if (size == K_GDI_ERROR) return g;
        // The filler exposes bytes the second call leaves unwritten: 0xEE is 238, far above the
        // gray maximum of 16, and as padding in a monochrome row it shows set bits.
        g.bits.assign(size, 0xEE);
        // A blank glyph has size 0; the call then gets a null buffer and its result is 0, which
        // differs from K_GDI_ERROR.
        g.result = K_GetGlyphOutlineA(dc_, code, format, &g.gm, size, size ? g.bits.data() : nullptr, &identity);
        return g;
    }

    // Counts set bits over whole rows, padding included. It equals the number of inked pixels only
    // for K_GGO_BITMAP, whose padding is clear; in gray data it would count the bits of the level
    // values.
    static int InkedBits(const Glyph& g) {
        int n = 0;
        for (uint8_t b : g.bits)
            for (int i = 0; i < 8; ++i) n += (b >> i) & 1;
        return n;
    }

    K_HDC dc_ = nullptr;
    std::vector<K_HFONT> fonts_;
};

TEST_F(GdiFontTest, DefaultAndLibraryFaceNamesGiveTheGothicFaceWithCellHeightMetrics) {
    std::string msGothic = krtest::Utf8ToCp932("ＭＳ ゴシック");
    // The loop order fixes the indexes used below: fonts_[0] has the null face, fonts_[2] the
    // full-width name in code page 932.
    for (const char* face : {static_cast<const char*>(nullptr), "", msGothic.c_str(), "MS Gothic"}) {
        K_HFONT f = Make(16, 400, K_SHIFTJIS_CHARSET, face);
        ASSERT_NE(f, nullptr);
        K_SelectObject(dc_, f);
        K_TEXTMETRICA tm{};
        ASSERT_EQ(K_GetTextMetricsA(dc_, &tm), 1);
        EXPECT_EQ(tm.tmHeight, 16);
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, 16);
        EXPECT_GE(tm.tmAscent, 12);
        EXPECT_GE(tm.tmMaxCharWidth, 15);  // full-width characters
        EXPECT_LE(tm.tmMaxCharWidth, 18);
        EXPECT_EQ(tm.tmCharSet, K_SHIFTJIS_CHARSET);
    }
    // The same glyph from every spelling of the default face.
    Glyph a = Get(fonts_[0], 0x82A0, K_GGO_BITMAP);
    // 0x82A0 is あ in Shift-JIS, a shape detailed enough for equal bits to mean the same face.
    Glyph b = Get(fonts_[2], 0x82A0, K_GGO_BITMAP);
    ASSERT_NE(a.result, K_GDI_ERROR);
    EXPECT_EQ(a.bits, b.bits);
}

TEST_F(GdiFontTest, NegativeHeightIsTheCharacterHeight) {
    K_HFONT f = Make(-16);
    ASSERT_NE(f, nullptr);
    K_SelectObject(dc_, f);
    K_TEXTMETRICA tm{};
    ASSERT_EQ(K_GetTextMetricsA(dc_, &tm), 1);
    EXPECT_GE(tm.tmHeight, 16);
    // A positive height asks for the cell, a negative one for the cell less its internal leading.
    // With 3 pixels of leading, -16 would give a tmHeight of 19.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 16);
}

TEST_F(GdiFontTest, MonochromeBitmapHasAlignedRowsAndNoBitsPastTheBox) {
    K_HFONT f = Make(16);
    ASSERT_NE(f, nullptr);
    Glyph g = Get(f, 'W', K_GGO_BITMAP);
    ASSERT_NE(g.result, K_GDI_ERROR);
    uint32_t w = g.gm.gmBlackBoxX, h = g.gm.gmBlackBoxY;
    // Rows are padded to 32 bits: a box 9 wide takes 40 / 32 * 4 = 4 bytes, one 33 wide takes 64 /
    // 32 * 4 = 8.
    uint32_t pitch = (w + 31) / 32 * 4;
    ASSERT_EQ(g.result, pitch * h);
    EXPECT_GE(w, 5u);
    EXPECT_GE(h, 8u);
    EXPECT_GT(g.gm.gmptGlyphOrigin.y, 0);
    EXPECT_GE(g.gm.gmCellIncX, 7);
    EXPECT_LE(g.gm.gmCellIncX, 9);
    // The first and last rows and columns of the box are inked, nothing beyond it.
    bool firstRow = false, lastRow = false, firstCol = false, lastCol = false;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < pitch * 8; ++x) {
            // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 and shifts by
            // 7 - 2 = 5.
            bool bit = (g.bits[y * pitch + x / 8] >> (7 - x % 8)) & 1;
            if (x >= w) {
                ASSERT_FALSE(bit) << x << "," << y;
                continue;
            }
            if (bit && y == 0) firstRow = true;
            if (bit && y == h - 1) lastRow = true;
            if (bit && x == 0) firstCol = true;
            if (bit && x == w - 1) lastCol = true;
        }
    EXPECT_TRUE(firstRow && lastRow && firstCol && lastCol);
}

TEST_F(GdiFontTest, GrayBitmapHasSeventeenLevelsOnTheSameBox) {
    K_HFONT f = Make(16);
    ASSERT_NE(f, nullptr);
    Glyph g = Get(f, 0x88A2, K_GGO_GRAY4_BITMAP);  // 亜
    ASSERT_NE(g.result, K_GDI_ERROR);
    // One byte per pixel here, with rows padded to 4 bytes: a width of 15 gives 18 / 4 * 4 = 16.
    uint32_t pitch = (g.gm.gmBlackBoxX + 3) / 4 * 4;
    ASSERT_EQ(g.result, pitch * g.gm.gmBlackBoxY);
    int full = 0, partial = 0;
    for (uint32_t y = 0; y < g.gm.gmBlackBoxY; ++y)
        for (uint32_t x = 0; x < pitch; ++x) {
            uint8_t v = g.bits[y * pitch + x];
            // Levels run from 0 to 16, both included, which makes the seventeen.
            ASSERT_LE(v, 16);
            if (x >= g.gm.gmBlackBoxX) {
                ASSERT_EQ(v, 0);
            }
            if (v == 16) ++full;
            if (v > 0 && v < 16) ++partial;
        }
    EXPECT_GT(full, 10);
    EXPECT_GT(partial, 0);
    EXPECT_GE(g.gm.gmCellIncX, 15);
}

// A blank is a success of size 0 with a 1 x 1 box. 0x20 is the half-width space, 0x8140 the
// full-width one in Shift-JIS, hence the two advance ranges.
TEST_F(GdiFontTest, SpacesHaveAnAdvanceAndNoBitmap) {
    K_HFONT f = Make(16);
    ASSERT_NE(f, nullptr);
    struct Case {
        uint32_t code;
        int minAdvance, maxAdvance;
    } cases[] = {{0x20, 4, 9}, {0x8140, 12, 17}};
    for (const Case& c : cases) {
        for (uint32_t format : {K_GGO_BITMAP, K_GGO_GRAY4_BITMAP}) {
            Glyph g = Get(f, c.code, format);
            EXPECT_EQ(g.result, 0u) << std::hex << c.code;
            EXPECT_EQ(g.gm.gmBlackBoxX, 1u);
            EXPECT_EQ(g.gm.gmBlackBoxY, 1u);
            EXPECT_GE(g.gm.gmCellIncX, c.minAdvance);
            EXPECT_LE(g.gm.gmCellIncX, c.maxAdvance);
        }
    }
}

TEST_F(GdiFontTest, CodesOfEveryCharacterSetConvertToTheSameCharacter) {
    // 中 in Shift-JIS, GB2312, Big5; 가 in the Korean code page.
    K_HFONT sj = Make(16, 400, K_SHIFTJIS_CHARSET);
    K_HFONT gb = Make(16, 400, K_GB2312_CHARSET, "IPAGothic");
    K_HFONT big5 = Make(16, 400, K_CHINESEBIG5_CHARSET, "IPAGothic");
    K_HFONT def = Make(16, 400, K_DEFAULT_CHARSET);
    ASSERT_TRUE(sj && gb && big5 && def);
    Glyph a = Get(sj, 0x9286, K_GGO_BITMAP);
    ASSERT_NE(a.result, K_GDI_ERROR);
    // Without enough ink, the comparisons below could pass on blank bitmaps.
    ASSERT_GT(InkedBits(a), 20);
    EXPECT_EQ(Get(gb, 0xD6D0, K_GGO_BITMAP).bits, a.bits);
    EXPECT_EQ(Get(big5, 0xA4A4, K_GGO_BITMAP).bits, a.bits);
    EXPECT_EQ(Get(def, 0x9286, K_GGO_BITMAP).bits, a.bits);
    K_HFONT ko = Make(16, 400, K_HANGUL_CHARSET);
    ASSERT_NE(ko, nullptr);
    EXPECT_NE(Get(ko, 0xB0A1, K_GGO_BITMAP).result, K_GDI_ERROR);
}

TEST_F(GdiFontTest, HeavyWeightEmboldensByOnePixel) {
    K_HFONT plain = Make(16, 400);
    K_HFONT bold = Make(16, 600);
    ASSERT_TRUE(plain && bold);
    Glyph p = Get(plain, 'H', K_GGO_BITMAP);
    Glyph b = Get(bold, 'H', K_GGO_BITMAP);
    // The emboldened glyph also advances one pixel further, so text laid out in weight 600 is
    // wider than in 400.
    EXPECT_EQ(b.gm.gmCellIncX, p.gm.gmCellIncX + 1);
    EXPECT_GT(InkedBits(b), InkedBits(p));
    K_SelectObject(dc_, bold);
    K_TEXTMETRICA tm{};
    K_GetTextMetricsA(dc_, &tm);
    EXPECT_EQ(tm.tmWeight, 600);
}

TEST_F(GdiFontTest, ItalicSlantsTheGlyph) {
    K_HFONT upright = Make(24);
    K_HFONT italic = Make(24, 400, K_SHIFTJIS_CHARSET, nullptr, 1);
    ASSERT_TRUE(upright && italic);
    Glyph u = Get(upright, 'l', K_GGO_BITMAP);
    Glyph i = Get(italic, 'l', K_GGO_BITMAP);
    // A tall, thin letter shows the slant best: shifting its top sideways against its foot widens
    // the box.
    EXPECT_GT(i.gm.gmBlackBoxX, u.gm.gmBlackBoxX);
}

TEST_F(GdiFontTest, Failures) {
    // The font exists before the first two queries, so they fail because nothing is selected, not
    // because no font was made.
    K_HFONT f = Make(16);
    ASSERT_NE(f, nullptr);
    K_GLYPHMETRICS gm{};
    // No font selected.
    EXPECT_EQ(K_GetGlyphOutlineA(dc_, 'A', K_GGO_BITMAP, &gm, 0, nullptr, nullptr), K_GDI_ERROR);
    K_TEXTMETRICA tm{};
    EXPECT_EQ(K_GetTextMetricsA(dc_, &tm), 0);
    K_SelectObject(dc_, f);
    uint32_t size = K_GetGlyphOutlineA(dc_, 'A', K_GGO_BITMAP, &gm, 0, nullptr, nullptr);
    // One row of up to 32 pixels takes 4 bytes, so a larger size means several rows, and size - 1
    // is still a real buffer rather than a size query.
    ASSERT_GT(size, 4u);
    std::vector<uint8_t> small(size - 1);
    EXPECT_EQ(K_GetGlyphOutlineA(dc_, 'A', K_GGO_BITMAP, &gm, size - 1, small.data(), nullptr), K_GDI_ERROR);
    EXPECT_EQ(K_GetGlyphOutlineA(dc_, 'A', 2 /* native outline */, &gm, 0, nullptr, nullptr), K_GDI_ERROR);
    // Deleting the selected font object frees it.
    EXPECT_EQ(K_GdiLiveFontCount(), 1);
}

}  // namespace
