// DirectInput stand-in over SDL2 (see dinput.h). Keys, mouse buttons and
// motion are taken from the host events as the message queue sees them;
// joysticks are read from SDL's joystick and game-controller state.
#include "platform/dinput/dinput.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

// Our own class and interface numbers (only our class registry sees them).
const K_GUID K_CLSID_DirectInput = {0x4B524449, 0x0007, 0x0001, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 1}};
const K_GUID K_CLSID_DirectInput8 = {0x4B524449, 0x0008, 0x0001, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 2}};
const K_GUID K_IID_IDirectInput7A = {0x4B524449, 0x0007, 0x0002, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 3}};
const K_GUID K_IID_IDirectInput8A = {0x4B524449, 0x0008, 0x0002, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 4}};
const K_GUID K_IID_IDirectInputDevice7A = {0x4B524449, 0x0007, 0x0003, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 5}};
const K_GUID K_IID_IDirectInputDevice8A = {0x4B524449, 0x0008, 0x0003, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 6}};
const K_GUID K_GUID_SysKeyboard = {0x4B524449, 0x0000, 0x0010, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 7}};
const K_GUID K_GUID_SysMouse = {0x4B524449, 0x0000, 0x0011, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 8}};
const K_GUID K_GUID_ConstantForce = {0x4B524449, 0x0000, 0x0020, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 9}};
const K_GUID K_GUID_Sine = {0x4B524449, 0x0000, 0x0021, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 10}};

// SetDataFormat compares just the dataSize of these, so a caller's format is matched by its state
// size: 256 bytes for the keyboard, 20 for the mouse and 80 for the joystick.
const K_DIDATAFORMAT K_c_dfDIKeyboard = {sizeof(K_DIDATAFORMAT), 256};
const K_DIDATAFORMAT K_c_dfDIMouse2 = {sizeof(K_DIDATAFORMAT), sizeof(K_DIMOUSESTATE2)};
const K_DIDATAFORMAT K_c_dfDIJoystick = {sizeof(K_DIDATAFORMAT), sizeof(K_DIJOYSTATE)};

// GetDeviceState copies these structs byte for byte into the caller's buffer and rejects any other
// size, so a changed field would break callers at run time. The asserts turn that into a build
// error.
static_assert(sizeof(K_DIJOYSTATE) == 80, "joystick state layout");
static_assert(sizeof(K_DIMOUSESTATE2) == 20, "mouse state layout");

namespace {

enum class Kind { Keyboard, Mouse, Joystick };

// The event a joystick device signals when its joystick moves.
struct JoyEvent {
    // SDL's instance id, not a device index: it is compared with the "which" field of joystick
    // events, which carries the instance id.
    SDL_JoystickID joystick;
    K_HANDLE event;
};

// Input shared by the devices of a process. Observe writes keys, buttons and motion here as host
// events pass, and GetDeviceState reads them, so a device keeps no copy of its own. Joystick
// positions are not kept here; they are read from SDL on demand.
struct InputState {
    // Indexed by DIK code; 0x80 means held and 0 means up, the form GetDeviceState hands out
    // unchanged.
    uint8_t dik[256] = {};
    uint8_t mouseButtons[8] = {};
    // Motion summed since the last mouse read or mouse Acquire, both of which set it back to zero.
    int32_t mouseDx = 0, mouseDy = 0, mouseDz = 0;
    // Handles entered by SetEventNotification. A device takes its entry out again in its
    // destructor, and nothing here closes the handles.
    K_Buffer<K_HANDLE> keyboardEvents, mouseEvents;
    K_Buffer<JoyEvent> joyEvents;
    bool joystickUp = false;
    SDL_Joystick* mmJoy[16] = {};  // joysticks opened by the multimedia calls
};

InputState& S() { return K_ProcessState<InputState>(); }

void Signal(const K_Buffer<K_HANDLE>& events) {
    for (K_HANDLE e : events)
        if (e) K_SetEvent(e);
}

// Runs for the host events once EnsureObserver has registered it. It updates the shared state
// first and signals afterwards, so a thread woken by the event finds the new state already in
// place.
void Observe(const void* ev) {
    const SDL_Event& e = *static_cast<const SDL_Event*>(ev);
    InputState& s = S();
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        int dik = K_ScancodeToDik(e.key.keysym.scancode);
        // Code 0 means the key has no DIK equivalent; it neither touches the table nor wakes a
        // waiter.
        if (!dik) break;
        s.dik[dik] = e.type == SDL_KEYDOWN ? 0x80 : 0;
        Signal(s.keyboardEvents);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        // DirectInput numbers the buttons left, right, middle, then the rest.
        int b = e.button.button == SDL_BUTTON_LEFT     ? 0
                : e.button.button == SDL_BUTTON_RIGHT  ? 1
                : e.button.button == SDL_BUTTON_MIDDLE ? 2
                                                       : e.button.button - 1;
        // SDL counts buttons from 1, so its button 4 lands in slot 3 and button 5 in slot 4. A
        // number outside the eight slots is not stored, though the event is still signalled.
        if (b >= 0 && b < 8) s.mouseButtons[b] = e.type == SDL_MOUSEBUTTONDOWN ? 0x80 : 0;
        Signal(s.mouseEvents);
        break;
    }
    case SDL_MOUSEMOTION:
        // Added up rather than overwritten, since several motion events can arrive between two
        // reads: xrel of 3 and then 4 must read as 7.
        s.mouseDx += e.motion.xrel;
        s.mouseDy += e.motion.yrel;
        Signal(s.mouseEvents);
        break;
    case SDL_MOUSEWHEEL:
        // One wheel notch counts as 120, the Windows wheel unit, so two notches away from the user
        // add 240 and one towards the user adds -120.
        s.mouseDz += e.wheel.y * 120;
        Signal(s.mouseEvents);
        break;
    case SDL_JOYAXISMOTION:
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
    case SDL_JOYHATMOTION: {
        // The instance id sits in a different union member for each kind of joystick event; button
        // down and button up share jbutton.
        SDL_JoystickID id = e.type == SDL_JOYAXISMOTION  ? e.jaxis.which
                            : e.type == SDL_JOYHATMOTION ? e.jhat.which
                                                         : e.jbutton.which;
        // No break after a match: several devices may be open on the same joystick, and each
        // registered event has to be signalled.
        for (const JoyEvent& j : s.joyEvents)
            if (j.joystick == id && j.event) K_SetEvent(j.event);
        break;
    }
    default: break;
    }
}

