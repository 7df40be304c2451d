// Conversion of ReadModel forms into model bases.
#include "tests/model/model_base_fixture.h"

namespace {

using mcore::ModelCoreTest;

std::vector<std::vector<unsigned>> Triangles(const ReadModelMesh* mesh) {
    std::vector<std::vector<unsigned>> out;
    for (int f = 0; f < mesh->faceCount; ++f) {
        const ReadModelFace& face = mesh->faces[f];
        out.push_back({face.positionIndex[0], face.positionIndex[1], face.positionIndex[2]});
    }
    return out;
}

TEST_F(ModelCoreTest, PolygonsSplitIntoZigZagStrips) {
    struct Case {
        int corners;
        std::vector<std::vector<unsigned>> expected;
    };
    const Case cases[] = {
        {3, {{0, 1, 2}}},
        {4, {{0, 1, 3}, {3, 1, 2}}},
        {5, {{0, 1, 4}, {4, 1, 2}, {4, 2, 3}}},
        {6, {{0, 1, 5}, {5, 1, 2}, {5, 2, 4}, {4, 2, 3}}},
    };
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
    for (const Case& c : cases) {
        std::vector<Vec3> ring;
        std::vector<int> poly;
        for (int i = 0; i < c.corners; ++i) {
            ring.push_back(Vec3{std::cos(i * 1.0f), std::sin(i * 1.0f), 0});
            poly.push_back(i);
        }
        ReadModelMesh* mesh = AddMesh(frame, ring, {poly});
        mesh->faces[0].materialIndex = 0;
        ASSERT_EQ(MV1TriangulateMesh(&rm, mesh), 0);
        EXPECT_EQ(Triangles(mesh), c.expected) << c.corners << " corners";
        for (int f = 0; f < mesh->faceCount; ++f) EXPECT_EQ(mesh->faces[f].vertexCount, 3);
    }
}

// A form without a name or path still gets the base's empty texts, and they
// fit in the string area that was reserved for them.
TEST_F(ModelCoreTest, UnnamedFormFitsItsStringArea) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
    AddMesh(frame, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    rm.name = nullptr;
    rm.filePath = nullptr;
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    EXPECT_STREQ(base->name, "");
    EXPECT_STREQ(base->filePath, "");
    EXPECT_LE(base->stringAreaUsed, base->stringAreaSize);
    EXPECT_STREQ(base->frames[0].name, "f");
    MV1DeleteModelBase(h);
}

TEST_F(ModelCoreTest, CubeNormalsFollowTheSmoothingAngle) {
    struct Case {
        float angle;  // 0: the default of the model system
        int normals;
    };
    for (Case c : {Case{0.0f, 24}, Case{91.0f * 3.14159265f / 180.0f, 8}}) {
        ReadModel form{};
        InitReadModel(&form);
        std::swap(form, rm);
        ReadModelFrame* frame = ReadModelAddFrame(&rm, "cube", nullptr);
        if (c.angle != 0.0f) {
            rm.frameSmoothingAngles = 1;
            frame->smoothingAngle = c.angle;
        }
        ReadModelMesh* mesh = AddMesh(frame, mcore::CubePositions(), mcore::CubeQuads());
        ASSERT_EQ(MV1TriangulateMesh(&rm, mesh), 0);
        if (c.angle == 0.0f) frame->smoothingAngle = kMV1DefaultSmoothingAngle;
        ASSERT_EQ(MV1GenerateNormals(&rm, mesh), 0);
        EXPECT_EQ(mesh->normalCount, c.normals);
        for (int t = 0; t < mesh->faceCount; ++t) {
            for (int k = 0; k < 3; ++k) {
                const Vec3& n = mesh->normals[mesh->faces[t].normalIndex[k]];
                const Vec3& p = mesh->positions[mesh->faces[t].positionIndex[k]];
                EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
                if (c.normals == 24) {
                    // Every corner keeps its face's normal.
                    const Vec3& fn = mesh->faces[t].faceNormal;
                    EXPECT_NEAR(n.x * fn.x + n.y * fn.y + n.z * fn.z, 1.0f, 1e-5f);
                } else {
                    // One outward normal per cube corner.
                    EXPECT_GT(n.x * p.x, 0.0f);
                    EXPECT_GT(n.y * p.y, 0.0f);
                    EXPECT_GT(n.z * p.z, 0.0f);
                }
            }
        }
        TerminateReadModel(&rm);
        std::swap(form, rm);
    }
}

TEST_F(ModelCoreTest, SmoothedCubeCornerCountsEachTouchingTriangle) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "cube", nullptr);
    rm.frameSmoothingAngles = 1;
    frame->smoothingAngle = 1.6f;
    ReadModelMesh* mesh = AddMesh(frame, mcore::CubePositions(), mcore::CubeQuads());
    ASSERT_EQ(MV1TriangulateMesh(&rm, mesh), 0);
    ASSERT_EQ(MV1GenerateNormals(&rm, mesh), 0);
    // Corner 0 (-1,-1,-1): face -z touches it with one triangle (0,1,3), face
    // -x with both (4,5,0) and (0,5,1)... computed from the triangles.
    Vec3 sum{0, 0, 0};
    for (int t = 0; t < mesh->faceCount; ++t)
        for (int k = 0; k < 3; ++k)
            if (mesh->faces[t].positionIndex[k] == 0) {
                sum.x += mesh->faces[t].faceNormal.x;
                sum.y += mesh->faces[t].faceNormal.y;
                sum.z += mesh->faces[t].faceNormal.z;
            }
    Vec3 expected = Vec3Normalize(sum);
    for (int t = 0; t < mesh->faceCount; ++t)
        for (int k = 0; k < 3; ++k)
            if (mesh->faces[t].positionIndex[k] == 0) {
                const Vec3& n = mesh->normals[mesh->faces[t].normalIndex[k]];
                EXPECT_NEAR(n.x, expected.x, 1e-5f);
                EXPECT_NEAR(n.y, expected.y, 1e-5f);
                EXPECT_NEAR(n.z, expected.z, 1e-5f);
            }
}

