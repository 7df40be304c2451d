// The public set-up calls: screen size (before and after InitLibrary),
// window title, scale and frame, running in the background, the second
// instance, and the refusal of every out-of-range argument.
#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/user/user.h"
#include "tests/input/host_events.h"
#include "tests/support/test_support.h"
#include "tests/whole/target_pixels.h"
#include "tests/whole/whole_fixture.h"
#include "window/window.h"

namespace {

// These tests drive the public set-up calls against a real library start, then check what reached
// the window, the drawing settings, the draw target and the log. The settings are global and
// outlive a test, so each test makes its own changes and the shared TearDown puts the defaults
// back. Some calls come before InitLibrary because they are accepted only there, while others are
// repeated after it to show that the open window follows. The second-instance test starts this
// same program again as a child, which reports through its exit code.
class SetupCalls : public wholetest::LibraryTest {
protected:
    void TearDown() override {
        // The library must end first: a size of 0 x 0 is refused while it is initialised, and so
        // is SetSecondInstanceAllowed.
        EndLibrary();
        // The settings are kept across runs: back to the defaults.
        SetScreenSettings(0, 0, 0);
        SetWindowScale(1, 1);
        SetWindowResizable(0);
        SetRunWhileInactive(0);
        SetSecondInstanceAllowed(0);
        // Cleared directly in the shared state. The last test expects the title "KrLib" without
        // setting one, so a title left by an earlier test would break it.
        g_Window.title[0] = g_Window.className[0] = '\0';
        SetLogFolder("");
    }
    bool LogHas(const std::string& text) const {
        // A substring match, so a caller can give just the start of a message, such as
        // "SetVSyncWait: -1".
        for (const std::string& l : LogLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static SDL_Window* Host() { return hostevents::MainWindow(); }
    static void ClientSize(int* w, int* h) {
        K_RECT rc{};
        K_GetClientRect(g_Window.hwnd, &rc);
        *w = rc.right;
        *h = rc.bottom;
    }
};

TEST_F(SetupCalls, TheScreenSizeHoldsBeforeAndAfterInitLibrary) {
    ChangeWindowMode(1);
    ASSERT_EQ(SetScreenSettings(800, 600, 32), 0);
    // The UTF-8 title is set and the encoding switched back before the window exists. The title
    // check further down therefore shows that the text is read in the encoding in force at the
    // SetWindowTitle call.
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_UTF8), 0);
    ASSERT_EQ(SetWindowTitle("スプライト テスト"), 0);
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_CP932), 0);
    ASSERT_EQ(InitLibrary(), 0);
    int w = 0, h = 0;
    ClientSize(&w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    EXPECT_EQ(g_DrawSettings.clip.right, 800);
    // The default camera is centred on the new screen.
    Vec3 centre = ConvertWorldToScreen(Vec3{400, 300, 0});
    EXPECT_NEAR(centre.x, 400.0f, 1e-3f);
    EXPECT_NEAR(centre.y, 300.0f, 1e-3f);
    EXPECT_STREQ(SDL_GetWindowTitle(Host()), "スプライト テスト");

    // A change after start-up: device, window, drawing area, camera and fonts follow.
    ASSERT_EQ(SetScreenSettings(1024, 720, 32), 0);
    ClientSize(&w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 720);
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    EXPECT_EQ(g_DrawSettings.clip.right, 1024);
    EXPECT_EQ(g_DrawSettings.clip.bottom, 720);
    // Half of 1024 x 720. With a camera still centred on 400, 300 this point would not project
    // onto itself.
    centre = ConvertWorldToScreen(Vec3{512, 360, 0});
    EXPECT_NEAR(centre.x, 512.0f, 1e-3f);
    EXPECT_NEAR(centre.y, 360.0f, 1e-3f);
    ClearTargetScreen();
    // The text starts beyond the old 800 x 600 area, so a clip or target left at the first size
    // would lose it.
    EXPECT_GT(DrawText(1000, 700, "abc", MakeScreenColour(255, 255, 255)), 0);
    const std::vector<uint32_t> picture = wholetest::ReadTarget(1024, 720);
    bool lit = false;
    // Scans the 24 x 20 corner from the text's origin. Any non-zero pixel counts as lit, which
    // relies on ClearTargetScreen having left the area at 0.
    for (int y = 700; y < 720; ++y)
        for (int x = 1000; x < 1024; ++x) lit |= picture[y * 1024 + x] != 0;
    EXPECT_TRUE(lit) << "text drawn at the bottom right of the larger screen";

    ASSERT_EQ(SetWindowTitle("second"), 0);
    EXPECT_STREQ(SDL_GetWindowTitle(Host()), "second");
}

