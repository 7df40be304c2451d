// Pixel formats of the software device: layouts, per-pixel conversion to and
// from A8R8G8B8, DXT block decoding and level storage.
#include "platform/d3d9/soft_internal.h"

namespace kd3d {

namespace {

// Maps each known pixel format to a layout record, and uses that record to convert pixels to and
// from A8R8G8B8 and to size image storage. Image::Allocate looks the record up once and keeps the
// pointer; ReadArgb, WriteArgb and Argb then choose between per-pixel masks, DXT block decoding
// and depth by its kind. Argb caches its decoded copy by comparing argbVersion with version, so
// code that changes pixels has to advance version. Depth entries take 4 bytes whatever their
// nominal width, because depth is held as floats.
const FormatInfo kFormats[] = {
    {K_D3DFMT_R8G8B8, FormatKind::Masks, 3, 0, 0, 0xFF0000, 0xFF00, 0xFF},
    {K_D3DFMT_A8R8G8B8, FormatKind::Masks, 4, 0, 0xFF000000u, 0xFF0000, 0xFF00, 0xFF},
    {K_D3DFMT_X8R8G8B8, FormatKind::Masks, 4, 0, 0, 0xFF0000, 0xFF00, 0xFF},
    {K_D3DFMT_R5G6B5, FormatKind::Masks, 2, 0, 0, 0xF800, 0x7E0, 0x1F},
    {K_D3DFMT_X1R5G5B5, FormatKind::Masks, 2, 0, 0, 0x7C00, 0x3E0, 0x1F},
    {K_D3DFMT_A1R5G5B5, FormatKind::Masks, 2, 0, 0x8000, 0x7C00, 0x3E0, 0x1F},
    {K_D3DFMT_A4R4G4B4, FormatKind::Masks, 2, 0, 0xF000, 0xF00, 0xF0, 0xF},
    {K_D3DFMT_R3G3B2, FormatKind::Masks, 1, 0, 0, 0xE0, 0x1C, 0x3},
    {K_D3DFMT_A8, FormatKind::Masks, 1, 0, 0xFF, 0, 0, 0},
    {K_D3DFMT_A8R3G3B2, FormatKind::Masks, 2, 0, 0xFF00, 0xE0, 0x1C, 0x3},
    {K_D3DFMT_X4R4G4B4, FormatKind::Masks, 2, 0, 0, 0xF00, 0xF0, 0xF},
    {K_D3DFMT_A2B10G10R10, FormatKind::Masks, 4, 0, 0xC0000000u, 0x3FF, 0xFFC00, 0x3FF00000},
    {K_D3DFMT_A8B8G8R8, FormatKind::Masks, 4, 0, 0xFF000000u, 0xFF, 0xFF00, 0xFF0000},
    {K_D3DFMT_X8B8G8R8, FormatKind::Masks, 4, 0, 0, 0xFF, 0xFF00, 0xFF0000},
    {K_D3DFMT_A2R10G10B10, FormatKind::Masks, 4, 0, 0xC0000000u, 0x3FF00000, 0xFFC00, 0x3FF},
    {K_D3DFMT_L8, FormatKind::Luminance, 1, 0, 0, 0xFF, 0, 0},
    {K_D3DFMT_A8L8, FormatKind::Luminance, 2, 0, 0xFF00, 0xFF, 0, 0},
    {K_D3DFMT_DXT1, FormatKind::Dxt, 0, 8, 0, 0, 0, 0},
    {K_D3DFMT_DXT2, FormatKind::Dxt, 0, 16, 0, 0, 0, 0},
    {K_D3DFMT_DXT3, FormatKind::Dxt, 0, 16, 0, 0, 0, 0},
    {K_D3DFMT_DXT4, FormatKind::Dxt, 0, 16, 0, 0, 0, 0},
    {K_D3DFMT_DXT5, FormatKind::Dxt, 0, 16, 0, 0, 0, 0},
    {K_D3DFMT_D16_LOCKABLE, FormatKind::Depth, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_D16, FormatKind::Depth, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_D24X8, FormatKind::Depth, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_D24S8, FormatKind::Depth, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_D32, FormatKind::Depth, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_INDEX16, FormatKind::Index, 2, 0, 0, 0, 0, 0},
    {K_D3DFMT_INDEX32, FormatKind::Index, 4, 0, 0, 0, 0, 0},
    {K_D3DFMT_VERTEXDATA, FormatKind::Vertex, 1, 0, 0, 0, 0, 0},
};

// Counts the zero bits below the mask's field, so 0x7E0 gives 5. The test on mask itself ends the
// loop for an empty mask, which gives 0.
int Shift(uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// Extracts a mask's field and scales it to 0..255 (bit replication).
inline uint32_t Expand(uint32_t value, uint32_t mask) {
    // An absent channel reads as 0, and this also keeps the division below from dividing by zero.
    if (!mask) return 0;
    int s = Shift(mask);
    uint32_t m = mask >> s;
    uint32_t v = (value & mask) >> s;
    if (m == 0xFF) return v;
    // Rounded division by the field's maximum: 5-bit 16 gives (4080 + 15) / 31 = 132. Results can
    // differ by one from the shifts in Rgb565ToArgb: 5-bit 3 gives 25 here and 24 there.
    return (v * 255 + m / 2) / m;
}

// The inverse of Expand: scales 0..255 to the field's range, rounding to nearest, and moves it
// into place. For a 1-bit alpha, 127 gives 254 / 255 = 0 and 128 gives 1. A zero mask adds no bits
// to the pixel.
inline uint32_t Compress(uint32_t c8, uint32_t mask) {
    if (!mask) return 0;
    int s = Shift(mask);
    uint32_t m = mask >> s;
    uint32_t v = m == 0xFF ? c8 : (c8 * m + 127) / 255;
    return (v << s) & mask;
}

// Copies each field's top bits into the freed low bits, so that full scale reaches 255: for 31,
// 248 | 7. Alpha is set opaque.
inline uint32_t Rgb565ToArgb(uint16_t c) {
    uint32_t r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    return 0xFF000000u | (((r << 3) | (r >> 2)) << 16) | (((g << 2) | (g >> 4)) << 8) | ((b << 3) | (b >> 2));
}

// Weighted average of the three colour channels, rounded by div / 2; wa + wb must equal div to
// stay within 8 bits. With weights 2 and 1, channels 255 and 0 give (510 + 1) / 3 = 170. The
// inputs' alpha is ignored and the result is opaque.
inline uint32_t Mix(uint32_t a, uint32_t b, int wa, int wb, int div) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        out |= ((ca * wa + cb * wb + div / 2) / div) << shift;
    }
    return out;
}

void DecodeColourBlock(const uint8_t* p, uint32_t out[16], bool allowTransparent) {
    uint16_t c0 = static_cast<uint16_t>(p[0] | (p[1] << 8));
    uint16_t c1 = static_cast<uint16_t>(p[2] | (p[3] << 8));
    uint32_t colours[4];
    colours[0] = Rgb565ToArgb(c0);
    colours[1] = Rgb565ToArgb(c1);
    // The order of the two raw 565 values selects the mode: c0 > c1 means four opaque colours,
    // otherwise three and a transparent one. Equal values take the second mode. Formats with their
    // own alpha block pass false and get four colours in either order.
    if (c0 > c1 || !allowTransparent) {
        colours[2] = Mix(colours[0], colours[1], 2, 1, 3);
        colours[3] = Mix(colours[0], colours[1], 1, 2, 3);
    } else {
        colours[2] = Mix(colours[0], colours[1], 1, 1, 2);
        colours[3] = 0;  // transparent black
    }
    uint32_t bits = static_cast<uint32_t>(p[4]) | (static_cast<uint32_t>(p[5]) << 8) |
                    (static_cast<uint32_t>(p[6]) << 16) | (static_cast<uint32_t>(p[7]) << 24);
    // Two index bits per texel, the lowest pair for the top left one, running along each row.
    for (int i = 0; i < 16; ++i) out[i] = colours[(bits >> (2 * i)) & 3];
}

}  // namespace

