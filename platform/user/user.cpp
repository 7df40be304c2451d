// User-interface stand-in over SDL2 (see user.h).
#include "platform/user/user.h"

#include <SDL.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace {

// Serves a Windows-like window, message, input, painting and display-mode interface from SDL2.
// PumpHost drains SDL's events on the thread that started the video; the Translate functions turn
// them into messages, which Post puts into one queue shared by the threads. K_PeekMessageA picks
// out the calling thread's entries, adds due timers and offers paint requests when nothing else
// matches, and K_DispatchMessageA calls the window's procedure. Handles are pointers checked
// against the window list. The lock in the shared state covers the queue and the timers and is not
// recursive, so window procedures run without it.
constexpr uint32_t kWindowMagic = 0x4B57494Eu;   // live window
constexpr uint32_t kForeignMagic = 0x4B464F52u;  // window of another program
// Written just before a window is freed, so that a check of the magic no longer takes it for a
// live one.
constexpr uint32_t kDeadMagic = 0x4B444541u;

// Class names are at most 256 characters, as on Windows.
constexpr size_t kClassNameBytes = 257;

// A registered class, with its own copy of the name, so lookups do not depend on the caller's
// string.
struct WindowClass {
    char name[kClassNameBytes];
    K_WNDCLASSEXA wc;
};

// One window, allocated by K_CreateWindowExA and freed by K_DestroyWindow. It owns its SDL window,
// renderer, texture and instance socket. What a window needs from its class is copied in, so it
// holds no pointer into the class list.
struct Window {
    uint32_t magic = kWindowMagic;
    SDL_Window* sdl = nullptr;
    uint32_t sdlId = 0;
    char className[kClassNameBytes] = {};
    // Kept in CP932 as the program gave it; HostTitle converts it for SDL when needed.
    K_Buffer<char> title;  // terminated
    K_WNDPROC proc = nullptr;
    K_HCURSOR cursor = nullptr;
    uint32_t style = 0, exStyle = 0;
    // Position in screen coordinates and size. The same size serves as window and client
    // rectangle, with no allowance for a frame.
    int x = 0, y = 0, w = 0, h = 0;
    bool visible = false;
    // Follows SDL's minimise and restore events, not the call that asks for them.
    bool minimized = false;
    bool hasFocus = true;  // a freshly shown window is the active one, as on a desktop
    bool invalid = false;
    // Meaningful only while invalid is set; in client coordinates.
    K_RECT invalidRect{};
    bool imeEnabled = true;
    // A WM_CLOSE is waiting in the queue, so further close requests are not added until it is
    // taken.
    bool closePosted = false;
    // Set before WM_DESTROY is delivered; a nested K_DestroyWindow then returns 0.
    bool destroying = false;
    // The creating thread. Messages for the window are seen only by that thread's peeks.
    uint32_t thread = 0;
    // The bound socket that marks the class as in use, or -1 when the name could not be claimed.
    int instanceFd = -1;
    SDL_Renderer* renderer = nullptr;
    // Holds the last picture presented, and is reused while the picture's size stays the same.
    SDL_Texture* texture = nullptr;
    int texW = 0, texH = 0;
};

// Text of one input method event in CP932. SDL hands over at most 32 bytes
// of UTF-8 per event, and CP932 never takes more bytes than UTF-8 for the
// same characters, so a fixed array holds it.
struct ImeText {
    char bytes[64];
    uint32_t length;
};

// A queued message with its receiver. Enqueue shifts entries with memmove, so this type has to
// stay plain data without constructors that matter or owned memory.
struct QueueEntry {
    K_MSG msg;
    uint32_t thread;
    ImeText payload;  // composition or result text of WM_IME_COMPOSITION
    // Cursor position within the composition text, in CP932 bytes.
    int cursor;
};

// As on Windows, a thread's queue holds at most this many posted messages;
// a post beyond it fails instead of growing the queue without end.
constexpr size_t kQueueLimit = 10000;

// A periodic timer. It lies idle until K_PeekMessageA on its thread finds it due and queues a
// WM_TIMER for it.
struct Timer {
    K_HWND hwnd;
    uintptr_t id;
    uint32_t interval;
    // The K_timeGetTime value at which it fires next; it may have wrapped, so it is compared by
    // signed difference.
    uint32_t due;
    K_TIMERPROC proc;
    uint32_t thread;
    // A WM_TIMER of this timer is already queued. This keeps a slow program from piling up ticks:
    // at most one waits per timer.
    bool pending;
};

struct DisplayMode {
    uint32_t bits, w, h, hz;
};

// The state shared by all the functions here. Settings such as the cursor count and the screen
// saver may be changed before the video is up and are applied by K_EnsureHostVideo.
struct UserState {
    std::mutex lock;  // guards the queue and the timers
    K_Buffer<QueueEntry> queue;
    K_Buffer<Timer> timers;
    uintptr_t nextTimerId = 1;
    K_Buffer<WindowClass> classes;
    K_Buffer<Window*> windows;
    bool videoUp = false;
    // The thread that started the video; PumpHost does nothing on other threads.
    uint32_t videoThread = 0;
    bool openGLWindows = false;  // windows are made with SDL_WINDOW_OPENGL
    // The show count, visible from 0 upwards. One hide makes it -1, and two hides need two shows.
    int cursorCount = 0;
    bool cursorRemoved = false;
    // Indexed by virtual key: bit 0x80 means held down, bit 0x01 is the toggle.
    uint8_t keys[256] = {};
    // False until the first mouse event over a window; until then K_GetCursorPos asks SDL.
    bool mouseKnown = false;
    int mouseX = 0, mouseY = 0;  // screen coordinates
    bool screenSaverOn = true;
    uint32_t foregroundLockTimeout = 200000;
    K_HWND foreground = nullptr;
    // A composition has been started and not yet ended, so the next typed text is its result.
    bool composing = false;
    // The texts of the composition message last taken from the queue, not of the last one posted,
    // so a program reads what belongs to the message it is handling.
    ImeText compText{};
    ImeText resultText{};
    int compCursor = 0;
    K_HostEventObserver observers[K_MAX_HOST_EVENT_OBSERVERS] = {};
    bool fullScreenMode = false;
    // Valid only while fullScreenMode is set.
    DisplayMode current{};
};

UserState& S() { return K_ProcessState<UserState>(); }

// Stands for a window of another program. K_FindWindowA hands it out and K_IsWindow accepts it,
// but it is not in the window list, so AsWindow turns it away everywhere else.
Window g_Foreign = [] {
    Window w;
    w.magic = kForeignMagic;
    return w;
}();
// Only the addresses of these bytes matter: each serves as a distinct non-null handle.
uint8_t g_ArrowCursor, g_AppIcon, g_NullBrush, g_Module;

// Turns a handle into a live window, or null. The handle is compared with the listed pointers and
// not followed, so a handle to a window already destroyed gives null instead of a read of freed
// memory.
Window* AsWindow(K_HWND hwnd) {
    if (!hwnd) return nullptr;
    for (Window* w : S().windows)
        if (w == hwnd && w->magic == kWindowMagic) return w;
    return nullptr;
}

// Finds the window an SDL event belongs to. An id that matches none falls back to the first window
// not being destroyed, so null means there is no such window.
Window* WindowBySdlId(uint32_t id) {
    for (Window* w : S().windows)
        if (w->sdlId == id && w->magic == kWindowMagic) return w;
    // Events without a window (pushed or from the keyboard focus) go to the first one.
    for (Window* w : S().windows)
        if (w->magic == kWindowMagic && !w->destroying) return w;
    return nullptr;
}

uint32_t NowMs() { return K_timeGetTime(); }

// SDL's UTF-8 event text as CP932 input method text.
ImeText ImeTextOf(const char* utf8, int length) {
    ImeText t{};
    K_Buffer<char> cp932;
    const char* text = K_ConvertText(K_CP_UTF8, 932, utf8, length, &cp932);
    size_t n = std::strlen(text);
    // A converted text too long for the array gives an empty one, not a text cut in the middle of
    // a character.
    if (n <= sizeof t.bytes) {
        t.length = static_cast<uint32_t>(n);
        std::memcpy(t.bytes, text, n);
    }
    return t;
}

// Library texts are CP932; SDL speaks UTF-8.
const char* HostTitle(const K_Buffer<char>& title, K_Buffer<char>* utf8) {
    // The result may lie in the utf8 buffer, so that buffer must live as long as the pointer is
    // used.
    return K_ConvertText(932, K_CP_UTF8, title.data(), -1, utf8);
}

// A window's title from a caller's text (null: none); false when the memory
// cannot be had.
bool SetTitle(Window* w, const char* title) {
    // A null title is stored as an empty string, so title.data() can go to strcmp without a check.
    if (title == nullptr) title = "";
    K_Buffer<char> text;
    // The copy is built apart and includes the terminator; when it fails, the window keeps its old
    // title.
    if (!text.Append(title, std::strlen(title) + 1)) return false;
    w->title = std::move(text);
    return true;
}

// The entries (queued messages, timers) for which drop() holds are
// removed, the order of the rest kept.
template <class T, class Predicate>
void DropWhere(K_Buffer<T>& list, Predicate drop) {
    // remove_if moves the kept entries to the front in their order and returns the end of them.
    // The caller holds the lock when the list is the queue or the timers.
    T* end = std::remove_if(list.begin(), list.end(), drop);
    // Cuts off the leftover entries; the size can only shrink here.
    list.Resize(static_cast<size_t>(end - list.begin()));
}

// A message at position `at` of the queue; false when the queue is full
// or its memory cannot be had.
bool Enqueue(K_Buffer<QueueEntry>& queue, size_t at, const QueueEntry& e) {
    // The caller must hold the lock. The list is grown first, so a failure leaves the queued
    // messages as they were.
    if (queue.size() >= kQueueLimit || !queue.Resize(queue.size() + 1)) return false;
    // Opens a gap at `at`. With 3 entries and at 0, the size is now 4 and 3 entries move up by
    // one; at the end of the queue nothing moves.
    std::memmove(queue.data() + at + 1, queue.data() + at, (queue.size() - 1 - at) * sizeof(QueueEntry));
    queue[at] = e;
    return true;
}

