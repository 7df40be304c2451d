// The fixed-function programs against the software device: the same states
// and vertices drawn by both, the pictures compared.
//
// Tolerance: every colour channel within 2 levels on at least 99.5% of the
// pixels. Both compute in floats up to the 0..255 rounding, in a different
// order (matrix products, interpolation, filtering weights), so a channel
// may round the other way; a pixel centre lying exactly on a triangle's edge
// may go to the other triangle. Where the inputs are equal the results are
// too: the stage arithmetic over every pair of levels and the texels taken by
// shrunk graphics are compared exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "graphics/graphics.h"
#include "platform/d3d9gl/gl_api.h"
#include "platform/d3d9gl/gl_fixed_function.h"
#include "tests/d3d9/d3d9_fixture.h"
#include "tests/d3d9gl/gl_harness.h"

namespace {

using gltest::Identity;
using gltest::Perspective;
using kd3d::DeviceImpl;

constexpr double kShare = 0.995;
constexpr int kTolerance = 2;

// The library's two-set screen vertex (XYZRHW, diffuse, specular, two sets).
struct ScreenVertex {
    float x, y, z, rhw;
    uint32_t diffuse, specular;
    float u0, v0, u1, v1;
};
constexpr uint32_t kScreenFvf = K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR | K_D3DFVF_TEX2;

// A mesh vertex (XYZ, normal, diffuse, specular, one set).
struct MeshVertex {
    float x, y, z, nx, ny, nz;
    uint32_t diffuse, specular;
    float u, v;
};
constexpr uint32_t kMeshFvf = K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR | K_D3DFVF_TEX1;

// A quad of two triangles over most of the target with its edges between
// pixels, as the library draws graphics (so a row or column covered
// differently shows), three pixels to a texel, with four different corner
// colours and alphas, and the second set mirrored.
std::vector<ScreenVertex> ScreenQuad(float rhwLeft = 1.0f, float rhwRight = 1.0f) {
    ScreenVertex a{7.5f, 7.5f, 0.5f, rhwLeft, 0xFFFF2010, 0x00102040, 0, 0, 1, 1};
    ScreenVertex b{55.5f, 7.5f, 0.5f, rhwRight, 0x8020FF40, 0x00402000, 1, 0, 0, 1};
    ScreenVertex c{7.5f, 55.5f, 0.5f, rhwLeft, 0x404080FF, 0x00000000, 0, 1, 1, 0};
    ScreenVertex d{55.5f, 55.5f, 0.5f, rhwRight, 0xC0FFFFFF, 0x00204020, 1, 1, 0, 0};
    return {a, b, c, b, d, c};
}

// A bumpy grid in the z = 0 plane from -1 to 1, facing the camera (-z),
// with colours and normals that vary from vertex to vertex. Its texture
// coordinates are moved off the texel boundaries at the pixel centres of the
// grid's middle row and column: a centre exactly on a boundary may take
// either texel on either device.
std::vector<MeshVertex> MeshGrid(int cells = 12) {
    auto vertex = [cells](int i, int j) {
        float x = -1.0f + 2.0f * i / cells, y = -1.0f + 2.0f * j / cells;
        float nx = 0.6f * std::sin(2.0f * x), ny = 0.6f * std::cos(1.5f * y), nz = -1.0f;
        uint32_t r = static_cast<uint32_t>(255 * i / cells), g = static_cast<uint32_t>(255 * j / cells);
        uint32_t diffuse = 0xC0000000u | r << 16 | g << 8 | 0x60;
        uint32_t specular = 0x80000000u | (255 - r) << 8 | g;
        return MeshVertex{
            x, y, 0.0f, nx, ny, nz, diffuse, specular, 1.5f * i / cells + 0.013f, 1.5f * j / cells + 0.017f};
    };
    std::vector<MeshVertex> v;
    for (int j = 0; j < cells; ++j)
        for (int i = 0; i < cells; ++i) {
            MeshVertex a = vertex(i, j), b = vertex(i + 1, j), c = vertex(i, j + 1), d = vertex(i + 1, j + 1);
            v.insert(v.end(), {a, b, c, b, d, c});
        }
    return v;
}

// 16 x 16 texels whose four channels all vary.
std::vector<uint32_t> Pattern(int seed) {
    std::vector<uint32_t> t(256);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            uint32_t a = static_cast<uint32_t>(x * 17), r = static_cast<uint32_t>((y * 17 + seed * 40) & 0xFF);
            uint32_t g = static_cast<uint32_t>(((x ^ y) * 17) & 0xFF), b = static_cast<uint32_t>(255 - x * y);
            t[y * 16 + x] = a << 24 | r << 16 | g << 8 | b;
        }
    return t;
}

void SetStage(K_IDirect3DDevice9* d, int s, uint32_t colorOp, uint32_t c1, uint32_t c2, uint32_t alphaOp, uint32_t a1,
              uint32_t a2) {
    d->SetTextureStageState(s, K_D3DTSS_COLOROP, colorOp);
    d->SetTextureStageState(s, K_D3DTSS_COLORARG1, c1);
    d->SetTextureStageState(s, K_D3DTSS_COLORARG2, c2);
    d->SetTextureStageState(s, K_D3DTSS_ALPHAOP, alphaOp);
    d->SetTextureStageState(s, K_D3DTSS_ALPHAARG1, a1);
    d->SetTextureStageState(s, K_D3DTSS_ALPHAARG2, a2);
}

K_D3DLIGHT9 Light(uint32_t type) {
    K_D3DLIGHT9 l{};
    l.Type = type;
    l.Diffuse = {1.0f, 0.9f, 0.7f, 1.0f};
    l.Specular = {0.8f, 0.8f, 1.0f, 1.0f};
    l.Ambient = {0.1f, 0.05f, 0.0f, 1.0f};
    l.Direction = {0.3f, -0.4f, 1.0f};
    l.Position = {0.4f, 0.5f, -1.2f};
    l.Range = 4.0f;
    l.Attenuation0 = 0.4f;
    l.Attenuation1 = 0.3f;
    l.Attenuation2 = 0.2f;
    l.Theta = 0.6f;
    l.Phi = 1.2f;
    l.Falloff = 1.0f;
    return l;
}

// n dim lights of the three types around the grid.
std::vector<K_D3DLIGHT9> Many(int n) {
    std::vector<K_D3DLIGHT9> lights;
    const uint32_t types[3] = {K_D3DLIGHT_DIRECTIONAL, K_D3DLIGHT_POINT, K_D3DLIGHT_SPOT};
    for (int i = 0; i < n; ++i) {
        K_D3DLIGHT9 l = Light(types[i % 3]);
        float a = 0.5f * static_cast<float>(i);
        l.Diffuse = {0.15f, 0.1f + 0.02f * static_cast<float>(i), 0.12f, 1.0f};
        l.Specular = {0.1f, 0.1f, 0.1f, 1.0f};
        l.Position = {std::cos(a), std::sin(a), -1.0f};
        l.Direction = {-0.3f * std::cos(a), -0.3f * std::sin(a), 1.0f};
        lights.push_back(l);
    }
    return lights;
}

