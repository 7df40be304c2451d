// Key presses and releases as frame events, the wheel, typed text with the
// editing keys' control codes, and the pad stick, through the public calls
// with SDL events pushed into the headless window.
#include <SDL.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "input/input.h"
#include "krlib/KrLib.h"
#include "platform/kernel/kernel.h"
#include "tests/input/host_events.h"
#include "tests/support/test_support.h"
#include "tests/whole/whole_fixture.h"
#include "window/window.h"

namespace {

using hostevents::Key;
using hostevents::Tap;
using hostevents::Text;
using hostevents::Wheel;

// Each test runs against a started library with its own window. SDL events are pushed first,
// ProcessWindowMessages then takes them in, and the public query calls are checked last, so an
// event has no effect on an answer until a frame has run.
class InputEvents : public wholetest::LibraryTest {
protected:
    // The window mode is chosen before InitLibrary creates the window. A failed start is a fatal
    // assertion here, so gtest skips the test body.
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
    }
    // gtest calls this even when SetUp failed, and EndLibrary does nothing if the library is not
    // started. The log folder setting outlives EndLibrary, so it is set again for the next test.
    void TearDown() override {
        EndLibrary();
        SetLogFolder("");
    }
    // Runs one frame; then whether the key was pressed and released in it.
    std::pair<int, int> Frame(int key) {
        // A failed frame is recorded but does not stop the helper, so the edges are still
        // returned. Press comes first in the pair and release second: Edges(1, 0) is a press
        // alone.
        EXPECT_EQ(ProcessWindowMessages(), 0);
        return {IsKeyPressed(key), IsKeyReleased(key)};
    }
    // Drains the typed text: each GetInputChar call removes one character, and 0 means none is
    // left. A second call straight after returns an empty string.
    std::string Typed() {
        std::string out;
        for (int c; (c = GetInputChar()) != 0;) out += static_cast<char>(c);
        return out;
    }
};

using Edges = std::pair<int, int>;

TEST_F(InputEvents, APressAndAReleaseAreEachReportedInOneFrame) {
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(0, 0));
    Key(SDL_SCANCODE_A, true);
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(1, 0));
    EXPECT_EQ(IsKeyPressed(KRLIB_KEY_A), 1);  // the same answer all through the frame
    EXPECT_EQ(IsKeyDown(KRLIB_KEY_A), 1);
    // Held, with the keyboard's repeats: no new press.
    Key(SDL_SCANCODE_A, true);
    // The key was already down at the end of the previous frame, so a further down event is no
    // edge.
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(0, 0));
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(0, 0));
    Key(SDL_SCANCODE_A, false);
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(0, 1));
    EXPECT_EQ(Frame(KRLIB_KEY_A), Edges(0, 0));
    // Other keys are unaffected.
    EXPECT_EQ(IsKeyPressed(KRLIB_KEY_B), 0);
}

TEST_F(InputEvents, AKeyTappedWithinOneFrameIsStillSeen) {
    Tap(SDL_SCANCODE_SPACE);
    Tap(SDL_SCANCODE_LEFT);
    // Both edges are 1 although the key is up again when the frame ends. Comparing the key state
    // between frames would miss such a tap, since it is up both before and after.
    EXPECT_EQ(Frame(KRLIB_KEY_SPACE), Edges(1, 1));
    EXPECT_EQ(IsKeyPressed(KRLIB_KEY_LEFT), 1);
    EXPECT_EQ(IsKeyDown(KRLIB_KEY_SPACE), 0);
    // Edges last for one frame: with no new events the next one clears both.
    EXPECT_EQ(Frame(KRLIB_KEY_SPACE), Edges(0, 0));
    // A shift key has no message of its own side: its edge comes from the key states.
    Key(SDL_SCANCODE_LSHIFT, true);
    EXPECT_EQ(Frame(KRLIB_KEY_LEFT_SHIFT), Edges(1, 0));
    EXPECT_EQ(IsKeyPressed(KRLIB_KEY_RIGHT_SHIFT), 0);
    // The release is pushed only after the frame that saw the press, because an edge taken from
    // key states needs the state to differ between two frames.
    Key(SDL_SCANCODE_LSHIFT, false);
    EXPECT_EQ(Frame(KRLIB_KEY_LEFT_SHIFT), Edges(0, 1));
}

