// Keyboard, pads and mouse through the DirectInput stand-in, the fallback
// path, the any-key test and WaitAnyKey.
#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "input/input.h"
#include "krlib/KrLib.h"
#include "platform/dinput/dinput.h"
#include "tests/input/host_events.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

using hostevents::Button;
using hostevents::Key;
using hostevents::Motion;

using Lines = std::vector<std::string>;

// Matches part of a line, so a caller can leave out leading tabs or a changing tail. An empty text
// would match whatever line comes first, which is why the fallback test looks for empty lines with
// std::find instead.
bool Contains(const Lines& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// What the library's ProcessWindowMessages does: the per-frame processing under the lock.
int Frame() {
    // Events pushed by the hostevents helpers wait in SDL's queue until this runs, so the tests
    // push first, call Frame and then look at the state. The pump's result is held in a local so
    // that the lock is released before returning.
    EnterApiLock();
    int r = PumpWindowMessages();
    LeaveApiLock();
    return r;
}

// GoogleTest builds a new fixture object for each test, but g_Input, g_Window and g_WindowHooks
// are globals that outlive it. SetUp and TearDown therefore have to put back whatever a test may
// have changed there.
class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the scope of test processes running side by side apart: process
        // 4711 uses "input-test-4711".
        static std::string scope = "input-test-" + std::to_string(getpid());
        setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
        // The folder is set before the file is opened, so that the log lands in the scratch
        // directory that Log() reads.
        SetLogFolder(scratch.path().c_str());
        OpenLogFile();
        // Drops hooks left by an earlier test in the same process.
        std::memset(&g_WindowHooks, 0, sizeof g_WindowHooks);
        g_Window.windowed = 1;
        g_Window.extendX = g_Window.extendY = scale;
        g_SystemInfo.systemCode = 0x109;  // as LogSystemInformation sets it
        K_CoInitialize(nullptr);
        K_RegisterDInputObjects();
        // A fatal failure in SetUp makes GoogleTest skip the test body, yet TearDown still runs,
        // so the teardown steps also have to cope with a window that was not created.
        ASSERT_EQ(CreateMainWindow(), 0);
    }
    void TearDown() override {
        // Input ends while its window still exists. A test may already have called EndInput
        // itself, since a second call has nothing to do and returns 0.
        EndInput();
        DestroyMainWindow();
        // Joysticks are closed before their virtual devices are detached, and after input has let
        // go of them.
        for (SDL_Joystick* j : joysticks) SDL_JoystickClose(j);
        for (int index : virtuals) SDL_JoystickDetachVirtual(index);
        // This flag survives EndInput and would send the next test's StartInput straight to the
        // fallback path.
        g_Input.noDirectInput = 0;
        // The fallback tests unregister the DirectInput classes, and the registration belongs to
        // the process, not to the fixture.
        K_RegisterDInputObjects();
        // The scratch directory is a member that lives until the fixture object is destroyed, so
        // logging is moved off it first.
        SetLogFolder("");
    }
    // Reads the log again on each call, from its first line. A test that wants just the new lines
    // has to remember the earlier size and cut them off.
    Lines Log() { return krtest::LogLinesWithoutTime(scratch.path()); }
    // A virtual joystick with two axes, four buttons and a hat; returns it opened.
    SDL_Joystick* AttachJoystick() {
        SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
        int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_UNKNOWN, 2, 4, 1);
        // A null result tells the caller to skip its test, as an SDL without virtual joysticks is
        // no failure of the input module.
        if (index < 0) return nullptr;
        // Noted before opening, so that TearDown detaches the device even when the open fails.
        virtuals.push_back(index);
        SDL_Joystick* j = SDL_JoystickOpen(index);
        if (j) joysticks.push_back(j);
        return j;
    }
    // Read by SetUp, so a derived fixture must set it in its constructor, which runs earlier. With
    // 0 the tests count on a client area 640 wide, with 2.0 on one 1280 wide.
    double scale = 0;
    krtest::ScratchDir scratch;
    std::vector<SDL_Joystick*> joysticks;
    std::vector<int> virtuals;
};