// The result points into the constant table, so it stays valid and is not freed. Callers must
// handle null for an unlisted format.
const FormatInfo* FindFormat(K_D3DFORMAT format) {
    for (const FormatInfo& f : kFormats)
        if (f.format == format) return &f;
    return nullptr;
}

bool IsDisplayFormat(K_D3DFORMAT f) {
    return f == K_D3DFMT_X8R8G8B8 || f == K_D3DFMT_R5G6B5 || f == K_D3DFMT_X1R5G5B5 || f == K_D3DFMT_A8R8G8B8 ||
           f == K_D3DFMT_A1R5G5B5;
}

bool IsRenderTargetFormat(K_D3DFORMAT f) {
    return f == K_D3DFMT_X8R8G8B8 || f == K_D3DFMT_A8R8G8B8 || f == K_D3DFMT_R5G6B5 || f == K_D3DFMT_X1R5G5B5 ||
           f == K_D3DFMT_A1R5G5B5 || f == K_D3DFMT_A4R4G4B4;
}

// Depth, index and vertex entries are in the table too, so being found is not enough; the kind
// decides.
bool IsTextureFormat(K_D3DFORMAT f) {
    const FormatInfo* info = FindFormat(f);
    return info &&
           (info->kind == FormatKind::Masks || info->kind == FormatKind::Luminance || info->kind == FormatKind::Dxt);
}

