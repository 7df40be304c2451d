// The public calls a model viewer needs: the camera setters and the model
// queries (bounding box, counts, names) and the wireframe switch, after
// InitLibrary on the software device.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/d3d9/d3d9.h"
#include "tests/support/test_support.h"
#include "tests/whole/whole_fixture.h"

namespace {

// Two frames (the child moved by 10 on x), two materials (the first with a
// 2 x 2 texture), one mesh of a quad and a triangle on different materials,
// and an animation set of the child.
const char kModelX[] =
    "xof 0302txt 0032\n"
    "Material Red { 1.0;0.0;0.0;1.0;; 10.0; 0.0;0.0;0.0;; 0.0;0.0;0.0;; TextureFilename { \"skin.bmp\"; } }\n"
    "Material Blue { 0.0;0.0;1.0;0.5;; 10.0; 0.0;0.0;0.0;; 0.0;0.0;0.0;; }\n"
    "Frame Root { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
    " Frame Child { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 10,0,0,1;; }\n"
    "  Mesh { 7; -1;-2;0;, -1;2;0;, 1;2;0;, 1;-2;0;, 0;0;-3;, 1;0;-3;, 0;1;5;;\n"
    "   2; 4;0,1,2,3;, 3;4,5,6;;\n"
    "   MeshTextureCoords { 7; 0;0;, 0;1;, 1;1;, 1;0;, 0;0;, 1;0;, 0;1;; }\n"
    "   MeshMaterialList { 2; 2; 0, 1;; {Red} {Blue} } } } }\n"
    "AnimationSet Walk { Animation { {Child} AnimationKey { 2; 2; 0;3;10.0,0.0,0.0;;, 30;3;20.0,0.0,0.0;;; } } }\n";

// A 2 x 2 grey 24-bit BMP.
std::string TinyBmp() {
    return krtest::Bmp24(2, 2, [](int, int) { return 0x808080u; });
}

class ViewCalls : public wholetest::LibraryTest {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
        SelectTargetScreen(SCREEN_BACK);
    }
    void TearDown() override {
        EndLibrary();
        SetLogFolder("");
    }
    int LoadFixture() {
        krtest::WriteFileBytes(path() + "/model.x", kModelX);
        krtest::WriteFileBytes(path() + "/skin.bmp", TinyBmp());
        return MV1LoadModel("model.x");
    }
};

void ExpectNear(Vec3 got, Vec3 want, float tolerance) {
    EXPECT_NEAR(got.x, want.x, tolerance);
    EXPECT_NEAR(got.y, want.y, tolerance);
    EXPECT_NEAR(got.z, want.z, tolerance);
}

// ---------------------------------------------------------------- camera
TEST_F(ViewCalls, CameraLooksFromPositionAtTargetWithTheDepthRange) {
    ASSERT_EQ(SetCameraPositionAndTarget(Vec3{0, 0, -10}, Vec3{0, 0, 0}, Vec3{0, 1, 0}), 0);
    ASSERT_EQ(SetCameraNearFar(5.0f, 15.0f), 0);
    // 60 degrees vertically on 640 x 480: one unit at distance 10 is
    // cot(30) / 10 of the half height (240) and, with the aspect, of the half width (320).
    const float k = 1.0f / std::tan(3.14159265f / 6.0f) / 10.0f;
    ExpectNear(ConvertWorldToScreen(Vec3{0, 0, 0}), Vec3{320.0f, 240.0f, 0.75f}, 1e-3f);
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{1, 0, 0}).x, 320.0f + k * 0.75f * 320.0f, 1e-2f);
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{0, 1, 0}).y, 240.0f - k * 240.0f, 1e-2f);
    // Depth 0 at the near plane, 1 at the far plane.
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{0, 0, -5}).z, 0.0f, 1e-5f);
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{0, 0, 5}).z, 1.0f, 1e-5f);
    // A narrower view makes the same offset larger on screen.
    ASSERT_EQ(SetCameraPerspective(3.14159265f / 12.0f), 0);
    EXPECT_GT(ConvertWorldToScreen(Vec3{1, 0, 0}).x, 320.0f + 2.0f * k * 0.75f * 320.0f);
    // Looking from the other side turns x round.
    ASSERT_EQ(SetCameraPositionAndTarget(Vec3{0, 0, 10}, Vec3{0, 0, 0}, Vec3{0, 1, 0}), 0);
    EXPECT_LT(ConvertWorldToScreen(Vec3{1, 0, 0}).x, 320.0f);
    ASSERT_EQ(SetCameraScreenCentre(100.0f, 50.0f), 0);
    ExpectNear(ConvertWorldToScreen(Vec3{0, 0, 0}), Vec3{100.0f, 50.0f, ConvertWorldToScreen(Vec3{0, 0, 0}).z}, 1e-3f);
}

