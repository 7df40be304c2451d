// The ReadModel form: the allocation chain and the functions readers use to
// add records to the form.
#include <climits>
#include <cstring>

#include "core/core.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"

// ================================================================ MemList
void* MemListAlloc(int size, MemList* list) {
    // The limit leaves room for the header plus 16 bytes, so the int sum passed to MEM_ALLOC
    // cannot overflow. A size of 0 passes and gives a block with a header and no user bytes.
    if (size < 0 || size > INT_MAX - static_cast<int>(sizeof(MemListBlock)) - 16) {
        LogWrite("メモリアドレス保存データ＋実際のデータを保存するメモリ領域の確保に失敗しました\n");
        return nullptr;
    }
    auto* block = static_cast<MemListBlock*>(MEM_ALLOC(static_cast<int>(sizeof(MemListBlock)) + size));
    if (block == nullptr) {
        LogWrite("メモリアドレス保存データ＋実際のデータを保存するメモリ領域の確保に失敗しました\n");
        return nullptr;
    }
    // The ReadModelAdd functions rely on this zeroing: they write only links, counts and non-zero
    // defaults, and leave the other pointers null and the other numbers 0.
    std::memset(block, 0, sizeof(MemListBlock) + static_cast<size_t>(size));
    // The user bytes start right behind the header, so a single MemFree of the block releases
    // both.
    block->user = block + 1;
    block->next = *list;
    // A running sum: with 10 bytes on an empty chain and then 6 more, the new head records 16.
    block->total = *list != nullptr ? (*list)->total + size : size;
    *list = block;
    return block->user;
}

// Searches from the newest block, so the cost grows with the number of blocks added since the
// wanted one. The pointer must be exactly the one MemListAlloc returned, as an address inside a
// block matches nothing.
void MemListFree(MemList* list, void* user) {
    if (user == nullptr) return;
    // link addresses the pointer that leads to the current block, so unlinking the head and
    // unlinking a later block are the same assignment.
    MemListBlock** link = list;
    while (*link != nullptr) {
        MemListBlock* block = *link;
        if (block->user == user) {
            *link = block->next;
            MemFree(block);
            return;
        }
        link = &block->next;
    }
}

void MemListFreeAll(MemList* list) {
    MemListBlock* block = *list;
    while (block != nullptr) {
        // The link is read before the free, because it lies inside the block being released.
        MemListBlock* next = block->next;
        MemFree(block);
        block = next;
    }
    *list = nullptr;
}

// ================================================================ the root
int InitReadModel(ReadModel* model) {
    // Zero bytes make each list empty and the chain null. Nothing is released here, so a form that
    // still holds blocks has to go through TerminateReadModel first.
    std::memset(model, 0, sizeof *model);
    return 0;
}

// Frees the records, strings and arrays with the chain, then the two heap copies that are not on
// it. A second call finds null pointers and frees nothing. The record heads and counts are not
// reset, so InitReadModel has to run before the form is used again.
int TerminateReadModel(ReadModel* model) {
    MemListFreeAll(&model->allocations);
    // Both pointed into the chain just freed.
    model->pathMemo = nullptr;
    model->currentDirectory = nullptr;
    if (model->filePath != nullptr) MemFree(model->filePath);
    if (model->name != nullptr) MemFree(model->name);
    model->filePath = nullptr;
    model->name = nullptr;
    return 0;
}

// Copies text, terminator included, onto the form's chain, so the caller keeps its own buffer and
// must not free the result. text must not be null.
char* ReadModelAddString(ReadModel* model, const char* text) {
    int length = static_cast<int>(std::strlen(text));
    char* copy = static_cast<char*>(MemListAlloc(length + 1, &model->allocations));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, static_cast<size_t>(length) + 1);
    // Counts each string with its terminator, rounded up to a multiple of 4: length 3 adds 7 / 4 *
    // 4 = 4, length 4 adds 8 / 4 * 4 = 8. The sum stays a multiple of 4, so rounding the whole
    // total rounds just the new string.
    model->stringBytes = (model->stringBytes + length + 4) / 4 * 4;
    return copy;
}

