// Conversion copies between pixel formats, clipped and scaled copies, the
// mip-level halving step and the DXT block decoder.
#include <cstring>

#include "image/image.h"

namespace {

// Copies pixels between raster layouts, scales and halves images, and decodes DXT blocks.
// ConvertBlt carries most of the work: it gathers the request in a Blt and tries its routes in a
// fixed order, from palette remapping and plain row copies through the keyed and fast loops to a
// general path that splits each pixel by its masks. BltRasterImage clips and then calls it, while
// ScaleBltRasterImage samples pixel by pixel. Both first decode compressed images in place through
// DecompressRasterImage, because the pixel loops cannot read blocks.
inline uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)); }
// Copied with memcpy since a pixel address need not be aligned for a 32-bit read. The result
// matches the byte-wise loads on a little-endian host.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store16(uint8_t* p, uint32_t v) {
    uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(p, &w, 2);
}
// Writes exactly three bytes; a 32-bit store would overwrite the first byte of the next pixel.
inline void Store24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Builds 0xRRGGBB with Reserved in the top byte, so palette pixels can be compared with a key or
// split by 8-bit masks like 32-bit ones.
inline uint32_t EntryValue(const PaletteEntry& e) {
    return static_cast<uint32_t>(e.Blue) | (static_cast<uint32_t>(e.Green) << 8) |
           (static_cast<uint32_t>(e.Red) << 16) | (static_cast<uint32_t>(e.Reserved) << 24);
}

// Width rule: brings an s-bit value to d bits so that the largest value stays largest.
inline uint32_t Widen(uint32_t v, int s, int d) {
    // Narrowing simply drops the low bits: 8 to 5 bits turns 255 into 31 and 7 into 0.
    if (d < s) return v >> (s - d);
    if (d > s) {
        // A channel the source lacks becomes 0; going on would divide by zero below.
        if (s == 0) return 0;
        // Adds a share of the new low bits in proportion to the value. From 5 to 8 bits, 31 gives
        // 248 + 31 * 7 / 31 = 255 and 16 gives 128 + 112 / 31 = 131, while 0 stays 0.
        uint64_t num = static_cast<uint64_t>(v) * ((1ull << (d - s)) - 1);
        return static_cast<uint32_t>((static_cast<uint64_t>(v) << (d - s)) + num / ((1ull << s) - 1));
    }
    return v;
}

// The full width is a case of its own because shifting a 32-bit value by 32 is undefined. 0 bits
// give 0.
inline uint32_t FullBits(int bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u); }

// Reads the raw value of a pixel; palette pixels give their 32-bit entry.
inline uint32_t ReadValue(const PixelFormat* f, const uint8_t* p) {
    switch (f->PixelBytes) {
    case 1: return EntryValue(f->Palette[p[0]]);
    case 2: return Load16(p);
    case 3: return Load24(p);
    default: return Load32(p);
    }
}

bool IsRgbMasks(const PixelFormat* f, uint32_t r, uint32_t g, uint32_t b) {
    return f->RedMask == r && f->GreenMask == g && f->BlueMask == b;
}
bool IsR8G8B8(const PixelFormat* f) {
    return f->BitDepth == 24 && f->PixelBytes == 3 && IsRgbMasks(f, 0xFF0000, 0xFF00, 0xFF) && f->AlphaMask == 0;
}
// Leaves the alpha mask open, so it accepts the layout with an alpha byte as well as the one with
// a spare byte; the two tests below tell them apart.
bool Is32Rgb(const PixelFormat* f) {
    return f->BitDepth == 32 && f->PixelBytes == 4 && IsRgbMasks(f, 0xFF0000, 0xFF00, 0xFF);
}
bool IsX8R8G8B8(const PixelFormat* f) { return Is32Rgb(f) && f->AlphaMask == 0; }
bool IsA8R8G8B8(const PixelFormat* f) { return Is32Rgb(f) && f->AlphaMask == 0xFF000000u; }
bool IsR5G6B5(const PixelFormat* f) {
    return f->BitDepth == 16 && f->PixelBytes == 2 && IsRgbMasks(f, 0xF800, 0x7E0, 0x1F) && f->AlphaMask == 0;
}
bool Is555(const PixelFormat* f) {
    return f->BitDepth == 16 && f->PixelBytes == 2 && IsRgbMasks(f, 0x7C00, 0x3E0, 0x1F);
}
bool IsX1R5G5B5(const PixelFormat* f) { return Is555(f) && f->AlphaMask == 0; }
bool IsA1R5G5B5(const PixelFormat* f) { return Is555(f) && f->AlphaMask == 0x8000; }
// Goes by the pixel size alone: one byte per pixel is taken to be a palette index.
bool IsPalette(const PixelFormat* f) { return f->PixelBytes == 1; }

// One request with its pointers untyped to bytes. left and top address the colour source and the
// alpha source alike, so the two must lie pixel over pixel; mirror affects the destination side
// alone.
struct Blt {
    uint8_t* dst;
    int dstPitch;
    const PixelFormat* df;
    const uint8_t* src;
    int srcPitch;
    const PixelFormat* sf;
    const uint8_t* alpha;
    int alphaPitch;
    const PixelFormat* af;
    int dstX, dstY, left, top, width, height;
    int mirror;
    uint32_t key;  // 0x00RRGGBB
};

