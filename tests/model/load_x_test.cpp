// The X file reader over fixtures written here: text and binary, 32- and
// 64-bit floats, references, skipped objects, nesting, failures, the corpus.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "tests/model/model_test_util.h"

namespace {

using modeltest::FileImage;
using modeltest::ModelTest;

// The X reader's form of an image.
struct XLoad : modeltest::FormLoad {
    // The load runs in the constructor, so a test looks at result before it uses model. The path
    // "test.x" is what the model's name "test" and its file path are checked against.
    explicit XLoad(const std::string& bytes) : FormLoad(bytes, MV1LoadXToReadModel, "test.x") {}
};

// Copies the first n corner indices of a face, so that a whole face is compared in one go. The
// list must hold at least n entries.
std::vector<std::uint32_t> Corners(const std::uint32_t* list, int n) { return {list, list + n}; }

// ---------------------------------------------------------------- text
const char* const kTextModel = R"(xof 0303txt 0032
template Vector {
 <3D82AB5E-62DA-11cf-AB39-0020AF71E433>
 FLOAT x;
 FLOAT y;
 FLOAT z;
}
Header { 1; 0; 1; }
# a comment { with a brace
Material Red {
 1.0;0.0;0.0;0.5;;
 10.0;
 0.5;0.5;0.5;;
 0.1;0.2;0.3;;
 TextureFilename { "red.bmp"; }
}
Frame Root {
  FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1;; }
  AnimTicksPerSecond { 4800; }
  Frame Child{
    Mesh {
      4;
      0.0;0.0;0.0;,
      1.0;0.0;0.0;,
      1.0;1.0;0.0;,
      0.0;1.0;-2.5;;
      2;
      3;0,1,2;,
      4;0,1,2,3;;
      MeshNormals { 1; 0.0;0.0;-1.0;; 2; 3;0,0,0;, 4;0,0,0,0;; }
      MeshTextureCoords { 4; 0.0;0.0;, 1.0;0.0;, 1.0;1.0;, 0.25;0.75;; }
      MeshMaterialList { 2; 2; 0, 1;; {Red} Material Blue { 0;0;1;1;; 0; 0;0;0;; 0;0;0;; } }
      MeshVertexColors { 2; 1; 0.5;0.25;0.125;1.0;;, 3; 0;1;0;0.5;;; }
      // a comment } with a brace
    }
  }
}
)";

