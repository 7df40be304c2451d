// The four-vertex path of the software device's vertex stage against the
// one-vertex stage it must equal: with the device's check on, every vertex
// the four-vertex path shades is shaded again one by one and the two records
// compared word by word. A table of vertex formats and lighting states,
// vertices crossing the clip planes, with odd values among them.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/d3d9/d3d9_fixture.h"

namespace {

using namespace d3dtest;

// Twelve four-byte fields, 48 bytes with no padding. The element constants further down hold byte
// offsets into this struct (normal at 12, colours at 24 and 28, coordinates at 32 and 40), so
// moving a field means changing them too.
struct FullVertex {
    float x, y, z, nx, ny, nz;
    uint32_t diffuse, specular;
    float u0, v0, u1, v1;
};
// The fields must stay in the order a flexible vertex format fixes: position, normal, diffuse,
// then coordinates. The device derives the offsets from kGridFvf and never sees this struct.
struct GridVertex {  // XYZ | NORMAL | DIFFUSE | TEX1, the layout of models
    float x, y, z, nx, ny, nz;
    uint32_t diffuse;
    float u, v;
};
constexpr uint32_t kGridFvf = K_D3DFVF_XYZ | K_D3DFVF_NORMAL | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1;

// Vertices spread around and across the near plane and past the guard band,
// a few of them with odd values: no area, zero normals, NaN, huge, -0.
std::vector<FullVertex> ScatteredVertices(int count) {
    // Both generators advance this one fixed seed, so every run gets the same vertices. Adding,
    // removing or reordering a draw changes all the values after it.
    uint32_t seed = 4242;
    auto next = [&seed](float lo, float hi) {
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly, and dividing by 2^24 gives a fraction from 0 to
        // just under 1. For example, seed >> 8 = 8388608 gives 0.5, the middle of the range.
        return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
    };
    auto word = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        // The product is formed before the exclusive-or. It mixes high bits of the seed into the
        // low ones, which on their own repeat quickly in a generator of this kind, and the colours
        // use all four bytes.
        return seed ^ (seed >> 13) * 0x9E3779B9u;
    };
    std::vector<FullVertex> v;
    for (int i = 0; i < count; ++i) {
        // With 201 vertices this picks 0, 53, 106 and 159 for the wide x range. The world turn
        // feeds x into depth as well: x = 200 with z = 0 ends at a view depth of about -77.6 and w
        // of about -37.8, well behind the eye.
        float reach = i % 53 == 0 ? 200.0f : 2.5f;
        // Braced initialisers are evaluated left to right, so the order of the random draws is
        // fixed. The same calls as plain function arguments would have no set order.
        FullVertex f{next(-reach, reach),
                     next(-2.5f, 2.5f),
                     next(-0.5f, 3.0f),
                     next(-1.5f, 1.5f),
                     next(-1.5f, 1.5f),
                     next(-1.5f, 1.5f),
                     word(),
                     word(),
                     next(-2, 2),
                     next(-2, 2),
                     next(-4, 4),
                     next(-4, 4)};
        v.push_back(f);
    }
    // The odd values go to fixed places, unchecked, so count must be at least 32. A zero normal
    // has no length to divide by when normalising is on.
    v[7].nx = v[7].ny = v[7].nz = 0.0f;
    v[11].x = std::numeric_limits<float>::quiet_NaN();
    v[19].nz = std::numeric_limits<float>::quiet_NaN();
    v[23].y = 1e30f;
    // Negative zero equals zero in a float comparison but has different bits, so a comparison by
    // words can tell the two apart.
    v[29].z = -0.0f;
    v[29].x = v[29].y = 0.0f;
    v[31].u0 = std::numeric_limits<float>::infinity();
    return v;
}

class VertexPaths : public DeviceTest {
protected:
    void SetUp() override {
        Create(64, 48, K_D3DFMT_X8R8G8B8, true);
        K_D3D9SetVertexPathCheck(true);
        // Discards whatever was counted before the test, so that the first case starts from zero.
        K_D3D9TakeVertexPathCounts();
    }
    void TearDown() override {
        // The fixture's own objects go before the base class tears down. The declaration and
        // texture are made on demand and may still be null here.
        for (K_IDirect3DVertexBuffer9* b : buffers_) b->Release();
        if (declaration_) declaration_->Release();
        if (texture_) texture_->Release();
        DeviceTest::TearDown();
    }