class FixedFunctionTest : public d3dtest::DeviceTest {
protected:
    void SetUp() override {
        std::string why;
        context_ = gltest::OpenGlContext(&why);
        if (!context_) GTEST_SKIP() << "no OpenGL context: " << why;
        Create(size_, size_, K_D3DFMT_X8R8G8B8, true);  // depth off until a test turns it on
        cache_ = kd3d::CreateGlProgramCache();
        ASSERT_NE(nullptr, cache_);
        textures_[0] = MakeTexture(16, 16, Pattern(0));
        textures_[1] = MakeTexture(16, 16, Pattern(3));
    }
    void TearDown() override {
        for (K_IDirect3DTexture9*& t : textures_)
            if (t) t->Release();
        if (cache_) kd3d::DestroyGlProgramCache(cache_);
        DeviceTest::TearDown();
    }

    DeviceImpl& States() { return *static_cast<DeviceImpl*>(device_); }

    // The camera three units before the grid, looking at it.
    void MeshCamera() {
        K_D3DMATRIX world = Identity(), view = Identity();
        view.m[3][2] = 3.0f;
        K_D3DMATRIX projection = Perspective(0.8f, 1.0f, 0.5f, 10.0f);
        device_->SetTransform(K_D3DTS_WORLD, &world);
        device_->SetTransform(K_D3DTS_VIEW, &view);
        device_->SetTransform(K_D3DTS_PROJECTION, &projection);
    }

    // The grid tilted away from the camera (its top edge further away),
    // `distance` before it, widened by `width`.
    void TiltedCamera(float distance, float width) {
        K_D3DMATRIX world = Identity(), view = Identity();
        world.m[0][0] = width;
        world.m[1][1] = 0.6f;
        world.m[1][2] = 0.8f;
        world.m[2][1] = -0.8f;
        world.m[2][2] = 0.6f;
        view.m[3][2] = distance;
        K_D3DMATRIX projection = Perspective(1.0f, 1.0f, 0.5f, 10.0f);
        device_->SetTransform(K_D3DTS_WORLD, &world);
        device_->SetTransform(K_D3DTS_VIEW, &view);
        device_->SetTransform(K_D3DTS_PROJECTION, &projection);
    }

    void Material() {
        K_D3DMATERIAL9 m{};
        m.Diffuse = {0.8f, 0.7f, 0.5f, 0.75f};
        m.Ambient = {0.5f, 0.6f, 0.7f, 1.0f};
        m.Specular = {0.9f, 0.9f, 0.9f, 0.5f};
        m.Emissive = {0.05f, 0.0f, 0.1f, 0.0f};
        m.Power = 12.0f;
        device_->SetMaterial(&m);
        device_->SetRenderState(K_D3DRS_AMBIENT, 0xFF202830);
    }

    // Draws the vertices on the software device and with the program, and
    // compares the pictures.
    template <class V>
    void ExpectSamePicture(const std::vector<V>& vertices, uint32_t fvf, bool depthZeroToOne = true,
                           int tolerance = kTolerance, double share = kShare, uint32_t type = K_D3DPT_TRIANGLELIST) {
        uint32_t count =
            static_cast<uint32_t>(type == K_D3DPT_TRIANGLELIST ? vertices.size() / 3 : vertices.size() - 2);
        ClearTo(0xFF000000);
        ASSERT_EQ(K_D3D_OK, device_->SetFVF(fvf));
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitiveUP(type, count, vertices.data(), sizeof(V)));
        std::vector<uint32_t> soft = Pixels();
        gltest::GlTarget target(size_, size_);
        target.Clear(0xFF000000, 1.0f);
        std::string why;
        ASSERT_TRUE(gltest::DrawWithDeviceStates(cache_, States(), type, count, vertices.data(), sizeof(V),
                                                 depthZeroToOne && context_->clipControl, &why))
            << why;
        std::vector<uint32_t> gl = target.Pixels();
        gltest::PictureDifference d = gltest::ComparePictures(soft, gl, size_, tolerance);
        size_t lit = 0;
        for (uint32_t p : soft) lit += (p & 0xFFFFFF) != 0;
        EXPECT_GT(lit, soft.size() / 32) << "the software device drew almost nothing: the case shows nothing";
        EXPECT_GE(d.withinTolerance, share)
            << "largest difference " << d.largest << " at (" << d.x << ", " << d.y << "): software " << std::hex
            << (soft[d.y * size_ + d.x] & 0xFFFFFF) << ", OpenGL " << (gl[d.y * size_ + d.x] & 0xFFFFFF);
    }

    int size_ = 64;  // of the square target
    const gltest::GlContext* context_ = nullptr;
    kd3d::GlProgramCache* cache_ = nullptr;
    K_IDirect3DTexture9* textures_[2] = {};
};

// ---------------------------------------------------------------- the library's stage set-ups
// Every stage template the graphics module sends, drawn as it sends it: the
// graphic's texture on stage 0 (blend graphics: the blend texture on stage 0
// and the graphic on the stages after it), the library's screen vertex.
TEST_F(FixedFunctionTest, EveryStageTemplateOfTheLibraryDrawsAsTheSoftwareDevice) {
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0x90FFFFFF);
    for (int index = 0; index < STAGE_TEMPLATE_COUNT; ++index) {
        SCOPED_TRACE("template " + std::to_string(index));
        const StageTemplate* t = GetStageTemplate(index);
        ASSERT_NE(nullptr, t);
        bool blendTemplate = (index / 6) % 4 >= 2;
        for (int s = 0; s < 8; ++s) device_->SetTexture(s, nullptr);
        for (int s = 0; s < t->count; ++s) {
            const StageEntry& e = t->stage[s];
            if (s == 0 || blendTemplate) device_->SetTexture(s, textures_[s == 0 ? 0 : 1]);
            if (e.texCoordIndex >= 0) device_->SetTextureStageState(s, K_D3DTSS_TEXCOORDINDEX, e.texCoordIndex);
            device_->SetTextureStageState(s, K_D3DTSS_RESULTARG, e.resultTemp > 0 ? K_D3DTA_TEMP : K_D3DTA_CURRENT);
            SetStage(device_, s, e.colourOp, e.colourArg1, e.colourArg2, e.alphaOp, e.alphaArg1, e.alphaArg2);
        }
        device_->SetTextureStageState(t->count, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
        device_->SetTextureStageState(t->count, K_D3DTSS_ALPHAOP, K_D3DTOP_DISABLE);
        if (t->count == 0) continue;
        ExpectSamePicture(ScreenQuad(), kScreenFvf);
    }
}

