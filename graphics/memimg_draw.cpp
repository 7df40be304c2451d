// Software drawing of images into MEMIMG screens. The arithmetic is the
// device's: texture stages, alpha test and blend factors with rounded
// 8-bit products, so that the software path shows what the device shows.
#include "graphics/graphics.h"

namespace {

inline int Mul8(int a, int b) {
    int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}
inline int Div255(int t) { return (t + 127) / 255; }
inline int Sat(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// 5- and 6-bit fields to 8 bits and back, rounded.
inline int Expand(uint32_t v, uint32_t m) { return static_cast<int>((v * 255 + m / 2) / m); }
inline uint32_t Compress(int c, uint32_t m) { return (static_cast<uint32_t>(c) * m + 127) / 255; }

struct Rgba {
    int r, g, b, a;
};

Rgba From565(uint32_t v) {
    return {Expand(v >> 11 & 0x1F, 31), Expand(v >> 5 & 0x3F, 63), Expand(v & 0x1F, 31), 255};
}
uint32_t To565(const Rgba& c) { return Compress(c.r, 31) << 11 | Compress(c.g, 63) << 5 | Compress(c.b, 31); }

inline uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// One source texel with its alpha as the texture would hold it.
Rgba ReadTexel(const MemImgBase* b, const uint8_t* p, bool keyed) {
    Rgba c;
    bool key = false;
    if (b->palette) {
        const uint8_t* e = b->colourTable + p[0] * (b->layout == 1 ? 4 : 2);
        if (b->layout == 1) {
            uint32_t v = Load32(e);
            c = {static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF), 255};
        } else {
            c = From565(Load16(e));
        }
        key = p[0] == (b->colourKey & 0xFF);
    } else if (b->layout == 0) {
        uint32_t v = Load16(p);
        c = From565(v);
        if (b->alpha) c.a = p[2];
        else key = v == (b->colourKey & 0xFFFF);
    } else {
        uint32_t v = Load32(p);
        c = {static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF),
             b->alpha ? static_cast<int>(v >> 24) : 255};
        if (!b->alpha) key = (v & 0xFFFFFF) == (b->colourKey & 0xFFFFFF);
    }
    if (!b->alpha) c.a = (keyed && key) ? 0 : 255;
    return c;
}

// Blend rows: factors by the device's names (ZERO 1, ONE 2, SRCCOLOR 3,
// SRCALPHA 5, INVSRCALPHA 6, INVDESTCOLOR 10), -1 for blending off.
struct SoftRow {
    int src, dst, kind;
    bool revSubtract;
};
constexpr SoftRow kRows[12] = {
    {-1, -1, 0, false}, {5, 6, 0, false}, {5, 2, 0, false},  {5, 2, 0, true},
    {1, 3, 0, false},   {5, 2, 0, false}, {-1, -1, 0, false}, {5, 6, 0, false},
    {1, 2, 0, false},   {10, 1, 0, false}, {5, 6, 2, false},  {1, 3, 1, false},
};

inline int Factor(int f, int s, int d, int sa) {
    switch (f) {
    case 1: return 0;
    case 2: return 255;
    case 3: return s;
    case 5: return sa;
    case 6: return 255 - sa;
    case 10: return 255 - d;
    default: return 0;
    }
}

}  // namespace