TEST_F(InputTest, StartLogsTheDirectInputRoad) {
    ASSERT_EQ(StartInput(), 0);
    Lines log = Log();
    int start = -1;
    // There is no break, so the last match wins and the tail holds the latest start alone. The
    // tail is later compared whole: an extra, missing or reordered line fails the test.
    for (int i = 0; i < static_cast<int>(log.size()); ++i)
        if (log[i] == "DirectInput関係初期化処理") start = i;
    // Must be fatal: with start still -1, the iterator below would point before the beginning of
    // the log.
    ASSERT_GE(start, 0);
    Lines tail(log.begin() + start, log.end());
    Lines expect = {
        "DirectInput関係初期化処理",
        "\tDirectInput7 の取得中... 成功",
        "\t\t引き続き初期化処理... 初期化成功",
        "\tジョイパッドの初期化... ",
        "\tジョイパッドの初期化は正常に終了しました",
        "\tマウスデバイスの初期化... 初期化成功",
        "\tキーボードデバイスの初期化... 初期化成功",
        "DirectInput 関連の初期化は正常に終了しました",
    };
    EXPECT_EQ(tail, expect);
    // The same field holds the marker INPUT_NO_DIRECTINPUT in the fallback path, so a test for
    // null alone would not tell the two paths apart.
    EXPECT_TRUE(g_Input.di != nullptr && g_Input.di != INPUT_NO_DIRECTINPUT);
    EXPECT_EQ(g_Input.di8, 0);
    EXPECT_EQ(g_Input.padCount, 0);
    EXPECT_EQ(g_WindowHooks.updateKeyboardState, &UpdateKeyboardState);
    // The default assignment of row 0.
    EXPECT_EQ(g_Input.keyConfig[0][0][0], 80);
    // The indices are row, slot and one of two keys, with -1 for no key. The slot gives the bit in
    // the pad mask: slot 0 holds 80 (keypad 2) and 208 (down arrow) for bit 0, slot 4 holds 44 (Z)
    // for bit 4.
    EXPECT_EQ(g_Input.keyConfig[0][0][1], 208);
    EXPECT_EQ(g_Input.keyConfig[0][4][0], 44);
    EXPECT_EQ(g_Input.keyConfig[0][4][1], -1);
    EXPECT_EQ(g_Input.keyConfig[0][13][0], 57);
    EXPECT_EQ(g_Input.keyConfig[0][14][0], -1);
    EXPECT_EQ(g_Input.keyConfig[1][0][0], -1);

    EXPECT_EQ(EndInput(), 0);
    EXPECT_TRUE(Contains(Log(), "DirectInput 関連の終了処理... 完了"));
    EXPECT_EQ(g_Input.di, nullptr);
    EXPECT_EQ(g_WindowHooks.updateKeyboardState, nullptr);
    EXPECT_EQ(EndInput(), 0);  // not running: nothing to do
}

TEST_F(InputTest, FallbackWithoutDirectInput) {
    // Both classes have to go: with DirectInput 7 missing, StartInput tries DirectInput 8 before
    // it gives up.
    K_UnregisterClass(K_CLSID_DirectInput);
    K_UnregisterClass(K_CLSID_DirectInput8);
    ASSERT_EQ(StartInput(), 0);
    Lines log = Log();
    EXPECT_TRUE(Contains(log, "\tDirectInput7 の取得中... 取得に失敗。"));
    // 0x80040154 is the COM error for a class that is not registered, which is what the calls
    // above bring about.
    EXPECT_TRUE(Contains(log, "\tエラーコード 0x80040154"));
    EXPECT_TRUE(Contains(log, "\tDirectInput8 の取得を試みます...取得に失敗。DirectInput を使用しません。"));
    EXPECT_TRUE(Contains(log, "\tパッドの数は 0 個です"));
    // Compares whole lines, because Contains with an empty text would be true for any log that has
    // a line.
    EXPECT_TRUE(std::find(log.begin(), log.end(), "") == log.end()) << "an empty line";
    EXPECT_TRUE(Contains(log, "入力関連の初期化をしました"));
    EXPECT_EQ(g_Input.di, INPUT_NO_DIRECTINPUT);
    EXPECT_EQ(g_Input.noDirectInput, 1);
    // In this path padCount is 16 although the log reports 0 pads, so it does not tell how many
    // joysticks are attached. On the DirectInput path it is the number found.
    EXPECT_EQ(g_Input.padCount, 16);
    EndInput();
    EXPECT_TRUE(Contains(Log(), "入力関連の終了処理... 完了"));

    // The next start goes straight to the fallback, even with DirectInput back.
    K_RegisterDInputObjects();
    // The log keeps growing across restarts, so the number of lines so far marks where those of
    // the second start begin.
    size_t before = Log().size();
    ASSERT_EQ(StartInput(), 0);
    Lines after = Log();
    after.erase(after.begin(), after.begin() + static_cast<long>(before));
    EXPECT_FALSE(Contains(after, "DirectInput関係初期化処理"));
    EXPECT_EQ(g_Input.di, INPUT_NO_DIRECTINPUT);

    // Keys still work: the keyboard is always read by virtual keys here.
    Key(SDL_SCANCODE_Z, true);
    Frame();
    // The result is the keyboard device's number of the key held down, 44 for Z.
    EXPECT_EQ(CheckAnyInput(1), 44);
    Key(SDL_SCANCODE_Z, false);
    Frame();
}

