// Direct3D 9 and DirectDraw 7 stand-in: the declarations the graphics and
// model code drive, served by our own deterministic software device.
//
// Values are the conventional Direct3D 9 numbers so that log lines printing
// format or state numbers read as they would on Windows. Methods keep the
// names and argument order of the Direct3D 9 interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com/com.h"
#include "platform/kernel/kernel.h"

// ---------------------------------------------------------------- basic types
using K_D3DCOLOR = uint32_t;
using K_D3DFORMAT = uint32_t;

// Clear rectangles.
struct K_D3DRECT {
    // Two corners, not an origin and a size; the right and bottom edges are exclusive. A 64 by 32
    // area at (10, 20) is {10, 20, 74, 52}.
    int32_t x1, y1, x2, y2;
};

constexpr uint32_t K_D3D_SDK_VERSION = 32;
constexpr uint32_t K_D3DADAPTER_DEFAULT = 0;

// ---------------------------------------------------------------- results
constexpr K_HRESULT K_D3D_OK = 0;
// The Direct3D codes share the upper half 0x8876. Its top bit makes the value negative as an
// int32_t, which is what K_FAILED tests; the lower half is the code itself, so 0x88760868 carries
// 0x868 = 2152.
constexpr K_HRESULT K_D3DERR_WRONGTEXTUREFORMAT = static_cast<K_HRESULT>(0x88760818u);
constexpr K_HRESULT K_D3DERR_DRIVERINTERNALERROR = static_cast<K_HRESULT>(0x88760827u);
constexpr K_HRESULT K_D3DERR_NOTFOUND = static_cast<K_HRESULT>(0x88760866u);
constexpr K_HRESULT K_D3DERR_MOREDATA = static_cast<K_HRESULT>(0x88760867u);
// In Direct3D 9 lost and not reset are two steps of one recovery: while the device is lost the
// caller can just wait and poll TestCooperativeLevel, and once the answer turns to
// K_D3DERR_DEVICENOTRESET it may call Reset.
constexpr K_HRESULT K_D3DERR_DEVICELOST = static_cast<K_HRESULT>(0x88760868u);
constexpr K_HRESULT K_D3DERR_DEVICENOTRESET = static_cast<K_HRESULT>(0x88760869u);
constexpr K_HRESULT K_D3DERR_NOTAVAILABLE = static_cast<K_HRESULT>(0x8876086Au);
constexpr K_HRESULT K_D3DERR_INVALIDCALL = static_cast<K_HRESULT>(0x8876086Cu);
constexpr K_HRESULT K_D3DERR_OUTOFVIDEOMEMORY = static_cast<K_HRESULT>(0x8876017Cu);
// Means busy, not broken: the answer to a request made with K_D3DLOCK_DONOTWAIT, which the caller
// may repeat later. K_FAILED is true for it all the same, so test for this code first.
constexpr K_HRESULT K_D3DERR_WASSTILLDRAWING = static_cast<K_HRESULT>(0x8876021Cu);

