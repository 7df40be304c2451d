// Kernel objects behind K_HANDLE: events, threads, open files and finds.
// Every handle is a small tagged object held in a registry, so a closed or
// foreign handle is refused instead of being dereferenced.
#include "platform/kernel/kernel.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string_view>

namespace {

enum class Kind : uint32_t { Event = 0x45564E54, Thread = 0x54485244, File = 0x46494C45, Find = 0x46494E44 };

struct Object {
    Kind kind;
    std::atomic<int> references{1};
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
};

// The live handles, in address order. Never destroyed: threads may still
// use handles while the process runs its exit handlers.
struct Registry {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    union {
        K_Buffer<Object*> live;
    };
    Registry() : live() {}
    ~Registry() {}
};
Registry g_registry;

// Where object is or would go in the live handles (under the lock).
size_t SlotOf(Object* object) {
    return static_cast<size_t>(std::lower_bound(g_registry.live.begin(), g_registry.live.end(), object) -
                               g_registry.live.begin());
}

// The handle of a new object, or null (the object deleted) when the
// registry cannot grow.
K_HANDLE Register(Object* object) {
    pthread_mutex_lock(&g_registry.lock);
    const size_t slot = SlotOf(object);
    const bool added = g_registry.live.Push(object);
    if (added) std::rotate(g_registry.live.begin() + slot, g_registry.live.end() - 1, g_registry.live.end());
    pthread_mutex_unlock(&g_registry.lock);
    if (added) return object;
    delete object;
    return nullptr;
}

// The live object of a handle (under the lock), of the wanted kind when
// kind is given; its slot in *slot.
Object* FindLive(K_HANDLE handle, const Kind* kind, size_t* slot) {
    Object* object = static_cast<Object*>(handle);
    *slot = SlotOf(object);
    if (*slot == g_registry.live.size() || g_registry.live[*slot] != object) return nullptr;
    return kind == nullptr || object->kind == *kind ? object : nullptr;
}

void Unref(Object* object) {
    if (object->references.fetch_sub(1) == 1) delete object;
}

// Looks a handle up and takes a reference; null when the handle is not live
// (or not of the wanted kind when kind is given).
Object* Acquire(K_HANDLE handle, const Kind* kind = nullptr) {
    if (handle == nullptr || handle == K_INVALID_HANDLE_VALUE) return nullptr;
    size_t slot = 0;
    pthread_mutex_lock(&g_registry.lock);
    Object* found = FindLive(handle, kind, &slot);
    if (found != nullptr) found->references.fetch_add(1);
    pthread_mutex_unlock(&g_registry.lock);
    return found;
}

// Removes a handle from the registry; the object lives on while in use.
bool Close(K_HANDLE handle, const Kind* kind = nullptr) {
    if (handle == nullptr || handle == K_INVALID_HANDLE_VALUE) return false;
    size_t slot = 0;
    pthread_mutex_lock(&g_registry.lock);
    Object* found = FindLive(handle, kind, &slot);
    if (found != nullptr) g_registry.live.Erase(slot);
    pthread_mutex_unlock(&g_registry.lock);
    if (found == nullptr) return false;
    Unref(found);
    return true;
}

template <class T>
T* AcquireAs(K_HANDLE handle) {
    Kind kind = T::kKind;
    return static_cast<T*>(Acquire(handle, &kind));
}

// A condition variable on the monotonic clock plus its mutex.
struct Signal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    Signal() {
        pthread_mutex_init(&mutex, nullptr);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~Signal() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
    // Waits (mutex held) until ready() or the time is up; true when ready.
    template <class Ready>
    bool WaitUntil(uint32_t milliseconds, Ready ready) {
        if (milliseconds == K_INFINITE) {
            while (!ready()) pthread_cond_wait(&cond, &mutex);
            return true;
        }
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (!ready()) {
            if (pthread_cond_timedwait(&cond, &mutex, &deadline) == ETIMEDOUT) return ready();
        }
        return true;
    }
};

struct Event : Object {
    static constexpr Kind kKind = Kind::Event;
    Signal signal;
    bool manualReset;
    bool signalled;
    Event(bool manual, bool initial) : Object(kKind), manualReset(manual), signalled(initial) {}
};

struct Thread : Object {
    static constexpr Kind kKind = Kind::Thread;
    Signal signal;
    K_THREAD_START_ROUTINE start = nullptr;
    void* parameter = nullptr;
    uint32_t id = 0;
    uint32_t suspendCount = 0;
    bool finished = false;
    uint32_t exitCode = K_STILL_ACTIVE;
    int priority = K_THREAD_PRIORITY_NORMAL;
    Thread() : Object(kKind) {}
};

struct File : Object {
    static constexpr Kind kKind = Kind::File;
    int fd;
    explicit File(int f) : Object(kKind), fd(f) {}
    ~File() override {
        if (fd >= 0) ::close(fd);
    }
};

// A found name and its place in the order: the name's UTF-16 units, ASCII
// letters in upper case.
struct FindEntry {
    K_WIN32_FIND_DATAA data;
    char16_t sortKey[K_MAX_PATH + 1];
    int sortKeyLength;
    std::u16string_view SortKey() const { return {sortKey, static_cast<size_t>(sortKeyLength)}; }
};

struct Find : Object {
    static constexpr Kind kKind = Kind::Find;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    K_Buffer<K_WIN32_FIND_DATAA> entries;
    size_t next = 0;
    Find() : Object(kKind) {}
};

// ---------------------------------------------------------------- thread ids
std::atomic<uint32_t> g_nextThreadId{1};
thread_local uint32_t t_threadId = 0;

uint32_t NewThreadId() {
    uint32_t id = g_nextThreadId.fetch_add(1);
    if (id == 0) id = g_nextThreadId.fetch_add(1);  // 0 is never a thread id
    return id;
}

void* ThreadMain(void* argument) {
    Thread* thread = static_cast<Thread*>(argument);
    t_threadId = thread->id;
    pthread_mutex_lock(&thread->signal.mutex);
    thread->signal.WaitUntil(K_INFINITE, [thread] { return thread->suspendCount == 0; });
    pthread_mutex_unlock(&thread->signal.mutex);
    uint32_t code = thread->start(thread->parameter);
    pthread_mutex_lock(&thread->signal.mutex);
    thread->exitCode = code;
    thread->finished = true;
    pthread_cond_broadcast(&thread->signal.cond);
    pthread_mutex_unlock(&thread->signal.mutex);
    Unref(thread);
    return nullptr;
}

// ---------------------------------------------------------------- file times
K_FILETIME ToFileTime(const timespec& t) {
    // 100 ns units between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDifference = 116444736000000000LL;
    int64_t value = static_cast<int64_t>(t.tv_sec) * 10000000LL + t.tv_nsec / 100 + kEpochDifference;
    if (value < 0) value = 0;
    K_FILETIME ft;
    ft.low = static_cast<uint32_t>(static_cast<uint64_t>(value));
    ft.high = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    return ft;
}

void StatTimes(const char* path, int fd, const struct stat& st, K_FILETIME* creation, K_FILETIME* access,
               K_FILETIME* write) {
    timespec born = st.st_mtim;
    if (st.st_ctim.tv_sec < born.tv_sec || (st.st_ctim.tv_sec == born.tv_sec && st.st_ctim.tv_nsec < born.tv_nsec))
        born = st.st_ctim;
#ifdef STATX_BTIME
    struct statx sx;
    int r =
        path != nullptr ? statx(AT_FDCWD, path, 0, STATX_BTIME, &sx) : statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx);
    if (r == 0 && (sx.stx_mask & STATX_BTIME)) {
        born.tv_sec = sx.stx_btime.tv_sec;
        born.tv_nsec = sx.stx_btime.tv_nsec;
    }
#else
    (void)path;
    (void)fd;
#endif
    if (creation) *creation = ToFileTime(born);
    if (access) *access = ToFileTime(st.st_atim);
    if (write) *write = ToFileTime(st.st_mtim);
}

