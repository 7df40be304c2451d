// The LZ block codec of archives, the shader pack and MV1 files.
//
// Block: decoded size (u32), block size with this head (u32), escape byte E,
// then codes: a byte other than E is itself; E E is E; E d is a copy with
// k = d - 1 when d > E else d, length (k >> 3) + 4, or with bit 2 of k set
// ((k >> 3) | (x << 5)) + 4 with one more byte x; then a 1, 2 or 3 byte
// distance field (k & 3 = 0, 1, 2), distance = field + 1.
#include "file/file.h"

#include <bit>
#include <climits>
#include <cstring>

#include "core/core.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kHeadSize = 9;
constexpr int kMinMatch = 4;
constexpr int kMaxMatch = 8195;
constexpr int kMaxDistance = 1 << 24;
// A copy code of 4 bytes yields at most 8195 bytes: no valid block decodes
// to more than this many bytes per code byte.
constexpr uint64_t kMaxExpansion = 2049;
// Codes are found 64 bytes at a time while this many bytes of the block are
// left from the window on: the 64, and what the literal copy and the code
// load of its last code may read past them.
constexpr ptrdiff_t kWindowReach = 64 + 32;

inline void Write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Bit i set where byte i of the 64 at p is the escape.
inline uint64_t EscapeMask64(const uint8_t* p, uint8_t escape) {
#if defined(__SSE2__)
    const __m128i e = _mm_set1_epi8(static_cast<char>(escape));
    uint64_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, e)))) << (16 * i);
    }
    return mask;
#else
    const uint64_t escapes = 0x0101010101010101ull * escape;
    uint64_t mask = 0;
    for (int i = 0; i < 8; ++i) {
        // The top bit of each byte that is zero after the XOR (exact: no
        // borrow crosses bytes), gathered into the low 8 bits.
        const uint64_t x = Load64(p + 8 * i) ^ escapes;
        const uint64_t zero = ~(((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x) & 0x8080808080808080ull;
        mask |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * i);
    }
    return mask;
#endif
}

// The 32 bytes at from, all loaded before any is stored at to.
inline void Copy32Loaded(uint8_t* to, const uint8_t* from) {
#if defined(__SSE2__)
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), high);
#else
    uint64_t words[4];
    std::memcpy(words, from, 32);
    std::memcpy(to, words, 32);
#endif
}

// Bytes up to the first escape in [ip, iend); iend - ip when there is none.
inline size_t LiteralRun(const uint8_t* ip, const uint8_t* iend, uint8_t escape) {
    const void* e = std::memchr(ip, escape, static_cast<size_t>(iend - ip));
    return static_cast<size_t>((e != nullptr ? static_cast<const uint8_t*>(e) : iend) - ip);
}

// Copies length bytes from distance back; overlapping copies repeat the
// last distance bytes. Writes stay below end.
//
// A copy that overlaps itself with a period under 16 is written from
// registers loaded once, so that no load reads bytes the copy has just
// stored (a load spanning several recent stores waits for them to retire).
inline void CopyMatch(uint8_t* op, size_t distance, size_t length, const uint8_t* end) {
    const uint8_t* from = op - distance;
    const size_t room = static_cast<size_t>(end - op);
    if (distance >= 16) {
        if (room >= length + 16) {
            uint8_t* stop = op + length;
            do {
                std::memcpy(op, from, 16);
                op += 16;
                from += 16;
            } while (op < stop);
            return;
        }
    } else if (distance >= length) {
        // At most 15 bytes that do not overlap their source: one word pair,
        // loaded whole before it is stored.
        if (room >= 16) {
            uint8_t word[16];
            std::memcpy(word, from, 16);
            std::memcpy(op, word, 16);
            return;
        }
    } else if (distance == 1) {
        std::memset(op, *from, length);
        return;
    } else if (distance < 8) {
        if (room >= length + 8) {
            // The period repeated into one word, written every `step` bytes
            // (the largest multiple of the period within a word).
            uint64_t pattern = 0;
            for (size_t i = 0; i < distance; ++i) pattern |= static_cast<uint64_t>(from[i]) << (8 * i);
            pattern |= pattern << (8 * distance);
            if (distance < 4) pattern |= pattern << (16 * distance);
            const size_t step = 8 - 8 % distance;
            for (uint8_t *at = op, *stop = op + length; at < stop; at += step) std::memcpy(at, &pattern, 8);
            return;
        }
    } else if (room >= length + 16) {
        // A period of 8 to 15 bytes in two words, written every period.
        uint64_t low = Load64(from);
        uint64_t high = Load64(from + 8);  // its bytes past the period are written over next
        for (uint8_t *at = op, *stop = op + length; at < stop; at += distance) {
            std::memcpy(at, &low, 8);
            std::memcpy(at + 8, &high, 8);
        }
        return;
    }
    for (size_t i = 0; i < length; ++i) op[i] = from[i];
}

