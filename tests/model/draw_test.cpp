// Model drawing on the software device: small X models under the default
// camera of a 640 x 480 back buffer, read back pixel by pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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
using drawtest::QuadText;

constexpr float kPi = 3.14159265358979f;

// ---------------------------------------------------------------- X texts
std::string MaterialText(const char* name, float r, float g, float b, float er = 0, float eg = 0, float eb = 0,
                         const char* texture = nullptr) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "Material %s { %f;%f;%f;1.0;; 10.0; 0.0;0.0;0.0;; %f;%f;%f;;%s%s%s }\n", name, r, g,
                  b, er, eg, eb, texture ? " TextureFilename { \"" : "", texture ? texture : "",
                  texture ? "\"; }" : "");
    return buf;
}

// Face colours of the cube (lighting off: the material's diffuse bytes, the
// integer part of component * 255).
struct FaceColour {
    const char* name;
    float r, g, b;
    std::uint32_t rgb;
};
const FaceColour kCubeFaces[6] = {
    {"Front", 1.0f, 0.5f, 0.25f, 0xFF7F3F},  // -z
    {"Right", 0.0f, 0.0f, 1.0f, 0x0000FF},   // +x
    {"Left", 0.0f, 1.0f, 0.0f, 0x00FF00},    // -x
    {"Top", 1.0f, 1.0f, 0.0f, 0xFFFF00},     // +y
    {"Bottom", 1.0f, 0.0f, 1.0f, 0xFF00FF},  // -y
    {"Back", 0.0f, 1.0f, 1.0f, 0x00FFFF},    // +z, drawn last
};

// An 80-unit cube around the origin, every face wound clockwise seen from
// outside, one material per face. No normals: the library makes them.
std::string CubeText() {
    std::string x = "xof 0302txt 0032\n";
    for (const FaceColour& f : kCubeFaces) x += MaterialText(f.name, f.r, f.g, f.b);
    x += "Frame Cube { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
         " Mesh { 8; -40;-40;-40;, -40;40;-40;, 40;40;-40;, 40;-40;-40;,"
         " -40;-40;40;, -40;40;40;, 40;40;40;, 40;-40;40;;\n"
         "  6; 4;0,1,2,3;, 4;3,2,6,7;, 4;4,5,1,0;, 4;1,5,6,2;, 4;4,0,3,7;, 4;7,6,5,4;;\n"
         "  MeshMaterialList { 6; 6; 0,1,2,3,4,5;; {Front} {Right} {Left} {Top} {Bottom} {Back} } } }\n";
    return x;
}

// The quad of QuadText skinned to bones Bone0.. under the root: bone b is
// moved by BoneShift(b) and weighs (b + 1) / (1 + 2 + ... + bones) on every
// corner, so the quad lands at the weighted mean of the shifts only when
// every weight meets its own bone. Up to 4 bones a vertex give a list of
// type 1, up to 8 type 2, more type 3.
// The shifts are far apart, so that even the lightest weight (1 / 66 of 11
// bones) moves the quad by pixels when it meets the wrong bone.
Vec3 BoneShift(int b) { return {b % 2 == 0 ? 300.0f : -300.0f, b % 3 == 0 ? 200.0f : -100.0f, 0}; }
float BoneWeight(int b, int bones) { return (b + 1) * 2.0f / (bones * (bones + 1)); }

std::string SkinnedQuadText(int bones) {
    std::string x = "xof 0302txt 0032\n" + MaterialText("M", 1, 0, 0) +
                    "Frame Root { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n";
    char text[160];
    for (int b = 0; b < bones; ++b) {
        Vec3 t = BoneShift(b);
        std::snprintf(text, sizeof text,
                      " Frame Bone%d { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, %f,%f,%f,1;; } }\n", b, t.x,
                      t.y, t.z);
        x += text;
    }
    x += " Mesh { 4; -50;50;0;, 50;50;0;, 50;-50;0;, -50;-50;0;;\n"
         "  1; 4;0,1,2,3;;\n"
         "  MeshMaterialList { 1; 1; 0;; {M} }\n";
    for (int b = 0; b < bones; ++b) {
        std::snprintf(text, sizeof text, "%.7f", BoneWeight(b, bones));
        x += "  SkinWeights { \"Bone" + std::to_string(b) + "\"; 4; 0,1,2,3; ";
        for (int k = 0; k < 4; ++k) x += std::string(text) + (k < 3 ? "," : ";");
        x += " 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n";
    }
    x += " } }\n";
    return x;
}

