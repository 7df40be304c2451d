// Software drawing of images into MEMIMG screens. The arithmetic is the
// device's: texture stages, alpha test and blend factors with rounded
// 8-bit products, so that the software path shows what the device shows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "graphics/graphics.h"

namespace {

// Product of two 0..255 values divided by 255 and rounded, without a division: 128 * 128 + 128 =
// 16512, and (16512 + 64) >> 8 = 64, while 255 * 255 gives exactly 255.
inline int Mul8(int a, int b) {
    int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}
// Rounds to nearest for t >= 0: 127 gives 0 and 128 gives 1. The quotient truncates toward zero
// for negative t, so ShadePixel raises negative sums to 0 before calling it.
inline int Div255(int t) { return (t + 127) / 255; }
inline int Sat(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

// 5- and 6-bit fields to 8 bits and back, rounded.
inline int Expand(uint32_t v, uint32_t m) { return static_cast<int>((v * 255 + m / 2) / m); }
// Inverse of Expand for c in 0..255. A 5-bit 16 expands to (4080 + 15) / 31 = 132 and comes back
// as (4092 + 127) / 255 = 16. A negative c would wrap in the unsigned cast.
inline uint32_t Compress(int c, uint32_t m) { return (static_cast<uint32_t>(c) * m + 127) / 255; }

struct Rgba {
    int r, g, b, a;
};

Rgba From565(uint32_t v) { return {Expand(v >> 11 & 0x1F, 31), Expand(v >> 5 & 0x3F, 63), Expand(v & 0x1F, 31), 255}; }
uint32_t To565(const Rgba& c) { return Compress(c.r, 31) << 11 | Compress(c.g, 63) << 5 | Compress(c.b, 31); }

inline uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
    // The top byte is widened to unsigned before the shift, since an int could not hold a value of
    // 128 or more shifted by 24. Reading single bytes also makes the result independent of
    // alignment and of the machine's byte order.
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

// One source texel with its alpha as the texture would hold it.
Rgba ReadTexel(const MemImgBase* b, const uint8_t* p, bool keyed) {
    Rgba c;
    bool key = false;
    if (b->palette) {
        // A palette texel is one index byte. Its table entry is four bytes wide in layout 1 and
        // two bytes of 565 colour otherwise.
        const uint8_t* e = b->colourTable + p[0] * (b->layout == 1 ? 4 : 2);
        if (b->layout == 1) {
            uint32_t v = Load32(e);
            c = {static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF), 255};
        } else {
            c = From565(Load16(e));
        }
        // For palette images the colour key is compared with the index, not with the colour looked
        // up, so two entries of equal colour can differ in transparency.
        key = p[0] == (b->colourKey & 0xFF);
    } else if (b->layout == 0) {
        uint32_t v = Load16(p);
        c = From565(v);
        // A 16-bit image with alpha carries it as a third byte. Without alpha the raw 16-bit value
        // is compared with the key, before expansion to 8 bits.
        if (b->alpha) c.a = p[2];
        else key = v == (b->colourKey & 0xFFFF);
    } else {
        uint32_t v = Load32(p);
        c = {static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF),
             b->alpha ? static_cast<int>(v >> 24) : 255};
        if (!b->alpha) key = (v & 0xFFFFFF) == (b->colourKey & 0xFFFFFF);
    }
    // Without an alpha channel the key becomes alpha: 0 for a key texel when keying is asked for,
    // otherwise 255. Alpha test and blending then handle keyed images and alpha images alike.
    if (!b->alpha) c.a = (keyed && key) ? 0 : 255;
    return c;
}

// Blend rows: factors by the device's names (ZERO 1, ONE 2, SRCCOLOR 3,
// SRCALPHA 5, INVSRCALPHA 6, INVDESTCOLOR 10), -1 for blending off.
struct SoftRow {
    // src and dst are the factor numbers that Factor decodes. kind changes the source colour
    // first: 2 inverts it, 1 fades it to white as alpha falls. revSubtract computes target minus
    // source instead of the sum.
    int src, dst, kind;
    bool revSubtract;
};
// Indexed by blend mode, so the order is fixed. MakeShade maps modes outside 0..11 to row 0 before
// it reads the table.
constexpr SoftRow kRows[12] = {
    {-1, -1, 0, false}, {5, 6, 0, false}, {5, 2, 0, false}, {5, 2, 0, true},   {1, 3, 0, false}, {5, 2, 0, false},
    {-1, -1, 0, false}, {5, 6, 0, false}, {1, 2, 0, false}, {10, 1, 0, false}, {5, 6, 2, false}, {1, 3, 1, false},
};

