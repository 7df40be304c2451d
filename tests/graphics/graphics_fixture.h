// A started graphics system on the chosen device (no window: the device
// draws into its back buffer and the frames go nowhere), with a fresh log.
// The model tests start theirs with the same pieces.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "tests/graphics/device_controls.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace gfxtest {

// What InitLibrary sets up before the graphics module starts: COM, the
// device's test defaults, a log in the current folder, window mode with
// no window, and the microsecond clock on the performance counter.
inline void PrepareGraphicsStart() {
    K_CoInitialize(nullptr);
    ResetDeviceControls();
    char folder[1024] = {};
    K_GetCurrentDirectoryA(sizeof folder, folder);
    SetLogFolder(folder);
    OpenLogFile();
    g_Window.windowed = 1;
    g_Window.hwnd = nullptr;
    g_SystemInfo.systemCode = 0x109;
    g_Library.perfCounterAvailable = K_QueryPerformanceFrequency(&g_Library.perfFrequency) ? 1 : 0;
    g_GraphicsDevice = GraphicsDevice{};
}

inline void EndGraphics() {
    StopGraphicsSystem();
    ResetDeviceControls();
    SetLogFolder("");
    K_CoUninitialize();
}

// Back-buffer pixel as 0xRRGGBB, as the device has drawn it so far.
inline uint32_t BackBufferPixel(int x, int y) {
    K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
    K_D3DLOCKED_RECT lr{};
    K_RECT r{x, y, x + 1, y + 1};
    if (!bb || K_FAILED(bb->LockRect(&lr, &r, K_D3DLOCK_READONLY))) return 0xDEADBEEF;
    uint32_t v = *static_cast<const uint32_t*>(lr.pBits) & 0xFFFFFF;
    bb->UnlockRect();
    return v;
}

class GraphicsTest : public ::testing::Test {
protected:
    void SetUp() override { PrepareGraphicsStart(); }
    void TearDown() override { EndGraphics(); }

    std::vector<std::string> Log() const { return krtest::LogLinesWithoutTime(dir_.path()); }
    bool LogHas(const std::string& line) const {
        auto lines = Log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    bool LogContains(const std::string& text) const {
        return krtest::ReadLogUtf8(dir_.path()).find(text) != std::string::npos;
    }

    // Back-buffer pixel as 0xRRGGBB (after flushing what is batched).
    static uint32_t Pixel(int x, int y) {
        FlushDrawBatch();
        return BackBufferPixel(x, y);
    }
    // Same, without flushing first: shows what the device has drawn so far.
    static uint32_t PixelNoFlush(int x, int y) { return BackBufferPixel(x, y); }

    krtest::ScratchDir dir_;
};

// A non-uniform background for blend comparisons.
inline std::uint32_t BackgroundPattern(int x, int y) {
    return static_cast<std::uint32_t>(x * 9 & 0xFF) << 16 | static_cast<std::uint32_t>(255 - y * 7) << 8 |
           static_cast<std::uint32_t>((x * y) & 0xFF);
}

// Paints the top-left area x area pixels of the current target (the device's
// back buffer, or the software screen) with BackgroundPattern; false when the
// back buffer cannot be locked.
inline bool FillTargetWithBackground(int area) {
    if (g_GraphicsDevice.direct3dUsable) {
        K_D3DLOCKED_RECT lr{};
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        if (K_FAILED(bb->LockRect(&lr, nullptr, 0))) return false;
        for (int y = 0; y < area; ++y)
            for (int x = 0; x < area; ++x)
                reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                    0xFF000000u | BackgroundPattern(x, y);
        bb->UnlockRect();
    } else {
        MEMIMG* s = g_GraphicsDevice.softTarget;
        for (int y = 0; y < area; ++y)
            for (int x = 0; x < area; ++x) {
                std::uint32_t v = 0xFF000000u | BackgroundPattern(x, y);
                std::memcpy(s->pixels + y * s->base->pitch + x * 4, &v, 4);
            }
    }
    return true;
}

// The top-left area x area pixels of the current target (the device's back
// buffer after a flush, or the software screen) as 0xRRGGBB; empty when the
// back buffer cannot be locked.
inline std::vector<std::uint32_t> ReadTargetArea(int area) {
    std::vector<std::uint32_t> out;
    if (g_GraphicsDevice.direct3dUsable) {
        FlushDrawBatch();
        K_D3DLOCKED_RECT lr{};
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        if (K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return {};
        for (int y = 0; y < area; ++y)
            for (int x = 0; x < area; ++x)
                out.push_back(
                    reinterpret_cast<const std::uint32_t*>(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch)[x] &
                    0xFFFFFF);
        bb->UnlockRect();
    } else {
        MEMIMG* s = g_GraphicsDevice.softTarget;
        for (int y = 0; y < area; ++y)
            for (int x = 0; x < area; ++x) {
                std::uint32_t v;
                std::memcpy(&v, s->pixels + y * s->base->pitch + x * 4, 4);
                out.push_back(v & 0xFFFFFF);
            }
    }
    return out;
}

// Starts the graphics system at 32 bits on the software screens (no
// Direct3D), with the back screen as the target; false when it did not.
inline bool StartSoftwareScreens() {
    if (SetUseDirect3D(0) != 0) return false;
    g_GraphicsDevice.colourBits = 32;
    const bool started = StartGraphicsSystem() == 0;
    SetUseDirect3D(1);
    if (!started || g_GraphicsDevice.direct3dUsable) return false;
    return SelectTargetScreen(SCREEN_BACK) == 0;
}

// The pictures draw(i) makes for every case i, first on the device's back
// screen and then on the software back screen: (*device)[i] and (*soft)[i].
// The graphics system is started for each path here (32 bits) and left
// running on the software path.
inline void DrawOnDeviceThenSoftware(size_t count, const std::function<std::vector<std::uint32_t>(size_t)>& draw,
                                     std::vector<std::vector<std::uint32_t>>* device,
                                     std::vector<std::vector<std::uint32_t>>* soft) {
    ASSERT_EQ(StartGraphicsSystem(), 0);
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    ASSERT_EQ(g_GraphicsDevice.colourBits, 32);
    SelectTargetScreen(SCREEN_BACK);
    for (size_t i = 0; i < count; ++i) device->push_back(draw(i));
    StopGraphicsSystem();

    ASSERT_TRUE(StartSoftwareScreens());
    ASSERT_EQ(g_GraphicsDevice.softTarget->base->layout, 1);
    for (size_t i = 0; i < count; ++i) soft->push_back(draw(i));
}

}  // namespace gfxtest
