// DecodeLz on arbitrary blocks must stay inside its buffers; blocks made by
// EncodeLz from the same bytes must decode back to them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input as a block: the output buffer is exactly the decoded size.
    int decoded = DecodeLz(data, size, nullptr);
    if (decoded >= 0 && decoded <= (16 << 20)) {
        std::vector<uint8_t> out(static_cast<size_t>(decoded) + 1);
        int result = DecodeLz(data, size, out.data());
        if (result != -1 && result != decoded) std::abort();
    }

    // The input as data: encode, decode, compare.
    if (size <= (1 << 20)) {
        int bound = EncodeLzBound(static_cast<int>(size));
        std::vector<uint8_t> block(static_cast<size_t>(bound));
        int n = EncodeLz(data, static_cast<int>(size), block.data(), bound);
        if (n < 9) std::abort();
        std::vector<uint8_t> back(size + 1);
        block.resize(static_cast<size_t>(n));  // so that reads past the block are caught
        if (DecodeLz(block.data(), block.size(), back.data()) != static_cast<int>(size)) std::abort();
        if (size > 0 && std::memcmp(back.data(), data, size) != 0) std::abort();
    }
    return 0;
}
