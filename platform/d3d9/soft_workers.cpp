// The software device's rasterising threads: a pool started with the device
// that runs the parts of one draw call at once, the calling thread taking
// its share.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/d3d9/soft_internal.h"

namespace kd3d {

// Every thread has its share of a batch's jobs: job j belongs to thread
// (j + shift) % threads, so that the same thread does the same part of
// every batch (the same rows of the target in the clear and in the draws,
// the same chunk of vertices), which keeps that memory in its own cache
// instead of taking it over from another core's, a cost as large as much
// of the work done on it. A thread that has done its share takes jobs from
// the others'. Each share's cursor is its batch's generation << 32 | the
// jobs of the share taken.
struct alignas(64) Share {
    std::atomic<uint64_t> cursor{0};
};

struct WorkerPool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;
    pthread_t threads[kMaxRenderThreads];
    int threadCount = 0;  // started, besides the calling thread
    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> generation{0};  // advanced for every batch of jobs
    // The batch in hand (under the mutex).
    JobFunction job = nullptr;
    void* context = nullptr;
    int jobCount = 0;
    int shift = 0;
    int wanted = 0;               // threads the batch may still take in
    std::atomic<int> started{0};  // threads running, which numbers them from 1 (the caller is 0)
    Share shares[kMaxRenderThreads];
    alignas(64) std::atomic<int> finished{0};  // jobs of the batch done
};

namespace {

// The batch one thread works on.
struct Batch {
    uint32_t generation;
    JobFunction job;
    void* context;
    int count;
    int shift;
};

// Runs the jobs of share s while it has any left; false once the batch in
// hand is another, so that a thread that comes late never takes a job of
// the next batch. The last job done wakes the caller.
bool TakeShare(WorkerPool* pool, const Batch& batch, int s) {
    const int threads = pool->threadCount + 1;
    const int first = ((s - batch.shift) % threads + threads) % threads;
    std::atomic<uint64_t>& cursor = pool->shares[s].cursor;
    uint64_t v = cursor.load();
    for (;;) {
        if (static_cast<uint32_t>(v >> 32) != batch.generation) return false;
        int64_t j = first + static_cast<int64_t>(v & 0xFFFFFFFFu) * threads;
        if (j >= batch.count) return true;
        if (!cursor.compare_exchange_weak(v, v + 1)) continue;
        batch.job(batch.context, static_cast<int>(j));
        if (pool->finished.fetch_add(1) + 1 == batch.count) {
            pthread_mutex_lock(&pool->mutex);
            pthread_cond_signal(&pool->done);
            pthread_mutex_unlock(&pool->mutex);
        }
        v = cursor.load();
    }
}

// Thread self's share first, then the others' (from the next thread on).
void TakeJobs(WorkerPool* pool, const Batch& batch, int self) {
    const int threads = pool->threadCount + 1;
    for (int k = 0; k < threads; ++k)
        if (!TakeShare(pool, batch, (self + k) % threads)) return;
}

// A draw hands out several batches in a row with little between them, so a
// thread waiting for the next batch (or for the last jobs of one) first
// spins this long before it sleeps: waking a sleeping thread costs tens of
// microseconds, more than many batches take.
constexpr int64_t kSpinNanoseconds = 200000;

int64_t Nanoseconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Spins until done() holds or the spin time is over; false on the latter.
template <class Done>
bool SpinUntil(Done done) {
    int64_t end = Nanoseconds() + kSpinNanoseconds;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        if (Nanoseconds() >= end) return done();
    }
}

void* WorkerMain(void* arg) {
    WorkerPool* pool = static_cast<WorkerPool*>(arg);
    const int self = pool->started.fetch_add(1) + 1;
    uint32_t seen = 0;
    for (;;) {
        auto woken = [&] { return pool->stopping.load() || pool->generation.load() != seen; };
        pthread_mutex_lock(&pool->mutex);
        if (!woken()) {
            pthread_mutex_unlock(&pool->mutex);
            bool spun = SpinUntil(woken);
            pthread_mutex_lock(&pool->mutex);
            if (!spun)
                while (!woken()) pthread_cond_wait(&pool->wake, &pool->mutex);
        }
        if (pool->stopping.load()) break;
        seen = pool->generation.load();
        if (pool->wanted == 0) {  // the batch has the threads it needs
            pthread_mutex_unlock(&pool->mutex);
            continue;
        }
        --pool->wanted;
        Batch batch{seen, pool->job, pool->context, pool->jobCount, pool->shift};
        pthread_mutex_unlock(&pool->mutex);
        TakeJobs(pool, batch, self);
    }
    pthread_mutex_unlock(&pool->mutex);
    return nullptr;
}

