// Animation key set preparation: matrix keys split into translation,
// rotation (quaternions) and scale, vector keys split by axis and merged
// back, and the keys that linear interpolation reproduces dropped.
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

// Explicit sets carry one time per key. The others derive it: start 10 and step 2 put key 3 at
// time 16.
float KeyTime(const ReadModelAnimKeySet* k, int i) {
    return k->explicitTimes ? k->times[i] : k->startTime + static_cast<float>(i) * k->timeStep;
}

// Integer division, so a kind whose value is smaller than four bytes gives 0, and
// MV1ReduceAnimKeySet leaves such a set untouched.
int ValueFloats(int kind) { return ReadModelKeyValueSize(kind) / 4; }

// Reads component c of one key as a float whatever the storage, so the reduction can run a single
// tolerance test on integer and float kinds alike.
float Component(const ReadModelAnimKeySet* k, int key, int c) {
    int n = ValueFloats(k->kind);
    const void* at = static_cast<const std::uint8_t*>(k->values) + (static_cast<size_t>(key) * n + c) * 4;
    if (k->kind == KEYKIND_INT || k->kind == KEYKIND_INT2) {
        std::int32_t v;
        std::memcpy(&v, at, 4);
        return static_cast<float>(v);
    }
    float v;
    std::memcpy(&v, at, 4);
    return v;
}

// The size is raised to at least 4, so an empty key set does not ask for zero bytes and a null
// result can be treated as failure. The block is recorded in model->allocations and has to be
// released through that same list.
void* AllocArray(ReadModel* model, int bytes) {
    if (bytes <= 0) bytes = 4;
    return MemListAlloc(bytes, &model->allocations);
}

// Replaces the value array (count keys of the key set's current kind).
void SetValues(ReadModel* model, ReadModelAnimKeySet* k, void* values, int oldBytes, int newBytes) {
    // The old array is gone after this call, so callers copy what they need out of it first. They
    // also pass both byte sizes, because the kind and key count may change around the call.
    if (k->values != nullptr) MemListFree(&model->allocations, k->values);
    k->values = values;
    model->keyDataBytes += newBytes - oldBytes;
}

void DropTimes(ReadModel* model, ReadModelAnimKeySet* k, float start, float step) {
    // Must run while keyCount is still the old count, since the bytes taken off keyDataBytes are
    // computed from it. The start and step arrive by value, so a caller may read them from the
    // times array that is freed here.
    if (k->explicitTimes) {
        if (k->times != nullptr) MemListFree(&model->allocations, k->times);
        model->keyDataBytes -= k->keyCount * 4;
    }
    k->explicitTimes = 0;
    k->startTime = start;
    k->timeStep = step;
}

// A new key set beside src with the same keys' times and values of kind/type.
ReadModelAnimKeySet* AddLike(ReadModel* model, ReadModelAnim* anim, const ReadModelAnimKeySet* src, int kind,
                             int type) {
    // The values of the new set are left unfilled for the caller to write. On null the set may
    // already have been added and be only partly filled, so callers give up with -1.
    ReadModelAnimKeySet* k = ReadModelAddAnimKeySet(model, anim);
    if (k == nullptr) return nullptr;
    k->kind = static_cast<std::uint8_t>(kind);
    k->type = static_cast<std::uint8_t>(type);
    k->targetIndex = src->targetIndex;
    k->length = src->length;
    k->keyCount = src->keyCount;
    k->timeStep = src->timeStep;
    k->explicitTimes = src->explicitTimes;
    if (src->explicitTimes) {
        k->times = static_cast<float*>(AllocArray(model, src->keyCount * 4));
        if (k->times == nullptr) return nullptr;
        std::memcpy(k->times, src->times, static_cast<size_t>(src->keyCount) * 4);
        model->keyDataBytes += src->keyCount * 4;
    } else {
        k->startTime = src->startTime;
    }
    int bytes = src->keyCount * ReadModelKeyValueSize(kind);
    k->values = AllocArray(model, bytes);
    if (k->values == nullptr) return nullptr;
    model->keyDataBytes += bytes;
    return k;
}

