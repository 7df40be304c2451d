// Library lifecycle: InitLibrary and EndLibrary bring the modules up and
// down in a fixed order under the ApiLock. This module sits above every
// other one; nothing includes it.
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "font/font.h"
#include "graphics/graphics.h"
#include "image/image.h"
#include "input/input.h"
#include "model/model.h"
#include "platform/com/com.h"
#include "platform/dinput/dinput.h"
#include "platform/dsound/dsound.h"
#include "platform/gdi/gdi.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"
#include "sound/sound.h"
#include "window/window.h"

namespace {

// The DirectInput and DirectSound stand-ins make their classes known once
// per process; later starts keep whatever a program registered in their
// place. (The graphics module registers the Direct3D 9 device it chooses.)
void RegisterPlatformObjects() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    K_RegisterDInputObjects();
    K_RegisterDSoundObjects();
}

// Start-up work that writes no log line and needs no window, done while the
// processor clock measurement waits: fontconfig reading its configuration,
// which the font system would wait for, SDL's joystick support, which the
// input start would, and SDL's audio driver looking for its devices, which
// the sound start would.
void PrepareWhileMeasuring() {
    K_PrepareFontLookup();
    K_PrepareJoysticks();
    K_PrepareSoundOutput();
}

// Takes down every module in shut-down order. Each module's stop does
// nothing when that module is not running, so a failed start-up uses the
// same walk for whatever it had brought up.
void StopModules() {
    EndScreenLog();
    StopMusic();
    EndModelSystem();
    StopGraphicsSystem();
    EndInput();
    EndSound();
    K_EndSoundPreparation();
    DestroyMainWindow();
    if (g_Library.comInitialised == 1) {
        K_CoUninitialize();
        LogWrite("ＣＯＭを終了... 完了\n");
        g_Library.comInitialised = 0;
    }
    DeleteAllSoftImages();
}

int FailStartup() {
    StopModules();
    g_Library.initInProgress = 0;
    g_Library.ownerThread = 0;
    return -1;
}

// Full screen needs a display mode of exactly the requested size; without
// one the library starts in window mode.
void ChooseStartupScreenMode() {
    if (g_Window.windowed) return;
    int width = g_GraphicsDevice.width != 0 ? g_GraphicsDevice.width : 640;
    int height = g_GraphicsDevice.height != 0 ? g_GraphicsDevice.height : 480;
    bool listed = false;
    for (int i = 0, n = CountDisplayModes(); i < n && !listed; ++i) {
        DisplayModeEntry mode = GetDisplayModeEntry(i);
        listed = mode.width == width && mode.height == height;
    }
    bool is320 = width == 320 && height == 240;
    if (!listed && !is320) ChangeWindowMode(1);
    if (is320 && !g_Window.windowed) {
        SetForced320x240(1);
        g_GraphicsDevice.width = 640;
        g_GraphicsDevice.height = 480;
    }
}

// Body of EndLibrary (and of FatalExit), run under the lock.
int RunShutdownSequence() {
    if (g_Library.initialised == 0) return 0;
    g_Library.ending = 1;

    StopModules();
    g_Library.initialised = 0;
    g_Library.ownerThread = 0;

    while (!g_Window.quit && !g_Window.destroyed && PumpWindowMessages() == 0) {
    }
    StreamChDir(g_Library.logFolder);
    ReleaseUnusedArchives();
    MemDump();
    MemReleaseKeptBlocks();

    if (g_Library.dwmModule != nullptr) {
        K_FreeLibrary(g_Library.dwmModule);
        g_Library.dwmModule = nullptr;
        g_Library.dwmEnableComposition = nullptr;
    }
    return 0;
}

// Body of InitLibrary, run under the lock.
int RunStartupSequence() {
    if (g_Library.initialised == 1) return 0;
    g_Library.initInProgress = 1;
    g_Library.ending = 0;  // a start after an end is a new run
    g_Library.ownerThread = K_GetCurrentThreadId();
    RegisterPlatformObjects();
    SetShutdownSequence(&RunShutdownSequence);

    ChooseStartupScreenMode();

    BuildMovieColourTables();
    ReleaseUnusedArchives();
    SetStreamFunctions(nullptr);
    char folder[260] = {};
    if (StreamGetDir(folder) != 0) folder[0] = '\0';
    std::memcpy(g_Library.logFolder, folder, sizeof folder);
    StartLog(g_Library.logFolder);
    BeginProcessorClockMeasurement();

    int requestedBits = g_GraphicsDevice.colourBits != 0 ? g_GraphicsDevice.colourBits : 16;
    if ((K_GetDesktopDepth() == 24 && g_Window.windowed) || requestedBits == 24) {
        LogWrite("ＫＲライブラリは２４ビットカラーモードに対応していません\n");
        return FailStartup();
    }

    g_Library.perfCounterAvailable =
        K_QueryPerformanceFrequency(&g_Library.perfFrequency) && g_Library.perfFrequency != 0;
    StartLibraryClock();

    LogSystemInformation(&PrepareWhileMeasuring);
    SetupStreamDataOps();

    if (g_Library.dwmModule == nullptr) {
        g_Library.dwmModule = K_LoadLibraryA("dwmapi.dll");
        if (g_Library.dwmModule != nullptr)
            g_Library.dwmEnableComposition =
                reinterpret_cast<void*>(K_GetProcAddress(g_Library.dwmModule, "DwmEnableComposition"));
    }

    SetGraphicsRestoreCallback(nullptr);

    if (g_Library.comInitialised == 0) {
        LogWrite("ＣＯＭの初期化... ");
        if (K_FAILED(K_CoInitialize(nullptr))) {
            LogWrite("ＣＯＭの初期化に失敗しました\n");
        } else {
            LogWrite("成功しました\n");
            g_Library.comInitialised = 1;
        }
    }

    // The device first: the OpenGL device needs the main window made for it.
    ChooseGraphicsDevice();
    if (CreateMainWindow() == -1) return FailStartup();
    if (StartInput() == -1) return FailStartup();
    StartSound();  // the library runs without sound when this fails
    K_EndSoundPreparation();
    InstallFontHooks();
    if (StartGraphicsSystem() < 0) return FailStartup();
    InitCharBuffer();

    g_Library.initialised = 1;

    if (!g_Window.windowed) BringMainWindowToFront(1);
    InitScreenLog();
    SelectTargetScreen(SCREEN_BACK);
    SelectTargetScreen(SCREEN_FRONT);
    StartModelSystem();

    g_Library.initInProgress = 0;
    return 0;
}

}  // namespace

int InitLibrary() {
    ApiCallScope scope;
    return RunStartupSequence();
}

int EndLibrary() {
    int result = 0;
    {
        ApiCallScope scope;
        if (g_Library.initialised == 0) return 0;
        if (CheckLibraryThread("EndLibrary") != 0) return -1;
        result = RunShutdownSequence();
    }
    DestroyApiLock();
    return result;
}

int ProcessWindowMessages() {
    ApiCallScope scope;
    if (CheckLibraryThread("ProcessWindowMessages") != 0) return -1;
    int result = PumpWindowMessages();
    BeginInputFrame();
    return result;
}
