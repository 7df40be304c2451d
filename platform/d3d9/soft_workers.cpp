// The software device's rasterising threads: a pool started with the device
// that runs the parts of one draw call at once, the calling thread taking
// its share.
#include <pthread.h>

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
    uint64_t generation = 0;  // advanced for every batch of jobs
    // The batch in hand.
    JobFunction job = nullptr;
    void* context = nullptr;
    int jobCount = 0;
    std::atomic<int> nextJob{0};
    int wanted = 0;  // threads the batch may still take in
    int busy = 0;    // threads taken in and still working on the batch
};

namespace {

void TakeJobs(WorkerPool* pool) {
    for (int i = pool->nextJob.fetch_add(1); i < pool->jobCount; i = pool->nextJob.fetch_add(1))
        pool->job(pool->context, i);
}

void* WorkerMain(void* arg) {
    WorkerPool* pool = static_cast<WorkerPool*>(arg);
    uint64_t seen = 0;
    pthread_mutex_lock(&pool->mutex);
    for (;;) {
        while (!pool->stopping && pool->generation == seen) pthread_cond_wait(&pool->wake, &pool->mutex);
        if (pool->stopping) break;
        seen = pool->generation;
        if (pool->wanted == 0) continue;  // the batch has the threads it needs
        --pool->wanted;
        ++pool->busy;
        pthread_mutex_unlock(&pool->mutex);
        TakeJobs(pool);
        pthread_mutex_lock(&pool->mutex);
        if (--pool->busy == 0) pthread_cond_signal(&pool->done);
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
    int n = static_cast<int>(std::thread::hardware_concurrency());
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
    pool->job = job;
    pool->context = context;
    pool->jobCount = count;
    pool->nextJob.store(0);
    // A few jobs wake only the threads they can keep busy.
    pool->wanted = std::min(count - 1, pool->threadCount);
    ++pool->generation;
    if (pool->wanted == pool->threadCount) {
        pthread_cond_broadcast(&pool->wake);
    } else {
        for (int i = 0; i < pool->wanted; ++i) pthread_cond_signal(&pool->wake);
    }
    pthread_mutex_unlock(&pool->mutex);
    TakeJobs(pool);
    // Threads not yet taken in are not waited for: the jobs are done.
    pthread_mutex_lock(&pool->mutex);
    pool->wanted = 0;
    while (pool->busy > 0) pthread_cond_wait(&pool->done, &pool->mutex);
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
