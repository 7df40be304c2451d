// The main window: creation with its start-up checks, the window procedure,
// per-frame message processing, window and full-screen mode, shut-down.
#include "window/window.h"

#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel.h"

// Runs the main window from creation to shut-down around one shared state, g_Window.
// CreateMainWindow prepares that state, picks a timer and opens the window; after that
// PumpWindowMessages takes messages from the queue and the system hands them to MainWindowProc,
// which records activation, clicks, keys and closing in g_Window. Other modules are reached
// through g_WindowHooks, where a null entry is skipped or makes the request fail. The pump has to
// run on the thread that created the window, and it blocks while the window is inactive unless the
// program asked to run on. DestroyMainWindow posts a close and pumps until the window is gone.
WindowState g_Window = {};
WindowHooks g_WindowHooks = {};

namespace {

struct StyleEntry {
    uint32_t style, exStyle;
};
const StyleEntry kWindowStyles[11] = {
    {0x80CA0000u, 0x300}, {0x80080000u, 0x300}, {0x80080000u, 0x0},   {0x80CA0000u, 0x80},
    {0x80080000u, 0x80},  {0x80C80000u, 0x100}, {0x80CA0000u, 0x300}, {0x80CB0000u, 0x300},
    {0x81CB0000u, 0x300}, {0x80CA0000u, 0x100}, {0x0, 0x0},
};
constexpr int kStyleNumber = 0;
constexpr uint32_t kFullScreenStyle = 0x80000000u;
constexpr uint32_t kFullScreenExStyle = 0x8;
// As a filter for K_PeekMessageA, -1 selects messages posted to the thread and not to a window,
// among them the quit message.
K_HWND const kThreadMessages = reinterpret_cast<K_HWND>(static_cast<intptr_t>(-1));

// The scaled size is cut to whole pixels: 640 x 480 at 1.5 gives 960 x 720. In full screen
// GetWindowScale reports 1.0, so the size is unchanged.
void ClientSize(int* w, int* h) {
    int sw, sh, bits, hz;
    GetScreenSettings(&sw, &sh, &bits, &hz);
    double ex, ey;
    GetWindowScale(&ex, &ey);
    *w = static_cast<int>(sw * ex);
    *h = static_cast<int>(sh * ey);
}

void RefreshWindowRect() {
    if (g_Window.hwnd) K_GetWindowRect(g_Window.hwnd, &g_Window.windowRect);
}

void RefreshClientRect() {
    K_RECT rc;
    // The client rectangle starts at 0,0, so its origin is converted to screen coordinates and its
    // size added. A 640 x 480 area at 100,130 gives {100, 130, 740, 610}. On failure the last
    // known rectangle stays.
    if (!K_GetClientRect(g_Window.hwnd, &rc)) return;
    K_POINT p{0, 0};
    K_ClientToScreen(g_Window.hwnd, &p);
    g_Window.clientRect = {p.x, p.y, p.x + rc.right, p.y + rc.bottom};
}

// A mode of exactly this size among the display modes.
bool DisplayModeOfSizeExists(int w, int h) {
    if (g_WindowHooks.isDisplayModeOfSize) return g_WindowHooks.isDisplayModeOfSize(w, h) != 0;
    K_DEVMODEA m{};
    m.size = sizeof m;
    for (uint32_t i = 0; K_EnumDisplaySettingsA(nullptr, i, &m); ++i)
        if (m.bitsPerPel >= 16 && static_cast<int>(m.pelsWidth) == w && static_cast<int>(m.pelsHeight) == h)
            return true;
    return false;
}

// Resizes the window so that its client area is the screen size times the
// scale; the first time in window mode the window style is applied too.
void RefitWindow() {
    if (!g_Window.hwnd) return;
    int cw, ch;
    ClientSize(&cw, &ch);
    K_RECT rc;
    K_GetClientRect(g_Window.hwnd, &rc);
    // Resizing sends K_WM_SIZE, which leads back to this function. The nested call finds the size
    // already right, and that ends the recursion.
    if (rc.right != cw || rc.bottom != ch) {
        K_RECT want{0, 0, cw, ch};
        uint32_t style = static_cast<uint32_t>(K_GetWindowLongA(g_Window.hwnd, K_GWL_STYLE));
        uint32_t ex = static_cast<uint32_t>(K_GetWindowLongA(g_Window.hwnd, K_GWL_EXSTYLE));
        K_AdjustWindowRectEx(&want, style, 0, ex);
        K_SetWindowPos(g_Window.hwnd, nullptr, 0, 0, want.right - want.left, want.bottom - want.top,
                       K_SWP_NOMOVE | K_SWP_NOZORDER);
    }
    if (g_Window.windowed && !g_Window.styleApplied) {
        // Set before the call, because ApplyWindowModeStyle moves and sizes the window, which can
        // come back here through K_WM_SIZE and would otherwise apply the style again.
        g_Window.styleApplied = 1;
        ApplyWindowModeStyle();
    }
}

// The window style of window mode, with a sizing frame when resizable.
uint32_t WindowModeStyle(const StyleEntry& st) {
    return st.style | (g_WindowSettings.resizable ? K_WS_THICKFRAME | K_WS_MAXIMIZEBOX : 0u);
}

// ProcessWindowMessages holds while the window is in the background,
// unless the program asked to run on.
bool HoldWhileInactive() { return !g_Window.active && !g_WindowSettings.runWhileInactive; }

// Records the new state, then pauses or resumes the modules that depend on it. Losing activation
// can be reported twice, by K_WM_ACTIVATE and K_WM_ACTIVATEAPP, so the steps have to bear
// repetition.
void HandleActivate(int active, int minimized) {
    g_Window.active = active;
    // While CreateMainWindow is at work, opening and showing the window already send activation
    // messages; only the flag is taken from them and no hook is called.
    if (g_Window.creating) return;
    WindowHooks& h = g_WindowHooks;
    bool device = h.hasGraphicsDevice && h.hasGraphicsDevice();
    if (active) {
        g_Window.waitingInactive = 0;
        if (g_KeyInput.imeInUse) g_KeyInput.imeReopen = 1;
        if (g_Window.windowed && device) {
            // A non-zero result from presenting is taken as a lost device, and the device is then
            // restored.
            if (h.presentBackBuffer && h.presentBackBuffer() != 0 && h.restoreGraphicsDevice) h.restoreGraphicsDevice();
        }
        if (!g_Window.windowed && g_Library.initialised && !minimized) {
            if (h.restoreGraphicsDevice) h.restoreGraphicsDevice();
            g_Window.restorePending = 0;
        }
        if (h.resumeMovies) h.resumeMovies();
        if (h.reacquireInputDevices) h.reacquireInputDevices();
    } else if (!g_Window.windowed) {
        bool software = h.softwareRendering && h.softwareRendering();
        if (g_SystemInfo.systemCode >= 0x108 || software) {
            // A null mode returns the display to the desktop's stored settings before the window
            // is minimised.
            K_ChangeDisplaySettingsA(nullptr, 0);
            K_ShowWindow(g_Window.hwnd, K_SW_MINIMIZE);
        }
        if (!g_Window.windowed && device) {
            if (g_Window.dwmDisabled && g_Library.dwmEnableComposition) {
                reinterpret_cast<int32_t (*)(uint32_t)>(g_Library.dwmEnableComposition)(1);
                g_Window.dwmDisabled = 0;
            }
            // With a graphics device in full screen, the program can go on only if it registered a
            // function to rebuild its graphics. Otherwise the window is closed, and closeRequested
            // keeps a second deactivation from posting another close.
            if (!h.hasRestoreFunction || !h.hasRestoreFunction()) {
                LogWrite("復元関数が登録されていないため終了します\n");
                if (!g_Window.closeRequested) {
                    g_Window.closeRequested = 1;
                    K_PostMessageA(g_Window.hwnd, K_WM_CLOSE, 0, 0);
                }
            } else {
                if (h.pauseMovies) h.pauseMovies();
                g_Window.restorePending = 1;
            }
        }
    } else {
        if (h.pauseMovies) h.pauseMovies();
        if (h.reacquireInputDevices) h.reacquireInputDevices();
    }
    if (h.updatePadEffects) h.updatePadEffects();
}

void HandleDisplayChange(K_WPARAM wParam, K_LPARAM lParam) {
    // During a switch by ChangeWindowMode, and in full screen, the change is the program's own. It
    // is neither judged nor stored, so desktopW and desktopH keep describing the desktop.
    if (g_Window.windowed && !g_Window.switching) {
        int bits = static_cast<int>(wParam);
        int w = K_LOWORD(static_cast<uintptr_t>(lParam));
        int h = K_HIWORD(static_cast<uintptr_t>(lParam));
        int sw, sh, sbits, hz;
        GetScreenSettings(&sw, &sh, &sbits, &hz);
        bool differs = bits != g_Window.desktopBits || w != g_Window.desktopW || h != g_Window.desktopH;
        bool noRestore = !g_WindowHooks.hasRestoreFunction || !g_WindowHooks.hasRestoreFunction();
        // A changed desktop ends the program if its graphics cannot be rebuilt, if the new depth
        // is 24 bits, if it drops to 8 bits, or if the screen no longer fits. With a 1024 x 768
        // screen, a change to 800 x 600 closes it.
        if (differs && (noRestore || bits == 24 || (bits == 8 && g_Window.desktopBits != 8) || w < sw || h < sh)) {
            LogWrite("復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します\n");
            LogWrite("またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します\n");
            if (!g_Window.closeRequested) {
                g_Window.closeRequested = 1;
                K_PostMessageA(g_Window.hwnd, K_WM_CLOSE, 0, 0);
            }
        } else if (g_WindowHooks.restoreMovieSurfaces) {
            g_WindowHooks.restoreMovieSurfaces();
        }
        g_Window.desktopBits = bits;
        g_Window.desktopW = w;
        g_Window.desktopH = h;
    }
    // ChangeWindowMode waits for this flag, so it is set in full screen and during a switch too.
    g_Window.displayChanged = 1;
}

void AppendClick(int button, K_LPARAM lParam) {
    // A full log drops the new click and keeps the earlier ones.
    if (g_Window.clickCount >= CLICK_LOG_SIZE) return;
    ClickRecord& r = g_Window.clickLog[g_Window.clickCount++];
    r.button = button;
    // The cast to 16 bits brings back the sign, since a position can lie left of or above the
    // client area: 0xFFFB becomes -5.
    r.x = static_cast<int16_t>(K_LOWORD(static_cast<uintptr_t>(lParam)));
    r.y = static_cast<int16_t>(K_HIWORD(static_cast<uintptr_t>(lParam)));
}

// The control codes of the editing keys in the character buffer (KRLIB_CHAR_ in krlib/KrLib.h).
int EditingKeyCode(int virtualKey) {
    switch (virtualKey) {
    case K_VK_DELETE: return KRLIB_CHAR_DELETE;
    case K_VK_LEFT: return KRLIB_CHAR_LEFT;
    case K_VK_RIGHT: return KRLIB_CHAR_RIGHT;
    case K_VK_UP: return KRLIB_CHAR_UP;
    case K_VK_DOWN: return KRLIB_CHAR_DOWN;
    case K_VK_HOME: return KRLIB_CHAR_HOME;
    case K_VK_END: return KRLIB_CHAR_END;
    case K_VK_INSERT: return KRLIB_CHAR_INSERT;
    case K_VK_PRIOR: return KRLIB_CHAR_PAGE_UP;
    case K_VK_NEXT: return KRLIB_CHAR_PAGE_DOWN;
    default: return 0;
    }
}

// MainWindowProc turns 10 into 13 before asking, which is why 10 is absent here. Other codes below
// 32 are dropped.
bool StoredControlCode(int c) {
    return c == 1 || c == 3 || c == 8 || c == 9 || c == 13 || c == 16 || c == 22 || c == 24 || c == 27;
}

}  // namespace

