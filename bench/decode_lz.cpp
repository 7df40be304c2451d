// DecodeLz against LZ4 (when built with it), zlib's inflate and memcpy on
// the same bytes: a mix of
// text, model and image files, each compressed on its own as an archive
// would store it. Uses the shared corpus when it is there (KRLIB_CORPUS_DIR
// or ../shared/corpus), otherwise generated data of the same kinds.
#include <benchmark/benchmark.h>
#include <zlib.h>
#if KRLIB_BENCH_LZ4
#include <lz4.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "file/file.h"

namespace fs = std::filesystem;

namespace {

// One file of the mix: its raw bytes and the packed forms of the same bytes. AddCorpus and
// AddGenerated fill kind and raw, Prepare fills the rest, and lz4 stays empty in a build without
// LZ4. kind serves just for the size totals that Prepare prints.
struct Sample {
    std::string kind;
    std::string raw;
    std::vector<uint8_t> lz;
    std::vector<uint8_t> deflated;
    std::vector<char> lz4;
};

std::vector<Sample> g_Samples;
// Sum of the raw sizes, added up once in Prepare. An iteration of the benchmarks over the mix
// handles all samples, so iterations times this sum is the number of bytes processed.
size_t g_RawBytes = 0;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path CorpusDir() {
    // The value is returned as it is; Prepare tests whether the folder exists and falls back on
    // generated data when it does not.
    if (const char* env = std::getenv("KRLIB_CORPUS_DIR")) return env;
    return fs::path(__FILE__).parent_path() / ".." / ".." / "shared" / "corpus";
}

void AddCorpus(const fs::path& root) {
    const std::map<std::string, std::string> kinds = {
        {".x", "text"},    {".mqo", "text"},  {".pmd", "model"}, {".vmd", "model"},
        {".bmp", "image"}, {".tga", "image"}, {".dds", "image"},
    };
    std::error_code ec;
    // With ec, a root that cannot be opened gives an empty loop instead of an exception, and
    // Prepare then finds no samples.
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        // Lower case lets ".BMP" find the ".bmp" key. The unsigned char cast is needed because
        // std::tolower is undefined for negative values other than EOF.
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto k = kinds.find(ext);
        if (k == kinds.end() || e.file_size() < 1024) continue;
        g_Samples.push_back({k->second, ReadFile(e.path()), {}, {}, {}});
    }
}

void AddGenerated() {
    // The seed is fixed and the standard defines the sequence of mt19937, so the random parts of
    // the data are the same on each run.
    std::mt19937 rng(1);
    // Text: an X-file-like listing of numbers and keywords.
    std::string text = "xof 0303txt 0032\r\nMesh {\r\n";
    // The third column is a multiple of 0.1 from 0.0 to 99.9 printed with six decimals, such as
    // 37.400000, so it ends in repeated zeros that a packer can find.
    for (int i = 0; i < 60000; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "  %.6f;%.6f;%.6f;,\r\n", std::sin(i * 0.01) * 50, std::cos(i * 0.013) * 50,
                      (rng() % 1000) / 10.0);
        text += line;
    }
    g_Samples.push_back({"text", text, {}, {}, {}});
    // Model: vertex records of floats with shared normals and bone indices.
    std::string model;
    // A record is 32 bytes of floats and 4 bytes of bone indices, so the sample is 80,000 x 36 =
    // 2,880,000 bytes.
    for (int i = 0; i < 80000; ++i) {
        float v[8] = {std::sin(i * 0.001f), std::cos(i * 0.002f), i * 0.01f, 0, 1, 0, (i % 64) / 64.0f, 0.5f};
        model.append(reinterpret_cast<const char*>(v), sizeof v);
        // The pair stays the same for 500 vertices: records 1000 to 1499 all hold 2 and 3.
        uint16_t bones[2] = {static_cast<uint16_t>(i / 500), static_cast<uint16_t>(i / 500 + 1)};
        model.append(reinterpret_cast<const char*>(bones), sizeof bones);
    }
    g_Samples.push_back({"model", model, {}, {}, {}});
    // Image: a 512x512 BGRA gradient with noise and flat areas.
    std::string image;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            // The picture is cut into 64-pixel squares, and a square is flat when its column plus
            // its row divides by 3, as at (0,0), (1,2) and (2,1).
            bool flat = ((x / 64) + (y / 64)) % 3 == 0;
            uint8_t n = static_cast<uint8_t>(rng() % 8);
            // The cast keeps the low byte: at x = 511 with n = 7 the sum is 255 + 7 = 262, stored
            // as 6.
            image.push_back(static_cast<char>(flat ? 40 : x / 2 + n));
            image.push_back(static_cast<char>(flat ? 80 : y / 2 + n));
            image.push_back(static_cast<char>(flat ? 120 : (x + y) / 4));
            image.push_back(static_cast<char>(255));
        }
    g_Samples.push_back({"image", image, {}, {}, {}});
}

