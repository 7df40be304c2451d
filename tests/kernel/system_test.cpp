// Host information, heap, environment, debug output and process exit.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace {

TEST(KernelSystem, ProcessorCountFromHostOrOverride) {
    // Clears a value inherited from the shell, which would otherwise replace the host's count in
    // the first check.
    unsetenv("KRLIB_PROCESSOR_COUNT");
    K_SYSTEM_INFO info{};
    K_GetSystemInfo(&info);
    EXPECT_EQ(info.numberOfProcessors, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(info.pageSize, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
#if defined(__x86_64__)
    EXPECT_EQ(info.processorArchitecture, 9u);
#endif
    setenv("KRLIB_PROCESSOR_COUNT", "1", 1);
    K_GetSystemInfo(&info);
    EXPECT_EQ(info.numberOfProcessors, 1u);
    // Text that is not a number is ignored, and the count falls back to that of the host.
    setenv("KRLIB_PROCESSOR_COUNT", "junk", 1);
    K_GetSystemInfo(&info);
    EXPECT_EQ(info.numberOfProcessors, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    // The environment belongs to the whole process, so a leftover override would reach later
    // tests.
    unsetenv("KRLIB_PROCESSOR_COUNT");
}

TEST(KernelSystem, VersionFromUname) {
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    K_OSVERSIONINFO v;
    ASSERT_TRUE(K_GetVersionExA(&v));
    EXPECT_STREQ(v.systemName, u.sysname);
    unsigned major = 0, minor = 0, build = 0;
    // A release such as "6.8.0-45-generic" gives 6, 8 and 0; parts that do not parse keep their
    // initial 0.
    sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
    EXPECT_EQ(v.majorVersion, major);
    EXPECT_EQ(v.minorVersion, minor);
    EXPECT_EQ(v.buildNumber, build);
    // The version text is cut to the size of the buffer less one for the terminator, so the
    // expected string is cut the same way.
    EXPECT_EQ(std::string(u.version).substr(0, sizeof v.versionText - 1), v.versionText);
}

TEST(KernelSystem, MemoryStatus) {
    K_MEMORYSTATUSEX m{};
    // The struct carries its own size, which is filled in before the call.
    m.length = sizeof m;
    ASSERT_TRUE(K_GlobalMemoryStatusEx(&m));
    // 16ULL << 20 is 16 MiB, a floor that rules out a zero or a figure given in the wrong unit.
    EXPECT_GT(m.totalPhys, 16ULL << 20);
    EXPECT_LE(m.availPhys, m.totalPhys);
    EXPECT_LE(m.memoryLoad, 100u);
    // The page file total includes physical memory, so it can't be smaller.
    EXPECT_GE(m.totalPageFile, m.totalPhys);
}

TEST(KernelSystem, ProcessorInfo) {
    K_PROCESSOR_INFO p;
    K_GetProcessorInfo(&p);
#if defined(__x86_64__)
    // Every x86-64 processor has these.
    EXPECT_TRUE(p.hasMmx && p.hasSse && p.hasSse2 && p.hasRdtsc);
    EXPECT_NE(p.brand[0], 0);
    // The brand text must come without leading padding.
    EXPECT_NE(p.brand[0], ' ');
    // The clock must lie between 100 MHz and 20 GHz, which catches a value left in MHz or kHz.
    EXPECT_GT(p.clockHz, 100000000ULL);
    EXPECT_LT(p.clockHz, 20000000000ULL);
#endif
    // A length below the array size shows that the text is terminated inside the array.
    EXPECT_LT(std::strlen(p.brand), sizeof p.brand);
}

TEST(KernelSystem, HeapKeepsContentOnGrow) {
    auto* p = static_cast<unsigned char*>(K_HeapAlloc(16));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i);
    // Growing from 16 bytes to 1 MiB may move the block, so p is replaced and the old address is
    // not used again.
    p = static_cast<unsigned char*>(K_HeapReAlloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], i);
    K_HeapFree(p);
    // A request for 0 bytes still gives a non-null block, which is freed like another.
    void* empty = K_HeapAlloc(0);
    EXPECT_NE(empty, nullptr);
    K_HeapFree(empty);
}

// The failure control decides by the allocation's place in the run and by its
// size; K_Buffer keeps its contents and reports the failure.
TEST(KernelSystem, AllocationFailureControl) {
    struct Case {
        K_AllocationFailure failure;
        const char* expected;  // outcome of allocations of 8, 8, 8, 64, 8 bytes ('x': failed)
    };
    // The three numbers are the 1-based place of the first failure, how many allocations fail from
    // there (0 for no limit) and the size above which allocations fail (0 for none). In {5, 1, 32}
    // the fourth allocation fails because 64 > 32 and the fifth because of its place, hence
    // "...xx".
    const Case cases[] = {
        {{1, 0, 0}, "xxxxx"},  {{2, 1, 0}, ".x..."},  {{3, 0, 0}, "..xxx"},
        {{0, 0, 32}, "...x."}, {{5, 1, 32}, "...xx"}, {{0, 0, 0}, "....."},
    };
    for (const Case& c : cases) {
        K_SetAllocationFailure(c.failure);
        std::string outcome;
        for (size_t size : {8, 8, 8, 64, 8}) {
            void* p = K_HeapAlloc(size);
            outcome += p ? '.' : 'x';
            K_HeapFree(p);
        }
        // Read before the control is cleared, so the check does not depend on what clearing does
        // to the count.
        const uint64_t failed = K_FailedAllocationCount();
        K_ClearAllocationFailure();
        EXPECT_EQ(outcome, c.expected) << "from " << c.failure.failFrom << " above " << c.failure.failAbove;
        EXPECT_EQ(failed, static_cast<uint64_t>(std::count(outcome.begin(), outcome.end(), 'x')));
    }
    EXPECT_FALSE(K_AllocationFails(1u << 30));

    K_Buffer<int> values;
    ASSERT_TRUE(values.Push(7));
    K_SetAllocationFailure({1, 0, 0});
    // The result is kept and the control cleared before the checks, so a failing check can't leave
    // later allocations failing.
    const bool grew = values.Resize(1000);
    K_ClearAllocationFailure();
    EXPECT_FALSE(grew);
    EXPECT_TRUE(values.Failed());
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], 7);
    // An earlier failure does not block the buffer: the same growth succeeds once memory is
    // available.
    EXPECT_TRUE(values.Resize(1000));
}

