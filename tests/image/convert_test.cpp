// Conversion copies, clipping, scaling, halving and DXT decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image.h"
#include "tests/image/mask_format.h"

namespace {

using imagetest::Mask;
// The arguments after the bit count are the red, green, blue and alpha masks. An alpha mask of 0
// marks a format without alpha, which is the sole difference between the X and A formats of the
// same width.
const PixelFormat kR8G8B8 = Mask(24, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormat kX8R8G8B8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0);
const PixelFormat kA8R8G8B8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
const PixelFormat kR5G6B5 = Mask(16, 0xF800, 0x7E0, 0x1F, 0);
const PixelFormat kX1R5G5B5 = Mask(16, 0x7C00, 0x3E0, 0x1F, 0);
const PixelFormat kA1R5G5B5 = Mask(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
const PixelFormat kA4R4G4B4 = Mask(16, 0xF00, 0xF0, 0xF, 0xF000);

// The entries are written blue, green, red: entry 3 is blue 3, green 252, red 0x40, which reads as
// 0x40FC03 in the cases below. No two entries are alike, so a wrong index shows up as a wrong
// colour.
PixelFormat Palette() {
    PixelFormat f;
    std::memset(&f, 0, sizeof(f));
    MakePaletteFormat(&f);
    for (int i = 0; i < 256; ++i) f.Palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 0x40, 0};
    return f;
}

// Puts the value together low byte first, whatever the byte order of the host, so a 3-byte pixel
// can be read without touching a fourth byte.
uint32_t Read(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
// The inverse of Read; bits of v above the given number of bytes are dropped.
void Write(uint8_t* p, int bytes, uint32_t v) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Converts one source pixel value and returns the destination value.
uint32_t One(const PixelFormat& src, uint32_t value, const PixelFormat& dst, int key = 0, uint32_t keyColour = 0,
             int zero = 0, int fromRed = 0) {
    // Four bytes hold the widest pixel used here, and the zeroes keep bytes the conversion does
    // not write from being random.
    uint8_t s[4] = {}, d[4] = {};
    Write(s, src.PixelBytes, value);
    // Left and top are not named and so are 0, which makes the rectangle exactly one pixel.
    EXPECT_EQ(ConvertBlt({d, 4, &dst}, {.pixels = s,
                                        .pitch = 4,
                                        .format = &src,
                                        .right = 1,
                                        .bottom = 1,
                                        .keyToAlpha = key,
                                        .keyColour = keyColour,
                                        .zeroColour = zero,
                                        .alphaFromRed = fromRed}),
              0);
    return Read(d, dst.PixelBytes);
}

// These pairs have their own exact results, which need not follow the general width rule: 565
// white becomes 0x00F8FCF8 in X8 here, while the same pixel going to A8 without a key becomes
// 0xFFFFFFFF in the next test.
TEST(ImageConvertBlt, FastPairsGiveExactlyTheirValues) {
    PixelFormat pal = Palette();
    struct Case {
        const char* name;
        const PixelFormat* src;
        uint32_t in;
        const PixelFormat* dst;
        int key;
        // Given as 0xRRGGBB whatever the source format, so the conversion has to bring the key and
        // the pixel to a common form before comparing them.
        uint32_t keyColour;
        uint32_t out;
    };
    // Narrowing drops low bits: palette entry 8 (0x40, 247, 8) becomes 8, 30, 1 in 555. Palette
    // keys are compared before that: entry 9 also gives 8, 30, 1 but misses the key 0x40F708. For
    // 565 the lowest green bit does not count in the match, though it stays in the output as 0x04.
    // A hit keeps its colour and loses its alpha.
    const Case cases[] = {
        {"R8G8B8->X8", &kR8G8B8, 0x123456, &kX8R8G8B8, 0, 0, 0xFF123456u},
        {"R8G8B8->A8", &kR8G8B8, 0x123456, &kA8R8G8B8, 0, 0, 0xFF123456u},
        {"R8G8B8->565", &kR8G8B8, 0xFFFFFF, &kR5G6B5, 0, 0, 0xFFFF},
        {"R8G8B8->X555", &kR8G8B8, 0x0808F8, &kX1R5G5B5, 0, 0, 0x8000 | (1 << 10) | (1 << 5) | 31},
        {"pal->X8", &pal, 3, &kX8R8G8B8, 0, 0, 0xFF40FC03u},
        {"pal->X555", &pal, 8, &kX1R5G5B5, 0, 0, 0x8000 | (8 << 10) | ((247 >> 3) << 5) | 1},
        {"pal->565", &pal, 8, &kR5G6B5, 0, 0, (8u << 11) | ((247u >> 2) << 5) | 1},
        {"X8->565", &kX8R8G8B8, 0x00FF8040, &kR5G6B5, 0, 0, (31u << 11) | (32u << 5) | 8},
        {"X555 green 1 -> 565 green 3", &kX1R5G5B5, 1 << 5, &kR5G6B5, 0, 0, 3 << 5},
        {"X555 -> 565", &kX1R5G5B5, 0x7FFF, &kR5G6B5, 0, 0, 0xFFFF},
        {"565 0xFFFF -> X8", &kR5G6B5, 0xFFFF, &kX8R8G8B8, 0, 0, 0x00F8FCF8u},
        {"565 -> X555", &kR5G6B5, 0xFFFF, &kX1R5G5B5, 0, 0, 0x7FFF},
        {"565 -> R8G8B8", &kR5G6B5, 0xFFFF, &kR8G8B8, 0, 0, 0xF8FCF8},
        {"pal key -> A8 hit", &pal, 3, &kA8R8G8B8, 1, 0x40FC03, 0x0040FC03u},
        {"pal key -> A8 miss", &pal, 4, &kA8R8G8B8, 1, 0x40FC03, 0xFF40FB04u},
        {"pal key -> A555 hit", &pal, 8, &kA1R5G5B5, 1, 0x40F708, (8u << 10) | (30u << 5) | 1},
        {"pal key -> A555 miss", &pal, 9, &kA1R5G5B5, 1, 0x40F708, 0x8000 | (8u << 10) | (30u << 5) | 1},
        {"565 key -> A8 hit", &kR5G6B5, 0xF800, &kA8R8G8B8, 1, 0xFF0000, 0x00F80000u},
        {"565 key -> A8 hit low bits", &kR5G6B5, 0xF800 | (1 << 5), &kA8R8G8B8, 1, 0xFC0000, 0x00F80400u},
        {"565 key -> A8 miss", &kR5G6B5, 0x001F, &kA8R8G8B8, 1, 0xFF0000, 0xFF0000F8u},
        {"565 key -> A555 hit", &kR5G6B5, 0xF800, &kA1R5G5B5, 1, 0xFF0000, 0x7C00},
        {"565 key -> A555 miss", &kR5G6B5, 0x07E0, &kA1R5G5B5, 1, 0xFF0000, 0x83E0},
        {"R8G8B8 key -> A8 hit", &kR8G8B8, 0x00FF00, &kA8R8G8B8, 1, 0x00FF00, 0x0000FF00u},
        {"R8G8B8 key -> A8 miss", &kR8G8B8, 0x00FF01, &kA8R8G8B8, 1, 0x00FF00, 0xFF00FF01u},
        {"R8G8B8 key -> A555 hit", &kR8G8B8, 0x00FF00, &kA1R5G5B5, 1, 0x00FF00, 0x03E0},
        {"R8G8B8 key -> A555 miss", &kR8G8B8, 0x00FF07, &kA1R5G5B5, 1, 0x00FF00, 0x83E0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(One(*c.src, c.in, *c.dst, c.key, c.keyColour), c.out) << c.name;
    }
}

TEST(ImageConvertBlt, GeneralPathWidthRuleAndAlphaSources) {
    // No fast pair for 565 -> A8 without a key: the width rule makes 0xFFFF white.
    EXPECT_EQ(One(kR5G6B5, 0xFFFF, kA8R8G8B8), 0xFFFFFFFFu);
    // Black is the other end of the width rule, and it still gets full alpha because the source
    // has none to carry over.
    EXPECT_EQ(One(kR5G6B5, 0x0000, kA8R8G8B8), 0xFF000000u);
    // Alpha widths: 4-bit 0xA becomes 0xAA; 8-bit to 1-bit keeps the top bit.
    EXPECT_EQ(One(kA4R4G4B4, 0xA5F0, kA8R8G8B8), 0xAA55FF00u);
    // Alpha 0x7F has its top bit clear, so the 1-bit alpha is 0 although the value is almost half;
    // the three full colours give the remaining 0x7FFF.
    EXPECT_EQ(One(kA8R8G8B8, 0x7FFFFFFF, kA1R5G5B5), 0x7FFFu);
    // zeroColour keeps only alpha; alphaFromRed takes the raw red value.
    EXPECT_EQ(One(kA8R8G8B8, 0x80123456, kA8R8G8B8, 0, 0, 1, 0), 0x80000000u);
    // Red 0x12 is copied into the alpha as it is, and the colour channels pass through unchanged.
    EXPECT_EQ(One(kX8R8G8B8, 0x00123456, kA8R8G8B8, 0, 0, 0, 1), 0x12123456u);
    // A colour key on a source with its own alpha is ignored.
    EXPECT_EQ(One(kA8R8G8B8, 0x40123456, kA4R4G4B4, 1, 0x123456), 0x4135u);
    // Key without a fast pair (X555 -> A4): the key's own channels match.
    EXPECT_EQ(One(kX1R5G5B5, 0x7C00, kA4R4G4B4, 1, 0xFF0000), 0x0F00u);
    // A miss is opaque: green 31 widens to 15 in the 4-bit channel and alpha becomes 15.
    EXPECT_EQ(One(kX1R5G5B5, 0x03E0, kA4R4G4B4, 1, 0xFF0000), 0xF0F0u);
}

TEST(ImageConvertBlt, AlphaImageOnlyForSourcesWithoutAlpha) {
    // One grey value for each pixel, in an image with its own pitch and format; the values become
    // the alpha of the output.
    uint8_t grey[2] = {0x40, 0xC0};
    PixelFormat g;
    std::memset(&g, 0, sizeof(g));
    MakeGreyFormat(&g);
    uint32_t srcX8[2] = {0x00102030, 0x00405060};
    uint32_t srcA8[2] = {0x11102030, 0x22405060};
    uint32_t out[2] = {};
    ConvertBlt({out, 8, &kA8R8G8B8}, {.pixels = srcX8,
                                      .pitch = 8,
                                      .format = &kX8R8G8B8,
                                      .right = 2,
                                      .bottom = 1,
                                      .alphaPixels = grey,
                                      .alphaPitch = 2,
                                      .alphaFormat = &g});
    EXPECT_EQ(out[0], 0x40102030u);
    EXPECT_EQ(out[1], 0xC0405060u);
    // Same call with a source that has alpha. The output array still holds the first result, so
    // the checks below also show that both pixels were written again.
    ConvertBlt({out, 8, &kA8R8G8B8}, {.pixels = srcA8,
                                      .pitch = 8,
                                      .format = &kA8R8G8B8,
                                      .right = 2,
                                      .bottom = 1,
                                      .alphaPixels = grey,
                                      .alphaPitch = 2,
                                      .alphaFormat = &g});
    EXPECT_EQ(out[0], 0x11102030u);  // the source's own alpha wins
    EXPECT_EQ(out[1], 0x22405060u);
}

TEST(ImageConvertBlt, SameLayoutKeyAndMirror) {
    // Same layout copies pad bits unchanged; mirror reverses.
    uint32_t src[3] = {0x01000001, 0x02000002, 0x03000003};
    uint32_t out[3] = {};
    // Source and destination share one layout, so the top bytes 1, 2 and 3 travel with their
    // pixels, unlike a conversion from R8G8B8, which fills that byte with 0xFF.
    ConvertBlt({out, 12, &kX8R8G8B8},
               {.pixels = src, .pitch = 12, .format = &kX8R8G8B8, .right = 3, .bottom = 1, .mirror = 1});
    EXPECT_EQ(out[0], 0x03000003u);
    EXPECT_EQ(out[2], 0x01000001u);
    // Key in the same colour layout: X8 -> A8 clears alpha on the key, sets it elsewhere.
    uint32_t keyed[3] = {};
    ConvertBlt({keyed, 12, &kA8R8G8B8}, {.pixels = src,
                                         .pitch = 12,
                                         .format = &kX8R8G8B8,
                                         .right = 3,
                                         .bottom = 1,
                                         .keyToAlpha = 1,
                                         .keyColour = 0x000002});
    // The pad byte plays no part in the key match: 0x02000002 hits the key 0x000002, and the old
    // pad values 1 and 2 are replaced by the new alpha.
    EXPECT_EQ(keyed[0], 0xFF000001u);
    EXPECT_EQ(keyed[1], 0x00000002u);
    // 16-bit X555 -> A555 with the key: the spare bit of the source does not matter.
    uint16_t s16[2] = {0x7C00, 0xFC00};
    uint16_t o16[2] = {};
    ConvertBlt({o16, 4, &kA1R5G5B5}, {.pixels = s16,
                                      .pitch = 4,
                                      .format = &kX1R5G5B5,
                                      .right = 2,
                                      .bottom = 1,
                                      .keyToAlpha = 1,
                                      .keyColour = 0xFF0000});
    // Key red 255 becomes 31 in five bits, or 0x7C00. The second pixel differs from it just in bit
    // 15, so both match and both come out with alpha 0.
    EXPECT_EQ(o16[0], 0x7C00);
    EXPECT_EQ(o16[1], 0x7C00);

    // A palette image copied with mirror into a palette image is reversed in every row.
    PixelFormat pal = Palette();
    // Two rows tell a mirror of each row from a reversal of the whole buffer, which would put 8,
    // 7, 6, 5 in the first row. The palettes are the same, so the indices must come through
    // without being remapped.
    uint8_t idx[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    uint8_t dst[2][4] = {};
    ConvertBlt({dst, 4, &pal},
               {.pixels = idx, .pitch = 4, .format = &pal, .right = 4, .bottom = 2, .mirror = 1, .paletteRemap = 1});
    EXPECT_EQ(std::vector<uint8_t>(dst[0], dst[0] + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(dst[1], dst[1] + 4), (std::vector<uint8_t>{8, 7, 6, 5}));

    // Different palettes with remapping pick the nearest destination entry.
    PixelFormat grey;
    std::memset(&grey, 0, sizeof(grey));
    MakeGreyFormat(&grey);
    PixelFormat two;
    std::memset(&two, 0, sizeof(two));
    MakePaletteFormat(&two);
    two.Palette[0] = {0, 0, 0, 0};
    // Entries 1 to 255 are all the same colour. Grey 30 is nearer to 0 than to 250 and grey 200 is
    // nearer to 250, where the tie between the equal entries must go to the lowest index, 1.
    for (int i = 1; i < 256; ++i) two.Palette[i] = {250, 250, 250, 0};
    uint8_t g[2] = {30, 200};
    // Preset to an index that neither pixel should get, so a conversion that wrote nothing would
    // fail the checks.
    uint8_t r[2] = {9, 9};
    ConvertBlt({r, 2, &two}, {.pixels = g, .pitch = 2, .format = &grey, .right = 2, .bottom = 1, .paletteRemap = 1});
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 1);

    // Colour to palette: nearest entry.
    uint8_t rgb[3] = {100, 100, 100};
    uint8_t gi = 0;
    ConvertBlt({&gi, 1, &grey}, {.pixels = rgb, .pitch = 3, .format = &kR8G8B8, .right = 1, .bottom = 1});
    // The grey palette holds this exact colour, so the nearest entry is at distance 0.
    EXPECT_EQ(gi, 100);

    // Empty rectangles are refused.
    EXPECT_EQ(ConvertBlt({out, 12, &kX8R8G8B8},
                         {.pixels = src, .pitch = 12, .format = &kX8R8G8B8, .left = 1, .right = 1, .bottom = 1}),
              -1);
}

// Releases the pixels on every way out of a test, including an early return from a failed ASSERT.
// The fields are zeroed first so that the release also has a defined state to work on when
// creation never ran. Copying an Image would release the same pixels twice.
struct Image {
    RasterImage img;
    Image() { std::memset(&img, 0, sizeof(img)); }
    ~Image() { ReleaseRasterImage(&img); }
};

// Red encodes the column and green the row, so a pixel tells where it came from. The added 1 and
// the blue 7 keep even pixel (0, 0) apart from a cleared one. Coordinates must stay below 16 to
// fit in a byte.
void Fill(RasterImage* img) {
    for (int y = 0; y < img->Height; ++y)
        for (int x = 0; x < img->Width; ++x) SetRasterPixel(img, x, y, x * 16 + 1, y * 16 + 1, 7, 255);
}

TEST(ImageBltRasterImage, ClipsNegativeCoordinatesAndEdges) {
    Image src, dst;
    ASSERT_EQ(CreateXrgb8RasterImage(8, 4, &src.img), 0);
    ASSERT_EQ(CreateXrgb8RasterImage(8, 4, &dst.img), 0);
    Fill(&src.img);
    // The untouched pixels must read as 0 for the checks at the edges of each copy. The copies
    // below land in rows 0, 1 and 3, so none disturbs the result of another.
    ClearRasterRect(&dst.img, 0, 0, 8, 4);
    // Source x -2, width 5: 3 columns, starting 2 to the right of the destination x.
    ASSERT_EQ(BltRasterImage(-2, 0, 5, 1, 1, 0, &src.img, &dst.img), 0);
    // Source columns -2 and -1 would have landed on 1 and 2. Those stay clear, columns 0 to 2 land
    // on 3 to 5, and column 6 lies past the copy.
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 2, 0), 0u);
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 3, 0), GetPixelArgbCode(&src.img, 0, 0));
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 5, 0), GetPixelArgbCode(&src.img, 2, 0));
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 6, 0), 0u);
    // Negative destination: the source moves right.
    ASSERT_EQ(BltRasterImage(0, 1, 4, 1, -2, 1, &src.img, &dst.img), 0);
    // With the destination at -2, source columns 0 and 1 fall off the left edge and columns 2 and
    // 3 arrive at 0 and 1.
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 0, 1), GetPixelArgbCode(&src.img, 2, 1));
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 1, 1), GetPixelArgbCode(&src.img, 3, 1));
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 2, 1), 0u);
    // Past the right and bottom edges: cut; wholly outside: nothing.
    ASSERT_EQ(BltRasterImage(0, 0, 100, 100, 6, 3, &src.img, &dst.img), 0);
    // The copy starts at (6, 3), which leaves room for two columns and one row, so the last pixel
    // comes from source (1, 0).
    EXPECT_EQ(GetPixelArgbCode(&dst.img, 7, 3), GetPixelArgbCode(&src.img, 1, 0));
    // The destination starts at column 8 of an image 8 wide. Nothing is left to copy, and that
    // counts as success, not as an error.
    EXPECT_EQ(BltRasterImage(0, 0, 4, 4, 8, 0, &src.img, &dst.img), 0);
}