// The codes from ip on, checked one by one, into out (op written so far)
// up to oend. Whole: every code must fit and the output must end at oend;
// returns the bytes written, or -1. Prefix (whole false): decoding stops
// where the output reaches oend.
long long DecodeChecked(const uint8_t* ip, const uint8_t* iend, uint8_t escape, uint8_t* out, uint8_t* op,
                        uint8_t* oend, bool whole) {
    while (ip < iend && op < oend) {
        // The literals up to the next escape byte.
        size_t run = LiteralRun(ip, iend, escape);
        if (run > static_cast<size_t>(oend - op)) {
            if (whole) return -1;
            run = static_cast<size_t>(oend - op);
        }
        std::memcpy(op, ip, run);
        op += run;
        ip += run;
        if (ip == iend || op == oend) break;

        if (iend - ip < 2) return -1;
        unsigned d = ip[1];
        ip += 2;
        if (d == escape) {
            *op++ = escape;
            continue;
        }
        unsigned k = d > escape ? d - 1 : d;
        size_t length = k >> 3;
        if (k & 4) {
            if (ip == iend) return -1;
            length |= static_cast<size_t>(*ip++) << 5;
        }
        length += kMinMatch;
        unsigned selector = k & 3;
        if (selector == 3) return -1;
        size_t fieldBytes = selector + 1;
        if (static_cast<size_t>(iend - ip) < fieldBytes) return -1;
        size_t distance = ip[0];
        if (fieldBytes > 1) distance |= static_cast<size_t>(ip[1]) << 8;
        if (fieldBytes > 2) distance |= static_cast<size_t>(ip[2]) << 16;
        distance += 1;
        ip += fieldBytes;
        if (distance > static_cast<size_t>(op - out)) return -1;
        if (length > static_cast<size_t>(oend - op)) {
            if (whole) return -1;
            length = static_cast<size_t>(oend - op);
        }
        CopyMatch(op, distance, length, oend);
        op += length;
    }
    if (whole && (ip != iend || op != oend)) return -1;
    return op - out;
}