    // Copies the vector's bytes unchanged, so NaN and negative zero arrive as they were made. The
    // fixture keeps the buffer in buffers_ and releases it in TearDown; callers must not release
    // the pointer they get.
    template <class V>
    K_IDirect3DVertexBuffer9* Buffer(const std::vector<V>& v) {
        K_IDirect3DVertexBuffer9* b = nullptr;
        EXPECT_EQ(K_D3D_OK, device_->CreateVertexBuffer(static_cast<uint32_t>(v.size() * sizeof(V)), 0, 0,
                                                        K_D3DPOOL_MANAGED, &b, nullptr));
        void* data = nullptr;
        b->Lock(0, 0, &data, 0);
        std::memcpy(data, v.data(), v.size() * sizeof(V));
        b->Unlock();
        buffers_.push_back(b);
        return b;
    }
    // Takes the list by value so that the end marker is appended to a copy and the constant table
    // rows stay as they are.
    void Declare(std::vector<K_D3DVERTEXELEMENT9> elements) {
        elements.push_back(K_D3DDECL_END);
        if (declaration_) declaration_->Release();
        // Cleared before the create call, whose failure returns from here at once; TearDown would
        // otherwise release the old declaration a second time.
        declaration_ = nullptr;
        ASSERT_EQ(K_D3D_OK, device_->CreateVertexDeclaration(elements.data(), &declaration_));
        ASSERT_EQ(K_D3D_OK, device_->SetVertexDeclaration(declaration_));
    }
    // Transforms that turn, stretch and move the scene, and a projection
    // with the near plane at z = 0 and w = 1 + z / 2.
    void SetTransforms() {
        K_D3DMATRIX world{};
        float c = std::cos(0.4f), s = std::sin(0.4f);
        // Vectors are rows, so this turns about y by 0.4 radians first and then stretches x by 1.3
        // and y by 0.8. The uneven stretch alters the length of normals, which gives the
        // normalising cases real work.
        world._11 = 1.3f * c;
        world._13 = -s;
        world._22 = 0.8f;
        world._31 = 1.3f * s;
        world._33 = c;
        world._44 = 1;
        world._41 = 0.1f;
        world._42 = -0.2f;
        K_D3DMATRIX view{};
        view._11 = view._22 = view._33 = view._44 = 1;
        view._43 = 0.3f;
        // Clip z is half the view depth and w is that plus 1. Depth 2 gives z = 1, w = 2 and a
        // quotient of 0.5; depth -0.1 gives z = -0.05 and falls before the near plane. Finite z
        // stays below w, so the far plane cuts nothing.
        K_D3DMATRIX proj{};
        proj._11 = proj._22 = 1;
        proj._33 = 0.5f;
        proj._34 = 0.5f;
        proj._44 = 1;
        device_->SetTransform(K_D3DTS_WORLD, &world);
        device_->SetTransform(K_D3DTS_VIEW, &view);
        device_->SetTransform(K_D3DTS_PROJECTION, &proj);
    }
    // Only switches lights on, so the caller has to switch the old ones off first. Directional
    // lights fill slots from 0 upwards.
    void SetLights(int directional, bool point) {
        K_D3DMATERIAL9 m{};
        m.Diffuse = {0.8f, 0.7f, 0.6f, 0.9f};
        m.Ambient = {0.5f, 0.6f, 0.7f, 1.0f};
        m.Specular = {0.9f, 0.8f, 1.0f, 0.5f};
        m.Emissive = {0.05f, 0.1f, 0.0f, 0.0f};
        m.Power = 7.5f;
        device_->SetMaterial(&m);
        for (int i = 0; i < directional; ++i) {
            K_D3DLIGHT9 l{};
            l.Type = K_D3DLIGHT_DIRECTIONAL;
            // Each light differs in colour and direction, so mixing up two of them changes the
            // result. Light 2 has diffuse (0.5, 0.7, 0.7) and direction (-0.5, -0.4, 0.9). The
            // directions are not unit length.
            l.Diffuse = {0.9f - 0.2f * i, 0.5f + 0.1f * i, 0.7f, 1};
            l.Specular = {0.6f, 0.4f + 0.2f * i, 0.5f, 1};
            l.Ambient = {0.1f * i, 0.05f, 0.02f, 1};
            l.Direction = {0.3f - 0.4f * i, -1.0f + 0.3f * i, 0.5f + 0.2f * i};
            device_->SetLight(static_cast<uint32_t>(i), &l);
            device_->LightEnable(static_cast<uint32_t>(i), 1);
        }
        if (point) {
            K_D3DLIGHT9 l{};
            l.Type = K_D3DLIGHT_POINT;
            l.Diffuse = {0.5f, 0.5f, 0.5f, 1};
            l.Position = {0, 1, -1};
            l.Range = 50;
            l.Attenuation0 = 1;
            // Slot 7 is clear of the directional lights, at most three in the table, and still
            // among the eight slots the test switches off before each case.
            device_->SetLight(7, &l);
            device_->LightEnable(7, 1);
        }
    }
    void BindTexture(uint32_t stage) {
        // Made on first use, then shared by all stages and cases. The OR gives each texel full
        // alpha and at least 64 in every colour channel, so no texel is black and modulating by it
        // cannot blank a lit pixel.
        if (!texture_) {
            std::vector<uint32_t> texels;
            for (uint32_t i = 0; i < 64; ++i) texels.push_back((i + 1) * 0x9E3779B9u | 0xFF404040u);
            texture_ = MakeTexture(8, 8, texels);
        }
        device_->SetTexture(stage, texture_);
        device_->SetTextureStageState(stage, K_D3DTSS_COLOROP, K_D3DTOP_MODULATE);
        device_->SetTextureStageState(stage, K_D3DTSS_COLORARG1, K_D3DTA_TEXTURE);
        device_->SetTextureStageState(stage, K_D3DTSS_COLORARG2, K_D3DTA_CURRENT);
    }

