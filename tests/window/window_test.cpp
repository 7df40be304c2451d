// The main window (creation, procedure, per-frame processing, mode
// switch, shut-down) and the services around it.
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
#include "file/file.h"
#include "krlib/KrLib.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

using Lines = std::vector<std::string>;

// The scope is built once from the process id, so repeated calls in one program set the same value
// while programs running side by side differ. The final 1 overwrites a value inherited from the
// environment. SecondInstanceFailsWindowCreation reads the variable back to pass it on to its
// child process.
void UseOwnInstanceScope() {
    static std::string scope = "window-test-" + std::to_string(getpid());
    setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
}

// Matches substrings, so a caller can give the fixed part of a line and leave out figures that
// vary between machines.
bool Contains(const Lines& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Index of the first line holding text at or after from; -1 when absent.
int Find(const Lines& lines, const std::string& text, int from = 0) {
    // A result of -1 must not be passed back in as from, since the loop would then read lines[-1].
    // The callers therefore assert an index before they search on from it.
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

// Prepares the library's global state but creates no window: each test calls CreateMainWindow
// itself, after changing the settings it is about. g_Window and g_WindowHooks outlive the fixture
// object, so what one test leaves in them has to be reset before the next.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseOwnInstanceScope();
        // The folder is set before the log is opened, so that the file lands in scratch, where
        // Log() reads it.
        SetLogFolder(scratch.path().c_str());
        OpenLogFile();
        // Hooks installed by an earlier test would otherwise still be called. With them null,
        // creation runs without a graphics module, and a test installs just the hooks it needs.
        std::memset(&g_WindowHooks, 0, sizeof g_WindowHooks);
        // The same two values that ChangeWindowMode(1) leaves behind, as
        // ChangeWindowModeBeforeAndAfterCreation checks.
        g_Window.windowed = 1;
        g_Window.modeSetByCall = 1;
        // Empty names make creation choose its own; NamesComeFromTheSettings fills in the title to
        // see the other case.
        g_Window.className[0] = g_Window.title[0] = '\0';
        // An extension of 0 leaves the client area at 640 by 480.
        g_Window.extendX = g_Window.extendY = 0;
    }
    void TearDown() override {
        // Closing the window writes log lines, so it comes before the log folder is cleared. It
        // also runs after tests that have already closed or destroyed their window.
        DestroyMainWindow();
        g_Library.initialised = 0;
        SetLogFolder("");
    }
    // Reads the file afresh on each call. A Lines taken earlier does not grow, so a test must call
    // this again after the step whose log lines it wants to see.
    Lines Log() { return krtest::LogLinesWithoutTime(scratch.path()); }
    // SDL addresses window events by its own window number, which is reached here through the SDL
    // window behind hwnd. Usable once CreateMainWindow has succeeded.
    uint32_t Id() const { return SDL_GetWindowID(static_cast<SDL_Window*>(K_GetHostWindow(g_Window.hwnd))); }
    // This just queues the event; the window reacts in a later PumpWindowMessages. SDL copies the
    // event, so the local variable may go out of scope.
    void PushWindowEvent(uint8_t what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = Id();
        e.window.event = what;
        SDL_PushEvent(&e);
    }
    // As a member it lives until after TearDown, so the folder still exists while the window is
    // destroyed and the log is written for the last time.
    krtest::ScratchDir scratch;
};

