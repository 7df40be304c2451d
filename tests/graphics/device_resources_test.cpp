// The device's resources between the CPU and the drawing: what a draw puts
// into a render target is what a lock reads, what a lock writes is what the
// next draw samples, a changed vertex buffer reaches the next draw, every
// texture format samples its texels, and the presented frame is what the
// front buffer reads. On the software device these hold trivially; run as
// opengl.graphics they check the OpenGL device's copies in video memory.
#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

struct ScreenVertex {  // XYZRHW | DIFFUSE | TEX1
    float x, y, z, rhw;
    uint32_t colour;
    float u, v;
};
constexpr uint32_t kScreenFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1;

// A rectangle covering pixels x0..x1-1, y0..y1-1, texels mapped one to one
// onto a tw x th texture placed at the rectangle's corner.
void Rectangle(ScreenVertex out[4], int x0, int y0, int x1, int y1, uint32_t colour, int tw = 1, int th = 1) {
    const float l = x0 - 0.5f, t = y0 - 0.5f, r = x1 - 0.5f, b = y1 - 0.5f;
    const float ur = static_cast<float>(x1 - x0) / tw, vb = static_cast<float>(y1 - y0) / th;
    out[0] = {l, t, 0, 1, colour, 0, 0};
    out[1] = {r, t, 0, 1, colour, ur, 0};
    out[2] = {l, b, 0, 1, colour, 0, vb};
    out[3] = {r, b, 0, 1, colour, ur, vb};
}

class DeviceResourcesTest : public GraphicsTest {
protected:
    void SetUp() override {
        GraphicsTest::SetUp();
        g_GraphicsDevice.colourBits = 32;
        ASSERT_EQ(StartGraphicsSystem(), 0);
        d_ = GraphicsDeviceObject();
        ASSERT_NE(d_, nullptr);
        d_->SetRenderState(K_D3DRS_LIGHTING, 0);
        d_->SetRenderState(K_D3DRS_ZENABLE, 0);
        d_->SetRenderState(K_D3DRS_ALPHABLENDENABLE, 0);
        d_->SetRenderState(K_D3DRS_CULLMODE, K_D3DCULL_NONE);
        d_->SetFVF(kScreenFvf);
        d_->GetRenderTarget(0, &back_);
    }
    void TearDown() override {
        if (back_) back_->Release();
        GraphicsTest::TearDown();
    }

    // Untextured (the diffuse colour) or textured (the texel alone, point sampled).
    void Draw(const ScreenVertex quad[4], K_IDirect3DBaseTexture9* texture) {
        d_->SetTexture(0, texture);
        d_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
        d_->SetTextureStageState(0, K_D3DTSS_COLORARG1, texture ? K_D3DTA_TEXTURE : K_D3DTA_DIFFUSE);
        d_->SetTextureStageState(0, K_D3DTSS_ALPHAOP, K_D3DTOP_SELECTARG1);
        d_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, texture ? K_D3DTA_TEXTURE : K_D3DTA_DIFFUSE);
        for (uint32_t t : {K_D3DSAMP_MAGFILTER, K_D3DSAMP_MINFILTER}) d_->SetSamplerState(0, t, K_D3DTEXF_POINT);
        d_->BeginScene();
        EXPECT_EQ(d_->DrawPrimitiveUP(K_D3DPT_TRIANGLESTRIP, 2, quad, sizeof(ScreenVertex)), K_D3D_OK);
        d_->EndScene();
        d_->SetTexture(0, nullptr);
    }

    // The surface's pixels in x0..x1-1 of row y as 0xRRGGBB.
    static std::vector<uint32_t> Row(K_IDirect3DSurface9* s, int y, int x0, int x1) {
        std::vector<uint32_t> out;
        K_D3DLOCKED_RECT lr{};
        if (K_FAILED(s->LockRect(&lr, nullptr, K_D3DLOCK_READONLY))) return out;
        const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(lr.pBits) + y * lr.Pitch);
        for (int x = x0; x < x1; ++x) out.push_back(row[x] & 0xFFFFFF);
        s->UnlockRect();
        return out;
    }

    K_IDirect3DDevice9* d_ = nullptr;
    K_IDirect3DSurface9* back_ = nullptr;
};

