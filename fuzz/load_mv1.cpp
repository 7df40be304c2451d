// Fuzz target of the MV1 binary reader. An input that starts with "MV11" is
// a whole file; any other input is taken as a decoded image and wrapped in
// an LZ block first, so that mutations reach the tables rather than the
// compressed bytes. A base that loads is put to use (a model on it, its
// matrices, the device vertices of every list, written again) and freed;
// nothing may read outside the image or stay allocated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "fuzz/fuzz_support.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

void UseBase(int handle) {
    MV1ModelBase* base = MV1GetModelBase(handle);
    if (base == nullptr) return;
    int model = MV1CreateModelHandle();
    if (model >= 0 && MV1InitModelFromBase(model, handle) == 0) {
        MV1RefreshMatrices(MV1GetModel(model));
        std::vector<std::uint8_t> vertices;
        for (int i = 0; i < base->triangleListCount; ++i) {
            const MV1TriangleListBase& l = base->triangleLists[i];
            vertices.resize(static_cast<size_t>(l.vertexCount) * static_cast<size_t>(MV1DeviceVertexStride(&l)) + 1);
            MV1WriteDeviceVertices(&l, vertices.data());
        }
        void* data = nullptr;
        int size = 0;
        if (MV1WriteMV1Image(base, nullptr, &data, &size) == 0) MemFree(data);
        MV1DeleteModel(model);  // the base goes with its last model
        return;
    }
    if (model >= 0) MV1DeleteModel(model);
    MV1DeleteModelBase(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static bool started = false;
    if (!started) {
        MV1SetNoGraphics(1);  // no device, textures stay paths
        StartModelSystem();
        // The handle tables grow on first use and stay: grow them now.
        MV1DeleteModelBase(MV1AddModelBase());
        MV1DeleteModel(MV1CreateModelHandle());
        started = true;
    }
    std::vector<std::uint8_t> file;
    if (size >= 4 && std::memcmp(data, "MV11", 4) == 0) {
        file.assign(data, data + size);
    } else {
        int bound = EncodeLzBound(static_cast<int>(size));
        file.resize(4 + static_cast<size_t>(bound));
        std::memcpy(file.data(), "MV11", 4);
        int n = EncodeLz(data, static_cast<int>(size), file.data() + 4, bound);
        if (n < 0) return 0;
        file.resize(4 + static_cast<size_t>(n));
    }
    // The image exactly as long as the file, plus the zero the load entry adds.
    file.push_back(0);
    ReadModelFileInfo info = fuzz::FileInfo(file.data(), file.size() - 1, "fuzz.mv1");
    int before = MemGetStats().blockCount;
    int handle = MV1LoadMV1(&info);
    if (handle >= 0) UseBase(handle);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
