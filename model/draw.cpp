// Model drawing on the fixed-function pipeline: the model-wide states, the
// refresh of shaped meshes, frame culling by bounding box, per-mesh material,
// blend, lighting and texture stages (toon ramps included), type 0 lists from
// the shared device buffers and the skinned types skinned on the processor
// and drawn from the model's work area.
#include <cstring>

#include "graphics/graphics.h"
#include "model/model.h"

// 8 x 8, 32 bits, run-length coded: one run of 8 white pixels per row, and
// the TGA 2.0 footer.
const std::uint8_t g_MV1WhiteTga[84] = {
    0,    0,    10,   0,    0,    0,    0,    0,    0,    0,    0,    0,    8,    0,    8,    0,    32,   8,  // header
    0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF,
    0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87,
    0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0,    0,  // no extension or developer area
    'T',  'R',  'U',  'E',  'V',  'I',  'S',  'I',  'O',  'N',  '-',  'X',  'F',  'I',  'L',  'E',  '.',  0,
};

namespace {

Handle g_WhiteGraph = -1;
Handle g_ToonRampGraph = -1;  // ramp index -1
Handle g_GreyRampGraph = -1;  // ramp index -2

// Shape weights below this leave the geometry alone.
constexpr float kShapeWeightMin = 0.0000001f;

// ---------------------------------------------------------------- vertices
// One drawing-layout vertex from a position, a normal and its mesh vertex.
void PutDrawVertex(std::uint8_t* out, const float position[3], const float normal[3], const MV1MeshBase* mesh,
                   int meshVertex) {
    const std::uint8_t* mv = mesh->vertices + static_cast<size_t>(meshVertex) * mesh->vertexStride;
    std::memcpy(out, position, 12);
    std::memcpy(out + 12, normal, 12);
    std::memcpy(out + 24, mv + 8, 8);  // diffuse and specular bytes: B, G, R, A is a D3DCOLOR
    std::memcpy(out + 32, mv + 20, 8 * static_cast<size_t>(mesh->uvSetCount));
}

}  // namespace

// Vertex i of the list skinned with the model's skin matrices: world space
// for skinned lists, frame space for rigid ones. With shaped, the model's
// vertex copy of the mesh, the position and normal are taken from it.
void MV1SkinListVertex(const MV1Model* model, const MV1TriangleListBase* list, int i, const float* shaped, float sp[3],
                       float sn[3]) {
    const MV1FrameBase* frame = list->mesh->frame;
    auto matrixOfPlace = [&](int place) -> const Mat4* {
        if (place < 0 || place >= frame->skinBoneCount) return nullptr;
        int record = frame->skinBones[place];
        if (record < 0 || record >= model->base->skinBoneCount) return nullptr;
        return &model->skinMatrices[record];
    };
    const std::uint8_t* in = list->vertexData + static_cast<size_t>(i) * list->vertexSize;
    float p[3], n[3];
    for (int c = 0; c < 3; ++c) sp[c] = sn[c] = 0.0f;
    const int meshVertex = list->meshVertexIndexes[i];
    const float* copy = shaped != nullptr ? shaped + static_cast<size_t>(meshVertex) * kMV1ShapeVertexFloats : nullptr;
    auto add = [&](const Mat4* m, float w) {
        if (m == nullptr || w == 0.0f) return;
        for (int c = 0; c < 3; ++c) {
            sp[c] += w * (p[0] * m->m[0][c] + p[1] * m->m[1][c] + p[2] * m->m[2][c] + m->m[3][c]);
            sn[c] += w * (n[0] * m->m[0][c] + n[1] * m->m[1][c] + n[2] * m->m[2][c]);
        }
    };
    if (list->type == MV1_TLIST_SKIN4 || list->type == MV1_TLIST_SKIN8) {
        int slots = list->type == MV1_TLIST_SKIN4 ? 4 : 8;
        std::uint8_t bone[8];
        float weight[8];
        if (list->type == MV1_TLIST_SKIN4) {
            MV1ListVertexSkin4 v;
            std::memcpy(&v, in, sizeof v);
            std::memcpy(p, v.position, 12);
            std::memcpy(n, &v.normal, 12);
            std::memcpy(bone, v.bone, 4);
            std::memcpy(weight, v.weight, 16);
        } else {
            MV1ListVertexSkin8 v;
            std::memcpy(&v, in, sizeof v);
            std::memcpy(p, &v.position, 12);
            std::memcpy(n, &v.normal, 12);
            std::memcpy(bone, v.bone, 8);
            std::memcpy(weight, v.weight, 32);
        }
        if (copy != nullptr) {
            std::memcpy(p, copy, 12);
            std::memcpy(n, copy + 3, 12);
        }
        for (int k = 0; k < slots; ++k) {
            if (bone[k] >= list->paletteCount) continue;
            add(matrixOfPlace(list->bonePalette[bone[k]]), weight[k]);
        }
    } else if (list->type == MV1_TLIST_SKINFREE) {
        float head[7];
        std::memcpy(head, in, 28);
        std::memcpy(p, head, 12);
        std::memcpy(n, head + 4, 12);
        if (copy != nullptr) {
            std::memcpy(p, copy, 12);
            std::memcpy(n, copy + 3, 12);
        }
        int room = (list->vertexSize - 28) / 8;
        for (int k = 0; k < room; ++k) {
            MV1PositionWeight pw;
            std::memcpy(&pw, in + 28 + 8 * k, sizeof pw);
            if (pw.bone < 0) break;
            add(matrixOfPlace(pw.bone), pw.weight);
        }
    } else {  // rigid: the frame's world matrix is the world transform
        MV1ListVertexNormal v;
        std::memcpy(&v, in, sizeof v);
        std::memcpy(sp, copy != nullptr ? copy : v.position, 12);
        std::memcpy(sn, copy != nullptr ? copy + 3 : v.normal, 12);
    }
}

