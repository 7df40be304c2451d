// The PMD reader: bones as frames, the skinned mesh and its weights, toon
// materials, the morph mesh and shapes, motions beside the model, bad files
// and the corpus.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/model/model_base_fixture.h"
#include "tests/model/pmd_fixture.h"

namespace {

using modeltest::ModelTest;
using namespace pmdtest;

// Runs one load in its constructor and holds the outcome for the test. The source image stays
// alive as long as the model, and the model is released when the object goes out of scope, so
// tests that count live blocks put it in an inner block.
struct PmdLoadResult {
    explicit PmdLoadResult(const std::string& bytes, const char* directory = "",
                           const ReadModelFileFunctions* functions = nullptr)
        : image(bytes) {
        image.info.directory = directory;
        image.info.fileFunctions = functions;
        // The load runs in the constructor body because the directory and the file functions must
        // already be set in the info: the motion search depends on both.
        result = MV1LoadPMDToReadModel(&image.info, &model);
    }
    ~PmdLoadResult() {
        // A failed load is not terminated here. The loader has to release whatever it had built
        // before returning -1, and the live block checks in the bad file test rely on that.
        if (result == 0) TerminateReadModel(&model);
    }
    // Walks the frame list in its linked order, so a test can check order as well as content.
    // Names are stored in CP932 and converted so that they compare with the UTF-8 literals in the
    // tests.
    std::vector<std::string> FrameNames() const {
        std::vector<std::string> names;
        for (ReadModelFrame* f = model.firstFrame; f != nullptr; f = f->next)
            names.push_back(krtest::Cp932ToUtf8(f->name));
        return names;
    }
    Image image;
    ReadModel model{};
    int result = -1;
};

// A quad of 4 vertices, one material, the given bones.
Pmd Quad(std::vector<Bone> bones) {
    Pmd m;
    m.vertices = {Vertex{{0, 0, 0}}, Vertex{{1, 0, 0}}, Vertex{{1, 1, 0}}, Vertex{{0, 1, 0}}};
    // Two triangles sharing the diagonal 0-2. The last corner of the second face is vertex 3, the
    // highest valid index, which the structure and bad file tests build on.
    m.indices = {0, 1, 2, 0, 2, 3};
    Material mat;
    // Counts indices, not faces: 6 indices are the 2 triangles. It must match the index list,
    // since a material that claims more than the file holds is refused.
    mat.indexCount = 6;
    m.materials = {mat};
    m.bones = std::move(bones);
    return m;
}

// Looks up the record by final frame index, not by the bone's position in the file. Returns null
// when no vertex of this mesh is bound to that bone.
const ReadModelSkinWeight* WeightOf(const ReadModelMesh* mesh, int frameIndex) {
    for (int i = 0; i < mesh->skinWeightCount; ++i) {
        if (mesh->skinWeights[i]->boneFrameIndex == frameIndex) return mesh->skinWeights[i];
    }
    return nullptr;
}

// Returns -1 both for a null record and for a vertex that is not listed. No real weight is
// negative, so the result of WeightOf can be passed straight in and a missing entry shows up as a
// failed comparison, not a crash.
float WeightFor(const ReadModelSkinWeight* w, std::uint32_t vertex) {
    if (w == nullptr) return -1;
    for (int i = 0; i < w->weightCount; ++i) {
        if (w->weights[i].positionIndex == vertex) return w->weights[i].weight;
    }
    return -1;
}

// ---------------------------------------------------------------- structure
TEST_F(ModelTest, PmdOneBoneNoMorphs) {
    // A parent of 0xFFFF marks a bone without a parent. The bone sits at y = 8, which later shows
    // up as the frame's translation and, negated, in the skin offset matrix.
    PmdLoadResult p(BuildPmd(Quad({Bone{"センター", 0xFFFF, {0, 8, 0}}})));
    ASSERT_EQ(p.result, 0) << Log();
    const ReadModel& m = p.model;
    EXPECT_EQ(p.FrameNames(), (std::vector<std::string>{"Mesh", "センター"}));
    EXPECT_EQ(m.doubleSidedTranslucent, 1);
    ReadModelFrame* bone = FindFrame(m, "センター");
    EXPECT_EQ(bone->parent, nullptr);  // a root frame, not under "Mesh"
    EXPECT_FLOAT_EQ(bone->translation.y, 8.0f);
    ASSERT_EQ(m.meshCount, 1);
    EXPECT_EQ(m.shapeCount, 0);
    const ReadModelMesh* mesh = m.firstMesh;
    // The mesh hangs on the added "Mesh" frame, which comes first in the list. That frame shifts
    // the bones by one, so bone 0 of the file is frame 1 below.
    EXPECT_EQ(mesh->frame, m.firstFrame);
    EXPECT_EQ(mesh->faceCount, 2);
    EXPECT_EQ(mesh->positionCount, 4);
    EXPECT_EQ(mesh->normalCount, 4);
    EXPECT_EQ(mesh->uvCount[0], 4);
    ASSERT_NE(mesh->positionFlags, nullptr);
    // The second face is 0, 2, 3, so its third corner is 3. Positions, normals and UVs share one
    // index because a PMD vertex carries all three together.
    EXPECT_EQ(mesh->faces[1].positionIndex[2], 3u);
    EXPECT_EQ(mesh->faces[1].normalIndex[2], 3u);
    EXPECT_EQ(mesh->faces[1].uvIndex[0][2], 3u);
    ASSERT_EQ(mesh->skinWeightCount, 1);
    const ReadModelSkinWeight* w = mesh->skinWeights[0];
    EXPECT_EQ(w->boneFrameIndex, 1);
    // The offset matrix undoes the bone's rest position: a bone at y = 8 gives -8 in the
    // translation row, m[3].
    EXPECT_FLOAT_EQ(w->offsetMatrix.m[3][1], -8.0f);
    EXPECT_EQ(w->weightCount, 4);
    ASSERT_EQ(m.materialCount, 1);
    const ReadModelMaterial* mat = m.firstMaterial;
    EXPECT_STREQ(mat->name, "Mat_0");
    EXPECT_EQ(mat->type, 2);
    EXPECT_FLOAT_EQ(mat->power, 5.0f);
    EXPECT_FLOAT_EQ(mat->specular.r, 0.5f);
    EXPECT_FLOAT_EQ(mat->ambient.g, 0.25f);
    EXPECT_EQ(mat->diffuseRampTexture, nullptr);
    EXPECT_EQ(mat->specularRampIndex, -1);
    EXPECT_EQ(mesh->materialCount, 1);
    EXPECT_EQ(m.animSetCount, 0);  // no directory, no file functions: no motion search
}

TEST_F(ModelTest, PmdWeightsOfBothBones) {
    std::vector<Bone> bones;
    // b0 is the root and the other five hang directly on it, so bone n of the file keeps its place
    // in the order.
    for (int i = 0; i < 6; ++i) bones.push_back(Bone{"b" + std::to_string(i), i == 0 ? 0xFFFF : 0, {0, float(i), 0}});
    Pmd m = Quad(bones);
    // Both slots name bone 3 with a 50/50 split. The reader must give one entry with weight 1.0,
    // not two entries of 0.5 for the same vertex.
    m.vertices[0].bone0 = m.vertices[0].bone1 = 3;
    m.vertices[0].weight = 50;
    m.vertices[1].bone0 = 2;
    m.vertices[1].bone1 = 5;
    // The weight is a percentage for bone0, and bone1 gets the rest: 30 means 0.3 for b2 and 0.7
    // for b5.
    m.vertices[1].weight = 30;
    PmdLoadResult p(BuildPmd(m));
    ASSERT_EQ(p.result, 0) << Log();
    const ReadModelMesh* mesh = p.model.firstMesh;
    // Weight records name frames, so the index is looked up by name and the test does not depend
    // on the shift caused by the "Mesh" frame.
    auto frameIndex = [&](const char* name) { return FindFrame(p.model, name)->index; };
    EXPECT_FLOAT_EQ(WeightFor(WeightOf(mesh, frameIndex("b3")), 0), 1.0f);
    EXPECT_FLOAT_EQ(WeightFor(WeightOf(mesh, frameIndex("b2")), 1), 0.3f);
    EXPECT_FLOAT_EQ(WeightFor(WeightOf(mesh, frameIndex("b5")), 1), 0.7f);
    EXPECT_EQ(WeightOf(mesh, frameIndex("b3"))->weightCount, 1);
    EXPECT_EQ(WeightOf(mesh, frameIndex("b4")), nullptr);  // a bone without vertices has no record
    EXPECT_EQ(mesh->skinWeightCount, 4);                   // b0 (vertices 2, 3), b2, b3, b5
}

TEST_F(ModelTest, PmdBoneBeforeItsParent) {
    // Parents are given as positions in the file: "child" points forward to bone 2, "root", and
    // "grandchild" points to bone 0, "child". The reader has to reorder them so that each parent
    // comes before its children.
    Pmd m = Quad({Bone{"child", 2, {1, 5, 0}}, Bone{"grandchild", 0, {1, 6, 0}}, Bone{"root", 0xFFFF, {1, 1, 0}}});
    PmdLoadResult p(BuildPmd(m));
    ASSERT_EQ(p.result, 0) << Log();
    EXPECT_EQ(p.FrameNames(), (std::vector<std::string>{"Mesh", "root", "child", "grandchild"}));
    ReadModelFrame* child = FindFrame(p.model, "child");
    EXPECT_EQ(child->parent, FindFrame(p.model, "root"));
    // Bone positions in the file are absolute, while a frame's translation is relative to its
    // parent: y is 5 - 1 = 4 and x is 1 - 1 = 0.
    EXPECT_FLOAT_EQ(child->translation.y, 4.0f);
    EXPECT_FLOAT_EQ(child->translation.x, 0.0f);
    EXPECT_EQ(FindFrame(p.model, "grandchild")->parent, child);
    // Skin weights name the final frame indexes.
    EXPECT_EQ(p.model.firstMesh->skinWeights[0]->boneFrameIndex, child->index);
}

TEST_F(ModelTest, PmdMaterialsAndTextures) {
    Pmd m = Quad({Bone{"b", 0xFFFF, {}}});
    m.materials.clear();
    Material a;
    a.indexCount = 3;
    // The texture field can hold two names joined by '*'. The part before it becomes the diffuse
    // texture, so "name.bmp" is expected below without the rest.
    a.texture = "name.bmp*name.sph";
    // Toon numbers count from 0 and the conventional file names from 1: toon 0 is toon01.bmp, and
    // toon 2 further down is toon03.bmp.
    a.toon = 0;
    a.edge = 1;
    Material b;  // covers no faces: not in the mesh's table
    b.toon = 0;
    Material c;
    c.indexCount = 3;
    c.toon = 2;
    m.materials = {a, b, c};
    PmdLoadResult p(BuildPmd(m));
    ASSERT_EQ(p.result, 0) << Log();
    const ReadModel& f = p.model;
    ASSERT_EQ(f.materialCount, 3);
    const ReadModelMaterial* ma = f.firstMaterial;
    // The model keeps all three materials in file order, including the one without faces, so the
    // third material is two steps along the list.
    const ReadModelMaterial* mc = ma->next->next;
    // The file ends before its toon table: the conventional names stand in.
    ASSERT_NE(ma->diffuseRampTexture, nullptr);
    EXPECT_STREQ(ma->diffuseRampTexture->name, "toon01.bmp");
    EXPECT_EQ(ma->diffuseRampTexture->rotate180, 1);
    EXPECT_EQ(ma->diffuseRampTexture->addressU, 3);
    EXPECT_EQ(ma->diffuseRampTexture->addressV, 3);
    EXPECT_EQ(ma->diffuseRampBlend, 2);
    EXPECT_EQ(ma->next->diffuseRampTexture, ma->diffuseRampTexture);  // reused
    EXPECT_STREQ(mc->diffuseRampTexture->name, "toon03.bmp");
    ASSERT_EQ(ma->diffuseTextureCount, 1);
    EXPECT_STREQ(ma->diffuseTextures[0]->name, "name.bmp");
    EXPECT_STREQ(ma->diffuseTextures[0]->colorFilePath, "name.bmp");
    EXPECT_EQ(ma->diffuseTextures[0]->rotate180, 0);
    EXPECT_FLOAT_EQ(ma->outlineWidth, 0.01f);
    EXPECT_FLOAT_EQ(ma->outlineDotWidth, 1.25f);
    // The third material does not set the edge flag and so gets no outline, unlike the first,
    // whose width is 0.01.
    EXPECT_FLOAT_EQ(mc->outlineWidth, 0.0f);
    EXPECT_EQ(f.textureCount, 3);  // toon01, name.bmp, toon03
    const ReadModelMesh* mesh = f.firstMesh;
    // The mesh's table holds just the materials that have faces, so it is shorter than the model's
    // list. Face material indexes refer to this table: the second face has index 1, although its
    // material is number 2 in the file.
    ASSERT_EQ(mesh->materialCount, 2);
    EXPECT_EQ(mesh->materials[0], ma);
    EXPECT_EQ(mesh->materials[1], mc);
    EXPECT_EQ(mesh->faces[0].materialIndex, 0);
    EXPECT_EQ(mesh->faces[1].materialIndex, 1);

    // With a toon table its names count, cut at '*'.
    m.toons = {"mytoon.bmp*x", "t2.bmp", "t3.bmp", "", "", "", "", "", "", ""};
    PmdLoadResult q(BuildPmd(m));
    ASSERT_EQ(q.result, 0) << Log();
    EXPECT_STREQ(q.model.firstMaterial->diffuseRampTexture->name, "mytoon.bmp");
    // Toon 2 selects the third table entry.
    EXPECT_STREQ(q.model.firstMaterial->next->next->diffuseRampTexture->name, "t3.bmp");
}

TEST_F(ModelTest, PmdMorphsBecomeAMorphMeshAndShapes) {
    Pmd m;
    for (int i = 0; i < 6; ++i) {
        // The x coordinate equals the vertex number, so the checks below can tell from a position
        // which source vertex it came from.
        Vertex v{{float(i), float(i * i), 0}};
        v.bone0 = v.bone1 = i < 3 ? 0 : 1;
        // The edge value also equals the vertex number. It must arrive in positionFlags, which
        // shows that the flags move together with the positions when the vertices are regrouped.
        v.edge = i;
        m.vertices.push_back(v);
    }
    // The first face touches neither vertex 3 nor vertex 5 and stays in the ordinary mesh. The
    // other two faces use vertices listed in the base morph and go to the morph mesh.
    m.indices = {0, 1, 2, 1, 2, 3, 3, 4, 5};
    Material a, b;
    a.indexCount = 3;
    b.indexCount = 6;
    m.materials = {a, b};
    m.bones = {Bone{"b0", 0xFFFF, {}}, Bone{"b1", 0, {0, 1, 0}}};
    // The base morph lists vertices 3 and 5; "あ" moves the second by (0, 1, 0).
    Vec3 base5{5.5f, 25, 0};
    // Entries of the base morph name vertices of the model, but entries of the other morphs are
    // positions in the base list. Entry 1 of "あ" therefore means the second base entry, vertex 5,
    // and not vertex 1.
    m.morphs = {Morph{"base", {{3, {3, 9, 0}}, {5, base5}}}, Morph{"あ", {{1, {0, 1, 0}}}}};
    PmdLoadResult p(BuildPmd(m));
    ASSERT_EQ(p.result, 0) << Log();
    const ReadModel& f = p.model;
    ASSERT_EQ(f.meshCount, 2);
    const ReadModelMesh* first = f.firstMesh;
    const ReadModelMesh* morph = first->next;
    EXPECT_EQ(morph->frame, f.firstFrame);
    EXPECT_EQ(first->faceCount, 1);
    EXPECT_EQ(first->faces[0].positionIndex[0], 0u);
    // Morph vertices: the base ones first, then the others in order of use.
    ASSERT_EQ(morph->positionCount, 5);
    // Source vertices in their new order: 3 and 5 from the base morph, then 1 and 2 from face (1,
    // 2, 3), then 4 from face (3, 4, 5).
    const float xs[5] = {3, 5, 1, 2, 4};
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(morph->positions[i].x, xs[i]) << i;
        EXPECT_EQ(morph->positionFlags[i], static_cast<int>(xs[i])) << i;
    }
    ASSERT_EQ(morph->faceCount, 2);
    // Face (1, 2, 3) renumbered: vertex 1 is now at 2, vertex 2 at 3 and vertex 3 at 0. In the
    // same way (3, 4, 5) becomes (0, 4, 1).
    EXPECT_EQ(std::vector<std::uint32_t>(morph->faces[0].positionIndex, morph->faces[0].positionIndex + 3),
              (std::vector<std::uint32_t>{2, 3, 0}));
    EXPECT_EQ(std::vector<std::uint32_t>(morph->faces[1].positionIndex, morph->faces[1].positionIndex + 3),
              (std::vector<std::uint32_t>{0, 4, 1}));
    ASSERT_EQ(morph->materialCount, 1);
    // The morph mesh has its own material table with just the second material in it, so its faces
    // use index 0.
    EXPECT_EQ(morph->materials[0], f.firstMaterial->next);
    EXPECT_EQ(morph->faces[1].materialIndex, 0);
    // Weights: the first mesh keeps b0 for vertices 0..2; the morph mesh has both bones.
    ASSERT_EQ(first->skinWeightCount, 1);
    EXPECT_EQ(first->skinWeights[0]->weightCount, 3);
    ASSERT_EQ(morph->skinWeightCount, 2);
    int b1 = FindFrame(f, "b1")->index;
    // b1 holds source vertices 3, 4 and 5, which are morph positions 0, 4 and 1. Weight entries
    // must use the new numbers, so source vertex 4 is looked up as 4 and source vertex 1, on b0,
    // as 2.
    const ReadModelSkinWeight* w1 = WeightOf(morph, b1);
    ASSERT_NE(w1, nullptr);
    EXPECT_EQ(w1->weightCount, 3);
    EXPECT_FLOAT_EQ(WeightFor(w1, 4), 1.0f);
    EXPECT_FLOAT_EQ(WeightFor(WeightOf(morph, FindFrame(f, "b0")->index), 2), 1.0f);
    // The shape: offset = base position + entry offset - the vertex position.
    ASSERT_EQ(f.shapeCount, 1);
    // The base morph is the reference for the others and does not become a shape itself, so two
    // morphs in the file give one shape.
    const ReadModelShape* shape = f.firstShape;
    EXPECT_EQ(krtest::Cp932ToUtf8(shape->name), "あ");
    EXPECT_EQ(shape->mesh, morph);
    EXPECT_EQ(shape->frame, f.firstFrame);
    EXPECT_EQ(shape->hasNormals, 0);
    ASSERT_EQ(shape->vertexCount, 1);
    // Position 1 in the morph mesh is source vertex 5.
    EXPECT_EQ(shape->vertices[0].positionIndex, 1u);
    // Vertex 5 is at (5, 25, 0) and its base position is (5.5, 25, 0). With the entry offset (0,
    // 1, 0), x is 5.5 + 0 - 5 = 0.5 and y is 25 + 1 - 25 = 1.
    EXPECT_FLOAT_EQ(shape->vertices[0].position.x, 0.5f);
    EXPECT_FLOAT_EQ(shape->vertices[0].position.y, 1.0f);
}

