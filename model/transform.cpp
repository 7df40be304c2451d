// Model placement, the frames' local and bind-pose matrices and the update
// walk that recomputes only what changed.
#include <cstring>

#include "core/core.h"
#include "krlib/KrLib.h"
#include "math/math3d.h"
#include "model/model.h"

namespace {

// Compares bits, not values: 0.0f against -0.0f counts as a change, while a NaN with the same bits
// counts as equal.
bool SameBits(const Vec3& a, const Vec3& b) { return std::memcmp(&a, &b, sizeof(Vec3)) == 0; }

// translation . parent: only the fourth row moves.
Mat4 TranslateThen(const Vec3& t, const Mat4& parent) {
    // Copying the parent keeps its first three rows and fourth column, which is the full product
    // as long as the first three entries of that column are 0. With t = (1, 2, 3) and a parent
    // that only moves by (10, 0, 0), the fourth row becomes (11, 2, 3).
    Mat4 r = parent;
    for (int j = 0; j < 3; ++j) {
        r.m[3][j] = t.x * parent.m[0][j] + t.y * parent.m[1][j] + t.z * parent.m[2][j] + parent.m[3][j];
    }
    return r;
}

void MarkAllChanged(MV1Model* model) {
    // Cleared ahead of the early return, because MV1RefreshMatrices does nothing while it is set.
    model->matrixValid = 0;
    // Bit 0 of the first word doubles as the sign that every bit is already set, so several
    // setters in a row fill the words once. Code that sets bit 0 must therefore set all the others
    // too.
    if (model->changeBits[0] & 1u) return;
    for (int i = 0; i < model->changeWordCount; ++i) model->changeBits[i] = 0xFFFFFFFFu;
}

}  // namespace

Mat4 MV1RotationMatrix(int order, Vec3 a) {
    Mat4 r;
    switch (order) {
    case 1: MakeRotateXZYMat4(&r, a.x, a.y, a.z); break;
    case 2: MakeRotateYZXMat4(&r, a.x, a.y, a.z); break;
    case 3: MakeRotateYXZMat4(&r, a.x, a.y, a.z); break;
    case 4: MakeRotateZXYMat4(&r, a.x, a.y, a.z); break;
    case 5: MakeRotateZYXMat4(&r, a.x, a.y, a.z); break;
    // Order 0 and any value outside 1 to 5 end up here.
    default: MakeRotateXYZMat4(&r, a.x, a.y, a.z); break;
    }
    return r;
}

// ================================================================ base frames
void MV1SetupFrameMatrices(MV1ModelBase* base) {
    // One pass in index order: a parent must stand before its children in the array, or they would
    // read its bind matrix before it is computed.
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameBase& frame = base->frames[f];
        const Vec3& r = frame.rotation;
        const Vec3& s = frame.scale;
        const Vec3& t = frame.translation;
        bool noRotation = r.x == 0.0f && r.y == 0.0f && r.z == 0.0f;
        bool unitScale = s.x == 1.0f && s.y == 1.0f && s.z == 1.0f;
        bool noTranslation = t.x == 0.0f && t.y == 0.0f && t.z == 0.0f;
        if (noRotation && unitScale && noTranslation) {
            frame.transformKind = 0;
            frame.localMatrix = IdentityMat4;
        } else if (noRotation && unitScale) {
            frame.transformKind = 1;
            MakeTranslateMat4(&frame.localMatrix, t.x, t.y, t.z);
        } else {
            frame.transformKind = 2;
            Mat4 rotation = MV1RotationMatrix(frame.rotationOrder, r);
            // Scale applies first, then rotation. The translation is written into the fourth row
            // afterwards, so neither affects it: with scale 2, no rotation and t.x = 5, a point at
            // x = 1 lands at 7, not 12.
            frame.localMatrix = Mat4Mul(Mat4Mul(Mat4Scale(s.x, s.y, s.z), rotation), IdentityMat4);
            frame.localMatrix.m[3][0] = t.x;
            frame.localMatrix.m[3][1] = t.y;
            frame.localMatrix.m[3][2] = t.z;
        }
        const Mat4& parent = frame.parent != nullptr ? frame.parent->bindWorldMatrix : IdentityMat4;
        frame.bindWorldMatrix = Mat4Mul(frame.localMatrix, parent);
        frame.bindWorldInverse = Mat4Inverse(frame.bindWorldMatrix);
    }
}

