// Kernel stand-in: the operating-system services the library modules use,
// under the library's own K_ names, built on POSIX and iconv.
//
// Paths given to these calls are library texts: CP932 bytes, "Z:\..." or
// "\..." absolute names, or relative names with '\' or '/'. They are mapped
// to POSIX UTF-8 paths here and nowhere else.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- handles
using K_HANDLE = void*;
using K_HMODULE = void*;
using K_BOOL = int;
using K_HWND = void*;
// Device contexts belong to the gdi stand-in; the window stand-in hands
// them out from painting.
struct K_DeviceContext;
using K_HDC = K_DeviceContext*;

// Rectangles and points of windows and surfaces.
struct K_RECT {
    int32_t left, top, right, bottom;
};
struct K_POINT {
    int32_t x, y;
};

inline K_HANDLE const K_INVALID_HANDLE_VALUE = reinterpret_cast<K_HANDLE>(static_cast<std::intptr_t>(-1));

// Closes an event, a thread, a file or a find handle; 0 for a handle that
// is not open.
K_BOOL K_CloseHandle(K_HANDLE handle);

// ---------------------------------------------------------------- events and waiting
constexpr uint32_t K_INFINITE = 0xFFFFFFFFu;
constexpr uint32_t K_WAIT_OBJECT_0 = 0;
constexpr uint32_t K_WAIT_TIMEOUT = 258;
constexpr uint32_t K_WAIT_FAILED = 0xFFFFFFFFu;

K_HANDLE K_CreateEventA(void* security, K_BOOL manualReset, K_BOOL initialState, const char* name);
K_BOOL K_SetEvent(K_HANDLE event);
K_BOOL K_ResetEvent(K_HANDLE event);
// Waits for an event to become signalled or a thread to end.
uint32_t K_WaitForSingleObject(K_HANDLE handle, uint32_t milliseconds);

// ---------------------------------------------------------------- critical sections (recursive)
struct K_CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
void K_InitializeCriticalSection(K_CRITICAL_SECTION* cs);
void K_DeleteCriticalSection(K_CRITICAL_SECTION* cs);
void K_EnterCriticalSection(K_CRITICAL_SECTION* cs);
void K_LeaveCriticalSection(K_CRITICAL_SECTION* cs);

// ---------------------------------------------------------------- threads
using K_THREAD_START_ROUTINE = uint32_t (*)(void* parameter);
constexpr uint32_t K_STILL_ACTIVE = 259;
constexpr uint32_t K_CREATE_SUSPENDED = 4;
constexpr int K_THREAD_PRIORITY_NORMAL = 0;
constexpr int K_THREAD_PRIORITY_HIGHEST = 2;
constexpr int K_THREAD_PRIORITY_TIME_CRITICAL = 15;

K_HANDLE K_CreateThread(void* security, size_t stackSize, K_THREAD_START_ROUTINE start, void* parameter, uint32_t flags,
                        uint32_t* threadId);
uint32_t K_ResumeThread(K_HANDLE thread);
K_BOOL K_GetExitCodeThread(K_HANDLE thread, uint32_t* exitCode);
// Best effort; returns 1 even where the host refuses the priority.
K_BOOL K_SetThreadPriority(K_HANDLE thread, int priority);
uint32_t K_GetCurrentThreadId();
void K_Sleep(uint32_t milliseconds);

// ---------------------------------------------------------------- clocks
// Milliseconds since an arbitrary start, 32-bit and wrapping.
uint32_t K_timeGetTime();
struct K_TIMECAPS {
    uint32_t periodMin;
    uint32_t periodMax;
};
uint32_t K_timeGetDevCaps(K_TIMECAPS* caps, uint32_t size);
uint32_t K_timeBeginPeriod(uint32_t period);
uint32_t K_timeEndPeriod(uint32_t period);
K_BOOL K_QueryPerformanceFrequency(int64_t* frequency);
K_BOOL K_QueryPerformanceCounter(int64_t* counter);

// ---------------------------------------------------------------- files
constexpr uint32_t K_GENERIC_READ = 0x80000000u;
constexpr uint32_t K_GENERIC_WRITE = 0x40000000u;
constexpr uint32_t K_FILE_SHARE_READ = 1;
constexpr uint32_t K_FILE_SHARE_WRITE = 2;
constexpr uint32_t K_CREATE_NEW = 1;
constexpr uint32_t K_CREATE_ALWAYS = 2;
constexpr uint32_t K_OPEN_EXISTING = 3;
constexpr uint32_t K_OPEN_ALWAYS = 4;
constexpr uint32_t K_TRUNCATE_EXISTING = 5;
constexpr uint32_t K_FILE_ATTRIBUTE_READONLY = 0x01;
constexpr uint32_t K_FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr uint32_t K_FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr uint32_t K_FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t K_FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t K_FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t K_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr uint32_t K_FILE_BEGIN = 0;
constexpr uint32_t K_FILE_CURRENT = 1;
constexpr uint32_t K_FILE_END = 2;
constexpr uint32_t K_INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr uint32_t K_MAX_PATH = 260;

