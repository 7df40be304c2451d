// The MV1 binary writer: serialises a model base into the image that the
// MV1 reader (mv1_read.cpp) turns back into a base without the ReadModel
// form.
//
// File: the four bytes "MV11", then one LZ block (file/file.h) whose decoded
// bytes are the image below. All integers and floats are little-endian
// 32-bit values unless a size is given; every reference is an index into a
// table or a byte offset into a section, never an address. -1 (0xFFFFFFFF)
// is "none".
//
// Image version 1:
//   header (16 bytes)      u32 version (1), u32 header bytes (16 + 12 x
//                          sections), u32 flags (bit 0: the base has
//                          shapes), u32 section count (17)
//   section table          per section: u32 count, u32 offset, u32 bytes.
//                          count is the number of records, or the number of
//                          bytes for strings, key data and vertex data; a
//                          record section has bytes = count x record size.
//                          Offsets are from the start of the image, 4-byte
//                          aligned, past the header and inside the image.
//   sections, in order (record size in brackets):
//    0 strings             zero-terminated strings; a string field is the
//                          byte offset of its first byte (-1: none)
//    1 frames [152]        name, parent frame (-1 root; always an earlier
//                          frame, the table is in depth-first pre-order),
//                          mesh count, first mesh, translation (3 floats),
//                          scale (3), rotation order, rotation (3),
//                          quaternion (4), visible, smoothing angle, smoothing
//                          angle set, largest bone weights per position,
//                          position count, positions (vertex data offset),
//                          normal count, normals (vertex data offset),
//                          skin-bone list length, its first entry in section
//                          2, shape count, first shape, has skinned meshes,
//                          has bounds, bounds min (3), bounds max (3)
//    2 frame skin bones [4] the frames' skin-bone lists: skin bone indexes
//    3 materials [148]     name, type, ambient, diffuse, specular, emissive
//                          (4 floats each: r, g, b, a), power, then count and
//                          first layer (section 4) of the diffuse, specular
//                          and normal layers, diffuse and specular ramp
//                          texture, diffuse and specular ramp blend, outline
//                          width, outline dot width, outline colour (4
//                          words), blend mode, blend parameter
//    4 layers [8]          texture index (-1 none), reserved word
//    5 textures [40]       name, colour file path, alpha file path (both
//                          relative to the file's directory unless absolute),
//                          address U, address V, filter, bump map, bump scale,
//                          reserved, rotate 180
//    6 meshes [36]         frame, material (-1 none), coordinate sets (1-4),
//                          vertex count, vertices (vertex data offset),
//                          triangle count, triangle-list count, first list,
//                          then 4 bytes: visible, back culling, translucent
//                          vertices, shape target
//    7 triangle lists [256] mesh, type (0-3), vertex size, vertex count, mesh
//                          vertex numbers (vertex data offset, 4 bytes per
//                          list vertex), largest bone count, bone palette (54
//                          words, -1 empty), palette length, index count,
//                          indexes (vertex data offset, 2 bytes each), vertex
//                          bytes (vertex data offset)
//    8 skin bones [84]     offset matrix (16 floats, row by row), bone frame,
//                          identity rotation, positions moved, use count,
//                          first use (section 9)
//    9 skin bone uses [8]  frame, place in that frame's skin-bone list
//   10 shapes [16]         name, frame, shape-mesh count, first shape mesh
//   11 shape meshes [12]   mesh, vertex count, vertices (vertex data offset;
//                          28 bytes each: vertex number, position offset,
//                          normal offset)
//   12 animation sets [28] name, start time, length, option, keep vector
//                          keys, animation count, first animation
//   13 animations [20]     target frame index, length, rotation option, key
//                          set count, first key set
//   14 key sets [32]       kind, type, explicit times, 0 (one byte each),
//                          target index, length, key count, time step, start
//                          time, times (key data offset, 4 bytes per key; -1
//                          when the times are not explicit), values (key data
//                          offset, key count x the kind's value size)
//   15 key data            the key time and value arrays
//   16 vertex data         the base's vertex data block as it stands: frame
//                          position tables (position, then (bone place,
//                          weight) pairs), normal tables (normal, tangent,
//                          binormal), mesh vertices, list vertex numbers,
//                          indexes and vertex bytes in the layouts of
//                          model.h, shape vertices
//
// Everything else of a base (links between frames, totals, frame matrices,
// positions of the tables) follows from these and is rebuilt by the reader.
#include <bit>
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "platform/kernel/kernel.h"

static_assert(std::endian::native == std::endian::little, "the vertex data section is the little-endian block itself");

