// Scenes of the software device benchmarks, described apart from any
// renderer, and the device drawing them: a rippled textured grid, a box,
// a 256 x 256 checker texture with its mip levels.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "platform/d3d9/d3d9.h"
#include "platform/kernel/kernel.h"

namespace krbench {

// ---------------------------------------------------------------- scenes
struct Vertex {
    // The members follow the order SetFVF announces in Start: position, normal, diffuse colour,
    // one texture coordinate pair. Start copies the array as raw bytes and Frame passes
    // sizeof(Vertex), 36 bytes, as the stride, so a change here must be made there too.
    float x, y, z, nx, ny, nz;
    uint32_t colour;  // A8R8G8B8
    float u, v;
};
// One draw call's worth of geometry. The indices form a triangle list and count from 0 within this
// part's own vertices.
struct Part {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    bool textured = true;
};
// Stored by rows for row vectors, so a translation sits in row 3. Start hands it to the device by
// casting its address to K_D3DMATRIX, which requires the 16 floats to stay in this layout.
struct Matrix {
    float m[4][4];
};
struct Scene {
    std::string name;
    std::vector<Part> parts;
    bool lit = true;
    bool keepShare = false;  // moved nearer on wider screens to cover the same share
    Matrix world{};
    // fovY is the vertical angle in radians, here 60 degrees. zNear and zFar are distances along
    // the viewing axis.
    float fovY = 1.0472f, zNear = 0.5f, zFar = 20.0f;
    size_t Triangles() const {
        size_t n = 0;
        for (const Part& p : parts) n += p.indices.size() / 3;
        return n;
    }
};

inline Matrix Identity() {
    Matrix r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
}
// With row vectors the left factor acts first: Mul(a, b) transforms by a, then by b.
inline Matrix Mul(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += a.m[i][k] * b.m[k][j];
    return r;
}
// Row vectors, left-handed, as the device takes them.
inline Matrix Perspective(float fovY, float aspect, float zn, float zf) {
    Matrix p{};
    float f = 1.0f / std::tan(fovY / 2);
    // A wider screen squeezes x to keep proportions: at 60 degrees f is 1.732, and at 640 x 480
    // this entry is 1.732 / 1.333 = 1.299.
    p.m[0][0] = f / aspect;
    p.m[1][1] = f;
    // Together with m[3][2] this maps zn to depth 0 and zf to depth 1 after the division by w. For
    // 0.5 and 20 the entries are 1.0256 and -0.5128, so z = 0.5 gives 0 and z = 20 gives 20 / 20 =
    // 1.
    p.m[2][2] = zf / (zf - zn);
    // Copies z into w, which makes the later division by w shrink distant things.
    p.m[2][3] = 1.0f;
    p.m[3][2] = -zn * zf / (zf - zn);
    return p;
}
inline Matrix Rotation(int axis, float a) {
    Matrix r = Identity();
    // The two axes that turn, in cyclic order: axis 0 turns y and z, axis 1 turns z and x.
    int i = (axis + 1) % 3, j = (axis + 2) % 3;
    r.m[i][i] = std::cos(a);
    r.m[i][j] = std::sin(a);
    r.m[j][i] = -std::sin(a);
    r.m[j][j] = std::cos(a);
    return r;
}

// A rippled square grid of n x n quads seen from above and in front.
inline Scene Grid(int n) {
    Scene s;
    // Integer division shortens the count: n = 71 gives 10,082 triangles and the text "10k".
    s.name = "grid " + std::to_string(2 * n * n / 1000) + "k triangles, textured, lit";
    Part p;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            float fx = i / static_cast<float>(n), fz = j / static_cast<float>(n);
            // The grid spans x from -2 to 2 and z from 1.5 to 5.5, inside the default near and far
            // distances.
            float x = (fx - 0.5f) * 4.0f, z = fz * 4.0f + 1.5f;
            float y = -0.8f + 0.15f * std::sin(x * 3.0f) * std::cos(z * 2.0f);
            // The normal is (-dy/dx, 1, -dy/dz) of the height formula above, scaled to length 1
            // below. If the ripple changes, these two slopes must change with it.
            float nx = -0.45f * std::cos(x * 3.0f) * std::cos(z * 2.0f),
                  nz = 0.3f * std::sin(x * 3.0f) * std::sin(z * 2.0f);
            float len = std::sqrt(nx * nx + 1 + nz * nz);
            p.vertices.push_back({x, y, z, nx / len, 1 / len, nz / len, 0xFFFFFFFF, fx * 4, fz * 4});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Corners of one quad in a row of n + 1 vertices: for n = 71, j = 1, i = 0 they are
            // 72, 73, 144 and 145. The two triangles share the edge from b to c.
            uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            p.indices.insert(p.indices.end(), {a, c, b, b, c, d});
        }
    s.parts.push_back(std::move(p));
    s.world = Identity();
    return s;
}

