// Text drawn without the texture cache: into the software screen (colour
// keyed work screen, blend modes, vertical text), through the work graphic
// with a Direct3D device, and the front-screen update.
#include <cstring>
#include <string>
#include <vector>

#include "tests/font/font_fixture.h"

namespace fonttest {
namespace {

struct DrawCase {
    const char* name;
    int type;
    int mode, param;
    int vertical;
};

// Types whose software cache holds what the texture holds (plain bits,
// anti-aliased levels), and edged text where nothing is translucent.
const DrawCase kCases[] = {
    {"plain opaque", 0, 0, 255, 0},
    {"plain alpha", 0, 1, 128, 0},
    {"plain add", 0, 2, 200, 0},
    {"plain subtract", 0, 3, 160, 0},
    {"smooth opaque", FONT_TYPE_ANTIALIAS, 0, 255, 0},
    {"smooth alpha", FONT_TYPE_ANTIALIAS, 1, 100, 0},
    {"smooth add", FONT_TYPE_ANTIALIAS, 2, 255, 0},
    {"edged opaque", FONT_TYPE_EDGE, 0, 255, 0},
    {"plain vertical", 0, 0, 255, 1},
    {"edged vertical", FONT_TYPE_EDGE, 0, 255, 1},
    {"smooth vertical alpha", FONT_TYPE_ANTIALIAS, 1, 160, 1},
    {"plain vertical add", 0, 2, 128, 1},
};

class SoftDrawTest : public FontTest {
protected:
    // Draws the case on a grey screen with a dimmed brightness and returns
    // the screen; fonts are made on the current path.
    static std::vector<uint32_t> DrawCaseOnScreen(const DrawCase& c, int* width) {
        Handle h = CreateFontToHandle(nullptr, 16, 6, c.type, -1, 1);
        EXPECT_NE(h, -1);
        SetBackgroundColour(0x40, 0x50, 0x60);
        ClearTargetScreen(nullptr);
        SetBlendMode(c.mode, c.param);
        SetBrightness(255, 240, 200);
        const std::string text = Sjis("Ag字 Wj");
        *width = DrawFontString(c.vertical ? 150 : 20, c.vertical ? 10 : 30, text.c_str(),
                                MakeScreenColour(250, 230, 40), h, MakeScreenColour(20, 60, 230), c.vertical);
        SetBlendMode(0, 255);
        SetBrightness(255, 255, 255);
        std::vector<uint32_t> px = Screen();
        DeleteFontHandle(h);
        return px;
    }

    static int CountDiffering(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
        if (a.size() != b.size()) return -1;
        int n = 0;
        for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
        return n;
    }

    static int CountNot(const std::vector<uint32_t>& px, uint32_t v) {
        int n = 0;
        for (uint32_t p : px) n += p != v;
        return n;
    }
};

TEST_F(SoftDrawTest, SoftwareScreenShowsWhatTheTextureCacheShows) {
    std::vector<std::vector<uint32_t>> viaTexture;
    std::vector<int> widths;
    for (const DrawCase& c : kCases) {
        int w = 0;
        viaTexture.push_back(DrawCaseOnScreen(c, &w));
        widths.push_back(w);
        ASSERT_GT(CountNot(viaTexture.back(), 0x405060), 60) << c.name;
    }
    RestartOnSoftwarePath();
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const DrawCase& c = kCases[i];
        int w = 0;
        const auto px = DrawCaseOnScreen(c, &w);
        EXPECT_EQ(w, widths[i]) << c.name;
        EXPECT_TRUE(krtest::PicturesMatch(px, viaTexture[i])) << c.name;
    }
}

TEST_F(SoftDrawTest, TextureCacheOffWithADeviceDrawsThroughTheWorkGraphic) {
    for (const DrawCase& c : kCases) {
        g_FontSettings.textureCacheOff = 0;
        int w = 0;
        const auto viaTexture = DrawCaseOnScreen(c, &w);
        UseSoftwareCache();
        int w2 = 0;
        const auto viaWork = DrawCaseOnScreen(c, &w2);
        EXPECT_EQ(w2, w) << c.name;
        EXPECT_GT(CountNot(viaWork, 0x405060), 60) << c.name;
        EXPECT_EQ(CountDiffering(viaWork, viaTexture), 0) << c.name;
    }
    // The font's work graphic goes with the font.
    const int graphics = g_GraphicTable.count;
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    FontRecord* f = GetFontRecord(h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->textureMode, 0);
    EXPECT_NE(GetGraphicRecord(f->workGraphic), nullptr);
    DrawFontString(0, 0, "x", 0xFFFFFF, h);
    DeleteFontHandle(h);
    EXPECT_EQ(g_GraphicTable.count, graphics);
}

// Edged text blended as a whole: body pixels are not blended over their
// own edge, so only three colours appear.
TEST_F(SoftDrawTest, EdgedTextIsBlendedOnceThroughTheKeyedWorkScreen) {
    RestartOnSoftwarePath();
    Handle h = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE, -1, 2);
    // Black text with a black edge: the key colour must avoid both.
    SetBackgroundColour(200, 100, 50);
    ClearTargetScreen(nullptr);
    SetBlendMode(1, 96);
    const int w = DrawFontString(10, 10, "Keyed", MakeScreenColour(0, 0, 0), h, MakeScreenColour(0, 0, 1));
    SetBlendMode(0, 255);
    EXPECT_GT(w, 30);
    auto blend = [](uint32_t src, uint32_t dst, int a) {
        uint32_t out = 0;
        for (int s = 0; s < 24; s += 8) {
            int sc = (src >> s) & 0xFF, dc = (dst >> s) & 0xFF;
            out |= static_cast<uint32_t>((sc * a + dc * (255 - a) + 127) / 255) << s;
        }
        return out;
    };
    const uint32_t bg = 0xC86432, body = blend(0x000000, bg, 96), edge = blend(0x000001, bg, 96);
    ASSERT_NE(body, edge);
    int nBody = 0, nEdge = 0, other = 0;
    for (uint32_t v : Screen()) {
        if (v == body) ++nBody;
        else if (v == edge) ++nEdge;
        else if (v != bg) ++other;
    }
    EXPECT_GT(nBody, 30);
    EXPECT_GT(nEdge, nBody / 2);
    EXPECT_EQ(other, 0);
}

