// Screen mode changes and device loss. A lost device is never reset in
// place: the whole Direct3D stack is released and built again, and every
// device resource is recreated from the records the other parts keep.
// Also the display-mode list and the window's hooks into all of this.
#include <cstring>

#include "graphics/graphics.h"
#include "platform/user/user.h"
#include "window/window.h"

// Takes the graphics system from one screen mode to another and brings it back when the device is
// lost. ChangeScreenMode either calls ResetGraphicsSystem with kind 1 or stops and starts the
// whole graphics system, as rebuildInPlace decides; RestoreGraphicsDevice calls
// ResetGraphicsSystem with kind 0. Both paths raise g_ScreenMode.rebuilding, so a reset asked for
// by a window message meanwhile returns at once. The window gets here through the hooks set by
// InstallRebuildHooks. The display-mode list is built on the first query and kept until it is
// freed.
ScreenModeState g_ScreenMode = {};
// Callbacks into the model, buffer and font code; each is tested for null before its call, so any
// of them may stay unset.
ScreenModeHooks g_ScreenModeHooks = {};

namespace {

// Counts the modes in a first pass and fills the list in a second. With no modes, or no memory,
// modes stays null and the next CountDisplayModes tries again.
void BuildDisplayModeList() {
    ScreenModeState& sm = g_ScreenMode;
    FreeDisplayModeList();
    int total = 0;
    K_DEVMODEA m{};
    // Windows requires the size field to be filled in before the structure is passed.
    m.size = sizeof m;
    while (K_EnumDisplaySettingsA(nullptr, static_cast<uint32_t>(total), &m)) ++total;
    if (total == 0) return;
    sm.modes = static_cast<DisplayModeEntry*>(MEM_ALLOC(total * static_cast<int>(sizeof(DisplayModeEntry))));
    if (!sm.modes) return;
    int count = 0;
    // Bounded by the first pass's total, so the block cannot overrun if the system reports more
    // modes this time.
    for (int i = 0; i < total && K_EnumDisplaySettingsA(nullptr, static_cast<uint32_t>(i), &m); ++i) {
        // Skipped modes leave count behind i: with depths 8, 16, 32 the last two land in entries 0
        // and 1, and modeCount becomes 2 in a block sized for 3.
        if (m.bitsPerPel < 16) continue;
        sm.modes[count++] = {static_cast<int32_t>(m.pelsWidth), static_cast<int32_t>(m.pelsHeight),
                             static_cast<int32_t>(m.bitsPerPel), static_cast<int32_t>(m.displayFrequency)};
    }
    sm.modeCount = count;
}

int CurrentRefresh() { return g_GraphicsDevice.refreshRate; }

void ClearAndPresentBlack() {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return;
    for (int i = 0; i < 2; ++i) {
        // Direct3D 9 wants Present outside a scene, so a scene left open by the drawing is ended
        // first.
        ClearTargetScreen(nullptr);
        EndSceneIfBegun();
        d->Present(nullptr, nullptr, nullptr, nullptr);
    }
}

void SelectTargetOrBack(int target) {
    // The old target may not exist after a rebuild; the back screen is then taken instead.
    if (SelectTargetScreen(target) != 0) SelectTargetScreen(SCREEN_BACK);
}

// After a build without Direct3D the software screens must fit the screen.
void EnsureSoftwareScreens() {
    GraphicsDevice& g = g_GraphicsDevice;
    int w, h;
    QueryScreenSize(&w, &h);
    // Screens that already have the right size are kept with their contents; otherwise all three
    // are released before new ones are made.
    if (MemImgIsValid(&g.softPrimary) && g.softPrimary.width == w && g.softPrimary.height == h) return;
    if (MemImgIsValid(&g.softPrimary)) MemImgRelease(&g.softPrimary);
    if (MemImgIsValid(&g.softBack)) MemImgRelease(&g.softBack);
    if (MemImgIsValid(&g.softWork)) MemImgRelease(&g.softWork);
    CreateSoftwarePrimary();
}

// ---------------------------------------------------------------- window hooks
int HookChangeScreenMode(int width, int height, int bits, int refreshRate, int windowModeChanged) {
    // The window reports 60 Hz for "the adapter's default": keep the setting then.
    int shown = g_GraphicsDevice.refreshRate ? g_GraphicsDevice.refreshRate : 60;
    // With a stored rate of 0, a reported 60 matches shown and becomes -1, which leaves the 0 in
    // place; with 75 stored, 60 is passed on as a real change. A switch between window and full
    // screen is forced, because size, depth and rate may all be unchanged.
    return ChangeScreenMode(width, height, bits, windowModeChanged ? 1 : 0, refreshRate == shown ? -1 : refreshRate);
}
// Colour depth plays no part here, unlike in IsDisplayModeListed.
int HookIsDisplayModeOfSize(int width, int height) {
    int n = CountDisplayModes();
    for (int i = 0; i < n; ++i) {
        DisplayModeEntry e = GetDisplayModeEntry(i);
        if (e.width == width && e.height == height) return 1;
    }
    return 0;
}
int HookRestoreGraphicsDevice() { return RestoreGraphicsDevice(); }
// Without an application callback the library's own restore (from the files) serves.
int HookHasRestoreFunction() { return 1; }

int ReleaseShadersHook() { return ReleaseDeviceShaders(); }
int CloseShaderPackHook() { return CloseShaderPack(); }

}  // namespace

