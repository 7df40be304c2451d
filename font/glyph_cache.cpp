// The glyph cache: its texture, its reset, and the rasterisation of glyphs
// into cache slots (with edges and anti-aliasing levels).
#include <cstring>

#include "font/font.h"
#include "font/font_internal.h"
#include "graphics/graphics.h"
#include "platform/gdi/gdi.h"

using namespace fontimpl;

namespace {

// Edge stamps for sizes 1 to 4; larger sizes use the full square.
const char* const kStamp1[] = {"010", "111", "010"};
// Row strings of 2 * size + 1 characters on a side, read as [dy][dx] with the covered pixel at the
// centre. A new table needs a case in StampCovers and must keep that shape.
const char* const kStamp2[] = {"01110", "11111", "11111", "11111", "01110"};
const char* const kStamp3[] = {"0001000", "0111110", "0111110", "1111111", "0111110", "0111110", "0001000"};
const char* const kStamp4[] = {"001111100", "011111110", "111111111", "111111111", "111111111",
                               "111111111", "111111111", "011111110", "001111100"};

// dx and dy run from 0 to 2 * size, so the centre is (size, size) and not (0, 0). Sizes outside 1
// to 4 never touch a table.
bool StampCovers(int size, int dx, int dy) {
    switch (size) {
    case 1: return kStamp1[dy][dx] == '1';
    case 2: return kStamp2[dy][dx] == '1';
    case 3: return kStamp3[dy][dx] == '1';
    case 4: return kStamp4[dy][dx] == '1';
    default: return true;
    }
}

// Pixel value of the cache image for a coverage level 0..16 (white).
uint32_t CachePixelValue(const PixelFormat& pf, int level) {
    // The colour bits are white at every level and the glyph's shape lives in the alpha bits
    // alone.
    uint32_t white = pf.RedMask | pf.GreenMask | pf.BlueMask;
    if (level <= 0) return white;
    uint32_t bits = pf.AlphaBits;
    // The shift is guarded because shifting a 32-bit value by 32 is undefined in C++.
    uint32_t max = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
    uint32_t a;
    // Four alpha bits hold 0..15, so levels 1..16 move down by one, and level 1 ends at alpha 0
    // like level 0. With 8 bits, level 8 gives 8 * 256 / 16 = 128, and level 16 is pinned to 255
    // because the formula would give 256.
    if (bits == 4) a = static_cast<uint32_t>(level - 1);
    else if (bits <= 1) a = max;
    else a = level >= 16 ? max : static_cast<uint32_t>(level) * (max + 1) / 16;
    return white | ((a << pf.AlphaShift) & pf.AlphaMask);
}

void PutPixel(RasterImage& img, int x, int y, uint32_t value) {
    // Pixels outside the image are dropped, so FillImageRect and the glyph loops can pass
    // rectangles that run over the border.
    if (x < 0 || y < 0 || x >= img.Width || y >= img.Height) return;
    uint8_t* p = static_cast<uint8_t*>(img.Pixels) + static_cast<size_t>(y) * img.Pitch +
                 static_cast<size_t>(x) * img.Format.PixelBytes;
    // Writes the low byte first, for whatever pixel size the format has.
    for (int i = 0; i < img.Format.PixelBytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void FillImageRect(RasterImage& img, int x, int y, int w, int h, uint32_t value) {
    for (int yy = y; yy < y + h; ++yy)
        for (int xx = x; xx < x + w; ++xx) PutPixel(img, xx, yy, value);
}

// Work buffers for one glyph: its levels and its edge levels.
struct GlyphWork {
    uint8_t* level;  // box, pitch = box width
    uint8_t* edge;   // box + 2 edge, pitch = that width
    int capacity;
};

// Makes both buffers hold at least this many bytes. Growing discards the old contents. If either
// allocation fails, capacity becomes 0, so a later call starts again instead of trusting a
// half-made pair.
bool Reserve(GlyphWork& w, int bytes) {
    if (bytes <= w.capacity) return true;
    MemFree(w.level);
    MemFree(w.edge);
    w.level = static_cast<uint8_t*>(MEM_ALLOC(bytes));
    w.edge = static_cast<uint8_t*>(MEM_ALLOC(bytes));
    w.capacity = (w.level && w.edge) ? bytes : 0;
    return w.capacity != 0;
}

// Edge levels around every covered pixel of the box.
void BuildEdge(const uint8_t* level, int w, int h, int edge, bool aa, uint8_t* out) {
    const int ew = w + 2 * edge, eh = h + 2 * edge;
    // The buffer is reused from glyph to glyph, and the blending below reads the old value, so it
    // must start at 0.
    std::memset(out, 0, static_cast<size_t>(ew) * eh);
    const int side = 2 * edge + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int l = level[y * w + x];
            if (l == 0) continue;
            for (int dy = 0; dy < side; ++dy)
                for (int dx = 0; dx < side; ++dx) {
                    if (!StampCovers(edge, dx, dy)) continue;
                    // out begins edge pixels above and to the left of the box, so adding dx and dy
                    // without subtracting edge centres the stamp on the source pixel.
                    uint8_t& e = out[(y + dy) * ew + (x + dx)];
                    // Overlapping stamps combine like layered coverage and cannot pass 16: a level
                    // 8 on an empty pixel gives (256 - 16 * 8) / 16 = 8, and a second level 8
                    // gives (256 - 8 * 8) / 16 = 12.
                    if (!aa) e = 16;
                    else e = static_cast<uint8_t>((256 - (16 - e) * (16 - l)) / 16);
                }
        }
}

}  // namespace

// In texture mode slots fill column by column, offset by one pixel from the top left. With
// slotSize 20 and 10 slots per column, slot 23 is at x = 2 * 20 + 1 = 41, y = 3 * 20 + 1 = 61. The
// software cache is a single column, where the same slot is at y = 460.
void GlyphSlotPosition(const FontRecord* f, int slot, int* x, int* y) {
    if (f->textureMode) {
        int spc = f->slotsPerColumn > 0 ? f->slotsPerColumn : 1;
        *x = (slot / spc) * f->slotSize + 1;
        *y = (slot % spc) * f->slotSize + 1;
    } else {
        *x = 0;
        *y = slot * f->slotSize;
    }
}

// Does work only while textureLost is 1; otherwise it returns 0 at once. Fonts without a texture
// get -1. A successful rebuild empties the cache, so glyphs must be rasterised again afterwards.
int RebuildGlyphCacheTexture(Handle h) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr || !f->textureMode) return -1;
    if (f->textureLost != 1) return 0;
    f->textureLost = 0;
    // The old graphics went with the device or their deletion; the derived
    // ones that are still alive are ours and go now.
    if (f->drawView != -1 && f->drawViewGone == 0) DeleteGraphic(f->drawView);
    if (f->edgeTexture != -1 && f->edgeGone == 0) DeleteGraphic(f->edgeTexture);
    f->drawView = f->edgeTexture = f->cacheTexture = -1;

    const int edge = EffectiveEdge(f);
    // With an edge the texture is twice as wide: glyph bodies in the left half, their edges at the
    // same place cacheWidth further right.
    const int fullWidth = f->cacheWidth * (edge > 0 ? 2 : 1);
    // The creation settings are global, so they are saved here and put back before the result is
    // tested, which covers the failure path too.
    GraphicCreateSettings saved = g_GraphicSettings;
    g_GraphicSettings.blankAlpha = (f->type & FONT_TYPE_ANTIALIAS) ? 1 : 0;
    g_GraphicSettings.alphaTest = 1;
    g_GraphicSettings.colourBits = 16;
    g_GraphicSettings.drawable = 0;
    g_GraphicSettings.mipLevels = 0;
    Handle tex = MakeEmptyGraphic(fullWidth, f->cacheHeight);
    Handle edgeTex = -1;
    if (tex != -1 && edge > 0) {
        edgeTex = DeriveGraphic(tex, f->cacheWidth, 0, f->cacheWidth, f->cacheHeight);
        if (edgeTex == -1) {
            // A body texture without its edge half is of no use to an edged font, so both are
            // given up together.
            DeleteGraphic(tex);
            tex = -1;
        }
    }
    g_GraphicSettings = saved;
    if (tex == -1) {
        // Marks the texture as lost again, so the next call retries and RasterizeGlyphs skips
        // uploading meanwhile.
        f->textureLost = 1;
        return -1;
    }
    f->cacheTexture = tex;
    f->edgeTexture = edgeTex;
    // Ties the texture's deletion to textureLost, the flag that lets this function run again.
    GetGraphicRecord(tex)->deletedFlag = &f->textureLost;
    if (edgeTex != -1) {
        // Cleared before the new edge graphic is tied to it; the next rebuild deletes that graphic
        // only while the flag is 0.
        f->edgeGone = 0;
        GetGraphicRecord(edgeTex)->deletedFlag = &f->edgeGone;
    }
    // White at alpha 0 everywhere.
    RasterImage& img = f->cacheImage;
    FillImageRect(img, 0, 0, img.Width, img.Height, CachePixelValue(img.Format, 0));
    TransferImageToGraphic(tex, &img, nullptr, 0, 0, img.Width, img.Height, 0, 0, 0, 1);
    // The image was just blanked, so code-map entries that still pointed at old glyphs would draw
    // nothing.
    ResetGlyphCache(h);
    return 0;
}

