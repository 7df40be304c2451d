// Fonts, text metrics and glyph bitmaps over FreeType, with faces found
// through fontconfig.
#include <cstdint>
#include <cstring>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include "platform/gdi/gdi.h"
#include "platform/kernel/kernel.h"

namespace {

// Creates scalable fonts as GDI objects and answers text metrics and glyph bitmap queries for the
// font selected into a device context. K_CreateFontA turns a face name into a font file, opens it
// with FreeType, and stores the pixel metrics in a FontObject, which the metrics call later just
// copies out. The glyph call converts a character code to Unicode, renders into the face's single
// glyph slot and repacks the result into the GDI row layout. The fonts share one FreeType library,
// opened when a font is created and closed when the last live one is destroyed. The head must stay
// the first member, because the code casts between K_GdiObject and FontObject.
struct FontObject {
    K_GdiObject head;
    FT_Face face;
    int32_t cellHeight;
    int32_t ascent;
    int32_t descent;
    int32_t internalLeading;
    int32_t aveCharWidth;
    int32_t maxCharWidth;
    int32_t weight;
    int32_t bold;  // synthetic emboldening by one pixel
    int32_t italic;
    uint32_t charSet;
    uint32_t codePage;
};

FT_Library g_FreeType = nullptr;
int g_LiveFonts = 0;

// In C++20 char8_t is a type of its own, so the u8 literals need this cast before strcmp can take
// them.
const char* Utf8(const char8_t* s) { return reinterpret_cast<const char*>(s); }

// Windows face names the library asks for, and the faces that stand in.
struct FaceAlias {
    const char8_t* name;
    const char* family;
};
const FaceAlias kAliases[] = {
    {u8"ＭＳ ゴシック", "IPAGothic"}, {u8"MS Gothic", "IPAGothic"},     {u8"ＭＳ Ｐゴシック", "IPAPGothic"},
    {u8"MS PGothic", "IPAPGothic"},   {u8"MS UI Gothic", "IPAPGothic"}, {u8"ＭＳ 明朝", "IPAMincho"},
    {u8"MS Mincho", "IPAMincho"},     {u8"ＭＳ Ｐ明朝", "IPAPMincho"},  {u8"MS PMincho", "IPAPMincho"},
};

// Character sets without a case, K_DEFAULT_CHARSET among them, use the Japanese code page; LangOf
// gives those no language at all.
uint32_t CodePageOf(uint32_t charSet) {
    switch (charSet) {
    case K_HANGUL_CHARSET: return 949;
    case K_CHINESEBIG5_CHARSET: return 950;
    case K_GB2312_CHARSET: return 936;
    default: return 932;
    }
}

const char* LangOf(uint32_t charSet) {
    switch (charSet) {
    case K_SHIFTJIS_CHARSET: return "ja";
    case K_HANGUL_CHARSET: return "ko";
    case K_CHINESEBIG5_CHARSET: return "zh-tw";
    case K_GB2312_CHARSET: return "zh-cn";
    default: return nullptr;
    }
}

// CP932 face name to UTF-8; false when it does not convert or fit.
bool FaceNameToUtf8(const char* face, char* out, int outSize) {
    char16_t wide[128];
    int n = K_MultiByteToWideChar(932, 0, face, -1, wide, 128);
    if (n <= 0) return false;
    int m = K_WideCharToMultiByte(K_CP_UTF8, 0, wide, -1, out, outSize, nullptr, nullptr);
    return m > 0;
}

// The font file and face index for a family, through fontconfig.
bool FindFaceFile(const char* family, uint32_t charSet, char* path, int pathSize, int* index) {
    // FcFontMatch picks the closest font, so a family that is not installed normally still yields
    // some file rather than a failure. path and index are written only on success.
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    if (const char* lang = LangOf(charSet))
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Both substitutions have to run before FcFontMatch: they apply the configured family rules
    // and fill in the properties the pattern leaves open.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) return false;
    FcChar8* file = nullptr;
    bool ok = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr &&
              std::strlen(reinterpret_cast<const char*>(file)) < static_cast<size_t>(pathSize);
    if (ok) {
        // The file string belongs to match, so it is copied out before match is destroyed.
        std::strcpy(path, reinterpret_cast<const char*>(file));
        int i = 0;
        if (FcPatternGetInteger(match, FC_INDEX, 0, &i) != FcResultMatch) i = 0;
        *index = i;
    }
    FcPatternDestroy(match);
    return ok;
}

// Reached through head.destroy. The face is released before the library that owns it, and the
// library goes with the last font, so the next K_CreateFontA opens it afresh.
void DestroyFont(K_GdiObject* object) {
    FontObject* font = reinterpret_cast<FontObject*>(object);
    if (font->face != nullptr) FT_Done_Face(font->face);
    K_HeapFree(font);
    g_LiveFonts -= 1;
    if (g_LiveFonts == 0 && g_FreeType != nullptr) {
        FT_Done_FreeType(g_FreeType);
        g_FreeType = nullptr;
    }
}

FontObject* SelectedFont(K_HDC dc) {
    K_GdiObject* object = K_GetCurrentObject(dc, K_OBJ_FONT);
    if (object == nullptr || object->kind != K_OBJ_FONT) return nullptr;
    return reinterpret_cast<FontObject*>(object);
}

// Rounds to nearest with halves going up, for a >= 0 and b > 0: 7/2 gives (14 + 2) / 4 = 4. The
// 64-bit operands leave room for products of pixel sizes and font units.
int RoundDiv(int64_t a, int64_t b) { return static_cast<int>((a * 2 + b) / (b * 2)); }

// Loads and renders a glyph into the face's slot; false on failure.
bool RenderGlyph(FontObject* font, uint32_t unicode, bool mono) {
    FT_Face face = font->face;
    // A character the face lacks gives index 0, so its missing-glyph shape is drawn and the call
    // still succeeds.
    FT_UInt index = FT_Get_Char_Index(face, unicode);
    // Embedded bitmaps are skipped because slant and emboldening work on outlines only. Both must
    // be applied before FT_Render_Glyph turns the outline into pixels.
    FT_Int32 flags = FT_LOAD_NO_BITMAP | (mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    if (FT_Load_Glyph(face, index, flags) != 0) return false;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        if (font->italic) {
            // 16.16 fixed point: x grows by 0x366A / 0x10000, about 0.21, of y, so a point 10
            // pixels above the baseline moves about 2 pixels right while the baseline stays put.
            FT_Matrix shear{0x10000, 0x0366A, 0, 0x10000};
            FT_Outline_Transform(&slot->outline, &shear);
        }
        // 64 units of 1/64 pixel widen the outline by one pixel, horizontally only. The slot's
        // advance is not changed by this, so K_GetGlyphOutlineA adds the pixel itself.
        if (font->bold) FT_Outline_EmboldenXY(&slot->outline, 64, 0);
    }
    return FT_Render_Glyph(slot, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) == 0;
}

// The Unicode value of a multi-byte character code; 0 when it does not convert.
uint32_t CodeToUnicode(const FontObject* font, uint32_t code) {
    char bytes[2];
    int length = 0;
    // Codes up to 0xFF are sent as one byte, larger ones as lead byte then trail byte: 0x82A0
    // becomes 82 A0, which is U+3042 in code page 932.
    if (code > 0xFF) bytes[length++] = static_cast<char>((code >> 8) & 0xFF);
    bytes[length++] = static_cast<char>(code & 0xFF);
    char16_t wide[4] = {};
    int n = K_MultiByteToWideChar(font->codePage, 0, bytes, length, wide, 4);
    if (n <= 0) return 0;
    uint32_t u = wide[0];
    // Joins a surrogate pair: D842 DFB7 gives 0x10000 + (0x42 << 10) + 0x3B7 = 0x20BB7.
    if (u >= 0xD800 && u < 0xDC00 && n >= 2) u = 0x10000 + ((u - 0xD800) << 10) + (wide[1] - 0xDC00);
    return u;
}

}  // namespace