void Prepare() {
    // Each benchmark calls this first, and the library may call a benchmark function several times
    // while it settles the iteration count. Returning early keeps the packing from being repeated
    // and g_RawBytes from being added up twice.
    if (!g_Samples.empty()) return;
    fs::path corpus = CorpusDir();
    std::error_code ec;
    if (fs::is_directory(corpus, ec)) AddCorpus(corpus);
    if (g_Samples.empty()) AddGenerated();
    size_t lzBytes = 0, zBytes = 0, lz4Bytes = 0;
    std::map<std::string, size_t> perKind;
    for (auto& s : g_Samples) {
        // The block is sized for the worst case, then cut to the length really written, because
        // DecodeLz is later given lz.size() as the length of its input.
        int bound = EncodeLzBound(static_cast<int>(s.raw.size()));
        s.lz.resize(static_cast<size_t>(bound));
        int n = EncodeLz(s.raw.data(), static_cast<int>(s.raw.size()), s.lz.data(), bound);
        if (n < 0) std::abort();
        s.lz.resize(static_cast<size_t>(n));
        // zn goes in as the capacity of the buffer and comes back as the packed length.
        uLongf zn = compressBound(static_cast<uLong>(s.raw.size()));
        s.deflated.resize(zn);
        if (compress2(s.deflated.data(), &zn, reinterpret_cast<const Bytef*>(s.raw.data()),
                      static_cast<uLong>(s.raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
            std::abort();
        s.deflated.resize(zn);
#if KRLIB_BENCH_LZ4
        s.lz4.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(s.raw.size()))));
        int n4 = LZ4_compress_default(s.raw.data(), s.lz4.data(), static_cast<int>(s.raw.size()),
                                      static_cast<int>(s.lz4.size()));
        if (n4 <= 0) std::abort();
        s.lz4.resize(static_cast<size_t>(n4));
        lz4Bytes += s.lz4.size();
#endif
        g_RawBytes += s.raw.size();
        lzBytes += s.lz.size();
        zBytes += s.deflated.size();
        perKind[s.kind] += s.raw.size();
    }
    std::printf("data: %zu files, %zu bytes (", g_Samples.size(), g_RawBytes);
    for (const auto& [k, n] : perKind) std::printf(" %s %zu", k.c_str(), n);
    // lz4Bytes stays 0 in a build without LZ4, so the line then shows 0.00% for it.
    std::printf(" ); LZ %.2f%% (%zu bytes), LZ4 %.2f%%, deflate %.2f%% of the raw size\n", 100.0 * lzBytes / g_RawBytes,
                lzBytes, 100.0 * lz4Bytes / g_RawBytes, 100.0 * zBytes / g_RawBytes);
}

// One buffer shared by the decoders and the memcpy baseline, as large as the largest raw sample.
// DecodeLz is not told the capacity, so this size is what keeps its output inside the buffer. Call
// it after Prepare, or there are no samples to measure.
std::vector<uint8_t>& Output() {
    static std::vector<uint8_t> out;
    size_t largest = 0;
    for (const auto& s : g_Samples) largest = std::max(largest, s.raw.size());
    if (out.size() < largest) out.resize(largest);
    return out;
}

void BM_DecodeLz(benchmark::State& state) {
    Prepare();
    auto& out = Output();
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            // A result other than the raw length, an error code included, stops the benchmark with
            // an error instead of reporting a speed for it.
            if (DecodeLz(s.lz.data(), s.lz.size(), out.data()) != static_cast<int>(s.raw.size())) {
                state.SkipWithError("DecodeLz failed");
                return;
            }
            // Makes the compiler treat the output as used, so that it cannot drop the work being
            // timed.
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}

