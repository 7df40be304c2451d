// Key presses and releases as events of the frame: IsKeyPressed and
// IsKeyReleased answer for what happened between the last two calls of
// ProcessWindowMessages. Edges come from the key messages (so that a key
// tapped within one frame still counts) and from every refresh of the key
// states (for keys that have no message of their own, such as the two
// shift keys apart). Both sources change one known state per key, and an
// edge is marked only when it changes: a press that the key states show
// before its message arrives is not reported a second time by the message.
// Also the wheel and the pads' sticks.
#include <cstring>

#include "input/input.h"

namespace {

struct KeyEvents {
    uint8_t down[256];          // 1 while the key is known to be held
    uint8_t pendingPress[256];  // seen since the frame began
    uint8_t pendingRelease[256];
    uint8_t press[256];  // reported for the current frame
    uint8_t release[256];
    int wheelTaken;  // g_Window.wheel at the last GetMouseWheel
};
KeyEvents g_KeyEvents;

void MarkKey(int dik, bool down) {
    if (g_KeyEvents.down[dik] == down) return;
    g_KeyEvents.down[dik] = down;
    (down ? g_KeyEvents.pendingPress : g_KeyEvents.pendingRelease)[dik] = 1;
}

bool KeyInRange(const char* call, int key) {
    if (key >= 0 && key <= 255) return true;
    LogPrintf("%s: キーコード %d は 0 から 255 で指定してください", call, key);
    return false;
}

}  // namespace

void NoteKeyMessage(int virtualKey, int down, int repeat) {
    if (repeat) return;
    for (const auto& pair : VirtualKeyToScanTable)
        if (pair[0] == virtualKey) MarkKey(pair[1], down != 0);
}

void NoteKeyboardRefresh() {
    for (int k = 0; k < 256; ++k) MarkKey(k, (g_Input.keys[k] & 0x80) != 0);
}

void BeginInputFrame() {
    KeyEvents& e = g_KeyEvents;
    std::memcpy(e.press, e.pendingPress, sizeof e.press);
    std::memcpy(e.release, e.pendingRelease, sizeof e.release);
    std::memset(e.pendingPress, 0, sizeof e.pendingPress);
    std::memset(e.pendingRelease, 0, sizeof e.pendingRelease);
}

void ResetKeyEvents() {
    std::memset(&g_KeyEvents, 0, sizeof g_KeyEvents);
    g_KeyEvents.wheelTaken = g_Window.wheel;
}

int IsKeyPressed(int key) {
    ApiCallScope scope;
    if (!KeyInRange("IsKeyPressed", key)) return -1;
    return g_KeyEvents.press[key];
}

int IsKeyReleased(int key) {
    ApiCallScope scope;
    if (!KeyInRange("IsKeyReleased", key)) return -1;
    return g_KeyEvents.release[key];
}

int GetMouseWheel() {
    ApiCallScope scope;
    const int steps = g_Window.wheel - g_KeyEvents.wheelTaken;
    g_KeyEvents.wheelTaken = g_Window.wheel;
    return steps;
}

int GetPadAnalog(int pad, int* x, int* y) {
    ApiCallScope scope;
    if (!g_Library.initialised) return LogWrite("GetPadAnalog: ライブラリが初期化されていません\n");
    if (pad < 1 || pad > 16) return LogPrintf("GetPadAnalog: パッド番号 %d は 1 から 16 で指定してください", pad);
    if (pad > g_Input.padCount) return LogPrintf("GetPadAnalog: パッド %d はつながっていません", pad);
    UpdatePadState(pad - 1);
    const K_DIJOYSTATE& st = g_Input.pads[pad - 1].state;
    auto clamp = [](int v) { return v < -1000 ? -1000 : (v > 1000 ? 1000 : v); };
    if (x) *x = clamp(st.x);
    if (y) *y = clamp(st.y);
    return 0;
}
