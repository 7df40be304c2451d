// Font handles, the glyph cache and text drawing on the software device.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/font/font_fixture.h"

// From the GDI stand-in (its header cannot sit beside the window's).
int K_GdiLiveFontCount();

namespace fonttest {
namespace {

// Only whole lines equal to the text are counted, so a line with leading spaces or extra words is
// missed.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The log adds up over the test, so the counts of 1 before the stop and 2 after it show that
// stopping runs the same initialisation again.
TEST_F(FontTest, GraphicsStartAndStopRunTheFontInitialisationWithTheDefaultFont) {
    Handle def = GetDefaultFontHandle();
    FontRecord* f = GetFontRecord(def);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 16);
    EXPECT_EQ(f->thickness, 6);
    EXPECT_EQ(f->type, 0);
    EXPECT_EQ(f->textureMode, 1);
    EXPECT_EQ(HandleTypeOf(def), HTYPE_FONT);
    // The low 16 bits of a handle are the slot index, so the default font holds slot 0.
    EXPECT_EQ(def & 0xFFFF, 0);
    EXPECT_EQ((def >> 16) & 0x2000, 0x2000);
    auto lines = Log();
    EXPECT_EQ(CountLines(lines, "フォントの初期化を行います"), 1);
    EXPECT_EQ(CountLines(lines, "フォントの初期化は正常に終了しました"), 1);

    StopGraphicsSystem();
    lines = Log();
    EXPECT_EQ(CountLines(lines, "フォントの初期化を行います"), 2);
    EXPECT_EQ(CountLines(lines, "フォントの初期化は正常に終了しました"), 2);
    // No font survives the shut-down, and the platform fonts are gone.
    EXPECT_EQ(GetFontRecord(def), nullptr);
    // The stop logs a successful initialisation, yet it leaves no default font behind: the handle
    // reads -1.
    EXPECT_EQ(GetDefaultFontHandle(), -1);
    EXPECT_EQ(K_GdiLiveFontCount(), 0);
}

// Without memory for the default font's record the initialisation logs the
// failure instead of its success line and reports it; the graphics system
// still starts (text is then refused per call), and the next start with
// memory makes the font.
TEST_F(FontTest, InitialisationWithoutMemoryForTheDefaultFontFailsVisibly) {
    StopGraphicsSystem();
    // The last value is one byte less than a FontRecord. The count of two failures checked below
    // fits one refused record in StartGraphicsSystem and one in InitFontSystem.
    K_SetAllocationFailure({0, 0, sizeof(FontRecord) - 1});
    const int graphicsStarted = StartGraphicsSystem();
    const int fontsRestarted = InitFontSystem();
    // The failure count is read before the limit is cleared, and the checks wait until afterwards.
    // Results are therefore kept in locals, and nothing the checks allocate can be refused or
    // counted.
    const uint64_t failed = K_FailedAllocationCount();
    K_ClearAllocationFailure();
    EXPECT_EQ(graphicsStarted, 0);
    EXPECT_EQ(fontsRestarted, -1);
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(GetDefaultFontHandle(), -1);
    // The default handle is -1 here, so the draw call takes the path of an invalid handle: it logs
    // one line and returns -1.
    EXPECT_EQ(DrawFontString(0, 0, "A", 0xFFFFFF, GetDefaultFontHandle()), -1);
    auto lines = Log();
    EXPECT_EQ(CountLines(lines, "フォントハンドル値が異常です"), 1);
    // The creation's line stands indented under the initialisation's.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                // The text is searched for inside each line because CountLines
                                // would miss the indented copy. Two hits mean one for each failed
                                // attempt.
                                return l.find("フォント管理用メモリ領域の確保に失敗しました") != std::string::npos;
                            }),
              2);
    EXPECT_EQ(CountLines(lines, "フォントの初期化を行います"), 4);            // start, stop, start, restart
    EXPECT_EQ(CountLines(lines, "フォントの初期化は正常に終了しました"), 2);  // the fixture's start and stop

    // A failed initialisation leaves nothing that blocks a later one: with memory back, the call
    // succeeds and logs the third success line.
    EXPECT_EQ(InitFontSystem(), 0);
    EXPECT_NE(GetFontRecord(GetDefaultFontHandle()), nullptr);
    EXPECT_EQ(CountLines(Log(), "フォントの初期化は正常に終了しました"), 3);
}

