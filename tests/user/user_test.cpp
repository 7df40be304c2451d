// The user stand-in: windows, host events turned into messages, timers,
// display settings, the screen saver, the cursor, presentation and the
// input method.
#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "tests/support/test_support.h"

namespace {

// Drives the window calls with SDL events and direct calls, and checks the messages, states and
// pixels that come out. The fixture opens one window whose procedure appends what it receives to
// g_Seen, and Drain pumps the queue and returns what it took. The two lists differ: a message sent
// straight to the procedure, such as a move or a size, appears in g_Seen without passing through
// Drain. g_Seen outlives a single test, so it is cleared after set-up and before steps that count
// its messages. Pushed events take effect only when the queue is next pumped.
std::vector<K_MSG> g_Seen;

// Records before handing on, so the order in g_Seen is the order of arrival even when the default
// procedure sends further messages from inside the call. A procedure is not given the remaining
// K_MSG fields, so they are zero here and not worth comparing.
K_LRESULT RecordingProc(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    K_MSG m{hwnd, message, wParam, lParam, 0, {0, 0}};
    g_Seen.push_back(m);
    return K_DefWindowProcA(hwnd, message, wParam, lParam);
}

class UserWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time apart. The string is built
        // once per process, and it is put in the environment before the first video or window
        // call.
        static std::string scope = "user-test-" + std::to_string(getpid());
        setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);  // tests run side by side
        ASSERT_EQ(K_EnsureHostVideo(), 0) << SDL_GetError();
        K_WNDCLASSEXA wc{};
        wc.size = sizeof wc;
        wc.wndProc = RecordingProc;
        wc.cursor = K_LoadCursorA(nullptr, K_IDC_ARROW);
        wc.className = "UserTestClass";
        // The class name is fixed and a name can be registered once, so this fails if an earlier
        // test in the process did not get as far as unregistering it in TearDown.
        ASSERT_NE(K_RegisterClassExA(&wc), 0);
        // With this style the outer rectangle is as large as the client area: the geometry test
        // expects 320 x 200 from both.
        hwnd = K_CreateWindowExA(0, "UserTestClass", "Title", 0x80CA0000u, 100, 50, 320, 200, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(hwnd, nullptr);
        K_ShowWindow(hwnd, K_SW_SHOW);
        // Showing the window may cause messages of its own. They are dispatched first and g_Seen
        // is cleared afterwards, so that a test starts with only the messages it causes itself.
        Drain();
        g_Seen.clear();
    }
    void TearDown() override {
        // A test may have closed the window already, as the close box test does. The window has to
        // go before its class, because a class still in use cannot be unregistered.
        if (K_IsWindow(hwnd)) K_DestroyWindow(hwnd);
        K_UnregisterClassA("UserTestClass", nullptr);
        Drain();
    }
    // Takes every message and dispatches it; returns the messages taken.
    std::vector<K_MSG> Drain() {
        std::vector<K_MSG> taken;
        K_MSG m;
        // A null window puts no filter on the messages. The loop ends only when the queue is
        // empty, so messages added while an earlier one is translated or dispatched are returned
        // by the same call.
        while (K_PeekMessageA(&m, nullptr, 0, 0, K_PM_REMOVE)) {
            taken.push_back(m);
            K_TranslateMessage(&m);
            K_DispatchMessageA(&m);
        }
        return taken;
    }
    // Leaves out paint messages, which depend on when the window needs redrawing and would
    // otherwise break the exact lists that the tests compare.
    static std::vector<uint32_t> Codes(const std::vector<K_MSG>& v) {
        std::vector<uint32_t> out;
        for (const K_MSG& m : v)
            if (m.message != K_WM_PAINT) out.push_back(m.message);
        return out;
    }
    // SDL events name their window by a number, so the handle is followed to its SDL window and
    // that window's id. The handle must still be a live window.
    uint32_t Id() const { return SDL_GetWindowID(static_cast<SDL_Window*>(K_GetHostWindow(hwnd))); }
    // Only the scancode is filled in and the SDL key code stays 0, so the translation has to work
    // from the scancode. SDL_PushEvent gives 1 when the event was queued; a failed assertion ends
    // this helper, not the calling test.
    void PushKey(SDL_Scancode sc, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = Id();
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = sc;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    // The event's data fields stay 0, so this suits only window events that carry no size or
    // position.
    void PushWindowEvent(uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = Id();
        e.window.event = what;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
    }
    K_HWND hwnd = nullptr;
};