// Returns the factor on a 0..255 scale for one colour channel: s and d are that channel's source
// and target values, sa the source alpha.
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

// The device's treatment of one draw: vertex colour and alpha, the texture
// stage, alpha test and the blend row.
struct SoftShade {
    const SoftRow* row;
    int param, red, green, blue;
    bool white, alphaTest, textureAlpha, alphaParam, keyed;
};

SoftShade MakeShade(const MemImgBase* sb, int blendMode, int blendParam, int red, int green, int blue, int transparent,
                    int keyed) {
    SoftShade sh{};
    // An unknown mode falls back to 0, and from there on the blend parameter no longer counts,
    // because alphaParam is derived from the corrected mode.
    const int mode = blendMode >= 0 && blendMode < 12 ? blendMode : 0;
    sh.row = &kRows[mode];
    sh.param = Sat(blendParam);
    // The colours are stored as given and must already lie in 0..255, since the rounded products
    // and the packing in ShadePixel rely on that range. SetBrightness clamps them for the blits.
    sh.red = red;
    sh.green = green;
    sh.blue = blue;
    sh.white = red == 255 && green == 255 && blue == 255;
    bool alphaTest = false, alphaBlend = false;
    // In modes 0 and 8 a keyed image uses the alpha test. In the other modes the key is handed to
    // blending as texture alpha and the test is switched off. An image with its own alpha channel
    // blends in either case.
    if (transparent) {
        alphaTest = !sb->alpha && keyed;
        if (mode != 0 && mode != 8) {
            alphaBlend = alphaTest || sb->alpha;
            alphaTest = false;
        } else {
            alphaBlend = sb->alpha != 0;
        }
    }
    sh.alphaTest = alphaTest;
    sh.textureAlpha = alphaBlend || alphaTest;
    // A graphic's alpha channel blends it also in the modes without blending.
    if (sh.row->src < 0 && mode != 7 && alphaBlend) sh.row = &kRows[1];
    sh.alphaParam = mode != 0;
    sh.keyed = keyed != 0;
    return sh;
}

// One source texel s drawn onto the target pixel d.
void ShadePixel(const SoftShade& sh, const MemImgBase* sb, const uint8_t* s, const MemImgBase* db, uint8_t* d) {
    const SoftRow& row = *sh.row;
    Rgba t = ReadTexel(sb, s, sh.keyed);
    // Stage 0: colour and alpha.
    Rgba c = t;
    if (row.kind == 2) c = {255 - t.r, 255 - t.g, 255 - t.b, t.a};
    if (!sh.white) c = {Mul8(c.r, sh.red), Mul8(c.g, sh.green), Mul8(c.b, sh.blue), c.a};
    // This alpha feeds both the test and the blend factors. With texture alpha 255 and parameter
    // 128, Mul8 gives 128; without texture alpha the parameter stands alone, and in mode 0 it is
    // left out.
    int a;
    if (sh.alphaParam) a = sh.textureAlpha ? Mul8(t.a, sh.param) : sh.param;
    else a = sh.textureAlpha ? t.a : 255;
    // Fades the colour to white as alpha falls. At alpha 0 the result is 255, which leaves the
    // target unchanged when the row then multiplies by the source colour.
    if (row.kind == 1) {
        c.r = Div255(c.r * a + 255 * (255 - a));
        c.g = Div255(c.g * a + 255 * (255 - a));
        c.b = Div255(c.b * a + 255 * (255 - a));
    }
    // Same limit as the alpha reference of 16 with the "greater" comparison in ApplyBlendState. It
    // must come before the target is written, since a rejected pixel keeps its old value.
    if (sh.alphaTest && a <= 16) return;
    // The target pixel.
    Rgba dst;
    // Holds the top byte of a 32-bit target pixel, which drawing carries through unchanged.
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
            // With source 200, target 100 and alpha 128, row 1 gives 200 * 128 + 100 * 127 =
            // 38300, hence 150. Row 3 gives 100 * 255 - 200 * 128 = -100, which the next line
            // raises to 0.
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
        if (db->alpha) d[2] = 0xFF;  // 16-bit colour with an alpha byte
    }
}

