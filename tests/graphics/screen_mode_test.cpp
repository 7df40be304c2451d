// Screen mode changes and device loss: the display-mode list, the rebuild
// of the whole device with every resource, and the mode change.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/graphics/graphics_fixture.h"

namespace {

using gfxtest::GraphicsTest;

// The steps per pixel stay inside one channel for the 4x3 tile, x in red and y in green, so no two
// pixels match: (3, 2) gives 0x10 + 0x60 = 0x70 red and 0x20 + 0x40 = 0x60 green, that is
// 0x706030.
uint32_t FileColour(int x, int y) { return 0x102030u + static_cast<uint32_t>(x * 0x200000 + y * 0x2000); }
// Red stays 0xC0 over the tile, so no pixel equals one of FileColour's or is black: (3, 2) gives
// 0xC05030. A zeroed graphic can therefore not pass for an intact one.
uint32_t MemoryColour(int x, int y) { return 0xC04000u + static_cast<uint32_t>(x * 0x10 + y * 0x800); }

// Tests here change process-wide globals. TearDown puts back the ones listed there, because a
// failed ASSERT leaves a test before its own clean-up lines run.
class ScreenModeTest : public GraphicsTest {
protected:
    void TearDown() override {
        GraphicsTest::TearDown();
        g_Library.initialised = 0;
        g_ScreenMode.restoreCallback = nullptr;
        g_ScreenMode.noRebuild = g_ScreenMode.rebuildInPlace = 0;
    }
    // Counts exact matches of whole lines; a line that merely contains the text is not counted.
    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : Log()) n += l == line;
        return n;
    }
    // Draws the graphic at (x, y) on a blue screen and reads its w x h pixels back.
    std::vector<uint32_t> Drawn(Handle graphic, int x, int y, int w, int h) {
        // Blue occurs in none of the expected pictures, so a blit that drew nothing differs both
        // from the tile colours and from a graphic zeroed to black. Each call clears the whole
        // target, so earlier drawings are gone.
        SetBackgroundColour(0, 0, 255);
        ClearTargetScreen(nullptr);
        EXPECT_EQ(BlitGraphic(x, y, graphic, 0), 0);
        std::vector<uint32_t> out;
        // Row by row, so pixel (i, j) lands at j * w + i, the order in which the expected pictures
        // are built.
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) out.push_back(Pixel(x + i, y + j));
        return out;
    }
};

TEST_F(ScreenModeTest, DisplayModeListHoldsThePlatformsModesOf16BitsOrMore) {
    std::vector<DisplayModeEntry> expected;
    K_DEVMODEA m{};
    // The structure has to carry its own size before the call, as with the Win32 function it
    // mirrors.
    m.size = sizeof m;
    // The index runs over all platform modes until the call returns 0, while expected grows only
    // for those kept, so the two positions can drift apart.
    for (uint32_t i = 0; K_EnumDisplaySettingsA(nullptr, i, &m); ++i)
        if (m.bitsPerPel >= 16)
            expected.push_back({static_cast<int32_t>(m.pelsWidth), static_cast<int32_t>(m.pelsHeight),
                                static_cast<int32_t>(m.bitsPerPel), static_cast<int32_t>(m.displayFrequency)});
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(CountDisplayModes(), static_cast<int>(expected.size()));
    for (int i = 0; i < CountDisplayModes(); ++i) {
        DisplayModeEntry e = GetDisplayModeEntry(i);
        // Compares all fields at once, and the order as well: entry i must be the i-th mode kept
        // above.
        EXPECT_EQ(std::memcmp(&e, &expected[i], sizeof e), 0) << i;
    }
    // The first index past either end: each field comes back as -1.
    for (int bad : {-1, CountDisplayModes()}) {
        DisplayModeEntry e = GetDisplayModeEntry(bad);
        EXPECT_EQ(e.width, -1);
        EXPECT_EQ(e.height, -1);
        EXPECT_EQ(e.bits, -1);
        EXPECT_EQ(e.refreshRate, -1);
    }
    const DisplayModeEntry& first = expected[0];
    EXPECT_EQ(IsDisplayModeListed(first.width, first.height, first.bits), 1);
    EXPECT_EQ(IsDisplayModeListed(first.width + 1, first.height, first.bits), 0);
    // The size is listed but not at this depth, so width and height alone must not be enough. This
    // relies on the platform offering no 24-bit mode of the first size.
    EXPECT_EQ(IsDisplayModeListed(first.width, first.height, 24), 0);
    // Freed with the stack and built again on use.
    FreeDisplayModeList();
    EXPECT_EQ(g_ScreenMode.modes, nullptr);
    EXPECT_EQ(CountDisplayModes(), static_cast<int>(expected.size()));
}