// ---------------------------------------------------------------- formats
constexpr uint32_t K_MAKEFOURCC(char a, char b, char c, char d) {
    // The first character lands in the lowest byte, so 'D', 'X', 'T', '1' (0x44, 0x58, 0x54, 0x31)
    // gives 0x31545844. The step through uint8_t stops a negative char from being sign-extended
    // over the higher bytes.
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr K_D3DFORMAT K_D3DFMT_UNKNOWN = 0;
constexpr K_D3DFORMAT K_D3DFMT_R8G8B8 = 20;
// Format names list the channels from the highest bits down. A pixel read as a uint32_t is
// 0xAARRGGBB, which a little-endian machine stores as the bytes B, G, R, A.
constexpr K_D3DFORMAT K_D3DFMT_A8R8G8B8 = 21;
constexpr K_D3DFORMAT K_D3DFMT_X8R8G8B8 = 22;
// The 16-bit masks are 0xF800 for red, 0x07E0 for green and 0x001F for blue; green has the extra
// bit, so full green is 63 while full red and blue are 31.
constexpr K_D3DFORMAT K_D3DFMT_R5G6B5 = 23;
constexpr K_D3DFORMAT K_D3DFMT_X1R5G5B5 = 24;
constexpr K_D3DFORMAT K_D3DFMT_A1R5G5B5 = 25;
constexpr K_D3DFORMAT K_D3DFMT_A4R4G4B4 = 26;
constexpr K_D3DFORMAT K_D3DFMT_R3G3B2 = 27;
constexpr K_D3DFORMAT K_D3DFMT_A8 = 28;
constexpr K_D3DFORMAT K_D3DFMT_A8R3G3B2 = 29;
constexpr K_D3DFORMAT K_D3DFMT_X4R4G4B4 = 30;
constexpr K_D3DFORMAT K_D3DFMT_A2B10G10R10 = 31;
// Red and blue are swapped against A8R8G8B8: the value is 0xAABBGGRR, stored on a little-endian
// machine as R, G, B, A. Copying between the two formats needs that swap.
constexpr K_D3DFORMAT K_D3DFMT_A8B8G8R8 = 32;
constexpr K_D3DFORMAT K_D3DFMT_X8B8G8R8 = 33;
constexpr K_D3DFORMAT K_D3DFMT_A2R10G10B10 = 35;
constexpr K_D3DFORMAT K_D3DFMT_L8 = 50;
constexpr K_D3DFORMAT K_D3DFMT_A8L8 = 51;
// DXT formats store blocks of 4 by 4 pixels, 8 bytes a block for DXT1 and 16 for the others. One
// row of data therefore covers four pixel rows: at width 256 DXT1 needs 64 blocks * 8 = 512 bytes
// for it.
constexpr K_D3DFORMAT K_D3DFMT_DXT1 = K_MAKEFOURCC('D', 'X', 'T', '1');
// DXT2 and DXT4 have the block layouts of DXT3 and DXT5; they differ in that their colours are
// already multiplied by alpha, which calls for another source blend factor.
constexpr K_D3DFORMAT K_D3DFMT_DXT2 = K_MAKEFOURCC('D', 'X', 'T', '2');
constexpr K_D3DFORMAT K_D3DFMT_DXT3 = K_MAKEFOURCC('D', 'X', 'T', '3');
constexpr K_D3DFORMAT K_D3DFMT_DXT4 = K_MAKEFOURCC('D', 'X', 'T', '4');
constexpr K_D3DFORMAT K_D3DFMT_DXT5 = K_MAKEFOURCC('D', 'X', 'T', '5');
// The same 16-bit depth as K_D3DFMT_D16, but in a layout that the application may lock and read.
constexpr K_D3DFORMAT K_D3DFMT_D16_LOCKABLE = 70;
constexpr K_D3DFORMAT K_D3DFMT_D32 = 71;
// Depth and stencil share one 32-bit value. K_D3DFMT_D24X8 has the same depth precision but no
// stencil bits, so K_D3DCLEAR_STENCIL does not fit it.
constexpr K_D3DFORMAT K_D3DFMT_D24S8 = 75;
constexpr K_D3DFORMAT K_D3DFMT_D24X8 = 77;
constexpr K_D3DFORMAT K_D3DFMT_D16 = 80;
constexpr K_D3DFORMAT K_D3DFMT_VERTEXDATA = 100;
// Selects the bytes per index: 2 here and 4 for K_D3DFMT_INDEX32. Sixteen bits reach vertex 65535
// at most, before the base vertex of the draw call is added.
constexpr K_D3DFORMAT K_D3DFMT_INDEX16 = 101;
constexpr K_D3DFORMAT K_D3DFMT_INDEX32 = 102;

// ---------------------------------------------------------------- device, pool, usage, lock
constexpr uint32_t K_D3DDEVTYPE_HAL = 1;
constexpr uint32_t K_D3DDEVTYPE_REF = 2;
constexpr uint32_t K_D3DDEVTYPE_SW = 3;

// Without this flag Direct3D 9 may switch the x87 unit of the calling thread to single precision,
// which changes the results of double arithmetic elsewhere in the program.
constexpr uint32_t K_D3DCREATE_FPU_PRESERVE = 0x02;
constexpr uint32_t K_D3DCREATE_MULTITHREADED = 0x04;
constexpr uint32_t K_D3DCREATE_PUREDEVICE = 0x10;
// Direct3D 9 expects exactly one of the software, hardware and mixed vertex processing flags in
// the behaviour flags. K_D3DCREATE_PUREDEVICE goes with the hardware one.
constexpr uint32_t K_D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20;
constexpr uint32_t K_D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40;
constexpr uint32_t K_D3DCREATE_MIXED_VERTEXPROCESSING = 0x80;

// In Direct3D 9 resources of this pool do not survive a lost device: they must be released before
// Reset and made again after it. Managed ones keep a system-memory copy from which they are
// restored.
constexpr uint32_t K_D3DPOOL_DEFAULT = 0;
constexpr uint32_t K_D3DPOOL_MANAGED = 1;
// The pool for transfers: the source of UpdateSurface and UpdateTexture and the destination of
// GetRenderTargetData. The device does not draw from it.
constexpr uint32_t K_D3DPOOL_SYSTEMMEM = 2;
constexpr uint32_t K_D3DPOOL_SCRATCH = 3;

// Usage values are bits that can be combined. Render targets and depth-stencil surfaces belong in
// K_D3DPOOL_DEFAULT, so they have to be recreated around a Reset.
constexpr uint32_t K_D3DUSAGE_RENDERTARGET = 0x1;
constexpr uint32_t K_D3DUSAGE_DEPTHSTENCIL = 0x2;
constexpr uint32_t K_D3DUSAGE_WRITEONLY = 0x8;
constexpr uint32_t K_D3DUSAGE_SOFTWAREPROCESSING = 0x10;
// Announces frequent locking, and is what makes K_D3DLOCK_DISCARD and K_D3DLOCK_NOOVERWRITE valid.
// It does not combine with K_D3DPOOL_MANAGED.
constexpr uint32_t K_D3DUSAGE_DYNAMIC = 0x200;
constexpr uint32_t K_D3DUSAGE_AUTOGENMIPMAP = 0x400;

constexpr uint32_t K_D3DLOCK_READONLY = 0x10;
constexpr uint32_t K_D3DLOCK_NOSYSLOCK = 0x800;
// A promise not to touch data that earlier draws may still be reading. With 1000 vertices of room
// and 900 used, appending 50 can use this flag at vertex 900; appending 200 does not fit and
// restarts at 0 with K_D3DLOCK_DISCARD.
constexpr uint32_t K_D3DLOCK_NOOVERWRITE = 0x1000;
// Gives up the old contents, so the whole resource has to be treated as undefined afterwards, not
// just the part that was locked.
constexpr uint32_t K_D3DLOCK_DISCARD = 0x2000;
constexpr uint32_t K_D3DLOCK_DONOTWAIT = 0x4000;

// The values GetType returns and the Type field of the descriptions holds; CheckDeviceFormat takes
// them as its resourceType.
constexpr uint32_t K_D3DRTYPE_SURFACE = 1;
constexpr uint32_t K_D3DRTYPE_VOLUME = 2;
constexpr uint32_t K_D3DRTYPE_TEXTURE = 3;
constexpr uint32_t K_D3DRTYPE_VOLUMETEXTURE = 4;
constexpr uint32_t K_D3DRTYPE_CUBETEXTURE = 5;
constexpr uint32_t K_D3DRTYPE_VERTEXBUFFER = 6;
constexpr uint32_t K_D3DRTYPE_INDEXBUFFER = 7;

constexpr uint32_t K_D3DMULTISAMPLE_NONE = 0;
// Here the strength is chosen by the quality number rather than by a sample count;
// CheckDeviceMultiSampleType reports how many quality levels there are.
constexpr uint32_t K_D3DMULTISAMPLE_NONMASKABLE = 1;

// After Present the back buffer's contents are undefined with this effect, so a frame has to be
// redrawn in full. K_D3DSWAPEFFECT_COPY keeps them and allows a single back buffer.
constexpr uint32_t K_D3DSWAPEFFECT_DISCARD = 1;
constexpr uint32_t K_D3DSWAPEFFECT_FLIP = 2;
constexpr uint32_t K_D3DSWAPEFFECT_COPY = 3;
// Without this flag in the presentation parameters Direct3D 9 refuses LockRect on a back buffer.
constexpr uint32_t K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1;
constexpr uint32_t K_D3DPRESENT_INTERVAL_DEFAULT = 0;
constexpr uint32_t K_D3DPRESENT_INTERVAL_ONE = 1;
// An interval is a bit value here, not a count: this one has just the top bit set and needs the
// unsigned suffix. K_D3DPRESENT_INTERVAL_DEFAULT behaves nearly like ONE, not like "no wait",
// despite being 0.
constexpr uint32_t K_D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;
// A swap chain's Present flag: this frame is shown at once, whatever the
// presentation interval.
constexpr uint32_t K_D3DPRESENT_FORCEIMMEDIATE = 0x100;
constexpr uint32_t K_D3DBACKBUFFER_TYPE_MONO = 0;
constexpr uint32_t K_D3DSCANLINEORDERING_PROGRESSIVE = 1;

// Bits for the flags of Clear. Asking for depth or stencil when no surface with such bits is bound
// makes the call fail in Direct3D 9, so build the mask from the current depth-stencil format.
constexpr uint32_t K_D3DCLEAR_TARGET = 0x1;
constexpr uint32_t K_D3DCLEAR_ZBUFFER = 0x2;
constexpr uint32_t K_D3DCLEAR_STENCIL = 0x4;

// As a mip filter NONE turns mipmapping off, so sampling stays on the largest level in use; as the
// filter of StretchRect it leaves the choice open.
constexpr uint32_t K_D3DTEXF_NONE = 0;
constexpr uint32_t K_D3DTEXF_POINT = 1;
constexpr uint32_t K_D3DTEXF_LINEAR = 2;
constexpr uint32_t K_D3DTEXF_ANISOTROPIC = 3;

// ---------------------------------------------------------------- primitives and transforms
constexpr uint32_t K_D3DPT_POINTLIST = 1;
// Draw calls count primitives, not vertices. For n primitives a point list needs n vertices, a
// line list 2n, a line strip n + 1, a triangle list 3n, and a strip or fan n + 2: ten triangles
// take 30 vertices as a list but 12 as a strip.
constexpr uint32_t K_D3DPT_LINELIST = 2;
constexpr uint32_t K_D3DPT_LINESTRIP = 3;
constexpr uint32_t K_D3DPT_TRIANGLELIST = 4;
// The winding flips with each further triangle of a strip, and the culling test allows for it.
// Joining two strips through repeated vertices must keep the parity, or the second one turns
// inside out.
constexpr uint32_t K_D3DPT_TRIANGLESTRIP = 5;
constexpr uint32_t K_D3DPT_TRIANGLEFAN = 6;

constexpr uint32_t K_D3DTS_VIEW = 2;
constexpr uint32_t K_D3DTS_PROJECTION = 3;
// The matrix of texture stage s is K_D3DTS_TEXTURE0 + s, for s from 0 to 7. It has an effect when
// the stage's K_D3DTSS_TEXTURETRANSFORMFLAGS is not K_D3DTTFF_DISABLE.
constexpr uint32_t K_D3DTS_TEXTURE0 = 16;
constexpr uint32_t K_D3DTS_TEXTURE7 = 23;
constexpr uint32_t K_D3DTS_WORLD = 256;
// Index 0 gives K_D3DTS_WORLD itself and index 3 gives 259. The higher matrices serve vertex
// blending.
constexpr uint32_t K_D3DTS_WORLDMATRIX(uint32_t index) { return 256 + index; }

// ---------------------------------------------------------------- FVF
constexpr uint32_t K_D3DFVF_POSITION_MASK = 0x400E;
// The position kinds are values of one field, not separate flags: XYZB1 (0x006) contains the bits
// of both XYZ and XYZRHW. Compare fvf & K_D3DFVF_POSITION_MASK with the kind instead of testing a
// bit.
constexpr uint32_t K_D3DFVF_XYZ = 0x002;
// Already transformed vertices: x and y are in pixels and the fourth float is 1/w, so the world,
// view and projection matrices and lighting are skipped.
constexpr uint32_t K_D3DFVF_XYZRHW = 0x004;
// XYZBn puts n further 4-byte values after the three position floats, so XYZB3 takes 12 + 12 = 24
// bytes.
constexpr uint32_t K_D3DFVF_XYZB1 = 0x006;
constexpr uint32_t K_D3DFVF_XYZB2 = 0x008;
constexpr uint32_t K_D3DFVF_XYZB3 = 0x00A;
constexpr uint32_t K_D3DFVF_XYZB4 = 0x00C;
constexpr uint32_t K_D3DFVF_XYZB5 = 0x00E;
// Its 0x4000 bit is the reason the position mask is 0x400E and not 0x00E.
constexpr uint32_t K_D3DFVF_XYZW = 0x4002;
constexpr uint32_t K_D3DFVF_NORMAL = 0x010;
constexpr uint32_t K_D3DFVF_PSIZE = 0x020;
constexpr uint32_t K_D3DFVF_DIFFUSE = 0x040;
constexpr uint32_t K_D3DFVF_SPECULAR = 0x080;
// The number of coordinate sets is (fvf & 0xF00) >> 8. For XYZ, NORMAL, DIFFUSE and TEX2 the code
// is 0x252: two sets, and with two floats per set a vertex of 12 + 12 + 4 + 16 = 44 bytes.
constexpr uint32_t K_D3DFVF_TEXCOUNT_MASK = 0xF00;
constexpr uint32_t K_D3DFVF_TEXCOUNT_SHIFT = 8;
constexpr uint32_t K_D3DFVF_TEX0 = 0x000;
constexpr uint32_t K_D3DFVF_TEX1 = 0x100;
constexpr uint32_t K_D3DFVF_TEX2 = 0x200;
constexpr uint32_t K_D3DFVF_TEX3 = 0x300;
constexpr uint32_t K_D3DFVF_TEX4 = 0x400;
constexpr uint32_t K_D3DFVF_TEX5 = 0x500;
constexpr uint32_t K_D3DFVF_TEX6 = 0x600;
constexpr uint32_t K_D3DFVF_TEX7 = 0x700;
constexpr uint32_t K_D3DFVF_TEX8 = 0x800;
// The last of the XYZBn values is then four packed byte indices rather than a weight. XYZB4 with
// this flag holds three weights and one index word.
constexpr uint32_t K_D3DFVF_LASTBETA_UBYTE4 = 0x1000;
constexpr uint32_t K_D3DFVF_LASTBETA_D3DCOLOR = 0x8000;
// Size codes of coordinate set i (bits 16 + 2i): 0 two floats, 1 three, 2 four, 3 one.
constexpr uint32_t K_D3DFVF_TEXCOORDSIZE1(uint32_t i) { return 3u << (16 + i * 2); }
// Takes the set number just to match its siblings: code 0 means two floats wherever it is placed,
// so a set without a size code has two.
constexpr uint32_t K_D3DFVF_TEXCOORDSIZE2(uint32_t) { return 0u; }
// For set 1 this is 1 << 18 = 0x40000. Sets run from 0 to 7; set 7 fills bits 30 and 31, and a
// shift for set 8 would leave the 32-bit value.
constexpr uint32_t K_D3DFVF_TEXCOORDSIZE3(uint32_t i) { return 1u << (16 + i * 2); }
constexpr uint32_t K_D3DFVF_TEXCOORDSIZE4(uint32_t i) { return 2u << (16 + i * 2); }

// Vertex declarations.
struct K_D3DVERTEXELEMENT9 {
    // The SetStreamSource slot the element is fetched from. The element's address is the stream's
    // start + vertex number * stride + Offset, with Offset counted in bytes.
    uint16_t Stream;
    uint16_t Offset;
    uint8_t Type;
    uint8_t Method;
    uint8_t Usage;
    // Tells elements of the same usage apart: TEXCOORD 0 and 1 are the first and second coordinate
    // sets, COLOR 0 and 1 the diffuse and specular colours.
    uint8_t UsageIndex;
};
constexpr uint8_t K_D3DDECLTYPE_FLOAT1 = 0;
constexpr uint8_t K_D3DDECLTYPE_FLOAT2 = 1;
constexpr uint8_t K_D3DDECLTYPE_FLOAT3 = 2;
constexpr uint8_t K_D3DDECLTYPE_FLOAT4 = 3;
// Four bytes in K_D3DCOLOR order, delivered as red, green, blue, alpha scaled to 0..1.
// K_D3DDECLTYPE_UBYTE4N scales too but keeps the byte order, and K_D3DDECLTYPE_UBYTE4 passes
// 0..255 unscaled, as blend indices need.
constexpr uint8_t K_D3DDECLTYPE_D3DCOLOR = 4;
constexpr uint8_t K_D3DDECLTYPE_UBYTE4 = 5;
constexpr uint8_t K_D3DDECLTYPE_SHORT2 = 6;
constexpr uint8_t K_D3DDECLTYPE_SHORT4 = 7;
constexpr uint8_t K_D3DDECLTYPE_UBYTE4N = 8;
constexpr uint8_t K_D3DDECLTYPE_UNUSED = 17;
constexpr uint8_t K_D3DDECLMETHOD_DEFAULT = 0;
constexpr uint8_t K_D3DDECLUSAGE_POSITION = 0;
constexpr uint8_t K_D3DDECLUSAGE_BLENDWEIGHT = 1;
constexpr uint8_t K_D3DDECLUSAGE_BLENDINDICES = 2;
constexpr uint8_t K_D3DDECLUSAGE_NORMAL = 3;
constexpr uint8_t K_D3DDECLUSAGE_PSIZE = 4;
constexpr uint8_t K_D3DDECLUSAGE_TEXCOORD = 5;
constexpr uint8_t K_D3DDECLUSAGE_TANGENT = 6;
constexpr uint8_t K_D3DDECLUSAGE_BINORMAL = 7;
// The declaration's counterpart of K_D3DFVF_XYZRHW: the position is already in screen space and
// bypasses the matrices.
constexpr uint8_t K_D3DDECLUSAGE_POSITIONT = 9;
constexpr uint8_t K_D3DDECLUSAGE_COLOR = 10;
// Ends an element array, recognised by stream 0xFF. CreateVertexDeclaration is passed no length,
// so an array without this entry would be read past its end.
constexpr K_D3DVERTEXELEMENT9 K_D3DDECL_END = {0xFF, 0, K_D3DDECLTYPE_UNUSED, 0, 0, 0};

// ---------------------------------------------------------------- render states
constexpr uint32_t K_D3DRS_ZENABLE = 7;
constexpr uint32_t K_D3DRS_FILLMODE = 8;
constexpr uint32_t K_D3DRS_SHADEMODE = 9;
constexpr uint32_t K_D3DRS_ZWRITEENABLE = 14;
// With the test on, a pixel is dropped unless its alpha passes K_D3DRS_ALPHAFUNC against
// K_D3DRS_ALPHAREF, which is an integer from 0 to 255. A dropped pixel writes no depth either.
constexpr uint32_t K_D3DRS_ALPHATESTENABLE = 15;
constexpr uint32_t K_D3DRS_LASTPIXEL = 16;
constexpr uint32_t K_D3DRS_SRCBLEND = 19;
constexpr uint32_t K_D3DRS_DESTBLEND = 20;
constexpr uint32_t K_D3DRS_CULLMODE = 22;
constexpr uint32_t K_D3DRS_ZFUNC = 23;
constexpr uint32_t K_D3DRS_ALPHAREF = 24;
constexpr uint32_t K_D3DRS_ALPHAFUNC = 25;
constexpr uint32_t K_D3DRS_DITHERENABLE = 26;
constexpr uint32_t K_D3DRS_ALPHABLENDENABLE = 27;
constexpr uint32_t K_D3DRS_FOGENABLE = 28;
constexpr uint32_t K_D3DRS_SPECULARENABLE = 29;
constexpr uint32_t K_D3DRS_FOGCOLOR = 34;
// Fog worked out per pixel; K_D3DRS_FOGVERTEXMODE is the per-vertex kind. Both stay without effect
// until K_D3DRS_FOGENABLE is on.
constexpr uint32_t K_D3DRS_FOGTABLEMODE = 35;
constexpr uint32_t K_D3DRS_FOGSTART = 36;
constexpr uint32_t K_D3DRS_FOGEND = 37;
constexpr uint32_t K_D3DRS_FOGDENSITY = 38;
constexpr uint32_t K_D3DRS_RANGEFOGENABLE = 48;
constexpr uint32_t K_D3DRS_STENCILENABLE = 52;
// One of three operations runs per pixel: FAIL when the stencil test fails, ZFAIL when it passes
// but the depth test fails, and PASS when both pass.
constexpr uint32_t K_D3DRS_STENCILFAIL = 53;
constexpr uint32_t K_D3DRS_STENCILZFAIL = 54;
constexpr uint32_t K_D3DRS_STENCILPASS = 55;
constexpr uint32_t K_D3DRS_STENCILFUNC = 56;
// The test compares (reference & mask) with (stored value & mask), the reference on the left.
// K_D3DRS_STENCILMASK applies to this comparison; what gets written is limited by
// K_D3DRS_STENCILWRITEMASK.
constexpr uint32_t K_D3DRS_STENCILREF = 57;
constexpr uint32_t K_D3DRS_STENCILMASK = 58;
constexpr uint32_t K_D3DRS_STENCILWRITEMASK = 59;
// The constant colour that the stage argument K_D3DTA_TFACTOR and the operation
// K_D3DTOP_BLENDFACTORALPHA read; there is one for the whole device, shared by the stages.
constexpr uint32_t K_D3DRS_TEXTUREFACTOR = 60;
constexpr uint32_t K_D3DRS_WRAP0 = 128;
constexpr uint32_t K_D3DRS_CLIPPING = 136;
constexpr uint32_t K_D3DRS_LIGHTING = 137;
constexpr uint32_t K_D3DRS_AMBIENT = 139;
constexpr uint32_t K_D3DRS_FOGVERTEXMODE = 140;
constexpr uint32_t K_D3DRS_COLORVERTEX = 141;
constexpr uint32_t K_D3DRS_LOCALVIEWER = 142;
constexpr uint32_t K_D3DRS_NORMALIZENORMALS = 143;
// Picks where lighting takes this colour from: one of the K_D3DMCS values. The vertex colours
// count just while K_D3DRS_COLORVERTEX is on and the vertex has them.
constexpr uint32_t K_D3DRS_DIFFUSEMATERIALSOURCE = 145;
constexpr uint32_t K_D3DRS_SPECULARMATERIALSOURCE = 146;
constexpr uint32_t K_D3DRS_AMBIENTMATERIALSOURCE = 147;
constexpr uint32_t K_D3DRS_EMISSIVEMATERIALSOURCE = 148;
constexpr uint32_t K_D3DRS_VERTEXBLEND = 151;
// A bit mask, not a switch: bit i enables user clip plane i.
constexpr uint32_t K_D3DRS_CLIPPLANEENABLE = 152;
constexpr uint32_t K_D3DRS_POINTSIZE = 154;
constexpr uint32_t K_D3DRS_POINTSIZE_MIN = 155;
constexpr uint32_t K_D3DRS_POINTSPRITEENABLE = 156;
constexpr uint32_t K_D3DRS_POINTSCALEENABLE = 157;
constexpr uint32_t K_D3DRS_MULTISAMPLEANTIALIAS = 161;
constexpr uint32_t K_D3DRS_MULTISAMPLEMASK = 162;
constexpr uint32_t K_D3DRS_POINTSIZE_MAX = 166;
constexpr uint32_t K_D3DRS_INDEXEDVERTEXBLENDENABLE = 167;
// Takes a mask of the K_D3DCOLORWRITEENABLE bits; 0 leaves the colour buffer untouched while depth
// and stencil are still updated.
constexpr uint32_t K_D3DRS_COLORWRITEENABLE = 168;
constexpr uint32_t K_D3DRS_TWEENFACTOR = 170;
constexpr uint32_t K_D3DRS_BLENDOP = 171;
constexpr uint32_t K_D3DRS_SCISSORTESTENABLE = 174;
constexpr uint32_t K_D3DRS_SLOPESCALEDEPTHBIAS = 175;
constexpr uint32_t K_D3DRS_ANTIALIASEDLINEENABLE = 176;
constexpr uint32_t K_D3DRS_TWOSIDEDSTENCILMODE = 185;
constexpr uint32_t K_D3DRS_BLENDFACTOR = 193;
constexpr uint32_t K_D3DRS_SRGBWRITEENABLE = 194;
constexpr uint32_t K_D3DRS_DEPTHBIAS = 195;
// While this is off the alpha channel uses the same factors and operation as colour, and the three
// ALPHA states below have no effect.
constexpr uint32_t K_D3DRS_SEPARATEALPHABLENDENABLE = 206;
constexpr uint32_t K_D3DRS_SRCBLENDALPHA = 207;
constexpr uint32_t K_D3DRS_DESTBLENDALPHA = 208;
constexpr uint32_t K_D3DRS_BLENDOPALPHA = 209;
// One more than the highest state above, 209, so that a state number can index the table directly;
// the unused numbers between leave gaps. A new state above 209 needs a larger count.
constexpr uint32_t K_D3DRS_COUNT = 210;  // size of the device's state table

constexpr uint32_t K_D3DZB_FALSE = 0;
constexpr uint32_t K_D3DZB_TRUE = 1;
constexpr uint32_t K_D3DFILL_POINT = 1;
constexpr uint32_t K_D3DFILL_WIREFRAME = 2;
constexpr uint32_t K_D3DFILL_SOLID = 3;
constexpr uint32_t K_D3DSHADE_FLAT = 1;
constexpr uint32_t K_D3DSHADE_GOURAUD = 2;
// Names the winding that is thrown away. Direct3D 9 starts with CCW, so triangles whose vertices
// run clockwise on screen are the visible ones.
constexpr uint32_t K_D3DCULL_NONE = 1;
constexpr uint32_t K_D3DCULL_CW = 2;
constexpr uint32_t K_D3DCULL_CCW = 3;

// The incoming value stands on the left: LESS passes a pixel whose depth is smaller than the
// stored one. The depth, alpha and stencil tests share these codes.
constexpr uint32_t K_D3DCMP_NEVER = 1;
constexpr uint32_t K_D3DCMP_LESS = 2;
constexpr uint32_t K_D3DCMP_EQUAL = 3;
constexpr uint32_t K_D3DCMP_LESSEQUAL = 4;
constexpr uint32_t K_D3DCMP_GREATER = 5;
constexpr uint32_t K_D3DCMP_NOTEQUAL = 6;
constexpr uint32_t K_D3DCMP_GREATEREQUAL = 7;
constexpr uint32_t K_D3DCMP_ALWAYS = 8;

// The factors enter source * SRCBLEND + destination * DESTBLEND. Ordinary transparency is SRCALPHA
// with INVSRCALPHA: at alpha 0.25, source 0.8 over destination 0.4 gives 0.2 + 0.3 = 0.5.
constexpr uint32_t K_D3DBLEND_ZERO = 1;
constexpr uint32_t K_D3DBLEND_ONE = 2;
constexpr uint32_t K_D3DBLEND_SRCCOLOR = 3;
constexpr uint32_t K_D3DBLEND_INVSRCCOLOR = 4;
constexpr uint32_t K_D3DBLEND_SRCALPHA = 5;
constexpr uint32_t K_D3DBLEND_INVSRCALPHA = 6;
constexpr uint32_t K_D3DBLEND_DESTALPHA = 7;
constexpr uint32_t K_D3DBLEND_INVDESTALPHA = 8;
constexpr uint32_t K_D3DBLEND_DESTCOLOR = 9;
constexpr uint32_t K_D3DBLEND_INVDESTCOLOR = 10;
// The factor is the smaller of source alpha and 1 - destination alpha for colour, and 1 for the
// alpha channel.
constexpr uint32_t K_D3DBLEND_SRCALPHASAT = 11;
// Set as the source factor, this and BOTHINVSRCALPHA choose both factors at once, and the
// destination factor set separately is ignored.
constexpr uint32_t K_D3DBLEND_BOTHSRCALPHA = 12;
constexpr uint32_t K_D3DBLEND_BOTHINVSRCALPHA = 13;
constexpr uint32_t K_D3DBLEND_BLENDFACTOR = 14;
constexpr uint32_t K_D3DBLEND_INVBLENDFACTOR = 15;

constexpr uint32_t K_D3DBLENDOP_ADD = 1;
// Source minus destination; REVSUBTRACT is destination minus source. MIN and MAX compare the two
// colours without applying the blend factors.
constexpr uint32_t K_D3DBLENDOP_SUBTRACT = 2;
constexpr uint32_t K_D3DBLENDOP_REVSUBTRACT = 3;
constexpr uint32_t K_D3DBLENDOP_MIN = 4;
constexpr uint32_t K_D3DBLENDOP_MAX = 5;

constexpr uint32_t K_D3DMCS_MATERIAL = 0;
constexpr uint32_t K_D3DMCS_COLOR1 = 1;
constexpr uint32_t K_D3DMCS_COLOR2 = 2;

// Bits to combine; writing the whole pixel takes 1 + 2 + 4 + 8 = 15.
constexpr uint32_t K_D3DCOLORWRITEENABLE_RED = 1;
constexpr uint32_t K_D3DCOLORWRITEENABLE_GREEN = 2;
constexpr uint32_t K_D3DCOLORWRITEENABLE_BLUE = 4;
constexpr uint32_t K_D3DCOLORWRITEENABLE_ALPHA = 8;

// ---------------------------------------------------------------- texture stages
constexpr uint32_t K_D3DTSS_COLOROP = 1;
// Arguments hold K_D3DTA values: a source in the low four bits, with modifier bits added on top.
// Colour and alpha have separate operations and arguments, so one stage can treat them
// differently.
constexpr uint32_t K_D3DTSS_COLORARG1 = 2;
constexpr uint32_t K_D3DTSS_COLORARG2 = 3;
constexpr uint32_t K_D3DTSS_ALPHAOP = 4;
constexpr uint32_t K_D3DTSS_ALPHAARG1 = 5;
constexpr uint32_t K_D3DTSS_ALPHAARG2 = 6;
constexpr uint32_t K_D3DTSS_BUMPENVMAT00 = 7;
constexpr uint32_t K_D3DTSS_BUMPENVMAT01 = 8;
constexpr uint32_t K_D3DTSS_BUMPENVMAT10 = 9;
constexpr uint32_t K_D3DTSS_BUMPENVMAT11 = 10;
// The low half selects the coordinate set the stage reads, so several stages can share one set;
// the high half can ask for generated coordinates instead.
constexpr uint32_t K_D3DTSS_TEXCOORDINDEX = 11;
constexpr uint32_t K_D3DTSS_BUMPENVLSCALE = 22;
constexpr uint32_t K_D3DTSS_BUMPENVLOFFSET = 23;
constexpr uint32_t K_D3DTSS_TEXTURETRANSFORMFLAGS = 24;
// The third argument, read by the operations with three inputs, MULTIPLYADD and LERP.
constexpr uint32_t K_D3DTSS_COLORARG0 = 26;
constexpr uint32_t K_D3DTSS_ALPHAARG0 = 27;
// Sends the stage's result to K_D3DTA_CURRENT or to K_D3DTA_TEMP, which a later stage can read
// back.
constexpr uint32_t K_D3DTSS_RESULTARG = 28;
constexpr uint32_t K_D3DTSS_CONSTANT = 32;
// One more than the highest type above, 32, so the type indexes the table directly.
constexpr uint32_t K_D3DTSS_COUNT = 33;  // size of the device's per-stage table

// As a stage's colour operation this ends the chain: later stages are not run, whatever they are
// set to.
constexpr uint32_t K_D3DTOP_DISABLE = 1;
constexpr uint32_t K_D3DTOP_SELECTARG1 = 2;
constexpr uint32_t K_D3DTOP_SELECTARG2 = 3;
constexpr uint32_t K_D3DTOP_MODULATE = 4;
// Multiplies, doubles and clamps to 1: 0.5 * 0.6 becomes 0.6 instead of 0.3. A texture value of
// 0.5 thus leaves the other argument unchanged.
constexpr uint32_t K_D3DTOP_MODULATE2X = 5;
constexpr uint32_t K_D3DTOP_MODULATE4X = 6;
constexpr uint32_t K_D3DTOP_ADD = 7;
// Adds with a bias, a + b - 0.5, so an argument of 0.5 changes nothing and a smaller one darkens.
constexpr uint32_t K_D3DTOP_ADDSIGNED = 8;
constexpr uint32_t K_D3DTOP_ADDSIGNED2X = 9;
constexpr uint32_t K_D3DTOP_SUBTRACT = 10;
// Computes a + b - a * b, which approaches 1 without passing it: 0.5 and 0.5 give 0.75.
constexpr uint32_t K_D3DTOP_ADDSMOOTH = 11;
constexpr uint32_t K_D3DTOP_BLENDDIFFUSEALPHA = 12;
constexpr uint32_t K_D3DTOP_BLENDTEXTUREALPHA = 13;
constexpr uint32_t K_D3DTOP_BLENDFACTORALPHA = 14;
// The PM form takes the first argument as already multiplied by alpha and scales just the second
// one.
constexpr uint32_t K_D3DTOP_BLENDTEXTUREALPHAPM = 15;
constexpr uint32_t K_D3DTOP_BLENDCURRENTALPHA = 16;
constexpr uint32_t K_D3DTOP_PREMODULATE = 17;
constexpr uint32_t K_D3DTOP_DOTPRODUCT3 = 24;
constexpr uint32_t K_D3DTOP_MULTIPLYADD = 25;
constexpr uint32_t K_D3DTOP_LERP = 26;

// Separates the source from the modifiers: 0x12 is TEXTURE with COMPLEMENT, where 0x12 & 0x0F = 2
// finds the texture and bit 0x10 turns its value v into 1 - v.
constexpr uint32_t K_D3DTA_SELECTMASK = 0x0F;
constexpr uint32_t K_D3DTA_DIFFUSE = 0x00;
// The result of the stage before. Stage 0 has none and reads the diffuse colour.
constexpr uint32_t K_D3DTA_CURRENT = 0x01;
constexpr uint32_t K_D3DTA_TEXTURE = 0x02;
constexpr uint32_t K_D3DTA_TFACTOR = 0x03;
constexpr uint32_t K_D3DTA_SPECULAR = 0x04;
constexpr uint32_t K_D3DTA_TEMP = 0x05;
constexpr uint32_t K_D3DTA_CONSTANT = 0x06;
constexpr uint32_t K_D3DTA_COMPLEMENT = 0x10;
constexpr uint32_t K_D3DTA_ALPHAREPLICATE = 0x20;

constexpr uint32_t K_D3DTTFF_DISABLE = 0;
constexpr uint32_t K_D3DTTFF_COUNT1 = 1;
constexpr uint32_t K_D3DTTFF_COUNT2 = 2;
constexpr uint32_t K_D3DTTFF_COUNT3 = 3;
constexpr uint32_t K_D3DTTFF_COUNT4 = 4;
// A flag added to a COUNT value. COUNT3 with it is 259: the first two coordinates are divided by
// the third before sampling.
constexpr uint32_t K_D3DTTFF_PROJECTED = 256;

// ---------------------------------------------------------------- samplers
constexpr uint32_t K_D3DSAMP_ADDRESSU = 1;
constexpr uint32_t K_D3DSAMP_ADDRESSV = 2;
constexpr uint32_t K_D3DSAMP_ADDRESSW = 3;
constexpr uint32_t K_D3DSAMP_BORDERCOLOR = 4;
constexpr uint32_t K_D3DSAMP_MAGFILTER = 5;
constexpr uint32_t K_D3DSAMP_MINFILTER = 6;
constexpr uint32_t K_D3DSAMP_MIPFILTER = 7;
// Another float passed as its bit pattern; a positive bias moves sampling to smaller, blurrier
// levels.
constexpr uint32_t K_D3DSAMP_MIPMAPLODBIAS = 8;
// The largest image the sampler may use, as a level index: 0 allows the full-size level and 2
// starts at a quarter of its width.
constexpr uint32_t K_D3DSAMP_MAXMIPLEVEL = 9;
constexpr uint32_t K_D3DSAMP_MAXANISOTROPY = 10;
constexpr uint32_t K_D3DSAMP_SRGBTEXTURE = 11;
constexpr uint32_t K_D3DSAMP_ELEMENTINDEX = 12;
constexpr uint32_t K_D3DSAMP_DMAPOFFSET = 13;
// One more than the highest type above, 13, for a table indexed by the type.
constexpr uint32_t K_D3DSAMP_COUNT = 14;

// At coordinate 1.25 WRAP samples 0.25, MIRROR 0.75 and CLAMP the edge at 1.0, while BORDER
// returns K_D3DSAMP_BORDERCOLOR.
constexpr uint32_t K_D3DTADDRESS_WRAP = 1;
constexpr uint32_t K_D3DTADDRESS_MIRROR = 2;
constexpr uint32_t K_D3DTADDRESS_CLAMP = 3;
constexpr uint32_t K_D3DTADDRESS_BORDER = 4;
constexpr uint32_t K_D3DTADDRESS_MIRRORONCE = 5;

// ---------------------------------------------------------------- lights and materials
constexpr uint32_t K_D3DLIGHT_POINT = 1;
constexpr uint32_t K_D3DLIGHT_SPOT = 2;
// Uses Direction and ignores Position, Range and the attenuation factors, since such a light has
// no place in the scene.
constexpr uint32_t K_D3DLIGHT_DIRECTIONAL = 3;

struct K_D3DVECTOR {
    float x, y, z;
};
struct K_D3DCOLORVALUE {
    // Floats with 1.0 as full strength, unlike the packed 8-bit channels of K_D3DCOLOR. Light
    // colours may lie outside 0..1.
    float r, g, b, a;
};
struct K_D3DMATERIAL9 {
    K_D3DCOLORVALUE Diffuse;
    K_D3DCOLORVALUE Ambient;
    K_D3DCOLORVALUE Specular;
    K_D3DCOLORVALUE Emissive;
    // The specular exponent: larger values give a smaller, sharper highlight.
    float Power;
};
struct K_D3DLIGHT9 {
    uint32_t Type;
    K_D3DCOLORVALUE Diffuse;
    K_D3DCOLORVALUE Specular;
    K_D3DCOLORVALUE Ambient;
    K_D3DVECTOR Position;
    K_D3DVECTOR Direction;
    float Range;
    float Falloff;
    // Brightness at distance d is 1 / (A0 + A1 * d + A2 * d * d), cut off beyond Range. With 1, 0
    // and 0.25 a surface at distance 2 gets 1 / (1 + 0 + 1) = 0.5. The three must not all be zero.
    float Attenuation0;
    float Attenuation1;
    float Attenuation2;
    // Theta and Phi are the full angles, in radians, of a spotlight's inner and outer cones. Light
    // is full inside Theta, fades by Falloff towards Phi and ends there, so Theta must not exceed
    // Phi.
    float Theta;
    float Phi;
};

// Row vectors multiplied on the left; translation in the fourth row.
struct K_D3DMATRIX {
    // Both views name the same sixteen floats: m[r][c] is the member with row r + 1 and column c +
    // 1. m[3][0] is _41, the x translation. With row vectors the combined matrix is world * view *
    // projection, in that order.
    union {
        struct {
            float _11, _12, _13, _14;
            float _21, _22, _23, _24;
            float _31, _32, _33, _34;
            float _41, _42, _43, _44;
        };
        float m[4][4];
    };
};

struct K_D3DVIEWPORT9 {
    // Clip-space x from -1 to 1 is spread over X to X + Width, and y over Height upside down, as y
    // grows upwards in clip space. With X = 0 and Width = 640, x = 0 lands at 320.
    uint32_t X, Y, Width, Height;
    float MinZ, MaxZ;
};

// ---------------------------------------------------------------- descriptions
struct K_D3DDISPLAYMODE {
    uint32_t Width, Height, RefreshRate;
    K_D3DFORMAT Format;
};
struct K_D3DDISPLAYMODEEX {
    // To be set by the caller to sizeof(K_D3DDISPLAYMODEEX), six 4-byte fields or 24, before the
    // structure is passed on. K_D3DDISPLAYMODE has no such field, so the two cannot be cast to
    // each other.
    uint32_t Size;
    uint32_t Width, Height, RefreshRate;
    K_D3DFORMAT Format;
    uint32_t ScanLineOrdering;
};

struct K_D3DPRESENT_PARAMETERS {
    // In a windowed Direct3D 9 device a width or height of 0 means the size of the window's client
    // area. The structure is passed by non-const pointer because the values chosen are written
    // back.
    uint32_t BackBufferWidth;
    uint32_t BackBufferHeight;
    K_D3DFORMAT BackBufferFormat;
    uint32_t BackBufferCount;
    uint32_t MultiSampleType;
    uint32_t MultiSampleQuality;
    uint32_t SwapEffect;
    K_HWND hDeviceWindow;
    K_BOOL Windowed;
    // When set, the device makes and binds a depth-stencil surface of AutoDepthStencilFormat
    // itself and renews it on Reset; otherwise that format is ignored.
    K_BOOL EnableAutoDepthStencil;
    K_D3DFORMAT AutoDepthStencilFormat;
    uint32_t Flags;
    // Has to be 0 for a windowed device, which runs at the desktop's rate.
    uint32_t FullScreen_RefreshRateInHz;
    uint32_t PresentationInterval;
};

struct K_D3DSURFACE_DESC {
    K_D3DFORMAT Format;
    uint32_t Type;
    uint32_t Usage;
    uint32_t Pool;
    uint32_t MultiSampleType;
    uint32_t MultiSampleQuality;
    uint32_t Width;
    uint32_t Height;
};
struct K_D3DVOLUME_DESC {
    K_D3DFORMAT Format;
    uint32_t Type;
    uint32_t Usage;
    uint32_t Pool;
    uint32_t Width;
    uint32_t Height;
    uint32_t Depth;
};
struct K_D3DVERTEXBUFFER_DESC {
    K_D3DFORMAT Format;
    uint32_t Type;
    uint32_t Usage;
    uint32_t Pool;
    // The length in bytes, not in vertices; the vertex count is Size divided by the stride given
    // to SetStreamSource.
    uint32_t Size;
    uint32_t FVF;
};
struct K_D3DINDEXBUFFER_DESC {
    K_D3DFORMAT Format;
    uint32_t Type;
    uint32_t Usage;
    uint32_t Pool;
    uint32_t Size;
};

struct K_D3DLOCKED_RECT {
    // Bytes from one row to the next, which can exceed width * pixel size. With a pitch of 512,
    // pixel (3, 2) of a 32-bit surface is at pBits + 2 * 512 + 3 * 4 = pBits + 1036. When a
    // rectangle was locked, pBits is that rectangle's corner.
    int32_t Pitch;
    void* pBits;
};
struct K_D3DBOX {
    // Right, Bottom and Back are exclusive. Note the order: the four sides come first and the two
    // depth limits last.
    uint32_t Left, Top, Right, Bottom, Front, Back;
};
struct K_D3DLOCKED_BOX {
    int32_t RowPitch;
    // Bytes from one depth slice to the next. A voxel is at pBits + z * SlicePitch + y * RowPitch
    // + x * pixel size.
    int32_t SlicePitch;
    void* pBits;
};

struct K_D3DRASTER_STATUS {
    K_BOOL InVBlank;
    uint32_t ScanLine;
};

struct K_D3DADAPTER_IDENTIFIER9 {
    char Driver[512];
    char Description[512];
    char DeviceName[32];
    // Four 16-bit numbers packed into one value, from the top: product, version, subversion and
    // build. Shift and mask to print them.
    int64_t DriverVersion;
    uint32_t VendorId;
    uint32_t DeviceId;
    uint32_t SubSysId;
    uint32_t Revision;
    K_GUID DeviceIdentifier;
    uint32_t WHQLLevel;
};

// ---------------------------------------------------------------- capabilities
constexpr uint32_t K_D3DPMISCCAPS_MASKZ = 0x2;
constexpr uint32_t K_D3DPMISCCAPS_CULLNONE = 0x10;
constexpr uint32_t K_D3DPMISCCAPS_CULLCW = 0x20;
constexpr uint32_t K_D3DPMISCCAPS_CULLCCW = 0x40;
constexpr uint32_t K_D3DPMISCCAPS_COLORWRITEENABLE = 0x80;
constexpr uint32_t K_D3DPMISCCAPS_TSSARGTEMP = 0x400;
constexpr uint32_t K_D3DPMISCCAPS_BLENDOP = 0x800;
constexpr uint32_t K_D3DPTEXTURECAPS_PERSPECTIVE = 0x1;
// On its own this bit demands power-of-two texture sizes. Together with NONPOW2CONDITIONAL other
// sizes are allowed for clamped, unmipmapped textures; with neither bit set sizes are free.
constexpr uint32_t K_D3DPTEXTURECAPS_POW2 = 0x2;
constexpr uint32_t K_D3DPTEXTURECAPS_ALPHA = 0x4;
constexpr uint32_t K_D3DPTEXTURECAPS_SQUAREONLY = 0x20;
constexpr uint32_t K_D3DPTEXTURECAPS_NONPOW2CONDITIONAL = 0x100;
constexpr uint32_t K_D3DPTEXTURECAPS_PROJECTED = 0x400;
constexpr uint32_t K_D3DPTEXTURECAPS_VOLUMEMAP = 0x2000;
constexpr uint32_t K_D3DPTEXTURECAPS_MIPMAP = 0x4000;
constexpr uint32_t K_D3DPTEXTURECAPS_MIPVOLUMEMAP = 0x8000;
constexpr uint32_t K_D3DPRASTERCAPS_ZTEST = 0x10;
constexpr uint32_t K_D3DPRASTERCAPS_MIPMAPLODBIAS = 0x2000;
constexpr uint32_t K_D3DPRASTERCAPS_ANISOTROPY = 0x20000;
constexpr uint32_t K_D3DPRASTERCAPS_SCISSORTEST = 0x1000000;
constexpr uint32_t K_D3DPRASTERCAPS_SLOPESCALEDEPTHBIAS = 0x2000000;
constexpr uint32_t K_D3DPRASTERCAPS_DEPTHBIAS = 0x4000000;
// Belongs to the Caps2 field, as the name says; the bits of the different cap fields overlap in
// value, so each group has to be tested against its own field.
constexpr uint32_t K_D3DCAPS2_CANAUTOGENMIPMAP = 0x40000000;
constexpr uint32_t K_D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x10000;

struct K_D3DCAPS9 {
    uint32_t DeviceType;
    uint32_t AdapterOrdinal;
    uint32_t Caps;
    uint32_t Caps2;
    uint32_t Caps3;
    uint32_t PresentationIntervals;
    uint32_t CursorCaps;
    uint32_t DevCaps;
    uint32_t PrimitiveMiscCaps;
    uint32_t RasterCaps;
    uint32_t ZCmpCaps;
    uint32_t SrcBlendCaps;
    uint32_t DestBlendCaps;
    uint32_t AlphaCmpCaps;
    uint32_t ShadeCaps;
    uint32_t TextureCaps;
    uint32_t TextureFilterCaps;
    uint32_t CubeTextureFilterCaps;
    uint32_t VolumeTextureFilterCaps;
    uint32_t TextureAddressCaps;
    uint32_t VolumeTextureAddressCaps;
    uint32_t LineCaps;
    uint32_t MaxTextureWidth;
    uint32_t MaxTextureHeight;
    uint32_t MaxVolumeExtent;
    uint32_t MaxTextureRepeat;
    uint32_t MaxTextureAspectRatio;
    uint32_t MaxAnisotropy;
    float MaxVertexW;
    float GuardBandLeft;
    float GuardBandTop;
    float GuardBandRight;
    float GuardBandBottom;
    float ExtentsAdjust;
    uint32_t StencilCaps;
    uint32_t FVFCaps;
    uint32_t TextureOpCaps;
    // The number of stages that can be chained, which is separate from MaxSimultaneousTextures: a
    // chain may have more stages than textures bound at once.
    uint32_t MaxTextureBlendStages;
    uint32_t MaxSimultaneousTextures;
    uint32_t VertexProcessingCaps;
    uint32_t MaxActiveLights;
    uint32_t MaxUserClipPlanes;
    uint32_t MaxVertexBlendMatrices;
    uint32_t MaxVertexBlendMatrixIndex;
    float MaxPointSize;
    uint32_t MaxPrimitiveCount;
    // A value above 0xFFFF means that 32-bit indices can be used; otherwise K_D3DFMT_INDEX16 is
    // the limit.
    uint32_t MaxVertexIndex;
    uint32_t MaxStreams;
    uint32_t MaxStreamStride;
    // Packed as a type tag in the upper half, then major and minor version bytes: vertex shader
    // 2.0 is 0xFFFE0200 and pixel shader 2.0 is 0xFFFF0200. To compare versions of one kind,
    // compare whole values.
    uint32_t VertexShaderVersion;
    uint32_t MaxVertexShaderConst;
    uint32_t PixelShaderVersion;
    float PixelShader1xMaxValue;
    uint32_t DevCaps2;
    uint32_t NumSimultaneousRTs;
    uint32_t StretchRectFilterCaps;
    uint32_t DeclTypes;
};

// ---------------------------------------------------------------- interfaces
class K_IDirect3DDevice9;

class K_IDirect3DResource9 : public K_IUnknown {
public:
    // Answers one of the K_D3DRTYPE values, so a caller holding a base pointer can find out which
    // interface it may be cast to.
    virtual uint32_t GetType() = 0;

protected:
    ~K_IDirect3DResource9() = default;
};

class K_IDirect3DSurface9 : public K_IDirect3DResource9 {
public:
    virtual K_HRESULT GetDesc(K_D3DSURFACE_DESC* desc) = 0;
    // A null rectangle locks the whole surface; DXT rectangles are block aligned.
    virtual K_HRESULT LockRect(K_D3DLOCKED_RECT* locked, const K_RECT* rect, uint32_t flags) = 0;
    // Ends the access opened by LockRect; pBits must not be used after it. Unlock before drawing
    // with the surface or copying it.
    virtual K_HRESULT UnlockRect() = 0;

protected:
    ~K_IDirect3DSurface9() = default;
};

class K_IDirect3DBaseTexture9 : public K_IDirect3DResource9 {
public:
    // Levels are numbered from 0, the largest, to this count - 1.
    virtual uint32_t GetLevelCount() = 0;

protected:
    ~K_IDirect3DBaseTexture9() = default;
};

class K_IDirect3DTexture9 : public K_IDirect3DBaseTexture9 {
public:
    // Each level halves both sides, rounded down but at least 1. Level 7 of a 256 by 64 texture is
    // 2 by 1, and its full chain has nine levels.
    virtual K_HRESULT GetLevelDesc(uint32_t level, K_D3DSURFACE_DESC* desc) = 0;
    // The surface shares the texture's reference count.
    virtual K_HRESULT GetSurfaceLevel(uint32_t level, K_IDirect3DSurface9** surface) = 0;
    virtual K_HRESULT LockRect(uint32_t level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, uint32_t flags) = 0;
    virtual K_HRESULT UnlockRect(uint32_t level) = 0;

protected:
    ~K_IDirect3DTexture9() = default;
};

class K_IDirect3DVolumeTexture9 : public K_IDirect3DBaseTexture9 {
public:
    virtual K_HRESULT GetLevelDesc(uint32_t level, K_D3DVOLUME_DESC* desc) = 0;
    // The box is in voxels, or pixels and slices, of the chosen level, not of level 0; Depth
    // halves from level to level as width and height do.
    virtual K_HRESULT LockBox(uint32_t level, K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, uint32_t flags) = 0;
    virtual K_HRESULT UnlockBox(uint32_t level) = 0;

protected:
    ~K_IDirect3DVolumeTexture9() = default;
};

class K_IDirect3DVertexBuffer9 : public K_IDirect3DResource9 {
public:
    // Size 0 locks from the offset to the end.
    virtual K_HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual K_HRESULT Unlock() = 0;
    virtual K_HRESULT GetDesc(K_D3DVERTEXBUFFER_DESC* desc) = 0;

protected:
    ~K_IDirect3DVertexBuffer9() = default;
};

class K_IDirect3DIndexBuffer9 : public K_IDirect3DResource9 {
public:
    // Offset and size are in bytes: index 100 starts at byte 200 in a K_D3DFMT_INDEX16 buffer and
    // at byte 400 in a K_D3DFMT_INDEX32 one.
    virtual K_HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual K_HRESULT Unlock() = 0;
    virtual K_HRESULT GetDesc(K_D3DINDEXBUFFER_DESC* desc) = 0;

protected:
    ~K_IDirect3DIndexBuffer9() = default;
};

class K_IDirect3DVertexDeclaration9 : public K_IUnknown {
public:
    // Copies the elements including the end marker; *count is the number of
    // elements including the end marker.
    virtual K_HRESULT GetDeclaration(K_D3DVERTEXELEMENT9* elements, uint32_t* count) = 0;

protected:
    ~K_IDirect3DVertexDeclaration9() = default;
};

// Programmable shaders are not offered (shader versions 0): objects of these
// types exist only under the shader test control below.
class K_IDirect3DVertexShader9 : public K_IUnknown {
protected:
    ~K_IDirect3DVertexShader9() = default;
};
// Adds no methods to K_IUnknown: to its users a shader is a handle to pass to SetPixelShader and
// to release.
class K_IDirect3DPixelShader9 : public K_IUnknown {
protected:
    ~K_IDirect3DPixelShader9() = default;
};

class K_IDirect3DSwapChain9 : public K_IUnknown {
public:
    // Takes flags, which the device's own Present does not; a caller that wants
    // K_D3DPRESENT_FORCEIMMEDIATE for one frame has to come through the swap chain.
    virtual K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                              const void* dirtyRegion, uint32_t flags) = 0;
    virtual K_HRESULT GetFrontBufferData(K_IDirect3DSurface9* destSurface) = 0;
    // By the COM rule the surface handed out carries a reference for the caller. A back buffer
    // still held makes a later Reset fail in Direct3D 9.
    virtual K_HRESULT GetBackBuffer(uint32_t index, uint32_t type, K_IDirect3DSurface9** backBuffer) = 0;
    virtual K_HRESULT GetRasterStatus(K_D3DRASTER_STATUS* status) = 0;
    virtual K_HRESULT GetDisplayMode(K_D3DDISPLAYMODE* mode) = 0;
    virtual K_HRESULT GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) = 0;

