// Animation key set preparation and reduction.
#include "tests/model/model_base_fixture.h"

namespace {

using mcore::ModelCoreTest;

// Builds key sets straight in the fixture's form and runs the reduction and preparation passes on
// them. AddKeys hangs each set on the one animation in anim and raises rm.keyDataBytes; KeyBytes
// recounts the same total from the sets, so a pass that drops keys without lowering the total
// shows up as a mismatch.
class KeyTest : public ModelCoreTest {
protected:
    ReadModelAnimKeySet* AddKeys(int kind, int type, const std::vector<float>& times,
                                 const std::vector<float>& values) {
        // The first call makes the "walk" set and its animation, later calls reuse them, so the
        // sets are linked in call order. A test that exchanges rm has to null anim first, or the
        // new set would hang on an animation of the other form.
        if (anim == nullptr) {
            ReadModelAnimSet* set = ReadModelAddAnimSet(&rm, "walk");
            anim = ReadModelAddAnim(&rm, set);
        }
        ReadModelAnimKeySet* k = ReadModelAddAnimKeySet(&rm, anim);
        k->kind = static_cast<std::uint8_t>(kind);
        k->type = static_cast<std::uint8_t>(type);
        k->keyCount = static_cast<int>(times.size());
        // Needs at least one time, since back() of an empty vector is undefined.
        k->length = times.back();
        k->times = static_cast<float*>(MemListAlloc(static_cast<int>(times.size()) * 4, &rm.allocations));
        for (size_t i = 0; i < times.size(); ++i) k->times[i] = times[i];
        // values counts floats, not keys: three vector keys are 9 floats, 36 bytes.
        k->values = MemListAlloc(static_cast<int>(values.size()) * 4, &rm.allocations);
        std::memcpy(k->values, values.data(), values.size() * 4);
        // Four bytes per time and per value: three vector keys add (3 + 9) * 4 = 48.
        rm.keyDataBytes += static_cast<int>(times.size() + values.size()) * 4;
        return k;
    }
    // A key costs its value size, plus 4 bytes while its set still has explicit times. The
    // collinear set below goes from 48 bytes to 2 * (12 + 4) = 32.
    int KeyBytes() const {
        int n = 0;
        for (ReadModelAnim* a = rm.firstAnim; a != nullptr; a = a->next)
            for (ReadModelAnimKeySet* k = a->firstKeySet; k != nullptr; k = k->nextInAnim)
                n += k->keyCount * (ReadModelKeyValueSize(k->kind) + (k->explicitTimes ? 4 : 0));
        return n;
    }
    const float* Values(const ReadModelAnimKeySet* k) const { return static_cast<const float*>(k->values); }
    ReadModelAnim* anim = nullptr;
};

TEST_F(KeyTest, ReductionDropsWhatInterpolationGivesBack) {
    struct Case {
        const char* what;
        std::vector<float> times;
        std::vector<float> values;
        int keys;
        int explicitTimes;
    };
    // The order matters: the detail checks after the loop reach the first three sets through
    // nextInAnim.
    const Case cases[] = {
        {"collinear", {0, 10, 20}, {0, 0, 0, 1, 2, 3, 2, 4, 6}, 2, 1},
        {"equal", {0, 10, 20}, {1, 2, 3, 1, 2, 3, 1, 2, 3}, 1, 0},
        {"bent, evenly spaced", {0, 10, 20}, {0, 0, 0, 1, 0, 0, 0, 0, 0}, 3, 0},
        {"bent, uneven", {0, 10, 25}, {0, 0, 0, 1, 0, 0, 0, 0, 0}, 3, 1},
        {"two equal", {0, 5}, {4, 4, 4, 4, 4, 4}, 1, 0},
    };
    for (const Case& c : cases) {
        ReadModelAnimKeySet* k = AddKeys(KEYKIND_VECTOR, KEYTYPE_TRANSLATE, c.times, c.values);
        ASSERT_EQ(MV1ReduceAnimKeySet(&rm, k, 0), 0);
        EXPECT_EQ(k->keyCount, c.keys) << c.what;
        EXPECT_EQ(k->explicitTimes, c.explicitTimes) << c.what;
        EXPECT_FLOAT_EQ(Values(k)[0], c.values[0]) << c.what;
    }
    // Details: the collinear set keeps its end keys and times.
    ReadModelAnimKeySet* collinear = anim->firstKeySet;
    // The middle key (1, 2, 3) at time 10 lies halfway between its neighbours and goes, so index 1
    // is now the former last key.
    EXPECT_FLOAT_EQ(collinear->times[1], 20.0f);
    EXPECT_FLOAT_EQ(Values(collinear)[5], 6.0f);
    // One key left: implicit time from 0 with the set's length as step.
    ReadModelAnimKeySet* equal = collinear->nextInAnim;
    EXPECT_FLOAT_EQ(equal->startTime, 0.0f);
    EXPECT_FLOAT_EQ(equal->timeStep, 20.0f);
    // Evenly spaced keys that stay lose only their time array.
    ReadModelAnimKeySet* bent = equal->nextInAnim;
    EXPECT_FLOAT_EQ(bent->startTime, 0.0f);
    EXPECT_FLOAT_EQ(bent->timeStep, 10.0f);
    // The total spans all five sets: 32 + 12 + 36 + 48 + 12 = 140 bytes.
    EXPECT_EQ(rm.keyDataBytes, KeyBytes());
}

TEST_F(KeyTest, SingleKeyReductionOnlyCollapsesConstantSets) {
    ReadModelAnimKeySet* collinear = AddKeys(KEYKIND_FLOAT, KEYTYPE_SHAPE, {0, 1, 3}, {0, 1, 3});
    ReadModelAnimKeySet* equal = AddKeys(KEYKIND_FLOAT, KEYTYPE_SHAPE, {0, 1, 3}, {2, 2, 2});
    // With 1 as the last argument a straight line is kept: the values 0, 1, 3 equal their times,
    // so interpolation could give the middle key back, yet all three stay.
    ASSERT_EQ(MV1ReduceAnimKeySet(&rm, collinear, 1), 0);
    ASSERT_EQ(MV1ReduceAnimKeySet(&rm, equal, 1), 0);
    EXPECT_EQ(collinear->keyCount, 3);
    EXPECT_EQ(equal->keyCount, 1);
    EXPECT_EQ(rm.keyDataBytes, KeyBytes());
}

// 4 x 3 matrix keys: rows 0-2 the rotation (times a scale), row 3 the translation.
std::vector<float> MatrixKeys(float scale, const std::vector<float>& angles, const std::vector<Vec3>& moves) {
    std::vector<float> out;
    for (size_t i = 0; i < angles.size(); ++i) {
        // Scaling comes first in the row-vector product, so each rotation row has the length scale
        // while the translation pushed after the rows stays unscaled. One key is 12 floats, and
        // moves must be at least as long as angles.
        Mat4 m = Mat4Mul(Mat4Scale(scale, scale, scale), Mat4RotateY(angles[i]));
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) out.push_back(m.m[r][c]);
        out.push_back(moves[i].x);
        out.push_back(moves[i].y);
        out.push_back(moves[i].z);
    }
    return out;
}