TEST_F(UserWindow, GeometryAndMoveSizeMessages) {
    K_RECT rc;
    ASSERT_TRUE(K_GetWindowRect(hwnd, &rc));
    EXPECT_EQ(rc.left, 100);
    EXPECT_EQ(rc.top, 50);
    // Right and bottom are exclusive edges: 100 + 320 = 420 and 50 + 200 = 250. The client
    // rectangle below starts at 0, so there they equal the width and height.
    EXPECT_EQ(rc.right, 420);
    EXPECT_EQ(rc.bottom, 250);
    K_GetClientRect(hwnd, &rc);
    EXPECT_EQ(rc.right, 320);
    EXPECT_EQ(rc.bottom, 200);
    int w, h;
    SDL_GetWindowSize(static_cast<SDL_Window*>(K_GetHostWindow(hwnd)), &w, &h);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);

    g_Seen.clear();
    K_SetWindowPos(hwnd, nullptr, 10, 20, 640, 480, K_SWP_NOZORDER);
    // The messages are already in g_Seen without a Drain, so they were sent during the call, the
    // move before the size.
    ASSERT_EQ(g_Seen.size(), 2u);
    EXPECT_EQ(g_Seen[0].message, K_WM_MOVE);
    EXPECT_EQ(g_Seen[0].lParam, K_MAKELPARAM(10, 20));
    EXPECT_EQ(g_Seen[1].message, K_WM_SIZE);
    EXPECT_EQ(g_Seen[1].lParam, K_MAKELPARAM(640, 480));
    K_POINT p{5, 6};
    K_ClientToScreen(hwnd, &p);
    // The client area now starts at (10, 20), so (5, 6) becomes (15, 26).
    EXPECT_EQ(p.x, 15);
    EXPECT_EQ(p.y, 26);
    // Nothing changes, nothing is sent.
    g_Seen.clear();
    K_SetWindowPos(hwnd, nullptr, 10, 20, 640, 480, K_SWP_NOZORDER);
    EXPECT_TRUE(g_Seen.empty());
}

TEST_F(UserWindow, KeysBecomeKeyAndCharMessages) {
    PushKey(SDL_SCANCODE_RETURN, true);
    std::vector<K_MSG> got = Drain();
    std::vector<uint32_t> codes = Codes(got);
    ASSERT_EQ(codes, (std::vector<uint32_t>{K_WM_KEYDOWN, K_WM_CHAR}));
    EXPECT_EQ(got[0].wParam, 13u);
    EXPECT_EQ(got[1].wParam, 13u);
    uint8_t keys[256];
    K_GetKeyboardState(keys);
    // Bit 0x80 of a key's byte means held down and bit 0x01 means toggled. Return was pressed
    // once, so only the first bit is tested here.
    EXPECT_EQ(keys[K_VK_RETURN] & 0x80, 0x80);
    PushKey(SDL_SCANCODE_RETURN, false);
    got = Drain();
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_KEYUP}));
    K_GetKeyboardState(keys);
    EXPECT_EQ(keys[K_VK_RETURN] & 0x80, 0);

    // Left shift sets both the generic and the left key; the message carries the generic one.
    PushKey(SDL_SCANCODE_LSHIFT, true);
    got = Drain();
    // Shift gives a single message: it produces no character, unlike Return above.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wParam, static_cast<K_WPARAM>(K_VK_SHIFT));
    K_GetKeyboardState(keys);
    EXPECT_TRUE(keys[K_VK_SHIFT] & 0x80);
    EXPECT_TRUE(keys[K_VK_LSHIFT] & 0x80);
    EXPECT_FALSE(keys[K_VK_RSHIFT] & 0x80);
    PushKey(SDL_SCANCODE_LSHIFT, false);
    Drain();

    // Caps lock toggles on a press and stays toggled after the release.
    PushKey(SDL_SCANCODE_CAPSLOCK, true);
    PushKey(SDL_SCANCODE_CAPSLOCK, false);
    Drain();
    K_GetKeyboardState(keys);
    // The whole byte is compared: 0x01 means toggled on and no longer held. The second press and
    // release bring it back to 0x00.
    EXPECT_EQ(keys[K_VK_CAPITAL], 0x01);
    PushKey(SDL_SCANCODE_CAPSLOCK, true);
    PushKey(SDL_SCANCODE_CAPSLOCK, false);
    Drain();
    K_GetKeyboardState(keys);
    EXPECT_EQ(keys[K_VK_CAPITAL], 0x00);
}

