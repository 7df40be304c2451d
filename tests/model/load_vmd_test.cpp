// The VMD reader: resampled bone keys, curves, the short-way blend, morph
// and camera keys, the reader on its own, IK solving, bad files, the corpus.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "tests/model/model_test_util.h"
#include "tests/model/pmd_fixture.h"

namespace {

using modeltest::ModelTest;
using namespace pmdtest;

// A form with frames (name, rest translation), as the PMD reader leaves it.
struct Form {
    // The destructor hands the model back, so pointers taken from it, frames and key sets alike,
    // are good only while the Form lives. Tests that use a Form need no cleanup of their own.
    Form() { InitReadModel(&model); }
    ~Form() { TerminateReadModel(&model); }
    // The name is converted to CP932 before it is stored, because the reader finds its target
    // frames by name. The rest translation matters to the expected numbers: the reader adds it to
    // each translation key. The first frame added gets index 0.
    ReadModelFrame* Add(const std::string& utf8, Vec3 rest, ReadModelFrame* parent = nullptr) {
        ReadModelFrame* f = ReadModelAddFrame(&model, krtest::Utf8ToCp932(utf8).c_str(), parent);
        f->translation = rest;
        return f;
    }
    // Returns the reader's own result, 0 on success. With the default arguments there are no bones
    // and no IK chains, so the motion's keys alone make the anims; the IK tests pass the arrays of
    // a Rig.
    int Read(const std::string& vmd, PmdBone* bones = nullptr, int boneCount = 0, PmdIkChain* chains = nullptr,
             int chainCount = 0) {
        // A copy of exactly the file's size. A std::string keeps a zero byte behind its text,
        // which would hide a read one byte past the end; the vector has none.
        std::vector<std::uint8_t> exact(vmd.begin(), vmd.end());
        return ReadVmdMotion("Anim000", bones, 0, &model, exact.data(), static_cast<int>(exact.size()), boneCount,
                             chains, chainCount);
    }
    ReadModel model{};
};

// The array has no type of its own, so the caller must know the stride: 3 floats for a translation
// key, 4 for a rotation and 1 for a morph. Frame 5 starts at 15, 20 and 5 in turn.
const float* Values(const ReadModelAnimKeySet* k) { return static_cast<const float*>(k->values); }

// ---------------------------------------------------------------- bone keys
TEST_F(ModelTest, VmdLinearKeysAreResampledAtEveryFrame) {
    Form form;
    form.Add("センター", {1, 2, 3});
    BoneKey a{"センター", 0, {0, 0, 0}};
    BoneKey b{"センター", 10, {10, 20, 30}};
    BoneKey single{"センター", 30, {7, 7, 7}};
    single.name = "nothere";  // no frame of that name: dropped
    // The key of frame 10 is passed before that of frame 0, so the rising times checked below also
    // show that the reader sorts by frame.
    ASSERT_EQ(form.Read(BuildVmd({b, a, single})), 0) << Log();
    const ReadModel& m = form.model;
    ASSERT_EQ(m.animSetCount, 1);
    EXPECT_STREQ(m.firstAnimSet->name, "Anim000");
    EXPECT_FLOAT_EQ(m.firstAnimSet->length, 30.0f);  // the motion's last frame, dropped keys included
    ASSERT_EQ(m.animCount, 1);
    const ReadModelAnim* anim = m.firstAnim;
    EXPECT_EQ(anim->targetFrameIndex, 0);
    // The anim ends at its own last key, 10, while the set around it runs to 30.
    EXPECT_FLOAT_EQ(anim->length, 10.0f);
    ASSERT_EQ(anim->keySetCount, 2);
    const ReadModelAnimKeySet* t = anim->firstKeySet;
    const ReadModelAnimKeySet* r = t->nextInAnim;
    EXPECT_EQ(t->kind, KEYKIND_VECTOR);
    EXPECT_EQ(t->type, KEYTYPE_TRANSLATE);
    EXPECT_EQ(r->kind, KEYKIND_QUATERNION);
    EXPECT_EQ(r->type, KEYTYPE_ROTATE);
    // Two keys in the file become one for each frame from 0 to 10, both ends included, hence 11.
    ASSERT_EQ(t->keyCount, 11);
    ASSERT_EQ(r->keyCount, 11);
    for (int i = 0; i <= 10; ++i) {
        EXPECT_FLOAT_EQ(t->times[i], static_cast<float>(i));
        EXPECT_FLOAT_EQ(r->times[i], static_cast<float>(i));
    }
    // Half-way at frame 5, plus the rest translation.
    EXPECT_NEAR(Values(t)[15], 6.0f, 1e-5f);
    // Index 16 is 5 * 3 + 1, the y of frame 5: half of 20 plus the rest translation 2 gives 12.
    EXPECT_NEAR(Values(t)[16], 12.0f, 1e-5f);
    EXPECT_NEAR(Values(t)[17], 18.0f, 1e-5f);
    // Index 30 is the x of frame 10: the key's 10 plus the rest 1.
    EXPECT_NEAR(Values(t)[30], 11.0f, 1e-5f);
    // Each key counts its value and a 4-byte time: 11 * 16 for the translations and 11 * 20 for
    // the rotations, 396 bytes in all.
    EXPECT_EQ(m.keyDataBytes, 11 * (12 + 4) + 11 * (16 + 4));
}

TEST_F(ModelTest, VmdSingleKeyGivesOneKey) {
    Form form;
    form.Add("頭", {0, 1, 0});
    ASSERT_EQ(form.Read(BuildVmd({BoneKey{"頭", 30, {1, 0, 0}}})), 0) << Log();
    const ReadModelAnimKeySet* t = form.model.firstAnim->firstKeySet;
    // Resampling runs between keys, not from frame 0, so a lone key at frame 30 stays a single key
    // with time 30.
    ASSERT_EQ(t->keyCount, 1);
    EXPECT_FLOAT_EQ(t->times[0], 30.0f);
    // x is the key's 1 plus rest 0, and y the key's 0 plus rest 1. Both come to 1, each from a
    // different source.
    EXPECT_FLOAT_EQ(Values(t)[0], 1.0f);
    EXPECT_FLOAT_EQ(Values(t)[1], 1.0f);
    EXPECT_EQ(t->nextInAnim->keyCount, 1);
}

TEST_F(ModelTest, VmdRotationsBlendTheShortWay) {
    Form form;
    form.Add("腕", {0, 0, 0});
    // Sine and cosine of 45 degrees, the half angle of a 90 degree turn.
    const float h = std::sqrt(0.5f);
    // The second key is +90 degrees about Y written as its negative quaternion.
    BoneKey a{"腕", 0, {}, {0, 0, 0, 1}};
    // The dot product with the first key is -h. A blend that does not flip the sign first would go
    // the long way round and stand at -135 degrees at half-way, not at 45.
    BoneKey b{"腕", 10, {}, {0, -h, 0, -h}};
    ASSERT_EQ(form.Read(BuildVmd({a, b})), 0) << Log();
    // The rotation set is the last of the two, and 5 * 4 skips to frame 5. Half of 90 degrees is
    // 45, whose half angle is pi / 8.
    const float* q = Values(form.model.firstAnim->lastKeySet) + 5 * 4;
    EXPECT_NEAR(q[0], 0.0f, 1e-5f);
    EXPECT_NEAR(q[1], std::sin(3.14159265f / 8), 1e-5f);  // 45 degrees about Y
    EXPECT_NEAR(q[2], 0.0f, 1e-5f);
    EXPECT_NEAR(q[3], std::cos(3.14159265f / 8), 1e-5f);
}

// y of the curve at x, solved by bisection.
float ReferenceCurve(float x1, float y1, float x2, float y2, float x) {
    // A cubic Bezier with its ends fixed at 0 and 1, so that the two inner control values are
    // enough. The same formula serves x and y.
    auto bez = [](float a, float b, float t) {
        return 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
    };
    // With control values between 0 and 1, x does not fall as t rises, so halving the interval
    // closes in on the t that belongs to x. Sixty halvings go beyond what a float can tell apart.
    float lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        float mid = (lo + hi) / 2;
        (bez(x1, x2, mid) < x ? lo : hi) = mid;
    }
    return bez(y1, y2, (lo + hi) / 2);
}