// Queues a message at the end, stamped with the present time and mouse position. It takes the lock
// itself, so it must not be called while the lock is held. False means that the message was not
// queued.
bool Post(Window* w, uint32_t message, K_WPARAM wParam, K_LPARAM lParam, const ImeText& payload = ImeText{},
          int cursor = 0) {
    UserState& s = S();
    QueueEntry e{};
    e.msg.hwnd = w;
    e.msg.message = message;
    e.msg.wParam = wParam;
    e.msg.lParam = lParam;
    e.msg.time = NowMs();
    e.msg.pt = {s.mouseX, s.mouseY};
    // A message without a window goes to the calling thread, as WM_QUIT and thread messages need.
    e.thread = w ? w->thread : K_GetCurrentThreadId();
    e.payload = payload;
    e.cursor = cursor;
    std::lock_guard<std::mutex> g(s.lock);
    return Enqueue(s.queue, s.queue.size(), e);
}

// ---------------------------------------------------------------- keys
struct ScanVk {
    // A row maps one SDL scan code to a virtual key; extended is the flag that ends up in bit 24
    // of a key message.
    int scancode, vk, extended;
};
// The keys outside the runs of letters, digits, function keys and keypad 1 to 9, which
// K_ScancodeToVirtualKey computes before it searches this table. Several scan codes may share a
// virtual key.
const ScanVk kScanVk[] = {
    {SDL_SCANCODE_RETURN, 13, 0},
    {SDL_SCANCODE_ESCAPE, 27, 0},
    {SDL_SCANCODE_BACKSPACE, 8, 0},
    {SDL_SCANCODE_TAB, 9, 0},
    {SDL_SCANCODE_SPACE, 32, 0},
    {SDL_SCANCODE_MINUS, 189, 0},
    {SDL_SCANCODE_EQUALS, 187, 0},
    {SDL_SCANCODE_LEFTBRACKET, 219, 0},
    {SDL_SCANCODE_RIGHTBRACKET, 221, 0},
    {SDL_SCANCODE_BACKSLASH, 220, 0},
    {SDL_SCANCODE_NONUSHASH, 220, 0},
    {SDL_SCANCODE_SEMICOLON, 186, 0},
    {SDL_SCANCODE_APOSTROPHE, 222, 0},
    {SDL_SCANCODE_GRAVE, 192, 0},
    {SDL_SCANCODE_COMMA, 188, 0},
    {SDL_SCANCODE_PERIOD, 190, 0},
    {SDL_SCANCODE_SLASH, 191, 0},
    {SDL_SCANCODE_CAPSLOCK, 20, 0},
    {SDL_SCANCODE_PRINTSCREEN, 44, 1},
    {SDL_SCANCODE_SCROLLLOCK, 145, 0},
    {SDL_SCANCODE_PAUSE, 19, 0},
    {SDL_SCANCODE_INSERT, 45, 1},
    {SDL_SCANCODE_HOME, 36, 1},
    {SDL_SCANCODE_PAGEUP, 33, 1},
    {SDL_SCANCODE_DELETE, 46, 1},
    {SDL_SCANCODE_END, 35, 1},
    {SDL_SCANCODE_PAGEDOWN, 34, 1},
    {SDL_SCANCODE_RIGHT, 39, 1},
    {SDL_SCANCODE_LEFT, 37, 1},
    {SDL_SCANCODE_DOWN, 40, 1},
    {SDL_SCANCODE_UP, 38, 1},
    {SDL_SCANCODE_NUMLOCKCLEAR, 144, 1},
    {SDL_SCANCODE_KP_DIVIDE, 111, 1},
    {SDL_SCANCODE_KP_MULTIPLY, 106, 0},
    {SDL_SCANCODE_KP_MINUS, 109, 0},
    {SDL_SCANCODE_KP_PLUS, 107, 0},
    {SDL_SCANCODE_KP_ENTER, 13, 1},
    {SDL_SCANCODE_KP_0, 96, 0},
    {SDL_SCANCODE_KP_PERIOD, 110, 0},
    {SDL_SCANCODE_NONUSBACKSLASH, 226, 0},
    {SDL_SCANCODE_APPLICATION, 93, 1},
    {SDL_SCANCODE_INTERNATIONAL1, 226, 0},
    {SDL_SCANCODE_INTERNATIONAL2, 242, 0},
    {SDL_SCANCODE_INTERNATIONAL3, 220, 0},
    {SDL_SCANCODE_INTERNATIONAL4, 28, 0},
    {SDL_SCANCODE_INTERNATIONAL5, 29, 0},
    {SDL_SCANCODE_LCTRL, 162, 0},
    {SDL_SCANCODE_LSHIFT, 160, 0},
    {SDL_SCANCODE_LALT, 164, 0},
    {SDL_SCANCODE_LGUI, 91, 1},
    {SDL_SCANCODE_RCTRL, 163, 1},
    {SDL_SCANCODE_RSHIFT, 161, 0},
    {SDL_SCANCODE_RALT, 165, 1},
    {SDL_SCANCODE_RGUI, 92, 1},
};

// The key the messages carry: the generic shift, control and alt keys.
int MessageKey(int vk) {
    // The left and right codes stay apart in the key table; only the message gets the generic one.
    if (vk == K_VK_LSHIFT || vk == K_VK_RSHIFT) return K_VK_SHIFT;
    if (vk == K_VK_LCONTROL || vk == K_VK_RCONTROL) return K_VK_CONTROL;
    if (vk == K_VK_LMENU || vk == K_VK_RMENU) return K_VK_MENU;
    return vk;
}

// Updates one key and then derives the generic shift, control and alt entries from their left and
// right keys. Holding both shifts and releasing one therefore leaves the generic shift held.
void SetKey(int vk, bool down) {
    uint8_t* keys = S().keys;
    if (down) {
        // Auto-repeat sends further presses while the key is held. Flipping only on the first
        // keeps a long press from switching the toggle back and forth.
        if (!(keys[vk] & 0x80)) keys[vk] ^= 0x01;  // toggles flip on each press
        keys[vk] |= 0x80;
    } else {
        keys[vk] &= static_cast<uint8_t>(~0x80);
    }
    auto both = [&](int generic, int left, int right) {
        bool held = (keys[left] | keys[right]) & 0x80;
        // The held bit is rebuilt from the two sides, while the generic key's own toggle bit is
        // kept.
        keys[generic] = static_cast<uint8_t>((keys[generic] & 0x01) | (held ? 0x80 : 0));
    };
    both(K_VK_SHIFT, K_VK_LSHIFT, K_VK_RSHIFT);
    both(K_VK_CONTROL, K_VK_LCONTROL, K_VK_RCONTROL);
    both(K_VK_MENU, K_VK_LMENU, K_VK_RMENU);
}

// Builds the button and modifier flags for mouse messages from the key table. Call SetKey first
// when a button changes, so that the flags show the new state.
uint32_t MouseKeyFlags() {
    const uint8_t* k = S().keys;
    uint32_t f = 0;
    if (k[K_VK_LBUTTON] & 0x80) f |= K_MK_LBUTTON;
    if (k[K_VK_RBUTTON] & 0x80) f |= K_MK_RBUTTON;
    if (k[K_VK_MBUTTON] & 0x80) f |= K_MK_MBUTTON;
    if (k[K_VK_SHIFT] & 0x80) f |= K_MK_SHIFT;
    if (k[K_VK_CONTROL] & 0x80) f |= K_MK_CONTROL;
    return f;
}

// ---------------------------------------------------------------- second-instance names
// An abstract unix socket named after the scope and the class marks a
// live window; it disappears with its program.
bool InstanceAddress(const char* className, sockaddr_un* addr, socklen_t* len) {
    // Programs with different scopes get different names and do not see each other's windows.
    const char* scope = K_GetEnvironmentVariable("KRLIB_INSTANCE_SCOPE");
    // The hash of the scope, a zero byte and the class name.
    uint64_t hash = 1469598103934665603ull;
    auto add = [&hash](const char* text, size_t n) {
        // Mixes in one byte at a time, so the result depends on the order of the bytes as well as
        // on their values.
        for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    };
    add(scope ? scope : "", scope ? std::strlen(scope) : 0);
    // The zero byte marks where the scope ends: scope "ab" with class "c" differs from scope "a"
    // with class "bc".
    add("", 1);
    add(className, std::strlen(className));
    char name[100];
    // The user id keeps the windows of different users apart. The text is at most 42 characters,
    // well inside the array and sun_path.
    int n = snprintf(name, sizeof name, "krlib-instance/%u/%016llx", static_cast<unsigned>(getuid()),
                     static_cast<unsigned long long>(hash));
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux marks an abstract name with no file
    // behind it. The address length must count exactly the bytes used, as every byte within it
    // belongs to the name.
    std::memcpy(addr->sun_path + 1, name, n);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return true;
}

