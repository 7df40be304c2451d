// Render state cache, the vertex batch and the drawing settings on top of
// them: blend modes and their texture-stage programs, brightness, filters,
// Z settings, the drawing area, the target screen, clearing and presenting.
#include <cstring>

#include "graphics/graphics.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"
#include "window/window.h"

DrawBatch g_DrawBatch = {};
DrawSettings g_DrawSettings = {};
// Non-zero makes the Cache functions send a value even when it equals the remembered one.
int g_StateCacheForce = 0;

// This table and the two below share one index, the vertex type, and must keep the same order.
const uint32_t kVertexFvf[VERTEX_TYPE_COUNT] = {
    K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE,
    K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1,
    K_D3DFVF_XYZRHW | K_D3DFVF_DIFFUSE | K_D3DFVF_SPECULAR | K_D3DFVF_TEX2,
    K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE,
    K_D3DFVF_XYZ | K_D3DFVF_DIFFUSE | K_D3DFVF_TEX1,
};
// Bytes per vertex, following from the formats above: position with rhw 16 plus colour 4 is 20, a
// texture coordinate pair adds 8, and the two-texture type adds specular 4 and a second pair to
// reach 40.
const int kVertexStride[VERTEX_TYPE_COUNT] = {20, 28, 40, 16, 24};
// Each capacity keeps its buffer within 65536 bytes: 2340 * 28 = 65520 and 4096 * 16 = 65536.
const int kVertexCapacity[VERTEX_TYPE_COUNT] = {3225, 2340, 1638, 4096, 2730};

// Vertices are written through these structs but stepped over by kVertexStride, so a padded or
// changed struct has to stop the build.
static_assert(sizeof(Vertex2D) == 20 && sizeof(Vertex2DTex) == 28 && sizeof(Vertex2DTex2) == 40 &&
              sizeof(Vertex3D) == 16 && sizeof(Vertex3DTex) == 24);

namespace {

// ---------------------------------------------------------------- state cache
struct StateCache {
    // A stored value counts only when its known flag is set. Until then the first call goes to the
    // device whatever the value is, since the device's own state is not assumed.
    uint32_t rs[K_D3DRS_COUNT];
    uint8_t rsKnown[K_D3DRS_COUNT];
    uint32_t tss[8][K_D3DTSS_COUNT];
    uint8_t tssKnown[8][K_D3DTSS_COUNT];
    uint32_t samp[16][K_D3DSAMP_COUNT];
    uint8_t sampKnown[16][K_D3DSAMP_COUNT];
    K_IDirect3DBaseTexture9* texture[8];
    uint8_t textureKnown[8];
    uint32_t fvf;
    uint8_t fvfKnown;
    K_IDirect3DVertexShader9* vs;
    K_IDirect3DPixelShader9* ps;
    // Bit 1 stands for the vertex shader and bit 2 for the pixel shader.
    uint8_t shadersKnown;
};
StateCache g_Cache = {};

uintptr_t g_FrontTimerId = 0;
constexpr uintptr_t kFrontTimerId = 0x7FFF;

// Can be null; the functions below then return without touching the device or the cache.
K_IDirect3DDevice9* Dev() { return GraphicsDeviceObject(); }

// ---------------------------------------------------------------- blend mode table
struct BlendRow {
    // Alpha blending on or off for the mode. Rows with on = 0 can still blend, when a graphic's
    // alpha channel asks for it in ApplyBlendState.
    int on;
    int src, dst;  // -1: left as they are
    int op;
    // Selects the group of stage templates: 2 uses the complement of the texture colour, 1 adds a
    // stage that fades the colour to the texture factor, and 0 is plain.
    int kind;
};
// Indexed by blend mode. Row 3 inverts the target when white is drawn, which InvertRect depends
// on; ApplyBlendState replaces that row by a true subtraction on devices with the blend operation.
const BlendRow kBlendRows[12] = {
    {0, -1, -1, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD, 0},
    {0, -1, -1, K_D3DBLENDOP_ADD, 0},
    {1, -1, -1, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_ONE, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_INVDESTCOLOR, K_D3DBLEND_ZERO, K_D3DBLENDOP_ADD, 0},
    {1, K_D3DBLEND_SRCALPHA, K_D3DBLEND_INVSRCALPHA, K_D3DBLENDOP_ADD, 2},
    {1, K_D3DBLEND_ZERO, K_D3DBLEND_SRCCOLOR, K_D3DBLENDOP_ADD, 1},
};

// ---------------------------------------------------------------- stage templates
constexpr int16_t D = K_D3DTA_DIFFUSE, T = K_D3DTA_TEXTURE, F = K_D3DTA_TFACTOR, C = K_D3DTA_CURRENT,
                  S = K_D3DTA_SPECULAR, TC = K_D3DTA_TEXTURE | K_D3DTA_COMPLEMENT;
// With BCA a stage mixes its first argument over its second by the current alpha: arg1 * a + arg2
// * (1 - a).
constexpr int16_t SEL1 = K_D3DTOP_SELECTARG1, SEL2 = K_D3DTOP_SELECTARG2, MOD = K_D3DTOP_MODULATE, ADD = K_D3DTOP_ADD,
                  BCA = K_D3DTOP_BLENDCURRENTALPHA;

// The alpha arguments and operation come before those for colour, so the calls below read in that
// order.
StageEntry Stage(int coord, int16_t aa1, int16_t aa2, int16_t aop, int16_t ca1, int16_t ca2, int16_t cop) {
    return StageEntry{coord, 0, aa1, aa2, aop, ca1, ca2, cop};
}

StageTemplate g_Templates[STAGE_TEMPLATE_COUNT];
StageTemplate g_Untextured;
// GetStageTemplate, ApplyBlendState and SetInitialRenderState check this flag and build the tables
// on first use.
bool g_TemplatesBuilt = false;

void BuildTemplates() {
    for (int kind = 0; kind < 3; ++kind)
        for (int ci = 0; ci < 4; ++ci)
            for (int ap = 0; ap < 2; ++ap)
                for (int am = 0; am < 3; ++am) {
                    // The table is flat, and ApplyBlendState computes the same index. kind 2, ci
                    // 1, ap 1, am 2 gives ((2 * 4 + 1) * 2 + 1) * 3 + 2 = 59. A change to one loop
                    // range needs the same change there.
                    StageTemplate& t = g_Templates[((kind * 4 + ci) * 2 + ap) * 3 + am];
                    std::memset(&t, 0, sizeof t);
                    int16_t tex = kind == 2 ? TC : T;    // the graphic's colour source
                    // The zeroed entry stays with a count of 0, so ApplyBlendState ends the
                    // program at stage 0.
                    if (kind == 1 && ci >= 2) continue;  // no stages
                    if (ci < 2) {
                        // One stage on coordinate set 0.
                        int16_t cop = ci == 0 ? SEL1 : MOD;
                        StageEntry e;
                        // The alpha source: am 0 takes the vertex alpha alone. Otherwise ap 0
                        // takes the texture alpha alone and ap 1 multiplies both, which is how the
                        // blend parameter reaches a graphic with transparency.
                        if (am == 0) e = Stage(0, T, D, SEL2, tex, D, cop);
                        else if (ap == 0) e = Stage(0, T, D, SEL1, tex, D, cop);
                        else e = Stage(0, T, D, MOD, tex, D, cop);
                        t.stage[t.count++] = e;
                        // Fades the result to the texture factor's colour as alpha falls.
                        // ApplyBlendState keeps the colour part of that factor white, so alpha 0
                        // ends in white, which changes nothing in a multiplying mode.
                        if (kind == 1) t.stage[t.count++] = Stage(1, C, D, SEL1, C, F, BCA);
                    } else {
                        // Blend texture on stage 0, the graphic on coordinate set 1.
                        int16_t gop = ci == 2 ? SEL1 : MOD;
                        // Stage 0 adds the factor's alpha to the blend texture's alpha and passes
                        // the vertex colour on. The following stages multiply this sum with the
                        // graphic's alpha, the vertex alpha or the specular alpha, as ap and am
                        // ask. Coordinate set 1 and the specular colour exist only in the
                        // VERTEX_2D_TEX2 format of the tables above.
                        t.stage[t.count++] = Stage(0, T, F, ADD, T, D, SEL2);
                        if (ap == 0 && am == 0) {
                            t.stage[t.count++] = Stage(1, C, D, MOD, tex, D, gop);
                        } else if (ap == 0 && am == 1) {
                            t.stage[t.count++] = Stage(1, S, C, MOD, C, D, SEL1);
                            t.stage[t.count++] = Stage(1, T, C, MOD, tex, D, gop);
                        } else if (ap == 0 && am == 2) {
                            t.stage[t.count++] = Stage(1, T, C, MOD, tex, D, gop);
                        } else if (ap == 1 && am == 0) {
                            t.stage[t.count++] = Stage(1, D, C, MOD, tex, D, gop);
                        } else if (ap == 1 && am == 1) {
                            t.stage[t.count++] = Stage(1, S, C, MOD, C, D, SEL1);
                            t.stage[t.count++] = Stage(1, T, C, MOD, tex, D, gop);
                            // Uses no texture in its arguments; it just multiplies the vertex
                            // alpha in and hands the colour on.
                            t.stage[t.count++] = Stage(0, D, C, MOD, C, D, SEL1);
                        } else {
                            t.stage[t.count++] = Stage(1, T, C, MOD, tex, D, gop);
                            t.stage[t.count++] = Stage(1, D, C, MOD, C, D, SEL1);
                        }
                    }
                }
    std::memset(&g_Untextured, 0, sizeof g_Untextured);
    g_Untextured.count = 1;
    // Both channels select the vertex colour, so untextured drawing shows exactly what
    // MakeVertexColour packed.
    g_Untextured.stage[0] = Stage(0, D, C, SEL1, D, C, SEL1);
    g_TemplatesBuilt = true;
}

// ---------------------------------------------------------------- helpers
void ApplyFilterToSampler(int s) {
    const DrawSettings& ds = g_DrawSettings;
    // Point sampling is the default. Mode 1 smooths within one level and uses no mipmaps, while
    // mode 2 also blends between levels. The calls go through the cache, so repeating them with
    // the same settings sends nothing.
    uint32_t mag = K_D3DTEXF_POINT, min = K_D3DTEXF_POINT, mip = K_D3DTEXF_NONE;
    if (ds.filterMode == 1) mag = min = K_D3DTEXF_LINEAR;
    if (ds.filterMode == 2) {
        mag = K_D3DTEXF_LINEAR;
        min = K_D3DTEXF_ANISOTROPIC;
        mip = K_D3DTEXF_LINEAR;
    }
    CacheSamplerState(s, K_D3DSAMP_MAGFILTER, mag);
    CacheSamplerState(s, K_D3DSAMP_MINFILTER, min);
    CacheSamplerState(s, K_D3DSAMP_MIPFILTER, mip);
    CacheSamplerState(s, K_D3DSAMP_MAXANISOTROPY, static_cast<uint32_t>(ds.maxAnisotropy));
}

int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

bool Is3DType(int type) { return type == VERTEX_3D || type == VERTEX_3D_TEX; }

}  // namespace

