// The current draw target's pixels (the screen target or the back buffer),
// read back after flushing the draw batch.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/graphics.h"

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

}  // namespace wholetest
