// KRA archives made by the packer from trees the tests create, read through
// the archive records and through the archive layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "platform/kernel/kernel.h"
#include "tests/file/log_here.h"
#include "tests/support/test_support.h"
#include "tools/krarc/kra_pack.h"

namespace fs = std::filesystem;

namespace {

using filetest::LogHere;

using Tree = std::map<std::string, std::string>;  // UTF-8 path -> bytes; a path ending in '/' is a directory

// Lays out a tree on disk for the packer. Nothing is cleared first, so a second call with the same
// root adds to what is there; tests that reuse a root remove it before. Folders are made here just
// for the root and for paths ending in '/', so a path such as img/b.png relies on WriteFileBytes
// to make img.
void MakeTree(const std::string& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [path, bytes] : tree) {
        if (!path.empty() && path.back() == '/') fs::create_directories(fs::path(root + "/" + path));
        else krtest::WriteFileBytes(fs::path(root + "/" + path).string(), bytes);
    }
}

void Pack(const std::string& root, const std::string& out, krarc::PackOptions options = {}) {
    krarc::PackToFile(root, out, options);
}

// Runs krarc with the arguments; the exit code, standard output and error in out and err.
int Krarc(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    // The program name has to go in before argv is built: inserting moves the strings, and
    // pointers taken earlier would dangle.
    args.insert(args.begin(), "krarc");
    std::vector<char*> argv;
    // The pointers lead into args, which this function owns by value, so RunKrarc may write to
    // them until it returns. No null pointer closes argv; the count alone marks its end.
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = krarc::RunKrarc(static_cast<int>(argv.size()), argv.data());
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = o;
    if (err != nullptr) *err = e;
    return code;
}

// Reads a whole file through the active stream table; "<none>" when it does not open.
std::string ReadThroughStreams(const std::string& path) {
    StreamValue s = StreamOpen(path.c_str(), 0, 1, 0);
    if (s == 0) return "<none>";
    std::string out;
    // A file need not be a multiple of 777 bytes long. With full reads, 100000 bytes take 128
    // reads of 777 (99456 bytes) and one of 544; the next read gives 0 and ends the loop.
    char buffer[777];
    for (;;) {
        int n = StreamRead(buffer, 1, sizeof buffer, s);
        // Waits until the check stops returning 0 before the buffer is touched, so a stream that
        // finishes its read after StreamRead returns is handled as well.
        while (StreamIdleCheck(s) == 0) {
        }
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    // A failed read leaves the loop just as the end of the file does, so this check is what tells
    // the two apart.
    EXPECT_NE(0, StreamEof(s));
    StreamClose(s);
    return out;
}

// The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// run. Each draw supplies one byte, its low 8 bits; such data hardly compress, and the tests
// expect the packer to store them as they are.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Builds text from eight fragments, so it repeats heavily and compresses well. The count is in
// fragments, not bytes: they average 5.75 bytes, so 20000 of them come to about 115000 bytes.
std::string Text(size_t words, unsigned seed) {
    std::mt19937 rng(seed);
    const char* w[] = {"Frame ", "Mesh ", "{ ", "} ", "0.500000; ", "1.000000, ", "Material ", "\r\n"};
    std::string s;
    for (size_t i = 0; i < words; ++i) s += w[rng() % 8];
    return s;
}

// Tree paths are UTF-8 while the stream and archive calls take Shift-JIS names, so a path with
// Japanese characters has to pass through here first.
std::string Sjis(const std::string& utf8) { return krtest::Utf8ToCp932(utf8); }

// The stream functions and the layer settings are shared by the whole process, so each test starts
// by putting them back, and ends by proving that no archive or stream stayed open. KraRecords
// builds on this fixture and gets the same checks.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetStreamFunctions(nullptr);
        SetArchiveLayerSettings(kDefaultArchiveLayerSettings);
    }
    // Unused archives are released before the counts are taken, so an archive still counted here
    // is one that a test holds through an unclosed stream or an unreturned reference. This runs
    // before dir_ is destroyed, so the archives are closed while their folder still exists.
    void TearDown() override {
        SetArchiveLayerSettings(kDefaultArchiveLayerSettings);
        ReleaseUnusedArchives();
        EXPECT_EQ(0, CountOpenArchives());
        EXPECT_EQ(0, CountArchiveStreams());
    }
    krtest::ScratchDir dir_;
};

// ---------------------------------------------------------------- the archive layer
TEST_F(ArchiveTest, ArchiveStandsForItsDirectory) {
    MakeTree("src", {{"a.png", "archived png"}, {"img/b.png", "in a subdirectory"}});
    Pack("src", "data.KRA");
    fs::remove_all("src");

    // No folder called data exists on disk, so these bytes can come from data.KRA alone. The
    // spellings differ in case, separators and dots, yet all normalise to the same upper-case
    // path; in the fourth, img\.. cancels out and leaves data\a.png.
    EXPECT_EQ("archived png", ReadThroughStreams("data\\a.png"));
    EXPECT_EQ("archived png", ReadThroughStreams("Data\\A.PNG"));
    EXPECT_EQ("archived png", ReadThroughStreams("data/a.png"));
    EXPECT_EQ("archived png", ReadThroughStreams(".\\data\\img\\..\\a.png"));
    EXPECT_EQ("in a subdirectory", ReadThroughStreams("DATA\\IMG\\B.PNG"));
    char cwd[260];
    ArchiveStreamGetDir(cwd);
    EXPECT_EQ("archived png", ReadThroughStreams(std::string(cwd) + "\\data\\a.png"));
    EXPECT_EQ("<none>", ReadThroughStreams("data\\missing.png"));
    EXPECT_EQ("<none>", ReadThroughStreams("data\\img"));
    // Every spelling above shares one entry in the archive table. The release then counts 1, which
    // shows that the two failed opens kept no reference to the archive either.
    EXPECT_EQ(1, CountOpenArchives());
    EXPECT_EQ(1, ReleaseUnusedArchives());
}

TEST_F(ArchiveTest, ArchiveWinsOverALooseFileUnlessLooseFilesComeFirst) {
    MakeTree("src", {{"a.png", "archived a"}, {"c.png", "archived c"}});
    Pack("src", "data.KRA");
    MakeTree("data", {{"a.png", "loose a"}, {"b.png", "loose b"}});

    EXPECT_EQ("archived a", ReadThroughStreams("data\\a.png"));
    // The file b.png does lie in the loose folder, but by default the archive stands for the whole
    // folder: a name missing from it is not looked up on disk.
    EXPECT_EQ("<none>", ReadThroughStreams("data\\b.png"));

    ArchiveLayerSettings looseFirst = kDefaultArchiveLayerSettings;
    looseFirst.looseFilesFirst = 1;
    SetArchiveLayerSettings(looseFirst);
    // With loose files first, the disk is asked before the archive for each file. So a.png changes
    // its source, b.png becomes visible, and c.png, which has no loose copy, still comes from the
    // archive.
    EXPECT_EQ("loose a", ReadThroughStreams("data\\a.png"));
    EXPECT_EQ("loose b", ReadThroughStreams("data\\b.png"));
    EXPECT_EQ("archived c", ReadThroughStreams("data\\c.png"));
}

// Without memory for the stream record an opened file is closed again and
// its archive released: nothing stays open.
TEST_F(ArchiveTest, OpenWithoutMemoryLeavesNothingOpen) {
    MakeTree("src", {{"a.png", "archived a"}});
    Pack("src", "data.KRA");
    MakeTree("loose", {{"b.png", "loose b"}});
    EXPECT_EQ("archived a", ReadThroughStreams("data\\a.png"));  // the archive is in the table
    // One path goes through the archive and the other to a loose file, so both ways of cleaning up
    // are covered. Because data.KRA is loaded already, the open that fails does not have to load
    // it first.
    for (const char* path : {"data\\a.png", "loose\\b.png"}) {
        K_SetAllocationFailure({1, 0, 0});
        StreamValue s = ArchiveStreamOpen(path, 0, 1, 0);
        K_ClearAllocationFailure();
        EXPECT_EQ(s, 0) << path;
        EXPECT_EQ(0, CountArchiveStreams()) << path;
    }
    // A release count of 1 means that the failed open gave its reference back. The reads after it
    // then open data.KRA anew and show that the failure did no lasting harm.
    EXPECT_EQ(1, ReleaseUnusedArchives());
    EXPECT_EQ("archived a", ReadThroughStreams("data\\a.png"));
    EXPECT_EQ("loose b", ReadThroughStreams("loose\\b.png"));
}

