// The model texture loader on the software device: missing files, alpha
// files, power-of-two scaling, the file-function hook, bump maps, the
// 180-degree turn and bad images, read back from the device textures.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "image/image.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "model/read_model.h"
#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "tests/graphics/graphics_fixture.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

// Loads textures with the graphics and model systems running and compares texels read back from
// the device textures. A test writes images to a scratch folder and then takes one of two ways:
// LoadQuad loads a whole X model that names the image, while Load passes a bare texture record to
// MV1LoadTexture. In the first case the test deletes the model, in the second the Loaded object
// frees what the loader kept. Graphics must start before the model system and end after it. Texels
// that cannot be read come back as -1, so a failed read fails the comparison.
std::string Uniform(int w, int h, std::uint32_t rgb) {
    return krtest::Bmp24(w, h, [rgb](int, int) { return rgb; });
}

// A one-quad X model whose material names the texture file.
std::string QuadX(const std::string& texture) {
    // The texture name goes into the text unescaped. The four corners carry the UVs of the whole
    // image, and the single face uses material 0, which is M.
    return "xof 0302txt 0032\n"
           "Material M { 1.0;1.0;1.0;1.0;; 10.0; 0.0;0.0;0.0;; 0.0;0.0;0.0;; TextureFilename { \"" +
           texture +
           "\"; } }\n"
           "Frame Quad { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
           " Mesh { 4; -50;50;0;, 50;50;0;, 50;-50;0;, -50;-50;0;;\n"
           "  1; 4;0,1,2,3;;\n"
           "  MeshTextureCoords { 4; 0;0;, 1;0;, 1;1;, 0;1;; }\n"
           "  MeshMaterialList { 1; 1; 0;; {M} } } }\n";
}

// The channels are ints rather than bytes so that -1 can mean that no texel was read.
struct Texel {
    int r, g, b, a;
};

class TextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        gfxtest::PrepareGraphicsStart();
        // Has to be set before StartGraphicsSystem, which creates the device.
        g_GraphicsDevice.colourBits = 32;  // 8-bit channels: texels compare exactly
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // count on both systems running.
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_NE(GraphicsDeviceObject(), nullptr);
        ASSERT_EQ(StartModelSystem(), 0);
        ASSERT_EQ(g_MV1.initialised, 1);
    }
    void TearDown() override {
        EndModelSystem();
        gfxtest::EndGraphics();
    }

    std::string Log() const { return krtest::ReadLogUtf8(dir_.path()); }
    void Write(const std::string& name, const std::string& bytes) const {
        krtest::WriteFileBytes(dir_.path() + "/" + name, bytes);
    }
    // Loads an X model from the scratch folder; the texture of its base.
    const MV1TextureBase* LoadQuad(const std::string& texture, int* model) {
        // Each call writes the same quad.x anew, so a test can load several models one after
        // another, each with its own texture.
        Write("quad.x", QuadX(texture));
        *model = MV1LoadModel("quad.x");
        // Null alone does not say what went wrong; the handle left in *model tells a failed load
        // from a model with an unexpected number of textures.
        if (*model < 0) return nullptr;
        MV1Model* m = MV1GetModel(*model);
        if (m == nullptr || m->base->textureCount != 1) return nullptr;
        // Points into the array of the base, so the tests read it before they delete the model.
        return &m->base->textures[0];
    }

    // Texel of the graphic's first texture, level 0.
    static Texel TexelAt(int graph, int x, int y) {
        GraphicRecord* g = GetGraphicRecord(graph);
        if (g == nullptr || g->source == nullptr || g->source->tileCount < 1) return {-1, -1, -1, -1};
        K_IDirect3DTexture9* t =
            g->source->tiles[0].twin != nullptr ? g->source->tiles[0].twin : g->source->tiles[0].texture;
        K_D3DSURFACE_DESC desc{};
        t->GetLevelDesc(0, &desc);
        const PixelFormat* f = DeviceFormatPixelFormat(desc.Format);
        K_D3DLOCKED_RECT lr{};
        // The format is tested ahead of the lock in the same condition, so an unknown format
        // returns without leaving the texture locked.
        if (f == nullptr || K_FAILED(t->LockRect(0, &lr, nullptr, K_D3DLOCK_READONLY))) return {-1, -1, -1, -1};
        // Rows are Pitch bytes apart, which can be more than the width times the pixel size.
        const auto* row = static_cast<const std::uint8_t*>(lr.pBits) + static_cast<std::intptr_t>(y) * lr.Pitch;
        std::uint32_t code = 0;
        // Copies only the bytes of one pixel into a zeroed code; with 2-byte pixels the upper half
        // stays 0.
        std::memcpy(&code, row + x * f->PixelBytes, f->PixelBytes);
        t->UnlockRect(0);
        Texel out{};
        UnpackColor(f, code, &out.r, &out.g, &out.b, &out.a);
        // A format without alpha bits counts as opaque, so tests can expect 255 whether or not the
        // device texture stores alpha.
        if (f->AlphaBits == 0) out.a = 255;
        return out;
    }
    static int GraphWidth(int graph) { return GetGraphicRecord(graph) ? GetGraphicRecord(graph)->width : -1; }
    static int GraphHeight(int graph) { return GetGraphicRecord(graph) ? GetGraphicRecord(graph)->height : -1; }

    // Runs the loader on a bare texture record; frees what it kept afterwards.
    struct Loaded {
        MV1TextureBase t{};
        int result = -1;
        ~Loaded() {
            if (t.graphHandle >= 0) DeleteGraphic(t.graphHandle);
            // These four are allocated by the loader. The two file paths in the record are the
            // test's own strings and must not be freed here.
            for (void* p :
                 {t.colorImage, t.alphaImage, static_cast<void*>(t.colorFullPath), static_cast<void*>(t.alphaFullPath)})
                if (p != nullptr) MemFree(p);
        }
    };
    void Load(Loaded* l, const char* colour, const char* alpha = nullptr, int bump = 0, int rotate = 0,
              const ReadModelFileFunctions* ff = nullptr) {
        l->t.colorFilePath = const_cast<char*>(colour);
        l->t.alphaFilePath = const_cast<char*>(alpha);
        l->t.bumpMap = bump;
        l->t.bumpScale = 0.1f;
        l->t.rotate180 = rotate;
        // Stands for no graphic; if the load fails before making one, the destructor has nothing
        // to delete.
        l->t.graphHandle = -1;
        l->result = MV1LoadTexture(&l->t, nullptr, nullptr, ff);
    }

    // Files are written by its full path but loaded by bare name, so the tests need this folder to
    // be the current one.
    krtest::ScratchDir dir_;
};