TEST_F(ModelCoreTest, NeighboursOfOppositeWindingAreNeverSmoothed) {
    // Two triangles folded along the edge 0-1 at 90 degrees, smoothing up to 180.
    const std::vector<Vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    struct Case {
        std::vector<int> second;
        int normals;
    };
    for (Case c : {Case{{1, 0, 3}, 4}, Case{{0, 1, 3}, 6}}) {
        ReadModel form{};
        InitReadModel(&form);
        std::swap(form, rm);
        ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
        rm.frameSmoothingAngles = 1;
        frame->smoothingAngle = 3.1415927f;
        ReadModelMesh* mesh = AddMesh(frame, positions, {{0, 1, 2}, c.second});
        ASSERT_EQ(MV1GenerateNormals(&rm, mesh), 0);
        EXPECT_EQ(mesh->normalCount, c.normals);
        TerminateReadModel(&rm);
        std::swap(form, rm);
    }
}

TEST_F(ModelCoreTest, AcrossAnEdgeOfSeveralTrianglesTheFanTakesTheOneAtTheSmallestAngle) {
    // Triangle 0 lies in z = 0; triangles 1 and 2 share its edge 0-1, wound
    // the other way. Seen in triangle 0's plane from the edge, vertex 4
    // (45 degrees) comes before vertex 3 (63 degrees), so at vertex 0 the fan
    // joins triangles 0 and 2 and leaves triangle 1 alone.
    const std::vector<Vec3> positions = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, -0.2f}, {0.5f, -0.5f, -1}};
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "pages", nullptr);
    rm.frameSmoothingAngles = 1;
    frame->smoothingAngle = 3.1f;
    ReadModelMesh* mesh = AddMesh(frame, positions, {{0, 1, 2}, {1, 0, 3}, {1, 0, 4}});
    ASSERT_EQ(MV1GenerateNormals(&rm, mesh), 0);
    auto atVertex0 = [&](int t) {
        for (int k = 0; k < 3; ++k)
            if (mesh->faces[t].positionIndex[k] == 0) return mesh->faces[t].normalIndex[k];
        return ~0u;
    };
    EXPECT_EQ(atVertex0(0), atVertex0(2));
    EXPECT_NE(atVertex0(0), atVertex0(1));
    const Vec3& a = mesh->faces[0].faceNormal;
    const Vec3& c = mesh->faces[2].faceNormal;
    const Vec3 expected = Vec3Normalize(Vec3{a.x + c.x, a.y + c.y, a.z + c.z});
    const Vec3& n = mesh->normals[atVertex0(0)];
    EXPECT_NEAR(n.x, expected.x, 1e-5f);
    EXPECT_NEAR(n.y, expected.y, 1e-5f);
    EXPECT_NEAR(n.z, expected.z, 1e-5f);
}

