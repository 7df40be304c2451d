// Fuzz target of the MQO reader: any image must either fill a form or fail,
// never read outside the image, and leave no block behind. Inputs without
// the document header get it put in front, so the fuzzer works on the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_support.h"
#include "model/model.h"
#include "model/read_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const char kHeader[] = "Metasequoia Document\r\nFormat Text Ver 1.0\r\n";
    const size_t headerLength = sizeof kHeader - 1;
    // The image exactly as long as the input: a read past it is caught.
    std::vector<std::uint8_t> image;
    if (size < 22 || std::memcmp(data, kHeader, 22) != 0) image.assign(kHeader, kHeader + headerLength);
    image.insert(image.end(), data, data + size);
    ReadModelFileInfo info = fuzz::FileInfo(image.data(), image.size(), "fuzz.mqo");
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadMQOToReadModel(&info, &model) == 0) {
        // Every index the form holds points into its arrays.
        for (ReadModelMesh* mesh = model.firstMesh; mesh != nullptr; mesh = mesh->next) {
            for (int f = 0; f < mesh->faceCount; ++f) {
                const ReadModelFace& face = mesh->faces[f];
                if (face.vertexCount < 3 || face.vertexCount > 4 || face.materialIndex >= mesh->materialCount)
                    std::abort();
                for (int c = 0; c < face.vertexCount; ++c) {
                    if (face.positionIndex[c] >= static_cast<std::uint32_t>(mesh->positionCount)) std::abort();
                    if (face.colorIndex[c] >= static_cast<std::uint32_t>(mesh->colorCount)) std::abort();
                    if (mesh->uvs[0] != nullptr && face.uvIndex[0][c] >= static_cast<std::uint32_t>(mesh->uvCount[0])) {
                        std::abort();
                    }
                }
            }
        }
        TerminateReadModel(&model);
    }
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
