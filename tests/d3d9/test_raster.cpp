// Pixel-exact checks of the software device's rasteriser and pixel stages.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "platform/d3d9/soft_simd.h"
#include "tests/d3d9/d3d9_fixture.h"

using namespace d3dtest;

namespace {

// Rounds t / 255 to the nearest integer without floating point, for t of zero or more. Example:
// 0x80 * 0x80 is 16384, so (32768 + 255) / 510 gives 64, or 0x40. A negative t would round the
// wrong way, since the division truncates towards zero, so the blend reference below tests the
// sign of a difference before calling this.
int RoundDiv255(int t) { return (2 * t + 255) / 510; }

// Each test of this suite runs once for every entry of kRenderSplits (see the instantiation at the
// end), and the expected colours are the same whatever the split. Many expectations take a target
// of 16 by 16 pixels for granted, such as the mapping (x - 8) / 8 from pixel to NDC.
class Raster : public SplitDeviceTest {};

// ---------------------------------------------------------------- coverage
TEST_P(Raster, SharedEdgesCoverEveryPixelOnce) {
    // Additive blending: a pixel drawn twice would read 0x80.
    device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1);
    // One times source plus one times destination makes each layer add its 0x40 to what is there,
    // so the value read back counts how often a pixel was drawn: 0x40 for once, 0x80 for twice,
    // 0xC0 for three times.
    device_->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_ONE);
    device_->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_ONE);
    ShowDiffuseOnly();
    struct Case {
        float x0, y0, x1, y1, sx, sy;  // quad corners and a split point on the shared edge
    } cases[] = {
        {-0.5f, -0.5f, 15.5f, 15.5f, 0, 0},
        {0.0f, 0.0f, 16.0f, 16.0f, 0, 0},
        {1.3f, 2.7f, 13.1f, 11.9f, 0, 0},
        {2.0f, 2.0f, 10.0f, 10.0f, 0, 0},
    };
    for (const Case& c : cases) {
        ClearTo(0);
        // The quad puts the first 0x40 on each covered pixel and the fan below the second, both
        // over the same rectangle. A gap or an overlap along an inner edge of either therefore
        // shows as a value other than 0x80.
        Quad(c.x0, c.y0, c.x1, c.y1, 0x40404040);
        // A fan of four triangles around an interior point shares four more edges.
        float cx = (c.x0 + c.x1) * 0.37f + 0.11f, cy = (c.y0 + c.y1) * 0.61f - 0.23f;
        // The centre comes first, then the corners clockwise on screen, and the first corner again
        // to close the ring: six vertices for four triangles. The offsets that place the centre
        // keep it inside the rectangle in all four cases, for example at about (5.66, 8.92) for
        // the first, so no triangle turns over.
        TLVertex fan[6] = {{cx, cy, 0.5f, 1, 0x40404040, 0, 0},     {c.x0, c.y0, 0.5f, 1, 0x40404040, 0, 0},
                           {c.x1, c.y0, 0.5f, 1, 0x40404040, 0, 0}, {c.x1, c.y1, 0.5f, 1, 0x40404040, 0, 0},
                           {c.x0, c.y1, 0.5f, 1, 0x40404040, 0, 0}, {c.x0, c.y0, 0.5f, 1, 0x40404040, 0, 0}};
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLEFAN, 4, fan, sizeof(TLVertex)));
        auto px = Pixels();
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                // Covered when the centre lies inside, or on a left or top edge.
                bool inX = x >= c.x0 && x < c.x1, inY = y >= c.y0 && y < c.y1;
                // Two layers of 0x40 make 0x80 in each channel. For the third case, 1.3 to 13.1 by
                // 2.7 to 11.9, that means columns 2 to 13 and rows 3 to 11.
                uint32_t expect = inX && inY ? 0x808080 : 0;
                ASSERT_EQ(expect, px[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF)
                    << "pixel " << x << "," << y << " quad " << c.x0 << "," << c.y0;
            }
    }
}

// In Direct3D 9 the centre of pixel (x, y) lies at exactly (x, y) in pretransformed coordinates,
// not at half a pixel further on. That is why tests here that want whole pixels filled start their
// quads at -0.5.
TEST_P(Raster, PretransformedVertexAtIntegerIsPixelCentre) {
    ShowDiffuseOnly();
    ClearTo(0);
    // Corners on pixel centres: left and top columns in, right and bottom out.
    Quad(2.0f, 3.0f, 5.0f, 7.0f, 0xFFFF0000);
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            bool in = x >= 2 && x < 5 && y >= 3 && y < 7;
            ASSERT_EQ(in ? 0xFF0000u : 0u, Pixel(x, y)) << x << "," << y;
        }
    // Half-pixel corners cover the pixels whose centres lie inside.
    ClearTo(0);
    // The centres inside are columns 2 and 3 of row 2. The checks that follow also look at the
    // neighbour on each of the four sides, so a shift by half a pixel in any direction fails.
    Quad(1.5f, 1.5f, 3.5f, 2.5f, 0xFF00FF00);
    EXPECT_EQ(0x00FF00u, Pixel(2, 2));
    EXPECT_EQ(0x00FF00u, Pixel(3, 2));
    EXPECT_EQ(0u, Pixel(1, 2));
    EXPECT_EQ(0u, Pixel(4, 2));
    EXPECT_EQ(0u, Pixel(2, 1));
    EXPECT_EQ(0u, Pixel(2, 3));
}

TEST_P(Raster, CounterClockwiseCulledByDefault) {
    ShowDiffuseOnly();
    TLVertex cw[3] = {
        {1, 1, 0.5f, 1, 0xFFFFFFFF, 0, 0}, {12, 1, 0.5f, 1, 0xFFFFFFFF, 0, 0}, {1, 12, 0.5f, 1, 0xFFFFFFFF, 0, 0}};
    // Exchanging the last two vertices reverses the winding and leaves the area covered the same.
    // One probe at (3, 3), inside the triangle for either order, is then enough to tell drawn from
    // culled.
    TLVertex ccw[3] = {cw[0], cw[2], cw[1]};
    struct Case {
        uint32_t mode;
        bool cwDrawn, ccwDrawn;
    } cases[] = {{K_D3DCULL_CCW, true, false}, {K_D3DCULL_CW, false, true}, {K_D3DCULL_NONE, true, true}};
    // The cull mode names the winding that is thrown away, not the one that is kept: K_D3DCULL_CCW
    // leaves the clockwise triangle standing. The target is cleared before every draw so that a
    // culled triangle reads as zero rather than as the picture of the draw before.
    device_->SetFVF(kTLFvf);
    for (const Case& c : cases) {
        device_->SetRenderState(K_D3DRS_CULLMODE, c.mode);
        ClearTo(0);
        device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, cw, sizeof(TLVertex));
        EXPECT_EQ(c.cwDrawn, Pixel(3, 3) != 0) << c.mode;
        ClearTo(0);
        device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, ccw, sizeof(TLVertex));
        EXPECT_EQ(c.ccwDrawn, Pixel(3, 3) != 0) << c.mode;
    }
}

// Makes a device of its own instead of using a fixture, so that the states read back are those of
// a new device, before any helper has set one.
TEST(RasterDefaults, CullModeDefaultsToCounterClockwise) {
    K_IDirect3D9* d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
    // Value initialisation clears the fields that are not set below. The expected ZENABLE of 0
    // rests on this: in Direct3D 9 the default depends on whether the device was created with an
    // automatic depth buffer, and these parameters ask for none.
    K_D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = pp.BackBufferHeight = 8;
    pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    pp.SwapEffect = K_D3DSWAPEFFECT_COPY;
    pp.Windowed = 1;
    K_IDirect3DDevice9* dev = nullptr;
    ASSERT_EQ(K_D3D_OK,
              d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &dev));
    struct {
        uint32_t state, value;
    } defaults[] = {{K_D3DRS_CULLMODE, K_D3DCULL_CCW},
                    {K_D3DRS_ZFUNC, K_D3DCMP_LESSEQUAL},
                    {K_D3DRS_ZENABLE, 0},
                    {K_D3DRS_FILLMODE, K_D3DFILL_SOLID},
                    {K_D3DRS_SRCBLEND, K_D3DBLEND_ONE},
                    {K_D3DRS_DESTBLEND, K_D3DBLEND_ZERO},
                    {K_D3DRS_LIGHTING, 1},
                    {K_D3DRS_TEXTUREFACTOR, 0xFFFFFFFF},
                    {K_D3DRS_ALPHAFUNC, K_D3DCMP_ALWAYS},
                    {K_D3DRS_COLORWRITEENABLE, 0xF},
                    {K_D3DRS_BLENDOP, K_D3DBLENDOP_ADD},
                    {K_D3DRS_SHADEMODE, K_D3DSHADE_GOURAUD}};
    for (auto d : defaults) {
        uint32_t v = 0;
        dev->GetRenderState(d.state, &v);
        EXPECT_EQ(d.value, v) << d.state;
    }
    // Stage defaults depend on the stage number: stage 0 starts as MODULATE and the later ones as
    // DISABLE, and each stage reads the coordinate set of its own number, hence the 3 for stage 3.
    uint32_t v = 0;
    dev->GetTextureStageState(0, K_D3DTSS_COLOROP, &v);
    EXPECT_EQ(K_D3DTOP_MODULATE, v);
    dev->GetTextureStageState(1, K_D3DTSS_COLOROP, &v);
    EXPECT_EQ(K_D3DTOP_DISABLE, v);
    dev->GetTextureStageState(3, K_D3DTSS_TEXCOORDINDEX, &v);
    EXPECT_EQ(3u, v);
    dev->GetSamplerState(2, K_D3DSAMP_ADDRESSU, &v);
    EXPECT_EQ(K_D3DTADDRESS_WRAP, v);
    dev->GetSamplerState(2, K_D3DSAMP_MINFILTER, &v);
    EXPECT_EQ(K_D3DTEXF_POINT, v);
    dev->Release();
    d3d->Release();
}

TEST_P(Raster, WireframeDrawsEdgesOnly) {
    ShowDiffuseOnly();
    ClearTo(0);
    device_->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_WIREFRAME);
    TLVertex t[3] = {
        {2, 2, 0.5f, 1, 0xFFFFFFFF, 0, 0}, {12, 2, 0.5f, 1, 0xFFFFFFFF, 0, 0}, {2, 12, 0.5f, 1, 0xFFFFFFFF, 0, 0}};
    device_->SetFVF(kTLFvf);
    device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, t, sizeof(TLVertex));
    // The loop takes in both ends of each edge, so the corners (12, 2) and (2, 12), where the
    // diagonal meets the other two edges, have to be drawn as well. The diagonal is the line x + y
    // = 14, on which the probe (7, 7) lies.
    for (int i = 2; i <= 12; ++i) {
        EXPECT_EQ(0xFFFFFFu, Pixel(i, 2)) << "top edge " << i;
        EXPECT_EQ(0xFFFFFFu, Pixel(2, i)) << "left edge " << i;
    }
    EXPECT_EQ(0xFFFFFFu, Pixel(7, 7));  // on the diagonal
    EXPECT_EQ(0u, Pixel(4, 4));         // interior
    EXPECT_EQ(0u, Pixel(10, 10));       // outside
}

