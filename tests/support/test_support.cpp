/*
 * Gives tests a private working directory, raw file access, CP932 logs as UTF-8, images built and
 * read back as 0xRRGGBB pixels, and ways to run a check in another process. Environment variables
 * steer much of it: they choose the source and corpus folders that the file searches start from,
 * and the device setting that decides how strictly pictures are compared. That setting is read on
 * each call, so a child process started with a changed environment can judge its pictures
 * differently from its parent. The working directory and address-space limit are process-wide, so
 * they affect code outside the helper that changes them.
 */
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace krtest {

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (;;) {
        fs::path p =
            fs::temp_directory_path() / ("krlib-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns true only when it made the directory itself, so a name that is
        // already taken leads to another random number instead of a shared folder.
        if (fs::create_directory(p, ec)) {
            path_ = p.string();
            break;
        }
    }
    // The old directory must be saved before the change, because the destructor returns to it.
    // Nested instances therefore have to be destroyed in reverse order.
    previous_ = fs::current_path().string();
    fs::current_path(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Leave the directory before deleting it, so the process does not stay in a removed folder.
    // The error_code overloads keep the destructor from throwing.
    fs::current_path(previous_, ec);
    fs::remove_all(path_, ec);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

static std::string Convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    // Four output bytes per input byte leave room for the widest growth here, a one-byte
    // half-width katakana that takes three bytes in UTF-8, and for a '?' per skipped byte.
    std::string out(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        // iconv advances src and dst past what it managed to convert, so after an error src stands
        // on the offending byte. One byte is replaced and the loop resumes behind it; a sequence
        // cut off at the end of the input is handled the same way.
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
            // Keep undecodable bytes visible instead of losing the rest.
            *dst++ = '?';
            --dstLeft;
            ++src;
            --srcLeft;
        }
    }
    iconv_close(cd);
    // dstLeft is the unused tail, so this trims the buffer to the bytes written.
    out.resize(out.size() - dstLeft);
    return out;
}

std::string Cp932ToUtf8(const std::string& cp932) { return Convert("UTF-8", "CP932", cp932); }
std::string Utf8ToCp932(const std::string& utf8) { return Convert("CP932", "UTF-8", utf8); }

std::string ReadLogUtf8(const std::string& dir) { return Cp932ToUtf8(ReadFileBytes(dir + "/Log.txt")); }

std::vector<std::string> LogLinesWithoutTime(const std::string& dir) {
    std::vector<std::string> lines;
    std::istringstream in(ReadLogUtf8(dir));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        // A prefix counts as a time only if it is non-empty and all digits up to the first colon:
        // "15: text" becomes " text", while "Driver:x" stays whole.
        bool timed = colon != std::string::npos && colon > 0;
        for (size_t i = 0; timed && i < colon; ++i)
            if (line[i] < '0' || line[i] > '9') timed = false;
        lines.push_back(timed ? line.substr(colon + 1) : line);
    }
    return lines;
}

std::string Bmp24(int w, int h, const std::function<uint32_t(int x, int y)>& pixel) {
    // Rows are padded to a multiple of four bytes: w = 5 gives 15 + 3 = 18, rounded down to 16.
    const int pitch = (w * 3 + 3) & ~3;
    const int size = 54 + pitch * h;
    std::string b(static_cast<size_t>(size), '\0');
    auto put32 = [&](int at, uint32_t v) {
        // Shifting out the low byte first gives little-endian fields whatever the host's byte
        // order.
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    b[26] = 1;
    b[28] = 24;
    put32(34, static_cast<uint32_t>(pitch * h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = pixel(x, y);
            // Rows are stored bottom-up, so y = 0 lands in the last row of the file. Each pixel
            // goes in as blue, green, red.
            const size_t at = 54 + static_cast<size_t>((h - 1 - y) * pitch + x * 3);
            b[at] = static_cast<char>(c & 0xFF);
            b[at + 1] = static_cast<char>((c >> 8) & 0xFF);
            b[at + 2] = static_cast<char>((c >> 16) & 0xFF);
        }
    return b;
}

bool WritePngRgb(const std::string& path, const std::vector<uint32_t>& rgb, int w, int h) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports later errors by jumping back here, so this branch does the cleanup for all
    // the calls below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t v = rgb[static_cast<size_t>(y) * w + x];
            row[x * 3] = static_cast<png_byte>(v >> 16);
            row[x * 3 + 1] = static_cast<png_byte>(v >> 8);
            row[x * 3 + 2] = static_cast<png_byte>(v);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    return true;
}

bool ReadPngRgb(const std::string& path, std::vector<uint32_t>* rgb, int* w, int* h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return false;
    }
    // The format has to be set between the two read calls: it fixes the size of the buffer and
    // makes libpng convert other colour types to packed 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << image.message;
        return false;
    }
    *w = static_cast<int>(image.width);
    *h = static_cast<int>(image.height);
    rgb->resize(static_cast<size_t>(*w) * *h);
    for (size_t i = 0; i < rgb->size(); ++i)
        (*rgb)[i] = static_cast<uint32_t>(bytes[i * 3] << 16 | bytes[i * 3 + 1] << 8 | bytes[i * 3 + 2]);
    return true;
}