#if KRLIB_BENCH_LZ4
void BM_Lz4Decode(benchmark::State& state) {
    Prepare();
    auto& out = Output();
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            int n = LZ4_decompress_safe(s.lz4.data(), reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(s.lz4.size()), static_cast<int>(out.size()));
            if (n != static_cast<int>(s.raw.size())) {
                state.SkipWithError("LZ4 failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}
// Registered inside the #if, so without LZ4 the name does not exist and main reads a speed of 0
// for it.
BENCHMARK(BM_Lz4Decode)->Unit(benchmark::kMillisecond);
#endif

void BM_Inflate(benchmark::State& state) {
    Prepare();
    auto& out = Output();
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            // uncompress takes the capacity in n and overwrites it with the length produced, so n
            // must be set again for each sample.
            uLongf n = static_cast<uLongf>(out.size());
            if (uncompress(out.data(), &n, s.deflated.data(), static_cast<uLong>(s.deflated.size())) != Z_OK ||
                n != s.raw.size()) {
                state.SkipWithError("inflate failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}

// Plain copying of the raw bytes into the same buffer, the yardstick for the DecodeLz/memcpy ratio
// in main.
void BM_Memcpy(benchmark::State& state) {
    Prepare();
    auto& out = Output();
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            std::memcpy(out.data(), s.raw.data(), s.raw.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}

void BM_EncodeLz(benchmark::State& state) {
    Prepare();
    std::vector<uint8_t> block;
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            int bound = EncodeLzBound(static_cast<int>(s.raw.size()));
            // Shrinking a vector keeps its memory, so once the largest block has been reached the
            // loop allocates no more.
            block.resize(static_cast<size_t>(bound));
            benchmark::DoNotOptimize(EncodeLz(s.raw.data(), static_cast<int>(s.raw.size()), block.data(), bound));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}

void BM_Deflate(benchmark::State& state) {
    Prepare();
    std::vector<uint8_t> block;
    for (auto _ : state) {
        for (const auto& s : g_Samples) {
            // compress2 replaces the capacity in n with the packed length, hence the fresh bound
            // for each sample. The level is the one Prepare used.
            uLongf n = compressBound(static_cast<uLong>(s.raw.size()));
            block.resize(n);
            compress2(block.data(), &n, reinterpret_cast<const Bytef*>(s.raw.data()), static_cast<uLong>(s.raw.size()),
                      Z_DEFAULT_COMPRESSION);
            benchmark::DoNotOptimize(block.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_RawBytes));
}

// 16 MB that do not compress: the packer must give up on them quickly.
void BM_EncodeLzRandom16MB(benchmark::State& state) {
    std::string raw(16u << 20, '\0');
    std::mt19937 rng(3);
    for (auto& c : raw) c = static_cast<char>(rng());
    int bound = EncodeLzBound(static_cast<int>(raw.size()));
    std::vector<uint8_t> block(static_cast<size_t>(bound));
    int n = 0;
    for (auto _ : state) {
        n = EncodeLz(raw.data(), static_cast<int>(raw.size()), block.data(), bound);
        benchmark::DoNotOptimize(block.data());
    }
    // Block size over raw size from the last pass; a value near 1 means that the data was stored
    // almost without gain.
    state.counters["block_per_raw"] = static_cast<double>(n) / static_cast<double>(raw.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

BENCHMARK(BM_DecodeLz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLz)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, so the 16,777,216 bytes are packed once instead of until a minimum time
// is reached.
BENCHMARK(BM_EncodeLzRandom16MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps each benchmark's throughput for the ratio lines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> bytesPerSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // SetBytesProcessed shows up here as the "bytes_per_second" counter. Runs without it
            // are skipped, and a repeated name keeps its last value.
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) bytesPerSecond[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The median of repetitions when there are some (--benchmark_repetitions,
    // best with --benchmark_enable_random_interleaving), else the one run.
    auto get = [&](const char* name) {
        // The names are matched by prefix, since the library appends suffixes. With repetitions
        // the map holds "BM_DecodeLz" and "BM_DecodeLz_median" among others: the first nonzero
        // value is remembered, but the median returns at once. The result is 0 when nothing
        // matched.
        double any = 0.0;
        for (const auto& [k, v] : reporter.bytesPerSecond) {
            if (k.rfind(name, 0) != 0) continue;
            if (k.size() > 7 && k.compare(k.size() - 7, 7, "_median") == 0) return v;
            if (any == 0.0) any = v;
        }
        return any;
    };
    double lz = get("BM_DecodeLz"), inflate = get("BM_Inflate"), copy = get("BM_Memcpy"), lz4 = get("BM_Lz4Decode");
    if (lz > 0 && lz4 > 0)
        std::printf("DecodeLz %.0f MB/s, LZ4 %.0f MB/s: DecodeLz/LZ4 %.2fx\n", lz / 1e6, lz4 / 1e6, lz / lz4);
    // A benchmark left out by a filter reads 0, so this test also avoids dividing by zero.
    if (lz > 0 && inflate > 0 && copy > 0)
        std::printf(
            "DecodeLz %.0f MB/s, inflate %.0f MB/s, memcpy %.0f MB/s: DecodeLz/inflate %.2fx, "
            "DecodeLz/memcpy %.3fx\n",
            lz / 1e6, inflate / 1e6, copy / 1e6, lz / inflate, lz / copy);
    benchmark::Shutdown();
    return 0;
}
