// The MV1 binary reader: decodes the LZ block of an "MV11" file and builds
// the model base straight from the decoded image (layout: mv1_write.cpp).
// Every count, index and offset of the image is checked against the image
// and against the tables it refers to before it is used, so a damaged file
// fails with a log line and leaves nothing behind.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"
#include "platform/kernel/kernel.h"

// Turns a compressed MV1 model into a live model handle, and offers a query that reports only the
// numbers of the image header. MV1LoadMV1Image measures the block with BoundedDecodedSize, which
// decodes just the header and the records, then decodes the whole image and passes it to
// BuildBase. BuildBase allocates one zeroed block for the base and its tables plus a separate
// vertex block, then runs the Read functions, CheckReferences and DeriveBase in that order. These
// steps share a Builder whose failed field keeps the first fault and stops the steps after it. The
// size checks repeat the record offsets of the Read functions, so both have to change together.
static_assert(std::endian::native == std::endian::little, "the vertex data section is copied as it stands");

namespace {

// Four 32-bit words (version, header size, flags, section count) and then three words per section;
// 17 sections give 16 + 12 * 17 = 220 bytes.
constexpr int kHeaderBytes = 16 + 12 * MV1SEC_COUNT;
// Size in the file of one record of each section, in section order; 0 marks a byte section, whose
// count is its length in bytes. Each size must equal what the matching Read function consumes per
// record, because the cursor has no other notion of where a record ends.
constexpr int kRecordBytes[MV1SEC_COUNT] = {0, 152, 4, 148, 8, 40, 36, 256, 84, 8, 16, 12, 28, 20, 32, 0, 0};
// Limits that keep the derived sizes far from overflowing.
constexpr int kMaxBoneWeights = 65536;
constexpr int kMaxType3Bones = 65536;
// Works out to 33554431, so that a total at the cap times 64 bytes per item is 2147483584 and
// still fits a signed 32-bit size.
constexpr long long kMaxTotal = 0x7FFFFFF0LL / 64;

const char* const kSectionNames[MV1SEC_COUNT] = {
    "strings",        "frames",         "frame skin bones", "materials",      "layers",      "textures",
    "meshes",         "triangle lists", "skin bones",       "skin bone uses", "shapes",      "shape meshes",
    "animation sets", "animations",     "key sets",         "key data",       "vertex data",
};
// The same tables as the log names them.
const char* const kSectionLogNames[MV1SEC_COUNT] = {
    "文字列",
    "フレーム",
    "フレームのボーンリスト",
    "マテリアル",
    "テクスチャレイヤー",
    "テクスチャ",
    "メッシュ",
    "トライアングルリスト",
    "スキニングメッシュ用ボーン",
    "ボーンの使用情報",
    "シェイプ",
    "シェイプメッシュ",
    "アニメーションセット",
    "アニメーション",
    "アニメーションキー",
    "アニメーションキーデータ",
    "頂点データ",
};

// Rounds up to the next multiple of 16 and leaves exact multiples alone: 16 stays 16, 17 becomes
// 32.
std::uintptr_t Align16(std::uintptr_t v) { return (v + 15) & ~static_cast<std::uintptr_t>(15); }

// One entry of the section table. The offset counts from the start of the decoded image, and after
// ReadSections has passed it, bytes equals count times the record size, or count itself for a byte
// section.
struct Section {
    std::uint32_t count;
    std::uint32_t offset;
    std::uint32_t bytes;
};

// Header and section table of a decoded image; the failing section (or -1
// for the header itself) in *where.
int ReadSections(const std::uint8_t* image, std::size_t size, std::uint32_t* flags, Section* sections, int* where) {
    *where = -1;
    // The four leading words are read before anything else is known, so the image must hold at
    // least those 16 bytes.
    if (size < 16) return -1;
    std::uint32_t headerBytes = ReadLe32(image + 4);
    std::uint32_t sectionCount = ReadLe32(image + 12);
    // The header size has to match exactly, not just be large enough, since the table entries
    // below are read at fixed places. Comparing it with size also guarantees that the whole table
    // is present before the loop reads it.
    if (sectionCount != MV1SEC_COUNT || headerBytes != static_cast<std::uint32_t>(kHeaderBytes) || headerBytes > size)
        return -1;
    *flags = ReadLe32(image + 8);
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        const std::uint8_t* e = image + 16 + 12 * s;
        Section& sec = sections[s];
        sec.count = ReadLe32(e);
        sec.offset = ReadLe32(e + 4);
        sec.bytes = ReadLe32(e + 8);
        *where = s;
        // A section may not reach back into the header, and its offset must be a multiple of 4. An
        // empty section has to meet this too.
        if (sec.offset < headerBytes || (sec.offset & 3) != 0) return -1;
        // The sum is made in 64 bits because it can wrap in 32: offset 0xFFFFFFFC plus 8 bytes
        // would come out as 4 and pass.
        if (static_cast<std::uint64_t>(sec.offset) + sec.bytes > size) return -1;
        // Count and byte length are stored separately and have to agree. Three frames need 3 * 152
        // = 456 bytes; a byte section needs count equal to bytes.
        std::uint64_t expected =
            kRecordBytes[s] != 0 ? static_cast<std::uint64_t>(sec.count) * kRecordBytes[s] : sec.count;
        // The upper limit on count lets Builder::Count cast it to int without turning negative.
        if (expected != sec.bytes || sec.count > 0x7FFFFFF0u) return -1;
    }
    *where = -1;
    return 0;
}

// Reads one record section field by field.
struct Cursor {
    // Nothing here tests for the end of the section. A reader stays inside because ReadSections
    // matched the section length to the record size, so each loop must run over at most the
    // section's count and consume exactly one record per turn.
    const std::uint8_t* p;
    std::uint32_t U32() {
        std::uint32_t v = ReadLe32(p);
        p += 4;
        return v;
    }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    // Takes over the bit pattern unchanged, so infinities and NaNs from the file pass through as
    // they are.
    float F32() { return std::bit_cast<float>(U32()); }
    std::uint8_t U8() { return *p++; }
    Vec3 V3() {
        Vec3 v;
        v.x = F32();
        v.y = F32();
        v.z = F32();
        return v;
    }
    Vec4 V4() {
        Vec4 v;
        v.x = F32();
        v.y = F32();
        v.z = F32();
        v.w = F32();
        return v;
    }
    ColorF Color() {
        ColorF c;
        c.r = F32();
        c.g = F32();
        c.b = F32();
        c.a = F32();
        return c;
    }
};

// State shared by the Read functions and the checks after them: the image being read, its section
// table, and the destination tables. The pointers below are the tables and byte areas these steps
// need direct access to; BuildBase fills them in before the first reader runs. The Builder owns
// none of the memory.
struct Builder {
    const std::uint8_t* image;
    Section sections[MV1SEC_COUNT];
    std::uint32_t flags;
    int failed;  // section of the first fault + 1, or 0

    MV1ModelBase* base;
    std::uint8_t* block;
    char* strings;  // copy of the strings section inside the base block
    std::int32_t* frameBones;
    MV1MaterialLayer* layers;
    MV1SkinBoneUse* uses;
    MV1ShapeMeshBase* shapeMeshes;
    std::uint8_t* keyData;
    std::uint8_t* vertexData;

    int Count(int s) const { return static_cast<int>(sections[s].count); }
    Cursor At(int s) const { return Cursor{image + sections[s].offset}; }
    // Only the first fault is kept, as that is the section the log names; later ones may merely
    // follow from it. The section is stored plus one because 0 has to mean no fault. Setting it
    // does not stop the caller, which must test failed or go on with harmless values.
    void Fail(int s) {
        if (failed == 0) failed = s + 1;
    }

