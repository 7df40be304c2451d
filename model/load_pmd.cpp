// PMD model reader (version 1.0): bones become frames, the vertices one
// skinned mesh, the materials toon materials, the morphs shapes of a second
// mesh; motions named after the model are read from beside it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

// Smallest image that is parsed at all: the three signature bytes, the version float at offset 3
// and the rest of the fixed header. The vertex count follows directly after it.
constexpr int kPmdHeaderSize = 283;
// Position at 0, normal at 12, texture coordinates at 24, two bone numbers at 32 and 34, weight at
// 36, flag at 37, which gives 38 bytes with no padding. Records are read byte by byte through
// offsets because a C++ struct would be padded.
constexpr int kPmdVertexSize = 38;
// The last field is the texture name at offset 50, 20 bytes long, so a record ends at 70.
constexpr int kPmdMaterialSize = 70;
// The position at offset 27 takes 12 bytes, so a record ends at 39.
constexpr int kPmdBoneSize = 39;
constexpr int kPmdNameSize = 20;
constexpr int kPmdToonNameSize = 100;
constexpr int kPmdToonCount = 10;
constexpr int kPmdMaxMotions = 1000;  // model000.vmd .. model999.vmd

// ================================================================ little-endian fields
Vec3 V3(const std::uint8_t* p) { return Vec3{ReadLeFloat(p), ReadLeFloat(p + 4), ReadLeFloat(p + 8)}; }

// A fixed-size name field as a terminated string; cutStar also ends it at
// the first '*' (the sphere map part of a texture name).
void FieldName(char* out, const std::uint8_t* p, int size, bool cutStar) {
    // The output buffer needs size + 1 bytes: a name that fills the whole field has no zero in the
    // file, and the terminator then lands at out[size].
    int n = 0;
    while (n < size && p[n] != 0) ++n;
    std::memcpy(out, p, static_cast<size_t>(n));
    out[n] = '\0';
    if (!cutStar) return;
    for (int i = 0; out[i] != '\0';) {
        // A double-byte character is stepped over whole, so its second byte is never compared with
        // '*'. The test of out[i + 1] handles a name cut in the middle of a character, where a
        // step of two would jump past the terminator.
        if (IsLeadByte(out + i, g_CharSet) && out[i + 1] != '\0') {
            i += 2;
            continue;
        }
        if (out[i] == '*') {
            out[i] = '\0';
            break;
        }
        ++i;
    }
}

// 1 when the name holds "ひざ" at a character boundary.
int IsKneeName(const char* name) {
    static const char kKnee[] = "ひざ";
    // The terminator is left out of the length, otherwise only names that end in the word would
    // match.
    const int length = static_cast<int>(sizeof kKnee) - 1;
    for (int i = 0; name[i] != '\0';) {
        if (std::strncmp(name + i, kKnee, static_cast<size_t>(length)) == 0) return 1;
        // Advancing by whole characters keeps a match from starting at the second byte of one
        // character and running into the next. A lone lead byte at the end counts as one byte, so
        // the loop still meets the terminator.
        i += IsLeadByte(name + i, g_CharSet) && name[i + 1] != '\0' ? 2 : 1;
    }
    return 0;
}

const char* const kTruncated = "PMD Load Error : ファイルのデータが足りません\n";

// Where each part of the file starts, after every count and index was checked.
struct PmdLayout {
    // Counts come straight from the file. Positions are byte offsets from the start of the image
    // and are 64-bit, so that count times record size cannot wrap.
    std::uint32_t vertexCount;
    long long vertexPos;
    std::uint32_t indexCount;
    long long indexPos;
    std::uint32_t materialCount;
    long long materialPos;
    // The file stores this and the next two counts in 16 bits, so as ints they lie in 0..65535 and
    // are never negative.
    int boneCount;
    long long bonePos;
    int ikCount;
    // Chains and morphs vary in length, so only the start of the first one is kept; later code has
    // to walk them in file order.
    long long ikPos;
    int morphCount;
    long long morphPos;
    long long toonPos;  // -1: the file ends before its toon table
};