uint32_t AttributesOf(const struct stat& st) {
    uint32_t attributes = S_ISDIR(st.st_mode) ? K_FILE_ATTRIBUTE_DIRECTORY : K_FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= K_FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// The sort key of a found name (CP932); "." and ".." sort before every name.
void SetSortKey(FindEntry* entry) {
    const char* name = entry->data.fileName;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        entry->sortKeyLength = static_cast<int>(strlen(name));
        for (int i = 0; i < entry->sortKeyLength; ++i) entry->sortKey[i] = u'\x01';
        return;
    }
    int n = K_MultiByteToWideChar(K_CP_ACP, 0, name, -1, entry->sortKey, K_MAX_PATH + 1);
    entry->sortKeyLength = n > 0 ? n - 1 : 0;
    for (int i = 0; i < entry->sortKeyLength; ++i) {
        char16_t& c = entry->sortKey[i];
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
}

}  // namespace

// ---------------------------------------------------------------- handles and waiting
K_BOOL K_CloseHandle(K_HANDLE handle) { return Close(handle) ? 1 : 0; }

uint32_t K_WaitForSingleObject(K_HANDLE handle, uint32_t milliseconds) {
    Object* object = Acquire(handle);
    if (object == nullptr) return K_WAIT_FAILED;
    uint32_t result = K_WAIT_FAILED;
    if (object->kind == Kind::Event) {
        Event* event = static_cast<Event*>(object);
        pthread_mutex_lock(&event->signal.mutex);
        if (event->signal.WaitUntil(milliseconds, [event] { return event->signalled; })) {
            if (!event->manualReset) event->signalled = false;
            result = K_WAIT_OBJECT_0;
        } else {
            result = K_WAIT_TIMEOUT;
        }
        pthread_mutex_unlock(&event->signal.mutex);
    } else if (object->kind == Kind::Thread) {
        Thread* thread = static_cast<Thread*>(object);
        pthread_mutex_lock(&thread->signal.mutex);
        result = thread->signal.WaitUntil(milliseconds, [thread] { return thread->finished; }) ? K_WAIT_OBJECT_0
                                                                                               : K_WAIT_TIMEOUT;
        pthread_mutex_unlock(&thread->signal.mutex);
    } else if (object->kind == Kind::File) {
        result = K_WAIT_OBJECT_0;  // synchronous files are always signalled
    }
    Unref(object);
    return result;
}

