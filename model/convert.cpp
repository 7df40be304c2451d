// ReadModel to model base conversion: triangulation, normals, skinning
// classification and triangle-list planning, shared vertices, frames,
// materials, textures, skin bones, shapes and animation keys, laid out in
// two blocks (the base block and the vertex data block).
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/core.h"
#include "math/math3d.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"
#include "platform/kernel/kernel.h"

namespace {

// Length of both directory buffers of Converter, in elements: bytes for the narrow text and 16-bit
// units for the wide one. It is also the limit handed to the functions that fill them.
constexpr int kPathMax = kModelPathMax;

// ---------------------------------------------------------------- small helpers
std::uintptr_t Align16(std::uintptr_t v) { return (v + 15) & ~static_cast<std::uintptr_t>(15); }

// Set bits of a row, eight bytes at a time (one count per word, not per byte).
int Popcount(const std::uint8_t* row, int bytes) {
    // Whole 8-byte groups are counted first and the rest byte by byte, so a 10-byte row takes one
    // 64-bit count and two byte counts. Nothing beyond the given length is read, so callers can
    // leave out a row's marker byte.
    int n = 0, i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t word;
        // Copied rather than read through a cast pointer, because rows start at multiples of
        // rowBytes and need not be aligned for a 64-bit load.
        std::memcpy(&word, row + i, 8);
        n += std::popcount(word);
    }
    for (; i < bytes; ++i) n += std::popcount(static_cast<unsigned>(row[i]));
    return n;
}

std::uint8_t ColorByte(float v) {
    if (v >= 1.0f) return 255;
    if (v < 0.0f) return 0;
    return static_cast<std::uint8_t>(static_cast<int>(v * 255.0f));
}

Vec3 Sub(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// A zero-length vector comes back unchanged instead of being divided by zero. A triangle without
// area therefore gets a zero face normal, which adds nothing to the sums in MV1GenerateNormals.
Vec3 SafeNormalize(const Vec3& v) {
    float len = std::sqrt(Dot(v, v));
    if (len <= 0.0f) return v;
    return Vec3{v.x / len, v.y / len, v.z / len};
}

// A mesh without materials still counts as one slot, so its triangles get a model mesh. The sizing
// passes and the building passes must agree on this count, or the cursors into the base block
// would run past the tables laid out for them.
int SlotCountOf(const ReadModelMesh* mesh) { return mesh->materialCount > 0 ? mesh->materialCount : 1; }

// A material index outside the mesh's list falls back to slot 0. Since SlotCountOf is at least 1,
// the result is a valid slot number even for a mesh with no materials.
int SlotOf(const ReadModelMesh* mesh, const ReadModelFace& face) {
    int m = face.materialIndex;
    return m >= 0 && m < mesh->materialCount ? m : 0;
}

// Holds the count between 1 and kReadModelMaxUvSets, with 1 for a missing material. The upper
// bound matters for the fixed corner buffer in MakeSharedVertices and for the uvs array of the
// mesh.
int UvSetsOf(const ReadModelMaterial* material) {
    int n = material != nullptr ? material->diffuseTextureCount : 0;
    if (n < 1) n = 1;
    if (n > kReadModelMaxUvSets) n = kReadModelMaxUvSets;
    return n;
}

// One triangle-list plan of type 1 or 2: its bone palette (mesh bone numbers).
struct Plan {
    // Numbers count within one mesh, not within the frame; MakeTriangleLists adds the mesh's
    // boneOffset when it fills the list's palette.
    int bones[kMV1PaletteBones];
    int boneCount;
    int triangleCount;
};

// What one material slot of a mesh needs. ClassifyMesh fills it for a skinned mesh, while an
// unskinned one has just typeCount[0] set; ConvertMeshes then sizes the blocks from it and
// MakeTriangleLists builds from it, so it must not change between the two.
struct SlotPlan {
    int typeCount[4];
    // Largest number of distinct bones on one type 3 triangle of the slot. It fixes the vertex
    // size of the slot's type 3 lists.
    int maxType3Bones;
    // Bone and weight pairs a position must have room for: 0, 4 or 8 for types 0 to 2, or the bone
    // count of the widest type 3 triangle if that is larger. The maximum over a frame's slots
    // becomes its maxBoneWeights.
    int neededWeights;
    Plan* plans[2];  // types 1 and 2
    int planCount[2];
    int planCapacity[2];
};

// Conversion workspace of one ReadModel mesh.
struct MeshWork {
    ReadModelMesh* mesh;
    // Set before slots is allocated, because FreeWork walks slots by this count.
    int slotCount;
    SlotPlan* slots;
    // Per triangle, 0 for no bones, 1 when its most heavily weighted corner has up to 4, 2 for up
    // to 8 and 3 beyond that. It stays null for a mesh without skin weights, and readers then take
    // type 0.
    std::uint8_t* triType;
    std::uint16_t* triBones;
    // Plan number within the triangle's own slot and type. It has a meaning for types 1 and 2
    // alone; the other types leave it 0.
    std::uint16_t* triPlan;
    std::uint8_t* posBits;  // positions x rowBytes
    std::uint8_t* triBits;  // triangles x rowBytes
    float* weights;         // positions x bones
    int rowBytes;
    int boneOffset;  // place of the mesh's first bone in the frame's skin-bone list
    // Added to a mesh's own position index to get the frame-wide one. BuildShapes subtracts it
    // again to find the source position of a model vertex.
    int positionOffset;
    int normalOffset;
    // First of slotCount consecutive model meshes. It is null until ConvertFrameMeshes reaches the
    // mesh, and BuildShapes skips a shape whose target still has null here.
    MV1MeshBase* firstModelMesh;
};

// Where each table of the base block starts, and the counts it was laid out for.
struct BaseLayout {
    // Total size of the block. The table places below are byte offsets from its start, each a
    // multiple of 16.
    std::uintptr_t bytes;
    std::uintptr_t strings, frames, frameBones, materials, layers, textures, meshes, lists, skinBones, skinUses, shapes,
        shapeMeshes, animSets, anims, keySets, keyData;
    int stringBytes, animCount, keySetCount, shapeCount;
};

// State carried through the whole conversion: the mesh pass adds up the totals, LayOutBase turns
// them into offsets and AllocateBase creates the output. It is allocated zeroed, so a null pointer
// means that step was not reached, which the cleanup in ReadModelToModelBase depends on.
struct Converter {
    ReadModel* rm;
    MeshWork* work;  // by mesh index
    int workCount;
    char directory[kPathMax];
    char16_t directoryW[kPathMax];
    int hasDirectory;
    const ReadModelFileFunctions* fileFunctions;  // handed to the texture loader
    // Totals.
    int modelMeshCount;
    int listCount;
    int skinBoneRecords;
    int shapeMeshCount;
    int layerCount;
    std::uintptr_t vertexBytes;  // upper bound of the vertex data block
    // Largest single mesh rather than a sum, as is maxTriangles, because the scratch in temp is
    // used again for each mesh.
    int maxPositions;
    int maxTriangles;
    BaseLayout layout;
    // Output.
    int handle;
    MV1ModelBase* base;
    // The vertex data is built here at its upper-bound size. FinishBase copies the used part into
    // the final block, frees this one and clears the pointer so that the caller does not free it
    // twice.
    std::uint8_t* vertexTemp;
    std::uintptr_t vertexUsed;
    std::uint8_t* temp;
};

// Lets a failing step log and return in one statement. Callers test for a result below 0, so this
// relies on LogWrite returning a negative number.
int Error(const char* text) { return LogWrite(text); }

// Returns null for a mesh index outside the workspace table, so callers must test the result
// before using it.
MeshWork* WorkOf(Converter& cv, const ReadModelMesh* mesh) {
    return mesh->index >= 0 && mesh->index < cv.workCount ? &cv.work[mesh->index] : nullptr;
}

// Can run after a failure at any step: the workspaces are allocated zeroed, so what was not
// reached is null and is skipped. The plan arrays hang off slots and have to go before it.
void FreeWork(Converter& cv) {
    if (cv.work == nullptr) return;
    for (int i = 0; i < cv.workCount; ++i) {
        MeshWork& w = cv.work[i];
        if (w.slots != nullptr) {
            for (int s = 0; s < w.slotCount; ++s)
                for (auto* p : w.slots[s].plans)
                    if (p != nullptr) MemFree(p);
            MemFree(w.slots);
        }
        for (void* p : {static_cast<void*>(w.triType), static_cast<void*>(w.triBones), static_cast<void*>(w.triPlan),
                        static_cast<void*>(w.posBits), static_cast<void*>(w.triBits), static_cast<void*>(w.weights)})
            if (p != nullptr) MemFree(p);
    }
    MemFree(cv.work);
    cv.work = nullptr;
}

// Zeroed bit table of rows x rowBytes; logs its own line on failure.
std::uint8_t* AllocBits(long long rows, int rowBytes) {
    // The size is computed in 64 bits and refused at INT_MAX or more, because the allocator takes
    // an int. A size of zero still asks for one byte, so a null result means failure and not an
    // empty table.
    long long bytes = rows * rowBytes;
    void* p = bytes >= 0 && bytes < INT_MAX ? MEM_ALLOC_ZERO(static_cast<int>(bytes > 0 ? bytes : 1)) : nullptr;
    if (p == nullptr) LogWrite("ビットデータを格納するメモリの確保に失敗しました\n");
    return static_cast<std::uint8_t*>(p);
}

// ---------------------------------------------------------------- index checks
// Every index of every face must name an existing element.
int CheckFaceIndexes(const ReadModelMesh* mesh) {
    // Later steps index with these values unchecked, so this has to run before triangulation.
    // Indexes for normals, colours and coordinates are tested when the matching array exists;
    // without normals MV1GenerateNormals writes new indexes, and without the others their indexes
    // are not used for a lookup.
    for (int f = 0; f < mesh->faceCount; ++f) {
        const ReadModelFace& face = mesh->faces[f];
        // Fewer than 3 corners would make the triangle count in MV1TriangulateMesh come out too
        // small, and more than faceIndexCapacity would read past the face's index lists.
        if (face.vertexCount < 3 || face.vertexCount > mesh->faceIndexCapacity) return -1;
        for (int c = 0; c < face.vertexCount; ++c) {
            if (face.positionIndex[c] >= static_cast<std::uint32_t>(mesh->positionCount)) return -1;
            if (mesh->normals != nullptr && face.normalIndex[c] >= static_cast<std::uint32_t>(mesh->normalCount))
                return -1;
            if (mesh->colors != nullptr && face.colorIndex[c] >= static_cast<std::uint32_t>(mesh->colorCount))
                return -1;
            for (int k = 0; k < kReadModelMaxUvSets; ++k)
                if (mesh->uvs[k] != nullptr && face.uvIndex[k][c] >= static_cast<std::uint32_t>(mesh->uvCount[k]))
                    return -1;
        }
    }
    // ClassifyMesh uses each position index as a row number in its tables and
    // MV1OptimiseMeshPositions uses it to address its counters, so an index out of range would
    // write outside them.
    for (int j = 0; j < mesh->skinWeightCount; ++j) {
        const ReadModelSkinWeight* sw = mesh->skinWeights[j];
        if (sw == nullptr) return -1;
        for (int i = 0; i < sw->weightCount; ++i)
            if (sw->weights[i].positionIndex >= static_cast<std::uint32_t>(mesh->positionCount)) return -1;
    }
    return 0;
}

}  // namespace

// ================================================================ triangulation
int MV1TriangulateMesh(ReadModel* model, ReadModelMesh* mesh) {
    // A face with n corners becomes n - 2 triangles, one of which takes the place of the face
    // itself, so it adds n - 3. A quad and a pentagon add 1 + 2 = 3 and give 5 triangles in all.
    long long extra = 0;
    for (int f = 0; f < mesh->faceCount; ++f) extra += mesh->faces[f].vertexCount - 3;
    // The mesh holds triangles already, so its faces and index lists stay where they are.
    if (extra == 0) {
        for (int f = 0; f < mesh->faceCount; ++f) mesh->faces[f].triangleCount = 1;
        return 0;
    }
    long long count = mesh->faceCount + extra;
    // One block holds the face records followed by 21 indexes of 4 bytes per triangle: 3 for
    // positions, 3 for normals, 3 for colours and 12 for coordinates. That leaves room for at most
    // 4 coordinate sets, so kReadModelMaxUvSets may not grow beyond 4 without changing the 7 here
    // and the 21 below.
    long long bytes = count * (static_cast<long long>(sizeof(ReadModelFace)) + 7 * 3 * 4);
    auto* block = bytes < INT_MAX
                      ? static_cast<std::uint8_t*>(MemListAlloc(static_cast<int>(bytes), &model->allocations))
                      : nullptr;
    if (block == nullptr)
        return Error("Read Model Error : ３ポリ変換後のデータを格納するメモリ領域の確保に失敗しました\n");
    auto* faces = reinterpret_cast<ReadModelFace*>(block);
    auto* lists = reinterpret_cast<std::uint32_t*>(block + sizeof(ReadModelFace) * count);
    for (long long i = 0; i < count; ++i) {
        std::uint32_t* p = lists + i * 21;
        faces[i].positionIndex = p;
        faces[i].normalIndex = p + 3;
        faces[i].colorIndex = p + 6;
        for (int k = 0; k < kReadModelMaxUvSets; ++k) faces[i].uvIndex[k] = p + 9 + 3 * k;
        faces[i].vertexCount = 3;
        faces[i].triangleCount = 1;
    }
    auto copyCorner = [](const ReadModelFace& from, int fc, ReadModelFace& to, int tc) {
        to.positionIndex[tc] = from.positionIndex[fc];
        to.normalIndex[tc] = from.normalIndex[fc];
        to.colorIndex[tc] = from.colorIndex[fc];
        for (int k = 0; k < kReadModelMaxUvSets; ++k) to.uvIndex[k][tc] = from.uvIndex[k][fc];
    };
    // The first triangle of face f stays at place f and the extra ones are appended after the last
    // face. With a quad and a pentagon, places 0 and 1 hold the first triangles, place 2 the rest
    // of the quad and places 3 and 4 the rest of the pentagon.
    long long next = mesh->faceCount;
    for (int f = 0; f < mesh->faceCount; ++f) {
        const ReadModelFace& face = mesh->faces[f];
        int n = face.vertexCount;
        ReadModelFace& first = faces[f];
        first.materialIndex = face.materialIndex;
        first.faceNormal = face.faceNormal;
        copyCorner(face, 0, first, 0);
        copyCorner(face, 1, first, 1);
        copyCorner(face, n > 3 ? n - 1 : 2, first, 2);
        // The strip walks inwards from both ends.
        int lo = 1, hi = n - 1;
        // The steps alternate between advancing the low end and lowering the high end. Corners 0
        // to 5 give (0,1,5), then (5,1,2), (5,2,4) and (4,2,3). Each triangle keeps the winding of
        // the face.
        bool lowerShape = true;
        for (int t = 1; t < n - 2; ++t) {
            ReadModelFace& tri = faces[next++];
            tri.materialIndex = face.materialIndex;
            copyCorner(face, hi, tri, 0);
            copyCorner(face, lo, tri, 1);
            if (lowerShape) {
                copyCorner(face, lo + 1, tri, 2);
                ++lo;
            } else {
                copyCorner(face, hi - 1, tri, 2);
                --hi;
            }
            lowerShape = !lowerShape;
        }
    }
    // The old index lists were the source of the copies, so they are released only now. The faces
    // and their lists now share one block, which is why faceIndexStorage is set to its start.
    MemListFree(&model->allocations, mesh->faceIndexStorage);
    mesh->faces = faces;
    mesh->faceIndexStorage = block;
    mesh->faceCount = static_cast<int>(count);
    mesh->faceIndexCapacity = 3;
    return 0;
}