// A box of 12 triangles turned to show three faces, filling about 30% of the screen.
inline Scene Box() {
    Scene s;
    s.name = "box 12 triangles, textured, lit";
    Part p;
    const float n[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int f = 0; f < 6; ++f) {
        float nx = n[f][0], ny = n[f][1], nz = n[f][2];
        // Two axes across the face.
        float ax[3] = {ny != 0 || nz != 0 ? 1.0f : 0.0f, nx != 0 ? 1.0f : 0.0f, 0};
        // Cross product of the normal and ax, so the three are at right angles: normal (0,0,1) has
        // ax (1,0,0) and bx (0,1,0).
        float bx[3] = {ny * ax[2] - nz * ax[1], nz * ax[0] - nx * ax[2], nx * ax[1] - ny * ax[0]};
        uint32_t base = static_cast<uint32_t>(p.vertices.size());
        // Bit 0 of k picks the side along ax, bit 1 the side along bx. Each face gets four
        // vertices of its own, 24 in all, because corners shared between faces would need several
        // normals.
        for (int k = 0; k < 4; ++k) {
            float su = (k & 1) ? 1.0f : -1.0f, sv = (k & 2) ? 1.0f : -1.0f;
            p.vertices.push_back({nx + su * ax[0] + sv * bx[0], ny + su * ax[1] + sv * bx[1],
                                  nz + su * ax[2] + sv * bx[2], nx, ny, nz, 0xFFFFFFFF, (su + 1) * 2, (sv + 1) * 2});
        }
        p.indices.insert(p.indices.end(), {base, base + 1, base + 2, base + 2, base + 1, base + 3});
    }
    s.parts.push_back(std::move(p));
    Matrix t = Identity();
    t.m[3][2] = 3.55f;
    // The turns come before the shift, so the box rotates about its own centre and is then pushed
    // 3.55 away from the eye.
    s.world = Mul(Mul(Rotation(1, 0.6f), Rotation(0, 0.5f)), t);
    s.keepShare = true;
    return s;
}

// A 256 x 256 checker and its mip levels, each level a box filter of the last.
inline std::vector<std::vector<uint32_t>> CheckerLevels() {
    std::vector<std::vector<uint32_t>> levels(1, std::vector<uint32_t>(256 * 256));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) levels[0][y * 256 + x] = ((x >> 4) ^ (y >> 4)) & 1 ? 0xFFE0C080 : 0xFF304070;
    for (int size = 128; size >= 1; size /= 2) {
        // The reference is taken anew on each pass and not used after the push_back below, which
        // may move the levels in memory.
        const std::vector<uint32_t>& up = levels.back();
        std::vector<uint32_t> lv(static_cast<size_t>(size) * size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                uint32_t out = 0;
                // Each 8-bit channel is averaged apart so that no carry spills into its neighbour.
                // Where two texels of each checker colour meet, red is (2 x 224 + 2 x 48) / 4 =
                // 136.
                for (int sh = 0; sh < 32; sh += 8) {
                    int sum = 0;
                    for (int k = 0; k < 4; ++k) sum += (up[(2 * y + k / 2) * size * 2 + 2 * x + k % 2] >> sh) & 0xFF;
                    out |= static_cast<uint32_t>(sum / 4) << sh;
                }
                lv[y * size + x] = out;
            }
        levels.push_back(std::move(lv));
    }
    return levels;
}

struct Size {
    int w, h;
};