TEST_F(InputTest, FallbackAxesHaveADeadBand) {
    SDL_Joystick* j = AttachJoystick();
    if (!j) GTEST_SKIP() << "no virtual joysticks: " << SDL_GetError();
    K_UnregisterClass(K_CLSID_DirectInput);
    K_UnregisterClass(K_CLSID_DirectInput8);
    ASSERT_EQ(StartInput(), 0);
    EXPECT_TRUE(Contains(Log(), "\tパッドの数は 1 個です"));
    // Deflection from the centre 32768 counts once it passes 16384, and the rest is stretched to
    // 1000. For 8192 the deflection is -24576, of which -8192 lies beyond the band, half of the
    // remaining 16384: -500. For 53248 it is 20480, 4096 beyond the band, so 250. At 16384 and
    // 49152, the edges themselves, the result is still 0.
    struct Case {
        int raw;  // joyGetPosEx value, 0 to 65535
        int expect;
    } cases[] = {{20000, 0},   {8192, -500}, {0, -1000}, {65535, 1000}, {32767, 0},
                 {57344, 500}, {16384, 0},   {45000, 0}, {49152, 0},    {53248, 250}};
    for (const Case& c : cases) {
        // Shifts the unsigned reading into SDL's signed axis range: 0 becomes -32768 and 65535
        // becomes 32767, so the cast loses nothing.
        SDL_JoystickSetVirtualAxis(j, 0, static_cast<int16_t>(c.raw - 32768));
        // A virtual axis value becomes the joystick's current state at SDL's next update, so
        // without this the pad would still show the previous case.
        SDL_JoystickUpdate();
        K_Sleep(2);  // a pad is read at most once per millisecond
        // Pads are counted from 0 here but from 1 in GetPadInputMask, so both calls in this test
        // mean the same joystick.
        UpdatePadState(0);
        EXPECT_EQ(g_Input.pads[0].state.x, c.expect) << c.raw;
    }
    SDL_JoystickSetVirtualButton(j, 2, 1);
    SDL_JoystickSetVirtualAxis(j, 0, 0);
    SDL_JoystickUpdate();
    K_Sleep(2);
    // Buttons start at bit 4 of the mask, so button 2 gives bit 6. The axis was centred above, or
    // its direction bit would be in the mask too.
    EXPECT_EQ(GetPadInputMask(1), 1 << 6);
    EXPECT_EQ(GetPadInputMask(2), 0);  // no such joystick: cleared state
}

TEST_F(InputTest, EnterSetsBothEnterKeys) {
    ASSERT_EQ(StartInput(), 0);
    Key(SDL_SCANCODE_RETURN, true);
    Frame();
    // Windows has one virtual key for both Enter keys, so a keyboard read by virtual keys cannot
    // tell which was pressed and marks 28 and 156 together.
    EXPECT_EQ(IsKeyDown(28), 1);
    EXPECT_EQ(IsKeyDown(156), 1);
    Key(SDL_SCANCODE_RETURN, false);
    Frame();
    EXPECT_EQ(IsKeyDown(28), 0);
    EXPECT_EQ(IsKeyDown(156), 0);

    // Older systems read the keyboard device, which tells the two Enter keys apart.
    g_SystemInfo.systemCode = 0x107;
    Key(SDL_SCANCODE_KP_ENTER, true);
    Frame();
    EXPECT_EQ(IsKeyDown(156), 1);
    EXPECT_EQ(IsKeyDown(28), 0);
    Key(SDL_SCANCODE_KP_ENTER, false);
    Frame();
    EXPECT_EQ(IsKeyDown(156), 0);
    g_SystemInfo.systemCode = 0x109;
}

