// Calls from several threads: every public call holds the call lock, so
// worker threads may load, draw and delete while the main thread draws and
// presents; the window, message and presentation calls stay the starting
// thread's. The run lasts KRLIB_STRESS_SECONDS seconds (2 by default; the
// ThreadSanitizer build runs it for 20).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krlib/KrLib.h"
#include "tests/whole/target_pixels.h"
#include "tests/whole/whole_fixture.h"
#include "tools/krarc/kra_pack.h"

namespace {

namespace fs = std::filesystem;
using wholetest::FindLine;
using wholetest::LibraryTest;

double StressSeconds() {
    const char* text = std::getenv("KRLIB_STRESS_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0.0;
    return seconds > 0.0 ? seconds : 2.0;
}

TEST_F(LibraryTest, WorkerThreadsCallTheLibraryWhileTheMainThreadDraws) {
    // The ship beside the program and, packed, in the archive "pack.kra".
    const fs::path assets = fs::path(krtest::SourceDir()) / "assets";
    fs::create_directory("pack");
    for (const char* name : {"p1ship.x", "p1ship_hull.png"}) {
        fs::copy_file(assets / name, name);
        fs::copy_file(assets / name, fs::path("pack") / name);
    }
    krarc::PackToFile("pack", "pack.kra", {});
    fs::remove_all("pack");

    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);
    const int ship = MV1LoadModel("p1ship.x");
    ASSERT_GE(ship, 0);
    MV1SetPosition(ship, Vec3{320.0f, 240.0f, 600.0f});
    MV1SetScale(ship, Vec3{50.0f, 50.0f, 50.0f});

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> rounds{0};
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    const std::vector<std::function<void()>> work = {
        [&] {  // models from the disk
            const int m = MV1LoadModel("p1ship.x");
            check(m >= 0);
            check(MV1SetRotationXYZ(m, Vec3{0.5f, 1.0f, 0.0f}) == 0);
            check(MV1GetTriangleNum(m) > 0);
            check(MV1DeleteModel(m) == 0);
        },
        [&] {  // fonts
            const int f = CreateFontToHandle(nullptr, 12 + rounds % 8, -1, 2);
            check(f >= 0);
            check(DrawFontString(10, 10, "stress テスト", MakeScreenColour(255, 255, 0), f) > 0);
            check(GetFontStringWidth("abc", -1, f) > 0);
            check(DeleteFontHandle(f) == 0);
        },
        [&] {  // graphics
            const int g = LoadGraphic("p1ship_hull.png");
            const int made = MakeGraphic(32, 16, 1);
            check(g >= 0 && made >= 0);
            check(DrawGraphic(5, 5, g, 1) == 0);
            check(DrawGraphicStretched(0, 0, 64, 32, made, 0) == 0);
            check(DeleteGraphic(g) == 0);
            check(DeleteGraphic(made) == 0);
        },
        [&] {  // the archive
            const int m = MV1LoadModel("pack\\p1ship.x");
            const int g = LoadGraphic("pack\\p1ship_hull.png");
            check(m >= 0 && g >= 0);
            check(MV1DeleteModel(m) == 0);
            check(DeleteGraphic(g) == 0);
        },
    };
    // The window's calls are refused from a worker.
    std::thread([&] {
        check(ProcessWindowMessages() == -1);
        check(PresentScreen() == -1);
        check(WaitAnyKey() == -1);
    }).join();
    std::vector<std::thread> workers;
    for (const auto& job : work)
        workers.emplace_back([&stop, &rounds, &job] {
            while (!stop) {
                job();
                ++rounds;
            }
        });
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(StressSeconds());
    int frames = 0;
    while (std::chrono::steady_clock::now() < end) {
        check(ClearTargetScreen() == 0);
        check(MV1DrawModel(ship) == 0);
        check(DrawFontString(0, 0, "main", MakeScreenColour(255, 255, 255), GetDefaultFontHandle()) >= 0);
        check(PresentScreen() == 0);
        check(ProcessWindowMessages() == 0);
        ++frames;
    }
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(frames, 0);
    EXPECT_GT(rounds.load(), 4);
    EXPECT_EQ(MV1DeleteModel(ship), 0);
    EXPECT_EQ(EndLibrary(), 0);

    std::vector<std::string> lines = LogLines();
    for (const char* call : {"ProcessWindowMessages", "PresentScreen", "WaitAnyKey"})
        EXPECT_GE(FindLine(lines, std::string(call) + ": InitLibrary を呼んだスレッド以外からは呼べません"), 0) << call;
    EXPECT_GE(FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
}

}  // namespace

namespace {

class WorkerDrawing : public wholetest::StartedLibraryTest {};

// A worker thread's drawing lands in the picture on the software device. The
// OpenGL device can draw only on the thread its context is current on: there
// the worker's flush fails with a log line. Either way the main thread's
// drawing after it shows.
TEST_F(WorkerDrawing, AWorkersRectangleAndTheMainThreadsNextOneBothShow) {
    SetBackgroundColour(0, 0, 0);
    ASSERT_EQ(ClearTargetScreen(), 0);
    ASSERT_EQ(wholetest::ReadTarget(1, 1).size(), 1u);  // the main thread draws first
    int flushed = 0;
    std::thread([&flushed] {
        DrawRect(0, 0, 8, 8, MakeScreenColour(255, 0, 0), 1);
        flushed = FlushDrawBatch();  // drawn on this thread, as the next draw of another kind would
    }).join();
    ASSERT_EQ(DrawRect(8, 0, 16, 8, MakeScreenColour(0, 255, 0), 1), 0);
    const std::vector<uint32_t> picture = wholetest::ReadTarget(16, 8);
    if (krtest::ExactDevice()) {
        EXPECT_EQ(flushed, 0);
        EXPECT_EQ(picture[16 + 1], 0xFF0000u) << "the worker's rectangle";
    } else {
        EXPECT_EQ(flushed, -1);
        EXPECT_NE(krtest::ReadLogUtf8(path()).find("FlushDrawBatch: 溜めた描画の実行に失敗しました"),
                  std::string::npos);
        EXPECT_EQ(picture[16 + 1], 0u) << "nothing of the worker's rectangle";
    }
    EXPECT_EQ(picture[16 + 9], 0x00FF00u) << "the main thread's rectangle after it";
}

}  // namespace
