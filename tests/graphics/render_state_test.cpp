// Batching, the state cache, the drawing settings and blits on the device path.
#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Exercises drawing on the device path and checks both the counters and caches along the way and
// the pixels that come out. Blits gather in a batch, which goes to the device when it is full,
// when a setting changes or when it is flushed; Pixel flushes before it reads the back buffer and
// PixelNoFlush does not. Expected blend results are worked out channel by channel in integers,
// with Div255 dividing by 255 and rounding to nearest. Tests that need a device with fewer
// abilities, or none, do not build on DrawTest.
int Div255(int t) { return (t + 127) / 255; }
int Sat(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// Pattern graphic: pixel (x, y) is (40 + 50x, 30 + 60y, 200 - 40x).
uint32_t PatternAt(int x, int y) {
    // Each field fits its 8 bits up to x 4 and y 3, enough for the 4 x 4 graphics here; at x 5 red
    // would be 290 and spill over. No two of those 16 pixels are alike, so a shifted or mirrored
    // blit shows.
    return (static_cast<uint32_t>(40 + 50 * x) << 16) | (static_cast<uint32_t>(30 + 60 * y) << 8) |
           static_cast<uint32_t>(200 - 40 * x);
}

// Builds a temporary raster image from colourAt, copies it into a new w x h graphic and returns
// the handle, or -1 when a step fails. The raster image is just the source of the copy, so it is
// released whether or not the transfer worked.
Handle MakeGraphic(int w, int h, uint32_t (*colourAt)(int, int)) {
    RasterImage img{};
    if (CreateXrgb8RasterImage(w, h, &img) != 0) return -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = colourAt(x, y);
            SetRasterPixel(&img, x, y, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, 255);
        }
    Handle g = MakeEmptyGraphic(w, h);
    if (g != -1 && TransferImageToGraphic(g, &img, nullptr, 0, 0, w, h, 0, 0, 0, 0) != 0) g = -1;
    ReleaseRasterImage(&img);
    return g;
}

uint32_t Red(int, int) { return 0xFF0000; }

// A fixture with the graphics system already running on the device and the back screen as target.
// When an assertion in SetUp fails, GoogleTest skips the test body, so the tests may rely on a
// usable device.
class DrawTest : public GraphicsTest {
protected:
    void SetUp() override {
        // Must come first: it opens the log and resets the window settings and the device record
        // that StartGraphicsSystem then works with.
        GraphicsTest::SetUp();
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    }
    void Background(uint32_t rgb) {
        SetBackgroundColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
        ClearTargetScreen(nullptr);
    }
};

// A quad is 6 vertices, so 389 quads are 2334. The quads are 2 x 2 pixels on a grid of 3 with 25
// to a row, which leaves a black gap between neighbours and lets one quad be told from the next.
TEST_F(DrawTest, FourHundredQuadsFlushAfter389AndThe11Left) {
    Handle g = MakeGraphic(2, 2, Red);
    ASSERT_NE(g, -1);
    Background(0x000000);
    FlushDrawBatch();
    int calls = g_DrawBatch.drawCalls;
    auto at = [](int i, int* x, int* y) {
        *x = (i % 25) * 3;
        *y = (i / 25) * 3;
    };
    int x, y;
    for (int i = 0; i < 400; ++i) {
        at(i, &x, &y);
        ASSERT_EQ(BlitGraphic(x, y, g, 0), 0);
        if (i == 388) {
            EXPECT_EQ(g_DrawBatch.drawCalls, calls);
            EXPECT_EQ(g_DrawBatch.count, 389 * 6);
            EXPECT_EQ(PixelNoFlush(0, 0), 0x000000u) << "nothing drawn before the batch is full";
        }
        if (i == 389) {
            // The 390th quad would reach 2340 vertices: the first 389 went out whole.
            EXPECT_EQ(g_DrawBatch.drawCalls, calls + 1);
            EXPECT_EQ(g_DrawBatch.count, 6);
            // Quad 388 is at (39, 45) and went out with the full batch; quad 389 at (42, 45)
            // opened the new batch and is not drawn until the next flush.
            at(388, &x, &y);
            EXPECT_EQ(PixelNoFlush(x + 1, y + 1), 0xFF0000u);
            at(389, &x, &y);
            EXPECT_EQ(PixelNoFlush(x, y), 0x000000u);
        }
    }
    EXPECT_EQ(g_DrawBatch.drawCalls, calls + 1);
    EXPECT_EQ(g_DrawBatch.count, 11 * 6);
    FlushDrawBatch();
    EXPECT_EQ(g_DrawBatch.drawCalls, calls + 2);
    EXPECT_EQ(g_DrawBatch.count, 0);
    at(399, &x, &y);
    EXPECT_EQ(Pixel(x + 1, y + 1), 0xFF0000u);
    EXPECT_EQ(Pixel(x + 2, y), 0x000000u);
}