// The screen's rectangle that drawing may touch; false when it is empty.
bool DrawArea(const MEMIMG* screen, const Rect* clip, Rect* area) {
    *area = {0, 0, screen->width, screen->height};
    // A null clip leaves the whole screen as the area.
    if (clip != nullptr) {
        Rect c = *clip;
        ClipRect(&c, area);
        *area = c;
    }
    return area->right > area->left && area->bottom > area->top;
}

// C++ division truncates toward zero, which would move negative coordinates to the wrong pixel.
// FloorDiv(-1, 256) starts at 0 and is corrected to -1.
inline int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b) != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}
// Counterpart that rounds up: CeilDiv(1, 256) is 1 and CeilDiv(-1, 256) is 0. Both functions need
// a non-zero b.
inline int64_t CeilDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b) != 0 && ((a < 0) == (b < 0))) ++q;
    return q;
}

struct QuadCorner {
    float x, y, u, v;
};

// One triangle, rasterised as the device does it: positions snapped to
// 1/256 pixel, pixel centres at whole numbers, the top-left fill rule, the
// texel coordinates interpolated over the snapped positions and point
// sampled (floor, clamped to the image).
void DrawSoftTriangle(const SoftShade& sh, MEMIMG* screen, const MEMIMG* image, const QuadCorner* c0,
                      const QuadCorner* c1, const QuadCorner* c2, int originX, int originY, const Rect& area) {
    const QuadCorner* v[3] = {c0, c1, c2};
    int64_t X[3], Y[3];
    for (int i = 0; i < 3; ++i) {
        float fx = v[i]->x, fy = v[i]->y;
        // Written as a negated "less than" so that NaN is rejected too. The bound of 2^20 pixels
        // becomes 2^28 after snapping, which fits a 32-bit long from lrint and keeps the products
        // below within 64 bits.
        if (!(std::fabs(fx) < 1048576.0f && std::fabs(fy) < 1048576.0f)) return;
        X[i] = static_cast<int64_t>(std::lrint(fx * 256.0f));
        Y[i] = static_cast<int64_t>(std::lrint(fy * 256.0f));
    }
    // Twice the signed area. Zero means the snapped corners lie on one line and cover nothing; the
    // swap below makes the value positive, which the signs of the edge tests depend on.
    int64_t a2 = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
    if (a2 == 0) return;
    if (a2 < 0) {  // drawn either way round: 2D drawing culls nothing
        std::swap(v[1], v[2]);
        std::swap(X[1], X[2]);
        std::swap(Y[1], Y[2]);
    }
    int64_t minX = std::min({X[0], X[1], X[2]}), maxX = std::max({X[0], X[1], X[2]});
    int64_t minY = std::min({Y[0], Y[1], Y[2]}), maxY = std::max({Y[0], Y[1], Y[2]});
    // Bounding box in whole pixels, inclusive on both ends and cut to the drawing area, whose
    // right and bottom are exclusive. A left edge at -0.5 is -128 when snapped and rounds up to
    // pixel 0.
    const int bx0 = static_cast<int>(std::max<int64_t>(CeilDiv(minX, 256), area.left));
    const int bx1 = static_cast<int>(std::min<int64_t>(FloorDiv(maxX, 256), area.right - 1));
    const int by0 = static_cast<int>(std::max<int64_t>(CeilDiv(minY, 256), area.top));
    const int by1 = static_cast<int>(std::min<int64_t>(FloorDiv(maxY, 256), area.bottom - 1));
    if (bx0 > bx1 || by0 > by1) return;

    // Edges opposite each corner; pixels on a right or bottom edge are left out.
    struct Edge {
        int64_t dx, dy, xa, ya, bias;
    } e[3];
    for (int i = 0; i < 3; ++i) {
        int a = (i + 1) % 3, b = (i + 2) % 3;
        e[i].dx = X[b] - X[a];
        e[i].dy = Y[b] - Y[a];
        e[i].xa = X[a];
        e[i].ya = Y[a];
        // With y pointing down and a positive area, an edge going up is a left edge, and a flat
        // edge going right is a top edge. The bias of -1 turns "at least 0" into "greater than 0"
        // for the others, as all values are integers.
        bool topLeft = e[i].dy < 0 || (e[i].dy == 0 && e[i].dx > 0);
        e[i].bias = topLeft ? 0 : -1;
    }

    // Plane equations of u and v over the snapped positions.
    const float x0 = X[0] / 256.0f, y0 = Y[0] / 256.0f;
    const float x10 = (X[1] - X[0]) / 256.0f, y10 = (Y[1] - Y[0]) / 256.0f;
    const float x20 = (X[2] - X[0]) / 256.0f, y20 = (Y[2] - Y[0]) / 256.0f;
    // Solves the 2 by 2 system of the two triangle sides once. ddx and ddy are then the texel
    // steps per pixel, and base is the value at pixel (0, 0).
    const float inv = 1.0f / (x10 * y20 - x20 * y10);
    float base[2], ddx[2], ddy[2];
    for (int k = 0; k < 2; ++k) {
        float f0 = k == 0 ? v[0]->u : v[0]->v;
        float f10 = (k == 0 ? v[1]->u : v[1]->v) - f0, f20 = (k == 0 ? v[2]->u : v[2]->v) - f0;
        ddx[k] = (f10 * y20 - f20 * y10) * inv;
        ddy[k] = (f20 * x10 - f10 * x20) * inv;
        base[k] = f0 - ddx[k] * x0 - ddy[k] * y0;
    }

    const MemImgBase* sb = image->base;
    const MemImgBase* db = screen->base;
    const int sbpp = MemImgBytesPerPixel(sb), dbpp = MemImgBytesPerPixel(db);
    for (int py = by0; py <= by1; ++py) {
        int64_t lo = bx0, hi = bx1;
        const int64_t sy = static_cast<int64_t>(py) * 256;
        bool empty = false;
        for (int i = 0; i < 3 && !empty; ++i) {
            // Each edge keeps the pixels with k * px <= r. A positive k therefore bounds the row
            // on the right and a negative k on the left; for a flat edge the sign of r decides the
            // whole row. The surviving span lo..hi needs no further test per pixel.
            int64_t r = e[i].dx * (sy - e[i].ya) + e[i].dy * e[i].xa + e[i].bias;
            int64_t k = e[i].dy * 256;
            if (k == 0) {
                if (r < 0) empty = true;
            } else if (k > 0) {
                hi = std::min(hi, FloorDiv(r, k));
            } else {
                lo = std::max(lo, CeilDiv(-r, -k));
            }
        }
        if (empty || lo > hi) continue;
        const float fy = static_cast<float>(py);
        const float rowU = base[0] + ddy[0] * fy, rowV = base[1] + ddy[1] * fy;
        uint8_t* d = screen->pixels + static_cast<size_t>(py) * db->pitch + static_cast<size_t>(lo) * dbpp;
        for (int px = static_cast<int>(lo); px <= static_cast<int>(hi); ++px, d += dbpp) {
            const float fx = static_cast<float>(px);
            // Computed from the start of the row for each pixel rather than summed up, so rounding
            // errors do not accumulate. The origin turns coordinates of the source image into
            // coordinates of this image, and the clamp keeps the read inside it.
            int tx = static_cast<int>(std::floor(rowU + ddx[0] * fx)) - originX;
            int ty = static_cast<int>(std::floor(rowV + ddx[1] * fx)) - originY;
            tx = tx < 0 ? 0 : (tx >= image->width ? image->width - 1 : tx);
            ty = ty < 0 ? 0 : (ty >= image->height ? image->height - 1 : ty);
            ShadePixel(sh, sb, image->pixels + static_cast<size_t>(ty) * sb->pitch + static_cast<size_t>(tx) * sbpp, db,
                       d);
        }
    }
}

