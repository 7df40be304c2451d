// Animation playback: attaching sets, sampling key sets and posing frames,
// skin matrices and shape weights.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "krlib/KrLib.h"
#include "tests/model/model_base_fixture.h"

namespace {

constexpr float kPi = 3.14159265f;

class AnimTest : public mcore::ModelCoreTest {
protected:
    void SetUp() override {
        mcore::ModelCoreTest::SetUp();
        // Readers always name the form; the conversion lays its strings out for that.
        rm.name = Copy("anim");
        rm.filePath = Copy("anim.x");
    }
    static char* Copy(const char* text) {
        auto* p = static_cast<char*>(MemAlloc(static_cast<int>(std::strlen(text)) + 1, nullptr, 0));
        std::strcpy(p, text);
        return p;
    }
    // A key set of kind/type on anim with explicit times; values hold
    // times.size() values of the kind.
    ReadModelAnimKeySet* AddKeys(ReadModelAnim* anim, int kind, int type, const std::vector<float>& times,
                                 const std::vector<float>& values) {
        ReadModelAnimKeySet* k = ReadModelAddAnimKeySet(&rm, anim);
        k->kind = static_cast<std::uint8_t>(kind);
        k->type = static_cast<std::uint8_t>(type);
        k->keyCount = static_cast<int>(times.size());
        k->length = times.back();
        k->times = static_cast<float*>(MemListAlloc(static_cast<int>(times.size() * 4), &rm.allocations));
        k->values = MemListAlloc(static_cast<int>(values.size() * 4), &rm.allocations);
        std::memcpy(k->times, times.data(), times.size() * 4);
        std::memcpy(k->values, values.data(), values.size() * 4);
        rm.keyDataBytes += static_cast<int>((times.size() + values.size()) * 4);
        return k;
    }
    ReadModelAnim* AddAnim(ReadModelAnimSet* set, ReadModelFrame* target, float length) {
        ReadModelAnim* a = ReadModelAddAnim(&rm, set);
        a->targetFrameName = ReadModelAddString(&rm, target->name);
        a->targetFrameIndex = target->index;
        a->length = length;
        if (length > set->length) set->length = length;
        return a;
    }
    int ModelOn(int base) {
        EXPECT_GE(base, 0) << Log();
        int m = MV1CreateModelHandle();
        EXPECT_EQ(MV1InitModelFromBase(m, base), 0);
        return m;
    }
    static int FrameOf(const MV1Model* m, const char* name) {
        for (int f = 0; f < m->base->frameCount; ++f)
            if (std::strcmp(m->base->frames[f].name, name) == 0) return f;
        return -1;
    }
    static const Mat4& World(MV1Model* m, int frame) {
        MV1RefreshMatrices(m);
        return m->frames[frame].worldMatrix;
    }
    static void ExpectMatNear(const Mat4& a, const Mat4& b, float tolerance, const std::string& what) {
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(a.m[r][c], b.m[r][c], tolerance) << what << " [" << r << "][" << c << "]";
    }
    static Mat4 Translation(Vec3 t) {
        Mat4 m;
        MakeTranslateMat4(&m, t.x, t.y, t.z);
        return m;
    }
};

// root (moved by (1, 2, 3)) > bone (base translation (0, 5, 0)), still
// (turned about X); bone is driven by translation keys at 0, 10 and 30.
TEST_F(AnimTest, TranslationKeysMoveAFrameLinearlyAndHoldOutsideTheKeys) {
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    root->translation = Vec3{1, 2, 3};
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
    bone->translation = Vec3{0, 5, 0};
    ReadModelFrame* still = ReadModelAddFrame(&rm, "still", root);
    still->rotation = Vec3{0.5f, 0, 0};
    AddMesh(still, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "walk");
    ReadModelAnim* anim = AddAnim(set, bone, 30);
    // y stays 0: the preparation splits the set by axis, so the per-axis path plays too.
    AddKeys(anim, KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10, 30}, {0, 0, 0, 10, 0, 0, 10, 0, 20});
    int h = ModelOn(Convert());
    MV1Model* m = MV1GetModel(h);
    const int b = FrameOf(m, "bone"), s = FrameOf(m, "still");
    ASSERT_GE(b, 0);
    ASSERT_GE(s, 0);
    bool perAxis = false;
    for (int i = 0; i < m->base->keySetCount; ++i) perAxis |= m->base->keySets[i].type == KEYTYPE_TRANSLATE_X;
    EXPECT_TRUE(perAxis) << "the fixture should reach the per-axis key sets";