// ---------------------------------------------------------------- fixture
class DrawTest : public drawtest::DrawFixture {
protected:
    // Loads an X text the way MV1LoadModel does after reading the file, its
    // textures from textures_.
    int Load(const std::string& text) {
        modeltest::FileImage image(text);
        image.info.directory = dir_.path().c_str();
        image.info.fileFunctions = textures_.functions();
        int base = MV1LoadX(&image.info);
        if (base < 0) return -1;
        EXPECT_EQ(MV1SetupVertexBufferBase(base, 1), 0);
        int model = MV1CreateModelHandle();
        EXPECT_EQ(MV1InitModelFromBase(model, base), 0);
        return model;
    }
};

// ---------------------------------------------------------------- tests
TEST_F(DrawTest, TexturedQuadShowsItsTextureTheRightWayUp) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1, 0, 0, 0, "checker.bmp"), true));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    // One unit at depth 0 is one pixel: the quad covers x 270..370, y 190..290,
    // and texture v runs down the screen.
    EXPECT_EQ(Pixel(295, 215), kChecker[0]);
    EXPECT_EQ(Pixel(345, 215), kChecker[1]);
    EXPECT_EQ(Pixel(295, 265), kChecker[2]);
    EXPECT_EQ(Pixel(345, 265), kChecker[3]);
    // Half a texel from the edges the wrapped neighbour starts to blend in.
    EXPECT_EQ(Pixel(275, 195), kChecker[0]);
    EXPECT_EQ(Pixel(365, 285), kChecker[3]);
    EXPECT_EQ(Pixel(268, 240), kBackground);
    EXPECT_EQ(Pixel(372, 240), kBackground);
    EXPECT_EQ(Pixel(320, 188), kBackground);
    EXPECT_EQ(Pixel(320, 292), kBackground);
}

TEST_F(DrawTest, UntexturedMaterialDrawsItsDiffuseColourWithLightingOff) {
    int model = Load(QuadText(MaterialText("M", 0.5f, 0.25f, 1.0f), false));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), 0x7F3FFFu);  // plain white texture times the diffuse bytes
    EXPECT_EQ(Pixel(272, 192), 0x7F3FFFu);
    EXPECT_EQ(CachedRenderState(K_D3DRS_LIGHTING), 0);
}

TEST_F(DrawTest, DefaultSettingsDrawWithDepthTestWriteLessEqualAndSolidFill) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    ASSERT_GE(model, 0);
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(CachedRenderState(K_D3DRS_ZENABLE), K_D3DZB_TRUE);
    EXPECT_EQ(CachedRenderState(K_D3DRS_ZWRITEENABLE), 1);
    EXPECT_EQ(CachedRenderState(K_D3DRS_ZFUNC), 4);
    EXPECT_EQ(CachedRenderState(K_D3DRS_FILLMODE), K_D3DFILL_SOLID);
    EXPECT_EQ(CachedRenderState(K_D3DRS_SHADEMODE), K_D3DSHADE_GOURAUD);
    EXPECT_EQ(CachedRenderState(K_D3DRS_CULLMODE), K_D3DCULL_CCW);
}

// The cube turned so that each face in turn looks at the camera; with depth
// test on or off, culling alone must leave only the front face.
TEST_F(DrawTest, CubeShowsTheFaceTurnedTowardsTheCamera) {
    struct Case {
        Vec3 rotation;
        int face;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0},        {{0, kPi / 2, 0}, 1}, {{0, -kPi / 2, 0}, 2},
        {{-kPi / 2, 0, 0}, 3}, {{kPi / 2, 0, 0}, 4}, {{0, kPi, 0}, 5},
    };
    int model = Load(CubeText());
    ASSERT_GE(model, 0);
    for (int depth = 1; depth >= 0; --depth) {
        for (const Case& c : cases) {
            ClearTargetScreen(nullptr);
            MV1GetModel(model)->depthTest = depth;
            Place(model, {320, 240, 0}, c.rotation);
            ASSERT_EQ(MV1DrawModel(model), 0);
            SCOPED_TRACE(testing::Message() << "depth " << depth << " face " << kCubeFaces[c.face].name);
            EXPECT_EQ(Pixel(320, 240), kCubeFaces[c.face].rgb);
            EXPECT_EQ(Pixel(300, 220), kCubeFaces[c.face].rgb);
            EXPECT_EQ(Pixel(200, 240), kBackground);
        }
    }
}