namespace {

constexpr int kHeaderBytes = 16 + 12 * MV1SEC_COUNT;

// Record sizes of the sections (0 for the byte sections).
constexpr int kRecordBytes[MV1SEC_COUNT] = {0, 152, 4, 148, 8, 40, 36, 256, 84, 8, 16, 12, 28, 20, 32, 0, 0};

// A growing byte buffer on the memory manager; a failed growth is remembered.
struct Sink {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool failed = false;

    ~Sink() {
        if (data != nullptr) MemFree(data);
    }
    bool Reserve(std::size_t more) {
        if (failed) return false;
        if (size + more <= capacity) return true;
        std::size_t next = capacity < 4096 ? 4096 : capacity * 2;
        while (next < size + more) next *= 2;
        if (next > 0x7FFFFFF0u) {
            failed = true;
            return false;
        }
        auto* grown = static_cast<std::uint8_t*>(MEM_REALLOC(data, static_cast<int>(next)));
        if (grown == nullptr) {
            failed = true;
            return false;
        }
        data = grown;
        capacity = next;
        return true;
    }
    void Bytes(const void* p, std::size_t n) {
        if (n == 0 || !Reserve(n)) return;
        std::memcpy(data + size, p, n);
        size += n;
    }
    void U8(std::uint8_t v) { Bytes(&v, 1); }
    void U32(std::uint32_t v) {
        std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        Bytes(b, 4);
    }
    void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
    void F32(float v) { U32(std::bit_cast<std::uint32_t>(v)); }
    void V3(const Vec3& v) {
        F32(v.x);
        F32(v.y);
        F32(v.z);
    }
    void V4(const Vec4& v) {
        F32(v.x);
        F32(v.y);
        F32(v.z);
        F32(v.w);
    }
    void Color(const ColorF& c) {
        F32(c.r);
        F32(c.g);
        F32(c.b);
        F32(c.a);
    }
    void Align4() {
        while (!failed && (size & 3) != 0) U8(0);
    }
};

struct Writer {
    const MV1ModelBase* base;
    const char* sourceDirectory;  // the base's directory
    const char* outputDirectory;  // null: paths as they stand
    Sink strings, keyData;
    Sink sections[MV1SEC_COUNT];
    bool bad = false;  // a pointer outside its table or block

    void Str(Sink& out, const char* text) {
        if (text == nullptr) {
            out.I32(-1);
            return;
        }
        out.U32(static_cast<std::uint32_t>(strings.size));
        strings.Bytes(text, std::strlen(text) + 1);
    }
    template <typename T>
    void Index(Sink& out, const T* p, const T* table, int count) {
        if (p == nullptr) {
            out.I32(-1);
            return;
        }
        std::ptrdiff_t i = p - table;
        if (table == nullptr || i < 0 || i > count) bad = true;
        out.I32(static_cast<std::int32_t>(i));
    }
    void VertexOffset(Sink& out, const void* p, std::size_t bytes) {
        if (p == nullptr) {
            out.I32(-1);
            return;
        }
        const auto* block = static_cast<const std::uint8_t*>(base->vertexData);
        std::ptrdiff_t at = static_cast<const std::uint8_t*>(p) - block;
        if (block == nullptr || at < 0 ||
            static_cast<std::size_t>(at) + bytes > static_cast<std::size_t>(base->vertexDataSize))
            bad = true;
        out.I32(static_cast<std::int32_t>(at));
    }
    void KeyArray(Sink& out, const void* p, std::size_t bytes) {
        if (p == nullptr) {
            out.I32(-1);
            return;
        }
        out.U32(static_cast<std::uint32_t>(keyData.size));
        keyData.Bytes(p, bytes);
        keyData.Align4();
    }
    // A texture path made relative to the output directory.
    void Path(Sink& out, const char* path) {
        if (path == nullptr || outputDirectory == nullptr) {
            Str(out, path);
            return;
        }
        char source[kModelPathMax];
        char full[kModelPathMax];
        char relative[kModelPathMax];
        ModelMakeFullPath(sourceDirectory[0] != '\0' ? sourceDirectory : nullptr, source, nullptr);
        ModelMakeFullPath(path, full, source);
        ModelMakeRelativePath(full, outputDirectory, relative, nullptr);
        Str(out, relative);
    }
};

void WriteFrames(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_FRAMES];
    Sink& bones = w.sections[MV1SEC_FRAME_SKIN_BONES];
    int boneEntries = 0;
    for (int i = 0; i < b->frameCount; ++i) {
        const MV1FrameBase& f = b->frames[i];
        w.Str(out, f.name);
        w.Index(out, f.parent, b->frames, b->frameCount);
        out.I32(f.meshCount);
        w.Index(out, f.meshes, b->meshes, b->meshCount);
        out.V3(f.translation);
        out.V3(f.scale);
        out.I32(f.rotationOrder);
        out.V3(f.rotation);
        out.V4(f.quaternion);
        out.I32(f.visible);
        out.F32(f.smoothingAngle);
        out.I32(f.smoothingAngleSet);
        out.I32(f.maxBoneWeights);
        out.I32(f.positionCount);
        w.VertexOffset(out, f.positions, static_cast<std::size_t>(f.positionCount) * f.positionStride);
        out.I32(f.normalCount);
        w.VertexOffset(out, f.normals, static_cast<std::size_t>(f.normalCount) * sizeof(MV1NormalEntry));
        // The frame's skin-bone list goes to its own section.
        out.I32(f.skinBoneCount);
        out.I32(boneEntries);
        for (int k = 0; k < f.skinBoneCount; ++k) bones.I32(f.skinBones[k]);
        boneEntries += f.skinBoneCount;
        out.I32(f.shapeCount);
        w.Index(out, f.shapes, b->shapes, b->shapeCount);
        out.I32(f.hasSkinnedMeshes);
        out.I32(f.hasBounds);
        out.V3(f.boundsMin);
        out.V3(f.boundsMax);
    }
}

