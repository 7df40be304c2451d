// A library started in window mode with the back screen as the target, and
// the current draw target's pixels (the screen target or the back buffer)
// read back after flushing the draw batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "tests/whole/whole_fixture.h"

namespace wholetest {

inline K_IDirect3DSurface9* TargetSurfaceForTest() {
    return g_GraphicsDevice.screenTarget ? g_GraphicsDevice.screenTarget : g_GraphicsDevice.backBuffer;
}

// The top-left w x h pixels as 0xRRGGBB, rows top to bottom; empty when the
// surface cannot be read.
inline std::vector<uint32_t> ReadTarget(int w, int h) {
    FlushDrawBatch();
    std::vector<uint32_t> out;
    K_IDirect3DSurface9* s = TargetSurfaceForTest();
    K_D3DLOCKED_RECT lr{};
    if (!s || K_FAILED(s->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.push_back(reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(lr.pBits) + y * lr.Pitch)[x] &
                          0xFFFFFF);
    s->UnlockRect();
    return out;
}

class StartedLibraryTest : public LibraryTest {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    }
    void TearDown() override {
        SetTextEncoding(KRLIB_TEXT_CP932);
        EndLibrary();
        SetLogFolder("");
    }
    bool LogHas(const std::string& text) const {
        for (const std::string& l : LogLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

}  // namespace wholetest
