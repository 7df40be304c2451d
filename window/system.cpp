// System information, clocks, paths, the character buffer and the input
// method messages.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file/file.h"
#include "platform/kernel/kernel.h"
#include "window/window.h"

// Gathers processor, system and timer facts into g_SystemInfo, and those facts then decide which
// time source the microsecond clock reads. Path functions for char and char16_t share one set of
// templates, which walk text a character at a time and write into buffers of 260 units. Typed
// bytes go through the ring g_CharBuffer: the window procedure and the input method handler push,
// and GetInputChar takes them out in order. HandleImeMessage keeps the composition text and
// candidate list in g_KeyInput, whose list memory is owned here until it is freed on close, on
// InitCharBuffer or at shut-down.
SystemInfo g_SystemInfo = {};
CharBuffer g_CharBuffer = {};
KeyInputState g_KeyInput = {};

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kHasCpuid = true;
// Fills r in the order EAX, EBX, ECX, EDX, which the bit tests and vendor copy in
// LogSystemInformation depend on. ECX is set to 0 because some leaves read it as a sub-leaf
// number.
void Cpuid(uint32_t leaf, uint32_t r[4]) {
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0));
}
uint64_t ReadCycleCounter() {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
#else
constexpr bool kHasCpuid = false;
void Cpuid(uint32_t, uint32_t r[4]) { r[0] = r[1] = r[2] = r[3] = 0; }
uint64_t ReadCycleCounter() { return 0; }
#endif

// The processor clock is counted over at least 100 ms of the millisecond
// clock. InitLibrary opens that span as the log opens, so the desktop check
// and the first lines run inside it rather than before it; the counter and
// the millisecond clock both run on whatever the thread does meanwhile.
struct ClockMeasurement {
    bool open;
    uint64_t cycles;
    int milliseconds;
};
ClockMeasurement g_ClockMeasurement = {};

// Converts through a 128-bit product, because ticks * 1000000 passes 64 bits once ticks exceeds
// about 1.8e13, which a 3 GHz counter reaches in under two hours. For example, 25000000 ticks at
// 10000000 per second give 2500000 microseconds. A zero rate gives 0 instead of a division by
// zero.
uint64_t ScaleToMicroseconds(uint64_t ticks, uint64_t perSecond) {
    if (perSecond == 0) return 0;
    UInt128 product, quotient;
    Mul64To128(ticks, 1000000u, &product);
    Div128By64(&product, perSecond, &quotient);
    return quotient.low;
}

// Writes a formatted line exactly as given (the text carries its own line feed).
void LogWritef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWritef(const char* format, ...) {
    // Longer text is cut to 1023 bytes plus the terminator, and a line feed at its end is then
    // lost with the rest.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    LogWrite(buffer);
}

// ---------------------------------------------------------------- path helpers for both widths
template <typename C>
struct PathText;

// For char, what counts as a lead byte depends on g_CharSet, so the same bytes can split
// differently under another character set. SetProcessDefaults gives it a value when the program
// chose none.
template <>
struct PathText<char> {
    static bool Lead(const char* p) { return IsLeadByte(p, g_CharSet) != 0; }
    static void CurrentDir(char* out) {
        out[0] = '\0';
        StreamGetDir(out);
        out[259] = '\0';
    }
};

// For char16_t, a high surrogate is the lead unit. The current directory is fetched as bytes and
// converted from the ANSI code page, and a failed conversion leaves an empty string.
template <>
struct PathText<char16_t> {
    static bool Lead(const char16_t* p) { return *p >= 0xD800 && *p <= 0xDBFF; }
    static void CurrentDir(char16_t* out) {
        char dir[260] = {};
        StreamGetDir(dir);
        dir[259] = '\0';
        out[0] = 0;
        if (K_MultiByteToWideChar(K_CP_ACP, 0, dir, -1, out, 260) <= 0) out[0] = 0;
        out[259] = 0;
    }
};

template <typename C>
bool IsSep(C c) {
    return c == C('\\') || c == C('/');
}

template <typename C>
size_t Len(const C* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Counts the terminator, so text holds at most 259 units. Append relies on this size without being
// told the real one, so every output buffer handed to the path functions needs 260 units.
constexpr size_t kPathMax = 260;

// Appends within the 260-unit buffer.
template <typename C>
void Append(C* out, const C* src, size_t n) {
    size_t len = Len(out);
    // Cuts n to what still fits in front of the terminator. With 250 units in out and 20 to add, n
    // becomes 9 and the text ends at 259.
    if (len + n > kPathMax - 1) n = len < kPathMax - 1 ? kPathMax - 1 - len : 0;
    for (size_t i = 0; i < n; ++i) out[len + i] = src[i];
    out[len + n] = 0;
}

template <typename C>
void Copy(C* out, const C* src) {
    // Emptying out first means src must not be the same buffer, or the text would be gone before
    // it is measured.
    out[0] = 0;
    Append(out, src, Len(src));
}

// Step over one character (two units for a lead unit followed by a trail).
template <typename C>
const C* Next(const C* p) {
    // The trail byte of a CP932 character can have the value of a backslash, so walking by single
    // bytes would find separators inside characters. The test of p[1] keeps a lone lead unit at
    // the end from carrying the walk past the terminator.
    if (PathText<C>::Lead(p) && p[1]) return p + 2;
    return p + 1;
}

// Drops the last component of out, never past a ':'.
template <typename C>
void DropLast(C* out) {
    long lastSep = -1, lastColon = -1;
    for (const C* p = out; *p; p = Next(p)) {
        if (IsSep(*p)) lastSep = p - out;
        if (*p == C(':')) lastColon = p - out;
    }
    if (lastSep >= 0 && lastSep > lastColon) out[lastSep] = 0;
}

// Builds the start of the path from one of four forms, then adds the components one at a time,
// each with a backslash in front. With current "C:\w", "a\..\b" grows to "C:\w\a", drops back to
// "C:\w" and ends as "C:\w\b". A null path yields current unchanged. The output is emptied before
// path is read, so the two must be separate buffers.
template <typename C>
int MakeFullPathT(const C* path, C* out, const C* current) {
    C cur[kPathMax];
    if (!current) {
        PathText<C>::CurrentDir(cur);
        current = cur;
    }
    if (!path) {
        Copy(out, current);
        return 0;
    }
    const C backslash[1] = {C('\\')};
    const C* p = path;
    out[0] = 0;
    if (IsSep(p[0]) && IsSep(p[1])) {
        Append(out, backslash, 1);  // network name: "\" and one more separator follow
        p += 1;
    } else if (IsSep(p[0])) {
        // A path from the root borrows just the drive of current: "\x" with current "D:\work"
        // becomes "D:\x".
        Append(out, current, Len(current) < 2 ? Len(current) : 2);
        p += 1;
    } else if (p[0] && p[1] == C(':')) {
        Append(out, p, 2);
        p += 2;
        if (IsSep(*p)) ++p;
    } else {
        Copy(out, current);
        size_t n = Len(out);
        // Without its trailing separator (stepping over two-unit characters).
        const C* last = nullptr;
        for (const C* q = out; *q; q = Next(q)) last = q;
        // The separator goes because each component brings its own; "C:\" becomes "C:" here.
        // Comparing the position of last with n - 1 makes sure that the final unit is a whole
        // character.
        if (last && IsSep(*last) && static_cast<size_t>(last - out) == n - 1) out[n - 1] = 0;
    }
    while (*p) {
        const C* start = p;
        while (*p && !IsSep(*p)) p = Next(p);
        size_t n = static_cast<size_t>(p - start);
        if (*p == 0) {
            // The last component is kept as it is, dots included.
            if (n) {
                Append(out, backslash, 1);
                Append(out, start, n);
            }
            break;
        }
        ++p;
        if (n == 0) continue;
        if (n == 1 && start[0] == C('.')) continue;
        if (n == 2 && start[0] == C('.') && start[1] == C('.')) {
            DropLast(out);
            continue;
        }
        Append(out, backslash, 1);
        Append(out, start, n);
    }
    return 0;
}

// The directory comes back without its closing separator: "a\b\c.txt" gives "a\b" and "c.txt".
// With no separator the directory is empty and the whole path is the file name. Either output may
// be null.
template <typename C>
int SplitPathT(const C* path, C* fileName, C* directory) {
    const C* lastSep = nullptr;
    for (const C* p = path; *p; p = Next(p))
        if (IsSep(*p) || *p == C(':')) lastSep = p;
    if (!lastSep) {
        if (directory) directory[0] = 0;
        if (fileName) Copy(fileName, path);
        return 0;
    }
    if (directory) {
        directory[0] = 0;
        Append(directory, path, static_cast<size_t>(lastSep - path));
    }
    if (fileName) Copy(fileName, lastSep + 1);
    return 0;
}

// Length of the root: the drive ("C:") or the network prefix with its first name.
template <typename C>
size_t RootLength(const C* p) {
    if (IsSep(p[0]) && IsSep(p[1])) {
        const C* q = p + 2;
        while (*q && !IsSep(*q)) q = Next(q);
        return static_cast<size_t>(q - p);
    }
    if (p[0] && p[1] == C(':')) return 2;
    return 0;
}

template <typename C>
const C* NextComponent(const C* p, size_t* n) {
    while (IsSep(*p)) ++p;
    const C* start = p;
    while (*p && !IsSep(*p)) p = Next(p);
    *n = static_cast<size_t>(p - start);
    return start;
}

// Makes both paths full, skips the leading components they share, writes "..\" for each one left
// in base, then adds what is left of the directory and the file name. For "C:\a\b\f.txt" seen from
// "C:\a\c", "a" is shared, "c" gives "..\" and the result is "..\b\f.txt". Comparison is unit by
// unit, so letters that differ in case count as different.
template <typename C>
int MakeRelativePathT(const C* path, const C* base, C* out) {
    C full[kPathMax], file[kPathMax], dir[kPathMax], baseFull[kPathMax];
    MakeFullPathT<C>(path, full, nullptr);
    SplitPathT<C>(full, file, dir);
    MakeFullPathT<C>(base, baseFull, nullptr);
    size_t bl = Len(baseFull);
    if (bl && IsSep(baseFull[bl - 1])) baseFull[bl - 1] = 0;

    size_t rd = RootLength(dir), rb = RootLength(baseFull);
    bool sameRoot = rd == rb;
    for (size_t i = 0; sameRoot && i < rd; ++i) sameRoot = dir[i] == baseFull[i];
    // No relative path leads from one drive or network name to another, so the full path is
    // returned.
    if (!sameRoot) {
        Copy(out, full);
        return 0;
    }
    const C* pd = dir + rd;
    const C* pb = baseFull + rb;
    for (;;) {
        size_t nd, nb;
        const C* cd = NextComponent(pd, &nd);
        const C* cb = NextComponent(pb, &nb);
        if (nd == 0 || nb == 0 || nd != nb) break;
        bool equal = true;
        for (size_t i = 0; equal && i < nd; ++i) equal = cd[i] == cb[i];
        if (!equal) break;
        pd = cd + nd;
        pb = cb + nb;
    }
    size_t nd, nb;
    NextComponent(pd, &nd);
    NextComponent(pb, &nb);
    out[0] = 0;
    if (nd == 0 && nb == 0) {
        Copy(out, file);
        return 0;
    }
    const C up[3] = {C('.'), C('.'), C('\\')};
    const C backslash[1] = {C('\\')};
    for (;;) {
        const C* c = NextComponent(pb, &nb);
        if (nb == 0) break;
        Append(out, up, 3);
        pb = c + nb;
    }
    bool first = true;
    for (;;) {
        const C* c = NextComponent(pd, &nd);
        if (nd == 0) break;
        if (!first) Append(out, backslash, 1);
        Append(out, c, nd);
        first = false;
        pd = c + nd;
    }
    Append(out, backslash, 1);
    Append(out, file, Len(file));
    return 0;
}

}  // namespace

// ================================================================ system information
void BeginProcessorClockMeasurement() { g_ClockMeasurement = {true, ReadCycleCounter(), GetNowMilliseconds()}; }

// Fills g_SystemInfo and logs it as it goes. When the processor has a cycle counter,
// whileMeasuring runs inside the measured span, so its work uses up time that would otherwise be
// slept away.
void LogSystemInformation(void (*whileMeasuring)()) {
    SystemInfo& si = g_SystemInfo;
    LogWrite("システムの情報を出力します\n");
    LogIndent();
    LogWritef("ＫＲライブラリ Ver%s\n", "3.04e");

    K_SYSTEM_INFO sys{};
    K_GetSystemInfo(&sys);
    si.processorCount = static_cast<int>(sys.numberOfProcessors);
    LogPrintf("論理プロセッサの数 : %d", si.processorCount);

    LogWrite("ＯＳ  ");
    K_OSVERSIONINFO os{};
    K_GetVersionExA(&os);
    // A fixed value, not derived from os. HandleActivate compares it with 0x108, so with this
    // value a full-screen window that loses activation restores the desktop mode and minimises.
    si.systemCode = 0x109;
    std::snprintf(si.osText, sizeof si.osText, "%s %u.%u.%u ( Build %d %s )", os.systemName, os.majorVersion,
                  os.minorVersion, os.buildNumber, static_cast<int>(os.buildNumber), os.versionText);
    LogPrintf("%s", si.osText);

    si.directxVersion = 0x70000;
    K_TIMECAPS caps{};
    if (K_timeGetDevCaps(&caps, sizeof caps) == 0) {
        // Each K_timeBeginPeriod needs a K_timeEndPeriod with the same value, so a period set
        // earlier is ended first. timerPeriodMin remembers the one in force, for ChooseTimer to
        // replace and DestroyMainWindow to end.
        if (si.timerPeriodMin) K_timeEndPeriod(si.timerPeriodMin);
        si.timerPeriodMin = caps.periodMin;
        K_timeBeginPeriod(caps.periodMin);
    }

    int level = 0;
    char vendor[13] = {};
    char brand[49] = {};
    si.hasCpuid = kHasCpuid ? 1 : 0;
    si.hasTsc = 0;
    if (kHasCpuid) {
        uint32_t r[4];
        Cpuid(0, r);
        // Leaf 0 returns the vendor's twelve letters in the order EBX, EDX, ECX, hence r[1], r[3],
        // r[2].
        std::memcpy(vendor, &r[1], 4);
        std::memcpy(vendor + 4, &r[3], 4);
        std::memcpy(vendor + 8, &r[2], 4);
        Cpuid(1, r);
        si.hasTsc = (r[3] >> 4) & 1;
        level = 1;
        // Each level implies the ones below it: 1 is CPUID alone, 3 adds MMX, 4 SSE and 5 SSE2.
        // The tests are nested so that a later bit counts only when the earlier ones are set; 2 is
        // not assigned.
        if ((r[3] >> 23) & 1) {
            level = 3;
            if ((r[3] >> 25) & 1) {
                level = 4;
                if ((r[3] >> 26) & 1) level = 5;
            }
        }
        Cpuid(0x80000000u, r);
        // The name is spread over three leaves of 16 bytes, which are read only if the processor
        // reports the last of them. The 49th byte of brand stays zero and ends the text.
        if (r[0] >= 0x80000004u) {
            for (uint32_t i = 0; i < 3; ++i) {
                Cpuid(0x80000002u + i, r);
                std::memcpy(brand + i * 16, r, 16);
            }
        }
    }
    si.hasMmx = level >= 3;
    si.hasSse = level >= 4;
    si.hasSse2 = level >= 5;

    if (si.hasTsc) {
        if (!g_ClockMeasurement.open) BeginProcessorClockMeasurement();
        g_ClockMeasurement.open = false;
        if (whileMeasuring) whileMeasuring();
        // The mask keeps the difference right when the 31-bit clock wraps: from 0x7FFFFFF0 to 0x10
        // it gives 32 ms.
        int elapsed;
        while ((elapsed = (GetNowMilliseconds() - g_ClockMeasurement.milliseconds) & 0x7FFFFFFF) < 100) K_Sleep(1);
        uint64_t cycles = ReadCycleCounter() - g_ClockMeasurement.cycles;
        si.cpuMhz = static_cast<int>(cycles / (elapsed * 1000.0));
        si.cpuTicksPerSecond = static_cast<int64_t>(cycles * 1000 / static_cast<uint64_t>(elapsed));
        LogPrintf("ＣＰＵ動作速度：大体%.2fGHz", si.cpuMhz / 1000.0);
    }

    switch (level) {
    case 0: LogWrite("ＣＰＵＩＤ命令は使えません\n"); break;
    case 1: LogWrite("ＭＭＸは使えません\n"); break;
    default:
        LogWrite("ＭＭＸ命令を使用します\n");
        if (level >= 4) LogWrite("ＳＳＥ命令が使用可能です\n");
        if (level >= 5) LogWrite("ＳＳＥ２命令が使用可能です\n");
        break;
    }

    if (si.hasCpuid) {
        LogWrite("ＣＰＵベンダ：");
        for (int i = 0; i < 3; ++i) {
            char part[5] = {};
            std::memcpy(part, vendor + i * 4, 4);
            LogWrite(part);
        }
        LogWrite("\n");
        const char* name = brand;
        while (*name == ' ') ++name;
        if (*name) {
            LogPrintf("ＣＰＵ名：%s", name);
            std::snprintf(si.cpuName, sizeof si.cpuName, "%s", name);
        }
    }
    LogUnindent();
}

// ================================================================ clocks
int GetNowMilliseconds() { return static_cast<int>(K_timeGetTime() & 0x7FFFFFFFu); }

// Takes the first source that is usable: the cycle counter on request, then the performance
// counter, then the millisecond timer. They count from different origins, so only readings from
// the same source may be subtracted. ChooseTimer can rule out the second by clearing
// perfCounterAvailable.
uint64_t GetNowMicroseconds(int useCpuCounter) {
    if (useCpuCounter == 1 && g_SystemInfo.hasTsc && g_Library.initialised && g_SystemInfo.cpuTicksPerSecond > 0)
        return ScaleToMicroseconds(ReadCycleCounter(), static_cast<uint64_t>(g_SystemInfo.cpuTicksPerSecond));
    if (g_Library.perfCounterAvailable && g_Library.perfFrequency > 0) {
        int64_t count = 0;
        K_QueryPerformanceCounter(&count);
        return ScaleToMicroseconds(static_cast<uint64_t>(count), static_cast<uint64_t>(g_Library.perfFrequency));
    }
    return static_cast<uint64_t>(K_timeGetTime()) * 1000u;
}

// Before initialisation the system is asked directly. Afterwards the values stored in g_Window are
// given, which HandleDisplayChange updates in window mode alone, so in full screen they still
// describe the desktop and not the program's own mode.
int GetDesktopState(int* width, int* height, int* depth) {
    int w, h, d;
    if (g_Library.initialised) {
        w = g_Window.desktopW;
        h = g_Window.desktopH;
        d = g_Window.desktopBits;
    } else {
        w = K_GetSystemMetrics(K_SM_CXSCREEN);
        h = K_GetSystemMetrics(K_SM_CYSCREEN);
        d = K_GetDesktopDepth();
    }
    if (width) *width = w;
    if (height) *height = h;
    if (depth) *depth = d;
    return 0;
}

// ================================================================ paths
int MakeFullPath(const char* path, char* out, const char* current) { return MakeFullPathT(path, out, current); }
int SplitPath(const char* path, char* fileName, char* directory) { return SplitPathT(path, fileName, directory); }
int MakeRelativePath(const char* path, const char* base, char* out) { return MakeRelativePathT(path, base, out); }
int MakeFullPathW(const char16_t* path, char16_t* out, const char16_t* current) {
    return MakeFullPathT(path, out, current);
}
int SplitPathW(const char16_t* path, char16_t* fileName, char16_t* directory) {
    return SplitPathT(path, fileName, directory);
}
int MakeRelativePathW(const char16_t* path, const char16_t* base, char16_t* out) {
    return MakeRelativePathT(path, base, out);
}

// ================================================================ character buffer
int PushInputChar(int byte) {
    CharBuffer& b = g_CharBuffer;
    // One slot stays free, so that equal positions can only mean empty. A full buffer refuses the
    // new byte with -1 and keeps the older ones.
    if (b.write + 1 == b.read || (b.read == 0 && b.write == CHAR_BUFFER_SIZE - 1)) return -1;
    b.data[b.write] = static_cast<char>(byte);
    b.write = b.write == CHAR_BUFFER_SIZE - 1 ? 0 : b.write + 1;
    return 0;
}

int GetInputChar(int remove) {
    CharBuffer& b = g_CharBuffer;
    if (b.read == b.write) return 0;
    // Read as unsigned so that bytes from 0x80 up, such as CP932 lead bytes, come back positive. 0
    // means that nothing is waiting, and with remove at 0 the byte stays for the next call.
    int c = static_cast<unsigned char>(b.data[b.read]);
    if (remove) b.read = b.read == CHAR_BUFFER_SIZE - 1 ? 0 : b.read + 1;
    return c;
}

int InitCharBuffer() {
    LogWrite("文字コードバッファの初期化を行います... ");
    std::memset(&g_CharBuffer, 0, sizeof g_CharBuffer);
    ResetTypedBytes();
    // The list must be freed before the memset below wipes the only pointer to it.
    if (g_KeyInput.candidateList) MemFree(g_KeyInput.candidateList);
    std::memset(&g_KeyInput, 0, sizeof g_KeyInput);
    g_KeyInput.normalColor = 0xFFFFFF;
    g_KeyInput.cursorColor = 0xFFFFFF;
    g_KeyInput.selectColor = 0x0000FF;
    g_KeyInput.imeColor = 0xFFFF00;
    g_KeyInput.cursorBlinkInterval = 500;
    LogWrite("完了しました\n");
    return 0;
}

// ================================================================ input method
K_LRESULT HandleImeMessage(K_HWND hwnd, uint32_t message, K_WPARAM wParam, K_LPARAM lParam) {
    KeyInputState& k = g_KeyInput;
    switch (message) {
    case K_WM_IME_STARTCOMPOSITION:
        k.imeComposing = 1;
        k.imeCursor = 0;
        return 0;
    case K_WM_IME_ENDCOMPOSITION:
        std::memset(k.imeText, 0, sizeof k.imeText);
        k.imeComposing = 0;
        return 0;
    case K_WM_IME_COMPOSITION: {
        K_HIMC imc = K_ImmGetContext(hwnd);
        auto readComposition = [&] {
            std::memset(k.imeText, 0, sizeof k.imeText);
            // The system does not terminate the text, so one byte is held back and the memset
            // provides the zero. A negative result is an error and leaves the text empty.
            int32_t n = K_ImmGetCompositionStringA(imc, K_GCS_COMPSTR, k.imeText, sizeof k.imeText - 1);
            if (n < 0) k.imeText[0] = '\0';
        };
        if (lParam & K_GCS_COMPSTR) readComposition();
        if (lParam & K_GCS_RESULTSTR) {
            char result[1024];
            int32_t n = K_ImmGetCompositionStringA(imc, K_GCS_RESULTSTR, result, sizeof result);
            // Finished text joins the typed bytes as if it came from the keyboard. The composition
            // is then read again, because the finished part no longer belongs to it.
            for (int32_t i = 0; i < n; ++i) PushInputChar(static_cast<unsigned char>(result[i]));
            readComposition();
        }
        if (lParam & K_GCS_CURSORPOS) {
            // The position arrives in bytes and is stored in characters. A cursor at byte 3, after
            // one two-byte and one single-byte character, becomes 2.
            int32_t bytes = K_ImmGetCompositionStringA(imc, K_GCS_CURSORPOS, nullptr, 0);
            int chars = 0;
            for (int32_t i = 0; i < bytes && k.imeText[i];) {
                i += IsLeadByte(&k.imeText[i], g_CharSet) && k.imeText[i + 1] ? 2 : 1;
                ++chars;
            }
            k.imeCursor = chars;
        }
        if (lParam & K_GCS_COMPCLAUSE) {
            int32_t n = K_ImmGetCompositionStringA(imc, K_GCS_COMPCLAUSE, k.imeClauses, sizeof k.imeClauses);
            k.imeClauseCount = n > 0 ? n / 4 : 0;
        }
        if (lParam & K_GCS_COMPATTR) {
            int32_t n = K_ImmGetCompositionStringA(imc, K_GCS_COMPATTR, k.imeAttributes, sizeof k.imeAttributes);
            k.imeAttributeCount = n > 0 ? n : 0;
        }
        K_ImmReleaseContext(hwnd, imc);
        return 0;
    }
    // Passing 0 for lParam clears the flags that ask the system to show its own input method
    // windows.
    case K_WM_IME_SETCONTEXT: return K_DefWindowProcA(hwnd, message, wParam, 0);
    case K_WM_IME_NOTIFY: {
        K_HIMC imc = K_ImmGetContext(hwnd);
        K_LRESULT result = 0;
        switch (wParam) {
        case K_IMN_CHANGECANDIDATE:
        case K_IMN_OPENCANDIDATE:
        case K_IMN_SETCANDIDATEPOS: {
            // The first call, without a buffer, returns the size needed. If it is 0, the list
            // already held is left alone.
            uint32_t size = K_ImmGetCandidateListA(imc, 0, nullptr, 0);
            if (size == 0) {
                LogWritef("漢字変換候補のデータサイズが０でした  DefHWND:%08llx IMC:%08llx\n",
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)),
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(imc)));
                break;
            }
            if (k.candidateList) MemFree(k.candidateList);
            k.candidateList = MEM_ALLOC(static_cast<int>(size));
            if (!k.candidateList)
                FatalExitf("漢字変換候補を保存するメモリの確保に失敗しました( 確保しようとしたサイズ %d バイト )",
                           static_cast<int>(size));
            k.candidateListSize = static_cast<int>(size);
            if (K_ImmGetCandidateListA(imc, 0, k.candidateList, size) == 0)
                LogWritef("漢字変換候補の取得に失敗しました  BufSize:%d\n", static_cast<int>(size));
            break;
        }
        case K_IMN_CLOSECANDIDATE:
            if (k.candidateList) MemFree(k.candidateList);
            k.candidateList = nullptr;
            k.candidateListSize = 0;
            break;
        case K_IMN_SETOPENSTATUS: {
            result = K_DefWindowProcA(hwnd, message, wParam, lParam);
            // Pumping can deliver this same notification again, and the guard keeps the nested
            // call from pumping too. The loop lasts about 2 ms, or less if the program is ending,
            // before the open state is read.
            if (!k.imeNotifyGuard) {
                k.imeNotifyGuard = 1;
                uint64_t start = GetNowMicroseconds(0);
                while (PumpWindowMessages() != -1 && GetNowMicroseconds(0) - start < 2000) {
                }
                k.imeNotifyGuard = 0;
            }
            k.imeOpen = K_ImmGetOpenStatus(imc);
            break;
        }
        default: result = K_DefWindowProcA(hwnd, message, wParam, lParam); break;
        }
        K_ImmReleaseContext(hwnd, imc);
        return result;
    }
    default: return K_DefWindowProcA(hwnd, message, wParam, lParam);
    }
}