TEST_F(WindowTest, CreationLogsItsChecksAndCentresTheClientArea) {
    ASSERT_EQ(CreateMainWindow(), 0);
    Lines log = Log();
    // Each search below starts at the line found before it, so the test checks the order of the
    // start-up steps as well as their presence: memory, timer, second instance, class
    // registration, window creation.
    int mem = Find(log, "メモリ総量:");
    ASSERT_GE(mem, 0);
    EXPECT_NE(log[mem].find("MB  空きメモリ領域:"), std::string::npos);
    int timer = Find(log, "タイマーの精度を検査します", mem);
    ASSERT_GT(timer, mem);
    int result = Find(log, "精度結果 更新回数 マルチメディアタイマー：", timer);
    ASSERT_GT(result, timer);
    EXPECT_NE(log[result].find("  パフォーマンスカウンター："), std::string::npos);
    // Which of the two clocks is chosen depends on the machine, so either line will do.
    EXPECT_TRUE(Contains(log, "パフォーマンスカウンターを使用します タイマー分解能 : ") ||
                Contains(log, "マルチメディアタイマーを使用します タイマー分解能 : "));
    int second = Find(log, "ソフトの二重起動検査... 二重起動はされていませんでした", result);
    ASSERT_GT(second, result);
    int cls = Find(log, "ウインドウクラスを登録します... 登録に成功しました", second);
    ASSERT_GT(cls, second);
    int create = Find(log, "ウインドウモード起動用のウインドウを作成します", cls);
    ASSERT_GT(create, cls);
    // Success has to be the very next line, while the input-method and style lines below may come
    // anywhere after it and in either order.
    EXPECT_EQ(Find(log, "ウインドウの作成に成功しました", create), create + 1);
    EXPECT_GT(Find(log, "ＩＭＥを無効にしました", create), create);
    EXPECT_GT(Find(log, "ウインドウスタイルをウインドウモード用に変更します... 完了", create), create);

    // State: default names, active, a 640 by 480 client area centred on the desktop.
    EXPECT_STREQ(g_Window.className, "K123987R");
    EXPECT_STREQ(g_Window.title, "KrLib");
    EXPECT_EQ(g_Window.active, 1);
    EXPECT_EQ(g_Window.quit, 0);
    EXPECT_EQ(g_Window.creating, 0);
    int dw = K_GetSystemMetrics(K_SM_CXSCREEN), dh = K_GetSystemMetrics(K_SM_CYSCREEN);
    EXPECT_EQ(g_Window.desktopW, dw);
    EXPECT_EQ(g_Window.desktopH, dh);
    // It is the client area that is centred, not the window with its frame. On a 1024 by 768
    // desktop its left edge is at (1024 - 640) / 2 = 192 and its top at (768 - 480) / 2 = 144.
    EXPECT_EQ(g_Window.clientRect.left, (dw - 640) / 2);
    EXPECT_EQ(g_Window.clientRect.top, (dh - 480) / 2);
    EXPECT_EQ(g_Window.clientRect.right - g_Window.clientRect.left, 640);
    EXPECT_EQ(g_Window.clientRect.bottom - g_Window.clientRect.top, 480);
    SDL_Window* sdl = static_cast<SDL_Window*>(K_GetHostWindow(g_Window.hwnd));
    EXPECT_STREQ(SDL_GetWindowTitle(sdl), "KrLib");
    EXPECT_TRUE(K_IsWindowVisible(g_Window.hwnd));
    // The visible bit is masked out because visibility has its own check above; the rest of the
    // style must match exactly.
    EXPECT_EQ(static_cast<uint32_t>(K_GetWindowLongA(g_Window.hwnd, K_GWL_STYLE)) & ~K_WS_VISIBLE, 0x80CA0000u);
    EXPECT_EQ(K_GetWindowLongA(g_Window.hwnd, K_GWL_EXSTYLE), 0x300);
    EXPECT_GT(g_SystemInfo.memoryTotal, 0u);
    // Starts at 1 so that the 0 expected below can only come from the query. After shut-down the
    // variable still holds 0, and the same reasoning works the other way round.
    K_BOOL saver = 1;
    K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &saver, 0);
    EXPECT_EQ(saver, 0);
    EXPECT_EQ(g_Window.mouseShown, 1);

    // Shut-down closes the window, allows the screen saver and can start again.
    ASSERT_EQ(DestroyMainWindow(), 0);
    EXPECT_EQ(g_Window.hwnd, nullptr);
    K_SystemParametersInfoA(K_SPI_GETSCREENSAVEACTIVE, 0, &saver, 0);
    EXPECT_EQ(saver, 1);
    log = Log();
    int closing = Find(log, "ウインドウを閉じようとしています");
    ASSERT_GE(closing, 0);
    EXPECT_EQ(Find(log, "ウインドウが破棄されようとしています", closing), closing + 1);
    EXPECT_EQ(Find(log, "ソフトを終了する準備が整いました", closing), closing + 2);
    // The second creation runs in the same process and instance scope, so it also shows that the
    // first window no longer counts as a running instance.
    ASSERT_EQ(CreateMainWindow(), 0);
    EXPECT_EQ(PumpWindowMessages(), 0);  // the old quit message does not end the new window
}

TEST_F(WindowTest, NamesComeFromTheSettings) {
    // SetUp left the class name empty, so the title serves for both names. It has to be set before
    // creation, which registers the class.
    std::strcpy(g_Window.title, "Game");
    ASSERT_EQ(CreateMainWindow(), 0);
    EXPECT_STREQ(g_Window.className, "Game");
    EXPECT_EQ(K_FindWindowA("Game", nullptr), g_Window.hwnd);
}

TEST_F(WindowTest, ScaleEnlargesTheClientArea) {
    // The factors apply to each side on its own: 640 * 1.5 = 960 wide, and 480 * 1.0 = 480 high.
    g_Window.extendX = 1.5;
    g_Window.extendY = -2;  // reads as 1.0
    ASSERT_EQ(CreateMainWindow(), 0);
    K_RECT rc;
    K_GetClientRect(g_Window.hwnd, &rc);
    EXPECT_EQ(rc.right, 960);
    EXPECT_EQ(rc.bottom, 480);
}

TEST_F(WindowTest, ClosingTheWindowEndsProcessing) {
    ASSERT_EQ(CreateMainWindow(), 0);
    // A pass that returns 0 first shows that the -1 below comes from the close event and not from
    // something creation left queued.
    EXPECT_EQ(PumpWindowMessages(), 0);
    PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(PumpWindowMessages(), -1);
    EXPECT_EQ(g_Window.quit, 1);
    EXPECT_EQ(g_Window.destroyed, 1);
    EXPECT_EQ(g_Window.ending, 4);
    // The end is lasting: a further pass with no new event still returns -1.
    EXPECT_EQ(PumpWindowMessages(), -1);
    Lines log = Log();
    int closing = Find(log, "ウインドウを閉じようとしています");
    ASSERT_GE(closing, 0);
    EXPECT_EQ(Find(log, "ウインドウが破棄されようとしています", closing), closing + 1);
    EXPECT_EQ(Find(log, "ソフトを終了する準備が整いました", closing), closing + 2);
    EXPECT_EQ(DestroyMainWindow(), 0);  // after a user close it only cleans up
}