TEST_F(ModelTest, TextModelFillsTheForm) {
    XLoad x(kTextModel);
    ASSERT_EQ(x.result, 0) << Log();
    const ReadModel& m = x.model;
    EXPECT_STREQ(m.name, "test");
    EXPECT_STREQ(m.filePath, "test.x");

    EXPECT_EQ(x.FrameNames(), (std::vector<std::string>{"Root", "Child"}));
    ReadModelFrame* root = x.Frame("Root");
    ReadModelFrame* child = x.Frame("Child");
    EXPECT_EQ(child->parent, root);
    // The file's sixteen numbers are taken row by row, so the translation 5, 6, 7 ends up in row
    // 3.
    EXPECT_EQ(root->localMatrix.m[3][0], 5.0f);
    EXPECT_EQ(root->localMatrix.m[3][2], 7.0f);
    EXPECT_EQ(child->localMatrix.m[3][0], 0.0f);  // identity without a matrix

    // The unnamed mesh belongs to its frame.
    ASSERT_EQ(m.meshCount, 1);
    ReadModelMesh* mesh = m.firstMesh;
    // A mesh without a name gets no frame of its own, which is why two frames are listed and the
    // mesh hangs directly on Child.
    EXPECT_EQ(mesh->frame, child);
    ASSERT_EQ(mesh->positionCount, 4);
    EXPECT_EQ(mesh->positions[3].y, 1.0f);
    EXPECT_EQ(mesh->positions[3].z, -2.5f);
    ASSERT_EQ(mesh->faceCount, 2);
    EXPECT_EQ(mesh->faces[0].vertexCount, 3);
    EXPECT_EQ(mesh->faces[1].vertexCount, 4);
    EXPECT_EQ(Corners(mesh->faces[1].positionIndex, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The file gives one texture coordinate for each vertex and no face list for them, so the
    // corner indices equal those of the positions.
    EXPECT_EQ(Corners(mesh->faces[1].uvIndex[0], 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_EQ(mesh->normalCount, 1);
    EXPECT_EQ(mesh->normals[0].z, -1.0f);
    // Normals bring a face list of their own. Here its corners all point at the single normal,
    // whatever the position index is.
    EXPECT_EQ(Corners(mesh->faces[1].normalIndex, 4), (std::vector<std::uint32_t>{0, 0, 0, 0}));
    ASSERT_EQ(mesh->uvCount[0], 4);
    EXPECT_EQ(mesh->uvs[0][3].u, 0.25f);
    EXPECT_EQ(mesh->uvs[0][3].v, 0.75f);
    // The file holds two numbers for each coordinate; the third is filled with 0.
    EXPECT_EQ(mesh->uvs[0][3].w, 0.0f);

    // Materials are made in file order; a material list takes its own
    // Material children first and then the ones it refers to by name.
    ASSERT_EQ(m.materialCount, 2);
    EXPECT_STREQ(m.firstMaterial->name, "Red");
    ASSERT_EQ(mesh->materialCount, 2);
    ReadModelMaterial* blue = mesh->materials[0];
    ReadModelMaterial* red = mesh->materials[1];
    EXPECT_STREQ(red->name, "Red");
    EXPECT_STREQ(blue->name, "Blue");
    // The list's face indices are 0 and 1 and count in the mesh's own order, so face 0 is Blue
    // although Red comes first in the file.
    EXPECT_EQ(mesh->faces[0].materialIndex, 0);
    EXPECT_EQ(mesh->faces[1].materialIndex, 1);
    EXPECT_EQ(red->diffuse.r, 1.0f);
    EXPECT_EQ(red->diffuse.a, 1.0f);  // the file's face alpha is not used
    EXPECT_EQ(red->power, 10.0f);
    EXPECT_EQ(red->specular.g, 0.5f);
    // The file has three numbers for the specular colour; alpha is set to 0, unlike the diffuse
    // alpha, which is set to 1.
    EXPECT_EQ(red->specular.a, 0.0f);
    EXPECT_FLOAT_EQ(red->emissive.b, 0.3f);
    EXPECT_EQ(red->ambient.r, 0.0f);
    ASSERT_EQ(red->diffuseTextureCount, 1);
    EXPECT_STREQ(red->diffuseTextures[0]->name, "red.bmp");
    EXPECT_STREQ(red->diffuseTextures[0]->colorFilePath, "red.bmp");
    EXPECT_EQ(blue->diffuseTextureCount, 0);
    EXPECT_EQ(m.textureCount, 1);

    // Vertex colours: white (entry 2) where the file gives none.
    ASSERT_EQ(mesh->colorCount, 2);
    EXPECT_EQ(mesh->colors[0].g, 0.25f);
    EXPECT_EQ(mesh->colors[1].a, 0.5f);
    EXPECT_EQ(mesh->colors[2].r, 1.0f);
    EXPECT_EQ(mesh->colors[2].a, 1.0f);
    // The file colours vertex 1 and vertex 3, which become entries 0 and 1. Corners 0 and 2 have
    // no colour and take the white entry 2.
    EXPECT_EQ(Corners(mesh->faces[1].colorIndex, 4), (std::vector<std::uint32_t>{2, 0, 2, 1}));
}

// The key preparation replaces a set's value array on its own: the times the
// reader stored must survive it (a constant-axis translation is split by axis).
TEST_F(ModelTest, ReaderKeyTimesSurviveTheKeyPreparation) {
    XLoad x(R"(xof 0303txt 0032
Frame Root { Frame Arm { } }
AnimationSet Walk {
  Animation {
    {Arm}
    AnimationKey { 2; 4; 0;3;0,5,7;;, 10;3;5,5,7;;, 30;3;6,5,7;;, 70;3;20,5,7;;; }
  }
}
)");
    ASSERT_EQ(x.result, 0) << Log();
    // x runs through 0, 5, 6, 20 while y stays 5 and z stays 7, so the translation can be reduced
    // to its x part: one float a key in place of three.
    ASSERT_EQ(MV1PrepareAnimKeySets(&x.model), 0);
    ReadModelAnimKeySet* k = x.model.firstAnim->firstKeySet;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type, KEYTYPE_TRANSLATE_X);
    ASSERT_EQ(k->keyCount, 4);
    // The steps between 0, 10, 30 and 70 differ, so the times cannot be worked out from a start
    // and a step and have to be kept one by one.
    ASSERT_EQ(k->explicitTimes, 1);
    EXPECT_EQ((std::vector<float>(k->times, k->times + 4)), (std::vector<float>{0, 10, 30, 70}));
    auto* v = static_cast<const float*>(k->values);
    EXPECT_EQ((std::vector<float>(v, v + 4)), (std::vector<float>{0, 5, 6, 20}));
}

TEST_F(ModelTest, TextAnimationKeysBecomeKeySets) {
    XLoad x(R"(xof 0303txt 0032
Frame Root { Frame Arm { } }
AnimationSet Walk {
  Animation {
    {Arm}
    AnimationOptions { 1; 0; }
    AnimationKey { 0; 2; 0;4;1.0,0.0,0.0,0.0;;, 4800;4;0.5,0.1,0.2,0.3;;; }
    AnimationKey { 2; 2; 0;3;1,2,3;;, 9600;3;4,5,6;;; }
    AnimationKey { 1; 1; 0;3;2,2,2;;; }
    AnimationKey { 4; 1; 100;16;1,0,0,0,0,1,0,0,0,0,1,0,7,8,9,1;;; }
  }
  Animation Lost { { NoSuchFrame } AnimationKey { 2; 1; 99999;3;0,0,0;;; } }
}
)");
    ASSERT_EQ(x.result, 0) << Log();
    const ReadModel& m = x.model;
    // A reference to a frame that does not exist is logged, but the load goes on and still returns
    // 0; that animation is left out.
    EXPECT_NE(Log().find("Load XFile : 間接参照が失敗しました"), std::string::npos);

    ASSERT_EQ(m.animSetCount, 1);
    ReadModelAnimSet* set = m.firstAnimSet;
    EXPECT_STREQ(set->name, "Walk");
    EXPECT_EQ(set->length, 9600.0f);  // the animation without a frame does not count
    ASSERT_EQ(m.animCount, 1);
    ReadModelAnim* anim = set->firstAnim;
    EXPECT_STREQ(anim->targetFrameName, "Arm");
    EXPECT_EQ(anim->targetFrameIndex, x.Frame("Arm")->index);
    // The anim takes the longest of its sets: the rotation ends at 4800, the translation at 9600.
    EXPECT_EQ(anim->length, 9600.0f);
    ASSERT_EQ(anim->keySetCount, 4);

    ReadModelAnimKeySet* rot = anim->firstKeySet;
    EXPECT_EQ(rot->kind, 0);
    EXPECT_EQ(rot->type, 0);
    EXPECT_EQ(rot->keyCount, 2);
    EXPECT_EQ(rot->length, 4800.0f);
    auto* q = static_cast<float*>(rot->values);
    // w, x, y, z in the file: x, y, z, w in the form.
    EXPECT_EQ((std::vector<float>(q, q + 8)), (std::vector<float>{0, 0, 0, 1, 0.1f, 0.2f, 0.3f, 0.5f}));
    EXPECT_EQ(rot->times[0], 0.0f);
    EXPECT_EQ(rot->times[1], 4800.0f);

    // Sets are linked in the order of the file and not by key number: rotation, translation,
    // scale, matrix.
    ReadModelAnimKeySet* pos = rot->nextInAnim;
    EXPECT_EQ(pos->kind, 1);
    EXPECT_EQ(pos->type, 10);
    auto* p = static_cast<float*>(pos->values);
    EXPECT_EQ((std::vector<float>(p, p + 6)), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pos->times[1], 9600.0f);

    ReadModelAnimKeySet* scale = pos->nextInAnim;
    EXPECT_EQ(scale->kind, 1);
    EXPECT_EQ(scale->type, 5);

    ReadModelAnimKeySet* matrix = scale->nextInAnim;
    EXPECT_EQ(matrix->kind, 2);
    EXPECT_EQ(matrix->type, 15);
    auto* mx = static_cast<float*>(matrix->values);
    // Sixteen numbers become twelve: the fourth of each row is dropped, and the last row keeps 7,
    // 8, 9 without its 1.
    EXPECT_EQ((std::vector<float>(mx, mx + 12)), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 8, 9}));
    EXPECT_EQ(matrix->times[0], 100.0f);

    // Value plus a 4-byte time for each key: two rotations of 20, two translations of 16, one
    // scale of 16 and one matrix of 52, together 140.
    EXPECT_EQ(m.keyDataBytes, 2 * 20 + 2 * 16 + 16 + 52);
}

TEST_F(ModelTest, SkinWeightsFindTheirBoneFrames) {
    XLoad x(R"(xof 0303txt 0032
Frame Bone { }
Frame Body {
  Mesh Skin {
    3; 0;0;0;, 1;0;0;, 0;1;0;;
    1; 3;0,1,2;;
    XSkinMeshHeader { 2; 4; 2; }
    SkinWeights { "Bone"; 2; 0, 2; 0.25, 0.75; 1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1;; }
    SkinWeights { "Nobody"; 1; 1; 1.0; 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1;; }
  }
}
)");
    ASSERT_EQ(x.result, 0) << Log();
    // A named mesh gets a frame of its own below its frame.
    EXPECT_EQ(x.FrameNames(), (std::vector<std::string>{"Bone", "Body", "Skin"}));
    ReadModelMesh* mesh = x.model.firstMesh;
    EXPECT_EQ(mesh->frame, x.Frame("Skin"));
    EXPECT_EQ(x.Frame("Skin")->parent, x.Frame("Body"));
    ASSERT_EQ(mesh->skinWeightCount, 2);
    EXPECT_EQ(x.model.skinWeightCount, 2);
    ReadModelSkinWeight* w = mesh->skinWeights[0];
    EXPECT_EQ(w->boneFrameIndex, x.Frame("Bone")->index);
    ASSERT_EQ(w->weightCount, 2);
    // The indices 0, 2 and the weights 0.25, 0.75 are two separate lists in the file; the reader
    // pairs them by position, so entry 1 is vertex 2 with 0.75.
    EXPECT_EQ(w->weights[1].positionIndex, 2u);
    EXPECT_EQ(w->weights[1].weight, 0.75f);
    EXPECT_EQ(w->offsetMatrix.m[3][1], 2.0f);
    // A bone name without a frame does not fail the load. It leaves -1, which has to be tested
    // before it is used as an index.
    EXPECT_EQ(mesh->skinWeights[1]->boneFrameIndex, -1);
}

TEST_F(ModelTest, MeshesOutsideFramesAndReferencedMeshes) {
    XLoad x(R"(xof 0303txt 0032
Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; }
Mesh Named{3;0;0;0;,1;0;0;,0;1;0;;1;3;0,1,2;;}
Mesh Shared { 3; 0;0;0;, 2;0;0;, 0;2;0;; 1; 3;2,1,0;; }
Frame Holder { { Shared } }
)");
    ASSERT_EQ(x.result, 0) << Log();
    // Root frames for the free meshes; the referenced mesh goes below its frame, once.
    EXPECT_EQ(x.FrameNames(), (std::vector<std::string>{"Holder", "Shared", "Mesh", "Named"}));
    // Frame blocks come before free meshes in the result, so Holder and Shared stand ahead of Mesh
    // and Named although the file has them the other way round.
    EXPECT_EQ(x.Frame("Shared")->parent, x.Frame("Holder"));
    // The free mesh without a name gets a root frame called after its object type.
    EXPECT_EQ(x.Frame("Mesh")->parent, nullptr);
    ASSERT_EQ(x.model.meshCount, 3);
    EXPECT_EQ(x.Frame("Shared")->meshCount, 1);
    // The x of 2 belongs to this mesh alone; the other two have 1 there, so the check shows that
    // the reference led to the right one.
    EXPECT_EQ(x.Frame("Shared")->firstMesh->positions[1].x, 2.0f);
    EXPECT_EQ(x.Frame("Holder")->meshCount, 0);
    // Without a material list every mesh gets its own "Normal" material.
    ASSERT_EQ(x.model.materialCount, 3);
    // Each of the three meshes has a default material to itself, not a shared one, hence the count
    // of three.
    ReadModelMaterial* normal = x.Frame("Mesh")->firstMesh->materials[0];
    EXPECT_STREQ(normal->name, "Normal");
    EXPECT_EQ(normal->diffuse.g, 1.0f);
    EXPECT_EQ(normal->diffuse.a, 1.0f);
}