// Drawn into a render-target texture, read into system memory; changed
// there and copied back, sampled by the next draw.
TEST_F(DeviceResourcesTest, RenderTargetTexturePixelsGoBothWays) {
    K_IDirect3DTexture9* target = nullptr;
    ASSERT_EQ(
        d_->CreateTexture(8, 8, 1, K_D3DUSAGE_RENDERTARGET, K_D3DFMT_A8R8G8B8, K_D3DPOOL_DEFAULT, &target, nullptr),
        K_D3D_OK);
    K_IDirect3DSurface9 *level = nullptr, *copy = nullptr;
    ASSERT_EQ(target->GetSurfaceLevel(0, &level), K_D3D_OK);
    ASSERT_EQ(d_->CreateOffscreenPlainSurface(8, 8, K_D3DFMT_A8R8G8B8, K_D3DPOOL_SYSTEMMEM, &copy, nullptr), K_D3D_OK);
    ASSERT_EQ(d_->SetRenderTarget(0, level), K_D3D_OK);
    ASSERT_EQ(d_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFFFF0000u, 1.0f, 0), K_D3D_OK);
    ScreenVertex quad[4];
    Rectangle(quad, 0, 0, 4, 8, 0xFF00FF00u);
    Draw(quad, nullptr);
    ASSERT_EQ(d_->GetRenderTargetData(level, copy), K_D3D_OK);
    EXPECT_EQ(Row(copy, 5, 0, 8),
              (std::vector<uint32_t>{0x00FF00, 0x00FF00, 0x00FF00, 0x00FF00, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000}));

    // One texel changed in system memory and copied back shows in the next draw.
    K_D3DLOCKED_RECT lr{};
    ASSERT_EQ(copy->LockRect(&lr, nullptr, 0), K_D3D_OK);
    reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(lr.pBits) + 7 * lr.Pitch)[7] = 0xFF0000FFu;
    copy->UnlockRect();
    ASSERT_EQ(d_->UpdateSurface(copy, nullptr, level, nullptr), K_D3D_OK);
    ASSERT_EQ(d_->SetRenderTarget(0, back_), K_D3D_OK);
    d_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
    Rectangle(quad, 10, 10, 18, 18, 0xFFFFFFFFu, 8, 8);
    Draw(quad, target);
    EXPECT_EQ(Row(back_, 17, 13, 18), (std::vector<uint32_t>{0x00FF00, 0xFF0000, 0xFF0000, 0xFF0000, 0x0000FF}));
    copy->Release();
    level->Release();
    target->Release();
}

// Each draw reads the vertex buffer as it is then.
TEST_F(DeviceResourcesTest, VertexBufferChangesReachTheNextDraw) {
    K_IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(d_->CreateVertexBuffer(4 * sizeof(ScreenVertex), 0, kScreenFvf, K_D3DPOOL_MANAGED, &vb, nullptr),
              K_D3D_OK);
    d_->SetTexture(0, nullptr);
    d_->SetTextureStageState(0, K_D3DTSS_COLOROP, K_D3DTOP_SELECTARG1);
    d_->SetTextureStageState(0, K_D3DTSS_COLORARG1, K_D3DTA_DIFFUSE);
    for (uint32_t colour : {0xFF336699u, 0xFFCC8800u}) {
        void* data = nullptr;
        ASSERT_EQ(vb->Lock(0, 0, &data, 0), K_D3D_OK);
        Rectangle(static_cast<ScreenVertex*>(data), 2, 2, 6, 6, colour);
        vb->Unlock();
        d_->SetStreamSource(0, vb, 0, sizeof(ScreenVertex));
        d_->BeginScene();
        EXPECT_EQ(d_->DrawPrimitive(K_D3DPT_TRIANGLESTRIP, 0, 2), K_D3D_OK);
        d_->EndScene();
        EXPECT_EQ(Row(back_, 3, 3, 4), std::vector<uint32_t>{colour & 0xFFFFFF});
    }
    d_->SetStreamSource(0, nullptr, 0, 0);
    vb->Release();
}

