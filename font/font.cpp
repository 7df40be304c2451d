// Font handles: the table, creation with its cache sizing, deletion, the
// rebuild of every font and the default font.
#include <cstring>

#include "font/font.h"
#include "font/font_internal.h"
#include "graphics/graphics.h"
#include "platform/gdi/gdi.h"

// Creates, rebuilds and deletes fonts, each a record in a fixed handle table whose handle combines
// a check number with a slot index. Creation picks a platform font, derives a square slot size
// from its metrics, then sets up a glyph cache: a texture where the device allows it, otherwise a
// memory cache with a work screen. Rebuilding and restoring pass the old slot and check number
// back to creation, so callers keep their handles. The settings here describe the default font,
// which is remade when they no longer match it. InitFontSystem has to run first, since it wipes
// these settings and the table.
FontSettings g_FontSettings = {};

namespace fontimpl {

// The table holds pointers into g_FontSlots, where null marks a free slot. Until the ready flag is
// set, lookups return null and the bulk operations do nothing.
HandleTable g_FontTable = {};
void* g_FontSlots[FONT_MAX] = {};
int g_FontTableReady = 0;

// Can be called repeatedly: once the flag is set, the table and its fonts are left alone.
void EnsureFontTable() {
    if (g_FontTableReady) return;
    InitHandleTable(&g_FontTable, HTYPE_FONT, FONT_MAX, g_FontSlots);
    g_FontTableReady = 1;
}

bool DrawOff() { return g_DrawSettings.suspended != 0; }

// Asked afresh at each font creation, so a font rebuilt after a device change can switch between
// texture and software mode.
bool TextureModeUsable() {
    return g_GraphicsDevice.direct3dUsable != 0 && g_GraphicsDevice.device != nullptr &&
           g_FontSettings.textureCacheOff == 0;
}

// edgeSize is stored as 1 or more even for fonts without an edge, unless 0 was passed, so sizes
// and drawing must ask here rather than read the field. Type 0 with edgeSize 1 gives 0.
int EffectiveEdge(const FontRecord* f) { return (f->type & FONT_TYPE_EDGE) ? f->edgeSize : 0; }

}  // namespace fontimpl

using namespace fontimpl;

namespace {

// Smallest power of two that is at least v, and never below 8: 5 gives 8, 264 gives 512.
int NextPowerOfTwo(int v) {
    int p = 8;
    while (p < v) p <<= 1;
    return p;
}

// Square root rounded down: 10 gives 3, because 9 fits and 16 does not. Zero and negative input
// give 0.
int IntSqrt(int n) {
    int r = 0;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}

// Takes the given slot (or the lowest free one) with the given check number
// (or the counter's). -1 when no slot is free.
Handle AllocateFontSlot(int slot, int check, FontRecord** out) {
    EnsureFontTable();
    HandleTable& t = g_FontTable;
    if (slot < 0) {
        slot = 0;
        while (slot < FONT_MAX && t.slots[slot] != nullptr) ++slot;
        if (slot >= FONT_MAX) {
            LogPrintf("作成できるフォントハンドル数 %d の限界を超えました", FONT_MAX);
            return -1;
        }
    } else if (slot >= FONT_MAX || t.slots[slot] != nullptr) {
        return -1;
    }
    FontRecord* f = static_cast<FontRecord*>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(FontRecord))));
    if (f == nullptr) {
        LogWrite("フォント管理用メモリ領域の確保に失敗しました\n");
        return -1;
    }
    // A check number in range is kept as given and leaves the counter alone. Anything else, such
    // as -1, takes the next counter value, which wraps to 0 at the limit.
    if (check < 0 || check >= HANDLE_CHECK_LIMIT) {
        check = t.nextCheck;
        t.nextCheck = (t.nextCheck + 1) % HANDLE_CHECK_LIMIT;
    }
    f->check = check;
    t.slots[slot] = f;
    t.count += 1;
    // area stays one past the highest slot ever filled here.
    if (slot >= t.area) t.area = slot + 1;
    *out = f;
    return MakeHandle(HTYPE_FONT, check, slot);
}

// Thickness is in hundreds of the platform's weight scale: the default 6 becomes weight 600.
// Returns null on failure, which the caller uses to try its next fall-back.
K_HFONT MakePlatformFont(int size, int thickness, int italic, uint32_t charSet, const char* face) {
    return K_CreateFontA(size, 0, 0, 0, thickness * 100, italic ? 1u : 0u, 0, 0, charSet, K_OUT_DEFAULT_PRECIS,
                         K_CLIP_DEFAULT_PRECIS, K_NONANTIALIASED_QUALITY, K_FIXED_PITCH, face);
}

