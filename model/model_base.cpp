// Model system start and stop, the model base and model tables, and the
// creation and deletion of bases and models.
#include <cstring>

#include "core/core.h"
#include "graphics/graphics.h"
#include "math/math3d.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "platform/d3d9/d3d9.h"

// Keeps the model system's two handle tables and the memory behind them. A slot holds 0 when free,
// 1 when reserved and otherwise the address of its record, so creation takes two steps: reserve a
// handle, then attach a record with MV1EnterModelBase or MV1InitModelFromBase. A base holds the
// shared data; a model is one block of changeable state that points into its base and counts as
// one reference on it. Deleting the last model therefore deletes the base too. StartModelSystem
// must have run with Direct3D in use, or the handle functions fail.
MV1SystemState g_MV1;
// Sine over one full turn in 65536 equal steps, filled by StartModelSystem. Entry 16384 is a
// quarter turn and holds 1; reading 16384 entries further on, wrapped at 65536, gives the cosine.
float g_MV1SinTable[65536];

namespace {

constexpr int kTableStep = 1024;
constexpr int kModelTableLimit = 65536;
// A base handle is this flag plus the slot index in the low 17 bits, so slot 5 gives 0x08000005.
// Unlike a model handle it carries no check number.
constexpr std::int32_t kBaseHandleFlag = 0x08000000;
constexpr std::int32_t kBaseIndexMask = 0x1FFFF;

// Rounds up to the next multiple of 16 and leaves exact multiples alone: 100 becomes 112, and 112
// stays 112.
std::uintptr_t Align16(std::uintptr_t v) { return (v + 15) & ~static_cast<std::uintptr_t>(15); }

// Reserves the first free slot from the next-slot position on; the table
// grows by 1024 zeroed slots when it is full. The slot index, or -1.
int ReserveSlot(MV1HandleSlots* table, int limit) {
    // The count must match the number of nonzero slots exactly. This test is what guarantees a
    // free slot for the search below, which has no other way to end.
    if (table->count == table->capacity) {
        int capacity = table->capacity + kTableStep;
        // A limit of 0 means no limit. With 65536 the table can grow 64 times, and the next
        // attempt fails with the table unchanged.
        if (limit > 0 && capacity > limit) return -1;
        auto* slots =
            static_cast<std::intptr_t*>(MEM_REALLOC(table->slots, capacity * static_cast<int>(sizeof(std::intptr_t))));
        if (slots == nullptr) return -1;
        // Only the new part is cleared, since a reallocation keeps the old slots but leaves the
        // added ones undefined. A leftover nonzero value there would look like a slot in use.
        std::memset(slots + table->capacity, 0, kTableStep * sizeof(std::intptr_t));
        table->slots = slots;
        table->capacity = capacity;
    }
    int i = table->next < table->capacity ? table->next : 0;
    while (table->slots[i] != 0) i = (i + 1) % table->capacity;
    table->slots[i] = 1;
    table->count++;
    // The position stays on the slot just taken, so the next search steps past it while it is in
    // use but can take it again at once if it has been released.
    table->next = i;
    return i;
}

// Frees the slot only, so the caller must already have freed the record behind it. A slot that is
// already 0 leaves the count alone, which keeps the full-table test in ReserveSlot correct.
void ReleaseSlot(MV1HandleSlots* table, int index) {
    if (table->slots[index] != 0) {
        table->slots[index] = 0;
        table->count--;
    }
}

// Slot index of a base handle, or -1.
int BaseSlot(int handle) {
    // Three tests on the handle bits: not negative, the type bits equal to the base flag alone,
    // and the unused bits between type and index all zero.
    if (handle < 0 || (handle & 0x78000000) != kBaseHandleFlag || (handle & 0x07FE0000) != 0) return -1;
    int index = handle & kBaseIndexMask;
    if (index >= g_MV1.bases.capacity || g_MV1.bases.slots[index] == 0) return -1;
    return index;
}

// Slot index of a model handle with its slot in use (reserved or filled), or -1.
int ModelSlot(int handle) {
    if (handle < 0 || HandleTypeOf(handle) != HTYPE_MODEL) return -1;
    int index = HandleIndexOf(handle);
    if (index >= g_MV1.models.capacity || g_MV1.models.slots[index] == 0) return -1;
    return index;
}

}  // namespace