// Binds a socket to the class's name and returns it, or -1. The binding itself is the claim;
// nobody connects to it. The name stays taken until the descriptor is closed, at the latest when
// the program ends.
int ClaimInstance(const char* className) {
    sockaddr_un addr;
    socklen_t len;
    InstanceAddress(className, &addr, &len);
    // SOCK_CLOEXEC keeps a program started from this one from inheriting the socket and holding
    // the name after the window has gone.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tests a name by trying to claim it and giving it up at once on success. A claim of this very
// program also counts as taken, so the caller must rule that out first.
bool InstanceClaimedElsewhere(const char* className) {
    int fd = ClaimInstance(className);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    // Other failures, such as having no descriptors left, do not show that another program has the
    // window.
    return errno == EADDRINUSE;
}

// ---------------------------------------------------------------- host events
void Invalidate(Window* w) {
    // Only marks the whole client area. No message is queued; K_PeekMessageA makes the WM_PAINT
    // from this flag when the thread has nothing else to do.
    w->invalid = true;
    w->invalidRect = {0, 0, w->w, w->h};
}

void PostClose(Window* w) {
    // Several close requests before the program reads its queue give a single WM_CLOSE;
    // K_PeekMessageA clears the flag when that message is taken.
    if (w && !w->closePosted) {
        w->closePosted = true;
        Post(w, K_WM_CLOSE, 0, 0);
    }
}

// Focus moves: the program hears of it once per change, as WM_ACTIVATEAPP
// and WM_ACTIVATE (the minimised flag in the high word).
void TranslateFocus(Window* w, bool gained) {
    // hasFocus starts as true, so the first focus gain of a new window posts nothing.
    if (w->hasFocus == gained) return;
    UserState& s = S();
    w->hasFocus = gained;
    uint32_t minimised = w->minimized ? 0x10000u : 0u;
    if (gained) {
        s.foreground = w;
        // On a gain the application message comes before the window's; on a loss the order is
        // reversed.
        Post(w, K_WM_ACTIVATEAPP, 1, 0);
        Post(w, K_WM_ACTIVATE, K_WA_ACTIVE | minimised, 0);
    } else {
        // Another window of this program may already have become the foreground one, and then it
        // stays so.
        if (s.foreground == w) s.foreground = nullptr;
        Post(w, K_WM_ACTIVATE, K_WA_INACTIVE | minimised, 0);
        Post(w, K_WM_ACTIVATEAPP, 0, 0);
    }
}

// Showing, moving, sizing, minimising, focus and closing of a window.
void TranslateWindowEvent(const SDL_WindowEvent& e) {
    Window* w = WindowBySdlId(e.windowID);
    if (!w) return;
    switch (e.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED: Invalidate(w); break;
    case SDL_WINDOWEVENT_MOVED:
        // K_SetWindowPos stores the new position and calls the procedure itself, so SDL's report
        // of that same move finds no difference and is not announced twice.
        if (e.data1 != w->x || e.data2 != w->y) {
            w->x = e.data1;
            w->y = e.data2;
            Post(w, K_WM_MOVE, 0, K_MAKELPARAM(w->x, w->y));
        }
        break;
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        // The same comparison holds for sizes already set by K_SetWindowPos.
        if (e.data1 != w->w || e.data2 != w->h) {
            w->w = e.data1;
            w->h = e.data2;
            Post(w, K_WM_SIZE, K_SIZE_RESTORED, K_MAKELPARAM(w->w, w->h));
            Invalidate(w);
        }
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        w->minimized = true;
        // The stored width and height are kept, so the restore can report them again.
        Post(w, K_WM_SIZE, K_SIZE_MINIMIZED, 0);
        break;
    case SDL_WINDOWEVENT_RESTORED:
        // A restore counts only after a minimise.
        if (w->minimized) {
            w->minimized = false;
            Post(w, K_WM_SIZE, K_SIZE_RESTORED, K_MAKELPARAM(w->w, w->h));
            Invalidate(w);
        }
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: TranslateFocus(w, true); break;
    case SDL_WINDOWEVENT_FOCUS_LOST: TranslateFocus(w, false); break;
    case SDL_WINDOWEVENT_CLOSE: PostClose(w); break;
    default: break;
    }
}

// A key changes the key table even without a window; the window gets
// WM_KEYDOWN / WM_KEYUP (the SYS forms with Alt or F10) with the repeat
// count, scan code, extended, previous-state and transition bits.
void TranslateKey(const SDL_KeyboardEvent& e) {
    UserState& s = S();
    Window* w = WindowBySdlId(e.windowID);
    int extended = 0;
    int vk = K_ScancodeToVirtualKey(e.keysym.scancode, &extended);
    // Keys without a virtual key change nothing and reach the program only as text, if at all.
    if (!vk) return;
    bool down = e.type == SDL_KEYDOWN;
    // Must be read before SetKey: it fills bit 30, which tells a repeat from a first press.
    bool wasDown = s.keys[vk] & 0x80;
    SetKey(vk, down);
    if (!w) return;
    // The repeat count is 1, since each SDL event gives its own message. For the A key, SDL scan
    // code 4, the first press gives 0x00040001, a repeat 0x40040001 and the release 0xC0040001.
    K_LPARAM lp =
        static_cast<K_LPARAM>(1u | ((static_cast<uint32_t>(e.keysym.scancode) & 0xFF) << 16) |
                              (extended ? 1u << 24 : 0u) | (wasDown ? 1u << 30 : 0u) | (down ? 0u : 1u << 31));
    // When Alt itself is released its held bit is already cleared, so the key is tested as well to
    // make that message a WM_SYSKEYUP.
    bool sys = (s.keys[K_VK_MENU] & 0x80) || vk == K_VK_F10 || MessageKey(vk) == K_VK_MENU;
    uint32_t msg = down ? (sys ? K_WM_SYSKEYDOWN : K_WM_KEYDOWN) : (sys ? K_WM_SYSKEYUP : K_WM_KEYUP);
    Post(w, msg, static_cast<K_WPARAM>(MessageKey(vk)), lp);
}

// Typed text: the result of a composition when one is open, WM_CHAR per
// CP932 byte otherwise.
void TranslateTextInput(const SDL_TextInputEvent& e) {
    UserState& s = S();
    Window* w = WindowBySdlId(e.windowID);
    if (!w) return;
    const ImeText text = ImeTextOf(e.text, -1);
    // Without an open composition, or with the input method disabled for the window, the text
    // arrives as plain characters.
    if (s.composing && w->imeEnabled) {
        s.composing = false;
        // The text travels with the message; K_PeekMessageA makes it the current result when the
        // message is taken.
        Post(w, K_WM_IME_COMPOSITION, 0, K_GCS_RESULTSTR, text, 0);
        Post(w, K_WM_IME_ENDCOMPOSITION, 0, 0);
    } else {
        // A two-byte CP932 character gives two messages, lead byte first, which the program has to
        // join.
        for (uint32_t i = 0; i < text.length; ++i) Post(w, K_WM_CHAR, static_cast<unsigned char>(text.bytes[i]), 1);
    }
}

// The input method's composition string: start, change (with the cursor
// in CP932 bytes) and end when it is emptied.
void TranslateTextEditing(const SDL_TextEditingEvent& e) {
    UserState& s = S();
    Window* w = WindowBySdlId(e.windowID);
    if (!w || !w->imeEnabled) return;
    const ImeText text = ImeTextOf(e.text, -1);
    // An empty text ends the composition. The emptied string is posted before the end message so
    // that a program clears what it has drawn. Without an open composition there is nothing to do.
    if (text.length == 0) {
        if (s.composing) {
            s.composing = false;
            Post(w, K_WM_IME_COMPOSITION, 0, K_GCS_COMPSTR | K_GCS_CURSORPOS, ImeText{}, 0);
            Post(w, K_WM_IME_ENDCOMPOSITION, 0, 0);
        }
        return;
    }
    // The start is posted once, ahead of the first text, and later changes only post the
    // composition message.
    if (!s.composing) {
        s.composing = true;
        Post(w, K_WM_IME_STARTCOMPOSITION, 0, 0);
    }
    // The cursor comes in characters; the composition string counts bytes.
    const char* p = e.text;
    // Steps over one whole UTF-8 character per turn by skipping its continuation bytes, and stops
    // at the end of the text if the cursor lies beyond it.
    for (int i = 0; *p && i < e.start; ++i) {
        ++p;
        while ((*p & 0xC0) == 0x80) ++p;
    }
    // Converts the text before the cursor and takes its length. For two kana of 3 bytes each with
    // start 1, p moves 3 bytes on and the cursor is 2.
    int cursor = static_cast<int>(ImeTextOf(e.text, static_cast<int>(p - e.text)).length);
    Post(w, K_WM_IME_COMPOSITION, 0, K_GCS_COMPSTR | K_GCS_COMPATTR | K_GCS_CURSORPOS, text, cursor);
}

// The mouse position is kept in screen coordinates for the cursor calls.
void NoteMousePosition(const Window* w, int x, int y) {
    UserState& s = S();
    s.mouseKnown = true;
    // Events carry positions within the window, so the window's own position is added.
    s.mouseX = w->x + x;
    s.mouseY = w->y + y;
}

void TranslateMouseButton(const SDL_MouseButtonEvent& e) {
    Window* w = WindowBySdlId(e.windowID);
    int vk = e.button == SDL_BUTTON_LEFT     ? K_VK_LBUTTON
             : e.button == SDL_BUTTON_RIGHT  ? K_VK_RBUTTON
             : e.button == SDL_BUTTON_MIDDLE ? K_VK_MBUTTON
                                             : 0;
    // Other mouse buttons have no message here and are dropped.
    if (!vk) return;
    bool down = e.type == SDL_MOUSEBUTTONDOWN;
    // The button is entered before the flags are built, so a press message includes its own button
    // and a release message does not.
    SetKey(vk, down);
    if (!w) return;
    // Comes before Post, which stamps the message with the stored position.
    NoteMousePosition(w, e.x, e.y);
    uint32_t msg = vk == K_VK_LBUTTON   ? (down ? K_WM_LBUTTONDOWN : K_WM_LBUTTONUP)
                   : vk == K_VK_RBUTTON ? (down ? K_WM_RBUTTONDOWN : K_WM_RBUTTONUP)
                                        : (down ? K_WM_MBUTTONDOWN : K_WM_MBUTTONUP);
    Post(w, msg, MouseKeyFlags(), K_MAKELPARAM(e.x, e.y));
}

// One wheel notch is 120 in WM_MOUSEWHEEL's high word.
void TranslateMouseWheel(const SDL_MouseWheelEvent& e) {
    UserState& s = S();
    Window* w = WindowBySdlId(e.windowID);
    // Purely sideways scrolling has y 0 and posts nothing.
    if (!w || e.y == 0) return;
    int delta = e.y * 120;
    // With a flipped direction SDL reports the opposite sign, so it is turned back.
    if (e.direction == SDL_MOUSEWHEEL_FLIPPED) delta = -delta;
    // The delta is a signed 16-bit value: one notch down is -120, stored as 0xFF88.
    K_WPARAM wp = (static_cast<uint32_t>(delta & 0xFFFF) << 16) | MouseKeyFlags();
    // Unlike the button and move messages, the wheel carries screen coordinates.
    Post(w, K_WM_MOUSEWHEEL, wp, K_MAKELPARAM(s.mouseX, s.mouseY));
}

// Every window hears of a new desktop mode.
void TranslateDisplayChange() {
    SDL_DisplayMode m;
    // Without a readable desktop mode there is nothing to announce.
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) return;
    for (Window* w : S().windows)
        if (w->magic == kWindowMagic)
            Post(w, K_WM_DISPLAYCHANGE, static_cast<K_WPARAM>(SDL_BYTESPERPIXEL(m.format) * 8), K_MAKELPARAM(m.w, m.h));
}

