// Shared set-up of the software device tests: a windowed device with a
// small lockable back buffer, vertex types and pixel read-back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/d3d9/d3d9.h"

namespace d3dtest {

// The software device's test controls (the ones every device may offer).
inline const K_D3D9TestControls& Soft() { return *K_SoftD3D9Device.testControls; }

struct TLVertex {  // XYZRHW | DIFFUSE | TEX1
    float x, y, z, rhw;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kTLFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1;

inline float AsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A windowed device of the given Direct3D object with a lockable w x h back
// buffer (the window is a made-up handle: the device draws off screen).
inline K_HRESULT CreateWindowedDevice(K_IDirect3D9* d3d, int w, int h, K_D3DFORMAT format,
                                      K_IDirect3DDevice9** device) {
    K_D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = static_cast<uint32_t>(w);
    pp.BackBufferHeight = static_cast<uint32_t>(h);
    pp.BackBufferFormat = format;
    pp.BackBufferCount = 1;
    pp.SwapEffect = K_D3DSWAPEFFECT_COPY;
    pp.Windowed = 1;
    pp.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    pp.PresentationInterval = K_D3DPRESENT_INTERVAL_IMMEDIATE;
    return d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, reinterpret_cast<K_HWND>(0x1234),
                             K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, device);
}

// The back buffer (32 bits per pixel) as A8R8G8B8 words (the X channel reads as it is stored).
inline std::vector<uint32_t> BackBufferPixels(K_IDirect3DDevice9* device, int width, int height) {
    std::vector<uint32_t> out(static_cast<size_t>(width) * height);
    K_IDirect3DSurface9* bb = nullptr;
    EXPECT_EQ(K_D3D_OK, device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &bb));
    if (!bb) return out;
    K_D3DLOCKED_RECT lr;
    EXPECT_EQ(K_D3D_OK, bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY));
    for (int y = 0; y < height; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * width], static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch,
                    static_cast<size_t>(width) * 4);
    bb->UnlockRect();
    bb->Release();
    return out;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { Create(16, 16, K_D3DFMT_X8R8G8B8, true); }
    void TearDown() override {
        if (depth_) depth_->Release();
        if (device_) {
            EXPECT_EQ(0u, device_->Release());
        }
        if (d3d_) {
            EXPECT_EQ(0u, d3d_->Release());
        }
        Soft().reset();
    }

    void Create(int w, int h, K_D3DFORMAT format, bool withDepth) {
        d3d_ = K_Direct3DCreate9(K_D3D_SDK_VERSION);
        ASSERT_NE(nullptr, d3d_);
        ASSERT_EQ(K_D3D_OK, CreateWindowedDevice(d3d_, w, h, format, &device_));
        width_ = w;
        height_ = h;
        if (withDepth) {
            ASSERT_EQ(K_D3D_OK, device_->CreateDepthStencilSurface(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                                   K_D3DFMT_D24X8, 0, 0, 0, &depth_, nullptr));
            ASSERT_EQ(K_D3D_OK, device_->SetDepthStencilSurface(depth_));
        }
        device_->SetRenderState(K_D3DRS_LIGHTING, 0);
        device_->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
    }

    void ClearTo(uint32_t colour) {
        ASSERT_EQ(K_D3D_OK,
                  device_->Clear(0, nullptr, K_D3DCLEAR_TARGET | (depth_ ? K_D3DCLEAR_ZBUFFER : 0), colour, 1.0f, 0));
    }

    // The back buffer as A8R8G8B8 words (the X channel reads as it is stored).
    std::vector<uint32_t> Pixels() { return BackBufferPixels(device_, width_, height_); }
    uint32_t Pixel(int x, int y) { return Pixels()[static_cast<size_t>(y) * width_ + x] & 0xFFFFFF; }

    // A pretransformed quad from (x0, y0) to (x1, y1) as two triangles.
    void Quad(float x0, float y0, float x1, float y1, uint32_t colour, float z = 0.5f, float u0 = 0, float v0 = 0,
              float u1 = 1, float v1 = 1) {
        TLVertex v[6] = {{x0, y0, z, 1, colour, u0, v0}, {x1, y0, z, 1, colour, u1, v0},
                         {x0, y1, z, 1, colour, u0, v1}, {x1, y0, z, 1, colour, u1, v0},
                         {x1, y1, z, 1, colour, u1, v1}, {x0, y1, z, 1, colour, u0, v1}};
        ASSERT_EQ(K_D3D_OK, device_->SetFVF(kTLFvf));
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(K_D3DPT_TRIANGLELIST, 2, v, sizeof(TLVertex)));
    }

    // Texture stage 0 shows the texture alone (or the diffuse colour alone).
    void ShowTextureOnly() {
        device_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
        device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
    }
    void ShowDiffuseOnly() {
        device_->SetTexture(0, nullptr);
        device_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
        device_->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_DIFFUSE);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_DIFFUSE);
    }

    // A managed A8R8G8B8 texture filled from rows of texels (level 0), or levels given.
    K_IDirect3DTexture9* MakeTexture(int w, int h, const std::vector<uint32_t>& texels, uint32_t levels = 1,
                                     K_D3DFORMAT format = K_D3DFMT_A8R8G8B8) {
        K_IDirect3DTexture9* t = nullptr;
        EXPECT_EQ(K_D3D_OK, device_->CreateTexture(static_cast<uint32_t>(w), static_cast<uint32_t>(h), levels, 0,
                                                   format, K_D3DPOOL_MANAGED, &t, nullptr));
        if (!t || texels.empty()) return t;
        K_D3DLOCKED_RECT lr;
        EXPECT_EQ(K_D3D_OK, t->LockRect(0, &lr, nullptr, 0));
        for (int y = 0; y < h; ++y)
            std::memcpy(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch, &texels[static_cast<size_t>(y) * w],
                        static_cast<size_t>(w) * 4);
        t->UnlockRect(0);
        return t;
    }

    K_IDirect3D9* d3d_ = nullptr;
    K_IDirect3DDevice9* device_ = nullptr;
    K_IDirect3DSurface9* depth_ = nullptr;
    int width_ = 0, height_ = 0;
};

// How the pixel stage is split: threads and rows per band (0: the default).
struct RenderSplit {
    int threads, bandRows;
};
inline std::string SplitName(const ::testing::TestParamInfo<RenderSplit>& info) {
    return std::to_string(info.param.threads) + "Threads" +
           (info.param.bandRows ? std::to_string(info.param.bandRows) + "RowBands" : "");
}

// The device tests again with the pixel stage on one thread and split into
// narrow bands over several: the pixels must be the same.
class SplitDeviceTest : public DeviceTest, public ::testing::WithParamInterface<RenderSplit> {
protected:
    void SetUp() override {
        K_D3D9SetRenderThreadCount(GetParam().threads);
        K_D3D9SetRenderBandRows(GetParam().bandRows);
        DeviceTest::SetUp();
    }
    void TearDown() override {
        DeviceTest::TearDown();
        K_D3D9SetRenderThreadCount(0);
    }
};
inline const auto kRenderSplits = ::testing::Values(RenderSplit{1, 0}, RenderSplit{4, 3}, RenderSplit{16, 1});

}  // namespace d3dtest