// ---------------------------------------------------------------- motions
TEST_F(ModelTest, PmdFindsItsMotionsBesideIt) {
    char current[1024] = {};
    // The motions are written to dir() but searched for through the current directory, so the test
    // needs both to be the same folder.
    K_GetCurrentDirectoryA(sizeof current, current);
    std::string pmd = BuildPmd(Quad({Bone{"センター", 0xFFFF, {}}}));
    std::string vmd = BuildVmd({BoneKey{"センター", 0}, BoneKey{"センター", 4, {1, 0, 0}}});
    krtest::WriteFileBytes(dir() + "/model000.vmd", vmd);
    krtest::WriteFileBytes(dir() + "/model001.vmd", vmd);
    krtest::WriteFileBytes(dir() + "/model003.vmd", vmd);  // after a gap: not found
    {
        PmdLoadResult p(pmd, current);
        ASSERT_EQ(p.result, 0) << Log();
        ASSERT_EQ(p.model.animSetCount, 2);
        EXPECT_STREQ(p.model.firstAnimSet->name, "Anim000");
        EXPECT_STREQ(p.model.lastAnimSet->name, "Anim001");
        EXPECT_EQ(p.model.animCount, 2);
    }
    // model001.vmd is still there, but the search starts at 000 and stops at the first missing
    // number, so no motion is found.
    std::filesystem::remove(dir() + "/model000.vmd");
    {
        PmdLoadResult p(pmd, current);
        ASSERT_EQ(p.result, 0) << Log();
        EXPECT_EQ(p.model.animSetCount, 0);
    }
    // A motion that is not a VMD ends the search; the model still loads.
    krtest::WriteFileBytes(dir() + "/model000.vmd", "not a motion");
    {
        PmdLoadResult p(pmd, current);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.model.animSetCount, 0);
        // The broken motion leaves its own line in the log even though the model's result is 0.
        EXPECT_NE(Log().find("VMD Load Error : 対応していない VMD バージョンです"), std::string::npos);
    }
    // The three models were released at the end of their blocks, so anything still counted here
    // was leaked by a load, including the one with the broken motion.
    EXPECT_EQ(LiveBlocks(), 0);
}