// Room for n vertices of a type and primitive in the batch.
uint8_t* BatchReserve(int type, uint32_t prim, int n) {
    // The returned space belongs to the batch at once, as the count goes up before the caller has
    // written. The caller must fill all n vertices before anything that can flush, such as a state
    // change. n itself has to fit the type's buffer, since an empty batch is not checked for room.
    DrawBatch& b = g_DrawBatch;
    // A batch holds one vertex type and one primitive type. A pending 3D batch goes out before the
    // next reservation even when the types match. The comparison with >= means a batch stays below
    // its capacity: with 6 vertices per quad and room for 2340, at most 389 quads are collected.
    if (b.count > 0 &&
        (b.is3D || b.vertexType != type || b.primitiveType != prim || b.count + n >= kVertexCapacity[type]))
        FlushDrawBatch();
    if (b.count == 0) {
        b.vertexType = type;
        b.is3D = Is3DType(type) ? 1 : 0;
        b.primitiveType = prim;
        b.write = b.buffers[type];
    }
    uint8_t* p = b.write;
    b.write += static_cast<size_t>(n) * kVertexStride[type];
    b.count += n;
    return p;
}

K_IDirect3DSurface9* TargetSurface() {
    GraphicsDevice& g = g_GraphicsDevice;
    const DrawSettings& ds = g_DrawSettings;
    // Drawing to a graphic uses the surface of its first tile. The front and back targets share
    // one surface, as does a handle that no longer resolves.
    if (ds.target != SCREEN_BACK && ds.target != SCREEN_FRONT) {
        GraphicRecord* gr = GetGraphicRecord(ds.target);
        if (gr && gr->source && gr->source->tileCount > 0) return gr->source->tiles[0].surface;
    }
    return g.screenTarget ? g.screenTarget : g.backBuffer;
}

namespace {

// Zero or negative when there are too few vertices, for example -1 for a fan or strip of one.
// FlushDrawBatch tests for that before drawing.
int PrimitiveCount(uint32_t prim, int n) {
    switch (prim) {
    case K_D3DPT_POINTLIST: return n;
    case K_D3DPT_LINELIST: return n / 2;
    case K_D3DPT_LINESTRIP: return n - 1;
    case K_D3DPT_TRIANGLELIST: return n / 3;
    default: return n - 2;
    }
}

void SetDeviceViewport(int x1, int y1, int x2, int y2) {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return;
    K_D3DVIEWPORT9 vp{static_cast<uint32_t>(x1),
                      static_cast<uint32_t>(y1),
                      static_cast<uint32_t>(x2 - x1),
                      static_cast<uint32_t>(y2 - y1),
                      0.0f,
                      1.0f};
    d->SetViewport(&vp);
}

void TargetSize(int target, int* w, int* h) {
    // A handle without a record falls through to the size of the screen.
    if (target != SCREEN_BACK && target != SCREEN_FRONT) {
        GraphicRecord* gr = GetGraphicRecord(target);
        if (gr) {
            *w = gr->width;
            *h = gr->height;
            return;
        }
    }
    QueryScreenSize(w, h);
}

void FrontScreenTimer(K_HWND, uint32_t, uintptr_t, uint32_t) {
    // The timer ends itself as soon as the front screen is no longer the target or the library has
    // stopped, so a target switch need not cancel it.
    if (g_DrawSettings.target != SCREEN_FRONT || !g_GraphicsDevice.started) {
        K_KillTimer(g_Window.hwnd, g_FrontTimerId);
        g_DrawSettings.frontTimerArmed = 0;
        return;
    }
    PresentScreen(nullptr);
    // Set again after each present with the same id, which replaces the running timer and counts
    // the 32 ms from here.
    g_FrontTimerId = K_SetTimer(g_Window.hwnd, g_FrontTimerId ? g_FrontTimerId : kFrontTimerId, 32, &FrontScreenTimer);
}

}  // namespace

void StopFrontScreenTimer() {
    // Clearing the id as well lets a later start begin from kFrontTimerId.
    if (g_DrawSettings.frontTimerArmed) K_KillTimer(g_Window.hwnd, g_FrontTimerId);
    g_DrawSettings.frontTimerArmed = 0;
    g_FrontTimerId = 0;
}

// ================================================================ state cache
void ResetStateCache() {
    // For a device whose state can no longer be assumed: with the known flags gone, the next call
    // for each state is sent. Vertices still in the batch are dropped, not drawn. With
    // samplersInUse at 0, ApplyBlendState sends the filters again.
    std::memset(&g_Cache, 0, sizeof g_Cache);
    g_DrawSettings.boundTexture = nullptr;
    g_DrawSettings.samplersInUse = 0;
    g_DrawBatch.count = 0;
}

void ForgetCachedBindings() {
    g_Cache.shadersKnown = 0;
    std::memset(g_Cache.textureKnown, 0, sizeof g_Cache.textureKnown);
    g_DrawSettings.boundTexture = nullptr;
    // Needed beside the null pointer, because binding null would otherwise look like no change to
    // BindTexture.
    g_DrawSettings.textureDirty = 1;
}

// The result is 64 bits wide so that -1 for "not known" cannot be mistaken for a state value of
// 0xFFFFFFFF.
int64_t CachedRenderState(uint32_t state) {
    if (state >= K_D3DRS_COUNT || !g_Cache.rsKnown[state]) return -1;
    return g_Cache.rs[state];
}

int CacheRenderState(uint32_t state, uint32_t value) {
    K_IDirect3DDevice9* d = Dev();
    if (!d || state >= K_D3DRS_COUNT) return -1;
    if (!g_StateCacheForce && g_Cache.rsKnown[state] && g_Cache.rs[state] == value) return 0;
    // The batched vertices were collected under the old value, so they have to be drawn before it
    // changes. The other Cache functions keep the same order: compare, flush, remember, send.
    FlushDrawBatch();
    g_Cache.rs[state] = value;
    g_Cache.rsKnown[state] = 1;
    d->SetRenderState(state, value);
    return 0;
}

int CacheTextureStageState(uint32_t stage, uint32_t type, uint32_t value) {
    K_IDirect3DDevice9* d = Dev();
    // The bounds match the array sizes in StateCache; a stage or type beyond them is refused
    // without a device call.
    if (!d || stage >= 8 || type >= K_D3DTSS_COUNT) return -1;
    if (!g_StateCacheForce && g_Cache.tssKnown[stage][type] && g_Cache.tss[stage][type] == value) return 0;
    FlushDrawBatch();
    g_Cache.tss[stage][type] = value;
    g_Cache.tssKnown[stage][type] = 1;
    d->SetTextureStageState(stage, type, value);
    return 0;
}

int CacheSamplerState(uint32_t sampler, uint32_t type, uint32_t value) {
    K_IDirect3DDevice9* d = Dev();
    if (!d || sampler >= 16 || type >= K_D3DSAMP_COUNT) return -1;
    if (!g_StateCacheForce && g_Cache.sampKnown[sampler][type] && g_Cache.samp[sampler][type] == value) return 0;
    FlushDrawBatch();
    g_Cache.samp[sampler][type] = value;
    g_Cache.sampKnown[sampler][type] = 1;
    d->SetSamplerState(sampler, type, value);
    return 0;
}

int CacheTexture(uint32_t stage, K_IDirect3DBaseTexture9* texture) {
    K_IDirect3DDevice9* d = Dev();
    if (!d || stage >= 8) return -1;
    // Textures are compared by pointer, and null is a valid value meaning that the stage has no
    // texture.
    if (!g_StateCacheForce && g_Cache.textureKnown[stage] && g_Cache.texture[stage] == texture) return 0;
    FlushDrawBatch();
    g_Cache.texture[stage] = texture;
    g_Cache.textureKnown[stage] = 1;
    d->SetTexture(stage, texture);
    return 0;
}

int CacheFVF(uint32_t fvf) {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return -1;
    if (!g_StateCacheForce && g_Cache.fvfKnown && g_Cache.fvf == fvf) return 0;
    FlushDrawBatch();
    g_Cache.fvf = fvf;
    g_Cache.fvfKnown = 1;
    d->SetFVF(fvf);
    return 0;
}

int CacheVertexShader(K_IDirect3DVertexShader9* shader) {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return -1;
    // The known bits are separate, so setting one shader says nothing about the other. Null is
    // cached like any other value and selects the fixed pipeline.
    if (!g_StateCacheForce && (g_Cache.shadersKnown & 1) && g_Cache.vs == shader) return 0;
    FlushDrawBatch();
    g_Cache.vs = shader;
    g_Cache.shadersKnown |= 1;
    d->SetVertexShader(shader);
    return 0;
}