TEST_F(InputTest, VirtualKeyTableAgreesWithTheKeyboardDevice) {
    ASSERT_EQ(StartInput(), 0);
    // Every table key reached through the virtual keys lands on the DirectInput
    // number the keyboard device gives the same scancode.
    std::vector<SDL_Scancode> keys;
    // The loops rely on SDL numbering these scancodes without gaps: A to Z are followed directly
    // by 1 to 9 and 0, which makes 36 keys here.
    for (int sc = SDL_SCANCODE_A; sc <= SDL_SCANCODE_0; ++sc) keys.push_back(static_cast<SDL_Scancode>(sc));
    for (int sc = SDL_SCANCODE_F1; sc <= SDL_SCANCODE_F12; ++sc) keys.push_back(static_cast<SDL_Scancode>(sc));
    for (int sc = SDL_SCANCODE_KP_1; sc <= SDL_SCANCODE_KP_PERIOD; ++sc) keys.push_back(static_cast<SDL_Scancode>(sc));
    // Keys outside those runs are named one by one. Enter is left out because it sets two numbers
    // and has its own test.
    for (SDL_Scancode sc :
         {SDL_SCANCODE_LEFT,          SDL_SCANCODE_UP,          SDL_SCANCODE_RIGHT,       SDL_SCANCODE_DOWN,
          SDL_SCANCODE_ESCAPE,        SDL_SCANCODE_SPACE,       SDL_SCANCODE_BACKSPACE,   SDL_SCANCODE_TAB,
          SDL_SCANCODE_DELETE,        SDL_SCANCODE_INSERT,      SDL_SCANCODE_HOME,        SDL_SCANCODE_END,
          SDL_SCANCODE_PAGEUP,        SDL_SCANCODE_PAGEDOWN,    SDL_SCANCODE_LSHIFT,      SDL_SCANCODE_RSHIFT,
          SDL_SCANCODE_LCTRL,         SDL_SCANCODE_RCTRL,       SDL_SCANCODE_LALT,        SDL_SCANCODE_RALT,
          SDL_SCANCODE_KP_DIVIDE,     SDL_SCANCODE_KP_MULTIPLY, SDL_SCANCODE_KP_MINUS,    SDL_SCANCODE_KP_PLUS,
          SDL_SCANCODE_SCROLLLOCK,    SDL_SCANCODE_PAUSE,       SDL_SCANCODE_MINUS,       SDL_SCANCODE_COMMA,
          SDL_SCANCODE_PERIOD,        SDL_SCANCODE_SLASH,       SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RIGHTBRACKET,
          SDL_SCANCODE_INTERNATIONAL3})
        keys.push_back(sc);
    for (SDL_Scancode sc : keys) {
        int dik = K_ScancodeToDik(sc);
        // 0 would mean the scancode has no DirectInput number, and the checks below would then
        // look at a meaningless entry.
        ASSERT_NE(dik, 0) << sc;
        Key(sc, true);
        Frame();
        EXPECT_EQ(IsKeyDown(dik), 1) << "scancode " << sc << " dik " << dik;
        // Each key is released before the next is pressed, so a key stuck down shows up under its
        // own scancode.
        Key(sc, false);
        Frame();
        EXPECT_EQ(IsKeyDown(dik), 0) << sc;
    }
    // Table shape: 99 pairs, Enter twice.
    int enter = 0;
    // 13 is the virtual key of Enter. It needs two pairs, one for 28 and one for 156, as the
    // previous test relies on.
    for (const auto& p : VirtualKeyToScanTable) enter += p[0] == 13;
    EXPECT_EQ(enter, 2);
}