// Null here means no clipping at all to DrawArea, so an empty area would open the whole screen.
// The blit functions prevent that by not taking the software path while drawing is suspended.
const Rect* SoftClip() {
    const Rect& c = g_DrawSettings.clip;
    return (c.right > c.left && c.bottom > c.top) ? &c : nullptr;
}

GraphicRecord* SoftGraphic(Handle graphic) {
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (g == nullptr || g->source == nullptr || !MemImgIsValid(&g->softView)) return nullptr;
    return g;
}

// Texel coordinates of the graphic's corners in its source image, as the
// device's texture coordinates count them.
void SetQuadTexels(const GraphicRecord* g, MemImgQuad* q) {
    // The far corners are one past the last texel: a graphic at x 32 with width 16 runs from 32 to
    // 48. Corner order is top-left, top-right, bottom-left, bottom-right.
    const float u0 = static_cast<float>(g->x), v0 = static_cast<float>(g->y);
    const float u1 = static_cast<float>(g->x + g->width), v1 = static_cast<float>(g->y + g->height);
    const float us[4] = {u0, u1, u0, u1}, vs[4] = {v0, v0, v1, v1};
    for (int k = 0; k < 4; ++k) {
        q->u[k] = us[k];
        q->v[k] = vs[k];
    }
}