// Decodes the codes from *ipAt on into out (*opAt written so far) while
// far from the ends of the block (iend) and of the output (oend), and
// moves both on to where it stopped: at the first code it cannot take
// whole, for the checked loop to refuse or cut short.
void DecodeFast(const uint8_t** ipAt, const uint8_t* iend, uint8_t escape, uint8_t* out, uint8_t** opAt,
                uint8_t* oend) {
    // The codes are found through the escape bytes of 64-byte windows of
    // the block, taken one after the other: every code starts at an escape,
    // so the next code is the next escape bit at or past the end of the
    // last code (ip). An escape inside a code (in its length or distance
    // bytes, or the second of an escaped pair) is passed over. Finding the
    // next code does not wait for the last one to be decoded, so that the
    // processor works on several at once. Near either end of the block or
    // of the output, the last codes are left to the checked loop.
    const uint8_t* ip = *ipAt;
    uint8_t* op = *opAt;
    const uint8_t* window = ip;
    uint64_t escapesLeft = iend - window >= kWindowReach ? EscapeMask64(window, escape) : 0;
    while (iend - window >= kWindowReach) {
        if (escapesLeft == 0) {
            window += 64;
            if (iend - window < kWindowReach) break;
            escapesLeft = EscapeMask64(window, escape);
            continue;
        }
        const uint8_t* const at = window + std::countr_zero(escapesLeft);
        escapesLeft &= escapesLeft - 1;
        if (at < ip) continue;

        // The literals before the code: 32 bytes at once (the bytes past the
        // run are written over later), or the whole run.
        const size_t run = static_cast<size_t>(at - ip);
        if (static_cast<size_t>(oend - op) < run + 64) break;
        if (run <= 32) Copy32Loaded(op, ip);
        else std::memcpy(op, ip, run);
        op += run;

        // The whole code from one load: escape, d, the length byte when
        // there is one, the distance field.
        const uint64_t code = Load64(at);
        const unsigned d = static_cast<unsigned>(code >> 8) & 0xFF;
        if (d == escape) {
            *op++ = escape;
            ip = at + 2;
            continue;
        }
        const unsigned k = d - (d > escape ? 1u : 0u);
        const unsigned extended = (k >> 2) & 1;
        const unsigned selector = k & 3;
        if (selector == 3) {
            ip = at;  // refused by the checked loop
            break;
        }
        const uint8_t* const next = at + 3 + extended + selector;
        const size_t length = ((k >> 3) | (static_cast<size_t>(code >> 16) & 0xFF & (0u - extended)) << 5) + kMinMatch;
        const size_t distance =
            (static_cast<size_t>(code >> (16 + 8 * extended)) & (0xFFFFFFu >> (8 * (2 - selector)))) + 1;
        if (distance > static_cast<size_t>(op - out) || length > static_cast<size_t>(oend - op)) {
            ip = at;  // the checked loop refuses the code, or ends a prefix in it
            break;
        }
        ip = next;
        if (length <= distance && length <= 32) {
            // The common copy: up to 32 bytes that do not overlap their
            // source (at least 64 bytes of output are left here; the bytes
            // past the copy are written over later).
            Copy32Loaded(op, op - distance);
        } else {
            CopyMatch(op, distance, length, oend);
        }
        op += length;
    }

    *ipAt = ip;
    *opAt = op;
}

}  // namespace

int DecodeLz(const void* block, size_t blockBytes, void* output) {
    if (block == nullptr || blockBytes < kHeadSize) return -1;
    const uint8_t* b = static_cast<const uint8_t*>(block);
    uint32_t decodedSize = ReadLe32(b);
    uint32_t blockSize = ReadLe32(b + 4);
    if (blockSize < kHeadSize || blockSize > blockBytes || decodedSize > static_cast<uint32_t>(INT_MAX)) return -1;
    if (decodedSize > static_cast<uint64_t>(blockSize - kHeadSize) * kMaxExpansion) return -1;
    if (output == nullptr) return static_cast<int>(decodedSize);

    const uint8_t escape = b[8];
    const uint8_t* ip = b + kHeadSize;
    const uint8_t* const iend = b + blockSize;
    uint8_t* const out = static_cast<uint8_t*>(output);
    uint8_t* op = out;
    uint8_t* const oend = out + decodedSize;

    DecodeFast(&ip, iend, escape, out, &op, oend);
    if (DecodeChecked(ip, iend, escape, out, op, oend, true) < 0) return -1;
    return static_cast<int>(decodedSize);
}

