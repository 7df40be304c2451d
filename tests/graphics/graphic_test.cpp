// Graphic handles: tiling, texture creation, transfers read back from the
// textures, derived graphics, files and restores, and the software path.
#include <cstring>
#include <fstream>

#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Pixel (x, y) of the test pattern: every texel different, alpha varying.
uint32_t PatternArgb(int x, int y) {
    // For example, (1, 2) gives alpha 7 + 6 = 13, red 1, green 2 and blue 13 + 58 = 71, so
    // 0x0D010247. Red and green name the low bytes of the source position, which makes a misplaced
    // texel easy to trace.
    return static_cast<uint32_t>((x * 7 + y * 3) & 0xFF) << 24 | static_cast<uint32_t>(x & 0xFF) << 16 |
           static_cast<uint32_t>(y & 0xFF) << 8 | static_cast<uint32_t>((x * 13 + y * 29) & 0xFF);
}

// Owns one raster image for the length of a scope: the constructor creates and fills it, the
// destructor releases it. Do not copy an Image, because both copies would then release the same
// pixels.
struct Image {
    RasterImage img{};
    // The generator is a plain function pointer, so a lambda passed here must not capture
    // anything.
    Image(int w, int h, bool alpha, uint32_t (*at)(int, int)) {
        if (alpha) CreateArgb8RasterImage(w, h, &img);
        else CreateXrgb8RasterImage(w, h, &img);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t c = at(x, y);
                // Without alpha the top byte of the generated colour is ignored and 255 is passed,
                // so generators for such images can leave that byte at zero.
                SetRasterPixel(&img, x, y, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, alpha ? (c >> 24) : 255);
            }
    }
    ~Image() { ReleaseRasterImage(&img); }
};

// Level l of a texture as 32-bit texels (row by row), zeros when it cannot be locked.
std::vector<uint32_t> ReadTexels(K_IDirect3DTexture9* t, uint32_t level, int* w, int* h) {
    K_D3DSURFACE_DESC d{};
    t->GetLevelDesc(level, &d);
    *w = static_cast<int>(d.Width);
    *h = static_cast<int>(d.Height);
    // The vector starts zeroed, which is what a caller gets back when the lock fails. ADD_FAILURE
    // is used there because the fatal ASSERT macros cannot sit in a function that returns a value.
    std::vector<uint32_t> out(static_cast<size_t>(*w) * *h);
    K_D3DLOCKED_RECT lr{};
    if (K_FAILED(t->LockRect(level, &lr, nullptr, K_D3DLOCK_READONLY))) {
        ADD_FAILURE() << "lock failed";
        return out;
    }
    // Rows are copied one at a time because the pitch of a locked texture may be larger than width
    // * 4. The copy takes four bytes per texel, so this is only for uncompressed 32-bit formats.
    for (int y = 0; y < *h; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * *w], static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch,
                    static_cast<size_t>(*w) * 4);
    t->UnlockRect(level);
    return out;
}

// The texels of a tile: an Ex device keeps its textures in the default pool,
// so the lockable copy is the system-memory twin that was uploaded from.
std::vector<uint32_t> ReadTexture(const TextureTile& tile, uint32_t level, int* w, int* h) {
    return ReadTexels(tile.twin != nullptr ? tile.twin : tile.texture, level, w, h);
}

// Fixture for the Direct3D path. SetUp does not start the graphics system; a test that needs a
// device calls Start itself, after any device control of its own, as the square-only test does.
class GraphicTest : public GraphicsTest {
protected:
    // The tiling expected here follows from the maximum texture size Start sets.
    void SetUp() override {
        GraphicsTest::SetUp();
        SKIP_WITHOUT_DEVICE_CONTROL(setMaxTextureSize);
    }
    // The size limit goes in before the system starts. The ASSERT lines only leave this helper:
    // when one fails, the calling test is marked as failed but its body still runs on.
    void Start(uint32_t maxTexture = 2048) {
        gfxtest::DeviceControls().setMaxTextureSize(maxTexture, maxTexture);
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        ASSERT_EQ(g_GraphicsDevice.colourBits, 32);
    }
    // The record is dereferenced without a check, so the handle must be live. The result belongs
    // to the graphic and must not be kept beyond the last handle that shares it.
    GraphicSource* Source(Handle h) { return GetGraphicRecord(h)->source; }
};

