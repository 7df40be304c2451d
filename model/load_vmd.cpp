// VMD motion reader: bone keys resampled at every frame along their Bézier
// curves, IK solved and baked into the keys when the model's bones are
// given, morph keys as shape weights and the camera as a frame of its own.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

// Byte counts of the packed file records, used for offsets instead of sizeof, since the structs
// below are laid out differently. A bone key is 15 name + 4 frame + 12 position + 16 rotation + 64
// curve bytes = 111; a morph key is 15 + 4 + 4 = 23; a camera key is 4 + 4 + 12 + 12 + 24 + 4 + 1
// = 61.
constexpr int kVmdSignatureSize = 30;
constexpr int kVmdHeaderSize = 50;
constexpr int kVmdBoneKeySize = 111;
constexpr int kVmdMorphKeySize = 23;
constexpr int kVmdCameraKeySize = 61;
constexpr int kVmdNameSize = 15;
// Hard ceiling on solver passes. The budget comes from the chain's own iteration count and can
// grow while solving, so it can't bound the loop alone.
constexpr int kIkMaxPasses = 10000;

// ================================================================ little-endian fields

// ================================================================ records
struct VmdCurve {
    // The two inner control points in steps of 1/127; the end points are fixed at (0,0) and (1,1).
    std::uint8_t x1, y1, x2, y2;
};

// The curves of a key shape the segment that ends at it, so interpolation between keys A and B
// reads B's curves.
struct VmdBoneKey {
    // One byte longer than the file field, because a 15-byte name arrives without a terminator.
    char name[kVmdNameSize + 1];
    std::uint32_t frame;
    Vec3 position;
    Vec4 rotation;
    VmdCurve curves[4];  // X, Y, Z position, rotation
};

struct VmdMorphKey {
    char name[kVmdNameSize + 1];
    std::uint32_t frame;
    float weight;
};

// Rotation is three plain angles here, not a quaternion, and is blended component by component in
// AddCamera.
struct VmdCameraKey {
    std::uint32_t frame;
    float distance;
    Vec3 position;
    Vec3 rotation;
    VmdCurve curves[6];  // X, Y, Z position, rotation, distance, view angle
    std::uint32_t viewAngle;
    std::uint8_t projection;
};

// Keys of one name, sorted by frame (equal frames in file order).
struct VmdNode {
    // Borrowed from the name buffer given to GroupKeys, so it is valid only as long as that buffer
    // lives.
    const char* name;
    std::int32_t keyCount;
    std::uint32_t minFrame;
    std::uint32_t maxFrame;
    // Points into VmdGroups::order and isn't freed on its own.
    const std::int32_t* keys;  // key indexes
};

// Owns both arrays. The nodes point into order and into the callers' key names, so groups have to
// be used while the keys are still there.
struct VmdGroups {
    std::int32_t nodeCount;
    VmdNode* nodes;
    std::int32_t* order;  // key indexes, node after node
};

// Leaves the struct empty, so a second call does nothing.
void FreeGroups(VmdGroups* g) {
    if (g->nodes != nullptr) MemFree(g->nodes);
    if (g->order != nullptr) MemFree(g->order);
    *g = VmdGroups{};
}

// 32-bit FNV-1a over the same span that strncmp compares in GroupKeys: up to 15 bytes or the first
// zero. Both must stop at the same place, or equal names could land in different groups.
std::uint32_t HashName(const char* name) {
    std::uint32_t h = 2166136261u;
    for (int i = 0; i < kVmdNameSize && name[i] != '\0'; ++i) h = (h ^ static_cast<std::uint8_t>(name[i])) * 16777619u;
    return h;
}

// Sort record that lets the keys be ordered by node and frame without moving the keys themselves.
struct SortEntry {
    std::int32_t node;
    std::uint32_t frame;
    std::int32_t key;
};

// Groups count keys by name (stride bytes between the names) into nodes in
// order of the names' first appearance. 0 / -1 when memory runs out.
int GroupKeys(int count, const char* firstName, int stride, const std::uint32_t* frames, int frameStride,
              VmdGroups* g) {
    *g = VmdGroups{};
    // No keys is a success with an empty group. Callers depend on this, as they pass the address
    // of element 0 even for an empty array.
    if (count <= 0) return 0;
    // A power of two lets a mask replace the modulo, and at least twice the key count leaves free
    // slots, so probing always ends. For 20 keys the size goes 16, 32, 64.
    int tableSize = 16;
    while (tableSize < count * 2) tableSize *= 2;
    auto* table = static_cast<std::int32_t*>(MEM_ALLOC(tableSize * 4));
    auto* entries = static_cast<SortEntry*>(MEM_ALLOC(count * static_cast<int>(sizeof(SortEntry))));
    g->nodes = static_cast<VmdNode*>(MEM_ALLOC_ZERO(count * static_cast<int>(sizeof(VmdNode))));
    g->order = static_cast<std::int32_t*>(MEM_ALLOC(count * 4));
    // The four allocations are checked together; whichever succeeded are released and g is left
    // empty.
    if (table == nullptr || entries == nullptr || g->nodes == nullptr || g->order == nullptr) {
        if (table != nullptr) MemFree(table);
        if (entries != nullptr) MemFree(entries);
        FreeGroups(g);
        return -1;
    }
    // Filling with 0xFF bytes makes each 32-bit entry -1, the mark of a free slot; used slots hold
    // a node number from 0 up.
    std::memset(table, 0xFF, static_cast<size_t>(tableSize) * 4);
    // The frame numbers sit inside larger key structs, so they are stepped through in bytes, not
    // in elements.
    auto frameOf = [&](int k) {
        return *reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(frames) +
                                                       static_cast<size_t>(k) * frameStride);
    };
    for (int k = 0; k < count; ++k) {
        const char* name = firstName + static_cast<size_t>(k) * stride;
        std::uint32_t slot = HashName(name) & static_cast<std::uint32_t>(tableSize - 1);
        int node = -1;
        // Linear probing: stops at the node with this name or at the first free slot, which is
        // where a new node is then entered.
        while (table[slot] >= 0) {
            if (std::strncmp(g->nodes[table[slot]].name, name, kVmdNameSize) == 0) {
                node = table[slot];
                break;
            }
            slot = (slot + 1) & static_cast<std::uint32_t>(tableSize - 1);
        }
        std::uint32_t frame = frameOf(k);
        if (node < 0) {
            // Numbers are handed out as names first appear, which is what gives the nodes their
            // file order after sorting.
            node = g->nodeCount++;
            table[slot] = node;
            g->nodes[node].name = name;
            g->nodes[node].minFrame = frame;
            g->nodes[node].maxFrame = frame;
        }
        VmdNode& n = g->nodes[node];
        n.keyCount++;
        if (frame < n.minFrame) n.minFrame = frame;
        if (frame > n.maxFrame) n.maxFrame = frame;
        entries[k] = SortEntry{node, frame, k};
    }
    // std::sort is not stable, so the key index is the last criterion; it keeps equal frames in
    // file order, and the resampling relies on the later one coming last.
    std::sort(entries, entries + count, [](const SortEntry& a, const SortEntry& b) {
        if (a.node != b.node) return a.node < b.node;
        if (a.frame != b.frame) return a.frame < b.frame;
        return a.key < b.key;
    });
    int at = 0;
    for (int i = 0; i < count; ++i) g->order[i] = entries[i].key;
    // After the sort the keys of one node are adjacent, so each node only needs the start of its
    // run. With key counts 3 and 2, the runs start at order + 0 and order + 3.
    for (int n = 0; n < g->nodeCount; ++n) {
        g->nodes[n].keys = g->order + at;
        at += g->nodes[n].keyCount;
    }
    MemFree(table);
    MemFree(entries);
    return 0;
}

