// X animations posed by the model system against assimp's reading of the same
// files: every frame's world matrix at 0, 1/3 and 2/3 of each set's length.
// assimp is linked into this program only.
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "krlib/KrLib.h"
#include "tests/model/model_base_fixture.h"

namespace {

// A key track value at tick t: the first key before it, the last after it,
// linear between (spherical for rotations), as assimp's own viewer samples.
template <typename Key, typename Value, typename Blend>
Value SampleTrack(const Key* keys, unsigned count, double t, Value fallback, Blend blend) {
    if (count == 0) return fallback;
    if (t <= keys[0].mTime) return keys[0].mValue;
    for (unsigned i = 1; i < count; ++i) {
        if (t < keys[i].mTime) {
            double gap = keys[i].mTime - keys[i - 1].mTime;
            float f = gap > 0 ? static_cast<float>((t - keys[i - 1].mTime) / gap) : 0.0f;
            return blend(keys[i - 1].mValue, keys[i].mValue, f);
        }
    }
    return keys[count - 1].mValue;
}

aiVector3D Lerp(const aiVector3D& a, const aiVector3D& b, float f) { return a + (b - a) * f; }
aiQuaternion Slerp(const aiQuaternion& a, const aiQuaternion& b, float f) {
    aiQuaternion out;
    aiQuaternion::Interpolate(out, a, b, f);
    return out.Normalize();
}

// World matrices of every named node of the scene, with the tracks sampled
// at tick t. assimp's tracks carry no mirror (a quaternion and positive
// scales), so an animated node whose matrix mirrors, and the nodes below it,
// go to `mirrored` instead.
void PoseNodes(const aiNode* node, const aiMatrix4x4& parent, const std::map<std::string, const aiNodeAnim*>& tracks,
               double t, bool mirrored, std::map<std::string, aiMatrix4x4>* worlds) {
    aiMatrix4x4 local = node->mTransformation;
    auto it = tracks.find(node->mName.C_Str());
    if (it != tracks.end() && local.Determinant() < 0) mirrored = true;
    if (it != tracks.end()) {
        const aiNodeAnim* track = it->second;
        aiVector3D scale, position;
        aiQuaternion rotation;
        local.Decompose(scale, rotation, position);
        position = SampleTrack(track->mPositionKeys, track->mNumPositionKeys, t, position, Lerp);
        rotation = SampleTrack(track->mRotationKeys, track->mNumRotationKeys, t, rotation, Slerp);
        scale = SampleTrack(track->mScalingKeys, track->mNumScalingKeys, t, scale, Lerp);
        // Scale, then rotate, then move (composed by hand: assimp's
        // constructor from the three parts scales after rotating).
        aiMatrix4x4 s, t;
        local =
            aiMatrix4x4::Translation(position, t) * aiMatrix4x4(rotation.GetMatrix()) * aiMatrix4x4::Scaling(scale, s);
    }
    aiMatrix4x4 world = parent * local;
    if (node->mName.length > 0 && !mirrored) (*worlds)[node->mName.C_Str()] = world;
    for (unsigned i = 0; i < node->mNumChildren; ++i) PoseNodes(node->mChildren[i], world, tracks, t, mirrored, worlds);
}

class XPoseTest : public mcore::ModelCoreTest {};

// Frames compared for one file and the largest difference found.
struct Comparison {
    int frames = 0;
    float worst = 0.0f;
};

Comparison ComparePoses(int model, const aiScene* scene, int set, float time, const std::string& what) {
    const aiAnimation* anim = scene->mAnimations[set];
    std::map<std::string, const aiNodeAnim*> tracks;
    for (unsigned c = 0; c < anim->mNumChannels; ++c)
        tracks[anim->mChannels[c]->mNodeName.C_Str()] = anim->mChannels[c];
    std::map<std::string, aiMatrix4x4> worlds;
    PoseNodes(scene->mRootNode, aiMatrix4x4(), tracks, time, false, &worlds);

    MV1Model* m = MV1GetModel(model);
    MV1RefreshMatrices(m);
    Comparison result;
    for (int f = 0; f < m->base->frameCount; ++f) {
        auto it = worlds.find(m->base->frames[f].name);
        if (it == worlds.end()) continue;
        const Mat4& ours = m->frames[f].worldMatrix;
        const aiMatrix4x4& theirs = it->second;  // column-vector form: the transpose of ours
        float scale = 1.0f;
        for (int r = 0; r < 4; ++r) scale = std::max(scale, std::fabs(theirs[r][3]));
        float worst = 0.0f;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(ours.m[r][c] - theirs[c][r]) / (r == 3 ? scale : 1.0f));
        EXPECT_LT(worst, 1e-3f) << what << " frame " << m->base->frames[f].name;
        result.worst = std::max(result.worst, worst);
        ++result.frames;
    }
    return result;
}

// The real X files: tests/data's, and the corpus's when it is present.
std::vector<std::string> RealXFiles() {
    std::vector<std::string> files;
    for (const krtest::RealFileFolder& folder : krtest::RealFileFolders())
        for (const std::string& path : krtest::FilesUnder(folder.root, "x", {".x"})) files.push_back(path);
    return files;
}

TEST_F(XPoseTest, RealAnimationsMatchAssimpAtThirdsOfTheirLength) {
    TerminateReadModel(&rm);
    formOpen = false;
    int compared = 0;
    for (const std::string& path : RealXFiles()) {
        const std::string bytes = krtest::ReadFileBytes(path);
        if (bytes.find("AnimationSet") == std::string::npos) continue;

        // assimp turns X files right-handed; asking for left-handed undoes that.
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path, aiProcess_MakeLeftHanded);
        OpenLogFile();
        modeltest::FileImage image(bytes);
        ReadModel form;
        if (scene == nullptr || scene->mNumAnimations == 0 || MV1LoadXToReadModel(&image.info, &form) != 0) continue;
        int base = ReadModelToModelBase(&form, nullptr, nullptr);
        TerminateReadModel(&form);
        if (base < 0) continue;  // a file the model system refuses (anim_test.x names missing bones)
        int model = MV1CreateModelHandle();
        ASSERT_EQ(MV1InitModelFromBase(model, base), 0);
        ASSERT_EQ(MV1GetAnimNum(model), static_cast<int>(scene->mNumAnimations)) << path;
        for (int set = 0; set < MV1GetAnimNum(model); ++set) {
            int attach = MV1AttachAnim(model, set);
            ASSERT_GE(attach, 0);
            const float length = MV1GetAnimTotalTime(model, set);
            for (float part : {0.0f, 1.0f / 3.0f, 2.0f / 3.0f}) {
                ASSERT_EQ(MV1SetAttachAnimTime(model, attach, length * part), 0);
                const std::string what = path + " set " + std::to_string(set) + " at " + std::to_string(length * part);
                Comparison c = ComparePoses(model, scene, set, length * part, what);
                EXPECT_GT(c.frames, 0) << what;
                std::printf(
                    "%s: %d of %d frames compared (the others mirror or have no name in assimp), largest difference "
                    "%g\n",
                    what.c_str(), c.frames, MV1GetModel(model)->base->frameCount, c.worst);
            }
            MV1DetachAnim(model, attach);
        }
        MV1DeleteModel(model);
        ++compared;
    }
    // tests/data: bend.x (assimp reads no animation from heli.x); the corpus adds two or more.
    EXPECT_GE(compared, krtest::CorpusDir().empty() ? 1 : 3) << "files with animations compared";
}

}  // namespace
