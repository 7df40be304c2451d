// Text layout and drawing: glyph rectangles from the cache texture, or
// cache pixels written into a software screen.
#include <cstring>

#include "font/font.h"
#include "font/font_internal.h"
#include "graphics/graphics.h"

using namespace fontimpl;

namespace {

struct Rgb {
    int r, g, b;
};

inline uint32_t PackRgb(Rgb c) {
    return static_cast<uint32_t>(c.r) << 16 | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b);
}

// Points the font's draw view at a rectangle of a parent graphic (the
// cache texture, or the work graphic in software mode).
Handle ViewOn(FontRecord* f, Handle parent, int x, int y, int w, int h) {
    GraphicRecord* v = f->drawViewGone ? nullptr : GetGraphicRecord(f->drawView);
    GraphicRecord* p = GetGraphicRecord(parent);
    if (p == nullptr) return -1;
    if (v != nullptr && v->source != p->source) {
        DeleteGraphic(f->drawView);
        v = nullptr;
    }
    if (v == nullptr) {
        f->drawView = DeriveGraphic(parent, x, y, w, h);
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
        Handle v = ViewOn(f, f->cacheTexture, sx + f->cacheWidth, sy, e->width, e->height);
        if (v == -1) return;
        SetBrightness(edge.r, edge.g, edge.b);
        BlitGlyph(f, v, e, p);
    }
    Handle v = ViewOn(f, f->cacheTexture, sx, sy, e->width, e->height);
    if (v == -1) return;
    SetBrightness(text.r, text.g, text.b);
    BlitGlyph(f, v, e, p);
}

// The screen rectangle a glyph's box covers (vertical: turned a quarter
// turn clockwise, as the texture path draws it).
Rect GlyphBox(const FontRecord* f, const GlyphCacheEntry* e, const LayoutPen& p) {
    const int gx = p.x + static_cast<int>(p.pen) + e->originX;
    if (!p.vertical) {
        const int gy = p.y + e->topOffset;
        return {gx, gy, gx + e->width, gy + e->height};
    }
    const int left = p.x + f->cellHeight - e->topOffset;
    const int top = p.y + static_cast<int>(p.pen) + e->originX;
    return {left - e->height, top, left, top + e->width};
}

// A software destination: 16-bit 5-6-5 or 32-bit pixels, the latter
// optionally with alpha (the work screen), and the rectangle drawing may
// touch, inside the image.
struct SoftDest {
    MEMIMG* image;
    Rect clip;
};

inline int Expand(uint32_t v, uint32_t max) { return static_cast<int>((v * 255 + max / 2) / max); }

// One glyph pixel: level 255 is covered, lower levels are anti-aliased.
// Images with alpha take the level as the pixel's alpha; the others get
// the colour blended by it.
void PutSoftPixel(const SoftDest& d, int x, int y, Rgb c, int level) {
    if (x < d.clip.left || x >= d.clip.right || y < d.clip.top || y >= d.clip.bottom) return;
    MemImgBase* b = d.image->base;
    uint8_t* p =
        d.image->pixels + static_cast<ptrdiff_t>(y) * b->pitch + static_cast<ptrdiff_t>(x) * MemImgBytesPerPixel(b);
    if (b->layout == 1) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        uint32_t out;
        if (b->alpha) {
            out = PackRgb(c) | static_cast<uint32_t>(level) << 24;
        } else if (level >= 255) {
            out = (v & 0xFF000000u) | PackRgb(c);
        } else {
            const int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, bl = v & 0xFF;
            out = (v & 0xFF000000u) |
                  PackRgb({r + (c.r - r) * level / 255, g + (c.g - g) * level / 255, bl + (c.b - bl) * level / 255});
        }
        std::memcpy(p, &out, 4);
    } else if (b->layout == 0) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        uint16_t out;
        if (level >= 255 || b->alpha) {
            out = static_cast<uint16_t>(MemImgColourValue(d.image, PackRgb(c)));
        } else {
            const int r = Expand(v >> 11 & 0x1F, 31), g = Expand(v >> 5 & 0x3F, 63), bl = Expand(v & 0x1F, 31);
            out = static_cast<uint16_t>(MemImgColourValue(
                d.image,
                PackRgb({r + (c.r - r) * level / 255, g + (c.g - g) * level / 255, bl + (c.b - bl) * level / 255})));
        }
        std::memcpy(p, &out, 2);
        if (b->alpha) p[2] = static_cast<uint8_t>(level);
    }
    b->runCodesValid = 0;
    b->premultipliedValid = 0;
}

