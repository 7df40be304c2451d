// A KRA image from arbitrary bytes: opening it, walking every directory,
// searching and reading every file must stay inside the image and the
// tables, and closing it must give the caller its bytes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file/file.h"
#include "fuzz/kra_fuzz_image.h"

namespace {

// Opens the input as an archive in memory, walks its directories and aborts when a rule is broken.
// Walk collects the entries of a directory first and visits them afterwards, reading files and
// calling itself for subdirectories. g_Budget is shared by the whole recursion and set anew before
// each walk from the root, so it caps the entries visited whatever the shape of the tree.
int g_Budget;

void Walk(KraArchive* a, const std::string& dir, int depth) {
    if (depth > 8) return;
    KraSearch search;
    FileFindInfo info;
    std::string pattern = dir + "*";
    if (KraFindFirst(&search, a, pattern.c_str(), &info) != 0) return;
    std::vector<std::pair<std::string, bool>> entries;
    do {
        // In a do-while loop, continue jumps to the condition, so KraFindNext still moves on to
        // the next entry.
        if (std::strcmp(info.name, ".") == 0 || std::strcmp(info.name, "..") == 0) continue;
        entries.push_back({info.name, info.isDirectory != 0});
    } while (KraFindNext(&search, &info) == 0 && entries.size() < 64);
    for (const auto& [name, isDirectory] : entries) {
        if (--g_Budget < 0) return;
        std::string path = dir + name;
        if (isDirectory) {
            Walk(a, path + "\\", depth + 1);
            continue;
        }
        KraFileEntry e;
        if (KraFindFileEntry(path.c_str(), a, &e) != 0) continue;
        if (e.dataSize > (8u << 20)) continue;
        KraFile f;
        if (KraFileOpen(&f, a, path.c_str()) != 0) continue;
        // One byte more than the entry claims, so the first read asks for more than the file
        // holds.
        std::vector<uint8_t> buffer(e.dataSize + 1);
        KraFileRead(&f, buffer.data(), static_cast<int>(buffer.size()));
        KraFileSeek(&f, -3, 2);
        KraFileRead(&f, buffer.data(), 16);
        KraFileClose(&f);
        int position = 0, size = 0;
        if (KraGetFileInfo(a, path.c_str(), &position, &size) == 0 &&
            static_cast<int64_t>(position) + size > a->imageSize)
            std::abort();
    }
    KraChangeDir(a, dir.empty() ? "\\" : dir.c_str(), 1, nullptr);
    KraChangeDir(a, "..", 1, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4 << 20)) return 0;
    std::vector<uint8_t> image = fuzz::KraImage(data, size);
    const std::vector<uint8_t> original = image;
    KraArchive a{};
    if (OpenKraFromMemory(&a, image.data(), static_cast<int>(image.size()), nullptr) == 0) {
        g_Budget = 256;
        Walk(&a, "", 0);
        CloseKra(&a);
    }
    if (image != original) std::abort();
    return 0;
}