protected:
    ~K_IDirect3DSwapChain9() = default;
};

// Declared ahead because GetDirect3D below names this interface, whose own definition in turn
// needs the device.
class K_IDirect3D9;

// State set here stays in force until it is changed, so a draw uses whatever matrices, textures,
// states and streams were last set. A frame runs Clear, BeginScene, the draws, EndScene and
// Present, in that order; Present belongs outside the scene. The order of the virtual methods is
// part of the interface, so implementers and callers must be built from the same declaration.
class K_IDirect3DDevice9 : public K_IUnknown {
public:
    // Polled between frames to learn how far recovery has got; see the lost and not-reset codes
    // above.
    virtual K_HRESULT TestCooperativeLevel() = 0;
    virtual uint32_t GetAvailableTextureMem() = 0;
    // This and the other methods that hand out an interface through a pointer to a pointer follow
    // the COM rule: the caller owns a reference and must Release it.
    virtual K_HRESULT GetDirect3D(K_IDirect3D9** d3d) = 0;
    virtual K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) = 0;
    virtual K_HRESULT GetDisplayMode(uint32_t swapChain, K_D3DDISPLAYMODE* mode) = 0;
    virtual void SetCursorPosition(int x, int y, uint32_t flags) = 0;
    // Returns the previous visibility, not a result code, so K_FAILED does not apply.
    virtual K_BOOL ShowCursor(K_BOOL show) = 0;
    virtual K_HRESULT GetSwapChain(uint32_t index, K_IDirect3DSwapChain9** swapChain) = 0;
    virtual uint32_t GetNumberOfSwapChains() = 0;
    // Before this call the program has to release its K_D3DPOOL_DEFAULT resources and any back
    // buffer it holds. Render states, transforms and bindings return to their defaults, so they
    // must be set again afterwards.
    virtual K_HRESULT Reset(K_D3DPRESENT_PARAMETERS* parameters) = 0;
    virtual K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                              const void* dirtyRegion) = 0;
    virtual K_HRESULT GetBackBuffer(uint32_t swapChain, uint32_t index, uint32_t type,
                                    K_IDirect3DSurface9** backBuffer) = 0;
    virtual K_HRESULT GetRasterStatus(uint32_t swapChain, K_D3DRASTER_STATUS* status) = 0;
    virtual K_HRESULT SetDialogBoxMode(K_BOOL enable) = 0;

    // 0 levels asks for the full chain down to 1 by 1, which is nine levels for 256 by 256.
    virtual K_HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                                    K_D3DFORMAT format, uint32_t pool, K_IDirect3DTexture9** texture,
                                    void** sharedHandle) = 0;
    virtual K_HRESULT CreateVolumeTexture(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels,
                                          uint32_t usage, K_D3DFORMAT format, uint32_t pool,
                                          K_IDirect3DVolumeTexture9** texture, void** sharedHandle) = 0;
    // The length is in bytes. fvf may be 0 when the layout comes from a vertex declaration
    // instead.
    virtual K_HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                                         K_IDirect3DVertexBuffer9** buffer, void** sharedHandle) = 0;
    virtual K_HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, K_D3DFORMAT format, uint32_t pool,
                                        K_IDirect3DIndexBuffer9** buffer, void** sharedHandle) = 0;
    virtual K_HRESULT CreateRenderTarget(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t multiSample,
                                         uint32_t multiSampleQuality, K_BOOL lockable, K_IDirect3DSurface9** surface,
                                         void** sharedHandle) = 0;
    // With discard on, the depth contents are lost when another depth surface is bound, so do not
    // count on them after switching back.
    virtual K_HRESULT CreateDepthStencilSurface(uint32_t width, uint32_t height, K_D3DFORMAT format,
                                                uint32_t multiSample, uint32_t multiSampleQuality, K_BOOL discard,
                                                K_IDirect3DSurface9** surface, void** sharedHandle) = 0;
    // Uploads from a system-memory surface to one in the default pool. It neither scales nor
    // converts, so the formats must match; StretchRect is the call that scales, between
    // default-pool surfaces.
    virtual K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                    const K_POINT* destPoint) = 0;
    virtual K_HRESULT UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* dest) = 0;
    // The way back from the device: dest must be a system-memory surface of the same size and
    // format as the target. It waits for pending drawing, which makes it slow within a frame.
    virtual K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* dest) = 0;
    virtual K_HRESULT GetFrontBufferData(uint32_t swapChain, K_IDirect3DSurface9* dest) = 0;
    virtual K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                  const K_RECT* destRect, uint32_t filter) = 0;
    virtual K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) = 0;
    virtual K_HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t pool,
                                                  K_IDirect3DSurface9** surface, void** sharedHandle) = 0;
    // Binding target 0 resets the viewport to the whole new surface, so SetViewport has to come
    // after it. Target 0 cannot be null; higher ones can.
    virtual K_HRESULT SetRenderTarget(uint32_t index, K_IDirect3DSurface9* renderTarget) = 0;
    virtual K_HRESULT GetRenderTarget(uint32_t index, K_IDirect3DSurface9** renderTarget) = 0;
    // Null unbinds the surface and so turns depth and stencil off. The depth surface must be at
    // least as large as the render target.
    virtual K_HRESULT SetDepthStencilSurface(K_IDirect3DSurface9* depthStencil) = 0;
    virtual K_HRESULT GetDepthStencilSurface(K_IDirect3DSurface9** depthStencil) = 0;
    // Scenes do not nest: a second BeginScene before EndScene is an error.
    virtual K_HRESULT BeginScene() = 0;
    virtual K_HRESULT EndScene() = 0;
    // A count of 0 with null rects clears the whole viewport rather than nothing; the rectangles
    // are clipped to the viewport. z runs from 0 to 1, with 1 the far end.
    virtual K_HRESULT Clear(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_D3DCOLOR color, float z,
                            uint32_t stencil) = 0;
    virtual K_HRESULT SetTransform(uint32_t state, const K_D3DMATRIX* matrix) = 0;
    virtual K_HRESULT GetTransform(uint32_t state, K_D3DMATRIX* matrix) = 0;
    // Puts the given matrix on the left of the current one, so with row vectors it is applied to
    // the vertices first.
    virtual K_HRESULT MultiplyTransform(uint32_t state, const K_D3DMATRIX* matrix) = 0;
    virtual K_HRESULT SetViewport(const K_D3DVIEWPORT9* viewport) = 0;
    virtual K_HRESULT GetViewport(K_D3DVIEWPORT9* viewport) = 0;
    virtual K_HRESULT SetMaterial(const K_D3DMATERIAL9* material) = 0;
    virtual K_HRESULT GetMaterial(K_D3DMATERIAL9* material) = 0;
    // Stores the light's values without switching it on; that takes LightEnable with the same
    // index.
    virtual K_HRESULT SetLight(uint32_t index, const K_D3DLIGHT9* light) = 0;
    virtual K_HRESULT GetLight(uint32_t index, K_D3DLIGHT9* light) = 0;
    virtual K_HRESULT LightEnable(uint32_t index, K_BOOL enable) = 0;
    virtual K_HRESULT GetLightEnable(uint32_t index, K_BOOL* enable) = 0;
    virtual K_HRESULT SetRenderState(uint32_t state, uint32_t value) = 0;
    virtual K_HRESULT GetRenderState(uint32_t state, uint32_t* value) = 0;
    virtual K_HRESULT GetTexture(uint32_t stage, K_IDirect3DBaseTexture9** texture) = 0;
    // Null unbinds the stage. Direct3D 9 holds a reference while a texture is bound, so one the
    // program has released lives on until its stage is changed.
    virtual K_HRESULT SetTexture(uint32_t stage, K_IDirect3DBaseTexture9* texture) = 0;
    virtual K_HRESULT GetTextureStageState(uint32_t stage, uint32_t type, uint32_t* value) = 0;
    virtual K_HRESULT SetTextureStageState(uint32_t stage, uint32_t type, uint32_t value) = 0;
    virtual K_HRESULT GetSamplerState(uint32_t sampler, uint32_t type, uint32_t* value) = 0;
    virtual K_HRESULT SetSamplerState(uint32_t sampler, uint32_t type, uint32_t value) = 0;
    virtual K_HRESULT SetScissorRect(const K_RECT* rect) = 0;
    virtual K_HRESULT GetScissorRect(K_RECT* rect) = 0;
    virtual K_HRESULT DrawPrimitive(uint32_t type, uint32_t startVertex, uint32_t primitiveCount) = 0;
    // baseVertexIndex is added to each index and may be negative: index 3 with base 100 reads
    // vertex 103. minVertexIndex and numVertices give the range the indices fall in before that
    // addition, and startIndex counts indices, not bytes.
    virtual K_HRESULT DrawIndexedPrimitive(uint32_t type, int32_t baseVertexIndex, uint32_t minVertexIndex,
                                           uint32_t numVertices, uint32_t startIndex, uint32_t primitiveCount) = 0;
    // Reads the vertices straight from the caller's memory, which need not outlive the call.
    // Stream 0 is unset afterwards, so SetStreamSource is needed before the next buffered draw.
    virtual K_HRESULT DrawPrimitiveUP(uint32_t type, uint32_t primitiveCount, const void* vertexData,
                                      uint32_t vertexStride) = 0;
    // Here the indices too come from caller memory, with their width given by indexFormat;
    // afterwards both stream 0 and the index buffer are unset.
    virtual K_HRESULT DrawIndexedPrimitiveUP(uint32_t type, uint32_t minVertexIndex, uint32_t numVertices,
                                             uint32_t primitiveCount, const void* indexData, K_D3DFORMAT indexFormat,
                                             const void* vertexData, uint32_t vertexStride) = 0;
    virtual K_HRESULT CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                              K_IDirect3DVertexDeclaration9** declaration) = 0;
    virtual K_HRESULT SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) = 0;
    virtual K_HRESULT GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) = 0;
    // Sets the vertex layout by code. It and SetVertexDeclaration replace one another, so the
    // later call decides.
    virtual K_HRESULT SetFVF(uint32_t fvf) = 0;
    virtual K_HRESULT GetFVF(uint32_t* fvf) = 0;
    virtual K_HRESULT CreateVertexShader(const uint32_t* function, K_IDirect3DVertexShader9** shader) = 0;
    // Null goes back to the fixed-function pipeline, in which the transforms, lights and material
    // take effect.
    virtual K_HRESULT SetVertexShader(K_IDirect3DVertexShader9* shader) = 0;
    virtual K_HRESULT GetVertexShader(K_IDirect3DVertexShader9** shader) = 0;
    // start and the count are in registers of four floats: start 4 with count 2 reads 8 floats and
    // fills registers 4 and 5. The integer variants count the same way, while the boolean ones
    // count single values.
    virtual K_HRESULT SetVertexShaderConstantF(uint32_t start, const float* data, uint32_t vector4fCount) = 0;
    virtual K_HRESULT GetVertexShaderConstantF(uint32_t start, float* data, uint32_t vector4fCount) = 0;
    virtual K_HRESULT SetVertexShaderConstantI(uint32_t start, const int* data, uint32_t vector4iCount) = 0;
    virtual K_HRESULT GetVertexShaderConstantI(uint32_t start, int* data, uint32_t vector4iCount) = 0;
    virtual K_HRESULT SetVertexShaderConstantB(uint32_t start, const K_BOOL* data, uint32_t boolCount) = 0;
    virtual K_HRESULT GetVertexShaderConstantB(uint32_t start, K_BOOL* data, uint32_t boolCount) = 0;
    // Offset and stride are bytes. The stride has to match the vertex layout in use: 44 for the
    // 0x252 example above.
    virtual K_HRESULT SetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9* buffer, uint32_t offsetInBytes,
                                      uint32_t stride) = 0;
    virtual K_HRESULT GetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9** buffer, uint32_t* offsetInBytes,
                                      uint32_t* stride) = 0;
    virtual K_HRESULT SetIndices(K_IDirect3DIndexBuffer9* indices) = 0;
    virtual K_HRESULT GetIndices(K_IDirect3DIndexBuffer9** indices) = 0;
    virtual K_HRESULT CreatePixelShader(const uint32_t* function, K_IDirect3DPixelShader9** shader) = 0;
    virtual K_HRESULT SetPixelShader(K_IDirect3DPixelShader9* shader) = 0;
    virtual K_HRESULT GetPixelShader(K_IDirect3DPixelShader9** shader) = 0;
    virtual K_HRESULT SetPixelShaderConstantF(uint32_t start, const float* data, uint32_t vector4fCount) = 0;
    virtual K_HRESULT GetPixelShaderConstantF(uint32_t start, float* data, uint32_t vector4fCount) = 0;
    virtual K_HRESULT SetPixelShaderConstantI(uint32_t start, const int* data, uint32_t vector4iCount) = 0;
    virtual K_HRESULT GetPixelShaderConstantI(uint32_t start, int* data, uint32_t vector4iCount) = 0;
    virtual K_HRESULT SetPixelShaderConstantB(uint32_t start, const K_BOOL* data, uint32_t boolCount) = 0;
    virtual K_HRESULT GetPixelShaderConstantB(uint32_t start, K_BOOL* data, uint32_t boolCount) = 0;

