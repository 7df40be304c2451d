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

using gltest::Identity;
using gltest::Perspective;

constexpr double kShare = 0.995;
constexpr int kTolerance = 2;

void SetTransforms(K_IDirect3DDevice9* d, const K_D3DMATRIX& world, const K_D3DMATRIX& view,
                   const K_D3DMATRIX& projection) {
    d->SetTransform(K_D3DTS_WORLD, &world);
    d->SetTransform(K_D3DTS_VIEW, &view);
    d->SetTransform(K_D3DTS_PROJECTION, &projection);
}

// The camera `distance` before a plane through the origin that is tilted
// away from it (its top edge further away).
void TiltedCamera(K_IDirect3DDevice9* d, float distance) {
    K_D3DMATRIX world = Identity(), view = Identity();
    world.m[1][1] = 0.6f;
    world.m[1][2] = 0.8f;
    world.m[2][1] = -0.8f;
    world.m[2][2] = 0.6f;
    view.m[3][2] = distance;
    SetTransforms(d, world, view, Perspective(1.0f, 1.0f, 0.5f, 10.0f));
}

void ShowTexture(K_IDirect3DDevice9* d) {
    d->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
    d->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
}

// The pictures of the software device and of the OpenGL device.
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
            ASSERT_EQ(K_D3D_OK, d3dtest::CreateWindowedDevice(d3d_[i], size_, size_, K_D3DFMT_X8R8G8B8, &device_[i]));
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
            *out[i] = d3dtest::BackBufferPixels(d, size_, size_);
        }
        return p;
    }

    void ExpectClose(const Pictures& p) const {
        size_t lit = 0;
        for (uint32_t c : p.soft) lit += (c & 0xFFFFFF) != 0;
        EXPECT_GT(lit, p.soft.size() / 8) << "the software device drew almost nothing: the case shows nothing";
        gltest::PictureDifference d = gltest::ComparePictures(p.soft, p.gl, size_, kTolerance);
        EXPECT_GE(d.withinTolerance, kShare)
            << "largest difference " << d.largest << " at (" << d.x << ", " << d.y << "): software " << std::hex
            << (p.soft[d.y * size_ + d.x] & 0xFFFFFF) << ", OpenGL " << (p.gl[d.y * size_ + d.x] & 0xFFFFFF);
    }

    // Lines: the same pixels drawn (but for `ties`), their colours within the
    // tolerance on 99.5% of them.
    void ExpectSameCoverage(const Pictures& p, size_t ties) const {
        std::vector<uint32_t> litSoft, litGl;  // the pixels the software device drew
        size_t differ = 0;
        int firstX = -1, firstY = -1;
        for (size_t i = 0; i < p.soft.size(); ++i) {
            const bool soft = (p.soft[i] & 0xFFFFFF) != 0, gl = (p.gl[i] & 0xFFFFFF) != 0;
            if (soft) {
                litSoft.push_back(p.soft[i]);
                litGl.push_back(p.gl[i]);
            }
            if (soft != gl && differ++ == 0) {
                firstX = static_cast<int>(i % size_);
                firstY = static_cast<int>(i / size_);
            }
        }
        EXPECT_GT(litSoft.size(), 150u) << "the software device drew almost nothing: the case shows nothing";
        EXPECT_LE(differ, ties) << "pixels covered by one device only, the first at (" << firstX << ", " << firstY
                                << ")";
        EXPECT_GE(gltest::ComparePictures(litSoft, litGl, 1, kTolerance).withinTolerance, kShare)
            << "colours of the pixels drawn";
    }

    int size_ = 64;  // of the square back buffers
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