// Folders known to have no archive beside them are known so for one archive
// extension only: another extension is probed afresh.
TEST_F(ArchiveTest, ArchiveFreeFoldersAreProbedAgainForAnotherExtension) {
    MakeTree("game/data", {{"x", "loose x"}});
    MakeTree("src", {{"x", "archived x"}});
    Pack("src", "game/data.DAT");
    struct timespec pause = {0, 200000000};  // settled directories keep their listings
    nanosleep(&pause, nullptr);
    // The first read looks for game.KRA and game\data.KRA and finds neither; the second can answer
    // from what was remembered. The file data.DAT is present all along, so the change of result
    // below comes from the setting alone.
    EXPECT_EQ("loose x", ReadThroughStreams("game\\data\\x"));
    EXPECT_EQ("loose x", ReadThroughStreams("game\\data\\x"));
    ArchiveLayerSettings dat = kDefaultArchiveLayerSettings;
    std::strcpy(dat.extension, "DAT");
    SetArchiveLayerSettings(dat);
    EXPECT_EQ("archived x", ReadThroughStreams("game\\data\\x"));
}

// Failed probes are remembered only while the directory is unchanged: an
// archive made after one is used at once, and one removed is no longer.
TEST_F(ArchiveTest, ArchiveMadeAfterAFailedProbeIsFoundAtOnce) {
    MakeTree("data", {{"x", "loose x"}});
    MakeTree("src", {{"x", "archived x"}});
    struct timespec pause = {0, 200000000};  // settled directories keep their listings
    nanosleep(&pause, nullptr);
    EXPECT_EQ("loose x", ReadThroughStreams("data\\x"));
    EXPECT_EQ("loose x", ReadThroughStreams("data\\x"));
    Pack("src", "Data.kra");  // found under any case spelling
    EXPECT_EQ("archived x", ReadThroughStreams("data\\x"));
    // Takes the archive out of the table before its file is removed, so that the next read depends
    // on what is on disk.
    EXPECT_EQ(1, ReleaseUnusedArchives());
    fs::remove("Data.kra");
    EXPECT_EQ("loose x", ReadThroughStreams("data\\x"));
    // The directory has just changed, so its listing needs time to settle again. The loose read
    // that follows can then be remembered, and making data.KRA has to undo that memory a second
    // time.
    nanosleep(&pause, nullptr);
    EXPECT_EQ("loose x", ReadThroughStreams("data\\x"));
    Pack("src", "data.KRA");
    EXPECT_EQ("archived x", ReadThroughStreams("DATA\\X"));
}

// A folder renamed away with another put in its place is probed afresh, by
// relative and by absolute paths alike.
TEST_F(ArchiveTest, ReplacedFoldersAreProbedAfresh) {
    MakeTree("game/data", {{"x", "loose x"}});
    MakeTree("src", {{"x", "archived x"}});
    struct timespec pause = {0, 200000000};  // settled directories keep their listings
    nanosleep(&pause, nullptr);
    char cwd[260];
    ArchiveStreamGetDir(cwd);
    const std::string absolute = std::string(cwd) + "\\game\\data\\x";
    // Both spellings are read twice while no archive exists, so a failed probe can be remembered
    // for each of them before the folder is swapped.
    for (const std::string& path : {std::string("game\\data\\x"), absolute}) {
        EXPECT_EQ("loose x", ReadThroughStreams(path));
        EXPECT_EQ("loose x", ReadThroughStreams(path));
    }
    // Renaming game leaves the contents of game and game\data untouched; what changes is the
    // folder above them. A failed probe remembered under the path alone would therefore be wrong
    // for the new folder put in its place.
    fs::rename("game", "game_old");
    MakeTree("game/data", {{"x", "new loose x"}});
    Pack("src", "game/DATA.kra");
    EXPECT_EQ("archived x", ReadThroughStreams(absolute));
    EXPECT_EQ("archived x", ReadThroughStreams("game\\data\\x"));
    EXPECT_EQ(1, ReleaseUnusedArchives());
    // The first folder comes back under its old name and the archive goes away inside game_new.
    // Both the remembered archive and the path now point at other things than before, and the
    // loose file must be seen again.
    fs::rename("game", "game_new");
    fs::rename("game_old", "game");
    EXPECT_EQ("loose x", ReadThroughStreams(absolute));
}

// Paths that name their drive or root are normalised without the current
// directory, so they still resolve when it has been removed.
TEST_F(ArchiveTest, RootedPathsNeedNoCurrentDirectory) {
    fs::create_directory("gone");
    // Linux lets a process remove the directory it stands in; afterwards asking for the current
    // directory fails. That is the state the next three calls run in.
    fs::current_path("gone");
    fs::remove(fs::current_path());
    char out[1024];
    ASSERT_EQ(0, NormaliseArchivePath("z:\\data\\img\\..\\a.png", out, sizeof out, nullptr));
    EXPECT_STREQ("Z:\\DATA\\A.PNG", out);
    // A path that starts with '/' is taken as rooted on drive Z:, so it gives the same result as
    // the z: spelling above.
    ASSERT_EQ(0, NormaliseArchivePath("/data/a.png", out, sizeof out, nullptr));
    EXPECT_STREQ("Z:\\DATA\\A.PNG", out);
    // A relative path needs the current directory to be completed, and without one the call
    // reports -1.
    EXPECT_EQ(-1, NormaliseArchivePath("data\\a.png", out, sizeof out, nullptr));
    // The process has to stand in an existing folder again before the fixture tears down and other
    // tests run.
    fs::current_path(dir_.path());
}

TEST_F(ArchiveTest, ShortestPrefixIsTriedFirst) {
    MakeTree("srcB", {{"c.png", "from a\\b.KRA"}});
    MakeTree("srcA", {{"b/c.png", "from a.KRA"}, {"b/d.png", "d from a.KRA"}});
    fs::create_directory("a");
    Pack("srcB", "a/b.KRA");
    Pack("srcA", "a.KRA");

    // Both archives could answer: a.KRA holds b\c.png and a\b.KRA holds c.png. The prefix "a" is
    // shorter than "a\b", so a.KRA is tried first and its bytes come back.
    EXPECT_EQ("from a.KRA", ReadThroughStreams("a\\b\\c.png"));
    // The second open goes through the remembered archive.
    EXPECT_EQ("d from a.KRA", ReadThroughStreams("a\\b\\d.png"));
    // A count of one shows that a\b.KRA was not opened at all, since the search ends at the first
    // archive that has the file.
    EXPECT_EQ(1, CountOpenArchives());
    int index = -1;
    char inner[256];
    // A successful resolve hands out a reference along with the index. It has to be given back
    // with ReleaseArchiveReference, or the archive would still count as open in TearDown.
    ASSERT_EQ(0, ResolveArchivePath("a\\b\\c.png", &index, inner, sizeof inner));
    EXPECT_STREQ("b\\c.png", inner);
    ReleaseArchiveReference(index);
}

