// The archive image the KRA fuzz targets read from their input.
#pragma once

#include <cstdint>
#include <vector>

#include "file/file.h"

namespace fuzz {

// Half of the inputs (those whose last byte is odd) are taken as
// unscrambled images and scrambled here, so that the fuzzer reaches the
// tables without learning the scramble.
inline std::vector<uint8_t> KraImage(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    if (size > 0 && (data[size - 1] & 1)) {
        uint8_t key[kKraKeySize];
        DeriveKraKey(nullptr, key);
        ScrambleKraBytes(static_cast<int>(image.size()), image.data(), 0, key);
    }
    return image;
}

}  // namespace fuzz