// Offsets are computed in pointer width, so a large row number times the pitch does not overflow
// an int.
inline const uint8_t* SrcAt(const Blt& b, int x, int y) {
    return b.src + static_cast<std::intptr_t>(b.top + y) * b.srcPitch +
           static_cast<std::intptr_t>(b.left + x) * b.sf->PixelBytes;
}
// Destination of the x-th pixel of a row, reversed with mirror.
inline uint8_t* DstAt(const Blt& b, int x, int y) {
    // With width 4 and dstX 10, mirrored pixels 0 to 3 land on columns 13, 12, 11 and 10.
    int dx = b.mirror ? b.dstX + b.width - 1 - x : b.dstX + x;
    return b.dst + static_cast<std::intptr_t>(b.dstY + y) * b.dstPitch +
           static_cast<std::intptr_t>(dx) * b.df->PixelBytes;
}

// Runs f over every pixel of the rectangle, rows written right to left with mirror.
template <typename F>
void RowLoop(const Blt& b, F&& f) {
    int sb = b.sf->PixelBytes;
    // A mirrored row starts at its right end, where DstAt puts pixel 0, and steps backwards.
    int db = b.mirror ? -b.df->PixelBytes : b.df->PixelBytes;
    for (int y = 0; y < b.height; ++y) {
        const uint8_t* s = SrcAt(b, 0, y);
        uint8_t* d = DstAt(b, 0, y);
        for (int x = 0; x < b.width; ++x, s += sb, d += db) f(s, d);
    }
}