// Drops the shared buffers of a base and returns it to the state before MV1SetupVertexBufferBase,
// so that the setup can run again. The setup also calls it to undo a partly finished run.
void ReleaseDeviceBuffers(MV1ModelBase* base) {
    // The loop variable is a reference to the array entry, so stepping along the chain also leaves
    // the entry null at the end.
    for (auto*& chain : base->deviceBuffers) {
        while (chain != nullptr) {
            MV1DeviceBuffer* next = chain->next;
            if (chain->vertexBuffer != nullptr) chain->vertexBuffer->Release();
            if (chain->indexBuffer != nullptr) chain->indexBuffer->Release();
            MemFree(chain);
            chain = next;
        }
    }
    for (int i = 0; i < base->triangleListCount; ++i) base->triangleLists[i].deviceBuffer = nullptr;
    base->buffersSetUp = 0;
}

namespace {

void ReleaseModelDeviceObjects(MV1Model* model) {
    MV1ModelBase* base = model->base;
    for (int i = 0; i < base->triangleListCount; ++i) {
        if (model->lists[i].dynamicBuffer != nullptr) {
            model->lists[i].dynamicBuffer->Release();
            model->lists[i].dynamicBuffer = nullptr;
        }
    }
    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureState& t = model->textures[i];
        // Only a graph the model owns is deleted here. Otherwise the handle is the one copied from
        // the base, which other models may share and which FreeBase deletes. Clearing the mark
        // keeps a second call from deleting the graph twice.
        if (t.ownGraph && t.graphHandle >= 0) MV1DeleteTextureGraph(t.graphHandle);
        t.ownGraph = 0;
    }
}

// Releases what the base refers to before the base itself, because the lists, models and textures
// are all reached through it. The slot in the table is not touched; the caller has to release it
// or discard the whole table.
void FreeBase(MV1ModelBase* base) {
    ReleaseDeviceBuffers(base);
    for (MV1Model* m = base->firstModel; m != nullptr; m = m->next) ReleaseModelDeviceObjects(m);
    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureBase& t = base->textures[i];
        if (t.colorImage != nullptr) MemFree(t.colorImage);
        if (t.alphaImage != nullptr) MemFree(t.alphaImage);
        if (t.colorFullPath != nullptr) MemFree(t.colorFullPath);
        if (t.alphaFullPath != nullptr) MemFree(t.alphaFullPath);
        t.colorImage = t.alphaImage = nullptr;
        t.colorFullPath = t.alphaFullPath = nullptr;
        if (t.graphHandle >= 0) MV1DeleteTextureGraph(t.graphHandle);
        t.graphHandle = -1;
    }
    if (base->vertexData != nullptr) MemFree(base->vertexData);
    MemFree(base);
}

}  // namespace

// ================================================================ bounds
void MV1ModelBox(MV1Model* model, Vec3* lo, Vec3* hi) {
    MV1RefreshMatrices(model);
    MV1ModelBase* base = model->base;
    if (base->hasShapes && model->refreshVertices) MV1RefreshShapes(model);
    // Skinned vertices come out in world space, rigid ones in their frame's:
    // both are taken back into the model's own space.
    const Mat4 toModel = Mat4Inverse(model->worldMatrix);
    bool any = false;
    *lo = *hi = Vec3{0, 0, 0};
    for (int m = 0; m < base->meshCount; ++m) {
        const MV1MeshBase& mb = base->meshes[m];
        // The difference of the two pointers is the frame's index, which is the same in the base
        // array and in the model's state array.
        const MV1FrameState& fs = model->frames[mb.frame - base->frames];
        // Matrices apply from left to right: a rigid vertex goes from its frame to world space and
        // from there back to the model.
        const Mat4 rigidToModel = Mat4Mul(fs.worldMatrix, toModel);
        for (int l = 0; l < mb.triangleListCount; ++l) {
            const MV1TriangleListBase& list = mb.triangleLists[l];
            const Mat4& toSpace = list.type == MV1_TLIST_NORMAL ? rigidToModel : toModel;
            const float* shaped = model->meshes[m].shapeVertices;
            // A rigid vertex without a shape is its stored position.
            const bool stored = list.type == MV1_TLIST_NORMAL && shaped == nullptr;
            for (int i = 0; i < list.vertexCount; ++i) {
                float sp[3], sn[3];
                // This relies on each stored vertex starting with its three position floats;
                // vertexSize is the distance in bytes from one vertex to the next.
                if (stored) std::memcpy(sp, list.vertexData + static_cast<size_t>(i) * list.vertexSize, sizeof sp);
                else MV1SkinListVertex(model, &list, i, shaped, sp, sn);
                Vec3 p = TransformPoint(Vec3{sp[0], sp[1], sp[2]}, toSpace);
                // The first point sets both corners. Starting from the zero box instead would pull
                // the origin into every result, so a model lying between x = 5 and x = 8 would get
                // 0 to 8.
                if (!any) {
                    *lo = *hi = p;
                    any = true;
                }
                lo->x = p.x < lo->x ? p.x : lo->x;
                lo->y = p.y < lo->y ? p.y : lo->y;
                lo->z = p.z < lo->z ? p.z : lo->z;
                hi->x = p.x > hi->x ? p.x : hi->x;
                hi->y = p.y > hi->y ? p.y : hi->y;
                hi->z = p.z > hi->z ? p.z : hi->z;
            }
        }
    }
}