TEST(ImageScaleBltRasterImage, EqualSizesMatchBltAndScalingSamples) {
    Image src, a, b;
    ASSERT_EQ(CreateXrgb8RasterImage(4, 4, &src.img), 0);
    ASSERT_EQ(CreateXrgb8RasterImage(4, 4, &a.img), 0);
    ASSERT_EQ(CreateXrgb8RasterImage(4, 4, &b.img), 0);
    Fill(&src.img);
    // Both images start out equal, so the memcmp below can compare them whole, including the
    // pixels neither copy writes.
    ClearRasterRect(&a.img, 0, 0, 4, 4);
    ClearRasterRect(&b.img, 0, 0, 4, 4);
    // The scaling call takes right and bottom edges where BltRasterImage takes a width and height,
    // so 1, 1, 3, 3 here and 1, 1, 2, 2 below name the same 2 x 2 area. Filtering is on, and equal
    // sizes must still give an exact copy.
    ASSERT_EQ(ScaleBltRasterImage(1, 1, 3, 3, &src.img, 0, 0, 2, 2, &a.img, 1), 0);
    ASSERT_EQ(BltRasterImage(1, 1, 2, 2, 0, 0, &src.img, &b.img), 0);
    EXPECT_EQ(std::memcmp(a.img.Pixels, b.img.Pixels, 4 * 4 * 4), 0);

    // Rectangles are not clipped here as they are in BltRasterImage: a source edge past the image,
    // an empty source and a destination edge past the image are each refused.
    EXPECT_EQ(ScaleBltRasterImage(0, 0, 5, 4, &src.img, 0, 0, 2, 2, &a.img, 0), -1);
    EXPECT_EQ(ScaleBltRasterImage(2, 0, 2, 4, &src.img, 0, 0, 2, 2, &a.img, 0), -1);
    EXPECT_EQ(ScaleBltRasterImage(0, 0, 4, 4, &src.img, 0, 0, 5, 2, &a.img, 0), -1);

    // Nearest: halving picks every second pixel.
    Image n;
    ASSERT_EQ(CreateXrgb8RasterImage(2, 2, &n.img), 0);
    ASSERT_EQ(ScaleBltRasterImage(0, 0, 4, 4, &src.img, 0, 0, 2, 2, &n.img, 0), 0);
    // Destination pixel 1 samples source pixel 1 * 4 / 2 = 2 in both directions.
    EXPECT_EQ(GetPixelArgbCode(&n.img, 1, 1), GetPixelArgbCode(&src.img, 2, 2));

    // Bilinear doubling: the second pixel sits half way; the last column
    // repeats the edge pixel as its right neighbour.
    Image s2, d2;
    ASSERT_EQ(CreateArgb8RasterImage(2, 1, &s2.img), 0);
    ASSERT_EQ(CreateArgb8RasterImage(4, 1, &d2.img), 0);
    SetRasterPixel(&s2.img, 0, 0, 0, 0, 0, 255);
    SetRasterPixel(&s2.img, 1, 0, 200, 100, 40, 255);
    ASSERT_EQ(ScaleBltRasterImage(0, 0, 2, 1, &s2.img, 0, 0, 4, 1, &d2.img, 1), 0);
    int r, g, bl, al;
    GetRasterPixel(&d2.img, 1, 0, &r, &g, &bl, &al);
    // Destination column 1 samples at 1 * 2 / 4 = 0.5, half way between 0 and 200. Sampling by
    // pixel centres would fall at 0.25 and give 50 instead, so this fixes where the samples lie.
    // The tolerance leaves room for rounding in the filter weights.
    EXPECT_NEAR(r, 100, 1);
    EXPECT_NEAR(g, 50, 1);
    GetRasterPixel(&d2.img, 3, 0, &r, &g, &bl, &al);
    // Column 3 samples at 1.5, where the right neighbour would be outside the image. Repeating the
    // edge pixel keeps 200, 40 and full alpha instead of mixing in something beyond the row.
    EXPECT_NEAR(r, 200, 2);
    EXPECT_NEAR(bl, 40, 1);
    EXPECT_NEAR(al, 255, 2);
}