// ================================================================ display modes
int CountDisplayModes() {
    // A null list means "not built yet", so FreeDisplayModeList is enough to have the modes read
    // afresh.
    if (!g_ScreenMode.modes) BuildDisplayModeList();
    return g_ScreenMode.modeCount;
}

DisplayModeEntry GetDisplayModeEntry(int index) {
    // The call to CountDisplayModes also builds the list, so modes can be indexed below. A bad
    // index gives -1 in all four fields.
    if (index < 0 || index >= CountDisplayModes()) return {-1, -1, -1, -1};
    return g_ScreenMode.modes[index];
}

int IsDisplayModeListed(int width, int height, int depth) {
    int n = CountDisplayModes();
    for (int i = 0; i < n; ++i) {
        const DisplayModeEntry& e = g_ScreenMode.modes[i];
        if (e.width == width && e.height == height && e.bits == depth) return 1;
    }
    return 0;
}

void FreeDisplayModeList() {
    if (g_ScreenMode.modes) MemFree(g_ScreenMode.modes);
    g_ScreenMode.modes = nullptr;
    g_ScreenMode.modeCount = 0;
}

// ================================================================ settings
int SetGraphicsRestoreCallback(void (*callback)()) {
    // Used for kind 0 rebuilds only, in place of the restore from files; null goes back to that
    // restore.
    g_ScreenMode.restoreCallback = callback;
    return 0;
}

// noRebuild makes ResetGraphicsSystem store settings without touching the device; rebuildInPlace
// makes ChangeScreenMode use ResetGraphicsSystem instead of a full stop and start.
int SetScreenRebuildFlags(int noRebuild, int rebuildInPlace) {
    g_ScreenMode.noRebuild = noRebuild ? 1 : 0;
    g_ScreenMode.rebuildInPlace = rebuildInPlace ? 1 : 0;
    return 0;
}

void InstallRebuildHooks() {
    WindowHooks& wh = g_WindowHooks;
    wh.changeScreenMode = &HookChangeScreenMode;
    wh.isDisplayModeOfSize = &HookIsDisplayModeOfSize;
    wh.restoreGraphicsDevice = &HookRestoreGraphicsDevice;
    wh.hasRestoreFunction = &HookHasRestoreFunction;
    GraphicsHooks& gh = g_GraphicsHooks;
    gh.setupShaders = &SetupShaders;
    gh.releaseShaders = &ReleaseShadersHook;
    gh.closeShaderPack = &CloseShaderPackHook;
}

// Clears the window's hooks only; the entries in g_GraphicsHooks stay set.
void RemoveRebuildHooks() {
    WindowHooks& wh = g_WindowHooks;
    wh.changeScreenMode = nullptr;
    wh.isDisplayModeOfSize = nullptr;
    wh.restoreGraphicsDevice = nullptr;
    wh.hasRestoreFunction = nullptr;
}

