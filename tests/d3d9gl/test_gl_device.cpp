// The OpenGL device against the software device: the same resources, states
// and draws given to both through the Direct3D 9 interface, the pictures
// compared (every colour channel within 2 levels on at least 99.5% of the
// pixels, as the fixed-function programs' tests compare).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/d3d9/d3d9.h"
#include "platform/d3d9gl/gl_device.h"
#include "platform/kernel/kernel.h"
#include "tests/d3d9/d3d9_fixture.h"
#include "tests/d3d9gl/gl_harness.h"

namespace {

constexpr int kSize = 64;  // of the square back buffers
constexpr double kShare = 0.995;
constexpr int kTolerance = 2;

K_D3DMATRIX Identity() {
    K_D3DMATRIX m{};
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    return m;
}

// The camera `distance` before a plane through the origin that is tilted
// away from it (its top edge further away), in a left-handed perspective.
void TiltedCamera(K_IDirect3DDevice9* d, float distance) {
    K_D3DMATRIX world = Identity(), view = Identity(), projection{};
    world.m[1][1] = 0.6f;
    world.m[1][2] = 0.8f;
    world.m[2][1] = -0.8f;
    world.m[2][2] = 0.6f;
    view.m[3][2] = distance;
    const float zn = 0.5f, zf = 10.0f, h = 1.0f / std::tan(0.5f);
    projection.m[0][0] = h;
    projection.m[1][1] = h;
    projection.m[2][2] = zf / (zf - zn);
    projection.m[2][3] = 1.0f;
    projection.m[3][2] = -zn * zf / (zf - zn);
    d->SetTransform(K_D3DTS_WORLD, &world);
    d->SetTransform(K_D3DTS_VIEW, &view);
    d->SetTransform(K_D3DTS_PROJECTION, &projection);
}

void ShowTexture(K_IDirect3DDevice9* d) {
    d->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
    d->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
}

// Pictures of the software device ([0]) and of the OpenGL device ([1]).
struct Pictures {
    std::vector<uint32_t> soft, gl;
};

class GlDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The suite runs on SDL's dummy video driver, which has no OpenGL;
        // the offscreen one makes an EGL pbuffer without a display.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        if (!K_ProbeOpenGL().available) GTEST_SKIP() << "no OpenGL 3.3 core context can be made here";
        K_GlD3D9Device.registerObjects();
        auto create =
            reinterpret_cast<K_PFN_Direct3DCreate9>(K_GetProcAddress(K_LoadLibraryA("d3d9.dll"), "Direct3DCreate9"));
        ASSERT_NE(nullptr, create);
        d3d_[0] = K_Direct3DCreate9(K_D3D_SDK_VERSION);
        d3d_[1] = create(K_D3D_SDK_VERSION);
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(nullptr, d3d_[i]);
            ASSERT_EQ(K_D3D_OK, d3dtest::CreateWindowedDevice(d3d_[i], kSize, kSize, K_D3DFMT_X8R8G8B8, &device_[i]));
        }
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            if (device_[i]) {
                EXPECT_EQ(0u, device_[i]->Release());
            }
            if (d3d_[i]) {
                EXPECT_EQ(0u, d3d_[i]->Release());
            }
        }
        d3dtest::Soft().reset();
    }

    // Runs draw on each device (which makes its own resources) after a
    // black clear, with lighting and culling off, and reads both back.
    Pictures Draw(const std::function<void(K_IDirect3DDevice9*)>& draw) {
        Pictures p;
        std::vector<uint32_t>* out[2] = {&p.soft, &p.gl};
        for (int i = 0; i < 2; ++i) {
            K_IDirect3DDevice9* d = device_[i];
            d->SetRenderState(K_D3DRS_LIGHTING, 0);
            d->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
            EXPECT_EQ(K_D3D_OK, d->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0));
            draw(d);
            *out[i] = d3dtest::BackBufferPixels(d, kSize, kSize);
        }
        return p;
    }

    static void ExpectClose(const Pictures& p) {
        size_t lit = 0;
        for (uint32_t c : p.soft) lit += (c & 0xFFFFFF) != 0;
        EXPECT_GT(lit, p.soft.size() / 8) << "the software device drew almost nothing: the case shows nothing";
        gltest::PictureDifference d = gltest::ComparePictures(p.soft, p.gl, kSize, kTolerance);
        EXPECT_GE(d.withinTolerance, kShare)
            << "largest difference " << d.largest << " at (" << d.x << ", " << d.y << "): software " << std::hex
            << (p.soft[d.y * kSize + d.x] & 0xFFFFFF) << ", OpenGL " << (p.gl[d.y * kSize + d.x] & 0xFFFFFF);
    }

    K_IDirect3D9* d3d_[2] = {};
    K_IDirect3DDevice9* device_[2] = {};
};

// ---------------------------------------------------------------- volume textures
struct ScreenVertex3 {
    float x, y, z, rhw;
    float u, v, w;
};
constexpr uint32_t kScreen3Fvf = K_D3DFVF_XYZRHW | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE3(0);

struct MeshVertex3 {
    float x, y, z;
    float u, v, w;
};
constexpr uint32_t kMesh3Fvf = K_D3DFVF_XYZ | K_D3DFVF_TEX1 | K_D3DFVF_TEXCOORDSIZE3(0);

