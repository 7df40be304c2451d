// Animation playback: attaching animation sets of a model base to a model,
// sampling their key sets at the attach's time, and posing the frames (and
// shape weights) they drive. The update walk then takes the posed local
// matrices of the frame states (MV1AnimFrameKind).
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "krlib/KrLib.h"
#include "math/math3d.h"
#include "model/model.h"

namespace {

// What the attached sets animate of one frame, gathered before its local
// matrix is built. Parts not flagged keep the base frame's values.
enum PoseFlag : std::uint32_t {
    // Flags of one frame accumulate over all key sets of a pass; PoseMatrix later picks which of
    // them take effect.
    POSE_TRANSLATION = 1u << 0,
    POSE_SCALE = 1u << 1,
    POSE_QUATERNION = 1u << 2,
    POSE_EULER = 1u << 3,
    POSE_MATRIX3X3 = 1u << 4,
    POSE_MATRIX4X3 = 1u << 5,
    POSE_STARTED = 1u << 31,  // the values below hold the base frame's parts
};
// Leaves out POSE_STARTED, because a pose can be started by a key set that then changes nothing.
// Such a frame must not count as driven.
constexpr std::uint32_t kPoseParts =
    POSE_TRANSLATION | POSE_SCALE | POSE_QUATERNION | POSE_EULER | POSE_MATRIX3X3 | POSE_MATRIX4X3;

struct FramePose {
    // Clearing this word is enough to reset an entry: the other fields are stale until StartPose
    // refills them, and matrix is read only under its own flags.
    std::uint32_t flags;
    Vec3 translation;
    Vec3 scale;
    Vec3 euler;
    Vec4 quaternion;
    float matrix[12];  // 4 x 3 rows (3 x 3 keys use the first 9)
};

// Scratch of one pose pass (frameCount entries), kept with the model's
// attachments so that setting a time allocates nothing.
struct AnimBlock {
    // Must stay the first member. The model stores a pointer to it, and ApplyAnims and
    // MV1ReleaseModelAnims cast that pointer back to the whole block.
    MV1ModelAnim anim;
    FramePose* poses;
};

float ReadFloat(const std::uint8_t* p) {
    // Copying the bytes avoids relying on the alignment of the key data.
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

Vec4 Normalise(Vec4 q) {
    float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // The negated test also catches NaN, so a zero or broken quaternion becomes the identity
    // rotation instead of spreading through the matrices.
    if (!(l > 0.0f)) return Vec4{0, 0, 0, 1};
    return Vec4{q.x / l, q.y / l, q.z / l, q.w / l};
}

// Spherical interpolation the short way; close keys fall back to a
// normalised linear blend.
Vec4 Slerp(Vec4 a, Vec4 b, float f) {
    // Unit length is what makes the dot product below the cosine of the angle between the two.
    a = Normalise(a);
    b = Normalise(b);
    float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // q and -q describe the same rotation, so negating one end picks the shorter arc and leaves
    // dot at zero or above.
    if (dot < 0.0f) {
        b = Vec4{-b.x, -b.y, -b.z, -b.w};
        dot = -dot;
    }
    float wa = 1.0f - f, wb = f;
    // Near 1 the sine approaches zero and the division would become unstable, so the linear
    // weights stay. The test also keeps acos away from a dot that rounding pushed above 1. For
    // perpendicular quaternions at f = 0.5, both weights are sin 45 / sin 90, about 0.707.
    if (dot < 0.9995f) {
        float theta = std::acos(dot);
        float s = std::sin(theta);
        wa = std::sin(wa * theta) / s;
        wb = std::sin(wb * theta) / s;
    }
    return Normalise(Vec4{a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb});
}

// The two keys around time and the blend between them.
void LocateKeys(const MV1AnimKeySetBase* k, float time, int* i0, int* i1, float* f) {
    // Equal indices with f = 0 mean one key is held without blending. That is the answer before
    // the first key, from the last key onwards, and for a single key.
    const int n = k->keyCount;
    *i0 = *i1 = 0;
    *f = 0.0f;
    if (n <= 1) return;
    if (k->explicitTimes) {
        const float* t = k->times;
        // Written as a negation so that a NaN time also ends on the first key.
        if (!(time > t[0])) return;
        if (time >= t[n - 1]) {
            *i0 = *i1 = n - 1;
            return;
        }
        // Binary search over ascending times. For times 0, 10, 20, 40 and time 25, lo moves to 1
        // and then 2 while hi stays 3, giving f = (25 - 20) / 20 = 0.25. Where keys share a time,
        // the last of them becomes lo.
        int lo = 0, hi = n - 1;  // t[lo] <= time < t[hi]
        while (hi - lo > 1) {
            int mid = lo + (hi - lo) / 2;
            if (t[mid] <= time) lo = mid;
            else hi = mid;
        }
        float gap = t[hi] - t[lo];
        *i0 = lo;
        *i1 = hi;
        *f = gap > 0.0f ? (time - t[lo]) / gap : 0.0f;
        return;
    }
    // Without a positive step the keys cannot be told apart in time, so the first one is held.
    if (!(k->timeStep > 0.0f)) return;
    // Evenly spaced keys need no search: start 5, step 2 and time 10 give u = 2.5, which is
    // halfway between keys 2 and 3.
    float u = (time - k->startTime) / k->timeStep;
    if (!(u > 0.0f)) return;
    // Tested in float before the conversion to int, so a huge time never reaches the cast.
    if (u >= static_cast<float>(n - 1)) {
        *i0 = *i1 = n - 1;
        return;
    }
    int i = static_cast<int>(u);
    // Keeps i + 1 inside the array even if n - 1 was rounded when converted to float.
    if (i > n - 2) i = n - 2;
    *i0 = i;
    *i1 = i + 1;
    *f = u - static_cast<float>(i);
}

FramePose& StartPose(FramePose& p, const MV1FrameBase& frame) {
    // The base values are loaded once per pass, at the first key set that reaches the frame. Later
    // sets find the flag and add to what is there, so a key set for X alone keeps the base or
    // earlier Y and Z.
    if (!(p.flags & POSE_STARTED)) {
        p.flags = POSE_STARTED;
        p.translation = frame.translation;
        p.scale = frame.scale;
        p.euler = frame.rotation;
        // The base frame has its rotation as Euler angles, so there is no base quaternion to load.
        p.quaternion = Vec4{0, 0, 0, 1};
    }
    return p;
}

void SetAxis(Vec3* v, int axis, float value) {
    if (axis == 0) v->x = value;
    else if (axis == 1) v->y = value;
    else v->z = value;
}

// One key set's value into the pose of its frame.
void ApplyKeySet(FramePose& p, const MV1AnimKeySetBase& k, const float* v, int n) {
    // Values replace what earlier key sets wrote; nothing is blended between sets. v holds n
    // floats, and cases that need several check n first.
    switch (k.type) {
    case KEYTYPE_TRANSLATE:
        if (n < 3) return;
        p.translation = Vec3{v[0], v[1], v[2]};
        p.flags |= POSE_TRANSLATION;
        return;
    case KEYTYPE_TRANSLATE_X:
    case KEYTYPE_TRANSLATE_Y:
    case KEYTYPE_TRANSLATE_Z:
        // Relies on the X, Y and Z key types being consecutive, so the difference is 0, 1 or 2.
        SetAxis(&p.translation, k.type - KEYTYPE_TRANSLATE_X, v[0]);
        p.flags |= POSE_TRANSLATION;
        return;
    case KEYTYPE_SCALE:
        if (n < 3) return;
        p.scale = Vec3{v[0], v[1], v[2]};
        p.flags |= POSE_SCALE;
        return;
    case KEYTYPE_SCALE_X:
    case KEYTYPE_SCALE_Y:
    case KEYTYPE_SCALE_Z:
        SetAxis(&p.scale, k.type - KEYTYPE_SCALE_X, v[0]);
        p.flags |= POSE_SCALE;
        return;
    case KEYTYPE_ROTATE:
        if ((k.kind == KEYKIND_QUATERNION || k.kind == KEYKIND_QUATERNION_X) && n >= 4) {
            // X files store the conjugate of the rotation their matrices
            // make (a FrameTransformMatrix equals its first key read so);
            // motion keys and keys made from matrices store the rotation.
            const float sign = k.kind == KEYKIND_QUATERNION_X ? -1.0f : 1.0f;
            // Negating the vector part while keeping w yields the conjugate, which turns the
            // opposite way.
            p.quaternion = Vec4{sign * v[0], sign * v[1], sign * v[2], v[3]};
            // Quaternion and Euler flags exclude each other, so the rotation applied last decides
            // which one PoseMatrix uses.
            p.flags = (p.flags | POSE_QUATERNION) & ~POSE_EULER;
        } else if (k.kind == KEYKIND_VECTOR && n >= 3) {
            p.euler = Vec3{v[0], v[1], v[2]};
            p.flags = (p.flags | POSE_EULER) & ~POSE_QUATERNION;
        }
        return;
    case KEYTYPE_ROTATE_X:
    case KEYTYPE_ROTATE_Y:
    case KEYTYPE_ROTATE_Z:
        // The other two axes come from p.euler, not from a quaternion applied earlier in the pass.
        SetAxis(&p.euler, k.type - KEYTYPE_ROTATE_X, v[0]);
        p.flags = (p.flags | POSE_EULER) & ~POSE_QUATERNION;
        return;
    case KEYTYPE_MATRIX4X4:
        if (k.kind != KEYKIND_MATRIX4X3 || n < 12) return;
        std::memcpy(p.matrix, v, 12 * sizeof(float));
        p.flags |= POSE_MATRIX4X3;
        return;
    case KEYTYPE_MATRIX3X3:
        // The nine floats share the row layout of the 4 x 3 form. After a 4 x 3 key they replace
        // its upper rows and leave its translation row alone.
        if (k.kind != KEYKIND_MATRIX3X3 || n < 9) return;
        std::memcpy(p.matrix, v, 9 * sizeof(float));
        p.flags |= POSE_MATRIX3X3;
        return;
    default: return;  // shapes are handled by the caller; camera keys drive nothing here
    }
}

// local = scale . rotation, translation in the fourth row.
Mat4 PoseMatrix(const FramePose& p, const MV1FrameBase& frame) {
    Mat4 m = IdentityMat4;
    // A full matrix wins over all other parts and brings its own translation, so separate
    // translate, scale and rotate keys on the frame have no effect.
    if (p.flags & POSE_MATRIX4X3) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) m.m[r][c] = p.matrix[r * 3 + c];
        return m;
    }
    // Replaces scale and rotation together; the translation still comes from the pose below.
    if (p.flags & POSE_MATRIX3X3) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m.m[r][c] = p.matrix[r * 3 + c];
    } else if (p.flags & (POSE_SCALE | POSE_QUATERNION | POSE_EULER)) {
        // A part without a flag still has its base value here. A frame with scale keys alone is
        // therefore rebuilt with the base Euler angles in the base frame's rotation order.
        Mat4 rotation = (p.flags & POSE_QUATERNION) ? MV1QuaternionMatrix(p.quaternion)
                                                    : MV1RotationMatrix(frame.rotationOrder, p.euler);
        m = Mat4Mul(Mat4Scale(p.scale.x, p.scale.y, p.scale.z), rotation);
    } else {
        // Only the translation moves: the base matrix keeps its exact rows.
        m = frame.localMatrix;
    }
    // Written after the branches, since each of them leaves its own fourth row. Without
    // translation keys this is the base translation.
    m.m[3][0] = p.translation.x;
    m.m[3][1] = p.translation.y;
    m.m[3][2] = p.translation.z;
    m.m[0][3] = m.m[1][3] = m.m[2][3] = 0.0f;
    m.m[3][3] = 1.0f;
    return m;
}

