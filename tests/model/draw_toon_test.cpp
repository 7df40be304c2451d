// Toon materials and shaped meshes on the software device: X quads read into
// the form, given a toon material or shapes there, converted and drawn under
// the default camera of a 640 x 480 back buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "image/image.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "tests/model/draw_fixture.h"
#include "tests/model/model_test_util.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

using drawtest::kChecker;

// The device's 8-bit product, a * b / 255 rounded.
int Mul8(int a, int b) {
    int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}
std::uint32_t Mul8Rgb(std::uint32_t a, std::uint32_t b) {
    std::uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        out |= static_cast<std::uint32_t>(Mul8((a >> shift) & 0xFF, (b >> shift) & 0xFF)) << shift;
    return out;
}

// ---------------------------------------------------------------- textures
// "toonramp.bmp": a 4 x 4 ramp whose last texel (bottom right, the lit end)
// differs from the rest.
constexpr std::uint32_t kRampLitEnd = 0xE0B070;
constexpr std::uint32_t kRampRest = 0x304050;

// The fixture's quad with one material of diffuse (r, g, b).
std::string QuadText(float r, float g, float b, bool textured) {
    char material[256];
    std::snprintf(material, sizeof material, "Material M { %f;%f;%f;1.0;; 10.0; 0;0;0;; 0;0;0;;%s }\n", r, g, b,
                  textured ? " TextureFilename { \"checker.bmp\"; }" : "");
    return drawtest::QuadText(material, textured);
}

// The quad on a bone frame moved 100 units along x, every corner weighted 1:
// a triangle list of type 1, skinned on the processor.
std::string SkinnedQuadText() {
    return "xof 0302txt 0032\n"
           "Material M { 1;1;1;1;; 10.0; 0;0;0;; 0;0;0;; }\n"
           "Frame Root { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
           " Frame Bone0 { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 100,0,0,1;; } }\n"
           " Mesh { 4; -50;50;0;, 50;50;0;, 50;-50;0;, -50;-50;0;;\n"
           "  1; 4;0,1,2,3;;\n"
           "  MeshMaterialList { 1; 1; 0;; {M} }\n"
           "  SkinWeights { \"Bone0\"; 4; 0,1,2,3; 1,1,1,1; 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
           " } }\n";
}

