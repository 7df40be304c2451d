// SetRenderThreadCount: counts taken, clamped and refused, and the default
// from the environment or the processor count.
#include <cstdlib>
#include <thread>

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

    // 0: the environment variable, else the processor count, at most 16.
    setenv("KRLIB_RENDER_THREADS", "5", 1);
    EXPECT_EQ(0, SetRenderThreadCount(0));
    EXPECT_EQ(5, K_D3D9RenderThreadCount());
    unsetenv("KRLIB_RENDER_THREADS");
    int processors = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(std::min(std::max(processors, 1), 16), K_D3D9RenderThreadCount());
}

}  // namespace