    const Mat4 stillBind = World(m, s);
    ASSERT_EQ(MV1GetAnimNum(h), 1);
    int a = MV1AttachAnim(h, 0);
    ASSERT_EQ(a, 0);
    EXPECT_FLOAT_EQ(MV1GetAttachAnimTotalTime(h, a), 30.0f);
    const struct {
        float time;
        Vec3 local;
    } cases[] = {{0, {0, 0, 0}},    {5, {5, 0, 0}},    {10, {10, 0, 0}}, {20, {10, 0, 10}},
                 {30, {10, 0, 20}}, {45, {10, 0, 20}}, {-3, {0, 0, 0}},  {2.5f, {2.5f, 0, 0}}};
    for (const auto& c : cases) {
        ASSERT_EQ(MV1SetAttachAnimTime(h, a, c.time), 0);
        EXPECT_EQ(m->matrixValid, 0) << "setting a time marks the matrices stale";
        EXPECT_FLOAT_EQ(MV1GetAttachAnimTime(h, a), c.time);
        const Mat4& w = World(m, b);
        std::string what = "t=" + std::to_string(c.time);
        // The keys replace the base translation; the parent's move applies on top.
        ExpectMatNear(w, Translation({c.local.x + 1, c.local.y + 2, c.local.z + 3}), 1e-5f, what);
        // A frame no set drives keeps its base local and world matrices exactly.
        EXPECT_EQ(std::memcmp(&m->frames[s].localMatrix, &m->base->frames[s].localMatrix, sizeof(Mat4)), 0) << what;
        EXPECT_EQ(std::memcmp(&World(m, s), &stillBind, sizeof(Mat4)), 0) << what;
    }
}

TEST_F(AnimTest, QuaternionKeysTurnTheShortWay) {
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", nullptr);
    bone->translation = Vec3{0, 0, 4};
    AddMesh(bone, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "turn");
    ReadModelAnim* anim = AddAnim(set, bone, 10);
    // +170 degrees about Y, then -170: the short way passes 180, not 0.
    const float h170 = 170.0f * kPi / 360.0f;
    AddKeys(anim, KEYKIND_QUATERNION, KEYTYPE_ROTATE, {0, 10},
            {0, std::sin(h170), 0, std::cos(h170), 0, -std::sin(h170), 0, std::cos(h170)});
    int h = ModelOn(Convert());
    MV1Model* m = MV1GetModel(h);
    int a = MV1AttachAnim(h, 0);
    ASSERT_GE(a, 0);
    const struct {
        float time;
        float degrees;
    } cases[] = {{0, 170}, {5, 180}, {7.5f, 185}, {10, 190}};
    for (const auto& c : cases) {
        ASSERT_EQ(MV1SetAttachAnimTime(h, a, c.time), 0);
        Mat4 expected = Mat4RotateY(c.degrees * kPi / 180.0f);
        expected.m[3][2] = 4;  // untouched translation keeps the base value
        ExpectMatNear(World(m, 0), expected, 2e-5f, "t=" + std::to_string(c.time));
    }
}

