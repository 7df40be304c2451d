// Shared pieces of the benchmarks that start the whole library: the corpus
// folder, a headless start in a scratch folder, and a console reporter that
// keeps every run's time for the ratio lines printed after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "platform/kernel/kernel.h"

namespace krbench {

namespace fs = std::filesystem;

// KRLIB_CORPUS_DIR, or ../shared/corpus beside the source tree; "" when absent.
inline fs::path CorpusDir() {
    fs::path p;
    if (const char* env = std::getenv("KRLIB_CORPUS_DIR")) p = env;
    else p = fs::path(__FILE__).parent_path() / ".." / ".." / "shared" / "corpus";
    std::error_code ec;
    return fs::is_directory(p, ec) ? fs::canonical(p, ec) : fs::path();
}

// The source tree (for assets/).
inline fs::path SourceDir() { return fs::path(__FILE__).parent_path().parent_path(); }

// No display, no sound card, an instance scope of our own, and a scratch
// folder as the current one (Log.txt goes there). Returns the folder.
inline fs::path EnterHeadlessScratch(const char* name) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::string scope = std::string(name) + "-" + std::to_string(::getpid());
    setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
    fs::path dir = fs::temp_directory_path() / ("krlib-bench-" + scope);
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::current_path(dir, ec);
    return dir;
}

// Shift-JIS (the log's code page) to UTF-8.
inline std::string Cp932ToUtf8(const std::string& text) {
    std::vector<char16_t> wide(text.size() + 1);
    int n = K_MultiByteToWideChar(932, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    if (n <= 0) return text;
    std::vector<char> out(wide.size() * 3 + 1);
    int m = K_WideCharToMultiByte(K_CP_UTF8, 0, wide.data(), -1, out.data(), static_cast<int>(out.size()), nullptr,
                                  nullptr);
    return m > 0 ? std::string(out.data()) : text;
}

// Keeps each benchmark's real time per iteration (seconds) by name.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.iterations > 0 && !r.error_occurred && r.run_type == Run::RT_Iteration)
                seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds of the named benchmark, 0 when it did not run.
    double Get(const std::string& name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? 0.0 : it->second;
    }
};

}  // namespace krbench