// Registers Observe once per program run, however many callers arrive and from whichever thread:
// exchange returns false to just the first. A second registration would add every mouse movement
// twice.
void EnsureObserver() {
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) K_AddHostEventObserver(Observe);
}

// Starts SDL's joystick and controller support on first need. The flag is set after success only,
// so a failed start is tried again at the next call. SDL's device list must not be used before
// this has returned true.
bool EnsureJoysticks() {
    InputState& s = S();
    if (s.joystickUp) return true;
    // Without this hint SDL ignores joystick input while the program's window is not in focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return false;
    s.joystickUp = true;
    return true;
}

// SDL's UTF-8 device name as CP932 into a fixed field of size bytes
// (cut to fit, always terminated).
void CopyCp932(char* field, size_t size, const char* utf8) {
    K_Buffer<char> cp932;
    // strncpy writes at most size - 1 bytes and fills what is left with zeros, but adds no
    // terminator when the name is too long, hence the store below.
    std::strncpy(field, K_ConvertText(K_CP_UTF8, 932, utf8, -1, &cp932), size - 1);
    field[size - 1] = '\0';
}

// Builds a device GUID from SDL's instance id, held in the first four bytes of data4. The instance
// id stays the same while a joystick is connected, whereas its device index can shift when another
// one is unplugged. A joystick that is plugged in again gets a new id and therefore a new GUID.
K_GUID JoystickGuid(SDL_JoystickID id) {
    K_GUID g = {0x4B4A4F59, 0x0000, 0x0001, {0, 0, 0, 0, 0, 0, 0, 0}};
    uint32_t v = static_cast<uint32_t>(id);
    std::memcpy(g.data4, &v, 4);
    return g;
}

// The reverse of JoystickGuid. It checks the two marker fields, takes the instance id back out and
// searches the current device list for it. It returns false, leaving index unset, for a foreign
// GUID or a joystick that is no longer connected.
bool GuidToJoystickIndex(const K_GUID& g, int* index) {
    if (g.data1 != 0x4B4A4F59 || g.data3 != 1) return false;
    uint32_t v;
    std::memcpy(&v, g.data4, 4);
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (static_cast<uint32_t>(SDL_JoystickGetDeviceInstanceID(i)) == v) {
            *index = i;
            return true;
        }
    return false;
}

// ---------------------------------------------------------------- effects
class Effect final : public K_ComObject<Effect, K_IDirectInputEffect> {
public:
    Effect(SDL_Joystick* joy, bool periodic) : joy_(joy), periodic_(periodic) {}
    // Ends a running rumble, so releasing the effect does not leave the motor on.
    ~Effect() { Stop(); }
    // Stores the new strength and length; a playing effect is started again so that they take hold
    // at once, with the duration counted afresh.
    K_HRESULT SetParameters(const K_DIEFFECT* e, uint32_t) override {
        if (!e) return K_DIERR_INVALIDPARAM;
        // Without type-specific data, or with a block too small for the effect's kind, the earlier
        // magnitude stays. A constant force may be negative to show direction; a rumble motor has
        // none, so the sign is dropped.
        if (e->typeSpecificParams) {
            if (periodic_ && e->typeSpecificParamsSize >= sizeof(K_DIPERIODIC))
                magnitude_ = static_cast<const K_DIPERIODIC*>(e->typeSpecificParams)->magnitude;
            else if (!periodic_ && e->typeSpecificParamsSize >= sizeof(K_DICONSTANTFORCE))
                magnitude_ = static_cast<uint32_t>(
                    std::abs(static_cast<const K_DICONSTANTFORCE*>(e->typeSpecificParams)->magnitude));
        }
        // A gain of 0 is taken as full gain, so a struct with that field left at zero still gives
        // a noticeable effect.
        gain_ = e->gain ? e->gain : 10000;
        duration_ = e->duration;
        if (playing_) Start(1, 0);
        return K_DI_OK;
    }
    K_HRESULT Start(uint32_t, uint32_t) override {
        // Magnitude and gain each run to 10000 and are clamped there, which keeps the result
        // within 0xFFFF. Magnitude 5000 at gain 10000 gives 5000 * 10000 * 65535 / 100000000 =
        // 32767, half strength. The product can pass 6.5 trillion, so it needs 64 bits.
        uint64_t strength = static_cast<uint64_t>(std::min<uint32_t>(magnitude_, 10000)) *
                            std::min<uint32_t>(gain_, 10000) * 0xFFFF / 100000000ull;
        // Durations come in microseconds and SDL wants milliseconds: 500000 becomes 500. An
        // infinite duration is passed as 65535 ms.
        uint32_t ms = duration_ == K_INFINITE_DURATION ? 0xFFFF : duration_ / 1000;
        uint16_t v = static_cast<uint16_t>(strength);
        // The slow motor carries the constant force, the fast one the wave.
        SDL_JoystickRumble(joy_, periodic_ ? 0 : v, periodic_ ? v : 0, ms);
        playing_ = true;
        return K_DI_OK;
    }
    K_HRESULT Stop() override {
        // Sent only when this effect was started. SDL keeps one rumble per joystick, so an
        // unconditional zero from an idle effect would silence another effect that is running
        // there.
        if (playing_) SDL_JoystickRumble(joy_, 0, 0, 0);
        playing_ = false;
        return K_DI_OK;
    }
    K_HRESULT Download() override { return K_DI_OK; }
    K_HRESULT Unload() override { return Stop(); }
    K_HRESULT GetEffectStatus(uint32_t* status) override {
        if (!status) return K_DIERR_INVALIDPARAM;
        *status = playing_ ? 1 : 0;
        return K_DI_OK;
    }

private:
    SDL_Joystick* joy_;
    bool periodic_;
    bool playing_ = false;
    // The starting values are full strength without a time limit, so an effect started before any
    // SetParameters still does something.
    uint32_t magnitude_ = 10000, gain_ = 10000, duration_ = K_INFINITE_DURATION;
};

