// MV1 binary files: the writer and the reader round trip every table of a
// model base, the damaged files the reader must refuse, and the corpus
// models converted to MV1 and back.
#include <sys/resource.h>

#include <bit>
#include <string>

#include "file/file.h"
#include "model/model_internal.h"
#include "tests/model/model_base_fixture.h"

namespace {

using mcore::ModelCoreTest;

// ---------------------------------------------------------------- comparison
// References are compared as table indexes or block offsets, floats by
// their bits, strings by their text.
template <typename T>
long long IndexOf(const T* p, const T* table) {
    return p == nullptr ? -1 : static_cast<long long>(p - table);
}
long long OffsetOf(const void* p, const void* block) {
    return p == nullptr ? -1 : static_cast<const std::uint8_t*>(p) - static_cast<const std::uint8_t*>(block);
}
std::string Text(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }
std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The absolute file a texture path names (relative paths against the
// base's directory), with '/' separators.
std::string Resolved(const char* path, const MV1ModelBase* base) {
    if (path == nullptr) return "(null)";
    char directory[kModelPathMax];
    char full[kModelPathMax];
    ModelMakeFullPath(base->directory[0] != '\0' ? base->directory : nullptr, directory, nullptr);
    ModelMakeFullPath(path, full, directory);
    std::string out = full;
    for (char& c : out)
        if (c == '\\') c = '/';  // the file layer takes either separator
    return out;
}

#define SAME(field) EXPECT_EQ(x.field, y.field) << where << " " #field
#define SAME_F(field) EXPECT_EQ(Bits(x.field), Bits(y.field)) << where << " " #field
#define SAME_V3(field) \
    SAME_F(field.x);   \
    SAME_F(field.y);   \
    SAME_F(field.z)
#define SAME_C(field) \
    SAME_F(field.r);  \
    SAME_F(field.g);  \
    SAME_F(field.b);  \
    SAME_F(field.a)
#define SAME_BYTES(field, n) EXPECT_EQ(std::memcmp(&x.field, &y.field, n), 0) << where << " " #field
#define SAME_INDEX(field, table) \
    EXPECT_EQ(IndexOf(x.field, a->table), IndexOf(y.field, b->table)) << where << " " #field
#define SAME_OFFSET(field) \
    EXPECT_EQ(OffsetOf(x.field, a->vertexData), OffsetOf(y.field, b->vertexData)) << where << " " #field
#define SAME_TEXT(field) EXPECT_EQ(Text(x.field), Text(y.field)) << where << " " #field

void CompareBases(const MV1ModelBase* a, const MV1ModelBase* b, const std::string& model) {
    std::string where = model;
    {
        const MV1ModelBase& x = *a;
        const MV1ModelBase& y = *b;
        SAME(frameCount);
        SAME(materialCount);
        SAME(textureCount);
        SAME(meshCount);
        SAME(triangleListCount);
        SAME(skinBoneCount);
        SAME(shapeCount);
        SAME(lightCount);
        SAME(animSetCount);
        SAME(animCount);
        SAME(keySetCount);
        SAME(rootFrameCount);
        SAME_INDEX(firstRootFrame, frames);
        SAME_INDEX(lastRootFrame, frames);
        SAME(positionCount);
        SAME(normalCount);
        SAME(triangleCount);
        SAME_BYTES(listVertexCount, sizeof x.listVertexCount);
        SAME_BYTES(listIndexCount, sizeof x.listIndexCount);
        SAME_BYTES(listCount, sizeof x.listCount);
        SAME(freeSkinVertexBytes);
        SAME(hasShapes);
        SAME(vertexDataSize);
        if (::testing::Test::HasFailure()) return;  // the tables below index by these counts
        EXPECT_EQ(std::memcmp(a->vertexData, b->vertexData, static_cast<size_t>(a->vertexDataSize)), 0)
            << model << " vertex data";
    }
    for (int i = 0; i < a->frameCount; ++i) {
        const MV1FrameBase& x = a->frames[i];
        const MV1FrameBase& y = b->frames[i];
        where = model + " frame " + std::to_string(i);
        SAME(index);
        SAME_TEXT(name);
        SAME_INDEX(parent, frames);
        SAME_INDEX(firstChild, frames);
        SAME_INDEX(lastChild, frames);
        SAME_INDEX(nextSibling, frames);
        SAME_INDEX(prevSibling, frames);
        SAME(meshCount);
        SAME(totalMeshCount);
        SAME(totalChildCount);
        SAME_V3(translation);
        SAME_V3(scale);
        SAME(rotationOrder);
        SAME_V3(rotation);
        SAME_BYTES(quaternion, sizeof(Vec4));
        SAME(transformKind);
        SAME_BYTES(localMatrix, sizeof(Mat4));
        SAME_BYTES(bindWorldMatrix, sizeof(Mat4));
        SAME_BYTES(bindWorldInverse, sizeof(Mat4));
        SAME(visible);
        SAME_F(smoothingAngle);
        SAME(smoothingAngleSet);
        SAME(maxBoneWeights);
        SAME(positionStride);
        SAME_INDEX(meshes, meshes);
        SAME(positionCount);
        SAME_OFFSET(positions);
        SAME(normalCount);
        SAME_OFFSET(normals);
        SAME(skinBoneCount);
        for (int k = 0; k < x.skinBoneCount && k < y.skinBoneCount; ++k) SAME(skinBones[k]);
        SAME(useSkinBoneCount);
        SAME(firstUseSkinBone);
        SAME(shapeCount);
        SAME_INDEX(shapes, shapes);
        SAME(hasSkinnedMeshes);
        SAME(hasBounds);
        SAME_V3(boundsMin);
        SAME_V3(boundsMax);
    }
    for (int i = 0; i < a->materialCount; ++i) {
        const MV1MaterialBase& x = a->materials[i];
        const MV1MaterialBase& y = b->materials[i];
        where = model + " material " + std::to_string(i);
        SAME_TEXT(name);
        SAME(type);
        SAME_C(ambient);
        SAME_C(diffuse);
        SAME_C(specular);
        SAME_C(emissive);
        SAME_F(power);
        SAME(diffuseLayerCount);
        SAME(specularLayerCount);
        SAME(normalLayerCount);
        for (int k = 0; k < x.diffuseLayerCount && k < y.diffuseLayerCount; ++k) {
            SAME(diffuseLayers[k].texture);
            SAME(diffuseLayers[k].reserved);
        }
        for (int k = 0; k < x.specularLayerCount && k < y.specularLayerCount; ++k) SAME(specularLayers[k].texture);
        for (int k = 0; k < x.normalLayerCount && k < y.normalLayerCount; ++k) SAME(normalLayers[k].texture);
        SAME(diffuseRampTexture);
        SAME(specularRampTexture);
        SAME(diffuseRampBlend);
        SAME(specularRampBlend);
        SAME_F(outlineWidth);
        SAME_F(outlineDotWidth);
        SAME_BYTES(outlineColor, sizeof x.outlineColor);
        SAME(blendMode);
        SAME(blendParam);
    }
    for (int i = 0; i < a->textureCount; ++i) {
        const MV1TextureBase& x = a->textures[i];
        const MV1TextureBase& y = b->textures[i];
        where = model + " texture " + std::to_string(i);
        SAME_TEXT(name);
        EXPECT_EQ(Resolved(x.colorFilePath, a), Resolved(y.colorFilePath, b)) << where << " colour file";
        EXPECT_EQ(Resolved(x.alphaFilePath, a), Resolved(y.alphaFilePath, b)) << where << " alpha file";
        SAME(addressU);
        SAME(addressV);
        SAME(filter);
        SAME(bumpMap);
        SAME_F(bumpScale);
        SAME(reserved);
        SAME(rotate180);
        SAME(width);
        SAME(height);
        SAME(translucent);
        SAME(colorImageSize);
        SAME(alphaImageSize);
        EXPECT_EQ(x.graphHandle >= 0, y.graphHandle >= 0) << where << " graph";
    }
    for (int i = 0; i < a->meshCount; ++i) {
        const MV1MeshBase& x = a->meshes[i];
        const MV1MeshBase& y = b->meshes[i];
        where = model + " mesh " + std::to_string(i);
        SAME_INDEX(frame, frames);
        SAME_INDEX(material, materials);
        SAME(uvSetCount);
        SAME(vertexStride);
        SAME(vertexCount);
        SAME_OFFSET(vertices);
        SAME(triangleCount);
        SAME(triangleListCount);
        SAME_INDEX(triangleLists, triangleLists);
        SAME(visible);
        SAME(backCulling);
        SAME(translucentVertices);
        SAME(shapeTarget);
    }
    for (int i = 0; i < a->triangleListCount; ++i) {
        const MV1TriangleListBase& x = a->triangleLists[i];
        const MV1TriangleListBase& y = b->triangleLists[i];
        where = model + " list " + std::to_string(i);
        SAME_INDEX(mesh, meshes);
        SAME(type);
        SAME(vertexSize);
        SAME(vertexCount);
        SAME_OFFSET(meshVertexIndexes);
        SAME(maxBoneCount);
        SAME_BYTES(bonePalette, sizeof x.bonePalette);
        SAME(paletteCount);
        SAME(indexCount);
        SAME_OFFSET(indexes);
        SAME(vertexDataOffset);
        SAME_OFFSET(vertexData);
    }
    for (int i = 0; i < a->skinBoneCount; ++i) {
        const MV1SkinBoneBase& x = a->skinBones[i];
        const MV1SkinBoneBase& y = b->skinBones[i];
        where = model + " skin bone " + std::to_string(i);
        SAME_BYTES(offsetMatrix, sizeof(Mat4));
        SAME(boneFrame);
        SAME(identityRotation);
        SAME(positionCount);
        SAME(useCount);
        for (int u = 0; u < x.useCount && u < y.useCount; ++u) {
            SAME(uses[u].frame);
            SAME(uses[u].place);
        }
    }
    for (int i = 0; i < a->shapeCount; ++i) {
        const MV1ShapeBase& x = a->shapes[i];
        const MV1ShapeBase& y = b->shapes[i];
        where = model + " shape " + std::to_string(i);
        SAME_TEXT(name);
        SAME_INDEX(frame, frames);
        SAME(meshCount);
        for (int m = 0; m < x.meshCount && m < y.meshCount; ++m) {
            SAME_INDEX(meshes[m].mesh, meshes);
            SAME(meshes[m].vertexCount);
            SAME_OFFSET(meshes[m].vertices);
        }
    }
    for (int i = 0; i < a->animSetCount; ++i) {
        const MV1AnimSetBase& x = a->animSets[i];
        const MV1AnimSetBase& y = b->animSets[i];
        where = model + " animation set " + std::to_string(i);
        SAME_TEXT(name);
        SAME(index);
        SAME_F(startTime);
        SAME_F(length);
        SAME(option);
        SAME(keepVectorKeys);
        SAME(animCount);
        SAME_INDEX(anims, anims);
    }
    for (int i = 0; i < a->animCount; ++i) {
        const MV1AnimBase& x = a->anims[i];
        const MV1AnimBase& y = b->anims[i];
        where = model + " animation " + std::to_string(i);
        SAME_INDEX(animSet, animSets);
        SAME_INDEX(targetFrame, frames);
        SAME(targetFrameIndex);
        SAME_F(length);
        SAME(rotationOption);
        SAME(keySetCount);
        SAME_INDEX(keySets, keySets);
    }
    for (int i = 0; i < a->keySetCount; ++i) {
        const MV1AnimKeySetBase& x = a->keySets[i];
        const MV1AnimKeySetBase& y = b->keySets[i];
        where = model + " key set " + std::to_string(i);
        SAME(kind);
        SAME(type);
        SAME(explicitTimes);
        SAME(targetIndex);
        SAME_F(length);
        SAME(keyCount);
        SAME_F(timeStep);
        SAME_F(startTime);
        EXPECT_EQ(x.times == nullptr, y.times == nullptr) << where << " times";
        if (::testing::Test::HasFailure()) return;
        size_t n = static_cast<size_t>(x.keyCount);
        if (x.times != nullptr) {
            EXPECT_EQ(std::memcmp(x.times, y.times, n * 4), 0) << where << " times";
        }
        EXPECT_EQ(std::memcmp(x.values, y.values, n * ReadModelKeyValueSize(x.kind)), 0) << where << " values";
    }
}

// ---------------------------------------------------------------- fixture
class Mv1Test : public ModelCoreTest {
protected:
    // A small model that fills every table: a root frame with a child bone,
    // a skinned textured quad with a shape, and one animation.
    void BuildForm() {
        ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
        ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
        bone->translation = Vec3{0, 2, 0};
        ReadModelMaterial* mat = ReadModelAddMaterial(&rm, "skin");
        mat->diffuse = ColorF{1, 0.5f, 0.25f, 1};
        ReadModelTexture* tex = ReadModelAddTexture(&rm, "tex", "tex/skin.png", nullptr, 0, 0.1f, 0, 0);
        mat->diffuseTextures[mat->diffuseTextureCount++] = tex;
        ReadModelMesh* mesh = AddMesh(root, {{-1, -1, 0}, {-1, 1, 0}, {1, 1, 0}, {1, -1, 0}}, {{0, 1, 2, 3}});
        mesh->materials[mesh->materialCount++] = mat;
        mesh->uvCount[0] = 4;
        mesh->uvs[0] = static_cast<ReadModelUv*>(MemListAlloc(4 * sizeof(ReadModelUv), &rm.allocations));
        for (int i = 0; i < 4; ++i) {
            mesh->uvs[0][i] = ReadModelUv{i * 0.25f, 1 - i * 0.25f, 0};
            mesh->faces[0].uvIndex[0][i] = static_cast<std::uint32_t>(i);
        }
        AddWeights(mesh, root->index, {{0, 1.0f}, {1, 0.5f}});
        AddWeights(mesh, bone->index, {{1, 0.5f}, {2, 1.0f}, {3, 1.0f}});
        ReadModelShape* shape = ReadModelAddShape(&rm, "bulge", root);
        shape->mesh = mesh;
        shape->vertexCount = 1;
        shape->vertices =
            static_cast<ReadModelShapeVertex*>(MemListAlloc(sizeof(ReadModelShapeVertex), &rm.allocations));
        shape->vertices[0] = ReadModelShapeVertex{2, Vec3{0, 0, 1}, Vec3{0, 0, 0}};
        ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "wave");
        ReadModelAnim* anim = ReadModelAddAnim(&rm, set);
        anim->targetFrameName = ReadModelAddString(&rm, "bone");
        anim->targetFrameIndex = bone->index;
        ReadModelAnimKeySet* keys = ReadModelAddAnimKeySet(&rm, anim);
        keys->kind = KEYKIND_VECTOR;
        keys->type = KEYTYPE_TRANSLATE;
        keys->keyCount = 3;
        keys->times = static_cast<float*>(MemListAlloc(12, &rm.allocations));
        auto* values = static_cast<Vec3*>(MemListAlloc(36, &rm.allocations));
        for (int i = 0; i < 3; ++i) {
            keys->times[i] = i * 10.0f;
            values[i] = Vec3{0, 2.0f + i, i * 0.5f};
        }
        keys->values = values;
        keys->length = 20.0f;
        set->length = 20.0f;
        rm.keyDataBytes += 12 + 36;
    }
    int ConvertForm() {
        BuildForm();
        return Convert();
    }
    // The whole file image of a base.
    std::string FileOf(int base, const char* outputDirectory = nullptr) {
        void* data = nullptr;
        int size = 0;
        EXPECT_EQ(MV1WriteMV1Image(MV1GetModelBase(base), outputDirectory, &data, &size), 0);
        std::string bytes(static_cast<const char*>(data), static_cast<size_t>(size));
        MemFree(data);
        return bytes;
    }
    // A file refused with line, the process's peak memory grown by less than
    // 32 MB on the way.
    void ExpectRefusedWithin32Mb(const std::string& file, const char* line) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(Read(file), -1);
        getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024)
            << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " KB";
        EXPECT_NE(Log().find(line), std::string::npos) << Log();
    }
    // The reader on a file image, as the load entry offers it.
    int Read(const std::string& bytes, const char* directory = "") {
        modeltest::FileImage image(bytes);
        image.info.filePath = "test.mv1";
        image.info.directory = directory;
        return MV1LoadMV1(&image.info);
    }
};

