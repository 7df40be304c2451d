// Public queries of a loaded model (counts, names, the bounding box) and its
// wireframe switch. Everything is read from the model's base data and its
// own material and texture copies; nothing here changes the model.
#include "core/core.h"
#include "krlib/KrLib.h"
#include "model/model.h"

namespace {

// Answers questions about a loaded model by turning a handle, and often an index, into a pointer
// and reading one value through it. The lookup helpers all go through this one, which treats a
// model without a base as absent, so callers may use model->base once they have a result. Counts,
// frames, meshes and animation sets come from the base, while materials and textures come from the
// model's own arrays. A failed lookup becomes a null pointer or a negative number in the public
// functions. The wireframe switch at the end is the one function that writes to the model.
MV1Model* QueryModel(int modelHandle) {
    if (!g_MV1.initialised) return nullptr;
    MV1Model* model = MV1GetModel(modelHandle);
    return model != nullptr && model->base != nullptr ? model : nullptr;
}

// Valid indices run from 0 to frameCount - 1, so a base with 3 frames accepts 0, 1 and 2. The
// result points into the base's array and is not a copy.
const MV1FrameBase* QueryFrame(int modelHandle, int index) {
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr || index < 0 || index >= model->base->frameCount) return nullptr;
    return &model->base->frames[index];
}

const MV1MeshBase* QueryMesh(int modelHandle, int index) {
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr || index < 0 || index >= model->base->meshCount) return nullptr;
    return &model->base->meshes[index];
}

// The model's own copy wins, and the base's material serves only when the model has no array. The
// index is checked against the base's count in both cases, so the model's array must hold at least
// that many entries.
const MV1MaterialBase* QueryMaterial(int modelHandle, int index) {
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr || index < 0 || index >= model->base->materialCount) return nullptr;
    return model->materials != nullptr ? &model->materials[index] : &model->base->materials[index];
}

// Unlike materials, textures have no fallback to the base: without the model's own array each
// index fails, even if MV1GetTextureNum reports a count above 0.
const MV1TextureState* QueryTexture(int modelHandle, int index) {
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr || model->textures == nullptr || index < 0 || index >= model->base->textureCount)
        return nullptr;
    return &model->textures[index];
}

const MV1AnimSetBase* QueryAnimSet(int modelHandle, int index) {
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr || index < 0 || index >= model->base->animSetCount) return nullptr;
    return &model->base->animSets[index];
}

}  // namespace

// ================================================================ the whole model
int MV1GetBoundingBox(int modelHandle, Vec3* min, Vec3* max) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr) return -1;
    // The stored bounds are the answer for a model with no animation attached; with one attached,
    // MV1ModelBox is given both corners to update for the current pose.
    Vec3 lo = model->base->boundsMin, hi = model->base->boundsMax;
    if (MV1ModelHasAnimAttached(model)) MV1ModelBox(model, &lo, &hi);
    // Either pointer may be null when the caller wants one corner only. On failure neither is
    // written.
    if (min != nullptr) *min = lo;
    if (max != nullptr) *max = hi;
    return 0;
}

// -1 means the handle gave no model, while 0 is a real answer for a model without frames; the
// other count queries keep the same distinction.
int MV1GetFrameNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    return model != nullptr ? model->base->frameCount : -1;
}

int MV1GetMeshNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    return model != nullptr ? model->base->meshCount : -1;
}

int MV1GetMaterialNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    return model != nullptr ? model->base->materialCount : -1;
}

int MV1GetTextureNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    return model != nullptr ? model->base->textureCount : -1;
}

// Walks all meshes on each call, so a caller that needs the number often should keep it.
int MV1GetTriangleNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr) return -1;
    // Summed over the meshes, whichever reader built the base.
    long long total = 0;
    for (int i = 0; i < model->base->meshCount; ++i) total += model->base->meshes[i].triangleCount;
    // The sum is wider than int and is capped here. Two meshes of 1,500,000,000 triangles add up
    // to 3,000,000,000 and are reported as 2,147,483,647.
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

int MV1GetAnimNum(int modelHandle) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    return model != nullptr ? model->base->animSetCount : -1;
}

// ================================================================ frames and meshes
const char* MV1GetFrameName(int modelHandle, int frameIndex) {
    ApiCallScope scope;
    const MV1FrameBase* frame = QueryFrame(modelHandle, frameIndex);
    if (frame == nullptr) return nullptr;
    // A frame without a name gives an empty text, so a null result is left to mean a bad handle or
    // index.
    return CallerText(frame->name != nullptr ? frame->name : "");
}

int MV1GetFrameParent(int modelHandle, int frameIndex) {
    ApiCallScope scope;
    const MV1FrameBase* frame = QueryFrame(modelHandle, frameIndex);
    // -2 keeps a failed lookup apart from -1, which is the normal answer for a frame without a
    // parent.
    if (frame == nullptr) return -2;
    return frame->parent != nullptr ? frame->parent->index : -1;
}

int MV1GetFrameMeshNum(int modelHandle, int frameIndex) {
    ApiCallScope scope;
    const MV1FrameBase* frame = QueryFrame(modelHandle, frameIndex);
    return frame != nullptr ? frame->meshCount : -1;
}

// Here -1 covers both a failed lookup and a mesh that belongs to no frame, so the two cannot be
// told apart.
int MV1GetMeshFrame(int modelHandle, int meshIndex) {
    ApiCallScope scope;
    const MV1MeshBase* mesh = QueryMesh(modelHandle, meshIndex);
    return mesh != nullptr && mesh->frame != nullptr ? mesh->frame->index : -1;
}

