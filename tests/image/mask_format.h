// A pixel format made from its depth and channel masks, for the image tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "image/image.h"

namespace imagetest {

inline PixelFormat Mask(int depth, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    PixelFormat f;
    std::memset(&f, 0, sizeof(f));
    MakeMaskFormat(&f, depth, r, g, b, a);
    return f;
}

}  // namespace imagetest
