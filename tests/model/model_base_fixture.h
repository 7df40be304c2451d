// Fixture of the conversion, base, transform and key tests: the model
// system started in a scratch folder, and builders of small ReadModel forms.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "model/model.h"
#include "tests/model/model_test_util.h"

namespace mcore {

class ModelCoreTest : public modeltest::ModelTest {
protected:
    void SetUp() override {
        modeltest::ModelTest::SetUp();
        ASSERT_EQ(StartModelSystem(), 0);
        InitReadModel(&rm);
        formOpen = true;
    }
    void TearDown() override {
        if (formOpen) TerminateReadModel(&rm);
        EndModelSystem();
        EXPECT_EQ(LiveBlocks(), 0) << "allocator blocks left alive";
        modeltest::ModelTest::TearDown();
    }
    // Converts the form (and frees it), like a reader does.
    int Convert() {
        int h = ReadModelToModelBase(&rm, nullptr, nullptr);
        TerminateReadModel(&rm);
        formOpen = false;
        return h;
    }

    // A mesh on frame with the given positions and polygons (no normals).
    ReadModelMesh* AddMesh(ReadModelFrame* frame, const std::vector<Vec3>& positions,
                           const std::vector<std::vector<int>>& polygons) {
        ReadModelMesh* mesh = ReadModelAddMesh(&rm, frame);
        int capacity = 3;
        for (const auto& p : polygons)
            capacity = static_cast<int>(p.size()) > capacity ? static_cast<int>(p.size()) : capacity;
        EXPECT_EQ(ReadModelSetupFaces(&rm, mesh, static_cast<int>(polygons.size()), capacity), 0);
        mesh->positionCount = static_cast<int>(positions.size());
        mesh->positions =
            static_cast<Vec3*>(MemListAlloc(static_cast<int>(positions.size() * sizeof(Vec3)), &rm.allocations));
        for (size_t i = 0; i < positions.size(); ++i) mesh->positions[i] = positions[i];
        for (size_t f = 0; f < polygons.size(); ++f) {
            ReadModelFace& face = mesh->faces[f];
            face.vertexCount = static_cast<int>(polygons[f].size());
            for (size_t c = 0; c < polygons[f].size(); ++c) {
                face.positionIndex[c] = static_cast<std::uint32_t>(polygons[f][c]);
                face.normalIndex[c] = face.positionIndex[c];
            }
        }
        return mesh;
    }
    // A skin weight of bone frame on the mesh: (position, weight) pairs.
    ReadModelSkinWeight* AddWeights(ReadModelMesh* mesh, int boneFrame, const std::vector<std::pair<int, float>>& w) {
        ReadModelSkinWeight* sw = ReadModelAddSkinWeight(&rm, mesh);
        sw->offsetMatrix = IdentityMat4;
        sw->boneFrameIndex = boneFrame;
        sw->weightCount = static_cast<int>(w.size());
        sw->weights = static_cast<ReadModelSkinWeightEntry*>(
            MemListAlloc(static_cast<int>(w.size() * sizeof(ReadModelSkinWeightEntry)) + 4, &rm.allocations));
        for (size_t i = 0; i < w.size(); ++i)
            sw->weights[i] = ReadModelSkinWeightEntry{static_cast<std::uint32_t>(w[i].first), w[i].second};
        return sw;
    }

    ReadModel rm{};
    bool formOpen = false;
};

// The cube of 8 positions and 6 quads, wound clockwise seen from outside.
inline std::vector<Vec3> CubePositions() {
    return {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}, {1, -1, 1}};
}
inline std::vector<std::vector<int>> CubeQuads() {
    return {{0, 1, 2, 3}, {7, 6, 5, 4}, {4, 5, 1, 0}, {3, 2, 6, 7}, {1, 5, 6, 2}, {4, 0, 3, 7}};
}

}  // namespace mcore
