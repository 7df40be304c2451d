// The test program's scene, drawn headless, compared pixel for pixel with
// the committed picture (the software device is deterministic; run again as
// opengl.whole, within the OpenGL device's tolerance).
// KRLIB_UPDATE_EXPECTED=1 writes the picture instead: look at it first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/d3d9/d3d9.h"
#include "tests/whole/whole_fixture.h"

namespace {

using wholetest::LibraryTest;

TEST_F(LibraryTest, TestProgramSceneMatchesTheExpectedPicture) {
    namespace fs = std::filesystem;
    for (const char* name : {"p1ship.x", "p1ship_hull.png"})
        fs::copy_file(krtest::SourceDir() + "/assets/" + name, path() + "/" + name);

    ChangeWindowMode(1);
    SetBackgroundColour(0, 0, 0);  // the picture's, whatever a test before chose
    ASSERT_EQ(InitLibrary(), 0);
    EnableLighting(0);
    int model = MV1LoadModel("p1ship.x");
    ASSERT_GE(model, 0);
    MV1SetScale(model, Vec3{50.0f, 50.0f, 50.0f});
    MV1SetRotationXYZ(model, Vec3{1.5707964f, 3.1415927f, 0.0f});
    MV1SetPosition(model, Vec3{320.0f, 240.0f, 600.0f});
    ASSERT_EQ(MV1DrawModel(model), 0);
    // The front screen is shown by the library's 32 ms timer.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(ProcessWindowMessages(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<uint32_t> frame;
    int w = 0, h = 0;
    ASSERT_TRUE(K_ReadFrontBuffer(g_GraphicsDevice.device, &frame, &w, &h));
    EndLibrary();
    const std::string log = krtest::ReadLogUtf8(path());
    if (krtest::DeviceInLog(log) == krtest::DeviceThatDrew::FellBack)
        GTEST_SKIP() << "no OpenGL device here: the scene was drawn by the software device";
    ASSERT_NE(krtest::DeviceInLog(log), krtest::DeviceThatDrew::Unknown) << log;
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    for (uint32_t& p : frame) p &= 0xFFFFFF;

    const std::string expectedPath = krtest::SourceDir() + "/tests/whole/expected_ship.png";
    if (std::getenv("KRLIB_UPDATE_EXPECTED") != nullptr) {
        ASSERT_TRUE(krtest::WritePngRgb(expectedPath, frame, w, h));
        GTEST_SKIP() << "wrote " << expectedPath;
    }
    std::vector<uint32_t> expected;
    int ew = 0, eh = 0;
    ASSERT_TRUE(krtest::ReadPngRgb(expectedPath, &expected, &ew, &eh));
    ASSERT_EQ(ew, w);
    ASSERT_EQ(eh, h);
    const ::testing::AssertionResult match = krtest::PicturesMatch(frame, expected, w);
    if (!match) krtest::WritePngRgb(path() + "/../ship-got.png", frame, w, h);
    EXPECT_TRUE(match) << "the frame was written beside the scratch folder";
    // The final dump shows nothing left alive.
    std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(wholetest::FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
}

}  // namespace