namespace {

// Skins the list's vertices into out (drawing layout).
void SkinVertices(const MV1Model* model, const MV1TriangleListBase* list, const float* shaped, std::uint8_t* out) {
    const int stride = MV1DrawVertexSize(list->mesh->uvSetCount);
    for (int i = 0; i < list->vertexCount; ++i) {
        float sp[3], sn[3];
        MV1SkinListVertex(model, list, i, shaped, sp, sn);
        PutDrawVertex(out + static_cast<size_t>(i) * stride, sp, sn, list->mesh, list->meshVertexIndexes[i]);
    }
}

// ---------------------------------------------------------------- textures
// A texture as bound to a stage, with the size of the part the image
// covers and the texture's size (for reading its last texel).
struct StageTexture {
    K_IDirect3DTexture9* texture;
    int usedWidth, usedHeight, width, height;
};

StageTexture GraphTexture(int graph) {
    StageTexture st{nullptr, 1, 1, 1, 1};
    GraphicRecord* g = GetGraphicRecord(graph);
    if (g == nullptr || g->source == nullptr || g->source->tileCount < 1 || g->source->tiles == nullptr) return st;
    const TextureTile& t = g->source->tiles[0];
    st.texture = t.texture;
    if (t.textureWidth > 0 && t.textureHeight > 0) {
        st.width = t.textureWidth;
        st.height = t.textureHeight;
        st.usedWidth = t.usedWidth > 0 && t.usedWidth <= t.textureWidth ? t.usedWidth : t.textureWidth;
        st.usedHeight = t.usedHeight > 0 && t.usedHeight <= t.textureHeight ? t.usedHeight : t.textureHeight;
    }
    return st;
}

// Texture coordinate of the last texel along one side: its far edge when
// the image fills the side and the addressing repeats that texel past the
// edge (clamp, mirror), so that filtering takes that texel alone; else just
// past the texel's centre (by 1/1024 texel: under one filter step, but more
// than the rounding of the interpolated coordinate, which could otherwise
// blend in a little of the texel before it).
float LastTexel(int used, int size, int address) {
    if (used == size && (address == K_D3DTADDRESS_CLAMP || address == K_D3DTADDRESS_MIRROR)) return 1.0f;
    return (static_cast<float>(used) - 0.5f + 1.0f / 1024.0f) / static_cast<float>(size);
}

// A built-in image loaded as a graphic, with (255, 0, 255) as the
// transparent colour while it is made.
Handle LoadBuiltInImage(const std::uint8_t* image, int size) {
    GraphicCreateSettings& s = g_GraphicSettings;
    const std::uint32_t saved = s.transparentColour;
    s.transparentColour = 0xFF00FF;
    Handle h = LoadGraphic(nullptr, image, size, 0);
    s.transparentColour = saved;
    return h;
}
Handle MakeWhiteGraph() { return LoadBuiltInImage(g_MV1WhiteTga, sizeof g_MV1WhiteTga); }
Handle MakeToonRampGraph() { return LoadBuiltInImage(g_MV1ToonRampTga, sizeof g_MV1ToonRampTga); }
// 256 x 8, every pixel the grey level of its x position; made without
// transparent-colour processing, so its black end stays opaque.
Handle MakeGreyRampGraph() {
    RasterImage image{};
    if (CreateXrgb8RasterImage(256, 8, &image) < 0) return -1;
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(image.Pixels) + y * image.Pitch);
        for (int x = 0; x < 256; ++x) row[x] = 0xFF000000u | static_cast<std::uint32_t>(x) * 0x010101u;
    }
    Handle h = CreateModelTextureGraphic(&image, nullptr);
    ReleaseRasterImage(&image);
    return h;
}