// Pieces are powers of two and at least 8. In 700, 512 and 128 leave 60, which takes a 64. In
// 3000, the limit of 2048 leaves 952, which takes a 1024. 480 becomes one 512 rather than a chain
// of smaller pieces.
TEST_F(GraphicTest, SplitTextureLengthPieces) {
    Start();
    struct Case {
        int length;
        std::vector<int> pieces;
    } cases[] = {{640, {512, 128}}, {700, {512, 128, 64}}, {480, {512}}, {1, {8}}, {8, {8}},
                 {9, {16}},         {3000, {2048, 1024}}};
    for (const Case& c : cases) {
        int p[32];
        int n = SplitTextureLength(c.length, 0, p, 32);
        // Only the first n entries are compared, since the rest of the array is never initialised.
        EXPECT_EQ(std::vector<int>(p, p + n), c.pieces) << c.length;
    }
    int p[32];
    ASSERT_EQ(SplitTextureLength(640, 1, p, 32), 1);
    EXPECT_EQ(p[0], 1024);  // division forbidden: one piece covering it
}

TEST_F(GraphicTest, OnePixelGraphicUsesOneEightByEightTexture) {
    Start();
    Handle h = MakeEmptyGraphic(1, 1);
    ASSERT_NE(h, -1);
    GraphicSource* s = Source(h);
    ASSERT_EQ(s->tileCount, 1);
    K_D3DSURFACE_DESC d{};
    ASSERT_EQ(s->tiles[0].texture->GetLevelDesc(0, &d), K_D3D_OK);
    EXPECT_EQ(d.Width, 8u);
    EXPECT_EQ(d.Height, 8u);
    // The used size stays at the requested 1 although the texture is 8 wide; the two sizes are
    // kept apart so that drawing covers only the real pixels.
    EXPECT_EQ(s->tiles[0].usedWidth, 1);
    EXPECT_EQ(GetGraphicRecord(h)->tileCount, 1);
    EXPECT_EQ(DeleteGraphic(h), 0);
    EXPECT_EQ(DeleteGraphic(h), -1);  // stale handle
}

TEST_F(GraphicTest, ScreenSizedGraphicTilesAndSquareOnlySplit) {
    SKIP_WITHOUT_DEVICE_CONTROL(setSquareOnlyTextures);
    struct TileWant {
        int x, y, tw, th, uw, uh;
    };
    // Each pass starts and stops the whole system, because the square-only control has to be in
    // place before Start.
    for (bool square : {false, true}) {
        gfxtest::DeviceControls().setSquareOnlyTextures(square);
        Start();
        Handle h = MakeEmptyGraphic(640, 480);
        ASSERT_NE(h, -1);
        GraphicSource* s = Source(h);
        // 640 splits into columns of 512 and 128, and 480 fits one row of 512. With square
        // textures the 128 wide column becomes four squares; the last starts at 384 and uses 480 -
        // 384 = 96 rows.
        std::vector<TileWant> want =
            square ? std::vector<TileWant>{{0, 0, 512, 512, 512, 480},
                                           {512, 0, 128, 128, 128, 128},
                                           {512, 128, 128, 128, 128, 128},
                                           {512, 256, 128, 128, 128, 128},
                                           {512, 384, 128, 128, 128, 96}}
                   : std::vector<TileWant>{{0, 0, 512, 512, 512, 480}, {512, 0, 128, 512, 128, 480}};
        // Fatal on purpose: the loop below indexes the tiles by the expected count.
        ASSERT_EQ(s->tileCount, static_cast<int>(want.size())) << square;
        for (size_t i = 0; i < want.size(); ++i) {
            const TextureTile& t = s->tiles[i];
            EXPECT_EQ(t.x, want[i].x);
            EXPECT_EQ(t.y, want[i].y);
            EXPECT_EQ(t.textureWidth, want[i].tw);
            EXPECT_EQ(t.textureHeight, want[i].th);
            EXPECT_EQ(t.usedWidth, want[i].uw);
            EXPECT_EQ(t.usedHeight, want[i].uh);
            K_D3DSURFACE_DESC d{};
            ASSERT_EQ(t.texture->GetLevelDesc(0, &d), K_D3D_OK);
            EXPECT_EQ(static_cast<int>(d.Width), want[i].tw);
        }
        // The draw quads: the second tile's quad starts at x 512 with u 0.
        GraphicRecord* g = GetGraphicRecord(h);
        ASSERT_EQ(g->tileCount, static_cast<int>(want.size()));
        TileDrawInfo* info = GraphicTileInfos(g);
        EXPECT_EQ(info[1].destX, 512);
        EXPECT_FLOAT_EQ(info[1].vertex[0].u, 0.0f);
        // The quad ends at the used height, 480 of 512 rows or v = 0.9375, so the unused bottom of
        // the texture is not drawn.
        EXPECT_FLOAT_EQ(info[0].vertex[3].v, 480.0f / 512.0f);
        StopGraphicsSystem();
    }
}

