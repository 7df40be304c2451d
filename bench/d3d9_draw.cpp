// Device throughput (the software device unless KRLIB_DEVICE names another): the textured, lit, depth-tested grid of
// 10,082 triangles drawn into a 640 x 480 target on one thread, against a
// 16.7 ms frame; with bilinear and linear mip filtering, and with point
// sampling (the library's default 2D filter).
#include <benchmark/benchmark.h>

#include "bench/device_scene.h"
#include "krlib/KrLib.h"

namespace {

void DrawGrid(benchmark::State& state, bool pointSampled) {
    SetRenderThreadCount(1);
    krbench::Scene grid = krbench::Grid(71);
    krbench::DeviceRenderer dev;
    if (!dev.Start(grid, {640, 480})) {
        state.SkipWithError("device creation failed");
        return;
    }
    if (pointSampled) {
        dev.device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
        dev.device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
        dev.device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_NONE);
    }
    dev.Frame();
    double covered = dev.Covered() * 640 * 480;
    for (auto _ : state) dev.Frame();
    state.counters["triangles"] = static_cast<double>(grid.Triangles());
    state.counters["pixels"] = covered;
    state.counters["filled_px_per_s"] =
        benchmark::Counter(covered * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel("frame budget 16.7 ms (60 Hz)");
    dev.Stop();
}
BENCHMARK_CAPTURE(DrawGrid, TexturedLitMesh640x480, false)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(DrawGrid, PointSampledMesh640x480, true)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