class DrawToonShapeTest : public drawtest::DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        textures_.Add("toonramp.bmp",
                      krtest::Bmp24(4, 4, [](int x, int y) { return x == 3 && y == 3 ? kRampLitEnd : kRampRest; }));
    }

    // Blocks alive once the tables that outlive a model (the graphic handle
    // table, which grows with the first graphic) exist: a plain quad drawn
    // and deleted, and the draw resources released.
    int SettledBlocks() {
        int model = Load(QuadText(1, 1, 1, false), [](ReadModel&) {});
        EXPECT_GE(model, 0);
        EXPECT_EQ(MV1DrawModel(model), 0);
        EXPECT_EQ(MV1DeleteModel(model), 0);
        MV1ReleaseDrawResources();
        ClearTargetScreen(nullptr);
        return MemGetStats().blockCount;
    }

    // Reads an X text into the form, lets edit change it, converts it and
    // builds a model on the new base.
    template <class Edit>
    int Load(const std::string& text, Edit edit) {
        modeltest::FileImage image(text);
        image.info.directory = dir_.path().c_str();
        ReadModel rm{};
        if (MV1LoadXToReadModel(&image.info, &rm) < 0) return -1;
        edit(rm);
        int base = ReadModelToModelBase(&rm, "", textures_.functions());
        TerminateReadModel(&rm);
        if (base < 0) return -1;
        EXPECT_EQ(MV1SetupVertexBufferBase(base, 1), 0);
        int model = MV1CreateModelHandle();
        EXPECT_EQ(MV1InitModelFromBase(model, base), 0);
        return model;
    }

    // Adds a shape of the form's first mesh moving positions [first, last]
    // by offset.
    static void AddShape(ReadModel& rm, const char* name, int first, int last, Vec3 offset) {
        ReadModelMesh* mesh = rm.firstMesh;
        ASSERT_NE(mesh, nullptr);
        ReadModelShape* shape = ReadModelAddShape(&rm, name, mesh->frame);
        ASSERT_NE(shape, nullptr);
        shape->mesh = mesh;
        shape->hasNormals = 0;
        shape->vertexCount = last - first + 1;
        shape->vertices = static_cast<ReadModelShapeVertex*>(
            MemListAlloc(shape->vertexCount * static_cast<int>(sizeof(ReadModelShapeVertex)), &rm.allocations));
        ASSERT_NE(shape->vertices, nullptr);
        for (int i = 0; i < shape->vertexCount; ++i)
            shape->vertices[i] = ReadModelShapeVertex{static_cast<std::uint32_t>(first + i), offset, {0, 0, 0}};
    }

    static K_IDirect3DBaseTexture9* StageTexture(int stage) {
        K_IDirect3DBaseTexture9* t = nullptr;
        GraphicsDeviceObject()->GetTexture(static_cast<std::uint32_t>(stage), &t);
        if (t != nullptr) t->Release();
        return t;
    }
    static std::uint32_t StageState(int stage, std::uint32_t type) {
        std::uint32_t v = 0;
        GraphicsDeviceObject()->GetTextureStageState(static_cast<std::uint32_t>(stage), type, &v);
        return v;
    }

    // The whole back buffer, 0xRRGGBB per pixel.
    static std::vector<std::uint32_t> Snapshot() {
        std::vector<std::uint32_t> out;
        K_IDirect3DSurface9* bb = g_GraphicsDevice.backBuffer;
        K_D3DLOCKED_RECT lr{};
        if (bb == nullptr || K_FAILED(bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return out;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                out.push_back(reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(lr.pBits) +
                                                                     y * lr.Pitch)[x] &
                              0xFFFFFF);
        bb->UnlockRect();
        return out;
    }
};

// ---------------------------------------------------------------- toon
// Bottom-right pixel of the built-in ramp image, as the image reader sees it.
std::uint32_t BuiltInRampLitEnd() {
    RasterImage image{};
    if (LoadRasterImage(nullptr, g_MV1ToonRampTga, sizeof g_MV1ToonRampTga, 1, &image, 0) < 0) return 0xDEADBEEF;
    std::uint32_t v = GetPixelArgbCode(&image, image.Width - 1, image.Height - 1) & 0xFFFFFF;
    ReleaseRasterImage(&image);
    return v;
}