// The mask picks the sources: 1 keyboard, 2 pads, 4 mouse. A key is reported by its number, a pad
// or mouse button as -1, and nothing pressed as 0.
TEST_F(InputTest, CheckAnyInputMasksAndSkippedKeys) {
    EXPECT_EQ(CheckAnyInput(7), 0);  // starts input
    EXPECT_NE(g_Input.di, nullptr);
    Frame();
    EXPECT_EQ(CheckAnyInput(7), 0);

    // Caps lock, kana and kanji never count, held down or planted.
    Key(SDL_SCANCODE_CAPSLOCK, true);
    Frame();
    EXPECT_EQ(CheckAnyInput(1), 0);
    Key(SDL_SCANCODE_CAPSLOCK, false);
    Frame();
    EXPECT_EQ(CheckAnyInput(1), 0);
    // Written straight into the state array, where 0x80 marks a key as down. 58, 112 and 148 are
    // caps lock, kana and kanji.
    g_Input.keys[58] = g_Input.keys[112] = g_Input.keys[148] = 0x80;
    g_Input.updatingKeyboard = 1;  // keep the planted keys for this call
    EXPECT_EQ(CheckAnyInput(1), 0);
    // Cleared again so that the presses below are read from the keyboard.
    g_Input.updatingKeyboard = 0;

    Key(SDL_SCANCODE_X, true);
    Frame();
    EXPECT_EQ(CheckAnyInput(1), 45);
    EXPECT_EQ(CheckAnyInput(6), 0);  // keys are not looked at without bit 1
    Key(SDL_SCANCODE_X, false);
    Frame();

    // The F10 flag stands for F10.
    K_SendMessageA(g_Window.hwnd, 0x46F, 1, 0);
    // 68 is the number of F10, reported here without any F10 key event having been pushed.
    EXPECT_EQ(CheckAnyInput(1), 68);
    // A flag left set would make the later CheckAnyInput(1) report F10 where 0 is expected.
    K_SendMessageA(g_Window.hwnd, 0x46F, 0, 0);

    // Mouse buttons count inside the client area only.
    Button(SDL_BUTTON_LEFT, true, 100, 100);
    Frame();
    EXPECT_EQ(GetMouseButtons(), 1);
    EXPECT_EQ(CheckAnyInput(4), -1);
    EXPECT_EQ(CheckAnyInput(1), 0);
    // The button stays down and just the pointer moves, so the 0 that follows comes from the
    // position and not from a release.
    Motion(700, 100);  // right of the 640-wide client area
    Frame();
    EXPECT_EQ(CheckAnyInput(4), 0);
    Button(SDL_BUTTON_LEFT, false, 700, 100);
    Frame();
    EXPECT_EQ(GetMouseButtons(), 0);
}

TEST_F(InputTest, PadMasksFromAJoystick) {
    SDL_Joystick* j = AttachJoystick();
    if (!j) GTEST_SKIP() << "no virtual joysticks: " << SDL_GetError();
    ASSERT_EQ(StartInput(), 0);
    ASSERT_EQ(g_Input.padCount, 1);
    Lines log = Log();
    EXPECT_TRUE(Contains(log, "\t入力装置を見つけました"));
    EXPECT_TRUE(Contains(log, "\t\tデバイスの登録名:"));
    EXPECT_TRUE(Contains(log, "\tジョイパッドの追加は正常に終了しました"));

    EXPECT_EQ(GetPadInputMask(1), 0);
    EXPECT_EQ(CheckAnyInput(2), 0);
    // The virtual axis runs from -32768 to 32767, and full left is scaled to -1000. In the mask,
    // bit 0 is down, bit 1 is left and the buttons follow from bit 4.
    SDL_JoystickSetVirtualAxis(j, 0, -32768);  // full left
    K_Sleep(2);                                // a pad is read at most once per millisecond unless it signals
    EXPECT_EQ(GetPadInputMask(1), 2);
    EXPECT_EQ(g_Input.pads[0].state.x, -1000);
    EXPECT_EQ(CheckAnyInput(2), -1);
    EXPECT_EQ(CheckAnyInput(1), 0);           // pads are not examined for the keyboard
    SDL_JoystickSetVirtualAxis(j, 0, -9830);  // 30 percent: inside the dead zone
    K_Sleep(2);
    EXPECT_EQ(GetPadInputMask(1), 0);
    // Centred again so that left does not join the next mask, which should be down (1) plus button
    // 3 (1 << 7), 129 in all.
    SDL_JoystickSetVirtualAxis(j, 0, 0);
    SDL_JoystickSetVirtualAxis(j, 1, 32767);  // down
    SDL_JoystickSetVirtualButton(j, 3, 1);
    K_Sleep(2);
    EXPECT_EQ(GetPadInputMask(1), 1 | (1 << 7));
    EXPECT_EQ(GetPadInputMask(5), 0);  // no such pad
}

