// Heap, environment, debug output, process exit and host information.
#include "platform/kernel/kernel.h"

#include <stdio.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define KRLIB_HAS_CPUID 1
#else
#define KRLIB_HAS_CPUID 0
#endif

// ---------------------------------------------------------------- heap
namespace {

struct AllocationFailureState {
    std::atomic<uint64_t> counted{0};  // allocations asked since the control was set
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> failFrom{0}, failCount{0};
    std::atomic<size_t> failAbove{0};
};
AllocationFailureState g_AllocationFailure;

}  // namespace

// Armed switch for the failure control. It is lowered before the fields change and raised after
// they are all set, so it is never raised on a half-written setting.
std::atomic<bool> g_KAllocationFailureArmed{false};

// Starts a new control with both counters at zero. The control is armed only if failFrom or
// failAbove is nonzero; failCount alone arms nothing.
void K_SetAllocationFailure(const K_AllocationFailure& failure) {
    AllocationFailureState& s = g_AllocationFailure;
    g_KAllocationFailureArmed.store(false);
    s.counted = 0;
    s.failed = 0;
    s.failFrom = failure.failFrom;
    s.failCount = failure.failCount;
    s.failAbove = failure.failAbove;
    g_KAllocationFailureArmed.store(failure.failFrom != 0 || failure.failAbove != 0);
}

// Lowers the switch only. The counters stay, so K_FailedAllocationCount can still be read until
// the next K_SetAllocationFailure.
void K_ClearAllocationFailure() { g_KAllocationFailureArmed.store(false); }

uint64_t K_FailedAllocationCount() { return g_AllocationFailure.failed.load(); }

// Counts the request, then tests two independent rules: its position in the sequence and its size.
bool K_AllocationFailsArmed(size_t size) {
    AllocationFailureState& s = g_AllocationFailure;
    const uint64_t n = s.counted.fetch_add(1) + 1;
    const uint64_t from = s.failFrom, count = s.failCount;
    const size_t above = s.failAbove;
    // Numbering starts at 1. With failFrom 3 and failCount 2, requests 3 and 4 fail (n - from is 0
    // and 1) and request 5 passes. A failCount of 0 fails everything from failFrom on. Testing n
    // >= from first keeps the unsigned subtraction from wrapping. The size limit is exclusive: a
    // request of exactly failAbove bytes passes.
    const bool fails = (from != 0 && n >= from && (count == 0 || n - from < count)) || (above != 0 && size > above);
    if (fails) s.failed.fetch_add(1);
    return fails;
}

// A size of 0 becomes 1 because malloc(0) may return null, which callers would take for a failure.
void* K_HeapAlloc(size_t size) { return K_AllocationFails(size) ? nullptr : std::malloc(size == 0 ? 1 : size); }

// Unlike realloc, a null block gives null instead of a new allocation. When null comes back for a
// real block, that block is untouched and still belongs to the caller. Size 0 becomes 1 because
// realloc to 0 may free the block.
void* K_HeapReAlloc(void* block, size_t size) {
    if (block == nullptr || K_AllocationFails(size)) return nullptr;
    return std::realloc(block, size == 0 ? 1 : size);
}

void K_HeapFree(void* block) { std::free(block); }

// Lets the kernel reclaim the pages while the block stays allocated. Until a page is written
// again, reading it may give the old bytes or zeros.
void K_HeapDiscardContents(void* block, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Start rounds up and end rounds down, so bytes of neighbouring blocks on shared pages are not
    // discarded. With 4096-byte pages, a block at 0x1010 of size 0x3000 gives 0x2000 to 0x4000. A
    // block that covers no whole page gives end <= begin and is left alone.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_FREE);
}

// ---------------------------------------------------------------- environment, debug output, exit
const char* K_GetEnvironmentVariable(const char* name) {
    if (name == nullptr) return nullptr;
    return std::getenv(name);
}

// Prints only when KRLIB_DEBUG_OUTPUT is exactly "1". The variable is read on each call, and no
// newline is added to the text.
void K_OutputDebugStringA(const char* text) {
    if (text == nullptr) return;
    const char* enabled = std::getenv("KRLIB_DEBUG_OUTPUT");
    if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return;
    K_Buffer<char> utf8;
    const char* line = K_ConvertText(K_CP_ACP, K_CP_UTF8, text, -1, &utf8);
    std::fputs(line, stderr);
    std::fflush(stderr);
}

void K_ExitProcess(uint32_t exitCode) {
    // Ends at once, as the process call does: no destructors of the other
    // threads' state run, but buffered output is flushed.
    std::fflush(nullptr);
    // _exit does not flush stdio, hence the flush before it. A parent that waits for the process
    // sees only the low 8 bits of the code.
    _exit(static_cast<int>(exitCode));
}