    char* Str(std::int32_t at, int s) {
        if (at == -1) return nullptr;
        // The limit is the length of the file's own strings, not of the whole string area, which
        // also holds the name and paths added by PutString. Any offset inside it yields a
        // terminated string because BuildBase insists that the section ends in a zero byte. The
        // fault is charged to s, the table holding the offset.
        if (at < 0 || static_cast<std::uint32_t>(at) >= sections[MV1SEC_STRINGS].bytes) {
            Fail(s);
            return nullptr;
        }
        return strings + at;
    }
    // A record of table, -1 is none; allowEnd lets the index equal the count
    // (the first record of an empty run at the end of the table).
    template <typename T>
    T* Index(std::int32_t i, T* table, int count, int s, bool allowEnd = false) {
        if (i == -1) return nullptr;
        // Null comes back both for the legal -1 and for a fault. A caller that cannot do without
        // the record has to test for null itself, as ReadMeshes does for the frame of a mesh.
        if (i < 0 || i > count || (i == count && !allowEnd)) {
            Fail(s);
            return nullptr;
        }
        return table + i;
    }
    // The first of n records of table starting at first.
    template <typename T>
    T* Run(std::int32_t first, std::int32_t n, T* table, int count, int s) {
        if (n < 0) {
            Fail(s);
            return nullptr;
        }
        // An empty run may be written as -1 and becomes null; a first of -1 with records to follow
        // falls through to the next test and fails.
        if (first == -1 && n == 0) return nullptr;
        // Added in 64 bits so that large values cannot wrap. With a table of 10, first 8 and n 2
        // pass, while n 3 gives 11 and fails. An empty run may start at the count itself, which
        // gives a pointer just past the table that must not be read.
        if (first < 0 || static_cast<std::int64_t>(first) + n > count) {
            Fail(s);
            return nullptr;
        }
        return table + first;
    }
    // bytes at an offset of a byte section copied into the base.
    std::uint8_t* Bytes(std::uint8_t* area, int section, std::int32_t at, std::uint64_t bytes, int s) {
        // Mirrors Run: -1 is accepted only for an empty array. With any other outcome than null,
        // the whole range from at to at + bytes lies inside the section.
        if (at == -1 && bytes == 0) return nullptr;
        // Offsets must be multiples of 4 because the callers view the bytes as floats, 32-bit
        // integers or structs of them.
        if (at < 0 || (at & 3) != 0 || static_cast<std::uint64_t>(at) + bytes > sections[section].bytes) {
            Fail(s);
            return nullptr;
        }
        return area + at;
    }
    std::uint8_t* Vertex(std::int32_t at, std::uint64_t bytes, int s) {
        return Bytes(vertexData, MV1SEC_VERTEX_DATA, at, bytes, s);
    }
    std::uint8_t* Key(std::int32_t at, std::uint64_t bytes, int s) {
        return Bytes(keyData, MV1SEC_KEY_DATA, at, bytes, s);
    }
};

std::uint64_t CountBytes(std::int32_t count, std::uint64_t size) {
    // A negative count becomes 2^63 - 1, larger than any section, so the range test in Bytes
    // refuses it and callers need no test of their own. Adding a 31-bit offset to that value still
    // does not wrap in 64 bits.
    return count < 0 ? ~0ull >> 1 : static_cast<std::uint64_t>(count) * size;
}

// ---------------------------------------------------------------- records
void ReadFrames(Builder& b) {
    MV1ModelBase* base = b.base;
    const int S = MV1SEC_FRAMES;
    Cursor c = b.At(S);
    // Pointers into other tables are set here although those tables are still empty: their
    // addresses and counts are already fixed by BuildBase, and only the address is needed. What
    // the targets contain is checked later in CheckReferences.
    for (int i = 0; i < base->frameCount; ++i) {
        MV1FrameBase& f = base->frames[i];
        f.index = i;
        f.name = b.Str(c.I32(), S);
        f.parent = b.Index(c.I32(), base->frames, base->frameCount, S);
        // A parent must have a smaller index than its child, so frame 3 naming 3 or 5 fails. This
        // rules out cycles, without which the upward walk in DeriveBase might not end.
        if (f.parent != nullptr && f.parent - base->frames >= i) b.Fail(S);  // parents come first
        f.meshCount = c.I32();
        f.meshes = b.Run(c.I32(), f.meshCount, base->meshes, base->meshCount, S);
        f.translation = c.V3();
        f.scale = c.V3();
        f.rotationOrder = c.I32();
        f.rotation = c.V3();
        f.quaternion = c.V4();
        f.visible = c.I32();
        f.smoothingAngle = c.F32();
        f.smoothingAngleSet = c.I32();
        f.maxBoneWeights = c.I32();
        // Bounded before it goes into the stride, so that 8 * 65536 + 12 = 524300 is the largest
        // stride and the int product cannot overflow.
        if (f.maxBoneWeights < 0 || f.maxBoneWeights > kMaxBoneWeights) {
            b.Fail(S);
            f.maxBoneWeights = 0;
        }
        // Each position is 12 bytes followed by an 8-byte pair per weight, so 4 weights make a
        // stride of 44 and none leave 12.
        f.positionStride = 8 * f.maxBoneWeights + 12;
        f.positionCount = c.I32();
        f.positions = b.Vertex(c.I32(), CountBytes(f.positionCount, f.positionStride), S);
        f.normalCount = c.I32();
        f.normals =
            reinterpret_cast<MV1NormalEntry*>(b.Vertex(c.I32(), CountBytes(f.normalCount, sizeof(MV1NormalEntry)), S));
        f.skinBoneCount = c.I32();
        f.skinBones = b.Run(c.I32(), f.skinBoneCount, b.frameBones, b.Count(MV1SEC_FRAME_SKIN_BONES), S);
        f.shapeCount = c.I32();
        f.shapes = b.Run(c.I32(), f.shapeCount, base->shapes, base->shapeCount, S);
        f.hasSkinnedMeshes = c.I32();
        f.hasBounds = c.I32();
        f.boundsMin = c.V3();
        f.boundsMax = c.V3();
        // The block starts zeroed, but 0 is a valid skin bone index, so the absence of one needs
        // its own value. DeriveBase replaces it where a skin bone uses the frame.
        f.firstUseSkinBone = -1;
        if (b.failed) return;
    }
    Cursor bones = b.At(MV1SEC_FRAME_SKIN_BONES);
    for (int i = 0; i < b.Count(MV1SEC_FRAME_SKIN_BONES); ++i) {
        // These entries are indexes into the skin bone table. The records above point at runs of
        // this list, which may be filled afterwards because the pointers do not depend on its
        // contents.
        b.frameBones[i] = bones.I32();
        if (b.frameBones[i] < 0 || b.frameBones[i] >= base->skinBoneCount) b.Fail(MV1SEC_FRAME_SKIN_BONES);
    }
}

void ReadMaterials(Builder& b) {
    MV1ModelBase* base = b.base;
    const int S = MV1SEC_MATERIALS;
    const int layerCount = b.Count(MV1SEC_LAYERS);
    Cursor c = b.At(S);
    for (int i = 0; i < base->materialCount && !b.failed; ++i) {
        MV1MaterialBase& m = base->materials[i];
        m.name = b.Str(c.I32(), S);
        m.type = c.I32();
        m.ambient = c.Color();
        m.diffuse = c.Color();
        m.specular = c.Color();
        m.emissive = c.Color();
        m.power = c.F32();
        m.diffuseLayerCount = c.I32();
        // The three layer runs of a material point into one table shared by all materials, and
        // each is checked against the size of that table.
        m.diffuseLayers = b.Run(c.I32(), m.diffuseLayerCount, b.layers, layerCount, S);
        m.specularLayerCount = c.I32();
        m.specularLayers = b.Run(c.I32(), m.specularLayerCount, b.layers, layerCount, S);
        m.normalLayerCount = c.I32();
        m.normalLayers = b.Run(c.I32(), m.normalLayerCount, b.layers, layerCount, S);
        m.diffuseRampTexture = c.I32();
        m.specularRampTexture = c.I32();
        m.diffuseRampBlend = c.I32();
        m.specularRampBlend = c.I32();
        m.outlineWidth = c.F32();
        m.outlineDotWidth = c.F32();
        for (int k = 0; k < 4; ++k) m.outlineColor[k] = c.I32();
        m.blendMode = c.I32();
        m.blendParam = c.I32();
    }
    Cursor l = b.At(MV1SEC_LAYERS);
    for (int i = 0; i < layerCount; ++i) {
        b.layers[i].texture = l.I32();
        b.layers[i].reserved = l.I32();
    }
}

