// Pixel formats, colour codes, single pixels and the in-place operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image.h"
#include "tests/image/mask_format.h"

namespace {

using imagetest::Mask;

// Each case builds a format from depth and masks alone and checks every derived field. A channel's
// width is its first unbroken run of ones and its shift is the position of that run's lowest bit;
// a zero mask gives 0 for both. The pad is whatever the depth covers and no mask claims: at 16
// bits, 0x7C00, 0x3E0 and 0x1F cover bits 0 to 14, which leaves 0x8000, shift 15, width 1.
TEST(ImagePixelFormat, MaskFormatWidthsShiftsAndPad) {
    struct Case {
        int depth;
        uint32_t r, g, b, a;
        int rb, gb, bb, ab, rs, gs, bs, as;
        uint32_t pad;
        int padShift, padBits;
    };
    const Case cases[] = {
        {16, 0x7C00, 0x3E0, 0x1F, 0x8000, 5, 5, 5, 1, 10, 5, 0, 15, 0, 0, 0},
        {16, 0x7C00, 0x3E0, 0x1F, 0, 5, 5, 5, 0, 10, 5, 0, 0, 0x8000, 15, 1},
        {32, 0xFF0000, 0xFF00, 0xFF, 0, 8, 8, 8, 0, 16, 8, 0, 0, 0xFF000000u, 24, 8},
        {16, 0xF800, 0x7E0, 0x1F, 0, 5, 6, 5, 0, 11, 5, 0, 0, 0, 0, 0},
        {32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000u, 10, 10, 10, 2, 0, 10, 20, 30, 0, 0, 0},
        // A gap above the first run is not counted in the width.
        {16, 0x0F0F, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xF0F0, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.r << "/" << c.g << "/" << c.b << "/" << c.a);
        PixelFormat f = Mask(c.depth, c.r, c.g, c.b, c.a);
        EXPECT_EQ(f.PixelBytes, c.depth / 8);
        EXPECT_EQ(f.RedBits, c.rb);
        EXPECT_EQ(f.GreenBits, c.gb);
        EXPECT_EQ(f.BlueBits, c.bb);
        EXPECT_EQ(f.AlphaBits, c.ab);
        EXPECT_EQ(f.RedShift, c.rs);
        EXPECT_EQ(f.GreenShift, c.gs);
        EXPECT_EQ(f.BlueShift, c.bs);
        EXPECT_EQ(f.AlphaShift, c.as);
        EXPECT_EQ(f.PadMask, c.pad);
        EXPECT_EQ(f.PadShift, c.padShift);
        EXPECT_EQ(f.PadBits, c.padBits);
    }
}

// One format passes through all four makers without being reset, so the order matters: each check
// also shows what earlier calls left behind. The values 99, 5 and 3 are markers that a maker
// either keeps or overwrites.
TEST(ImagePixelFormat, StandardMakersKeepWhatTheyDoNotOwn) {
    PixelFormat f;
    std::memset(&f, 0, sizeof(f));
    f.Palette[7].Red = 99;
    f.PadShift = 5;
    f.Compression = 3;
    MakePaletteFormat(&f);
    EXPECT_EQ(f.Palette[7].Red, 99);
    EXPECT_EQ(f.PadShift, 5);
    EXPECT_EQ(f.Compression, 0u);
    EXPECT_EQ(f.PadMask, 0xFF000000u);
    MakeArgb8Format(&f);
    EXPECT_EQ(f.PadMask, 0u);
    EXPECT_EQ(f.AlphaMask, 0xFF000000u);
    // PadShift still holds the marker because this maker sets PadMask to 0 and leaves the shift
    // alone. A reader of the format has to look at PadMask before relying on PadShift.
    EXPECT_EQ(f.PadShift, 5);
    MakeXrgb8Format(&f);
    EXPECT_EQ(f.AlphaBits, 0);
    EXPECT_EQ(f.PadShift, 24);
    EXPECT_EQ(f.PadBits, 8);
    // Grey is a palette format whose entry i is (i, i, i), so unlike the plain palette maker it
    // must overwrite the marker in entry 7.
    MakeGreyFormat(&f);
    EXPECT_EQ(f.Palette[7].Red, 7);
    EXPECT_EQ(f.Palette[200].Blue, 200);
    EXPECT_EQ(f.Palette[200].Reserved, 0);
}

// UpdatePadMask is for callers that change the alpha fields after the format is made. With alpha
// gone, bit 15 belongs to no channel and joins the pad.
TEST(ImagePixelFormat, UpdatePadMask) {
    PixelFormat f = Mask(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
    f.AlphaBits = 0;
    f.AlphaMask = 0;
    UpdatePadMask(&f);
    EXPECT_EQ(f.PadMask, 0x8000u);
    EXPECT_EQ(f.PadShift, 0);  // left as it was
    // AlphaMask stays 0 here and the pad still becomes 0, so a nonzero AlphaBits is enough to take
    // the bit out of the pad.
    f.AlphaBits = 1;
    UpdatePadMask(&f);
    EXPECT_EQ(f.PadMask, 0u);
}

// Packing keeps the top bits of each 8-bit channel and moves them to the channel's shift. For
// 5-6-5, 0x87 >> 3 is 16, 0x47 >> 2 is 17 and 0x0F >> 3 is 1, so the code is 0x8000 + 0x220 + 1 =
// 0x8221.
TEST(ImageColourCodes, PackColor) {
    PixelFormat x8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0);
    PixelFormat a8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    PixelFormat x555 = Mask(16, 0x7C00, 0x3E0, 0x1F, 0);
    PixelFormat a555 = Mask(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
    PixelFormat r565 = Mask(16, 0xF800, 0x7E0, 0x1F, 0);
    struct Case {
        const PixelFormat* f;
        int r, g, b, a;
        uint32_t code;
    };
    const Case cases[] = {
        {&x8, 1, 2, 3, 77, 0xFF010203u},  // pad bits come out as ones
        {&a8, 1, 2, 3, 0x80, 0x80010203u},
        {&x555, 255, 255, 255, 0, 0xFFFFu},  // pad bit set
        {&a555, 255, 255, 255, 0, 0x7FFFu},
        {&a555, 0, 0, 0, 255, 0x8000u},
        {&r565, 0x87, 0x47, 0x0F, 0, 0x8221u},           // low bits truncated
        {&a8, 0x1FF, 0x100, 0x2AB, 0x101, 0x01FF00ABu},  // inputs cut to 8 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackColor(c.f, c.r, c.g, c.b, c.a), c.code) << std::hex << c.code;
    }
}

TEST(ImageColourCodes, PackColorPicksNearestPaletteEntryLowestFirst) {
    PixelFormat grey;
    std::memset(&grey, 0, sizeof(grey));
    MakeGreyFormat(&grey);
    EXPECT_EQ(PackColor(&grey, 10, 10, 10, 0), 10u);
    // No grey matches exactly. Entry 11 is off by 1, 0 and 1, while entries 10 and 12 are each off
    // by 0, 1 and 2.
    EXPECT_EQ(PackColor(&grey, 10, 11, 12, 0), 11u);

    PixelFormat pal;
    std::memset(&pal, 0, sizeof(pal));
    MakePaletteFormat(&pal);  // every entry black
    // Palette entries are initialised in the order blue, green, red, reserved, so this is a red of
    // 200.
    pal.Palette[5] = {0, 0, 200, 0};
    pal.Palette[9] = {0, 0, 200, 0};
    EXPECT_EQ(PackColor(&pal, 190, 0, 0, 0), 5u);  // equal entries: the lower index
    // Red 20 is 20 away from black and 180 away from entries 5 and 9. All the black entries tie,
    // and index 0 wins.
    EXPECT_EQ(PackColor(&pal, 20, 0, 0, 0), 0u);
}

// Unpacking scales a narrow channel to the full range as value * 255 / maximum, rounding down:
// green 32 of 63 gives 129 and blue 16 of 31 gives 131. A 4-bit channel has 255 / 15 = 17 as its
// exact factor. A format without alpha reports alpha 0.
TEST(ImageColourCodes, UnpackColor) {
    PixelFormat r565 = Mask(16, 0xF800, 0x7E0, 0x1F, 0);
    PixelFormat a4 = Mask(16, 0xF00, 0xF0, 0xF, 0xF000);
    PixelFormat a1x8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0x1000000);
    PixelFormat a8 = Mask(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u);
    struct Case {
        const PixelFormat* f;
        uint32_t code;
        int r, g, b, a;
    };
    const Case cases[] = {
        {&r565, 0xF800, 255, 0, 0, 0},
        {&r565, 0x0410, 0, 32 * 255 / 63, 16 * 255 / 31, 0},
        {&a4, 0x8421, 4 * 17, 2 * 17, 1 * 17, 8 * 17},
        {&a1x8, 0x01123456, 0x12, 0x34, 0x56, 255},  // 8-bit colours, scaled 1-bit alpha
        {&a8, 0x7F123456, 0x12, 0x34, 0x56, 0x7F},
    };
    for (const Case& c : cases) {
        // Starting from -1, which no channel can yield, exposes an output that the call failed to
        // write.
        int r = -1, g = -1, b = -1, a = -1;
        UnpackColor(c.f, c.code, &r, &g, &b, &a);
        EXPECT_EQ(r, c.r) << std::hex << c.code;
        EXPECT_EQ(g, c.g) << std::hex << c.code;
        EXPECT_EQ(b, c.b) << std::hex << c.code;
        EXPECT_EQ(a, c.a) << std::hex << c.code;
    }
    int g = -1;
    // Callers may pass null for channels they do not want; the others are still written.
    EXPECT_EQ(UnpackColor(&r565, 0x07E0, nullptr, &g, nullptr, nullptr), 0);
    EXPECT_EQ(g, 255);
}

// Owns a raster image for the length of a test, so a failed ASSERT that leaves early still
// releases the pixels. The zero fill is needed because the destructor also runs when no image was
// ever created.
struct Image {
    RasterImage img;
    Image() { std::memset(&img, 0, sizeof(img)); }
    ~Image() { ReleaseRasterImage(&img); }
};

TEST(ImageRaster, CreateAlignsPitchAndReleaseClears) {
    Image a;
    PixelFormat f = Mask(24, 0xFF0000, 0xFF00, 0xFF, 0);
    ASSERT_EQ(CreateRasterImage(5, 3, &f, &a.img), 0);
    // Five 3-byte pixels take 15 bytes, and the row is rounded up to a multiple of 4. The 3-pixel,
    // 4-byte image below needs no rounding and keeps 12.
    EXPECT_EQ(a.img.Pitch, 16);
    EXPECT_NE(a.img.Pixels, nullptr);
    EXPECT_EQ(a.img.MipCount, 0);
    // The holder releases this image again at the end of the test, so release has to accept an
    // image it has already cleared.
    ReleaseRasterImage(&a.img);
    EXPECT_EQ(a.img.Pixels, nullptr);
    EXPECT_EQ(a.img.Width, 0);
    EXPECT_EQ(a.img.Format.BitDepth, 0);
    Image b;
    b.img.Format.Palette[3].Green = 44;
    ASSERT_EQ(CreateArgb8RasterImage(3, 2, &b.img), 0);
    EXPECT_EQ(b.img.Pitch, 12);
    EXPECT_EQ(b.img.Format.AlphaMask, 0xFF000000u);
    EXPECT_EQ(b.img.Format.Palette[3].Green, 44);
}

TEST(ImageRaster, PixelAccessAndBounds) {
    Image a;
    ASSERT_EQ(CreateXrgb8RasterImage(4, 4, &a.img), 0);
    EXPECT_EQ(SetRasterPixel(&a.img, 1, 2, 10, 20, 30, 0), 0);
    EXPECT_EQ(GetPixelArgbCode(&a.img, 1, 2), 0x000A141Eu);  // no alpha channel: top byte 0
    int r, g, b, al;
    EXPECT_EQ(GetRasterPixel(&a.img, 1, 2, &r, &g, &b, &al), 0);
    EXPECT_EQ(r, 10);
    EXPECT_EQ(g, 20);
    EXPECT_EQ(b, 30);
    // Valid coordinates run from 0 to size - 1, so x = 4 in a 4-wide image is already outside.
    // Reads and writes both report this with -1.
    EXPECT_EQ(GetRasterPixel(&a.img, -1, 0, &r, &g, &b, &al), -1);
    EXPECT_EQ(GetRasterPixel(&a.img, 4, 0, &r, &g, &b, &al), -1);
    EXPECT_EQ(SetRasterPixel(&a.img, 0, 4, 1, 1, 1, 1), -1);

    // 5-bit channels are left-aligned without replication.
    Image c;
    PixelFormat f = Mask(16, 0x7C00, 0x3E0, 0x1F, 0x8000);
    ASSERT_EQ(CreateRasterImage(2, 1, &f, &c.img), 0);
    SetRasterPixel(&c.img, 0, 0, 255, 255, 255, 255);
    // Full 5-bit channels give 31 << 3 = 0xF8 here, where UnpackColor would scale them to 255. The
    // single alpha bit likewise becomes 0x80, so the two routes are not interchangeable.
    EXPECT_EQ(GetPixelArgbCode(&c.img, 0, 0), 0x80F8F8F8u);
    SetRasterPixel(&c.img, 1, 0, 255, 0, 0, 0);
    EXPECT_EQ(GetPixelArgbCode(&c.img, 1, 0), 0x00F80000u);

    // Palette pixels report their entry, reserved byte as alpha.
    Image p;
    PixelFormat pf;
    std::memset(&pf, 0, sizeof(pf));
    MakePaletteFormat(&pf);
    pf.Palette[1] = {3, 2, 1, 9};
    ASSERT_EQ(CreateRasterImage(1, 1, &pf, &p.img), 0);
    SetRasterPixel(&p.img, 0, 0, 1, 2, 3, 0);
    EXPECT_EQ(static_cast<uint8_t*>(p.img.Pixels)[0], 1);
    // The top byte is 0 although the entry's reserved byte is 9; GetRasterPixel is the call that
    // returns it.
    EXPECT_EQ(GetPixelArgbCode(&p.img, 0, 0), 0x00010203u);
    GetRasterPixel(&p.img, 0, 0, &r, &g, &b, &al);
    EXPECT_EQ(al, 9);
}

// Copies the pixels without the padding at the end of each row, so tests can index by width *
// bytes per pixel whatever the pitch. A 3 x 3 image of 3-byte pixels has a pitch of 12 but yields
// 27 bytes.
std::vector<uint8_t> Bytes(const RasterImage& img) {
    std::vector<uint8_t> out;
    for (int y = 0; y < img.Height; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(img.Pixels) + y * img.Pitch;
        out.insert(out.end(), row, row + img.Width * img.Format.PixelBytes);
    }
    return out;
}

// Runs the in-place operations at every pixel size from 1 to 4 bytes, each on the result of the
// one before, which is why a snapshot is taken after every step. The odd 3 x 3 size gives a middle
// row and column that must be handled within themselves.
TEST(ImageRaster, MirrorTurnAndClear) {
    for (int bytes = 1; bytes <= 4; ++bytes) {
        SCOPED_TRACE(bytes);
        Image a;
        PixelFormat f = bytes == 1 ? Mask(8, 0xE0, 0x1C, 0x3, 0) : Mask(bytes * 8, 0xFF, 0, 0, 0);
        ASSERT_EQ(CreateRasterImage(3, 3, &f, &a.img), 0);
        // Rows are at most 12 bytes, so y * 16 + x is different for every byte and a misplaced one
        // cannot go unnoticed.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3 * bytes; ++x)
                static_cast<uint8_t*>(a.img.Pixels)[y * a.img.Pitch + x] = static_cast<uint8_t>(y * 16 + x);
        std::vector<uint8_t> before = Bytes(a.img);
        ASSERT_EQ(TurnRasterImage(&a.img), 0);
        std::vector<uint8_t> turned = Bytes(a.img);
        const int row = 3 * bytes;
        // A half turn: every pixel, the middle row's too, goes to the opposite place.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                for (int k = 0; k < bytes; ++k)
                    EXPECT_EQ(turned[y * row + x * bytes + k], before[(2 - y) * row + (2 - x) * bytes + k])
                        << x << "," << y;
        ASSERT_EQ(MirrorRasterImage(&a.img), 0);
        std::vector<uint8_t> mirrored = Bytes(a.img);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                for (int k = 0; k < bytes; ++k)
                    EXPECT_EQ(mirrored[y * row + x * bytes + k], turned[y * row + (2 - x) * bytes + k]);
        // The rectangle covers columns 1 and 2 of row 1. With 2-byte pixels, that row keeps its
        // first 2 bytes and the other 4 become 0.
        ClearRasterRect(&a.img, 1, 1, 2, 1);
        std::vector<uint8_t> cleared = Bytes(a.img);
        for (int x = 0; x < 3 * bytes; ++x) EXPECT_EQ(cleared[row + x], x < bytes ? mirrored[row + x] : 0);
    }
    Image empty;
    EXPECT_EQ(MirrorRasterImage(&empty.img), -1);
    Image dxt;
    dxt.img.Format.Compression = 1;
    EXPECT_EQ(TurnRasterImage(&dxt.img), -1);
}

TEST(ImageSoftImages, DeleteValidatesAndDeleteAllFreesEverything) {
    // The block count is taken before anything is created, so the final comparison covers both the
    // single delete and the bulk one.
    MemStats before = MemGetStats();
    RasterImage img;
    std::memset(&img, 0, sizeof(img));
    ASSERT_EQ(CreateXrgb8RasterImage(2, 2, &img), 0);
    Handle a = AddSoftImage(&img);
    ASSERT_GE(a, 0);
    EXPECT_EQ(img.Pixels, nullptr);  // ownership moved into the table
    EXPECT_EQ(HandleTypeOf(a), HTYPE_SOFTIMAGE);
    ASSERT_NE(GetSoftImage(a), nullptr);
    EXPECT_EQ(GetSoftImage(a)->Width, 2);

    EXPECT_EQ(DeleteSoftImage(-1), -1);
    EXPECT_EQ(DeleteSoftImage(0), -1);
    // Each of these handles differs from the live one in a single part: type, check value or
    // index. The modulo keeps the altered check value within 0 to 2047. All must be refused
    // without touching the real image, which the next delete proves is still there.
    EXPECT_EQ(DeleteSoftImage(MakeHandle(HTYPE_GRAPH, HandleCheckOf(a), HandleIndexOf(a))), -1);
    EXPECT_EQ(DeleteSoftImage(MakeHandle(HTYPE_SOFTIMAGE, (HandleCheckOf(a) + 1) % 2048, HandleIndexOf(a))), -1);
    EXPECT_EQ(DeleteSoftImage(MakeHandle(HTYPE_SOFTIMAGE, HandleCheckOf(a), 9000)), -1);
    EXPECT_EQ(DeleteSoftImage(a), 0);
    // A handle stops being valid once its image is deleted, so a second delete is an error.
    EXPECT_EQ(DeleteSoftImage(a), -1);

    // The same local image can be reused on each pass because AddSoftImage empties it when it
    // takes the pixels.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CreateXrgb8RasterImage(4, 4, &img), 0);
        ASSERT_GE(AddSoftImage(&img), 0);
    }
    EXPECT_EQ(DeleteAllSoftImages(), 0);
    MemStats after = MemGetStats();
    EXPECT_EQ(after.blockCount, before.blockCount);
}

}  // namespace