// ================================================================ start and stop
int StartModelSystem() {
    if (g_MV1.initialised) return 0;
    // Without Direct3D this still reports success but leaves the system unstarted, so later calls
    // for handles return -1 or null.
    if (!MV1UsesDirect3D()) return 0;
    std::memset(&g_MV1, 0, sizeof g_MV1);
    for (int i = 0; i < 65536; ++i) {
        float s, c;
        SinCosF(static_cast<float>(i * (2.0 * 3.14159265358979323846 / 65536.0)), &s, &c);
        g_MV1SinTable[i] = s;
    }
    g_MV1.defaultSmoothingAngle = kMV1DefaultSmoothingAngle;
    // Device rebuilds keep the models; the end of the device takes them.
    g_ScreenModeHooks.releaseModelDeviceObjects = MV1ReleaseDeviceObjects;
    g_ScreenModeHooks.restoreModels = MV1RestoreModels;
    g_GraphicsHooks.deleteAllModels = MV1DeleteAllModels;
    g_MV1.initialised = 1;
    return 0;
}

// Tears down in dependency order: hooks, models, remaining bases, tables. The started mark has to
// stay set until the end, because MV1DeleteModel refuses to work without it.
int EndModelSystem() {
    if (!g_MV1.initialised) return 0;
    // Each hook is cleared only if it still points at this system's function, so one that was
    // replaced in the meantime stays in place.
    if (g_ScreenModeHooks.releaseModelDeviceObjects == MV1ReleaseDeviceObjects)
        g_ScreenModeHooks.releaseModelDeviceObjects = nullptr;
    if (g_ScreenModeHooks.restoreModels == MV1RestoreModels) g_ScreenModeHooks.restoreModels = nullptr;
    if (g_GraphicsHooks.deleteAllModels == MV1DeleteAllModels) g_GraphicsHooks.deleteAllModels = nullptr;
    for (int i = 0; i < g_MV1.models.capacity; ++i) {
        // Slots holding 1 are reserved without a record, so there is nothing to free behind them.
        if (g_MV1.models.slots[i] > 1) {
            auto* m = reinterpret_cast<MV1Model*>(g_MV1.models.slots[i]);
            MV1DeleteModel(m->handle);
        }
    }
    for (int i = 0; i < g_MV1.bases.capacity; ++i) {
        // Bases that had models normally went with their last one. This takes those still in the
        // table, such as a base that was entered but never used for a model.
        if (g_MV1.bases.slots[i] > 1) FreeBase(reinterpret_cast<MV1ModelBase*>(g_MV1.bases.slots[i]));
    }
    if (g_MV1.bases.slots != nullptr) MemFree(g_MV1.bases.slots);
    if (g_MV1.thirdTable != nullptr) MemFree(g_MV1.thirdTable);
    if (g_MV1.models.slots != nullptr) MemFree(g_MV1.models.slots);
    MV1ReleaseDrawResources();
    std::memset(&g_MV1, 0, sizeof g_MV1);
    return 0;
}

// ================================================================ model bases
int MV1AddModelBase() {
    if (!g_MV1.initialised) return -1;
    int slot = ReserveSlot(&g_MV1.bases, 0);
    if (slot < 0) return -1;
    return slot | kBaseHandleFlag;
}