int CachePixelShader(K_IDirect3DPixelShader9* shader) {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return -1;
    if (!g_StateCacheForce && (g_Cache.shadersKnown & 2) && g_Cache.ps == shader) return 0;
    FlushDrawBatch();
    g_Cache.ps = shader;
    g_Cache.shadersKnown |= 2;
    d->SetPixelShader(shader);
    return 0;
}

// ================================================================ batch
int FlushDrawBatch() {
    DrawBatch& b = g_DrawBatch;
    K_IDirect3DDevice9* d = Dev();
    // Without a device the collected vertices are lost, but the batch is left empty and usable.
    if (!d) {
        b.count = 0;
        return -1;
    }
    int n = b.count;
    uint8_t* start = b.buffers[b.vertexType];
    // The batch is empty from here on, so that the state calls below do
    // not flush it again.
    b.count = 0;
    b.write = start;
    // Runs after the count is cleared, so vertices collected while the area is empty are discarded
    // and not kept for a later area.
    if (n == 0 || g_DrawSettings.suspended || !start) return 0;
    BeginSceneIfNeeded();
    // Computed from the saved count n, because b.count is already 0 here.
    int prims = PrimitiveCount(b.primitiveType, n);
    if (prims <= 0) return 0;
    // This may call FlushDrawBatch again through the cache; with the count at 0 the inner call
    // returns before it draws.
    CacheFVF(kVertexFvf[b.vertexType]);
    if (b.is3D) {
        // 3D batches are drawn with an identity world matrix, so their vertices must already be in
        // world space. The camera's world matrix is put back after the draw for code that relies
        // on it.
        K_D3DMATRIX identity{};
        std::memcpy(identity.m, IdentityMat4.m, sizeof identity.m);
        d->SetTransform(K_D3DTS_WORLD, &identity);
    }
    int result = 0;
    // The call takes the vertices straight from the batch buffer, so the stride must match both
    // the vertex format and the struct used to write them.
    if (K_FAILED(d->DrawPrimitiveUP(b.primitiveType, static_cast<uint32_t>(prims), start,
                                    static_cast<uint32_t>(kVertexStride[b.vertexType])))) {
        // The OpenGL device refuses to draw on a thread other than the one
        // its context is current on.
        result = LogWrite("FlushDrawBatch: 溜めた描画の実行に失敗しました\n");
    }
    ++b.drawCalls;
    if (b.is3D) {
        K_D3DMATRIX world{};
        std::memcpy(world.m, g_Camera.world.m, sizeof world.m);
        d->SetTransform(K_D3DTS_WORLD, &world);
    }
    return result;
}

const StageTemplate* GetStageTemplate(int index) {
    // The pointer returned refers to the shared table, so callers read it and do not free it. An
    // index outside the table gives null.
    if (!g_TemplatesBuilt) BuildTemplates();
    if (index < 0 || index >= STAGE_TEMPLATE_COUNT) return nullptr;
    return &g_Templates[index];
}

// ================================================================ blend state
int ApplyBlendState(int force, const StageTemplate* stages, int param) {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return -1;
    if (!g_TemplatesBuilt) BuildTemplates();
    GraphicsDevice& g = g_GraphicsDevice;
    DrawSettings& ds = g_DrawSettings;
    // The old setting is restored at the end, which lets ResendRenderState keep its own forcing on
    // around this call.
    int oldForce = g_StateCacheForce;
    if (force) g_StateCacheForce = 1;

    int mode = ds.blendMode >= 0 && ds.blendMode < 12 ? ds.blendMode : 0;
    const BlendRow& row = kBlendRows[mode];
    int src = row.src, dst = row.dst, op = row.op;
    // The result becomes target minus source times alpha. Without the operation, the table row
    // stays in force and BlitGraphic emulates the subtraction with several passes.
    if (mode == 3 && g.nativeBlendOp) {
        src = K_D3DBLEND_SRCALPHA;
        dst = K_D3DBLEND_ONE;
        op = K_D3DBLENDOP_REVSUBTRACT;
    }

    // Read from the cache and not from the settings, so the Z state has to be sent first;
    // PrepareDrawState does this.
    bool zOn = CachedRenderState(K_D3DRS_ZENABLE) == K_D3DZB_TRUE;
    bool hasTexture = ds.boundTexture != nullptr;
    // Picks the alpha part of the template: 1 for blending by the texture alpha, 2 when the alpha
    // is needed just for a test, 0 when the texture's alpha is ignored. Blending wins when both
    // are set.
    int alphaMode = ds.alphaBlend ? 1 : ((ds.alphaTest || (zOn && !ds.blendTexture)) ? 2 : 0);
    if (!hasTexture) alphaMode = 0;

    // Alpha test: transparent texels are skipped, and with Z on nothing
    // fully transparent writes depth.
    if (hasTexture && ds.alphaTest) {
        CacheRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
        // With the "greater" comparison, alpha 0 to 16 is rejected, the same limit as in the
        // software path.
        CacheRenderState(K_D3DRS_ALPHAREF, 16);
        CacheRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    } else if (zOn) {
        CacheRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
        // A reference of 0 drops just the pixels whose alpha is 0, and the rest still write depth.
        CacheRenderState(K_D3DRS_ALPHAREF, 0);
        CacheRenderState(K_D3DRS_ALPHATESTENABLE, 1);
    } else {
        CacheRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    }
    // A graphic's alpha channel blends it also in the modes without blending.
    const bool alphaChannelOnly = !row.on && hasTexture && ds.alphaBlend;
    if (alphaChannelOnly) {
        src = K_D3DBLEND_SRCALPHA;
        dst = K_D3DBLEND_INVSRCALPHA;
    }
    // Sent for each mode, so that leaving a blended mode switches blending off again.
    CacheRenderState(K_D3DRS_ALPHABLENDENABLE, row.on || alphaChannelOnly ? 1u : 0u);

    uint32_t factor = 0xFFFFFFFFu;
    if (ds.blendTexture) {
        // Blend graphics: the parameter is the threshold of the blend texture's
        // alpha; a border range above 1 turns the threshold into a ramp.
        int p = Clamp255(param);
        // Replaces the alpha test chosen above. Parameter 255 gives reference 0, so texels with
        // any alpha pass; parameter 0 gives reference 255, which nothing exceeds.
        if (ds.blendBorderRange <= 1) {
            CacheRenderState(K_D3DRS_ALPHAFUNC, K_D3DCMP_GREATER);
            CacheRenderState(K_D3DRS_ALPHAREF, static_cast<uint32_t>(255 - p));
            CacheRenderState(K_D3DRS_ALPHATESTENABLE, 1);
        } else {
            // The border is rounded up to 64, 128 or 255. For range 64 the parameter 255 gives 255
            // * 319 / 255 - 64 = 255, 128 gives 160 - 64 = 96, and 0 gives -64, which is raised to
            // 0. Stage 0 adds this to the blend texture's alpha.
            int range = ds.blendBorderRange <= 64 ? 64 : (ds.blendBorderRange <= 128 ? 128 : 255);
            int a = p * (255 + range) / 255 - range;
            factor = (static_cast<uint32_t>(a < 0 ? 0 : a) << 24) | 0xFFFFFFu;
        }
    }
    // Sent also without a blend texture, so that the factor of an earlier ramp does not remain.
    CacheRenderState(K_D3DRS_TEXTUREFACTOR, factor);
    if (src >= 0) CacheRenderState(K_D3DRS_SRCBLEND, static_cast<uint32_t>(src));
    if (dst >= 0) CacheRenderState(K_D3DRS_DESTBLEND, static_cast<uint32_t>(dst));
    CacheRenderState(K_D3DRS_BLENDOP, static_cast<uint32_t>(op));

    // Stage program.
    const StageTemplate* t = stages;
    bool blendTemplates = false;
    if (!t) {
        if (hasTexture) {
            int ci = ds.colourIndex + (ds.blendTexture ? 2 : 0);
            // Same index formula as in BuildTemplates. alphaParam must be 0 or 1 and alphaMode 0
            // to 2, or the lookup lands in another template.
            t = &g_Templates[((row.kind * 4 + ci) * 2 + ds.alphaParam) * 3 + alphaMode];
            blendTemplates = ci >= 2;
        } else {
            t = &g_Untextured;
        }
    }
    // One past the highest stage that has a texture; it decides below which samplers still need
    // their filters.
    int used = 0;
    for (int i = 0; i < t->count && i < 4; ++i) {
        const StageEntry& e = t->stage[i];
        K_IDirect3DBaseTexture9* tex = nullptr;
        if (hasTexture) {
            // With a blend texture, that texture sits on stage 0 and the graphic on each later
            // stage. Otherwise the graphic is on stage 0 and the later stages have none.
            if (blendTemplates) tex = i == 0 ? ds.blendTexture : ds.boundTexture;
            else if (i == 0) tex = ds.boundTexture;
        }
        CacheTexture(i, tex);
        if (tex) used = i + 1;
        // A negative entry in a template leaves the device's present value alone.
        if (e.texCoordIndex >= 0) CacheTextureStageState(i, K_D3DTSS_TEXCOORDINDEX, e.texCoordIndex);
        if (e.resultTemp >= 0 && g.tempRegister)
            CacheTextureStageState(i, K_D3DTSS_RESULTARG, e.resultTemp ? K_D3DTA_TEMP : K_D3DTA_CURRENT);
        if (e.alphaArg1 >= 0) CacheTextureStageState(i, K_D3DTSS_ALPHAARG1, e.alphaArg1);
        if (e.alphaArg2 >= 0) CacheTextureStageState(i, K_D3DTSS_ALPHAARG2, e.alphaArg2);
        if (e.alphaOp >= 0) CacheTextureStageState(i, K_D3DTSS_ALPHAOP, e.alphaOp);
        if (e.colourArg1 >= 0) CacheTextureStageState(i, K_D3DTSS_COLORARG1, e.colourArg1);
        if (e.colourArg2 >= 0) CacheTextureStageState(i, K_D3DTSS_COLORARG2, e.colourArg2);
        if (e.colourOp >= 0) CacheTextureStageState(i, K_D3DTSS_COLOROP, e.colourOp);
    }
    // The stage after the program ends it.
    int end = t->count < 4 ? t->count : 4;
    if (end < 8) {
        // A longer program used before would otherwise run on after this one, with its old texture
        // and operations.
        CacheTexture(end, nullptr);
        CacheTextureStageState(end, K_D3DTSS_COLOROP, K_D3DTOP_DISABLE);
        CacheTextureStageState(end, K_D3DTSS_ALPHAOP, K_D3DTOP_DISABLE);
    }
    // Filters for samplers that came into use.
    for (int s = ds.samplersInUse; s < used; ++s) ApplyFilterToSampler(s);
    // Grows only, until ResetStateCache. PrepareDrawState and SetTextureFilter then refresh each
    // sampler that has been in use.
    ds.samplersInUse = used > ds.samplersInUse ? used : ds.samplersInUse;

    // Cleared only after the whole program has been sent.
    ds.blendDirty = 0;
    g_StateCacheForce = oldForce;
    return 0;
}

