// Model drawing on the fixed-function pipeline: the model-wide states, frame
// culling by bounding box, per-mesh material, blend, lighting and texture
// stages, type 0 lists from the shared device buffers and the skinned types
// skinned on the processor and drawn from the model's work area.
#include <cstring>

#include "graphics/graphics.h"
#include "model/model.h"

// 8 x 8, 32 bits, run-length coded: one run of 8 white pixels per row, and
// the TGA 2.0 footer.
const std::uint8_t g_MV1WhiteTga[84] = {
    0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 32, 8,  // header
    0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF,
    0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF, 0x87, 0xFF, 0xFF, 0xFF, 0xFF,
    0, 0, 0, 0, 0, 0, 0, 0,  // no extension or developer area
    'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0,
};

namespace {

Handle g_WhiteGraph = -1;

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

// Skins the list's vertices with the model's skin matrices into out (drawing
// layout, world space).
void SkinVertices(const MV1Model* model, const MV1TriangleListBase* list, std::uint8_t* out) {
    const MV1MeshBase* mesh = list->mesh;
    const MV1FrameBase* frame = mesh->frame;
    const int stride = MV1DrawVertexSize(mesh->uvSetCount);
    auto matrixOfPlace = [&](int place) -> const Mat4* {
        if (place < 0 || place >= frame->skinBoneCount) return nullptr;
        int record = frame->skinBones[place];
        if (record < 0 || record >= model->base->skinBoneCount) return nullptr;
        return &model->skinMatrices[record];
    };
    for (int i = 0; i < list->vertexCount; ++i) {
        const std::uint8_t* in = list->vertexData + static_cast<size_t>(i) * list->vertexSize;
        float p[3], n[3];
        float sp[3] = {0, 0, 0}, sn[3] = {0, 0, 0};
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
            for (int k = 0; k < slots; ++k) {
                if (bone[k] >= list->paletteCount) continue;
                add(matrixOfPlace(list->bonePalette[bone[k]]), weight[k]);
            }
        } else if (list->type == MV1_TLIST_SKINFREE) {
            float head[7];
            std::memcpy(head, in, 28);
            std::memcpy(p, head, 12);
            std::memcpy(n, head + 4, 12);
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
            std::memcpy(sp, v.position, 12);
            std::memcpy(sn, v.normal, 12);
        }
        PutDrawVertex(out + static_cast<size_t>(i) * stride, sp, sn, mesh, list->meshVertexIndexes[i]);
    }
}

// ---------------------------------------------------------------- textures
K_IDirect3DTexture9* GraphTexture(int graph) {
    GraphicRecord* g = GetGraphicRecord(graph);
    if (g == nullptr || g->source == nullptr || g->source->tileCount < 1 || g->source->tiles == nullptr) return nullptr;
    return g->source->tiles[0].texture;
}