// A built-in graphic, made on first use (and again after the graphics were
// deleted under it).
StageTexture BuiltInTexture(Handle* graph, Handle (*make)()) {
    if (*graph == -1 || GetGraphicRecord(*graph) == nullptr) *graph = make();
    return *graph == -1 ? StageTexture{nullptr, 1, 1, 1, 1} : GraphTexture(*graph);
}

// The graphic bound for a model texture: the model's own, else the base's.
StageTexture ModelTexture(const MV1TextureState& ts) {
    return GraphTexture(ts.graphHandle >= 0 ? ts.graphHandle : ts.base->graphHandle);
}

void SetSamplerForTexture(int stage, int addressU, int addressV, int filter) {
    CacheSamplerState(stage, K_D3DSAMP_ADDRESSU, static_cast<std::uint32_t>(addressU));
    CacheSamplerState(stage, K_D3DSAMP_ADDRESSV, static_cast<std::uint32_t>(addressV));
    CacheSamplerState(stage, K_D3DSAMP_ADDRESSW, K_D3DTADDRESS_CLAMP);
    std::uint32_t min = K_D3DTEXF_POINT, mag = K_D3DTEXF_POINT, mip = K_D3DTEXF_NONE;
    if (filter == 1) min = mag = K_D3DTEXF_LINEAR;
    if (filter == 2) {
        min = K_D3DTEXF_ANISOTROPIC;
        mag = K_D3DTEXF_LINEAR;
        mip = K_D3DTEXF_LINEAR;
    }
    CacheSamplerState(stage, K_D3DSAMP_MINFILTER, min);
    CacheSamplerState(stage, K_D3DSAMP_MAGFILTER, mag);
    CacheSamplerState(stage, K_D3DSAMP_MIPFILTER, mip);
}

void StageOps(int stage, std::uint32_t colourOp, std::uint32_t colour1, std::uint32_t colour2, std::uint32_t alphaOp,
              std::uint32_t alpha1, std::uint32_t alpha2) {
    CacheTextureStageState(stage, K_D3DTSS_COLOROP, colourOp);
    CacheTextureStageState(stage, K_D3DTSS_COLORARG1, colour1);
    CacheTextureStageState(stage, K_D3DTSS_COLORARG2, colour2);
    CacheTextureStageState(stage, K_D3DTSS_ALPHAOP, alphaOp);
    CacheTextureStageState(stage, K_D3DTSS_ALPHAARG1, alpha1);
    CacheTextureStageState(stage, K_D3DTSS_ALPHAARG2, alpha2);
    if (g_GraphicsDevice.tempRegister) CacheTextureStageState(stage, K_D3DTSS_RESULTARG, K_D3DTA_CURRENT);
}

// A ramp stage of a toon material. Toon meshes are drawn unlit on this
// path, that is fully lit, so the ramp is read at its lit end, its last
// texel: the stage's coordinate transform maps every vertex there. The
// diffuse ramp multiplies the colour; specular lighting is off for toon
// meshes here, so the specular ramp adds nothing and passes the colour on.
void SetRampStage(K_IDirect3DDevice9* d, const MV1Model* model, int stage, int index, bool diffuse) {
    StageTexture t{nullptr, 1, 1, 1, 1};
    int addressU = K_D3DTADDRESS_CLAMP, addressV = K_D3DTADDRESS_CLAMP, filter = 1;
    if (index >= 0 && index < model->base->textureCount) {
        const MV1TextureState& ts = model->textures[index];
        t = ModelTexture(ts);
        addressU = ts.addressU;
        addressV = ts.addressV;
        filter = ts.base->filter;
    }
    if (t.texture == nullptr) {
        // -2: the grey ramp; -1, and a texture that has no graphic: the ramp image.
        t = index == kMV1ToonRampGrey ? BuiltInTexture(&g_GreyRampGraph, MakeGreyRampGraph)
                                      : BuiltInTexture(&g_ToonRampGraph, MakeToonRampGraph);
        addressU = addressV = K_D3DTADDRESS_CLAMP;
        filter = 1;
    }
    CacheTexture(stage, t.texture);
    SetSamplerForTexture(stage, addressU, addressV, filter);
    CacheTextureStageState(stage, K_D3DTSS_TEXCOORDINDEX, 0);
    if (diffuse)
        StageOps(stage, K_D3DTOP_MODULATE, K_D3DTA_CURRENT, K_D3DTA_TEXTURE, K_D3DTOP_SELECTARG1, K_D3DTA_CURRENT,
                 K_D3DTA_TEXTURE);
    else
        StageOps(stage, K_D3DTOP_SELECTARG1, K_D3DTA_CURRENT, K_D3DTA_TEXTURE, K_D3DTOP_SELECTARG1, K_D3DTA_CURRENT,
                 K_D3DTA_TEXTURE);
    // (u, v, 1) times this matrix is the last texel whatever u and v are.
    K_D3DMATRIX m{};
    m.m[2][0] = LastTexel(t.usedWidth, t.width, addressU);
    m.m[2][1] = LastTexel(t.usedHeight, t.height, addressV);
    d->SetTransform(K_D3DTS_TEXTURE0 + static_cast<std::uint32_t>(stage), &m);
}