// ================================================================ curves
float CurveWeight(const VmdCurve& c, float x) {
    // With both control points on the diagonal the curve is the line y = x, so the weight is x
    // itself and the search can be skipped.
    if (c.x1 == c.y1 && c.x2 == c.y2) return x;
    // The factor 3 of the cubic Bézier terms is folded into the coefficients, leaving p1*t*s*s +
    // p2*t*t*s + t*t*t with s = 1 - t.
    float x1 = 3.0f * c.x1 / 127.0f;
    float x2 = 3.0f * c.x2 / 127.0f;
    float y1 = 3.0f * c.y1 / 127.0f;
    float y2 = 3.0f * c.y2 / 127.0f;
    float t = x;
    // Finds the t whose curve x equals the time x by stepping back half the error, up to 32 times.
    // For x1=127, y1=0, x2=127, y2=127 and x=0.5, t runs 0.5, 0.3125, 0.225 towards 0.206, and the
    // weight comes out near 0.11. If the tolerance isn't met, the last t is used.
    for (int i = 0; i < 32; ++i) {
        float s = 1.0f - t;
        float d = x1 * t * s * s + x2 * t * t * s + t * t * t - x;
        if (d > -0.0001f && d < 0.0001f) break;
        t -= 0.5f * d;
    }
    float s = 1.0f - t;
    // The same polynomial on the y side, at the t found above.
    return y1 * t * s * s + y2 * t * t * s + t * t * t;
}

// ================================================================ quaternions
Vec4 Normalised(Vec4 q) {
    float l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Written as a negation so that NaN is caught as well as zero; such a quaternion comes back
    // unchanged instead of being divided by its length.
    if (!(l > 0.0f)) return q;
    return Vec4{q.x / l, q.y / l, q.z / l, q.w / l};
}

// q (x) r: r turns first, then q.
Vec4 QuatMul(Vec4 q, Vec4 r) {
    return Vec4{q.w * r.x + q.x * r.w + q.y * r.z - q.z * r.y, q.w * r.y - q.x * r.z + q.y * r.w + q.z * r.x,
                q.w * r.z + q.x * r.y - q.y * r.x + q.z * r.w, q.w * r.w - q.x * r.x - q.y * r.y - q.z * r.z};
}

// Rotation of q with the translation in row 3 (row-vector convention).
Mat4 QuatMatrix(Vec4 q, Vec3 t) {
    // The bone's local matrix: its own rotation first, then the offset from its parent.
    Mat4 m = MV1QuaternionMatrix(q);
    m.m[3][0] = t.x;
    m.m[3][1] = t.y;
    m.m[3][2] = t.z;
    return m;
}

