// A real window under Xvfb (tests/graphics/run_xvfb.sh): switching to full
// screen after start-up and back rebuilds the device, and drawing goes on
// reaching the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/com/com.h"
#include "platform/d3d9gl/gl_device.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

void Frames(int n) {
    for (int i = 0; i < n; ++i) {
        PumpWindowMessages();
        K_Sleep(10);
    }
}

// The screen's pixel at (x, y) as "(r,g,b)" read back from the X server.
std::string ScreenPixel(int x, int y) {
    std::string cmd =
        "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Clears to the colour, draws a 4 x 4 graphic of the other colour at
// (100, 100) and presents.
void DrawFrame(uint32_t background, uint32_t square) {
    SetBackgroundColour(background >> 16 & 0xFF, background >> 8 & 0xFF, background & 0xFF);
    ClearTargetScreen(nullptr);
    RasterImage image{};
    std::vector<uint32_t> pixels(16, square);
    image.Width = 4;
    image.Height = 4;
    image.Pitch = 16;
    image.Pixels = pixels.data();
    MakeXrgb8Format(&image.Format);
    Handle g = CreateGraphicFromImage(&image, nullptr, 0);
    ASSERT_NE(g, -1);
    ASSERT_EQ(BlitGraphic(100, 100, g, 0), 0);
    ASSERT_EQ(PresentScreen(nullptr), 0);
    DeleteGraphic(g);
}

// Whether an OpenGL library is mapped into this process.
bool OpenGlLoaded() {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) found = strstr(line, "libGL") || strstr(line, "libLLVM");
    fclose(f);
    return found;
}

uint32_t FrontPixel(int x, int y) {
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    if (!K_ReadFrontBuffer(g_GraphicsDevice.device, &front, &w, &h) || x >= w || y >= h) return 0xDEADBEEF;
    return front[static_cast<size_t>(y) * w + x] & 0xFFFFFF;
}

TEST(GraphicsRealWindow, WindowModeSwitchAfterStartUpKeepsDrawing) {
    if (!getenv("KRLIB_REAL_WINDOW")) GTEST_SKIP() << "runs under xvfb-run through run_xvfb.sh";
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    g_Window.windowed = 1;
    g_Window.modeSetByCall = 1;
    K_CoInitialize(nullptr);
    LogSystemInformation();
    ChooseGraphicsDevice();  // before the window, as InitLibrary does
    ASSERT_EQ(CreateMainWindow(), 0);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    g_Library.initialised = 1;
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    Frames(10);

    // Window mode: the 640 x 480 client area fills the 640 x 480 desktop.
    DrawFrame(0x0000FF, 0xFF8000);
    Frames(5);
    EXPECT_EQ(FrontPixel(101, 101), 0xFF8000u);
    EXPECT_NE(ScreenPixel(320, 400).find("(0,0,255)"), std::string::npos) << ScreenPixel(320, 400);
    // The software device's frames reach the window surface without OpenGL
    // behind it; the OpenGL device's come through OpenGL.
    EXPECT_EQ(OpenGlLoaded(), ChosenGraphicsDevice() == &K_GlD3D9Device);

    // Full screen and back, each time on a new device.
    ASSERT_EQ(ChangeWindowMode(0), 0);
    EXPECT_EQ(g_Window.windowed, 0);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 0);
    DrawFrame(0x00FF00, 0x800080);
    Frames(5);
    EXPECT_EQ(FrontPixel(101, 101), 0x800080u);
    EXPECT_EQ(FrontPixel(10, 10), 0x00FF00u);

    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(g_Window.windowed, 1);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 1);
    Frames(10);
    DrawFrame(0xFF0000, 0x00FFFF);
    Frames(5);
    EXPECT_EQ(FrontPixel(101, 101), 0x00FFFFu);
    K_RECT client{};
    K_GetClientRect(g_Window.hwnd, &client);
    K_POINT origin{0, 0};
    K_ClientToScreen(g_Window.hwnd, &origin);
    EXPECT_EQ(client.right, 640);
    EXPECT_EQ(client.bottom, 480);
    std::string square = ScreenPixel(origin.x + 101, origin.y + 101);
    EXPECT_NE(square.find("(0,255,255)"), std::string::npos) << square;
    std::string back = ScreenPixel(origin.x + 300, origin.y + 300);
    EXPECT_NE(back.find("(255,0,0)"), std::string::npos) << back;

    g_Library.initialised = 0;
    StopGraphicsSystem();
    DestroyMainWindow();
    K_CoUninitialize();
    std::vector<std::string> log = krtest::LogLinesWithoutTime(dir.path());
    // Lines inside the mode change are indented by a tab.
    auto count = [&](const std::string& line) {
        int n = 0;
        for (const std::string& l : log)
            n += l.find_first_not_of('\t') != std::string::npos && l.substr(l.find_first_not_of('\t')) == line;
        return n;
    };
    EXPECT_EQ(count("画面モード変更処理を開始します"), 2);
    EXPECT_EQ(count("画面モード変更処理は正常に終了しました"), 2);
    EXPECT_EQ(count("ウインドウモードフラグが倒されました"), 1);
    EXPECT_EQ(count("ウインドウモードフラグが立てられました"), 1);
    EXPECT_EQ(count("Direct3DDevice9 の解放 3"), 3);  // two switches and the end
    SetLogFolder("");
}

}  // namespace