// Texture cache: size, capacity and the cache image. -1 when the image
// cannot be allocated (the font fails), 1 when the texture cannot be made
// (the font goes on in software mode).
int SetupTextureCache(Handle h, FontRecord* f) {
    const int slot = f->slotSize;
    int w, hgt;
    if (g_FontSettings.cacheSize > 0) {
        // The root is rounded up by one so that a square grid holds at least the requested number.
        // For 100 glyphs and 24-pixel slots: (10 + 1) * 24 = 264, so the side becomes 512.
        w = hgt = NextPowerOfTwo((IntSqrt(g_FontSettings.cacheSize) + 1) * slot);
    } else {
        w = hgt = 512;
        // One pixel of every side is kept free: slots start one pixel in.
        while (((w - 1) / slot) * ((hgt - 1) / slot) < 10) {
            if (hgt < w) hgt *= 2;
            else w *= 2;
        }
    }
    int capacity = ((w - 1) / slot) * ((hgt - 1) / slot);
    // Recomputed after sizing, because rounding up to a power of two usually leaves room for more
    // glyphs than asked for.
    if (capacity > FONT_CACHE_MAX) capacity = FONT_CACHE_MAX;
    f->cacheWidth = w;
    f->cacheHeight = hgt;
    f->capacity = capacity;
    f->slotsPerColumn = (hgt - 1) / slot;

    // The cache image in the texture's format.
    const bool aa = (f->type & FONT_TYPE_ANTIALIAS) != 0;
    // Anti-aliased glyphs need several alpha levels, the others just on or off, hence the two
    // formats.
    K_D3DFORMAT fmt = g_GraphicsDevice.formats[aa ? FORMAT_SLOT_ALPHA16 : FORMAT_SLOT_ALPHATEST16];
    const PixelFormat* pf = DeviceFormatPixelFormat(fmt);
    if (pf == nullptr) return 1;
    RasterImage& img = f->cacheImage;
    std::memset(&img, 0, sizeof img);
    img.Format = *pf;
    // Edged fonts get a second half of equal size to the right: the edge of a glyph lies
    // cacheWidth pixels right of its body, where DrawGlyphTexture reads it. cacheWidth itself
    // stays the width of one half.
    img.Width = w * (EffectiveEdge(f) > 0 ? 2 : 1);
    img.Height = hgt;
    img.Pitch = pf->PixelBytes * img.Width;
    img.MipCount = 1;
    img.Pixels = MEM_ALLOC(img.Pitch * img.Height);
    if (img.Pixels == nullptr) {
        LogWrite("文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
        return -1;
    }
    // Marked as lost before the first build, the same state in which DrawFontString asks for a
    // rebuild.
    f->textureLost = 1;
    if (RebuildGlyphCacheTexture(h) != 0) return 1;
    return 0;
}

int SetupSoftwareCache(FontRecord* f) {
    const int slot = f->slotSize;
    // One bit per pixel is enough for a plain glyph. Edged fonts need separate body and edge
    // values and anti-aliased ones need levels, so both take a byte per pixel.
    f->softBits = f->type == 0 ? 1 : 8;
    int capacity = g_FontSettings.cacheSize;
    if (capacity <= 0) {
        // Without a requested count the cache gets a fixed pixel budget: 24-pixel slots give
        // 327680 / 576 = 568 glyphs. Large slots are held at 20, as with 160 pixels, where the
        // division yields 12.
        capacity = 327680 / (slot * slot);
        if (capacity < 20) capacity = 20;
    }
    if (capacity > FONT_CACHE_MAX) capacity = FONT_CACHE_MAX;
    f->capacity = capacity;
    f->cacheWidth = slot;
    // The slots form a single column, so one row of the cache is one row of one glyph.
    f->cacheHeight = slot * capacity;
    f->slotsPerColumn = capacity;
    // Rounded up to whole bytes, since a slot size taken from the cell height need not be a
    // multiple of 8: 26 one-bit pixels take 4 bytes.
    f->softPitch = (f->softBits * slot + 7) / 8;
    f->softCache = static_cast<uint8_t*>(MEM_ALLOC_ZERO(f->softPitch * f->cacheHeight));
    if (f->softCache == nullptr) {
        LogPrintf("フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle");
        return -1;
    }
    return 0;
}

// The work screen of software mode: as wide as the screen and one slot
// high (wider strings are drawn in pieces). It is a 32-bit image, colour
// keyed, or with alpha for anti-aliased levels and for the trip to the
// device, which gets it through a graphic of the same size.
int SetupWorkScreen(FontRecord* f) {
    int screenW = 0, screenH = 0;
    QueryScreenSize(&screenW, &screenH);
    // At least one slot wide, so that a glyph broader than the screen still has room.
    const int w = screenW > f->slotSize ? screenW : f->slotSize;
    const int h = f->slotSize;
    const bool device = GraphicsDeviceObject() != nullptr;
    const bool alpha = device || (f->type & FONT_TYPE_ANTIALIAS) != 0;
    f->workScreen = static_cast<MEMIMG*>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(MEMIMG))));
    // On failure the pointer stays in the record; the caller then deletes the font, which releases
    // the image if it is valid and frees its memory.
    if (f->workScreen == nullptr || MemImgCreate(f->workScreen, w, h, -1, 0, 1, 0, alpha ? 1 : 0, 0, nullptr) != 0) {
        LogWrite("フォント用描画スクリーンの作成に失敗しました\n");
        return -1;
    }
    if (device) {
        // The creation settings are global and belong to the caller, so they are changed for this
        // one graphic and put back at once, before the result is tested.
        GraphicCreateSettings saved = g_GraphicSettings;
        g_GraphicSettings.blankAlpha = 1;
        g_GraphicSettings.alphaTest = 0;
        g_GraphicSettings.colourBits = 32;
        g_GraphicSettings.drawable = 0;
        g_GraphicSettings.mipLevels = 0;
        f->workGraphic = MakeEmptyGraphic(w, h);
        g_GraphicSettings = saved;
        GraphicRecord* g = GetGraphicRecord(f->workGraphic);
        if (g == nullptr) {
            f->workGraphic = -1;
            LogWrite("フォント用描画スクリーンの作成に失敗しました\n");
            return -1;
        }
        f->workGraphicGone = 0;
        // Ties the graphic's deletion to the font: drawing and release both test this flag before
        // they use the handle.
        g->deletedFlag = &f->workGraphicGone;
    }
    return 0;
}