// Bytes of one key's value, for sizing or stepping through a values array; a kind not listed gives
// 0.
int ReadModelKeyValueSize(int kind) {
    switch (kind) {
    case KEYKIND_QUATERNION_X: return 16;
    case KEYKIND_VECTOR: return 12;
    case KEYKIND_MATRIX4X3: return 48;
    case KEYKIND_MATRIX3X3: return 36;
    case KEYKIND_INT:
    case KEYKIND_FLOAT:
    case KEYKIND_INT2: return 4;
    case KEYKIND_QUATERNION: return 16;
    default: return 0;
    }
}

// ================================================================ frames
ReadModelFrame* ReadModelAddFrame(ReadModel* model, const char* name, ReadModelFrame* parent) {
    auto* frame = static_cast<ReadModelFrame*>(MemListAlloc(sizeof(ReadModelFrame), &model->allocations));
    if (frame == nullptr) return nullptr;

    // Keep the model-wide list in depth-first pre-order.
    ReadModelFrame* after = nullptr;
    // The first frame needs no splice: its prev and next are already null from the zeroed
    // allocation.
    if (model->firstFrame == nullptr) {
        model->firstFrame = model->lastFrame = frame;
    } else {
        if (parent == nullptr) {
            // A new root goes behind the last frame, which ends the subtree of the previous root.
            after = model->lastFrame;
        } else if (parent->lastChild == nullptr) {
            after = parent;
        } else {
            // The last frame of the parent's subtree is found by following lastChild down from its
            // last child. With the list A, B, D, C, where B and C are children of A and D is a
            // child of B, a new child E of B goes behind D: A, B, D, E, C.
            after = parent->lastChild;
            while (after->lastChild != nullptr) after = after->lastChild;
        }
        frame->prev = after;
        frame->next = after->next;
        if (after->next != nullptr) after->next->prev = frame;
        else model->lastFrame = frame;
        after->next = frame;
    }
    int index = 0;
    // Inserting in the middle shifts the frames behind it; in the example above C moves from 3 to
    // 4. An index read before a later insertion may be stale, so hold frame pointers until the
    // last frame is added.
    for (ReadModelFrame* f = model->firstFrame; f != nullptr; f = f->next) f->index = index++;
    model->frameCount++;

    // The tree links are set after the list insertion, because the search above needs
    // parent->lastChild to still be the previous last child.
    if (parent != nullptr) {
        frame->parent = parent;
        frame->prevSibling = parent->lastChild;
        if (parent->lastChild != nullptr) parent->lastChild->nextSibling = frame;
        else parent->firstChild = frame;
        parent->lastChild = frame;
    }

    frame->name = ReadModelAddString(model, name);
    // On this failure the frame is already linked into the form, and its memory goes with the
    // chain in TerminateReadModel.
    if (frame->name == nullptr) return nullptr;
    // The neutral transform needs explicit values: zeroed memory would give a null matrix, a scale
    // of 0 and a quaternion of length 0. Translation and rotation are right as zeros.
    frame->localMatrix = IdentityMat4;
    frame->scale = Vec3{1.0f, 1.0f, 1.0f};
    frame->quaternion.w = 1.0f;
    frame->visible = 1;
    frame->smoothingAngle = kReadModelFrameSmoothingAngle;
    return frame;
}