TEST_F(DrawTest, BlendChangeFlushesOnceAndRepeatsSendNothing) {
    Handle g = MakeGraphic(2, 2, Red);
    ASSERT_NE(g, -1);
    BlitGraphic(0, 0, g, 0);
    BlitGraphic(4, 0, g, 0);
    // Two quads are waiting here, so the coming change must send them with the old settings first;
    // otherwise they would be drawn blended.
    int calls = g_DrawBatch.drawCalls;
    SetBlendMode(1, 128);
    EXPECT_EQ(g_DrawBatch.drawCalls, calls + 1);
    BlitGraphic(8, 0, g, 0);
    BlitGraphic(12, 0, g, 0);
    SetBlendMode(1, 128);  // unchanged: nothing flushed
    BlitGraphic(16, 0, g, 0);
    EXPECT_EQ(g_DrawBatch.drawCalls, calls + 1);
    EXPECT_EQ(g_DrawBatch.count, 18);
    SetBlendMode(0, 255);
    EXPECT_EQ(g_DrawBatch.drawCalls, calls + 2);
}

TEST_F(DrawTest, SettingsAreClamped) {
    SetBlendMode(1, 300);
    EXPECT_EQ(g_DrawSettings.blendParam, 255);
    SetBlendMode(2, -7);
    EXPECT_EQ(g_DrawSettings.blendParam, 0);
    SetBrightness(-5, 128, 999);
    EXPECT_EQ(g_DrawSettings.red, 0);
    EXPECT_EQ(g_DrawSettings.green, 128);
    EXPECT_EQ(g_DrawSettings.blue, 255);
    // The colour is packed as alpha, red, green, blue. Alpha is the blend parameter, clamped to 0
    // by the previous mode call; green 128 is 0x80 and blue 255 is 0xFF.
    EXPECT_EQ(MakeVertexColour(), 0x000080FFu);
    SetBlendMode(0, 10);
    EXPECT_EQ(MakeVertexColour(), 0xFF0080FFu);  // no blending: opaque
    // Unlike the parameters above, a bad filter is refused rather than clamped, and the accepted
    // one reaches the device at once.
    EXPECT_EQ(SetTextureFilter(3), -1);
    EXPECT_EQ(SetTextureFilter(1), 0);
    uint32_t v = 0;
    g_GraphicsDevice.device->GetSamplerState(0, K_D3DSAMP_MAGFILTER, &v);
    EXPECT_EQ(v, K_D3DTEXF_LINEAR);
    SetMaxAnisotropy(-3);
    EXPECT_EQ(g_DrawSettings.maxAnisotropy, 1);
}

TEST_F(DrawTest, EmptyDrawingAreaSuspendsDrawing) {
    Handle g = MakeGraphic(4, 4, Red);
    ASSERT_NE(g, -1);
    Background(0x102030);
    // Left and right are equal, so the area has no width. Drawing is then suspended and a blit
    // reports -1 until a non-empty area is set.
    SetClipArea(100, 100, 100, 200);
    EXPECT_EQ(g_DrawSettings.suspended, 1);
    EXPECT_EQ(BlitGraphic(0, 0, g, 0), -1);
    EXPECT_EQ(Pixel(1, 1), 0x102030u);
    SetClipArea(0, 0, 640, 480);
    EXPECT_EQ(BlitGraphic(0, 0, g, 0), 0);
    EXPECT_EQ(Pixel(1, 1), 0xFF0000u);
}

TEST_F(DrawTest, BlitIsClippedToTheDrawingArea) {
    Handle g = MakeGraphic(4, 4, PatternAt);
    ASSERT_NE(g, -1);
    Background(0x000000);
    // The graphic covers (10, 20) to (13, 23) and the area begins at (12, 22), so just its lower
    // right 2 x 2 pixels remain. Clipping must cut, not move: (12, 22) shows pattern pixel (2, 2).
    SetClipArea(12, 22, 14, 40);  // reversed corners are ordered too
    EXPECT_EQ(BlitGraphic(10, 20, g, 0), 0);
    for (int y = 19; y <= 24; ++y)
        for (int x = 9; x <= 14; ++x) {
            bool in = x >= 12 && x < 14 && y >= 22 && y < 24;
            EXPECT_EQ(Pixel(x, y), in ? PatternAt(x - 10, y - 20) : 0u) << x << "," << y;
        }
}