// ================================================================ settings
void FitWindowToScreen() { RefitWindow(); }

// Starts from 640 x 480, 16 bits and 60 Hz, lets the program's size replace that in window mode,
// then passes the result to the graphics hook, which has the last word. Any output may be null.
void GetScreenSettings(int* width, int* height, int* bits, int* refreshRate) {
    int w = 640, h = 480, b = 16, hz = 60;
    if (g_Window.windowed && g_WindowSettings.screenWidth > 0 && g_WindowSettings.screenHeight > 0) {
        w = g_WindowSettings.screenWidth;
        h = g_WindowSettings.screenHeight;
    }
    if (g_WindowHooks.getScreenSettings) g_WindowHooks.getScreenSettings(&w, &h, &b, &hz);
    if (width) *width = w;
    if (height) *height = h;
    if (bits) *bits = b;
    if (refreshRate) *refreshRate = hz;
}

void GetWindowScale(double* x, double* y) {
    double ex = g_Window.extendX > 0 ? g_Window.extendX : 1.0;
    double ey = g_Window.extendY > 0 ? g_Window.extendY : 1.0;
    if (!g_Window.windowed) ex = ey = 1.0;
    if (x) *x = ex;
    if (y) *y = ey;
}

// ================================================================ mode switch
int ChangeWindowMode(int windowed) {
    ApiCallScope scope;
    if (CheckLibraryThread("ChangeWindowMode") != 0) return -1;
    LogWrite("ChangeWindowMode実行 \n");
    windowed = windowed ? 1 : 0;
    if (windowed == g_Window.windowed) return 0;

    int w, h, bits, hz;
    GetScreenSettings(&w, &h, &bits, &hz);
    if (g_Window.hwnd) {
        // A live switch needs the graphics module's screen-mode change.
        if (!g_WindowHooks.changeScreenMode) return -1;
        if (!windowed) {
            bool emulationOff = g_WindowHooks.emulation320Disabled && g_WindowHooks.emulation320Disabled();
            bool is320 = w == 320 && h == 240;
            // Full screen needs a display mode of exactly the screen's size. 320 x 240 is the
            // exception: unless its emulation is disabled it is accepted without one, and it is
            // shown through a 640 x 480 mode.
            if (!DisplayModeOfSizeExists(w, h) && (!is320 || emulationOff)) return -1;
            if (is320) {
                if (g_WindowHooks.setForced320x240) g_WindowHooks.setForced320x240(1);
                w = 640;
                h = 480;
            }
        }
    }

    g_Window.modeSetByCall = 1;
    // Cleared before the mode changes, so that the wait below cannot be satisfied by an earlier
    // display change.
    g_Window.displayChanged = 0;
    g_Window.windowed = windowed;
    LogWrite(windowed ? "ウインドウモードフラグが立てられました\n" : "ウインドウモードフラグが倒されました\n");
    if (!g_Window.hwnd) return 0;

    // While this is set, HandleDisplayChange does not close the program or overwrite the desktop
    // size, and K_WM_MOVE leaves clientRect alone. It must stay set until the wait is over,
    // because the messages arrive during that wait.
    g_Window.switching = 1;
    ApplyWindowModeStyle();
    int result = g_WindowHooks.changeScreenMode(w, h, bits, hz, 1);
    // Wait for the display change; a mode change that brings none (the
    // desktop mode stays) must not hold the program for ever.
    uint32_t start = K_timeGetTime();
    while (!g_Window.displayChanged) {
        if (PumpWindowMessages() == -1) break;
        // The unsigned difference stays right when the timer wraps, and after 2 seconds the wait
        // is given up.
        if (K_timeGetTime() - start >= 2000) break;
        K_Sleep(1);
    }
    g_Window.switching = 0;
    if (!windowed) g_Window.fullScreenMenuCount = 0;
    return result;
}