// Sets every byte of every level of a volume texture (so any format is
// filled), varying along x, y and z, from level to level and with `seed`.
void FillVolume(K_IDirect3DVolumeTexture9* t, int seed) {
    for (uint32_t level = 0; level < t->GetLevelCount(); ++level) {
        K_D3DVOLUME_DESC desc{};
        t->GetLevelDesc(level, &desc);
        K_D3DLOCKED_BOX box;
        EXPECT_EQ(K_D3D_OK, t->LockBox(level, &box, nullptr, 0));
        const int rows = box.SlicePitch / box.RowPitch;
        for (uint32_t z = 0; z < desc.Depth; ++z)
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < box.RowPitch; ++x)
                    static_cast<uint8_t*>(box.pBits)[z * box.SlicePitch + y * box.RowPitch + x] = static_cast<uint8_t>(
                        x * 23 + y * 41 + static_cast<int>(z) * 67 + static_cast<int>(level) * 97 + seed);
        t->UnlockBox(level);
    }
}

// A managed volume texture of size^3 texels, filled.
K_IDirect3DVolumeTexture9* MakeVolume(K_IDirect3DDevice9* d, uint32_t size, uint32_t levels, K_D3DFORMAT format) {
    K_IDirect3DVolumeTexture9* t = nullptr;
    EXPECT_EQ(K_D3D_OK, d->CreateVolumeTexture(size, size, size, levels, 0, format, K_D3DPOOL_MANAGED, &t, nullptr));
    if (t) FillVolume(t, 0);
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

// A volume texture locked and changed after a draw shows its new texels in
// the next one.
TEST_F(GlDeviceTest, AVolumeTextureChangedAfterADrawIsSampledAnew) {
    ExpectClose(Draw([&](K_IDirect3DDevice9* d) {
        K_IDirect3DVolumeTexture9* volume = MakeVolume(d, 16, 1, K_D3DFMT_A8R8G8B8);
        ASSERT_NE(nullptr, volume);
        d->SetTexture(0, volume);
        ShowTexture(d);
        std::vector<ScreenVertex3> quad = VolumeQuad();
        d->SetFVF(kScreen3Fvf);
        EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(ScreenVertex3)));
        FillVolume(volume, 128);
        EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, quad.data(), sizeof(ScreenVertex3)));
        d->SetTexture(0, nullptr);
        volume->Release();
    }));
}

// ---------------------------------------------------------------- lines
struct LineVertex {  // XYZRHW | DIFFUSE
    float x, y, z, rhw;
    uint32_t colour;
};
constexpr uint32_t kLineFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE;

struct ScreenPosition {  // a declaration's POSITIONT
    float x, y, z, rhw;
};

struct LineMeshVertex {  // XYZ | DIFFUSE
    float x, y, z;
    uint32_t colour;
};
constexpr uint32_t kLineMeshFvf = K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE;

constexpr int kLineTarget = 256;  // the line tests' back buffers

