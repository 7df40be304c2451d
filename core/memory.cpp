// Tracked allocator: every block carries an AllocHeader and sits in one list
// of live blocks, newest first, ending at a static sentinel.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "platform/kernel/kernel.h"

static_assert(sizeof(AllocHeader) == MEM_HEADER_SIZE, "allocation header layout");
static_assert(MEM_HEADER_SIZE % 16 == 0, "caller memory keeps 16-byte alignment");
static_assert(offsetof(AllocHeader, mirror) == MEM_MIRRORED_BYTES, "mirror follows the fields");

namespace {

struct MemoryState {
    AllocHeader* head;
    AllocHeader sentinel;
    int32_t totalSize;
    int32_t blockCount;
    uint16_t nextId;
    MemDebugSwitches switches;
};

MemoryState g_Mem;

// Freed large blocks (64 KiB and more, up to 32 of them and 1 GiB in all)
// are kept for the next allocations of about their size: a model load makes
// and frees the same large blocks again and again, and the fresh pages the
// system hands out for a new block cost more (a fault and a cleared page
// each) than the work done in them. The contents of kept blocks beyond the
// first 32 MiB are given up to the system, which takes their pages back only
// when memory runs short; giving them up costs a walk over the block's pages,
// which the blocks of a small model's load do not pay. The blocks go back to
// the system at shut-down. Sanitizer and fuzz builds keep nothing, so that
// every use of a freed block is seen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KRLIB_FUZZ_BUILD)
constexpr bool kKeepFreedBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kKeepFreedBlocks = false;
#else
constexpr bool kKeepFreedBlocks = true;
#endif
#else
constexpr bool kKeepFreedBlocks = true;
#endif
constexpr uint64_t kKeptMinimum = 64 * 1024;
constexpr uint64_t kKeptTotalLimit = 1ull << 30;
constexpr int kKeptSlots = 32;
constexpr uint64_t kKeptWithContentsLimit = 32ull << 20;

unsigned char* DataOf(AllocHeader* h) { return reinterpret_cast<unsigned char*>(h) + MEM_HEADER_SIZE; }

struct KeptBlocks {
    AllocHeader* blocks[kKeptSlots];
    bool contentsKept[kKeptSlots];  // not given up to the system
    uint64_t total;
    uint64_t withContents;  // bytes of the blocks whose contents are kept
};
KeptBlocks g_Kept;

// Takes the block in slot out of the kept ones.
AllocHeader* Unkeep(int slot) {
    AllocHeader* h = g_Kept.blocks[slot];
    if (h == nullptr) return nullptr;
    g_Kept.total -= h->capacity;
    if (g_Kept.contentsKept[slot]) g_Kept.withContents -= h->capacity;
    g_Kept.blocks[slot] = nullptr;
    g_Kept.contentsKept[slot] = false;
    return h;
}

// The smallest kept block that holds need bytes without wasting more than
// as many again; null when there is none.
AllocHeader* TakeKept(uint64_t need) {
    if (need < kKeptMinimum) return nullptr;
    int best = -1;
    for (int i = 0; i < kKeptSlots; ++i) {
        AllocHeader* h = g_Kept.blocks[i];
        if (h != nullptr && h->capacity >= need && h->capacity <= 2 * need &&
            (best < 0 || h->capacity < g_Kept.blocks[best]->capacity))
            best = i;
    }
    return best < 0 ? nullptr : Unkeep(best);
}

// Freed small blocks are kept too, in size classes of 64 bytes up to 4 KiB
// (records included), at most 64 per class and 1 MiB in all: a load makes and frees many of
// the same few sizes, and taking one back is cheaper than the heap's own
// paths for sizes it keeps fewer of. A block is made in its class's full
// size, so any block of the class serves; a block of another capacity (one
// that was resized) goes back to the heap.
constexpr uint64_t kSmallClassBytes = 64;
constexpr int kSmallClasses = 64;  // capacities 64 .. 4096
constexpr int kSmallPerClass = 64;
constexpr uint64_t kSmallTotalLimit = 1 << 20;
struct SmallBlocks {
    AllocHeader* first[kSmallClasses + 1];  // linked through their next fields
    int count[kSmallClasses + 1];
    uint64_t total;  // bytes kept
};
SmallBlocks g_Small;

// The class of a capacity that small blocks serve, else 0.
int SmallClass(uint64_t capacity) {
    return kKeepFreedBlocks && capacity <= kSmallClasses * kSmallClassBytes
               ? static_cast<int>((capacity + kSmallClassBytes - 1) / kSmallClassBytes)
               : 0;
}

// A block of the class: a kept one, or a fresh one of the class's size.
AllocHeader* TakeSmall(int smallClass) {
    AllocHeader* h = g_Small.first[smallClass];
    if (h == nullptr) return static_cast<AllocHeader*>(std::malloc(smallClass * kSmallClassBytes));
    g_Small.first[smallClass] = h->next;
    --g_Small.count[smallClass];
    g_Small.total -= h->capacity;
    return h;
}

// Keeps a freed small block of its class's full size; false when it is not
// one or enough are kept.
bool KeepSmall(AllocHeader* h) {
    const int smallClass = SmallClass(h->capacity);
    if (smallClass == 0 || h->capacity != smallClass * kSmallClassBytes ||
        g_Small.count[smallClass] >= kSmallPerClass || g_Small.total + h->capacity > kSmallTotalLimit)
        return false;
    h->next = g_Small.first[smallClass];
    g_Small.first[smallClass] = h;
    ++g_Small.count[smallClass];
    g_Small.total += h->capacity;
    return true;
}

// Keeps a freed block: a small one in its size class; a large one in an
// empty slot, or in place of the smallest kept block when that one is
// smaller, while the total stays in bounds. Frees it otherwise.
void KeepOrFree(AllocHeader* h) {
    if (KeepSmall(h)) return;
    int slot = -1;
    if (kKeepFreedBlocks && h->capacity >= kKeptMinimum) {
        for (int i = 0; i < kKeptSlots; ++i) {
            AllocHeader* kept = g_Kept.blocks[i];
            if (kept == nullptr) {
                slot = i;
                break;
            }
            if (kept->capacity < h->capacity && (slot < 0 || kept->capacity < g_Kept.blocks[slot]->capacity)) slot = i;
        }
    }
    AllocHeader* replaced = slot >= 0 ? g_Kept.blocks[slot] : nullptr;
    uint64_t total = g_Kept.total - (replaced != nullptr ? replaced->capacity : 0) + h->capacity;
    if (slot < 0 || total > kKeptTotalLimit) {
        std::free(h);
        return;
    }
    std::free(Unkeep(slot));
    const bool contentsKept = g_Kept.withContents + h->capacity <= kKeptWithContentsLimit;
    if (!contentsKept) K_HeapDiscardContents(DataOf(h), h->capacity - MEM_HEADER_SIZE);
    g_Kept.blocks[slot] = h;
    g_Kept.contentsKept[slot] = contentsKept;
    g_Kept.total += h->capacity;
    if (contentsKept) g_Kept.withContents += h->capacity;
}

// The allocator's guard: every block made and freed passes it, so it is a
// light lock of its own. Taken again by the thread that holds it (the dump
// and the check run inside the allocation calls); a thread finding it held
// by another spins a little, then yields until it is free.
class AllocatorGuard {
public:
    void Enter() {
        const void* self = &t_self;
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        for (int tries = 0;; ++tries) {
            const void* none = nullptr;
            if (owner_.compare_exchange_weak(none, self, std::memory_order_acquire, std::memory_order_relaxed)) break;
            if (tries >= kSpins) K_Sleep(0);
        }
        depth_ = 1;
    }
    void Leave() {
        if (--depth_ == 0) owner_.store(nullptr, std::memory_order_release);
    }

private:
    static constexpr int kSpins = 100;
    static thread_local char t_self;  // its address names the thread
    std::atomic<const void*> owner_{nullptr};
    int depth_ = 0;  // changed only by the owner
};
thread_local char AllocatorGuard::t_self;
constinit AllocatorGuard g_Guard;

struct GuardScope {
    GuardScope() { g_Guard.Enter(); }
    ~GuardScope() { g_Guard.Leave(); }
};

AllocHeader* HeaderOf(void* block) {
    return reinterpret_cast<AllocHeader*>(static_cast<unsigned char*>(block) - MEM_HEADER_SIZE);
}

void RefreshMirror(AllocHeader* h) {
    if (h != nullptr) std::memcpy(h->mirror, h, MEM_MIRRORED_BYTES);
}

// The header's file field for a source name: its last 15 characters,
// zero-filled.
void CopyFileTail(char (&text)[16], const char* file) {
    std::memset(text, 0, sizeof text);
    if (file != nullptr) {
        size_t len = std::strlen(file);
        const char* tail = len < 15 ? file : file + (len - 15);
        std::memcpy(text, tail, len < 15 ? len : 15);
    }
}

void SetFileAndLine(AllocHeader* h, const char* file, int line) {
    CopyFileTail(h->file, file);
    h->line = static_cast<uint16_t>(line);
}

// The file field of a new header, kept per name (a few sources make most
// blocks), so that the header is written from whole words.
struct FileTailWords {
    uint64_t word[2];
};
FileTailWords FileTail(const char* file) {
    constexpr int kSlots = 64;
    static const char* names[kSlots];
    static FileTailWords tails[kSlots];
    const size_t slot = (reinterpret_cast<uintptr_t>(file) >> 3) % kSlots;
    if (names[slot] != file || file == nullptr) {
        char text[16];
        CopyFileTail(text, file);
        std::memcpy(tails[slot].word, text, sizeof text);
        names[slot] = file;
    }
    return tails[slot];
}

// Writes a new newest block's header and its mirror from the values at
// hand, word by word (no field is read back while its store is on the way).
void WriteNewHeader(AllocHeader* h, FileTailWords file, uint16_t id, int line, int32_t size, AllocHeader* next,
                    uint64_t capacity) {
    static_assert(offsetof(AllocHeader, id) == 16 && offsetof(AllocHeader, line) == 18 &&
                      offsetof(AllocHeader, size) == 20 && offsetof(AllocHeader, next) == 24 &&
                      offsetof(AllocHeader, prev) == 32,
                  "header words");
    const uint64_t middle = static_cast<uint64_t>(id) | static_cast<uint64_t>(static_cast<uint16_t>(line)) << 16 |
                            static_cast<uint64_t>(static_cast<uint32_t>(size)) << 32;
    const uint64_t links[2] = {reinterpret_cast<uintptr_t>(next), 0};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(h);
    for (unsigned char* at : {bytes, h->mirror}) {
        std::memcpy(at, file.word, 16);
        std::memcpy(at + 16, &middle, 8);
        std::memcpy(at + 24, links, 16);
    }
    h->capacity = capacity;
    std::memset(h->pad, 0, sizeof h->pad);
}

// One dump line: the record, then up to 16 data bytes as text and as hex.
// dataLimit caps the bytes shown (a damaged size field must not lead the
// dump past the block).
void LogBlock(AllocHeader* h, int dataLimit = 16) {
    char line[512];
    int n = std::snprintf(line, sizeof line,
                          "\tsize:%10d(%10.3fkb)  file:%-26.15s  line:%-5d  ID:%-5d  addr:%08llx  data:<", h->size,
                          h->size / 1024.0, h->file, static_cast<int>(h->line), static_cast<int>(h->id),
                          static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(DataOf(h))));
    if (n < 0 || n > 400) n = 0;
    const unsigned char* data = DataOf(h);
    int shown = h->size < 16 ? h->size : 16;
    if (shown > dataLimit) shown = dataLimit;
    if (shown < 0) shown = 0;
    for (int i = 0; i < shown; ++i) line[n++] = (data[i] >= 0x20 && data[i] <= 0x7F) ? static_cast<char>(data[i]) : '.';
    line[n++] = '>';
    line[n++] = ' ';
    line[n++] = '[';
    for (int i = 0; i < shown; ++i) n += std::snprintf(line + n, sizeof line - n, "%02x ", data[i]);
    // The last character (a blank, or '[' for an empty block) becomes "]\n".
    line[n - 1] = ']';
    line[n++] = '\n';
    line[n] = '\0';
    LogWrite(line);
}

