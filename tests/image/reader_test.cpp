// Image file readers over fixtures the tests build themselves, and the corpus.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void PutBytes(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

struct Image {
    RasterImage img;
    Image() { std::memset(&img, 0, sizeof(img)); }
    ~Image() { ReleaseRasterImage(&img); }
};

int ReadBytes(const Bytes& bytes, RasterImage* image) {
    MemStream* ms = OpenMemStream(bytes.data(), static_cast<int>(bytes.size()));
    if (ms == nullptr) return -2;
    int r = ReadRasterImage(&MemStreamDataOps, reinterpret_cast<StreamValue>(ms), image);
    MemStreamDataOps.close(reinterpret_cast<StreamValue>(ms));
    return r;
}

// Red, green, blue, alpha of a pixel as 0xRRGGBBAA.
uint32_t Rgba(RasterImage* img, int x, int y) {
    int r = 0, g = 0, b = 0, a = 0;
    EXPECT_EQ(GetRasterPixel(img, x, y, &r, &g, &b, &a), 0);
    return static_cast<uint32_t>(r) << 24 | static_cast<uint32_t>(g) << 16 | static_cast<uint32_t>(b) << 8 |
           static_cast<uint32_t>(a);
}
uint32_t Rgb(RasterImage* img, int x, int y) { return Rgba(img, x, y) | 0xFF; }

// Every reader either accepts or fails without leaving a block behind.
class ReaderTest : public testing::Test {
protected:
    void SetUp() override { before_ = MemGetStats().blockCount; }
    void TearDown() override { EXPECT_EQ(MemGetStats().blockCount, before_) << "blocks leaked"; }
    int before_ = 0;
};

// ================================================================ BMP

Bytes MakeBmp(int width, int height, int bitCount, uint32_t compression, const Bytes& colourTable, const Bytes& pixels,
              uint32_t headerSize = 40) {
    Bytes b;
    uint32_t offBits = 14 + headerSize + static_cast<uint32_t>(colourTable.size());
    b.push_back('B');
    b.push_back('M');
    Put32(b, offBits + static_cast<uint32_t>(pixels.size()));
    Put32(b, 0);
    Put32(b, offBits);
    Put32(b, headerSize);
    Put32(b, static_cast<uint32_t>(width));
    Put32(b, static_cast<uint32_t>(height));
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(bitCount));
    Put32(b, compression);
    Put32(b, static_cast<uint32_t>(pixels.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, 0);
    Put32(b, 0);
    b.resize(14 + headerSize, 0);
    PutBytes(b, colourTable);
    PutBytes(b, pixels);
    return b;
}

Bytes Palette(int n) {
    Bytes p;
    for (int i = 0; i < n; ++i) {
        p.push_back(static_cast<uint8_t>(i * 3));    // blue
        p.push_back(static_cast<uint8_t>(i * 5));    // green
        p.push_back(static_cast<uint8_t>(255 - i));  // red
        p.push_back(0x77);                           // reserved: cleared by the reader
    }
    return p;
}
uint32_t PalRgb(int i) {
    return static_cast<uint32_t>(255 - i) << 24 | static_cast<uint32_t>((i * 5) & 0xFF) << 16 |
           static_cast<uint32_t>((i * 3) & 0xFF) << 8 | 0xFF;
}

TEST_F(ReaderTest, Bmp24BottomUpAndTopDownGiveTheSameImage) {
    // 3 x 2, rows of 9 bytes padded to 12. Top row: red, green, blue; bottom: white, black, grey.
    Bytes top = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0};
    Bytes bottom = {255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0};
    Bytes up = bottom;
    PutBytes(up, top);
    Bytes down = top;
    PutBytes(down, bottom);
    Image a, b;
    ASSERT_EQ(ReadBytes(MakeBmp(3, 2, 24, 0, {}, up), &a.img), 0);
    ASSERT_EQ(ReadBytes(MakeBmp(3, -2, 24, 0, {}, down), &b.img), 0);
    EXPECT_EQ(a.img.Format.BitDepth, 24);
    EXPECT_EQ(a.img.Pitch, 12);
    EXPECT_EQ(a.img.Height, 2);
    EXPECT_EQ(b.img.Height, 2);
    EXPECT_EQ(std::memcmp(a.img.Pixels, b.img.Pixels, 24), 0);
    EXPECT_EQ(Rgb(&a.img, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(Rgb(&a.img, 2, 0), 0x0000FFFFu);
    EXPECT_EQ(Rgb(&a.img, 2, 1), 0x808080FFu);
}

TEST_F(ReaderTest, BmpPaletteAnd32BitDepths) {
    // 32-bit: the fourth byte becomes alpha.
    Image a;
    ASSERT_EQ(ReadBytes(MakeBmp(1, 1, 32, 0, {}, {0x10, 0x20, 0x30, 0x40}), &a.img), 0);
    EXPECT_EQ(a.img.Format.AlphaMask, 0xFF000000u);
    EXPECT_EQ(GetPixelArgbCode(&a.img, 0, 0), 0x40302010u);
    // 8-bit: indices with the file's palette, reserved bytes cleared.
    Image p8;
    ASSERT_EQ(ReadBytes(MakeBmp(3, 1, 8, 0, Palette(256), {7, 0, 255, 0}), &p8.img), 0);
    EXPECT_EQ(p8.img.Format.PixelBytes, 1);
    EXPECT_EQ(p8.img.Format.Palette[7].Reserved, 0);
    EXPECT_EQ(Rgb(&p8.img, 0, 0), PalRgb(7));
    EXPECT_EQ(Rgb(&p8.img, 2, 0), PalRgb(255));
    // 4-bit: one byte per pixel, high nibble first, rows of (width + 3) & ~3.
    Image p4;
    ASSERT_EQ(ReadBytes(MakeBmp(5, 2, 4, 0, Palette(16), {0x12, 0x34, 0x50, 0, 0xFE, 0xDC, 0xB0, 0}), &p4.img), 0);
    EXPECT_EQ(p4.img.Pitch, 8);
    const uint8_t* px = static_cast<const uint8_t*>(p4.img.Pixels);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 5), (std::vector<uint8_t>{15, 14, 13, 12, 11}));
    EXPECT_EQ(std::vector<uint8_t>(px + 8, px + 13), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(p4.img.Format.Palette[16].Red, 0);  // only 16 entries copied
    // A palette of fewer entries than the depth allows still reads.
    Image small;
    ASSERT_EQ(ReadBytes(MakeBmp(2, 1, 8, 0, Palette(2), {1, 0, 0, 0}), &small.img), 0);
    EXPECT_EQ(Rgb(&small.img, 0, 0), PalRgb(1));
    // A version 4 header puts the palette after its 108 bytes.
    Image v4;
    ASSERT_EQ(ReadBytes(MakeBmp(1, 1, 8, 0, Palette(256), {9, 0, 0, 0}, 108), &v4.img), 0);
    EXPECT_EQ(Rgb(&v4.img, 0, 0), PalRgb(9));
}