// The lit end of each kind of ramp times the textured (or plain) diffuse
// colour, with the library's lighting on: toon materials are drawn unlit.
TEST_F(DrawToonShapeTest, ToonMaterialMultipliesByTheLitEndOfItsRamp) {
    struct Case {
        const char* what;
        int rampIndex;  // >= 0: the material's own toon texture
        bool textured;
        std::uint32_t litEnd;
    };
    const std::uint32_t builtIn = BuiltInRampLitEnd();
    ASSERT_NE(builtIn, 0xDEADBEEFu);
    const Case cases[] = {
        {"own toon texture", 0, false, kRampLitEnd},
        {"own toon texture, textured", 0, true, kRampLitEnd},
        {"built-in ramp image", kMV1ToonRampBuiltIn, true, builtIn},
        {"grey ramp", kMV1ToonRampGrey, false, 0xFFFFFF},
    };
    EnableLighting(1);
    const int blocksBefore = SettledBlocks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearTargetScreen(nullptr);
        int model = Load(QuadText(1.0f, 0.5f, 0.25f, c.textured), [&](ReadModel& rm) {
            ReadModelMaterial* m = rm.firstMaterial;
            m->type = 2;
            if (c.rampIndex >= 0) {
                ReadModelTexture* t = ReadModelAddTexture(&rm, "toonramp", "toonramp.bmp", nullptr, 0, 0.1f, 1, 0);
                ASSERT_NE(t, nullptr);
                t->addressU = t->addressV = K_D3DTADDRESS_CLAMP;
                m->diffuseRampTexture = t;
            } else {
                m->diffuseRampIndex = c.rampIndex;
            }
        });
        ASSERT_GE(model, 0);
        Place(model, {320, 240, 0});
        ASSERT_EQ(MV1DrawModel(model), 0);

        const std::uint32_t diffuse = 0xFF7F3F;  // (1, 0.5, 0.25): the integer parts of * 255
        EXPECT_EQ(CachedRenderState(K_D3DRS_LIGHTING), 0);
        EXPECT_EQ(CachedRenderState(K_D3DRS_SPECULARENABLE), 0);
        if (c.textured) {
            EXPECT_EQ(Pixel(295, 215), Mul8Rgb(Mul8Rgb(kChecker[0], diffuse), c.litEnd));
            EXPECT_EQ(Pixel(345, 265), Mul8Rgb(Mul8Rgb(kChecker[3], diffuse), c.litEnd));
        } else {
            EXPECT_EQ(Pixel(320, 240), Mul8Rgb(diffuse, c.litEnd));
            EXPECT_EQ(Pixel(272, 288), Mul8Rgb(diffuse, c.litEnd));
        }
        EXPECT_EQ(Pixel(268, 240), kBackground);
        // The ramp sits in stage 1, the program ends at stage 2.
        EXPECT_NE(StageTexture(1), nullptr);
        EXPECT_NE(StageTexture(1), StageTexture(0));
        EXPECT_EQ(StageState(1, K_D3DTSS_COLOROP), K_D3DTOP_MODULATE);
        EXPECT_EQ(StageState(2, K_D3DTSS_COLOROP), K_D3DTOP_DISABLE);
        EXPECT_EQ(MV1DeleteModel(model), 0);
    }
    // The built-in ramps go with the draw resources; then nothing is left.
    MV1ReleaseDrawResources();
    EXPECT_EQ(MemGetStats().blockCount, blocksBefore);
}

// A plain material drawn after a toon one gets no ramp stage, and the ramp
// stage's coordinate transform is off again after the draw.
TEST_F(DrawToonShapeTest, PlainMaterialAfterToonHasNoRampStage) {
    int toon = Load(QuadText(1, 1, 1, false), [](ReadModel& rm) { rm.firstMaterial->type = 2; });
    int plain = Load(QuadText(0.5f, 0.25f, 1.0f, false), [](ReadModel&) {});
    ASSERT_GE(toon, 0);
    ASSERT_GE(plain, 0);
    Place(toon, {320, 240, 0});
    Place(plain, {320, 240, 0});
    ASSERT_EQ(MV1DrawModel(toon), 0);
    EXPECT_EQ(StageState(1, K_D3DTSS_TEXTURETRANSFORMFLAGS), 0u);
    ASSERT_EQ(MV1DrawModel(plain), 0);
    EXPECT_EQ(Pixel(320, 240), 0x7F3FFFu);
    EXPECT_EQ(StageState(1, K_D3DTSS_COLOROP), K_D3DTOP_DISABLE);
}