TEST_F(UserWindow, TextInputBecomesCodePageCharacters) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = Id();
    std::strcpy(e.text.text, "a\xE3\x81\x82");  // "aあ"
    SDL_PushEvent(&e);
    std::vector<K_MSG> got = Drain();
    std::vector<K_WPARAM> chars;
    for (const K_MSG& m : got)
        if (m.message == K_WM_CHAR) chars.push_back(m.wParam);
    // One message per code page byte, not per character: the three UTF-8 bytes of the second
    // character become the two CP932 bytes 0x82 0xA0, which makes three messages with the 'a'.
    EXPECT_EQ(chars, (std::vector<K_WPARAM>{'a', 0x82, 0xA0}));
}

TEST_F(UserWindow, CompositionAndResultStrings) {
    // Composition messages need the input method switched on for the window; the end of this test
    // shows what the same events do with it off.
    ASSERT_TRUE(K_WINNLSEnableIME(hwnd, 1));
    SDL_Event e{};
    e.type = SDL_TEXTEDITING;
    e.edit.windowID = Id();
    std::strcpy(e.edit.text, "\xE3\x81\x8B\xE3\x81\xAA");  // "かな"
    // The caret is given in characters, here after the first of two, while the library reports it
    // in bytes.
    e.edit.start = 1;
    SDL_PushEvent(&e);
    std::vector<uint32_t> codes = Codes(Drain());
    ASSERT_EQ(codes, (std::vector<uint32_t>{K_WM_IME_STARTCOMPOSITION, K_WM_IME_COMPOSITION}));
    K_HIMC imc = K_ImmGetContext(hwnd);
    char buf[64] = {};
    // A null buffer of size 0 asks for the length only: two characters of 2 bytes give 4, with no
    // terminator counted. The zeroed buffer supplies the terminator for the comparison below.
    ASSERT_EQ(K_ImmGetCompositionStringA(imc, K_GCS_COMPSTR, nullptr, 0), 4);
    K_ImmGetCompositionStringA(imc, K_GCS_COMPSTR, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "\x82\xA9\x82\xC8");
    EXPECT_EQ(K_ImmGetCompositionStringA(imc, K_GCS_CURSORPOS, nullptr, 0), 2);  // one character = 2 bytes

    SDL_Event r{};
    r.type = SDL_TEXTINPUT;
    r.text.windowID = Id();
    std::strcpy(r.text.text, "\xE4\xBB\xAE");  // "仮"
    SDL_PushEvent(&r);
    std::vector<K_MSG> got = Drain();
    // Text that arrives during a composition is its result: one composition message flagged with
    // the result string, then the end, and no character messages.
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_IME_COMPOSITION, K_WM_IME_ENDCOMPOSITION}));
    EXPECT_EQ(got[0].lParam & K_GCS_RESULTSTR, static_cast<K_LPARAM>(K_GCS_RESULTSTR));
    // The earlier text took 4 bytes and the result takes 2, so without clearing, the last two old
    // bytes could remain behind the new ones.
    std::memset(buf, 0, sizeof buf);
    K_ImmGetCompositionStringA(imc, K_GCS_RESULTSTR, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "\x89\xBC");

    // With the input method off, editing is ignored and text arrives as characters.
    K_WINNLSEnableIME(hwnd, 0);
    SDL_PushEvent(&e);
    SDL_PushEvent(&r);
    codes = Codes(Drain());
    // The replayed editing event adds nothing, and the single character of the result event
    // arrives as its two CP932 bytes.
    EXPECT_EQ(codes, (std::vector<uint32_t>{K_WM_CHAR, K_WM_CHAR}));
}