// A key set sits in two doubly linked lists, one per animation and one for the whole model, and
// both have to be patched along with their head, tail and count.
void Unlink(ReadModel* model, ReadModelAnim* anim, ReadModelAnimKeySet* k) {
    if (k->prevInAnim != nullptr) k->prevInAnim->nextInAnim = k->nextInAnim;
    else anim->firstKeySet = k->nextInAnim;
    if (k->nextInAnim != nullptr) k->nextInAnim->prevInAnim = k->prevInAnim;
    else anim->lastKeySet = k->prevInAnim;
    anim->keySetCount--;
    if (k->prev != nullptr) k->prev->next = k->next;
    else model->firstKeySet = k->next;
    if (k->next != nullptr) k->next->prev = k->prev;
    else model->lastKeySet = k->prev;
    model->keySetCount--;
    // The size is worked out from the current kind, keyCount and explicitTimes, so these must
    // still describe the arrays held when the set is unlinked.
    model->keyDataBytes -= k->keyCount * ReadModelKeyValueSize(k->kind) + (k->explicitTimes ? k->keyCount * 4 : 0);
    if (k->explicitTimes && k->times != nullptr) MemListFree(&model->allocations, k->times);
    if (k->values != nullptr) MemListFree(&model->allocations, k->values);
}

int Fail() {
    return LogWrite("Read Model Convert Error : アニメーションキーの変換に使用するメモリの確保に失敗しました\n");
}

// Rows of a 3 x 3 key value.
void Rows(const float* v, float m[3][3]) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = v[r * 3 + c];
}

// Quaternion of normalised rows, row-vector convention.
void RowsToQuaternion(const float m[3][3], float q[4]) {
    // For a unit quaternion this sum equals 4w². With a non-negative trace w is at least one half
    // and is safe to divide by: the identity gives t = 4, s = 0.25 and (0, 0, 0, 1).
    float t = m[0][0] + m[1][1] + m[2][2] + 1.0f;
    if (t >= 1.0f) {
        float s = 0.5f / std::sqrt(t);
        q[0] = (m[1][2] - m[2][1]) * s;
        q[1] = (m[2][0] - m[0][2]) * s;
        q[2] = (m[0][1] - m[1][0]) * s;
        q[3] = 0.25f / s;
    } else if (m[0][0] >= m[1][1] && m[0][0] >= m[2][2]) {
        float s = 2.0f * std::sqrt(1.0f + m[0][0] - m[1][1] - m[2][2]);
        q[0] = 0.25f * s;
        q[1] = (m[0][1] + m[1][0]) / s;
        q[2] = (m[0][2] + m[2][0]) / s;
        q[3] = (m[1][2] - m[2][1]) / s;
    } else if (m[1][1] >= m[2][2]) {
        float s = 2.0f * std::sqrt(1.0f + m[1][1] - m[0][0] - m[2][2]);
        q[0] = (m[0][1] + m[1][0]) / s;
        q[1] = 0.25f * s;
        q[2] = (m[1][2] + m[2][1]) / s;
        q[3] = (m[2][0] - m[0][2]) / s;
    } else {
        float s = 2.0f * std::sqrt(1.0f + m[2][2] - m[0][0] - m[1][1]);
        q[0] = (m[0][2] + m[2][0]) / s;
        q[1] = (m[1][2] + m[2][1]) / s;
        q[2] = 0.25f * s;
        q[3] = (m[0][1] - m[1][0]) / s;
    }
}