// Checks the image part by part; every count must fit the bytes that are left.
int CheckLayout(const std::uint8_t* d, int size, PmdLayout* L) {
    // The caller has already made sure that the image holds at least the header.
    long long pos = kPmdHeaderSize;
    // True when that many bytes remain at pos. It must be asked before each read, since pos itself
    // may already lie beyond the end after a skip.
    auto need = [&](long long bytes) { return bytes >= 0 && pos + bytes <= size; };
    if (!need(4)) return LogWrite(kTruncated);
    L->vertexCount = ReadLe32(d + pos);
    pos += 4;
    L->vertexPos = pos;
    // The product is formed in 64 bits: a count of 200,000,000 needs 7,600,000,000 bytes, which
    // would wrap in 32 bits and could pass as a small number.
    if (!need(static_cast<long long>(L->vertexCount) * kPmdVertexSize)) return LogWrite(kTruncated);
    pos += static_cast<long long>(L->vertexCount) * kPmdVertexSize;
    if (!need(4)) return LogWrite(kTruncated);
    L->indexCount = ReadLe32(d + pos);
    pos += 4;
    L->indexPos = pos;
    if (!need(static_cast<long long>(L->indexCount) * 2)) return LogWrite(kTruncated);
    // Every index is checked once here, so BuildMesh and BuildMorphs use the numbers as array
    // subscripts without testing them again.
    for (std::uint32_t i = 0; i < L->indexCount; ++i) {
        if (ReadLe16(d + pos + 2LL * i) >= L->vertexCount) {
            return LogWrite("PMD Load Error : 面の頂点番号が頂点の数を超えています\n");
        }
    }
    pos += static_cast<long long>(L->indexCount) * 2;
    if (!need(4)) return LogWrite(kTruncated);
    L->materialCount = ReadLe32(d + pos);
    pos += 4;
    L->materialPos = pos;
    if (!need(static_cast<long long>(L->materialCount) * kPmdMaterialSize)) return LogWrite(kTruncated);
    long long faces = 0;
    int used = 0;
    for (std::uint32_t m = 0; m < L->materialCount; ++m) {
        const std::uint8_t* p = d + pos + static_cast<long long>(m) * kPmdMaterialSize;
        // 255 stands for no toon texture; other values index the table of ten names in
        // BuildMaterials and so must be 0..9.
        std::uint8_t toon = p[44];
        if (toon != 255 && toon >= kPmdToonCount) return LogWrite("PMD Load Error : トゥーン番号が範囲外です\n");
        // The material's index count is rounded up to whole faces, exactly as BuildMaterials does
        // it: 6 indices give 2 faces, 7 give 3. The two formulas must stay the same, because the
        // check below protects the writes made there.
        long long n = (static_cast<long long>(ReadLe32(p + 46)) + 2) / 3;
        faces += n;
        // Only materials that own faces take a slot in the mesh, so only these count against the
        // limit on mesh materials.
        if (n > 0) ++used;
    }
    // Keeps the running face number in BuildMaterials inside the face array. With 30 indices there
    // are 10 faces, and materials asking for 6 and 5 are refused.
    if (faces > L->indexCount / 3) return LogWrite("PMD Load Error : マテリアルの面の数が面の数を超えています\n");
    if (used > kReadModelMaxMeshMaterials) return LogWrite("PMD Load Error : マテリアルの数が多すぎます\n");
    pos += static_cast<long long>(L->materialCount) * kPmdMaterialSize;

    if (!need(2)) return LogWrite(kTruncated);
    L->boneCount = ReadLe16(d + pos);
    pos += 2;
    L->bonePos = pos;
    if (!need(static_cast<long long>(L->boneCount) * kPmdBoneSize)) return LogWrite(kTruncated);
    const char* const kBoneRange = "PMD Load Error : ボーン番号がボーンの数を超えています\n";
    for (int b = 0; b < L->boneCount; ++b) {
        // 0xFFFF marks a bone without a parent. A parent may come later in the list than its
        // child; BuildBones copes with that and also detects cycles.
        std::uint16_t parent = ReadLe16(d + pos + static_cast<long long>(b) * kPmdBoneSize + 20);
        if (parent != 0xFFFF && parent >= L->boneCount) return LogWrite(kBoneRange);
    }
    // The bone numbers of the vertices can be checked only now, because the bone count is stored
    // after the vertices and materials. With no bones, any vertex fails this test.
    for (std::uint32_t v = 0; v < L->vertexCount; ++v) {
        const std::uint8_t* p = d + L->vertexPos + static_cast<long long>(v) * kPmdVertexSize;
        if (ReadLe16(p + 32) >= L->boneCount || ReadLe16(p + 34) >= L->boneCount) return LogWrite(kBoneRange);
    }
    pos += static_cast<long long>(L->boneCount) * kPmdBoneSize;

    if (!need(2)) return LogWrite(kTruncated);
    L->ikCount = ReadLe16(d + pos);
    pos += 2;
    L->ikPos = pos;
    for (int i = 0; i < L->ikCount; ++i) {
        // The fixed part of a chain is 11 bytes: IK bone 2, effector 2, length 1, iterations 2,
        // limit 4. Two bytes per chain bone follow, so a chain of 3 takes 17 bytes. The fixed part
        // must be known to fit before the length at offset 4 is read.
        if (!need(11)) return LogWrite(kTruncated);
        int n = d[pos + 4];
        if (!need(11 + 2LL * n)) return LogWrite(kTruncated);
        if (ReadLe16(d + pos) >= L->boneCount || ReadLe16(d + pos + 2) >= L->boneCount) return LogWrite(kBoneRange);
        for (int k = 0; k < n; ++k) {
            if (ReadLe16(d + pos + 11 + 2 * k) >= L->boneCount) return LogWrite(kBoneRange);
        }
        pos += 11 + 2LL * n;
    }

    if (!need(2)) return LogWrite(kTruncated);
    L->morphCount = ReadLe16(d + pos);
    pos += 2;
    L->morphPos = pos;
    std::uint32_t baseCount = 0;
    for (int m = 0; m < L->morphCount; ++m) {
        // A morph starts with a 20-byte name, a 4-byte entry count and one more byte. Each entry
        // is 16 bytes: a 32-bit index and three floats.
        if (!need(25)) return LogWrite(kTruncated);
        std::uint32_t n = ReadLe32(d + pos + 20);
        pos += 25;
        if (!need(static_cast<long long>(n) * 16)) return LogWrite(kTruncated);
        for (std::uint32_t e = 0; e < n; ++e) {
            std::uint32_t index = ReadLe32(d + pos + 16LL * e);
            // The index has two meanings. In the first morph it names a vertex of the model; in
            // the later ones it names an entry of the first morph, so the limit there is
            // baseCount.
            if (m == 0 ? index >= L->vertexCount : index >= baseCount) {
                return LogWrite("PMD Load Error : 表情データの頂点番号が範囲外です\n");
            }
        }
        if (m == 0) baseCount = n;
        pos += static_cast<long long>(n) * 16;
    }

    // The display lists and English names are skipped; a file that ends in
    // them (or before the toon table) keeps the conventional toon names.
    L->toonPos = -1;
    // From here on a short file is not an error: the result is 0 and toonPos stays -1.
    if (!need(1)) return 0;
    // A skip may carry pos past the end of the image. That does no harm because the next need()
    // then fails before anything is read.
    pos += 1 + 2LL * d[pos];
    if (!need(1)) return 0;
    // Kept for later, since the block of English names repeats one 50-byte entry per display name.
    int displayNames = d[pos];
    pos += 1 + 50LL * displayNames;
    if (!need(4)) return 0;
    pos += 4 + 3LL * ReadLe32(d + pos);
    if (!need(1)) return 0;
    if (d[pos++] == 1) {
        // The first morph has no English name, hence the count less one, held at 0 when there are
        // no morphs. With 2 bones, 3 morphs and 1 display name the skip is 276 + 40 + 40 + 50 =
        // 406 bytes.
        pos += 276 + 20LL * L->boneCount + 20LL * (L->morphCount > 0 ? L->morphCount - 1 : 0) + 50LL * displayNames;
    }
    if (need(static_cast<long long>(kPmdToonCount) * kPmdToonNameSize)) L->toonPos = pos;
    return 0;
}

// ================================================================ the load
struct PmdLoad {
    const ReadModelFileInfo* info;
    // The file image, borrowed from info. It must stay in place during the whole load, because the
    // build steps read the records directly from it.
    const std::uint8_t* d;
    PmdLayout L;
    ReadModel* model;
    // Frame without a parent that carries both meshes and the shapes; the bone frames are added
    // after it.
    ReadModelFrame* meshFrame;
    // The first mesh. It holds every face until BuildMorphs moves some of them to a second one.
    ReadModelMesh* mesh;
    // These three arrays are work memory of the load and are released by FreeLoad. They must
    // outlive BuildMorphs because ReadMotions still needs the bones and chains.
    PmdBone* bones;
    PmdIkChain* chains;
    // One block for the bone lists of all chains; each chain points at its own run inside it.
    std::int32_t* chainBones;
};

