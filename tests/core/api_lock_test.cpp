#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/kernel/kernel.h"

namespace {

// Waits (bounded) until the lock's queue holds n threads.
bool WaitForWaiters(int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ApiLockWaiterCount() != n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

struct Order {
    std::mutex mutex;
    std::vector<std::string> names;
    void Add(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(name);
    }
};

class ApiLockTest : public ::testing::Test {
protected:
    void TearDown() override { DestroyApiLock(); }
};

TEST_F(ApiLockTest, NestingOnOneThread) {
    EXPECT_EQ(ApiLockOwner(), 0xFFFFFFFFu);
    EnterApiLock();
    EnterApiLock();
    EXPECT_EQ(ApiLockOwner(), K_GetCurrentThreadId());
    LeaveApiLock();
    EXPECT_EQ(ApiLockOwner(), K_GetCurrentThreadId());
    LeaveApiLock();
    EXPECT_EQ(ApiLockOwner(), 0xFFFFFFFFu);
}

TEST_F(ApiLockTest, OwnershipPassesInArrivalOrder) {
    Order order;
    EnterApiLock();
    std::vector<std::thread> threads;
    const char* names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&order, name = names[i]] {
            EnterApiLock();
            order.Add(name);
            // Nested entry by the new owner does not queue.
            EnterApiLock();
            LeaveApiLock();
            LeaveApiLock();
        });
        ASSERT_TRUE(WaitForWaiters(i + 1));
    }
    // Release and arrive again at once: the lock is free but A is still
    // queued, so this thread (D) goes behind C.
    LeaveApiLock();
    EnterApiLock();
    order.Add("D");
    LeaveApiLock();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order.names, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(ApiLockWaiterCount(), 0);
    EXPECT_EQ(ApiLockOwner(), 0xFFFFFFFFu);
}

TEST_F(ApiLockTest, LateArrivalFromAnotherThreadQueuesBehind) {
    Order order;
    std::atomic<bool> release{false};
    EnterApiLock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&order, &release, i] {
            EnterApiLock();
            order.Add(std::string(1, static_cast<char>('A' + i)));
            // A holds on until D has started arriving.
            if (i == 0)
                while (!release.load()) std::this_thread::yield();
            LeaveApiLock();
        });
        ASSERT_TRUE(WaitForWaiters(i + 1));
    }
    LeaveApiLock();
    // A owns the lock now; B and C are still queued.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(order.mutex);
            if (!order.names.empty()) break;
        }
        std::this_thread::yield();
    }
    ASSERT_EQ(ApiLockWaiterCount(), 2);
    std::thread d([&order] {
        EnterApiLock();
        order.Add("D");
        LeaveApiLock();
    });
    // D queues behind B and C (A left the queue when it took the lock).
    ASSERT_TRUE(WaitForWaiters(3));
    release = true;
    d.join();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order.names, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST_F(ApiLockTest, WaiterGetsLockOnlyAfterOutermostRelease) {
    std::atomic<bool> acquired{false};
    EnterApiLock();
    EnterApiLock();
    std::thread waiter([&acquired] {
        EnterApiLock();
        acquired = true;
        LeaveApiLock();
    });
    ASSERT_TRUE(WaitForWaiters(1));
    LeaveApiLock();  // nest 2 -> 1: still held
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(ApiLockWaiterCount(), 1);
    EXPECT_EQ(ApiLockOwner(), K_GetCurrentThreadId());
    LeaveApiLock();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(ApiLockTest, RecreatedAfterDestroy) {
    EnterApiLock();
    LeaveApiLock();
    DestroyApiLock();
    EXPECT_EQ(ApiLockWaiterCount(), 0);
    std::atomic<bool> done{false};
    EnterApiLock();
    std::thread t([&done] {
        EnterApiLock();
        done = true;
        LeaveApiLock();
    });
    ASSERT_TRUE(WaitForWaiters(1));
    LeaveApiLock();
    t.join();
    EXPECT_TRUE(done.load());
}

// 4096 real threads fill the queue; the 4097th is not queued but retries
// every millisecond and gets the lock once slots free up.
struct CrowdState {
    std::atomic<int> acquired{0};
    std::atomic<int> extraOrder{-1};
};
CrowdState* g_Crowd = nullptr;

uint32_t CrowdThread(void* parameter) {
    bool extra = parameter != nullptr;
    EnterApiLock();
    int n = g_Crowd->acquired.fetch_add(1);
    if (extra) g_Crowd->extraOrder = n;
    LeaveApiLock();
    return 0;
}

TEST_F(ApiLockTest, FullQueueRetriesUntilASlotFrees) {
    CrowdState state;
    g_Crowd = &state;
    EnterApiLock();
    std::vector<K_HANDLE> threads;
    for (int i = 0; i < 4096; ++i) {
        K_HANDLE t = K_CreateThread(nullptr, 64 * 1024, CrowdThread, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr) << "thread " << i;
        threads.push_back(t);
    }
    ASSERT_TRUE(WaitForWaiters(4096));
    static int marker;
    K_HANDLE extra = K_CreateThread(nullptr, 64 * 1024, CrowdThread, &marker, 0, nullptr);
    ASSERT_NE(extra, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ApiLockWaiterCount(), 4096);  // not queued
    EXPECT_EQ(state.acquired.load(), 0);
    EXPECT_EQ(K_WaitForSingleObject(extra, 0), K_WAIT_TIMEOUT);  // still retrying
    LeaveApiLock();
    for (K_HANDLE t : threads) {
        EXPECT_EQ(K_WaitForSingleObject(t, 60000), K_WAIT_OBJECT_0);
        K_CloseHandle(t);
    }
    EXPECT_EQ(K_WaitForSingleObject(extra, 60000), K_WAIT_OBJECT_0);
    K_CloseHandle(extra);
    EXPECT_EQ(state.acquired.load(), 4097);
    // The head of the full queue always goes first.
    EXPECT_GE(state.extraOrder.load(), 1);
    EXPECT_EQ(ApiLockWaiterCount(), 0);
    g_Crowd = nullptr;
}

}  // namespace