// For a world matrix this is the position of the bone in model space.
Vec3 Row3(const Mat4& m) { return Vec3{m.m[3][0], m.m[3][1], m.m[3][2]}; }
Vec3 Sub(Vec3 a, Vec3 b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Cross(Vec3 a, Vec3 b) { return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float Length(Vec3 v) { return std::sqrt(Dot(v, v)); }

// Adds 0.2 radians (about 11.5 degrees) to the Euler x angle. PmdSolveIkChain uses it to push a
// chain out of a pose in which its ordinary steps make no progress.
Vec4 Bend(Vec4 q) {
    Vec3 e = PmdQuaternionToEuler(q);
    e.x += 0.2f;
    return PmdEulerToQuaternion(e);
}

// Needs the parent's world matrix to be up to date already, so callers go from parents to
// children. Local comes first in the product because vectors are rows. A parent number that is out
// of range or the bone itself makes the bone a root.
void UpdateBone(PmdBone* bones, int count, int b) {
    PmdBone& bone = bones[b];
    bone.localMatrix = QuatMatrix(bone.rotation, bone.translation);
    int p = bone.parent;
    bone.worldMatrix =
        p >= 0 && p < count && p != b ? Mat4Mul(bone.localMatrix, bones[p].worldMatrix) : bone.localMatrix;
}

// Bone numbers ordered so that every parent comes before its children (a
// parent loop is cut where it closes). order holds count entries.
int BoneOrder(const PmdBone* bones, int count, std::int32_t* order) {
    // One block holds two arrays of count entries, depth and chain; the 4 extra bytes keep the
    // size above zero when there are no bones.
    auto* depth = static_cast<std::int32_t*>(MEM_ALLOC(count * 8 + 4));
    if (depth == nullptr) return -1;
    std::int32_t* chain = depth + count;
    // A depth of -1 means not visited, -2 on the current walk, and 0 or more is final.
    for (int b = 0; b < count; ++b) depth[b] = -1;
    int maxDepth = 0;
    for (int b = 0; b < count; ++b) {
        int n = 0;
        int x = b;
        // Climbs towards the root and remembers the path, stopping at a root, at a bone whose
        // depth is known or at a bone already on this walk. Each bone is put on a path once, so
        // chain can't overflow.
        while (x >= 0 && x < count && depth[x] == -1) {
            depth[x] = -2;  // on the walk
            chain[n++] = x;
            x = bones[x].parent;
        }
        // A known ancestor continues its numbering; a root or a closed loop (depth still -2)
        // starts at 0. If the walk stops at a bone of depth 2, the last bone remembered gets 3 and
        // the one before it 4.
        int base = x >= 0 && x < count && depth[x] >= 0 ? depth[x] + 1 : 0;
        while (n > 0) {
            depth[chain[--n]] = base++;
            // base has already been incremented, so maxDepth ends up as the number of levels, not
            // the deepest level.
            if (base > maxDepth) maxDepth = base;
        }
    }
    // Counting sort by depth keeps bone order within a level.
    auto* start = static_cast<std::int32_t*>(MEM_ALLOC_ZERO((maxDepth + 2) * 4));
    if (start == nullptr) {
        MemFree(depth);
        return -1;
    }
    // Counts are stored one place up, so the running sum turns start[d] into the first slot of
    // level d. For depths 0, 1, 1, 0 the sums begin 0, 2, 4: bones 0 and 3 take slots 0 and 1,
    // bones 1 and 2 take slots 2 and 3.
    for (int b = 0; b < count; ++b) start[depth[b] + 1]++;
    for (int d = 1; d <= maxDepth + 1; ++d) start[d] += start[d - 1];
    for (int b = 0; b < count; ++b) order[start[depth[b]]++] = b;
    MemFree(start);
    MemFree(depth);
    return 0;
}

// order has to list parents before children, as BoneOrder produces it; otherwise a child would be
// built on its parent's previous pose.
void ComputeMatrices(PmdBone* bones, int count, const std::int32_t* order) {
    for (int i = 0; i < count; ++i) UpdateBone(bones, count, order[i]);
}

// ================================================================ key arrays
// Value and time arrays of count keys on the form's chain, counted in keyDataBytes.
int AttachKeys(ReadModel* model, ReadModelAnimKeySet* keys, long long count, const char* valueMessage,
               const char* timeMessage) {
    int valueSize = ReadModelKeyValueSize(keys->kind);
    // Computed in 64 bits, because a motion's frame range can reach 2^32 keys. Each array is held
    // below INT_MAX / 2, so the sum added to keyDataBytes fits an int. A count of zero fails here
    // too.
    long long valueBytes = count * valueSize;
    void* values = valueBytes > 0 && valueBytes < INT_MAX / 2
                       ? MemListAlloc(static_cast<int>(valueBytes), &model->allocations)
                       : nullptr;
    if (values == nullptr) return LogWrite(valueMessage);
    long long timeBytes = count * 4;
    void* times = timeBytes < INT_MAX / 2 ? MemListAlloc(static_cast<int>(timeBytes), &model->allocations) : nullptr;
    if (times == nullptr) return LogWrite(timeMessage);
    // The key set is filled in only after both allocations succeeded, so it never has values
    // without times.
    keys->values = values;
    keys->times = static_cast<float*>(times);
    keys->keyCount = static_cast<int>(count);
    model->keyDataBytes += static_cast<int>(valueBytes + timeBytes);
    return 0;
}

// Shared by the pose and morph keys; the camera brings its own messages.
const char* const kKeyMessage = "PMD Load Error : アニメーションキーを格納するメモリ領域の確保に失敗しました\n";
const char* const kKeyTimeMessage =
    "PMD Load Error : アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n";

// The resampled pose keys of one bone: one per frame from first on.
struct BoneTrack {
    // The pointers lead straight into the key sets of the model: writing through a track changes
    // the final animation, and nothing here is freed through it.
    Vec3* positions;
    Vec4* rotations;
    // The times of the translation set only; the rotation set has a separate array that the
    // callers fill with memcpy.
    float* times;
    std::int32_t count;
    // Frame number of entry 0, so frame f is found at index f - first.
    long long first;
};

// Fills frames from..to from the node's keys; rest is the frame's rest translation.
void ResampleBone(const VmdBoneKey* all, const VmdNode& node, long long from, long long to, Vec3 rest,
                  BoneTrack* track) {
    const std::int32_t* k = node.keys;
    int n = node.keyCount;
    // Index of the last key at or before f. Frames only go up, so it moves forward and the keys
    // are walked once for the whole range.
    int a = 0;
    for (long long f = from; f <= to; ++f) {
        int i = static_cast<int>(f - from);
        while (a + 1 < n && all[k[a + 1]].frame <= f) ++a;
        // The loop above runs past equal frames, so the last of several keys on one frame wins. It
        // also ensures that the next key, if there is one, lies strictly after f.
        const VmdBoneKey& A = all[k[a]];
        Vec3 p;
        Vec4 q;
        // Outside the keyed range the pose is held: the first key before it, the last key after
        // it. The first case occurs for IK-driven bones, whose range starts at frame 0 whatever
        // their first key is.
        if (n == 1 || a + 1 >= n || A.frame > f) {
            const VmdBoneKey& K = A.frame > f ? all[k[0]] : A;
            p = K.position;
            q = K.rotation;
        } else {
            const VmdBoneKey& B = all[k[a + 1]];
            // The share of the segment that has passed: keys at 10 and 20 give x = 0.5 at frame
            // 15. The divisor is above zero because B lies after f and A does not.
            float x = static_cast<float>(f - A.frame) / static_cast<float>(static_cast<long long>(B.frame) - A.frame);
            float wx = CurveWeight(B.curves[0], x);
            float wy = CurveWeight(B.curves[1], x);
            float wz = CurveWeight(B.curves[2], x);
            float wr = CurveWeight(B.curves[3], x);
            p.x = A.position.x + (B.position.x - A.position.x) * wx;
            p.y = A.position.y + (B.position.y - A.position.y) * wy;
            p.z = A.position.z + (B.position.z - A.position.z) * wz;
            Vec4 b = B.rotation;
            float dot = A.rotation.x * b.x + A.rotation.y * b.y + A.rotation.z * b.z + A.rotation.w * b.w;
            // q and -q are the same rotation. Flipping B when the dot product is negative makes
            // the blend take the shorter way round.
            if (dot < 0.0f) b = Vec4{-b.x, -b.y, -b.z, -b.w};
            // A linear blend of the four components is shorter than unit length between the keys,
            // so it is normalised again.
            q = Normalised(Vec4{A.rotation.x * (1.0f - wr) + b.x * wr, A.rotation.y * (1.0f - wr) + b.y * wr,
                                A.rotation.z * (1.0f - wr) + b.z * wr, A.rotation.w * (1.0f - wr) + b.w * wr});
        }
        // Key positions are offsets from the rest pose, whereas the animation replaces the frame's
        // translation, so the rest translation is added in.
        track->positions[i] = Vec3{p.x + rest.x, p.y + rest.y, p.z + rest.z};
        track->rotations[i] = q;
        track->times[i] = static_cast<float>(f);
    }
}

// Exact, case-sensitive comparison; the first frame with the name wins and null means that the
// motion moves something the model lacks.
ReadModelFrame* FindFrame(ReadModel* model, const char* name) {
    for (ReadModelFrame* f = model->firstFrame; f != nullptr; f = f->next) {
        if (std::strcmp(f->name, name) == 0) return f;
    }
    return nullptr;
}

// An animation of the frame with a translation and a rotation key set of
// count keys; the key arrays go to track.
int AddPoseAnim(ReadModel* model, ReadModelAnimSet* set, ReadModelFrame* frame, float length, long long count,
                const char* setMessageT, const char* setMessageR, BoneTrack* track) {
    ReadModelAnim* anim = ReadModelAddAnim(model, set);
    if (anim == nullptr) return LogWrite("PMD Load Error : アニメーションの追加に失敗しました\n");
    anim->targetFrameName = ReadModelAddString(model, frame->name);
    if (anim->targetFrameName == nullptr) return LogWrite("PMD Load Error : アニメーションの追加に失敗しました\n");
    anim->targetFrameIndex = frame->index;
    anim->length = length;
    // The translation set is created first and the rotation set last. Callers reach the rotation
    // set through model->lastKeySet straight after this call, so the order has to stay.
    ReadModelAnimKeySet* t = ReadModelAddAnimKeySet(model, anim);
    if (t == nullptr) return LogWrite(setMessageT);
    t->kind = KEYKIND_VECTOR;
    t->type = KEYTYPE_TRANSLATE;
    if (AttachKeys(model, t, count, kKeyMessage, kKeyTimeMessage) < 0) return -1;
    ReadModelAnimKeySet* r = ReadModelAddAnimKeySet(model, anim);
    if (r == nullptr) return LogWrite(setMessageR);
    r->kind = KEYKIND_QUATERNION;
    r->type = KEYTYPE_ROTATE;
    if (AttachKeys(model, r, count, kKeyMessage, kKeyTimeMessage) < 0) return -1;
    track->positions = static_cast<Vec3*>(t->values);
    track->rotations = static_cast<Vec4*>(r->values);
    track->times = t->times;
    track->count = static_cast<int>(count);
    // The length is the number of the last frame, not a key count: first 10 with 11 keys gives 20.
    // track->first must therefore be set before the call.
    float last = count > 0 ? static_cast<float>(track->first + count - 1) : 0.0f;
    t->length = last;
    r->length = last;
    // Both sets share the times: the rotation set gets its own copy later.
    return 0;
}

// ================================================================ camera
int AddCamera(ReadModel* model, ReadModelAnimSet* set, int setNumber, const VmdCameraKey* keys, const VmdGroups& g) {
    // The camera keys all carry the same name, so a single node holds them. The caller checks that
    // it exists.
    const VmdNode& node = g.nodes[0];
    char name[32];
    // The set number is padded to three digits, so set 2 gives Camera002.
    std::snprintf(name, sizeof name, "Camera%03d", setNumber);
    ReadModelFrame* frame = ReadModelAddFrame(model, name, nullptr);
    if (frame == nullptr) return LogWrite("PMD Load Error : カメラ用フレームオブジェクトの追加に失敗しました\n");
    ReadModelAnim* anim = ReadModelAddAnim(model, set);
    if (anim == nullptr) return LogWrite("PMD Load Error : カメラ用アニメーションの追加に失敗しました\n");
    anim->targetFrameName = ReadModelAddString(model, frame->name);
    if (anim->targetFrameName == nullptr)
        return LogWrite("PMD Load Error : カメラ用アニメーションの追加に失敗しました\n");
    anim->targetFrameIndex = frame->index;
    anim->length = static_cast<float>(node.maxFrame);

    struct SetSpec {
        std::uint8_t kind, type;
        const char* setMessage;
        const char* keyMessage;
        const char* timeMessage;
    };
    // The row number is also the index into values and times below: position, rotation, distance,
    // view angle, projection. Rows and the writes at the end of the frame loop have to change
    // together.
    const SetSpec specs[5] = {
        {KEYKIND_VECTOR, KEYTYPE_TRANSLATE, "PMD Load Error : アニメーションカメラ座標キーセットの追加に失敗しました\n",
         "PMD Load Error : カメラ座標アニメーションキーを格納するメモリ領域の確保に失敗しました\n",
         "PMD Load Error : カメラ座標アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n"},
        {KEYKIND_VECTOR, KEYTYPE_ROTATE, "PMD Load Error : アニメーションカメラ回転キーセットの追加に失敗しました\n",
         "PMD Load Error : カメラ回転アニメーションキーを格納するメモリ領域の確保に失敗しました\n",
         "PMD Load Error :カメラ回転アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n"},
        {KEYKIND_FLOAT, KEYTYPE_CAMERA, "PMD Load Error : アニメーションカメラ距離キーセットの追加に失敗しました\n",
         "PMD Load Error : カメラ距離アニメーションキーを格納するメモリ領域の確保に失敗しました\n",
         "PMD Load Error :カメラ距離アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n"},
        {KEYKIND_FLOAT, KEYTYPE_CAMERA, "PMD Load Error : アニメーションカメラ距離キーセットの追加に失敗しました\n",
         "PMD Load Error : カメラ視野角アニメーションキーを格納するメモリ領域の確保に失敗しました\n",
         "PMD Load Error :カメラ視野角アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n"},
        {KEYKIND_INT, KEYTYPE_CAMERA, "PMD Load Error : アニメーションカメラ距離キーセットの追加に失敗しました\n",
         "PMD Load Error : カメラ射影アニメーションキーを格納するメモリ領域の確保に失敗しました\n",
         "PMD Load Error :カメラ射影アニメーションキータイムを格納するメモリ領域の確保に失敗しました\n"},
    };
    // Both ends are included, so frames 5 to 8 make 4 keys. The 64-bit type keeps the + 1 from
    // wrapping over a full unsigned range.
    long long count = static_cast<long long>(node.maxFrame) - node.minFrame + 1;
    float* values[5];
    float* times[5];
    for (int s = 0; s < 5; ++s) {
        ReadModelAnimKeySet* k = ReadModelAddAnimKeySet(model, anim);
        if (k == nullptr) return LogWrite(specs[s].setMessage);
        k->kind = specs[s].kind;
        k->type = specs[s].type;
        if (AttachKeys(model, k, count, specs[s].keyMessage, specs[s].timeMessage) < 0) return -1;
        k->length = static_cast<float>(node.maxFrame);
        values[s] = static_cast<float*>(k->values);
        times[s] = k->times;
    }
    Vec3 rest = frame->translation;
    int a = 0;
    // Begins at the first key's frame, so unlike ResampleBone there is no stretch before the first
    // key to handle.
    for (long long f = node.minFrame; f <= node.maxFrame; ++f) {
        int i = static_cast<int>(f - node.minFrame);
        while (a + 1 < node.keyCount && keys[node.keys[a + 1]].frame <= f) ++a;
        const VmdCameraKey& A = keys[node.keys[a]];
        Vec3 p = A.position, r = A.rotation;
        float distance = A.distance;
        float view = static_cast<float>(A.viewAngle);
        // At the last key there is nothing to blend with and its values stand as they are.
        // Otherwise B lies after f, because equal frames were skipped, and the division is by at
        // least 1.
        if (a + 1 < node.keyCount) {
            const VmdCameraKey& B = keys[node.keys[a + 1]];
            float x = static_cast<float>(f - A.frame) / static_cast<float>(static_cast<long long>(B.frame) - A.frame);
            p.x += (B.position.x - A.position.x) * CurveWeight(B.curves[0], x);
            p.y += (B.position.y - A.position.y) * CurveWeight(B.curves[1], x);
            p.z += (B.position.z - A.position.z) * CurveWeight(B.curves[2], x);
            // The three angles share one weight. As they are blended as numbers, a change of more
            // than half a turn is played in full instead of taking the shorter way.
            float wr = CurveWeight(B.curves[3], x);
            r.x += (B.rotation.x - A.rotation.x) * wr;
            r.y += (B.rotation.y - A.rotation.y) * wr;
            r.z += (B.rotation.z - A.rotation.z) * wr;
            distance += (B.distance - A.distance) * CurveWeight(B.curves[4], x);
            // Widened to signed before subtracting: going from 45 to 30 must give -15, which an
            // unsigned difference would turn into a huge number.
            float dv = static_cast<float>(static_cast<long long>(B.viewAngle) - static_cast<long long>(A.viewAngle));
            view += dv * CurveWeight(B.curves[5], x);
        }
        values[0][i * 3 + 0] = p.x + rest.x;
        values[0][i * 3 + 1] = p.y + rest.y;
        values[0][i * 3 + 2] = p.z + rest.z;
        values[1][i * 3 + 0] = r.x;
        values[1][i * 3 + 1] = r.y;
        values[1][i * 3 + 2] = r.z;
        values[2][i] = distance;
        values[3][i] = view;
        // Projection isn't blended; it switches on the frame of the key that changes it.
        values[4][i] = A.projection != 0 ? 1.0f : 0.0f;
        for (int s = 0; s < 5; ++s) times[s][i] = static_cast<float>(f);
    }
    return 0;
}

// ================================================================ morphs
int AddMorphs(ReadModel* model, ReadModelAnimSet* set, const VmdMorphKey* keys, const VmdGroups& g) {
    // Created at the first morph that has a matching shape, so a motion without any leaves no
    // empty animation in the set.
    ReadModelAnim* anim = nullptr;
    for (int n = 0; n < g.nodeCount; ++n) {
        const VmdNode& node = g.nodes[n];
        ReadModelShape* shape = model->firstShape;
        while (shape != nullptr && std::strcmp(shape->name, node.name) != 0) shape = shape->next;
        // A morph that the model has no shape for is skipped without an error.
        if (shape == nullptr) continue;
        if (anim == nullptr) {
            anim = ReadModelAddAnim(model, set);
            if (anim == nullptr) return LogWrite("PMD Load Error : アニメーションの追加に失敗しました\n");
            anim->targetFrameName = ReadModelAddString(model, "Mesh");
            if (anim->targetFrameName == nullptr)
                return LogWrite("PMD Load Error : アニメーションの追加に失敗しました\n");
            ReadModelFrame* mesh = FindFrame(model, "Mesh");
            // -1 stands for a missing mesh frame; the target name is set either way.
            anim->targetFrameIndex = mesh != nullptr ? mesh->index : -1;
        }
        ReadModelAnimKeySet* k = ReadModelAddAnimKeySet(model, anim);
        if (k == nullptr) return LogWrite("PMD Load Error : アニメーション表情キーセットの追加に失敗しました\n");
        k->kind = KEYKIND_FLOAT;
        k->type = KEYTYPE_SHAPE;
        // The morph sets hang on one animation of the same frame, so this index is what ties a set
        // to its shape.
        k->targetIndex = shape->index;
        if (AttachKeys(model, k, node.keyCount, kKeyMessage, kKeyTimeMessage) < 0) return -1;
        auto* values = static_cast<float*>(k->values);
        // Morph keys aren't resampled: each keeps its own frame and weight, in frame order. Keys
        // at 0 and 30 stay two keys, where a bone would get 31.
        for (int i = 0; i < node.keyCount; ++i) {
            values[i] = keys[node.keys[i]].weight;
            k->times[i] = static_cast<float>(keys[node.keys[i]].frame);
        }
        k->length = static_cast<float>(node.maxFrame);
        // The animation lasts as long as the longest of its morph sets.
        if (k->length > anim->length) anim->length = k->length;
    }
    return 0;
}

// ================================================================ parsing
struct VmdImage {
    std::int32_t boneKeyCount;
    VmdBoneKey* boneKeys;
    std::int32_t morphKeyCount;
    VmdMorphKey* morphKeys;
    std::int32_t cameraKeyCount;
    VmdCameraKey* cameraKeys;
};

void FreeImage(VmdImage* v) {
    if (v->boneKeys != nullptr) MemFree(v->boneKeys);
    if (v->morphKeys != nullptr) MemFree(v->morphKeys);
    if (v->cameraKeys != nullptr) MemFree(v->cameraKeys);
    *v = VmdImage{};
}

// The field is copied whole and terminated here, since a name that fills it has no zero byte of
// its own.
void CopyName(char* out, const std::uint8_t* p) {
    std::memcpy(out, p, kVmdNameSize);
    out[kVmdNameSize] = '\0';
}

const char* const kTruncated = "VMD Load Error : ファイルのデータが足りません\n";

// The count of a key section at pos and the room for its keys. A file that
// ends where a section would begin has no keys of that kind.
int SectionCount(const std::uint8_t* data, int size, long long* pos, int keySize, std::int32_t* count) {
    *count = 0;
    // Ending exactly at a section boundary is allowed, but one to three leftover bytes, too few
    // for a count, are an error.
    if (*pos == size) return 0;
    if (*pos + 4 > size) return LogWrite(kTruncated);
    std::uint32_t n = ReadLe32(data + *pos);
    *pos += 4;
    // Multiplied in 64 bits so that a huge count can't wrap round and pass. Once it has passed,
    // count * keySize is no larger than the file size, so the count fits a signed 32-bit value.
    // Ten bone keys, for instance, need 1110 bytes after the count.
    if (static_cast<long long>(n) * keySize > size - *pos) return LogWrite(kTruncated);
    *count = static_cast<std::int32_t>(n);
    return 0;
}

}  // namespace

// ================================================================ Euler angles
Vec3 PmdQuaternionToEuler(Vec4 q) {
    // The inverse of PmdEulerToQuaternion, for angles in radians where x turns first, then y, then
    // z. It expects a unit quaternion.
    float x = q.x, y = q.y, z = q.z, w = q.w;
    float s = 2.0f * (w * y - x * z);
    // Rounding can carry the sine slightly past 1, and asin would then return NaN.
    if (s > 1.0f) s = 1.0f;
    if (s < -1.0f) s = -1.0f;
    Vec3 e;
    e.x = std::atan2(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + y * y));
    e.y = std::asin(s);
    e.z = std::atan2(2.0f * (w * z + x * y), 1.0f - 2.0f * (y * y + z * z));
    // With y at a quarter turn, x and z turn about the same axis and can't be told apart. The
    // whole turn is given to x and z is set to 0; at the negative end the sign of x is reversed.
    if (e.y >= 1.5707963f || e.y <= -1.5707963f) {
        e.z = 0.0f;
        e.x = std::atan2(2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z));
        if (e.y <= -1.5707963f) e.x = -e.x;
    }
    return e;
}