TEST_F(GraphicTest, TransferWritesExactTexelsAndRepeatsTheEdge) {
    Start();
    Image src(600, 400, true, PatternArgb);
    Handle h = NewGraphicHandle();
    ASSERT_EQ(SetupGraphic(-1, h, 600, 400, 1, 0, 0), 0);
    ASSERT_EQ(TransferImageToGraphic(h, &src.img, nullptr, 0, 0, 600, 400, 0, 0, 0, 0), 0);
    GraphicSource* s = Source(h);
    // Set up this way, the graphic gets a single 1024x512 texture, which leaves room to the right
    // and below for the repeated edge checked further down.
    ASSERT_EQ(s->tileCount, 1);
    int w = 0, hh = 0;
    std::vector<uint32_t> t = ReadTexture(s->tiles[0], 0, &w, &hh);
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(hh, 512);
    // Counts all mismatches but prints only the first five; the post-increment runs only when a
    // texel differs. A broken transfer would otherwise report up to 240000 lines.
    int bad = 0;
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 600; ++x)
            if (t[static_cast<size_t>(y) * w + x] != PatternArgb(x, y) && bad++ < 5)
                ADD_FAILURE() << x << "," << y << " " << std::hex << t[static_cast<size_t>(y) * w + x];
    EXPECT_EQ(bad, 0);
    // One extra column and one extra row repeat the last pixels, and the corner repeats (599,
    // 399). A filtered read just past the edge then meets the edge colour instead of a zero texel.
    for (int y = 0; y < 400; ++y) EXPECT_EQ(t[static_cast<size_t>(y) * w + 600], PatternArgb(599, y)) << y;
    for (int x = 0; x < 600; ++x) EXPECT_EQ(t[static_cast<size_t>(400) * w + x], PatternArgb(x, 399)) << x;
    EXPECT_EQ(t[static_cast<size_t>(400) * w + 600], PatternArgb(599, 399));
    EXPECT_EQ(t[static_cast<size_t>(10) * w + 601], 0u);  // beyond the repeat: still zeroed
    EXPECT_EQ(t[static_cast<size_t>(401) * w + 10], 0u);
}