void TranslateHostEvent(const SDL_Event& e) {
    // Observers see the SDL event before it is translated, so what they do happens ahead of the
    // messages it causes.
    for (K_HostEventObserver o : S().observers)
        if (o != nullptr) o(&e);
    switch (e.type) {
    // A quit request names no window, so id 0 relies on the fallback to the first window.
    case SDL_QUIT: PostClose(WindowBySdlId(0)); break;
    case SDL_WINDOWEVENT: TranslateWindowEvent(e.window); break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: TranslateKey(e.key); break;
    case SDL_TEXTINPUT: TranslateTextInput(e.text); break;
    case SDL_TEXTEDITING: TranslateTextEditing(e.edit); break;
    case SDL_MOUSEMOTION: {
        Window* w = WindowBySdlId(e.motion.windowID);
        if (!w) break;
        NoteMousePosition(w, e.motion.x, e.motion.y);
        Post(w, K_WM_MOUSEMOVE, MouseKeyFlags(), K_MAKELPARAM(e.motion.x, e.motion.y));
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: TranslateMouseButton(e.button); break;
    case SDL_MOUSEWHEEL: TranslateMouseWheel(e.wheel); break;
    case SDL_DISPLAYEVENT: TranslateDisplayChange(); break;
    default: break;
    }
}

// Moves the waiting SDL events into the message queue. It must run without the lock, since the
// translators call Post, and it does nothing on threads other than the one that started the video;
// their windows' events are queued when that thread pumps.
void PumpHost() {
    UserState& s = S();
    if (!s.videoUp || K_GetCurrentThreadId() != s.videoThread) return;
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e) == 1) TranslateHostEvent(e);
}

// Decides whether a queued entry fits a peek: its thread, its window and its message number must
// all agree.
bool Matches(const QueueEntry& e, uint32_t thread, K_HWND hwnd, uint32_t fmin, uint32_t fmax) {
    if (e.thread != thread) return false;
    // The handle -1 asks for messages posted to the thread itself, without a window; a null handle
    // takes both kinds.
    if (hwnd == reinterpret_cast<K_HWND>(static_cast<intptr_t>(-1))) {
        if (e.msg.hwnd) return false;
    } else if (hwnd && e.msg.hwnd != hwnd) {
        return false;
    }
    // Two zeros mean no filter. Otherwise both ends of the range are included.
    if (fmin || fmax) return e.msg.message >= fmin && e.msg.message <= fmax;
    return true;
}

// Shows the host's cursor only when the count is not negative and no null cursor is set. Before
// the video is up it does nothing; K_EnsureHostVideo calls it again.
void ApplyCursor() {
    UserState& s = S();
    if (!s.videoUp) return;
    SDL_ShowCursor(s.cursorCount >= 0 && !s.cursorRemoved ? SDL_ENABLE : SDL_DISABLE);
}

// The display modes offered, in order; false when the host's video or the
// memory cannot be had.
bool DisplayModes(K_Buffer<DisplayMode>* modes) {
    modes->Clear();
    if (K_EnsureHostVideo() != 0) return false;
    SDL_DisplayMode desk;
    // 32 bits are assumed when the desktop mode cannot be read.
    uint32_t native = 32;
    if (SDL_GetDesktopDisplayMode(0, &desk) == 0) native = SDL_BYTESPERPIXEL(desk.format) * 8;
    int n = SDL_GetNumDisplayModes(0);
    K_Buffer<DisplayMode> base;
    for (int i = 0; i < n; ++i) {
        SDL_DisplayMode m;
        // A single unreadable mode is skipped rather than ending the list.
        if (SDL_GetDisplayMode(0, i, &m) != 0) continue;
        base.Push(
            {native, static_cast<uint32_t>(m.w), static_cast<uint32_t>(m.h), static_cast<uint32_t>(m.refresh_rate)});
    }
    // The desktop's own mode is always offered, as Windows does.
    if (SDL_GetDesktopDisplayMode(0, &desk) == 0)
        base.Push({native, static_cast<uint32_t>(desk.w), static_cast<uint32_t>(desk.h),
                   static_cast<uint32_t>(desk.refresh_rate)});
    // The pushes above are not checked one by one; a failure of any of them shows here.
    if (base.Failed()) return false;
    // Each size is offered at 16 bits and at the desktop's depth. Host modes 640x480 and 1920x1080
    // at one rate, on a 32-bit desktop of 1920x1080, give four entries: the desktop's mode is in
    // base twice but is kept once per depth.
    for (uint32_t bits : {16u, native}) {
        for (const DisplayMode& m : base) {
            DisplayMode d{bits, m.w, m.h, m.hz};
            bool dup = false;
            for (const DisplayMode& o : *modes) dup |= o.bits == d.bits && o.w == d.w && o.h == d.h && o.hz == d.hz;
            if (!dup && !modes->Push(d)) return false;
        }
        // On a 16-bit desktop the second pass would only repeat the first.
        if (native == 16) break;
    }
    // Program-visible mode numbers are positions in this order: first by depth, then width, height
    // and rate.
    std::sort(modes->begin(), modes->end(), [](const DisplayMode& a, const DisplayMode& b) {
        if (a.bits != b.bits) return a.bits < b.bits;
        if (a.w != b.w) return a.w < b.w;
        if (a.h != b.h) return a.h < b.h;
        return a.hz < b.hz;
    });
    return true;
}

// Tells each window of a mode set through K_ChangeDisplaySettingsA, with the depth the program
// asked for.
void PostDisplayChange(uint32_t bits, int w, int h) {
    for (Window* win : S().windows)
        if (win->magic == kWindowMagic) Post(win, K_WM_DISPLAYCHANGE, bits, K_MAKELPARAM(w, h));
}

}  // namespace

// ================================================================ keys
int K_ScancodeToVirtualKey(int sc, int* extended) {
    // Cleared first, so the computed ranges and unknown keys report a plain key.
    if (extended) *extended = 0;
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return 'A' + (sc - SDL_SCANCODE_A);
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return '1' + (sc - SDL_SCANCODE_1);
    // Zero follows 9 in SDL's scan codes but comes before 1 in the virtual keys, so it stands
    // alone.
    if (sc == SDL_SCANCODE_0) return '0';
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return K_VK_F1 + (sc - SDL_SCANCODE_F1);
    // 97 is the virtual key of keypad 1; keypad 0, with 96, is in the table for the same reason.
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return 97 + (sc - SDL_SCANCODE_KP_1);
    for (const ScanVk& m : kScanVk)
        if (m.scancode == sc) {
            if (extended) *extended = m.extended;
            return m.vk;
        }
    return 0;
}

// Takes in waiting host events first, so a program that polls the keyboard without reading
// messages still sees changes, provided it calls from the video thread.
K_BOOL K_GetKeyboardState(uint8_t* keys256) {
    if (!keys256) return 0;
    PumpHost();
    std::memcpy(keys256, S().keys, 256);
    return 1;
}

// Gives the state as of the last pump and does not fetch new events. A held key makes the result
// negative, and bit 0 is the toggle.
int16_t K_GetKeyState(int vk) {
    if (vk < 0 || vk > 255) return 0;
    uint8_t k = S().keys[vk];
    return static_cast<int16_t>(((k & 0x80) ? 0x8000 : 0) | (k & 1));
}

// ================================================================ classes
K_ATOM K_RegisterClassExA(const K_WNDCLASSEXA* wc) {
    // The size must match exactly, which turns away a structure of another layout. Zero means
    // failure.
    if (!wc || !wc->className || !wc->wndProc || wc->size != sizeof(K_WNDCLASSEXA)) return 0;
    UserState& s = S();
    // The name must fit with its terminator, which the strcpy below relies on.
    if (std::strlen(wc->className) >= kClassNameBytes) return 0;
    for (const WindowClass& c : s.classes)
        if (std::strcmp(c.name, wc->className) == 0) return 0;
    WindowClass c{};
    std::strcpy(c.name, wc->className);
    // A flat copy: pointers inside the structure still belong to the caller, so names are compared
    // through c.name.
    c.wc = *wc;
    if (!s.classes.Push(c)) return 0;
    // Derived from the number of classes: the first one gets 0xC001.
    return static_cast<K_ATOM>(0xC000 + s.classes.size());
}

// Removes a class by name. It fails while a window of the class lives or when the name is unknown.
K_BOOL K_UnregisterClassA(const char* className, K_HINSTANCE) {
    if (!className) return 0;
    UserState& s = S();
    for (Window* w : s.windows)
        if (w->magic == kWindowMagic && std::strcmp(w->className, className) == 0) return 0;  // still in use
    for (size_t i = 0; i < s.classes.size(); ++i)
        if (std::strcmp(s.classes[i].name, className) == 0) {
            s.classes.Erase(i);
            return 1;
        }
    return 0;
}

// Only the standard arrow is known. K_SetCursor looks only at whether the handle is null.
K_HCURSOR K_LoadCursorA(K_HINSTANCE, int id) { return id == K_IDC_ARROW ? &g_ArrowCursor : nullptr; }
K_HICON K_LoadIconA(K_HINSTANCE, int id) { return id == K_IDI_APPLICATION ? &g_AppIcon : nullptr; }
K_HBRUSH K_GetNullBrush() { return &g_NullBrush; }
// One fixed handle stands for the program, whatever name is asked for.
K_HINSTANCE K_GetModuleHandleA(const char*) { return &g_Module; }

