// Image file readers (BMP, BGRA, TGA, DDS; JPEG and PNG live in their own
// files), the reader list and the loading calls.
#include <cstring>

#include "image/image.h"
#include "platform/gdi/gdi.h"

namespace {

// The signed reading matters for BMP heights, where a negative value means rows stored top to
// bottom, and lets the size checks catch negative sides.
inline int32_t LE32s(const uint8_t* p) { return static_cast<int32_t>(ReadLe32(p)); }

// Size of the stream (end position); leaves the position at 0.
int64_t StreamSize(const StreamDataOps* ops, StreamValue data) {
    // The last seek argument is the origin: 2 counts from the end, 0 from the start. A failed seek
    // gives -1, which the callers' minimum-size tests reject.
    if (ops->seek(data, 0, 2) != 0) return -1;
    int64_t size = ops->tell(data);
    if (ops->seek(data, 0, 0) != 0) return -1;
    return size;
}

// Reads exactly n bytes (element size 1, so a short read shows as a short count).
bool ReadExact(const StreamDataOps* ops, StreamValue data, void* buffer, int64_t n) {
    // The stream's read takes an int count, so larger sizes must be refused before the cast. A
    // negative n, from a size computed past the end of the file, fails here too.
    if (n < 0 || n > 0x7FFFFFFF) return false;
    if (n == 0) return true;
    return ops->read(buffer, 1, static_cast<int>(n), data) == static_cast<int>(n);
}

void* Alloc(int64_t size) {
    // Sizes come from file headers, so the readers in this file allocate through this bound. Zero
    // counts as a failure, so a null result covers both a bad size and a lack of memory.
    if (size <= 0 || size > IMAGE_MAX_BYTES) return nullptr;
    return MEM_ALLOC(static_cast<int>(size));
}
// For buffers in which some bytes may never be written, such as row padding or pixels that
// run-length data skips.
void* AllocZero(int64_t size) {
    if (size <= 0 || size > IMAGE_MAX_BYTES) return nullptr;
    return MEM_ALLOC_ZERO(static_cast<int>(size));
}
void FreeIf(void* p) {
    if (p) MemFree(p);
}

// ================================================================ BMP

struct BmpDecode {
    uint8_t* out;
    int64_t pitch;
    int width;
    int height;
    bool topDown;
};

inline void BmpPut(const BmpDecode& d, int64_t x, int64_t line, uint8_t v) {
    // This clipping lets the decoder follow runs and jumps past the edges without checks of its
    // own.
    if (x < 0 || x >= d.width || line < 0 || line >= d.height) return;
    int64_t row = d.topDown ? line : d.height - 1 - line;
    d.out[row * d.pitch + x] = v;
}

// RLE8 (nibbles 0) or RLE4 (nibbles 1). Runs past the image are clipped; an
// escape cut short by the end of the data fails.
bool DecodeBmpRle(const uint8_t* src, int64_t size, bool rle4, const BmpDecode& d) {
    // 64-bit positions, so that long data with many runs and jumps can't overflow them before
    // BmpPut clips.
    int64_t i = 0, x = 0, line = 0;
    while (i + 1 < size) {
        uint8_t n = src[i], v = src[i + 1];
        i += 2;
        if (n > 0) {
            // In RLE4 the two nibbles of v alternate, high one first: n = 3 with v = 0x12 writes
            // 1, 2, 1.
            for (int k = 0; k < n; ++k, ++x)
                BmpPut(d, x, line, rle4 ? static_cast<uint8_t>((k & 1) ? (v & 0xF) : (v >> 4)) : v);
            continue;
        }
        // After a zero count the second byte is an escape: 0 ends the line, 1 ends the image, 2
        // moves the position, and 3 or more announces that many literal pixels.
        if (v == 0) {
            ++line;
            x = 0;
            if (line >= d.height) return true;
        } else if (v == 1) {
            return true;
        } else if (v == 2) {
            if (i + 2 > size) return false;
            // The two bytes move right and on by whole lines. Skipped pixels keep the zero the
            // buffer was allocated with.
            x += src[i];
            line += src[i + 1];
            i += 2;
            if (line >= d.height) return true;
        } else {
            // Literal pixels are padded to an even number of bytes: 5 RLE4 pixels need 3 bytes and
            // occupy 4. Only the 3 are required to be present, so data may end without the pad
            // byte.
            int64_t bytes = rle4 ? (v + 1) / 2 : v;
            int64_t padded = (bytes + 1) & ~int64_t{1};
            if (i + bytes > size) return false;
            for (int k = 0; k < v; ++k, ++x) {
                uint8_t b = src[i + (rle4 ? k / 2 : k)];
                BmpPut(d, x, line, rle4 ? static_cast<uint8_t>((k & 1) ? (b & 0xF) : (b >> 4)) : b);
            }
            i += padded;
        }
    }
    // Data that stops without an end marker still counts as decoded.
    return true;
}

// Sets only the first count entries. Reserved becomes 0, so GetRasterPixel reports alpha 0 for
// these colours.
void CopyBmpPalette(RasterImage* image, const K_RGBQUAD* pal, int count) {
    for (int i = 0; i < count; ++i) {
        image->Format.Palette[i].Blue = pal[i].blue;
        image->Format.Palette[i].Green = pal[i].green;
        image->Format.Palette[i].Red = pal[i].red;
        image->Format.Palette[i].Reserved = 0;
    }
}

// Any other bitmap: drawn into a 24-bit top-down DIB section by the platform.
int BmpThroughDib(const uint8_t* ih, const K_RGBQUAD* palette, const uint8_t* masks, const uint8_t* bits, int width,
                  int height, RasterImage* image) {
    K_BITMAPINFO src;
    std::memset(&src, 0, sizeof(src));
    src.header.size = 40;
    src.header.width = LE32s(ih + 4);
    src.header.height = LE32s(ih + 8);
    src.header.planes = static_cast<uint16_t>(ReadLe16(ih + 12));
    src.header.bitCount = static_cast<uint16_t>(ReadLe16(ih + 14));
    src.header.compression = ReadLe32(ih + 16);
    src.header.sizeImage = ReadLe32(ih + 20);
    src.header.clrUsed = ReadLe32(ih + 32);
    // The colour area after the header holds either 4 << bitCount bytes of palette, 8 bytes for
    // 1-bit images, or the three 4-byte channel masks.
    if (src.header.bitCount <= 8) std::memcpy(src.colors, palette, sizeof(K_RGBQUAD) << src.header.bitCount);
    else std::memcpy(src.colors, masks, 12);

    K_BITMAPINFO dibInfo;
    std::memset(&dibInfo, 0, sizeof(dibInfo));
    dibInfo.header.size = 40;
    dibInfo.header.width = width;
    // A negative height makes the section top-down, so its rows can be copied in order whichever
    // way the source is stored.
    dibInfo.header.height = -height;
    dibInfo.header.planes = 1;
    dibInfo.header.bitCount = 24;
    dibInfo.header.compression = K_BI_RGB;

    K_HDC dc = K_CreateCompatibleDC(nullptr);
    void* dibBits = nullptr;
    K_HBITMAP dib = dc ? K_CreateDIBSection(dc, &dibInfo, K_DIB_RGB_COLORS, &dibBits, nullptr, 0) : nullptr;
    if (dib == nullptr) {
        if (dc) K_DeleteDC(dc);
        LogWrite("ＤＩＢの作成に失敗しました3\n");
        return -1;
    }
    K_HGDIOBJ old = K_SelectObject(dc, dib);
    int drawn = K_SetDIBitsToDevice(dc, 0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 0, 0, 0,
                                    static_cast<uint32_t>(height), bits, &src, K_DIB_RGB_COLORS);
    // The section is deselected before its bits are read and before it is deleted.
    if (old) K_SelectObject(dc, old);
    K_BITMAP bm;
    std::memset(&bm, 0, sizeof(bm));
    // bm was zeroed, so rowBytes below is a harmless 0 if this query fails.
    int ok = drawn > 0 && K_GetObjectA(dib, static_cast<int>(sizeof(bm)), &bm) != 0;
    int rowBytes = (bm.widthBytes + 3) & ~3;
    uint8_t* copy = nullptr;
    if (ok) {
        // The section's bits vanish with the bitmap, so the image needs a buffer of its own, which
        // MemFree can release.
        copy = static_cast<uint8_t*>(Alloc(static_cast<int64_t>(rowBytes) * height));
        if (copy == nullptr) {
            LogWrite("２４ビットカラー化したグラフィックを格納するメモリ領域の確保に失敗しました\n");
            ok = 0;
        } else {
            for (int y = 0; y < height; ++y)
                std::memcpy(copy + static_cast<int64_t>(y) * rowBytes,
                            static_cast<const uint8_t*>(bm.bits) + static_cast<int64_t>(y) * bm.widthBytes,
                            static_cast<size_t>(bm.widthBytes));
        }
    }
    // Both GDI objects are freed on success and on failure alike, which is why a failed copy only
    // clears ok and doesn't return at once.
    K_DeleteDC(dc);
    K_DeleteObject(dib);
    if (!ok) return -1;
    MakeRgb24Format(&image->Format);
    image->Width = width;
    image->Height = height;
    image->Pitch = rowBytes;
    image->Pixels = copy;
    return 0;
}

}  // namespace

int ReadBmpImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    int64_t fileSize = StreamSize(ops, data);
    uint8_t fh[14], ih[44];
    // StreamSize has left the position at 0, so the two headers can be read one after the other.
    if (fileSize < 14 + 44 || !ReadExact(ops, data, fh, 14) || fh[0] != 'B' || fh[1] != 'M') return -1;
    if (!ReadExact(ops, data, ih, 44)) return -1;
    const uint32_t headerSize = ReadLe32(ih);
    const int32_t width = LE32s(ih + 4);
    const int32_t rawHeight = LE32s(ih + 8);
    const int bitCount = static_cast<int>(ReadLe16(ih + 14));
    const uint32_t compression = ReadLe32(ih + 16);
    const int64_t offBits = ReadLe32(fh + 10);
    // Older (OS/2) headers lay their fields out differently.
    if (headerSize < 40 || headerSize > fileSize) return -1;
    // INT32_MIN is refused because negating it for the height would overflow.
    if (width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN) return -1;
    const int height = rawHeight < 0 ? -rawHeight : rawHeight;
    const bool topDown = rawHeight < 0;

    // Palette after the whole information header; bit-field masks at its offset 40.
    K_RGBQUAD palette[256];
    uint8_t masks[12];
    std::memset(palette, 0, sizeof(palette));
    std::memset(masks, 0, sizeof(masks));
    if (bitCount <= 8) {
        // The palette starts after the real header size, which may exceed 40.
        int64_t at = 14 + headerSize;
        int64_t want = int64_t{4} << bitCount;
        int64_t avail = fileSize - at;
        // A short file gives a short palette in whole 4-byte entries: 10 bytes left means 8 are
        // read and the other colours stay black. If the header runs past the end, want turns
        // negative and ReadExact fails.
        if (want > avail) want = avail & ~int64_t{3};
        if (ops->seek(data, static_cast<int>(at), 0) != 0 || !ReadExact(ops, data, palette, want)) return -1;
    } else if (bitCount == 16 || bitCount == 32 || compression == 3) {
        // Files without masks may end before the 12 bytes.
        int64_t want = fileSize - (14 + 40) < 12 ? fileSize - (14 + 40) : 12;
        if (ops->seek(data, 14 + 40, 0) != 0 || !ReadExact(ops, data, masks, want)) return -1;
    }

    // Ensures that at least one byte of pixel data follows, so dataSize is positive.
    if (offBits < 14 + 40 || offBits >= fileSize) return -1;
    const int64_t dataSize = fileSize - offBits;
    uint8_t* buf = static_cast<uint8_t*>(Alloc(dataSize));
    if (buf == nullptr) return -1;
    if (ops->seek(data, static_cast<int>(offBits), 0) != 0 || !ReadExact(ops, data, buf, dataSize)) {
        MemFree(buf);
        return -1;
    }
    // Bits per row are rounded up to bytes, then to a multiple of 4. Five 4-bit pixels are 20
    // bits, so 3 bytes, stored as 4; five 24-bit pixels are 15 bytes, stored as 16.
    const int64_t srcRow = ((static_cast<int64_t>(width) * bitCount + 7) / 8 + 3) & ~int64_t{3};

    if ((compression == 1 && bitCount == 8) || (compression == 2 && bitCount == 4)) {
        const bool rle4 = compression == 2;
        // RLE4 is widened to one byte per pixel, so its output pitch comes from the width and not
        // from the packed row size.
        const int64_t pitch = rle4 ? ((width + 3) & ~3) : srcRow;
        // Must start as zero: the escapes can skip pixels, which then show palette entry 0.
        uint8_t* out = static_cast<uint8_t*>(AllocZero(pitch * height));
        if (out == nullptr) {
            MemFree(buf);
            return -1;
        }
        BmpDecode d{out, pitch, width, height, topDown};
        bool ok = DecodeBmpRle(buf, dataSize, rle4, d);
        MemFree(buf);
        if (!ok) {
            MemFree(out);
            return -1;
        }
        MakePaletteFormat(&image->Format);
        CopyBmpPalette(image, palette, rle4 ? 16 : 256);
        image->Width = width;
        image->Height = height;
        image->Pitch = static_cast<int32_t>(pitch);
        image->Pixels = out;
        return 0;
    }

    if (compression == 0 && (bitCount == 4 || bitCount == 8 || bitCount == 24 || bitCount == 32)) {
        // Each row must be present, since the copy loops below read srcRow bytes for every line.
        if (srcRow * height > dataSize) {
            MemFree(buf);
            return -1;
        }
        // A top-down image with 8, 24 or 32 bits already has the wanted layout, so the file buffer
        // itself becomes the pixel buffer and must not be freed.
        uint8_t* out = buf;
        int64_t pitch = srcRow;
        if (bitCount == 4) {
            pitch = (width + 3) & ~3;
            out = static_cast<uint8_t*>(AllocZero(pitch * height));
            if (out) {
                for (int y = 0; y < height; ++y) {
                    // Unpacking and flipping are done in one pass, by choosing the source row
                    // here.
                    const uint8_t* s = buf + (topDown ? y : height - 1 - y) * srcRow;
                    uint8_t* o = out + y * pitch;
                    // The left pixel is in the high nibble: byte 0x3A gives indices 3 and 10.
                    for (int x = 0; x < width; ++x) o[x] = (x & 1) ? (s[x / 2] & 0xF) : (s[x / 2] >> 4);
                }
            }
            MemFree(buf);
        } else if (!topDown) {
            out = static_cast<uint8_t*>(Alloc(srcRow * height));
            if (out) {
                for (int y = 0; y < height; ++y)
                    std::memcpy(out + y * srcRow, buf + (height - 1 - y) * srcRow, static_cast<size_t>(srcRow));
            }
            MemFree(buf);
        }
        // Both branches that can leave out null have already freed buf, so nothing is leaked here.
        if (out == nullptr) return -1;
        if (bitCount <= 8) {
            MakePaletteFormat(&image->Format);
            CopyBmpPalette(image, palette, bitCount == 4 ? 16 : 256);
        } else if (bitCount == 24) {
            MakeRgb24Format(&image->Format);
        } else {
            MakeArgb8Format(&image->Format);
        }
        image->Width = width;
        image->Height = height;
        image->Pitch = static_cast<int32_t>(pitch);
        image->Pixels = out;
        return 0;
    }

    // Everything else goes through the platform's DIB drawing, which needs
    // every row the header describes.
    int result = -1;
    // Takes the remaining uncompressed and bit-field kinds, such as 1-bit and 16-bit. The last
    // test bounds the 24-bit result before any GDI object is made.
    if ((compression == 0 || compression == 3) && bitCount > 0 && bitCount <= 32 && srcRow * height <= dataSize &&
        static_cast<int64_t>(width) * 3 * height <= IMAGE_MAX_BYTES)
        result = BmpThroughDib(ih, palette, masks, buf, width, height, image);
    // BmpThroughDib only reads from buf and returns a copy, so it is freed whatever the result.
    MemFree(buf);
    return result;
}