void ReadTextures(Builder& b) {
    MV1ModelBase* base = b.base;
    const int S = MV1SEC_TEXTURES;
    Cursor c = b.At(S);
    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureBase& t = base->textures[i];
        t.name = b.Str(c.I32(), S);
        t.colorFilePath = b.Str(c.I32(), S);
        t.alphaFilePath = b.Str(c.I32(), S);
        t.addressU = c.I32();
        t.addressV = c.I32();
        t.filter = c.I32();
        t.bumpMap = c.I32();
        t.bumpScale = c.F32();
        t.reserved = c.I32();
        t.rotate180 = c.I32();
        // The record holds no handle; -1 stays until BuildBase loads the textures at the very end.
        t.graphHandle = -1;
    }
}

void ReadMeshes(Builder& b) {
    MV1ModelBase* base = b.base;
    // S names the table being read and is switched together with the cursor for the second loop,
    // so that a fault is logged against the right table.
    int S = MV1SEC_MESHES;
    Cursor c = b.At(S);
    for (int i = 0; i < base->meshCount && !b.failed; ++i) {
        MV1MeshBase& m = base->meshes[i];
        m.frame = b.Index(c.I32(), base->frames, base->frameCount, S);
        m.material = b.Index(c.I32(), base->materials, base->materialCount, S);
        m.uvSetCount = c.I32();
        // A mesh must have a frame, since CheckReferences follows m.frame without testing it; the
        // material may be none. The UV set count is bounded before the vertex stride is computed
        // from it.
        if (m.frame == nullptr || m.uvSetCount < 1 || m.uvSetCount > kReadModelMaxUvSets) {
            b.Fail(S);
            return;
        }
        m.vertexStride = MV1MeshVertexSize(m.uvSetCount);
        m.vertexCount = c.I32();
        m.vertices = b.Vertex(c.I32(), CountBytes(m.vertexCount, m.vertexStride), S);
        m.triangleCount = c.I32();
        m.triangleListCount = c.I32();
        m.triangleLists = b.Run(c.I32(), m.triangleListCount, base->triangleLists, base->triangleListCount, S);
        m.visible = c.U8();
        m.backCulling = c.U8();
        m.translucentVertices = c.U8();
        m.shapeTarget = c.U8();
    }
    S = MV1SEC_TRIANGLE_LISTS;
    c = b.At(S);
    for (int i = 0; i < base->triangleListCount && !b.failed; ++i) {
        MV1TriangleListBase& l = base->triangleLists[i];
        l.mesh = b.Index(c.I32(), base->meshes, base->meshCount, S);
        l.type = c.I32();
        l.vertexSize = c.I32();
        l.vertexCount = c.I32();
        l.meshVertexIndexes = reinterpret_cast<std::int32_t*>(b.Vertex(c.I32(), CountBytes(l.vertexCount, 4), S));
        l.maxBoneCount = c.I32();
        for (int p = 0; p < kMV1PaletteBones; ++p) l.bonePalette[p] = c.I32();
        l.paletteCount = c.I32();
        l.indexCount = c.I32();
        l.indexes = reinterpret_cast<std::uint16_t*>(b.Vertex(c.I32(), CountBytes(l.indexCount, 2), S));
        // Types 0, 1 and 2 have fixed vertex sizes of 32, 48 and 64 bytes. Any other type keeps -1
        // here and gets a size only through the branch for type 3.
        int expectedSize = l.type == 0 ? 32 : l.type == 1 ? 48 : l.type == 2 ? 64 : -1;
        if (l.type == 3) {
            // The size of a type 3 vertex depends on the bone count, so that count is bounded
            // before it is used to compute the size.
            if (l.maxBoneCount < 0 || l.maxBoneCount > kMaxType3Bones) b.Fail(S);
            else expectedSize = MV1ListVertexFreeSize(l.maxBoneCount);
        }
        // The type must lie in 0 to 3 because DeriveBase uses it as an array index, and the stored
        // vertex size must match the one derived from the type.
        if (l.mesh == nullptr || l.type < 0 || l.type > 3 || l.vertexSize != expectedSize || l.paletteCount < 0 ||
            l.paletteCount > kMV1PaletteBones)
            b.Fail(S);
        // Leaves before the vertex data is located: the size of that array comes from vertexSize,
        // which is only known to be sound once the test above has passed.
        if (b.failed) return;
        l.vertexData = b.Vertex(c.I32(), CountBytes(l.vertexCount, l.vertexSize), S);
        // Distance in bytes from the start of the vertex block, kept beside the pointer; a list
        // without vertex data gets 0.
        l.vertexDataOffset = l.vertexData != nullptr ? l.vertexData - b.vertexData : 0;
    }
}

void ReadSkinBones(Builder& b) {
    MV1ModelBase* base = b.base;
    const int S = MV1SEC_SKIN_BONES;
    Cursor c = b.At(S);
    for (int i = 0; i < base->skinBoneCount && !b.failed; ++i) {
        MV1SkinBoneBase& s = base->skinBones[i];
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) s.offsetMatrix.m[r][k] = c.F32();
        s.boneFrame = c.I32();
        // The frame is kept as an index and not as a pointer, so its range is tested here; unlike
        // many other references, -1 is not accepted. DeriveBase indexes the frame table with it.
        if (s.boneFrame < 0 || s.boneFrame >= base->frameCount) b.Fail(S);
        s.identityRotation = c.I32();
        s.positionCount = c.I32();
        s.useCount = c.I32();
        s.uses = b.Run(c.I32(), s.useCount, b.uses, b.Count(MV1SEC_SKIN_BONE_USES), S);
    }
    Cursor u = b.At(MV1SEC_SKIN_BONE_USES);
    for (int i = 0; i < b.Count(MV1SEC_SKIN_BONE_USES); ++i) {
        // Stored as read. Whether place fits depends on the skin bone list of the frame it names,
        // so both numbers are tested in CheckReferences.
        b.uses[i].frame = u.I32();
        b.uses[i].place = u.I32();
    }
}

void ReadShapes(Builder& b) {
    MV1ModelBase* base = b.base;
    int S = MV1SEC_SHAPES;
    Cursor c = b.At(S);
    for (int i = 0; i < base->shapeCount && !b.failed; ++i) {
        MV1ShapeBase& s = base->shapes[i];
        s.name = b.Str(c.I32(), S);
        s.frame = b.Index(c.I32(), base->frames, base->frameCount, S);
        s.meshCount = c.I32();
        s.meshes = b.Run(c.I32(), s.meshCount, b.shapeMeshes, b.Count(MV1SEC_SHAPE_MESHES), S);
        // A shape without a frame is a fault, although Index accepts -1 as none; the loop below
        // treats the mesh of a shape mesh the same way.
        if (s.frame == nullptr) b.Fail(S);
    }
    S = MV1SEC_SHAPE_MESHES;
    c = b.At(S);
    for (int i = 0; i < b.Count(S) && !b.failed; ++i) {
        MV1ShapeMeshBase& m = b.shapeMeshes[i];
        m.mesh = b.Index(c.I32(), base->meshes, base->meshCount, S);
        m.vertexCount = c.I32();
        m.vertices = reinterpret_cast<MV1ShapeVertexBase*>(
            b.Vertex(c.I32(), CountBytes(m.vertexCount, sizeof(MV1ShapeVertexBase)), S));
        if (m.mesh == nullptr) b.Fail(S);
    }
}