TEST_F(ArchiveTest, NormalisedPaths) {
    char cwd[260];
    ArchiveStreamGetDir(cwd);
    std::string up = cwd;
    // The cast to unsigned char matters: toupper is undefined for negative values, which bytes
    // from 0x80 up would be where char is signed.
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A path with a leading separator takes the drive of the current directory, the first two
    // characters of up. A ".." at the root is dropped: in c:\q\..\..\r the first removes q, the
    // second finds nothing to remove, and C:\R is left. A server path keeps its two leading
    // separators.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"data\\a.png", up + "\\DATA\\A.PNG"},
        {"./x/../y//z.txt", up + "\\Y\\Z.TXT"},
        {"\\top\\f", up.substr(0, 2) + "\\TOP\\F"},
        {"c:\\q\\..\\..\\r", "C:\\R"},
        {"\\\\server\\share\\f", "\\\\SERVER\\SHARE\\F"},
    };
    for (const auto& c : cases) {
        char out[1024];
        ASSERT_EQ(0, NormaliseArchivePath(c.in, out, sizeof out, nullptr)) << c.in;
        EXPECT_EQ(c.out, out) << c.in;
    }
    // Case is kept in the second form, with the same layout.
    char out[1024], kept[1024];
    ASSERT_EQ(0, NormaliseArchivePath("Data\\a.Png", out, sizeof out, kept));
    EXPECT_EQ(std::string(cwd) + "\\Data\\a.Png", kept);
    // A Shift-JIS name whose second byte is '\' stays one component.
    std::string hyo = Sjis("表") + "\\..\\" + Sjis("表");
    // The name is the bytes 95 5C. The ".." removes the first one as a whole and the second stays,
    // giving the current directory plus a single name. Were 5C read as a separator, the name would
    // be cut in two.
    ASSERT_EQ(0, NormaliseArchivePath(hyo.c_str(), out, sizeof out, nullptr));
    EXPECT_EQ(up + "\\" + Sjis("表"), out);
}

TEST_F(ArchiveTest, StarSearchReturnsDotsThenEveryEntry) {
    MakeTree("src", {{"sub/x.txt", "xx"}, {"sub/y.txt", "yyy"}, {"sub/z.bin", "z"}, {"top.txt", "t"}});
    // Fields of tm count years from 1900 and months from 0, so 119 and 10 mean November 2019. An
    // isdst of -1 lets mktime work out daylight saving for the local zone.
    std::tm tm{};
    tm.tm_year = 119;
    tm.tm_mon = 10;
    tm.tm_mday = 12;
    tm.tm_hour = 13;
    tm.tm_min = 14;
    tm.tm_sec = 15;
    tm.tm_isdst = -1;
    fs::last_write_time("src/sub/x.txt",
                        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(std::mktime(&tm))));
    Pack("src", "data.KRA");

    // Collects the names a pattern finds, with '/' after directories. StreamFindFirst already
    // fills info with the first match, hence the do-while; on -1 there is no search to close.
    auto list = [](const char* pattern) {
        std::vector<std::string> names;
        FileFindInfo info;
        StreamValue s = StreamFindFirst(pattern, &info);
        if (s == -1) return names;
        do {
            names.push_back(std::string(info.name) + (info.isDirectory ? "/" : ""));
        } while (StreamFindNext(s, &info) == 0);
        EXPECT_EQ(0, StreamFindClose(s));
        return names;
    };
    // A plain "*" lists the dot entries as well, and the root of the archive, one line below, has
    // "." but no "..", because it has no parent. The pattern is compared without regard to case,
    // while the names come back spelled as they were packed.
    EXPECT_EQ((std::vector<std::string>{"./", "../", "x.txt", "y.txt", "z.bin"}), list("data\\sub\\*"));
    EXPECT_EQ((std::vector<std::string>{"./", "sub/", "top.txt"}), list("data\\*"));
    EXPECT_EQ((std::vector<std::string>{"x.txt", "y.txt"}), list("data\\SUB\\*.TXT"));
    EXPECT_EQ((std::vector<std::string>{"x.txt", "y.txt"}), list("data\\sub\\?.t?t"));
    EXPECT_EQ((std::vector<std::string>{"z.bin"}), list("data\\sub\\*.b*"));
    EXPECT_TRUE(list("data\\sub\\*.png").empty());
    EXPECT_TRUE(list("data\\nodir\\*").empty());

    FileFindInfo info;
    StreamValue s = StreamFindFirst("data\\sub\\x.txt", &info);
    ASSERT_NE(-1, s);
    EXPECT_EQ(2, info.sizeLow);
    EXPECT_EQ(0, info.isDirectory);
    // The time comes back as local time with a full year and a month counted from 1, so the 119
    // and 10 set above read 2019 and 11.
    const int expect[6] = {2019, 11, 12, 13, 14, 15};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expect[i], info.lastWriteTime[i]) << i;
    StreamFindClose(s);
}

TEST_F(ArchiveTest, TheFiveHundredThirteenthStreamIsRefusedWithItsMessage) {
    LogHere logGuard;
    MakeTree("src", {{"a.png", "A"}});
    Pack("src", "data.KRA");
    std::vector<StreamValue> open;
    for (int i = 0; i < kMaxArchiveStreams; ++i) {
        StreamValue s = StreamOpen("data\\a.png", 0, 1, 0);
        ASSERT_NE(0, s) << i;
        // Clearing the low 28 bits must leave exactly 0xF0000000: a handle is that tag with the
        // slot number below it. Slot 100 gives 0xF0000064, which is how the reuse of a freed slot
        // is recognised further down.
        EXPECT_EQ(static_cast<StreamValue>(0xF0000000u), s & ~static_cast<StreamValue>(0x0FFFFFFF));
        open.push_back(s);
    }
    EXPECT_TRUE(krtest::LogLinesWithoutTime().empty());
    EXPECT_EQ(0, StreamOpen("data\\a.png", 0, 1, 0));
    EXPECT_EQ(std::vector<std::string>{"同時に開けるファイルの数が限界を超えました"}, krtest::LogLinesWithoutTime());

    // A freed slot is used again.
    StreamClose(open[100]);
    open[100] = StreamOpen("data\\a.png", 0, 1, 0);
    EXPECT_EQ(static_cast<StreamValue>(0xF0000000u | 100), open[100]);
    for (StreamValue s : open) StreamClose(s);
    // A single archive served all the streams, and once the last of them is closed nothing refers
    // to it any more.
    EXPECT_EQ(1, ReleaseUnusedArchives());
}

// ---------------------------------------------------------------- names and wildcards
TEST(KraNames, KeyUnitsChecksumsAndTwoByteCharacters) {
    // A key ends at the first separator, and consumed counts the bytes before it. Its length is in
    // units of four bytes with room for a closing zero: "abc" needs 4 bytes, one unit, while
    // "abcd" needs 5 and takes two. In the last case 0x80 leads no Shift-JIS character, so 0x61
    // after it is a letter and becomes 0x41.
    struct Case {
        std::string text;
        int charCode;
        int consumed;
        int units;
        std::string upper;
    } cases[] = {
        {"abc", 1, 3, 1, "ABC"},
        {"abcd", 1, 4, 2, "ABCD"},
        {"a.png\\rest", 1, 5, 2, "A.PNG"},
        {"dir/x", 1, 3, 1, "DIR"},
        {"", 1, 0, 1, ""},
        // Shift-JIS: the second byte 0x5C is no separator, 0x61 is no letter.
        {"\x95\x5C"
         "a",
         1, 3, 1,
         "\x95\x5C"
         "A"},
        {"\x83\x61x", 0, 3, 1, "\x83\x61X"},
        // Korean rules: every byte from 0x80 leads.
        {"\x80\x61", 2, 2, 1, "\x80\x61"},
        {"\x80\x61", 1, 2, 1, "\x80\x41"},
    };
    for (const auto& c : cases) {
        KraNameKey key;
        EXPECT_EQ(c.consumed, MakeKraNameKey(c.text.c_str(), c.charCode, &key)) << c.text;
        EXPECT_EQ(c.units, key.length) << c.text;
        EXPECT_EQ(c.upper, std::string(reinterpret_cast<char*>(key.name))) << c.text;
        // The checksum is the sum of the upper-cased bytes, kept to 16 bits: "ABC" gives 65 + 66 +
        // 67 = 198.
        unsigned sum = 0;
        for (unsigned char ch : c.upper) sum += ch;
        EXPECT_EQ(static_cast<uint16_t>(sum), key.checksum) << c.text;
        // The bytes between the name and the end of its last unit must be zero, so keys can be
        // compared unit by unit.
        for (int i = static_cast<int>(c.upper.size()); i < key.length * 4; ++i) EXPECT_EQ(0, key.name[i]);
    }
    KraNameKey key;
    // A name of 1023 bytes and its closing zero fill 1024 bytes, which is 256 units and the
    // largest key. One byte more is refused with -1.
    EXPECT_EQ(1023, MakeKraNameKey(std::string(1023, 'n').c_str(), 1, &key));
    EXPECT_EQ(256, key.length);
    EXPECT_EQ(-1, MakeKraNameKey(std::string(1024, 'n').c_str(), 1, &key));
}