TEST(ImageHalveBlt, SizesAndAverages) {
    uint32_t col[8];
    for (int i = 0; i < 8; ++i) col[i] = 0xFF000000u | static_cast<uint32_t>(i * 10) << 16;
    uint32_t out[8] = {};
    // Width 1, height 8: vertical pairs into 4 pixels; X8's top byte becomes 0.
    ASSERT_EQ(HalveBlt(&kX8R8G8B8, out, 4, col, 4, 1, 8), 0);
    // Reds 0 and 10 average to 5, and the last pair, 60 and 70, to 65. The fifth output value must
    // keep its initial 0, since eight rows make four.
    EXPECT_EQ(out[0], 5u << 16);
    EXPECT_EQ(out[3], 65u << 16);
    EXPECT_EQ(out[4], 0u);
    // A side of 3 or 5 cannot be split into pairs, so both calls are refused.
    EXPECT_EQ(HalveBlt(&kX8R8G8B8, out, 4, col, 4, 3, 2), -1);
    EXPECT_EQ(HalveBlt(&kX8R8G8B8, out, 4, col, 4, 2, 5), -1);
    // 2 x 2 groups with alpha.
    uint32_t sq[4] = {0x10000000, 0x20000004, 0x30000008, 0x4000000C};
    ASSERT_EQ(HalveBlt(&kA8R8G8B8, out, 4, sq, 8, 2, 2), 0);
    // Each channel is averaged over the four pixels: alpha (0x10 + 0x20 + 0x30 + 0x40) / 4 = 0x28
    // and blue (0 + 4 + 8 + 12) / 4 = 6.
    EXPECT_EQ(out[0], 0x28000006u);
    // 16-bit 565.
    uint16_t s16[2] = {0xF800, 0x001F};
    uint16_t o16 = 0;
    ASSERT_EQ(HalveBlt(&kR5G6B5, &o16, 2, s16, 4, 2, 1), 0);
    // Channels are averaged apart from each other and rounded down: 31 and 0 give 15 for both red
    // and blue, with nothing spilling into green.
    EXPECT_EQ(o16, (15 << 11) | 15);
    // 1 x 1 is copied.
    ASSERT_EQ(HalveBlt(&kX8R8G8B8, out, 4, col + 3, 4, 1, 1), 0);
    // Being a copy, this keeps the top byte 0xFF that the averaging above turned into 0.
    EXPECT_EQ(out[0], col[3]);
}