// ================================================================ coincident positions
int MV1OptimiseMeshPositions(ReadModel* model, ReadModelMesh* mesh) {
    // Merges positions that lie together and carry the same bone weights, then rewrites the face
    // and skin weight indexes to the reduced numbering. The position array is compacted in place,
    // so indexes to it held elsewhere would go stale; ConvertMeshes skips this step for a mesh
    // with shapes.
    int n = mesh->positionCount;
    if (n < 2) return 0;
    // Per position: its (bone, weight) pairs, gathered from the skin weights.
    int pairTotal = 0;
    for (int j = 0; j < mesh->skinWeightCount; ++j) pairTotal += mesh->skinWeights[j]->weightCount;
    // The three integer tables take n, n + 1 and n + 1 entries, that is 12n + 8 bytes, and the
    // pairs take 8 bytes each after them. The 16n + 16 bytes reserved here cover that.
    long long bytes = static_cast<long long>(n) * 16 + static_cast<long long>(pairTotal) * 8 + 16;
    auto* buffer = bytes < INT_MAX ? static_cast<std::uint8_t*>(MEM_ALLOC(static_cast<int>(bytes))) : nullptr;
    if (buffer == nullptr)
        return Error("Read Model Convert Error : 頂点最適化処理で使用するテンポラリバッファの確保に失敗しました\n");
    auto* remap = reinterpret_cast<std::int32_t*>(buffer);
    auto* first = remap + n;     // n + 1 entries
    auto* fill = first + n + 1;  // n entries (as work space)
    auto* pairs = reinterpret_cast<ReadModelSkinWeightEntry*>(fill + n + 1);
    std::memset(first, 0, sizeof(std::int32_t) * (n + 1));
    // Counts are stored one place up, so that after the running sum the pairs of position p lie
    // from first[p] up to first[p + 1]. Counts of 2, 0 and 1 give first = 0, 2, 2, 3.
    for (int j = 0; j < mesh->skinWeightCount; ++j)
        for (int i = 0; i < mesh->skinWeights[j]->weightCount; ++i)
            first[mesh->skinWeights[j]->weights[i].positionIndex + 1]++;
    for (int i = 0; i < n; ++i) first[i + 1] += first[i];
    // fill serves as the write cursor of each position, so that first keeps the bounds sameWeights
    // needs.
    for (int i = 0; i < n; ++i) fill[i] = first[i];
    for (int j = 0; j < mesh->skinWeightCount; ++j) {
        for (int i = 0; i < mesh->skinWeights[j]->weightCount; ++i) {
            const ReadModelSkinWeightEntry& e = mesh->skinWeights[j]->weights[i];
            // In this table the positionIndex field holds the number of the skin weight, meaning
            // the bone, and not a position.
            pairs[fill[e.positionIndex]++] = ReadModelSkinWeightEntry{static_cast<std::uint32_t>(j), e.weight};
        }
    }
    // Compares the two sets regardless of order, with exactly equal weights. Without this test,
    // points that coincide at rest but follow different bones would be welded together and move
    // wrongly.
    auto sameWeights = [&](int a, int b) {
        int ca = first[a + 1] - first[a], cb = first[b + 1] - first[b];
        if (ca != cb) return false;
        for (int i = first[a]; i < first[a + 1]; ++i) {
            bool found = false;
            for (int k = first[b]; k < first[b + 1] && !found; ++k)
                found = pairs[k].positionIndex == pairs[i].positionIndex && pairs[k].weight == pairs[i].weight;
            if (!found) return false;
        }
        return true;
    };
    auto near = [](float a, float b) { return std::fabs(a - b) <= 0.00001f; };
    for (int i = 0; i < n; ++i) remap[i] = i;
    // The lowest index of a group stays, and later positions are compared with that one and not
    // with merged ones, so tolerances do not add up along a chain. At x = 0, 0.000008 and 0.000016
    // the second joins the first and the third stays on its own. The running time grows with the
    // square of the position count.
    for (int i = 0; i < n; ++i) {
        if (remap[i] != i) continue;
        for (int k = i + 1; k < n; ++k) {
            if (remap[k] != k) continue;
            const Vec3& a = mesh->positions[i];
            const Vec3& b = mesh->positions[k];
            if (near(a.x, b.x) && near(a.y, b.y) && near(a.z, b.z) && sameWeights(i, k)) remap[k] = i;
        }
    }
    // Compact: kept positions keep their order.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (remap[i] == i) {
            mesh->positions[kept] = mesh->positions[i];
            if (mesh->positionFlags != nullptr) mesh->positionFlags[kept] = mesh->positionFlags[i];
            fill[i] = kept++;
        }
    }
    // From here on fill maps old numbers to new ones. remap[i] names a kept position whose number
    // was set in the loop above, so this works in place: remap {0,1,0,3} gives kept numbers 0, 1
    // and 2 and ends as fill {0,1,0,2}.
    for (int i = 0; i < n; ++i) fill[i] = fill[remap[i]];
    for (int f = 0; f < mesh->faceCount; ++f)
        for (int c = 0; c < mesh->faces[f].vertexCount; ++c)
            mesh->faces[f].positionIndex[c] = static_cast<std::uint32_t>(fill[mesh->faces[f].positionIndex[c]]);
    for (int j = 0; j < mesh->skinWeightCount; ++j) {
        ReadModelSkinWeight* sw = mesh->skinWeights[j];
        for (int i = 0; i < sw->weightCount; ++i) {
            std::uint32_t p = sw->weights[i].positionIndex;
            // The kept position already has an equal entry for this bone. Zeroing the merged one
            // stops it from being counted again, since ClassifyMesh and MakeMeshSkinBones pass
            // over weights that are not above 0.
            if (remap[p] != static_cast<std::int32_t>(p)) sw->weights[i].weight = 0.0f;
            sw->weights[i].positionIndex = static_cast<std::uint32_t>(fill[p]);
        }
    }
    mesh->positionCount = kept;
    (void)model;
    MemFree(buffer);
    return 0;
}

// ================================================================ normal generation
int MV1GenerateNormals(ReadModel* model, ReadModelMesh* mesh) {
    // Gives each triangle corner a normal by walking the fan of triangles around its position, in
    // both directions, until an edge is open, too sharp or wound the other way. The corners
    // reached share one normal, the normalised sum of their face normals. Faces must be triangles
    // here, so MV1TriangulateMesh runs first.
    const int T = mesh->faceCount;
    const int P = mesh->positionCount;
    float angle = mesh->frame != nullptr ? mesh->frame->smoothingAngle : 0.0f;
    // An angle of 0 on the frame counts as not set, so it cannot be used to ask for flat shading.
    if (angle == 0.0f) angle = kMV1DefaultSmoothingAngle;
    // Face normals have unit length, so their dot product is the cosine of the angle between them.
    // A product below this limit means the edge is sharper than the smoothing angle.
    const float cosLimit = std::cos(angle);
    const Vec3* pos = mesh->positions;
    // Corner c of triangle t, c counted round from -1 to 5.
    auto corner = [&](int t, int c) {
        return static_cast<int>(mesh->faces[t].positionIndex[c < 0 ? c + 3 : c >= 3 ? c - 3 : c]);
    };

    for (int t = 0; t < T; ++t) {
        ReadModelFace& f = mesh->faces[t];
        Vec3 e = Sub(pos[f.positionIndex[1]], pos[f.positionIndex[0]]);
        Vec3 g = Sub(pos[f.positionIndex[2]], pos[f.positionIndex[0]]);
        // With reversed winding the cross product is taken the other way round. MakeSharedVertices
        // swaps corners 1 and 2 under the same flag, and the two must stay in step or the normals
        // would point to the back of the output triangles.
        f.faceNormal = SafeNormalize(model->reverseWinding ? Cross(g, e) : Cross(e, g));
    }
    const long long slots = 3LL * T;
    // Per corner: 12 bytes of normal, 4 of ref, 4 of member and 1 of flag. The byte array comes
    // last so that the 4-byte arrays stay aligned.
    long long slotBytes = slots * (12 + 1 + 4 + 4);
    auto* slotBlock =
        slotBytes < INT_MAX ? static_cast<std::uint8_t*>(MEM_ALLOC(static_cast<int>(slotBytes + 16))) : nullptr;
    if (slotBlock == nullptr)
        return Error("Read Model Convert Error : 法線自動作成処理で格納する法線のメモリの確保に失敗しました\n");
    auto* normal = reinterpret_cast<Vec3*>(slotBlock);
    // For each corner, the slot whose normal it shares, which is the slot its fan started from. A
    // value of -1 means no fan has taken it yet.
    auto* ref = reinterpret_cast<std::int32_t*>(slotBlock + slots * 12);
    auto* member = ref + slots;  // fan members, then the compacted numbers
    auto* inWork = reinterpret_cast<std::uint8_t*>(member + slots);
    for (long long i = 0; i < slots; ++i) {
        ref[i] = -1;
        inWork[i] = 0;
    }
    // Per position, the (triangle, corner) entries that use it, as triangle * 4 + corner.
    long long listBytes = (static_cast<long long>(P) + 1) * 4 + slots * 4;
    auto* listBlock =
        listBytes < INT_MAX ? static_cast<std::int32_t*>(MEM_ALLOC(static_cast<int>(listBytes + 4))) : nullptr;
    if (listBlock == nullptr) {
        MemFree(slotBlock);
        return Error("Read Model Convert Error : 関係する面の情報を格納するメモリの確保に失敗しました\n");
    }
    // firstUse[p] to firstUse[p + 1] bounds the entries of position p in uses, made by counting
    // and a running sum. Triangle 5 at corner 2 is stored as 22, and 22 >> 2 and 22 & 3 give the
    // two back.
    std::int32_t* firstUse = listBlock;
    std::int32_t* uses = listBlock + P + 1;
    std::memset(firstUse, 0, sizeof(std::int32_t) * (P + 1));
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < 3; ++c) firstUse[corner(t, c) + 1]++;
    for (int p = 0; p < P; ++p) firstUse[p + 1] += firstUse[p];
    {
        std::int32_t* cursor = static_cast<std::int32_t*>(MEM_ALLOC((P + 1) * 4));
        if (cursor == nullptr) {
            MemFree(listBlock);
            MemFree(slotBlock);
            return Error("Read Model Convert Error : 関係する面の情報を格納するメモリの確保に失敗しました\n");
        }
        // The copy is advanced while the entries are written, so firstUse still holds the bounds
        // for the fan walk below.
        std::memcpy(cursor, firstUse, sizeof(std::int32_t) * (P + 1));
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < 3; ++c) uses[cursor[corner(t, c)]++] = t * 4 + c;
        MemFree(cursor);
    }

    const ReadModelFace* faces = mesh->faces;
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < 3; ++c) {
            const int startSlot = t * 3 + c;
            // An earlier fan already reached this corner and gave it its normal.
            if (ref[startSlot] != -1) continue;
            const int p = corner(t, c);
            Vec3 sum = faces[t].faceNormal;
            int members = 0;
            member[members++] = startSlot;
            inWork[startSlot] = 1;
            // Direction 1 crosses the edge to the next corner and -1 the edge to the previous one,
            // both starting from triangle t. Around a smoothly closed position the first walk
            // collects the whole ring, and the second then finds its neighbour already claimed and
            // ends at once.
            for (int dir = 1; dir >= -1; dir -= 2) {
                int cur = t, curC = c, prev = -1;
                for (;;) {
                    const int q = corner(cur, curC + dir);
                    const int w = corner(cur, curC - dir);
                    // The neighbour across the edge to q at the smallest
                    // angle from it, in the axes of the current triangle at
                    // the corner; angles are measured only when there are
                    // two or more (an edge of a closed surface has one).
                    Vec3 xAxis{}, yAxis{};
                    bool axesMade = false;
                    auto angleOf = [&](const Vec3& v) {
                        if (!axesMade) {
                            // The x axis runs along the shared edge, and the y axis lies in the
                            // triangle's plane, turned so that the triangle's own third corner is
                            // on the negative side. Angles from 0 upwards therefore open away from
                            // the current triangle: neighbours at 90 and 200 degrees are told
                            // apart in favour of 90.
                            xAxis = SafeNormalize(Sub(pos[q], pos[p]));
                            yAxis = Cross(faces[cur].faceNormal, xAxis);
                            if (Dot(yAxis, Sub(pos[w], pos[p])) > 0.0f) yAxis = Vec3{-yAxis.x, -yAxis.y, -yAxis.z};
                            axesMade = true;
                        }
                        // atan2 gives -pi to pi. Adding a full turn to negative results puts them
                        // in one range from 0 to 2 pi, so the smallest value is the first triangle
                        // met when turning about the edge.
                        float a = std::atan2(Dot(v, yAxis), Dot(v, xAxis));
                        return a < 0.0f ? a + 6.2831853f : a;
                    };
                    int best = -1, bestK = 0, bestQ = 0;
                    Vec3 bestV{};
                    float bestAngle = -1.0f;  // not measured yet
                    for (int e = firstUse[p]; e < firstUse[p + 1]; ++e) {
                        int u = uses[e] >> 2, k = uses[e] & 3;
                        // Leaving out the previous triangle keeps the walk from turning back on an
                        // edge it has just crossed.
                        if (u == cur || u == prev) continue;
                        // Corners claimed by this or an earlier fan are passed over. The starting
                        // triangle is let through, because meeting it again is how a closed ring
                        // is recognised further down.
                        if (inWork[u * 3 + k] && u != t) continue;
                        // Offset from corner k at which this triangle also holds q, or -1 if it
                        // does not share the edge. The remaining corner is then k + 3 - kq: offset
                        // 1 leaves k + 2, and offset 2 leaves k + 1.
                        int kq = -1;
                        for (int m = 1; m < 3; ++m)
                            if (corner(u, k + m) == q) kq = m;
                        if (kq < 0) continue;
                        Vec3 v = Sub(pos[corner(u, k + 3 - kq)], pos[p]);
                        if (best >= 0) {
                            // The first candidate is measured only once a second one turns up, so
                            // an edge with a single neighbour costs no atan2.
                            if (bestAngle < 0.0f) bestAngle = angleOf(bestV);
                            float a = angleOf(v);
                            if (!(a < bestAngle)) continue;
                            bestAngle = a;
                        }
                        best = u;
                        bestK = k;
                        bestQ = kq;
                        bestV = v;
                    }
                    if (best < 0) break;
                    // Same direction of the shared edge: the neighbour is wound the other way.
                    bool sameDirection = (dir == 1 && bestQ == 1) || (dir == -1 && bestQ == 2);
                    if (sameDirection) break;
                    // The angle is measured against the triangle just left, not the one the fan
                    // began with. A gently curved surface can thus stay smooth although its first
                    // and last triangles differ by more than the limit.
                    if (Dot(faces[best].faceNormal, faces[cur].faceNormal) < cosLimit) break;
                    // The ring is closed. The normal of t went into the sum at the start and must
                    // not be added again.
                    if (best == t) break;
                    Vec3 n = faces[best].faceNormal;
                    sum = Vec3{sum.x + n.x, sum.y + n.y, sum.z + n.z};
                    inWork[best * 3 + bestK] = 1;
                    member[members++] = best * 3 + bestK;
                    // The corner number has to move along with the triangle: curC is where p sits
                    // in the new triangle, and the next edge is taken relative to it.
                    prev = cur;
                    cur = best;
                    curC = bestK;
                }
            }
            // The face normals are added without weighting by area or angle. The result is stored
            // once, at the starting slot, and the members point to it through ref.
            normal[startSlot] = SafeNormalize(sum);
            for (int i = 0; i < members; ++i) ref[member[i]] = startSlot;
        }
    }
    // Compact the slots in the order the triangles first use them.
    for (long long i = 0; i < slots; ++i) member[i] = -1;
    // The member array now maps a fan's starting slot to its final number. With ref = 0, 1, 2, 0,
    // 2, 5 the slots 0, 1, 2 and 5 get the numbers 0 to 3, and the corners end with the indexes 0,
    // 1, 2, 0, 2, 3.
    int count = 0;
    for (long long i = 0; i < slots; ++i)
        if (member[ref[i]] < 0) member[ref[i]] = count++;
    auto* out = static_cast<Vec3*>(MemListAlloc(count * 12 > 0 ? count * 12 : 4, &model->allocations));
    if (out == nullptr) {
        MemFree(listBlock);
        MemFree(slotBlock);
        return Error("Read Model Convert Error : 法線自動作成処理で格納する法線のメモリの確保に失敗しました _ 2\n");
    }
    // Corners of the same fan write the same value to the same place, so the repeated writes do no
    // harm.
    for (long long i = 0; i < slots; ++i) out[member[ref[i]]] = normal[ref[i]];
    for (int t = 0; t < T; ++t)
        for (int c = 0; c < 3; ++c) mesh->faces[t].normalIndex[c] = static_cast<std::uint32_t>(member[ref[t * 3 + c]]);
    // The old normals are freed once the new ones are complete. The face indexes were rewritten
    // just above and already refer to the new array.
    if (mesh->normals != nullptr) MemListFree(&model->allocations, mesh->normals);
    mesh->normals = out;
    mesh->normalCount = count;
    MemFree(listBlock);
    MemFree(slotBlock);
    return 0;
}

