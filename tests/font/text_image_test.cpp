// Japanese and Latin text in plain, edged and anti-aliased fonts drawn into
// a render target and compared with the committed picture.
// KRLIB_UPDATE_EXPECTED=1 writes the picture instead (look at it before
// committing it).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/font/font_fixture.h"

namespace fonttest {
namespace {

// These sizes serve the render target, the buffer read back and the picture file alike. Changing
// either one means writing the expected picture again, or the size checks fail.
constexpr int kWidth = 240;
constexpr int kHeight = 112;

TEST_F(FontTest, TextInEveryFontTypeMatchesTheExpectedPicture) {
    // A drawable graphic as the render target, cleared to dark grey.
    g_GraphicSettings.drawable = 1;
    Handle target = MakeEmptyGraphic(kWidth, kHeight);
    // The setting is switched off at once so that only the target is made drawable, not the
    // graphics the fonts create later.
    g_GraphicSettings.drawable = 0;
    ASSERT_NE(target, -1);
    ASSERT_EQ(SelectTargetScreen(target), 0);
    SetBackgroundColour(32, 32, 32);
    ClearTargetScreen(nullptr);

    Handle plain = CreateFontToHandle(nullptr, 16, 6, 0);
    Handle edged = CreateFontToHandle(nullptr, 16, 4, FONT_TYPE_EDGE, -1, 2);
    Handle smooth = CreateFontToHandle(nullptr, 20, 4, FONT_TYPE_ANTIALIAS);
    Handle both = CreateFontToHandle(nullptr, 20, 6, FONT_TYPE_ANTIALIAS | FONT_TYPE_EDGE);
    ASSERT_TRUE(plain != -1 && edged != -1 && smooth != -1 && both != -1);
    const uint32_t white = MakeScreenColour(255, 255, 255), yellow = MakeScreenColour(255, 224, 0);
    const uint32_t blue = MakeScreenColour(0, 64, 255), red = MakeScreenColour(200, 0, 0);
    EXPECT_GT(DrawFontString(4, 4, Sjis("Plain 日本語 ABC").c_str(), white, plain), 100);
    EXPECT_GT(DrawFontString(4, 26, Sjis("Edge かな Text").c_str(), yellow, edged, blue), 100);
    EXPECT_GT(DrawFontString(4, 50, Sjis("Smooth 漢字 xyz").c_str(), white, smooth), 100);
    EXPECT_GT(DrawFontString(4, 78, Sjis("Both 文字 Qg").c_str(), white, both, red), 100);
    // Drawing is batched, so the last text may not have reached the target until the batch is
    // flushed.
    FlushDrawBatch();

    // Read the target back.
    GraphicRecord* g = GetGraphicRecord(target);
    ASSERT_NE(g, nullptr);
    // Only the first tile is read below, so the target must consist of a single one.
    ASSERT_EQ(g->source->tileCount, 1);
    K_IDirect3DSurface9* surface = g->source->tiles[0].surface;
    ASSERT_NE(surface, nullptr);
    K_D3DSURFACE_DESC desc{};
    surface->GetDesc(&desc);
    K_IDirect3DSurface9* copy = nullptr;
    // A render target in video memory cannot simply be locked, so it is copied into a system
    // memory surface, which must have the same size and format.
    ASSERT_TRUE(K_SUCCEEDED(g_GraphicsDevice.device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format,
                                                                                 K_D3DPOOL_SYSTEMMEM, &copy, nullptr)));
    ASSERT_TRUE(K_SUCCEEDED(g_GraphicsDevice.device->GetRenderTargetData(surface, copy)));
    K_D3DLOCKED_RECT lr{};
    ASSERT_TRUE(K_SUCCEEDED(copy->LockRect(&lr, nullptr, K_D3DLOCK_READONLY)));
    std::vector<uint32_t> got(static_cast<size_t>(kWidth) * kHeight);
    const PixelFormat* pf = DeviceFormatPixelFormat(desc.Format);
    ASSERT_NE(pf, nullptr);
    // The loops cover the picture, not the surface, which may be larger, and rows are stepped by
    // the locked pitch.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = static_cast<const uint8_t*>(lr.pBits) + y * lr.Pitch + x * pf->PixelBytes;
            uint32_t code = 0;
            // The bytes are joined with the lowest first: 0x34 followed by 0x12 gives 0x1234.
            for (int i = 0; i < pf->PixelBytes; ++i) code |= static_cast<uint32_t>(p[i]) << (8 * i);
            int r, gg, b, a;
            UnpackColor(pf, code, &r, &gg, &b, &a);
            // Alpha is dropped, so only the colours are compared.
            got[static_cast<size_t>(y) * kWidth + x] = static_cast<uint32_t>(r << 16 | gg << 8 | b);
        }
    copy->UnlockRect();
    copy->Release();
    SelectTargetScreen(SCREEN_BACK);

    const std::string expectedPath = krtest::SourceDir() + "/tests/font/expected_text.png";
    const char* update = std::getenv("KRLIB_UPDATE_EXPECTED");
    // Only the exact value "1" writes the picture. That run ends as skipped, because comparing the
    // picture with itself would prove nothing.
    if (update && std::string(update) == "1") {
        ASSERT_TRUE(krtest::WritePngRgb(expectedPath, got, kWidth, kHeight));
        GTEST_SKIP() << "wrote " << expectedPath;
    }
    std::vector<uint32_t> expected;
    int w = 0, h = 0;
    ASSERT_TRUE(krtest::ReadPngRgb(expectedPath, &expected, &w, &h)) << expectedPath;
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    const ::testing::AssertionResult match = krtest::PicturesMatch(got, expected);
    // The drawn picture is saved only on a mismatch, so that it can be looked at beside the
    // expected one.
    if (!match) krtest::WritePngRgb(dir_.path() + "/got.png", got, kWidth, kHeight);
    EXPECT_TRUE(match);
}

}  // namespace
}  // namespace fonttest
