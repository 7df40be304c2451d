// krarc's reading from arbitrary bytes: listing, verifying and extracting
// into a scratch folder must either succeed or throw with a message, stay
// inside the archive and write only below the scratch folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file/file.h"
#include "fuzz/kra_fuzz_image.h"
#include "tools/krarc/kra_pack.h"

namespace fs = std::filesystem;

namespace {

// Largest total of decoded bytes extracted per input (an LZ block may expand 2049 times).
constexpr uint64_t kMaxExtracted = 32u << 20;

const fs::path& Scratch() {
    static const fs::path dir = [] {
        std::string pattern = (fs::temp_directory_path() / "krarc-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return fs::path(pattern);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    std::vector<uint8_t> image = fuzz::KraImage(data, size);
    const fs::path archive = Scratch() / "in.KRA";
    const fs::path out = Scratch() / "out";
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    fs::remove_all(out);
    try {
        uint64_t total = 0;
        for (const auto& e : krarc::ListArchive(archive, "")) total += e.size;
        if (total <= kMaxExtracted) {
            krarc::VerifyArchive(archive, "");
            krarc::ExtractArchive(archive, out, "");
            // Everything written lies below the folder.
            for (const auto& e : fs::recursive_directory_iterator(out)) {
                std::string rel = fs::relative(e.path(), out).string();
                if (rel.empty() || rel.rfind("..", 0) == 0 || e.is_symlink()) std::abort();
            }
        }
    } catch (const std::exception&) {
        // A damaged archive is refused with a message.
    }
    fs::remove_all(out);
    return 0;
}
