// User-interface stand-in: window classes, windows, the message queue,
// timers, the cursor, display settings, the screen saver, the input method
// and second-instance lookup, under the library's own K_ names, built on SDL2.
//
// Windows are SDL windows. The host window manager draws the frame, so the
// non-client area is empty: a window rectangle equals its client rectangle
// in screen coordinates.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

using K_HINSTANCE = void*;
using K_HCURSOR = void*;
using K_HICON = void*;
using K_HBRUSH = void*;
using K_HMENU = void*;
using K_HIMC = void*;
using K_WPARAM = uintptr_t;
using K_LPARAM = intptr_t;
using K_LRESULT = intptr_t;
using K_ATOM = uint16_t;

struct K_MSG {
    K_HWND hwnd;
    uint32_t message;
    K_WPARAM wParam;
    K_LPARAM lParam;
    uint32_t time;
    K_POINT pt;
};

using K_WNDPROC = K_LRESULT (*)(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);
using K_TIMERPROC = void (*)(K_HWND hwnd, uint32_t message, uintptr_t id, uint32_t time);

inline uint16_t K_LOWORD(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
inline uint16_t K_HIWORD(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
inline K_LPARAM K_MAKELPARAM(int lo, int hi) {
    return static_cast<K_LPARAM>(static_cast<uint32_t>((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)));
}

// ---------------------------------------------------------------- messages
constexpr uint32_t K_WM_NULL = 0x0000;
constexpr uint32_t K_WM_CREATE = 0x0001;
constexpr uint32_t K_WM_DESTROY = 0x0002;
constexpr uint32_t K_WM_MOVE = 0x0003;
constexpr uint32_t K_WM_SIZE = 0x0005;
constexpr uint32_t K_WM_ACTIVATE = 0x0006;
constexpr uint32_t K_WM_SETFOCUS = 0x0007;
constexpr uint32_t K_WM_KILLFOCUS = 0x0008;
constexpr uint32_t K_WM_PAINT = 0x000F;
constexpr uint32_t K_WM_CLOSE = 0x0010;
constexpr uint32_t K_WM_QUIT = 0x0012;
constexpr uint32_t K_WM_ACTIVATEAPP = 0x001C;
constexpr uint32_t K_WM_SETCURSOR = 0x0020;
constexpr uint32_t K_WM_DISPLAYCHANGE = 0x007E;
constexpr uint32_t K_WM_NCHITTEST = 0x0084;
constexpr uint32_t K_WM_KEYDOWN = 0x0100;
constexpr uint32_t K_WM_KEYUP = 0x0101;
constexpr uint32_t K_WM_CHAR = 0x0102;
constexpr uint32_t K_WM_SYSKEYDOWN = 0x0104;
constexpr uint32_t K_WM_SYSKEYUP = 0x0105;
constexpr uint32_t K_WM_IME_STARTCOMPOSITION = 0x010D;
constexpr uint32_t K_WM_IME_ENDCOMPOSITION = 0x010E;
constexpr uint32_t K_WM_IME_COMPOSITION = 0x010F;
constexpr uint32_t K_WM_SYSCOMMAND = 0x0112;
constexpr uint32_t K_WM_TIMER = 0x0113;
constexpr uint32_t K_WM_MOUSEMOVE = 0x0200;
constexpr uint32_t K_WM_LBUTTONDOWN = 0x0201;
constexpr uint32_t K_WM_LBUTTONUP = 0x0202;
constexpr uint32_t K_WM_RBUTTONDOWN = 0x0204;
constexpr uint32_t K_WM_RBUTTONUP = 0x0205;
constexpr uint32_t K_WM_MBUTTONDOWN = 0x0207;
constexpr uint32_t K_WM_MBUTTONUP = 0x0208;
constexpr uint32_t K_WM_MOUSEWHEEL = 0x020A;
constexpr uint32_t K_WM_MOVING = 0x0216;
constexpr uint32_t K_WM_IME_SETCONTEXT = 0x0281;
constexpr uint32_t K_WM_IME_NOTIFY = 0x0282;
constexpr uint32_t K_MM_MCINOTIFY = 0x03B9;
constexpr uint32_t K_WM_USER = 0x0400;

constexpr uint32_t K_WA_INACTIVE = 0;
constexpr uint32_t K_WA_ACTIVE = 1;
constexpr uint32_t K_SIZE_RESTORED = 0;
constexpr uint32_t K_SIZE_MINIMIZED = 1;
constexpr uint32_t K_SIZE_MAXIMIZED = 2;
constexpr uint32_t K_SC_CLOSE = 0xF060;
constexpr uint32_t K_SC_SCREENSAVE = 0xF140;
constexpr uint32_t K_SC_MONITORPOWER = 0xF170;
constexpr K_LRESULT K_HTCLIENT = 1;
constexpr K_LRESULT K_HTMENU = 5;

// Key-state flags of the mouse messages' wParam.
constexpr uint32_t K_MK_LBUTTON = 0x01;
constexpr uint32_t K_MK_RBUTTON = 0x02;
constexpr uint32_t K_MK_SHIFT = 0x04;
constexpr uint32_t K_MK_CONTROL = 0x08;
constexpr uint32_t K_MK_MBUTTON = 0x10;

// ---------------------------------------------------------------- virtual keys
constexpr int K_VK_LBUTTON = 0x01;
constexpr int K_VK_RBUTTON = 0x02;
constexpr int K_VK_MBUTTON = 0x04;
constexpr int K_VK_BACK = 0x08;
constexpr int K_VK_TAB = 0x09;
constexpr int K_VK_RETURN = 0x0D;
constexpr int K_VK_SHIFT = 0x10;
constexpr int K_VK_CONTROL = 0x11;
constexpr int K_VK_MENU = 0x12;
constexpr int K_VK_PAUSE = 0x13;
constexpr int K_VK_CAPITAL = 0x14;
constexpr int K_VK_ESCAPE = 0x1B;
constexpr int K_VK_SPACE = 0x20;
constexpr int K_VK_PRIOR = 0x21;
constexpr int K_VK_NEXT = 0x22;
constexpr int K_VK_END = 0x23;
constexpr int K_VK_HOME = 0x24;
constexpr int K_VK_LEFT = 0x25;
constexpr int K_VK_UP = 0x26;
constexpr int K_VK_RIGHT = 0x27;
constexpr int K_VK_DOWN = 0x28;
constexpr int K_VK_INSERT = 0x2D;
constexpr int K_VK_DELETE = 0x2E;
constexpr int K_VK_F1 = 0x70;
constexpr int K_VK_F10 = 0x79;
constexpr int K_VK_NUMLOCK = 0x90;
constexpr int K_VK_SCROLL = 0x91;
constexpr int K_VK_LSHIFT = 0xA0;
constexpr int K_VK_RSHIFT = 0xA1;
constexpr int K_VK_LCONTROL = 0xA2;
constexpr int K_VK_RCONTROL = 0xA3;
constexpr int K_VK_LMENU = 0xA4;
constexpr int K_VK_RMENU = 0xA5;

// The Windows virtual-key code of an SDL scancode (0 when it has none),
// and whether the key is an extended one (bit 24 of the key messages).
int K_ScancodeToVirtualKey(int sdlScancode, int* extended);

// The 256 virtual-key states of the calling program (bit 7 held, bit 0
// toggled), as the key and mouse-button messages taken from the queue left
// them.
K_BOOL K_GetKeyboardState(uint8_t* keys256);
int16_t K_GetKeyState(int virtualKey);

// ---------------------------------------------------------------- window classes
constexpr uint32_t K_CS_VREDRAW = 0x0001;
constexpr uint32_t K_CS_HREDRAW = 0x0002;

struct K_WNDCLASSEXA {
    uint32_t size;
    uint32_t style;
    K_WNDPROC wndProc;
    int clsExtra;
    int wndExtra;
    K_HINSTANCE instance;
    K_HICON icon;
    K_HCURSOR cursor;
    K_HBRUSH background;
    const char* menuName;
    const char* className;
    K_HICON iconSmall;
};
// 0 when the class exists already in this program or the record is bad.
K_ATOM K_RegisterClassExA(const K_WNDCLASSEXA* wc);
K_BOOL K_UnregisterClassA(const char* className, K_HINSTANCE instance);

constexpr int K_IDC_ARROW = 32512;
constexpr int K_IDI_APPLICATION = 32512;
K_HCURSOR K_LoadCursorA(K_HINSTANCE instance, int id);
K_HICON K_LoadIconA(K_HINSTANCE instance, int id);
// The null brush (the window's background is not erased).
K_HBRUSH K_GetNullBrush();
// The program's module handle (a fixed non-null value).
K_HINSTANCE K_GetModuleHandleA(const char* name);

// ---------------------------------------------------------------- windows
constexpr uint32_t K_WS_POPUP = 0x80000000u;
constexpr uint32_t K_WS_VISIBLE = 0x10000000u;
constexpr uint32_t K_WS_MINIMIZE = 0x20000000u;
constexpr uint32_t K_WS_CAPTION = 0x00C00000u;
constexpr uint32_t K_WS_SYSMENU = 0x00080000u;
constexpr uint32_t K_WS_THICKFRAME = 0x00040000u;
constexpr uint32_t K_WS_MINIMIZEBOX = 0x00020000u;
constexpr uint32_t K_WS_MAXIMIZEBOX = 0x00010000u;
constexpr uint32_t K_WS_EX_TOPMOST = 0x00000008u;
constexpr uint32_t K_WS_EX_WINDOWEDGE = 0x00000100u;
constexpr uint32_t K_WS_EX_CLIENTEDGE = 0x00000200u;
constexpr int K_GWL_STYLE = -16;
constexpr int K_GWL_EXSTYLE = -20;

// Creates a window of a registered class. Sends WM_CREATE. Fails (null)
// when the class is unknown or the host cannot open a window.
K_HWND K_CreateWindowExA(uint32_t exStyle, const char* className, const char* title, uint32_t style, int x, int y,
                         int width, int height, K_HWND parent, K_HMENU menu, K_HINSTANCE instance, void* param);
// Sends WM_DESTROY, then closes the host window and its timers.
K_BOOL K_DestroyWindow(K_HWND hwnd);
K_BOOL K_IsWindow(K_HWND hwnd);
K_BOOL K_IsWindowVisible(K_HWND hwnd);
K_BOOL K_SetWindowTextA(K_HWND hwnd, const char* title);

constexpr int K_SW_HIDE = 0;
constexpr int K_SW_SHOWNORMAL = 1;
constexpr int K_SW_SHOWMINIMIZED = 2;
constexpr int K_SW_SHOW = 5;
constexpr int K_SW_MINIMIZE = 6;
constexpr int K_SW_RESTORE = 9;
K_BOOL K_ShowWindow(K_HWND hwnd, int command);
// Sends WM_PAINT at once when part of the window is invalid.
K_BOOL K_UpdateWindow(K_HWND hwnd);
K_BOOL K_InvalidateRect(K_HWND hwnd, const K_RECT* rect, K_BOOL erase);

// The frame is the host's: the rectangle is left as it is.
K_BOOL K_AdjustWindowRectEx(K_RECT* rect, uint32_t style, K_BOOL menu, uint32_t exStyle);
int32_t K_SetWindowLongA(K_HWND hwnd, int index, int32_t value);
int32_t K_GetWindowLongA(K_HWND hwnd, int index);

inline K_HWND const K_HWND_TOP = nullptr;
inline K_HWND const K_HWND_TOPMOST = reinterpret_cast<K_HWND>(static_cast<intptr_t>(-1));
inline K_HWND const K_HWND_NOTOPMOST = reinterpret_cast<K_HWND>(static_cast<intptr_t>(-2));
constexpr uint32_t K_SWP_NOSIZE = 0x0001;
constexpr uint32_t K_SWP_NOMOVE = 0x0002;
constexpr uint32_t K_SWP_NOZORDER = 0x0004;
constexpr uint32_t K_SWP_NOREDRAW = 0x0008;
constexpr uint32_t K_SWP_NOACTIVATE = 0x0010;
constexpr uint32_t K_SWP_SHOWWINDOW = 0x0040;
// Moves, sizes and orders the window; sends WM_MOVE and WM_SIZE for what
// changed.
K_BOOL K_SetWindowPos(K_HWND hwnd, K_HWND after, int x, int y, int width, int height, uint32_t flags);
K_BOOL K_GetWindowRect(K_HWND hwnd, K_RECT* rect);
K_BOOL K_GetClientRect(K_HWND hwnd, K_RECT* rect);
K_BOOL K_ClientToScreen(K_HWND hwnd, K_POINT* point);
K_BOOL K_ScreenToClient(K_HWND hwnd, K_POINT* point);

// ---------------------------------------------------------------- foreground
// Raises the window and gives it the keyboard focus.
K_BOOL K_SetForegroundWindow(K_HWND hwnd);
K_HWND K_GetForegroundWindow();
K_BOOL K_BringWindowToTop(K_HWND hwnd);
K_BOOL K_SetActiveWindow(K_HWND hwnd);
uint32_t K_GetWindowThreadProcessId(K_HWND hwnd, uint32_t* processId);
// Input is shared by every thread here; always succeeds.
K_BOOL K_AttachThreadInput(uint32_t attach, uint32_t attachTo, K_BOOL doAttach);

// Looks for a window of the class (and title, when given) in this program
// and then in every other program of the same instance scope (the user, or
// KRLIB_INSTANCE_SCOPE when set). A window of another program comes back as
// a handle that only K_IsWindow and K_FindWindowA accept.
K_HWND K_FindWindowA(const char* className, const char* title);

// ---------------------------------------------------------------- message queue
constexpr uint32_t K_PM_NOREMOVE = 0;
constexpr uint32_t K_PM_REMOVE = 1;
// hwnd null: any message of the calling thread; hwnd -1: only messages
// posted without a window; otherwise only that window's. On the thread that
// owns the host's event loop, host events are first turned into messages.
K_BOOL K_PeekMessageA(K_MSG* msg, K_HWND hwnd, uint32_t filterMin, uint32_t filterMax, uint32_t remove);
// Posts WM_CHAR for the keys that make control characters (Enter, Back,
// Tab, Escape, Ctrl with a letter); typed text arrives as WM_CHAR already.
K_BOOL K_TranslateMessage(const K_MSG* msg);
K_LRESULT K_DispatchMessageA(const K_MSG* msg);
// hwnd null posts a thread message to the calling thread.
K_BOOL K_PostMessageA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);
K_LRESULT K_SendMessageA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);
void K_PostQuitMessage(int exitCode);
K_LRESULT K_DefWindowProcA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);

