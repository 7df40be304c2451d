// MV1LoadModel after InitLibrary: a small X file with a texture becomes a
// model handle; missing and broken files give -1 and their log lines; a
// deleted model leaves no allocations behind.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>

#include "core/core.h"
#include "krlib/KrLib.h"
#include "model/model.h"
#include "tests/support/test_support.h"

namespace {

const char kShipX[] =
    "xof 0302txt 0032\n"
    "Material Hull { 1.0;1.0;1.0;1.0;; 10.0; 0.0;0.0;0.0;; 0.0;0.0;0.0;; TextureFilename { \"hull.bmp\"; } }\n"
    "Frame Ship { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
    " Mesh { 4; -1;1;0;, 1;1;0;, 1;-1;0;, -1;-1;0;;\n"
    "  1; 4;0,1,2,3;;\n"
    "  MeshTextureCoords { 4; 0;0;, 1;0;, 1;1;, 0;1;; }\n"
    "  MeshMaterialList { 1; 1; 0;; {Hull} } } }\n";

// A 2 x 2 grey 24-bit BMP.
std::string TinyBmp() {
    return krtest::Bmp24(2, 2, [](int, int) { return 0x808080u; });
}

class LoadModelWhole : public ::testing::Test {
protected:
    void SetUp() override {
        // Our own instance scope: other test processes may run a library too.
        std::string scope = "mtex-load-" + std::to_string(getpid());
        setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
        ChangeWindowMode(1);
        ASSERT_EQ(InitLibrary(), 0);
    }
    void TearDown() override {
        EndLibrary();
        SetLogFolder("");
    }
    std::string Log() const { return krtest::ReadLogUtf8(dir_.path()); }
    krtest::ScratchDir dir_;
};

TEST_F(LoadModelWhole, SmallXFileGivesAModelAndDeletingItFreesEverything) {
    krtest::WriteFileBytes(dir_.path() + "/ship.x", kShipX);
    krtest::WriteFileBytes(dir_.path() + "/hull.bmp", TinyBmp());
    // Tables (models, bases, graphics) are made by their first use and kept:
    // a first load and delete makes them.
    int first = MV1LoadModel("ship.x");
    ASSERT_GE(first, 0) << Log();
    EXPECT_EQ(MV1DeleteModel(first), 0);
    const MemStats before = MemGetStats();

    int model = MV1LoadModel("ship.x");
    ASSERT_GE(model, 0) << Log();
    EXPECT_EQ(HandleTypeOf(model), HTYPE_MODEL);
    MV1Model* m = MV1GetModel(model);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->base->textureCount, 1);
    EXPECT_GE(m->base->textures[0].graphHandle, 0);
    EXPECT_EQ(m->base->textures[0].width, 2);
    EXPECT_EQ(m->base->buffersSetUp, 1);  // the device buffers are made at load
    EXPECT_EQ(MV1SetPosition(model, Vec3{320, 240, 600}), 0);
    EXPECT_EQ(Log().find("Load Texture Error"), std::string::npos) << Log();

    EXPECT_EQ(MV1DeleteModel(model), 0);
    EXPECT_EQ(MV1DeleteModel(model), -1);
    const MemStats after = MemGetStats();
    EXPECT_EQ(after.blockCount, before.blockCount);
    EXPECT_EQ(after.totalSize, before.totalSize);
}

TEST_F(LoadModelWhole, MissingAndBrokenFilesGiveMinusOneWithTheirLines) {
    EXPECT_EQ(MV1LoadModel("nothere.x"), -1);
    EXPECT_NE(Log().find("モデルファイル nothere.x が読み込めませんでした"), std::string::npos) << Log();

    // An X file that stops in the middle of a frame.
    krtest::WriteFileBytes(dir_.path() + "/broken.x", "xof 0302txt 0032\nFrame Ship {\n Mesh { 4; -1;1;0;,");
    const int blocks = MemGetStats().blockCount;
    const size_t logBefore = Log().size();
    EXPECT_EQ(MV1LoadModel("broken.x"), -1);
    std::string added = Log().substr(logBefore);
    EXPECT_NE(added.find("Load XFile : "), std::string::npos) << added;
    EXPECT_EQ(MemGetStats().blockCount, blocks);
}

TEST_F(LoadModelWhole, ShipAssetLoadsWithItsPngTextureFromTheModelsFolder) {
    const std::string ship = krtest::SourceDir() + "/assets/p1ship.x";
    if (krtest::ReadFileBytes(ship).empty()) GTEST_SKIP() << "no assets folder";
    int model = MV1LoadModel(ship.c_str());
    ASSERT_GE(model, 0) << Log();
    MV1Model* m = MV1GetModel(model);
    ASSERT_NE(m, nullptr);
    ASSERT_GE(m->base->textureCount, 1);
    const MV1TextureBase& t = m->base->textures[0];
    EXPECT_GE(t.graphHandle, 0);
    EXPECT_GT(t.width, 8);  // the real image, not the replacement
    ASSERT_NE(t.colorFullPath, nullptr);
    EXPECT_NE(std::string(t.colorFullPath).find("assets"), std::string::npos) << t.colorFullPath;
    EXPECT_EQ(Log().find("Load Texture Error"), std::string::npos) << Log();
    EXPECT_EQ(MV1DeleteModel(model), 0);
}

TEST(LoadModelWholeNoLibrary, BeforeInitLibraryNothingLoads) {
    krtest::ScratchDir dir;
    krtest::WriteFileBytes(dir.path() + "/ship.x", kShipX);
    EXPECT_EQ(MV1LoadModel("ship.x"), -1);
}

}  // namespace