// Slot 0 already belongs to the default font, so the loop starts at 1 and makes FONT_MAX - 1
// fonts, which fills the table exactly.
TEST_F(FontTest, TheFortyFirstFontLogsTheLimitAndFails) {
    std::vector<Handle> made;
    for (int i = 1; i < FONT_MAX; ++i) {
        Handle h = CreateFontToHandle(nullptr, 12, 4);
        ASSERT_NE(h, -1) << i;
        // Slots are handed out in rising order, so creation number i lands in slot i.
        EXPECT_EQ(h & 0xFFFF, i);
        made.push_back(h);
    }
    // Filling the last slot must not log the limit; only the creation after it does.
    EXPECT_FALSE(LogHas("作成できるフォントハンドル数 40 の限界を超えました"));
    EXPECT_EQ(CreateFontToHandle(nullptr, 12, 4), -1);
    EXPECT_TRUE(LogHas("作成できるフォントハンドル数 40 の限界を超えました"));
    // A freed slot is taken again, with a new check number.
    ASSERT_EQ(DeleteFontHandle(made[4]), 0);
    // Deleting the same handle twice fails the second time instead of touching the slot again.
    EXPECT_EQ(DeleteFontHandle(made[4]), -1);
    Handle again = CreateFontToHandle(nullptr, 12, 4);
    // made[4] was the fifth creation and held slot 5. The new handle has the same low 16 bits but
    // differs as a whole, so the stale handle cannot reach the new font.
    EXPECT_EQ(again & 0xFFFF, made[4] & 0xFFFF);
    EXPECT_NE(again, made[4]);
    EXPECT_EQ(GetFontRecord(made[4]), nullptr);
}

TEST_F(FontTest, CreationArgumentsAndDefaults) {
    std::string face = Sjis("ＭＳ ゴシック");
    // The -1 arguments ask for defaults: the thickness becomes 6, and the type is worked out from
    // the edge size of 3. The last argument turns italic on.
    Handle h = CreateFontToHandle(face.c_str(), 20, -1, -1, -1, 3, 1);
    FontRecord* f = GetFontRecord(h);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->thickness, 6);
    EXPECT_EQ(f->type, FONT_TYPE_EDGE);  // an edge size above 1 makes it edged
    EXPECT_EQ(f->edgeSize, 3);
    EXPECT_EQ(f->italic, 1);
    EXPECT_EQ(f->slotSize % 8, 0);
    EXPECT_EQ(f->cellHeight % 2, 0);
    // An edge of 3 needs room on both sides, so a 20 pixel font needs at least 20 + 2 * 3 = 26
    // rows.
    EXPECT_GE(f->cellHeight, 20 + 6);
    EXPECT_EQ(f->cacheImage.Width, f->cacheWidth * 2);  // the edge half
    EXPECT_NE(f->edgeTexture, -1);

    char name[256] = {};
    int size = 0, thick = 0;
    ASSERT_EQ(GetFontHandleInfo(name, &size, &thick, h), 0);
    // The face name comes back as the same Shift_JIS bytes that were passed in.
    EXPECT_EQ(std::string(name), face);
    EXPECT_EQ(size, 20);
    EXPECT_EQ(thick, 6);
    EXPECT_EQ(GetFontHandleSize(h), 20);
    // Adding 1 to the handle points at the next slot with this font's check number, and no font
    // answers to that.
    EXPECT_EQ(GetFontHandleSize(h + 1), -1);
    EXPECT_EQ(GetFontHandleInfo(name, &size, &thick, -1), -1);

    // The given slot and check number are used; a taken slot is refused.
    Handle fixed = CreateFontToHandle(nullptr, 16, 6, 0, -1, -1, 0, 30, 77);
    EXPECT_EQ(fixed, MakeHandle(HTYPE_FONT, 77, 30));
    // Slot 30 is still held by the font just made, so asking for it again returns -1 instead of
    // moving to a free slot.
    EXPECT_EQ(CreateFontToHandle(nullptr, 16, 6, 0, -1, -1, 0, 30, -1), -1);
}

// The flag starts at 5 so that both writes can be seen: registering stores 0, and deleting the
// font stores 1 through the registered address.
TEST_F(FontTest, LostFlagIsClearedAtOnceAndSetOnDeletion) {
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    int lost = 5;
    ASSERT_EQ(SetFontLostFlag(h, &lost), 0);
    EXPECT_EQ(lost, 0);
    DeleteFontHandle(h);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(SetFontLostFlag(h, &lost), -1);
}