// ================================================================ meshes and faces
ReadModelMesh* ReadModelAddMesh(ReadModel* model, ReadModelFrame* frame) {
    auto* mesh = static_cast<ReadModelMesh*>(MemListAlloc(sizeof(ReadModelMesh), &model->allocations));
    if (mesh == nullptr) return nullptr;
    mesh->prev = model->lastMesh;
    if (model->lastMesh != nullptr) model->lastMesh->next = mesh;
    else model->firstMesh = mesh;
    model->lastMesh = mesh;
    // The index is the count before the increment, so the first mesh gets 0.
    mesh->index = model->meshCount++;
    // A mesh sits on two independent lists, one for the model and one for its frame; without a
    // frame it is on the model's list alone.
    if (frame != nullptr) {
        mesh->frame = frame;
        mesh->prevInFrame = frame->lastMesh;
        if (frame->lastMesh != nullptr) frame->lastMesh->nextInFrame = mesh;
        else frame->firstMesh = mesh;
        frame->lastMesh = mesh;
        frame->meshCount++;
    }
    return mesh;
}

// Makes room for faceCount faces of up to indexCapacity corners, keeping what the mesh already
// holds. Pointers into the old faces or index lists are invalid after a call that reallocates.
int ReadModelSetupFaces(ReadModel* model, ReadModelMesh* mesh, int faceCount, int indexCapacity) {
    // When both sizes already fit, nothing changes, so mesh->faceCount may stay larger than the
    // count asked for.
    if (mesh->faces != nullptr && mesh->faceIndexStorage != nullptr && mesh->faceIndexCapacity >= indexCapacity &&
        mesh->faceCount >= faceCount) {
        return 0;
    }
    if (faceCount < 0 || indexCapacity < 0) return -1;
    // Each face has seven lists of 4-byte indices: position, normal, colour and four UV sets. A
    // capacity of 4 costs 7 * 4 * 4 = 112 bytes per face on top of the record.
    long long perFace = static_cast<long long>(sizeof(ReadModelFace)) + 7LL * indexCapacity * 4;
    long long bytes = perFace * faceCount;
    if (bytes > INT_MAX / 2) return -1;
    auto* block = static_cast<unsigned char*>(MemListAlloc(static_cast<int>(bytes), &model->allocations));
    if (block == nullptr) return -1;

    auto* faces = reinterpret_cast<ReadModelFace*>(block);
    // One block holds all the face records first, then the index lists of face 0, face 1 and so
    // on.
    auto* lists = reinterpret_cast<std::uint32_t*>(block + sizeof(ReadModelFace) * faceCount);
    for (int i = 0; i < faceCount; ++i) {
        // With a capacity of 4, face 1 starts at entry 28: positions at 28, normals at 32, colours
        // at 36, UV sets at 40, 44, 48 and 52. Face 2 follows at 56.
        std::uint32_t* p = lists + static_cast<size_t>(i) * 7 * indexCapacity;
        faces[i].positionIndex = p;
        faces[i].normalIndex = p + indexCapacity;
        faces[i].colorIndex = p + 2 * indexCapacity;
        for (int k = 0; k < kReadModelMaxUvSets; ++k) faces[i].uvIndex[k] = p + (3 + k) * indexCapacity;
    }

    if (mesh->faces != nullptr) {
        int oldCapacity = mesh->faceIndexCapacity;
        // Only the part present in both layouts is copied. Growing from 3 to 4 entries copies 12
        // bytes per list and leaves the fourth entry 0.
        int copyEntries = oldCapacity < indexCapacity ? oldCapacity : indexCapacity;
        int copyFaces = mesh->faceCount < faceCount ? mesh->faceCount : faceCount;
        size_t listBytes = static_cast<size_t>(copyEntries) * 4;
        for (int i = 0; i < copyFaces; ++i) {
            const ReadModelFace& old = mesh->faces[i];
            ReadModelFace& face = faces[i];
            // Fields are copied one at a time because a whole-struct copy would overwrite the new
            // list pointers with ones into the old block.
            face.vertexCount = old.vertexCount;
            face.triangleCount = old.triangleCount;
            std::memcpy(face.positionIndex, old.positionIndex, listBytes);
            std::memcpy(face.normalIndex, old.normalIndex, listBytes);
            std::memcpy(face.colorIndex, old.colorIndex, listBytes);
            for (int k = 0; k < kReadModelMaxUvSets; ++k) std::memcpy(face.uvIndex[k], old.uvIndex[k], listBytes);
            face.materialIndex = old.materialIndex;
            face.faceNormal = old.faceNormal;
        }
        // Freed only after the copy, which reads from it. The face records share this block, so
        // there is no second free for mesh->faces.
        MemListFree(&model->allocations, mesh->faceIndexStorage);
    }
    mesh->faces = faces;
    mesh->faceIndexStorage = block;
    mesh->faceCount = faceCount;
    mesh->faceIndexCapacity = indexCapacity;
    return 0;
}