// Rectangles starting before the image or the graphic are cut to what lies
// inside both; the texels land where the uncut rectangle would put them.
TEST_F(GraphicTest, TransferIsClippedAtTheImageAndGraphicStarts) {
    Start();
    struct Case {
        int srcX, srcY, destX, destY;
    };
    // In the first case the image begins three columns into the rectangle, so its x 0 lands at 2 +
    // 3 = 5 and only columns 0 to 2 fit. In the third the rectangle ends at -4 + 8 = 4, so texels
    // 0 to 3 receive image columns 2 to 5.
    for (Case c : {Case{-3, 0, 2, 1}, Case{1, -2, -1, 3}, Case{-2, -5, -4, 1}}) {
        SCOPED_TRACE(testing::Message() << c.srcX << "," << c.srcY << " to " << c.destX << "," << c.destY);
        Image src(8, 8, true, PatternArgb);
        Handle h = NewGraphicHandle();
        ASSERT_EQ(SetupGraphic(-1, h, 8, 8, 1, 0, 0), 0);
        ASSERT_EQ(TransferImageToGraphic(h, &src.img, nullptr, c.srcX, c.srcY, 8, 8, c.destX, c.destY, 0, 0), 0);
        int w = 0, hh = 0;
        std::vector<uint32_t> t = ReadTexture(Source(h)->tiles[0], 0, &w, &hh);
        ASSERT_EQ(w, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const int sx = x - c.destX + c.srcX, sy = y - c.destY + c.srcY;
                // A texel counts only if its source pixel lies in the image and also within the
                // 8x8 rectangle. The last two terms matter in the third case, where texel x 4 maps
                // to image column 6 but lies past the rectangle's end. Texels outside are not
                // compared.
                const bool inside = sx >= 0 && sy >= 0 && sx < 8 && sy < 8 && sx - c.srcX < 8 && sy - c.srcY < 8;
                if (inside) {
                    ASSERT_EQ(t[static_cast<size_t>(y) * w + x], PatternArgb(sx, sy)) << x << "," << y;
                }
            }
        EXPECT_EQ(DeleteGraphic(h), 0);
    }
}

TEST_F(GraphicTest, TransparentColourBecomesZeroAlphaInAlphaTestTextures) {
    Start();
    // Default settings: alpha test on, transparent colour black in use.
    Image src(4, 2, false, [](int x, int y) -> uint32_t { return (x + y) % 2 ? 0x000000u : 0x336699u; });
    // The source has no alpha of its own: the checkerboard's black pixels must come out as
    // 0x00000000 and the others with full alpha, as 0xFF336699.
    Handle h = CreateGraphicFromImage(&src.img, nullptr, 0);
    ASSERT_NE(h, -1);
    GraphicSource* s = Source(h);
    EXPECT_EQ(s->formatSlot, FORMAT_SLOT_ALPHATEST32);
    int w = 0, hh = 0;
    std::vector<uint32_t> t = ReadTexture(s->tiles[0], 0, &w, &hh);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(t[static_cast<size_t>(y) * w + x], (x + y) % 2 ? 0x00000000u : 0xFF336699u) << x << "," << y;
}

// An alpha image of another size than its colour image is scaled to it: the
// colour image arrives whole, each texel with the alpha of the pixel it covers.
TEST_F(GraphicTest, AlphaImageOfAnotherSizeIsScaledToTheColourImage) {
    Start();
    // The largest addition is 7 * 16 + 3 = 0x73, and 0x30 + 0x73 = 0xA3 still fits the blue byte,
    // so nothing carries into green.
    Image colour(8, 4, false, [](int x, int y) -> uint32_t { return 0x102030u + static_cast<uint32_t>(x * 16 + y); });
    // Alpha values sit in the red byte of both alpha images, which is where the check below reads
    // them from.
    Image alpha(4, 2, false,
                [](int x, int y) -> uint32_t { return static_cast<uint32_t>(0x20 + x * 0x30 + y * 0x10) << 16; });
    Image bigAlpha(16, 8, false, [](int x, int y) -> uint32_t { return static_cast<uint32_t>(x * 8 + y) << 16; });
    struct Case {
        const RasterImage* alpha;
        int scale;  // alpha pixels per colour pixel, as a shift: -1 halves, 1 doubles
    };
    for (Case c : {Case{&alpha.img, -1}, Case{&bigAlpha.img, 1}}) {
        SCOPED_TRACE(c.scale);
        Handle h = CreateModelTextureGraphic(&colour.img, c.alpha);
        ASSERT_NE(h, -1);
        int w = 0, hh = 0;
        std::vector<uint32_t> t = ReadTexture(Source(h)->tiles[0], 0, &w, &hh);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) {
                // Colour pixel (5, 3) takes its alpha from (2, 1) of the small image, 0x20 + 0x60
                // + 0x10 = 0x90, and from (10, 6) of the big one, 80 + 6 = 0x56.
                const int ax = c.scale < 0 ? x / 2 : x * 2, ay = c.scale < 0 ? y / 2 : y * 2;
                const uint32_t a = (GetPixelArgbCode(c.alpha, ax, ay) >> 16) & 0xFF;
                EXPECT_EQ(t[static_cast<size_t>(y) * w + x], a << 24 | (0x102030u + static_cast<uint32_t>(x * 16 + y)))
                    << x << "," << y;
            }
        DeleteGraphic(h);
    }
}