// One 4 x 4 DXT image decoded into 16 A8R8G8B8 values.
std::vector<uint32_t> Decode(int compression, const std::vector<uint8_t>& block) {
    RasterImage img;
    std::memset(&img, 0, sizeof(img));
    // The masks describe the decoded pixels, while Compression holds the number of the DXT variant
    // the bytes are in now.
    MakeMaskFormat(&img.Format, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    img.Format.Compression = static_cast<uint32_t>(compression);
    img.Width = 4;
    img.Height = 4;
    // The block has to come from MemAlloc, because decoding puts a larger buffer in its place: 8
    // or 16 bytes become 64, which ReleaseRasterImage then frees.
    img.Pixels = MemAlloc(static_cast<int>(block.size()), "", 0);
    std::memcpy(img.Pixels, block.data(), block.size());
    EXPECT_EQ(DecompressRasterImage(&img), 0);
    EXPECT_EQ(img.Format.Compression, 0u);
    // A pitch of 16 is four pixels without padding, which the single 64-byte copy below relies on.
    EXPECT_EQ(img.Pitch, 16);
    std::vector<uint32_t> out(16);
    std::memcpy(out.data(), img.Pixels, 64);
    ReleaseRasterImage(&img);
    return out;
}

TEST(ImageDxt, ColourHalfRules) {
    // c0 = red (0xF800) > c1 = blue (0x001F): four-colour block, indices 0,1,2,3 in row 0.
    std::vector<uint8_t> b = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0, 0, 0};
    std::vector<uint32_t> p = Decode(1, b);
    // Index bits are read from the low end: 0xE4 is 11 10 01 00 in binary, so the first four
    // pixels take indices 0, 1, 2 and 3. The other index bytes are 0, which gives c0 from the
    // second row on.
    EXPECT_EQ(p[0], 0xFFFF0000u);
    EXPECT_EQ(p[1], 0xFF0000FFu);
    EXPECT_EQ(p[2], 0xFFAA0055u);  // (2*255 + 0) / 3 = 170, 255 / 3 = 85
    EXPECT_EQ(p[3], 0xFF5500AAu);
    EXPECT_EQ(p[4], 0xFFFF0000u);
    // c0 <= c1 in DXT1: index 2 the average, index 3 the average with alpha 0.
    b = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0};
    p = Decode(1, b);
    // The mean of 255 and 0 is rounded down to 127, or 0x7F. Index 3 has the same colour and
    // differs in alpha alone.
    EXPECT_EQ(p[2], 0xFF7F007Fu);
    EXPECT_EQ(p[3], 0x007F007Fu);
    // DXT3 keeps the four-colour rule even with c0 <= c1; alpha 4-bit x 17.
    std::vector<uint8_t> d3 = {0x8F, 0x00, 0, 0, 0, 0, 0, 0xF0, 0x1F, 0x00, 0x00, 0xF8, 0xE4, 0, 0, 0};
    // The first eight bytes are alpha, low nibble first: 0x8F gives 15 to pixel 0 and 8 to pixel
    // 1, and the final 0xF0 gives 15 to pixel 15. The colour half follows with the same bytes as
    // the DXT1 block above.
    p = Decode(3, d3);
    EXPECT_EQ(p[0] >> 24, 255u);  // value 15
    EXPECT_EQ(p[1] >> 24, 136u);  // value 8
    EXPECT_EQ(p[2] >> 24, 0u);
    EXPECT_EQ(p[15] >> 24, 255u);
    // Two parts blue to one part red, where the same colour bytes in DXT1 gave the even mix
    // 0x7F007F.
    EXPECT_EQ(p[2] & 0xFFFFFF, 0x5500AAu);
}