// Deletes a font's cache graphics that are still alive.
void ReleaseCacheGraphics(FontRecord* f) {
    // The view goes before the texture it was derived from. A graphic whose flag says it is gone
    // is skipped, and the handles end at -1, so a second call deletes nothing.
    if (f->drawView != -1 && f->drawViewGone == 0) DeleteGraphic(f->drawView);
    if (f->edgeTexture != -1 && f->edgeGone == 0) DeleteGraphic(f->edgeTexture);
    if (f->cacheTexture != -1 && f->textureLost == 0) DeleteGraphic(f->cacheTexture);
    if (f->workGraphic != -1 && f->workGraphicGone == 0) DeleteGraphic(f->workGraphic);
    f->drawView = -1;
    f->edgeTexture = -1;
    f->cacheTexture = -1;
    f->workGraphic = -1;
}

}  // namespace

uint32_t FontCharSetOf(int index) {
    switch (index) {
    case 1: return K_SHIFTJIS_CHARSET;
    case 2: return K_HANGUL_CHARSET;
    case 3: return K_CHINESEBIG5_CHARSET;
    case 4: return K_GB2312_CHARSET;
    default: return K_DEFAULT_CHARSET;
    }
}

// The pointer holds until the font is deleted. A rebuild replaces the record under the same
// handle, so look it up again afterwards.
FontRecord* GetFontRecord(Handle font) {
    if (!g_FontTableReady) return nullptr;
    return static_cast<FontRecord*>(HandleTableGet(&g_FontTable, font));
}

