// Start-up and shut-down of the test program headless: InitLibrary and
// EndLibrary, timed as a whole and broken down by step from the millisecond
// stamps of Log.txt. The library's own measuring waits (processor clock,
// timer test, vertical blank interval, back buffer transfer test) are shown
// apart, and the rest is checked against 50 ms. Prints both sums and their
// ratio.
//
// The processor clock is counted over 100 ms from the opening of the log, so
// the desktop check and the system information lines run inside that span:
// the span counts as a measuring wait up to those 100 ms, and whatever it
// takes beyond them counts as start-up work.
//
// With an X display (for example under scripts/xvfb-session), the test program's steps also run
// in fresh processes on a real X connection: the time from the process start
// to the end of InitLibrary less the measuring waits (checked against 50 ms),
// and the process's peak resident size (getrusage, checked against 40 MB).
// A helper process holds a connection to the display meanwhile, as a
// desktop's other programs do: Xvfb alone resets itself each time its last
// client leaves, and the next program's connection would wait for that.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <SDL.h>
#include <sys/resource.h>
#include <time.h>

#include "bench/bench_support.h"
#include "krlib/KrLib.h"

namespace {

// A step starts at the first log line that holds its marker (UTF-8 text of
// the Shift-JIS log) and lasts until the next step starts; the first step
// starts with the phase (its marker is not looked for).
struct Step {
    const char* marker;
    const char* name;
    bool measuring;  // one of the library's own timing measurements
    bool clockSpan;  // inside the processor clock measurement's 100 ms
};
constexpr double kClockSpanMs = 100.0;
const Step kSteps[] = {
    {"", "the desktop check (starts SDL's video)", false, true},
    {"システムの情報を出力します", "system information (version, processors)", false, true},
    {"ＯＳ", "processor clock measurement", true, true},
    {"ＣＰＵ動作速度", "processor features, COM, memory report", false},
    {"タイマーの精度を検査します", "timer test", true},
    {"精度結果", "second-instance test, window class and window", false},
    {"DirectInput関係初期化処理", "input (DirectInput, pads, mouse, keyboard)", false},
    {"DirectSound の初期化を行います", "sound start-up", false},
    {"DirectDraw オブジェクトの取得", "Direct3D objects and device", false},
    {"頂点演算を使用します", "vertical blank interval measurement", true},
    {"Driver:", "formats and capabilities", false},
    {"ピクセルシェーダーバージョンコード", "back buffer transfer test", true},
    {"バックバッファロックを使用します", "depth buffer, shader pack, drawing state", false},
    {"フォントの初期化を行います", "font system", false},
    {"フォントの初期化は正常に終了しました", "character buffer, screen log, models", false},
};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];
// EndLibrary's steps, by the same rule, from its first line on.
const Step kEndSteps[] = {
    {"", "models, fonts, graphics device", false},
    {"DirectInput 関連の終了処理", "input and sound shut-down", false},
    {"DirectSound の終了処理は正常に終了しました", "window, COM, allocation dump", false},
};
constexpr int kEndStepCount = sizeof kEndSteps / sizeof kEndSteps[0];

struct Line {
    int ms;
    std::string text;
};

std::vector<Line> ReadLog(long long from, long long to) {
    std::ifstream in("Log.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (to < 0 || to > static_cast<long long>(bytes.size())) to = static_cast<long long>(bytes.size());
    std::vector<Line> lines;
    size_t at = static_cast<size_t>(from);
    while (at < static_cast<size_t>(to)) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos || end > static_cast<size_t>(to)) end = static_cast<size_t>(to);
        std::string l = bytes.substr(at, end - at);
        at = end + 1;
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0 || l.find_first_not_of("0123456789") != colon) continue;
        lines.push_back({std::atoi(l.c_str()), krbench::Cp932ToUtf8(l.substr(colon + 1))});
    }
    return lines;
}

long long LogSize() {
    std::ifstream in("Log.txt", std::ios::binary | std::ios::ate);
    return in ? static_cast<long long>(in.tellg()) : 0;
}

struct Totals {
    double init[kStepCount] = {};
    double end[kEndStepCount] = {};
    double beforeLog = 0;  // InitLibrary's time before the log opens and after its last line
    double initWaits = 0;  // InitLibrary's measuring waits
    double initWall = 0, endWall = 0;
    int runs = 0;
};
Totals g_Totals;
std::vector<std::string> g_Markers, g_EndMarkers;

// Adds the time of each step of lines (stamps in ms) to out; the first step
// starts at the stamp start, and stop is the stamp at which the last ends.
void Attribute(const std::vector<Line>& lines, const std::vector<std::string>& markers, double start, double stop,
               double* out) {
    int step = 0;
    double since = start;
    int next = 1;
    for (const Line& l : lines) {
        int found = -1;
        for (int s = next; s < static_cast<int>(markers.size()); ++s)
            if (l.text.find(markers[s]) != std::string::npos) {
                found = s;
                break;
            }
        if (found < 0) continue;
        out[step] += l.ms - since;
        step = found;
        since = l.ms;
        next = found + 1;
    }
    out[step] += stop - since;
}

