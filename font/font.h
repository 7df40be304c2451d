// Fonts: font handles, glyph rasterisation, the glyph cache (a texture with
// Direct3D, a bitmap in memory on the software path), text drawing, and the
// on-screen log that draws its lines with an edged font.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "image/image.h"
#include "math/math3d.h"

// The platform font object (platform/gdi); only the font sources include
// the GDI stand-in, whose device-context type differs from the window's.
struct K_GdiObject;
// A software image (graphics/graphics.h).
struct MEMIMG;

// ================================================================ records
constexpr int FONT_MAX = 40;
constexpr int FONT_CACHE_ENTRIES = 2025;
constexpr int FONT_CACHE_MAX = 2024;
constexpr int FONT_CODE_MAP_SIZE = 65536;

// Font type flags.
constexpr int FONT_TYPE_EDGE = 1;
constexpr int FONT_TYPE_ANTIALIAS = 2;

struct GlyphCodeMapEntry;

struct GlyphCacheEntry {
    uint8_t inUse;
    int16_t originX;    // box offset from the pen
    int16_t topOffset;  // text ascent - glyph origin y
    int16_t advance;
    int32_t slot;           // -1 in the entry after the last usable one
    int16_t width, height;  // stored box (edges included)
    GlyphCodeMapEntry* code;
};

struct GlyphCodeMapEntry {
    int32_t cached;
    GlyphCacheEntry* entry;
};

struct FontSettings {
    char faceName[256];  // empty: the default face
    int32_t size;
    int32_t thickness;
    int32_t type;
    int32_t charSet;  // character-set index
    int32_t edgeSize;
    int32_t italic;
    int32_t spacing;
    int32_t textureCacheOff;
    int32_t cacheSize;  // 0: automatic
    Handle defaultFont;
};
extern FontSettings g_FontSettings;

struct FontRecord {
    int32_t check;
    int* lostFlag;
    GlyphCacheEntry cache[FONT_CACHE_ENTRIES];
    GlyphCodeMapEntry codeMap[FONT_CODE_MAP_SIZE];
    int32_t nextSlot;
    int32_t capacity;
    uint8_t* softCache;
    int32_t softPitch;
    int32_t softBits;  // 1 or 8
    char faceName[256];
    int32_t thickness;
    int32_t size;
    int32_t cellHeight;
    int32_t italic;
    int32_t spacing;
    int32_t slotSize;
    K_GdiObject* platformFont;
    int32_t type;
    int32_t charSet;
    int32_t edgeSize;
    int32_t cacheWidth, cacheHeight;
    int32_t slotsPerColumn;
    Handle cacheTexture;
    Handle edgeTexture;
    int32_t textureLost;
    RasterImage cacheImage;
    int32_t textureMode;
    // Port additions: the font's ascent, and a graphic on the cache texture
    // whose rectangle is moved to each glyph that is drawn.
    int32_t ascent;
    Handle drawView;
    // Set to 1 when the edge texture or the draw view was deleted.
    int32_t edgeGone;
    int32_t drawViewGone;
    // Software mode: the screen that strings are drawn into before they are
    // blended onto the target, and with Direct3D the graphic that carries
    // it to the device (-1 when none; its gone flag is set on deletion).
    MEMIMG* workScreen;
    Handle workGraphic;
    int32_t workGraphicGone;
};

// Character-set index (0..4) to the platform character set.
uint32_t FontCharSetOf(int charSetIndex);

// The record of a live font handle, null otherwise.
FontRecord* GetFontRecord(Handle font);

// ================================================================ system
// Graphics start-up and shut-down (through the graphics hooks). InitFontSystem
// returns -1 when the default font could not be made (the creation logs why).
int InitFontSystem();
int EndFontSystem();
// Sets the graphics hooks for the font system and the on-screen log.
void InstallFontHooks();

// CreateFontToHandle, DeleteFontHandle, DrawFontString and the other
// public calls are declared in krlib/KrLib.h.
int UpdateDefaultFont();
int RebuildAllFonts();
int DeleteAllFonts();
// Taken before a mode change stops the graphics system and brought back
// after it started again: every font in its slot with its check number,
// spacing and lost flag, and the font settings. Also reached through
// g_ScreenModeHooks while the font system runs.
int SaveFontState();
int RestoreFontState();

// ================================================================ cache
int RebuildGlyphCacheTexture(Handle font);
int ResetGlyphCache(Handle font);
// length -1: up to the terminator.
int CacheStringGlyphs(const char* text, int length, Handle font);
// Each character is three bytes: lead, trail or 0, 0.
int RasterizeGlyphs(Handle font, const uint8_t* characters, int count);
// The 16-bit code-map index of a character (lead low, trail high).
inline int GlyphCodeIndex(uint8_t lead, uint8_t trail) { return lead | (trail << 8); }
// Slot n's top-left inside the cache (texture mode: in the first half).
void GlyphSlotPosition(const FontRecord* font, int slot, int* x, int* y);

// ================================================================ layout and drawing
// Draws (draw 1) or measures (draw 0). soft is the software destination
// (null: the current software screen); clip null: the drawing area.
// Returns the advance summed over the string; size out may be null.
int LayoutFontString(int draw, int x, int y, int scaled, float scaleX, float scaleY, const char* text, uint32_t colour,
                     void* soft, const Rect* clip, Handle font, uint32_t edgeColour, int length, int vertical,
                     int* sizeX, int* sizeY);

// ================================================================ on-screen log
struct ScreenLogState {
    int32_t initialised;
    int32_t fontSize;
    Handle font;
    int32_t fontLost;
    int32_t visible;
    char lines[80][255];
    int32_t settings[3];
    int32_t counters[2];
};
extern ScreenLogState g_ScreenLog;

int InitScreenLog();
int DrawScreenLog();
// Deletes the screen log's font.
int EndScreenLog();