// Forgets every glyph but leaves the pixels alone, since RasterizeGlyphs clears a slot before
// filling it. Entry i gets slot i for good; only the character in it changes later.
int ResetGlyphCache(Handle h) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    std::memset(f->codeMap, 0, sizeof f->codeMap);
    std::memset(f->cache, 0, sizeof f->cache);
    for (int i = 0; i < f->capacity; ++i) f->cache[i].slot = i;
    // Writes one past the last usable entry, so capacity must not exceed FONT_CACHE_MAX.
    f->cache[f->capacity].slot = -1;
    f->nextSlot = 0;
    return 0;
}

// Collects the characters of the text that are not cached yet, each one once, and rasterises them
// in one batch. Null text counts as success. The static buffers are shared between calls, so calls
// must not overlap.
int CacheStringGlyphs(const char* text, int length, Handle h) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    if (text == nullptr) return 0;
    if (length < 0) length = StrLen(text);
    static uint8_t smallBuffer[256 * 3];
    static uint8_t seen[FONT_CODE_MAP_SIZE / 8];
    uint8_t* chars = smallBuffer;
    if (length > 256) {
        // Every character takes at least one byte of text and three bytes here, so length * 5 is
        // ample.
        chars = static_cast<uint8_t*>(MEM_ALLOC(length * 5));
        if (chars == nullptr) return -1;
    }
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    int n = 0;
    // Stops at a terminator even when length reaches further. Capping n at the capacity keeps a
    // batch from pushing out its own glyphs.
    for (int i = 0; i < length && s[i] != 0 && n < f->capacity;) {
        uint8_t lead, trail;
        fontimpl::NextCharacter(f, s, length, &i, &lead, &trail);
        int idx = GlyphCodeIndex(lead, trail);
        // One bit per code-map index: 'A' is 0x41, so byte 8, bit 1.
        if (f->codeMap[idx].cached || (seen[idx >> 3] & (1 << (idx & 7)))) continue;
        seen[idx >> 3] |= static_cast<uint8_t>(1 << (idx & 7));
        chars[n * 3] = lead;
        chars[n * 3 + 1] = trail;
        chars[n * 3 + 2] = 0;
        ++n;
    }
    for (int k = 0; k < n; ++k) {
        int idx = GlyphCodeIndex(chars[k * 3], chars[k * 3 + 1]);
        // seen must be all zero for the next call. Undoing just the bits that were set avoids
        // clearing the whole 8 KB table.
        seen[idx >> 3] &= static_cast<uint8_t>(~(1 << (idx & 7)));
    }
    int r = n > 0 ? RasterizeGlyphs(h, chars, n) : 0;
    if (chars != smallBuffer) MemFree(chars);
    return r;
}

