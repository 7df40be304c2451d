// The ReadModel form: allocation chain, adding records, texture paths, the
// path split and the load entry's road to the readers.
#include <cstring>
#include <filesystem>
#include <vector>

#include "file/file.h"
#include "tests/model/model_base_fixture.h"
#include "tests/model/model_test_util.h"

namespace {

using modeltest::FileImage;
using modeltest::ModelTest;

// Checks the ReadModel records and the way from a model file to a model base. Most tests put a
// ReadModel on the stack, call InitReadModel, add records and read the links, counts and defaults
// straight from the structs. The records live in blocks chained to the model, so
// TerminateReadModel has to come last, and several tests then expect LiveBlocks to be back at
// zero. The remaining tests split paths, feed short images to the signature check, and run the
// load entry on files written to the test folder.
TEST_F(ModelTest, MemListKeepsRunningTotalsAndFreesBlocks) {
    MemList list = nullptr;
    auto* a = static_cast<unsigned char*>(MemListAlloc(10, &list));
    auto* b = static_cast<unsigned char*>(MemListAlloc(20, &list));
    auto* c = static_cast<unsigned char*>(MemListAlloc(5, &list));
    ASSERT_TRUE(a && b && c);
    // The blocks come back cleared; code that adds records may rely on zeroed fields.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(b[i], 0);
    EXPECT_EQ(list->user, c);
    // New blocks go to the head, and each total counts its own block and the older ones behind it:
    // 10, then 30, then 35.
    EXPECT_EQ(list->total, 35);
    EXPECT_EQ(list->next->total, 30);
    EXPECT_EQ(LiveBlocks(), 3);

    int notOnList = 0;
    MemListFree(&list, &notOnList);  // ignored
    EXPECT_EQ(LiveBlocks(), 3);
    // Taking out the middle block has to join its neighbours, so c is now followed directly by a.
    MemListFree(&list, b);
    EXPECT_EQ(LiveBlocks(), 2);
    EXPECT_EQ(list->user, c);
    EXPECT_EQ(list->next->user, a);
    // Freeing the head changes the list pointer itself, which is why the functions take its
    // address.
    MemListFree(&list, c);  // the head
    EXPECT_EQ(list->user, a);

    MemListFreeAll(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(ModelTest, FramesStayInDepthFirstPreOrder) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelFrame* a = ReadModelAddFrame(&model, "A", nullptr);
    ReadModelFrame* b = ReadModelAddFrame(&model, "B", a);
    ReadModelFrame* c = ReadModelAddFrame(&model, "C", nullptr);
    ReadModelFrame* d = ReadModelAddFrame(&model, "D", a);
    // A new frame goes behind the last descendant of its parent, and the frames after it move up
    // by one. Before this call the list is A B D C; E lands at index 2, D goes from 2 to 3 and C
    // from 3 to 4.
    ReadModelFrame* e = ReadModelAddFrame(&model, "E", b);  // below B: before D
    ASSERT_TRUE(a && b && c && d && e);

    std::vector<std::string> order;
    for (ReadModelFrame* f = model.firstFrame; f != nullptr; f = f->next) order.push_back(f->name);
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "E", "D", "C"}));
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    EXPECT_EQ(e->index, 2);
    EXPECT_EQ(d->index, 3);
    EXPECT_EQ(c->index, 4);
    // The last frame is the end of the pre-order list, not the one added last, which was E.
    EXPECT_EQ(model.lastFrame, c);
    EXPECT_EQ(model.frameCount, 5);
    // The backward links agree with the forward ones.
    for (ReadModelFrame* f = model.firstFrame; f->next != nullptr; f = f->next) EXPECT_EQ(f->next->prev, f);

    EXPECT_EQ(a->firstChild, b);
    EXPECT_EQ(a->lastChild, d);
    EXPECT_EQ(b->nextSibling, d);
    EXPECT_EQ(d->prevSibling, b);
    EXPECT_EQ(d->parent, a);
    EXPECT_EQ(c->parent, nullptr);

    // Defaults of a new frame.
    EXPECT_EQ(d->visible, 1);
    EXPECT_EQ(d->scale.x, 1.0f);
    EXPECT_EQ(d->quaternion.w, 1.0f);
    EXPECT_EQ(d->localMatrix.m[3][3], 1.0f);
    EXPECT_EQ(d->localMatrix.m[0][1], 0.0f);
    std::uint32_t bits;
    std::memcpy(&bits, &d->smoothingAngle, 4);
    // Compared as bits, so even a difference of one rounding step fails.
    EXPECT_EQ(bits, 0x3FC2A975u);
    TerminateReadModel(&model);
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(ModelTest, StringBytesRoundUpToFour) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelAddString(&model, "abc");
    // The terminating zero counts: "abc" takes 4 bytes, "abcd" takes 5, rounded up to 8, which
    // makes 12, and the empty name below takes 1, rounded up to 4, which makes 16.
    EXPECT_EQ(model.stringBytes, 4);
    ReadModelAddString(&model, "abcd");
    EXPECT_EQ(model.stringBytes, 12);
    ReadModelAddMaterial(&model, "");  // names count the same way
    EXPECT_EQ(model.stringBytes, 16);
    TerminateReadModel(&model);
}

