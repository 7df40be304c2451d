// Pieces the model reader fuzz targets share.
#pragma once

#include <cstdint>
#include <cstring>

#include "model/model.h"
#include "model/read_model.h"

namespace fuzz {

// What the load entry hands a reader for an image of size bytes.
inline ReadModelFileInfo FileInfo(const std::uint8_t* image, size_t size, const char* path) {
    ReadModelFileInfo info{};
    info.data = image;
    info.size = static_cast<std::int32_t>(size);
    info.filePath = path;
    info.name = "fuzz";
    info.directory = "";
    return info;
}

// The largest key frame of a VMD image (keys inside it only), so targets can
// skip motions that only cost time and memory.
inline std::uint32_t LastVmdFrame(const std::uint8_t* d, size_t size) {
    std::uint32_t last = 0;
    size_t pos = 50;
    const size_t keySizes[3] = {111, 23, 61};
    const size_t frameAt[3] = {15, 15, 0};
    for (int s = 0; s < 3 && pos + 4 <= size; ++s) {
        std::uint32_t n;
        std::memcpy(&n, d + pos, 4);
        pos += 4;
        for (std::uint32_t k = 0; k < n && pos + keySizes[s] <= size; ++k, pos += keySizes[s]) {
            std::uint32_t f;
            std::memcpy(&f, d + pos + frameAt[s], 4);
            if (f > last) last = f;
        }
    }
    return last;
}

}  // namespace fuzz