// A 4 x 3 matrix set becomes its translations plus a new 3 x 3 set of the
// same times: translation and rotation are sampled apart.
int SplitMatrixKeys(ReadModel* model, ReadModelAnim* anim, ReadModelAnimKeySet* k) {
    // The 3 x 3 set is added to the same animation, where the next pass of MV1PrepareAnimKeySets
    // finds it and turns it into quaternions.
    ReadModelAnimKeySet* rot = AddLike(model, anim, k, KEYKIND_MATRIX3X3, KEYTYPE_MATRIX3X3);
    auto* pos = static_cast<float*>(AllocArray(model, k->keyCount * 12));
    if (rot == nullptr || pos == nullptr) return -1;
    const auto* src = static_cast<const float*>(k->values);
    auto* dst = static_cast<float*>(rot->values);
    for (int i = 0; i < k->keyCount; ++i) {
        // Each source key is 12 floats: nine for the three rows, then three for the translation.
        std::memcpy(dst + i * 9, src + i * 12, 36);
        std::memcpy(pos + i * 3, src + i * 12 + 9, 12);
    }
    // Both copies are finished by now, so the 48-byte matrix keys can be released and k itself
    // lives on as the translation set.
    SetValues(model, k, pos, k->keyCount * 48, k->keyCount * 12);
    k->kind = KEYKIND_VECTOR;
    k->type = KEYTYPE_TRANSLATE;
    return 0;
}

// 3 x 3 keys become quaternions (so rotations interpolate on the sphere),
// and a scale set is added when the rows are not unit length.
int MatrixKeysToQuaternions(ReadModel* model, ReadModelAnim* anim, ReadModelAnimKeySet* k) {
    const auto* src = static_cast<const float*>(k->values);
    auto* quats = static_cast<float*>(AllocArray(model, k->keyCount * 16));
    // Scratch memory outside the model's list, so each way out of the function has to free it. The
    // extra 4 bytes keep the request above zero when there are no keys.
    auto* scales = static_cast<float*>(MEM_ALLOC(k->keyCount * 12 + 4));
    if (quats == nullptr || scales == nullptr) {
        if (scales != nullptr) MemFree(scales);
        return -1;
    }
    bool scaled = false;
    for (int i = 0; i < k->keyCount; ++i) {
        float m[3][3];
        Rows(src + i * 9, m);
        // A mirroring matrix has no quaternion: its rows are negated and the
        // mirror is carried by negative scales.
        const float det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                          m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                          m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        // Negating all three rows flips the sign of a 3 x 3 determinant. Diagonal (-1, 1, 1) has
        // determinant -1: its lengths become -1, -1, -1 and the divided rows (1, -1, -1), a proper
        // half turn about x.
        const float sign = det < 0.0f ? -1.0f : 1.0f;
        for (int r = 0; r < 3; ++r) {
            float len = sign * std::sqrt(m[r][0] * m[r][0] + m[r][1] * m[r][1] + m[r][2] * m[r][2]);
            scales[i * 3 + r] = len;
            // Lengths close to 1 count as rounding and add no scale set. A mirrored key has
            // negative lengths, so it always trips this test.
            if (len < 0.999f || len > 1.0001f) scaled = true;
            // A row of zero length stays zero instead of being divided by zero; its scale of 0 is
            // still recorded.
            if (len != 0.0f)
                for (int c = 0; c < 3; ++c) m[r][c] /= len;
        }
        RowsToQuaternion(m, quats + i * 4);
    }
    if (scaled) {
        ReadModelAnimKeySet* s = AddLike(model, anim, k, KEYKIND_VECTOR, KEYTYPE_SCALE);
        if (s == nullptr) {
            MemFree(scales);
            return -1;
        }
        std::memcpy(s->values, scales, static_cast<size_t>(k->keyCount) * 12);
    }
    MemFree(scales);
    // src points into the array freed here, so this comes after the loop that reads it.
    SetValues(model, k, quats, k->keyCount * 36, k->keyCount * 16);
    k->kind = KEYKIND_QUATERNION;
    k->type = KEYTYPE_ROTATE;
    anim->rotationOption = 0;
    return 0;
}