void ReadAnimations(Builder& b) {
    MV1ModelBase* base = b.base;
    int S = MV1SEC_ANIM_SETS;
    Cursor c = b.At(S);
    for (int i = 0; i < base->animSetCount && !b.failed; ++i) {
        MV1AnimSetBase& s = base->animSets[i];
        s.name = b.Str(c.I32(), S);
        s.index = i;
        s.startTime = c.F32();
        s.length = c.F32();
        s.option = c.I32();
        s.keepVectorKeys = c.I32();
        s.animCount = c.I32();
        s.anims = b.Run(c.I32(), s.animCount, base->anims, base->animCount, S);
        // The back link exists only in memory and is set from the set's run. The null test matters
        // when Run has failed: animCount may then be any number while there is nothing to write
        // to. The next loop fills the same records but leaves animSet alone.
        for (int a = 0; a < s.animCount && s.anims != nullptr; ++a) s.anims[a].animSet = &s;
    }
    S = MV1SEC_ANIMS;
    c = b.At(S);
    for (int i = 0; i < base->animCount && !b.failed; ++i) {
        MV1AnimBase& a = base->anims[i];
        a.targetFrameIndex = c.I32();
        // An index outside the frame table is no fault here. The number is kept in
        // targetFrameIndex and the pointer is null, so users of targetFrame have to allow for
        // null.
        a.targetFrame = a.targetFrameIndex >= 0 && a.targetFrameIndex < base->frameCount
                            ? &base->frames[a.targetFrameIndex]
                            : nullptr;
        a.length = c.F32();
        a.rotationOption = c.I32();
        a.keySetCount = c.I32();
        a.keySets = b.Run(c.I32(), a.keySetCount, base->keySets, base->keySetCount, S);
    }
    S = MV1SEC_KEY_SETS;
    c = b.At(S);
    for (int i = 0; i < base->keySetCount && !b.failed; ++i) {
        MV1AnimKeySetBase& k = base->keySets[i];
        k.kind = c.U8();
        k.type = c.U8();
        k.explicitTimes = c.U8();
        // Steps over the fourth byte of the leading group, which is not used; without this the
        // words after it would be read one byte early.
        c.U8();
        k.targetIndex = c.I32();
        k.length = c.F32();
        k.keyCount = c.I32();
        k.timeStep = c.F32();
        k.startTime = c.F32();
        int valueSize = ReadModelKeyValueSize(k.kind);
        // A size of zero or less means that the kind has no known value layout, so the length of
        // the values cannot be worked out.
        if (valueSize <= 0 || k.keyCount < 0) b.Fail(S);
        // Read in both cases so that the cursor moves on to the values offset. Without explicit
        // times the field must be -1, and k.times stays null from the zeroed block.
        std::int32_t timesAt = c.I32();
        if (k.explicitTimes) k.times = reinterpret_cast<float*>(b.Key(timesAt, CountBytes(k.keyCount, 4), S));
        else if (timesAt != -1) b.Fail(S);
        // The substitute size of 1 only keeps a bad size from being converted to a huge unsigned
        // number; the fault is already recorded by then.
        k.values = b.Key(c.I32(), CountBytes(k.keyCount, valueSize > 0 ? valueSize : 1), S);
    }
}

// ---------------------------------------------------------------- cross checks
std::int32_t Word(const std::uint8_t* p) {
    std::int32_t v;
    // Copying the bytes avoids reading an integer through a pointer to another type; compilers
    // turn this into a plain load.
    std::memcpy(&v, p, 4);
    return v;
}

// Everything that a record's numbers point at inside the vertex data must
// lie inside the tables they name.
void CheckReferences(Builder& b) {
    MV1ModelBase* base = b.base;
    for (int i = 0; i < base->frameCount && !b.failed; ++i) {
        const MV1FrameBase& f = base->frames[i];
        // Each mesh of a frame's run must name that frame as its own, so the runs of two frames
        // cannot overlap. As TablePastItsRuns requires the run lengths to cover the table, every
        // mesh then belongs to exactly one frame.
        for (int m = 0; m < f.meshCount; ++m)
            if (f.meshes[m].frame != &f) b.Fail(MV1SEC_FRAMES);
        for (int p = 0; p < f.positionCount && f.maxBoneWeights > 0; ++p) {
            // Skips the 12 bytes of the position itself; the first word of each 8-byte pair after
            // it is the bone.
            const std::uint8_t* pairs = f.positions + static_cast<std::size_t>(p) * f.positionStride + 12;
            for (int k = 0; k < f.maxBoneWeights; ++k) {
                std::int32_t bone = Word(pairs + 8 * k);
                // The bone is a place in the frame's own skin bone list, not in the model's table,
                // and -1 marks an unused pair. A frame with 5 skin bones therefore allows -1 to 4.
                if (bone < -1 || bone >= f.skinBoneCount) b.Fail(MV1SEC_VERTEX_DATA);
            }
        }
    }
    for (int i = 0; i < base->meshCount && !b.failed; ++i) {
        const MV1MeshBase& m = base->meshes[i];
        for (int v = 0; v < m.vertexCount; ++v) {
            const std::uint8_t* mv = m.vertices + static_cast<std::size_t>(v) * m.vertexStride;
            // A mesh vertex begins with two indexes, into the positions and the normals of the
            // frame that owns the mesh.
            std::int32_t position = Word(mv), normal = Word(mv + 4);
            if (position < 0 || position >= m.frame->positionCount || normal < 0 || normal >= m.frame->normalCount) {
                b.Fail(MV1SEC_VERTEX_DATA);
                break;
            }
        }
        // The same agreement as between frames and meshes: a list found in a mesh's run has to
        // point back to that mesh.
        for (int l = 0; l < m.triangleListCount; ++l)
            if (m.triangleLists[l].mesh != &m) b.Fail(MV1SEC_MESHES);
    }
    for (int i = 0; i < base->triangleListCount && !b.failed; ++i) {
        const MV1TriangleListBase& l = base->triangleLists[i];
        // Both pointers may be followed untested because ReadMeshes has refused lists without a
        // mesh and meshes without a frame.
        const MV1FrameBase& frame = *l.mesh->frame;
        // All palette slots are checked and not just the first paletteCount, so unused slots must
        // also hold -1 or a valid place in the frame's skin bone list.
        for (int p = 0; p < kMV1PaletteBones; ++p)
            if (l.bonePalette[p] < -1 || l.bonePalette[p] >= frame.skinBoneCount) b.Fail(MV1SEC_TRIANGLE_LISTS);
        for (int v = 0; v < l.vertexCount; ++v)
            if (l.meshVertexIndexes[v] < 0 || l.meshVertexIndexes[v] >= l.mesh->vertexCount) b.Fail(MV1SEC_VERTEX_DATA);
        // Indexes count within the list's own vertices. They are unsigned 16-bit values, so only
        // the upper end needs a test.
        for (int x = 0; x < l.indexCount; ++x)
            if (l.indexes[x] >= l.vertexCount) b.Fail(MV1SEC_VERTEX_DATA);
    }
    for (int i = 0; i < b.Count(MV1SEC_SKIN_BONE_USES) && !b.failed; ++i) {
        const MV1SkinBoneUse& u = b.uses[i];
        // The order of the tests matters: the frame index has to be proved good before the last
        // one looks up that frame's skin bone count.
        if (u.frame < 0 || u.frame >= base->frameCount || u.place < 0 || u.place >= base->frames[u.frame].skinBoneCount)
            b.Fail(MV1SEC_SKIN_BONE_USES);
    }
    for (int i = 0; i < b.Count(MV1SEC_SHAPE_MESHES) && !b.failed; ++i) {
        const MV1ShapeMeshBase& m = b.shapeMeshes[i];
        for (int v = 0; v < m.vertexCount; ++v)
            if (m.vertices[v].vertex < 0 || m.vertices[v].vertex >= m.mesh->vertexCount) b.Fail(MV1SEC_VERTEX_DATA);
    }
}