// ---------------------------------------------------------------- texturing
TEST_P(Raster, PerspectiveCorrectTexturing) {
    // An 8x8 texture of distinct texels on a plane tilted away from the viewer.
    std::vector<uint32_t> tex(64);
    // The values run from 1 to 253 in steps of 4 and sit in the blue channel alone. All 64 are
    // distinct, and none equals the white the target is cleared to, so a wrong texel and an
    // undrawn pixel both show.
    for (int i = 0; i < 64; ++i) tex[i] = 0xFF000000u | static_cast<uint32_t>(i * 4 + 1);
    K_IDirect3DTexture9* t = MakeTexture(8, 8, tex);
    device_->SetTexture(0, t);
    ShowTextureOnly();
    ClearTo(0xFFFFFFFF);
    // Projection: x' = x, y' = y, w = z (z' chosen inside 0..1).
    K_D3DMATRIX proj{};
    // With row vectors this gives clip coordinates (x, y, z / 2, z). After the division by w the
    // depth is 0.5 everywhere, so no part of the quad is lost to the near or far plane, while x
    // and y shrink as z grows from 1 at the left edge to 4 at the right.
    proj._11 = 1;
    proj._22 = 1;
    proj._33 = 0.5f;
    proj._34 = 1;
    proj._43 = 0;
    device_->SetTransform(K_D3DTS_PROJECTION, &proj);
    struct V {
        float x, y, z, u, v;
    } q[4] = {{-1, -1, 1, 0, 1}, {-1, 1, 1, 0, 0}, {1, 1, 4, 1, 0}, {1, -1, 4, 1, 1}};
    V tri[6] = {q[0], q[1], q[2], q[0], q[2], q[3]};
    device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_TEX1);
    ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, tri, sizeof(V)));
    auto px = Pixels();
    int checked = 0, affineDiffers = 0;
    // Works back from each pixel to the texel it must show. Example: x = 4 gives nx = -0.5 and u =
    // 0.5 / 3.5, about 0.143, so z is about 1.43 and the texel column is 1. The divisor 2 - 3 nx
    // is not zero for any pixel, because nx is a multiple of 1/8, and beyond its zero u turns
    // negative and the pixel is skipped.
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            // Screen to NDC, then along the plane: the point X = s*(a + b*s) ... solved for the parameter.
            float nx = (x - 8.0f) / 8.0f, ny = (8.0f - y) / 8.0f;
            // On the quad x = -1 + 2u (object), z = 1 + 3u; NDC x = x / z.
            // nx = (-1 + 2u) / (1 + 3u)  ->  u = (1 + nx) / (2 - 3 nx)
            double u = (1.0 + nx) / (2.0 - 3.0 * nx);
            if (u < 0 || u > 1) continue;
            double z = 1 + 3 * u;
            double oy = ny * z;  // object y in -1..1
            double v = (1 - oy) / 2;
            if (v < 0 || v > 1) continue;
            double tu = u * 8, tv = v * 8;
            // Within 0.02 of a texel boundary a rounding difference between the device and this
            // double precision formula could pick the neighbouring texel, so such pixels are left
            // out. The next line does the same for pixels near the quad's border, whose coverage
            // could go either way.
            if (std::fabs(tu - std::round(tu)) < 0.02 || std::fabs(tv - std::round(tv)) < 0.02) continue;
            if (u < 0.01 || u > 0.99 || v < 0.01 || v > 0.99) continue;
            int ix = static_cast<int>(tu), iy = static_cast<int>(tv);
            uint32_t expect = tex[iy * 8 + ix] & 0xFFFFFF;
            ASSERT_EQ(expect, px[y * width_ + x] & 0xFFFFFF) << x << "," << y;
            ++checked;
            // This is the column a mapping linear in screen x would give. At x = 4 it is 0.25 * 8
            // = 2, where the perspective mapping gives 1. Counting the differences shows that the
            // comparison above could have failed.
            double affineU = (nx + 1) / 2;
            if (static_cast<int>(affineU * 8) != ix) ++affineDiffers;
        }
    // The loop skips many pixels, so the count guards against a test that passes because it
    // compared next to nothing.
    EXPECT_GT(checked, 60);
    EXPECT_GT(affineDiffers, 10);  // the test tells perspective from affine mapping
    device_->SetTexture(0, nullptr);
    t->Release();
}

// Reference addressing for the sampling test.
int AddressRef(int i, int n, uint32_t mode, bool* border) {
    *border = false;
    switch (mode) {
    // The remainder of a negative number is negative or zero in C++, so n is added and the
    // remainder taken again. For i = -1 and n = 4 the steps are -1, 3, 3.
    case K_D3DTADDRESS_WRAP: return ((i % n) + n) % n;
    case K_D3DTADDRESS_MIRROR: {
        // Mirroring repeats with a period of 2n. The index is first brought into 0 to 2n - 1, and
        // its upper half then counts backwards: with n = 4, i = 4 gives 3, and i = -1 becomes 7
        // and gives 0.
        int j = ((i % (2 * n)) + 2 * n) % (2 * n);
        return j < n ? j : 2 * n - 1 - j;
    }
    case K_D3DTADDRESS_CLAMP: return i < 0 ? 0 : (i >= n ? n - 1 : i);
    default:
        // Border mode hands back the index unchanged even when it lies outside the texture. The
        // caller must look at the flag before indexing with it.
        if (i < 0 || i >= n) *border = true;
        return i;
    }
}

TEST_P(Raster, PointAndLinearSamplingWithEachAddressMode) {
    const uint32_t texels[4] = {0xFF000000, 0xFF404040, 0xFF808080, 0xFFF0F0F0};
    std::vector<uint32_t> tex(4 * 4);
    // Every row is the same, so the expected colour depends on u alone, and linear filtering
    // between two rows changes nothing.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) tex[y * 4 + x] = texels[x];
    K_IDirect3DTexture9* t = MakeTexture(4, 4, tex);
    device_->SetTexture(0, t);
    ShowTextureOnly();
    const uint32_t border = 0xFF2060A0;
    device_->SetSamplerState(0, K_D3DSAMP_BORDERCOLOR, border);
    for (uint32_t mode : {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_BORDER}) {
        for (bool linear : {false, true}) {
            device_->SetSamplerState(0, K_D3DSAMP_ADDRESSU, mode);
            // V stays clamped for every mode, so that the border colour and the wrapping can come
            // in through u only.
            device_->SetSamplerState(0, K_D3DSAMP_ADDRESSV, K_D3DTADDRESS_CLAMP);
            uint32_t f = linear ? K_D3DTEXF_LINEAR : K_D3DTEXF_POINT;
            device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, f);
            device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, f);
            ClearTo(0);
            // 16 pixels span u from -1 to 3: a quarter texel per pixel step.
            Quad(-0.5f, -0.5f, 15.5f, 0.5f, 0xFFFFFFFF, 0.5f, -1.0f, 0.5f, 3.0f, 0.5f);
            auto px = Pixels();
            for (int x = 0; x < 16; ++x) {
                float u = -1.0f + (x + 0.5f) * 4.0f / 16.0f;
                uint32_t expect;
                bool b0, b1;
                if (!linear) {
                    // Pixel 0 has u = -0.875, which times 4 is -3.5, so the texel index is -4.
                    // Wrap and clamp turn that into 0, mirror into 3, and border mode reads the
                    // border colour. Floor is needed because a plain cast would round -3.5 to -3.
                    int i = AddressRef(static_cast<int>(std::floor(u * 4)), 4, mode, &b0);
                    expect = b0 ? border : texels[i];
                } else {
                    // Linear filtering measures from texel centres, hence the half texel taken
                    // off. At pixel 0 fu is exactly -4, so w is 0 and the whole weight lies on the
                    // left texel. The weight is a whole number of 1/256 steps, from 0 to 255.
                    float fu = u * 4 - 0.5f;
                    int i0 = static_cast<int>(std::floor(fu));
                    int w = static_cast<int>((fu - i0) * 256);
                    int a = AddressRef(i0, 4, mode, &b0), b = AddressRef(i0 + 1, 4, mode, &b1);
                    uint32_t ca = b0 ? border : texels[a], cb = b1 ? border : texels[b];
                    expect = 0;
                    for (int s = 0; s < 32; s += 8) {
                        int c = static_cast<int>((ca >> s) & 0xFF) * (256 - w) + static_cast<int>((cb >> s) & 0xFF) * w;
                        // Both rows of the bilinear blend are equal, so the vertical weights,
                        // which add up to 256, come down to one factor of 256. Adding 32768 before
                        // the shift by 16 rounds to nearest. The largest sum, 255 * 256 * 256 +
                        // 32768, fits an int.
                        expect |= static_cast<uint32_t>((c * 256 + 32768) >> 16) << s;
                    }
                }
                EXPECT_EQ(expect & 0xFFFFFF, px[x] & 0xFFFFFF) << "mode " << mode << " linear " << linear << " x " << x;
            }
        }
    }
    device_->SetTexture(0, nullptr);
    t->Release();
}

TEST_P(Raster, MipLevelFollowsTexelsPerPixel) {
    // 16x16 with five levels, each level one solid colour.
    const uint32_t colours[5] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF};
    K_IDirect3DTexture9* t = nullptr;
    // A level count of 0 asks for the full chain: 16, 8, 4, 2 and 1, the five levels checked next.
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(16, 16, 0, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED, &t, nullptr));
    ASSERT_EQ(5u, t->GetLevelCount());
    for (uint32_t l = 0; l < 5; ++l) {
        K_D3DSURFACE_DESC d;
        t->GetLevelDesc(l, &d);
        EXPECT_EQ(16u >> l, d.Width);
        K_D3DLOCKED_RECT lr;
        ASSERT_EQ(K_D3D_OK, t->LockRect(l, &lr, nullptr, 0));
        // Rows are reached through Pitch, in bytes, because a locked level may have rows longer
        // than its width in texels.
        for (uint32_t y = 0; y < d.Height; ++y)
            for (uint32_t x = 0; x < d.Width; ++x)
                reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] = colours[l];
        t->UnlockRect(l);
    }
    device_->SetTexture(0, t);
    ShowTextureOnly();
    // A quad of size s shows 16 / s texels per pixel, and the level is the log2 of that: 0 for 16,
    // 1 for 8, 2 for 4 and 3 for 2. Without a mip filter level 0 is used at any size, and linear
    // mip filtering at exactly level 1 takes no share of level 2.
    struct Case {
        float size;  // quad width and height in pixels, uv 0..1
        uint32_t mip;
        uint32_t expect;
    } cases[] = {
        {16, K_D3DTEXF_POINT, colours[0]}, {8, K_D3DTEXF_POINT, colours[1]}, {4, K_D3DTEXF_POINT, colours[2]},
        {2, K_D3DTEXF_POINT, colours[3]},  {4, K_D3DTEXF_NONE, colours[0]},  {8, K_D3DTEXF_LINEAR, colours[1]},
    };
    for (const Case& c : cases) {
        device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, c.mip);
        ClearTo(0);
        Quad(-0.5f, -0.5f, c.size - 0.5f, c.size - 0.5f, 0xFFFFFFFF);
        EXPECT_EQ(c.expect & 0xFFFFFF, Pixel(0, 0)) << "size " << c.size << " mip " << c.mip;
    }
    // Linear mip filtering halfway between levels 1 and 2 (u spans 2^1.5 texels of level 0 per pixel).
    device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_LINEAR);
    ClearTo(0);
    // The span is about 1.414, so the 8 pixels of the quad cross 22.6 texels of level 0, or 2.83
    // per pixel, whose log2 is 1.5. The coordinates run past 1, which does not matter here because
    // each level has one colour.
    float span = std::pow(2.0f, 1.5f) / 16.0f * 8.0f;
    Quad(-0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF, 0.5f, 0, 0, span, span);
    // Level 1 is pure green and level 2 pure blue, so an even mix leaves about 0x80 in each of the
    // two channels.
    uint32_t p = Pixel(2, 2);
    EXPECT_NEAR(0x80, static_cast<int>((p >> 8) & 0xFF), 2);
    EXPECT_NEAR(0x80, static_cast<int>(p & 0xFF), 2);
    // Coordinates so far apart that the level of detail is infinite: the last level.
    for (uint32_t mip : {K_D3DTEXF_POINT, K_D3DTEXF_LINEAR})
        for (bool specialised : {true, false}) {
            // The switch takes no device, so its setting outlasts each draw. Both paths have to
            // cope with the infinite level, and the setting is put back to true after the loops so
            // that later tests start from it.
            K_D3D9SetSpecialisedPixelPaths(specialised);
            device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, mip);
            ClearTo(0);
            Quad(-0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF, 0.5f, 0, 0, 1e30f, 1e30f);
            EXPECT_EQ(colours[4] & 0xFFFFFF, Pixel(2, 2)) << "mip " << mip << " specialised " << specialised;
        }
    K_D3D9SetSpecialisedPixelPaths(true);
    device_->SetTexture(0, nullptr);
    t->Release();
}

