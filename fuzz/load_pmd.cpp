// Fuzz target of the PMD reader: the input is a PMD image, optionally
// followed by a VMD image (from its signature on) that the reader finds as
// the model's first motion, so the IK pass is fuzzed with the model's bones.
// Any input must fill a form or fail, stay inside both images and leave no
// block behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_support.h"
#include "model/model.h"
#include "model/read_model.h"

namespace {

std::vector<std::uint8_t> g_motion;

int ReadMotion(const char* path, void** data, int* size, std::intptr_t) {
    if (std::strcmp(path, "fuzz000.vmd") != 0 || g_motion.empty()) return -1;
    *data = g_motion.data();
    *size = static_cast<int>(g_motion.size());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const char kSignature[] = "Vocaloid Motion Data 0002";
    size_t split = size;
    for (size_t i = 0; i + sizeof kSignature - 1 <= size; ++i) {
        if (std::memcmp(data + i, kSignature, sizeof kSignature - 1) == 0) {
            split = i;
            break;
        }
    }
    std::vector<std::uint8_t> image(data, data + split);
    g_motion.assign(data + split, data + size);
    // Long motions only cost time: every frame is posed and solved.
    if (!g_motion.empty() && fuzz::LastVmdFrame(g_motion.data(), g_motion.size()) > 32) g_motion.clear();
    ReadModelFileFunctions hook{ReadMotion, nullptr, 0};
    ReadModelFileInfo info = fuzz::FileInfo(image.data(), split, "fuzz.pmd");
    info.fileFunctions = &hook;
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadPMDToReadModel(&info, &model) == 0) TerminateReadModel(&model);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