// Unlinks the mesh from the model's list and the frame's list without freeing it; its memory stays
// on the chain until TerminateReadModel. frame must be the frame the mesh was added to, or null if
// it had none. The other meshes keep their index values.
int ReadModelRemoveMesh(ReadModel* model, ReadModelFrame* frame, ReadModelMesh* mesh) {
    if (mesh->prev != nullptr) mesh->prev->next = mesh->next;
    else model->firstMesh = mesh->next;
    if (mesh->next != nullptr) mesh->next->prev = mesh->prev;
    else model->lastMesh = mesh->prev;
    model->meshCount--;
    if (frame != nullptr) {
        if (mesh->prevInFrame != nullptr) mesh->prevInFrame->nextInFrame = mesh->nextInFrame;
        else frame->firstMesh = mesh->nextInFrame;
        if (mesh->nextInFrame != nullptr) mesh->nextInFrame->prevInFrame = mesh->prevInFrame;
        else frame->lastMesh = mesh->prevInFrame;
        frame->meshCount--;
    }
    // Cleared last, since the unlinking above still reads these links.
    mesh->prev = mesh->next = nullptr;
    mesh->prevInFrame = mesh->nextInFrame = nullptr;
    return 0;
}

// ================================================================ materials and textures
ReadModelMaterial* ReadModelAddMaterial(ReadModel* model, const char* name) {
    auto* material = static_cast<ReadModelMaterial*>(MemListAlloc(sizeof(ReadModelMaterial), &model->allocations));
    if (material == nullptr) return nullptr;
    material->prev = model->lastMaterial;
    if (model->lastMaterial != nullptr) model->lastMaterial->next = material;
    else model->firstMaterial = material;
    model->lastMaterial = material;
    material->index = model->materialCount++;
    material->name = ReadModelAddString(model, name);
    if (material->name == nullptr) return nullptr;
    material->diffuse = ColorF{1.0f, 1.0f, 1.0f, 1.0f};
    // Written explicitly because zeroed memory would read as index 0.
    material->diffuseRampIndex = -1;
    material->specularRampIndex = -1;
    material->diffuseRampBlend = 2;
    material->specularRampBlend = 1;
    material->blendMode = 1;
    material->blendParam = 255;
    material->type = 0;
    return material;
}

// Walks the list from the front, so the cost grows with index. Past the end the result is null; an
// index of 0 or less gives the first material.
ReadModelMaterial* ReadModelGetMaterial(ReadModel* model, int index) {
    ReadModelMaterial* material = model->firstMaterial;
    for (int i = 0; i < index && material != nullptr; ++i) material = material->next;
    return material;
}