// A vector set with a constant axis becomes three single-axis sets, so the
// still axis reduces to one key.
int SplitByAxis(ReadModel* model, ReadModelAnim* anim, ReadModelAnimKeySet* k) {
    int baseType = k->type;  // 0, 5 or 10
    ReadModelAnimKeySet* axes[3] = {k, nullptr, nullptr};
    for (int a = 1; a < 3; ++a) {
        // Relies on the x, y and z types following the base type in order: base 5 gives 6 for x,
        // set on k below, then 7 and 8 here.
        axes[a] = AddLike(model, anim, k, KEYKIND_FLOAT, baseType + 1 + a);
        if (axes[a] == nullptr) return -1;
    }
    auto* xs = static_cast<float*>(AllocArray(model, k->keyCount * 4));
    if (xs == nullptr) return -1;
    const auto* src = static_cast<const float*>(k->values);
    for (int i = 0; i < k->keyCount; ++i) {
        xs[i] = src[i * 3];
        static_cast<float*>(axes[1]->values)[i] = src[i * 3 + 1];
        static_cast<float*>(axes[2]->values)[i] = src[i * 3 + 2];
    }
    // k is reused as the x set. Its vector array may go only now that all three axes have been
    // copied out of src.
    SetValues(model, k, xs, k->keyCount * 12, k->keyCount * 4);
    k->kind = KEYKIND_FLOAT;
    k->type = static_cast<std::uint8_t>(baseType + 1);
    // Each axis gets the full reduction at once, so a still axis falls to one key while a moving
    // one keeps what it needs. The sets are single floats from here on, so the splitting pass
    // skips the added ones when it reaches them.
    for (auto* axis : axes)
        if (MV1ReduceAnimKeySet(model, axis, 0) < 0) return -1;
    return 0;
}

// One explicit and one stepped set never match, even if their times agree. Single keys made by the
// reduction have start 0 and a step equal to the set's length, so they match each other when the
// lengths are equal.
bool SameTiming(const ReadModelAnimKeySet* a, const ReadModelAnimKeySet* b) {
    if (a->keyCount != b->keyCount) return false;
    if (!a->explicitTimes && !b->explicitTimes) {
        return a->timeStep == b->timeStep && std::fabs(a->startTime - b->startTime) <= 0.0000001f;
    }
    if (a->explicitTimes && b->explicitTimes) {
        for (int i = 0; i < a->keyCount; ++i)
            if (a->times[i] != b->times[i]) return false;
        return true;
    }
    return false;
}

// Three single-axis sets of one quantity with equal timing merge back into
// the x set: one vector set samples faster than three.
int MergeAxes(ReadModel* model, ReadModelAnim* anim) {
    static const int kGroups[3][2] = {
        {KEYTYPE_TRANSLATE_X, KEYTYPE_TRANSLATE}, {KEYTYPE_SCALE_X, KEYTYPE_SCALE}, {KEYTYPE_ROTATE_X, KEYTYPE_ROTATE}};
    for (const auto& group : kGroups) {
        ReadModelAnimKeySet* axes[3] = {nullptr, nullptr, nullptr};
        for (ReadModelAnimKeySet* k = anim->firstKeySet; k != nullptr; k = k->nextInAnim) {
            int a = k->type - group[0];
            // The type offset from the x type picks the slot, which needs x, y and z to be
            // consecutive. The first set found for an axis wins, and later ones of the same type
            // stay as they are.
            if (k->kind == KEYKIND_FLOAT && a >= 0 && a < 3 && axes[a] == nullptr) axes[a] = k;
        }
        if (axes[0] == nullptr || axes[1] == nullptr || axes[2] == nullptr) continue;
        // After SplitByAxis a still axis usually has one key and a moving one several, so such a
        // group stays split here.
        if (!SameTiming(axes[0], axes[1]) || !SameTiming(axes[0], axes[2])) continue;
        int n = axes[0]->keyCount;
        auto* v = static_cast<float*>(AllocArray(model, n * 12));
        if (v == nullptr) return -1;
        for (int i = 0; i < n; ++i)
            for (int a = 0; a < 3; ++a) v[i * 3 + a] = static_cast<const float*>(axes[a]->values)[i];
        SetValues(model, axes[0], v, n * 4, n * 12);
        axes[0]->kind = KEYKIND_VECTOR;
        axes[0]->type = static_cast<std::uint8_t>(group[1]);
        // Done after the values have been copied, because unlinking frees the y and z arrays, and
        // after the list walk above has ended.
        Unlink(model, anim, axes[1]);
        Unlink(model, anim, axes[2]);
    }
    return 0;
}