int DecodeLzPrefix(const void* block, size_t blockBytes, void* output, int prefixBytes) {
    int decodedSize = DecodeLz(block, blockBytes, nullptr);
    if (decodedSize < 0 || output == nullptr || prefixBytes < 0) return -1;
    const uint8_t* b = static_cast<const uint8_t*>(block);
    const size_t want = prefixBytes < decodedSize ? static_cast<size_t>(prefixBytes) : static_cast<size_t>(decodedSize);
    uint8_t* const out = static_cast<uint8_t*>(output);
    const uint8_t* ip = b + kHeadSize;
    const uint8_t* const iend = b + ReadLe32(b + 4);
    uint8_t* op = out;
    DecodeFast(&ip, iend, b[8], out, &op, out + want);
    long long got = DecodeChecked(ip, iend, b[8], out, op, out + want, false);
    return got == static_cast<long long>(want) ? static_cast<int>(got) : -1;
}

int EncodeLzBound(int size) {
    if (size < 0) return -1;
    // The escape is the rarest byte, so at most size / 256 bytes double.
    int64_t bound = static_cast<int64_t>(kHeadSize) + size + size / 256 + 16;
    return bound > INT_MAX ? -1 : static_cast<int>(bound);
}

namespace {

struct Encoder {
    const uint8_t* src;
    int size;
    uint8_t* op;
    uint8_t* oend;
    uint8_t escape;
    bool overflow;

    void Literal(uint8_t c) {
        if (oend - op < 2) {
            overflow = true;
            return;
        }
        *op++ = c;
        if (c == escape) *op++ = c;
    }

    void Copy(int length, int distance) {
        if (oend - op < 6) {
            overflow = true;
            return;
        }
        unsigned l = static_cast<unsigned>(length - kMinMatch);
        unsigned field = static_cast<unsigned>(distance - 1);
        unsigned selector = field < 0x100 ? 0 : field < 0x10000 ? 1 : 2;
        unsigned k;
        bool extended = l > 31;
        if (extended) k = ((l & 31) << 3) | 4 | selector;
        else k = (l << 3) | selector;
        *op++ = escape;
        *op++ = static_cast<uint8_t>(k < escape ? k : k + 1);
        if (extended) *op++ = static_cast<uint8_t>(l >> 5);
        for (unsigned i = 0; i <= selector; ++i) *op++ = static_cast<uint8_t>(field >> (8 * i));
    }
};

inline int CopyCost(int length, int distance) {
    int field = distance - 1;
    return 2 + (length - kMinMatch > 31 ? 1 : 0) + (field < 0x100 ? 1 : field < 0x10000 ? 2 : 3);
}

constexpr int kHashBits = 17;
constexpr int kMaxChain = 16;
// Matches at least this long are taken without looking one byte on.
constexpr int kLazyLimit = 32;
constexpr int kNiceLength = 256;
// After 2^kSkipTrigger (256) searches in a row without a match the search
// step grows by one byte, and by one more after each further 256. 16 MB of
// random bytes take a tenth of a second instead of half a minute; the corpus
// packs 0.14% larger.
constexpr int kSkipTrigger = 8;

inline uint32_t Hash4(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 2654435761u) >> (32 - kHashBits);
}