TEST_F(ModelTest, VmdCurvesShapeEachChannel) {
    Form form;
    form.Add("足", {0, 0, 0});
    BoneKey a{"足", 0, {0, 0, 0}};
    BoneKey b{"足", 8, {8, 8, 8}};
    // The curve sits on the later key and shapes the stretch that leads up to it; key a keeps its
    // default curves.
    b.curves[0] = Curve{100, 10, 110, 60};  // X eases in; Y and Z stay linear
    ASSERT_EQ(form.Read(BuildVmd({a, b})), 0) << Log();
    const float* v = Values(form.model.firstAnim->firstKeySet);
    for (int f = 1; f < 8; ++f) {
        float x = f / 8.0f;
        // Control points are stored in steps of 1/127, so they are divided before use, and the
        // factor 8 turns the curve's 0..1 into the distance moved. The tolerance of 0.02 leaves
        // the reader free to solve the curve in another way, whereas the linear y is held to 1e-5.
        EXPECT_NEAR(v[f * 3 + 0], 8 * ReferenceCurve(100 / 127.f, 10 / 127.f, 110 / 127.f, 60 / 127.f, x), 0.02f) << f;
        EXPECT_NEAR(v[f * 3 + 1], static_cast<float>(f), 1e-5f);
    }
    EXPECT_LT(v[2 * 3], 1.0f);  // well below the linear 2
}