TEST_F(GraphicTest, MipChainLevelsAreHalvedFromLevelZero) {
    Start();
    // Must be set before the graphic is created; -1 gives the full chain down to 1x1.
    g_GraphicSettings.mipLevels = -1;
    Image src(16, 8, true, PatternArgb);
    Handle h = CreateGraphicFromImage(&src.img, nullptr, 0);
    ASSERT_NE(h, -1);
    ASSERT_EQ(Source(h)->tiles[0].texture->GetLevelCount(), 5u);  // 16x8, 8x4, 4x2, 2x1, 1x1
    int w = 0, hh = 0;
    std::vector<uint32_t> l1 = ReadTexture(Source(h)->tiles[0], 1, &w, &hh);
    ASSERT_EQ(w, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            uint32_t want = 0;
            // Each byte is averaged by itself and rounded down, so no channel carries into the
            // next. For texel (0, 0) the blues 0, 13, 29 and 42 sum to 84 and give 21, the alphas
            // sum to 20 and give 5, and red and green sum to 2 and give 0: 0x05000015.
            for (int shift = 0; shift < 32; shift += 8) {
                uint32_t sum = 0;
                for (int j = 0; j < 2; ++j)
                    for (int i = 0; i < 2; ++i) sum += (PatternArgb(2 * x + i, 2 * y + j) >> shift) & 0xFF;
                want |= (sum >> 2) << shift;
            }
            EXPECT_EQ(l1[static_cast<size_t>(y) * w + x], want) << x << "," << y;
        }
}

TEST_F(GraphicTest, PlainImageIntoDxtGraphicIsRefused) {
    Start();
    Handle h = NewGraphicHandle();
    ASSERT_EQ(SetupGraphic(1, h, 8, 8, 1, 0, 5), 0);
    ASSERT_EQ(Source(h)->formatSlot, FORMAT_SLOT_DXT5);
    const TextureTile& tile = Source(h)->tiles[0];
    // Takes the same lockable copy that ReadTexture would read, so the fill and the later
    // comparison see the same memory.
    K_IDirect3DTexture9* tex = tile.twin != nullptr ? tile.twin : tile.texture;
    K_D3DLOCKED_RECT lr{};
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, 0), K_D3D_OK);
    std::memset(lr.pBits, 0x5A, 64);  // 4 blocks of 16 bytes
    tex->UnlockRect(0);
    Image src(8, 8, true, PatternArgb);
    // Returning -1 is not enough: the known bytes written above must also survive, which shows
    // that the refusal comes before any texel is touched.
    EXPECT_EQ(TransferImageToGraphic(h, &src.img, nullptr, 0, 0, 8, 8, 0, 0, 0, 0), -1);
    EXPECT_TRUE(LogHas("DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません"));
    ASSERT_EQ(tex->LockRect(0, &lr, nullptr, K_D3DLOCK_READONLY), K_D3D_OK);
    const auto* b = static_cast<const uint8_t*>(lr.pBits);
    EXPECT_TRUE(std::all_of(b, b + 64, [](uint8_t v) { return v == 0x5A; }));
    tex->UnlockRect(0);
}