TEST(KraNames, Wildcards) {
    // Names and patterns are given in upper case. A star needs at least one character, so "A*"
    // does not match "A", and stars in a row act as one. It stops at the first place where the
    // next pattern character stands: in X.TAR.GZ the star of "*.GZ" ends before .TAR, and T
    // against G fails with no second try.
    struct Case {
        const char* name;
        const char* pattern;
        int match;
    } cases[] = {
        {"A.PNG", "*", 1},
        {"A.PNG", "*.PNG", 1},
        {"A.PNG", "*.*", 1},
        {"README", "*.*", 0},
        {"A.PNG", "A.PNG", 1},
        {"A.PNG", "A.PN", 0},
        {"A.PN", "A.PNG", 0},
        {"ABC", "A?C", 1},
        {"AC", "A?C", 0},
        {"A", "A*", 0},
        {"AB", "A*", 1},
        {"A.TXT", "*.PNG", 0},
        {"X.TAR.GZ", "*.GZ", 0},
        {".", "*", 1},
        {"..", "*", 1},
        {"AB", "**B", 1},
        {"\x95\x5C"
         "X",
         "\x95\x5C?", 1},
        {"\x95\x5C", "*\\", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.match, MatchKraWildcard(c.name, c.pattern, 1)) << c.name << " ~ " << c.pattern;
}

// ---------------------------------------------------------------- archive records
class KraRecords : public ArchiveTest {
protected:
    // Packs the tree into memory. The folder t is removed again so that the next call does not
    // pack leftovers of this one.
    std::string Image(const Tree& tree, krarc::PackOptions options = {}) {
        MakeTree("t", tree);
        std::vector<uint8_t> image = krarc::PackDirectory("t", options);
        fs::remove_all("t");
        return std::string(image.begin(), image.end());
    }
    // Reads a whole entry by its recorded size in one call. An empty file skips that read, which
    // would have no buffer to fill.
    static std::string ReadKra(KraArchive* a, const char* path) {
        KraFile f;
        if (KraFileOpen(&f, a, path) != 0) return "<none>";
        std::string out(f.entry.dataSize, '\0');
        int n = out.empty() ? 0 : KraFileRead(&f, out.data(), static_cast<int>(out.size()));
        EXPECT_EQ(static_cast<int>(out.size()), n);
        // The end flag is set by a read that starts at the end and gets nothing, not by reading
        // the last byte. The extra read is therefore needed before KraFileEof can return -1.
        char extra;
        EXPECT_EQ(0, KraFileRead(&f, &extra, 1));
        EXPECT_EQ(-1, KraFileEof(&f));
        KraFileClose(&f);
        return out;
    }
};

TEST_F(KraRecords, EveryVersionReadsItsFiles) {
    const std::string text = Text(20000, 1);
    const std::string random = RandomBytes(30000, 2);
    for (int version = 0; version <= 4; ++version) {
        SCOPED_TRACE(version);
        krarc::PackOptions options;
        options.version = version;
        std::string file = "v" + std::to_string(version) + ".KRA";
        MakeTree("t", {{"text.txt", text}, {"random.bin", random}, {"empty.dat", ""}, {"d/e/f.txt", "deep"}});
        Pack("t", file, options);
        fs::remove_all("t");

        KraArchive a{};
        ASSERT_EQ(0, OpenKraFromFile(&a, file.c_str(), nullptr));
        EXPECT_EQ(version, a.header.version);
        EXPECT_EQ(version == 4 ? 1 : 0, a.charCode);
        EXPECT_EQ(text, ReadKra(&a, "text.txt"));
        EXPECT_EQ(random, ReadKra(&a, "RANDOM.BIN"));
        EXPECT_EQ("", ReadKra(&a, "empty.dat"));
        EXPECT_EQ("deep", ReadKra(&a, "d\\e\\f.txt"));
        EXPECT_EQ("<none>", ReadKra(&a, "d\\e"));

        KraFileEntry e;
        ASSERT_EQ(0, KraFindFileEntry("text.txt", &a, &e));
        // Versions 0 and 1 store files without compression even when asked for it by default;
        // kKraNone as the stored size marks such an entry.
        if (version <= 1) {
            EXPECT_EQ(kKraNone, e.storedSize);
            // Stored as they are: the text is in the unscrambled file at its place.
            std::string bytes = krtest::ReadFileBytes(file);
            // Scrambling is its own inverse: the same call with the same key and start position
            // restores the plain bytes. The position is 0 because the whole file is scrambled as
            // one run, and dataOffset in the entry counts from the start of the data area, not of
            // the file.
            ScrambleKraBytes(static_cast<int>(bytes.size()), bytes.data(), 0, a.key);
            EXPECT_EQ(text, bytes.substr(a.header.dataOffset + e.dataOffset, text.size()));
        } else {
            EXPECT_NE(kKraNone, e.storedSize);
            EXPECT_LT(e.storedSize, text.size() / 2);
        }
        ASSERT_EQ(0, KraFindFileEntry("random.bin", &a, &e));
        EXPECT_EQ(kKraNone, e.storedSize) << "random bytes do not pay for compression";
        EXPECT_EQ(0, CloseKra(&a));
        // Closing clears inUse, which is what allows the record to be opened again.
        EXPECT_EQ(0, a.inUse);
    }
}

TEST_F(KraRecords, SeekAndReadInsideAFile) {
    const std::string text = Text(5000, 3);
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        krarc::PackOptions options;
        options.compress = compress;
        MakeTree("t", {{"f.txt", text}});
        Pack("t", "s.KRA", options);
        fs::remove_all("t");
        KraArchive a{};
        ASSERT_EQ(0, OpenKraFromFile(&a, "s.KRA", nullptr));
        KraFile f;
        ASSERT_EQ(0, KraFileOpen(&f, &a, "f.txt"));
        // A compressed file is decoded in full when it is opened, so seeking inside it works on
        // the decoded bytes; an uncompressed one has no such buffer. The steps below must give the
        // same results either way.
        EXPECT_EQ(compress, f.decoded != nullptr);
        char b[100];
        EXPECT_EQ(0, KraFileSeek(&f, -10, 2));
        // Asks for 100 bytes with 10 left and gets 10. The end flag stays clear after this short
        // read and is set by the next one, which returns 0.
        EXPECT_EQ(10, KraFileRead(&f, b, 100));
        EXPECT_EQ(text.substr(text.size() - 10), std::string(b, 10));
        EXPECT_EQ(0, KraFileEof(&f));
        EXPECT_EQ(0, KraFileRead(&f, b, 1));
        EXPECT_EQ(-1, KraFileEof(&f));
        // A position outside the file is no error: past the end it becomes the size, and before
        // the start it becomes 0.
        EXPECT_EQ(0, KraFileSeek(&f, 1000000, 0));
        EXPECT_EQ(static_cast<int>(text.size()), KraFileTell(&f));
        EXPECT_EQ(0, KraFileSeek(&f, -5, 0));
        EXPECT_EQ(0, KraFileTell(&f));
        // Two moves from the current position add up, 0 + 50 + 25 = 75, which is where the
        // following read is checked.
        EXPECT_EQ(0, KraFileSeek(&f, 50, 1));
        EXPECT_EQ(0, KraFileSeek(&f, 25, 1));
        EXPECT_EQ(20, KraFileRead(&f, b, 20));
        EXPECT_EQ(text.substr(75, 20), std::string(b, 20));
        KraFileClose(&f);
        CloseKra(&a);
    }
}