TEST_F(FontTest, InvalidHandleWhenDrawingLogsAndFails) {
    EXPECT_EQ(DrawFontString(0, 0, "A", MakeScreenColour(255, 255, 255), 12345, 0), -1);
    EXPECT_TRUE(LogHas("フォントハンドル値が異常です"));
    Handle h = CreateFontToHandle(nullptr, 16, 6);
    // With a valid handle, an empty or null string is not an error: the call returns a width of 0.
    EXPECT_EQ(DrawFontString(0, 0, "", 0xFFFFFF, h), 0);
    EXPECT_EQ(DrawFontString(0, 0, nullptr, 0xFFFFFF, h), 0);
}

// Both cache kinds: the cache holds fewer glyphs than the string has.
class CacheCycleTest : public FontTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheCycleTest, MoreNewCharactersThanTheCacheHoldsReplaceTheOldestInOrder) {
    if (GetParam()) RestartOnSoftwarePath();
    // The larger font must be made before cacheSize changes, because the setting takes effect when
    // a font is created. It serves as the reference whose cache never has to replace a glyph
    // during this string.
    Handle big = CreateFontToHandle(nullptr, 16, 6);
    g_FontSettings.cacheSize = 5;
    Handle small = CreateFontToHandle(nullptr, 16, 6);
    FontRecord* f = GetFontRecord(small);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->textureMode, GetParam() ? 0 : 1);
    const int cap = f->capacity;
    ASSERT_GE(cap, 5);
    // A capacity below 40 keeps the text to at most 42 characters, from 'A' to 'j', so every code
    // is distinct and fits in a single byte.
    ASSERT_LT(cap, 40);
    // cap + 3 distinct characters.
    std::string text;
    for (int i = 0; i < cap + 3; ++i) text += static_cast<char>('A' + i);

    ClearScreen();
    int width = DrawFontString(4, 10, text.c_str(), 0xFFFFFF, small);
    std::vector<uint32_t> viaSmall = Screen();
    ClearScreen();
    EXPECT_EQ(DrawFontString(4, 10, text.c_str(), 0xFFFFFF, big), width);
    std::vector<uint32_t> viaBig = Screen();
    EXPECT_GT(width, 0);
    EXPECT_EQ(width, GetFontStringWidth(text.c_str(), -1, big));
    EXPECT_GT(CountNonBlack(viaBig), 50);
    // The small cache reuses slots 0 to 2 in the middle of this one string. Equal pictures show
    // that the first characters reached the screen before their glyphs were overwritten.
    EXPECT_EQ(viaSmall, viaBig);  // every character drawn right

    // The first three were replaced by the last three, in slot order 0, 1, 2.
    for (int i = 0; i < cap + 3; ++i) {
        const GlyphCodeMapEntry& m = f->codeMap['A' + i];
        if (i < 3) {
            EXPECT_FALSE(m.cached) << i;
        } else {
            ASSERT_TRUE(m.cached) << i;
            // With a capacity of 8, for example, 'I' (i = 8) takes slot 0 and 'K' (i = 10) takes
            // slot 2, while 'D' to 'H' keep slots 3 to 7.
            EXPECT_EQ(m.entry->slot, i < cap ? i : i - cap) << i;
        }
    }
    // The next glyph to be replaced would be the one in slot 3, now the oldest.
    EXPECT_EQ(f->nextSlot, 3);
}

