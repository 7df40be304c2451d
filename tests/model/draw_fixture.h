// The graphics system and the model system started on the software device,
// with a texture loader of the test's own, for tests that draw models and
// read the back buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "platform/com/com.h"
#include "platform/kernel/kernel.h"
#include "tests/graphics/graphics_fixture.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace drawtest {

using TextureLoader = int (*)(MV1TextureBase* texture, const char* directory, const char16_t* directoryW,
                              const ReadModelFileFunctions* fileFunctions);

class DrawFixture : public ::testing::Test {
protected:
    explicit DrawFixture(TextureLoader loader) : loader_(loader) {}

    void SetUp() override {
        gfxtest::PrepareGraphicsStart();
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_NE(GraphicsDeviceObject(), nullptr);
        g_MV1TextureLoader = loader_;
        ASSERT_EQ(StartModelSystem(), 0);
        EnableLighting(0);
        SetBackgroundColour(0x10, 0x20, 0x30);
        ClearTargetScreen(nullptr);
    }
    void TearDown() override {
        EndModelSystem();
        MV1ReleaseDrawResources();
        g_MV1TextureLoader = MV1LoadTexture;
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

private:
    TextureLoader loader_;
};

}  // namespace drawtest