protected:
    ~K_IDirect3DDevice9() = default;
};

class K_IDirect3DDevice9Ex : public K_IDirect3DDevice9 {
public:
    // Limits how many frames may be queued ahead of the display; a smaller number shortens the
    // delay from input to picture.
    virtual K_HRESULT SetMaximumFrameLatency(uint32_t maxLatency) = 0;
    virtual K_HRESULT GetMaximumFrameLatency(uint32_t* maxLatency) = 0;
    // The Ex counterpart of TestCooperativeLevel, asked for a particular window. It can return
    // success codes other than K_D3D_OK, so look at the value and not just at K_FAILED.
    virtual K_HRESULT CheckDeviceState(K_HWND window) = 0;

protected:
    ~K_IDirect3DDevice9Ex() = default;
};

// The starting point: a caller looks through the adapters and modes, asks the Check methods about
// the formats it wants, and then creates the device from parameters that passed.
class K_IDirect3D9 : public K_IUnknown {
public:
    virtual uint32_t GetAdapterCount() = 0;
    virtual K_HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags, K_D3DADAPTER_IDENTIFIER9* identifier) = 0;
    virtual uint32_t GetAdapterModeCount(uint32_t adapter, K_D3DFORMAT format) = 0;
    // mode runs from 0 to GetAdapterModeCount - 1 for the same format; the two calls must be given
    // the same format or the numbers do not correspond.
    virtual K_HRESULT EnumAdapterModes(uint32_t adapter, K_D3DFORMAT format, uint32_t mode,
                                       K_D3DDISPLAYMODE* displayMode) = 0;
    virtual K_HRESULT GetAdapterDisplayMode(uint32_t adapter, K_D3DDISPLAYMODE* mode) = 0;
    virtual K_HRESULT CheckDeviceType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                      K_D3DFORMAT backBufferFormat, K_BOOL windowed) = 0;
    // Asks whether checkFormat works for this usage and resource type while the display is in
    // adapterFormat. The answer for a texture says nothing about a render target, so ask once per
    // combination.
    virtual K_HRESULT CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                        uint32_t usage, uint32_t resourceType, K_D3DFORMAT checkFormat) = 0;
    // Through qualityLevels comes a count, so the valid quality numbers run from 0 to that count -
    // 1.
    virtual K_HRESULT CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT surfaceFormat,
                                                 K_BOOL windowed, uint32_t multiSampleType,
                                                 uint32_t* qualityLevels) = 0;
    virtual K_HRESULT CheckDepthStencilMatch(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                             K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) = 0;
    virtual K_HRESULT GetDeviceCaps(uint32_t adapter, uint32_t deviceType, K_D3DCAPS9* caps) = 0;
    virtual K_HRESULT CreateDevice(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                                   K_D3DPRESENT_PARAMETERS* parameters, K_IDirect3DDevice9** device) = 0;