// Fast pairs: direct row loops for the common texture upload conversions.
// Returns false when the pair has no loop of its own.
bool FastPair(const Blt& b, int keyToAlpha) {
    const PixelFormat* sf = b.sf;
    const PixelFormat* df = b.df;
    const PaletteEntry* pal = sf->Palette;
    const uint32_t key = b.key;
    // The pairs come in two groups. Without a key the result is opaque or has no alpha; with a key
    // the destination has an alpha channel that is cleared where the colour matches.
    if (!keyToAlpha) {
        if (IsR8G8B8(sf) && Is32Rgb(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                // The fourth byte is filled whether it is alpha or spare, so one loop serves both
                // 32-bit layouts.
                d[3] = 0xFF;
            });
            return true;
        }
        if (IsR8G8B8(sf) && IsR5G6B5(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                // The bytes of a 24-bit pixel lie blue, green, red. Pure red 0, 0, 255 gives 31 <<
                // 11 = 0xF800.
                Store16(d, ((s[2] >> 3) << 11) | ((s[1] >> 2) << 5) | (s[0] >> 3));
            });
            return true;
        }
        if (IsR8G8B8(sf) && IsX1R5G5B5(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                // 0x8000 sets the spare top bit; the general path would take that bit from PadMask
                // instead.
                Store16(d, 0x8000 | ((s[2] >> 3) << 10) | ((s[1] >> 3) << 5) | (s[0] >> 3));
            });
            return true;
        }
        if (IsPalette(sf) && IsX8R8G8B8(df)) {
            // The OR replaces whatever Reserved holds in the top byte with 0xFF.
            RowLoop(b, [pal](const uint8_t* s, uint8_t* d) { Store32(d, EntryValue(pal[s[0]]) | 0xFF000000u); });
            return true;
        }
        if (IsPalette(sf) && IsX1R5G5B5(df)) {
            RowLoop(b, [pal](const uint8_t* s, uint8_t* d) {
                const PaletteEntry& e = pal[s[0]];
                Store16(d, 0x8000 | ((e.Red >> 3) << 10) | ((e.Green >> 3) << 5) | (e.Blue >> 3));
            });
            return true;
        }
        if (IsPalette(sf) && IsR5G6B5(df)) {
            RowLoop(b, [pal](const uint8_t* s, uint8_t* d) {
                const PaletteEntry& e = pal[s[0]];
                Store16(d, ((e.Red >> 3) << 11) | ((e.Green >> 2) << 5) | (e.Blue >> 3));
            });
            return true;
        }
        if (IsX8R8G8B8(sf) && IsR5G6B5(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                Store16(d, ((s[2] >> 3) << 11) | ((s[1] >> 2) << 5) | (s[0] >> 3));
            });
            return true;
        }
        if (IsX1R5G5B5(sf) && IsR5G6B5(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                uint32_t v = Load16(s);
                // Green grows from 5 to 6 bits by repeating its lowest bit: the first mask keeps
                // bit 5 where it is and the shift also moves it to bit 6. Green 31 becomes 63, 1
                // becomes 3 and 2 becomes 4.
                Store16(d, (v & 0x3F) | ((v & 0x7FE0) << 1));
            });
            return true;
        }
        if (IsR5G6B5(sf) && IsX8R8G8B8(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                uint32_t v = Load16(s);
                // A plain shift with the low bits left at zero, so full red 31 becomes 248, where
                // Widen would give 255. The spare top byte stays 0.
                Store32(d, ((v >> 11) << 19) | (((v >> 5) & 0x3F) << 10) | ((v & 0x1F) << 3));
            });
            return true;
        }
        if (IsR5G6B5(sf) && IsX1R5G5B5(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                uint32_t v = Load16(s);
                // Blue stays in place, while red and the upper five green bits move down by one;
                // the lowest green bit is lost.
                Store16(d, (v & 0x1F) | ((v >> 1) & 0x7FE0));
            });
            return true;
        }
        if (IsR5G6B5(sf) && IsR8G8B8(df)) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) {
                uint32_t v = Load16(s);
                d[0] = static_cast<uint8_t>((v & 0x1F) << 3);
                d[1] = static_cast<uint8_t>(((v >> 5) & 0x3F) << 2);
                d[2] = static_cast<uint8_t>((v >> 11) << 3);
            });
            return true;
        }
        return false;
    }
    // The key cut to five bits a channel, in the bit order of a 15-bit pixel: 0xFF00FF becomes
    // 0x7C1F.
    const uint32_t key555 = (((key >> 16) & 0xFF) >> 3) << 10 | (((key >> 8) & 0xFF) >> 3) << 5 | ((key & 0xFF) >> 3);
    if (IsPalette(sf) && IsA8R8G8B8(df)) {
        RowLoop(b, [pal, key](const uint8_t* s, uint8_t* d) {
            uint32_t e = EntryValue(pal[s[0]]);
            // The key has a zero top byte, so the comparison covers Reserved too. A match is
            // stored with that zero as its alpha, other entries become opaque.
            Store32(d, e == key ? e : (e | 0xFF000000u));
        });
        return true;
    }
    if (IsPalette(sf) && IsA1R5G5B5(df)) {
        RowLoop(b, [pal, key](const uint8_t* s, uint8_t* d) {
            const PaletteEntry& e = pal[s[0]];
            uint32_t v = ((e.Red >> 3) << 10) | ((e.Green >> 3) << 5) | (e.Blue >> 3);
            Store16(d, EntryValue(e) == key ? v : (v | 0x8000));
        });
        return true;
    }
    if (IsR5G6B5(sf) && IsA8R8G8B8(df)) {
        // Colour and key are compared at five bits a channel, hence the g6 >> 1 below. A key green
        // of 0x80 becomes 16 and matches both 32 and 33 in the six-bit channel.
        const uint32_t kr = ((key >> 16) & 0xFF) >> 3, kg = ((key >> 8) & 0xFF) >> 3, kb = (key & 0xFF) >> 3;
        RowLoop(b, [kr, kg, kb](const uint8_t* s, uint8_t* d) {
            uint32_t v = Load16(s);
            uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
            uint32_t o = (r5 << 19) | (g6 << 10) | (b5 << 3);
            Store32(d, (r5 == kr && (g6 >> 1) == kg && b5 == kb) ? o : (o | 0xFF000000u));
        });
        return true;
    }
    if (IsR5G6B5(sf) && IsA1R5G5B5(df)) {
        RowLoop(b, [key555](const uint8_t* s, uint8_t* d) {
            uint32_t v = Load16(s);
            // Dropping bit 5 before the shift leaves green with five bits and the top bit clear,
            // so the value can be compared with key555 as it is.
            uint32_t o = (v & 0x1F) | ((v & 0xFFC0) >> 1);
            Store16(d, o == key555 ? o : (o | 0x8000));
        });
        return true;
    }
    if (IsR8G8B8(sf) && IsA8R8G8B8(df)) {
        RowLoop(b, [key](const uint8_t* s, uint8_t* d) {
            uint32_t v = Load24(s);
            Store32(d, v == key ? v : (v | 0xFF000000u));
        });
        return true;
    }
    if (IsR8G8B8(sf) && IsA1R5G5B5(df)) {
        RowLoop(b, [key](const uint8_t* s, uint8_t* d) {
            // The key is tested on the full 24 bits before they are narrowed, so a colour that
            // merely packs to the same 15-bit value stays opaque.
            uint32_t v = Load24(s);
            uint32_t o = ((s[2] >> 3) << 10) | ((s[1] >> 3) << 5) | (s[0] >> 3);
            Store16(d, v == key ? o : (o | 0x8000));
        });
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- ConvertBlt

int ConvertBlt(const BltTarget& dst, const BltSource& src) {
    int width = src.right - src.left;
    int height = src.bottom - src.top;
    if (width <= 0 || height <= 0) return -1;

    const PixelFormat* df = dst.format;
    const PixelFormat* sf = src.format;
    const void* alphaPixels = src.alphaPixels;
    const PixelFormat* alphaFormat = src.alphaFormat;
    const int zeroColour = src.zeroColour;
    const int alphaFromRed = src.alphaFromRed;
    Blt b{static_cast<uint8_t*>(dst.pixels),
          dst.pitch,
          df,
          static_cast<const uint8_t*>(src.pixels),
          src.pitch,
          sf,
          static_cast<const uint8_t*>(alphaPixels),
          src.alphaPitch,
          alphaFormat,
          dst.x,
          dst.y,
          src.left,
          src.top,
          width,
          height,
          src.mirror ? 1 : 0,
          src.keyColour & 0xFFFFFFu};

    const bool dstAlpha = df->AlphaBits != 0;
    // A separate alpha image counts only if the destination can hold alpha and the source has none
    // of its own; the source's own alpha wins.
    const bool alphaFromImage = dstAlpha && alphaPixels != nullptr && alphaFormat != nullptr && sf->AlphaBits == 0;
    const bool alphaSource = dstAlpha && ((alphaPixels != nullptr && alphaFormat != nullptr) || sf->AlphaBits != 0);
    // The key is the last resort for alpha: it is dropped when real alpha is available, when the
    // destination has no alpha channel or when alpha is taken from red.
    const int key = (src.keyToAlpha && !alphaSource && dstAlpha && !alphaFromRed) ? 1 : 0;

    // 2. Palette to palette with different palettes: remap by colour.
    if (src.paletteRemap && IsPalette(df) && IsPalette(sf) &&
        std::memcmp(df->Palette, sf->Palette, sizeof(df->Palette)) != 0) {
        // Looks each source colour up in the destination's palette through PackColor, so the
        // picture keeps its colours although the index numbers change. Equal palettes skip this
        // and have their indices copied further down.
        RowLoop(b, [df, sf](const uint8_t* s, uint8_t* d) {
            const PaletteEntry& e = sf->Palette[s[0]];
            d[0] = static_cast<uint8_t>(PackColor(df, e.Red, e.Green, e.Blue, 0));
        });
        return 0;
    }

    // 3. 8-bit destinations.
    if (df->BitDepth == 8) {
        // Handles colour sources for an 8-bit destination. Each channel is first brought to 8
        // bits, the scale in which PackColor is given its colours here.
        if (sf->BitDepth != 8 && !alphaFromRed) {
            RowLoop(b, [df, sf](const uint8_t* s, uint8_t* d) {
                uint32_t v = ReadValue(sf, s);
                uint32_t r = Widen((v & sf->RedMask) >> sf->RedShift, sf->RedBits, 8);
                uint32_t g = Widen((v & sf->GreenMask) >> sf->GreenShift, sf->GreenBits, 8);
                uint32_t bl = Widen((v & sf->BlueMask) >> sf->BlueShift, sf->BlueBits, 8);
                d[0] = static_cast<uint8_t>(
                    PackColor(df, static_cast<int>(r), static_cast<int>(g), static_cast<int>(bl), 0));
            });
            return 0;
        }
        // Indices are copied without regard to the palettes; a caller that wants the colours kept
        // must set paletteRemap.
        if (sf->BitDepth == 8 && !zeroColour && !alphaFromRed) {
            RowLoop(b, [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
            return 0;
        }
    }

    // 4. Same layout: rows are copied as they stand.
    if (!key && !alphaFromImage && !zeroColour && !alphaFromRed && df->BitDepth == sf->BitDepth &&
        df->PixelBytes == sf->PixelBytes && IsRgbMasks(df, sf->RedMask, sf->GreenMask, sf->BlueMask) &&
        df->AlphaMask == sf->AlphaMask) {
        // Reached when nothing has to alter the pixel values, so spare bits travel along
        // unchanged.
        int bytes = sf->PixelBytes;
        // Unmirrored rows go in one memcpy each. Mirrored ones must be moved pixel by pixel, since
        // the bytes inside a pixel keep their order.
        if (!b.mirror) {
            for (int y = 0; y < height; ++y)
                std::memcpy(DstAt(b, 0, y), SrcAt(b, 0, y), static_cast<size_t>(width) * bytes);
        } else {
            RowLoop(b, [bytes](const uint8_t* s, uint8_t* d) { std::memcpy(d, s, static_cast<size_t>(bytes)); });
        }
        return 0;
    }

    // 5. Colour key in the same colour layout.
    if (key && !zeroColour && !alphaFromRed && df->BitDepth == sf->BitDepth && df->PixelBytes == sf->PixelBytes &&
        (sf->BitDepth == 16 || sf->BitDepth == 24 || sf->BitDepth == 32) &&
        IsRgbMasks(df, sf->RedMask, sf->GreenMask, sf->BlueMask)) {
        // Source and destination share their colour bits here, so the pixel passes through whole
        // and just its alpha bits are decided.
        const uint32_t rgb = df->RedMask | df->GreenMask | df->BlueMask;
        const uint32_t keyValue = PackColor(df, static_cast<int>((b.key >> 16) & 0xFF),
                                            static_cast<int>((b.key >> 8) & 0xFF), static_cast<int>(b.key & 0xFF), 255);
        const uint32_t am = df->AlphaMask;
        const int bytes = sf->PixelBytes;
        RowLoop(b, [rgb, keyValue, am, bytes](const uint8_t* s, uint8_t* d) {
            uint32_t v = bytes == 2 ? Load16(s) : bytes == 3 ? Load24(s) : Load32(s);
            // Sets the bits outside the colour first, so spare bits end up as ones. With a magenta
            // key, 0x00FF00FF becomes 0xFFFF00FF, matches, and loses its alpha bits again:
            // 0x00FF00FF.
            if (bytes == 4) v |= ~rgb;
            // Only the colour bits decide, whatever the source's spare bits hold.
            uint32_t o = ((v & rgb) == (keyValue & rgb)) ? (v & ~am) : (v | am);
            if (bytes == 2) Store16(d, o);
            else if (bytes == 3) Store24(d, o);
            else Store32(d, o);
        });
        return 0;
    }

    // 6. Fast pairs.
    if (!b.mirror && !zeroColour && !alphaFromRed && alphaPixels == nullptr && FastPair(b, key)) return 0;

    // 7. General path.
    uint32_t keyR = 0, keyG = 0, keyB = 0;
    if (key) {
        // Packs the key in the source's own format so that it is rounded like the pixels. For a
        // 5-bit red channel 0xFF becomes 31, which is then compared with raw, unwidened channels.
        uint32_t kv = PackColor(sf, static_cast<int>((b.key >> 16) & 0xFF), static_cast<int>((b.key >> 8) & 0xFF),
                                static_cast<int>(b.key & 0xFF), 255);
        // For a palette source the packed key is an index; its entry supplies the colour that the
        // pixels are compared with.
        if (IsPalette(sf)) kv = EntryValue(sf->Palette[kv & 0xFF]);
        keyR = (kv & sf->RedMask) >> sf->RedShift;
        keyG = (kv & sf->GreenMask) >> sf->GreenShift;
        keyB = (kv & sf->BlueMask) >> sf->BlueShift;
    }
    // The opaque value at the destination's own width: 1 for one alpha bit, 255 for eight, and 0
    // without an alpha channel.
    const uint32_t fullAlpha = FullBits(df->AlphaBits);
    const PixelFormat* af = alphaFormat;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t v = ReadValue(sf, SrcAt(b, x, y));
            uint32_t r = (v & sf->RedMask) >> sf->RedShift;
            uint32_t g = (v & sf->GreenMask) >> sf->GreenShift;
            uint32_t bl = (v & sf->BlueMask) >> sf->BlueShift;
            uint32_t a;
            if (key) {
                // The order of these cases is the priority of the alpha sources: key, separate
                // image, opaque for a source without alpha, then the source's own channel.
                a = (r == keyR && g == keyG && bl == keyB) ? 0 : fullAlpha;
            } else if (alphaFromImage) {
                const uint8_t* ap = b.alpha + static_cast<std::intptr_t>(b.top + y) * b.alphaPitch +
                                    static_cast<std::intptr_t>(b.left + x) * af->PixelBytes;
                uint32_t av = ReadValue(af, ap);
                // The red channel of the alpha image serves as alpha, scaled to the destination:
                // an 8-bit 128 becomes 1 in a one-bit channel and 127 becomes 0.
                a = Widen((av & af->RedMask) >> af->RedShift, af->RedBits, df->AlphaBits);
            } else if (sf->AlphaBits == 0) {
                a = fullAlpha;
            } else if (dstAlpha) {
                a = Widen((v & sf->AlphaMask) >> sf->AlphaShift, sf->AlphaBits, df->AlphaBits);
            } else {
                a = 0;
            }
            // Must come before red is widened and before zeroColour clears it, as it takes the raw
            // source value.
            if (alphaFromRed) a = r;
            r = Widen(r, sf->RedBits, df->RedBits);
            g = Widen(g, sf->GreenBits, df->GreenBits);
            bl = Widen(bl, sf->BlueBits, df->BlueBits);
            if (zeroColour) r = g = bl = 0;
            uint64_t o64 = (static_cast<uint64_t>(a) << df->AlphaShift) | (static_cast<uint64_t>(r) << df->RedShift) |
                           (static_cast<uint64_t>(g) << df->GreenShift) | (static_cast<uint64_t>(bl) << df->BlueShift);
            uint32_t o = static_cast<uint32_t>(o64);
            uint8_t* d = DstAt(b, x, y);
            switch (df->PixelBytes) {
            case 1: d[0] = static_cast<uint8_t>(o); break;
            // PadMask fills the bits that belong to no channel; the 3-byte layout is stored
            // without it.
            case 2: Store16(d, o | df->PadMask); break;
            case 3: Store24(d, o); break;
            default: Store32(d, o | df->PadMask); break;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- clipped and scaled copies

int BltRasterImage(int srcX, int srcY, int width, int height, int dstX, int dstY, RasterImage* src, RasterImage* dst) {
    // Decoding happens in place, so a compressed image passed in stays uncompressed afterwards,
    // even if the clipping below leaves nothing to copy.
    if (src->Format.Compression != 0 && DecompressRasterImage(src) != 0) return -1;
    if (dst->Format.Compression != 0 && DecompressRasterImage(dst) != 0) return -1;
    // Cutting the source start moves the destination by the same amount: srcX -4, width 10 and
    // dstX 2 become srcX 0, width 6 and dstX 6.
    if (srcX < 0) {
        width += srcX;
        dstX -= srcX;
        srcX = 0;
    }
    if (srcY < 0) {
        height += srcY;
        dstY -= srcY;
        srcY = 0;
    }
    // Comes after the source cut, which may already have raised dstX. This step can only raise
    // srcX, so the source start stays valid.
    if (dstX < 0) {
        srcX -= dstX;
        width += dstX;
        dstX = 0;
    }
    if (dstY < 0) {
        srcY -= dstY;
        height += dstY;
        dstY = 0;
    }
    // The far ends are measured from the final starts; done earlier, these limits would be wrong
    // after a shift.
    if (width > dst->Width - dstX) width = dst->Width - dstX;
    if (width > src->Width - srcX) width = src->Width - srcX;
    if (height > dst->Height - dstY) height = dst->Height - dstY;
    if (height > src->Height - srcY) height = src->Height - srcY;
    if (width <= 0 || height <= 0) return 0;
    // Tested after the clipping, so a copy that misses the image succeeds even without pixels.
    if (src->Pixels == nullptr || dst->Pixels == nullptr) return -1;
    BltSource from = RasterImageSource(src, srcX, srcY, width, height);
    // Two palette images may have different palettes; this keeps the colours rather than the index
    // numbers.
    from.paletteRemap = 1;
    ConvertBlt({dst->Pixels, dst->Pitch, &dst->Format, dstX, dstY}, from);
    return 0;
}

int ScaleBltRasterImage(int srcLeft, int srcTop, int srcRight, int srcBottom, RasterImage* src, int dstLeft, int dstTop,
                        int dstRight, int dstBottom, RasterImage* dst, int bilinear) {
    // Unlike BltRasterImage, nothing is clipped: an empty rectangle or one reaching outside its
    // image is refused before either image is touched.
    if (!(0 <= srcLeft && srcLeft < srcRight && srcRight <= src->Width && 0 <= srcTop && srcTop < srcBottom &&
          srcBottom <= src->Height))
        return -1;
    if (!(0 <= dstLeft && dstLeft < dstRight && dstRight <= dst->Width && 0 <= dstTop && dstTop < dstBottom &&
          dstBottom <= dst->Height))
        return -1;
    int sw = srcRight - srcLeft, sh = srcBottom - srcTop;
    int dw = dstRight - dstLeft, dh = dstBottom - dstTop;
    // Equal sizes need no sampling, and the plain copy also treats palettes and formats in bulk.
    if (sw == dw && sh == dh) return BltRasterImage(srcLeft, srcTop, sw, sh, dstLeft, dstTop, src, dst);

    if (src->Format.Compression != 0 && DecompressRasterImage(src) != 0) return -1;
    if (dst->Format.Compression != 0 && DecompressRasterImage(dst) != 0) return -1;

    // Source step per destination pixel in 16.16 fixed point. Going from 50 to 100 columns the
    // step is 32768, a half, so columns 0, 1, 2, 3 read source columns 0, 0, 1, 1. Rounding down
    // keeps the last sample inside the source rectangle.
    uint32_t stepX = static_cast<uint32_t>((static_cast<uint64_t>(sw) << 16) / static_cast<uint32_t>(dw));
    uint32_t stepY = static_cast<uint32_t>((static_cast<uint64_t>(sh) << 16) / static_cast<uint32_t>(dh));
    uint64_t py = static_cast<uint64_t>(srcTop) << 16;
    // The limit is the edge of the image, not of the source rectangle, so blending at the
    // rectangle's right or bottom side can take in the pixels next to it.
    const int lastX = src->Width - 1, lastY = src->Height - 1;
    for (int y = dstTop; y < dstBottom; ++y, py += stepY) {
        uint64_t px = static_cast<uint64_t>(srcLeft) << 16;
        int sy = static_cast<int>(py >> 16);
        for (int x = dstLeft; x < dstRight; ++x, px += stepX) {
            int sx = static_cast<int>(px >> 16);
            int r = 0, g = 0, b = 0, a = 0;
            if (!bilinear) {
                GetRasterPixel(src, sx, sy, &r, &g, &b, &a);
            } else {
                // Neighbours past the last column or row repeat the edge pixel.
                int sx1 = sx < lastX ? sx + 1 : lastX;
                int sy1 = sy < lastY ? sy + 1 : lastY;
                int p00[4] = {0, 0, 0, 0}, p10[4] = {0, 0, 0, 0}, p01[4] = {0, 0, 0, 0}, p11[4] = {0, 0, 0, 0};
                GetRasterPixel(src, sx, sy, &p00[0], &p00[1], &p00[2], &p00[3]);
                GetRasterPixel(src, sx1, sy, &p10[0], &p10[1], &p10[2], &p10[3]);
                GetRasterPixel(src, sx, sy1, &p01[0], &p01[1], &p01[2], &p01[3]);
                GetRasterPixel(src, sx1, sy1, &p11[0], &p11[1], &p11[2], &p11[3]);
                // The low 16 bits say how far the sample lies towards the next pixel.
                uint32_t fx = static_cast<uint32_t>(px & 0xFFFF), fy = static_cast<uint32_t>(py & 0xFFFF);
                // Using 0xFFFF as the whole keeps each product within 32 bits. The four weights
                // add up to at most 65534, so a channel cannot exceed its largest input; with both
                // fractions 0, w00 is 65534 and 255 comes out as 254.
                uint32_t w11 = (fy * fx) >> 16;
                uint32_t w01 = (fy * (0xFFFF - fx)) >> 16;
                uint32_t w10 = ((0xFFFF - fy) * fx) >> 16;
                uint32_t w00 = ((0xFFFF - fy) * (0xFFFF - fx)) >> 16;
                int out[4];
                for (int c = 0; c < 4; ++c) {
                    out[c] =
                        static_cast<int>((w11 * static_cast<uint32_t>(p11[c]) + w01 * static_cast<uint32_t>(p01[c]) +
                                          w10 * static_cast<uint32_t>(p10[c]) + w00 * static_cast<uint32_t>(p00[c])) >>
                                         16);
                }
                r = out[0];
                g = out[1];
                b = out[2];
                a = out[3];
            }
            SetRasterPixel(dst, x, y, r, g, b, a);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- HalveBlt

int HalveBlt(const PixelFormat* format, void* dstPixels, int dstPitch, const void* srcPixels, int srcPitch,
             int srcWidth, int srcHeight) {
    // Averages pairs in both directions into an image of half the size. A side must be even or
    // exactly 1, so callers pad odd sides first; other sizes return -1.
    if ((srcWidth != 1 && (srcWidth & 1) != 0) || (srcHeight != 1 && (srcHeight & 1) != 0)) return -1;
    if (srcWidth <= 0 || srcHeight <= 0) return -1;
    int bytes = format->PixelBytes;
    // Pixel layouts other than these two return 0 with the destination left as it was.
    if (!((format->BitDepth == 16 && bytes == 2) || (format->BitDepth == 32 && bytes == 4))) return 0;
    const uint8_t* s = static_cast<const uint8_t*>(srcPixels);
    uint8_t* d = static_cast<uint8_t*>(dstPixels);
    // The smallest level has nothing to average. Handling it here also means that the loops below
    // deal with at least two samples.
    if (srcWidth == 1 && srcHeight == 1) {
        std::memcpy(d, s, static_cast<size_t>(bytes));
        return 0;
    }
    const uint32_t masks[4] = {format->RedMask, format->GreenMask, format->BlueMask, format->AlphaMask};
    const int shifts[4] = {format->RedShift, format->GreenShift, format->BlueShift, format->AlphaShift};
    int ow = srcWidth == 1 ? 1 : srcWidth / 2;
    int oh = srcHeight == 1 ? 1 : srcHeight / 2;
    // A side of 1 is not halved, so a one-pixel-wide image averages vertical pairs alone.
    int nx = srcWidth == 1 ? 1 : 2;
    int ny = srcHeight == 1 ? 1 : 2;
    // Divides by the number of samples: 2 bits for four, 1 bit for two.
    int shift = (nx * ny == 4) ? 2 : 1;
    auto load = [bytes](const uint8_t* p) -> uint32_t { return bytes == 2 ? Load16(p) : Load32(p); };
    for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
            uint32_t v[4];
            int n = 0;
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    v[n++] = load(s + static_cast<std::intptr_t>(y * ny + j) * srcPitch +
                                  static_cast<std::intptr_t>(x * nx + i) * bytes);
            uint32_t o = 0;
            for (int c = 0; c < 4; ++c) {
                if (masks[c] == 0) continue;
                uint64_t sum = 0;
                // Channels are summed one at a time after shifting down, so a carry cannot run
                // into the neighbouring channel. Samples 10, 11, 12 and 13 sum to 46, and 46 >> 2
                // gives 11, rounded down.
                for (int k = 0; k < n; ++k) sum += (v[k] & masks[c]) >> shifts[c];
                o |= static_cast<uint32_t>((sum >> shift) << shifts[c]) & masks[c];
            }
            uint8_t* dp = d + static_cast<std::intptr_t>(y) * dstPitch + static_cast<std::intptr_t>(x) * bytes;
            if (bytes == 2) Store16(dp, o);
            else Store32(dp, o);
        }
    }
    return 0;
}

// ---------------------------------------------------------------- DXT decoding

namespace {

// Colour half of a block into 16 A8R8G8B8 values.
void DecodeColourHalf(const uint8_t* p, bool dxt1, uint32_t out[16]) {
    // Eight bytes: two 16-bit end colours, then two bits for each of the 16 pixels that pick one
    // of four colours.
    uint32_t c0 = Load16(p), c1 = Load16(p + 2);
    uint32_t bits = Load32(p + 4);
    int r[4], g[4], b[4];
    uint32_t a[4] = {255, 255, 255, 255};
    // Scales 5 and 6 bits to 8 so that full stays full: 31 gives 255 and 16 gives 4080 / 31 = 131.
    r[0] = static_cast<int>((c0 >> 11) * 255 / 31);
    g[0] = static_cast<int>(((c0 >> 5) & 0x3F) * 255 / 63);
    b[0] = static_cast<int>((c0 & 0x1F) * 255 / 31);
    r[1] = static_cast<int>((c1 >> 11) * 255 / 31);
    g[1] = static_cast<int>(((c1 >> 5) & 0x3F) * 255 / 63);
    b[1] = static_cast<int>((c1 & 0x1F) * 255 / 31);
    // In DXT1 the order of the two end colours selects the mode; the other kinds use four opaque
    // colours whatever the order. End reds 255 and 0 give 170 and 85 between them.
    if (!dxt1 || c0 > c1) {
        r[2] = (2 * r[0] + r[1]) / 3;
        g[2] = (2 * g[0] + g[1]) / 3;
        b[2] = (2 * b[0] + b[1]) / 3;
        r[3] = (r[0] + 2 * r[1]) / 3;
        g[3] = (g[0] + 2 * g[1]) / 3;
        b[3] = (b[0] + 2 * b[1]) / 3;
    } else {
        r[2] = r[3] = (r[0] + r[1]) / 2;
        g[2] = g[3] = (g[0] + g[1]) / 2;
        b[2] = b[3] = (b[0] + b[1]) / 2;
        // In the three-colour mode choice 3 is transparent; its colour here is the midpoint, the
        // same as choice 2.
        a[3] = 0;
    }
    for (int i = 0; i < 16; ++i) {
        // Choices start at the lowest bits and run along the rows, so pixel 5, the second of the
        // second row, uses bits 10 and 11.
        int k = static_cast<int>((bits >> (2 * i)) & 3);
        out[i] = (a[k] << 24) | (static_cast<uint32_t>(r[k]) << 16) | (static_cast<uint32_t>(g[k]) << 8) |
                 static_cast<uint32_t>(b[k]);
    }
}

void DecodeAlphaHalf(const uint8_t* p, int compression, uint32_t alpha[16]) {
    if (compression == 2 || compression == 3) {
        // Kinds 2 and 3 store four bits per pixel, low half of each byte first. Times 17 spreads
        // them over the full range: 15 gives 255 and 8 gives 136.
        for (int i = 0; i < 16; ++i) alpha[i] = ((p[i / 2] >> ((i & 1) * 4)) & 0xF) * 17;
        return;
    }
    uint32_t a0 = p[0], a1 = p[1];
    uint32_t t[8];
    t[0] = a0;
    t[1] = a1;
    // The order of the two end values selects the table. With 210 and 0, six steps lie between
    // them: 180, 150, 120, 90, 60 and 30.
    if (a0 > a1) {
        for (int i = 1; i <= 6; ++i) t[i + 1] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        // Otherwise four steps lie between, and the last two places are fixed at 0 and 255. Ends 0
        // and 100 give 20, 40, 60 and 80.
        for (int i = 1; i <= 4; ++i) t[i + 1] = ((5 - i) * a0 + i * a1) / 5;
        t[6] = 0;
        t[7] = 255;
    }
    // The 3-bit choices cross byte borders, as pixel 5 does with bits 15 to 17, so the six bytes
    // are joined into one number first.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(p[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) alpha[i] = t[(bits >> (3 * i)) & 7];
}

}  // namespace

// Replaces the image's pixels with a 32-bit decoded copy and frees the compressed block, so Pixels
// must be memory that MemFree may release. On failure the image is left unchanged; an uncompressed
// image succeeds at once.
int DecompressRasterImage(RasterImage* image) {
    int compression = static_cast<int>(image->Format.Compression);
    if (compression == 0) return 0;
    if (compression > 5 || image->Width < 0 || image->Height < 0 || image->Pixels == nullptr) return -1;
    int w = image->Width, h = image->Height;
    // Computed in 64 bits and checked before the cast, because the allocator takes an int.
    int64_t size = static_cast<int64_t>(w) * 4 * h;
    if (size > 0x7FFFFFFF) return -1;
    // An image without area still gets one byte, so that success leaves a real block behind.
    uint8_t* out = static_cast<uint8_t*>(MEM_ALLOC_ZERO(size > 0 ? static_cast<int>(size) : 1));
    if (out == nullptr) return -1;
    const bool dxt1 = compression == 1;
    const int blockBytes = dxt1 ? 8 : 16;
    // Blocks cover the image; a partial block at the right or bottom edge is clipped.
    const int bw = (w + 3) / 4, bh = (h + 3) / 4;
    const uint8_t* p = static_cast<const uint8_t*>(image->Pixels);
    for (int by = 0; by < bh; ++by) {
        // The read pointer moves on by a full block even where the edge clips it, which keeps it
        // in step with the stored data.
        for (int bx = 0; bx < bw; ++bx, p += blockBytes) {
            uint32_t px[16];
            if (dxt1) {
                DecodeColourHalf(p, true, px);
            } else {
                uint32_t alpha[16];
                DecodeAlphaHalf(p, compression, alpha);
                // The first half of a 16-byte block is alpha and the second half is colour.
                DecodeColourHalf(p + 8, false, px);
                for (int i = 0; i < 16; ++i) {
                    uint32_t a = alpha[i];
                    uint32_t c = px[i] & 0xFFFFFF;
                    if (compression == 2 || compression == 4) {
                        // Premultiplied colours: divide the alpha back out (0 stays black).
                        uint32_t ch[3] = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF};
                        for (uint32_t& v : ch) {
                            // With alpha 128, a stored 64 becomes 64 * 255 / 128 = 127. A channel
                            // larger than its alpha would pass 255, for example 200 at alpha 100,
                            // hence the cap on the next line.
                            v = a == 0 ? 0 : v * 255 / a;
                            if (v > 255) v = 255;
                        }
                        c = (ch[0] << 16) | (ch[1] << 8) | ch[2];
                    }
                    px[i] = (a << 24) | c;
                }
            }
            // Writes just the pixels inside the image: at width 5 the second block supplies one
            // column. Rows are packed without gaps, which the pitch set below must match.
            for (int y = 0; y < 4 && by * 4 + y < h; ++y)
                for (int x = 0; x < 4 && bx * 4 + x < w; ++x)
                    Store32(out + (static_cast<std::intptr_t>(by * 4 + y) * w + bx * 4 + x) * 4, px[y * 4 + x]);
        }
    }
    // Freed after the last block, since the loop reads from it until then.
    MemFree(image->Pixels);
    image->Pixels = out;
    MakeArgb8Format(&image->Format);
    image->Pitch = w * 4;
    // The further levels of the compressed image are not decoded and went with the old block.
    image->MipCount = 0;
    return 0;
}