// ---------------------------------------------------------------- events
K_HANDLE K_CreateEventA(void* security, K_BOOL manualReset, K_BOOL initialState, const char* name) {
    (void)security;
    (void)name;  // events are private to the process
    Event* event = new (std::nothrow) Event(manualReset != 0, initialState != 0);
    return event != nullptr ? Register(event) : nullptr;
}

K_BOOL K_SetEvent(K_HANDLE handle) {
    Event* event = AcquireAs<Event>(handle);
    if (event == nullptr) return 0;
    pthread_mutex_lock(&event->signal.mutex);
    event->signalled = true;
    if (event->manualReset) pthread_cond_broadcast(&event->signal.cond);
    else pthread_cond_signal(&event->signal.cond);
    pthread_mutex_unlock(&event->signal.mutex);
    Unref(event);
    return 1;
}

K_BOOL K_ResetEvent(K_HANDLE handle) {
    Event* event = AcquireAs<Event>(handle);
    if (event == nullptr) return 0;
    pthread_mutex_lock(&event->signal.mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->signal.mutex);
    Unref(event);
    return 1;
}

// ---------------------------------------------------------------- threads
K_HANDLE K_CreateThread(void* security, size_t stackSize, K_THREAD_START_ROUTINE start, void* parameter, uint32_t flags,
                        uint32_t* threadId) {
    (void)security;
    if (start == nullptr) return nullptr;
    Thread* thread = new (std::nothrow) Thread();
    if (thread == nullptr) return nullptr;
    thread->start = start;
    thread->parameter = parameter;
    thread->id = NewThreadId();
    thread->suspendCount = (flags & K_CREATE_SUSPENDED) ? 1 : 0;
    if (Register(thread) == nullptr) return nullptr;
    thread->references.fetch_add(1);  // held by the running thread
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, stackSize);
    }
    pthread_t posix;
    int r = pthread_create(&posix, &attr, ThreadMain, thread);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        thread->references.fetch_sub(1);
        Close(thread);
        return nullptr;
    }
    if (threadId) *threadId = thread->id;
    return thread;
}

uint32_t K_ResumeThread(K_HANDLE handle) {
    Thread* thread = AcquireAs<Thread>(handle);
    if (thread == nullptr) return 0xFFFFFFFFu;
    pthread_mutex_lock(&thread->signal.mutex);
    uint32_t previous = thread->suspendCount;
    if (thread->suspendCount > 0 && --thread->suspendCount == 0) pthread_cond_broadcast(&thread->signal.cond);
    pthread_mutex_unlock(&thread->signal.mutex);
    Unref(thread);
    return previous;
}

