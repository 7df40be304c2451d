// MEMIMG images: layouts, views, loading with run codes and the
// premultiplied copy, the lookup tables, and software blits that match the
// device path pixel for pixel.
#include <cstring>

#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Checks MEMIMG images from creation to blitting, with pictures built from small colour functions.
// The direct tests create, view, fill and load images, then read the pixels, run codes and
// premultiplied copy through the shared base. The blit tests run DrawCase for each case on the
// device and again on the software screen, and compare the two pictures over the same background.
// Img releases its image at the end of its scope if it is still valid, so a failed assertion still
// releases it.
struct Img {
    MEMIMG m{};
    ~Img() {
        if (MemImgIsValid(&m)) MemImgRelease(&m);
    }
};

// Calls at(x, y) once a pixel and splits its 0xAARRGGBB result into channels. The caller owns the
// returned image and must pass it to ReleaseRasterImage.
RasterImage Argb(int w, int h, uint32_t (*at)(int, int), bool alpha = true) {
    RasterImage r{};
    if (alpha) CreateArgb8RasterImage(w, h, &r);
    else CreateXrgb8RasterImage(w, h, &r);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = at(x, y);
            SetRasterPixel(&r, x, y, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24);
        }
    return r;
}

TEST(MemImg, PitchAndPitchShift) {
    // The expected pitch is the row's byte size rounded up to a multiple of 16: 100 pixels of 2
    // bytes make 200 and so 208, while layout 0 with alpha takes 4 bytes a pixel, so 10 pixels
    // make 40 and so 48. The shift is 8 for a pitch of 256 (1 << 8), and -1 when the pitch is no
    // power of two.
    struct Case {
        int width, layout, alpha, pitch, shift;
    } cases[] = {{100, 0, 0, 208, -1}, {64, 1, 0, 256, 8}, {3, 2, 0, 16, 4}, {10, 0, 1, 48, -1}, {8, 3, 0, 16, 4}};
    for (const Case& c : cases) {
        Img i;
        ASSERT_EQ(MemImgCreate(&i.m, c.width, 4, -1, 0, c.layout, 0, c.alpha, 0, nullptr), 0);
        EXPECT_EQ(i.m.base->pitch, c.pitch) << c.width << " layout " << c.layout;
        EXPECT_EQ(i.m.base->pitchShift, c.shift) << c.width;
        EXPECT_EQ(MemImgCreate(&i.m, c.width, 4, -1, 0, c.layout, 0, c.alpha, 0, nullptr), -1);  // still valid
    }
    Img v;  // value layouts never carry alpha or a palette
    ASSERT_EQ(MemImgCreate(&v.m, 4, 4, -1, 0, 2, 1, 1, 1, nullptr), 0);
    EXPECT_EQ(v.m.base->alpha, 0);
    EXPECT_EQ(v.m.base->palette, 0);
    EXPECT_EQ(v.m.base->runCodeBlock, nullptr);
}