// Follows g_Window.windowed, so that flag has to be set first. In window mode the window is
// centred on the stored desktop size with a frame around the scaled client area; in full screen it
// is placed at 0,0 above the others.
void ApplyWindowModeStyle() {
    K_HWND hwnd = g_Window.hwnd;
    if (!hwnd) return;
    // Setting the style replaces all its bits, so the visible bit is read first and put back.
    // Without it a window on show would be marked hidden.
    uint32_t visible = K_IsWindowVisible(hwnd) ? K_WS_VISIBLE : 0;
    int sw, sh, bits, hz;
    GetScreenSettings(&sw, &sh, &bits, &hz);
    if (g_Window.windowed) {
        LogWrite("ウインドウスタイルをウインドウモード用に変更します... ");
        const StyleEntry& st = kWindowStyles[kStyleNumber];
        K_SetWindowLongA(hwnd, K_GWL_EXSTYLE, static_cast<int32_t>(st.exStyle));
        K_SetWindowLongA(hwnd, K_GWL_STYLE, static_cast<int32_t>(WindowModeStyle(st) | visible));
        int cw, ch;
        ClientSize(&cw, &ch);
        K_RECT rc{0, 0, cw, ch};
        K_AdjustWindowRectEx(&rc, st.style, 0, st.exStyle);
        int ww = rc.right - rc.left, wh = rc.bottom - rc.top;
        // A 656 x 519 window on a 1920 x 1080 desktop goes to 632,280. A window larger than the
        // desktop gets a negative position, which the step below corrects by as much as the client
        // corner lies outside.
        int x = (g_Window.desktopW - ww) / 2, y = (g_Window.desktopH - wh) / 2;
        K_SetWindowPos(hwnd, K_HWND_NOTOPMOST, x, y, ww, wh, 0);
        // Keep the client area's top-left corner on the desktop.
        K_POINT p{0, 0};
        K_ClientToScreen(hwnd, &p);
        int dx = p.x < 0 ? -p.x : 0, dy = p.y < 0 ? -p.y : 0;
        if (dx || dy) K_SetWindowPos(hwnd, nullptr, x + dx, y + dy, 0, 0, K_SWP_NOSIZE | K_SWP_NOZORDER);
        ApplyMouseVisible(1);
        LogWrite("完了\n");
    } else {
        LogWrite("ウインドウスタイルをフルスクリーンモード用に変更します... ");
        K_SetWindowLongA(hwnd, K_GWL_EXSTYLE, static_cast<int32_t>(kFullScreenExStyle));
        K_SetWindowLongA(hwnd, K_GWL_STYLE, static_cast<int32_t>(kFullScreenStyle | visible));
        K_ShowWindow(hwnd, K_SW_SHOW);
        K_UpdateWindow(hwnd);
        K_SetWindowPos(hwnd, K_HWND_TOPMOST, 0, 0, sw, sh, K_SWP_NOREDRAW);
        ApplyMouseVisible(0);
        LogWrite("完了\n");
    }
    K_SetActiveWindow(hwnd);
    K_PostMessageA(hwnd, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(hwnd), K_HTCLIENT);
}