    std::vector<K_IDirect3DVertexBuffer9*> buffers_;
    K_IDirect3DVertexDeclaration9* declaration_ = nullptr;
    K_IDirect3DTexture9* texture_ = nullptr;
};

// A case of the table: the vertex data it draws from and the states.
enum class Data { Full, Grid, SplitStreams, Untransformed };
// The defaults describe an unlit, untextured draw, and a row names only what differs. Designated
// initialisers must follow declaration order, so where a new field is placed matters to the rows.
struct PathCase {
    const char* name;
    Data data = Data::Full;
    std::vector<K_D3DVERTEXELEMENT9> elements = {};  // for Full
    bool lighting = false;
    int directional = 0;
    bool point = false, specular = false, normalize = false, localViewer = false, colorVertex = true;
    uint32_t diffuseSource = K_D3DMCS_COLOR1, specularSource = K_D3DMCS_COLOR2;
    uint32_t ambientSource = K_D3DMCS_MATERIAL, emissiveSource = K_D3DMCS_MATERIAL;
    int textures = 0;
    // The index applies to stage 1 only, as stage 0 reads set 0 in every case; the transform flags
    // apply to each textured stage.
    uint32_t texCoordIndex1 = 1, transformFlags = 0;
    bool fourVertices = true;  // the four-vertex path takes the draw
};

constexpr K_D3DVERTEXELEMENT9 Element(uint16_t stream, uint16_t offset, uint8_t type, uint8_t usage,
                                      uint8_t index = 0) {
    return {stream, offset, type, K_D3DDECLMETHOD_DEFAULT, usage, index};
}
// Offsets are into FullVertex. A case may list any subset, because the stride stays the full 48
// bytes and skipped fields are simply not read.
const K_D3DVERTEXELEMENT9 kPosition = Element(0, 0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_POSITION);
const K_D3DVERTEXELEMENT9 kNormal = Element(0, 12, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL);
const K_D3DVERTEXELEMENT9 kDiffuse = Element(0, 24, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR);
const K_D3DVERTEXELEMENT9 kSpecular = Element(0, 28, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR, 1);
const K_D3DVERTEXELEMENT9 kTex0 = Element(0, 32, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD);
const K_D3DVERTEXELEMENT9 kTex1 = Element(0, 40, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD, 1);