// The model's mesh stages: texture times diffuse, the toon ramps (looked up
// through a coordinate transform), the texture factor's blend stage.
TEST_F(FixedFunctionTest, TheModelMeshStagesDrawAsTheSoftwareDevice) {
    MeshCamera();
    K_D3DMATRIX ramp{};
    ramp.m[2][0] = 15.5f / 16;
    ramp.m[2][1] = 0.5f / 16;
    device_->SetTransform(K_D3DTS_TEXTURE0 + 1, &ramp);
    device_->SetTexture(0, textures_[0]);
    device_->SetTexture(1, textures_[1]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    SetStage(device_, 1, K_D3DTOP_MODULATE, K_D3DTA_CURRENT, K_D3DTA_TEXTURE, K_D3DTOP_SELECTARG1, K_D3DTA_CURRENT,
             K_D3DTA_TEXTURE);
    device_->SetTextureStageState(1, K_D3DTSS_TEXCOORDINDEX, 0);
    device_->SetTextureStageState(1, K_D3DTSS_TEXTURETRANSFORMFLAGS, K_D3DTTFF_COUNT2);
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0x80FFFFFF);
    struct Case {
        const char* name;
        uint32_t factorColourOp, factorAlphaOp;
    } cases[] = {
        {"blend factor alpha", K_D3DTOP_BLENDFACTORALPHA, K_D3DTOP_SELECTARG1},
        {"factor alpha", K_D3DTOP_SELECTARG1, K_D3DTOP_MODULATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetStage(device_, 2, c.factorColourOp, K_D3DTA_CURRENT, K_D3DTA_TFACTOR, c.factorAlphaOp, K_D3DTA_CURRENT,
                 K_D3DTA_TFACTOR);
        ExpectSamePicture(MeshGrid(), kMeshFvf);
    }
}

// ---------------------------------------------------------------- stage operations and arguments
TEST_F(FixedFunctionTest, EachStageOperationAndArgumentModifierComputesAsTheSoftwareDevice) {
    device_->SetTexture(0, textures_[0]);
    device_->SetTexture(1, textures_[1]);
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0x70C08040);
    const uint32_t T = K_D3DTA_TEXTURE, D = K_D3DTA_DIFFUSE, S = K_D3DTA_SPECULAR, F = K_D3DTA_TFACTOR,
                   C = K_D3DTA_CURRENT, X = K_D3DTA_COMPLEMENT, R = K_D3DTA_ALPHAREPLICATE;
    struct Case {
        uint32_t op, arg0, arg1, arg2;
    } cases[] = {
        {K_D3DTOP_SELECTARG1, 0, T, D},
        {K_D3DTOP_SELECTARG2, 0, T, D},
        {K_D3DTOP_MODULATE, 0, T, D},
        {K_D3DTOP_MODULATE2X, 0, T, D},
        {K_D3DTOP_MODULATE4X, 0, T, D},
        {K_D3DTOP_ADD, 0, T, D},
        {K_D3DTOP_ADDSIGNED, 0, T, D},
        {K_D3DTOP_ADDSIGNED2X, 0, T, D},
        {K_D3DTOP_SUBTRACT, 0, T, D},
        {K_D3DTOP_ADDSMOOTH, 0, T, D},
        {K_D3DTOP_BLENDDIFFUSEALPHA, 0, T, F},
        {K_D3DTOP_BLENDTEXTUREALPHA, 0, D, F},
        {K_D3DTOP_BLENDFACTORALPHA, 0, T, D},
        {K_D3DTOP_BLENDTEXTUREALPHAPM, 0, S, D},
        {K_D3DTOP_BLENDCURRENTALPHA, 0, T, F},
        {K_D3DTOP_PREMODULATE, 0, T, D},
        {K_D3DTOP_DOTPRODUCT3, 0, T, D},
        {K_D3DTOP_MULTIPLYADD, S, T, D},
        {K_D3DTOP_LERP, T, D, F},
        {K_D3DTOP_MODULATE, 0, T | X, D | R},
        {K_D3DTOP_ADD, 0, T | X | R, S},
        {K_D3DTOP_LERP, D | R, T | X, C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("operation " + std::to_string(c.op) + " arguments " + std::to_string(c.arg0) + ", " +
                     std::to_string(c.arg1) + ", " + std::to_string(c.arg2));
        SetStage(device_, 0, c.op, c.arg1, c.arg2, c.op == K_D3DTOP_DOTPRODUCT3 ? K_D3DTOP_MODULATE : c.op, c.arg1,
                 c.arg2);
        device_->SetTextureStageState(0, K_D3DTSS_COLORARG0, c.arg0);
        device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG0, c.arg0);
        // A second stage blends the result with its own texture by the result's alpha.
        SetStage(device_, 1, K_D3DTOP_BLENDCURRENTALPHA, C, T, K_D3DTOP_SELECTARG1, C, T);
        device_->SetTextureStageState(1, K_D3DTSS_TEXCOORDINDEX, 1);
        ExpectSamePicture(ScreenQuad(), kScreenFvf);
    }
}

// Every pair of levels through each operation: the first stage takes a
// from a texture whose texel (x, y) is x in every channel, the second
// combines it with b from one whose texel is y. Both devices compute in
// 8-bit integers (the programs in whole levels held in floats): the
// pictures are equal, pixel for pixel.
class StageArithmeticTest : public FixedFunctionTest {
protected:
    StageArithmeticTest() { size_ = 256; }
};