// A flag of 0 or 1 sets the wish and returns early if it is already in force. -1 keeps the wish
// and applies it again even so, which PumpWindowMessages uses in full screen.
int ApplyMouseVisible(int flag) {
    if (flag != -1) g_Window.mouseWanted = flag ? 1 : 0;
    int want = g_Window.mouseWanted;
    if (flag != -1 && g_Window.mouseShown == want) return 0;
    if (want) {
        // The system keeps a display count and shows the cursor while it is 0 or more. One call
        // may not be enough to cross that line, so both loops run until the count has the right
        // sign.
        while (K_ShowCursor(1) < 0) {
        }
        K_SetCursor(K_LoadCursorA(nullptr, K_IDC_ARROW));
    } else {
        while (K_ShowCursor(0) >= 0) {
        }
    }
    if (g_Window.hwnd) K_PostMessageA(g_Window.hwnd, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(g_Window.hwnd), 1);
    g_Window.mouseShown = want;
    return 0;
}

// ================================================================ creation
namespace {

// Clears the window state, keeping the program's settings, and drops a quit
// message an earlier window left, so that it does not end this one.
void ResetWindowState() {
    // What the program may set before the window exists is copied aside and put back after the
    // memset. A new setting of that kind must be added here, or it is lost when the window is
    // created.
    WindowState kept = g_Window;
    std::memset(&g_Window, 0, sizeof g_Window);
    g_Window.windowed = kept.windowed;
    g_Window.modeSetByCall = kept.modeSetByCall;
    std::memcpy(g_Window.className, kept.className, sizeof g_Window.className);
    std::memcpy(g_Window.title, kept.title, sizeof g_Window.title);
    g_Window.extendX = kept.extendX;
    g_Window.extendY = kept.extendY;

    K_HMODULE user32 = K_LoadLibraryA("user32");
    g_Window.updateLayeredWindow =
        user32 ? reinterpret_cast<void*>(K_GetProcAddress(user32, "UpdateLayeredWindow")) : nullptr;
    K_MSG stale;
    while (K_PeekMessageA(&stale, kThreadMessages, K_WM_QUIT, K_WM_QUIT, K_PM_REMOVE)) {
    }

    // The class is named after the title unless the program named it.
    g_Window.className[259] = g_Window.title[259] = '\0';
    if (!g_Window.className[0]) std::strcpy(g_Window.className, g_Window.title[0] ? g_Window.title : "K123987R");
    g_Window.instance = K_GetModuleHandleA(nullptr);
    // PumpWindowMessages compares its caller with this thread, so it has to be the one that goes
    // on to create the window.
    g_Window.windowThread = K_GetCurrentThreadId();
}

// Logs the memory totals and reads the desktop's size and depth.
void ReadMemoryAndDesktop() {
    K_MEMORYSTATUSEX mem{};
    // The call fails unless the structure's size is filled in first.
    mem.length = sizeof mem;
    K_GlobalMemoryStatusEx(&mem);
    g_SystemInfo.memoryTotal = mem.totalPhys;
    g_SystemInfo.memoryAvailable = mem.availPhys;
    LogPrintf("メモリ総量:%.2fMB  空きメモリ領域:%.2fMB ", mem.totalPhys / 1048576.0, mem.availPhys / 1048576.0);
    char debug[64];
    std::snprintf(debug, sizeof debug, "%.2fMB\n", mem.availPhys / 1048576.0);
    K_OutputDebugStringA(debug);

    // Read before the window is opened, since its position is worked out from these values.
    g_Window.desktopW = K_GetSystemMetrics(K_SM_CXSCREEN);
    g_Window.desktopH = K_GetSystemMetrics(K_SM_CYSCREEN);
    g_Window.desktopBits = K_GetDesktopDepth();
}

// Sets the multimedia timer to its finest period, then, when there is a
// performance counter, counts for up to a second how often each clock
// changes and keeps the one that changes more often.
void ChooseTimer() {
    int64_t freq = 0;
    g_Library.perfCounterAvailable = K_QueryPerformanceFrequency(&freq) && freq != 0 ? 1 : 0;
    g_Library.perfFrequency = freq;
    K_TIMECAPS caps{};
    if (K_timeGetDevCaps(&caps, sizeof caps) == 0) {
        if (g_SystemInfo.timerPeriodMin) K_timeEndPeriod(g_SystemInfo.timerPeriodMin);
        g_SystemInfo.timerPeriodMin = caps.periodMin;
        K_timeBeginPeriod(caps.periodMin);
    }

    g_Window.timerChoice = g_Library.perfCounterAvailable;
    if (!g_Library.perfCounterAvailable) return;
    LogWrite("タイマーの精度を検査します\n");
    // Both clocks are read in the same loop and their changes counted. It stops when either has
    // changed 60 times, so a performance counter that differs on every round ends it long before
    // the second is over.
    uint32_t start = K_timeGetTime(), lastTime = start;
    int64_t lastCount = 0;
    K_QueryPerformanceCounter(&lastCount);
    int mmChanges = 0, pcChanges = 0;
    for (;;) {
        if (PumpWindowMessages() == -1) break;
        uint32_t t = K_timeGetTime();
        int64_t c = 0;
        K_QueryPerformanceCounter(&c);
        if (t != lastTime) ++mmChanges;
        if (c != lastCount) ++pcChanges;
        lastTime = t;
        lastCount = c;
        if (mmChanges >= 60 || pcChanges >= 60 || t - start >= 1000) break;
    }
    LogPrintf("精度結果 更新回数 マルチメディアタイマー：%d  パフォーマンスカウンター：%d", mmChanges, pcChanges);
    LogWrite(" ");
    // A tie keeps the performance counter. Clearing perfCounterAvailable is what moves
    // GetNowMicroseconds to the millisecond timer.
    if (mmChanges > pcChanges) {
        LogPrintf("マルチメディアタイマーを使用します タイマー分解能 : %d.00 ms ",
                  static_cast<int>(g_SystemInfo.timerPeriodMin));
        g_Library.perfCounterAvailable = 0;
        g_Window.timerChoice = 0;
    } else {
        LogPrintf("パフォーマンスカウンターを使用します タイマー分解能 : %lf KHz ",
                  static_cast<double>(g_Library.perfFrequency) / 1000.0);
    }
    LogWrite(" ");
}

// The random seed, no screen saver while the program runs, and the
// character set from the OEM code page unless the program chose one.
void SetProcessDefaults() {
    g_Window.randomSeed = K_timeGetTime() & 0x7FFFFFFFu;
    // This setting belongs to the whole system and not to this window; DestroyMainWindow switches
    // the screen saver back on.
    K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 0, nullptr, K_SPIF_SENDCHANGE);
    if (g_CharSet == 0) {
        switch (K_GetOEMCP()) {
        case 949: g_CharSet = 2; break;
        case 950: g_CharSet = 3; break;
        case 936: g_CharSet = 4; break;
        default: g_CharSet = 1; break;
        }
    }
}