// Links, totals and matrices that follow from the tables.
int DeriveBase(Builder& b) {
    MV1ModelBase* base = b.base;
    // Going through the table in index order and appending at the end keeps siblings in table
    // order. The links and totals start from zero because the block was allocated zeroed, and the
    // same loop collects the roots in a list of their own.
    for (int i = 0; i < base->frameCount; ++i) {
        MV1FrameBase& f = base->frames[i];
        if (f.parent != nullptr) {
            MV1FrameBase& parent = *f.parent;
            f.prevSibling = parent.lastChild;
            if (parent.lastChild != nullptr) parent.lastChild->nextSibling = &f;
            else parent.firstChild = &f;
            parent.lastChild = &f;
        } else {
            f.prevSibling = base->lastRootFrame;
            if (base->lastRootFrame != nullptr) base->lastRootFrame->nextSibling = &f;
            else base->firstRootFrame = &f;
            base->lastRootFrame = &f;
            base->rootFrameCount++;
        }
        // Totals cover the frame and everything below it. If frame 0 has 2 meshes, its child 1 has
        // 3 and grandchild 2 has 1, frame 0 ends with 6 meshes and 2 children, frame 1 with 4 and
        // 1. Children of children count as well.
        f.totalMeshCount += f.meshCount;
        for (MV1FrameBase* up = f.parent; up != nullptr; up = up->parent) {
            up->totalMeshCount += f.meshCount;
            up->totalChildCount++;
        }
    }
    for (int u = 0; u < base->skinBoneCount; ++u) {
        MV1FrameBase& bf = base->frames[base->skinBones[u].boneFrame];
        // The count is tested before it is raised, so only the first skin bone of a frame sets the
        // index. If skin bones 2 and 5 use one frame, it gets first 2 and count 2.
        if (bf.useSkinBoneCount++ == 0) bf.firstUseSkinBone = u;
    }
    // Summed in 64 bits, as many counts that each fit 32 bits can exceed them together. The arrays
    // have one slot per triangle list type.
    long long positions = 0, normals = 0, triangles = 0, vertices[4] = {0, 0, 0, 0}, indexes[4] = {0, 0, 0, 0},
              freeBytes = 0;
    for (int i = 0; i < base->frameCount; ++i) {
        positions += base->frames[i].positionCount;
        normals += base->frames[i].normalCount;
    }
    for (int i = 0; i < base->meshCount; ++i) triangles += base->meshes[i].triangleCount;
    for (int i = 0; i < base->triangleListCount; ++i) {
        const MV1TriangleListBase& l = base->triangleLists[i];
        vertices[l.type] += l.vertexCount;
        indexes[l.type] += l.indexCount;
        base->listCount[l.type]++;
        if (l.type == 3) freeBytes += static_cast<long long>(l.vertexCount) * l.vertexSize;
    }
    // The limits are applied before the totals are narrowed to 32 bits below. Negative position,
    // normal, vertex and index counts were already refused through CountBytes; triangle counts
    // come straight from the records, so their total is also tested below zero.
    if (positions > kMaxTotal || normals > kMaxTotal || triangles > kMaxTotal || triangles < 0 || freeBytes > kMaxTotal)
        return -1;
    for (int t = 0; t < 4; ++t)
        if (vertices[t] > kMaxTotal || indexes[t] > kMaxTotal) return -1;
    base->positionCount = static_cast<std::int32_t>(positions);
    base->normalCount = static_cast<std::int32_t>(normals);
    base->triangleCount = static_cast<std::int32_t>(triangles);
    for (int t = 0; t < 4; ++t) {
        base->listVertexCount[t] = static_cast<std::int32_t>(vertices[t]);
        base->listIndexCount[t] = static_cast<std::int32_t>(indexes[t]);
    }
    base->freeSkinVertexBytes = static_cast<std::int32_t>(freeBytes);
    base->hasShapes = (b.flags & 1u) != 0 ? 1 : 0;
    MV1SetupFrameMatrices(base);
    return 0;
}

// Copies text into the base's string area after the file's strings.
char* PutString(MV1ModelBase* base, const char* text) {
    // The length includes the terminator. There is no capacity test: BuildBase sizes the area for
    // the file's strings plus exactly the three texts it adds, so a further text needs more room
    // reserved there.
    int n = StrLen(text) + 1;
    char* p = base->stringArea + base->stringAreaUsed;
    std::memcpy(p, text, static_cast<std::size_t>(n));
    base->stringAreaUsed += n;
    return p;
}

// Hands back the result of LogWrite so that a caller can log and return its failure value in one
// statement.
int Error(const char* text) { return LogWrite(text); }