TEST_F(StageArithmeticTest, EveryPairOfLevelsComesOutExactlyAsOnTheSoftwareDevice) {
    std::vector<uint32_t> columns(256 * 256), rows(256 * 256);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            columns[y * 256 + x] = x * 0x01010101u;
            rows[y * 256 + x] = y * 0x01010101u;
        }
    K_IDirect3DTexture9* a = MakeTexture(256, 256, columns);
    K_IDirect3DTexture9* b = MakeTexture(256, 256, rows);
    device_->SetTexture(0, a);
    device_->SetTexture(1, b);
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0x5A3C7896);
    SetStage(device_, 0, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    ScreenVertex corners[4] = {{-0.5f, -0.5f, 0.5f, 1, 0x80C0A060, 0, 0, 0, 0, 0},
                               {255.5f, -0.5f, 0.5f, 1, 0x80C0A060, 0, 1, 0, 0, 0},
                               {-0.5f, 255.5f, 0.5f, 1, 0x80C0A060, 0, 0, 1, 0, 0},
                               {255.5f, 255.5f, 0.5f, 1, 0x80C0A060, 0, 1, 1, 0, 0}};
    std::vector<ScreenVertex> quad = {corners[0], corners[1], corners[2], corners[1], corners[3], corners[2]};
    device_->SetTextureStageState(1, K_D3DTSS_TEXCOORDINDEX, 0);
    const uint32_t ops[] = {
        K_D3DTOP_MODULATE,          K_D3DTOP_MODULATE2X,        K_D3DTOP_MODULATE4X,       K_D3DTOP_ADD,
        K_D3DTOP_ADDSIGNED,         K_D3DTOP_ADDSIGNED2X,       K_D3DTOP_SUBTRACT,         K_D3DTOP_ADDSMOOTH,
        K_D3DTOP_BLENDDIFFUSEALPHA, K_D3DTOP_BLENDTEXTUREALPHA, K_D3DTOP_BLENDFACTORALPHA, K_D3DTOP_BLENDTEXTUREALPHAPM,
        K_D3DTOP_BLENDCURRENTALPHA, K_D3DTOP_DOTPRODUCT3,       K_D3DTOP_MULTIPLYADD,      K_D3DTOP_LERP};
    // The operation as the last stage (the program leaves the rounding to
    // the target) and before a stage that scales its result by the factor
    // (so a result left unrounded there would show).
    for (uint32_t passOn : {K_D3DTOP_DISABLE, K_D3DTOP_MODULATE})
        for (uint32_t op : ops) {
            SCOPED_TRACE("operation " + std::to_string(op) + (passOn == K_D3DTOP_DISABLE ? " last" : " then scaled"));
            SetStage(device_, 1, op, K_D3DTA_CURRENT, K_D3DTA_TEXTURE, op == K_D3DTOP_DOTPRODUCT3 ? K_D3DTOP_ADD : op,
                     K_D3DTA_CURRENT, K_D3DTA_TEXTURE);
            device_->SetTextureStageState(1, K_D3DTSS_COLORARG0,
                                          op == K_D3DTOP_LERP ? K_D3DTA_CURRENT : K_D3DTA_TFACTOR);
            device_->SetTextureStageState(1, K_D3DTSS_ALPHAARG0, K_D3DTA_TFACTOR);
            SetStage(device_, 2, passOn, K_D3DTA_CURRENT, K_D3DTA_TFACTOR, passOn, K_D3DTA_CURRENT, K_D3DTA_TFACTOR);
            ExpectSamePicture(quad, kScreenFvf, true, 0, 1.0);
        }
    a->Release();
    b->Release();
}

// The temp register: a stage writes it, a later one reads it; the stage
// constant; alpha left as it is by a disabled alpha operation.
TEST_F(FixedFunctionTest, TheTempRegisterAndTheStageConstantAreReadAsOnTheSoftwareDevice) {
    device_->SetTexture(0, textures_[0]);
    device_->SetTexture(1, textures_[1]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    device_->SetTextureStageState(0, K_D3DTSS_RESULTARG, K_D3DTA_TEMP);
    SetStage(device_, 1, K_D3DTOP_ADDSIGNED, K_D3DTA_TEXTURE, K_D3DTA_CURRENT, K_D3DTOP_DISABLE, 0, 0);
    device_->SetTextureStageState(1, K_D3DTSS_TEXCOORDINDEX, 1);
    SetStage(device_, 2, K_D3DTOP_LERP, K_D3DTA_TEMP, K_D3DTA_CONSTANT, K_D3DTOP_MODULATE, K_D3DTA_TEMP,
             K_D3DTA_CURRENT);
    device_->SetTextureStageState(2, K_D3DTSS_COLORARG0, K_D3DTA_TEMP | K_D3DTA_ALPHAREPLICATE);
    device_->SetTextureStageState(2, K_D3DTSS_CONSTANT, 0x60FF8020);
    ExpectSamePicture(ScreenQuad(), kScreenFvf);
}

// ---------------------------------------------------------------- alpha test, shading, specular add
TEST_F(FixedFunctionTest, AlphaTestFunctionsFlatShadingAndSpecularAddAsTheSoftwareDevice) {
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    device_->SetRenderState(K_D3DRS_ALPHAREF, 0x77);
    for (uint32_t func = K_D3DCMP_LESS; func <= K_D3DCMP_ALWAYS; ++func) {
        SCOPED_TRACE("alpha function " + std::to_string(func));
        device_->SetRenderState(K_D3DRS_ALPHAFUNC, func);
        ExpectSamePicture(ScreenQuad(), kScreenFvf);
    }
    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    SCOPED_TRACE("flat shading with the specular colour added");
    device_->SetRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT);
    device_->SetRenderState(K_D3DRS_SPECULARENABLE, 1);
    MeshCamera();
    device_->SetRenderState(K_D3DRS_LIGHTING, 0);
    ExpectSamePicture(MeshGrid(6), kMeshFvf);
    // Strips and fans take the colour of the vertex the software device
    // takes (the device draws with GL's first-vertex convention).
    std::vector<ScreenVertex> ring;
    for (int i = 0; i < 8; ++i) {
        float a = 0.8f * static_cast<float>(i);
        uint32_t colour = 0xFF000000u | static_cast<uint32_t>(i * 30) << 16 | static_cast<uint32_t>(255 - i * 30);
        ring.push_back({i == 0 ? 31.5f : 31.5f + 27.0f * std::cos(a), i == 0 ? 31.5f : 31.5f + 27.0f * std::sin(a),
                        0.5f, 1.0f, colour, 0x00101010, 0.3f, 0.3f, 0, 0});
    }
    for (uint32_t type : {K_D3DPT_TRIANGLESTRIP, K_D3DPT_TRIANGLEFAN}) {
        SCOPED_TRACE(type == K_D3DPT_TRIANGLESTRIP ? "strip" : "fan");
        ExpectSamePicture(ring, kScreenFvf, true, kTolerance, kShare, type);
    }
}