TEST_F(InputEvents, KeyNumbersOutsideTheTableAreRefused) {
    // 256 is one past the last key number and -1 one before the first. The result is -1 rather
    // than 0, so a bad number can be told from a key that is not pressed.
    EXPECT_EQ(IsKeyPressed(256), -1);
    EXPECT_EQ(IsKeyReleased(-1), -1);
    bool logged = false;
    // One matching line anywhere in the log is enough; the refused IsKeyReleased call is not
    // looked for.
    for (const std::string& l : LogLines()) logged |= l.find("IsKeyPressed: キーコード 256") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(InputEvents, TheWheelCountsStepsSinceTheLastQuestion) {
    EXPECT_EQ(GetMouseWheel(), 0);
    Wheel(1);
    Wheel(1);
    Wheel(-1);
    Wheel(1);
    ASSERT_EQ(ProcessWindowMessages(), 0);
    // The steps are summed with their signs, 1 + 1 - 1 + 1 = 2, and reading the sum sets it back
    // to 0.
    EXPECT_EQ(GetMouseWheel(), 2);
    EXPECT_EQ(GetMouseWheel(), 0);
}

TEST_F(InputEvents, EditingKeysReachTheTypedTextAsTheirControlCodes) {
    Text("a");
    const struct {
        SDL_Scancode key;
        int code;
    } keys[] = {
        {SDL_SCANCODE_LEFT, KRLIB_CHAR_LEFT},      {SDL_SCANCODE_RIGHT, KRLIB_CHAR_RIGHT},
        {SDL_SCANCODE_UP, KRLIB_CHAR_UP},          {SDL_SCANCODE_DOWN, KRLIB_CHAR_DOWN},
        {SDL_SCANCODE_HOME, KRLIB_CHAR_HOME},      {SDL_SCANCODE_END, KRLIB_CHAR_END},
        {SDL_SCANCODE_INSERT, KRLIB_CHAR_INSERT},  {SDL_SCANCODE_DELETE, KRLIB_CHAR_DELETE},
        {SDL_SCANCODE_PAGEUP, KRLIB_CHAR_PAGE_UP}, {SDL_SCANCODE_PAGEDOWN, KRLIB_CHAR_PAGE_DOWN},
        {SDL_SCANCODE_TAB, KRLIB_CHAR_TAB},        {SDL_SCANCODE_BACKSPACE, KRLIB_CHAR_BACKSPACE},
        {SDL_SCANCODE_RETURN, KRLIB_CHAR_ENTER},   {SDL_SCANCODE_ESCAPE, KRLIB_CHAR_ESCAPE},
    };
    std::string expect = "a";
    // The expected string grows in the order the keys are tapped, so the comparison checks
    // sequence as well as codes. The text before and after shows that characters and editing keys
    // share one queue.
    for (const auto& k : keys) {
        Tap(k.key);
        expect += static_cast<char>(k.code);
    }
    Text("b");
    expect += "b";
    ASSERT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(Typed(), expect);
    EXPECT_EQ(GetInputChar(), 0);
    // The codes are distinct from each other and from printable text.
    std::set<int> codes;
    for (const auto& k : keys) {
        // Printable ASCII starts at 32, the space.
        EXPECT_LT(k.code, 32);
        codes.insert(k.code);
    }
    // A set drops duplicates, so its size matches the 14 entries only if no two codes are equal.
    EXPECT_EQ(codes.size(), std::size(keys));
}

TEST_F(InputEvents, EveryKeyOfTheKeyTableHasANamedConstant) {
    const int named[] = {
        KRLIB_KEY_ESCAPE,
        KRLIB_KEY_1,
        KRLIB_KEY_2,
        KRLIB_KEY_3,
        KRLIB_KEY_4,
        KRLIB_KEY_5,
        KRLIB_KEY_6,
        KRLIB_KEY_7,
        KRLIB_KEY_8,
        KRLIB_KEY_9,
        KRLIB_KEY_0,
        KRLIB_KEY_MINUS,
        KRLIB_KEY_BACKSPACE,
        KRLIB_KEY_TAB,
        KRLIB_KEY_Q,
        KRLIB_KEY_W,
        KRLIB_KEY_E,
        KRLIB_KEY_R,
        KRLIB_KEY_T,
        KRLIB_KEY_Y,
        KRLIB_KEY_U,
        KRLIB_KEY_I,
        KRLIB_KEY_O,
        KRLIB_KEY_P,
        KRLIB_KEY_LEFT_BRACKET,
        KRLIB_KEY_RIGHT_BRACKET,
        KRLIB_KEY_ENTER,
        KRLIB_KEY_LEFT_CONTROL,
        KRLIB_KEY_A,
        KRLIB_KEY_S,
        KRLIB_KEY_D,
        KRLIB_KEY_F,
        KRLIB_KEY_G,
        KRLIB_KEY_H,
        KRLIB_KEY_J,
        KRLIB_KEY_K,
        KRLIB_KEY_L,
        KRLIB_KEY_SEMICOLON,
        KRLIB_KEY_LEFT_SHIFT,
        KRLIB_KEY_BACKSLASH,
        KRLIB_KEY_Z,
        KRLIB_KEY_X,
        KRLIB_KEY_C,
        KRLIB_KEY_V,
        KRLIB_KEY_B,
        KRLIB_KEY_N,
        KRLIB_KEY_M,
        KRLIB_KEY_COMMA,
        KRLIB_KEY_PERIOD,
        KRLIB_KEY_SLASH,
        KRLIB_KEY_RIGHT_SHIFT,
        KRLIB_KEY_NUMPAD_MULTIPLY,
        KRLIB_KEY_LEFT_ALT,
        KRLIB_KEY_SPACE,
        KRLIB_KEY_CAPS_LOCK,
        KRLIB_KEY_F1,
        KRLIB_KEY_F2,
        KRLIB_KEY_F3,
        KRLIB_KEY_F4,
        KRLIB_KEY_F5,
        KRLIB_KEY_F6,
        KRLIB_KEY_F7,
        KRLIB_KEY_F8,
        KRLIB_KEY_F9,
        KRLIB_KEY_F10,
        KRLIB_KEY_F11,
        KRLIB_KEY_F12,
        KRLIB_KEY_SCROLL_LOCK,
        KRLIB_KEY_NUMPAD_7,
        KRLIB_KEY_NUMPAD_8,
        KRLIB_KEY_NUMPAD_9,
        KRLIB_KEY_NUMPAD_SUBTRACT,
        KRLIB_KEY_NUMPAD_4,
        KRLIB_KEY_NUMPAD_5,
        KRLIB_KEY_NUMPAD_6,
        KRLIB_KEY_NUMPAD_ADD,
        KRLIB_KEY_NUMPAD_1,
        KRLIB_KEY_NUMPAD_2,
        KRLIB_KEY_NUMPAD_3,
        KRLIB_KEY_NUMPAD_0,
        KRLIB_KEY_NUMPAD_DECIMAL,
        KRLIB_KEY_NUMPAD_ENTER,
        KRLIB_KEY_NUMPAD_DIVIDE,
        KRLIB_KEY_YEN,
        KRLIB_KEY_AT,
        KRLIB_KEY_COLON,
        KRLIB_KEY_RIGHT_CONTROL,
        KRLIB_KEY_RIGHT_ALT,
        KRLIB_KEY_PAUSE,
        KRLIB_KEY_HOME,
        KRLIB_KEY_UP,
        KRLIB_KEY_PAGE_UP,
        KRLIB_KEY_LEFT,
        KRLIB_KEY_RIGHT,
        KRLIB_KEY_END,
        KRLIB_KEY_DOWN,
        KRLIB_KEY_PAGE_DOWN,
        KRLIB_KEY_INSERT,
        KRLIB_KEY_DELETE,
    };
    std::set<int> table, constants(std::begin(named), std::end(named));
    // The second number of each pair is the scan code. Comparing sets fails both for a table key
    // without a constant and for a constant missing from the table, while a scan code listed twice
    // counts once.
    for (const auto& pair : VirtualKeyToScanTable) table.insert(pair[1]);
    EXPECT_EQ(constants.size(), std::size(named));  // no two names for one key
    EXPECT_EQ(constants, table);
}

// Does its own set-up instead of using the fixture, because the virtual pad has to be attached
// before InitLibrary runs.
TEST(PadStick, TheStickReadsFromMinus1000To1000) {
    SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
    // The virtual pad has 2 axes, 4 buttons and 1 hat.
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 4, 1);
    ASSERT_GE(index, 0);
    SDL_Joystick* j = SDL_JoystickOpen(index);
    ASSERT_NE(j, nullptr);
    // The process id keeps this instance apart from other test processes running a library at the
    // same time.
    setenv("KRLIB_INSTANCE_SCOPE", ("pad-" + std::to_string(getpid())).c_str(), 1);
    krtest::ScratchDir dir;
    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);
    SDL_JoystickSetVirtualAxis(j, 0, 32767);
    SDL_JoystickSetVirtualAxis(j, 1, -32768);
    // SDL applies values set on a virtual axis at the next update.
    SDL_JoystickUpdate();
    K_Sleep(2);
    int x = 0, y = 0;
    EXPECT_EQ(GetPadAnalog(KRLIB_PAD_1, &x, &y), 0);
    // The raw range is lopsided, -32768 to 32767, yet both ends must reach exactly 1000 in size.
    EXPECT_EQ(x, 1000);
    EXPECT_EQ(y, -1000);
    // Either output may be left out; the call still succeeds.
    EXPECT_EQ(GetPadAnalog(KRLIB_PAD_1, nullptr, nullptr), 0);
    EXPECT_EQ(GetPadAnalog(2, &x, &y), -1);   // not connected
    EXPECT_EQ(GetPadAnalog(17, &x, &y), -1);  // no such pad number
    EndLibrary();
    SetLogFolder("");
    // The pad is taken down in reverse order: library ended, stick closed, then device detached.
    SDL_JoystickClose(j);
    SDL_JoystickDetachVirtual(index);
}

}  // namespace