// X files' matrix keys become quaternion and translation sets in the
// conversion; playing them gives back the key matrices, and a turn between.
TEST_F(AnimTest, MatrixKeysPlayBackAsTheirMatrices) {
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", nullptr);
    AddMesh(bone, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "x");
    ReadModelAnim* anim = AddAnim(set, bone, 100);
    Mat4 k0 = Mat4Mul(Mat4RotateZ(0.0f), Translation({1, 0, 0}));
    Mat4 k1 = Mat4Mul(Mat4RotateZ(kPi / 2), Translation({1, 2, 0}));
    std::vector<float> values;
    for (const Mat4* k : {&k0, &k1})
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) values.push_back(k->m[r][c]);
    AddKeys(anim, KEYKIND_MATRIX4X3, KEYTYPE_MATRIX4X4, {0, 100}, values);
    int h = ModelOn(Convert());
    MV1Model* m = MV1GetModel(h);
    bool quaternion = false;
    for (int i = 0; i < m->base->keySetCount; ++i) quaternion |= m->base->keySets[i].kind == KEYKIND_QUATERNION;
    ASSERT_TRUE(quaternion);
    int a = MV1AttachAnim(h, 0);
    ExpectMatNear(World(m, 0), k0, 1e-5f, "first key");
    MV1SetAttachAnimTime(h, a, 100);
    ExpectMatNear(World(m, 0), k1, 1e-5f, "last key");
    MV1SetAttachAnimTime(h, a, 50);
    ExpectMatNear(World(m, 0), Mat4Mul(Mat4RotateZ(kPi / 4), Translation({1, 1, 0})), 1e-5f, "half way");
}

// A mesh on the root skinned to bone: its skin matrix follows the pose, and
// detaching gives back the bind pose exactly.
TEST_F(AnimTest, SkinMatricesFollowAndDetachRestoresTheBindPose) {
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
    bone->translation = Vec3{0, 1, 0};
    ReadModelMesh* mesh = AddMesh(root, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "lift");
    ReadModelAnim* anim = AddAnim(set, bone, 10);
    ReadModelSkinWeight* sw = AddWeights(mesh, bone->index, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}});
    MakeTranslateMat4(&sw->offsetMatrix, 0, -1, 0);  // bind: the bone sits at y = 1
    AddKeys(anim, KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10}, {0, 1, 0, 6, 3, 2});
    AddKeys(anim, KEYKIND_QUATERNION, KEYTYPE_ROTATE, {0, 10},
            {0, 0, 0, 1, 0, 0, std::sin(kPi / 4), std::cos(kPi / 4)});
    int h = ModelOn(Convert());
    MV1Model* m = MV1GetModel(h);
    ASSERT_EQ(m->base->skinBoneCount, 1);
    MV1RefreshMatrices(m);
    const Mat4 bindSkin = m->skinMatrices[0];
    Mat4 bindWorld[2] = {m->frames[0].worldMatrix, m->frames[1].worldMatrix};
    ExpectMatNear(bindSkin, IdentityMat4, 1e-6f, "bind skin");

    int a = MV1AttachAnim(h, 0);
    ASSERT_EQ(MV1SetAttachAnimTime(h, a, 10), 0);
    MV1RefreshMatrices(m);
    // A vertex at (1, 0, 0) is turned 90 degrees about Z about the bone and
    // moved with it to (6, 3, 2): (1, -1, 0) . Z(90) = (1, 1, 0).
    Vec3 v = TransformPoint(Vec3{1, 0, 0}, m->skinMatrices[0]);
    EXPECT_NEAR(v.x, 7.0f, 1e-5f);
    EXPECT_NEAR(v.y, 4.0f, 1e-5f);
    EXPECT_NEAR(v.z, 2.0f, 1e-5f);

    ASSERT_EQ(MV1DetachAnim(h, a), 0);
    MV1RefreshMatrices(m);
    EXPECT_EQ(std::memcmp(&m->skinMatrices[0], &bindSkin, sizeof(Mat4)), 0);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(std::memcmp(&m->frames[f].worldMatrix, &bindWorld[f], sizeof(Mat4)), 0) << f;
        EXPECT_EQ(MV1AnimFrameKind(m, m->base->frames[f]), m->base->frames[f].transformKind) << f;
    }
}

