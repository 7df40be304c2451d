// Stretched and quad blits on the software path: every case is drawn on the
// device first and then in software over the same non-uniform background,
// and the two must agree pixel for pixel.
#include <cmath>
#include <cstring>
#include <string>

#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Alpha 0, 255 and in between; colours all over the range.
uint32_t Source(int x, int y) {
    uint32_t a = (x + y) % 4 == 0 ? 0u : ((x + y) % 4 == 1 ? 255u : static_cast<uint32_t>(40 + 20 * (x % 8)));
    return a << 24 | static_cast<uint32_t>(30 + 25 * (x % 8)) << 16 | static_cast<uint32_t>(250 - 30 * (y % 8)) << 8 |
           static_cast<uint32_t>(17 * (x ^ y) & 0xFF);
}
uint32_t Keyed(int x, int y) { return (x * y) % 3 == 1 ? 0xFF000000u : 0xFF000000u | Source(x, y); }

constexpr int kArea = 32;
constexpr int kImgW = 8, kImgH = 6;

enum class Shape { Stretch, Quad };

struct Geometry {
    const char* name;
    Shape shape;
    float p[8];                  // stretch: x1, y1, x2, y2; quad: four corners
    Rect clip;                   // drawing area (0 x 0: whole screen)
    int subX, subY, subW, subH;  // part of the image drawn (0 x 0: all of it)
};

struct Blend {
    int mode, param, red, green, blue, transparent;
    bool alphaImage;
};

// A rotation of the image by deg degrees about (cx, cy), corners clockwise from the top-left.
Geometry Rotated(const char* name, float cx, float cy, float w, float h, float deg) {
    const float a = deg * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
    const float lx[4] = {-w / 2, w / 2, w / 2, -w / 2}, ly[4] = {-h / 2, -h / 2, h / 2, h / 2};
    Geometry g{name, Shape::Quad, {}, {0, 0, 0, 0}, 0, 0, 0, 0};
    for (int k = 0; k < 4; ++k) {
        g.p[2 * k] = cx + lx[k] * c - ly[k] * s;
        g.p[2 * k + 1] = cy + lx[k] * s + ly[k] * c;
    }
    return g;
}

void FillBackground() { ASSERT_TRUE(FillTargetWithBackground(kArea)); }

std::vector<uint32_t> ReadArea() { return ReadTargetArea(kArea); }

// Draws one case on the current path; the kArea x kArea corner afterwards.
std::vector<uint32_t> DrawCase(const Geometry& geo, const Blend& b) {
    FillBackground();
    RasterImage img{};
    if (b.alphaImage) CreateArgb8RasterImage(kImgW, kImgH, &img);
    else CreateXrgb8RasterImage(kImgW, kImgH, &img);
    for (int y = 0; y < kImgH; ++y)
        for (int x = 0; x < kImgW; ++x) {
            uint32_t c = b.alphaImage ? Source(x, y) : Keyed(x, y);
            SetRasterPixel(&img, x, y, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24);
        }
    Handle whole = CreateGraphicFromImage(&img, nullptr, 0);
    ReleaseRasterImage(&img);
    if (whole == -1) return {};
    Handle g = geo.subW > 0 ? DeriveGraphic(whole, geo.subX, geo.subY, geo.subW, geo.subH) : whole;
    if (g == -1) return {};
    if (geo.clip.right > geo.clip.left) SetClipArea(geo.clip.left, geo.clip.top, geo.clip.right, geo.clip.bottom);
    else SetClipArea(0, 0, g_DrawSettings.targetWidth, g_DrawSettings.targetHeight);
    SetBlendMode(b.mode, b.param);
    SetBrightness(b.red, b.green, b.blue);
    const float* p = geo.p;
    int rc = geo.shape == Shape::Stretch
                 ? BlitGraphicStretched(static_cast<int>(p[0]), static_cast<int>(p[1]), static_cast<int>(p[2]),
                                        static_cast<int>(p[3]), g, b.transparent)
                 : BlitGraphicQuad(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], g, b.transparent);
    std::vector<uint32_t> out = rc == 0 ? ReadArea() : std::vector<uint32_t>{};
    SetClipArea(0, 0, g_DrawSettings.targetWidth, g_DrawSettings.targetHeight);
    if (g != whole) DeleteGraphic(g);
    DeleteGraphic(whole);
    return out;
}

