// The public calls in a real window on an X server (run by run_xvfb.sh):
// a 1280 x 720 window with its title, a presented frame on the screen, and
// key presses typed with xdotool read by IsKeyPressed once each; listed for
// both devices (the OpenGL one presents through GLX on the X server).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/core.h"
#include "krlib/KrLib.h"
#include "tests/whole/whole_fixture.h"

namespace {

using wholetest::RunCommand;

int Field(const std::string& info, const char* name) {
    const size_t at = info.find(name);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
}

class PublicRealWindow : public wholetest::RealWindowTest {
protected:
    void TearDown() override {
        EndLibrary();
        SetScreenSettings(0, 0, 0);
        SetLogFolder("");
    }
};

TEST_F(PublicRealWindow, ATitled1280By720WindowShowsFramesAndCountsEachKeyPressOnce) {
    ChangeWindowMode(1);
    ASSERT_EQ(SetScreenSettings(1280, 720, 32), 0);
    ASSERT_EQ(SetWindowTitle("KrLib public calls"), 0);
    ASSERT_EQ(InitLibrary(), 0);
    if (krtest::DeviceInLog(krtest::ReadLogUtf8(path())) == krtest::DeviceThatDrew::FellBack)
        GTEST_SKIP() << "KRLIB_DEVICE=opengl, but no OpenGL 3.3 core context can be made here";
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    ASSERT_EQ(SetFrameRateLimit(60), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(ProcessWindowMessages(), 0);
    const std::string info = RunCommand("xwininfo -name 'KrLib public calls'");
    EXPECT_EQ(Field(info, "Width:"), 1280) << info;
    EXPECT_EQ(Field(info, "Height:"), 720) << info;
    const int left = Field(info, "Absolute upper-left X:"), top = Field(info, "Absolute upper-left Y:");

    // A frame drawn and presented reaches the X screen.
    SetBackgroundColour(51, 102, 204);
    ClearTargetScreen();
    DrawRect(1200, 650, 1280, 720, MakeScreenColour(255, 128, 0), 1);
    ASSERT_EQ(PresentScreen(), 0);
    for (int i = 0; i < 3; ++i) ProcessWindowMessages();
    auto pixel = [&](int x, int y) {
        return RunCommand("import -window root -crop 1x1+" + std::to_string(left + x) + "+" + std::to_string(top + y) +
                          " txt:- 2>/dev/null");
    };
    EXPECT_NE(pixel(640, 360).find("(51,102,204)"), std::string::npos);
    EXPECT_NE(pixel(1279, 719).find("(255,128,0)"), std::string::npos);

    // Three presses of A and one of Space, typed by a real X client.
    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!std::system("xdotool key --delay 120 a a a space");
    });
    int pressedA = 0, releasedA = 0, pressedSpace = 0;
    const long long end = GetMicroseconds() + 2500000;
    while (GetMicroseconds() < end) {
        ASSERT_EQ(ProcessWindowMessages(), 0);
        pressedA += IsKeyPressed(KRLIB_KEY_A);
        releasedA += IsKeyReleased(KRLIB_KEY_A);
        pressedSpace += IsKeyPressed(KRLIB_KEY_SPACE);
        ClearTargetScreen();
        PresentScreen();
    }
    typist.join();
    EXPECT_EQ(pressedA, 3);
    EXPECT_EQ(releasedA, 3);
    EXPECT_EQ(pressedSpace, 1);

    // Made resizable and dragged to 800 x 800, the window shows the whole
    // picture at its aspect (800 x 450), between black bars above and below.
    ASSERT_EQ(SetWindowResizable(1), 0);
    (void)!std::system("xdotool search --name 'KrLib public calls' windowsize 800 800");
    for (int i = 0; i < 10; ++i) {
        ProcessWindowMessages();
        ClearTargetScreen();
        DrawRect(1200, 650, 1280, 720, MakeScreenColour(255, 128, 0), 1);
        PresentScreen();
    }
    const std::string resized = RunCommand("xwininfo -name 'KrLib public calls'");
    ASSERT_EQ(Field(resized, "Width:"), 800) << resized;
    ASSERT_EQ(Field(resized, "Height:"), 800) << resized;
    const int rl = Field(resized, "Absolute upper-left X:"), rt = Field(resized, "Absolute upper-left Y:");
    auto shown = [&](int x, int y) {
        return RunCommand("import -window root -crop 1x1+" + std::to_string(rl + x) + "+" + std::to_string(rt + y) +
                          " txt:- 2>/dev/null");
    };
    EXPECT_NE(shown(400, 100).find("(0,0,0)"), std::string::npos) << "the bar above";
    EXPECT_NE(shown(400, 400).find("(51,102,204)"), std::string::npos) << "the picture's middle";
    EXPECT_NE(shown(795, 620).find("(255,128,0)"), std::string::npos) << "the picture's bottom-right corner";
    EXPECT_NE(shown(400, 700).find("(0,0,0)"), std::string::npos) << "the bar below";
}

}  // namespace