// DXT1 and DXT5 blocks made by hand: two end colours and index bits.
TEST_P(Raster, DxtTexturesSampleDecodedBlocks) {
    ShowTextureOnly();
    device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
    device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
    device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);
    // DXT1 block: c0 = red (0xF800) > c1 = blue (0x001F): four-colour mode.
    // Row 0 indices 0,1,2,3; row 1 all 2; rows 2-3 all 3.
    uint8_t dxt1[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xAA, 0xFF, 0xFF};
    K_IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(4, 4, 1, 0, K_D3DFMT_DXT1, K_D3DPOOL_MANAGED, &t, nullptr));
    K_D3DLOCKED_RECT lr;
    ASSERT_EQ(K_D3D_OK, t->LockRect(0, &lr, nullptr, 0));
    // For a block format the pitch counts the bytes of one row of 4 x 4 blocks, not of one row of
    // texels. This texture is a single DXT1 block of 8 bytes, and the DXT5 one below is a single
    // block of 16.
    EXPECT_EQ(8, lr.Pitch);
    std::memcpy(lr.pBits, dxt1, 8);
    t->UnlockRect(0);
    device_->SetTexture(0, t);
    ClearTo(0);
    Quad(-0.5f, -0.5f, 3.5f, 3.5f, 0xFFFFFFFF);
    uint32_t red = 0xFF0000, blue = 0x0000FF;
    // In four-colour mode index 2 is two parts c0 to one part c1, and index 3 the reverse: 2 * 255
    // / 3 is 0xAA and 255 / 3 is 0x55. The first texel sits in the lowest two bits of its index
    // byte, so 0xE4, or 11 10 01 00 in binary, reads 0, 1, 2, 3 from left to right.
    uint32_t twoThirds = (0xAA << 16) | 0x55, oneThird = (0x55 << 16) | 0xAA;
    EXPECT_EQ(red, Pixel(0, 0));
    EXPECT_EQ(blue, Pixel(1, 0));
    EXPECT_EQ(twoThirds, Pixel(2, 0));
    EXPECT_EQ(oneThird, Pixel(3, 0));
    EXPECT_EQ(twoThirds, Pixel(1, 1));
    EXPECT_EQ(oneThird, Pixel(2, 3));
    t->Release();

    // DXT5 block: alpha 255..0 eight-step palette, colour all c0 (white).
    uint8_t dxt5[16] = {0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};
    // Alpha indices: texel 0 -> 0 (255), texel 1 -> 1 (0), texel 2 -> 2 ((6*255+0+3)/7 = 219).
    uint64_t abits = 0 | (1ull << 3) | (2ull << 6);
    // The sixteen 3-bit indices fill 48 bits, stored lowest byte first behind the two end alphas.
    // Here abits is 8 + 128, so the first of these bytes is 0x88 and the other five are zero,
    // which gives the remaining texels index 0.
    for (int i = 0; i < 6; ++i) dxt5[2 + i] = static_cast<uint8_t>(abits >> (8 * i));
    ASSERT_EQ(K_D3D_OK, device_->CreateTexture(4, 4, 1, 0, K_D3DFMT_DXT5, K_D3DPOOL_MANAGED, &t, nullptr));
    ASSERT_EQ(K_D3D_OK, t->LockRect(0, &lr, nullptr, 0));
    EXPECT_EQ(16, lr.Pitch);
    std::memcpy(lr.pBits, dxt5, 16);
    t->UnlockRect(0);
    device_->SetTexture(0, t);
    // Show alpha as grey: colour = texture alpha replicated.
    device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE | K_D3DTA_ALPHAREPLICATE);
    ClearTo(0);
    Quad(-0.5f, -0.5f, 3.5f, 3.5f, 0xFFFFFFFF);
    EXPECT_EQ(0xFFFFFFu, Pixel(0, 0));
    EXPECT_EQ(0x000000u, Pixel(1, 0));
    EXPECT_EQ(0xDBDBDBu, Pixel(2, 0));
    device_->SetTexture(0, nullptr);
    t->Release();
}

// ---------------------------------------------------------------- tests and blending
TEST_P(Raster, AlphaTestGreater16) {
    ShowDiffuseOnly();
    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    device_->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
    // The comparison is strict: alpha 0x10 equals the reference and fails, while 0x11 is the
    // smallest alpha that passes. The three quads stand side by side, so one clear serves all of
    // them.
    device_->SetRenderState(K_D3DRS_ALPHAREF, 16);
    ClearTo(0);
    Quad(0, 0, 4, 4, 0x10FFFFFF);
    Quad(4, 0, 8, 4, 0x11FFFFFF);
    Quad(8, 0, 12, 4, 0x00FFFFFF);
    EXPECT_EQ(0u, Pixel(1, 1));
    EXPECT_EQ(0xFFFFFFu, Pixel(5, 1));
    EXPECT_EQ(0u, Pixel(9, 1));
}

TEST_P(Raster, BlendModes) {
    ShowDiffuseOnly();
    // The two colours are chosen so that subtraction meets both signs: source minus destination is
    // positive in red and green (0xC0 - 0x30, 0x80 - 0x60) and negative in blue (0x40 - 0x90),
    // where the result must stop at 0.
    const uint32_t dst = 0xFF306090, src = 0x80C08040;
    struct Case {
        const char* name;
        uint32_t srcBlend, dstBlend, op;
    } cases[] = {
        {"alpha", K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD},
        {"add", K_D3DBLEND_ONE, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD},
        {"subtract", K_D3DBLEND_ONE, K_D3DBLEND_ONE, K_D3DBLENDOP_SUBTRACT},
        {"revsubtract", K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_REVSUBTRACT},
        {"multiply", K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD},
        {"invert", K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD},
        {"min", K_D3DBLEND_ONE, K_D3DBLEND_ONE, K_D3DBLENDOP_MIN},
        {"max", K_D3DBLEND_ONE, K_D3DBLEND_ONE, K_D3DBLENDOP_MAX},
    };
    device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1);
    for (const Case& c : cases) {
        device_->SetRenderState(K_D3DRS_SRCBLEND, c.srcBlend);
        device_->SetRenderState(K_D3DRS_DESTBLEND, c.dstBlend);
        device_->SetRenderState(K_D3DRS_BLENDOP, c.op);
        ClearTo(dst);
        Quad(0, 0, 4, 4, src);
        uint32_t got = Pixel(1, 1);
        int sa = static_cast<int>(src >> 24);
        for (int sh = 0; sh < 24; sh += 8) {
            int s = static_cast<int>((src >> sh) & 0xFF), d = static_cast<int>((dst >> sh) & 0xFF);
            // Gives a blend factor for the current channel on a scale of 0 to 255. The -1 of the
            // default branch would spoil the expected value, so a new table entry with another
            // factor needs a branch here first.
            auto factor = [&](uint32_t f) {
                switch (f) {
                case K_D3DBLEND_ZERO: return 0;
                case K_D3DBLEND_ONE: return 255;
                case K_D3DBLEND_SRCALPHA: return sa;
                case K_D3DBLEND_INVSRCALPHA: return 255 - sa;
                case K_D3DBLEND_SRCCOLOR: return s;
                case K_D3DBLEND_INVDESTCOLOR: return 255 - d;
                default: return -1;
                }
            };
            // The products are kept at full precision and rounded once, after they are combined.
            // For alpha blending in red this is 192 * 128 + 48 * 127 = 30672, which gives 120.
            // Rounding each product on its own could be off by one.
            int ts = s * factor(c.srcBlend), td = d * factor(c.dstBlend);
            int e;
            switch (c.op) {
            case K_D3DBLENDOP_ADD: e = std::min(255, RoundDiv255(ts + td)); break;
            case K_D3DBLENDOP_SUBTRACT: e = ts > td ? RoundDiv255(ts - td) : 0; break;
            case K_D3DBLENDOP_REVSUBTRACT: e = td > ts ? RoundDiv255(td - ts) : 0; break;
            // MIN and MAX compare the plain colours and leave the blend factors out, so ts and td
            // play no part in these two branches.
            case K_D3DBLENDOP_MIN: e = std::min(s, d); break;
            default: e = std::max(s, d); break;
            }
            EXPECT_EQ(e, static_cast<int>((got >> sh) & 0xFF)) << c.name << " channel " << sh;
        }
    }
}