// The model's folder ends in 表 (0x95 0x5C): the motion beside the model is
// still found.
TEST_F(ModelTest, PmdFindsItsMotionInAFolderEndingInA0x5CTrailByte) {
    char current[1024] = {};
    K_GetCurrentDirectoryA(sizeof current, current);
    std::filesystem::create_directory(dir() + "/表");
    krtest::WriteFileBytes(dir() + "/表/model000.vmd", BuildVmd({BoneKey{"センター", 0}}));
    // The last byte of this path equals a backslash but is the second half of a character. Code
    // that looks at that byte alone would take the folder as already ending in a separator and
    // join the file name without one.
    const std::string folder = std::string(current) + "\\" + krtest::Utf8ToCp932("表");
    PmdLoadResult p(BuildPmd(Quad({Bone{"センター", 0xFFFF, {}}})), folder.c_str());
    ASSERT_EQ(p.result, 0) << Log();
    EXPECT_EQ(p.model.animSetCount, 1);
}

// Stands in for the disk in the file function tests, keyed by the exact path the loader asks for.
// HookRead hands out pointers into these strings, so the map must not change while a load is
// running.
std::map<std::string, std::string> g_files;
int g_released = 0;
int HookRead(const char* path, void** data, int* size, std::intptr_t) {
    auto it = g_files.find(path);
    // A nonzero result means there is no such file, which is how the numbered motion search comes
    // to its end.
    if (it == g_files.end()) return -1;
    *data = it->second.data();
    *size = static_cast<int>(it->second.size());
    return 0;
}
// Counts the calls and frees nothing, because g_files owns the bytes.
int HookRelease(void*, std::intptr_t) { return ++g_released; }