// With texture reading off (as the load benchmark measures), a model loads
// with its texture paths and device buffers but reads no image: not even a
// missing one is reported.
TEST_F(TextureTest, TexturesOffLoadTheModelWithoutReadingImages) {
    Write("pic.bmp", Uniform(8, 8, 0x204060));
    // Counted before the loads, to show that neither model adds a graphic.
    const int graphics = g_GraphicTable.count;
    MV1SetLoadTextures(0);
    int model = -1, missing = -1;
    const MV1TextureBase* t = LoadQuad("pic.bmp", &model);
    const MV1TextureBase* m = LoadQuad("missing.png", &missing);
    // Switched back on before the first assertion: the setting is global, and a failed ASSERT
    // leaves the function at once, which would keep it off for later tests.
    MV1SetLoadTextures(1);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(t->graphHandle, -1);
    EXPECT_STREQ(t->colorFilePath, "pic.bmp");
    EXPECT_EQ(t->colorImage, nullptr);
    EXPECT_EQ(g_GraphicTable.count, graphics);
    EXPECT_EQ(MV1GetModel(model)->base->buffersSetUp, 1);
    EXPECT_EQ(Log().find("Load Texture Error"), std::string::npos) << Log();
    // Drawing has to work with a texture whose handle is -1.
    EXPECT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(MV1DeleteModel(model), 0);
    EXPECT_EQ(MV1DeleteModel(missing), 0);

    // On again, the same file makes its graphic.
    t = LoadQuad("pic.bmp", &model);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->graphHandle, 0);
    EXPECT_EQ(GraphWidth(t->graphHandle), 8);
    EXPECT_EQ(MV1DeleteModel(model), 0);
}