// The base of a decoded image, or -1 (logged, everything freed).
int BuildBase(const std::uint8_t* image, std::size_t size, const ReadModelFileInfo* info) {
    Builder b{};
    b.image = image;
    // An image too short to hold a version is treated as version 0 and goes through the same test.
    // The version comes first because the rest of the layout depends on it.
    std::uint32_t version = size >= 4 ? ReadLe32(image) : 0;
    if (version != kMV1ImageVersion) {
        LogPrintf("MV1 LoadModel Error : 対応していないバージョン %u のデータです\n", version);
        return -1;
    }
    int where = -1;
    if (ReadSections(image, size, &b.flags, b.sections, &where) < 0) {
        if (where < 0) return Error("MV1 LoadModel Error : ヘッダのデータが壊れています\n");
        LogPrintf("MV1 LoadModel Error : %s のデータが壊れています\n", kSectionLogNames[where]);
        return -1;
    }
    const Section& strings = b.sections[MV1SEC_STRINGS];
    // A final zero byte ends every string that an offset into the section can reach, which is why
    // Str need not look for a terminator.
    if (strings.bytes > 0 && image[strings.offset + strings.bytes - 1] != 0) {
        LogPrintf("MV1 LoadModel Error : %s のデータが壊れています\n", kSectionLogNames[MV1SEC_STRINGS]);
        return -1;
    }

    // The directory with a final separator, as the conversion keeps it.
    char directory[kModelPathMax];
    ModelDirectoryWithSeparator(info->directory != nullptr ? info->directory : "", directory, kModelPathMax);
    const char* name = info->name != nullptr ? info->name : "";
    const char* filePath = info->filePath != nullptr ? info->filePath : "";

    // Layout of the base block, as the conversion lays it out.
    std::uint64_t stringBytes =
        static_cast<std::uint64_t>(strings.bytes) + StrLen(name) + StrLen(filePath) + StrLen(directory) + 3;
    std::uint64_t at = Align16(sizeof(MV1ModelBase));
    // Reserves room in the block and returns its offset; nothing is allocated yet. The end is
    // rounded up so that the next table starts on a multiple of 16: with at = 160, take(20)
    // returns 160 and moves at to 192. An empty table takes no space and shares its offset with
    // the next one.
    auto take = [&at](std::uint64_t bytes) {
        std::uint64_t here = at;
        at = (at + bytes + 15) & ~static_cast<std::uint64_t>(15);
        return here;
    };
    auto count = [&b](int s) { return static_cast<std::uint64_t>(b.sections[s].count); };
    std::uint64_t stringAt = take(stringBytes);
    std::uint64_t frameAt = take(sizeof(MV1FrameBase) * count(MV1SEC_FRAMES));
    std::uint64_t frameBoneAt = take(4 * count(MV1SEC_FRAME_SKIN_BONES));
    std::uint64_t materialAt = take(sizeof(MV1MaterialBase) * count(MV1SEC_MATERIALS));
    std::uint64_t layerAt = take(sizeof(MV1MaterialLayer) * count(MV1SEC_LAYERS));
    std::uint64_t textureAt = take(sizeof(MV1TextureBase) * count(MV1SEC_TEXTURES));
    std::uint64_t meshAt = take(sizeof(MV1MeshBase) * count(MV1SEC_MESHES));
    std::uint64_t listAt = take(sizeof(MV1TriangleListBase) * count(MV1SEC_TRIANGLE_LISTS));
    std::uint64_t skinAt = take(sizeof(MV1SkinBoneBase) * count(MV1SEC_SKIN_BONES));
    std::uint64_t useAt = take(sizeof(MV1SkinBoneUse) * count(MV1SEC_SKIN_BONE_USES));
    std::uint64_t shapeAt = take(sizeof(MV1ShapeBase) * count(MV1SEC_SHAPES));
    std::uint64_t shapeMeshAt = take(sizeof(MV1ShapeMeshBase) * count(MV1SEC_SHAPE_MESHES));
    std::uint64_t animSetAt = take(sizeof(MV1AnimSetBase) * count(MV1SEC_ANIM_SETS));
    std::uint64_t animAt = take(sizeof(MV1AnimBase) * count(MV1SEC_ANIMS));
    std::uint64_t keySetAt = take(sizeof(MV1AnimKeySetBase) * count(MV1SEC_KEY_SETS));
    std::uint64_t keyDataAt = take(count(MV1SEC_KEY_DATA));
    // The total is summed in 64 bits and tested before it is cast to the int that the allocator
    // takes. No handle or memory has been taken so far, so returning needs no cleanup.
    if (at > 0x7FFFFFF0u) return Error("MV1 LoadModel Error : モデル基本データ保存用のメモリの確保に失敗しました\n");

    int handle = MV1AddModelBase();
    if (handle < 0) return Error("MV1 LoadModel Error : モデル基本データハンドルの取得に失敗しました\n");
    b.block = static_cast<std::uint8_t*>(MEM_ALLOC_ZERO(static_cast<int>(at)));
    const Section& vertex = b.sections[MV1SEC_VERTEX_DATA];
    // An empty vertex section still gets 16 bytes, so null can only mean failure. The second
    // allocation is skipped when the first has failed, which lets one null test cover both.
    void* vertexBlock =
        b.block != nullptr ? MEM_ALLOC(vertex.bytes > 0 ? static_cast<int>(vertex.bytes) : 16) : nullptr;
    if (vertexBlock == nullptr) {
        // The base has not been entered under the handle yet, so the block has to be freed by hand
        // along with giving the handle back.
        if (b.block != nullptr) MemFree(b.block);
        MV1DeleteModelBase(handle);
        return Error("MV1 LoadModel Error : モデル基本データ保存用のメモリの確保に失敗しました\n");
    }
    std::uint8_t* block = b.block;
    MV1ModelBase* base = reinterpret_cast<MV1ModelBase*>(block);
    b.base = base;
    base->blockSize = static_cast<std::int32_t>(at);
    base->vertexData = vertexBlock;
    base->vertexDataSize = static_cast<std::int32_t>(vertex.bytes);
    std::memcpy(vertexBlock, image + vertex.offset, vertex.bytes);
    b.vertexData = static_cast<std::uint8_t*>(vertexBlock);

    base->stringArea = reinterpret_cast<char*>(block + stringAt);
    base->stringAreaSize = static_cast<std::int32_t>(stringBytes);
    std::memcpy(base->stringArea, image + strings.offset, strings.bytes);
    // The used length starts behind the file's strings, so the offsets in the records stay valid
    // while the three texts are appended after them.
    base->stringAreaUsed = static_cast<std::int32_t>(strings.bytes);
    b.strings = base->stringArea;
    base->name = PutString(base, name);
    base->filePath = PutString(base, filePath);
    base->directory = PutString(base, directory);

    base->frames = reinterpret_cast<MV1FrameBase*>(block + frameAt);
    base->frameCount = b.Count(MV1SEC_FRAMES);
    b.frameBones = reinterpret_cast<std::int32_t*>(block + frameBoneAt);
    base->materials = reinterpret_cast<MV1MaterialBase*>(block + materialAt);
    base->materialCount = b.Count(MV1SEC_MATERIALS);
    b.layers = reinterpret_cast<MV1MaterialLayer*>(block + layerAt);
    base->textures = reinterpret_cast<MV1TextureBase*>(block + textureAt);
    base->textureCount = b.Count(MV1SEC_TEXTURES);
    // Set before the base is entered: a fault in ReadFrames or ReadMaterials deletes the base
    // before ReadTextures gets to these records, and the zeroed block would leave 0 there in place
    // of -1.
    for (int i = 0; i < base->textureCount; ++i) base->textures[i].graphHandle = -1;
    base->meshes = reinterpret_cast<MV1MeshBase*>(block + meshAt);
    base->meshCount = b.Count(MV1SEC_MESHES);
    base->triangleLists = reinterpret_cast<MV1TriangleListBase*>(block + listAt);
    base->triangleListCount = b.Count(MV1SEC_TRIANGLE_LISTS);
    base->skinBones = reinterpret_cast<MV1SkinBoneBase*>(block + skinAt);
    base->skinBoneCount = b.Count(MV1SEC_SKIN_BONES);
    b.uses = reinterpret_cast<MV1SkinBoneUse*>(block + useAt);
    base->shapes = reinterpret_cast<MV1ShapeBase*>(block + shapeAt);
    base->shapeCount = b.Count(MV1SEC_SHAPES);
    b.shapeMeshes = reinterpret_cast<MV1ShapeMeshBase*>(block + shapeMeshAt);
    base->animSets = reinterpret_cast<MV1AnimSetBase*>(block + animSetAt);
    base->animSetCount = b.Count(MV1SEC_ANIM_SETS);
    base->anims = reinterpret_cast<MV1AnimBase*>(block + animAt);
    base->animCount = b.Count(MV1SEC_ANIMS);
    base->keySets = reinterpret_cast<MV1AnimKeySetBase*>(block + keySetAt);
    base->keySetCount = b.Count(MV1SEC_KEY_SETS);
    b.keyData = block + keyDataAt;
    std::memcpy(b.keyData, image + b.sections[MV1SEC_KEY_DATA].offset, b.sections[MV1SEC_KEY_DATA].bytes);
    // From here on the base goes with its handle.
    MV1EnterModelBase(handle, base);

    // The readers find all table addresses and counts already in place and differ only in what
    // they fill. CheckReferences has to come after them all, since it follows pointers from one
    // table to another.
    ReadFrames(b);
    if (!b.failed) ReadMaterials(b);
    if (!b.failed) ReadTextures(b);
    if (!b.failed) ReadMeshes(b);
    if (!b.failed) ReadSkinBones(b);
    if (!b.failed) ReadShapes(b);
    if (!b.failed) ReadAnimations(b);
    if (!b.failed) CheckReferences(b);
    if (b.failed) {
        // failed holds the section plus one, so one is taken off to find its name.
        LogPrintf("MV1 LoadModel Error : %s のデータが壊れています\n", kSectionLogNames[b.failed - 1]);
        MV1DeleteModelBase(handle);
        return -1;
    }
    // Runs only on checked tables, because it follows parents and indexes by type and bone frame
    // without testing them.
    if (DeriveBase(b) < 0) {
        MV1DeleteModelBase(handle);
        return Error("MV1 LoadModel Error : モデルデータの頂点数が多すぎます\n");
    }

    // Textures, through the loader the conversion uses.
    char16_t directoryW[kModelPathMax];
    // A length of -1 converts the terminator as well. If the conversion fails, the wide directory
    // becomes an empty string instead of staying uninitialised.
    if (K_MultiByteToWideChar(K_CP_ACP, 0, directory, -1, directoryW, kModelPathMax) <= 0) directoryW[0] = 0;
    const bool hasDirectory = directory[0] != '\0';
    for (int i = 0; i < base->textureCount; ++i) {
        MV1TextureBase& t = base->textures[i];
        // With no directory the loader gets null for both forms. One texture that cannot be loaded
        // fails the whole model, and deleting the base through its handle discards what was built
        // so far.
        if (MV1LoadTextureGraphic(&t, hasDirectory ? directory : nullptr, hasDirectory ? directoryW : nullptr,
                                  info->fileFunctions) < 0) {
            LogPrintf("MV1 LoadModel Error : テクスチャ %s の読み込みに失敗しました\n",
                      t.name != nullptr ? t.name : "");
            MV1DeleteModelBase(handle);
            return -1;
        }
    }
    return handle;
}