// ================================================================ rebuild
int ResetGraphicsSystem(int kind, int width, int height, int depth, int refreshRate) {
    GraphicsDevice& g = g_GraphicsDevice;
    ScreenModeState& sm = g_ScreenMode;
    if (sm.rebuilding) return 0;  // a window message during the rebuild asked again
    sm.rebuilding = 1;
    FlushDrawBatch();
    // Remembered before the release, so the same screen can be selected on the new device.
    const int target = g_DrawSettings.target;

    // Release half.
    if (!sm.noRebuild) {
        // Resources made by the device are let go while the stack still stands.
        if (g.direct3dUsable) {
            ReleaseDeviceResources();
            if (g_ScreenModeHooks.releaseModelDeviceObjects) g_ScreenModeHooks.releaseModelDeviceObjects();
        }
        ReleaseDirect3DStack();
    }
    // Kind 1 is a mode change, where -1 keeps a setting: (800, 600, -1, -1) changes only the size.
    // Other kinds ignore the four values and have the input devices reacquired.
    if (kind == 1) {
        if (width != -1) g.width = width;
        if (height != -1) g.height = height;
        if (depth != -1) g.colourBits = depth;
        if (refreshRate != -1) g.refreshRate = refreshRate;
    } else if (g_WindowHooks.reacquireInputDevices) {
        g_WindowHooks.reacquireInputDevices();
    }
    // The new settings are stored by now. The flag must be dropped here too, or later resets would
    // all return at the top.
    if (sm.noRebuild) {
        sm.rebuilding = 0;
        return 0;
    }

    // Build half.
    BuildDirect3DStack();
    if (g.direct3dUsable) {
        // Comes before the target is selected, since the target may be one of these graphics.
        RecreateGraphicTextures();  // zeroed until the restore below
        if (g_ScreenModeHooks.recreateBufferDeviceObjects) g_ScreenModeHooks.recreateBufferDeviceObjects();

        // Camera and clip area are copied before the set-up below can overwrite them; only kind 0
        // puts them back.
        const CameraState savedCamera = g_Camera;
        const Rect savedArea = g_DrawSettings.clipRequest;

        // The new device knows no state: send the current settings, then the cache.
        SetInitialRenderState();
        SelectTargetOrBack(target);
        ResendRenderState();
        ClearAndPresentBlack();

        // A mode change restores from the files even when a callback is set.
        if (kind == 0 && sm.restoreCallback) sm.restoreCallback();
        else RestoreGraphicsFromFiles();
        if (g_ScreenModeHooks.restoreModels) g_ScreenModeHooks.restoreModels();
        if (g_ScreenModeHooks.rebuildAllFonts) g_ScreenModeHooks.rebuildAllFonts();

        DrawSettings& ds = g_DrawSettings;
        // Marks blend, texture and light state as out of date, so that it is worked out again for
        // the new device.
        ds.blendDirty = 1;
        ds.textureDirty = 1;
        ds.vertexColour = MakeVertexColour();
        g_Lights.rebuilt = 1;
        g_Lights.changed = 1;
        g_Lights.deviceCount = 0;

        // After a device loss the program should find its view unchanged, so the saved clip area,
        // matrices and viewport are loaded again. After a mode change they stay as the set-up left
        // them.
        if (kind == 0) {
            SetClipArea(savedArea.left, savedArea.top, savedArea.right, savedArea.bottom);
            g_Camera = savedCamera;
            LoadWorldMatrix(&savedCamera.world);
            LoadViewMatrix(&savedCamera.view);
            LoadProjectionMatrix(&savedCamera.projection);
            LoadCameraViewport(&savedCamera.cameraViewport);
        }
    } else if (g.started) {
        EnsureSoftwareScreens();
        SelectTargetOrBack(target);
    }
    sm.rebuilding = 0;
    return 0;
}

int RestoreGraphicsDevice() {
    // Before the graphics system has started there is nothing to restore.
    if (!g_GraphicsDevice.started) return 0;
    return ResetGraphicsSystem(0, -1, -1, -1, -1);
}