TEST_F(ModelTest, VmdEqualFramesKeepFileOrder) {
    Form form;
    form.Add("b", {0, 0, 0});
    // Two keys at frame 0: the later one counts from frame 0 on.
    ASSERT_EQ(form.Read(BuildVmd({BoneKey{"b", 0, {1, 0, 0}}, BoneKey{"b", 0, {2, 0, 0}}, BoneKey{"b", 4, {6, 0, 0}}})),
              0);
    // From the second key the move is 2 to 6 over 4 frames, which gives 4 at frame 2. Starting
    // from the first key it would be 1 to 6, and frame 2 would read 3.5.
    const float* v = Values(form.model.firstAnim->firstKeySet);
    EXPECT_FLOAT_EQ(v[0], 2.0f);
    EXPECT_FLOAT_EQ(v[2 * 3], 4.0f);
}

// ---------------------------------------------------------------- morphs and camera
TEST_F(ModelTest, VmdMorphKeysDriveKnownShapesOnly) {
    Form form;
    ReadModelFrame* mesh = form.Add("Mesh", {0, 0, 0});
    ReadModelAddShape(&form.model, krtest::Utf8ToCp932("まばたき").c_str(), mesh);
    ReadModelAddShape(&form.model, krtest::Utf8ToCp932("あ").c_str(), mesh);
    // The two keys of one morph are out of order and have another morph's key between them, so the
    // reader must both group by name and sort by frame.
    std::string vmd = BuildVmd({}, {MorphKey{"あ", 20, 1.0f}, MorphKey{"怒り", 5, 1.0f}, MorphKey{"あ", 4, 0.5f}});
    ASSERT_EQ(form.Read(vmd), 0) << Log();
    const ReadModel& m = form.model;
    ASSERT_EQ(m.animCount, 1);
    EXPECT_STREQ(m.firstAnim->targetFrameName, "Mesh");
    EXPECT_FLOAT_EQ(m.firstAnim->length, 20.0f);
    ASSERT_EQ(m.firstAnim->keySetCount, 1);  // the unknown morph is ignored
    const ReadModelAnimKeySet* k = m.firstAnim->firstKeySet;
    EXPECT_EQ(k->kind, KEYKIND_FLOAT);
    EXPECT_EQ(k->type, KEYTYPE_SHAPE);
    // The shape's index follows the order of the ReadModelAddShape calls, and this one was added
    // second.
    EXPECT_EQ(k->targetIndex, 1);
    // Morph keys are kept as they are, not resampled: frames 4 and 20 give two keys, not
    // seventeen.
    ASSERT_EQ(k->keyCount, 2);
    EXPECT_FLOAT_EQ(k->times[0], 4.0f);
    EXPECT_FLOAT_EQ(Values(k)[0], 0.5f);
    EXPECT_FLOAT_EQ(k->times[1], 20.0f);
    EXPECT_FLOAT_EQ(Values(k)[1], 1.0f);
}