TEST_F(KeyTest, MatrixKeysBecomeQuaternionsTranslationsAndScaleWhenScaled) {
    const std::vector<Vec3> moves = {{1, 2, 3}, {4, 6, 9}, {2, 8, 1}};
    for (float scale : {1.0f, 2.0f}) {
        ReadModel form{};
        InitReadModel(&form);
        // Sets the fixture's form aside so that each scale is prepared in a form of its own; the
        // second swap puts it back once this one is terminated.
        std::swap(form, rm);
        anim = nullptr;
        AddKeys(KEYKIND_MATRIX4X3, KEYTYPE_MATRIX4X4, {0, 4800, 9600}, MatrixKeys(scale, {0.0f, 0.5f, 1.5f}, moves));
        // Starts at a value other than 0, so that the check below shows the preparation resetting
        // it.
        anim->rotationOption = 3;
        ASSERT_EQ(MV1PrepareAnimKeySets(&rm), 0);
        const ReadModelAnimKeySet* translation = nullptr;
        const ReadModelAnimKeySet* rotation = nullptr;
        const ReadModelAnimKeySet* scaling = nullptr;
        int sets = 0;
        for (ReadModelAnimKeySet* k = anim->firstKeySet; k != nullptr; k = k->nextInAnim, ++sets) {
            if (k->type == KEYTYPE_TRANSLATE) translation = k;
            if (k->type == KEYTYPE_ROTATE) rotation = k;
            if (k->type == KEYTYPE_SCALE) scaling = k;
        }
        ASSERT_NE(translation, nullptr);
        ASSERT_NE(rotation, nullptr);
        EXPECT_EQ(sets, scale == 1.0f ? 2 : 3);
        EXPECT_EQ(scaling != nullptr, scale != 1.0f);
        EXPECT_EQ(rotation->kind, KEYKIND_QUATERNION);
        EXPECT_EQ(anim->rotationOption, 0);
        ASSERT_EQ(rotation->keyCount, 3);
        // Y(a) as a quaternion of the row-vector convention: (0, sin(a/2), 0, cos(a/2)).
        const float* q = Values(rotation);
        // Key 1 starts at float 4 and has the angle 0.5, hence the half angle 0.25.
        EXPECT_NEAR(q[4 + 1], std::sin(0.25f), 1e-5f);
        EXPECT_NEAR(q[4 + 3], std::cos(0.25f), 1e-5f);
        EXPECT_EQ(translation->kind, KEYKIND_VECTOR);
        // Float 7 is the y of key 2, taken from the move (2, 8, 1).
        EXPECT_FLOAT_EQ(Values(translation)[3 * 2 + 1], 8.0f);
        if (scaling != nullptr) {
            EXPECT_EQ(scaling->kind, KEYKIND_VECTOR);
            EXPECT_EQ(scaling->keyCount, 1);  // constant scale collapses to one key
            EXPECT_NEAR(Values(scaling)[0], 2.0f, 1e-5f);
        }
        EXPECT_EQ(rm.keyDataBytes, KeyBytes());
        TerminateReadModel(&rm);
        std::swap(form, rm);
    }
    // Still points into the form terminated in the last pass, so it is cleared.
    anim = nullptr;
}

