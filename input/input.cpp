// Keyboard, joypad and mouse input.
#include "input/input.h"

#include <cstring>

#include "krlib/KrLib.h"
#include "platform/kernel/kernel.h"

// Starts, reads and shuts down keyboard, mouse and pads, using DirectInput where it can be created
// and the Win32 keyboard state and joystick calls otherwise. The state shared by these functions
// sits in g_Input, whose di field is null before the start, the INPUT_NO_DIRECTINPUT marker in
// fallback mode, or a live interface. StartInput opens the devices and installs hooks in
// g_WindowHooks; EndInput releases the devices and clears the hooks. Key and pad queries first
// refresh cached state through UpdateKeyboardState or UpdatePadState, then turn it into flags or
// bit masks, so both sources give callers the same key codes and mask layout.
InputState g_Input = {};

// Pairs of {virtual key, key code}; the second value indexes g_Input.keys, so fallback mode fills
// the same slots that DirectInput does. For example, virtual key 37 (left arrow) lands in
// keys[203]. Virtual key 13 appears twice because Windows reports both Enter keys under it, so
// either one sets slots 28 and 156 together.
const uint8_t VirtualKeyToScanTable[VIRTUAL_KEY_TABLE_SIZE][2] = {
    // A to Z
    {65, 30},
    {66, 48},
    {67, 46},
    {68, 32},
    {69, 18},
    {70, 33},
    {71, 34},
    {72, 35},
    {73, 23},
    {74, 36},
    {75, 37},
    {76, 38},
    {77, 50},
    {78, 49},
    {79, 24},
    {80, 25},
    {81, 16},
    {82, 19},
    {83, 31},
    {84, 20},
    {85, 22},
    {86, 47},
    {87, 17},
    {88, 45},
    {89, 21},
    {90, 44},
    // 0 to 9
    {48, 11},
    {49, 2},
    {50, 3},
    {51, 4},
    {52, 5},
    {53, 6},
    {54, 7},
    {55, 8},
    {56, 9},
    {57, 10},
    // arrows
    {37, 203},
    {38, 200},
    {39, 205},
    {40, 208},
    // punctuation
    {187, 39},
    {186, 146},
    {219, 26},
    {221, 27},
    {192, 145},
    {226, 43},
    {188, 51},
    {189, 12},
    {220, 125},
    {190, 52},
    {191, 53},
    // editing keys
    {46, 211},
    {27, 1},
    {32, 57},
    {8, 14},
    {9, 15},
    {13, 28},
    // numeric pad
    {96, 82},
    {97, 79},
    {98, 80},
    {99, 81},
    {100, 75},
    {101, 76},
    {102, 77},
    {103, 71},
    {104, 72},
    {105, 73},
    {106, 55},
    {107, 78},
    {109, 74},
    {110, 83},
    {111, 181},
    {13, 156},
    // shift and control
    {160, 42},
    {161, 54},
    {162, 29},
    {163, 157},
    // page keys
    {33, 201},
    {34, 209},
    {35, 207},
    {36, 199},
    {45, 210},
    // alt
    {164, 56},
    {165, 184},
    // locks and pause
    {145, 70},
    {20, 58},
    {19, 197},
    // F1 to F12
    {112, 59},
    {113, 60},
    {114, 61},
    {115, 62},
    {116, 63},
    {117, 64},
    {118, 65},
    {119, 66},
    {120, 67},
    {121, 68},
    {122, 87},
    {123, 88},
};