void WriteMaterials(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_MATERIALS];
    Sink& layers = w.sections[MV1SEC_LAYERS];
    int layerCount = 0;
    auto putLayers = [&](int count, const MV1MaterialLayer* src) {
        out.I32(count);
        out.I32(layerCount);
        for (int k = 0; k < count; ++k) {
            layers.I32(src[k].texture);
            layers.I32(src[k].reserved);
        }
        layerCount += count;
    };
    for (int i = 0; i < b->materialCount; ++i) {
        const MV1MaterialBase& m = b->materials[i];
        w.Str(out, m.name);
        out.I32(m.type);
        out.Color(m.ambient);
        out.Color(m.diffuse);
        out.Color(m.specular);
        out.Color(m.emissive);
        out.F32(m.power);
        putLayers(m.diffuseLayerCount, m.diffuseLayers);
        putLayers(m.specularLayerCount, m.specularLayers);
        putLayers(m.normalLayerCount, m.normalLayers);
        out.I32(m.diffuseRampTexture);
        out.I32(m.specularRampTexture);
        out.I32(m.diffuseRampBlend);
        out.I32(m.specularRampBlend);
        out.F32(m.outlineWidth);
        out.F32(m.outlineDotWidth);
        for (int c = 0; c < 4; ++c) out.I32(m.outlineColor[c]);
        out.I32(m.blendMode);
        out.I32(m.blendParam);
    }
}

void WriteTextures(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_TEXTURES];
    for (int i = 0; i < b->textureCount; ++i) {
        const MV1TextureBase& t = b->textures[i];
        w.Str(out, t.name);
        w.Path(out, t.colorFilePath);
        w.Path(out, t.alphaFilePath);
        out.I32(t.addressU);
        out.I32(t.addressV);
        out.I32(t.filter);
        out.I32(t.bumpMap);
        out.F32(t.bumpScale);
        out.I32(t.reserved);
        out.I32(t.rotate180);
    }
}

void WriteMeshes(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_MESHES];
    for (int i = 0; i < b->meshCount; ++i) {
        const MV1MeshBase& m = b->meshes[i];
        w.Index(out, m.frame, b->frames, b->frameCount);
        w.Index(out, m.material, b->materials, b->materialCount);
        out.I32(m.uvSetCount);
        out.I32(m.vertexCount);
        w.VertexOffset(out, m.vertices, static_cast<std::size_t>(m.vertexCount) * m.vertexStride);
        out.I32(m.triangleCount);
        out.I32(m.triangleListCount);
        w.Index(out, m.triangleLists, b->triangleLists, b->triangleListCount);
        out.U8(m.visible);
        out.U8(m.backCulling);
        out.U8(m.translucentVertices);
        out.U8(m.shapeTarget);
    }
    Sink& lists = w.sections[MV1SEC_TRIANGLE_LISTS];
    for (int i = 0; i < b->triangleListCount; ++i) {
        const MV1TriangleListBase& l = b->triangleLists[i];
        w.Index(lists, l.mesh, b->meshes, b->meshCount);
        lists.I32(l.type);
        lists.I32(l.vertexSize);
        lists.I32(l.vertexCount);
        w.VertexOffset(lists, l.meshVertexIndexes, static_cast<std::size_t>(l.vertexCount) * 4);
        lists.I32(l.maxBoneCount);
        for (int p = 0; p < kMV1PaletteBones; ++p) lists.I32(l.bonePalette[p]);
        lists.I32(l.paletteCount);
        lists.I32(l.indexCount);
        w.VertexOffset(lists, l.indexes, static_cast<std::size_t>(l.indexCount) * 2);
        w.VertexOffset(lists, l.vertexData, static_cast<std::size_t>(l.vertexCount) * l.vertexSize);
    }
}

