// Fuzz target of the VMD reader on its own: any image must either fill a
// form or fail, never read outside the image, and leave no block behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "model/model.h"

namespace {

// The largest key frame of the image (keys inside it only). Motions longer
// than a few thousand frames are skipped: they only cost time and memory.
std::uint32_t LastFrame(const std::uint8_t* d, size_t size) {
    std::uint32_t last = 0;
    size_t pos = 50;
    const size_t keySizes[3] = {111, 23, 61};
    const size_t frameAt[3] = {15, 15, 0};
    for (int s = 0; s < 3 && pos + 4 <= size; ++s) {
        std::uint32_t n;
        std::memcpy(&n, d + pos, 4);
        pos += 4;
        for (std::uint32_t k = 0; k < n && pos + keySizes[s] <= size; ++k, pos += keySizes[s]) {
            std::uint32_t f;
            std::memcpy(&f, d + pos + frameAt[s], 4);
            if (f > last) last = f;
        }
    }
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20) || LastFrame(data, size) > 4096) return 0;
    std::vector<std::uint8_t> image(data, data + size);
    ReadModelFileInfo info{};
    info.data = image.data();
    info.size = static_cast<std::int32_t>(size);
    info.filePath = "fuzz.vmd";
    info.name = "fuzz";
    info.directory = "";
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadVMDToReadModel(&info, &model) == 0) TerminateReadModel(&model);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