TEST_F(ViewCalls, UnusableCameraValuesAreRefusedAndChangeNothing) {
    ASSERT_EQ(SetCameraPositionAndTarget(Vec3{0, 0, -10}, Vec3{0, 0, 0}, Vec3{0, 1, 0}), 0);
    ASSERT_EQ(SetCameraNearFar(5.0f, 15.0f), 0);
    const Vec3 before = ConvertWorldToScreen(Vec3{1, 1, 1});
    struct {
        Vec3 position, target, up;
    } views[] = {
        {{1, 2, 3}, {1, 2, 3}, {0, 1, 0}},    // no direction
        {{0, 0, 0}, {0, 5, 0}, {0, 1, 0}},    // up along the view
        {{0, 0, 0}, {0, 0, 1}, {0, 0, 0}},    // no up
        {{0, 0, NAN}, {0, 0, 1}, {0, 1, 0}},  // not a number
    };
    for (const auto& v : views) EXPECT_EQ(SetCameraPositionAndTarget(v.position, v.target, v.up), -1);
    const float ranges[][2] = {{0.0f, 10.0f}, {-1.0f, 10.0f}, {10.0f, 10.0f}, {10.0f, 5.0f}, {NAN, 5.0f}};
    for (const auto& r : ranges) EXPECT_EQ(SetCameraNearFar(r[0], r[1]), -1) << r[0] << " " << r[1];
    for (float fov : {0.0f, -1.0f, 3.2f, NAN}) EXPECT_EQ(SetCameraPerspective(fov), -1) << fov;
    ExpectNear(ConvertWorldToScreen(Vec3{1, 1, 1}), before, 1e-5f);
}

TEST_F(ViewCalls, SelectingATargetOrResetBringsBackTheDefaultCamera) {
    ASSERT_EQ(SetCameraPositionAndTarget(Vec3{0, 0, -10}, Vec3{0, 0, 0}, Vec3{0, 1, 0}), 0);
    EXPECT_GT(std::fabs(ConvertWorldToScreen(Vec3{320, 240, 0}).x - 320.0f), 1000.0f);
    ASSERT_EQ(ResetCamera(), 0);
    ExpectNear(ConvertWorldToScreen(Vec3{320, 240, 0}), Vec3{320, 240, ConvertWorldToScreen(Vec3{320, 240, 0}).z},
               1e-3f);
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{321, 240, 0}).x, 321.0f, 1e-3f);
    SetCameraPositionAndTarget(Vec3{0, 0, -10}, Vec3{0, 0, 0}, Vec3{0, 1, 0});
    SelectTargetScreen(SCREEN_BACK);
    EXPECT_NEAR(ConvertWorldToScreen(Vec3{320, 241, 0}).y, 239.0f, 1e-3f);
}