K_BOOL K_GetExitCodeThread(K_HANDLE handle, uint32_t* exitCode) {
    Thread* thread = AcquireAs<Thread>(handle);
    if (thread == nullptr || exitCode == nullptr) {
        if (thread) Unref(thread);
        return 0;
    }
    pthread_mutex_lock(&thread->signal.mutex);
    *exitCode = thread->finished ? thread->exitCode : K_STILL_ACTIVE;
    pthread_mutex_unlock(&thread->signal.mutex);
    Unref(thread);
    return 1;
}

K_BOOL K_SetThreadPriority(K_HANDLE handle, int priority) {
    Thread* thread = AcquireAs<Thread>(handle);
    if (thread == nullptr) return 0;
    // The host scheduler is left alone (raising priority needs privileges);
    // the value is kept for the record.
    thread->priority = priority;
    Unref(thread);
    return 1;
}

uint32_t K_GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = NewThreadId();
    return t_threadId;
}

// ---------------------------------------------------------------- files
namespace {

thread_local uint32_t t_lastFileError = 0;

K_HANDLE FailOpen(uint32_t error) {
    t_lastFileError = error;
    return K_INVALID_HANDLE_VALUE;
}

// The error of a failed open(2): a FIFO opened for writing without a reader
// (ENXIO) and a device without a driver are not regular files either.
K_HANDLE FailOpenErrno() {
    if (errno == ENOENT || errno == ENOTDIR) return FailOpen(K_ERROR_FILE_NOT_FOUND);
    if (errno == ENXIO || errno == ENODEV) return FailOpen(K_ERROR_BAD_FILE_TYPE);
    return FailOpen(K_ERROR_ACCESS_DENIED);
}

}  // namespace

uint32_t K_GetLastError() { return t_lastFileError; }

K_HANDLE K_CreateFileSizedA(const char* path, uint32_t access, uint32_t shareMode, void* security, uint32_t disposition,
                            uint32_t attributes, K_HANDLE templateFile, uint64_t* size) {
    (void)shareMode;
    (void)security;
    (void)attributes;
    (void)templateFile;
    // Non-blocking, so a FIFO or a device answers at once; anything else
    // than a regular file is refused below, and on a regular file the flag
    // changes nothing, so it stays set (no further call to clear it).
    int flags = O_CLOEXEC | O_NONBLOCK;
    bool read = (access & K_GENERIC_READ) != 0;
    bool write = (access & K_GENERIC_WRITE) != 0;
    flags |= read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    switch (disposition) {
    case K_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case K_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case K_OPEN_EXISTING: break;
    case K_OPEN_ALWAYS: flags |= O_CREAT; break;
    case K_TRUNCATE_EXISTING:
        if (!write) return FailOpen(K_ERROR_ACCESS_DENIED);
        flags |= O_TRUNC;
        break;
    default: return FailOpen(K_ERROR_ACCESS_DENIED);
    }
    // Truncation needs write access on POSIX; Windows refuses it without too.
    if ((flags & O_TRUNC) && !write) return FailOpen(K_ERROR_ACCESS_DENIED);
    bool creates = (flags & O_CREAT) != 0;
    char host[4096];
    int fd = -1;
    // A name that exists as spelt needs no case lookup: opening it as spelt
    // is tried first. Creating opens are left to the lookup, which picks an
    // existing name of another case.
    bool missingAsSpelt = false;
    // A name that a watched listing shows missing is not tried at all.
    if (!creates && K_IsNameKnownAbsent(path)) return FailOpen(K_ERROR_FILE_NOT_FOUND);
    if (!creates && K_SpellPathForHost(path, host, sizeof host)) {
        fd = ::open(host, flags, 0666);
        missingAsSpelt = fd < 0 && errno == ENOENT;
    }
    if (fd < 0) {
        // A name that the kept listing of its directory shows missing in
        // every case needs no case lookup.
        if (missingAsSpelt && K_IsNameAbsent(path)) return FailOpen(K_ERROR_FILE_NOT_FOUND);
        bool absent = false;
        if (!K_MapPathToHostChecked(path, host, sizeof host, &absent)) return FailOpen(K_ERROR_FILE_NOT_FOUND);
        // The lookup already saw the name missing: opening it would fail.
        if (absent && !creates) return FailOpen(K_ERROR_FILE_NOT_FOUND);
        fd = ::open(host, flags, 0666);
        if (fd < 0) return FailOpenErrno();
    }
    struct stat st;
    const bool statted = fstat(fd, &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FailOpen(statted ? K_ERROR_BAD_FILE_TYPE : K_ERROR_ACCESS_DENIED);
    }
    File* file = new (std::nothrow) File(fd);
    if (file == nullptr) {
        ::close(fd);
        return FailOpen(K_ERROR_ACCESS_DENIED);
    }
    if (Register(file) == nullptr) return FailOpen(K_ERROR_ACCESS_DENIED);
    if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
    t_lastFileError = 0;
    return file;
}