// -1 when a window of the same class already runs (a second instance),
// unless the program allowed a second instance.
int CheckSecondInstance() {
    if (g_WindowSettings.secondInstanceAllowed) {
        LogWrite("ソフトの二重起動は許可されています\n");
        return 0;
    }
    LogWrite("ソフトの二重起動検査... ");
    // The search is by class name, so it must come before this program opens its own window, which
    // it would otherwise find. Since the name comes from the title by default, two programs with
    // the same title count as one.
    if (K_FindWindowA(g_Window.className, nullptr)) {
        LogWrite("二重起動されています、ソフトを終了します\n");
        return -1;
    }
    LogWrite("二重起動はされていませんでした\n");
    return 0;
}

int RegisterMainWindowClass() {
    K_WNDCLASSEXA wc{};
    wc.size = sizeof wc;
    wc.style = K_CS_HREDRAW | K_CS_VREDRAW;
    wc.wndProc = MainWindowProc;
    wc.instance = g_Window.instance;
    wc.icon = K_LoadIconA(g_Window.instance, K_IDI_APPLICATION);
    wc.cursor = K_LoadCursorA(nullptr, K_IDC_ARROW);
    // With an empty brush the system does not erase the background, which leaves the client area
    // to the K_WM_PAINT code and the graphics module.
    wc.background = K_GetNullBrush();
    wc.className = g_Window.className;
    wc.iconSmall = wc.icon;
    LogWrite("ウインドウクラスを登録します... ");
    if (!K_RegisterClassExA(&wc)) return LogWrite("ウインドウクラスの登録に失敗しました\n");
    LogWrite("登録に成功しました\n");
    return 0;
}

// The window itself: in window mode centred on the desktop with the
// client area of the screen size, in full screen covering the screen.
K_HWND OpenMainWindow() {
    if (!g_Window.title[0]) std::strcpy(g_Window.title, "KrLib");
    int sw, sh, bits, hz;
    GetScreenSettings(&sw, &sh, &bits, &hz);
    if (!g_Window.windowed) {
        LogWrite("フルスクリーンモード用のウインドウを作成します\n");
        return K_CreateWindowExA(kFullScreenExStyle, g_Window.className, g_Window.title, kFullScreenStyle, 0, 0, sw, sh,
                                 nullptr, nullptr, g_Window.instance, nullptr);
    }
    LogWrite("ウインドウモード起動用のウインドウを作成します\n");
    const StyleEntry& st = kWindowStyles[kStyleNumber];
    // The window starts visible only if ChangeWindowMode was called; otherwise ShowMainWindow
    // shows it a little later.
    uint32_t style = WindowModeStyle(st) | (g_Window.modeSetByCall ? K_WS_VISIBLE : 0);
    int cw, ch;
    ClientSize(&cw, &ch);
    K_RECT rc{0, 0, cw, ch};
    K_AdjustWindowRectEx(&rc, st.style, 0, st.exStyle);
    int ww = rc.right - rc.left, wh = rc.bottom - rc.top;
    int x = rc.left + (g_Window.desktopW - ww) / 2, y = rc.top + (g_Window.desktopH - wh) / 2;
    return K_CreateWindowExA(st.exStyle, g_Window.className, g_Window.title, style, x, y, ww, wh, nullptr, nullptr,
                             g_Window.instance, nullptr);
}

// Shows the new window active and in front, hides the cursor in full
// screen and turns the input method off.
void ShowMainWindow(K_HWND hwnd) {
    K_ShowWindow(hwnd, K_SW_SHOW);
    K_UpdateWindow(hwnd);
    g_Window.closeRequested = 0;
    g_Window.destroyed = 0;
    g_Window.active = 1;
    if (!g_Window.windowed) {
        LogWrite("カーソルを不可視にしました\n");
        K_SetCursor(nullptr);
    }

    LogWrite("ＩＭＥを無効にしました\n");
    if (!g_KeyInput.imeInUse) K_WINNLSEnableIME(hwnd, 0);

    if (g_Window.windowed) RefreshClientRect();
    // ResetWindowState left 0 here, which in full screen equals the wanted state.
    // ApplyMouseVisible would return early and leave the cursor showing; -1 matches neither state.
    g_Window.mouseShown = -1;  // nothing applied yet
    ApplyMouseVisible(g_Window.windowed ? 1 : 0);
    g_Window.ending = 0;
    K_BringWindowToTop(hwnd);
    // On the first call in window mode this also applies the window style, because styleApplied is
    // still 0.
    RefitWindow();
}

}  // namespace