TEST_F(WindowTest, InactiveWindowHoldsProcessingUntilActivated) {
    ASSERT_EQ(CreateMainWindow(), 0);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    std::atomic<bool> activated{false};
    // PumpWindowMessages does not return while the window is inactive, so the event that wakes it
    // has to come from another thread.
    std::thread helper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Set before the event is pushed. If the pass returns because of that event, the flag is
        // therefore already true.
        activated = true;
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = Id();
        e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
        SDL_PushEvent(&e);
    });
    int result = PumpWindowMessages();
    // Read before the join: once the helper has finished, the flag would be true even if the pass
    // had returned without waiting.
    bool returnedAfterActivation = activated;
    helper.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(returnedAfterActivation);
    EXPECT_EQ(g_Window.active, 1);
    EXPECT_EQ(g_Window.waitingInactive, 0);
}

// One pass is bounded, and what comes beyond the bound waits for the next
// pass: a pass ends while a source keeps posting (here a window whose every
// message posts the next) and while a timer's handler outlasts the timer's
// period. Each source stops by itself after 500 messages, where a pass
// without the bound ends at the latest. The timer come again is passed over
// for a message that arrived behind it (here posted by the timer's handler
// once the timer was queued again).
constexpr uint32_t kRepost = K_WM_USER + 1, kBehindTheTimer = K_WM_USER + 2;
// g_SourceCalls counts for both sources in turn, so the test sets it back to 0 between its two
// halves.
std::atomic<int> g_SourceCalls{0}, g_BehindTheTimer{0};
// SlowTimer is a plain function and is called with the main window's handle, so it reaches the
// other window through this global.
K_HWND g_Source = nullptr;
// One message posted from outside leads to exactly 500 calls: calls 1 to 499 each post a successor
// and call 500 does not. Other messages leave the count alone, because the comparison of the
// message comes first in the condition.
K_LRESULT RepostingProc(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    if (message == kRepost && ++g_SourceCalls < 500) K_PostMessageA(hwnd, kRepost, 0, 0);
    if (message == kBehindTheTimer) ++g_BehindTheTimer;
    return K_DefWindowProcA(hwnd, message, wParam, lParam);
}
// The 3 ms spent here exceed the timer's 1 ms period, so the timer is due again whenever the
// handler returns. The first call alone posts the message that has to get past the waiting timer.
void SlowTimer(K_HWND hwnd, uint32_t, uintptr_t id, uint32_t) {
    K_Sleep(3);
    if (++g_SourceCalls == 1) {
        K_MSG next;
        K_PeekMessageA(&next, nullptr, 0, 0, K_PM_NOREMOVE);  // the timer is due again: queued
        K_PostMessageA(g_Source, kBehindTheTimer, 0, 0);
    }
    // Ends the source by itself, so that a pass without a bound would fail the test's count
    // instead of hanging.
    if (g_SourceCalls == 500) K_KillTimer(hwnd, id);
}

