// Model bases and model instances: the two tables, references and handles.
#include "tests/model/model_base_fixture.h"

#include <fstream>

namespace {

// Checks how model bases and the models made from them live and die through integer handles.
// MakeBase converts a one-triangle form into a base, and MakeModel reserves a model slot and binds
// it to that base, which then counts it as a reference. The tests delete in varying orders and
// watch the reference count, slot reuse, table growth and the rejection of old handles. All of
// them share the global tables in g_MV1, which the fixture starts and stops around each test.
class BaseTest : public mcore::ModelCoreTest {
protected:
    // A base of one frame with one triangle.
    int MakeBase() {
        ReadModel form{};
        InitReadModel(&form);
        // AddMesh builds into the member rm, so the fresh form trades places with it for the
        // build. The second swap puts the fixture's own form back for TearDown to free, which is
        // why Convert, which would mark that form closed, is not used here.
        std::swap(form, rm);
        ReadModelFrame* frame = ReadModelAddFrame(&rm, "root", nullptr);
        AddMesh(frame, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 1, 2}});
        int h = ReadModelToModelBase(&rm, nullptr, nullptr);
        TerminateReadModel(&rm);
        std::swap(form, rm);
        return h;
    }
    int MakeModel(int base) {
        int m = MV1CreateModelHandle();
        EXPECT_GE(m, 0);
        EXPECT_EQ(MV1InitModelFromBase(m, base), 0);
        return m;
    }
};

// The base is never deleted directly: its count goes from 2 to 0 as the models go, and the last
// deletion takes it along.
TEST_F(BaseTest, ModelsShareABaseAndTheLastOneFreesIt) {
    int base = MakeBase();
    ASSERT_GE(base, 0) << Log();
    int a = MakeModel(base);
    int b = MakeModel(base);
    EXPECT_EQ(HandleTypeOf(a), HTYPE_MODEL);
    EXPECT_EQ(MV1GetModelBase(base)->refCount, 2);
    EXPECT_EQ(MV1GetModelBase(base)->modelCount, 2);
    EXPECT_EQ(MV1DeleteModel(a), 0);
    ASSERT_NE(MV1GetModelBase(base), nullptr);
    EXPECT_EQ(MV1DeleteModel(a), -1);  // already gone
    EXPECT_EQ(MV1DeleteModel(b), 0);
    EXPECT_EQ(MV1GetModelBase(base), nullptr);
    EXPECT_EQ(g_MV1.bases.count, 0);
    EXPECT_EQ(g_MV1.models.count, 0);
}

TEST_F(BaseTest, UnusedBaseIsFreedAtOnceAndBadHandlesFail) {
    int base = MakeBase();
    ASSERT_GE(base, 0);
    EXPECT_EQ(MV1DeleteModelBase(base), 0);
    EXPECT_EQ(MV1GetModelBase(base), nullptr);
    EXPECT_EQ(MV1DeleteModelBase(base), -1);
    EXPECT_EQ(MV1DeleteModelBase(-1), -1);
    EXPECT_EQ(MV1DeleteModel(base), -1);  // a base handle is no model handle
    int m = MV1CreateModelHandle();
    EXPECT_EQ(MV1InitModelFromBase(m, base), -1);  // the base is gone
    // The failed init leaves the handle reserved, so it still has to be deleted.
    EXPECT_EQ(MV1DeleteModel(m), 0);               // a reserved slot is released
}

TEST_F(BaseTest, StaleModelHandlesAreRejected) {
    int base = MakeBase();
    // Without this second reference, deleting old would free the base and the next MakeModel would
    // fail.
    int keep = MakeModel(base);  // holds the base
    int old = MakeModel(base);
    ASSERT_EQ(MV1DeleteModel(old), 0);
    int reused = MakeModel(base);
    EXPECT_EQ(HandleIndexOf(reused), HandleIndexOf(old));
    // The slot index is the same, so only the check part of the handle tells the two models apart.
    EXPECT_NE(reused, old);
    EXPECT_EQ(MV1GetModel(old), nullptr);
    EXPECT_EQ(MV1SetPosition(old, Vec3{1, 2, 3}), -1);
    EXPECT_EQ(MV1DeleteModel(old), -1);
    EXPECT_NE(MV1GetModel(reused), nullptr);
    EXPECT_EQ(MV1DeleteModel(reused), 0);
    EXPECT_EQ(MV1DeleteModel(keep), 0);
}