K_HANDLE K_CreateFileA(const char* path, uint32_t access, uint32_t shareMode, void* security, uint32_t disposition,
                       uint32_t attributes, K_HANDLE templateFile);
K_BOOL K_ReadFile(K_HANDLE file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead, void* overlapped);
K_BOOL K_WriteFile(K_HANDLE file, const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten, void* overlapped);
// Returns the new low 32 bits of the position (high bits through distanceHigh).
uint32_t K_SetFilePointer(K_HANDLE file, int32_t distance, int32_t* distanceHigh, uint32_t method);
uint32_t K_GetFileSize(K_HANDLE file, uint32_t* sizeHigh);
// K_CreateFileA that also gives the size of the file as it was opened (what
// K_GetFileSize would answer right after the open), sparing that call.
K_HANDLE K_CreateFileSizedA(const char* path, uint32_t access, uint32_t shareMode, void* security, uint32_t disposition,
                            uint32_t attributes, K_HANDLE templateFile, uint64_t* size);
// Why the calling thread's last file open failed; 0 after one that succeeded.
// Only regular files are opened: FIFOs, devices and directories are refused
// at once (opened without waiting) with K_ERROR_BAD_FILE_TYPE.
constexpr uint32_t K_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t K_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t K_ERROR_BAD_FILE_TYPE = 222;
uint32_t K_GetLastError();
K_BOOL K_DeleteFileA(const char* path);
uint32_t K_GetFileAttributesA(const char* path);
K_BOOL K_CreateDirectoryA(const char* path, void* security);