// The quad's texels count from the source image, so the graphic's own position goes along as the
// origin that DrawSoftTriangle subtracts.
int DrawSoftGraphicQuad(const GraphicRecord* g, const MemImgQuad& q, int transparent) {
    const DrawSettings& ds = g_DrawSettings;
    return MemImgDrawQuad(SoftScreen(), &g->softView, &q, g->x, g->y, ds.blendMode, ds.blendParam, ds.red, ds.green,
                          ds.blue, transparent, g->source->desc.alphaTest, SoftClip());
}

}  // namespace

// The target of software drawing: the selected drawable graphic, else the current software screen.
MEMIMG* SoftScreen() {
    MEMIMG* screen =
        g_GraphicsDevice.softTarget != nullptr ? g_GraphicsDevice.softTarget : &g_GraphicsDevice.softPrimary;
    // A selected graphic that has gone or has no valid software image falls back silently to the
    // screen chosen above.
    if (g_DrawSettings.target >= 0) {
        GraphicRecord* t = GetGraphicRecord(g_DrawSettings.target);
        if (t != nullptr && MemImgIsValid(&t->softView)) screen = &t->softView;
    }
    return screen;
}

int MemImgDrawImage(MEMIMG* screen, const MEMIMG* image, int x, int y, int blendMode, int blendParam, int red,
                    int green, int blue, int transparent, int keyed, const Rect* clip) {
    if (!MemImgIsValid(screen) || !MemImgIsValid(image)) return -1;
    const MemImgBase* sb = image->base;
    MemImgBase* db = screen->base;
    // The source may be a palette image, as ReadTexel looks the colour up, but the target may not.
    // ShadePixel can write layouts 0 and 1.
    if (db->palette || db->layout >= 2 || sb->layout >= 2) return -1;

    Rect area;
    if (!DrawArea(screen, clip, &area)) return 0;
    // Intersects the image placed at (x, y) with the drawing area. For x = -10 and an area from 0,
    // x0 is 0 and reading starts at source column 10.
    const int x0 = x > area.left ? x : area.left;
    const int y0 = y > area.top ? y : area.top;
    const int x1 = x + image->width < area.right ? x + image->width : area.right;
    const int y1 = y + image->height < area.bottom ? y + image->height : area.bottom;
    if (x0 >= x1 || y0 >= y1) return 0;

    const SoftShade sh = MakeShade(sb, blendMode, blendParam, red, green, blue, transparent, keyed);
    const int sbpp = MemImgBytesPerPixel(sb);
    const int dbpp = MemImgBytesPerPixel(db);
    for (int py = y0; py < y1; ++py) {
        const uint8_t* s = image->pixels + static_cast<size_t>(py - y) * sb->pitch + static_cast<size_t>(x0 - x) * sbpp;
        uint8_t* d = screen->pixels + static_cast<size_t>(py) * db->pitch + static_cast<size_t>(x0) * dbpp;
        for (int px = x0; px < x1; ++px, s += sbpp, d += dbpp) ShadePixel(sh, sb, s, db, d);
    }
    // The pixels have changed, so what was derived from them earlier no longer counts as valid.
    db->runCodesValid = 0;
    db->premultipliedValid = 0;
    return 0;
}