TEST_F(BaseTest, SerialWrapsAfter2048Models) {
    int base = MakeBase();
    int keep = MakeModel(base);
    EXPECT_EQ(HandleCheckOf(keep), 0);
    // The serial is shared by the whole table, not kept per slot: keep took 0, and these
    // short-lived models take 1 up to the limit minus 1, so the next one starts again at 0.
    for (int i = 1; i < HANDLE_CHECK_LIMIT; ++i) {
        int m = MakeModel(base);
        ASSERT_EQ(HandleCheckOf(m), i);
        ASSERT_EQ(MV1DeleteModel(m), 0);
    }
    int wrapped = MakeModel(base);
    EXPECT_EQ(HandleCheckOf(wrapped), 0);
    // Serial 0 is now in use twice, and the handles differ only because keep still occupies its
    // own slot.
    EXPECT_NE(wrapped, keep);  // another slot
    EXPECT_NE(MV1GetModel(keep), nullptr);
    MV1DeleteModel(wrapped);
    MV1DeleteModel(keep);
}

TEST_F(BaseTest, TablesGrowBy1024AndStopDeletesEverything) {
    int base = MakeBase();
    std::vector<int> models;
    for (int i = 0; i < 1100; ++i) models.push_back(MakeModel(base));
    // 1100 models do not fit in one step of 1024, so the table holds two steps; the last index is
    // 1099 because slots count from 0.
    EXPECT_EQ(g_MV1.models.capacity, 2048);
    EXPECT_EQ(HandleIndexOf(models.back()), 1099);
    EXPECT_EQ(MV1GetModelBase(base)->refCount, 1100);
    EXPECT_EQ(EndModelSystem(), 0);
    EXPECT_EQ(MV1GetModel(models[0]), nullptr);
    EXPECT_EQ(MV1CreateModelHandle(), -1);  // stopped
    // Restarted so that TearDown stops a running system.
    ASSERT_EQ(StartModelSystem(), 0);
    EXPECT_EQ(StartModelSystem(), 0);  // twice changes nothing
    EXPECT_EQ(g_MV1.initialised, 1);
}

TEST_F(BaseTest, NewModelTakesTheDefaultsAndTheBaseBounds) {
    int base = MakeBase();
    int m = MakeModel(base);
    MV1Model* model = MV1GetModel(m);
    ASSERT_NE(model, nullptr);
    EXPECT_FLOAT_EQ(model->scale.x, 1.0f);
    EXPECT_EQ(model->depthFunc, 4);
    EXPECT_EQ(model->mipFilter, 2);
    EXPECT_EQ(model->visible, 1);
    EXPECT_EQ(std::memcmp(model->frames[0].tag, "FRM_", 4), 0);
    EXPECT_EQ(model->meshes[0].blendMode, -1);
    MV1ModelBase* b = MV1GetModelBase(base);
    EXPECT_EQ(b->boundsSet, 1);
    // The triangle's corners are (0,0,0), (0,1,0) and (1,0,0), which gives a largest y of 1 and a
    // smallest x of 0.
    EXPECT_FLOAT_EQ(b->boundsMax.y, 1.0f);
    EXPECT_FLOAT_EQ(b->boundsMin.x, 0.0f);
    // A frame with geometry carries its box, so drawing can cull it.
    EXPECT_EQ(b->frames[0].hasBounds, b->frames[0].meshCount > 0 ? 1 : 0);
    MV1DeleteModel(m);
}

TEST_F(BaseTest, LoadingOneFileTwiceGivesTwoBases) {
    {
        // The inner scope closes the stream, so the text is fully written before the loader reads
        // it.
        std::ofstream out(dir() + "/tri.x");
        out << "xof 0303txt 0032\nFrame Root {\n Mesh {\n 3;\n 0.0;0.0;0.0;,\n 0.0;1.0;0.0;,\n 1.0;0.0;0.0;;\n"
               " 1;\n 3;0,1,2;;\n }\n}\n";
    }
    int first = MV1LoadModelBaseFromFile("tri.x");
    int second = MV1LoadModelBaseFromFile("tri.x");
    ASSERT_GE(first, 0) << Log();
    ASSERT_GE(second, 0) << Log();
    EXPECT_NE(first, second);
    EXPECT_NE(MV1GetModelBase(first), MV1GetModelBase(second));
    EXPECT_STREQ(MV1GetModelBase(first)->name, "tri");
    EXPECT_EQ(MV1GetModelBase(first)->meshCount, 1);
    MV1DeleteModelBase(first);
    MV1DeleteModelBase(second);
}

}  // namespace