inline int MatchLength(const uint8_t* a, const uint8_t* b, int limit) {
    int n = 0;
    while (n + 8 <= limit) {
        uint64_t x = Load64(a + n) ^ Load64(b + n);
        if (x != 0) return n + (__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

struct Matcher {
    const uint8_t* src;
    int size;
    int32_t* head;
    int32_t* prev;
    int windowMask;

    void Insert(int pos) {
        if (pos + kMinMatch > size) return;
        uint32_t h = Hash4(src + pos);
        prev[pos & windowMask] = head[h];
        head[h] = pos;
    }

    // Longest match at pos; length 0 when none pays for itself.
    int Find(int pos, int* distanceOut) {
        if (pos + kMinMatch > size) return 0;
        int limit = size - pos;
        if (limit > kMaxMatch) limit = kMaxMatch;
        int bestLength = 0;
        int bestGain = 0;
        int candidate = head[Hash4(src + pos)];
        for (int chain = 0; candidate >= 0 && chain < kMaxChain; ++chain) {
            int distance = pos - candidate;
            if (distance > kMaxDistance || distance > windowMask) break;
            uint32_t a, b;
            std::memcpy(&a, src + candidate, 4);
            std::memcpy(&b, src + pos, 4);
            if (a == b && src[candidate + bestLength] == src[pos + bestLength]) {
                int length = MatchLength(src + candidate, src + pos, limit);
                if (length >= kMinMatch) {
                    int gain = length - CopyCost(length, distance);
                    if (gain > bestGain) {
                        bestGain = gain;
                        bestLength = length;
                        *distanceOut = distance;
                        if (length >= kNiceLength || length == limit) break;
                    }
                }
            }
            int next = prev[candidate & windowMask];
            if (next >= candidate) break;
            candidate = next;
        }
        return bestLength;
    }
};

}  // namespace

int EncodeLz(const void* srcData, int size, void* dest, int capacity) {
    if (size < 0 || capacity < kHeadSize || (size > 0 && srcData == nullptr) || dest == nullptr) return -1;
    const uint8_t* src = static_cast<const uint8_t*>(srcData);

    // The rarest byte becomes the escape, so that few literals double.
    uint32_t counts[256] = {};
    for (int i = 0; i < size; ++i) ++counts[src[i]];
    int escape = 0;
    for (int c = 1; c < 256; ++c)
        if (counts[c] < counts[escape]) escape = c;

    int window = 1;
    while (window < size && window < kMaxDistance) window <<= 1;
    int32_t* head = static_cast<int32_t*>(MEM_ALLOC(static_cast<int>(sizeof(int32_t)) << kHashBits));
    int32_t* prev = static_cast<int32_t*>(MEM_ALLOC(static_cast<int>(sizeof(int32_t)) * window));
    if (head == nullptr || prev == nullptr) {
        if (head != nullptr) MemFree(head);
        if (prev != nullptr) MemFree(prev);
        return -1;
    }
    std::memset(head, 0xFF, sizeof(int32_t) << kHashBits);

    uint8_t* out = static_cast<uint8_t*>(dest);
    Encoder enc{src, size, out + kHeadSize, out + capacity, static_cast<uint8_t>(escape), false};
    Matcher m{src, size, head, prev, window - 1};

    int pos = 0;
    int pendingDistance = 0;
    int pendingLength = m.Find(pos, &pendingDistance);
    int misses = 0;  // searches without a match since the last one
    while (pos < size && !enc.overflow) {
        int length = pendingLength;
        int distance = pendingDistance;
        m.Insert(pos);
        if (length == 0) {
            // In a stretch that does not compress, the search moves on by a
            // step that grows with every miss, the bytes between going out
            // as literals unsearched.
            int step = 1 + (misses++ >> kSkipTrigger);
            if (step > size - pos) step = size - pos;
            for (int i = 0; i < step; ++i) enc.Literal(src[pos + i]);
            pos += step;
            pendingLength = m.Find(pos, &pendingDistance);
            continue;
        }
        misses = 0;
        // One step of lazy matching: a better match one byte on wins.
        if (length < kLazyLimit && pos + 1 < size) {
            int nextDistance = 0;
            int nextLength = m.Find(pos + 1, &nextDistance);
            if (nextLength > 0 &&
                nextLength - CopyCost(nextLength, nextDistance) > length - CopyCost(length, distance) + 1) {
                enc.Literal(src[pos]);
                ++pos;
                pendingLength = nextLength;
                pendingDistance = nextDistance;
                continue;
            }
        }
        enc.Copy(length, distance);
        for (int i = 1; i < length; ++i) m.Insert(pos + i);
        pos += length;
        pendingLength = m.Find(pos, &pendingDistance);
    }
    MemFree(head);
    MemFree(prev);
    if (enc.overflow) return -1;

    int blockSize = static_cast<int>(enc.op - out);
    Write32(out, static_cast<uint32_t>(size));
    Write32(out + 4, static_cast<uint32_t>(blockSize));
    out[8] = static_cast<uint8_t>(escape);
    return blockSize;
}
