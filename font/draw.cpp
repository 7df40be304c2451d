// Text layout and drawing: glyph rectangles from the cache texture, or
// cache pixels written into the software screen.
#include <cstring>

#include "font/font.h"
#include "font/font_internal.h"
#include "graphics/graphics.h"

using namespace fontimpl;

namespace {

struct Rgb {
    int r, g, b;
};

// Points the font's draw view at a rectangle of the cache texture.
Handle ViewOn(FontRecord* f, int x, int y, int w, int h) {
    GraphicRecord* v = f->drawViewGone ? nullptr : GetGraphicRecord(f->drawView);
    if (v == nullptr) {
        f->drawView = DeriveGraphic(f->cacheTexture, x, y, w, h);
        GraphicRecord* n = GetGraphicRecord(f->drawView);
        if (n == nullptr) return -1;
        f->drawViewGone = 0;
        n->deletedFlag = &f->drawViewGone;
        return f->drawView;
    }
    if (v->x != x || v->y != y || v->width != w || v->height != h) {
        v->x = x;
        v->y = y;
        v->width = w;
        v->height = h;
        if (BuildTileDrawInfo(f->drawView) != 0) return -1;
    }
    return f->drawView;
}

struct LayoutPen {
    int x, y;
    float pen;
    float scale;
    int scaled;
    int vertical;
};

void BlitGlyph(FontRecord* f, Handle view, const GlyphCacheEntry* e, const LayoutPen& p) {
    const float s = p.scaled ? p.scale : 1.0f;
    if (p.vertical) {
        // A quarter turn clockwise: the line's top faces right, the pen runs down.
        const float gx = p.pen + s * e->originX, gy = s * e->topOffset;
        const float w = s * e->width, h = s * e->height, cell = s * f->cellHeight;
        const float left = static_cast<float>(p.x) + cell - gy, top = static_cast<float>(p.y) + gx;
        BlitGraphicQuad(left, top, left, top + w, left - h, top + w, left - h, top, view, 1);
    } else if (p.scaled) {
        const float x0 = static_cast<float>(p.x) + p.pen + s * e->originX;
        const float y0 = static_cast<float>(p.y) + s * e->topOffset;
        BlitGraphicStretched(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x0 + s * e->width),
                             static_cast<int>(y0 + s * e->height), view, 1);
    } else {
        BlitGraphic(p.x + static_cast<int>(p.pen) + e->originX, p.y + e->topOffset, view, 1);
    }
}

void DrawGlyphTexture(FontRecord* f, const GlyphCacheEntry* e, const LayoutPen& p, Rgb text, Rgb edge) {
    int sx, sy;
    GlyphSlotPosition(f, e->slot, &sx, &sy);
    if (EffectiveEdge(f) > 0) {
        Handle v = ViewOn(f, sx + f->cacheWidth, sy, e->width, e->height);
        if (v == -1) return;
        SetBrightness(edge.r, edge.g, edge.b);
        BlitGlyph(f, v, e, p);
    }
    Handle v = ViewOn(f, sx, sy, e->width, e->height);
    if (v == -1) return;
    SetBrightness(text.r, text.g, text.b);
    BlitGlyph(f, v, e, p);
}

// Software screens: 16-bit 5-6-5 or 32-bit X8R8G8B8 pixels.
void BlendSoftPixel(MEMIMG* screen, int x, int y, Rgb c, int alpha) {
    MemImgBase* b = screen->base;
    uint8_t* p = screen->pixels + static_cast<ptrdiff_t>(y) * b->pitch;
    int r, g, bl;
    if (b->layout == 0) {
        uint16_t* q = reinterpret_cast<uint16_t*>(p) + x;
        if (alpha >= 255) {
            *q = static_cast<uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
            return;
        }
        r = ((*q >> 11) & 0x1F) * 255 / 31;
        g = ((*q >> 5) & 0x3F) * 255 / 63;
        bl = (*q & 0x1F) * 255 / 31;
        r += (c.r - r) * alpha / 255;
        g += (c.g - g) * alpha / 255;
        bl += (c.b - bl) * alpha / 255;
        *q = static_cast<uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | bl >> 3);
    } else if (b->layout == 1) {
        uint32_t* q = reinterpret_cast<uint32_t*>(p) + x;
        r = (*q >> 16) & 0xFF;
        g = (*q >> 8) & 0xFF;
        bl = *q & 0xFF;
        r += (c.r - r) * alpha / 255;
        g += (c.g - g) * alpha / 255;
        bl += (c.b - bl) * alpha / 255;
        *q = static_cast<uint32_t>(r << 16 | g << 8 | bl);
    }
}