int BindTexture(K_IDirect3DTexture9* texture) {
    DrawSettings& ds = g_DrawSettings;
    if (!Dev()) return -1;
    if (ds.boundTexture != texture || ds.textureDirty) {
        // The waiting quads use the old texture, so they are drawn before the switch.
        FlushDrawBatch();
        // Going from a texture to none, or back, needs another stage template. A change from one
        // texture to another does not.
        if ((ds.boundTexture == nullptr) != (texture == nullptr)) ds.blendDirty = 1;
        ds.boundTexture = texture;
        ds.textureDirty = 0;
        // While the blend state is pending the texture is not sent here, because ApplyBlendState
        // binds it on the right stage. The caller must therefore run ApplyBlendState when
        // blendDirty is set after this call, as BindTile does.
        if (!ds.blendDirty) CacheTexture(ds.blendTexture ? 1 : 0, texture);
    }
    return 0;
}

int BindBlendTexture(K_IDirect3DTexture9* texture, int param, int borderRange) {
    DrawSettings& ds = g_DrawSettings;
    if (!Dev()) return -1;
    // Only records the new settings. The device sees them when the next ApplyBlendState, triggered
    // by blendDirty, chooses a template with two textures.
    if (ds.blendTexture != texture || ds.blendTextureParam != param || ds.blendBorderRange != borderRange) {
        FlushDrawBatch();
        ds.blendTexture = texture;
        ds.blendTextureParam = param;
        ds.blendBorderRange = borderRange;
        ds.blendDirty = 1;
    }
    return 0;
}

void PrepareDrawState(const GraphicFormatDesc* desc, K_IDirect3DTexture9* texture, int flags) {
    // Brings the device from the settings to the state one draw needs. The caches drop values that
    // are already set, so calling it before each blit costs little and splits a batch only when
    // something differs.
    if (!Dev()) return;
    DrawSettings& ds = g_DrawSettings;
    if (!(flags & DRAWFLAG_USER_SHADER)) {
        CacheVertexShader(nullptr);
        CachePixelShader(nullptr);
    }
    if ((flags & DRAWFLAG_LIGHTING) && !g_Lights.lightingOff) {
        RefreshLights();
        SendMaterial(&ds.material);
    } else {
        CacheRenderState(K_D3DRS_LIGHTING, 0);
    }
    CacheRenderState(K_D3DRS_SPECULARENABLE, (flags & DRAWFLAG_SPECULAR) && !ds.specularOff ? 1u : 0u);
    // 2D and 3D drawing keep separate depth settings, and the flag picks one. This block has to
    // run before ApplyBlendState, which reads the Z state back from the cache.
    const ZSettings& z = (flags & DRAWFLAG_3D_Z) ? ds.z3D : ds.z2D;
    if (z.enable) {
        CacheRenderState(K_D3DRS_ZENABLE, K_D3DZB_TRUE);
        CacheRenderState(K_D3DRS_ZWRITEENABLE, z.write ? 1u : 0u);
        CacheRenderState(K_D3DRS_ZFUNC, static_cast<uint32_t>(z.func));
        CacheRenderState(K_D3DRS_DEPTHBIAS, static_cast<uint32_t>(z.bias));
    } else {
        CacheRenderState(K_D3DRS_ZENABLE, K_D3DZB_FALSE);
    }
    CacheRenderState(K_D3DRS_FILLMODE, static_cast<uint32_t>(ds.fillMode));
    CacheRenderState(K_D3DRS_FOGENABLE, (flags & DRAWFLAG_FOG) && ds.fogEnable ? 1u : 0u);

    if (!(flags & DRAWFLAG_NO_BLEND)) {
        int alphaTest = 0, alphaBlend = 0;
        if (texture && desc && (flags & DRAWFLAG_USE_ALPHA)) {
            alphaTest = desc->alphaTest || desc->alphaChannel ? desc->alphaTest : 0;
            // In blended modes the key works as alpha 0 in the blend. Bilinear filtering does the
            // same, because texels mixed at the edges of keyed areas get alphas between 0 and 255
            // that a test would cut hard. DRAWFLAG_KEEP_ALPHATEST holds on to the test.
            if ((ds.blendMode != 0 && ds.blendMode != 8) ||
                (ds.filterMode == 1 && !(flags & DRAWFLAG_KEEP_ALPHATEST))) {
                alphaBlend = alphaTest || desc->alphaChannel;
                alphaTest = 0;
            } else {
                alphaBlend = desc->alphaChannel;
            }
        }
        bool white = ds.red == 255 && ds.green == 255 && ds.blue == 255;
        // Full brightness needs no multiplication by the vertex colour, so white selects the
        // template that passes the texture colour through.
        int colourIndex = (flags & DRAWFLAG_COLOUR) || !white ? 1 : 0;
        int alphaParam = (flags & DRAWFLAG_ALPHAPARAM) || ds.blendMode != 0 ? 1 : 0;
        // The blend state is rebuilt only when one of the four choices changes. A run of similar
        // blits can then stay in one batch.
        if (alphaTest != ds.alphaTest || alphaBlend != ds.alphaBlend || colourIndex != ds.colourIndex ||
            alphaParam != ds.alphaParam) {
            ds.alphaTest = alphaTest;
            ds.alphaBlend = alphaBlend;
            ds.colourIndex = colourIndex;
            ds.alphaParam = alphaParam;
            ds.blendDirty = 1;
        }
        // After the comparison above, so that BindTexture sees a pending blend state and leaves
        // the binding to ApplyBlendState.
        BindTexture(texture);
        if (ds.blendDirty) ApplyBlendState(0, nullptr, ds.blendParam);
    }
    CacheRenderState(K_D3DRS_SHADEMODE, (flags & DRAWFLAG_GOURAUD) ? K_D3DSHADE_GOURAUD : K_D3DSHADE_FLAT);
    // Covers at least sampler 0, even before a texture has been bound.
    for (int s = 0; s < (ds.samplersInUse > 0 ? ds.samplersInUse : 1); ++s) ApplyFilterToSampler(s);
    CacheRenderState(K_D3DRS_CULLMODE, static_cast<uint32_t>(ds.cullMode));
}

// ================================================================ drawing settings
uint32_t MakeVertexColour() {
    const DrawSettings& ds = g_DrawSettings;
    // The blend parameter travels as the vertex alpha. In mode 0 without a blend texture it is
    // ignored and alpha is 255. The fields must lie in 0..255, as one that is too large would
    // spill into its neighbour.
    uint32_t a = (ds.blendMode != 0 || ds.blendTexture) ? static_cast<uint32_t>(ds.blendParam) : 255u;
    return (a << 24) | (static_cast<uint32_t>(ds.red) << 16) | (static_cast<uint32_t>(ds.green) << 8) |
           static_cast<uint32_t>(ds.blue);
}

uint32_t MakeScreenColour(int red, int green, int blue) {
    ApiCallScope scope;
    red = Clamp255(red);
    green = Clamp255(green);
    blue = Clamp255(blue);
    // Drops the low bits to form 565: (255, 128, 0) gives 31 << 11 | 32 << 5 = 0xFC00. Other
    // depths use one byte for each channel.
    if (g_GraphicsDevice.colourBits == 16)
        return (static_cast<uint32_t>(red >> 3) << 11) | (static_cast<uint32_t>(green >> 2) << 5) |
               static_cast<uint32_t>(blue >> 3);
    return (static_cast<uint32_t>(red) << 16) | (static_cast<uint32_t>(green) << 8) | static_cast<uint32_t>(blue);
}

void SplitScreenColour(uint32_t colour, int* red, int* green, int* blue) {
    int r, g, b;
    if (g_GraphicsDevice.colourBits == 16) {
        // Scales the field back to 0..255 and truncates, so a value need not come back as it went
        // in: red 128 packs to 16 and returns as 16 * 255 / 31 = 131.
        r = static_cast<int>((colour >> 11) & 0x1F) * 255 / 31;
        g = static_cast<int>((colour >> 5) & 0x3F) * 255 / 63;
        b = static_cast<int>(colour & 0x1F) * 255 / 31;
    } else {
        r = static_cast<int>((colour >> 16) & 0xFF);
        g = static_cast<int>((colour >> 8) & 0xFF);
        b = static_cast<int>(colour & 0xFF);
    }
    // Null is allowed for a channel the caller does not want.
    if (red) *red = r;
    if (green) *green = g;
    if (blue) *blue = b;
}

