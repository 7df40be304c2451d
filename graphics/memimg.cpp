// MEMIMG software images: records and shared bases, layouts and their
// formats, views, fill and copy, loading raster images with run codes and
// the premultiplied copy, and the lookup tables of the software blending.
#include <cstring>

#include "graphics/graphics.h"

namespace {

// Indexed as (t * 64 + a) * 64 + b and filled by MemImgStartTables. Until that call the three
// tables are all zeros, although g_MemImgTables already points at them.
uint8_t g_Lerp[64 * 64 * 64];
uint32_t g_Product[256 * 256];
// Holds 512 slots for each first factor, of which 511 are used: the second factor runs from -255
// to 255 and is shifted by 255 to give a non-negative index.
uint32_t g_SignedProduct[256 * 512];

// Formats by layout: [layout 0/1][plain, alpha, palette, palette+alpha], then layouts 2 and 3.
PixelFormat g_Formats[2][4];
PixelFormat g_Value8, g_Value16;
bool g_FormatsBuilt = false;

// The flag makes repeated calls cheap, so both MemImgStartTables and MemImgFormat can call this
// without agreeing on an order. Bases keep pointers into these tables, so entries must stay in
// place once built.
void BuildFormats() {
    if (g_FormatsBuilt) return;
    MakeMaskFormat(&g_Formats[0][0], 16, 0xF800, 0x07E0, 0x001F, 0);
    // With alpha, layout 0 grows from two bytes to four: the 5-6-5 colour in bytes 0 and 1, alpha
    // in byte 2. BuildRunCodes and BuildPremultiplied read alpha from that same byte.
    MakeMaskFormat(&g_Formats[0][1], 32, 0xF800, 0x07E0, 0x001F, 0x00FF0000);
    MakeMaskFormat(&g_Formats[0][2], 8, 0xF800, 0x07E0, 0x001F, 0);
    MakeMaskFormat(&g_Formats[0][3], 8, 0xF800, 0x07E0, 0x001F, 0x00FF0000);
    MakeMaskFormat(&g_Formats[1][0], 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    MakeMaskFormat(&g_Formats[1][1], 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000u);
    MakeMaskFormat(&g_Formats[1][2], 8, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    MakeMaskFormat(&g_Formats[1][3], 8, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000u);
    // Value layouts: every channel is the whole value.
    auto value = [](PixelFormat* f, int bits, uint32_t mask) {
        std::memset(f, 0, sizeof *f);
        f->BitDepth = static_cast<uint16_t>(bits);
        f->PixelBytes = static_cast<uint16_t>(bits / 8);
        f->RedBits = f->GreenBits = f->BlueBits = f->AlphaBits = static_cast<uint8_t>(bits);
        f->RedMask = f->GreenMask = f->BlueMask = f->AlphaMask = mask;
    };
    value(&g_Value8, 8, 0xFF);
    value(&g_Value16, 16, 0xFFFF);
    g_FormatsBuilt = true;
}

// The palette test comes first because a palette image stores one index byte whatever its layout;
// the masks in its format describe the colours, not the stored pixel.
int BytesPerPixel(int layout, int alpha, int palette) {
    if (palette) return 1;
    switch (layout) {
    case 0: return alpha ? 4 : 2;
    case 1: return 4;
    case 2: return 1;
    default: return 2;
    }
}

// Assembles the value low byte first, so the result depends on neither alignment nor the byte
// order of the machine. The top byte is cast before its shift to keep it out of the sign bit of an
// int.
uint32_t Load(const uint8_t* p, int bytes) {
    if (bytes == 1) return p[0];
    if (bytes == 2) return static_cast<uint32_t>(p[0] | p[1] << 8);
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// Counterpart of Load for sizes 1, 2 and 4; higher bits of v that do not fit the size are dropped.
void Store(uint8_t* p, int bytes, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    if (bytes >= 2) p[1] = static_cast<uint8_t>(v >> 8);
    if (bytes == 4) {
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    }
}

// Clips a source rectangle and its target place against both images.
bool ClipCopy(int srcW, int srcH, int dstW, int dstH, int* sx, int* sy, int* w, int* h, int* tx, int* ty) {
    // Moving one origin moves the other by the same amount, so each source pixel keeps its target.
    // With sx = -3, tx = 5 and w = 10 the result is sx = 0, tx = 8 and w = 7.
    if (*sx < 0) {
        *w += *sx;
        *tx -= *sx;
        *sx = 0;
    }
    if (*sy < 0) {
        *h += *sy;
        *ty -= *sy;
        *sy = 0;
    }
    if (*tx < 0) {
        *w += *tx;
        *sx -= *tx;
        *tx = 0;
    }
    if (*ty < 0) {
        *h += *ty;
        *sy -= *ty;
        *ty = 0;
    }
    // The far edges come last because they depend on the final origins. The size may end up zero
    // or negative here, which is why callers must use the rectangle only when the result is true.
    if (*sx + *w > srcW) *w = srcW - *sx;
    if (*sy + *h > srcH) *h = srcH - *sy;
    if (*tx + *w > dstW) *w = dstW - *tx;
    if (*ty + *h > dstH) *h = dstH - *ty;
    return *w > 0 && *h > 0;
}

// Writes one byte per run: the kind in the top two bits and the length minus one in the low six.
// Kind 0 is a keyed or fully transparent pixel, 1 a solid one and 2 a partly transparent one. A
// row of 70 solid pixels becomes 0x7F, 0x45, 0xC0.
void BuildRunCodes(MemImgBase* b) {
    const int bpp = BytesPerPixel(b->layout, b->alpha, b->palette);
    const uint32_t colourBits = b->layout == 0 ? 0xFFFFu : 0xFFFFFFu;
    for (int y = 0; y < b->height; ++y) {
        const uint8_t* row = b->pixelBlock + static_cast<size_t>(y) * b->pitch;
        // Rows have a fixed stride so that each can be found without decoding those above. The
        // worst case, a change at each pixel, needs width codes plus the end mark, which fits in
        // width + 5.
        uint8_t* out = b->runCodeBlock + static_cast<size_t>(y) * (b->width + 5);
        // Kind -1 matches no pixel, so the first pixel always starts a run; the run > 0 test then
        // keeps this starting state from being written out.
        int kind = -1, run = 0;
        for (int x = 0; x < b->width; ++x) {
            const uint8_t* p = row + x * bpp;
            int k;
            if (b->palette) {
                k = p[0] == (b->colourKey & 0xFF) ? 0 : 1;
            } else if (b->alpha) {
                uint8_t a = b->layout == 1 ? p[3] : p[2];
                k = a == 0 ? 0 : (a == 255 ? 1 : 2);
            } else {
                // The mask leaves out the unused fourth byte of 32-bit pixels, so stray bits there
                // cannot stop a pixel from matching the key.
                k = (Load(p, bpp) & colourBits) == (b->colourKey & colourBits) ? 0 : 1;
            }
            // Six bits hold lengths 1 to 64 as 0 to 63, so a longer run is split into several
            // codes of the same kind.
            if (k != kind || run == 64) {
                if (run > 0) *out++ = static_cast<uint8_t>(kind << 6 | (run - 1));
                kind = k;
                run = 0;
            }
            ++run;
        }
        if (run > 0) *out++ = static_cast<uint8_t>(kind << 6 | (run - 1));
        *out = 0xC0;
    }
}

// Assumes four-byte pixels, which holds because it is called just for alpha images and both alpha
// layouts are that wide. It walks the whole base, not a view, and uses the same pitch for both
// blocks so that one offset serves either.
void BuildPremultiplied(MemImgBase* b) {
    for (int y = 0; y < b->height; ++y) {
        const uint8_t* s = b->pixelBlock + static_cast<size_t>(y) * b->pitch;
        uint8_t* d = b->premultipliedBlock + static_cast<size_t>(y) * b->pitch;
        for (int x = 0; x < b->width; ++x, s += 4, d += 4) {
            if (b->layout == 1) {
                uint32_t a = s[3];
                // Scaling shifts by 8 instead of dividing by 255, so a channel of 255 at alpha 255
                // becomes 254.
                d[0] = static_cast<uint8_t>(s[0] * a >> 8);
                d[1] = static_cast<uint8_t>(s[1] * a >> 8);
                d[2] = static_cast<uint8_t>(s[2] * a >> 8);
                d[3] = s[3];
            } else {
                uint32_t v = static_cast<uint32_t>(s[0] | s[1] << 8), a = s[2];
                // Each channel is scaled in place, and its mask then removes the fraction bits
                // that slid into the channel below. For pure red 0xF800 at alpha 128 the shift
                // gives 0x7C00 and the mask leaves 0x7800, which is red 15 of 31.
                uint32_t o = (((v & 0xF800) * a) >> 8 & 0xF800) | (((v & 0x07E0) * a) >> 8 & 0x07E0) |
                             (((v & 0x001F) * a) >> 8 & 0x001F);
                d[0] = static_cast<uint8_t>(o);
                d[1] = static_cast<uint8_t>(o >> 8);
                d[2] = static_cast<uint8_t>(a);
                d[3] = 0;
            }
        }
    }
}

}  // namespace

MemImgTables g_MemImgTables = {g_Lerp, g_Product, g_SignedProduct};

// Run this before anything reads g_MemImgTables. In the first table t = 63 yields a and t = 0
// yields b; t = 21 with a = 63 and b = 0 yields 21.
int MemImgStartTables() {
    for (int t = 0; t < 64; ++t)
        for (int a = 0; a < 64; ++a)
            for (int b = 0; b < 64; ++b)
                g_Lerp[(t * 64 + a) * 64 + b] = static_cast<uint8_t>((a * t + b * (63 - t)) / 63);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) g_Product[a * 256 + b] = static_cast<uint32_t>(a * b / 255);
    // Integer division rounds toward zero for both signs, so a = 128 with d = -1 gives 0. Negative
    // products are stored as their 32-bit two's complement pattern.
    for (int a = 0; a < 256; ++a)
        for (int d = -255; d <= 255; ++d)
            g_SignedProduct[a * 512 + d + 255] = static_cast<uint32_t>(static_cast<int32_t>(a * d / 255));
    BuildFormats();
    return 0;
}

// Returns a pointer into static tables, which the caller must not free, or null for a layout
// outside 0 to 3. Palette and alpha are ignored for the value layouts 2 and 3.
const PixelFormat* MemImgFormat(int layout, int alpha, int palette) {
    BuildFormats();
    if (layout == 2) return &g_Value8;
    if (layout == 3) return &g_Value16;
    if (layout != 0 && layout != 1) return nullptr;
    return &g_Formats[layout][(palette ? 2 : 0) + (alpha ? 1 : 0)];
}

int MemImgBytesPerPixel(const MemImgBase* base) { return BytesPerPixel(base->layout, base->alpha, base->palette); }

// Packs 0xRRGGBB into the colour bits of the image's layout and leaves the alpha bits zero. In
// layout 0, 0xFF8040 becomes 0xFC08; layouts 2 and 3 take the red channel alone.
uint32_t MemImgColourValue(const MEMIMG* image, uint32_t rgb) {
    const MemImgBase* b = image->base;
    const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, bl = rgb & 0xFF;
    if (b->layout == 0) return static_cast<uint32_t>((r >> 3) << 11 | (g >> 2) << 5 | bl >> 3);
    if (b->layout == 1) return rgb & 0xFFFFFFu;
    return static_cast<uint32_t>(r);
}

// The tag and base fields are read before they are written, so the caller must have cleared the
// record or released it earlier. A live image is refused and left untouched.
int MemImgCreate(MEMIMG* image, int width, int height, int pitch, uint32_t colourKey, int layout, int palette,
                 int alpha, int workBlocks, void* callerPixels) {
    if (image->tag == MEMIMG_TAG) return -1;
    if (width <= 0 || height <= 0 || layout < 0 || layout > 3) return -1;
    BuildFormats();
    MemImgBase* b = image->base;
    // A base already attached to an untagged record is reused. It must come from the same
    // allocator, because fail and MemImgRelease hand it to MemFree.
    if (b == nullptr) {
        b = static_cast<MemImgBase*>(MEM_ALLOC_ZERO(sizeof(MemImgBase)));
        if (b == nullptr) return -1;
    }
    // Value layouts carry neither palette nor alpha, and a palette rules out alpha. The later size
    // and format choices rely on these cleaned flags, so they must read them from here on and not
    // the caller's wishes.
    if (layout >= 2) palette = alpha = 0;
    if (palette) alpha = 0;
    b->width = width;
    b->height = height;
    b->colourKey = colourKey;
    b->layout = layout;
    b->palette = palette ? 1 : 0;
    b->alpha = alpha ? 1 : 0;
    b->refCount = 1;
    b->premultipliedValid = 0;
    b->runCodesValid = 0;
    // Shared exit for failures after the base exists: frees the blocks obtained so far and the
    // base itself, leaves caller memory alone, and clears the record so that it tests as invalid.
    auto fail = [&]() {
        if (b->colourTable) MemFree(b->colourTable);
        if (b->pixelBlock && !b->callerMemory) MemFree(b->pixelBlock);
        if (b->premultipliedBlock) MemFree(b->premultipliedBlock);
        if (b->runCodeBlock) MemFree(b->runCodeBlock);
        MemFree(b);
        image->base = nullptr;
        image->tag = 0;
        return -1;
    };
    // These must be null before the first possible fail(), which frees each non-null pointer.
    b->colourTable = nullptr;
    b->pixelBlock = nullptr;
    b->premultipliedBlock = nullptr;
    b->runCodeBlock = nullptr;
    b->callerMemory = 0;
    if (b->palette) {
        // Room for two halves of 1024 bytes, each able to hold 256 four-byte entries;
        // MemImgLoadImage fills both.
        b->colourTable = static_cast<uint8_t*>(MEM_ALLOC_ZERO(2048));
        if (b->colourTable == nullptr) return fail();
    }
    const int bpp = BytesPerPixel(layout, b->alpha, b->palette);
    // A negative pitch asks for rows rounded up to 16 bytes: nine 16-bit pixels take 18 bytes and
    // get a pitch of 32. The sum is done in 64 bits so that a huge width is caught by the next
    // test instead of wrapping.
    const int64_t autoPitch = (int64_t{width} * bpp + 15) & ~int64_t{15};
    if (pitch < 0 && autoPitch > 0x7FFFFFFF) return fail();
    b->pitch = pitch >= 0 ? pitch : static_cast<int>(autoPitch);
    // Holds the exponent when the pitch is a power of two, otherwise -1: a pitch of 32 gives 5, a
    // pitch of 48 gives -1.
    b->pitchShift = -1;
    for (int s = 0; s < 31; ++s)
        if (b->pitch == (1 << s)) b->pitchShift = s;
    b->format = MemImgFormat(layout, b->alpha, b->palette);
    const int64_t bytes = int64_t{b->pitch} * height;
    if (bytes > 0x7FFFFFFF) return fail();
    if (callerPixels != nullptr) {
        b->pixelBlock = static_cast<uint8_t*>(callerPixels);
        // Marks the pixels as belonging to the caller, who must keep them alive as long as any
        // record uses this base and free them afterwards.
        b->callerMemory = 1;
    } else {
        b->pixelBlock = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(bytes)));
        if (b->pixelBlock == nullptr) return fail();
    }
    // Both work blocks are only reserved here. Their valid flags stay 0 until MemImgLoadImage
    // fills them.
    if (workBlocks) {
        if (b->alpha) {
            b->premultipliedBlock = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(bytes)));
            if (b->premultipliedBlock == nullptr) return fail();
        }
        if (layout != 2) {
            b->runCodeBlock = static_cast<uint8_t*>(MEM_ALLOC((width + 5) * height));
            if (b->runCodeBlock == nullptr) return fail();
        }
    }
    image->base = b;
    // The tag is set only once everything has been allocated, so a record that passes
    // MemImgIsValid has a complete base.
    image->tag = MEMIMG_TAG;
    image->width = width;
    image->height = height;
    image->pixels = b->pixelBlock;
    image->premultiplied = b->premultipliedBlock;
    return 0;
}