K_HANDLE K_CreateFileA(const char* path, uint32_t access, uint32_t shareMode, void* security, uint32_t disposition,
                       uint32_t attributes, K_HANDLE templateFile) {
    return K_CreateFileSizedA(path, access, shareMode, security, disposition, attributes, templateFile, nullptr);
}

K_BOOL K_ReadFile(K_HANDLE handle, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead, void* overlapped) {
    (void)overlapped;
    if (bytesRead) *bytesRead = 0;
    File* file = AcquireAs<File>(handle);
    if (file == nullptr) return 0;
    if (buffer == nullptr && bytesToRead > 0) {
        Unref(file);
        return 0;
    }
    uint32_t total = 0;
    K_BOOL ok = 1;
    while (total < bytesToRead) {
        ssize_t n = ::read(file->fd, static_cast<char*>(buffer) + total, bytesToRead - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = 0;
            break;
        }
        if (n == 0) break;  // end of file: success with fewer bytes
        total += static_cast<uint32_t>(n);
    }
    if (bytesRead) *bytesRead = total;
    Unref(file);
    return ok;
}

K_BOOL K_WriteFile(K_HANDLE handle, const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten,
                   void* overlapped) {
    (void)overlapped;
    if (bytesWritten) *bytesWritten = 0;
    File* file = AcquireAs<File>(handle);
    if (file == nullptr) return 0;
    if (buffer == nullptr && bytesToWrite > 0) {
        Unref(file);
        return 0;
    }
    uint32_t total = 0;
    K_BOOL ok = 1;
    while (total < bytesToWrite) {
        ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + total, bytesToWrite - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = 0;
            break;
        }
        total += static_cast<uint32_t>(n);
    }
    if (bytesWritten) *bytesWritten = total;
    Unref(file);
    return ok;
}

uint32_t K_SetFilePointer(K_HANDLE handle, int32_t distance, int32_t* distanceHigh, uint32_t method) {
    File* file = AcquireAs<File>(handle);
    if (file == nullptr) return K_INVALID_SET_FILE_POINTER;
    int64_t offset = distanceHigh
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                static_cast<uint32_t>(distance))
                         : static_cast<int64_t>(distance);
    int whence = method == K_FILE_BEGIN     ? SEEK_SET
                 : method == K_FILE_CURRENT ? SEEK_CUR
                 : method == K_FILE_END     ? SEEK_END
                                            : -1;
    off_t position = -1;
    if (whence >= 0) {
        // A position before the start is refused, leaving the old position.
        off_t base = whence == SEEK_SET ? 0 : ::lseek(file->fd, 0, whence);
        if (base >= 0 && base + offset >= 0) position = ::lseek(file->fd, base + offset, SEEK_SET);
    }
    Unref(file);
    if (position < 0) return K_INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
    return static_cast<uint32_t>(static_cast<uint64_t>(position));
}

uint32_t K_GetFileSize(K_HANDLE handle, uint32_t* sizeHigh) {
    File* file = AcquireAs<File>(handle);
    if (file == nullptr) return 0xFFFFFFFFu;
    struct stat st;
    int r = fstat(file->fd, &st);
    Unref(file);
    if (r != 0) return 0xFFFFFFFFu;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (sizeHigh) *sizeHigh = static_cast<uint32_t>(size >> 32);
    return static_cast<uint32_t>(size);
}