// ---------------------------------------------------------------- devices
struct AxisSetting {
    int32_t min = 0, max = 65535;
    uint32_t deadZone = 0;
};

class Device final
    : public K_ComObject<Device, K_IDirectInputDevice, K_IID_IDirectInputDevice7A, K_IID_IDirectInputDevice8A> {
public:
    explicit Device(Kind kind) : kind_(kind) {}
    ~Device() {
        // Takes the event handle out of the shared list before the device goes, or Observe would
        // keep signalling it. A null event is accepted even while acquired, so this cannot be
        // refused.
        SetEventNotification(nullptr);
        // A joystick obtained through a controller belongs to that controller and is closed with
        // it, so exactly one of the two is closed.
        if (pad_) SDL_GameControllerClose(pad_);
        else if (joy_) SDL_JoystickClose(joy_);
    }
    // Opens the device as a game controller if SDL has a mapping for it, which gives a known
    // layout of sticks and buttons, and falls back to a raw joystick otherwise. The index is good
    // for this call only; the instance id is kept for later use.
    bool OpenJoystick(int index) {
        if (SDL_IsGameController(index)) {
            pad_ = SDL_GameControllerOpen(index);
            joy_ = pad_ ? SDL_GameControllerGetJoystick(pad_) : nullptr;
        }
        if (!joy_) joy_ = SDL_JoystickOpen(index);
        if (!joy_) return false;
        id_ = SDL_JoystickInstanceID(joy_);
        return true;
    }
    // Reports what ReadJoystick fills in, so the two must be changed together.
    K_HRESULT GetCapabilities(K_DIDEVCAPS* caps) override {
        if (!caps) return K_DIERR_INVALIDPARAM;
        caps->flags = K_DIDC_ATTACHED;
        if (kind_ == Kind::Keyboard) {
            caps->devType = 3;
            caps->axes = 0;
            caps->buttons = 128;
            caps->povs = 0;
        } else if (kind_ == Kind::Mouse) {
            caps->devType = 2;
            caps->axes = 3;
            caps->buttons = 8;
            caps->povs = 0;
        } else {
            caps->devType = K_DIDEVTYPE_JOYSTICK;
            if (pad_) {
                // Four stick axes plus the two triggers, which ReadJoystick delivers as sliders;
                // the eleven buttons and the single POV match its controller branch.
                caps->axes = 6;
                caps->buttons = 11;
                caps->povs = 1;
            } else {
                // The limits are those of K_DIJOYSTATE: six axes and two sliders, 32 buttons and
                // four POVs. Inputs beyond them are not read.
                caps->axes = static_cast<uint32_t>(std::min(SDL_JoystickNumAxes(joy_), 8));
                caps->buttons = static_cast<uint32_t>(std::min(SDL_JoystickNumButtons(joy_), 32));
                caps->povs = static_cast<uint32_t>(std::min(SDL_JoystickNumHats(joy_), 4));
            }
            if (SDL_JoystickHasRumble(joy_)) caps->flags |= K_DIDC_FORCEFEEDBACK;
        }
        return K_DI_OK;
    }
    K_HRESULT GetDeviceInfo(K_DIDEVICEINSTANCEA* info) override {
        if (!info) return K_DIERR_INVALIDPARAM;
        std::memset(&info->guidInstance, 0, sizeof(K_GUID) * 2);
        info->instanceName[0] = info->productName[0] = '\0';
        if (kind_ == Kind::Keyboard) {
            info->guidInstance = info->guidProduct = K_GUID_SysKeyboard;
            info->devType = 3;
            std::strcpy(info->instanceName, "Keyboard");
            std::strcpy(info->productName, "Keyboard");
        } else if (kind_ == Kind::Mouse) {
            info->guidInstance = info->guidProduct = K_GUID_SysMouse;
            info->devType = 2;
            std::strcpy(info->instanceName, "Mouse");
            std::strcpy(info->productName, "Mouse");
        } else {
            // Gives the same GUID that EnumDevices reports for this joystick, so it can be passed
            // to CreateDevice again while the joystick stays connected.
            info->guidInstance = info->guidProduct = JoystickGuid(id_);
            info->devType = K_DIDEVTYPE_JOYSTICK;
            CopyCp932(info->instanceName, sizeof info->instanceName, SDL_JoystickName(joy_));
            CopyCp932(info->productName, sizeof info->productName,
                      pad_ ? SDL_GameControllerName(pad_) : SDL_JoystickName(joy_));
        }
        return K_DI_OK;
    }
    // Accepts just the one layout GetDeviceState can produce for this kind of device, judged by
    // its size; nothing of the format is stored. It has to come before Acquire, which fails
    // without it, and is refused while the device is acquired.
    K_HRESULT SetDataFormat(const K_DIDATAFORMAT* format) override {
        if (!format || acquired_) return K_DIERR_INVALIDPARAM;
        const K_DIDATAFORMAT* want = kind_ == Kind::Keyboard ? &K_c_dfDIKeyboard
                                     : kind_ == Kind::Mouse  ? &K_c_dfDIMouse2
                                                             : &K_c_dfDIJoystick;
        if (format->dataSize != want->dataSize) return K_DIERR_INVALIDPARAM;
        formatSet_ = true;
        return K_DI_OK;
    }
    // Checks that exactly one flag of each pair is given, for example exclusive with foreground;
    // both or neither is an error. The choice is not stored and has no effect on how the device
    // reads.
    K_HRESULT SetCooperativeLevel(K_HWND, uint32_t flags) override {
        bool ex = flags & K_DISCL_EXCLUSIVE, nonex = flags & K_DISCL_NONEXCLUSIVE;
        bool fg = flags & K_DISCL_FOREGROUND, bg = flags & K_DISCL_BACKGROUND;
        if (ex == nonex || fg == bg) return K_DIERR_INVALIDPARAM;
        return K_DI_OK;
    }
    K_HRESULT SetProperty(int property, const K_DIPROPHEADER* header) override {
        if (!header) return K_DIERR_INVALIDPARAM;
        // Accepted for every kind of device but not stored.
        if (property == K_DIPROP_BUFFERSIZE) return K_DI_OK;
        if (kind_ != Kind::Joystick) return K_DIERR_UNSUPPORTED;
        // -1 stands for all six axes in the loops below; a joystick offset narrows it to one. Axes
        // are four bytes apart, so offset 8 becomes axis 2.
        int axis = -1;
        if (header->how == K_DIPH_BYOFFSET && header->object % 4 == 0 && header->object <= K_DIJOFS_RZ)
            axis = static_cast<int>(header->object / 4);
        if (property == K_DIPROP_RANGE) {
            const K_DIPROPRANGE* r = reinterpret_cast<const K_DIPROPRANGE*>(header);
            // The size is tested first, so the range fields are not read from a header that is too
            // short. Requiring min below max gives Scale a range of real width.
            if (header->size < sizeof(K_DIPROPRANGE) || r->min >= r->max) return K_DIERR_INVALIDPARAM;
            for (int i = 0; i < 6; ++i)
                if (axis < 0 || axis == i) {
                    axes_[i].min = r->min;
                    axes_[i].max = r->max;
                }
            return K_DI_OK;
        }
        if (property == K_DIPROP_DEADZONE) {
            const K_DIPROPDWORD* d = reinterpret_cast<const K_DIPROPDWORD*>(header);
            // 10000 itself is allowed and makes the whole travel dead: Scale then returns the
            // centre before it would divide by zero.
            if (header->size < sizeof(K_DIPROPDWORD) || d->data > 10000) return K_DIERR_INVALIDPARAM;
            for (int i = 0; i < 6; ++i)
                if (axis < 0 || axis == i) axes_[i].deadZone = d->data;
            return K_DI_OK;
        }
        return K_DIERR_UNSUPPORTED;
    }
    K_HRESULT Acquire() override {
        // The format call is what fixes the layout GetDeviceState will return, so it must have
        // succeeded first. Acquiring twice is harmless and answers K_S_FALSE.
        if (!formatSet_) return K_DIERR_INVALIDPARAM;
        if (acquired_) return K_S_FALSE;
        acquired_ = true;
        if (kind_ == Kind::Mouse) {
            // Observe adds up motion whether or not a mouse device is acquired. Clearing it here
            // keeps the first read from reporting everything moved before.
            S().mouseDx = S().mouseDy = S().mouseDz = 0;
        }
        return K_DI_OK;
    }
    K_HRESULT Unacquire() override {
        if (!acquired_) return K_DI_NOEFFECT;
        acquired_ = false;
        return K_DI_OK;
    }
    // Needs an acquired device and the exact state size for its kind. Keys and buttons are copied
    // from the shared state and stay as they are; mouse motion is used up by the read.
    K_HRESULT GetDeviceState(uint32_t size, void* data) override {
        if (!data) return K_DIERR_INVALIDPARAM;
        if (!acquired_) return K_DIERR_NOTACQUIRED;
        InputState& s = S();
        if (kind_ == Kind::Keyboard) {
            if (size != 256) return K_DIERR_INVALIDPARAM;
            std::memcpy(data, s.dik, 256);
            return K_DI_OK;
        }
        if (kind_ == Kind::Mouse) {
            if (size != sizeof(K_DIMOUSESTATE2)) return K_DIERR_INVALIDPARAM;
            K_DIMOUSESTATE2 m{};
            m.x = s.mouseDx;
            m.y = s.mouseDy;
            m.z = s.mouseDz;
            std::memcpy(m.buttons, s.mouseButtons, 8);
            // The next read must report just what moves from now on, so the totals start again.
            // They are shared by the mouse devices of the process.
            s.mouseDx = s.mouseDy = s.mouseDz = 0;
            std::memcpy(data, &m, sizeof m);
            return K_DI_OK;
        }
        if (size != sizeof(K_DIJOYSTATE)) return K_DIERR_INVALIDPARAM;
        // An unplugged joystick is reported as lost input rather than as centred axes.
        if (!SDL_JoystickGetAttached(joy_)) return K_DIERR_INPUTLOST;
        // Filled in a local and copied as bytes, so the caller's buffer needs no particular
        // alignment.
        K_DIJOYSTATE st;
        ReadJoystick(&st);
        std::memcpy(data, &st, sizeof st);
        return K_DI_OK;
    }
    // Replaces the device's event, or removes it when event is null. A new event is refused while
    // acquired, but removal is not. The old entry goes before the new one is added, so if the list
    // cannot grow the device ends up with no event.
    K_HRESULT SetEventNotification(K_HANDLE event) override {
        if (acquired_ && event) return K_DIERR_INVALIDPARAM;
        InputState& s = S();
        // Removes one entry and stops: two keyboard devices may have registered the same handle,
        // and the other one's entry has to remain.
        auto drop = [this](auto& list, auto eventOf) {
            for (size_t i = 0; i < list.size(); ++i)
                if (eventOf(list[i]) == event_) {
                    list.Erase(i);
                    break;
                }
        };
        if (event_) {
            if (kind_ == Kind::Keyboard) drop(s.keyboardEvents, [](K_HANDLE e) { return e; });
            if (kind_ == Kind::Mouse) drop(s.mouseEvents, [](K_HANDLE e) { return e; });
            if (kind_ == Kind::Joystick) drop(s.joyEvents, [](const JoyEvent& j) { return j.event; });
            event_ = nullptr;
        }
        if (event) {
            bool added = kind_ == Kind::Keyboard ? s.keyboardEvents.Push(event)
                         : kind_ == Kind::Mouse  ? s.mouseEvents.Push(event)
                                                 : s.joyEvents.Push({id_, event});
            if (!added) return K_E_OUTOFMEMORY;
            // Set after the push has succeeded, so a non-null event_ means there is an entry to
            // remove later.
            event_ = event;
        }
        return K_DI_OK;
    }
    // Refreshes SDL's joystick state, which ReadJoystick then picks up. Keyboard and mouse are fed
    // by events and have nothing to poll.
    K_HRESULT Poll() override {
        if (!acquired_) return K_DIERR_NOTACQUIRED;
        if (kind_ != Kind::Joystick) return K_DI_NOEFFECT;
        SDL_JoystickUpdate();
        return K_DI_OK;
    }
    // Offers the two effects a rumble motor can imitate, a constant force and a sine wave; other
    // GUIDs are unsupported. The new effect is not started, and its parameters may be left out and
    // set later.
    K_HRESULT CreateEffect(const K_GUID& guid, const K_DIEFFECT* effect, K_IDirectInputEffect** out,
                           K_IUnknown*) override {
        if (!out) return K_DIERR_INVALIDPARAM;
        *out = nullptr;
        // The kind is tested first because joy_ is null for a keyboard or mouse.
        if (kind_ != Kind::Joystick || !SDL_JoystickHasRumble(joy_)) return K_DIERR_UNSUPPORTED;
        bool periodic = K_IsEqualGUID(guid, K_GUID_Sine);
        if (!periodic && !K_IsEqualGUID(guid, K_GUID_ConstantForce)) return K_DIERR_UNSUPPORTED;
        Effect* e = new (std::nothrow) Effect(joy_, periodic);
        if (!e) return K_E_OUTOFMEMORY;
        if (effect) e->SetParameters(effect, 0);
        *out = e;
        return K_DI_OK;
    }

private:
    // Maps a raw SDL value of -32768 to 32767 onto the axis range. With range -1000 to 1000 and
    // dead zone 2000, raw 16384 is about 0.5; (0.5 - 0.2) / 0.8 gives 0.375, so the result is 375.
    // With the default range, raw 0 gives 32767.5, rounded to 32768.
    int32_t Scale(int axis, int raw) const {
        const AxisSetting& a = axes_[axis];
        // The negative side has one step more than the positive one; separate divisors make both
        // ends reach exactly 1, so min and max can both be reported.
        double n = raw < 0 ? raw / 32768.0 : raw / 32767.0;
        double d = a.deadZone / 10000.0;
        double mag = std::fabs(n);
        // Inside the dead zone reads as the centre; the rest is stretched
        // over the whole half range.
        double v = mag <= d ? 0.0 : (mag - d) / (1.0 - d) * (n < 0 ? -1.0 : 1.0);
        // Computed in double because min + max or max - min could overflow 32 bits.
        double centre = (static_cast<double>(a.min) + a.max) / 2.0;
        double half = (static_cast<double>(a.max) - a.min) / 2.0;
        return static_cast<int32_t>(std::lround(centre + v * half));
    }
    // Turns four directions into hundredths of a degree, clockwise from up, or 0xFFFFFFFF when
    // centred. Opposite directions cancel out, so left with right alone is centred.
    static uint32_t Pov(bool up, bool right, bool down, bool left) {
        int x = (right ? 1 : 0) - (left ? 1 : 0), y = (down ? 1 : 0) - (up ? 1 : 0);
        if (!x && !y) return 0xFFFFFFFFu;
        // Rows are up, none, down and columns left, none, right. Up with right gives y = -1 and x
        // = 1, thus table[0][2] = 4500. The middle 0 is never returned, since the centred case has
        // already left.
        static const uint32_t table[3][3] = {{31500, 0, 4500}, {27000, 0, 9000}, {22500, 18000, 13500}};
        return table[y + 1][x + 1];
    }
    // Fills the complete state from SDL's current values, using the controller mapping if there is
    // one and raw numbering otherwise. Inputs the device lacks keep their resting value.
    void ReadJoystick(K_DIJOYSTATE* st) const {
        std::memset(st, 0, sizeof *st);
        // Zero would mean "pointing up", so the cleared POVs have to be set to the centred value.
        for (uint32_t& p : st->pov) p = 0xFFFFFFFFu;
        // This order is also the index into axes_ and, times four, the offset SetProperty accepts;
        // the three have to agree.
        int32_t* axisOut[6] = {&st->x, &st->y, &st->z, &st->rx, &st->ry, &st->rz};
        if (pad_) {
            // The right stick is reported on z and rz. rx and ry have no source and are fed 0,
            // which Scale turns into the centre of their range.
            const SDL_GameControllerAxis map[6] = {SDL_CONTROLLER_AXIS_LEFTX,   SDL_CONTROLLER_AXIS_LEFTY,
                                                   SDL_CONTROLLER_AXIS_RIGHTX,  SDL_CONTROLLER_AXIS_INVALID,
                                                   SDL_CONTROLLER_AXIS_INVALID, SDL_CONTROLLER_AXIS_RIGHTY};
            for (int i = 0; i < 6; ++i)
                *axisOut[i] =
                    Scale(i, map[i] == SDL_CONTROLLER_AXIS_INVALID ? 0 : SDL_GameControllerGetAxis(pad_, map[i]));
            // Triggers run from 0 to 32767, so doubling gives 0 to 65534. Sliders do not pass
            // through Scale, and a range or dead zone set by the caller does not affect them.
            st->slider[0] = SDL_GameControllerGetAxis(pad_, SDL_CONTROLLER_AXIS_TRIGGERLEFT) * 2;
            st->slider[1] = SDL_GameControllerGetAxis(pad_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) * 2;
            const SDL_GameControllerButton buttons[11] = {SDL_CONTROLLER_BUTTON_A,
                                                          SDL_CONTROLLER_BUTTON_B,
                                                          SDL_CONTROLLER_BUTTON_X,
                                                          SDL_CONTROLLER_BUTTON_Y,
                                                          SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
                                                          SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
                                                          SDL_CONTROLLER_BUTTON_BACK,
                                                          SDL_CONTROLLER_BUTTON_START,
                                                          SDL_CONTROLLER_BUTTON_LEFTSTICK,
                                                          SDL_CONTROLLER_BUTTON_RIGHTSTICK,
                                                          SDL_CONTROLLER_BUTTON_GUIDE};
            // The order of the list fixes the button numbers the program sees: A is 0 and the
            // guide button is 10.
            for (int i = 0; i < 11; ++i) st->buttons[i] = SDL_GameControllerGetButton(pad_, buttons[i]) ? 0x80 : 0;
            st->pov[0] = Pov(SDL_GameControllerGetButton(pad_, SDL_CONTROLLER_BUTTON_DPAD_UP),
                             SDL_GameControllerGetButton(pad_, SDL_CONTROLLER_BUTTON_DPAD_RIGHT),
                             SDL_GameControllerGetButton(pad_, SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                             SDL_GameControllerGetButton(pad_, SDL_CONTROLLER_BUTTON_DPAD_LEFT));
            return;
        }
        int naxes = SDL_JoystickNumAxes(joy_);
        for (int i = 0; i < 6; ++i) *axisOut[i] = Scale(i, i < naxes ? SDL_JoystickGetAxis(joy_, i) : 0);
        // Raw axes 6 and 7 become the sliders, moved from -32768..32767 to 0..65535. A missing
        // slider reads 0, unlike a missing axis, which reads as its centre.
        for (int i = 0; i < 2; ++i) st->slider[i] = 6 + i < naxes ? SDL_JoystickGetAxis(joy_, 6 + i) + 32768 : 0;
        int nb = std::min(SDL_JoystickNumButtons(joy_), 32);
        for (int i = 0; i < nb; ++i) st->buttons[i] = SDL_JoystickGetButton(joy_, i) ? 0x80 : 0;
        int nh = std::min(SDL_JoystickNumHats(joy_), 4);
        for (int i = 0; i < nh; ++i) {
            uint8_t h = SDL_JoystickGetHat(joy_, i);
            st->pov[i] = Pov(h & SDL_HAT_UP, h & SDL_HAT_RIGHT, h & SDL_HAT_DOWN, h & SDL_HAT_LEFT);
        }
    }

    Kind kind_;
    SDL_Joystick* joy_ = nullptr;
    SDL_GameController* pad_ = nullptr;
    // Set by OpenJoystick; used for the GUID and to match joystick events to this device.
    SDL_JoystickID id_ = -1;
    bool formatSet_ = false;
    bool acquired_ = false;
    K_HANDLE event_ = nullptr;
    AxisSetting axes_[6];
};

// ---------------------------------------------------------------- DirectInput objects
// The shared body of the version 7 and version 8 objects.
struct DirectInputCore {
    // 0 until Initialize has succeeded; CreateDevice and EnumDevices refuse to work while it is.
    uint32_t version = 0;
    // Inclusive limits set by the constructor of the owning object: 0x300 to 0x7FF for
    // DirectInput7 and 0x800 to 0x8FF for DirectInput8, so each rejects the other's version
    // numbers.
    uint32_t minVersion, maxVersion;

    K_HRESULT Initialize(uint32_t v) {
        if (v < minVersion || v > maxVersion) return K_E_INVALIDARG;
        version = v;
        EnsureObserver();
        return K_DI_OK;
    }
    // Keyboard and mouse are matched first and need no joystick support. Any other GUID is taken
    // as one made by JoystickGuid. On failure the caller's pointer is left null.
    K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice** out) {
        if (!out) return K_DIERR_INVALIDPARAM;
        *out = nullptr;
        if (!version) return K_DIERR_NOTINITIALIZED;
        if (K_IsEqualGUID(guid, K_GUID_SysKeyboard)) {
            *out = new (std::nothrow) Device(Kind::Keyboard);
            return *out ? K_DI_OK : K_E_OUTOFMEMORY;
        }
        if (K_IsEqualGUID(guid, K_GUID_SysMouse)) {
            *out = new (std::nothrow) Device(Kind::Mouse);
            return *out ? K_DI_OK : K_E_OUTOFMEMORY;
        }
        int index;
        // The order matters: the GUID is looked up in SDL's device list, which is empty until
        // joystick support is running.
        if (!EnsureJoysticks() || !GuidToJoystickIndex(guid, &index)) return K_DIERR_DEVICENOTREG;
        Device* d = new (std::nothrow) Device(Kind::Joystick);
        if (!d) return K_E_OUTOFMEMORY;
        if (!d->OpenJoystick(index)) {
            // The device has not been handed out yet, so it is released here; its destructor copes
            // with a joystick that never opened.
            d->Release();
            return K_DIERR_DEVICENOTREG;
        }
        *out = d;
        return K_DI_OK;
    }
    // Lists joysticks only. A request for another device type, or a failed joystick start,
    // succeeds without calling back, the same as having none connected.
    K_HRESULT EnumDevices(uint32_t type, K_DIENUMDEVICESCALLBACKA callback, void* ref) {
        if (!callback) return K_DIERR_INVALIDPARAM;
        if (!version) return K_DIERR_NOTINITIALIZED;
        if (type != 0 && type != K_DIDEVTYPE_JOYSTICK) return K_DI_OK;
        if (!EnsureJoysticks()) return K_DI_OK;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            // Lives for one turn of the loop, so a callback that needs the data later must copy
            // it, in particular the GUID to pass to CreateDevice.
            K_DIDEVICEINSTANCEA inst{};
            inst.size = sizeof inst;
            inst.guidInstance = inst.guidProduct = JoystickGuid(SDL_JoystickGetDeviceInstanceID(i));
            inst.devType = K_DIDEVTYPE_JOYSTICK;
            CopyCp932(inst.instanceName, sizeof inst.instanceName, SDL_JoystickNameForIndex(i));
            CopyCp932(inst.productName, sizeof inst.productName,
                      SDL_IsGameController(i) ? SDL_GameControllerNameForIndex(i) : SDL_JoystickNameForIndex(i));
            if (callback(&inst, ref) == K_DIENUM_STOP) break;
        }
        return K_DI_OK;
    }
};