// ================================================================ mode change
int ChangeScreenMode(int width, int height, int depth, int force, int refreshRate) {
    GraphicsDevice& g = g_GraphicsDevice;
    FlushDrawBatch();
    // -1 stands for the current value, filled in here so that the comparison and the fallbacks
    // below work with real numbers.
    if (width == -1) width = g.width;
    if (height == -1) height = g.height;
    if (depth == -1) depth = g.colourBits;
    if (refreshRate == -1) refreshRate = CurrentRefresh();

    // 320 x 240: shown at 640 x 480 in full screen; back to 320 x 240 in a window.
    int requested = g.requested320x240;
    const bool asked320 = width == 320 && height == 240;
    // Example: 320 x 240 in full screen is stored as 640 x 480 with requested set. A forced switch
    // to a window then arrives with 640 x 480, is turned back into 320 x 240, and the mark is
    // cleared.
    if (g_Window.windowed) {
        if (force && requested && width == 640 && height == 480) {
            width = 320;
            height = 240;
        }
        requested = 0;
    } else if (asked320) {
        requested = 1;
        width = 640;
        height = 480;
    }

    // Compared after the 320 x 240 mapping, because g holds the mapped size.
    if (width == g.width && height == g.height && depth == g.colourBits && refreshRate == g.refreshRate && !force)
        return 0;

    LogWrite("画面モード変更処理を開始します\n");
    LogIndent();
    const bool started = g.started != 0;
    if (started && g_ScreenModeHooks.saveFontState) g_ScreenModeHooks.saveFontState();

    // Before the library is up the settings are not touched.
    if (!g_Library.initialised && !g_Window.hwnd) {
        LogUnindent();
        return 0;
    }

    // In place, a window must fit the desktop and a full-screen mode must be listed with this
    // exact depth; otherwise the settings stay as they are. Each early return undoes the log
    // indent.
    if (g_ScreenMode.rebuildInPlace) {
        if (g_Window.windowed) {
            int dw, dh;
            GetDesktopState(&dw, &dh, nullptr);
            if (width > dw || height > dh) {
                LogUnindent();
                return 0;
            }
        } else if (!IsDisplayModeListed(width, height, depth)) {
            LogUnindent();
            return 0;
        }
        g.requested320x240 = requested;
        ResetGraphicsSystem(1, width, height, depth, refreshRate);
        if (g_Window.windowed) ApplyWindowModeStyle();
        LogUnindent();
        LogWrite("画面モード変更処理は正常に終了しました\n");
        return 0;
    }

    const int target = g_DrawSettings.target;
    // startWith overwrites these fields on every attempt, so the old mode has to be kept apart to
    // fall back on.
    const int oldW = g.width, oldH = g.height, oldDepth = g.colourBits, oldRefresh = g.refreshRate;
    const int oldRequested = g.requested320x240, oldForced = g.forced320x240;
    // The models keep their records over the stop and start as over a
    // rebuild: their device objects and texture graphics go before the stop
    // and come back once the graphics system runs again.
    ScreenModeState& sm = g_ScreenMode;
    if (started) {
        sm.restarting = 1;
        if (g_ScreenModeHooks.releaseModelDeviceObjects) g_ScreenModeHooks.releaseModelDeviceObjects();
        // Raised for the whole stop and start, so that a window message cannot begin a reset on a
        // half-built system.
        sm.rebuilding = 1;
        StopGraphicsSystem();
    }
    auto startWith = [&](int w, int h, int d, int hz, int req, int forced) {
        g.width = w;
        g.height = h;
        g.colourBits = d;
        g.refreshRate = hz;
        g.requested320x240 = req;
        g.forced320x240 = forced;
        return StartGraphicsSystem();
    };
    // Tried in turn until one starts: the wanted mode; for a 320 x 240 request, 640 x 480 with
    // forced320x240 set; the old mode; 640 x 480 in 16 bits with refresh rate 0. If none starts,
    // the program ends.
    if (startWith(width, height, depth, refreshRate, requested, g.forced320x240) != 0) {
        bool up = false;
        if (asked320) up = startWith(640, 480, depth, refreshRate, 0, 1) == 0;
        if (!up) up = startWith(oldW, oldH, oldDepth, oldRefresh, oldRequested, oldForced) == 0;
        if (!up) up = startWith(640, 480, 16, 0, 0, 0) == 0;
        if (!up) FatalExit("予期せぬ画面モード変更不能現象が起きました2\n");
    }

    if (started) {
        sm.rebuilding = 0;
        // Runs with restarting still set, which marks the models' return as part of the same
        // restart.
        if (g_ScreenModeHooks.restoreModels) g_ScreenModeHooks.restoreModels();
        sm.restarting = 0;
    }

    if (g_Window.windowed) ApplyWindowModeStyle();
    if (started && g_ScreenModeHooks.restoreFontState) g_ScreenModeHooks.restoreFontState();
    LogUnindent();
    LogWrite("画面モード変更処理は正常に終了しました\n");
    PumpWindowMessages();
    // Done after the pump, so that messages handled there do not have the last word on the target.
    SelectTargetOrBack(target);
    return 0;
}