// Clears the record without releasing it, so it must not hold an image. Layout -1 follows the
// display: layout 0 on a 16-bit device, layout 1 on others.
int MemImgCreateScreen(MEMIMG* image, int width, int height, int layout) {
    std::memset(image, 0, sizeof *image);
    if (layout == -1) layout = g_GraphicsDevice.colourBits != 16 ? 1 : 0;
    return MemImgCreate(image, width, height, -1, 0, layout, 0, 0, 0, nullptr);
}

// Shares pixels instead of copying them, so drawing into the view changes the image. A rectangle
// that leaves the image is refused, not clipped, and view is then unchanged. On success view is
// overwritten without a release, so it must not hold a reference beforehand.
void MemImgView(MEMIMG* view, const MEMIMG* image, int x, int y, int width, int height) {
    if (!MemImgIsValid(image)) return;
    if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > image->width || y + height > image->height) return;
    MemImgBase* b = image->base;
    const int bpp = MemImgBytesPerPixel(b);
    // The offset is added to the image's own start, not the base's, so a view of a view works.
    // With pitch 64 and four-byte pixels, x = 3, y = 2 lies 140 bytes in.
    const size_t offset = static_cast<size_t>(y) * b->pitch + static_cast<size_t>(x) * bpp;
    view->tag = MEMIMG_TAG;
    view->width = width;
    view->height = height;
    view->pixels = image->pixels + offset;
    view->premultiplied = image->premultiplied != nullptr ? image->premultiplied + offset : nullptr;
    view->base = b;
    // Keeps the base alive for the view; each view needs its own MemImgRelease.
    b->refCount += 1;
}

