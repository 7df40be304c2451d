#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "krlib/KrLib.h"
#include "tools/krarc/kra_pack.h"
#include "tests/whole/whole_fixture.h"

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

TEST_F(LibraryTest, FatalExitLogsShutsDownAndExitsWithMinusOne) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string message = krtest::Utf8ToCp932("グラフィックの数が許容量を越えました終了します");
    EXPECT_EXIT(
        {
            InitLibrary();
            EnterApiLock();  // as from inside a public call
            FatalExitf("%s (%d)", message.c_str(), 7);
        },
        ::testing::ExitedWithCode(255), "");
    std::vector<std::string> lines = LogLines();
    int text = FindLine(lines, "グラフィックの数が許容量を越えました終了します (7)");
    ASSERT_GE(text, 0);
    EXPECT_GT(FindLine(lines, "ＣＯＭを終了... 完了", text), text);
    EXPECT_GT(FindLine(lines, "\tTotal size:0(0.000kb)  Alloc num:0", text), text);
}

}  // namespace