int MV1EnterModelBase(int baseHandle, MV1ModelBase* base) {
    if (!g_MV1.initialised) return -1;
    int slot = BaseSlot(baseHandle);
    // The slot must be reserved and still empty, so a second record cannot replace the first. On
    // failure the record is not stored and stays with the caller.
    if (slot < 0 || g_MV1.bases.slots[slot] != 1) return -1;
    base->handle = baseHandle;
    g_MV1.bases.slots[slot] = reinterpret_cast<std::intptr_t>(base);
    return 0;
}

MV1ModelBase* MV1GetModelBase(int baseHandle) {
    if (!g_MV1.initialised) return nullptr;
    int slot = BaseSlot(baseHandle);
    if (slot < 0 || g_MV1.bases.slots[slot] == 1) return nullptr;
    return reinterpret_cast<MV1ModelBase*>(g_MV1.bases.slots[slot]);
}

// Gives up one reference and frees the base when none is left. With a count of 2 it drops to 1 and
// the base stays; with 1, or with 0 for a base that never had a model, the base is freed and its
// slot released.
int MV1DeleteModelBase(int baseHandle) {
    if (!g_MV1.initialised) return -1;
    int slot = BaseSlot(baseHandle);
    if (slot < 0) return -1;
    if (g_MV1.bases.slots[slot] > 1) {
        auto* base = reinterpret_cast<MV1ModelBase*>(g_MV1.bases.slots[slot]);
        if (base->refCount > 0) base->refCount--;
        if (base->refCount > 0) return 0;
        FreeBase(base);
    }
    ReleaseSlot(&g_MV1.bases, slot);
    return 0;
}

// ================================================================ models
int MV1CreateModelHandle() {
    if (!g_MV1.initialised) return -1;
    int slot = ReserveSlot(&g_MV1.models, kModelTableLimit);
    if (slot < 0) return -1;
    // The check number is taken when the record is attached; the handle
    // carries the serial that the record will get.
    return slot | ((g_MV1.serial | 0x5000) << 16);
}

MV1Model* MV1GetModel(int modelHandle) {
    if (!g_MV1.initialised) return nullptr;
    int slot = ModelSlot(modelHandle);
    if (slot < 0 || g_MV1.models.slots[slot] == 1) return nullptr;
    auto* model = reinterpret_cast<MV1Model*>(g_MV1.models.slots[slot]);
    // A slot can be reused after a deletion. The check number tells an old handle from the one
    // that now owns the slot.
    if (model->check != HandleCheckOf(modelHandle)) return nullptr;
    return model;
}