protected:
    ~K_IDirect3D9() = default;
};

class K_IDirect3D9Ex : public K_IDirect3D9 {
public:
    // fullScreenMode is required for full-screen parameters and must be null when windowed.
    virtual K_HRESULT CreateDeviceEx(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                                     K_D3DPRESENT_PARAMETERS* parameters, K_D3DDISPLAYMODEEX* fullScreenMode,
                                     K_IDirect3DDevice9Ex** device) = 0;

protected:
    ~K_IDirect3D9Ex() = default;
};

extern const K_GUID K_IID_IDirect3D9;
extern const K_GUID K_IID_IDirect3D9Ex;
extern const K_GUID K_IID_IDirect3DDevice9;
extern const K_GUID K_IID_IDirect3DDevice9Ex;
extern const K_GUID K_IID_IDirect3DSurface9;
extern const K_GUID K_IID_IDirect3DTexture9;
extern const K_GUID K_IID_IDirect3DVolumeTexture9;
extern const K_GUID K_IID_IDirect3DBaseTexture9;
extern const K_GUID K_IID_IDirect3DVertexBuffer9;
extern const K_GUID K_IID_IDirect3DIndexBuffer9;
extern const K_GUID K_IID_IDirect3DVertexDeclaration9;
extern const K_GUID K_IID_IDirect3DSwapChain9;