// The order matters: the state is cleared before anything is stored in it, the desktop is measured
// before the window is centred, and the search for a second instance comes before the window
// opens. Any failure sets quit, so later calls to PumpWindowMessages return -1.
int CreateMainWindow() {
    ResetWindowState();
    ReadMemoryAndDesktop();
    ChooseTimer();
    SetProcessDefaults();
    if (CheckSecondInstance() != 0 || RegisterMainWindowClass() != 0) {
        g_Window.quit = 1;
        return -1;
    }

    // Opening and showing the window call MainWindowProc before this function returns. The flag
    // makes HandleActivate skip the hooks until the window is complete.
    g_Window.creating = 1;
    K_HWND hwnd = OpenMainWindow();
    if (!hwnd) {
        LogWrite("ウインドウの作成に失敗しました\n");
        K_UnregisterClassA(g_Window.className, g_Window.instance);
        g_Window.creating = 0;
        g_Window.quit = 1;
        return -1;
    }
    LogWrite("ウインドウの作成に成功しました\n");
    g_Window.hwnd = hwnd;
    // Messages sent during creation could not fill windowRect, because hwnd was not yet stored.
    RefreshWindowRect();
    ShowMainWindow(hwnd);
    g_Window.creating = 0;
    return 0;
}

int BringMainWindowToFront(int topmost) {
    K_HWND hwnd = g_Window.hwnd;
    if (!hwnd) return -1;
    uint32_t foreground = K_GetWindowThreadProcessId(K_GetForegroundWindow(), nullptr);
    // The system normally refuses to let a background program take the foreground. Sharing input
    // with the foreground thread and setting the lock time to 0 lifts that for the one call; the
    // old time is put back and the threads are separated again afterwards.
    K_AttachThreadInput(g_Window.windowThread, foreground, 1);
    uint32_t timeout = 0;
    K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
    K_SetForegroundWindow(hwnd);
    K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(timeout)),
                            0);
    K_AttachThreadInput(g_Window.windowThread, foreground, 0);
    if (topmost) K_SetWindowPos(hwnd, K_HWND_TOPMOST, 0, 0, 0, 0, K_SWP_NOMOVE | K_SWP_NOSIZE | K_SWP_NOREDRAW);
    return 0;
}

// ================================================================ window procedure
K_LRESULT MainWindowProc(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    WindowHooks& h = g_WindowHooks;
    switch (message) {
    case K_WM_MOVE:
        RefreshWindowRect();
        if (g_Window.windowed && !g_Window.switching) {
            K_RECT rc;
            K_GetClientRect(hwnd, &rc);
            // The halves are signed, because a window on a monitor left of or above the main one
            // has negative coordinates.
            int x = static_cast<int16_t>(K_LOWORD(static_cast<uintptr_t>(lParam)));
            int y = static_cast<int16_t>(K_HIWORD(static_cast<uintptr_t>(lParam)));
            g_Window.clientRect = {x, y, x + rc.right, y + rc.bottom};
            if (h.drawTargetIsFront && h.drawTargetIsFront() && h.reselectMask) h.reselectMask();
            if (h.reapplyDrawArea) h.reapplyDrawArea();
        }
        break;
    case K_WM_SIZE:
        // Leaving out the maximised state keeps RefitWindow from shrinking a window that was just
        // maximised.
        RefreshWindowRect();
        // A resizable window keeps the size it was given; the picture is scaled into it.
        if (wParam != K_SIZE_MAXIMIZED && !g_WindowSettings.resizable) RefitWindow();
        break;
    case K_WM_MOVING:
        RefreshWindowRect();
        // Writing the present rectangle over the proposed one keeps a full-screen window where it
        // is.
        if (!g_Window.windowed && lParam) *reinterpret_cast<K_RECT*>(lParam) = g_Window.windowRect;
        break;
    case K_WM_ACTIVATE: HandleActivate(K_LOWORD(wParam) != 0, K_HIWORD(wParam) != 0); break;
    case K_WM_ACTIVATEAPP:
        // Only deactivation is handled here, as K_WM_ACTIVATE brings the minimised state that
        // reactivation needs.
        if (wParam == 0) HandleActivate(0, 0);
        break;
    case K_WM_PAINT: {
        K_PAINTSTRUCT ps;
        // Begin and end are called in full screen too, since they mark the area as drawn. Without
        // them the system would keep sending paint messages.
        K_BeginPaint(hwnd, &ps);
        if (g_Window.windowed) {
            // Keeps WaitWhileInactive from blocking when a paint hook reaches it, which would
            // leave the paint unfinished.
            g_Window.painting = 1;
            if (!g_Library.initialised) {
                if (ps.paint.right > ps.paint.left && ps.paint.bottom > ps.paint.top)
                    K_FillWindowRect(hwnd, &ps.paint, 0);
            } else if (h.drawTargetIsBack && h.drawTargetIsBack() && h.presentScreenRect) {
                h.presentScreenRect(&ps.paint);
            }
            g_Window.painting = 0;
        }
        K_EndPaint(hwnd, &ps);
        break;
    }
    case K_WM_CLOSE:
        LogWrite("ウインドウを閉じようとしています\n");
        K_DestroyWindow(hwnd);
        // An ending already recorded is kept. The function returns 0 here because the window has
        // been destroyed, and the default handling would try to close it again.
        if (g_Window.ending == 0) g_Window.ending = 4;
        return 0;
    case K_WM_DESTROY:
        LogWrite("ウインドウが破棄されようとしています\n");
        g_Window.destroyed = 1;
        K_PostQuitMessage(0);
        // From here on PumpWindowMessages returns -1, which is how the program learns that it
        // should end.
        g_Window.quit = 1;
        LogWrite("ソフトを終了する準備が整いました\n");
        break;
    case K_WM_DISPLAYCHANGE: HandleDisplayChange(wParam, lParam); break;
    case K_WM_NCHITTEST:
        if (!g_Window.windowed && h.hasGraphicsDevice && h.hasGraphicsDevice() &&
            static_cast<int16_t>(K_HIWORD(static_cast<uintptr_t>(lParam))) < 8)
            return K_HTMENU;
        break;
    case K_WM_LBUTTONDOWN:
    case K_WM_RBUTTONDOWN:
    case K_WM_MBUTTONDOWN:
    case K_WM_SETCURSOR:
    case K_WM_MOUSEMOVE:
    case K_WM_LBUTTONUP:
    case K_WM_RBUTTONUP:
    case K_WM_MBUTTONUP:
        if (message == K_WM_LBUTTONDOWN) AppendClick(1, lParam);
        if (message == K_WM_RBUTTONDOWN) AppendClick(2, lParam);
        if (message == K_WM_MBUTTONDOWN) AppendClick(4, lParam);
        if (g_Window.mouseShown == 0) {
            // Mouse messages can bring a hidden cursor back into view, so it is removed again each
            // time.
            K_SetCursor(nullptr);
            while (K_ShowCursor(0) >= 0) {
            }
        }
        break;
    case K_WM_MOUSEWHEEL:
        // Only the direction counts: any positive movement adds one step and anything else takes
        // one away.
        if (static_cast<int16_t>(K_HIWORD(wParam)) > 0) ++g_Window.wheel;
        else --g_Window.wheel;
        break;
    case K_WM_KEYDOWN:
    case K_WM_KEYUP:
    case K_WM_SYSKEYDOWN:
    case K_WM_SYSKEYUP: {
        const bool down = message == K_WM_KEYDOWN || message == K_WM_SYSKEYDOWN;
        // Bit 30 of lParam tells that the key was already down, so the last argument is 1 for
        // automatic repeats and 0 for a first press or a release.
        if (h.keyMessage) h.keyMessage(static_cast<int>(wParam), down ? 1 : 0, down && (lParam & (1 << 30)) ? 1 : 0);
        // The editing keys have no character of their own: they are stored as control codes.
        if (message == K_WM_KEYDOWN) {
            const int code = EditingKeyCode(static_cast<int>(wParam));
            if (code) PushInputChar(code);
        }
        break;
    }
    case K_WM_CHAR: {
        int c = static_cast<int>(wParam & 0xFF);
        if (c == 10) c = 13;
        // A two-byte character arrives as two messages, one for each byte. Both pass, because in
        // CP932 lead and trail bytes are 32 or more.
        if (c >= 32 || StoredControlCode(c)) PushInputChar(c);
        break;
    }
    case K_WM_SYSCOMMAND:
        // Returning without the default handling stops the screen saver and the monitor's power
        // saving. The system uses the low four bits of wParam itself, so they are masked off.
        if ((wParam & 0xFFF0) == K_SC_SCREENSAVE || (wParam & 0xFFF0) == K_SC_MONITORPOWER) return 1;
        break;
    case K_WM_IME_STARTCOMPOSITION:
    case K_WM_IME_ENDCOMPOSITION:
    case K_WM_IME_COMPOSITION:
    case K_WM_IME_SETCONTEXT:
    case K_WM_IME_NOTIFY: return HandleImeMessage(hwnd, message, wParam, lParam);
    case K_MM_MCINOTIFY:
        if (h.midiNotify) h.midiNotify(wParam, lParam);
        break;
    case 0x46F: g_Window.f10Flag = wParam == 1 ? 1 : 0; break;
    case 0x470: g_Window.secondKeyFlag = wParam == 1 ? 1 : 0; break;
    default: break;
    }
    return K_DefWindowProcA(hwnd, message, wParam, lParam);
}