uintptr_t K_SetTimer(K_HWND hwnd, uintptr_t id, uint32_t milliseconds, K_TIMERPROC proc);
K_BOOL K_KillTimer(K_HWND hwnd, uintptr_t id);

// ---------------------------------------------------------------- painting
struct K_PAINTSTRUCT {
    K_HDC hdc;
    K_BOOL erase;
    K_RECT paint;
};
K_HDC K_BeginPaint(K_HWND hwnd, K_PAINTSTRUCT* ps);
K_BOOL K_EndPaint(K_HWND hwnd, const K_PAINTSTRUCT* ps);
// Fills part of the client area with a colour (0x00RRGGBB) and shows it.
K_BOOL K_FillWindowRect(K_HWND hwnd, const K_RECT* rect, uint32_t xrgb);
// Shows a frame of 32-bit X8R8G8B8 pixels, stretched to the client area.
// Used by the software Direct3D device's Present. 0, or -1 on failure.
int K_PresentToWindow(void* window, const uint32_t* xrgb, int width, int height, int pitchPixels);
// A window with a sizing frame shows a frame as large as its aspect allows
// in an output of outputWidth x outputHeight pixels, centred between black
// bars: true with that rectangle; false when the frame fills the output.
bool K_FramePlacement(void* window, int outputWidth, int outputHeight, int width, int height, K_RECT* place);
// Reads the last frame shown in the window (client size, X8R8G8B8) into
// out (width * height pixels); 0 or -1. For tests.
int K_ReadWindowPixels(void* window, uint32_t* out, int width, int height);