TEST_F(InputTest, KeyboardAssignmentOfThePad) {
    ASSERT_EQ(StartInput(), 0);
    Key(SDL_SCANCODE_Z, true);
    Key(SDL_SCANCODE_LEFT, true);
    Frame();
    // 0x1000 asks for the keyboard to be merged in through row 0 of keyConfig, and the low bits
    // name the pad. Z sits in slot 4 and gives 16, left gives 2, together 18. No pad is attached,
    // so 0x1000 alone yields the same.
    EXPECT_EQ(GetPadInputMask(0x1001), (1 << 4) | 2);
    EXPECT_EQ(GetPadInputMask(0x1000), (1 << 4) | 2);
    EXPECT_EQ(GetPadInputMask(1), 0);  // without 0x1000 the keyboard is not merged
    Key(SDL_SCANCODE_Z, false);
    Key(SDL_SCANCODE_LEFT, false);
    Key(SDL_SCANCODE_KP_2, true);
    Frame();
    // Keypad 2 is number 80, the first of the two keys in slot 0, so it gives bit 0.
    EXPECT_EQ(GetPadInputMask(0x1001), 1);
    Key(SDL_SCANCODE_KP_2, false);
    Frame();
}

class ScaledInputTest : public InputTest {
protected:
    // Has to happen in the constructor, because SetUp copies scale into g_Window before the window
    // is created.
    ScaledInputTest() { scale = 2.0; }
};

TEST_F(ScaledInputTest, MousePositionIsDividedByTheScale) {
    ASSERT_EQ(StartInput(), 0);
    Motion(100, 41);
    Frame();
    int x = -1, y = -1;
    EXPECT_EQ(GetMousePosition(&x, &y), 0);
    // 100 / 2 is 50, and 41 / 2 drops its fraction to give 20. Both started at -1, so a coordinate
    // left unwritten would show.
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 20);
    // A caller may pass null for a coordinate it does not want.
    GetMousePosition(nullptr, &y);
    // A click right of the client area (1280 wide) is outside.
    Motion(1300, 41);
    Button(SDL_BUTTON_LEFT, true, 1300, 41);
    Frame();
    EXPECT_EQ(CheckAnyInput(4), 0);
    // Released outside first, so that the click at 1200, inside the 1280 limit, is a new press.
    Button(SDL_BUTTON_LEFT, false, 1300, 41);
    Motion(1200, 41);
    Button(SDL_BUTTON_LEFT, true, 1200, 41);
    Frame();
    EXPECT_EQ(CheckAnyInput(4), -1);
    Button(SDL_BUTTON_LEFT, false, 1200, 41);
    Frame();
}

TEST_F(InputTest, MouseCursorVisibility) {
    ASSERT_EQ(StartInput(), 0);
    EXPECT_EQ(g_Window.mouseShown, 1);
    SetMouseVisible(0);
    EXPECT_EQ(g_Window.mouseWanted, 0);
    EXPECT_EQ(g_Window.mouseShown, 0);
    // ShowCursor keeps a count, returns the new value and shows the cursor from 0 upwards. A
    // hidden cursor at -1 gives 0 here, below 1. The opposite call on the next line restores the
    // count.
    EXPECT_LT(K_ShowCursor(1), 1);  // the count had gone below 0
    K_ShowCursor(0);
    SetMouseVisible(1);
    EXPECT_EQ(g_Window.mouseShown, 1);
    // The same probe the other way round: a count of at least 0 drops to no less than -1, and the
    // call after it undoes the change.
    EXPECT_GE(K_ShowCursor(0), -1);
    K_ShowCursor(1);
}

TEST_F(InputTest, WaitAnyKeyReturnsZeroWhenTheWindowCloses) {
    ASSERT_EQ(StartInput(), 0);
    // Looked up on this thread, so the closer thread touches no window state and just calls
    // SDL_PushEvent, which may be used from other threads.
    uint32_t id = hostevents::MainWindowId();
    std::thread closer([id] {
        // Gives WaitAnyKeyWith time to start waiting, so the close arrives during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = id;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        SDL_PushEvent(&e);
    });
    int result = WaitAnyKeyWith(Frame);
    // Joined before the checks, since destroying a thread that is still joinable ends the process.
    closer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_Window.quit, 1);
}