// The caller must pass a number below vertexCount; nothing is tested here.
const std::uint8_t* VertexAt(const PmdLoad& s, std::uint32_t v) {
    return s.d + s.L.vertexPos + static_cast<long long>(v) * kPmdVertexSize;
}

// Works in two stages: the records are decoded first, then frames are added parents first. Frame
// numbers can therefore differ from bone numbers, and later steps go through bone.frame.
int BuildBones(PmdLoad& s) {
    const int count = s.L.boneCount;
    // The memory must be zeroed, since a null frame is what marks a bone as still waiting. The
    // extra 4 bytes keep the size above zero for a model without bones.
    s.bones = static_cast<PmdBone*>(MEM_ALLOC_ZERO(count * static_cast<int>(sizeof(PmdBone)) + 4));
    if (s.bones == nullptr) {
        return LogWrite("PMD Load Error : 読み込み処理用ボーン情報を格納するメモリ領域の確保に失敗しました\n");
    }
    for (int b = 0; b < count; ++b) {
        const std::uint8_t* p = s.d + s.L.bonePos + static_cast<long long>(b) * kPmdBoneSize;
        PmdBone& bone = s.bones[b];
        FieldName(bone.name, p, kPmdNameSize, false);
        std::uint16_t parent = ReadLe16(p + 20);
        // The no-parent mark becomes -1, so later code needs only a sign test.
        bone.parent = parent == 0xFFFF ? -1 : parent;
        bone.tail = ReadLe16(p + 22);
        bone.kind = p[24];
        bone.ikTarget = ReadLe16(p + 25);
        bone.position = V3(p + 27);
        bone.isKnee = IsKneeName(bone.name);
        // The quaternion for no rotation.
        bone.rotation = Vec4{0.0f, 0.0f, 0.0f, 1.0f};
    }
    // Passes over the list: a bone waits until its parent has a frame.
    int left = count;
    // If bone 0 has parent 1 and bone 1 has none, the first pass skips bone 0 and adds bone 1, and
    // the second pass adds bone 0. A list with parents first needs a single pass.
    while (left > 0) {
        int added = 0;
        for (int b = 0; b < count; ++b) {
            PmdBone& bone = s.bones[b];
            if (bone.frame != nullptr) continue;
            ReadModelFrame* parent = nullptr;
            if (bone.parent >= 0) {
                parent = s.bones[bone.parent].frame;
                if (parent == nullptr) continue;
            }
            bone.frame = ReadModelAddFrame(s.model, bone.name, parent);
            if (bone.frame == nullptr) return LogWrite("PMD Load Error : フレームオブジェクトの追加に失敗しました\n");
            Vec3 t = bone.position;
            if (bone.parent >= 0) {
                // The file gives positions in model space, while a frame wants its offset from the
                // parent: a bone at y = 12 under a parent at y = 10 gets a translation of 2.
                // bone.position stays absolute because the skin matrices use it.
                const Vec3& q = s.bones[bone.parent].position;
                t = Vec3{t.x - q.x, t.y - q.y, t.z - q.z};
            }
            bone.frame->translation = t;
            bone.translation = t;
            ++added;
            --left;
        }
        // A pass that places nothing can never make progress: the bones left are in a parent
        // cycle, or hang below one. Without this test the loop would not end.
        if (added == 0) return LogWrite("PMD Load Error : ボーンの親子関係が循環しています\n");
    }
    // Runs last, once each bone has its translation, rotation and parent.
    PmdComputeBoneMatrices(s.bones, count);
    return 0;
}

// Copies the vertices one to one, so the vertex number of the file is also the position, normal
// and texture coordinate number. BuildSkinWeights and BuildMorphs depend on that.
int BuildMesh(PmdLoad& s) {
    ReadModel* model = s.model;
    s.mesh = ReadModelAddMesh(model, s.meshFrame);
    if (s.mesh == nullptr) return LogWrite("PMD Load Error : メッシュオブジェクトの追加に失敗しました\n");
    ReadModelMesh* mesh = s.mesh;
    // One or two indices left over at the end are dropped: 7 indices give 2 faces.
    const int faceCount = static_cast<int>(s.L.indexCount / 3);
    if (ReadModelSetupFaces(model, mesh, faceCount, 3) < 0) {
        return LogWrite("PMD Load Error : 面情報を保存するメモリ領域の確保に失敗しました\n");
    }
    const int nv = static_cast<int>(s.L.vertexCount);
    long long vecBytes = static_cast<long long>(nv) * static_cast<long long>(sizeof(Vec3)) + 4;
    long long uvBytes = static_cast<long long>(nv) * static_cast<long long>(sizeof(ReadModelUv)) + 4;
    // The allocator takes its size as an int, so the sizes are computed in 64 bits and refused
    // here before they are narrowed.
    if (vecBytes > INT_MAX / 2 || uvBytes > INT_MAX / 2) {
        return LogWrite("PMD Load Error : 頂点座標を保存するメモリ領域の確保に失敗しました\n");
    }
    // Vertex data goes on the model's allocation list, so an early return here has nothing to
    // release.
    mesh->positions = static_cast<Vec3*>(MemListAlloc(static_cast<int>(vecBytes), &model->allocations));
    mesh->positionFlags =
        mesh->positions != nullptr ? static_cast<std::uint8_t*>(MemListAlloc(nv + 4, &model->allocations)) : nullptr;
    if (mesh->positions == nullptr || mesh->positionFlags == nullptr) {
        return LogWrite("PMD Load Error : 頂点座標を保存するメモリ領域の確保に失敗しました\n");
    }
    mesh->normals = static_cast<Vec3*>(MemListAlloc(static_cast<int>(vecBytes), &model->allocations));
    if (mesh->normals == nullptr)
        return LogWrite("PMD Load Error : 頂点法線を保存するメモリ領域の確保に失敗しました\n");
    mesh->uvs[0] = static_cast<ReadModelUv*>(MemListAlloc(static_cast<int>(uvBytes), &model->allocations));
    if (mesh->uvs[0] == nullptr) {
        return LogWrite("PMD Load Error : 頂点テクスチャ座標を保存するメモリ領域の確保に失敗しました\n");
    }
    mesh->positionCount = nv;
    mesh->normalCount = nv;
    mesh->uvCount[0] = nv;
    for (int v = 0; v < nv; ++v) {
        const std::uint8_t* p = VertexAt(s, static_cast<std::uint32_t>(v));
        mesh->positions[v] = V3(p);
        mesh->normals[v] = V3(p + 12);
        mesh->uvs[0][v] = ReadModelUv{ReadLeFloat(p + 24), ReadLeFloat(p + 28), 0.0f};
        mesh->positionFlags[v] = p[37];
    }
    for (int f = 0; f < faceCount; ++f) {
        ReadModelFace& face = mesh->faces[f];
        face.vertexCount = 3;
        for (int c = 0; c < 3; ++c) {
            // Three consecutive indices make a face. Corner 1 of face 2 is index number 7, which
            // lies 14 bytes into the table.
            std::uint32_t index = ReadLe16(s.d + s.L.indexPos + 2LL * (3LL * f + c));
            face.positionIndex[c] = index;
            face.normalIndex[c] = index;
            face.uvIndex[0][c] = index;
        }
    }
    return 0;
}