// expect gets one source channel, one destination channel and the blend parameter, and returns the
// channel the blend must leave. name becomes part of the test's name, so it must be unique and use
// letters, digits or underscores.
struct BlendCase {
    int mode, param;
    int (*expect)(int s, int d, int a);
    const char* name;
};

int ExpectCopy(int s, int, int) { return s; }
// Source 40 over 128 with parameter 128: 40 * 128 + 128 * 127 = 21376, and 21376 / 255 rounds to
// 84.
int ExpectAlpha(int s, int d, int a) { return Sat(Div255(s * a + d * (255 - a))); }
int ExpectAdd(int s, int d, int a) { return Sat(Div255(s * a + d * 255)); }
// The difference is held at 0 before the division: 128 less source 40 at parameter 200 gives 24640
// / 255, rounded to 97, while source 190 would go below 0 and gives 0.
int ExpectSub(int s, int d, int a) { return Sat(Div255(std::max(0, d * 255 - s * a))); }
int ExpectMul(int s, int d, int) { return Sat(Div255(d * s)); }
int ExpectKeep(int, int d, int) { return d; }
int ExpectInvDest(int s, int d, int) { return Sat(Div255(s * (255 - d))); }
// The colour is inverted, not the alpha: source 40 counts as 215, and at parameter 160 over 128
// gives 183.
int ExpectInvertedAlpha(int s, int d, int a) { return ExpectAlpha(255 - s, d, a); }
// Rounds twice, since the source is first faded toward white and the result then multiplies the
// destination: source 40 at parameter 100 becomes 171, and 128 * 171 / 255 gives 86.
int ExpectMulByAlpha(int s, int d, int a) { return Sat(Div255(d * Div255(s * a + 255 * (255 - a)))); }

class BlendModeTest : public DrawTest, public ::testing::WithParamInterface<BlendCase> {};

TEST_P(BlendModeTest, BlitLandsExactlyWithTheModesResult) {
    const BlendCase& c = GetParam();
    Handle g = MakeGraphic(4, 4, PatternAt);
    ASSERT_NE(g, -1);
    const uint32_t bg = 0x80C040;
    Background(bg);
    SetBlendMode(c.mode, c.param);
    ASSERT_EQ(BlitGraphic(10, 20, g, 0), 0);
    std::vector<uint32_t> got, want;
    for (int y = 19; y <= 24; ++y)
        for (int x = 9; x <= 14; ++x) {
            uint32_t w = bg;
            // Inside the 4 x 4 blit each channel goes through the formula; the ring of one pixel
            // around it must keep the background. got and want fill in the same row order, which
            // the comparison with width 6 relies on.
            if (x >= 10 && x < 14 && y >= 20 && y < 24) {
                uint32_t s = PatternAt(x - 10, y - 20);
                w = 0;
                for (int shift = 16; shift >= 0; shift -= 8) {
                    int v = c.expect((s >> shift) & 0xFF, (bg >> shift) & 0xFF, c.param);
                    w |= static_cast<uint32_t>(v) << shift;
                }
            }
            want.push_back(w);
            got.push_back(Pixel(x, y));
        }
    EXPECT_TRUE(krtest::PicturesMatch(got, want, 6)) << c.name << ", from 9,19";
}

// Mode 1 appears twice to cover both partial and full alpha. Modes 0 and 6 share the copy formula,
// which ignores the parameter, and modes 2 and 5 share the additive one.
INSTANTIATE_TEST_SUITE_P(
    Modes, BlendModeTest,
    ::testing::Values(BlendCase{0, 255, ExpectCopy, "NoBlend"}, BlendCase{1, 128, ExpectAlpha, "Alpha"},
                      BlendCase{1, 255, ExpectAlpha, "AlphaFull"}, BlendCase{2, 100, ExpectAdd, "Add"},
                      BlendCase{3, 200, ExpectSub, "Sub"}, BlendCase{4, 255, ExpectMul, "Mul"},
                      BlendCase{5, 77, ExpectAdd, "AddX"}, BlendCase{6, 90, ExpectCopy, "BlendOff"},
                      BlendCase{8, 255, ExpectKeep, "Nothing"}, BlendCase{9, 255, ExpectInvDest, "InvertDest"},
                      BlendCase{10, 160, ExpectInvertedAlpha, "InvertedAlpha"},
                      BlendCase{11, 100, ExpectMulByAlpha, "MulByAlpha"}),
    [](const ::testing::TestParamInfo<BlendCase>& i) { return std::string(i.param.name); });