void WriteSkinBones(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_SKIN_BONES];
    Sink& uses = w.sections[MV1SEC_SKIN_BONE_USES];
    int useCount = 0;
    for (int i = 0; i < b->skinBoneCount; ++i) {
        const MV1SkinBoneBase& s = b->skinBones[i];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) out.F32(s.offsetMatrix.m[r][c]);
        out.I32(s.boneFrame);
        out.I32(s.identityRotation);
        out.I32(s.positionCount);
        out.I32(s.useCount);
        out.I32(useCount);
        for (int u = 0; u < s.useCount; ++u) {
            uses.I32(s.uses[u].frame);
            uses.I32(s.uses[u].place);
        }
        useCount += s.useCount;
    }
}

void WriteShapes(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& out = w.sections[MV1SEC_SHAPES];
    Sink& meshes = w.sections[MV1SEC_SHAPE_MESHES];
    int meshCount = 0;
    for (int i = 0; i < b->shapeCount; ++i) {
        const MV1ShapeBase& s = b->shapes[i];
        w.Str(out, s.name);
        w.Index(out, s.frame, b->frames, b->frameCount);
        out.I32(s.meshCount);
        out.I32(meshCount);
        for (int m = 0; m < s.meshCount; ++m) {
            const MV1ShapeMeshBase& sm = s.meshes[m];
            w.Index(meshes, sm.mesh, b->meshes, b->meshCount);
            meshes.I32(sm.vertexCount);
            w.VertexOffset(meshes, sm.vertices, static_cast<std::size_t>(sm.vertexCount) * sizeof(MV1ShapeVertexBase));
        }
        meshCount += s.meshCount;
    }
}

void WriteAnimations(Writer& w) {
    const MV1ModelBase* b = w.base;
    Sink& sets = w.sections[MV1SEC_ANIM_SETS];
    for (int i = 0; i < b->animSetCount; ++i) {
        const MV1AnimSetBase& s = b->animSets[i];
        w.Str(sets, s.name);
        sets.F32(s.startTime);
        sets.F32(s.length);
        sets.I32(s.option);
        sets.I32(s.keepVectorKeys);
        sets.I32(s.animCount);
        w.Index(sets, s.anims, b->anims, b->animCount);
    }
    Sink& anims = w.sections[MV1SEC_ANIMS];
    for (int i = 0; i < b->animCount; ++i) {
        const MV1AnimBase& a = b->anims[i];
        anims.I32(a.targetFrameIndex);
        anims.F32(a.length);
        anims.I32(a.rotationOption);
        anims.I32(a.keySetCount);
        w.Index(anims, a.keySets, b->keySets, b->keySetCount);
    }
    Sink& keys = w.sections[MV1SEC_KEY_SETS];
    for (int i = 0; i < b->keySetCount; ++i) {
        const MV1AnimKeySetBase& k = b->keySets[i];
        keys.U8(k.kind);
        keys.U8(k.type);
        keys.U8(k.explicitTimes);
        keys.U8(0);
        keys.I32(k.targetIndex);
        keys.F32(k.length);
        keys.I32(k.keyCount);
        keys.F32(k.timeStep);
        keys.F32(k.startTime);
        std::size_t n = k.keyCount > 0 ? static_cast<std::size_t>(k.keyCount) : 0;
        w.KeyArray(keys, k.explicitTimes ? k.times : nullptr, n * 4);
        w.KeyArray(keys, k.values, n * static_cast<std::size_t>(ReadModelKeyValueSize(k.kind)));
    }
}