// ---------------------------------------------------------------- lighting
TEST_F(FixedFunctionTest, LightsMaterialsAndColourSourcesLightAsTheSoftwareDevice) {
    MeshCamera();
    Material();
    SetStage(device_, 0, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE, K_D3DTA_CURRENT, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE,
             K_D3DTA_CURRENT);
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    device_->SetRenderState(K_D3DRS_NORMALIZENORMALS, 1);
    struct Case {
        const char* name;
        std::vector<K_D3DLIGHT9> lights;
        bool specular, localViewer, colourVertex, normalize;
    };
    K_D3DLIGHT9 spotFalloff = Light(K_D3DLIGHT_SPOT);
    spotFalloff.Falloff = 2.5f;
    spotFalloff.Position = {-0.2f, 0.1f, -2.0f};
    spotFalloff.Direction = {0.1f, 0.0f, 1.0f};
    K_D3DLIGHT9 shortPoint = Light(K_D3DLIGHT_POINT);
    shortPoint.Range = 1.5f;  // the grid's far corners are out of range
    const Case cases[] = {
        {"directional", {Light(K_D3DLIGHT_DIRECTIONAL)}, false, false, false, true},
        {"point with attenuation", {Light(K_D3DLIGHT_POINT)}, false, false, false, true},
        {"point out of range", {shortPoint}, false, false, false, true},
        {"spot", {Light(K_D3DLIGHT_SPOT)}, false, false, false, true},
        {"spot with falloff", {spotFalloff}, false, false, false, true},
        {"specular, distant viewer",
         {Light(K_D3DLIGHT_DIRECTIONAL), Light(K_D3DLIGHT_POINT)},
         true,
         false,
         false,
         true},
        {"specular, local viewer", {Light(K_D3DLIGHT_POINT), spotFalloff}, true, true, false, true},
        {"vertex colour sources", {Light(K_D3DLIGHT_DIRECTIONAL), Light(K_D3DLIGHT_SPOT)}, true, false, true, true},
        {"normals not normalized", {Light(K_D3DLIGHT_DIRECTIONAL)}, false, false, false, false},
        {"no light: ambient and emissive", {}, false, false, true, true},
        {"twelve lights (the library enables as many as a game makes)", Many(12), true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t i = 0; i < 12; ++i) device_->LightEnable(i, 0);
        for (size_t i = 0; i < c.lights.size(); ++i) {
            device_->SetLight(static_cast<uint32_t>(i), &c.lights[i]);
            device_->LightEnable(static_cast<uint32_t>(i), 1);
        }
        device_->SetRenderState(K_D3DRS_SPECULARENABLE, c.specular);
        device_->SetRenderState(K_D3DRS_LOCALVIEWER, c.localViewer);
        device_->SetRenderState(K_D3DRS_COLORVERTEX, c.colourVertex);
        device_->SetRenderState(K_D3DRS_NORMALIZENORMALS, c.normalize);
        device_->SetRenderState(K_D3DRS_DIFFUSEMATERIALSOURCE, K_D3DMCS_COLOR1);
        device_->SetRenderState(K_D3DRS_AMBIENTMATERIALSOURCE, K_D3DMCS_COLOR2);
        device_->SetRenderState(K_D3DRS_SPECULARMATERIALSOURCE, K_D3DMCS_MATERIAL);
        device_->SetRenderState(K_D3DRS_EMISSIVEMATERIALSOURCE, K_D3DMCS_COLOR1);
        // A scaled world gives normals that are not unit length.
        K_D3DMATRIX world = Identity();
        world.m[0][0] = world.m[1][1] = world.m[2][2] = c.normalize ? 1.0f : 0.7f;
        device_->SetTransform(K_D3DTS_WORLD, &world);
        ExpectSamePicture(MeshGrid(), kMeshFvf);
    }
}

// ---------------------------------------------------------------- texture coordinates
TEST_F(FixedFunctionTest, TextureTransformsAndGeneratedCoordinatesAsTheSoftwareDevice) {
    MeshCamera();
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    device_->SetSamplerState(0, K_D3DSAMP_ADDRESSU, K_D3DTADDRESS_WRAP);
    device_->SetSamplerState(0, K_D3DSAMP_ADDRESSV, K_D3DTADDRESS_MIRROR);
    K_D3DMATRIX rotate = Identity();  // (u, v, 1): rotated, scaled and moved
    rotate.m[0][0] = 0.8f;
    rotate.m[0][1] = 0.6f;
    rotate.m[1][0] = -0.6f;
    rotate.m[1][1] = 0.8f;
    rotate.m[2][0] = 0.25f;
    rotate.m[2][1] = 0.1f;
    K_D3DMATRIX project{};  // (u, v, 1) to (u, v, q) with q from u
    project.m[0][0] = 1.0f;
    project.m[1][1] = 1.0f;
    project.m[0][2] = 0.8f;
    project.m[2][2] = 0.6f;
    K_D3DMATRIX eye = Identity();  // eye space x, y, z to u, v
    eye.m[0][0] = 0.4f;
    eye.m[1][1] = -0.4f;
    eye.m[3][0] = 0.5f;
    eye.m[3][1] = 0.5f;
    struct Case {
        const char* name;
        uint32_t index, flags;
        const K_D3DMATRIX* matrix;
    } cases[] = {
        {"set 0 through a 2D transform", 0, K_D3DTTFF_COUNT2, &rotate},
        {"projected", 0, K_D3DTTFF_COUNT3 | K_D3DTTFF_PROJECTED, &project},
        {"camera-space position", 0x20000, K_D3DTTFF_COUNT2, &eye},
        {"camera-space normal", 0x10000, K_D3DTTFF_COUNT2, &eye},
        {"a set the vertex lacks", 3, K_D3DTTFF_COUNT2, &rotate},
        // A count past 4 in the flags' low byte counts as 4 (the matrix has four outputs).
        {"projected with a count past four", 0, 0xFF | K_D3DTTFF_PROJECTED, &project},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_->SetTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, c.index);
        device_->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, c.flags);
        device_->SetTransform(K_D3DTS_TEXTURE0, c.matrix);
        ExpectSamePicture(MeshGrid(), kMeshFvf);
    }
    SCOPED_TRACE("pretransformed vertices take no transform; bilinear filtering; perspective by rhw");
    device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR);
    device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_LINEAR);
    device_->SetTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0);
    ExpectSamePicture(ScreenQuad(1.0f, 0.25f), kScreenFvf);
}

// Fills mip level `level` of a square texture from rows of texels.
void FillLevel(K_IDirect3DTexture9* texture, uint32_t level, const std::vector<uint32_t>& texels) {
    K_D3DSURFACE_DESC desc{};
    ASSERT_EQ(K_D3D_OK, texture->GetLevelDesc(level, &desc));
    K_D3DLOCKED_RECT lr;
    ASSERT_EQ(K_D3D_OK, texture->LockRect(level, &lr, nullptr, 0));
    for (uint32_t y = 0; y < desc.Height; ++y)
        std::memcpy(static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch, &texels[y * desc.Width], desc.Width * 4);
    texture->UnlockRect(level);
}

// The mip filters drawn on a grid tilted away from the camera and repeated,
// so that the level (and the filter between min and mag) changes across the
// picture.
struct MipCase {
    const char* name;
    uint32_t min, mag, mip;
};
const MipCase kMipCases[] = {
    {"nearest level", K_D3DTEXF_LINEAR, K_D3DTEXF_LINEAR, K_D3DTEXF_POINT},
    {"between levels", K_D3DTEXF_LINEAR, K_D3DTEXF_LINEAR, K_D3DTEXF_LINEAR},
    {"the library's model filter", K_D3DTEXF_ANISOTROPIC, K_D3DTEXF_LINEAR, K_D3DTEXF_LINEAR},
    {"min and mag differ, no mip", K_D3DTEXF_POINT, K_D3DTEXF_LINEAR, K_D3DTEXF_NONE},
};

