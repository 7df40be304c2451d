// Model placement, frame matrices and the update walk.
#include "tests/model/model_base_fixture.h"

namespace {

// Checks how a model's scale, rotation and position, and the transforms of its frames, turn into
// matrices. Each test builds a frame tree in the fixture's read model, converts it to a base and
// makes a model from that base. The model's own world matrix is read straight after the setters.
// Frame and skin matrices are read after MV1RefreshMatrices, which also clears the stale marks the
// setters leave.
class TransformTest : public mcore::ModelCoreTest {
protected:
    // root (translated by (0, 0, 10)) with a child turned 90 degrees about Y.
    int MakeModel() {
        ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
        root->translation = Vec3{0, 0, 10};
        ReadModelFrame* child = ReadModelAddFrame(&rm, "child", root);
        child->rotation = Vec3{0, 1.5707964f, 0};
        AddMesh(child, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
        int base = Convert();
        // ASSERT_GE cannot stand here: a fatal assertion returns without a value, and this helper
        // returns the handle.
        EXPECT_GE(base, 0) << Log();
        int m = MV1CreateModelHandle();
        EXPECT_EQ(MV1InitModelFromBase(m, base), 0);
        return m;
    }
    // True when at least one bit is set in the model's changeWordCount words.
    static bool Stale(const MV1Model* m) {
        for (int i = 0; i < m->changeWordCount; ++i)
            if (m->changeBits[i] != 0) return true;
        return false;
    }
};

TEST_F(TransformTest, RotationAboutXTurnsYOntoZ) {
    int h = MakeModel();
    ASSERT_EQ(MV1SetRotationXYZ(h, Vec3{1.5707964f, 0, 0}), 0);
    Mat4 world = MV1ModelWorldMatrix(MV1GetModel(h));
    Vec3 y = TransformDirection(Vec3{0, 1, 0}, world);
    EXPECT_NEAR(y.x, 0.0f, 1e-6f);
    EXPECT_NEAR(y.y, 0.0f, 1e-6f);
    // The sign fixes the direction of the turn: a quarter turn the other way would give -1.
    EXPECT_NEAR(y.z, 1.0f, 1e-6f);
}

TEST_F(TransformTest, WorldMatrixScalesThenTurnsThenMoves) {
    int h = MakeModel();
    MV1SetScale(h, Vec3{50, 50, 50});
    MV1SetRotationXYZ(h, Vec3{1.5707964f, 3.1415927f, 0});
    MV1SetPosition(h, Vec3{320, 240, 600});
    Vec3 p = TransformPoint(Vec3{0, 1, 0}, MV1ModelWorldMatrix(MV1GetModel(h)));
    // (0, 50, 0) -> X(pi/2) -> (0, 0, 50) -> Y(pi) -> (0, 0, -50) -> moved.
    EXPECT_NEAR(p.x, 320.0f, 1e-3f);
    EXPECT_NEAR(p.y, 240.0f, 1e-3f);
    // 600 - 50 = 550. This also fixes the order of the turns: Y before X would leave (0, 50, 0) as
    // it is, then turn it to (0, 0, 50) and end at 650.
    EXPECT_NEAR(p.z, 550.0f, 1e-3f);
}

TEST_F(TransformTest, SettersMarkStaleAndTheWalkClears) {
    int h = MakeModel();
    MV1Model* m = MV1GetModel(h);
    // Start from a refreshed model, so that the marks seen in the loop come from the setters.
    MV1RefreshMatrices(m);
    ASSERT_EQ(m->matrixValid, 1);
    ASSERT_FALSE(Stale(m));
    using Setter = int (*)(int, Vec3);
    // Each value must differ from the one the model holds, as an equal value leaves matrixValid at
    // 1.
    const struct {
        const char* what;
        Setter set;
        Vec3 value;
    } cases[] = {{"position", MV1SetPosition, {1, 2, 3}},
                 {"rotation", MV1SetRotationXYZ, {0.1f, 0, 0}},
                 {"scale", MV1SetScale, {2, 2, 2}}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.set(h, c.value), 0);
        EXPECT_EQ(m->matrixValid, 0) << c.what;
        // The whole first word must be filled; Stale would be content with one bit.
        EXPECT_EQ(m->changeBits[0], 0xFFFFFFFFu) << c.what;
        MV1RefreshMatrices(m);
        EXPECT_EQ(m->matrixValid, 1) << c.what;
        EXPECT_FALSE(Stale(m)) << c.what;
        // The same value again changes nothing.
        ASSERT_EQ(c.set(h, c.value), 0);
        EXPECT_EQ(m->matrixValid, 1) << c.what;
    }
    EXPECT_EQ(MV1SetPosition(-1, Vec3{}), -1);
}

TEST_F(TransformTest, FrameWorldMatricesFollowTheTree) {
    int h = MakeModel();
    MV1Model* m = MV1GetModel(h);
    const MV1ModelBase* base = m->base;
    // The root only moves and gives kind 1; the child has a rotation and gives kind 2.
    EXPECT_EQ(base->frames[0].transformKind, 1);
    EXPECT_EQ(base->frames[1].transformKind, 2);
    MV1SetPosition(h, Vec3{100, 0, 0});
    MV1RefreshMatrices(m);
    // The child's +X turns onto -Z (left-handed Y rotation), then root and model move it.
    Vec3 p = TransformPoint(Vec3{1, 0, 0}, m->frames[1].worldMatrix);
    EXPECT_NEAR(p.x, 100.0f, 1e-5f);
    // (1, 0, 0) -> child (0, 0, -1) -> root (0, 0, 9) -> model (100, 0, 9).
    EXPECT_NEAR(p.z, 9.0f, 1e-5f);
    // Bind pose: without the model's placement.
    Vec3 b = TransformPoint(Vec3{1, 0, 0}, base->frames[1].bindWorldMatrix);
    EXPECT_NEAR(b.x, 0.0f, 1e-5f);
    EXPECT_NEAR(b.z, 9.0f, 1e-5f);
    // The product must be the identity; m[3][2] is where the root's move of 10 along Z has to
    // cancel.
    Mat4 round = Mat4Mul(base->frames[1].bindWorldMatrix, base->frames[1].bindWorldInverse);
    EXPECT_NEAR(round.m[3][2], 0.0f, 1e-5f);
    EXPECT_NEAR(round.m[2][2], 1.0f, 1e-5f);
}

TEST_F(TransformTest, SkinMatricesAreOffsetTimesBoneWorld) {
    ReadModelFrame* root = ReadModelAddFrame(&rm, "root", nullptr);
    ReadModelFrame* bone = ReadModelAddFrame(&rm, "bone", root);
    bone->translation = Vec3{0, 5, 0};
    ReadModelMesh* mesh = AddMesh(root, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
    // Row 3 holds the translation, so -5 in Y undoes the bone's +5.
    AddWeights(mesh, bone->index, {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}})->offsetMatrix.m[3][1] = -5.0f;
    int base = Convert();
    ASSERT_GE(base, 0) << Log();
    int h = MV1CreateModelHandle();
    ASSERT_EQ(MV1InitModelFromBase(h, base), 0);
    MV1Model* m = MV1GetModel(h);
    MV1SetPosition(h, Vec3{0, 0, 7});
    MV1RefreshMatrices(m);
    // Bind pose: offset and bone cancel; only the placement is left.
    Vec3 p = TransformPoint(Vec3{1, 1, 1}, m->skinMatrices[0]);
    EXPECT_NEAR(p.x, 1.0f, 1e-5f);
    EXPECT_NEAR(p.y, 1.0f, 1e-5f);
    // (1, 1, 1) -> offset (1, -4, 1) -> bone (1, 1, 1) -> placement (1, 1, 8).
    EXPECT_NEAR(p.z, 8.0f, 1e-5f);
}

}  // namespace