TEST_F(ScreenModeTest, SameSettingsWithoutForceChangeNothing) {
    // Set so that the device stays because the settings match, not because the library is
    // uninitialised, the case the next test covers.
    g_Library.initialised = 1;
    ASSERT_EQ(StartGraphicsSystem(), 0);
    K_IDirect3DDevice9* device = g_GraphicsDevice.device;
    const GraphicsDevice& g = g_GraphicsDevice;
    EXPECT_EQ(ChangeScreenMode(g.width, g.height, g.colourBits, 0, g.refreshRate), 0);
    // -1 keeps the current value, so this asks for the same settings as the call above.
    EXPECT_EQ(ChangeScreenMode(-1, -1, -1, 0, -1), 0);
    EXPECT_EQ(g_GraphicsDevice.device, device);
    EXPECT_FALSE(LogContains("画面モード変更処理"));
}

TEST_F(ScreenModeTest, BeforeInitialisationOnlyTheLogLinesAppear) {
    g_GraphicsDevice.width = 640;
    g_GraphicsDevice.height = 480;
    g_GraphicsDevice.colourBits = 16;
    // Both calls return 0 and log the start line but not the completion line, and no requested
    // value is stored: not the sizes, the depth, the 75 refresh rate or the 320x240 flag.
    EXPECT_EQ(ChangeScreenMode(800, 600, 32, 0, 75), 0);
    EXPECT_EQ(ChangeScreenMode(320, 240, -1, 1, -1), 0);
    EXPECT_EQ(g_GraphicsDevice.width, 640);
    EXPECT_EQ(g_GraphicsDevice.height, 480);
    EXPECT_EQ(g_GraphicsDevice.colourBits, 16);
    EXPECT_EQ(g_GraphicsDevice.refreshRate, 0);
    EXPECT_EQ(g_GraphicsDevice.requested320x240, 0);
    EXPECT_EQ(g_GraphicsDevice.started, 0);
    EXPECT_EQ(Count("画面モード変更処理を開始します"), 2);
    EXPECT_EQ(Count("画面モード変更処理は正常に終了しました"), 0);
    // The indent came back down: the next line is not indented.
    LogWrite("next\n");
    EXPECT_TRUE(LogHas("next"));
}

TEST_F(ScreenModeTest, AfterDeviceLossFileGraphicsComeBackAndMemoryGraphicsAreZeroed) {
    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    const std::string fileBmp = krtest::Bmp24(4, 3, FileColour);
    std::string path = dir_.path() + "/tile.bmp";
    krtest::WriteFileBytes(path, fileBmp);
    Handle fromFile = LoadGraphic(path.c_str(), nullptr, 0, 0);
    const std::string memBmp = krtest::Bmp24(4, 3, MemoryColour);
    // Loaded from a buffer with no path, so there is no file to read it from again after the
    // device is lost.
    Handle fromMemory = LoadGraphic(nullptr, memBmp.data(), static_cast<int>(memBmp.size()), 0);
    ASSERT_NE(fromFile, -1);
    ASSERT_NE(fromMemory, -1);

    std::vector<uint32_t> fileExpect, memExpect;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            fileExpect.push_back(FileColour(x, y));
            memExpect.push_back(MemoryColour(x, y));
        }
    ASSERT_EQ(Drawn(fromFile, 10, 10, 4, 3), fileExpect);
    ASSERT_EQ(Drawn(fromMemory, 30, 10, 4, 3), memExpect);

    // The device is lost: presenting fails, which is what the window's
    // activation tests before it asks for the restore.
    K_IDirect3DDevice9* lost = g_GraphicsDevice.device;
    gfxtest::DeviceControls().loseDevice(lost);
    ASSERT_NE(g_WindowHooks.presentBackBuffer, nullptr);
    EXPECT_NE(g_WindowHooks.presentBackBuffer(), 0);
    ASSERT_NE(g_WindowHooks.restoreGraphicsDevice, nullptr);
    ASSERT_EQ(g_WindowHooks.restoreGraphicsDevice(), 0);

    EXPECT_EQ(g_GraphicsDevice.started, 1);
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_WindowHooks.presentBackBuffer(), 0);  // a new device
    // Handles survive the rebuild; only the contents behind them are reloaded or zeroed.
    EXPECT_EQ(IsGraphicHandle(fromFile), 1);
    EXPECT_EQ(IsGraphicHandle(fromMemory), 1);
    EXPECT_EQ(Drawn(fromFile, 10, 10, 4, 3), fileExpect);
    // Twelve black pixels, 4 x 3, not the blue background: the zeroed graphic still exists and is
    // drawn over the screen.
    EXPECT_EQ(Drawn(fromMemory, 30, 10, 4, 3), std::vector<uint32_t>(12, 0x000000));
    EXPECT_TRUE(LogHas("グラフィックを復帰します"));
    EXPECT_TRUE(LogHas("Direct3DDevice9 の解放 3"));
}