// Mip levels of a flat colour each, far apart: the level of detail chosen
// per pixel on request, as the software device chooses it, gives the same
// pictures.
TEST_F(FixedFunctionTest, MipLevelsAndFiltersAreChosenPerPixelOnRequestAsOnTheSoftwareDevice) {
    K_IDirect3DTexture9* texture = MakeTexture(16, 16, Pattern(0), 5);
    ASSERT_NE(nullptr, texture);
    const uint32_t colours[5] = {0, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF};
    for (uint32_t level = 1; level < 5; ++level)
        FillLevel(texture, level, std::vector<uint32_t>((16 >> level) * (16 >> level), colours[level]));
    device_->SetTexture(0, texture);
    SetStage(device_, 0, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    TiltedCamera(2.2f, 1.0f);
    std::vector<MeshVertex> grid = MeshGrid();
    for (MeshVertex& v : grid) {
        v.u *= 6;
        v.v *= 6;
    }
    kd3d::SetGlPerPixelLevelOfDetail(cache_, true);
    for (const MipCase& c : kMipCases) {
        SCOPED_TRACE(c.name);
        device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, c.min);
        device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, c.mag);
        device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, c.mip);
        ExpectSamePicture(grid, kMeshFvf);
    }
    // Left to the sampler (the default), the program has no level of detail
    // of its own (and the same states make a program of their own).
    kd3d::VertexLayout mesh;
    ASSERT_TRUE(kd3d::LayoutFromFvf(kMeshFvf, &mesh));
    kd3d::GlFixedFunctionKey key = kd3d::MakeGlFixedFunctionKey(States(), mesh);
    uint32_t perPixel = kd3d::UseGlFixedFunctionProgram(cache_, key);
    kd3d::SetGlPerPixelLevelOfDetail(cache_, false);
    uint32_t sampler = kd3d::UseGlFixedFunctionProgram(cache_, key);
    ASSERT_NE(0u, sampler);
    EXPECT_NE(perPixel, sampler);
    EXPECT_NE(-1, kgl::glGetUniformLocation(perPixel, "u_textureSize0"));
    EXPECT_EQ(-1, kgl::glGetUniformLocation(sampler, "u_textureSize0"));
    texture->Release();
}

// A point-sampled graphic drawn at half and a quarter of its size (and
// twice it), its edges between pixels as the library draws it: every pixel
// centre of a shrunk side falls exactly on a texel boundary, where the
// software device's arithmetic is exact (power-of-two sizes) and takes the
// texel above. The programs take the same texels: the pictures are equal
// pixel for pixel.
TEST_F(FixedFunctionTest, ShrunkGraphicsSampleTheSameTexelsAtTexelBoundaries) {
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    struct Case {
        float width, height;
    } cases[] = {{8, 8}, {4, 32}, {32, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        std::vector<ScreenVertex> quads;
        // Several copies, so that the picture is mostly the graphic.
        for (float y = 0; y + c.height <= static_cast<float>(size_); y += c.height)
            for (float x = 0; x + c.width <= static_cast<float>(size_); x += c.width)
                for (ScreenVertex v : ScreenQuad()) {
                    v.x = (v.x == 7.5f ? x : x + c.width) - 0.5f;
                    v.y = (v.y == 7.5f ? y : y + c.height) - 0.5f;
                    quads.push_back(v);
                }
        ExpectSamePicture(quads, kScreenFvf, true, 0, 1.0);
    }
}

// A managed A8R8G8B8 volume texture of size^3 texels and its mip levels
// (levels 0: all), texel(x, y, z, level) each.
K_IDirect3DVolumeTexture9* MakeVolume(K_IDirect3DDevice9* d, uint32_t size, uint32_t levels,
                                      const std::function<uint32_t(int, int, int, int)>& texel) {
    K_IDirect3DVolumeTexture9* volume = nullptr;
    EXPECT_EQ(K_D3D_OK, d->CreateVolumeTexture(size, size, size, levels, 0, K_D3DFMT_A8R8G8B8, K_D3DPOOL_MANAGED,
                                               &volume, nullptr));
    for (uint32_t level = 0; volume && level < volume->GetLevelCount(); ++level) {
        K_D3DLOCKED_BOX box;
        EXPECT_EQ(K_D3D_OK, volume->LockBox(level, &box, nullptr, 0));
        const int n = static_cast<int>(size >> level);
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    const uint32_t value = texel(x, y, z, static_cast<int>(level));
                    std::memcpy(static_cast<uint8_t*>(box.pBits) + z * box.SlicePitch + y * box.RowPitch + x * 4,
                                &value, 4);
                }
        volume->UnlockBox(level);
    }
    return volume;
}

// Stage 0 shows the volume at the camera-space position of the grid before
// the camera: u and v from x and y times uvScale, w from x times wFromX.
void ShowVolumeAtEyePosition(K_IDirect3DDevice9* d, K_IDirect3DVolumeTexture9* volume, float uvScale, float wFromX,
                             float w0) {
    d->SetTexture(0, volume);
    SetStage(d, 0, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    K_D3DMATRIX eye{};
    eye.m[0][0] = uvScale;
    eye.m[1][1] = uvScale;
    eye.m[0][2] = wFromX;
    eye.m[3][0] = 0.5f;
    eye.m[3][1] = 0.5f;
    eye.m[3][2] = w0;
    d->SetTransform(K_D3DTS_TEXTURE0, &eye);
    d->SetTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0x20000);
    d->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, K_D3DTTFF_COUNT3);
}

TEST_F(FixedFunctionTest, VolumeTexturesSampleTheirThirdCoordinate) {
    K_IDirect3DVolumeTexture9* volume = MakeVolume(device_, 4, 1, [](int x, int y, int z, int) {
        return 0xFF000000u | static_cast<uint32_t>(x * 80) << 16 | static_cast<uint32_t>(y * 80) << 8 |
               static_cast<uint32_t>(z * 80);
    });
    ASSERT_NE(nullptr, volume);
    // The camera-space position as (u, v, w) reaches every slice across the grid.
    MeshCamera();
    ShowVolumeAtEyePosition(device_, volume, 0.4f, 0.45f, 0.5f);
    ExpectSamePicture(MeshGrid(), kMeshFvf);
    volume->Release();
}