// ---------------------------------------------------------------- DirectDraw 7
constexpr uint32_t K_DDSCL_NORMAL = 0x8;
// The DirectDraw counterpart of K_D3DCREATE_FPU_PRESERVE.
constexpr uint32_t K_DDSCL_FPUPRESERVE = 0x1000;
constexpr uint32_t K_DDWAITVB_BLOCKBEGIN = 0x1;
constexpr uint32_t K_DDWAITVB_BLOCKEND = 0x4;
constexpr K_HRESULT K_DD_OK = 0;
constexpr K_HRESULT K_DDERR_ALREADYINITIALIZED = static_cast<K_HRESULT>(0x88760005u);
// The same value as K_CO_E_NOTINITIALIZED, so the code alone does not tell whether COM or the
// DirectDraw object was not initialised.
constexpr K_HRESULT K_DDERR_NOTINITIALIZED = static_cast<K_HRESULT>(0x800401F0u);
constexpr K_HRESULT K_DDERR_INVALIDPARAMS = K_E_INVALIDARG;

// An object made through K_CoCreateInstance is still blank: in DirectDraw, Initialize comes first,
// then SetCooperativeLevel, and then the other calls. A second Initialize is what
// K_DDERR_ALREADYINITIALIZED reports.
class K_IDirectDraw7 : public K_IUnknown {
public:
    // driverGuid null: the default display.
    virtual K_HRESULT Initialize(const K_GUID* driverGuid) = 0;
    virtual K_HRESULT SetCooperativeLevel(K_HWND window, uint32_t flags) = 0;
    // Blocks until the next refresh tick of the desktop mode's rate.
    virtual K_HRESULT WaitForVerticalBlank(uint32_t flags, K_HANDLE event) = 0;

protected:
    ~K_IDirectDraw7() = default;
};
// The class id goes to K_CoCreateInstance as clsid and the interface id below as iid; the first
// picks the factory, the second the interface it is asked for.
extern const K_GUID K_CLSID_DirectDraw7;
extern const K_GUID K_IID_IDirectDraw7;