TEST_F(GraphicTest, DerivedGraphicsClipShareAndOutliveTheirParent) {
    Start();
    Image src(64, 32, true, PatternArgb);
    Handle parent = CreateGraphicFromImage(&src.img, nullptr, 0);
    ASSERT_NE(parent, -1);
    EXPECT_EQ(DeriveGraphic(parent, 64, 0, 4, 4), -1);  // x at the parent's width
    EXPECT_EQ(DeriveGraphic(parent, 0, 32, 4, 4), -1);
    EXPECT_EQ(DeriveGraphic(parent, -1, 0, 4, 4), -1);
    // The start must lie inside the parent, but the size may run over: 60 + 10 passes the width of
    // 64 and is cut to 4, while 8 + 10 fits within 32.
    Handle child = DeriveGraphic(parent, 60, 8, 10, 10);
    ASSERT_NE(child, -1);
    GraphicRecord* c = GetGraphicRecord(child);
    EXPECT_EQ(c->width, 4);  // clipped to the parent
    EXPECT_EQ(c->height, 10);
    EXPECT_EQ(c->x, 60);
    EXPECT_EQ(c->source->refCount, 2);
    Handle grandchild = DeriveGraphic(child, 1, 2, 2, 2);
    ASSERT_NE(grandchild, -1);
    // A derived position is relative to its direct parent but stored relative to the whole source:
    // 60 + 1 = 61 and 8 + 2 = 10.
    EXPECT_EQ(GetGraphicRecord(grandchild)->x, 61);
    EXPECT_EQ(GetGraphicRecord(grandchild)->y, 10);
    EXPECT_EQ(DeleteGraphic(parent), 0);
    c = GetGraphicRecord(child);
    ASSERT_NE(c, nullptr);
    // Parent, child and grandchild made three references; deleting the parent drops one and leaves
    // the source and its textures in place.
    EXPECT_EQ(c->source->refCount, 2);
    // Still drawable: its tile quad and texture are alive.
    ASSERT_EQ(c->tileCount, 1);
    TileDrawInfo& info = GraphicTileInfos(c)[0];
    EXPECT_EQ(info.srcX, 60);
    EXPECT_FLOAT_EQ(info.vertex[0].u, 60.0f / 64.0f);
    int w = 0, hh = 0;
    std::vector<uint32_t> t = ReadTexture(*info.tile, 0, &w, &hh);
    EXPECT_EQ(t[static_cast<size_t>(8) * w + 60], PatternArgb(60, 8));
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    SetBlendMode(0, 255);
    EXPECT_EQ(BlitGraphic(100, 100, child, 0), 0);
    // This pixel's alpha is 60 * 7 + 8 * 3 = 444, low byte 188, yet its colour must reach the
    // screen unblended under blend mode 0.
    EXPECT_EQ(Pixel(100, 100), PatternArgb(60, 8) & 0xFFFFFF);
}

// No channel is zero for the sizes used here, so a zeroed texture cannot be mistaken for restored
// content.
uint32_t Rgb(int x, int y) { return 0x010000u * (10 + x) + 0x100u * (20 + y) + 0x80u; }