// Builds a model as one zeroed block: first the offsets of all parts are added up, then the block
// is allocated and filled. All failures return before anything is linked, so the slot stays
// reserved and the handle can still be deleted.
int MV1InitModelFromBase(int modelHandle, int baseHandle) {
    if (!g_MV1.initialised) return -1;
    MV1ModelBase* base = MV1GetModelBase(baseHandle);
    int slot = ModelSlot(modelHandle);
    if (base == nullptr || slot < 0 || g_MV1.models.slots[slot] != 1) return -1;
    int check = HandleCheckOf(modelHandle);

    // Layout of the model block.
    int changeWords = (base->frameCount + 1 + 31) / 32;
    int meshChangeWords = (base->frameCount + base->triangleListCount + 31) / 32;
    int totalShapes = 0;
    for (int f = 0; f < base->frameCount; ++f) totalShapes += base->frames[f].shapeCount;
    // From here on the variable is the running offset from the block's start. Each part records
    // its place and then moves the offset past its own size, rounded up to 16.
    std::uintptr_t at = Align16(sizeof(MV1Model));
    std::uintptr_t frameAt = at;
    at = Align16(at + sizeof(MV1FrameState) * base->frameCount);
    std::uintptr_t meshAt = at;
    at = Align16(at + sizeof(MV1MeshState) * base->meshCount);
    std::uintptr_t listAt = at;
    at = Align16(at + sizeof(MV1TriangleListState) * base->triangleListCount);
    std::uintptr_t materialAt = at;
    at = Align16(at + sizeof(MV1MaterialBase) * base->materialCount);
    std::uintptr_t textureAt = at;
    at = Align16(at + sizeof(MV1TextureState) * base->textureCount);
    std::uintptr_t changeAt = at;
    at = Align16(at + 4 * changeWords);
    std::uintptr_t meshChangeAt = at;
    at = Align16(at + 4 * meshChangeWords);
    std::uintptr_t shapeAt = at;
    at = Align16(at + sizeof(float) * totalShapes);
    std::uintptr_t skinAt = at;
    at = Align16(at + sizeof(Mat4) * base->skinBoneCount);
    std::uintptr_t workAt[4];
    std::uintptr_t workBytes[4] = {0, 0, 0, 0};
    // Work room is 64 bytes per vertex for types 1 to 3. The room for type 0 is added below and
    // only for shaped meshes.
    for (int t = 1; t < 4; ++t) workBytes[t] = static_cast<std::uintptr_t>(base->listVertexCount[t]) * 64;
    // Shaped meshes: the model's vertex copy, and work room for their rigid
    // lists, which are drawn from the copy instead of the shared buffers.
    std::uintptr_t shapeCopyBytes = 0;
    for (int m = 0; m < base->meshCount && base->hasShapes; ++m) {
        const MV1MeshBase& mb = base->meshes[m];
        if (!mb.shapeTarget) continue;
        shapeCopyBytes += static_cast<std::uintptr_t>(mb.vertexCount) * kMV1ShapeVertexFloats * sizeof(float);
        for (int l = 0; l < mb.triangleListCount; ++l)
            if (mb.triangleLists[l].type == MV1_TLIST_NORMAL)
                workBytes[0] += static_cast<std::uintptr_t>(mb.triangleLists[l].vertexCount) * 64;
    }
    for (int t = 0; t < 4; ++t) {
        workAt[t] = at;
        at = Align16(at + workBytes[t]);
    }
    std::uintptr_t shapeCopyAt = at;
    at = Align16(at + shapeCopyBytes);
    // The allocation takes its size as an int and blockSize is 32 bits wide, so a larger total
    // could not be passed on or stored.
    if (at > 0x7FFFFFF0) return -1;
    auto* block = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(at)));
    if (block == nullptr) return -1;

    auto* model = reinterpret_cast<MV1Model*>(block);
    model->blockSize = static_cast<std::int32_t>(at);
    model->frames = reinterpret_cast<MV1FrameState*>(block + frameAt);
    model->meshes = reinterpret_cast<MV1MeshState*>(block + meshAt);
    model->lists = reinterpret_cast<MV1TriangleListState*>(block + listAt);
    model->materials = reinterpret_cast<MV1MaterialBase*>(block + materialAt);
    model->textures = reinterpret_cast<MV1TextureState*>(block + textureAt);
    model->changeBits = reinterpret_cast<std::uint32_t*>(block + changeAt);
    model->changeWordCount = changeWords;
    model->meshChangeBits = reinterpret_cast<std::uint32_t*>(block + meshChangeAt);
    model->skinMatrices = reinterpret_cast<Mat4*>(block + skinAt);
    for (int t = 0; t < 4; ++t) model->skinWork[t] = workBytes[t] != 0 ? block + workAt[t] : nullptr;

    // Identity, links and defaults.
    model->check = check;
    // The serial moves on with each attached model, so the next handle gets another check number,
    // until it wraps at the limit.
    g_MV1.serial = (g_MV1.serial + 1) % HANDLE_CHECK_LIMIT;
    model->handle = modelHandle;
    model->baseHandle = baseHandle;
    model->base = base;
    // New models go to the head of the base's list. If the list was empty, the model becomes its
    // tail as well.
    model->next = base->firstModel;
    if (base->firstModel != nullptr) base->firstModel->prev = model;
    else base->lastModel = model;
    base->firstModel = model;
    base->modelCount++;
    g_MV1.models.slots[slot] = reinterpret_cast<std::intptr_t>(model);

    model->scale = Vec3{1, 1, 1};
    model->rotationMode = 0;
    // All bits start set, including those past the last frame, so no frame begins as unchanged.
    for (int i = 0; i < changeWords; ++i) model->changeBits[i] = 0xFFFFFFFFu;
    for (int i = 0; i < meshChangeWords; ++i) model->meshChangeBits[i] = 0xFFFFFFFFu;
    model->worldMatrix = IdentityMat4;
    model->visible = 1;
    // With shapes in the base, this makes the first MV1ModelBox call refresh the shaped vertices
    // before reading them.
    model->refreshVertices = 1;
    model->depthTest = 1;
    model->depthWrite = 1;
    model->depthFunc = 4;
    model->depthBias = 0;
    model->wireframe = 0;
    model->mipFilter = 2;

    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureState& t = model->textures[i];
        const MV1TextureBase& b = base->textures[i];
        t.base = &base->textures[i];
        // The graph is shared with the base. The ownership mark stays 0 from the zeroed block, so
        // deleting this model leaves the graph alone.
        t.graphHandle = b.graphHandle;
        t.width = b.width;
        t.height = b.height;
        t.addressU = b.addressU;
        t.addressV = b.addressV;
    }
    // Materials are copied by value, so a change to one model's material does not reach the base
    // or the other models.
    for (int i = 0; i < base->materialCount; ++i) model->materials[i] = base->materials[i];

    // Frame states first: the mesh states point at them.
    float* shapeWeights = reinterpret_cast<float*>(block + shapeAt);
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameState& s = model->frames[f];
        MV1FrameBase& fb = base->frames[f];
        std::memcpy(s.tag, "FRM_", 4);
        s.modelHandle = modelHandle;
        s.model = model;
        s.base = &fb;
        s.localMatrix = fb.localMatrix;
        s.worldMatrix = IdentityMat4;
        // Frame f uses bit f + 1: frame 0 has bit 1 of word 0, and frame 31 has bit 0 of word 1.
        s.changeWord = &model->changeBits[(f + 1) / 32];
        s.changeBit = 1u << ((f + 1) % 32);
        s.visible = fb.visible;
        s.skinMatrixCount = fb.useSkinBoneCount;
        s.shapeCount = fb.shapeCount;
        // All frames share one array of weights and each takes the next shapeCount entries. With
        // counts 2, 0 and 3 the slices start at 0, none and 2. The weights themselves start at
        // zero.
        s.shapeWeights = fb.shapeCount > 0 ? shapeWeights : nullptr;
        shapeWeights += fb.shapeCount;
    }
    int rootNumber = 0;
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameState& s = model->frames[f];
        MV1FrameBase& fb = base->frames[f];
        // Links between base frames are turned into links between this model's states by way of
        // the frame index.
        if (fb.parent != nullptr) s.parent = &model->frames[fb.parent->index];
        if (fb.firstChild != nullptr) s.firstChild = &model->frames[fb.firstChild->index];
        if (fb.nextSibling != nullptr) s.nextSibling = &model->frames[fb.nextSibling->index];
        if (fb.parent == nullptr) s.childNumber = rootNumber++;
    }
    // This needs a pass of its own, because it follows sibling links that may belong to frames
    // later in the array. Children are numbered from 0 under each parent, as the roots were above.
    for (int f = 0; f < base->frameCount; ++f) {
        int n = 0;
        for (MV1FrameState* c = model->frames[f].firstChild; c != nullptr; c = c->nextSibling) c->childNumber = n++;
    }

    std::uintptr_t work[4] = {0, 0, 0, 0};
    auto* shapeCopy = reinterpret_cast<float*>(block + shapeCopyAt);
    for (int m = 0; m < base->meshCount; ++m) {
        MV1MeshState& s = model->meshes[m];
        MV1MeshBase& mb = base->meshes[m];
        s.frame = &model->frames[mb.frame->index];
        s.base = &mb;
        // The position in the base's material array picks the model's own copy.
        s.material = mb.material != nullptr ? &model->materials[mb.material - base->materials] : nullptr;
        s.visible = mb.visible;
        s.colorFactor = ColorF{1, 1, 1, 1};
        s.opacity = 1.0f;
        s.blendMode = -1;
        s.blendParam = -1;
        s.firstList = mb.triangleListCount > 0 ? &model->lists[mb.triangleLists - base->triangleLists] : nullptr;
        const bool shaped = base->hasShapes && mb.shapeTarget;
        if (shaped) {
            s.shapeVertices = shapeCopy;
            shapeCopy += static_cast<std::uintptr_t>(mb.vertexCount) * kMV1ShapeVertexFloats;
        }
        for (int l = 0; l < mb.triangleListCount; ++l) {
            MV1TriangleListBase& lb = mb.triangleLists[l];
            MV1TriangleListState& ls = model->lists[&lb - base->triangleLists];
            ls.mesh = &s;
            ls.base = &lb;
            int t = lb.type;
            // The room for type 0 was counted for shaped meshes only. Without the last test, a
            // rigid list of an unshaped mesh would take room meant for others as soon as any mesh
            // is shaped.
            if (model->skinWork[t] != nullptr && (t != MV1_TLIST_NORMAL || shaped)) {
                ls.skinWork = model->skinWork[t] + work[t];
                // Running byte offset within the type's work room: lists of 100 and 50 vertices
                // start at 0 and 6400 and end at 9600, the size reserved for them.
                work[t] += static_cast<std::uintptr_t>(lb.vertexCount) * 64;
            }
        }
    }

    // This reference is given back by MV1DeleteModel through MV1DeleteModelBase. It is taken only
    // after the last point where the function can fail.
    base->refCount++;
    // The box is worked out once, on the first model of the base, and kept there. It needs the
    // frames, meshes and lists of the model complete, so it cannot move further up.
    if (!base->boundsSet) {
        // A new model stands in the bind pose.
        MV1ModelBox(model, &base->boundsMin, &base->boundsMax);
        base->boundsSet = 1;
    }
    // Type 3 lists get a buffer of their own per model when the device is there.
    K_IDirect3DDevice9* device = MV1Device();
    if (device != nullptr) {
        for (int i = 0; i < base->triangleListCount; ++i) {
            MV1TriangleListBase& lb = base->triangleLists[i];
            if (lb.type != MV1_TLIST_SKINFREE || lb.vertexCount == 0) continue;
            K_IDirect3DVertexBuffer9* vb = nullptr;
            // A failed creation is not an error for the model; the list's buffer pointer just
            // stays null. Direct3D 9 requires default-pool buffers to be released before a device
            // reset, unlike the managed ones used for the shared buffers.
            if (device->CreateVertexBuffer(static_cast<uint32_t>(lb.vertexCount) * 64, 0x208, 0, K_D3DPOOL_DEFAULT, &vb,
                                           nullptr) >= 0) {
                model->lists[i].dynamicBuffer = vb;
            }
        }
    }
    return 0;
}