TEST_F(ModelTest, PmdAsksTheFileFunctionsWithoutADirectory) {
    // The key has no folder part: with an empty directory the loader must ask for the bare file
    // name, or the lookup in the map fails.
    g_files = {{"model000.vmd", BuildVmd({BoneKey{"センター", 2}})}};
    g_released = 0;
    ReadModelFileFunctions hook{HookRead, HookRelease, 7};
    PmdLoadResult p(BuildPmd(Quad({Bone{"センター", 0xFFFF, {}}})), "", &hook);
    ASSERT_EQ(p.result, 0) << Log();
    EXPECT_EQ(p.model.animSetCount, 1);
    // One release for the one file that was read. A request that HookRead refused must not be
    // followed by a release.
    EXPECT_EQ(g_released, 1);
}

// ---------------------------------------------------------------- whole loads
class PmdConvertTest : public mcore::ModelCoreTest {};

// Goes through the public entry point, from a file on disk to a finished model base, with bones,
// IK, morphs and a motion together. It checks that the pieces survive the conversion, not their
// exact values.
TEST_F(PmdConvertTest, LoadModelOffersTheFileToThePmdReaderFourth) {
    Pmd m;
    for (int i = 0; i < 6; ++i) m.vertices.push_back(Vertex{{float(i), float(i % 2), 0}});
    m.indices = {0, 1, 2, 1, 2, 3, 3, 4, 5};
    Material a;
    a.indexCount = 9;
    a.toon = 1;
    m.materials = {a};
    m.bones = {Bone{"center", 0xFFFF, {}}, Bone{"左ひざ", 0, {0, 1, 0}}, Bone{"foot", 1, {0, 0, 0}},
               Bone{"ik", 0xFFFF, {1, 0, 0}}};
    m.iks = {Ik{3, 2, {1}, 10, 0.5f}};
    m.morphs = {Morph{"base", {{3, {3, 1, 0}}}}, Morph{"あ", {{0, {0, 1, 0}}}}};
    krtest::WriteFileBytes(dir() + "/model.pmd", BuildPmd(m));
    CameraKey c;
    // The motion holds bone, morph and camera keys at once, and the load is still expected to give
    // a single animation set.
    krtest::WriteFileBytes(dir() + "/model000.vmd",
                           BuildVmd({BoneKey{"ik", 0}, BoneKey{"ik", 3, {0, 1, 0}}}, {MorphKey{"あ", 2, 1}}, {c}));
    int base = MV1LoadModelBaseFromFile("model.pmd");
    ASSERT_GE(base, 0) << Log();
    MV1ModelBase* mb = MV1GetModelBase(base);
    ASSERT_NE(mb, nullptr);
    EXPECT_EQ(mb->animSetCount, 1);
    EXPECT_GE(mb->shapeCount, 1);
    MV1DeleteModelBase(base);
}