TEST_F(ScreenModeTest, RestoreKeepsCameraLightsAndDrawingStateAndUsesTheCallback) {
    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    // Static because a lambda without captures can still use it, and reset by hand because its
    // initialiser runs only once per process.
    static int calls = 0;
    calls = 0;
    SetGraphicsRestoreCallback([] { ++calls; });
    SetCameraCentre(100, 120);
    Mat4 world = IdentityMat4;
    world.m[3][0] = 5;
    LoadWorldMatrix(&world);
    SetClipArea(10, 20, 300, 200);
    SetBlendMode(1, 128);
    EnableLighting(1);
    // One projected point stands for the camera and matrix state; it must land on the same screen
    // position after the restore.
    const Vec3 before = WorldToScreen({320, 240, 0});

    gfxtest::DeviceControls().loseDevice(nullptr);
    ASSERT_EQ(RestoreGraphicsDevice(), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(LogHas("グラフィックを復帰します"));  // the callback stands in for it
    const Vec3 after = WorldToScreen({320, 240, 0});
    EXPECT_FLOAT_EQ(after.x, before.x);
    EXPECT_FLOAT_EQ(after.y, before.y);
    EXPECT_EQ(g_DrawSettings.clip.left, 10);
    EXPECT_EQ(g_DrawSettings.clip.bottom, 200);
    EXPECT_EQ(g_DrawSettings.blendMode, 1);
    EXPECT_EQ(g_DrawSettings.blendParam, 128);
    EXPECT_EQ(g_Lights.rebuilt, 1);

    // The new device got the matrices, the viewport and the lights.
    K_IDirect3DDevice9* d = g_GraphicsDevice.device;
    K_D3DMATRIX m{};
    d->GetTransform(K_D3DTS_WORLD, &m);
    EXPECT_FLOAT_EQ(m.m[3][0], 5.0f);
    K_D3DVIEWPORT9 vp{};
    d->GetViewport(&vp);
    // The viewport follows the clip area (10, 20)-(300, 200): X is 10 and the height is 200 - 20 =
    // 180.
    EXPECT_EQ(vp.X, 10u);
    EXPECT_EQ(vp.Height, 180u);
    // The light is read back only after this call, so the test does not claim that the restore
    // alone enables it on the device.
    RefreshLights();
    K_BOOL on = 0;
    d->GetLightEnable(0, &on);
    EXPECT_TRUE(on);
}

TEST_F(ScreenModeTest, NoRebuildFlagOnlyStoresTheSettings) {
    ASSERT_EQ(StartGraphicsSystem(), 0);
    K_IDirect3DDevice9* device = g_GraphicsDevice.device;
    SetScreenRebuildFlags(1, 0);
    // With the flag set, the new size is stored but the device pointer stays the same.
    ASSERT_EQ(ResetGraphicsSystem(1, 800, 600, 32, -1), 0);
    EXPECT_EQ(g_GraphicsDevice.device, device);
    EXPECT_EQ(g_GraphicsDevice.width, 800);
    EXPECT_EQ(g_GraphicsDevice.height, 600);
    SetScreenRebuildFlags(0, 0);
    // With the flag cleared, -1 takes up the stored 800x600, and the back buffer of the rebuilt
    // device shows that size.
    ASSERT_EQ(ResetGraphicsSystem(1, -1, -1, -1, -1), 0);
    ASSERT_NE(g_GraphicsDevice.device, nullptr);
    K_D3DSURFACE_DESC desc{};
    g_GraphicsDevice.backBuffer->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 800u);
    EXPECT_EQ(desc.Height, 600u);
}