// The box covers what is drawn: a cube on a frame moved by (100, 0, 0) but
// skinned wholly to a bone whose offset cancels the bone's place (so it is
// drawn at the origin), and a rigid triangle on a frame at z 20. With the
// bone's translation keys attached, the box follows the posed cube.
TEST_F(AnimTest, BoundingBoxCoversTheSkinnedBindPoseAndTheAttachedPose) {
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    ReadModelFrame* holder = ReadModelAddFrame(&rm, "holder", root);
    holder->translation = Vec3{100, 0, 0};
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
    bone->translation = Vec3{0, 5, 0};
    ReadModelFrame* side = ReadModelAddFrame(&rm, "side", root);
    side->translation = Vec3{0, 0, 20};
    AddMesh(side, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelMesh* cube = AddMesh(holder, mcore::CubePositions(), mcore::CubeQuads());
    std::vector<std::pair<int, float>> all;
    for (int i = 0; i < 8; ++i) all.push_back({i, 1.0f});
    AddWeights(cube, bone->index, all)->offsetMatrix = Translation({0, -5, 0});
    ReadModelAnim* anim = AddAnim(ReadModelAddAnimSet(&rm, "lift"), bone, 10);
    AddKeys(anim, KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10}, {0, 5, 0, 0, 15, 0});
    int h = ModelOn(Convert());
    // The placement does not move the box: it is in the model's own space.
    MV1SetPosition(h, Vec3{7, 8, 9});
    MV1SetScale(h, Vec3{2, 2, 2});

    auto expectBox = [&](Vec3 lo, Vec3 hi, const char* what) {
        Vec3 min{}, max{};
        ASSERT_EQ(MV1GetBoundingBox(h, &min, &max), 0);
        EXPECT_NEAR(min.x, lo.x, 1e-4f) << what;
        EXPECT_NEAR(min.y, lo.y, 1e-4f) << what;
        EXPECT_NEAR(min.z, lo.z, 1e-4f) << what;
        EXPECT_NEAR(max.x, hi.x, 1e-4f) << what;
        EXPECT_NEAR(max.y, hi.y, 1e-4f) << what;
        EXPECT_NEAR(max.z, hi.z, 1e-4f) << what;
    };
    expectBox({-1, -1, -1}, {1, 1, 20}, "bind pose");
    int a = MV1AttachAnim(h, 0);
    ASSERT_GE(a, 0);
    ASSERT_EQ(MV1SetAttachAnimTime(h, a, 10.0f), 0);
    expectBox({-1, 0, -1}, {1, 11, 20}, "lifted by 10");
    ASSERT_EQ(MV1DetachAnim(h, a), 0);
    expectBox({-1, -1, -1}, {1, 1, 20}, "detached");
    MV1DeleteModel(h);
}

TEST_F(AnimTest, ShapeKeysDriveShapeWeightsUntilDetached) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "Mesh", nullptr);
    ReadModelMesh* mesh = AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    for (const char* name : {"blink", "smile"}) {
        ReadModelShape* shape = ReadModelAddShape(&rm, name, frame);
        shape->mesh = mesh;
        shape->vertexCount = 1;
        shape->vertices =
            static_cast<ReadModelShapeVertex*>(MemListAlloc(sizeof(ReadModelShapeVertex), &rm.allocations));
        shape->vertices[0] = ReadModelShapeVertex{2, {0, 0, 1}, {0, 0, 0}};
    }
    ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "face");
    ReadModelAnim* anim = AddAnim(set, frame, 10);
    AddKeys(anim, KEYKIND_FLOAT, KEYTYPE_SHAPE, {0, 10}, {0, 1})->targetIndex = 1;
    int h = ModelOn(Convert());
    int a = MV1AttachAnim(h, 0);
    ASSERT_GE(a, 0);
    MV1SetAttachAnimTime(h, a, 2.5f);
    EXPECT_FLOAT_EQ(MV1GetShapeWeight(h, 1), 0.25f);
    EXPECT_FLOAT_EQ(MV1GetShapeWeight(h, 0), 0.0f);
    EXPECT_EQ(MV1GetModel(h)->refreshVertices, 1);
    // The shape-only animation poses no frame.
    EXPECT_EQ(MV1GetModel(h)->anim->frameDriven[0], 0);
    MV1DetachAnim(h, a);
    EXPECT_FLOAT_EQ(MV1GetShapeWeight(h, 1), 0.0f);
}