// Derives from GraphicsTest and not DrawTest because the device's capabilities have to be changed
// before the graphics system starts.
class EmulatedSubtractTest : public GraphicsTest {};

TEST_F(EmulatedSubtractTest, SubtractionWithoutTheBlendOperation) {
    SKIP_WITHOUT_DEVICE_CONTROL(setMiscCaps);
    // Has to precede the start, after which nativeBlendOp must read 0. The fixture's teardown
    // resets the device controls, so the change does not carry over to later tests.
    gfxtest::DeviceControls().setMiscCaps(false, true);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    ASSERT_EQ(g_GraphicsDevice.nativeBlendOp, 0);
    SelectTargetScreen(SCREEN_BACK);
    Handle g = MakeGraphic(4, 4, PatternAt);
    ASSERT_NE(g, -1);
    const uint32_t bg = 0x80C040;
    SetBackgroundColour(0x80, 0xC0, 0x40);
    ClearTargetScreen(nullptr);
    SetBlendMode(3, 200);
    ASSERT_EQ(BlitGraphic(10, 20, g, 0), 0);
    EXPECT_EQ(g_DrawSettings.blendMode, 3);  // the caller's mode is back
    EXPECT_EQ(g_DrawSettings.blendParam, 200);
    for (int y = 19; y <= 24; ++y)
        for (int x = 9; x <= 14; ++x) {
            uint32_t want = bg;
            if (x >= 10 && x < 14 && y >= 20 && y < 24) {
                uint32_t s = PatternAt(x - 10, y - 20);
                want = 0;
                for (int shift = 16; shift >= 0; shift -= 8) {
                    int sv = (s >> shift) & 0xFF, dv = (bg >> shift) & 0xFF;
                    // Subtraction is built from other steps: invert the target, add the source,
                    // invert again, because 255 - ((255 - d) + s) is d - s. Destination 128 less
                    // source 40 at parameter 200 goes through 127 and 158 to 97. With source 190
                    // the sum saturates at 255, which turns into 0, the same floor as a true
                    // subtraction.
                    int inverted = Div255((255 - dv) * 255);
                    int added = Sat(Div255(sv * 200 + inverted * 255));
                    want |= static_cast<uint32_t>(Div255(255 * (255 - added))) << shift;
                }
            }
            EXPECT_EQ(Pixel(x, y), want) << x << "," << y;
        }
}

TEST_F(DrawTest, StretchedAndQuadBlitsCoverTheirTargets) {
    Handle g = MakeGraphic(4, 4, PatternAt);
    ASSERT_NE(g, -1);
    Background(0x000000);
    // 4 x 4 grows to 8 x 8, so each pattern pixel fills 2 x 2 pixels: (103, 100) shows pattern
    // pixel (1, 0). The right and bottom coordinates are exclusive.
    ASSERT_EQ(BlitGraphicStretched(100, 100, 108, 108, g, 0), 0);
    for (int y = 100; y < 108; ++y)
        for (int x = 100; x < 108; ++x) EXPECT_EQ(Pixel(x, y), PatternAt((x - 100) / 2, (y - 100) / 2));
    EXPECT_EQ(Pixel(108, 100), 0u);
    EXPECT_EQ(Pixel(100, 108), 0u);
    // An axis-aligned quad is a plain blit.
    ASSERT_EQ(BlitGraphicQuad(200, 50, 204, 50, 204, 54, 200, 54, g, 0), 0);
    for (int y = 50; y < 54; ++y)
        for (int x = 200; x < 204; ++x) EXPECT_EQ(Pixel(x, y), PatternAt(x - 200, y - 50));
    EXPECT_EQ(Pixel(204, 50), 0u);
}

TEST_F(DrawTest, ClearUsesTheBackgroundColourAndRectangle) {
    Background(0x112233);
    EXPECT_EQ(Pixel(0, 0), 0x112233u);
    EXPECT_EQ(Pixel(639, 479), 0x112233u);
    // Setting the colour draws nothing by itself; the clear that follows uses it inside the
    // rectangle alone, whose right and bottom edges at 20 are exclusive.
    SetBackgroundColour(0xAA, 0xBB, 0xCC);
    K_RECT r{10, 10, 20, 20};
    ClearTargetScreen(&r);
    EXPECT_EQ(Pixel(10, 10), 0xAABBCCu);
    EXPECT_EQ(Pixel(19, 19), 0xAABBCCu);
    EXPECT_EQ(Pixel(20, 20), 0x112233u);
}