class DirectInput7 final : public K_ComObject<DirectInput7, K_IDirectInput7A, K_IID_IDirectInput7A> {
public:
    DirectInput7() { core_.minVersion = 0x300, core_.maxVersion = 0x7FF; }
    K_HRESULT Initialize(K_HINSTANCE, uint32_t version) override { return core_.Initialize(version); }
    K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice** out, K_IUnknown*) override {
        return core_.CreateDevice(guid, out);
    }
    // Like CreateDevice, but the caller names the interface. An unsuitable one is refused before
    // any device is made, and out is null after every failure.
    K_HRESULT CreateDeviceEx(const K_GUID& guid, const K_GUID& iid, void** out, K_IUnknown*) override {
        if (!out) return K_DIERR_INVALIDPARAM;
        *out = nullptr;
        if (!K_IsEqualGUID(iid, K_IID_IDirectInputDevice7A) && !K_IsEqualGUID(iid, K_IID_IUnknown))
            return K_E_NOINTERFACE;
        K_IDirectInputDevice* d = nullptr;
        K_HRESULT hr = core_.CreateDevice(guid, &d);
        *out = d;
        return hr;
    }
    K_HRESULT EnumDevices(uint32_t type, K_DIENUMDEVICESCALLBACKA cb, void* ref, uint32_t) override {
        return core_.EnumDevices(type, cb, ref);
    }

