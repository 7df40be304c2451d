// The public frame and 2D calls after InitLibrary on the software device:
// every drawing call against its expected picture in every blend mode, and
// the refusals of bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "tests/support/test_support.h"
#include "tests/whole/target_pixels.h"
#include "tests/whole/whole_fixture.h"

namespace {

// Draws onto a known background, reads the target back and compares it with a picture worked out
// here. Cases pairs each drawing call with a function that gives the colour it puts on a pixel,
// and BlendChannel then mixes that colour with the background the way the mode should. Drawing
// changes the target, so the background is painted again before each comparison that relies on it.
// Other tests check loading, targets, refusals, screenshots and frame pacing on a started library,
// and the last one calls the library before it is started. kArea is the side of the square that is
// painted and compared.
constexpr int kArea = 24;

// Differs from pixel to pixel, so a shifted or wrongly blended result shows. Pixel (5, 5) has red
// 55, green 205 and blue 115. Green would fall below 0 from y = 28, so kArea must not grow past
// 28.
uint32_t Background(int x, int y) {
    return static_cast<uint32_t>(x * 11 & 0xFF) << 16 | static_cast<uint32_t>(250 - y * 9) << 8 |
           static_cast<uint32_t>((x * y * 3 + 40) & 0xFF);
}

using wholetest::ReadTarget;

void PaintBackground() {
    // Drawing still waiting in the batch has to reach the surface before it is locked; otherwise
    // it could land on top of the fresh background.
    FlushDrawBatch();
    K_IDirect3DSurface9* s = wholetest::TargetSurfaceForTest();
    K_D3DLOCKED_RECT lr{};
    ASSERT_TRUE(s && !K_FAILED(s->LockRect(&lr, nullptr, 0)));
    // Pitch counts bytes, so the row offset is added to a byte pointer before the cast to pixels.
    // Only the square that is compared gets painted; the rest of the target keeps its contents.
    for (int y = 0; y < kArea; ++y)
        for (int x = 0; x < kArea; ++x)
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                0xFF000000u | Background(x, y);
    s->UnlockRect();
}

// ---------------------------------------------------------------- pictures
// A mask drawn as text, '#' for a covered pixel, from (0, 0).
using Mask = std::vector<std::string>;

bool Covered(const Mask& m, int x, int y) {
    // Anything beyond the end of a row or of the mask counts as not covered, so masks stop at
    // their last '#'. The row is checked before it is indexed, and x and y must not be negative.
    return y < static_cast<int>(m.size()) && x < static_cast<int>(m[y].size()) && m[y][x] == '#';
}

// A 4 x 3 graphic of distinct colours (a 24-bit BMP in memory, bottom row first).
uint32_t Texel(int u, int v) {
    // Valid for u from 0 to 3 and v from 0 to 2, where no channel leaves its byte: Texel(3, 2) has
    // red 220, green 60 and blue 80.
    return static_cast<uint32_t>(40 + 60 * u) << 16 | static_cast<uint32_t>(200 - 70 * v) << 8 |
           static_cast<uint32_t>(30 + 50 * ((u + v) % 4));
}
// The function is a parameter so that the alpha file test can build a second image of the same
// size from AlphaTexel.
std::string TexelBmp(uint32_t (*texel)(int, int) = Texel) { return krtest::Bmp24(4, 3, texel); }

// What a drawing call puts on a pixel before blending: no value when it
// leaves the pixel alone.
struct Source {
    bool covered;
    uint32_t colour;
};

// Each draw function is handed both a graphic and a colour and uses the one it needs. textured
// matters because two blend modes treat graphics and primitives differently.
struct DrawCase {
    const char* name;
    std::function<int(int graphic, unsigned int colour)> draw;
    std::function<Source(int x, int y)> source;  // colour given as 0xC86432 for primitives
    bool textured;
};

constexpr uint32_t kColour = 0xC86432;  // MakeScreenColour(200, 100, 50)

// The mask is captured by value, since the returned function is used after this call has ended.
std::function<Source(int, int)> Primitive(Mask mask) {
    return [mask](int x, int y) { return Source{Covered(mask, x, y), kColour}; };
}

// Texel lookup of a graphic placed by the inverse of its mapping (pixel
// centre to texel coordinates); outside the graphic the pixel is left alone.
std::function<Source(int, int)> Textured(std::function<void(float px, float py, float* u, float* v)> inverse) {
    // Works backwards from the pixel to the texel, sampling at the pixel's centre. For a graphic
    // drawn at (5, 2), pixel (5, 2) has its centre at (5.5, 2.5), which gives u = v = 0.5 and so
    // texel (0, 0); pixel (4, 2) gives u = -0.5 and stays untouched.
    return [inverse](int x, int y) {
        float u, v;
        inverse(x + 0.5f, y + 0.5f, &u, &v);
        if (u < 0 || v < 0 || u >= 4 || v >= 3) return Source{false, 0};
        return Source{true, Texel(static_cast<int>(std::floor(u)), static_cast<int>(std::floor(v)))};
    };
}

// The masks fix the edge rules. A line leaves out its end point: from (6, 4) to (2, 4) it covers x
// = 3 to 6. A filled rectangle takes its corners in either order and leaves out the right and
// bottom edges: (5, 4) and (1, 1) cover x = 1 to 4 and y = 1 to 3.
std::vector<DrawCase> Cases() {
    // The rotated cases put the graphic's centre, texel position (2, 1.5), on the given point.
    // With the quarter turn at scale 2 about (12, 10), pixel (12, 10) gives u = 0.25 + 2 = 2.25
    // and v = -0.25 + 1.5 = 1.25, so it shows texel (2, 1).
    return {
        {"point", [](int, unsigned c) { return DrawPoint(3, 2, c); }, Primitive({"", "", "...#"}), false},
        {"line shallow", [](int, unsigned c) { return DrawLine(1, 1, 7, 3, c); },
         Primitive({"", ".##", "...###", "......#"}), false},
        {"line steep backwards", [](int, unsigned c) { return DrawLine(2, 5, 1, 1, c); },
         Primitive({"", "", ".#", "..#", "..#", "..#"}), false},
        {"line steep with a tie", [](int, unsigned c) { return DrawLine(1, 1, 2, 5, c); },
         Primitive({"", ".#", ".#", "..#", "..#"}), false},
        {"line horizontal", [](int, unsigned c) { return DrawLine(6, 4, 2, 4, c); },
         Primitive({"", "", "", "", "...####"}), false},
        {"rect filled", [](int, unsigned c) { return DrawRect(5, 4, 1, 1, c, 1); },
         Primitive({"", ".####", ".####", ".####"}), false},
        {"rect outline", [](int, unsigned c) { return DrawRect(1, 1, 6, 6, c, 0); },
         Primitive({"", ".#####", ".#...#", ".#...#", ".#...#", ".#####"}), false},
        {"circle filled", [](int, unsigned c) { return DrawCircle(4, 4, 3, c, 1); },
         Primitive({"", "....#", "..#####", "..#####", ".#######", "..#####", "..#####", "....#"}), false},
        {"circle ring", [](int, unsigned c) { return DrawCircle(4, 4, 3, c, 0); },
         Primitive({"", "....#", "..##.##", "..#...#", ".#.....#", "..#...#", "..##.##", "....#"}), false},
        {"circle of radius 0", [](int, unsigned c) { return DrawCircle(2, 1, 0, c, 0); }, Primitive({"", "..#"}),
         false},
        {"triangle filled", [](int, unsigned c) { return DrawTriangle(1, 1, 7, 1, 1, 7, c, 1); },
         Primitive({"", ".######", ".#####", ".####", ".###", ".##", ".#"}), false},
        {"triangle edges", [](int, unsigned c) { return DrawTriangle(1, 1, 7, 1, 1, 7, c, 0); },
         Primitive({"", ".#######", ".#....#", ".#...#", ".#..#", ".#.#", ".##", ".#"}), false},
        {"graphic", [](int g, unsigned) { return DrawGraphic(5, 2, g, 0); },
         Textured([](float px, float py, float* u, float* v) {
             *u = px - 5;
             *v = py - 2;
         }),
         true},
        {"graphic stretched mirrored", [](int g, unsigned) { return DrawGraphicStretched(10, 2, 2, 8, g, 0); },
         Textured([](float px, float py, float* u, float* v) {
             *u = (10 - px) / 2;
             *v = (py - 2) / 2;
         }),
         true},
        {"graphic quad", [](int g, unsigned) { return DrawGraphicQuad(2, 2, 10, 2, 10, 8, 2, 8, g, 0); },
         Textured([](float px, float py, float* u, float* v) {
             *u = (px - 2) / 2;
             *v = (py - 2) / 2;
         }),
         true},
        {"graphic turned a quarter, scaled 2",
         [](int g, unsigned) { return DrawGraphicRotated(12, 10, 2.0f, 3.14159265f / 2, g, 0, 0); },
         Textured([](float px, float py, float* u, float* v) {
             // Clockwise on screen: the graphic's x axis points down.
             *u = (py - 10) / 2 + 2;
             *v = -(px - 12) / 2 + 1.5f;
         }),
         true},
        {"graphic flipped", [](int g, unsigned) { return DrawGraphicRotated(8, 8, 1.0f, 0.0f, g, 0, 1); },
         Textured([](float px, float py, float* u, float* v) {
             *u = 2 - (px - 8);
             *v = py - 8 + 1.5f;
         }),
         true},
    };
}

// param runs to 255 and enters the formulas as a fraction, so 128 is about 0.502. Modes whose
// formula has no such factor ignore it.
struct BlendCase {
    const char* name;
    int mode, param;
};

int Channel(uint32_t c, int shift) { return static_cast<int>(c >> shift & 0xFF); }

// The blend of one channel, as the device's factors give it.
double BlendChannel(int mode, int s, int d, double a, bool textured) {
    // For alpha at 128, a source of 200 over 100 gives 200 * 0.502 + 100 * 0.498, about 150.2. Add
    // and subtract stop at 255 and 0. Alpha inverted turns the source round for graphics only, and
    // multiply alpha fades a graphic towards white, so that a = 0 leaves the background, while a
    // primitive multiplies at full strength whatever param is.
    switch (mode) {
    case KRLIB_BLEND_NONE: return s;
    case KRLIB_BLEND_ALPHA: return s * a + d * (1 - a);
    case KRLIB_BLEND_ADD: return std::min(255.0, d + s * a);
    case KRLIB_BLEND_SUBTRACT: return std::max(0.0, d - s * a);
    case KRLIB_BLEND_MULTIPLY: return d * s / 255.0;
    case KRLIB_BLEND_INVERT: return s * (255 - d) / 255.0;
    case KRLIB_BLEND_KEEP_DESTINATION: return d;
    case KRLIB_BLEND_ALPHA_INVERTED: return (textured ? 255 - s : s) * a + d * (1 - a);
    case KRLIB_BLEND_MULTIPLY_ALPHA: return d * (textured ? s * a + 255 * (1 - a) : s) / 255.0;
    }
    return -1;
}

using Draw2D = wholetest::StartedLibraryTest;

TEST_F(Draw2D, EveryDrawingCallInEveryBlendModeGivesItsPicture) {
    const std::string bmp = TexelBmp();
    const int graphic = LoadGraphicFromMemory(bmp.data(), static_cast<int>(bmp.size()));
    ASSERT_GE(graphic, 0);
    const unsigned colour = MakeScreenColour(200, 100, 50);
    // The expected pictures of the primitives use kColour, so the library's packing has to agree
    // with it: 200, 100 and 50 are 0xC8, 0x64 and 0x32.
    ASSERT_EQ(colour, kColour);
    const BlendCase blends[] = {
        {"none", KRLIB_BLEND_NONE, 255},
        {"alpha", KRLIB_BLEND_ALPHA, 128},
        {"add", KRLIB_BLEND_ADD, 200},
        {"subtract", KRLIB_BLEND_SUBTRACT, 160},
        {"multiply", KRLIB_BLEND_MULTIPLY, 255},
        {"invert", KRLIB_BLEND_INVERT, 255},
        {"keep", KRLIB_BLEND_KEEP_DESTINATION, 255},
        {"alpha inverted", KRLIB_BLEND_ALPHA_INVERTED, 96},
        {"multiply alpha", KRLIB_BLEND_MULTIPLY_ALPHA, 100},
    };
    for (const DrawCase& dc : Cases()) {
        for (const BlendCase& bc : blends) {
            SCOPED_TRACE(std::string(dc.name) + " / " + bc.name);
            // Needed for each combination, because the formulas take the plain background as the
            // destination and the previous drawing has altered it.
            PaintBackground();
            ASSERT_EQ(SetBlendMode(bc.mode, bc.param), 0);
            ASSERT_EQ(dc.draw(graphic, colour), 0);
            // The mode stays set until it is changed, so it is put back for whatever is drawn
            // next.
            SetBlendMode(KRLIB_BLEND_NONE, 255);
            const std::vector<uint32_t> got = ReadTarget(kArea, kArea);
            // The loops below index the picture without further checks, so a short one has to end
            // the test here.
            ASSERT_EQ(got.size(), static_cast<size_t>(kArea * kArea));
            int wrong = 0;
            for (int y = 0; y < kArea; ++y)
                for (int x = 0; x < kArea; ++x) {
                    const uint32_t d = Background(x, y), g = got[y * kArea + x];
                    const Source s = dc.source(x, y);
                    for (int shift : {16, 8, 0}) {
                        const int gc = Channel(g, shift);
                        // Pixels outside the shape must still show the background, so a call that
                        // draws too much fails as surely as one that draws too little.
                        const double want = s.covered ? BlendChannel(bc.mode, Channel(s.colour, shift),
                                                                     Channel(d, shift), bc.param / 255.0, dc.textured)
                                                      : Channel(d, shift);
                        // One level of difference is allowed for rounding. wrong counts channels,
                        // not pixels, and only the first three are printed, which keeps a
                        // completely wrong picture from flooding the output.
                        if (std::fabs(gc - want) > 1.0 && ++wrong <= 3)
                            ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << shift << ": " << gc
                                          << ", expected " << want;
                    }
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// The alpha of the texel (u, v) in an "_a" file: its grey level.
uint32_t AlphaTexel(int u, int v) { return 0x010101u * static_cast<uint32_t>((u * 3 + v) * 255 / 11); }

TEST_F(Draw2D, AGraphicsAlphaFileBlendsItWhenDrawnTransparentWithoutABlendMode) {
    krtest::WriteFileBytes(path() + "/sprite.bmp", TexelBmp());
    // The alpha file has to exist before the graphic is loaded, since LoadGraphic is given only
    // the name of the colour file.
    krtest::WriteFileBytes(path() + "/sprite_a.bmp", TexelBmp(AlphaTexel));
    const int graphic = LoadGraphic("sprite.bmp");
    ASSERT_GE(graphic, 0);
    for (int transparent : {1, 0}) {
        SCOPED_TRACE(transparent);
        PaintBackground();
        ASSERT_EQ(DrawGraphic(2, 1, graphic, transparent), 0);
        const std::vector<uint32_t> got = ReadTarget(kArea, kArea);
        for (int v = 0; v < 3; ++v)
            for (int u = 0; u < 4; ++u) {
                // Without the transparent flag the alpha file must have no effect, which is the
                // same as an alpha of 1 everywhere.
                const double a = transparent ? (AlphaTexel(u, v) & 0xFF) / 255.0 : 1.0;
                for (int shift : {16, 8, 0}) {
                    const double want =
                        Channel(Texel(u, v), shift) * a + Channel(Background(u + 2, v + 1), shift) * (1 - a);
                    // The graphic starts at (2, 1), so texel (1, 0) lands on pixel (3, 1). Its
                    // alpha is 69/255, about 0.27, so red is 100 * 0.27 + 33 * 0.73, about 51.
                    EXPECT_NEAR(Channel(got[(v + 1) * kArea + u + 2], shift), want, 1.0) << u << ", " << v;
                }
            }
    }
}

TEST_F(Draw2D, EveryImageFormatLoadsFromAFileAndFromMemory) {
    const struct {
        const char* file;
        int width, height;
    } images[] = {
        {"bmp/bmpsuite/g/pal8.bmp", 127, 64},          {"png/pngsuite/basn2c08.png", 32, 32},
        {"png/pngsuite/basn6a08.png", 32, 32},         {"jpg/libjpeg-turbo/testorig.jpg", 227, 149},
        {"tga/pillow/200x32_rgb_bl_rle.tga", 200, 32}, {"dds/dxsdk/linear.dds", 16, 16},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.file);
        const std::string path = krtest::SourceDir() + "/tests/data/" + image.file;
        const int fromFile = LoadGraphic(path.c_str());
        ASSERT_GE(fromFile, 0);
        const std::string bytes = krtest::ReadFileBytes(path);
        // The same bytes go in without a file name, so the format has to be recognised from the
        // contents alone.
        const int fromMemory = LoadGraphicFromMemory(bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_GE(fromMemory, 0);
        for (int g : {fromFile, fromMemory}) {
            int w = 0, h = 0;
            ASSERT_EQ(GetGraphicSize(g, &w, &h), 0);
            EXPECT_EQ(w, image.width);
            EXPECT_EQ(h, image.height);
        }
        // Both give the same picture.
        ClearTargetScreen();
        ASSERT_EQ(DrawGraphic(0, 0, fromFile, 1), 0);
        const std::vector<uint32_t> a = ReadTarget(image.width, image.height);
        // Both pictures are drawn with transparency on. Without this second clear, the first one
        // would show through transparent pixels and could hide a difference.
        ClearTargetScreen();
        ASSERT_EQ(DrawGraphic(0, 0, fromMemory, 1), 0);
        EXPECT_EQ(ReadTarget(image.width, image.height), a);
        EXPECT_EQ(DeleteGraphic(fromFile), 0);
        EXPECT_EQ(DeleteGraphic(fromMemory), 0);
    }
}

TEST_F(Draw2D, BrightnessTintsPrimitivesAndGraphics) {
    const std::string bmp = TexelBmp();
    const int graphic = LoadGraphicFromMemory(bmp.data(), static_cast<int>(bmp.size()));
    ASSERT_GE(graphic, 0);
    // An out-of-range brightness is brought into range instead of being refused, so the call still
    // returns 0.
    ASSERT_EQ(SetBrightness(128, 255, -20), 0);  // blue clamps to 0
    ASSERT_EQ(DrawPoint(0, 0, MakeScreenColour(200, 100, 50)), 0);
    ASSERT_EQ(DrawGraphic(1, 0, graphic, 0), 0);
    // Pixel 0 holds the point and pixel 1 the graphic's texel (0, 0), so one short row checks both
    // kinds of drawing.
    const std::vector<uint32_t> got = ReadTarget(2, 1);
    // Red at 128/255 of its brightness (rounded the device's way), green whole, blue none.
    EXPECT_TRUE(krtest::PicturesMatch({got[0]}, {0x646400u}));
    const uint32_t t = Texel(0, 0);
    // Texel (0, 0) has red 40, which becomes about 20.1; its green of 200 must come through
    // unchanged.
    EXPECT_NEAR(Channel(got[1], 16), Channel(t, 16) * 128 / 255.0, 1.0);
    EXPECT_EQ(Channel(got[1], 8), Channel(t, 8));
    EXPECT_EQ(Channel(got[1], 0), 0);
}

TEST_F(Draw2D, DrawingKeepsToTheTargetAndClearFillsItWithTheBackground) {
    // A drawable graphic as the target: drawing lands in it, not on the screen.
    const int canvas = MakeGraphic(8, 8, 0);
    ASSERT_GE(canvas, 0);
    int w = 0, h = 0;
    ASSERT_EQ(GetGraphicSize(canvas, &w, &h), 0);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 8);
    ASSERT_EQ(SetBackgroundColour(10, 20, 30), 0);
    ASSERT_EQ(ClearTargetScreen(), 0);
    // The screen was cleared before the switch. From here until SCREEN_BACK is selected again,
    // clearing and drawing must touch only the canvas.
    ASSERT_EQ(SelectTargetScreen(canvas), 0);
    ASSERT_EQ(ClearTargetScreen(), 0);
    ASSERT_EQ(DrawRect(0, 0, 8, 8, MakeScreenColour(255, 0, 0), 1), 0);
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    // 10, 20 and 30 are 0x0A, 0x14 and 0x1E: the screen still shows its background, so the red
    // rectangle did not land there.
    EXPECT_EQ(ReadTarget(1, 1)[0], 0x0A141Eu);
    // The canvas drawn back onto the screen shows its red.
    ASSERT_EQ(DrawGraphicStretched(0, 0, 4, 4, canvas, 0), 0);
    // Index 15 is pixel (3, 3), the last of the 4 x 4 area, so the shrunken canvas has to fill it
    // to the corner.
    EXPECT_EQ(ReadTarget(4, 4)[15], 0xFF0000u);
    // A sprite-sheet cell, cut at the sheet's edge.
    const int cell = DeriveGraphic(canvas, 6, 6, 4, 4);
    ASSERT_GE(cell, 0);
    ASSERT_EQ(GetGraphicSize(cell, &w, &h), 0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(DeleteGraphic(cell), 0);
    // A handle is finished after its first deletion, so using it again is refused.
    EXPECT_EQ(DeleteGraphic(cell), -1);
}

TEST_F(Draw2D, BadArgumentsAreRefusedWithALogLine) {
    // Each call has to return -1 and leave logText somewhere in the log. The two draw and size
    // messages show the handle in hexadecimal: 99 appears as 63 and -1 as ffffffff.
    struct Refusal {
        const char* what;
        std::function<int()> call;
        const char* logText;
    } refusals[] = {
        {"unknown blend mode", [] { return SetBlendMode(12, 255); }, "SetBlendMode: ブレンドモード 12"},
        {"negative blend mode", [] { return SetBlendMode(-1, 255); }, "SetBlendMode: ブレンドモード -1"},
        {"unknown filter", [] { return SetTextureFilter(3); }, "SetTextureFilter: フィルタモード 3"},
        {"target that is no graphic", [] { return SelectTargetScreen(12345); }, "SelectTargetScreen:"},
        {"graphic that is no target",
         [] {
             // A loaded image is a valid graphic but cannot be drawn into, which is a different
             // refusal from the unknown handle in the entry above.
             const std::string bmp = TexelBmp();
             return SelectTargetScreen(LoadGraphicFromMemory(bmp.data(), static_cast<int>(bmp.size())));
         },
         "は描画先にできるグラフィックハンドルではありません"},
        {"missing file", [] { return LoadGraphic("no such file.png"); }, "LoadGraphic: 画像ファイル no such file.png"},
        {"no path", [] { return LoadGraphic(nullptr); }, "LoadGraphic: ファイル名が指定されていません"},
        {"memory that is no image", [] { return LoadGraphicFromMemory("abcdefgh", 8); }, "LoadGraphicFromMemory:"},
        {"empty memory", [] { return LoadGraphicFromMemory("", 0); }, "LoadGraphicFromMemory:"},
        {"graphic of no size", [] { return MakeGraphic(0, 10, 0); }, "MakeGraphic: 0 x 10"},
        {"alpha flag 2", [] { return MakeGraphic(4, 4, 2); }, "MakeGraphic: 4 x 4 (アルファ 2)"},
        {"draw of a bad handle", [] { return DrawGraphic(0, 0, 99, 0); }, "DrawGraphic: 63 はグラフィックハンドル"},
        {"size of a bad handle", [] { return GetGraphicSize(-1, nullptr, nullptr); }, "GetGraphicSize: ffffffff"},
        {"cell outside", [] { return DeriveGraphic(MakeGraphic(4, 4, 0), 4, 0, 1, 1); },
         "DeriveGraphic: 矩形 (4, 0) 1 x 1"},
        {"negative radius", [] { return DrawCircle(5, 5, -1, 0, 1); }, "DrawCircle: 半径 -1"},
        {"frame rate", [] { return SetFrameRateLimit(-5); }, "SetFrameRateLimit: -5"},
        {"vsync 2", [] { return SetVSyncWait(2); }, "SetVSyncWait: 2"},
        {"negative wait", [] { return WaitMilliseconds(-1); }, "WaitMilliseconds: 待ち時間 -1"},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(r.call(), -1) << r.what;
        EXPECT_TRUE(LogHas(r.logText)) << r.what;
    }
    // Refused settings leave the current ones in place.
    EXPECT_EQ(g_DrawSettings.blendMode, KRLIB_BLEND_NONE);
    EXPECT_EQ(g_DrawSettings.filterMode, KRLIB_FILTER_POINT);
}

TEST_F(Draw2D, AnEmptyDrawingAreaDrawsNothingAndIsNoFailure) {
    PaintBackground();
    // Left and right are both 3, so the area has no width although it has a height.
    SetClipArea(3, 3, 3, 9);
    EXPECT_EQ(DrawRect(0, 0, 10, 10, MakeScreenColour(255, 255, 255), 1), 0);
    EXPECT_EQ(DrawLine(0, 0, 10, 10, MakeScreenColour(255, 255, 255)), 0);
    SetClipArea(0, 0, 640, 480);
    // Pixel (5, 5) lies inside the rectangle and on the line, so it would have changed if either
    // call had drawn. The full clip area is set again before this.
    EXPECT_EQ(ReadTarget(kArea, kArea)[5 * kArea + 5], Background(5, 5));
}

// ---------------------------------------------------------------- screenshots
// The pixels of a 24-bit bottom-up BMP as 0xRRGGBB rows top to bottom.
std::vector<uint32_t> ReadBmp24(const std::string& bytes, int* w, int* h) {
    // Reads n bytes with the lowest first. Each goes through uint8_t because a plain char of 0x80
    // or more may be negative and would then fill the upper bits with ones.
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
        return v;
    };
    std::vector<uint32_t> out;
    // 54 bytes are the 14-byte file header and the 40-byte info header. The size is tested first,
    // so the reads after it stay inside the data. On this return w and h are left as they were.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || le(28, 2) != 24) return out;
    *w = static_cast<int>(le(18, 4));
    *h = static_cast<int>(le(22, 4));
    // Rows are padded to a multiple of 4 bytes: 20 pixels take 60 bytes and need none, while 21
    // take 63 and are rounded up to 64.
    const size_t row = (static_cast<size_t>(*w) * 3 + 3) & ~size_t{3}, start = le(10, 4);
    if (bytes.size() < start + row * *h) return {};
    for (int y = 0; y < *h; ++y)
        for (int x = 0; x < *w; ++x) {
            // The bottom row is stored first, so y = 0 is read from row h - 1. Within a pixel the
            // bytes run blue, green, red, hence red at offset 2.
            const size_t at = start + (*h - 1 - y) * row + x * 3;
            out.push_back(le(at + 2, 1) << 16 | le(at + 1, 1) << 8 | le(at, 1));
        }
    return out;
}

TEST_F(Draw2D, SaveScreenImageWritesTheTargetsPixelsAsPngOrBmp) {
    PaintBackground();
    ASSERT_EQ(DrawRect(2, 3, 9, 7, MakeScreenColour(255, 0, 128), 1), 0);
    // Taken before saving, as the reference for both files. The rectangle drawn above has its
    // corner inside the saved area, so the files must show its edges in the right place.
    const std::vector<uint32_t> screen = ReadTarget(kArea, kArea);
    // Right and bottom are exclusive: 21 - 1 = 20 pixels across and 12 - 2 = 10 down. The second
    // call shows that an extension in capitals is accepted.
    ASSERT_EQ(SaveScreenImage("part.png", 1, 2, 21, 12), 0);
    ASSERT_EQ(SaveScreenImage("PART.BMP", 1, 2, 21, 12), 0);
    std::vector<uint32_t> png;
    int w = 0, h = 0;
    ASSERT_TRUE(krtest::ReadPngRgb(path() + "/part.png", &png, &w, &h));
    ASSERT_EQ(w, 20);
    ASSERT_EQ(h, 10);
    int bw = 0, bh = 0;
    const std::vector<uint32_t> bmp = ReadBmp24(krtest::ReadFileBytes(path() + "/PART.BMP"), &bw, &bh);
    ASSERT_EQ(bw, 20);
    ASSERT_EQ(bh, 10);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The saved area starts at (1, 2), so pixel (0, 0) of the file is pixel (1, 2) of the
            // screen.
            ASSERT_EQ(png[y * w + x], screen[(y + 2) * kArea + x + 1]) << x << ", " << y;
            ASSERT_EQ(bmp[y * w + x], screen[(y + 2) * kArea + x + 1]) << x << ", " << y;
        }
    // A drawable graphic as the target is saved from that graphic.
    const int canvas = MakeGraphic(16, 8, 0);
    ASSERT_EQ(SelectTargetScreen(canvas), 0);
    ASSERT_EQ(DrawRect(0, 0, 16, 8, MakeScreenColour(0, 255, 0), 1), 0);
    ASSERT_EQ(SaveScreenImage("canvas.png", 0, 0, 16, 8), 0);
    ASSERT_TRUE(krtest::ReadPngRgb(path() + "/canvas.png", &png, &w, &h));
    EXPECT_EQ(w, 16);
    EXPECT_EQ(png[5 * 16 + 9], 0x00FF00u);
    // Refusals: the extension, a rectangle outside the target or empty.
    EXPECT_EQ(SaveScreenImage("shot.jpg", 0, 0, 8, 8), -1);
    // The canvas is still the target and is 16 pixels wide, so 17 is one too many. The next call
    // has equal left and right edges and so an empty area.
    EXPECT_EQ(SaveScreenImage("shot.png", 0, 0, 17, 8), -1);
    EXPECT_EQ(SaveScreenImage("shot.png", 4, 4, 4, 8), -1);
    EXPECT_EQ(SaveScreenImage("no such folder/shot.png", 0, 0, 4, 4), -1);
    EXPECT_TRUE(LogHas("SaveScreenImage: shot.jpg の拡張子は .png か .bmp にしてください"));
    EXPECT_TRUE(LogHas("SaveScreenImage: 範囲 (0, 0) - (17, 8) が描画先 (16 x 8) の中にありません"));
    EXPECT_TRUE(LogHas("SaveScreenImage: ファイル no such folder/shot.png に書き込めませんでした"));
}

// ---------------------------------------------------------------- clock and frame pacing
TEST_F(Draw2D, TheClockRunsFromInitLibraryAndPresentsArePacedByTheLimit) {
    const long long start = GetMicroseconds();
    EXPECT_GE(start, 0);
    EXPECT_LT(start, 60LL * 1000 * 1000);  // counted from this test's InitLibrary
    ASSERT_EQ(WaitMilliseconds(30), 0);
    const long long waited = GetMicroseconds() - start;
    EXPECT_GE(waited, 30000);
    // Dividing cuts off part of a millisecond, which cannot break the test: a start at 1999 us
    // counts as 1 ms, and 30 ms later the clock shows at least 31.
    EXPECT_GE(GetMilliseconds(), static_cast<int>(start / 1000) + 30);

    // Waiting for the display would slow the frames as well, so it is turned off to leave the
    // pacing to the limit alone.
    ASSERT_EQ(SetVSyncWait(0), 0);
    ASSERT_EQ(SetFrameRateLimit(50), 0);  // 20 ms a frame
    ASSERT_EQ(PresentScreen(), 0);
    // Timing starts after one present, so that the intervals measured lie between paced frames and
    // leave out whatever the first one costs.
    const long long first = GetMicroseconds();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(PresentScreen(), 0);
    // Five more frames take five periods; the limiter keeps an even pace, so
    // when a busy machine returned the first one late the others catch up:
    // allow one period for that.
    EXPECT_GE(GetMicroseconds() - first, 4 * 20000);
    // A limit kept across EndLibrary and InitLibrary (whose clock starts
    // again at 0) paces the new run at once, without waiting out the old one.
    ASSERT_EQ(SetFrameRateLimit(1), 0);
    ASSERT_EQ(PresentScreen(), 0);
    ASSERT_EQ(PresentScreen(), 0);  // due a second after the first
    EndLibrary();
    ASSERT_EQ(InitLibrary(), 0);
    // Selects the back screen again, since the restarted library has to draw and present there.
    ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
    const long long restarted = GetMicroseconds();
    ASSERT_EQ(PresentScreen(), 0);
    // Half of the one-second period: a due time carried over from the old run, whose clock was
    // already ahead, would hold this frame back longer.
    EXPECT_LT(GetMicroseconds() - restarted, 500000);
    // The limit outlives EndLibrary, as this test relies on, so it is removed here to keep later
    // tests in the same process from being slowed to one frame a second.
    ASSERT_EQ(SetFrameRateLimit(0), 0);
}

}  // namespace

// A plain TEST, because the fixture of the others starts the library and these calls have to come
// before that.
TEST(Draw2DBeforeInit, CallsBeforeInitLibraryAreRefused) {
    // Times from a running library start at 0, so -1 cannot be mistaken for one.
    EXPECT_EQ(GetMilliseconds(), -1);
    EXPECT_EQ(GetMicroseconds(), -1);
    EXPECT_EQ(WaitMilliseconds(1), -1);
    EXPECT_EQ(ClearTargetScreen(), -1);
    EXPECT_EQ(PresentScreen(), -1);
    EXPECT_EQ(SelectTargetScreen(SCREEN_BACK), -1);
    // The file need not exist: the call has to be refused either way.
    EXPECT_EQ(LoadGraphic("x.png"), -1);
    EXPECT_EQ(DrawLine(0, 0, 1, 1, 0), -1);
    EXPECT_EQ(DrawText(0, 0, "a", 0), -1);
}
