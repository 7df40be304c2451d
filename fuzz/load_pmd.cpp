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
#include "model/model.h"

namespace {

std::vector<std::uint8_t> g_motion;

int ReadMotion(const char* path, void** data, int* size, std::intptr_t) {
    if (std::strcmp(path, "fuzz000.vmd") != 0 || g_motion.empty()) return -1;
    *data = g_motion.data();
    *size = static_cast<int>(g_motion.size());
    return 0;
}

// The largest key frame of a motion image (keys inside it only).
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
    if (!g_motion.empty() && LastFrame(g_motion.data(), g_motion.size()) > 32) g_motion.clear();
    ReadModelFileFunctions hook{ReadMotion, nullptr, 0};
    ReadModelFileInfo info{};
    info.data = image.data();
    info.size = static_cast<std::int32_t>(split);
    info.filePath = "fuzz.pmd";
    info.name = "fuzz";
    info.directory = "";
    info.fileFunctions = &hook;
    int before = MemGetStats().blockCount;
    ReadModel model;
    if (MV1LoadPMDToReadModel(&info, &model) == 0) TerminateReadModel(&model);
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