// The first field of statm is the current address space in pages. With 1000 pages of 4096 bytes
// and extra = 1048576 the limit is 5144576 bytes. The hard limit drops too, so an unprivileged
// process cannot raise it again; call this only in a process that is about to end.
void LimitAddressSpaceToCurrentPlus(size_t extra) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + extra;
    setrlimit(RLIMIT_AS, &limit);
}

void ExpectWithLittleMemory(size_t extra, const std::function<bool()>& check) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space themselves";
#else
    // The threadsafe style starts the test binary afresh for the child, which runs the test again
    // up to this statement. The limit and anything the check changes in memory stay in that child;
    // only the exit code comes back, and a crash fails the expectation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LimitAddressSpaceToCurrentPlus(extra);
            std::exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

std::string SourceDir() {
    const char* s = std::getenv("KRLIB_SOURCE_DIR");
    return s ? s : KRLIB_TEST_SOURCE_DIR;
}

std::string CorpusDir() {
    const char* env = std::getenv("KRLIB_CORPUS_DIR");
    fs::path p = env ? fs::path(env) : fs::path(SourceDir()) / ".." / "shared" / "corpus";
    std::error_code ec;
    // An empty result means there is no corpus. A variable naming a missing folder also gives
    // that, with no fall back to the default path.
    return fs::is_directory(p, ec) ? fs::canonical(p, ec).string() : std::string();
}

std::vector<RealFileFolder> RealFileFolders() {
    // The order matters: FindRealFile returns the first hit, so the test data wins over the
    // corpus.
    std::vector<RealFileFolder> folders = {{SourceDir() + "/tests/data", false}};
    std::string corpus = CorpusDir();
    if (!corpus.empty()) folders.push_back({corpus, true});
    return folders;
}

std::vector<std::string> FilesUnder(const std::string& root, const std::string& sub,
                                    const std::vector<std::string>& extensions) {
    std::vector<std::string> files;
    std::error_code ec;
    const fs::path top = fs::path(root) / sub;
    if (!fs::is_directory(top, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(top, ec)) {
        if (!entry.is_regular_file()) continue;
        std::string ext = entry.path().extension().string();
        // Only the file's extension is lowered, so callers must pass lower-case extensions with
        // the dot: ".png" also finds "A.PNG".
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
            files.push_back(entry.path().string());
    }
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string FindRealFile(const std::string& relative) {
    std::error_code ec;
    for (const RealFileFolder& folder : RealFileFolders()) {
        fs::path p = fs::path(folder.root) / relative;
        if (fs::is_regular_file(p, ec)) return p.string();
    }
    return {};
}

DeviceThatDrew DeviceInLog(const std::string& log) {
    if (ExactDevice()) return DeviceThatDrew::Software;
    // Tested before the driver line, so a log holding both counts as a fallback. The text must
    // already be UTF-8, as ReadLogUtf8 returns it.
    if (log.find("soft デバイスを使用します") != std::string::npos) return DeviceThatDrew::FellBack;
    if (log.find("Driver:OpenGL ") != std::string::npos) return DeviceThatDrew::OpenGL;
    return DeviceThatDrew::Unknown;
}

bool ExactDevice() {
    const char* device = std::getenv("KRLIB_DEVICE");
    // Anything but exactly "opengl", including an unset variable, selects exact comparison.
    return device == nullptr || std::string(device) != "opengl";
}

::testing::AssertionResult PicturesMatch(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int width,
                                         size_t ties) {
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " pixels against " << want.size();
    size_t differing = 0, beyond = 0;
    std::ostringstream first;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (differing++ < 3)
            first << std::hex << "\n  at " << std::dec << i % width << "," << i / width << std::hex << ": got "
                  << got[i] << " want " << want[i];
        // A pixel counts once in beyond, however many of its channels are more than 2 levels off.
        for (int shift = 0; shift < 24; shift += 8) {
            int d = static_cast<int>((got[i] >> shift) & 0xFF) - static_cast<int>((want[i] >> shift) & 0xFF);
            if (d > 2 || d < -2) {
                ++beyond;
                break;
            }
        }
    }
    // Otherwise up to 0.5% of the pixels may be beyond, after ties are taken off. For 640x480 that
    // is 1536: 1540 beyond passes with ties = 10 but fails with 0. The inner test keeps the
    // unsigned subtraction from wrapping.
    const bool equal = ExactDevice() ? differing == 0 : (beyond > ties ? beyond - ties : 0) * 1000 <= got.size() * 5;
    if (equal) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " of " << got.size() << " pixels differ, " << beyond
                                         << " by more than 2 levels" << first.str();
}

// Runs the tests matching filter in a new process of this same binary and returns its exit code,
// -2 if it could not be started, or -3 if it did not exit normally. Each variable must have the
// form NAME=value.
int RunSelf(const std::string& filter, const std::vector<std::string>& variables) {
    std::string exe = "/proc/self/exe", filterArg = "--gtest_filter=" + filter;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The compared prefix includes the '=', so "A=1" replaces an inherited "A=0" but leaves
        // "AB=2" alone.
        for (const std::string& v : variables)
            replaced |= entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), variables.begin(), variables.end());
    // These pointers refer to the strings inside env, so env must be complete by now and outlive
    // the spawn.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), filterArg.data(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -2;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace krtest