// The slot's pixels into the destination: body in the colour, edge pixels
// in the edge colour, anti-aliased levels (0 to 15) as coverage.
void DrawGlyphSoft(FontRecord* f, const GlyphCacheEntry* e, const LayoutPen& p, Rgb text, Rgb edge, const SoftDest& d) {
    int sx, sy;
    GlyphSlotPosition(f, e->slot, &sx, &sy);
    const Rect box = GlyphBox(f, e, p);
    const int aa = (f->type & FONT_TYPE_ANTIALIAS) && EffectiveEdge(f) == 0;
    for (int y = 0; y < e->height; ++y) {
        const uint8_t* row = f->softCache + static_cast<size_t>(sy + y) * f->softPitch;
        for (int x = 0; x < e->width; ++x) {
            Rgb c = text;
            int level = 0;
            if (f->softBits == 1) {
                level = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
            } else if (aa) {
                level = row[x] * 17;
            } else if (row[x] == 1) {
                level = 255;
            } else if (row[x] == 2) {
                level = 255;
                c = edge;
            }
            if (level == 0) continue;
            // Vertical: box column x runs down, box row y runs right to left.
            const int dx = p.vertical ? box.right - 1 - y : box.left + x;
            const int dy = p.vertical ? box.top + x : box.top + y;
            PutSoftPixel(d, dx, dy, c, level);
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

// The software screen that drawing goes to: the selected drawable graphic,
// else the current software screen.
MEMIMG* CurrentSoftScreen() {
    MEMIMG* screen =
        g_GraphicsDevice.softTarget != nullptr ? g_GraphicsDevice.softTarget : &g_GraphicsDevice.softPrimary;
    if (g_DrawSettings.target >= 0) {
        GraphicRecord* t = GetGraphicRecord(g_DrawSettings.target);
        if (t != nullptr && MemImgIsValid(&t->softView)) screen = &t->softView;
    }
    return MemImgIsValid(screen) ? screen : nullptr;
}

// LayoutFontString with the union of the drawn glyph boxes (bounds may be null).
int LayoutString(int draw, int x, int y, int scaled, float scaleX, float scaleY, const char* text, uint32_t colour,
                 void* soft, const Rect* clip, Handle h, uint32_t edgeColour, int length, int vertical, int* sizeX,
                 int* sizeY, Rect* bounds) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    if (text == nullptr) text = "";
    if (length < 0) length = StrLen(text);
    if (!draw || !f->textureMode) scaled = 0;
    LayoutPen p{x, y, 0.0f, scaled ? (vertical ? scaleY : scaleX) : 1.0f, scaled, vertical};
    DrawSettings& ds = g_DrawSettings;
    const Rgb text_ = ScaledColour(colour), edge_ = ScaledColour(edgeColour);
    const int savedR = ds.red, savedG = ds.green, savedB = ds.blue;
    SoftDest dest{nullptr, {0, 0, 0, 0}};
    if (draw && !f->textureMode) {
        dest.image = soft ? static_cast<MEMIMG*>(soft) : CurrentSoftScreen();
        if (dest.image != nullptr && MemImgIsValid(dest.image) && dest.image->base->layout < 2 &&
            !dest.image->base->palette) {
            Rect all{0, 0, dest.image->width, dest.image->height};
            dest.clip = clip ? *clip : ds.clip;
            ClipRect(&dest.clip, &all);
        } else {
            dest.image = nullptr;
        }
    }
    // Anti-aliased glyphs need alpha blending even where no blend mode is set.
    const int savedMode = ds.blendMode, savedParam = ds.blendParam;
    const bool blendForLevels = draw && f->textureMode && (f->type & FONT_TYPE_ANTIALIAS) && ds.blendMode == 0;
    if (blendForLevels) SetBlendMode(1, 255);
    if (bounds) *bounds = {0, 0, 0, 0};
    bool any = false;

    CacheStringGlyphs(text, length, h);
    int result = 0;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    for (int i = 0; i < length && s[i] != 0;) {
        uint8_t lead, trail;
        fontimpl::NextCharacter(f, s, length, &i, &lead, &trail);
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
        if (!space && e->width > 0 && e->height > 0) {
            if (bounds && !p.scaled) {
                const Rect b = GlyphBox(f, e, p);
                if (!any) {
                    *bounds = b;
                    any = true;
                } else {
                    if (b.left < bounds->left) bounds->left = b.left;
                    if (b.top < bounds->top) bounds->top = b.top;
                    if (b.right > bounds->right) bounds->right = b.right;
                    if (b.bottom > bounds->bottom) bounds->bottom = b.bottom;
                }
            }
            if (draw) {
                if (f->textureMode) DrawGlyphTexture(f, e, p, text_, edge_);
                else if (dest.image != nullptr) DrawGlyphSoft(f, e, p, text_, edge_, dest);
            }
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

// Software mode: straight into the software screen when nothing is blended;
// otherwise the string goes into the font's work screen, cleared to a key
// colour that neither colour uses (or to alpha 0), and that is blended onto
// the target with the current blend mode, piece by piece when the string
// is larger than the work screen. With a Direct3D device the pieces travel
// through the work graphic.
int DrawSoftString(FontRecord* f, Handle h, int x, int y, const char* text, uint32_t colour, uint32_t edgeColour,
                   int vertical) {
    DrawSettings& ds = g_DrawSettings;
    const bool device = GraphicsDeviceObject() != nullptr;
    const bool aa = (f->type & FONT_TYPE_ANTIALIAS) != 0;
    MEMIMG* screen = nullptr;
    if (!device) {
        screen = CurrentSoftScreen();
        if (screen == nullptr) return -1;
        if (!aa && ds.blendMode == 0 && ds.blendParam == 255)
            return LayoutString(1, x, y, 0, 1.0f, 1.0f, text, colour, screen, &ds.clip, h, edgeColour, -1, vertical,
                                nullptr, nullptr, nullptr);
    }
    // Measured first: the work screen covers the glyph boxes only.
    Rect bounds;
    const int width = LayoutString(0, x, y, 0, 1.0f, 1.0f, text, colour, nullptr, nullptr, h, edgeColour, -1, vertical,
                                   nullptr, nullptr, &bounds);
    if (width < 0) return -1;
    MEMIMG* work = f->workScreen;
    if (work == nullptr || !MemImgIsValid(work)) return -1;
    if (device && (f->workGraphicGone || GetGraphicRecord(f->workGraphic) == nullptr)) return -1;

    Rect area = bounds;
    Rect clip = ds.clip;
    if (!device) {
        Rect all{0, 0, screen->width, screen->height};
        ClipRect(&clip, &all);
    }
    ClipRect(&area, &clip);
    if (area.right <= area.left || area.bottom <= area.top) return width;

    // The key: a colour that neither the text nor its edge has.
    const uint32_t textRgb = PackRgb(ScaledColour(colour)), edgeRgb = PackRgb(ScaledColour(edgeColour));
    uint32_t key = 0;
    while (key == textRgb || key == edgeRgb) ++key;
    MemImgBase* wb = work->base;
    wb->colourKey = key;
    const uint32_t clearValue = key;  // alpha 0 in images with alpha

    // Levels are blended even without a blend mode.
    int mode = ds.blendMode, param = ds.blendParam;
    if (wb->alpha && mode == 0) {
        mode = 1;
        param = 255;
    }
    const int savedMode = ds.blendMode, savedParam = ds.blendParam;
    const int savedR = ds.red, savedG = ds.green, savedB = ds.blue;
    int result = width;
    for (int ty = area.top; ty < area.bottom && result >= 0; ty += work->height) {
        for (int tx = area.left; tx < area.right; tx += work->width) {
            const int tw = area.right - tx < work->width ? area.right - tx : work->width;
            const int th = area.bottom - ty < work->height ? area.bottom - ty : work->height;
            Rect piece{0, 0, tw, th};
            MemImgFill(work, &piece, clearValue);
            if (LayoutString(1, x - tx, y - ty, 0, 1.0f, 1.0f, text, colour, work, &piece, h, edgeColour, -1, vertical,
                             nullptr, nullptr, nullptr) < 0) {
                result = -1;
                break;
            }
            if (!device) {
                const Rect onScreen{tx, ty, tx + tw, ty + th};
                MemImgDrawImage(screen, work, tx, ty, mode, param, 255, 255, 255, 1, wb->alpha ? 0 : 1, &onScreen);
                continue;
            }
            RasterImage img{};
            img.Format = *MemImgFormat(1, wb->alpha, 0);
            img.Width = work->width;
            img.Height = work->height;
            img.Pitch = wb->pitch;
            img.Pixels = work->pixels;
            img.MipCount = 1;
            FlushDrawBatch();
            TransferImageToGraphic(f->workGraphic, &img, nullptr, 0, 0, tw, th, 0, 0, 0, 1);
            Handle view = ViewOn(f, f->workGraphic, 0, 0, tw, th);
            if (view == -1) {
                result = -1;
                break;
            }
            SetBlendMode(mode, param);
            SetBrightness(255, 255, 255);
            BlitGraphic(tx, ty, view, 1);
            FlushDrawBatch();  // the next piece overwrites the graphic
            // The caller's settings again: the next piece takes its colours from them.
            SetBlendMode(savedMode, savedParam);
            SetBrightness(savedR, savedG, savedB);
        }
    }
    return result;
}

}  // namespace

int LayoutFontString(int draw, int x, int y, int scaled, float scaleX, float scaleY, const char* text, uint32_t colour,
                     void* soft, const Rect* clip, Handle h, uint32_t edgeColour, int length, int vertical, int* sizeX,
                     int* sizeY) {
    return LayoutString(draw, x, y, scaled, scaleX, scaleY, text, colour, soft, clip, h, edgeColour, length, vertical,
                        sizeX, sizeY, nullptr);
}

int DrawFontString(int x, int y, const char* text, unsigned int colour, int h, unsigned int edgeColour, int vertical) {
    ApiCallScope scope;
    PublicText caller(text);
    text = caller.text();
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
    const DrawSettings& ds = g_DrawSettings;
    // The front screen shows what was drawn at once: the covered rectangle
    // is presented afterwards.
    const bool front = ds.target == SCREEN_FRONT;
    K_RECT covered{};
    if (front) {
        int sx = 0, sy = 0;
        if (LayoutFontString(0, x, y, 0, 1.0f, 1.0f, text, colour, nullptr, nullptr, h, edgeColour, -1, vertical, &sx,
                             &sy) < 0)
            return -1;
        if (x >= ds.clip.right) return 0;
        covered = {x, y, x + sx + 3, y + sy + 3};
    }
    int r;
    if (f->textureMode)
        r = LayoutFontString(1, x, y, 0, 1.0f, 1.0f, text, colour, nullptr, &ds.clip, h, edgeColour, -1, vertical,
                             nullptr, nullptr);
    else r = DrawSoftString(f, h, x, y, text, colour, edgeColour, vertical);
    if (front) {
        int w = 0, hgt = 0;
        QueryScreenSize(&w, &hgt);
        if (covered.left < 0) covered.left = 0;
        if (covered.top < 0) covered.top = 0;
        if (covered.right > w) covered.right = w;
        if (covered.bottom > hgt) covered.bottom = hgt;
        if (covered.right > covered.left && covered.bottom > covered.top) PresentScreen(&covered);
    }
    return r;
}

int GetFontStringWidth(const char* text, int length, int h) {
    ApiCallScope scope;
    PublicText caller(text, length);
    text = caller.text();
    if (length >= 0) length = caller.length();
    if (GetFontRecord(h) == nullptr) return -1;
    return LayoutFontString(0, 0, 0, 0, 1.0f, 1.0f, text, 0, nullptr, nullptr, h, 0, length, 0, nullptr, nullptr);
}