// ---------------------------------------------------------------- missing and bad files
TEST_F(TextureTest, MissingFileGivesAWhite8x8TextureAndTheModelLoads) {
    int model = -1;
    const MV1TextureBase* t = LoadQuad("missing.png", &model);
    ASSERT_GE(model, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width, 8);
    EXPECT_EQ(t->height, 8);
    EXPECT_EQ(GraphWidth(t->graphHandle), 8);
    EXPECT_EQ(GraphHeight(t->graphHandle), 8);
    EXPECT_EQ(t->translucent, 0);
    EXPECT_EQ(t->alphaImage, nullptr);  // no "missing_a.png" either
    EXPECT_EQ(t->colorImageSize, 84);   // the replacement image is kept
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            Texel c = TexelAt(t->graphHandle, x, y);
            // No channel exceeds 255, so the sum reaches 1020 only when all four are 255.
            ASSERT_EQ(c.r + c.g + c.b + c.a, 4 * 255) << x << "," << y;
        }
    std::string log = Log();
    size_t at = log.find("Load Texture Error : カラーチャンネル画像ファイル ");
    ASSERT_NE(at, std::string::npos) << log;
    // Searched from the start of the message, because the folder that may stand before the file
    // name changes from run to run.
    size_t end = log.find("missing.png の読み込みに失敗しました\r\n", at);
    EXPECT_NE(end, std::string::npos) << log;
    // A missing image is replaced and the conversion goes on, unlike an image that exists but
    // cannot be decoded.
    EXPECT_EQ(log.find("Read Model Convert Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("アルファチャンネル"), std::string::npos) << log;  // the "_a" probe is silent
    EXPECT_EQ(MV1DeleteModel(model), 0);
}

TEST_F(TextureTest, UndecodableImageFailsTheTextureAndTheModel) {
    Write("bad.bmp", "BM this is not an image");
    MV1DeleteModelBase(MV1AddModelBase());  // the base table is made on first use
    // Counted once the base table exists; otherwise its block, which stays allocated, would look
    // like a leak at the end.
    const int blocks = MemGetStats().blockCount;
    int model = -1;
    EXPECT_EQ(LoadQuad("bad.bmp", &model), nullptr);
    // Shows that the load itself failed, not just the check of the texture count in LoadQuad.
    EXPECT_EQ(model, -1);
    std::string log = Log();
    size_t base = log.find("Load Texture Error : テクスチャ用の BASEIMAGE の作成に失敗しました\r\n");
    size_t convert = log.find("Read Model Convert Error : テクスチャ bad.bmp の読み込みに失敗しました\r\n");
    EXPECT_NE(base, std::string::npos) << log;
    EXPECT_NE(convert, std::string::npos) << log;
    // The loader reports the cause first, then the converter names the texture as the model gives
    // it.
    EXPECT_LT(base, convert);
    EXPECT_EQ(MemGetStats().blockCount, blocks);
}

// ---------------------------------------------------------------- alpha images
TEST_F(TextureTest, AlphaFileBesideTheColourFileBecomesTheAlpha) {
    Write("pic.bmp", Uniform(8, 8, 0xC02010));
    // The file is found by its name, "_a" before the extension, and its brightness becomes the
    // alpha: black gives 0, white gives 255.
    Write("pic_a.bmp", krtest::Bmp24(8, 8, [](int x, int) { return x < 4 ? 0x000000u : 0xFFFFFFu; }));
    int model = -1;
    const MV1TextureBase* t = LoadQuad("pic.bmp", &model);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->translucent, 1);
    ASSERT_NE(t->alphaImage, nullptr);
    ASSERT_NE(t->alphaFullPath, nullptr);
    std::string alphaPath = t->alphaFullPath;
    // Only the last nine characters, the length of "pic_a.bmp", are compared, since the folder in
    // front varies.
    EXPECT_EQ(alphaPath.substr(alphaPath.size() - 9), "pic_a.bmp");
    Texel left = TexelAt(t->graphHandle, 1, 3), right = TexelAt(t->graphHandle, 6, 3);
    EXPECT_EQ(left.a, 0);
    EXPECT_EQ(right.a, 255);
    EXPECT_EQ(right.r, 0xC0);
    EXPECT_EQ(right.g, 0x20);
    EXPECT_EQ(right.b, 0x10);
    EXPECT_EQ(MV1DeleteModel(model), 0);
}

