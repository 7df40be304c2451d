// Frames per second on the software device at 640 x 480, on one drawing
// thread and on all of them:
// the test program's scene (the ship at its placement, lighting off) and
// the largest X model of the corpus that loads, framed by its bounding box
// and lit. One frame is clear, MV1DrawModel and present (no vertical blank
// wait). Prints both rates and their ratio.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/d3d9/d3d9.h"

namespace {

namespace fs = std::filesystem;

// A loaded model and how to view it. main fills one for the ship and LoadLargest the other; model
// stays -1 when loading failed or there is no corpus, and DrawFrames then reports an error. eye,
// target and the two distances are used only when ship is false.
struct Scene {
    int model = -1;
    std::string name;
    int triangles = 0;
    bool lit = false;
    bool ship = false;
    Vec3 eye{}, target{};
    float zNear = 1, zFar = 1000;
};
Scene g_Ship, g_Largest;

void SetUpCamera(const Scene& s) {
    if (s.ship) return;  // the default camera, as the test program has it
    SetCameraPositionAndTarget(s.eye, s.target, Vec3{0.0f, 1.0f, 0.0f});
    SetCameraNearFar(s.zNear, s.zFar);
}

// threads: the drawing threads (0: all, the default count).
void DrawFrames(benchmark::State& state, const Scene* s, int threads) {
    SetRenderThreadCount(threads);
    if (s->model < 0) {
        state.SkipWithError("no model");
        return;
    }
    SelectTargetScreen(SCREEN_BACK);
    SetUpCamera(*s);
    EnableLighting(s->lit ? 1 : 0);
    for (auto _ : state) {
        ClearTargetScreen(nullptr);
        MV1DrawModel(s->model);
        PresentScreen(nullptr);
    }
    // Iterations over time gives frames per second in the benchmark's own output. The rates main
    // prints come from the reporter's real time per frame instead.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["triangles"] = s->triangles;
}

// The largest X file of the corpus that loads.
void LoadLargest(const fs::path& corpus) {
    std::vector<std::pair<long long, fs::path>> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(corpus / "x", ec)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".x" || ext == ".X"))
            files.push_back({static_cast<long long>(e.file_size(ec)), e.path()});
    }
    // Sorting through reverse iterators puts the largest file first; equal sizes are ordered by
    // path.
    std::sort(files.rbegin(), files.rend());
    for (const auto& [bytes, path] : files) {
        int m = MV1LoadModel(path.string().c_str());
        // A file that does not load is passed over and the next smaller one is tried.
        if (m < 0) continue;
        Scene& s = g_Largest;
        s.model = m;
        s.name = fs::relative(path, corpus, ec).string() + " (" + std::to_string(bytes) + " bytes)";
        s.triangles = MV1GetTriangleNum(m);
        s.lit = true;
        Vec3 lo, hi;
        MV1GetBoundingBox(m, &lo, &hi);
        s.target = {(lo.x + hi.x) * 0.5f, (lo.y + hi.y) * 0.5f, (lo.z + hi.z) * 0.5f};
        float dx = hi.x - lo.x, dy = hi.y - lo.y, dz = hi.z - lo.z;
        // Half the diagonal of the box, the radius of a sphere around it. The lower limit keeps
        // the distances below above zero for a box without size.
        float r = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3f);
        // The sine of 30 degrees is 0.5, so d is 1.7 times r: a radius of 10 puts the eye 17 from
        // the centre.
        float d = r / std::sin(3.14159265f / 6.0f) * 0.85f;
        // The three factors form a vector of length close to 1, so the eye really is about d away,
        // above the centre and to one side.
        s.eye = {s.target.x - d * 0.4f, s.target.y + d * 0.34f, s.target.z - d * 0.85f};
        // For r = 10 and d = 17 the range is 2 to 32, which holds the sphere from 7 to 27.
        s.zNear = std::max(d - 1.5f * r, r * 0.002f);
        s.zFar = d + 1.5f * r;
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::path scratch = krbench::EnterHeadlessScratch("draw-fps");
    std::error_code ec;
    // The scratch folder is now the current one, so the assets are copied there for the relative
    // name "p1ship.x" to be found.
    fs::copy(krbench::SourceDir() / "assets", scratch,
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    ChangeWindowMode(1);
    // Waiting for the vertical blank would cap the measured rate at that of the display.
    SetVSyncWait(0);
    if (InitLibrary() == -1) {
        std::printf("draw_fps: the library did not start\n");
        return 1;
    }
    // The test program's scene.
    g_Ship.model = MV1LoadModel("p1ship.x");
    g_Ship.name = "p1ship.x (the test program's scene)";
    g_Ship.ship = true;
    if (g_Ship.model >= 0) {
        g_Ship.triangles = MV1GetTriangleNum(g_Ship.model);
        MV1SetScale(g_Ship.model, Vec3{50.0f, 50.0f, 50.0f});
        // Angles in radians: a quarter turn about x and a half turn about y.
        MV1SetRotationXYZ(g_Ship.model, Vec3{1.5707964f, 3.1415927f, 0.0f});
        MV1SetPosition(g_Ship.model, Vec3{320.0f, 240.0f, 600.0f});
    }
    fs::path corpus = krbench::CorpusDir();
    if (!corpus.empty()) LoadLargest(corpus);

    for (int threads : {1, 0}) {
        std::string suffix = threads ? "/1" : "/all";
        // Registered here because the models are known only at run time. The scenes are globals,
        // so the pointers stay valid while the benchmarks run, and the suffixes must match those
        // looked up after the run.
        benchmark::RegisterBenchmark(("Draw/ship" + suffix).c_str(), DrawFrames, &g_Ship, threads)
            ->Unit(benchmark::kMillisecond);
        if (g_Largest.model >= 0)
            benchmark::RegisterBenchmark(("Draw/largest_x" + suffix).c_str(), DrawFrames, &g_Largest, threads)
                ->Unit(benchmark::kMillisecond);
    }
    krbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Back to the default count, so that K_D3D9RenderThreadCount below reports the "all" setting
    // whichever benchmark ran last.
    SetRenderThreadCount(0);
    for (int threads : {1, 0}) {
        std::string suffix = threads ? "/1" : "/all";
        double ship = reporter.Get("Draw/ship" + suffix), largest = reporter.Get("Draw/largest_x" + suffix);
        if (threads) std::printf("\n640 x 480, software device, one thread:\n");
        else std::printf("\n640 x 480, software device, all threads (%d):\n", K_D3D9RenderThreadCount());
        // An iteration is one frame, so the rate is the inverse of its time: 0.004 s gives 250
        // fps. Get returns 0 for a benchmark that did not run.
        if (ship > 0)
            std::printf("  %-52s %6d triangles  %7.1f fps\n", g_Ship.name.c_str(), g_Ship.triangles, 1.0 / ship);
        if (largest > 0)
            std::printf("  %-52s %6d triangles  %7.1f fps\n", g_Largest.name.c_str(), g_Largest.triangles,
                        1.0 / largest);
        else std::printf("  largest corpus X model: not measured (no corpus)\n");
        // The rates are inverse times, so their ratio turns over: 0.002 s for the ship and 0.010 s
        // for the largest give 5.00.
        if (ship > 0 && largest > 0) std::printf("  ratio (ship fps / largest fps): %.2f\n", largest / ship);
    }
    EndLibrary();
    // Leaves the scratch folder before deleting it, after the library has ended.
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(scratch, ec);
    return 0;
}