// What the records can need of the byte sections. Every term is capped far
// above any section's size, so that sums over damaged counts cannot wrap.
std::uint64_t Need(std::int64_t count, std::uint64_t size) {
    // Negative counts add nothing here; the full read refuses them later. The cap of 2^33 is above
    // any 32-bit section length, so a capped term still shows that the section is not too long.
    return count <= 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(count) * size, 1ull << 33);
}
// Calls each(field) for every record of section s, field(at) reading the
// record's word at byte at.
template <typename Each>
void ForEachRecord(const std::uint8_t* image, const Section* sections, int s, Each each) {
    for (std::uint32_t i = 0; i < sections[s].count; ++i) {
        // The step is the record size in the file, not the size of the structure in memory, so
        // this works for record sections only; for a byte section the step would be 0.
        const std::uint8_t* r = image + sections[s].offset + static_cast<std::size_t>(i) * kRecordBytes[s];
        each([r](int at) { return static_cast<std::int32_t>(ReadLe32(r + at)); }, r);
    }
}

// The largest key data the key sets can refer to: each set's times and
// values, 4-byte aligned, as the writer lays them out.
std::uint64_t KeyDataNeed(const std::uint8_t* image, const Section* sections) {
    std::uint64_t need = 0;
    ForEachRecord(image, sections, MV1SEC_KEY_SETS, [&need](auto field, const std::uint8_t* r) {
        // Byte 0 of a key set is its kind, byte 2 tells whether it has explicit times, and the
        // word at 12 is the key count, as ReadAnimations reads them. Three keys with explicit
        // times and 12-byte values need 12 + 36 = 48 bytes. An unknown kind adds no room for
        // values.
        std::uint64_t valueSize = static_cast<std::uint64_t>(std::max(ReadModelKeyValueSize(r[0]), 0));
        if (r[2] != 0) need += (Need(field(12), 4) + 3) & ~3ull;  // explicit times
        need += (Need(field(12), valueSize) + 3) & ~3ull;
    });
    return need;
}

// The largest vertex data the frames, meshes, triangle lists and shape
// meshes can refer to: their arrays, each 16-byte aligned, a list's index
// room for its largest triangle count, and the room for three shape
// vertices and mesh vertices per triangle that earlier files reserved.
std::uint64_t VertexDataNeed(const std::uint8_t* image, const Section* sections) {
    std::uint64_t need = 0;
    ForEachRecord(image, sections, MV1SEC_FRAMES, [&need](auto field, const std::uint8_t*) {
        // The fields at 84, 88 and 96 are the weights per position, the position count and the
        // normal count. The weights are clamped to the range that ReadFrames accepts, which keeps
        // the stride in range for damaged records. The 30 bytes allow for aligning two arrays.
        std::int32_t weights = std::clamp(field(84), 0, kMaxBoneWeights);
        need += Need(field(88), 8 * weights + 12) + Need(field(96), sizeof(MV1NormalEntry)) + 2 * 15;
    });
    ForEachRecord(image, sections, MV1SEC_MESHES, [&need](auto field, const std::uint8_t*) {
        // The word at 8 is the UV set count, at 12 the vertex count and at 20 the triangle count.
        // Clamping the UV sets keeps the stride meaningful even for a record that ReadMeshes will
        // refuse.
        std::uint64_t stride = MV1MeshVertexSize(std::clamp(field(8), 1, kReadModelMaxUvSets));
        need += Need(field(12), stride) + Need(field(20), 3 * (stride + sizeof(MV1ShapeVertexBase))) + 15;
    });
    ForEachRecord(image, sections, MV1SEC_TRIANGLE_LISTS, [&need](auto field, const std::uint8_t*) {
        // Per vertex, a list stores its own data of the size at 8 plus a 4-byte index of the mesh
        // vertex. The count of 16-bit indexes is the word at 244, and 3 * 15 allows for aligning
        // the three arrays.
        std::uint64_t vertexBytes = 4 + static_cast<std::uint64_t>(std::max(field(8), 0));
        need +=
            Need(field(12), vertexBytes) + std::max(Need(field(244), 2), Need(3 * kMV1ListTriangleLimit, 2)) + 3 * 15;
    });
    ForEachRecord(image, sections, MV1SEC_SHAPE_MESHES, [&need](auto field, const std::uint8_t*) {
        need += Need(field(4), sizeof(MV1ShapeVertexBase)) + 15;
    });
    return need;
}

// Record tables hold the runs their parents' records name and nothing more
// (the writer lays every child table out as its parents' runs): the first
// table with more records than its parents' run lengths add up to, or -1.
int TablePastItsRuns(const std::uint8_t* image, const Section* sections) {
    struct Runs {
        int table, parent;
        int lengthAt[3];  // the parent record's run lengths (-1: none)
    };
    // The numbers are byte offsets of the count fields as the Read functions meet them, such as
    // 76, 84 and 92 for the three layer counts of a material. Moving a field there means changing
    // it here too.
    static constexpr Runs kRuns[] = {
        {MV1SEC_FRAME_SKIN_BONES, MV1SEC_FRAMES, {104, -1, -1}},
        {MV1SEC_MESHES, MV1SEC_FRAMES, {8, -1, -1}},
        {MV1SEC_SHAPES, MV1SEC_FRAMES, {112, -1, -1}},
        {MV1SEC_LAYERS, MV1SEC_MATERIALS, {76, 84, 92}},  // diffuse, specular, normal
        {MV1SEC_TRIANGLE_LISTS, MV1SEC_MESHES, {24, -1, -1}},
        {MV1SEC_SKIN_BONE_USES, MV1SEC_SKIN_BONES, {76, -1, -1}},
        {MV1SEC_SHAPE_MESHES, MV1SEC_SHAPES, {8, -1, -1}},
        {MV1SEC_ANIMS, MV1SEC_ANIM_SETS, {20, -1, -1}},
        {MV1SEC_KEY_SETS, MV1SEC_ANIMS, {12, -1, -1}},
    };
    for (const Runs& r : kRuns) {
        std::uint64_t held = 0;
        ForEachRecord(image, sections, r.parent, [&held, &r](auto field, const std::uint8_t*) {
            // A material with 1 diffuse, 0 specular and 2 normal layers accounts for 3 layer
            // records. Negative lengths count as 0.
            for (int at : r.lengthAt)
                if (at >= 0) held += Need(field(at), 1);
        });
        // Only the sum is compared; whether each run really lies inside its table is tested by Run
        // during the full read.
        if (sections[r.table].count > held) return r.table;
    }
    return -1;
}