// The scene's world matrix at a screen size.
inline Matrix WorldAt(const Scene& s, Size z) {
    Matrix w = s.world;
    // The vertical angle is fixed, so the covered share falls with the aspect ratio and grows with
    // the inverse square of the distance. At 1280 x 720 the factor is sqrt(1.333 / 1.778) = 0.866,
    // which brings the box from 3.55 to about 3.07; at 4:3 it is 1.
    if (s.keepShare) w.m[3][2] *= std::sqrt((4.0f / 3.0f) / (static_cast<float>(z.w) / z.h));
    return w;
}

// Share of a picture's pixels that are not black.
inline double Share(const uint32_t* px, int w, int h, int pitchPixels) {
    long n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) n += (px[static_cast<size_t>(y) * pitchPixels + x] & 0xFFFFFF) != 0;
    return static_cast<double>(n) / (static_cast<double>(w) * h);
}
// ---------------------------------------------------------------- the device
// The Direct3D 9 object of the device the graphics module draws with (the
// software device unless KRLIB_DEVICE names another), made as the graphics
// module makes it: through the "d3d9.dll" the device registers.
inline K_IDirect3D9* CreateChosenDirect3D() {
    // Must come first: the registration is what provides the "d3d9.dll" opened on the next line.
    ChosenGraphicsDevice()->registerObjects();
    K_HMODULE dll = K_LoadLibraryA("d3d9.dll");
    auto create = reinterpret_cast<K_PFN_Direct3DCreate9>(K_GetProcAddress(dll, "Direct3DCreate9"));
    K_IDirect3D9* d3d = create ? create(K_D3D_SDK_VERSION) : nullptr;
    if (dll) K_FreeLibrary(dll);
    return d3d;
}

// Draws one Scene into a back buffer. Call Start first, then Frame as often as wanted, Covered
// after at least one Frame, and Stop at the end.
struct DeviceRenderer {
    K_IDirect3D9* d3d = nullptr;
    K_IDirect3DDevice9* device = nullptr;
    K_IDirect3DSurface9* depth = nullptr;
    K_IDirect3DTexture9* texture = nullptr;
    std::vector<K_IDirect3DVertexBuffer9*> vbs;
    std::vector<K_IDirect3DIndexBuffer9*> ibs;
    // Borrowed, not copied: Frame reads it again, so the caller's scene must outlive the drawing
    // and keep its parts, which pair by index with vbs and ibs.
    const Scene* scene = nullptr;
    int w = 0, h = 0;