TEST_F(InputTest, WaitAnyKeyWaitsForAReleaseAndANewPress) {
    ASSERT_EQ(StartInput(), 0);
    Key(SDL_SCANCODE_Z, true);
    Frame();
    // Z must already count as held when the wait begins, or the test would not show that a held
    // key is passed over.
    ASSERT_EQ(CheckAnyInput(7), 44);
    uint32_t id = hostevents::MainWindowId();
    // Written by the driver and read by this thread, hence atomic. It is raised before each push:
    // a wait ended by the held Z would see 0, one ended by the release 1, and one ended by the new
    // press 2.
    std::atomic<int> stage{0};
    std::thread driver([&] {
        auto push = [id](SDL_Scancode sc, bool down) {
            SDL_Event e{};
            e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = id;
            e.key.keysym.scancode = sc;
            SDL_PushEvent(&e);
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stage = 1;
        push(SDL_SCANCODE_Z, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stage = 2;
        push(SDL_SCANCODE_X, true);
    });
    int result = WaitAnyKeyWith(Frame);
    // Read before the join, because afterwards the driver has finished and the value would be 2 in
    // any case.
    int seen = stage;
    driver.join();
    EXPECT_EQ(result, 45);  // the new key, not the one held before
    EXPECT_EQ(seen, 2);
}

// ---------------------------------------------------------------- a real window under Xvfb
// Run by the CTest test InputRealWindow (tests/input/run_xvfb.sh) with
// KRLIB_REAL_WINDOW=1 inside xvfb-run.
TEST(InputRealWindow, KeyPressEndsWaitAnyKey) {
    // This test does without the fixture and sets up everything itself, so it must skip before it
    // touches any global state. The variable just has to exist; its value is not looked at.
    if (!getenv("KRLIB_REAL_WINDOW")) GTEST_SKIP() << "runs under xvfb-run through run_xvfb.sh";
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    g_Window.windowed = 1;
    g_Window.modeSetByCall = 1;
    K_CoInitialize(nullptr);
    K_RegisterDInputObjects();
    // Stands in for the system code the fixture plants by hand, and writes the system lines that
    // are looked for at the end.
    LogSystemInformation();
    ASSERT_EQ(CreateMainWindow(), 0);
    ASSERT_EQ(StartInput(), 0);
    InitCharBuffer();
    // On another SDL video driver the X tools used below would not find this window.
    ASSERT_STREQ(SDL_GetCurrentVideoDriver(), "x11");

    // Centred, 640 by 480, as the X server sees it.
    for (int i = 0; i < 20; ++i) Frame();
    FILE* p = popen("xwininfo -name KrLib", "r");
    ASSERT_NE(p, nullptr);
    std::string info;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) info += buf;
    pclose(p);
    // Returns the number after the first occurrence of a label, with atoi skipping the blanks
    // between, or -1 when the label is missing. "Width: 640" gives 640.
    auto field = [&](const char* name) {
        size_t at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
    };
    int dw = K_GetSystemMetrics(K_SM_CXSCREEN), dh = K_GetSystemMetrics(K_SM_CYSCREEN);
    // The margins are split evenly: on a screen of 1280 by 1024 the corner is at 320, 272.
    EXPECT_EQ(field("Absolute upper-left X:"), (dw - 640) / 2) << info;
    EXPECT_EQ(field("Absolute upper-left Y:"), (dh - 480) / 2) << info;
    EXPECT_EQ(field("Width:"), 640);
    EXPECT_EQ(field("Height:"), 480);
    EXPECT_EQ(K_GetDesktopDepth(), 32);  // 24-bit colour in 4-byte pixels
    EXPECT_EQ(g_Window.active, 1);

    // A frame shown in the window reaches the screen.
    std::vector<uint32_t> frame(640 * 480, 0x3366CC);
    ASSERT_EQ(K_PresentToWindow(g_Window.hwnd, frame.data(), 640, 480, 640), 0);
    for (int i = 0; i < 5; ++i) Frame();
    // Captures the single screen pixel in the middle of the window, at its corner plus half its
    // size.
    std::string cmd = "import -window root -crop 1x1+" + std::to_string((dw - 640) / 2 + 320) + "+" +
                      std::to_string((dh - 480) / 2 + 240) + " txt:- 2>/dev/null";
    p = popen(cmd.c_str(), "r");
    std::string pixel;
    if (p) {
        while (fgets(buf, sizeof buf, p)) pixel += buf;
        pclose(p);
    }
    // 0x3366CC split into its bytes is 51, 102 and 204. If popen failed, pixel is empty and this
    // check reports it.
    EXPECT_NE(pixel.find("(51,102,204)"), std::string::npos) << pixel;

    // A real key press (xdotool through the X server) ends WaitAnyKey.
    std::thread typist([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)!system("xdotool key --delay 100 space");
    });
    int result = WaitAnyKeyWith(Frame);
    typist.join();
    EXPECT_EQ(result, 57);

    EndInput();
    DestroyMainWindow();
    // Read after shut-down, because one of the lines looked for is written when the program is
    // ready to end.
    Lines log = krtest::LogLinesWithoutTime(dir.path());
    EXPECT_TRUE(Contains(log, "システムの情報を出力します"));
    EXPECT_TRUE(Contains(log, "メモリ総量:"));
    EXPECT_TRUE(Contains(log, "精度結果 更新回数"));
    EXPECT_TRUE(Contains(log, "DirectInput 関連の初期化は正常に終了しました"));
    EXPECT_TRUE(Contains(log, "ソフトを終了する準備が整いました"));
    // Names the file the log is copied to, while the local scratch directory still exists.
    if (const char* keep = getenv("KRLIB_KEEP_LOG")) {
        std::string copy = std::string("cp '") + dir.path() + "/Log.txt' '" + keep + "'";
        (void)!system(copy.c_str());
    }
    SetLogFolder("");
}

