// Main window and message processing, window and full-screen mode, and the
// system services around them: system information, clocks, paths and the
// character buffer.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "platform/user/user.h"

// ================================================================ system information
// Kept across window creation.
struct SystemInfo {
    int systemCode;  // 0x109 here: the newest level the library knows
    char osText[512];
    int processorCount;
    int hasCpuid, hasTsc, hasMmx, hasSse, hasSse2;
    int cpuMhz;                 // cycles per microsecond
    int64_t cpuTicksPerSecond;  // cycles per second
    char cpuName[64];
    int directxVersion;
    uint64_t memoryTotal;
    uint64_t memoryAvailable;
    uint32_t timerPeriodMin;  // multimedia timer resolution in use, 0 when not raised
};
extern SystemInfo g_SystemInfo;

// Writes the system information block (version, processor, memory) to the log.
// Its processor clock measurement spans at least 100 ms from
// BeginProcessorClockMeasurement, or from its own start when that was not
// called since the last block. whileMeasuring (may be null) runs while the
// measurement waits: start-up work that writes no log line.
void BeginProcessorClockMeasurement();
void LogSystemInformation(void (*whileMeasuring)() = nullptr);
// timeGetTime masked to 31 bits.
int GetNowMilliseconds();
// Microseconds from the processor's cycle counter (useCpuCounter 1, when
// present and the library is initialised), the performance counter, or the
// millisecond clock.
uint64_t GetNowMicroseconds(int useCpuCounter);
// The game clock (GetMilliseconds, GetMicroseconds): StartLibraryClock marks
// its zero (InitLibrary); LibraryClockMicroseconds is the time since then.
void StartLibraryClock();
uint64_t LibraryClockMicroseconds();
// After InitLibrary the desktop values of window creation, before it fresh
// ones. Any pointer may be null. Returns 0.
int GetDesktopState(int* width, int* height, int* depth);

// ================================================================ paths
// out holds 260 bytes (260 units for the 16-bit versions). A null current
// directory means the stream layer's current directory.
int MakeFullPath(const char* path, char* out, const char* current);
int SplitPath(const char* path, char* fileName, char* directory);
int MakeRelativePath(const char* path, const char* base, char* out);
int MakeFullPathW(const char16_t* path, char16_t* out, const char16_t* current);
int SplitPathW(const char16_t* path, char16_t* fileName, char16_t* directory);
int MakeRelativePathW(const char16_t* path, const char16_t* base, char16_t* out);

// ================================================================ character buffer
constexpr int CHAR_BUFFER_SIZE = 1025;
struct CharBuffer {
    char data[CHAR_BUFFER_SIZE];
    int read;
    int write;
};
extern CharBuffer g_CharBuffer;

// 0, or -1 when the buffer is full.
int PushInputChar(int byte);
// The next byte of typed text (removed when remove is 1), 0 when none.
int GetInputChar(int remove);
// Clears the buffer and the key-input state.
int InitCharBuffer();
// Forgets the rest of a character GetInputChar was handing out (InitCharBuffer).
void ResetTypedBytes();

// Key-input state that InitCharBuffer resets. The key-input handles that
// use it belong to the key-input code (not built yet).
struct KeyInputState {
    uint32_t normalColor, cursorColor, selectColor, imeColor;
    int cursorBlinkInterval;  // milliseconds
    int imeInUse;             // 1 while a key input has the input method open
    int imeReopen;            // 1 when activation must reopen it
    int imeComposing;
    int imeCursor;       // composition cursor, in characters
    char imeText[1024];  // composition text
    uint8_t imeAttributes[1024];
    int imeAttributeCount;
    uint32_t imeClauses[1024];
    int imeClauseCount;
    void* candidateList;  // MemAlloc block while the candidate list is open
    int candidateListSize;
    int imeOpen;
    int imeNotifyGuard;
};
extern KeyInputState g_KeyInput;

// Input-method messages forwarded by MainWindowProc.
K_LRESULT HandleImeMessage(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);

// ================================================================ window state
struct ClickRecord {
    int button;  // 1 left, 2 right, 4 middle
    int x, y;
};
constexpr int CLICK_LOG_SIZE = 32;