TEST_F(DrawTest, CubeAtAnAngleShowsTwoFaces) {
    int model = Load(CubeText());
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0}, {0, kPi / 4, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    // Turned 45 degrees about y: the front face to the left, the +x face to the right.
    EXPECT_EQ(Pixel(300, 240), kCubeFaces[0].rgb);
    EXPECT_EQ(Pixel(340, 240), kCubeFaces[1].rgb);
    EXPECT_EQ(Pixel(320, 180), kBackground);
}

TEST_F(DrawTest, DepthTestKeepsTheNearerModel) {
    int nearModel = Load(QuadText(MaterialText("M", 1, 0, 0), false));
    int farModel = Load(QuadText(MaterialText("M", 0, 1, 0), false));
    ASSERT_GE(nearModel, 0);
    ASSERT_GE(farModel, 0);
    Place(nearModel, {320, 240, -100});
    Place(farModel, {320, 240, 100});
    ASSERT_EQ(MV1DrawModel(nearModel), 0);
    ASSERT_EQ(MV1DrawModel(farModel), 0);
    EXPECT_EQ(Pixel(320, 240), 0xFF0000u);

    ClearTargetScreen(nullptr);
    MV1GetModel(farModel)->depthTest = 0;
    ASSERT_EQ(MV1DrawModel(nearModel), 0);
    ASSERT_EQ(MV1DrawModel(farModel), 0);
    EXPECT_EQ(Pixel(320, 240), 0x00FF00u);
}

TEST_F(DrawTest, BackFacingQuadIsCulled) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0}, {0, kPi, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), kBackground);
}

TEST_F(DrawTest, LightingOnTakesTheMaterialAndTheDefaultLight) {
    EnableLighting(1);
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    int glowing = Load(QuadText(MaterialText("M", 1, 1, 1, 0.2f, 0, 0), false));
    ASSERT_GE(model, 0);
    ASSERT_GE(glowing, 0);
    Place(model, {320, 240, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(CachedRenderState(K_D3DRS_LIGHTING), 1);
    // The default light shines along (1, -1, 1): n . l = 1 / sqrt(3) for the
    // face looking at the camera, 0.57735 * 255 rounds to 147.
    EXPECT_EQ(Pixel(320, 240), 0x939393u);
    // Emissive adds to the red: (0.2 + 0.57735) * 255 rounds to 198.
    Place(glowing, {320, 240, 0});
    ASSERT_EQ(MV1DrawModel(glowing), 0);
    EXPECT_EQ(Pixel(320, 240), 0xC69393u);
    // A scaled model is lit the same (its normals are kept unit length).
    ClearTargetScreen(nullptr);
    Place(model, {320, 240, 0}, {0, 0, 0}, {0.5f, 0.5f, 0.5f});
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), 0x939393u);
    // The material copy of the model is what is lit.
    MV1GetModel(model)->materials[0].diffuse = ColorF{0, 1, 0, 1};
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), 0x009300u);
}

// A frame whose box has its corners outside the view on different sides
// still covers the screen and must be drawn; one wholly to the side is not.
TEST_F(DrawTest, FrameCullingSkipsOnlyBoxesOutsideOnePlane) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0}, {0, 0, 0}, {40, 40, 1});  // 4000 x 4000: every corner off screen
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), 0xFFFFFFu);
    EXPECT_EQ(Pixel(5, 5), 0xFFFFFFu);

    ClearTargetScreen(nullptr);
    Place(model, {-2000, 240, 0});
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(0, 240), kBackground);
}

TEST_F(DrawTest, HiddenModelDrawsNothingAndBadHandlesFail) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0});
    MV1GetModel(model)->visible = 0;
    EXPECT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), kBackground);

    // A hidden frame hides its meshes.
    MV1GetModel(model)->visible = 1;
    MV1GetModel(model)->frames[0].visible = 0;
    EXPECT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(Pixel(320, 240), kBackground);

    EXPECT_EQ(MV1DrawModel(-1), -1);
    EXPECT_EQ(MV1DrawModel(model ^ 0x10000), -1);  // another check number
    EXPECT_EQ(MV1DeleteModel(model), 0);
    EXPECT_EQ(MV1DrawModel(model), -1);
    EndModelSystem();
    EXPECT_EQ(MV1DrawModel(model), -1);
}