TEST_F(ReaderTest, BmpOtherLayoutsBecome24BitThroughTheDib) {
    // 1-bit, 2 x 2 bottom-up: rows of 4 bytes.
    Bytes pal1 = {0, 0, 0, 0, 0x10, 0x20, 0x30, 0};
    Image m;
    ASSERT_EQ(ReadBytes(MakeBmp(2, 2, 1, 0, pal1, {0x40, 0, 0, 0, 0x80, 0, 0, 0}), &m.img), 0);
    EXPECT_EQ(m.img.Format.BitDepth, 24);
    EXPECT_EQ(m.img.Pitch, 8);
    EXPECT_EQ(Rgb(&m.img, 0, 0), 0x302010FFu);  // top row is the file's last: 0x80
    EXPECT_EQ(Rgb(&m.img, 1, 0), 0x000000FFu);
    EXPECT_EQ(Rgb(&m.img, 1, 1), 0x302010FFu);
    // 16-bit without masks is 5-5-5.
    Image x;
    ASSERT_EQ(ReadBytes(MakeBmp(2, -1, 16, 0, {}, {0x00, 0x7C, 0x1F, 0x00}), &x.img), 0);
    EXPECT_EQ(Rgb(&x.img, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(Rgb(&x.img, 1, 0), 0x0000FFFFu);
    // Bit fields: 16-bit 5-6-5 and 32-bit with unusual masks.
    Bytes m565;
    Put32(m565, 0xF800);
    Put32(m565, 0x7E0);
    Put32(m565, 0x1F);
    Image r;
    ASSERT_EQ(ReadBytes(MakeBmp(2, -1, 16, 3, m565, {0xE0, 0x07, 0x10, 0x00}), &r.img), 0);
    EXPECT_EQ(Rgb(&r.img, 0, 0), 0x00FF00FFu);
    EXPECT_EQ(Rgb(&r.img, 1, 0), 0x000084FFu);  // 16 of 31 -> 132
    Bytes m32;
    Put32(m32, 0xFF);
    Put32(m32, 0xFF00);
    Put32(m32, 0xFF0000);
    Image b32;
    ASSERT_EQ(ReadBytes(MakeBmp(1, 1, 32, 3, m32, {0x11, 0x22, 0x33, 0x00}), &b32.img), 0);
    EXPECT_EQ(Rgb(&b32.img, 0, 0), 0x112233FFu);
    // Layouts the DIB cannot draw fail cleanly.
    Image bad;
    EXPECT_EQ(ReadBytes(MakeBmp(1, 1, 24, 4, {}, {1, 2, 3, 0}), &bad.img), -1);
    EXPECT_EQ(ReadBytes(MakeBmp(1, 1, 7, 0, {}, {1, 2, 3, 0}), &bad.img), -1);
}

TEST_F(ReaderTest, BmpRle8Escapes) {
    // 6 x 3 bottom-up. Line 0 (bottom): run of 3 x 5, literal 3 bytes (odd: pad), end of line.
    // Line 1: delta right 2 and down 1 -> line 2 at x 2: run 2 x 9, end of image.
    Bytes rle = {3, 5, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 2, 1, 2, 9, 0, 1};
    Image a;
    ASSERT_EQ(ReadBytes(MakeBmp(6, 3, 8, 1, Palette(256), rle), &a.img), 0);
    EXPECT_EQ(a.img.Format.PixelBytes, 1);
    EXPECT_EQ(a.img.Pitch, 8);
    const uint8_t* p = static_cast<const uint8_t*>(a.img.Pixels);
    EXPECT_EQ(std::vector<uint8_t>(p + 16, p + 22), (std::vector<uint8_t>{5, 5, 5, 1, 2, 3}));  // bottom row
    EXPECT_EQ(std::vector<uint8_t>(p + 8, p + 14), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 6), (std::vector<uint8_t>{0, 0, 9, 9, 0, 0}));
    // An early end of image leaves the rest at index 0; runs past the row are clipped.
    Image b;
    ASSERT_EQ(ReadBytes(MakeBmp(4, 2, 8, 1, Palette(256), {200, 7, 0, 1, 4, 4, 4, 4}), &b.img), 0);
    p = static_cast<const uint8_t*>(b.img.Pixels);
    EXPECT_EQ(std::vector<uint8_t>(p + 4, p + 8), (std::vector<uint8_t>{7, 7, 7, 7}));
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    // A literal run cut short by the end of the data is refused.
    Image c;
    EXPECT_EQ(ReadBytes(MakeBmp(8, 1, 8, 1, Palette(256), {0, 6, 1, 2}), &c.img), -1);
}

TEST_F(ReaderTest, BmpRle4Nibbles) {
    // 7 x 1: run of 3 alternating 0xA/0xB, literal 3 nibbles (2 bytes), literal 3 more
    // (2 bytes, filler to a 2-byte boundary is none), end.
    Bytes rle = {3, 0xAB, 0, 3, 0xCD, 0xE0, 1, 0x90, 0, 1};
    Image a;
    ASSERT_EQ(ReadBytes(MakeBmp(7, 1, 4, 2, Palette(16), rle), &a.img), 0);
    EXPECT_EQ(a.img.Pitch, 8);
    const uint8_t* p = static_cast<const uint8_t*>(a.img.Pixels);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 7), (std::vector<uint8_t>{0xA, 0xB, 0xA, 0xC, 0xD, 0xE, 0x9}));
    EXPECT_EQ(Rgb(&a.img, 3, 0), PalRgb(0xC));
}

