// Loading the same models as X text and as MV1 binary: every text X file of
// the corpus that loads (KRLIB_CORPUS_DIR or ../shared/corpus) is converted
// to MV1 once, then both forms are loaded through MV1LoadModelBaseFromFile
// (file read, reader, model base) and freed again. Prints both times and
// their ratio. Without the corpus a generated X text model is used.
//
// Then the corpus's Gene_light.pmd (177 morphs): its load time as PMD and as
// MV1, the peak memory of one PMD load (the process's resident high-water
// mark, reset before the load) and the decoded size of its MV1 image.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/core.h"
#include "model/model.h"

namespace fs = std::filesystem;

namespace {

struct Pair {
    std::string x;
    std::string mv1;
    long long xBytes = 0;
    long long mv1Bytes = 0;
};
std::vector<Pair> g_Pairs;
fs::path g_Folder;

fs::path CorpusDir() {
    if (const char* env = std::getenv("KRLIB_CORPUS_DIR")) return env;
    return fs::path(__FILE__).parent_path() / ".." / ".." / "shared" / "corpus";
}

bool IsTextX(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[16] = {};
    in.read(head, 16);
    return std::memcmp(head, "xof ", 4) == 0 && std::memcmp(head + 8, "txt ", 4) == 0;
}

// A generated text X model: a grid of quads with normals and coordinates.
fs::path WriteGeneratedX(const fs::path& folder) {
    const int n = 120;
    std::string s = "xof 0303txt 0032\nFrame grid {\n Mesh {\n";
    char line[128];
    std::snprintf(line, sizeof line, "  %d;\n", (n + 1) * (n + 1));
    s += line;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            std::snprintf(line, sizeof line, "  %.6f;%.6f;%.6f;%c\n", x * 0.1, y * 0.1,
                          std::sin(x * 0.2) * std::cos(y * 0.3), y == n && x == n ? ';' : ',');
            s += line;
        }
    std::snprintf(line, sizeof line, "  %d;\n", n * n);
    s += line;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int a = y * (n + 1) + x;
            std::snprintf(line, sizeof line, "  4;%d,%d,%d,%d;%c\n", a, a + n + 1, a + n + 2, a + 1,
                          y == n - 1 && x == n - 1 ? ';' : ',');
            s += line;
        }
    s += " }\n}\n";
    fs::path p = folder / "grid.x";
    std::ofstream(p, std::ios::binary) << s;
    return p;
}

void Prepare() {
    if (!g_Pairs.empty()) return;
    MV1SetNoGraphics(1);  // no graphics: textures stay paths
    StartModelSystem();
    g_Folder = fs::temp_directory_path() / ("krlib-bench-mv1-" + std::to_string(::getpid()));
    fs::create_directories(g_Folder);
    std::vector<fs::path> sources;
    std::error_code ec;
    fs::path corpus = CorpusDir() / "x";
    if (fs::is_directory(corpus, ec)) {
        for (const auto& e : fs::recursive_directory_iterator(corpus, ec)) {
            std::string ext = e.path().extension().string();
            if ((ext == ".x" || ext == ".X") && e.is_regular_file() && IsTextX(e.path())) sources.push_back(e.path());
        }
    }
    if (sources.empty()) sources.push_back(WriteGeneratedX(g_Folder));
    long long xBytes = 0, mv1Bytes = 0;
    for (const auto& src : sources) {
        int base = MV1LoadModelBaseFromFile(src.string().c_str());
        if (base < 0) continue;
        Pair p;
        p.x = src.string();
        p.mv1 = (g_Folder / (std::to_string(g_Pairs.size()) + ".mv1")).string();
        int saved = MV1SaveMV1File(base, p.mv1.c_str());
        MV1DeleteModelBase(base);
        if (saved < 0) continue;
        p.xBytes = static_cast<long long>(fs::file_size(p.x));
        p.mv1Bytes = static_cast<long long>(fs::file_size(p.mv1));
        xBytes += p.xBytes;
        mv1Bytes += p.mv1Bytes;
        g_Pairs.push_back(p);
    }
    std::printf("models: %zu text X files, %lld bytes; as MV1 %lld bytes\n", g_Pairs.size(), xBytes, mv1Bytes);
}

