// Software device throughput: a textured, lit, depth-tested mesh of about
// 10,000 triangles drawn into a 640 x 480 target, against a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/d3d9/d3d9.h"

namespace {

struct Vertex {
    float x, y, z, nx, ny, nz, u, v;
};
constexpr uint32_t kFvf = K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_TEX1;
constexpr int kGrid = 71;  // 71 x 71 quads = 10,082 triangles

struct Scene {
    K_IDirect3D9* d3d = nullptr;
    K_IDirect3DDevice9* device = nullptr;
    K_IDirect3DSurface9* depth = nullptr;
    K_IDirect3DTexture9* texture = nullptr;
    K_IDirect3DVertexBuffer9* vb = nullptr;
    K_IDirect3DIndexBuffer9* ib = nullptr;
    int vertices = 0, triangles = 0;

    bool Build() {
        d3d = K_Direct3DCreate9(K_D3D_SDK_VERSION);
        K_D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = 640;
        pp.BackBufferHeight = 480;
        pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
        pp.SwapEffect = K_D3DSWAPEFFECT_COPY;
        pp.Windowed = 1;
        pp.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        if (!d3d || K_FAILED(d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                               &pp, &device)))
            return false;
        device->CreateDepthStencilSurface(640, 480, K_D3DFMT_D24X8, 0, 0, 0, &depth, nullptr);
        device->SetDepthStencilSurface(depth);

        // A 256 x 256 checker texture with a full mip chain.
        device->CreateTexture(256, 256, 0, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED, &texture, nullptr);
        for (uint32_t l = 0; l < texture->GetLevelCount(); ++l) {
            K_D3DSURFACE_DESC d;
            texture->GetLevelDesc(l, &d);
            K_D3DLOCKED_RECT lr;
            texture->LockRect(l, &lr, nullptr, 0);
            for (uint32_t y = 0; y < d.Height; ++y)
                for (uint32_t x = 0; x < d.Width; ++x)
                    reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
                        (((x >> (4 - std::min(l, 4u))) ^ (y >> (4 - std::min(l, 4u)))) & 1) ? 0xFFE0C080 : 0xFF304070;
            texture->UnlockRect(l);
        }

        // A rippled grid seen at an angle.
        std::vector<Vertex> v;
        for (int j = 0; j <= kGrid; ++j)
            for (int i = 0; i <= kGrid; ++i) {
                float fx = i / static_cast<float>(kGrid), fz = j / static_cast<float>(kGrid);
                float x = (fx - 0.5f) * 4.0f, z = fz * 4.0f + 1.5f;
                float y = -0.8f + 0.15f * std::sin(x * 3.0f) * std::cos(z * 2.0f);
                float nx = -0.45f * std::cos(x * 3.0f) * std::cos(z * 2.0f);
                float nz = 0.3f * std::sin(x * 3.0f) * std::sin(z * 2.0f);
                float len = std::sqrt(nx * nx + 1 + nz * nz);
                v.push_back({x, y, z, nx / len, 1 / len, nz / len, fx * 4, fz * 4});
            }
        std::vector<uint16_t> idx;
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                uint16_t a = static_cast<uint16_t>(j * (kGrid + 1) + i), b = static_cast<uint16_t>(a + 1);
                uint16_t c = static_cast<uint16_t>(a + kGrid + 1), d = static_cast<uint16_t>(c + 1);
                // Clockwise as seen from above and in front.
                idx.insert(idx.end(), {a, c, b, b, c, d});
            }
        vertices = static_cast<int>(v.size());
        triangles = static_cast<int>(idx.size() / 3);
        device->CreateVertexBuffer(static_cast<uint32_t>(v.size() * sizeof(Vertex)), 0, kFvf, K_D3DPOOL_MANAGED, &vb,
                                   nullptr);
        device->CreateIndexBuffer(static_cast<uint32_t>(idx.size() * 2), 0, K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &ib,
                                  nullptr);
        void* p;
        vb->Lock(0, 0, &p, 0);
        std::memcpy(p, v.data(), v.size() * sizeof(Vertex));
        vb->Unlock();
        ib->Lock(0, 0, &p, 0);
        std::memcpy(p, idx.data(), idx.size() * 2);
        ib->Unlock();