Vec4 PmdEulerToQuaternion(Vec3 a) {
    // Half-angle products of the three single-axis quaternions, multiplied so that x applies first
    // and z last. The result has unit length up to rounding.
    float cx = std::cos(a.x * 0.5f), sx = std::sin(a.x * 0.5f);
    float cy = std::cos(a.y * 0.5f), sy = std::sin(a.y * 0.5f);
    float cz = std::cos(a.z * 0.5f), sz = std::sin(a.z * 0.5f);
    return Vec4{cz * sx * cy - sz * sy * cx, cz * sy * cx + sz * sx * cy, sz * cx * cy - cz * sx * sy,
                sz * sx * sy + cz * cx * cy};
}

// ================================================================ bones and IK
void PmdComputeBoneMatrices(PmdBone* bones, int boneCount) {
    if (boneCount <= 0) return;
    auto* order = static_cast<std::int32_t*>(MEM_ALLOC(boneCount * 4));
    // Parents first, whatever order the bones are stored in. If memory runs out the bones are
    // taken by index, which gives the same result when each parent has a smaller number than its
    // children.
    if (order != nullptr && BoneOrder(bones, boneCount, order) == 0) {
        ComputeMatrices(bones, boneCount, order);
    } else {
        for (int b = 0; b < boneCount; ++b) UpdateBone(bones, boneCount, b);
    }
    if (order != nullptr) MemFree(order);
}

