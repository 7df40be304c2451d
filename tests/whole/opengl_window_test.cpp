// The whole library on the OpenGL device in a real window on an X server
// (run by run_xvfb.sh on a 640 x 480 screen, GLX): its start-up log names
// the renderer, the test program's ship reaches the screen, full screen and
// back each bring up a new device that draws it again, and the allocation
// dump ends at 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "krlib/KrLib.h"
#include "tests/whole/whole_fixture.h"

namespace {

// Pixels of the X screen's row y from x0 to x1 that are not the background
// (16, 32, 48); -1 when the screen cannot be read.
int ShipPixelsOnScreenRow(int x0, int x1, int y) {
    const std::string text =
        wholetest::RunCommand("import -window root -crop " + std::to_string(x1 - x0) + "x1+" + std::to_string(x0) +
                              "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const int pixels = count(": (");
    return pixels == x1 - x0 ? pixels - count(": (16,32,48)") : -1;
}

class OpenGLRealWindow : public wholetest::RealWindowTest {
protected:
    void TearDown() override {
        EndLibrary();
        SetGraphicsDevice(KRLIB_DEVICE_AUTO);
        SetLogFolder("");
    }

    void DrawShip(int model) {
        SetBackgroundColour(16, 32, 48);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
        ClearTargetScreen();
        ASSERT_EQ(MV1DrawModel(model), 0);
        ASSERT_EQ(PresentScreen(), 0);
        for (int i = 0; i < 5; ++i) ProcessWindowMessages();
    }
};

TEST_F(OpenGLRealWindow, ShipDrawnBeforeAndAfterFullScreenAndBack) {
    namespace fs = std::filesystem;
    for (const char* name : {"p1ship.x", "p1ship_hull.png"})
        fs::copy_file(krtest::SourceDir() + "/assets/" + name, path() + "/" + name);
    ASSERT_EQ(SetGraphicsDevice(KRLIB_DEVICE_OPENGL), 0);
    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);
    if (krtest::DeviceInLog(krtest::ReadLogUtf8(path())) == krtest::DeviceThatDrew::FellBack)
        GTEST_SKIP() << "KRLIB_DEVICE=opengl, but no OpenGL 3.3 core context can be made here";
    EnableLighting(0);
    const int model = MV1LoadModel("p1ship.x");
    ASSERT_GE(model, 0);
    MV1SetScale(model, Vec3{50.0f, 50.0f, 50.0f});
    MV1SetRotationXYZ(model, Vec3{1.5707964f, 3.1415927f, 0.0f});
    MV1SetPosition(model, Vec3{320.0f, 240.0f, 600.0f});

    // The window fills the 640 x 480 screen at (0, 0): the screen's middle
    // row shows the background at its left and the ship at its centre.
    for (int windowed : {1, 0, 1}) {
        SCOPED_TRACE(windowed ? "window" : "full screen");
        ASSERT_EQ(ChangeWindowMode(windowed), 0);
        DrawShip(model);
        EXPECT_EQ(ShipPixelsOnScreenRow(0, 40, 240), 0);
        EXPECT_GT(ShipPixelsOnScreenRow(280, 360, 240), 5);
    }
    MV1DeleteModel(model);
    EndLibrary();

    const std::vector<std::string> lines = LogLines();
    EXPECT_GE(wholetest::FindLine(lines, "Driver:OpenGL "), 0);
    EXPECT_GE(wholetest::FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
}

}  // namespace
