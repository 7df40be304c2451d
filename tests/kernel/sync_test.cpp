// Events, waits, critical sections and threads.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace {

TEST(KernelEvent, AutoResetReleasesOneWaitAndResets) {
    // The second argument 0 makes the event auto-reset and the third, 1, creates it signalled, so
    // the first wait succeeds without K_SetEvent.
    K_HANDLE e = K_CreateEventA(nullptr, 0, 1, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_OBJECT_0);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_TIMEOUT);  // consumed by the first wait
    // Same outcome when the wait has 30 ms to run out instead of polling with 0.
    EXPECT_EQ(K_WaitForSingleObject(e, 30), K_WAIT_TIMEOUT);
    ASSERT_TRUE(K_SetEvent(e));
    EXPECT_EQ(K_WaitForSingleObject(e, K_INFINITE), K_WAIT_OBJECT_0);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_TIMEOUT);
    EXPECT_TRUE(K_CloseHandle(e));
}

TEST(KernelEvent, ManualResetStaysSignalledUntilReset) {
    // Manual reset (1) and unsignalled (0): the first poll must time out, and once set, a
    // successful wait must not consume the signal.
    K_HANDLE e = K_CreateEventA(nullptr, 1, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_TIMEOUT);
    K_SetEvent(e);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_OBJECT_0);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_OBJECT_0);
    K_ResetEvent(e);
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_TIMEOUT);
    K_CloseHandle(e);
}

TEST(KernelEvent, SetFromAnotherThreadWakesWaiter) {
    K_HANDLE e = K_CreateEventA(nullptr, 0, 0, nullptr);
    // The sleep makes it likely that the main thread is already blocked when the event is set. If
    // the set comes first, the event stays signalled and the wait still succeeds.
    std::thread setter([e] {
        K_Sleep(20);
        K_SetEvent(e);
    });
    // A bound of 10 seconds turns a lost wake-up into a failure instead of a hang.
    EXPECT_EQ(K_WaitForSingleObject(e, 10000), K_WAIT_OBJECT_0);
    setter.join();
    K_CloseHandle(e);
}

TEST(KernelEvent, ManualResetWakesAllWaiters) {
    K_HANDLE e = K_CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // A wait that times out is not counted, so a thread left asleep shows as a total below
            // 4.
            if (K_WaitForSingleObject(e, 10000) == K_WAIT_OBJECT_0) ++woken;
        });
    // Gives the threads time to block. One that arrives later still passes, because nothing resets
    // the event after the single K_SetEvent.
    K_Sleep(20);
    K_SetEvent(e);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 4);
    K_CloseHandle(e);
}

TEST(KernelHandle, ClosedAndBogusHandlesAreRefused) {
    K_HANDLE e = K_CreateEventA(nullptr, 0, 0, nullptr);
    // From here on e is a stale value, used below only to show that it is refused.
    ASSERT_TRUE(K_CloseHandle(e));
    EXPECT_FALSE(K_CloseHandle(e));
    EXPECT_FALSE(K_SetEvent(e));
    EXPECT_EQ(K_WaitForSingleObject(e, 0), K_WAIT_FAILED);
    EXPECT_FALSE(K_CloseHandle(nullptr));
    EXPECT_FALSE(K_CloseHandle(K_INVALID_HANDLE_VALUE));
    // The address of a local is non-null but was never handed out as a handle, so it must be
    // refused like a closed one.
    int local = 0;
    EXPECT_FALSE(K_CloseHandle(&local));
    EXPECT_EQ(K_WaitForSingleObject(&local, 0), K_WAIT_FAILED);
}

// State shared by the CsWorker threads. The counters are plain integers guarded by cs alone: two
// threads inside at once could lose increments of counter or see inside above 1.
struct CsShared {
    K_CRITICAL_SECTION cs;
    long counter = 0;
    int depthViolations = 0;
    int inside = 0;
};

// Enters the section twice and leaves it twice per round, and touches the counters only while it
// holds both levels.
uint32_t CsWorker(void* p) {
    auto* s = static_cast<CsShared*>(p);
    for (int i = 0; i < 20000; ++i) {
        K_EnterCriticalSection(&s->cs);
        K_EnterCriticalSection(&s->cs);  // recursive entry by the owner
        // The count goes from 0 to 1 for a lone owner; a second thread inside would make it 2 and
        // be recorded as a violation.
        if (++s->inside != 1) ++s->depthViolations;
        ++s->counter;
        --s->inside;
        // After this first leave the thread still owns the section; the second one lets other
        // threads in.
        K_LeaveCriticalSection(&s->cs);
        K_LeaveCriticalSection(&s->cs);
    }
    return 0;
}

TEST(KernelCriticalSection, RecursiveAndExclusiveAcrossThreads) {
    CsShared s;
    K_InitializeCriticalSection(&s.cs);
    K_HANDLE threads[4];
    // The threads work on s, a local of this test, so they have to finish before it goes out of
    // scope.
    for (auto& t : threads) t = K_CreateThread(nullptr, 0, CsWorker, &s, 0, nullptr);
    for (auto t : threads) {
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(K_WaitForSingleObject(t, K_INFINITE), K_WAIT_OBJECT_0);
        K_CloseHandle(t);
    }
    // Four threads with 20000 rounds each give 80000; a lower total means that increments were
    // lost.
    EXPECT_EQ(s.counter, 4 * 20000);
    EXPECT_EQ(s.depthViolations, 0);
    K_DeleteCriticalSection(&s.cs);
}

