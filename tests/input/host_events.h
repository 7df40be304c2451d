// Input for the main window pushed into SDL's event queue as the host
// delivers it (keys, mouse, wheel, typed text, window events), for tests
// that drive the window and input modules without a real keyboard.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstring>

#include "platform/user/user.h"
#include "window/window.h"

namespace hostevents {

inline SDL_Window* MainWindow() { return static_cast<SDL_Window*>(K_GetHostWindow(g_Window.hwnd)); }
inline std::uint32_t MainWindowId() { return SDL_GetWindowID(MainWindow()); }

inline void Key(SDL_Scancode sc, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = MainWindowId();
    e.key.keysym.scancode = sc;
    SDL_PushEvent(&e);
}
inline void Tap(SDL_Scancode sc) {
    Key(sc, true);
    Key(sc, false);
}
inline void Button(int button, bool down, int x, int y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = MainWindowId();
    e.button.button = static_cast<std::uint8_t>(button);
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}
inline void Motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = MainWindowId();
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
}
inline void Wheel(int steps) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.windowID = MainWindowId();
    e.wheel.y = steps;
    SDL_PushEvent(&e);
}
// Text as the input method commits it (UTF-8).
inline void Text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = MainWindowId();
    std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    SDL_PushEvent(&e);
}
// A window event (SDL_WINDOWEVENT_...) with its two data values.
inline void WindowEvent(std::uint8_t what, int data1 = 0, int data2 = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    e.window.windowID = MainWindowId();
    e.window.data1 = data1;
    e.window.data2 = data2;
    SDL_PushEvent(&e);
}

}  // namespace hostevents
