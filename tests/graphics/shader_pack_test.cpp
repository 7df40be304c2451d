// The built-in shader pack: the header walk, unpacking the built-in block,
// and device shaders made on first use (on a device that takes shader code).
#include <cstring>
#include <vector>

#include "file/file.h"
#include "tests/graphics/graphics_fixture.h"

namespace {

using gfxtest::GraphicsTest;

// The copy through memcpy lets code start at an address that is not a multiple of 4. The index
// counts 4-byte tokens, so Token(code, 3) reads bytes 12 to 15. Nothing here checks the length, so
// the caller must have done so first.
uint32_t Token(const uint8_t* code, int i) {
    uint32_t t;
    std::memcpy(&t, code + 4 * i, 4);
    return t;
}

// The tables start out null and zero and keep their contents from one Walk to the next, which lets
// a test see whether a later walk clears what an earlier one wrote. The code pointers aim into the
// pack passed to Walk, so that vector must outlive them and must not be resized.
struct Tables {
    std::vector<const uint8_t*> vertex = std::vector<const uint8_t*>(SHADER_VERTEX_SLOTS);
    std::vector<uint16_t> vertexSize = std::vector<uint16_t>(SHADER_VERTEX_SLOTS);
    std::vector<const uint8_t*> pixel = std::vector<const uint8_t*>(SHADER_PIXEL_SLOTS);
    std::vector<uint16_t> pixelSize = std::vector<uint16_t>(SHADER_PIXEL_SLOTS);
    // The size is passed apart from the vector so that a test can claim a shorter pack over the
    // same bytes.
    int Walk(const std::vector<uint8_t>& pack, int size) {
        return WalkShaderPackHeader(pack.data(), size, vertex.data(), vertexSize.data(), pixel.data(),
                                    pixelSize.data());
    }
};

TEST(ShaderPackHeader, WalkGivesEachVariantItsCodePosition) {
    const int H = SHADER_PACK_HEADER_BYTES;
    ASSERT_EQ(H, 0x44400);
    // The 52 bytes after the header are the sum of the sizes set below: 8 + 12 + 4 + 16 + 8 + 4.
    std::vector<uint8_t> pack(H + 52, 0);
    // Each header entry is a 16-bit size, low byte first, so flat entry 5 sits in bytes 10 and 11.
    // The entries of the vertex slots come first and those of the pixel slots follow them.
    auto setSize = [&](int flatEntry, int bytes) {
        pack[flatEntry * 2] = static_cast<uint8_t>(bytes);
        pack[flatEntry * 2 + 1] = static_cast<uint8_t>(bytes >> 8);
    };
    // vertex slots 0, 5 (entry 0, variant 5), 6 (entry 1, variant 0), the last one; pixel 0 and the last one
    setSize(0, 8);
    setSize(5, 12);
    setSize(6, 4);
    setSize(SHADER_VERTEX_SLOTS - 1, 16);
    setSize(SHADER_VERTEX_SLOTS + 0, 8);
    setSize(SHADER_VERTEX_SLOTS + SHADER_PIXEL_SLOTS - 1, 4);

    Tables t;
    // The sizes add up to exactly the bytes available, so this also shows that code ending on the
    // last byte of the pack is accepted.
    ASSERT_EQ(t.Walk(pack, static_cast<int>(pack.size())), 0);
    const uint8_t* base = pack.data();
    struct Expect {
        bool pixel;
        int slot;
        int offset;  // -1: no code
        int size;
    };
    // An offset is the running sum of the sizes before it: slot 5 starts after the 8 bytes of slot
    // 0, slot 6 at 8 + 12 = 20, the last vertex slot at 24. Pixel code carries on from there at 24
    // + 16 = 40. Empty slots take no room.
    const Expect cases[] = {
        {false, 0, H, 8},
        {false, 1, -1, 0},
        {false, 4, -1, 0},
        {false, 5, H + 8, 12},
        {false, 6, H + 20, 4},
        {false, 7, -1, 0},
        {false, SHADER_VERTEX_SLOTS - 1, H + 24, 16},
        {true, 0, H + 40, 8},
        {true, 1, -1, 0},
        {true, SHADER_PIXEL_SLOTS - 1, H + 48, 4},
    };
    for (const Expect& e : cases) {
        const uint8_t* code = e.pixel ? t.pixel[e.slot] : t.vertex[e.slot];
        int size = e.pixel ? t.pixelSize[e.slot] : t.vertexSize[e.slot];
        if (e.offset < 0) {
            EXPECT_EQ(code, nullptr) << (e.pixel ? "pixel " : "vertex ") << e.slot;
        } else {
            EXPECT_EQ(code, base + e.offset) << (e.pixel ? "pixel " : "vertex ") << e.slot;
            EXPECT_EQ(size, e.size);
        }
    }

    // Sizes that run past the pack: refused, nothing left in the tables.
    EXPECT_EQ(t.Walk(pack, static_cast<int>(pack.size()) - 1), -1);
    // The successful walk above filled both of these entries, so finding null here means the
    // refused walk cleared them.
    EXPECT_EQ(t.vertex[0], nullptr);
    EXPECT_EQ(t.pixel[0], nullptr);
    EXPECT_EQ(t.Walk(pack, H - 1), -1);
}

class ShaderPackTest : public GraphicsTest {
protected:
    // The pack is a global that LoadShaderPack leaves alone once loaded, so a test that left it
    // open would hand its blocks to the next one. Closing must also work on a pack that is already
    // closed, as it is after the first test below.
    void TearDown() override {
        GraphicsTest::TearDown();
        CloseShaderPack();
    }
};

TEST_F(ShaderPackTest, BuiltInPackUnpacksIntoPlaceholderCodeOfEverySlot) {
    ASSERT_EQ(LoadShaderPack(), 1);
    // A reference to the global, so the checks after the second load and after the close see the
    // current state and not a copy.
    const ShaderPackState& s = g_ShaderPack;
    ASSERT_GT(s.packSize, SHADER_PACK_HEADER_BYTES);
    // Every variant's code names its own slot, between the version and the end token.
    int vertexCount = 0, pixelCount = 0;
    for (int stage = 0; stage < 2; ++stage) {
        int slots = stage == 0 ? SHADER_VERTEX_SLOTS : SHADER_PIXEL_SLOTS;
        for (int slot = 0; slot < slots; ++slot) {
            const uint8_t* code = stage == 0 ? s.vertexCode[slot] : s.pixelCode[slot];
            int size = stage == 0 ? s.vertexCodeSize[slot] : s.pixelCodeSize[slot];
            if (!code) continue;
            // Five tokens at least, which keeps tokens 0 and 3 and the end token apart and inside
            // the code before they are read.
            ASSERT_GE(size, 20);
            ASSERT_LE(code + size, s.packBlock + s.packSize);
            EXPECT_EQ(Token(code, 0), stage == 0 ? 0xFFFE0200u : 0xFFFF0200u);
            // A walk that was off by one variant would still find a good version and end token;
            // the slot number inside the code is what gives it away.
            EXPECT_EQ(Token(code, 3), static_cast<uint32_t>(slot));
            EXPECT_EQ(Token(code, size / 4 - 1), 0x0000FFFFu);
            (stage == 0 ? vertexCount : pixelCount)++;
        }
    }
    // Empty slots are skipped above, so without these floors a pack with no code at all would pass
    // the loop.
    EXPECT_GT(vertexCount, 100);
    EXPECT_GT(pixelCount, 40);
    EXPECT_NE(s.vertexCode[SHADER_TEST_VERTEX_SLOT], nullptr);
    EXPECT_NE(s.pixelCode[SHADER_TEST_PIXEL_SLOT], nullptr);

    // Loaded once: a second call keeps the blocks.
    const uint8_t* block = s.packBlock;
    EXPECT_EQ(LoadShaderPack(), 1);
    EXPECT_EQ(s.packBlock, block);
    CloseShaderPack();
    EXPECT_EQ(s.packBlock, nullptr);
    EXPECT_EQ(s.vertexCode[0], nullptr);
}

TEST_F(ShaderPackTest, BadBlocksFailWithoutKeepingMemory) {
    MemStats before = MemGetStats();
    // Not an LZ block; an LZ block of bytes that are no archive.
    std::vector<uint8_t> junk(64, 0x5A);
    EXPECT_EQ(LoadShaderPackFrom(junk.data(), static_cast<int>(junk.size())), 0);
    // This block unpacks properly, so the refusal has to come from the later step that reads the
    // result as an archive, after memory has been taken for the unpacked bytes.
    std::vector<uint8_t> text(300, 'k');
    std::vector<uint8_t> lz(EncodeLzBound(300));
    int n = EncodeLz(text.data(), 300, lz.data(), static_cast<int>(lz.size()));
    // Without this check a failed encode would hand over an empty block, and the refusal below
    // would prove nothing about archives.
    ASSERT_GT(n, 0);
    EXPECT_EQ(LoadShaderPackFrom(lz.data(), n), 0);
    // The built-in block cut short.
    EXPECT_EQ(LoadShaderPackFrom(g_KrShaderPackBlock, g_KrShaderPackBlockSize / 2), 0);
    EXPECT_EQ(g_ShaderPack.loaded, 0);
    EXPECT_EQ(g_ShaderPack.archiveBlock, nullptr);
    EXPECT_EQ(MemGetStats().blockCount, before.blockCount);
}

TEST_F(ShaderPackTest, OurDeviceRunsWithoutShaders) {
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_TRUE(LogHas("プログラマブルシェーダーを使用しません"));
    EXPECT_EQ(g_GraphicsDevice.shadersInUse, 0);
    // A result of 0 tells the caller to draw without a shader; it is not an error code here.
    EXPECT_EQ(BindVertexShaderSlot(0), 0);
    EXPECT_EQ(BindPixelShaderSlot(0), 0);
    EXPECT_EQ(g_ShaderPack.loaded, 0);  // not even unpacked
}

TEST_F(ShaderPackTest, ShadersAreMadeOnFirstUseAndReused) {
    SKIP_WITHOUT_DEVICE_CONTROL(setShadersAccepted);
    SKIP_WITHOUT_DEVICE_CONTROL(shaderCreateCount);
    // This has to come before StartGraphicsSystem, because the start is where the choice for or
    // against shaders is made and logged.
    gfxtest::DeviceControls().setShadersAccepted(true);
    // The checks use differences from a saved count, so shaders made before this point do not
    // matter.
    const int made0 = gfxtest::DeviceControls().shaderCreateCount();
    ASSERT_EQ(StartGraphicsSystem(), 0);
    ASSERT_TRUE(LogHas("プログラマブルシェーダーを使用します"));
    ASSERT_EQ(g_GraphicsDevice.shadersInUse, 1);
    EXPECT_EQ(gfxtest::DeviceControls().shaderCreateCount() - made0, 2);  // the two test shaders
    K_IDirect3DDevice9* d = g_GraphicsDevice.device;

    // The nines are not the expected values, so a read that left the array alone would be noticed.
    float c0[4] = {9, 9, 9, 9};
    d->GetVertexShaderConstantF(0, c0, 1);
    EXPECT_EQ(std::vector<float>(c0, c0 + 4), (std::vector<float>{0, 1, 0, 0}));
    d->GetPixelShaderConstantF(0, c0, 1);
    EXPECT_EQ(std::vector<float>(c0, c0 + 4), (std::vector<float>{0, 1, 0, 0}));

    // Slot 8193: format (8193 / 8192) % 3 = 1, variant (8193 / 2048) & 1 = 0.
    const int made1 = gfxtest::DeviceControls().shaderCreateCount();
    ASSERT_EQ(BindVertexShaderSlot(8193), 1);
    EXPECT_EQ(gfxtest::DeviceControls().shaderCreateCount() - made1, 1);
    K_IDirect3DVertexShader9* bound = nullptr;
    d->GetVertexShader(&bound);
    EXPECT_EQ(bound, g_ShaderPack.vertexShaders[8193]);
    // GetVertexShader adds a reference for the caller, which must be given back; the declaration
    // below is handled the same way.
    if (bound) bound->Release();
    K_IDirect3DVertexDeclaration9* decl = nullptr;
    d->GetVertexDeclaration(&decl);
    // The indices are format, then variant, as worked out above for slot 8193.
    EXPECT_EQ(decl, g_ShaderPack.declarations[1][0]);
    EXPECT_NE(decl, nullptr);
    if (decl) decl->Release();

    // Slot 2051: format 0, variant 1. Then 8193 again: no new shader.
    ASSERT_EQ(BindVertexShaderSlot(2051), 1);
    EXPECT_EQ(ShaderSlotDeclaration(2051), g_ShaderPack.declarations[0][1]);
    // Slot 18432: format (18432 / 8192) % 3 = 2, variant (18432 / 2048) & 1 = 9 & 1 = 1.
    EXPECT_EQ(ShaderSlotDeclaration(16384 + 2048), g_ShaderPack.declarations[2][1]);
    ASSERT_EQ(BindVertexShaderSlot(8193), 1);
    // Counted from before the first bind: one shader for 8193 and one for 2051, with nothing added
    // by the second bind of 8193.
    EXPECT_EQ(gfxtest::DeviceControls().shaderCreateCount() - made1, 2);

    // Slots without code, or outside the table, fall back to the fixed-function path.
    EXPECT_EQ(BindVertexShaderSlot(12), 0);
    EXPECT_EQ(BindVertexShaderSlot(4), 0);  // variant 4 has no code
    EXPECT_EQ(BindVertexShaderSlot(SHADER_VERTEX_SLOTS), 0);
    EXPECT_EQ(BindPixelShaderSlot(1), 1);
    EXPECT_EQ(BindPixelShaderSlot(-1), 0);

    // A rebuild drops every device shader; they come back on demand.
    ASSERT_EQ(RestoreGraphicsDevice(), 0);
    EXPECT_EQ(g_ShaderPack.vertexShaders[8193], nullptr);
    // Taken after the rebuild, so that shaders the rebuild itself may make are not counted against
    // the bind.
    const int made2 = gfxtest::DeviceControls().shaderCreateCount();
    ASSERT_EQ(BindVertexShaderSlot(8193), 1);
    EXPECT_EQ(gfxtest::DeviceControls().shaderCreateCount() - made2, 1);
}

}  // namespace
