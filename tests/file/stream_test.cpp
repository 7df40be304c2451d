// The stream table, the plain file layer in both modes and the memory stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "platform/kernel/kernel.h"
#include "tests/file/log_here.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using filetest::LogHere;

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    return s;
}

void WaitIdle(StreamValue s) {
    while (WinFileIdleCheck(s) == 0) K_Sleep(0);
}

class PlainLayerModes : public ::testing::TestWithParam<int> {};

// 10 elements of 4 bytes with 9 bytes left: 2 whole elements, then the end.
TEST_P(PlainLayerModes, ElementArithmeticAtTheEndOfAFile) {
    krtest::ScratchDir dir;
    const std::string bytes = "ABCDEFGHI";
    krtest::WriteFileBytes("nine.bin", bytes);
    const int async = GetParam();
    StreamValue s = WinFileOpen("nine.bin", 0, 1, async);
    ASSERT_NE(0, s);

    char buffer[40];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(2, WinFileRead(buffer, 4, 10, s));
    WaitIdle(s);
    EXPECT_EQ("ABCDEFGH", std::string(buffer, 8));
    EXPECT_EQ('.', buffer[8]);
    EXPECT_EQ(8, WinFileTell(s));
    EXPECT_EQ(0, WinFileEof(s));

    EXPECT_EQ(0, WinFileRead(buffer, 4, 10, s));
    EXPECT_EQ(-1, WinFileEof(s));

    // The last byte is still there one byte at a time.
    EXPECT_EQ(1, WinFileRead(buffer, 1, 10, s));
    WaitIdle(s);
    EXPECT_EQ('I', buffer[0]);
    EXPECT_EQ(0, WinFileRead(buffer, 1, 1, s));
    EXPECT_EQ(-1, WinFileEof(s));

    // Seeking clears the end flag; origin 2 with 0 is the size.
    EXPECT_EQ(0, WinFileSeek(s, 0, 2));
    EXPECT_EQ(9, WinFileTell(s));
    EXPECT_EQ(0, WinFileEof(s));
    EXPECT_EQ(0, WinFileSeek(s, -5, 1));
    EXPECT_EQ(4, WinFileTell(s));
    EXPECT_EQ(1, WinFileRead(buffer, 3, 1, s));
    WaitIdle(s);
    EXPECT_EQ("EFG", std::string(buffer, 3));

    // A target past the end is accepted; reading there gives the end.
    EXPECT_EQ(0, WinFileSeek(s, 100, 0));
    EXPECT_EQ(100, WinFileTell(s));
    EXPECT_EQ(0, WinFileRead(buffer, 1, 1, s));
    EXPECT_EQ(-1, WinFileEof(s));
    // A negative target is refused and changes nothing.
    EXPECT_EQ(-1, WinFileSeek(s, -1, 0));
    EXPECT_EQ(100, WinFileTell(s));

    // Element size 0 reads nothing.
    EXPECT_EQ(0, WinFileSeek(s, 0, 0));
    EXPECT_EQ(0, WinFileRead(buffer, 0, 5, s));
    EXPECT_EQ(0, WinFileTell(s));

    EXPECT_EQ(async ? -1 : 0, WinFileClose(s));
}

TEST_P(PlainLayerModes, MissingFileFailsWithoutALogLine) {
    krtest::ScratchDir dir;
    LogHere logGuard;
    EXPECT_EQ(0, WinFileOpen("absent.bin", 0, 1, GetParam()));
    EXPECT_EQ(0, WinFileOpen("no\\such\\dir\\x.bin", 0, 1, GetParam()));
    EXPECT_TRUE(krtest::LogLinesWithoutTime().empty());
}

// A FIFO, a device and a directory are refused at once with a log line. The
// FIFO gets a writer after 5 s, so an open that waits for one ends and fails
// the test instead of hanging it.
TEST_P(PlainLayerModes, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    krtest::ScratchDir dir;
    LogHere logGuard;
    ASSERT_EQ(0, mkfifo("pipe", 0600));
    fs::create_directory("folder");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        int fd = open("pipe", O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    StreamValue fifo = WinFileOpen("pipe", 0, 1, GetParam());
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    writer.join();
    EXPECT_EQ(0, fifo);
    if (fifo != 0) WinFileClose(fifo);
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(0, WinFileOpen("folder", 0, 1, GetParam()));
    EXPECT_EQ(0, WinFileOpen("/dev/zero", 0, 1, GetParam()));
    std::vector<std::string> lines = krtest::LogLinesWithoutTime();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "pipe は通常のファイルではないため開けません");
    EXPECT_EQ(lines[1], "folder は通常のファイルではないため開けません");
    EXPECT_EQ(lines[2], "/dev/zero は通常のファイルではないため開けません");
}

