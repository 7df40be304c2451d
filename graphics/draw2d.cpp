// The public 2D calls: loading and making graphics, drawing them placed,
// stretched, turned or over four corners, and the primitives (points,
// lines, boxes, circles, triangles). Everything goes through the one draw
// batch and the drawing settings, as the library's own drawing does.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "graphics/graphics.h"

namespace {

// True when the graphics system runs; otherwise logs why the call is refused.
bool GraphicsRunning(const char* call) {
    if (g_GraphicsDevice.started) return true;
    LogPrintf("%s: ライブラリが初期化されていません", call);
    return false;
}

GraphicRecord* GraphicOf(const char* call, int graphic) {
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (!g) LogPrintf("%s: %x はグラフィックハンドルではありません", call, graphic);
    return g;
}

// Blits report -1 for a suspended (empty) drawing area too; drawing into an
// empty area is no failure.
int BlitResult(int result) { return result == 0 || g_DrawSettings.suspended ? 0 : -1; }

// ---------------------------------------------------------------- primitives
// Primitives go into the draw batch for the device, or straight into the
// software screen as a white texel tinted by their colour, with the same
// pixel rules.
struct Painter {
    bool device;
    uint32_t colour;  // ARGB: the screen colour times the brightness, the blend parameter as alpha
    MEMIMG white;     // software: one white texel
    uint32_t whiteTexel;
};

int Round255(int a, int b) { return (a * b + 127) / 255; }

// The vertex colour of a primitive: its screen colour times the
// brightness, with the blend parameter as alpha while a blend mode is set.
uint32_t PrimitiveColour(unsigned int colour) {
    const DrawSettings& ds = g_DrawSettings;
    int r, g, b;
    SplitScreenColour(colour, &r, &g, &b);
    return (MakeVertexColour() & 0xFF000000u) | static_cast<uint32_t>(Round255(r, ds.red)) << 16 |
           static_cast<uint32_t>(Round255(g, ds.green)) << 8 | static_cast<uint32_t>(Round255(b, ds.blue));
}

// Readies the painter; false (with -1 or 0 in *result) when nothing is to
// be drawn: -1 before InitLibrary, 0 for an empty drawing area.
bool BeginPrimitive(const char* call, unsigned int colour, Painter* p, int* result) {
    *result = -1;
    if (!GraphicsRunning(call)) return false;
    *result = 0;
    if (g_DrawSettings.suspended) return false;
    p->device = GraphicsDeviceObject() != nullptr;
    p->colour = PrimitiveColour(colour);
    if (p->device) {
        BeginSceneIfNeeded();
        PrepareDrawState(nullptr, nullptr, 0);
        return true;
    }
    p->white = MEMIMG{};
    p->whiteTexel = 0xFFFFFFFFu;
    if (MemImgCreate(&p->white, 1, 1, 4, 0, 1, 0, 0, 0, &p->whiteTexel) != 0) {
        *result = -1;
        LogPrintf("%s: 描画用のメモリイメージを作成できませんでした", call);
        return false;
    }
    return true;
}

void EndPrimitive(Painter* p) {
    if (!p->device) MemImgRelease(&p->white);
}

Vertex2D At(float x, float y, uint32_t colour) { return {x, y, g_DrawSettings.drawZ, 1.0f, colour}; }

// Software: the quad (corners top-left, top-right, bottom-left, bottom-right)
// in the primitive's colour. Without a texture the device takes the colour as
// it is, so the modes that change a graphic's colours draw as their plain twins.
void PaintQuad(Painter* p, const MemImgQuad& q) {
    const DrawSettings& ds = g_DrawSettings;
    int mode = ds.blendMode;
    if (mode == KRLIB_BLEND_ALPHA_INVERTED) mode = KRLIB_BLEND_ALPHA;
    if (mode == KRLIB_BLEND_MULTIPLY_ALPHA) mode = KRLIB_BLEND_MULTIPLY;
    MemImgDrawQuad(SoftScreen(), &p->white, &q, 0, 0, mode, ds.blendParam, p->colour >> 16 & 0xFF,
                   p->colour >> 8 & 0xFF, p->colour & 0xFF, 0, 0, &ds.clip);
}

// The pixels x0 .. x1 - 1, y0 .. y1 - 1 as two triangles (pixel edges at .5).
void AddBox(Painter* p, int x0, int y0, int x1, int y1) {
    if (x1 <= x0 || y1 <= y0) return;
    const float l = static_cast<float>(x0) - 0.5f, t = static_cast<float>(y0) - 0.5f;
    const float r = static_cast<float>(x1) - 0.5f, b = static_cast<float>(y1) - 0.5f;
    if (!p->device) {
        PaintQuad(p, MemImgQuad{{l, r, l, r}, {t, t, b, b}, {0, 1, 0, 1}, {0, 0, 1, 1}});
        return;
    }
    Vertex2D* v = reinterpret_cast<Vertex2D*>(BatchReserve(VERTEX_2D, K_D3DPT_TRIANGLELIST, 6));
    v[0] = At(l, t, p->colour);
    v[1] = At(r, t, p->colour);
    v[2] = At(l, b, p->colour);
    v[3] = At(r, t, p->colour);
    v[4] = At(r, b, p->colour);
    v[5] = At(l, b, p->colour);
}

// Corners on pixel centres; the fill rule decides the edges.
void AddTriangle(Painter* p, int x1, int y1, int x2, int y2, int x3, int y3) {
    const float x[3] = {static_cast<float>(x1), static_cast<float>(x2), static_cast<float>(x3)};
    const float y[3] = {static_cast<float>(y1), static_cast<float>(y2), static_cast<float>(y3)};
    if (!p->device) {
        // The quad's second triangle (corners 1, 3, 2) has no area.
        PaintQuad(p, MemImgQuad{{x[0], x[1], x[2], x[1]}, {y[0], y[1], y[2], y[1]}, {0, 0, 0, 0}, {0, 0, 0, 0}});
        return;
    }
    Vertex2D* v = reinterpret_cast<Vertex2D*>(BatchReserve(VERTEX_2D, K_D3DPT_TRIANGLELIST, 3));
    for (int k = 0; k < 3; ++k) v[k] = At(x[k], y[k], p->colour);
}

// Lines leave out their last pixel, so that joined lines draw each corner
// once. The software screen takes the pixels a device line list covers: one
// per step along the longer axis, the other rounded.
void AddLine(Painter* p, int x1, int y1, int x2, int y2) {
    if (p->device) {
        CacheRenderState(K_D3DRS_LASTPIXEL, 0);
        Vertex2D* v = reinterpret_cast<Vertex2D*>(BatchReserve(VERTEX_2D, K_D3DPT_LINELIST, 2));
        v[0] = At(static_cast<float>(x1), static_cast<float>(y1), p->colour);
        v[1] = At(static_cast<float>(x2), static_cast<float>(y2), p->colour);
        return;
    }
    const int dx = x2 - x1, dy = y2 - y1;
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const int start = xMajor ? x1 : y1, length = xMajor ? dx : dy, step = length >= 0 ? 1 : -1;
    const float minor0 = static_cast<float>(xMajor ? y1 : x1), minorSpan = static_cast<float>(xMajor ? dy : dx);
    for (int i = 0; i < std::abs(length); ++i) {
        const float t = static_cast<float>(i * step) / static_cast<float>(length);
        const int major = start + i * step, minor = static_cast<int>(std::floor(minor0 + t * minorSpan + 0.5f));
        const int x = xMajor ? major : minor, y = xMajor ? minor : major;
        AddBox(p, x, y, x + 1, y + 1);
    }
}

// The largest w with w * w + dy * dy <= r * r, -1 when |dy| > r.
int CircleHalfWidth(int r, int dy) {
    if (dy < 0) dy = -dy;
    if (dy > r) return -1;
    const long long rest = static_cast<long long>(r) * r - static_cast<long long>(dy) * dy;
    long long w = static_cast<long long>(std::sqrt(static_cast<double>(rest)));
    while (w * w > rest) --w;
    while ((w + 1) * (w + 1) <= rest) ++w;
    return static_cast<int>(w);
}

}  // namespace

