// The restore road of the whole library: after a lost device (the window's
// activation finds the present failing) and after a switch to full screen
// and back, the test program's model and the fonts keep their handles and
// draw the same pixels as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "font/font.h"
#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "platform/d3d9/d3d9.h"
#include "platform/user/user.h"
#include "tests/graphics/device_controls.h"
#include "tests/whole/whole_fixture.h"
#include "window/window.h"

namespace {

using wholetest::FindLine;
using wholetest::LibraryTest;

struct Frame {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

class RestoreRoad : public LibraryTest {
protected:
    void TearDown() override {
        if (g_Library.initialised) EndLibrary();
        SetScreenSettings(0, 0, 0);
    }

    // The library up with the test program's model placed and two fonts:
    // the default one and an edged one with extra spacing.
    void Start() {
        namespace fs = std::filesystem;
        for (const char* name : {"p1ship.x", "p1ship_hull.png"})
            fs::copy_file(krtest::SourceDir() + "/assets/" + name, path() + "/" + name);
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        EnableLighting(0);
        model_ = MV1LoadModel("p1ship.x");
        ASSERT_GE(model_, 0);
        MV1SetScale(model_, Vec3{50.0f, 50.0f, 50.0f});
        MV1SetRotationXYZ(model_, Vec3{1.5707964f, 3.1415927f, 0.0f});
        MV1SetPosition(model_, Vec3{320.0f, 240.0f, 600.0f});
        edged_ = CreateFontToHandle(nullptr, 24, 6, 1, -1, 2, 0, -1, -1);
        ASSERT_NE(edged_, -1) << krtest::ReadLogUtf8(path());
        ASSERT_EQ(SetFontHandleSpacing(3, edged_), 0);
        plain_ = GetDefaultFontHandle();
        ASSERT_NE(plain_, -1);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    }

    // Model and text drawn into the back screen and read back.
    Frame Draw() {
        SetBackgroundColour(0, 0, 64);
        ClearTargetScreen(nullptr);
        EXPECT_EQ(MV1DrawModel(model_), 0);
        const std::string text = krtest::Utf8ToCp932("復帰 Restore 0123");
        widths_[0] = DrawFontString(8, 8, text.c_str(), MakeScreenColour(255, 255, 255), plain_, 0, 0);
        widths_[1] =
            DrawFontString(8, 440, text.c_str(), MakeScreenColour(255, 255, 0), edged_, MakeScreenColour(200, 0, 0), 0);
        FlushDrawBatch();
        Frame f;
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        K_D3DSURFACE_DESC desc{};
        K_D3DLOCKED_RECT lr{};
        if (bb == nullptr || K_FAILED(bb->GetDesc(&desc)) || K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) {
            ADD_FAILURE() << "back buffer not readable";
            return f;
        }
        f.width = static_cast<int>(desc.Width);
        f.height = static_cast<int>(desc.Height);
        for (int y = 0; y < f.height; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(lr.pBits) + static_cast<size_t>(y) * lr.Pitch;
            for (int x = 0; x < f.width; ++x) {
                uint32_t p;
                if (desc.Format == K_D3DFMT_R5G6B5) {
                    uint16_t v = static_cast<uint16_t>(row[2 * x] | row[2 * x + 1] << 8);
                    p = (((v >> 11) & 31u) * 255 / 31) << 16 | (((v >> 5) & 63u) * 255 / 63) << 8 |
                        ((v & 31u) * 255 / 31);
                } else {
                    p = static_cast<uint32_t>(row[4 * x] | row[4 * x + 1] << 8 | row[4 * x + 2] << 16);
                }
                f.pixels.push_back(p);
            }
        }
        bb->UnlockRect();
        return f;
    }

    // The frame shows the ship and both lines of text (so that an equal
    // frame later means they came back, not that both are empty).
    static void ExpectSceneDrawn(const Frame& f) {
        const uint32_t background = 0x000040;
        int ship = 0, top = 0, bottom = 0;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                if (f.at(x, y) == background) continue;
                if (y < 40) ++top;
                else if (y >= 440 && y < 480) ++bottom;
                else ++ship;
            }
        EXPECT_GT(ship, 2000);
        EXPECT_GT(top, 100);
        EXPECT_GT(bottom, 100);
    }

