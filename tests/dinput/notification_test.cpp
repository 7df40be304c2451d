// Event notification of the keyboard, mouse and joystick devices when the shared list
// of notified events cannot grow.
#include <SDL.h>
#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/dinput/dinput.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"

namespace {

struct NotificationCase {
    const char* name;
    const K_GUID* device;  // null: a virtual joystick
    uint32_t hostEvent;    // an SDL event the device signals for
};

SDL_JoystickID g_joystick = -1;

void PushAndPump(uint32_t type) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_KEYDOWN) e.key.keysym.scancode = SDL_SCANCODE_A;
    if (type == SDL_MOUSEBUTTONDOWN) e.button.button = SDL_BUTTON_LEFT;
    if (type == SDL_JOYBUTTONDOWN) e.jbutton.which = g_joystick;
    ASSERT_EQ(1, SDL_PushEvent(&e));
    K_MSG m;
    while (K_PeekMessageA(&m, nullptr, 0, 0, K_PM_REMOVE)) {
    }
}

bool Signalled(K_HANDLE event) { return K_WaitForSingleObject(event, 0) == K_WAIT_OBJECT_0; }

class DInputNotification : public ::testing::TestWithParam<NotificationCase> {};

// A notification that cannot be listed fails with E_OUTOFMEMORY and leaves
// nothing behind; replacing a listed one needs no memory; the devices stay
// usable and are released whole.
TEST_P(DInputNotification, FullListRefusesOnlyTheNewEvent) {
    ASSERT_EQ(0, K_EnsureHostVideo());
    K_RegisterDInputObjects();
    ASSERT_EQ(K_S_OK, K_CoInitialize(nullptr));
    K_IDirectInput8A* di = nullptr;
    ASSERT_EQ(K_S_OK, K_CoCreateInstance(K_CLSID_DirectInput8, nullptr, K_CLSCTX_ALL, K_IID_IDirectInput8A,
                                         reinterpret_cast<void**>(&di)));
    ASSERT_EQ(K_DI_OK, di->Initialize(nullptr, 0x800));
    K_GUID device{};
    int virtualIndex = -1;
    if (GetParam().device) {
        device = *GetParam().device;
    } else {
        ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER));
        virtualIndex = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 2, 4, 1);
        if (virtualIndex < 0) GTEST_SKIP() << "no virtual joysticks: " << SDL_GetError();
        g_joystick = SDL_JoystickGetDeviceInstanceID(virtualIndex);
        auto take = [](const K_DIDEVICEINSTANCEA* instance, void* ref) {
            *static_cast<K_GUID*>(ref) = instance->guidInstance;
            return K_DIENUM_STOP;
        };
        ASSERT_EQ(K_DI_OK, di->EnumDevices(0, take, &device, K_DIEDFL_ATTACHEDONLY));
    }
    K_IDirectInputDevice *first = nullptr, *second = nullptr;
    ASSERT_EQ(K_DI_OK, di->CreateDevice(device, &first, nullptr));
    ASSERT_EQ(K_DI_OK, di->CreateDevice(device, &second, nullptr));
    K_HANDLE refused = K_CreateEventA(nullptr, 1, 0, nullptr);
    K_HANDLE replaced = K_CreateEventA(nullptr, 1, 0, nullptr);
    K_HANDLE kept = K_CreateEventA(nullptr, 1, 0, nullptr);
    K_HANDLE unlisted = K_CreateEventA(nullptr, 1, 0, nullptr);

    // The empty list cannot take its first event.
    K_SetAllocationFailure({1, 0, 0});
    EXPECT_EQ(K_E_OUTOFMEMORY, first->SetEventNotification(refused));
    K_ClearAllocationFailure();
    ASSERT_EQ(K_DI_OK, first->SetEventNotification(replaced));

    // A full list refuses a second device's event but lets the first device
    // swap its own.
    K_SetAllocationFailure({1, 0, 0});
    EXPECT_EQ(K_E_OUTOFMEMORY, second->SetEventNotification(unlisted));
    EXPECT_EQ(K_DI_OK, first->SetEventNotification(kept));
    EXPECT_EQ(K_FailedAllocationCount(), 1u);  // only the refused event asked for memory
    K_ClearAllocationFailure();

    PushAndPump(GetParam().hostEvent);
    EXPECT_TRUE(Signalled(kept));
    EXPECT_FALSE(Signalled(refused));
    EXPECT_FALSE(Signalled(replaced));
    EXPECT_FALSE(Signalled(unlisted));

    // With memory back the refused device is notified as well.
    ASSERT_EQ(K_DI_OK, second->SetEventNotification(unlisted));
    PushAndPump(GetParam().hostEvent);
    EXPECT_TRUE(Signalled(unlisted));

    EXPECT_EQ(0u, first->Release());
    EXPECT_EQ(0u, second->Release());
    EXPECT_EQ(0u, di->Release());
    K_ResetEvent(kept);
    K_ResetEvent(unlisted);
    PushAndPump(GetParam().hostEvent);  // released devices take their events off the list
    EXPECT_FALSE(Signalled(kept));
    EXPECT_FALSE(Signalled(unlisted));
    for (K_HANDLE e : {refused, replaced, kept, unlisted}) K_CloseHandle(e);
    if (virtualIndex >= 0) SDL_JoystickDetachVirtual(virtualIndex);
    K_CoUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Devices, DInputNotification,
                         ::testing::Values(NotificationCase{"Keyboard", &K_GUID_SysKeyboard, SDL_KEYDOWN},
                                           NotificationCase{"Mouse", &K_GUID_SysMouse, SDL_MOUSEBUTTONDOWN},
                                           NotificationCase{"Joystick", nullptr, SDL_JOYBUTTONDOWN}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