INSTANTIATE_TEST_SUITE_P(Caches, CacheCycleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Software" : "Texture"; });

TEST_F(FontTest, SpacesAdvanceWithoutDrawing) {
    Handle h = CreateFontToHandle(nullptr, 16, 6, 1);  // edged: an empty box would still show an edge
    const int a = GetFontStringWidth("A", -1, h);
    struct Case {
        std::string space;
    } cases[] = {{" "}, {"\x81\x40"}};
    for (const Case& c : cases) {
        ClearScreen();
        int w = DrawFontString(10, 10, c.space.c_str(), 0xFFFFFF, h, 0x0000FF);
        EXPECT_GT(w, 2);
        EXPECT_EQ(CountNonBlack(BackBuffer()), 0);
        std::string framed = "A" + c.space + "A";
        // Widths are plain sums of the characters' advances, so a space between two letters adds
        // exactly what it measures alone.
        EXPECT_EQ(GetFontStringWidth(framed.c_str(), -1, h), 2 * a + w);
        // A single-byte character indexes the code map with its own value, while a double-byte one
        // goes through GlyphCodeIndex with its lead and trail bytes.
        int idx = c.space.size() == 1 ? 0x20 : GlyphCodeIndex(0x81, 0x40);
        const GlyphCodeMapEntry& m = GetFontRecord(h)->codeMap[idx];
        ASSERT_TRUE(m.cached);
        // A space still gets a cache entry, but its box is empty. Its advance is kept while there
        // is nothing to draw, not even an edge.
        EXPECT_EQ(m.entry->width, 0);
        EXPECT_EQ(m.entry->height, 0);
    }
    // The double-byte space is as wide as a full-width character.
    EXPECT_EQ(GetFontStringWidth("\x81\x40", -1, h), GetFontStringWidth(Sjis("あ").c_str(), -1, h));
}

TEST_F(FontTest, EdgedAdvanceIsThePlainAdvancePlusTwiceTheEdge) {
    const std::string text = "Ab" + Sjis("漢字") + " ";
    // The text is 7 bytes long but has 5 characters, since each kanji takes two bytes; edge and
    // spacing count per character.
    const int chars = 5;
    Handle plain = CreateFontToHandle(nullptr, 16, 6, 0);
    const int plainWidth = GetFontStringWidth(text.c_str(), -1, plain);
    ASSERT_GT(plainWidth, 40);
    for (int edge : {1, 2, 3, 4, 6}) {
        Handle edged = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE, -1, edge);
        ASSERT_NE(edged, -1);
        // For an edge of 3 the text grows by 5 * 2 * 3 = 30 pixels. The space at the end is
        // widened like the others.
        EXPECT_EQ(GetFontStringWidth(text.c_str(), -1, edged), plainWidth + chars * 2 * edge) << edge;
        DeleteFontHandle(edged);
    }
    // Spacing adds after every character.
    SetFontHandleSpacing(3, plain);
    // The last character gets its spacing too, so 3 pixels of spacing add 15, not 12.
    EXPECT_EQ(GetFontStringWidth(text.c_str(), -1, plain), plainWidth + chars * 3);
    EXPECT_EQ(SetFontHandleSpacing(3, -1), -1);
}

TEST_F(FontTest, SoftwareCacheStoresBitsLevelsAndStampedEdges) {
    UseSoftwareCache();
    Handle plain = CreateFontToHandle(nullptr, 16, 6, 0);
    Handle aa = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_ANTIALIAS);
    Handle edged = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE, -1, 1);
    // Measuring or creating a font is not relied on to fill the cache: the glyph is put there
    // explicitly before the stored bytes are read.
    for (Handle h : {plain, aa, edged}) ASSERT_EQ(CacheStringGlyphs(Sjis("亜").c_str(), -1, h), 0);
    const std::string a = Sjis("亜");
    const int idx = GlyphCodeIndex(static_cast<uint8_t>(a[0]), static_cast<uint8_t>(a[1]));

    FontRecord* p = GetFontRecord(plain);
    EXPECT_EQ(p->softBits, 1);
    // Plain fonts pack eight pixels into a byte, and each row is rounded up to whole bytes: 20
    // pixels would need (20 + 7) / 8 = 3.
    EXPECT_EQ(p->softPitch, (p->slotSize + 7) / 8);

    FontRecord* q = GetFontRecord(aa);
    EXPECT_EQ(q->softBits, 8);
    const GlyphCacheEntry* qe = q->codeMap[idx].entry;
    ASSERT_NE(qe, nullptr);
    int maxLevel = 0;
    // Slots are stacked downwards in the cache, so row y of a glyph is row slot * slotSize + y.
    // With a slot size of 24, slot 2 starts at row 48.
    for (int y = 0; y < qe->height; ++y)
        for (int x = 0; x < qe->width; ++x)
            maxLevel = std::max<int>(maxLevel, q->softCache[(qe->slot * q->slotSize + y) * q->softPitch + x]);
    // Anti-aliased pixels are stored as levels up to 15, although each takes a whole byte.
    EXPECT_EQ(maxLevel, 15);

    // Edge size 1: the 4-neighbours of every body pixel are body or edge,
    // and every edge pixel has a body pixel among its 4-neighbours.
    FontRecord* e = GetFontRecord(edged);
    const GlyphCacheEntry* ee = e->codeMap[idx].entry;
    ASSERT_NE(ee, nullptr);
    // Outside the glyph's box this returns 0, so lookups never run into a neighbouring slot, and a
    // body pixel on the box's border fails the neighbour check.
    auto at = [&](int x, int y) -> int {
        if (x < 0 || y < 0 || x >= ee->width || y >= ee->height) return 0;
        return e->softCache[(ee->slot * e->slotSize + y) * e->softPitch + x];
    };
    int body = 0, edges = 0;
    for (int y = 0; y < ee->height; ++y)
        for (int x = 0; x < ee->width; ++x) {
            int v = at(x, y);
            // Edged fonts store one byte per pixel: 0 is empty, 1 is body and 2 is edge.
            ASSERT_LE(v, 2);
            if (v == 1) {
                ++body;
                for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) EXPECT_NE(at(x + dx, y + dy), 0);
            } else if (v == 2) {
                ++edges;
                bool near = at(x + 1, y) == 1 || at(x - 1, y) == 1 || at(x, y + 1) == 1 || at(x, y - 1) == 1;
                EXPECT_TRUE(near) << x << "," << y;
            }
        }
    EXPECT_GT(body, 20);
    EXPECT_GT(edges, body / 2);
    // The box is surrounded by one pixel of margin: row 0 holds no body.
    for (int x = 0; x < ee->width; ++x) EXPECT_NE(at(x, 0), 1);
}

