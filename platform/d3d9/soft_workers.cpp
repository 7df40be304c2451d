// The software device's rasterising threads: a pool started with the device
// that runs the parts of one draw call at once, the calling thread taking
// its share.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <thread>

#include "platform/d3d9/soft_internal.h"

namespace kd3d {

struct WorkerPool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    pthread_cond_t done = PTHREAD_COND_INITIALIZER;
    pthread_t threads[kMaxRenderThreads];
    int threadCount = 0;  // started, besides the calling thread
    bool stopping = false;
    uint32_t generation = 0;  // advanced for every batch of jobs
    // The batch in hand (under the mutex).
    JobFunction job = nullptr;
    void* context = nullptr;
    int jobCount = 0;
    int wanted = 0;  // threads the batch may still take in
    // The batch's generation << 32 | its next job, and the jobs it has done.
    std::atomic<uint64_t> next{0};
    std::atomic<int> finished{0};
};

namespace {

// The batch one thread works on.
struct Batch {
    uint32_t generation;
    JobFunction job;
    void* context;
    int count;
};

// Runs jobs of the batch while it has any left. A job is taken only while
// its batch is the one in hand, so a thread that comes late never takes a
// job of the next batch; the last job done wakes the caller.
void TakeJobs(WorkerPool* pool, const Batch& batch) {
    uint64_t v = pool->next.load();
    for (;;) {
        if (static_cast<uint32_t>(v >> 32) != batch.generation || static_cast<int>(v & 0xFFFFFFFFu) >= batch.count)
            return;
        if (!pool->next.compare_exchange_weak(v, v + 1)) continue;
        batch.job(batch.context, static_cast<int>(v & 0xFFFFFFFFu));
        if (pool->finished.fetch_add(1) + 1 == batch.count) {
            pthread_mutex_lock(&pool->mutex);
            pthread_cond_signal(&pool->done);
            pthread_mutex_unlock(&pool->mutex);
        }
        v = pool->next.load();
    }
}

void* WorkerMain(void* arg) {
    WorkerPool* pool = static_cast<WorkerPool*>(arg);
    uint32_t seen = 0;
    pthread_mutex_lock(&pool->mutex);
    for (;;) {
        while (!pool->stopping && pool->generation == seen) pthread_cond_wait(&pool->wake, &pool->mutex);
        if (pool->stopping) break;
        seen = pool->generation;
        if (pool->wanted == 0) continue;  // the batch has the threads it needs
        --pool->wanted;
        Batch batch{pool->generation, pool->job, pool->context, pool->jobCount};
        pthread_mutex_unlock(&pool->mutex);
        TakeJobs(pool, batch);
        pthread_mutex_lock(&pool->mutex);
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
    pool->stopping = true;
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->mutex);
    for (int i = 0; i < pool->threadCount; ++i) pthread_join(pool->threads[i], nullptr);
    pthread_mutex_destroy(&pool->mutex);
    pthread_cond_destroy(&pool->wake);
    pthread_cond_destroy(&pool->done);
    delete pool;
}

void RunJobs(WorkerPool* pool, int count, JobFunction job, void* context) {
    if (!pool || count <= 1) {
        for (int i = 0; i < count; ++i) job(context, i);
        return;
    }
    pthread_mutex_lock(&pool->mutex);
    Batch batch{++pool->generation, job, context, count};
    pool->job = job;
    pool->context = context;
    pool->jobCount = count;
    pool->finished.store(0);
    pool->next.store(static_cast<uint64_t>(batch.generation) << 32);
    // A few jobs wake only the threads they can keep busy.
    pool->wanted = std::min(count - 1, pool->threadCount);
    if (pool->wanted == pool->threadCount) {
        pthread_cond_broadcast(&pool->wake);
    } else {
        for (int i = 0; i < pool->wanted; ++i) pthread_cond_signal(&pool->wake);
    }
    pthread_mutex_unlock(&pool->mutex);
    TakeJobs(pool, batch);
    // Waits for the jobs, not for the threads: one woken but not yet running
    // (on a busy machine) finds nothing left to do.
    pthread_mutex_lock(&pool->mutex);
    while (pool->finished.load() < count) pthread_cond_wait(&pool->done, &pool->mutex);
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