TEST_F(GraphicTest, LoadedGraphicsRememberTheirFileAndAreRestored) {
    Start();
    g_GraphicSettings.useTransparent = 0;
    krtest::WriteFileBytes(dir_.path() + "/pic.bmp", krtest::Bmp24(12, 6, Rgb));
    Handle h = LoadGraphic("pic.bmp", nullptr, 0, 0);
    ASSERT_NE(h, -1);
    GraphicRecord* g = GetGraphicRecord(h);
    ASSERT_NE(g->file, nullptr);
    EXPECT_EQ(g->file->refCount, 1);
    // Copied into a string of its own, since it is needed again for the log check at the end.
    std::string path = g->file->path;
    EXPECT_EQ(path.substr(0, 2), "Z:");
    EXPECT_EQ(path.substr(path.size() - 8), "\\pic.bmp");
    Handle part = DeriveGraphic(h, 4, 2, 3, 3);
    ASSERT_NE(part, -1);
    EXPECT_EQ(GetGraphicRecord(part)->file, GetGraphicRecord(h)->file);
    EXPECT_EQ(GetGraphicRecord(h)->file->refCount, 2);
    Handle other = MakeEmptyGraphic(2, 2);
    // With a null path, the graphic shares the file record of the handle given last; passing -1
    // there, as below, drops that share again.
    ASSERT_EQ(SetGraphicSourceFile(other, nullptr, part), 0);
    EXPECT_EQ(GetGraphicRecord(h)->file->refCount, 3);
    EXPECT_EQ(SetGraphicSourceFile(other, nullptr, -1), 0);
    EXPECT_EQ(GetGraphicRecord(other)->file, nullptr);
    EXPECT_EQ(GetGraphicRecord(h)->file->refCount, 2);

    // Device loss: textures go, come back zeroed, and the restore refills them.
    ASSERT_EQ(ReleaseDeviceResources(), 0);
    EXPECT_EQ(Source(h)->tiles[0].texture, nullptr);
    // Recreating only brings back empty textures. The contents need the separate
    // RestoreGraphicsFromFiles call, which has to come after it.
    ASSERT_EQ(RecreateGraphicTextures(), 0);
    int w = 0, hh = 0;
    std::vector<uint32_t> t = ReadTexture(Source(h)->tiles[0], 0, &w, &hh);
    EXPECT_EQ(t[0] & 0xFFFFFF, 0u);
    RestoreGraphicsFromFiles();
    EXPECT_TRUE(LogHas("グラフィックを復帰します"));
    // ReadTexture returns a copy, so the texels must be read again after the restore. The mask
    // leaves the alpha byte out of the comparison.
    t = ReadTexture(Source(h)->tiles[0], 0, &w, &hh);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(t[static_cast<size_t>(y) * w + x] & 0xFFFFFF, Rgb(x, y)) << x << "," << y;

    // A file that has gone is logged and skipped.
    std::remove((dir_.path() + "/pic.bmp").c_str());
    RestoreGraphicsFromFiles();
    // The remembered path is in code page 932 while the log is compared as UTF-8, hence the
    // conversion.
    EXPECT_TRUE(LogContains("ファイル:" + krtest::Cp932ToUtf8(path) + " がロードできませんでした"));
}

// Needs no Start, as the descriptions are looked up by format alone. Red occupies the lowest ten
// bits in A2B10G10R10, and formats without separate colour masks, such as block-compressed or
// luminance ones, give null.
TEST_F(GraphicTest, DeviceFormatsDescribeTheirMasks) {
    const PixelFormat* f = DeviceFormatPixelFormat(K_D3DFMT_A4R4G4B4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->BitDepth, 16);
    EXPECT_EQ(f->AlphaMask, 0xF000u);
    EXPECT_EQ(f->RedMask, 0xF00u);
    f = DeviceFormatPixelFormat(K_D3DFMT_A2B10G10R10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->RedMask, 0x3FFu);
    EXPECT_EQ(f->AlphaBits, 2);
    EXPECT_EQ(DeviceFormatPixelFormat(K_D3DFMT_DXT1), nullptr);
    EXPECT_EQ(DeviceFormatPixelFormat(K_D3DFMT_L8), nullptr);
}

// Asks for one handle more than GRAPHIC_MAX, and the process must exit with 255 by then. The loop
// runs in a child process, so the handle table of the other tests is not filled.
TEST(GraphicHandleDeathTest, TableExhaustionEndsTheProgram) {
    EXPECT_EXIT(
        {
            for (int i = 0; i <= GRAPHIC_MAX; ++i) NewGraphicHandle();
        },
        ::testing::ExitedWithCode(255), "");
}

// ---------------------------------------------------------------- software path