TEST_F(ModelTest, VmdOnItsOwnGivesOnlyTheCamera) {
    CameraKey c0;
    c0.frame = 0;
    c0.viewAngle = 45;
    c0.pos = {0, 10, 0};
    c0.rot = {0.5f, 0, 0};
    c0.distance = -50;
    CameraKey c1 = c0;
    c1.frame = 10;
    c1.viewAngle = 30;
    c1.pos = {10, 10, 0};
    c1.rot = {1.5f, 0, 0};
    c1.distance = -30;
    c1.projection = 1;
    // The bone and morph keys have no model to act on here and must leave no trace in the result.
    // The later camera key is written first, so sorting is tested as well.
    std::string vmd = BuildVmd({BoneKey{"センター", 0}, BoneKey{"センター", 10}}, {MorphKey{"あ", 3, 1}}, {c1, c0});
    Image image(vmd, "motion.vmd", "motion");
    ReadModel m;
    ASSERT_EQ(MV1LoadVMDToReadModel(&image.info, &m), 0) << Log();
    EXPECT_EQ(m.doubleSidedTranslucent, 1);
    EXPECT_STREQ(m.name, "motion");
    ASSERT_EQ(m.frameCount, 1);
    EXPECT_STREQ(m.firstFrame->name, "Camera000");
    ASSERT_EQ(m.animCount, 1);
    const ReadModelAnim* anim = m.firstAnim;
    EXPECT_STREQ(anim->targetFrameName, "Camera000");
    EXPECT_FLOAT_EQ(anim->length, 10.0f);
    ASSERT_EQ(anim->keySetCount, 5);
    // The sets come in a fixed order: position, rotation angles, distance, view angle, projection.
    // The first two hold three floats a key, the others one. Distance and view angle share both
    // kind and type, so the checks below tell them apart by their place in the list.
    const std::uint8_t kinds[5] = {1, 1, 5, 5, 4};
    const std::uint8_t types[5] = {10, 0, 20, 20, 20};
    const ReadModelAnimKeySet* sets[5];
    const ReadModelAnimKeySet* k = anim->firstKeySet;
    for (int s = 0; s < 5; ++s, k = k->nextInAnim) {
        sets[s] = k;
        EXPECT_EQ(k->kind, kinds[s]) << s;
        EXPECT_EQ(k->type, types[s]) << s;
        EXPECT_EQ(k->targetIndex, 0);
        ASSERT_EQ(k->keyCount, 11);
    }
    // Frame 5, linear curves: half-way everywhere; the view angle falls from 45 to 30.
    EXPECT_FLOAT_EQ(Values(sets[3])[5], 37.5f);
    // Half-way values: x from 0 to 10 gives 5, the angle from 0.5 to 1.5 gives 1, and the distance
    // from -50 to -30 gives -40.
    EXPECT_FLOAT_EQ(Values(sets[0])[5 * 3], 5.0f);
    EXPECT_FLOAT_EQ(Values(sets[1])[5 * 3], 1.0f);
    EXPECT_FLOAT_EQ(Values(sets[2])[5], -40.0f);
    // The projection flag is A's, stored as a float; the last key gives its own.
    EXPECT_FLOAT_EQ(Values(sets[4])[5], 0.0f);
    EXPECT_FLOAT_EQ(Values(sets[4])[10], 1.0f);
    EXPECT_FLOAT_EQ(Values(sets[3])[10], 30.0f);
    TerminateReadModel(&m);
    // Counted after the model is released, so a block still alive would be one the loader forgot.
    EXPECT_EQ(LiveBlocks(), 0);
}