// ================================================================ BGRA

int ReadBgraImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    uint8_t h[16];
    // Reads from the current position without rewinding, so it relies on ReadRasterImage having
    // moved the stream to 0.
    if (!ReadExact(ops, data, h, 16) || std::memcmp(h, "BGRA", 4) != 0) return -1;
    uint32_t tag = ReadLe32(h + 4);
    int32_t width = LE32s(h + 8), height = LE32s(h + 12);
    if (tag != 0x08080808u && tag != 0x10101010u) return -1;
    if (width <= 0 || height <= 0) return -1;
    int64_t size = static_cast<int64_t>(width) * height * 4;
    uint8_t* out = static_cast<uint8_t*>(Alloc(size));
    if (out == nullptr) return -1;
    if (tag == 0x08080808u) {
        if (!ReadExact(ops, data, out, size)) {
            MemFree(out);
            return -1;
        }
    } else {
        // The 0x10101010 kind holds 8 bytes per pixel and is narrowed a row at a time, so only one
        // wide row is held in memory.
        uint8_t* row = static_cast<uint8_t*>(Alloc(int64_t{8} * width));
        bool ok = row != nullptr;
        for (int y = 0; ok && y < height; ++y) {
            if (!ReadExact(ops, data, row, int64_t{8} * width)) {
                ok = false;
                break;
            }
            uint8_t* o = out + static_cast<int64_t>(y) * width * 4;
            // Each channel keeps its high byte.
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 4; ++c) o[x * 4 + c] = row[x * 8 + c * 2 + 1];
        }
        FreeIf(row);
        if (!ok) {
            MemFree(out);
            return -1;
        }
    }
    // The bytes lie in memory as blue, green, red, alpha, which matches the shifts 0, 8 and 16 set
    // here and the 24 added for alpha.
    MakeRgb24Format(&image->Format);
    image->Format.BitDepth = 32;
    image->Format.PixelBytes = 4;
    image->Format.AlphaBits = 8;
    image->Format.AlphaShift = 24;
    image->Format.AlphaMask = 0xFF000000u;
    image->Width = width;
    image->Height = height;
    image->Pitch = width * 4;
    image->Pixels = out;
    return 0;
}