namespace {

// ================================================================ skinning classification
int AddToPlan(SlotPlan& slot, int typeIndex, const int* bones, int boneCount) {
    // Finds the plan that will carry a triangle with these bones and returns its number, or -1
    // when none can be made. Plans that already hold the bones are preferred, so palettes do not
    // grow without need. Both names are references into the slot, so growing the array or the
    // count updates the slot directly.
    Plan*& plans = slot.plans[typeIndex];
    int& count = slot.planCount[typeIndex];
    // Keeps the list's index count strictly below kMV1ListIndexLimit after one more triangle is
    // added.
    auto roomFor = [](const Plan& p) { return 3 * (p.triangleCount + 1) < kMV1ListIndexLimit; };
    auto holds = [](const Plan& p, int bone) {
        for (int i = 0; i < p.boneCount; ++i)
            if (p.bones[i] == bone) return true;
        return false;
    };
    for (int i = 0; i < count; ++i) {
        if (!roomFor(plans[i])) continue;
        bool all = true;
        for (int b = 0; b < boneCount && all; ++b) all = holds(plans[i], bones[b]);
        if (all) {
            plans[i].triangleCount++;
            return i;
        }
    }
    // The first round tries to fit the bones into the palettes as they are, and if that fails it
    // opens an empty plan at its end. The second round then reaches that plan, which can take the
    // triangle as long as its bones fit one palette.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i) {
            Plan& p = plans[i];
            if (!roomFor(p)) continue;
            bool all = true;
            for (int b = 0; b < boneCount; ++b) {
                if (holds(p, bones[b])) continue;
                if (p.boneCount == kMV1PaletteBones) {
                    all = false;
                    break;
                }
                p.bones[p.boneCount++] = bones[b];
            }
            if (all) {
                p.triangleCount++;
                return i;
            }
        }
        // Open a new plan and try again.
        if (count == slot.planCapacity[typeIndex]) {
            int capacity = count + 8;
            auto* grown = static_cast<Plan*>(MEM_REALLOC(plans, capacity * static_cast<int>(sizeof(Plan))));
            // The slot still owns the old array in this case, and FreeWork releases it.
            if (grown == nullptr) return -1;
            plans = grown;
            slot.planCapacity[typeIndex] = capacity;
        }
        // Grown memory is not cleared, and the plan must start with no bones and no triangles.
        std::memset(&plans[count], 0, sizeof(Plan));
        count++;
    }
    return -1;
}

int ClassifyMesh(ReadModelMesh* mesh, MeshWork& w) {
    const int T = mesh->faceCount;
    const int P = mesh->positionCount;
    const int B = mesh->skinWeightCount;
    // The extra element keeps the size above zero for a mesh with no faces.
    w.triType = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(T + 1));
    w.triBones = static_cast<std::uint16_t*>(MEM_ALLOC_ZERO((T + 1) * 2));
    if (w.triType == nullptr || w.triBones == nullptr)
        return Error("Read Model Convert Error : トライアングルタイプ配列格納用メモリの確保に失敗しました\n");
    // One bit per bone, rounded up to bytes, plus a marker byte at the end: 10 bones give 2 + 1 =
    // 3 bytes. Bones are counted over rowBytes - 1, which keeps the marker out of the result.
    w.rowBytes = (B + 7) / 8 + 1;
    w.posBits = AllocBits(P, w.rowBytes);
    if (w.posBits == nullptr)
        return Error("Read Model Convert Error : 頂点へのボーンの影響に関するデータの初期化に失敗しました\n");
    long long weightBytes = static_cast<long long>(P) * B * 4;
    w.weights =
        weightBytes < INT_MAX ? static_cast<float*>(MEM_ALLOC_ZERO(static_cast<int>(weightBytes + 4))) : nullptr;
    if (w.weights == nullptr)
        return Error("Read Model Convert Error : 頂点へのボーンの影響値の情報を格納するメモリの確保に失敗しました\n");
    w.triBits = AllocBits(T, w.rowBytes);
    if (w.triBits == nullptr)
        return Error("Read Model Convert Error : 面へのボーンの影響に関するデータの初期化に失敗しました\n");

    for (int j = 0; j < B; ++j) {
        const ReadModelSkinWeight* sw = mesh->skinWeights[j];
        for (int i = 0; i < sw->weightCount; ++i) {
            // Zero and negative weights leave no bit behind, among them those
            // MV1OptimiseMeshPositions cleared on merged positions. A bone that carries no weight
            // thus takes no place in a palette.
            if (!(sw->weights[i].weight > 0.0f)) continue;
            int p = static_cast<int>(sw->weights[i].positionIndex);
            std::uint8_t* row = w.posBits + static_cast<size_t>(p) * w.rowBytes;
            row[j >> 3] |= static_cast<std::uint8_t>(1u << (j & 7));
            row[w.rowBytes - 1] = 1;
            w.weights[static_cast<size_t>(p) * B + j] = sw->weights[i].weight;
        }
    }
    for (int t = 0; t < T; ++t) {
        std::uint8_t* row = w.triBits + static_cast<size_t>(t) * w.rowBytes;
        // The type follows the corner with the most bones, while triBones counts the distinct
        // bones of the three corners together. Corners with bones {0,1}, {1,2} and {5} have a
        // worst count of 2, so the triangle is type 1 with 4 bones.
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t* pr = w.posBits + static_cast<size_t>(mesh->faces[t].positionIndex[c]) * w.rowBytes;
            for (int b = 0; b < w.rowBytes - 1; ++b) row[b] |= pr[b];
            int n = Popcount(pr, w.rowBytes - 1);
            worst = n > worst ? n : worst;
        }
        row[w.rowBytes - 1] = 1;
        w.triBones[t] = static_cast<std::uint16_t>(Popcount(row, w.rowBytes - 1));
        w.triType[t] = static_cast<std::uint8_t>(worst == 0 ? 0 : worst <= 4 ? 1 : worst <= 8 ? 2 : 3);
    }

    w.slots = static_cast<SlotPlan*>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(SlotPlan)) * w.slotCount));
    if (w.slots == nullptr)
        return Error("Read Model Convert Error : マテリアル毎のポリゴンデータを格納するメモリの確保に失敗しました\n");
    w.triPlan = static_cast<std::uint16_t*>(MEM_ALLOC_ZERO((T + 1) * 2));
    if (w.triPlan == nullptr)
        return Error(
            "Read Model Convert Error : 各面とトライアングルリストの関係を保存するメモリ領域の確保に失敗しました\n");

    // Room for the widest planned triangle: type 2 allows 8 bones per corner, so three corners
    // without a bone in common give 24.
    int bones[24];
    for (int t = 0; t < T; ++t) {
        SlotPlan& slot = w.slots[SlotOf(mesh, mesh->faces[t])];
        int type = w.triType[t];
        slot.typeCount[type]++;
        if (type == 1 || type == 2) {
            const std::uint8_t* row = w.triBits + static_cast<size_t>(t) * w.rowBytes;
            int n = 0;
            for (int j = 0; j < B && n < 24; ++j)
                if (row[j >> 3] & (1u << (j & 7))) bones[n++] = j;
            int plan = AddToPlan(slot, type - 1, bones, n);
            if (plan < 0)
                return Error(
                    "Read Model Convert Error : マテリアル毎のポリゴンデータを格納するメモリの確保に失敗しました\n");
            w.triPlan[t] = static_cast<std::uint16_t>(plan);
            int need = type == 1 ? 4 : 8;
            slot.neededWeights = slot.neededWeights > need ? slot.neededWeights : need;
        } else if (type == 3) {
            // The distinct bones of the whole triangle are at least as many as those of any one
            // corner, so this leaves room for each corner's pairs.
            int n = w.triBones[t];
            slot.maxType3Bones = n > slot.maxType3Bones ? n : slot.maxType3Bones;
            slot.neededWeights = n > slot.neededWeights ? n : slot.neededWeights;
        }
    }
    return 0;
}

// Bytes per vertex as WriteListVertices lays them out: type 0 is two groups of four floats; type 1
// is 16 for position, 4 for bones, 16 for weights and 12 for the normal; type 2 is 12 + 8 + 32 +
// 12. A change to one of those records has to be matched here, because the block size and the
// stride both come from this function.
int ListVertexSize(int type, int maxType3Bones) {
    switch (type) {
    case 0: return 32;
    case 1: return 48;
    case 2: return 64;
    default: return MV1ListVertexFreeSize(maxType3Bones);
    }
}

// Division rounded up, with 0 lists for 0 triangles. A list must be able to take
// kMV1ListTriangleLimit triangles before CollectListTriangles stops at the index limit; if the two
// limits drifted apart, the lists planned here would not hold all the triangles.
int ListsOfCount(int triangles) { return (triangles + kMV1ListTriangleLimit - 1) / kMV1ListTriangleLimit; }

// ================================================================ layout helpers
struct Bump {
    // A running allocator over one block that was sized beforehand. It does no bounds check, so
    // the sizes added to vertexBytes must cover what is taken.
    std::uint8_t* base;
    std::uintptr_t used;
    void* Take(std::uintptr_t bytes) {
        void* p = base + used;
        // The place after each piece is rounded up to 16, so the next piece begins on a multiple
        // of 16. The sizing adds spare bytes per piece for this rounding.
        used = Align16(used + bytes);
        return p;
    }
    // Gives the next place without reserving it, for data whose size is known only once it is
    // written. The caller must Take the final size before anything else takes from the block.
    void* Next() const { return base + used; }
};

char* PutString(MV1ModelBase* base, const char* text) {
    // A null text stays a null pointer and uses no space. Nothing checks the room left, so a text
    // stored here has to be counted through StringBytes in LayOutBase.
    if (text == nullptr) return nullptr;
    int n = StrLen(text) + 1;
    char* p = base->stringArea + base->stringAreaUsed;
    std::memcpy(p, text, static_cast<size_t>(n));
    base->stringAreaUsed += n;
    return p;
}

int StringBytes(const char* text) { return text != nullptr ? StrLen(text) + 1 : 0; }