TEST_F(FontTest, SoftwareDrawingWritesTheSoftwareScreen) {
    RestartOnSoftwarePath();
    Handle h = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE);
    ASSERT_EQ(GetFontRecord(h)->textureMode, 0);
    MEMIMG* screen = g_GraphicsDevice.softTarget;
    ASSERT_NE(screen, nullptr);
    // The screen is cleared to 0 because the loop below takes each non-zero pixel outside the text
    // box as a stray one.
    MemImgFill(screen, nullptr, 0);
    int w = DrawFontString(5, 5, "HI", MakeScreenColour(255, 255, 0), h, MakeScreenColour(0, 0, 255));
    EXPECT_GT(w, 10);
    int yellow = 0, blue = 0, outside = 0;
    for (int y = 0; y < screen->height; ++y)
        for (int x = 0; x < screen->width; ++x) {
            // Rows are stepped by the base image's pitch in bytes, not by the width, and the top
            // byte is masked off because only the colour matters.
            uint32_t v = reinterpret_cast<uint32_t*>(screen->pixels + y * screen->base->pitch)[x] & 0xFFFFFF;
            if (v == 0xFFFF00) ++yellow;
            if (v == 0x0000FF) ++blue;
            if (v != 0 && (x < 5 || y < 5 || x >= 5 + w || y >= 5 + 20)) ++outside;
        }
    EXPECT_GT(yellow, 20);
    EXPECT_GT(blue, 20);
    EXPECT_EQ(outside, 0);
}

TEST_F(FontTest, SlotsOfTheLastRowAndColumnStayInsideTheCache) {
    struct Case {
        int size, type, edge, cacheSize;
    } cases[] = {{14, 0, 1, 0}, {16, 0, 1, 0}, {30, 1, 1, 0},  {16, 1, 4, 0},
                 {62, 3, 2, 0}, {16, 0, 1, 9}, {16, 1, 2, 30}, {120, 0, 1, 0}};
    for (const Case& c : cases) {
        g_FontSettings.cacheSize = c.cacheSize;
        Handle h = CreateFontToHandle(nullptr, c.size, 6, c.type, -1, c.edge);
        FontRecord* f = GetFontRecord(h);
        ASSERT_NE(f, nullptr) << c.size;
        ASSERT_EQ(f->textureMode, 1);
        // The condition asks for the full requested count only when it lies between 1 and 9. The
        // case with 9 must hold at least 9 glyphs; those with 0 or 30 need only one.
        ASSERT_GE(f->capacity, 10 > c.cacheSize && c.cacheSize ? c.cacheSize : 1);
        ASSERT_LE(f->capacity, FONT_CACHE_MAX);
        for (int s = 0; s < f->capacity; ++s) {
            int x, y;
            GlyphSlotPosition(f, s, &x, &y);
            // Positions start at 1, which leaves a free row and column at the top and left of the
            // cache. The far end is exclusive, so it may equal the cache size.
            ASSERT_GE(x, 1);
            ASSERT_GE(y, 1);
            ASSERT_LE(x + f->slotSize, f->cacheWidth) << c.size << " slot " << s;
            ASSERT_LE(y + f->slotSize, f->cacheHeight) << c.size << " slot " << s;
        }
        // The entry array has one element beyond the capacity, and its slot of -1 marks the end.
        EXPECT_EQ(f->cache[f->capacity].slot, -1);
        DeleteFontHandle(h);
    }
    g_FontSettings.cacheSize = 0;
}

