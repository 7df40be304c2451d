// The audio decoder stand-in over libsndfile: decoding with the memory run out.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sndfile/decoder.h"
#include "tests/support/test_support.h"

namespace {

// An input over bytes in memory (not copied: decoding allocates nothing of
// the test's own).
struct Bytes {
    std::string_view data;
    int64_t at = 0;
};
Bytes& Of(void* user) { return *static_cast<Bytes*>(user); }
const K_AudioInput kMemoryInput = {
    [](void* u) { return static_cast<int64_t>(Of(u).data.size()); },
    [](void* u, int64_t offset, int origin) -> int64_t {
        const int64_t base = origin == 1 ? Of(u).at : origin == 2 ? static_cast<int64_t>(Of(u).data.size()) : 0;
        if (base + offset < 0 || base + offset > static_cast<int64_t>(Of(u).data.size())) return -1;
        return Of(u).at = base + offset;
    },
    [](void* u, void* buffer, int64_t bytes) -> int64_t {
        const int64_t n = std::min<int64_t>(bytes, static_cast<int64_t>(Of(u).data.size()) - Of(u).at);
        std::memcpy(buffer, Of(u).data.data() + Of(u).at, static_cast<size_t>(n));
        Of(u).at += n;
        return n;
    },
    [](void* u) { return Of(u).at; },
};

// Half a second of a stereo tone as Ogg Vorbis.
std::string OggTone(const std::string& folder) {
    const std::string path = folder + "/tone.ogg";
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return "";
    std::vector<int16_t> samples(44100);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(8000 * std::sin(0.0628 * static_cast<double>(i / 2)));
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / 2));
    sf_close(f);
    return krtest::ReadFileBytes(path);
}

// Opens and decodes the whole file; the frames decoded, or -1 when the
// opening or a read failed.
long long DecodeAll(const std::string& file) {
    Bytes bytes{file};
    K_AudioInfo info{};
    char error[128];
    K_AudioDecoder* d = K_OpenAudioDecoder(&kMemoryInput, &bytes, &info, error, sizeof error);
    if (d == nullptr) return -1;
    long long frames = 0;
    int16_t block[4096 * 2];
    int got;
    while ((got = K_ReadAudioFrames(d, block, 4096)) > 0) frames += got;
    K_CloseAudioDecoder(d);
    return got < 0 ? -1 : frames;
}

// The address space the process uses now.
rlim_t AddressSpaceInUse() {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Decodes the file with the address space used up and the heap given back
// 64 KB at a time (so that small allocations succeed and large ones fail),
// then once more with no limit, and ends the process: status 0 when each
// decoding came out whole or failed, some failed, and the last was whole.
[[noreturn]] void DecodeAsMemoryComesBack(const std::string& file, long long whole) {
    rlimit unlimited{};
    getrlimit(RLIMIT_AS, &unlimited);
    std::vector<void*> eaten;
    eaten.reserve(1u << 20);
    rlimit limit = unlimited;
    limit.rlim_cur = AddressSpaceInUse() + (16u << 20);
    setrlimit(RLIMIT_AS, &limit);
    while (eaten.size() < eaten.capacity())
        if (void* p = std::malloc(4096)) eaten.push_back(p);
        else break;
    int failed = 0;
    while (!eaten.empty()) {
        const long long frames = DecodeAll(file);
        if (frames < 0) ++failed;
        else if (frames != whole) std::exit(3);  // frames lost without a failure
        for (int i = 0; i < 16 && !eaten.empty(); ++i) {
            std::free(eaten.back());
            eaten.pop_back();
        }
    }
    setrlimit(RLIMIT_AS, &unlimited);
    std::exit(failed > 0 && DecodeAll(file) == whole ? 0 : 2);
}

// libvorbis does not check its allocations. With the memory run out, an Ogg
// Vorbis file decodes whole or fails, whatever is left, and the process goes
// on.
TEST(AudioDecoderDeathTest, VorbisWithTheMemoryRunOutDecodesOrFails) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve the address space themselves";
#else
    krtest::ScratchDir dir;
    const std::string file = OggTone(dir.path());
    ASSERT_FALSE(file.empty());
    const long long whole = DecodeAll(file);
    ASSERT_EQ(whole, 22050);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DecodeAsMemoryComesBack(file, whole), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
