// The public window settings: title, scale, a resizable frame, running in
// the background and a second instance. Each may be given before
// InitLibrary and takes effect at once on a live window.
#include <cmath>

#include "window/window.h"

// Each setter checks its arguments before storing anything, so a rejected call leaves the previous
// setting in place. Title and scale are kept in g_Window, the flags in g_WindowSettings. The
// title, scale and frame setters then apply the value if the window handle exists.
WindowSettings g_WindowSettings;

namespace {

// 0 or 1, else a log line.
bool IsFlag(const char* call, int flag) {
    if (flag == 0 || flag == 1) return true;
    LogPrintf("%s: %d は 0 か 1 で指定してください", call, flag);
    return false;
}

}  // namespace

int SetWindowTitle(const char* text) {
    ApiCallScope scope;
    if (CheckLibraryThread("SetWindowTitle") != 0) return -1;
    if (!text) return LogWrite("SetWindowTitle: タイトルがありません\n");
    PublicText title(text);
    // The limit counts bytes, not characters, and >= reserves one for the terminator: a 256-byte
    // buffer would take 255.
    if (title.length() >= static_cast<int>(sizeof g_Window.title))
        return LogPrintf("SetWindowTitle: タイトルが長すぎます ( %d バイト、%d バイトまで )", title.length(),
                         static_cast<int>(sizeof g_Window.title) - 1);
    StrCopy(g_Window.title, title.text());
    if (g_Window.hwnd) K_SetWindowTextA(g_Window.hwnd, g_Window.title);
    return 0;
}

int SetWindowScale(double x, double y) {
    ApiCallScope scope;
    if (CheckLibraryThread("SetWindowScale") != 0) return -1;
    // The negated form also rejects NaN, which fails both comparisons; x < 0.25 || x > 8.0 would
    // let it through.
    if (!(x >= 0.25 && x <= 8.0) || !(y >= 0.25 && y <= 8.0))
        return LogPrintf("SetWindowScale: 倍率 %g x %g は 0.25 から 8 で指定してください", x, y);
    g_Window.extendX = x;
    g_Window.extendY = y;
    if (g_Window.hwnd && g_Window.windowed) FitWindowToScreen();
    return 0;
}

int SetWindowResizable(int flag) {
    ApiCallScope scope;
    if (CheckLibraryThread("SetWindowResizable") != 0) return -1;
    if (!IsFlag("SetWindowResizable", flag)) return -1;
    g_WindowSettings.resizable = flag;
    // Outside windowed mode the flag is stored without touching the window's style.
    if (g_Window.hwnd && g_Window.windowed) ApplyWindowModeStyle();
    return 0;
}

int SetRunWhileInactive(int flag) {
    ApiCallScope scope;
    if (!IsFlag("SetRunWhileInactive", flag)) return -1;
    g_WindowSettings.runWhileInactive = flag;
    return 0;
}

int SetSecondInstanceAllowed(int flag) {
    ApiCallScope scope;
    if (!IsFlag("SetSecondInstanceAllowed", flag)) return -1;
    // Tested after the flag, so a value of 2 is reported as a bad flag even once the library is
    // initialised.
    if (g_Library.initialised) return LogWrite("SetSecondInstanceAllowed: InitLibrary の前に呼んでください\n");
    g_WindowSettings.secondInstanceAllowed = flag;
    return 0;
}
