// The library's lifecycle state and the ApiLock.
//
// ApiLock: a re-entrant lock that hands ownership over in strict arrival
// order. Waiters queue in a fixed array of 4096 slots, each slot owning one
// manual-reset event, made the first time a waiter takes the slot (most
// programs never queue more than a few); the queue head is woken on release.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "platform/kernel/kernel.h"

LibraryState g_Library = {};

namespace {

constexpr int kMaxWaiters = 4096;
constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

struct ApiLockWaiter {
    uint32_t threadId;
    K_HANDLE event;
};

struct ApiLockState {
    std::atomic<int32_t> created;
    int32_t nest;
    int32_t held;
    std::atomic<uint32_t> owner;  // read without the guard by the input code
    ApiLockWaiter waiters[kMaxWaiters];
    int32_t waiterCount;
    K_CRITICAL_SECTION guard;
};

ApiLockState g_ApiLock = {{0}, 0, 0, {kNoOwner}, {}, 0, {}};

// The library module's shut-down sequence, run by FatalExit.
int (*g_ShutdownSequence)() = nullptr;

// Serialises creation and destruction of the lock itself, so that two
// threads taking the lock for the first time do not both create it.
K_CRITICAL_SECTION* CreationGuard() {
    static K_CRITICAL_SECTION cs;
    static const bool created = [] {
        K_InitializeCriticalSection(&cs);
        return true;
    }();
    (void)created;
    return &cs;
}

void CreateApiLock() {
    K_EnterCriticalSection(CreationGuard());
    if (g_ApiLock.created.load(std::memory_order_relaxed) == 0) {
        for (int i = 0; i < kMaxWaiters; ++i) g_ApiLock.waiters[i] = {0, nullptr};
        K_InitializeCriticalSection(&g_ApiLock.guard);
        g_ApiLock.nest = 0;
        g_ApiLock.held = 0;
        g_ApiLock.owner.store(kNoOwner);
        g_ApiLock.waiterCount = 0;
        g_ApiLock.created.store(1, std::memory_order_release);
    }
    K_LeaveCriticalSection(CreationGuard());
}

}  // namespace

void EnterApiLock() {
    if (g_ApiLock.created.load(std::memory_order_acquire) == 0) CreateApiLock();
    uint32_t self = K_GetCurrentThreadId();
    ApiLockState& lock = g_ApiLock;

    for (;;) {
        K_EnterCriticalSection(&lock.guard);
        bool acquire = false;
        if (lock.held == 1) {
            acquire = lock.owner.load(std::memory_order_relaxed) == self;
        } else if (lock.waiterCount == 0 || lock.owner.load(std::memory_order_relaxed) == self) {
            acquire = true;
        } else if (lock.waiters[0].threadId == self) {
            // The woken head leaves the queue; its event goes to the free tail slot.
            if (lock.waiterCount == 1) {
                lock.waiterCount = 0;
            } else {
                K_HANDLE headEvent = lock.waiters[0].event;
                std::memmove(&lock.waiters[0], &lock.waiters[1],
                             sizeof(ApiLockWaiter) * static_cast<size_t>(lock.waiterCount - 1));
                lock.waiters[lock.waiterCount - 1].threadId = 0;
                lock.waiters[lock.waiterCount - 1].event = headEvent;
                lock.waiterCount -= 1;
            }
            acquire = true;
        }

        if (acquire) {
            lock.nest += 1;
            lock.held = 1;
            lock.owner.store(self, std::memory_order_relaxed);
            K_LeaveCriticalSection(&lock.guard);
            return;
        }

        ApiLockWaiter* slot = lock.waiterCount < kMaxWaiters ? &lock.waiters[lock.waiterCount] : nullptr;
        if (slot != nullptr && slot->event == nullptr) slot->event = K_CreateEventA(nullptr, 1, 0, nullptr);
        if (slot == nullptr || slot->event == nullptr) {
            // Queue full (or no event for the slot): not queued, try again in 1 ms.
            K_LeaveCriticalSection(&lock.guard);
            K_Sleep(1);
            continue;
        }
        slot->threadId = self;
        K_HANDLE event = slot->event;
        lock.waiterCount += 1;
        K_LeaveCriticalSection(&lock.guard);
        K_WaitForSingleObject(event, K_INFINITE);
        K_ResetEvent(event);
    }
}

void LeaveApiLock() {
    ApiLockState& lock = g_ApiLock;
    if (lock.created.load(std::memory_order_acquire) == 0) return;
    K_EnterCriticalSection(&lock.guard);
    K_HANDLE wake = nullptr;
    if (lock.nest == 1) {
        lock.held = 0;
        lock.owner.store(kNoOwner, std::memory_order_relaxed);
        if (lock.waiterCount > 0) wake = lock.waiters[0].event;
    }
    lock.nest -= 1;
    K_LeaveCriticalSection(&lock.guard);
    if (wake != nullptr) {
        K_SetEvent(wake);
        K_Sleep(0);
    }
}

uint32_t ApiLockOwner() { return g_ApiLock.owner.load(std::memory_order_relaxed); }

int ApiLockWaiterCount() {
    if (g_ApiLock.created.load(std::memory_order_acquire) == 0) return 0;
    K_EnterCriticalSection(&g_ApiLock.guard);
    int count = g_ApiLock.waiterCount;
    K_LeaveCriticalSection(&g_ApiLock.guard);
    return count;
}

void DestroyApiLock() {
    K_EnterCriticalSection(CreationGuard());
    if (g_ApiLock.created.load(std::memory_order_relaxed) == 1) {
        for (int i = 0; i < kMaxWaiters; ++i) {
            if (g_ApiLock.waiters[i].event != nullptr) K_CloseHandle(g_ApiLock.waiters[i].event);
            g_ApiLock.waiters[i].event = nullptr;
            g_ApiLock.waiters[i].threadId = 0;
        }
        K_DeleteCriticalSection(&g_ApiLock.guard);
        g_ApiLock.nest = 0;
        g_ApiLock.held = 0;
        g_ApiLock.owner.store(kNoOwner);
        g_ApiLock.waiterCount = 0;
        g_ApiLock.created.store(0, std::memory_order_release);
    }
    K_LeaveCriticalSection(CreationGuard());
}

void SetShutdownSequence(int (*sequence)()) { g_ShutdownSequence = sequence; }

int CheckLibraryThread(const char* call) {
    const uint32_t owner = g_Library.ownerThread;
    if (owner == 0 || owner == K_GetCurrentThreadId()) return 0;
    return LogPrintf("%s: InitLibrary を呼んだスレッド以外からは呼べません", call);
}

void FatalExit(const char* text) {
    LogWrite(text != nullptr ? text : "");
    LogWrite("\n");
    if (g_ShutdownSequence != nullptr) g_ShutdownSequence();
    DestroyApiLock();
    K_ExitProcess(0xFFFFFFFFu);
}

void FatalExitf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    FatalExit(buffer);
}

int ApiLockDepth() {
    const uint32_t self = K_GetCurrentThreadId();
    if (g_ApiLock.owner.load(std::memory_order_acquire) != self) return 0;
    return g_ApiLock.nest;
}
