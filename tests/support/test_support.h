// Helpers shared by the test programs.
#pragma once
#include <cstdint>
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

// PNG files of 0xRRGGBB pixels, rows top to bottom.
bool WritePngRgb(const std::string& path, const std::vector<uint32_t>& rgb, int w, int h);
bool ReadPngRgb(const std::string& path, std::vector<uint32_t>* rgb, int* w, int* h);

// Root of the source tree (KRLIB_SOURCE_DIR from the test environment).
std::string SourceDir();

// The shared real-world corpus folder, or "" when it is absent.
std::string CorpusDir();

}  // namespace krtest