// ---------------------------------------------------------------- shapes
// The right edge of the quad follows the weight of the shape that moves
// its right corners (TR, BR) 60 units along x.
TEST_F(DrawToonShapeTest, ShapedQuadFollowsItsShapeWeight) {
    for (bool skinned : {false, true}) {
        SCOPED_TRACE(skinned ? "skinned (type 1)" : "rigid (type 0)");
        const int blocksBefore = SettledBlocks();
        int model = Load(skinned ? SkinnedQuadText() : QuadText(1, 1, 1, false), [](ReadModel& rm) {
            AddShape(rm, "wide", 1, 2, {60, 0, 0});
        });
        ASSERT_GE(model, 0);
        const MV1ModelBase* base = MV1GetModel(model)->base;
        ASSERT_EQ(base->shapeCount, 1);
        ASSERT_EQ(base->triangleListCount, 1);
        EXPECT_EQ(base->triangleLists[0].type, skinned ? MV1_TLIST_SKIN4 : MV1_TLIST_NORMAL);
        Place(model, {skinned ? 220.0f : 320.0f, 240, 0});  // the bone adds 100
        EXPECT_EQ(MV1GetShapeWeight(model, 0), 0.0f);

        struct Step {
            float weight;
            int rightEdge;  // first column past the quad
        };
        for (const Step& s : {Step{0.0f, 370}, Step{0.5f, 400}, Step{1.0f, 430}, Step{0.0f, 370}}) {
            SCOPED_TRACE(testing::Message() << "weight " << s.weight);
            ClearTargetScreen(nullptr);
            ASSERT_EQ(MV1SetShapeWeight(model, 0, s.weight), 0);
            EXPECT_EQ(MV1GetShapeWeight(model, 0), s.weight);
            ASSERT_EQ(MV1DrawModel(model), 0);
            EXPECT_EQ(Pixel(272, 240), 0xFFFFFFu);  // the left edge stays
            EXPECT_EQ(Pixel(268, 240), kBackground);
            EXPECT_EQ(Pixel(s.rightEdge - 2, 240), 0xFFFFFFu);
            EXPECT_EQ(Pixel(s.rightEdge - 2, 194), 0xFFFFFFu);
            EXPECT_EQ(Pixel(s.rightEdge + 2, 240), kBackground);
        }
        EXPECT_EQ(MV1DeleteModel(model), 0);
        MV1ReleaseDrawResources();
        EXPECT_EQ(MemGetStats().blockCount, blocksBefore);
    }
}

// Two shapes add up; a frame moved into view by its shapes is drawn although
// its base geometry's box lies outside the view.
TEST_F(DrawToonShapeTest, ShapesAddUpAndAShapedFrameIsNotCulledByItsBaseBox) {
    const int blocksBefore = SettledBlocks();
    int model = Load(QuadText(1, 1, 1, false), [](ReadModel& rm) {
        AddShape(rm, "wide", 1, 2, {60, 0, 0});
        AddShape(rm, "move", 0, 3, {800, 0, 0});
    });
    ASSERT_GE(model, 0);
    // The conversion leaves the frame's box unmarked (it computes it, but
    // does not set the flag); mark it, so that culling takes place.
    MV1ModelBase* base = MV1GetModel(model)->base;
    ASSERT_EQ(base->frameCount, 1);
    base->frames[0].hasBounds = 1;
    EXPECT_EQ(base->frames[0].boundsMin.x, -50.0f);
    EXPECT_EQ(base->frames[0].boundsMax.x, 50.0f);
    Place(model, {-480, 240, 0});  // the quad spans -530 .. -430
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(0, 240), kBackground);

    ASSERT_EQ(MV1SetShapeWeight(model, 1, 1.0f), 0);  // 270 .. 370
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(272, 240), 0xFFFFFFu);
    EXPECT_EQ(Pixel(368, 240), 0xFFFFFFu);
    EXPECT_EQ(Pixel(372, 240), kBackground);

    ClearTargetScreen(nullptr);
    ASSERT_EQ(MV1SetShapeWeight(model, 0, 0.5f), 0);  // and the right edge 30 further
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(272, 240), 0xFFFFFFu);
    EXPECT_EQ(Pixel(398, 240), 0xFFFFFFu);
    EXPECT_EQ(Pixel(402, 240), kBackground);

    // Bad handles and shape numbers change nothing.
    EXPECT_EQ(MV1SetShapeWeight(model, 2, 1.0f), -1);
    EXPECT_EQ(MV1SetShapeWeight(model, -1, 1.0f), -1);
    EXPECT_EQ(MV1SetShapeWeight(-1, 0, 1.0f), -1);
    EXPECT_EQ(MV1GetShapeWeight(model, 2), -1.0f);
    EXPECT_EQ(MV1GetShapeWeight(model, 0), 0.5f);
    EXPECT_EQ(MV1DeleteModel(model), 0);
    MV1ReleaseDrawResources();
    EXPECT_EQ(MemGetStats().blockCount, blocksBefore);
}