TEST_P(Raster, DepthLessEqualWithAndWithoutWrite) {
    ShowDiffuseOnly();
    device_->SetRenderState(K_D3DRS_ZENABLE, 1);
    device_->SetRenderState(K_D3DRS_ZFUNC, K_D3DCMP_LESSEQUAL);
    device_->SetRenderState(K_D3DRS_ZWRITEENABLE, 1);
    ClearTo(0);
    Quad(0, 0, 8, 8, 0xFFFF0000, 0.3f);
    Quad(0, 0, 8, 8, 0xFF00FF00, 0.6f);  // behind: rejected
    EXPECT_EQ(0xFF0000u, Pixel(2, 2));
    Quad(0, 0, 8, 8, 0xFF0000FF, 0.3f);  // equal depth passes less-equal
    EXPECT_EQ(0x0000FFu, Pixel(2, 2));
    Quad(4, 4, 12, 12, 0xFFFFFF00, 0.1f);  // in front
    EXPECT_EQ(0xFFFF00u, Pixel(5, 5));
    EXPECT_EQ(0x0000FFu, Pixel(2, 2));

    // Without depth writes the near quad leaves the depth buffer at 1.0.
    device_->SetRenderState(K_D3DRS_ZWRITEENABLE, 0);
    // The clear also sets the depth back, which this part relies on: had the 0.3 of the earlier
    // quads stayed, the green quad at 0.6 would fail the test for the wrong reason.
    ClearTo(0);
    Quad(0, 0, 8, 8, 0xFFFF0000, 0.3f);
    Quad(0, 0, 8, 8, 0xFF00FF00, 0.6f);
    EXPECT_EQ(0x00FF00u, Pixel(2, 2));

    // Depth bias pushes an equal-depth quad behind.
    device_->SetRenderState(K_D3DRS_ZWRITEENABLE, 1);
    ClearTo(0);
    Quad(0, 0, 8, 8, 0xFFFF0000, 0.5f);
    // The state holds 32-bit integers, so the bias goes in as the bit pattern of a float. With
    // 0.01 added the green quad comes to 0.51 and fails against the stored 0.5. Being rejected it
    // writes no depth, so the second try, at 0.49, still meets 0.5 and passes.
    device_->SetRenderState(K_D3DRS_DEPTHBIAS, Bits(0.01f));
    Quad(0, 0, 8, 8, 0xFF00FF00, 0.5f);
    EXPECT_EQ(0xFF0000u, Pixel(2, 2));
    device_->SetRenderState(K_D3DRS_DEPTHBIAS, Bits(-0.01f));
    Quad(0, 0, 8, 8, 0xFF00FF00, 0.5f);
    EXPECT_EQ(0x00FF00u, Pixel(2, 2));
}

TEST_P(Raster, NearPlaneClipsTriangles) {
    ShowDiffuseOnly();
    ClearTo(0);
    // Orthographic-like projection with z' = z: a triangle crossing z = 0 loses its near part.
    struct V {
        float x, y, z;
        uint32_t c;
    } tri[3] = {{-1, 1, -1, 0xFFFFFFFF}, {1, 1, 1, 0xFFFFFFFF}, {-1, -1, 1, 0xFFFFFFFF}};
    // Over the triangle z equals x + (1 - y). Pixel (2, 1) is at NDC (-0.75, 0.875), where z is
    // -0.625, in front of the near plane. Pixel (12, 1) is at (0.5, 0.875), where z is 0.625 and
    // the pixel must be drawn.
    device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE);
    device_->SetRenderState(K_D3DRS_LIGHTING, 0);
    ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, tri, sizeof(V)));
    // z = x along the top edge: the left half (x < 0, z < 0) is clipped.
    EXPECT_EQ(0u, Pixel(2, 1));
    EXPECT_EQ(0xFFFFFFu, Pixel(12, 1));
}

// ---------------------------------------------------------------- lighting
struct LitVertex {
    // Position and normal, laid out as the vertex format XYZ | NORMAL expects. The struct's size
    // is passed as the stride, so a field added here would have to be matched in the format.
    float x, y, z, nx, ny, nz;
};

TEST_P(Raster, DirectionalAndPointLightingFollowTheEquations) {
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    device_->SetRenderState(K_D3DRS_AMBIENT, 0xFF202020);
    device_->SetRenderState(K_D3DRS_NORMALIZENORMALS, 1);
    ShowDiffuseOnly();
    K_D3DMATERIAL9 m{};
    m.Diffuse = {0.8f, 0.6f, 0.4f, 1.0f};
    m.Ambient = {1.0f, 0.5f, 0.25f, 1.0f};
    m.Emissive = {0.05f, 0.0f, 0.0f, 0.0f};
    ASSERT_EQ(K_D3D_OK, device_->SetMaterial(&m));
    // Reads the material back into a cleared struct, to show that SetMaterial stored it rather
    // than just accepted it.
    K_D3DMATERIAL9 back{};
    device_->GetMaterial(&back);
    EXPECT_EQ(0.6f, back.Diffuse.g);
    // A full-screen quad facing the viewer (normal towards -z), identity transforms.
    float n[3] = {0.0f, 0.6f, -0.8f};
    LitVertex q[6] = {{-1, 1, 0.5f, n[0], n[1], n[2]},  {1, 1, 0.5f, n[0], n[1], n[2]},
                      {-1, -1, 0.5f, n[0], n[1], n[2]}, {1, 1, 0.5f, n[0], n[1], n[2]},
                      {1, -1, 0.5f, n[0], n[1], n[2]},  {-1, -1, 0.5f, n[0], n[1], n[2]}};
    device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_NORMAL);

    // Draws the quad with the lights now enabled and compares pixel (8, 8) with emissive + ambient
    // * global ambient + diffuse * light * N.L * attenuation, clamped at 255. For the directional
    // light red is 0.05 + 0.1255 + 0.8 * 0.8, about 208. A failed ASSERT leaves just the lambda,
    // so the rest of the test still runs.
    auto expectColour = [&](float lr, float lg, float lb, float ndotl, float atten, const char* what) {
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, q, sizeof(LitVertex)));
        float ga = 0x20 / 255.0f;
        float e[3] = {m.Emissive.r + m.Ambient.r * ga + m.Diffuse.r * lr * ndotl * atten,
                      m.Emissive.g + m.Ambient.g * ga + m.Diffuse.g * lg * ndotl * atten,
                      m.Emissive.b + m.Ambient.b * ga + m.Diffuse.b * lb * ndotl * atten};
        uint32_t p = Pixel(8, 8);
        int got[3] = {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
                      static_cast<int>(p & 0xFF)};
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(std::min(255.0f, e[i] * 255.0f), got[i], 1.0f) << what << " channel " << i;
    };

    K_D3DLIGHT9 dir{};
    dir.Type = K_D3DLIGHT_DIRECTIONAL;
    dir.Diffuse = {1.0f, 0.5f, 1.0f, 1.0f};
    // A light's direction points away from the light, so N.L uses its negative. With the normal
    // (0, 0.6, -0.8), already of length one, this gives the 0.8 passed below.
    dir.Direction = {0.0f, 0.0f, 1.0f};  // shining along +z, onto the quad
    ASSERT_EQ(K_D3D_OK, device_->SetLight(0, &dir));
    ASSERT_EQ(K_D3D_OK, device_->LightEnable(0, 1));
    expectColour(1.0f, 0.5f, 1.0f, 0.8f, 1.0f, "directional");

    // Point light in front of the quad's centre; attenuation 1 / (a0 + a1 d).
    K_D3DLIGHT9 pt{};
    pt.Type = K_D3DLIGHT_POINT;
    pt.Diffuse = {0.5f, 1.0f, 0.25f, 1.0f};
    pt.Position = {0.0f, 2.0f, -1.0f};
    pt.Range = 100.0f;
    pt.Attenuation0 = 0.5f;
    pt.Attenuation1 = 0.25f;
    ASSERT_EQ(K_D3D_OK, device_->SetLight(1, &pt));
    // The directional light goes off before the next picture, so that the point light is the sole
    // diffuse source in it.
    device_->LightEnable(0, 0);
    device_->LightEnable(1, 1);
    // Pixel (8, 8) is at NDC (0.0625, -0.0625): object point (0.0625, -0.0625, 0.5).
    float px = 1.0f / 16.0f, py = -1.0f / 16.0f, pz = 0.5f;
    float lx = 0.0f - px, ly = 2.0f - py, lz = -1.0f - pz;
    float d = std::sqrt(lx * lx + ly * ly + lz * lz);
    float ndotl = (n[0] * lx + n[1] * ly + n[2] * lz) / d;
    // Vertex lighting: all four corners differ; use the interpolated value from the corners.
    // With a uniform normal the per-vertex results are interpolated linearly in screen space.
    auto corner = [&](float cx, float cy) {
        float ax = 0 - cx, ay = 2 - cy, az = -1.0f - pz;
        float dd = std::sqrt(ax * ax + ay * ay + az * az);
        float nl = (n[0] * ax + n[1] * ay + n[2] * az) / dd;
        return std::max(0.0f, nl) / (0.5f + 0.25f * dd);
    };
    (void)ndotl;
    // Bilinear in NDC over the quad corners.
    float fx = (px + 1) / 2, fy = (py + 1) / 2;
    // The light has x = 0 and the normal has no x part, so the left and right corners of a row get
    // the same value: about 0.86 at the top and 0.62 at the bottom. The result varies with y
    // alone, and it does not matter along which diagonal the quad is split.
    float top = corner(-1, 1) * (1 - fx) + corner(1, 1) * fx;
    float bottom = corner(-1, -1) * (1 - fx) + corner(1, -1) * fx;
    float term = bottom * (1 - fy) + top * fy;
    expectColour(0.5f, 1.0f, 0.25f, term, 1.0f, "point");
}

TEST_P(Raster, SpecularAddsAfterTheStages) {
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    device_->SetRenderState(K_D3DRS_SPECULARENABLE, 1);
    // Without a local viewer the direction to the eye is the same for every vertex, (0, 0, -1).
    // The direction to the light and the normal are the same vector, so the half vector equals the
    // normal and the power of 4 leaves the 1 unchanged. Half of 255 is 127.5, which rounds up to
    // 0x80.
    device_->SetRenderState(K_D3DRS_LOCALVIEWER, 0);
    ShowDiffuseOnly();
    K_D3DMATERIAL9 m{};
    m.Specular = {1.0f, 1.0f, 1.0f, 1.0f};
    m.Power = 4.0f;
    device_->SetMaterial(&m);
    K_D3DLIGHT9 dir{};
    dir.Type = K_D3DLIGHT_DIRECTIONAL;
    dir.Specular = {0.5f, 0.5f, 0.5f, 1.0f};
    dir.Direction = {0.0f, 0.0f, 1.0f};
    device_->SetLight(0, &dir);
    device_->LightEnable(0, 1);
    LitVertex q[3] = {{-1, 1, 0.5f, 0, 0, -1}, {1, 1, 0.5f, 0, 0, -1}, {-1, -1, 0.5f, 0, 0, -1}};
    device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_NORMAL);
    ClearTo(0);
    device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, q, sizeof(LitVertex));
    // N.H = 1: specular = 0.5 of white, no diffuse (material diffuse 0).
    EXPECT_EQ(0x808080u, Pixel(2, 2));
}