void MarkAllFramesChanged(MV1Model* model) {
    // Together with the set bits this marks the cached matrices as stale. Whole words are filled,
    // including any bits beyond the last frame.
    model->matrixValid = 0;
    for (int i = 0; i < model->changeWordCount; ++i) model->changeBits[i] = 0xFFFFFFFFu;
}

// Samples every attached set and poses the model: driven frames get their
// animated local matrices, frames and shapes no longer driven go back to
// their base values.
void ApplyAnims(MV1Model* model) {
    auto* block = reinterpret_cast<AnimBlock*>(model->anim);
    MV1ModelAnim& a = block->anim;
    MV1ModelBase* base = model->base;
    // The arrays frameDriven and shapeDriven carry over from the previous pass, while the poses
    // start from nothing.
    for (int f = 0; f < base->frameCount; ++f) block->poses[f].flags = 0;
    // Bit 0 says that the previous pass drove the shape. It must survive until the loop at the end
    // compares the two passes.
    for (int s = 0; s < base->shapeCount; ++s) a.shapeDriven[s] &= 1;  // bit 1: driven in this pass

    float value[12];
    // Slots are applied in index order, so where two sets drive the same part of a frame, the
    // higher slot wins. Detached slots are holes and are skipped.
    for (int i = 0; i < a.attachCapacity; ++i) {
        const MV1AnimAttach& attach = a.attaches[i];
        if (attach.set == nullptr) continue;
        for (int n = 0; n < attach.set->animCount; ++n) {
            const MV1AnimBase& anim = attach.set->anims[n];
            for (int s = 0; s < anim.keySetCount; ++s) {
                const MV1AnimKeySetBase& k = anim.keySets[s];
                int floats = MV1SampleAnimKeySet(&k, attach.time, value);
                if (floats <= 0) continue;
                // Shape keys name their target themselves and ignore the frame of the animation
                // that holds them.
                if (k.type == KEYTYPE_SHAPE) {
                    if (k.targetIndex < 0 || k.targetIndex >= base->shapeCount) continue;
                    // The weight is set at once, and the shape counts as driven only if the call
                    // succeeds.
                    if (MV1SetShapeWeight(model->handle, k.targetIndex, value[0]) == 0)
                        a.shapeDriven[k.targetIndex] |= 2;
                    continue;
                }
                int f = anim.targetFrameIndex;
                // A target outside the base's frames is skipped, so the other animations of the
                // set still play.
                if (f < 0 || f >= base->frameCount) continue;
                ApplyKeySet(StartPose(block->poses[f], base->frames[f]), k, value, floats);
            }
        }
    }

    for (int f = 0; f < base->frameCount; ++f) {
        const FramePose& p = block->poses[f];
        const MV1FrameBase& frame = base->frames[f];
        const bool driven = (p.flags & kPoseParts) != 0;
        if (driven) model->frames[f].localMatrix = PoseMatrix(p, frame);
        else if (a.frameDriven[f]) model->frames[f].localMatrix = frame.localMatrix;
        a.frameDriven[f] = driven ? 1 : 0;
    }
    for (int s = 0; s < base->shapeCount; ++s) {
        // The value 1 means driven last time but not now, so the weight returns to 0. A value of 2
        // or 3 means driven now and is stored as 1 for the next pass.
        if (a.shapeDriven[s] == 1) MV1SetShapeWeight(model->handle, s, 0.0f);
        a.shapeDriven[s] = (a.shapeDriven[s] & 2) ? 1 : 0;
    }
    // Comes after all local matrices are written, including those put back to their base.
    MarkAllFramesChanged(model);
}