// Runs fn over every key set of every animation in list order; key sets
// appended while walking are visited too.
template <typename Fn>
int ForEachKeySet(ReadModel* model, Fn fn) {
    for (ReadModelAnim* anim = model->firstAnim; anim != nullptr; anim = anim->next) {
        // The next pointer is read after fn returns, so fn may append sets but must not unlink the
        // one it was given.
        for (ReadModelAnimKeySet* k = anim->firstKeySet; k != nullptr; k = k->nextInAnim) {
            if (fn(anim, k) < 0) return -1;
        }
    }
    return 0;
}

}  // namespace

// ================================================================ reduction
int MV1ReduceAnimKeySet(ReadModel* model, ReadModelAnimKeySet* k, int singleKeyOnly) {
    int n = k->keyCount;
    int comps = ValueFloats(k->kind);
    if (n < 2 || comps == 0 || k->values == nullptr) return 0;
    int valueSize = comps * 4;

    bool even = true;
    if (k->explicitTimes) {
        // Two explicit times are not counted as even, so such a pair keeps its times array.
        even = n >= 3;
        float gap = k->times[1] - k->times[0];
        for (int i = 1; even && i < n; ++i)
            if (std::fabs((k->times[i] - k->times[i - 1]) - gap) > 0.000001f) even = false;
    }

    auto* keep = static_cast<std::int32_t*>(MEM_ALLOC(n * 4));
    if (keep == nullptr) return -1;
    int kept = 0;
    keep[kept++] = 0;
    // Greedy pass: key i is tested against the line from the last kept key to key i + 1. With
    // times 0 to 3 and values 0, 1, 2, 5, key 1 is dropped; key 2 is kept because the line from 0
    // to 5 gives about 3.33 there, not 2.
    for (int i = 1; i < n - 1; ++i) {
        int last = keep[kept - 1];
        float t0 = KeyTime(k, last), t1 = KeyTime(k, i + 1), t = KeyTime(k, i);
        // Two keys at the same time would divide by zero, so the earlier value is used.
        float f = t1 != t0 ? (t - t0) / (t1 - t0) : 0.0f;
        bool same = true;
        for (int c = 0; c < comps && same; ++c) {
            float a = Component(k, last, c), b = Component(k, i + 1, c);
            if (std::fabs(a + (b - a) * f - Component(k, i, c)) > 0.00001f) same = false;
        }
        if (!same) keep[kept++] = i;
    }
    const auto* values = static_cast<const std::uint8_t*>(k->values);
    // When no inner key was kept and the last value equals the first byte for byte, the set is
    // constant and one key is enough. Otherwise the last key is kept to hold the end of the curve.
    bool lastSame = kept == 1 && std::memcmp(values + static_cast<size_t>(n - 1) * valueSize, values, valueSize) == 0;
    if (!lastSame) keep[kept++] = n - 1;

    // Dropping keys from an even set forces a time of 4 bytes per kept key, so it must save memory
    // overall. Ten float keys take 40 bytes: four kept keys take 32 and are applied, five take 40
    // and are not. Uneven sets already store times, so dropping any key is a gain.
    bool apply = kept == 1 || (kept < n && (!even || kept * (valueSize + 4) < n * valueSize));
    if (singleKeyOnly && kept != 1) apply = false;
    int result = 0;
    if (apply) {
        auto* nv = static_cast<std::uint8_t*>(AllocArray(model, kept * valueSize));
        float* nt = kept > 1 ? static_cast<float*>(AllocArray(model, kept * 4)) : nullptr;
        if (nv == nullptr || (kept > 1 && nt == nullptr)) {
            // The old arrays have not been touched yet, so on failure the key set still holds its
            // original keys.
            result = -1;
        } else {
            for (int i = 0; i < kept; ++i) {
                std::memcpy(nv + static_cast<size_t>(i) * valueSize, values + static_cast<size_t>(keep[i]) * valueSize,
                            valueSize);
                if (nt != nullptr) nt[i] = KeyTime(k, keep[i]);
            }
            // The order matters: KeyTime has already read the old times, and DropTimes needs the
            // old keyCount, which is replaced only afterwards.
            DropTimes(model, k, 0.0f, 0.0f);
            SetValues(model, k, nv, n * valueSize, kept * valueSize);
            k->keyCount = kept;
            if (kept == 1) {
                k->startTime = 0.0f;
                k->timeStep = k->length;
            } else {
                k->explicitTimes = 1;
                k->times = nt;
                model->keyDataBytes += kept * 4;
            }
        }
    } else if (even && k->explicitTimes) {
        // Nothing is dropped, but evenly spaced times can be replaced by a start and a step: 0, 2,
        // 4 becomes start 0 and step 2. This also happens when only single-key reduction was asked
        // for.
        DropTimes(model, k, k->times[0], k->times[1] - k->times[0]);
    }
    MemFree(keep);
    return result;
}

