// Opening and closing a file through the default stream table (the archive
// layer) in a started library: a 5 KB file five directories deep, named by a
// relative and by an absolute path, a missing file in the same directory, and
// the same file opened straight through the plain layer. The peer is POSIX
// open, fstat and close of the file; the ratios are printed after the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_support.h"
#include "file/file.h"
#include "krlib/KrLib.h"

namespace {

namespace fs = std::filesystem;

std::string g_Relative;  // library spelling, relative to the current directory
std::string g_Absolute;  // library spelling, "Z:\..."
std::string g_Missing;
std::string g_Host;  // POSIX path of the file

void OpenClose(benchmark::State& state, const std::string* path) {
    for (auto _ : state) {
        StreamValue s = StreamOpen(path->c_str(), 0, 1, 0);
        if (s == 0) {
            state.SkipWithError("StreamOpen failed");
            return;
        }
        StreamClose(s);
    }
}

void OpenMissing(benchmark::State& state) {
    for (auto _ : state) {
        StreamValue s = StreamOpen(g_Missing.c_str(), 0, 1, 0);
        if (s != 0) {
            StreamClose(s);
            state.SkipWithError("a missing file opened");
            return;
        }
        benchmark::DoNotOptimize(s);
    }
}

void PlainOpenClose(benchmark::State& state) {
    for (auto _ : state) {
        StreamValue s = WinFileOpen(g_Relative.c_str(), 0, 1, 0);
        if (s == 0) {
            state.SkipWithError("WinFileOpen failed");
            return;
        }
        WinFileClose(s);
    }
}

void PosixOpenClose(benchmark::State& state) {
    for (auto _ : state) {
        int fd = ::open(g_Host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("open failed");
            return;
        }
        struct stat st;
        benchmark::DoNotOptimize(fstat(fd, &st));
        ::close(fd);
    }
}

// "Z:\a\b" for /a/b.
std::string LibrarySpelling(const fs::path& p) {
    std::string s = "Z:" + p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fs::path scratch = krbench::EnterHeadlessScratch("stream-open");
    fs::path deep = scratch / "Models" / "ship" / "parts" / "hull" / "lod0";
    std::error_code ec;
    fs::create_directories(deep, ec);
    {
        std::string bytes(5 * 1024, 'x');
        FILE* f = std::fopen((deep / "hull.x").c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::printf("stream_open: cannot write the test file\n");
            return 1;
        }
        std::fclose(f);
    }
    g_Host = (deep / "hull.x").string();
    g_Relative = "Models\\ship\\parts\\hull\\lod0\\hull.x";
    g_Absolute = LibrarySpelling(deep / "hull.x");
    g_Missing = "Models\\ship\\parts\\hull\\lod0\\hull_missing.x";
    // Let the directories settle, as a game's data folders are.
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);

    ChangeWindowMode(1);
    if (InitLibrary() == -1) {
        std::printf("stream_open: the library did not start\n");
        return 1;
    }
    benchmark::RegisterBenchmark("StreamOpenClose/relative", OpenClose, &g_Relative);
    benchmark::RegisterBenchmark("StreamOpenClose/absolute", OpenClose, &g_Absolute);
    benchmark::RegisterBenchmark("StreamOpen/missing", OpenMissing);
    benchmark::RegisterBenchmark("WinFileOpenClose/relative", PlainOpenClose);
    benchmark::RegisterBenchmark("posix-open-fstat-close", PosixOpenClose);
    krbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    double peer = reporter.Get("posix-open-fstat-close");
    const char* mine[] = {"StreamOpenClose/relative", "StreamOpenClose/absolute", "StreamOpen/missing",
                          "WinFileOpenClose/relative"};
    if (peer > 0) {
        std::printf("\n%-28s %10s %10s\n", "case", "us", "/ posix");
        for (const char* name : mine) {
            double t = reporter.Get(name);
            if (t > 0) std::printf("%-28s %10.2f %9.1fx\n", name, t * 1e6, t / peer);
        }
        std::printf("%-28s %10.2f\n", "posix-open-fstat-close", peer * 1e6);
    }
    benchmark::Shutdown();
    EndLibrary();
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(scratch, ec);
    return 0;
}