// ---------------------------------------------------------------- stage templates
TEST_P(Raster, StageTemplatesModulateSelectAndBlendCurrentAlpha) {
    // All texels are equal, so the coordinates and the filter have no influence, and the expected
    // values follow from T = 0x80FF8040 and D = 0xC0808080 alone.
    std::vector<uint32_t> tex(16, 0x80FF8040);
    K_IDirect3DTexture9* t = MakeTexture(4, 4, tex);
    device_->SetTexture(0, t);
    const uint32_t diffuse = 0xC0808080;
    // Results are clamped per channel: "add" gives 0xFF for 0xFF + 0x80 and for 0x80 + 0x80 but
    // 0xC0 for 0x40 + 0x80, and "subtract" stops at 0 in blue. The 0 in the last entry is not
    // used, because the loop works out the expected value of the two-stage case itself.
    struct Case {
        const char* name;
        uint32_t colorOp, colorArg1, colorArg2, alphaOp;
        bool secondStage;
        uint32_t expect;
    } cases[] = {
        // MODULATE(T, D): 0xFF*0x80, 0x80*0x80, 0x40*0x80.
        {"modulate", K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_MODULATE, false, 0x804020},
        {"select texture", K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, false, 0xFF8040},
        {"select diffuse", K_D3DTOP_SELECTARG2, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG2, false, 0x808080},
        {"complement", K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE | K_D3DTA_COMPLEMENT, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1,
         false, 0x007FBF},
        {"add", K_D3DTOP_ADD, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, false, 0xFFFFC0},
        {"subtract", K_D3DTOP_SUBTRACT, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, false, 0x7F0000},
        {"modulate2x", K_D3DTOP_MODULATE2X, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, false, 0xFF8040},
        // Stage 1 BLENDCURRENTALPHA(C, F) with factor 0x000000 and current alpha 0x60 (0x80*0xC0).
        {"blend current alpha", K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_MODULATE, true, 0},
    };
    for (const Case& c : cases) {
        device_->SetTextureStageState(0, K_D3DTSS_COLOROP, c.colorOp);
        device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, c.colorArg1);
        device_->SetTextureStageState(0, K_D3DTSS_COLORARG2, c.colorArg2);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAOP, c.alphaOp);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG2, K_D3DTA_DIFFUSE);
        uint32_t expect = c.expect;
        if (c.secondStage) {
            device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0xFF000000);
            // This operation gives arg1 * alpha + arg2 * (1 - alpha) with the alpha left by stage
            // 0. The factor colour is black, so what remains is the current colour times 0x60:
            // 0x80, 0x40 and 0x20 become 0x30, 0x18 and 0x0C.
            device_->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_BLENDCURRENTALPHA);
            device_->SetTextureStageState(1, K_D3DTSS_COLORARG1, K_D3DTA_CURRENT);
            device_->SetTextureStageState(1, K_D3DTSS_COLORARG2, K_D3DTA_TFACTOR);
            device_->SetTextureStageState(1, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
            device_->SetTextureStageState(1, K_D3DTSS_ALPHAARG1, K_D3DTA_CURRENT);
            int a = RoundDiv255(0x80 * 0xC0);  // 0x60
            expect = 0;
            const int cur[3] = {0x80, 0x40, 0x20};
            for (int i = 0; i < 3; ++i) expect = (expect << 8) | static_cast<uint32_t>(RoundDiv255(cur[i] * a));
        }
        ClearTo(0);
        Quad(0, 0, 4, 4, diffuse);
        EXPECT_EQ(expect, Pixel(1, 1)) << c.name;
        // Switches stage 1 off again, so that a case added after the two-stage one would start
        // from a single stage.
        device_->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
    }
    // The temporary register: stage 0 writes TEMP, stage 1 reads it back.
    device_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
    device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
    // With its result sent to TEMP, stage 0 leaves CURRENT as it was before any stage ran, which
    // is the diffuse colour. Stage 1 can therefore multiply the two. If stage 0 wrote CURRENT as
    // well, the product would be the texture with itself.
    device_->SetTextureStageState(0, K_D3DTSS_RESULTARG, K_D3DTA_TEMP);
    device_->SetTextureStageState(1, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
    device_->SetTextureStageState(1, K_D3DTSS_COLORARG1, K_D3DTA_TEMP);
    device_->SetTextureStageState(1, K_D3DTSS_COLORARG2, K_D3DTA_CURRENT);
    device_->SetTextureStageState(1, K_D3DTSS_ALPHAOP, K_D3DTOP_DISABLE);
    ClearTo(0);
    Quad(0, 0, 4, 4, diffuse);
    EXPECT_EQ(0x804020u, Pixel(1, 1));  // texture x diffuse (current is still the diffuse)
    device_->SetTexture(0, nullptr);
    t->Release();
}

TEST_P(Raster, FlatShadingUsesTheFirstVertex) {
    ShowDiffuseOnly();
    device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT);
    // The corners are pure red, green and blue, and the two flat probes lie towards the green and
    // the blue corner. Any interpolation, or a colour taken from another vertex, would show there.
    TLVertex t[3] = {
        {0, 0, 0.5f, 1, 0xFFFF0000, 0, 0}, {16, 0, 0.5f, 1, 0xFF00FF00, 0, 0}, {0, 16, 0.5f, 1, 0xFF0000FF, 0, 0}};
    device_->SetFVF(kTLFvf);
    ClearTo(0);
    device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, t, sizeof(TLVertex));
    EXPECT_EQ(0xFF0000u, Pixel(10, 2));
    EXPECT_EQ(0xFF0000u, Pixel(2, 10));
    device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_GOURAUD);
    ClearTo(0);
    device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, t, sizeof(TLVertex));
    // Row 0 lies exactly on the top edge and is covered by the top-left rule. At x = 8 of 16 both
    // channels are at 127.5, hence the tolerance of one.
    uint32_t g = Pixel(8, 0);  // halfway along the top edge: red and green mixed
    EXPECT_NEAR(0x80, static_cast<int>((g >> 16) & 0xFF), 1);
    EXPECT_NEAR(0x80, static_cast<int>((g >> 8) & 0xFF), 1);
}

TEST_P(Raster, IndexedDrawsFromBuffersWith16And32BitIndices) {
    ShowDiffuseOnly();
    TLVertex v[4] = {{0, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                     {8, 0, 0.5f, 1, 0xFF00FF00, 0, 0},
                     {0, 8, 0.5f, 1, 0xFF00FF00, 0, 0},
                     {8, 8, 0.5f, 1, 0xFF00FF00, 0, 0}};
    K_IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(K_D3D_OK,
              device_->CreateVertexBuffer(sizeof(v) + sizeof(TLVertex), 0, kTLFvf, K_D3DPOOL_MANAGED, &vb, nullptr));
    void* p = nullptr;
    ASSERT_EQ(K_D3D_OK, vb->Lock(0, 0, &p, 0));
    // Slot 0 of the buffer is left alone and the four corners fill slots 1 to 4, so a draw that
    // ignored the base vertex would read the wrong positions.
    std::memcpy(static_cast<uint8_t*>(p) + sizeof(TLVertex), v, sizeof(v));  // base vertex 1
    vb->Unlock();
    for (K_D3DFORMAT fmt : {K_D3DFMT_INDEX16, K_D3DFMT_INDEX32}) {
        K_IDirect3DIndexBuffer9* ib = nullptr;
        // The 24 bytes hold six 32-bit or twelve 16-bit indices. Both sizes are too small for the
        // refused draw at the end of the loop, which starts at index 10 and needs six.
        ASSERT_EQ(K_D3D_OK, device_->CreateIndexBuffer(24, 0, fmt, K_D3DPOOL_MANAGED, &ib, nullptr));
        ASSERT_EQ(K_D3D_OK, ib->Lock(0, 0, &p, 0));
        const uint32_t idx[6] = {0, 1, 2, 1, 3, 2};
        for (int i = 0; i < 6; ++i) {
            if (fmt == K_D3DFMT_INDEX16) static_cast<uint16_t*>(p)[i] = static_cast<uint16_t>(idx[i]);
            else static_cast<uint32_t*>(p)[i] = idx[i];
        }
        ib->Unlock();
        device_->SetFVF(kTLFvf);
        device_->SetStreamSource(0, vb, 0, sizeof(TLVertex));
        device_->SetIndices(ib);
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 1, 0, 4, 0, 2));
        EXPECT_EQ(0x00FF00u, Pixel(0, 0));
        EXPECT_EQ(0x00FF00u, Pixel(7, 7));
        EXPECT_EQ(0u, Pixel(8, 8));
        // A base vertex that moves an index below the first vertex drops that
        // index's triangle and keeps the others.
        const uint32_t shifted[6] = {0, 2, 3, 3, 5, 4};
        // With a base vertex of -1 the first triangle's index 0 becomes -1 and has no vertex. The
        // second, 3, 5, 4, becomes slots 2, 4, 3, which are the corners v[1], v[3], v[2] of the
        // lower right half. So pixel (0, 0) stays empty and (7, 7) is drawn.
        ASSERT_EQ(K_D3D_OK, ib->Lock(0, 0, &p, 0));
        for (int i = 0; i < 6; ++i) {
            if (fmt == K_D3DFMT_INDEX16) static_cast<uint16_t*>(p)[i] = static_cast<uint16_t>(shifted[i]);
            else static_cast<uint32_t*>(p)[i] = shifted[i];
        }
        ib->Unlock();
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, -1, 0, 5, 0, 2));
        EXPECT_EQ(0u, Pixel(0, 0));
        EXPECT_EQ(0x00FF00u, Pixel(7, 7));
        // Asking for more indices than the buffer holds is refused.
        EXPECT_EQ(K_D3DERR_INVALIDCALL, device_->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, 4, 10, 2));
        // The index buffer is unbound before it is released, so the device is not left pointing at
        // it when the next format's buffer is made.
        device_->SetIndices(nullptr);
        ib->Release();
    }
    // User-pointer indexed drawing with a strip.
    const uint16_t strip[4] = {0, 1, 2, 3};
    ClearTo(0);
    // Vertices and indices come straight from memory here, so index 0 is v[0] and the extra slot
    // at the front of the vertex buffer plays no part.
    ASSERT_EQ(K_D3D_OK, device_->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 0, 4, 2, strip, K_D3DFMT_INDEX16, v,
                                                        sizeof(TLVertex)));
    EXPECT_EQ(0x00FF00u, Pixel(7, 0));
    EXPECT_EQ(0x00FF00u, Pixel(0, 7));
    device_->SetStreamSource(0, nullptr, 0, 0);
    vb->Release();
}

// A 97 x 83 target and a fixed pseudo-random scene of overlapping
// triangles, many of them crossing the target's edges.
class SceneTest : public DeviceTest {
protected:
    // Width and height are both odd, so a row leaves a remainder when it is taken four pixels at a
    // time, and the rows do not divide evenly among bands.
    void SetUp() override { Create(97, 83, K_D3DFMT_X8R8G8B8, true); }
    // The texture goes before the base class takes the device down. The thread count is set
    // through a global function and not on the device, so it is put back to 0 to keep one test's
    // count out of the next.
    void TearDown() override {
        if (texture_) texture_->Release();
        DeviceTest::TearDown();
        K_D3D9SetRenderThreadCount(0);
    }