// ================================================================ preparation
int MV1PrepareAnimKeySets(ReadModel* model) {
    // Only collapses constant sets and simplifies even times. Thinning keys this early would give
    // axes different times and stop MergeAxes from joining them, so the full reduction waits for
    // the last pass.
    auto single = [model](ReadModelAnim*, ReadModelAnimKeySet* k) { return MV1ReduceAnimKeySet(model, k, 1); };
    auto full = [model](ReadModelAnim*, ReadModelAnimKeySet* k) { return MV1ReduceAnimKeySet(model, k, 0); };
    if (ForEachKeySet(model, [model](ReadModelAnim* anim, ReadModelAnimKeySet* k) {
            return k->type == KEYTYPE_MATRIX4X4 && k->kind == KEYKIND_MATRIX4X3 ? SplitMatrixKeys(model, anim, k) : 0;
        }) < 0)
        return Fail();
    // Runs after the 4 x 3 split so that the rotation sets added there are converted too.
    if (ForEachKeySet(model, [model](ReadModelAnim* anim, ReadModelAnimKeySet* k) {
            return k->type == KEYTYPE_MATRIX3X3 && k->kind == KEYKIND_MATRIX3X3
                       ? MatrixKeysToQuaternions(model, anim, k)
                       : 0;
        }) < 0)
        return Fail();
    if (ForEachKeySet(model, single) < 0) return Fail();
    if (ForEachKeySet(model, [model](ReadModelAnim* anim, ReadModelAnimKeySet* k) {
            if (anim->animSet != nullptr && anim->animSet->keepVectorKeys != 0) return 0;
            // A single key has nothing left to reduce, so splitting it would only add sets.
            if (k->kind != KEYKIND_VECTOR || k->keyCount <= 1) return 0;
            if (k->type != KEYTYPE_ROTATE && k->type != KEYTYPE_SCALE && k->type != KEYTYPE_TRANSLATE) return 0;
            const auto* v = static_cast<const float*>(k->values);
            bool constant[3] = {true, true, true};
            // Each axis is compared with the first key rather than the previous one, so a slow
            // drift is not mistaken for a still axis.
            for (int i = 1; i < k->keyCount; ++i)
                for (int a = 0; a < 3; ++a)
                    if (std::fabs(v[i * 3 + a] - v[a]) > 0.000001f) constant[a] = false;
            if (!constant[0] && !constant[1] && !constant[2]) return 0;
            return SplitByAxis(model, anim, k);
        }) < 0)
        return Fail();
    if (ForEachKeySet(model, single) < 0) return Fail();
    // Merging removes sets from the lists, so it runs per animation and not through ForEachKeySet.
    for (ReadModelAnim* anim = model->firstAnim; anim != nullptr; anim = anim->next)
        if (MergeAxes(model, anim) < 0) return Fail();
    if (ForEachKeySet(model, full) < 0) return Fail();
    return 0;
}