// 100-nanosecond intervals since 1601-01-01 (UTC unless converted).
struct K_FILETIME {
    uint32_t low;
    uint32_t high;
};
struct K_SYSTEMTIME {
    uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
K_BOOL K_GetFileTime(K_HANDLE file, K_FILETIME* creation, K_FILETIME* access, K_FILETIME* write);
K_BOOL K_FileTimeToLocalFileTime(const K_FILETIME* utc, K_FILETIME* local);
K_BOOL K_FileTimeToSystemTime(const K_FILETIME* time, K_SYSTEMTIME* system);
void K_GetLocalTime(K_SYSTEMTIME* time);

// ---------------------------------------------------------------- directories and finds
// "Z:\home\u\game" for /home/u/game. Returns the length written (without the
// terminator), or the size needed when the buffer is too small, 0 on failure.
uint32_t K_GetCurrentDirectoryA(uint32_t bufferLength, char* buffer);
K_BOOL K_SetCurrentDirectoryA(const char* path);
// The drive of the current directory, "Z:" (the host file system is the only
// drive), into buffer (3 bytes) without asking the host; returns 2.
uint32_t K_GetCurrentDriveA(char* buffer);

struct K_WIN32_FIND_DATAA {
    uint32_t fileAttributes;
    K_FILETIME creationTime;
    K_FILETIME lastAccessTime;
    K_FILETIME lastWriteTime;
    uint32_t fileSizeHigh;
    uint32_t fileSizeLow;
    char fileName[260];          // CP932
    char alternateFileName[14];  // always empty here
};
// The pattern's last component may hold the wildcards '*' and '?', matched
// case-insensitively as Windows does ("*.*" matches every name). "." and ".."
// are reported for directories as Windows does.
K_HANDLE K_FindFirstFileA(const char* pattern, K_WIN32_FIND_DATAA* data);
K_BOOL K_FindNextFileA(K_HANDLE find, K_WIN32_FIND_DATAA* data);
K_BOOL K_FindClose(K_HANDLE find);

// The POSIX path (UTF-8) a library path stands for; returns false when the
// name cannot be converted. Components missing as spelt are matched against
// their directory ignoring ASCII case, as Windows names are. Exposed for the
// platform's other stand-ins.
bool K_MapPathToHost(const char* libraryPath, char* hostPath, size_t hostPathSize);
// The same; *absent is set when a directory listing showed that the path
// names nothing (no case variant either), so opening it would fail.
bool K_MapPathToHostChecked(const char* libraryPath, char* hostPath, size_t hostPathSize, bool* absent);
// True when the name is known to be missing from its directory (no case
// variant either), by the directory's listing: a kept listing costs one stat
// of the directory while the directory is unchanged. Names on other drives
// than Z: and network names are always missing. False when it may exist or
// the directory cannot be read as spelt.
// With lasting given, *lasting is set to the stamp of the file system's
// reported changes when the answer is "missing" from a watched listing (it
// holds while K_NameChecksStamp gives that stamp), else to 0.
bool K_IsNameAbsent(const char* libraryPath, uint64_t* lasting = nullptr);
// True when a watched listing shows the name missing (no case variant
// either), answered without touching the disk; false when no such listing
// knows (the name may exist).
bool K_IsNameKnownAbsent(const char* libraryPath);
// The stamp of the changes reported so far (see K_IsNameAbsent); it moves
// with every change taken in.
uint64_t K_NameChecksStamp();
// Brackets a run of K_IsNameAbsent calls on this thread (nested runs join the
// outer one) that may share one look at the changes reported by the file
// system, so that the run answers as of its first check. Outside a run every
// check takes its own look.
void K_BeginNameChecks();
void K_EndNameChecks();
// True when K_IsNameAbsent answers names in this directory (an absolute
// library path) from a kept listing under watch, without a stat.
bool K_IsDirectoryWatched(const char* libraryDirectory);
// The POSIX path of a library path exactly as spelt (no case lookup); false
// when it cannot be converted or does not fit.
bool K_SpellPathForHost(const char* libraryPath, char* hostPath, size_t hostPathSize);
// The library name (CP932) of a host file name (UTF-8); false when it has
// no CP932 spelling or does not fit.
bool K_MapHostNameToLibrary(const char* hostName, char* libraryName, size_t libraryNameSize);
// Whether a name matches a find pattern (both CP932) by the rules above.
bool K_MatchFindPattern(const char* pattern, const char* name);

// ---------------------------------------------------------------- allocation failure (test control)
// Tests make the non-throwing allocations fail on purpose to reach the
// out-of-memory paths: K_Buffer's growth, K_HeapAlloc / K_HeapReAlloc and the
// library's tracked allocator. Off by default; while off an allocation pays
// one relaxed load. Not reachable from the public calls.
struct K_AllocationFailure {
    uint64_t failFrom;   // the allocation (1: the next one) from which on they fail; 0: none by count
    uint64_t failCount;  // how many fail from there on; 0: every later one
    size_t failAbove;    // every allocation of more bytes than this fails; 0: none by size
};
void K_SetAllocationFailure(const K_AllocationFailure& failure);
void K_ClearAllocationFailure();
// Allocations failed on purpose since the last K_SetAllocationFailure.
uint64_t K_FailedAllocationCount();
extern std::atomic<bool> g_KAllocationFailureArmed;
bool K_AllocationFailsArmed(size_t size);
// Whether an allocation of size bytes is to fail (asked by the allocators).
inline bool K_AllocationFails(size_t size) {
    return g_KAllocationFailureArmed.load(std::memory_order_relaxed) && K_AllocationFailsArmed(size);
}

// ---------------------------------------------------------------- heap
// A growable array of plain values that reports a failed allocation instead
// of throwing (the platform code is built without exceptions, where a
// throwing allocation ends the process): the array keeps its contents and
// Failed() turns true. The platform's arrays sized by what a caller or a
// file asks for are of this kind.
template <class T>
class K_Buffer {
public:
    K_Buffer() = default;
    K_Buffer(const K_Buffer&) = delete;
    K_Buffer& operator=(const K_Buffer&) = delete;
    K_Buffer(K_Buffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_), failed_(o.failed_) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    K_Buffer& operator=(K_Buffer&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            failed_ = o.failed_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    ~K_Buffer() { std::free(data_); }
    bool Resize(size_t n) {
        if (n > capacity_ && !Grow(n)) return false;
        size_ = n;
        return true;
    }
    // n copies of v; false (contents kept) when the memory cannot be had.
    bool Assign(size_t n, const T& v) {
        if (!Resize(n)) return false;
        for (size_t i = 0; i < n; ++i) data_[i] = v;
        return true;
    }
    // A copy of another buffer's values.
    bool CopyFrom(const K_Buffer& o) {
        if (!Resize(o.size_)) return false;
        if (o.size_ != 0) std::memcpy(data_, o.data_, o.size_ * sizeof(T));
        return true;
    }
    // n values appended.
    bool Append(const T* values, size_t n) {
        if (!Resize(size_ + n)) return false;
        if (n != 0) std::memcpy(data_ + size_ - n, values, n * sizeof(T));
        return true;
    }
    bool Push(const T& v) {
        if (size_ == capacity_ && !Grow(size_ + 1)) return false;
        data_[size_++] = v;
        return true;
    }
    // The value at i removed, the order of the rest kept.
    void Erase(size_t i) {
        std::memmove(data_ + i, data_ + i + 1, (size_ - 1 - i) * sizeof(T));
        --size_;
    }
    void Clear() {
        size_ = 0;
        failed_ = false;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    bool Failed() const { return failed_; }

private:
    bool Grow(size_t n) {
        size_t c = n > capacity_ * 2 ? n : capacity_ * 2;
        void* p = c <= SIZE_MAX / sizeof(T) && !K_AllocationFails(c * sizeof(T)) ? std::realloc(data_, c * sizeof(T))
                                                                                 : nullptr;
        if (!p) {
            failed_ = true;
            return false;
        }
        data_ = static_cast<T*>(p);
        capacity_ = c;
        return true;
    }
    T* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
    bool failed_ = false;
};

// The one T of the process, made on first use and never destroyed, so that
// other threads and exit handlers may still use it (each module's state
// record is a type of its own).
template <class T>
T& K_ProcessState() {
    static union Holder {
        T value;
        Holder() : value() {}
        ~Holder() {}
    } holder;
    return holder.value;
}

void* K_HeapAlloc(size_t size);
void* K_HeapReAlloc(void* block, size_t size);
void K_HeapFree(void* block);
// Tells the system that the contents of the whole pages inside [block,
// block + size) are no longer needed: it may take the pages back when memory
// runs short (they then read as zeros), and they cost nothing to use again
// while it does not. The range stays allocated.
void K_HeapDiscardContents(void* block, size_t size);

// ---------------------------------------------------------------- code pages
constexpr uint32_t K_CP_ACP = 0;
constexpr uint32_t K_CP_UTF8 = 65001;
// Code page conversions for 932, 949, 950, 936, 65001 and CP_ACP (932).
// The lengths follow the Windows rules: -1 for a terminated input (the
// terminator is then converted and counted), an output size of 0 asks for
// the size needed. Returns the number of units written, 0 on failure.
int K_MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* text, int length, char16_t* out,
                          int outLength);
int K_WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* text, int length, char* out, int outLength,
                          const char* defaultChar, K_BOOL* usedDefault);
// text (length bytes, -1 up to its terminator) from one code page to another
// through UTF-16, kept in out: returns out's terminated text, or "" when text
// is null, cannot be converted or the memory cannot be had.
const char* K_ConvertText(uint32_t fromCodePage, uint32_t toCodePage, const char* text, int length,
                          K_Buffer<char>* out);
uint32_t K_GetACP();
uint32_t K_GetOEMCP();

// ---------------------------------------------------------------- system information
struct K_SYSTEM_INFO {
    uint32_t numberOfProcessors;
    uint32_t pageSize;
    uint32_t processorArchitecture;  // 9: x64
};
void K_GetSystemInfo(K_SYSTEM_INFO* info);

struct K_MEMORYSTATUSEX {
    uint32_t length;
    uint32_t memoryLoad;
    uint64_t totalPhys, availPhys, totalPageFile, availPageFile, totalVirtual, availVirtual;
};
K_BOOL K_GlobalMemoryStatusEx(K_MEMORYSTATUSEX* status);

// The host operating system: name (for example "Linux"), release numbers
// and the rest of its version text.
struct K_OSVERSIONINFO {
    uint32_t majorVersion, minorVersion, buildNumber;
    char systemName[64];
    char versionText[128];
};
K_BOOL K_GetVersionExA(K_OSVERSIONINFO* info);

// Processor brand text, feature flags and clock measured from the host.
struct K_PROCESSOR_INFO {
    char brand[64];
    int hasMmx, hasSse, hasSse2, hasSse3, hasAvx;
    int hasRdtsc;
    uint64_t clockHz;  // 0 when it cannot be measured
};
void K_GetProcessorInfo(K_PROCESSOR_INFO* info);

// ---------------------------------------------------------------- debug output and process
// Written as UTF-8 to stderr when KRLIB_DEBUG_OUTPUT is 1, otherwise dropped.
void K_OutputDebugStringA(const char* text);
[[noreturn]] void K_ExitProcess(uint32_t exitCode);

// ---------------------------------------------------------------- modules
// Modules are looked up in a registry of the platform's built-in modules by
// case-insensitive name ("d3d9.dll", "DSOUND.DLL"); unknown names give null.
using K_PROC = void (*)();
struct K_BuiltinExport {
    const char* name;
    K_PROC proc;
};
struct K_BuiltinModule {
    const char* name;
    const K_BuiltinExport* exports;
    int exportCount;
};
K_HMODULE K_LoadLibraryA(const char* name);
K_PROC K_GetProcAddress(K_HMODULE module, const char* name);
K_BOOL K_FreeLibrary(K_HMODULE module);
// Adds or replaces a module in the registry (tests register doubles here).
void K_RegisterBuiltinModule(const K_BuiltinModule* module);
void K_UnregisterBuiltinModule(const char* name);

// Reads the environment; null when unset. The platform's single doorway to
// settings such as KRLIB_INSTANCE_SCOPE.
const char* K_GetEnvironmentVariable(const char* name);