TEST_F(UserWindow, FocusMouseWheelAndClose) {
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);  // no change: nothing more
    std::vector<K_MSG> got = Drain();
    // Two losses of focus give one pair of messages. The order also matters: the window message
    // comes first on a loss, the application message first on a gain.
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_ACTIVATE, K_WM_ACTIVATEAPP}));
    EXPECT_EQ(got[0].wParam, K_WA_INACTIVE);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
    got = Drain();
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_ACTIVATEAPP, K_WM_ACTIVATE}));
    EXPECT_EQ(got[0].wParam, 1u);
    EXPECT_EQ(got[1].wParam, K_WA_ACTIVE);

    SDL_Event b{};
    b.type = SDL_MOUSEBUTTONDOWN;
    b.button.windowID = Id();
    b.button.button = SDL_BUTTON_RIGHT;
    b.button.x = 30;
    b.button.y = 40;
    SDL_PushEvent(&b);
    got = Drain();
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_RBUTTONDOWN}));
    EXPECT_EQ(got[0].lParam, K_MAKELPARAM(30, 40));
    EXPECT_EQ(got[0].wParam & K_MK_RBUTTON, K_MK_RBUTTON);
    K_POINT p;
    K_GetCursorPos(&p);
    // Client position plus the window's origin: 100 + 30 = 130 and 50 + 40 = 90. The button event
    // alone moves the reported cursor.
    EXPECT_EQ(p.x, 130);
    EXPECT_EQ(p.y, 90);
    EXPECT_TRUE(K_GetKeyState(K_VK_RBUTTON) & 0x8000);
    b.type = SDL_MOUSEBUTTONUP;
    SDL_PushEvent(&b);
    Drain();
    EXPECT_FALSE(K_GetKeyState(K_VK_RBUTTON) & 0x8000);

    SDL_Event w{};
    w.type = SDL_MOUSEWHEEL;
    w.wheel.windowID = Id();
    w.wheel.y = -1;
    SDL_PushEvent(&w);
    got = Drain();
    ASSERT_EQ(Codes(got), (std::vector<uint32_t>{K_WM_MOUSEWHEEL}));
    // One notch is 120 and its sign gives the direction. The high word holds -120 as 0xFF88, which
    // would read as 65416 without the signed cast.
    EXPECT_EQ(static_cast<int16_t>(K_HIWORD(got[0].wParam)), -120);

    // The close box: WM_CLOSE, which the default procedure turns into WM_DESTROY.
    PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    // The push only queued the event, so clearing here loses nothing. g_Seen is checked instead of
    // Drain's result because it also holds messages sent directly to the procedure.
    g_Seen.clear();
    Drain();
    ASSERT_EQ(Codes(g_Seen), (std::vector<uint32_t>{K_WM_CLOSE, K_WM_DESTROY}));
    EXPECT_FALSE(K_IsWindow(hwnd));
}

