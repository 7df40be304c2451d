// The LZ block codec: hand-made blocks for each code, refused blocks, and
// the encoder's output read back by the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "file/file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Block(uint32_t decodedSize, uint8_t escape, const Bytes& codes) {
    Bytes b(9);
    uint32_t size = static_cast<uint32_t>(9 + codes.size());
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(decodedSize >> (8 * i));
        b[4 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    b[8] = escape;
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

// Decodes into a buffer of exactly the decoded size followed by a guard.
int Decode(const Bytes& block, std::string* out) {
    int size = DecodeLz(block.data(), block.size(), nullptr);
    if (size < 0) return -1;
    std::vector<uint8_t> buffer(static_cast<size_t>(size) + 32, 0xCD);
    int result = DecodeLz(block.data(), block.size(), buffer.data());
    for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i)
        if (buffer[i] != 0xCD) ADD_FAILURE() << "wrote past the output at " << i;
    if (result >= 0) out->assign(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(size));
    return result;
}

struct GoodCase {
    const char* what;
    Bytes block;
    std::string expect;
};

TEST(DecodeLz, EveryKindOfCode) {
    const uint8_t E = 0xF0;
    std::string alternating;
    for (int i = 0; i < 18; ++i) alternating += "ab";
    const std::string dots = "ABCD" + std::string(296, '.');
    std::vector<GoodCase> cases = {
        // x, then a copy of length 6 at distance 1: six more x.
        {"distance 1 run", Block(7, E, {'x', E, (2 << 3) | 0, 0}), "xxxxxxx"},
        {"escape doubled", Block(3, E, {'a', E, E, 'b'}), std::string("a\xF0") + "b"},
        // d above E stands for k = d - 1: 0xF1 gives k 0xF0, length 34, distance 2.
        {"d above the escape", Block(36, 0x10, {'a', 'b', 0x10, 0xF1, 0x01}), alternating},
        // k 12 with x 2: length (1 | 2 << 5) + 4 = 69.
        {"extended length", Block(70, E, {'q', E, (1 << 3) | 4 | 0, 2, 0}), std::string(70, 'q')},
        // A run of 295 dots (extended length), then 8 bytes from 300 back.
        {"distance of two bytes", Block(308, E, {'A', 'B', 'C', 'D', '.', E, 28, 9, 0, E, (4 << 3) | 1, 0x2B, 0x01}),
         dots + "ABCD...."},
        {"overlapping copy repeats the last bytes", Block(8, E, {'a', 'b', 'c', E, (1 << 3) | 0, 2}), "abcabcab"},
        // Short periods with room behind the copy: 24 bytes from 3 back and
        // 32 bytes from 7 back, then literals.
        {"period 3 copy before literals",
         Block(37, E, {'a', 'b', 'c', E, 20 << 3, 2, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}),
         "abcabcabcabcabcabcabcabcabc0123456789"},
        {"period 7 copy before literals", Block(49, E, {'a', 'b', 'c', 'd', 'e', 'f', 'g', E,   28 << 3, 6,
                                                        '0', '1', '2', '3', '4', '5', '6', '7', '8',     '9'}),
         "abcdefgabcdefgabcdefgabcdefgabcdefgabcd0123456789"},
        {"empty block", Block(0, E, {}), ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(static_cast<int>(c.expect.size()), Decode(c.block, &out)) << c.what;
        EXPECT_EQ(c.expect, out) << c.what;
    }
}

// Every short distance and the lengths around its period, with literals
// before and after the copy and with the copy ending the block (where the
// decoder has no room to write past it), against a byte-by-byte copy.
TEST(DecodeLz, CopiesOfEveryShortDistance) {
    const uint8_t E = 0xF0;
    Bytes prefix;
    for (int i = 0; i < 48; ++i) prefix.push_back(static_cast<uint8_t>('A' + i));
    const Bytes suffix(prefix.begin(), prefix.begin() + 40);
    for (size_t distance = 1; distance <= 40; ++distance)
        for (size_t length : {size_t{4}, distance, distance + 1, 2 * distance + 3, size_t{100}}) {
            if (length < 4) continue;
            const unsigned l = static_cast<unsigned>(length - 4);
            const unsigned k = l > 31 ? ((l & 31) << 3) | 4 : l << 3;
            Bytes copy = {E, static_cast<uint8_t>(k < E ? k : k + 1)};
            if (l > 31) copy.push_back(static_cast<uint8_t>(l >> 5));
            copy.push_back(static_cast<uint8_t>(distance - 1));
            std::string expect(prefix.begin(), prefix.end());
            for (size_t i = 0; i < length; ++i) expect.push_back(expect[expect.size() - distance]);
            for (bool trailing : {false, true}) {
                Bytes codes = prefix;
                codes.insert(codes.end(), copy.begin(), copy.end());
                std::string want = expect;
                if (trailing) {
                    codes.insert(codes.end(), suffix.begin(), suffix.end());
                    want.append(suffix.begin(), suffix.end());
                }
                std::string out;
                ASSERT_EQ(static_cast<int>(want.size()),
                          Decode(Block(static_cast<uint32_t>(want.size()), E, codes), &out))
                    << distance << " " << length << " " << trailing;
                EXPECT_EQ(want, out) << "distance " << distance << ", length " << length << ", trailing " << trailing;
            }
        }
}

// A long block, so that most codes are read by the decoder's fast path:
// codes whose distance or length bytes equal the escape, escaped pairs
// right before a copy, and every code starting at each of 80 places
// relative to 64-byte boundaries of the block.
TEST(DecodeLz, EscapeBytesInsideCodesOfALongBlock) {
    const uint8_t E = 0x05;
    Bytes codes;
    std::string expect;
    auto literal = [&](uint8_t c) {
        codes.push_back(c);
        expect.push_back(static_cast<char>(c));
    };
    auto copy = [&](size_t length, size_t distance) {
        const unsigned l = static_cast<unsigned>(length - 4);
        const unsigned field = static_cast<unsigned>(distance - 1);
        const unsigned selector = field < 0x100 ? 0 : 1;
        const unsigned k = l > 31 ? ((l & 31) << 3) | 4 | selector : (l << 3) | selector;
        codes.push_back(E);
        codes.push_back(static_cast<uint8_t>(k < E ? k : k + 1));
        if (l > 31) codes.push_back(static_cast<uint8_t>(l >> 5));
        codes.push_back(static_cast<uint8_t>(field));
        if (selector == 1) codes.push_back(static_cast<uint8_t>(field >> 8));
        for (size_t i = 0; i < length; ++i) expect.push_back(expect[expect.size() - distance]);
    };
    for (int i = 0; i < 1300; ++i) literal(static_cast<uint8_t>('a' + i % 23));
    for (int pad = 0; pad < 80; ++pad) {
        for (int i = 0; i < pad; ++i) literal(static_cast<uint8_t>('A' + i % 26));
        copy(10, E + 1);                    // a one-byte distance field equal to the escape
        codes.insert(codes.end(), {E, E});  // an escaped pair, then a copy
        expect.push_back(static_cast<char>(E));
        copy((E << 5) + 3 + 4, 0x0505 + 1);  // length byte and both distance bytes equal to it
        copy(20, 40);
    }
    for (int i = 0; i < 200; ++i) literal(static_cast<uint8_t>('a' + i % 7));
    std::string out;
    ASSERT_EQ(static_cast<int>(expect.size()), Decode(Block(static_cast<uint32_t>(expect.size()), E, codes), &out));
    EXPECT_TRUE(out == expect);
}

TEST(DecodeLz, ThreeByteDistance) {
    // 70000 literal bytes, then a copy of 8 from 70000 back.
    Bytes codes;
    std::string expect;
    for (int i = 0; i < 70000; ++i) {
        uint8_t c = static_cast<uint8_t>(i % 251);
        codes.push_back(c);
        expect.push_back(static_cast<char>(c));
    }
    const uint32_t field = 70000 - 1;
    codes.insert(codes.end(), {0xFF, (4 << 3) | 2, static_cast<uint8_t>(field), static_cast<uint8_t>(field >> 8),
                               static_cast<uint8_t>(field >> 16)});
    expect += expect.substr(0, 8);
    std::string out;
    EXPECT_EQ(70008, Decode(Block(70008, 0xFF, codes), &out));
    EXPECT_EQ(expect, out);
}

TEST(DecodeLz, MalformedBlocksAreRefused) {
    const uint8_t E = 0xF0;
    struct BadCase {
        const char* what;
        Bytes block;
    };
    std::vector<BadCase> cases = {
        {"distance selector 3", Block(8, E, {'a', 'b', 'c', 'd', E, (0 << 3) | 3, 0})},
        {"distance before the start", Block(8, E, {'a', E, (0 << 3) | 0, 4})},
        {"copy longer than the output", Block(5, E, {'a', E, (2 << 3) | 0, 0})},
        {"literals beyond the output", Block(2, E, {'a', 'b', 'c'})},
        {"escaped byte beyond the output", Block(1, E, {'a', E, E})},
        {"output shorter than its size", Block(10, E, {'a', 'b'})},
        {"escape at the end", Block(2, E, {'a', E})},
        {"missing length byte", Block(40, E, {'a', E, 4})},
        {"missing distance bytes", Block(8, E, {'a', 'b', 'c', 'd', E, 2, 0})},
        {"copy from an empty output", Block(4, E, {E, 0, 0})},
    };
    // The same faults far from either end of a long block.
    Bytes literals(200);
    for (size_t i = 0; i < literals.size(); ++i) literals[i] = static_cast<uint8_t>('a' + i % 26);
    auto longBlock = [&](uint32_t decodedSize, const Bytes& code) {
        Bytes codes = literals;
        codes.insert(codes.end(), code.begin(), code.end());
        codes.insert(codes.end(), literals.begin(), literals.end());
        return Block(decodedSize, E, codes);
    };
    cases.push_back({"long block: distance before the start", longBlock(408, {E, 4 << 3 | 1, 0x2B, 0x01})});
    cases.push_back({"long block: copy longer than the output", longBlock(300, {E, 4 | 0, 4, 0})});
    cases.push_back({"long block: distance selector 3", longBlock(408, {E, 4 << 3 | 3, 0, 0, 0})});
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(-1, Decode(c.block, &out)) << c.what;
    }

    // Heads that do not fit what is there.
    Bytes ok = Block(3, E, {'a', 'b', 'c'});
    EXPECT_EQ(-1, DecodeLz(ok.data(), ok.size() - 1, nullptr)) << "block size beyond the bytes given";
    EXPECT_EQ(-1, DecodeLz(ok.data(), 8, nullptr)) << "head cut short";
    Bytes small = ok;
    small[4] = 8;
    EXPECT_EQ(-1, DecodeLz(small.data(), small.size(), nullptr)) << "block size below the head";
    Bytes huge = Block(0x7FFFFFF0u, E, {'a', 'b'});
    EXPECT_EQ(-1, DecodeLz(huge.data(), huge.size(), nullptr)) << "decoded size no code can reach";
    Bytes over = Block(0x80000000u, E, {'a'});
    EXPECT_EQ(-1, DecodeLz(over.data(), over.size(), nullptr));
    EXPECT_EQ(-1, DecodeLz(nullptr, 100, nullptr));
}