int CreateFontToHandle(const char* faceName, int size, int thickness, int type, int charSet, int edgeSize, int italic,
                       int slot, int check) {
    ApiCallScope scope;
    PublicText face(faceName);
    // From here on the name is the converted text owned by face, which lives until the function
    // returns.
    faceName = face.text();
    // No new fonts while the library shuts down.
    if (g_Library.ending == 1 && g_Library.initInProgress == 0) return -1;
    if (size < 0) size = 16;
    if (thickness < 0) thickness = 6;
    if (type < 0) type = 0;
    type &= FONT_TYPE_EDGE | FONT_TYPE_ANTIALIAS;
    if (charSet < 0) charSet = g_CharSet;
    if (charSet > 4) charSet = 0;
    if (edgeSize < 0) edgeSize = 1;
    // An edge wider than one pixel turns the edge on by itself: type 0 with edgeSize 2 becomes an
    // edged font, while edgeSize 1 leaves the type as it is.
    if (edgeSize > 1) type |= FONT_TYPE_EDGE;

    FontRecord* f = nullptr;
    Handle h = AllocateFontSlot(slot, check, &f);
    if (h == -1) return -1;
    // The record starts zeroed, but "no graphic" is -1. These must be set before any failure path,
    // since DeleteFontHandle would otherwise take 0 for a graphic to delete.
    f->cacheTexture = -1;
    f->edgeTexture = -1;
    f->drawView = -1;
    f->workGraphic = -1;
    if (g_GraphicsDevice.colourBits == 8) type &= ~FONT_TYPE_ANTIALIAS;
    f->type = type;
    f->edgeSize = edgeSize;
    f->size = size;
    f->thickness = thickness;
    f->italic = italic ? 1 : 0;
    f->charSet = charSet;
    f->textureMode = TextureModeUsable() ? 1 : 0;
    // With no name given the stored name stays empty, which rebuild and restore turn back into
    // null to ask for the standard face again.
    if (faceName != nullptr) StrCopyN(f->faceName, faceName, 255);

    // The platform font, with the fall-backs.
    const uint32_t platformSet = FontCharSetOf(charSet);
    if (faceName != nullptr && faceName[0] != '\0') {
        f->platformFont = MakePlatformFont(size, thickness, italic, platformSet, faceName);
        // A named face is kept and just the character set is relaxed; if no set works, creation
        // fails rather than substituting the standard face.
        if (!f->platformFont) f->platformFont = MakePlatformFont(size, thickness, italic, K_DEFAULT_CHARSET, faceName);
        if (!f->platformFont) f->platformFont = MakePlatformFont(size, thickness, italic, K_SHIFTJIS_CHARSET, faceName);
        if (!f->platformFont) {
            LogWrite("指定のフォントの作成に失敗しました\n");
            DeleteFontHandle(h);
            return -1;
        }
    } else {
        f->platformFont = MakePlatformFont(size, thickness, italic, platformSet, "ＭＳ ゴシック");
        if (!f->platformFont)
            f->platformFont = MakePlatformFont(size, thickness, 0, K_DEFAULT_CHARSET, "ＭＳ ゴシック");
        // The last attempt leaves the face to the platform. Both fall-backs of the standard face
        // also drop the italic style.
        if (!f->platformFont) f->platformFont = MakePlatformFont(size, thickness, 0, K_DEFAULT_CHARSET, nullptr);
        if (!f->platformFont) {
            LogWrite("フォントの作成に失敗しました\n");
            DeleteFontHandle(h);
            return -1;
        }
    }

    // Metrics: slot size and cell height.
    K_HDC dc = K_CreateCompatibleDC(nullptr);
    if (dc == nullptr) {
        LogWrite("ＤＣの取得に失敗しました\n");
        DeleteFontHandle(h);
        return -1;
    }
    K_SelectObject(dc, f->platformFont);
    K_TEXTMETRICA tm{};
    K_GetTextMetricsA(dc, &tm);
    K_DeleteDC(dc);
    const int edge = EffectiveEdge(f);
    // Width 16, height 17 and edge 1 give 16 + 2 + 2 = 20, rounded up to a slot of 24, and a cell
    // of 17 + 2 = 19, rounded up to 20. Slots are square, so a cell taller than the slot width
    // sets the size instead.
    int slotSize = tm.tmMaxCharWidth + 2 + 2 * edge;
    slotSize = (slotSize + 7) / 8 * 8;
    int cell = tm.tmHeight + 2 * edge;
    cell = (cell + 1) / 2 * 2;
    if (cell > slotSize) slotSize = cell;
    f->slotSize = slotSize;
    f->cellHeight = cell;
    f->ascent = tm.tmAscent;

    if (f->textureMode) {
        int r = SetupTextureCache(h, f);
        if (r < 0) {
            DeleteFontHandle(h);
            return -1;
        }
        // Falling back to software: the image memory is freed and its record cleared, so that
        // deleting the font later does not free the same pixels again. slotSize and cellHeight
        // carry over, while the software setup replaces the cache dimensions.
        if (r > 0) {
            LogWrite("テクスチャ文字キャッシュの作成に失敗しました\n");
            ReleaseCacheGraphics(f);
            MemFree(f->cacheImage.Pixels);
            std::memset(&f->cacheImage, 0, sizeof f->cacheImage);
            f->textureMode = 0;
            f->textureLost = 0;
        }
    }
    if (!f->textureMode && (SetupSoftwareCache(f) != 0 || SetupWorkScreen(f) != 0)) {
        DeleteFontHandle(h);
        return -1;
    }
    // Comes after the cache setup because slot size, capacity and mode are final only now.
    ResetGlyphCache(h);
    f->lostFlag = nullptr;
    return h;
}