        // Left-handed perspective, 60 degree field of view.
        K_D3DMATRIX proj{};
        float f = 1.0f / std::tan(0.5236f), zn = 0.5f, zf = 20.0f;
        proj._11 = f * 480.0f / 640.0f;
        proj._22 = f;
        proj._33 = zf / (zf - zn);
        proj._34 = 1.0f;
        proj._43 = -zn * zf / (zf - zn);
        device->SetTransform(K_D3DTS_PROJECTION, &proj);
        K_D3DMATERIAL9 m{};
        m.Diffuse = {1, 1, 1, 1};
        m.Ambient = {1, 1, 1, 1};
        device->SetMaterial(&m);
        K_D3DLIGHT9 light{};
        light.Type = K_D3DLIGHT_DIRECTIONAL;
        light.Diffuse = {0.9f, 0.9f, 0.8f, 1};
        light.Direction = {0.3f, -1.0f, 0.5f};
        device->SetLight(0, &light);
        device->LightEnable(0, 1);
        device->SetRenderState(K_D3DRS_AMBIENT, 0xFF303030);
        device->SetRenderState(K_D3DRS_ZENABLE, 1);
        device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
        device->SetTexture(0, texture);
        device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR);
        device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_LINEAR);
        device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_LINEAR);
        device->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
        device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
        device->SetTextureStageState(0, K_D3DTSS_COLORARG2, K_D3DTA_DIFFUSE);
        device->SetFVF(kFvf);
        device->SetStreamSource(0, vb, 0, sizeof(Vertex));
        device->SetIndices(ib);
        return true;
    }

    void Frame() {
        device->Clear(0, nullptr, K_D3DCLEAR_TARGET | K_D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, static_cast<uint32_t>(vertices), 0,
                                     static_cast<uint32_t>(triangles));
        device->EndScene();
    }

    // Pixels the mesh covers (the grid does not overlap itself on screen).
    int Covered() {
        K_IDirect3DSurface9* bb = nullptr;
        device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &bb);
        K_D3DLOCKED_RECT lr;
        bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY);
        int n = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                if (reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(lr.pBits) + y * lr.Pitch)[x] &
                    0xFFFFFF)
                    ++n;
        bb->UnlockRect();
        bb->Release();
        return n;
    }

    ~Scene() {
        if (device) {
            device->SetTexture(0, nullptr);
            device->SetStreamSource(0, nullptr, 0, 0);
            device->SetIndices(nullptr);
        }
        if (ib) ib->Release();
        if (vb) vb->Release();
        if (texture) texture->Release();
        if (depth) depth->Release();
        if (device) device->Release();
        if (d3d) d3d->Release();
    }
};

void BM_TexturedLitMesh640x480(benchmark::State& state) {
    Scene scene;
    if (!scene.Build()) {
        state.SkipWithError("device creation failed");
        return;
    }
    scene.Frame();
    int covered = scene.Covered();
    for (auto _ : state) {
        scene.Frame();
        benchmark::ClobberMemory();
    }
    state.counters["triangles"] = scene.triangles;
    state.counters["pixels"] = covered;
    state.counters["filled_px_per_s"] =
        benchmark::Counter(static_cast<double>(covered) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetLabel("frame budget 16.7 ms (60 Hz)");
}
BENCHMARK(BM_TexturedLitMesh640x480)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same mesh with point sampling and no mip filter, the library's default 2D filter.
void BM_PointSampledMesh640x480(benchmark::State& state) {
    Scene scene;
    if (!scene.Build()) {
        state.SkipWithError("device creation failed");
        return;
    }
    scene.device->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_POINT);
    scene.device->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_POINT);
    scene.device->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_NONE);
    scene.Frame();
    int covered = scene.Covered();
    for (auto _ : state) {
        scene.Frame();
        benchmark::ClobberMemory();
    }
    state.counters["filled_px_per_s"] =
        benchmark::Counter(static_cast<double>(covered) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.SetLabel("frame budget 16.7 ms (60 Hz)");
}
BENCHMARK(BM_PointSampledMesh640x480)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