// ---------------------------------------------------------------- model queries
TEST_F(ViewCalls, QueriesGiveTheModelsBoxCountsAndNames) {
    int m = LoadFixture();
    ASSERT_GE(m, 0) << krtest::ReadLogUtf8(path());
    Vec3 lo{}, hi{};
    ASSERT_EQ(MV1GetBoundingBox(m, &lo, &hi), 0);
    // The child's positions moved by its frame: x 9..11, y -2..2, z -3..5.
    ExpectNear(lo, Vec3{9, -2, -3}, 1e-5f);
    ExpectNear(hi, Vec3{11, 2, 5}, 1e-5f);
    // The placement does not move the box: it is the model's own space.
    MV1SetPosition(m, Vec3{100, 0, 0});
    ASSERT_EQ(MV1GetBoundingBox(m, &lo, nullptr), 0);
    EXPECT_NEAR(lo.x, 9.0f, 1e-5f);

    EXPECT_EQ(MV1GetFrameNum(m), 2);
    EXPECT_EQ(MV1GetMaterialNum(m), 2);
    EXPECT_EQ(MV1GetTextureNum(m), 1);
    EXPECT_EQ(MV1GetTriangleNum(m), 3);  // the quad becomes two
    EXPECT_EQ(MV1GetAnimNum(m), 1);
    ASSERT_EQ(MV1GetMeshNum(m), 2);  // one per material

    EXPECT_STREQ(MV1GetFrameName(m, 0), "Root");
    EXPECT_STREQ(MV1GetFrameName(m, 1), "Child");
    EXPECT_EQ(MV1GetFrameParent(m, 0), -1);
    EXPECT_EQ(MV1GetFrameParent(m, 1), 0);
    EXPECT_EQ(MV1GetFrameMeshNum(m, 0), 0);
    EXPECT_EQ(MV1GetFrameMeshNum(m, 1), 2);
    int triangles[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(MV1GetMeshFrame(m, i), 1);
        int material = MV1GetMeshMaterial(m, i);
        ASSERT_TRUE(material == 0 || material == 1) << material;
        triangles[material] = MV1GetMeshTriangleNum(m, i);
        EXPECT_EQ(MV1GetMeshVertexNum(m, i), material == 0 ? 4 : 3);
    }
    EXPECT_EQ(triangles[0], 2);
    EXPECT_EQ(triangles[1], 1);

    EXPECT_STREQ(MV1GetMaterialName(m, 0), "Red");
    EXPECT_STREQ(MV1GetMaterialName(m, 1), "Blue");
    EXPECT_EQ(MV1GetMaterialDiffuseTexture(m, 0), 0);
    EXPECT_EQ(MV1GetMaterialDiffuseTexture(m, 1), -1);
    float r = -1, g = -1, b = -1, a = -1;
    ASSERT_EQ(MV1GetMaterialDiffuseColor(m, 1, &r, &g, &b, &a), 0);
    EXPECT_FLOAT_EQ(r, 0.0f);
    EXPECT_FLOAT_EQ(b, 1.0f);
    EXPECT_GT(a, 0.0f);
    EXPECT_STREQ(MV1GetTexturePath(m, 0), "skin.bmp");
    int w = 0, h = 0;
    ASSERT_EQ(MV1GetTextureSize(m, 0, &w, &h), 0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_STREQ(MV1GetAnimName(m, 0), "Walk");
    EXPECT_FLOAT_EQ(MV1GetAnimTotalTime(m, 0), 30.0f);
    MV1DeleteModel(m);
}

TEST_F(ViewCalls, QueriesRefuseBadHandlesAndIndexes) {
    int m = LoadFixture();
    ASSERT_GE(m, 0);
    Vec3 lo{7, 7, 7};
    EXPECT_EQ(MV1GetBoundingBox(-1, &lo, nullptr), -1);
    EXPECT_FLOAT_EQ(lo.x, 7.0f);
    for (int bad : {-1, 2, 1000}) {
        EXPECT_EQ(MV1GetFrameName(m, bad), nullptr);
        EXPECT_EQ(MV1GetFrameParent(m, bad), -2);
        EXPECT_EQ(MV1GetMeshTriangleNum(m, bad), -1);
        EXPECT_EQ(MV1GetMaterialName(m, bad), nullptr);
        EXPECT_EQ(MV1GetTextureSize(m, bad, nullptr, nullptr), -1);
        EXPECT_EQ(MV1GetAnimName(m, bad), nullptr);
        EXPECT_FLOAT_EQ(MV1GetAnimTotalTime(m, bad), -1.0f);
    }
    // A deleted model's handle is refused by every call.
    MV1DeleteModel(m);
    EXPECT_EQ(MV1GetFrameNum(m), -1);
    EXPECT_EQ(MV1GetTriangleNum(m), -1);
    EXPECT_EQ(MV1GetBoundingBox(m, &lo, nullptr), -1);
    EXPECT_EQ(MV1SetWireFrameDrawFlag(m, 1), -1);
}

// Pixels of the presented frame that are not the background colour.
int DrawnPixels(int model) {
    ClearTargetScreen(nullptr);
    MV1DrawModel(model);
    PresentScreen(nullptr);
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    if (!K_ReadFrontBuffer(g_GraphicsDevice.device, &pixels, &w, &h)) return -1;
    int n = 0;
    for (uint32_t p : pixels) n += (p & 0xFFFFFF) != 0x0AC80A;
    return n;
}

TEST_F(ViewCalls, WireframeDrawsTheEdgesOnly) {
    // Untextured, so that only the fill mode decides what is drawn.
    std::string plain = kModelX;
    const std::string texture = " TextureFilename { \"skin.bmp\"; }";
    plain.erase(plain.find(texture), texture.size());
    krtest::WriteFileBytes(path() + "/plain.x", plain);
    int m = MV1LoadModel("plain.x");
    ASSERT_GE(m, 0);
    EnableLighting(0);
    SetBackgroundColour(10, 200, 10);
    // The quad (x 9..11, y -2..2) seen from the front, filling much of the screen.
    ASSERT_EQ(SetCameraPositionAndTarget(Vec3{10, 0, -8}, Vec3{10, 0, 0}, Vec3{0, 1, 0}), 0);
    ASSERT_EQ(SetCameraNearFar(1.0f, 50.0f), 0);
    int solid = DrawnPixels(m);
    ASSERT_EQ(MV1SetWireFrameDrawFlag(m, 1), 0);
    int wire = DrawnPixels(m);
    ASSERT_EQ(MV1SetWireFrameDrawFlag(m, 0), 0);
    int solidAgain = DrawnPixels(m);
    EXPECT_GT(solid, 15000);
    EXPECT_GT(wire, 100);
    EXPECT_LT(wire * 10, solid);
    EXPECT_EQ(solidAgain, solid);
    MV1DeleteModel(m);
}

TEST(ViewCallsBeforeStart, EveryCallIsRefusedBeforeInitLibrary) {
    EXPECT_EQ(SetCameraPositionAndTarget(Vec3{0, 0, -10}, Vec3{0, 0, 0}, Vec3{0, 1, 0}), -1);
    EXPECT_EQ(SetCameraNearFar(1.0f, 2.0f), -1);
    EXPECT_EQ(SetCameraPerspective(1.0f), -1);
    EXPECT_EQ(ResetCamera(), -1);
    Vec3 lo;
    EXPECT_EQ(MV1GetBoundingBox(0, &lo, nullptr), -1);
    EXPECT_EQ(MV1GetFrameNum(0), -1);
}

}  // namespace