TEST_F(TextureTest, AlphaNameRulesAndAnUnreadableNamedAlphaFile) {
    Write("a.b.bmp", Uniform(8, 8, 0x808080));
    Write("a.b_a.bmp", Uniform(8, 8, 0x000000));  // before the last '.'
    Write("noext", Uniform(8, 8, 0x808080));
    Write("noext_a", Uniform(8, 8, 0x000000));  // no extension: appended
    // Both alpha files are black, so an alpha of 0 proves that the file was found; without it the
    // texel would read 255.
    for (const char* name : {"a.b.bmp", "noext"}) {
        Loaded l;
        Load(&l, name);
        ASSERT_EQ(l.result, 0) << name;
        EXPECT_EQ(l.t.translucent, 1) << name;
        EXPECT_EQ(TexelAt(l.t.graphHandle, 2, 2).a, 0) << name;
    }
    // A named alpha file that cannot be read: logged, and the texture has no
    // alpha image (opaque, not translucent, its colour whole).
    Write("pic.bmp", Uniform(16, 16, 0x102030));
    Loaded l;
    // Naming the alpha file makes the difference: a failed "_a" probe is silent, a failed named
    // file is logged.
    Load(&l, "pic.bmp", "nope.bmp");
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.t.alphaImage, nullptr);
    EXPECT_EQ(l.t.alphaImageSize, 0);
    EXPECT_EQ(l.t.translucent, 0);
    // One point inside the first 8x8 texels and one outside, so an alpha image of the replacement
    // size laid over the corner would not go unnoticed.
    for (int xy : {5, 12}) {
        Texel texel = TexelAt(l.t.graphHandle, xy, xy);
        EXPECT_EQ(texel.a, 255) << xy;
        EXPECT_EQ(texel.r, 0x10) << xy;
    }
    EXPECT_NE(
        Log().find("Load Texture Error : アルファチャンネル用テクスチャファイル nope.bmp の読み込みに失敗しました\r\n"),
        std::string::npos)
        << Log();
}

TEST_F(TextureTest, ColourAlphaChannelDecidesTranslucency) {
    // The replacement TGA has an alpha channel, all 255: opaque.
    Loaded opaque;
    Load(&opaque, "absent.tga");
    ASSERT_EQ(opaque.result, 0);
    EXPECT_EQ(opaque.t.translucent, 0);
    // A 32-bit TGA with one see-through pixel.
    std::string tga(18 + 8 * 8 * 4, '\xFF');
    std::memset(tga.data(), 0, 18);
    // Type 2 is uncompressed true colour. Bytes 12 and 14 are the low bytes of width and height,
    // and byte 16 is the bits per pixel.
    tga[2] = 2;
    tga[12] = 8;
    tga[14] = 8;
    tga[16] = 32;
    tga[17] = 8 | 0x20;  // top-left origin
    // Pixels are stored blue, green, red, alpha, so the fourth byte after the header is an alpha.
    // With the origin at the top left it belongs to texel (0, 0).
    tga[18 + 3] = 0x40;  // alpha of the first pixel
    Write("glass.tga", tga);
    Loaded glass;
    Load(&glass, "glass.tga");
    ASSERT_EQ(glass.result, 0);
    EXPECT_EQ(glass.t.translucent, 1);
    EXPECT_EQ(TexelAt(glass.t.graphHandle, 0, 0).a, 0x40);
}

