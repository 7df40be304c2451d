// The built-in shader pack: whether programmable shaders are used on this
// device, unpacking the pack, the code tables derived from its header, and
// device shaders created the first time drawing asks for them.
#include <cstring>

#include "file/file.h"
#include "graphics/graphics.h"

// Provides the vertex and pixel shaders drawing asks for by slot number. LoadShaderPackFrom
// unpacks an archive, takes the pack file out of it, and has WalkShaderPackHeader fill tables of
// pointers into packBlock; device shaders are made from these on first use and kept per slot.
// SetupShaders must run for a new device: it sets shadersInUse, without which the Bind functions
// do nothing and return 0. Device objects go with ReleaseDeviceShaders while the unpacked code
// stays, so a rebuilt device needs no second unpacking; CloseShaderPack drops both.
ShaderPackState g_ShaderPack = {};

namespace {

// The token that closes a Direct3D 9 shader token stream.
constexpr uint32_t kEndToken = 0x0000FFFFu;

// The code pointers lead into packBlock, so they must be cleared whenever that block is freed.
void ClearCodeTables() {
    ShaderPackState& s = g_ShaderPack;
    std::memset(s.vertexCode, 0, sizeof s.vertexCode);
    std::memset(s.vertexCodeSize, 0, sizeof s.vertexCodeSize);
    std::memset(s.pixelCode, 0, sizeof s.pixelCode);
    std::memset(s.pixelCodeSize, 0, sizeof s.pixelCodeSize);
}

// Also cleans up after a load that failed halfway: blocks not yet made are null and skipped.
void FreeBlocks() {
    ShaderPackState& s = g_ShaderPack;
    if (s.archiveBlock) MemFree(s.archiveBlock);
    if (s.packBlock) MemFree(s.packBlock);
    s.archiveBlock = s.packBlock = nullptr;
    s.archiveSize = s.packSize = 0;
    s.loaded = 0;
    ClearCodeTables();
}

// A new block with the contents of an LZ block, or null.
uint8_t* Unpack(const void* block, size_t blockBytes, int* size) {
    // With a null output DecodeLz only reports the unpacked size. The second call must give the
    // same number, or the block is thrown away.
    int n = DecodeLz(block, blockBytes, nullptr);
    if (n <= 0) return nullptr;
    auto* out = static_cast<uint8_t*>(MEM_ALLOC(n));
    if (!out) return nullptr;
    if (DecodeLz(block, blockBytes, out) != n) {
        MemFree(out);
        return nullptr;
    }
    *size = n;
    // The caller owns the block and frees it with MemFree.
    return out;
}

// The device takes a token stream and reads it up to its end token: only
// code whose last token is the end token is handed over, from a 4-byte
// aligned place.
bool CodeUsable(const uint8_t* code, int size) {
    // Eight bytes is the least that can hold a version token and an end token.
    if (!code || size < 8 || size % 4 != 0) return false;
    uint32_t last;
    // Copied out rather than read through a pointer, as the code may lie at an unaligned address.
    std::memcpy(&last, code + size - 4, 4);
    return last == kEndToken;
}

// Code lies packed without padding, so an entry of 10 bytes puts the next one 2 bytes off
// alignment. Such code goes through a temporary copy, which is freed as soon as create returns;
// create must not keep the pointer.
template <class Create>
bool CreateFromCode(const uint8_t* code, int size, Create create) {
    if (!CodeUsable(code, size)) return false;
    if (reinterpret_cast<uintptr_t>(code) % 4 == 0) return create(reinterpret_cast<const uint32_t*>(code));
    auto* copy = static_cast<uint32_t*>(MEM_ALLOC(size));
    if (!copy) return false;
    std::memcpy(copy, code, static_cast<size_t>(size));
    bool ok = create(copy);
    MemFree(copy);
    return ok;
}

// Gives the slot's shader, creating it if needed, or null for a bad slot, no device or unusable
// code. A failure is not recorded, so the next request tries again.
K_IDirect3DVertexShader9* VertexShaderOf(int slot) {
    ShaderPackState& s = g_ShaderPack;
    if (slot < 0 || slot >= SHADER_VERTEX_SLOTS) return nullptr;
    if (s.vertexShaders[slot]) return s.vertexShaders[slot];
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return nullptr;
    // The result can be ignored: the slot is filled only on success and is still null otherwise.
    CreateFromCode(s.vertexCode[slot], s.vertexCodeSize[slot], [&](const uint32_t* tokens) {
        K_IDirect3DVertexShader9* shader = nullptr;
        if (K_FAILED(d->CreateVertexShader(tokens, &shader)) || !shader) return false;
        s.vertexShaders[slot] = shader;
        return true;
    });
    return s.vertexShaders[slot];
}

// Works as VertexShaderOf does, on the pixel tables.
K_IDirect3DPixelShader9* PixelShaderOf(int slot) {
    ShaderPackState& s = g_ShaderPack;
    if (slot < 0 || slot >= SHADER_PIXEL_SLOTS) return nullptr;
    if (s.pixelShaders[slot]) return s.pixelShaders[slot];
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return nullptr;
    CreateFromCode(s.pixelCode[slot], s.pixelCodeSize[slot], [&](const uint32_t* tokens) {
        K_IDirect3DPixelShader9* shader = nullptr;
        if (K_FAILED(d->CreatePixelShader(tokens, &shader)) || !shader) return false;
        s.pixelShaders[slot] = shader;
        return true;
    });
    return s.pixelShaders[slot];
}

// The vertex layouts of the model's device buffers: type 0 lists in the
// drawing layout, the skinned types in their own; the second variant of each
// carries one more coordinate set.
constexpr K_D3DVERTEXELEMENT9 E(uint16_t offset, uint8_t type, uint8_t usage, uint8_t index = 0) {
    // Elements all read from stream 0, so each layout describes one interleaved vertex buffer.
    return {0, offset, type, K_D3DDECLMETHOD_DEFAULT, usage, index};
}
// Offsets add up the sizes before them: position 12, normal 12 and two colours of 4 put the first
// coordinates at 32, and their 8 bytes put the second set at 40. The shorter row gets an extra end
// mark to fill the array; the device stops at the first.
const K_D3DVERTEXELEMENT9 kDeclNormal[2][7] = {
    {E(0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_POSITION), E(12, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     E(24, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR), E(28, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR, 1),
     E(32, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD), K_D3DDECL_END, K_D3DDECL_END},
    {E(0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_POSITION), E(12, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     E(24, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR), E(28, K_D3DDECLTYPE_D3DCOLOR, K_D3DDECLUSAGE_COLOR, 1),
     E(32, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD), E(40, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD, 1),
     K_D3DDECL_END},
};
// Four bone indices in 4 bytes at 16 and four float weights at 20. The position is a FLOAT4 here,
// so the offsets differ from the eight-bone layout from the start.
const K_D3DVERTEXELEMENT9 kDeclSkin4[2][6] = {
    {E(0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_POSITION), E(16, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES),
     E(20, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT), E(36, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     K_D3DDECL_END, K_D3DDECL_END},
    {E(0, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_POSITION), E(16, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES),
     E(20, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT), E(36, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     E(48, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD), K_D3DDECL_END},
};
// Two sets of indices at 12 and 16 and two of weights at 20 and 36 give eight bones per vertex;
// the normal follows at 52.
const K_D3DVERTEXELEMENT9 kDeclSkin8[2][9] = {
    {E(0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_POSITION), E(12, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES),
     E(16, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES, 1),
     E(20, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT),
     E(36, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT, 1), E(52, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     K_D3DDECL_END, K_D3DDECL_END, K_D3DDECL_END},
    {E(0, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_POSITION), E(12, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES),
     E(16, K_D3DDECLTYPE_UBYTE4, K_D3DDECLUSAGE_BLENDINDICES, 1),
     E(20, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT),
     E(36, K_D3DDECLTYPE_FLOAT4, K_D3DDECLUSAGE_BLENDWEIGHT, 1), E(52, K_D3DDECLTYPE_FLOAT3, K_D3DDECLUSAGE_NORMAL),
     E(64, K_D3DDECLTYPE_FLOAT2, K_D3DDECLUSAGE_TEXCOORD), K_D3DDECL_END, K_D3DDECL_END},
};

int CreateDeclarations() {
    ShaderPackState& s = g_ShaderPack;
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return -1;
    // The order of these rows must match the type number that ShaderSlotDeclaration works out from
    // a slot.
    const K_D3DVERTEXELEMENT9* lists[3][2] = {
        {kDeclNormal[0], kDeclNormal[1]}, {kDeclSkin4[0], kDeclSkin4[1]}, {kDeclSkin8[0], kDeclSkin8[1]}};
    // Layouts already made are kept. One that fails stays null, and binding a slot that needs it
    // then returns 0.
    for (int f = 0; f < 3; ++f)
        for (int v = 0; v < 2; ++v)
            if (!s.declarations[f][v] && K_FAILED(d->CreateVertexDeclaration(lists[f][v], &s.declarations[f][v])))
                s.declarations[f][v] = nullptr;
    return 0;
}

}  // namespace

// The header is a run of 16-bit little-endian sizes, vertex slots first, then pixel slots; 0 means
// no code. Sizes 100, 0, 60 give code at the header's end, none, and code 100 bytes further on.
// The output tables are cleared before anything is checked.
int WalkShaderPackHeader(const uint8_t* pack, int packSize, const uint8_t** vertexCode, uint16_t* vertexSizes,
                         const uint8_t** pixelCode, uint16_t* pixelSizes) {
    std::memset(vertexCode, 0, sizeof(*vertexCode) * SHADER_VERTEX_SLOTS);
    std::memset(vertexSizes, 0, sizeof(*vertexSizes) * SHADER_VERTEX_SLOTS);
    std::memset(pixelCode, 0, sizeof(*pixelCode) * SHADER_PIXEL_SLOTS);
    std::memset(pixelSizes, 0, sizeof(*pixelSizes) * SHADER_PIXEL_SLOTS);
    if (!pack || packSize < SHADER_PACK_HEADER_BYTES) return -1;
    // The code follows the header, entry by entry and variant by variant.
    int64_t position = SHADER_PACK_HEADER_BYTES;
    const uint8_t* size = pack;
    for (int stage = 0; stage < 2; ++stage) {
        const int slots = stage == 0 ? SHADER_VERTEX_SLOTS : SHADER_PIXEL_SLOTS;
        const uint8_t** code = stage == 0 ? vertexCode : pixelCode;
        uint16_t* sizes = stage == 0 ? vertexSizes : pixelSizes;
        // size is not reset between the stages, so the pixel sizes are read from right behind the
        // vertex sizes.
        for (int slot = 0; slot < slots; ++slot, size += 2) {
            uint16_t n = ReadLe16(size);
            if (n == 0) continue;
            if (position + n > packSize) {
                // Calls itself with no pack just to clear the tables, so a pack that is cut short
                // leaves no partly filled result.
                WalkShaderPackHeader(nullptr, 0, vertexCode, vertexSizes, pixelCode, pixelSizes);
                return -1;
            }
            code[slot] = pack + position;
            sizes[slot] = n;
            position += n;
        }
    }
    return 0;
}

int LoadShaderPack() { return LoadShaderPackFrom(g_KrShaderPackBlock, g_KrShaderPackBlockSize); }

// Returns 1 when the pack is ready and 0 on failure. Once a pack is loaded, another block is
// ignored until CloseShaderPack.
int LoadShaderPackFrom(const void* block, int blockSize) {
    ShaderPackState& s = g_ShaderPack;
    if (s.loaded) return 1;
    if (!block || blockSize <= 0) return 0;
    s.archiveBlock = Unpack(block, static_cast<size_t>(blockSize), &s.archiveSize);
    if (!s.archiveBlock) return 0;

    KraArchive archive{};
    if (OpenKraFromMemory(&archive, s.archiveBlock, s.archiveSize, nullptr) != 0) {
        FreeBlocks();
        return 0;
    }
    KraFileEntry entry{};
    bool ok = KraFindFileEntry("KrShaderPack.bin", &archive, &entry) == 0;
    if (ok) {
        // The file's stored bytes: an LZ block, or the bytes as they are.
        uint64_t start = static_cast<uint64_t>(archive.header.dataOffset) + entry.dataOffset;
        // Only archives of version 2 or later can hold the file packed, and kKraNone as stored
        // size means it is not.
        bool packed = archive.header.version >= 2 && entry.storedSize != kKraNone;
        uint64_t stored = packed ? entry.storedSize : entry.dataSize;
        // Checked in 64 bits before a byte is read, so a bad offset or size cannot lead outside
        // the archive block.
        ok = start + stored <= static_cast<uint64_t>(s.archiveSize);
        if (ok && packed) {
            s.packBlock = Unpack(s.archiveBlock + start, static_cast<size_t>(stored), &s.packSize);
            // The unpacked length must also agree with the one in the file entry.
            ok = s.packBlock != nullptr && static_cast<uint32_t>(s.packSize) == entry.dataSize;
        } else if (ok && stored > 0 && stored <= 0x7FFFFFFF) {
            s.packBlock = static_cast<uint8_t*>(MEM_ALLOC(static_cast<int>(stored)));
            ok = s.packBlock != nullptr;
            if (ok) {
                std::memcpy(s.packBlock, s.archiveBlock + start, static_cast<size_t>(stored));
                s.packSize = static_cast<int>(stored);
            }
        }
    }
    CloseKra(&archive);
    // An empty file arrives here with ok still true and packBlock null; the walk refuses a null
    // pack.
    if (!ok || WalkShaderPackHeader(s.packBlock, s.packSize, s.vertexCode, s.vertexCodeSize, s.pixelCode,
                                    s.pixelCodeSize) != 0) {
        FreeBlocks();
        return 0;
    }
    // Set last, when the code tables are complete.
    s.loaded = 1;
    return 1;
}

// Returns 0 whether or not shaders can be used; shadersInUse carries the answer.
int SetupShaders() {
    GraphicsDevice& g = g_GraphicsDevice;
    ShaderPackState& s = g_ShaderPack;
    // Shaders left from an earlier set-up are dropped first, so the test below creates its shaders
    // on the present device.
    ReleaseDeviceShaders();
    g.shadersInUse = 0;
    static const float kConst0[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    std::memcpy(s.vertexConst0, kConst0, sizeof kConst0);
    std::memcpy(s.pixelConst0, kConst0, sizeof kConst0);

    if (!g.vertexShader20 || !g.pixelShader20) {
        LogWrite("プログラマブルシェーダーを使用しません\n");
        return 0;
    }
    // After a device rebuild the pack is normally still loaded, and only the device shaders are
    // made again.
    if (!s.loaded && LoadShaderPack() == 0) {
        LogWrite("シェーダーコードを展開するメモリ領域の確保に失敗しました\n");
        LogWrite("プログラマブルシェーダーを使用しません\n");
        return 0;
    }
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    // The shaders are used only when the device takes the pack's code.
    g.shadersInUse = 1;
    bool ok = VertexShaderOf(SHADER_TEST_VERTEX_SLOT) != nullptr && PixelShaderOf(SHADER_TEST_PIXEL_SLOT) != nullptr;
    if (!ok || !d) {
        g.shadersInUse = 0;
        // One of the two test shaders may have been created although the other failed.
        ReleaseDeviceShaders();
        LogWrite("プログラマブルシェーダーを使用しません\n");
        return 0;
    }
    LogWrite("プログラマブルシェーダーを使用します\n");
    CreateDeclarations();
    // Constant register 0 holds (0, 1, 0, 0) in both stages.
    d->SetVertexShaderConstantF(0, s.vertexConst0, 1);
    d->SetPixelShaderConstantF(0, s.pixelConst0, 1);
    return 0;
}

K_IDirect3DVertexDeclaration9* ShaderSlotDeclaration(int slot) {
    if (slot < 0) return nullptr;
    // Blocks of 8192 slots pick the layout type and blocks of 2048 the variant. Slot 10300: 10300
    // / 8192 = 1 is the four-bone type, and 10300 / 2048 = 5 is odd, so its second variant. From
    // 24576 on the types repeat.
    return g_ShaderPack.declarations[(slot / 8192) % 3][(slot / 2048) & 1];
}

// Returns 1 when shader and layout are bound. On 0 the current bindings are left as they were.
int BindVertexShaderSlot(int slot) {
    ShaderPackState& s = g_ShaderPack;
    if (!g_GraphicsDevice.shadersInUse) return 0;
    K_IDirect3DVertexShader9* shader = VertexShaderOf(slot);
    K_IDirect3DVertexDeclaration9* decl = ShaderSlotDeclaration(slot);
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!shader || !decl || !d) return 0;
    if (decl != s.boundDeclaration) {
        // Vertices still queued belong to the old layout and must be drawn before it changes.
        FlushDrawBatch();
        d->SetVertexDeclaration(decl);
        s.boundDeclaration = decl;
    }
    CacheVertexShader(shader);  // sent only when it differs from the bound one
    return 1;
}

// Needs no vertex layout, so only the shader itself is looked up and bound.
int BindPixelShaderSlot(int slot) {
    if (!g_GraphicsDevice.shadersInUse) return 0;
    K_IDirect3DPixelShader9* shader = PixelShaderOf(slot);
    if (!shader) return 0;
    CachePixelShader(shader);
    return 1;
}

int ReleaseDeviceShaders() {
    ShaderPackState& s = g_ShaderPack;
    K_IDirect3DDevice9* d = g_GraphicsDevice.device;
    // Becomes true for any shader that exists, bound or not; clearing the device's bindings once
    // too often does no harm.
    bool anyBound = s.boundDeclaration != nullptr;
    for (auto& v : s.vertexShaders)
        if (v) {
            v->Release();
            v = nullptr;
            anyBound = true;
        }
    for (auto& p : s.pixelShaders)
        if (p) {
            p->Release();
            p = nullptr;
            anyBound = true;
        }
    // Bindings that named them are forgotten: the next use sets them again.
    if (anyBound && d) {
        d->SetVertexShader(nullptr);
        d->SetPixelShader(nullptr);
        d->SetVertexDeclaration(nullptr);
        ForgetCachedBindings();
    }
    // Must not outlive the declarations: a new one could get the same address and would then be
    // taken for already bound.
    s.boundDeclaration = nullptr;
    for (auto& row : s.declarations)
        for (auto& decl : row)
            if (decl) {
                decl->Release();
                decl = nullptr;
            }
    return 0;
}

// The next SetupShaders unpacks the pack again if the device supports shaders.
int CloseShaderPack() {
    ReleaseDeviceShaders();
    FreeBlocks();
    return 0;
}