TEST(MemImg, ViewsShareTheBaseAndRefuseRectanglesOutside) {
    Img img, view, bad;
    ASSERT_EQ(MemImgCreate(&img.m, 10, 8, -1, 0, 1, 0, 0, 0, nullptr), 0);
    MemImgView(&bad.m, &img.m, 5, 0, 6, 2);  // passes the right edge
    EXPECT_EQ(MemImgIsValid(&bad.m), 0);
    MemImgView(&bad.m, &img.m, -1, 0, 2, 2);
    EXPECT_EQ(MemImgIsValid(&bad.m), 0);
    // 2 + 8 and 3 + 5 reach the right and bottom edges exactly, which is still allowed. The view
    // gets no pixels of its own: it points 3 rows and 2 pixels into the image.
    MemImgView(&view.m, &img.m, 2, 3, 8, 5);
    ASSERT_EQ(MemImgIsValid(&view.m), 1);
    EXPECT_EQ(view.m.pixels, img.m.pixels + 3 * img.m.base->pitch + 2 * 4);
    EXPECT_EQ(img.m.base->refCount, 2);
    MemImgFill(&view.m, nullptr, 0xABCDEF);
    uint32_t v;
    // Pixel (9, 7) of the image is the view's last one, (7, 4); row 2, read next, lies just above
    // the view and must not be filled.
    std::memcpy(&v, img.m.pixels + 7 * img.m.base->pitch + 9 * 4, 4);
    EXPECT_EQ(v, 0xABCDEFu);
    std::memcpy(&v, img.m.pixels + 2 * img.m.base->pitch + 9 * 4, 4);
    EXPECT_NE(v, 0xABCDEFu);
    MemImgRelease(&img.m);  // the view keeps the base alive
    EXPECT_EQ(img.m.tag, 0u);
    EXPECT_EQ(view.m.base->refCount, 1);
    Rect r{-5, -5, 2, 1};  // clipped to the view
    MemImgFill(&view.m, &r, 0x123456);
    std::memcpy(&v, view.m.pixels + 4, 4);
    EXPECT_EQ(v, 0x123456u);
    std::memcpy(&v, view.m.pixels + view.m.base->pitch, 4);
    EXPECT_EQ(v, 0xABCDEFu);
}

// Reads one row's run codes up to and including the 0xC0 end mark. Each row has its own slot of
// width + 5 bytes; without an end mark the loop would run on past it, so the codes must be valid.
std::vector<uint8_t> Codes(const MEMIMG& m, int row) {
    const uint8_t* p = m.base->runCodeBlock + row * (m.base->width + 5);
    std::vector<uint8_t> out;
    for (;;) {
        out.push_back(*p);
        if (*p++ == 0xC0) break;
    }
    return out;
}

TEST(MemImgLoad, RunCodesForKeyedAndAlphaRows) {
    // A keyed 70-pixel row of the key colour, then a row with an opaque run.
    RasterImage keyed =
        Argb(70, 2, [](int x, int y) -> uint32_t { return y == 1 && x >= 65 ? 0xFF112233u : 0xFF00FF00u; });
    Img k;
    ASSERT_EQ(MemImgCreate(&k.m, 70, 2, -1, 0x00FF00, 1, 0, 0, 1, nullptr), 0);
    ASSERT_EQ(MemImgLoadImage(&keyed, nullptr, &k.m, 0, 0, 70, 2, 0, 0, 0), 0);
    // The top two bits of a code give the kind of run and the low six its length less one, so one
    // code covers at most 64 pixels. 70 key pixels need 0x3F (64) and 0x05 (6); in the next row 65
    // split into 0x3F and 0x00 (1), and 0x44 is an opaque run of 5.
    EXPECT_EQ(Codes(k.m, 0), (std::vector<uint8_t>{0x3F, 0x05, 0xC0}));
    EXPECT_EQ(Codes(k.m, 1), (std::vector<uint8_t>{0x3F, 0x00, 0x44, 0xC0}));
    EXPECT_EQ(k.m.base->runCodesValid, 1);
    ReleaseRasterImage(&keyed);

    RasterImage alpha = Argb(4, 1, [](int x, int) -> uint32_t {
        const uint32_t a[4] = {0, 0, 255, 128};
        return a[x] << 24 | 0x804020u;
    });
    for (int layout : {0, 1}) {
        Img m;
        ASSERT_EQ(MemImgCreate(&m.m, 4, 1, -1, 0, layout, 0, 1, 1, nullptr), 0);
        ASSERT_EQ(MemImgLoadImage(&alpha, nullptr, &m.m, 0, 0, 4, 1, 0, 0, 0), 0);
        // Two pixels of alpha 0 give 0x01, the opaque one 0x40 and the half-transparent one 0x80,
        // a third kind of run.
        EXPECT_EQ(Codes(m.m, 0), (std::vector<uint8_t>{0x01, 0x40, 0x80, 0xC0})) << layout;
        EXPECT_EQ(m.m.base->premultipliedValid, 1);
        const uint8_t* p = m.m.premultiplied + 3 * 4;  // the alpha-128 pixel
        if (layout == 1) {
            // The bytes are blue, green, red, alpha, each colour scaled by alpha / 256: blue 0x20
            // becomes 32 * 128 >> 8 = 16. Alpha itself is kept.
            EXPECT_EQ(p[0], 0x20 * 128 >> 8);
            EXPECT_EQ(p[1], 0x40 * 128 >> 8);
            EXPECT_EQ(p[2], 0x80 * 128 >> 8);
            EXPECT_EQ(p[3], 128);
        } else {
            // With alpha, layout 0 also puts pixels 4 bytes apart, the 5-6-5 colour in the first
            // two. The expected value starts from the stored colour, so it does not depend on how
            // loading rounded it; masking keeps each scaled field out of the next.
            uint32_t c = static_cast<uint32_t>(m.m.pixels[12] | m.m.pixels[13] << 8);
            uint32_t want = (((c & 0xF800) * 128) >> 8 & 0xF800) | (((c & 0x7E0) * 128) >> 8 & 0x7E0) |
                            (((c & 0x1F) * 128) >> 8 & 0x1F);
            EXPECT_EQ(static_cast<uint32_t>(p[0] | p[1] << 8), want);
            EXPECT_EQ(p[2], 128);
            EXPECT_EQ(p[3], 0);
        }
    }
    ReleaseRasterImage(&alpha);
}