// Decoded image of a file and the file of a decoded image.
std::string Decode(const std::string& file) {
    int n = DecodeLz(file.data() + 4, file.size() - 4, nullptr);
    std::string image(static_cast<size_t>(n), '\0');
    DecodeLz(file.data() + 4, file.size() - 4, image.data());
    return image;
}
std::string Encode(const std::string& image) {
    std::string block(static_cast<size_t>(EncodeLzBound(static_cast<int>(image.size()))), '\0');
    int n = EncodeLz(image.data(), static_cast<int>(image.size()), block.data(), static_cast<int>(block.size()));
    return "MV11" + block.substr(0, static_cast<size_t>(n));
}
std::uint32_t Get32(const std::string& s, size_t at) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
void Put32(std::string& s, size_t at, std::uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
// Offset of a section's first byte, and of its record r.
size_t SectionAt(const std::string& image, int section) { return Get32(image, 16 + 12 * section + 4); }
// Raises the count and bytes of the vertex data, the image's last section,
// by extra bytes; appends them when the image is at hand (not null).
void GrowVertexData(std::string& image, std::uint32_t extra, bool append = true) {
    for (size_t at : {size_t{0}, size_t{8}})
        Put32(image, 16 + 12 * MV1SEC_VERTEX_DATA + at, Get32(image, 16 + 12 * MV1SEC_VERTEX_DATA + at) + extra);
    if (append) image.append(extra, '\0');
}

// Raises the count and bytes of a section by extra bytes of zeros inserted
// at its end (whole records for a record section) and moves the sections
// after it.
void GrowSection(std::string& image, int section, std::uint32_t extra) {
    const size_t entry = 16 + 12 * section;
    const std::uint32_t bytes = Get32(image, entry + 8);
    const std::uint32_t count = Get32(image, entry);
    Put32(image, entry, count == bytes ? count + extra : count + extra / (bytes / count));
    Put32(image, entry + 8, bytes + extra);
    image.insert(SectionAt(image, section) + bytes, extra, '\0');
    for (int s = section + 1; s < MV1SEC_COUNT; ++s)
        Put32(image, 16 + 12 * s + 4, Get32(image, 16 + 12 * s + 4) + extra);
}

// ---------------------------------------------------------------- tests
TEST_F(Mv1Test, EveryTableSurvivesTheRoundTrip) {
    int original = ConvertForm();
    ASSERT_GE(original, 0);
    const MV1ModelBase* a = MV1GetModelBase(original);
    ASSERT_GT(a->skinBoneCount, 0);
    ASSERT_GT(a->shapeCount, 0);
    ASSERT_GT(a->keySetCount, 0);
    ASSERT_GT(a->textureCount, 0);
    std::string file = FileOf(original);
    ASSERT_EQ(file.compare(0, 4, "MV11"), 0);
    int copy = Read(file);
    ASSERT_GE(copy, 0) << Log();
    CompareBases(a, MV1GetModelBase(copy), "form");
    EXPECT_EQ(std::string(MV1GetModelBase(copy)->filePath), "test.mv1");

    // A model on the read base has its own handle and draws from it.
    int model = MV1CreateModelHandle();
    ASSERT_EQ(MV1InitModelFromBase(model, copy), 0);
    EXPECT_EQ(MV1DeleteModel(model), 0);
    EXPECT_EQ(MV1DeleteModelBase(original), 0);

    // The info listing reads the same counts.
    MV1ImageInfo info;
    ASSERT_EQ(MV1ReadMV1Info(file.data(), static_cast<int>(file.size()), &info), 0);
    EXPECT_EQ(info.version, kMV1ImageVersion);
    EXPECT_EQ(info.counts[MV1SEC_FRAMES], 2);
    EXPECT_EQ(info.counts[MV1SEC_SHAPES], 1);
    EXPECT_EQ(info.flags & 1u, 1u);
}

TEST_F(Mv1Test, TexturePathsAreRewrittenRelativeToTheNewFile) {
    BuildForm();
    int original = ReadModelToModelBase(&rm, (dir() + "/models").c_str(), nullptr);
    TerminateReadModel(&rm);
    formOpen = false;
    ASSERT_GE(original, 0);
    std::string out = dir() + "/export/mv1";
    std::string file = FileOf(original, out.c_str());
    int copy = Read(file, out.c_str());
    ASSERT_GE(copy, 0) << Log();
    const MV1ModelBase* a = MV1GetModelBase(original);
    const MV1ModelBase* b = MV1GetModelBase(copy);
    EXPECT_EQ(std::string(b->textures[0].colorFilePath), "..\\..\\models\\tex\\skin.png");
    EXPECT_EQ(Resolved(a->textures[0].colorFilePath, a), Resolved(b->textures[0].colorFilePath, b));
}

TEST_F(Mv1Test, OtherSignaturesAreLeftToTheNextReaderSilently) {
    EXPECT_EQ(Read("MV10xxxxxxxxxxxx"), -1);
    EXPECT_EQ(Read("xof 0303txt 0032"), -1);
    EXPECT_EQ(Read(""), -1);
    EXPECT_EQ(Log().find("MV1"), std::string::npos) << Log();
}

// Damaged files: each fails with its line and frees everything (the
// fixture checks that no block is left).
TEST_F(Mv1Test, DamagedFilesFailWithALogLine) {
    int original = ConvertForm();
    ASSERT_GE(original, 0);
    const std::string file = FileOf(original);
    const std::string image = Decode(file);
    const MV1ModelBase* a = MV1GetModelBase(original);
    ASSERT_GT(a->meshCount, 0);
    EXPECT_GE(Read(file), 0);  // the undamaged file loads

    const size_t frames = SectionAt(image, MV1SEC_FRAMES);
    const size_t meshes = SectionAt(image, MV1SEC_MESHES);
    const size_t lists = SectionAt(image, MV1SEC_TRIANGLE_LISTS);
    const size_t vertex = SectionAt(image, MV1SEC_VERTEX_DATA);
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    };
    auto edit = [&](auto change) {
        std::string s = image;
        change(s);
        return Encode(s);
    };
    std::string cut = file.substr(0, file.size() - 3);
    // The block's size field stating more than the image's header says it
    // holds is refused before anything of that size is allocated; stating
    // less fails the decoding.
    std::string longer = file, huge = file, shorter = file;
    Put32(longer, 4, Get32(longer, 4) + 16);
    Put32(huge, 4, Get32(huge, 4) * 100);  // within what the codes could make
    Put32(shorter, 4, Get32(shorter, 4) - 16);
    const Case cases[] = {
        {"cut block", cut, "MV1 LoadModel Error : 圧縮データが壊れています"},
        {"decoded size too large", longer, "MV1 LoadModel Error : 圧縮データが壊れています"},
        {"decoded size a hundred times too large", huge, "MV1 LoadModel Error : 圧縮データが壊れています"},
        {"decoded size too small", shorter, "MV1 LoadModel Error : 圧縮データの解凍に失敗しました"},
        {"version", edit([](std::string& s) { Put32(s, 0, 2); }),
         "MV1 LoadModel Error : 対応していないバージョン 2 のデータです"},
        {"section count", edit([](std::string& s) { Put32(s, 12, 16); }),
         "MV1 LoadModel Error : ヘッダのデータが壊れています"},
        {"frame count against bytes", edit([](std::string& s) { Put32(s, 16 + 12 * MV1SEC_FRAMES, 3); }),
         "MV1 LoadModel Error : フレーム のデータが壊れています"},
        {"section past the image",
         edit([](std::string& s) { Put32(s, 16 + 12 * MV1SEC_MESHES + 4, static_cast<std::uint32_t>(s.size())); }),
         "MV1 LoadModel Error : メッシュ のデータが壊れています"},
        {"parent after child", edit([&](std::string& s) { Put32(s, frames + 4, 1); }),
         "MV1 LoadModel Error : フレーム のデータが壊れています"},
        {"mesh frame out of range", edit([&](std::string& s) { Put32(s, meshes, 7); }),
         "MV1 LoadModel Error : メッシュ のデータが壊れています"},
        {"vertices past the vertex data",
         edit([&](std::string& s) { Put32(s, meshes + 16, static_cast<std::uint32_t>(a->vertexDataSize)); }),
         "MV1 LoadModel Error : メッシュ のデータが壊れています"},
        {"vertex position out of its frame", edit([&](std::string& s) {
             std::uint32_t at = Get32(s, meshes + 16);
             Put32(s, vertex + at, 99);
         }),
         "MV1 LoadModel Error : 頂点データ のデータが壊れています"},
        {"index past the list's vertices", edit([&](std::string& s) {
             std::uint32_t at = Get32(s, lists + 248);
             std::uint16_t big = 500;
             std::memcpy(s.data() + vertex + at, &big, 2);
         }),
         "MV1 LoadModel Error : 頂点データ のデータが壊れています"},
        {"list type", edit([&](std::string& s) { Put32(s, lists + 4, 4); }),
         "MV1 LoadModel Error : トライアングルリスト のデータが壊れています"},
        {"string offset", edit([&](std::string& s) { Put32(s, frames, 0x10000); }),
         "MV1 LoadModel Error : フレーム のデータが壊れています"},
        // Byte sections longer than every record that refers to them needs.
        {"key data longer than the key sets need", edit([&](std::string& s) {
             const size_t keyEnd = SectionAt(s, MV1SEC_KEY_DATA) + Get32(s, 16 + 12 * MV1SEC_KEY_DATA + 8);
             s.insert(keyEnd, 64, '\0');
             for (size_t at : {size_t{0}, size_t{8}})
                 Put32(s, 16 + 12 * MV1SEC_KEY_DATA + at, Get32(s, 16 + 12 * MV1SEC_KEY_DATA + at) + 64);
             Put32(s, 16 + 12 * MV1SEC_VERTEX_DATA + 4, static_cast<std::uint32_t>(vertex + 64));
         }),
         "MV1 LoadModel Error : アニメーションキーデータ のデータが壊れています"},
        {"vertex data longer than the tables need", edit([&](std::string& s) { GrowVertexData(s, 1 << 20); }),
         "MV1 LoadModel Error : 頂点データ のデータが壊れています"},
        // More strings than the named records can hold, and record tables
        // longer than the runs of their parents (zero records, which would
        // pass every other check).
        {"strings past what the names can take", edit([&](std::string& s) { GrowSection(s, MV1SEC_STRINGS, 1 << 20); }),
         "MV1 LoadModel Error : 文字列 のデータが壊れています"},
        {"layers past the materials' runs", edit([&](std::string& s) { GrowSection(s, MV1SEC_LAYERS, 8 * 4096); }),
         "MV1 LoadModel Error : テクスチャレイヤー のデータが壊れています"},
        {"animations past the sets' runs", edit([&](std::string& s) { GrowSection(s, MV1SEC_ANIMS, 20 * 4096); }),
         "MV1 LoadModel Error : アニメーション のデータが壊れています"},
        {"skin bones past the frames' lists", edit([&](std::string& s) { GrowSection(s, MV1SEC_SKIN_BONES, 84 * 64); }),
         "MV1 LoadModel Error : スキニングメッシュ用ボーン のデータが壊れています"},
        {"frame skin bones past the frames' runs",
         edit([&](std::string& s) { GrowSection(s, MV1SEC_FRAME_SKIN_BONES, 4 * 4096); }),
         "MV1 LoadModel Error : フレームのボーンリスト のデータが壊れています"},
    };
    for (const Case& c : cases) {
        int blocks = MemGetStats().blockCount;
        EXPECT_EQ(Read(c.bytes), -1) << c.what;
        EXPECT_EQ(MemGetStats().blockCount, blocks) << c.what << ": blocks left";
        std::vector<std::string> lines = LogLines();
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), c.line) << c.what;
    }
}