// ---------------------------------------------------------------- entry points
using K_PFN_Direct3DCreate9 = K_IDirect3D9* (*)(uint32_t sdkVersion);
using K_PFN_Direct3DCreate9Ex = K_HRESULT (*)(uint32_t sdkVersion, K_IDirect3D9Ex** d3d);

// Null (Create9) or K_D3DERR_NOTAVAILABLE (Create9Ex) for another SDK version.
K_IDirect3D9* K_Direct3DCreate9(uint32_t sdkVersion);
// Hands the object out through d3d and returns the reason for a failure, where K_Direct3DCreate9
// can just return null.
K_HRESULT K_Direct3DCreate9Ex(uint32_t sdkVersion, K_IDirect3D9Ex** d3d);

// Registers the built-in module "d3d9.dll" (exports "Direct3DCreate9" and
// "Direct3DCreate9Ex") and the DirectDraw class. Safe to call again.
void K_RegisterD3D9Objects();

// ---------------------------------------------------------------- presentation and display
// Called by Present with the frame as X8R8G8B8 rows; installed by the window stand-in.
using K_PresentHook = void (*)(void* window, const uint32_t* argb, int width, int height, int pitchPixels);
// The hook's pitch counts pixels, unlike the byte pitch of K_D3DLOCKED_RECT: row y starts at argb
// + y * pitchPixels. The hook has no context argument, so what it needs beyond the window must be
// reachable by other means.
void K_SetPresentHook(K_PresentHook hook);