TEST_F(ReaderTest, BmpTruncatedAndInconsistentFilesFail) {
    Image a;
    Bytes good = MakeBmp(4, 4, 24, 0, {}, Bytes(48, 1));
    Bytes cut(good.begin(), good.end() - 5);
    EXPECT_EQ(ReadBytes(cut, &a.img), -1);
    EXPECT_EQ(a.img.Pixels, nullptr);
    Bytes headOnly(good.begin(), good.begin() + 30);
    EXPECT_EQ(ReadBytes(headOnly, &a.img), -1);
    Bytes zeroWidth = MakeBmp(0, 4, 24, 0, {}, Bytes(48, 1));
    EXPECT_EQ(ReadBytes(zeroWidth, &a.img), -1);
    Bytes hugeHeight = MakeBmp(4, 0x7FFFFFF0, 8, 1, Palette(256), {0, 1});
    EXPECT_EQ(ReadBytes(hugeHeight, &a.img), -1);
    Bytes offsetPastEnd = good;
    offsetPastEnd[10] = 0xFF;
    offsetPastEnd[11] = 0xFF;
    EXPECT_EQ(ReadBytes(offsetPastEnd, &a.img), -1);
}

// ================================================================ TGA

Bytes MakeTga(int type, int width, int height, int depth, int descriptor, const Bytes& pixels, int idLength = 0,
              const Bytes& map = {}, int mapFirst = 0, int mapEntryBits = 0, bool footer = false) {
    Bytes b;
    b.push_back(static_cast<uint8_t>(idLength));
    b.push_back(map.empty() ? 0 : 1);
    b.push_back(static_cast<uint8_t>(type));
    Put16(b, static_cast<uint32_t>(mapFirst));
    Put16(b, map.empty() ? 0 : static_cast<uint32_t>(map.size() / (mapEntryBits / 8)));
    b.push_back(static_cast<uint8_t>(mapEntryBits));
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, static_cast<uint32_t>(width));
    Put16(b, static_cast<uint32_t>(height));
    b.push_back(static_cast<uint8_t>(depth));
    b.push_back(static_cast<uint8_t>(descriptor));
    for (int i = 0; i < idLength; ++i) b.push_back(static_cast<uint8_t>('i'));
    PutBytes(b, map);
    PutBytes(b, pixels);
    if (footer) {
        Put32(b, 0);
        Put32(b, 0);
        const char* sig = "TRUEVISION-XFILE.";
        b.insert(b.end(), sig, sig + 17);
        b.push_back(0);
    }
    return b;
}

TEST_F(ReaderTest, TgaTrueColourOrientationsAndId) {
    // 2 x 2 24-bit, stored bottom row first: bottom = (1, 2), top = (3, 4) as blue values.
    Bytes bl = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    Image a, b, c, d;
    ASSERT_EQ(ReadBytes(MakeTga(2, 2, 2, 24, 0, bl), &a.img), 0);
    EXPECT_EQ(a.img.Pitch, 6);
    EXPECT_EQ(static_cast<uint8_t*>(a.img.Pixels)[0], 3);
    EXPECT_EQ(static_cast<uint8_t*>(a.img.Pixels)[3], 4);
    EXPECT_EQ(static_cast<uint8_t*>(a.img.Pixels)[6], 1);
    // The same pixels top first (bit 5) give the same image; an id field changes nothing.
    Bytes tl = {3, 0, 0, 4, 0, 0, 1, 0, 0, 2, 0, 0};
    ASSERT_EQ(ReadBytes(MakeTga(2, 2, 2, 24, 0x20, tl, 12), &b.img), 0);
    EXPECT_EQ(std::memcmp(a.img.Pixels, b.img.Pixels, 12), 0);
    // Top first, right to left: mirrored into left-to-right order.
    Bytes tr = {4, 0, 0, 3, 0, 0, 2, 0, 0, 1, 0, 0};
    ASSERT_EQ(ReadBytes(MakeTga(2, 2, 2, 24, 0x30, tr), &c.img), 0);
    EXPECT_EQ(std::memcmp(a.img.Pixels, c.img.Pixels, 12), 0);
    // Bottom first, right to left.
    Bytes br = {2, 0, 0, 1, 0, 0, 4, 0, 0, 3, 0, 0};
    ASSERT_EQ(ReadBytes(MakeTga(2, 2, 2, 24, 0x10, br), &d.img), 0);
    EXPECT_EQ(std::memcmp(a.img.Pixels, d.img.Pixels, 12), 0);
    // 16-bit is X1R5G5B5 with the attribute bit as padding; 32-bit keeps alpha.
    Image e, f;
    ASSERT_EQ(ReadBytes(MakeTga(2, 1, 1, 16, 0x20, {0x00, 0x7C}), &e.img), 0);
    EXPECT_EQ(e.img.Format.RedMask, 0x7C00u);
    EXPECT_EQ(e.img.Format.AlphaBits, 0);
    EXPECT_EQ(e.img.Format.PadMask, 0x8000u);
    EXPECT_EQ(Rgb(&e.img, 0, 0), 0xFF0000FFu);
    ASSERT_EQ(ReadBytes(MakeTga(2, 1, 1, 32, 0x28, {1, 2, 3, 4}), &f.img), 0);
    EXPECT_EQ(GetPixelArgbCode(&f.img, 0, 0), 0x04030201u);
}