    // perspective: each vertex its own 1/w (else 1); oneColour: the three
    // vertices of each triangle in one colour.
    static std::vector<TLVertex> SceneVertices(int count, float uvScale, bool perspective = false,
                                               bool oneColour = false) {
        // The seed is fixed, so each call with the same arguments gives the same triangles. The
        // comparisons between splits and between pixel paths depend on that.
        uint32_t seed = 12345;
        auto next = [&seed](int range) {
            // A linear congruential generator that wraps at 32 bits. The low eight bits, the least
            // random of such a generator, are dropped, which leaves 24 bits: enough for the widest
            // range asked for, 1 << 24.
            seed = seed * 1664525u + 1013904223u;
            return static_cast<float>((seed >> 8) % static_cast<uint32_t>(range));
        };
        std::vector<TLVertex> v;
        for (int i = 0; i < count; ++i) {
            uint32_t colour = static_cast<uint32_t>(next(256)) << 24 | static_cast<uint32_t>(next(1 << 24));
            // Takes the colour of the triangle's first vertex, at index i - i % 3. The vertex's
            // own colour has been drawn from the generator all the same, so positions, depths and
            // coordinates match those of the scene with mixed colours.
            if (oneColour && i % 3) colour = v[i - i % 3].colour;
            // x runs from -20 to just under 120 and y from -20 to 99, past all four edges of the
            // 97 x 83 target. The fraction in x puts the corners between pixel centres.
            float x = next(140) - 20.0f + next(256) / 256.0f, y = next(120) - 20.0f, z = next(1000) / 1000.0f;
            float u = next(64) * uvScale, tv = next(64) * uvScale;
            // Gives 1/w from 0.2 to 4.16, above zero for every vertex. The perspective scene takes
            // one more number per vertex, so from the second vertex on it is a different scene and
            // not the flat one with other depths.
            float rhw = perspective ? 0.2f + next(100) / 25.0f : 1.0f;
            v.push_back(TLVertex{x, y, z, rhw, colour, u, tv});
        }
        return v;
    }
    // A texture (8 x 8 unless asked) of assorted colours and alphas, with levels below it when asked.
    void BindTexture(uint32_t levels, int w = 8, int h = 8) {
        std::vector<uint32_t> texels;
        for (uint32_t i = 0; i < static_cast<uint32_t>(w * h); ++i) texels.push_back((i * 0x9E3779B9u) ^ (i << 28));
        // The fixture holds one texture at a time: the old one's reference is given up here, and
        // the new one is bound at the end. Tests can therefore call this again for every case they
        // draw.
        if (texture_) texture_->Release();
        texture_ = MakeTexture(w, h, texels, levels);
        for (uint32_t l = 1; l < levels; ++l) {  // the levels below in colours of their own
            K_D3DLOCKED_RECT lr;
            ASSERT_EQ(K_D3D_OK, texture_->LockRect(l, &lr, nullptr, 0));
            // A level's size halves each time but does not fall below one texel, which matters
            // when the texture is not square.
            for (int y = 0; y < std::max(h >> l, 1); ++y)
                for (int x = 0; x < std::max(w >> l, 1); ++x)
                    reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                        texels[static_cast<size_t>(y * w + x)] ^ (l * 0x30507090u);
            texture_->UnlockRect(l);
        }
        device_->SetTexture(0, texture_);
    }
    // Counts the pixels that differ from the clear colour 0x102030, so the target must have been
    // cleared to it. A pixel drawn in exactly that colour is missed, which makes the count a lower
    // bound.
    int Drawn(const std::vector<uint32_t>& pixels) const {
        int n = 0;
        for (uint32_t p : pixels) n += (p & 0xFFFFFF) != 0x102030;
        return n;
    }

    // One reference held by the fixture, or null until BindTexture is first called.
    K_IDirect3DTexture9* texture_ = nullptr;
};

// Triangles with corners on a quarter-pixel grid, so that many pixel
// centres lie exactly on their edges: each covers the centres strictly
// inside its three edges and those on a top or a left edge, as the edge
// functions, evaluated at every centre, say.
TEST_F(SceneTest, TrianglesCoverWhatTheEdgeFunctionsGive) {
    ShowDiffuseOnly();
    // The corners are random, so both windings occur. With culling on, about half the triangles
    // would vanish and disagree with the reference.
    device_->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
    device_->SetFVF(kTLFvf);
    uint32_t seed = 4242;
    auto next = [&seed](int range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int64_t>((seed >> 8) % static_cast<uint32_t>(range));
    };
    for (int n = 0; n < 300; ++n) {
        // Corners in quarter pixels; small and large triangles, some past the target's edges.
        int64_t span = n % 3 == 0 ? 60 : 440;
        // Whole numbers of quarter pixels make the reference exact: 64-bit products have no
        // rounding, and a quarter is exact in float, so the device gets the very same corners.
        // With the wide span they run from -5 to 104.75 pixels.
        int64_t X[3], Y[3];
        for (int i = 0; i < 3; ++i) {
            X[i] = next(static_cast<int>(span)) - 20 + (n % 3 == 0 ? 4 * next(90) : 0);
            Y[i] = next(static_cast<int>(span)) - 20 + (n % 3 == 0 ? 4 * next(75) : 0);
        }
        TLVertex tri[3];
        for (int i = 0; i < 3; ++i) tri[i] = {X[i] / 4.0f, Y[i] / 4.0f, 0.5f, 1, 0xFFFFFFFF, 0, 0};
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 1, tri, sizeof(TLVertex)));
        std::vector<uint32_t> px = Pixels();
        // Clockwise on screen (y down): the inside is where every edge's cross product is positive.
        int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
        // The picture is already read, so exchanging two corners here changes the reference alone.
        // After it the area is positive, and one sign test serves triangles of both windings. An
        // area of zero covers nothing, even where a centre lies on the line.
        if (area < 0) {
            std::swap(X[1], X[2]);
            std::swap(Y[1], Y[2]);
        }
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) {
                bool covered = area != 0;
                for (int i = 0; i < 3 && covered; ++i) {
                    int a = i, b = (i + 1) % 3;
                    int64_t dx = X[b] - X[a], dy = Y[b] - Y[a];
                    // The pixel centre is (4x, 4y) in quarter pixels. For a level top edge from
                    // (0, 0) to (40, 0), row 0 gives a cross product of zero, and dx > 0 makes it
                    // count as covered. On a bottom edge dx is negative, so centres on it are left
                    // out.
                    int64_t cross = dx * (4 * y - Y[a]) - dy * (4 * x - X[a]);
                    bool topOrLeft = dy < 0 || (dy == 0 && dx > 0);  // edges going up, or level going right
                    covered = cross > 0 || (cross == 0 && topOrLeft);
                }
                ASSERT_EQ(covered ? 0xFFFFFFu : 0u, px[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF)
                    << "triangle " << n << ", pixel " << x << "," << y;
            }
    }
}

// Blended, depth-tested, textured triangles, wireframe triangles, lines and
// points: every split of the pixel stage gives the one-thread picture exactly.
class RasterSplitScene : public SceneTest {
protected:
    // Sets the split first and then every state the later draws change, since the test calls this
    // several times on one device: the previous call ended with flat shading. The clear resets
    // colour and depth, so that each picture starts from the same target.
    std::vector<uint32_t> Draw(RenderSplit split) {
        K_D3D9SetRenderThreadCount(split.threads);
        K_D3D9SetRenderBandRows(split.bandRows);
        ClearTo(0x00102030);
        device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_GOURAUD);
        device_->SetRenderState(K_D3DRS_ZENABLE, 1);
        device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1);
        device_->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA);
        device_->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA);
        BindTexture(1);
        device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR);
        device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_LINEAR);
        device_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
        device_->SetFVF(kTLFvf);
        std::vector<TLVertex> v = SceneVertices(600, 1.0f / 16);
        // The checks in here are EXPECT, because ASSERT returns without a value and this function
        // returns the picture. The 200 triangles use all 600 vertices, and the draws that follow
        // reuse parts of the same array, up to index 389.
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 200, v.data(), sizeof(TLVertex)));
        device_->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_WIREFRAME);
        device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT);
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 30, v.data(), sizeof(TLVertex)));
        device_->SetRenderState(K_D3DRS_FILLMODE, K_D3DFILL_SOLID);
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_LINELIST, 60, v.data() + 100, sizeof(TLVertex)));
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_POINTLIST, 90, v.data() + 300, sizeof(TLVertex)));
        return Pixels();
    }
};

TEST_F(RasterSplitScene, EverySplitDrawsTheOneThreadPicture) {
    std::vector<uint32_t> one = Draw({1, 0});
    // Guards against an empty scene, where all splits would agree about nothing.
    EXPECT_GT(Drawn(one), 97 * 83 / 2);  // the scene covers most of the target
    // The uneven numbers are deliberate test points: 83 rows in bands of 5 leave a short last
    // band, bands of 1 give each row its own, and bands of 64 make fewer bands than there are
    // threads.
    for (RenderSplit split : {RenderSplit{2, 0}, RenderSplit{7, 5}, RenderSplit{16, 1}, RenderSplit{3, 64}})
        EXPECT_EQ(one, Draw(split)) << split.threads << " threads, " << split.bandRows << "-row bands";
}

// Thousands of blended triangles in 3D, many crossing the near and far
// planes or reaching past the guard band, so that their assembly and
// clipping run in several parts: every split still draws the one-thread
// picture, each pixel seeing the triangles in drawing order.
TEST_F(RasterSplitScene, ClippedDrawsInManyPartsKeepTheirOrder) {
    struct V {
        float x, y, z;
        uint32_t c;
    };
    uint32_t seed = 777;
    // Turns 24 bits of the generator into a fraction below 1 by dividing by 2^24, then spreads it
    // between lo and hi.
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
    };
    std::vector<V> v;
    for (int i = 0; i < 9000; ++i) {
        float reach = i % 97 == 0 ? 150.0f : 1.5f;  // now and then past the guard band
        uint32_t alpha = static_cast<uint32_t>(next(64, 255)) << 24;
        // The braces fix the order in which the generator is called, from left to right, and alpha
        // is drawn in a statement before. The scene is thus the same with every compiler.
        v.push_back({next(-reach, reach), next(-1.5f, 1.5f), next(-0.3f, 1.3f),
                     alpha | static_cast<uint32_t>(next(0, 16777215))});
    }
    auto draw = [&](RenderSplit split) {
        K_D3D9SetRenderThreadCount(split.threads);
        K_D3D9SetRenderBandRows(split.bandRows);
        ClearTo(0x00102030);
        ShowDiffuseOnly();
        // Depth is z / 2 and w is 1 + z / 2. For z between -0.3 and 1.3 w stays between 0.85 and
        // 1.65, so no vertex lies behind the eye, and triangles are cut at the near plane where z
        // turns negative.
        K_D3DMATRIX proj{};  // w = 1 + z / 2: perspective, the near plane at z = 0, the far at z = 2
        proj._11 = proj._22 = 1;
        proj._33 = 0.5f;
        proj._34 = 0.5f;
        proj._44 = 1;
        device_->SetTransform(K_D3DTS_PROJECTION, &proj);
        device_->SetRenderState(K_D3DRS_LIGHTING, 0);
        device_->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
        device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 1);
        device_->SetRenderState(K_D3DRS_SRCBLEND, K_D3DBLEND_SRCALPHA);
        device_->SetRenderState(K_D3DRS_DESTBLEND, K_D3DBLEND_INVSRCALPHA);
        device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE);
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 3000, v.data(), sizeof(V)));
        // Flat shading makes the colour depend on a triangle's first vertex, which has to survive
        // clipping and the division into parts. Gouraud shading is set again before the lines, and
        // so for the next call too.
        device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT);
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 4000, v.data() + 1000, sizeof(V)));
        device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_GOURAUD);
        EXPECT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_LINESTRIP, 3000, v.data() + 5000, sizeof(V)));
        return Pixels();
    };
    std::vector<uint32_t> one = draw({1, 0});
    EXPECT_GT(Drawn(one), 97 * 83 * 9 / 10);
    for (RenderSplit split : {RenderSplit{4, 0}, RenderSplit{5, 3}, RenderSplit{16, 1}})
        EXPECT_EQ(one, draw(split)) << split.threads << " threads, " << split.bandRows << "-row bands";
}