void LogTotals() {
    LogPrintf("\tTotal size:%d(%.3fkb)  Alloc num:%d", g_Mem.totalSize, g_Mem.totalSize / 1024.0, g_Mem.blockCount);
}

bool LogsOperation(int size) {
    return g_Mem.switches.sizeFilter < 0 || g_Mem.switches.sizeFilter == size || g_Mem.switches.logAll == 1;
}

}  // namespace

void* MemAlloc(int size, const char* file, int line) {
    GuardScope scope;
    AllocHeader* h = nullptr;
    uint64_t capacity = static_cast<uint64_t>(size) + MEM_HEADER_SIZE;
    if (size >= 0 && !K_AllocationFails(capacity)) {
        if (const int smallClass = SmallClass(capacity)) {
            h = TakeSmall(smallClass);
            capacity = smallClass * kSmallClassBytes;
        } else {
            h = TakeKept(capacity);
            if (h != nullptr) capacity = h->capacity;
            else h = static_cast<AllocHeader*>(std::malloc(capacity));
        }
    }
    if (h == nullptr) {
        MemDump();
        MemCheck();
        return nullptr;
    }
    if (g_Mem.head == nullptr) g_Mem.head = &g_Mem.sentinel;
    WriteNewHeader(h, FileTail(file), g_Mem.nextId++, line, size, g_Mem.head, capacity);
    g_Mem.head->prev = h;
    g_Mem.head = h;
    RefreshMirror(h->next);

    g_Mem.totalSize += size;
    g_Mem.blockCount += 1;

    if (LogsOperation(size)) {
        LogWrite("mem alloc  ");
        LogBlock(h);
    }
    if (g_Mem.switches.printTotals == 1) LogTotals();
    if (g_Mem.switches.checkEach == 1) MemCheck();
    return DataOf(h);
}