// ================================================================ host video
// A driver asked for by name is used as it is; otherwise a display must be
// there, or SDL would fall back to drawing into an offscreen window that
// nobody sees, and a program waiting for a key would wait for ever.
static bool HostDisplayAvailable() {
    for (const char* name : {"SDL_VIDEODRIVER", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as not set.
        if (value != nullptr && value[0] != 0) return true;
    }
    return false;
}

// Starts SDL's video once; later calls return 0 at once. Functions that need the display call it
// themselves, so the first caller's thread becomes the one that handles host events. Returns -1
// when there is no display or SDL fails, and a later call tries again.
int K_EnsureHostVideo() {
    UserState& s = S();
    if (s.videoUp) return 0;
    if (!HostDisplayAvailable()) {
        std::fputs("no display\n", stderr);
        return -1;
    }
    // The hints have to be set before SDL starts. This one keeps SDL from catching interrupt and
    // terminate signals and turning them into quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A full-screen window stays up when it loses the focus.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // SDL then adds no quit event when the last window closes, as the window's own close event is
    // already translated.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The click that brings a window to the front is delivered to it as well.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // The window surface without an OpenGL texture behind it: the frames come
    // from the software device, and OpenGL would load Mesa and its threads.
    // A hint the user set (or its environment variable) stays.
    if (!SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION)) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return -1;
    // Must be set before ApplyCursor below, which does nothing while it is false.
    s.videoUp = true;
    s.videoThread = K_GetCurrentThreadId();
    // Applies a choice made through K_SystemParametersInfoA before the video was up.
    if (s.screenSaverOn) SDL_EnableScreenSaver();
    else SDL_DisableScreenSaver();
    // Without this SDL may send no text events, and WM_CHAR for printable keys comes from them.
    SDL_StartTextInput();
    ApplyCursor();
    return 0;
}

// Registers an observer once. Slots are filled from the front and are not given back, so the first
// empty one ends the search; with the table full the call changes nothing.
void K_AddHostEventObserver(K_HostEventObserver observer) {
    UserState& s = S();
    for (K_HostEventObserver& o : s.observers) {
        if (o == observer) return;
        if (o == nullptr) {
            o = observer;
            return;
        }
    }
}

// Gives the SDL window behind a handle, or null. It still belongs to the window and goes away with
// it.
void* K_GetHostWindow(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    return w ? w->sdl : nullptr;
}

// Affects windows created afterwards; those already open keep their kind.
void K_SetOpenGLWindows(int on) { S().openGLWindows = on != 0; }

// ================================================================ windows
K_HWND K_CreateWindowExA(uint32_t exStyle, const char* className, const char* title, uint32_t style, int x, int y,
                         int width, int height, K_HWND, K_HMENU, K_HINSTANCE, void* param) {
    UserState& s = S();
    if (!className) return nullptr;
    const WindowClass* cls = nullptr;
    for (const WindowClass& c : s.classes)
        if (std::strcmp(c.name, className) == 0) cls = &c;
    if (!cls) return nullptr;
    // The class is checked first, so an unknown one fails without starting the video.
    if (K_EnsureHostVideo() != 0) return nullptr;

    Window* w = new (std::nothrow) Window();
    if (!w) return nullptr;
    // The name, procedure and cursor are copied before any callback runs, since a procedure may
    // register a class and so move the list that cls points into.
    std::memcpy(w->className, cls->name, sizeof w->className);
    w->proc = cls->wc.wndProc;
    w->cursor = cls->wc.cursor;
    w->style = style;
    w->exStyle = exStyle;
    w->thread = K_GetCurrentThreadId();
    // A window is at least 1 by 1.
    w->w = std::max(width, 1);
    w->h = std::max(height, 1);
    // The value by which a caller leaves the position to the system, checked for x and y
    // separately.
    const int kDefault = static_cast<int>(0x80000000u);
    // Created hidden, so that nothing is seen before WM_CREATE has been handled; K_ShowWindow
    // comes last.
    uint32_t flags = SDL_WINDOW_HIDDEN;
    if (!(style & K_WS_CAPTION)) flags |= SDL_WINDOW_BORDERLESS;
    if (exStyle & K_WS_EX_TOPMOST) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    if (style & K_WS_THICKFRAME) flags |= SDL_WINDOW_RESIZABLE;
    if (s.openGLWindows) flags |= SDL_WINDOW_OPENGL;
    K_Buffer<char> utf8;
    if (!SetTitle(w, title)) {
        delete w;
        return nullptr;
    }
    int px = x == kDefault ? static_cast<int>(SDL_WINDOWPOS_UNDEFINED) : x;
    int py = y == kDefault ? static_cast<int>(SDL_WINDOWPOS_UNDEFINED) : y;
    w->sdl = SDL_CreateWindow(HostTitle(w->title, &utf8), px, py, w->w, w->h, flags);
    // The window must be in the list before its procedure runs, or AsWindow would refuse its
    // handle during WM_CREATE.
    if (!w->sdl || !s.windows.Push(w)) {
        if (w->sdl) SDL_DestroyWindow(w->sdl);
        delete w;
        return nullptr;
    }
    w->sdlId = SDL_GetWindowID(w->sdl);
    // Reads back where the host put the window; a coordinate the caller gave then replaces the
    // host's.
    SDL_GetWindowPosition(w->sdl, &w->x, &w->y);
    if (x != kDefault) w->x = x;
    if (y != kDefault) w->y = y;
    // Lets other programs find the class through K_FindWindowA. A failed claim is stored as -1 and
    // does not stop the window.
    w->instanceFd = ClaimInstance(w->className);
    if (!s.foreground) s.foreground = w;
    // The caller's param is passed as lParam directly, without a structure around it. A procedure
    // that returns -1 refuses the window, which then still gets its WM_DESTROY.
    if (w->proc(w, K_WM_CREATE, 0, reinterpret_cast<K_LPARAM>(param)) == -1) {
        K_DestroyWindow(w);
        return nullptr;
    }
    if (style & K_WS_VISIBLE) K_ShowWindow(w, K_SW_SHOW);
    return w;
}

K_BOOL K_DestroyWindow(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    // A second call, say from the WM_DESTROY handler, finds the flag set and returns 0.
    if (!w || w->destroying) return 0;
    UserState& s = S();
    w->destroying = true;
    // The window is still listed and whole here, and the lock is not held, so the handler may post
    // messages and use its handle.
    w->proc(w, K_WM_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Timers go together with the queued messages under one lock, so no peek can queue a tick
        // for the window in between. A WM_QUIT posted by the handler has no window and stays.
        DropWhere(s.timers, [&](const Timer& t) { return t.hwnd == w; });
        // Messages still queued for the window are dropped, as Windows does.
        DropWhere(s.queue, [&](const QueueEntry& e) { return e.msg.hwnd == w; });
    }
    // From the inside out: the texture belongs to the renderer and the renderer to the SDL window.
    if (w->texture) SDL_DestroyTexture(w->texture);
    if (w->renderer) SDL_DestroyRenderer(w->renderer);
    if (w->sdl) SDL_DestroyWindow(w->sdl);
    // Frees the class's name for other programs.
    if (w->instanceFd >= 0) close(w->instanceFd);
    if (s.foreground == w) s.foreground = nullptr;
    // Once off the list, the handle is refused by AsWindow, so this has to come before the delete.
    s.windows.Erase(static_cast<size_t>(std::find(s.windows.begin(), s.windows.end(), w) - s.windows.begin()));
    w->magic = kDeadMagic;
    delete w;
    return 1;
}

K_BOOL K_IsWindow(K_HWND hwnd) {
    if (hwnd == &g_Foreign) return 1;
    return AsWindow(hwnd) != nullptr;
}

K_BOOL K_IsWindowVisible(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    return w && w->visible;
}

K_BOOL K_SetWindowTextA(K_HWND hwnd, const char* title) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    if (!SetTitle(w, title)) return 0;
    K_Buffer<char> utf8;
    // utf8 holds the converted title and must stay alive until SDL has taken it.
    SDL_SetWindowTitle(w->sdl, HostTitle(w->title, &utf8));
    return 1;
}

// Shows, hides or minimises a window and returns whether it was visible before, not whether the
// call succeeded.
K_BOOL K_ShowWindow(K_HWND hwnd, int command) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    bool was = w->visible;
    switch (command) {
    case K_SW_HIDE:
        SDL_HideWindow(w->sdl);
        w->visible = false;
        // The visible bit in the style is kept in step with the flag, as K_GetWindowLongA returns
        // the style.
        w->style &= ~K_WS_VISIBLE;
        break;
    case K_SW_MINIMIZE:
    // The minimized flag and the WM_SIZE follow when SDL reports the change.
    case K_SW_SHOWMINIMIZED: SDL_MinimizeWindow(w->sdl); break;
    default:
        SDL_ShowWindow(w->sdl);
        if (command == K_SW_RESTORE) SDL_RestoreWindow(w->sdl);
        // Only a window that was hidden needs repainting; showing a visible one again causes no
        // paint.
        if (!was) Invalidate(w);
        w->visible = true;
        w->style |= K_WS_VISIBLE;
        break;
    }
    return was;
}

K_BOOL K_UpdateWindow(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    // Paints at once by calling the procedure, past the queue, and only if something is invalid.
    // The handler clears the flag through K_BeginPaint or K_DefWindowProcA.
    if (w->invalid && w->visible) w->proc(w, K_WM_PAINT, 0, 0);
    return 1;
}

K_BOOL K_InvalidateRect(K_HWND hwnd, const K_RECT* rect, K_BOOL) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    // A null rectangle marks everything. On a window with nothing pending, the rectangle given
    // becomes the whole invalid area.
    if (!rect || !w->invalid) {
        Invalidate(w);
        if (rect) w->invalidRect = *rect;
    } else {
        // Otherwise the area grows to the box around both: 0,0,10,10 with 50,50,60,60 gives
        // 0,0,60,60.
        w->invalidRect.left = std::min(w->invalidRect.left, rect->left);
        w->invalidRect.top = std::min(w->invalidRect.top, rect->top);
        w->invalidRect.right = std::max(w->invalidRect.right, rect->right);
        w->invalidRect.bottom = std::max(w->invalidRect.bottom, rect->bottom);
    }
    return 1;
}

// Leaves the rectangle as it is, because window and client size are the same here.
K_BOOL K_AdjustWindowRectEx(K_RECT* rect, uint32_t, K_BOOL, uint32_t) { return rect != nullptr; }