TEST(KernelCriticalSection, HeldSectionBlocksOtherThread) {
    K_CRITICAL_SECTION cs;
    K_InitializeCriticalSection(&cs);
    K_EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        K_EnterCriticalSection(&cs);
        entered = true;
        K_LeaveCriticalSection(&cs);
    });
    K_Sleep(30);
    // The main thread still holds the section, so the flag can only be set here if exclusion
    // failed.
    EXPECT_FALSE(entered.load());
    // Must come before the join: the other thread cannot finish until the section is free.
    K_LeaveCriticalSection(&cs);
    other.join();
    EXPECT_TRUE(entered.load());
    K_DeleteCriticalSection(&cs);
}

// Link between a test and its ProbeThread. The go event keeps the thread alive until the test
// signals it; ran is atomic because the tests read it while the thread may be running, whereas
// seenId is read only after a wait has seen the thread end.
struct ThreadProbe {
    K_HANDLE go;
    uint32_t seenId = 0;
    std::atomic<bool> ran{false};
};

// Records that it ran and under which id, parks on go, then returns 1234 so that the exit code can
// be recognised.
uint32_t ProbeThread(void* p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    probe->ran = true;
    probe->seenId = K_GetCurrentThreadId();
    K_WaitForSingleObject(probe->go, K_INFINITE);
    return 1234;
}

TEST(KernelThread, ExitCodeAndWaitOnThreadHandle) {
    ThreadProbe probe;
    probe.go = K_CreateEventA(nullptr, 1, 0, nullptr);
    uint32_t id = 0;
    K_HANDLE t = K_CreateThread(nullptr, 0, ProbeThread, &probe, 0, &id);
    ASSERT_NE(t, nullptr);
    uint32_t code = 0;
    ASSERT_TRUE(K_GetExitCodeThread(t, &code));
    // The thread cannot have returned yet, since go is not signalled.
    EXPECT_EQ(code, K_STILL_ACTIVE);
    // A thread handle becomes signalled when the thread ends, so this wait has to run out.
    EXPECT_EQ(K_WaitForSingleObject(t, 20), K_WAIT_TIMEOUT);
    K_SetEvent(probe.go);
    EXPECT_EQ(K_WaitForSingleObject(t, K_INFINITE), K_WAIT_OBJECT_0);
    ASSERT_TRUE(K_GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 1234u);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(probe.seenId, id);
    EXPECT_NE(K_GetCurrentThreadId(), id);
    EXPECT_EQ(K_GetCurrentThreadId(), K_GetCurrentThreadId());
    // The thread has ended by now, but its handle is still open and the call must accept it.
    EXPECT_TRUE(K_SetThreadPriority(t, K_THREAD_PRIORITY_HIGHEST));
    K_CloseHandle(t);
    K_CloseHandle(probe.go);
}

TEST(KernelThread, CreateSuspendedWaitsForResume) {
    ThreadProbe probe;
    // The event starts signalled, so the thread runs to its end as soon as it is resumed and only
    // the suspension can hold it back.
    probe.go = K_CreateEventA(nullptr, 1, 1, nullptr);
    K_HANDLE t = K_CreateThread(nullptr, 0, ProbeThread, &probe, K_CREATE_SUSPENDED, nullptr);
    ASSERT_NE(t, nullptr);
    K_Sleep(30);
    EXPECT_FALSE(probe.ran.load());
    // The result is the suspend count before the call: 1 for the thread created suspended, and 0
    // in the later call, when it is no longer suspended.
    EXPECT_EQ(K_ResumeThread(t), 1u);
    EXPECT_EQ(K_WaitForSingleObject(t, 10000), K_WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(K_ResumeThread(t), 0u);
    K_CloseHandle(t);
    K_CloseHandle(probe.go);
}

TEST(KernelThread, HandleClosedWhileRunningLetsThreadFinish) {
    ThreadProbe probe;
    probe.go = K_CreateEventA(nullptr, 1, 0, nullptr);
    K_HANDLE t = K_CreateThread(nullptr, 0, ProbeThread, &probe, 0, nullptr);
    ASSERT_TRUE(K_CloseHandle(t));
    K_SetEvent(probe.go);
    // With its handle closed the thread can't be waited on, so the flag is polled for about a
    // second at least (500 rounds of 2 ms) before giving up.
    for (int i = 0; i < 500 && !probe.ran; ++i) K_Sleep(2);
    EXPECT_TRUE(probe.ran.load());
    uint32_t code;
    EXPECT_FALSE(K_GetExitCodeThread(t, &code));
    K_Sleep(20);  // let the thread return before the event goes
    K_CloseHandle(probe.go);
}

TEST(KernelClock, CountersAdvanceWithSleep) {
    int64_t frequency = 0, c0 = 0, c1 = 0;
    ASSERT_TRUE(K_QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency, 0);
    uint32_t t0 = K_timeGetTime();
    K_QueryPerformanceCounter(&c0);
    K_Sleep(50);
    K_QueryPerformanceCounter(&c1);
    uint32_t t1 = K_timeGetTime();
    // Unsigned subtraction gives the right difference even if the millisecond counter wraps
    // between the two readings. The limit of 45 leaves some slack for clock granularity below the
    // 50 ms sleep.
    EXPECT_GE(t1 - t0, 45u);
    EXPECT_GE(static_cast<double>(c1 - c0) / static_cast<double>(frequency), 0.045);
    K_TIMECAPS caps{};
    EXPECT_EQ(K_timeGetDevCaps(&caps, sizeof caps), 0u);
    EXPECT_EQ(caps.periodMin, 1u);
    EXPECT_GE(caps.periodMax, caps.periodMin);
    // A stated size of 4 does not fit the struct and must give a nonzero error result.
    EXPECT_NE(K_timeGetDevCaps(&caps, 4), 0u);
}

}  // namespace