void K_PrepareFontLookup() { FcInit(); }

// The unnamed parameters are ignored, so width, rotation, underline, strike-out and quality have
// no effect here.
K_HFONT K_CreateFontA(int height, int, int, int, int weight, uint32_t italic, uint32_t, uint32_t, uint32_t charSet,
                      uint32_t, uint32_t, uint32_t, uint32_t, const char* faceName) {
    // The family to look for.
    char family[256] = "IPAGothic";
    if (faceName != nullptr && faceName[0] != '\0') {
        char name[256];
        if (!FaceNameToUtf8(faceName, name, sizeof name)) return nullptr;
        std::strcpy(family, name);
        // The comparison is exact and runs against name, not family, so a replaced family is never
        // looked up again. Names without an alias go to fontconfig as they are.
        for (const FaceAlias& a : kAliases)
            if (std::strcmp(name, Utf8(a.name)) == 0) std::strcpy(family, a.family);
    }
    char path[1024];
    int faceIndex = 0;
    if (!FindFaceFile(family, charSet, path, sizeof path, &faceIndex)) return nullptr;

    if (g_FreeType == nullptr && FT_Init_FreeType(&g_FreeType) != 0) {
        g_FreeType = nullptr;
        return nullptr;
    }
    FT_Face face = nullptr;
    // A face can open and still be refused for having no outlines, hence the separate release. The
    // library is closed only if no live font is using it.
    if (FT_New_Face(g_FreeType, path, faceIndex, &face) != 0 || !FT_IS_SCALABLE(face)) {
        if (face != nullptr) FT_Done_Face(face);
        if (g_LiveFonts == 0) {
            FT_Done_FreeType(g_FreeType);
            g_FreeType = nullptr;
        }
        return nullptr;
    }

    // Cell height = ascent + descent of the Windows metrics.
    int upem = face->units_per_EM > 0 ? face->units_per_EM : 1000;
    // FreeType's descender is normally negative, while the Windows descent counts downward as
    // positive. These values serve when the OS/2 table is absent or its ascent and descent are
    // both zero.
    int winAscent = face->ascender, winDescent = -face->descender;
    int avgWidth = upem / 2;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2))) {
        if (os2->usWinAscent + os2->usWinDescent > 0) {
            winAscent = os2->usWinAscent;
            winDescent = os2->usWinDescent;
        }
        if (os2->xAvgCharWidth > 0) avgWidth = os2->xAvgCharWidth;
    }
    int extent = winAscent + winDescent > 0 ? winAscent + winDescent : upem;
    if (height == 0) height = 16;
    int cell, ppem26;
    if (height > 0) {
        // With 1000 units per em, ascent 880 and descent 220, extent is 1100: height 22 gives 22 *
        // 64 * 1000 / 1100 = 1280, a 20 pixel em. Height -20 gives the same 1280 directly and a
        // cell of 20 * 1100 / 1000 = 22.
        cell = height;
        ppem26 = static_cast<int>(static_cast<int64_t>(height) * 64 * upem / extent);
    } else {
        ppem26 = -height * 64;
        cell = RoundDiv(static_cast<int64_t>(-height) * extent, upem);
    }
    // Keeps the em at one pixel or more, since a small cell height can scale to less.
    if (ppem26 < 64) ppem26 = 64;
    // At 72 dpi a point equals a pixel, so ppem26 is the em height in 1/64 pixels; width 0 means
    // the same as the height.
    if (FT_Set_Char_Size(face, 0, ppem26, 72, 72) != 0) {
        FT_Done_Face(face);
        return nullptr;
    }

    FontObject* font = static_cast<FontObject*>(K_HeapAlloc(sizeof(FontObject)));
    if (font == nullptr) {
        FT_Done_Face(face);
        return nullptr;
    }
    std::memset(font, 0, sizeof *font);
    font->head.kind = K_OBJ_FONT;
    font->head.destroy = DestroyFont;
    font->face = face;
    font->cellHeight = cell;
    font->ascent = RoundDiv(static_cast<int64_t>(cell) * winAscent, extent);
    // Taken as the remainder, not rounded separately, so ascent and descent always add up to the
    // cell: 22 splits into 18 and 4.
    font->descent = cell - font->ascent;
    // The part of the cell beyond the em, 22 - 20 = 2 in the example above; it is held at 0 when
    // the em is taller than the cell.
    font->internalLeading = cell - (ppem26 + 32) / 64;
    if (font->internalLeading < 0) font->internalLeading = 0;
    font->weight = weight == 0 ? 400 : weight;
    // A face that is already bold is not thickened again. The flag also serves as the extra pixel
    // in the width, advance and overhang sums.
    font->bold = weight >= 600 && (face->style_flags & FT_STYLE_FLAG_BOLD) == 0 ? 1 : 0;
    font->italic = italic ? 1 : 0;
    font->charSet = charSet;
    font->codePage = CodePageOf(charSet);
    font->aveCharWidth =
        RoundDiv(static_cast<int64_t>(avgWidth) * ppem26, static_cast<int64_t>(upem) * 64) + font->bold;
    // Rounds 1/64 pixels up, so 1281 becomes 21 and the widest advance is not understated.
    font->maxCharWidth = static_cast<int>((face->size->metrics.max_advance + 63) >> 6) + font->bold;
    g_LiveFonts += 1;
    return &font->head;
}