int MV1DeleteModel(int modelHandle) {
    ApiCallScope scope;
    if (!g_MV1.initialised) return -1;
    int slot = ModelSlot(modelHandle);
    if (slot < 0) return -1;
    if (g_MV1.models.slots[slot] > 1) {
        auto* model = reinterpret_cast<MV1Model*>(g_MV1.models.slots[slot]);
        // A handle with an outdated check number must not delete the model that now has the slot.
        // A slot that is only reserved has no record and goes straight to its release.
        if (model->check != HandleCheckOf(modelHandle)) return -1;
        MV1ModelBase* base = model->base;
        // Both the device objects and the list links are handled through the base, so this has to
        // happen while the base is certain to exist.
        ReleaseModelDeviceObjects(model);
        MV1ReleaseModelAnims(model);
        if (model->prev != nullptr) model->prev->next = model->next;
        else base->firstModel = model->next;
        if (model->next != nullptr) model->next->prev = model->prev;
        else base->lastModel = model->prev;
        base->modelCount--;
        // May free the base, so the model must be out of its list by now and the base must not be
        // used afterwards.
        MV1DeleteModelBase(base->handle);
        MemFree(model);
    }
    ReleaseSlot(&g_MV1.models, slot);
    return 0;
}

// ================================================================ shared device buffers
// Groups the triangle lists by type and vertex size into chains of shared
// vertex and index buffers; a buffer is closed before it would pass 0xBFFFF
// indexes or 0x5FFFF vertices. Vertex bytes are the lists' own layouts.
int MV1SetupVertexBufferBase(int baseHandle, int flag) {
    (void)flag;
    MV1ModelBase* base = MV1GetModelBase(baseHandle);
    if (base == nullptr) return -1;
    if (base->buffersSetUp) return 0;
    K_IDirect3DDevice9* device = MV1Device();
    // The base stays marked as not set up, so a later call with a device can still build the
    // buffers.
    if (device == nullptr) return 0;  // drawn from the base's own arrays

    // Type 3 is left out because MV1InitModelFromBase gives each model its own buffers for those
    // lists. Each type runs in three passes: plan, create, fill.
    for (int type = 0; type < 3; ++type) {
        // Plan: each list joins the open buffer of its vertex size or opens one.
        MV1DeviceBuffer** tail = &base->deviceBuffers[type];
        for (int i = 0; i < base->triangleListCount; ++i) {
            MV1TriangleListBase& l = base->triangleLists[i];
            if (l.type != type || l.vertexCount == 0) continue;
            MV1DeviceBuffer* buffer = nullptr;
            for (MV1DeviceBuffer* b = base->deviceBuffers[type]; b != nullptr; b = b->next) {
                // The search does not stop at the first match, so the last buffer with room wins.
                // A buffer with 0xB0000 indexes cannot take 0x10000 more, as 0xC0000 passes the
                // limit, so a new one is opened. A single list above the limit still gets a
                // buffer, because the limit is tested only for joining.
                if (b->vertexStride == MV1DeviceVertexStride(&l) && b->indexCount + l.indexCount <= 0xBFFFF &&
                    b->vertexCount + l.vertexCount <= 0x5FFFF) {
                    buffer = b;
                }
            }
            if (buffer == nullptr) {
                buffer = static_cast<MV1DeviceBuffer*>(MEM_ALLOC_ZERO(sizeof(MV1DeviceBuffer)));
                if (buffer == nullptr) {
                    // Undoes the buffers of earlier types as well, so a new attempt starts from
                    // empty chains.
                    ReleaseDeviceBuffers(base);
                    return -1;
                }
                buffer->type = type;
                buffer->vertexStride = MV1DeviceVertexStride(&l);
                *tail = buffer;
                tail = &buffer->next;
            }
            l.deviceBuffer = buffer;
            // The counts before adding are the list's start. After a list of 300 vertices, the
            // next one in the same buffer has baseVertex 300.
            l.baseVertex = buffer->vertexCount;
            l.firstIndex = buffer->indexCount;
            buffer->vertexCount += l.vertexCount;
            buffer->indexCount += l.indexCount;
        }
        // Buffers are created only after all lists of the type are placed, since their sizes are
        // not final before that.
        for (MV1DeviceBuffer* b = base->deviceBuffers[type]; b != nullptr; b = b->next) {
            if (device->CreateVertexBuffer(static_cast<uint32_t>(b->vertexCount * b->vertexStride),
                                           K_D3DUSAGE_WRITEONLY, 0, K_D3DPOOL_MANAGED, &b->vertexBuffer, nullptr) < 0 ||
                device->CreateIndexBuffer(static_cast<uint32_t>(b->indexCount * 2), K_D3DUSAGE_WRITEONLY,
                                          K_D3DFMT_INDEX16, K_D3DPOOL_MANAGED, &b->indexBuffer, nullptr) < 0) {
                ReleaseDeviceBuffers(base);
                return -1;
            }
        }
        for (int i = 0; i < base->triangleListCount; ++i) {
            MV1TriangleListBase& l = base->triangleLists[i];
            // Empty lists were skipped in the plan and have no buffer, so there is nothing to fill
            // for them.
            if (l.type != type || l.deviceBuffer == nullptr) continue;
            void* dst = nullptr;
            MV1DeviceBuffer* b = l.deviceBuffer;
            if (b->vertexBuffer->Lock(static_cast<uint32_t>(l.baseVertex * b->vertexStride),
                                      static_cast<uint32_t>(l.vertexCount * b->vertexStride), &dst, 0) < 0) {
                ReleaseDeviceBuffers(base);
                return -1;
            }
            MV1WriteDeviceVertices(&l, dst);  // the drawing layout (draw.cpp)
            b->vertexBuffer->Unlock();
            if (b->indexBuffer->Lock(static_cast<uint32_t>(l.firstIndex * 2), static_cast<uint32_t>(l.indexCount * 2),
                                     &dst, 0) < 0) {
                ReleaseDeviceBuffers(base);
                return -1;
            }
            // Indexes are copied unchanged and still count from the list's own first vertex;
            // baseVertex holds the distance to the start of the shared buffer. They are 16 bits
            // wide, hence the factor 2 in offsets and sizes.
            std::memcpy(dst, l.indexes, static_cast<size_t>(l.indexCount) * 2);
            b->indexBuffer->Unlock();
        }
    }
    base->buffersSetUp = 1;
    return 0;
}