// ---------------------------------------------------------------- bad files
TEST_F(ModelTest, VmdRefusesOtherFilesAndTruncatedOnes) {
    std::string old = "Vocaloid Motion Data file";
    // Padded past the 50-byte header and the 4-byte count, so that this file is refused for its
    // text and not for its length. The other two inputs are too short to hold a header.
    old.resize(60, '\0');
    for (const std::string& bytes : {old, std::string("Pmd"), std::string()}) {
        OpenLogFile();
        Image image(bytes, "x.vmd", "x");
        ReadModel m;
        EXPECT_EQ(MV1LoadVMDToReadModel(&image.info, &m), -1);
        EXPECT_EQ(MV1LoadVMD(&image.info), -1);
        auto lines = LogLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "VMD Load Error : 対応していない VMD バージョンです");
    }
    // Every cut of a valid file either loads (cut between sections) or says why.
    CameraKey c;
    std::string vmd = BuildVmd({BoneKey{"a", 0}, BoneKey{"a", 3}}, {MorphKey{"m", 1, 1}}, {c});
    for (size_t n = 26; n < vmd.size(); ++n) {
        OpenLogFile();
        Image image(vmd.substr(0, n), "x.vmd", "x");
        ReadModel m;
        int r = MV1LoadVMDToReadModel(&image.info, &m);
        // A cut that loads leaves a model to release; without this the block count at the end of
        // the test would not be 0.
        if (r == 0) TerminateReadModel(&m);
        else EXPECT_NE(Log().find("VMD Load Error : "), std::string::npos) << n;
    }
    // Header, bone key count, one whole key of 111 bytes and 10 bytes of the next: the count
    // promises two keys, but the data ends inside the second.
    Image cut(vmd.substr(0, 50 + 4 + 111 + 10), "x.vmd", "x");
    ReadModel m;
    EXPECT_EQ(MV1LoadVMDToReadModel(&cut.info, &m), -1);
    EXPECT_NE(Log().find("VMD Load Error : ファイルのデータが足りません"), std::string::npos);
    EXPECT_EQ(LiveBlocks(), 0);
}

// ---------------------------------------------------------------- IK
// Bones given by model-space position; translations and frames follow.
struct Rig {
    // The parent is an index into the same list, or -1 for a root. Parents must stand before their
    // children, since the constructor takes the parent's frame from the bone already built.
    struct Def {
        const char* name;
        int parent;
        Vec3 pos;
        bool knee;
    };
    explicit Rig(std::vector<Def> defs) {
        bones.resize(defs.size());
        for (size_t i = 0; i < defs.size(); ++i) {
            PmdBone& b = bones[i];
            // Clears the fields that are not set below, among them ikDriven, which has to be 0
            // until Chain marks the bone.
            std::memset(&b, 0, sizeof b);
            std::strncpy(b.name, defs[i].name, 20);
            b.parent = defs[i].parent;
            b.position = defs[i].pos;
            Vec3 t = defs[i].pos;
            if (b.parent >= 0) {
                Vec3 p = defs[b.parent].pos;
                // No bone is rotated at rest, so the local translation is the plain difference:
                // (0,5,0) below (0,10,0) becomes (0,-5,0).
                t = Vec3{t.x - p.x, t.y - p.y, t.z - p.z};
            }
            b.translation = t;
            b.rotation = Vec4{0, 0, 0, 1};
            b.isKnee = defs[i].knee ? 1 : 0;
            b.frame = form.Add(defs[i].name, t, b.parent >= 0 ? bones[b.parent].frame : nullptr);
        }
        // World and Distance read the world matrices, so these must be ready before a test
        // measures the rest pose.
        PmdComputeBoneMatrices(bones.data(), static_cast<int>(bones.size()));
    }
    // The chain points into links, which this Rig owns: it is valid while the Rig lives and until
    // the next call of Chain. The list runs from the bone nearest the effector up to the root.
    PmdIkChain Chain(int ik, int effector, std::vector<int> chain, int iterations, float limit) {
        links = std::move(chain);
        PmdIkChain c{};
        c.ikBone = ik;
        c.effector = effector;
        c.length = static_cast<int>(links.size());
        c.iterations = iterations;
        c.limit = limit;
        c.chainBones = links.data();
        c.hasKnee = bones[ik].isKnee || bones[effector].isKnee;
        // The effector and the links are marked as driven by IK. The IK bone itself is not, as it
        // is the target and follows its own keys.
        bones[effector].ikDriven = 1;
        for (int l : links) {
            c.hasKnee |= bones[l].isKnee;
            bones[l].ikDriven = 1;
        }
        return c;
    }
    Vec3 World(int b) const {
        // Matrices keep their translation in row 3.
        const Mat4& m = bones[b].worldMatrix;
        return Vec3{m.m[3][0], m.m[3][1], m.m[3][2]};
    }
    float Distance(int a, int b) const {
        Vec3 p = World(a), q = World(b);
        return std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
    }
    Form form;
    std::vector<PmdBone> bones;
    std::vector<int> links;
};