// ---------------------------------------------------------------- preparation
TEST_F(TextureTest, SidesThatAreNotPowersOfTwoAreScaledUp) {
    // A maxSide of 0 keeps the device's limit. In the last case 6 would go to 8 but is held at 8 /
    // 2 = 4, while 3 goes to 4 as usual.
    struct Case {
        int w, h, maxSide, expectW, expectH;
    } cases[] = {
        {6, 3, 0, 8, 4},    // the device's limit
        {16, 8, 0, 16, 8},  // powers of two stay
        {5, 16, 0, 8, 16},  // one side only
        {6, 3, 8, 4, 4},    // half of a largest side of 8
    };
    const int savedW = g_GraphicsDevice.maxTextureWidth, savedH = g_GraphicsDevice.maxTextureHeight;
    for (const Case& c : cases) {
        Write("odd.bmp", Uniform(c.w, c.h, 0x3060C0));
        if (c.maxSide != 0) g_GraphicsDevice.maxTextureWidth = g_GraphicsDevice.maxTextureHeight = c.maxSide;
        Loaded l;
        Load(&l, "odd.bmp");
        // Restored right after the load and before the ASSERT, which could leave the test with the
        // small limit still set.
        g_GraphicsDevice.maxTextureWidth = savedW;
        g_GraphicsDevice.maxTextureHeight = savedH;
        ASSERT_EQ(l.result, 0) << c.w << "x" << c.h;
        EXPECT_EQ(l.t.width, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(l.t.height, c.expectH) << c.w << "x" << c.h;
        EXPECT_EQ(GraphWidth(l.t.graphHandle), c.expectW);
        EXPECT_EQ(GraphHeight(l.t.graphHandle), c.expectH);
        // The filtered scaling may lose one level (its weights sum to just under 1).
        const int loss = c.w == c.expectW && c.h == c.expectH ? 0 : 1;
        // The far corner shows that the scaled image fills the whole texture, not just the area of
        // the source.
        Texel corner = TexelAt(l.t.graphHandle, c.expectW - 1, c.expectH - 1);
        EXPECT_NEAR(corner.r, 0x30, loss);
        EXPECT_NEAR(corner.g, 0x60, loss);
        EXPECT_NEAR(corner.b, 0xC0, loss);
    }
}

TEST_F(TextureTest, BumpMapBecomesANormalMap) {
    // Height 0 in the left half, 255 in the right half.
    Write("height.bmp", krtest::Bmp24(8, 8, [](int x, int) { return x < 4 ? 0x000000u : 0xFFFFFFu; }));
    Loaded l;
    Load(&l, "height.bmp", nullptr, 1);
    ASSERT_EQ(l.result, 0);
    EXPECT_EQ(l.t.translucent, 0);
    // Flat ground: the normal (0, 0, 1).
    Texel flat = TexelAt(l.t.graphHandle, 1, 1);
    // The expected bytes fit (n + 1) * 127.5 with the fraction cut off: 0 gives 127 and 1 gives
    // 255.
    EXPECT_EQ(flat.r, 127);
    EXPECT_EQ(flat.g, 127);
    EXPECT_EQ(flat.b, 255);
    // The rising edge at x = 3: dx = 1, normal (-0.1, 0, 0.01) normalised.
    Texel rise = TexelAt(l.t.graphHandle, 3, 1);
    // The normal's length is about 0.1005, so x is -0.995 and z is 0.0995. That gives 0.6, cut to
    // 0, and 140.2, cut to 140.
    EXPECT_EQ(rise.r, 0);
    EXPECT_EQ(rise.g, 127);
    EXPECT_EQ(rise.b, 140);
    // The right neighbour of the last column wraps to the first: falling edge.
    Texel fall = TexelAt(l.t.graphHandle, 7, 1);
    // Here the height drops from 1 to 0, so x is +0.995 and gives 254.4, cut to 254, while z is
    // the same as at the rising edge.
    EXPECT_EQ(fall.r, 254);
    EXPECT_EQ(fall.b, 140);
}

TEST_F(TextureTest, Rotate180TurnsTheImage) {
    // A single red texel in one corner tells a half turn from a flip: a flip along one axis would
    // put it at (7, 0) or (0, 7), not at (7, 7).
    Write("mark.bmp", krtest::Bmp24(8, 8, [](int x, int y) { return x == 0 && y == 0 ? 0xFF0000u : 0x0000FFu; }));
    Loaded plain, turned;
    Load(&plain, "mark.bmp");
    Load(&turned, "mark.bmp", nullptr, 0, 1);
    ASSERT_EQ(plain.result, 0);
    ASSERT_EQ(turned.result, 0);
    EXPECT_EQ(TexelAt(plain.t.graphHandle, 0, 0).r, 255);
    EXPECT_EQ(TexelAt(turned.t.graphHandle, 0, 0).r, 0);
    EXPECT_EQ(TexelAt(turned.t.graphHandle, 7, 7).r, 255);
}

// ---------------------------------------------------------------- file functions
struct HookFiles {
    std::string colour = Uniform(8, 8, 0x00FF00);
    std::vector<std::string> asked;
    int released = 0;
};

int HookRead(const char* path, void** data, int* size, std::intptr_t user) {
    auto* h = reinterpret_cast<HookFiles*>(user);
    // Recorded before the name is tested, so refused paths are listed too.
    h->asked.push_back(path);
    std::string p = path;
    // The length test comes first because substr throws when the start lies past the end.
    // "hooked_a.bmp" ends in "oked_a.bmp" and is refused.
    if (p.size() < 10 || p.substr(p.size() - 10) != "hooked.bmp") return -1;
    // Handed over to the loader, which must give it back through HookRelease, where the matching
    // delete[] is.
    auto* copy = new char[h->colour.size()];
    std::memcpy(copy, h->colour.data(), h->colour.size());
    *data = copy;
    *size = static_cast<int>(h->colour.size());
    return 0;
}
int HookRelease(void* data, std::intptr_t user) {
    reinterpret_cast<HookFiles*>(user)->released++;
    delete[] static_cast<char*>(data);
    return 0;
}

TEST_F(TextureTest, FileFunctionsAreUsedInsteadOfTheDisk) {
    HookFiles files;
    // The address of files travels as the user value, so files must outlive the load.
    ReadModelFileFunctions ff{HookRead, HookRelease, reinterpret_cast<std::intptr_t>(&files)};
    // On the disk "hooked.bmp" is red; the hook serves green.
    Write("hooked.bmp", Uniform(8, 8, 0xFF0000));
    std::string x = QuadX("hooked.bmp");
    ReadModelFileInfo info{};
    // The info borrows the text, so x has to stay alive and unchanged until MV1LoadX returns.
    info.data = reinterpret_cast<const std::uint8_t*>(x.c_str());
    info.size = static_cast<int>(x.size());
    info.filePath = "quad.x";
    info.name = "quad";
    // Joined with a slash to the texture name; the hook therefore sees "models/hooked.bmp",
    // although no such folder was made on the disk.
    info.directory = "models";
    info.fileFunctions = &ff;
    int base = MV1LoadX(&info);
    ASSERT_GE(base, 0) << Log();
    MV1ModelBase* b = MV1GetModelBase(base);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->textureCount, 1);
    const MV1TextureBase& t = b->textures[0];
    Texel c = TexelAt(t.graphHandle, 3, 3);
    EXPECT_EQ(c.r, 0);
    EXPECT_EQ(c.g, 255);
    ASSERT_EQ(files.asked.size(), 2u);  // the colour file, then the "_a" probe
    EXPECT_EQ(files.asked[0], "models/hooked.bmp");
    EXPECT_EQ(files.asked[1], "models/hooked_a.bmp");
    // One release for the one read that succeeded; the refused probe handed out no buffer.
    EXPECT_EQ(files.released, 1);
    EXPECT_EQ(t.alphaImage, nullptr);
    EXPECT_EQ(Log().find("Load Texture Error"), std::string::npos) << Log();
    EXPECT_EQ(MV1DeleteModelBase(base), 0);
}