// The measuring waits among InitLibrary's steps: the measuring steps, with
// the processor clock's span counted up to its 100 ms.
double MeasuringWaits(const double* steps) {
    double waits = 0, span = 0;
    for (int i = 0; i < kStepCount; ++i) {
        if (kSteps[i].clockSpan) span += steps[i];
        else if (kSteps[i].measuring) waits += steps[i];
    }
    return waits + std::min(span, kClockSpanMs);
}

void BM_InitEnd(benchmark::State& state) {
    for (auto _ : state) {
        ChangeWindowMode(1);
        auto t0 = std::chrono::steady_clock::now();
        if (InitLibrary() == -1) {
            state.SkipWithError("InitLibrary failed");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        long long initBytes = LogSize();
        EndLibrary();
        auto t2 = std::chrono::steady_clock::now();
        state.PauseTiming();
        double initMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
        double endMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
        std::vector<Line> init = ReadLog(0, initBytes);
        std::vector<Line> end = ReadLog(initBytes, -1);
        if (!init.empty() && !end.empty()) {
            // The log's clock starts when the log opens inside InitLibrary.
            double initLast = init.back().ms, endFirst = end.front().ms;
            double logOpenAt = std::max(0.0, initMs - initLast);  // stamps run to the end of InitLibrary
            g_Totals.beforeLog += logOpenAt;
            double steps[kStepCount] = {};
            Attribute(init, g_Markers, 0, initLast, steps);
            for (int i = 0; i < kStepCount; ++i) g_Totals.init[i] += steps[i];
            g_Totals.initWaits += MeasuringWaits(steps);
            // The step of the last line runs to the end of EndLibrary.
            Attribute(end, g_EndMarkers, endFirst, endFirst + endMs, g_Totals.end);
            g_Totals.initWall += initMs;
            g_Totals.endWall += endMs;
            ++g_Totals.runs;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InitEnd)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------- real X, fresh processes
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// From the log one InitLibrary wrote: its measuring waits, the stamp of its
// last line and that of its first (the log's clock starts when it opens), in ms.
struct InitLog {
    double waits = 0, last = 0, first = 0;
};
InitLog ReadInitLog(long long initBytes) {
    std::vector<Line> init = ReadLog(0, initBytes);
    InitLog r;
    if (init.empty()) return r;
    double steps[kStepCount] = {};
    Attribute(init, g_Markers, 0, init.back().ms, steps);
    r.waits = MeasuringWaits(steps);
    r.last = init.back().ms;
    r.first = init.front().ms;
    return r;
}

// The test program without its wait for a key, in this fresh process started
// at KRLIB_BENCH_START_NS: prints "from-start-ms waits-ms start-to-log-ms
// log-to-first-line-ms peak-kB".
int RunTestProgram() {
    const char* start = std::getenv("KRLIB_BENCH_START_NS");
    int64_t t0 = start ? std::atoll(start) : NowNs();
    ChangeWindowMode(1);
    if (InitLibrary() == -1) return 1;
    int64_t after = NowNs();
    InitLog log = ReadInitLog(LogSize());
    EnableLighting(0);
    int model = MV1LoadModel("p1ship.x");
    MV1SetScale(model, Vec3{50.0f, 50.0f, 50.0f});
    MV1SetRotationXYZ(model, Vec3{1.5707964f, 3.1415927f, 0.0f});
    MV1SetPosition(model, Vec3{320.0f, 240.0f, 600.0f});
    MV1DrawModel(model);
    // The front screen is shown by the library's 32 ms timer.
    for (int i = 0; i < 20; ++i) {
        ProcessWindowMessages();
        K_Sleep(10);
    }
    EndLibrary();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double fromStart = (after - t0) / 1e6;
    std::printf("%.2f %.2f %.2f %.2f %ld\n", fromStart, log.waits, fromStart - log.last, log.first, ru.ru_maxrss);
    return 0;
}

// Holds a connection to the X display until its standard input closes;
// writes one byte to standard output once connected.
int HoldDisplay() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    char byte = 1;
    if (write(1, &byte, 1) != 1) return 1;
    while (read(0, &byte, 1) > 0) {
    }
    SDL_Quit();
    return 0;
}

// The display holder (see the top of the file): its process and the pipe
// whose closing lets it go.
struct DisplayHolder {
    pid_t pid = -1;
    int release = -1;
};

DisplayHolder StartDisplayHolder(const char* self) {
    DisplayHolder h;
    int in[2], out[2];
    if (pipe(in) != 0) return h;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return h;
    }
    std::fflush(stdout);
    h.pid = fork();
    if (h.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        unsetenv("SDL_VIDEODRIVER");
        execl(self, self, "--hold-display", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    char byte = 0;
    if (h.pid < 0 || read(out[0], &byte, 1) != 1) std::printf("(no helper holds the display: Xvfb may reset)\n");
    close(out[0]);
    h.release = in[1];
    return h;
}

void StopDisplayHolder(DisplayHolder& h) {
    if (h.release >= 0) close(h.release);
    if (h.pid > 0) waitpid(h.pid, nullptr, 0);
    h = DisplayHolder{};
}

// Runs the test program in fresh processes on the X display; prints the figures.
void MeasureRealX(const char* self) {
    std::vector<double> fromStart, rest, waitsAll, toLog, toFirstLine;
    std::vector<long> peak;
    DisplayHolder holder = StartDisplayHolder(self);
    for (int run = 0; run < 5; ++run) {
        int64_t t0 = NowNs();
        int status;
        std::string out = krbench::RunInChild(
            [&](int fd) {
                dup2(fd, 1);
                setenv("KRLIB_BENCH_START_NS", std::to_string(t0).c_str(), 1);
                unsetenv("SDL_VIDEODRIVER");
                std::string scope = "startup-x-" + std::to_string(getpid());
                setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
                execl(self, self, "--test-program", static_cast<char*>(nullptr));
                return 127;
            },
            &status);
        double s = 0, w = 0, l = 0, f = 0;
        long kb = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(out.c_str(), "%lf %lf %lf %lf %ld", &s, &w, &l, &f, &kb) != 5) {
            std::printf("the test program on the X display failed (status %d): %s\n", status, out.c_str());
            StopDisplayHolder(holder);
            return;
        }
        fromStart.push_back(s);
        waitsAll.push_back(w);
        rest.push_back(s - w);
        toLog.push_back(l);
        toFirstLine.push_back(f);
        peak.push_back(kb);
    }
    StopDisplayHolder(holder);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::sort(peak.begin(), peak.end());
    std::printf("\nReal X display (%s), the test program in 5 fresh processes, medians:\n", std::getenv("DISPLAY"));
    std::printf("  process start to the end of InitLibrary %.1f ms, of which measuring waits %.1f ms\n",
                median(fromStart), median(waitsAll));
    std::printf("  less the measuring waits: %.1f ms (%.1f to %.1f); under 50 ms: %s\n", median(rest),
                *std::min_element(rest.begin(), rest.end()), *std::max_element(rest.begin(), rest.end()),
                median(rest) < 50.0 ? "yes" : "NO");
    std::printf(
        "  of it: process start to the log file %.1f ms (loading the program, InitLibrary's first steps),\n"
        "  the log file to its first line %.1f ms (the desktop check, which starts SDL's video on X,\n"
        "  inside the processor clock's 100 ms)\n",
        median(toLog), median(toFirstLine));
    std::printf("  peak resident size %.1f MB (%.1f to %.1f); under 40 MB: %s\n", peak[2] / 1024.0,
                peak.front() / 1024.0, peak.back() / 1024.0, peak[2] / 1024.0 < 40.0 ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--hold-display") == 0) return HoldDisplay();
    if (argc == 2 && std::strcmp(argv[1], "--test-program") == 0) {
        for (const Step& s : kSteps) g_Markers.push_back(s.marker);
        return RunTestProgram();
    }
    benchmark::Initialize(&argc, argv);
    std::filesystem::path scratch = krbench::EnterHeadlessScratch("startup");
    for (const Step& s : kSteps) g_Markers.push_back(s.marker);
    for (const Step& s : kEndSteps) g_EndMarkers.push_back(s.marker);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Totals& t = g_Totals;
    if (t.runs == 0) {
        std::printf("startup: no run\n");
        return 1;
    }
    const double n = t.runs;
    double all = 0;
    std::printf("\nInitLibrary %.1f ms, EndLibrary %.1f ms (mean of %d runs); steps from Log.txt stamps:\n",
                t.initWall / n, t.endWall / n, t.runs);
    auto row = [&](const char* phase, const char* name, double ms, const Step* step) {
        const char* tag = step == nullptr   ? ""
                          : step->clockSpan ? "  (inside the processor clock's 100 ms)"
                          : step->measuring ? "  (measuring wait)"
                                            : "";
        std::printf("  %-5s %-48s %7.1f ms%s\n", phase, name, ms, tag);
        all += ms;
    };
    row("init", "before the log opens, after its last line", t.beforeLog / n, nullptr);
    for (int i = 0; i < kStepCount; ++i) row("init", kSteps[i].name, t.init[i] / n, &kSteps[i]);
    for (int i = 0; i < kEndStepCount; ++i) row("end", kEndSteps[i].name, t.end[i] / n, &kEndSteps[i]);
    const double measuring = t.initWaits / n, rest = all - measuring;
    std::printf("measuring waits %.1f ms, everything else %.1f ms (ratio %.1f : 1); everything else under 50 ms: %s\n",
                measuring, rest, rest > 0 ? measuring / rest : 0.0, rest < 50.0 ? "yes" : "NO");
    std::error_code copied;
    std::filesystem::copy(krbench::SourceDir() / "assets", scratch, std::filesystem::copy_options::overwrite_existing,
                          copied);
    if (std::getenv("DISPLAY")) MeasureRealX("/proc/self/exe");
    else
        std::printf(
            "\nNo X display: the real-window figures need an X server, for example scripts/xvfb-session (see "
            "README)\n");
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