private:
    DirectInputCore core_;
};

class DirectInput8 final : public K_ComObject<DirectInput8, K_IDirectInput8A, K_IID_IDirectInput8A> {
public:
    DirectInput8() { core_.minVersion = 0x800, core_.maxVersion = 0x8FF; }
    K_HRESULT Initialize(K_HINSTANCE, uint32_t version) override { return core_.Initialize(version); }
    K_HRESULT CreateDevice(const K_GUID& guid, K_IDirectInputDevice** out, K_IUnknown*) override {
        return core_.CreateDevice(guid, out);
    }
    K_HRESULT EnumDevices(uint32_t type, K_DIENUMDEVICESCALLBACKA cb, void* ref, uint32_t) override {
        return core_.EnumDevices(type, cb, ref);
    }

private:
    DirectInputCore core_;
};

struct ScanDik {
    int scancode, dik;
};
// Keys whose codes follow no run that K_ScancodeToDik can compute. Many codes above 128 are
// extended keys, numbered 128 above a plain partner: keypad Enter is 28 + 128 = 156 and right Ctrl
// 29 + 128 = 157. Values must stay below 256, because Observe uses them as an index into dik.
const ScanDik kScanDik[] = {
    {SDL_SCANCODE_ESCAPE, 1},
    {SDL_SCANCODE_MINUS, 12},
    {SDL_SCANCODE_EQUALS, 13},
    {SDL_SCANCODE_BACKSPACE, 14},
    {SDL_SCANCODE_TAB, 15},
    {SDL_SCANCODE_LEFTBRACKET, 26},
    {SDL_SCANCODE_RIGHTBRACKET, 27},
    {SDL_SCANCODE_RETURN, 28},
    {SDL_SCANCODE_LCTRL, 29},
    {SDL_SCANCODE_SEMICOLON, 39},
    {SDL_SCANCODE_APOSTROPHE, 40},
    {SDL_SCANCODE_GRAVE, 41},
    {SDL_SCANCODE_LSHIFT, 42},
    {SDL_SCANCODE_BACKSLASH, 43},
    {SDL_SCANCODE_NONUSHASH, 43},
    {SDL_SCANCODE_COMMA, 51},
    {SDL_SCANCODE_PERIOD, 52},
    {SDL_SCANCODE_SLASH, 53},
    {SDL_SCANCODE_RSHIFT, 54},
    {SDL_SCANCODE_KP_MULTIPLY, 55},
    {SDL_SCANCODE_LALT, 56},
    {SDL_SCANCODE_SPACE, 57},
    {SDL_SCANCODE_CAPSLOCK, 58},
    {SDL_SCANCODE_NUMLOCKCLEAR, 69},
    {SDL_SCANCODE_SCROLLLOCK, 70},
    {SDL_SCANCODE_KP_7, 71},
    {SDL_SCANCODE_KP_8, 72},
    {SDL_SCANCODE_KP_9, 73},
    {SDL_SCANCODE_KP_MINUS, 74},
    {SDL_SCANCODE_KP_4, 75},
    {SDL_SCANCODE_KP_5, 76},
    {SDL_SCANCODE_KP_6, 77},
    {SDL_SCANCODE_KP_PLUS, 78},
    {SDL_SCANCODE_KP_1, 79},
    {SDL_SCANCODE_KP_2, 80},
    {SDL_SCANCODE_KP_3, 81},
    {SDL_SCANCODE_KP_0, 82},
    {SDL_SCANCODE_KP_PERIOD, 83},
    {SDL_SCANCODE_NONUSBACKSLASH, 86},
    {SDL_SCANCODE_F11, 87},
    {SDL_SCANCODE_F12, 88},
    {SDL_SCANCODE_INTERNATIONAL2, 112},
    {SDL_SCANCODE_INTERNATIONAL1, 115},
    {SDL_SCANCODE_INTERNATIONAL4, 121},
    {SDL_SCANCODE_INTERNATIONAL5, 123},
    {SDL_SCANCODE_INTERNATIONAL3, 125},
    {SDL_SCANCODE_KP_ENTER, 156},
    {SDL_SCANCODE_RCTRL, 157},
    {SDL_SCANCODE_KP_DIVIDE, 181},
    {SDL_SCANCODE_PRINTSCREEN, 183},
    {SDL_SCANCODE_RALT, 184},
    {SDL_SCANCODE_PAUSE, 197},
    {SDL_SCANCODE_HOME, 199},
    {SDL_SCANCODE_UP, 200},
    {SDL_SCANCODE_PAGEUP, 201},
    {SDL_SCANCODE_LEFT, 203},
    {SDL_SCANCODE_RIGHT, 205},
    {SDL_SCANCODE_END, 207},
    {SDL_SCANCODE_DOWN, 208},
    {SDL_SCANCODE_PAGEDOWN, 209},
    {SDL_SCANCODE_INSERT, 210},
    {SDL_SCANCODE_DELETE, 211},
    {SDL_SCANCODE_LGUI, 219},
    {SDL_SCANCODE_RGUI, 220},
    {SDL_SCANCODE_APPLICATION, 221},
};

}  // namespace