namespace {

// True only for a live interface. A plain null test is not enough, since fallback mode stores a
// non-null marker in di that must not be called through.
bool UsingDirectInput() { return g_Input.di && g_Input.di != INPUT_NO_DIRECTINPUT; }

// These casts are valid only when UsingDirectInput() holds and di8 matches the interface version,
// because di is stored untyped.
K_IDirectInput7A* Di7() { return static_cast<K_IDirectInput7A*>(g_Input.di); }
K_IDirectInput8A* Di8() { return static_cast<K_IDirectInput8A*>(g_Input.di); }

// The output is cleared first so that callers can test the pointer as well as the result. di and
// di8 must already be set by TryDirectInput.
K_HRESULT CreateInputDevice(const K_GUID& guid, K_IDirectInputDevice** device) {
    *device = nullptr;
    if (g_Input.di8) return Di8()->CreateDevice(guid, device, nullptr);
    // Version 7 needs CreateDeviceEx to ask for the device interface by its id; the result is then
    // used through the same device type as in version 8.
    return Di7()->CreateDeviceEx(guid, K_IID_IDirectInputDevice7A, reinterpret_cast<void**>(device), nullptr);
}

bool InputClosing() { return g_Window.closeRequested || g_Window.destroyed; }

// Lets reading functions work without an explicit StartInput. It does nothing once the window is
// closing, so a late query cannot reopen devices during shutdown.
void EnsureStarted() {
    if (!g_Input.di && !InputClosing()) StartInput();
}

// Puts a pad at rest. Zero is the centre for axes and "up" for buttons, but a hat at 0 points up,
// so the hats need all bits set to read as centred.
void ClearPadState(K_DIJOYSTATE* st) {
    std::memset(st, 0, sizeof *st);
    for (uint32_t& p : st->pov) p = 0xFFFFFFFFu;
}

// Sets one axis property, with the axis named by its offset in the data format, so SetDataFormat
// must have succeeded before. A range uses a and b as minimum and maximum; other properties take a
// alone and ignore b.
bool SetAxisProperty(K_IDirectInputDevice* dev, int property, uint32_t axis, int32_t a, int32_t b) {
    if (property == K_DIPROP_RANGE) {
        K_DIPROPRANGE r{};
        r.header = {sizeof r, sizeof(K_DIPROPHEADER), axis, K_DIPH_BYOFFSET};
        r.min = a;
        r.max = b;
        return K_SUCCEEDED(dev->SetProperty(property, &r.header));
    }
    K_DIPROPDWORD d{};
    d.header = {sizeof d, sizeof(K_DIPROPHEADER), axis, K_DIPH_BYOFFSET};
    d.data = static_cast<uint32_t>(a);
    return K_SUCCEEDED(dev->SetProperty(property, &d.header));
}

// Enumeration callback that opens one pad and appends it to g_Input.pads. A device that fails a
// required step is released and skipped with K_DIENUM_CONTINUE, so one bad device does not end the
// search.
int EnumPad(const K_DIDEVICEINSTANCEA* inst, void*) {
    LogWrite("入力装置を見つけました\n");
    K_IDirectInputDevice* dev = nullptr;
    if (K_FAILED(CreateInputDevice(inst->guidInstance, &dev)) || !dev) {
        LogWrite("入力装置の取得に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    // The slot is filled in place but counts only once padCount is raised near the end. After an
    // early return the next device gets the same slot, which is why it is cleared first.
    PadRecord& pad = g_Input.pads[g_Input.padCount];
    std::memset(&pad, 0, sizeof pad);
    pad.half = 0.5;
    K_DIDEVICEINSTANCEA info{};
    info.size = sizeof info;
    dev->GetDeviceInfo(&info);
    std::memcpy(pad.instanceName, info.instanceName, sizeof pad.instanceName);
    std::memcpy(pad.productName, info.productName, sizeof pad.productName);
    // The names are copied as raw bytes, so the last byte is forced to zero before they are logged
    // as strings.
    pad.instanceName[259] = pad.productName[259] = '\0';
    LogIndent();
    LogPrintf("デバイスの登録名:%s", pad.instanceName);
    LogPrintf("デバイスの製品登録名:%s", pad.productName);
    LogUnindent();

    if (K_FAILED(dev->SetDataFormat(&K_c_dfDIJoystick))) {
        dev->Release();
        LogWrite("ジョイパッドデバイスではありませんでした、又は設定に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    // Exclusive access is what DirectInput requires for force feedback. A failure is only logged,
    // as the pad may still be usable for reading.
    if (K_FAILED(dev->SetCooperativeLevel(g_Window.hwnd, K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND)))
        LogWrite("ジョイパッドデバイスの協調レベルの設定に失敗しました\n");
    // X and Y are required, so a failure rejects the device. Z and RZ get the same settings below
    // with their results ignored, because many pads lack those axes.
    if (!SetAxisProperty(dev, K_DIPROP_RANGE, K_DIJOFS_X, -1000, 1000)) {
        dev->Release();
        LogWrite("ジョイパッドデバイスのＸ軸関係の設定に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    if (!SetAxisProperty(dev, K_DIPROP_RANGE, K_DIJOFS_Y, -1000, 1000)) {
        dev->Release();
        LogWrite("ジョイパッドデバイスのＹ軸関係の設定に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    SetAxisProperty(dev, K_DIPROP_RANGE, K_DIJOFS_Z, -1000, 1000);
    SetAxisProperty(dev, K_DIPROP_RANGE, K_DIJOFS_RZ, -1000, 1000);
    // DirectInput measures dead zones in ten-thousandths of the travel, so 5000 makes the inner
    // half read as 0. GetPadInputMask relies on this, since it treats any nonzero X or Y as a
    // pressed direction.
    if (!SetAxisProperty(dev, K_DIPROP_DEADZONE, K_DIJOFS_X, 5000, 0)) {
        dev->Release();
        LogWrite("ジョイパッドデバイスのＸ軸の無効ゾーンの設定に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    if (!SetAxisProperty(dev, K_DIPROP_DEADZONE, K_DIJOFS_Y, 5000, 0)) {
        dev->Release();
        LogWrite("ジョイパッドデバイスのＹ軸の無効ゾーンの設定に失敗しました\n");
        return K_DIENUM_CONTINUE;
    }
    SetAxisProperty(dev, K_DIPROP_DEADZONE, K_DIJOFS_Z, 5000, 0);
    SetAxisProperty(dev, K_DIPROP_DEADZONE, K_DIJOFS_RZ, 5000, 0);

    // Effects: a sine wave with an envelope and a constant force.
    uint32_t axes[1] = {K_DIJOFS_X};
    int32_t direction[1] = {0};
    // Full magnitude with a period of 1.5 seconds, as DirectInput counts time in microseconds.
    K_DIPERIODIC periodic{10000, 0, 0, 1500000};
    // The sine wave rises from zero over 0.5 seconds; the fade is set to 1 second.
    K_DIENVELOPE envelope{sizeof(K_DIENVELOPE), 0, 500000, 0, 1000000};
    K_DIEFFECT effect{};
    effect.size = sizeof effect;
    // With no end time, one Start keeps the effect running until UpdatePadEffects stops it.
    effect.duration = K_INFINITE_DURATION;
    effect.gain = 10000;
    effect.triggerButton = 0xFFFFFFFFu;
    effect.axes = 1;
    effect.axisOffsets = axes;
    effect.direction = direction;
    effect.envelope = &envelope;
    effect.typeSpecificParamsSize = sizeof periodic;
    effect.typeSpecificParams = &periodic;
    // Effects are optional. A null pointer marks a missing one, and UpdatePadEffects and EndInput
    // test for it.
    if (K_FAILED(dev->CreateEffect(K_GUID_Sine, &effect, &pad.periodicEffect, nullptr))) pad.periodicEffect = nullptr;
    K_DICONSTANTFORCE constant{10000};
    // The same description is reused for the constant force, which runs without an envelope, so
    // only the envelope and the type-specific part change.
    effect.envelope = nullptr;
    effect.typeSpecificParamsSize = sizeof constant;
    effect.typeSpecificParams = &constant;
    if (K_FAILED(dev->CreateEffect(K_GUID_ConstantForce, &effect, &pad.constantEffect, nullptr))) {
        pad.constantEffect = nullptr;
        LogWrite("周期的エフェクトの作成に失敗しました。\n");
    }
    pad.effect.playing = 0;
    pad.effect.power = 10000;

    // A manual-reset event: it stays signalled until UpdatePadState resets it after a read. It has
    // to be attached before Acquire, because DirectInput refuses to change the notification of an
    // acquired device.
    K_HANDLE event = K_CreateEventA(nullptr, 1, 0, nullptr);
    K_HRESULT hr = event ? dev->SetEventNotification(event) : K_E_FAIL;
    // Both 0 and 2 are success codes here. Otherwise everything made so far is released by hand,
    // since EndInput walks only the pads included in padCount.
    if (hr != 0 && hr != 2) {
        LogWrite("ジョイパッドイベントのセットアップが失敗しました\n");
        if (pad.periodicEffect) pad.periodicEffect->Release();
        if (pad.constantEffect) pad.constantEffect->Release();
        dev->Release();
        if (event) K_CloseHandle(event);
        std::memset(&pad, 0, sizeof pad);
        return K_DIENUM_CONTINUE;
    }
    dev->Acquire();
    pad.device = dev;
    pad.event = event;
    // Gives readers a centred pad until the first successful read replaces it.
    ClearPadState(&pad.state);
    ++g_Input.padCount;
    LogWrite("ジョイパッドの追加は正常に終了しました\n");
    // Stops at 16 pads, the number of slots the other loops and range checks assume; going on
    // would write past the last record.
    return g_Input.padCount >= 16 ? K_DIENUM_STOP : K_DIENUM_CONTINUE;
}

// Requires a live interface in di. The count restarts at zero because EnumPad uses it as the index
// of the next free slot.
void EnumeratePads() {
    LogWrite("ジョイパッドの初期化... \n");
    g_Input.padCount = 0;
    if (g_Input.di8) Di8()->EnumDevices(K_DI8DEVCLASS_GAMECTRL, EnumPad, nullptr, K_DIEDFL_ATTACHEDONLY);
    else Di7()->EnumDevices(K_DIDEVTYPE_JOYSTICK, EnumPad, nullptr, K_DIEDFL_ATTACHEDONLY);
    LogWrite("ジョイパッドの初期化は正常に終了しました\n");
}

// Tries one DirectInput version; on success di is set.
bool TryDirectInput(bool version8) {
    void* object = nullptr;
    K_HRESULT hr = K_CoCreateInstance(version8 ? K_CLSID_DirectInput8 : K_CLSID_DirectInput, nullptr, K_CLSCTX_ALL,
                                      version8 ? K_IID_IDirectInput8A : K_IID_IDirectInput7A, &object);
    if (K_FAILED(hr) || !object) {
        if (version8) {
            LogWrite("取得に失敗。");
        } else {
            LogWrite("取得に失敗。\n");
            LogPrintf("エラーコード 0x%x", static_cast<unsigned>(hr));  // LogPrintf ends the line itself
        }
        return false;
    }
    LogWrite("成功\n");
    LogIndent();
    LogWrite("引き続き初期化処理... ");
    // An object made through CoCreateInstance has to be initialised before use, with the
    // DirectInput version the caller expects. If that fails the object is released here and di
    // stays unset, so StartInput can try the other version.
    K_HRESULT init = version8 ? static_cast<K_IDirectInput8A*>(object)->Initialize(g_Window.instance, 0x800)
                              : static_cast<K_IDirectInput7A*>(object)->Initialize(g_Window.instance, 0x700);
    if (K_FAILED(init)) {
        LogWrite("初期化に失敗。");
        if (version8) static_cast<K_IDirectInput8A*>(object)->Release();
        else static_cast<K_IDirectInput7A*>(object)->Release();
        LogUnindent();
        return false;
    }
    LogWrite("初期化成功\n");
    // The log indent opened above is left in place on success; StartInput closes it.
    g_Input.di = object;
    g_Input.di8 = version8 ? 1 : 0;
    return true;
}

// Installs or removes the four window callbacks as a group. Installing also resets the key events,
// so none carry over from an earlier session.
void SetInputHooks(bool on) {
    g_WindowHooks.updateKeyboardState = on ? UpdateKeyboardState : nullptr;
    g_WindowHooks.updatePadEffects = on ? UpdatePadEffects : nullptr;
    g_WindowHooks.reacquireInputDevices = on ? ReacquireInputDevices : nullptr;
    g_WindowHooks.keyMessage = on ? NoteKeyMessage : nullptr;
    if (on) ResetKeyEvents();
}

// Maps a joystick reading of 0 to 65535 onto -1000 to 1000, with the middle half dead like the
// DirectInput setup. For example, 8192 gives (8192 - 16384) * 1000 / 16384 = -500, 32768 gives 0,
// and 57344 gives 500.
int MapFallbackAxis(uint32_t v) {
    int x = static_cast<int>(v);
    if (x <= 0) return -1000;
    if (x >= 65535) return 1000;
    if (x < 16384) return (x - 16384) * 1000 / 16384;
    if (x <= 49152) return 0;
    return (x - 49152) * 1000 / 16384;
}

}  // namespace

// ================================================================ start and end
int StartInput() {
    // Calling again while started, or from within a start in progress, is harmless and returns 0.
    if (g_Input.di || g_Input.starting) return 0;
    {
        // The state is wiped for a fresh start, but the DirectInput choice and the key assignments
        // are settings that must outlive an EndInput and StartInput pair, so they are saved and
        // put back.
        int noDi = g_Input.noDirectInput, done = g_Input.keyConfigDone;
        int32_t config[16][32][4];
        std::memcpy(config, g_Input.keyConfig, sizeof config);
        std::memset(&g_Input, 0, sizeof g_Input);
        g_Input.noDirectInput = noDi;
        g_Input.keyConfigDone = done;
        std::memcpy(g_Input.keyConfig, config, sizeof config);
    }
    g_Input.starting = 1;

    bool haveDi = false;
    if (!g_Input.noDirectInput) {
        LogWrite("DirectInput関係初期化処理\n");
        LogIndent();
        LogWrite("DirectInput7 の取得中... ");
        // Version 7 is tried first and version 8 only if it fails.
        haveDi = TryDirectInput(false);
        if (!haveDi) {
            LogWrite("DirectInput8 の取得を試みます...");
            haveDi = TryDirectInput(true);
        }
        if (!haveDi) {
            LogWrite("DirectInput を使用しません。\n");
            LogUnindent();
            // Remembered across restarts, so later starts go straight to the fallback.
            g_Input.noDirectInput = 1;
        }
    }

    if (haveDi) {
        LogUnindent();
        // The pads are opened as exclusive and foreground, and such devices can be acquired only
        // while the window is in front. The window is therefore raised, and the resulting messages
        // handled, before enumeration.
        K_BringWindowToTop(g_Window.hwnd);
        PumpWindowMessages();
        EnumeratePads();

        LogWrite("マウスデバイスの初期化... ");
        K_IDirectInputDevice* mouse = nullptr;
        if (K_FAILED(CreateInputDevice(K_GUID_SysMouse, &mouse)) || !mouse)
            FatalExit("マウスデバイスの取得に失敗しました");
        g_Input.mouseDev = mouse;
        if (K_FAILED(mouse->SetDataFormat(&K_c_dfDIMouse2)))
            FatalExit("マウスデバイスのデータ形式の設定に失敗しました");
        // Non-exclusive background access shares the device with other programs and keeps it
        // readable while the window lacks focus.
        if (K_FAILED(mouse->SetCooperativeLevel(g_Window.hwnd, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND)))
            FatalExit("マウスデバイスの協調レベルの設定に失敗しました");
        mouse->Acquire();
        LogWrite("初期化成功\n");

        LogWrite("キーボードデバイスの初期化... ");
        K_IDirectInputDevice* key = nullptr;
        if (K_FAILED(CreateInputDevice(K_GUID_SysKeyboard, &key)) || !key)
            FatalExit("キーボードデバイスの取得に失敗しました");
        g_Input.keyDev = key;
        if (K_FAILED(key->SetDataFormat(&K_c_dfDIKeyboard)))
            FatalExit("キーボードデバイスのデータ形式の設定に失敗しました");
        if (K_FAILED(key->SetCooperativeLevel(g_Window.hwnd, K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND)))
            FatalExit("キーボードデバイスの協調レベルの設定に失敗しました");
        // The buffer size can only be set while the device is not acquired. Failure is merely
        // logged because UpdateKeyboardState reads whole snapshots with GetDeviceState and does
        // not need the buffer.
        K_DIPROPDWORD buffer{};
        buffer.header = {sizeof buffer, sizeof(K_DIPROPHEADER), 0, K_DIPH_DEVICE};
        buffer.data = 100;
        if (K_FAILED(key->SetProperty(K_DIPROP_BUFFERSIZE, &buffer.header)))
            LogWrite("キーボードのプロパティ設定に失敗しました\n");
        g_Input.keyEvent = K_CreateEventA(nullptr, 1, 0, nullptr);
        K_HRESULT hr = g_Input.keyEvent ? key->SetEventNotification(g_Input.keyEvent) : K_E_FAIL;
        if (hr != 0 && hr != 2) {
            LogWrite("キーボードイベントのセットアップが失敗しました\n");
            g_Input.starting = 0;
            SetInputHooks(true);  // what did start is taken down by EndInput
            return -1;
        }
        if (K_FAILED(key->Acquire()) && K_FAILED(key->Acquire())) FatalExit("キーボードデバイスの取得に失敗しました");
        LogWrite("初期化成功\n");
        g_Input.keyTime = GetNowMilliseconds();

        LogUnindent();
        LogWrite("DirectInput 関連の初期化は正常に終了しました\n");
    } else {
        LogIndent();
        int count = 0;
        // Ids are probed in order up to the first failure. The count is only for the log; the
        // lasting result is whether each pad has both a Z and an R axis.
        for (uint32_t id = 0; id < 16; ++id) {
            K_JOYCAPSA caps{};
            if (K_joyGetDevCapsA(id, &caps, sizeof caps) != K_JOYERR_NOERROR) break;
            g_Input.pads[id].hasZAndR = (caps.caps & K_JOYCAPS_HASZ) && (caps.caps & K_JOYCAPS_HASR);
            ++count;
        }
        LogPrintf("パッドの数は %d 個です", count);
        LogUnindent();
        g_Input.di = INPUT_NO_DIRECTINPUT;
        LogWrite("入力関連の初期化をしました\n");
        // All 16 slots are offered whatever the probe found, so a pad that appears later can still
        // be read. Absent ones are reset to centred by UpdatePadState.
        g_Input.padCount = 16;
        for (PadRecord& p : g_Input.pads) ClearPadState(&p.state);
    }

    if (!g_Input.keyConfigDone) {
        // Each of the 16 rows gives 32 mask bits up to four key codes, with -1 for an unused
        // place. Only row 0 receives defaults.
        for (auto& row : g_Input.keyConfig)
            for (auto& entry : row)
                for (int32_t& code : entry) code = -1;
        // Entry n feeds mask bit n and follows the pad layout: bits 0 to 3 are down, left, right
        // and up, and buttons start at bit 4. Bit 0, for example, is set by key code 80 or 208,
        // numeric pad 2 or the down arrow.
        static const int32_t defaults[14][2] = {{80, 208}, {75, 203}, {77, 205}, {72, 200}, {44, -1},
                                                {45, -1},  {46, -1},  {30, -1},  {31, -1},  {32, -1},
                                                {16, -1},  {17, -1},  {1, -1},   {57, -1}};
        for (int bit = 0; bit < 14; ++bit) {
            g_Input.keyConfig[0][bit][0] = defaults[bit][0];
            g_Input.keyConfig[0][bit][1] = defaults[bit][1];
        }
        g_Input.keyConfigDone = 1;
    }
    g_Input.starting = 0;
    SetInputHooks(true);
    return 0;
}

int EndInput() {
    // Testing the devices as well as di means that anything still open is released; with nothing
    // open a repeated call does nothing.
    if (!g_Input.di && !g_Input.keyDev && !g_Input.mouseDev) return 0;
    if (g_Input.di == INPUT_NO_DIRECTINPUT) {
        LogWrite("入力関連の終了処理... 完了\n");
    } else {
        LogWrite("DirectInput 関連の終了処理... 完了\n");
        for (int i = 0; i < g_Input.padCount; ++i) {
            PadRecord& p = g_Input.pads[i];
            if (!p.device) continue;
            // The order matters: the device must be unacquired before its notification can be
            // changed, and the notification must be removed before the event handle is closed.
            p.device->Unacquire();
            p.device->SetEventNotification(nullptr);
            if (p.periodicEffect) {
                p.periodicEffect->Unload();
                p.periodicEffect->Release();
            }
            if (p.constantEffect) {
                p.constantEffect->Unload();
                p.constantEffect->Release();
            }
            p.device->Release();
            if (p.event) K_CloseHandle(p.event);
            std::memset(&p, 0, sizeof p);
        }
        g_Input.padCount = 0;
        if (g_Input.keyDev) {
            g_Input.keyDev->Unacquire();
            g_Input.keyDev->SetEventNotification(nullptr);
            g_Input.keyDev->Release();
            g_Input.keyDev = nullptr;
        }
        if (g_Input.keyEvent) K_CloseHandle(g_Input.keyEvent);
        g_Input.keyEvent = nullptr;
        if (g_Input.mouseDev) {
            g_Input.mouseDev->Unacquire();
            g_Input.mouseDev->Release();
            g_Input.mouseDev = nullptr;
        }
        // The interface goes last, after the devices created from it. di8 selects the type to
        // release and must still match the object.
        if (g_Input.di) {
            if (g_Input.di8) Di8()->Release();
            else Di7()->Release();
        }
    }
    g_Input.di = nullptr;
    g_Input.padCount = 0;
    SetInputHooks(false);
    return 0;
}

// ================================================================ reading
int UpdateKeyboardState() {
    // This function pumps window messages and is itself installed as a window hook, so it can be
    // entered again from inside. The nested call returns 0 and leaves the refresh to the outer
    // one.
    if (g_Input.updatingKeyboard) return 0;
    g_Input.updatingKeyboard = 1;
    int result = 0;
    if (UsingDirectInput() && g_Input.keyDev && g_SystemInfo.systemCode < 0x108) {
        int now = GetNowMilliseconds();
        bool signalled = g_Input.keyEvent && K_WaitForSingleObject(g_Input.keyEvent, 0) == K_WAIT_OBJECT_0;
        // Limits DirectInput reads to one per millisecond, unless the event says that a key has
        // changed since.
        if (now != g_Input.keyTime || signalled) {
            if (PumpWindowMessages() == 0) {
                K_HRESULT hr = g_Input.keyDev->GetDeviceState(256, g_Input.keys);
                // A failed read usually means that the device was lost, so it is acquired again
                // and read once more. If that fails too, the old key states, time and event
                // remain, and the next call can retry.
                if (K_FAILED(hr)) {
                    g_Input.keyDev->Acquire();
                    hr = g_Input.keyDev->GetDeviceState(256, g_Input.keys);
                }
                if (K_SUCCEEDED(hr)) {
                    g_Input.keyTime = now;
                    if (signalled) K_ResetEvent(g_Input.keyEvent);
                    result = 1;
                }
            }
        }
    } else if (ApiLockOwner() == K_GetCurrentThreadId()) {
        int now = GetNowMilliseconds();
        if (now != g_Input.keyTime) g_Input.keyTime = now;
        if (PumpWindowMessages() == 0) {
            uint8_t vk[256];
            K_GetKeyboardState(vk);
            // The slots are cleared first because the table does not cover all 256 of them. The
            // copied bytes have 0x80 set while a key is down, just as DirectInput does, so readers
            // test the same bit in both modes.
            std::memset(g_Input.keys, 0, sizeof g_Input.keys);
            for (const auto& pair : VirtualKeyToScanTable) g_Input.keys[pair[1]] = vk[pair[0]];
            g_Input.fallbackMouseValid = 1;
            g_Input.fallbackMouse[0] = vk[K_VK_LBUTTON];
            g_Input.fallbackMouse[1] = vk[K_VK_RBUTTON];
            g_Input.fallbackMouse[2] = vk[K_VK_MBUTTON];
            result = 1;
        }
    }
    if (result) NoteKeyboardRefresh();
    g_Input.updatingKeyboard = 0;
    return result;
}

// Refreshes one pad's cached state, at most once per millisecond unless its event is signalled.
// The index is zero-based; values outside 0 to 15 are ignored.
void UpdatePadState(int i) {
    if (i < 0 || i >= 16) return;
    PadRecord& pad = g_Input.pads[i];
    int now = GetNowMilliseconds();
    if (UsingDirectInput()) {
        if (!pad.device) return;
        bool signalled = pad.event && K_WaitForSingleObject(pad.event, 0) == K_WAIT_OBJECT_0;
        if (now == pad.lastReadTime && !signalled) return;
        K_DIJOYSTATE st;
        pad.device->Poll();
        K_HRESULT hr = pad.device->GetDeviceState(sizeof st, &st);
        if (K_FAILED(hr)) {
            // Handling messages may end input and release this pad's device, so di is tested again
            // after each pump before the device is touched.
            if (PumpWindowMessages() != 0 || !UsingDirectInput()) return;
            pad.device->Acquire();
            if (PumpWindowMessages() != 0 || !UsingDirectInput()) return;
            hr = pad.device->GetDeviceState(sizeof st, &st);
        }
        // A failed read keeps the previous state. The time is stored either way, so the next
        // attempt waits for a new millisecond or a signal.
        if (K_SUCCEEDED(hr)) pad.state = st;
        pad.lastReadTime = now;
        if (signalled) K_ResetEvent(pad.event);
        return;
    }
    if (g_Input.di != INPUT_NO_DIRECTINPUT) return;
    if (now == pad.lastReadTime) return;
    pad.lastReadTime = now;
    K_JOYINFOEX ji{};
    ji.size = sizeof ji;
    ji.flags = K_JOY_RETURNALL;
    if (K_joyGetPosEx(static_cast<uint32_t>(i), &ji) != K_JOYERR_NOERROR) {
        // An unreadable pad is shown as centred with nothing pressed, so a button held when it was
        // unplugged does not stick.
        ClearPadState(&pad.state);
        return;
    }
    ClearPadState(&pad.state);
    pad.state.x = MapFallbackAxis(ji.xpos);
    pad.state.y = MapFallbackAxis(ji.ypos);
    pad.state.z = pad.hasZAndR ? MapFallbackAxis(ji.zpos) : 0;
    pad.state.rz = pad.hasZAndR ? MapFallbackAxis(ji.rpos) : 0;
    // Bit b becomes byte b with 0x80 set, the form DirectInput uses. 24 buttons are enough because
    // GetPadInputMask looks at no more.
    for (int b = 0; b < 24; ++b) pad.state.buttons[b] = (ji.buttons >> b) & 1 ? 128 : 0;
}

int IsKeyDown(int keyCode) {
    ApiCallScope scope;
    EnsureStarted();
    // The refresh comes before the range check, so even a call with an invalid code updates the
    // cached keys.
    UpdateKeyboardState();
    if (keyCode < 0 || keyCode > 255) return 0;
    return (g_Input.keys[keyCode] & 0x80) ? 1 : 0;
}

int GetPadInputMask(int type) {
    ApiCallScope scope;
    WaitWhileInactive();
    EnsureStarted();
    bool merge = (type & 0x1000) != 0;
    // The number is one-based once the 0x1000 flag is removed. 1 reads pad 0 alone, 0x1001 adds
    // the keys of row 0, and 0x1000 gives i = -1, which reads no pad and uses row 0.
    int i = (type & ~0x1000) - 1;
    if ((i < 0 || i >= g_Input.padCount) && i != -1 && g_Input.padCount != 0 && !merge) return 0;
    int mask = 0;
    if (i >= 0 && i < g_Input.padCount) {
        UpdatePadState(i);
        const K_DIJOYSTATE& st = g_Input.pads[i].state;
        // Any deflection counts as a full press, since the dead zone has already turned small
        // movements into 0. Button j sets bit 4 + j, so the first button is 16.
        if (st.x < 0) mask |= 2;
        if (st.x > 0) mask |= 4;
        if (st.y < 0) mask |= 8;
        if (st.y > 0) mask |= 1;
        for (int j = 0; j < 24; ++j)
            if (st.buttons[j] & 0x80) mask |= 1 << (4 + j);
    }
    if (merge) {
        UpdateKeyboardState();
        int row = i < 0 ? 0 : i;
        if (row < 16) {
            for (int k = 0; k < 32; ++k)
                for (int c : g_Input.keyConfig[row][k])
                    if (c >= 0 && c < 256 && (g_Input.keys[c] & 0x80)) {
                        // One held key of the four is enough to set the bit. The shift is unsigned
                        // because k can reach 31, the sign bit of an int.
                        mask |= static_cast<int>(1u << k);
                        break;
                    }
        }
    }
    return mask;
}

int CheckAnyInput(int mask) {
    ApiCallScope scope;
    WaitWhileInactive();
    if (!g_Input.di && !InputClosing()) return StartInput();
    // The mask picks sources: 1 for keyboard, 2 for pads, 4 for mouse. A key returns its code,
    // pads and mouse return -1, and the first hit in that order wins.
    if (mask & 1) {
        UpdateKeyboardState();
        for (int c = 0; c < 256; ++c) {
            // A lock key that reads as held would otherwise satisfy every call and keep
            // WaitAnyKeyWith from seeing all keys released.
            if (c == 58 || c == 112 || c == 148) continue;  // CAPITAL, KANA, KANJI
            if (g_Input.keys[c] & 0x80) return c;
        }
        // 68 is the key code that the table gives to F10, which is reported here from a window
        // flag instead of the key array.
        if (g_Window.f10Flag) return 68;
    }
    if (mask & 2) {
        // Pad numbers are passed one-based and without 0x1000, so assigned keyboard keys do not
        // count as pad input.
        for (int p = 1; p <= g_Input.padCount; ++p)
            if (GetPadInputMask(p) != 0) return -1;
    }
    if (mask & 4) {
        int x, y;
        GetMousePosition(&x, &y);
        // The position is in screen units (scale removed); so is the area.
        double ex, ey;
        GetWindowScale(&ex, &ey);
        // The client size is divided by the scale to match GetMousePosition. A client area 1280
        // wide at scale 2 gives 640, so x must be 0 to 639.
        int w = static_cast<int>((g_Window.clientRect.right - g_Window.clientRect.left) / ex);
        int h = static_cast<int>((g_Window.clientRect.bottom - g_Window.clientRect.top) / ey);
        // Clicks count only inside the client area of the active window, as the buttons can also
        // be read while another window is in use.
        if (x >= 0 && x < w && y >= 0 && y < h && g_Window.active && GetMouseButtons() != 0) return -1;
    }
    return 0;
}

int GetMouseButtons() {
    ApiCallScope scope;
    EnsureStarted();
    if (UsingDirectInput() && g_Input.mouseDev && g_SystemInfo.systemCode < 0x108) {
        K_DIMOUSESTATE2 st;
        K_HRESULT hr = g_Input.mouseDev->GetDeviceState(sizeof st, &st);
        if (K_FAILED(hr)) {
            g_Input.mouseDev->Acquire();
            hr = g_Input.mouseDev->GetDeviceState(sizeof st, &st);
        }
        if (K_FAILED(hr)) return 0;
        // Button i becomes bit i, so left, right and middle give 1, 2 and 4, the same values as
        // the fallback below.
        int m = 0;
        for (int i = 0; i < 8; ++i)
            if (st.buttons[i] & 0x80) m |= 1 << i;
        return m;
    }
    UpdateKeyboardState();
    uint8_t left, right, middle;
    // UpdateKeyboardState may decline to read, for instance on a thread without the API lock. The
    // last stored buttons are then used, or the key state is asked for directly if none were ever
    // stored.
    if (g_Input.fallbackMouseValid) {
        left = g_Input.fallbackMouse[0];
        right = g_Input.fallbackMouse[1];
        middle = g_Input.fallbackMouse[2];
    } else {
        uint8_t vk[256];
        K_GetKeyboardState(vk);
        left = vk[K_VK_LBUTTON];
        right = vk[K_VK_RBUTTON];
        middle = vk[K_VK_MBUTTON];
    }
    return ((left & 0x80) ? 1 : 0) | ((right & 0x80) ? 2 : 0) | ((middle & 0x80) ? 4 : 0);
}

int GetMousePosition(int* x, int* y) {
    ApiCallScope scope;
    K_POINT p{0, 0};
    K_GetCursorPos(&p);
    // In a window the position becomes relative to the client area with the scale removed: 300 at
    // scale 1.5 gives 200. Without a window, raw screen coordinates are returned. Either output
    // pointer may be null.
    if (g_Window.windowed && g_Window.hwnd) {
        K_ScreenToClient(g_Window.hwnd, &p);
        double ex, ey;
        GetWindowScale(&ex, &ey);
        p.x = static_cast<int>(p.x / ex);
        p.y = static_cast<int>(p.y / ey);
    }
    if (x) *x = p.x;
    if (y) *y = p.y;
    return 0;
}

int SetMouseVisible(int visible) {
    ApiCallScope scope;
    if (CheckLibraryThread("SetMouseVisible") != 0) return -1;
    return ApplyMouseVisible(visible);
}

// ================================================================ devices and effects
int ReacquireInputDevices() {
    if (!UsingDirectInput()) return 0;
    for (int i = 0; i < g_Input.padCount; ++i) {
        K_IDirectInputDevice* d = g_Input.pads[i].device;
        if (!d) continue;
        // DirectInput does not allow the cooperative level to change while a device is acquired,
        // hence release, change, acquire. Pads are exclusive only while the window is active and
        // drop to shared background access otherwise.
        d->Unacquire();
        d->SetCooperativeLevel(g_Window.hwnd, g_Window.active ? (K_DISCL_EXCLUSIVE | K_DISCL_FOREGROUND)
                                                              : (K_DISCL_NONEXCLUSIVE | K_DISCL_BACKGROUND));
        d->Acquire();
    }
    // The keyboard keeps the level set by StartInput and only needs to be acquired afresh.
    if (g_Input.keyDev) {
        g_Input.keyDev->Unacquire();
        g_Input.keyDev->Acquire();
    }
    return 0;
}

int UpdatePadEffects() {
    if (!UsingDirectInput()) return 0;
    for (int i = 0; i < g_Input.padCount; ++i) {
        PadRecord& p = g_Input.pads[i];
        bool active = g_Window.active != 0;
        // Works out which effects should run now: none while the window is inactive, the constant
        // force while playing, and the sine wave as well above power 5000. The initial power of
        // 10000 runs both; 4000 runs only the constant force.
        bool constant = active && p.effect.playing;
        bool periodic = constant && p.effect.power > 5000;
        // Start and Stop are called only when the wanted state differs from the applied one, so
        // repeated calls do not restart a running effect.
        if (p.constantEffect && constant != (p.effect.constantApplied != 0)) {
            if (constant) p.constantEffect->Start(1, 0);
            else p.constantEffect->Stop();
            p.effect.constantApplied = constant;
        }
        if (p.periodicEffect && periodic != (p.effect.periodicApplied != 0)) {
            if (periodic) p.periodicEffect->Start(1, 0);
            else p.periodicEffect->Stop();
            p.effect.periodicApplied = periodic;
        }
    }
    return 0;
}

// ================================================================ waiting for a key
// Waits for every key to be up, then for one to go down.
int WaitAnyKeyWith(int (*processMessages)()) {
    int result = 0;
    bool released = false;
    while (processMessages() == 0) {
        // Input already held on entry must be let go first, or the press that led here would end
        // the wait at once. The value 7 checks keyboard, pads and mouse.
        if (CheckAnyInput(7) != 0) {
            K_Sleep(1);
            continue;
        }
        released = true;
        break;
    }
    // The message callback returned nonzero before everything was released, so the wait is
    // abandoned with 0.
    if (!released) return 0;
    while (processMessages() == 0) {
        result = CheckAnyInput(7);
        if (result != 0) return result;
        // Sleeping briefly between checks keeps the wait from using a whole processor core.
        K_Sleep(1);
    }
    // Reached only when the callback asks to stop, and result is then 0 because a nonzero one has
    // already been returned.
    return result;
}