// The last frame a device presented, as X8R8G8B8 (alpha forced to 0xFF).
// A null device reads the last frame presented by any device. Returns false
// when nothing has been presented.
bool K_D3D9ReadFrontBuffer(K_IDirect3DDevice9* device, K_Buffer<uint32_t>* pixels, int* width, int* height);

// The frame the device last presented, as X8R8G8B8 rows (alpha 0xFF), read
// through the Direct3D 9 interface (GetFrontBufferData into a system-memory
// surface of the back buffer's size), so it works on every device. false for
// a null device or a failed read.
bool K_ReadFrontBuffer(K_IDirect3DDevice9* device, K_Buffer<uint32_t>* pixels, int* width, int* height);

// The two reads into a vector, for tests and tools (which may use the
// standard containers); the library's code uses them only for its test
// controls.
template <bool (*Read)(K_IDirect3DDevice9*, K_Buffer<uint32_t>*, int*, int*)>
bool K_ReadFrameInto(K_IDirect3DDevice9* device, std::vector<uint32_t>* pixels, int* width, int* height) {
    // The frame is read into a buffer of its own first, so *pixels keeps its old contents when the
    // read fails. A null pixels is caught before Read runs.
    K_Buffer<uint32_t> frame;
    if (pixels == nullptr || !Read(device, &frame, width, height)) return false;
    // Replaces the vector's former contents and size.
    pixels->assign(frame.begin(), frame.end());
    return true;
}
// An overload of the K_Buffer version. Naming the function as a template argument picks that
// version by the type of Read, so this does not call itself.
inline bool K_D3D9ReadFrontBuffer(K_IDirect3DDevice9* device, std::vector<uint32_t>* pixels, int* width, int* height) {
    return K_ReadFrameInto<K_D3D9ReadFrontBuffer>(device, pixels, width, height);
}
// A bare nullptr for pixels would fit both overloads and not compile; give it a type.
inline bool K_ReadFrontBuffer(K_IDirect3DDevice9* device, std::vector<uint32_t>* pixels, int* width, int* height) {
    return K_ReadFrameInto<K_ReadFrontBuffer>(device, pixels, width, height);
}

// ---------------------------------------------------------------- devices
// What a device lets tests steer, so that the tests of the graphics, font,
// model and whole-library code run against whichever device draws. An entry
// is null where the device cannot do it; a test that needs it skips.
struct K_D3D9TestControls {
    // Back to the defaults: every format supported, the device's own maximum
    // texture size and caps, device creation succeeding, no shaders, the
    // default desktop and modes. Devices already lost stay lost.
    void (*reset)();
    // CheckDeviceFormat reports K_D3DERR_NOTAVAILABLE for the format and
    // resource creation in it fails.
    void (*setFormatSupported)(K_D3DFORMAT format, bool supported);
    // The caps' maximum texture width and height (0 is reported as 0).
    void (*setMaxTextureSize)(uint32_t width, uint32_t height);
    // Textures must be square (TextureCaps SQUAREONLY) when on.
    void (*setSquareOnlyTextures)(bool on);
    // PrimitiveMiscCaps BLENDOP and TSSARGTEMP reported or withheld.
    void (*setMiscCaps)(bool blendOp, bool tssArgTemp);
    // CreateDevice and CreateDeviceEx fail with K_D3DERR_NOTAVAILABLE when on.
    void (*setCreateDeviceFails)(bool fail);
    // The device (null: every device existing now) becomes lost: Present and
    // TestCooperativeLevel report K_D3DERR_DEVICELOST until it is released.
    void (*loseDevice)(K_IDirect3DDevice9* device);
    // Number of device objects alive (for leak checks).
    int (*liveObjectCount)();
    // When on, the caps report vertex and pixel shader version 2.0 and
    // CreateVertexShader / CreatePixelShader accept any token stream.
    void (*setShadersAccepted)(bool on);
    // Shader objects created since the program started.
    int (*shaderCreateCount)();
    // The adapter's desktop mode and its list of display modes.
    void (*setDesktopMode)(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t refreshHz);
    void (*setModes)(const K_D3DDISPLAYMODE* modes, int count);
    // The whole picture the device last presented to the window, at the size
    // it was presented (a scaled window gets more pixels than the back
    // buffer holds), as X8R8G8B8 rows; false when nothing was presented.
    bool (*readPresentedFrame)(K_IDirect3DDevice9* device, std::vector<uint32_t>* pixels, int* width, int* height);
    // The swap interval of the device's last Present: 0 shown at once, 1 at
    // the next vertical blank, -1 before the first.
    int (*swapInterval)(K_IDirect3DDevice9* device);
};

// A Direct3D 9 device the graphics module can draw with. Its registration
// makes it the built-in module "d3d9.dll" (exporting "Direct3DCreate9" and
// "Direct3DCreate9Ex") and the DirectDraw class, which the graphics module
// then loads by name; presented frames go to the hook it is given.
struct K_D3D9Device {
    // The entries of this structure are used in order: pick a device by name, prepare it, register
    // its objects, and then load "d3d9.dll", which is served by whichever device registered it.
    const char* name;  // picked by the KRLIB_DEVICE environment variable
    void (*registerObjects)();
    void (*setPresentHook)(K_PresentHook hook);
    // The table can thus be used without a check, but test each entry for null before calling it.
    const K_D3D9TestControls* testControls;  // never null; its entries may be
    // Readies the device before the main window is made: 0 when it can
    // draw on this host (with hardwareOnly, only on a hardware renderer),
    // -1 when not. Null for a device that always can.
    int (*prepare)(bool hardwareOnly);
};
// The software device of this folder ("soft"); it offers every test control.
extern const K_D3D9Device K_SoftD3D9Device;

// ---------------------------------------------------------------- drawing threads
// Threads the software device draws with (1 to 16, more taken as 16; 0 goes
// back to the default: KRLIB_RENDER_THREADS when set, else the processor
// count, at most 16). Devices take a new count at their next draw; the
// pictures are the same for every count.
void K_D3D9SetRenderThreadCount(int threads);
int K_D3D9RenderThreadCount();

// ---------------------------------------------------------------- software device internals
// Controls of the software device's own pipeline, for its tests (the
// controls every device may offer are in K_SoftD3D9Device.testControls).
// Rows per band of the threaded pixel stage (0: the default); while set,
// every draw is split into bands however few pixels it covers.
void K_D3D9SetRenderBandRows(int rows);
// Off: every triangle is filled by the generic pixel stage, the reference
// the paths specialised for common states are tested against. On by default
// and after a reset.
void K_D3D9SetSpecialisedPixelPaths(bool on);
// On: every vertex the four-vertex path shades is shaded again by the
// one-vertex stage, the reference it is tested against, and the two records
// compared word by word (the picture is the four-vertex path's). Off by
// default and after a reset.
void K_D3D9SetVertexPathCheck(bool on);
// Vertices checked and vertices whose records differed since the last call.
struct K_D3D9VertexPathCounts {
    // differing means something just together with checked: 0 and 0 says that no vertex was
    // compared, for instance because the check was off, and not that the two paths agree.
    int64_t checked, differing;
};
// Reading starts a new count. To measure one draw, call this once to drop earlier numbers, draw,
// and call it again.
K_D3D9VertexPathCounts K_D3D9TakeVertexPathCounts();