int MemImgIsValid(const MEMIMG* image) {
    return image != nullptr && image->tag == MEMIMG_TAG && image->base != nullptr ? 1 : 0;
}

void MemImgRelease(MEMIMG* image) {
    if (!MemImgIsValid(image)) return;
    MemImgBase* b = image->base;
    // Whichever record is released last frees the memory, so the original image may go before its
    // views.
    if (--b->refCount <= 0) {
        if (b->pixelBlock && !b->callerMemory) MemFree(b->pixelBlock);
        if (b->premultipliedBlock) MemFree(b->premultipliedBlock);
        if (b->runCodeBlock) MemFree(b->runCodeBlock);
        if (b->colourTable) MemFree(b->colourTable);
        MemFree(b);
    }
    // Clearing the record makes a second release of it do nothing, so the count cannot drop twice
    // for one holder.
    image->base = nullptr;
    image->tag = 0;
}

// The value is a raw pixel in the image's own layout, such as MemImgColourValue returns, and is
// not converted. A null rect fills the whole image or view.
void MemImgFill(MEMIMG* image, const Rect* rect, uint32_t value) {
    if (!MemImgIsValid(image)) return;
    Rect r = rect != nullptr ? *rect : Rect{0, 0, image->width, image->height};
    const Rect whole{0, 0, image->width, image->height};
    ClipRect(&r, &whole);
    const MemImgBase* b = image->base;
    const int bpp = MemImgBytesPerPixel(b);
    for (int y = r.top; y < r.bottom; ++y) {
        // Width and start come from the record but the row step from the base, which lets a fill
        // through a view stay inside its columns.
        uint8_t* p = image->pixels + static_cast<size_t>(y) * b->pitch + static_cast<size_t>(r.left) * bpp;
        for (int x = r.left; x < r.right; ++x, p += bpp) Store(p, bpp, value);
    }
}

