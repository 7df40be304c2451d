#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "krlib/KrLib.h"
#include "tests/whole/whole_fixture.h"
#include "tools/krarc/kra_pack.h"

namespace {

using wholetest::FindLine;
using wholetest::LibraryTest;

// The start-up and shut-down roads leave their steps in the log in order.
TEST_F(LibraryTest, StartAndEndLogEveryStepInOrder) {
    LogWrite("before start\n");
    EXPECT_EQ(EndLibrary(), 0);  // not started: nothing happens
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(g_Library.initialised, 1);
    EXPECT_EQ(g_Library.initInProgress, 0);
    EXPECT_EQ(InitLibrary(), 0);  // second call does nothing
    EXPECT_EQ(ProcessWindowMessages(), 0);
    EXPECT_EQ(EndLibrary(), 0);
    EXPECT_EQ(g_Library.initialised, 0);
    EXPECT_EQ(EndLibrary(), 0);
    LogWrite("after end\n");  // the folder is kept after EndLibrary

    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(FindLine(lines, "before start"), -1);
    const char* order[] = {
        "システムの情報を出力します",
        "\tＫＲライブラリ Ver3.04e",
        "ＣＯＭの初期化... 成功しました",
        "ウインドウの作成に成功しました",
        "DirectInput 関連の初期化は正常に終了しました",
        "DirectSound の初期化は正常に終了しました",
        "DirectDraw オブジェクトの取得を行います....  成功",
        "画面のフォーマットは D3DFMT_X8R8G8B8 です",
        "文字コードバッファの初期化を行います... 完了しました",
        "DirectInput 関連の終了処理... 完了",
        "DirectSound の終了処理は正常に終了しました",
        "ＣＯＭを終了... 完了",
        "Alloc memory dump",
        "\tTotal size:0(0.000kb)  Alloc num:0",
        "after end",
    };
    int at = 0;
    for (const char* step : order) {
        int found = FindLine(lines, step, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << step;
        at = found + 1;
    }
    EXPECT_EQ(lines[0], "システムの情報を出力します");
    EXPECT_EQ(ApiLockOwner(), 0xFFFFFFFFu);
}

// An archive the program read from before the start is let go by the start
// (nothing holds it open while the library runs).
TEST_F(LibraryTest, StartReleasesArchivesOpenedBeforeIt) {
    krtest::WriteFileBytes("src/a.txt", "archived");
    krarc::PackToFile("src", "data.kra", {});
    StreamValue s = StreamOpen("data\\a.txt", 0, 1, 0);
    ASSERT_NE(s, 0);
    char text[8] = {};
    EXPECT_EQ(StreamRead(text, 1, 8, s), 8);
    StreamClose(s);
    EXPECT_EQ(std::string(text, 8), "archived");
    EXPECT_EQ(CountOpenArchives(), 1);  // kept for the next read
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(CountOpenArchives(), 0);
    EXPECT_EQ(EndLibrary(), 0);
}

// A block still allocated at the end is listed by the dump with the file and
// line that allocated it.
TEST_F(LibraryTest, EndDumpNamesFileAndLineOfALeakedBlock) {
    ASSERT_EQ(InitLibrary(), 0);
    void* leaked = MEM_ALLOC(40);
    const int line = __LINE__ - 1;
    ASSERT_NE(leaked, nullptr);
    ASSERT_EQ(EndLibrary(), 0);
    MemFree(leaked);

    std::vector<std::string> lines = LogLines();
    int dump = FindLine(lines, "Alloc memory dump");
    ASSERT_GE(dump, 0);
    // The record keeps the last 15 characters of the file name.
    int entry = FindLine(lines, "size:        40(     0.039kb)  file:ibrary_test.cpp", dump);
    ASSERT_GE(entry, 0);
    EXPECT_NE(lines[entry].find("line:" + std::to_string(line) + " "), std::string::npos) << lines[entry];
    EXPECT_GE(FindLine(lines, "\tTotal size:40(0.039kb)  Alloc num:1", dump), 0);
}

// The log goes into the folder SetLogFolder chose, or nowhere but the
// debug output after SetLogOutput(0); bad settings are refused with a line.
TEST_F(LibraryTest, LogFolderAndLogOutputSettings) {
    std::filesystem::create_directory("logs");
    ASSERT_EQ(0, SetLogFolder("logs"));
    ASSERT_EQ(0, InitLibrary());
    ASSERT_EQ(0, EndLibrary());
    EXPECT_FALSE(std::filesystem::exists("Log.txt"));
    std::vector<std::string> lines = krtest::LogLinesWithoutTime(path() + "/logs");
    EXPECT_GE(FindLine(lines, "システムの情報を出力します"), 0);
    EXPECT_GE(FindLine(lines, "Total size:0(0.000kb)  Alloc num:0"), 0);

    // Refused settings leave a line in the current log and change nothing.
    EXPECT_EQ(-1, SetLogOutput(2));
    EXPECT_EQ(-1, SetLogFolder(std::string(300, 'd').c_str()));
    lines = krtest::LogLinesWithoutTime(path() + "/logs");
    EXPECT_GE(FindLine(lines, "SetLogOutput の引数は 0 か 1 です( 2 が渡されました )"), 0);
    EXPECT_GE(FindLine(lines, "ログの出力先のフォルダ名が長すぎます"), 0);

    // Back to the current directory, with no file at all.
    ASSERT_EQ(0, SetLogFolder(nullptr));
    ASSERT_EQ(0, SetLogOutput(0));
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, InitLibrary());
    ASSERT_EQ(0, EndLibrary());
    std::string debug = testing::internal::GetCapturedStderr();
    unsetenv("KRLIB_DEBUG_OUTPUT");
    SetLogOutput(1);
    EXPECT_FALSE(std::filesystem::exists("Log.txt"));
    EXPECT_NE(std::string::npos, debug.find("システムの情報を出力します")) << debug.substr(0, 400);
}

TEST_F(LibraryTest, RestartsAfterEnd) {
    ASSERT_EQ(InitLibrary(), 0);
    ASSERT_EQ(EndLibrary(), 0);
    ASSERT_EQ(InitLibrary(), 0);
    EXPECT_EQ(ProcessWindowMessages(), 0);
    ASSERT_EQ(EndLibrary(), 0);
    std::vector<std::string> lines = LogLines();
    // The log is recreated by the second start.
    EXPECT_EQ(FindLine(lines, "システムの情報を出力します", 1), -1);
    EXPECT_GE(FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
}

// The roads that end the process run in a fresh copy of this program
// (LibraryChild below) in the test's folder: a forked child would inherit
// the OpenGL driver of the tests before it without the driver's threads,
// and the video system already started.
int RunLibraryChild(const char* test, const std::vector<std::string>& variables = {}) {
    std::vector<std::string> all = variables;
    all.push_back("KRLIB_LIBRARY_CHILD=1");
    return krtest::RunSelf(std::string("LibraryChild.") + test, all);
}

TEST_F(LibraryTest, FatalExitLogsShutsDownAndExitsWithMinusOne) {
    ASSERT_EQ(RunLibraryChild("EndsFatallyInsideACall"), 255);
    std::vector<std::string> lines = LogLines();
    int text = FindLine(lines, "グラフィックの数が許容量を越えました終了します (7)");
    ASSERT_GE(text, 0);
    EXPECT_GT(FindLine(lines, "ＣＯＭを終了... 完了", text), text);
    EXPECT_GT(FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0", text), text);
}

// With no display to show the window on and no driver asked for, the start
// fails at the window instead of drawing into an invisible offscreen one.
TEST_F(LibraryTest, NoDisplayFailsAtTheWindow) {
    if (!krtest::ExactDevice()) GTEST_SKIP() << "the OpenGL runs need a display or an offscreen driver for every test";
    ASSERT_EQ(RunLibraryChild("StartsWithoutADisplay", {"SDL_VIDEODRIVER=", "DISPLAY=", "WAYLAND_DISPLAY="}), 0);
    std::vector<std::string> lines = LogLines();
    EXPECT_GE(FindLine(lines, "ウインドウの作成に失敗しました"), 0);
    EXPECT_EQ(FindLine(lines, "ウインドウの作成に成功しました"), -1);
}

// Run only by the tests above, in their folder and instance scope.
class LibraryChild : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KRLIB_LIBRARY_CHILD")) GTEST_SKIP() << "started by the LibraryTest tests above";
    }
};

TEST_F(LibraryChild, EndsFatallyInsideACall) {
    const std::string message = krtest::Utf8ToCp932("グラフィックの数が許容量を越えました終了します");
    ASSERT_EQ(InitLibrary(), 0);
    EnterApiLock();  // as from inside a public call
    FatalExitf("%s (%d)", message.c_str(), 7);
}

TEST_F(LibraryChild, StartsWithoutADisplay) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(InitLibrary(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no display"), std::string::npos);
}

}  // namespace