// ================================================================ graphics
int LoadGraphic(const char* path) {
    ApiCallScope scope;
    if (!GraphicsRunning("LoadGraphic")) return -1;
    if (!path || !*path) return LogWrite("LoadGraphic: ファイル名が指定されていません\n");
    PublicText name(path);
    Handle h = LoadGraphic(name.text(), nullptr, 0, 0);
    if (h < 0) return LogPrintf("LoadGraphic: 画像ファイル %s を読み込めませんでした", name.text());
    return h;
}

int LoadGraphicFromMemory(const void* data, int size) {
    ApiCallScope scope;
    if (!GraphicsRunning("LoadGraphicFromMemory")) return -1;
    if (!data || size <= 0) return LogPrintf("LoadGraphicFromMemory: データ %p %d バイトは使えません", data, size);
    Handle h = LoadGraphic(nullptr, data, size, 0);
    if (h < 0) return LogWrite("LoadGraphicFromMemory: 画像として読み込めませんでした\n");
    return h;
}

int MakeGraphic(int width, int height, int alpha) {
    ApiCallScope scope;
    if (!GraphicsRunning("MakeGraphic")) return -1;
    const int limit = g_GraphicsDevice.maxTextureSize > 0 ? g_GraphicsDevice.maxTextureSize : 4096;
    if (width < 1 || height < 1 || width > limit || height > limit || (alpha != 0 && alpha != 1))
        return LogPrintf("MakeGraphic: %d x %d (アルファ %d) のグラフィックは作れません (大きさは 1 から %d)", width,
                         height, alpha, limit);
    GraphicCreateSettings& s = g_GraphicSettings;
    const int drawable = s.drawable, drawableAlpha = s.drawableAlpha, blankAlpha = s.blankAlpha;
    s.drawable = 1;
    s.drawableAlpha = alpha;
    s.blankAlpha = alpha;
    Handle h = MakeEmptyGraphic(width, height);
    s.drawable = drawable;
    s.drawableAlpha = drawableAlpha;
    s.blankAlpha = blankAlpha;
    if (h < 0) return LogPrintf("MakeGraphic: %d x %d のグラフィックを作れませんでした", width, height);
    return h;
}