// ================================================================ mesh pass
// Room for the shape vertices: a shape moves the model vertices made from
// the positions it lists, at most one per face corner on such a position.
// So each shape is sized by the corners on its own positions, not by the
// whole target mesh.
int SizeShapeVertices(Converter& cv) {
    // Needs triangulated faces and filled workspaces, so it runs at the end of ConvertMeshes. It
    // uses positionTable and hasShapes from BuildShapeTables.
    ReadModel* rm = cv.rm;
    for (ReadModelMesh* mesh = rm->firstMesh; mesh != nullptr; mesh = mesh->next) {
        if (!mesh->hasShapes || mesh->frame == nullptr || WorkOf(cv, mesh) == nullptr) continue;
        // Corners on each position of the (triangulated) mesh.
        auto* corners = static_cast<std::int32_t*>(MEM_ALLOC_ZERO(mesh->positionCount * 4 + 4));
        if (corners == nullptr)
            return Error("Read Model Convert Error : シェイプ対象頂点テーブル用メモリの確保に失敗しました\n");
        for (int f = 0; f < mesh->faceCount; ++f) {
            const ReadModelFace& face = mesh->faces[f];
            for (int c = 0; c < face.vertexCount; ++c) corners[face.positionIndex[c]]++;
        }
        for (ReadModelShape* shape = rm->firstShape; shape != nullptr; shape = shape->next) {
            if (shape->mesh != mesh) continue;
            std::uintptr_t moved = 0;
            for (int u = 0; u < shape->vertexCount; ++u) {
                std::uint32_t p = shape->vertices[u].positionIndex;
                // Each position once: at its last entry, the one that counts.
                if (p < static_cast<std::uint32_t>(mesh->positionCount) && shape->positionTable[p] == u)
                    moved += corners[p];
            }
            cv.shapeMeshCount += SlotCountOf(mesh);
            // The 16 bytes per slot cover the rounding after each model mesh's share of the shape.
            // A shape stores vertices separately for each slot of its target mesh.
            cv.vertexBytes += moved * sizeof(MV1ShapeVertexBase) + 16u * SlotCountOf(mesh);
        }
        MemFree(corners);
    }
    return 0;
}

int ConvertMeshes(Converter& cv) {
    // Brings each mesh to its final form and adds its needs to the totals. The order matters:
    // indexes are checked before they are used, the later steps expect triangles, positions are
    // merged before normals so that fans join across them, and the classification reads the final
    // position numbers.
    ReadModel* rm = cv.rm;
    for (ReadModelMesh* mesh = rm->firstMesh; mesh != nullptr; mesh = mesh->next) {
        MeshWork* w = WorkOf(cv, mesh);
        // A mesh without a frame is left out here, so its slots stay null; the passes that build
        // the output test slots and skip such a mesh.
        if (w == nullptr || mesh->frame == nullptr) continue;
        w->mesh = mesh;
        w->slotCount = SlotCountOf(mesh);
        if (CheckFaceIndexes(mesh) < 0)
            return Error("Read Model Convert Error : メッシュの面が存在しない頂点データを参照しています\n");
        if (MV1TriangulateMesh(rm, mesh) < 0) return -1;
        // Shapes refer to positions by their original numbers, both in their vertex lists and in
        // positionTable, so a mesh that shapes act on keeps its positions as they are.
        if (g_MV1.optimiseVertices && !mesh->hasShapes && MV1OptimiseMeshPositions(rm, mesh) < 0) return -1;
        if (mesh->normals == nullptr || g_MV1.recalculateNormals || rm->frameSmoothingAngles) {
            // Without angles from the reader, the frame takes the global default, and
            // MV1GenerateNormals reads it from there.
            if (!rm->frameSmoothingAngles) mesh->frame->smoothingAngle = g_MV1.defaultSmoothingAngle;
            if (MV1GenerateNormals(rm, mesh) < 0) return -1;
        }
        for (int f = 0; f < mesh->faceCount; ++f) mesh->faces[f].triangleCount = mesh->faces[f].vertexCount - 2;
        if (mesh->skinWeightCount > 0) {
            if (ClassifyMesh(mesh, *w) < 0) return -1;
        } else {
            // Without skin weights the triangles are all of type 0. The triType, triPlan and
            // posBits tables stay null, which the later passes test for or avoid by looking at
            // skinWeightCount.
            w->slots = static_cast<SlotPlan*>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(SlotPlan)) * w->slotCount));
            if (w->slots == nullptr)
                return Error(
                    "Read Model Convert Error : マテリアル毎のポリゴンデータを格納するメモリの確保に失敗しました\n");
            for (int f = 0; f < mesh->faceCount; ++f) w->slots[SlotOf(mesh, mesh->faces[f])].typeCount[0]++;
        }
        // Needs of the mesh in the model totals.
        ReadModelFrame* frame = mesh->frame;
        for (int s = 0; s < w->slotCount; ++s) {
            SlotPlan& slot = w->slots[s];
            // The position table of a frame has one stride for its meshes, so the neediest slot
            // decides the number of pairs for the whole frame.
            frame->maxBoneWeights =
                slot.neededWeights > frame->maxBoneWeights ? slot.neededWeights : frame->maxBoneWeights;
            const ReadModelMaterial* material = s < mesh->materialCount ? mesh->materials[s] : nullptr;
            int slotTriangles = slot.typeCount[0] + slot.typeCount[1] + slot.typeCount[2] + slot.typeCount[3];
            std::uintptr_t corners = 3u * static_cast<std::uintptr_t>(slotTriangles);
            // Shared vertices are at most one per corner, and the true count is not known until
            // MakeSharedVertices has run, so the corner count serves as the upper bound.
            cv.vertexBytes += Align16(corners * MV1MeshVertexSize(UvSetsOf(material))) + 16;
            for (int type = 0; type < 4; ++type) {
                int lists = type == 1 || type == 2 ? slot.planCount[type - 1] : ListsOfCount(slot.typeCount[type]);
                cv.listCount += lists;
                std::uintptr_t c = 3u * static_cast<std::uintptr_t>(slot.typeCount[type]);
                // Per corner at most one 4-byte vertex number, one 2-byte index and one list
                // vertex. Each list takes three pieces from the block, and 3 x 16 = 48 bytes cover
                // their rounding.
                cv.vertexBytes += c * (4 + 2 + ListVertexSize(type, slot.maxType3Bones)) + 48u * lists;
            }
            cv.modelMeshCount++;
        }
        cv.skinBoneRecords += mesh->skinWeightCount;
        cv.maxPositions = mesh->positionCount > cv.maxPositions ? mesh->positionCount : cv.maxPositions;
        cv.maxTriangles = mesh->faceCount > cv.maxTriangles ? mesh->faceCount : cv.maxTriangles;
    }
    // Frame position and normal tables.
    for (ReadModelFrame* frame = rm->firstFrame; frame != nullptr; frame = frame->next) {
        std::uintptr_t positions = 0, normals = 0;
        for (ReadModelMesh* mesh = frame->firstMesh; mesh != nullptr; mesh = mesh->nextInFrame) {
            positions += mesh->positionCount;
            normals += mesh->normalCount;
        }
        // This has to wait until the meshes are done, since maxBoneWeights is a maximum over them.
        // An entry is 12 bytes of position and 8 per pair, so 4 pairs make 44 bytes, the same
        // stride that BuildFrames sets.
        cv.vertexBytes +=
            Align16(positions * (8u * frame->maxBoneWeights + 12)) + Align16(normals * sizeof(MV1NormalEntry)) + 32;
    }
    return SizeShapeVertices(cv);
}

// Frame totals: model meshes of each frame and its subtree, descendants.
void CountFrameTotals(Converter& cv) {
    // Cleared in a loop of its own, because the next loop adds to frames further up the tree and a
    // later reset would lose those sums.
    for (ReadModelFrame* frame = cv.rm->firstFrame; frame != nullptr; frame = frame->next) {
        frame->totalMeshCount = 0;
        frame->totalChildCount = 0;
    }
    for (ReadModelFrame* frame = cv.rm->firstFrame; frame != nullptr; frame = frame->next) {
        int own = 0;
        for (ReadModelMesh* mesh = frame->firstMesh; mesh != nullptr; mesh = mesh->nextInFrame)
            own += SlotCountOf(mesh);
        frame->totalMeshCount += own;
        // Each frame adds itself to its whole line of ancestors. For a root with a child and a
        // grandchild, the root ends with 2 descendants and the child with 1.
        for (ReadModelFrame* up = frame->parent; up != nullptr; up = up->parent) {
            up->totalMeshCount += own;
            up->totalChildCount++;
        }
    }
}

// ================================================================ frames, meshes and vertices
void DeriveParts(const ReadModelFrame* rf, MV1FrameBase& frame) {
    // The reader's values go in first as defaults. MV1DeriveFrameParts then replaces the parts it
    // finds in the matrix and leaves the others untouched.
    frame.translation = rf->translation;
    frame.scale = rf->scale;
    frame.rotation = rf->rotation;
    frame.rotationOrder = rf->rotationOrder;
    frame.quaternion = rf->quaternion;
    MV1DeriveFrameParts(rf->localMatrix, &frame.translation, &frame.scale, &frame.rotation, &frame.rotationOrder);
}

// Links the shared vertices of one position into a chain, so the search for an equal vertex looks
// at the few on that position and not at the whole mesh.
struct VertexKey {
    std::int32_t planKey;
    std::int32_t next;
};

// The corner and vertex tables of one mesh's conversion, in the
// converter's scratch.
struct MeshScratch {
    std::int32_t* heads;         // per position: its newest shared vertex
    std::int32_t* cornerVertex;  // per triangle corner: its shared vertex
    VertexKey* keys;             // per shared vertex: its plan and the next on its position
    std::int32_t* localOf;       // per shared vertex: its number in the list being made
};

// Splits temp into four tables: 4 bytes per position for heads, then per triangle 12 for
// cornerVertex, 24 for keys and 12 for localOf. That is the maxPositions * 4 + maxTriangles * 48
// that AllocateBase reserves, so the two have to change together.
MeshScratch ScratchOf(Converter& cv) {
    MeshScratch m;
    m.heads = reinterpret_cast<std::int32_t*>(cv.temp);
    m.cornerVertex = m.heads + cv.maxPositions;
    m.keys = reinterpret_cast<VertexKey*>(m.cornerVertex + 3 * static_cast<size_t>(cv.maxTriangles));
    m.localOf = reinterpret_cast<std::int32_t*>(m.keys + 3 * static_cast<size_t>(cv.maxTriangles));
    return m;
}

// The frame-wide position and normal tables: each mesh's place in them, and
// the tables taken from the vertex data.
void LayOutFrameTables(Converter& cv, ReadModelFrame* rf, MV1FrameBase& frame, Bump& vb) {
    // Offsets are handed out in the order of the frame's mesh list. They must be fixed before a
    // vertex is made, because vertices, weight pairs and palettes store frame-wide numbers.
    int positions = 0, normals = 0, bonesInFrame = 0;
    for (ReadModelMesh* mesh = rf->firstMesh; mesh != nullptr; mesh = mesh->nextInFrame) {
        MeshWork* w = WorkOf(cv, mesh);
        // The same test as in ConvertFrameMeshes, so the meshes given a place here are the ones
        // that get filled there.
        if (w == nullptr || w->slots == nullptr) continue;
        w->positionOffset = positions;
        w->normalOffset = normals;
        w->boneOffset = bonesInFrame;
        positions += mesh->positionCount;
        normals += mesh->normalCount;
        bonesInFrame += mesh->skinWeightCount;
        if (mesh->skinWeightCount > 0) frame.hasSkinnedMeshes = 1;
    }
    frame.positionCount = positions;
    frame.normalCount = normals;
    frame.positions =
        static_cast<std::uint8_t*>(vb.Take(static_cast<std::uintptr_t>(positions) * frame.positionStride));
    frame.normals =
        static_cast<MV1NormalEntry*>(vb.Take(static_cast<std::uintptr_t>(normals) * sizeof(MV1NormalEntry)));
    frame.skinBoneCount = bonesInFrame;
}

// The mesh's positions with their bone pairs into the frame's table (the
// frame's bounds grow around them), and its normals.
void CopyMeshPositions(const ReadModelMesh* mesh, const MeshWork* w, MV1FrameBase& frame, bool& haveBounds) {
    // Uses w->positionOffset and the frame's table and stride, so LayOutFrameTables must have run
    // for this frame.
    const int B = mesh->skinWeightCount;
    for (int p = 0; p < mesh->positionCount; ++p) {
        std::uint8_t* entry = frame.positions + static_cast<size_t>(w->positionOffset + p) * frame.positionStride;
        const Vec3& v = mesh->positions[p];
        std::memcpy(entry, &v, 12);
        // The first position sets both corners of the box. Starting from zeros would wrongly pull
        // the origin into it.
        if (!haveBounds) {
            frame.boundsMin = frame.boundsMax = v;
            haveBounds = true;
        }
        frame.boundsMin =
            Vec3{v.x < frame.boundsMin.x ? v.x : frame.boundsMin.x, v.y < frame.boundsMin.y ? v.y : frame.boundsMin.y,
                 v.z < frame.boundsMin.z ? v.z : frame.boundsMin.z};
        frame.boundsMax =
            Vec3{v.x > frame.boundsMax.x ? v.x : frame.boundsMax.x, v.y > frame.boundsMax.y ? v.y : frame.boundsMax.y,
                 v.z > frame.boundsMax.z ? v.z : frame.boundsMax.z};
        auto* pairs = reinterpret_cast<MV1PositionWeight*>(entry + 12);
        int n = 0;
        if (B > 0) {
            const std::uint8_t* row = w->posBits + static_cast<size_t>(p) * w->rowBytes;
            // The room per position was sized from triangles, so a position that no triangle uses
            // may have more weights than fit. The limit keeps its pairs from running into the next
            // entry.
            for (int j = 0; j < B && n < frame.maxBoneWeights; ++j) {
                if (row[j >> 3] & (1u << (j & 7))) {
                    pairs[n].bone = w->boneOffset + j;
                    pairs[n].weight = w->weights[static_cast<size_t>(p) * B + j];
                    ++n;
                }
            }
        }
        // A bone of -1 marks the end of the used pairs, and readers such as WriteListVertices stop
        // there.
        for (; n < frame.maxBoneWeights; ++n) pairs[n] = MV1PositionWeight{-1, 0.0f};
    }
    for (int i = 0; i < mesh->normalCount; ++i) frame.normals[w->normalOffset + i].normal = mesh->normals[i];
}