// The attachment block of a model, made on first use; null when out of memory.
MV1ModelAnim* AnimOf(MV1Model* model) {
    if (model->anim != nullptr) return model->anim;
    const MV1ModelBase* base = model->base;
    // Rounds the header up to a multiple of 16, as 40 would become 48, so that the poses start
    // aligned. The two byte arrays come last because they need no alignment.
    size_t at = (sizeof(AnimBlock) + 15) & ~static_cast<size_t>(15);
    size_t posesAt = at;
    at += sizeof(FramePose) * static_cast<size_t>(base->frameCount);
    size_t framesAt = at;
    at += static_cast<size_t>(base->frameCount);
    size_t shapesAt = at;
    at += static_cast<size_t>(base->shapeCount);
    // The allocator takes an int, so a larger total must be refused before the cast.
    if (at > 0x7FFFFFF0) return nullptr;
    // The zero fill matters: it gives no attach slots, a null attaches pointer, and no frame or
    // shape marked as driven.
    auto* bytes = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(at)));
    if (bytes == nullptr) return nullptr;
    auto* block = reinterpret_cast<AnimBlock*>(bytes);
    block->poses = reinterpret_cast<FramePose*>(bytes + posesAt);
    block->anim.frameDriven = bytes + framesAt;
    block->anim.shapeDriven = bytes + shapesAt;
    // Points into the block, not at a separate allocation; poses and both byte arrays live and die
    // with it.
    model->anim = &block->anim;
    return model->anim;
}