int MemImgCopy(MEMIMG* dest, const MEMIMG* src, const Rect* srcRect, int x, int y) {
    if (!MemImgIsValid(dest) || !MemImgIsValid(src)) return -1;
    Rect r = srcRect != nullptr ? *srcRect : Rect{0, 0, src->width, src->height};
    int sx = r.left, sy = r.top, w = r.right - r.left, h = r.bottom - r.top;
    // Having nothing to copy after clipping counts as success; -1 from this function's own checks
    // means an invalid image.
    if (!ClipCopy(src->width, src->height, dest->width, dest->height, &sx, &sy, &w, &h, &x, &y)) return 0;
    const MemImgBase* sb = src->base;
    const MemImgBase* db = dest->base;
    // Each side passes its own pitch and format, so the two images may differ in layout.
    return ConvertBlt({dest->pixels, db->pitch, db->format, x, y}, {.pixels = src->pixels,
                                                                    .pitch = sb->pitch,
                                                                    .format = sb->format,
                                                                    .left = sx,
                                                                    .top = sy,
                                                                    .right = sx + w,
                                                                    .bottom = sy + h});
}

// Returns -1 for an invalid target, missing pixels or a failed decode, all before the target is
// touched. A rectangle clipped to nothing still returns 0, and the colour table is still
// refreshed.
int MemImgLoadImage(const RasterImage* image, const RasterImage* alphaImage, MEMIMG* dest, int x, int y, int width,
                    int height, int targetX, int targetY, int useKey) {
    if (!MemImgIsValid(dest) || image == nullptr || image->Pixels == nullptr) return -1;
    MemImgBase* b = dest->base;
    RasterImage plain{};
    const RasterImage* img = image;
    if (image->Format.Compression != 0) {
        // Decoded into a private copy; the caller's image stays as it is.
        const int blockBytes = image->Format.Compression == 1 ? 8 : 16;
        // Compressed data comes in 4 by 4 blocks, with partial blocks at the edges counted whole:
        // a 10 by 6 image at 8 bytes a block has 3 * 2 blocks, or 48 bytes.
        int64_t bytes = int64_t{(image->Width + 3) / 4} * ((image->Height + 3) / 4) * blockBytes;
        plain = *image;
        plain.Pixels = MEM_ALLOC(static_cast<int>(bytes));
        if (plain.Pixels == nullptr) return -1;
        std::memcpy(plain.Pixels, image->Pixels, static_cast<size_t>(bytes));
        if (DecompressRasterImage(&plain) != 0) {
            MemFree(plain.Pixels);
            return -1;
        }
        img = &plain;
    }
    const bool valueLayout = b->layout >= 2;
    // The separate alpha image is optional: when it is compressed or has no pixels, or the target
    // is a value layout, the load goes on without it.
    const RasterImage* al =
        valueLayout || alphaImage == nullptr || alphaImage->Pixels == nullptr || alphaImage->Format.Compression != 0
            ? nullptr
            : alphaImage;
    int sx = x, sy = y, w = width, h = height, tx = targetX, ty = targetY;
    int srcW = img->Width, srcH = img->Height;
    // Limits the source to the area both images cover, so that no alpha is read beyond the smaller
    // one.
    if (al != nullptr) {
        if (al->Width < srcW) srcW = al->Width;
        if (al->Height < srcH) srcH = al->Height;
    }
    if (ClipCopy(srcW, srcH, dest->width, dest->height, &sx, &sy, &w, &h, &tx, &ty)) {
        uint32_t keyRgb = 0;
        if (!valueLayout && useKey) {
            if (b->layout == 0) {
                uint32_t k = b->colourKey;
                // Widens the 5-6-5 key to eight bits a channel by repeating the top bits of each
                // channel in the freed low bits. Thus 0xF81F becomes 0xFF00FF, and 0x8410 becomes
                // 0x848284.
                keyRgb = ((k >> 11 & 0x1F) << 3 | (k >> 13 & 7)) << 16 | ((k >> 5 & 0x3F) << 2 | (k >> 9 & 3)) << 8 |
                         ((k & 0x1F) << 3 | (k >> 2 & 7));
            } else {
                keyRgb = b->colourKey & 0xFFFFFFu;
            }
        }
        if (valueLayout) {
            // Value images take the red channel (grey images have it in every channel).
            for (int j = 0; j < h; ++j)
                for (int i = 0; i < w; ++i) {
                    uint32_t v = (GetPixelArgbCode(img, sx + i, sy + j) >> 16) & 0xFF;
                    uint8_t* p = dest->pixels + static_cast<size_t>(ty + j) * b->pitch;
                    // The 16-bit layout repeats the byte in both halves, so the full range is
                    // reached: 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF.
                    if (b->layout == 2) p[tx + i] = static_cast<uint8_t>(v);
                    else Store(p + (tx + i) * 2, 2, v << 8 | v);
                }
        } else {
            BltSource from = RasterImageSource(img, sx, sy, w, h, al);
            from.keyToAlpha = useKey ? 1 : 0;
            from.keyColour = keyRgb;
            ConvertBlt({dest->pixels, b->pitch, b->format, tx, ty}, from);
        }
    }
    // Converts the palette to the target's colour layout. The second copy starts at byte 1024 in
    // both layouts, even though 256 two-byte entries fill only 512 bytes.
    if (b->palette && b->colourTable != nullptr) {
        const PaletteEntry* pal = img->Format.Palette;
        if (b->layout == 1) {
            for (int i = 0; i < 256; ++i)
                Store(b->colourTable + i * 4, 4,
                      static_cast<uint32_t>(pal[i].Red) * 65536 + static_cast<uint32_t>(pal[i].Green) * 256 +
                          pal[i].Blue);
            std::memcpy(b->colourTable + 1024, b->colourTable, 1024);
        } else {
            for (int i = 0; i < 256; ++i)
                Store(b->colourTable + i * 2, 2,
                      static_cast<uint32_t>((pal[i].Red >> 3) << 11 | (pal[i].Green >> 2) << 5 | pal[i].Blue >> 3));
            std::memcpy(b->colourTable + 1024, b->colourTable, 512);
        }
    }
    // Non-null only when a private decoded copy was made. It must wait until here because the
    // palette above is read through img, which may point at that copy.
    if (plain.Pixels != nullptr) ReleaseRasterImage(&plain);

    // The pixels may have changed, so both derived blocks are marked stale before any early
    // return.
    b->premultipliedValid = 0;
    b->runCodesValid = 0;
    // Compares the requested size, not the clipped one, with the whole base. A partial load
    // therefore ends with both flags at 0.
    if (width != b->width || height != b->height) return 0;
    if (valueLayout || b->runCodeBlock == nullptr) return 0;
    b->runCodesValid = 1;
    // The derived blocks are built from the stored pixels, so this has to follow the conversion
    // into the target.
    if (b->alpha && b->premultipliedBlock != nullptr) {
        BuildPremultiplied(b);
        b->premultipliedValid = 1;
    }
    BuildRunCodes(b);
    return 0;
}
