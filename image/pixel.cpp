// Pixel formats, raster images and the software image table.
#include <cstring>

#include "image/image.h"

namespace {

// Lowest set bit and the length of the run of set bits from there.
void MaskRun(uint32_t mask, uint8_t* shift, uint8_t* bits) {
    *shift = 0;
    *bits = 0;
    // A zero mask has no lowest bit, so the search below would shift past bit 31 without this
    // return. Absent channels get shift 0 and 0 bits.
    if (mask == 0) return;
    // Mask 0x7E0 gives s = 5 and then n = 6, for bits 5 to 10. Only the lowest run counts: 0xF0F
    // yields shift 0 and 4 bits.
    int s = 0;
    while (((mask >> s) & 1u) == 0) ++s;
    // The s + n < 32 test ends a run that reaches bit 31, as in 0xFF000000, before the shift count
    // becomes 32, which C++ leaves undefined.
    int n = 0;
    while (s + n < 32 && ((mask >> (s + n)) & 1u) != 0) ++n;
    *shift = static_cast<uint8_t>(s);
    *bits = static_cast<uint8_t>(n);
}

// Depth 32 has its own branch because shifting a 32-bit value by 32 is undefined. Depth 16 gives
// 0xFFFF.
uint32_t DepthMask(int depth) { return depth >= 32 ? 0xFFFFFFFFu : ((1u << depth) - 1u); }

// Leaves BitDepth, PixelBytes, the pad fields and the palette alone. Callers set their own alpha
// fields after this call, since it zeroes them.
void SetChannels888(PixelFormat* f) {
    f->RedBits = 8;
    f->GreenBits = 8;
    f->BlueBits = 8;
    f->RedShift = 16;
    f->GreenShift = 8;
    f->BlueShift = 0;
    f->RedMask = 0xFF0000;
    f->GreenMask = 0xFF00;
    f->BlueMask = 0xFF;
    f->AlphaBits = 0;
    f->AlphaShift = 0;
    f->AlphaMask = 0;
    f->Compression = 0;
}

// Widths 1 to 3 are built lowest byte first, so the bytes 10 20 30 (hex) become 0x302010.
// Three-byte pixels can't use the 4-byte copy, which would reach into the next pixel or past the
// buffer.
uint32_t ReadPixelValue(const uint8_t* p, int bytes) {
    switch (bytes) {
    case 1: return p[0];
    case 2: return static_cast<uint32_t>(p[0] | (p[1] << 8));
    case 3: return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

void SwapBytes(uint8_t* a, uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Software image objects: the check number first, as the handle table wants.
struct SoftImage {
    int32_t check;
    RasterImage image;
};

// A null slots pointer means that no image was ever added. AddSoftImage then sets the table up,
// and the other handle calls return early.
HandleTable g_SoftTable;
void* g_SoftSlots[SOFTIMAGE_MAX];

}  // namespace

// ---------------------------------------------------------------- formats

int MakePaletteFormat(PixelFormat* f) {
    // The channel fields don't apply to the stored index byte: PackColor and the pixel readers
    // branch on PixelBytes == 1 before they use them. The palette keeps its contents, so the
    // caller fills it.
    SetChannels888(f);
    f->BitDepth = 8;
    f->PixelBytes = 1;
    f->PadMask = 0xFF000000u;
    return 0;
}

// The top byte is padding, not alpha. PackColor adds PadMask and so stores it as 0xFF, while
// UnpackColor reports alpha 0 because AlphaBits is 0.
int MakeXrgb8Format(PixelFormat* f) {
    SetChannels888(f);
    f->BitDepth = 32;
    f->PixelBytes = 4;
    f->PadMask = 0xFF000000u;
    f->PadShift = 24;
    f->PadBits = 8;
    return 0;
}

int MakeArgb8Format(PixelFormat* f) {
    SetChannels888(f);
    f->BitDepth = 32;
    f->PixelBytes = 4;
    f->AlphaBits = 8;
    f->AlphaShift = 24;
    f->AlphaMask = 0xFF000000u;
    // Must be 0 here: PackColor adds PadMask to the code, and set bits would carry into the alpha
    // channel.
    f->PadMask = 0;
    return 0;
}

int MakeRgb24Format(PixelFormat* f) {
    SetChannels888(f);
    f->BitDepth = 24;
    f->PixelBytes = 3;
    f->PadMask = 0;
    return 0;
}

int MakeGreyFormat(PixelFormat* f) {
    MakePaletteFormat(f);
    // Entry i is grey level i, so a stored byte is its own brightness.
    for (int i = 0; i < 256; ++i) {
        f->Palette[i].Blue = static_cast<uint8_t>(i);
        f->Palette[i].Green = static_cast<uint8_t>(i);
        f->Palette[i].Red = static_cast<uint8_t>(i);
        f->Palette[i].Reserved = 0;
    }
    return 0;
}

int MakeMaskFormat(PixelFormat* f, int bitDepth, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    f->PixelBytes = static_cast<uint16_t>(bitDepth / 8);
    f->BitDepth = static_cast<uint16_t>(bitDepth);
    f->RedMask = r;
    f->GreenMask = g;
    f->BlueMask = b;
    f->AlphaMask = a;
    f->Compression = 0;
    // Bits that no channel claims become padding. For 16 bits with masks 0x7C00, 0x3E0 and 0x1F
    // and no alpha this is 0x8000, which the last MaskRun call turns into PadShift 15 and PadBits
    // 1.
    f->PadMask = DepthMask(bitDepth) & ~(r | g | b | a);
    MaskRun(r, &f->RedShift, &f->RedBits);
    MaskRun(g, &f->GreenShift, &f->GreenBits);
    MaskRun(b, &f->BlueShift, &f->BlueBits);
    MaskRun(a, &f->AlphaShift, &f->AlphaBits);
    MaskRun(f->PadMask, &f->PadShift, &f->PadBits);
    return 0;
}

int UpdatePadMask(PixelFormat* f) {
    // Channels that don't overlap and whose bit counts add up to the depth leave nothing over: 5 +
    // 6 + 5 = 16. With 5 + 5 + 5 = 15 the other branch finds the spare bit, 0x8000.
    if (f->RedBits + f->GreenBits + f->BlueBits + f->AlphaBits == f->BitDepth) {
        f->PadMask = 0;
    } else {
        f->PadMask = DepthMask(f->BitDepth) & ~(f->RedMask | f->GreenMask | f->BlueMask | f->AlphaMask);
    }
    return 0;
}

// ---------------------------------------------------------------- colour codes

uint32_t PackColor(const PixelFormat* f, int red, int green, int blue, int alpha) {
    // Only the low 8 bits of each argument count, so 256 wraps to 0 and -1 becomes 255. Callers
    // that want saturation must clamp first.
    uint32_t r = static_cast<uint32_t>(red) & 0xFF;
    uint32_t g = static_cast<uint32_t>(green) & 0xFF;
    uint32_t b = static_cast<uint32_t>(blue) & 0xFF;
    uint32_t a = static_cast<uint32_t>(alpha) & 0xFF;
    if (f->PixelBytes == 1) {
        // Nearest palette entry; the lowest index wins among equals.
        int best = 0;
        // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so entry 0 is
        // accepted at first and best always names a compared entry.
        int bestDistance = 0xFFFFFF;
        for (int i = 0; i < 256; ++i) {
            int db = f->Palette[i].Blue - static_cast<int>(b);
            int dg = f->Palette[i].Green - static_cast<int>(g);
            int dr = f->Palette[i].Red - static_cast<int>(r);
            int d = db * db + dg * dg + dr * dr;
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return static_cast<uint32_t>(best);
    }
    // A channel wider than 8 bits (10-bit formats) is shifted up instead.
    auto fit = [](uint32_t v, int bits) -> uint32_t { return bits <= 8 ? v >> (8 - bits) : v << (bits - 8); };
    // Adding works like OR as long as the masks don't overlap. In a 5-6-5 format red 200 becomes
    // 200 >> 3 = 25, then 25 << 11 = 0xC800. A channel with 0 bits gives v >> 8 = 0, and padding
    // bits end up set.
    uint32_t code = (fit(r, f->RedBits) << f->RedShift) + (fit(g, f->GreenBits) << f->GreenShift) +
                    (fit(b, f->BlueBits) << f->BlueShift) + f->PadMask;
    if (f->AlphaBits != 0) code += fit(a, f->AlphaBits) << f->AlphaShift;
    return code;
}

int UnpackColor(const PixelFormat* f, uint32_t code, int* red, int* green, int* blue, int* alpha) {
    // Stretches a channel so that its maximum maps to 255: in 5 bits, 31 gives 255 and 16 gives 16
    // * 255 / 31 = 131. The product is 64-bit because a wide channel times 255 would not fit in 32
    // bits.
    auto scaled = [code](uint32_t mask, int shift, int bits) -> int {
        if (bits == 0) return 0;
        uint64_t v = (code & mask) >> shift;
        uint64_t max = (bits >= 32) ? 0xFFFFFFFFull : ((1ull << bits) - 1);
        return static_cast<int>(v * 255 / max);
    };
    int r, g, b, a;
    if (f->RedBits == 8 && f->GreenBits == 8 && f->BlueBits == 8) {
        r = static_cast<int>((code & f->RedMask) >> f->RedShift);
        g = static_cast<int>((code & f->GreenMask) >> f->GreenShift);
        b = static_cast<int>((code & f->BlueMask) >> f->BlueShift);
        if (f->AlphaBits == 8) a = static_cast<int>((code & f->AlphaMask) >> f->AlphaShift);
        else a = scaled(f->AlphaMask, f->AlphaShift, f->AlphaBits);
    } else {
        r = scaled(f->RedMask, f->RedShift, f->RedBits);
        g = scaled(f->GreenMask, f->GreenShift, f->GreenBits);
        b = scaled(f->BlueMask, f->BlueShift, f->BlueBits);
        a = scaled(f->AlphaMask, f->AlphaShift, f->AlphaBits);
    }
    // Callers may pass null for channels they don't need.
    if (red) *red = r;
    if (green) *green = g;
    if (blue) *blue = b;
    if (alpha) *alpha = a;
    return 0;
}

// ---------------------------------------------------------------- single pixels

uint32_t GetPixelArgbCode(const RasterImage* image, int x, int y) {
    // Unlike GetRasterPixel, this neither checks x and y nor decodes, so the caller must pass a
    // position inside an uncompressed image.
    if (image->Pixels == nullptr) return 0;
    const PixelFormat& f = image->Format;
    const uint8_t* p = static_cast<const uint8_t*>(image->Pixels) + static_cast<std::intptr_t>(y) * image->Pitch +
                       static_cast<std::intptr_t>(x) * f.PixelBytes;
    if (f.PixelBytes == 1) {
        const PaletteEntry& e = f.Palette[p[0]];
        // The top byte stays 0 for palette images, whereas GetRasterPixel hands back the entry's
        // Reserved byte as alpha.
        return (static_cast<uint32_t>(e.Red) << 16) | (static_cast<uint32_t>(e.Green) << 8) | e.Blue;
    }
    uint32_t v = ReadPixelValue(p, f.PixelBytes);
    // Left-aligned in each byte, no bit replication; wider channels keep their top 8 bits.
    auto place = [v](uint32_t mask, int shift, int bits, int top) -> uint32_t {
        if (bits == 0) return 0;
        // A 5-bit blue of 31 becomes 31 << 3 = 0xF8 here, while UnpackColor scales it to 255. The
        // two ways of reading a pixel therefore differ for narrow channels.
        uint32_t c = (v & mask) >> shift;
        return bits <= 8 ? c << (top - bits) : (c >> (bits - 8)) << (top - 8);
    };
    uint32_t code = place(f.BlueMask, f.BlueShift, f.BlueBits, 8) | place(f.GreenMask, f.GreenShift, f.GreenBits, 16) |
                    place(f.RedMask, f.RedShift, f.RedBits, 24);
    if (f.AlphaBits != 0) code |= place(f.AlphaMask, f.AlphaShift, f.AlphaBits, 32);
    return code;
}

int SetRasterPixel(RasterImage* image, int x, int y, int red, int green, int blue, int alpha) {
    // The unsigned casts fold two tests into one: -1 turns into 4294967295 and fails like any
    // position past the edge.
    if (static_cast<uint32_t>(x) >= static_cast<uint32_t>(image->Width) ||
        static_cast<uint32_t>(y) >= static_cast<uint32_t>(image->Height))
        return -1;
    // Has to come before the address is computed, since block data has no pixel rows to index.
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    if (image->Pixels == nullptr) return -1;
    const PixelFormat& f = image->Format;
    uint8_t* p = static_cast<uint8_t*>(image->Pixels) + static_cast<std::intptr_t>(y) * image->Pitch +
                 static_cast<std::intptr_t>(x) * f.PixelBytes;
    uint32_t code = PackColor(&f, red, green, blue, alpha);
    switch (f.PixelBytes) {
    case 1: p[0] = static_cast<uint8_t>(code); break;
    case 2: {
        uint16_t w = static_cast<uint16_t>(code);
        std::memcpy(p, &w, 2);
        break;
    }
    case 3:
        p[0] = static_cast<uint8_t>(code);
        p[1] = static_cast<uint8_t>(code >> 8);
        p[2] = static_cast<uint8_t>(code >> 16);
        break;
    default: std::memcpy(p, &code, 4); break;
    }
    return 0;
}

// The image isn't const because reading from a compressed one decodes it in place.
int GetRasterPixel(RasterImage* image, int x, int y, int* red, int* green, int* blue, int* alpha) {
    if (static_cast<uint32_t>(x) >= static_cast<uint32_t>(image->Width) ||
        static_cast<uint32_t>(y) >= static_cast<uint32_t>(image->Height))
        return -1;
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    if (image->Pixels == nullptr) return -1;
    const PixelFormat& f = image->Format;
    const uint8_t* p = static_cast<const uint8_t*>(image->Pixels) + static_cast<std::intptr_t>(y) * image->Pitch +
                       static_cast<std::intptr_t>(x) * f.PixelBytes;
    if (f.PixelBytes == 1) {
        const PaletteEntry& e = f.Palette[p[0]];
        if (red) *red = e.Red;
        if (green) *green = e.Green;
        if (blue) *blue = e.Blue;
        if (alpha) *alpha = e.Reserved;
        return 0;
    }
    return UnpackColor(&f, ReadPixelValue(p, f.PixelBytes), red, green, blue, alpha);
}

// ---------------------------------------------------------------- whole images

int CreateRasterImage(int width, int height, const PixelFormat* format, RasterImage* image) {
    image->Format = *format;
    image->Width = width;
    image->Height = height;
    // Rows are rounded up to a multiple of 4 bytes: 5 pixels of 3 bytes take 15, stored as 16.
    int64_t pitch = (static_cast<int64_t>(width) * format->PixelBytes + 3) & ~static_cast<int64_t>(3);
    int64_t size = pitch * height;
    image->Pitch = static_cast<int32_t>(pitch);
    image->MipCount = 0;
    // An earlier buffer is overwritten here, not freed, so the caller must release it first. On
    // failure the size and format stay filled in and Pixels is null.
    image->Pixels = nullptr;
    if (width < 0 || height < 0 || size > 0x7FFFFFFF) return -1;
    image->Pixels = MEM_ALLOC(static_cast<int>(size));
    return image->Pixels ? 0 : -1;
}

int CreateArgb8RasterImage(int width, int height, RasterImage* image) {
    PixelFormat f = image->Format;  // the palette stays as it was
    MakeArgb8Format(&f);
    return CreateRasterImage(width, height, &f, image);
}

int CreateXrgb8RasterImage(int width, int height, RasterImage* image) {
    // The format is copied, changed and written back by CreateRasterImage, so image->Format must
    // be initialised before the call for the palette to have meaning.
    PixelFormat f = image->Format;
    MakeXrgb8Format(&f);
    return CreateRasterImage(width, height, &f, image);
}

int ReleaseRasterImage(RasterImage* image) {
    if (image->Pixels) MemFree(image->Pixels);
    // Clearing the whole struct makes a second release harmless, as Pixels is then null.
    std::memset(image, 0, sizeof(*image));
    return 0;
}

int ClearRasterRect(RasterImage* image, int x, int y, int width, int height) {
    // DXT blocks have no rows to clear: decode them first.
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    int bytes = image->Format.PixelBytes;
    uint8_t* base = static_cast<uint8_t*>(image->Pixels);
    // The rectangle is not clipped and must lie inside the image. In a palette image the zero
    // bytes select entry 0, whatever its colour.
    for (int row = 0; row < height; ++row) {
        std::memset(base + static_cast<std::intptr_t>(y + row) * image->Pitch + static_cast<std::intptr_t>(x) * bytes,
                    0, static_cast<size_t>(width) * bytes);
    }
    return 0;
}

int MirrorRasterImage(RasterImage* image) {
    if (image->Width == 0 || image->Height == 0) return -1;
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    int bytes = image->Format.PixelBytes;
    if (bytes < 1 || bytes > 4 || image->Pixels == nullptr) return 0;
    uint8_t* base = static_cast<uint8_t*>(image->Pixels);
    for (int y = 0; y < image->Height; ++y) {
        uint8_t* row = base + static_cast<std::intptr_t>(y) * image->Pitch;
        // Half the width is enough, as each swap settles two pixels. At width 5 it swaps 0 with 4
        // and 1 with 3, and pixel 2 stays.
        for (int x = 0; x < image->Width / 2; ++x)
            SwapBytes(row + x * bytes, row + (image->Width - 1 - x) * bytes, bytes);
    }
    return 0;
}

int TurnRasterImage(RasterImage* image) {
    // Compressed images are refused here, while MirrorRasterImage decodes them, so a caller must
    // decode first.
    if (image->Format.Compression != 0) return -1;
    int bytes = image->Format.PixelBytes;
    if (bytes < 1 || bytes > 4 || image->Pixels == nullptr) return 0;
    uint8_t* base = static_cast<uint8_t*>(image->Pixels);
    int w = image->Width;
    // A half turn swaps pixel (x, i) with (w - 1 - x, Height - 1 - i): in a 3 by 2 image (0, 0)
    // trades with (2, 1). The rows differ, so x runs over the full width.
    for (int i = 0; i < image->Height / 2; ++i) {
        uint8_t* top = base + static_cast<std::intptr_t>(i) * image->Pitch;
        uint8_t* bottom = base + static_cast<std::intptr_t>(image->Height - 1 - i) * image->Pitch;
        for (int x = 0; x < w; ++x) SwapBytes(top + x * bytes, bottom + (w - 1 - x) * bytes, bytes);
    }
    // The middle row of an odd height turns on itself.
    if (image->Height % 2 != 0) {
        uint8_t* middle = base + static_cast<std::intptr_t>(image->Height / 2) * image->Pitch;
        for (int x = 0; x < w / 2; ++x) SwapBytes(middle + x * bytes, middle + (w - 1 - x) * bytes, bytes);
    }
    return 0;
}

// ---------------------------------------------------------------- software image handles

Handle AddSoftImage(RasterImage* image) {
    if (g_SoftTable.slots == nullptr && InitHandleTable(&g_SoftTable, HTYPE_SOFTIMAGE, SOFTIMAGE_MAX, g_SoftSlots) != 0)
        return -1;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_SoftTable, static_cast<int>(sizeof(SoftImage)), &object);
    if (h < 0) return -1;
    SoftImage* s = static_cast<SoftImage*>(object);
    // A shallow copy: the table's object takes over the pixel buffer. The caller's struct is
    // cleared next so that only one owner can free it. On the failures above the caller still owns
    // the image.
    s->image = *image;
    std::memset(image, 0, sizeof(*image));
    return h;
}

RasterImage* GetSoftImage(Handle handle) {
    if (g_SoftTable.slots == nullptr) return nullptr;
    SoftImage* s = static_cast<SoftImage*>(HandleTableGet(&g_SoftTable, handle));
    // Points into the table's own object, so it must not be kept after the handle is deleted.
    return s ? &s->image : nullptr;
}

int DeleteSoftImage(Handle handle) {
    ApiCallScope scope;
    if (g_SoftTable.slots == nullptr) return -1;
    SoftImage* s = static_cast<SoftImage*>(HandleTableGet(&g_SoftTable, handle));
    if (s == nullptr) return -1;
    // The pixels go first, while s still points at a live object; releasing the slot alone would
    // leak them.
    ReleaseRasterImage(&s->image);
    HandleTableRelease(&g_SoftTable, HandleIndexOf(handle));
    return 0;
}

int DeleteAllSoftImages() {
    ApiCallScope scope;
    if (g_SoftTable.slots == nullptr) return 0;
    // Deleting through DeleteSoftImage lets each image free its pixels along with its slot.
    HandleTableDeleteAll(&g_SoftTable, DeleteSoftImage);
    return 0;
}