// ================================================================ per-frame processing
// One pass of the pump takes at most kPassMessages messages and each timer's
// message once; what comes beyond that waits for the next pass. Without the
// bound a source that keeps posting, or a timer whose handler outlasts its
// period (a front-screen present slower than the 32 ms timer), would keep
// the pass going for ever. A timer that comes again is passed over (a
// timer's message is the least urgent) for the messages behind it, such as
// keys whose state the pass has already seen change.
namespace {

constexpr int kPassMessages = 256;
constexpr int kPassTimers = 8;

struct PassBound {
    int taken = 0;
    int timerCount = 0;
    K_MSG timers[kPassTimers] = {};
    bool reached = false;

    bool TimerTaken(const K_MSG& msg) const {
        for (int i = 0; i < timerCount; ++i)
            if (timers[i].hwnd == msg.hwnd && timers[i].wParam == msg.wParam) return true;
        return false;
    }
    // Whether msg, looked at and not yet removed, may be taken in this pass.
    bool Admits(const K_MSG& msg) const {
        // Once 256 messages are taken, nothing more is admitted. A timer is also refused if it has
        // had its turn or if eight different ones are noted, which is why Note can write to timers
        // without a check of its own.
        if (taken >= kPassMessages) return false;
        return msg.message != K_WM_TIMER || (timerCount < kPassTimers && !TimerTaken(msg));
    }
    void Note(const K_MSG& msg) {
        ++taken;
        if (msg.message == K_WM_TIMER) timers[timerCount++] = msg;
    }
};

// Takes into msg the first message that filter and the range fmin..fmax give
// when the bound admits it.
bool TakeAdmitted(K_MSG* msg, K_HWND filter, uint32_t fmin, uint32_t fmax, PassBound* bound) {
    // The message is looked at before it is removed, so one that is refused stays in the queue for
    // the next pass.
    if (!K_PeekMessageA(msg, filter, fmin, fmax, K_PM_NOREMOVE) || !bound->Admits(*msg)) return false;
    if (!K_PeekMessageA(msg, filter, fmin, fmax, K_PM_REMOVE)) return false;
    bound->Note(*msg);
    return true;
}

// Takes the next message of the window's thread into msg when the pass's
// bound admits it; false when there is none or the bound is reached.
bool TakeMessage(K_MSG* msg, PassBound* bound) {
    const K_HWND filters[] = {nullptr, kThreadMessages, g_Window.hwnd};
    for (int i = 0; i < (g_Window.hwnd ? 3 : 2); ++i) {
        if (!K_PeekMessageA(msg, filters[i], 0, 0, K_PM_NOREMOVE)) continue;
        if (TakeAdmitted(msg, filters[i], 0, 0, bound)) return true;
        // A refused timer would hide what lies behind it, so the ranges below and above the timer
        // message are tried next. Only if both are empty, or the count is used up, is the pass
        // declared full.
        if (msg->message == K_WM_TIMER && bound->taken < kPassMessages &&
            (TakeAdmitted(msg, filters[i], 0, K_WM_TIMER - 1, bound) ||
             TakeAdmitted(msg, filters[i], K_WM_TIMER + 1, 0xFFFFFFFFu, bound)))
            return true;
        bound->reached = true;
        return false;
    }
    return false;
}

}  // namespace

