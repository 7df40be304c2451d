// TextToFloat against the digit summation it falls back to, over the number
// texts of text model files: generated X-file-like numbers ("%.6f"
// positions, normals, colours, texture coordinates and a few short or
// exponent forms), and the numbers of the corpus text X and MQO files when
// the corpus is there (KRLIB_CORPUS_DIR or ../shared/corpus).
#include <benchmark/benchmark.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_support.h"
#include "core/core.h"

namespace fs = std::filesystem;

namespace {

// Both sets stay empty until the first benchmark calls Prepare, and are only read after that.
std::vector<std::string> g_Generated, g_Corpus;

// Builds 20000 texts in cycles of ten, so each case label stands for 2000 of them and positions
// make up 30 percent. The fixed seed repeats the same texts on each run of the same build.
void MakeGenerated() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    char text[64];
    for (int i = 0; i < 20000; ++i) {
        switch (i % 10) {
        case 0:
        case 1:
        case 2: std::snprintf(text, sizeof text, "%.6f", unit(rng) * 100.0); break;  // positions
        case 3:
        case 4: std::snprintf(text, sizeof text, "%.6f", unit(rng)); break;                // normals
        // The remainder is unsigned, but subtracting the double 1.0 converts it first, so 0, 1 and
        // 2 give -1.000000, 0.000000 and 1.000000 without wrapping.
        case 5: std::snprintf(text, sizeof text, "%.6f", (rng() % 3) - 1.0); break;        // axis normals
        case 6: std::snprintf(text, sizeof text, "%.6f", (rng() % 256) / 255.0); break;    // colours
        case 7: std::snprintf(text, sizeof text, "%.6f", (unit(rng) + 1.0) * 0.5); break;  // texture coordinates
        case 8: std::snprintf(text, sizeof text, "%.4f", unit(rng) * 500.0); break;        // MQO vertices
        default: {
            static const char* const shortForms[] = {"1e-05", "0.5", "1", "-1", "0", "2.5e-3", "-0.25", "1.0"};
            std::snprintf(text, sizeof text, "%s", shortForms[rng() % 8]);
        }
        }
        g_Generated.push_back(text);
    }
}

// Number texts of the corpus text model files: runs of digits, points,
// signs and exponent letters that hold a point.
void MakeCorpus() {
    // Without a corpus the set stays empty, and Run then reports its benchmarks as skipped.
    fs::path root = krbench::CorpusDir();
    if (root.empty()) return;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file()) continue;
        std::string ext = e.path().extension().string();
        // The cast to unsigned char matters because tolower is undefined for negative char values,
        // which bytes of non-ASCII names can be.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".x" && ext != ".mqo") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The format tag of an X file sits at bytes 8 to 11, as in "xof 0303txt 0032", so other
        // encodings are passed over. The size test comes first because compare throws when its
        // start lies past the end.
        if (ext == ".x" && (data.size() < 16 || data.compare(8, 4, "txt ") != 0)) continue;
        auto numberChar = [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        };
        // Cuts the data into maximal runs of number characters. In "v1.5;-0.25," the run "1.5" is
        // dropped because a letter precedes it, while "-0.25" follows a semicolon and is kept.
        for (size_t i = 0; i < data.size();) {
            if (!numberChar(data[i])) {
                ++i;
                continue;
            }
            size_t j = i;
            while (j < data.size() && numberChar(data[j])) ++j;
            std::string token = data.substr(i, j - i);
            // Runs that start with an exponent letter or a plus sign are refused here; token is
            // never empty, so token[0] is valid.
            bool leadsLikeNumber = (token[0] >= '0' && token[0] <= '9') || token[0] == '-' || token[0] == '.';
            bool wordBefore = i > 0 && (std::isalnum(static_cast<unsigned char>(data[i - 1])) || data[i - 1] == '_');
            if (leadsLikeNumber && !wordBefore && token.find('.') != std::string::npos) g_Corpus.push_back(token);
            // j is at least i + 1 here, so the scan always moves forward.
            i = j;
        }
    }
}

// Each benchmark calls this before its timed loop, and the library may enter a benchmark function
// several times, so the flag keeps the sets from being filled twice.
void Prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    MakeGenerated();
    MakeCorpus();
    std::printf("texts: %zu generated, %zu from the corpus text model files\n", g_Generated.size(), g_Corpus.size());
    // The two must agree; a benchmark of a wrong result is worthless.
    for (const auto* set : {&g_Generated, &g_Corpus})
        for (const std::string& t : *set) {
            float a = TextToFloat(t.c_str()), b = TextToFloatBySummation(t.c_str());
            // Comparing the bytes is stricter than ==: 0.0 and -0.0 count as different, and
            // identical NaNs as equal.
            if (std::memcmp(&a, &b, sizeof a) != 0) {
                std::printf("MISMATCH on \"%s\"\n", t.c_str());
                std::exit(1);
            }
        }
}

// The converter is a template argument, so both are timed by the same loop with the call target
// fixed at compile time.
template <float (*Convert)(const char*)>
void Run(benchmark::State& state, const std::vector<std::string>& texts) {
    if (texts.empty()) {
        state.SkipWithError("no texts");
        return;
    }
    for (auto _ : state) {
        float sum = 0.0f;
        for (const std::string& t : texts) sum += Convert(t.c_str());
        // Without a use of the sum the compiler could drop the conversions.
        benchmark::DoNotOptimize(sum);
    }
    // One iteration converts the whole set, so items are single texts.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));
}

void BM_TextToFloat_Generated(benchmark::State& s) {
    Prepare();
    Run<TextToFloat>(s, g_Generated);
}
void BM_Summation_Generated(benchmark::State& s) {
    Prepare();
    Run<TextToFloatBySummation>(s, g_Generated);
}
void BM_TextToFloat_Corpus(benchmark::State& s) {
    Prepare();
    Run<TextToFloat>(s, g_Corpus);
}
void BM_Summation_Corpus(benchmark::State& s) {
    Prepare();
    Run<TextToFloatBySummation>(s, g_Corpus);
}

BENCHMARK(BM_TextToFloat_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Summation_Generated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextToFloat_Corpus)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Summation_Corpus)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    krbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The set name must match the ending of the benchmark function names, since the results are
    // looked up by it. Times are per pass over the set, in seconds: 0.0004 over 20000 texts prints
    // as 20 ns per text.
    auto line = [&](const char* set, size_t count) {
        double fast = reporter.Get(std::string("BM_TextToFloat_") + set);
        double reference = reporter.Get(std::string("BM_Summation_") + set);
        if (fast > 0 && reference > 0 && count > 0)
            std::printf("%s: TextToFloat %.1f ns per text, summation %.1f ns per text: %.1fx faster\n", set,
                        fast * 1e9 / count, reference * 1e9 / count, reference / fast);
    };
    // The sizes are read only after the run, because Prepare fills the sets during it.
    line("Generated", g_Generated.size());
    line("Corpus", g_Corpus.size());
    benchmark::Shutdown();
    return 0;
}