TEST_F(FontTest, GlyphInTheLastSlotDrawsLikeAnyOther) {
    g_FontSettings.cacheSize = 4;
    Handle h = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE, -1, 2);
    // The comma operator puts cacheSize back to 0 before the reference font is created, so only h
    // gets the small cache.
    Handle ref = (g_FontSettings.cacheSize = 0, CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE, -1, 2));
    FontRecord* f = GetFontRecord(h);
    std::string fill;
    // One character fewer than the capacity fills every slot but the last, so the next new glyph
    // must go there. 'W' comes before 'a' and is not among the fill characters.
    for (int i = 0; i < f->capacity - 1; ++i) fill += static_cast<char>('a' + i);
    CacheStringGlyphs(fill.c_str(), -1, h);
    ASSERT_EQ(f->nextSlot, f->capacity - 1);
    ClearScreen();
    DrawFontString(20, 20, "W", 0xFFFFFF, h, 0xFF0000);
    EXPECT_EQ(f->codeMap['W'].entry->slot, f->capacity - 1);
    auto last = BackBuffer();
    ClearScreen();
    DrawFontString(20, 20, "W", 0xFFFFFF, ref, 0xFF0000);
    EXPECT_EQ(last, BackBuffer());
    EXPECT_GT(CountNonBlack(last), 30);
}

TEST_F(FontTest, CacheTextureComesBackAfterDeviceLoss) {
    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    Handle h = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE | FONT_TYPE_ANTIALIAS);
    int lost = -1;
    SetFontLostFlag(h, &lost);
    // The spacing and the lost flag are set before the loss so that the checks below can tell a
    // rebuilt font from one made afresh.
    SetFontHandleSpacing(2, h);
    const std::string text = "Lost " + Sjis("復帰");
    ClearScreen();
    DrawFontString(8, 8, text.c_str(), 0xFFFFFF, h, 0x00FF00);
    const auto before = BackBuffer();
    ASSERT_GT(CountNonBlack(before), 50);

    // The device is lost; the stack is rebuilt and fonts rebuild themselves.
    gfxtest::DeviceControls().loseDevice(g_GraphicsDevice.device);
    // Resources go before the stack that owns the device. After the rebuild, the textures and
    // render state come back first and the fonts last, as their cache textures need a working
    // device.
    ReleaseDeviceResources();
    ReleaseDirect3DStack();
    ASSERT_EQ(BuildDirect3DStack(), 0);
    ASSERT_TRUE(g_GraphicsDevice.direct3dUsable);
    RecreateGraphicTextures();
    SetInitialRenderState();
    ASSERT_EQ(RebuildAllFonts(), 0);
    FontRecord* f = GetFontRecord(h);
    ASSERT_NE(f, nullptr);  // the handle stays valid
    EXPECT_EQ(f->spacing, 2);
    EXPECT_EQ(lost, 0);  // still registered, not lost
    // The rebuild empties the code map. Glyphs are not restored there but cached again when the
    // next draw asks for them.
    EXPECT_FALSE(f->codeMap['L'].cached);
    EXPECT_NE(GetGraphicRecord(f->cacheTexture), nullptr);
    ClearScreen();
    DrawFontString(8, 8, text.c_str(), 0xFFFFFF, h, 0x00FF00);
    EXPECT_TRUE(f->codeMap['L'].cached);
    EXPECT_EQ(BackBuffer(), before);
}