void LoadAll(benchmark::State& state, bool mv1) {
    Prepare();
    if (g_Pairs.empty()) {
        state.SkipWithError("no model loaded");
        return;
    }
    for (auto _ : state) {
        for (const auto& p : g_Pairs) {
            int base = MV1LoadModelBaseFromFile(mv1 ? p.mv1.c_str() : p.x.c_str());
            if (base < 0) {
                state.SkipWithError("a model failed to load");
                return;
            }
            MV1DeleteModelBase(base);
        }
    }
    state.counters["models"] = static_cast<double>(g_Pairs.size());
}

// ---------------------------------------------------------------- Gene_light.pmd
fs::path g_Gene, g_GeneMv1;

// Resident kilobytes of the process: "VmRSS" (now) or "VmHWM" (peak).
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}

void PrepareGene() {
    Prepare();
    if (!g_Gene.empty()) return;
    fs::path gene = CorpusDir() / "pmd" / "gene_light" / "Gene_light.pmd";
    std::error_code ec;
    if (!fs::exists(gene, ec)) return;
    // Peak of one load: the high-water mark is reset to the current size first.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = StatusKb("VmRSS");
    int base = MV1LoadModelBaseFromFile(gene.string().c_str());
    long peak = StatusKb("VmHWM");
    if (base < 0) return;
    g_Gene = gene;
    g_GeneMv1 = g_Folder / "gene.mv1";
    if (MV1SaveMV1File(base, g_GeneMv1.string().c_str()) < 0) g_GeneMv1.clear();
    MV1DeleteModelBase(base);
    std::printf("Gene_light.pmd: one load peaks %.1f MB above the process (target under 60 MB)\n",
                (peak - before) / 1024.0);
    if (!g_GeneMv1.empty()) {
        std::ifstream in(g_GeneMv1, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        MV1ImageInfo info{};
        if (MV1ReadMV1Info(bytes.data(), static_cast<int>(bytes.size()), &info) == 0)
            std::printf("Gene_light.pmd as MV1: %zu bytes, %.1f MB decoded (target under 10 MB)\n", bytes.size(),
                        info.decodedBytes / (1024.0 * 1024.0));
    }
}

void LoadGene(benchmark::State& state, bool mv1) {
    PrepareGene();
    const fs::path& path = mv1 ? g_GeneMv1 : g_Gene;
    if (path.empty()) {
        state.SkipWithError("no Gene_light.pmd in the corpus");
        return;
    }
    for (auto _ : state) {
        int base = MV1LoadModelBaseFromFile(path.string().c_str());
        if (base < 0) {
            state.SkipWithError("Gene_light failed to load");
            return;
        }
        MV1DeleteModelBase(base);
    }
}

void BM_LoadGenePmd(benchmark::State& state) { LoadGene(state, false); }
void BM_LoadGeneMv1(benchmark::State& state) { LoadGene(state, true); }
BENCHMARK(BM_LoadGenePmd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGeneMv1)->Unit(benchmark::kMillisecond);

void BM_LoadXText(benchmark::State& state) { LoadAll(state, false); }
void BM_LoadMV1(benchmark::State& state) { LoadAll(state, true); }
BENCHMARK(BM_LoadXText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMV1)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.iterations > 0) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The median of repetitions when there are some (--benchmark_repetitions),
    // else the one run.
    auto get = [&](const std::string& name) {
        auto median = reporter.seconds.find(name + "_median");
        if (median != reporter.seconds.end()) return median->second;
        auto one = reporter.seconds.find(name);
        return one != reporter.seconds.end() ? one->second : 0.0;
    };
    double x = get("BM_LoadXText"), mv1 = get("BM_LoadMV1");
    if (x > 0 && mv1 > 0)
        std::printf("load all models: X text %.3f ms, MV1 %.3f ms: MV1 is %.1fx faster (target 10x)\n", x, mv1,
                    x / mv1);
    double gene = get("BM_LoadGenePmd"), geneMv1 = get("BM_LoadGeneMv1");
    if (gene > 0) std::printf("Gene_light.pmd: PMD %.2f ms (target under 60 ms), MV1 %.2f ms\n", gene, geneMv1);
    benchmark::Shutdown();
    std::error_code ec;
    if (!g_Folder.empty()) fs::remove_all(g_Folder, ec);
    EndModelSystem();
    return 0;
}
