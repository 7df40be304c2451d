// Camera, projection and lights.
#include <cmath>

#include "krlib/KrLib.h"
#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Checks how world points land on the screen, how light records are set up, and which light and
// projection state reaches the device. CameraTest works on the global camera and lights without
// starting the graphics system; LightDeviceTest starts it and reads the state back from the
// device. Lights are reached through handles, get a device slot when a draw is prepared and move
// slots when lights are refreshed after a deletion. Since g_Camera, g_Lights and g_GraphicsDevice
// are shared, the fixture resets them around each test.
class CameraTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_GraphicsDevice = GraphicsDevice{};
        ResetDrawingState();
        InstallDefaultCamera();
    }
    // DeleteAllLights would not do here, as it keeps the default light.
    void TearDown() override { DeleteEveryLight(); }
};

TEST_F(CameraTest, DefaultCameraMapsUnitsToPixels) {
    struct Case {
        Vec3 in;
        float x, y;
    };
    const Case cases[] = {
        {{320, 240, 0}, 320, 240}, {{321, 240, 0}, 321, 240}, {{320, 241, 0}, 320, 239},  // y points up
        {{0, 0, 0}, 0, 480},       {{640, 480, 0}, 640, 0},
    };
    for (const Case& c : cases) {
        Vec3 s = WorldToScreen(c.in);
        EXPECT_NEAR(s.x, c.x, 1e-3) << c.in.x << "," << c.in.y;
        EXPECT_NEAR(s.y, c.y, 1e-3) << c.in.x << "," << c.in.y;
        EXPECT_GT(s.z, 0.0f);
        EXPECT_LT(s.z, 1.0f);
    }
    // The eye distance at which 480 units fill a 60 degree field: 240 / tan 30 is about 415.69.
    // The near plane is then about 41.57 and the far plane about 20415.69.
    const float d = 240.0f / 0.57735026f;
    EXPECT_NEAR(g_Camera.zNear, d * 0.1f, 1e-3);
    EXPECT_NEAR(g_Camera.zFar, d + 20000.0f, 1e-2);
    // Farther points shrink towards the centre.
    Vec3 far = WorldToScreen({420, 240, 1000});
    // The offset of 100 shrinks by 415.69 / 1415.69, to about 29, so x lands near 349.
    EXPECT_GT(far.x, 320.0f);
    EXPECT_LT(far.x, 420.0f);
}

TEST_F(CameraTest, CameraCentreMovesTheScreenCentre) {
    SetCameraCentre(100, 100);
    Vec3 s = WorldToScreen({320, 240, 0});
    EXPECT_NEAR(s.x, 100.0f, 1e-3);
    EXPECT_NEAR(s.y, 100.0f, 1e-3);
    s = WorldToScreen({330, 240, 0});
    // The centre moves but the scale stays at one pixel per unit: 10 units right of the old centre
    // is x = 110.
    EXPECT_NEAR(s.x, 110.0f, 1e-3);
}

TEST_F(CameraTest, WorldMatrixAndFieldOfView) {
    Mat4 move;
    MakeTranslateMat4(&move, 10, 0, 0);
    LoadWorldMatrix(&move);
    EXPECT_NEAR(WorldToScreen({320, 240, 0}).x, 330.0f, 1e-3);
    // Undoes the shift by 10, which would otherwise satisfy the check below by itself.
    LoadWorldMatrix(&IdentityMat4);
    // Going from 60 to 30 degrees magnifies by tan 30 / tan 15, about 2.15, if the eye stays in
    // place; one unit then spans over two pixels.
    SetCameraFov(1.0471976f / 2);  // narrower: things get bigger
    EXPECT_GT(WorldToScreen({321, 240, 0}).x, 321.5f);
}

TEST_F(CameraTest, LightsGetTheirDefaults) {
    LightRecord* def = GetLightRecord(g_Lights.defaultLight);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->light.Type, K_D3DLIGHT_DIRECTIONAL);
    // Each component of a unit vector along (1, -1, 1), about 0.577.
    float n = 1.0f / std::sqrt(3.0f);
    EXPECT_NEAR(def->light.Direction.x, n, 1e-6);
    EXPECT_NEAR(def->light.Direction.y, -n, 1e-6);
    EXPECT_NEAR(def->light.Direction.z, n, 1e-6);
    Handle h = NewLightHandle();
    EXPECT_EQ(HandleTypeOf(h), HTYPE_LIGHT);
    LightRecord* l = GetLightRecord(h);
    ASSERT_NE(l, nullptr);
    EXPECT_FLOAT_EQ(l->light.Range, 2000.0f);
    EXPECT_FLOAT_EQ(l->light.Ambient.r, 0.33f);
    EXPECT_FLOAT_EQ(l->light.Attenuation0, 0.1f);
    // A slot of -1 means the light is not on the device; creating one does not send it.
    EXPECT_EQ(l->deviceSlot, -1);
    // DeleteAllLights keeps the default light.
    DeleteAllLights();
    EXPECT_EQ(GetLightRecord(h), nullptr);
    EXPECT_NE(GetLightRecord(g_Lights.defaultLight), nullptr);
    // The handle went stale with DeleteAllLights, so deleting through it fails instead of touching
    // another light.
    EXPECT_EQ(DeleteLight(h), -1);
}

class LightDeviceTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // device without checking it.
        ASSERT_EQ(StartGraphicsSystem(), 0);
    }
};

TEST_F(LightDeviceTest, SlotsGoDirectionalThenSpotThenPoint) {
    // An enabled default light is directional too and would compete for the first slot.
    SetLightEnable(g_Lights.defaultLight, 0);
    // Created in the order point, directional, spot, so that slots 2, 0, 1 can only come from
    // sorting by type.
    Handle point = NewLightHandle();
    Handle dir = CreateDirectionalLight({0, 0, 1});
    Handle spot = NewLightHandle();
    SetLightType(spot, K_D3DLIGHT_SPOT);
    EnableLighting(1);
    // Slots are looked at only after this call, which gets the light state ready for a draw.
    PrepareDrawState(nullptr, nullptr, DRAWFLAG_LIGHTING | DRAWFLAG_3D_Z);
    EXPECT_EQ(GetLightRecord(point)->deviceSlot, 2);
    EXPECT_EQ(GetLightRecord(dir)->deviceSlot, 0);
    EXPECT_EQ(GetLightRecord(spot)->deviceSlot, 1);
    EXPECT_EQ(GetLightRecord(g_Lights.defaultLight)->deviceSlot, -1);
    K_IDirect3DDevice9* d = g_GraphicsDevice.device;
    const uint32_t types[3] = {K_D3DLIGHT_DIRECTIONAL, K_D3DLIGHT_SPOT, K_D3DLIGHT_POINT};
    for (uint32_t s = 0; s < 3; ++s) {
        K_D3DLIGHT9 l{};
        K_BOOL on = 0;
        d->GetLight(s, &l);
        d->GetLightEnable(s, &on);
        EXPECT_EQ(l.Type, types[s]);
        EXPECT_TRUE(on);
    }
    uint32_t lighting = 0;
    d->GetRenderState(K_D3DRS_LIGHTING, &lighting);
    EXPECT_EQ(lighting, 1u);

    // Deleting the directional light moves the others down and switches slot 2 off.
    DeleteLight(dir);
    // Closes the gap left by slot 0: the spot light goes from 1 to 0, the point light from 2 to 1.
    RefreshLights();
    EXPECT_EQ(GetLightRecord(spot)->deviceSlot, 0);
    EXPECT_EQ(GetLightRecord(point)->deviceSlot, 1);
    // Starts as on, so a call that wrote nothing would fail the check.
    K_BOOL on = 1;
    d->GetLightEnable(2, &on);
    EXPECT_FALSE(on);
}

TEST_F(LightDeviceTest, LightingOffSendsNoLights) {
    EnableLighting(0);
    Handle extra = NewLightHandle();
    PrepareDrawState(nullptr, nullptr, DRAWFLAG_LIGHTING | DRAWFLAG_3D_Z);
    uint32_t lighting = 1;
    g_GraphicsDevice.device->GetRenderState(K_D3DRS_LIGHTING, &lighting);
    EXPECT_EQ(lighting, 0u);
    EXPECT_EQ(GetLightRecord(extra)->deviceSlot, -1);
    EXPECT_EQ(GetLightRecord(g_Lights.defaultLight)->deviceSlot, -1);
    K_BOOL on = 0;
    K_HRESULT hr = g_GraphicsDevice.device->GetLightEnable(0, &on);
    // Either answer will do: an error for a slot that was never set, or success with the light
    // off.
    EXPECT_TRUE(K_FAILED(hr) || !on) << "no light was ever set";
}

TEST_F(LightDeviceTest, ProjectionReachesTheDevice) {
    K_D3DMATRIX p{};
    g_GraphicsDevice.device->GetTransform(K_D3DTS_PROJECTION, &p);
    // With the default camera the device projection is the perspective itself.
    Mat4 want;
    // The last argument is height over width, 0.75 here, and 1.0471976 is 60 degrees in radians.
    MakePerspectiveMat4(&want, 1.0471976f, g_Camera.zNear, g_Camera.zFar, 480.0f / 640.0f);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(p.m[r][c], want.m[r][c], 1e-4) << r << "," << c;
    SetGlobalAmbient(0x00102030);
    uint32_t amb = 0;
    g_GraphicsDevice.device->GetRenderState(K_D3DRS_AMBIENT, &amb);
    EXPECT_EQ(amb, 0x00102030u);
}

}  // namespace
}  // namespace gfxtest