TEST_F(SetupCalls, TheScaleSizesTheWindowAndAResizableWindowKeepsItsNewSize) {
    ChangeWindowMode(1);
    // The default 640 x 480 screen gives 640 * 2.0 = 1280 by 480 * 1.5 = 720.
    ASSERT_EQ(SetWindowScale(2.0, 1.5), 0);
    ASSERT_EQ(InitLibrary(), 0);
    int w = 0, h = 0;
    ClientSize(&w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    ASSERT_EQ(SetWindowScale(1.0, 1.0), 0);
    ClientSize(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    ASSERT_EQ(SetWindowResizable(1), 0);
    // (SDL's dummy driver keeps no resizable flag: the frame style tells.)
    EXPECT_TRUE(K_GetWindowLongA(g_Window.hwnd, K_GWL_STYLE) & K_WS_THICKFRAME);
    // A size the user drags to stays; the picture is scaled into it.
    SDL_SetWindowSize(Host(), 900, 500);
    // The size event is supplied explicitly, and ProcessWindowMessages has to run before the new
    // client size is read.
    hostevents::WindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED, 900, 500);
    ASSERT_EQ(ProcessWindowMessages(), 0);
    ClientSize(&w, &h);
    EXPECT_EQ(w, 900);
    EXPECT_EQ(h, 500);
    ASSERT_EQ(SetWindowResizable(0), 0);
    EXPECT_FALSE(K_GetWindowLongA(g_Window.hwnd, K_GWL_STYLE) & K_WS_THICKFRAME);
}

TEST_F(SetupCalls, ABackgroundWindowHoldsTheProgramUnlessItRunsWhileInactive) {
    ChangeWindowMode(1);
    ASSERT_EQ(SetRunWhileInactive(1), 0);
    ASSERT_EQ(SetSecondInstanceAllowed(1), 0);
    ASSERT_EQ(InitLibrary(), 0);
    // With a second instance allowed, the log has this line and none about the double-start check.
    EXPECT_TRUE(LogHas("ソフトの二重起動は許可されています"));
    EXPECT_FALSE(LogHas("ソフトの二重起動検査"));
    hostevents::WindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    ASSERT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(g_Window.active, 0);
    // Frames go on in the background (a held program would never return here).
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(SetSecondInstanceAllowed(0), -1);  // only before InitLibrary
}

// Runs this test program again as a second program of the same instance
// scope, as SecondProgramChild.Starts; its exit code (0 when its expectations held).
int RunSecondProgram(bool allowed) {
    // The test name and the variable name must match the TEST and the getenv call below, or the
    // child would not run the intended check.
    return krtest::RunSelf("SecondProgramChild.Starts",
                           {std::string("KRLIB_SECOND_PROGRAM=") + (allowed ? "allowed" : "refused")});
}

TEST_F(SetupCalls, ASecondProgramStartsBesideTheFirstOnlyWhenAllowed) {
    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);
    // 0 here does not mean that the second program started: the child also exits with 0 when its
    // InitLibrary was refused as expected. The first library stays initialised during both runs.
    EXPECT_EQ(RunSecondProgram(false), 0);
    EXPECT_EQ(RunSecondProgram(true), 0);
}