// A volume texture's level of detail is the software device's (from u and v
// over level 0's width and height) even where the sampler chooses levels:
// OpenGL's own counts the third axis too. The third coordinate here runs
// across ten slices of level 0 per pixel while u and v stay magnified, so
// OpenGL's levels would be the smallest and the software device's level 0.
TEST_F(FixedFunctionTest, VolumeTexturesTakeTheSoftwareDevicesLevelOfDetailWhenTheSamplerChooses) {
    const uint32_t colours[5] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFF00FFFF};
    K_IDirect3DVolumeTexture9* volume =
        MakeVolume(device_, 16, 0, [&](int, int, int, int level) { return colours[level]; });
    ASSERT_NE(nullptr, volume);
    device_->SetSamplerState(0, K_D3DSAMP_MINFILTER, K_D3DTEXF_LINEAR);
    device_->SetSamplerState(0, K_D3DSAMP_MAGFILTER, K_D3DTEXF_LINEAR);
    device_->SetSamplerState(0, K_D3DSAMP_MIPFILTER, K_D3DTEXF_POINT);
    MeshCamera();
    ShowVolumeAtEyePosition(device_, volume, 0.2f, 40.0f, 0.0f);
    kd3d::SetGlPerPixelLevelOfDetail(cache_, false);
    ExpectSamePicture(MeshGrid(), kMeshFvf);
    volume->Release();
}

// ---------------------------------------------------------------- positions
// A grid crossing the near plane and leaving the view, in a viewport that
// is not at the origin: clipped the same way with GL's depth from 0 (clip
// control) and from -1.
TEST_F(FixedFunctionTest, ClippedGeometryAndPixelCentresMatchInBothDepthConventions) {
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    TiltedCamera(1.2f, 1.6f);  // the grid's near edge behind the near plane
    K_D3DVIEWPORT9 viewport{6, 3, 52, 58, 0.0f, 1.0f};
    device_->SetViewport(&viewport);
    for (bool zeroToOne : {true, false}) {
        SCOPED_TRACE(zeroToOne ? "depth 0..1" : "depth -1..1");
        if (zeroToOne && !context_->clipControl) continue;
        ExpectSamePicture(MeshGrid(), kMeshFvf, zeroToOne);
    }
    // Screen vertices in the same viewport (cut to it), their depth out of
    // 0..1 at two corners: clamped, not clipped.
    std::vector<ScreenVertex> quad = ScreenQuad();
    quad[0].z = -0.25f;
    quad[4].z = 1.5f;
    for (bool zeroToOne : {true, false}) {
        SCOPED_TRACE(zeroToOne ? "screen vertices, depth 0..1" : "screen vertices, depth -1..1");
        if (zeroToOne && !context_->clipControl) continue;
        ExpectSamePicture(quad, kScreenFvf, zeroToOne);
    }
}

// One program drawn again after its states changed (the uniforms sent only
// when they change), and after another program was used in between.
TEST_F(FixedFunctionTest, UniformsFollowStateChangesBetweenDrawsOfOneProgram) {
    MeshCamera();
    Material();
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    device_->SetRenderState(K_D3DRS_SPECULARENABLE, 1);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_DIFFUSE, K_D3DTA_TFACTOR, K_D3DTOP_SELECTARG1, K_D3DTA_DIFFUSE,
             K_D3DTA_TFACTOR);
    K_D3DLIGHT9 light = Light(K_D3DLIGHT_POINT);
    device_->SetLight(0, &light);
    device_->LightEnable(0, 1);
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);
    ExpectSamePicture(MeshGrid(), kMeshFvf);
    int programs = kd3d::GlProgramCacheSize(cache_);
    {
        SCOPED_TRACE("light, material, world and texture factor changed");
        light.Position = {-0.6f, -0.3f, -0.8f};
        light.Diffuse = {0.3f, 1.0f, 0.5f, 1.0f};
        device_->SetLight(0, &light);
        K_D3DMATERIAL9 m{};
        m.Diffuse = {1.0f, 1.0f, 1.0f, 1.0f};
        m.Specular = {0.2f, 0.9f, 0.2f, 1.0f};
        m.Power = 4.0f;
        device_->SetMaterial(&m);
        K_D3DMATRIX world = Identity();
        world.m[3][0] = 0.3f;
        device_->SetTransform(K_D3DTS_WORLD, &world);
        device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0xFF80C0FF);
        ExpectSamePicture(MeshGrid(), kMeshFvf);
        EXPECT_EQ(programs, kd3d::GlProgramCacheSize(cache_)) << "the same states make the same program";
    }
    SCOPED_TRACE("back after another program");
    device_->SetRenderState(K_D3DRS_LIGHTING, 0);
    ExpectSamePicture(MeshGrid(), kMeshFvf);
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    device_->SetRenderState(K_D3DRS_TEXTUREFACTOR, 0xFFFF4020);
    ExpectSamePicture(MeshGrid(), kMeshFvf);
}

// Overlapping screen quads at different depths in one draw, and two grids
// crossing each other in a viewport with a depth range of its own: the
// same surfaces in front, with GL's depth from 0 and from -1.
TEST_F(FixedFunctionTest, DepthOrdersSurfacesAsOnTheSoftwareDevice) {
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    device_->SetRenderState(K_D3DRS_ZENABLE, K_D3DZB_TRUE);
    device_->SetRenderState(K_D3DRS_ZWRITEENABLE, 1);
    device_->SetRenderState(K_D3DRS_ZFUNC, K_D3DCMP_LESSEQUAL);
    std::vector<ScreenVertex> quads;
    const float depths[3] = {0.6f, 0.3f, 0.45f};
    for (int i = 0; i < 3; ++i) {
        std::vector<ScreenVertex> q = ScreenQuad();
        for (ScreenVertex& v : q) {
            v.x = v.x * 0.6f + 10.0f * static_cast<float>(i);
            v.y = v.y * 0.6f + 8.0f * static_cast<float>(i);
            v.z = depths[i];
            v.diffuse ^= 0x00FF00FFu * static_cast<uint32_t>(i);
        }
        quads.insert(quads.end(), q.begin(), q.end());
    }
    // The second grid turned about the vertical axis, so the two cross.
    std::vector<MeshVertex> grids = MeshGrid(), turned = MeshGrid();
    for (MeshVertex& v : turned) {
        float x = v.x, z = v.z;
        v.x = 0.8f * x + 0.6f * z;
        v.z = -0.6f * x + 0.8f * z;
        v.diffuse = ~v.diffuse | 0xFF000000u;
    }
    grids.insert(grids.end(), turned.begin(), turned.end());
    for (bool zeroToOne : {true, false}) {
        if (zeroToOne && !context_->clipControl) continue;
        SCOPED_TRACE(zeroToOne ? "depth 0..1" : "depth -1..1");
        K_D3DVIEWPORT9 full{0, 0, static_cast<uint32_t>(size_), static_cast<uint32_t>(size_), 0.0f, 1.0f};
        device_->SetViewport(&full);
        ExpectSamePicture(quads, kScreenFvf, zeroToOne);
        MeshCamera();
        K_D3DVIEWPORT9 range{0, 0, static_cast<uint32_t>(size_), static_cast<uint32_t>(size_), 0.2f, 0.7f};
        device_->SetViewport(&range);
        ExpectSamePicture(grids, kMeshFvf, zeroToOne);
    }
}