// Stage program of a mesh on the fixed-function path: the diffuse texture
// (or the plain one) times the diffuse colour, the ramps of a toon
// material, the blend stage when the texture factor carries a blend
// parameter, the end stage.
void SetMeshStages(K_IDirect3DDevice9* d, const MV1Model* model, const MV1MaterialBase* material, bool toon,
                   int blendMode, std::uint32_t factor) {
    StageTexture texture{nullptr, 1, 1, 1, 1};
    int addressU = K_D3DTADDRESS_WRAP, addressV = K_D3DTADDRESS_WRAP, filter = 2;
    if (material->diffuseLayerCount > 0 && material->diffuseLayers != nullptr) {
        int index = material->diffuseLayers[0].texture;
        if (index >= 0 && index < model->base->textureCount) {
            const MV1TextureState& ts = model->textures[index];
            texture = ModelTexture(ts);
            addressU = ts.addressU;
            addressV = ts.addressV;
            filter = ts.base->filter;
        }
    }
    if (texture.texture == nullptr) {
        texture = BuiltInTexture(&g_WhiteGraph, MakeWhiteGraph);
        addressU = addressV = K_D3DTADDRESS_WRAP;
        filter = 2;
    }
    CacheTexture(0, texture.texture);
    SetSamplerForTexture(0, addressU, addressV, filter);
    CacheTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0);
    StageOps(0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    int stage = 1;
    if (toon) {
        SetRampStage(d, model, stage++, material->diffuseRampTexture, true);
        if (material->type == 1) SetRampStage(d, model, stage++, material->specularRampTexture, false);
    }
    const int rampEnd = stage;
    if (factor != 0xFFFFFFFFu) {
        CacheTexture(stage, nullptr);
        if (blendMode == 11)
            StageOps(stage, K_D3DTOP_BLENDFACTORALPHA, K_D3DTA_CURRENT, K_D3DTA_TFACTOR, K_D3DTOP_SELECTARG1,
                     K_D3DTA_CURRENT, K_D3DTA_TFACTOR);
        else
            StageOps(stage, K_D3DTOP_SELECTARG1, K_D3DTA_CURRENT, K_D3DTA_TFACTOR, K_D3DTOP_MODULATE, K_D3DTA_CURRENT,
                     K_D3DTA_TFACTOR);
        ++stage;
    }
    CacheTexture(stage, nullptr);
    CacheTextureStageState(stage, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
    CacheTextureStageState(stage, K_D3DTSS_ALPHAOP, K_D3DTOP_DISABLE);
    // Texture-coordinate transforms are off (nothing here sets one), but
    // for the ramp stages' lookup.
    for (int s = 0; s < 4; ++s)
        CacheTextureStageState(s, K_D3DTSS_TEXTURETRANSFORMFLAGS, s >= 1 && s < rampEnd ? K_D3DTTFF_COUNT2 : 0);
}

// ---------------------------------------------------------------- blending
struct BlendStates {
    int on;
    int src, dst;  // -1: left as they are
    std::uint32_t op;
};
// The 2D blend modes, for models that take the library's current settings.
const BlendStates k2DBlend[12] = {
    {0, -1, -1, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD},
    {0, -1, -1, K_D3DBLENDOP_ADD},
    {1, -1, -1, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD},
};

void SetModelBlend(int mode) {
    BlendStates b{1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD};
    if (mode == 0) {
        int m = g_DrawSettings.blendMode >= 0 && g_DrawSettings.blendMode < 12 ? g_DrawSettings.blendMode : 0;
        b = k2DBlend[m];
        if (m == 3 && g_GraphicsDevice.nativeBlendOp)
            b = {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_REVSUBTRACT};
    } else if (mode == 2) {
        b = {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD};
    } else if (mode == 4 || mode == 11) {
        b = {1, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD};
    }
    CacheRenderState(K_D3DRS_ALPHABLENDENABLE, b.on ? 1u : 0u);
    if (b.src >= 0) CacheRenderState(K_D3DRS_SRCBLEND, static_cast<std::uint32_t>(b.src));
    if (b.dst >= 0) CacheRenderState(K_D3DRS_DESTBLEND, static_cast<std::uint32_t>(b.dst));
    CacheRenderState(K_D3DRS_BLENDOP, b.op);
}

// ---------------------------------------------------------------- culling
// True when the frame's box lies wholly outside one plane of the view
// volume (the drawing area between the near and far planes).
bool BoxOutsideView(const MV1FrameBase& frame, const Mat4& world) {
    const CameraState& c = g_Camera;
    Mat4 m = Mat4Mul(Mat4Mul(Mat4Mul(world, c.view), c.projection), Mat4Mul(c.cameraViewport, c.areaViewportInverse));
    unsigned outside = 0x3F;
    for (int i = 0; i < 8; ++i) {
        Vec3 p{i & 1 ? frame.boundsMax.x : frame.boundsMin.x, i & 2 ? frame.boundsMax.y : frame.boundsMin.y,
               i & 4 ? frame.boundsMax.z : frame.boundsMin.z};
        Vec3 q;
        float w;
        TransformVec4(&q, &w, &p, 1.0f, &m);
        unsigned bits = 0;
        if (q.x < -w) bits |= 1;
        if (q.x > w) bits |= 2;
        if (q.y < -w) bits |= 4;
        if (q.y > w) bits |= 8;
        if (q.z < 0.0f) bits |= 16;
        if (q.z > w) bits |= 32;
        outside &= bits;
    }
    return outside != 0;
}

// A frame is visible when it and every frame above it are, and the model is.
bool FrameVisible(const MV1Model* model, const MV1FrameState* frame) {
    for (const MV1FrameState* f = frame; f != nullptr; f = f->parent)
        if (!f->visible) return false;
    return model->visible != 0;
}

// ---------------------------------------------------------------- one mesh
const MV1MaterialBase kNoMaterial = {nullptr,
                                     0,
                                     {0, 0, 0, 0},
                                     {1, 1, 1, 1},
                                     {0, 0, 0, 0},
                                     {0, 0, 0, 0},
                                     0.0f,
                                     0,
                                     nullptr,
                                     0,
                                     nullptr,
                                     0,
                                     nullptr,
                                     -1,
                                     -1,
                                     2,
                                     1,
                                     0.0f,
                                     0.0f,
                                     {0, 0, 0, 0},
                                     1,
                                     255};

ColorF Scaled(const ColorF& c, const ColorF& f) { return ColorF{c.r * f.r, c.g * f.g, c.b * f.b, c.a * f.a}; }
K_D3DCOLORVALUE Device(const ColorF& c) { return K_D3DCOLORVALUE{c.r, c.g, c.b, c.a}; }

void DrawMesh(MV1Model* model, const MV1MeshState& ms, const MV1FrameState& fs, bool lit, K_IDirect3DDevice9* d) {
    const MV1MeshBase& mb = *ms.base;
    const MV1MaterialBase* mat = ms.material != nullptr ? ms.material : &kNoMaterial;

    // Material and culling.
    MaterialParam mp;
    mp.diffuse = Device(Scaled(mat->diffuse, ms.colorFactor));
    mp.ambient = Device(Scaled(mat->ambient, ms.colorFactor));
    mp.specular = Device(Scaled(mat->specular, ms.colorFactor));
    mp.emissive = Device(Scaled(mat->emissive, ms.colorFactor));
    mp.power = mat->power;
    SendMaterial(&mp);
    CacheRenderState(K_D3DRS_CULLMODE, mb.backCulling ? K_D3DCULL_CCW : K_D3DCULL_NONE);

    // Blend: the parameter times the opacity is the texture factor's alpha.
    int mode = ms.blendMode >= 0 ? ms.blendMode : mat->blendMode;
    int param = ms.blendParam >= 0 ? ms.blendParam : mat->blendParam;
    float a = static_cast<float>(param) * ms.opacity;
    int alpha = a <= 0.0f ? 0 : a >= 255.0f ? 255 : static_cast<int>(a);
    std::uint32_t factor = alpha >= 255 ? 0xFFFFFFFFu : (static_cast<std::uint32_t>(alpha) << 24) | 0xFFFFFFu;
    CacheRenderState(K_D3DRS_TEXTUREFACTOR, factor);
    SetModelBlend(mode);

    // Lighting, colour sources and specular.
    const bool toon = mat->type == 1 || mat->type == 2;
    CacheRenderState(K_D3DRS_LIGHTING, lit && !toon ? 1u : 0u);
    CacheRenderState(K_D3DRS_DIFFUSEMATERIALSOURCE, K_D3DMCS_MATERIAL);
    CacheRenderState(K_D3DRS_SPECULARMATERIALSOURCE, K_D3DMCS_MATERIAL);
    CacheRenderState(K_D3DRS_AMBIENTMATERIALSOURCE, K_D3DMCS_MATERIAL);
    CacheRenderState(K_D3DRS_EMISSIVEMATERIALSOURCE, K_D3DMCS_MATERIAL);
    bool specular = mb.translucentVertices || mat->specular.r > 0.00001f || mat->specular.g > 0.00001f ||
                    mat->specular.b > 0.00001f;
    if (toon) specular = false;
    CacheRenderState(K_D3DRS_SPECULARENABLE, specular && !g_DrawSettings.specularOff ? 1u : 0u);

    SetMeshStages(d, model, mat, toon, mode, factor);
    CacheVertexShader(nullptr);
    CachePixelShader(nullptr);

    const int uvSets = mb.uvSetCount;
    const int stride = MV1DrawVertexSize(uvSets);
    CacheFVF(MV1DrawFvf(uvSets));
    for (int l = 0; l < mb.triangleListCount; ++l) {
        const MV1TriangleListBase& lb = mb.triangleLists[l];
        MV1TriangleListState& ls = model->lists[&lb - model->base->triangleLists];
        if (lb.vertexCount <= 0 || lb.indexCount < 3) continue;
        const MV1DeviceBuffer* buffer = lb.deviceBuffer;
        // A shaped mesh is drawn from the model's own vertex copy.
        if (lb.type == MV1_TLIST_NORMAL && ms.shapeVertices == nullptr && buffer != nullptr &&
            buffer->vertexBuffer != nullptr && buffer->indexBuffer != nullptr && buffer->vertexStride == stride) {
            LoadWorldMatrix(&fs.worldMatrix);
            d->SetStreamSource(0, buffer->vertexBuffer, 0, static_cast<std::uint32_t>(stride));
            d->SetIndices(buffer->indexBuffer);
            d->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, lb.baseVertex, 0, static_cast<std::uint32_t>(lb.vertexCount),
                                    static_cast<std::uint32_t>(lb.firstIndex),
                                    static_cast<std::uint32_t>(lb.indexCount / 3));
            continue;
        }
        // Skinned lists, the rigid lists of a shaped mesh (and a rigid list
        // without a shared buffer) go through the model's work area.
        std::uint8_t* work = ls.skinWork;
        std::uint8_t* own = nullptr;
        if (work == nullptr || stride > 64) {
            own = static_cast<std::uint8_t*>(MEM_ALLOC(lb.vertexCount * stride));
            if (own == nullptr) continue;
            work = own;
        }
        SkinVertices(model, &lb, ms.shapeVertices, work);
        LoadWorldMatrix(lb.type == MV1_TLIST_NORMAL ? &fs.worldMatrix : &IdentityMat4);
        d->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, static_cast<std::uint32_t>(lb.vertexCount),
                                  static_cast<std::uint32_t>(lb.indexCount / 3), lb.indexes, K_D3DFMT_INDEX16, work,
                                  static_cast<std::uint32_t>(stride));
        if (own != nullptr) MemFree(own);
    }
}

}  // namespace