// A star of 40 lines: vertex 0 the centre, then the other ends, in every
// octant, at slopes (1/2, 2, 1/3, 3/2, 2/3, 1, 0) that put many pixel
// centres along them exactly halfway between two pixels (when the centre
// is on the pixel grid), up to 25 pixels long times `scale`.
std::vector<LineVertex> Star(float cx, float cy, int scale) {
    std::vector<LineVertex> v = {{cx, cy, 0.5f, 1.0f, 0xFFFFFFFF}};
    const int steps[][2] = {{20, 10}, {10, 20}, {21, 7},  {7, 21}, {18, 12},
                            {25, 0},  {0, 25},  {24, 24}, {15, 5}, {9, 6}};
    const int signs[][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
    for (const auto& sign : signs)
        for (const auto& step : steps) {
            const uint32_t n = static_cast<uint32_t>(v.size());
            v.push_back({cx + static_cast<float>(scale * sign[0] * step[0]),
                         cy + static_cast<float>(scale * sign[1] * step[1]), 0.5f, 1.0f,
                         0xFF000000u | (n * 37 & 0xFF) << 16 | (n * 91 & 0xFF) << 8 | (255 - n * 5)});
        }
    return v;
}

// The star's lines as index pairs, every other one drawn from its far end
// to the centre; and as one strip from the centre out and back to it.
std::vector<uint32_t> StarList(size_t count) {
    std::vector<uint32_t> pairs;
    for (uint32_t i = 1; i < count; ++i) {
        if (i % 2) pairs.insert(pairs.end(), {0, i});
        else pairs.insert(pairs.end(), {i, 0});
    }
    return pairs;
}
std::vector<uint32_t> StarStrip(size_t count) {
    std::vector<uint32_t> strip = {0};
    for (uint32_t i = 1; i < count; ++i) strip.insert(strip.end(), {i, 0});
    return strip;
}

template <class V>
std::vector<V> Gather(const std::vector<V>& vertices, const std::vector<uint32_t>& indices) {
    std::vector<V> out;
    for (uint32_t i : indices) out.push_back(vertices[i]);
    return out;
}

template <class V>
K_IDirect3DVertexBuffer9* VertexBuffer(K_IDirect3DDevice9* d, const std::vector<V>& vertices, uint32_t fvf) {
    K_IDirect3DVertexBuffer9* b = nullptr;
    const uint32_t bytes = static_cast<uint32_t>(vertices.size() * sizeof(V));
    EXPECT_EQ(K_D3D_OK, d->CreateVertexBuffer(bytes, 0, fvf, K_D3DPOOL_MANAGED, &b, nullptr));
    void* at = nullptr;
    if (b && b->Lock(0, bytes, &at, 0) == K_D3D_OK) {
        std::memcpy(at, vertices.data(), bytes);
        b->Unlock();
    }
    return b;
}

// A projection that takes x and y to the same screen position
// (x / 128 - 1 and 1 - y / 128: exact, and back), with no world or view
// transform; and screen vertices as vertices for it.
void StraightOn(K_IDirect3DDevice9* d) {
    K_D3DMATRIX projection = Identity();
    projection.m[0][0] = 2.0f / kLineTarget;
    projection.m[1][1] = -2.0f / kLineTarget;
    projection.m[3][0] = -1.0f;
    projection.m[3][1] = 1.0f;
    SetTransforms(d, Identity(), Identity(), projection);
}
std::vector<LineMeshVertex> Untransformed(const std::vector<LineVertex>& screen) {
    std::vector<LineMeshVertex> out;
    for (const LineVertex& v : screen) out.push_back({v.x, v.y, v.z, v.colour});
    return out;
}

// The screen star drawn the ways a line draw can reach the device; and
// straight on through the transform (an orthographic projection that puts
// each vertex on the screen position of the star's), so the transformed
// lines have the same ties.
using LineDraw = std::function<void(K_IDirect3DDevice9*, const std::vector<LineVertex>&)>;
struct LineCase {
    const char* name;
    LineDraw draw;
    // Pixels that may go either way: where a pixel centre lies within the
    // float rounding of a tie, which differs where the devices compute in
    // another order (the transform's matrix products).
    size_t ties = 0;
};

std::vector<LineCase> LineCases() {
    return {
        {"list by pointer",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             std::vector<LineVertex> list = Gather(star, StarList(star.size()));
             d->SetFVF(kLineFvf);
             EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_LINELIST, static_cast<uint32_t>(list.size() / 2),
                                                    list.data(), sizeof(LineVertex)));
         }},
        {"strip by pointer",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             std::vector<LineVertex> strip = Gather(star, StarStrip(star.size()));
             d->SetFVF(kLineFvf);
             EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_LINESTRIP, static_cast<uint32_t>(strip.size() - 1),
                                                    strip.data(), sizeof(LineVertex)));
         }},
        {"indexed list from buffers, 16-bit indices and a base vertex",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             std::vector<LineVertex> vertices(3, LineVertex{1, 1, 0.5f, 1, 0xFFFF0000});  // before the base vertex
             vertices.insert(vertices.end(), star.begin(), star.end());
             K_IDirect3DVertexBuffer9* vb = VertexBuffer(d, vertices, kLineFvf);
             std::vector<uint32_t> pairs = StarList(star.size());
             std::vector<uint16_t> indices(pairs.begin(), pairs.end());
             K_IDirect3DIndexBuffer9* ib = nullptr;
             const uint32_t bytes = static_cast<uint32_t>(indices.size() * 2);
             ASSERT_EQ(K_D3D_OK, d->CreateIndexBuffer(bytes, 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &ib, nullptr));
             void* at = nullptr;
             ASSERT_EQ(K_D3D_OK, ib->Lock(0, bytes, &at, 0));
             std::memcpy(at, indices.data(), bytes);
             ib->Unlock();
             d->SetFVF(kLineFvf);
             d->SetStreamSource(0, vb, 0, sizeof(LineVertex));
             d->SetIndices(ib);
             EXPECT_EQ(K_D3D_OK, d->DrawIndexedPrimitive(K_D3DPT_LINELIST, 3, 0, static_cast<uint32_t>(star.size()), 0,
                                                         static_cast<uint32_t>(indices.size() / 2)));
             d->SetStreamSource(0, nullptr, 0, 0);
             d->SetIndices(nullptr);
             vb->Release();
             ib->Release();
         }},
        {"indexed strip by pointer, 32-bit indices",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             std::vector<uint32_t> strip = StarStrip(star.size());
             d->SetFVF(kLineFvf);
             EXPECT_EQ(K_D3D_OK, d->DrawIndexedPrimitiveUP(K_D3DPT_LINESTRIP, 0, static_cast<uint32_t>(star.size()),
                                                           static_cast<uint32_t>(strip.size() - 1), strip.data(),
                                                           K_D3DFMT_INDEX32, star.data(), sizeof(LineVertex)));
         }},
        {"positions and colours in two streams",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             std::vector<LineVertex> list = Gather(star, StarList(star.size()));
             std::vector<ScreenPosition> positions;
             std::vector<uint32_t> colours;
             for (const LineVertex& v : list) {
                 positions.push_back({v.x, v.y, v.z, v.rhw});
                 colours.push_back(v.colour);
             }
             const K_D3DVERTEXELEMENT9 elements[] = {
                 {0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_POSITIONT, 0},
                 {1, 0, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLMETHOD_DEFAULT, K_D3DDECLUSAGE_COLOR, 0},
                 K_D3DDECL_END};
             K_IDirect3DVertexDeclaration9* declaration = nullptr;
             ASSERT_EQ(K_D3D_OK, d->CreateVertexDeclaration(elements, &declaration));
             K_IDirect3DVertexBuffer9* position = VertexBuffer(d, positions, 0);
             K_IDirect3DVertexBuffer9* colour = VertexBuffer(d, colours, 0);
             d->SetVertexDeclaration(declaration);
             d->SetStreamSource(0, position, 0, sizeof(ScreenPosition));
             d->SetStreamSource(1, colour, 0, 4);
             EXPECT_EQ(K_D3D_OK, d->DrawPrimitive(K_D3DPT_LINELIST, 0, static_cast<uint32_t>(list.size() / 2)));
             d->SetStreamSource(0, nullptr, 0, 0);
             d->SetStreamSource(1, nullptr, 0, 0);
             d->SetVertexDeclaration(nullptr);
             declaration->Release();
             position->Release();
             colour->Release();
         }},
        {"transformed straight on",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             StraightOn(d);
             std::vector<LineMeshVertex> list = Untransformed(Gather(star, StarList(star.size())));
             d->SetFVF(kLineMeshFvf);
             EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_LINELIST, static_cast<uint32_t>(list.size() / 2),
                                                    list.data(), sizeof(LineMeshVertex)));
         }},
        {"transformed in perspective, through the near plane and behind the eye",
         [](K_IDirect3DDevice9* d, const std::vector<LineVertex>& star) {
             // The centre in front; the other ends in front, between the eye
             // and the near plane, and behind the eye, in turn.
             SetTransforms(d, Identity(), Identity(), Perspective(1.2f, 1.0f, 0.5f, 20.0f));
             const float depths[3] = {6.0f, 0.2f, -1.5f};
             std::vector<LineMeshVertex> vertices;
             for (size_t i = 0; i < star.size(); ++i) {
                 const float z = i == 0 ? 3.0f : depths[i % 3];
                 const float x = (star[i].x - star[0].x) / 40.0f + 0.1f, y = (star[0].y - star[i].y) / 40.0f - 0.05f;
                 vertices.push_back({x * std::fabs(z), y * std::fabs(z), z, star[i].colour});
             }
             std::vector<LineMeshVertex> list = Gather(vertices, StarList(star.size()));
             d->SetFVF(kLineMeshFvf);
             EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(K_D3DPT_LINELIST, static_cast<uint32_t>(list.size() / 2),
                                                    list.data(), sizeof(LineMeshVertex)));
         },
         4},
    };
}