TEST_F(ModelCoreTest, QuadBecomesOneMeshWithSharedVertices) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "root", nullptr);
    ReadModelMaterial* mat = ReadModelAddMaterial(&rm, "m");
    mat->diffuse = ColorF{1.0f, 0.5f, 0.0f, 0.5f};
    ReadModelMesh* mesh = AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 1, 2, 3}});
    mesh->materialCount = 1;
    mesh->materials[0] = mat;
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    EXPECT_EQ(h & 0x78000000, 0x08000000);
    MV1ModelBase* base = MV1GetModelBase(h);
    ASSERT_NE(base, nullptr);
    ASSERT_EQ(base->meshCount, 1);
    const MV1MeshBase& m = base->meshes[0];
    EXPECT_EQ(m.triangleCount, 2);
    EXPECT_EQ(m.vertexCount, 4);  // the two corners of the diagonal are shared
    EXPECT_EQ(m.translucentVertices, 1);
    ASSERT_EQ(m.triangleListCount, 1);
    const MV1TriangleListBase& l = m.triangleLists[0];
    EXPECT_EQ(l.type, 0);
    EXPECT_EQ(l.vertexSize, 32);
    EXPECT_EQ(l.indexCount, 6);
    EXPECT_EQ(l.vertexCount, 4);
    const auto* v = reinterpret_cast<const MV1MeshVertex*>(m.vertices);
    EXPECT_EQ(v->diffuse[0], 0);    // blue
    EXPECT_EQ(v->diffuse[1], 127);  // green: integer part of 0.5 * 255
    EXPECT_EQ(v->diffuse[2], 255);  // red
    EXPECT_EQ(v->diffuse[3], 127);
    EXPECT_EQ(base->frames[0].normalCount, 4);  // flat quad: one normal per corner
    // The vertex data lives in its own block.
    auto* data = static_cast<std::uint8_t*>(base->vertexData);
    EXPECT_GE(l.vertexData, data);
    EXPECT_LT(l.vertexData, data + base->vertexDataSize);
    EXPECT_EQ(MV1DeleteModelBase(h), 0);
    EXPECT_EQ(MV1GetModelBase(h), nullptr);
}

TEST_F(ModelCoreTest, SkinWeightWithoutFrameFails) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "Body", nullptr);
    ReadModelMesh* mesh = AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    AddWeights(mesh, -1, {{0, 1.0f}});
    EXPECT_EQ(Convert(), -1);
    EXPECT_NE(Log().find("Read Model Convert Error : フレーム Body "
                         "のスキニングメッシュのスキンウエイト情報で一致するノードの無いリンク情報がありました"),
              std::string::npos)
        << Log();
    EXPECT_EQ(g_MV1.bases.count, 0);
}

TEST_F(ModelCoreTest, BadFaceIndexFailsWithoutReadingPastThePositions) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
    AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 7}});
    EXPECT_EQ(Convert(), -1);
    EXPECT_EQ(g_MV1.bases.count, 0);
}

// Triangles whose corners carry 8 bones each: type 2, one palette of up to 54.
TEST_F(ModelCoreTest, EightBoneTrianglesFillPalettesOfFiftyFour) {
    std::vector<ReadModelFrame*> bones;
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    for (int b = 0; b < 72; ++b) bones.push_back(ReadModelAddFrame(&rm, "bone", root));
    std::vector<Vec3> positions;
    std::vector<std::vector<int>> tris;
    for (int t = 0; t < 3; ++t) {
        for (int c = 0; c < 3; ++c) positions.push_back(Vec3{float(t), float(c), float(c == 2)});
        tris.push_back({t * 3, t * 3 + 1, t * 3 + 2});
    }
    ReadModelMesh* mesh = AddMesh(root, positions, tris);
    // Position p gets bones 8p .. 8p+7 (72 bones for 9 positions).
    for (int b = 0; b < 72; ++b) AddWeights(mesh, bones[b]->index, {{b / 8, 0.125f}});
    const int bone5 = bones[5]->index;
    int h = Convert();  // the form and its frames are gone from here on
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    const MV1MeshBase& m = base->meshes[0];
    ASSERT_EQ(m.triangleListCount, 2);
    EXPECT_EQ(m.triangleLists[0].type, 2);
    EXPECT_EQ(m.triangleLists[0].vertexSize, 64);
    // Two triangles of 24 bones, plus the 6 bones of the third that were
    // appended before the palette ran full: they stay.
    EXPECT_EQ(m.triangleLists[0].paletteCount, 54);
    EXPECT_EQ(m.triangleLists[0].indexCount, 6);
    EXPECT_EQ(m.triangleLists[1].paletteCount, 24);
    EXPECT_EQ(m.triangleLists[1].bonePalette[24], -1);
    EXPECT_EQ(base->frames[0].maxBoneWeights, 8);
    EXPECT_EQ(base->frames[0].positionStride, 76);
    EXPECT_EQ(base->skinBoneCount, 72);
    // Every bone frame knows its one skin bone.
    EXPECT_EQ(base->frames[bone5].useSkinBoneCount, 1);
    // A vertex's palette places name its own bones.
    const auto* v = reinterpret_cast<const MV1ListVertexSkin8*>(m.triangleLists[1].vertexData);
    EXPECT_FLOAT_EQ(v->weight[0], 0.125f);
    EXPECT_FLOAT_EQ(v->weight[7], 0.125f);
    MV1DeleteModelBase(h);
}