MV1AnimAttach* AttachOf(int modelHandle, int attachIndex, MV1Model** model) {
    MV1Model* m = MV1GetModel(modelHandle);
    // A detached slot is refused just like an index out of range, so callers may use attach->set
    // without a check. The model pointer is written only on success.
    if (m == nullptr || m->anim == nullptr || attachIndex < 0 || attachIndex >= m->anim->attachCapacity) return nullptr;
    MV1AnimAttach* attach = &m->anim->attaches[attachIndex];
    if (attach->set == nullptr) return nullptr;
    if (model != nullptr) *model = m;
    return attach;
}

}  // namespace

// ================================================================ sampling
Mat4 MV1QuaternionMatrix(Vec4 q) {
    // Expects a unit quaternion; the callers get one from Normalise or Slerp. The layout fits row
    // vectors: z = w = 0.7071 gives row 0 = (0, 1, 0), the same quarter turn as Mat4RotateZ.
    float x = q.x, y = q.y, z = q.z, w = q.w;
    Mat4 m = IdentityMat4;
    m.m[0][0] = 1.0f - 2.0f * (y * y + z * z);
    m.m[0][1] = 2.0f * (x * y + w * z);
    m.m[0][2] = 2.0f * (x * z - w * y);
    m.m[1][0] = 2.0f * (x * y - w * z);
    m.m[1][1] = 1.0f - 2.0f * (x * x + z * z);
    m.m[1][2] = 2.0f * (y * z + w * x);
    m.m[2][0] = 2.0f * (x * z + w * y);
    m.m[2][1] = 2.0f * (y * z - w * x);
    m.m[2][2] = 1.0f - 2.0f * (x * x + y * y);
    return m;
}