bool IsDepthFormat(K_D3DFORMAT f) {
    const FormatInfo* info = FindFormat(f);
    return info && info->kind == FormatKind::Depth;
}

// Assembles the pixel with its first byte lowest, then expands the fields. Block formats have 0
// bytes per pixel and would fall into the 4-byte default, so callers must send them to
// DecodeDxtBlock instead.
uint32_t DecodePixel(const FormatInfo* info, const uint8_t* p) {
    uint32_t v = 0;
    switch (info->bytesPerPixel) {
    case 1: v = p[0]; break;
    case 2: v = static_cast<uint32_t>(p[0] | (p[1] << 8)); break;
    case 3: v = static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)); break;
    default: std::memcpy(&v, p, 4); break;
    }
    if (info->format == K_D3DFMT_A8R8G8B8) return v;
    if (info->format == K_D3DFMT_X8R8G8B8) return v | 0xFF000000u;
    if (info->kind == FormatKind::Luminance) {
        uint32_t l = v & 0xFF;
        // Formats without an alpha field read as opaque. A8L8 keeps alpha in the second byte.
        uint32_t a = info->aMask ? (v >> 8) & 0xFF : 0xFF;
        return (a << 24) | (l << 16) | (l << 8) | l;
    }
    uint32_t a = info->aMask ? Expand(v, info->aMask) : 0xFF;
    return (a << 24) | (Expand(v, info->rMask) << 16) | (Expand(v, info->gMask) << 8) | Expand(v, info->bMask);
}

void EncodePixel(const FormatInfo* info, uint8_t* p, uint32_t argb) {
    uint32_t v;
    if (info->format == K_D3DFMT_A8R8G8B8 || info->format == K_D3DFMT_X8R8G8B8) {
        // X8R8G8B8 keeps the incoming alpha in its unused byte; DecodePixel forces that byte to
        // 0xFF when reading.
        v = argb;
    } else if (info->kind == FormatKind::Luminance) {
        // Rec. 601 luma.
        uint32_t r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
        // The weights add up to 1000 and 500 rounds to nearest, so white stays 255 and pure green
        // becomes 150185 / 1000 = 150.
        uint32_t l = (r * 299 + g * 587 + b * 114 + 500) / 1000;
        v = l | (info->aMask ? (argb >> 24) << 8 : 0);
    } else {
        v = Compress(argb >> 24, info->aMask) | Compress((argb >> 16) & 0xFF, info->rMask) |
            Compress((argb >> 8) & 0xFF, info->gMask) | Compress(argb & 0xFF, info->bMask);
    }
    switch (info->bytesPerPixel) {
    case 1: p[0] = static_cast<uint8_t>(v); break;
    case 2:
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        break;
    case 3:
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        break;
    default: std::memcpy(p, &v, 4); break;
    }
}