    bool Start(const Scene& s, Size z) {
        scene = &s;
        w = z.w;
        h = z.h;
        d3d = CreateChosenDirect3D();
        K_D3DPRESENT_PARAMETERS pp{};
        pp.BackBufferWidth = w;
        pp.BackBufferHeight = h;
        pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
        pp.SwapEffect = K_D3DSWAPEFFECT_COPY;
        pp.Windowed = 1;
        // Covered locks the back buffer to read its pixels, which Direct3D 9 allows only with this
        // flag.
        pp.Flags = K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
        if (!d3d || K_FAILED(d3d->CreateDevice(0, K_D3DDEVTYPE_HAL, nullptr, K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                               &device)))
            return false;
        // The present parameters ask for no automatic depth buffer, so one is made and set here
        // for the depth test.
        device->CreateDepthStencilSurface(w, h, K_D3DFMT_D24X8, 0, 0, 0, &depth, nullptr);
        device->SetDepthStencilSurface(depth);
        std::vector<std::vector<uint32_t>> levels = CheckerLevels();
        device->CreateTexture(256, 256, static_cast<uint32_t>(levels.size()), 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_MANAGED,
                              &texture, nullptr);
        for (uint32_t l = 0; l < levels.size(); ++l) {
            K_D3DLOCKED_RECT lr;
            texture->LockRect(l, &lr, nullptr, 0);
            int size = 256 >> l;
            // Copied row by row because the pitch of the locked level may be larger than its width
            // in bytes.
            for (int y = 0; y < size; ++y)
                std::memcpy(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch, &levels[l][y * size], size * 4);
            texture->UnlockRect(l);
        }
        for (const Part& p : s.parts) {
            K_IDirect3DVertexBuffer9* vb = nullptr;
            K_IDirect3DIndexBuffer9* ib = nullptr;
            device->CreateVertexBuffer(static_cast<uint32_t>(p.vertices.size() * sizeof(Vertex)), 0, 0,
                                       K_D3DPOOL_MANAGED, &vb, nullptr);
            device->CreateIndexBuffer(static_cast<uint32_t>(p.indices.size() * 4), 0, K_D3DFMT_INDEX32,
                                      K_D3DPOOL_MANAGED, &ib, nullptr);
            void* data;
            vb->Lock(0, 0, &data, 0);
            std::memcpy(data, p.vertices.data(), p.vertices.size() * sizeof(Vertex));
            vb->Unlock();
            ib->Lock(0, 0, &data, 0);
            std::memcpy(data, p.indices.data(), p.indices.size() * 4);
            ib->Unlock();
            vbs.push_back(vb);
            ibs.push_back(ib);
        }
        // No view matrix is set, so it stays the identity: the eye is at the origin looking along
        // +z, and the world matrix places the scene straight in front of it.
        Matrix proj = Perspective(s.fovY, static_cast<float>(w) / h, s.zNear, s.zFar);
        Matrix world = WorldAt(s, z);
        device->SetTransform(K_D3DTS_WORLD, reinterpret_cast<const K_D3DMATRIX*>(&world));
        device->SetTransform(K_D3DTS_PROJECTION, reinterpret_cast<const K_D3DMATRIX*>(&proj));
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
        device->SetRenderState(K_D3DRS_LIGHTING, s.lit);
        device->SetRenderState(K_D3DRS_AMBIENT, 0xFF303030);
        device->SetRenderState(K_D3DRS_ZENABLE, 1);
        // With culling off, the winding of the triangles does not matter, and faces turned away
        // are drawn too and left to the depth test.
        device->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
        for (uint32_t t : {K_D3DSAMP_MAGFILTER, K_D3DSAMP_MINFILTER, K_D3DSAMP_MIPFILTER})
            device->SetSamplerState(0, t, K_D3DTEXF_LINEAR);
        device->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
        device->SetTextureStageState(0, K_D3DTSS_COLORARG2, K_D3DTA_DIFFUSE);
        device->SetFVF(K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1);
        return true;
    }
    void Frame() {
        // The black clear is what Covered counts against, and depth 1.0 is the far end of the
        // range.
        device->Clear(0, nullptr, K_D3DCLEAR_TARGET | K_D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        for (size_t i = 0; i < scene->parts.size(); ++i) {
            const Part& p = scene->parts[i];
            device->SetTexture(0, p.textured ? texture : nullptr);
            // MODULATE multiplies the texture by the lit colour; SELECTARG2 takes the lit colour
            // alone, for parts without a texture.
            device->SetTextureStageState(0, K_D3DTSS_COLOROP, p.textured ? K_D3DTOP_MODULATE : K_D3DTOP_SELECTARG2);
            device->SetStreamSource(0, vbs[i], 0, sizeof(Vertex));
            device->SetIndices(ibs[i]);
            device->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, 0, 0, static_cast<uint32_t>(p.vertices.size()), 0,
                                         static_cast<uint32_t>(p.indices.size() / 3));
        }
        device->EndScene();
    }
    // Share of the screen that is not the clear colour.
    double Covered() {
        // GetBackBuffer adds a reference, which the Release below gives back.
        K_IDirect3DSurface9* bb = nullptr;
        device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &bb);
        K_D3DLOCKED_RECT lr;
        bb->LockRect(&lr, nullptr, K_D3DLOCK_READONLY);
        double share = Share(static_cast<const uint32_t*>(lr.pBits), w, h, lr.Pitch / 4);
        bb->UnlockRect();
        bb->Release();
        return share;
    }
    void Stop() {
        // Resources go before the device and the device before the Direct3D object. The null tests
        // allow for members that were not created, and the final reset clears the pointers so that
        // a second call releases nothing.
        for (auto* b : vbs) b->Release();
        for (auto* b : ibs) b->Release();
        if (texture) texture->Release();
        if (depth) depth->Release();
        if (device) device->Release();
        if (d3d) d3d->Release();
        *this = DeviceRenderer{};
    }
};

}  // namespace krbench