// Also used for fonts that failed halfway through creation, so each resource is tested or still
// has its empty value.
int DeleteFontHandle(Handle h) {
    ApiCallScope scope;
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    if (f->platformFont) K_DeleteObject(f->platformFont);
    f->platformFont = nullptr;
    MemFree(f->softCache);
    f->softCache = nullptr;
    ReleaseCacheGraphics(f);
    MemFree(f->cacheImage.Pixels);
    f->cacheImage.Pixels = nullptr;
    if (f->workScreen != nullptr) {
        if (MemImgIsValid(f->workScreen)) MemImgRelease(f->workScreen);
        MemFree(f->workScreen);
        f->workScreen = nullptr;
    }
    // Tells the owner that the font is gone. Code that recreates a font under the same handle has
    // to detach the flag first.
    if (f->lostFlag != nullptr) *f->lostFlag = 1;
    if (g_FontSettings.defaultFont == h) g_FontSettings.defaultFont = -1;
    // Last step: the slot becomes free here and the record is not touched again.
    HandleTableRelease(&g_FontTable, HandleIndexOf(h));
    return 0;
}

int DeleteAllFonts() {
    if (!g_FontTableReady) return 0;
    for (int i = 0; i < FONT_MAX; ++i) {
        Handle h = HandleTableHandleOf(&g_FontTable, i);
        if (h != -1) DeleteFontHandle(h);
    }
    return 0;
}

// Recreates each font from its stored parameters in its old slot with its old check number, so the
// handle value stays the same. Cached glyphs are lost and get rasterized again when next used.
int RebuildAllFonts() {
    if (!g_FontTableReady) return 0;
    for (int i = 0; i < FONT_MAX; ++i) {
        Handle h = HandleTableHandleOf(&g_FontTable, i);
        FontRecord* f = GetFontRecord(h);
        if (f == nullptr) continue;
        // Copied out because the record does not outlive the deletion below.
        char face[256];
        StrCopy(face, f->faceName);
        const int size = f->size, thickness = f->thickness, type = f->type, charSet = f->charSet;
        const int edge = f->edgeSize, italic = f->italic, spacing = f->spacing, check = f->check;
        int* lost = f->lostFlag;
        // Must be read before the deletion, which resets the default font to -1.
        const bool isDefault = g_FontSettings.defaultFont == h;
        // The owner's lost flag stays registered: the handle lives on.
        f->lostFlag = nullptr;
        DeleteFontHandle(h);
        Handle again =
            CreateFontToHandle(face[0] ? face : nullptr, size, thickness, type, charSet, edge, italic, i, check);
        FontRecord* n = GetFontRecord(again);
        if (n == nullptr) {
            // The flag was detached, so the deletion did not report anything; a failed rebuild has
            // to do it here.
            if (lost != nullptr) *lost = 1;
            continue;
        }
        // Spacing is not a creation parameter and would otherwise fall back to 0.
        n->spacing = spacing;
        n->lostFlag = lost;
        if (isDefault) g_FontSettings.defaultFont = again;
    }
    return 0;
}