TEST_F(ReaderTest, TgaRleAndColourMaps) {
    // RLE 24-bit, 3 x 1, top first: a repeat packet of 2 and a raw packet of 1. No footer.
    Bytes rle = {0x81, 9, 9, 9, 0x00, 1, 2, 3};
    Image a;
    ASSERT_EQ(ReadBytes(MakeTga(10, 3, 1, 24, 0x20, rle), &a.img), 0);
    EXPECT_EQ(Rgb(&a.img, 0, 0), 0x090909FFu);
    EXPECT_EQ(Rgb(&a.img, 2, 0), 0x030201FFu);  // the last pixel
    // The same with a footer: the footer is not taken as packet data.
    Image b;
    ASSERT_EQ(ReadBytes(MakeTga(10, 3, 1, 24, 0x20, rle, 0, {}, 0, 0, true), &b.img), 0);
    EXPECT_EQ(std::memcmp(a.img.Pixels, b.img.Pixels, 9), 0);
    // A run longer than the image is clipped; data ending early is refused.
    Image c, fail;
    ASSERT_EQ(ReadBytes(MakeTga(10, 2, 1, 24, 0x20, {0xFF, 5, 6, 7}), &c.img), 0);
    EXPECT_EQ(Rgb(&c.img, 1, 0), 0x070605FFu);
    EXPECT_EQ(ReadBytes(MakeTga(10, 3, 1, 24, 0x20, {0x81, 9, 9, 9}), &fail.img), -1);
    EXPECT_EQ(ReadBytes(MakeTga(10, 3, 1, 24, 0x20, {0x02, 9, 9, 9}), &fail.img), -1);

    // Colour-mapped: 16-bit entries starting at index 4; indices 4 and 5.
    Bytes map = {0x00, 0x7C, 0xE0, 0x03};  // red, green
    Image m;
    ASSERT_EQ(ReadBytes(MakeTga(1, 3, 1, 8, 0x20, {4, 5, 0}, 0, map, 4, 16), &m.img), 0);
    EXPECT_EQ(m.img.Format.BitDepth, 16);
    EXPECT_EQ(Rgb(&m.img, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(Rgb(&m.img, 1, 0), 0x00FF00FFu);
    EXPECT_EQ(Rgb(&m.img, 2, 0), 0x000000FFu);  // index 0: zero-filled table
    // Colour-mapped RLE with 24-bit entries.
    Bytes map24 = {10, 20, 30, 40, 50, 60};
    Image n;
    ASSERT_EQ(ReadBytes(MakeTga(9, 3, 1, 8, 0x20, {0x81, 1, 0x00, 0}, 0, map24, 0, 24), &n.img), 0);
    EXPECT_EQ(Rgb(&n.img, 0, 0), (60u << 24) | (50u << 16) | (40u << 8) | 0xFF);
    EXPECT_EQ(Rgb(&n.img, 1, 0), (60u << 24) | (50u << 16) | (40u << 8) | 0xFF);
    EXPECT_EQ(Rgb(&n.img, 2, 0), (30u << 24) | (20u << 16) | (10u << 8) | 0xFF);
    // A map reaching past 256 entries is cut, not overrun.
    Bytes big(300 * 3, 0x11);
    Image o;
    ASSERT_EQ(ReadBytes(MakeTga(1, 1, 1, 8, 0x20, {255}, 0, big, 10, 24), &o.img), 0);
    EXPECT_EQ(Rgb(&o.img, 0, 0), 0x111111FFu);
}

TEST_F(ReaderTest, TgaRejectsWhatItCannotRead) {
    Image a;
    EXPECT_EQ(ReadBytes(MakeTga(3, 1, 1, 8, 0, {1}), &a.img), -1);      // grey
    EXPECT_EQ(ReadBytes(MakeTga(11, 1, 1, 8, 0, {0, 1}), &a.img), -1);  // grey RLE
    EXPECT_EQ(ReadBytes(MakeTga(2, 1, 1, 8, 0, {1}), &a.img), -1);      // depth 8
    EXPECT_EQ(ReadBytes(MakeTga(2, 9000, 1, 24, 0, Bytes(27000)), &a.img), -1);
    Bytes origin = MakeTga(2, 1, 1, 24, 0, {1, 2, 3});
    origin[10] = 1;
    EXPECT_EQ(ReadBytes(origin, &a.img), -1);
    EXPECT_EQ(ReadBytes(MakeTga(2, 2, 2, 24, 0, {1, 2, 3}), &a.img), -1);  // short data
}

// ================================================================ DDS

Bytes MakeDds(uint32_t flags, int width, int height, uint32_t pitch, uint32_t mips, uint32_t pfFlags, uint32_t fourCC,
              uint32_t bits, uint32_t r, uint32_t g, uint32_t b, uint32_t a, uint32_t caps, const Bytes& data) {
    Bytes d = {'D', 'D', 'S', ' '};
    Put32(d, 124);
    Put32(d, flags);
    Put32(d, static_cast<uint32_t>(height));
    Put32(d, static_cast<uint32_t>(width));
    Put32(d, pitch);
    Put32(d, 0);
    Put32(d, mips);
    d.resize(4 + 72, 0);
    Put32(d, 32);
    Put32(d, pfFlags);
    Put32(d, fourCC);
    Put32(d, bits);
    Put32(d, r);
    Put32(d, g);
    Put32(d, b);
    Put32(d, a);
    Put32(d, caps);
    d.resize(4 + 124, 0);
    PutBytes(d, data);
    return d;
}
uint32_t FourCC(const char* s) {
    return static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
           static_cast<uint32_t>(s[3]) << 24;
}

TEST_F(ReaderTest, DdsUncompressedKinds) {
    // Numeric code 23 (R5G6B5), 2 x 1.
    Image a;
    ASSERT_EQ(ReadBytes(MakeDds(0x1007, 2, 1, 0, 0, 0x4, 23, 0, 0, 0, 0, 0, 0x1000, {0x00, 0xF8, 0x1F, 0x00}), &a.img),
              0);
    EXPECT_EQ(a.img.Format.GreenMask, 0x7E0u);
    EXPECT_EQ(a.img.Pitch, 4);
    EXPECT_EQ(Rgb(&a.img, 0, 0), 0xFF0000FFu);
    // RGB flags alone are refused; with the alpha flag the masks make the format.
    Bytes px = {1, 2, 3, 4};
    Image b;
    EXPECT_EQ(
        ReadBytes(MakeDds(0x1007, 1, 1, 0, 0, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0x1000, px), &b.img),
        -1);
    ASSERT_EQ(
        ReadBytes(MakeDds(0x1007, 1, 1, 0, 0, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0x1000, px), &b.img),
        0);
    EXPECT_EQ(GetPixelArgbCode(&b.img, 0, 0), 0x04030201u);
    // The pitch flag gives the row size; mip levels follow at a quarter each.
    Bytes levels(8 * 4 + 8 + 2, 7);
    Image c;
    ASSERT_EQ(
        ReadBytes(MakeDds(0x2100F, 4, 4, 8, 3, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, 0x401008, levels), &c.img), 0);
    EXPECT_EQ(c.img.Pitch, 8);
    EXPECT_EQ(c.img.MipCount, 3);
    // Without the mip caps the count is 0 and only the base level is needed.
    Image d;
    ASSERT_EQ(
        ReadBytes(MakeDds(0x2100F, 4, 4, 8, 3, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000, 0x1000, Bytes(32, 7)), &d.img),
        0);
    EXPECT_EQ(d.img.MipCount, 0);
    // Codes neither numeric nor DXT, pitches too small, short data: refused.
    Image e;
    EXPECT_EQ(ReadBytes(MakeDds(0x1007, 1, 1, 0, 0, 0x4, FourCC("DX10"), 0, 0, 0, 0, 0, 0x1000, Bytes(16)), &e.img),
              -1);
    EXPECT_EQ(ReadBytes(MakeDds(0x1007, 1, 1, 0, 0, 0x4, 28, 0, 0, 0, 0, 0, 0x1000, Bytes(16)), &e.img), -1);
    EXPECT_EQ(ReadBytes(MakeDds(0x100F, 4, 1, 2, 0, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0x1000, Bytes(16)), &e.img),
              -1);
    EXPECT_EQ(ReadBytes(MakeDds(0x1007, 4, 4, 0, 0, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0, 0x1000, Bytes(60)), &e.img),
              -1);
    EXPECT_EQ(ReadBytes(MakeDds(0x1007, 1, 1, 0, 0, 0x8, 0, 0, 0, 0, 0, 0, 0x1000, Bytes(16)), &e.img), -1);
}

TEST_F(ReaderTest, DdsDxtWithMipChain) {
    // DXT1 8 x 8 with 4 levels: 4 blocks, then 1, 1, 1 (never less than one block).
    Bytes blocks;
    for (int i = 0; i < 7; ++i) PutBytes(blocks, {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0});
    Image a;
    ASSERT_EQ(ReadBytes(MakeDds(0x21007, 8, 8, 0, 4, 0x4, FourCC("DXT1"), 0, 0, 0, 0, 0, 0x401008, blocks), &a.img), 0);
    EXPECT_EQ(a.img.Format.Compression, 1u);
    EXPECT_EQ(a.img.Format.BitDepth, 4);
    EXPECT_EQ(a.img.Pitch, 0);
    EXPECT_EQ(a.img.MipCount, 4);
    Bytes cut(blocks.begin(), blocks.end() - 1);
    Image b;
    EXPECT_EQ(ReadBytes(MakeDds(0x21007, 8, 8, 0, 4, 0x4, FourCC("DXT1"), 0, 0, 0, 0, 0, 0x401008, cut), &b.img), -1);
    // DXT5 4 x 4: decoded on first pixel access.
    Bytes d5 = {255, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    Image c;
    ASSERT_EQ(ReadBytes(MakeDds(0x1007, 4, 4, 0, 0, 0x4, FourCC("DXT5"), 0, 0, 0, 0, 0, 0x1000, d5), &c.img), 0);
    EXPECT_EQ(c.img.Format.BitDepth, 8);
    EXPECT_EQ(Rgba(&c.img, 3, 3), 0x0000FFFFu);
    EXPECT_EQ(c.img.Format.Compression, 0u);
    // A mip count beyond the full chain is cut to it.
    Image d;
    ASSERT_EQ(ReadBytes(MakeDds(0x21007, 4, 4, 0, 40, 0x4, FourCC("DXT1"), 0, 0, 0, 0, 0, 0x401008, Bytes(24)), &d.img),
              0);
    EXPECT_EQ(d.img.MipCount, 3);
}

// Each mip level takes the bytes of its own sides (halved, never below 1 and
// never below one block), which a quarter of the level before is not for odd
// or long sides: the reader reads exactly the chain the file holds.
TEST_F(ReaderTest, DdsMipLevelsAreSizedFromTheirOwnSides) {
    struct Case {
        int width, height, levels;
        uint32_t fourCC;  // 0: 32-bit pixels
        int chainBytes;
    };
    const Case cases[] = {
        {5, 5, 3, 0, (25 + 4 + 1) * 4},
        {8, 2, 4, 0, (16 + 4 + 2 + 1) * 4},
        {16, 4, 5, FourCC("DXT1"), (4 + 2 + 1 + 1 + 1) * 8},
        {4, 12, 4, FourCC("DXT5"), (3 + 2 + 1 + 1) * 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width * 100 + c.height);
        Bytes chain(static_cast<size_t>(c.chainBytes), 0x11);
        Bytes file = c.fourCC != 0 ? MakeDds(0x21007, c.width, c.height, 0, static_cast<uint32_t>(c.levels), 0x4,
                                             c.fourCC, 0, 0, 0, 0, 0, 0x401008, chain)
                                   : MakeDds(0x21007, c.width, c.height, 0, static_cast<uint32_t>(c.levels), 0x41, 0,
                                             32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u, 0x401008, chain);
        MemStream* ms = OpenMemStream(file.data(), static_cast<int>(file.size()));
        ASSERT_NE(ms, nullptr);
        const StreamValue v = reinterpret_cast<StreamValue>(ms);
        Image a;
        EXPECT_EQ(ReadDdsImage(&MemStreamDataOps, v, &a.img), 0);
        EXPECT_EQ(MemStreamDataOps.tell(v), static_cast<int>(file.size()));
        EXPECT_EQ(a.img.MipCount, c.levels);
        MemStreamDataOps.close(v);
        // One byte short of the chain is refused.
        file.pop_back();
        Image b;
        EXPECT_EQ(ReadBytes(file, &b.img), -1);
    }
}

// ================================================================ BGRA

TEST_F(ReaderTest, BgraEightAndSixteenBitChannels) {
    Bytes b8 = {'B', 'G', 'R', 'A'};
    Put32(b8, 0x08080808);
    Put32(b8, 2);
    Put32(b8, 1);
    PutBytes(b8, {1, 2, 3, 4, 5, 6, 7, 8});
    Image a;
    ASSERT_EQ(ReadBytes(b8, &a.img), 0);
    EXPECT_EQ(a.img.Format.AlphaMask, 0xFF000000u);
    EXPECT_EQ(GetPixelArgbCode(&a.img, 1, 0), 0x08070605u);
    Bytes b16 = {'B', 'G', 'R', 'A'};
    Put32(b16, 0x10101010);
    Put32(b16, 1);
    Put32(b16, 1);
    PutBytes(b16, {0xAB, 0x12, 0xCD, 0x34, 0xEF, 0x56, 0x01, 0x78});
    Image b;
    ASSERT_EQ(ReadBytes(b16, &b.img), 0);
    EXPECT_EQ(GetPixelArgbCode(&b.img, 0, 0), 0x78563412u);
    Bytes bad = b16;
    bad[4] = 0x09;
    Image fail;
    EXPECT_EQ(ReadBytes(bad, &fail.img), -1);
    Bytes cut(b16.begin(), b16.end() - 1);
    EXPECT_EQ(ReadBytes(cut, &fail.img), -1);
}

// ================================================================ PNG and JPEG (written with the libraries)

void PngWriteToVector(png_structp png, png_bytep data, png_size_t length) {
    Bytes* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void PngFlush(png_structp) {}

Bytes WritePng(int width, int height, int colorType, int bitDepth, const std::vector<Bytes>& rows,
               const std::vector<png_color>& palette = {}, const Bytes& trns = {}) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, PngWriteToVector, PngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    for (const Bytes& r : rows) png_write_row(png, r.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST_F(ReaderTest, PngGreyPaletteAndColour) {
    Image g;
    ASSERT_EQ(ReadBytes(WritePng(3, 1, PNG_COLOR_TYPE_GRAY, 8, {{0, 128, 255}}), &g.img), 0);
    EXPECT_EQ(g.img.Format.PixelBytes, 1);
    EXPECT_EQ(g.img.Pitch, 3);
    EXPECT_EQ(Rgb(&g.img, 1, 0), 0x808080FFu);
    // Grey 2-bit is expanded to 8 bits.
    Image g2;
    ASSERT_EQ(ReadBytes(WritePng(4, 1, PNG_COLOR_TYPE_GRAY, 2, {{0x1B}}), &g2.img), 0);
    EXPECT_EQ(Rgb(&g2.img, 1, 0), 0x555555FFu);
    EXPECT_EQ(Rgb(&g2.img, 3, 0), 0xFFFFFFFFu);
    // Palette of 16 entries, 4-bit indices: entries 0-15 filled, the rest zero.
    std::vector<png_color> pal;
    for (int i = 0; i < 16; ++i) pal.push_back({static_cast<png_byte>(i * 16), static_cast<png_byte>(i), 7});
    Image p;
    ASSERT_EQ(ReadBytes(WritePng(3, 1, PNG_COLOR_TYPE_PALETTE, 4, {{0x1F, 0x20}}, pal), &p.img), 0);
    EXPECT_EQ(p.img.Format.PixelBytes, 1);
    const uint8_t* px = static_cast<const uint8_t*>(p.img.Pixels);
    EXPECT_EQ(std::vector<uint8_t>(px, px + 3), (std::vector<uint8_t>{1, 15, 2}));
    EXPECT_EQ(p.img.Format.Palette[15].Red, 240);
    EXPECT_EQ(p.img.Format.Palette[15].Blue, 7);
    EXPECT_EQ(p.img.Format.Palette[16].Red, 0);
    EXPECT_EQ(p.img.Format.Palette[255].Blue, 0);
    // Palette with transparency expands to A8R8G8B8.
    Image t;
    ASSERT_EQ(ReadBytes(WritePng(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {{0, 1}}, pal, {0x40}), &t.img), 0);
    EXPECT_EQ(t.img.Format.AlphaMask, 0xFF000000u);
    EXPECT_EQ(GetPixelArgbCode(&t.img, 0, 0), 0x40000007u);
    EXPECT_EQ(GetPixelArgbCode(&t.img, 1, 0), 0xFF100107u);
    // RGB 16-bit is stripped to 8 bits and stored B, G, R.
    Image c;
    ASSERT_EQ(ReadBytes(WritePng(1, 1, PNG_COLOR_TYPE_RGB, 16, {{0x12, 0x99, 0x34, 0x99, 0x56, 0x99}}), &c.img), 0);
    EXPECT_EQ(c.img.Format.BitDepth, 24);
    EXPECT_EQ(Rgb(&c.img, 0, 0), 0x123456FFu);
    // Grey with alpha: a 16-bit format that carries the alpha byte unused.
    Image ga;
    ASSERT_EQ(ReadBytes(WritePng(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{0x30, 0x80}}), &ga.img), 0);
    EXPECT_EQ(ga.img.Format.PixelBytes, 2);
    EXPECT_EQ(ga.img.Format.PadMask, 0xFF00u);
    EXPECT_EQ(Rgb(&ga.img, 0, 0), 0x303030FFu);
    // RGBA.
    Image ca;
    ASSERT_EQ(ReadBytes(WritePng(1, 1, PNG_COLOR_TYPE_RGBA, 8, {{1, 2, 3, 4}}), &ca.img), 0);
    EXPECT_EQ(GetPixelArgbCode(&ca.img, 0, 0), 0x04010203u);
    // A cut file fails cleanly.
    Bytes whole = WritePng(3, 1, PNG_COLOR_TYPE_GRAY, 8, {{0, 128, 255}});
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    Image bad;
    EXPECT_EQ(ReadBytes(cut, &bad.img), -1);
}

// A chunk whose length field claims far more than the file holds is refused
// without libpng making a buffer of the claimed size first.
TEST_F(ReaderTest, PngChunkClaimingGigabytesFailsWithoutAllocatingThem) {
    Bytes file = WritePng(1, 1, PNG_COLOR_TYPE_GRAY, 8, {{7}});
    ASSERT_GT(file.size(), 8u + 25u);
    // Signature and IHDR, then an iTXt chunk of 0x7FFFFFF0 bytes of which 13 are present.
    Bytes bomb(file.begin(), file.begin() + 8 + 25);
    for (uint8_t b : {0x7F, 0xFF, 0xFF, 0xF0}) bomb.push_back(b);
    for (char c : std::string("iTXtTitle\0\0\0\0\0abcdefgh")) bomb.push_back(static_cast<uint8_t>(c));
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    Image a;
    EXPECT_EQ(ReadBytes(bomb, &a.img), -1);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024)
        << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
}

Bytes WriteJpeg(int width, int height, int components, int quality = 90) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    Bytes row(static_cast<size_t>(width * components));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < width * components; ++x)
            row[static_cast<size_t>(x)] = static_cast<uint8_t>((x * 7 + c.next_scanline * 13) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    std::free(mem);
    return out;
}

// Direct libjpeg decode, rows of width x components in R, G, B order.
Bytes DecodeJpegDirect(const Bytes& file, int* width, int* height, int* components) {
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    *width = static_cast<int>(d.output_width);
    *height = static_cast<int>(d.output_height);
    *components = d.output_components;
    Bytes out(static_cast<size_t>(*width) * *height * *components);
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.data() + static_cast<size_t>(d.output_scanline) * *width * *components;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

TEST_F(ReaderTest, JpegGreyAndColourMatchLibjpeg) {
    for (int comps : {1, 3}) {
        SCOPED_TRACE(comps);
        Bytes file = WriteJpeg(19, 11, comps);
        int w, h, n;
        Bytes ref = DecodeJpegDirect(file, &w, &h, &n);
        Image a;
        ASSERT_EQ(ReadBytes(file, &a.img), 0);
        EXPECT_EQ(a.img.Width, 19);
        EXPECT_EQ(a.img.Height, 11);
        EXPECT_EQ(a.img.Pitch, 19 * comps);
        EXPECT_EQ(a.img.Format.PixelBytes, comps);
        const uint8_t* p = static_cast<const uint8_t*>(a.img.Pixels);
        for (int i = 0; i < w * h; ++i) {
            if (comps == 1) {
                ASSERT_EQ(p[i], ref[static_cast<size_t>(i)]) << i;
            } else {
                ASSERT_EQ(p[i * 3 + 0], ref[static_cast<size_t>(i * 3 + 2)]) << i;  // stored B, G, R
                ASSERT_EQ(p[i * 3 + 1], ref[static_cast<size_t>(i * 3 + 1)]) << i;
                ASSERT_EQ(p[i * 3 + 2], ref[static_cast<size_t>(i * 3 + 0)]) << i;
            }
        }
    }
}

TEST_F(ReaderTest, TruncatedJpegTakesTheEndOfFileWarningPath) {
    Bytes file = WriteJpeg(64, 64, 3);
    Bytes cut(file.begin(), file.begin() + static_cast<long>(file.size() * 2 / 3));
    int w, h, n;
    Bytes ref = DecodeJpegDirect(file, &w, &h, &n);
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    Image a;
    int r = ReadBytes(cut, &a.img);
    std::string messages = testing::internal::GetCapturedStderr();
    unsetenv("KRLIB_DEBUG_OUTPUT");
    ASSERT_EQ(r, 0);
    EXPECT_NE(messages.find("Premature end of JPEG file"), std::string::npos) << messages;
    EXPECT_EQ(a.img.Width, 64);
    EXPECT_EQ(a.img.Height, 64);
    // The rows before the cut are decoded as in the whole file.
    const uint8_t* p = static_cast<const uint8_t*>(a.img.Pixels);
    for (int x = 0; x < 64; ++x) EXPECT_EQ(p[x * 3 + 2], ref[static_cast<size_t>(x * 3)]) << x;
}

TEST_F(ReaderTest, EmptyAndJunkDataFailInEveryReader) {
    setenv("KRLIB_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    Image a;
    Bytes empty;
    MemStream* ms = OpenMemStream(empty.data(), 0);
    ASSERT_NE(ms, nullptr);
    StreamValue v = reinterpret_cast<StreamValue>(ms);
    EXPECT_EQ(ReadBmpImage(&MemStreamDataOps, v, &a.img), -1);
    MemStreamDataOps.seek(v, 0, 0);
    EXPECT_EQ(ReadJpegImage(&MemStreamDataOps, v, &a.img), -1);
    std::string messages = testing::internal::GetCapturedStderr();
    unsetenv("KRLIB_DEBUG_OUTPUT");
    EXPECT_NE(messages.find("Empty input file"), std::string::npos) << messages;
    using Reader = int (*)(const StreamDataOps*, StreamValue, RasterImage*);
    for (Reader reader : {ReadPngImage, ReadBgraImage, ReadTgaImage, ReadDdsImage}) {
        MemStreamDataOps.seek(v, 0, 0);
        EXPECT_EQ(reader(&MemStreamDataOps, v, &a.img), -1);
    }
    MemStreamDataOps.close(v);
    EXPECT_EQ(ReadBytes(empty, &a.img), -1);
    EXPECT_EQ(ReadBytes(Bytes(100, 0x5A), &a.img), -1);
    EXPECT_EQ(a.img.Pixels, nullptr);
}

// ================================================================ loading calls

TEST_F(ReaderTest, LoadFromMemoryAndFileWithMirrorAndAlphaPair) {
    krtest::ScratchDir dir;
    Bytes bmp = MakeBmp(3, -1, 24, 0, {}, {1, 1, 1, 2, 2, 2, 3, 3, 3, 0, 0, 0});
    {
        Image a;
        ASSERT_EQ(LoadRasterImage(nullptr, bmp.data(), static_cast<int>(bmp.size()), 1, &a.img, 1), 0);
        EXPECT_EQ(static_cast<uint8_t*>(a.img.Pixels)[0], 3);
        EXPECT_EQ(static_cast<uint8_t*>(a.img.Pixels)[6], 1);
    }
    // A mirrored DXT image is decompressed first.
    Bytes d5 = MakeDds(0x1007, 4, 4, 0, 0, 0x4, FourCC("DXT1"), 0, 0, 0, 0, 0, 0x1000,
                       {0x00, 0xF8, 0x1F, 0x00, 0x01, 0x01, 0x01, 0x01});
    {
        Image a;
        ASSERT_EQ(LoadRasterImageEx(nullptr, d5.data(), static_cast<int>(d5.size()), 1, 1, &a.img), 0);
        EXPECT_EQ(a.img.Format.Compression, 0u);
        EXPECT_EQ(GetPixelArgbCode(&a.img, 3, 0), 0xFF0000FFu);  // index 1 was the leftmost
        EXPECT_EQ(GetPixelArgbCode(&a.img, 0, 0), 0xFFFF0000u);
    }
    krtest::WriteFileBytes("pic.bmp", std::string(bmp.begin(), bmp.end()));
    {
        Image c, al;
        EXPECT_EQ(LoadRasterImagePair("pic.bmp", nullptr, 0, 0, nullptr, 0, 0, &c.img, &al.img, 0), 1);
        EXPECT_EQ(c.img.Width, 3);
        EXPECT_EQ(al.img.Pixels, nullptr);
    }
    krtest::WriteFileBytes("pic_a.bmp", std::string(bmp.begin(), bmp.end()));
    {
        Image c, al;
        EXPECT_EQ(LoadRasterImagePair("pic.bmp", nullptr, 0, 0, nullptr, 0, 0, &c.img, &al.img, 0), 0);
        EXPECT_EQ(al.img.Width, 3);
    }
    {
        Image c, al;
        EXPECT_EQ(LoadRasterImagePair("pic.bmp", nullptr, 0, 0, bmp.data(), static_cast<int>(bmp.size()), 1, &c.img,
                                      &al.img, 0),
                  0);
        ReleaseRasterImage(&c.img);
        ReleaseRasterImage(&al.img);
        EXPECT_EQ(LoadRasterImagePair("pic.bmp", nullptr, 0, 0, nullptr, 0, 2, &c.img, &al.img, 0), 1);
        ReleaseRasterImage(&c.img);
        EXPECT_EQ(LoadRasterImagePair("missing.bmp", nullptr, 0, 0, nullptr, 0, 0, &c.img, &al.img, 0), -1);
        Bytes junk(10, 1);
        EXPECT_EQ(LoadRasterImagePair(nullptr, bmp.data(), static_cast<int>(bmp.size()), 1, junk.data(), 10, 1, &c.img,
                                      &al.img, 0),
                  1);
        EXPECT_EQ(al.img.Pixels, nullptr);
    }
}

TEST(ImageAlphaFileName, InsertsBeforeTheExtensionOfTheFileName) {
    char out[260];
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"pic.bmp", "pic_a.bmp"},
        {"data.old/pic.bmp", "data.old/pic_a.bmp"},
        {".\\tex\\a.png", ".\\tex\\a_a.png"},
        {"..\\a.png", "..\\a_a.png"},
        {"a.b.png", "a.b_a.png"},
        {"noext", "noext_a"},
        {"v1.2\\noext", "v1.2\\noext_a"},
        // Two-byte characters (here with a 0x5C trail byte) are copied whole.
        {"\x83\x5C\x83\x74\x83\x67.png", "\x83\x5C\x83\x74\x83\x67_a.png"},
    };
    for (const Case& c : cases) {
        MakeAlphaFileName(out, c.in);
        EXPECT_STREQ(out, c.out);
    }
    std::string longName(300, 'x');
    longName += ".png";
    MakeAlphaFileName(out, longName.c_str());
    EXPECT_EQ(std::strlen(out), 259u);
}

// ================================================================ real files

// ImageMagick's decode as 8-bit RGBA, top row first, or empty when it
// cannot decode the file.
Bytes ConvertRgba(const std::string& path) {
    if (!std::filesystem::exists("/usr/bin/convert")) return {};
    // PNG files with a gamma chunk would otherwise be converted to sRGB; TGA
    // rows would come in stored order.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    std::string cmd = "/usr/bin/convert '" + path + "[0]' " + (png ? "-set colorspace sRGB " : "") +
                      "-auto-orient -depth 8 rgba:- 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    Bytes out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.insert(out.end(), buf, buf + n);
    if (pclose(p) != 0) return {};
    return out;
}

// Deliberately broken files have no single right decode, and ImageMagick
// left-aligns bit-field channels narrower than 5 bits where we scale them.
bool ComparableWithImageMagick(const std::string& path, const Bytes& file) {
    if (path.find("/bmpsuite/b/") != std::string::npos) return false;
    if (file.size() >= 66 && file[0] == 'B' && file[1] == 'M' && file[30] == 3) {
        for (int i = 0; i < 3; ++i) {
            uint32_t m = static_cast<uint32_t>(file[54 + i * 4]) | static_cast<uint32_t>(file[55 + i * 4]) << 8 |
                         static_cast<uint32_t>(file[56 + i * 4]) << 16 | static_cast<uint32_t>(file[57 + i * 4]) << 24;
            if (__builtin_popcount(m) < 5) return false;
        }
    }
    return true;
}

// Every real image file (tests/data, and the corpus when present) decodes
// or fails cleanly, and a decoded one matches ImageMagick's reading of it.
TEST(ImageRealFiles, EveryFileDecodesOrFailsCleanlyAndMatchesImageMagick) {
    const bool haveConvert = std::filesystem::exists("/usr/bin/convert");
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int decoded = 0, compared = 0, files = 0;
        for (const char* sub : {"bmp", "png", "jpg", "tga", "dds"}) {
            for (const std::string& path : krtest::FilesUnder(folder.root, sub, {std::string(".") + sub})) {
                ++files;
                SCOPED_TRACE(path);
                std::string bytes = krtest::ReadFileBytes(path);
                Bytes file(bytes.begin(), bytes.end());
                int blocks = MemGetStats().blockCount;
                RasterImage img;
                std::memset(&img, 0, sizeof(img));
                int r = ReadBytes(file, &img);
                if (r != 0) {
                    EXPECT_EQ(img.Pixels, nullptr);
                    EXPECT_EQ(MemGetStats().blockCount, blocks);
                    continue;
                }
                ++decoded;
                EXPECT_GT(img.Width, 0);
                EXPECT_GT(img.Height, 0);
                if (haveConvert && std::string(sub) != "dds" && ComparableWithImageMagick(path, file)) {
                    Bytes ref = ConvertRgba(path);
                    if (!ref.empty()) {
                        ASSERT_EQ(ref.size(), static_cast<size_t>(img.Width) * img.Height * 4);
                        const bool lossy = std::string(sub) == "jpg";
                        const bool alpha = img.Format.AlphaBits != 0 && std::string(sub) != "bmp";
                        int worst = 0;
                        long total = 0;
                        for (int y = 0; y < img.Height; ++y) {
                            for (int x = 0; x < img.Width; ++x) {
                                uint32_t v = Rgba(&img, x, y);
                                const uint8_t* q = &ref[(static_cast<size_t>(y) * img.Width + x) * 4];
                                int channels = alpha ? 4 : 3;
                                for (int c = 0; c < channels; ++c) {
                                    int mine = static_cast<int>((v >> (24 - 8 * c)) & 0xFF);
                                    int diff = std::abs(mine - q[c]);
                                    // Fully transparent pixels may carry any colour.
                                    if (alpha && q[3] == 0 && c < 3) diff = 0;
                                    worst = std::max(worst, diff);
                                    total += diff;
                                }
                            }
                        }
                        double mean = static_cast<double>(total) / (static_cast<double>(img.Width) * img.Height);
                        EXPECT_LE(worst, lossy ? 24 : 1) << "mean " << mean;
                        if (lossy) {
                            EXPECT_LE(mean, 3.0);
                        }
                        ++compared;
                    }
                }
                ReleaseRasterImage(&img);
                EXPECT_EQ(MemGetStats().blockCount, blocks);
            }
        }
        if (folder.corpus) {
            EXPECT_GT(decoded, 50);
            if (haveConvert) {
                EXPECT_GT(compared, 40);
            }
        } else {
            // tests/data holds only files the readers take; all but its one
            // DDS file (ImageMagick has no reading to compare) are compared.
            EXPECT_EQ(decoded, files);
            if (haveConvert) {
                EXPECT_EQ(compared, files - 1);
            }
        }
    }
}

}  // namespace
