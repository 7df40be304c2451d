// The public frame calls: clearing the target, presenting the back screen
// with an optional frame-rate limit.
#include "graphics/graphics.h"
#include "platform/kernel/kernel.h"
#include "window/window.h"

namespace {

struct FramePacing {
    int fps;        // 0: no limit
    uint64_t next;  // library clock of the next present, 0 before the first
};
FramePacing g_Pacing;

// Waits until the next present is due; a frame that ran late by more than a
// whole period starts the count again instead of rushing to catch up, and
// so does a due time more than a period ahead (the clock restarts with
// every InitLibrary).
void WaitForFrameTime() {
    if (g_Pacing.fps <= 0) return;
    const uint64_t period = 1000000u / static_cast<uint64_t>(g_Pacing.fps);
    uint64_t now = LibraryClockMicroseconds();
    if (g_Pacing.next == 0 || now > g_Pacing.next + period || g_Pacing.next > now + period) {
        g_Pacing.next = now + period;
        return;
    }
    while (now < g_Pacing.next) {
        K_Sleep(g_Pacing.next - now >= 2000 ? 1 : 0);
        now = LibraryClockMicroseconds();
    }
    g_Pacing.next += period;
}

}  // namespace

int ClearTargetScreen() {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return LogWrite("ClearTargetScreen: ライブラリが初期化されていません\n");
    return ClearTargetScreen(nullptr);
}

int PresentScreen() {
    ApiCallScope scope;
    if (CheckLibraryThread("PresentScreen") != 0) return -1;
    if (!g_GraphicsDevice.started) return LogWrite("PresentScreen: ライブラリが初期化されていません\n");
    WaitForFrameTime();
    if (PresentScreen(nullptr) != 0) return LogWrite("PresentScreen: 画面を表示できませんでした\n");
    return 0;
}

int SetFrameRateLimit(int fps) {
    ApiCallScope scope;
    if (fps < 0 || fps > 1000) return LogPrintf("SetFrameRateLimit: %d は 0 から 1000 で指定してください", fps);
    g_Pacing.fps = fps;
    g_Pacing.next = 0;
    return 0;
}