// A skin bone per bone that weighs on the mesh; -1 when its frame is missing.
int MakeMeshSkinBones(Converter& cv, const ReadModelFrame* rf, const ReadModelMesh* mesh, const MeshWork* w,
                      MV1FrameBase& frame, MV1SkinBoneBase* skinBones, int& skinBoneUsed) {
    ReadModel* rm = cv.rm;
    const int B = mesh->skinWeightCount;
    for (int j = 0; j < B; ++j) {
        const ReadModelSkinWeight* sw = mesh->skinWeights[j];
        // MergeSkinBones later uses this number to address the frame table, so it has to be in
        // range before the record is made.
        if (sw->boneFrameIndex < 0 || sw->boneFrameIndex >= rm->frameCount) {
            LogPrintf(
                "Read Model Convert Error : フレーム %s "
                "のスキニングメッシュのスキンウエイト情報で一致するノードの無いリンク情報がありました\n",
                rf->name != nullptr ? rf->name : "");
            return -1;
        }
        // Records are numbered across the whole model at first, one for each skin weight of each
        // mesh. MergeSkinBones later folds equal ones together and renumbers.
        int r = skinBoneUsed++;
        MV1SkinBoneBase& bone = skinBones[r];
        bone.offsetMatrix = sw->offsetMatrix;
        bone.boneFrame = sw->boneFrameIndex;
        // Looks at the upper 3 x 3 part with exact comparison, so an offset matrix that just moves
        // the origin still counts as having no rotation.
        bool identity = true;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                if (sw->offsetMatrix.m[a][b] != (a == b ? 1.0f : 0.0f)) identity = false;
        bone.identityRotation = identity ? 1 : 0;
        int moved = 0;
        for (int i = 0; i < sw->weightCount; ++i)
            if (sw->weights[i].weight > 0.0f) ++moved;
        bone.positionCount = moved;
        // Weight pairs and palettes refer to this place in the frame's list and not to r. That is
        // why merging the records later needs to correct this list alone.
        frame.skinBones[w->boneOffset + j] = r;
    }

    return 0;
}

// The shared vertices of slot s of the mesh: one per distinct corner (the
// same position, normal, colours, coordinates, flags and list plan), made in
// place at the end of the vertex data and kept as far as they were made.
void MakeSharedVertices(Converter& cv, const ReadModelMesh* mesh, const MeshWork* w, int s,
                        const ReadModelMaterial* rmat, MV1MeshBase& mm, const MeshScratch& m, Bump& vb) {
    // Corners are built as complete records, and equal ones are found by comparing bytes along the
    // chain of their position. The list plan is part of the match, so a vertex used by two plans
    // is stored twice and belongs to one plan each time.
    ReadModel* rm = cv.rm;
    const int T = mesh->faceCount;
    std::int32_t* heads = m.heads;
    std::int32_t* cornerVertex = m.cornerVertex;
    VertexKey* keys = m.keys;
    mm.vertices = static_cast<std::uint8_t*>(vb.Next());
    // The record's fields in locals: the stores below could otherwise alias
    // them and make every comparison load them again.
    std::uint8_t* const vertices = mm.vertices;
    const size_t stride = static_cast<size_t>(mm.vertexStride);
    const int uvSets = mm.uvSetCount;
    int vertexCount = mm.vertexCount;
    // Vertex numbers start again at 0 for each slot, so chains left by the previous slot would
    // point to the wrong vertices.
    for (int p = 0; p < mesh->positionCount; ++p) heads[p] = -1;
    std::uint8_t corner[20 + 8 * kReadModelMaxUvSets];
    for (int t = 0; t < T; ++t) {
        const ReadModelFace& face = mesh->faces[t];
        if (SlotOf(mesh, face) != s) continue;
        int type = w->triType != nullptr ? w->triType[t] : 0;
        // Packs type and plan into one number: type 2 with plan 3 gives 0x20003. Types 0 and 3 use
        // plan 0, so their vertices may be shared across several lists.
        int planKey = (type << 16) | (type == 1 || type == 2 ? w->triPlan[t] : 0);
        for (int c = 0; c < 3; ++c) {
            // With reversed winding the corners are read in the order 0, 2, 1, which turns the
            // triangle over. Colours, coordinates and normals come from the same src, so they stay
            // with their position.
            int src = rm->reverseWinding && c > 0 ? 3 - c : c;
            // The records are compared byte by byte, so bytes that are not written, such as those
            // of a missing coordinate set, must hold the same value each time.
            std::memset(corner, 0, sizeof corner);
            auto* mv = reinterpret_cast<MV1MeshVertex*>(corner);
            int pi = static_cast<int>(face.positionIndex[src]);
            mv->positionIndex = w->positionOffset + pi;
            mv->normalIndex = w->normalOffset + static_cast<int>(face.normalIndex[src]);
            // Vertex colours win over the material's diffuse colour, and white is used when there
            // is neither. The specular colour comes from the material alone. The bytes are stored
            // in the order blue, green, red, alpha.
            ColorF dif = mesh->colors != nullptr ? mesh->colors[face.colorIndex[src]]
                         : rmat != nullptr       ? rmat->diffuse
                                                 : ColorF{1, 1, 1, 1};
            ColorF spc = rmat != nullptr ? rmat->specular : ColorF{0, 0, 0, 0};
            mv->diffuse[0] = ColorByte(dif.b);
            mv->diffuse[1] = ColorByte(dif.g);
            mv->diffuse[2] = ColorByte(dif.r);
            mv->diffuse[3] = ColorByte(dif.a);
            mv->specular[0] = ColorByte(spc.b);
            mv->specular[1] = ColorByte(spc.g);
            mv->specular[2] = ColorByte(spc.r);
            mv->specular[3] = ColorByte(spc.a);
            mv->flags = mesh->positionFlags != nullptr ? mesh->positionFlags[pi] : 0;
            float* uv = reinterpret_cast<float*>(corner + 20);
            // Coordinates follow the 20 fixed bytes, two floats per set, up to the number of sets
            // the material asks for. A set the mesh does not have stays at 0.
            for (int k = 0; k < uvSets; ++k) {
                if (mesh->uvs[k] != nullptr) {
                    uv[k * 2] = mesh->uvs[k][face.uvIndex[k][src]].u;
                    uv[k * 2 + 1] = mesh->uvs[k][face.uvIndex[k][src]].v;
                }
            }
            // Judged after the conversion to a byte, so an alpha of 0.999 becomes 254 and counts
            // as translucent.
            if (mv->diffuse[3] != 255) mm.translucentVertices = 1;
            int found = -1;
            for (int v = heads[pi]; v >= 0; v = keys[v].next) {
                // The integer plan test comes first and spares most of the byte comparisons
                // between plans.
                if (keys[v].planKey == planKey &&
                    std::memcmp(vertices + static_cast<size_t>(v) * stride, corner, stride) == 0) {
                    found = v;
                    break;
                }
            }
            if (found < 0) {
                found = vertexCount++;
                // New vertices go to the front of their position's chain. The space was handed out
                // by Next and is reserved after the loop, so nothing else may take from vb while
                // the loop runs.
                std::memcpy(vertices + static_cast<size_t>(found) * stride, corner, stride);
                keys[found].planKey = planKey;
                keys[found].next = heads[pi];
                heads[pi] = found;
            }
            // MakeTriangleLists builds its indexes from this table, so it must run for the same
            // slot before the next slot overwrites entries and restarts the numbers.
            cornerVertex[t * 3 + c] = found;
        }
    }
    mm.vertexCount = vertexCount;
    vb.Take(static_cast<std::uintptr_t>(vertexCount) * stride);
}

// The vertex bytes of a triangle list in the layout of its type.
void WriteListVertices(MV1TriangleListBase& list, const MV1MeshBase& mm, const MV1FrameBase& frame, Bump& vb) {
    // Goes from the list's vertex numbers to the shared vertex, and from there to the frame's
    // position entry and normal. meshVertexIndexes and the palette have to be complete beforehand.
    const int type = list.type;
    list.vertexData =
        static_cast<std::uint8_t*>(vb.Take(static_cast<std::uintptr_t>(list.vertexCount) * list.vertexSize));
    for (int i = 0; i < list.vertexCount; ++i) {
        const auto* mv = reinterpret_cast<const MV1MeshVertex*>(
            mm.vertices + static_cast<size_t>(list.meshVertexIndexes[i]) * mm.vertexStride);
        const std::uint8_t* pe = frame.positions + static_cast<size_t>(mv->positionIndex) * frame.positionStride;
        Vec3 position;
        std::memcpy(&position, pe, 12);
        const auto* pairs = reinterpret_cast<const MV1PositionWeight*>(pe + 12);
        // A normal index outside the frame's table gives a zero normal instead of a read out of
        // bounds.
        Vec3 n = mv->normalIndex >= 0 && mv->normalIndex < frame.normalCount ? frame.normals[mv->normalIndex].normal
                                                                             : Vec3{0, 0, 0};
        std::uint8_t* out = list.vertexData + static_cast<size_t>(i) * list.vertexSize;
        if (type == 0) {
            MV1ListVertexNormal v{{position.x, position.y, position.z, 1.0f}, {n.x, n.y, n.z, 0.0f}};
            std::memcpy(out, &v, sizeof v);
        } else if (type == 1 || type == 2) {
            int slots = type == 1 ? 4 : 8;
            std::uint8_t bone[8] = {};
            float weight[8] = {};
            int k = 0;
            // The vertex stores places in the list's palette, not bone numbers. With palette {7,
            // 3, 9}, a pair of bone 9 and weight 0.5 is written as bone 2 with weight 0.5. Unused
            // places keep bone 0 and weight 0, so they have no effect.
            for (int q = 0; q < frame.maxBoneWeights && k < slots && pairs[q].bone >= 0; ++q) {
                for (int e = 0; e < list.paletteCount; ++e) {
                    if (list.bonePalette[e] == pairs[q].bone) {
                        bone[k] = static_cast<std::uint8_t>(e);
                        weight[k] = pairs[q].weight;
                        ++k;
                        break;
                    }
                }
            }
            if (type == 1) {
                MV1ListVertexSkin4 v{};
                v.position[0] = position.x;
                v.position[1] = position.y;
                v.position[2] = position.z;
                v.position[3] = 1.0f;
                std::memcpy(v.bone, bone, 4);
                std::memcpy(v.weight, weight, 16);
                v.normal = n;
                std::memcpy(out, &v, sizeof v);
            } else {
                MV1ListVertexSkin8 v{};
                v.position = position;
                std::memcpy(v.bone, bone, 8);
                std::memcpy(v.weight, weight, 32);
                v.normal = n;
                std::memcpy(out, &v, sizeof v);
            }
        } else {
            // Type 3 has no palette: seven floats, 28 bytes, of position and normal are followed
            // by pairs that keep the frame's own bone numbers.
            float head[7] = {position.x, position.y, position.z, 1.0f, n.x, n.y, n.z};
            std::memcpy(out, head, 28);
            auto* pw = reinterpret_cast<MV1PositionWeight*>(out + 28);
            // Number of 8-byte pairs that fit behind the head. Those left over are closed with
            // bone -1, as in the position table.
            int room = (list.vertexSize - 28) / 8;
            int k = 0;
            for (; k < room && k < frame.maxBoneWeights && pairs[k].bone >= 0; ++k) pw[k] = pairs[k];
            for (; k < room; ++k) pw[k] = MV1PositionWeight{-1, 0.0f};
        }
    }
}

// The triangles of slot s and the list's type into the list, from triangle
// first on: those of bone plan l (planned), or in order up to the index
// limit. The list's vertex numbers and indexes; returns the triangle after
// the last one taken.
int CollectListTriangles(const ReadModelMesh* mesh, const MeshWork* w, int s, int l, bool planned, int first,
                         MV1TriangleListBase& list, const MeshScratch& m) {
    // For planned types the whole mesh is searched and triPlan selects the triangles. For types 0
    // and 3 the scan stops at the first triangle that no longer fits and returns it, so the next
    // list goes on there with none lost or repeated.
    int t = first;
    for (; t < mesh->faceCount; ++t) {
        const ReadModelFace& face = mesh->faces[t];
        if (SlotOf(mesh, face) != s) continue;
        int type = w->triType != nullptr ? w->triType[t] : 0;
        if (type != list.type) continue;
        if (planned) {
            if (w->triPlan[t] != l) continue;
        } else if (list.indexCount + 3 >= kMV1ListIndexLimit) {
            break;
        }
        for (int c = 0; c < 3; ++c) {
            int v = m.cornerVertex[t * 3 + c];
            // A vertex gets the next local number the first time the list meets it. Triangles
            // (5,9,2) and (2,9,7) give the vertex numbers {5,9,2,7} and the indexes 0,1,2,2,1,3.
            if (m.localOf[v] < 0) {
                m.localOf[v] = list.vertexCount;
                list.meshVertexIndexes[list.vertexCount++] = v;
            }
            list.indexes[list.indexCount++] = static_cast<std::uint16_t>(m.localOf[v]);
        }
    }
    // Resets just the entries this list touched, so the table is all -1 again for the next list
    // without clearing it over the whole mesh.
    for (int i = 0; i < list.vertexCount; ++i) m.localOf[list.meshVertexIndexes[i]] = -1;
    return t;
}