// ---------------------------------------------------------------- system information
void K_GetSystemInfo(K_SYSTEM_INFO* info) {
    if (info == nullptr) return;
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // Tests of one-processor behaviour set the count from outside.
    if (const char* forced = std::getenv("KRLIB_PROCESSOR_COUNT")) {
        long n = std::strtol(forced, nullptr, 10);
        // Text that is not a number parses as 0, so it leaves the real count in place, as do zero
        // and negative values.
        if (n > 0) processors = n;
    }
    // sysconf returns -1 on failure; callers still get at least one processor.
    if (processors < 1) processors = 1;
    long page = sysconf(_SC_PAGESIZE);
    info->numberOfProcessors = static_cast<uint32_t>(processors);
    info->pageSize = page > 0 ? static_cast<uint32_t>(page) : 4096;
#if defined(__x86_64__)
    info->processorArchitecture = 9;
#elif defined(__aarch64__)
    info->processorArchitecture = 12;
#else
    info->processorArchitecture = 0;
#endif
}

// Returns 0 and leaves status untouched if /proc/meminfo cannot be opened or gives no MemTotal.
K_BOOL K_GlobalMemoryStatusEx(K_MEMORYSTATUSEX* status) {
    if (status == nullptr) return 0;
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    uint64_t total = 0, available = 0, free = 0, swapTotal = 0, swapFree = 0;
    bool haveAvailable = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char key[64];
        unsigned long long kb = 0;
        // Splits a line such as "MemTotal: 16384 kB" into key and number; lines of another shape
        // are skipped.
        if (std::sscanf(line, "%63[^:]: %llu", key, &kb) != 2) continue;
        uint64_t bytes = static_cast<uint64_t>(kb) * 1024u;
        if (std::strcmp(key, "MemTotal") == 0) total = bytes;
        else if (std::strcmp(key, "MemAvailable") == 0) available = bytes, haveAvailable = true;
        else if (std::strcmp(key, "MemFree") == 0) free = bytes;
        else if (std::strcmp(key, "SwapTotal") == 0) swapTotal = bytes;
        else if (std::strcmp(key, "SwapFree") == 0) swapFree = bytes;
    }
    std::fclose(f);
    if (total == 0) return 0;
    // Older kernels have no MemAvailable line. The flag tells that case from a reported value of
    // zero.
    if (!haveAvailable) available = free;
    // Keeps the unsigned subtraction below from wrapping. With 16 GB total and 4 GB available the
    // load is 75.
    if (available > total) available = total;
    status->memoryLoad = static_cast<uint32_t>((total - available) * 100 / total);
    status->totalPhys = total;
    status->availPhys = available;
    status->totalPageFile = total + swapTotal;
    status->availPageFile = available + swapFree;
    // The user part of a 64-bit address space (47 bits).
    status->totalVirtual = (1ULL << 47) - 0x10000;
    status->availVirtual = status->totalVirtual;
    return 1;
}

namespace {

// Copies a text into a fixed field, cut to fit and always terminated.
void CopyField(char* field, size_t size, const char* text) {
    // With a size of 8, a text of 10 characters is cut to 7 and the terminator goes in field[7].
    // The size must not be 0, since size - 1 would wrap.
    size_t length = std::strlen(text);
    if (length >= size) length = size - 1;
    std::memcpy(field, text, length);
    field[length] = 0;
}

}  // namespace

K_BOOL K_GetVersionExA(K_OSVERSIONINFO* info) {
    if (info == nullptr) return 0;
    utsname u;
    if (uname(&u) != 0) return 0;
    std::memset(info, 0, sizeof *info);
    CopyField(info->systemName, sizeof info->systemName, u.sysname);
    unsigned numbers[3] = {0, 0, 0};
    const char* p = u.release;
    // Reads up to three dotted numbers: "6.8.0-45-generic" gives 6, 8 and 0, and "5.15" leaves the
    // third at 0. The digit test comes first because strtoul would also accept blanks or a sign.
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') break;
        numbers[i] = static_cast<unsigned>(std::strtoul(p, const_cast<char**>(&p), 10));
        if (*p != '.') break;
        ++p;
    }
    info->majorVersion = numbers[0];
    info->minorVersion = numbers[1];
    info->buildNumber = numbers[2];
    CopyField(info->versionText, sizeof info->versionText, u.version);
    return 1;
}