// ================================================================ TGA

int ReadTgaImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    int64_t fileSize = StreamSize(ops, data);
    if (fileSize < 18) return -1;
    bool footer = false;
    if (fileSize >= 18 + 26) {
        uint8_t f[26];
        // The footer is counted only if its signature matches and its first four bytes are zero.
        // It then serves to cut 26 bytes off the end of the run-length data.
        if (ops->seek(data, -26, 2) == 0 && ReadExact(ops, data, f, 26))
            footer = std::memcmp(f + 8, "TRUEVISION-XFILE", 16) == 0 && ReadLe32(f) == 0;
        // The probe moved the position, so it goes back to the start for the header.
        if (ops->seek(data, 0, 0) != 0) return -1;
    }
    uint8_t h[18];
    if (!ReadExact(ops, data, h, 18)) return -1;
    const int idLength = h[0], mapType = h[1], type = h[2];
    const int mapFirst = static_cast<int>(ReadLe16(h + 3)), mapLength = static_cast<int>(ReadLe16(h + 5));
    const int mapEntryBits = h[7];
    const int xOrigin = static_cast<int>(ReadLe16(h + 8)), yOrigin = static_cast<int>(ReadLe16(h + 10));
    const int width = static_cast<int>(ReadLe16(h + 12)), height = static_cast<int>(ReadLe16(h + 14));
    const int pixelDepth = h[16], descriptor = h[17];

    const bool mapped = type == 1 || type == 9;
    // Mapped images are expanded to the colours of their map, so the output depth is that of a map
    // entry and not of the stored index.
    const int depth = mapped ? mapEntryBits : pixelDepth;
    // 1 and 2 are mapped and true-colour images, 9 and 10 their run-length forms.
    if (type != 1 && type != 2 && type != 9 && type != 10) return -1;
    if (xOrigin != 0 || yOrigin != 0 || width > 8192 || height > 8192 || width == 0 || height == 0) return -1;
    if (depth != 16 && depth != 24 && depth != 32) return -1;
    if (mapped && mapType != 1) return -1;
    const int bpp = depth / 8;

    // Skip the image id.
    if (idLength > 0 && ops->seek(data, 18 + idLength, 0) != 0) return -1;
    // Follows the stream position by hand, because the length of run-length data is known only as
    // the distance from here to the end.
    int64_t pos = 18 + idLength;

    // Colour map: up to 256 entries placed from the first index; entries past
    // the table are read over. A map in a true-colour file is skipped.
    uint8_t map[256 * 4];
    std::memset(map, 0, sizeof(map));
    if (mapType == 1) {
        const int entryBytes = (mapEntryBits + 7) / 8;
        const int64_t mapBytes = static_cast<int64_t>(mapLength) * entryBytes;
        if (mapped) {
            uint8_t* raw = mapBytes > 0 ? static_cast<uint8_t*>(Alloc(mapBytes)) : nullptr;
            if (mapBytes > 0 && (raw == nullptr || !ReadExact(ops, data, raw, mapBytes))) {
                FreeIf(raw);
                return -1;
            }
            // With first index 250 and 10 entries, entries 0 to 5 fill 250 to 255 and the last 4
            // are dropped.
            for (int i = 0; i < mapLength && mapFirst + i < 256; ++i)
                std::memcpy(map + (mapFirst + i) * bpp, raw + static_cast<int64_t>(i) * entryBytes,
                            static_cast<size_t>(bpp));
            FreeIf(raw);
        } else if (mapBytes > 0 && ops->seek(data, static_cast<int>(pos + mapBytes), 0) != 0) {
            return -1;
        }
        pos += mapBytes;
    }

    const int64_t pixels = static_cast<int64_t>(width) * height;
    const int64_t outSize = pixels * bpp;
    uint8_t* out = static_cast<uint8_t*>(Alloc(outSize));
    if (out == nullptr) return -1;
    // In mapped files each pixel in the data is a one-byte index; otherwise it is the colour
    // itself.
    const int srcBytes = mapped ? 1 : bpp;
    // Turns one source pixel into one output pixel, so the plain and run-length paths can share
    // the map lookup.
    auto put = [&](uint8_t* o, const uint8_t* s) {
        if (mapped) std::memcpy(o, map + s[0] * bpp, static_cast<size_t>(bpp));
        else std::memcpy(o, s, static_cast<size_t>(bpp));
    };

    bool ok = true;
    if (type == 1 || type == 2) {
        if (mapped) {
            // Indices need their own buffer because each one grows to bpp bytes in the output.
            uint8_t* idx = static_cast<uint8_t*>(Alloc(pixels));
            ok = idx != nullptr && ReadExact(ops, data, idx, pixels);
            if (ok)
                for (int64_t i = 0; i < pixels; ++i) put(out + i * bpp, idx + i);
            FreeIf(idx);
        } else {
            ok = ReadExact(ops, data, out, outSize);
        }
    } else {
        int64_t end = footer ? fileSize - 26 : fileSize;
        // If the headers already reach the end, size is 0 or less, src stays null and the read
        // fails.
        int64_t size = end - pos;
        uint8_t* src = size > 0 ? static_cast<uint8_t*>(Alloc(size)) : nullptr;
        ok = src != nullptr && ReadExact(ops, data, src, size);
        int64_t i = 0, written = 0;
        while (ok && written < pixels) {
            if (i >= size) {
                ok = false;  // data end before the last pixel
                break;
            }
            uint8_t head = src[i++];
            // The low 7 bits hold the count less one, so a packet covers 1 to 128 pixels. Head
            // 0x83 repeats the next pixel 4 times; 0x03 is followed by 4 separate pixels.
            int64_t n = (head & 0x7F) + 1;
            // A packet that runs past the last pixel is cut, which keeps put inside the output.
            if (n > pixels - written) n = pixels - written;
            if (head & 0x80) {
                if (i + srcBytes > size) {
                    ok = false;
                    break;
                }
                for (int64_t k = 0; k < n; ++k) put(out + (written + k) * bpp, src + i);
                i += srcBytes;
            } else {
                // Checked after the cut, so only the pixels really used have to be present.
                if (i + n * srcBytes > size) {
                    ok = false;
                    break;
                }
                for (int64_t k = 0; k < n; ++k) put(out + (written + k) * bpp, src + i + k * srcBytes);
                i += n * srcBytes;
            }
            written += n;
        }
        FreeIf(src);
    }
    if (!ok) {
        MemFree(out);
        return -1;
    }

    // Store top to bottom, left to right.
    const bool bottomFirst = (descriptor & 0x20) == 0;
    // Descriptor bit 0x20 clear means the bottom row comes first; bit 0x10 set means each row runs
    // from right to left.
    const bool rightToLeft = (descriptor & 0x10) != 0;
    if (bottomFirst || rightToLeft) {
        // Rows go into a second buffer, so no row is overwritten before it has been read.
        uint8_t* flipped = static_cast<uint8_t*>(Alloc(outSize));
        if (flipped == nullptr) {
            MemFree(out);
            return -1;
        }
        const int64_t pitch = static_cast<int64_t>(width) * bpp;
        for (int y = 0; y < height; ++y) {
            const uint8_t* s = out + (bottomFirst ? height - 1 - y : y) * pitch;
            uint8_t* d = flipped + y * pitch;
            if (!rightToLeft) {
                std::memcpy(d, s, static_cast<size_t>(pitch));
            } else {
                for (int x = 0; x < width; ++x)
                    std::memcpy(d + x * bpp, s + static_cast<int64_t>(width - 1 - x) * bpp, static_cast<size_t>(bpp));
            }
        }
        MemFree(out);
        out = flipped;
    }
    // The top bit belongs to no channel here, so MakeMaskFormat puts it into PadMask as 0x8000.
    if (depth == 16) MakeMaskFormat(&image->Format, 16, 0x7C00, 0x3E0, 0x1F, 0);
    else if (depth == 24) MakeRgb24Format(&image->Format);
    else MakeArgb8Format(&image->Format);
    image->Width = width;
    image->Height = height;
    image->Pitch = width * bpp;
    image->Pixels = out;
    return 0;
}

