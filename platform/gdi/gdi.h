// GDI stand-in: device contexts, GDI objects, device-independent bitmaps
// (used by the BMP reader to bring unusual bitmaps to 24-bit colour) and,
// in its own section, fonts, text metrics and glyph bitmaps.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

// ================================================================ objects and device contexts

constexpr uint32_t K_OBJ_FONT = 6;
constexpr uint32_t K_OBJ_BITMAP = 7;
constexpr int K_GDI_OBJECT_KINDS = 16;

// Every GDI object starts with this head; K_DeleteObject calls destroy,
// which frees the whole object.
struct K_GdiObject {
    uint32_t kind;  // K_OBJ_...
    void (*destroy)(K_GdiObject* object);
};
using K_HGDIOBJ = K_GdiObject*;
using K_HBITMAP = K_GdiObject*;

// A device context keeps one selected object per kind.
struct K_DeviceContext {
    K_GdiObject* selected[K_GDI_OBJECT_KINDS];
    int memoryDc;  // 1 for K_CreateCompatibleDC contexts
};

// A memory context compatible with the screen (the argument may be null).
K_HDC K_CreateCompatibleDC(K_HDC dc);
K_BOOL K_DeleteDC(K_HDC dc);
// Makes the object current for its kind; returns the previous one of that
// kind (null for the context's initial state), or null for a null object.
K_HGDIOBJ K_SelectObject(K_HDC dc, K_HGDIOBJ object);
// The object of a kind currently selected into the context, or null.
K_HGDIOBJ K_GetCurrentObject(K_HDC dc, uint32_t kind);
K_BOOL K_DeleteObject(K_HGDIOBJ object);

// ================================================================ device-independent bitmaps

constexpr uint32_t K_BI_RGB = 0;
constexpr uint32_t K_BI_RLE8 = 1;
constexpr uint32_t K_BI_RLE4 = 2;
constexpr uint32_t K_BI_BITFIELDS = 3;
constexpr uint32_t K_DIB_RGB_COLORS = 0;

struct K_BITMAPINFOHEADER {
    uint32_t size;
    int32_t width;
    int32_t height;  // positive: rows bottom to top; negative: top to bottom
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
};

struct K_RGBQUAD {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t reserved;
};

// The header and its colour table: palette entries for bit counts up to 8,
// or for K_BI_BITFIELDS the red, green and blue masks as three 32-bit
// values (little-endian) in colors[0..2].
struct K_BITMAPINFO {
    K_BITMAPINFOHEADER header;
    K_RGBQUAD colors[256];
};

// What K_GetObjectA reports for a bitmap.
struct K_BITMAP {
    int32_t type;
    int32_t width;
    int32_t height;
    int32_t widthBytes;  // bytes per row (even)
    uint16_t planes;
    uint16_t bitsPixel;
    void* bits;
};

// A DIB section of 24 or 32 bits with K_BI_RGB; its bits (rows padded to 4
// bytes, top to bottom for a negative height) are returned through bits and
// are owned by the bitmap. Null for other layouts or sizes.
K_HBITMAP K_CreateDIBSection(K_HDC dc, const K_BITMAPINFO* info, uint32_t usage, void** bits, void* section,
                             uint32_t offset);
// Copies a width x height rectangle of the DIB (bits, described by info;
// source rows as the DIB's own layout has them, startScan 0 and scanLines
// the DIB's row count) from (xSrc, ySrc) counted from the top-left to
// (xDest, yDest) of the bitmap selected into dc, converting to its colour
// layout. The bits must hold every row the header describes. Understands
// K_BI_RGB with 1, 2, 4, 8, 16 (5-5-5), 24 and 32 bits and K_BI_BITFIELDS
// with 16 and 32 bits. Returns the number of rows copied, 0 on failure.
int K_SetDIBitsToDevice(K_HDC dc, int xDest, int yDest, uint32_t width, uint32_t height, int xSrc, int ySrc,
                        uint32_t startScan, uint32_t scanLines, const void* bits, const K_BITMAPINFO* info,
                        uint32_t colorUse);
// Fills a K_BITMAP for a bitmap object (size at least sizeof(K_BITMAP));
// returns the bytes written, 0 on failure.
int K_GetObjectA(K_HGDIOBJ object, int size, void* out);