// ---------------------------------------------------------------- cursor
// Adjusts the show count; the cursor shows while it is 0 or more.
int K_ShowCursor(K_BOOL show);
K_HCURSOR K_SetCursor(K_HCURSOR cursor);
K_BOOL K_GetCursorPos(K_POINT* point);

// ---------------------------------------------------------------- system metrics and display settings
constexpr int K_SM_CXSCREEN = 0;
constexpr int K_SM_CYSCREEN = 1;
int K_GetSystemMetrics(int index);
// Bits per pixel of the desktop's pixel storage times its planes (a
// 24-bit-colour display with 4-byte pixels reports 32).
int K_GetDesktopDepth();

struct K_DEVMODEA {
    uint32_t size;
    uint32_t fields;
    uint32_t bitsPerPel;
    uint32_t pelsWidth;
    uint32_t pelsHeight;
    uint32_t displayFrequency;
};
constexpr uint32_t K_DM_BITSPERPEL = 0x00040000;
constexpr uint32_t K_DM_PELSWIDTH = 0x00080000;
constexpr uint32_t K_DM_PELSHEIGHT = 0x00100000;
constexpr uint32_t K_DM_DISPLAYFREQUENCY = 0x00400000;
constexpr uint32_t K_ENUM_CURRENT_SETTINGS = 0xFFFFFFFFu;
constexpr uint32_t K_CDS_FULLSCREEN = 0x4;
constexpr int32_t K_DISP_CHANGE_SUCCESSFUL = 0;
constexpr int32_t K_DISP_CHANGE_FAILED = -1;
constexpr int32_t K_DISP_CHANGE_BADMODE = -2;
// Mode numbers from 0: every resolution and refresh rate of the display,
// each at 16 bits and at the display's own depth (the software device
// presents any depth). K_ENUM_CURRENT_SETTINGS gives the desktop mode.
K_BOOL K_EnumDisplaySettingsA(const char* device, uint32_t modeNumber, K_DEVMODEA* mode);
// A mode puts the main window full screen in that resolution; null puts the
// desktop mode back. Every change posts WM_DISPLAYCHANGE to the windows.
int32_t K_ChangeDisplaySettingsA(const K_DEVMODEA* mode, uint32_t flags);