// Whole file image: "MV11" and the LZ block of the decoded image.
int Assemble(Writer& w, void** data, int* size) {
    Sink& vertex = w.sections[MV1SEC_VERTEX_DATA];
    vertex.Bytes(w.base->vertexData,
                 w.base->vertexData != nullptr ? static_cast<std::size_t>(w.base->vertexDataSize) : 0);
    // The string and key sections were gathered on the side.
    w.sections[MV1SEC_STRINGS].Bytes(w.strings.data, w.strings.size);
    w.sections[MV1SEC_KEY_DATA].Bytes(w.keyData.data, w.keyData.size);
    if (w.strings.failed || w.keyData.failed) return -1;
    const MV1ModelBase* b = w.base;
    if (w.strings.size >
        MV1StringBytesLimit(b->frameCount, b->materialCount, b->textureCount, b->shapeCount, b->animSetCount))
        return -1;

    std::size_t total = kHeaderBytes;
    std::size_t offsets[MV1SEC_COUNT];
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        if (w.sections[s].failed) return -1;
        offsets[s] = total;
        total += (w.sections[s].size + 3) & ~static_cast<std::size_t>(3);
    }
    if (total > 0x7FFFFFF0u / 2) return -1;
    Sink image;
    image.U32(kMV1ImageVersion);
    image.U32(kHeaderBytes);
    image.U32(w.base->hasShapes ? 1u : 0u);
    image.U32(MV1SEC_COUNT);
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        std::size_t bytes = w.sections[s].size;
        std::size_t count = kRecordBytes[s] != 0 ? bytes / kRecordBytes[s] : bytes;
        image.U32(static_cast<std::uint32_t>(count));
        image.U32(static_cast<std::uint32_t>(offsets[s]));
        image.U32(static_cast<std::uint32_t>(bytes));
    }
    for (int s = 0; s < MV1SEC_COUNT; ++s) {
        image.Bytes(w.sections[s].data, w.sections[s].size);
        image.Align4();
    }
    if (image.failed || image.size != total) return -1;

    int bound = EncodeLzBound(static_cast<int>(image.size));
    if (bound < 0) return -1;
    auto* file = static_cast<std::uint8_t*>(MEM_ALLOC(bound + 4));
    if (file == nullptr) return -1;
    std::memcpy(file, "MV11", 4);
    int block = EncodeLz(image.data, static_cast<int>(image.size), file + 4, bound);
    if (block < 0) {
        MemFree(file);
        return -1;
    }
    *data = file;
    *size = block + 4;
    return 0;
}

}  // namespace

int MV1WriteMV1Image(const MV1ModelBase* base, const char* outputDirectory, void** data, int* size) {
    if (base == nullptr || data == nullptr || size == nullptr) return -1;
    *data = nullptr;
    *size = 0;
    Writer w{};
    w.base = base;
    w.sourceDirectory = base->directory != nullptr ? base->directory : "";
    w.outputDirectory = outputDirectory;
    WriteFrames(w);
    WriteMaterials(w);
    WriteTextures(w);
    WriteMeshes(w);
    WriteSkinBones(w);
    WriteShapes(w);
    WriteAnimations(w);
    if (w.bad) return -1;
    // Every record section must be whole records of its size.
    for (int s = 0; s < MV1SEC_COUNT; ++s)
        if (kRecordBytes[s] != 0 && w.sections[s].size % kRecordBytes[s] != 0) return -1;
    return Assemble(w, data, size);
}

int MV1SaveMV1File(int baseHandle, const char* path) {
    MV1ModelBase* base = MV1GetModelBase(baseHandle);
    if (base == nullptr || path == nullptr) return -1;
    // The directory the file will live in, absolute.
    char directory[kModelPathMax], fileName[kModelPathMax], name[kModelPathMax], absolute[kModelPathMax];
    MV1SplitModelPath(path, directory, fileName, name);
    ModelMakeFullPath(directory[0] != '\0' ? directory : nullptr, absolute, nullptr);

    void* data = nullptr;
    int size = 0;
    if (MV1WriteMV1Image(base, absolute, &data, &size) < 0) {
        LogPrintf("MV1 SaveModel Error : %s のデータの作成に失敗しました\n", path);
        return -1;
    }
    K_HANDLE file = K_CreateFileA(path, K_GENERIC_WRITE, 0, nullptr, K_CREATE_ALWAYS, K_FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == K_INVALID_HANDLE_VALUE || file == nullptr) {
        MemFree(data);
        LogPrintf("MV1 SaveModel Error : ファイル %s を開けませんでした\n", path);
        return -1;
    }
    std::uint32_t written = 0;
    K_BOOL ok = K_WriteFile(file, data, static_cast<std::uint32_t>(size), &written, nullptr);
    K_CloseHandle(file);
    MemFree(data);
    if (!ok || written != static_cast<std::uint32_t>(size)) {
        LogPrintf("MV1 SaveModel Error : ファイル %s への書き込みに失敗しました\n", path);
        return -1;
    }
    return 0;
}