// ================================================================ DDS

namespace {

// One row per numeric format code: bits per pixel, then the channel masks passed to
// MakeMaskFormat. The search stops at code -1, so that row must stay last.
struct DdsNumericFormat {
    int code;
    int bits;
    uint32_t r, g, b, a;
};
const DdsNumericFormat kDdsNumericFormats[] = {
    {20, 24, 0xFF0000, 0xFF00, 0xFF, 0},
    {21, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u},
    {22, 32, 0xFF0000, 0xFF00, 0xFF, 0},
    {23, 16, 0xF800, 0x7E0, 0x1F, 0},
    {24, 16, 0x7C00, 0x3E0, 0x1F, 0},
    {25, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
    {26, 16, 0xF00, 0xF0, 0xF, 0xF000},
    {27, 8, 0xE0, 0x1C, 0x3, 0},
    {29, 16, 0xE0, 0x1C, 0x3, 0xFF00},
    {30, 16, 0xF00, 0xF0, 0xF, 0},
    {31, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000u},
    {32, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u},
    {33, 32, 0xFF, 0xFF00, 0xFF0000, 0},
    {35, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u},
    {-1, 0, 0, 0, 0, 0},
};

}  // namespace

int ReadDdsImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    uint8_t magic[4], d[124];
    if (!ReadExact(ops, data, magic, 4) || magic[0] != 'D' || magic[1] != 'D' || magic[2] != 'S') return -1;
    // The 124 header bytes are read apart from the 4-byte magic, so the offsets from d count from
    // just after it.
    if (!ReadExact(ops, data, d, 124)) return -1;
    const uint32_t flags = ReadLe32(d + 4);
    const int32_t height = LE32s(d + 8), width = LE32s(d + 12);
    const uint32_t pitch = ReadLe32(d + 16);
    const uint32_t mipMapCount = ReadLe32(d + 24);
    const uint32_t pfFlags = ReadLe32(d + 76);
    const uint32_t fourCC = ReadLe32(d + 80);
    const uint32_t rgbBits = ReadLe32(d + 84);
    const uint32_t rMask = ReadLe32(d + 88), gMask = ReadLe32(d + 92), bMask = ReadLe32(d + 96),
                   aMask = ReadLe32(d + 100);
    const uint32_t caps = ReadLe32(d + 104);
    if (width <= 0 || height <= 0) return -1;