std::atomic<int> g_requestedThreads{0};  // 0: the default

int DefaultThreadCount() {
    if (const char* env = std::getenv("KRLIB_RENDER_THREADS")) {
        int n = std::atoi(env);
        if (n > 0) return n < kMaxRenderThreads ? n : kMaxRenderThreads;
    }
    // The processors this process may run on (a process confined to a few
    // cores gains nothing from a thread for every core of the machine).
    int n = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) n = CPU_COUNT(&allowed);
    if (n < 1) n = static_cast<int>(std::thread::hardware_concurrency());
    if (n < 1) n = 1;
    return n < kMaxRenderThreads ? n : kMaxRenderThreads;
}

}  // namespace

WorkerPool* StartWorkers(int threads) {
    if (threads <= 1) return nullptr;
    WorkerPool* pool = new (std::nothrow) WorkerPool;
    if (!pool) return nullptr;
    for (int i = 0; i + 1 < threads; ++i) {
        if (pthread_create(&pool->threads[pool->threadCount], nullptr, &WorkerMain, pool) != 0) break;
        ++pool->threadCount;
    }
    // A pool whose threads could not start draws on the calling thread alone.
    if (pool->threadCount == 0) {
        delete pool;
        return nullptr;
    }
    return pool;
}

void StopWorkers(WorkerPool* pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    pool->stopping.store(true);
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->mutex);
    for (int i = 0; i < pool->threadCount; ++i) pthread_join(pool->threads[i], nullptr);
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->wake);
    pthread_cond_destroy(&pool->done);
    delete pool;
}

void RunJobs(WorkerPool* pool, int count, JobFunction job, void* context, int shift) {
    if (!pool || count <= 1) {
        for (int i = 0; i < count; ++i) job(context, i);
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    Batch batch{pool->generation.load() + 1, job, context, count, shift};
    pool->job = job;
    pool->context = context;
    pool->jobCount = count;
    pool->shift = shift;
    pool->finished.store(0);
    for (int s = 0; s <= pool->threadCount; ++s)
        pool->shares[s].cursor.store(static_cast<uint64_t>(batch.generation) << 32);
    // A few jobs take in only the threads they can keep busy.
    pool->wanted = std::min(count - 1, pool->threadCount);
    pool->generation.store(batch.generation);
    if (pool->wanted == pool->threadCount) {
        pthread_cond_broadcast(&pool->wake);
    } else {
        for (int i = 0; i < pool->wanted; ++i) pthread_cond_signal(&pool->wake);
    }
    pthread_mutex_unlock(&pool->mutex);
    TakeJobs(pool, batch, 0);
    // Waits for the jobs, not for the threads: one woken but not yet running
    // (on a busy machine) finds nothing left to do.
    auto finished = [&] { return pool->finished.load() >= count; };
    bool spun = SpinUntil(finished);
    pthread_mutex_lock(&pool->mutex);
    if (!spun)
        while (!finished()) pthread_cond_wait(&pool->done, &pool->mutex);
    pool->wanted = 0;
    pthread_mutex_unlock(&pool->mutex);
}

int RenderThreadSetting() {
    int n = g_requestedThreads.load();
    return n > 0 ? n : DefaultThreadCount();
}

}  // namespace kd3d

void K_D3D9SetRenderThreadCount(int threads) {
    if (threads < 0) threads = 0;
    if (threads > kd3d::kMaxRenderThreads) threads = kd3d::kMaxRenderThreads;
    kd3d::g_requestedThreads.store(threads);
}

int K_D3D9RenderThreadCount() { return kd3d::RenderThreadSetting(); }