constexpr uint32_t K_SPI_GETSCREENSAVEACTIVE = 0x0010;
constexpr uint32_t K_SPI_SETSCREENSAVEACTIVE = 0x0011;
constexpr uint32_t K_SPI_GETFOREGROUNDLOCKTIMEOUT = 0x2000;
constexpr uint32_t K_SPI_SETFOREGROUNDLOCKTIMEOUT = 0x2001;
constexpr uint32_t K_SPIF_SENDCHANGE = 0x2;
K_BOOL K_SystemParametersInfoA(uint32_t action, uint32_t param, void* data, uint32_t flags);

// ---------------------------------------------------------------- input method
// With the input method off, typed text still arrives as WM_CHAR; with it
// on, composition arrives as the WM_IME_ messages. Returns the old state.
K_BOOL K_WINNLSEnableIME(K_HWND hwnd, K_BOOL enable);
constexpr uint32_t K_GCS_COMPSTR = 0x0008;
constexpr uint32_t K_GCS_COMPATTR = 0x0010;
constexpr uint32_t K_GCS_COMPCLAUSE = 0x0020;
constexpr uint32_t K_GCS_CURSORPOS = 0x0080;
constexpr uint32_t K_GCS_RESULTSTR = 0x0800;
constexpr uint32_t K_IMN_OPENSTATUSWINDOW = 2;
constexpr uint32_t K_IMN_CHANGECANDIDATE = 3;
constexpr uint32_t K_IMN_CLOSECANDIDATE = 4;
constexpr uint32_t K_IMN_OPENCANDIDATE = 5;
constexpr uint32_t K_IMN_SETOPENSTATUS = 8;
constexpr uint32_t K_IMN_SETCANDIDATEPOS = 9;
K_HIMC K_ImmGetContext(K_HWND hwnd);
K_BOOL K_ImmReleaseContext(K_HWND hwnd, K_HIMC context);
// Composition texts are CP932. With bufferSize 0 returns the size needed;
// K_GCS_CURSORPOS returns the cursor's byte position.
int32_t K_ImmGetCompositionStringA(K_HIMC context, uint32_t index, void* buffer, uint32_t bufferSize);
// The host input method shows its own candidate window: the list is empty.
uint32_t K_ImmGetCandidateListA(K_HIMC context, uint32_t index, void* list, uint32_t bufferSize);
K_BOOL K_ImmGetOpenStatus(K_HIMC context);

// ---------------------------------------------------------------- platform-internal
// Other stand-ins watch the host events as they are taken from the queue
// (the DirectInput devices read keys, mouse and joysticks this way). The
// argument is the SDL_Event. There is room for K_MAX_HOST_EVENT_OBSERVERS (the
// stand-ins' own), the same observer is added once.
using K_HostEventObserver = void (*)(const void* sdlEvent);
constexpr int K_MAX_HOST_EVENT_OBSERVERS = 4;
void K_AddHostEventObserver(K_HostEventObserver observer);
// Starts the host's video and event loop on the calling thread if needed;
// 0 or -1.
int K_EnsureHostVideo();
// The SDL_Window behind a window (null for none).
void* K_GetHostWindow(K_HWND hwnd);
// On: windows created from now on are OpenGL windows (a device may make an
// OpenGL context on them and present through it; frames handed to
// K_PresentToWindow still show). Off by default.
void K_SetOpenGLWindows(int on);