std::vector<Geometry> Geometries() {
    return {
        {"stretch 2x", Shape::Stretch, {3, 2, 3 + 2 * kImgW, 2 + 2 * kImgH}, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"stretch 0.5x", Shape::Stretch, {5, 4, 5 + kImgW / 2, 4 + kImgH / 2}, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"stretch 13/8 x 11/6", Shape::Stretch, {2, 3, 15, 14}, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"stretch mirrored", Shape::Stretch, {20, 1, 4, 13}, {0, 0, 0, 0}, 0, 0, 0, 0},
        {"stretch clipped", Shape::Stretch, {1, 2, 24, 19}, {4, 5, 17, 13}, 0, 0, 0, 0},
        {"stretch of a part", Shape::Stretch, {2, 2, 17, 13}, {0, 0, 0, 0}, 2, 1, 5, 4},
        {"quad axis-aligned",
         Shape::Quad,
         {3.25f, 2.5f, 19.75f, 2.5f, 19.75f, 14.0f, 3.25f, 14.0f},
         {0, 0, 0, 0},
         0,
         0,
         0,
         0},
        {"quad free", Shape::Quad, {4.1f, 3.3f, 22.7f, 6.2f, 18.4f, 21.9f, 2.6f, 15.5f}, {0, 0, 0, 0}, 0, 0, 0, 0},
        Rotated("quad rotated 30", 14.0f, 13.0f, 16.0f, 12.0f, 30.0f),
        Rotated("quad rotated -117", 15.5f, 14.5f, 18.0f, 13.0f, -117.0f),
    };
}

class SoftStretchQuadTest : public GraphicsTest {};

TEST_F(SoftStretchQuadTest, SoftwareStretchedAndQuadBlitsMatchTheDevice) {
    std::vector<Geometry> geos = Geometries();
    geos.push_back(Rotated("quad rotated 30, clipped", 14.0f, 13.0f, 16.0f, 12.0f, 30.0f));
    geos.back().clip = {6, 5, 20, 17};
    geos.push_back(Rotated("quad rotated 45, a part", 14.0f, 13.0f, 15.0f, 12.0f, 45.0f));
    geos.back().subX = 1, geos.back().subY = 2, geos.back().subW = 6, geos.back().subH = 3;
    const std::vector<Blend> blends = {
        {0, 255, 255, 255, 255, 0, true}, {0, 255, 255, 255, 255, 1, false},  // keyed, alpha test
        {1, 150, 255, 255, 255, 1, true}, {1, 200, 200, 128, 60, 1, true},   {2, 180, 255, 255, 255, 1, true},
        {3, 220, 255, 255, 255, 1, true}, {4, 255, 255, 255, 255, 1, false}, {9, 255, 255, 255, 255, 1, true},
        {10, 160, 90, 255, 255, 1, true}, {11, 255, 255, 255, 255, 1, true},
    };
    struct Case {
        size_t geo, blend;
    };
    std::vector<Case> cases;
    for (size_t i = 0; i < geos.size(); ++i)
        for (size_t j = 0; j < blends.size(); ++j) cases.push_back({i, j});

    std::vector<std::vector<uint32_t>> device, softs;
    gfxtest::DrawOnDeviceThenSoftware(
        cases.size(), [&](size_t i) { return DrawCase(geos[cases[i].geo], blends[cases[i].blend]); }, &device, &softs);
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Geometry& geo = geos[cases[i].geo];
        const Blend& b = blends[cases[i].blend];
        const std::string what = std::string(geo.name) + ", mode " + std::to_string(b.mode) + " param " +
                                 std::to_string(b.param) + (b.alphaImage ? " alpha" : " keyed");
        const std::vector<uint32_t>& soft = softs[i];
        ASSERT_EQ(device[i].size(), static_cast<size_t>(kArea * kArea)) << what;
        ASSERT_EQ(soft.size(), device[i].size()) << what;
        int changed = 0;
        for (int k = 0; k < kArea * kArea; ++k) changed += soft[k] != BackgroundPattern(k % kArea, k / kArea);
        // Where pixel centres fall on texel edges (every one at the exact 2:1
        // reduction, column 8 of the 13/8 stretch) another device may break
        // the tie the other way, along a row or column; so it does along the
        // diagonal where the axis-aligned quad's two triangles meet.
        static const char* const kTies[] = {"stretch 0.5x", "stretch 13/8 x 11/6", "quad axis-aligned"};
        const size_t ties = std::count(std::begin(kTies), std::end(kTies), std::string(geo.name)) ? 8 : 0;
        EXPECT_TRUE(krtest::PicturesMatch(device[i], soft, kArea, ties)) << what;
        EXPECT_GT(changed, 0) << what;  // every case draws something
    }
}