// Cyclic coordinate descent: each chain bone in turn is rotated so that the effector points at the
// IK bone. World matrices must be current on entry; the result is left in the bones' rotations and
// matrices, and the number of passes is returned. chainBones runs from the bone next to the
// effector towards the root.
int PmdSolveIkChain(PmdBone* bones, int boneCount, const PmdIkChain* chain) {
    const int n = chain->length;
    auto valid = [&](int b) { return b >= 0 && b < boneCount; };
    // A chain with a bone number out of range is left alone as a whole, before any bone has been
    // changed.
    if (n <= 0 || !valid(chain->ikBone) || !valid(chain->effector)) return 0;
    for (int k = 0; k < n; ++k) {
        if (!valid(chain->chainBones[k])) return 0;
    }
    const std::int32_t* cb = chain->chainBones;
    PmdBone& effector = bones[chain->effector];
    // Taken once as a copy: the goal stays put while the chain bones move.
    const Vec3 target = Row3(bones[chain->ikBone].worldMatrix);
    // Turning chain bone k moves only what is nearer the effector, so the matrices are rebuilt
    // from there down to the effector, parents before children.
    auto update = [&](int from) {
        for (int j = from; j >= 0; --j) UpdateBone(bones, boneCount, cb[j]);
        UpdateBone(bones, boneCount, chain->effector);
    };
    update(n - 1);

    // Chains with a knee get 100 more passes, and each bend or knee stop below can add 10. With 40
    // iterations a knee chain starts at 140. Arriving at the target doesn't end the loop.
    long long budget = static_cast<long long>(chain->iterations) + (chain->hasKnee ? 100 : 0);
    // Memory across passes: straightened marks that a stretched chain has had its bend,
    // kneeAtLimit that the knee was stopped by its limit, and bentOnce that the bone above the
    // knee has answered that. Each kind of bend happens at most once per call.
    bool straightened = false, kneeAtLimit = false, bentOnce = false;
    int passes = 0;
    while (passes < budget && passes < kIkMaxPasses) {
        for (int k = 0; k < n; ++k) {
            PmdBone& bone = bones[cb[k]];
            // True for the bone whose neighbour on the effector side is the knee, such as a thigh.
            // It gets special handling because it has to make room when the knee can't bend
            // further.
            const bool aboveKnee = k > 0 && bones[cb[k - 1]].isKnee;
            Vec3 e = Row3(effector.worldMatrix);
            Vec3 d = Sub(target, e);
            float dist2 = Dot(d, d);
            bool reach = false, afterReach = false;
            // Squared distance: the effector counts as arrived within about 0.00003 units.
            if (dist2 < 1e-9f) {
                reach = true;
            } else {
                // Target and effector are brought into the bone's own space, so the turn found
                // there can be applied ahead of its present rotation.
                Mat4 inverse = Mat4Inverse(bone.worldMatrix);
                Vec3 t1 = TransformPoint(target, inverse);
                Vec3 e1 = TransformPoint(e, inverse);
                float lt = Length(t1), le = Length(e1);
                // If either point lies on the bone itself there is no direction to compare; a
                // cosine of 1 then means no turn and avoids dividing by zero.
                float cosine = lt > 0.0f && le > 0.0f ? Dot(t1, e1) / (lt * le) : 1.0f;
                if (cosine > 1.0f) cosine = 1.0f;
                if (cosine < -1.0f) cosine = -1.0f;
                float angle = std::acos(cosine);
                // Caps how far one bone may turn in one step, which spreads the movement over the
                // chain.
                if (angle > chain->limit) angle = chain->limit;
                if (angle < -chain->limit) angle = -chain->limit;
                // The bone above the knee counts as settled below 0.001 radians at first. Once the
                // chain has been bent, the finer limit lets small corrections through.
                float still = straightened ? 1e-6f : 0.001f;
                if (!aboveKnee && angle > -1e-6f && angle < 1e-6f) {
                    update(k);
                    continue;
                }
                // The bone already points at the target. If the effector is still more than about
                // 0.003 units away, the distance is wrong and not the direction, so the
                // straight-chain bend below is considered; otherwise only the knee-stop bend is.
                if (aboveKnee && angle > -still && angle < still) {
                    if (dist2 > 0.00001f) reach = true;
                    else afterReach = true;
                } else {
                    Vec3 axis = Cross(e1, t1);
                    // The directions are parallel or opposite, so the cross product gives no
                    // usable axis.
                    if (Dot(axis, axis) < 1e-13f) {
                        afterReach = true;
                    } else {
                        float l = Length(axis);
                        axis = Vec3{axis.x / l, axis.y / l, axis.z / l};
                        float s = std::sin(angle * 0.5f);
                        Vec4 r{axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
                        // The correction is the right factor and so acts first, in the bone's own
                        // space, where its axis was computed.
                        Vec4 out = QuatMul(bone.rotation, r);
                        if (aboveKnee) {
                            // The knee was stopped by its limit, so this bone is tipped once to
                            // open a different angle for it.
                            if (kneeAtLimit && !bentOnce) {
                                out = Bend(Normalised(out));
                                bentOnce = true;
                                kneeAtLimit = false;
                            }
                        } else if (bone.isKnee) {
                            // The knee acts as a hinge: its Euler x may not rise above 0.0001, y
                            // stays within 3 degrees (0.05236 radians) either way and z is
                            // dropped. A step that would give x = 0.3 ends at 0.0001 and records
                            // the stop.
                            Vec3 a = PmdQuaternionToEuler(Normalised(out));
                            if (a.x > 0.0001f) {
                                a.x = 0.0001f;
                                kneeAtLimit = true;
                                // Extra passes for the bend that is to follow; once it has been
                                // made, further stops add nothing.
                                if (!bentOnce) budget += 10;
                            }
                            if (a.y > 0.052359883f) a.y = 0.052359883f;
                            if (a.y < -0.052359883f) a.y = -0.052359883f;
                            a.z = 0.0f;
                            out = PmdEulerToQuaternion(a);
                        }
                        // Normalised after each step, so rounding doesn't build up over many
                        // passes.
                        bone.rotation = Normalised(out);
                        update(k);
                        continue;
                    }
                }
            }
            if (reach) {
                // A chain that could reach further than the target stands straight: bend it once.
                Vec3 root = Row3(bones[cb[n - 1]].worldMatrix);
                // Tests whether the chain is longer than the gap from its root-side bone to the
                // target: a length of 9 against a distance of 7 has to fold. PrepareIk leaves
                // totalLength at 0 for chains without a knee, so those never pass.
                if (!straightened && chain->totalLength > Length(Sub(root, target))) {
                    bone.rotation = Bend(bone.rotation);
                    straightened = true;
                    budget += 10;
                }
                // Goes on to the knee-stop check, so one bone can receive both bends in the same
                // visit.
                afterReach = true;
            }
            if (afterReach && aboveKnee && kneeAtLimit && !bentOnce) {
                bone.rotation = Normalised(Bend(bone.rotation));
                bentOnce = true;
                kneeAtLimit = false;
            }
            // Reached by the paths that didn't continue above, so the next bone also finds current
            // matrices here.
            update(k);
        }
        ++passes;
    }
    return passes;
}

// ================================================================ ReadVmdMotion
namespace {

// One motion being read: its keys, their groups by name, the bones of the
// model it is read for, and the tracks written for them.
struct VmdMotion {
    // FreeMotion releases the keys, groups, tracks array and order; the model, set, bones and
    // chains belong to the caller. It tests for null, so the struct has to start zeroed.
    VmdImage v;
    long long bonePos, morphPos, cameraPos;
    VmdGroups boneNodes, morphNodes, cameraNodes;
    // The highest frame in any of the three sections, so a long camera track also lengthens the
    // set and the range solved for IK.
    std::uint32_t lastFrame;
    ReadModel* model;
    ReadModelAnimSet* set;
    PmdBone* bones;
    int boneCount;
    PmdIkChain* ikChains;
    int ikChainCount;
    // A null positions pointer marks a bone that has no keys.
    BoneTrack* tracks;    // per bone: the keys written for it
    std::int32_t* order;  // bones, parents first
};

void FreeMotion(VmdMotion& m) {
    if (m.order != nullptr) MemFree(m.order);
    if (m.tracks != nullptr) MemFree(m.tracks);
    FreeGroups(&m.boneNodes);
    FreeGroups(&m.morphNodes);
    FreeGroups(&m.cameraNodes);
    FreeImage(&m.v);
}

// The signature and the places and counts of the three key sections.
int ReadSectionCounts(VmdMotion& m, const std::uint8_t* data, int dataSize) {
    // 26 bytes are the 25 characters plus their zero, so a signature that goes on after 0002 is
    // refused.
    if (data == nullptr || dataSize < kVmdSignatureSize || std::memcmp(data, "Vocaloid Motion Data 0002", 26) != 0) {
        return LogWrite("VMD Load Error : 対応していない VMD バージョンです\n");
    }
    if (dataSize < kVmdHeaderSize) return LogWrite(kTruncated);
    VmdImage& v = m.v;
    // pos steps over each count and then over its keys. With 2 bone keys, bonePos is 54 and the
    // next section begins at 54 + 222 = 276. If the file ends there, the morph count is 0;
    // otherwise morphPos is 280.
    long long pos = kVmdHeaderSize;
    if (SectionCount(data, dataSize, &pos, kVmdBoneKeySize, &v.boneKeyCount) < 0) return -1;
    m.bonePos = pos;
    pos += static_cast<long long>(v.boneKeyCount) * kVmdBoneKeySize;
    if (SectionCount(data, dataSize, &pos, kVmdMorphKeySize, &v.morphKeyCount) < 0) return -1;
    m.morphPos = pos;
    pos += static_cast<long long>(v.morphKeyCount) * kVmdMorphKeySize;
    if (SectionCount(data, dataSize, &pos, kVmdCameraKeySize, &v.cameraKeyCount) < 0) return -1;
    m.cameraPos = pos;
    return 0;
}

// Bone keys, grouped by bone name.
int ReadBoneKeys(VmdMotion& m, const std::uint8_t* data) {
    VmdImage& v = m.v;
    // The 4 extra bytes keep the request above zero without keys, so null can only mean a failed
    // allocation.
    v.boneKeys = static_cast<VmdBoneKey*>(MEM_ALLOC(v.boneKeyCount * static_cast<int>(sizeof(VmdBoneKey)) + 4));
    if (v.boneKeys == nullptr)
        return LogWrite("PMD Load Error : アニメーションキーを格納するメモリの確保に失敗しました\n");
    for (int i = 0; i < v.boneKeyCount; ++i) {
        const std::uint8_t* p = data + m.bonePos + static_cast<long long>(i) * kVmdBoneKeySize;
        VmdBoneKey& k = v.boneKeys[i];
        CopyName(k.name, p);
        k.frame = ReadLe32(p + 15);
        k.position = Vec3{ReadLeFloat(p + 19), ReadLeFloat(p + 23), ReadLeFloat(p + 27)};
        k.rotation = Vec4{ReadLeFloat(p + 31), ReadLeFloat(p + 35), ReadLeFloat(p + 39), ReadLeFloat(p + 43)};
        // The 64 curve bytes form four blocks of 16, one for each channel. The points used are at
        // 0, 4, 8 and 12 within a block; the bytes between aren't read.
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* b = p + 47 + 16 * c;
            k.curves[c] = VmdCurve{b[0], b[4], b[8], b[12]};
        }
        if (k.frame > m.lastFrame) m.lastFrame = k.frame;
    }
    // The nodes take their names from v.boneKeys, so that array must outlive the grouping; both
    // are kept until FreeMotion.
    if (GroupKeys(v.boneKeyCount, v.boneKeys[0].name, sizeof(VmdBoneKey), &v.boneKeys[0].frame, sizeof(VmdBoneKey),
                  &m.boneNodes) < 0) {
        return LogWrite("VMD Load Error : ノード情報格納用のメモリの確保に失敗しました\n");
    }
    return 0;
}

// Morph (face) keys, grouped by morph name.
int ReadMorphKeys(VmdMotion& m, const std::uint8_t* data) {
    VmdImage& v = m.v;
    const char* const noMemory = "PMD Load Error : 表情キーを格納するメモリの確保に失敗しました\n";
    v.morphKeys = static_cast<VmdMorphKey*>(MEM_ALLOC(v.morphKeyCount * static_cast<int>(sizeof(VmdMorphKey)) + 4));
    if (v.morphKeys == nullptr) return LogWrite(noMemory);
    for (int i = 0; i < v.morphKeyCount; ++i) {
        const std::uint8_t* p = data + m.morphPos + static_cast<long long>(i) * kVmdMorphKeySize;
        VmdMorphKey& k = v.morphKeys[i];
        CopyName(k.name, p);
        k.frame = ReadLe32(p + 15);
        // The weight is kept as the file gives it, without clamping.
        k.weight = ReadLeFloat(p + 19);
        if (k.frame > m.lastFrame) m.lastFrame = k.frame;
    }
    if (GroupKeys(v.morphKeyCount, v.morphKeys[0].name, sizeof(VmdMorphKey), &v.morphKeys[0].frame, sizeof(VmdMorphKey),
                  &m.morphNodes) < 0) {
        return LogWrite(noMemory);
    }
    return 0;
}

// Camera keys, all in one group (the name field is a dummy).
int ReadCameraKeys(VmdMotion& m, const std::uint8_t* data) {
    VmdImage& v = m.v;
    v.cameraKeys = static_cast<VmdCameraKey*>(MEM_ALLOC(v.cameraKeyCount * static_cast<int>(sizeof(VmdCameraKey)) + 4));
    if (v.cameraKeys == nullptr)
        return LogWrite("VMD Load Error : カメラキーセット情報格納用のメモリの確保に失敗しました\n");
    for (int i = 0; i < v.cameraKeyCount; ++i) {
        const std::uint8_t* p = data + m.cameraPos + static_cast<long long>(i) * kVmdCameraKeySize;
        VmdCameraKey& k = v.cameraKeys[i];
        k.frame = ReadLe32(p);
        k.distance = ReadLeFloat(p + 4);
        k.position = Vec3{ReadLeFloat(p + 8), ReadLeFloat(p + 12), ReadLeFloat(p + 16)};
        k.rotation = Vec3{ReadLeFloat(p + 20), ReadLeFloat(p + 24), ReadLeFloat(p + 28)};
        for (int c = 0; c < 6; ++c) {
            const std::uint8_t* b = p + 32 + 4 * c;
            // The camera stores a curve as x1, x2, y1, y2, both x values first, so the middle two
            // bytes are swapped to suit VmdCurve.
            k.curves[c] = VmdCurve{b[0], b[2], b[1], b[3]};
        }
        k.viewAngle = ReadLe32(p + 56);
        k.projection = p[60];
        if (k.frame > m.lastFrame) m.lastFrame = k.frame;
    }
    if (v.cameraKeyCount == 0) return 0;
    const char* const noMemory = "PMD Load Error : カメラアニメーションキーを格納するメモリの確保に失敗しました\n";
    // One zero byte per key with a stride of 1 serves as an empty name for each, which makes
    // GroupKeys put the keys into one node sorted by frame.
    auto* names = static_cast<char*>(MEM_ALLOC_ZERO(v.cameraKeyCount));
    if (names == nullptr) return LogWrite(noMemory);
    int grouped = GroupKeys(v.cameraKeyCount, names, 1, &v.cameraKeys[0].frame, sizeof(VmdCameraKey), &m.cameraNodes);
    // The node's name pointer is dead from here on; AddCamera reads only its frames, key count and
    // key indexes.
    MemFree(names);
    return grouped < 0 ? LogWrite(noMemory) : 0;
}

// One animation per bone group whose name is a frame of the form, its keys
// resampled to every frame between its first and last (IK-driven bones over
// the whole motion).
int AddBoneMotions(VmdMotion& m) {
    ReadModel* model = m.model;
    if (m.boneCount > 0) {
        m.tracks = static_cast<BoneTrack*>(MEM_ALLOC_ZERO(m.boneCount * static_cast<int>(sizeof(BoneTrack))));
        if (m.tracks == nullptr) return LogWrite("VMD Load Error : ノード情報格納用のメモリの確保に失敗しました\n");
    }
    for (int n = 0; n < m.boneNodes.nodeCount; ++n) {
        const VmdNode& node = m.boneNodes.nodes[n];
        // Bones that the model doesn't have are skipped, so a motion made for another model still
        // loads.
        ReadModelFrame* frame = FindFrame(model, node.name);
        if (frame == nullptr) continue;
        int bone = -1;
        for (int b = 0; b < m.boneCount; ++b) {
            // Bones are matched by frame pointer, not by name. Without a bone array the index
            // stays -1 and the keys are only resampled.
            if (m.bones[b].frame == frame) {
                bone = b;
                break;
            }
        }
        bool ikDriven = bone >= 0 && m.ikChainCount > 0 && m.bones[bone].ikDriven;
        // SolveIkFrames writes back at index = frame, so IK-driven tracks must run from 0 to the
        // last frame. For keys at 10 to 20 in a motion that ends at 100, an ordinary bone gets 11
        // keys and an IK-driven one 101.
        long long from = ikDriven ? 0 : node.minFrame;
        long long to = ikDriven ? m.lastFrame : node.maxFrame;
        if (node.keyCount == 1 && !ikDriven) from = to = node.minFrame;
        BoneTrack track{};
        // Set ahead of AddPoseAnim, which works out the key set lengths from it.
        track.first = from;
        if (AddPoseAnim(model, m.set, frame, static_cast<float>(to), to - from + 1,
                        "PMD Load Error : アニメーション座標キーセットの追加に失敗しました\n",
                        "PMD Load Error : アニメーション回転キーセットの追加に失敗しました\n", &track) < 0) {
            return -1;
        }
        ResampleBone(m.v.boneKeys, node, from, to, frame->translation, &track);
        // The rotation set keeps its own copy of the times.
        std::memcpy(model->lastKeySet->times, track.times, static_cast<size_t>(track.count) * 4);
        if (bone >= 0 && m.tracks[bone].positions == nullptr) m.tracks[bone] = track;
    }
    return 0;
}

// Tracks over the whole motion for the IK-driven bones that have no keys,
// the bone order for posing, and each chain's rest length.
int PrepareIk(VmdMotion& m) {
    PmdBone* bones = m.bones;
    for (int b = 0; b < m.boneCount; ++b) {
        // Runs after AddBoneMotions, so only bones that the motion left without a track are added
        // here; a bone without a frame has nothing to animate.
        if (!bones[b].ikDriven || m.tracks[b].positions != nullptr || bones[b].frame == nullptr) continue;
        BoneTrack track{};
        track.first = 0;
        long long count = static_cast<long long>(m.lastFrame) + 1;
        if (AddPoseAnim(m.model, m.set, bones[b].frame, static_cast<float>(m.lastFrame), count,
                        "PMD Load Error : アニメーションキーセットの追加に失敗しました\n",
                        "PMD Load Error : アニメーションキーセットの追加に失敗しました\n", &track) < 0) {
            return -1;
        }
        // Starts as the rest pose with no rotation; SolveIkFrames poses from these values and then
        // overwrites them with the solution.
        for (int i = 0; i < track.count; ++i) {
            track.positions[i] = bones[b].frame->translation;
            track.rotations[i] = Vec4{0.0f, 0.0f, 0.0f, 1.0f};
            track.times[i] = static_cast<float>(i);
        }
        std::memcpy(m.model->lastKeySet->times, track.times, static_cast<size_t>(track.count) * 4);
        m.tracks[b] = track;
    }
    m.order = static_cast<std::int32_t*>(MEM_ALLOC(m.boneCount * 4));
    if (m.order == nullptr || BoneOrder(bones, m.boneCount, m.order) < 0)
        return LogWrite("VMD Load Error : ノード情報格納用のメモリの確保に失敗しました\n");
    for (int c = 0; c < m.ikChainCount; ++c) {
        PmdIkChain& chain = m.ikChains[c];
        chain.totalLength = 0.0f;
        if (!chain.hasKnee) continue;
        auto rest = [&](int b) {
            return b >= 0 && b < m.boneCount && bones[b].frame != nullptr ? Length(bones[b].frame->translation) : 0.0f;
        };
        // A bone's rest translation is the link to its parent, so the effector and the chain bones
        // except the last add up to the reach from that last bone. An effector link of 4 and a
        // first chain link of 3 give 7.
        chain.totalLength = rest(chain.effector);
        for (int k = 0; k + 1 < chain.length; ++k) chain.totalLength += rest(chain.chainBones[k]);
    }
    return 0;
}

// IK: every frame is posed, solved and written back into the keys of the
// IK-driven bones.
void SolveIkFrames(VmdMotion& m) {
    PmdBone* bones = m.bones;
    BoneTrack* tracks = m.tracks;
    // Each frame is posed from its own keys and not from the previous frame's solution, so the
    // frames don't depend on each other.
    for (long long i = 0; i <= m.lastFrame; ++i) {
        for (int b = 0; b < m.boneCount; ++b) {
            PmdBone& bone = bones[b];
            const BoneTrack& t = tracks[b];
            if (t.positions != nullptr) {
                // Tracks of ordinary bones may cover only part of the motion; outside it they hold
                // their first or last key. With first = 10 and 11 keys, frame 5 uses entry 0 and
                // frame 40 entry 10.
                long long at = i - t.first;
                if (at < 0) at = 0;
                if (at >= t.count) at = t.count - 1;
                bone.translation = t.positions[at];
                bone.rotation = t.rotations[at];
            } else {
                bone.translation = bone.frame != nullptr ? bone.frame->translation : Vec3{0.0f, 0.0f, 0.0f};
                bone.rotation = Vec4{0.0f, 0.0f, 0.0f, 1.0f};
            }
        }
        // The solver reads world matrices, so the whole skeleton has to be posed before the first
        // chain.
        ComputeMatrices(bones, m.boneCount, m.order);
        // Chains are solved in array order on the same bones, so a later chain starts from the
        // rotations an earlier one left.
        for (int c = 0; c < m.ikChainCount; ++c) PmdSolveIkChain(bones, m.boneCount, &m.ikChains[c]);
        for (int b = 0; b < m.boneCount; ++b) {
            // Only IK-driven bones are written back. Their tracks start at frame 0 and have
            // lastFrame + 1 entries, so i is a valid index without an offset.
            if (!bones[b].ikDriven || tracks[b].positions == nullptr) continue;
            tracks[b].positions[i] = bones[b].translation;
            tracks[b].rotations[i] = bones[b].rotation;
            tracks[b].times[i] = static_cast<float>(i);
        }
    }
}

// Every section is parsed before the form is touched: a bad file adds
// nothing to it. Then the set, its bone motions (posed through IK), morphs
// and camera.
int ReadMotionInto(VmdMotion& m, const char* setName, int setNumber, const std::uint8_t* data, int dataSize) {
    // The conditions run left to right and stop at the first failure: the counts and positions
    // have to be known before a section is read.
    if (ReadSectionCounts(m, data, dataSize) < 0 || ReadBoneKeys(m, data) < 0 || ReadMorphKeys(m, data) < 0 ||
        ReadCameraKeys(m, data) < 0) {
        return -1;
    }
    m.set = ReadModelAddAnimSet(m.model, setName);
    if (m.set == nullptr) return LogWrite("PMD Load Error : アニメーションセットの追加に失敗しました\n");
    m.set->length = static_cast<float>(m.lastFrame);
    if (AddBoneMotions(m) < 0) return -1;
    // Must follow AddBoneMotions, since it uses the tracks made there and changes the keys in
    // place.
    if (m.ikChainCount > 0) {
        if (PrepareIk(m) < 0) return -1;
        SolveIkFrames(m);
    }
    if (m.morphNodes.nodeCount > 0 && AddMorphs(m.model, m.set, m.v.morphKeys, m.morphNodes) < 0) return -1;
    if (m.cameraNodes.nodeCount > 0 && AddCamera(m.model, m.set, setNumber, m.v.cameraKeys, m.cameraNodes) < 0)
        return -1;
    return 0;
}

}  // namespace