// Tries the letter, digit and function key runs first, then searches the table. Returns 0 for a
// key without a DIK code, which Observe takes as "ignore".
int K_ScancodeToDik(int sc) {
    // DIK codes follow the rows of the keyboard, SDL's follow the alphabet, so letters need a
    // table: A is 30, Q is 16.
    static const uint8_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                        49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return letters[sc - SDL_SCANCODE_A];
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_0) return 2 + (sc - SDL_SCANCODE_1);  // 1..9, 0 -> 2..11
    // F1 to F10 give 59 to 68. F11 and F12 do not continue the run and are found in kScanDik as 87
    // and 88.
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F10) return 59 + (sc - SDL_SCANCODE_F1);
    for (const ScanDik& m : kScanDik)
        if (m.scancode == sc) return m.dik;
    return 0;
}

// Starts joystick support ahead of first use. A failure is not reported, and later users try
// again.
void K_PrepareJoysticks() { EnsureJoysticks(); }

// The observer is added here already, so key state is tracked before the first DirectInput object
// exists.
void K_RegisterDInputObjects() {
    EnsureObserver();
    K_RegisterClass(K_CLSID_DirectInput, &K_CreateObject<DirectInput7>);
    K_RegisterClass(K_CLSID_DirectInput8, &K_CreateObject<DirectInput8>);
}

