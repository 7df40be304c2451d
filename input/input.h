// Keyboard, joypads and mouse: DirectInput devices (or the plain joystick
// calls when DirectInput is missing), one key numbering (DirectInput key
// numbers) and the pad masks. The public queries are in krlib/KrLib.h.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "platform/dinput/dinput.h"
#include "window/window.h"

struct PadEffectState {
    int playing;
    int power;  // 0 to 10000
    int constantApplied;
    int periodicApplied;
};

struct PadRecord {
    K_IDirectInputDevice* device;
    K_IDirectInputEffect* constantEffect;
    K_IDirectInputEffect* periodicEffect;
    K_HANDLE event;
    K_DIJOYSTATE state;
    int hasZAndR;  // fallback: the driver reports a Z and an R axis
    int lastReadTime;
    PadEffectState effect;
    char instanceName[260];
    char productName[260];
    double half;  // 0.5
};

struct InputState {
    void* di;  // the DirectInput object, INPUT_NO_DIRECTINPUT on the fallback, null before start
    int di8;
    int noDirectInput;  // kept
    int starting;
    K_IDirectInputDevice* mouseDev;
    K_IDirectInputDevice* keyDev;
    K_HANDLE keyEvent;
    int keyTime;
    uint8_t keys[256];
    int fallbackMouseValid;
    uint8_t fallbackMouse[3];  // left, right, middle
    int padCount;
    PadRecord pads[16];
    int keyConfigDone;             // kept
    int32_t keyConfig[16][32][4];  // kept; DIK codes, -1 for none
    int updatingKeyboard;
};
extern InputState g_Input;

inline void* const INPUT_NO_DIRECTINPUT = reinterpret_cast<void*>(static_cast<intptr_t>(-1));

// Windows virtual-key code to DirectInput key number, 99 pairs.
constexpr int VIRTUAL_KEY_TABLE_SIZE = 99;
extern const uint8_t VirtualKeyToScanTable[VIRTUAL_KEY_TABLE_SIZE][2];

// Creates DirectInput (7, else 8) with its keyboard, mouse and joypad
// devices: 0, or -1 when the keyboard notification fails.
int StartInput();
// Releases the joypads, keyboard, mouse and DirectInput. Returns 0.
int EndInput();
// 1 when the key states were refreshed.
int UpdateKeyboardState();
// Reads pad i (0 to 15) into its record.
void UpdatePadState(int index);
int ReacquireInputDevices();
int UpdatePadEffects();

// Key events of the frame (IsKeyPressed, IsKeyReleased): a key message from
// the window (repeat 1 for an auto-repeat), every refresh of the key
// states, and the frame boundary (ProcessWindowMessages) that turns what
// was seen into what the calls report. ResetKeyEvents forgets everything
// (StartInput).
void NoteKeyMessage(int virtualKey, int down, int repeat);
void NoteKeyboardRefresh();
void BeginInputFrame();
void ResetKeyEvents();

// WaitAnyKey with the per-frame call given (WaitAnyKey passes
// ProcessWindowMessages).
int WaitAnyKeyWith(int (*processMessages)());
