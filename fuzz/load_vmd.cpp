// Fuzz target of the VMD reader on its own: any image must either fill a
// form or fail, never read outside the image, and leave no block behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_support.h"
#include "model/model.h"
#include "model/read_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20) || fuzz::LastVmdFrame(data, size) > 4096) return 0;
    std::vector<std::uint8_t> image(data, data + size);
    ReadModelFileInfo info = fuzz::FileInfo(image.data(), size, "fuzz.vmd");
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadVMDToReadModel(&info, &model) == 0) TerminateReadModel(&model);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
