// Files, library paths, the current directory and finds.
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

// "Z:\..." spelling of a host path (ASCII paths only).
std::string DriveZ(const std::string& host) {
    std::string s = "Z:";
    for (char c : host) s.push_back(c == '/' ? '\\' : c);
    return s;
}

std::string HostOf(const char* libraryPath) {
    char host[4096];
    if (!K_MapPathToHost(libraryPath, host, sizeof host)) return "<fail>";
    return host;
}

bool WriteAll(K_HANDLE f, const std::string& bytes) {
    uint32_t written = 0;
    return K_WriteFile(f, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

std::string ReadSome(K_HANDLE f, uint32_t count) {
    std::string buffer(count, '\0');
    uint32_t got = 0;
    if (!K_ReadFile(f, buffer.data(), count, &got, nullptr)) return "<fail>";
    buffer.resize(got);
    return buffer;
}

TEST(KernelPath, MapsLibraryPathsToHostPaths) {
    struct Case {
        std::string library;
        std::string host;
    } cases[] = {
        {"Z:\\home\\u\\game", "/home/u/game"},
        {"z:/home/u/game\\x.txt", "/home/u/game/x.txt"},
        {"\\foo\\bar", "/foo/bar"},
        {"data\\model.x", "data/model.x"},
        {"data/model.x", "data/model.x"},
        {"..\\up", "../up"},
        {"Z:rel", "rel"},
        {"C:\\Windows", "<fail>"},
        {"D:rel", "<fail>"},
        {"\\\\server\\share\\f", "<fail>"},
        {"", "<fail>"},
        // 0x5C as the second byte of a Shift-JIS character is not a separator.
        {krtest::Utf8ToCp932("表\\ソフト.txt"), "表/ソフト.txt"},
        // Invalid Shift-JIS cannot be named on the host.
        {"bad\x82", "<fail>"},
    };
    for (const Case& c : cases) EXPECT_EQ(HostOf(c.library.c_str()), c.host) << c.library;
    char tiny[4];
    EXPECT_FALSE(K_MapPathToHost("abcdef", tiny, sizeof tiny));
}

// A path longer than the host accepts is refused before any conversion:
// with little memory left it fails instead of ending the process.
TEST(KernelPathDeathTest, OverlongPathsAreRefusedWithoutMemory) {
    std::string path(24u << 20, 'a');
    path[1] = static_cast<char>(0x82);  // a Shift-JIS character: through the converter
    path[2] = static_cast<char>(0xA0);
    krtest::ExpectWithLittleMemory(32 << 20, [&] {
        char host[4096];
        char name[4096];
        return !K_MapPathToHost(path.c_str(), host, sizeof host) &&
               !K_MapHostNameToLibrary(path.c_str(), name, sizeof name) && !K_MatchFindPattern(path.c_str(), "a.txt") &&
               K_MapPathToHost("a", host, sizeof host);
    });
}

TEST(KernelFile, CreateWriteSeekReadSizeDelete) {
    krtest::ScratchDir dir;
    ASSERT_TRUE(K_CreateDirectoryA("sub", nullptr));
    K_HANDLE f = K_CreateFileA("sub\\data.bin", K_GENERIC_READ | K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS,
                               K_FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(f, "0123456789"));
    uint32_t high = 99;
    EXPECT_EQ(K_GetFileSize(f, &high), 10u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(K_SetFilePointer(f, 3, nullptr, K_FILE_BEGIN), 3u);
    EXPECT_EQ(ReadSome(f, 4), "3456");
    EXPECT_EQ(K_SetFilePointer(f, -2, nullptr, K_FILE_CURRENT), 5u);
    EXPECT_EQ(ReadSome(f, 100), "56789");  // short read at the end succeeds
    EXPECT_EQ(ReadSome(f, 100), "");       // at the end: success, nothing read
    EXPECT_EQ(K_SetFilePointer(f, -1, nullptr, K_FILE_END), 9u);
    // Before the start: refused, position unchanged.
    EXPECT_EQ(K_SetFilePointer(f, -100, nullptr, K_FILE_CURRENT), K_INVALID_SET_FILE_POINTER);
    EXPECT_EQ(ReadSome(f, 1), "9");
    // Beyond the end is allowed; a write there extends the file.
    EXPECT_EQ(K_SetFilePointer(f, 12, nullptr, K_FILE_BEGIN), 12u);
    ASSERT_TRUE(WriteAll(f, "X"));
    EXPECT_EQ(K_GetFileSize(f, nullptr), 13u);
    int32_t distanceHigh = 0;
    EXPECT_EQ(K_SetFilePointer(f, 0, &distanceHigh, K_FILE_END), 13u);
    EXPECT_EQ(distanceHigh, 0);

    K_FILETIME creation{}, write{};
    ASSERT_TRUE(K_GetFileTime(f, &creation, nullptr, &write));
    uint64_t w = (static_cast<uint64_t>(write.high) << 32) | write.low;
    uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000000ULL + 116444736000000000ULL;
    EXPECT_LT(now > w ? now - w : w - now, 600ULL * 10000000ULL);
    EXPECT_TRUE(K_CloseHandle(f));
    EXPECT_FALSE(K_CloseHandle(f));

    EXPECT_EQ(krtest::ReadFileBytes(dir.path() + "/sub/data.bin"), std::string("0123456789\0\0X", 13));
    EXPECT_FALSE(K_DeleteFileA("sub"));  // directories are not files
    EXPECT_TRUE(K_DeleteFileA("sub/data.bin"));
    EXPECT_FALSE(fs::exists(dir.path() + "/sub/data.bin"));
    EXPECT_FALSE(K_DeleteFileA("sub/data.bin"));
}

TEST(KernelFile, AbsoluteAndRootRelativePaths) {
    krtest::ScratchDir dir;
    std::string absolute = DriveZ(dir.path()) + "\\abs.bin";
    K_HANDLE f = K_CreateFileA(absolute.c_str(), K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(f, "abc"));
    K_CloseHandle(f);
    EXPECT_EQ(krtest::ReadFileBytes(dir.path() + "/abs.bin"), "abc");
    std::string rootRelative = absolute.substr(2);  // "\tmp\...\abs.bin"
    f = K_CreateFileA(rootRelative.c_str(), K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadSome(f, 10), "abc");
    K_CloseHandle(f);
    EXPECT_EQ(
        K_CreateFileA(("C" + absolute.substr(1)).c_str(), K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr),
        K_INVALID_HANDLE_VALUE);
}

TEST(KernelFile, Dispositions) {
    krtest::ScratchDir dir;
    struct Case {
        uint32_t disposition;
        bool exists;
        bool opens;
        std::string after;  // file content after open and close; "-" for absent
    } cases[] = {
        {K_CREATE_NEW, false, true, ""},          {K_CREATE_NEW, true, false, "old"},
        {K_CREATE_ALWAYS, false, true, ""},       {K_CREATE_ALWAYS, true, true, ""},
        {K_OPEN_EXISTING, false, false, "-"},     {K_OPEN_EXISTING, true, true, "old"},
        {K_OPEN_ALWAYS, false, true, ""},         {K_OPEN_ALWAYS, true, true, "old"},
        {K_TRUNCATE_EXISTING, false, false, "-"}, {K_TRUNCATE_EXISTING, true, true, ""},
    };
    for (const Case& c : cases) {
        fs::remove(dir.path() + "/d.txt");
        if (c.exists) krtest::WriteFileBytes(dir.path() + "/d.txt", "old");
        K_HANDLE f = K_CreateFileA("d.txt", K_GENERIC_READ | K_GENERIC_WRITE, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(f != K_INVALID_HANDLE_VALUE, c.opens) << c.disposition << " exists " << c.exists;
        if (f != K_INVALID_HANDLE_VALUE) K_CloseHandle(f);
        std::string after = fs::exists(dir.path() + "/d.txt") ? krtest::ReadFileBytes(dir.path() + "/d.txt") : "-";
        EXPECT_EQ(after, c.after) << c.disposition << " exists " << c.exists;
    }
    // A read-only handle cannot write, and a directory is not opened as a file.
    K_HANDLE f = K_CreateFileA("d.txt", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    uint32_t written = 7;
    EXPECT_FALSE(K_WriteFile(f, "x", 1, &written, nullptr));
    EXPECT_EQ(written, 0u);
    K_CloseHandle(f);
    fs::create_directory(dir.path() + "/adir");
    EXPECT_EQ(K_CreateFileA("adir", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr), K_INVALID_HANDLE_VALUE);
}

TEST(KernelFile, AttributesAndDirectories) {
    krtest::ScratchDir dir;
    krtest::WriteFileBytes(dir.path() + "/f.txt", "x");
    krtest::WriteFileBytes(dir.path() + "/ro.txt", "x");
    chmod((dir.path() + "/ro.txt").c_str(), 0444);
    ASSERT_TRUE(K_CreateDirectoryA("d", nullptr));
    EXPECT_FALSE(K_CreateDirectoryA("d", nullptr));  // already there
    EXPECT_EQ(K_GetFileAttributesA("d") & K_FILE_ATTRIBUTE_DIRECTORY, K_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(K_GetFileAttributesA("f.txt") & (K_FILE_ATTRIBUTE_DIRECTORY | K_FILE_ATTRIBUTE_READONLY), 0u);
    EXPECT_EQ(K_GetFileAttributesA("ro.txt") & K_FILE_ATTRIBUTE_READONLY, K_FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(K_GetFileAttributesA("missing"), K_INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(K_GetFileAttributesA("C:\\f.txt"), K_INVALID_FILE_ATTRIBUTES);
}

TEST(KernelFile, ShiftJisNameIsUtf8OnDiskAndFoundBackAsCp932) {
    krtest::ScratchDir dir;
    const std::string utf8Name = "表示テスト.txt";  // 表 carries a 0x5C byte in Shift-JIS
    const std::string cp932Name = krtest::Utf8ToCp932(utf8Name);
    ASSERT_NE(cp932Name.find('\\'), std::string::npos);
    K_HANDLE f = K_CreateFileA(cp932Name.c_str(), K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    WriteAll(f, "sjis");
    K_CloseHandle(f);
    EXPECT_EQ(krtest::ReadFileBytes(dir.path() + "/" + utf8Name), "sjis");
    // A name with no Shift-JIS spelling is left out of finds.
    krtest::WriteFileBytes(dir.path() + "/한국.txt", "k");

    K_WIN32_FIND_DATAA data;
    K_HANDLE find = K_FindFirstFileA("*.txt", &data);
    ASSERT_NE(find, K_INVALID_HANDLE_VALUE);
    std::vector<std::string> names{data.fileName};
    while (K_FindNextFileA(find, &data)) names.push_back(data.fileName);
    K_FindClose(find);
    EXPECT_EQ(names, std::vector<std::string>{cp932Name});

    // The found name opens the file again.
    f = K_CreateFileA(names[0].c_str(), K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadSome(f, 10), "sjis");
    K_CloseHandle(f);
}

std::vector<std::string> FindAll(const std::string& pattern, std::vector<K_WIN32_FIND_DATAA>* all = nullptr) {
    std::vector<std::string> names;
    K_WIN32_FIND_DATAA data;
    K_HANDLE find = K_FindFirstFileA(pattern.c_str(), &data);
    if (find == K_INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(data.fileName);
        if (all) all->push_back(data);
    } while (K_FindNextFileA(find, &data));
    EXPECT_FALSE(K_FindNextFileA(find, &data));
    EXPECT_TRUE(K_FindClose(find));
    EXPECT_FALSE(K_FindClose(find));
    return names;
}

using Names = std::vector<std::string>;

TEST(KernelFind, PatternsDotEntriesOrderAndData) {
    krtest::ScratchDir dir;
    krtest::WriteFileBytes(dir.path() + "/b.txt", "12345");
    krtest::WriteFileBytes(dir.path() + "/A.TXT", "1");
    krtest::WriteFileBytes(dir.path() + "/c.dat", "");
    krtest::WriteFileBytes(dir.path() + "/noext", "");
    fs::create_directory(dir.path() + "/sub");
    krtest::WriteFileBytes(dir.path() + "/sub/inner.txt", "123");

    EXPECT_EQ(FindAll("*"), (Names{".", "..", "A.TXT", "b.txt", "c.dat", "noext", "sub"}));
    EXPECT_EQ(FindAll("*.*"), (Names{".", "..", "A.TXT", "b.txt", "c.dat", "noext", "sub"}));
    EXPECT_EQ(FindAll("*.txt"), (Names{"A.TXT", "b.txt"}));
    EXPECT_EQ(FindAll("*."), (Names{".", "..", "noext", "sub"}));
    EXPECT_EQ(FindAll("sub\\*"), (Names{".", "..", "inner.txt"}));
    EXPECT_EQ(FindAll("sub/INNER.TXT"), (Names{"inner.txt"}));
    EXPECT_EQ(FindAll("sub"), (Names{"sub"}));  // a directory itself, not its contents
    EXPECT_EQ(FindAll("*.png"), Names{});
    EXPECT_EQ(FindAll("missing\\*"), Names{});
    EXPECT_EQ(FindAll("sub\\"), Names{});
    EXPECT_EQ(FindAll(DriveZ(dir.path()) + "\\c.*"), (Names{"c.dat"}));

    std::vector<K_WIN32_FIND_DATAA> all;
    FindAll("*", &all);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_TRUE(all[0].fileAttributes & K_FILE_ATTRIBUTE_DIRECTORY);  // "."
    const K_WIN32_FIND_DATAA& b = all[3];
    EXPECT_STREQ(b.fileName, "b.txt");
    EXPECT_EQ(b.fileSizeLow, 5u);
    EXPECT_EQ(b.fileSizeHigh, 0u);
    EXPECT_FALSE(b.fileAttributes & K_FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(b.alternateFileName[0], 0);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/b.txt").c_str(), &st), 0);
    uint64_t expected =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ULL + st.st_mtim.tv_nsec / 100 + 116444736000000000ULL;
    EXPECT_EQ((static_cast<uint64_t>(b.lastWriteTime.high) << 32) | b.lastWriteTime.low, expected);
    EXPECT_TRUE(all[6].fileAttributes & K_FILE_ATTRIBUTE_DIRECTORY);  // "sub"
}

TEST(KernelFind, DriveRootHasNoDotEntries) {
    Names names = FindAll("Z:\\*");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 0);
    EXPECT_NE(std::count(names.begin(), names.end(), "tmp"), 0);
}

TEST(KernelFind, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*", "anything.at.all", true},
        {"*.*", "noext", true},
        {"*.*", "a.b.c", true},
        {"*.txt", "readme.TXT", true},
        {"*.txt", "a.txt.bak", false},
        {"*.txt", "a.b.txt", true},
        {"*.txt", "txt", false},
        {"*.", "noext", true},
        {"*.", "has.ext", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"??", "a", true},            // '?' may match nothing at the end
        {"file?.x", "file.x", true},  // ... or before a dot
        {"file?.x", "file12.x", false},
        {"*a*", "BANANA", true},
        {"abc", "ABC", true},
        {"abc", "abcd", false},
        {"*.t?t", "a.txt", true},
        {"*.t?t", "a.tt", false},
        {"a.*", "a", true},  // ".*" also matches no extension
        {"", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(K_MatchFindPattern(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
    // Shift-JIS characters are whole units: one '?' matches one of them.
    std::string sjis = krtest::Utf8ToCp932("表.bmp");
    EXPECT_TRUE(K_MatchFindPattern("?.bmp", sjis.c_str()));
    EXPECT_TRUE(K_MatchFindPattern(krtest::Utf8ToCp932("表*").c_str(), sjis.c_str()));
    EXPECT_FALSE(K_MatchFindPattern("??.bmp", krtest::Utf8ToCp932("表示a.bmp").c_str()));
}

TEST(KernelDirectory, CurrentDirectoryRoundTrip) {
    krtest::ScratchDir dir;
    std::string expected = DriveZ(dir.path());
    char buffer[K_MAX_PATH];
    uint32_t length = K_GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer), expected);
    EXPECT_EQ(length, expected.size());
    // Too small: the size needed, terminator included.
    char small[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(K_GetCurrentDirectoryA(sizeof small, small), expected.size() + 1);
    EXPECT_EQ(K_GetCurrentDirectoryA(static_cast<uint32_t>(expected.size()), buffer), expected.size() + 1);

    const std::string sub = krtest::Utf8ToCp932("表示");
    ASSERT_TRUE(K_CreateDirectoryA(sub.c_str(), nullptr));
    ASSERT_TRUE(K_SetCurrentDirectoryA(sub.c_str()));
    EXPECT_EQ(fs::current_path().string(), dir.path() + "/表示");
    K_GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer), expected + "\\" + sub);
    ASSERT_TRUE(K_SetCurrentDirectoryA(".."));
    K_GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer), expected);

    ASSERT_TRUE(K_SetCurrentDirectoryA("Z:\\"));
    K_GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_STREQ(buffer, "Z:\\");
    ASSERT_TRUE(K_SetCurrentDirectoryA(expected.c_str()));
    EXPECT_EQ(fs::current_path().string(), dir.path());
    EXPECT_FALSE(K_SetCurrentDirectoryA("no such dir"));
    EXPECT_FALSE(K_SetCurrentDirectoryA("C:\\"));
    EXPECT_EQ(fs::current_path().string(), dir.path());
}

K_FILETIME Ft(uint64_t v) { return K_FILETIME{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

TEST(KernelTime, FileTimeToSystemTime) {
    struct Case {
        uint64_t value;
        K_SYSTEMTIME expected;
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
        // 2000-02-29 23:59:58.123 (a Tuesday)
        {116444736000000000ULL + 951868798ULL * 10000000ULL + 1234567ULL, {2000, 2, 2, 29, 23, 59, 58, 123}},
    };
    for (const Case& c : cases) {
        K_FILETIME ft = Ft(c.value);
        K_SYSTEMTIME st{};
        ASSERT_TRUE(K_FileTimeToSystemTime(&ft, &st));
        EXPECT_EQ(memcmp(&st, &c.expected, sizeof st), 0)
            << c.value << ": " << st.year << "-" << st.month << "-" << st.day << " dow " << st.dayOfWeek << " "
            << st.hour << ":" << st.minute << ":" << st.second << "." << st.milliseconds;
    }
    K_FILETIME huge = Ft(0x8000000000000000ULL);
    K_SYSTEMTIME st;
    EXPECT_FALSE(K_FileTimeToSystemTime(&huge, &st));
}

TEST(KernelTime, LocalTimeFollowsTimeZone) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "JST-9", 1);
    tzset();
    K_FILETIME utc = Ft(116444736000000000ULL), local{};
    ASSERT_TRUE(K_FileTimeToLocalFileTime(&utc, &local));
    uint64_t shifted = (static_cast<uint64_t>(local.high) << 32) | local.low;
    EXPECT_EQ(shifted, 116444736000000000ULL + 9ULL * 3600ULL * 10000000ULL);

    K_SYSTEMTIME now{};
    K_GetLocalTime(&now);
    std::time_t t = std::time(nullptr);
    std::tm parts;
    localtime_r(&t, &parts);
    EXPECT_EQ(now.year, parts.tm_year + 1900);
    EXPECT_EQ(now.month, parts.tm_mon + 1);
    EXPECT_EQ(now.day, parts.tm_mday);
    EXPECT_EQ(now.hour, parts.tm_hour);  // may differ only across an hour boundary
    EXPECT_LT(now.milliseconds, 1000);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace

namespace {

TEST(KernelPath, NamesMatchIgnoringCaseWhenNotSpeltExactly) {
    krtest::ScratchDir dir;
    fs::create_directories(dir.path() + "/Data/Tex");
    krtest::WriteFileBytes(dir.path() + "/Data/Tex/Face.BMP", "bmp");
    K_HANDLE f = K_CreateFileA("data\\TEX\\face.bmp", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, K_INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadSome(f, 10), "bmp");
    K_CloseHandle(f);
    EXPECT_EQ(HostOf("DATA\\tex\\FACE.bmp"), "Data/Tex/Face.BMP");
    // A new file goes into the existing folder under the caller's spelling.
    EXPECT_EQ(HostOf("data\\New.txt"), "Data/New.txt");
    EXPECT_EQ(HostOf("nothere\\x\\y"), "nothere/x/y");
    // An exact spelling always wins over a case variant.
    krtest::WriteFileBytes(dir.path() + "/Data/Tex/face.bmp", "exact");
    EXPECT_EQ(HostOf("Data\\Tex\\face.bmp"), "Data/Tex/face.bmp");
    EXPECT_EQ(HostOf("Data\\Tex\\FACE.BMP"), "Data/Tex/Face.BMP");  // first in byte order
    EXPECT_EQ(FindAll("DATA\\tex\\*.bmp"), (Names{"Face.BMP", "face.bmp"}));
}

// A case lookup or a find in a folder whose listing needs more memory than
// is left fails (the lookup like a missing name), and the process goes on.
TEST(KernelPathDeathTest, LookupsAndFindsWithoutMemoryFailInsteadOfEndingTheProcess) {
    krtest::ScratchDir dir;
    fs::create_directories(dir.path() + "/Big");
    for (int i = 0; i < 8000; ++i) {
        std::string name = std::to_string(i) + std::string(240, 'n');
        std::FILE* f = std::fopen((dir.path() + "/Big/" + name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    K_WIN32_FIND_DATAA data;
    krtest::ExpectWithLittleMemory(512 << 10, [&] {
        return K_GetFileAttributesA(("BIG\\1" + std::string(240, 'N')).c_str()) == K_INVALID_FILE_ATTRIBUTES &&
               K_FindFirstFileA("Big\\*", &data) == K_INVALID_HANDLE_VALUE;
    });
    // With the memory they take, the same lookup finds the file and the find
    // lists the folder.
    EXPECT_NE(K_GetFileAttributesA(("BIG\\1" + std::string(240, 'N')).c_str()), K_INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(FindAll("Big\\*").size(), 8002u);
}

}  // namespace

namespace {

// Lookups in a directory that has not changed for a while reuse its listing;
// any later change to the directory must still be seen.
TEST(KernelPath, CaseLookupsFollowDirectoryChanges) {
    krtest::ScratchDir dir;
    fs::create_directories(dir.path() + "/Old");
    krtest::WriteFileBytes(dir.path() + "/Old/Face.BMP", "bmp");
    // Let the directory settle so that its listing is kept.
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    EXPECT_EQ(HostOf("old\\face.bmp"), "Old/Face.BMP");
    EXPECT_EQ(HostOf("old\\other.txt"), "Old/other.txt");
    EXPECT_EQ(HostOf("OLD\\FACE.BMP"), "Old/Face.BMP");
    krtest::WriteFileBytes(dir.path() + "/Old/OTHER.TXT", "new");
    EXPECT_EQ(HostOf("old\\other.txt"), "Old/OTHER.TXT");
    fs::remove(dir.path() + "/Old/Face.BMP");
    EXPECT_EQ(HostOf("old\\face.bmp"), "Old/face.bmp");
    krtest::WriteFileBytes(dir.path() + "/Old/FACE.bmp", "again");
    krtest::WriteFileBytes(dir.path() + "/Old/Face.bmp", "again");
    EXPECT_EQ(HostOf("old\\face.BMP"), "Old/FACE.bmp");  // first in byte order
    // A file name past a missing folder keeps the caller's spelling.
    EXPECT_EQ(HostOf("old\\gone\\face.bmp"), "Old/gone/face.bmp");
}

}  // namespace

namespace {

// A name missing from a kept listing is reported absent (and not opened);
// a name created afterwards is found at once, in any case spelling.
TEST(KernelPath, AbsentNamesFromListingsFollowDirectoryChanges) {
    krtest::ScratchDir dir;
    fs::create_directories(dir.path() + "/Old");
    krtest::WriteFileBytes(dir.path() + "/Old/Face.BMP", "bmp");
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    struct Case {
        const char* path;
        bool absent;
    };
    const Case cases[] = {
        {"Old\\Face.BMP", false}, {"old\\FACE.bmp", false},
        {"Old\\face.bmp", false}, {"Old\\New.KRA", true},
        {"Old.KRA", true},        {"Old", false},
        {"Gone\\New.KRA", false},  // a directory that cannot be read as spelt proves nothing
        {"Old\\", false},         {"Old\\..", false},
        {"C:\\Old.KRA", true},    {"\\\\server\\share\\Old.KRA", true},  // no such drive, no network
    };
    for (int round = 0; round < 2; ++round)  // the second round answers from kept listings
        for (const Case& c : cases) EXPECT_EQ(c.absent, K_IsNameAbsent(c.path)) << c.path << " round " << round;

    K_HANDLE missing = K_CreateFileA("Old\\New.KRA", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(K_INVALID_HANDLE_VALUE, missing);
    bool absent = false;
    char host[4096];
    ASSERT_TRUE(K_MapPathToHostChecked("old\\NEW.kra", host, sizeof host, &absent));
    EXPECT_TRUE(absent);
    ASSERT_TRUE(K_MapPathToHostChecked("old\\face.bmp", host, sizeof host, &absent));
    EXPECT_FALSE(absent);
    ASSERT_TRUE(K_MapPathToHostChecked("old\\gone\\face.bmp", host, sizeof host, &absent));
    EXPECT_TRUE(absent);

    // Creating a name the lookup saw missing still works, and it is found at once.
    K_HANDLE made = K_CreateFileA("Old\\New.KRA", K_GENERIC_WRITE, 0, nullptr, K_CREATE_NEW, 0, nullptr);
    ASSERT_NE(K_INVALID_HANDLE_VALUE, made);
    EXPECT_TRUE(WriteAll(made, "kra"));
    K_CloseHandle(made);
    EXPECT_FALSE(K_IsNameAbsent("Old\\New.KRA"));
    EXPECT_FALSE(K_IsNameAbsent("OLD\\new.kra"));
    K_HANDLE opened = K_CreateFileA("old\\new.KRA", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(K_INVALID_HANDLE_VALUE, opened);
    EXPECT_EQ("kra", ReadSome(opened, 16));
    K_CloseHandle(opened);
    fs::remove(dir.path() + "/Old/New.KRA");
    EXPECT_TRUE(K_IsNameAbsent("Old\\New.KRA"));
    EXPECT_EQ(K_INVALID_HANDLE_VALUE,
              K_CreateFileA("Old\\New.KRA", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr));
}

}  // namespace

namespace {

// Whether this machine can watch directories (inotify and the mount table);
// without it every check stats the directory and nothing is trusted.
bool WatchingAvailable() {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return access("/proc/self/mountinfo", R_OK) == 0;
}

// Answers taken from watched listings follow every change that can put a
// name into a directory at once: a new file, the directory or one above it
// renamed away with another put in its place, two directories swapped.
TEST(KernelPath, WatchedListingsSeeNewNamesAtOnce) {
    krtest::ScratchDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> change;
    };
    auto make = [](const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        krtest::WriteFileBytes(path, bytes);
    };
    const Case cases[] = {
        {"new file", [&](const std::string& r) { make(r + "/top/mid/new.kra", "a"); }},
        {"folder above replaced",
         [&](const std::string& r) {
             fs::rename(r + "/top", r + "/top_old");
             make(r + "/top/mid/NEW.KRA", "a");
         }},
        {"folder replaced",
         [&](const std::string& r) {
             make(r + "/top/other/New.Kra", "a");
             fs::rename(r + "/top/mid", r + "/top/mid_old");
             fs::rename(r + "/top/other", r + "/top/mid");
         }},
        {"folders swapped",
         [&](const std::string& r) {
             make(r + "/spare/mid/NEW.KRA", "a");
             ASSERT_EQ(0, renameat2(AT_FDCWD, (r + "/spare").c_str(), AT_FDCWD, (r + "/top").c_str(), RENAME_EXCHANGE));
         }},
    };
    std::vector<std::string> roots;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string root = dir.path() + "/case" + std::to_string(i);
        make(root + "/top/mid/keep.bin", "k");
        fs::create_directories(root + "/spare/mid");
        roots.push_back(root);
    }
    struct timespec pause = {0, 200000000};  // settled directories keep their listings
    nanosleep(&pause, nullptr);
    const bool watching = WatchingAvailable();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string mid = DriveZ(roots[i]) + "\\top\\mid";
        const std::string name = mid + "\\New.KRA";
        for (int round = 0; round < 2; ++round) {
            K_BeginNameChecks();
            EXPECT_TRUE(K_IsNameAbsent(name.c_str())) << cases[i].name;
            EXPECT_FALSE(K_IsNameAbsent((mid + "\\KEEP.BIN").c_str())) << cases[i].name;
            K_EndNameChecks();
        }
        if (watching) {
            EXPECT_TRUE(K_IsDirectoryWatched(mid.c_str())) << cases[i].name;
        }
        cases[i].change(roots[i]);
        K_BeginNameChecks();
        EXPECT_FALSE(K_IsNameAbsent(name.c_str())) << cases[i].name;
        K_EndNameChecks();
        EXPECT_FALSE(K_IsNameAbsent(name.c_str())) << cases[i].name;
    }
}

// The folder "top" (holding keep.bin) of dir, left long enough that its
// listing is kept: its library path.
std::string SettledTopFolder(const krtest::ScratchDir& dir) {
    krtest::WriteFileBytes(dir.path() + "/top/keep.bin", "k");
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    return DriveZ(dir.path()) + "\\top";
}

// Names made or removed in a watched folder keep its listing trusted, and
// every name made is seen at once, also past the many a listing takes in
// before it is read afresh.
TEST(KernelPath, ChangesInAWatchedFolderAreTakenInWithoutLosingTrust) {
    if (!WatchingAvailable()) GTEST_SKIP() << "no inotify here: folders are looked at each time";
    krtest::ScratchDir dir;
    const std::string top = SettledTopFolder(dir);
    EXPECT_TRUE(K_IsNameAbsent((top + "\\New.KRA").c_str()));
    ASSERT_TRUE(K_IsDirectoryWatched(top.c_str()));
    krtest::WriteFileBytes(dir.path() + "/top/other.tmp", "o");
    fs::remove(dir.path() + "/top/keep.bin");
    EXPECT_TRUE(K_IsNameAbsent((top + "\\New.KRA").c_str()));
    EXPECT_FALSE(K_IsNameAbsent((top + "\\OTHER.TMP").c_str()));
    EXPECT_TRUE(K_IsDirectoryWatched(top.c_str()));
    krtest::WriteFileBytes(dir.path() + "/top/NEW.kra", "n");
    EXPECT_FALSE(K_IsNameAbsent((top + "\\New.KRA").c_str()));
    fs::rename(dir.path() + "/top/NEW.kra", dir.path() + "/top/moved.kra");
    EXPECT_FALSE(K_IsNameAbsent((top + "\\Moved.KRA").c_str()));
    for (int i = 0; i < 300; ++i)
        krtest::WriteFileBytes(dir.path() + "/top/a-rather-long-name-of-a-scratch-file-" + std::to_string(i), "x");
    krtest::WriteFileBytes(dir.path() + "/top/late.kra", "l");
    EXPECT_FALSE(K_IsNameAbsent((top + "\\LATE.KRA").c_str()));
    EXPECT_FALSE(K_IsNameAbsent((top + "\\a-rather-long-name-of-a-scratch-file-7").c_str()));
    EXPECT_TRUE(K_IsNameAbsent((top + "\\New.KRA").c_str()));
    // A folder changed just before it is read is under watch at once.
    krtest::WriteFileBytes(dir.path() + "/top/fresh/keep.bin", "k");
    EXPECT_TRUE(K_IsNameAbsent((top + "\\fresh\\none.kra").c_str()));
    EXPECT_TRUE(K_IsDirectoryWatched((top + "\\fresh").c_str()));
    krtest::WriteFileBytes(dir.path() + "/top/fresh/none.kra", "n");
    EXPECT_FALSE(K_IsNameAbsent((top + "\\fresh\\none.kra").c_str()));
}

// Below a folder that is missing in every case nothing exists; a folder that
// exists in another case, or appears, is not taken for missing.
TEST(KernelPath, NamesUnderMissingFoldersAreAbsentUntilTheFolderAppears) {
    if (!WatchingAvailable()) GTEST_SKIP() << "no inotify here: missing folders are looked at each time";
    krtest::ScratchDir dir;
    krtest::WriteFileBytes(dir.path() + "/top/keep.bin", "k");
    fs::create_directories(dir.path() + "/top/Other");
    krtest::WriteFileBytes(dir.path() + "/top/Other/a.bmp", "a");
    struct timespec pause = {0, 200000000};  // settled directories keep their listings
    nanosleep(&pause, nullptr);
    const std::string top = DriveZ(dir.path()) + "\\top";
    EXPECT_TRUE(K_IsNameAbsent((top + "\\none.kra").c_str()));
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(K_IsNameAbsent((top + "\\misc\\deeper\\a.bmp").c_str())) << round;
        EXPECT_FALSE(K_IsNameAbsent((top + "\\other\\a.bmp").c_str())) << round;  // "Other" on disk
    }
    krtest::WriteFileBytes(dir.path() + "/top/misc/deeper/a.bmp", "a");
    EXPECT_FALSE(K_IsNameAbsent((top + "\\misc\\deeper\\a.bmp").c_str()));
}

// A watched listing answers an open of a missing name without the disk, and
// never keeps a name made since, in any case, from opening.
TEST(KernelPath, OpensTrustWatchedListingsOnlyForMissingNames) {
    if (!WatchingAvailable()) GTEST_SKIP() << "no inotify here: folders are looked at each time";
    krtest::ScratchDir dir;
    const std::string top = SettledTopFolder(dir);
    auto opens = [](const std::string& name) {
        K_HANDLE f =
            K_CreateFileA(name.c_str(), K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, 0, nullptr);
        if (f == K_INVALID_HANDLE_VALUE) return false;
        K_CloseHandle(f);
        return true;
    };
    EXPECT_FALSE(K_IsNameKnownAbsent((top + "\\late.bin").c_str()));  // not watched yet
    EXPECT_TRUE(K_IsNameAbsent((top + "\\late.bin").c_str()));
    for (const char* missing : {"\\late.bin", "\\misc\\late.bin"}) {
        EXPECT_TRUE(K_IsNameKnownAbsent((top + missing).c_str())) << missing;
        EXPECT_FALSE(opens(top + missing)) << missing;
        EXPECT_EQ(K_GetLastError(), K_ERROR_FILE_NOT_FOUND) << missing;
    }
    EXPECT_FALSE(K_IsNameKnownAbsent((top + "\\KEEP.BIN").c_str()));
    EXPECT_TRUE(opens(top + "\\KEEP.BIN"));
    krtest::WriteFileBytes(dir.path() + "/top/Late.BIN", "l");
    krtest::WriteFileBytes(dir.path() + "/top/misc/late.bin", "l");
    for (const char* made : {"\\late.bin", "\\misc\\late.bin"}) {
        EXPECT_FALSE(K_IsNameKnownAbsent((top + made).c_str())) << made;
        EXPECT_TRUE(opens(top + made)) << made;
    }
}

// A listing reached through a symbolic link is never trusted, and a link
// pointed elsewhere is followed at once.
TEST(KernelPath, LinkedFoldersAreCheckedEveryTime) {
    krtest::ScratchDir dir;
    fs::create_directories(dir.path() + "/one");
    fs::create_directories(dir.path() + "/two");
    krtest::WriteFileBytes(dir.path() + "/two/A.KRA", "a");
    fs::create_directory_symlink(dir.path() + "/one", dir.path() + "/link");
    struct timespec pause = {0, 200000000};
    nanosleep(&pause, nullptr);
    const std::string linked = DriveZ(dir.path()) + "\\link";
    EXPECT_TRUE(K_IsNameAbsent((linked + "\\a.kra").c_str()));
    EXPECT_TRUE(K_IsNameAbsent((linked + "\\a.kra").c_str()));
    EXPECT_FALSE(K_IsDirectoryWatched(linked.c_str()));
    fs::remove(dir.path() + "/link");
    fs::create_directory_symlink(dir.path() + "/two", dir.path() + "/link");
    EXPECT_FALSE(K_IsNameAbsent((linked + "\\a.kra").c_str()));
}

// Opening reads the size with the open; names that exist only in another
// case still open.
TEST(KernelFile, SizedOpenGivesTheSizeAsOpened) {
    krtest::ScratchDir dir;
    krtest::WriteFileBytes(dir.path() + "/Sized.BIN", "0123456789");
    for (const char* name : {"Sized.BIN", "sized.bin"}) {
        uint64_t size = 0;
        K_HANDLE f =
            K_CreateFileSizedA(name, K_GENERIC_READ, K_FILE_SHARE_READ, nullptr, K_OPEN_EXISTING, 0, nullptr, &size);
        ASSERT_NE(f, K_INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(size, 10u) << name;
        EXPECT_EQ(K_GetFileSize(f, nullptr), 10u) << name;
        K_CloseHandle(f);
    }
    uint64_t size = 77;
    EXPECT_EQ(K_INVALID_HANDLE_VALUE,
              K_CreateFileSizedA("gone.bin", K_GENERIC_READ, 0, nullptr, K_OPEN_EXISTING, 0, nullptr, &size));
    EXPECT_EQ(size, 77u);
}

}  // namespace