void DecodeDxtBlock(K_D3DFORMAT format, const uint8_t* block, uint32_t out[16]) {
    if (format == K_D3DFMT_DXT1) {
        DecodeColourBlock(block, out, true);
        return;
    }
    // The first 8 bytes hold alpha and the last 8 hold colour. DXT2 and DXT4 colours are returned
    // as stored, with no division by alpha.
    DecodeColourBlock(block + 8, out, false);
    uint8_t alpha[16];
    if (format == K_D3DFMT_DXT2 || format == K_D3DFMT_DXT3) {
        for (int i = 0; i < 16; ++i) {
            // Even texels use the low nibble of their byte, odd ones the high nibble.
            uint32_t nibble = (block[i / 2] >> ((i & 1) * 4)) & 0xF;
            // Multiplying by 17 repeats the nibble, so 15 becomes 255 and 8 becomes 136.
            alpha[i] = static_cast<uint8_t>(nibble * 17);
        }
    } else {
        uint32_t a0 = block[0], a1 = block[1];
        uint32_t table[8];
        table[0] = a0;
        table[1] = a1;
        // As with colours, the endpoints' order selects the mode: six steps between them, or four
        // steps plus fixed 0 and 255. For a0 = 255 and a1 = 0 the first step is (6 * 255 + 3) / 7
        // = 219.
        if (a0 > a1) {
            for (int i = 1; i < 7; ++i) table[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
        } else {
            for (int i = 1; i < 5; ++i) table[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
            table[6] = 0;
            table[7] = 255;
        }
        // Sixteen 3-bit indices fill 48 bits, more than a 32-bit value holds; the last texel uses
        // bits 45 to 47.
        uint64_t bits = 0;
        for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
        for (int i = 0; i < 16; ++i) alpha[i] = static_cast<uint8_t>(table[(bits >> (3 * i)) & 7]);
    }
    for (int i = 0; i < 16; ++i) out[i] = (out[i] & 0xFFFFFFu) | (static_cast<uint32_t>(alpha[i]) << 24);
}

// ---------------------------------------------------------------- Image
bool Image::Allocate(K_D3DFORMAT fmt, int w, int h, int d) {
    // Set before the checks, so an unknown format leaves info null. Later failures can leave the
    // new dimensions beside the old bits, so an image must not be used after a false return.
    info = FindFormat(fmt);
    if (!info || w <= 0 || h <= 0 || d <= 0) return false;
    format = fmt;
    width = w;
    height = h;
    depth = d;
    if (info->kind == FormatKind::Dxt) {
        // Partial blocks are stored whole: a DXT1 image 5 texels wide has 2 blocks per row, a
        // pitch of 16 bytes.
        pitch = ((w + 3) / 4) * info->blockBytes;
        rows = (h + 3) / 4;
    } else {
        // Rows are padded to a multiple of 4 bytes: three R8G8B8 pixels take 9 bytes and get a
        // pitch of 12.
        pitch = (w * info->bytesPerPixel + 3) & ~3;
        rows = h;
    }
    slicePitch = pitch * rows;
    size_t total = static_cast<size_t>(slicePitch) * d;
    if (total > (size_t(1) << 31)) return false;
    if (!bits.Resize(total)) return false;
    std::memset(bits.data(), 0, total);
    // Depth starts at 1.0, the far end of the range, rather than at the zero left by memset.
    if (info->kind == FormatKind::Depth) {
        float one = 1.0f;
        for (size_t i = 0; i + 4 <= total; i += 4) std::memcpy(&bits[i], &one, 4);
    }
    version = 1;
    // Differs from version, so the first Argb call decodes even if argb still holds data from an
    // earlier allocation.
    argbVersion = 0;
    return true;
}

// Decodes a whole block for each DXT texel, so Argb suits repeated reads better. Coordinates are
// not checked against the image size.
uint32_t Image::ReadArgb(int x, int y, int z) const {
    if (info->kind == FormatKind::Dxt) {
        uint32_t block[16];
        const uint8_t* p = Row(y / 4, z) + (x / 4) * info->blockBytes;
        DecodeDxtBlock(format, p, block);
        // Position inside the block: x = 5, y = 6 lies in block (1, 1) at index 2 * 4 + 1 = 9.
        return block[(y & 3) * 4 + (x & 3)];
    }
    if (info->kind == FormatKind::Depth) return 0;
    return DecodePixel(info, Row(y, z) + x * info->bytesPerPixel);
}

// Does nothing for DXT and depth images. It does not advance version, so the caller must call
// Touch afterwards or Argb may return its older decoded copy.
void Image::WriteArgb(int x, int y, uint32_t value, int z) {
    if (info->kind != FormatKind::Masks && info->kind != FormatKind::Luminance) return;
    EncodePixel(info, Row(y, z) + x * info->bytesPerPixel, value);
}

// Gives the stored pixels directly where the layout already matches, otherwise a cached copy. The
// caller must OR orMask into each texel, which makes X8R8G8B8 opaque, and step rows by
// pitchPixels, which may differ between formats. It reads bits as they stand and does not call
// SyncToCpu.
const uint32_t* Image::Argb(int* pitchPixels, uint32_t* orMask) {
    if (format == K_D3DFMT_A8R8G8B8 || format == K_D3DFMT_X8R8G8B8) {
        *pitchPixels = pitch / 4;
        *orMask = format == K_D3DFMT_X8R8G8B8 ? 0xFF000000u : 0;
        return reinterpret_cast<const uint32_t*>(bits.data());
    }
    *pitchPixels = width;
    *orMask = 0;
    if (argbVersion == version && !argb.empty()) return argb.data();
    if (!argb.Resize(static_cast<size_t>(width) * height * depth)) return nullptr;
    if (info->kind == FormatKind::Dxt) {
        uint32_t block[16];
        for (int z = 0; z < depth; ++z)
            for (int by = 0; by < rows; ++by)
                for (int bx = 0; bx < (width + 3) / 4; ++bx) {
                    DecodeDxtBlock(format, Row(by, z) + bx * info->blockBytes, block);
                    for (int j = 0; j < 4; ++j) {
                        int y = by * 4 + j;
                        // Edge blocks reach past the image when a side is not a multiple of 4; for
                        // a width of 5 the second block supplies only x = 4.
                        if (y >= height) break;
                        for (int i = 0; i < 4; ++i) {
                            int x = bx * 4 + i;
                            if (x >= width) break;
                            argb[(static_cast<size_t>(z) * height + y) * width + x] = block[j * 4 + i];
                        }
                    }
                }
    } else if (info->kind == FormatKind::Depth) {
        // Depth has no colour form, so it reads as 0, the same as in ReadArgb.
        for (size_t i = 0; i < argb.size(); ++i) argb[i] = 0;
    } else {
        for (int z = 0; z < depth; ++z)
            for (int y = 0; y < height; ++y) {
                const uint8_t* row = Row(y, z);
                uint32_t* out = &argb[(static_cast<size_t>(z) * height + y) * width];
                for (int x = 0; x < width; ++x) out[x] = DecodePixel(info, row + x * info->bytesPerPixel);
            }
    }
    // Recorded only once decoding is complete, so a failed Resize is tried again on the next call.
    argbVersion = version;
    return argb.data();
}

}  // namespace kd3d