TEST_F(DrawTest, PresentShowsTheBackBuffer) {
    Handle g = MakeGraphic(4, 4, Red);
    ASSERT_NE(g, -1);
    Background(0x000010);
    BlitGraphic(5, 5, g, 0);
    // The blit has not been flushed here, so the red pixel on the front buffer also shows that
    // presenting sends what is waiting.
    ASSERT_EQ(PresentScreen(nullptr), 0);
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    ASSERT_TRUE(K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &h));
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    EXPECT_EQ(front[6 * 640 + 6] & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(front[0] & 0xFFFFFF, 0x000010u);
}

// In a window scaled by 2, a part presented lands at its scaled place and
// the rest of the window keeps what it showed.
TEST_F(DrawTest, PartPresentedInAScaledWindowLandsAtItsScaledPlace) {
    SKIP_WITHOUT_DEVICE_CONTROL(readPresentedFrame);
    // Each back-buffer pixel now covers 2 x 2 in the window, making 640 x 480 into 1280 x 960.
    g_Window.extendX = g_Window.extendY = 2.0;
    Handle g = MakeGraphic(4, 4, Red);
    ASSERT_NE(g, -1);
    Background(0x000010);
    // Presents the whole picture first, so that the window has known content for the partial
    // present to leave alone.
    ASSERT_EQ(PresentScreen(nullptr), 0);
    BlitGraphic(100, 50, g, 0);
    BlitGraphic(300, 300, g, 0);  // outside the part: not shown
    K_RECT part{96, 48, 112, 64};
    ASSERT_EQ(PresentScreen(&part), 0);
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    // The whole picture the window got (the neutral read stops at the back buffer's size).
    bool read = gfxtest::DeviceControls().readPresentedFrame(g_GraphicsDevice.device, &front, &w, &h);
    // Set back before the assertions, since a failed one returns at once and these globals would
    // stay scaled.
    g_Window.extendX = g_Window.extendY = 1.0;
    ASSERT_TRUE(read);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 960);
    auto at = [&](int x, int y) { return front[static_cast<size_t>(y) * w + x] & 0xFFFFFF; };
    // The part (96, 48) to (112, 64) doubles to (192, 96) to (224, 128), and the square at (100,
    // 50) becomes 8 x 8 pixels from (200, 100).
    for (int y = 96; y < 128; ++y)
        for (int x = 192; x < 224; ++x) {
            bool red = x >= 200 && x < 208 && y >= 100 && y < 108;
            ASSERT_EQ(at(x, y), red ? 0xFF0000u : 0x000010u) << x << "," << y;
        }
    EXPECT_EQ(at(0, 0), 0x000010u);
    EXPECT_EQ(at(601, 601), 0x000010u);
    EXPECT_EQ(at(1279, 959), 0x000010u);
}

TEST_F(DrawTest, StateCacheSendsOnlyChangesUnlessForced) {
    CacheRenderState(K_D3DRS_FOGCOLOR, 0x123456);
    // Change the device behind the cache's back: an unchanged value is not re-sent...
    g_GraphicsDevice.device->SetRenderState(K_D3DRS_FOGCOLOR, 7);
    // The cache compares with its own record, not with the device, so the 7 written directly goes
    // unnoticed.
    CacheRenderState(K_D3DRS_FOGCOLOR, 0x123456);
    uint32_t v = 0;
    g_GraphicsDevice.device->GetRenderState(K_D3DRS_FOGCOLOR, &v);
    EXPECT_EQ(v, 7u);
    // ...until every cached state is sent again.
    ResendRenderState();
    g_GraphicsDevice.device->GetRenderState(K_D3DRS_FOGCOLOR, &v);
    EXPECT_EQ(v, 0x123456u);
    EXPECT_EQ(g_StateCacheForce, 0);
}