int GetGraphicSize(int graphic, int* width, int* height) {
    ApiCallScope scope;
    GraphicRecord* g = GraphicOf("GetGraphicSize", graphic);
    if (!g) return -1;
    if (width) *width = g->width;
    if (height) *height = g->height;
    return 0;
}

int DrawGraphic(int x, int y, int graphic, int transparent) {
    ApiCallScope scope;
    if (!GraphicsRunning("DrawGraphic") || !GraphicOf("DrawGraphic", graphic)) return -1;
    return BlitResult(BlitGraphic(x, y, graphic, transparent));
}

int DrawGraphicStretched(int x1, int y1, int x2, int y2, int graphic, int transparent) {
    ApiCallScope scope;
    if (!GraphicsRunning("DrawGraphicStretched") || !GraphicOf("DrawGraphicStretched", graphic)) return -1;
    return BlitResult(BlitGraphicStretched(x1, y1, x2, y2, graphic, transparent));
}

int DrawGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graphic,
                    int transparent) {
    ApiCallScope scope;
    if (!GraphicsRunning("DrawGraphicQuad") || !GraphicOf("DrawGraphicQuad", graphic)) return -1;
    return BlitResult(BlitGraphicQuad(x1, y1, x2, y2, x3, y3, x4, y4, graphic, transparent));
}

int DrawGraphicRotated(float cx, float cy, float scale, float angle, int graphic, int transparent, int flipX) {
    ApiCallScope scope;
    if (!GraphicsRunning("DrawGraphicRotated")) return -1;
    GraphicRecord* g = GraphicOf("DrawGraphicRotated", graphic);
    if (!g) return -1;
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(scale) || !std::isfinite(angle))
        return LogWrite("DrawGraphicRotated: 位置・拡大率・角度に数でない値が含まれています\n");
    // The graphic's corners about its centre, scaled and turned.
    const float hw = static_cast<float>(g->width) * 0.5f * scale, hh = static_cast<float>(g->height) * 0.5f * scale;
    const float c = std::cos(angle), s = std::sin(angle);
    float lx[4] = {-hw, hw, hw, -hw};
    const float ly[4] = {-hh, -hh, hh, hh};
    if (flipX)
        for (float& v : lx) v = -v;
    float p[8];
    for (int k = 0; k < 4; ++k) {
        p[2 * k] = cx + lx[k] * c - ly[k] * s;
        p[2 * k + 1] = cy + lx[k] * s + ly[k] * c;
    }
    return BlitResult(BlitGraphicQuad(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], graphic, transparent));
}