TEST_F(AnimTest, BadHandlesAndIndexesAndNoBlocksLeft) {
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", nullptr);
    AddMesh(bone, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    ReadModelAnim* anim = AddAnim(ReadModelAddAnimSet(&rm, "a"), bone, 10);
    AddKeys(anim, KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10}, {0, 0, 0, 1, 2, 3});
    int base = Convert();
    int other = ModelOn(base);
    int h = ModelOn(base);
    const int blocks = LiveBlocks();

    EXPECT_EQ(MV1AttachAnim(-1, 0), -1);
    EXPECT_EQ(MV1AttachAnim(h, 1), -1);
    EXPECT_EQ(MV1AttachAnim(h, -1), -1);
    EXPECT_EQ(MV1GetAnimNum(-1), -1);
    // No attach yet: every attach index is bad.
    EXPECT_EQ(MV1DetachAnim(h, 0), -1);
    EXPECT_EQ(MV1SetAttachAnimTime(h, 0, 1.0f), -1);
    EXPECT_EQ(MV1GetAttachAnimTotalTime(h, 0), -1.0f);

    // Attach slots are reused after a detach.
    int a = MV1AttachAnim(h, 0);
    int b = MV1AttachAnim(h, 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(MV1DetachAnim(h, a), 0);
    EXPECT_EQ(MV1DetachAnim(h, a), -1);
    EXPECT_EQ(MV1SetAttachAnimTime(h, a, 1.0f), -1);
    EXPECT_EQ(MV1GetAttachAnimTime(h, a), -1.0f);
    EXPECT_EQ(MV1AttachAnim(h, 0), a);
    for (int bad : {-1, 2, 1000}) {
        EXPECT_EQ(MV1DetachAnim(h, bad), -1) << bad;
        EXPECT_EQ(MV1SetAttachAnimTime(h, bad, 1.0f), -1) << bad;
        EXPECT_EQ(MV1GetAttachAnimTotalTime(h, bad), -1.0f) << bad;
    }
    EXPECT_EQ(MV1SetAttachAnimTime(h + 1, b, 1.0f), -1);
    // Attaching up to the limit, then -1.
    int made = 2;
    while (MV1AttachAnim(h, 0) >= 0) ++made;
    EXPECT_EQ(made, kMV1AnimAttachLimit);
    EXPECT_GT(LiveBlocks(), blocks);

    // The other model on the same base is not posed.
    EXPECT_EQ(MV1GetModel(other)->anim, nullptr);
    // Deleting the model frees its attachments with it: only its own block
    // goes besides them (the base stays for the other model).
    ASSERT_EQ(MV1DeleteModel(h), 0);
    EXPECT_EQ(LiveBlocks(), blocks - 1);
    EXPECT_EQ(MV1AttachAnim(h, 0), -1);
}

TEST_F(AnimTest, SamplingHandlesImplicitTimesAndSingleKeys) {
    float one[3] = {7, 8, 9};
    float vals[6] = {0, 0, 0, 4, 8, 12};
    MV1AnimKeySetBase k{};
    k.kind = KEYKIND_VECTOR;
    k.type = KEYTYPE_TRANSLATE;
    k.keyCount = 2;
    k.startTime = 10;
    k.timeStep = 4;
    k.values = vals;
    float out[12];
    const struct {
        float time;
        float x;
    } cases[] = {{0, 0}, {10, 0}, {11, 1}, {13, 3}, {14, 4}, {99, 4}, {NAN, 0}};
    for (const auto& c : cases) {
        ASSERT_EQ(MV1SampleAnimKeySet(&k, c.time, out), 3);
        EXPECT_FLOAT_EQ(out[0], c.x) << c.time;
        EXPECT_FLOAT_EQ(out[2], 3 * c.x) << c.time;
    }
    k.keyCount = 1;
    k.values = one;
    ASSERT_EQ(MV1SampleAnimKeySet(&k, 50, out), 3);
    EXPECT_FLOAT_EQ(out[1], 8.0f);
    k.keyCount = 0;
    EXPECT_EQ(MV1SampleAnimKeySet(&k, 0, out), 0);
    k.keyCount = 1;
    k.kind = 99;
    EXPECT_EQ(MV1SampleAnimKeySet(&k, 0, out), 0);
}

// Frames whose first keys are their own FrameTransformMatrix: "Turned" by a
// rotation key (X files store its conjugate), "Mirror" by matrix keys that
// mirror and scale unevenly. At time 0 the model stands in its bind pose; at
// the second key the rotation turns the way its matrix does.
TEST_F(AnimTest, XFirstKeysEqualToTheBindMatricesPoseTheBindPose) {
    TerminateReadModel(&rm);
    formOpen = false;
    // Z(0.5) has the rows (c, s, 0), (-s, c, 0); its X key is (w, x, y, z) =
    // (cos 0.25, 0, 0, -sin 0.25). Z(1) at time 10: (cos 0.5, 0, 0, -sin 0.5).
    modeltest::FileImage image(R"(xof 0303txt 0032
Frame Turned {
  FrameTransformMatrix { 0.87758256,0.47942554,0,0, -0.47942554,0.87758256,0,0, 0,0,1,0, 1,2,3,1;; }
  Frame Mirror {
    FrameTransformMatrix { 0,2,0,0, 1,0,0,0, 0,0,3,0, 4,5,6,1;; }
  }
}
AnimationSet Pose {
  Animation { {Turned} AnimationKey { 0; 2; 0;4;0.96891242,0,0,-0.24740396;;, 10;4;0.87758256,0,0,-0.47942554;;; } }
  Animation { {Mirror} AnimationKey { 4; 2; 0;16;0,2,0,0,1,0,0,0,0,0,3,0,4,5,6,1;;, 10;16;0,2,0,0,1,0,0,0,0,0,3,0,4,5,6,1;;; } }
}
)");
    ReadModel form;
    ASSERT_EQ(MV1LoadXToReadModel(&image.info, &form), 0) << Log();
    int base = ReadModelToModelBase(&form, nullptr, nullptr);
    TerminateReadModel(&form);
    int h = ModelOn(base);
    MV1Model* m = MV1GetModel(h);
    const int turned = FrameOf(m, "Turned"), mirror = FrameOf(m, "Mirror");
    ASSERT_GE(turned, 0);
    ASSERT_GE(mirror, 0);
    const Mat4 bindTurned = World(m, turned), bindMirror = World(m, mirror);

    int a = MV1AttachAnim(h, 0);
    ASSERT_GE(a, 0);
    ASSERT_EQ(MV1SetAttachAnimTime(h, a, 0.0f), 0);
    ExpectMatNear(World(m, turned), bindTurned, 1e-5f, "Turned at 0");
    ExpectMatNear(World(m, mirror), bindMirror, 1e-5f, "Mirror at 0");

    ASSERT_EQ(MV1SetAttachAnimTime(h, a, 10.0f), 0);
    Mat4 z1 = IdentityMat4;
    z1.m[0][0] = z1.m[1][1] = std::cos(1.0f);
    z1.m[0][1] = std::sin(1.0f);
    z1.m[1][0] = -std::sin(1.0f);
    z1.m[3][0] = 1, z1.m[3][1] = 2, z1.m[3][2] = 3;
    ExpectMatNear(World(m, turned), z1, 1e-5f, "Turned at 10");
    MV1DeleteModel(h);
}

// ---------------------------------------------------------------- corpus
bool Finite(const Mat4& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

// Poses the model's first set at time and counts frames that left the bind
// pose; every matrix must stay finite.
int PosedFrames(int h, float time) {
    MV1Model* m = MV1GetModel(h);
    MV1RefreshMatrices(m);
    std::vector<Mat4> bind(static_cast<size_t>(m->base->frameCount));
    for (int f = 0; f < m->base->frameCount; ++f) bind[f] = m->frames[f].worldMatrix;
    int a = MV1AttachAnim(h, 0);
    EXPECT_GE(a, 0);
    EXPECT_EQ(MV1SetAttachAnimTime(h, a, time), 0);
    MV1RefreshMatrices(m);
    int moved = 0;
    for (int f = 0; f < m->base->frameCount; ++f) {
        const Mat4& w = m->frames[f].worldMatrix;
        EXPECT_TRUE(Finite(w)) << f;
        float d = 0;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(w.m[r][c] - bind[f].m[r][c]));
        if (d > 1e-3f) ++moved;
    }
    for (int b = 0; b < m->base->skinBoneCount; ++b) EXPECT_TRUE(Finite(m->skinMatrices[b])) << b;
    return moved;
}

std::map<std::string, std::string> g_motions;
int ReadMotion(const char* path, void** data, int* size, std::intptr_t) {
    auto it = g_motions.find(path);
    if (it == g_motions.end()) return -1;
    *data = it->second.data();
    *size = static_cast<int>(it->second.size());
    return 0;
}

// Real X files pose their frames part way through their first animation
// set: bend.x bends the two upper bones of its chain (the frames below them
// stay where they are).
TEST_F(AnimTest, RealXAnimationsPoseTheirFrames) {
    TerminateReadModel(&rm);
    formOpen = false;
    struct Case {
        const char* file;
        int moved;  // frames that move, or -1: some
    };
    const Case cases[] = {{"x/bend/bend.x", 2}, {"x/dxsdk/tiny/tiny.x", -1}, {"x/assimp/BCN_Epileptic.X", -1}};
    int tested = 0;
    for (const Case& c : cases) {
        const std::string path = krtest::FindRealFile(c.file);
        if (path.empty()) continue;  // a corpus file, and no corpus here
        OpenLogFile();
        modeltest::FileImage image(krtest::ReadFileBytes(path));
        ReadModel form;
        ASSERT_EQ(MV1LoadXToReadModel(&image.info, &form), 0) << c.file << Log();
        int base = ReadModelToModelBase(&form, nullptr, nullptr);
        TerminateReadModel(&form);
        int h = ModelOn(base);
        ASSERT_GT(MV1GetAnimNum(h), 0) << c.file;
        float length = MV1GetAnimTotalTime(h, 0);
        int moved = PosedFrames(h, length * 0.37f);
        if (c.moved < 0) {
            EXPECT_GT(moved, 0) << c.file;
        } else {
            EXPECT_EQ(moved, c.moved) << c.file;
        }
        MV1DeleteModel(h);
        ++tested;
    }
    EXPECT_GE(tested, 1);
}

// A real VMD motion poses a real PMD model it was made for: halfway through,
// more than 10 of its bones have moved.
TEST_F(AnimTest, RealVmdMotionPosesAPmdModel) {
    TerminateReadModel(&rm);
    formOpen = false;
    const std::pair<const char*, const char*> cases[] = {
        {"pmd/figure/figure.pmd", "vmd/figure/wave.vmd"},
        {"pmd/gene_light/Gene_light.pmd", "vmd/gene/02_laugh.vmd"},
    };
    int tested = 0;
    for (const auto& [model, motion] : cases) {
        const std::string path = krtest::FindRealFile(model);
        if (path.empty()) continue;  // a corpus file, and no corpus here
        SCOPED_TRACE(model);
        g_motions = {{"model000.vmd", krtest::ReadFileBytes(krtest::FindRealFile(motion))}};
        ReadModelFileFunctions hook{ReadMotion, nullptr, 0};
        modeltest::FileImage image(krtest::ReadFileBytes(path));
        image.info.name = "model";
        image.info.fileFunctions = &hook;
        ReadModel form;
        ASSERT_EQ(MV1LoadPMDToReadModel(&image.info, &form), 0) << Log();
        int base = ReadModelToModelBase(&form, nullptr, nullptr);
        TerminateReadModel(&form);
        int h = ModelOn(base);
        ASSERT_EQ(MV1GetAnimNum(h), 1);
        EXPECT_EQ(MV1GetAttachAnimTotalTime(h, 0), -1.0f);  // nothing attached yet
        float length = MV1GetAnimTotalTime(h, 0);
        ASSERT_GT(length, 10.0f);
        EXPECT_GT(PosedFrames(h, length * 0.5f), 10);
        MV1DeleteModel(h);
        ++tested;
    }
    EXPECT_GE(tested, 1);
    g_motions.clear();
}

}  // namespace