void DrawGlyphSoft(FontRecord* f, const GlyphCacheEntry* e, const LayoutPen& p, Rgb text, Rgb edge, MEMIMG* screen,
                   const Rect& clip, int blendParam) {
    if (screen == nullptr || !MemImgIsValid(screen) || screen->base == nullptr) return;
    int sx, sy;
    GlyphSlotPosition(f, e->slot, &sx, &sy);
    const int ox = p.x + static_cast<int>(p.pen) + e->originX, oy = p.y + e->topOffset;
    const int aa = (f->type & FONT_TYPE_ANTIALIAS) && EffectiveEdge(f) == 0;
    for (int y = 0; y < e->height; ++y) {
        const int dy = oy + y;
        if (dy < clip.top || dy >= clip.bottom || dy < 0 || dy >= screen->height) continue;
        const uint8_t* row = f->softCache + static_cast<size_t>(sy + y) * f->softPitch;
        for (int x = 0; x < e->width; ++x) {
            const int dx = ox + x;
            if (dx < clip.left || dx >= clip.right || dx < 0 || dx >= screen->width) continue;
            if (f->softBits == 1) {
                if ((row[x >> 3] >> (7 - (x & 7))) & 1) BlendSoftPixel(screen, dx, dy, text, blendParam);
            } else if (aa) {
                if (row[x]) BlendSoftPixel(screen, dx, dy, text, row[x] * blendParam / 15);
            } else if (row[x] == 1) {
                BlendSoftPixel(screen, dx, dy, text, blendParam);
            } else if (row[x] == 2) {
                BlendSoftPixel(screen, dx, dy, edge, blendParam);
            }
        }
    }
}

Rgb ScaledColour(uint32_t colour) {
    Rgb c;
    SplitScreenColour(colour, &c.r, &c.g, &c.b);
    const DrawSettings& ds = g_DrawSettings;
    c.r = c.r * ds.red / 255;
    c.g = c.g * ds.green / 255;
    c.b = c.b * ds.blue / 255;
    return c;
}

}  // namespace

int LayoutFontString(int draw, int x, int y, int scaled, float scaleX, float scaleY, const char* text,
                     uint32_t colour, void* soft, const Rect* clip, Handle h, uint32_t edgeColour, int length,
                     int vertical, int* sizeX, int* sizeY) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    if (text == nullptr) text = "";
    if (length < 0) length = StrLen(text);
    if (!draw || !f->textureMode) scaled = 0;
    LayoutPen p{x, y, 0.0f, scaled ? (vertical ? scaleY : scaleX) : 1.0f, scaled, vertical};
    DrawSettings& ds = g_DrawSettings;
    const Rgb text_ = ScaledColour(colour), edge_ = ScaledColour(edgeColour);
    const int savedR = ds.red, savedG = ds.green, savedB = ds.blue;
    MEMIMG* screen = soft ? static_cast<MEMIMG*>(soft) : g_GraphicsDevice.softTarget;
    const Rect area = clip ? *clip : ds.clip;
    const int blendParam = ds.blendMode == 0 ? 255 : ds.blendParam;
    // Anti-aliased glyphs need alpha blending even where no blend mode is set.
    const int savedMode = ds.blendMode, savedParam = ds.blendParam;
    const bool blendForLevels = draw && f->textureMode && (f->type & FONT_TYPE_ANTIALIAS) && ds.blendMode == 0;
    if (blendForLevels) SetBlendMode(1, 255);

    CacheStringGlyphs(text, length, h);
    int result = 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    for (int i = 0; i < length && s[i] != 0;) {
        uint8_t lead = s[i], trail = 0;
        if (i + 1 < length && s[i + 1] != 0 && IsLeadByte(s + i, f->charSet)) {
            trail = s[i + 1];
            i += 2;
        } else {
            i += 1;
        }
        GlyphCodeMapEntry& m = f->codeMap[GlyphCodeIndex(lead, trail)];
        if (!m.cached) {
            const uint8_t one[3] = {lead, trail, 0};
            RasterizeGlyphs(h, one, 1);
            if (!m.cached) {
                LogPrintf("テキストキャッシュの作成に失敗しました");
                result = -1;
                break;
            }
        }
        const GlyphCacheEntry* e = m.entry;
        const bool space = (lead == 0x20 && trail == 0) || (lead == 0x81 && trail == 0x40);
        if (draw && !space && e->width > 0 && e->height > 0) {
            if (f->textureMode) DrawGlyphTexture(f, e, p, text_, edge_);
            else DrawGlyphSoft(f, e, p, text_, edge_, screen, area, blendParam);
        }
        p.pen += static_cast<float>(e->advance + f->spacing) * p.scale;
    }
    if (draw && f->textureMode) SetBrightness(savedR, savedG, savedB);
    if (blendForLevels) SetBlendMode(savedMode, savedParam);
    if (result == -1) return -1;
    const int width = static_cast<int>(p.pen);
    const int cell = static_cast<int>(static_cast<float>(f->cellHeight) * p.scale);
    if (sizeX) *sizeX = vertical ? cell : width;
    if (sizeY) *sizeY = vertical ? width : cell;
    return width;
}

int DrawFontString(int x, int y, const char* text, unsigned int colour, int h, unsigned int edgeColour, int vertical) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) {
        LogWrite("フォントハンドル値が異常です\n");
        return -1;
    }
    if (text == nullptr || text[0] == '\0' || DrawOff()) return 0;
    if (f->textureMode) {
        if (f->textureLost == 1 && RebuildGlyphCacheTexture(h) != 0) return -1;
        if (!GraphicsDeviceObject()) return -1;
    }
    return LayoutFontString(1, x, y, 0, 1.0f, 1.0f, text, colour, nullptr, &g_DrawSettings.clip, h, edgeColour, -1,
                            vertical, nullptr, nullptr);
}

int GetFontStringWidth(const char* text, int length, int h) {
    if (GetFontRecord(h) == nullptr) return -1;
    return LayoutFontString(0, 0, 0, 0, 1.0f, 1.0f, text, 0, nullptr, nullptr, h, 0, length, 0, nullptr, nullptr);
}