TEST_F(ModelCoreTest, SkinBonesOfOneFrameAndOffsetMerge) {
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
    ReadModelMesh* a = AddMesh(root, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelMesh* b = AddMesh(root, {{0, 0, 1}, {0, 1, 1}, {1, 0, 1}}, {{0, 1, 2}});
    AddWeights(a, bone->index, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}});
    AddWeights(b, bone->index, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}});
    AddWeights(b, root->index, {{0, 0.0f}})->offsetMatrix.m[3][0] = 2.0f;  // weight 0 moves nothing
    const int rootIndex = root->index, boneIndex = bone->index;
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    ASSERT_EQ(base->skinBoneCount, 2);
    EXPECT_EQ(base->skinBones[0].boneFrame, rootIndex);  // sorted by bone frame
    EXPECT_EQ(base->skinBones[1].boneFrame, boneIndex);
    EXPECT_EQ(base->skinBones[1].useCount, 2);
    EXPECT_EQ(base->frames[0].skinBones[0], 1);
    EXPECT_EQ(base->frames[0].skinBones[1], 1);
    EXPECT_EQ(base->frames[0].skinBones[2], 0);
    EXPECT_EQ(base->frames[boneIndex].useSkinBoneCount, 1);
    EXPECT_EQ(base->frames[boneIndex].firstUseSkinBone, 1);
    MV1DeleteModelBase(h);
}

TEST_F(ModelCoreTest, FrameTransformsAreSplitIntoParts) {
    struct Case {
        const char* what;
        Mat4 local;
        Vec3 partsScale;
        int kind;
    };
    Mat4 translated = IdentityMat4;
    translated.m[3][0] = 3;
    translated.m[3][2] = -1;
    Mat4 turned = Mat4Mul(Mat4Scale(2, 2, 2), Mat4Mul(Mat4RotateY(0.5f), Mat4RotateZ(0.25f)));
    turned.m[3][1] = 4;
    const Case cases[] = {
        {"identity", IdentityMat4, {1, 1, 1}, 0},
        {"translation only", translated, {1, 1, 1}, 1},
        {"scale by parts", IdentityMat4, {1, 1, 1.000001f}, 2},
        {"scaled rotation", turned, {1, 1, 1}, 2},
    };
    for (const Case& c : cases) {
        ReadModelFrame* f = ReadModelAddFrame(&rm, c.what, nullptr);
        f->localMatrix = c.local;
        f->scale = c.partsScale;
    }
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(base->frames[i].transformKind, cases[i].kind) << cases[i].what;
    EXPECT_FLOAT_EQ(base->frames[1].translation.x, 3.0f);
    EXPECT_FLOAT_EQ(base->frames[2].scale.z, 1.000001f);
    const MV1FrameBase& t = base->frames[3];
    EXPECT_NEAR(t.rotation.y, 0.5f, 1e-5f);
    EXPECT_NEAR(t.rotation.z, 0.25f, 1e-5f);
    EXPECT_NEAR(t.scale.x, 2.0f, 1e-5f);
    EXPECT_FLOAT_EQ(t.translation.y, 4.0f);
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 3; ++col) EXPECT_NEAR(t.localMatrix.m[r][col], cases[3].local.m[r][col], 1e-5f);
    MV1DeleteModelBase(h);
}