TEST_F(UserWindow, ThreadMessagesTimersAndQuit) {
    K_PostMessageA(hwnd, K_WM_USER, 1, 2);
    K_PostQuitMessage(7);
    K_MSG m;
    // -1 sees only the messages posted without a window.
    ASSERT_TRUE(K_PeekMessageA(&m, reinterpret_cast<K_HWND>(static_cast<intptr_t>(-1)), 0, 0, K_PM_REMOVE));
    EXPECT_EQ(m.message, K_WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    // Looking without removing leaves the message in place, so the next call must find the same
    // one.
    ASSERT_TRUE(K_PeekMessageA(&m, hwnd, 0, 0, K_PM_NOREMOVE));
    EXPECT_EQ(m.message, K_WM_USER);
    ASSERT_TRUE(K_PeekMessageA(&m, hwnd, 0, 0, K_PM_REMOVE));
    EXPECT_EQ(m.lParam, 2);

    ASSERT_EQ(K_SetTimer(hwnd, 5, 20, nullptr), 5u);
    Drain();
    int timers = 0;
    // Two ticks of 20 ms need about 40 ms. The loop waits at least 400 ms before giving up, which
    // leaves room for a slow machine, and stops as soon as both have come.
    for (int i = 0; i < 200 && timers < 2; ++i) {
        K_Sleep(2);
        for (const K_MSG& t : Drain())
            if (t.message == K_WM_TIMER && t.wParam == 5) ++timers;
    }
    EXPECT_EQ(timers, 2);
    EXPECT_TRUE(K_KillTimer(hwnd, 5));
    // Longer than the 20 ms period, so a timer that was still running would show up.
    K_Sleep(30);
    for (const K_MSG& t : Drain()) EXPECT_NE(t.message, K_WM_TIMER);

    // A queue nobody reads holds 10000 posted messages; the next post fails
    // (instead of growing without end) and posting works again once read.
    int posted = 0;
    while (posted < 20000 && K_PostMessageA(hwnd, K_WM_USER, static_cast<K_WPARAM>(posted), 0)) ++posted;
    EXPECT_EQ(posted, 10000);
    std::vector<K_MSG> queued = Drain();
    ASSERT_EQ(queued.size(), 10000u);
    EXPECT_EQ(queued.back().wParam, 9999u);
    EXPECT_TRUE(K_PostMessageA(hwnd, K_WM_USER, 0, 0));
}

TEST_F(UserWindow, FindWindowBySameClassInThisProgram) {
    EXPECT_EQ(K_FindWindowA("UserTestClass", nullptr), hwnd);
    EXPECT_EQ(K_FindWindowA("UserTestClass", "Title"), hwnd);
    // A null title matches any window of the class; a given title has to match as well.
    EXPECT_EQ(K_FindWindowA("UserTestClass", "Other"), nullptr);
    EXPECT_EQ(K_FindWindowA("NoSuchClass", nullptr), nullptr);
    // A class can be registered once.
    K_WNDCLASSEXA wc{};
    wc.size = sizeof wc;
    wc.wndProc = RecordingProc;
    wc.className = "UserTestClass";
    EXPECT_EQ(K_RegisterClassExA(&wc), 0);
    EXPECT_FALSE(K_UnregisterClassA("UserTestClass", nullptr));  // still in use
    // Class names are at most 256 characters.
    const std::string longest(256, 'c'), longer(257, 'c');
    wc.className = longer.c_str();
    EXPECT_EQ(K_RegisterClassExA(&wc), 0);
    wc.className = longest.c_str();
    EXPECT_NE(K_RegisterClassExA(&wc), 0);
    EXPECT_TRUE(K_UnregisterClassA(longest.c_str(), nullptr));
}

// A title that cannot get its memory is refused; the window keeps its old
// one and the process goes on.
using UserWindowDeathTest = UserWindow;
TEST_F(UserWindowDeathTest, ATitleWithoutMemoryIsRefused) {
    // The 64 MiB title exists before the limit is set, and the child may then take only 32 MiB
    // more, so a copy of the title cannot fit.
    const std::string huge(64u << 20, 't');
    krtest::ExpectWithLittleMemory(32u << 20, [&] {
        return !K_SetWindowTextA(hwnd, huge.c_str()) && K_FindWindowA("UserTestClass", "Title") == hwnd &&
               K_SetWindowTextA(hwnd, "New") && K_FindWindowA("UserTestClass", "New") == hwnd;
    });
}

TEST_F(UserWindow, PresentedFrameReachesTheWindow) {
    K_SetWindowPos(hwnd, nullptr, 0, 0, 4, 2, K_SWP_NOMOVE | K_SWP_NOZORDER);
    // The third value of each row is padding and must not reach the window. The 2 x 2 picture is
    // stretched to 4 x 2, doubled across and unchanged downwards.
    const uint32_t frame[2 * 3] = {0xFF0000, 0x00FF00, 0, 0x0000FF, 0xFFFFFF, 0};  // pitch 3
    ASSERT_EQ(K_PresentToWindow(hwnd, frame, 2, 2, 3), 0);
    uint32_t out[8] = {};
    ASSERT_EQ(K_ReadWindowPixels(hwnd, out, 4, 2), 0);
    // Each source pixel covers two window pixels.
    const uint32_t expect[8] = {0xFF0000, 0xFF0000, 0x00FF00, 0x00FF00, 0x0000FF, 0x0000FF, 0xFFFFFF, 0xFFFFFF};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i] & 0xFFFFFF, expect[i]) << i;
    EXPECT_EQ(K_PresentToWindow(hwnd, frame, 2, 2, 1), -1);  // pitch below width
    EXPECT_EQ(K_PresentToWindow(nullptr, frame, 2, 2, 3), -1);
}