TEST(MemImgLoad, PartialAndValueLoadsLeaveTheFlagsCleared) {
    RasterImage src =
        Argb(8, 8, [](int x, int y) -> uint32_t { return 0xFF000000u | static_cast<uint32_t>(x * 30 + y); });
    Img m;
    ASSERT_EQ(MemImgCreate(&m.m, 8, 8, -1, 0, 1, 0, 1, 1, nullptr), 0);
    ASSERT_EQ(MemImgLoadImage(&src, nullptr, &m.m, 0, 0, 8, 8, 0, 0, 0), 0);
    EXPECT_EQ(m.m.base->runCodesValid, 1);
    // Copies the image's first 4 columns to x 2. The codes and the premultiplied copy from the
    // full load no longer describe the pixels, so both flags must drop.
    ASSERT_EQ(MemImgLoadImage(&src, nullptr, &m.m, 0, 0, 4, 8, 2, 0, 0), 0);
    EXPECT_EQ(m.m.base->runCodesValid, 0);
    EXPECT_EQ(m.m.base->premultipliedValid, 0);
    uint32_t v;
    std::memcpy(&v, m.m.pixels + 3 * 4, 4);
    EXPECT_EQ(v & 0xFF, 30u);  // image x 1 landed at x 3
    Img value;
    ASSERT_EQ(MemImgCreate(&value.m, 8, 8, -1, 0, 2, 0, 0, 1, nullptr), 0);
    ASSERT_EQ(MemImgLoadImage(&src, nullptr, &value.m, 0, 0, 8, 8, 0, 0, 0), 0);
    EXPECT_EQ(value.m.base->runCodesValid, 0);
    // Out-of-range places are clipped, never written past the image.
    ASSERT_EQ(MemImgLoadImage(&src, nullptr, &m.m, 0, 0, 8, 8, 6, 6, 0), 0);
    EXPECT_EQ(MemCheck(), 0);
    ReleaseRasterImage(&src);
}