int SetBlendMode(int mode, int param) {
    ApiCallScope scope;
    if (mode < KRLIB_BLEND_NONE || mode > KRLIB_BLEND_MULTIPLY_ALPHA)
        return LogPrintf("SetBlendMode: ブレンドモード %d は使用できません", mode);
    DrawSettings& ds = g_DrawSettings;
    param = Clamp255(param);
    // Vertices in the batch carry the old parameter as alpha and count on the old mode's states,
    // so they are drawn first. A new mode also marks the blend state for rebuilding.
    if (mode != ds.blendMode || param != ds.blendParam) {
        FlushDrawBatch();
        if (mode != ds.blendMode) ds.blendDirty = 1;
        ds.blendMode = mode;
        ds.blendParam = param;
    }
    // Keeps the packed colour in step with the settings it is made from.
    if (g_GraphicsDevice.direct3dUsable) ds.vertexColour = MakeVertexColour();
    return 0;
}

int SetBrightness(int red, int green, int blue) {
    ApiCallScope scope;
    DrawSettings& ds = g_DrawSettings;
    red = Clamp255(red);
    green = Clamp255(green);
    blue = Clamp255(blue);
    // The brightness goes into the colour of vertices appended later. Whether it needs another
    // template is decided in PrepareDrawState, which compares it with white.
    if (red != ds.red || green != ds.green || blue != ds.blue) FlushDrawBatch();
    ds.red = red;
    ds.green = green;
    ds.blue = blue;
    if (g_GraphicsDevice.direct3dUsable) ds.vertexColour = MakeVertexColour();
    return 0;
}

int SetTextureFilter(int mode) {
    ApiCallScope scope;
    if (mode < KRLIB_FILTER_POINT || mode > KRLIB_FILTER_ANISOTROPIC)
        return LogPrintf("SetTextureFilter: フィルタモード %d は使用できません", mode);
    if (!Dev()) return -1;
    DrawSettings& ds = g_DrawSettings;
    if (ds.filterMode != mode) {
        FlushDrawBatch();
        ds.filterMode = mode;
        ds.blendDirty = 1;  // bilinear filtering changes the alpha treatment
    }
    // Sent at once to the samplers in use; others receive their filter when ApplyBlendState first
    // gives them a texture.
    for (int s = 0; s < (ds.samplersInUse > 0 ? ds.samplersInUse : 1); ++s) ApplyFilterToSampler(s);
    return 0;
}

int SetMaxAnisotropy(int value) {
    if (!Dev()) return -1;
    DrawSettings& ds = g_DrawSettings;
    // Values below 1 are raised to 1, the smallest meaningful degree of anisotropy.
    if (value < 1) value = 1;
    ds.maxAnisotropy = value;
    for (int s = 0; s < (ds.samplersInUse > 0 ? ds.samplersInUse : 1); ++s)
        CacheSamplerState(s, K_D3DSAMP_MAXANISOTROPY, static_cast<uint32_t>(value));
    return 0;
}

int SetZEnable(int enable) {
    if (!Dev()) return -1;
    // Changes the device state but not the settings for 2D or 3D drawing, so the next
    // PrepareDrawState sets depth testing from those settings again.
    return CacheRenderState(K_D3DRS_ZENABLE, enable ? K_D3DZB_TRUE : K_D3DZB_FALSE);
}
int SetZWrite(int enable) {
    if (!Dev()) return -1;
    return CacheRenderState(K_D3DRS_ZWRITEENABLE, enable ? 1u : 0u);
}
int SetZFunc(int func) {
    if (!Dev()) return -1;
    return CacheRenderState(K_D3DRS_ZFUNC, static_cast<uint32_t>(func));
}
int SetDepthBias(int bias) {
    if (!Dev()) return -1;
    return CacheRenderState(K_D3DRS_DEPTHBIAS, static_cast<uint32_t>(bias));
}

int SetBackgroundColour(int red, int green, int blue) {
    ApiCallScope scope;
    GraphicsDevice& g = g_GraphicsDevice;
    // Only stored here; ClearTargetScreen reads it at the next clear.
    g.backgroundRed = static_cast<uint8_t>(Clamp255(red));
    g.backgroundGreen = static_cast<uint8_t>(Clamp255(green));
    g.backgroundBlue = static_cast<uint8_t>(Clamp255(blue));
    return 0;
}

int IsGraphicHandle(Handle h) { return GetGraphicRecord(h) ? 1 : 0; }

// ================================================================ drawing area
int SetClipArea(int x1, int y1, int x2, int y2) {
    DrawSettings& ds = g_DrawSettings;
    // Must come before the area changes, since waiting vertices belong to the old one, and a flush
    // after "suspended" is set would discard them.
    FlushDrawBatch();
    // The request is kept as given, before sorting and clamping. PresentScreen and
    // SelectTargetScreen pass it in again to restore the area.
    ds.clipRequest = {x1, y1, x2, y2};
    if (x1 > x2) {
        int t = x1;
        x1 = x2;
        x2 = t;
    }
    if (y1 > y2) {
        int t = y1;
        y1 = y2;
        y2 = t;
    }
    int w = ds.targetWidth, h = ds.targetHeight;
    // Falls back to the size of the target itself while no size has been stored.
    if (w <= 0 || h <= 0) TargetSize(ds.target, &w, &h);
    // The limit itself is allowed, since right and bottom are exclusive: 640 is a valid right edge
    // on a screen 640 wide.
    auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    x1 = clamp(x1, w);
    x2 = clamp(x2, w);
    y1 = clamp(y1, h);
    y2 = clamp(y2, h);
    ds.clip = {x1, y1, x2, y2};
    // The same area as floats, for ClipAxisQuadToDrawArea.
    ds.clipF[0] = static_cast<float>(x1);
    ds.clipF[1] = static_cast<float>(y1);
    ds.clipF[2] = static_cast<float>(x2);
    ds.clipF[3] = static_cast<float>(y2);
    // An area fully off the target collapses here: x 700 to 900 on a width of 640 clamps to 640
    // and 640. Drawing is then suspended, the blits return early, and the device keeps its last
    // viewport.
    if (x1 == x2 || y1 == y2) {
        ds.suspended = 1;
        return 0;
    }
    ds.suspended = 0;
    if (!g_GraphicsDevice.direct3dUsable) return 0;
    K_IDirect3DDevice9* d = Dev();
    if (!d) return 0;
    SetDeviceViewport(x1, y1, x2, y2);
    K_RECT sc{x1, y1, x2, y2};
    // The viewport alone does not cut pre-transformed quads at this rectangle, so those that skip
    // the clipping in software rely on the scissor.
    d->SetScissorRect(&sc);
    Mat4 area;
    // Takes the centre and size of the area: 0..640 by 0..480 gives centre (320, 240) and size 640
    // by 480.
    MakeViewportMat4(&area, (x1 + x2) * 0.5f, (y1 + y2) * 0.5f, static_cast<float>(x2 - x1),
                     static_cast<float>(y2 - y1));
    SetAreaViewport(&area);
    return 0;
}

// ================================================================ clear and present
int ClearTargetScreen(const K_RECT* rect) {
    GraphicsDevice& g = g_GraphicsDevice;
    DrawSettings& ds = g_DrawSettings;
    if (!g.direct3dUsable) {
        // The software path clears the selected software screen and does nothing when there is
        // none.
        if (!g.softTarget || !MemImgIsValid(g.softTarget)) return 0;
        Rect r;
        if (rect) r = {rect->left, rect->top, rect->right, rect->bottom};
        uint32_t rgb = (uint32_t{g.backgroundRed} << 16) | (uint32_t{g.backgroundGreen} << 8) | g.backgroundBlue;
        MemImgFill(g.softTarget, rect ? &r : nullptr, MemImgColourValue(g.softTarget, rgb));
        return 0;
    }
    K_IDirect3DDevice9* d = Dev();
    if (!d) return 0;
    // Drawing requested before the clear has to reach the target first, and the scene is closed
    // before the clear.
    FlushDrawBatch();
    EndSceneIfBegun();
    K_IDirect3DSurface9* target = TargetSurface();
    K_D3DSURFACE_DESC desc{};
    if (target) target->GetDesc(&desc);
    // Clear works only within the viewport, so the viewport is widened to the whole target for the
    // call and set back to the drawing area afterwards.
    SetDeviceViewport(0, 0, static_cast<int>(desc.Width), static_cast<int>(desc.Height));
    K_D3DCOLOR colour =
        0xFF000000u | (uint32_t{g.backgroundRed} << 16) | (uint32_t{g.backgroundGreen} << 8) | g.backgroundBlue;
    // Asking for the depth buffer to be cleared makes the whole call fail on a target without one,
    // so the flag depends on its presence.
    uint32_t flags = K_D3DCLEAR_TARGET | (g.depthBuffer ? K_D3DCLEAR_ZBUFFER : 0u);
    if (rect) {
        K_D3DRECT r{rect->left, rect->top, rect->right, rect->bottom};
        d->Clear(1, &r, flags, colour, 1.0f, 0);
    } else {
        d->Clear(0, nullptr, flags, colour, 1.0f, 0);
    }
    // While drawing is suspended the area is empty and cannot serve as a viewport; the next valid
    // SetClipArea sets it.
    if (!ds.suspended) SetDeviceViewport(ds.clip.left, ds.clip.top, ds.clip.right, ds.clip.bottom);
    return 0;
}