// ================================================================ model matrices
Mat4 MV1ModelWorldMatrix(const MV1Model* model) {
    Mat4 rotation;
    MakeRotateXYZMat4(&rotation, model->rotation.x, model->rotation.y, model->rotation.z);
    Mat4 world = Mat4Mul(Mat4Scale(model->scale.x, model->scale.y, model->scale.z), rotation);
    world.m[3][0] = model->position.x;
    world.m[3][1] = model->position.y;
    world.m[3][2] = model->position.z;
    return world;
}

void MV1RefreshMatrices(MV1Model* model) {
    if (model->matrixValid) return;
    MV1ModelBase* base = model->base;
    // Must come before the walk, since frames without a parent build on this matrix.
    if (model->changeBits[0] & 1u) model->worldMatrix = MV1ModelWorldMatrix(model);
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameState& state = model->frames[f];
        // Only the frame's own bit is tested and the walk hands no change down, so whoever marks a
        // frame must mark its descendants as well.
        if ((*state.changeWord & state.changeBit) == 0) continue;
        const MV1FrameBase& frame = *state.base;
        const Mat4& parent = state.parent != nullptr ? state.parent->worldMatrix : model->worldMatrix;
        // An animated frame takes the posed local matrix of its state.
        switch (MV1AnimFrameKind(model, frame)) {
        case 0: state.worldMatrix = parent; break;
        case 1: state.worldMatrix = TranslateThen(frame.translation, parent); break;
        default: state.worldMatrix = Mat4Mul(state.localMatrix, parent); break;
        }
        for (int i = 0; i < frame.useSkinBoneCount; ++i) {
            int b = frame.firstUseSkinBone + i;
            const MV1SkinBoneBase& bone = base->skinBones[b];
            // With no rotation in the offset, its fourth row alone gives the product and the full
            // multiplication is saved.
            if (bone.identityRotation) {
                Vec3 t{bone.offsetMatrix.m[3][0], bone.offsetMatrix.m[3][1], bone.offsetMatrix.m[3][2]};
                model->skinMatrices[b] = TranslateThen(t, state.worldMatrix);
            } else {
                model->skinMatrices[b] = Mat4Mul(bone.offsetMatrix, state.worldMatrix);
            }
        }
    }
    // Cleared only after the walk, which tests these bits for each frame.
    for (int i = 0; i < model->changeWordCount; ++i) model->changeBits[i] = 0;
    model->matrixValid = 1;
}

// ================================================================ setters
int MV1SetPosition(int modelHandle, Vec3 position) {
    ApiCallScope scope;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    if (SameBits(model->position, position)) return 0;
    model->position = position;
    MarkAllChanged(model);
    return 0;
}

int MV1SetRotationXYZ(int modelHandle, Vec3 rotation) {
    ApiCallScope scope;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    // The same angles still count as a change when another rotation mode was active.
    if (model->rotationMode == 0 && SameBits(model->rotation, rotation)) return 0;
    model->rotationMode = 0;
    model->rotation = rotation;
    MarkAllChanged(model);
    return 0;
}

int MV1SetScale(int modelHandle, Vec3 scale) {
    ApiCallScope scope;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr) return -1;
    if (SameBits(model->scale, scale)) return 0;
    model->scale = scale;
    // Nothing is computed here: setting position, rotation and scale in turn costs a single walk
    // at the next refresh.
    MarkAllChanged(model);
    return 0;
}