int MemImgDrawQuad(MEMIMG* screen, const MEMIMG* image, const MemImgQuad* quad, int originX, int originY, int blendMode,
                   int blendParam, int red, int green, int blue, int transparent, int keyed, const Rect* clip) {
    if (!MemImgIsValid(screen) || !MemImgIsValid(image) || quad == nullptr) return -1;
    const MemImgBase* sb = image->base;
    MemImgBase* db = screen->base;
    if (db->palette || db->layout >= 2 || sb->layout >= 2) return -1;
    // The clamp to width - 1 and height - 1 in DrawSoftTriangle needs at least one texel.
    if (image->width <= 0 || image->height <= 0) return 0;
    Rect area;
    if (!DrawArea(screen, clip, &area)) return 0;
    const SoftShade sh = MakeShade(sb, blendMode, blendParam, red, green, blue, transparent, keyed);
    QuadCorner c[4];
    for (int k = 0; k < 4; ++k) c[k] = {quad->x[k], quad->y[k], quad->u[k], quad->v[k]};
    // The device's two triangles of a quad, in its order.
    DrawSoftTriangle(sh, screen, image, &c[0], &c[1], &c[2], originX, originY, area);
    // Shares the edge between corners 1 and 2 with the first triangle. The fill rule gives a pixel
    // on that edge to one of two triangles lying on either side of it, so blending does not hit it
    // twice.
    DrawSoftTriangle(sh, screen, image, &c[1], &c[3], &c[2], originX, originY, area);
    db->runCodesValid = 0;
    db->premultipliedValid = 0;
    return 0;
}

int SoftBlitGraphic(int x, int y, Handle graphic, int transparent) {
    GraphicRecord* g = SoftGraphic(graphic);
    if (g == nullptr) return -1;
    const DrawSettings& ds = g_DrawSettings;
    return MemImgDrawImage(SoftScreen(), &g->softView, x, y, ds.blendMode, ds.blendParam, ds.red, ds.green, ds.blue,
                           transparent, g->source->desc.alphaTest, SoftClip());
}

int SoftBlitGraphicStretched(int x1, int y1, int x2, int y2, Handle graphic, int transparent) {
    GraphicRecord* g = SoftGraphic(graphic);
    if (g == nullptr) return -1;
    if (g->width <= 0 || g->height <= 0) return 0;
    // Corner positions by the device path's own arithmetic.
    const float sx = static_cast<float>(x2 - x1) / static_cast<float>(g->width);
    const float sy = static_cast<float>(y2 - y1) / static_cast<float>(g->height);
    // Half a pixel back, because pixel centres lie at whole numbers. Unscaled at x1 = 10 the left
    // edge is 9.5, and pixel 10 samples half a texel in, which floors to the first texel.
    const float bx = static_cast<float>(x1) - 0.5f, by = static_cast<float>(y1) - 0.5f;
    const float W = static_cast<float>(g->width), H = static_cast<float>(g->height);
    const float vx[4] = {0, W, 0, W}, vy[4] = {0, 0, H, H};
    MemImgQuad q;
    for (int k = 0; k < 4; ++k) {
        q.x[k] = bx + vx[k] * sx;
        q.y[k] = by + vy[k] * sy;
    }
    // The texels must be in place before clipping, which moves them together with the corners.
    SetQuadTexels(g, &q);
    // Mirrored stretches are clipped per pixel only.
    if (sx > 0 && sy > 0 && !ClipAxisQuadToDrawArea(&q)) return 0;
    return DrawSoftGraphicQuad(g, q, transparent);
}

int SoftBlitGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, Handle graphic,
                        int transparent) {
    GraphicRecord* g = SoftGraphic(graphic);
    if (g == nullptr) return -1;
    if (g->width <= 0 || g->height <= 0) return 0;
    // Corners: 1 top-left, 2 top-right, 3 bottom-right, 4 bottom-left; each
    // vertex placed by the device path's formula for its triangle.
    const float W = static_cast<float>(g->width), H = static_cast<float>(g->height);
    const float vx[4] = {0, W, 0, W}, vy[4] = {0, 0, H, H};
    // Corner (W, H) uses the lower triangle's formula and lands on x3, y3. The upper formula would
    // give x2 + x4 - x1 there, which is the same point only for a parallelogram.
    const float corners[8] = {x1, y1, x2, y2, x3, y3, x4, y4};
    MemImgQuad q;
    for (int k = 0; k < 4; ++k)
        PlaceOnFreeQuad(corners, vx[k] / W, vy[k] / H, vy[k] <= H - vx[k] * H / W, &q.x[k], &q.y[k]);
    SetQuadTexels(g, &q);
    return DrawSoftGraphicQuad(g, q, transparent);
}
