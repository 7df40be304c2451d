// krarc: packs a directory tree into a KRA archive, lists and extracts one.
// Errors are thrown as std::runtime_error with a message for the user;
// RunKrarc exits 2 for a bad command line and 1 for a failed command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace krarc {

struct PackOptions {
    int version = 4;          // 0 to 4
    std::string key;          // "" for the built-in key
    bool compress = true;     // LZ where it pays (versions 2 and up)
    uint32_t codePage = 932;  // of the names in the archive
};

// The archive image of the tree under dir, scrambled and ready to write.
std::vector<uint8_t> PackDirectory(const std::filesystem::path& dir, const PackOptions& options);
void PackToFile(const std::filesystem::path& dir, const std::filesystem::path& out, const PackOptions& options);

struct ListedEntry {
    std::string path;  // UTF-8, '/' between components
    bool isDirectory = false;
    uint32_t size = 0;
    uint32_t storedSize = 0xFFFFFFFFu;  // LZ block size, 0xFFFFFFFF when stored as is
};
std::vector<ListedEntry> ListArchive(const std::filesystem::path& archive, const std::string& key,
                                     uint32_t codePage = 932);
// Refuses to write over an existing file unless overwrite is set; nothing
// is written when any file is in the way or does not decode.
void ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& dir, const std::string& key,
                    uint32_t codePage = 932, bool overwrite = false);

// Opens the archive (which checks every table) and reads every file,
// decoding each LZ block; throws naming the first inconsistency.
struct VerifySummary {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t bytes = 0;  // decoded
};
VerifySummary VerifyArchive(const std::filesystem::path& archive, const std::string& key, uint32_t codePage = 932);

// Name conversion between the file system's UTF-8 and a code page.
std::string Utf8ToCodePage(const std::string& utf8, uint32_t codePage);
std::string CodePageToUtf8(const std::string& text, uint32_t codePage);

int RunKrarc(int argc, char** argv);

}  // namespace krarc