TEST(ImageDxt, Dxt5AlphaTablesAndPremultipliedDxt4) {
    // a0 = 200 > a1 = 100: index 2 is (6*200 + 100) / 7 = 185. Pixel i has index i & 7.
    std::vector<uint8_t> b(16, 0);
    b[0] = 200;
    b[1] = 100;
    uint64_t bits = 0;
    // Sixteen indices of 3 bits fill 48 bits, lowest pixel first, which are then stored low byte
    // first in the six bytes after a0 and a1.
    for (int i = 0; i < 16; ++i) bits |= static_cast<uint64_t>(i & 7) << (3 * i);
    for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<uint8_t>(bits >> (8 * i));
    b[8] = 0xFF;  // c0 white
    b[9] = 0xFF;
    std::vector<uint32_t> p = Decode(5, b);
    // From index 2 on the weight moves from a0 to a1 in sevenths, rounded down: index 3 is (5 *
    // 200 + 2 * 100) / 7 = 171 and index 7 is (200 + 6 * 100) / 7 = 114.
    const uint32_t expected[8] = {200, 100, 185, 171, 157, 142, 128, 114};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i] >> 24, expected[i]) << i;
    // a0 <= a1: four steps then 0 and 255.
    b[0] = 100;
    b[1] = 200;
    p = Decode(5, b);
    // The order of a0 and a1 alone selects this table. Index 2 is (4 * 100 + 200) / 5 = 120, and
    // indices 6 and 7 no longer depend on the two values.
    const uint32_t expected2[8] = {100, 200, 120, 140, 160, 180, 0, 255};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i] >> 24, expected2[i]) << i;
    // DXT4: colours divided by alpha (clamped), alpha 0 gives black.
    b[0] = 128;
    b[1] = 0;
    b[8] = 0x00;  // c0 = 0x4000: red 8 -> 65
    b[9] = 0x40;
    // Red 8 of 31 widens to 8 * 255 / 31 = 65. With a0 = 128 and a1 = 0, index 7 has alpha 128 / 7
    // = 18, and 65 * 255 / 18 = 920 is cut to 255. Pixel 0 gives 65 * 255 / 128 = 129.
    p = Decode(4, b);
    EXPECT_EQ(p[0], 0x80000000u | ((65u * 255 / 128) << 16));  // alpha 128
    EXPECT_EQ(p[1], 0u);                                       // alpha 0: black
    EXPECT_EQ(p[7], (18u << 24) | 0xFF0000u);                  // alpha 18: clamped
}