// ================================================================ multimedia joystick calls
static SDL_Joystick* MmJoystick(uint32_t id) {
    if (id >= 16 || !EnsureJoysticks()) return nullptr;
    InputState& s = S();
    // A reference to the slot, so that the closing and opening below update the cache itself.
    SDL_Joystick*& j = s.mmJoy[id];
    if (j && !SDL_JoystickGetAttached(j)) {
        SDL_JoystickClose(j);
        j = nullptr;
    }
    if (!j && static_cast<int>(id) < SDL_NumJoysticks()) j = SDL_JoystickOpen(static_cast<int>(id));
    return j;
}

uint32_t K_joyGetDevCapsA(uintptr_t id, K_JOYCAPSA* caps, uint32_t size) {
    if (!caps || size < sizeof(K_JOYCAPSA)) return K_JOYERR_PARMS;
    // Checked at full pointer width before the cast below, which would otherwise cut a huge id
    // down to a small one that looks valid.
    if (id >= 16) return K_MMSYSERR_BADDEVICEID;
    SDL_Joystick* j = MmJoystick(static_cast<uint32_t>(id));
    if (!j) return K_JOYERR_PARMS;
    std::memset(caps, 0, sizeof *caps);
    CopyCp932(caps->name, sizeof caps->name, SDL_JoystickName(j));
    // The minimums stay 0 from the memset, so the announced range is 0 to 65535, which is what
    // K_joyGetPosEx delivers.
    caps->xMax = caps->yMax = caps->zMax = 65535;
    caps->numAxes = static_cast<uint32_t>(std::min(SDL_JoystickNumAxes(j), 6));
    caps->maxAxes = 6;
    caps->numButtons = static_cast<uint32_t>(std::min(SDL_JoystickNumButtons(j), 32));
    caps->maxButtons = 32;
    if (caps->numAxes >= 3) caps->caps |= K_JOYCAPS_HASZ;
    if (caps->numAxes >= 4) caps->caps |= K_JOYCAPS_HASR;
    return K_JOYERR_NOERROR;
}