int UpdateDefaultFont() {
    FontSettings& s = g_FontSettings;
    FontRecord* f = GetFontRecord(s.defaultFont);
    // StrEqual gives 0 for equal names here. When the font already matches the settings, it keeps
    // its handle and its cached glyphs.
    if (f != nullptr && StrEqual(f->faceName, s.faceName) == 0 && f->type == s.type && f->size == s.size &&
        f->thickness == s.thickness && f->charSet == s.charSet && f->edgeSize == s.edgeSize && f->italic == s.italic)
        return 0;
    if (f != nullptr) DeleteFontHandle(s.defaultFont);
    // Without the edge type, -1 is passed for the edge size, because a stored size above 1 would
    // switch the edge on. Slot and check are new, so the default handle can change and should not
    // be kept by callers.
    s.defaultFont = CreateFontToHandle(s.faceName[0] ? s.faceName : nullptr, s.size, s.thickness, s.type, s.charSet,
                                       (s.type & FONT_TYPE_EDGE) ? s.edgeSize : -1, s.italic, -1, -1);
    if (FontRecord* n = GetFontRecord(s.defaultFont)) n->spacing = s.spacing;
    return s.defaultFont == -1 ? -1 : 0;
}

int SetDefaultFontSize(int size, int thickness) {
    ApiCallScope scope;
    // Negative values become the same defaults that creation uses, so that the comparison in
    // UpdateDefaultFont is made against the values a font really stores.
    g_FontSettings.size = size < 0 ? 16 : size;
    g_FontSettings.thickness = thickness < 0 ? 6 : thickness;
    return UpdateDefaultFont();
}

int GetDefaultFontHandle() {
    ApiCallScope scope;
    return g_FontSettings.defaultFont;
}

int GetFontHandleSize(Handle h) {
    ApiCallScope scope;
    FontRecord* f = GetFontRecord(h);
    return f ? f->size : -1;
}

// Null outputs are skipped. Up to 255 characters of the name are copied without a buffer size, so
// the caller has to provide the room.
int GetFontHandleInfo(char* faceName, int* size, int* thickness, Handle h) {
    ApiCallScope scope;
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    if (faceName) StrCopyN(faceName, CallerText(f->faceName), 255);
    if (size) *size = f->size;
    if (thickness) *thickness = f->thickness;
    return 0;
}

// Added to each glyph's advance during layout, so it takes effect at once without touching the
// cache: advance 16 with spacing 2 moves the pen by 18.
int SetFontHandleSpacing(int spacing, Handle h) {
    ApiCallScope scope;
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    f->spacing = spacing;
    return 0;
}

// The font keeps the pointer and writes 1 through it on deletion, so the integer must live as long
// as the font or be detached by passing null.
int SetFontLostFlag(Handle h, int* flag) {
    ApiCallScope scope;
    FontRecord* f = GetFontRecord(h);
    if (f == nullptr) return -1;
    f->lostFlag = flag;
    if (flag) *flag = 0;
    return 0;
}

// ================================================================ font state over a graphics restart
// A mode change that stops and starts the graphics system ends the font
// system in between. The state taken before brings every font back in its
// slot with its check number, so that the caller's handles stay valid.
namespace {

struct SavedFont {
    int32_t used;
    char faceName[256];
    int32_t size, thickness, type, charSet, edgeSize, italic, spacing, check;
    int* lostFlag;
};

// Indexed by slot number, so the position in the array says where a font goes back.
struct SavedFontState {
    int32_t saved;
    SavedFont fonts[FONT_MAX];
    FontSettings settings;
    int32_t nextCheck;
};
SavedFontState g_SavedFonts = {};

void InstallScreenModeFontHooks() {
    g_ScreenModeHooks.rebuildAllFonts = &RebuildAllFonts;
    g_ScreenModeHooks.saveFontState = &SaveFontState;
    g_ScreenModeHooks.restoreFontState = &RestoreFontState;
}

void RemoveScreenModeFontHooks() {
    g_ScreenModeHooks.rebuildAllFonts = nullptr;
    g_ScreenModeHooks.saveFontState = nullptr;
    g_ScreenModeHooks.restoreFontState = nullptr;
}

}  // namespace

int SaveFontState() {
    SavedFontState& st = g_SavedFonts;
    // Clears the saved mark too: if no table exists yet, a later restore finds nothing to do.
    std::memset(&st, 0, sizeof st);
    if (!g_FontTableReady) return 0;
    for (int i = 0; i < FONT_MAX; ++i) {
        FontRecord* f = GetFontRecord(HandleTableHandleOf(&g_FontTable, i));
        if (f == nullptr) continue;
        SavedFont& s = st.fonts[i];
        s.used = 1;
        StrCopy(s.faceName, f->faceName);
        s.size = f->size;
        s.thickness = f->thickness;
        s.type = f->type;
        s.charSet = f->charSet;
        s.edgeSize = f->edgeSize;
        s.italic = f->italic;
        s.spacing = f->spacing;
        // The check number is part of the handle; without it the restored font would get a
        // different handle.
        s.check = f->check;
        s.lostFlag = f->lostFlag;
    }
    st.settings = g_FontSettings;
    st.nextCheck = g_FontTable.nextCheck;
    st.saved = 1;
    return 0;
}