class GlDeviceLineTest : public GlDeviceTest {
protected:
    GlDeviceLineTest() { size_ = kLineTarget; }
};

// States that change which pixels a line takes, or must not: all four set
// for every draw.
struct LineStates {
    const char* name;
    bool lastPixel;
    bool cullAndWireframe;  // which lines ignore
    K_D3DVIEWPORT9 viewport;
};
constexpr K_D3DVIEWPORT9 kWholeTarget{0, 0, kLineTarget, kLineTarget, 0.0f, 1.0f};
constexpr LineStates kLineStates[] = {
    {"", false, false, kWholeTarget},
    {", with the last pixel", true, false, kWholeTarget},
    {", with culling and wireframe fill", false, true, kWholeTarget},
    {", in a viewport off the origin", false, false, {19, 7, 203, 230, 0.0f, 1.0f}},
};

// Lines take the software device's pixels however they are drawn: the
// pixels covered are the same (colours within the tolerance), from a centre
// on a pixel, halfway between pixels and off the pixel grid, up to 25 and
// up to 125 pixels long.
TEST_F(GlDeviceLineTest, LinesCoverTheSoftwareDevicesPixelsHoweverTheyAreDrawn) {
    const struct { float x, y; } centres[] = {{128.0f, 128.0f}, {127.5f, 128.5f}, {127.37f, 128.81f}};
    for (const LineCase& c : LineCases())
        for (const LineStates& states : kLineStates)
            for (const auto& centre : centres)
                for (int scale : {1, 5}) {
                    SCOPED_TRACE(std::string(c.name) + states.name + ", centre " + std::to_string(centre.x) + ", " +
                                 std::to_string(centre.y) + ", " + std::to_string(25 * scale) + " pixels");
                    const std::vector<LineVertex> star = Star(centre.x, centre.y, scale);
                    Pictures p = Draw([&](K_IDirect3DDevice9* d) {
                        d->SetRenderState(K_D3DRS_LASTPIXEL, states.lastPixel);
                        d->SetRenderState(K_D3DRS_CULLMODE, states.cullAndWireframe ? K_D3DCULL_CCW : K_D3DCULL_NONE);
                        d->SetRenderState(K_D3DRS_FILLMODE,
                                          states.cullAndWireframe ? K_D3DFILL_WIREFRAME : K_D3DFILL_SOLID);
                        d->SetViewport(&states.viewport);
                        c.draw(d, star);
                        d->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_SOLID);
                        d->SetViewport(&kWholeTarget);
                    });
                    ExpectSameCoverage(p, c.ties);
                }
}