// Real PMD models: toon materials with the toon textures beside them, and
// morphs that become shapes of the skinned morph mesh. Every morph at full
// weight changes the picture; back at 0 it is the first picture again.
TEST_F(DrawToonShapeTest, RealPmdDrawsItsMorphsAndComesBack) {
    int tested = 0;
    for (const char* file : {"pmd/figure/figure.pmd", "pmd/glasses/glasses.pmd"}) {
        const std::string path = krtest::FindRealFile(file);
        if (path.empty()) continue;  // a corpus file, and no corpus here
        SCOPED_TRACE(file);
        ClearTargetScreen(nullptr);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        const std::string name = std::filesystem::path(path).stem().string();
        modeltest::FileImage image(krtest::ReadFileBytes(path));
        ASSERT_GT(image.info.size, 0);
        const std::string fileName = name + ".pmd";
        image.info.filePath = fileName.c_str();
        image.info.name = name.c_str();
        image.info.directory = folder.c_str();
        int base = MV1LoadPMD(&image.info);
        ASSERT_GE(base, 0);
        ASSERT_EQ(MV1SetupVertexBufferBase(base, 1), 0);
        int model = MV1CreateModelHandle();
        ASSERT_EQ(MV1InitModelFromBase(model, base), 0);
        const MV1ModelBase* b = MV1GetModel(model)->base;
        ASSERT_GT(b->shapeCount, 0);
        ASSERT_GT(b->materialCount, 0);
        EXPECT_EQ(b->materials[0].type, 2);

        // Fit the model's box into 300 pixels around the screen centre.
        Vec3 lo = b->boundsMin, hi = b->boundsMax;
        float extent = std::max(hi.x - lo.x, hi.y - lo.y);
        ASSERT_GT(extent, 0.0f);
        float scale = 300.0f / extent;
        EXPECT_EQ(MV1SetScale(model, {scale, scale, scale}), 0);
        EXPECT_EQ(MV1SetPosition(model, {320 - scale * (lo.x + hi.x) / 2, 240 - scale * (lo.y + hi.y) / 2,
                                         -scale * (lo.z + hi.z) / 2}),
                  0);
        ASSERT_EQ(MV1DrawModel(model), 0);
        const std::vector<std::uint32_t> rest = Snapshot();
        ASSERT_EQ(rest.size(), 640u * 480u);
        EXPECT_GT(std::count_if(rest.begin(), rest.end(), [](std::uint32_t p) { return p != kBackground; }), 1000);

        for (int i = 0; i < b->shapeCount; ++i) ASSERT_EQ(MV1SetShapeWeight(model, i, 1.0f), 0);
        ClearTargetScreen(nullptr);
        ASSERT_EQ(MV1DrawModel(model), 0);
        const std::vector<std::uint32_t> morphed = Snapshot();
        int changed = 0;
        for (size_t i = 0; i < rest.size(); ++i) changed += rest[i] != morphed[i];
        EXPECT_GT(changed, 50);

        for (int i = 0; i < b->shapeCount; ++i) ASSERT_EQ(MV1SetShapeWeight(model, i, 0.0f), 0);
        ClearTargetScreen(nullptr);
        ASSERT_EQ(MV1DrawModel(model), 0);
        EXPECT_TRUE(Snapshot() == rest);
        EXPECT_EQ(MV1DeleteModel(model), 0);
        ++tested;
    }
    EXPECT_GE(tested, 1);
}

}  // namespace
