// The game clock: time since InitLibrary in milliseconds and microseconds,
// and a wait that keeps the window's messages flowing.
#include "krlib/KrLib.h"
#include "platform/kernel/kernel.h"
#include "window/window.h"

namespace {

uint64_t g_ClockStart;  // GetNowMicroseconds(0) when InitLibrary began

}  // namespace

void StartLibraryClock() { g_ClockStart = GetNowMicroseconds(0); }

uint64_t LibraryClockMicroseconds() { return GetNowMicroseconds(0) - g_ClockStart; }

int GetMilliseconds() {
    ApiCallScope scope;
    if (!g_Library.initialised) return LogWrite("GetMilliseconds: ライブラリが初期化されていません\n");
    return static_cast<int>(LibraryClockMicroseconds() / 1000u & 0x7FFFFFFFu);
}

long long GetMicroseconds() {
    ApiCallScope scope;
    if (!g_Library.initialised) return LogWrite("GetMicroseconds: ライブラリが初期化されていません\n");
    return static_cast<long long>(LibraryClockMicroseconds());
}

int WaitMilliseconds(int ms) {
    ApiCallScope scope;
    if (!g_Library.initialised) return LogWrite("WaitMilliseconds: ライブラリが初期化されていません\n");
    if (ms < 0 || ms > 3600000)
        return LogPrintf("WaitMilliseconds: 待ち時間 %d ミリ秒は 0 から 3600000 で指定してください", ms);
    const uint64_t end = LibraryClockMicroseconds() + static_cast<uint64_t>(ms) * 1000u;
    for (;;) {
        if (PumpWindowMessages() != 0) return -1;
        const uint64_t now = LibraryClockMicroseconds();
        if (now >= end) return 0;
        // Messages are looked at about every millisecond; the last stretch is slept exactly.
        const uint64_t left = end - now;
        K_Sleep(left >= 2000 ? 1 : 0);
    }
}
