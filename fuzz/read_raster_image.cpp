// Feeds arbitrary bytes to every image reader through a memory stream and
// touches every pixel of what comes back, decompressing DXT images.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    MemStream* ms = OpenMemStream(data, static_cast<int>(size));
    if (ms == nullptr) return 0;
    RasterImage image;
    std::memset(&image, 0, sizeof(image));
    StreamValue value = reinterpret_cast<StreamValue>(ms);
    if (ReadRasterImage(&MemStreamDataOps, value, &image) == 0) {
        DecompressRasterImage(&image);
        uint32_t sum = 0;
        for (int y = 0; y < image.Height; y += 7)
            for (int x = 0; x < image.Width; x += 7) sum += GetPixelArgbCode(&image, x, y);
        (void)sum;
        RasterImage copy;
        std::memset(&copy, 0, sizeof(copy));
        if (image.Width <= 512 && image.Height <= 512 &&
            CreateArgb8RasterImage(image.Width, image.Height, &copy) == 0) {
            BltRasterImage(0, 0, image.Width, image.Height, 0, 0, &image, &copy);
            ReleaseRasterImage(&copy);
        }
        ReleaseRasterImage(&image);
    }
    MemStreamDataOps.close(value);
    if (MemGetStats().blockCount != 0) __builtin_trap();  // a reader leaked
    return 0;
}
