// The primitives on the software screens draw the pixels the device draws,
// in every blend mode: each case is drawn on the device first and then in
// software over the same background.
#include <functional>

#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

constexpr int kArea = 32;

struct Shape {
    const char* name;
    std::function<int(unsigned int)> draw;
};

const Shape kShapes[] = {
    {"points", [](unsigned c) { return DrawPoint(3, 4, c) | DrawPoint(30, 1, c); }},
    {"lines",
     [](unsigned c) {
         return DrawLine(1, 1, 29, 9, c) | DrawLine(20, 30, 17, 2, c) | DrawLine(5, 25, 28, 25, c) |
                DrawLine(31, 31, 0, 12, c);
     }},
    {"boxes", [](unsigned c) { return DrawRect(2, 3, 17, 11, c, 1) | DrawRect(30, 29, 12, 14, c, 0); }},
    {"circles", [](unsigned c) { return DrawCircle(9, 21, 7, c, 1) | DrawCircle(23, 9, 6, c, 0); }},
    {"triangles",
     [](unsigned c) {
         return DrawTriangle(1, 1, 30, 5, 8, 28, c, 1) | DrawTriangle(28, 30, 12, 16, 31, 12, c, 0) |
                DrawTriangle(3, 30, 10, 20, 16, 31, c, 1);
     }},
};

std::vector<uint32_t> DrawShape(const Shape& s, int mode, int param) {
    FillTargetWithBackground(kArea);
    SetBlendMode(mode, param);
    SetBrightness(230, 180, 255);
    const int result = s.draw(MakeScreenColour(200, 120, 60));
    SetBlendMode(0, 255);
    SetBrightness(255, 255, 255);
    if (result != 0) return {};
    return ReadTargetArea(kArea);
}

TEST_F(GraphicsTest, PrimitivesInSoftwareDrawTheDevicesPixelsInEveryBlendMode) {
    const int modes[][2] = {{0, 255}, {1, 140}, {2, 200}, {3, 170},  {4, 255},
                            {5, 90},  {8, 255}, {9, 255}, {10, 120}, {11, 200}};
    g_GraphicsDevice.colourBits = 32;
    ASSERT_EQ(StartGraphicsSystem(), 0);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    SelectTargetScreen(SCREEN_BACK);
    std::vector<std::vector<uint32_t>> device;
    for (const Shape& s : kShapes)
        for (const auto& m : modes) device.push_back(DrawShape(s, m[0], m[1]));
    StopGraphicsSystem();

    ASSERT_TRUE(StartSoftwareScreens());
    size_t i = 0;
    for (const Shape& s : kShapes)
        for (const auto& m : modes) {
            const std::vector<uint32_t> soft = DrawShape(s, m[0], m[1]);
            const std::vector<uint32_t>& dev = device[i++];
            ASSERT_EQ(dev.size(), static_cast<size_t>(kArea * kArea)) << s.name;
            ASSERT_EQ(soft.size(), dev.size()) << s.name;
            // Another device's lines may pick the other pixel where a line passes
            // exactly between two pixel centres (OpenGL's diamond-exit rule against
            // the software device's stepping): up to 2 in each of the 4 lines, and
            // in the outlined triangle's 3.
            const size_t ties = std::string(s.name) == "lines" || std::string(s.name) == "triangles" ? 8 : 0;
            EXPECT_TRUE(krtest::PicturesMatch(dev, soft, kArea, ties)) << s.name << " mode " << m[0];
            if (m[0] != 8) {
                int changed = 0;
                for (int k = 0; k < kArea * kArea; ++k) changed += soft[k] != BackgroundPattern(k % kArea, k / kArea);
                EXPECT_GT(changed, 0) << s.name << " mode " << m[0];
            }
        }
}

}  // namespace
}  // namespace gfxtest