// The drawing area is reset when the target's size changes and kept (and
// given to the device again, whose viewport a target switch resets) otherwise.
TEST_F(DrawTest, SelectTargetResetsTheAreaOnAnotherSizeAndRefusesPlainGraphics) {
    Handle g = MakeGraphic(4, 4, Red);
    EXPECT_EQ(SelectTargetScreen(g), -1);  // not drawable
    EXPECT_EQ(SelectTargetScreen(12345), -1);
    // drawable applies to graphics set up while it is 1, so it goes back to 0 straight after the
    // setup and later graphics stay plain.
    g_GraphicSettings.drawable = 1;
    Handle screen = NewGraphicHandle();
    ASSERT_EQ(SetupGraphic(-1, screen, 64, 32, 0, 0, 0), 0);
    g_GraphicSettings.drawable = 0;
    struct Step {
        int target;
        Rect area;
    };
    SetClipArea(5, 5, 10, 10);
    // Order matters, as each step starts from the area the last one left: the first keeps 5 to 10
    // because the size is unchanged, the second resets to 64 x 32 and the third to 640 x 480.
    const Step steps[] = {{SCREEN_BACK, {5, 5, 10, 10}}, {screen, {0, 0, 64, 32}}, {SCREEN_BACK, {0, 0, 640, 480}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.target);
        EXPECT_EQ(SelectTargetScreen(step.target), 0);
        EXPECT_EQ(g_DrawSettings.clip.left, step.area.left);
        EXPECT_EQ(g_DrawSettings.clip.top, step.area.top);
        EXPECT_EQ(g_DrawSettings.clip.right, step.area.right);
        EXPECT_EQ(g_DrawSettings.clip.bottom, step.area.bottom);
        // The device is asked as well, because the recorded area could be right while the viewport
        // was not sent.
        K_D3DVIEWPORT9 vp{};
        ASSERT_EQ(GraphicsDeviceObject()->GetViewport(&vp), K_D3D_OK);
        EXPECT_EQ(static_cast<int>(vp.X), step.area.left);
        EXPECT_EQ(static_cast<int>(vp.Width), step.area.right - step.area.left);
        EXPECT_EQ(static_cast<int>(vp.Height), step.area.bottom - step.area.top);
    }
    DeleteGraphic(screen);
    EXPECT_EQ(SelectTargetScreen(SCREEN_FRONT), 0);
    EXPECT_EQ(g_DrawSettings.frontTimerArmed, 1);
    EXPECT_EQ(g_DrawSettings.target, SCREEN_FRONT);
}

TEST(DrawWithoutDevice, SettersRefuse) {
    // A cleared record means no device, whatever an earlier test left behind; this is a plain
    // TEST, so no fixture starts one.
    g_GraphicsDevice = GraphicsDevice{};
    EXPECT_EQ(FlushDrawBatch(), -1);
    EXPECT_EQ(SetZEnable(1), -1);
    EXPECT_EQ(SetTextureFilter(1), -1);
    EXPECT_EQ(SetMaxAnisotropy(4), -1);
    EXPECT_EQ(CacheRenderState(K_D3DRS_LIGHTING, 0), -1);
    EXPECT_EQ(BindTexture(nullptr), -1);
    EXPECT_EQ(ApplyBlendState(0, nullptr, 255), -1);
    EXPECT_EQ(BlitGraphic(0, 0, 0x08000000, 0), -1);
    EXPECT_EQ(PresentScreen(nullptr), -1);
}

// A stage template as text: per stage "coordinate set:alpha|colour", each
// operation with the arguments it uses (a selection shows only the one it
// selects); T' is the complemented texture colour, "r" marks a stage whose
// result goes to the temporary register.
std::string DescribeStageTemplate(const StageTemplate& t) {
    auto arg = [](int16_t a) {
        // Indexed by the Direct3D argument numbers: 0 diffuse, 1 current, 2 texture, 3 texture
        // factor, 4 specular, 5 temporary register, 6 constant. The list must stay in this order;
        // a number past 6 prints as ? with its value instead of reading beyond the list.
        static const char* const names[] = {"D", "C", "T", "F", "S", "TEMP", "K"};
        int base = a & K_D3DTA_SELECTMASK;
        std::string s = base < 7 ? names[base] : "?" + std::to_string(base);
        // Modifiers are flags beside the argument number, which is why the number was masked out
        // first: the texture with the complement flag prints as T'.
        if (a & K_D3DTA_COMPLEMENT) s += "'";
        if (a & K_D3DTA_ALPHAREPLICATE) s += "a";
        return s;
    };
    auto op = [&](int16_t o, int16_t a1, int16_t a2) -> std::string {
        switch (o) {
        case -1: return "-";
        case K_D3DTOP_SELECTARG1: return "SEL1(" + arg(a1) + ")";
        case K_D3DTOP_SELECTARG2: return "SEL2(" + arg(a2) + ")";
        case K_D3DTOP_MODULATE: return "MOD(" + arg(a1) + "," + arg(a2) + ")";
        case K_D3DTOP_ADD: return "ADD(" + arg(a1) + "," + arg(a2) + ")";
        case K_D3DTOP_BLENDCURRENTALPHA: return "BCA(" + arg(a1) + "," + arg(a2) + ")";
        default: return "OP" + std::to_string(o) + "(" + arg(a1) + "," + arg(a2) + ")";
        }
    };
    std::string out;
    for (int i = 0; i < t.count; ++i) {
        const StageEntry& e = t.stage[i];
        if (i > 0) out += " ";
        out += std::to_string(e.texCoordIndex) + (e.resultTemp != 0 ? "r" : "") + ":" +
               op(e.alphaOp, e.alphaArg1, e.alphaArg2) + "|" + op(e.colourOp, e.colourArg1, e.colourArg2);
    }
    return out;
}