// The decoded size of the file's LZ block, once the image's header and
// records, decoded alone, agree with it. An image holds its header and its
// sections and nothing more, and its key and vertex data hold no more than
// its records refer to, so a block or a section claiming more (a damaged
// size or count) is refused before anything of that size is allocated.
// The strings section and the skin bones are bounded by the header's counts
// before anything is decoded, every record table by its parents' runs
// before the image is.
// -1 when the block is malformed or claims more, with the section at fault
// in *badSection (-1: the block itself); a header that does not parse is
// left to the full read.
int BoundedDecodedSize(const std::uint8_t* block, std::size_t blockBytes, int* badSection) {
    *badSection = -1;
    int decoded = DecodeLz(block, blockBytes, nullptr);
    // Passes on a decoder error as well as a size too small for a header; such a short image is
    // then refused when its header is read.
    if (decoded < kHeaderBytes) return decoded;
    std::uint8_t head[kHeaderBytes];
    if (DecodeLzPrefix(block, blockBytes, head, kHeaderBytes) != kHeaderBytes) return -1;
    Section sections[MV1SEC_COUNT];
    std::uint32_t flags = 0;
    int where = -1;
    // Only the header is in head, yet the full decoded size is passed: ReadSections reads nothing
    // beyond the header and uses the size just to test the section ranges.
    if (ReadLe32(head) != kMV1ImageVersion ||
        ReadSections(head, static_cast<std::size_t>(decoded), &flags, sections, &where) != 0) {
        return decoded;
    }
    std::uint64_t end = kHeaderBytes, recordsEnd = kHeaderBytes;
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        std::uint64_t sectionEnd = static_cast<std::uint64_t>(sections[s].offset) + sections[s].bytes;
        end = std::max(end, sectionEnd);
        // The key and vertex data are left out so that the second decode can stop before them when
        // they come last. Wherever they lie, the prefix covers every record section.
        if (s != MV1SEC_KEY_DATA && s != MV1SEC_VERTEX_DATA) recordsEnd = std::max(recordsEnd, sectionEnd);
    }
    // The image may exceed its last section only by the padding to a multiple of 4: with the last
    // section ending at 1001, up to 1004 bytes are accepted.
    if (static_cast<std::uint64_t>(decoded) > ((end + 3) & ~std::uint64_t{3})) return -1;
    auto count = [&sections](int s) { return static_cast<std::uint64_t>(sections[s].count); };
    if (sections[MV1SEC_STRINGS].bytes > MV1StringBytesLimit(count(MV1SEC_FRAMES), count(MV1SEC_MATERIALS),
                                                             count(MV1SEC_TEXTURES), count(MV1SEC_SHAPES),
                                                             count(MV1SEC_ANIM_SETS))) {
        *badSection = MV1SEC_STRINGS;
        return -1;
    }
    // Every skin bone is on some frame's skin-bone list, and every use is
    // one entry of those lists.
    for (int s : {MV1SEC_SKIN_BONES, MV1SEC_SKIN_BONE_USES})
        if (count(s) > count(MV1SEC_FRAME_SKIN_BONES)) {
            *badSection = s;
            return -1;
        }

    // The records (and the strings before them), without the byte sections.
    auto* records = static_cast<std::uint8_t*>(MEM_ALLOC(static_cast<int>(recordsEnd)));
    if (records == nullptr) return -1;
    int result = decoded;
    if (DecodeLzPrefix(block, blockBytes, records, static_cast<int>(recordsEnd)) != static_cast<int>(recordsEnd)) {
        result = -1;
    } else if ((*badSection = TablePastItsRuns(records, sections)) >= 0) {
        result = -1;
    } else if (sections[MV1SEC_KEY_DATA].bytes > KeyDataNeed(records, sections)) {
        *badSection = MV1SEC_KEY_DATA;
        result = -1;
    } else if (sections[MV1SEC_VERTEX_DATA].bytes > VertexDataNeed(records, sections)) {
        *badSection = MV1SEC_VERTEX_DATA;
        result = -1;
    }
    MemFree(records);
    return result;
}

}  // namespace

// The English names, for callers outside this reader; the log messages here use the Japanese
// table. An index out of range gives an empty string, not null.
const char* MV1ImageSectionName(int section) {
    return section >= 0 && section < MV1SEC_COUNT ? kSectionNames[section] : "";
}

int MV1LoadMV1Image(const ReadModelFileInfo* info) {
    if (!g_MV1.initialised || !MV1IsMV1BinaryImage(info)) return -1;
    // The LZ block starts right after the 4-byte mark, the one that MV1ReadMV1Info compares with
    // MV11.
    const std::uint8_t* block = info->data + 4;
    const std::size_t blockBytes = static_cast<std::size_t>(info->size) - 4;
    int badSection = -1;
    int decoded = BoundedDecodedSize(block, blockBytes, &badSection);
    // A fault that can be pinned to a section is logged under its name; otherwise the line below
    // reports the compressed block as a whole.
    if (decoded < 0 && badSection >= 0) {
        LogPrintf("MV1 LoadModel Error : %s のデータが壊れています\n", kSectionLogNames[badSection]);
        return -1;
    }
    if (decoded < 0) return Error("MV1 LoadModel Error : 圧縮データが壊れています\n");
    // The limit keeps decoded + 4 inside an int. A size above it takes the same path as a failed
    // allocation.
    auto* image = decoded <= 0x7FFFFFF0 - 4 ? static_cast<std::uint8_t*>(MEM_ALLOC(decoded + 4)) : nullptr;
    if (image == nullptr)
        return Error("MV1 LoadModel Error : 圧縮データを解凍するためのメモリ領域の確保に失敗しました");
    // The full decode must produce exactly the length measured before, which is also the size the
    // buffer was made for.
    if (DecodeLz(block, blockBytes, image) != decoded) {
        MemFree(image);
        return Error("MV1 LoadModel Error : 圧縮データの解凍に失敗しました\n");
    }
    int handle = BuildBase(image, static_cast<std::size_t>(decoded), info);
    // BuildBase copies the strings, key data and vertex data and decodes the records into its own
    // tables, so the image can go whether the build succeeded or not.
    MemFree(image);
    return handle;
}

// Reports version, flags, sizes and section counts without creating a handle or logging anything
// here. It applies the same size checks as a load but not the checks on the records, so success
// does not promise that the model will load.
int MV1ReadMV1Info(const void* data, int size, MV1ImageInfo* out) {
    if (data == nullptr || out == nullptr || size < 4 || std::memcmp(data, "MV11", 4) != 0) return -1;
    // Cleared only after the arguments have passed, so a refused call leaves *out untouched. A
    // failure further on can still leave the flags filled in, because ReadSections stores them
    // before it checks the sections; callers should go by the return value.
    std::memset(out, 0, sizeof *out);
    const auto* block = static_cast<const std::uint8_t*>(data) + 4;
    int badSection = -1;
    int decoded = BoundedDecodedSize(block, static_cast<std::size_t>(size) - 4, &badSection);
    if (decoded < 0 || decoded > 0x7FFFFFF0 - 4) return -1;
    auto* image = static_cast<std::uint8_t*>(MEM_ALLOC(decoded + 4));
    if (image == nullptr) return -1;
    int result = -1;
    Section sections[MV1SEC_COUNT];
    int where = -1;
    // The tests run left to right, and each relies on the one before: the image must be fully
    // decoded and at least 4 bytes long before its version word is read.
    if (DecodeLz(block, static_cast<std::size_t>(size) - 4, image) == decoded && decoded >= 4 &&
        ReadLe32(image) == kMV1ImageVersion &&
        ReadSections(image, static_cast<std::size_t>(decoded), &out->flags, sections, &where) == 0) {
        out->version = kMV1ImageVersion;
        out->fileBytes = size;
        out->decodedBytes = decoded;
        for (int s = 0; s < MV1SEC_COUNT; ++s) out->counts[s] = static_cast<std::int32_t>(sections[s].count);
        result = 0;
    }
    MemFree(image);
    return result;
}