// Handles waiting messages, then gives the other modules their turn for the frame. Returns -1 once
// the program is ending and 0 otherwise. While the window is inactive and the program did not ask
// to run on, it does not return to the window's thread until the window is activated, closing or
// gone.
int PumpWindowMessages() {
    // keyInputProcess may call back into this function; such a call returns at once instead of
    // starting a second pass.
    if (g_Window.reentry) return 0;
    if (!g_Window.hwnd) return g_Window.quit ? -1 : 0;
    WindowHooks& h = g_WindowHooks;
    bool onThread = K_GetCurrentThreadId() == g_Window.windowThread;
    bool singleCpu = g_SystemInfo.processorCount <= 1;

    PassBound bound;
    for (;;) {
        if (HoldWhileInactive()) {
            if (!g_Window.waitingInactive) {
                g_Window.waitingInactive = 1;
                g_Window.inactiveSince = GetNowMilliseconds();
            }
            K_Sleep(1);
            bound = PassBound{};  // holding, each round is a pass of its own
        }
        bool found = false;
        int count = 0;
        K_MSG msg;
        for (;;) {
            if (!TakeMessage(&msg, &bound)) break;
            found = true;
            if (msg.message == K_WM_ACTIVATEAPP && g_Window.windowed) g_Window.active = msg.wParam != 0;
            if (g_Window.quit) break;
            if (msg.message == K_WM_QUIT) g_Window.quit = 1;
            K_TranslateMessage(&msg);
            K_DispatchMessageA(&msg);
            // After five messages the activation state is looked at again, so a window that went
            // inactive in the middle of a long queue starts holding soon.
            if (++count >= 5) break;
        }
        if (HoldWhileInactive()) {
            if (singleCpu && h.soundService) h.soundService();
            if (h.updateMovies) h.updateMovies();
            K_Sleep(24);
        }
        if (g_Window.quit) break;
        // The pass ends when the queue is empty or the bound is reached, provided the window is
        // not holding. closeRequested overrides the hold, or DestroyMainWindow would wait for ever
        // on a window in the background.
        if ((!HoldWhileInactive() || g_Window.closeRequested) && (!found || bound.reached)) break;
        // A caller on another thread cannot take the window's messages, so for it one round is
        // enough.
        if (!onThread) break;
    }
    if (g_Window.active) g_Window.waitingInactive = 0;

    if (onThread && !g_Window.windowed && !g_Window.quit) {
        bool device = h.hasGraphicsDevice && h.hasGraphicsDevice();
        K_POINT p{0, 0};
        if (device) K_GetCursorPos(&p);
        // With a graphics device, the cursor is left alone in the top rows, 0 to 60, and its
        // wanted state is applied again below them.
        if (!device || p.y > 60) ApplyMouseVisible(-1);
    }

    if (singleCpu && h.soundService) h.soundService();
    if (h.midiNotifyService) h.midiNotifyService();
    if (h.updateKeyboardState) h.updateKeyboardState();
    if (h.updatePadEffects) h.updatePadEffects();
    if (h.keyInputProcess) {
        g_Window.reentry = 1;
        h.keyInputProcess();
        g_Window.reentry = 0;
    }
    return g_Window.quit ? -1 : 0;
}

int WaitWhileInactive() {
    if (!g_Window.hwnd || !HoldWhileInactive() || g_Window.painting) return 0;
    // The pump already holds by itself; the loop covers the cases where it returns early, such as
    // a call from another thread or from inside keyInputProcess.
    while (HoldWhileInactive() && !g_Window.quit) {
        if (PumpWindowMessages() == -1) break;
    }
    return 0;
}

// ================================================================ shut-down
int DestroyMainWindow() {
    K_HWND hwnd = g_Window.hwnd;
    if (!hwnd) return 0;
    K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 1, nullptr, K_SPIF_SENDCHANGE);
    K_WINNLSEnableIME(hwnd, 1);

    g_Window.mouseWanted = 1;
    if (g_Window.mouseShown != 1) {
        while (K_ShowCursor(1) < 0) {
        }
        K_PostMessageA(hwnd, K_WM_SETCURSOR, reinterpret_cast<K_WPARAM>(hwnd), 1);
        g_Window.mouseShown = 1;
    }

    // If a close is already on its way, posting another could reach a window that no longer
    // exists.
    if (!g_Window.closeRequested) {
        g_Window.closeRequested = 1;
        K_PostMessageA(hwnd, K_WM_CLOSE, 0, 0);
    }
    // K_WM_DESTROY sets both destroyed and quit, so either test ends the loop. The class is
    // unregistered after it, because the system refuses that while a window of the class is open.
    while (!g_Window.destroyed) {
        if (PumpWindowMessages() == -1) break;
    }
    K_UnregisterClassA(g_Window.className, g_Window.instance);

    if (g_WindowHooks.deleteAllKeyInputs) g_WindowHooks.deleteAllKeyInputs();
    if (g_WindowHooks.freeDroppedFiles) g_WindowHooks.freeDroppedFiles();
    if (g_KeyInput.candidateList) {
        MemFree(g_KeyInput.candidateList);
        g_KeyInput.candidateList = nullptr;
        g_KeyInput.candidateListSize = 0;
    }

    // Balances the period last set by ChooseTimer or LogSystemInformation; the zero keeps it from
    // being ended twice.
    if (g_SystemInfo.timerPeriodMin) {
        K_timeEndPeriod(g_SystemInfo.timerPeriodMin);
        g_SystemInfo.timerPeriodMin = 0;
    }
    g_Window.hwnd = nullptr;
    return 0;
}