int RestoreFontState() {
    SavedFontState& st = g_SavedFonts;
    if (!st.saved) return 0;
    // A saved state is used once; a second restore without a new save changes nothing.
    st.saved = 0;
    // The fresh start made a default font of its own: the saved fonts take
    // their slots back instead.
    DeleteAllFonts();
    EnsureFontTable();
    // Set before any font is created, because the cache setup reads the cache size and the texture
    // switch from here. The default handle is cleared until its font really exists again.
    g_FontSettings = st.settings;
    g_FontSettings.defaultFont = -1;
    for (int i = 0; i < FONT_MAX; ++i) {
        const SavedFont& s = st.fonts[i];
        if (!s.used) continue;
        Handle h = CreateFontToHandle(s.faceName[0] ? s.faceName : nullptr, s.size, s.thickness, s.type, s.charSet,
                                      s.edgeSize, s.italic, i, s.check);
        FontRecord* f = GetFontRecord(h);
        if (f == nullptr) {
            if (s.lostFlag != nullptr) *s.lostFlag = 1;
            continue;
        }
        f->spacing = s.spacing;
        // Stopping the font system may have set the flag to 1; registering it again also resets it
        // to 0.
        if (s.lostFlag != nullptr) SetFontLostFlag(h, s.lostFlag);
        if (st.settings.defaultFont == h) g_FontSettings.defaultFont = h;
    }
    // Continues the old numbering, which the restart had reset.
    g_FontTable.nextCheck = st.nextCheck;
    // Runs after the loop, since a new default font takes the lowest free slot and could otherwise
    // occupy one that a saved font needs.
    if (g_FontSettings.defaultFont == -1) UpdateDefaultFont();
    return 0;
}

int InitFontSystem() {
    InstallScreenModeFontHooks();
    LogWrite("フォントの初期化を行います\n");
    LogIndent();
    // Fonts must be released before the table is initialized again, or their records and graphics
    // would no longer be reachable.
    DeleteAllFonts();
    // Sets the ready flag on the first start; the call below also resets a table that was already
    // in use.
    EnsureFontTable();
    InitHandleTable(&g_FontTable, HTYPE_FONT, FONT_MAX, g_FontSlots);
    FontSettings& s = g_FontSettings;
    std::memset(&s, 0, sizeof s);
    s.size = 16;
    s.thickness = 6;
    s.type = 0;
    s.charSet = g_CharSet;
    s.edgeSize = 1;
    s.italic = 0;
    s.spacing = 0;
    s.textureCacheOff = 0;
    s.cacheSize = 0;
    // After the clearing this would be 0, but "no font" is -1.
    s.defaultFont = -1;
    // Without the default font the creation has logged why, and the success
    // line would contradict it; the caller may go on without text.
    const int made = UpdateDefaultFont();
    LogUnindent();
    if (made != 0) return -1;
    LogWrite("フォントの初期化は正常に終了しました\n");
    return 0;
}

int EndFontSystem() {
    // Starting over deletes all fonts and leaves just a new default font, which is then deleted as
    // well. The hooks go last because InitFontSystem installs them again.
    InitFontSystem();
    DeleteFontHandle(g_FontSettings.defaultFont);
    g_FontSettings.defaultFont = -1;
    RemoveScreenModeFontHooks();
    return 0;
}

namespace {
void ScreenLogHook() {
    if (g_ScreenLog.visible == 1) DrawScreenLog();
}
}  // namespace

// Lets the graphics system start and stop the font code through pointers. These three stay in
// place when fonts end, so a restart can reach InitFontSystem, which puts the screen mode hooks
// back.
void InstallFontHooks() {
    g_GraphicsHooks.startFontSystem = &InitFontSystem;
    g_GraphicsHooks.endFontSystem = &EndFontSystem;
    g_GraphicsHooks.drawScreenLog = &ScreenLogHook;
    InstallScreenModeFontHooks();
}