// Clears of viewports whose rows start and end inside the bands the threads
// share out: each clears exactly its rectangle, on one thread or several.
TEST_F(SceneTest, ViewportClearsTouchOnlyTheirRectangleOnEveryThreadCount) {
    // The rectangles include a single row at the top, one that spans the full width, one that
    // reaches the last row (17 + 66 = 83) and one two rows high and seven columns wide.
    const K_D3DVIEWPORT9 viewports[] = {
        {3, 5, 50, 20, 0, 1}, {0, 16, 97, 16, 0, 1}, {10, 17, 80, 66, 0, 1}, {0, 0, 97, 1, 0, 1}, {2, 31, 7, 2, 0, 1}};
    for (int threads : {1, 4, 16})
        for (const K_D3DVIEWPORT9& vp : viewports) {
            K_D3D9SetRenderThreadCount(threads);
            K_D3DVIEWPORT9 whole = {0, 0, 97, 83, 0, 1};
            // A clear is limited to the viewport, so the whole target has to be the viewport again
            // before the background is laid. Otherwise the previous case's rectangle would be all
            // that is reset.
            ASSERT_EQ(K_D3D_OK, device_->SetViewport(&whole));
            ClearTo(0x00102030);
            ASSERT_EQ(K_D3D_OK, device_->SetViewport(&vp));
            // With no rectangles given, the clear covers the whole current viewport, which is the
            // case under test.
            ASSERT_EQ(K_D3D_OK, device_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0x00ABCDEF, 1.0f, 0));
            std::vector<uint32_t> px = Pixels();
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x) {
                    bool inside = x >= static_cast<int>(vp.X) && x < static_cast<int>(vp.X + vp.Width) &&
                                  y >= static_cast<int>(vp.Y) && y < static_cast<int>(vp.Y + vp.Height);
                    ASSERT_EQ(inside ? 0xABCDEFu : 0x102030u, px[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF)
                        << threads << " threads, viewport at row " << vp.Y << ", pixel " << x << "," << y;
                }
        }
}

// The copy of a frame into the window, shared out by bands of rows: the
// whole picture arrives as it is, and a scaled one as on one thread.
TEST_F(SceneTest, PresentCopiesTheSameFrameOnEveryThreadCount) {
    K_IDirect3DSurface9* bb = nullptr;
    ASSERT_EQ(K_D3D_OK, device_->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &bb));
    K_D3DLOCKED_RECT lr;
    ASSERT_EQ(K_D3D_OK, bb->LockRect(&lr, nullptr, 0));
    // Each pixel stores its own position, row in the second byte and column in the lowest. Both
    // stay below 256, so all values are distinct and any pixel copied from the wrong place is
    // recognised.
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                static_cast<uint32_t>(y << 8 | x);
    bb->UnlockRect();
    bb->Release();
    auto present = [&](int threads, const K_RECT* src, const K_RECT* dst) {
        K_D3D9SetRenderThreadCount(threads);
        Quad(0, 0, 0, 0, 0);  // a draw takes in the new thread count
        EXPECT_EQ(K_D3D_OK, device_->Present(src, dst, nullptr, nullptr));
        std::vector<uint32_t> front;
        int w = 0, h = 0;
        EXPECT_TRUE(K_D3D9ReadFrontBuffer(device_, &front, &w, &h));
        return front;
    };
    std::vector<uint32_t> whole = present(4, nullptr, nullptr);
    ASSERT_EQ(static_cast<size_t>(width_ * height_), whole.size());
    // The back buffer was written with a zero top byte, and the front picture reads 0xFF there:
    // the format has no alpha, and the copy is expected to fill it in.
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x)
            ASSERT_EQ(0xFF000000u | static_cast<uint32_t>(y << 8 | x), whole[static_cast<size_t>(y) * width_ + x]);
    const K_RECT src = {5, 3, 90, 80}, dst = {7, 9, 251, 203};
    // The destination ends at column 251, beyond the 97 columns of the back buffer. The picture
    // read back is then 251 pixels wide, which is the row length the lookup below uses.
    std::vector<uint32_t> one = present(1, &src, &dst);
    // 85 x 77 source pixels shown on 244 x 194: nearest below.
    auto at = [&](int x, int y) { return one[static_cast<size_t>(y) * 251 + x] & 0xFFFFFF; };
    // Row 100 is 91 rows into the destination, and 91 * 77 / 194 is 36.1, so the source row is 3 +
    // 36 = 39. The last pixel gives 243 * 85 / 244 = 84.7 and 193 * 77 / 194 = 76.6, hence column
    // 89 and row 79. Rounding to nearest would read past the source rectangle there.
    EXPECT_EQ(static_cast<uint32_t>(3 << 8 | 5), at(7, 9));
    EXPECT_EQ(static_cast<uint32_t>(39 << 8 | 5), at(7, 100));
    EXPECT_EQ(static_cast<uint32_t>(79 << 8 | 89), at(250, 202));
    for (int threads : {4, 16}) EXPECT_EQ(one, present(threads, &src, &dst)) << threads << " threads";
}

// An indexed draw large enough to gather its indices in parts on several
// threads: the vertex range comes from every part (the lowest indices stand
// last, behind 100,000 triangles of no area), and the picture is the
// one-thread picture.
TEST_F(RasterSplitScene, LargeIndexedDrawMatchesOneThread) {
    // All vertices start at one point, so any triangle made of indices 3 and up has no area and
    // draws nothing. Just the first three are moved to form a visible triangle.
    std::vector<TLVertex> v(3000, TLVertex{50, 40, 0.5f, 1, 0xFFFF0000, 0, 0});
    v[0] = {5, 5, 0.5f, 1, 0xFF00FF00, 0, 0};
    v[1] = {90, 5, 0.5f, 1, 0xFF00FF00, 0, 0};
    v[2] = {5, 75, 0.5f, 1, 0xFF00FF00, 0, 0};
    std::vector<uint32_t> idx;
    // The remainder is at most 2996, so these indices run from 3 to 2999 and leave out 0, 1 and 2.
    // A vertex range worked out from the first parts alone would miss the one visible triangle,
    // which is appended last.
    for (int t = 0; t < 100000; ++t)
        for (int k = 0; k < 3; ++k) idx.push_back(2999 - static_cast<uint32_t>((t * 7 + k * 13) % 2997));
    idx.insert(idx.end(), {0, 1, 2});
    std::vector<uint32_t> pictures[2];
    for (int threads : {1, 8}) {
        K_D3D9SetRenderThreadCount(threads);
        ClearTo(0);
        ShowDiffuseOnly();
        device_->SetFVF(kTLFvf);
        ASSERT_EQ(K_D3D_OK, device_->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, 3000, 100001, idx.data(),
                                                            K_D3DFMT_INDEX32, v.data(), sizeof(TLVertex)));
        pictures[threads > 1] = Pixels();
    }
    EXPECT_EQ(0x00FF00u, pictures[1][20 * 97 + 20] & 0xFFFFFF);  // inside the last triangle
    EXPECT_EQ(pictures[0], pictures[1]);
}

// The paths specialised for common states against the generic pixel stage,
// over the stage set-ups, filters, blend modes and depth settings they
// cover, with flat shading, specular, the alpha test, perspective, the
// addressing modes, a texture of odd size, the depth functions, a point
// magnification filter beside a linear minification filter and triangles of
// one colour on in turn.
class PixelPathTable : public SceneTest, public ::testing::WithParamInterface<K_D3DFORMAT> {
protected:
    // Runs the table on a target format without alpha and on one with it, in place of the single
    // format the base class creates.
    void SetUp() override { Create(97, 83, GetParam(), true); }
};