struct WindowState {
    K_HWND hwnd;
    K_HINSTANCE instance;
    uint32_t windowThread;
    int windowed;         // kept; 1 window mode, 0 full screen
    int modeSetByCall;    // kept
    char className[260];  // kept
    char title[260];      // kept
    int active;
    int quit;
    int destroyed;
    int closeRequested;
    int ending;  // 1 by shut-down, 4 by a close from the user
    int creating;
    int switching;
    int displayChanged;
    int inactiveSince;
    int waitingInactive;
    int painting;
    K_RECT clientRect;
    K_RECT windowRect;
    double extendX, extendY;  // kept
    int desktopW, desktopH, desktopBits;
    int mouseWanted, mouseShown;
    int wheel;
    ClickRecord clickLog[CLICK_LOG_SIZE];
    int clickCount;
    int timerChoice;  // 1 performance counter, 0 multimedia timer
    int reentry;
    int styleApplied;    // the window-mode style has been applied once
    int restorePending;  // the device must be restored on reactivation
    int dwmDisabled;     // the library switched desktop composition off
    int fullScreenMenuCount;
    uint32_t randomSeed;
    void* updateLayeredWindow;  // looked up at creation; null here
    // Flags of the window messages 0x46F and 0x470, read by the input code.
    int f10Flag;
    int secondKeyFlag;
};
extern WindowState g_Window;

// Settings of the public set-up calls (window_settings.cpp), kept across
// window creation.
struct WindowSettings {
    int resizable;                  // the frame can be dragged to any size; the picture is scaled, aspect kept
    int runWhileInactive;           // ProcessWindowMessages does not hold while the window is in the background
    int secondInstanceAllowed;      // the second-instance test is skipped
    int screenWidth, screenHeight;  // the size asked for before graphics starts (0: 640 x 480)
};
extern WindowSettings g_WindowSettings;
// Sizes the window's client area to the screen size times the scale.
void FitWindowToScreen();

// Creates the main window: memory report, timer test, second-instance
// test, class and window. 0, or -1 with quit set.
int CreateMainWindow();
// Gives back the screen saver, input method and cursor, closes the main
// window (waiting until it is destroyed) and unregisters its class. 0.
int DestroyMainWindow();
K_LRESULT MainWindowProc(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam);
// The per-frame processing behind ProcessWindowMessages; holds while the
// window is inactive. 0, or -1 once quit is set.
int PumpWindowMessages();
// Returns at once while the window is active or painting; otherwise pumps
// until it is active again or quit is set. Returns 0.
int WaitWhileInactive();
// Forces the window to the foreground; topmost 1 also makes it topmost.
int BringMainWindowToFront(int topmost);
// Applies the window style of the current mode (window or full screen).
void ApplyWindowModeStyle();
// Cursor control: 1 show, 0 hide, -1 re-apply the program's choice.
int ApplyMouseVisible(int flag);
// Scale factors in effect (1.0 in full screen and for values <= 0).
void GetWindowScale(double* x, double* y);
// The screen size, depth and refresh rate (graphics settings, or while
// graphics has not installed its hook 16 bits, 60 Hz and 640 by 480 or in
// window mode the size given to SetScreenSettings).
void GetScreenSettings(int* width, int* height, int* bits, int* refreshRate);

// ================================================================ hooks
// Calls into modules that are started after the window or that the window
// code must not depend on. Each module sets its entries when it starts and
// clears them when it ends; a null entry means the module is not there and
// the step is skipped.
struct WindowHooks {
    // graphics: screen settings and display modes
    void (*getScreenSettings)(int* width, int* height, int* bits, int* refreshRate);
    int (*isDisplayModeOfSize)(int width, int height);  // null: the platform's mode list is searched
    int (*emulation320Disabled)();                      // null: the emulation is allowed
    void (*setForced320x240)(int on);
    // graphics: the screen-mode change of the mode switch (rebuild)
    int (*changeScreenMode)(int width, int height, int bits, int refreshRate, int windowModeChanged);
    // graphics: device state and restore
    int (*hasGraphicsDevice)();  // 1 with the Direct3D device
    int (*presentBackBuffer)();  // device Present with null arguments; 0 on success
    int (*restoreGraphicsDevice)();
    int (*hasRestoreFunction)();  // a graphics restore function is registered
    int (*softwareRendering)();
    int (*drawTargetIsFront)();
    int (*drawTargetIsBack)();
    void (*reselectMask)();
    void (*reapplyDrawArea)();
    void (*presentScreenRect)(const K_RECT* rect);  // with the draw settings preserved
    // sound and movies
    void (*soundService)();  // streaming and MIDI service (single-processor machines)
    void (*midiNotifyService)();
    void (*midiNotify)(K_WPARAM wParam, K_LPARAM lParam);  // MM_MCINOTIFY
    void (*pauseMovies)();
    void (*resumeMovies)();
    void (*updateMovies)();
    void (*restoreMovieSurfaces)();
    // key-input handles
    void (*keyInputProcess)();
    void (*deleteAllKeyInputs)();
    void (*freeDroppedFiles)();
    // input (set by StartInput)
    int (*updateKeyboardState)();
    int (*updatePadEffects)();
    int (*reacquireInputDevices)();
    void (*keyMessage)(int virtualKey, int down, int repeat);  // every key message
};
extern WindowHooks g_WindowHooks;
