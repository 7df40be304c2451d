// Images: pixel formats, raster images in memory, conversion between formats,
// scaling, DXT decompression and the image file readers (BMP, JPEG, PNG, BGRA,
// TGA, DDS).
#pragma once

#include <cstdint>

#include "core/core.h"
#include "file/file.h"

// ================================================================ pixel formats and raster images

// One palette entry: blue, green, red, reserved (read as a 32-bit value: red in
// bits 16-23, green 8-15, blue 0-7).
struct PaletteEntry {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved;
};

struct PixelFormat {
    uint16_t BitDepth;    // 8, 16, 24, 32; 4 for DXT1 data, 8 for DXT2-5 data
    uint16_t PixelBytes;  // 1 means palette (index) pixels
    uint8_t RedBits, GreenBits, BlueBits, AlphaBits;
    uint8_t RedShift, GreenShift, BlueShift, AlphaShift;
    uint32_t RedMask, GreenMask, BlueMask, AlphaMask;
    uint32_t PadMask;  // bits of no channel; packing sets them to 1
    PaletteEntry Palette[256];
    uint8_t PadShift, PadBits;
    uint32_t Compression;  // 0 plain, 1..5 DXT1..DXT5 blocks
};
// A compressed image's buffer holds ((Width + 3) / 4) x ((Height + 3) / 4)
// blocks for its base level, then the blocks of each further mip level.

struct RasterImage {
    PixelFormat Format;
    int32_t Width;
    int32_t Height;
    int32_t Pitch;  // bytes per row, rows top to bottom; 0 when compressed
    void* Pixels;   // tracked allocator; freed by ReleaseRasterImage
    int32_t MipCount;
};

int MakePaletteFormat(PixelFormat* format);
int MakeXrgb8Format(PixelFormat* format);
int MakeArgb8Format(PixelFormat* format);
int MakeRgb24Format(PixelFormat* format);
int MakeGreyFormat(PixelFormat* format);
int MakeMaskFormat(PixelFormat* format, int bitDepth, uint32_t redMask, uint32_t greenMask, uint32_t blueMask,
                   uint32_t alphaMask);
int UpdatePadMask(PixelFormat* format);

// Channel values are 0..255. For palette formats PackColor gives the nearest entry.
uint32_t PackColor(const PixelFormat* format, int red, int green, int blue, int alpha);
int UnpackColor(const PixelFormat* format, uint32_t code, int* red, int* green, int* blue, int* alpha);

// A8R8G8B8 code of one pixel (no bounds check; 0 without a pixel buffer).
uint32_t GetPixelArgbCode(const RasterImage* image, int x, int y);
int SetRasterPixel(RasterImage* image, int x, int y, int red, int green, int blue, int alpha);
int GetRasterPixel(RasterImage* image, int x, int y, int* red, int* green, int* blue, int* alpha);

int CreateRasterImage(int width, int height, const PixelFormat* format, RasterImage* image);
int CreateArgb8RasterImage(int width, int height, RasterImage* image);
int CreateXrgb8RasterImage(int width, int height, RasterImage* image);
int ReleaseRasterImage(RasterImage* image);
int ClearRasterRect(RasterImage* image, int x, int y, int width, int height);
int MirrorRasterImage(RasterImage* image);
int TurnRasterImage(RasterImage* image);

// Software image handles (HTYPE_SOFTIMAGE, 8192 slots).
constexpr int SOFTIMAGE_MAX = 8192;
// Takes over the image record (the caller's copy is cleared); handle or -1.
Handle AddSoftImage(RasterImage* image);
// The image of a live handle, null for an invalid one.
RasterImage* GetSoftImage(Handle handle);
int DeleteSoftImage(Handle handle);
int DeleteAllSoftImages();

// ================================================================ writing pictures
constexpr int IMAGE_FILE_BMP = 0;
constexpr int IMAGE_FILE_PNG = 1;
// Writes width x height 0xRRGGBB pixels (rows top to bottom) as a 24-bit
// file of the format to a library path, replacing any file there. 0 / -1.
int WriteRgbImageFile(const char* path, int format, const uint32_t* rgb, int width, int height);

// ================================================================ conversion, scaling, DXT