TEST_F(KraRecords, KeyedArchives) {
    krarc::PackOptions options;
    options.key = "secret";
    MakeTree("t", {{"a.png", "keyed"}});
    Pack("t", "data.KRA", options);
    fs::remove_all("t");

    KraArchive a{};
    // Without a key string the default key is used, and it does not turn this archive into a
    // readable one. A refused open leaves the record free, so the same record serves for the next
    // tries.
    EXPECT_EQ(-1, OpenKraFromFile(&a, "data.KRA", nullptr));
    EXPECT_EQ(-1, OpenKraFromFile(&a, "data.KRA", "wrong"));
    ASSERT_EQ(0, OpenKraFromFile(&a, "data.KRA", "secret"));
    EXPECT_EQ("keyed", ReadKra(&a, "a.png"));
    EXPECT_EQ(-1, OpenKraFromFile(&a, "data.KRA", "secret")) << "a record in use is refused";
    CloseKra(&a);
    // A key string repeats to 12 bytes: "secretsecret" is the same key.
    ASSERT_EQ(0, OpenKraFromFile(&a, "data.KRA", "secretsecret"));
    CloseKra(&a);

    // Through the layer only with the key setting.
    EXPECT_EQ("<none>", ReadThroughStreams("data\\a.png"));
    // Clears what the layer may have kept from the failed open before the key setting changes, so
    // that data.KRA is opened afresh with the new key.
    ReleaseUnusedArchives();
    ArchiveLayerSettings keyed = kDefaultArchiveLayerSettings;
    std::strcpy(keyed.keyString, "secret");
    SetArchiveLayerSettings(keyed);
    EXPECT_EQ("keyed", ReadThroughStreams("data\\a.png"));
}