TEST_F(KeyTest, VectorKeysWithAConstantAxisAreSplitAndSimplified) {
    // x moves unevenly, y and z stay: x keeps its keys, y and z collapse.
    AddKeys(KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10, 20}, {0, 5, 7, 1, 5, 7, 3, 5, 7});
    // For x the halfway value at time 10 would be 1.5, not 1, so the middle key cannot be dropped.
    ASSERT_EQ(MV1PrepareAnimKeySets(&rm), 0);
    std::vector<int> types;
    for (ReadModelAnimKeySet* k = anim->firstKeySet; k != nullptr; k = k->nextInAnim) types.push_back(k->type);
    EXPECT_EQ(types, (std::vector<int>{KEYTYPE_TRANSLATE_X, KEYTYPE_TRANSLATE_Y, KEYTYPE_TRANSLATE_Z}));
    EXPECT_EQ(anim->firstKeySet->keyCount, 3);
    EXPECT_EQ(anim->firstKeySet->nextInAnim->keyCount, 1);
    EXPECT_EQ(rm.keyDataBytes, KeyBytes());
}

TEST_F(KeyTest, ConvertedBaseCarriesThePreparedKeys) {
    ReadModelFrame* frame = ReadModelAddFrame(&rm, "arm", nullptr);
    AddKeys(KEYKIND_VECTOR, KEYTYPE_TRANSLATE, {0, 10, 20}, {0, 0, 0, 1, 2, 3, 2, 4, 6});
    anim->targetFrameIndex = frame->index;
    int h = Convert();
    ASSERT_GE(h, 0) << Log();
    MV1ModelBase* base = MV1GetModelBase(h);
    ASSERT_EQ(base->animSetCount, 1);
    EXPECT_STREQ(base->animSets[0].name, "walk");
    ASSERT_EQ(base->animCount, 1);
    // The form names the target by index; the base holds a pointer into its own frame array.
    EXPECT_EQ(base->anims[0].targetFrame, &base->frames[0]);
    ASSERT_EQ(base->anims[0].keySetCount, 1);
    const MV1AnimKeySetBase& k = base->anims[0].keySets[0];
    EXPECT_EQ(k.type, KEYTYPE_TRANSLATE);
    // Conversion runs the reduction too: the middle of the three collinear keys is gone, and float
    // 5 is the z of the former last key.
    EXPECT_EQ(k.keyCount, 2);
    EXPECT_FLOAT_EQ(static_cast<const float*>(k.values)[5], 6.0f);
    EXPECT_FLOAT_EQ(k.times[1], 20.0f);
    MV1DeleteModelBase(h);
}

}  // namespace