class SoftGraphicTest : public GraphicsTest {
protected:
    // The choice of path and the colour depth must be set before the system starts. The valid
    // primary memory image at the end confirms that the software path is really in use.
    void SetUp() override {
        GraphicsTest::SetUp();
        g_GraphicsDevice.colourBits = 32;
        ASSERT_EQ(SetUseDirect3D(0), 0);
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 0);
        ASSERT_TRUE(MemImgIsValid(&g_GraphicsDevice.softPrimary));
    }
    void TearDown() override {
        GraphicsTest::TearDown();
        // Turned back on only after the base teardown, so that later tests do not inherit the
        // software path.
        SetUseDirect3D(1);
    }
};

TEST_F(SoftGraphicTest, KeyColourTurnsIntoAlphaWithFringeFill) {
    g_GraphicSettings.transparentToAlpha = 1;
    g_GraphicSettings.transparentColour = 0x000000;
    Image src(3, 2, false, [](int x, int y) -> uint32_t {
        if (y == 1) return 0x000000;
        return x == 0 ? 0xFF0000u : (x == 1 ? 0x000000u : 0x00FF00u);
    });
    Handle h = CreateGraphicFromImage(&src.img, nullptr, 0);
    ASSERT_NE(h, -1);
    GraphicRecord* g = GetGraphicRecord(h);
    ASSERT_TRUE(MemImgIsValid(&g->softView));
    const MemImgBase* b = g->softView.base;
    ASSERT_EQ(b->alpha, 1);
    ASSERT_EQ(b->layout, 1);
    // Steps by the pitch in bytes from the start of the view and assumes four bytes per pixel.
    // memcpy avoids reading a byte buffer through a uint32_t pointer.
    auto px = [&](int x, int y) {
        uint32_t v;
        std::memcpy(&v, g->softView.pixels + y * b->pitch + x * 4, 4);
        return v;
    };
    EXPECT_EQ(px(0, 0), 0xFFFF0000u);
    // Red on the left wins over green on the right. Only the colour is borrowed; the alpha stays
    // zero.
    EXPECT_EQ(px(1, 0), 0x00FF0000u);  // transparent, coloured by its left neighbour
    EXPECT_EQ(px(2, 0), 0xFF00FF00u);
    EXPECT_EQ(px(0, 1), 0x00FF0000u);  // by the one above
    // Neither the opaque diagonals nor the colour just filled in above spread to this pixel, so
    // fills come only from directly adjacent pixels that were opaque in the source image.
    EXPECT_EQ(px(1, 1), 0x00000000u);  // no opaque neighbour
    EXPECT_EQ(px(2, 1), 0x0000FF00u);
    EXPECT_EQ(b->runCodesValid, 1);
    EXPECT_EQ(b->premultipliedValid, 1);
}

TEST_F(SoftGraphicTest, ReverseMirrorsAndDerivedViewsShareTheImage) {
    Image src(4, 1, false, [](int x, int) -> uint32_t { return 0x101010u * static_cast<uint32_t>(x + 1); });
    // The last argument of 1 mirrors the image while it is loaded, so the derived view from x 1
    // starts at the second mirrored pixel, 0x303030; unmirrored it would be 0x202020.
    Handle h = CreateGraphicFromImage(&src.img, nullptr, 1);
    ASSERT_NE(h, -1);
    Handle d = DeriveGraphic(h, 1, 0, 2, 1);
    ASSERT_NE(d, -1);
    GraphicRecord* g = GetGraphicRecord(d);
    uint32_t v;
    std::memcpy(&v, g->softView.pixels, 4);
    EXPECT_EQ(v & 0xFFFFFF, 0x303030u);        // mirrored: 40 30 20 10
    EXPECT_EQ(g->softView.base->refCount, 3);  // the source image and two views
    DeleteGraphic(h);
    // Deleting the first handle gives up only its own view: the source image stays because the
    // derived graphic still uses it, which leaves two references.
    EXPECT_EQ(GetGraphicRecord(d)->softView.base->refCount, 2);
}

}  // namespace
}  // namespace gfxtest