void* MemAllocZero(int size, const char* file, int line) {
    void* block = MemAlloc(size, file, line);
    if (block != nullptr) std::memset(block, 0, static_cast<size_t>(size));
    return block;
}

void MemFree(void* block) {
    if (block == nullptr) return;
    GuardScope scope;
    AllocHeader* h = HeaderOf(block);
    g_Mem.totalSize -= h->size;
    g_Mem.blockCount -= 1;
    if (g_Mem.switches.checkEach == 1) MemCheck();

    if (h->next != nullptr) h->next->prev = h->prev;
    if (h->prev != nullptr) h->prev->next = h->next;
    if (g_Mem.head == h) g_Mem.head = h->next;
    RefreshMirror(h->prev);
    RefreshMirror(h->next);

    if (LogsOperation(h->size)) {
        LogWrite("mem free  ");
        LogBlock(h);
    }
    if (g_Mem.switches.printTotals == 1) LogTotals();
    KeepOrFree(h);
}

void* MemRealloc(void* block, int size, const char* file, int line) {
    GuardScope scope;
    if (block == nullptr) return MemAlloc(size, file, line);

    AllocHeader* old = HeaderOf(block);
    int oldSize = old->size;
    AllocHeader* h = nullptr;
    const size_t capacity = static_cast<size_t>(size) + MEM_HEADER_SIZE;
    if (size >= 0 && !K_AllocationFails(capacity)) h = static_cast<AllocHeader*>(std::realloc(old, capacity));
    if (h == nullptr) {
        MemDump();
        return nullptr;
    }
    if (size > oldSize) std::memset(DataOf(h) + oldSize, 0, static_cast<size_t>(size - oldSize));
    h->capacity = static_cast<uint64_t>(size) + MEM_HEADER_SIZE;

    SetFileAndLine(h, file, line);
    h->id = g_Mem.nextId++;
    // The links still name the neighbours; point the neighbours at the new place.
    if (h->next != nullptr) h->next->prev = h;
    if (h->prev != nullptr) h->prev->next = h;
    if (g_Mem.head == old) g_Mem.head = h;

    g_Mem.totalSize -= oldSize;
    h->size = size;
    g_Mem.totalSize += size;

    RefreshMirror(h);
    RefreshMirror(h->next);
    RefreshMirror(h->prev);

    if (LogsOperation(size)) {
        LogWrite("mem realloc  ");
        LogBlock(h);
    }
    if (g_Mem.switches.printTotals == 1) LogTotals();
    if (g_Mem.switches.checkEach == 1) MemCheck();
    return DataOf(h);
}