TEST_F(DrawTest, TranslucentBlendParameterGoesThroughTheTextureFactor) {
    int model = Load(QuadText(MaterialText("M", 1, 1, 1), false));
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 0});
    MV1GetModel(model)->meshes[0].blendParam = 128;  // alpha blend, about half
    ASSERT_EQ(MV1DrawModel(model), 0);
    EXPECT_EQ(CachedRenderState(K_D3DRS_TEXTUREFACTOR), 0x80FFFFFFu);
    // white * 128/255 + background * 127/255, per channel, rounded by the device.
    std::uint32_t p = Pixel(320, 240);
    auto mix = [](int src, int dst) { return (src * 128 + dst * 127 + 127) / 255; };
    EXPECT_NEAR(static_cast<int>(p >> 16), mix(255, 0x10), 1);
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), mix(255, 0x20), 1);
    EXPECT_NEAR(static_cast<int>(p & 0xFF), mix(255, 0x30), 1);
}

// Skinned lists are skinned on the processor: every bone carries its own
// share of the quad, which lands at the weighted mean of the bones' shifts,
// for each of the three skinned list types.
TEST_F(DrawTest, SkinnedListsAreMovedByTheirBones) {
    const struct {
        int bones;
        int type;
    } cases[] = {{3, MV1_TLIST_SKIN4}, {6, MV1_TLIST_SKIN8}, {11, MV1_TLIST_SKINFREE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bones << " bones");
        ClearTargetScreen(nullptr);
        int model = Load(SkinnedQuadText(c.bones));
        ASSERT_GE(model, 0);
        const MV1ModelBase* base = MV1GetModel(model)->base;
        ASSERT_EQ(base->triangleListCount, 1);
        EXPECT_EQ(base->triangleLists[0].type, c.type);
        Place(model, {320, 240, 0});
        ASSERT_EQ(MV1DrawModel(model), 0);
        // The centre on screen (Y up in the world, down on the screen).
        float dx = 0, dy = 0;
        for (int b = 0; b < c.bones; ++b) {
            dx += BoneWeight(b, c.bones) * BoneShift(b).x;
            dy += BoneWeight(b, c.bones) * BoneShift(b).y;
        }
        const int cx = static_cast<int>(std::lround(320 + dx)), cy = static_cast<int>(std::lround(240 - dy));
        EXPECT_EQ(Pixel(cx, cy), 0xFF0000u);
        for (int inside : {-46, 46}) {
            EXPECT_EQ(Pixel(cx + inside, cy), 0xFF0000u) << inside;
            EXPECT_EQ(Pixel(cx, cy + inside), 0xFF0000u) << inside;
        }
        for (int outside : {-54, 54}) {
            EXPECT_EQ(Pixel(cx + outside, cy), kBackground) << outside;
            EXPECT_EQ(Pixel(cx, cy + outside), kBackground) << outside;
        }
        EXPECT_EQ(MV1DeleteModel(model), 0);
    }
}

// The test program's own ship, placed as the program places it.
TEST_F(DrawTest, ShipAssetIsCentredNoseUpAndAboutAThirdOfTheWindowTall) {
    std::string bytes = krtest::ReadFileBytes(krtest::SourceDir() + "/assets/p1ship.x");
    ASSERT_FALSE(bytes.empty());
    textures_.Add("p1ship_hull.png", krtest::ReadFileBytes(krtest::SourceDir() + "/assets/p1ship_hull.png"));
    int model = Load(bytes);
    ASSERT_GE(model, 0);
    Place(model, {320, 240, 600}, {kPi / 2, kPi, 0}, {50, 50, 50});
    ASSERT_EQ(MV1DrawModel(model), 0);

    int top = 480, bottom = -1, left = 640, right = -1;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            if (Pixel(x, y) != kBackground) {
                top = std::min(top, y), bottom = std::max(bottom, y);
                left = std::min(left, x), right = std::max(right, x);
            }
    EXPECT_NEAR(bottom - top + 1, 160, 8);
    EXPECT_NEAR((top + bottom) / 2, 240, 4);
    EXPECT_NEAR((left + right) / 2, 320, 2);
    EXPECT_LT(right - left, bottom - top);
    // Nose cone at the top, canopy behind it, blue wings to both sides of the tail half.
    EXPECT_EQ(Pixel(320, top + 6), 0xDB281Eu);  // (0.86, 0.16, 0.12)
    EXPECT_EQ(Pixel(320, 205), 0x4CDBFFu);      // (0.30, 0.86, 1.00)
    EXPECT_EQ(Pixel(285, 264), 0x2860D1u);      // (0.16, 0.38, 0.82)
    EXPECT_EQ(Pixel(355, 264), 0x2860D1u);
}

}  // namespace
