// Loading X files: MV1LoadModel (file read, X reader, conversion with
// triangulation, normal generation and vertex sharing, model creation) and
// MV1DeleteModel in a started library, against assimp importing the same
// file with triangulation, smooth normal generation and identical-vertex
// joining. assimp reads no texture images, so KrLib is measured twice: as
// a program calls it (textures decoded into graphics) and with texture
// reading switched off by MV1SetLoadTextures(0) (the like-for-like figure).
// Every X file of the corpus that both load is measured; prints the times
// per file, the ratios and the median ratios (target: KrLib 3 times faster
// on every file). Two
// generated grids of 100k and 1M triangles run mixed with the corpus files.
// Each time is the fastest of five repetitions.
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "krlib/KrLib.h"
#include "model/model.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kAssimpSteps = aiProcess_Triangulate | aiProcess_GenSmoothNormals | aiProcess_JoinIdenticalVertices;

struct XFile {
    std::string path;
    std::string label;  // the path under corpus/x
    long long bytes = 0;
    int triangles = 0;
};
std::vector<XFile> g_Files;
std::vector<std::string> g_Skipped;

void KrLibLoad(benchmark::State& state, const XFile* f, bool textures) {
    MV1SetLoadTextures(textures ? 1 : 0);
    for (auto _ : state) {
        int model = MV1LoadModel(f->path.c_str());
        if (model < 0) {
            state.SkipWithError("MV1LoadModel failed");
            return;
        }
        MV1DeleteModel(model);
    }
    MV1SetLoadTextures(1);
}

void AssimpLoad(benchmark::State& state, const XFile* f) {
    Assimp::Importer importer;
    for (auto _ : state) {
        const aiScene* scene = importer.ReadFile(f->path, kAssimpSteps);
        if (scene == nullptr) {
            state.SkipWithError("assimp failed");
            return;
        }
        importer.FreeScene();
    }
}

// The corpus files that both libraries load, largest first.
void CollectFiles(const fs::path& corpus) {
    std::error_code ec;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(corpus / "x", ec)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".x" || ext == ".X")) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    Assimp::Importer importer;
    for (const auto& p : paths) {
        XFile f;
        f.path = p.string();
        f.label = fs::relative(p, corpus / "x", ec).string();
        f.bytes = static_cast<long long>(fs::file_size(p, ec));
        int model = MV1LoadModel(f.path.c_str());
        const aiScene* scene = importer.ReadFile(f.path, kAssimpSteps);
        if (model < 0 || scene == nullptr) {
            g_Skipped.push_back(f.label + (model < 0 ? " (KrLib does not load it)" : "") +
                                (scene == nullptr ? " (assimp does not load it)" : ""));
            if (model >= 0) MV1DeleteModel(model);
            importer.FreeScene();
            continue;
        }
        f.triangles = MV1GetTriangleNum(model);
        MV1DeleteModel(model);
        importer.FreeScene();
        g_Files.push_back(f);
    }
}

// A text X file of a flat n x n quad grid split into 2 n^2 triangles, made
// in the scratch folder: a large model of known size beside the corpus.
XFile WriteGrid(const fs::path& dir, int n, const char* label) {
    XFile f;
    f.path = (dir / label).string();
    f.label = label;
    std::FILE* out = std::fopen(f.path.c_str(), "w");
    if (out == nullptr) return f;
    const int side = n + 1;
    std::fprintf(out, "xof 0303txt 0032\nMesh grid {\n %d;\n", side * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            std::fprintf(out, " %d.0;%d.0;%.3f;%s\n", x, y, 0.25 * ((x * 7 + y * 3) % 5),
                         y == side - 1 && x == side - 1 ? ";" : ",");
    std::fprintf(out, " %d;\n", 2 * n * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
            const bool last = y == n - 1 && x == n - 1;
            std::fprintf(out, " 3;%d,%d,%d;,\n 3;%d,%d,%d;%s\n", a, c, b, b, c, d, last ? ";" : ",");
        }
    std::fprintf(out, "}\n");
    std::fclose(out);
    std::error_code ec;
    f.bytes = static_cast<long long>(fs::file_size(f.path, ec));
    f.triangles = 2 * n * n;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    krbench::InitializeInterleaved(&argc, argv);
    fs::path corpus = krbench::CorpusDir();
    if (corpus.empty() || !fs::is_directory(corpus / "x")) {
        std::printf("x_load_assimp: no corpus (set KRLIB_CORPUS_DIR): skipped\n");
        return 0;
    }
    fs::path scratch = krbench::EnterHeadlessScratch("x-load");
    ChangeWindowMode(1);
    if (InitLibrary() == -1) {
        std::printf("x_load_assimp: the library did not start\n");
        return 1;
    }
    CollectFiles(corpus);
    // The generated grids run mixed with the corpus files (interleaved).
    g_Files.push_back(WriteGrid(scratch, 224, "grid-100k.x"));
    g_Files.push_back(WriteGrid(scratch, 707, "grid-1M.x"));
    // Every figure is the fastest of five short repetitions, so that a busy
    // moment of the machine weighs on neither side.
    auto timed = [](benchmark::internal::Benchmark* b) { krbench::Fastest(b)->Unit(benchmark::kMillisecond); };
    for (const XFile& f : g_Files) {
        timed(benchmark::RegisterBenchmark(("KrLib/" + f.label).c_str(), KrLibLoad, &f, true));
        timed(benchmark::RegisterBenchmark(("KrLib-no-textures/" + f.label).c_str(), KrLibLoad, &f, false));
        timed(benchmark::RegisterBenchmark(("assimp/" + f.label).c_str(), AssimpLoad, &f));
    }
    krbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-36s %8s %9s %10s %10s %10s %8s %8s\n", "file", "bytes", "triangles", "KrLib ms", "no-tex ms",
                "assimp ms", "ratio", "no-tex");
    std::vector<double> ratios, bare;
    for (const XFile& f : g_Files) {
        double k = reporter.Get("KrLib/" + f.label), b = reporter.Get("KrLib-no-textures/" + f.label);
        double a = reporter.Get("assimp/" + f.label);
        if (k <= 0 || b <= 0 || a <= 0) continue;
        ratios.push_back(a / k);
        bare.push_back(a / b);
        std::printf("%-36s %8lld %9d %10.3f %10.3f %10.3f %7.2fx %7.2fx\n", f.label.c_str(), f.bytes, f.triangles,
                    k * 1e3, b * 1e3, a * 1e3, a / k, a / b);
    }
    for (const std::string& s : g_Skipped) std::printf("not compared: %s\n", s.c_str());
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
    };
    if (!ratios.empty()) {
        double m = median(ratios), mb = median(bare);
        std::printf(
            "median over %zu files, assimp time / KrLib time: with textures %.2fx, without textures %.2fx "
            "(target 3x): %s\n",
            ratios.size(), m, mb, mb >= 3.0 ? "met" : "NOT met");
        double lowest = *std::min_element(bare.begin(), bare.end());
        std::printf("lowest row without textures %.2fx (target: every row 3x): %s\n", lowest,
                    lowest >= 3.0 ? "met" : "NOT met");
    }
    benchmark::Shutdown();
    EndLibrary();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(scratch, ec);
    return 0;
}
