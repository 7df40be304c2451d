// The MQO reader over documents written here: materials, objects and their
// faces, frame space and parenting, mirroring, failures, the corpus.
#include <cmath>
#include <cstring>
#include <filesystem>

#include "tests/model/model_base_fixture.h"
#include "tests/model/model_test_util.h"

namespace {

using modeltest::FileImage;
using modeltest::ModelTest;

// Line ends as Metasequoia writes them.
std::string Crlf(const std::string& text) {
    // Puts a CR before each LF, so the documents here are written with plain \n. Text that already
    // has CR LF would end up with two CRs.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A document: the two header lines, then body.
std::string Mqo(const std::string& body) { return Crlf("Metasequoia Document\nFormat Text Ver 1.0\n\n" + body); }

// The MQO reader's form of a document.
struct MqoLoad : modeltest::FormLoad {
    // The base class runs the reader during construction, so result and model are ready to check
    // at once. The bytes go in as given: callers wrap a body in Mqo, unless the header itself is
    // under test. The name "test.mqo" is where the expected model name "test" comes from.
    explicit MqoLoad(const std::string& bytes) : FormLoad(bytes, MV1LoadMQOToReadModel, "test.mqo") {}
};

std::vector<std::uint32_t> Corners(const ReadModelFace& face) {
    // Takes exactly vertexCount indices, so comparing the result checks the corner count along
    // with the corners.
    return {face.positionIndex, face.positionIndex + face.vertexCount};
}

void ExpectVec(const Vec3& v, float x, float y, float z) {
    EXPECT_NEAR(v.x, x, 1e-5f);
    EXPECT_NEAR(v.y, y, 1e-5f);
    EXPECT_NEAR(v.z, z, 1e-5f);
}

void ExpectColor(const ColorF& c, float r, float g, float b, float a) {
    EXPECT_NEAR(c.r, r, 1e-6f);
    EXPECT_NEAR(c.g, g, 1e-6f);
    EXPECT_NEAR(c.b, b, 1e-6f);
    EXPECT_NEAR(c.a, a, 1e-6f);
}

const std::string kVertices = "\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 2\n\t\t1 1 0\n\t}\n";
// Built from kVertices, which therefore has to be defined first. The face has no M, so it falls to
// NoMaterial.
const std::string kTriangle = kVertices + "\tface 1 {\n\t\t3 V(0 1 2)\n\t}\n";

// ---------------------------------------------------------------- materials
TEST_F(ModelTest, WithoutMaterialChunkEveryFaceUsesNoMaterial) {
    // The Scene chunk holds nested braces and has to be passed over as a whole, or the Object
    // behind it would not be found.
    MqoLoad x(
        Mqo("Scene {\n\tpos 0 0 1500\n\tdirlights 1 {\n\t\tlight {\n\t\t}\n\t}\n}\n"
            "Object \"obj1\" {\n\tdepth 0\n\tvisible 15\n" +
            kTriangle + "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    const ReadModel& m = x.model;
    EXPECT_STREQ(m.filePath, "test.mqo");
    EXPECT_STREQ(m.name, "test");
    EXPECT_EQ(m.frameSmoothingAngles, 1);
    // NoMaterial is added behind the materials of the document: none here, so the count is 1.
    ASSERT_EQ(m.materialCount, 1);
    EXPECT_STREQ(m.firstMaterial->name, "NoMaterial");
    ExpectColor(m.firstMaterial->diffuse, 1, 1, 1, 1);
    ASSERT_EQ(m.frameCount, 1);
    ASSERT_EQ(m.meshCount, 1);
    ReadModelMesh* mesh = m.firstMesh;
    EXPECT_EQ(mesh->frame, m.firstFrame);
    EXPECT_EQ(m.firstFrame->visible, 1);
    ASSERT_EQ(mesh->materialCount, 1);
    EXPECT_EQ(mesh->materials[0], m.firstMaterial);
    ASSERT_EQ(mesh->positionCount, 3);
    ExpectVec(mesh->positions[1], 1, 0, -2);  // z turned over
    ASSERT_EQ(mesh->faceCount, 1);
    EXPECT_EQ(Corners(mesh->faces[0]), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(mesh->faces[0].materialIndex, 0);
    // No coordinates were given; every corner has a white colour of its own.
    EXPECT_EQ(mesh->uvs[0], nullptr);
    ASSERT_EQ(mesh->colorCount, 3);
    // Colours are stored per corner, so the third corner of the first face has colour 2.
    EXPECT_EQ(mesh->faces[0].colorIndex[2], 2u);
    ExpectColor(mesh->colors[2], 1, 1, 1, 1);
}

TEST_F(ModelTest, MaterialEntriesSetColoursAndTextures) {
    MqoLoad x(
        Mqo("Material 3 {\n"
            "\t\"red\" shader(3) uid2(7) col(1.000 0.000 0.000 1.000) dif(0.500) amb(0.250) emi(0.400) "
            "spc(0.300) power(5.00) tex(\"red.bmp\") bump(\"maps\\bump.bmp\")\n"
            "\t\"half\" col(0.2 0.4 0.6 0.5) aplane(\"alpha.bmp\") dif(1)\n"
            "\t\"unused\" tex(\"unused.bmp\")\n"
            "}\n"
            "Object \"obj\" {\n"
            "\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t}\n"
            "\tface 2 {\n\t\t3 V(0 1 2) M(0)\n\t\t3 V(0 2 1) M(1)\n\t}\n"
            "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    // Three entries and NoMaterial.
    ASSERT_EQ(x.model.materialCount, 4);
    ReadModelMaterial* red = x.Material("red");
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->index, 0);
    // dif scales the colour but not its alpha: red is 1.0 * 0.5, alpha stays 1.
    ExpectColor(red->diffuse, 0.5f, 0, 0, 1);
    // amb and spc give greys that ignore col, while emi is multiplied by it: 0.4 * (1, 0, 0). The
    // alpha of all three is 0.
    ExpectColor(red->ambient, 0.25f, 0.25f, 0.25f, 0);
    ExpectColor(red->emissive, 0.4f, 0, 0, 0);
    ExpectColor(red->specular, 0.3f, 0.3f, 0.3f, 0);
    // The power is not stored as written: 5.00 in the document arrives as 20.
    EXPECT_FLOAT_EQ(red->power, 20.0f);
    ASSERT_EQ(red->diffuseTextureCount, 1);
    EXPECT_STREQ(red->diffuseTextures[0]->name, "red.bmp");
    EXPECT_EQ(red->diffuseTextures[0]->bumpMap, 0);
    EXPECT_EQ(red->diffuseTextures[0]->alphaFilePath, nullptr);
    ASSERT_EQ(red->normalTextureCount, 1);
    EXPECT_STREQ(red->normalTextures[0]->name, "bump.bmp");  // the file name part
    EXPECT_EQ(red->normalTextures[0]->bumpMap, 1);
    EXPECT_FLOAT_EQ(red->normalTextures[0]->bumpScale, 0.1f);

    // aplane alone makes the diffuse layer; the alpha path is kept as written.
    ReadModelMaterial* half = x.Material("half");
    ExpectColor(half->diffuse, 0.2f, 0.4f, 0.6f, 0.5f);
    ASSERT_EQ(half->diffuseTextureCount, 1);
    EXPECT_STREQ(half->diffuseTextures[0]->alphaFilePath, "alpha.bmp");

    // A material that no face uses keeps its texture record but not the layer.
    ReadModelMaterial* unused = x.Material("unused");
    EXPECT_EQ(unused->diffuseTextureCount, 0);
    // Records for red.bmp, bump.bmp, the alpha-only layer of "half" and unused.bmp.
    EXPECT_EQ(x.model.textureCount, 4);
    EXPECT_STREQ(x.model.lastMaterial->name, "NoMaterial");
}

// ---------------------------------------------------------------- faces
TEST_F(ModelTest, FacesKeepTrianglesAndQuadranglesWithTheirAttributes) {
    MqoLoad x(
        Mqo("Material 2 {\n"
            "\t\"a\" col(1 1 1 1) dif(1)\n"
            "\t\"b\" col(1 0.5 0.25 1) dif(0.8)\n"
            "}\n"
            "Object \"obj\" {\n"
            "\tvertex 5 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t\t0 1 0\n\t\t2 2 0\n\t}\n"
            "\tface 5 {\n"
            "\t\t5 V(0 1 2 3 4) M(0)\n"
            "\t\t3 V(0 1 2) M(1) UV(0 0.5 1 0 1 1) COL(4278190335 4294967295 2147549183)\n"
            "\t\t2 V(0 1)\n"
            "\t\t4 V(0 1 2 3) M(0) UV(0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8) CRS(1 2 3 4)\n"
            "\t\t3 V(2 3 0)\n"
            "\t}\n"
            "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    // The dropped faces close up, so faces[0] is the second face written, faces[1] the fourth and
    // faces[2] the fifth.
    ReadModelMesh* mesh = x.model.firstMesh;
    // The 5 and the 2 corner faces are gone.
    ASSERT_EQ(mesh->faceCount, 3);
    EXPECT_EQ(Corners(mesh->faces[0]), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(Corners(mesh->faces[1]), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(Corners(mesh->faces[2]), (std::vector<std::uint32_t>{2, 3, 0}));

    // Slots in order of first use: a (by the dropped face), b, NoMaterial.
    ASSERT_EQ(mesh->materialCount, 3);
    EXPECT_STREQ(mesh->materials[0]->name, "a");
    EXPECT_STREQ(mesh->materials[1]->name, "b");
    EXPECT_STREQ(mesh->materials[2]->name, "NoMaterial");
    // materialIndex is a slot of this mesh's list, not the number in M(). The two agree here just
    // because a and b are first used in document order.
    EXPECT_EQ(mesh->faces[0].materialIndex, 1);
    EXPECT_EQ(mesh->faces[1].materialIndex, 0);
    EXPECT_EQ(mesh->faces[2].materialIndex, 2);

    // Coordinates: one per corner of the faces that give them.
    ASSERT_EQ(mesh->uvCount[0], 7);
    EXPECT_EQ(mesh->faces[0].uvIndex[0][1], 1u);
    EXPECT_FLOAT_EQ(mesh->uvs[0][1].u, 1.0f);
    EXPECT_FLOAT_EQ(mesh->uvs[0][0].v, 0.5f);
    // The triangle took coordinates 0 to 2, so the last corner of the quadrangle is 3 + 3 = 6.
    EXPECT_EQ(mesh->faces[1].uvIndex[0][3], 6u);
    EXPECT_FLOAT_EQ(mesh->uvs[0][6].u, 0.7f);
    EXPECT_FLOAT_EQ(mesh->uvs[0][6].v, 0.8f);

    // COL bytes are red, green, blue, alpha from the low end, times the diffuse colour.
    ASSERT_EQ(mesh->colorCount, 10);
    // Ten colours: 3 + 4 + 3, one for each corner of the faces kept.
    const ColorF* c = mesh->colors;
    ExpectColor(c[mesh->faces[0].colorIndex[0]], 0.8f, 0, 0, 1);                // 0xFF0000FF
    ExpectColor(c[mesh->faces[0].colorIndex[1]], 0.8f, 0.4f, 0.2f, 1);          // white
    // Red and green are 0xFF, blue is 0 and alpha 0x80; times the diffuse (0.8, 0.4, 0.2) that
    // leaves 0.8, 0.4, 0 and an alpha of 128 / 255.
    ExpectColor(c[mesh->faces[0].colorIndex[2]], 0.8f, 0.4f, 0, 128 / 255.0f);  // 0x8000FFFF
    // M without COL: the diffuse colour; neither: white.
    ExpectColor(c[mesh->faces[1].colorIndex[2]], 1, 1, 1, 1);
    ExpectColor(c[mesh->faces[2].colorIndex[0]], 1, 1, 1, 1);
}

TEST_F(ModelTest, ObjectWhoseOnlyMaterialIsClearIsLeftOut) {
    // Three ways to end up with or without a mesh: "ghost" uses just the clear material, "mixed"
    // uses it beside a solid one and is kept, and "empty" has neither vertices nor faces.
    MqoLoad x(
        Mqo("Material 2 {\n\t\"clear\" col(1 1 1 0) dif(1)\n\t\"solid\" col(1 1 1 1)\n}\n"
            "Object \"ghost\" {\n\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t}\n"
            "\tface 1 {\n\t\t3 V(0 1 2) M(0)\n\t}\n}\n"
            "Object \"mixed\" {\n\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t}\n"
            "\tface 2 {\n\t\t3 V(0 1 2) M(0)\n\t\t3 V(0 2 1) M(1)\n\t}\n}\n"
            "Object \"empty\" {\n\tvertex 0 {\n\t}\n\tvertexattr {\n\t\tuid {\n\t\t}\n\t}\n\tface 0 {\n\t}\n}\n"
            "Eof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    // The frames stay; only the meshes go.
    EXPECT_EQ(x.model.frameCount, 3);
    ASSERT_EQ(x.model.meshCount, 1);
    EXPECT_EQ(x.model.firstMesh->frame, x.Frame("mixed"));
    EXPECT_EQ(x.Frame("ghost")->meshCount, 0);
    EXPECT_EQ(x.Frame("empty")->meshCount, 0);
}

// ---------------------------------------------------------------- mirroring
TEST_F(ModelTest, MirrorOnXDoublesTheMeshJoinedOnThePlane) {
    // The mirrored vertices are appended as a second block, so the image of vertex i is i + 4, and
    // the image of face f is f + 2.
    MqoLoad x(
        Mqo("Object \"half\" {\n\tdepth 0\n\tmirror 1\n\tmirror_axis 1\n"
            "\tvertex 4 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t\t0 1 0\n\t}\n"
            "\tface 2 {\n\t\t3 V(0 1 2)\n\t\t4 V(0 1 2 3)\n\t}\n}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    ReadModelMesh* mesh = x.model.firstMesh;
    ASSERT_EQ(mesh->positionCount, 8);
    ExpectVec(mesh->positions[5], -1, 0, 0);
    ExpectVec(mesh->positions[6], -1, 1, 0);
    // A vertex on the plane still gets its copy in the second block; the mirrored faces just don't
    // refer to it.
    ExpectVec(mesh->positions[4], 0, 0, 0);  // x = 0 stays
    ASSERT_EQ(mesh->faceCount, 4);
    EXPECT_EQ(Corners(mesh->faces[0]), (std::vector<std::uint32_t>{0, 1, 2}));
    // Mirrored corners run the other way; vertices on the plane are shared.
    EXPECT_EQ(Corners(mesh->faces[2]), (std::vector<std::uint32_t>{0, 6, 5}));
    // The quadrangle is reversed as a whole: 3 2 1 0, with 2 and 1 replaced by 6 and 5, and 3 and
    // 0 shared. The triangle above keeps its first corner and swaps the other two instead.
    EXPECT_EQ(Corners(mesh->faces[3]), (std::vector<std::uint32_t>{3, 6, 5, 0}));
    // Mirrored corners reuse the colour of the corner they come from; after the reversal corner 0
    // stems from corner 3.
    EXPECT_EQ(mesh->faces[3].colorIndex[0], mesh->faces[1].colorIndex[3]);
}

TEST_F(ModelTest, MirrorOnTwoAxesMakesFourBlocks) {
    // Axis 3 combines X (1) and Y (2). The three vertices become four blocks: the original at 0, X
    // at 3, Y at 6 and XY at 9.
    MqoLoad x(
        Mqo("Object \"quarter\" {\n\tmirror 1\n\tmirror_axis 3\n"
            "\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t}\n"
            "\tface 1 {\n\t\t3 V(0 1 2)\n\t}\n}\n"
            "Object \"other\" {\n\tmirror 2\n\tmirror_axis 1\n" +
            kTriangle + "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    ReadModelMesh* mesh = x.model.firstMesh;
    ASSERT_EQ(mesh->positionCount, 12);
    ASSERT_EQ(mesh->faceCount, 4);
    // Blocks X, Y, XY: one and two axes turn the winding, both turn it back.
    EXPECT_EQ(Corners(mesh->faces[1]), (std::vector<std::uint32_t>{0, 5, 4}));
    ExpectVec(mesh->positions[4], -1, 0, 0);
    // (1, 0, 0) lies on the y plane: the Y block keeps the first copy.
    EXPECT_EQ(Corners(mesh->faces[2]), (std::vector<std::uint32_t>{0, 8, 1}));
    ExpectVec(mesh->positions[8], 1, -1, 0);
    // Only vertex 0 lies on both planes and is shared. Vertex 1 lies on the y plane alone, so the
    // XY block uses its own copy, 9 + 1 = 10.
    EXPECT_EQ(Corners(mesh->faces[3]), (std::vector<std::uint32_t>{0, 10, 11}));
    ExpectVec(mesh->positions[11], -1, -1, 0);
    // Mirror modes other than 1 change nothing.
    EXPECT_EQ(mesh->next->positionCount, 3);
}

// ---------------------------------------------------------------- frames
TEST_F(ModelTest, DepthMakesChildrenInTheirParentsSpace) {
    // Vertices in the document are in world space, while the form keeps them in the space of their
    // frame. The reader therefore has to undo the whole parent chain, which the child's turn under
    // a scaled parent puts to the test.
    MqoLoad x(
        Mqo("Object \"parent\" {\n\tdepth 0\n\tscale 2 2 2\n\ttranslation 1 2 3\n\tfacet 60\n\tvisible 0\n"
            "\tvertex 3 {\n\t\t1 2 3\n\t\t3 2 3\n\t\t1 4 3\n\t}\n\tface 1 {\n\t\t3 V(0 1 2)\n\t}\n}\n"
            "Object \"child\" {\n\tdepth 1\n\trotation 90 0 0\n\ttranslation 0 1 0\n"
            "\tvertex 2 {\n\t\t1 4 3\n\t\t1 4 2\n\t}\n\tface 1 {\n\t\t3 V(0 1 0)\n\t}\n}\n"
            "Object \"root\" {\n\tdepth 0\n" +
            kTriangle + "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    ReadModelFrame* parent = x.Frame("parent");
    ReadModelFrame* child = x.Frame("child");
    ReadModelFrame* root = x.Frame("root");
    // An object goes under the one before it with a smaller depth; "root" is back at depth 0 and
    // has no parent.
    EXPECT_EQ(child->parent, parent);
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(parent->visible, 0);
    // facet is given in degrees and kept in radians. An object without it, such as "root", gets
    // the default angle.
    EXPECT_NEAR(parent->smoothingAngle, 60.0f * 3.14159265f / 180.0f, 1e-6f);
    EXPECT_FLOAT_EQ(root->smoothingAngle, kReadModelFrameSmoothingAngle);

    // The parts went into the local matrix and are reset.
    EXPECT_FLOAT_EQ(parent->localMatrix.m[0][0], 2.0f);
    // The translation has its z turned over just as the vertices have.
    EXPECT_FLOAT_EQ(parent->localMatrix.m[3][2], -3.0f);
    // If the parts kept their values beside the matrix, the same transform would be held twice.
    ExpectVec(parent->scale, 1, 1, 1);
    ExpectVec(parent->translation, 0, 0, 0);
    ExpectVec(child->rotation, 0, 0, 0);
    // Heading 90 turns about Y by -90 degrees.
    const Mat4 expected = Mat4RotateY(-3.14159265f / 2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(child->localMatrix.m[r][c], expected.m[r][c], 1e-6f);
    }
    // The child's translation is in its parent's space and stays 1 here; the parent's scale makes
    // it 2 in the world, which puts the child at y = 2 + 2 * 1 = 4.
    EXPECT_FLOAT_EQ(child->localMatrix.m[3][1], 1.0f);

    // World (1, 2, -3) of the parent is its origin; (3, 2, -3) one unit along x.
    ReadModelMesh* pm = parent->firstMesh;
    ExpectVec(pm->positions[0], 0, 0, 0);
    // Two world units from the origin, halved by the parent's scale of 2.
    ExpectVec(pm->positions[1], 1, 0, 0);
    // The child's origin is at world (1, 4, -3); world (1, 4, -2) is half a
    // unit along its x: the turn maps x to z and the parent doubles it.
    ReadModelMesh* cm = child->firstMesh;
    ExpectVec(cm->positions[0], 0, 0, 0);
    ExpectVec(cm->positions[1], 0.5f, 0, 0);
    // With row vectors the child's matrix is applied first and then the parent's. The result is
    // the vertex as written, (1, 4, 2), with z turned over.
    Vec3 world = TransformPoint(TransformPoint(cm->positions[1], child->localMatrix), parent->localMatrix);
    ExpectVec(world, 1, 4, -2);
}

TEST_F(ModelTest, WordsCarryTheirDigits) {
    // "mirror1" and "face2" are words of their own, not mirror or face.
    MqoLoad x(Mqo("Object \"obj\" {\n\tmirror1 1\n\tmirror_axis 1\n\tface2 1 {\n\t\t3 V(0 0 0)\n\t}\n" + kTriangle +
                  "}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    // Taking "mirror1" for mirror would double the vertices to 6. Taking "face2" for face would
    // fail, as it stands before the vertices it refers to.
    EXPECT_EQ(x.model.firstMesh->positionCount, 3);
    EXPECT_EQ(x.model.firstMesh->faceCount, 1);
}

TEST_F(ModelTest, ShiftJisNamesAreTakenWhole) {
    // The second bytes of these names are '{' and '}': the Object chunk is
    // passed over in the material pass, and the names must not end early.
    const std::string objectName = "\x83\x7B\x83\x7D";
    // Material follows Object here, so the reader has to get past the object's name and braces to
    // find it. Counting braces byte by byte would go wrong on the 0x7B and 0x7D inside the names.
    MqoLoad x(Mqo("Object \"" + objectName + "\" {\n" + kTriangle + "}\n" +
                  "Material 1 {\n\t\"\x83\x7D\" col(1 0 0 1) dif(1)\n}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    ASSERT_NE(x.Frame(objectName), nullptr);
    ASSERT_EQ(x.model.materialCount, 2);
    EXPECT_STREQ(x.model.firstMaterial->name, "\x83\x7D");
}

// ---------------------------------------------------------------- failures
TEST_F(ModelTest, OtherDataIsNotAnMqoDocument) {
    // Another format, a header cut short and empty data. They are refused without a log line,
    // which leaves the data to the other readers.
    for (const std::string& bytes :
         {std::string("xof 0303txt 0032\n"), std::string("Metasequoia Docu"), std::string()}) {
        MqoLoad x(bytes);
        EXPECT_EQ(x.result, -1);
        EXPECT_TRUE(LogLines().empty()) << Log();
    }
    // The header with LF or CR line ends is refused with a word about them.
    for (const std::string& bytes :
         {std::string("Metasequoia Document\nFormat"), std::string("Metasequoia Document\r")}) {
        // Starts the log anew for each document, as the comparison below expects exactly one line.
        OpenLogFile();
        MqoLoad x(bytes);
        EXPECT_EQ(x.result, -1);
        EXPECT_EQ(
            LogLines(),
            (std::vector<std::string>{"MQO Load Error : ヘッダ Metasequoia Document の行末が CR LF ではありません"}));
    }
}

struct BadCase {
    // Goes through Mqo, which adds a valid header and the line ends, so that the failure comes
    // from the body.
    const char* body;
    const char* line;  // expected in the log
};

TEST_F(ModelTest, BrokenDocumentsFailWithTheirLine) {
    // Ordered roughly as a document is read: materials, chunks passed over, objects, vertices,
    // faces, then indexes. Counts are judged before their entries: "vertex 99999" with one entry
    // reports the count, while "vertex 3" with one entry gets as far as the missing brace. Vertex
    // indexes are unsigned, so -1 is reported as 4294967295. M(1) with one material is refused
    // although NoMaterial is added behind it.
    const BadCase cases[] = {
        {"Material -1 {\n}\n", "マテリアルの数( -1 )が不正です"},
        {"Material 1\n\"a\"\n}\n", "Material 数の後に { がありません"},
        {"Material 2 {\n\t\"a\" col(1 1 1 1)\n}\n", "No.1 の Material 名の取得に失敗しました"},
        {"Material 1 {\n\t\"a\" col 1 1 1 1\n}\n", "No.0 の Material の col の後に ( がありませんでした"},
        {"Material 1 {\n\t\"a\" dif(0.5 0.5)\n}\n", "No.0 の Material の dif の数値の後に ) がありませんでした"},
        {"Material 1 {\n\t\"a\" tex(red.bmp)\n}\n", "No.0 の tex の文字列読み込みに失敗しました"},
        {"Material 1 {\n\t\"a\" 12\n}\n", "No.0 の Material の読み込み中にエラーが発生しました"},
        {"Material 1 {\n\t\"a\"\n\t\"b\"\n}\n", "Material チャンクの終端に } がありません"},
        {"Material 1 {\n\t\"a\n}\n", "No.0 の Material 名の取得に失敗しました"},
        {"#\n", "予期せぬ EOF です"},
        // Documents cut short inside (or before) a chunk that is not read.
        {"Thumbnail 128 128 24 rgb raw {\n\t000000ffffff\n", "予期せぬ EOF です"},
        {"Scene {\n\tpos 0 0 1500\n\tdirlights 1 {\n\t}\n", "予期せぬ EOF です"},
        {"Scene\n", "予期せぬ EOF です"},
        {"Material 0 {\n}\nBackImage {\n", "予期せぬ EOF です"},
        {"Object obj {\n}\n", "Object チャンクの名前の取得に失敗しました"},
        {"Object \"obj\"\n", "Object チャンク名の後に { がありません"},
        {"Object \"obj\" {\n\tvertex 3 {\n\t\t0 0 0\n\t}\n}\n", "Object obj チャンクの vertex の終端に } がありません"},
        {"Object \"obj\" {\n\tvertex 99999 {\n\t\t0 0 0\n\t}\n}\n",
         "Object obj チャンクの vertex の数( 99999 )が不正です"},
        {"Object \"obj\" {\n\tvertex 1 \n\t\t0 0 0\n\t}\n}\n", "Object obj チャンクの vertex 後に { がありません"},
        {"Object \"obj\" {\n\tvertex 1 {\n\t\t0 0 0\n\t\t1 1 1\n\t}\n}\n",
         "Object obj チャンクの vertex の終端に } がありません"},
        {"Object \"obj\" {\n\tface x {\n\t}\n}\n", "Object obj チャンクの face の数の取得に失敗しました"},
        {"Object \"obj\" {\n\tface 500 {\n\t\t3 V(0 1 2)\n\t}\n}\n",
         "Object obj チャンクの face の数( 500 )が不正です"},
        {"Object \"obj\" {\n\tface 1 \n\t}\n}\n", "Object obj チャンクの face 後に { がありません"},
        {"Object \"obj\" {\n\tface 2 {\n\t\t3 V(0 1 2)\n\t}\n}\n",
         "Object obj チャンクの face の頂点数の取得に失敗しました"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 (0 1 2)\n\t}\n}\n",
         "Object obj チャンクの face の頂点数の数の後に V がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V 0 1 2)\n\t}\n}\n", "Object obj チャンクの face の V の ( がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 x 2)\n\t}\n}\n",
         "Object obj チャンクの face の 1番目の V の頂点インデックスが不正です"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2 3)\n\t}\n}\n",
         "Object obj チャンクの face の V の ) がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) M 0)\n\t}\n}\n",
         "Object obj チャンクの face の M の ( がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) M(0\n\t}\n}\n",
         "Object obj チャンクの face の M の ) がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) UV 0)\n\t}\n}\n",
         "Object obj チャンクの face の UV の ( がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) UV(0 0 1 1)\n\t}\n}\n",
         "Object obj チャンクの face の UV の ) がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) COL 0)\n\t}\n}\n",
         "Object obj チャンクの face の COL の ( がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) COL(1 2)\n\t}\n}\n",
         "Object obj チャンクの face の COL の ) がありません"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2)\n\t\t3 V(0 1 2)\n}\n",
         "Object obj チャンクの face の終端に } がありません"},
        {"Object \"obj\" {\n\tscale 1 1\n}\n", "Object obj チャンクの解析中にエラーが発生しました"},
        {"Object \"obj\" {\n\tvisible 15\n", "Object obj チャンクの解析中にエラーが発生しました"},
        {"Object \"obj\" {\n\tvertexattr {\n\t\tuid {\n\t}\n", "Object obj チャンクの解析中にエラーが発生しました"},
        {"Object \"obj\" {\n\t@\n}\n", "Object obj チャンクの解析中にエラーが発生しました"},
        {"Material 0 {\n}\nObject \"obj\" {\n}\n#\n", "チャンク解析中に文字列解析エラーが発生しました"},
        // Indexes beyond what the file holds.
        {"Material 1 {\n\t\"a\"\n}\nObject \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2) M(1)\n\t}\n}\n",
         "Object obj チャンクの face のマテリアル番号( 1 )が不正です"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(-1 0 1)\n\t}\n}\n",
         "Object obj チャンクの face の頂点インデックス( 4294967295 )が頂点の数( 0 )を超えています"},
        {"Object \"obj\" {\n\tface 1 {\n\t\t3 V(0 1 2)\n\t}\n}\n",
         "Object obj チャンクの face の頂点インデックス( 0 )が頂点の数( 0 )を超えています"},
    };
    for (const BadCase& c : cases) {
        OpenLogFile();
        {
            // The inner scope ends the load's lifetime before LiveBlocks is read, so the count
            // covers what the broken load left behind.
            MqoLoad x(Mqo(c.body));
            EXPECT_EQ(x.result, -1) << c.body;
        }
        // Looks for the line anywhere in the log, so further lines around it are allowed.
        EXPECT_NE(Log().find(std::string("MQO Load Error : ") + c.line), std::string::npos) << c.body << "\n" << Log();
        EXPECT_EQ(LiveBlocks(), 0) << c.body;
    }
}

TEST_F(ModelTest, FaceBeyondItsVerticesIsRefused) {
    // Index 3 with three vertices is the first one out of range, the edge that the table above,
    // with its count of 0, does not reach.
    MqoLoad x(
        Mqo("Object \"obj\" {\n\tvertex 3 {\n\t\t0 0 0\n\t\t1 0 0\n\t\t1 1 0\n\t}\n"
            "\tface 1 {\n\t\t3 V(0 1 3)\n\t}\n}\nEof\n"));
    EXPECT_EQ(x.result, -1);
    EXPECT_NE(
        Log().find("MQO Load Error : Object obj チャンクの face の頂点インデックス( 3 )が頂点の数( 3 )を超えています"),
        std::string::npos)
        << Log();
}

TEST_F(ModelTest, LongFacesGrowTheIndexListsAndAreDropped) {
    std::string corners;
    // Forty corners running 0 1 2 0 1 2 and so on, all of them valid vertices, so the face is
    // dropped for its length and not refused for its indexes.
    for (int i = 0; i < 40; ++i) corners += (i ? " " : "") + std::to_string(i % 3);
    // UV takes two numbers per corner, hence the list written twice, 80 numbers in all.
    MqoLoad x(Mqo("Object \"obj\" {\n" + kVertices + "\tface 2 {\n\t\t40 V(" + corners + ") UV(" + corners + " " +
                  corners + ") COL(" + corners + ")\n\t\t3 V(2 1 0)\n\t}\n}\nEof\n"));
    ASSERT_EQ(x.result, 0) << Log();
    ReadModelMesh* mesh = x.model.firstMesh;
    // The lists grow even though the long face is dropped: its corners must be read to the end
    // before the next face can be found.
    EXPECT_GE(mesh->faceIndexCapacity, 40);
    ASSERT_EQ(mesh->faceCount, 1);
    EXPECT_EQ(Corners(mesh->faces[0]), (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(mesh->uvs[0], nullptr);  // the dropped face's coordinates are not kept
    // Just the three corners of the triangle that stays.
    EXPECT_EQ(mesh->colorCount, 3);
}

// ---------------------------------------------------------------- conversion and the load entry
class MqoConvertTest : public mcore::ModelCoreTest {};

TEST_F(MqoConvertTest, LoadModelOffersTheFileToTheMqoReader) {
    krtest::WriteFileBytes(dir() + "/cube.mqo",
                           Mqo("Material 1 {\n\t\"m\" col(1 0 0 1) dif(1)\n}\n"
                               "Object \"box\" {\n\tdepth 0\n\ttranslation 0 0 5\n\tmirror 1\n\tmirror_axis 1\n"
                               "\tvertex 4 {\n\t\t0 0 5\n\t\t1 0 5\n\t\t1 1 5\n\t\t0 1 5\n\t}\n"
                               "\tface 1 {\n\t\t4 V(0 1 2 3) M(0) UV(0 0 1 0 1 1 0 1)\n\t}\n}\nEof\n"));
    // Goes through the general entry, which picks the reader itself, instead of calling the MQO
    // reader directly.
    int base = MV1LoadModelBaseFromFile("cube.mqo");
    ASSERT_GE(base, 0) << Log();
    MV1ModelBase* b = MV1GetModelBase(base);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, "cube");
    EXPECT_EQ(b->frameCount, 1);
    // "m" and the added NoMaterial.
    EXPECT_EQ(b->materialCount, 2);
    EXPECT_EQ(b->triangleCount, 4);  // two mirrored quadrangles
    // The translation 0 0 5 with its z turned over.
    EXPECT_FLOAT_EQ(b->frames[0].localMatrix.m[3][2], -5.0f);
    // Set although the object has no facet line: the MQO form carries smoothing angles per frame,
    // and the default counts as one.
    EXPECT_EQ(b->frames[0].smoothingAngleSet, 1);
    EXPECT_EQ(MV1DeleteModelBase(base), 0);
}

// A file that no reader takes ends with a line naming it and the formats
// tried, after the readers' own lines; an MQO document with LF line ends
// says so as well.
TEST_F(MqoConvertTest, FileNoReaderTakesIsNamedWithTheFormatsTried) {
    const struct {
        const char* file;
        // A std::string because the noise holds a zero byte; it is built with its length of 8, as
        // a plain literal would end after three bytes.
        std::string bytes;
        const char* readerLine;  // null: none expected
    } cases[] = {
        {"notes.txt", "just some text\n", nullptr},
        {"noise.bin", std::string("\x93\x01\xfe\x00\x7f\x42\x99\x10", 8), nullptr},
        {"lf.mqo", "Metasequoia Document\nFormat Text Ver 1.0\n\nEof\n",
         "MQO Load Error : ヘッダ Metasequoia Document の行末が CR LF ではありません"},
    };
    for (const auto& c : cases) {
        OpenLogFile();
        krtest::WriteFileBytes(dir() + "/" + c.file, c.bytes);
        EXPECT_EQ(MV1LoadModelBaseFromFile(c.file), -1) << c.file;
        std::vector<std::string> lines = LogLines();
        ASSERT_FALSE(lines.empty()) << c.file;
        // The summary has to come last, after whatever the single readers had to say.
        EXPECT_EQ(lines.back(), std::string("モデルファイル ") + c.file +
                                    " はどの形式でも読み込めませんでした( 試した形式 : MV1 MQO X PMD VMD )")
            << c.file;
        const std::string log = Log();
        // Data that is no MQO document must not leave any MQO error in the log, even though the
        // MQO reader was tried.
        if (c.readerLine != nullptr) EXPECT_NE(log.find(c.readerLine), std::string::npos) << log;
        else EXPECT_EQ(log.find("MQO Load Error"), std::string::npos) << log;
    }
}

std::vector<std::filesystem::path> RealMqoFiles() {
    std::vector<std::filesystem::path> files;
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders())
        for (const std::string& path : krtest::FilesUnder(folder.root, "mqo", {".mqo"})) files.push_back(path);
    return files;
}

TEST_F(MqoConvertTest, RealFilesLoadAndConvertOrFailWithALogLine) {
    std::vector<std::filesystem::path> files = RealMqoFiles();
    // Without corpus files the test fails here instead of passing with nothing checked.
    ASSERT_FALSE(files.empty());
    int converted = 0;
    for (const auto& path : files) {
        OpenLogFile();
        std::string bytes = krtest::ReadFileBytes(path.string());
        // 20 letters and blanks plus CR LF make 22 bytes. A shorter file compares unequal and
        // counts as no MQO document.
        bool isMqo = bytes.compare(0, 22, "Metasequoia Document\r\n") == 0;
        FileImage image(bytes);
        ReadModel model{};
        int result = MV1LoadMQOToReadModel(&image.info, &model);
        if (result < 0) {
            // Recognised documents say why; others are left to the next reader.
            const bool otherLineEnds = !isMqo && bytes.compare(0, 21, "Metasequoia Document\n") == 0;
            if (isMqo || otherLineEnds) EXPECT_FALSE(LogLines().empty()) << path;
            else EXPECT_TRUE(LogLines().empty()) << path << Log();
            continue;
        }
        // A load may succeed only on the exact header with CR LF.
        ASSERT_TRUE(isMqo) << path;
        for (ReadModelMesh* mesh = model.firstMesh; mesh != nullptr; mesh = mesh->next) {
            // Faces without M take NoMaterial, so a mesh that was kept has at least one slot.
            ASSERT_GE(mesh->materialCount, 1) << path;
            for (int f = 0; f < mesh->faceCount; ++f) {
                const ReadModelFace& face = mesh->faces[f];
                ASSERT_TRUE(face.vertexCount == 3 || face.vertexCount == 4) << path;
                // The conversion uses these indexes to reach into the mesh's arrays, so each one
                // has to be below its count.
                ASSERT_LT(face.materialIndex, mesh->materialCount) << path;
                for (int c = 0; c < face.vertexCount; ++c) {
                    ASSERT_LT(face.positionIndex[c], static_cast<std::uint32_t>(mesh->positionCount)) << path;
                    ASSERT_LT(face.colorIndex[c], static_cast<std::uint32_t>(mesh->colorCount)) << path;
                    // The array is null when no kept face gives coordinates. Once one does, the
                    // faces without UV are held to a valid index as well.
                    if (mesh->uvs[0] != nullptr) {
                        ASSERT_LT(face.uvIndex[0][c], static_cast<std::uint32_t>(mesh->uvCount[0])) << path;
                    }
                }
            }
        }
        if (path.filename() == "mirror.mqo") {
            // Six faces of half a box and their mirror images across X.
            int faces = 0;
            for (ReadModelMesh* mesh = model.firstMesh; mesh != nullptr; mesh = mesh->next) faces += mesh->faceCount;
            EXPECT_EQ(faces, 12);
            EXPECT_EQ(model.frameCount, 1);
        }
        if (path.filename() == "test.mqo") {
            // Four objects, the first named in Shift-JIS, over four materials.
            EXPECT_EQ(model.frameCount, 4);
            // The four materials and NoMaterial.
            EXPECT_EQ(model.materialCount, 5);
            EXPECT_STREQ(model.firstFrame->name, "\x82\xC5\x82\xA9\x82\xA2\x82\xD9\x82\xA4") << path;
        }
        int base = ReadModelToModelBase(&model, image.info.directory, nullptr);
        // Ends the form before the result is looked at, so it is released whether or not the
        // conversion worked; the base is then deleted on its own.
        TerminateReadModel(&model);
        // A real file may fail to convert, but not silently.
        if (base < 0) {
            EXPECT_FALSE(LogLines().empty()) << path;
            continue;
        }
        ++converted;
        EXPECT_EQ(MV1DeleteModelBase(base), 0);
    }
    // Failures with a log line are accepted above, so without this a run in which no file
    // converted would pass.
    EXPECT_GT(converted, 0);
}

}  // namespace
