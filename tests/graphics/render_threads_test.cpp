// SetRenderThreadCount: counts taken, clamped and refused, and the default
// from the environment or the processors the process may run on.
#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "krlib/KrLib.h"
#include "tests/graphics/graphics_fixture.h"

namespace {

using gfxtest::GraphicsTest;

TEST_F(GraphicsTest, RenderThreadCountIsSetClampedOrRefused) {
    struct Case {
        int asked, result, threads;
    };
    for (Case c : {Case{3, 0, 3}, Case{1, 0, 1}, Case{16, 0, 16}, Case{40, 0, 16}, Case{-2, -1, 16}}) {
        EXPECT_EQ(c.result, SetRenderThreadCount(c.asked)) << c.asked;
        EXPECT_EQ(c.threads, K_D3D9RenderThreadCount()) << c.asked;
    }
    EXPECT_TRUE(LogHas("描画スレッド数 -2 は指定できません"));

    // 0: the environment variable, else the processors the process may run on, at most 16.
    setenv("KRLIB_RENDER_THREADS", "5", 1);
    EXPECT_EQ(0, SetRenderThreadCount(0));
    EXPECT_EQ(5, K_D3D9RenderThreadCount());
    unsetenv("KRLIB_RENDER_THREADS");
    cpu_set_t allowed;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    EXPECT_EQ(std::min(CPU_COUNT(&allowed), 16), K_D3D9RenderThreadCount());
    // A process confined to two processors draws on two threads.
    if (CPU_COUNT(&allowed) < 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++n;
        }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(two), &two));
    EXPECT_EQ(2, K_D3D9RenderThreadCount());
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(allowed), &allowed));
}

}  // namespace