// The placement itself, without the device: a 2x stretch doubles every
// texel, a 0.5x stretch takes every other one, and pixels whose centres lie
// on the right and bottom edges stay out.
TEST_F(SoftStretchQuadTest, StretchPlacesTexelsByPixelCentres) {
    ASSERT_TRUE(gfxtest::StartSoftwareScreens());
    MEMIMG* s = g_GraphicsDevice.softTarget;
    RasterImage img{};
    CreateXrgb8RasterImage(4, 4, &img);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) SetRasterPixel(&img, x, y, 10 + x, 20 + y, 30, 255);
    Handle g = CreateGraphicFromImage(&img, nullptr, 0);
    ReleaseRasterImage(&img);
    ASSERT_NE(g, -1);
    auto at = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, s->pixels + y * s->base->pitch + x * 4, 4);
        return v & 0xFFFFFF;
    };
    auto texel = [](int tx, int ty) { return static_cast<uint32_t>((10 + tx) << 16 | (20 + ty) << 8 | 30); };
    // A pixel takes the texel under its centre: floor((x - x1 + 0.5) * 4 / width).
    struct Stretch {
        int x1, y1, x2, y2;
    };
    for (const Stretch& st : {Stretch{2, 3, 10, 11}, Stretch{5, 1, 7, 3}}) {
        MemImgFill(s, nullptr, 0xFF000000u);
        ASSERT_EQ(BlitGraphicStretched(st.x1, st.y1, st.x2, st.y2, g, 0), 0);
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 14; ++x) {
                bool inside = x >= st.x1 && x < st.x2 && y >= st.y1 && y < st.y2;
                uint32_t want = inside ? texel((2 * (x - st.x1) + 1) * 4 / (2 * (st.x2 - st.x1)),
                                               (2 * (y - st.y1) + 1) * 4 / (2 * (st.y2 - st.y1)))
                                       : 0u;
                EXPECT_EQ(at(x, y), want) << st.x1 << "," << st.y1 << " pixel " << x << "," << y;
            }
    }
    // Corners given in the wrong order and a quad of no area draw nothing
    // wrong: the first draws mirrored, the second nothing at all.
    MemImgFill(s, nullptr, 0xFF000000u);
    ASSERT_EQ(BlitGraphicQuad(6, 6, 6, 6, 6, 6, 6, 6, g, 0), 0);
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 14; ++x) EXPECT_EQ(at(x, y), 0u) << x << "," << y;
    ASSERT_EQ(BlitGraphicQuad(6, 2, 2, 2, 2, 6, 6, 6, g, 0), 0);  // mirrored left to right
    EXPECT_EQ(at(2, 2), texel(3, 0));
    EXPECT_EQ(at(5, 5), texel(0, 3));
    EXPECT_EQ(at(6, 2), 0u);
    // An invalid handle is refused on the software path as on the device.
    EXPECT_EQ(BlitGraphicStretched(0, 0, 4, 4, -1, 0), -1);
    EXPECT_EQ(BlitGraphicQuad(0, 0, 4, 0, 4, 4, 0, 4, -1, 0), -1);
    DeleteGraphic(g);
}

}  // namespace
}  // namespace gfxtest
