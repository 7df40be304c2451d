// PNG reader over libpng with a read function of our own over the stream.
// libpng's errors jump back here; the code between setjmp and the jump
// keeps only plain data, so no destructor is skipped.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "platform/kernel/kernel.h"

namespace {

struct PngSource {
    const StreamDataOps* ops;
    StreamValue data;
    int64_t left;  // bytes available, taken once at set-up
};

void PngRead(png_structp png, png_bytep buffer, png_size_t length) {
    PngSource* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (static_cast<int64_t>(length) > src->left) png_error(png, "Read Error");
    if (length == 0) return;
    int got = src->ops->read(buffer, 1, static_cast<int>(length), src->data);
    if (got != static_cast<int>(length)) png_error(png, "Read Error");
    src->left -= static_cast<int64_t>(length);
}

void PngMessage(const char* kind, png_const_charp message) {
    char text[320];
    std::snprintf(text, sizeof(text), "libpng %s: %s\n", kind, message ? message : "");
    K_OutputDebugStringA(text);
}

void PngError(png_structp png, png_const_charp message) {
    PngMessage("error", message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp message) { PngMessage("warning", message); }

// Deflate expands at most about 1032 times, so no chunk and no image row can
// need more than that many times the bytes the file holds: chunk buffers and
// the image's sides are bounded by it (and by the library's largest image)
// before libpng makes a buffer of what a header claims. The text, profile and
// palette-suggestion chunks, which the library has no use for, are skipped
// unread, since libpng only warns about an oversized one and then makes it.
void SetPngLimits(png_structp png, int64_t bytesPresent) {
    constexpr int64_t kInflateRatio = 1032;
    const int64_t inflated = std::min<int64_t>(IMAGE_MAX_BYTES, (bytesPresent + 1) * kInflateRatio);
    png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(inflated));
    // A row is at least one filter byte; eight 1-bit pixels share a byte.
    const int64_t height = inflated;
    const int64_t width = std::min<int64_t>(IMAGE_MAX_BYTES, inflated * 8);
    png_set_user_limits(png, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height));
    static const png_byte kUnusedChunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, 6);
}

}  // namespace

int ReadPngImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    PngSource src;
    src.ops = ops;
    src.data = data;
    int start = ops->tell(data);
    if (ops->seek(data, 0, 2) != 0) return -1;
    int end = ops->tell(data);
    if (ops->seek(data, start, 0) != 0) return -1;
    src.left = end > start ? end - start : 0;

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr) return -1;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -1;
    }
    uint8_t* volatile out = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (out) MemFree(out);
        if (rows) MemFree(rows);
        return -1;
    }
    png_set_read_fn(png, &src, PngRead);
    png_set_sig_bytes(png, 0);
    SetPngLimits(png, src.left);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    png_set_strip_16(png);
    png_set_packing(png);
    png_set_packswap(png);
    const bool expand = (colorType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8) || png_get_valid(png, info, PNG_INFO_tRNS);
    if (expand) png_set_expand(png);
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_size_t rowBytes = png_get_rowbytes(png, info);
    const int channels = png_get_channels(png, info);
    const int64_t size = static_cast<int64_t>(rowBytes) * height;
    if (width == 0 || height == 0 || size <= 0 || size > IMAGE_MAX_BYTES || rowBytes > 0x7FFFFFFF) {
        png_destroy_read_struct(&png, &info, nullptr);
        return -1;
    }
    out = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(size)));
    rows = static_cast<png_bytep*>(MEM_ALLOC(static_cast<int>(sizeof(png_bytep) * height)));
    if (out == nullptr || rows == nullptr) png_error(png, "Out of memory");
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out + static_cast<int64_t>(y) * rowBytes;
    png_read_image(png, rows);
    png_read_end(png, info);

    PixelFormat& f = image->Format;
    if (colorType == PNG_COLOR_TYPE_PALETTE && !expand) {
        MakePaletteFormat(&f);
        png_colorp palette = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &palette, &count) != 0 && palette != nullptr) {
            if (count > 256) count = 256;
            for (int i = 0; i < count; ++i) {
                f.Palette[i].Blue = palette[i].blue;
                f.Palette[i].Green = palette[i].green;
                f.Palette[i].Red = palette[i].red;
                f.Palette[i].Reserved = 0;
            }
        }
    } else if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        if (rowBytes / 2 < width) {
            MakeGreyFormat(&f);
        } else {
            // Grey and alpha: the grey byte stands for all three channels, the alpha byte is carried unused.
            MakeMaskFormat(&f, 16, 0xFF, 0xFF, 0xFF, 0);
            f.PadMask = 0xFF00;
        }
    } else {
        MakeRgb24Format(&f);
        if (channels == 4) {
            f.BitDepth = 32;
            f.PixelBytes = 4;
            f.AlphaBits = 8;
            f.AlphaShift = 24;
            f.AlphaMask = 0xFF000000u;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    MemFree(rows);
    image->Width = static_cast<int32_t>(width);
    image->Height = static_cast<int32_t>(height);
    image->Pitch = static_cast<int32_t>(rowBytes);
    image->Pixels = out;
    return 0;
}
