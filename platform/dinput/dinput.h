// DirectInput stand-in: DirectInput 7 and 8 objects, the system keyboard
// and mouse, joysticks and game controllers, and the multimedia joystick
// calls, under the library's own K_ names, built on SDL2.
//
// The objects are made through K_CoCreateInstance once
// K_RegisterDInputObjects has registered their classes.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"

void K_RegisterDInputObjects();
// Starts the joystick and game controller support now rather than at the
// first device listing or joystick device; the start-up does it while it
// waits. It stays up for the process, as it does when started later.
void K_PrepareJoysticks();

extern const K_GUID K_CLSID_DirectInput;
extern const K_GUID K_CLSID_DirectInput8;
extern const K_GUID K_IID_IDirectInput7A;
extern const K_GUID K_IID_IDirectInput8A;
extern const K_GUID K_IID_IDirectInputDevice7A;
extern const K_GUID K_IID_IDirectInputDevice8A;
extern const K_GUID K_GUID_SysKeyboard;
extern const K_GUID K_GUID_SysMouse;
extern const K_GUID K_GUID_ConstantForce;
extern const K_GUID K_GUID_Sine;

constexpr K_HRESULT K_DI_OK = 0;
constexpr K_HRESULT K_DI_NOEFFECT = 1;
constexpr K_HRESULT K_DI_POLLEDDEVICE = 2;
constexpr K_HRESULT K_DIERR_INPUTLOST = static_cast<K_HRESULT>(0x8007001Eu);
constexpr K_HRESULT K_DIERR_NOTACQUIRED = static_cast<K_HRESULT>(0x8007000Cu);
constexpr K_HRESULT K_DIERR_NOTINITIALIZED = static_cast<K_HRESULT>(0x80070015u);
constexpr K_HRESULT K_DIERR_DEVICENOTREG = static_cast<K_HRESULT>(0x80040154u);
constexpr K_HRESULT K_DIERR_UNSUPPORTED = static_cast<K_HRESULT>(0x80004001u);
constexpr K_HRESULT K_DIERR_INVALIDPARAM = static_cast<K_HRESULT>(0x80070057u);

// Device types and enumeration flags (the same numbers in versions 7 and 8).
constexpr uint32_t K_DIDEVTYPE_JOYSTICK = 4;
constexpr uint32_t K_DI8DEVCLASS_GAMECTRL = 4;
constexpr uint32_t K_DIEDFL_ATTACHEDONLY = 1;
constexpr int K_DIENUM_STOP = 0;
constexpr int K_DIENUM_CONTINUE = 1;

constexpr uint32_t K_DISCL_EXCLUSIVE = 1;
constexpr uint32_t K_DISCL_NONEXCLUSIVE = 2;
constexpr uint32_t K_DISCL_FOREGROUND = 4;
constexpr uint32_t K_DISCL_BACKGROUND = 8;

struct K_DIDEVICEINSTANCEA {
    uint32_t size;
    K_GUID guidInstance;
    K_GUID guidProduct;
    uint32_t devType;
    char instanceName[260];
    char productName[260];
};
using K_DIENUMDEVICESCALLBACKA = int (*)(const K_DIDEVICEINSTANCEA* instance, void* ref);

// Data formats: the library passes one of these three.
struct K_DIDATAFORMAT {
    uint32_t size;
    uint32_t dataSize;  // bytes of the state GetDeviceState fills
};
extern const K_DIDATAFORMAT K_c_dfDIKeyboard;
extern const K_DIDATAFORMAT K_c_dfDIMouse2;
extern const K_DIDATAFORMAT K_c_dfDIJoystick;

// Properties, and the objects they apply to (DIPH_DEVICE or DIPH_BYOFFSET
// with a joystick state offset).
constexpr int K_DIPROP_BUFFERSIZE = 1;
constexpr int K_DIPROP_RANGE = 4;
constexpr int K_DIPROP_DEADZONE = 5;
constexpr uint32_t K_DIPH_DEVICE = 0;
constexpr uint32_t K_DIPH_BYOFFSET = 1;
constexpr uint32_t K_DIJOFS_X = 0;
constexpr uint32_t K_DIJOFS_Y = 4;
constexpr uint32_t K_DIJOFS_Z = 8;
constexpr uint32_t K_DIJOFS_RX = 12;
constexpr uint32_t K_DIJOFS_RY = 16;
constexpr uint32_t K_DIJOFS_RZ = 20;
struct K_DIPROPHEADER {
    uint32_t size;
    uint32_t headerSize;
    uint32_t object;
    uint32_t how;
};
struct K_DIPROPDWORD {
    K_DIPROPHEADER header;
    uint32_t data;
};
struct K_DIPROPRANGE {
    K_DIPROPHEADER header;
    int32_t min;
    int32_t max;
};

// 80 bytes.
struct K_DIJOYSTATE {
    int32_t x, y, z, rx, ry, rz;
    int32_t slider[2];
    uint32_t pov[4];  // hundredths of a degree clockwise from up; 0xFFFFFFFF centred
    uint8_t buttons[32];
};
// 20 bytes.
struct K_DIMOUSESTATE2 {
    int32_t x, y, z;
    uint8_t buttons[8];
};

struct K_DIDEVCAPS {
    uint32_t size;
    uint32_t flags;
    uint32_t devType;
    uint32_t axes;
    uint32_t buttons;
    uint32_t povs;
};
constexpr uint32_t K_DIDC_ATTACHED = 1;
constexpr uint32_t K_DIDC_FORCEFEEDBACK = 0x100;