TEST_F(ModelTest, FacesUpTo32CornersAndSingleMaterialEntry) {
    std::string text = "xof 0303txt 0032\nMesh {\n32;\n";
    // Vertex i lies at x = i. The separators matter: a comma between entries and a semicolon after
    // the last one.
    for (int i = 0; i < 32; ++i) text += std::to_string(i) + ";0;0;" + (i < 31 ? "," : ";");
    text += "\n2;\n3;0,1,2;,\n32;";
    // The second face lists the vertices backwards, from 31 down to 0, so a reader that ignored
    // the list and counted up would be noticed.
    for (int i = 0; i < 32; ++i) text += std::to_string(31 - i) + (i < 31 ? "," : ";");
    // Two materials but one face index, and that index is 1. The short list is not spread over the
    // faces: both are expected to have material 0.
    text +=
        ";\nMeshMaterialList { 2; 1; 1;; Material A { 1;1;1;1;;0;0;0;0;;0;0;0;; } Material B { "
        "1;1;1;1;;0;0;0;0;;0;0;0;; } }\n}\n";
    XLoad x(text);
    ASSERT_EQ(x.result, 0) << Log();
    ReadModelMesh* mesh = x.model.firstMesh;
    // The room kept for the corners of a face has to fit the widest one. 32 is also the limit; a
    // face of 33 is refused in the failure cases.
    EXPECT_EQ(mesh->faceIndexCapacity, 32);
    EXPECT_EQ(Corners(mesh->faces[0].positionIndex, 3), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(mesh->faces[1].vertexCount, 32);
    EXPECT_EQ(mesh->faces[1].positionIndex[31], 0u);
    // One face index for two faces: every face takes material 0.
    EXPECT_EQ(mesh->faces[0].materialIndex, 0);
    EXPECT_EQ(mesh->faces[1].materialIndex, 0);
}

std::string NestedFrames(int depth) {
    // Opens the frames one inside the other, F0 outermost, and then closes them all. For a depth
    // of 64 the innermost is F63, the name the log message must carry.
    std::string text = "xof 0303txt 0032\n";
    for (int i = 0; i < depth; ++i) text += "Frame F" + std::to_string(i) + " {\n";
    for (int i = 0; i < depth; ++i) text += "}\n";
    return text;
}

TEST_F(ModelTest, NestingLimit) {
    {
        XLoad ok(NestedFrames(63));
        ASSERT_EQ(ok.result, 0) << Log();
        EXPECT_EQ(ok.model.frameCount, 63);
        // The 63 frames have the indices 0 to 62, so the parent of the last one is 61.
        EXPECT_EQ(ok.model.lastFrame->parent->index, 61);
    }
    XLoad deep(NestedFrames(64));
    EXPECT_EQ(deep.result, -1);
    std::string log = Log();
    EXPECT_NE(log.find("階層構造の限界数 64 を超えました"), std::string::npos) << log;
    EXPECT_NE(log.find("Load XFile : オブジェクト F63 ( Frame ) のネストが深すぎます"), std::string::npos) << log;
    // After a failed load the model owns nothing, even though frames had been made before the
    // limit was hit.
    EXPECT_EQ(deep.model.allocations, nullptr);
}

// ---------------------------------------------------------------- binary
struct XBin {
    // The file built so far. Tests put the header text in first and then append tokens, so the
    // order of the calls is the order of the bytes.
    std::string s;
    // Set this before the first Floats call and make it agree with the 0032 or 0064 in the header,
    // since the reader takes the width of a float from there. Integers stay four bytes either way.
    bool f64 = false;
    // A token is two bytes, low byte first. Code and U32 return nothing, so they end a chain of
    // calls, while the other methods return the builder.
    void Code(int c) {
        s += static_cast<char>(c & 0xFF);
        s += static_cast<char>(c >> 8);
    }
    void U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    // The length goes in front and no zero byte follows, so a reader has to copy the text by its
    // length.
    XBin& Name(const std::string& n) {
        Code(1);
        U32(static_cast<std::uint32_t>(n.size()));
        s += n;
        return *this;
    }
    XBin& Str(const std::string& n) {
        Code(2);
        U32(static_cast<std::uint32_t>(n.size()));
        s += n;
        Code(20);  // ';'
        return *this;
    }
    // One list token with a count covers all the values given. Two calls in a row make two lists,
    // which the reader must be able to join.
    XBin& Ints(std::vector<std::uint32_t> v) {
        Code(6);
        U32(static_cast<std::uint32_t>(v.size()));
        for (auto x : v) U32(x);
        return *this;
    }
    XBin& Floats(std::vector<double> v) {
        Code(7);
        U32(static_cast<std::uint32_t>(v.size()));
        for (double d : v) {
            // The low half of a double goes first, which puts all eight bytes in little-endian
            // order. Otherwise the number is narrowed to float and written as four.
            if (f64) {
                std::uint64_t bits;
                std::memcpy(&bits, &d, 8);
                U32(static_cast<std::uint32_t>(bits));
                U32(static_cast<std::uint32_t>(bits >> 32));
            } else {
                float f = static_cast<float>(d);
                std::uint32_t bits;
                std::memcpy(&bits, &f, 4);
                U32(bits);
            }
        }
        return *this;
    }
    XBin& Open() {
        Code(10);
        return *this;
    }
    XBin& Close() {
        Code(11);
        return *this;
    }
};

std::string BinaryModel(bool f64) {
    XBin b;
    b.f64 = f64;
    b.s = f64 ? "xof 0303bin 0064" : "xof 0303bin 0032";
    // A template declaration and an unknown object, both skipped.
    b.Code(31);
    b.Name("Vector").Open();
    b.Code(5);
    // Sixteen raw bytes with no length before them. Code that skips the declaration must know
    // their size, or it would take them for tokens and lose its place.
    b.s += std::string(16, '\x11');
    b.Code(42);
    b.Name("x").Code(20);
    b.Close();
    b.Name("Header").Open().Ints({1, 0, 1}).Close();
    b.Name("Frame").Name("Root").Open();
    b.Name("FrameTransformMatrix").Open().Floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1, 0.2, 0.3, 1}).Close();
    b.Name("Mesh").Name("Box").Open();
    // Integers and floats sit in different lists: the vertex count in one, the twelve coordinates
    // in the next.
    b.Ints({4}).Floats({0, 0, 0, 1.1, 0, 0, 1.1, 1, 0, 0, 1, 0.3});
    // A whole face list in one go: 2 faces, then 3 with 0, 1, 2 and 4 with 0, 1, 2, 3.
    b.Ints({2, 3, 0, 1, 2, 4, 0, 1, 2, 3});
    b.Name("MeshNormals").Open().Ints({1}).Floats({0, 0, -1}).Ints({2, 3, 0, 0, 0, 4, 0, 0, 0, 0}).Close();
    b.Name("MeshTextureCoords").Open().Ints({4}).Floats({0, 0, 1, 0, 1, 1, 0.1, 0.9}).Close();
    // One material, two faces, and index 0 for each of them.
    b.Name("MeshMaterialList").Open().Ints({1, 2, 0, 0});
    // Eleven numbers: four for the face colour, the power 20, three for specular and three for
    // emissive. One fewer is an error, as the failure cases show.
    b.Name("Material").Name("M").Open().Floats({0.5, 0.6, 0.7, 1, 20, 0, 0, 0, 0, 0, 0});
    b.Name("TextureFilename").Open().Str("tex.bmp").Close();
    b.Close();  // Material
    b.Close();  // MeshMaterialList
    b.Close();  // Mesh
    b.Close();  // Frame
    b.Name("AnimationSet").Name("Spin").Open();
    // The second Open starts a reference, a name alone in braces, which ties the animation to the
    // frame Root.
    b.Name("Animation").Open().Open().Name("Root").Close();
    // Key type 0 with 2 keys, then for each key its time, the number of values and the values. The
    // integer and float lists take turns, so the reader has to switch between them inside one key.
    b.Name("AnimationKey").Open().Ints({0, 2, 0, 4}).Floats({1, 0, 0, 0}).Ints({10, 4}).Floats({0.5, 0.5, 0.5, 0.5});
    b.Close().Close().Close();
    return b.s;
}

