// SaveScreenImage reads the device's target through the Direct3D interface
// and the software screen directly: the same picture gives the same file.
#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

constexpr int kArea = 24;

std::vector<uint32_t> SavedPicture(const std::string& path) {
    std::vector<uint32_t> rgb;
    int w = 0, h = 0;
    if (!krtest::ReadPngRgb(path, &rgb, &w, &h) || w != kArea - 4 || h != kArea - 6) return {};
    return rgb;
}

TEST_F(GraphicsTest, SaveScreenImageGivesTheSamePictureOnTheDeviceAndInSoftware) {
    g_GraphicsDevice.colourBits = 32;
    ASSERT_EQ(StartGraphicsSystem(), 0);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    ASSERT_TRUE(FillTargetWithBackground(kArea));
    ASSERT_EQ(SaveScreenImage("device.png", 2, 3, kArea - 2, kArea - 3), 0);
    StopGraphicsSystem();

    ASSERT_TRUE(StartSoftwareScreens());
    ASSERT_TRUE(FillTargetWithBackground(kArea));
    ASSERT_EQ(SaveScreenImage("software.png", 2, 3, kArea - 2, kArea - 3), 0);

    const std::vector<uint32_t> device = SavedPicture(dir_.path() + "/device.png");
    const std::vector<uint32_t> software = SavedPicture(dir_.path() + "/software.png");
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device, software);
    // The pixels are the painted ones, from (2, 3) on.
    EXPECT_EQ(device[0], BackgroundPattern(2, 3));
    EXPECT_EQ(device[5 * (kArea - 4) + 7], BackgroundPattern(9, 8));
}

}  // namespace
}  // namespace gfxtest