K_BOOL K_GetTextMetricsA(K_HDC dc, K_TEXTMETRICA* tm) {
    FontObject* font = SelectedFont(dc);
    if (font == nullptr || tm == nullptr) return 0;
    // Fields not set below, such as external leading, underline and strike-out, are reported as 0.
    std::memset(tm, 0, sizeof *tm);
    tm->tmHeight = font->cellHeight;
    tm->tmAscent = font->ascent;
    tm->tmDescent = font->descent;
    tm->tmInternalLeading = font->internalLeading;
    tm->tmAveCharWidth = font->aveCharWidth;
    tm->tmMaxCharWidth = font->maxCharWidth;
    tm->tmWeight = font->weight;
    tm->tmOverhang = font->bold;
    tm->tmDigitizedAspectX = 96;
    tm->tmDigitizedAspectY = 96;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFF;
    tm->tmDefaultChar = 0x1F;
    tm->tmBreakChar = 0x20;
    tm->tmItalic = static_cast<uint8_t>(font->italic);
    tm->tmPitchAndFamily = 0x30;  // modern family, fixed pitch reported as clear bit
    tm->tmCharSet = static_cast<uint8_t>(font->charSet);
    return 1;
}

uint32_t K_GetGlyphOutlineA(K_HDC dc, uint32_t character, uint32_t format, K_GLYPHMETRICS* gm, uint32_t bufferSize,
                            void* buffer, const K_MAT2*) {
    FontObject* font = SelectedFont(dc);
    if (font == nullptr || gm == nullptr) return K_GDI_ERROR;
    if (format != K_GGO_METRICS && format != K_GGO_BITMAP && format != K_GGO_GRAY4_BITMAP) return K_GDI_ERROR;
    uint32_t unicode = CodeToUnicode(font, character & 0xFFFF);
    // Code 0 itself converts to 0 and is let through; any other code giving 0 failed to convert.
    if (unicode == 0 && (character & 0xFFFF) != 0) return K_GDI_ERROR;
    // Metrics queries render in mono too, so their box matches K_GGO_BITMAP and may differ from
    // the gray one.
    const bool mono = format != K_GGO_GRAY4_BITMAP;
    if (!RenderGlyph(font, unicode, mono)) return K_GDI_ERROR;
    FT_GlyphSlot slot = font->face->glyph;
    // This refers to the face's own slot, which the next glyph load overwrites, so everything must
    // be read before then.
    const FT_Bitmap& bm = slot->bitmap;
    int width = static_cast<int>(bm.width), rows = static_cast<int>(bm.rows);
    bool empty = width == 0 || rows == 0;
    if (!empty) {
        // A bitmap without one inked pixel counts as an empty glyph.
        bool inked = false;
        for (int y = 0; y < rows && !inked; ++y) {
            const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            int bytes = bm.pixel_mode == FT_PIXEL_MODE_MONO ? (width + 7) / 8 : width;
            for (int x = 0; x < bytes; ++x)
                if (src[x] != 0) inked = true;
        }
        empty = !inked;
    }
    // Rounds the 1/64 pixel advance to whole pixels. Empty glyphs such as a space keep their
    // advance too.
    gm->gmCellIncX = static_cast<int16_t>(((slot->advance.x + 32) >> 6) + font->bold);
    gm->gmCellIncY = 0;
    if (empty) {
        gm->gmBlackBoxX = 1;
        gm->gmBlackBoxY = 1;
        gm->gmptGlyphOrigin.x = 0;
        gm->gmptGlyphOrigin.y = 0;
    } else {
        gm->gmBlackBoxX = static_cast<uint32_t>(width);
        gm->gmBlackBoxY = static_cast<uint32_t>(rows);
        gm->gmptGlyphOrigin.x = slot->bitmap_left;
        gm->gmptGlyphOrigin.y = slot->bitmap_top;
    }
    // gm is already filled here, so metrics-only, empty-glyph and size queries all deliver it.
    if (format == K_GGO_METRICS) return 0;
    if (empty) return 0;

    // Rows are padded to 4 bytes: a width of 33 takes 8 bytes at one bit per pixel, and a width of
    // 5 takes 8 at one byte per pixel.
    uint32_t pitch = format == K_GGO_BITMAP ? ((static_cast<uint32_t>(width) + 31) / 32) * 4
                                            : ((static_cast<uint32_t>(width) + 3) / 4) * 4;
    uint32_t size = pitch * static_cast<uint32_t>(rows);
    if (bufferSize == 0 || buffer == nullptr) return size;
    if (bufferSize < size) return K_GDI_ERROR;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, size);
    for (int y = 0; y < rows; ++y) {
        // The source pitch is signed and can differ from the output's, so rows are addressed and
        // copied one by one.
        const uint8_t* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
        uint8_t* dst = out + static_cast<size_t>(y) * pitch;
        if (format == K_GGO_BITMAP) {
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                std::memcpy(dst, src, static_cast<size_t>((width + 7) / 8));
            } else {
                // Gray input is cut at half coverage and packed leftmost pixel first: x = 10 sets
                // bit 0x20 of byte 1.
                for (int x = 0; x < width; ++x)
                    if (src[x] >= 128) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else {
            for (int x = 0; x < width; ++x) {
                int v = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((src[x >> 3] >> (7 - (x & 7))) & 1) * 255 : src[x];
                // Scales 0..255 to 0..16: 255 gives 4207 / 255 = 16, 128 gives 8, and 8 is the
                // lowest value to reach level 1.
                dst[x] = static_cast<uint8_t>((v * 16 + 127) / 255);
            }
        }
    }
    return size;
}

// The count rises only at the end of a successful K_CreateFontA and falls in DestroyFont, so
// failed creations never show.
int K_GdiLiveFontCount() { return g_LiveFonts; }