    static int Differing(const Frame& a, const Frame& b) {
        if (a.width != b.width || a.height != b.height) return -1;
        int n = 0;
        for (size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
        return n;
    }

    // Every base's shared buffers exist on the current device.
    static void ExpectModelBuffers(int model) {
        MV1Model* m = MV1GetModel(model);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->base->buffersSetUp, 1);
        for (int i = 0; i < m->base->triangleListCount; ++i) {
            const MV1TriangleListBase& l = m->base->triangleLists[i];
            if (l.type != MV1_TLIST_NORMAL || l.vertexCount == 0) continue;
            ASSERT_NE(l.deviceBuffer, nullptr) << i;
            EXPECT_NE(l.deviceBuffer->vertexBuffer, nullptr) << i;
            EXPECT_NE(l.deviceBuffer->indexBuffer, nullptr) << i;
        }
    }

    void ExpectCleanEnd() {
        ASSERT_EQ(EndLibrary(), 0);
        gfxtest::ExpectLiveDeviceObjects(0);
        std::vector<std::string> lines = LogLines();
        EXPECT_GE(FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
    }

    int model_ = -1, edged_ = -1, plain_ = -1;
    int widths_[2] = {0, 0};
};

TEST_F(RestoreRoad, LostDeviceComesBackThroughTheWindowsActivation) {
    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    Start();
    if (HasFatalFailure()) return;
    const Frame before = Draw();
    ExpectSceneDrawn(before);
    const int widthsBefore[2] = {widths_[0], widths_[1]};
    MV1Model* m = MV1GetModel(model_);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(m->base->textureCount, 1);
    const int textureGraph = m->base->textures[0].graphHandle;
    const int screenLogFont = g_ScreenLog.font;

    // The device is lost; on activation the window presents, sees the
    // failure and asks for the restore.
    K_IDirect3DDevice9* lost = g_GraphicsDevice.device;
    gfxtest::DeviceControls().loseDevice(nullptr);
    K_SendMessageA(g_Window.hwnd, K_WM_ACTIVATE, K_WA_ACTIVE, 0);
    ASSERT_NE(g_GraphicsDevice.device, nullptr);
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_GraphicsDevice.device->TestCooperativeLevel(), K_D3D_OK) << "still the lost device " << lost;
    std::vector<std::string> lines = LogLines();
    EXPECT_GE(FindLine(lines, "グラフィックを復帰します"), 0);

    // Handles and records kept; the buffers and textures are on the new device.
    EXPECT_EQ(MV1GetModel(model_), m);
    EXPECT_EQ(m->base->textures[0].graphHandle, textureGraph);
    ExpectModelBuffers(model_);
    EXPECT_NE(GetFontRecord(edged_), nullptr);
    EXPECT_NE(GetFontRecord(plain_), nullptr);
    EXPECT_EQ(GetDefaultFontHandle(), plain_);
    EXPECT_EQ(g_ScreenLog.font, screenLogFont);
    EXPECT_EQ(g_ScreenLog.fontLost, 0);

    const Frame after = Draw();
    EXPECT_EQ(widths_[0], widthsBefore[0]);
    EXPECT_EQ(widths_[1], widthsBefore[1]);
    EXPECT_EQ(Differing(before, after), 0);

    // A second loss takes the same road again.
    gfxtest::DeviceControls().loseDevice(nullptr);
    K_SendMessageA(g_Window.hwnd, K_WM_ACTIVATE, K_WA_ACTIVE, 0);
    EXPECT_EQ(Differing(before, Draw()), 0);
    ExpectCleanEnd();
}

// Full screen is the desktop's own mode, the one size the headless display
// is sure to list; the window uses it too, so that both frames compare.
TEST_F(RestoreRoad, FullScreenAndBackKeepsModelAndFonts) {
    K_DEVMODEA desk{};
    desk.size = sizeof desk;
    ASSERT_TRUE(K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &desk));
    ASSERT_GE(desk.pelsWidth, 640u);
    ASSERT_GE(desk.pelsHeight, 480u);
    SetScreenSettings(static_cast<int>(desk.pelsWidth), static_cast<int>(desk.pelsHeight), 32);
    Start();
    if (HasFatalFailure()) return;
    const Frame before = Draw();
    ExpectSceneDrawn(before);
    const int widthsBefore[2] = {widths_[0], widths_[1]};
    const int screenLogFont = g_ScreenLog.font;
    const int blocksBefore = MemGetStats().blockCount;