TEST_F(ModelTest, IkChainReachesAReachableTarget) {
    // The target is about 7.7 from the root and the two links together are 10 long, so it can be
    // reached.
    Rig rig({{"root", -1, {0, 10, 0}, false},
             {"mid", 0, {0, 5, 0}, false},
             {"end", 1, {0, 0, 0}, false},
             {"ik", -1, {3, 3, 1}, false}});
    PmdIkChain chain = rig.Chain(3, 2, {1, 0}, 40, 1.0f);
    EXPECT_EQ(PmdSolveIkChain(rig.bones.data(), 4, &chain), 40);  // no knee: the budget is the iteration count
    EXPECT_LT(rig.Distance(2, 3), 0.01f);
}

TEST_F(ModelTest, IkKneeStaysWithinItsLimits) {
    Rig rig({{"hip", -1, {0, 10, 0}, false},
             {"右ひざ", 0, {0, 5, 0}, true},
             {"ankle", 1, {0, 0, 0}, false},
             {"ik", -1, {3, 5, 12}, false}});
    PmdIkChain chain = rig.Chain(3, 2, {1, 0}, 30, 1.0f);
    float before = rig.Distance(2, 3);
    PmdSolveIkChain(rig.bones.data(), 4, &chain);
    Vec3 e = PmdQuaternionToEuler(rig.bones[1].rotation);
    // The knee turns one way about X, with 0.0001 as its upper end. Y may move about 3 degrees
    // either way and Z is held at 0.
    EXPECT_LE(e.x, 0.0001f + 1e-6f);
    EXPECT_LE(std::fabs(e.y), 0.052359883f + 1e-5f);
    EXPECT_NEAR(e.z, 0.0f, 1e-4f);
    // The target is about 13.3 from the hip while the leg is 10 long, so the test asks for
    // progress and not for contact.
    EXPECT_LT(rig.Distance(2, 3), before);
}

TEST_F(ModelTest, IkPassesNeverExceed10000) {
    // A lone knee pushed against its limit raises the budget by 10 each pass.
    Rig rig({{"thigh", -1, {0, 10, 0}, false},
             {"ひざ", 0, {0, 5, 0}, true},
             {"foot", 1, {0, 0, 0}, false},
             {"ik", -1, {0, 5, -20}, false}});
    PmdIkChain chain = rig.Chain(3, 2, {1}, 5, 1.0f);
    EXPECT_EQ(PmdSolveIkChain(rig.bones.data(), 4, &chain), 10000);
    // The same bones and target with the knee flag off: nothing raises the budget, and the five
    // passes asked for are the five made.
    Rig plain({{"thigh", -1, {0, 10, 0}, false},
               {"knee", 0, {0, 5, 0}, false},
               {"foot", 1, {0, 0, 0}, false},
               {"ik", -1, {0, 5, -20}, false}});
    PmdIkChain chain2 = plain.Chain(3, 2, {1}, 5, 1.0f);
    EXPECT_EQ(PmdSolveIkChain(plain.bones.data(), 4, &chain2), 5);
}

TEST_F(ModelTest, IkBendsAStraightChainOnlyWithAKnee) {
    // A straight leg whose target lies on its own line, inside its reach
    // (on the effector itself: the reach test runs for every chain bone).
    struct Case {
        bool knee;
        float targetY;
    };
    // With the target on the line of the leg, every link already points at it and has no axis to
    // turn about. At height 0.5 the straight leg therefore stays 0.5 too long unless something
    // else bends it.
    for (Case c : {Case{false, 0.0f}, Case{false, 0.5f}, Case{true, 0.5f}}) {
        bool knee = c.knee;
        Rig rig({{"upper", -1, {0, 10, 0}, false},
                 {knee ? "ひざ" : "lower", 0, {0, 5, 0}, knee},
                 {"end", 1, {0, 0, 0}, false},
                 {"ik", -1, {0, c.targetY, 0}, false}});
        PmdIkChain chain = rig.Chain(3, 2, {1, 0}, 20, 1.0f);
        // The motion holds no keys at all, yet the solve is still baked for frame 0.
        ASSERT_EQ(rig.form.Read(BuildVmd({}), rig.bones.data(), 4, &chain, 1), 0) << Log();
        // The baked keys of frame 0 for the chain bones.
        const ReadModelAnim* upper = FindAnim(rig.form.model, "upper");
        ASSERT_NE(upper, nullptr);
        ASSERT_EQ(upper->lastKeySet->keyCount, 1);
        const float* q = Values(upper->lastKeySet);
        if (knee) {
            // A w of 1 means no rotation; staying below 0.9999 asks for a turn of more than about
            // 1.6 degrees.
            EXPECT_LT(std::fabs(q[3]), 0.9999f) << "the reach test bends a knee chain";
            EXPECT_LT(rig.Distance(2, 3), 0.5f);
        } else {
            EXPECT_FLOAT_EQ(q[3], 1.0f) << "a chain without a knee is never bent";
            EXPECT_FLOAT_EQ(q[0], 0.0f);
        }
        // Translation keys hold the rest translation.
        EXPECT_FLOAT_EQ(Values(upper->firstKeySet)[1], 10.0f);
    }
}