TEST(ImageDxt, PartialEdgeBlocksAndPixelAccessDecompresses) {
    // 6 x 2: two blocks across, one down; the second block is clipped to 2 columns.
    RasterImage img;
    std::memset(&img, 0, sizeof(img));
    MakeMaskFormat(&img.Format, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    img.Format.Compression = 1;
    img.Width = 6;
    img.Height = 2;
    // Two DXT1 blocks of 8 bytes, the first all red and the second all blue, since every index is
    // 0 and picks c0. A block is stored whole even though the image uses two of its four rows.
    uint8_t blocks[16] = {0x00, 0xF8, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0, 0, 0, 0, 0, 0};
    img.Pixels = MemAlloc(16, "", 0);
    std::memcpy(img.Pixels, blocks, 16);
    int r, g, b, a;
    // Reading a pixel decodes the whole image in place first. Column 5 is column 1 of the second
    // block, the last one inside the image, so it must come out blue.
    ASSERT_EQ(GetRasterPixel(&img, 5, 1, &r, &g, &b, &a), 0);
    EXPECT_EQ(img.Format.Compression, 0u);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(GetPixelArgbCode(&img, 0, 0), 0xFFFF0000u);
    ReleaseRasterImage(&img);

    // Mirroring a DXT image decodes it first instead of swapping block bytes.
    MakeMaskFormat(&img.Format, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    img.Format.Compression = 1;
    img.Width = 6;
    img.Height = 2;
    img.Pixels = MemAlloc(16, "", 0);
    std::memcpy(img.Pixels, blocks, 16);
    ASSERT_EQ(MirrorRasterImage(&img), 0);
    EXPECT_EQ(img.Format.Compression, 0u);
    // After the mirror the left edge shows what was column 5, which is blue, and the right edge
    // what was column 0, which is red. The columns that the second block has beyond the image must
    // not turn up here.
    EXPECT_EQ(GetPixelArgbCode(&img, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(GetPixelArgbCode(&img, 5, 1), 0xFFFF0000u);
    ReleaseRasterImage(&img);
}

}  // namespace