// A managed volume texture whose every byte of every level is set (so any
// format is filled), varying along x, y and z and from level to level.
K_IDirect3DVolumeTexture9* MakeVolume(K_IDirect3DDevice9* d, uint32_t size, uint32_t levels, K_D3DFORMAT format) {
    K_IDirect3DVolumeTexture9* t = nullptr;
    EXPECT_EQ(K_D3D_OK, d->CreateVolumeTexture(size, size, size, levels, 0, format, K_D3DPOOL_MANAGED, &t, nullptr));
    if (!t) return nullptr;
    for (uint32_t level = 0; level < t->GetLevelCount(); ++level) {
        K_D3DVOLUME_DESC desc{};
        t->GetLevelDesc(level, &desc);
        K_D3DLOCKED_BOX box;
        EXPECT_EQ(K_D3D_OK, t->LockBox(level, &box, nullptr, 0));
        const int rows = box.SlicePitch / box.RowPitch;
        for (uint32_t z = 0; z < desc.Depth; ++z)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < box.RowPitch; ++x)
                    static_cast<uint8_t*>(box.pBits)[z * box.SlicePitch + y * box.RowPitch + x] =
                        static_cast<uint8_t>(x * 23 + y * 41 + static_cast<int>(z) * 67 + static_cast<int>(level) * 97);
        t->UnlockBox(level);
    }
    return t;
}

// A screen quad over most of the target whose (u, v, w) run past 1 on two
// corners, so that the address modes of all three axes show.
std::vector<ScreenVertex3> VolumeQuad() {
    ScreenVertex3 a{5.3f, 4.7f, 0.5f, 1.0f, 0.03f, 0.05f, 0.1f};
    ScreenVertex3 b{58.6f, 6.2f, 0.5f, 1.0f, 1.31f, 0.02f, 0.9f};
    ScreenVertex3 c{4.4f, 59.1f, 0.5f, 1.0f, 0.04f, 1.27f, 0.6f};
    ScreenVertex3 e{57.8f, 58.3f, 0.5f, 1.0f, 1.22f, 1.18f, 1.45f};
    return {a, b, c, b, e, c};
}

// A plane tilted away from the camera with its coordinates repeated, so that
// the level of detail changes across the picture.
std::vector<MeshVertex3> VolumePlane(int cells = 8) {
    auto vertex = [cells](int i, int j) {
        float s = static_cast<float>(i) / cells, t = static_cast<float>(j) / cells;
        return MeshVertex3{-1.0f + 2.0f * s,  -1.0f + 2.0f * t,  0.0f,
                           4.0f * s + 0.013f, 4.0f * t + 0.017f, 0.2f + 0.7f * s * t};
    };
    std::vector<MeshVertex3> v;
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i)
            v.insert(v.end(), {vertex(i, j), vertex(i + 1, j), vertex(i, j + 1), vertex(i + 1, j), vertex(i + 1, j + 1),
                               vertex(i, j + 1)});
    return v;
}

// Volume textures of the formats uploaded as they are, with the alpha forced
// to one, and decoded (DXT), point and linear filtered, through each W
// address mode, with their mip levels chosen per pixel on a tilted plane.
TEST_F(GlDeviceTest, VolumeTexturesSampleAsOnTheSoftwareDevice) {
    struct Case {
        const char* name;
        K_D3DFORMAT format;
        uint32_t levels, filter, mip, addressW;
        bool plane;
    } cases[] = {
        {"A8R8G8B8, point, wrap", K_D3DFMT_A8R8G8B8, 1, K_D3DTEXF_POINT, K_D3DTEXF_NONE, K_D3DTADDRESS_WRAP, false},
        {"X8R8G8B8, linear, clamp", K_D3DFMT_X8R8G8B8, 1, K_D3DTEXF_LINEAR, K_D3DTEXF_NONE, K_D3DTADDRESS_CLAMP, false},
        {"A4R4G4B4, linear, mirror", K_D3DFMT_A4R4G4B4, 1, K_D3DTEXF_LINEAR, K_D3DTEXF_NONE, K_D3DTADDRESS_MIRROR,
         false},
        {"DXT1, point, border", K_D3DFMT_DXT1, 1, K_D3DTEXF_POINT, K_D3DTEXF_NONE, K_D3DTADDRESS_BORDER, false},
        {"mip levels, nearest", K_D3DFMT_A8R8G8B8, 0, K_D3DTEXF_LINEAR, K_D3DTEXF_POINT, K_D3DTADDRESS_WRAP, true},
        {"mip levels, between", K_D3DFMT_X8R8G8B8, 0, K_D3DTEXF_LINEAR, K_D3DTEXF_LINEAR, K_D3DTADDRESS_WRAP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectClose(Draw([&](K_IDirect3DDevice9* d) {
            K_IDirect3DVolumeTexture9* volume = MakeVolume(d, 16, c.levels, c.format);
            ASSERT_NE(nullptr, volume);
            d->SetTexture(0, volume);
            ShowTexture(d);
            d->SetSamplerState(0, K_D3DSAMP_MINFILTER, c.filter);
            d->SetSamplerState(0, K_D3DSAMP_MAGFILTER, c.filter);
            d->SetSamplerState(0, K_D3DSAMP_MIPFILTER, c.mip);
            d->SetSamplerState(0, K_D3DSAMP_ADDRESSW, c.addressW);
            d->SetSamplerState(0, K_D3DSAMP_BORDERCOLOR, 0xFF3080C0);
            if (c.plane) {
                TiltedCamera(d, 2.2f);
                std::vector<MeshVertex3> plane = VolumePlane();
                d->SetFVF(kMesh3Fvf);
                EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, static_cast<uint32_t>(plane.size() / 3),
                                                       plane.data(), sizeof(MeshVertex3)));
            } else {
                std::vector<ScreenVertex3> quad = VolumeQuad();
                d->SetFVF(kScreen3Fvf);
                EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(ScreenVertex3)));
            }
            d->SetTexture(0, nullptr);
            volume->Release();
        }));
    }
}

}  // namespace