// The plain texture of untextured materials, made on first use (and again
// after the graphics were deleted under it).
K_IDirect3DTexture9* WhiteTexture() {
    if (g_WhiteGraph == -1 || GetGraphicRecord(g_WhiteGraph) == nullptr) {
        GraphicCreateSettings& s = g_GraphicSettings;
        const std::uint32_t saved = s.transparentColour;
        s.transparentColour = 0xFF00FF;
        g_WhiteGraph = LoadGraphic(nullptr, g_MV1WhiteTga, sizeof g_MV1WhiteTga, 0);
        s.transparentColour = saved;
    }
    return g_WhiteGraph == -1 ? nullptr : GraphTexture(g_WhiteGraph);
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

// Stage program of a type 0 material on the fixed-function path: the
// diffuse texture (or the plain one) times the diffuse colour, the blend
// stage when the texture factor carries a blend parameter, the end stage.
void SetMeshStages(const MV1Model* model, const MV1MaterialBase* material, int blendMode, std::uint32_t factor) {
    K_IDirect3DTexture9* texture = nullptr;
    int addressU = K_D3DTADDRESS_WRAP, addressV = K_D3DTADDRESS_WRAP, filter = 2;
    if (material->diffuseLayerCount > 0 && material->diffuseLayers != nullptr) {
        int index = material->diffuseLayers[0].texture;
        if (index >= 0 && index < model->base->textureCount) {
            const MV1TextureState& ts = model->textures[index];
            int graph = ts.graphHandle >= 0 ? ts.graphHandle : ts.base->graphHandle;
            texture = GraphTexture(graph);
            addressU = ts.addressU;
            addressV = ts.addressV;
            filter = ts.base->filter;
        }
    }
    if (texture == nullptr) {
        texture = WhiteTexture();
        addressU = addressV = K_D3DTADDRESS_WRAP;
        filter = 2;
    }
    CacheTexture(0, texture);
    SetSamplerForTexture(0, addressU, addressV, filter);
    CacheTextureStageState(0, K_D3DTSS_TEXCOORDINDEX, 0);
    StageOps(0, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE, K_D3DTA_DIFFUSE, K_D3DTOP_MODULATE, K_D3DTA_TEXTURE,
             K_D3DTA_DIFFUSE);
    int stage = 1;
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
    // Texture-coordinate transforms are off: nothing here sets one.
    for (int s = 0; s < 4; ++s) CacheTextureStageState(s, K_D3DTSS_TEXTURETRANSFORMFLAGS, 0);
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
        if (m == 3 && g_GraphicsDevice.nativeBlendOp) b = {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_REVSUBTRACT};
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
const MV1MaterialBase kNoMaterial = {nullptr, 0, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f,
                                     0, nullptr, 0, nullptr, 0, nullptr, -1, -1, 2, 1, 0.0f, 0.0f, {0, 0, 0, 0},
                                     1, 255};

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

    SetMeshStages(model, mat, mode, factor);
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
        if (lb.type == MV1_TLIST_NORMAL && buffer != nullptr && buffer->vertexBuffer != nullptr &&
            buffer->indexBuffer != nullptr && buffer->vertexStride == stride) {
            LoadWorldMatrix(&fs.worldMatrix);
            d->SetStreamSource(0, buffer->vertexBuffer, 0, static_cast<std::uint32_t>(stride));
            d->SetIndices(buffer->indexBuffer);
            d->DrawIndexedPrimitive(K_D3DPT_TRIANGLELIST, lb.baseVertex, 0, static_cast<std::uint32_t>(lb.vertexCount),
                                    static_cast<std::uint32_t>(lb.firstIndex),
                                    static_cast<std::uint32_t>(lb.indexCount / 3));
            continue;
        }
        // Skinned lists (and a rigid list without a shared buffer) go
        // through the model's work area.
        std::uint8_t* work = lb.type != MV1_TLIST_NORMAL ? ls.skinWork : nullptr;
        std::uint8_t* own = nullptr;
        if (work == nullptr || stride > 64) {
            own = static_cast<std::uint8_t*>(MemAlloc(lb.vertexCount * stride, "", 0));
            if (own == nullptr) continue;
            work = own;
        }
        SkinVertices(model, &lb, work);
        LoadWorldMatrix(lb.type == MV1_TLIST_NORMAL ? &fs.worldMatrix : &IdentityMat4);
        d->DrawIndexedPrimitiveUP(K_D3DPT_TRIANGLELIST, 0, static_cast<std::uint32_t>(lb.vertexCount),
                                  static_cast<std::uint32_t>(lb.indexCount / 3), lb.indexes, K_D3DFMT_INDEX16, work,
                                  static_cast<std::uint32_t>(stride));
        if (own != nullptr) MemFree(own);
    }
}

// Shaped meshes: the model keeps no vertex copy of its own, and nothing in
// this system moves a shape weight, so the base geometry is what is drawn.
void RefreshShapes(MV1Model* model) { model->refreshVertices = 0; }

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
        PutDrawVertex(dst + static_cast<size_t>(i) * stride, v.position, v.normal, list->mesh, list->meshVertexIndexes[i]);
    }
}

void MV1ReleaseDrawResources() {
    if (g_WhiteGraph != -1 && GetGraphicRecord(g_WhiteGraph) != nullptr) DeleteGraphic(g_WhiteGraph);
    g_WhiteGraph = -1;
}

int MV1DrawModel(int modelHandle) {
    if (!g_MV1.initialised) return -1;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    if (!model->visible) return 0;
    if (!model->matrixValid) MV1RefreshMatrices(model);
    MV1ModelBase* base = model->base;
    if (base->hasShapes && model->refreshVertices) RefreshShapes(model);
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
        if (fb.hasBounds && !fb.hasSkinnedMeshes && BoxOutsideView(fb, fs.worldMatrix)) continue;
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
    g_DrawSettings.boundTexture = nullptr;
    g_DrawSettings.textureDirty = 1;
    g_DrawSettings.blendDirty = 1;
    return 0;
}
