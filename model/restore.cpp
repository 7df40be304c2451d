// The model system through a device rebuild: bases and models keep their
// records while their device buffers are dropped with the old device and
// made again on the new one, and their texture graphics are refilled (or
// made again) from the file images every texture keeps.
#include <cstring>

#include "core/core.h"
#include "graphics/graphics.h"
#include "image/image.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "platform/d3d9/d3d9.h"

namespace {

template <class F>
void ForEachBase(F f) {
    for (int i = 0; i < g_MV1.bases.capacity; ++i)
        if (g_MV1.bases.slots[i] > 1) f(reinterpret_cast<MV1ModelBase*>(g_MV1.bases.slots[i]));
}

template <class F>
void ForEachModel(F f) {
    for (int i = 0; i < g_MV1.models.capacity; ++i)
        if (g_MV1.models.slots[i] > 1) f(reinterpret_cast<MV1Model*>(g_MV1.models.slots[i]));
}

void DropModelBuffers(MV1Model* model) {
    for (int i = 0; i < model->base->triangleListCount; ++i) {
        MV1TriangleListState& ls = model->lists[i];
        if (ls.dynamicBuffer != nullptr) ls.dynamicBuffer->Release();
        ls.dynamicBuffer = nullptr;
    }
}

// The stop of the graphics system deletes every graphic and a later start
// hands the same handle values out again: the models let go of theirs now,
// so that no stale value can name a stranger's graphic afterwards.
void DropTextureGraphics(MV1ModelBase* base) {
    for (MV1Model* m = base->firstModel; m != nullptr; m = m->next) {
        for (int i = 0; i < base->textureCount; ++i) {
            MV1TextureState& t = m->textures[i];
            if (t.ownGraph && t.graphHandle >= 0) MV1DeleteTextureGraph(t.graphHandle);
            t.ownGraph = 0;
            t.graphHandle = -1;  // the base's
        }
    }
    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureBase& t = base->textures[i];
        if (t.graphHandle >= 0) MV1DeleteTextureGraph(t.graphHandle);
        t.graphHandle = -1;
    }
}

// Refills the texture's graphic from its kept images, or makes it again.
int RestoreTexture(MV1ModelBase* base, int index) {
    MV1TextureBase& t = base->textures[index];
    if (t.colorImage == nullptr && t.alphaImage == nullptr) return 0;  // never loaded: nothing to bring back
    RasterImage colour{}, alpha{};
    int hasAlpha = 0;
    if (MV1PrepareKeptTextureImages(&t, &colour, &alpha, &hasAlpha) != 0) return -1;
    int result = 0;
    if (t.graphHandle >= 0 && GetGraphicRecord(t.graphHandle) != nullptr) {
        // As it was made: no transparent colour.
        GraphicCreateSettings& s = g_GraphicSettings;
        const int savedUse = s.useTransparent;
        s.useTransparent = 0;
        result = ReloadGraphicFromImage(t.graphHandle, &colour, hasAlpha ? &alpha : nullptr, 0);
        s.useTransparent = savedUse;
    } else {
        const int old = t.graphHandle;
        const Handle made = CreateModelTextureGraphic(&colour, hasAlpha ? &alpha : nullptr);
        t.graphHandle = made;
        if (made == -1) result = -1;
        for (MV1Model* m = base->firstModel; m != nullptr; m = m->next) {
            MV1TextureState& ts = m->textures[index];
            if (!ts.ownGraph && (ts.graphHandle == old || ts.graphHandle == -1)) ts.graphHandle = made;
        }
    }
    ReleaseRasterImage(&colour);
    ReleaseRasterImage(&alpha);
    return result;
}

// Type 3 lists draw from a buffer of the model's own.
int CreateModelBuffers(MV1Model* model, K_IDirect3DDevice9* device) {
    int result = 0;
    MV1ModelBase* base = model->base;
    for (int i = 0; i < base->triangleListCount; ++i) {
        MV1TriangleListBase& lb = base->triangleLists[i];
        MV1TriangleListState& ls = model->lists[i];
        if (lb.type != MV1_TLIST_SKINFREE || lb.vertexCount == 0 || ls.dynamicBuffer != nullptr) continue;
        K_IDirect3DVertexBuffer9* vb = nullptr;
        if (device->CreateVertexBuffer(static_cast<uint32_t>(lb.vertexCount) * 64, 0x208, 0, K_D3DPOOL_DEFAULT, &vb,
                                       nullptr) >= 0)
            ls.dynamicBuffer = vb;
        else result = -1;
    }
    return result;
}

}  // namespace

int MV1ReleaseDeviceObjects() {
    if (!g_MV1.initialised) return 0;
    const bool restarting = g_ScreenMode.restarting != 0;
    ForEachModel(DropModelBuffers);
    ForEachBase([&](MV1ModelBase* base) {
        ReleaseDeviceBuffers(base);
        if (restarting) DropTextureGraphics(base);
    });
    // The plain white texture was made from memory: no restore would fill
    // it. Gone now, it is made again with its contents on its next use.
    MV1ReleaseDrawResources();
    return 0;
}

int MV1RestoreModels() {
    if (!g_MV1.initialised) return 0;
    int result = 0;
    ForEachBase([&](MV1ModelBase* base) {
        for (int i = 0; i < base->textureCount; ++i)
            if (RestoreTexture(base, i) != 0) result = -1;
        if (MV1SetupVertexBufferBase(base->handle, 1) != 0) result = -1;
    });
    K_IDirect3DDevice9* device = MV1Device();
    if (device != nullptr)
        ForEachModel([&](MV1Model* m) {
            if (CreateModelBuffers(m, device) != 0) result = -1;
        });
    return result;
}

int MV1DeleteAllModels() {
    if (!g_MV1.initialised) return 0;
    ForEachModel([](MV1Model* m) { MV1DeleteModel(m->handle); });
    // Bases that no model uses (a builder that gave up) go as well.
    ForEachBase([](MV1ModelBase* base) { MV1DeleteModelBase(base->handle); });
    MV1ReleaseDrawResources();
    return 0;
}
