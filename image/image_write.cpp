// Writing pictures: 24-bit PNG (libpng, into memory) and 24-bit BMP files
// from rows of 0xRRGGBB pixels. The file goes through the platform's file
// calls, so library paths (drive letters, CP932 names) work as for reading.
// libpng's errors jump back to the setjmp below; the code between keeps only
// plain data and one MemAlloc block that is freed on both roads.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "image/image.h"
#include "platform/kernel/kernel.h"

namespace {

// Growing output buffer that both encoders fill. It starts zeroed, with no block and capacity 0;
// WriteRgbImageFile owns it and frees the block whether or not the encoder succeeded.
struct ByteSink {
    uint8_t* bytes;  // MemAlloc block
    size_t size, capacity;
    // Stays set once growth has failed, so Append refuses all later data and the output can't
    // continue after a gap.
    bool failed;
};

bool Append(ByteSink* sink, const void* data, size_t n) {
    if (sink->failed) return false;
    if (sink->size + n > sink->capacity) {
        // Capacity starts at 65536 and doubles: 70000 bytes into an empty sink make a 131072-byte
        // block. The limit below keeps the size within the int passed to MEM_REALLOC; with powers
        // of two the largest block is 1 GiB.
        size_t want = sink->capacity ? sink->capacity * 2 : 65536;
        while (want < sink->size + n) want *= 2;
        if (want > 0x7FFFFFFF) {
            sink->failed = true;
            return false;
        }
        // Held apart from sink->bytes, so a failed call doesn't overwrite the pointer that
        // WriteRgbImageFile still has to free.
        void* grown = MEM_REALLOC(sink->bytes, static_cast<int>(want));
        if (!grown) {
            sink->failed = true;
            return false;
        }
        sink->bytes = static_cast<uint8_t*>(grown);
        sink->capacity = want;
    }
    std::memcpy(sink->bytes + sink->size, data, n);
    sink->size += n;
    return true;
}

// png_error does not return: it calls PngWriteError, which jumps to the setjmp in EncodePng.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    if (!Append(static_cast<ByteSink*>(png_get_io_ptr(png)), data, length)) png_error(png, "Write Error");
}
void PngFlush(png_structp) {}
void PngWriteError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWriteWarning(png_structp, png_const_charp) {}

bool EncodePng(ByteSink* sink, const uint32_t* rgb, int width, int height, uint8_t* row) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteError, PngWriteWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // An error in any libpng call below lands here. png and info are set before setjmp and not
    // changed until they are destroyed, so both are still valid after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, PngWrite, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = rgb[static_cast<size_t>(y) * width + x];
            row[x * 3] = static_cast<uint8_t>(p >> 16);
            row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(p);
        }
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Stores the low bytes of v, lowest first, whatever the host's byte order: v = 24 with bytes = 2
// gives 0x18, 0x00.
void PutLe(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool EncodeBmp(ByteSink* sink, const uint32_t* rgb, int width, int height, uint8_t* row) {
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, rounded to 16. At the
    // caller's limit of 32768 x 32768 the pixel bytes are 3221225472, which still fits 32 bits
    // unsigned.
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    const uint32_t pixelBytes = rowBytes * static_cast<uint32_t>(height);
    uint8_t head[54] = {'B', 'M'};
    PutLe(head + 2, 54 + pixelBytes, 4);
    PutLe(head + 10, 54, 4);
    PutLe(head + 14, 40, 4);
    PutLe(head + 18, static_cast<uint32_t>(width), 4);
    PutLe(head + 22, static_cast<uint32_t>(height), 4);  // bottom row first
    PutLe(head + 26, 1, 2);
    PutLe(head + 28, 24, 2);
    PutLe(head + 34, pixelBytes, 4);
    if (!Append(sink, head, sizeof head)) return false;
    // Clearing once is enough for the padding, because the loop writes only the first width * 3
    // bytes of the row.
    std::memset(row, 0, rowBytes);
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = rgb[static_cast<size_t>(y) * width + x];
            row[x * 3] = static_cast<uint8_t>(p);
            row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(p >> 16);
        }
        if (!Append(sink, row, rowBytes)) return false;
    }
    return true;
}

}  // namespace

int WriteRgbImageFile(const char* path, int format, const uint32_t* rgb, int width, int height) {
    if (!path || !rgb || width <= 0 || height <= 0 || width > 32768 || height > 32768) return -1;
    // The 4 spare bytes cover the BMP row padding, which is at most 3.
    uint8_t* row = static_cast<uint8_t*>(MEM_ALLOC(width * 3 + 4));
    if (!row) return -1;
    ByteSink sink{};
    // Any format other than IMAGE_FILE_PNG is written as BMP.
    const bool encoded = format == IMAGE_FILE_PNG ? EncodePng(&sink, rgb, width, height, row)
                                                  : EncodeBmp(&sink, rgb, width, height, row);
    MemFree(row);
    int result = -1;
    // The file is created only after the whole picture is encoded in memory, so a failed encoding
    // leaves an existing file untouched.
    if (encoded && !sink.failed) {
        K_HANDLE file =
            K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, K_FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != K_INVALID_HANDLE_VALUE) {
            uint32_t written = 0;
            if (K_WriteFile(file, sink.bytes, static_cast<uint32_t>(sink.size), &written, nullptr) &&
                written == sink.size)
                result = 0;
            K_CloseHandle(file);
        }
    }
    MemFree(sink.bytes);
    return result;
}