// A key's edges come from its messages and from the key states, whichever
// shows the change first; the other source then adds nothing. Each row feeds
// both sources over frames and says what the frames report.
TEST(KeyEvents, EachPressAndReleaseIsReportedOnce) {
    constexpr int kA = 30;  // the A key in the keyboard device's numbering
    // State steps write the key array and announce the refresh, message steps report the same key
    // by its virtual key 'A', and a frame step collects the edges since the frame before.
    enum Step { kStateDown, kStateUp, kMessageDown, kMessageUp, kFrame };
    const struct {
        const char* name;
        std::vector<Step> steps;
        // Needs one pair for each kFrame in steps, as the lists are compared whole. In the first
        // row the state's press is reported in frame one, so the message before frame two adds
        // nothing and gives {0, 0}.
        std::vector<std::pair<int, int>> frames;  // pressed, released per frame
    } cases[] = {
        {"the key states show the press a frame before its message",
         {kStateDown, kFrame, kMessageDown, kFrame, kStateUp, kFrame, kMessageUp, kFrame},
         {{1, 0}, {0, 0}, {0, 1}, {0, 0}}},
        {"the message comes first",
         {kMessageDown, kStateDown, kFrame, kMessageUp, kStateUp, kFrame, kFrame},
         {{1, 0}, {0, 1}, {0, 0}}},
        {"a tap within one frame, seen only in messages",
         {kMessageDown, kMessageUp, kStateUp, kFrame, kFrame},
         {{1, 1}, {0, 0}}},
    };
    for (const auto& c : cases) {
        // Both sources are reset for each row, or a key left down would hide the next row's press.
        ResetKeyEvents();
        std::memset(g_Input.keys, 0, sizeof g_Input.keys);
        std::vector<std::pair<int, int>> got;
        for (Step s : c.steps) {
            switch (s) {
            case kStateDown:
            case kStateUp:
                g_Input.keys[kA] = s == kStateDown ? 0x80 : 0;
                // Must follow the write, since it is what makes the event code look at the changed
                // array.
                NoteKeyboardRefresh();
                break;
            case kMessageDown:
            case kMessageUp: NoteKeyMessage('A', s == kMessageDown, 0); break;
            case kFrame:
                // Starts the frame whose edges the two queries read. In the tap row both messages
                // come before it, so a single frame reports a press and a release.
                BeginInputFrame();
                got.emplace_back(IsKeyPressed(KRLIB_KEY_A), IsKeyReleased(KRLIB_KEY_A));
                break;
            }
        }
        EXPECT_EQ(got, c.frames) << c.name;
    }
    ResetKeyEvents();
    std::memset(g_Input.keys, 0, sizeof g_Input.keys);
}

}  // namespace
