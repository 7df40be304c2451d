// 3D beside 2D: ConvertWorldToScreen does not depend on what was drawn
// before it, 2D drawing after a model shows as it does alone, and a model
// after 2D drawing shows as it does alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "krlib/KrLib.h"
#include "platform/d3d9/d3d9.h"
#include "tests/support/test_support.h"
#include "tests/whole/target_pixels.h"

namespace {

constexpr int kW = 640, kH = 480;

class ModelAnd2D : public wholetest::StartedLibraryTest {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        for (const char* name : {"p1ship.x", "p1ship_hull.png"})
            fs::copy_file(krtest::SourceDir() + "/assets/" + name, path() + "/" + name);
        StartedLibraryTest::SetUp();
        model_ = MV1LoadModel("p1ship.x");
        ASSERT_GE(model_, 0);
        MV1SetScale(model_, Vec3{50.0f, 50.0f, 50.0f});
        MV1SetRotationXYZ(model_, Vec3{1.5707964f, 3.1415927f, 0.0f});
        MV1SetPosition(model_, Vec3{320.0f, 240.0f, 600.0f});
        sprite_ = MakeGraphic(32, 32, 1);
        ASSERT_GE(sprite_, 0);
        ASSERT_EQ(SelectTargetScreen(sprite_), 0);
        ASSERT_EQ(DrawCircle(16, 16, 12, MakeScreenColour(250, 200, 40), 1), 0);
        ASSERT_EQ(SelectTargetScreen(SCREEN_BACK), 0);
        SetBackgroundColour(20, 30, 40);
    }
    // The 2D part of a frame: sprites turned and blended, a box, lines and text.
    void Draw2D() {
        SetBlendMode(KRLIB_BLEND_ALPHA, 160);
        DrawGraphicRotated(100.5f, 80.25f, 1.5f, 0.6f, sprite_, 1, 0);
        SetBlendMode(KRLIB_BLEND_ADD, 255);
        DrawGraphicStretched(400, 300, 480, 340, sprite_, 1);
        SetBlendMode(KRLIB_BLEND_NONE, 255);
        DrawRect(10, 400, 200, 460, MakeScreenColour(0, 120, 255), 0);
        DrawLine(0, 0, 639, 479, MakeScreenColour(255, 255, 255));
        DrawText(20, 20, "HUD 123", MakeScreenColour(255, 255, 0));
    }
    std::vector<uint32_t> Frame(bool model, bool twoD) {
        ClearTargetScreen();
        if (model) MV1DrawModel(model_);
        if (twoD) Draw2D();
        return wholetest::ReadTarget(kW, kH);
    }
    int model_ = -1, sprite_ = -1;
};

TEST_F(ModelAnd2D, ConvertWorldToScreenIsTheSameBeforeAndAfterAModelIsDrawn) {
    const Vec3 points[] = {{320, 240, 0}, {100, 50, 300}, {-20, 400, 900}};
    std::vector<Vec3> before;
    for (const Vec3& p : points) before.push_back(ConvertWorldToScreen(p));
    EXPECT_NEAR(before[0].x, 320.0f, 1e-3f);
    EXPECT_NEAR(before[0].y, 240.0f, 1e-3f);
    ASSERT_EQ(MV1DrawModel(model_), 0);
    for (size_t i = 0; i < std::size(points); ++i) {
        const Vec3 after = ConvertWorldToScreen(points[i]);
        EXPECT_NEAR(after.x, before[i].x, 1e-3f) << i;
        EXPECT_NEAR(after.y, before[i].y, 1e-3f) << i;
        EXPECT_NEAR(after.z, before[i].z, 1e-6f) << i;
    }
}

TEST_F(ModelAnd2D, TwoDAfterAModelAndAModelAfterTwoDShowAsTheyDoAlone) {
    const std::vector<uint32_t> modelAlone = Frame(true, false);
    const std::vector<uint32_t> twoDAlone = Frame(false, true);
    const std::vector<uint32_t> background = Frame(false, false);
    ASSERT_NE(modelAlone, background) << "the model must show";
    // The 2D picture over the model: every pixel the 2D drawing changed on
    // the plain background is the same over the model.
    const std::vector<uint32_t> both = Frame(true, true);
    int differing = 0, drawn2D = 0;
    for (size_t i = 0; i < both.size(); ++i) {
        if (twoDAlone[i] == background[i]) continue;
        ++drawn2D;
        // Blended sprites mix with what is below; the rest replaces it.
        if (both[i] != twoDAlone[i] && modelAlone[i] == background[i]) ++differing;
    }
    EXPECT_GT(drawn2D, 500);
    EXPECT_EQ(differing, 0);
    // A model drawn after a frame of 2D drawing (and its settings put back) is unchanged.
    Draw2D();
    EXPECT_EQ(Frame(true, false), modelAlone);
}

TEST_F(ModelAnd2D, OnTheFrontScreenAModelAndALineOfTextDrawnEveryFrameBothShow) {
    ASSERT_EQ(SelectTargetScreen(SCREEN_FRONT), 0);
    const std::vector<uint32_t> background = Frame(false, false);
    for (int frame = 0; frame < 4; ++frame) {
        ClearTargetScreen();
        ASSERT_EQ(MV1DrawModel(model_), 0);
        // Text drawn to the front screen shows its own rectangle at once;
        // the last frame is looked at right then, before the library shows
        // the whole screen again (every 32 ms): the rest of the window must
        // still show the model.
        ASSERT_GT(DrawText(20, 20, "HUD 123", MakeScreenColour(255, 255, 0)), 0);
        if (frame < 3) {
            ASSERT_EQ(WaitMilliseconds(40), 0);
        }
    }
    const std::vector<uint32_t> drawn = wholetest::ReadTarget(kW, kH);
    std::vector<uint32_t> shown;
    int w = 0, h = 0;
    ASSERT_TRUE(K_ReadFrontBuffer(g_GraphicsDevice.device, &shown, &w, &h));
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    int modelPixels = 0, textPixels = 0, differing = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const size_t i = static_cast<size_t>(y) * kW + x;
            differing += (shown[i] & 0xFFFFFF) != drawn[i];
            if (drawn[i] == background[i]) continue;
            (y < 40 && x < 200 ? textPixels : modelPixels) += (shown[i] & 0xFFFFFF) == drawn[i];
        }
    EXPECT_EQ(differing, 0) << "the window shows what was drawn";
    EXPECT_GT(modelPixels, 1000);
    EXPECT_GT(textPixels, 20);
}

}  // namespace