int ReadVmdMotion(const char* setName, PmdBone* bones, int setNumber, ReadModel* model, const std::uint8_t* data,
                  int dataSize, int boneCount, PmdIkChain* ikChains, int ikChainCount) {
    // Zeroed at the start, so FreeMotion can run after a failure at any stage.
    VmdMotion m{};
    m.model = model;
    m.bones = bones;
    // Without bones the count is forced to 0 and the IK chains are ignored, so the loops over
    // bones need no null check.
    m.boneCount = bones != nullptr ? boneCount : 0;
    m.ikChains = ikChains;
    m.ikChainCount = ikChains == nullptr || bones == nullptr || boneCount <= 0 ? 0 : ikChainCount;
    int result = ReadMotionInto(m, setName, setNumber, data, dataSize);
    // Runs on success as well as failure; the finished keys live in arrays allocated on the model,
    // not in what is freed here.
    FreeMotion(m);
    return result;
}

// ================================================================ MV1LoadVMD
namespace {

// Null is copied as an empty string, so a null result means only that memory ran out. The copy is
// the caller's.
char* HeapCopy(const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(MEM_ALLOC(static_cast<int>(length) + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

}  // namespace

int MV1LoadVMDToReadModel(const ReadModelFileInfo* info, ReadModel* model) {
    // Comes first, because the failure paths below hand the form to TerminateReadModel.
    InitReadModel(model);
    model->doubleSidedTranslucent = 1;
    model->filePath = HeapCopy(info->filePath);
    model->name = HeapCopy(info->name);
    if (model->filePath == nullptr || model->name == nullptr) {
        TerminateReadModel(model);
        return LogWrite("VMD Load Error : ノード情報格納用のメモリの確保に失敗しました\n");
    }
    // No frames or shapes are added to the form before this call, so bone and morph groups find no
    // target in it and the camera is what the load yields. With set number 0 its frame is called
    // Camera000.
    if (ReadVmdMotion("Anim000", nullptr, 0, model, info->data, info->size, 0, nullptr, 0) < 0) {
        TerminateReadModel(model);
        return -1;
    }
    return 0;
}

int MV1LoadVMD(const ReadModelFileInfo* info) { return ReadModelLoadThroughForm(info, MV1LoadVMDToReadModel); }