// Shaped meshes: every mesh copy of the model starts again from the base
// positions and normals of its frame, then every shape of weight at least
// kShapeWeightMin adds its weighted offsets. All shapes are added again,
// not only those of the frames whose weights moved, since the copies were
// just reset to the base geometry.
void MV1RefreshShapes(MV1Model* model) {
    model->refreshVertices = 0;
    const MV1ModelBase* base = model->base;
    for (int m = 0; m < base->meshCount; ++m) {
        float* copy = model->meshes[m].shapeVertices;
        if (copy == nullptr) continue;
        const MV1MeshBase& mb = base->meshes[m];
        const MV1FrameBase& fb = *mb.frame;
        for (int v = 0; v < mb.vertexCount; ++v, copy += kMV1ShapeVertexFloats) {
            std::int32_t index[2];  // position and normal index of the mesh vertex
            std::memcpy(index, mb.vertices + static_cast<size_t>(v) * mb.vertexStride, sizeof index);
            Vec3 p{0, 0, 0}, n{0, 0, 0};
            if (index[0] >= 0 && index[0] < fb.positionCount)
                std::memcpy(&p, fb.positions + static_cast<size_t>(index[0]) * fb.positionStride, sizeof p);
            if (index[1] >= 0 && index[1] < fb.normalCount) n = fb.normals[index[1]].normal;
            copy[0] = p.x, copy[1] = p.y, copy[2] = p.z;
            copy[3] = n.x, copy[4] = n.y, copy[5] = n.z;
        }
    }
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameState& fs = model->frames[f];
        fs.shapeChanged = 0;
        for (int s = 0; s < fs.shapeCount && s < fs.base->shapeCount; ++s) {
            const float w = fs.shapeWeights[s];
            if (!(w >= kShapeWeightMin)) continue;
            const MV1ShapeBase& shape = fs.base->shapes[s];
            for (int k = 0; k < shape.meshCount; ++k) {
                const MV1ShapeMeshBase& sm = shape.meshes[k];
                if (sm.mesh == nullptr) continue;
                const int m = static_cast<int>(sm.mesh - base->meshes);
                if (m < 0 || m >= base->meshCount || model->meshes[m].shapeVertices == nullptr) continue;
                float* copy = model->meshes[m].shapeVertices;
                for (int i = 0; i < sm.vertexCount; ++i) {
                    const MV1ShapeVertexBase& sv = sm.vertices[i];
                    if (sv.vertex < 0 || sv.vertex >= sm.mesh->vertexCount) continue;
                    float* c = copy + static_cast<size_t>(sv.vertex) * kMV1ShapeVertexFloats;
                    c[0] += w * sv.position.x, c[1] += w * sv.position.y, c[2] += w * sv.position.z;
                    c[3] += w * sv.normal.x, c[4] += w * sv.normal.y, c[5] += w * sv.normal.z;
                }
            }
        }
    }
}