const char* const kWeightMessage =
    "PMD Load Error : スキニングメッシュウエイト値を格納するメモリ領域の確保に失敗しました\n";

// Makes one record for each bone that moves a vertex, in two passes: the first counts entries so
// that each list can be allocated at its exact size, the second fills the lists. Needs the frames
// from BuildBones and the mesh from BuildMesh.
int BuildSkinWeights(PmdLoad& s) {
    ReadModel* model = s.model;
    const int count = s.L.boneCount;
    const int nv = static_cast<int>(s.L.vertexCount);
    if (count == 0 || nv == 0) return 0;
    // Vertices per bone, counted first so that each bone's list is one run.
    auto* perBone = static_cast<std::int32_t*>(MEM_ALLOC_ZERO((count + 1) * 4));
    if (perBone == nullptr) return LogWrite(kWeightMessage);
    int withWeights = 0;
    for (int v = 0; v < nv; ++v) {
        const std::uint8_t* p = VertexAt(s, static_cast<std::uint32_t>(v));
        int b0 = ReadLe16(p + 32), b1 = ReadLe16(p + 34);
        perBone[b0]++;
        // A vertex that names the same bone twice gets one entry, as in the fill pass below. If
        // the two passes disagreed, a list would overflow or stay partly unfilled.
        if (b1 != b0) perBone[b1]++;
    }
    for (int b = 0; b < count; ++b) withWeights += perBone[b] > 0 ? 1 : 0;
    if (withWeights > kReadModelMaxMeshSkinWeights) {
        MemFree(perBone);
        return LogWrite("PMD Load Error : ウエイトを持つボーンの数が多すぎます\n");
    }
    for (int b = 0; b < count; ++b) {
        if (perBone[b] == 0) continue;
        ReadModelSkinWeight* w = ReadModelAddSkinWeight(model, s.mesh);
        void* entries = w != nullptr ? MemListAlloc(perBone[b] * static_cast<int>(sizeof(ReadModelSkinWeightEntry)),
                                                    &model->allocations)
                                     : nullptr;
        if (entries == nullptr) {
            MemFree(perBone);
            return LogWrite(kWeightMessage);
        }
        w->weights = static_cast<ReadModelSkinWeightEntry*>(entries);
        w->boneFrameIndex = s.bones[b].frame->index;
        // Takes a vertex from model space to the space of the bone at rest. Bones have no rest
        // rotation here, so moving by the negated bone position is enough; the translation sits in
        // row 3 of the matrix.
        w->offsetMatrix = IdentityMat4;
        w->offsetMatrix.m[3][0] = -s.bones[b].position.x;
        w->offsetMatrix.m[3][1] = -s.bones[b].position.y;
        w->offsetMatrix.m[3][2] = -s.bones[b].position.z;
        // The array changes its meaning here to save a second table. The first bone with vertices
        // gets 1 and is found at records[0]. Bones without vertices keep 0, and the fill pass
        // never looks them up.
        perBone[b] = s.mesh->skinWeightCount;  // now the record number + 1
    }
    ReadModelSkinWeight** records = s.mesh->skinWeights;
    for (int v = 0; v < nv; ++v) {
        const std::uint8_t* p = VertexAt(s, static_cast<std::uint32_t>(v));
        int b0 = ReadLe16(p + 32), b1 = ReadLe16(p + 34);
        // The weight is a percentage for the first bone, and the second bone gets the rest: 70
        // gives 0.7 and 0.3.
        float weight = p[36] / 100.0f;
        if (b0 == b1) {
            ReadModelSkinWeight* w = records[perBone[b0] - 1];
            // With a single bone the stored percentage is ignored and the vertex follows that bone
            // fully. weightCount serves as the write position, so it has to start at zero in a new
            // record.
            w->weights[w->weightCount++] = ReadModelSkinWeightEntry{static_cast<std::uint32_t>(v), 1.0f};
            continue;
        }
        ReadModelSkinWeight* w0 = records[perBone[b0] - 1];
        w0->weights[w0->weightCount++] = ReadModelSkinWeightEntry{static_cast<std::uint32_t>(v), weight};
        ReadModelSkinWeight* w1 = records[perBone[b1] - 1];
        w1->weights[w1->weightCount++] =
            ReadModelSkinWeightEntry{static_cast<std::uint32_t>(v), (100 - p[36]) / 100.0f};
    }
    MemFree(perBone);
    return 0;
}

// Must run after BuildBones, because it reads the knee marks and sets ikDriven in the bones. The
// first walk over the chains only adds up their lengths, so that one block can hold all the bone
// lists.
int BuildIkChains(PmdLoad& s) {
    const int count = s.L.ikCount;
    if (count == 0) return 0;
    long long bonesTotal = 0;
    long long pos = s.L.ikPos;
    for (int i = 0; i < count; ++i) {
        bonesTotal += s.d[pos + 4];
        pos += 11 + 2LL * s.d[pos + 4];
    }
    s.chains = static_cast<PmdIkChain*>(MEM_ALLOC_ZERO(count * static_cast<int>(sizeof(PmdIkChain))));
    // The extra 4 bytes keep the size above zero when every chain is empty.
    s.chainBones = static_cast<std::int32_t*>(MEM_ALLOC(static_cast<int>(bonesTotal) * 4 + 4));
    if (s.chains == nullptr || s.chainBones == nullptr) {
        return LogWrite("PMD Load Error : 読み込み処理用ＩＫ情報を格納するメモリ領域の確保に失敗しました\n");
    }
    pos = s.L.ikPos;
    std::int32_t* next = s.chainBones;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = s.d + pos;
        PmdIkChain& c = s.chains[i];
        c.ikBone = ReadLe16(p);
        c.effector = ReadLe16(p + 2);
        c.length = p[4];
        c.iterations = ReadLe16(p + 5);
        // The file value is scaled by pi, so 0.5 becomes about 1.571.
        c.limit = ReadLeFloat(p + 7) * 3.14159265358979f;
        c.chainBones = next;
        for (int k = 0; k < c.length; ++k) c.chainBones[k] = ReadLe16(p + 11 + 2 * k);
        next += c.length;
        // The flag is set if any bone of the chain is a knee: the IK bone, the effector or one of
        // the links added in the loop below.
        c.hasKnee = s.bones[c.ikBone].isKnee || s.bones[c.effector].isKnee;
        // The effector and the links are marked as driven by IK; the IK bone itself is not marked
        // by its own chain.
        s.bones[c.effector].ikDriven = 1;
        for (int k = 0; k < c.length; ++k) {
            c.hasKnee |= s.bones[c.chainBones[k]].isKnee;
            s.bones[c.chainBones[k]].ikDriven = 1;
        }
        pos += 11 + 2LL * c.length;
    }
    // Solved in ascending order of their first chain bone.
    std::stable_sort(s.chains, s.chains + count, [](const PmdIkChain& a, const PmdIkChain& b) {
        int ka = a.length > 0 ? a.chainBones[0] : -1;
        int kb = b.length > 0 ? b.chainBones[0] : -1;
        return ka < kb;
    });
    return 0;
}