int MV1SampleAnimKeySet(const MV1AnimKeySetBase* k, float time, float* out) {
    // Zero floats is the answer for a key set that cannot be sampled, and ApplyAnims then skips it
    // without touching the pose.
    if (k == nullptr || k->keyCount <= 0 || k->values == nullptr) return 0;
    if (k->explicitTimes && k->times == nullptr) return 0;
    const int size = ReadModelKeyValueSize(k->kind);
    const int n = size / 4;
    // Callers pass a buffer of 12 floats, the size of a 4 x 3 matrix, so a wider value kind must
    // not get through.
    if (n <= 0 || n > 12) return 0;
    int i0, i1;
    float f;
    LocateKeys(k, time, &i0, &i1, &f);
    const auto* values = static_cast<const std::uint8_t*>(k->values);
    // Keys are packed back to back, size bytes each. The product is formed in size_t so that long
    // key sets do not overflow int.
    const std::uint8_t* a = values + static_cast<size_t>(i0) * size;
    const std::uint8_t* b = values + static_cast<size_t>(i1) * size;
    if (k->kind == KEYKIND_INT || k->kind == KEYKIND_INT2) {
        // Whole numbers step from key to key.
        const std::uint8_t* at = f < 1.0f ? a : b;
        // The stored bits are an integer and need a real conversion; reading them as a float would
        // give a meaningless value.
        for (int c = 0; c < n; ++c) {
            std::int32_t v;
            std::memcpy(&v, at + c * 4, 4);
            out[c] = static_cast<float>(v);
        }
        return n;
    }
    if (k->kind == KEYKIND_QUATERNION || k->kind == KEYKIND_QUATERNION_X) {
        Vec4 qa{ReadFloat(a), ReadFloat(a + 4), ReadFloat(a + 8), ReadFloat(a + 12)};
        Vec4 qb{ReadFloat(b), ReadFloat(b + 4), ReadFloat(b + 8), ReadFloat(b + 12)};
        // A held key is still normalised, so both paths return unit quaternions.
        Vec4 q = i0 == i1 ? Normalise(qa) : Slerp(qa, qb, f);
        out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
        return 4;
    }
    for (int c = 0; c < n; ++c) {
        float va = ReadFloat(a + c * 4), vb = ReadFloat(b + c * 4);
        // Linear blend per component: 10 and 20 at f = 0.25 give 12.5. Matrix keys take this path
        // too, element by element.
        out[c] = i0 == i1 ? va : va + (vb - va) * f;
    }
    return n;
}