TEST_F(ModelCoreTest, TranslucentMaterialsLoseCullingWhenTheReaderAsks) {
    rm.doubleSidedTranslucent = 1;
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
    ReadModelMaterial* solid = ReadModelAddMaterial(&rm, "solid");
    ReadModelMaterial* glass = ReadModelAddMaterial(&rm, "glass");
    glass->diffuse.a = 0.5f;
    ReadModelMesh* mesh = AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}});
    mesh->materialCount = 2;
    mesh->materials[0] = solid;
    mesh->materials[1] = glass;
    mesh->faces[1].materialIndex = 1;
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    ASSERT_EQ(base->meshCount, 2);
    EXPECT_EQ(base->meshes[0].backCulling, 1);
    EXPECT_EQ(base->meshes[1].backCulling, 0);
    EXPECT_EQ(base->meshes[1].triangleCount, 1);
    EXPECT_EQ(base->frames[0].meshCount, 2);
    MV1DeleteModelBase(h);
}

TEST_F(ModelCoreTest, ShapesListTheVerticesTheyMove) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
    ReadModelMesh* mesh = AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelShape* shape = ReadModelAddShape(&rm, "smile", frame);
    shape->mesh = mesh;
    shape->vertexCount = 2;
    shape->vertices =
        static_cast<ReadModelShapeVertex*>(MemListAlloc(2 * sizeof(ReadModelShapeVertex), &rm.allocations));
    shape->vertices[0] = ReadModelShapeVertex{2, {0, 0, 1}, {1, 1, 1}};
    shape->vertices[1] = ReadModelShapeVertex{2, {0, 0, 5}, {1, 1, 1}};  // the last entry counts
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    ASSERT_EQ(base->shapeCount, 1);
    EXPECT_EQ(base->hasShapes, 1);
    ASSERT_EQ(base->shapes[0].meshCount, 1);
    const MV1ShapeMeshBase& sm = base->shapes[0].meshes[0];
    ASSERT_EQ(sm.vertexCount, 1);
    EXPECT_FLOAT_EQ(sm.vertices[0].position.z, 5.0f);
    EXPECT_FLOAT_EQ(sm.vertices[0].normal.x, 0.0f);  // hasNormals 0
    MV1DeleteModelBase(h);
}

// Shape storage follows what each shape moves: twelve shapes of one position
// each on a 20 x 20 quad grid add the room of their own vertices, not of the
// grid's 800 triangles each.
TEST_F(ModelCoreTest, ShapeStorageIsSizedByTheVerticesEachShapeMoves) {
    auto grid = [this](int shapes) {
        InitReadModel(&rm);
        formOpen = true;
        ReadModelFrame* frame = ReadModelAddFrame(&rm, "f", nullptr);
        std::vector<Vec3> positions;
        std::vector<std::vector<int>> quads;
        for (int y = 0; y <= 20; ++y)
            for (int x = 0; x <= 20; ++x) positions.push_back({static_cast<float>(x), static_cast<float>(y), 0});
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                int a = y * 21 + x;
                quads.push_back({a, a + 21, a + 22, a + 1});
            }
        ReadModelMesh* mesh = AddMesh(frame, positions, quads);
        for (int i = 0; i < shapes; ++i) {
            ReadModelShape* shape = ReadModelAddShape(&rm, ("s" + std::to_string(i)).c_str(), frame);
            shape->mesh = mesh;
            shape->vertexCount = 1;
            shape->vertices =
                static_cast<ReadModelShapeVertex*>(MemListAlloc(sizeof(ReadModelShapeVertex), &rm.allocations));
            shape->vertices[0] = ReadModelShapeVertex{static_cast<std::uint32_t>(22 + 21 * i), {0, 0, 1}, {0, 0, 0}};
        }
        int h = Convert();
        EXPECT_GE(h, 0) << Log();
        return h;
    };
    int plain = grid(0), shaped = grid(12);
    ASSERT_GE(plain, 0);
    ASSERT_GE(shaped, 0);
    const MV1ModelBase* base = MV1GetModelBase(shaped);
    ASSERT_EQ(base->shapeCount, 12);
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(base->shapes[i].meshCount, 1);
        const MV1ShapeMeshBase& sm = base->shapes[i].meshes[0];
        ASSERT_GE(sm.vertexCount, 1) << i;
        EXPECT_FLOAT_EQ(sm.vertices[0].position.z, 1.0f) << i;
    }
    // An interior position lies on at most 6 triangle corners; 16 bytes of
    // alignment per shape mesh.
    const int perShape = 6 * static_cast<int>(sizeof(MV1ShapeVertexBase)) + 32;
    EXPECT_LE(base->vertexDataSize - MV1GetModelBase(plain)->vertexDataSize, 12 * perShape);
    MV1DeleteModelBase(plain);
    MV1DeleteModelBase(shaped);
}

}  // namespace