// Draws each character into the next slot of a ring and links its entry to the code map. A
// character that GDI cannot deliver is logged and skipped, and the result is still 0.
int RasterizeGlyphs(Handle h, const uint8_t* chars, int count) {
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    // Nothing is marked as cached here, so the same characters are tried again on a later call.
    if (DrawOff()) return 0;
    K_HDC dc = K_CreateCompatibleDC(nullptr);
    if (dc == nullptr) FatalExit("テキストキャッシュサーフェスのＤＣの取得に失敗しました");
    K_SelectObject(dc, f->platformFont);

    const bool aa = (f->type & FONT_TYPE_ANTIALIAS) != 0;
    const int edge = EffectiveEdge(f);
    const int slot = f->slotSize;
    // Leaves room for the edge on both sides: slot 20 with edge 2 allows a 16-pixel box, which
    // grows back to 20.
    const int maxBox = slot - 2 * edge;
    const uint32_t format = aa ? K_GGO_GRAY4_BITMAP : K_GGO_BITMAP;
    // Each pair is a fixed-point number, fraction first, so {0, 1} is 1.0.
    static const K_MAT2 identity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};
    const bool texture = f->textureMode != 0;
    // Without a live texture the glyphs still go into cacheImage; just the transfer is left out.
    const bool upload = texture && f->textureLost == 0 && GetGraphicRecord(f->cacheTexture) != nullptr;
    GlyphWork work{nullptr, nullptr, 0};

    for (int i = 0; i < count; ++i) {
        const uint8_t lead = chars[i * 3], trail = chars[i * 3 + 1];
        const int idx = GlyphCodeIndex(lead, trail);
        // Also catches a character that appears twice in the list.
        if (f->codeMap[idx].cached) continue;
        GlyphCacheEntry* e = &f->cache[f->nextSlot];
        // The oldest glyph gives up its slot.
        if (e->inUse) {
            // The evicted character must lose its link before the entry is reused, or it would be
            // drawn with the new glyph's picture.
            e->code->cached = 0;
            e->code->entry = nullptr;
            e->inUse = 0;
        }
        int sx, sy;
        GlyphSlotPosition(f, e->slot, &sx, &sy);
        if (texture) {
            uint32_t clear = CachePixelValue(f->cacheImage.Format, 0);
            // A smaller glyph would otherwise leave parts of the previous one around it.
            FillImageRect(f->cacheImage, sx, sy, slot, slot, clear);
            if (edge > 0) FillImageRect(f->cacheImage, sx + f->cacheWidth, sy, slot, slot, clear);
        } else {
            std::memset(f->softCache + static_cast<size_t>(sy) * f->softPitch, 0,
                        static_cast<size_t>(f->softPitch) * slot);
        }

        // GDI wants the lead byte high, the reverse of GlyphCodeIndex: lead 0x82 and trail 0xA0
        // give code 0x82A0 but index 0xA082.
        const uint32_t code = trail ? (static_cast<uint32_t>(lead) << 8 | trail) : lead;
        // 0x8140 is the full-width space in Shift-JIS. Spaces skip the bitmap but still get an
        // entry with their advance.
        const bool space = code == 0x20 || code == 0x8140;
        K_GLYPHMETRICS gm{};
        int w = 0, hh = 0, ox = 0, top = 0;
        // With no buffer the call returns the size needed and fills in the metrics, which is all a
        // blank glyph requires.
        uint32_t size = K_GetGlyphOutlineA(dc, code, format, &gm, 0, nullptr, &identity);
        if (size == K_GDI_ERROR) {
            LogWrite("GetGlyphOutline 関数が失敗しました\n");
            // nextSlot has not moved, so the next character takes this slot.
            continue;
        }
        if (!space && size > 0) {
            uint8_t* buffer = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(size)));
            if (buffer == nullptr) FatalExit("アンチエイリアス文字取得用バッファの確保に失敗しました");
            if (K_GetGlyphOutlineA(dc, code, format, &gm, size, buffer, &identity) == K_GDI_ERROR) {
                LogWrite("GetGlyphOutline 関数が失敗しました\n");
                MemFree(buffer);
                continue;
            }
            const int bw = static_cast<int>(gm.gmBlackBoxX), bh = static_cast<int>(gm.gmBlackBoxY);
            // GDI pads rows to four bytes: a width of 10 takes 12 bytes in grey and 4 in
            // monochrome.
            const int pitch = aa ? (bw + 3) / 4 * 4 : (bw + 31) / 32 * 4;
            // Boxes larger than the slot are cut to it.
            w = bw < maxBox ? bw : maxBox;
            hh = bh < maxBox ? bh : maxBox;
            // The cut box plus its edges fits in slot * slot, so one reservation serves every
            // glyph of the call.
            if (!Reserve(work, slot * slot)) FatalExit("アンチエイリアス文字取得用バッファの確保に失敗しました");
            for (int y = 0; y < hh; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* row = buffer + static_cast<size_t>(y) * pitch;
                    // Monochrome rows hold the leftmost pixel in the highest bit. Set bits become
                    // level 16, so both formats share the 0..16 scale from here on.
                    work.level[y * w + x] = aa ? row[x] : (((row[x >> 3] >> (7 - (x & 7))) & 1) ? 16 : 0);
                }
            MemFree(buffer);
            if (edge > 0) BuildEdge(work.level, w, hh, edge, aa, work.edge);
            const int ew = w + 2 * edge, eh = hh + 2 * edge;
            if (texture) {
                RasterImage& img = f->cacheImage;
                for (int y = 0; y < hh; ++y)
                    for (int x = 0; x < w; ++x)
                        PutPixel(img, sx + edge + x, sy + edge + y, CachePixelValue(img.Format, work.level[y * w + x]));
                if (edge > 0)
                    for (int y = 0; y < eh; ++y)
                        for (int x = 0; x < ew; ++x)
                            PutPixel(img, sx + f->cacheWidth + x, sy + y,
                                     CachePixelValue(img.Format, work.edge[y * ew + x]));
            } else if (f->softBits == 1) {
                // One bit per pixel, leftmost highest: edge 1 and x 8 set 0x40 in byte 1. The bits
                // are ORed in, which relies on the slot having been cleared. The edge itself is
                // not stored, only the room for it.
                for (int y = 0; y < hh; ++y)
                    for (int x = 0; x < w; ++x)
                        if (work.level[y * w + x])
                            f->softCache[static_cast<size_t>(sy + edge + y) * f->softPitch + ((edge + x) >> 3)] |=
                                static_cast<uint8_t>(0x80 >> ((edge + x) & 7));
            } else if (edge == 0) {
                for (int y = 0; y < hh; ++y)
                    for (int x = 0; x < w; ++x) {
                        // Levels 1..16 are stored as 0..15, so level 1 becomes blank.
                        int l = work.level[y * w + x];
                        f->softCache[static_cast<size_t>(sy + y) * f->softPitch + x] =
                            static_cast<uint8_t>(l > 0 ? l - 1 : 0);
                    }
            } else {
                for (int y = 0; y < eh; ++y)
                    for (int x = 0; x < ew; ++x) {
                        // Edged software glyphs store a class instead of a level: 0 blank, 1 body,
                        // 2 edge. The body wins where both cover a pixel, and anti-aliasing levels
                        // are dropped.
                        const int bx = x - edge, by = y - edge;
                        const bool body = bx >= 0 && by >= 0 && bx < w && by < hh && work.level[by * w + bx] > 0;
                        uint8_t v = body ? 1 : (work.edge[y * ew + x] > 0 ? 2 : 0);
                        f->softCache[static_cast<size_t>(sy + y) * f->softPitch + x] = v;
                    }
            }
            ox = gm.gmptGlyphOrigin.x;
            // Distance from the top of the line down to the box: ascent 14 and origin y 10 give 4.
            top = f->ascent - gm.gmptGlyphOrigin.y;
        }
        if (upload) {
            // Sends just this slot; the edge half lies cacheWidth away and needs its own transfer.
            TransferImageToGraphic(f->cacheTexture, &f->cacheImage, nullptr, sx, sy, slot, slot, sx, sy, 0, 1);
            if (edge > 0)
                TransferImageToGraphic(f->cacheTexture, &f->cacheImage, nullptr, sx + f->cacheWidth, sy, slot, slot,
                                       sx + f->cacheWidth, sy, 0, 1);
        }
        e->originX = static_cast<int16_t>(ox);
        e->topOffset = static_cast<int16_t>(top);
        // The edge widens the advance on both sides, for blank glyphs too: a cell of 10 with edge
        // 2 advances 14. Blank glyphs have width and height 0.
        e->advance = static_cast<int16_t>(gm.gmCellIncX + 2 * edge);
        e->width = static_cast<int16_t>(w > 0 ? w + 2 * edge : 0);
        e->height = static_cast<int16_t>(hh > 0 ? hh + 2 * edge : 0);
        e->inUse = 1;
        // The links go both ways: code lets eviction find the map entry, and entry leads from a
        // character to its glyph.
        e->code = &f->codeMap[idx];
        f->codeMap[idx].cached = 1;
        f->codeMap[idx].entry = e;
        f->nextSlot += 1;
        // Wrapping around makes the oldest glyph the next to be replaced.
        if (f->nextSlot >= f->capacity) f->nextSlot = 0;
    }
    MemFree(work.level);
    MemFree(work.edge);
    // Deleting the device context does not delete the selected font, which stays with the font
    // record.
    K_DeleteDC(dc);
    return 0;
}