namespace {

// Frame state and place in its frame of a base-wide shape index, or null.
MV1FrameState* ShapeSlot(MV1Model* model, int shapeIndex, int* place) {
    const MV1ModelBase* base = model->base;
    if (shapeIndex < 0 || shapeIndex >= base->shapeCount) return nullptr;
    const MV1ShapeBase& shape = base->shapes[shapeIndex];
    if (shape.frame == nullptr) return nullptr;
    MV1FrameState& fs = model->frames[shape.frame->index];
    int s = static_cast<int>(&shape - shape.frame->shapes);
    if (fs.shapeWeights == nullptr || s < 0 || s >= fs.shapeCount) return nullptr;
    *place = s;
    return &fs;
}

// A frame whose meshes carry shapes is drawn whatever its box says: the
// shapes may move its vertices out of the box of the base geometry.
bool FrameHasShapedMeshes(const MV1Model* model, const MV1FrameBase& frame) {
    for (int m = 0; m < frame.meshCount; ++m)
        if (model->meshes[&frame.meshes[m] - model->base->meshes].shapeVertices != nullptr) return true;
    return false;
}

}  // namespace

// ================================================================ public
int MV1DeviceVertexStride(const MV1TriangleListBase* list) {
    return list->type == MV1_TLIST_NORMAL ? MV1DrawVertexSize(list->mesh->uvSetCount) : list->vertexSize;
}

