// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krtest {

// Creates a fresh empty directory under the system temp folder, makes it the
// current directory for the lifetime of the object and removes it afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// Code page conversion for comparing the library's CP932 texts.
std::string Cp932ToUtf8(const std::string& cp932);
std::string Utf8ToCp932(const std::string& utf8);

// "Log.txt" of the current directory, decoded from CP932 to UTF-8, with its
// CR LF line ends kept.
std::string ReadLogUtf8(const std::string& dir = ".");

// The log's lines with their "<ms>:" prefix removed and CR LF stripped.
std::vector<std::string> LogLinesWithoutTime(const std::string& dir = ".");

// A 24-bit BMP (bottom row first, rows padded to 4 bytes) of w x h pixels;
// pixel(x, y) gives 0xRRGGBB, y from the top.
std::string Bmp24(int w, int h, const std::function<uint32_t(int x, int y)>& pixel);

// PNG files of 0xRRGGBB pixels, rows top to bottom.
bool WritePngRgb(const std::string& path, const std::vector<uint32_t>& rgb, int w, int h);
bool ReadPngRgb(const std::string& path, std::vector<uint32_t>* rgb, int* w, int* h);

// Pictures of the software device are compared exactly. Run with
// KRLIB_DEVICE=opengl, the OpenGL device draws them: its rasteriser places
// edges by its own rule and rounds blends and filters its own way, so its
// pictures count as equal when no channel is more than 2 levels off on at
// least 99.5 % of the pixels.
bool ExactDevice();
// What drew, by a run's log (Log.txt as UTF-8): the software device when
// KRLIB_DEVICE does not ask for OpenGL; otherwise OpenGL, the software
// device the library fell back to, or neither named (a fault).
enum class DeviceThatDrew { Software, OpenGL, FellBack, Unknown };
DeviceThatDrew DeviceInLog(const std::string& log);

// The pictures (0xRRGGBB, same size, rows of width pixels) as equal as the
// device allows; when they are not, the counts and the first pixels that
// differ.
// ties: pixels beyond the 0.5 % that another device may place differently
// where the picture has exact ties (each caller says which).
::testing::AssertionResult PicturesMatch(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                                         int width = 1, size_t ties = 0);

// Limits the process's address space to what it uses now plus extra bytes,
// so that larger allocations fail (for tests run in a child process).
void LimitAddressSpaceToCurrentPlus(size_t extra);

// Runs check in a child process limited to its current address space plus
// extra bytes: the test fails unless check returns true and the child ends
// normally (an allocation that ends the process fails it). Skipped under the
// sanitizers, which reserve the address space themselves.
void ExpectWithLittleMemory(size_t extra, const std::function<bool()>& check);

// Root of the source tree (KRLIB_SOURCE_DIR from the test environment, else
// the tree the tests were built from).
std::string SourceDir();

// The shared real-world corpus folder (KRLIB_CORPUS_DIR, or ../shared/corpus
// beside the source tree), or "" when it is absent.
std::string CorpusDir();

// Folders of real model and image files, laid out alike (x/, mqo/, pmd/,
// vmd/, bmp/, png/, jpg/, tga/, dds/): the small set in tests/data, always
// there, then the corpus when it is present.
struct RealFileFolder {
    std::string root;
    bool corpus;
};
std::vector<RealFileFolder> RealFileFolders();

// The regular files under root/sub, at any depth, whose extension is one of
// extensions (lower case, with the dot; matched without regard to case),
// sorted. Empty when root/sub does not exist.
std::vector<std::string> FilesUnder(const std::string& root, const std::string& sub,
                                    const std::vector<std::string>& extensions);

// root/relative in the first real-file folder that has it, or "".
std::string FindRealFile(const std::string& relative);

// Runs this test program again with --gtest_filter=filter and the
// environment plus `variables` ("NAME=value", each replacing a variable of
// that name), and waits for it: its exit status, -2 when it could not be
// started, -3 when it did not exit normally.
int RunSelf(const std::string& filter, const std::vector<std::string>& variables);

}  // namespace krtest