TEST_F(VertexPaths, FourVertexPathShadesAsTheOneVertexStage) {
    const PathCase cases[] = {
        {.name = "unlit colours", .elements = {kPosition, kDiffuse}},
        {.name = "unlit, both colours and a texture",
         .elements = {kPosition, kDiffuse, kSpecular, kTex0},
         .specular = true,
         .textures = 1},
        {.name = "position only", .elements = {kPosition}},
        {.name = "model layout, one light", .data = Data::Grid, .lighting = true, .directional = 1, .textures = 1},
        {.name = "material only, three lights, specular, normalised",
         .elements = {kPosition, kNormal},
         .lighting = true,
         .directional = 3,
         .specular = true,
         .normalize = true},
        {.name = "vertex colours for every material colour",
         .elements = {kPosition, kNormal, kDiffuse, kSpecular, kTex0, kTex1},
         .lighting = true,
         .directional = 2,
         .specular = true,
         .diffuseSource = K_D3DMCS_COLOR2,
         .specularSource = K_D3DMCS_COLOR1,
         .ambientSource = K_D3DMCS_COLOR1,
         .emissiveSource = K_D3DMCS_COLOR2,
         .textures = 2},
        {.name = "vertex colours off",
         .elements = {kPosition, kNormal, kDiffuse, kSpecular},
         .lighting = true,
         .directional = 1,
         .specular = true,
         .colorVertex = false},
        {.name = "colour sources without the colours",
         .elements = {kPosition, kNormal},
         .lighting = true,
         .directional = 2,
         .normalize = true,
         .ambientSource = K_D3DMCS_COLOR1,
         .emissiveSource = K_D3DMCS_COLOR2},
        {.name = "no normal, lit", .elements = {kPosition, kDiffuse}, .lighting = true, .directional = 2},
        {.name = "no lights, lit", .elements = {kPosition, kNormal, kDiffuse}, .lighting = true},
        {.name = "local viewer without specular",
         .elements = {kPosition, kNormal, kDiffuse},
         .lighting = true,
         .directional = 1,
         .localViewer = true},
        {.name = "a stage reading a set the vertex lacks",
         .elements = {kPosition, kNormal, kTex0},
         .lighting = true,
         .directional = 1,
         .textures = 2,
         .texCoordIndex1 = 5},
        {.name = "streams apart",
         .data = Data::SplitStreams,
         .lighting = true,
         .directional = 2,
         .specular = true,
         .normalize = true,
         .textures = 1},
        // Draws the four-vertex path leaves to the one-vertex stage.
        {.name = "point light",
         .elements = {kPosition, kNormal},
         .lighting = true,
         .directional = 1,
         .point = true,
         .fourVertices = false},
        {.name = "specular with a local viewer",
         .elements = {kPosition, kNormal},
         .lighting = true,
         .directional = 1,
         .specular = true,
         .localViewer = true,
         .fourVertices = false},
        {.name = "texture transform",
         .elements = {kPosition, kTex0},
         .textures = 1,
         .transformFlags = K_D3DTTFF_COUNT2,
         .fourVertices = false},
        {.name = "generated coordinates",
         .elements = {kPosition, kNormal},
         .textures = 2,
         .texCoordIndex1 = 0x10000,
         .fourVertices = false},
        {.name = "four-float coordinates",
         .elements = {kPosition, Element(0, 32, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_TEXCOORD)},
         .textures = 1,
         .fourVertices = false},
        {.name = "four-float positions",
         .elements = {Element(0, 0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_POSITION)},
         .fourVertices = false},
        {.name = "pretransformed", .data = Data::Untransformed, .fourVertices = false},
    };
    // 3 x 67 vertices: the last of them go through the one-vertex stage.
    const std::vector<FullVertex> full = ScatteredVertices(201);
    // The other layouts are derived from the same vertices, index by index, so the odd values
    // reach them too wherever the field is carried over.
    std::vector<GridVertex> grid;
    std::vector<float> texCoords;
    std::vector<TLVertex> pretransformed;
    for (const FullVertex& f : full) {
        grid.push_back({f.x, f.y, f.z, f.nx, f.ny, f.nz, f.diffuse, f.u0, f.v0});
        texCoords.insert(texCoords.end(), {f.u1, f.v1});
        // Moves the points into the 64 by 48 target with a w term of 1: (1, -1, 2) becomes (40,
        // 10, 0.5).
        pretransformed.push_back({f.x * 10 + 30, f.y * 10 + 20, f.z / 4, 1, f.diffuse, f.u0, f.v0});
    }
    K_IDirect3DVertexBuffer9* fullBuffer = Buffer(full);
    K_IDirect3DVertexBuffer9* gridBuffer = Buffer(grid);
    K_IDirect3DVertexBuffer9* texBuffer = Buffer(texCoords);
    K_IDirect3DVertexBuffer9* tlBuffer = Buffer(pretransformed);
    SetTransforms();
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the point light or a third directional light would stay on in later cases
        // that ask for fewer.
        for (uint32_t i = 0; i < 8; ++i) device_->LightEnable(i, 0);
        SetLights(c.directional, c.point);
        device_->SetRenderState(K_D3DRS_LIGHTING, c.lighting);
        device_->SetRenderState(K_D3DRS_AMBIENT, 0xFF203040);
        device_->SetRenderState(K_D3DRS_SPECULARENABLE, c.specular);
        device_->SetRenderState(K_D3DRS_NORMALIZENORMALS, c.normalize);
        device_->SetRenderState(K_D3DRS_LOCALVIEWER, c.localViewer);
        device_->SetRenderState(K_D3DRS_COLORVERTEX, c.colorVertex);
        device_->SetRenderState(K_D3DRS_DIFFUSEMATERIALSOURCE, c.diffuseSource);
        device_->SetRenderState(K_D3DRS_SPECULARMATERIALSOURCE, c.specularSource);
        device_->SetRenderState(K_D3DRS_AMBIENTMATERIALSOURCE, c.ambientSource);
        device_->SetRenderState(K_D3DRS_EMISSIVEMATERIALSOURCE, c.emissiveSource);
        // Comes before the texture stages are set up, so that a textured case's own settings are
        // the ones that stand.
        ShowDiffuseOnly();
        for (int s = 0; s < c.textures; ++s) {
            BindTexture(static_cast<uint32_t>(s));
            device_->SetTextureStageState(static_cast<uint32_t>(s), K_D3DTSS_TEXCOORDINDEX,
                                          s == 0 ? 0 : c.texCoordIndex1);
            device_->SetTextureStageState(static_cast<uint32_t>(s), K_D3DTSS_TEXTURETRANSFORMFLAGS, c.transformFlags);
        }
        // Ends the chain after the last textured stage, cutting off stages left over from an
        // earlier case. With no textures this is stage 0, and the diffuse colour passes straight
        // through.
        device_->SetTextureStageState(static_cast<uint32_t>(c.textures), K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
        switch (c.data) {
        case Data::Full:
            Declare(c.elements);
            device_->SetStreamSource(0, fullBuffer, 0, sizeof(FullVertex));
            break;
        case Data::Grid:
            device_->SetFVF(kGridFvf);
            device_->SetStreamSource(0, gridBuffer, 0, sizeof(GridVertex));
            break;
        case Data::SplitStreams:
            // Positions and colours in stream 0, normals in stream 1 (the same
            // data from a byte further on), coordinates packed in stream 2.
            Declare({kPosition, Element(1, 11, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL), kDiffuse,
                     Element(2, 0, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD)});
            device_->SetStreamSource(0, fullBuffer, 0, sizeof(FullVertex));
            // Stream offset 1 plus element offset 11 is byte 12, the normal of the same vertex.
            // Vertex 2 reads from 1 + 96 + 11 = 108, which is 96 + 12. Neither offset alone is a
            // multiple of four.
            device_->SetStreamSource(1, fullBuffer, 1, sizeof(FullVertex));
            device_->SetStreamSource(2, texBuffer, 0, 8);
            break;
        case Data::Untransformed:
            device_->SetFVF(kTLFvf);
            device_->SetStreamSource(0, tlBuffer, 0, sizeof(TLVertex));
            break;
        }
        ClearTo(0);
        ASSERT_EQ(K_D3D_OK, device_->DrawPrimitive(K_D3DPT_TRIANGLELIST, 0, 67));
        // Taken once per case; the exact count expected next holds only if each take starts the
        // counting afresh.
        K_D3D9VertexPathCounts counts = K_D3D9TakeVertexPathCounts();
        // 201 vertices make 50 groups of four with one left over, so 200 are checked. Zero shows
        // that the draw was left entirely to the one-vertex stage.
        EXPECT_EQ(c.fourVertices ? 200 : 0, counts.checked);
        EXPECT_EQ(0, counts.differing);
        int drawn = 0;
        // The mask drops the unused top byte. The target was cleared to black, so any other colour
        // counts as drawn.
        for (uint32_t p : Pixels()) drawn += (p & 0xFFFFFF) != 0;
        // At least 308 of the 3072 pixels must be covered, so a case cannot pass by drawing next
        // to nothing.
        EXPECT_GT(drawn, 64 * 48 / 10);
        // Undoes the texture and transform flags, which a later case with fewer textures would not
        // set again itself.
        for (int s = 0; s < c.textures; ++s) {
            device_->SetTexture(static_cast<uint32_t>(s), nullptr);
            device_->SetTextureStageState(static_cast<uint32_t>(s), K_D3DTSS_TEXTURETRANSFORMFLAGS, 0);
        }
        // Only the split-stream case binds these two, so they are unbound to keep its data out of
        // the cases that follow.
        device_->SetStreamSource(1, nullptr, 0, 0);
        device_->SetStreamSource(2, nullptr, 0, 0);
    }
}

}  // namespace