void MV1WriteDeviceVertices(const MV1TriangleListBase* list, void* out) {
    auto* dst = static_cast<std::uint8_t*>(out);
    if (list->type != MV1_TLIST_NORMAL) {
        std::memcpy(dst, list->vertexData, static_cast<size_t>(list->vertexCount) * list->vertexSize);
        return;
    }
    const int stride = MV1DrawVertexSize(list->mesh->uvSetCount);
    for (int i = 0; i < list->vertexCount; ++i) {
        MV1ListVertexNormal v;
        std::memcpy(&v, list->vertexData + static_cast<size_t>(i) * list->vertexSize, sizeof v);
        PutDrawVertex(dst + static_cast<size_t>(i) * stride, v.position, v.normal, list->mesh,
                      list->meshVertexIndexes[i]);
    }
}

void MV1ReleaseDrawResources() {
    for (Handle* graph : {&g_WhiteGraph, &g_ToonRampGraph, &g_GreyRampGraph}) {
        if (*graph != -1 && GetGraphicRecord(*graph) != nullptr) DeleteGraphic(*graph);
        *graph = -1;
    }
}

int MV1SetShapeWeight(int modelHandle, int shapeIndex, float weight) {
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    int place = 0;
    MV1FrameState* fs = ShapeSlot(model, shapeIndex, &place);
    if (fs == nullptr) return -1;
    if (fs->shapeWeights[place] == weight) return 0;
    fs->shapeWeights[place] = weight;
    fs->shapeChanged = 1;
    model->refreshVertices = 1;
    return 0;
}