// A 2 x 1 texture of each format the library makes, its texels written in
// the format's own bits, drawn one to one: the picture is the texels.
TEST_F(DeviceResourcesTest, EveryTextureFormatSamplesItsTexels) {
    struct Case {
        K_D3DFORMAT format;
        uint32_t texel[2];  // as stored
        uint32_t shown[2];  // 0xRRGGBB
    };
    const Case cases[] = {
        {K_D3DFMT_A8R8G8B8, {0xFF123456u, 0x80ABCDEFu}, {0x123456, 0xABCDEF}},
        {K_D3DFMT_X8R8G8B8, {0x00123456u, 0x00FEDCBAu}, {0x123456, 0xFEDCBA}},
        {K_D3DFMT_R5G6B5, {0xF800u, 0x07E0u}, {0xFF0000, 0x00FF00}},
        {K_D3DFMT_X1R5G5B5, {0x001Fu, 0x7C00u}, {0x0000FF, 0xFF0000}},
        {K_D3DFMT_A1R5G5B5, {0x83E0u, 0xFFFFu}, {0x00FF00, 0xFFFFFF}},
        {K_D3DFMT_A4R4G4B4, {0xF0F0u, 0xFF0Fu}, {0x00FF00, 0xFF00FF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        K_IDirect3DTexture9* t = nullptr;
        ASSERT_EQ(d_->CreateTexture(2, 1, 1, 0, c.format, K_D3DPOOL_MANAGED, &t, nullptr), K_D3D_OK);
        K_D3DLOCKED_RECT lr{};
        ASSERT_EQ(t->LockRect(0, &lr, nullptr, 0), K_D3D_OK);
        for (int x = 0; x < 2; ++x) {
            if (c.format == K_D3DFMT_A8R8G8B8 || c.format == K_D3DFMT_X8R8G8B8)
                static_cast<uint32_t*>(lr.pBits)[x] = c.texel[x];
            else static_cast<uint16_t*>(lr.pBits)[x] = static_cast<uint16_t>(c.texel[x]);
        }
        t->UnlockRect(0);
        d_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
        ScreenVertex quad[4];
        Rectangle(quad, 4, 4, 6, 5, 0xFFFFFFFFu, 2, 1);
        Draw(quad, t);
        EXPECT_TRUE(krtest::PicturesMatch(Row(back_, 4, 4, 6), {c.shown[0], c.shown[1]}, 2));
        t->Release();
    }
}

// What Present showed is what the front buffer reads; a lost device
// presents nothing more.
TEST_F(DeviceResourcesTest, PresentedFrameIsTheFrontBufferUntilTheDeviceIsLost) {
    d_->Clear(0, nullptr, K_D3DCLEAR_TARGET, 0xFF204060u, 1.0f, 0);
    ScreenVertex quad[4];
    Rectangle(quad, 1, 1, 3, 3, 0xFFF0E0D0u);
    Draw(quad, nullptr);
    ASSERT_EQ(d_->Present(nullptr, nullptr, nullptr, nullptr), K_D3D_OK);
    std::vector<uint32_t> front;
    int w = 0, h = 0;
    ASSERT_TRUE(K_ReadFrontBuffer(d_, &front, &w, &h));
    ASSERT_GE(w, 4);
    EXPECT_EQ(front[0] & 0xFFFFFF, 0x204060u);
    EXPECT_EQ(front[static_cast<size_t>(w) + 1] & 0xFFFFFF, 0xF0E0D0u);
    EXPECT_EQ(front[static_cast<size_t>(w) * 2 + 3] & 0xFFFFFF, 0x204060u);

    SKIP_WITHOUT_DEVICE_CONTROL(loseDevice);
    DeviceControls().loseDevice(d_);
    EXPECT_EQ(d_->Present(nullptr, nullptr, nullptr, nullptr), K_D3DERR_DEVICELOST);
    EXPECT_EQ(d_->TestCooperativeLevel(), K_D3DERR_DEVICELOST);
}

}  // namespace
}  // namespace gfxtest
