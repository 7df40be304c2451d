// The graphics system and the model system started on the chosen device,
// with texture files served from memory through the model module's file
// functions, for tests that draw models and read the back buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "tests/graphics/graphics_fixture.h"
#include "tests/model/model_test_util.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace drawtest {

// "checker.bmp", which every draw test offers: 16 x 16, one colour per 8 x 8
// quadrant.
constexpr std::uint32_t kChecker[4] = {0xC82828, 0x28C828, 0x2828C8, 0xDCDC3C};  // TL, TR, BL, BR

// A 100 x 100 quad in the z = 0 plane facing -z (towards the camera), corners
// TL, TR, BR, BL, with the material M given as X text; texture coordinates
// (0, 0) at its top left when textured.
inline std::string QuadText(const std::string& material, bool textured) {
    std::string x = std::string("xof 0302txt 0032\n") + material +
                    "Frame Quad { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
                    " Mesh { 4; -50;50;0;, 50;50;0;, 50;-50;0;, -50;-50;0;;\n"
                    "  1; 4;0,1,2,3;;\n";
    if (textured) x += "  MeshTextureCoords { 4; 0;0;, 1;0;, 1;1;, 0;1;; }\n";
    x += "  MeshMaterialList { 1; 1; 0;; {M} } } }\n";
    return x;
}

class DrawFixture : public ::testing::Test {
protected:
    void SetUp() override {
        gfxtest::PrepareGraphicsStart();
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_NE(GraphicsDeviceObject(), nullptr);
        ASSERT_EQ(StartModelSystem(), 0);
        EnableLighting(0);
        SetBackgroundColour(0x10, 0x20, 0x30);
        ClearTargetScreen(nullptr);
        textures_.Add("checker.bmp", krtest::Bmp24(16, 16, [](int x, int y) { return kChecker[(y / 8) * 2 + x / 8]; }));
    }
    void TearDown() override {
        EndModelSystem();
        MV1ReleaseDrawResources();
        gfxtest::EndGraphics();
    }

    static void Place(int model, Vec3 position, Vec3 rotation = {0, 0, 0}, Vec3 scale = {1, 1, 1}) {
        EXPECT_EQ(MV1SetScale(model, scale), 0);
        EXPECT_EQ(MV1SetRotationXYZ(model, rotation), 0);
        EXPECT_EQ(MV1SetPosition(model, position), 0);
    }

    static std::uint32_t Pixel(int x, int y) { return gfxtest::BackBufferPixel(x, y); }

    static constexpr std::uint32_t kBackground = 0x102030;
    krtest::ScratchDir dir_;
    // The texture files the test's models name (checker.bmp at the start).
    modeltest::MemoryFiles textures_;
};

}  // namespace drawtest