float MV1GetShapeWeight(int modelHandle, int shapeIndex) {
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1.0f;
    int place = 0;
    MV1FrameState* fs = ShapeSlot(model, shapeIndex, &place);
    return fs != nullptr ? fs->shapeWeights[place] : -1.0f;
}

int MV1DrawModel(int modelHandle) {
    ApiCallScope scope;
    if (!g_MV1.initialised) return -1;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    if (!model->visible) return 0;
    if (!model->matrixValid) MV1RefreshMatrices(model);
    MV1ModelBase* base = model->base;
    if (base->hasShapes && model->refreshVertices) MV1RefreshShapes(model);
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (d == nullptr) return 0;

    // Model-wide states.
    FlushDrawBatch();
    UpdateCombinedMatrices();
    BeginSceneIfNeeded();
    CacheRenderState(K_D3DRS_ZENABLE, model->depthTest == 1 ? K_D3DZB_TRUE : K_D3DZB_FALSE);
    CacheRenderState(K_D3DRS_ZWRITEENABLE, model->depthWrite ? 1u : 0u);
    CacheRenderState(K_D3DRS_ZFUNC, static_cast<std::uint32_t>(model->depthFunc));
    CacheRenderState(K_D3DRS_DEPTHBIAS, static_cast<std::uint32_t>(model->depthBias));
    CacheRenderState(K_D3DRS_FILLMODE, model->wireframe == 1 ? K_D3DFILL_WIREFRAME : K_D3DFILL_SOLID);
    for (int s = 0; s < 3; ++s) CacheSamplerState(s, K_D3DSAMP_MIPFILTER, static_cast<std::uint32_t>(model->mipFilter));
    CacheRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_GOURAUD);
    // A scaled model keeps unit normals, so that its lighting does not
    // follow the scale.
    CacheRenderState(K_D3DRS_NORMALIZENORMALS, 1);
    // Texels of alpha 0 leave colour and depth alone.
    CacheRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    CacheRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
    CacheRenderState(K_D3DRS_ALPHAREF, 0);
    const bool lit = !g_Lights.lightingOff;
    if (lit) RefreshLights();
    else CacheRenderState(K_D3DRS_LIGHTING, 0);
    ForgetCachedBindings();

    for (int f = 0; f < base->frameCount; ++f) {
        const MV1FrameBase& fb = base->frames[f];
        if (fb.meshCount <= 0 || fb.meshes == nullptr) continue;
        const MV1FrameState& fs = model->frames[f];
        if (!FrameVisible(model, &fs)) continue;
        if (fb.hasBounds && !fb.hasSkinnedMeshes && !FrameHasShapedMeshes(model, fb) &&
            BoxOutsideView(fb, fs.worldMatrix))
            continue;
        for (int m = 0; m < fb.meshCount; ++m) {
            const MV1MeshState& ms = model->meshes[&fb.meshes[m] - base->meshes];
            if (ms.visible) DrawMesh(model, ms, fs, lit, d);
        }
    }

    // The next 2D call sets its own texture and stage program again; the
    // addressing it does not send per call goes back to its settings here.
    CacheSamplerState(0, K_D3DSAMP_ADDRESSU, static_cast<std::uint32_t>(g_DrawSettings.addressU));
    CacheSamplerState(0, K_D3DSAMP_ADDRESSV, static_cast<std::uint32_t>(g_DrawSettings.addressV));
    CacheSamplerState(0, K_D3DSAMP_ADDRESSW, static_cast<std::uint32_t>(g_DrawSettings.addressW));
    for (int s = 1; s < 4; ++s) CacheTextureStageState(s, K_D3DTSS_TEXTURETRANSFORMFLAGS, 0);
    g_DrawSettings.boundTexture = nullptr;
    g_DrawSettings.textureDirty = 1;
    g_DrawSettings.blendDirty = 1;
    return 0;
}