// Every template, indexed by ((kind * 4 + colour index) * 2 + alpha-parameter
// flag) * 3 + alpha mode. Kind 0 colour index 0 and 1: the graphic alone;
// 2 and 3: a blend texture on stage 0 and the graphic on coordinate set 1.
// Kind 1 blends the colour towards the factor (none with a blend texture);
// kind 2 takes the complemented texture colour.
TEST(StageTemplates, EveryTemplateMatchesTheTable) {
    // Worked index: kind 1, colour index 1, alpha-parameter flag 1 and alpha mode 1 give ((1 * 4 +
    // 1) * 2 + 1) * 3 + 1 = 34. The strings are found by position, so one inserted or left out
    // would shift those behind it.
    const char* const kTemplates[STAGE_TEMPLATE_COUNT] = {
        "0:SEL2(D)|SEL1(T)",                                                              // 0
        "0:SEL1(T)|SEL1(T)",                                                              // 1
        "0:SEL1(T)|SEL1(T)",                                                              // 2
        "0:SEL2(D)|SEL1(T)",                                                              // 3
        "0:MOD(T,D)|SEL1(T)",                                                             // 4
        "0:MOD(T,D)|SEL1(T)",                                                             // 5
        "0:SEL2(D)|MOD(T,D)",                                                             // 6
        "0:SEL1(T)|MOD(T,D)",                                                             // 7
        "0:SEL1(T)|MOD(T,D)",                                                             // 8
        "0:SEL2(D)|MOD(T,D)",                                                             // 9
        "0:MOD(T,D)|MOD(T,D)",                                                            // 10
        "0:MOD(T,D)|MOD(T,D)",                                                            // 11
        "0:ADD(T,F)|SEL2(D) 1:MOD(C,D)|SEL1(T)",                                          // 12
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|SEL1(T)",                       // 13
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|SEL1(T)",                                          // 14
        "0:ADD(T,F)|SEL2(D) 1:MOD(D,C)|SEL1(T)",                                          // 15
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|SEL1(T) 0:MOD(D,C)|SEL1(C)",    // 16
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|SEL1(T) 1:MOD(D,C)|SEL1(C)",                       // 17
        "0:ADD(T,F)|SEL2(D) 1:MOD(C,D)|MOD(T,D)",                                         // 18
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|MOD(T,D)",                      // 19
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|MOD(T,D)",                                         // 20
        "0:ADD(T,F)|SEL2(D) 1:MOD(D,C)|MOD(T,D)",                                         // 21
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|MOD(T,D) 0:MOD(D,C)|SEL1(C)",   // 22
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|MOD(T,D) 1:MOD(D,C)|SEL1(C)",                      // 23
        "0:SEL2(D)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                           // 24
        "0:SEL1(T)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                           // 25
        "0:SEL1(T)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                           // 26
        "0:SEL2(D)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                           // 27
        "0:MOD(T,D)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                          // 28
        "0:MOD(T,D)|SEL1(T) 1:SEL1(C)|BCA(C,F)",                                          // 29
        "0:SEL2(D)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                          // 30
        "0:SEL1(T)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                          // 31
        "0:SEL1(T)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                          // 32
        "0:SEL2(D)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                          // 33
        "0:MOD(T,D)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                         // 34
        "0:MOD(T,D)|MOD(T,D) 1:SEL1(C)|BCA(C,F)",                                         // 35
        "",                                                                               // 36
        "",                                                                               // 37
        "",                                                                               // 38
        "",                                                                               // 39
        "",                                                                               // 40
        "",                                                                               // 41
        "",                                                                               // 42
        "",                                                                               // 43
        "",                                                                               // 44
        "",                                                                               // 45
        "",                                                                               // 46
        "",                                                                               // 47
        "0:SEL2(D)|SEL1(T')",                                                             // 48
        "0:SEL1(T)|SEL1(T')",                                                             // 49
        "0:SEL1(T)|SEL1(T')",                                                             // 50
        "0:SEL2(D)|SEL1(T')",                                                             // 51
        "0:MOD(T,D)|SEL1(T')",                                                            // 52
        "0:MOD(T,D)|SEL1(T')",                                                            // 53
        "0:SEL2(D)|MOD(T',D)",                                                            // 54
        "0:SEL1(T)|MOD(T',D)",                                                            // 55
        "0:SEL1(T)|MOD(T',D)",                                                            // 56
        "0:SEL2(D)|MOD(T',D)",                                                            // 57
        "0:MOD(T,D)|MOD(T',D)",                                                           // 58
        "0:MOD(T,D)|MOD(T',D)",                                                           // 59
        "0:ADD(T,F)|SEL2(D) 1:MOD(C,D)|SEL1(T')",                                         // 60
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|SEL1(T')",                      // 61
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|SEL1(T')",                                         // 62
        "0:ADD(T,F)|SEL2(D) 1:MOD(D,C)|SEL1(T')",                                         // 63
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|SEL1(T') 0:MOD(D,C)|SEL1(C)",   // 64
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|SEL1(T') 1:MOD(D,C)|SEL1(C)",                      // 65
        "0:ADD(T,F)|SEL2(D) 1:MOD(C,D)|MOD(T',D)",                                        // 66
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|MOD(T',D)",                     // 67
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|MOD(T',D)",                                        // 68
        "0:ADD(T,F)|SEL2(D) 1:MOD(D,C)|MOD(T',D)",                                        // 69
        "0:ADD(T,F)|SEL2(D) 1:MOD(S,C)|SEL1(C) 1:MOD(T,C)|MOD(T',D) 0:MOD(D,C)|SEL1(C)",  // 70
        "0:ADD(T,F)|SEL2(D) 1:MOD(T,C)|MOD(T',D) 1:MOD(D,C)|SEL1(C)",                     // 71
    };
    for (int i = 0; i < STAGE_TEMPLATE_COUNT; ++i) {
        const StageTemplate* t = GetStageTemplate(i);
        ASSERT_NE(t, nullptr) << i;
        EXPECT_EQ(DescribeStageTemplate(*t), kTemplates[i]) << "template " << i;
    }
    EXPECT_EQ(GetStageTemplate(-1), nullptr);
    EXPECT_EQ(GetStageTemplate(STAGE_TEMPLATE_COUNT), nullptr);
}

}  // namespace
}  // namespace gfxtest

namespace gfxtest {
namespace {

// Selecting the front screen leaves presenting to a timer that works through the message queue, so
// the test must dispatch messages itself for anything to appear.
TEST_F(DrawTest, FrontScreenIsPresentedByTheTimer) {
    Handle g = MakeGraphic(4, 4, Red);
    ASSERT_NE(g, -1);
    ASSERT_EQ(SelectTargetScreen(SCREEN_FRONT), 0);
    Background(0x000000);
    BlitGraphic(30, 40, g, 0);
    // Nothing asks for a present: the timer does it through the message loop.
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    bool shown = false;
    uint32_t start = K_timeGetTime();
    // Waits up to 2 seconds and stops early once the square shows. The unsigned difference stays
    // right even if the millisecond clock wraps around in between.
    while (!shown && K_timeGetTime() - start < 2000) {
        K_MSG msg;
        // One message a pass: a present slower than the timer's period must not keep the loop here.
        if (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) K_DispatchMessageA(&msg);
        // The read comes first so that the picture is indexed only after a successful read; index
        // 41 * 640 + 31 is pixel (31, 41), inside the square at (30, 40).
        shown = K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &h) &&
                (front[41 * 640 + 31] & 0xFFFFFF) == 0xFF0000u;
        K_Sleep(5);
    }
    EXPECT_TRUE(shown);
    // Back to the back screen: the timer stops presenting.
    SelectTargetScreen(SCREEN_BACK);
    BlitGraphic(100, 100, g, 0);
    // Puts the second square in the back buffer, so that a timer still presenting would show it.
    FlushDrawBatch();
    start = K_timeGetTime();
    // Messages go on being dispatched for 150 ms; without that, a timer that had not stopped would
    // go unnoticed.
    while (K_timeGetTime() - start < 150) {
        K_MSG msg;
        // One message a pass: a present slower than the timer's period must not keep the loop here.
        if (K_PeekMessageA(&msg, nullptr, 0, 0, K_PM_REMOVE)) K_DispatchMessageA(&msg);
        K_Sleep(5);
    }
    ASSERT_TRUE(K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &h));
    EXPECT_EQ(front[101 * 640 + 101] & 0xFFFFFF, 0u);
    EXPECT_EQ(g_DrawSettings.frontTimerArmed, 0);
}

}  // namespace
}  // namespace gfxtest