// Sets the style or extended style, applies it to the host window and returns the old value. Zero
// is returned for a bad handle and for other indexes, but may also be an old style.
int32_t K_SetWindowLongA(K_HWND hwnd, int index, int32_t value) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    uint32_t v = static_cast<uint32_t>(value);
    if (index == K_GWL_STYLE) {
        uint32_t old = w->style;
        // Stored before the show or hide below, because K_ShowWindow changes the visible bit in
        // it.
        w->style = v;
        SDL_SetWindowBordered(w->sdl, (v & K_WS_CAPTION) ? SDL_TRUE : SDL_FALSE);
        SDL_SetWindowResizable(w->sdl, (v & K_WS_THICKFRAME) ? SDL_TRUE : SDL_FALSE);
        if ((v & K_WS_VISIBLE) && !w->visible) K_ShowWindow(w, K_SW_SHOW);
        if (!(v & K_WS_VISIBLE) && w->visible) K_ShowWindow(w, K_SW_HIDE);
        return static_cast<int32_t>(old);
    }
    if (index == K_GWL_EXSTYLE) {
        uint32_t old = w->exStyle;
        w->exStyle = v;
        SDL_SetWindowAlwaysOnTop(w->sdl, (v & K_WS_EX_TOPMOST) ? SDL_TRUE : SDL_FALSE);
        return static_cast<int32_t>(old);
    }
    return 0;
}

int32_t K_GetWindowLongA(K_HWND hwnd, int index) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    if (index == K_GWL_STYLE) return static_cast<int32_t>(w->style);
    if (index == K_GWL_EXSTYLE) return static_cast<int32_t>(w->exStyle);
    return 0;
}

// Moves, sizes, restacks and shows a window as the flags allow. The new values are stored first,
// and WM_MOVE and WM_SIZE then go straight to the procedure, in that order, once all host changes
// are made.
K_BOOL K_SetWindowPos(K_HWND hwnd, K_HWND after, int x, int y, int width, int height, uint32_t flags) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    bool moved = false, sized = false;
    if (!(flags & K_SWP_NOMOVE) && (x != w->x || y != w->y)) {
        w->x = x;
        w->y = y;
        SDL_SetWindowPosition(w->sdl, x, y);
        moved = true;
    }
    // Sizes of zero or less are ignored rather than passed to the host.
    if (!(flags & K_SWP_NOSIZE) && (width != w->w || height != w->h) && width > 0 && height > 0) {
        w->w = width;
        w->h = height;
        SDL_SetWindowSize(w->sdl, width, height);
        sized = true;
    }
    if (!(flags & K_SWP_NOZORDER)) {
        if (after == K_HWND_TOPMOST) {
            // The extended style is kept in step with the host's topmost state.
            w->exStyle |= K_WS_EX_TOPMOST;
            SDL_SetWindowAlwaysOnTop(w->sdl, SDL_TRUE);
        } else if (after == K_HWND_NOTOPMOST) {
            w->exStyle &= ~K_WS_EX_TOPMOST;
            SDL_SetWindowAlwaysOnTop(w->sdl, SDL_FALSE);
        } else if (after == K_HWND_TOP) {
            // A hidden window is not raised.
            if (w->visible) SDL_RaiseWindow(w->sdl);
        }
    }
    if (flags & K_SWP_SHOWWINDOW) K_ShowWindow(w, K_SW_SHOW);
    if (moved) w->proc(w, K_WM_MOVE, 0, K_MAKELPARAM(w->x, w->y));
    // The WM_MOVE handler may have destroyed the window, so the handle is looked up again before w
    // is used.
    if (sized && AsWindow(hwnd)) {
        if (!(flags & K_SWP_NOREDRAW)) Invalidate(w);
        w->proc(w, K_WM_SIZE, K_SIZE_RESTORED, K_MAKELPARAM(w->w, w->h));
    }
    return 1;
}

// Screen coordinates, with right and bottom just past the last pixel.
K_BOOL K_GetWindowRect(K_HWND hwnd, K_RECT* rect) {
    Window* w = AsWindow(hwnd);
    if (!w || !rect) return 0;
    *rect = {w->x, w->y, w->x + w->w, w->y + w->h};
    return 1;
}

K_BOOL K_GetClientRect(K_HWND hwnd, K_RECT* rect) {
    Window* w = AsWindow(hwnd);
    if (!w || !rect) return 0;
    *rect = {0, 0, w->w, w->h};
    return 1;
}

// A window at 100,50 turns the client point 10,20 into 110,70; K_ScreenToClient does the reverse.
K_BOOL K_ClientToScreen(K_HWND hwnd, K_POINT* p) {
    Window* w = AsWindow(hwnd);
    if (!w || !p) return 0;
    p->x += w->x;
    p->y += w->y;
    return 1;
}

K_BOOL K_ScreenToClient(K_HWND hwnd, K_POINT* p) {
    Window* w = AsWindow(hwnd);
    if (!w || !p) return 0;
    p->x -= w->x;
    p->y -= w->y;
    return 1;
}

// ================================================================ foreground
K_BOOL K_SetForegroundWindow(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    // A hidden window cannot take the host's focus and is only recorded as the foreground one.
    if (w->visible) {
        SDL_RaiseWindow(w->sdl);
        SDL_SetWindowInputFocus(w->sdl);
    }
    // Recorded at once, without waiting for SDL's focus event, so a K_GetForegroundWindow right
    // after gives this window.
    S().foreground = w;
    return 1;
}

// Null after this program's foreground window has lost the focus or been destroyed.
K_HWND K_GetForegroundWindow() { return S().foreground; }

K_BOOL K_BringWindowToTop(K_HWND hwnd) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    if (w->visible) SDL_RaiseWindow(w->sdl);
    return 1;
}

K_BOOL K_SetActiveWindow(K_HWND hwnd) { return K_SetForegroundWindow(hwnd); }

uint32_t K_GetWindowThreadProcessId(K_HWND hwnd, uint32_t* processId) {
    Window* w = AsWindow(hwnd);
    // Windows found in other programs are not in the list, so they give 0 for both the process and
    // the thread.
    if (processId) *processId = w ? static_cast<uint32_t>(getpid()) : 0;
    return w ? w->thread : 0;
}

// There is nothing to attach, as the key table and the foreground window are already shared.
K_BOOL K_AttachThreadInput(uint32_t, uint32_t, K_BOOL) { return 1; }

// Searches this program's windows by class and title, where null matches anything, and then asks
// whether another program holds the class.
K_HWND K_FindWindowA(const char* className, const char* title) {
    UserState& s = S();
    bool ownClaim = false;
    for (Window* w : s.windows) {
        if (w->magic != kWindowMagic || w->destroying) continue;
        if (className && std::strcmp(w->className, className) != 0) continue;
        // Noted before the title is compared: if only the title differs, the name is held by this
        // program, and testing it would wrongly report another one.
        if (w->instanceFd >= 0) ownClaim = true;
        if (title && std::strcmp(w->title.data(), title) != 0) continue;
        return w;
    }
    // Another program's window is known by class only.
    if (className && !ownClaim && InstanceClaimedElsewhere(className)) return &g_Foreign;
    return nullptr;
}

// ================================================================ message queue
K_BOOL K_PeekMessageA(K_MSG* msg, K_HWND hwnd, uint32_t fmin, uint32_t fmax, uint32_t remove) {
    UserState& s = S();
    // Comes before the lock is taken, because translating events posts messages and Post locks.
    PumpHost();
    uint32_t thread = K_GetCurrentThreadId();
    QueueEntry taken;
    bool found = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        uint32_t now = NowMs();
        for (Timer& t : s.timers) {
            // The signed difference survives the counter's wrap: with now 0xFFFFFFF0 and due 0x10
            // it is -32, so the timer is not due for another 32 ms.
            if (t.thread != thread || t.pending || static_cast<int32_t>(now - t.due) < 0) continue;
            QueueEntry e{};
            e.msg = {t.hwnd, K_WM_TIMER, t.id, reinterpret_cast<K_LPARAM>(t.proc), now, {s.mouseX, s.mouseY}};
            e.thread = thread;
            // If the queue is full, pending stays false and the next peek tries again.
            t.pending = Enqueue(s.queue, s.queue.size(), e);
        }
        for (size_t i = 0; i < s.queue.size(); ++i) {
            QueueEntry* it = &s.queue[i];
            // Entries that do not fit are passed over and keep their place, so the order within a
            // thread holds.
            if (!Matches(*it, thread, hwnd, fmin, fmax)) continue;
            taken = *it;
            found = true;
            if (remove & K_PM_REMOVE) {
                if (it->msg.message == K_WM_TIMER)
                    for (Timer& t : s.timers)
                        if (t.hwnd == it->msg.hwnd && t.id == it->msg.wParam) {
                            // The next tick is counted from when this one is taken, so a late
                            // program gets no burst of missed ticks.
                            t.pending = false;
                            t.due = now + t.interval;
                        }
                s.queue.Erase(i);
            }
            break;
        }
    }
    if (!found) {
        // Painting comes when nothing else is waiting.
        bool wantPaint = !fmin && !fmax;
        // With a filter, painting is offered only if WM_PAINT lies within it.
        if (!wantPaint) wantPaint = K_WM_PAINT >= fmin && K_WM_PAINT <= fmax;
        for (Window* w : s.windows) {
            if (!wantPaint) break;
            if (w->magic != kWindowMagic || w->thread != thread || !w->invalid || !w->visible) continue;
            if (hwnd && hwnd != w) continue;
            *msg = {w, K_WM_PAINT, 0, 0, NowMs(), {s.mouseX, s.mouseY}};
            // The window stays invalid until its paint is handled, so the same WM_PAINT comes
            // again if the program neither begins painting nor passes it to K_DefWindowProcA.
            return 1;
        }
        return 0;
    }
    // The composition texts change only when the message is really taken, so
    // K_ImmGetCompositionStringA answers for the message in hand and not for later ones still
    // queued.
    if ((remove & K_PM_REMOVE) && taken.msg.message == K_WM_IME_COMPOSITION) {
        if (taken.msg.lParam & K_GCS_RESULTSTR) s.resultText = taken.payload;
        if (taken.msg.lParam & K_GCS_COMPSTR) {
            s.compText = taken.payload;
            s.compCursor = taken.cursor;
        }
    }
    if ((remove & K_PM_REMOVE) && taken.msg.message == K_WM_CLOSE) {
        // From here on a new close request may be posted.
        if (Window* w = AsWindow(taken.msg.hwnd)) w->closePosted = false;
    }
    *msg = taken.msg;
    return 1;
}