// Where a conversion writes: the image and the top-left corner (x, y).
struct BltTarget {
    void* pixels = nullptr;
    int pitch = 0;
    const PixelFormat* format = nullptr;
    int x = 0, y = 0;
};
// What a conversion reads: the rectangle [left, right) x [top, bottom) of an
// image, and how its pixels become the target's.
struct BltSource {
    const void* pixels = nullptr;
    int pitch = 0;
    const PixelFormat* format = nullptr;
    int left = 0, top = 0, right = 0, bottom = 0;
    // An image laid out like the source whose red channel gives the alpha of
    // a source without alpha of its own; null for none.
    const void* alphaPixels = nullptr;
    int alphaPitch = 0;
    const PixelFormat* alphaFormat = nullptr;
    int mirror = 0;      // 1: every row is written right to left
    int keyToAlpha = 0;  // 1: pixels of keyColour (0xRRGGBB) get alpha 0, the others full alpha
    uint32_t keyColour = 0;
    int zeroColour = 0;    // 1: the colour channels are written as 0, alpha kept
    int alphaFromRed = 0;  // 1: the alpha is the source's red value
    int paletteRemap = 0;  // 1: between two different palettes, by colour
};
// The rectangle of w x h pixels at (x, y) of an image as a blit source,
// with the alpha image laid over it (null: none).
inline BltSource RasterImageSource(const RasterImage* image, int x, int y, int w, int h,
                                   const RasterImage* alpha = nullptr) {
    BltSource s;
    s.pixels = image->Pixels;
    s.pitch = image->Pitch;
    s.format = &image->Format;
    s.left = x;
    s.top = y;
    s.right = x + w;
    s.bottom = y + h;
    if (alpha != nullptr) {
        s.alphaPixels = alpha->Pixels;
        s.alphaPitch = alpha->Pitch;
        s.alphaFormat = &alpha->Format;
    }
    return s;
}
// Copies the source rectangle to the target, converting formats. No
// clipping; -1 for an empty rectangle.
int ConvertBlt(const BltTarget& dst, const BltSource& src);
int BltRasterImage(int srcX, int srcY, int width, int height, int dstX, int dstY, RasterImage* src, RasterImage* dst);
int ScaleBltRasterImage(int srcLeft, int srcTop, int srcRight, int srcBottom, RasterImage* src, int dstLeft, int dstTop,
                        int dstRight, int dstBottom, RasterImage* dst, int bilinear);
int HalveBlt(const PixelFormat* format, void* dstPixels, int dstPitch, const void* srcPixels, int srcPitch,
             int srcWidth, int srcHeight);
int DecompressRasterImage(RasterImage* image);

// ================================================================ image file readers

// Largest pixel buffer a reader makes; bigger images are refused.
constexpr int64_t IMAGE_MAX_BYTES = int64_t{256} << 20;

// The readers: each fills a cleared image from the stream (0) or frees what
// it made and returns -1.
int ReadBmpImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int ReadJpegImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int ReadPngImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int ReadBgraImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int ReadTgaImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int ReadDdsImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);

// Tries BMP, JPEG, PNG, BGRA, TGA and DDS in turn on the stream.
int ReadRasterImage(const StreamDataOps* ops, StreamValue data, RasterImage* image);
int LoadRasterImageEx(const char* path, const void* memory, int memorySize, int fromMemory, int mirror,
                      RasterImage* image);
int LoadRasterImage(const char* path, const void* memory, int memorySize, int fromMemory, RasterImage* image,
                    int mirror);
// -1 when the colour image fails; 0 with an alpha image, 1 without.
int LoadRasterImagePair(const char* path, const void* memory, int memorySize, int fromMemory, const void* alphaMemory,
                        int alphaMemorySize, int alphaSource, RasterImage* image, RasterImage* alphaImage, int mirror);
// "dir.v2\pic.bmp" -> "dir.v2\pic_a.bmp": "_a" before the extension of the
// file name, or at its end; output holds 260 bytes (outputSize in the N form).
int MakeAlphaFileName(char* output, const char* path);
int MakeAlphaFileNameN(char* output, int outputSize, const char* path);