TEST_F(ModelTest, IkIsBakedIntoEveryFrame) {
    Rig rig({{"root", -1, {0, 10, 0}, false},
             {"mid", 0, {0, 5, 0}, false},
             {"end", 1, {0, 0, 0}, false},
             {"ik", -1, {0, 0, 0}, false}});
    PmdIkChain chain = rig.Chain(3, 2, {1, 0}, 40, 1.0f);
    // The IK bone moves from (0,0,0) to (3,3,1) over 4 frames; "mid" has keys of its own.
    std::string vmd = BuildVmd({BoneKey{"ik", 0, {0, 0, 0}}, BoneKey{"ik", 4, {3, 3, 1}}, BoneKey{"mid", 2, {}}});
    ASSERT_EQ(rig.form.Read(vmd, rig.bones.data(), 4, &chain, 1), 0) << Log();
    for (const char* name : {"root", "mid", "end"}) {
        const ReadModelAnim* a = FindAnim(rig.form.model, name);
        ASSERT_NE(a, nullptr) << name;
        // "root" and "end" have no keys in the file and "mid" has one at frame 2, but bones driven
        // by IK get a key for each frame from 0 to 4.
        EXPECT_EQ(a->lastKeySet->keyCount, 5) << name;  // frames 0 .. the motion's last
        EXPECT_FLOAT_EQ(a->lastKeySet->times[4], 4.0f);
    }
    // At the last frame the baked pose puts the end on the target.
    const ReadModelAnim* root = FindAnim(rig.form.model, "root");
    const ReadModelAnim* mid = FindAnim(rig.form.model, "mid");
    // Offset 16 is frame 4 times 4 floats. The cast relies on Vec4 being four floats in the order
    // x, y, z, w, as the keys are.
    rig.bones[0].rotation = *reinterpret_cast<const Vec4*>(Values(root->lastKeySet) + 16);
    rig.bones[1].rotation = *reinterpret_cast<const Vec4*>(Values(mid->lastKeySet) + 16);
    rig.bones[3].translation = Vec3{3, 3, 1};
    // Applies the baked rotations from the root down. The end's own rotation can be left out,
    // because it does not move the end's origin.
    PmdComputeBoneMatrices(rig.bones.data(), 4);
    EXPECT_LT(rig.Distance(2, 3), 0.01f);
}

// ---------------------------------------------------------------- corpus
TEST_F(ModelTest, RealVmdFilesLoad) {
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders()) {
        int loaded = 0;
        for (const std::string& path : krtest::FilesUnder(folder.root, "vmd", {".vmd"})) {
            OpenLogFile();
            std::string bytes = krtest::ReadFileBytes(path);
            Image image(bytes, "motion.vmd", "motion");
            ReadModel m;
            int r = MV1LoadVMDToReadModel(&image.info, &m);
            if (r == 0) {
                ++loaded;
                EXPECT_EQ(m.animSetCount, 1);
                TerminateReadModel(&m);
            } else {
                EXPECT_FALSE(LogLines().empty()) << path;
            }
        }
        // The counts are fixed, so a motion added to or taken from either folder has to be
        // followed by a change here.
        EXPECT_EQ(loaded, folder.corpus ? 6 : 1) << folder.root;
    }
    EXPECT_EQ(LiveBlocks(), 0);
}

}  // namespace