// A file longer than the 32-bit stream positions can reach is refused rather
// than read as a cut copy (a sparse file: no disk space used).
TEST_P(PlainLayerModes, FileBeyondTwoGigabytesIsRefusedWithALogLine) {
    krtest::ScratchDir dir;
    LogHere logGuard;
    for (uint64_t size : {(uint64_t{4} << 30) + 61, uint64_t{0x80000000}}) {
        SCOPED_TRACE(size);
        {
            std::FILE* f = std::fopen("huge.x", "wb");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        ASSERT_EQ(0, truncate("huge.x", static_cast<off_t>(size)));
        EXPECT_EQ(0, WinFileOpen("huge.x", 0, 1, GetParam()));
    }
    // The largest size the positions reach still opens.
    ASSERT_EQ(0, truncate("huge.x", 0x7FFFFFFF));
    StreamValue s = WinFileOpen("huge.x", 0, 1, GetParam());
    ASSERT_NE(0, s);
    EXPECT_EQ(0, WinFileSeek(s, 0, 2));
    EXPECT_EQ(0x7FFFFFFF, WinFileTell(s));
    WinFileClose(s);
    std::vector<std::string> lines = krtest::LogLinesWithoutTime();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) EXPECT_EQ(line, "huge.x はサイズが 2GB を超えるため開けません");
}

INSTANTIATE_TEST_SUITE_P(DirectAndThreaded, PlainLayerModes, ::testing::Values(0, 1));

// A threaded read returns at once; the data are there once the idle check
// turns 1, and a seek right after it waits for the read to finish. The
// service thread is held before the first read, so the read is seen pending
// however fast the disk and however busy the machine.
TEST(ThreadedFile, ReadCompletesInTheBackground) {
    krtest::ScratchDir dir;
    const size_t size = 32u << 20;
    const std::string bytes = Pattern(size);
    krtest::WriteFileBytes("big.bin", bytes);

    HoldThreadedFileReads(1);
    StreamValue s = WinFileOpen("big.bin", 0, 1, 1);
    ASSERT_NE(0, s);
    std::string buffer(size, '\0');
    EXPECT_EQ(static_cast<int>(size / 16), WinFileRead(buffer.data(), 16, static_cast<int>(size / 16), s));
    EXPECT_EQ(static_cast<int>(size), WinFileTell(s));
    EXPECT_EQ(0, WinFileIdleCheck(s));
    EXPECT_EQ(std::string(64, '\0'), buffer.substr(0, 64));  // nothing read yet
    HoldThreadedFileReads(0);
    WaitIdle(s);
    EXPECT_EQ(1, WinFileIdleCheck(s));
    EXPECT_TRUE(buffer == bytes);

    // Read, then seek at once: the seek is handed over after the read.
    std::string first(1 << 20, '\0');
    ASSERT_EQ(0, WinFileSeek(s, 0, 0));
    EXPECT_EQ(1, WinFileRead(first.data(), 1 << 20, 1, s));
    EXPECT_EQ(0, WinFileSeek(s, 5 << 20, 0));
    char tail[64];
    EXPECT_EQ(1, WinFileRead(tail, 64, 1, s));
    WaitIdle(s);
    EXPECT_EQ(0, std::memcmp(first.data(), bytes.data(), first.size()));
    EXPECT_EQ(0, std::memcmp(tail, bytes.data() + (5 << 20), sizeof tail));

    // Closing waits for a pending read and ends the thread.
    ASSERT_EQ(0, WinFileSeek(s, 0, 0));
    buffer.assign(size, '\0');
    EXPECT_EQ(1, WinFileRead(buffer.data(), static_cast<unsigned>(size), 1, s));
    EXPECT_EQ(-1, WinFileClose(s));
    EXPECT_TRUE(buffer == bytes);
}

TEST(MemStream, SeekClampsAndTheLastPartialElementCounts) {
    const char data[] = "0123456789";  // 10 bytes used
    MemStream* m = OpenMemStream(data, 10);
    ASSERT_NE(nullptr, m);
    StreamValue v = reinterpret_cast<StreamValue>(m);
    const StreamDataOps& ops = MemStreamDataOps;

    EXPECT_EQ(0, ops.seek(v, 50, 0));
    EXPECT_EQ(10, ops.tell(v));
    EXPECT_EQ(0, ops.seek(v, -50, 1));
    EXPECT_EQ(0, ops.tell(v));
    EXPECT_EQ(0, ops.seek(v, -3, 2));
    EXPECT_EQ(7, ops.tell(v));
    EXPECT_EQ(0, ops.seek(v, 5, 0));

    // 3 elements of 2 bytes with 5 bytes left: 2 elements, 4 bytes.
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(2, ops.read(buffer, 2, 3, v));
    EXPECT_EQ("5678..", std::string(buffer, 6));
    EXPECT_EQ(9, ops.tell(v));
    // One element of 2 bytes with 1 byte left: that byte, counted as 1.
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(1, ops.read(buffer, 2, 1, v));
    EXPECT_EQ("9.", std::string(buffer, 2));
    EXPECT_EQ(0, ops.eof(v));
    EXPECT_EQ(10, ops.tell(v));
    // Then the end.
    EXPECT_EQ(0, ops.read(buffer, 2, 1, v));
    EXPECT_EQ(1, ops.eof(v));
    // A seek clears the end flag; zero-sized requests copy nothing.
    EXPECT_EQ(0, ops.seek(v, 0, 0));
    EXPECT_EQ(0, ops.eof(v));
    EXPECT_EQ(0, ops.read(buffer, 0, 4, v));
    EXPECT_EQ(0, ops.read(buffer, 4, 0, v));
    EXPECT_EQ(0, ops.tell(v));
    EXPECT_EQ(1, ops.idleCheck(v));
    EXPECT_EQ(0, ops.close(v));
}