// ---------------------------------------------------------------- bad files
TEST_F(ModelTest, PmdRefusesBadFiles) {
    // Not a PMD: silent.
    {
        Image image("xof 0303txt 0032");
        ReadModel m;
        // Data without the PMD signature is refused without a log line, since a whole load offers
        // the same file to several readers and another one may accept it.
        EXPECT_EQ(MV1LoadPMDToReadModel(&image.info, &m), -1);
        EXPECT_TRUE(LogLines().empty());
    }
    // A valid model that has something for each case to spoil: two bones, an IK chain, a base
    // morph and one more morph.
    Pmd good = Quad({Bone{"a", 0xFFFF, {}}, Bone{"b", 0, {}}});
    good.iks = {Ik{1, 0, {0}}};
    good.morphs = {Morph{"base", {{1, {}}}}, Morph{"m", {{0, {}}}}};
    struct Case {
        const char* what;
        std::function<void(Pmd&)> spoil;
        const char* line;
    };
    // Several cases use the first value out of range: vertex 4 of 4, bone 2 of 2, toon 10 where 0
    // to 9 are valid, and base entry 1 in a list of one. An off-by-one in a range check would let
    // these through. The cycle case makes bones 0 and 1 each other's parent.
    const Case cases[] = {
        {"version", [](Pmd& p) { p.version = 2.0f; }, "PMD Load Error : バージョン１．０以外は読み込めません"},
        {"face index", [](Pmd& p) { p.indices[4] = 4; }, "PMD Load Error : 面の頂点番号が頂点の数を超えています"},
        {"vertex bone", [](Pmd& p) { p.vertices[2].bone1 = 2; },
         "PMD Load Error : ボーン番号がボーンの数を超えています"},
        {"parent", [](Pmd& p) { p.bones[1].parent = 5; }, "PMD Load Error : ボーン番号がボーンの数を超えています"},
        {"ik bone", [](Pmd& p) { p.iks[0].chain[0] = 9; }, "PMD Load Error : ボーン番号がボーンの数を超えています"},
        {"cycle", [](Pmd& p) { p.bones[0].parent = 1; }, "PMD Load Error : ボーンの親子関係が循環しています"},
        {"material faces", [](Pmd& p) { p.materials[0].indexCount = 9; },
         "PMD Load Error : マテリアルの面の数が面の数を超えています"},
        {"toon", [](Pmd& p) { p.materials[0].toon = 10; }, "PMD Load Error : トゥーン番号が範囲外です"},
        {"base morph", [](Pmd& p) { p.morphs[0].entries[0].first = 4; },
         "PMD Load Error : 表情データの頂点番号が範囲外です"},
        {"morph entry", [](Pmd& p) { p.morphs[1].entries[0].first = 1; },
         "PMD Load Error : 表情データの頂点番号が範囲外です"},
    };
    for (const Case& c : cases) {
        // The log is opened anew for each case, so that the last line checked below belongs to
        // this load and not to the one before.
        OpenLogFile();
        // Each case spoils its own copy, so one fault cannot hide behind another.
        Pmd p = good;
        c.spoil(p);
        PmdLoadResult r(BuildPmd(p));
        EXPECT_EQ(r.result, -1) << c.what;
        auto lines = LogLines();
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), c.line) << c.what;
    }
    // Every cut before the morphs end fails with a line; later cuts load
    // (the display lists and names after them are optional).
    std::string bytes = BuildPmd(good);
    int loadedCuts = 0;
    // Starts at 3 because a shorter piece does not hold the whole "Pmd" signature and would be
    // refused silently. The full length is left out, so each piece lacks at least one byte.
    for (size_t n = 3; n < bytes.size(); ++n) {
        OpenLogFile();
        PmdLoadResult r(bytes.substr(0, n));
        if (r.result == 0) ++loadedCuts;
        else EXPECT_FALSE(LogLines().empty()) << n;
    }
    EXPECT_EQ(loadedCuts, 7);  // the 7 tail bytes
    // Failed loads are not terminated by PmdLoadResult, so this shows that the reader cleans up
    // after itself at each point where the data can end.
    EXPECT_EQ(LiveBlocks(), 0);
}