    PixelFormat& f = image->Format;
    int compression = 0;
    // The four-character field holds either a small number or letters. Letter codes are far above
    // 0x100, so the size of the value tells them apart.
    if (pfFlags == 0x4 && fourCC < 0x100) {
        const DdsNumericFormat* n = kDdsNumericFormats;
        while (n->code != -1 && static_cast<uint32_t>(n->code) != fourCC) ++n;
        if (n->code == -1) return -1;
        MakeMaskFormat(&f, n->bits, n->r, n->g, n->b, n->a);
    } else if (pfFlags & 0x4) {
        // Reading the literal with ReadLe32 gives it the same byte order as the header field,
        // whatever the machine's own order.
        if (fourCC == ReadLe32(reinterpret_cast<const uint8_t*>("DXT1"))) compression = 1;
        else if (fourCC == ReadLe32(reinterpret_cast<const uint8_t*>("DXT2"))) compression = 2;
        else if (fourCC == ReadLe32(reinterpret_cast<const uint8_t*>("DXT3"))) compression = 3;
        else if (fourCC == ReadLe32(reinterpret_cast<const uint8_t*>("DXT4"))) compression = 4;
        else if (fourCC == ReadLe32(reinterpret_cast<const uint8_t*>("DXT5"))) compression = 5;
        else return -1;
    } else {
        if ((pfFlags & 0x40) && !(pfFlags & 0x1)) return -1;
        // Only whole-byte pixels can be stored and converted.
        if (rgbBits != 8 && rgbBits != 16 && rgbBits != 24 && rgbBits != 32) return -1;
        MakeMaskFormat(&f, static_cast<int>(rgbBits), rMask, gMask, bMask, aMask);
    }