// Counts the calls that reach a replacement table.
int g_CustomOpens = 0;
StreamValue CustomOpen(const char*, int, int, int) {
    ++g_CustomOpens;
    return 0;
}

TEST(StreamTable, DefaultIsTheArchiveLayerAndReplacementsAreUsed) {
    EXPECT_EQ(0, SetStreamFunctions(nullptr));
    EXPECT_EQ(0, SetStreamFunctions(nullptr));
    StreamFunctions t = GetStreamFunctions();
    EXPECT_EQ(&ArchiveStreamOpen, t.open);
    EXPECT_EQ(&ArchiveStreamFindClose, t.findClose);

    StreamFunctions custom = g_WinFileStreamFunctions;
    custom.open = CustomOpen;
    SetStreamFunctions(&custom);
    g_CustomOpens = 0;
    EXPECT_EQ(0, StreamOpen("anything", 0, 1, 0));
    EXPECT_EQ(1, g_CustomOpens);
    EXPECT_EQ(&WinFileRead, GetStreamFunctions().read);
    SetStreamFunctions(nullptr);
    EXPECT_EQ(&ArchiveStreamOpen, GetStreamFunctions().open);
}

TEST(StreamTable, FileStreamDataOpsReadAFileThroughTheActiveTable) {
    krtest::ScratchDir dir;
    SetStreamFunctions(nullptr);
    SetupStreamDataOps();
    krtest::WriteFileBytes("r.bin", "abcdefgh");
    StreamValue s = StreamOpen("r.bin", 0, 1, 0);
    ASSERT_NE(0, s);
    const StreamDataOps& ops = FileStreamDataOps;
    char b[8];
    EXPECT_EQ(0, ops.seek(s, 2, 0));
    EXPECT_EQ(3, ops.read(b, 2, 3, s));
    EXPECT_EQ("cdefgh", std::string(b, 6));
    EXPECT_EQ(8, ops.tell(s));
    EXPECT_EQ(0, ops.read(b, 1, 1, s));
    EXPECT_NE(0, ops.eof(s));
    EXPECT_EQ(1, ops.idleCheck(s));
    ops.close(s);
    EXPECT_EQ(0, CountArchiveStreams());
}

TEST(StreamTable, DirectoryCallsOfBothLayers) {
    krtest::ScratchDir dir;
    fs::create_directory("sub");
    char before[260];
    EXPECT_GT(WinFileGetDir(before), 0);
    EXPECT_EQ('Z', before[0]);
    EXPECT_NE(0, WinFileChDir("sub"));
    char inside[260];
    EXPECT_EQ(0, ArchiveStreamGetDir(inside));
    EXPECT_EQ(std::string(before) + "\\sub", std::string(inside));
    EXPECT_EQ(0, ArchiveStreamChDir(before));
    EXPECT_EQ(fs::canonical(dir.path()), fs::canonical(fs::current_path()));
}

TEST(FindFunctions, ReportNameKindSizeAndLocalTimes) {
    krtest::ScratchDir dir;
    krtest::WriteFileBytes("one.txt", "12345");
    krtest::WriteFileBytes("two.txt", "");
    krtest::WriteFileBytes("other.bin", "x");
    fs::create_directory("folder.txt");
    // A known time: 2021-03-04 05:06:07 local.
    std::tm tm{};
    tm.tm_year = 121;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    fs::last_write_time("one.txt", std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));

    FileFindInfo info;
    StreamValue f = WinFileFindFirst("*.txt", &info);
    ASSERT_NE(-1, f);
    int files = 0, dirs = 0;
    bool sawOne = false;
    do {
        std::string name = info.name;
        if (name == "." || name == "..") continue;
        EXPECT_NE("other.bin", name);
        if (info.isDirectory) ++dirs;
        else ++files;
        if (name == "one.txt") {
            sawOne = true;
            EXPECT_EQ(5, info.sizeLow);
            EXPECT_EQ(0, info.sizeHigh);
            const int expect[6] = {2021, 3, 4, 5, 6, 7};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(expect[i], info.lastWriteTime[i]) << i;
        }
    } while (WinFileFindNext(f, &info) == 0);
    EXPECT_EQ(0, WinFileFindClose(f));
    EXPECT_TRUE(sawOne);
    EXPECT_EQ(2, files);
    EXPECT_EQ(1, dirs);

    EXPECT_EQ(-1, WinFileFindFirst("*.none", nullptr));
    // The archive layer falls back to the same search when no archive is found.
    StreamValue g = ArchiveStreamFindFirst("one.*", &info);
    ASSERT_NE(-1, g);
    EXPECT_STREQ("one.txt", info.name);
    EXPECT_EQ(-1, ArchiveStreamFindNext(g, nullptr));
    EXPECT_EQ(0, ArchiveStreamFindClose(g));
}

}  // namespace