// ================================================================ fonts, text metrics and glyphs
// Fonts are FreeType faces found through fontconfig; the library's Windows
// face names (the gothic and mincho faces it asks for by default) are served
// by the Japanese IPA faces. Character codes of the glyph call are the
// multi-byte code of the font's character set, lead byte in bits 8-15.

constexpr uint32_t K_DEFAULT_CHARSET = 1;
constexpr uint32_t K_SHIFTJIS_CHARSET = 128;
constexpr uint32_t K_HANGUL_CHARSET = 129;
constexpr uint32_t K_GB2312_CHARSET = 134;
constexpr uint32_t K_CHINESEBIG5_CHARSET = 136;

constexpr uint32_t K_OUT_DEFAULT_PRECIS = 0;
constexpr uint32_t K_CLIP_DEFAULT_PRECIS = 0;
constexpr uint32_t K_DEFAULT_QUALITY = 0;
constexpr uint32_t K_NONANTIALIASED_QUALITY = 3;
constexpr uint32_t K_DEFAULT_PITCH = 0;
constexpr uint32_t K_FIXED_PITCH = 1;

using K_HFONT = K_GdiObject*;

// Loads the font configuration (fontconfig's files and caches) now rather
// than at the first K_CreateFontA; the start-up does it while it waits.
void K_PrepareFontLookup();

// height > 0: cell height (ascent + descent) in pixels; height < 0: the
// character (em) height; 0: 16. weight 0..1000 (600 and more embolden a
// regular face by one pixel). A null or empty face takes the default
// gothic face. Null when no face can be found or loaded.
K_HFONT K_CreateFontA(int height, int width, int escapement, int orientation, int weight, uint32_t italic,
                      uint32_t underline, uint32_t strikeOut, uint32_t charSet, uint32_t outPrecision,
                      uint32_t clipPrecision, uint32_t quality, uint32_t pitchAndFamily, const char* faceName);

struct K_TEXTMETRICA {
    int32_t tmHeight;
    int32_t tmAscent;
    int32_t tmDescent;
    int32_t tmInternalLeading;
    int32_t tmExternalLeading;
    int32_t tmAveCharWidth;
    int32_t tmMaxCharWidth;
    int32_t tmWeight;
    int32_t tmOverhang;
    int32_t tmDigitizedAspectX;
    int32_t tmDigitizedAspectY;
    uint8_t tmFirstChar;
    uint8_t tmLastChar;
    uint8_t tmDefaultChar;
    uint8_t tmBreakChar;
    uint8_t tmItalic;
    uint8_t tmUnderlined;
    uint8_t tmStruckOut;
    uint8_t tmPitchAndFamily;
    uint8_t tmCharSet;
};
// Metrics of the font selected into the context; 0 without one.
K_BOOL K_GetTextMetricsA(K_HDC dc, K_TEXTMETRICA* metrics);

struct K_GLYPHMETRICS {
    uint32_t gmBlackBoxX;  // box of the inked pixels (1 x 1 for an empty glyph)
    uint32_t gmBlackBoxY;
    struct {
        int32_t x;  // left of the box from the pen
        int32_t y;  // top of the box above the baseline
    } gmptGlyphOrigin;
    int16_t gmCellIncX;  // advance
    int16_t gmCellIncY;
};

struct K_FIXED {
    uint16_t fract;
    int16_t value;
};
struct K_MAT2 {
    K_FIXED eM11, eM12, eM21, eM22;
};

constexpr uint32_t K_GGO_METRICS = 0;
constexpr uint32_t K_GGO_BITMAP = 1;        // 1 bit per pixel, MSB first, rows of 4-byte multiples
constexpr uint32_t K_GGO_GRAY4_BITMAP = 5;  // 1 byte per pixel, levels 0 to 16, rows of 4-byte multiples
constexpr uint32_t K_GDI_ERROR = 0xFFFFFFFFu;

// With bufferSize 0 (or a null buffer) returns the bytes the bitmap needs;
// otherwise fills the buffer (which must hold them) and returns that size.
// An empty glyph needs 0 bytes. K_GDI_ERROR for an unknown format, a code
// that does not convert, no font selected, or a buffer too small.
// Only the identity transform is honoured.
uint32_t K_GetGlyphOutlineA(K_HDC dc, uint32_t character, uint32_t format, K_GLYPHMETRICS* metrics, uint32_t bufferSize,
                            void* buffer, const K_MAT2* transform);

// Number of live font objects (for leak checks in tests).
int K_GdiLiveFontCount();