// Effects.
struct K_DIENVELOPE {
    uint32_t size;
    uint32_t attackLevel;
    uint32_t attackTime;
    uint32_t fadeLevel;
    uint32_t fadeTime;
};
struct K_DIPERIODIC {
    uint32_t magnitude;
    int32_t offset;
    uint32_t phase;
    uint32_t period;
};
struct K_DICONSTANTFORCE {
    int32_t magnitude;
};
struct K_DIEFFECT {
    uint32_t size;
    uint32_t flags;
    uint32_t duration;  // microseconds; 0xFFFFFFFF infinite
    uint32_t samplePeriod;
    uint32_t gain;
    uint32_t triggerButton;
    uint32_t triggerRepeatInterval;
    uint32_t axes;
    uint32_t* axisOffsets;
    int32_t* direction;
    K_DIENVELOPE* envelope;
    uint32_t typeSpecificParamsSize;
    void* typeSpecificParams;
};
constexpr uint32_t K_INFINITE_DURATION = 0xFFFFFFFFu;

class K_IDirectInputEffect : public K_IUnknown {
public:
    virtual K_HRESULT SetParameters(const K_DIEFFECT* effect, uint32_t flags) = 0;
    virtual K_HRESULT Start(uint32_t iterations, uint32_t flags) = 0;
    virtual K_HRESULT Stop() = 0;
    virtual K_HRESULT Download() = 0;
    virtual K_HRESULT Unload() = 0;
    // 1 while playing.
    virtual K_HRESULT GetEffectStatus(uint32_t* status) = 0;

protected:
    ~K_IDirectInputEffect() = default;
};

// One device interface serves versions 7 and 8.
class K_IDirectInputDevice : public K_IUnknown {
public:
    virtual K_HRESULT GetCapabilities(K_DIDEVCAPS* caps) = 0;
    virtual K_HRESULT GetDeviceInfo(K_DIDEVICEINSTANCEA* info) = 0;
    virtual K_HRESULT SetDataFormat(const K_DIDATAFORMAT* format) = 0;
    virtual K_HRESULT SetCooperativeLevel(K_HWND hwnd, uint32_t flags) = 0;
    virtual K_HRESULT SetProperty(int property, const K_DIPROPHEADER* header) = 0;
    virtual K_HRESULT Acquire() = 0;
    virtual K_HRESULT Unacquire() = 0;
    // Keyboard: 256 bytes by DIK code; mouse: K_DIMOUSESTATE2 (motion since
    // the last read); joystick: K_DIJOYSTATE.
    virtual K_HRESULT GetDeviceState(uint32_t size, void* data) = 0;
    // The event is signalled whenever the device's state changes.
    virtual K_HRESULT SetEventNotification(K_HANDLE event) = 0;
    virtual K_HRESULT Poll() = 0;
    virtual K_HRESULT CreateEffect(const K_GUID& effectGuid, const K_DIEFFECT* effect, K_IDirectInputEffect** out,
                                   K_IUnknown* outer) = 0;

protected:
    ~K_IDirectInputDevice() = default;
};
using K_IDirectInputDevice7A = K_IDirectInputDevice;
using K_IDirectInputDevice8A = K_IDirectInputDevice;

class K_IDirectInput7A : public K_IUnknown {
public:
    virtual K_HRESULT Initialize(K_HINSTANCE instance, uint32_t version) = 0;
    virtual K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice** device, K_IUnknown* outer) = 0;
    virtual K_HRESULT CreateDeviceEx(const K_GUID& guid, const K_GUID& iid, void** device, K_IUnknown* outer) = 0;
    virtual K_HRESULT EnumDevices(uint32_t devType, K_DIENUMDEVICESCALLBACKA callback, void* ref, uint32_t flags) = 0;

protected:
    ~K_IDirectInput7A() = default;
};

class K_IDirectInput8A : public K_IUnknown {
public:
    virtual K_HRESULT Initialize(K_HINSTANCE instance, uint32_t version) = 0;
    virtual K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice** device, K_IUnknown* outer) = 0;
    virtual K_HRESULT EnumDevices(uint32_t devClass, K_DIENUMDEVICESCALLBACKA callback, void* ref, uint32_t flags) = 0;

protected:
    ~K_IDirectInput8A() = default;
};

// ---------------------------------------------------------------- multimedia joystick calls
constexpr uint32_t K_JOYERR_NOERROR = 0;
constexpr uint32_t K_MMSYSERR_BADDEVICEID = 2;
constexpr uint32_t K_JOYERR_PARMS = 165;
constexpr uint32_t K_JOYERR_UNPLUGGED = 167;
constexpr uint32_t K_JOY_RETURNALL = 0xFF;
constexpr uint32_t K_JOYCAPS_HASZ = 0x1;
constexpr uint32_t K_JOYCAPS_HASR = 0x2;

struct K_JOYCAPSA {
    uint16_t mid, pid;
    char name[32];
    uint32_t xMin, xMax, yMin, yMax, zMin, zMax;
    uint32_t numButtons;
    uint32_t caps;
    uint32_t maxAxes, numAxes, maxButtons;
};
struct K_JOYINFOEX {
    uint32_t size;
    uint32_t flags;
    uint32_t xpos, ypos, zpos, rpos, upos, vpos;  // 0 to 65535, 32767 centred
    uint32_t buttons;                             // bit i for button i
    uint32_t buttonNumber;
    uint32_t pov;
};
// Joystick ids are 0 to 15 in the order SDL lists the devices.
uint32_t K_joyGetDevCapsA(uintptr_t id, K_JOYCAPSA* caps, uint32_t size);
uint32_t K_joyGetPosEx(uint32_t id, K_JOYINFOEX* info);

// ---------------------------------------------------------------- key codes
// The DirectInput key number of an SDL scancode (0 when it has none).
int K_ScancodeToDik(int sdlScancode);