// Triangles in wireframe are their edges drawn as the software device's
// lines, culled as it culls them (counter-clockwise ones, here): the
// star's points as a list of triangles around the centre, as a strip and
// as a fan, on the screen and transformed.
TEST_F(GlDeviceLineTest, TrianglesInWireframeTakeTheSoftwareDevicesPixels) {
    const std::vector<LineVertex> star = Star(127.37f, 128.81f, 4);
    std::vector<uint32_t> around;
    for (uint32_t i = 1; i + 1 < star.size(); ++i) around.insert(around.end(), {0, i, i + 1});
    std::vector<uint32_t> strip;
    for (uint32_t i = 1; i < star.size(); ++i) strip.insert(strip.end(), {i, 0});
    std::vector<uint32_t> fan;
    for (uint32_t i = 0; i < star.size(); ++i) fan.push_back(i);
    const struct {
        const char* name;
        uint32_t type;
        const std::vector<uint32_t>& indices;
    } shapes[] = {{"list", K_D3DPT_TRIANGLELIST, around},
                  {"strip", K_D3DPT_TRIANGLESTRIP, strip},
                  {"fan", K_D3DPT_TRIANGLEFAN, fan}};
    for (const auto& shape : shapes)
        for (bool transformed : {false, true})
            for (bool flat : {false, true}) {
                SCOPED_TRACE(std::string(shape.name) + (transformed ? ", transformed" : ", on the screen") +
                             (flat ? ", flat" : ""));
                const std::vector<LineVertex> vertices = Gather(star, shape.indices);
                const uint32_t count = static_cast<uint32_t>(shape.type == K_D3DPT_TRIANGLELIST ? vertices.size() / 3
                                                                                                : vertices.size() - 2);
                Pictures p = Draw([&](K_IDirect3DDevice9* d) {
                    d->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_WIREFRAME);
                    d->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_CCW);
                    d->SetRenderState(K_D3DRS_SHADEMODE, flat ? K_D3DSHADE_FLAT : K_D3DSHADE_GOURAUD);
                    if (transformed) {
                        StraightOn(d);
                        std::vector<LineMeshVertex> mesh = Untransformed(vertices);
                        d->SetFVF(kLineMeshFvf);
                        EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(shape.type, count, mesh.data(), sizeof(LineMeshVertex)));
                    } else {
                        d->SetFVF(kLineFvf);
                        EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(shape.type, count, vertices.data(), sizeof(LineVertex)));
                    }
                    d->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_SOLID);
                });
                ExpectSameCoverage(p, 0);
            }
}

