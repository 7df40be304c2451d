// Shared pieces of the benchmarks that start the whole library: the corpus
// folder, a headless start in a scratch folder, and a console reporter that
// keeps every run's time for the ratio lines printed after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <sys/wait.h>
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
    K_Buffer<char> out;
    const char* utf8 = K_ConvertText(932, K_CP_UTF8, text.c_str(), -1, &out);
    return *utf8 || text.empty() ? std::string(utf8) : text;
}

// Keeps each benchmark's real time per iteration (seconds) by name. A
// repeated benchmark (see Fastest) is kept and shown by its "min" figure,
// the fastest repetition: noise only ever adds time.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& r : runs) {
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if (!single && !fastest) continue;
            shown.push_back(r);
            if (r.error_occurred || (single && r.iterations <= 0)) continue;
            std::string name = r.run_name.str();
            for (const char* setting : {"/min_time:", "/repeats:"}) {
                size_t at = name.find(setting);
                if (at != std::string::npos) name.erase(at);
            }
            seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    // Seconds of the named benchmark, 0 when it did not run.
    double Get(const std::string& name) const {
        auto it = seconds.find(name);
        return it == seconds.end() ? 0.0 : it->second;
    }
};

// Initialises the benchmark library with the repetitions of all benchmarks
// run in random order, so that a slow spell of the machine is shared out.
inline void InitializeInterleaved(int* argc, char** argv) {
    static std::vector<char*> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + *argc);
    args.insert(args.begin() + 1, interleave);  // a flag given on the command line comes later and wins
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    *argc = count;
}

// Runs b as five short repetitions and adds their "min" statistic.
inline benchmark::internal::Benchmark* Fastest(benchmark::internal::Benchmark* b, double minTime = 0.1) {
    return b->MinTime(minTime)->Repetitions(5)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Runs child(fd) in a forked process and returns what it wrote to fd; *status
// is its wait status (-1 when it could not start).
template <class Child>
std::string RunInChild(Child child, int* status) {
    *status = -1;
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int rc = child(fds[1]);
        std::fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, status, 0);
    return out;
}

}  // namespace krbench