TEST(KernelSystem, EnvironmentAndDebugOutput) {
    setenv("KRLIB_TEST_VALUE", "abc", 1);
    ASSERT_NE(K_GetEnvironmentVariable("KRLIB_TEST_VALUE"), nullptr);
    EXPECT_STREQ(K_GetEnvironmentVariable("KRLIB_TEST_VALUE"), "abc");
    unsetenv("KRLIB_TEST_VALUE");
    EXPECT_EQ(K_GetEnvironmentVariable("KRLIB_TEST_VALUE"), nullptr);

    // The debug call takes CP932 text, while the expected stderr output below is UTF-8, so the
    // test also covers the conversion.
    const std::string text = krtest::Utf8ToCp932("ログ出力 ok\n");
    unsetenv("KRLIB_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    K_OutputDebugStringA(text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    K_OutputDebugStringA(text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ログ出力 ok\n");
    // The value "0" means off, just like an unset variable.
    setenv("KRLIB_DEBUG_OUTPUT", "0", 1);
    testing::internal::CaptureStderr();
    K_OutputDebugStringA(text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("KRLIB_DEBUG_OUTPUT");
}

TEST(KernelSystemDeathTest, ExitProcessEndsWithTheCode) {
    // This style runs the death test in a freshly started copy of the test program, which avoids
    // forking a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(K_ExitProcess(7), testing::ExitedWithCode(7), "");
    // A POSIX exit status keeps the low 8 bits, so 0xFFFFFFFF arrives as 255.
    EXPECT_EXIT(K_ExitProcess(0xFFFFFFFFu), testing::ExitedWithCode(255), "");
}

}  // namespace