    // The number of levels in a full chain bounds the mip count.
    int fullChain = 1;
    // Halves each side, never below 1, until both are 1. An 8 by 2 image goes 8x2, 4x1, 2x1, 1x1,
    // so the chain has 4 levels.
    for (int w = width, h = height; w > 1 || h > 1; w = w > 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1) ++fullChain;
    int mipCount = 0;
    // The count is believed only when all three flags are set; otherwise a single level is read.
    // It is compared as unsigned, so a huge value is cut to the full chain and doesn't turn
    // negative.
    if ((flags & 0x20000) && (caps & 0x400000) && (caps & 0x8))
        mipCount = mipMapCount > static_cast<uint32_t>(fullChain) ? fullChain : static_cast<int>(mipMapCount);
    const int levels = mipCount > 1 ? mipCount : 1;

    // Each level is sized from its own sides, halved from the level before
    // and never below 1 (for block formats, never below one block).
    int64_t total = 0;
    if (compression != 0) {
        // The masks describe the 32-bit form after decoding, while Compression marks the buffer as
        // still holding blocks. BitDepth is then replaced by the stored density.
        MakeMaskFormat(&f, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
        f.Compression = static_cast<uint32_t>(compression);
        // A block covers 4 by 4 pixels: 8 bytes make 4 bits per pixel, 16 bytes make 8.
        const int64_t blockBytes = compression == 1 ? 8 : 16;
        // An 8 by 8 DXT1 image with 4 levels has 4 + 1 + 1 + 1 = 7 blocks, so 56 bytes.
        for (int i = 0, w = width, h = height; i<levels; ++i, w = w> 1 ? w / 2 : 1, h = h > 1 ? h / 2 : 1)
            total += ((w + int64_t{3}) / 4) * ((h + int64_t{3}) / 4) * blockBytes;
        f.BitDepth = compression == 1 ? 4 : 8;
        // Blocks have no pixel rows, so code that steps by Pitch must decode first.
        image->Pitch = 0;
        // The decoded form must fit as well.
        if (int64_t{4} * width * height > IMAGE_MAX_BYTES) return -1;
    } else {
        const int64_t minRow = static_cast<int64_t>(f.PixelBytes) * width;
        // The header's pitch is used only if its flag is set. It may exceed the packed row, for
        // padding, but a smaller one is refused because rows would overlap.
        const int64_t row = (flags & 0x8) ? static_cast<int64_t>(pitch) : minRow;
        if (row < minRow || row > 0x7FFFFFFF) return -1;
        // The pitch is the top level's; the smaller levels are packed rows.
        total = row * height;
        // Here w and h may reach 0 and are counted as 1. A 4 by 2 image of 4-byte pixels with 3
        // levels and packed rows takes 32 + 8 + 4 = 44 bytes.
        for (int i = 1, w = width / 2, h = height / 2; i < levels; ++i, w /= 2, h /= 2)
            total += static_cast<int64_t>(f.PixelBytes) * (w > 1 ? w : 1) * (h > 1 ? h : 1);
        image->Pitch = static_cast<int32_t>(row);
    }
    uint8_t* pixels = static_cast<uint8_t*>(Alloc(total));
    if (pixels == nullptr) return -1;
    // All levels are read in one piece and stay one after another behind the top level.
    if (!ReadExact(ops, data, pixels, total)) {
        MemFree(pixels);
        return -1;
    }
    image->Width = width;
    image->Height = height;
    image->Pixels = pixels;
    image->MipCount = mipCount;
    return 0;
}

// ================================================================ reader list and loading

namespace {

using ImageReader = int (*)(const StreamDataOps*, StreamValue, RasterImage*);
// Tried in this order, and the first success wins. TGA has no signature at its start and is judged
// by its header values; a DDS file fails there because its third byte, 'S', is no accepted type.
// The null entry ends the loop.
const ImageReader ImageReaderList[] = {ReadBmpImage, ReadJpegImage, ReadPngImage, ReadBgraImage,
                                       ReadTgaImage, ReadDdsImage,  nullptr};

}  // namespace

int ReadRasterImage(const StreamDataOps* ops, StreamValue data, RasterImage* image) {
    for (const ImageReader* r = ImageReaderList; *r != nullptr; ++r) {
        ops->seek(data, 0, 0);
        // Wipes the fields a failed reader may have set. Nothing is freed here, so a reader must
        // free its own pixel buffer before it reports failure.
        std::memset(image, 0, sizeof(*image));
        if ((*r)(ops, data, image) == 0) return 0;
    }
    std::memset(image, 0, sizeof(*image));
    return -1;
}

int LoadRasterImageEx(const char* path, const void* memory, int memorySize, int fromMemory, int mirror,
                      RasterImage* image) {
    const StreamDataOps* ops;
    StreamValue data;
    if (fromMemory) {
        // From here on ops and data must match: the memory stream's pointer travels as a
        // StreamValue that only its own operations understand.
        MemStream* ms = OpenMemStream(memory, memorySize);
        if (ms == nullptr) return -1;
        ops = &MemStreamDataOps;
        data = reinterpret_cast<StreamValue>(ms);
    } else {
        if (path == nullptr) return -1;
        data = StreamOpen(path, 0, 1, 0);
        if (data == 0) return -1;
        ops = &FileStreamDataOps;
    }
    if (ReadRasterImage(ops, data, image) != 0) {
        ops->close(data);
        return -1;
    }
    if (mirror == 1) {
        // Decoding comes first because a block image has Pitch 0, which would make the copy's size
        // 0 and Alloc fail.
        bool ok = DecompressRasterImage(image) == 0;
        void* copy = nullptr;
        if (ok) {
            copy = Alloc(static_cast<int64_t>(image->Pitch) * image->Height);
            ok = copy != nullptr;
        }
        if (ok) {
            BltSource mirrored = RasterImageSource(image, 0, 0, image->Width, image->Height);
            mirrored.mirror = 1;
            // Source and target share format and pitch, so the copy differs only in the order of
            // the pixels within each row.
            ConvertBlt({copy, image->Pitch, &image->Format}, mirrored);
            // Freed only now, as the blit was still reading from it. The image then owns the copy.
            MemFree(image->Pixels);
            image->Pixels = copy;
        } else {
            // Frees the loaded pixels and clears the struct, so a failed mirror leaves the caller
            // nothing to release.
            ReleaseRasterImage(image);
            ops->close(data);
            return -1;
        }
    }
    ops->close(data);
    return 0;
}

int LoadRasterImage(const char* path, const void* memory, int memorySize, int fromMemory, RasterImage* image,
                    int mirror) {
    // The image and mirror arguments change places here: this function takes mirror last,
    // LoadRasterImageEx takes it before the image.
    return LoadRasterImageEx(path, memory, memorySize, fromMemory, mirror, image);
}

int LoadRasterImagePair(const char* path, const void* memory, int memorySize, int fromMemory, const void* alphaMemory,
                        int alphaMemorySize, int alphaSource, RasterImage* image, RasterImage* alphaImage, int mirror) {
    // Returns -1 if the main image fails, with alphaImage left untouched, 1 if only the main image
    // loaded, and 0 if both did.
    if (LoadRasterImageEx(path, memory, memorySize, fromMemory, mirror, image) != 0) return -1;
    int loaded = -1;
    // Source 0 looks for a file named after path, even if the main image came from memory. Source
    // 1 reads alphaMemory, and any other value means no alpha image.
    if (alphaSource == 0 && path != nullptr) {
        char alphaPath[260];
        MakeAlphaFileName(alphaPath, path);
        loaded = LoadRasterImageEx(alphaPath, nullptr, 0, 0, mirror, alphaImage);
    } else if (alphaSource == 1) {
        loaded = LoadRasterImageEx(nullptr, alphaMemory, alphaMemorySize, 1, mirror, alphaImage);
    }
    if (loaded != 0) {
        // Callers can then treat a missing alpha image as an empty one with null Pixels.
        std::memset(alphaImage, 0, sizeof(*alphaImage));
        return 1;
    }
    return 0;
}

int MakeAlphaFileNameN(char* output, int outputSize, const char* path) {
    // The smallest result is "_a" with its terminator.
    if (outputSize < 3) return -1;
    // "_a" goes before the last '.' of the file name (after the last '\',
    // '/' or ':'), or at the end when the name has none.
    int lastSeparator = -1, lastDot = -1, length = 0;
    for (int i = 0; path[i] != '\0';) {
        // The second byte of a double-byte character can have the value of '\', so both bytes are
        // stepped over and never taken for a separator or a dot.
        if (IsLeadByte(path + i, g_CharSet) && path[i + 1] != '\0') {
            i += 2;
            length = i;
            continue;
        }
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':') lastSeparator = i;
        if (path[i] == '.') lastDot = i;
        length = ++i;
    }
    // A dot counts only after the last separator: "img/a.png" becomes "img/a_a.png", while
    // "dir.x/file" becomes "dir.x/file_a".
    int at = lastDot > lastSeparator ? lastDot : length;
    // Long names are cut so that "_a" and the terminator always fit. For a 260-byte buffer at is
    // at most 257.
    if (at > outputSize - 3) at = outputSize - 3;
    std::memcpy(output, path, static_cast<size_t>(at));
    output[at] = '_';
    output[at + 1] = 'a';
    // The extension gets one byte less than the room left: with at = 5 in a 260-byte buffer that
    // is 252. A longer one is cut short.
    StrCopyN(output + at + 2, path + at, outputSize - 1 - (at + 2));
    return 0;
}

// The output buffer must hold at least 260 bytes, as its size isn't passed in.
int MakeAlphaFileName(char* output, const char* path) { return MakeAlphaFileNameN(output, 260, path); }