// ---------------------------------------------------------------- the cache
TEST_F(FixedFunctionTest, ProgramsAreSharedByEqualStatesAndKeptApartByDifferentOnes) {
    kd3d::VertexLayout screen, mesh;
    ASSERT_TRUE(kd3d::LayoutFromFvf(kScreenFvf, &screen));
    ASSERT_TRUE(kd3d::LayoutFromFvf(kMeshFvf, &mesh));
    device_->SetTexture(0, textures_[0]);
    SetStage(device_, 0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_SELECTARG1, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    kd3d::GlFixedFunctionKey base = kd3d::MakeGlFixedFunctionKey(States(), screen);
    uint32_t program = kd3d::UseGlFixedFunctionProgram(cache_, base);
    ASSERT_NE(0u, program);
    // States the program does not read: an unused argument, the alpha
    // reference, lights without lighting, a texture transform of
    // pretransformed vertices.
    device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG2, K_D3DTA_SPECULAR);
    device_->SetRenderState(K_D3DRS_ALPHAREF, 0x40);
    K_D3DLIGHT9 light = Light(K_D3DLIGHT_SPOT);
    device_->SetLight(0, &light);
    device_->LightEnable(0, 1);
    device_->SetTextureStageState(0, K_D3DTSS_TEXTURETRANSFORMFLAGS, K_D3DTTFF_COUNT2);
    EXPECT_TRUE(base == kd3d::MakeGlFixedFunctionKey(States(), screen));
    EXPECT_EQ(program, kd3d::UseGlFixedFunctionProgram(cache_, kd3d::MakeGlFixedFunctionKey(States(), screen)));
    // States it does read.
    auto differs = [&](const char* what) {
        SCOPED_TRACE(what);
        kd3d::GlFixedFunctionKey key = kd3d::MakeGlFixedFunctionKey(States(), screen);
        EXPECT_FALSE(base == key);
        EXPECT_NE(kd3d::HashGlFixedFunctionKey(base), kd3d::HashGlFixedFunctionKey(key));
    };
    device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_DIFFUSE);
    differs("alpha argument");
    device_->SetTextureStageState(0, K_D3DTSS_ALPHAARG1, K_D3DTA_TEXTURE);
    device_->SetTexture(0, nullptr);
    differs("no texture");
    device_->SetTexture(0, textures_[0]);
    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    device_->SetRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
    differs("alpha test");
    device_->SetRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    EXPECT_FALSE(base == kd3d::MakeGlFixedFunctionKey(States(), mesh)) << "vertex layout";
    int programs = kd3d::GlProgramCacheSize(cache_);
    EXPECT_EQ(1, programs);
    // A different program, then the first again from the cache.
    device_->SetRenderState(K_D3DRS_LIGHTING, 1);
    uint32_t lit = kd3d::UseGlFixedFunctionProgram(cache_, kd3d::MakeGlFixedFunctionKey(States(), mesh));
    EXPECT_NE(0u, lit);
    EXPECT_NE(program, lit);
    EXPECT_EQ(program, kd3d::UseGlFixedFunctionProgram(cache_, base));
    EXPECT_EQ(2, kd3d::GlProgramCacheSize(cache_));
}

// Many programs (more than the table's first size): each found again by its
// key after the table has grown.
TEST_F(FixedFunctionTest, TheCacheFindsEveryProgramAgainAfterGrowing) {
    const uint32_t ops[] = {K_D3DTOP_SELECTARG1, K_D3DTOP_MODULATE, K_D3DTOP_ADD,
                            K_D3DTOP_SUBTRACT,   K_D3DTOP_LERP,     K_D3DTOP_BLENDFACTORALPHA};
    std::vector<kd3d::GlFixedFunctionKey> keys;
    std::vector<uint32_t> programs;
    for (uint8_t flat = 0; flat < 2; ++flat)
        for (uint32_t op : ops)
            for (uint32_t func = K_D3DCMP_NEVER; func <= K_D3DCMP_ALWAYS; ++func) {
                kd3d::GlFixedFunctionKey key{};
                key.pretransformed = key.diffuse = 1;
                key.flat = flat;
                key.alphaFunc = static_cast<uint8_t>(func);
                key.stageCount = 1;
                key.stage[0].colorOp = key.stage[0].alphaOp = static_cast<uint8_t>(op);
                key.stage[0].colorArg[0] = key.stage[0].colorArg[1] = K_D3DTA_DIFFUSE;
                key.stage[0].colorArg[2] = key.stage[0].alphaArg[2] = K_D3DTA_TFACTOR;
                keys.push_back(key);
                programs.push_back(kd3d::UseGlFixedFunctionProgram(cache_, key));
                ASSERT_NE(0u, programs.back()) << kd3d::GlProgramCacheError(cache_);
            }
    EXPECT_EQ(static_cast<int>(keys.size()), kd3d::GlProgramCacheSize(cache_));
    for (size_t i = keys.size(); i-- > 0;) EXPECT_EQ(programs[i], kd3d::UseGlFixedFunctionProgram(cache_, keys[i]));
    EXPECT_EQ(static_cast<int>(keys.size()), kd3d::GlProgramCacheSize(cache_));
}

// A key no device state makes (a coordinate set the layout lacks) does not
// compile: 0, the compiler's log kept, and not compiled again.
TEST_F(FixedFunctionTest, AProgramThatDoesNotCompileIsReportedOnce) {
    kd3d::GlFixedFunctionKey key{};
    key.pretransformed = 1;
    key.alphaFunc = K_D3DCMP_ALWAYS;
    key.stageCount = 1;
    key.stage[0].colorOp = key.stage[0].alphaOp = K_D3DTOP_SELECTARG1;
    key.stage[0].colorArg[1] = key.stage[0].alphaArg[1] = K_D3DTA_TEXTURE;
    key.stage[0].texture = kd3d::kGlTexture2D;
    key.stage[0].coordSet = 0;  // but texDims[0] is 0: a_texCoord0 is not declared
    EXPECT_EQ(0u, kd3d::UseGlFixedFunctionProgram(cache_, key));
    EXPECT_NE(std::string::npos, std::string(kd3d::GlProgramCacheError(cache_)).find("vertex program"))
        << kd3d::GlProgramCacheError(cache_);
    EXPECT_EQ(0u, kd3d::UseGlFixedFunctionProgram(cache_, key));
    EXPECT_EQ(1, kd3d::GlProgramCacheSize(cache_));
    // Uniforms for the failed program are a no-op, not a GL error.
    kd3d::UploadGlFixedFunctionUniforms(cache_, States(), true);
    EXPECT_EQ(static_cast<unsigned>(GL_NO_ERROR), kgl::glGetError());
}

}  // namespace