TEST_F(WindowTest, APassEndsWhileMessagesKeepComing) {
    ASSERT_EQ(CreateMainWindow(), 0);
    K_WNDCLASSEXA wc{};
    wc.size = sizeof wc;
    wc.wndProc = RepostingProc;
    wc.className = "RepostingSource";
    ASSERT_NE(K_RegisterClassExA(&wc), 0);
    K_HWND source = K_CreateWindowExA(0, "RepostingSource", "", 0, 0, 0, 16, 16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(source, nullptr);
    g_Source = source;
    // Takes whatever the creation of the two windows left queued, so that the counts below start
    // clean.
    EXPECT_EQ(PumpWindowMessages(), 0);

    g_SourceCalls = 0;
    K_PostMessageA(source, kRepost, 0, 0);
    K_Sleep(2);
    EXPECT_EQ(PumpWindowMessages(), 0);
    // Fewer than 500 calls mean that the pass stopped at its own bound and not because the source
    // had run dry.
    EXPECT_LT(g_SourceCalls.load(), 500);
    // The limit of 1000 passes keeps a lost message from looping for ever. It is ample, since even
    // one message per pass would need no more than 500.
    for (int pass = 0; pass < 1000 && g_SourceCalls < 500; ++pass) PumpWindowMessages();
    EXPECT_EQ(g_SourceCalls.load(), 500) << "every message is taken by a later pass";

    g_SourceCalls = 0;
    ASSERT_NE(K_SetTimer(g_Window.hwnd, 77, 1, &SlowTimer), 0u);
    K_Sleep(5);
    EXPECT_EQ(PumpWindowMessages(), 0);
    EXPECT_LT(g_SourceCalls.load(), 10);
    // Exactly one: the message was posted once, and it was delivered in this same pass although
    // the timer stood in front of it.
    EXPECT_EQ(g_BehindTheTimer.load(), 1);
    // The handler stops the timer just at its 500th call, which is not reached here, so the test
    // has to stop it.
    K_KillTimer(g_Window.hwnd, 77);
    K_DestroyWindow(source);
}

TEST_F(WindowTest, InactiveWindowStillEndsOnClose) {
    ASSERT_EQ(CreateMainWindow(), 0);
    // Both events are queued before the pass, so the close is already there to end the wait that
    // the loss of focus begins. No helper thread is needed.
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    PushWindowEvent(SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(PumpWindowMessages(), -1);
    // With the window gone there is no activation left to wait for, so the call returns instead of
    // blocking.
    EXPECT_EQ(WaitWhileInactive(), 0);
}

TEST_F(WindowTest, ClickLogKeepsThirtyTwoRecords) {
    ASSERT_EQ(CreateMainWindow(), 0);
    for (int i = 0; i < 33; ++i) {
        SDL_Event e{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = Id();
        // Clicks 1 and 2 use the other buttons, and x grows by one per click, so each record can
        // be traced to the click that made it.
        e.button.button = i == 1 ? SDL_BUTTON_RIGHT : i == 2 ? SDL_BUTTON_MIDDLE : SDL_BUTTON_LEFT;
        e.button.x = 10 + i;
        e.button.y = 20;
        SDL_PushEvent(&e);
        e.type = SDL_MOUSEBUTTONUP;
        SDL_PushEvent(&e);
    }
    // The 66 events may take several passes, since one pass is bounded. The loop runs until SDL's
    // queue is empty, and the extra pass after it handles what was already taken from there but
    // still waits.
    while (PumpWindowMessages() == 0 && SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) {
    }
    PumpWindowMessages();
    ASSERT_EQ(g_Window.clickCount, 32);
    EXPECT_EQ(g_Window.clickLog[0].button, 1);
    EXPECT_EQ(g_Window.clickLog[0].x, 10);
    EXPECT_EQ(g_Window.clickLog[0].y, 20);
    EXPECT_EQ(g_Window.clickLog[1].button, 2);
    EXPECT_EQ(g_Window.clickLog[2].button, 4);
    // A full log drops the newest click and keeps the oldest: the last record is click 31, with x
    // = 10 + 31 = 41.
    EXPECT_EQ(g_Window.clickLog[31].x, 41);  // the 33rd (x 42) was dropped
}

TEST_F(WindowTest, CharactersReachTheBuffer) {
    ASSERT_EQ(CreateMainWindow(), 0);
    InitCharBuffer();
    // Control codes are filtered on the way: 10 arrives as 13, 2 and 7 are dropped, and 27 passes.
    // 0x82 and 0xA0, the two bytes of one Shift-JIS character, pass as two entries. Delete
    // produces no character message and arrives as 16 through its key message.
    for (int c : {10, 2, 65, 27, 0x82, 0xA0, 7}) K_PostMessageA(g_Window.hwnd, K_WM_CHAR, c, 0);
    K_PostMessageA(g_Window.hwnd, K_WM_KEYDOWN, K_VK_DELETE, 0);
    PumpWindowMessages();
    // GetInputChar returns 0 once the buffer is empty, which ends the loop below.
    std::vector<int> got;
    while (int c = GetInputChar(1)) got.push_back(c);
    EXPECT_EQ(got, (std::vector<int>{13, 'A', 27, 0x82, 0xA0, 16}));

    // A committed input-method result goes to the buffer byte by byte.
    SDL_Event e{};
    e.type = SDL_TEXTEDITING;
    e.edit.windowID = Id();
    std::strcpy(e.edit.text, "\xE3\x81\x8B");  // "か"
    // Creation turned the input method off, so it has to be enabled before the composition event
    // is handled.
    K_WINNLSEnableIME(g_Window.hwnd, 1);
    SDL_PushEvent(&e);
    PumpWindowMessages();
    EXPECT_EQ(g_KeyInput.imeComposing, 1);
    // SDL delivers UTF-8 and the library keeps Shift-JIS: E3 81 8B becomes 82 A9. Text still being
    // composed is held here, apart from the character buffer.
    EXPECT_STREQ(g_KeyInput.imeText, "\x82\xA9");
    EXPECT_EQ(g_KeyInput.imeCursor, 0);
    SDL_Event r{};
    r.type = SDL_TEXTINPUT;
    r.text.windowID = Id();
    std::strcpy(r.text.text, "\xE8\x9A\x8A");  // "蚊"
    SDL_PushEvent(&r);
    PumpWindowMessages();
    EXPECT_EQ(g_KeyInput.imeComposing, 0);
    // The committed character E8 9A 8A is 89 E1 in Shift-JIS. The 0 that follows shows that the
    // composed text did not reach the buffer as well.
    EXPECT_EQ(GetInputChar(1), 0x89);
    EXPECT_EQ(GetInputChar(1), 0xE1);
    EXPECT_EQ(GetInputChar(1), 0);
}

TEST_F(WindowTest, WheelScreenSaverRefusalAndKeyFlags) {
    ASSERT_EQ(CreateMainWindow(), 0);
    // K_SendMessageA returns the procedure's own result, so these checks need no message pass.
    EXPECT_EQ(K_SendMessageA(g_Window.hwnd, K_WM_SYSCOMMAND, K_SC_SCREENSAVE, 0), 1);
    // The 2 in the low bits must not hide the command: Windows keeps the low four bits of this
    // parameter for itself, so they have to be masked out before comparing.
    EXPECT_EQ(K_SendMessageA(g_Window.hwnd, K_WM_SYSCOMMAND, K_SC_MONITORPOWER | 2, 0), 1);
    // The movement is a signed 16-bit number in the high word, 120 to a notch. 0xFF88 reads as
    // -120, so the three messages add up to 1 - 1 - 1 = -1.
    K_SendMessageA(g_Window.hwnd, K_WM_MOUSEWHEEL, static_cast<K_WPARAM>(120) << 16, 0);
    K_SendMessageA(g_Window.hwnd, K_WM_MOUSEWHEEL, static_cast<K_WPARAM>(0xFF88) << 16, 0);
    K_SendMessageA(g_Window.hwnd, K_WM_MOUSEWHEEL, static_cast<K_WPARAM>(0xFF88) << 16, 0);
    EXPECT_EQ(g_Window.wheel, -1);
    K_SendMessageA(g_Window.hwnd, 0x46F, 1, 0);
    K_SendMessageA(g_Window.hwnd, 0x470, 1, 0);
    EXPECT_EQ(g_Window.f10Flag, 1);
    EXPECT_EQ(g_Window.secondKeyFlag, 1);
    // The same message with 2 instead of 1 clears the flag again.
    K_SendMessageA(g_Window.hwnd, 0x46F, 2, 0);
    EXPECT_EQ(g_Window.f10Flag, 0);
}

TEST_F(WindowTest, ChangeWindowModeBeforeAndAfterCreation) {
    // Undoes the fixture's values, so that the call has something to change.
    g_Window.windowed = 0;
    g_Window.modeSetByCall = 0;
    EXPECT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(g_Window.windowed, 1);
    EXPECT_EQ(g_Window.modeSetByCall, 1);
    EXPECT_EQ(ChangeWindowMode(1), 0);  // no change
    Lines log = Log();
    // The call that changes nothing is logged too, hence 2. std::count compares whole lines, so
    // the space at the end matters.
    EXPECT_EQ(std::count(log.begin(), log.end(), "ChangeWindowMode実行 "), 2);
    EXPECT_TRUE(Contains(log, "ウインドウモードフラグが立てられました"));

    ASSERT_EQ(CreateMainWindow(), 0);
    // Without the graphics module's screen-mode change a live switch is refused.
    EXPECT_EQ(ChangeWindowMode(0), -1);
    EXPECT_EQ(g_Window.windowed, 1);

    // The hooks are plain function pointers, so their lambdas cannot capture; static locals can be
    // used without capturing. The counter is cleared by hand because it keeps its value if the
    // test is repeated in one process.
    static int calls, lastW, lastH, lastChanged;
    calls = 0;
    g_WindowHooks.changeScreenMode = [](int w, int h, int, int, int changed) {
        ++calls;
        lastW = w;
        lastH = h;
        lastChanged = changed;
        // Stands in for the notice that a real change of display mode would send; displayChanged
        // below depends on it.
        K_PostMessageA(g_Window.hwnd, K_WM_DISPLAYCHANGE, 32, K_MAKELPARAM(w, h));
        return 0;
    };
    g_WindowHooks.isDisplayModeOfSize = [](int w, int h) { return w == 640 && h == 480 ? 1 : 0; };
    EXPECT_EQ(ChangeWindowMode(0), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastW, 640);
    EXPECT_EQ(lastH, 480);
    EXPECT_EQ(lastChanged, 1);
    EXPECT_EQ(g_Window.windowed, 0);
    EXPECT_EQ(g_Window.switching, 0);
    EXPECT_EQ(g_Window.displayChanged, 1);
    EXPECT_EQ(static_cast<uint32_t>(K_GetWindowLongA(g_Window.hwnd, K_GWL_STYLE)) & ~K_WS_VISIBLE, 0x80000000u);
    EXPECT_EQ(K_GetWindowLongA(g_Window.hwnd, K_GWL_EXSTYLE), 8);
    EXPECT_TRUE(Contains(Log(), "ウインドウスタイルをフルスクリーンモード用に変更します... 完了"));
    EXPECT_EQ(g_Window.mouseShown, 0);

    // No display mode of the screen size: refused, nothing changes.
    g_WindowHooks.getScreenSettings = [](int* w, int* h, int* b, int* hz) {
        *w = 800;
        *h = 600;
        *b = 16;
        *hz = 60;
    };
    // Going back to a window succeeds although no display mode fits 800 by 600, and it is the
    // second call of changeScreenMode. The refused switch after it leaves the count at 2, so the
    // size is checked before the mode is touched.
    EXPECT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(ChangeWindowMode(0), -1);
    EXPECT_EQ(g_Window.windowed, 1);
    EXPECT_EQ(calls, 2);
}

TEST_F(WindowTest, ActivationCallsTheGraphicsHooks) {
    ASSERT_EQ(CreateMainWindow(), 0);
    // Static for the same reason as in the mode test: captureless lambdas have to reach them.
    static int presents, restores, reacquires;
    presents = restores = reacquires = 0;
    g_WindowHooks.hasGraphicsDevice = [] { return 1; };
    g_WindowHooks.presentBackBuffer = [] {
        ++presents;
        return -1;  // lost: the device must be restored
    };
    g_WindowHooks.restoreGraphicsDevice = [] {
        ++restores;
        return 0;
    };
    g_WindowHooks.reacquireInputDevices = [] {
        ++reacquires;
        return 0;
    };
    // Both events are queued ahead of the pass, so the activation is already waiting and the pass
    // does not block.
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_LOST);
    PushWindowEvent(SDL_WINDOWEVENT_FOCUS_GAINED);
    EXPECT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(presents, 1);
    EXPECT_EQ(restores, 1);
    EXPECT_GE(reacquires, 2);  // on deactivation and on activation
}

TEST_F(WindowTest, DisplayChangeWithoutRestoreFunctionClosesTheWindow) {
    ASSERT_EQ(CreateMainWindow(), 0);
    // The size passed is the desktop's own, so the colour depth is what leads to the close. SetUp
    // left the hooks null, so no restore function is registered.
    K_PostMessageA(g_Window.hwnd, K_WM_DISPLAYCHANGE, 24, K_MAKELPARAM(g_Window.desktopW, g_Window.desktopH));
    EXPECT_EQ(PumpWindowMessages(), -1);
    Lines log = Log();
    EXPECT_TRUE(Contains(log, "復元関数が登録されていないためか画面が２４ビットカラーに変更されたため終了します"));
    EXPECT_TRUE(Contains(log, "またはスクリーンが小さすぎるためか色ビット数の違いが大きいためか終了します"));
}

// ---------------------------------------------------------------- second instance
TEST_F(WindowTest, SecondInstanceFailsWindowCreation) {
    // This window stays open while the children run; it is the first instance that they meet.
    ASSERT_EQ(CreateMainWindow(), 0);
    auto runChild = [](const char* scope, const char* expect) {
        // Starts this same test program for the one child test, with the scope and the expected
        // outcome passed in the environment. A result of 0 means that the child's own checks held.
        return krtest::RunSelf("WindowChild.CreateAsSecondProgram", {std::string("KRLIB_INSTANCE_SCOPE=") + scope,
                                                                     std::string("KRLIB_CHILD_EXPECT=") + expect});
    };
    EXPECT_EQ(runChild(getenv("KRLIB_INSTANCE_SCOPE"), "fail"), 0);
    // The counter-check: the same child succeeds under a different scope, so the failure above is
    // due to the shared scope and not to running as a child.
    std::string other = std::string(getenv("KRLIB_INSTANCE_SCOPE")) + "-other";
    EXPECT_EQ(runChild(other.c_str(), "succeed"), 0);
}

// Run only as the child of the test above.
TEST(WindowChild, CreateAsSecondProgram) {
    const char* expect = getenv("KRLIB_CHILD_EXPECT");
    if (!expect) GTEST_SKIP() << "started by SecondInstanceFailsWindowCreation";
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    g_Window.windowed = 1;
    int result = CreateMainWindow();
    Lines log = krtest::LogLinesWithoutTime(dir.path());
    if (std::strcmp(expect, "fail") == 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(g_Window.quit, 1);
        EXPECT_EQ(g_Window.hwnd, nullptr);
        EXPECT_TRUE(Contains(log, "ソフトの二重起動検査... 二重起動されています、ソフトを終了します"));
        // The instance check comes before class registration, so a refused program has registered
        // nothing.
        EXPECT_FALSE(Contains(log, "ウインドウクラスを登録します"));
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(Contains(log, "二重起動はされていませんでした"));
        DestroyMainWindow();
    }
    SetLogFolder("");
}

// ---------------------------------------------------------------- services
TEST(WindowSystem, SystemInformationBlock) {
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    LogSystemInformation();
    Lines log = krtest::LogLinesWithoutTime(dir.path());
    SetLogFolder("");
    // Asserted because the lines below index log directly.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "システムの情報を出力します");
    EXPECT_EQ(log[1], "\tＫＲライブラリ Ver3.04e");
    EXPECT_EQ(log[2], "\t論理プロセッサの数 : " + std::to_string(std::thread::hardware_concurrency()));
    // rfind with position 0 tests whether the line begins with this text.
    ASSERT_EQ(log[3].rfind("\tＯＳ  ", 0), 0u) << log[3];
    EXPECT_NE(log[3].find(" ( Build "), std::string::npos);
    EXPECT_EQ(log[3].back(), ')');
    EXPECT_EQ(g_SystemInfo.systemCode, 0x109);
    EXPECT_EQ(g_SystemInfo.directxVersion, 0x70000);
    EXPECT_STRNE(g_SystemInfo.osText, "");
#if defined(__x86_64__)
    EXPECT_TRUE(Contains(log, "\tＣＰＵ動作速度：大体"));
    EXPECT_TRUE(Contains(log, "\tＭＭＸ命令を使用します"));
    // SSE2 is part of the x86-64 baseline, so it can be expected on any such processor.
    EXPECT_TRUE(Contains(log, "\tＳＳＥ２命令が使用可能です"));
    int vendor = Find(log, "\tＣＰＵベンダ：");
    ASSERT_GE(vendor, 0);
    // The processor's vendor name is 12 bytes long, four from each of three registers.
    EXPECT_EQ(log[vendor].size(), std::string("\tＣＰＵベンダ：").size() + 12);
    EXPECT_GT(g_SystemInfo.cpuTicksPerSecond, 0);
    EXPECT_EQ(g_SystemInfo.hasSse2, 1);
#endif
}

#if defined(__x86_64__)
// InitLibrary begins the processor clock measurement when the log opens; the
// rate comes from the whole span since then, and a span already past its
// 100 ms is not waited for again.
TEST(WindowSystem, ProcessorClockCountsItsWholeSpan) {
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    // A reference value from a measurement that LogSystemInformation makes on its own.
    LogSystemInformation();
    const double alone = static_cast<double>(g_SystemInfo.cpuTicksPerSecond);
    BeginProcessorClockMeasurement();
    K_Sleep(300);
    int before = GetNowMilliseconds();
    LogSystemInformation();
    int waited = GetNowMilliseconds() - before;
    SetLogFolder("");
    // The 300 ms slept already exceed the required span, so waiting for another 100 ms would show
    // up here.
    EXPECT_LT(waited, 90);
    ASSERT_GT(alone, 0);
    // If the ticks of the whole 300 ms were counted as those of 100 ms, the ratio would be about
    // 3.
    EXPECT_NEAR(g_SystemInfo.cpuTicksPerSecond / alone, 1.0, 0.1);
}
#endif

TEST(WindowSystem, Clocks) {
    int a = GetNowMilliseconds();
    EXPECT_GE(a, 0);
    int saved = g_Library.perfCounterAvailable;
    int64_t savedFreq = g_Library.perfFrequency;
    g_Library.perfCounterAvailable = 0;
    // Without the performance counter the time is derived from a millisecond clock, so the
    // microseconds come in whole thousands.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(GetNowMicroseconds(0) % 1000, 0u);
    int64_t f = 0;
    ASSERT_TRUE(K_QueryPerformanceFrequency(&f));
    g_Library.perfCounterAvailable = 1;
    g_Library.perfFrequency = f;
    uint64_t t0 = GetNowMicroseconds(0);
    K_Sleep(20);
    uint64_t t1 = GetNowMicroseconds(0);
    // The lower bound leaves 5 ms of slack under the 20 ms slept, and the upper one allows for a
    // busy machine.
    EXPECT_GE(t1 - t0, 15000u);
    EXPECT_LT(t1 - t0, 2000000u);
    g_Library.perfCounterAvailable = saved;
    g_Library.perfFrequency = savedFreq;
}

TEST(WindowSystem, DesktopStateBeforeStartUp) {
    int w = 0, h = 0, d = 0;
    GetDesktopState(&w, &h, &d);
    EXPECT_EQ(w, K_GetSystemMetrics(K_SM_CXSCREEN));
    EXPECT_EQ(h, K_GetSystemMetrics(K_SM_CYSCREEN));
    EXPECT_EQ(d, K_GetDesktopDepth());
    EXPECT_EQ(GetDesktopState(nullptr, nullptr, nullptr), 0);
}

TEST(WindowPaths, MakeFullPath) {
    struct Case {
        const char* path;
        const char* current;
        const char* expect;
    } cases[] = {
        {"a\\b\\..\\c", "C:\\x", "C:\\x\\a\\c"},
        {"\\y", "C:\\x", "C:\\y"},
        {"D:z", "C:\\x", "D:\\z"},
        {".\\p", "C:\\x", "C:\\x\\p"},
        {"a/b", "C:\\x\\", "C:\\x\\a\\b"},
        {"D:\\q\\.\\r", "C:\\x", "D:\\q\\r"},
        {"..\\..\\..\\q", "C:\\x", "C:\\q"},            // never above the drive
        {"..\\..\\q", "\\\\?\\C:\\x", "\\\\?\\C:\\q"},  // nor above a drive after a separator
        {"a\\..", "C:\\x", "C:\\x\\a\\.."},             // the last component stays as it is
        {"\\\\srv\\share\\f", "C:\\x", "\\\\srv\\share\\f"},
        {"\x95\\\\f", "C:\\x", "C:\\x\\\x95\\\\f"},  // 表 ends in 0x5C: not a separator
    };
    // Taking the first case: a and b are added to C:\x, the two dots remove b again, and c
    // follows, which gives C:\x\a\c. A path that starts with one backslash keeps just the drive of
    // the current directory.
    for (const Case& c : cases) {
        char out[260];
        EXPECT_EQ(MakeFullPath(c.path, out, c.current), 0);
        EXPECT_STREQ(out, c.expect) << c.path;
    }
    char out[260];
    // A null path yields the current directory itself.
    MakeFullPath(nullptr, out, "C:\\x");
    EXPECT_STREQ(out, "C:\\x");
    // A long path stays inside the buffer.
    std::string longPath(600, 'a');
    // Larger than the 260 characters a path may take, so that writing too far stays within the
    // test's own memory and can be seen in the last byte. The 600 characters are cut to 259 and
    // the terminator.
    char guard[300];
    std::memset(guard, 0x55, sizeof guard);
    MakeFullPath(longPath.c_str(), guard, "C:\\x");
    EXPECT_EQ(std::strlen(guard), 259u);
    EXPECT_EQ(static_cast<unsigned char>(guard[299]), 0x55);
}

TEST(WindowPaths, MakeFullPathUsesTheStreamDirectory) {
    krtest::ScratchDir dir;
    char current[260] = {};
    StreamGetDir(current);
    ASSERT_NE(current[0], '\0');
    char out[260];
    // With no current directory given, the one reported by StreamGetDir is used.
    MakeFullPath("f.txt", out, nullptr);
    EXPECT_EQ(std::string(out), std::string(current) + "\\f.txt");
}

TEST(WindowPaths, MakeRelativePath) {
    struct Case {
        const char* path;
        const char* base;
        const char* expect;
    } cases[] = {
        {"C:\\x\\a\\f.txt", "C:\\x", "a\\f.txt"},       {"C:\\x\\a\\f.txt", "C:\\x\\a\\b", "..\\\\f.txt"},
        {"C:\\x\\a\\f.txt", "D:\\", "C:\\x\\a\\f.txt"}, {"C:\\x\\a\\f.txt", "C:\\x\\a\\", "f.txt"},
        {"C:\\x\\a\\b\\f", "C:\\x\\c", "..\\a\\b\\f"},  {"\\\\s1\\d\\f", "\\\\s2\\d", "\\\\s1\\d\\f"},
    };
    // For C:\x\a\b\f against C:\x\c the common part is C:\x; one step up leaves c, and a\b\f
    // follows. With a different drive or server there is no common part, and the path comes back
    // unchanged.
    for (const Case& c : cases) {
        char out[260];
        EXPECT_EQ(MakeRelativePath(c.path, c.base, out), 0);
        EXPECT_STREQ(out, c.expect) << c.path << " against " << c.base;
    }
}

TEST(WindowPaths, SplitPath) {
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    } cases[] = {
        {"C:f", "C", "f"},    {"a\\b/c.txt", "a\\b", "c.txt"}, {"name", "", "name"},
        {"dir\\", "dir", ""}, {"\x95\\", "", "\x95\\"},
    };
    // The cut is at the last separator, which goes into neither half; a colon counts as one too.
    // The byte 0x5C after 0x95 is the second half of a character, so that name stays whole.
    for (const Case& c : cases) {
        char dir[260], file[260];
        EXPECT_EQ(SplitPath(c.path, file, dir), 0);
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(file, c.file) << c.path;
    }
    char file[260];
    // The directory output may be null when just the file name is wanted.
    SplitPath("a\\b", file, nullptr);
    EXPECT_STREQ(file, "b");
}

TEST(WindowPaths, WideVersions) {
    char16_t out[260];
    MakeFullPathW(u"a\\b\\..\\c", out, u"C:\\x");
    EXPECT_EQ(std::u16string(out), u"C:\\x\\a\\c");
    MakeRelativePathW(u"C:\\x\\a\\f.txt", u"C:\\x\\a\\b", out);
    EXPECT_EQ(std::u16string(out), u"..\\\\f.txt");
    char16_t dir[260], file[260];
    // The character outside the basic plane takes two char16_t units, which must stay together in
    // the file name.
    SplitPathW(u"C:\\d\\\U0001F600.txt", file, dir);
    EXPECT_EQ(std::u16string(dir), u"C:\\d");
    EXPECT_EQ(std::u16string(file), u"\U0001F600.txt");
}

TEST(WindowCharBuffer, HoldsTenTwentyFourCharacters) {
    krtest::ScratchDir dir;
    SetLogFolder(dir.path().c_str());
    OpenLogFile();
    InitCharBuffer();
    EXPECT_TRUE(
        Contains(krtest::LogLinesWithoutTime(dir.path()), "文字コードバッファの初期化を行います... 完了しました"));
    SetLogFolder("");
    EXPECT_EQ(g_KeyInput.cursorBlinkInterval, 500);
    // The letters repeat from 'a' to 'z', and 'x' to 'z' are then used to probe the full buffer.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(PushInputChar('a' + i % 26), 0) << i;
    EXPECT_EQ(PushInputChar('x'), -1);
    EXPECT_EQ(GetInputChar(1), 'a');
    EXPECT_EQ(PushInputChar('y'), 0);  // one place free again, after the wrap
    EXPECT_EQ(PushInputChar('z'), -1);
    int count = 0, last = 0;
    // The count is the 1023 letters left plus the 'y'. As 'y' is also the last one out, the
    // refused 'x' and 'z' were not stored and order is kept across the wrap.
    while (int c = GetInputChar(1)) {
        ++count;
        last = c;
    }
    EXPECT_EQ(count, 1024);
    EXPECT_EQ(last, 'y');
    EXPECT_EQ(GetInputChar(0), 0);
}

}  // namespace