namespace {

// Trims in place. The ranges overlap, so memmove is needed, and length + 1 carries the terminator
// along.
void Trim(char* text) {
    size_t start = 0;
    while (text[start] == ' ' || text[start] == '\t') ++start;
    size_t length = std::strlen(text + start);
    std::memmove(text, text + start, length + 1);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' || text[length - 1] == '\t'))
        text[--length] = 0;
}

// Fills what cpuid did not give from /proc/cpuinfo.
void ReadCpuInfo(K_PROCESSOR_INFO* info) {
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        *colon = 0;
        char* value = colon + 1;
        Trim(line);
        Trim(value);
        // The file repeats its entries for each processor on x86; testing for an empty field keeps
        // the first value found, or the one cpuid gave.
        if (info->brand[0] == 0 && std::strcmp(line, "model name") == 0) {
            std::snprintf(info->brand, sizeof info->brand, "%s", value);
        } else if (info->clockHz == 0 && std::strcmp(line, "cpu MHz") == 0) {
            info->clockHz = static_cast<uint64_t>(std::strtod(value, nullptr) * 1e6);
        } else if (std::strcmp(line, "flags") == 0) {
            // Two extra bytes hold the added spaces, so the longest value still fits.
            char flags[sizeof line + 2];
            // The spaces at both ends let whole words be matched, even the first and last: " sse "
            // does not match "sse2" or "ssse3".
            std::snprintf(flags, sizeof flags, " %s ", value);
            auto has = [&flags](const char* flag) { return std::strstr(flags, flag) != nullptr ? 1 : 0; };
            info->hasMmx |= has(" mmx ");
            info->hasSse |= has(" sse ");
            info->hasSse2 |= has(" sse2 ");
            // Linux lists SSE3 under the name "pni". The |= can add a feature but never clears one
            // already found.
            info->hasSse3 |= has(" pni ");
            info->hasAvx |= has(" avx ");
            info->hasRdtsc |= has(" tsc ");
        }
    }
    std::fclose(f);
}

}  // namespace

// Asks cpuid first, then /proc/cpuinfo. Where the time-stamp counter is present, the call sleeps
// for about 20 ms to measure the clock, so it is not one for a hot path.
void K_GetProcessorInfo(K_PROCESSOR_INFO* info) {
    if (info == nullptr) return;
    // Zero means "not filled yet" to ReadCpuInfo, so the clearing must come first.
    std::memset(info, 0, sizeof *info);
#if KRLIB_HAS_CPUID
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        info->hasMmx = (d >> 23) & 1;
        info->hasSse = (d >> 25) & 1;
        info->hasSse2 = (d >> 26) & 1;
        info->hasSse3 = c & 1;
        info->hasRdtsc = (d >> 4) & 1;
        // AVX counts only when the system saves the YMM state (OSXSAVE + XCR0).
        bool osxsave = (c >> 27) & 1;
        bool avx = (c >> 28) & 1;
        // xgetbv raises an invalid-opcode fault unless OSXSAVE is set, so this test must stay
        // ahead of it.
        if (avx && osxsave) {
            unsigned lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            // Both the XMM bit (2) and the YMM bit (4) are required: a low word of 7 passes, 3
            // does not.
            info->hasAvx = (lo & 6) == 6;
        }
    }
    // The highest extended leaf is checked first because the brand text takes three leaves of 16
    // bytes, 48 in all. It may come without a terminator, hence the 49th byte.
    if (__get_cpuid(0x80000000, &a, &b, &c, &d) && a >= 0x80000004) {
        unsigned words[12];
        for (unsigned i = 0; i < 3; ++i)
            __get_cpuid(0x80000002 + i, &words[i * 4], &words[i * 4 + 1], &words[i * 4 + 2], &words[i * 4 + 3]);
        char brand[49];
        std::memcpy(brand, words, 48);
        brand[48] = 0;
        Trim(brand);
        std::snprintf(info->brand, sizeof info->brand, "%s", brand);
    }
    if (info->hasRdtsc) {
        // Clock: time-stamp counter ticks over a short monotonic interval.
        timespec t0, t1, pause = {0, 20000000};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        uint64_t c0 = __rdtsc();
        nanosleep(&pause, nullptr);
        uint64_t c1 = __rdtsc();
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9;
        // Divides by the time measured, not the time requested, since nanosleep can overrun or be
        // cut short by a signal. 60,000,000 ticks in 0.02 s give 3 GHz. If the counter did not
        // advance, clockHz stays 0 and ReadCpuInfo may fill it.
        if (seconds > 0 && c1 > c0) info->clockHz = static_cast<uint64_t>(static_cast<double>(c1 - c0) / seconds);
    }
#endif
    ReadCpuInfo(info);
}
