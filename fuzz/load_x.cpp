// Fuzz target of the X file reader: any image must either fill a form or
// fail, never read outside the image, and leave no block behind.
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
    // The image exactly as long as the input: a read past it is caught.
    std::vector<std::uint8_t> image(data, data + size);
    ReadModelFileInfo info = fuzz::FileInfo(image.data(), size, "fuzz.x");
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadXToReadModel(&info, &model) == 0) TerminateReadModel(&model);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