K_BOOL K_GetFileTime(K_HANDLE handle, K_FILETIME* creation, K_FILETIME* access, K_FILETIME* write) {
    File* file = AcquireAs<File>(handle);
    if (file == nullptr) return 0;
    struct stat st;
    int r = fstat(file->fd, &st);
    if (r == 0) StatTimes(nullptr, file->fd, st, creation, access, write);
    Unref(file);
    return r == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- finds
K_HANDLE K_FindFirstFileA(const char* pattern, K_WIN32_FIND_DATAA* data) {
    if (pattern == nullptr || data == nullptr) return K_INVALID_HANDLE_VALUE;
    // Split off the last component; 0x5C bytes inside Shift-JIS characters
    // are skipped by walking the string character by character.
    constexpr size_t kNoSplit = ~size_t{0};
    size_t split = kNoSplit;
    for (size_t i = 0; pattern[i] != 0; ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) {
            if (pattern[i + 1] != 0) ++i;
            continue;
        }
        if (c == '\\' || c == '/' || (i == 1 && c == ':')) split = i;
    }
    const char* spec = split == kNoSplit ? pattern : pattern + split + 1;
    if (spec[0] == 0) return K_INVALID_HANDLE_VALUE;
    char host[4096];
    if (split == kNoSplit) {
        strcpy(host, ".");
    } else {
        char directory[4096];
        if (split + 1 >= sizeof directory) return K_INVALID_HANDLE_VALUE;
        memcpy(directory, pattern, split + 1);
        directory[split + 1] = 0;
        if (!K_MapPathToHost(directory, host, sizeof host)) return K_INVALID_HANDLE_VALUE;
    }
    DIR* dir = opendir(host);
    if (dir == nullptr) return K_INVALID_HANDLE_VALUE;
    // The drive root has no "." and "..", as on Windows.
    char resolved[4096];
    bool isRoot = realpath(host, resolved) != nullptr && strcmp(resolved, "/") == 0;
    const size_t hostLength = strlen(host);
    const bool hostEndsInSlash = hostLength > 0 && host[hostLength - 1] == '/';

    K_Buffer<FindEntry> found;
    bool whole = true;
    while (dirent* e = readdir(dir)) {
        bool dotEntry = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
        if (dotEntry && isRoot) continue;
        FindEntry entry;
        memset(&entry.data, 0, sizeof entry.data);
        // Names without a CP932 spelling cannot be opened by the library: skipped.
        if (!K_MapHostNameToLibrary(e->d_name, entry.data.fileName, sizeof entry.data.fileName)) continue;
        if (!K_MatchFindPattern(spec, entry.data.fileName)) continue;
        char full[4096 + 256 + 2];
        snprintf(full, sizeof full, "%s%s%s", host, hostEndsInSlash ? "" : "/", e->d_name);
        struct stat st;
        if (stat(full, &st) != 0 && lstat(full, &st) != 0) continue;
        entry.data.fileAttributes = AttributesOf(st);
        if (!S_ISDIR(st.st_mode)) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            entry.data.fileSizeHigh = static_cast<uint32_t>(size >> 32);
            entry.data.fileSizeLow = static_cast<uint32_t>(size);
        }
        StatTimes(full, -1, st, &entry.data.creationTime, &entry.data.lastAccessTime, &entry.data.lastWriteTime);
        SetSortKey(&entry);
        if (!found.Push(entry)) {
            whole = false;  // out of memory: no partial listing
            break;
        }
    }
    closedir(dir);
    if (!whole || found.empty()) return K_INVALID_HANDLE_VALUE;
    // Stable, case-insensitive order, "." and ".." first, as NTFS lists names.
    std::sort(found.begin(), found.end(), [](const FindEntry& a, const FindEntry& b) {
        if (a.SortKey() != b.SortKey()) return a.SortKey() < b.SortKey();
        return strcmp(a.data.fileName, b.data.fileName) < 0;
    });
    Find* find = new (std::nothrow) Find();
    if (find == nullptr) return K_INVALID_HANDLE_VALUE;
    if (!find->entries.Resize(found.size())) {
        delete find;
        return K_INVALID_HANDLE_VALUE;
    }
    for (size_t i = 0; i < found.size(); ++i) find->entries[i] = found[i].data;
    *data = find->entries[0];
    find->next = 1;
    K_HANDLE handle = Register(find);
    return handle != nullptr ? handle : K_INVALID_HANDLE_VALUE;
}

K_BOOL K_FindNextFileA(K_HANDLE handle, K_WIN32_FIND_DATAA* data) {
    Find* find = AcquireAs<Find>(handle);
    if (find == nullptr) return 0;
    K_BOOL ok = 0;
    pthread_mutex_lock(&find->mutex);
    if (data != nullptr && find->next < find->entries.size()) {
        *data = find->entries[find->next++];
        ok = 1;
    }
    pthread_mutex_unlock(&find->mutex);
    Unref(find);
    return ok;
}

K_BOOL K_FindClose(K_HANDLE handle) {
    Kind kind = Kind::Find;
    return Close(handle, &kind) ? 1 : 0;
}