int MemImgDrawImage(MEMIMG* screen, const MEMIMG* image, int x, int y, int blendMode, int blendParam, int red,
                    int green, int blue, int transparent, int keyed, const Rect* clip) {
    if (!MemImgIsValid(screen) || !MemImgIsValid(image)) return -1;
    const MemImgBase* sb = image->base;
    MemImgBase* db = screen->base;
    if (db->palette || db->layout >= 2 || sb->layout >= 2) return -1;

    Rect area{0, 0, screen->width, screen->height};
    if (clip != nullptr) {
        Rect c = *clip;
        ClipRect(&c, &area);
        area = c;
    }
    const int x0 = x > area.left ? x : area.left;
    const int y0 = y > area.top ? y : area.top;
    const int x1 = x + image->width < area.right ? x + image->width : area.right;
    const int y1 = y + image->height < area.bottom ? y + image->height : area.bottom;
    if (x0 >= x1 || y0 >= y1) return 0;

    const int mode = blendMode >= 0 && blendMode < 12 ? blendMode : 0;
    const SoftRow& row = kRows[mode];
    const int param = Sat(blendParam);
    const bool white = red == 255 && green == 255 && blue == 255;

    // The device's alpha treatment for this draw.
    bool alphaTest = false, alphaBlend = false;
    if (transparent) {
        alphaTest = !sb->alpha && keyed;
        if (mode != 0 && mode != 8) {
            alphaBlend = alphaTest || sb->alpha;
            alphaTest = false;
        } else {
            alphaBlend = sb->alpha != 0;
        }
    }
    const bool textureAlpha = alphaBlend || alphaTest;
    const bool alphaParam = mode != 0;

    const int sbpp = MemImgBytesPerPixel(sb);
    const int dbpp = MemImgBytesPerPixel(db);
    for (int py = y0; py < y1; ++py) {
        const uint8_t* s = image->pixels + static_cast<size_t>(py - y) * sb->pitch + static_cast<size_t>(x0 - x) * sbpp;
        uint8_t* d = screen->pixels + static_cast<size_t>(py) * db->pitch + static_cast<size_t>(x0) * dbpp;
        for (int px = x0; px < x1; ++px, s += sbpp, d += dbpp) {
            Rgba t = ReadTexel(sb, s, keyed != 0);
            // Stage 0: colour and alpha.
            Rgba c = t;
            if (row.kind == 2) c = {255 - t.r, 255 - t.g, 255 - t.b, t.a};
            if (!white) c = {Mul8(c.r, red), Mul8(c.g, green), Mul8(c.b, blue), c.a};
            int a;
            if (alphaParam) a = textureAlpha ? Mul8(t.a, param) : param;
            else a = textureAlpha ? t.a : 255;
            if (row.kind == 1) {
                c.r = Div255(c.r * a + 255 * (255 - a));
                c.g = Div255(c.g * a + 255 * (255 - a));
                c.b = Div255(c.b * a + 255 * (255 - a));
            }
            if (alphaTest && a <= 16) continue;
            // The target pixel.
            Rgba dst;
            uint32_t keep = 0;
            if (db->layout == 1) {
                uint32_t v = Load32(d);
                dst = {static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF), 255};
                keep = v & 0xFF000000u;
            } else {
                dst = From565(Load16(d));
            }
            Rgba out = c;
            if (row.src >= 0) {
                const int sc[3] = {c.r, c.g, c.b}, dc[3] = {dst.r, dst.g, dst.b};
                int o[3];
                for (int k = 0; k < 3; ++k) {
                    int sf = Factor(row.src, sc[k], dc[k], a), df = Factor(row.dst, sc[k], dc[k], a);
                    int v = row.revSubtract ? dc[k] * df - sc[k] * sf : sc[k] * sf + dc[k] * df;
                    o[k] = Sat(Div255(v > 0 ? v : 0));
                }
                out = {o[0], o[1], o[2], 255};
            }
            if (db->layout == 1) {
                uint32_t v = keep | static_cast<uint32_t>(out.r) << 16 | static_cast<uint32_t>(out.g) << 8 |
                             static_cast<uint32_t>(out.b);
                d[0] = static_cast<uint8_t>(v);
                d[1] = static_cast<uint8_t>(v >> 8);
                d[2] = static_cast<uint8_t>(v >> 16);
                d[3] = static_cast<uint8_t>(v >> 24);
            } else {
                uint32_t v = To565(out);
                d[0] = static_cast<uint8_t>(v);
                d[1] = static_cast<uint8_t>(v >> 8);
                if (dbpp == 4) d[2] = 0xFF;
            }
        }
    }
    db->runCodesValid = 0;
    db->premultipliedValid = 0;
    return 0;
}

int SoftBlitGraphic(int x, int y, Handle graphic, int transparent) {
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (g == nullptr || g->source == nullptr || !MemImgIsValid(&g->softView)) return -1;
    const DrawSettings& ds = g_DrawSettings;
    MEMIMG* screen = g_GraphicsDevice.softTarget != nullptr ? g_GraphicsDevice.softTarget : &g_GraphicsDevice.softPrimary;
    if (ds.target >= 0) {
        GraphicRecord* t = GetGraphicRecord(ds.target);
        if (t != nullptr && MemImgIsValid(&t->softView)) screen = &t->softView;
    }
    const Rect* clip = (ds.clip.right > ds.clip.left && ds.clip.bottom > ds.clip.top) ? &ds.clip : nullptr;
    return MemImgDrawImage(screen, &g->softView, x, y, ds.blendMode, ds.blendParam, ds.red, ds.green, ds.blue,
                           transparent, g->source->desc.alphaTest, clip);
}