TEST_F(KraRecords, TheSecondKeyIsTriedWhenTheFirstDoesNotReadKR) {
    std::string image = Image({{"a.txt", "second key"}});
    uint8_t key[kKraKeySize], second[kKraKeySize];
    DeriveKraKey(nullptr, key);
    DeriveKraSecondKey(second);
    EXPECT_NE(0, std::memcmp(key, second, kKraKeySize));
    // Takes the default scrambling off, and after the check of the first two bytes puts the second
    // key's on. The open is given no key, so it must fail to read "KR" with the default key and
    // then try the second.
    ScrambleKraBytes(static_cast<int>(image.size()), image.data(), 0, key);
    EXPECT_EQ("KR", image.substr(0, 2));
    ScrambleKraBytes(static_cast<int>(image.size()), image.data(), 0, second);
    KraArchive a{};
    ASSERT_EQ(0, OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
    EXPECT_EQ("second key", ReadKra(&a, "a.txt"));
    CloseKra(&a);
}

TEST_F(KraRecords, MemoryImageIsUnscrambledWhileOpenAndRestoredOnClose) {
    krarc::PackOptions raw;
    // Without compression the file's bytes lie in the image as they are, so the position from
    // KraGetFileInfo can be compared directly with the content.
    raw.compress = false;
    const std::string content = Text(300, 4);
    std::string image = Image({{"shader/pack.bin", content}, {"z.txt", "zz"}}, raw);
    const std::string original = image;

    KraArchive a{};
    ASSERT_EQ(0, OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
    // The open works on the caller's own buffer and makes no copy. The image must stay alive,
    // unmoved and writable until CloseKra, which scrambles it back.
    EXPECT_EQ(static_cast<void*>(image.data()), KraGetMemoryImage(&a));
    EXPECT_EQ("KR", image.substr(0, 2));
    int position = -1, size = -1;
    // The position counts from the start of the image, not of the data area, so it can index image
    // directly.
    ASSERT_EQ(0, KraGetFileInfo(&a, "SHADER\\PACK.BIN", &position, &size));
    EXPECT_EQ(static_cast<int>(content.size()), size);
    EXPECT_EQ(content, image.substr(static_cast<size_t>(position), static_cast<size_t>(size)));
    EXPECT_EQ(-1, KraGetFileInfo(&a, "shader\\none.bin", &position, &size));
    EXPECT_EQ("zz", ReadKra(&a, "z.txt"));
    CloseKra(&a);
    EXPECT_TRUE(image == original);

    // A file-mode archive has no memory image.
    krtest::WriteFileBytes("f.KRA", original);
    ASSERT_EQ(0, OpenKraFromFile(&a, "f.KRA", nullptr));
    EXPECT_EQ(nullptr, KraGetMemoryImage(&a));
    EXPECT_EQ(content, ReadKra(&a, "shader\\pack.bin"));
    CloseKra(&a);
}

TEST_F(KraRecords, ChangingDirectories) {
    std::string image = Image({{"sub/deeper/f.txt", "f"}, {"sub/g.txt", "g"}, {"h.txt", "h"}});
    KraArchive a{};
    ASSERT_EQ(0, OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
    EXPECT_EQ(-1, KraChangeDir(&a, "..", 1, nullptr)) << "the root has no parent";
    EXPECT_EQ(0, KraChangeDir(&a, ".", 1, nullptr));
    EXPECT_EQ(0, KraChangeDir(&a, "sub\\deeper\\", 1, nullptr));
    EXPECT_EQ("f", ReadKra(&a, "f.txt"));
    EXPECT_EQ(0, KraChangeDir(&a, "..", 1, nullptr));
    EXPECT_EQ("g", ReadKra(&a, "g.txt"));
    // A leading separator starts the search at the root whatever the current directory is. Without
    // it the name is looked up in sub, where h.txt does not exist.
    EXPECT_EQ("h", ReadKra(&a, "\\h.txt"));
    EXPECT_EQ("<none>", ReadKra(&a, "h.txt"));

    // A missing component: restore puts the directory back, else it stays
    // where the walk stopped; the key of the missing name is handed back.
    KraNameKey key;
    EXPECT_EQ(0, KraChangeDir(&a, "\\", 1, nullptr));
    // The walk enters sub and fails at nope, before x is looked at. With restore set to 1 the root
    // is current again, so h.txt reads; the call below with 0 stays in sub, where g.txt is found.
    EXPECT_EQ(-1, KraChangeDir(&a, "sub\\nope\\x", 1, &key));
    EXPECT_STREQ("NOPE", reinterpret_cast<char*>(key.name));
    EXPECT_EQ("h", ReadKra(&a, "h.txt"));
    EXPECT_EQ(-1, KraChangeDir(&a, "sub\\nope", 0, nullptr));
    EXPECT_EQ("g", ReadKra(&a, "g.txt"));
    EXPECT_EQ(0, KraChangeDir(&a, "/sub/deeper", 1, nullptr));
    EXPECT_EQ("f", ReadKra(&a, "f.txt"));
    EXPECT_EQ(-1, KraChangeDir(&a, "g.txt", 1, nullptr)) << "a file is no directory";
    CloseKra(&a);
}

// ---------------------------------------------------------------- round trip
bool SameTree(const fs::path& a, const fs::path& b, std::string* why) {
    // Maps each relative path to its bytes, with a marker in place of bytes for a directory, so
    // that empty directories are compared too.
    std::map<std::string, std::string> left, right;
    auto scan = [](const fs::path& root, std::map<std::string, std::string>& out) {
        for (const auto& e : fs::recursive_directory_iterator(root))
            out[fs::relative(e.path(), root).generic_string()] =
                e.is_directory() ? std::string("<dir>") : krtest::ReadFileBytes(e.path().string());
    };
    scan(a, left);
    scan(b, right);
    for (const auto& [k, v] : left)
        if (!right.count(k) || right[k] != v) {
            *why = "differs: " + k;
            return false;
        }
    // Every path on the left has been found on the right by now, so a difference in size can only
    // mean additional entries on the right.
    if (left.size() != right.size()) {
        *why = "extra entries";
        return false;
    }
    return true;
}

TEST_F(ArchiveTest, PackThenExtractReproducesTheTree) {
    const Tree tree = {
        {"bin/random.bin", RandomBytes(100000, 5)},
        {"bin/zeros.bin", std::string(65536, '\0')},
        {"empty.txt", ""},
        {"emptydir/", ""},
        {"nested/a/b/c/deep.txt", "deep file"},
        {"表示/ソース.txt", "shift-jis names"},
        {"表.bin", RandomBytes(10, 6) + "compress me compress me compress me compress me"},
        {"model.x", Text(30000, 7)},
        {"Mixed Case.TXT", "case kept"},
    };
    MakeTree("tree", tree);
    const std::string treeDir = (fs::current_path() / "tree").string();
    const std::string arc = (fs::current_path() / "packed.KRA").string();
    const std::string out = (fs::current_path() / "out").string();
    std::vector<std::string> packArgs = {"krarc", "pack", treeDir, arc};
    std::vector<char*> argv;
    for (auto& s : packArgs) argv.push_back(s.data());
    ASSERT_EQ(0, krarc::RunKrarc(static_cast<int>(argv.size()), argv.data()));
    std::vector<std::string> extractArgs = {"krarc", "extract", arc, out};
    argv.clear();
    for (auto& s : extractArgs) argv.push_back(s.data());
    ASSERT_EQ(0, krarc::RunKrarc(static_cast<int>(argv.size()), argv.data()));

    std::string why;
    EXPECT_TRUE(SameTree(treeDir, out, &why)) << why;
    auto when = fs::last_write_time(fs::path(treeDir + "/model.x"));
    auto back = fs::last_write_time(fs::path(out + "/model.x"));
    // Archive times are counted in steps of 100 nanoseconds, while a file system may keep finer
    // ones. A round trip can thus lose a fraction of a step, and the times are not compared for
    // equality.
    EXPECT_LT(std::chrono::abs(when - back), std::chrono::microseconds(1));

    // Every file reads the same through the archive layer.
    for (const auto& [path, bytes] : tree) {
        if (path.back() == '/') continue;
        // The name is converted first and its separators are changed afterwards, byte by byte. In
        // Shift-JIS no second byte has the value of '/', so two-byte characters are left whole;
        // replacing them in the other direction would not have this property.
        std::string inner = Sjis(path);
        for (auto& c : inner)
            if (c == '/') c = '\\';
        // Only separators outside two-byte characters were '/' in UTF-8, so this is safe.
        EXPECT_TRUE(ReadThroughStreams("packed\\" + inner) == bytes) << path;
    }

    // The listing names every entry with its sizes.
    auto listed = krarc::ListArchive(arc, "");
    std::map<std::string, krarc::ListedEntry> byPath;
    for (const auto& e : listed) byPath[e.path] = e;
    // The tree has 9 entries, emptydir among them, and the packer adds the 6 folders that are
    // implied by longer paths, 15 in all.
    EXPECT_EQ(tree.size() + 6, listed.size());  // the trees' entries plus bin, nested, a, b, c, 表示
    EXPECT_TRUE(byPath.at("表示").isDirectory);
    EXPECT_EQ(100000u, byPath.at("bin/random.bin").size);
    EXPECT_EQ(0xFFFFFFFFu, byPath.at("bin/random.bin").storedSize);
    EXPECT_LT(byPath.at("bin/zeros.bin").storedSize, 100u);
}

TEST_F(ArchiveTest, PackerRefusesBadInputWithAMessage) {
    MakeTree("ok", {{"a", "a"}});
    // Exit code 2 stands for a command line that krarc cannot accept, and 1 for a proper command
    // that failed on its files. Both have to print something on standard error.
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"pack", "ok"}, 2},
        {{"pack", "missing-dir", "o.KRA"}, 1},
        {{"pack", "ok", "o.KRA", "--version", "5"}, 2},
        {{"pack", "ok", "o.KRA", "--version", "x"}, 2},
        {{"pack", "ok", "o.KRA", "--code-page", "1252"}, 2},
        {{"pack", "ok", "o.KRA", "--bogus"}, 2},
        {{"pack", "ok", "o.KRA", "--key"}, 2},
        {{"list", "a.KRA", "--force"}, 2},
        {{"list", "ok/a"}, 1},
        {{"list", "nothing.KRA"}, 1},
        {{"extract", "ok/a", "outdir"}, 1},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"krarc"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        testing::internal::CaptureStderr();
        int code = krarc::RunKrarc(static_cast<int>(argv.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.code, code) << args.size();
        EXPECT_FALSE(err.empty());
    }
    // Names that differ only in case cannot share a directory.
    MakeTree("clash", {{"a.txt", "1"}, {"A.TXT", "2"}});
    // Search keys are upper-cased, so both names would become A.TXT and one could not be reached.
    // Called directly, the packer reports this by throwing.
    EXPECT_THROW(krarc::PackDirectory("clash", {}), std::runtime_error);
    // Keyed archives need their key to be listed.
    krarc::PackOptions keyed;
    keyed.key = "k";
    krarc::PackToFile("ok", "k.KRA", keyed);
    EXPECT_THROW(krarc::ListArchive("k.KRA", ""), std::runtime_error);
    EXPECT_EQ(1u, krarc::ListArchive("k.KRA", "k").size());
}

// extract leaves existing files alone unless --force, and then writes the
// archive's bytes over them.
TEST_F(ArchiveTest, ExtractRefusesToOverwriteWithoutForce) {
    MakeTree("src", {{"a.txt", "from the archive"}, {"d/b.txt", "b"}});
    Pack("src", "src.KRA");
    MakeTree("out", {{"d/b.txt", "mine"}});
    std::string err;
    EXPECT_EQ(1, Krarc({"extract", "src.KRA", "out"}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("b.txt exists (--force writes over it)")) << err;
    EXPECT_EQ("mine", krtest::ReadFileBytes("out/d/b.txt"));
    // The file in the way is d/b.txt, yet a.txt is not written either: every target is checked
    // before the first write, so a refusal leaves the folder as it was.
    EXPECT_FALSE(fs::exists("out/a.txt")) << "nothing is written when a file is in the way";
    EXPECT_EQ(0, Krarc({"extract", "src.KRA", "out", "--force"}));
    EXPECT_EQ("b", krtest::ReadFileBytes("out/d/b.txt"));
    EXPECT_EQ("from the archive", krtest::ReadFileBytes("out/a.txt"));
    // A folder where the archive has a file is never written over.
    fs::remove("out/a.txt");
    fs::create_directory("out/a.txt");
    EXPECT_EQ(1, Krarc({"extract", "src.KRA", "out", "--force"}, nullptr, &err));
    EXPECT_NE(std::string::npos, err.find("is a directory in the way")) << err;
}

// A name the archive's code page would give back as a look-alike is refused
// by name; names that come back as they went in are packed.
TEST_F(ArchiveTest, PackRefusesNamesThatDoNotSurviveTheCodePage) {
    struct Case {
        const char* name;
        bool packs;
    } cases[] = {
        {"wave〜dash.txt", false},  // U+301C would come back as U+FF5E
        {"minus−sign.txt", false},  // U+2212 as U+FF0D
        {"em—dash.txt", false},     // U+2014 as U+2015
        {"fullwidth～tilde.txt", true}, {"表示ソース.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with a fresh folder, so a name refused in one case cannot make the next
        // one fail too.
        fs::remove_all("names");
        MakeTree("names", {{"plain.txt", "p"}, {std::string("sub/") + c.name, "n"}});
        std::vector<std::string> args = {"krarc", "pack", "names", "names.KRA"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        testing::internal::CaptureStderr();
        int code = krarc::RunKrarc(static_cast<int>(argv.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        if (c.packs) {
            EXPECT_EQ(0, code) << err;
            auto listed = krarc::ListArchive("names.KRA", "");
            bool found = false;
            for (const auto& e : listed) found |= e.path == std::string("sub/") + c.name;
            EXPECT_TRUE(found);
        } else {
            EXPECT_EQ(1, code);
            EXPECT_NE(std::string::npos, err.find(c.name)) << err;
        }
        // In the refused cases there may be no archive to remove; fs::remove then returns false
        // and does not throw.
        fs::remove("names.KRA");
    }
}

// ---------------------------------------------------------------- damaged archives
uint32_t Get32(const std::string& s, size_t at) {
    // Reads a little-endian number. Going through uint8_t keeps bytes from 0x80 up from being
    // sign-extended, and the top byte is widened to uint32_t because shifting it by 24 as an int
    // could overflow.
    return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
           (static_cast<uint8_t>(s[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
// Writes the low byte first, the counterpart of Get32: 0x10000000 becomes the bytes 00 00 00 10.
void Set32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST_F(KraRecords, DamagedArchivesAreRefusedNamingTheFirstInconsistency) {
    LogHere logHere;
    const std::string text = Text(4000, 8);
    const std::string random = RandomBytes(5000, 9);
    // Sorted entries of the root: PACKED.TXT, RAW.BIN, SUB; of sub: DEEPER, INNER.TXT.
    std::string plain =
        Image({{"packed.txt", text}, {"raw.bin", random}, {"sub/inner.txt", "inner"}, {"sub/deeper/x.txt", "x"}});
    uint8_t key[kKraKeySize];
    DeriveKraKey(nullptr, key);
    // The damage is done on the plain image, because fields can be found and changed there. Each
    // case scrambles its own copy again before it is opened.
    ScrambleKraBytes(static_cast<int>(plain.size()), plain.data(), 0, key);
    // The header holds the size of the table block at 4, the start of the data area at 8 and of
    // the table block at 12. The file table at 16 and the directory table at 20 are offsets inside
    // the table block, so the start of the block has to be added.
    const size_t table = Get32(plain, 12);
    const size_t files = table + Get32(plain, 16);
    const size_t dirs = table + Get32(plain, 20);
    const size_t root = dirs;
    // A directory record has its parent at 4, its entry count at 8 and the offset of its first
    // entry in the file table at 12. The root is the first record of the directory table.
    const size_t first = files + Get32(plain, root + 12);
    // Entries are 44 bytes long: the name offset at 0, the data offset at 32, the size at 36 and
    // the stored size at 40. For a directory the field at 32 holds the offset of its record in the
    // directory table, which is how subDir is found.
    auto entry = [&](int i) { return first + 44 * static_cast<size_t>(i); };
    const size_t packedBlock = Get32(plain, 8) + Get32(plain, entry(0) + 32);
    const size_t subDir = dirs + Get32(plain, entry(2) + 32);
    const size_t subFirst = files + Get32(plain, subDir + 12);

    // Damage in the header or the tables: every open refuses the archive.
    struct TableCase {
        const char* what;
        std::function<void(std::string&)> damage;
        const char* problem;  // part of the description of the first inconsistency
    };
    // Each case breaks one rule of the tables. For instance, the root has three entries; a count
    // of 4 takes in the first entry of the next directory, and the two ranges overlap. An offset
    // of 0 in a directory entry points at the root record, so the walk meets the root twice.
    const std::vector<TableCase> tableCases = {
        {"bad magic", [](std::string& s) { s[1] = 'X'; }, "not a KRA archive"},
        {"version 5", [](std::string& s) { s[2] = 5; }, "version 5"},
        {"table block beyond the end", [](std::string& s) { Set32(s, 4, 0x7FFFFFF0u); }, "past the end"},
        {"table offset beyond the end", [&](std::string& s) { Set32(s, 12, static_cast<uint32_t>(s.size())); },
         "past the end"},
        {"flipped header byte 13", [](std::string& s) { s[13] = static_cast<char>(~s[13]); }, ""},
        {"table block moved back 256 bytes", [](std::string& s) { Set32(s, 12, Get32(s, 12) - 256); }, ""},
        {"data offset beyond the end", [&](std::string& s) { Set32(s, 8, static_cast<uint32_t>(s.size() + 1)); },
         "data area"},
        {"directory table without a root", [&](std::string& s) { Set32(s, 20, Get32(s, 4) - 8); },
         "no room for the root"},
        {"file table beyond the table block", [&](std::string& s) { Set32(s, 16, Get32(s, 4) + 4); },
         "outside the table block"},
        {"huge entry count", [&](std::string& s) { Set32(s, root + 8, 0x10000000u); }, "outside the file table"},
        {"first entry beyond the file table", [&](std::string& s) { Set32(s, root + 12, 0xFFFFFFF0u); },
         "outside the file table"},
        {"one entry too many overlaps the next directory's", [&](std::string& s) { Set32(s, root + 8, 4); }, "overlap"},
        {"name offset beyond the table", [&](std::string& s) { Set32(s, entry(1), 0x7FFFFFFFu); },
         "outside the name table"},
        {"name inside the file table", [&](std::string& s) { Set32(s, entry(1), Get32(s, 16)); },
         "outside the name table"},
        {"name of zero units",
         [&](std::string& s) {
             s[table + Get32(s, entry(1))] = 0;
             s[table + Get32(s, entry(1)) + 1] = 0;
         },
         "of 0 units"},
        {"name without its terminator",
         [&](std::string& s) {
             // A name starts with its length in units; four bytes in come the search key and then
             // the name as stored, each units * 4 bytes long. RAW.BIN and its zero take 8 bytes,
             // two units, so the key's last byte is at n + 11 and the stored name starts at n +
             // 12.
             size_t n = table + Get32(s, entry(1));
             size_t units = static_cast<uint8_t>(s[n]);
             s[n + 4 + units * 4 - 1] = 'X';
         },
         "not terminated"},
        {"stored name differs from its key",
         [&](std::string& s) {
             size_t n = table + Get32(s, entry(1));
             size_t units = static_cast<uint8_t>(s[n]);
             s[n + 4 + units * 4] = 'q';  // raw.bin -> qaw.bin, key still RAW.BIN
         },
         "does not match its search key"},
        {"raw data beyond the end", [&](std::string& s) { Set32(s, entry(1) + 32, 0x7FFFFF00u); },
         "past the end of the archive"},
        {"raw size beyond the end", [&](std::string& s) { Set32(s, entry(1) + 36, static_cast<uint32_t>(s.size())); },
         "past the end of the archive"},
        {"stored block beyond the end",
         [&](std::string& s) { Set32(s, entry(0) + 40, static_cast<uint32_t>(s.size())); },
         "past the end of the archive"},
        {"stored block shorter than an LZ head", [&](std::string& s) { Set32(s, entry(0) + 40, 5); },
         "shorter than its head"},
        {"subdirectory record beyond the table", [&](std::string& s) { Set32(s, entry(2) + 32, 0x7FFFFFF0u); },
         "outside the directory table"},
        {"subdirectory entries beyond the table", [&](std::string& s) { Set32(s, subDir + 8, 0xFFFFFFFFu); },
         "outside the file table"},
        {"directory containing itself", [&](std::string& s) { Set32(s, entry(2) + 32, 0); }, "reached twice"},
        {"directory containing its parent",
         [&](std::string& s) {
             Set32(s, subFirst + 32, 0);  // sub\deeper stands for the root
         },
         "reached twice"},
        {"directory naming another parent", [&](std::string& s) { Set32(s, subDir + 4, 0xFFFFFFFFu); }, "names parent"},
        {"root naming a parent", [&](std::string& s) { Set32(s, root + 4, 16); }, "root directory names a parent"},
    };
    for (const auto& c : tableCases) {
        SCOPED_TRACE(c.what);
        std::string damaged = plain;
        c.damage(damaged);
        ScrambleKraBytes(static_cast<int>(damaged.size()), damaged.data(), 0, key);

        // The open unscrambles in place, so it gets a copy of its own and damaged stays as the
        // reference for the comparison below.
        std::string image = damaged;
        KraArchive a{};
        EXPECT_EQ(-1, OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
        EXPECT_EQ(0, a.inUse);
        EXPECT_TRUE(image == damaged) << "a refused image is scrambled back";
        // Kept as a string of its own, because the opens that follow report their problems through
        // the same call.
        const std::string problem = KraOpenProblem();
        EXPECT_NE(std::string::npos, problem.find(c.problem)) << problem;
        // Two cases name no particular text, and searching for an empty string always succeeds.
        // For those this line is what demands a description.
        EXPECT_FALSE(problem.empty());

        krtest::WriteFileBytes("damaged.KRA", damaged);
        EXPECT_EQ(-1, OpenKraFromFile(&a, "damaged.KRA", nullptr));
        EXPECT_EQ(problem, KraOpenProblem()) << "file and memory opens see the same inconsistency";

        // Through the stream layer: the open fails with the log line.
        EXPECT_EQ(0, StreamOpen("damaged\\raw.bin", 0, 1, 0));
        // The next case writes other bytes to the same file name, so the layer must not hold on to
        // anything from this one.
        ReleaseUnusedArchives();
        const std::string log = krtest::ReadLogUtf8();
        EXPECT_NE(std::string::npos, log.find("damaged.KRA が壊れています : " + problem)) << log;

        // krarc names the inconsistency and writes nothing.
        for (const char* command : {"list", "verify", "extract"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command, "damaged.KRA"};
            if (std::string(command) == "extract") args.push_back("out");
            std::string out, err;
            EXPECT_EQ(1, Krarc(args, &out, &err));
            EXPECT_NE(std::string::npos, err.find(problem)) << err;
            EXPECT_EQ("", out);
        }
        EXPECT_FALSE(fs::exists("out"));
    }

    // Damage in the data only: the tables hold, so the archive opens and the
    // other files read; the damaged file does not, and krarc stops at it.
    struct DataCase {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    // The first number in a compressed block is the decoded size, and it has to agree with the
    // size in the entry; the first two cases break this from either side. The third overwrites
    // bytes 9 to 199 of the block with the value of byte 8, so the sizes agree but the codes do
    // not decode.
    const std::vector<DataCase> dataCases = {
        {"LZ head disagrees with the entry",
         [&](std::string& s) { Set32(s, packedBlock, Get32(s, packedBlock) + 100); }},
        {"entry larger than the LZ head",
         [&](std::string& s) { Set32(s, entry(0) + 36, Get32(s, entry(0) + 36) * 2); }},
        {"LZ codes damaged",
         [&](std::string& s) {
             for (size_t i = packedBlock + 9; i < packedBlock + 200; ++i) s[i] = s[packedBlock + 8];
         }},
    };
    for (const auto& c : dataCases) {
        SCOPED_TRACE(c.what);
        std::string damaged = plain;
        c.damage(damaged);
        ScrambleKraBytes(static_cast<int>(damaged.size()), damaged.data(), 0, key);
        for (int fileMode = 0; fileMode <= 1; ++fileMode) {
            std::string image = damaged;
            KraArchive a{};
            krtest::WriteFileBytes("damaged.KRA", image);
            ASSERT_EQ(0, fileMode ? OpenKraFromFile(&a, "damaged.KRA", nullptr)
                                  : OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
            // The open of the file itself fails, since a compressed file is decoded at that point.
            // Its neighbours still read, which shows that the damage stays confined to one entry.
            EXPECT_EQ("<none>", ReadKra(&a, "packed.txt"));
            EXPECT_EQ(random, ReadKra(&a, "raw.bin"));
            EXPECT_EQ("inner", ReadKra(&a, "sub\\inner.txt"));
            CloseKra(&a);
        }
        std::string err;
        EXPECT_EQ(1, Krarc({"verify", "damaged.KRA"}, nullptr, &err));
        EXPECT_NE(std::string::npos, err.find("packed.txt: its stored data do not decode")) << err;
        EXPECT_EQ(1, Krarc({"extract", "damaged.KRA", "out"}, nullptr, &err));
        EXPECT_FALSE(fs::exists("out/raw.bin")) << "nothing is extracted from a damaged archive";
        // Removes whatever the refused extract may have created, so the next case starts without
        // an out folder.
        fs::remove_all("out");
    }

    // The undamaged archive passes every check.
    krtest::WriteFileBytes("whole.KRA", [&] {
        std::string w = plain;
        ScrambleKraBytes(static_cast<int>(w.size()), w.data(), 0, key);
        return w;
    }());
    std::string out;
    EXPECT_EQ(0, Krarc({"verify", "whole.KRA"}, &out));
    // The four files are packed.txt, raw.bin, inner.txt and x.txt, and the two directories are sub
    // and deeper; the root is not counted.
    EXPECT_NE(std::string::npos, out.find("4 files, 2 directories")) << out;

    // Cut-off archives.
    std::string whole = krtest::ReadFileBytes("whole.KRA");
    // The cuts at 0, 5 and 20 bytes fall inside the header, whose field at 20 is then missing. The
    // last cut shows that the loss of a single byte is enough for a refusal.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{20}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        krtest::WriteFileBytes("cut.KRA", whole.substr(0, cut));
        KraArchive a{};
        EXPECT_EQ(-1, OpenKraFromFile(&a, "cut.KRA", nullptr));
        std::string image = whole.substr(0, cut);
        EXPECT_EQ(-1, OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr));
    }
}

// A time field no file system clock holds (a damaged archive) leaves the
// extracted file with the time of the extraction.
TEST_F(KraRecords, ExtractKeepsTheCurrentTimeForATimeOutOfRange) {
    std::string plain = Image({{"a.txt", "a"}, {"b.txt", "b"}});
    uint8_t key[kKraKeySize];
    DeriveKraKey(nullptr, key);
    ScrambleKraBytes(static_cast<int>(plain.size()), plain.data(), 0, key);
    // Adds the start of the table block, the offset of the file table and the root's first-entry
    // offset, which gives the position of the entry of a.txt. The entry of b.txt follows 44 bytes
    // later.
    const size_t first = Get32(plain, 12) + Get32(plain, 16) + Get32(plain, Get32(plain, 12) + Get32(plain, 20) + 12);
    for (int at : {8, 16, 24}) Set32(plain, first + at + 4, 0xFFFFFFFFu);  // a.txt: high words of its times
    // Together with its high word, set in the loop above, this makes the third time of a.txt all
    // ones, the largest value the field can hold.
    Set32(plain, first + 24, 0xFFFFFFFFu);
    // Counted in steps of 100 nanoseconds from the start of 1601: 72683 days of 86400 seconds,
    // times 10000000, lead to the start of 1800. The file clock of libstdc++ reaches back to about
    // 1882, so this date does not fit it.
    const uint64_t year1800 = 62798112000000000ull;  // b.txt: inside the nanosecond range, before the file clock's
    // The 64-bit time is stored as two 32-bit words with the low one first, at 24 and 28 in the
    // entry.
    Set32(plain, first + 44 + 24, static_cast<uint32_t>(year1800));
    Set32(plain, first + 44 + 28, static_cast<uint32_t>(year1800 >> 32));
    ScrambleKraBytes(static_cast<int>(plain.size()), plain.data(), 0, key);
    krtest::WriteFileBytes("times.KRA", plain);
    ASSERT_EQ(0, Krarc({"extract", "times.KRA", "out"}));
    for (const char* name : {"out/a.txt", "out/b.txt"}) {
        // A time near the present shows that the stored value was passed over. The margin of five
        // minutes leaves room for a slow run.
        auto age = fs::file_time_type::clock::now() - fs::last_write_time(name);
        EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5)) << name;
    }
    EXPECT_EQ("a", krtest::ReadFileBytes("out/a.txt"));
}

}  // namespace