namespace {

// Whether a file opens under path, taken from the current directory: the
// full spelling names the same file and spares the file layers asking for
// the current directory again.
bool OpensFrom(const char* current, const char* path) {
    // With an empty current directory there is nothing to put in front, so the path is tried as it
    // stands.
    if (current[0] == '\0') return ModelFileOpens(path) != 0;
    char full[kModelPathMax];
    ModelMakeFullPath(path, full, current);
    return ModelFileOpens(full) != 0;
}

// Normalised against the current directory; the bare file name when only it opens.
void ResolveTexturePath(const char* path, const char* current, char* out) {
    char normalised[kModelPathMax];
    ModelMakeRelativePath(path, current, normalised, current);
    if (OpensFrom(current, normalised)) {
        StrCopyN(out, normalised, kModelPathMax - 1);
        return;
    }
    const char* bare = ModelPathFileName(path);
    // The same name again would fail the same way.
    if (StrEqual(bare, normalised) != 0 && OpensFrom(current, bare)) {
        StrCopyN(out, bare, kModelPathMax - 1);
        return;
    }
    // Neither spelling opens. The normalised path is still handed back, so a missing texture file
    // does not fail the load here.
    StrCopyN(out, normalised, kModelPathMax - 1);
}

}  // namespace

// One raw texture path and what it resolved to; the files and the current
// directory do not change during a load, so each path is tested once.
struct ReadModelPathMemo {
    // Entries are pushed at the head, newest first.
    ReadModelPathMemo* next;
    // The search key: the path exactly as the reader gave it, so two spellings of one file get
    // separate entries.
    char* raw;
    char* resolved;
};