// A small file whose vertex data claims a quarter of a gigabyte more than
// its tables refer to, and whose codes really decode to that much (copies of
// the last byte), is refused before the image or the vertex data are
// allocated.
TEST_F(Mv1Test, AHugeVertexSectionIsRefusedBeforeItIsAllocated) {
    int original = ConvertForm();
    ASSERT_GE(original, 0);
    std::string image = Decode(FileOf(original));
    ASSERT_EQ(SectionAt(image, MV1SEC_VERTEX_DATA) + Get32(image, 16 + 12 * MV1SEC_VERTEX_DATA + 8), image.size());
    // Copy codes of 8195 bytes at distance 1: escape, code byte for a
    // length with one more byte and a one-byte distance, 255, distance 0.
    constexpr std::uint32_t kCopies = 32768, kCopyBytes = 8195;
    GrowVertexData(image, kCopies * kCopyBytes, false);
    std::string file = Encode(image);
    const std::uint8_t escape = static_cast<std::uint8_t>(file[4 + 8]);
    const char code[4] = {static_cast<char>(escape), static_cast<char>(escape < 253 ? 253 : 252), '\xff', 0};
    for (std::uint32_t i = 0; i < kCopies; ++i) file.append(code, 4);
    Put32(file, 4, Get32(file, 4) + kCopies * kCopyBytes);
    Put32(file, 8, static_cast<std::uint32_t>(file.size() - 4));
    ASSERT_LT(file.size(), 200u * 1024);
    ASSERT_EQ(DecodeLz(file.data() + 4, file.size() - 4, nullptr),
              static_cast<int>(image.size() + kCopies * kCopyBytes));

    ExpectRefusedWithin32Mb(file, "MV1 LoadModel Error : 頂点データ のデータが壊れています");
}