// Fills the position, button and POV fields on every successful call, without looking at what the
// caller asked for.
uint32_t K_joyGetPosEx(uint32_t id, K_JOYINFOEX* info) {
    if (!info) return K_JOYERR_PARMS;
    if (id >= 16) return K_MMSYSERR_BADDEVICEID;
    SDL_Joystick* j = MmJoystick(id);
    if (!j) return K_JOYERR_UNPLUGGED;
    // Fetches fresh values from SDL, since these calls have no separate poll step.
    SDL_JoystickUpdate();
    // Moves -32768..32767 to 0..65535; an axis the joystick lacks reads 32767, about the middle.
    auto axis = [&](int i) -> uint32_t {
        return i < SDL_JoystickNumAxes(j) ? static_cast<uint32_t>(SDL_JoystickGetAxis(j, i) + 32768) : 32767u;
    };
    info->xpos = axis(0);
    info->ypos = axis(1);
    info->zpos = axis(2);
    info->rpos = axis(3);
    info->upos = axis(4);
    info->vpos = axis(5);
    info->buttons = 0;
    info->buttonNumber = 0;
    int nb = std::min(SDL_JoystickNumButtons(j), 32);
    for (int i = 0; i < nb; ++i)
        if (SDL_JoystickGetButton(j, i)) {
            // Bit i stands for button i, and buttonNumber counts the pressed ones: buttons 0 and 2
            // held give 5 and 2.
            info->buttons |= 1u << i;
            ++info->buttonNumber;
        }
    // The centred value is 0xFFFF here, not the 0xFFFFFFFF used in K_DIJOYSTATE.
    info->pov = 0xFFFF;
    if (SDL_JoystickNumHats(j) > 0) {
        uint8_t h = SDL_JoystickGetHat(j, 0);
        // Indexed by SDL's hat bits, up 1, right 2, down 4, left 8: up with right is 3 and gives
        // 4500, left with up is 9 and gives 31500. Combinations holding opposite directions count
        // as centred.
        static const uint32_t angle[16] = {0xFFFF, 0,     9000,   4500,   18000, 0xFFFF, 13500,  0xFFFF,
                                           27000,  31500, 0xFFFF, 0xFFFF, 22500, 0xFFFF, 0xFFFF, 0xFFFF};
        info->pov = angle[h & 15];
    }
    return K_JOYERR_NOERROR;
}