// Models and fonts sit above graphics: they take part through hooks, models
// releasing their buffers while the old device still exists and both
// restoring on the new device once the graphics have their contents back.
TEST_F(ScreenModeTest, ModelsAndFontsRestoreThroughTheirHooksInOrder) {
    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    static std::vector<std::string> calls;
    static K_IDirect3DDevice9* oldDevice;
    calls.clear();
    oldDevice = g_GraphicsDevice.device;
    static int deleted;
    deleted = 0;
    GraphicsHooks savedGraphics = g_GraphicsHooks;
    // The comma expression counts the call and returns 0.
    g_GraphicsHooks.deleteAllModels = [] { return ++deleted, 0; };
    g_ScreenModeHooks.releaseModelDeviceObjects = [] {
        // Judged at the moment of the call: the old device must still be the current one and
        // usable.
        calls.push_back(g_GraphicsDevice.device == oldDevice && g_GraphicsDevice.direct3dUsable ? "release on old"
                                                                                                : "release late");
        return 0;
    };
    g_ScreenModeHooks.restoreModels = [] {
        // Checks only that a usable device exists. Comparing with oldDevice would prove little, as
        // a new object may reuse a freed address.
        calls.push_back(g_GraphicsDevice.device && g_GraphicsDevice.direct3dUsable ? "models on new" : "models late");
        return 0;
    };
    g_ScreenModeHooks.rebuildAllFonts = [] { return calls.push_back("fonts"), 0; };

    gfxtest::DeviceControls().loseDevice(nullptr);
    EXPECT_EQ(RestoreGraphicsDevice(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"release on old", "models on new", "fonts"}));
    EXPECT_EQ(deleted, 0);  // a rebuild keeps every model
    // Cleared before the stop, so the lambdas above are no longer reachable through these hooks;
    // deleteAllModels stays in place to count the deletion at the end.
    g_ScreenModeHooks = ScreenModeHooks{};
    StopGraphicsSystem();
    EXPECT_EQ(deleted, 1);  // the end deletes them
    g_GraphicsHooks = savedGraphics;
}

TEST_F(ScreenModeTest, FullScreenRequestForAnUnlistedSizeKeepsTheWindow) {
    // The process id keeps the value different between test processes running at the same time.
    setenv("KRLIB_INSTANCE_SCOPE", ("graphics-screen-mode-" + std::to_string(getpid())).c_str(), 1);
    g_Window.modeSetByCall = 1;
    ASSERT_EQ(SetScreenSettings(700, 500, 32), 0);
    ASSERT_EQ(CreateMainWindow(), 0);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    g_Library.initialised = 1;
    // The test depends on this: if the platform listed 700x500, the refusal below would not be
    // what is exercised.
    ASSERT_EQ(IsDisplayModeListed(700, 500, 32), 0);
    K_IDirect3DDevice9* device = g_GraphicsDevice.device;

    // Refused before anything changes: the window flag, the device and the size stay, and neither
    // the flag change nor a mode change is logged.
    EXPECT_EQ(ChangeWindowMode(0), -1);
    EXPECT_EQ(g_Window.windowed, 1);
    EXPECT_EQ(g_GraphicsDevice.device, device);
    EXPECT_EQ(g_GraphicsDevice.width, 700);
    EXPECT_FALSE(LogContains("ウインドウモードフラグが倒されました"));
    EXPECT_FALSE(LogContains("画面モード変更処理"));
    // Still drawing.
    SetBackgroundColour(0, 255, 0);
    ClearTargetScreen(nullptr);
    // The bottom right pixel of the 700x500 screen, so the full size can still be drawn to.
    EXPECT_EQ(Pixel(699, 499), 0x00FF00u);

    g_Library.initialised = 0;
    // Graphics stop while the window they were started on still exists.
    StopGraphicsSystem();
    DestroyMainWindow();
}

}  // namespace