TEST_F(ModelTest, SetupFacesGrowsAndKeepsWhatWasThere) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelMesh* mesh = ReadModelAddMesh(&model, nullptr);
    ASSERT_EQ(ReadModelSetupFaces(&model, mesh, 2, 3), 0);
    for (int f = 0; f < 2; ++f) {
        mesh->faces[f].vertexCount = 3;
        mesh->faces[f].materialIndex = 7 + f;
        for (int c = 0; c < 3; ++c) {
            // Each list gets numbers of its own, so an entry copied to a wrong place shows: face
            // 1, corner 2 holds position 12 and, in UV set 3, 112.
            mesh->faces[f].positionIndex[c] = 10 * f + c;
            mesh->faces[f].uvIndex[3][c] = 100 + 10 * f + c;
        }
    }
    void* before = mesh->faceIndexStorage;
    // Smaller or equal requests change nothing.
    ASSERT_EQ(ReadModelSetupFaces(&model, mesh, 1, 2), 0);
    EXPECT_EQ(mesh->faceIndexStorage, before);

    // The face count stays at 2 but the corners per face go from 3 to 8. All lists share one
    // storage block, so each face's pointers must be set anew and the old entries carried over.
    ASSERT_EQ(ReadModelSetupFaces(&model, mesh, 2, 8), 0);
    EXPECT_NE(mesh->faceIndexStorage, before);
    EXPECT_EQ(mesh->faceIndexCapacity, 8);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(mesh->faces[f].materialIndex, 7 + f);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(mesh->faces[f].positionIndex[c], static_cast<std::uint32_t>(10 * f + c));
            EXPECT_EQ(mesh->faces[f].uvIndex[3][c], static_cast<std::uint32_t>(100 + 10 * f + c));
        }
        // The new room is usable without touching the neighbour's lists.
        for (int c = 0; c < 8; ++c) mesh->faces[f].normalIndex[c] = 0xFFFFFFFFu;
    }
    // Read again after the normal lists of both faces were filled with 0xFFFFFFFF; a list laid out
    // too short would have overwritten this 10.
    EXPECT_EQ(mesh->faces[1].positionIndex[0], 10u);
    TerminateReadModel(&model);
    EXPECT_EQ(LiveBlocks(), 0);  // the old face block went back too
}