int MV1GetMeshMaterial(int modelHandle, int meshIndex) {
    ApiCallScope scope;
    const MV1MeshBase* mesh = QueryMesh(modelHandle, meshIndex);
    if (mesh == nullptr || mesh->material == nullptr) return -1;
    // No null test is needed on this second lookup, because QueryMesh has just succeeded with the
    // same handle.
    const MV1ModelBase* base = QueryModel(modelHandle)->base;
    // The index is the distance from the start of the base's array, so a mesh pointing at
    // materials + 2 gives 2. It must be measured against the base's array and not the model's
    // copy, and the range check turns a pointer outside it into -1. The same index then fits the
    // material queries.
    long long index = mesh->material - base->materials;
    return index >= 0 && index < base->materialCount ? static_cast<int>(index) : -1;
}

int MV1GetMeshVertexNum(int modelHandle, int meshIndex) {
    ApiCallScope scope;
    const MV1MeshBase* mesh = QueryMesh(modelHandle, meshIndex);
    return mesh != nullptr ? mesh->vertexCount : -1;
}

int MV1GetMeshTriangleNum(int modelHandle, int meshIndex) {
    ApiCallScope scope;
    const MV1MeshBase* mesh = QueryMesh(modelHandle, meshIndex);
    return mesh != nullptr ? mesh->triangleCount : -1;
}

// ================================================================ materials and textures
const char* MV1GetMaterialName(int modelHandle, int materialIndex) {
    ApiCallScope scope;
    const MV1MaterialBase* material = QueryMaterial(modelHandle, materialIndex);
    if (material == nullptr) return nullptr;
    return CallerText(material->name != nullptr ? material->name : "");
}

// Only the first diffuse layer is reported, even when the material has more. A material without
// layers gives -1, as a failed lookup does.
int MV1GetMaterialDiffuseTexture(int modelHandle, int materialIndex) {
    ApiCallScope scope;
    const MV1MaterialBase* material = QueryMaterial(modelHandle, materialIndex);
    if (material == nullptr || material->diffuseLayerCount <= 0 || material->diffuseLayers == nullptr) return -1;
    return material->diffuseLayers[0].texture;
}

// Each output pointer may be null if that channel is not wanted, and none is written when -1 is
// returned. The colour is the model's own when it has a material array.
int MV1GetMaterialDiffuseColor(int modelHandle, int materialIndex, float* r, float* g, float* b, float* a) {
    ApiCallScope scope;
    const MV1MaterialBase* material = QueryMaterial(modelHandle, materialIndex);
    if (material == nullptr) return -1;
    if (r != nullptr) *r = material->diffuse.r;
    if (g != nullptr) *g = material->diffuse.g;
    if (b != nullptr) *b = material->diffuse.b;
    if (a != nullptr) *a = material->diffuse.a;
    return 0;
}

const char* MV1GetTextureName(int modelHandle, int textureIndex) {
    ApiCallScope scope;
    const MV1TextureState* texture = QueryTexture(modelHandle, textureIndex);
    // The name is kept in the texture's base record, so a texture state without one fails like a
    // bad index.
    if (texture == nullptr || texture->base == nullptr) return nullptr;
    return CallerText(texture->base->name != nullptr ? texture->base->name : "");
}

const char* MV1GetTexturePath(int modelHandle, int textureIndex) {
    ApiCallScope scope;
    const MV1TextureState* texture = QueryTexture(modelHandle, textureIndex);
    if (texture == nullptr || texture->base == nullptr) return nullptr;
    // Gives the path as the base record holds it, or an empty text when there is none.
    return CallerText(texture->base->colorFilePath != nullptr ? texture->base->colorFilePath : "");
}

int MV1GetTextureSize(int modelHandle, int textureIndex, int* width, int* height) {
    ApiCallScope scope;
    const MV1TextureState* texture = QueryTexture(modelHandle, textureIndex);
    if (texture == nullptr) return -1;
    // A negative graphHandle means no image is attached. The call still succeeds, with a size of 0
    // by 0, so callers must check the size as well as the result.
    const bool has = texture->graphHandle >= 0;
    if (width != nullptr) *width = has ? texture->width : 0;
    if (height != nullptr) *height = has ? texture->height : 0;
    return 0;
}

// ================================================================ animation sets
const char* MV1GetAnimName(int modelHandle, int animIndex) {
    ApiCallScope scope;
    const MV1AnimSetBase* set = QueryAnimSet(modelHandle, animIndex);
    if (set == nullptr) return nullptr;
    return CallerText(set->name != nullptr ? set->name : "");
}

// -1.0 marks a failed lookup, so a set of length 0 can still be told from a missing one.
float MV1GetAnimTotalTime(int modelHandle, int animIndex) {
    ApiCallScope scope;
    const MV1AnimSetBase* set = QueryAnimSet(modelHandle, animIndex);
    return set != nullptr ? set->length : -1.0f;
}

// ================================================================ draw settings
int MV1SetWireFrameDrawFlag(int modelHandle, int flag) {
    ApiCallScope scope;
    MV1Model* model = QueryModel(modelHandle);
    if (model == nullptr) return -1;
    // Any non-zero flag is stored as 1, so 5 and -1 both switch wireframe on. The value sits on
    // the model and not on its base.
    model->wireframe = flag ? 1 : 0;
    return 0;
}