// Strings longer than the work screen is wide, and clipped ones, are drawn
// in pieces exactly as straight drawing places them.
TEST_F(SoftDrawTest, LongAndClippedStringsMatchStraightDrawing) {
    RestartOnSoftwarePath();
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    std::string text;
    for (int i = 0; i < 40; ++i) text += static_cast<char>('A' + i % 26);
    auto draw = [&](int mode, int param, int vertical) {
        ClearScreen();
        SetClipArea(7, 5, 300, 230);
        SetBlendMode(mode, param);
        DrawFontString(vertical ? 60 : -13, vertical ? -20 : 40, text.c_str(), 0xFFFFFF, h, 0, vertical);
        SetBlendMode(0, 255);
        SetClipArea(0, 0, 320, 240);
        return Screen();
    };
    for (int vertical : {0, 1}) {
        const auto straight = draw(0, 255, vertical);
        EXPECT_GT(CountNonBlack(straight), 200) << vertical;
        // Mode 2 at 255 adds white onto black: the same picture through the work screen.
        EXPECT_EQ(CountDiffering(draw(2, 255, vertical), straight), 0) << vertical;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x)
                if (x < 7 || y < 5 || x >= 300 || y >= 230) {
                    ASSERT_EQ(straight[y * 320 + x], 0u) << x << "," << y;
                }
    }
}

TEST_F(SoftDrawTest, WorkScreenFailureFailsTheFont) {
    SKIP_WITHOUT_DEVICE_CONTROL(setFormatSupported);
    UseSoftwareCache();
    const K_D3DFORMAT fmt = g_GraphicsDevice.formats[FORMAT_SLOT_ALPHA32];
    gfxtest::DeviceControls().setFormatSupported(fmt, false);
    const int graphics = g_GraphicTable.count;
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    gfxtest::DeviceControls().setFormatSupported(fmt, true);
    EXPECT_EQ(h, -1);
    EXPECT_TRUE(LogHas("フォント用描画スクリーンの作成に失敗しました"));
    EXPECT_EQ(g_GraphicTable.count, graphics);
    EXPECT_NE(CreateFontToHandle(nullptr, 16, 6), -1);
}

TEST_F(SoftDrawTest, FrontScreenTextIsPresentedAtOnce) {
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    std::vector<uint32_t> front;
    int w = 0, hgt = 0;
    auto greenShown = [&]() {
        int n = 0;
        if (!K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &hgt)) return 0;
        for (uint32_t v : front) n += (v & 0xFFFFFF) == 0x00FF00;
        return n;
    };
    ClearScreen();
    DrawFontString(10, 10, "Back", 0x00FF00, h);
    EXPECT_EQ(greenShown(), 0);  // the back screen waits for a present
    ClearScreen();

    ASSERT_EQ(SelectTargetScreen(SCREEN_FRONT), 0);
    // Starting right of the drawing area: nothing is drawn or shown.
    SetClipArea(0, 0, 100, 240);
    EXPECT_EQ(DrawFontString(150, 40, "Right", 0x00FF00, h), 0);
    EXPECT_EQ(CountNonBlack(BackBuffer()), 0);
    SetClipArea(0, 0, 320, 240);
    const int width = DrawFontString(40, 60, "Front", 0x00FF00, h);
    EXPECT_GT(width, 20);
    ASSERT_TRUE(K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &hgt));
    int green = 0;
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < w; ++x)
            if ((front[y * w + x] & 0xFFFFFF) == 0x00FF00) {
                ++green;
                EXPECT_TRUE(x >= 40 && x < 40 + width + 3 && y >= 60 && y < 60 + 16 + 3) << x << "," << y;
            }
    EXPECT_GT(green, 20);
    SelectTargetScreen(SCREEN_BACK);
}

}  // namespace
}  // namespace fonttest