class BinaryFloats : public ModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BinaryFloats, BinaryModelFillsTheForm) {
    // One set of expectations serves both widths, so a 64-bit file has to give the same form as a
    // 32-bit one.
    XLoad x(BinaryModel(GetParam()));
    ASSERT_EQ(x.result, 0) << Log();
    const ReadModel& m = x.model;
    EXPECT_EQ(x.FrameNames(), (std::vector<std::string>{"Root", "Box"}));
    EXPECT_FLOAT_EQ(x.Frame("Root")->localMatrix.m[3][1], 0.2f);
    ASSERT_EQ(m.meshCount, 1);
    ReadModelMesh* mesh = m.firstMesh;
    EXPECT_EQ(mesh->frame, x.Frame("Box"));
    ASSERT_EQ(mesh->positionCount, 4);
    // An exact comparison works here because the double 1.1 narrowed to float has the same bits as
    // 1.1f, whether the test or the reader does the narrowing.
    EXPECT_EQ(mesh->positions[1].x, 1.1f);
    EXPECT_EQ(mesh->positions[3].z, 0.3f);
    ASSERT_EQ(mesh->faceCount, 2);
    EXPECT_EQ(Corners(mesh->faces[1].positionIndex, 4), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    ASSERT_EQ(mesh->normalCount, 1);
    EXPECT_EQ(mesh->normals[0].z, -1.0f);
    EXPECT_EQ(mesh->uvs[0][3].v, 0.9f);
    ASSERT_EQ(mesh->materialCount, 1);
    EXPECT_EQ(mesh->materials[0]->diffuse.g, 0.6f);
    EXPECT_EQ(mesh->materials[0]->power, 20.0f);
    ASSERT_EQ(mesh->materials[0]->diffuseTextureCount, 1);
    EXPECT_STREQ(mesh->materials[0]->diffuseTextures[0]->name, "tex.bmp");

    ASSERT_EQ(m.keySetCount, 1);
    ReadModelAnimKeySet* keys = m.firstKeySet;
    EXPECT_EQ(m.firstAnim->targetFrameIndex, 0);
    ASSERT_EQ(keys->keyCount, 2);
    auto* q = static_cast<float*>(keys->values);
    // The order changes as in text files: w comes first in the file and last in the form.
    EXPECT_EQ((std::vector<float>(q, q + 8)), (std::vector<float>{0, 0, 0, 1, 0.5f, 0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(keys->times[1], 10.0f);
    EXPECT_EQ(m.firstAnimSet->length, 10.0f);
}

INSTANTIATE_TEST_SUITE_P(Floats, BinaryFloats, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "f64" : "f32"; });

TEST_F(ModelTest, BinaryFrameMatrixAsFourRows) {
    XBin b;
    b.s = "xof 0302bin 0032";
    b.Name("Frame").Name("F").Open().Name("FrameTransformMatrix").Open();
    // The sixteen numbers arrive as four lists of four. The reader must go on into the next list
    // when one runs out, and not expect the matrix in a single list.
    b.Floats({1, 0, 0, 0}).Floats({0, 1, 0, 0}).Floats({0, 0, 1, 0}).Floats({4, 5, 6, 1});
    b.Close().Close();
    XLoad x(b.s);
    ASSERT_EQ(x.result, 0) << Log();
    EXPECT_EQ(x.Frame("F")->localMatrix.m[3][2], 6.0f);
}

// ---------------------------------------------------------------- failures
const char* const kTriangle = "3; 0;0;0;, 1;0;0;, 0;1;0;;\n";

struct FailureCase {
    const char* label;
    std::string bytes;
    // Searched for as a part of the log, so a case can name just the piece that matters.
    const char* message;  // expected in the log ("" for none at all)
};

std::vector<FailureCase> FailureCases() {
    std::string head = "xof 0303txt 0032\n";
    // One corner more than the 32 a face may have. The face is otherwise well formed, so the limit
    // is what stops it.
    std::string face33 = "33;";
    for (int i = 0; i < 33; ++i) face33 += "0" + std::string(i < 32 ? "," : ";");

    XBin material;
    material.s = "xof 0303bin 0032";
    // Ten numbers where a material needs eleven.
    material.Name("Material").Open().Floats({1, 1, 1, 1, 0, 0, 0, 0, 0, 0}).Close();
    XBin materialKind;
    materialKind.s = "xof 0303bin 0032";
    // An integer list where the reader expects floats, so the kind of the list is at fault and not
    // its length.
    materialKind.Name("Material").Open().Ints({1}).Close();
    XBin meshCount;
    meshCount.s = "xof 0303bin 0032";
    // Three vertices need nine floats and the list has six, which is the number the message shows.
    meshCount.Name("Mesh").Open().Ints({3}).Floats({0, 0, 0, 1, 0, 0}).Close();
    XBin cut;
    cut.s = "xof 0303bin 0032";
    // The name claims 1000 bytes and three follow. The length has to be checked against what is
    // left of the file before anything is copied.
    cut.Name("Frame").Open().Code(1);
    cut.U32(1000);
    cut.s += "abc";
    XBin cutList;
    cutList.s = "xof 0303bin 0032";
    // One vertex needs three floats. The list promises three but the file ends after the first, so
    // the count looks right and the data is short.
    cutList.Name("Mesh").Open().Ints({1});
    cutList.Code(7);
    cutList.U32(3);
    cutList.U32(0);

    return {
        {"not an X file", "Metasequoia Document\n", ""},
        {"compressed", "xof 0303bzip0032MSCI\x01\x02",
         "対応している xファイル形式はテキスト形式と非圧縮バイナリ形式のみです"},
        {"33 corners", head + "Mesh { " + kTriangle + "1;" + face33 + "; }",
         "Load XFile : 一つの面で使用できる頂点数の最大数 32 を超えた面がありました( 33 個の頂点 )"},
        {"parse error names the object", head + "Mesh Bad { 3; 0;0;0;, 1;0;0;; }",
         "Load XFile : オブジェクト Bad ( Mesh ) 解析中にエラーが発生しました"},
        {"count beyond the data", head + "Mesh { 100000000; 0;0;0;; }",
         "Load XFile : オブジェクト  ( Mesh ) 解析中にエラーが発生しました"},
        {"material index", head + "Mesh { " + kTriangle + "1;3;0,1,2;; MeshMaterialList { 1; 1; 1;; } }",
         "Load XFile : nMaterials より大きいマテリアルインデックスがありました"},
        {"material count",
         head + "Mesh { " + kTriangle +
             "1;3;0,1,2;; MeshMaterialList { 2; 1; 0;; Material { 1;1;1;1;;0;0;0;0;;0;0;0;; } } }",
         "Load XFile : マテリアルリストのマテリアル数( 2 )と実際のマテリアルの数( 1 )が違いました"},
        {"coordinate count", head + "Mesh { " + kTriangle + "1;3;0,1,2;; MeshTextureCoords { 2; 0;0;, 1;1;; } }",
         "Load XFile : テクスチャ座標の数( 2 )と頂点座標の数( 3 )が違いました"},
        {"normal face count",
         head + "Mesh { " + kTriangle + "1;3;0,1,2;; MeshNormals { 1; 0;0;1;; 2; 3;0,0,0;, 3;0,0,0;; } }",
         "Load XFile : メッシュリストの面の数( 1 )と法線の面の数( 2 )が違いました"},
        {"vertex index", head + "Mesh { " + kTriangle + "1;3;0,1,7;; }",
         "Load XFile : メッシュ  の面の頂点インデックス( 7 )が頂点の数( 3 )を超えています"},
        {"normal index", head + "Mesh { " + kTriangle + "1;3;0,1,2;; MeshNormals { 1; 0;0;1;; 1; 3;0,0,5;; } }",
         "Load XFile : メッシュ  の法線インデックス( 5 )が法線の数( 1 )を超えています"},
        {"skin weight index",
         head + "Frame B {} Mesh { " + kTriangle +
             "1;3;0,1,2;; SkinWeights { \"B\"; 1; 9; 1.0; 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1;; } }",
         "Load XFile : スキンウエイト B の頂点インデックス( 9 )が頂点の数( 3 )を超えています"},
        {"key values missing", head + "Frame F {} AnimationSet { Animation { {F} AnimationKey { 2; 1; 0;2;1,2;;; } } }",
         "Load XFile : アニメーションキーの値の数( 2 )が足りません( 3 個必要です )"},
        {"unbalanced braces", head + "Frame A { Frame B { }", "予期しない EOF です"},
        // Documents cut short inside a declaration, an unknown object or a reference.
        {"cut inside a template", head + "template Vector {\n <3D82AB5E-62DA-11cf-AB39-0020AF71E433>\n FLOAT x;",
         "予期しない EOF です"},
        {"cut before a template's braces", head + "template Vector", "予期しない EOF です"},
        {"cut inside an unknown object", head + "Frame A { } Unknown { 1; { 2;", "予期しない EOF です"},
        {"cut inside a reference", head + "Frame A { } Frame B { { A", "予期しない EOF です"},
        {"binary material count", material.s, "Load XFile : Material Not 11"},
        {"binary material kind", materialKind.s, "Load XFile : Material FloadList"},
        {"binary vertex count", meshCount.s, "Load XFile : Mesh Not 9 ( 6 )"},
        {"binary token cut short", cut.s, "予期しない EOF です"},
        {"binary list cut short", cutList.s, "Load XFile : Mesh FloadList"},
    };
}

TEST_F(ModelTest, FailuresLogAndFreeEverything) {
    for (const FailureCase& c : FailureCases()) {
        // Each case gets its own log, so that a message from an earlier one cannot satisfy the
        // check.
        OpenLogFile();
        {
            // The inner block ends before the blocks are counted, so the loader's and the holder's
            // memory are both covered. A failed load must leave a model that can still be
            // destroyed.
            XLoad x(c.bytes);
            EXPECT_EQ(x.result, -1) << c.label;
            EXPECT_EQ(x.model.allocations, nullptr) << c.label;
            EXPECT_EQ(x.model.filePath, nullptr) << c.label;
        }
        EXPECT_EQ(LiveBlocks(), 0) << c.label;
        std::string log = Log();
        // A file without the X signature is turned down without a word, whereas each of the other
        // cases must leave its message.
        if (c.message[0] == '\0') {
            EXPECT_TRUE(LogLines().empty()) << c.label << ": " << log;
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.label << ": " << log;
        }
    }
}

TEST_F(ModelTest, TruncatedImagesNeverReadPastTheEnd) {
    // Every prefix of a good file either loads or fails; the sanitizer build
    // checks that nothing past the image is touched.
    std::string text = kTextModel;
    std::string binary = BinaryModel(false);
    for (const std::string* full : {&text, &binary}) {
        // The cuts start at length 0 and move on by three bytes, so they fall at the start, the
        // middle and the end of tokens.
        for (size_t n = 0; n <= full->size(); n += 3) {
            std::string prefix = full->substr(0, n);
            std::vector<char> exact(prefix.begin(), prefix.end());  // no zero byte behind it
            ReadModelFileInfo info{};
            // For a length of 0 the vector is empty and data() may be null, so the loader has to
            // go by size before it touches the data.
            info.data = reinterpret_cast<const std::uint8_t*>(exact.data());
            info.size = static_cast<int>(exact.size());
            info.filePath = "cut.x";
            info.name = "cut";
            ReadModel model;
            int r = MV1LoadXToReadModel(&info, &model);
            // Either result is accepted. A prefix that happens to form a complete file loads, and
            // its model must be released before the count below.
            if (r == 0) TerminateReadModel(&model);
            EXPECT_EQ(LiveBlocks(), 0) << n;
        }
    }
}

// ---------------------------------------------------------------- corpus
TEST_F(ModelTest, RealFilesLoadOrFailWithALogLine) {
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int loaded = 0;
        for (const std::filesystem::path path : krtest::FilesUnder(folder.root, "x", {".x"})) {
            OpenLogFile();
            std::string bytes = krtest::ReadFileBytes(path.string());
            XLoad x(bytes);
            // Files that do not begin with these four characters may fail without a log line. A
            // file shorter than that simply compares as unequal.
            bool isX = bytes.compare(0, 4, "xof ") == 0;
            if (x.result == 0) {
                ++loaded;
                // Every index of the form points into its arrays.
                for (ReadModelMesh* mesh = x.model.firstMesh; mesh != nullptr; mesh = mesh->next) {
                    for (int f = 0; f < mesh->faceCount; ++f) {
                        const ReadModelFace& face = mesh->faces[f];
                        // These checks hold for whatever the folder contains. Code that later uses
                        // the form can index its arrays without looking again, provided they pass.
                        ASSERT_GE(face.vertexCount, 3) << path;
                        // A mesh without materials still has faces with index 0, so the bound is
                        // at least 1.
                        ASSERT_LT(face.materialIndex, std::max(mesh->materialCount, 1)) << path;
                        for (int c = 0; c < face.vertexCount; ++c) {
                            ASSERT_LT(face.positionIndex[c], static_cast<std::uint32_t>(mesh->positionCount)) << path;
                            if (mesh->normals != nullptr) {
                                ASSERT_LT(face.normalIndex[c], static_cast<std::uint32_t>(mesh->normalCount)) << path;
                            }
                            if (mesh->colors != nullptr) {
                                // Less or equal, not less: an index equal to the count is the
                                // extra white entry behind the file's colours.
                                ASSERT_LE(face.colorIndex[c], static_cast<std::uint32_t>(mesh->colorCount)) << path;
                            }
                        }
                    }
                }
            } else if (isX) {
                EXPECT_FALSE(LogLines().empty()) << path << " failed without a log line";
            }
            if (path.filename() == "test_cube_compressed.x") {
                EXPECT_EQ(x.result, -1);
                EXPECT_NE(Log().find("対応している xファイル形式はテキスト形式と非圧縮バイナリ形式のみです"),
                          std::string::npos);
            }
            if (path.filename() == "tiny.x" || path.filename() == "bend.x") {
                EXPECT_EQ(x.result, 0) << Log();
                // These two files are there for skinning and animation, so an empty result would
                // mean that objects had been skipped without notice.
                EXPECT_GT(x.model.skinWeightCount, 0);
                EXPECT_GT(x.model.keySetCount, 0);
            }
            if (path.filename() == "teapot.x" || path.filename() == "sphere0.x") {
                EXPECT_EQ(x.result, 0) << path << Log();
                EXPECT_GT(x.model.meshCount, 0);
            }
        }
        // tests/data: every X file but the compressed one.
        if (folder.corpus) {
            // A lower bound for the corpus folder, so more files can be added there. The other
            // folder is held to an exact number.
            EXPECT_GT(loaded, 15);
        } else {
            EXPECT_EQ(loaded, 4);
        }
    }
    // Each XLoad is destroyed at the end of its turn in the loop, so by now neither loaded nor
    // refused files may have left a block.
    EXPECT_EQ(LiveBlocks(), 0);
}

}  // namespace