TEST_F(FontTest, DeletedCacheTextureIsRemadeAndRefilledOnTheNextDraw) {
    Handle h = CreateFontToHandle(nullptr, 16, 6, FONT_TYPE_EDGE);
    ClearScreen();
    DrawFontString(8, 8, "Again", 0xFFFFFF, h, 0x0000FF);
    const auto before = BackBuffer();
    FontRecord* f = GetFontRecord(h);
    ASSERT_TRUE(f->codeMap['A'].cached);
    DeleteGraphic(f->cacheTexture);
    // Deleting the cache graphic only marks the font: its record stays valid, so f can still be
    // used, and the next draw makes the texture and clears the mark.
    EXPECT_EQ(f->textureLost, 1);
    ClearScreen();
    DrawFontString(8, 8, "Again", 0xFFFFFF, h, 0x0000FF);
    EXPECT_EQ(f->textureLost, 0);
    EXPECT_NE(GetGraphicRecord(f->cacheTexture), nullptr);
    EXPECT_EQ(BackBuffer(), before);
    // Nothing left behind: the default font's cache, and this font's cache,
    // edge half and draw view.
    EXPECT_EQ(g_GraphicTable.count, 4);
}

TEST_F(FontTest, SetDefaultFontSizeRecreatesOnlyOnChange) {
    Handle def = GetDefaultFontHandle();
    FontRecord* before = GetFontRecord(def);
    ASSERT_NE(before, nullptr);
    // Size 16 and thickness 6 are already the current values, and -1 means keep the current one,
    // so neither call replaces the font.
    ASSERT_EQ(SetDefaultFontSize(16, 6), 0);
    EXPECT_EQ(GetDefaultFontHandle(), def);
    EXPECT_EQ(GetFontRecord(def), before);
    ASSERT_EQ(SetDefaultFontSize(-1, -1), 0);
    EXPECT_EQ(GetDefaultFontHandle(), def);
    ASSERT_EQ(SetDefaultFontSize(24, -1), 0);
    Handle bigger = GetDefaultFontHandle();
    EXPECT_NE(bigger, def);
    // A real change makes a new font and ends the old one, so a saved default handle stops
    // working.
    EXPECT_EQ(GetFontRecord(def), nullptr);
    EXPECT_EQ(GetFontHandleSize(bigger), 24);
}

TEST_F(FontTest, ScreenLogDrawsItsLinesWithAnEdgedFont) {
    // No window: the log cannot start.
    EXPECT_EQ(InitScreenLog(), -1);
    int fakeWindow = 0;
    // Any non-null pointer passes the window check. It is taken away again right after the start,
    // so that later calls do not treat the integer as a window.
    g_Window.hwnd = &fakeWindow;
    ASSERT_EQ(InitScreenLog(), 0);
    g_Window.hwnd = nullptr;
    FontRecord* f = GetFontRecord(g_ScreenLog.font);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, FONT_TYPE_EDGE);
    EXPECT_EQ(f->thickness, 4);
    EXPECT_EQ(f->size, 16);
    EXPECT_EQ(g_ScreenLog.visible, 0);
    EXPECT_EQ(g_ScreenLog.fontLost, 0);

    std::strcpy(g_ScreenLog.lines[1], "log");
    ClearScreen();
    g_GraphicsHooks.drawScreenLog();  // hidden: nothing
    EXPECT_EQ(CountNonBlack(BackBuffer()), 0);
    g_ScreenLog.visible = 1;
    g_GraphicsHooks.drawScreenLog();
    auto px = BackBuffer();
    int white = 0, inRow = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            uint32_t v = px[y * 320 + x];
            if (v == 0xFFFFFF) ++white;
            // This counts lit pixels outside rows 16 to 33, whatever the name suggests. The 18
            // allowed rows are two more than the font size, which leaves room for the edge.
            if (v != 0 && (y < 16 || y >= 34)) ++inRow;
        }
    EXPECT_GT(white, 20);
    EXPECT_EQ(inRow, 0);  // line 1 lies at y = 16

    // A deleted font is made again on the next draw.
    Handle old = g_ScreenLog.font;
    DeleteFontHandle(old);
    // Deleting the font sets this flag, and DrawScreenLog uses it to notice that a new font is
    // needed.
    EXPECT_EQ(g_ScreenLog.fontLost, 1);
    DrawScreenLog();
    EXPECT_EQ(g_ScreenLog.fontLost, 0);
    EXPECT_NE(GetFontRecord(g_ScreenLog.font), nullptr);

    EndScreenLog();
    EXPECT_EQ(g_ScreenLog.initialised, 0);
    EXPECT_EQ(g_ScreenLog.font, -1);
    EXPECT_EQ(GetFontRecord(old), nullptr);
}

}  // namespace
}  // namespace fonttest