    ASSERT_EQ(ChangeWindowMode(0), 0);
    EXPECT_EQ(g_Window.windowed, 0);
    EXPECT_EQ(g_GraphicsDevice.started, 1);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 0u);  // an exclusive full-screen device
    ExpectModelBuffers(model_);
    const Frame full = Draw();
    EXPECT_EQ(Differing(before, full), 0);
    EXPECT_EQ(widths_[1], widthsBefore[1]);

    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(g_Window.windowed, 1);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 1u);

    // The same handles name the same things.
    ASSERT_NE(MV1GetModel(model_), nullptr);
    ExpectModelBuffers(model_);
    MV1Model* m = MV1GetModel(model_);
    EXPECT_GE(m->base->textures[0].graphHandle, 0);
    EXPECT_NE(GetGraphicRecord(m->base->textures[0].graphHandle), nullptr);
    ASSERT_NE(GetFontRecord(edged_), nullptr);
    EXPECT_EQ(GetFontHandleSize(edged_), 24);
    EXPECT_EQ(GetFontRecord(edged_)->spacing, 3);
    EXPECT_EQ(GetDefaultFontHandle(), plain_);
    EXPECT_EQ(g_ScreenLog.font, screenLogFont);
    EXPECT_EQ(g_ScreenLog.fontLost, 0);

    const Frame after = Draw();
    EXPECT_EQ(widths_[0], widthsBefore[0]);
    EXPECT_EQ(widths_[1], widthsBefore[1]);
    EXPECT_EQ(Differing(before, after), 0);
    // Nothing piled up over the two switches.
    EXPECT_EQ(MemGetStats().blockCount, blocksBefore);

    std::vector<std::string> lines = LogLines();
    int begun = FindLine(lines, "画面モード変更処理を開始します");
    ASSERT_GE(begun, 0);
    EXPECT_GT(FindLine(lines, "画面モード変更処理は正常に終了しました", begun), begun);
    ExpectCleanEnd();
}

// A font made after the switch takes a check number the kept fonts never
// had, so a deleted font's old handle stays dead.
TEST_F(RestoreRoad, FontHandlesAfterTheSwitchDoNotReviveDeletedOnes) {
    K_DEVMODEA desk{};
    desk.size = sizeof desk;
    ASSERT_TRUE(K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &desk));
    SetScreenSettings(static_cast<int>(desk.pelsWidth), static_cast<int>(desk.pelsHeight), 32);
    Start();
    if (HasFatalFailure()) return;
    const int gone = CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1, -1);
    ASSERT_NE(gone, -1);
    ASSERT_EQ(DeleteFontHandle(gone), 0);
    ASSERT_EQ(ChangeWindowMode(0), 0);
    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(GetFontRecord(gone), nullptr);
    // New fonts take the freed slot again and again: their check numbers
    // must go on from where they were, not start over.
    for (int i = 0; i < 8; ++i) {
        const int fresh = CreateFontToHandle(nullptr, 12, -1, -1, -1, -1, 0, -1, -1);
        ASSERT_NE(fresh, -1);
        EXPECT_EQ(HandleIndexOf(fresh), HandleIndexOf(gone));
        EXPECT_NE(fresh, gone) << i;
        ASSERT_EQ(DeleteFontHandle(fresh), 0);
    }
    EXPECT_NE(GetFontRecord(edged_), nullptr);
    ExpectCleanEnd();
}

// When the device itself goes (the graphics system stops under live
// models), every model and base goes with it, textures included.
TEST_F(RestoreRoad, EndOfTheDeviceTakesEveryModelAndBase) {
    Start();
    if (HasFatalFailure()) return;
    const int second = MV1LoadModel("p1ship.x");
    ASSERT_GE(second, 0);
    MV1Model* m = MV1GetModel(model_);
    ASSERT_NE(m, nullptr);
    const int baseHandle = m->baseHandle;
    const int texture = m->base->textures[0].graphHandle;
    ASSERT_NE(GetGraphicRecord(texture), nullptr);
    ASSERT_NE(g_GraphicsHooks.deleteAllModels, nullptr);
    EXPECT_EQ(g_GraphicsHooks.deleteAllModels(), 0);
    EXPECT_EQ(MV1GetModel(model_), nullptr);
    EXPECT_EQ(MV1GetModel(second), nullptr);
    EXPECT_EQ(MV1GetModelBase(baseHandle), nullptr);
    EXPECT_EQ(g_MV1.models.count, 0);
    EXPECT_EQ(g_MV1.bases.count, 0);
    EXPECT_EQ(GetGraphicRecord(texture), nullptr);
    ExpectCleanEnd();
    // The model system's end took its hooks back.
    EXPECT_EQ(g_GraphicsHooks.deleteAllModels, nullptr);
    EXPECT_EQ(g_ScreenModeHooks.restoreModels, nullptr);
    EXPECT_EQ(g_ScreenModeHooks.rebuildAllFonts, nullptr);
}

}  // namespace