// The triangle lists of slot s of the mesh: type 0, then 1, 2 and 3, each
// list within the index limit (types 0 and 3) or one per bone plan (types 1
// and 2), with its vertex numbers, indexes and vertex bytes.
void MakeTriangleLists(Converter& cv, const ReadModelMesh* mesh, const MeshWork* w, int s, const SlotPlan& slot,
                       MV1MeshBase& mm, const MV1FrameBase& frame, MV1TriangleListBase*& listCursor,
                       const MeshScratch& m, Bump& vb) {
    MV1ModelBase* base = cv.base;
    // CollectListTriangles expects -1 for vertices not yet numbered, and the scratch still holds
    // values from earlier use.
    for (int v = 0; v < mm.vertexCount; ++v) m.localOf[v] = -1;
    mm.triangleLists = listCursor;
    for (int type = 0; type < 4; ++type) {
        // Must give the same number of lists as the sizing in ConvertMeshes, since listCursor
        // moves through a table laid out for that count.
        int lists = type == 1 || type == 2 ? slot.planCount[type - 1] : ListsOfCount(slot.typeCount[type]);
        int nextTriangle = 0;  // types 0 and 3 take triangles in order
        int remaining = slot.typeCount[type];
        for (int l = 0; l < lists; ++l) {
            MV1TriangleListBase& list = *listCursor++;
            mm.triangleListCount++;
            list.mesh = &mm;
            list.type = type;
            list.maxBoneCount = type == 3 ? slot.maxType3Bones : 0;
            list.vertexSize = ListVertexSize(type, slot.maxType3Bones);
            for (int& b : list.bonePalette) b = -1;
            // Null for types 0 and 3, which have no palette and fill their lists by count.
            const Plan* plan = type == 1 || type == 2 ? &slot.plans[type - 1][l] : nullptr;
            if (plan != nullptr) {
                list.paletteCount = plan->boneCount;
                // Turns the mesh's bone numbers into places in the frame's skin bone list, the
                // same numbers the position table holds. WriteListVertices compares the two.
                for (int i = 0; i < plan->boneCount; ++i) list.bonePalette[i] = w->boneOffset + plan->bones[i];
            }
            // The exact number of triangles the list will get. Its index array is reserved with
            // this size before the triangles are collected, so collecting more would write into
            // the vertex numbers that follow.
            int capacityTriangles = plan != nullptr                     ? plan->triangleCount
                                    : remaining < kMV1ListTriangleLimit ? remaining
                                                                        : kMV1ListTriangleLimit;
            // The list's vertex numbers are made in place too (at most
            // one per corner), after its indexes.
            list.indexes = static_cast<std::uint16_t*>(vb.Take(3u * capacityTriangles * 2));
            list.meshVertexIndexes = static_cast<std::int32_t*>(vb.Next());
            int t = CollectListTriangles(mesh, w, s, l, plan != nullptr, plan != nullptr ? 0 : nextTriangle, list, m);
            if (plan == nullptr) {
                nextTriangle = t;
                remaining -= list.indexCount / 3;
            }
            // Fixes the size of the vertex numbers once they are known. It must come before
            // WriteListVertices, whose own Take would otherwise hand out the same bytes.
            vb.Take(static_cast<std::uintptr_t>(list.vertexCount) * 4);
            WriteListVertices(list, mm, frame, vb);
            base->listVertexCount[type] += list.vertexCount;
            base->listIndexCount[type] += list.indexCount;
            base->listCount[type]++;
            if (type == 3) base->freeSkinVertexBytes += list.vertexCount * list.vertexSize;
        }
    }
}

// The model meshes of a frame (one per source mesh and material slot) with
// their shared vertices, triangle lists and skin bones, and the frame's
// position and normal tables.
int ConvertFrameMeshes(Converter& cv, ReadModelFrame* rf, MV1FrameBase& frame, MV1MeshBase*& meshCursor,
                       MV1TriangleListBase*& listCursor, MV1SkinBoneBase* skinBones, int& skinBoneUsed, Bump& vb) {
    MV1ModelBase* base = cv.base;
    // Comes before the mesh loop because the vertices of each mesh need their frame-wide offsets
    // and the frame's tables.
    LayOutFrameTables(cv, rf, frame, vb);
    frame.meshes = meshCursor;
    const MeshScratch scratch = ScratchOf(cv);
    bool haveBounds = false;
    for (ReadModelMesh* mesh = rf->firstMesh; mesh != nullptr; mesh = mesh->nextInFrame) {
        MeshWork* w = WorkOf(cv, mesh);
        if (w == nullptr || w->slots == nullptr) continue;
        CopyMeshPositions(mesh, w, frame, haveBounds);
        // Stops the conversion on a bone without a frame. What was built so far is released by
        // ReadModelToModelBase.
        if (MakeMeshSkinBones(cv, rf, mesh, w, frame, skinBones, skinBoneUsed) < 0) return -1;
        // One model mesh per material slot.
        w->firstModelMesh = meshCursor;
        // The model meshes of one source mesh lie next to each other in slot order, so
        // firstModelMesh + s finds that of slot s. A slot with no triangles still gets its mesh,
        // which keeps this addressing valid.
        for (int s = 0; s < w->slotCount; ++s) {
            SlotPlan& slot = w->slots[s];
            MV1MeshBase& mm = *meshCursor++;
            ReadModelMaterial* rmat = s < mesh->materialCount ? mesh->materials[s] : nullptr;
            mm.frame = &frame;
            // The material is found by its index, so the index of a source material must equal its
            // place in the list that CopyMaterials walks.
            mm.material = rmat != nullptr && rmat->index >= 0 && rmat->index < base->materialCount
                              ? &base->materials[rmat->index]
                              : nullptr;
            mm.uvSetCount = UvSetsOf(rmat);
            mm.vertexStride = MV1MeshVertexSize(mm.uvSetCount);
            mm.visible = 1;
            mm.backCulling = 1;
            mm.shapeTarget = mesh->hasShapes ? 1 : 0;
            mm.triangleCount = slot.typeCount[0] + slot.typeCount[1] + slot.typeCount[2] + slot.typeCount[3];
            // Shared vertices come first: the lists are built from cornerVertex and read the
            // vertex records that this call writes.
            MakeSharedVertices(cv, mesh, w, s, rmat, mm, scratch, vb);
            MakeTriangleLists(cv, mesh, w, s, slot, mm, frame, listCursor, scratch, vb);
            frame.meshCount++;
            base->triangleCount += mm.triangleCount;
        }
    }
    frame.hasBounds = haveBounds ? 1 : 0;
    base->positionCount += frame.positionCount;
    base->normalCount += frame.normalCount;
    return 0;
}

// ================================================================ skin bones
int MergeSkinBones(MV1ModelBase* base, int records, MV1SkinBoneUse* useTable) {
    // Folds skin bones with the same bone frame and the same offset matrix into one, renumbers the
    // frames' lists, and then builds for each bone the places that use it. The buffer holds two
    // tables of 4 bytes per record, order and newIndex.
    auto* buffer = static_cast<std::int32_t*>(MEM_ALLOC(records * 8 + 8));
    if (buffer == nullptr)
        return Error(
            "Model Optimize Error : "
            "スキニングメッシュ情報最適化処理で使用するテンポラリバッファの確保に失敗しました\n");
    std::int32_t* order = buffer;  // records in bone frame order
    std::int32_t* newIndex = buffer + records;
    MV1SkinBoneBase* bones = base->skinBones;
    // Stable order by bone frame.
    int n = 0;
    // One pass over the records per frame keeps records of the same frame in their original order.
    // MakeMeshSkinBones let through frame numbers in range only, so each record is found once.
    for (int f = 0; f < base->frameCount; ++f)
        for (int r = 0; r < records; ++r)
            if (bones[r].boneFrame == f) order[n++] = r;
    int unique = 0;
    auto* moved = static_cast<MV1SkinBoneBase*>(MEM_ALLOC(static_cast<int>(sizeof(MV1SkinBoneBase)) * records + 16));
    if (moved == nullptr) {
        MemFree(buffer);
        return Error(
            "Model Optimize Error : "
            "スキニングメッシュ情報最適化処理で使用するテンポラリバッファの確保に失敗しました\n");
    }
    for (int i = 0; i < n; ++i) {
        const MV1SkinBoneBase& b = bones[order[i]];
        int same = -1;
        // Records arrive grouped by frame, so the kept ones of the current frame are at the end of
        // moved, and the search ends at the first that belongs to another frame.
        for (int u = unique - 1; u >= 0 && moved[u].boneFrame == b.boneFrame; --u) {
            bool equal = true;
            for (int row = 0; row < 4 && equal; ++row)
                equal = std::memcmp(moved[u].offsetMatrix.m[row], b.offsetMatrix.m[row], 12) == 0;
            if (equal) same = u;
        }
        if (same >= 0) {
            newIndex[order[i]] = same;
            moved[same].positionCount += b.positionCount;
        } else {
            newIndex[order[i]] = unique;
            moved[unique++] = b;
        }
    }
    std::memcpy(bones, moved, sizeof(MV1SkinBoneBase) * unique);
    MemFree(moved);
    base->skinBoneCount = unique;
    for (int f = 0; f < base->frameCount; ++f) {
        MV1FrameBase& frame = base->frames[f];
        // Palettes and weight pairs hold places in this list, so they remain correct without being
        // touched.
        for (int i = 0; i < frame.skinBoneCount; ++i) frame.skinBones[i] = newIndex[frame.skinBones[i]];
    }
    // Uses: the frames whose positions each bone moves, grouped per bone.
    for (int u = 0; u < unique; ++u) bones[u].useCount = 0;
    for (int f = 0; f < base->frameCount; ++f)
        for (int i = 0; i < base->frames[f].skinBoneCount; ++i) bones[base->frames[f].skinBones[i]].useCount++;
    MV1SkinBoneUse* cursor = useTable;
    // useCount holds the number of uses at first. It is turned into each bone's start in the
    // shared table, then cleared and counted up again as the write position in the loop below,
    // where it reaches the same number.
    for (int u = 0; u < unique; ++u) {
        bones[u].uses = cursor;
        cursor += bones[u].useCount;
        bones[u].useCount = 0;
    }
    for (int f = 0; f < base->frameCount; ++f) {
        for (int i = 0; i < base->frames[f].skinBoneCount; ++i) {
            MV1SkinBoneBase& b = bones[base->frames[f].skinBones[i]];
            // Frame and place within that frame's list. The table has room for one entry per
            // original record, which is the sum of the frames' counts.
            b.uses[b.useCount++] = MV1SkinBoneUse{f, i};
        }
    }
    for (int f = 0; f < base->frameCount; ++f) {
        base->frames[f].useSkinBoneCount = 0;
        base->frames[f].firstUseSkinBone = -1;
    }
    // Because the bones are sorted by bone frame, those that follow one frame lie next to each
    // other, and a first index with a count describes them.
    for (int u = 0; u < unique; ++u) {
        MV1FrameBase& bf = base->frames[bones[u].boneFrame];
        if (bf.useSkinBoneCount++ == 0) bf.firstUseSkinBone = u;
    }
    MemFree(buffer);
    return 0;
}

// ================================================================ the vertex data block
template <typename T>
void Relocate(T*& p, const std::uint8_t* from, std::uint8_t* to) {
    // Keeps the pointer's distance from the start of its block and applies it to the new one. Null
    // stays null.
    if (p != nullptr) p = reinterpret_cast<T*>(to + (reinterpret_cast<std::uint8_t*>(p) - from));
}

void RelocateVertexData(MV1ModelBase* base, const std::uint8_t* from, std::uint8_t* to) {
    // Covers the pointers into the vertex data: two per frame, one per mesh, three per list and
    // one per shape mesh. A new table placed in that block needs its line here, or it would go on
    // pointing into the temporary buffer after that is freed.
    for (int f = 0; f < base->frameCount; ++f) {
        Relocate(base->frames[f].positions, from, to);
        Relocate(base->frames[f].normals, from, to);
    }
    for (int m = 0; m < base->meshCount; ++m) Relocate(base->meshes[m].vertices, from, to);
    for (int l = 0; l < base->triangleListCount; ++l) {
        MV1TriangleListBase& list = base->triangleLists[l];
        Relocate(list.meshVertexIndexes, from, to);
        Relocate(list.indexes, from, to);
        Relocate(list.vertexData, from, to);
        // The same place once more as a distance from the start of the block, valid wherever the
        // block lies.
        list.vertexDataOffset = list.vertexData - to;
    }
    for (int s = 0; s < base->shapeCount; ++s)
        for (int m = 0; m < base->shapes[s].meshCount; ++m) Relocate(base->shapes[s].meshes[m].vertices, from, to);
}

// ================================================================ the whole conversion
// Per position of each shape's target mesh, the shape's last vertex there.
int BuildShapeTables(Converter& cv) {
    // Runs before the mesh pass, because setting hasShapes is what keeps a target mesh's positions
    // from being merged and renumbered.
    ReadModel* rm = cv.rm;
    for (ReadModelShape* shape = rm->firstShape; shape != nullptr; shape = shape->next) {
        ReadModelMesh* mesh = shape->mesh;
        if (mesh == nullptr) continue;
        mesh->hasShapes = 1;
        shape->positionTable = static_cast<std::int32_t*>(MemListAlloc(mesh->positionCount * 4 + 4, &rm->allocations));
        if (shape->positionTable == nullptr)
            return Error("Read Model Convert Error : シェイプ対象頂点テーブル用メモリの確保に失敗しました\n");
        // A value of -1 marks a position the shape does not move. If a shape lists a position more
        // than once, the later entry overwrites the earlier one, and SizeShapeVertices and
        // BuildShapes follow that choice.
        for (int i = 0; i < mesh->positionCount; ++i) shape->positionTable[i] = -1;
        for (int u = 0; u < shape->vertexCount; ++u) {
            std::uint32_t p = shape->vertices[u].positionIndex;
            if (p < static_cast<std::uint32_t>(mesh->positionCount)) shape->positionTable[p] = u;
        }
    }
    return 0;
}

// The mesh workspaces (by mesh index), the mesh pass and the frame totals.
int PlanMeshes(Converter& cv) {
    ReadModel* rm = cv.rm;
    // The workspace is addressed by mesh index, so it needs the highest index plus one and not the
    // number of meshes; gaps leave zeroed entries.
    for (ReadModelMesh* mesh = rm->firstMesh; mesh != nullptr; mesh = mesh->next)
        cv.workCount = mesh->index + 1 > cv.workCount ? mesh->index + 1 : cv.workCount;
    cv.work = static_cast<MeshWork*>(MEM_ALLOC_ZERO(static_cast<int>(sizeof(MeshWork)) * (cv.workCount + 1)));
    if (cv.work == nullptr)
        return Error("Read Model Convert Error : マテリアル毎のポリゴンデータを格納するメモリの確保に失敗しました\n");
    if (ConvertMeshes(cv) < 0) return -1;
    CountFrameTotals(cv);
    return 0;
}