int PresentScreen(const K_RECT* rect) {
    GraphicsDevice& g = g_GraphicsDevice;
    DrawSettings& ds = g_DrawSettings;
    if (!g.started) return -1;
    if (g_GraphicsHooks.drawScreenLog) {
        // The log must appear in full whatever the program has set, so mode, brightness and area
        // are saved, replaced by neutral values and put back. For the area the original request is
        // saved, not the clamped result.
        int mode = ds.blendMode, param = ds.blendParam, r = ds.red, gr = ds.green, b = ds.blue;
        Rect clip = ds.clipRequest;
        SetClipArea(0, 0, ds.targetWidth, ds.targetHeight);
        SetBlendMode(0, 255);
        SetBrightness(255, 255, 255);
        g_GraphicsHooks.drawScreenLog();
        SetBlendMode(mode, param);
        SetBrightness(r, gr, b);
        SetClipArea(clip.left, clip.top, clip.right, clip.bottom);
    }
    if (g.direct3dUsable) {
        K_IDirect3DDevice9* d = Dev();
        // Presenting has to come after the last batch and outside a scene.
        FlushDrawBatch();
        EndSceneIfBegun();
        // When drawing goes to a separate surface, its content is copied to the back buffer, which
        // is what Present shows.
        if (g.screenTarget && g.backBuffer)
            d->StretchRect(g.screenTarget, nullptr, g.backBuffer, nullptr, K_D3DTEXF_NONE);
        K_RECT src{}, dst{};
        const K_RECT* ps = rect;
        const K_RECT* pd = rect;
        // The upper left 320 by 240 pixels are shown doubled at 640 by 480. This case and the
        // stretch rectangle come before the window scale, so the scale is not applied on top of
        // them.
        if (g.requested320x240 || g.forced320x240) {
            src = {0, 0, 320, 240};
            dst = {0, 0, 640, 480};
            ps = &src;
            pd = &dst;
        } else if (g.stretchPresent) {
            pd = &g.stretchRect;
        } else if (g_Window.windowed) {
            // A scaled window shows the screen, or the part presented, at
            // its scaled place.
            double ex, ey;
            GetWindowScale(&ex, &ey);
            if (ex != 1.0 || ey != 1.0) {
                const K_RECT whole{0, 0, g.width, g.height};
                // At scale 1.5 a part from 100 to 200 is shown from 150 to 300. Null for the part
                // means the whole screen.
                const K_RECT& part = rect ? *rect : whole;
                dst = {static_cast<int>(part.left * ex), static_cast<int>(part.top * ey),
                       static_cast<int>(part.right * ex), static_cast<int>(part.bottom * ey)};
                pd = &dst;
            }
        }
        uint64_t before = GetNowMicroseconds(0);
        K_HRESULT hr = g.swapChain
                           ? g.swapChain->Present(ps, pd, nullptr, nullptr, g.noVSync ? K_D3DPRESENT_FORCEIMMEDIATE : 0)
                           : d->Present(ps, pd, nullptr, nullptr);
        if (K_FAILED(hr)) return -1;
        // A present that returns within 500 microseconds did not wait for the display, so the wait
        // is made up here to keep the frame rate steady in a window.
        if (g_Window.windowed && !g.noVSync && GetNowMicroseconds(0) - before < 500) WaitNextVBlank();
        return 0;
    }
    // Software path: the primary screen goes to the window as 32-bit pixels.
    if (!g.noVSync) WaitNextVBlank();
    MEMIMG& p = g.softPrimary;
    if (!MemImgIsValid(&p) || !p.base || !p.base->format) return 0;
    int w = p.width, h = p.height;
    uint32_t* frame = static_cast<uint32_t*>(MEM_ALLOC(w * h * 4));
    if (!frame) return -1;
    PixelFormat xrgb;
    MakeXrgb8Format(&xrgb);
    ConvertBlt({frame, w * 4, &xrgb},
               {.pixels = p.pixels, .pitch = p.base->pitch, .format = p.base->format, .right = w, .bottom = h});
    K_PresentToWindow(g_Window.hwnd, frame, w, h, w);
    MemFree(frame);
    return 0;
}

int SelectTargetScreen(int target) {
    ApiCallScope scope;
    DrawSettings& ds = g_DrawSettings;
    GraphicsDevice& g = g_GraphicsDevice;
    if (!g.started) return LogWrite("SelectTargetScreen: 描画先はライブラリの初期化後に選べます\n");
    // A graphic can be the target only when it was created as a render target. The check comes
    // before anything changes, so a refused call leaves the old target in place.
    if (target != SCREEN_BACK && target != SCREEN_FRONT) {
        GraphicRecord* gr = GetGraphicRecord(target);
        if (!gr || !gr->source || !gr->source->desc.renderTarget)
            return LogPrintf("SelectTargetScreen: %x は描画先にできるグラフィックハンドルではありません", target);
    }
    // The batch still belongs to the old target and must be drawn before the switch.
    FlushDrawBatch();
    ds.target = target;
    int w, h;
    TargetSize(target, &w, &h);
    // Compared before the stored size is overwritten, as it decides below between a new area and
    // the old one.
    bool changed = w != ds.targetWidth || h != ds.targetHeight;
    ds.targetWidth = w;
    ds.targetHeight = h;
    if (g.direct3dUsable && Dev()) {
        EndSceneIfBegun();
        K_IDirect3DSurface9* surface = TargetSurface();
        if (surface) Dev()->SetRenderTarget(0, surface);
    }
    // A target of another size starts with the whole of it as the drawing
    // area; otherwise the area is kept, and given to the device again, since
    // a render-target switch resets the device's viewport.
    if (changed) SetClipArea(0, 0, w, h);
    else if (g.direct3dUsable)
        SetClipArea(ds.clipRequest.left, ds.clipRequest.top, ds.clipRequest.right, ds.clipRequest.bottom);
    // World matrix and camera are set to their defaults for the new target, whatever its size.
    LoadWorldMatrix(&IdentityMat4);
    InstallDefaultCamera();
    // Front and back drawing go to the same surface, so it is the timer's regular PresentScreen
    // that makes front drawing visible. The armed flag prevents a second timer.
    if (target == SCREEN_FRONT && !ds.frontTimerArmed) {
        g_FrontTimerId = K_SetTimer(g_Window.hwnd, kFrontTimerId, 32, &FrontScreenTimer);
        ds.frontTimerArmed = g_FrontTimerId ? 1 : 0;
    }
    return 0;
}

// ================================================================ blits
// Clips an axis-aligned quad (corners 0 and 3) to the drawing area; false when nothing is left.
bool ClipAxisQuadToDrawArea(MemImgQuad* q) {
    const float* c = g_DrawSettings.clipF;
    // Takes back the half pixel that the blits subtract, so the edges can be compared with the
    // whole numbers of the area. It is subtracted again before the quad is written.
    float x0 = q->x[0] + 0.5f, y0 = q->y[0] + 0.5f, x1 = q->x[3] + 0.5f, y1 = q->y[3] + 0.5f;
    float u0 = q->u[0], v0 = q->v[0], u1 = q->u[3], v1 = q->v[3];
    // Also rejects quads without size and mirrored ones, which keeps the divisions below from
    // dividing by zero. Callers must not pass mirrored quads, since they would vanish.
    if (x1 <= c[0] || x0 >= c[2] || y1 <= c[1] || y0 >= c[3] || x1 <= x0 || y1 <= y0) return false;
    // Texels per pixel, so each cut edge moves its texel coordinate by the same share. A quad from
    // 0 to 100 with u from 0 to 1, cut at 25, starts at u = 0.25.
    float du = (u1 - u0) / (x1 - x0), dv = (v1 - v0) / (y1 - y0);
    if (x0 < c[0]) {
        u0 += (c[0] - x0) * du;
        x0 = c[0];
    }
    if (x1 > c[2]) {
        u1 -= (x1 - c[2]) * du;
        x1 = c[2];
    }
    if (y0 < c[1]) {
        v0 += (c[1] - y0) * dv;
        y0 = c[1];
    }
    if (y1 > c[3]) {
        v1 -= (y1 - c[3]) * dv;
        y1 = c[3];
    }
    x0 -= 0.5f;
    y0 -= 0.5f;
    x1 -= 0.5f;
    y1 -= 0.5f;
    *q = {{x0, x1, x0, x1}, {y0, y0, y1, y1}, {u0, u1, u0, u1}, {v0, v0, v1, v1}};
    return true;
}

namespace {

using Quad = MemImgQuad;  // top-left, top-right, bottom-left, bottom-right

void AppendQuad(const Quad& q) {
    // Reads the current mode, parameter and brightness, so the settings must be final before the
    // quad is appended.
    uint32_t colour = MakeVertexColour();
    Vertex2DTex* v = reinterpret_cast<Vertex2DTex*>(BatchReserve(VERTEX_2D_TEX, K_D3DPT_TRIANGLELIST, 6));
    // Splits the quad into triangles 0, 1, 2 and 1, 3, 2 as MemImgDrawQuad does, so the diagonal
    // runs the same way on both paths.
    static const int kOrder[6] = {0, 1, 2, 1, 3, 2};
    for (int i = 0; i < 6; ++i) {
        int k = kOrder[i];
        v[i] = {q.x[k], q.y[k], g_DrawSettings.drawZ, 1.0f, colour, q.u[k], q.v[k]};
    }
}

// Common start of the graphic blits: the record, and the draw state for it.
GraphicRecord* BeginBlit(Handle graphic, int transparent) {
    // Null means nothing may be drawn: no device, an empty area, or a graphic that is gone or has
    // no tiles.
    if (!Dev() || g_DrawSettings.suspended) return nullptr;
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (!g || !g->source || g->tileCount <= 0) return nullptr;
    BeginSceneIfNeeded();
    TileDrawInfo* tiles = GraphicTileInfos(g);
    // The first tile's texture stands for the whole graphic while the states are chosen. BindTile
    // switches to the others without repeating that work.
    K_IDirect3DTexture9* first = tiles[0].tile ? tiles[0].tile->texture : nullptr;
    PrepareDrawState(&g->source->desc, first, transparent ? DRAWFLAG_USE_ALPHA : 0);
    return g;
}

void BindTile(const TileDrawInfo& t) {
    // May flush and may leave the blend state pending, so it has to run before the tile's vertices
    // are appended.
    BindTexture(t.tile ? t.tile->texture : nullptr);
    if (g_DrawSettings.blendDirty) ApplyBlendState(0, nullptr, g_DrawSettings.blendParam);
}

}  // namespace