namespace {

// Works like ReadModelAddString but leaves stringBytes alone.
char* MemoCopy(ReadModel* model, const char* text) {
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(MemListAlloc(static_cast<int>(length) + 1, &model->allocations));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// The resolved path of raw (from the memo, or resolved now and remembered);
// null when memory runs out.
const char* MemoResolvePath(ReadModel* model, const char* raw, char* out) {
    // StrEqual returns 0 for equal strings. A hit returns the stored copy and leaves out
    // untouched, so callers must use the return value and not the buffer.
    for (ReadModelPathMemo* m = model->pathMemo; m != nullptr; m = m->next)
        if (StrEqual(m->raw, raw) == 0) return m->resolved;
    // The directory is fetched once, on the first path that misses the memo, and kept on the chain
    // for the rest of the load.
    if (model->currentDirectory == nullptr) {
        char current[kModelPathMax];
        ModelCurrentDirectory(current);
        model->currentDirectory = MemoCopy(model, current);
        if (model->currentDirectory == nullptr) return nullptr;
    }
    ResolveTexturePath(raw, model->currentDirectory, out);
    auto* memo = static_cast<ReadModelPathMemo*>(MemListAlloc(sizeof(ReadModelPathMemo), &model->allocations));
    if (memo == nullptr) return nullptr;
    // Outside the counted string area: the memo is not part of the model.
    memo->raw = MemoCopy(model, raw);
    memo->resolved = MemoCopy(model, out);
    // The entry is linked only once both copies exist, so the search above never meets a null raw
    // or resolved.
    if (memo->raw == nullptr || memo->resolved == nullptr) return nullptr;
    memo->next = model->pathMemo;
    model->pathMemo = memo;
    return memo->resolved;
}

// Null matches only null: a texture without an alpha file is not the same as one that has an alpha
// file.
bool SamePath(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return StrEqual(a, b) == 0;
}

}  // namespace

ReadModelTexture* ReadModelAddTexture(ReadModel* model, const char* name, const char* colorFilePath,
                                      const char* alphaFilePath, int bumpMap, float bumpScale, int reuse,
                                      int rotate180) {
    char colorResolved[kModelPathMax];
    char alphaResolved[kModelPathMax];
    const char* color = nullptr;
    const char* alpha = nullptr;
    // Resolving comes before the reuse search because the records store resolved paths. A null
    // file path stays null and means the texture has no such file.
    if (colorFilePath != nullptr) {
        color = MemoResolvePath(model, colorFilePath, colorResolved);
        if (color == nullptr) return nullptr;
    }
    if (alphaFilePath != nullptr) {
        alpha = MemoResolvePath(model, alphaFilePath, alphaResolved);
        if (alpha == nullptr) return nullptr;
    }

    // Only the two paths decide a match. The existing record is returned unchanged, and the name,
    // bump and rotation arguments of this call are not applied to it.
    if (reuse) {
        for (ReadModelTexture* t = model->firstTexture; t != nullptr; t = t->next) {
            if (SamePath(t->colorFilePath, color) && SamePath(t->alphaFilePath, alpha)) return t;
        }
    }

    auto* texture = static_cast<ReadModelTexture*>(MemListAlloc(sizeof(ReadModelTexture), &model->allocations));
    if (texture == nullptr) return nullptr;
    texture->prev = model->lastTexture;
    if (model->lastTexture != nullptr) model->lastTexture->next = texture;
    else model->firstTexture = texture;
    model->lastTexture = texture;
    texture->index = model->textureCount++;
    texture->name = ReadModelAddString(model, name);
    if (texture->name == nullptr) return nullptr;
    texture->addressU = 1;
    texture->addressV = 1;
    texture->filter = 2;
    texture->bumpMap = bumpMap;
    texture->bumpScale = bumpScale;
    texture->rotate180 = rotate180;
    if (color != nullptr) {
        // Copied again although the memo already holds the text, because strings of the form have
        // to be counted in stringBytes.
        texture->colorFilePath = ReadModelAddString(model, color);
        if (texture->colorFilePath == nullptr) return nullptr;
    }
    if (alpha != nullptr) {
        texture->alphaFilePath = ReadModelAddString(model, alpha);
        if (texture->alphaFilePath == nullptr) return nullptr;
    }
    return texture;
}

// ================================================================ skin weights, shapes, animation
ReadModelSkinWeight* ReadModelAddSkinWeight(ReadModel* model, ReadModelMesh* mesh) {
    if (mesh->skinWeightCount >= kReadModelMaxMeshSkinWeights) return nullptr;
    // Most meshes have no skin weights, and few have many: the slot table
    // grows by doubling.
    if (mesh->skinWeightCount == mesh->skinWeightCapacity) {
        // Capacities run 16, 32, 64 and so on up to 4096, which equals
        // kReadModelMaxMeshSkinWeights, so doubling never passes the limit checked above.
        int capacity = mesh->skinWeightCapacity == 0 ? 16 : mesh->skinWeightCapacity * 2;
        auto* slots = static_cast<ReadModelSkinWeight**>(
            MemListAlloc(capacity * static_cast<int>(sizeof(ReadModelSkinWeight*)), &model->allocations));
        if (slots == nullptr) return nullptr;
        if (mesh->skinWeights != nullptr) {
            // Only the pointers move. The records stay where they are, so skin weights returned
            // earlier remain valid; a saved copy of mesh->skinWeights does not.
            std::memcpy(slots, mesh->skinWeights,
                        static_cast<size_t>(mesh->skinWeightCount) * sizeof(ReadModelSkinWeight*));
            MemListFree(&model->allocations, mesh->skinWeights);
        }
        mesh->skinWeights = slots;
        mesh->skinWeightCapacity = capacity;
    }
    auto* weight = static_cast<ReadModelSkinWeight*>(MemListAlloc(sizeof(ReadModelSkinWeight), &model->allocations));
    // The counts rise only after this check, so a failure leaves no empty slot among the counted
    // ones.
    if (weight == nullptr) return nullptr;
    model->skinWeightCount++;
    // The record is still all zeros: boneFrameIndex is 0, not the -1 that stands for no frame,
    // until the caller sets it.
    mesh->skinWeights[mesh->skinWeightCount++] = weight;
    return weight;
}

ReadModelShape* ReadModelAddShape(ReadModel* model, const char* name, ReadModelFrame* frame) {
    auto* shape = static_cast<ReadModelShape*>(MemListAlloc(sizeof(ReadModelShape), &model->allocations));
    if (shape == nullptr) return nullptr;
    shape->prev = model->lastShape;
    if (model->lastShape != nullptr) model->lastShape->next = shape;
    else model->firstShape = shape;
    model->lastShape = shape;
    shape->index = model->shapeCount++;
    // As with meshes, the frame's list is separate from the model's. shape->mesh is left null for
    // the caller to set.
    if (frame != nullptr) {
        shape->frame = frame;
        shape->prevInFrame = frame->lastShape;
        if (frame->lastShape != nullptr) frame->lastShape->nextInFrame = shape;
        else frame->firstShape = shape;
        frame->lastShape = shape;
        frame->shapeCount++;
    }
    shape->name = ReadModelAddString(model, name);
    if (shape->name == nullptr) return nullptr;
    return shape;
}

// Appends an empty set; its length stays 0 here and is not updated by ReadModelAddAnim.
ReadModelAnimSet* ReadModelAddAnimSet(ReadModel* model, const char* name) {
    auto* set = static_cast<ReadModelAnimSet*>(MemListAlloc(sizeof(ReadModelAnimSet), &model->allocations));
    if (set == nullptr) return nullptr;
    set->prev = model->lastAnimSet;
    if (model->lastAnimSet != nullptr) model->lastAnimSet->next = set;
    else model->firstAnimSet = set;
    model->lastAnimSet = set;
    set->index = model->animSetCount++;
    set->name = ReadModelAddString(model, name);
    if (set->name == nullptr) return nullptr;
    return set;
}

// animSet must not be null, unlike the frame of a mesh or shape. The index counts through the
// whole model, not per set: after a set with two animations, the first one of the next set has
// index 2.
ReadModelAnim* ReadModelAddAnim(ReadModel* model, ReadModelAnimSet* animSet) {
    auto* anim = static_cast<ReadModelAnim*>(MemListAlloc(sizeof(ReadModelAnim), &model->allocations));
    if (anim == nullptr) return nullptr;
    anim->prev = model->lastAnim;
    if (model->lastAnim != nullptr) model->lastAnim->next = anim;
    else model->firstAnim = anim;
    model->lastAnim = anim;
    anim->index = model->animCount++;
    anim->animSet = animSet;
    anim->prevInSet = animSet->lastAnim;
    if (animSet->lastAnim != nullptr) animSet->lastAnim->nextInSet = anim;
    else animSet->firstAnim = anim;
    animSet->lastAnim = anim;
    animSet->animCount++;
    return anim;
}

ReadModelAnimKeySet* ReadModelAddAnimKeySet(ReadModel* model, ReadModelAnim* anim) {
    auto* keys = static_cast<ReadModelAnimKeySet*>(MemListAlloc(sizeof(ReadModelAnimKeySet), &model->allocations));
    if (keys == nullptr) return nullptr;
    keys->prev = model->lastKeySet;
    if (model->lastKeySet != nullptr) model->lastKeySet->next = keys;
    else model->firstKeySet = keys;
    model->lastKeySet = keys;
    keys->index = model->keySetCount++;
    // Selects the times member of the union, which is null until the caller supplies the array. A
    // key set that uses startTime instead has to set this to 0.
    keys->explicitTimes = 1;
    // anim must not be null. The key set gets no pointer back to its animation, so it is reached
    // from there through firstKeySet and nextInAnim.
    keys->prevInAnim = anim->lastKeySet;
    if (anim->lastKeySet != nullptr) anim->lastKeySet->nextInAnim = keys;
    else anim->firstKeySet = keys;
    anim->lastKeySet = keys;
    anim->keySetCount++;
    return keys;
}

int ReadModelLoadThroughForm(const ReadModelFileInfo* info, ReadModelFormFunction fill) {
    // Left uninitialised here, so fill has to call InitReadModel before adding anything.
    ReadModel model;
    // No TerminateReadModel on this path: a fill that fails has already ended the form.
    if (fill(info, &model) < 0) return -1;
    // The handle is held in a local so that the form is ended both after a successful conversion
    // and after -1.
    int handle = ReadModelToModelBase(&model, info->directory, info->fileFunctions);
    TerminateReadModel(&model);
    return handle;
}