TEST_P(PixelPathTable, SpecialisedPathsDrawWhatTheGenericStageDraws) {
    struct StageCase {
        const char* name;
        uint32_t colorOp, colorArg1, colorArg2, alphaOp, alphaArg1, alphaArg2;
    };
    const uint32_t D = K_D3DTA_DIFFUSE, T = K_D3DTA_TEXTURE, C = K_D3DTA_CURRENT;
    const StageCase stages[] = {
        {"untextured", K_D3DTOP_SELECTARG1, D, C, K_D3DTOP_SELECTARG1, D, C},
        {"texture x diffuse", K_D3DTOP_MODULATE, T, D, K_D3DTOP_MODULATE, T, D},
        {"diffuse x texture, texture alpha", K_D3DTOP_MODULATE, D, T, K_D3DTOP_SELECTARG1, T, D},
        {"texture, diffuse alpha", K_D3DTOP_SELECTARG1, T, D, K_D3DTOP_SELECTARG2, T, D},
        {"texture x current, alpha off", K_D3DTOP_MODULATE, T, C, K_D3DTOP_DISABLE, T, D},
    };
    struct BlendCase {
        const char* name;
        bool on;
        uint32_t src, dst, op;
    };
    const BlendCase blends[] = {
        {"none", false, K_D3DBLEND_ONE, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD},
        {"alpha", true, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD},
        {"add", true, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD},
        {"subtract", true, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_REVSUBTRACT},
        {"multiply", true, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD},
        {"invert", true, K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD},
    };
    enum Filter { Point, Bilinear, Mipmapped };
    const std::vector<TLVertex> flatScene = SceneVertices(3 * 150, 1.0f / 8);
    const std::vector<TLVertex> deepScene = SceneVertices(3 * 150, 1.0f / 8, true);
    const std::vector<TLVertex> oneColourScene = SceneVertices(3 * 150, 1.0f / 8, false, true);
    const uint32_t addressing[] = {K_D3DTADDRESS_WRAP, K_D3DTADDRESS_CLAMP, K_D3DTADDRESS_MIRROR, K_D3DTADDRESS_BORDER};
    const uint32_t depthFuncs[] = {K_D3DCMP_LESSEQUAL, K_D3DCMP_LESS, K_D3DCMP_NOTEQUAL, K_D3DCMP_ALWAYS};
    device_->SetFVF(kTLFvf);
    // Numbers the 180 combinations of stage set-up, filter, blend mode and depth. The remaining
    // settings are derived from it, which spreads them over the table without multiplying the
    // number of draws.
    int n = 0;
    for (const StageCase& st : stages)
        for (Filter filter : {Point, Bilinear, Mipmapped})
            for (const BlendCase& blend : blends)
                for (bool depth : {false, true}) {
                    // Example: n = 7 has the alpha test (7 % 4 = 3), perspective, the odd texture
                    // size (7 % 5 = 2, with the point filter), mirror addressing (7 / 3 = 2) and
                    // the LESS depth function (7 / 5 = 1). Flat shading, specular and the alpha
                    // test exclude one another.
                    bool flat = n % 4 == 1, specular = n % 4 == 2, alphaTest = n % 4 == 3;
                    bool perspective = n % 3 != 0, oddSize = n % 5 == 2 && filter != Mipmapped;
                    // Holds for every sixth n, where perspective is off, so the choice of scene
                    // below does not have to settle between the two.
                    bool oneColour = n % 3 == 0 && n % 2 == 0;
                    bool pointMagnified = filter == Mipmapped && n % 2 == 1;
                    uint32_t address = addressing[n / 3 % 4], depthFunc = depthFuncs[n / 5 % 4];
                    ++n;
                    BindTexture(filter == Mipmapped ? 4 : 1, oddSize ? 6 : 8, oddSize ? 5 : 8);
                    uint32_t f = filter == Point ? K_D3DTEXF_POINT : K_D3DTEXF_LINEAR;
                    device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, pointMagnified ? K_D3DTEXF_POINT : f);
                    device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, f);
                    device_->SetSamplerState(0, K_D3DSAMP_ADDRESSU, address);
                    device_->SetSamplerState(0, K_D3DSAMP_ADDRESSV, address);
                    device_->SetSamplerState(0, K_D3DSAMP_BORDERCOLOR, 0x80C04020);
                    device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, filter == Mipmapped ? K_D3DTEXF_LINEAR : 0);
                    device_->SetTextureStageState(0, K_D3DTSS_COLOROP, st.colorOp);
                    device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, st.colorArg1);
                    device_->SetTextureStageState(0, K_D3DTSS_COLORARG2, st.colorArg2);
                    device_->SetTextureStageState(0, K_D3DTSS_ALPHAOP, st.alphaOp);
                    device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, st.alphaArg1);
                    device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG2, st.alphaArg2);
                    device_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, blend.on);
                    device_->SetRenderState(K_D3DRS_SRCBLEND, blend.src);
                    device_->SetRenderState(K_D3DRS_DESTBLEND, blend.dst);
                    device_->SetRenderState(K_D3DRS_BLENDOP, blend.op);
                    device_->SetRenderState(K_D3DRS_ZENABLE, depth);
                    device_->SetRenderState(K_D3DRS_ZFUNC, depthFunc);
                    device_->SetRenderState(K_D3DRS_SHADEMODE, flat ? K_D3DSHADE_FLAT : K_D3DSHADE_GOURAUD);
                    device_->SetRenderState(K_D3DRS_SPECULARENABLE, specular);
                    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, alphaTest);
                    device_->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
                    device_->SetRenderState(K_D3DRS_ALPHAREF, 0x60);
                    std::vector<uint32_t> pictures[2];
                    for (bool specialised : {true, false}) {
                        K_D3D9SetSpecialisedPixelPaths(specialised);
                        ClearTo(0x00102030);
                        // A copy, because the coordinates are scaled in place: working on the
                        // shared scene would multiply them by 6 again for every picture.
                        std::vector<TLVertex> v = perspective ? deepScene : (oneColour ? oneColourScene : flatScene);
                        for (TLVertex& p : v) {  // minified enough to blend the levels below the first
                            p.u *= filter == Mipmapped ? 6.0f : 1.0f;
                            p.v *= filter == Mipmapped ? 6.0f : 1.0f;
                        }
                        ASSERT_EQ(K_D3D_OK,
                                  device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 150, v.data(), sizeof(TLVertex)));
                        // Index 1 holds the picture of the specialised paths and index 0 that of
                        // the generic stage. Target and depth are cleared before each, so the
                        // second draw meets the same buffers as the first.
                        pictures[specialised] = Pixels();
                    }
                    std::ostringstream name;
                    name << st.name << ", filter " << filter << ", blend " << blend.name << ", depth " << depth
                         << ", flat " << flat << ", specular " << specular << ", alpha test " << alphaTest
                         << ", perspective " << perspective << ", address " << address << ", odd size " << oddSize
                         << ", depth function " << depthFunc << ", point magnified " << pointMagnified
                         << ", one colour " << oneColour;
                    // Asks for more than 503 drawn pixels. Depth function, blend mode and alpha
                    // test could together reject a whole scene, and two empty pictures would then
                    // count as a match.
                    ASSERT_GT(Drawn(pictures[0]), 97 * 83 / 16) << name.str();
                    EXPECT_EQ(pictures[0], pictures[1]) << name.str();
                }
}

// The four-pixel level of detail keeps its log2 estimate only where it is
// far from a change of level choice; that rests on the estimate being within
// 1e-5 of log2 for every mantissa, at small and at large exponents.
TEST(PixelPathLog2, EstimateWithinItsBoundForEveryMantissa) {
    double worst = 0;
    // From the smallest normal exponent to the largest finite one. The biased values 1 to 254 keep
    // clear of 0 and 255, which stand for subnormals and for infinity and NaN.
    for (int exponent : {-126, -20, -1, 0, 1, 20, 127}) {
        for (uint32_t mantissa = 0; mantissa < (1u << 23); mantissa += 4) {
            alignas(16) float in[4], out[4];
            for (uint32_t k = 0; k < 4; ++k) {
                // Builds the float from its parts: the exponent with its bias of 127 above 23 bits
                // of mantissa. Steps of four with k from 0 to 3 reach each of the 2^23 mantissas
                // once, four lanes at a time.
                uint32_t bits = static_cast<uint32_t>(exponent + 127) << 23 | (mantissa + k);
                std::memcpy(&in[k], &bits, 4);
            }
            _mm_store_ps(out, kd3d::simd::Log2Estimate(_mm_load_ps(in)));
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, std::fabs(out[k] - std::log2(static_cast<double>(in[k]))));
        }
    }
    EXPECT_LT(worst, 1e-5);
}

// The four-lane bilinear blend against the blend of one texel, channel by
// channel, for every pair of weights and texels at the ends of the range
// (where a 16-bit step would overflow) and between them.
TEST(PixelPathBilerp, FourLanesBlendAsOneTexelForEveryWeight) {
    // The reference blend: two horizontal blends, then a vertical one, each with weights that add
    // up to 256. The sum is scaled by 65536, and adding 32768 rounds it to nearest. Four equal
    // texels of 0xFF give 0xFF back for any weights.
    auto one = [](const uint32_t c[4], int wu, int wv) {
        uint32_t out = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            auto at = [&](int k) { return static_cast<int64_t>(c[k] >> shift & 0xFF); };
            int64_t top = at(0) * (256 - wu) + at(1) * wu, bottom = at(2) * (256 - wu) + at(3) * wu;
            out |= static_cast<uint32_t>((top * (256 - wv) + bottom * wv + 32768) >> 16) << shift;
        }
        return out;
    };
    // With all channels at 0xFF a horizontal blend reaches 255 * 256 = 65280, more than a signed
    // 16-bit lane can hold. The second set jumps between 0x00 and 0xFF in neighbouring texels,
    // which makes the differences as large as they get, in both directions.
    const uint32_t texels[][4] = {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                                  {0xFF00FF00, 0x00FF00FF, 0xFFFF0000, 0x0000FFFF},
                                  {0x80C04020, 0x7F3FBFDF, 0x01FE02FD, 0xFE01FD02}};
    for (const auto& c : texels)
        for (int wv = 0; wv < 256; ++wv)
            for (int wu = 0; wu < 256; wu += 4) {
                // Four neighbouring horizontal weights share one call, so a lane that used its
                // neighbour's weight would be caught. Together the loops go through all 65536
                // pairs of weights for each set of texels.
                const __m128i wus = _mm_setr_epi32(wu, wu + 1, wu + 2, wu + 3), wvs = _mm_set1_epi32(wv);
                alignas(16) uint32_t got[4];
                _mm_store_si128(
                    reinterpret_cast<__m128i*>(got),
                    kd3d::simd::Bilerp(_mm_set1_epi32(static_cast<int>(c[0])), _mm_set1_epi32(static_cast<int>(c[1])),
                                       _mm_set1_epi32(static_cast<int>(c[2])), _mm_set1_epi32(static_cast<int>(c[3])),
                                       wus, wvs));
                for (int k = 0; k < 4; ++k) ASSERT_EQ(one(c, wu + k, wv), got[k]) << "wu " << wu + k << " wv " << wv;
            }
}

// A texture transform count past 4 in the flags' low byte counts as 4 (the
// matrix has four outputs): projected, it divides by the fourth.
TEST_F(DeviceTest, TextureTransformCountPastFourCountsAsFour) {
    struct Vertex {
        float x, y, z, u, v;
    };
    const Vertex quad[6] = {{-1, 1, 0.5f, 0, 0}, {1, 1, 0.5f, 1, 0},  {-1, -1, 0.5f, 0, 1},
                            {1, 1, 0.5f, 1, 0},  {1, -1, 0.5f, 1, 1}, {-1, -1, 0.5f, 0, 1}};
    K_IDirect3DTexture9* t = MakeTexture(2, 2, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF});
    device_->SetTexture(0, t);
    ShowTextureOnly();
    K_D3DMATRIX m{};
    // Passes u and v through unchanged. A two-part coordinate enters the matrix with 1 as its
    // third component, so the third row is where the constant divisor is set.
    m.m[0][0] = m.m[1][1] = 1.0f;
    m.m[2][3] = 2.0f;  // (u, v, 1) to (u, v, 0, 2): divided by 2
    device_->SetTransform(K_D3DTS_TEXTURE0, &m);
    device_->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_TEX1);
    std::vector<uint32_t> pictures[2];
    // The first count is the plain 4, and the second fills the whole low byte. The projected flag
    // lies above that byte, so both draws ask for the division.
    const uint32_t counts[2] = {K_D3DTTFF_COUNT4, 0xFF};
    for (int i = 0; i < 2; ++i) {
        device_->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, counts[i] | K_D3DTTFF_PROJECTED);
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, quad, sizeof(Vertex)));
        pictures[i] = Pixels();
    }
    EXPECT_EQ(pictures[0], pictures[1]);
    // Without the division this corner would lie close to (1, 1) and show the white last texel.
    // Halved, both coordinates fall just below 0.5 and reach the red first one. This check is
    // needed beside the comparison, which two draws that both skipped the division would pass.
    EXPECT_EQ(0xFF0000u, pictures[0][static_cast<size_t>(height_ - 1) * width_ + width_ - 1] & 0xFFFFFF)
        << "the bottom right corner at (0.5, 0.5) after the divide: the first texel";
    t->Release();
}

// One format that ignores the alpha channel and one that stores it, so in the second the
// comparison covers alpha as well.
INSTANTIATE_TEST_SUITE_P(Targets, PixelPathTable, ::testing::Values(K_D3DFMT_X8R8G8B8, K_D3DFMT_A8R8G8B8));
// Runs the whole Raster suite for every split in kRenderSplits, with SplitName supplying the
// suffix that tells the runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Split, Raster, kRenderSplits, SplitName);

}  // namespace