int BlitGraphic(int x, int y, Handle graphic, int transparent) {
    // The software path needs no tiles or states. With an empty area it is skipped, and the next
    // check returns -1.
    if (g_GraphicsDevice.started && !g_GraphicsDevice.direct3dUsable && !g_DrawSettings.suspended)
        return SoftBlitGraphic(x, y, graphic, transparent);
    if (!Dev() || g_DrawSettings.suspended) return -1;
    GraphicRecord* g = BeginBlit(graphic, transparent);
    if (!g) return -1;
    // Subtraction on a device without the blend operation: invert, add, invert.
    Rect area{x, y, x + g->width, y + g->height};
    int emulated = BeginEmulatedSubtract(&area);
    if (emulated) {
        // The inverting pass has changed mode, texture and brightness, so the draw state is
        // prepared again, now for the additive mode that BeginEmulatedSubtract has set.
        g = GetGraphicRecord(graphic);
        PrepareDrawState(&g->source->desc, GraphicTileInfos(g)[0].tile ? GraphicTileInfos(g)[0].tile->texture : nullptr,
                         transparent ? DRAWFLAG_USE_ALPHA : 0);
    }
    const Rect& c = g_DrawSettings.clip;
    // A graphic fully inside the area needs no clipping, which saves the test for each tile.
    bool inside = x >= c.left && y >= c.top && x + g->width <= c.right && y + g->height <= c.bottom;
    TileDrawInfo* tiles = GraphicTileInfos(g);
    // Tile corners are relative to the graphic. The half pixel moves them so that texel centres
    // fall on the pixel centres at whole numbers.
    float bx = static_cast<float>(x) - 0.5f, by = static_cast<float>(y) - 0.5f;
    for (int i = 0; i < g->tileCount; ++i) {
        const TileDrawInfo& t = tiles[i];
        Quad q;
        for (int k = 0; k < 4; ++k) {
            q.x[k] = bx + t.vertex[k].x;
            q.y[k] = by + t.vertex[k].y;
            q.u[k] = t.vertex[k].u;
            q.v[k] = t.vertex[k].v;
        }
        // Tiles left outside the area are skipped and cost no texture switch.
        if (!inside && !ClipAxisQuadToDrawArea(&q)) continue;
        BindTile(t);
        AppendQuad(q);
    }
    // The second inversion must cover the same rectangle as the first, or a strip of the target
    // would stay inverted.
    if (emulated) EndEmulatedSubtract(&area);
    return 0;
}

int BlitGraphicStretched(int x1, int y1, int x2, int y2, Handle graphic, int transparent) {
    if (g_GraphicsDevice.started && !g_GraphicsDevice.direct3dUsable && !g_DrawSettings.suspended)
        return SoftBlitGraphicStretched(x1, y1, x2, y2, graphic, transparent);
    if (!Dev() || g_DrawSettings.suspended) return -1;
    GraphicRecord* g = BeginBlit(graphic, transparent);
    if (!g) return -1;
    // Avoids the division by zero in the scale factors.
    if (g->width <= 0 || g->height <= 0) return 0;
    // Negative when x2 < x1, which mirrors the graphic.
    float sx = static_cast<float>(x2 - x1) / static_cast<float>(g->width);
    float sy = static_cast<float>(y2 - y1) / static_cast<float>(g->height);
    TileDrawInfo* tiles = GraphicTileInfos(g);
    float bx = static_cast<float>(x1) - 0.5f, by = static_cast<float>(y1) - 0.5f;
    for (int i = 0; i < g->tileCount; ++i) {
        const TileDrawInfo& t = tiles[i];
        Quad q;
        for (int k = 0; k < 4; ++k) {
            q.x[k] = bx + t.vertex[k].x * sx;
            q.y[k] = by + t.vertex[k].y * sy;
            q.u[k] = t.vertex[k].u;
            q.v[k] = t.vertex[k].v;
        }
        // Mirrored stretches are left to the scissor rectangle.
        if (sx > 0 && sy > 0 && !ClipAxisQuadToDrawArea(&q)) continue;
        BindTile(t);
        AppendQuad(q);
    }
    return 0;
}

void PlaceOnFreeQuad(const float c[8], float u, float v, bool upper, float* x, float* y) {
    const float x1 = c[0], y1 = c[1], x2 = c[2], y2 = c[3], x3 = c[4], y3 = c[5], x4 = c[6], y4 = c[7];
    // The quad is split along the diagonal from corner 2 to corner 4, and each half is placed from
    // its own right-angle corner, 1 or 3. On the diagonal, where u + v = 1, both formulas give x2
    // * u + x4 * (1 - u), so the halves meet without a gap. For example, u = 0.5, v = 0.5 is the
    // midpoint of corners 2 and 4.
    if (upper) {
        *x = x1 + (x2 - x1) * u + (x4 - x1) * v - 0.5f;
        *y = y1 + (y2 - y1) * u + (y4 - y1) * v - 0.5f;
    } else {
        *x = x3 + (x4 - x3) * (1 - u) + (x2 - x3) * (1 - v) - 0.5f;
        *y = y3 + (y4 - y3) * (1 - u) + (y2 - y3) * (1 - v) - 0.5f;
    }
}

int BlitGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, Handle graphic,
                    int transparent) {
    if (g_GraphicsDevice.started && !g_GraphicsDevice.direct3dUsable && !g_DrawSettings.suspended)
        return SoftBlitGraphicQuad(x1, y1, x2, y2, x3, y3, x4, y4, graphic, transparent);
    if (!Dev() || g_DrawSettings.suspended) return -1;
    GraphicRecord* g = BeginBlit(graphic, transparent);
    if (!g) return -1;
    // The corner fractions below divide by width and height.
    if (g->width <= 0 || g->height <= 0) return 0;
    // Corners: 1 top-left, 2 top-right, 3 bottom-right, 4 bottom-left.
    float W = static_cast<float>(g->width), H = static_cast<float>(g->height);
    const float corners[8] = {x1, y1, x2, y2, x3, y3, x4, y4};
    TileDrawInfo* tiles = GraphicTileInfos(g);
    for (int i = 0; i < g->tileCount; ++i) {
        const TileDrawInfo& t = tiles[i];
        Quad q;
        for (int k = 0; k < 4; ++k) {
            // upperSide says for each tile corner which half it belongs to. These quads are not
            // clipped here, since their edges may be slanted; the scissor cuts them.
            PlaceOnFreeQuad(corners, t.vertex[k].x / W, t.vertex[k].y / H, t.upperSide[k], &q.x[k], &q.y[k]);
            q.u[k] = t.vertex[k].u;
            q.v[k] = t.vertex[k].v;
        }
        BindTile(t);
        AppendQuad(q);
    }
    return 0;
}

// ================================================================ emulated subtraction
namespace {
// One set of saved values, so a subtraction must be ended before another begins.
int g_SavedMode, g_SavedParam, g_SavedR, g_SavedG, g_SavedB;
bool g_Emulating = false;

// Fills the rectangle with white in mode 3, which inverts the destination.
void InvertRect(const Rect* rect) {
    // Row 3 multiplies the source by one minus the target, so drawing white leaves 255 - d. This
    // holds only where ApplyBlendState does not switch mode 3 to the native operation, and
    // BeginEmulatedSubtract checks that.
    SetBlendMode(3, 255);
    SetBrightness(255, 255, 255);
    PrepareDrawState(nullptr, nullptr, 0);
    Vertex2D* v = reinterpret_cast<Vertex2D*>(BatchReserve(VERTEX_2D, K_D3DPT_TRIANGLELIST, 6));
    float x0 = static_cast<float>(rect->left) - 0.5f, y0 = static_cast<float>(rect->top) - 0.5f;
    float x1 = static_cast<float>(rect->right) - 0.5f, y1 = static_cast<float>(rect->bottom) - 0.5f;
    // The same corners and triangle order as in AppendQuad, covering the rectangle with the usual
    // half pixel shift.
    const float xs[6] = {x0, x1, x0, x1, x1, x0}, ys[6] = {y0, y0, y1, y0, y1, y1};
    for (int i = 0; i < 6; ++i) v[i] = {xs[i], ys[i], g_DrawSettings.drawZ, 1.0f, 0xFFFFFFFFu};
    // Sent at once, so the inversion is finished before the caller changes the settings.
    FlushDrawBatch();
}
}  // namespace

int BeginEmulatedSubtract(const Rect* rect) {
    DrawSettings& ds = g_DrawSettings;
    // Returns 0 when no emulation is needed, and the caller then draws normally and skips
    // EndEmulatedSubtract.
    if (!Dev() || ds.blendMode != 3 || g_GraphicsDevice.nativeBlendOp || !rect) return 0;
    g_SavedMode = ds.blendMode;
    g_SavedParam = ds.blendParam;
    g_SavedR = ds.red;
    g_SavedG = ds.green;
    g_SavedB = ds.blue;
    // Target 200 with source 100 at full alpha goes 200 to 55, then 55 + 100 = 155, and inverted
    // back to 100. Target 50 goes to 205, saturates at 255 and ends at 0, as a subtraction should.
    InvertRect(rect);
    // Mode 5 adds source times alpha, with the caller's own parameter and brightness.
    SetBlendMode(5, g_SavedParam);
    SetBrightness(g_SavedR, g_SavedG, g_SavedB);
    g_Emulating = true;
    return 1;
}

int EndEmulatedSubtract(const Rect* rect) {
    if (!g_Emulating || !rect) return 0;
    // Cleared first, so a second call without a new begin does nothing.
    g_Emulating = false;
    // The added graphic must be on the target before the rectangle is inverted back.
    FlushDrawBatch();
    InvertRect(rect);
    SetBlendMode(g_SavedMode, g_SavedParam);
    SetBrightness(g_SavedR, g_SavedG, g_SavedB);
    return 0;
}

