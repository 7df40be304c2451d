// A started graphics system (software Direct3D device, 32-bit screen) with
// the font system brought up through the graphics hooks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "font/font.h"
#include "graphics/graphics.h"
#include "tests/graphics/graphics_fixture.h"
#include "tests/support/test_support.h"

namespace fonttest {

class FontTest : public gfxtest::GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        g_GraphicsHooks = GraphicsHooks{};
        InstallFontHooks();
        SetScreenSettings(320, 240, 32);
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_TRUE(g_GraphicsDevice.direct3dUsable);
    }
    void TearDown() override {
        EndScreenLog();
        StopGraphicsSystem();
        g_GraphicsHooks = GraphicsHooks{};
        GraphicsTest::TearDown();
    }

    // Switches the font system to software caches (fonts made afterwards).
    static void UseSoftwareCache() { g_FontSettings.textureCacheOff = 1; }

    // Restarts graphics on the software path (no Direct3D device).
    static void RestartOnSoftwarePath() {
        StopGraphicsSystem();
        g_GraphicsDevice = GraphicsDevice{};
        SetScreenSettings(320, 240, 32);
        ASSERT_EQ(SetUseDirect3D(0), 0);
        const int started = StartGraphicsSystem();
        SetUseDirect3D(1);
        ASSERT_EQ(started, 0);
        ASSERT_FALSE(g_GraphicsDevice.direct3dUsable);
    }

    // The current screen as 0xRRGGBB values: the back buffer, or the
    // software screen on the software path.
    static std::vector<uint32_t> Screen() {
        if (g_GraphicsDevice.direct3dUsable) return BackBuffer();
        std::vector<uint32_t> out;
        MEMIMG* screen = g_GraphicsDevice.softTarget;
        if (!screen || !MemImgIsValid(screen) || screen->base->layout != 1) return out;
        for (int y = 0; y < screen->height; ++y)
            for (int x = 0; x < screen->width; ++x)
                out.push_back(reinterpret_cast<const uint32_t*>(screen->pixels + y * screen->base->pitch)[x] &
                              0xFFFFFF);
        return out;
    }

    // The back buffer as 0xRRGGBB values, row after row.
    static std::vector<uint32_t> BackBuffer(int* width = nullptr, int* height = nullptr) {
        FlushDrawBatch();
        std::vector<uint32_t> out;
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        K_D3DSURFACE_DESC d{};
        if (!bb || K_FAILED(bb->GetDesc(&d))) return out;
        K_D3DLOCKED_RECT lr{};
        if (K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return out;
        out.resize(static_cast<size_t>(d.Width) * d.Height);
        for (uint32_t y = 0; y < d.Height; ++y) {
            const uint32_t* row =
                reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(lr.pBits) + y * lr.Pitch);
            for (uint32_t x = 0; x < d.Width; ++x) out[y * d.Width + x] = row[x] & 0xFFFFFF;
        }
        bb->UnlockRect();
        if (width) *width = static_cast<int>(d.Width);
        if (height) *height = static_cast<int>(d.Height);
        return out;
    }

    static void ClearScreen() {
        SetBackgroundColour(0, 0, 0);
        ClearTargetScreen(nullptr);
    }

    static int CountNonBlack(const std::vector<uint32_t>& px) {
        int n = 0;
        for (uint32_t v : px) n += v != 0;
        return n;
    }

    static std::string Sjis(const char* utf8) { return krtest::Utf8ToCp932(utf8); }
};

}  // namespace fonttest