TEST(MemImgTables, EntriesFollowTheirFormulas) {
    ASSERT_EQ(MemImgStartTables(), 0);
    const MemImgTables& t = g_MemImgTables;
    // The lerp index is (weight * 64 + a) * 64 + b and the entry is (a * weight + b * (63 -
    // weight)) / 63, rounded down: weight 31 with 50 and 7 gives 1774 / 63 = 28.
    EXPECT_EQ(t.lerp[(63 * 64 + 40) * 64 + 10], 40);
    EXPECT_EQ(t.lerp[(0 * 64 + 40) * 64 + 10], 10);
    EXPECT_EQ(t.lerp[(20 * 64 + 63) * 64 + 0], 63 * 20 / 63);
    EXPECT_EQ(t.lerp[(31 * 64 + 50) * 64 + 7], (50 * 31 + 7 * 32) / 63);
    EXPECT_EQ(t.product[255 * 256 + 255], 255u);
    EXPECT_EQ(t.product[128 * 256 + 2], 1u);
    EXPECT_EQ(t.product[200 * 256 + 100], 200u * 100 / 255);
    // The second factor may be negative, so 255 is added to make an index. Products are divided by
    // 255 and cut toward zero: 200 * -100 / 255 gives -78.
    EXPECT_EQ(static_cast<int32_t>(t.signedProduct[255 * 512 + (-1 + 255)]), -1);
    EXPECT_EQ(static_cast<int32_t>(t.signedProduct[100 * 512 + (-1 + 255)]), 0);  // toward zero
    EXPECT_EQ(static_cast<int32_t>(t.signedProduct[200 * 512 + (-100 + 255)]), -78);
    EXPECT_EQ(static_cast<int32_t>(t.signedProduct[200 * 512 + (100 + 255)]), 78);
}

// ---------------------------------------------------------------- software blits against the device

uint32_t Source(int x, int y) {
    // Alpha 0, 255 and in between; colours all over the range.
    uint32_t a = (x + y) % 4 == 0 ? 0u : ((x + y) % 4 == 1 ? 255u : static_cast<uint32_t>(40 + 20 * x));
    return a << 24 | static_cast<uint32_t>(30 + 25 * x) << 16 | static_cast<uint32_t>(250 - 30 * y) << 8 |
           static_cast<uint32_t>(17 * (x ^ y));
}
// Opaque everywhere, and black where x * y leaves 1 when divided by 3, as at (1, 1). Source adds
// no black of its own, since its red is at least 30.
uint32_t Keyed(int x, int y) { return (x * y) % 3 == 1 ? 0xFF000000u : 0xFF000000u | Source(x, y); }

struct SoftCase {
    int mode, param, red, green, blue, transparent;
    bool alphaImage;
};

// The picture covers x 5 to 12 and y 3 to 9, so the 20 x 20 corner also compares a border that
// must stay background.
constexpr int kW = 8, kH = 7, kX = 5, kY = 3, kArea = 20;

// Draws the case on the current path and returns the kArea x kArea corner.
std::vector<uint32_t> DrawCase(const SoftCase& c) {
    const bool device = g_GraphicsDevice.direct3dUsable != 0;
    // The target gets a non-uniform background first.
    if (!FillTargetWithBackground(kArea)) return {};
    RasterImage img = Argb(kW, kH, c.alphaImage ? Source : Keyed, c.alphaImage);
    Handle g = CreateGraphicFromImage(&img, nullptr, 0);
    ReleaseRasterImage(&img);
    if (g == -1) return {};
    SetBlendMode(c.mode, c.param);
    SetBrightness(c.red, c.green, c.blue);
    if (BlitGraphic(kX, kY, g, c.transparent) != 0) return {};
    std::vector<uint32_t> out;
    if (device) {
        // Blits are batched on the device path, so the flush must come before the lock or the
        // picture could be missing.
        FlushDrawBatch();
        K_D3DLOCKED_RECT lr{};
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        if (K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return {};
        for (int y = 0; y < kArea; ++y)
            for (int x = 0; x < kArea; ++x)
                out.push_back(reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] &
                              0xFFFFFF);
        bb->UnlockRect();
    } else {
        MEMIMG* s = g_GraphicsDevice.softTarget;
        for (int y = 0; y < kArea; ++y)
            for (int x = 0; x < kArea; ++x) {
                uint32_t v;
                std::memcpy(&v, s->pixels + y * s->base->pitch + x * 4, 4);
                out.push_back(v & 0xFFFFFF);
            }
    }
    DeleteGraphic(g);
    return out;
}