// The writer keeps to the bound the reader puts on the strings: a base whose
// names take more is not written (its file could not be read back).
TEST_F(Mv1Test, NamesLongerThanTheReaderTakesAreNotWritten) {
    int original = ConvertForm();
    ASSERT_GE(original, 0);
    MV1ModelBase* base = MV1GetModelBase(original);
    std::string name(40 * kMV1NameBytes, 'n');
    char* kept = base->frames[0].name;
    base->frames[0].name = name.data();
    void* data = nullptr;
    int size = 0;
    EXPECT_EQ(MV1WriteMV1Image(base, nullptr, &data, &size), -1);
    EXPECT_EQ(data, nullptr);
    base->frames[0].name = kept;
}

// A small file whose strings section claims 96 MB of names (zeros, which
// the codes hold in a few hundred kilobytes) is refused from its header's
// counts, before the image or the base are allocated.
TEST_F(Mv1Test, AHugeStringsSectionIsRefusedBeforeItIsDecoded) {
    int original = ConvertForm();
    ASSERT_GE(original, 0);
    std::string image = Decode(FileOf(original));
    GrowSection(image, MV1SEC_STRINGS, 96u << 20);
    std::string file = Encode(image);
    image.clear();
    image.shrink_to_fit();
    ASSERT_LT(file.size(), 1u << 20);

    ExpectRefusedWithin32Mb(file, "MV1 LoadModel Error : 文字列 のデータが壊れています");
}