// Makes WM_CHAR for control characters only; printable text arrives through SDL's text events, and
// making it here too would double it.
K_BOOL K_TranslateMessage(const K_MSG* msg) {
    if (!msg || msg->message != K_WM_KEYDOWN) return 0;
    int vk = static_cast<int>(msg->wParam);
    int ch = 0;
    // Enter, backspace, tab and escape have fixed codes, and Ctrl with a letter gives its place in
    // the alphabet: Ctrl+C is 'C' - 'A' + 1 = 3.
    if (vk == K_VK_RETURN) ch = 13;
    else if (vk == K_VK_BACK) ch = 8;
    else if (vk == K_VK_TAB) ch = 9;
    else if (vk == K_VK_ESCAPE) ch = 27;
    else if ((S().keys[K_VK_CONTROL] & 0x80) && vk >= 'A' && vk <= 'Z') ch = vk - 'A' + 1;
    if (!ch) return 0;
    Window* w = AsWindow(msg->hwnd);
    if (!w) return 0;
    // The character goes to the front, as Windows delivers it next.
    QueueEntry e{};
    e.msg = {w, K_WM_CHAR, static_cast<K_WPARAM>(ch), msg->lParam, msg->time, msg->pt};
    // Built and queued by hand instead of through Post, which only adds at the end.
    e.thread = w->thread;
    std::lock_guard<std::mutex> g(S().lock);
    return Enqueue(S().queue, 0, e) ? 1 : 0;
}

K_LRESULT K_DispatchMessageA(const K_MSG* msg) {
    if (!msg) return 0;
    // A timer with a callback carries it in lParam and bypasses the window, which also makes
    // timers without a window work.
    if (msg->message == K_WM_TIMER && msg->lParam) {
        reinterpret_cast<K_TIMERPROC>(msg->lParam)(msg->hwnd, K_WM_TIMER, msg->wParam, msg->time);
        return 0;
    }
    Window* w = AsWindow(msg->hwnd);
    // A message for a window destroyed in the meantime is dropped.
    if (!w) return 0;
    return w->proc(w, msg->message, msg->wParam, msg->lParam);
}

K_BOOL K_PostMessageA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    Window* w = AsWindow(hwnd);
    // A null handle posts to the calling thread; any other handle must be a live window.
    if (hwnd && !w) return 0;
    return Post(w, message, wParam, lParam) ? 1 : 0;
}

// Calls the procedure directly on the calling thread, ahead of whatever is queued, and returns its
// result.
K_LRESULT K_SendMessageA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    return w->proc(w, message, wParam, lParam);
}

// Queued like any other message, so those posted earlier to the thread are read before it.
void K_PostQuitMessage(int exitCode) { Post(nullptr, K_WM_QUIT, static_cast<K_WPARAM>(exitCode), 0); }

K_LRESULT K_DefWindowProcA(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    switch (message) {
    // The handle is dead after this.
    case K_WM_CLOSE: K_DestroyWindow(w); return 0;
    case K_WM_SYSCOMMAND:
        // The low four bits are masked off before the command is compared.
        if ((wParam & 0xFFF0) == K_SC_CLOSE) K_PostMessageA(w, K_WM_CLOSE, 0, 0);
        return 0;
    case K_WM_SYSKEYDOWN:
        // Posts a command that comes back as WM_SYSCOMMAND and then leads to WM_CLOSE, so a
        // program can step in at each stage.
        if (wParam == 0x73 && (S().keys[K_VK_MENU] & 0x80)) K_PostMessageA(w, K_WM_SYSCOMMAND, K_SC_CLOSE, 0);
        return 0;
    case K_WM_SETCURSOR: K_SetCursor(w->cursor); return 1;
    case K_WM_NCHITTEST: return K_HTCLIENT;
    // Clears the invalid mark for a program that does not paint; otherwise K_PeekMessageA would
    // offer the same WM_PAINT over and over.
    case K_WM_PAINT: w->invalid = false; return 0;
    default: return 0;
    }
}

uintptr_t K_SetTimer(K_HWND hwnd, uintptr_t id, uint32_t milliseconds, K_TIMERPROC proc) {
    UserState& s = S();
    // Must come before the cast below, which takes the handle as a checked window.
    if (hwnd && !AsWindow(hwnd)) return 0;
    std::lock_guard<std::mutex> g(s.lock);
    // Without a window the caller's id is ignored and a fresh one returned, which K_KillTimer then
    // needs.
    if (!hwnd) id = s.nextTimerId++;
    uint32_t thread = hwnd ? static_cast<Window*>(hwnd)->thread : K_GetCurrentThreadId();
    for (Timer& t : s.timers)
        if (t.hwnd == hwnd && t.id == id) {
            // Setting the same timer again changes it and restarts its wait instead of adding a
            // second one. A tick already queued stays there.
            t.interval = milliseconds;
            t.due = NowMs() + milliseconds;
            t.proc = proc;
            return id;
        }
    if (!s.timers.Push({hwnd, id, milliseconds, NowMs() + milliseconds, proc, thread, false})) return 0;
    return id;
}

K_BOOL K_KillTimer(K_HWND hwnd, uintptr_t id) {
    UserState& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    for (size_t i = 0; i < s.timers.size(); ++i)
        if (s.timers[i].hwnd == hwnd && s.timers[i].id == id) {
            s.timers.Erase(i);
            // A tick already queued goes too, so none is delivered after the timer has been
            // killed.
            DropWhere(s.queue, [&](const QueueEntry& e) {
                return e.msg.message == K_WM_TIMER && e.msg.hwnd == hwnd && e.msg.wParam == id;
            });
            return 1;
        }
    return 0;
}

// ================================================================ painting
K_HDC K_BeginPaint(K_HWND hwnd, K_PAINTSTRUCT* ps) {
    Window* w = AsWindow(hwnd);
    if (!w || !ps) return nullptr;
    // The window stands for its own painting context.
    ps->hdc = reinterpret_cast<K_HDC>(w);
    ps->erase = 0;
    // With nothing invalid the rectangle is empty.
    ps->paint = w->invalid ? w->invalidRect : K_RECT{0, 0, 0, 0};
    // Cleared before the program draws, so an area marked during painting brings another WM_PAINT.
    w->invalid = false;
    return ps->hdc;
}

K_BOOL K_EndPaint(K_HWND hwnd, const K_PAINTSTRUCT*) { return AsWindow(hwnd) != nullptr; }

static SDL_Renderer* RendererOf(Window* w) {
    // Made at the first use and kept until the window is destroyed; a failure is tried again on
    // the next call.
    if (!w->renderer) w->renderer = SDL_CreateRenderer(w->sdl, -1, SDL_RENDERER_SOFTWARE);
    return w->renderer;
}