// The layout of the base block: the strings, the tables and the key data.
// The base's own three names are always written (an empty text stands in).
int LayOutBase(Converter& cv) {
    // Sizes have to match what the copying functions write later. A text stored by PutString, a
    // key array or a table that is not counted here would overrun the piece that follows it.
    ReadModel* rm = cv.rm;
    BaseLayout& l = cv.layout;
    int stringBytes = StringBytes(rm->name != nullptr ? rm->name : "") +
                      StringBytes(rm->filePath != nullptr ? rm->filePath : "") +
                      StringBytes(cv.hasDirectory ? cv.directory : "");
    for (ReadModelFrame* f = rm->firstFrame; f != nullptr; f = f->next) stringBytes += StringBytes(f->name);
    for (ReadModelMaterial* m = rm->firstMaterial; m != nullptr; m = m->next) {
        stringBytes += StringBytes(m->name);
        cv.layerCount += m->diffuseTextureCount + m->specularTextureCount + m->normalTextureCount;
    }
    for (ReadModelTexture* t = rm->firstTexture; t != nullptr; t = t->next)
        stringBytes += StringBytes(t->name) + StringBytes(t->colorFilePath) + StringBytes(t->alphaFilePath);
    for (ReadModelShape* s = rm->firstShape; s != nullptr; s = s->next) stringBytes += StringBytes(s->name);
    for (ReadModelAnimSet* a = rm->firstAnimSet; a != nullptr; a = a->next) stringBytes += StringBytes(a->name);
    int animCount = 0, keySetCount = 0;
    std::uintptr_t keyBytes = 0;
    for (ReadModelAnimSet* set = rm->firstAnimSet; set != nullptr; set = set->next) {
        for (ReadModelAnim* a = set->firstAnim; a != nullptr; a = a->nextInSet) {
            ++animCount;
            for (ReadModelAnimKeySet* k = a->firstKeySet; k != nullptr; k = k->nextInAnim) {
                ++keySetCount;
                // Values and times are rounded up to 16 separately, just as CopyAnimations
                // advances its pointer. Rounding the sum alone could come out smaller.
                keyBytes += Align16(static_cast<std::uintptr_t>(k->keyCount) * ReadModelKeyValueSize(k->kind));
                if (k->explicitTimes) keyBytes += Align16(static_cast<std::uintptr_t>(k->keyCount) * 4);
            }
        }
    }
    int shapeCount = 0;
    // Counted through the frames' own shape lists, the way BuildShapes walks them, and not through
    // the model's list.
    for (ReadModelFrame* f = rm->firstFrame; f != nullptr; f = f->next) shapeCount += f->shapeCount;

    std::uintptr_t at = Align16(sizeof(MV1ModelBase));
    auto take = [&at](std::uintptr_t bytes) {
        std::uintptr_t here = at;
        at = Align16(at + bytes);
        return here;
    };
    l.strings = take(static_cast<std::uintptr_t>(stringBytes));
    l.frames = take(sizeof(MV1FrameBase) * rm->frameCount);
    l.frameBones = take(4u * cv.skinBoneRecords);
    l.materials = take(sizeof(MV1MaterialBase) * rm->materialCount);
    l.layers = take(sizeof(MV1MaterialLayer) * cv.layerCount);
    l.textures = take(sizeof(MV1TextureBase) * rm->textureCount);
    l.meshes = take(sizeof(MV1MeshBase) * cv.modelMeshCount);
    l.lists = take(sizeof(MV1TriangleListBase) * cv.listCount);
    l.skinBones = take(sizeof(MV1SkinBoneBase) * cv.skinBoneRecords);
    l.skinUses = take(sizeof(MV1SkinBoneUse) * cv.skinBoneRecords);
    l.shapes = take(sizeof(MV1ShapeBase) * shapeCount);
    l.shapeMeshes = take(sizeof(MV1ShapeMeshBase) * cv.shapeMeshCount);
    l.animSets = take(sizeof(MV1AnimSetBase) * rm->animSetCount);
    l.anims = take(sizeof(MV1AnimBase) * animCount);
    l.keySets = take(sizeof(MV1AnimKeySetBase) * keySetCount);
    l.keyData = take(keyBytes);
    l.bytes = at;
    l.stringBytes = stringBytes;
    l.animCount = animCount;
    l.keySetCount = keySetCount;
    l.shapeCount = shapeCount;
    // The block size is stored as a signed 32-bit number and passed to the allocator as an int, so
    // a larger layout is refused before anything is allocated.
    if (at > 0x7FFFFFF0 || cv.vertexBytes > 0x7FFFFFF0)
        return Error("Read Model Convert Error : モデル基本データ保存用のメモリの確保に失敗しました\n");
    return 0;
}

// The place of a table in the base block.
std::uint8_t* BlockAt(Converter& cv, std::uintptr_t offset) {
    return reinterpret_cast<std::uint8_t*>(cv.base) + offset;
}

// The base block and the conversion's scratch, entered under a new base
// handle, its tables pointed into the block.
int AllocateBase(Converter& cv) {
    ReadModel* rm = cv.rm;
    const BaseLayout& l = cv.layout;
    // The handle goes into cv at once, so that a failure in any later step lets
    // ReadModelToModelBase delete it.
    cv.handle = MV1AddModelBase();
    if (cv.handle < 0) return Error("Read Model Convert Error : モデル基本データハンドルの取得に失敗しました\n");
    // Zeroed memory is part of the contract: counters such as vertexCount and meshCount, sibling
    // links and missing keys are not set elsewhere before they are used.
    auto* block = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(l.bytes)));
    if (block == nullptr)
        return Error("Read Model Convert Error : モデル基本データ保存用のメモリの確保に失敗しました\n");
    cv.base = reinterpret_cast<MV1ModelBase*>(block);
    MV1ModelBase* base = cv.base;
    long long tempBytes =
        static_cast<long long>(cv.maxPositions) * 4 + static_cast<long long>(cv.maxTriangles) * 48 + 16;
    cv.temp = tempBytes < INT_MAX ? static_cast<std::uint8_t*>(MEM_ALLOC(static_cast<int>(tempBytes))) : nullptr;
    if (cv.temp == nullptr) {
        // The block is not yet entered under the handle, so it is freed here, and the pointer is
        // cleared to keep the caller from freeing it again.
        MemFree(block);
        cv.base = nullptr;
        return Error(
            "Read Model Convert Error : モデル基本データ構築に使用するテンポラリバッファの確保に失敗しました\n");
    }
    base->blockSize = static_cast<std::int32_t>(l.bytes);
    for (auto& g : base->deviceBuffers) g = nullptr;
    MV1EnterModelBase(cv.handle, base);

    // The string area has to be set up before the first PutString, which writes through these
    // fields.
    base->stringArea = reinterpret_cast<char*>(block + l.strings);
    base->stringAreaSize = l.stringBytes;
    base->name = PutString(base, rm->name != nullptr ? rm->name : "");
    base->filePath = PutString(base, rm->filePath != nullptr ? rm->filePath : "");
    base->directory = PutString(base, cv.hasDirectory ? cv.directory : "");
    base->frames = reinterpret_cast<MV1FrameBase*>(block + l.frames);
    base->frameCount = rm->frameCount;
    base->materials = reinterpret_cast<MV1MaterialBase*>(block + l.materials);
    base->materialCount = rm->materialCount;
    base->textures = reinterpret_cast<MV1TextureBase*>(block + l.textures);
    base->textureCount = rm->textureCount;
    // Marks the textures as having no graphic yet. If CopyTextures stops halfway, those it did not
    // reach still hold -1 and not 0.
    for (int i = 0; i < base->textureCount; ++i) base->textures[i].graphHandle = -1;
    base->meshes = reinterpret_cast<MV1MeshBase*>(block + l.meshes);
    base->meshCount = cv.modelMeshCount;
    base->triangleLists = reinterpret_cast<MV1TriangleListBase*>(block + l.lists);
    base->triangleListCount = cv.listCount;
    base->skinBones = reinterpret_cast<MV1SkinBoneBase*>(block + l.skinBones);
    base->shapes = reinterpret_cast<MV1ShapeBase*>(block + l.shapes);
    base->shapeCount = l.shapeCount;
    base->animSets = reinterpret_cast<MV1AnimSetBase*>(block + l.animSets);
    base->animSetCount = rm->animSetCount;
    base->anims = reinterpret_cast<MV1AnimBase*>(block + l.anims);
    base->animCount = l.animCount;
    base->keySets = reinterpret_cast<MV1AnimKeySetBase*>(block + l.keySets);
    base->keySetCount = l.keySetCount;
    return 0;
}

// Animation sets, animations and key sets, with their key arrays.
void CopyAnimations(Converter& cv) {
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    // One pointer runs through the key data of the model's sets, and its steps must equal those
    // counted in LayOutBase.
    std::uint8_t* keyData = BlockAt(cv, cv.layout.keyData);
    int ai = 0, ki = 0, si = 0;
    for (ReadModelAnimSet* set = rm->firstAnimSet; set != nullptr; set = set->next, ++si) {
        MV1AnimSetBase& bs = base->animSets[si];
        bs.name = PutString(base, set->name);
        bs.index = si;
        bs.startTime = set->startTime;
        bs.length = set->length;
        bs.option = set->option;
        bs.keepVectorKeys = set->keepVectorKeys;
        // Animations of a set, and key sets of an animation, lie next to each other in their
        // tables, so a first pointer and a count describe them. This holds because the three loops
        // are nested in table order.
        bs.anims = &base->anims[ai];
        for (ReadModelAnim* a = set->firstAnim; a != nullptr; a = a->nextInSet) {
            MV1AnimBase& ba = base->anims[ai++];
            bs.animCount++;
            ba.animSet = &bs;
            ba.targetFrameIndex = a->targetFrameIndex;
            // The number is kept as read, while the pointer is null when no frame of the model has
            // that number.
            ba.targetFrame = a->targetFrameIndex >= 0 && a->targetFrameIndex < base->frameCount
                                 ? &base->frames[a->targetFrameIndex]
                                 : nullptr;
            ba.length = a->length;
            ba.rotationOption = a->rotationOption;
            ba.keySets = &base->keySets[ki];
            for (ReadModelAnimKeySet* k = a->firstKeySet; k != nullptr; k = k->nextInAnim) {
                MV1AnimKeySetBase& bk = base->keySets[ki++];
                ba.keySetCount++;
                bk.kind = k->kind;
                bk.type = k->type;
                bk.explicitTimes = k->explicitTimes;
                bk.targetIndex = k->targetIndex;
                bk.length = k->length;
                bk.keyCount = k->keyCount;
                bk.timeStep = k->timeStep;
                size_t valueBytes = static_cast<size_t>(k->keyCount) * ReadModelKeyValueSize(k->kind);
                bk.values = keyData;
                // Without source values the keys stay zero, as the block was cleared when it was
                // allocated.
                if (k->values != nullptr) std::memcpy(keyData, k->values, valueBytes);
                keyData += Align16(valueBytes);
                if (k->explicitTimes) {
                    bk.times = reinterpret_cast<float*>(keyData);
                    if (k->times != nullptr) std::memcpy(keyData, k->times, static_cast<size_t>(k->keyCount) * 4);
                    keyData += Align16(static_cast<size_t>(k->keyCount) * 4);
                    // With explicit times the start is the first key's time, or 0 without keys.
                    // Otherwise the start read from the source is used together with timeStep.
                    bk.startTime = k->keyCount > 0 && k->times != nullptr ? k->times[0] : 0.0f;
                } else {
                    bk.startTime = k->startTime;
                }
            }
        }
    }
}

// Textures, each loaded through the graphics hook.
int CopyTextures(Converter& cv) {
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    // Textures are stored in list order while materials refer to them by index, so the two must
    // agree in the source model.
    int i = 0;
    for (ReadModelTexture* t = rm->firstTexture; t != nullptr; t = t->next, ++i) {
        MV1TextureBase& bt = base->textures[i];
        bt.name = PutString(base, t->name);
        bt.colorFilePath = PutString(base, t->colorFilePath);
        bt.alphaFilePath = PutString(base, t->alphaFilePath);
        bt.addressU = t->addressU;
        bt.addressV = t->addressV;
        bt.filter = t->filter;
        bt.bumpMap = t->bumpMap;
        bt.bumpScale = t->bumpScale;
        bt.reserved = t->reserved;
        bt.rotate180 = t->rotate180;
        bt.graphHandle = -1;
        // Without a directory both paths are passed as null. A texture that fails to load ends the
        // whole conversion instead of leaving the model without it.
        if (MV1LoadTextureGraphic(&bt, cv.hasDirectory ? cv.directory : nullptr,
                                  cv.hasDirectory ? cv.directoryW : nullptr, cv.fileFunctions) < 0) {
            LogPrintf("Read Model Convert Error : テクスチャ %s の読み込みに失敗しました\n",
                      t->name != nullptr ? t->name : "");
            return -1;
        }
    }
    return 0;
}

// Materials with their texture layers.
void CopyMaterials(Converter& cv) {
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    auto* layers = reinterpret_cast<MV1MaterialLayer*>(BlockAt(cv, cv.layout.layers));
    auto textureIndex = [](const ReadModelTexture* t) { return t != nullptr ? t->index : -1; };
    // Writes the layers of one kind and moves the shared cursor on, so a material's diffuse,
    // specular and normal layers follow one another in the table. The start is returned even when
    // the count is 0, so readers must go by the count.
    auto putLayers = [&](int count, ReadModelTexture* const* src, MV1MaterialLayer*& out) {
        out = layers;
        for (int k = 0; k < count; ++k) {
            layers->texture = textureIndex(src[k]);
            layers->reserved = src[k] != nullptr ? src[k]->reserved : 0;
            ++layers;
        }
    };
    int i = 0;
    for (ReadModelMaterial* m = rm->firstMaterial; m != nullptr; m = m->next, ++i) {
        MV1MaterialBase& bm = base->materials[i];
        bm.name = PutString(base, m->name);
        bm.type = m->type;
        bm.ambient = m->ambient;
        bm.diffuse = m->diffuse;
        bm.specular = m->specular;
        bm.emissive = m->emissive;
        bm.power = m->power;
        bm.blendMode = m->blendMode;
        bm.blendParam = m->blendParam;
        bm.diffuseLayerCount = m->diffuseTextureCount;
        putLayers(m->diffuseTextureCount, m->diffuseTextures, bm.diffuseLayers);
        bm.specularLayerCount = m->specularTextureCount;
        putLayers(m->specularTextureCount, m->specularTextures, bm.specularLayers);
        bm.normalLayerCount = m->normalTextureCount;
        putLayers(m->normalTextureCount, m->normalTextures, bm.normalLayers);
        // A ramp given as a texture is stored by its index; without one, the number from the
        // source is taken as it is.
        bm.diffuseRampTexture = m->diffuseRampTexture != nullptr ? m->diffuseRampTexture->index : m->diffuseRampIndex;
        bm.specularRampTexture =
            m->specularRampTexture != nullptr ? m->specularRampTexture->index : m->specularRampIndex;
        bm.diffuseRampBlend = m->diffuseRampBlend;
        bm.specularRampBlend = m->specularRampBlend;
        bm.outlineWidth = m->outlineWidth;
        bm.outlineDotWidth = m->outlineDotWidth;
        std::memcpy(bm.outlineColor, m->outlineColor, sizeof bm.outlineColor);
    }
}