// Every real model file the library reads (tests/data, and the corpus when
// present) converts to MV1 and loads back with the same tables.
TEST_F(Mv1Test, RealModelsRoundTrip) {
    TerminateReadModel(&rm);
    formOpen = false;
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int loaded = 0;
        for (const char* sub : {"x", "mqo", "pmd", "vmd"}) {
            for (const std::string& path : krtest::FilesUnder(folder.root, sub, {".x", ".mqo", ".pmd", ".vmd"})) {
                int original = MV1LoadModelBaseFromFile(path.c_str());
                if (original < 0) continue;
                ++loaded;
                std::string out = dir() + "/model" + std::to_string(loaded) + ".mv1";
                ASSERT_EQ(MV1SaveMV1File(original, out.c_str()), 0) << path;
                int copy = MV1LoadModelBaseFromFile(out.c_str());
                ASSERT_GE(copy, 0) << path << "\n" << Log();
                CompareBases(MV1GetModelBase(original), MV1GetModelBase(copy), path);
                MV1DeleteModelBase(original);
                MV1DeleteModelBase(copy);
            }
        }
        // tests/data: every model file but the compressed X one.
        EXPECT_GE(loaded, folder.corpus ? 10 : 7) << "too few models loaded from " << folder.root;
    }
}

// A file of the earlier writer, which reserved room for three shape vertices
// per triangle (and a mesh vertex per corner) in the vertex data, loads with
// the same meshes, lists and shapes as the model it was saved from.
TEST_F(Mv1Test, FilesWithReservedShapeRoomStillLoadAlike) {
    TerminateReadModel(&rm);
    formOpen = false;
    const std::string pmd = krtest::SourceDir() + "/tests/data/pmd/figure/figure.pmd";
    const std::string old = krtest::SourceDir() + "/tests/model/data/figure_reserved_shapes.mv1";
    int fresh = MV1LoadModelBaseFromFile(pmd.c_str()), saved = MV1LoadModelBaseFromFile(old.c_str());
    ASSERT_GE(fresh, 0) << Log();
    ASSERT_GE(saved, 0) << Log();
    const MV1ModelBase& a = *MV1GetModelBase(fresh);
    const MV1ModelBase& b = *MV1GetModelBase(saved);
    EXPECT_GT(b.vertexDataSize, a.vertexDataSize) << "the fixture should carry the reserved room";
    ASSERT_EQ(a.meshCount, b.meshCount);
    ASSERT_EQ(a.triangleListCount, b.triangleListCount);
    ASSERT_EQ(a.shapeCount, b.shapeCount);
    ASSERT_GT(a.shapeCount, 0);
    for (int m = 0; m < a.meshCount; ++m) {
        ASSERT_EQ(a.meshes[m].vertexCount, b.meshes[m].vertexCount) << m;
        EXPECT_EQ(std::memcmp(a.meshes[m].vertices, b.meshes[m].vertices,
                              static_cast<size_t>(a.meshes[m].vertexCount) * a.meshes[m].vertexStride),
                  0)
            << m;
    }
    for (int l = 0; l < a.triangleListCount; ++l) {
        const MV1TriangleListBase &x = a.triangleLists[l], &y = b.triangleLists[l];
        ASSERT_EQ(x.vertexCount, y.vertexCount) << l;
        ASSERT_EQ(x.indexCount, y.indexCount) << l;
        EXPECT_EQ(std::memcmp(x.indexes, y.indexes, static_cast<size_t>(x.indexCount) * 2), 0) << l;
        EXPECT_EQ(std::memcmp(x.meshVertexIndexes, y.meshVertexIndexes, static_cast<size_t>(x.vertexCount) * 4), 0)
            << l;
        EXPECT_EQ(std::memcmp(x.vertexData, y.vertexData, static_cast<size_t>(x.vertexCount) * x.vertexSize), 0) << l;
    }
    for (int i = 0; i < a.shapeCount; ++i) {
        ASSERT_EQ(a.shapes[i].meshCount, b.shapes[i].meshCount) << i;
        for (int m = 0; m < a.shapes[i].meshCount; ++m) {
            const MV1ShapeMeshBase &x = a.shapes[i].meshes[m], &y = b.shapes[i].meshes[m];
            ASSERT_EQ(x.vertexCount, y.vertexCount) << i;
            EXPECT_EQ(
                std::memcmp(x.vertices, y.vertices, static_cast<size_t>(x.vertexCount) * sizeof(MV1ShapeVertexBase)), 0)
                << i;
        }
    }
    MV1DeleteModelBase(fresh);
    MV1DeleteModelBase(saved);
}

}  // namespace