class SoftBlitTest : public GraphicsTest {};

TEST_F(SoftBlitTest, SoftwareBlitsMatchTheDeviceForEveryBlendMode) {
    std::vector<SoftCase> cases;
    for (int mode : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11}) {
        cases.push_back({mode, 255, 255, 255, 255, 1, true});
        cases.push_back({mode, 150, 255, 255, 255, 1, true});
        cases.push_back({mode, 150, 200, 128, 60, 1, true});
        cases.push_back({mode, 200, 255, 255, 255, 0, true});
        cases.push_back({mode, 180, 255, 255, 255, 1, false});  // keyed, alpha test
        cases.push_back({mode, 180, 90, 255, 255, 0, false});
    }
    std::vector<std::vector<uint32_t>> device, softs;
    gfxtest::DrawOnDeviceThenSoftware(
        cases.size(), [&](size_t i) { return DrawCase(cases[i]); }, &device, &softs);
    // A failed assertion in the helper returns from the helper alone; going on would index result
    // lists that may not be filled.
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < cases.size(); ++i) {
        const SoftCase& c = cases[i];
        const std::vector<uint32_t>& soft = softs[i];
        ASSERT_EQ(device[i].size(), static_cast<size_t>(kArea * kArea)) << i;
        ASSERT_EQ(soft.size(), device[i].size()) << i;
        EXPECT_TRUE(krtest::PicturesMatch(device[i], soft, kArea))
            << "mode " << c.mode << " param " << c.param << " bright " << c.red << " transparent " << c.transparent
            << " alphaImage " << c.alphaImage;
        // Each case draws something (except mode 8, which draws nothing).
        if (c.mode != 8) {
            int changed = 0;
            for (int k = 0; k < kArea * kArea; ++k) changed += soft[k] != BackgroundPattern(k % kArea, k / kArea);
            EXPECT_GT(changed, 0) << "mode " << c.mode;
        }
    }
}

TEST_F(SoftBlitTest, SoftwareBlitIsClippedToTheDrawingArea) {
    ASSERT_TRUE(gfxtest::StartSoftwareScreens());
    MEMIMG* s = g_GraphicsDevice.softTarget;
    ASSERT_EQ(MemImgBytesPerPixel(s->base), 4);
    MemImgFill(s, nullptr, 0xFF000000u);
    RasterImage img = Argb(4, 4, [](int, int) -> uint32_t { return 0xFFFFFFFFu; });
    Handle g = CreateGraphicFromImage(&img, nullptr, 0);
    ReleaseRasterImage(&img);
    ASSERT_NE(g, -1);
    // Right and bottom are exclusive, so the area is just pixels (2, 2) and (3, 2). The first blit
    // covers 1 to 4 both ways and fills them; the second reaches x and y 1 at most and adds
    // nothing.
    ASSERT_EQ(SetClipArea(2, 2, 4, 3), 0);
    ASSERT_EQ(BlitGraphic(1, 1, g, 0), 0);
    ASSERT_EQ(BlitGraphic(-2, -2, g, 0), 0);  // partly outside the screen as well
    int lit = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            uint32_t v;
            std::memcpy(&v, s->pixels + y * s->base->pitch + x * 4, 4);
            bool inside = x >= 2 && x < 4 && y == 2;
            EXPECT_EQ(v & 0xFFFFFF, inside ? 0xFFFFFFu : 0u) << x << "," << y;
            lit += inside;
        }
    EXPECT_EQ(lit, 2);
}

}  // namespace
}  // namespace gfxtest