void MemReleaseKeptBlocks() {
    GuardScope scope;
    for (int i = 0; i < kKeptSlots; ++i) std::free(Unkeep(i));
    for (int c = 0; c <= kSmallClasses; ++c) {
        while (AllocHeader* h = g_Small.first[c]) {
            g_Small.first[c] = h->next;
            std::free(h);
        }
        g_Small.count[c] = 0;
    }
    g_Small.total = 0;
}

void MemDump() {
    GuardScope scope;
    LogWrite("\n");
    LogWrite("Alloc memory dump\n");
    if (g_Mem.head != nullptr) {
        for (AllocHeader* h = g_Mem.head; h != &g_Mem.sentinel && h != nullptr; h = h->next) LogBlock(h);
    }
    LogTotals();
    LogWrite("\n");
}

int MemCheck() {
    GuardScope scope;
    if (g_Mem.head == nullptr) return 0;
    for (AllocHeader* h = g_Mem.head; h != &g_Mem.sentinel && h != nullptr; h = h->next) {
        if (std::memcmp(h, h->mirror, MEM_MIRRORED_BYTES) != 0) {
            LogWrite("以下のメモリ確保情報が破損しました");
            // The smaller of the two sizes: one of them is the true one.
            int32_t mirrorSize;
            std::memcpy(&mirrorSize, h->mirror + offsetof(AllocHeader, size), sizeof mirrorSize);
            LogBlock(h, mirrorSize < h->size ? mirrorSize : h->size);
            return -1;
        }
    }
    return 0;
}

MemStats MemGetStats() {
    GuardScope scope;
    return MemStats{g_Mem.totalSize, g_Mem.blockCount};
}

void MemSetDebugSwitches(const MemDebugSwitches& switches) {
    GuardScope scope;
    g_Mem.switches = switches;
}
