// The on-screen log: up to 80 lines drawn over the frame with an edged font.
#include <cstring>

#include "font/font.h"
#include "graphics/graphics.h"
#include "window/window.h"

// Keeps rows of text and draws the non-empty ones at the left edge, one font height apart. Drawing
// makes sure that the state and the font exist first, so setup happens on demand. The font system
// is given the address of fontLost, and while that flag is 1 the next draw creates the font again.
ScreenLogState g_ScreenLog = {};

namespace {

// Creates the log's font when it does not exist (or was deleted).
int EnsureScreenLogFont() {
    ScreenLogState& s = g_ScreenLog;
    if (s.initialised == 0 && InitScreenLog() != 0) return -1;
    if (s.fontLost == 1) {
        s.font = CreateFontToHandle(nullptr, s.fontSize, 4, 1, -1, -1, 0, -1, -1);
        if (s.font == -1) return -1;
        s.fontLost = 0;
        SetFontLostFlag(s.font, &s.fontLost);
    }
    return 0;
}

}  // namespace

int InitScreenLog() {
    ScreenLogState& s = g_ScreenLog;
    if (g_GraphicsDevice.directDraw == nullptr || g_Window.hwnd == nullptr) return -1;
    if (s.initialised) return 0;
    // Set before EnsureScreenLogFont runs, because that function calls back here while the flag is
    // 0 and the two would recurse without end.
    s.initialised = 1;
    s.fontSize = 16;
    s.font = -1;
    s.fontLost = 1;
    EnsureScreenLogFont();
    s.visible = 0;
    s.settings[0] = 0;
    s.settings[1] = 4;
    s.settings[2] = 0;
    s.counters[0] = 0;
    s.counters[1] = 0;
    std::memset(s.lines, 0, sizeof s.lines);
    return 0;
}

int DrawScreenLog() {
    ScreenLogState& s = g_ScreenLog;
    if (EnsureScreenLogFont() != 0) return 0;
    int height = g_GraphicsDevice.height > 0 ? g_GraphicsDevice.height : 480;
    // A height of 480 with the 16-pixel font gives 30 rows; the limit of 80 is reached at 1280.
    int n = height / s.fontSize;
    if (n > 80) n = 80;
    const uint32_t white = MakeScreenColour(255, 255, 255), black = MakeScreenColour(0, 0, 0);
    for (int i = 0; i < n; ++i) {
        if (s.lines[i][0] == '\0') continue;
        char line[256];
        std::memcpy(line, s.lines[i], 255);
        // Ended by hand, so a row without a terminator in its first 255 bytes still draws as a
        // valid string.
        line[255] = '\0';
        DrawFontString(0, i * s.fontSize, line, white, s.font, black, 0);
    }
    return 0;
}

int EndScreenLog() {
    ScreenLogState& s = g_ScreenLog;
    if (s.initialised) {
        if (s.fontLost == 0) DeleteFontHandle(s.font);
        s.fontLost = 1;
        s.font = -1;
        s.initialised = 0;
    }
    return 0;
}