// ================================================================ set-up and reset
void FreeDrawBatch() {
    DrawBatch& b = g_DrawBatch;
    // Stops at VERTEX_3D because the textured 3D type uses the same block; freeing it as well
    // would release the memory twice.
    for (int t = 0; t <= VERTEX_3D; ++t) {
        MemFree(b.buffers[t]);
        b.buffers[t] = nullptr;
    }
    b.buffers[VERTEX_3D_TEX] = nullptr;
    b.write = nullptr;
    b.count = 0;
}

int SetInitialRenderState() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_IDirect3DDevice9* d = Dev();
    if (!d) return 0;
    if (!g_TemplatesBuilt) BuildTemplates();
    DrawBatch& b = g_DrawBatch;
    // Allocated once and kept, so the function can run again for a new device.
    if (!b.buffers[0]) {
        // 2D buffers, then one block for both 3D types.
        for (int t = 0; t < 3; ++t)
            b.buffers[t] = static_cast<uint8_t*>(MEM_ALLOC_ZERO(kVertexCapacity[t] * kVertexStride[t]));
        // 65536 bytes hold either 4096 vertices of 16 bytes or 2730 of 24. Sharing works because a
        // batch holds one type and is flushed before the type changes.
        b.buffers[VERTEX_3D] = static_cast<uint8_t*>(MEM_ALLOC_ZERO(65536));
        b.buffers[VERTEX_3D_TEX] = b.buffers[VERTEX_3D];
    }
    for (int i = 0; i < kVertexCapacity[VERTEX_2D]; ++i) {
        Vertex2D* v = reinterpret_cast<Vertex2D*>(b.buffers[VERTEX_2D]) + i;
        // Depth and rhw get a default in advance; 1.0 for rhw marks coordinates that need no
        // perspective division.
        v->z = 0.0f;
        v->rhw = 1.0f;
    }
    for (int i = 0; i < kVertexCapacity[VERTEX_2D_TEX]; ++i) {
        Vertex2DTex* v = reinterpret_cast<Vertex2DTex*>(b.buffers[VERTEX_2D_TEX]) + i;
        v->z = 0.0f;
        v->rhw = 1.0f;
    }
    for (int i = 0; i < kVertexCapacity[VERTEX_2D_TEX2]; ++i) {
        Vertex2DTex2* v = reinterpret_cast<Vertex2DTex2*>(b.buffers[VERTEX_2D_TEX2]) + i;
        v->z = 0.0f;
        v->rhw = 1.0f;
        // Opaque white is neutral in the stage programs that multiply by the specular alpha.
        v->specular = 0xFFFFFFFFu;
    }
    b.count = 0;
    // The batch has to point to a real buffer before the state calls below, as they can run
    // FlushDrawBatch.
    b.write = b.buffers[VERTEX_2D_TEX];
    b.vertexType = VERTEX_2D_TEX;

    const DrawSettings& ds = g_DrawSettings;
    CacheRenderState(K_D3DRS_LIGHTING, 0);
    CacheRenderState(K_D3DRS_ZENABLE, K_D3DZB_FALSE);
    CacheRenderState(K_D3DRS_ZWRITEENABLE, 0);
    CacheRenderState(K_D3DRS_ZFUNC, static_cast<uint32_t>(ds.z2D.func));
    CacheRenderState(K_D3DRS_CULLMODE, static_cast<uint32_t>(ds.cullMode));
    CacheRenderState(K_D3DRS_FILLMODE, static_cast<uint32_t>(ds.fillMode));
    CacheRenderState(K_D3DRS_SHADEMODE, K_D3DSHADE_FLAT);
    CacheRenderState(K_D3DRS_SPECULARENABLE, 0);
    CacheRenderState(K_D3DRS_FOGENABLE, 0);
    // The scissor test stays on, and SetClipArea supplies the rectangle.
    CacheRenderState(K_D3DRS_SCISSORTESTENABLE, 1);
    CacheRenderState(K_D3DRS_ALPHABLENDENABLE, 0);
    CacheRenderState(K_D3DRS_ALPHATESTENABLE, 0);
    CacheRenderState(K_D3DRS_BLENDOP, K_D3DBLENDOP_ADD);
    CacheRenderState(K_D3DRS_TEXTUREFACTOR, 0xFFFFFFFFu);
    // Covers eight samplers at once, so texture stages that come into use later already have their
    // address modes.
    for (int s = 0; s < 8; ++s) {
        CacheSamplerState(s, K_D3DSAMP_ADDRESSU, static_cast<uint32_t>(ds.addressU));
        CacheSamplerState(s, K_D3DSAMP_ADDRESSV, static_cast<uint32_t>(ds.addressV));
        CacheSamplerState(s, K_D3DSAMP_ADDRESSW, static_cast<uint32_t>(ds.addressW));
        ApplyFilterToSampler(s);
    }
    CacheFVF(kVertexFvf[VERTEX_2D_TEX]);
    CacheVertexShader(nullptr);
    CachePixelShader(nullptr);
    g_DrawSettings.blendDirty = 1;
    // Forced, so each value is sent even where the cache believes it is already set.
    ApplyBlendState(1, nullptr, ds.blendParam);
    SetGlobalAmbient(0);
    int w, h;
    QueryScreenSize(&w, &h);
    // Stored before SetClipArea, which clamps the area to this size.
    g_DrawSettings.targetWidth = w;
    g_DrawSettings.targetHeight = h;
    SetClipArea(0, 0, w, h);
    ClearTargetScreen(nullptr);
    (void)g;
    return 0;
}

int ResendRenderState() {
    K_IDirect3DDevice9* d = Dev();
    if (!d) return 0;
    FlushDrawBatch();
    g_StateCacheForce = 1;
    // Calls the device directly from the remembered values. Entries that were never set are left
    // at the device's own defaults.
    for (uint32_t s = 0; s < K_D3DRS_COUNT; ++s)
        if (g_Cache.rsKnown[s]) d->SetRenderState(s, g_Cache.rs[s]);
    for (uint32_t st = 0; st < 8; ++st) {
        for (uint32_t t = 0; t < K_D3DTSS_COUNT; ++t)
            if (g_Cache.tssKnown[st][t]) d->SetTextureStageState(st, t, g_Cache.tss[st][t]);
        if (g_Cache.textureKnown[st]) d->SetTexture(st, g_Cache.texture[st]);
    }
    for (uint32_t sm = 0; sm < 16; ++sm)
        for (uint32_t t = 0; t < K_D3DSAMP_COUNT; ++t)
            if (g_Cache.sampKnown[sm][t]) d->SetSamplerState(sm, t, g_Cache.samp[sm][t]);
    if (g_Cache.fvfKnown) d->SetFVF(g_Cache.fvf);
    if (g_Cache.shadersKnown & 1) d->SetVertexShader(g_Cache.vs);
    if (g_Cache.shadersKnown & 2) d->SetPixelShader(g_Cache.ps);
    // Runs last, so the blend states derived from the settings win over the remembered ones. It
    // gives back the forced setting it found, which the next line turns off.
    ApplyBlendState(1, nullptr, g_DrawSettings.blendParam);
    g_StateCacheForce = 0;
    return 0;
}

int ResetDrawingState() {
    DrawSettings& ds = g_DrawSettings;
    // Draws what was collected under the old settings before they are overwritten.
    FlushDrawBatch();
    ds.blendMode = 0;
    // Full parameter and full brightness are neutral: vertices come out opaque white.
    ds.blendParam = 255;
    ds.red = ds.green = ds.blue = 255;
    ds.filterMode = 0;
    ds.maxAnisotropy = 1;
    ds.addressU = ds.addressV = ds.addressW = K_D3DTADDRESS_CLAMP;
    ds.fillMode = K_D3DFILL_SOLID;
    // The depth given to 2D vertices, which matters once depth testing is enabled for 2D.
    ds.drawZ = 0.2f;
    ds.z2D = {0, 0, K_D3DCMP_LESSEQUAL, 0};
    ds.z3D = {0, 0, K_D3DCMP_LESSEQUAL, 0};
    ds.fogEnable = 0;
    ds.specularOff = 0;
    ds.cullMode = K_D3DCULL_NONE;
    ds.target = SCREEN_BACK;
    ds.material.diffuse = {0.8f, 0.8f, 0.8f, 1.0f};
    ds.material.specular = {0.8f, 0.8f, 0.8f, 0.0f};
    ds.material.ambient = {0.0f, 0.0f, 0.0f, 0.0f};
    ds.material.emissive = {0.0f, 0.0f, 0.0f, 0.0f};
    ds.material.power = 20.0f;
    ds.alphaTest = ds.alphaBlend = ds.colourIndex = ds.alphaParam = 0;
    ds.blendTexture = nullptr;
    ds.blendTextureParam = 0;
    ds.blendBorderRange = 0;
    // Both marks make the next draw send texture and blend state again, since the fields above
    // were changed without the device calls.
    ds.blendDirty = 1;
    ds.textureDirty = 1;
    int w, h;
    QueryScreenSize(&w, &h);
    ds.targetWidth = w;
    ds.targetHeight = h;
    // The area is written directly in its three forms: the request, the whole-number area and the
    // floats. They must agree, as SetClipArea would leave them.
    ds.clipRequest = {0, 0, w, h};
    ds.clip = {0, 0, w, h};
    ds.clipF[0] = ds.clipF[1] = 0.0f;
    ds.clipF[2] = static_cast<float>(w);
    ds.clipF[3] = static_cast<float>(h);
    ds.suspended = 0;
    // After mode, parameter and brightness, from which it is computed.
    ds.vertexColour = MakeVertexColour();
    ResetGraphicCreateSettings();
    ResetCameraAndLights();
    return 0;
}
