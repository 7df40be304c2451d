/*
 * Checks the tracking allocator, which places an AllocHeader before each block and links the
 * headers into a list with the newest first. The header keeps a mirror of its own first bytes, and
 * MemCheck reports a header that no longer agrees with it. Tests reach the record behind a block
 * through Header() and compare log text with lines rebuilt by DumpLine(). List, totals, debug
 * switches and kept blocks are shared by the whole process, so tests measure against a
 * MemGetStats() baseline and free what they allocate.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/kernel/kernel.h"
#include "tests/core/log_scope.h"
#include "tests/support/test_support.h"

using coretest::LogScope;
using coretest::StripTimes;

namespace {

// Steps back from the caller's pointer to the record in front of it. The block must be live and
// not null: after MemFree the record may no longer be read.
AllocHeader* Header(void* block) {
    return reinterpret_cast<AllocHeader*>(static_cast<unsigned char*>(block) - MEM_HEADER_SIZE);
}

// The links are among the mirrored bytes, so whoever relinks a neighbour must refresh that
// neighbour's mirror as well.
bool MirrorIntact(const AllocHeader* h) { return std::memcmp(h, h->mirror, MEM_MIRRORED_BYTES) == 0; }

// Pads to at least eight digits, and longer addresses are printed in full. It has to match the
// dump's own notation, because tests search the log for this text.
std::string Hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buffer;
}

// The dump line the allocator writes for a block.
std::string DumpLine(void* block, const char* data) {
    // Everything but the data text comes from the live record, so the line has to be built before
    // the block is freed. A damaged record gives a line with its damaged values.
    const AllocHeader* h = Header(block);
    char head[256];
    // For example, a size of 24 prints as "size:        24(     0.023kb)".
    std::snprintf(head, sizeof head, "\tsize:%10d(%10.3fkb)  file:%-26s  line:%-5d  ID:%-5d  addr:%s  data:<", h->size,
                  h->size / 1024.0, h->file, h->line, h->id, Hex(block).c_str());
    return std::string(head) + data;
}

TEST(MemAlloc, HeaderRecordsCallerAndLinks) {
    void* older = MemAlloc(10, "short.cpp", 12);
    void* block = MemAlloc(24, "a/very/long/path/to/source_file.cpp", -1);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);

    AllocHeader* h = Header(block);
    EXPECT_STREQ(h->file, "source_file.cpp");  // its last 15 characters
    // The line number is kept in 16 bits, where -1 becomes 65535.
    EXPECT_EQ(h->line, 65535);
    EXPECT_EQ(h->size, 24);
    // prev leads to the newer block and next to the older one, so the newest block has no prev.
    EXPECT_EQ(h->prev, nullptr);  // the newest block
    EXPECT_EQ(h->next, Header(older));
    EXPECT_EQ(Header(older)->prev, h);
    // The cast keeps the sum in 16 bits: after id 65535 comes 0, while the plain int sum would be
    // 65536.
    EXPECT_EQ(static_cast<uint16_t>(Header(older)->id + 1), h->id);
    EXPECT_STREQ(Header(older)->file, "short.cpp");
    EXPECT_TRUE(MirrorIntact(h));
    EXPECT_TRUE(MirrorIntact(Header(older)));

    void* unnamed = MemAlloc(1, nullptr, 0);
    EXPECT_STREQ(Header(unnamed)->file, "");
    void* fifteen = MemAlloc(1, "sixteen_chars.cc", 0);
    // The cut goes by length and not by path: 16 characters lose their first one. The long path
    // above ends in a file name of exactly 15, which is why it survives whole.
    EXPECT_STREQ(Header(fifteen)->file, "ixteen_chars.cc");  // longer: the last 15
    void* fourteen = MemAlloc(1, "exact14chars.c", 0);
    EXPECT_STREQ(Header(fourteen)->file, "exact14chars.c");

    MemFree(fourteen);
    MemFree(fifteen);
    MemFree(unnamed);
    MemFree(block);
    // With block gone, older is the newest again. Its prev link was rewritten, so its mirror had
    // to be rewritten too.
    EXPECT_EQ(Header(older)->prev, nullptr);
    EXPECT_TRUE(MirrorIntact(Header(older)));
    MemFree(older);
}

TEST(MemAlloc, StatsFollowAllocFreeAndRealloc) {
    MemStats base = MemGetStats();
    void* a = MemAlloc(100, "", 0);
    void* b = MemAllocZero(50, "", 0);
    EXPECT_EQ(MemGetStats().totalSize, base.totalSize + 150);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount + 2);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(static_cast<unsigned char*>(b)[i], 0);
    a = MemRealloc(a, 30, "", 0);
    // The resized block counts with its new size only: 30 + 50 = 80. The number of blocks stays
    // the same.
    EXPECT_EQ(MemGetStats().totalSize, base.totalSize + 80);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount + 2);
    MemFree(a);
    MemFree(b);
    // Freeing null is allowed and leaves the totals alone.
    MemFree(nullptr);
    EXPECT_EQ(MemGetStats().totalSize, base.totalSize);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount);
}

TEST(MemRealloc, MovedBlockKeepsPlaceContentsAndZeroesTail) {
    void* a = MemAlloc(16, "a", 1);
    void* b = MemAlloc(16, "b", 2);
    void* c = MemAlloc(16, "c", 3);
    std::memset(b, 0x5A, 16);
    uint16_t oldId = Header(b)->id;
    // Large enough that the heap must move it.
    void* moved = MemRealloc(b, 1 << 20, "grown.cpp", 77);
    ASSERT_NE(moved, nullptr);
    AllocHeader* h = Header(moved);
    EXPECT_EQ(h->size, 1 << 20);
    EXPECT_STREQ(h->file, "grown.cpp");
    EXPECT_EQ(h->line, 77);
    // A resized block keeps its place in the list but is given a new id, along with the file and
    // line of the resizing call.
    EXPECT_NE(h->id, oldId);
    // The order is still c, moved, a. Both neighbours now hold a new address, so their mirrors are
    // checked as well as the block's own.
    EXPECT_EQ(Header(c)->next, h);
    EXPECT_EQ(h->prev, Header(c));
    EXPECT_EQ(h->next, Header(a));
    EXPECT_EQ(Header(a)->prev, h);
    EXPECT_TRUE(MirrorIntact(h));
    EXPECT_TRUE(MirrorIntact(Header(a)));
    EXPECT_TRUE(MirrorIntact(Header(c)));
    const unsigned char* bytes = static_cast<unsigned char*>(moved);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(bytes[i], 0x5A);
    // The bytes beyond the old 16 read as zero, which MemAlloc alone is not asked for anywhere
    // here.
    for (int i = 16; i < (1 << 20); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(MemCheck(), 0);

    // Reallocating the newest block moves the list head.
    void* newest = MemRealloc(c, 1 << 21, "", 0);
    // The list head cannot be read directly. A new block links to the former head, so probe's next
    // reveals it.
    void* probe = MemAlloc(1, "", 0);
    EXPECT_EQ(Header(probe)->next, Header(newest));
    MemFree(probe);
    MemFree(newest);
    MemFree(moved);
    MemFree(a);
    EXPECT_EQ(MemCheck(), 0);
}

// Freeing a block in the middle of the list relinks both neighbours; the
// mirrors of both must follow, or the next check reports a damaged header.
TEST(MemFree, MiddleBlockLeavesBothNeighboursConsistent) {
    void* older = MemAlloc(8, "older", 1);
    void* middle = MemAlloc(8, "middle", 2);
    void* newer = MemAlloc(8, "newer", 3);
    MemFree(middle);
    // The two survivors must point at each other, in both directions.
    EXPECT_EQ(Header(newer)->next, Header(older));
    EXPECT_EQ(Header(older)->prev, Header(newer));
    EXPECT_TRUE(MirrorIntact(Header(newer)));
    EXPECT_TRUE(MirrorIntact(Header(older)));
    EXPECT_EQ(MemCheck(), 0);
    MemFree(older);
    MemFree(newer);
}

// A small growth stays in place (the heap has room behind the block): the
// bytes it adds must be zeroed, whatever the block held there before.
TEST(MemRealloc, SmallGrowthZeroesTheAddedBytes) {
    for (int grow : {1, 8, 24}) {
        unsigned char* p = static_cast<unsigned char*>(MemAlloc(64 + grow, "", 0));
        ASSERT_NE(p, nullptr);
        // Fills the whole block before it shrinks. With grow 8, bytes 64 to 71 still hold 0xA5
        // when the block grows again, unless the heap changed them, so a missing clear would show;
        // fresh memory might happen to be zero and hide it.
        std::memset(p, 0xA5, static_cast<size_t>(64 + grow));
        p = static_cast<unsigned char*>(MemRealloc(p, 64, "", 0));  // the old bytes stay behind it
        ASSERT_NE(p, nullptr);
        p = static_cast<unsigned char*>(MemRealloc(p, 64 + grow, "", 0));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0xA5) << grow << ": " << i;
        for (int i = 64; i < 64 + grow; ++i) EXPECT_EQ(p[i], 0) << grow << ": " << i;
        MemFree(p);
    }
}

TEST(MemAlloc, FreedLargeBlocksServeTheNextAllocationsOfAboutTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds keep no freed block";
#endif
    // Blocks kept from earlier tests could serve the requests below and upset the address
    // comparisons, so start with none.
    MemReleaseKeptBlocks();
    MemStats before = MemGetStats();
    const int large = 1 << 20;
    auto* a = static_cast<unsigned char*>(MemAlloc(large, "keep.cpp", 1));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xAB, large);
    MemFree(a);
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount);  // kept blocks are not live

    // Much smaller requests do not take it; one of about its size does, and
    // comes zeroed from MemAllocZero with a fresh, intact record.
    void* small = MemAlloc(large / 4, "keep.cpp", 2);
    // A request for 262144 bytes must not use up the kept block of 1048576.
    EXPECT_NE(small, a);
    auto* b = static_cast<unsigned char*>(MemAllocZero(large - 1000, "keep.cpp", 3));
    // 1047576 bytes are close enough to the kept size, so the same address comes back.
    EXPECT_EQ(b, a);
    EXPECT_EQ(Header(b)->size, large - 1000);
    EXPECT_EQ(Header(b)->line, 3);
    EXPECT_TRUE(MirrorIntact(Header(b)));
    // The block was filled with 0xAB before it was freed, so zeros here can only come from
    // clearing it on reuse.
    for (int i = 0; i < large - 1000; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(MemCheck(), 0);

    // Growing it in place of the kept size and freeing everything leaves no live block.
    b = static_cast<unsigned char*>(MemRealloc(b, large + 1000, "keep.cpp", 4));
    ASSERT_NE(b, nullptr);
    // The block grows from 1047576 to 1049576 bytes, so index 1048576 lies in the added part and
    // has to be zero.
    EXPECT_EQ(b[large], 0);
    MemFree(b);
    MemFree(small);
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount);
    EXPECT_EQ(MemGetStats().totalSize, before.totalSize);
    MemReleaseKeptBlocks();
}

// Under AddressSanitizer no freed block is kept for reuse, so a read of a
// freed large block is reported like one of a small block.
TEST(MemAllocDeathTest, SanitizerSeesUseAfterFreeOfLargeBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    // This style runs the death test in a freshly started process instead of continuing from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int size : {1000, 100 * 1000, 8 << 20}) {
        SCOPED_TRACE(size);
        // The block is read in the middle after it was freed. The volatile pointer keeps the
        // compiler from dropping the read, and the sizes cover a small block as well as large
        // ones.
        EXPECT_DEATH(
            {
                auto* p = static_cast<volatile unsigned char*>(MemAlloc(size, "uaf.cpp", 1));
                MemFree(const_cast<unsigned char*>(p));
                std::printf("%d\n", p[size / 2]);
            },
            "heap-use-after-free");
    }
#else
    GTEST_SKIP() << "not an AddressSanitizer build";
#endif
}

TEST(MemRealloc, NullBlockAllocates) {
    MemStats base = MemGetStats();
    void* p = MemRealloc(nullptr, 12, "null.cpp", 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Header(p)->size, 12);
    EXPECT_STREQ(Header(p)->file, "null.cpp");
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount + 1);
    MemFree(p);
}

TEST(MemAlloc, NegativeSizeIsRefused) {
    MemStats base = MemGetStats();
    EXPECT_EQ(MemAlloc(-1, "", 0), nullptr);
    void* p = MemAlloc(4, "", 0);
    // The null result must not replace p, since the old block is still live and needs its pointer
    // to be freed.
    EXPECT_EQ(MemRealloc(p, -8, "", 0), nullptr);
    EXPECT_EQ(Header(p)->size, 4);  // the old block stays valid
    MemFree(p);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount);
}

// An allocation the system refuses (a kept large block included) returns
// null, leaves the old block and the totals as they were, and the records
// intact.
TEST(MemAlloc, RefusedAllocationsChangeNothing) {
    LogScope log;
    const int large = 1 << 20;
    MemFree(MemAlloc(large, "kept.cpp", 1));  // kept for reuse where the build keeps blocks
    void* p = MemAlloc(16, "old.cpp", 2);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 16);
    MemStats base = MemGetStats();

    K_SetAllocationFailure({1, 0, 0});
    void* fresh = MemAlloc(large, "", 0);
    void* zeroed = MemAllocZero(8, "", 0);
    void* grown = MemRealloc(p, 4096, "", 0);
    // Count first, then switch the failure off, and only then check: the checks below run with
    // allocation working again.
    const uint64_t failed = K_FailedAllocationCount();
    K_ClearAllocationFailure();

    EXPECT_EQ(fresh, nullptr);
    EXPECT_EQ(zeroed, nullptr);
    EXPECT_EQ(grown, nullptr);
    // All three requests count as refused, the large one too, although a kept block of its size
    // may be at hand.
    EXPECT_EQ(failed, 3u);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount);
    EXPECT_EQ(MemGetStats().totalSize, base.totalSize);
    EXPECT_EQ(MemCheck(), 0);
    EXPECT_EQ(Header(p)->size, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0x5A);
    MemFree(p);
    MemReleaseKeptBlocks();
}

TEST(MemAlloc, IdWrapsAfter65536Allocations) {
    void* first = MemAlloc(1, "", 0);
    uint16_t id = Header(first)->id;
    // The id has 16 bits. If first has id 10, these 65535 allocations run through 11 to 65535 and
    // 0 to 9, and the next one is 10 again. Both blocks are then live with the same id, so an id
    // alone does not identify a block.
    for (int i = 0; i < 65535; ++i) MemFree(MemAlloc(1, "", 0));
    void* again = MemAlloc(1, "", 0);
    EXPECT_EQ(Header(again)->id, id);  // the 65537th allocation
    MemFree(again);
    MemFree(first);
}

TEST(MemDump, LineFormatForDataBytes) {
    LogScope log;
    unsigned char* three = static_cast<unsigned char*>(MemAlloc(3, "dump_test.cpp", 42));
    three[0] = 'A';
    three[1] = 0;
    three[2] = 0xFF;
    unsigned char* long_ = static_cast<unsigned char*>(MemAlloc(20, "", 0));
    // Writes 0x1E to 0x31. The dump stops after 16 bytes, at 0x2D.
    for (int i = 0; i < 20; ++i) long_[i] = static_cast<unsigned char>(0x1E + i);
    MemDump();
    std::string text = StripTimes(log.Raw());
    EXPECT_NE(text.find(DumpLine(three, "A..> [41 00 ff]\r\n")), std::string::npos) << text;
    // At most 16 bytes; 0x1E and 0x1F are not shown as characters.
    EXPECT_NE(text.find(DumpLine(long_, ".. !\"#$%&'()*+,-> [1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d]\r\n")),
              std::string::npos)
        << text;
    // Newest first, headings before, totals after.
    size_t heading = text.find("\r\nAlloc memory dump\r\n");
    size_t newer = text.find(Hex(long_));
    size_t older = text.find(Hex(three));
    // Nothing is allocated or freed between the dump and this call, so these totals are the ones
    // the dump printed.
    MemStats stats = MemGetStats();
    char totals[128];
    std::snprintf(totals, sizeof totals, "\tTotal size:%d(%.3fkb)  Alloc num:%d\r\n\r\n", stats.totalSize,
                  stats.totalSize / 1024.0, stats.blockCount);
    size_t total = text.find(totals);
    EXPECT_EQ(heading, 0u) << text;
    EXPECT_LT(heading, newer);
    EXPECT_LT(newer, older);
    ASSERT_NE(total, std::string::npos) << text;
    EXPECT_LT(older, total);
    // The totals close the log: nothing follows them.
    EXPECT_EQ(total + std::strlen(totals), text.size());
    MemFree(long_);
    MemFree(three);
}

TEST(MemDump, ZeroByteBlocksAreLoggedByDefault) {
    LogScope log;
    void* a = MemAlloc(5, "", 0);
    void* empty = MemAlloc(0, "zero.cpp", 9);
    // Built before MemFree, because DumpLine reads the record. A block without bytes shows only ">
    // ]" after "data:<". The 5-byte block leaves no line at all.
    std::string line = DumpLine(empty, "> ]\r\n");
    MemFree(empty);
    MemFree(a);
    std::string text = StripTimes(log.Raw());
    EXPECT_EQ(text, "mem alloc  " + line + "mem free  " + line);
}

TEST(MemDebugSwitches, SizeFilterLogAllAndTotals) {
    LogScope log;
    // The first switch picks the block size that gets logged, so the block of 7 appears and the
    // block of 8 does not.
    MemSetDebugSwitches({7, 0, 0, 0});
    void* seven = MemAlloc(7, "", 0);
    void* eight = MemAlloc(8, "", 0);
    MemFree(eight);
    MemFree(seven);
    // The switches outlast the test, so they go back to zero; otherwise later tests would find
    // extra lines in their logs.
    MemSetDebugSwitches({0, 0, 0, 0});
    std::string text = StripTimes(log.Raw());
    EXPECT_EQ(text.find("mem alloc  \tsize:         7("), 0u) << text;
    EXPECT_EQ(text.find("size:         8("), std::string::npos) << text;
    EXPECT_NE(text.find("mem free  \tsize:         7("), std::string::npos) << text;

    LogScope second;
    MemStats base = MemGetStats();
    MemSetDebugSwitches({0, 1, 1, 1});
    void* p = MemAlloc(3, "", 0);
    p = MemRealloc(p, 6, "", 0);
    MemFree(p);
    MemSetDebugSwitches({0, 0, 0, 0});
    std::string all = StripTimes(second.Raw());
    char totals[96];
    // After the resize the block counts 6 bytes. The text ends at the bracket, which leaves the
    // kilobyte figure out of the comparison.
    std::snprintf(totals, sizeof totals, "\tTotal size:%d(", base.totalSize + 6);
    EXPECT_NE(all.find("mem alloc  "), std::string::npos) << all;
    EXPECT_NE(all.find("mem realloc  "), std::string::npos) << all;
    EXPECT_NE(all.find("mem free  "), std::string::npos) << all;
    EXPECT_NE(all.find(totals), std::string::npos) << all;
}

TEST(MemCheck, DamagedHeaderIsNamedAndCheckCanRunAgain) {
    LogScope log;
    void* victim = MemAlloc(8, "victim.cpp", 3);
    void* newer = MemAlloc(8, "newer.cpp", 4);
    EXPECT_EQ(MemCheck(), 0);
    struct Damage {
        int offset;
        const char* what;
    } cases[] = {{0, "file"}, {17, "id"}, {20, "size"}, {24, "next"}, {32, "prev"}, {45, "mirror"}};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(Header(victim));
    for (const Damage& d : cases) {
        // An empty log for each case lets the report be expected at position 0.
        OpenLogFile();
        // Flips a single bit of one field; the same operation further down puts it back.
        bytes[d.offset] ^= 0x01;
        std::string line;
        // Built after the flip, so it carries the wrong value: size 8 reads as 9, and "victim.cpp"
        // as "wictim.cpp". For the two links only the start of the report is checked.
        if (d.offset != 24 && d.offset != 32) line = DumpLine(victim, "");  // as the damaged record shows
        EXPECT_EQ(MemCheck(), -1) << d.what;
        EXPECT_EQ(MemCheck(), -1) << d.what;  // read-only: reported again
        std::string text = StripTimes(log.Raw());
        std::string report = krtest::Utf8ToCp932("以下のメモリ確保情報が破損しました");
        EXPECT_EQ(text.find(report + "\tsize:"), 0u) << d.what << ": " << text;
        if (!line.empty()) {
            EXPECT_NE(text.find(report + line), std::string::npos) << d.what << ": " << text;
        }
        EXPECT_EQ(text.find("newer.cpp"), std::string::npos) << d.what;
        // The record has to be whole before the blocks are freed, since unlinking follows its
        // pointers.
        bytes[d.offset] ^= 0x01;
        EXPECT_EQ(MemCheck(), 0) << d.what;
    }
    MemFree(newer);
    MemFree(victim);
}

TEST(MemAlloc, ThreadsAllocateConcurrently) {
    MemStats base = MemGetStats();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> live;
            for (int i = 0; i < 5000; ++i) {
                live.push_back(MemAlloc(1 + (i * 7 + t) % 200, "thread", t));
                if (i % 3 == 2) {
                    // The new pointer goes back into its slot first, because that slot may also be
                    // the last one, which is freed next. At i = 2 there are three blocks and 2 % 3
                    // picks the last.
                    live[i % live.size()] = MemRealloc(live[i % live.size()], 64, "thread", t);
                    MemFree(live.back());
                    live.pop_back();
                }
            }
            for (void* p : live) MemFree(p);
        });
    }
    // The totals can be compared only once all threads have freed their blocks.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(MemGetStats().totalSize, base.totalSize);
    EXPECT_EQ(MemGetStats().blockCount, base.blockCount);
    EXPECT_EQ(MemCheck(), 0);
}

TEST(MemDump, EmptyListShowsOnlyHeadingsAndZeroTotals) {
    MemStats base = MemGetStats();
    if (base.blockCount != 0) GTEST_SKIP() << "other blocks are live in this process";
    LogScope log;
    // Uses the list once and empties it again. A block of 5 bytes is not logged under the default
    // switches, so the log still starts with the heading.
    void* p = MemAlloc(5, "", 0);
    MemFree(p);
    MemDump();
    EXPECT_EQ(StripTimes(log.Raw()), "\r\nAlloc memory dump\r\n\tTotal size:0(0.000kb)  Alloc num:0\r\n\r\n");
}

}  // namespace