std::string RoundTrip(const std::string& input, int* blockSize) {
    int bound = EncodeLzBound(static_cast<int>(input.size()));
    std::vector<uint8_t> block(static_cast<size_t>(bound));
    int n = EncodeLz(input.data(), static_cast<int>(input.size()), block.data(), bound);
    *blockSize = n;
    if (n < 0) return "<encode failed>";
    EXPECT_EQ(static_cast<int>(input.size()), DecodeLz(block.data(), static_cast<size_t>(n), nullptr));
    std::string out(input.size(), '\0');
    if (DecodeLz(block.data(), static_cast<size_t>(n), out.data()) != static_cast<int>(input.size()))
        return "<decode failed>";
    return out;
}

TEST(EncodeLz, OutputDecodesToTheInput) {
    std::mt19937 rng(7);
    std::string random(200000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    std::string allBytes;
    for (int r = 0; r < 50; ++r)
        for (int c = 0; c < 256; ++c) allBytes.push_back(static_cast<char>(c));
    std::string text;
    const char* words[] = {"model ", "texture ", "frame ", "vertex ", "normal ", "matrix ", "\n"};
    for (int i = 0; i < 40000; ++i) text += words[rng() % 7];
    // A repeat further back than 65536 bytes and longer than the longest copy.
    std::string farRepeat = random.substr(0, 100000) + random.substr(0, 20000);
    std::string longRun(50000, 'z');

    struct Case {
        const char* what;
        std::string input;
        bool compressible;
    } cases[] = {
        {"empty", "", false},
        {"one byte", "x", false},
        {"four bytes", "abab", false},
        {"random", random, false},
        {"every byte value", allBytes, true},
        {"text", text, true},
        {"far repeat", farRepeat, false},
        {"long run", longRun, true},
    };
    for (const auto& c : cases) {
        int blockSize = 0;
        EXPECT_TRUE(RoundTrip(c.input, &blockSize) == c.input) << c.what;
        EXPECT_LE(blockSize, EncodeLzBound(static_cast<int>(c.input.size()))) << c.what;
        if (c.compressible) {
            EXPECT_LT(blockSize, static_cast<int>(c.input.size()) / 2) << c.what;
        }
    }
    int blockSize = 0;
    RoundTrip(farRepeat, &blockSize);
    EXPECT_LT(blockSize, 100000 + 1000) << "the far repeat was not found";

    // After a stretch that does not compress the encoder searches at every
    // byte again: text behind random bytes packs about as well as alone.
    int randomBlock = 0, textBlock = 0, bothBlock = 0;
    RoundTrip(random, &randomBlock);
    RoundTrip(text, &textBlock);
    EXPECT_TRUE(RoundTrip(random + text, &bothBlock) == random + text);
    EXPECT_LT(bothBlock - randomBlock, textBlock + textBlock / 50);
}

// A prefix of a long block, ending anywhere (inside a copy too), is the
// start of the whole and writes nothing past itself.
TEST(DecodeLzPrefix, EndsAnywhereInALongBlock) {
    std::mt19937 rng(11);
    std::string input;
    const char* words[] = {"mesh ", "frame ", "0.125000;", "texture ", "\r\n"};
    for (int i = 0; i < 20000; ++i) input += words[rng() % 5];
    int blockSize = 0;
    ASSERT_TRUE(RoundTrip(input, &blockSize) == input);
    std::vector<uint8_t> block(static_cast<size_t>(EncodeLzBound(static_cast<int>(input.size()))));
    block.resize(static_cast<size_t>(
        EncodeLz(input.data(), static_cast<int>(input.size()), block.data(), static_cast<int>(block.size()))));
    const int size = static_cast<int>(input.size());
    for (int want : {0, 1, 97, 1000, 4097, size / 2 + 3, size - 1, size, size + 100}) {
        const int expect = std::min(want, size);
        std::vector<uint8_t> out(static_cast<size_t>(expect) + 64, 0xCD);
        ASSERT_EQ(expect, DecodeLzPrefix(block.data(), block.size(), out.data(), want)) << want;
        EXPECT_TRUE(std::memcmp(out.data(), input.data(), static_cast<size_t>(expect)) == 0) << want;
        for (size_t i = static_cast<size_t>(expect); i < out.size(); ++i)
            if (out[i] != 0xCD) ADD_FAILURE() << "prefix " << want << " wrote past itself at " << i;
    }
}

TEST(EncodeLz, RefusesATooSmallOutput) {
    std::string input(1000, 'a');
    for (size_t i = 0; i < input.size(); i += 3) input[i] = static_cast<char>(i);
    std::vector<uint8_t> block(20);
    EXPECT_EQ(-1, EncodeLz(input.data(), static_cast<int>(input.size()), block.data(), 20));
    EXPECT_EQ(-1, EncodeLz(input.data(), -1, block.data(), 20));
}

}  // namespace