// ================================================================ primitives
int DrawPoint(int x, int y, unsigned int colour) {
    ApiCallScope scope;
    Painter p;
    int result;
    if (!BeginPrimitive("DrawPoint", colour, &p, &result)) return result;
    if (p.device) {
        Vertex2D* v = reinterpret_cast<Vertex2D*>(BatchReserve(VERTEX_2D, K_D3DPT_POINTLIST, 1));
        v[0] = At(static_cast<float>(x), static_cast<float>(y), p.colour);
    } else {
        AddBox(&p, x, y, x + 1, y + 1);
    }
    EndPrimitive(&p);
    return 0;
}

int DrawLine(int x1, int y1, int x2, int y2, unsigned int colour) {
    ApiCallScope scope;
    Painter p;
    int result;
    if (!BeginPrimitive("DrawLine", colour, &p, &result)) return result;
    AddLine(&p, x1, y1, x2, y2);
    EndPrimitive(&p);
    return 0;
}

int DrawRect(int x1, int y1, int x2, int y2, unsigned int colour, int filled) {
    ApiCallScope scope;
    Painter p;
    int result;
    if (!BeginPrimitive("DrawRect", colour, &p, &result)) return result;
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (filled || x2 - x1 <= 2 || y2 - y1 <= 2) {
        AddBox(&p, x1, y1, x2, y2);
    } else {
        // The outline as four boxes that do not overlap, so that blending
        // touches every pixel once.
        AddBox(&p, x1, y1, x2, y1 + 1);
        AddBox(&p, x1, y2 - 1, x2, y2);
        AddBox(&p, x1, y1 + 1, x1 + 1, y2 - 1);
        AddBox(&p, x2 - 1, y1 + 1, x2, y2 - 1);
    }
    EndPrimitive(&p);
    return 0;
}

int DrawCircle(int cx, int cy, int r, unsigned int colour, int filled) {
    ApiCallScope scope;
    if (r < 0 || r > 65535) return LogPrintf("DrawCircle: 半径 %d は 0 から 65535 で指定してください", r);
    Painter p;
    int result;
    if (!BeginPrimitive("DrawCircle", colour, &p, &result)) return result;
    // Row by row: the pixels within r of the centre. The ring keeps those
    // with a neighbour outside (left, right, above or below).
    for (int dy = -r; dy <= r; ++dy) {
        const int w = CircleHalfWidth(r, dy);
        const int y = cy + dy;
        int inner = filled ? -1 : w - 1;
        if (!filled) {
            const int above = CircleHalfWidth(r, dy - 1), below = CircleHalfWidth(r, dy + 1);
            if (above < inner) inner = above;
            if (below < inner) inner = below;
        }
        if (inner < 0) {
            AddBox(&p, cx - w, y, cx + w + 1, y + 1);
        } else {
            AddBox(&p, cx - w, y, cx - inner, y + 1);
            AddBox(&p, cx + inner + 1, y, cx + w + 1, y + 1);
        }
    }
    EndPrimitive(&p);
    return 0;
}

int DrawTriangle(int x1, int y1, int x2, int y2, int x3, int y3, unsigned int colour, int filled) {
    ApiCallScope scope;
    Painter p;
    int result;
    if (!BeginPrimitive("DrawTriangle", colour, &p, &result)) return result;
    if (filled) {
        AddTriangle(&p, x1, y1, x2, y2, x3, y3);
    } else {
        AddLine(&p, x1, y1, x2, y2);
        AddLine(&p, x2, y2, x3, y3);
        AddLine(&p, x3, y3, x1, y1);
    }
    EndPrimitive(&p);
    return 0;
}