// Adds one model material per record and deals out the faces of the mesh in file order. Must run
// before BuildMorphs, which carries the face materials over to the second mesh.
int BuildMaterials(PmdLoad& s) {
    ReadModel* model = s.model;
    // One byte more than the field, for the terminator of a name that fills it.
    char toonNames[kPmdToonCount][kPmdToonNameSize + 1];
    for (int t = 0; t < kPmdToonCount; ++t) {
        if (s.L.toonPos >= 0) {
            FieldName(toonNames[t], s.d + s.L.toonPos + static_cast<long long>(t) * kPmdToonNameSize, kPmdToonNameSize,
                      true);
        } else {
            // Numbering starts at 1, so the ten names run from toon01.bmp to toon10.bmp.
            std::snprintf(toonNames[t], sizeof toonNames[t], "toon%02d.bmp", t + 1);
        }
    }
    // Number of the first face not yet given to a material. It moves on only through materials
    // with faces.
    int faceAt = 0;
    for (std::uint32_t m = 0; m < s.L.materialCount; ++m) {
        const std::uint8_t* p = s.d + s.L.materialPos + static_cast<long long>(m) * kPmdMaterialSize;
        char name[32];
        std::snprintf(name, sizeof name, "Mat_%d", static_cast<int>(m));
        ReadModelMaterial* mat = ReadModelAddMaterial(model, name);
        if (mat == nullptr) {
            LogPrintf("PMD Load Error : No.%d の Material オブジェクトの追加に失敗しました\n", static_cast<int>(m));
            return -1;
        }
        mat->type = 2;
        mat->diffuse = ColorF{ReadLeFloat(p), ReadLeFloat(p + 4), ReadLeFloat(p + 8), ReadLeFloat(p + 12)};
        mat->power = ReadLeFloat(p + 16);
        mat->specular = ColorF{ReadLeFloat(p + 20), ReadLeFloat(p + 24), ReadLeFloat(p + 28), 0.0f};
        mat->ambient = ColorF{ReadLeFloat(p + 32), ReadLeFloat(p + 36), ReadLeFloat(p + 40), 0.0f};
        std::uint8_t toon = p[44];
        // CheckLayout let through only 255 and 0..9, so the number is a valid index into the
        // names.
        if (toon != 255) {
            const char* toonName = toonNames[toon];
            ReadModelTexture* tex = ReadModelAddTexture(model, toonName, toonName, nullptr, 0, 0.1f, 1, 1);
            if (tex == nullptr) {
                LogPrintf("PMD Load Error : No.%d の トゥーン用テクスチャオブジェクトの作成に失敗しました\n",
                          static_cast<int>(m));
                return -1;
            }
            tex->addressU = 3;
            tex->addressV = 3;
            mat->diffuseRampTexture = tex;
            mat->diffuseRampBlend = 2;
        }
        mat->specularRampIndex = -1;
        mat->specularRampBlend = 1;
        // Without the flag the outline widths stay as ReadModelAddMaterial left them.
        if (p[45] != 0) {
            mat->outlineWidth = 0.01f;
            mat->outlineDotWidth = 1.25f;
        }
        char texture[kPmdNameSize + 1];
        // Only the part before '*' is used, so "a.bmp*b.sph" loads a.bmp. An empty name leaves the
        // material without a diffuse texture.
        FieldName(texture, p + 50, kPmdNameSize, true);
        if (texture[0] != '\0') {
            ReadModelTexture* tex = ReadModelAddTexture(model, texture, texture, nullptr, 0, 0.1f, 1, 0);
            if (tex == nullptr) {
                LogPrintf("PMD Load Error : No.%d の テクスチャオブジェクトの作成に失敗しました\n",
                          static_cast<int>(m));
                return -1;
            }
            mat->diffuseTextures[0] = tex;
            mat->diffuseTextureCount = 1;
        }
        // The material takes the next (count + 2) / 3 faces.
        int faces = static_cast<int>((static_cast<long long>(ReadLe32(p + 46)) + 2) / 3);
        if (faces > 0) {
            // Slots number only the materials with faces, so they can differ from the material
            // numbers. With index counts 6, 0 and 3, materials 0 and 2 get slots 0 and 1, and
            // faces 0..1 and 2 point to them.
            int slot = s.mesh->materialCount++;
            s.mesh->materials[slot] = mat;
            for (int f = 0; f < faces; ++f) s.mesh->faces[faceAt + f].materialIndex = slot;
            faceAt += faces;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- morphs
const char* const kTempMessage = "PMD Load Error : 一時保存用の頂点データを格納するメモリ領域の確保に失敗しました\n";

// Copies the weights of each first-mesh record for the morph mesh (vertices
// renumbered) and keeps in the first mesh only the vertices it still uses.
int SplitSkinWeights(PmdLoad& s, ReadModelMesh* morph, const std::int32_t* morphIndex,
                     const std::uint8_t* usedByFirst) {
    ReadModel* model = s.model;
    ReadModelMesh* first = s.mesh;
    // Number of records that stay in the first mesh, and also the place where the next one goes.
    int kept = 0;
    for (int r = 0; r < first->skinWeightCount; ++r) {
        ReadModelSkinWeight* w = first->skinWeights[r];
        int inMorph = 0;
        // Entries are counted first so that the morph mesh's list gets its exact size. A value
        // below 0 in morphIndex means that the vertex is not in the morph mesh.
        for (int e = 0; e < w->weightCount; ++e) inMorph += morphIndex[w->weights[e].positionIndex] >= 0 ? 1 : 0;
        if (inMorph > 0) {
            ReadModelSkinWeight* mw = ReadModelAddSkinWeight(model, morph);
            void* entries = mw != nullptr ? MemListAlloc(inMorph * static_cast<int>(sizeof(ReadModelSkinWeightEntry)),
                                                         &model->allocations)
                                          : nullptr;
            if (entries == nullptr) {
                return LogWrite(
                    "PMD Load Error : "
                    "表情データ用スキニングメッシュウエイト値を格納するメモリ領域の確保に失敗しました\n");
            }
            mw->weights = static_cast<ReadModelSkinWeightEntry*>(entries);
            mw->boneFrameIndex = w->boneFrameIndex;
            mw->offsetMatrix = w->offsetMatrix;
            // The copy has to come before the compaction below, which overwrites entries of the
            // same list. A vertex used by both meshes keeps its weight in both.
            for (int e = 0; e < w->weightCount; ++e) {
                std::int32_t to = morphIndex[w->weights[e].positionIndex];
                if (to >= 0) {
                    mw->weights[mw->weightCount++] =
                        ReadModelSkinWeightEntry{static_cast<std::uint32_t>(to), w->weights[e].weight};
                }
            }
        }
        int n = 0;
        for (int e = 0; e < w->weightCount; ++e) {
            // Compacts in place. n never passes e, so an entry is read before its place is
            // written.
            if (usedByFirst[w->weights[e].positionIndex]) w->weights[n++] = w->weights[e];
        }
        w->weightCount = n;
        // A record with no vertex left drops out of the mesh. The others close up in order, which
        // works in place because kept never passes r.
        if (n > 0) first->skinWeights[kept++] = w;
    }
    // Clears the stale pointers left behind the compacted part.
    for (int r = kept; r < first->skinWeightCount; ++r) first->skinWeights[r] = nullptr;
    first->skinWeightCount = kept;
    return 0;
}

// Splits the mesh in two. Every face that touches a vertex of the first morph moves, with all its
// corners, to a new mesh, and the later morphs become shapes of that mesh. The first morph itself
// is the base and gives no shape. Runs after the weights and materials are set, since both are
// divided here.
int BuildMorphs(PmdLoad& s) {
    // With only the base morph there is nothing to shape, so the mesh stays whole.
    if (s.L.morphCount < 2) return 0;
    ReadModel* model = s.model;
    ReadModelMesh* first = s.mesh;
    const std::uint8_t* base = s.d + s.L.morphPos;
    const int baseCount = static_cast<int>(ReadLe32(base + 20));
    if (baseCount == 0) return 0;  // no vertex moves: nothing to split
    const std::uint8_t* baseEntries = base + 25;
    const int nv = first->positionCount;
    const int nf = first->faceCount;

    // Work arrays: base entry of each vertex, its number in the morph mesh,
    // the first mesh's use of it, the morph mesh's other vertices and a face flag.
    long long bytes = 4LL * nv * 3 + nv + nf + 16;
    auto* work = bytes < INT_MAX / 2 ? static_cast<std::uint8_t*>(MEM_ALLOC(static_cast<int>(bytes))) : nullptr;
    if (work == nullptr) return LogWrite(kTempMessage);
    auto* baseOf = reinterpret_cast<std::int32_t*>(work);
    std::int32_t* morphIndex = baseOf + nv;
    std::int32_t* extra = morphIndex + nv;
    auto* usedByFirst = reinterpret_cast<std::uint8_t*>(extra + nv);
    std::uint8_t* faceInMorph = usedByFirst + nv;
    for (int v = 0; v < nv; ++v) {
        baseOf[v] = -1;
        morphIndex[v] = -1;
        usedByFirst[v] = 0;
    }
    for (int j = 0; j < baseCount; ++j) {
        std::uint32_t v = ReadLe32(baseEntries + 16LL * j);
        // If a vertex is listed twice, its first entry wins and the faces refer to that one. The
        // second entry still gets its own vertex in the morph mesh, so entry numbers and vertex
        // numbers stay equal.
        if (baseOf[v] < 0) baseOf[v] = j;
        if (morphIndex[v] < 0) morphIndex[v] = j;
    }
    int morphFaces = 0;
    int extraCount = 0;
    for (int f = 0; f < nf; ++f) {
        const ReadModelFace& face = first->faces[f];
        bool in = false;
        // Tests baseOf, not morphIndex, because morphIndex also fills up with neighbouring corners
        // during this loop. If only vertex 5 is in the base, face 5-6-7 moves and face 7-8-9
        // stays; with morphIndex the second face would be drawn in after the first.
        for (int c = 0; c < 3; ++c) in = in || baseOf[face.positionIndex[c]] >= 0;
        faceInMorph[f] = in ? 1 : 0;
        if (!in) {
            // A corner shared with a moved face is marked here as well, so the first mesh keeps
            // its weight.
            for (int c = 0; c < 3; ++c) usedByFirst[face.positionIndex[c]] = 1;
            continue;
        }
        ++morphFaces;
        for (int c = 0; c < 3; ++c) {
            std::uint32_t v = face.positionIndex[c];
            if (morphIndex[v] < 0) {
                // Extra vertices are numbered after the base entries: with 50 entries the first
                // extra is 50. The base must keep numbers 0..49, because the shapes use entry
                // numbers directly as vertex numbers.
                morphIndex[v] = baseCount + extraCount;
                extra[extraCount++] = static_cast<std::int32_t>(v);
            }
        }
    }

    // Failure is the default, and each error path jumps to done to release the work block. The
    // variables below are declared before the first goto, as C++ does not allow a jump over an
    // initialisation into its scope.
    int result = -1;
    ReadModelMesh* morph = ReadModelAddMesh(model, s.meshFrame);
    const int mv = baseCount + extraCount;
    // The way back from a morph mesh number to the vertex of the first mesh.
    auto sourceOf = [&](int i) {
        return i < baseCount ? ReadLe32(baseEntries + 16LL * i) : static_cast<std::uint32_t>(extra[i - baseCount]);
    };
    // Maps a material slot of the first mesh to one of the morph mesh, with -1 until a moved face
    // first uses it. The morph mesh thus lists only the materials it needs.
    std::int32_t slotMap[kReadModelMaxMeshMaterials];
    for (int& m : slotMap) m = -1;
    int at = 0;
    if (morph == nullptr) {
        LogWrite("PMD Load Error : スキンメッシュオブジェクトの追加に失敗しました\n");
        goto done;
    }
    if (ReadModelSetupFaces(model, morph, morphFaces, 3) < 0) {
        LogWrite("PMD Load Error : 表情データの面情報を保存するメモリ領域の確保に失敗しました\n");
        goto done;
    }
    morph->positions = static_cast<Vec3*>(MemListAlloc(mv * static_cast<int>(sizeof(Vec3)), &model->allocations));
    morph->positionFlags =
        morph->positions != nullptr ? static_cast<std::uint8_t*>(MemListAlloc(mv + 4, &model->allocations)) : nullptr;
    if (morph->positions == nullptr || morph->positionFlags == nullptr) {
        LogWrite("PMD Load Error : 表情データの頂点座標を保存するメモリ領域の確保に失敗しました\n");
        goto done;
    }
    morph->normals = static_cast<Vec3*>(MemListAlloc(mv * static_cast<int>(sizeof(Vec3)), &model->allocations));
    if (morph->normals == nullptr) {
        LogWrite("PMD Load Error : 表情データの頂点法線を保存するメモリ領域の確保に失敗しました\n");
        goto done;
    }
    morph->uvs[0] =
        static_cast<ReadModelUv*>(MemListAlloc(mv * static_cast<int>(sizeof(ReadModelUv)), &model->allocations));
    if (morph->uvs[0] == nullptr) {
        LogWrite("PMD Load Error : 表情データの頂点テクスチャ座標を保存するメモリ領域の確保に失敗しました\n");
        goto done;
    }
    morph->positionCount = mv;
    morph->normalCount = mv;
    morph->uvCount[0] = mv;
    // The start positions come from the model's vertices, not from the base morph, even where the
    // two differ; the shape code below allows for that.
    for (int i = 0; i < mv; ++i) {
        std::uint32_t v = sourceOf(i);
        morph->positions[i] = first->positions[v];
        morph->normals[i] = first->normals[v];
        morph->uvs[0][i] = first->uvs[0][v];
        morph->positionFlags[i] = first->positionFlags[v];
    }
    // Faces move in order; the first mesh keeps the others, compacted.
    for (int f = 0; f < nf; ++f) {
        ReadModelFace& src = first->faces[f];
        if (faceInMorph[f]) {
            ReadModelFace& dst = morph->faces[at++];
            dst.vertexCount = 3;
            for (int c = 0; c < 3; ++c) {
                // All three corners have a number by now, either from the base entries or from the
                // extras.
                std::uint32_t index = static_cast<std::uint32_t>(morphIndex[src.positionIndex[c]]);
                dst.positionIndex[c] = index;
                dst.normalIndex[c] = index;
                dst.uvIndex[0][c] = index;
            }
            int slot = src.materialIndex;
            // Faces without a valid slot keep the material index they got from
            // ReadModelSetupFaces.
            if (first->materialCount > 0 && slot >= 0 && slot < first->materialCount) {
                if (slotMap[slot] < 0) {
                    slotMap[slot] = morph->materialCount;
                    morph->materials[morph->materialCount++] = first->materials[slot];
                }
                dst.materialIndex = slotMap[slot];
            }
        }
    }
    {
        // The braces end the scope of kept before the label, so the gotos do not cross its
        // initialisation.
        int kept = 0;
        for (int f = 0; f < nf; ++f) {
            if (faceInMorph[f]) continue;
            // kept never passes f, so a face is copied before its place is reused. If faces 0 and
            // 2 stay and 1 has moved, face 2 is copied to place 1 and faceCount becomes 2.
            if (kept != f) {
                ReadModelFace& dst = first->faces[kept];
                const ReadModelFace& src = first->faces[f];
                dst.vertexCount = 3;
                for (int c = 0; c < 3; ++c) {
                    dst.positionIndex[c] = src.positionIndex[c];
                    dst.normalIndex[c] = src.normalIndex[c];
                    dst.uvIndex[0][c] = src.uvIndex[0][c];
                }
                dst.materialIndex = src.materialIndex;
            }
            ++kept;
        }
        first->faceCount = kept;
    }
    if (SplitSkinWeights(s, morph, morphIndex, usedByFirst) < 0) goto done;

    // Every further morph is a shape of the morph mesh.
    {
        // The second morph begins right after the entries of the first. p then steps from morph to
        // morph, as their sizes vary.
        const std::uint8_t* p = baseEntries + 16LL * baseCount;
        for (int m = 1; m < s.L.morphCount; ++m) {
            char name[kPmdNameSize + 1];
            FieldName(name, p, kPmdNameSize, false);
            int n = static_cast<int>(ReadLe32(p + 20));
            const std::uint8_t* e = p + 25;
            ReadModelShape* shape = ReadModelAddShape(model, name, s.meshFrame);
            if (shape == nullptr) {
                LogWrite("PMD Load Error : シェイプオブジェクトの追加に失敗しました\n");
                goto done;
            }
            shape->mesh = morph;
            shape->hasNormals = 0;
            shape->vertices = static_cast<ReadModelShapeVertex*>(
                MemListAlloc(n * static_cast<int>(sizeof(ReadModelShapeVertex)) + 4, &model->allocations));
            if (shape->vertices == nullptr) {
                LogWrite("PMD Load Error : シェイプ頂点データを格納するメモリ領域の確保に失敗しました\n");
                goto done;
            }
            shape->vertexCount = n;
            for (int i = 0; i < n; ++i) {
                // This is the number of a base entry, which is also the vertex number in the morph
                // mesh. CheckLayout made sure it is below baseCount.
                std::uint32_t j = ReadLe32(e + 16LL * i);
                Vec3 offset = V3(e + 16LL * i + 4);
                Vec3 basePos = V3(baseEntries + 16LL * j + 4);
                const Vec3& at3 = morph->positions[j];
                ReadModelShapeVertex& sv = shape->vertices[i];
                sv.positionIndex = j;
                // The file gives the offset from the base entry, while the shape stores it from
                // the mesh vertex. With a base y of 10, an offset of 0.5 and a vertex at 10.1 the
                // stored value is 0.4; where base and vertex agree, it is the offset itself.
                sv.position =
                    Vec3{basePos.x + offset.x - at3.x, basePos.y + offset.y - at3.y, basePos.z + offset.z - at3.z};
                sv.normal = Vec3{0.0f, 0.0f, 0.0f};
            }
            p = e + 16LL * n;
        }
    }
    result = 0;
// Success and failure both pass here. Only the work block is released; the meshes and shapes made
// so far belong to the model.
done:
    MemFree(work);
    return result;
}

// ---------------------------------------------------------------- motions
// The whole file through the stream table, with a zero after it.
int ReadWholeFile(const char* path, std::uint8_t** data, int* size) {
    // On success the caller owns the buffer and frees it with MemFree. On failure neither output
    // is written.
    StreamValue stream = StreamOpen(path, 0, 1, 0);
    if (stream == 0) return -1;
    // The size is found by seeking to the end and asking for the position; the second seek goes
    // back to the start for the read.
    StreamSeek(stream, 0, 2);
    int n = StreamTell(stream);
    StreamSeek(stream, 0, 0);
    // A negative position is refused, and the upper bound keeps n + 1 from overflowing.
    auto* image = n >= 0 && n < INT_MAX - 16 ? static_cast<std::uint8_t*>(MEM_ALLOC(n + 1)) : nullptr;
    if (image == nullptr) {
        StreamClose(stream);
        return -1;
    }
    int got = n > 0 ? StreamRead(image, 1, n, stream) : 0;
    StreamClose(stream);
    // A short read counts as failure, so the caller never sees a partly filled buffer.
    if (got != n) {
        MemFree(image);
        return -1;
    }
    // The added zero is not included in the reported size.
    image[n] = 0;
    *data = image;
    *size = n;
    return 0;
}

// Returns nothing because motions are optional: a missing or unreadable one ends the search, and
// the model loads all the same. The bones and the sorted chains must be complete.
void ReadMotions(PmdLoad& s) {
    const ReadModelFileInfo* info = s.info;
    const char* name = info->name != nullptr ? info->name : "";
    const bool useDirectory = info->directory != nullptr && info->directory[0] != '\0';
    // Without a directory the files can come only through the caller's read function, so with
    // neither there is nothing to do.
    if (!useDirectory && (info->fileFunctions == nullptr || info->fileFunctions->read == nullptr)) return;
    for (int n = 0; n < kPmdMaxMotions; ++n) {
        char path[2200];
        std::uint8_t* data = nullptr;
        int size = 0;
        bool own = useDirectory;
        if (useDirectory) {
            const char* separator = PathEndsWithSeparator(info->directory) ? "" : "\\";
            std::snprintf(path, sizeof path, "%s%s%s%03d.vmd", info->directory, separator, name, n);
            // The first number that cannot be read ends the search. With 000, 001 and 003 present,
            // 003 is not reached.
            if (ReadWholeFile(path, &data, &size) < 0) return;
        } else {
            std::snprintf(path, sizeof path, "%s%03d.vmd", name, n);
            void* got = nullptr;
            // A success code alone is not enough: a null buffer or a negative size also ends the
            // search.
            if (info->fileFunctions->read(path, &got, &size, info->fileFunctions->userData) < 0 || got == nullptr ||
                size < 0) {
                return;
            }
            data = static_cast<std::uint8_t*>(got);
        }
        char setName[32];
        std::snprintf(setName, sizeof setName, "Anim%03d", n);
        int r = ReadVmdMotion(setName, s.bones, n, s.model, data, size, s.L.boneCount, s.chains, s.L.ikCount);
        // The buffer goes back the way it came: MemFree for one read here, the caller's release
        // function for the other. This happens before r is tested, so a failed motion does not
        // leak its data.
        if (own) MemFree(data);
        else if (info->fileFunctions->release != nullptr)
            info->fileFunctions->release(data, info->fileFunctions->userData);
        if (r < 0) return;
    }
}

// A null text is copied as an empty string, so a null result always means that the allocation
// failed.
char* HeapCopy(const char* text) {
    if (text == nullptr) text = "";
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(MEM_ALLOC(static_cast<int>(length) + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

// Releases only the work arrays of the load; frames, meshes and materials stay with the model. The
// pointers are cleared, so a second call does nothing.
void FreeLoad(PmdLoad& s) {
    if (s.bones != nullptr) MemFree(s.bones);
    if (s.chains != nullptr) MemFree(s.chains);
    if (s.chainBones != nullptr) MemFree(s.chainBones);
    s.bones = nullptr;
    s.chains = nullptr;
    s.chainBones = nullptr;
}

}  // namespace

// Returns 0 with a filled model, or a negative value. The header and layout are checked before
// anything is built, so the build steps can read the image without bounds tests of their own.
int MV1LoadPMDToReadModel(const ReadModelFileInfo* info, ReadModel* model) {
    InitReadModel(model);
    const std::uint8_t* d = info->data;
    // A file without the signature is turned down with no log message, unlike the failures further
    // down.
    if (d == nullptr || info->size < 3 || std::memcmp(d, "Pmd", 3) != 0) return -1;
    // Seven bytes are the 3-byte signature and the 4-byte version, which must be exactly 1.0.
    if (info->size < 7 || ReadLeFloat(d + 3) != 1.0f)
        return LogWrite("PMD Load Error : バージョン１．０以外は読み込めません\n");
    if (info->size < kPmdHeaderSize) return LogWrite(kTruncated);

    // Zeroed, so FreeLoad can run after a failure at any step and frees only what was allocated.
    PmdLoad s{};
    s.info = info;
    s.d = d;
    s.model = model;
    if (CheckLayout(d, info->size, &s.L) < 0) return -1;

    // The steps below are joined by && and run in order, each using the results of those before
    // it; the first failure skips the rest and leaves -1 here.
    int result = -1;
    model->doubleSidedTranslucent = 1;
    model->filePath = HeapCopy(info->filePath);
    model->name = HeapCopy(info->name);
    if (model->filePath == nullptr || model->name == nullptr) {
        LogWrite("PMD Load Error : フレームオブジェクトの追加に失敗しました\n");
    } else if ((s.meshFrame = ReadModelAddFrame(model, "Mesh", nullptr)) == nullptr) {
        LogWrite("PMD Load Error : フレームオブジェクトの追加に失敗しました\n");
    } else if (BuildBones(s) == 0 && BuildMesh(s) == 0 && BuildSkinWeights(s) == 0 && BuildIkChains(s) == 0 &&
               BuildMaterials(s) == 0 && BuildMorphs(s) == 0) {
        // Its outcome does not affect the result; by this point the model is complete.
        ReadMotions(s);
        result = 0;
    }
    FreeLoad(s);
    // A model built only in part is taken down here, so after a failure the caller gets no
    // half-filled one.
    if (result < 0) TerminateReadModel(model);
    return result;
}

// Hands the reader above to the shared loader as a callback and passes its result on.
int MV1LoadPMD(const ReadModelFileInfo* info) { return ReadModelLoadThroughForm(info, MV1LoadPMDToReadModel); }