TEST(UserSystem, DisplayModesAndDepth) {
    ASSERT_EQ(K_EnsureHostVideo(), 0);
    K_DEVMODEA cur{};
    ASSERT_TRUE(K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &cur));
    EXPECT_EQ(static_cast<int>(cur.pelsWidth), K_GetSystemMetrics(K_SM_CXSCREEN));
    EXPECT_EQ(static_cast<int>(cur.pelsHeight), K_GetSystemMetrics(K_SM_CYSCREEN));
    EXPECT_EQ(static_cast<int>(cur.bitsPerPel), K_GetDesktopDepth());
    SDL_DisplayMode desk;
    SDL_GetDesktopDisplayMode(0, &desk);
    // A format with 24 colour bits stored in 4 bytes therefore counts as 32.
    EXPECT_EQ(K_GetDesktopDepth(), SDL_BYTESPERPIXEL(desk.format) * 8);  // storage size, not colour bits

    std::vector<K_DEVMODEA> modes;
    K_DEVMODEA m{};
    // The list is read by rising index until the call returns false, which marks its end.
    for (uint32_t i = 0; K_EnumDisplaySettingsA(nullptr, i, &m); ++i) modes.push_back(m);
    ASSERT_GE(modes.size(), 2u);
    bool has16 = false, hasNative = false;
    for (const K_DEVMODEA& d : modes) {
        if (d.pelsWidth == cur.pelsWidth && d.pelsHeight == cur.pelsHeight) {
            has16 |= d.bitsPerPel == 16;
            hasNative |= d.bitsPerPel == cur.bitsPerPel;
        }
    }
    EXPECT_TRUE(has16);
    EXPECT_TRUE(hasNative);
    // Modes come in order of depth, shallowest first; equal depths may follow each other.
    for (size_t i = 1; i < modes.size(); ++i) EXPECT_LE(modes[i - 1].bitsPerPel, modes[i].bitsPerPel);
}

TEST(UserSystem, ScreenSaverCursorAndForegroundTimeout) {
    ASSERT_EQ(K_EnsureHostVideo(), 0);
    // Starts at a value that neither answer gives, so a query that writes nothing is noticed.
    K_BOOL on = -1;
    K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 0, nullptr, K_SPIF_SENDCHANGE);
    K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &on, 0);
    EXPECT_EQ(on, 0);
    EXPECT_FALSE(SDL_IsScreenSaverEnabled());
    K_SystemParametersInfoA(K_SPI_SETSCREENSAVEACTIVE, 1, nullptr, K_SPIF_SENDCHANGE);
    K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &on, 0);
    EXPECT_EQ(on, 1);
    EXPECT_TRUE(SDL_IsScreenSaverEnabled());

    // Each call returns the counter after its change, so one show minus 1 gives the value before.
    // From 0 the calls return 1, 0, -1 and 0, which leaves the counter where it began.
    int base = K_ShowCursor(1) - 1;
    EXPECT_EQ(K_ShowCursor(0), base);
    EXPECT_EQ(K_ShowCursor(0), base - 1);
    EXPECT_EQ(K_ShowCursor(1), base);

    uint32_t old = 0, now = 1;
    K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &old, 0);
    K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
    K_SystemParametersInfoA(K_SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &now, 0);
    EXPECT_EQ(now, 0u);
    // Puts the old timeout back. The value itself travels in the pointer argument, which is why
    // the null pointer above set it to 0.
    K_SystemParametersInfoA(K_SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(uintptr_t{old}), 0);
}

TEST(UserSystem, ScancodesToVirtualKeys) {
    struct Case {
        SDL_Scancode sc;
        int vk, extended;
    } cases[] = {
        {SDL_SCANCODE_A, 'A', 0},     {SDL_SCANCODE_Z, 'Z', 0},       {SDL_SCANCODE_0, '0', 0},
        {SDL_SCANCODE_9, '9', 0},     {SDL_SCANCODE_F12, 0x7B, 0},    {SDL_SCANCODE_KP_0, 96, 0},
        {SDL_SCANCODE_KP_9, 105, 0},  {SDL_SCANCODE_KP_ENTER, 13, 1}, {SDL_SCANCODE_RETURN, 13, 0},
        {SDL_SCANCODE_LEFT, 37, 1},   {SDL_SCANCODE_RCTRL, 163, 1},   {SDL_SCANCODE_INTERNATIONAL3, 220, 0},
        {SDL_SCANCODE_UNKNOWN, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that an output left unwritten fails, also for the unknown key, which
        // must give 0 for both. Return and keypad Enter share code 13 and differ only in this
        // flag.
        int ext = -1;
        EXPECT_EQ(K_ScancodeToVirtualKey(c.sc, &ext), c.vk) << c.sc;
        EXPECT_EQ(ext, c.extended) << c.sc;
    }
}

}  // namespace