// Run only by the test above, in the first program's instance scope.
TEST(SecondProgramChild, Starts) {
    const char* mode = std::getenv("KRLIB_SECOND_PROGRAM");
    // In an ordinary run of the whole test program the variable is unset, so this test skips
    // itself.
    if (!mode) GTEST_SKIP() << "started by ASecondProgramStartsBesideTheFirstOnlyWhenAllowed";
    krtest::ScratchDir dir;
    const bool allowed = std::string(mode) == "allowed";
    ASSERT_EQ(SetSecondInstanceAllowed(allowed ? 1 : 0), 0);
    ChangeWindowMode(1);
    // The parent still has the library running, so the start succeeds only with permission;
    // otherwise InitLibrary returns -1.
    EXPECT_EQ(InitLibrary(), allowed ? 0 : -1);
    EndLibrary();
    SetLogFolder("");
}

TEST_F(SetupCalls, OutOfRangeSettingsAreRefusedWithALogLine) {
    ChangeWindowMode(1);
    // Started first because the "default after start" case is an error only once the library is
    // initialised.
    ASSERT_EQ(InitLibrary(), 0);
    const struct {
        const char* what;
        // A callable lets setters with different parameters share one table.
        std::function<int()> call;
        const char* logText;
    } cases[] = {
        {"too small", [] { return SetScreenSettings(319, 240, 32); },
         "SetScreenSettings: ウインドウモードの画面サイズ 319 x 240"},
        {"too tall", [] { return SetScreenSettings(640, 1081, 32); },
         "SetScreenSettings: ウインドウモードの画面サイズ 640 x 1081"},
        {"negative", [] { return SetScreenSettings(-640, 480, 32); },
         "SetScreenSettings: ウインドウモードの画面サイズ -640 x 480"},
        {"depth", [] { return SetScreenSettings(640, 480, 8); }, "SetScreenSettings: 色のビット数 8"},
        {"default after start", [] { return SetScreenSettings(0, 0, 0); },
         "SetScreenSettings: 初期化後の画面サイズは 0 にできません"},
        {"null title", [] { return SetWindowTitle(nullptr); }, "SetWindowTitle: タイトルがありません"},
        {"long title", [] { return SetWindowTitle(std::string(300, 'a').c_str()); },
         "SetWindowTitle: タイトルが長すぎます ( 300 バイト"},
        {"scale 0", [] { return SetWindowScale(0, 1); }, "SetWindowScale: 倍率 0 x 1"},
        {"scale 9", [] { return SetWindowScale(1, 9); }, "SetWindowScale: 倍率 1 x 9"},
        {"scale NaN", [] { return SetWindowScale(NAN, 1); }, "SetWindowScale: 倍率 nan x 1"},
        {"resizable 2", [] { return SetWindowResizable(2); }, "SetWindowResizable: 2 は 0 か 1"},
        {"inactive -1", [] { return SetRunWhileInactive(-1); }, "SetRunWhileInactive: -1 は 0 か 1"},
        {"instance 5", [] { return SetSecondInstanceAllowed(5); }, "SetSecondInstanceAllowed: 5 は 0 か 1"},
        {"encoding", [] { return SetTextEncoding(7); }, "SetTextEncoding: 文字コード 7"},
        {"vsync", [] { return SetVSyncWait(-1); }, "SetVSyncWait: -1"},
        {"frame rate", [] { return SetFrameRateLimit(1001); }, "SetFrameRateLimit: 1001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.what;
        // The return value alone is not enough: after InitLibrary, SetSecondInstanceAllowed gives
        // -1 even for 0, so the message shows that 5 was refused for its range.
        EXPECT_TRUE(LogHas(c.logText)) << c.what;
    }
    // Nothing refused changed the screen or the window.
    int w = 0, h = 0;
    ClientSize(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(g_GraphicsDevice.width, 640);
    EXPECT_STREQ(SDL_GetWindowTitle(Host()), "KrLib");
}

}  // namespace
