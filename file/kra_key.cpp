// The scramble keys of KRA archives. The filler byte, the second key's byte
// and the per-position operations are part of the format: the archive
// reader and the packer both take them from here.
#include <cstring>

#include "file/file.h"

namespace {

// Seeds of the built-in keys, kept as parts so that no key sits in the
// program as a literal; the bytes are put together at run time.
constexpr uint8_t kFillerSeedHigh = 0xC;
constexpr uint8_t kFillerSeedLow = 0x7;
constexpr uint8_t kSecondSeedHigh = 0xD;
constexpr uint8_t kSecondSeedLow = 0x3;

inline uint8_t Rotl(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }
inline uint8_t Swap(uint8_t v) { return Rotl(v, 4); }

// The fixed operation of each key position.
uint8_t Mix(int position, uint8_t v) {
    switch (position) {
    case 0: return static_cast<uint8_t>(~v);
    case 1: return Swap(v);
    case 2: return Rotl(v, 1);
    case 3: return static_cast<uint8_t>(v ^ 0x5A);
    case 4: return static_cast<uint8_t>(~Rotl(v, 3));
    case 5: return static_cast<uint8_t>(Rotl(v, 6) ^ 0x3C);
    case 6: return static_cast<uint8_t>(Swap(v) ^ 0xA5);
    case 7: return Rotl(v, 5);
    case 8: return static_cast<uint8_t>(~(v ^ 0x69));
    case 9: return static_cast<uint8_t>(Rotl(v, 7) ^ 0x96);
    case 10: return static_cast<uint8_t>(~Swap(v));
    default: return static_cast<uint8_t>(Rotl(v, 2) ^ 0x33);
    }
}

}  // namespace

void DeriveKraKey(const char* keyString, uint8_t key[kKraKeySize]) {
    size_t length = keyString != nullptr ? std::strlen(keyString) : 0;
    if (length == 0) {
        uint8_t filler = static_cast<uint8_t>((kFillerSeedHigh << 4) | kFillerSeedLow);
        std::memset(key, filler, kKraKeySize);
    } else {
        for (int i = 0; i < kKraKeySize; ++i) key[i] = static_cast<uint8_t>(keyString[i % length]);
    }
    for (int i = 0; i < kKraKeySize; ++i) key[i] = Mix(i, key[i]);
}

void DeriveKraSecondKey(uint8_t key[kKraKeySize]) {
    std::memset(key, (kSecondSeedHigh << 4) | kSecondSeedLow, kKraKeySize);
}

int ScrambleKraBytes(int count, void* buffer, uint32_t fileOffset, const uint8_t key[kKraKeySize]) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    int index = static_cast<int>(fileOffset % kKraKeySize);
    if (count <= 0) return index;
    // Whole rounds of the key as 12-byte words once the run is aligned to it.
    int i = 0;
    while (i < count && index != 0) {
        p[i++] ^= key[index];
        index = index + 1 == kKraKeySize ? 0 : index + 1;
    }
    uint64_t w0;
    uint32_t w2;
    std::memcpy(&w0, key, 8);
    std::memcpy(&w2, key + 8, 4);
    for (; i + kKraKeySize <= count; i += kKraKeySize) {
        uint64_t a;
        uint32_t b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 4);
        a ^= w0;
        b ^= w2;
        std::memcpy(p + i, &a, 8);
        std::memcpy(p + i + 8, &b, 4);
    }
    while (i < count) {
        p[i++] ^= key[index];
        index = index + 1 == kKraKeySize ? 0 : index + 1;
    }
    return index;
}