// Points take the pixel their position rounds to, halves up (OpenGL
// rounds them down): a grid of points a quarter pixel apart within each
// pixel, on the screen and transformed, as a point list and as the corners
// of triangles drawn as points (the back-facing ones culled).
TEST_F(GlDeviceLineTest, PointsTakeThePixelsTheirPositionsRoundTo) {
    std::vector<LineVertex> points;
    for (int j = 0; j < 24; ++j)
        for (int i = 0; i < 24; ++i)
            points.push_back({4.0f + 10.0f * i + 0.25f * (i % 4), 4.0f + 10.0f * j + 0.25f * (j % 4), 0.5f, 1.0f,
                              0xFF000000u | static_cast<uint32_t>(i * 10) << 16 | static_cast<uint32_t>(j * 10)});
    // Triangles of three corners of each grid cell, every other one turned
    // the other way (culled).
    std::vector<uint32_t> corners;
    for (uint32_t j = 0; j + 1 < 24; j += 2)
        for (uint32_t i = 0; i + 1 < 24; ++i) {
            const uint32_t a = j * 24 + i, b = a + 1, c = a + 24;
            if (i % 2) corners.insert(corners.end(), {a, c, b});
            else corners.insert(corners.end(), {a, b, c});
        }
    for (uint32_t type : {K_D3DPT_POINTLIST, K_D3DPT_TRIANGLELIST})
        for (bool transformed : {false, true}) {
            SCOPED_TRACE(std::string(type == K_D3DPT_POINTLIST ? "point list" : "triangles as points") +
                         (transformed ? ", transformed" : ", on the screen"));
            const std::vector<LineVertex> vertices = type == K_D3DPT_POINTLIST ? points : Gather(points, corners);
            const uint32_t count =
                static_cast<uint32_t>(type == K_D3DPT_POINTLIST ? vertices.size() : vertices.size() / 3);
            Pictures p = Draw([&](K_IDirect3DDevice9* d) {
                d->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_POINT);
                d->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_CCW);
                if (transformed) {
                    StraightOn(d);
                    std::vector<LineMeshVertex> mesh = Untransformed(vertices);
                    d->SetFVF(kLineMeshFvf);
                    EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(type, count, mesh.data(), sizeof(LineMeshVertex)));
                } else {
                    d->SetFVF(kLineFvf);
                    EXPECT_EQ(K_D3D_OK, d->DrawPrimitiveUP(type, count, vertices.data(), sizeof(LineVertex)));
                }
                d->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_SOLID);
            });
            ExpectSameCoverage(p, 0);
        }
}

}  // namespace