// ---------------------------------------------------------------- corpus
TEST_F(PmdConvertTest, RealPmdFilesLoadAndConvert) {
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int loaded = 0;
        for (const std::string& path : krtest::FilesUnder(folder.root, "pmd", {".pmd"})) {
            OpenLogFile();
            std::string bytes = krtest::ReadFileBytes(path);
            Image image(bytes, "model.pmd", "model");
            ReadModel m;
            ASSERT_EQ(MV1LoadPMDToReadModel(&image.info, &m), 0) << path << Log();
            // The "Mesh" frame is there even without bones, so more than one frame means that at
            // least one bone was read.
            EXPECT_GT(m.frameCount, 1);
            const std::string name = std::filesystem::path(path).filename().string();
            if (name == "glasses.pmd") {
                EXPECT_STREQ(m.firstMaterial->diffuseTextures[0]->name, "mfgl1.png");
                EXPECT_GT(m.shapeCount, 0);
            }
            if (name == "figure.pmd") {
                EXPECT_STREQ(m.firstMaterial->diffuseTextures[0]->name, "quarters.bmp");
                EXPECT_EQ(m.shapeCount, 2);  // "あ" and "まばたき" over the base
            }
            int h = ReadModelToModelBase(&m, nullptr, nullptr);
            // The read model is released before the handle is checked, so it is freed when the
            // conversion fails too. The model base lives on separately and is deleted by its
            // handle.
            TerminateReadModel(&m);
            EXPECT_GE(h, 0) << path << Log();
            if (h >= 0) {
                ++loaded;
                MV1DeleteModelBase(h);
            }
        }
        // A fixed count makes the test fail if a folder turns up no files, where the loop alone
        // would pass without testing anything.
        EXPECT_EQ(loaded, folder.corpus ? 3 : 1) << folder.root;
    }
}