// A folder whose name ends in a two-byte character with 0x5C as its second
// byte: the model's texture beside it is found (not "表pic.bmp" beside the folder).
TEST_F(TextureTest, TextureIsFoundInAFolderEndingInA0x5CTrailByte) {
    for (const char* folder : {"表", "ソ", "能", "十", "予"}) {
        std::filesystem::create_directory(dir_.path() + "/" + folder);
        Write(std::string(folder) + "/pic.bmp", Uniform(16, 16, 0x204060));
        Write(std::string(folder) + "/quad.x", QuadX("pic.bmp"));
        // The folder is created under its UTF-8 name, but the loader takes Shift-JIS. There the
        // path holds two 0x5C bytes in a row, and only the second is a separator.
        const std::string path = krtest::Utf8ToCp932(std::string(folder) + "\\quad.x");
        int model = MV1LoadModel(path.c_str());
        ASSERT_GE(model, 0) << folder << Log();
        const MV1TextureBase& t = MV1GetModel(model)->base->textures[0];
        // 16 proves that the picture was found: the white replacement would be 8 wide, and the
        // load would succeed with it as well.
        EXPECT_EQ(t.width, 16) << folder;
        EXPECT_EQ(TexelAt(t.graphHandle, 3, 3).g, 0x40) << folder;
        EXPECT_EQ(MV1DeleteModel(model), 0);
    }
    EXPECT_EQ(Log().find("Load Texture Error"), std::string::npos) << Log();
}

TEST_F(TextureTest, RampImageDecodes) {
    RasterImage image{};
    // Decodes from memory: the file name is null, and the array is passed with its size.
    ASSERT_EQ(LoadRasterImage(nullptr, g_MV1ToonRampTga, sizeof g_MV1ToonRampTga, 1, &image, 0), 0);
    EXPECT_EQ(image.Width, 16);
    EXPECT_EQ(image.Height, 2);
    EXPECT_EQ(GetPixelArgbCode(&image, 0, 0), 0xFFA0A0A0u);
    // The last texel of the 16x2 image, so the decode reached the end of both rows.
    EXPECT_EQ(GetPixelArgbCode(&image, 15, 1), 0xFFFFFFFFu);
    ReleaseRasterImage(&image);
}

}  // namespace