bool MV1ModelHasAnimAttached(const MV1Model* model) {
    // The block outlives the last detach, so a non-null pointer alone does not mean that something
    // is attached.
    if (model->anim == nullptr) return false;
    for (int i = 0; i < model->anim->attachCapacity; ++i)
        if (model->anim->attaches[i].set != nullptr) return true;
    return false;
}

// ================================================================ model teardown
void MV1ReleaseModelAnims(MV1Model* model) {
    if (model == nullptr || model->anim == nullptr) return;
    // The slot array is an allocation of its own and has to go before the block that holds its
    // pointer.
    if (model->anim->attaches != nullptr) MemFree(model->anim->attaches);
    MemFree(reinterpret_cast<AnimBlock*>(model->anim));
    // Makes a second call harmless and lets AnimOf build a new block later.
    model->anim = nullptr;
}

// ================================================================ public
int MV1AttachAnim(int modelHandle, int animIndex) {
    ApiCallScope scope;
    MV1Model* model = MV1GetModel(modelHandle);
    if (model == nullptr || animIndex < 0 || animIndex >= model->base->animSetCount) return -1;
    MV1ModelAnim* a = AnimOf(model);
    if (a == nullptr) return -1;
    // The lowest free slot is taken, so an index given up by MV1DetachAnim can be handed out again
    // for another set.
    int slot = 0;
    while (slot < a->attachCapacity && a->attaches[slot].set != nullptr) ++slot;
    if (slot == a->attachCapacity) {
        if (a->attachCapacity >= kMV1AnimAttachLimit) return -1;
        // Capacity starts at 4 and doubles up to the limit. The zero fill of the new array leaves
        // its added slots with a null set, which marks them free.
        int capacity = a->attachCapacity == 0 ? 4 : a->attachCapacity * 2;
        if (capacity > kMV1AnimAttachLimit) capacity = kMV1AnimAttachLimit;
        auto* grown = static_cast<MV1AnimAttach*>(MEM_ALLOC_ZERO(capacity * static_cast<int>(sizeof(MV1AnimAttach))));
        if (grown == nullptr) return -1;
        if (a->attaches != nullptr) {
            // Copying in order keeps every attach index valid, and the old array is freed only
            // once the new one exists. Pointers into the old array are dead after this.
            std::memcpy(grown, a->attaches, sizeof(MV1AnimAttach) * static_cast<size_t>(a->attachCapacity));
            MemFree(a->attaches);
        }
        a->attaches = grown;
        a->attachCapacity = capacity;
    }
    a->attaches[slot].set = &model->base->animSets[animIndex];
    a->attaches[slot].time = 0.0f;
    // Poses the model at time 0 right away, without waiting for a time to be set.
    ApplyAnims(model);
    return slot;
}

int MV1DetachAnim(int modelHandle, int attachIndex) {
    ApiCallScope scope;
    MV1Model* model = nullptr;
    MV1AnimAttach* attach = AttachOf(modelHandle, attachIndex, &model);
    if (attach == nullptr) return -1;
    // Only the slot is emptied; nothing moves up, so the indices of the other attachments remain
    // valid.
    attach->set = nullptr;
    attach->time = 0.0f;
    // The fresh pass returns the frames and shapes that only this set drove to their base state.
    ApplyAnims(model);
    return 0;
}

int MV1SetAttachAnimTime(int modelHandle, int attachIndex, float time) {
    ApiCallScope scope;
    MV1Model* model = nullptr;
    MV1AnimAttach* attach = AttachOf(modelHandle, attachIndex, &model);
    if (attach == nullptr) return -1;
    // Stored as given, without clamping to the set's length; sampling holds the first or last key
    // outside the range.
    attach->time = time;
    // Samples all attached sets again, not just this one, because they may share frames.
    ApplyAnims(model);
    return 0;
}

float MV1GetAttachAnimTime(int modelHandle, int attachIndex) {
    ApiCallScope scope;
    const MV1AnimAttach* attach = AttachOf(modelHandle, attachIndex, nullptr);
    // Since times are stored unclamped, -1 can also be a time that was set and not a failure.
    return attach != nullptr ? attach->time : -1.0f;
}

float MV1GetAttachAnimTotalTime(int modelHandle, int attachIndex) {
    ApiCallScope scope;
    const MV1AnimAttach* attach = AttachOf(modelHandle, attachIndex, nullptr);
    return attach != nullptr ? attach->set->length : -1.0f;
}