// Real motions baked onto a real model: one motion per animation set, every
// rotation a finite unit quaternion.
TEST_F(PmdConvertTest, RealMotionsOnARealModel) {
    struct Case {
        const char* model;
        std::vector<const char*> motions;
    };
    const Case cases[] = {
        {"pmd/figure/figure.pmd", {"vmd/figure/wave.vmd"}},
        {"pmd/gene_light/Gene_light.pmd",
         {"vmd/gene/02_laugh.vmd", "vmd/mmdagent/mei_bye.vmd", "vmd/uka/00_normal.vmd"}},
    };
    int tested = 0;
    for (const Case& c : cases) {
        const std::string model = krtest::FindRealFile(c.model);
        if (model.empty()) continue;  // a corpus file, and no corpus here
        SCOPED_TRACE(c.model);
        g_files.clear();
        int n = 0;
        for (const char* motion : c.motions) {
            char name[32];
            // The motions get the names the loader searches for, numbered from 000 without gaps: a
            // gap would end the search and lose the motions after it.
            std::snprintf(name, sizeof name, "model%03d.vmd", n++);
            g_files[name] = krtest::ReadFileBytes(krtest::FindRealFile(motion));
        }
        // No release function is given here. The bytes stay in g_files, which outlives the model
        // of this round.
        ReadModelFileFunctions hook{HookRead, nullptr, 0};
        PmdLoadResult p(krtest::ReadFileBytes(model), "", &hook);
        ASSERT_EQ(p.result, 0) << Log();
        ASSERT_EQ(p.model.animSetCount, static_cast<int>(c.motions.size()));
        for (ReadModelAnimKeySet* k = p.model.firstKeySet; k != nullptr; k = k->next) {
            // Key sets of other kinds do not hold four floats per key, so reading them as
            // quaternions would be wrong.
            if (k->kind != KEYKIND_QUATERNION) continue;
            const float* q = static_cast<const float*>(k->values);
            for (int i = 0; i < k->keyCount; ++i) {
                // The squared length is enough: it is 1 exactly when the length is 1. A value that
                // is not a number fails the comparison below too, so this also covers the finite
                // part.
                float l = q[i * 4] * q[i * 4] + q[i * 4 + 1] * q[i * 4 + 1] + q[i * 4 + 2] * q[i * 4 + 2] +
                          q[i * 4 + 3] * q[i * 4 + 3];
                ASSERT_NEAR(l, 1.0f, 1e-3f) << i;
            }
        }
        EXPECT_GT(p.model.keyDataBytes, 0);
        ++tested;
    }
    // Models that are not found are skipped, so this keeps the test from passing when none was
    // tried.
    EXPECT_GE(tested, 1);
    // The map is shared by the tests of this file, and the last model is already gone at this
    // point, so the bytes can be dropped.
    g_files.clear();
}

}  // namespace