// Fills a rectangle with a colour and shows it at once. In 0xRRGGBB, 0xFF8000 is red 255, green
// 128, blue 0.
K_BOOL K_FillWindowRect(K_HWND hwnd, const K_RECT* rect, uint32_t xrgb) {
    Window* w = AsWindow(hwnd);
    if (!w || !rect) return 0;
    SDL_Renderer* r = RendererOf(w);
    if (!r) return 0;
    SDL_Rect rc{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
    SDL_SetRenderDrawColor(r, (xrgb >> 16) & 0xFF, (xrgb >> 8) & 0xFF, xrgb & 0xFF, 0xFF);
    SDL_RenderFillRect(r, &rc);
    SDL_RenderPresent(r);
    return 1;
}

// The largest rectangle of the picture's aspect in an output of ow x oh,
// centred.
static SDL_Rect AspectPlace(int ow, int oh, int width, int height) {
    SDL_Rect place = {0, 0, ow, oh};
    // Compares the two aspects by cross multiplication in 64 bits, without rounding or overflow.
    // For 640x480 in 1920x1080, 921600 > 691200, so the width becomes 1440 and x 240.
    if (static_cast<int64_t>(ow) * height > static_cast<int64_t>(oh) * width) {
        place.w = static_cast<int>(static_cast<int64_t>(oh) * width / height);
        place.x = (ow - place.w) / 2;
    } else {
        // The picture is relatively wider: 640x480 in 800x800 gives a height of 600 and y 100.
        place.h = static_cast<int>(static_cast<int64_t>(ow) * height / width);
        place.y = (oh - place.h) / 2;
    }
    return place;
}

bool K_FramePlacement(void* window, int outputWidth, int outputHeight, int width, int height, K_RECT* place) {
    Window* w = AsWindow(window);
    // False means the picture fills the whole output; place is then left untouched. Only windows
    // with a sizing frame keep the aspect.
    if (!w || !(w->style & K_WS_THICKFRAME) || outputWidth <= 0 || outputHeight <= 0 || width <= 0 || height <= 0)
        return false;
    const SDL_Rect r = AspectPlace(outputWidth, outputHeight, width, height);
    *place = {r.x, r.y, r.x + r.w, r.y + r.h};
    return true;
}

int K_PresentToWindow(void* window, const uint32_t* xrgb, int width, int height, int pitchPixels) {
    Window* w = AsWindow(window);
    // The pitch is counted in pixels and may exceed the width, for rows with padding.
    if (!w || !xrgb || width <= 0 || height <= 0 || pitchPixels < width) return -1;
    SDL_Renderer* r = RendererOf(w);
    if (!r) return -1;
    // A new picture size needs a new texture. After a failure the texture is null, so the next
    // call tries again.
    if (!w->texture || w->texW != width || w->texH != height) {
        if (w->texture) SDL_DestroyTexture(w->texture);
        w->texture = SDL_CreateTexture(r, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
        w->texW = width;
        w->texH = height;
        if (!w->texture) return -1;
    }
    // SDL wants the pitch in bytes, at 4 bytes per pixel.
    if (SDL_UpdateTexture(w->texture, nullptr, xrgb, pitchPixels * 4) != 0) return -1;
    // A window with a sizing frame shows the picture as large as its aspect
    // allows, centred between black bars; other windows are filled by it.
    int ow = 0, oh = 0;
    K_RECT kept{};
    // If the output size cannot be read, the picture fills the window.
    const bool keepAspect =
        SDL_GetRendererOutputSize(r, &ow, &oh) == 0 && K_FramePlacement(window, ow, oh, width, height, &kept);
    SDL_Rect place = {kept.left, kept.top, kept.right - kept.left, kept.bottom - kept.top};
    if (keepAspect) {
        // Only the bars need clearing, so this is skipped when the picture covers everything.
        SDL_SetRenderDrawColor(r, 0, 0, 0, 0xFF);
        SDL_RenderClear(r);
    }
    // A null target stretches the picture over the whole output.
    SDL_RenderCopy(r, w->texture, nullptr, keepAspect ? &place : nullptr);
    SDL_RenderPresent(r);
    return 0;
}

// Reads back what was drawn. It fails when nothing has been drawn yet, as it does not create a
// renderer; out must hold width times height pixels without padding.
int K_ReadWindowPixels(void* window, uint32_t* out, int width, int height) {
    Window* w = AsWindow(window);
    if (!w || !out || !w->renderer) return -1;
    SDL_Rect rc{0, 0, width, height};
    return SDL_RenderReadPixels(w->renderer, &rc, SDL_PIXELFORMAT_RGB888, out, width * 4) == 0 ? 0 : -1;
}

// ================================================================ cursor
int K_ShowCursor(K_BOOL show) {
    UserState& s = S();
    s.cursorCount += show ? 1 : -1;
    ApplyCursor();
    return s.cursorCount;
}

// Null hides the cursor and any other handle shows the host's, whatever its shape. The result only
// tells whether a cursor was set before: the arrow or null.
K_HCURSOR K_SetCursor(K_HCURSOR cursor) {
    UserState& s = S();
    K_HCURSOR old = s.cursorRemoved ? nullptr : &g_ArrowCursor;
    s.cursorRemoved = cursor == nullptr;
    ApplyCursor();
    return old;
}

K_BOOL K_GetCursorPos(K_POINT* p) {
    if (!p) return 0;
    UserState& s = S();
    PumpHost();
    // No mouse event has come yet, so the stored position means nothing and SDL is asked instead.
    if (!s.mouseKnown && s.videoUp) {
        int x = 0, y = 0;
        SDL_GetGlobalMouseState(&x, &y);
        *p = {x, y};
        return 1;
    }
    *p = {s.mouseX, s.mouseY};
    return 1;
}

// ================================================================ metrics and display settings
int K_GetSystemMetrics(int index) {
    // Starts the video if needed, as programs may ask for the screen size before they have a
    // window. Failures and unknown indexes give 0.
    if (K_EnsureHostVideo() != 0) return 0;
    SDL_DisplayMode m;
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) return 0;
    if (index == K_SM_CXSCREEN) return m.w;
    if (index == K_SM_CYSCREEN) return m.h;
    return 0;
}

int K_GetDesktopDepth() {
    if (K_EnsureHostVideo() != 0) return 0;
    SDL_DisplayMode m;
    if (SDL_GetDesktopDisplayMode(0, &m) != 0) return 0;
    // Counts storage, so a format with 24 colour bits in 4 bytes gives 32.
    return SDL_BYTESPERPIXEL(m.format) * 8;
}

K_BOOL K_EnumDisplaySettingsA(const char*, uint32_t modeNumber, K_DEVMODEA* mode) {
    if (!mode) return 0;
    UserState& s = S();
    DisplayMode d{};
    if (modeNumber == K_ENUM_CURRENT_SETTINGS) {
        // After a mode change this reports the mode set, with the depth the program asked for.
        if (s.fullScreenMode) {
            d = s.current;
        } else {
            if (K_EnsureHostVideo() != 0) return 0;
            SDL_DisplayMode m;
            if (SDL_GetDesktopDisplayMode(0, &m) != 0) return 0;
            d = {static_cast<uint32_t>(SDL_BYTESPERPIXEL(m.format) * 8), static_cast<uint32_t>(m.w),
                 static_cast<uint32_t>(m.h), static_cast<uint32_t>(m.refresh_rate)};
        }
    } else {
        K_Buffer<DisplayMode> modes;
        // The list is built anew for each number, and the first number past its end returns 0,
        // which ends a program's enumeration.
        if (!DisplayModes(&modes) || modeNumber >= modes.size()) return 0;
        d = modes[modeNumber];
    }
    mode->fields = K_DM_BITSPERPEL | K_DM_PELSWIDTH | K_DM_PELSHEIGHT | K_DM_DISPLAYFREQUENCY;
    mode->bitsPerPel = d.bits;
    mode->pelsWidth = d.w;
    mode->pelsHeight = d.h;
    mode->displayFrequency = d.hz;
    return 1;
}

int32_t K_ChangeDisplaySettingsA(const K_DEVMODEA* mode, uint32_t) {
    UserState& s = S();
    if (K_EnsureHostVideo() != 0) return K_DISP_CHANGE_FAILED;
    Window* main = nullptr;
    // The first window not being destroyed is the one taken to full screen.
    for (Window* w : s.windows)
        if (w->magic == kWindowMagic && !w->destroying) {
            main = w;
            break;
        }
    SDL_DisplayMode desk;
    if (SDL_GetDesktopDisplayMode(0, &desk) != 0) return K_DISP_CHANGE_FAILED;
    // A null mode goes back to the desktop. The windows are told even if no mode had been set.
    if (!mode) {
        if (s.fullScreenMode && main) SDL_SetWindowFullscreen(main->sdl, 0);
        s.fullScreenMode = false;
        PostDisplayChange(SDL_BYTESPERPIXEL(desk.format) * 8, desk.w, desk.h);
        return K_DISP_CHANGE_SUCCESSFUL;
    }
    // The depth is not asked of the host; it is only remembered in s.current below.
    SDL_DisplayMode want{};
    want.w = static_cast<int>(mode->pelsWidth);
    want.h = static_cast<int>(mode->pelsHeight);
    want.refresh_rate = (mode->fields & K_DM_DISPLAYFREQUENCY) ? static_cast<int>(mode->displayFrequency) : 0;
    SDL_DisplayMode got;
    // SDL may offer a larger mode when the size is missing, which counts as a bad mode here. A
    // different refresh rate is accepted.
    if (!SDL_GetClosestDisplayMode(0, &want, &got) || got.w != want.w || got.h != want.h) return K_DISP_CHANGE_BADMODE;
    // Without a window the mode is only recorded and announced.
    if (main) {
        SDL_SetWindowDisplayMode(main->sdl, &got);
        if (SDL_SetWindowFullscreen(main->sdl, SDL_WINDOW_FULLSCREEN) != 0) return K_DISP_CHANGE_FAILED;
    }
    s.fullScreenMode = true;
    s.current = {(mode->fields & K_DM_BITSPERPEL) ? mode->bitsPerPel : SDL_BYTESPERPIXEL(desk.format) * 8u,
                 static_cast<uint32_t>(got.w), static_cast<uint32_t>(got.h), static_cast<uint32_t>(got.refresh_rate)};
    PostDisplayChange(s.current.bits, got.w, got.h);
    return K_DISP_CHANGE_SUCCESSFUL;
}

K_BOOL K_SystemParametersInfoA(uint32_t action, uint32_t param, void* data, uint32_t) {
    UserState& s = S();
    switch (action) {
    case K_SPI_GETSCREENSAVEACTIVE:
        if (!data) return 0;
        *static_cast<K_BOOL*>(data) = s.screenSaverOn ? 1 : 0;
        return 1;
    case K_SPI_SETSCREENSAVEACTIVE:
        s.screenSaverOn = param != 0;
        // Before the video is up the choice is only stored; K_EnsureHostVideo applies it.
        if (s.videoUp) {
            if (s.screenSaverOn) SDL_EnableScreenSaver();
            else SDL_DisableScreenSaver();
        }
        return 1;
    case K_SPI_GETFOREGROUNDLOCKTIMEOUT:
        if (!data) return 0;
        *static_cast<uint32_t*>(data) = s.foregroundLockTimeout;
        return 1;
    case K_SPI_SETFOREGROUNDLOCKTIMEOUT:
        // The new value is carried in the pointer argument itself, while the query above writes
        // through it. The timeout is only kept and given back.
        s.foregroundLockTimeout = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
        return 1;
    default: return 0;
    }
}

// ================================================================ input method
K_BOOL K_WINNLSEnableIME(K_HWND hwnd, K_BOOL enable) {
    Window* w = AsWindow(hwnd);
    if (!w) return 0;
    K_BOOL old = w->imeEnabled ? 1 : 0;
    w->imeEnabled = enable != 0;
    // A composition in progress is dropped without an end message, and typed text then arrives as
    // WM_CHAR.
    if (!w->imeEnabled) S().composing = false;
    return old;
}

// The window stands for its own input context, so there is nothing to free on release.
K_HIMC K_ImmGetContext(K_HWND hwnd) { return AsWindow(hwnd) ? hwnd : nullptr; }
K_BOOL K_ImmReleaseContext(K_HWND, K_HIMC) { return 1; }

int32_t K_ImmGetCompositionStringA(K_HIMC context, uint32_t index, void* buffer, uint32_t size) {
    if (!AsWindow(context)) return -1;
    UserState& s = S();
    ImeText data{};
    switch (index) {
    case K_GCS_COMPSTR: data = s.compText; break;
    case K_GCS_RESULTSTR: data = s.resultText; break;
    // Only the length is set; the zero bytes of data are the attributes.
    case K_GCS_COMPATTR: data.length = s.compText.length; break;  // every byte is still being input
    case K_GCS_COMPCLAUSE:
        // The whole text is one clause, given by its start and end offsets: for 6 bytes of text
        // that is 0 and 6, 8 bytes in all.
        if (s.compText.length != 0) {
            uint32_t clause[2] = {0, s.compText.length};
            std::memcpy(data.bytes, clause, sizeof clause);
            data.length = sizeof clause;
        }
        break;
    // The cursor is the return value itself and is not written to the buffer.
    case K_GCS_CURSORPOS: return s.compCursor;
    default: return -1;
    }
    // Asks for the length only, so that a caller can size its buffer.
    if (size == 0 || !buffer) return static_cast<int32_t>(data.length);
    // A smaller buffer gets the first bytes, and no terminator is added.
    uint32_t n = std::min<uint32_t>(size, data.length);
    std::memcpy(buffer, data.bytes, n);
    return static_cast<int32_t>(n);
}

// There is no candidate list to offer; 0 says so.
uint32_t K_ImmGetCandidateListA(K_HIMC, uint32_t, void*, uint32_t) { return 0; }

// Open means that the input method is enabled for the window, not that a composition is under way.
K_BOOL K_ImmGetOpenStatus(K_HIMC context) {
    Window* w = AsWindow(context);
    return w && w->imeEnabled;
}