TEST_F(ModelTest, MaterialDefaultsAndListAccess) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelAddMaterial(&model, "first");
    ReadModelMaterial* m = ReadModelAddMaterial(&model, "second");
    ASSERT_NE(m, nullptr);
    // Indexes count from 0 in the order of adding, and ReadModelGetMaterial looks up by the same
    // number.
    EXPECT_EQ(m->index, 1);
    EXPECT_EQ(ReadModelGetMaterial(&model, 1), m);
    EXPECT_STREQ(ReadModelGetMaterial(&model, 0)->name, "first");
    EXPECT_EQ(m->diffuse.a, 1.0f);
    EXPECT_EQ(m->diffuse.r, 1.0f);
    EXPECT_EQ(m->ambient.r, 0.0f);
    // Cleared memory would not pass here: the ramp indexes start at -1, and the blend settings
    // have values of their own.
    EXPECT_EQ(m->diffuseRampIndex, -1);
    EXPECT_EQ(m->specularRampIndex, -1);
    EXPECT_EQ(m->diffuseRampBlend, 2);
    EXPECT_EQ(m->specularRampBlend, 1);
    EXPECT_EQ(m->blendMode, 1);
    EXPECT_EQ(m->blendParam, 255);
    TerminateReadModel(&model);
}

TEST_F(ModelTest, MeshesAnimationsAndRemoval) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelFrame* f = ReadModelAddFrame(&model, "F", nullptr);
    ReadModelMesh* m0 = ReadModelAddMesh(&model, f);
    ReadModelMesh* m1 = ReadModelAddMesh(&model, f);
    ReadModelMesh* m2 = ReadModelAddMesh(&model, f);
    EXPECT_EQ(f->meshCount, 3);
    // A mesh is linked twice, in the list of the model and in that of its frame. Removing it has
    // to mend both lists and lower both counts.
    ReadModelRemoveMesh(&model, f, m1);
    EXPECT_EQ(model.meshCount, 2);
    EXPECT_EQ(f->meshCount, 2);
    EXPECT_EQ(m0->next, m2);
    EXPECT_EQ(m0->nextInFrame, m2);
    EXPECT_EQ(m2->prevInFrame, m0);
    // With two meshes left, index 2 equals meshCount, so after a removal the count is no bound for
    // the indexes.
    EXPECT_EQ(m2->index, 2);  // indexes stay

    ReadModelAnimSet* set = ReadModelAddAnimSet(&model, "walk");
    ReadModelAnim* anim = ReadModelAddAnim(&model, set);
    ReadModelAnimKeySet* keys = ReadModelAddAnimKeySet(&model, anim);
    ASSERT_TRUE(set && anim && keys);
    EXPECT_EQ(anim->animSet, set);
    EXPECT_EQ(set->firstAnim, anim);
    EXPECT_EQ(anim->firstKeySet, keys);
    EXPECT_EQ(keys->explicitTimes, 1);
    EXPECT_EQ(model.keySetCount, 1);
    TerminateReadModel(&model);
    EXPECT_EQ(model.allocations, nullptr);
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(ModelTest, SkinWeightSlotsGrowInOrderUpToTheLimit) {
    ReadModel model;
    InitReadModel(&model);
    ReadModelMesh* mesh = ReadModelAddMesh(&model, ReadModelAddFrame(&model, "F", nullptr));
    EXPECT_EQ(mesh->skinWeights, nullptr);
    std::vector<ReadModelSkinWeight*> added;
    for (int i = 0; i < kReadModelMaxMeshSkinWeights; ++i) {
        ReadModelSkinWeight* w = ReadModelAddSkinWeight(&model, mesh);
        ASSERT_NE(w, nullptr) << i;
        w->boneFrameIndex = i;
        // The pointers are kept because the slot table may move while it grows; the records it
        // points to must stay where they are.
        added.push_back(w);
    }
    // One past the limit gives null and leaves the counts of the mesh and the model as they were.
    EXPECT_EQ(ReadModelAddSkinWeight(&model, mesh), nullptr);
    ASSERT_EQ(mesh->skinWeightCount, kReadModelMaxMeshSkinWeights);
    EXPECT_EQ(model.skinWeightCount, kReadModelMaxMeshSkinWeights);
    for (int i = 0; i < kReadModelMaxMeshSkinWeights; ++i) {
        ASSERT_EQ(mesh->skinWeights[i], added[static_cast<size_t>(i)]) << i;
        ASSERT_EQ(mesh->skinWeights[i]->boneFrameIndex, i);
    }
    TerminateReadModel(&model);
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(ModelTest, TexturePathsResolveAndReuse) {
    // The files must exist before the textures are added, since the stored path depends on which
    // candidate opens.
    krtest::WriteFileBytes(dir() + "/tex/a.bmp", "x");
    krtest::WriteFileBytes(dir() + "/b.bmp", "x");
    ReadModel model;
    InitReadModel(&model);
    // A path that opens is kept in its normalised form.
    ReadModelTexture* t1 = ReadModelAddTexture(&model, "a", "tex/./a.bmp", nullptr, 0, 0.1f, 1, 0);
    ASSERT_NE(t1, nullptr);
    EXPECT_STREQ(t1->colorFilePath, "tex\\a.bmp");
    EXPECT_EQ(t1->alphaFilePath, nullptr);
    EXPECT_EQ(t1->addressU, 1);
    EXPECT_EQ(t1->filter, 2);
    EXPECT_FLOAT_EQ(t1->bumpScale, 0.1f);
    // Only the bare file name opens: it is used.
    ReadModelTexture* t2 = ReadModelAddTexture(&model, "b", "C:\\elsewhere\\b.bmp", nullptr, 0, 0.1f, 1, 1);
    ASSERT_NE(t2, nullptr);
    EXPECT_STREQ(t2->colorFilePath, "b.bmp");
    EXPECT_EQ(t2->rotate180, 1);
    // Nothing opens: the normalised path.
    ReadModelTexture* t3 = ReadModelAddTexture(&model, "c", "sub/../none.bmp", "alpha.bmp", 1, 0.5f, 1, 0);
    ASSERT_NE(t3, nullptr);
    EXPECT_STREQ(t3->colorFilePath, "none.bmp");
    EXPECT_STREQ(t3->alphaFilePath, "alpha.bmp");
    EXPECT_EQ(model.textureCount, 3);

    // Reuse finds the texture with the same resolved paths; without it a new one is made.
    EXPECT_EQ(ReadModelAddTexture(&model, "again", "tex\\a.bmp", nullptr, 0, 0.1f, 1, 0), t1);
    EXPECT_EQ(model.textureCount, 3);
    EXPECT_NE(ReadModelAddTexture(&model, "again", "tex\\a.bmp", nullptr, 0, 0.1f, 0, 0), t1);
    EXPECT_EQ(model.textureCount, 4);
    // A null alpha path matches only null.
    EXPECT_NE(ReadModelAddTexture(&model, "c2", "none.bmp", nullptr, 0, 0.1f, 1, 0), t3);
    TerminateReadModel(&model);
}

TEST(MV1SplitModelPath, SplitsDirectoryFileAndName) {
    struct Case {
        const char* path;
        const char* directory;
        const char* fileName;
        const char* name;
    };
    // The name ends at the first dot of the file name, so "ship.model.x" gives "ship". The
    // directory loses its closing separator except in "C:\\", where dropping it would turn the
    // root into the drive's current folder.
    const Case cases[] = {
        {"p1ship.x", "", "p1ship.x", "p1ship"},
        {"data/ship.model.x", "data", "ship.model.x", "ship"},
        {"models\\ship.x", "models", "ship.x", "ship"},
        {"a/b/", "a/b", "", ""},
        {"C:ship.x", "C:", "ship.x", "ship"},
        {"C:\\ship.x", "C:\\", "ship.x", "ship"},
        {"/ship.x", "", "ship.x", "ship"},
        // 0x95 0x5C is one Shift-JIS character: its second byte is no separator.
        {"d\\\x95\x5C.x", "d", "\x95\x5C.x", "\x95\x5C"},
        {"\x95\x5C\\m.x", "\x95\x5C", "m.x", "m"},
    };
    for (const Case& c : cases) {
        // The split is given no buffer sizes, so the caller must provide enough room for each part
        // of the path.
        char directory[1024], fileName[1024], name[1024];
        MV1SplitModelPath(c.path, directory, fileName, name);
        EXPECT_STREQ(directory, c.directory) << c.path;
        EXPECT_STREQ(fileName, c.fileName) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
}

TEST_F(ModelTest, MV1SignatureIsTestedSilently) {
    FileImage mv1("MV11rest");
    // Differs from the signature in the fourth byte alone, which shows that all four are compared;
    // the two-byte image below is shorter than the signature.
    FileImage other("MV10rest");
    FileImage tiny("MV");
    EXPECT_EQ(MV1IsMV1BinaryImage(&mv1.info), 1);
    EXPECT_EQ(MV1IsMV1BinaryImage(&other.info), 0);
    EXPECT_EQ(MV1IsMV1BinaryImage(&tiny.info), 0);
    EXPECT_EQ(MV1LoadMV1(&other.info), -1);
    EXPECT_EQ(MV1LoadMV1(&tiny.info), -1);
    // A refusal writes nothing to the log, because it only means that the next reader gets its
    // turn.
    EXPECT_TRUE(LogLines().empty());
}

// The load entry reads the file, offers it to the readers and converts what
// the X reader made: the base carries the name, the path as given and the
// file's absolute directory.
class LoadEntryTest : public mcore::ModelCoreTest {};

TEST_F(LoadEntryTest, LoadEntryReadsTheFileAndOffersItToTheReaders) {
    std::filesystem::create_directories(dir() + "/models");
    krtest::WriteFileBytes(dir() + "/models/ship.v1.x",
                           "xof 0303txt 0032\nMesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; }\n");
    char current[1024];
    // Taken before the load, as the expected directory is built from it.
    K_GetCurrentDirectoryA(sizeof current, current);

    int handle = MV1LoadModelBaseFromFile("models/ship.v1.x");
    ASSERT_GE(handle, 0) << Log();
    const MV1ModelBase* base = MV1GetModelBase(handle);
    ASSERT_NE(base, nullptr);
    // The folder is joined to the current directory with a backslash but keeps its own closing
    // slash, which MV1SplitModelPath would drop.
    EXPECT_EQ(std::string(base->directory), std::string(current) + "\\models/");
    EXPECT_STREQ(base->name, "ship");
    EXPECT_STREQ(base->filePath, "models/ship.v1.x");
    EXPECT_EQ(base->meshCount, 1);
    EXPECT_EQ(MV1DeleteModelBase(handle), 0);
}

TEST_F(ModelTest, LoadEntryFailures) {
    // The path ends in a slash, so the split leaves an empty file name and there is nothing to
    // open.
    EXPECT_EQ(MV1LoadModelBaseFromFile("a/b/"), -1);
    EXPECT_EQ(MV1LoadModelBaseFromFile("missing.x"), -1);
    std::string log = Log();
    EXPECT_NE(log.find("モデルファイル a/b/ が読み込めませんでした"), std::string::npos);
    EXPECT_NE(log.find("モデルファイル missing.x が読み込めませんでした"), std::string::npos);

    // A file of 0 bytes is offered as one zero byte; every reader refuses it:
    // the last one, the motion reader, leaves its line, then the load names
    // the file.
    krtest::WriteFileBytes(dir() + "/empty.x", "");
    // The two failures above have already logged, so only lines from this position on belong to
    // the empty file.
    size_t before = LogLines().size();
    EXPECT_EQ(MV1LoadModelBaseFromFile("empty.x"), -1);
    std::vector<std::string> lines = LogLines();
    // An assertion, not an expectation: the lines below index into the list and need both entries
    // to exist.
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines[before], "VMD Load Error : 対応していない VMD バージョンです");
    EXPECT_EQ(lines.back(),
              "モデルファイル empty.x はどの形式でも読み込めませんでした( 試した形式 : MV1 MQO X PMD VMD )");
    // Five readers have tried the image by now, and none may leave a block behind.
    EXPECT_EQ(LiveBlocks(), 0);
}

}  // namespace