// Frames with their meshes, in list order (parents first), and the merged
// skin bones.
int BuildFrames(Converter& cv, Bump& vb) {
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    auto* frameBones = reinterpret_cast<std::int32_t*>(BlockAt(cv, cv.layout.frameBones));
    auto* uses = reinterpret_cast<MV1SkinBoneUse*>(BlockAt(cv, cv.layout.skinUses));
    // These cursors run through the whole model. Frames take their meshes, lists and bones one
    // after the other, so each frame's share is one unbroken run.
    MV1MeshBase* meshCursor = base->meshes;
    MV1TriangleListBase* listCursor = base->triangleLists;
    int skinUsed = 0;
    for (ReadModelFrame* rf = rm->firstFrame; rf != nullptr; rf = rf->next) {
        MV1FrameBase& frame = base->frames[rf->index];
        frame.index = rf->index;
        frame.name = PutString(base, rf->name);
        frame.smoothingAngle = rf->smoothingAngle;
        frame.smoothingAngleSet = rm->frameSmoothingAngles;
        frame.visible = rf->visible;
        frame.maxBoneWeights = rf->maxBoneWeights;
        // Must be set before ConvertFrameMeshes, which uses the stride both to reserve and to
        // address the positions. It is the same formula that sized the table.
        frame.positionStride = 8 * rf->maxBoneWeights + 12;
        frame.totalMeshCount = rf->totalMeshCount;
        frame.totalChildCount = rf->totalChildCount;
        frame.firstUseSkinBone = -1;
        DeriveParts(rf, frame);
        // Frames are appended behind the last child, so siblings keep the order of the list. The
        // parent has to come earlier in the list, since the links rest on what its record already
        // holds.
        if (rf->parent != nullptr) {
            MV1FrameBase& parent = base->frames[rf->parent->index];
            frame.parent = &parent;
            frame.prevSibling = parent.lastChild;
            if (parent.lastChild != nullptr) parent.lastChild->nextSibling = &frame;
            else parent.firstChild = &frame;
            parent.lastChild = &frame;
        } else {
            frame.prevSibling = base->lastRootFrame;
            if (base->lastRootFrame != nullptr) base->lastRootFrame->nextSibling = &frame;
            else base->firstRootFrame = &frame;
            base->lastRootFrame = &frame;
            base->rootFrameCount++;
        }
        rf->modelFrame = &frame;
        // The frame's list starts where the previous one ended. The difference in skinUsed after
        // the call is the number of entries this frame filled.
        frame.skinBones = frameBones;
        int before = skinUsed;
        if (ConvertFrameMeshes(cv, rf, frame, meshCursor, listCursor, base->skinBones, skinUsed, vb) < 0) return -1;
        frameBones += skinUsed - before;
    }
    base->skinBoneCount = skinUsed;
    // Merging has to wait for the last frame, because equal bones may come from different frames.
    if (skinUsed > 0 && MergeSkinBones(base, skinUsed, uses) < 0) return -1;
    return 0;
}

// Shapes, frame by frame: the model vertices each one moves.
void BuildShapes(Converter& cv, Bump& vb) {
    // Runs after BuildFrames, since it reads the finished model vertices, firstModelMesh and
    // positionOffset. Several model vertices may come from one position, and each of them gets its
    // own shape entry.
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    auto* shapeMeshes = reinterpret_cast<MV1ShapeMeshBase*>(BlockAt(cv, cv.layout.shapeMeshes));
    int si = 0;
    for (ReadModelFrame* rf = rm->firstFrame; rf != nullptr; rf = rf->next) {
        MV1FrameBase& frame = base->frames[rf->index];
        frame.shapes = &base->shapes[si];
        for (ReadModelShape* shape = rf->firstShape; shape != nullptr; shape = shape->nextInFrame) {
            MV1ShapeBase& bs = base->shapes[si++];
            frame.shapeCount++;
            bs.name = PutString(base, shape->name);
            bs.frame = &frame;
            bs.meshes = shapeMeshes;
            MeshWork* w = shape->mesh != nullptr ? WorkOf(cv, shape->mesh) : nullptr;
            // A shape without a converted target keeps its name and frame but has no meshes.
            if (w == nullptr || w->firstModelMesh == nullptr) continue;
            base->hasShapes = 1;
            for (int s = 0; s < w->slotCount; ++s) {
                MV1ShapeMeshBase& sm = *shapeMeshes++;
                bs.meshCount++;
                sm.mesh = w->firstModelMesh + s;
                // Filled in place, then kept as far as it was filled.
                sm.vertices = static_cast<MV1ShapeVertexBase*>(vb.Next());
                for (int v = 0; v < sm.mesh->vertexCount; ++v) {
                    const auto* mv = reinterpret_cast<const MV1MeshVertex*>(
                        sm.mesh->vertices + static_cast<size_t>(v) * sm.mesh->vertexStride);
                    // Turns the frame-wide position back into the target mesh's own number, which
                    // is how positionTable is addressed.
                    int p = mv->positionIndex - w->positionOffset;
                    if (p < 0 || p >= shape->mesh->positionCount || shape->positionTable[p] < 0) continue;
                    const ReadModelShapeVertex& src = shape->vertices[shape->positionTable[p]];
                    MV1ShapeVertexBase& dst = sm.vertices[sm.vertexCount++];
                    dst.vertex = v;
                    dst.position = src.position;
                    dst.normal = shape->hasNormals ? src.normal : Vec3{0, 0, 0};
                }
                vb.Take(static_cast<std::uintptr_t>(sm.vertexCount) * sizeof(MV1ShapeVertexBase));
            }
        }
    }
}

// The vertex data block of exactly the size used, the culling of translucent
// meshes where the reader asks for it, and the frame matrices.
int FinishBase(Converter& cv, const Bump& vb) {
    ReadModel* rm = cv.rm;
    MV1ModelBase* base = cv.base;
    // An empty model still gets a small block, so that a null pointer here means failure.
    base->vertexData = MEM_ALLOC(static_cast<int>(vb.used > 0 ? vb.used : 16));
    if (base->vertexData == nullptr)
        return Error("Read Model Convert Error : 頂点座標と頂点法線を格納するメモリ領域の確保に失敗しました\n");
    base->vertexDataSize = static_cast<std::int32_t>(vb.used);
    std::memcpy(base->vertexData, cv.vertexTemp, vb.used);
    // Until this call the tables still point into vertexTemp, so it has to come before that buffer
    // is freed.
    RelocateVertexData(base, cv.vertexTemp, static_cast<std::uint8_t*>(base->vertexData));
    MemFree(cv.vertexTemp);
    cv.vertexTemp = nullptr;

    // Judged by the material's diffuse alpha alone, not by vertex colours or textures.
    // CopyMaterials must have run by then.
    if (rm->doubleSidedTranslucent) {
        for (int m = 0; m < base->meshCount; ++m)
            if (base->meshes[m].material != nullptr && base->meshes[m].material->diffuse.a < 1.0f)
                base->meshes[m].backCulling = 0;
    }
    // Comes last, when the frames have their transform parts and their links to parents and
    // siblings.
    MV1SetupFrameMatrices(base);
    return 0;
}

int Convert(Converter& cv) {
    // The evaluation order of this chain is the order of dependence: the shape tables mark meshes
    // for the mesh pass, that pass yields the totals, the layout turns them into offsets, and only
    // then is the block allocated. The first failure skips the rest.
    if (BuildShapeTables(cv) < 0 || PlanMeshes(cv) < 0 || LayOutBase(cv) < 0 || AllocateBase(cv) < 0) return -1;
    CopyAnimations(cv);
    if (CopyTextures(cv) < 0) return -1;
    CopyMaterials(cv);
    // The upper bound collected by the mesh pass plus a small margin. The buffer is zeroed because
    // the counts and records built in it are filled only in part.
    std::uintptr_t vertexBytes = cv.vertexBytes + 64;
    cv.vertexTemp = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(vertexBytes)));
    if (cv.vertexTemp == nullptr)
        return Error("Read Model Convert Error : 頂点座標と頂点法線を一時的に格納するメモリ領域の確保に失敗しました\n");
    Bump vb{cv.vertexTemp, 0};
    if (BuildFrames(cv, vb) < 0) return -1;
    BuildShapes(cv, vb);
    return FinishBase(cv, vb);
}

}  // namespace

// ================================================================ frame transform parts
void MV1DeriveFrameParts(const Mat4& local, Vec3* translation, Vec3* scale, Vec3* rotation, std::int32_t* order) {
    // A zero translation leaves the caller's value in place, so the output must be initialised
    // before the call. The same holds for rotation, order and scale, each written only when the
    // matrix shows one.
    if (local.m[3][0] != 0.0f || local.m[3][1] != 0.0f || local.m[3][2] != 0.0f)
        *translation = Vec3{local.m[3][0], local.m[3][1], local.m[3][2]};
    Mat4 rows = IdentityMat4;
    for (int r = 0; r < 3; ++r) {
        float len =
            std::sqrt(local.m[r][0] * local.m[r][0] + local.m[r][1] * local.m[r][1] + local.m[r][2] * local.m[r][2]);
        // Dividing each row by its length removes the scale and leaves the rotation. A row of zero
        // length is kept as it is, to avoid dividing by zero.
        for (int c = 0; c < 3; ++c) rows.m[r][c] = len > 0.0f ? local.m[r][c] / len : local.m[r][c];
    }
    bool identity = true;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            if (rows.m[r][c] != (r == c ? 1.0f : 0.0f)) identity = false;
    Vec3 diag;
    if (identity) {
        // Without rotation the scale can be read from the diagonal. A matrix with 2, 2, 2 there
        // has rows of length 2, becomes the identity and gives the scale (2, 2, 2).
        diag = Vec3{local.m[0][0], local.m[1][1], local.m[2][2]};
    } else {
        // Order of the attempts, by rotation order number. The first whose angles rebuild the
        // matrix wins, so this sequence decides which one is reported when several would do.
        static const int kOrders[6] = {0, 1, 3, 2, 4, 5};
        Vec3 chosen{0, 0, 0};
        int chosenOrder = -1;
        for (int order : kOrders) {
            Vec3 a{0, 0, 0};
            switch (order) {
            case 0: ExtractRotateXYZAngles(&rows, &a.x, &a.y, &a.z); break;
            case 1: ExtractRotateXZYAngles(&rows, &a.x, &a.y, &a.z); break;
            case 2: ExtractRotateYZXAngles(&rows, &a.x, &a.y, &a.z); break;
            case 3: ExtractRotateYXZAngles(&rows, &a.x, &a.y, &a.z); break;
            case 4: ExtractRotateZXYAngles(&rows, &a.x, &a.y, &a.z); break;
            default: ExtractRotateZYXAngles(&rows, &a.x, &a.y, &a.z); break;
            }
            // The angles of order 0, the first one tried, are kept as the fallback in case no
            // order rebuilds the matrix closely enough.
            if (order == 0) chosen = a;
            // Angles are judged by building the matrix again and comparing its nine elements with
            // a tolerance of 0.00001.
            Mat4 rebuilt = MV1RotationMatrix(order, a);
            bool match = true;
            for (int r = 0; r < 3 && match; ++r)
                for (int c = 0; c < 3 && match; ++c)
                    if (std::fabs(rebuilt.m[r][c] - rows.m[r][c]) > 0.00001f) match = false;
            if (match) {
                chosen = a;
                chosenOrder = order;
                break;
            }
        }
        if (chosenOrder < 0) chosenOrder = 0;
        *rotation = chosen;
        *order = chosenOrder;
        // Each row of the matrix is a rotation row times its scale, so multiplying by the inverse
        // rotation on the right leaves the scale on the diagonal.
        Mat4 product = Mat4Mul(local, Mat4Inverse(MV1RotationMatrix(chosenOrder, chosen)));
        diag = Vec3{product.m[0][0], product.m[1][1], product.m[2][2]};
    }
    auto unit = [](float v) { return v >= 0.99999f && v <= 1.00001f; };
    // The scale is written if at least one axis is off 1 by more than the tolerance. Rounding
    // noise from the product therefore does not replace the caller's value.
    if (!(unit(diag.x) && unit(diag.y) && unit(diag.z))) *scale = diag;
}

int ReadModelToModelBase(ReadModel* model, const char* directory, const ReadModelFileFunctions* fileFunctions) {
    // Tested before anything is allocated, so there is nothing to release on this path.
    if (!g_MV1.initialised) return -1;
    auto* cv = static_cast<Converter*>(MEM_ALLOC_ZERO(sizeof(Converter)));
    if (cv == nullptr)
        return Error(
            "Read Model Convert Error : モデル基本データ構築に使用するテンポラリバッファの確保に失敗しました\n");
    cv->rm = model;
    // Zeroed memory would read as handle 0, while the cleanup below treats numbers from 0 up as
    // handles to delete.
    cv->handle = -1;
    cv->fileFunctions = fileFunctions;
    if (directory != nullptr) {
        ModelDirectoryWithSeparator(directory, cv->directory, kPathMax);
        int w = K_MultiByteToWideChar(K_CP_ACP, 0, cv->directory, -1, cv->directoryW, kPathMax);
        // If the text cannot be converted, the wide path is left empty and the narrow one is still
        // used.
        if (w <= 0) cv->directoryW[0] = 0;
        cv->hasDirectory = 1;
    }
    // The key sets are prepared first, because Convert sizes the base block from their counts and
    // kinds and then copies them as they stand.
    int result = MV1PrepareAnimKeySets(model) < 0 ? -1 : Convert(*cv);
    // Work tables and scratch are released on success and on failure alike. On success vertexTemp
    // is already null, as FinishBase has freed it.
    FreeWork(*cv);
    if (cv->temp != nullptr) MemFree(cv->temp);
    if (cv->vertexTemp != nullptr) MemFree(cv->vertexTemp);
    int handle = cv->handle;
    // A failed conversion must not leave a half-built model behind, so its handle is deleted. The
    // model read in belongs to the caller and is not freed here.
    if (result < 0 && handle >= 0) {
        // A base block not yet entered is freed here; an entered one goes with its handle.
        if (cv->base != nullptr && MV1GetModelBase(handle) == nullptr) MemFree(cv->base);
        MV1DeleteModelBase(handle);
        handle = -1;
    }
    MemFree(cv);
    return result < 0 ? -1 : handle;
}
