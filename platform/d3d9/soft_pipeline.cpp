// The fixed-function pipeline of the software device: vertex fetch,
// transform and lighting, clipping, rasterisation and the pixel stages.
//
// Rules kept: pixel centres at integer coordinates, top-left fill rule with
// 8 bits of sub-pixel precision, perspective-correct interpolation, depth
// 0..1, clockwise front faces. Colour arithmetic is 8-bit integer so that
// results are exact and repeatable.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/d3d9/soft_internal.h"
#include "platform/d3d9/soft_simd.h"

namespace kd3d {

namespace {

constexpr int kMaxStages = 8;
constexpr int kMaxAttr = 8 + 3 * kMaxStages;  // diffuse, specular, u v w per textured stage
// Vertex record: clip x y z w, outcode, screen x y z 1/w, attributes, attributes / w.
constexpr int kClip = 0, kCode = 4, kScreen = 5;

// For the per-pixel helpers of the fill loops, where a call costs more than the work.
#define KD3D_INLINE inline __attribute__((always_inline))

inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline int ToByte(float v) {
    int i = static_cast<int>(v * 255.0f + 0.5f);
    return i < 0 ? 0 : (i > 255 ? 255 : i);
}
// Exact round(a * b / 255) for a, b in 0..255.
inline int Mul8(int a, int b) {
    int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}
// Exact round(t / 255) for t >= 0.
inline int Div255(int t) { return (t + 127) / 255; }
inline int Sat(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline float AsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct Mat {
    float m[4][4];
};
Mat FromD3D(const K_D3DMATRIX& d) {
    Mat r;
    std::memcpy(r.m, d.m, sizeof(r.m));
    return r;
}
Mat Mul(const Mat& a, const Mat& b) {
    Mat r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
    return r;
}

struct V3 {
    float x, y, z;
};
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 Normalize(V3 a) {
    float l = std::sqrt(Dot(a, a));
    return l > 0.0f ? V3{a.x / l, a.y / l, a.z / l} : a;
}
inline V3 PointTimes(V3 p, const Mat& m) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0] + m.m[3][0],
            p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1] + m.m[3][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2] + m.m[3][2]};
}
inline V3 VectorTimes(V3 p, const Mat& m) {
    return {p.x * m.m[0][0] + p.y * m.m[1][0] + p.z * m.m[2][0], p.x * m.m[0][1] + p.y * m.m[1][1] + p.z * m.m[2][1],
            p.x * m.m[0][2] + p.y * m.m[1][2] + p.z * m.m[2][2]};
}

// Inverse transpose of the upper 3x3, for normals (row vectors: n * result).
Mat NormalMatrix(const Mat& a) {
    float c00 = a.m[1][1] * a.m[2][2] - a.m[1][2] * a.m[2][1];
    float c01 = a.m[1][2] * a.m[2][0] - a.m[1][0] * a.m[2][2];
    float c02 = a.m[1][0] * a.m[2][1] - a.m[1][1] * a.m[2][0];
    float c10 = a.m[0][2] * a.m[2][1] - a.m[0][1] * a.m[2][2];
    float c11 = a.m[0][0] * a.m[2][2] - a.m[0][2] * a.m[2][0];
    float c12 = a.m[0][1] * a.m[2][0] - a.m[0][0] * a.m[2][1];
    float c20 = a.m[0][1] * a.m[1][2] - a.m[0][2] * a.m[1][1];
    float c21 = a.m[0][2] * a.m[1][0] - a.m[0][0] * a.m[1][2];
    float c22 = a.m[0][0] * a.m[1][1] - a.m[0][1] * a.m[1][0];
    float det = a.m[0][0] * c00 + a.m[0][1] * c01 + a.m[0][2] * c02;
    float inv = det != 0.0f ? 1.0f / det : 0.0f;
    // Cofactor matrix / det is the inverse transpose.
    Mat r{};
    r.m[0][0] = c00 * inv;
    r.m[0][1] = c01 * inv;
    r.m[0][2] = c02 * inv;
    r.m[1][0] = c10 * inv;
    r.m[1][1] = c11 * inv;
    r.m[1][2] = c12 * inv;
    r.m[2][0] = c20 * inv;
    r.m[2][1] = c21 * inv;
    r.m[2][2] = c22 * inv;
    r.m[3][3] = 1.0f;
    return r;
}

// ---------------------------------------------------------------- vertex fetch
void ReadFloats(const uint8_t* p, int type, float out[4]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[3] = 1.0f;
    switch (type) {
    case K_D3DDECLTYPE_FLOAT1: std::memcpy(out, p, 4); break;
    case K_D3DDECLTYPE_FLOAT2: std::memcpy(out, p, 8); break;
    case K_D3DDECLTYPE_FLOAT3: std::memcpy(out, p, 12); break;
    case K_D3DDECLTYPE_FLOAT4: std::memcpy(out, p, 16); break;
    case K_D3DDECLTYPE_D3DCOLOR: {
        uint32_t c;
        std::memcpy(&c, p, 4);
        out[0] = ((c >> 16) & 0xFF) / 255.0f;
        out[1] = ((c >> 8) & 0xFF) / 255.0f;
        out[2] = (c & 0xFF) / 255.0f;
        out[3] = (c >> 24) / 255.0f;
        break;
    }
    case K_D3DDECLTYPE_UBYTE4:
        for (int i = 0; i < 4; ++i) out[i] = p[i];
        break;
    case K_D3DDECLTYPE_UBYTE4N:
        for (int i = 0; i < 4; ++i) out[i] = p[i] / 255.0f;
        break;
    case K_D3DDECLTYPE_SHORT2:
    case K_D3DDECLTYPE_SHORT4:
        for (int i = 0; i < (type == K_D3DDECLTYPE_SHORT2 ? 2 : 4); ++i) {
            int16_t s;
            std::memcpy(&s, p + 2 * i, 2);
            out[i] = s;
        }
        break;
    default: break;
    }
}

// ---------------------------------------------------------------- sampling
struct SamplerLevel {
    const uint32_t* px;
    int w, h, d;
    int pitch, slice;
    uint32_t orMask;
    int wrapMaskU, wrapMaskV;  // size - 1 for power-of-two sizes under WRAP, else -1
    // For the four-pixel paths: the size as floats, and whether every texel
    // address is (y & wrapMaskV, clamped) * pitch + (x & wrapMaskU, clamped)
    // with pitch and rows below 2^16 (each axis wrapped by a mask or clamped).
    float fw, fh;
    bool direct;
};

struct Sampler {
    int levelCount = 0;
    SamplerLevel lv[16];
    bool volume = false;
    uint32_t addrU = 1, addrV = 1, addrW = 1;
    uint32_t border = 0;
    bool magLinear = false, minLinear = false;
    uint32_t mip = 0;
    float lodBias = 0.0f;
    int baseLevel = 0;
    bool needLod = false;
};

// Maps a texel index into range; false for the border colour.
inline bool Address(int& i, int size, uint32_t mode) {
    if (i >= 0 && i < size) return true;
    switch (mode) {
    case K_D3DTADDRESS_WRAP:
        i %= size;
        if (i < 0) i += size;
        return true;
    case K_D3DTADDRESS_MIRROR: {
        int p = 2 * size;
        int j = i % p;
        if (j < 0) j += p;
        i = j < size ? j : p - 1 - j;
        return true;
    }
    case K_D3DTADDRESS_BORDER: return false;
    case K_D3DTADDRESS_MIRRORONCE:
        if (i < 0) i = -i - 1;
        if (i >= size) i = size - 1;
        return true;
    default:  // clamp
        i = i < 0 ? 0 : size - 1;
        return true;
    }
}

KD3D_INLINE uint32_t Texel(const SamplerLevel& L, const Sampler& S, int x, int y, int z) {
    if (L.wrapMaskU >= 0) x &= L.wrapMaskU;
    if (L.wrapMaskV >= 0) y &= L.wrapMaskV;
    if (!Address(x, L.w, S.addrU) || !Address(y, L.h, S.addrV)) return S.border;
    if (S.volume && !Address(z, L.d, S.addrW)) return S.border;
    return L.px[static_cast<size_t>(z) * L.slice + static_cast<size_t>(y) * L.pitch + x] | L.orMask;
}

// Channels 0 and 2 (or 1 and 3) of a texel spread to the two 32-bit halves
// of a word, so that two channels take the same integer steps at once.
inline uint64_t SpreadEven(uint32_t c) { return (c & 0xFFu) | (static_cast<uint64_t>(c & 0xFF0000u) << 16); }
inline uint64_t SpreadOdd(uint32_t c) { return ((c >> 8) & 0xFFu) | (static_cast<uint64_t>(c & 0xFF000000u) << 8); }
// The low byte of each half of two spread words, back in texel order.
inline uint32_t Gather(uint64_t even, uint64_t odd) {
    return static_cast<uint32_t>((even & 0xFF) | ((odd & 0xFF) << 8) | (((even >> 32) & 0xFF) << 16) |
                                 (((odd >> 32) & 0xFF) << 24));
}

// Per channel (a * (256 - w) + b * w + 128) >> 8.
KD3D_INLINE uint32_t Lerp32(uint32_t a, uint32_t b, int w) {
    const uint64_t wa = static_cast<uint64_t>(256 - w), wb = static_cast<uint64_t>(w);
    uint64_t even = (SpreadEven(a) * wa + SpreadEven(b) * wb + 0x0000008000000080ull) >> 8;
    uint64_t odd = (SpreadOdd(a) * wa + SpreadOdd(b) * wb + 0x0000008000000080ull) >> 8;
    return Gather(even, odd);
}

// Per channel, top = c00 (256 - wu) + c10 wu, bottom likewise, then
// (top (256 - wv) + bottom wv + 32768) >> 16.
KD3D_INLINE uint32_t Bilerp(uint32_t c00, uint32_t c10, uint32_t c01, uint32_t c11, int wu, int wv) {
    const uint64_t u0 = static_cast<uint64_t>(256 - wu), u1 = static_cast<uint64_t>(wu);
    const uint64_t v0 = static_cast<uint64_t>(256 - wv), v1 = static_cast<uint64_t>(wv);
    auto lanes = [&](uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
        return ((a * u0 + b * u1) * v0 + (c * u0 + d * u1) * v1 + 0x0000800000008000ull) >> 16;
    };
    return Gather(lanes(SpreadEven(c00), SpreadEven(c10), SpreadEven(c01), SpreadEven(c11)),
                  lanes(SpreadOdd(c00), SpreadOdd(c10), SpreadOdd(c01), SpreadOdd(c11)));
}

// One level sampled, point or bilinear, of a 2D or volume texture.
template <bool kLinear, bool kVolume>
KD3D_INLINE uint32_t SampleLevelAs(const Sampler& S, int level, float u, float v, float w) {
    const SamplerLevel& L = S.lv[level];
    if (!kLinear) {
        int x = static_cast<int>(std::floor(u * L.w));
        int y = static_cast<int>(std::floor(v * L.h));
        int z = kVolume ? static_cast<int>(std::floor(w * L.d)) : 0;
        return Texel(L, S, x, y, z);
    }
    float fu = u * L.w - 0.5f, fv = v * L.h - 0.5f;
    float flu = std::floor(fu), flv = std::floor(fv);
    int x0 = static_cast<int>(flu), y0 = static_cast<int>(flv);
    int wu = static_cast<int>((fu - flu) * 256.0f), wv = static_cast<int>((fv - flv) * 256.0f);
    int z0 = 0, wz = 0;
    if (kVolume) {
        float fw = w * L.d - 0.5f, flw = std::floor(fw);
        z0 = static_cast<int>(flw);
        wz = static_cast<int>((fw - flw) * 256.0f);
    }
    uint32_t c00, c10, c01, c11;
    if (!kVolume && L.wrapMaskU >= 0 && L.wrapMaskV >= 0) {
        // Wrapped power-of-two sizes: every texel is inside.
        const uint32_t* r0 = L.px + static_cast<size_t>(y0 & L.wrapMaskV) * L.pitch;
        const uint32_t* r1 = L.px + static_cast<size_t>((y0 + 1) & L.wrapMaskV) * L.pitch;
        int xa = x0 & L.wrapMaskU, xb = (x0 + 1) & L.wrapMaskU;
        c00 = r0[xa] | L.orMask;
        c10 = r0[xb] | L.orMask;
        c01 = r1[xa] | L.orMask;
        c11 = r1[xb] | L.orMask;
    } else {
        c00 = Texel(L, S, x0, y0, z0);
        c10 = Texel(L, S, x0 + 1, y0, z0);
        c01 = Texel(L, S, x0, y0 + 1, z0);
        c11 = Texel(L, S, x0 + 1, y0 + 1, z0);
    }
    uint32_t r = Bilerp(c00, c10, c01, c11, wu, wv);
    if (kVolume && wz) {
        uint32_t r2 = Bilerp(Texel(L, S, x0, y0, z0 + 1), Texel(L, S, x0 + 1, y0, z0 + 1),
                             Texel(L, S, x0, y0 + 1, z0 + 1), Texel(L, S, x0 + 1, y0 + 1, z0 + 1), wu, wv);
        r = Lerp32(r, r2, wz);
    }
    return r;
}

uint32_t SampleLevel(const Sampler& S, int level, bool linear, float u, float v, float w) {
    if (S.volume)
        return linear ? SampleLevelAs<true, true>(S, level, u, v, w) : SampleLevelAs<false, true>(S, level, u, v, w);
    return linear ? SampleLevelAs<true, false>(S, level, u, v, w) : SampleLevelAs<false, false>(S, level, u, v, w);
}

// The levels a sample reads: level a, or a blended with level b by weight
// (0..255, b = -1 for none), point or bilinear.
struct LevelPick {
    int a, b, weight;
    bool linear;
};

// lod: log2 of texels per pixel at level 0 (ignored without needLod).
KD3D_INLINE LevelPick PickLevels(const Sampler& S, float lod) {
    if (!S.needLod) return {S.baseLevel, -1, 0, S.magLinear};
    lod += S.lodBias;
    if (lod <= 0.0f) return {S.baseLevel, -1, 0, S.magLinear};
    if (!(lod < 64.0f)) lod = 64.0f;  // past the last level of any texture (also NaN and infinity)
    int last = S.levelCount - 1;
    if (S.mip == K_D3DTEXF_NONE || last == S.baseLevel) return {S.baseLevel, -1, 0, S.minLinear};
    if (S.mip == K_D3DTEXF_POINT)
        return {std::min(last, S.baseLevel + static_cast<int>(lod + 0.5f)), -1, 0, S.minLinear};
    int whole = static_cast<int>(lod);  // lod > 0: truncation is the floor
    int a = S.baseLevel + whole;
    if (a >= last) return {last, -1, 0, S.minLinear};
    return {a, a + 1, static_cast<int>((lod - static_cast<float>(whole)) * 256.0f), S.minLinear};
}

KD3D_INLINE uint32_t Sample(const Sampler& S, float u, float v, float w, float lod) {
    LevelPick p = PickLevels(S, lod);
    uint32_t c = SampleLevel(S, p.a, p.linear, u, v, w);
    return p.b < 0 ? c : Lerp32(c, SampleLevel(S, p.b, p.linear, u, v, w), p.weight);
}

// ---------------------------------------------------------------- draw state
struct Col {
    int r, g, b, a;
};
inline Col FromArgb(uint32_t c) {
    return {static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF),
            static_cast<int>(c >> 24)};
}
inline uint32_t ToArgb(const Col& c) {
    return (static_cast<uint32_t>(c.a) << 24) | (static_cast<uint32_t>(c.r) << 16) | (static_cast<uint32_t>(c.g) << 8) |
           static_cast<uint32_t>(c.b);
}

struct Stage {
    uint32_t colorOp, alphaOp;
    uint32_t colorArg[3], alphaArg[3];  // arg0, arg1, arg2
    uint32_t result;
    uint32_t constant;
    int sampler;  // index into samplers, -1 when the stage samples nothing
    int coordAttr;
    int colorUse, alphaUse;  // arguments the operations read (bit k: arg k)
};

struct DrawState;
struct RasterPass;
struct TriangleSetup;
// Fills a set-up triangle: the generic pixel stage or a path specialised
// for the draw's states.
using FillFunction = void (*)(const DrawState& ds, const RasterPass& pass, const TriangleSetup& t);
// Where the colour or alpha of a single-stage draw comes from.
enum class Source : uint8_t { Diffuse, Texture, Modulate };

struct DrawState {
    FillFunction filler = nullptr;
    Source fastColour = Source::Diffuse, fastAlpha = Source::Diffuse;  // for the specialised paths
    Image* rt = nullptr;
    const FormatInfo* rtInfo = nullptr;
    bool rtArgb = false, rtXrgb = false;
    float* depth = nullptr;
    int depthPitch = 0;
    bool zTest = false, zWrite = false;
    uint32_t zFunc = K_D3DCMP_LESSEQUAL;
    int clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;
    bool alphaTest = false;
    uint32_t alphaFunc = K_D3DCMP_ALWAYS;
    int alphaRef = 0;
    bool blend = false;
    uint32_t srcBlend = 0, dstBlend = 0, blendOp = 0;
    uint32_t srcBlendA = 0, dstBlendA = 0, blendOpA = 0;
    Col blendFactor{};
    uint32_t writeMask = 0xF;
    bool specularAdd = false;
    Col tfactor{};
    int stageCount = 0;
    Stage stages[kMaxStages];
    int samplerCount = 0;
    Sampler samplers[kMaxStages];
    bool flat = false;
    int attrCount = 8;
    float depthBias = 0.0f, slopeBias = 0.0f;
    uint32_t cull = K_D3DCULL_CCW;
    uint32_t fill = K_D3DFILL_SOLID;
    bool lastPixel = true;
    float vpX = 0, vpY = 0, vpHalfW = 1, vpHalfH = 1, vpMinZ = 0, vpScaleZ = 1;
    float guard = 1.0f;
};

// What one rasterising pass may touch (a part of the draw's clip rectangle)
// and the colours of flat shading for the primitive in hand.
struct RasterPass {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Col flatDiffuse{}, flatSpecular{};
};

inline bool Compare(uint32_t func, float a, float b) {
    switch (func) {
    case K_D3DCMP_NEVER: return false;
    case K_D3DCMP_LESS: return a < b;
    case K_D3DCMP_EQUAL: return a == b;
    case K_D3DCMP_LESSEQUAL: return a <= b;
    case K_D3DCMP_GREATER: return a > b;
    case K_D3DCMP_NOTEQUAL: return a != b;
    case K_D3DCMP_GREATEREQUAL: return a >= b;
    default: return true;
    }
}
inline bool CompareInt(uint32_t func, int a, int b) {
    switch (func) {
    case K_D3DCMP_NEVER: return false;
    case K_D3DCMP_LESS: return a < b;
    case K_D3DCMP_EQUAL: return a == b;
    case K_D3DCMP_LESSEQUAL: return a <= b;
    case K_D3DCMP_GREATER: return a > b;
    case K_D3DCMP_NOTEQUAL: return a != b;
    case K_D3DCMP_GREATEREQUAL: return a >= b;
    default: return true;
    }
}

struct PixelInputs {
    Col diffuse, specular;
    uint32_t texel[kMaxStages];
};

inline Col Arg(uint32_t sel, const Col& cur, const Col& temp, const PixelInputs& in, const DrawState& ds,
               const Stage& st, int stageIndex) {
    Col c;
    switch (sel & K_D3DTA_SELECTMASK) {
    case K_D3DTA_DIFFUSE: c = in.diffuse; break;
    case K_D3DTA_CURRENT: c = cur; break;
    case K_D3DTA_TEXTURE: c = st.sampler >= 0 ? FromArgb(in.texel[stageIndex]) : Col{255, 255, 255, 255}; break;
    case K_D3DTA_TFACTOR: c = ds.tfactor; break;
    case K_D3DTA_SPECULAR: c = in.specular; break;
    case K_D3DTA_TEMP: c = temp; break;
    case K_D3DTA_CONSTANT: c = FromArgb(st.constant); break;
    default: c = cur; break;
    }
    if (sel & K_D3DTA_COMPLEMENT) c = {255 - c.r, 255 - c.g, 255 - c.b, 255 - c.a};
    if (sel & K_D3DTA_ALPHAREPLICATE) c.r = c.g = c.b = c.a;
    return c;
}

// One channel of a stage operation. f is the blend alpha of the BLEND* ops.
inline int Op(uint32_t op, int a0, int a1, int a2, int f) {
    switch (op) {
    case K_D3DTOP_SELECTARG1: return a1;
    case K_D3DTOP_SELECTARG2: return a2;
    case K_D3DTOP_MODULATE: return Mul8(a1, a2);
    case K_D3DTOP_MODULATE2X: return Sat(Mul8(a1, a2) * 2);
    case K_D3DTOP_MODULATE4X: return Sat(Mul8(a1, a2) * 4);
    case K_D3DTOP_ADD: return Sat(a1 + a2);
    case K_D3DTOP_ADDSIGNED: return Sat(a1 + a2 - 128);
    case K_D3DTOP_ADDSIGNED2X: return Sat((a1 + a2 - 128) * 2);
    case K_D3DTOP_SUBTRACT: return Sat(a1 - a2);
    case K_D3DTOP_ADDSMOOTH: return Sat(a1 + a2 - Mul8(a1, a2));
    case K_D3DTOP_BLENDDIFFUSEALPHA:
    case K_D3DTOP_BLENDTEXTUREALPHA:
    case K_D3DTOP_BLENDFACTORALPHA:
    case K_D3DTOP_BLENDCURRENTALPHA: return Div255(a1 * f + a2 * (255 - f));
    case K_D3DTOP_BLENDTEXTUREALPHAPM: return Sat(a1 + Mul8(a2, 255 - f));
    case K_D3DTOP_PREMODULATE: return a1;
    case K_D3DTOP_MULTIPLYADD: return Sat(a0 + Mul8(a1, a2));
    case K_D3DTOP_LERP: return Div255(a1 * a0 + a2 * (255 - a0));
    default: return a1;
    }
}

inline int BlendAlphaFor(uint32_t op, const Col& diffuse, const Col& tex, const Col& tf, const Col& cur) {
    switch (op) {
    case K_D3DTOP_BLENDDIFFUSEALPHA: return diffuse.a;
    case K_D3DTOP_BLENDTEXTUREALPHA:
    case K_D3DTOP_BLENDTEXTUREALPHAPM: return tex.a;
    case K_D3DTOP_BLENDFACTORALPHA: return tf.a;
    case K_D3DTOP_BLENDCURRENTALPHA: return cur.a;
    default: return 0;
    }
}

// Runs the texture stages; returns the colour before fog, specular added.
inline Col RunStages(const DrawState& ds, const PixelInputs& in) {
    Col cur = in.diffuse, temp = {0, 0, 0, 0};
    for (int s = 0; s < ds.stageCount; ++s) {
        const Stage& st = ds.stages[s];
        Col tex = st.sampler >= 0 ? FromArgb(in.texel[s]) : Col{255, 255, 255, 255};
        const Col zero = {0, 0, 0, 0};
        Col c0 = (st.colorUse & 1) ? Arg(st.colorArg[0], cur, temp, in, ds, st, s) : zero;
        Col c1 = (st.colorUse & 2) ? Arg(st.colorArg[1], cur, temp, in, ds, st, s) : zero;
        Col c2 = (st.colorUse & 4) ? Arg(st.colorArg[2], cur, temp, in, ds, st, s) : zero;
        Col out;
        if (st.colorOp == K_D3DTOP_DOTPRODUCT3) {
            int d = ((c1.r - 128) * (c2.r - 128) + (c1.g - 128) * (c2.g - 128) + (c1.b - 128) * (c2.b - 128)) * 4 / 255;
            out.r = out.g = out.b = Sat(d);
        } else {
            int f = BlendAlphaFor(st.colorOp, in.diffuse, tex, ds.tfactor, cur);
            out.r = Op(st.colorOp, c0.r, c1.r, c2.r, f);
            out.g = Op(st.colorOp, c0.g, c1.g, c2.g, f);
            out.b = Op(st.colorOp, c0.b, c1.b, c2.b, f);
        }
        if (st.alphaOp == K_D3DTOP_DISABLE) {
            out.a = cur.a;
        } else if (st.colorOp == K_D3DTOP_DOTPRODUCT3) {
            out.a = out.r;
        } else {
            int a0 = (st.alphaUse & 1) ? Arg(st.alphaArg[0], cur, temp, in, ds, st, s).a : 0;
            int a1 = (st.alphaUse & 2) ? Arg(st.alphaArg[1], cur, temp, in, ds, st, s).a : 0;
            int a2 = (st.alphaUse & 4) ? Arg(st.alphaArg[2], cur, temp, in, ds, st, s).a : 0;
            int f = BlendAlphaFor(st.alphaOp, in.diffuse, tex, ds.tfactor, cur);
            out.a = Op(st.alphaOp, a0, a1, a2, f);
        }
        if ((st.result & K_D3DTA_SELECTMASK) == K_D3DTA_TEMP) temp = out;
        else cur = out;
    }
    if (ds.specularAdd) {
        cur.r = Sat(cur.r + in.specular.r);
        cur.g = Sat(cur.g + in.specular.g);
        cur.b = Sat(cur.b + in.specular.b);
    }
    return cur;
}

inline int Factor(uint32_t f, int src, int dst, int srcA, int dstA, int bf, bool alphaChannel, bool forDest) {
    switch (f) {
    case K_D3DBLEND_ZERO: return 0;
    case K_D3DBLEND_ONE: return 255;
    case K_D3DBLEND_SRCCOLOR: return src;
    case K_D3DBLEND_INVSRCCOLOR: return 255 - src;
    case K_D3DBLEND_SRCALPHA: return srcA;
    case K_D3DBLEND_INVSRCALPHA: return 255 - srcA;
    case K_D3DBLEND_DESTALPHA: return dstA;
    case K_D3DBLEND_INVDESTALPHA: return 255 - dstA;
    case K_D3DBLEND_DESTCOLOR: return dst;
    case K_D3DBLEND_INVDESTCOLOR: return 255 - dst;
    case K_D3DBLEND_SRCALPHASAT: return alphaChannel ? 255 : std::min(srcA, 255 - dstA);
    case K_D3DBLEND_BOTHSRCALPHA: return forDest ? 255 - srcA : srcA;
    case K_D3DBLEND_BOTHINVSRCALPHA: return forDest ? srcA : 255 - srcA;
    case K_D3DBLEND_BLENDFACTOR: return bf;
    case K_D3DBLEND_INVBLENDFACTOR: return 255 - bf;
    default: return 0;
    }
}

inline int BlendChannel(uint32_t op, int s, int sf, int d, int df) {
    switch (op) {
    case K_D3DBLENDOP_SUBTRACT: return Sat(Div255(s * sf - d * df > 0 ? s * sf - d * df : 0));
    case K_D3DBLENDOP_REVSUBTRACT: return Sat(Div255(d * df - s * sf > 0 ? d * df - s * sf : 0));
    case K_D3DBLENDOP_MIN: return std::min(s, d);
    case K_D3DBLENDOP_MAX: return std::max(s, d);
    default: return Sat(Div255(s * sf + d * df));
    }
}

// Depth already tested; shades and writes one pixel. Returns false when discarded.
inline bool WritePixel(const DrawState& ds, int x, int y, const Col& colour) {
    if (ds.alphaTest && !CompareInt(ds.alphaFunc, colour.a, ds.alphaRef)) return false;
    uint8_t* p = ds.rt->Row(y) + x * ds.rtInfo->bytesPerPixel;
    uint32_t out;
    if (ds.blend || ds.writeMask != 0xF) {
        uint32_t dv;
        if (ds.rtArgb) std::memcpy(&dv, p, 4);
        else if (ds.rtXrgb) {
            std::memcpy(&dv, p, 4);
            dv |= 0xFF000000u;
        } else dv = DecodePixel(ds.rtInfo, p);
        Col d = FromArgb(dv);
        Col r = colour;
        if (ds.blend) {
            const Col& s = colour;
            const Col& bf = ds.blendFactor;
            r.r = BlendChannel(ds.blendOp, s.r, Factor(ds.srcBlend, s.r, d.r, s.a, d.a, bf.r, false, false), d.r,
                               Factor(ds.dstBlend, s.r, d.r, s.a, d.a, bf.r, false, true));
            r.g = BlendChannel(ds.blendOp, s.g, Factor(ds.srcBlend, s.g, d.g, s.a, d.a, bf.g, false, false), d.g,
                               Factor(ds.dstBlend, s.g, d.g, s.a, d.a, bf.g, false, true));
            r.b = BlendChannel(ds.blendOp, s.b, Factor(ds.srcBlend, s.b, d.b, s.a, d.a, bf.b, false, false), d.b,
                               Factor(ds.dstBlend, s.b, d.b, s.a, d.a, bf.b, false, true));
            r.a = BlendChannel(ds.blendOpA, s.a, Factor(ds.srcBlendA, s.a, d.a, s.a, d.a, bf.a, true, false), d.a,
                               Factor(ds.dstBlendA, s.a, d.a, s.a, d.a, bf.a, true, true));
        }
        if (!(ds.writeMask & K_D3DCOLORWRITEENABLE_RED)) r.r = d.r;
        if (!(ds.writeMask & K_D3DCOLORWRITEENABLE_GREEN)) r.g = d.g;
        if (!(ds.writeMask & K_D3DCOLORWRITEENABLE_BLUE)) r.b = d.b;
        if (!(ds.writeMask & K_D3DCOLORWRITEENABLE_ALPHA)) r.a = d.a;
        out = ToArgb(r);
    } else {
        out = ToArgb(colour);
    }
    if (ds.rtArgb || ds.rtXrgb) std::memcpy(p, &out, 4);
    else EncodePixel(ds.rtInfo, p, out);
    return true;
}

inline bool DepthPass(const DrawState& ds, int x, int y, float z, float** slot) {
    if (!ds.zTest) return true;
    float* d = ds.depth + static_cast<size_t>(y) * ds.depthPitch + x;
    *slot = d;
    return Compare(ds.zFunc, z, *d);
}

// ---------------------------------------------------------------- rasterising
// Screen vertex: x, y, z, 1/w, then attributes divided by w.
constexpr int kSx = 0, kSy = 1, kSz = 2, kSq = 3, kSa = 4;

inline void FillInputs(const DrawState& ds, const RasterPass& pass, const float* attrW, float w, PixelInputs* in,
                       const float* lods) {
    if (ds.flat) {
        in->diffuse = pass.flatDiffuse;
        in->specular = pass.flatSpecular;
    } else {
        in->diffuse = {ToByte(attrW[0] * w), ToByte(attrW[1] * w), ToByte(attrW[2] * w), ToByte(attrW[3] * w)};
        in->specular = {ToByte(attrW[4] * w), ToByte(attrW[5] * w), ToByte(attrW[6] * w), ToByte(attrW[7] * w)};
    }
    for (int s = 0; s < ds.stageCount; ++s) {
        const Stage& st = ds.stages[s];
        if (st.sampler < 0) continue;
        const float* c = attrW + st.coordAttr;
        in->texel[s] = Sample(ds.samplers[st.sampler], c[0] * w, c[1] * w, c[2] * w, lods ? lods[s] : 0.0f);
    }
}

inline bool NeedsLod(const DrawState& ds) {
    for (int s = 0; s < ds.stageCount; ++s)
        if (ds.stages[s].sampler >= 0 && ds.samplers[ds.stages[s].sampler].needLod) return true;
    return false;
}

void ShadeAt(const DrawState& ds, const RasterPass& pass, int x, int y, float z, const float* attrW, float q) {
    float* dslot = nullptr;
    z = Clamp01(z);
    if (!DepthPass(ds, x, y, z, &dslot)) return;
    PixelInputs in;
    float w = q != 0.0f ? 1.0f / q : 0.0f;
    FillInputs(ds, pass, attrW, w, &in, nullptr);
    Col c = RunStages(ds, in);
    if (WritePixel(ds, x, y, c) && ds.zWrite && dslot) *dslot = z;
}

inline bool Inside(const RasterPass& pass, int x, int y) {
    return x >= pass.x0 && x < pass.x1 && y >= pass.y0 && y < pass.y1;
}

void DrawPoint(const DrawState& ds, const RasterPass& pass, const float* v) {
    int x = static_cast<int>(std::floor(v[kSx] + 0.5f)), y = static_cast<int>(std::floor(v[kSy] + 0.5f));
    if (!Inside(pass, x, y)) return;
    ShadeAt(ds, pass, x, y, v[kSz] + ds.depthBias, v + kSa, v[kSq]);
}

void DrawLine(const DrawState& ds, const RasterPass& pass, const float* a, const float* b, bool lastPixel) {
    float dx = b[kSx] - a[kSx], dy = b[kSy] - a[kSy];
    bool xMajor = std::fabs(dx) >= std::fabs(dy);
    float major0 = xMajor ? a[kSx] : a[kSy], major1 = xMajor ? b[kSx] : b[kSy];
    int p0 = static_cast<int>(std::floor(major0 + 0.5f)), p1 = static_cast<int>(std::floor(major1 + 0.5f));
    int step = p1 >= p0 ? 1 : -1;
    int n = std::abs(p1 - p0) + (lastPixel ? 1 : 0);
    float len = xMajor ? dx : dy;
    float attr[kMaxAttr];
    int na = ds.attrCount;
    for (int i = 0; i < n; ++i) {
        int p = p0 + i * step;
        float t = len != 0.0f ? (p - major0) / len : 0.0f;
        t = Clamp01(t);
        float minorV = xMajor ? a[kSy] + t * dy : a[kSx] + t * dx;
        int m = static_cast<int>(std::floor(minorV + 0.5f));
        int x = xMajor ? p : m, y = xMajor ? m : p;
        if (!Inside(pass, x, y)) continue;
        for (int k = 0; k < na; ++k) attr[k] = a[kSa + k] + t * (b[kSa + k] - a[kSa + k]);
        float q = a[kSq] + t * (b[kSq] - a[kSq]);
        float z = a[kSz] + t * (b[kSz] - a[kSz]) + ds.depthBias;
        ShadeAt(ds, pass, x, y, z, attr, q);
    }
}

inline int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    if ((a % b) != 0 && (a < 0)) --q;
    return q;
}

// A triangle made ready for filling: its edges in 24.8 fixed point with the
// top-left bias, its pixel bounds inside the pass, and the planes of depth,
// 1/w and every attribute / w over the screen.
struct TriangleSetup {
    struct Edge {
        int64_t dx, dy, xa, ya, bias;
    } e[3];
    int bx0, bx1, by0, by1;
    int planes;  // z, q, attributes
    float base[2 + kMaxAttr], ddx[2 + kMaxAttr], ddy[2 + kMaxAttr];
    float bias;
};

// Rounds to the nearest integer, ties to even (lrint without its library call).
inline int64_t RoundToInt(float f) {
#if defined(__x86_64__)
    return _mm_cvtss_si64(_mm_set_ss(f));
#else
    return static_cast<int64_t>(std::lrint(f));
#endif
}

// A triangle's corners snapped to 24.8 fixed point and twice its signed area
// (positive: clockwise on screen, y down); false when a corner lies outside
// any guard band, the triangle has no area or the cull mode drops it.
struct SnappedTriangle {
    int64_t X[3], Y[3];
    int64_t area;
};
// A screen position snapped to 24.8 fixed point; false when it lies outside
// the snapping range (or is not a number).
constexpr float kSnapRange = 1048576.0f;
inline bool SnapPosition(float fx, float fy, int64_t* X, int64_t* Y) {
    if (!(std::fabs(fx) < kSnapRange && std::fabs(fy) < kSnapRange)) return false;
    *X = RoundToInt(fx * 256.0f);
    *Y = RoundToInt(fy * 256.0f);
    return true;
}
// The area of snapped corners; false when there is none or the cull mode drops it.
inline bool KeepsArea(const DrawState& ds, SnappedTriangle* s) {
    s->area = (s->X[1] - s->X[0]) * (s->Y[2] - s->Y[0]) - (s->X[2] - s->X[0]) * (s->Y[1] - s->Y[0]);
    if (s->area == 0) return false;
    if (ds.cull == K_D3DCULL_CCW && s->area < 0) return false;
    if (ds.cull == K_D3DCULL_CW && s->area > 0) return false;
    return true;
}
inline bool SnapTriangle(const DrawState& ds, const float* const v[3], SnappedTriangle* s) {
    for (int i = 0; i < 3; ++i)
        if (!SnapPosition(v[i][kSx], v[i][kSy], &s->X[i], &s->Y[i])) return false;
    return KeepsArea(ds, s);
}

// The pixel centres of a snapped triangle's bounds inside the rectangle
// [x0, x1) x [y0, y1), as inclusive bounds; false when there are none.
inline bool PixelBounds(const SnappedTriangle& s, int x0, int y0, int x1, int y1, int* bx0, int* by0, int* bx1,
                        int* by1) {
    int64_t minX = std::min({s.X[0], s.X[1], s.X[2]}), maxX = std::max({s.X[0], s.X[1], s.X[2]});
    int64_t minY = std::min({s.Y[0], s.Y[1], s.Y[2]}), maxY = std::max({s.Y[0], s.Y[1], s.Y[2]});
    // Whole pixels: floor is an arithmetic shift, ceiling the shift of the negation.
    *bx0 = static_cast<int>(std::max<int64_t>(-(-minX >> 8), x0));
    *bx1 = static_cast<int>(std::min<int64_t>(maxX >> 8, x1 - 1));
    *by0 = static_cast<int>(std::max<int64_t>(-(-minY >> 8), y0));
    *by1 = static_cast<int>(std::min<int64_t>(maxY >> 8, y1 - 1));
    return *bx0 <= *bx1 && *by0 <= *by1;
}

// Puts a snapped triangle's corners in clockwise order (v with them).
inline void OrientClockwise(SnappedTriangle* s, const float* v[3]) {
    if (s->area > 0) return;
    std::swap(v[1], v[2]);
    std::swap(s->X[1], s->X[2]);
    std::swap(s->Y[1], s->Y[2]);
    s->area = -s->area;
}

// The edges of a clockwise triangle, each opposite its corner, with the
// top-left bias: a pixel centre is inside where every edge's
// dx * (y - ya) - dy * (x - xa) + bias is at least 0.
inline void SetUpEdges(const SnappedTriangle& s, TriangleSetup::Edge e[3]) {
    for (int i = 0; i < 3; ++i) {
        int a = (i + 1) % 3, b = (i + 2) % 3;
        e[i].dx = s.X[b] - s.X[a];
        e[i].dy = s.Y[b] - s.Y[a];
        e[i].xa = s.X[a];
        e[i].ya = s.Y[a];
        bool topLeft = e[i].dy < 0 || (e[i].dy == 0 && e[i].dx > 0);
        e[i].bias = topLeft ? 0 : -1;
    }
}

// Whether a clockwise triangle covers one of the pixel centres of
// [bx0, bx1] x [by0, by1], tested one by one: for the bounds of tiny
// triangles, most of which cover no centre at all.
constexpr int kFewPixels = 4;
KD3D_INLINE bool CoversAPixel(const SnappedTriangle& s, int bx0, int by0, int bx1, int by1) {
    TriangleSetup::Edge e[3];
    SetUpEdges(s, e);
    for (int py = by0; py <= by1; ++py)
        for (int px = bx0; px <= bx1; ++px) {
            int64_t sx = static_cast<int64_t>(px) * 256, sy = static_cast<int64_t>(py) * 256;
            int64_t signs = 0;  // inside every edge where no edge value is negative
            for (const TriangleSetup::Edge& edge : e)
                signs |= edge.dx * (sy - edge.ya) - edge.dy * (sx - edge.xa) + edge.bias;
            if (signs >= 0) return true;
        }
    return false;
}

// Snaps, culls and sets up a filled triangle; false when nothing is to fill.
// Wireframe and point fill are drawn here and also report false.
bool SetUpTriangle(const DrawState& ds, const RasterPass& pass, const float* v0, const float* v1, const float* v2,
                   TriangleSetup* t) {
    const float* v[3] = {v0, v1, v2};
    SnappedTriangle snapped;
    if (!SnapTriangle(ds, v, &snapped)) return false;
    if (ds.fill == K_D3DFILL_WIREFRAME) {
        DrawLine(ds, pass, v0, v1, false);
        DrawLine(ds, pass, v1, v2, false);
        DrawLine(ds, pass, v2, v0, false);
        return false;
    }
    if (ds.fill == K_D3DFILL_POINT) {
        DrawPoint(ds, pass, v0);
        DrawPoint(ds, pass, v1);
        DrawPoint(ds, pass, v2);
        return false;
    }
    OrientClockwise(&snapped, v);
    if (!PixelBounds(snapped, pass.x0, pass.y0, pass.x1, pass.y1, &t->bx0, &t->by0, &t->bx1, &t->by1)) return false;
    SetUpEdges(snapped, t->e);

    // Plane equations over the snapped positions.
    const int64_t* X = snapped.X;
    const int64_t* Y = snapped.Y;
    float x0 = X[0] / 256.0f, y0 = Y[0] / 256.0f;
    float x10 = (X[1] - X[0]) / 256.0f, y10 = (Y[1] - Y[0]) / 256.0f;
    float x20 = (X[2] - X[0]) / 256.0f, y20 = (Y[2] - Y[0]) / 256.0f;
    float inv = 1.0f / (x10 * y20 - x20 * y10);
    // The planes are z, q and the attributes, as they follow each other in
    // the screen vertex: one loop the compiler vectorises.
    static_assert(kSq == kSz + 1 && kSa == kSz + 2, "planes in screen vertex order");
    t->planes = 2 + ds.attrCount;
    const float* __restrict p0 = v[0] + kSz;
    const float* __restrict p1 = v[1] + kSz;
    const float* __restrict p2 = v[2] + kSz;
    float* __restrict ddx = t->ddx;
    float* __restrict ddy = t->ddy;
    float* __restrict base = t->base;
    for (int k = 0; k < t->planes; ++k) {
        float f0 = p0[k], f10 = p1[k] - f0, f20 = p2[k] - f0;
        float dx = (f10 * y20 - f20 * y10) * inv, dy = (f20 * x10 - f10 * x20) * inv;
        ddx[k] = dx;
        ddy[k] = dy;
        base[k] = f0 - dx * x0 - dy * y0;  // value at (0, 0)
    }
    t->bias = ds.depthBias;
    if (ds.slopeBias != 0.0f) t->bias += ds.slopeBias * std::max(std::fabs(t->ddx[0]), std::fabs(t->ddy[0]));
    return true;
}

// The pixels inside all three edges, row after row down from the top of the
// bounds. An edge is inside where r - k * px >= 0, r growing by a constant
// from row to row: its limit floor(r / |k|) is walked with the remainder,
// so a triangle costs one division per edge, not three per row.
class RowSpans {
public:
    explicit RowSpans(const TriangleSetup& t) : bx0_(t.bx0), bx1_(t.bx1) {
        int64_t sy = static_cast<int64_t>(t.by0) * 256;
        for (int i = 0; i < 3; ++i) {
            const TriangleSetup::Edge& e = t.e[i];
            Walk& w = walk_[i];
            int64_t r = e.dx * (sy - e.ya) + e.dy * e.xa + e.bias;
            int64_t k = e.dy * 256, step = e.dx * 256;
            w.side = k == 0 ? 0 : (k > 0 ? 1 : -1);
            if (k == 0) {  // a level edge: the row is inside when r >= 0
                w.q = r;
                w.qStep = step;
                continue;
            }
            w.d = k > 0 ? k : -k;
            w.q = FloorDiv(r, w.d);
            w.rem = r - w.q * w.d;
            w.qStep = FloorDiv(step, w.d);
            w.remStep = step - w.qStep * w.d;
        }
    }
    // The span of the next row as [*lo, *hi]; false when the row has none.
    bool Next(int64_t* lo, int64_t* hi) {
        int64_t l = bx0_, h = bx1_;
        bool inside = true;
        for (Walk& w : walk_) {
            if (w.side == 0) {
                inside = inside && w.q >= 0;
                w.q += w.qStep;
                continue;
            }
            // Right edges (k > 0) end the span at floor(r / k), left edges
            // start it at ceil(-r / -k) = -floor(r / -k).
            if (w.side > 0) h = std::min(h, w.q);
            else l = std::max(l, -w.q);
            w.q += w.qStep;
            w.rem += w.remStep;
            const int64_t carry = w.rem >= w.d;  // as arithmetic: a branch here is a coin toss
            w.q += carry;
            w.rem -= w.d & -carry;
        }
        *lo = l;
        *hi = h;
        return inside && l <= h;
    }

private:
    struct Walk {
        int side;
        int64_t q, rem, qStep, remStep, d;
    } walk_[3];
    int64_t bx0_, bx1_;
};

// Level of detail of a sampler at one pixel: log2 of texels per pixel from
// the screen derivatives of the perspective-divided coordinates. u and v are
// the coordinates (divided by w) of attribute coordAttr.
inline float StageLod(const Sampler& S, const TriangleSetup& t, int coordAttr, float u, float vv, float w) {
    int ci = 2 + coordAttr;
    float dudx = (t.ddx[ci] - u * t.ddx[1]) * w, dvdx = (t.ddx[ci + 1] - vv * t.ddx[1]) * w;
    float dudy = (t.ddy[ci] - u * t.ddy[1]) * w, dvdy = (t.ddy[ci + 1] - vv * t.ddy[1]) * w;
    float tw = static_cast<float>(S.lv[0].w), th = static_cast<float>(S.lv[0].h);
    float lx = dudx * dudx * tw * tw + dvdx * dvdx * th * th;
    float ly = dudy * dudy * tw * tw + dvdy * dvdy * th * th;
    float m = std::max(lx, ly);
    return m > 0.0f ? 0.5f * std::log2(m) : -100.0f;
}

void PixelLods(const DrawState& ds, const TriangleSetup& t, const float* attr, float w, float lods[kMaxStages]) {
    for (int s = 0; s < ds.stageCount; ++s) {
        const Stage& st = ds.stages[s];
        if (st.sampler < 0) continue;
        const Sampler& S = ds.samplers[st.sampler];
        if (!S.needLod) continue;
        lods[s] = StageLod(S, t, st.coordAttr, attr[st.coordAttr] * w, attr[st.coordAttr + 1] * w, w);
    }
}

// The pixel stage over a set-up triangle, row by row.
void FillTriangle(const DrawState& ds, const RasterPass& pass, const TriangleSetup& t) {
    bool lod = NeedsLod(ds);
    int na = ds.attrCount;
    float attr[kMaxAttr];
    float lods[kMaxStages];
    RowSpans spans(t);
    for (int py = t.by0; py <= t.by1; ++py) {
        int64_t lo, hi;
        if (!spans.Next(&lo, &hi)) continue;
        float fy = static_cast<float>(py);
        float rowBase[2 + kMaxAttr];
        for (int k = 0; k < t.planes; ++k) rowBase[k] = t.base[k] + t.ddy[k] * fy;
        for (int px = static_cast<int>(lo); px <= static_cast<int>(hi); ++px) {
            float fx = static_cast<float>(px);
            float z = Clamp01(rowBase[0] + t.ddx[0] * fx + t.bias);
            float* dslot = nullptr;
            if (!DepthPass(ds, px, py, z, &dslot)) continue;
            float q = rowBase[1] + t.ddx[1] * fx;
            float w = q != 0.0f ? 1.0f / q : 0.0f;
            for (int k = 0; k < na; ++k) attr[k] = rowBase[2 + k] + t.ddx[2 + k] * fx;
            if (lod) PixelLods(ds, t, attr, w, lods);
            PixelInputs in;
            FillInputs(ds, pass, attr, w, &in, lod ? lods : nullptr);
            Col c = RunStages(ds, in);
            if (WritePixel(ds, px, py, c) && ds.zWrite && dslot) *dslot = z;
        }
    }
}

void DrawTriangle(const DrawState& ds, const RasterPass& pass, const float* v0, const float* v1, const float* v2) {
    TriangleSetup t;
    if (SetUpTriangle(ds, pass, v0, v1, v2, &t)) (ds.filler ? ds.filler : FillTriangle)(ds, pass, t);
}

// ---------------------------------------------------------------- specialised pixel paths
// The common draws (one stage taking the diffuse colour, the texture or
// their product, a texture sampled without mip levels or with them, blending
// off or on, depth on or off) filled four pixels at a time without the
// generic interpreter's per-pixel choices. Each computes exactly what
// FillTriangle computes: the same float operations in the same order for the
// planes, the reciprocal and the level of detail, and integer colour
// arithmetic with the same results (see soft_simd.h).
enum class TexMode { None, Point, Linear, Lod };
// Blending off, the alpha blend (source alpha, inverse source alpha), the
// additive blend (source alpha, one), or any other through WritePixel.
enum class Blending { Off, Alpha, Add, Generic };

using simd::F4;
using simd::I4;
using simd::Quad;

// The level each of four lanes samples, with what its texel addresses need
// (see SamplerLevel); direct when every lane's level is.
struct LevelLanes {
    int level[4];
    F4 w, h;
    bool direct;
    I4 maskU, maskV, lastU, lastV, pitch, orMask;
    const uint32_t* px[4];
};
inline LevelLanes LaneLevels(const Sampler& S, const int level[4]) {
    const SamplerLevel* L[4] = {&S.lv[level[0]], &S.lv[level[1]], &S.lv[level[2]], &S.lv[level[3]]};
    LevelLanes r;
    for (int i = 0; i < 4; ++i) {
        r.level[i] = level[i];
        r.px[i] = L[i]->px;
    }
    r.direct = L[0]->direct && L[1]->direct && L[2]->direct && L[3]->direct;
    if (level[0] == level[1] && level[0] == level[2] && level[0] == level[3]) {
        const SamplerLevel& a = *L[0];
        r.w = _mm_set1_ps(a.fw);
        r.h = _mm_set1_ps(a.fh);
        r.maskU = _mm_set1_epi32(a.wrapMaskU);
        r.maskV = _mm_set1_epi32(a.wrapMaskV);
        r.lastU = _mm_set1_epi32(a.w - 1);
        r.lastV = _mm_set1_epi32(a.h - 1);
        r.pitch = _mm_set1_epi32(a.pitch);
        r.orMask = _mm_set1_epi32(static_cast<int>(a.orMask));
        return r;
    }
    auto lanes = [&](auto field) { return _mm_setr_epi32(field(*L[0]), field(*L[1]), field(*L[2]), field(*L[3])); };
    r.w = _mm_setr_ps(L[0]->fw, L[1]->fw, L[2]->fw, L[3]->fw);
    r.h = _mm_setr_ps(L[0]->fh, L[1]->fh, L[2]->fh, L[3]->fh);
    r.maskU = lanes([](const SamplerLevel& a) { return a.wrapMaskU; });
    r.maskV = lanes([](const SamplerLevel& a) { return a.wrapMaskV; });
    r.lastU = lanes([](const SamplerLevel& a) { return a.w - 1; });
    r.lastV = lanes([](const SamplerLevel& a) { return a.h - 1; });
    r.pitch = lanes([](const SamplerLevel& a) { return a.pitch; });
    r.orMask = lanes([](const SamplerLevel& a) { return static_cast<int>(a.orMask); });
    return r;
}
inline LevelLanes SameLevel(const Sampler& S, int level) {
    const int levels[4] = {level, level, level, level};
    return LaneLevels(S, levels);
}

// Texel column or row indices of direct levels: masked, then clamped to 0..last.
KD3D_INLINE I4 AxisIndex(I4 i, I4 mask, I4 last) {
    i = _mm_and_si128(i, mask);
    i = _mm_andnot_si128(_mm_srai_epi32(i, 31), i);
    return simd::Select(_mm_cmpgt_epi32(i, last), last, i);
}
KD3D_INLINE I4 RowOffsets(const LevelLanes& lv, I4 y) {  // row * pitch, both below 2^16
    const I4 row = AxisIndex(y, lv.maskV, lv.lastV);
    return _mm_add_epi32(_mm_mullo_epi16(row, lv.pitch), _mm_slli_epi32(_mm_mulhi_epu16(row, lv.pitch), 16));
}
KD3D_INLINE I4 Columns(const LevelLanes& lv, I4 x) { return AxisIndex(x, lv.maskU, lv.lastU); }
// The texels at offsets of each lane's direct level.
KD3D_INLINE I4 Gather(const LevelLanes& lv, I4 offset) {
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<I4*>(at), offset);
    const I4 c = _mm_setr_epi32(static_cast<int>(lv.px[0][at[0]]), static_cast<int>(lv.px[1][at[1]]),
                                static_cast<int>(lv.px[2][at[2]]), static_cast<int>(lv.px[3][at[3]]));
    return _mm_or_si128(c, lv.orMask);
}
// The texels at offsets and one to the right of them, in one load each.
KD3D_INLINE void GatherPairs(const LevelLanes& lv, I4 offset, I4* left, I4* right) {
    alignas(16) int32_t at[4];
    _mm_store_si128(reinterpret_cast<I4*>(at), offset);
    auto pair = [&](int i) { return _mm_loadl_epi64(reinterpret_cast<const I4*>(lv.px[i] + at[i])); };
    const F4 a = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(0), pair(1)));
    const F4 b = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(2), pair(3)));
    *left = _mm_or_si128(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), lv.orMask);
    *right = _mm_or_si128(_mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), lv.orMask);
}
// Texel (x, y) of each lane's level, through the addressing modes.
KD3D_INLINE I4 Fetch(const Sampler& S, const LevelLanes& lv, I4 x, I4 y) {
    if (lv.direct) return Gather(lv, _mm_add_epi32(RowOffsets(lv, y), Columns(lv, x)));
    alignas(16) int32_t xs[4], ys[4];
    _mm_store_si128(reinterpret_cast<I4*>(xs), x);
    _mm_store_si128(reinterpret_cast<I4*>(ys), y);
    return _mm_setr_epi32(static_cast<int>(Texel(S.lv[lv.level[0]], S, xs[0], ys[0], 0)),
                          static_cast<int>(Texel(S.lv[lv.level[1]], S, xs[1], ys[1], 0)),
                          static_cast<int>(Texel(S.lv[lv.level[2]], S, xs[2], ys[2], 0)),
                          static_cast<int>(Texel(S.lv[lv.level[3]], S, xs[3], ys[3], 0)));
}

// Four point samples of a 2D texture (SampleLevelAs<false, false> per lane).
KD3D_INLINE I4 SamplePoint4(const Sampler& S, const LevelLanes& lv, F4 u, F4 v) {
    return Fetch(S, lv, simd::FloorToInt(_mm_mul_ps(u, lv.w)), simd::FloorToInt(_mm_mul_ps(v, lv.h)));
}

// Four bilinear samples of a 2D texture (SampleLevelAs<true, false> per
// lane); lanes far outside the texture take the one-pixel road.
KD3D_INLINE I4 SampleLinear4(const Sampler& S, const LevelLanes& lv, F4 u, F4 v) {
    const F4 half = _mm_set1_ps(0.5f), k256 = _mm_set1_ps(256.0f);
    const F4 fu = _mm_sub_ps(_mm_mul_ps(u, lv.w), half), fv = _mm_sub_ps(_mm_mul_ps(v, lv.h), half);
    if ((simd::SmallBits(fu) & simd::SmallBits(fv)) != 0xF) {
        alignas(16) float us[4], vs[4];
        _mm_store_ps(us, u);
        _mm_store_ps(vs, v);
        return _mm_setr_epi32(static_cast<int>(SampleLevelAs<true, false>(S, lv.level[0], us[0], vs[0], 0.0f)),
                              static_cast<int>(SampleLevelAs<true, false>(S, lv.level[1], us[1], vs[1], 0.0f)),
                              static_cast<int>(SampleLevelAs<true, false>(S, lv.level[2], us[2], vs[2], 0.0f)),
                              static_cast<int>(SampleLevelAs<true, false>(S, lv.level[3], us[3], vs[3], 0.0f)));
    }
    const I4 x0 = simd::FloorToInt(fu), y0 = simd::FloorToInt(fv);
    const I4 wu = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(fu, _mm_cvtepi32_ps(x0)), k256));
    const I4 wv = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(fv, _mm_cvtepi32_ps(y0)), k256));
    const I4 one = _mm_set1_epi32(1), x1 = _mm_add_epi32(x0, one), y1 = _mm_add_epi32(y0, one);
    if (lv.direct) {
        const I4 r0 = RowOffsets(lv, y0), r1 = RowOffsets(lv, y1), xa = Columns(lv, x0), xb = Columns(lv, x1);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_add_epi32(xa, one), xb)) == 0xFFFF) {  // no lane at a seam or edge
            I4 c00, c10, c01, c11;
            GatherPairs(lv, _mm_add_epi32(r0, xa), &c00, &c10);
            GatherPairs(lv, _mm_add_epi32(r1, xa), &c01, &c11);
            return simd::Bilerp(c00, c10, c01, c11, wu, wv);
        }
        return simd::Bilerp(Gather(lv, _mm_add_epi32(r0, xa)), Gather(lv, _mm_add_epi32(r0, xb)),
                            Gather(lv, _mm_add_epi32(r1, xa)), Gather(lv, _mm_add_epi32(r1, xb)), wu, wv);
    }
    return simd::Bilerp(Fetch(S, lv, x0, y0), Fetch(S, lv, x1, y0), Fetch(S, lv, x0, y1), Fetch(S, lv, x1, y1), wu, wv);
}

KD3D_INLINE I4 SampleLevels4(const Sampler& S, const LevelLanes& lv, bool linear, F4 u, F4 v) {
    return linear ? SampleLinear4(S, lv, u, v) : SamplePoint4(S, lv, u, v);
}

// The lanes of a level every lane samples, made on first use: most groups
// of a triangle sample the same one or two levels.
class LevelCache {
public:
    explicit LevelCache(const Sampler* S) : S_(S) {}
    const LevelLanes& At(int level) {
        if (!(made_ >> level & 1)) {
            lanes_[level] = SameLevel(*S_, level);
            made_ |= 1u << level;
        }
        return lanes_[level];
    }
    // The lanes of four levels: from the cache when they are one level (mixed
    // levels: valid until the next call).
    KD3D_INLINE const LevelLanes& For(I4 levels) {
        const int first = _mm_cvtsi128_si32(levels);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(levels, _mm_set1_epi32(first))) == 0xFFFF) return At(first);
        alignas(16) int32_t l[4];
        _mm_store_si128(reinterpret_cast<I4*>(l), levels);
        mixed_ = LaneLevels(*S_, l);
        return mixed_;
    }

private:
    const Sampler* S_;
    uint32_t made_ = 0;
    LevelLanes lanes_[16], mixed_;
};

// Four samples with their own levels of detail (Sample per lane).
KD3D_INLINE I4 SampleLod4(const Sampler& S, LevelCache& cache, F4 u, F4 v, F4 lods) {
    const int last = S.levelCount - 1;
    const bool mixedFilters = S.magLinear != S.minLinear;
    if (S.mip == K_D3DTEXF_LINEAR && last != S.baseLevel) {
        // PickLevels in vector form: the same float steps per lane.
        const F4 lod = _mm_add_ps(lods, _mm_set1_ps(S.lodBias));
        const I4 magnified = _mm_castps_si128(_mm_cmple_ps(lod, _mm_setzero_ps()));
        const int magnifiedBits = simd::Bits(magnified);
        if (magnifiedBits == 0xF) return SampleLevels4(S, cache.At(S.baseLevel), S.magLinear, u, v);
        if (magnifiedBits == 0 || !mixedFilters) {
            const F4 limit = _mm_set1_ps(64.0f);
            const F4 clamped = simd::Select(_mm_cmplt_ps(lod, limit), lod, limit);
            const I4 whole = _mm_cvttps_epi32(clamped);
            const I4 weight =
                _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(clamped, _mm_cvtepi32_ps(whole)), _mm_set1_ps(256.0f)));
            const I4 lastLevel = _mm_set1_epi32(last);
            I4 a = _mm_add_epi32(_mm_set1_epi32(S.baseLevel), whole);
            const I4 top = _mm_xor_si128(_mm_cmplt_epi32(a, lastLevel), _mm_set1_epi32(-1));
            a = simd::Select(top, lastLevel, simd::Select(magnified, _mm_set1_epi32(S.baseLevel), a));
            const I4 single = _mm_or_si128(top, magnified);
            const bool linear = magnifiedBits ? S.magLinear : S.minLinear;
            const I4 c = SampleLevels4(S, cache.For(a), linear, u, v);
            if (simd::Bits(single) == 0xF) return c;
            // Lanes without a second level blend their level with itself at weight 0.
            const I4 b = simd::Select(single, a, _mm_add_epi32(a, _mm_set1_epi32(1)));
            return simd::LerpArgb(c, SampleLevels4(S, cache.For(b), linear, u, v),
                                  simd::WeightPairs(_mm_andnot_si128(single, weight)));
        }
    }
    alignas(16) float lod[4];
    _mm_store_ps(lod, lods);
    LevelPick p[4];
    for (int i = 0; i < 4; ++i) p[i] = PickLevels(S, lod[i]);
    const bool linear = p[0].linear;
    bool second = false;
    for (const LevelPick& q : p) {
        if (q.linear != linear) {  // magnified and minified lanes filtered differently
            alignas(16) float us[4], vs[4];
            alignas(16) uint32_t c[4];
            _mm_store_ps(us, u);
            _mm_store_ps(vs, v);
            for (int i = 0; i < 4; ++i) c[i] = Sample(S, us[i], vs[i], 0.0f, lod[i]);
            return _mm_load_si128(reinterpret_cast<const I4*>(c));
        }
        second |= q.b >= 0;
    }
    const I4 first = _mm_setr_epi32(p[0].a, p[1].a, p[2].a, p[3].a);
    I4 c = SampleLevels4(S, cache.For(first), linear, u, v);
    if (!second) return c;
    int next[4];
    for (int i = 0; i < 4; ++i) next[i] = p[i].b >= 0 ? p[i].b : p[i].a;
    I4 weight = _mm_setr_epi32(p[0].weight, p[1].weight, p[2].weight, p[3].weight);
    return simd::LerpArgb(c,
                          SampleLevels4(S, cache.For(_mm_loadu_si128(reinterpret_cast<const I4*>(next))), linear, u, v),
                          simd::WeightPairs(weight));
}

// StageLod of four lanes: the derivatives in vector form. The level choice
// (PickLevels) changes only where (lod + bias) * 256 crosses an integer. The
// estimated lod is within 1.3e-5 of log2f's (half of the log2 estimate's
// 1e-5 and of log2f's own error, an ulp), and the sums with the bias round
// apart by at most 8e-6 below lod 64: (lod + bias) * 256 is within 0.006 of
// the value log2f gives. A lane whose estimate lies at least 1/128 from such
// a point chooses what log2f's lod chooses and keeps the estimate, any other
// lane takes log2f.
KD3D_INLINE F4 StageLod4(const Sampler& S, const TriangleSetup& t, int coordAttr, F4 u, F4 v, F4 w) {
    const int ci = 2 + coordAttr;
    auto derivative = [&](float d, F4 c, float dq) {
        return _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(d), _mm_mul_ps(c, _mm_set1_ps(dq))), w);
    };
    const F4 dudx = derivative(t.ddx[ci], u, t.ddx[1]), dvdx = derivative(t.ddx[ci + 1], v, t.ddx[1]);
    const F4 dudy = derivative(t.ddy[ci], u, t.ddy[1]), dvdy = derivative(t.ddy[ci + 1], v, t.ddy[1]);
    const F4 tw = _mm_set1_ps(S.lv[0].fw), th = _mm_set1_ps(S.lv[0].fh);
    auto length = [&](F4 du, F4 dv) {
        return _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(du, du), tw), tw),
                          _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(dv, dv), th), th));
    };
    const F4 m = _mm_max_ps(length(dudy, dvdy), length(dudx, dvdx));  // std::max(lx, ly)
    const F4 estimate = _mm_mul_ps(_mm_set1_ps(0.5f), simd::Log2Estimate(m));
    const F4 steps = _mm_mul_ps(_mm_add_ps(estimate, _mm_set1_ps(S.lodBias)), _mm_set1_ps(256.0f));
    const F4 offset = _mm_and_ps(_mm_sub_ps(steps, _mm_cvtepi32_ps(_mm_cvtps_epi32(steps))),
                                 _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));  // huge steps: past every level
    const F4 settled =
        _mm_and_ps(_mm_cmpge_ps(offset, _mm_set1_ps(1.0f / 128)),
                   _mm_and_ps(_mm_cmpge_ps(m, _mm_set1_ps(FLT_MIN)), _mm_cmple_ps(m, _mm_set1_ps(FLT_MAX))));
    const int exact = ~_mm_movemask_ps(settled) & 0xF;
    if (exact == 0) return estimate;
    alignas(16) float ms[4], lod[4];
    _mm_store_ps(ms, m);
    _mm_store_ps(lod, estimate);
    for (int i = 0; i < 4; ++i)
        if (exact & (1 << i)) lod[i] = ms[i] > 0.0f ? 0.5f * std::log2(ms[i]) : -100.0f;
    return _mm_load_ps(lod);
}

// Pair-form colour of four lanes from one stage source.
inline Quad Pick(Source s, const Quad& diffuse, const Quad& texel) {
    switch (s) {
    case Source::Diffuse: return diffuse;
    case Source::Texture: return texel;
    default: return simd::Mul8(texel, diffuse);
    }
}

// Loads or stores the 32-bit words of the lanes in live (a four-bit mask)
// of a row; the whole group at once when all four are live. A partial group
// picks its addresses without branches (which its changing masks would
// mispredict): a dead lane reads lane 0, always inside the span, whose value
// is never stored, and writes to a local word.
template <class T>
KD3D_INLINE I4 LoadLanes(const T* p, int live) {
    if (live == 0xF) return _mm_loadu_si128(reinterpret_cast<const I4*>(p));
    alignas(16) uint32_t w[4];
    for (int i = 0; i < 4; ++i) std::memcpy(&w[i], p + (live >> i & 1) * i, 4);
    return _mm_load_si128(reinterpret_cast<const I4*>(w));
}
template <class T>
KD3D_INLINE void StoreLanes(T* p, int live, I4 v) {
    if (live == 0xF) return _mm_storeu_si128(reinterpret_cast<I4*>(p), v);
    alignas(16) uint32_t w[4];
    _mm_store_si128(reinterpret_cast<I4*>(w), v);
    T sink;
    for (int i = 0; i < 4; ++i) std::memcpy((live >> i & 1) ? p + i : &sink, &w[i], 4);
}

template <TexMode kTex, Blending kBlend, bool kDepth>
void FillTriangleAs(const DrawState& ds, const RasterPass& pass, const TriangleSetup& t) {
    const Stage& st = ds.stages[0];
    const Sampler* S = kTex != TexMode::None ? &ds.samplers[st.sampler] : nullptr;
    const LevelLanes base = S && kTex != TexMode::Lod ? SameLevel(*S, S->baseLevel) : LevelLanes{};
    LevelCache levels(S);
    const int ca = st.coordAttr;
    const bool gouraud = !ds.flat, specular = ds.specularAdd;
    const bool alphaTest = ds.alphaTest, zWrite = ds.zWrite;
    // The draw's choices as locals: stores to the target could alias the draw state's fields,
    // which would make every group load them again.
    const Source colourSource = ds.fastColour, alphaSource = ds.fastAlpha;
    const uint32_t zFunc = ds.zFunc, alphaFunc = ds.alphaFunc;
    const I4 alphaRef = _mm_set1_epi32(ds.alphaRef);
    const I4 opaque = _mm_set1_epi32(ds.rtXrgb ? 0x00FF0000 : 0);  // an X8R8G8B8 target reads as alpha 255
    const F4 lanes = simd::Lanes0123(), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    auto reciprocal = [&](F4 q) {
        return _mm_and_ps(_mm_div_ps(one, q), _mm_cmpneq_ps(q, zero));
    };  // q != 0 ? 1 / q : 0
    // A plane that does not change over the triangle has the same value at
    // every pixel (up to the sign of a zero, which changes no result): 1/w is
    // then taken once, and so are the colours when they do not change either.
    auto steady = [&](int k) { return t.ddx[k] == 0.0f && t.ddy[k] == 0.0f; };
    const bool steadyW = steady(1);
    const F4 steadyReciprocal = reciprocal(_mm_set1_ps(t.base[1]));
    bool steadyColours = gouraud && steadyW;
    for (int k = 0; k < (specular ? 8 : 4); ++k) steadyColours = steadyColours && steady(2 + k);
    Quad steadyDiffuse = simd::Broadcast(ToArgb(pass.flatDiffuse));
    Quad steadySpecular = simd::Broadcast(ToArgb(pass.flatSpecular));
    if (steadyColours) {
        auto channel = [&](int k) { return _mm_mul_ps(_mm_set1_ps(t.base[2 + k]), steadyReciprocal); };
        steadyDiffuse = simd::QuadFromFloats(channel(0), channel(1), channel(2), channel(3));
        if (specular) steadySpecular = simd::QuadFromFloats(channel(4), channel(5), channel(6), channel(7));
    }
    const bool interpolated = gouraud && !steadyColours;
    F4 dx[2 + kMaxAttr];  // the steps along x of the planes this fill reads
    auto step = [&](int k) { dx[k] = _mm_set1_ps(t.ddx[k]); };
    step(0);
    step(1);
    if (interpolated)
        for (int k = 0; k < (specular ? 8 : 4); ++k) step(2 + k);
    if (kTex != TexMode::None) {
        step(2 + ca);
        step(3 + ca);
    }
    const F4 bias = _mm_set1_ps(t.bias);
    RowSpans spans(t);
    for (int py = t.by0; py <= t.by1; ++py) {
        int64_t lo, hi;
        if (!spans.Next(&lo, &hi)) continue;
        const float fy = static_cast<float>(py);
        auto rowValue = [&](int k) { return _mm_set1_ps(t.base[k] + t.ddy[k] * fy); };
        const F4 zRow = rowValue(0), qRow = rowValue(1);
        F4 colourRow[8], uRow = zero, vRow = zero;
        if (interpolated)
            for (int k = 0; k < (specular ? 8 : 4); ++k) colourRow[k] = rowValue(2 + k);
        if (kTex != TexMode::None) {
            uRow = rowValue(2 + ca);
            vRow = rowValue(3 + ca);
        }
        uint32_t* row = reinterpret_cast<uint32_t*>(ds.rt->Row(py));
        float* depthRow = kDepth ? ds.depth + static_cast<size_t>(py) * ds.depthPitch : nullptr;
        for (int px = static_cast<int>(lo); px <= static_cast<int>(hi); px += 4) {
            int live = hi - px >= 3 ? 0xF : (1 << (hi - px + 1)) - 1;
            const F4 fx = _mm_add_ps(_mm_set1_ps(static_cast<float>(px)), lanes);
            auto at = [&](F4 rowStart, int k) { return _mm_add_ps(rowStart, _mm_mul_ps(dx[k], fx)); };
            F4 z = zero;
            if (kDepth) {
                z = simd::Clamp01(_mm_add_ps(at(zRow, 0), bias));
                F4 stored = _mm_castsi128_ps(LoadLanes(depthRow + px, live));
                live &= simd::Bits(simd::Compare(zFunc, z, stored));
                if (live == 0) continue;
            }
            const F4 w = steadyW ? steadyReciprocal : reciprocal(at(qRow, 1));
            Quad diffuse = steadyDiffuse, spec = steadySpecular;
            if (interpolated) {
                auto channel = [&](int k) { return _mm_mul_ps(at(colourRow[k], 2 + k), w); };
                diffuse = simd::QuadFromFloats(channel(0), channel(1), channel(2), channel(3));
                if (specular) spec = simd::QuadFromFloats(channel(4), channel(5), channel(6), channel(7));
            }
            Quad tex = diffuse;
            if (kTex != TexMode::None) {
                const F4 u = _mm_mul_ps(at(uRow, 2 + ca), w), v = _mm_mul_ps(at(vRow, 3 + ca), w);
                I4 texel;
                if (kTex == TexMode::Point) texel = SamplePoint4(*S, base, u, v);
                else if (kTex == TexMode::Linear) texel = SampleLinear4(*S, base, u, v);
                else {
                    texel = SampleLod4(*S, levels, u, v, StageLod4(*S, t, ca, u, v, w));
                }
                tex = simd::QuadFromArgb(texel);
            }
            Quad c = Pick(colourSource, diffuse, tex);
            if (alphaSource != colourSource) {
                const I4 alphaHalf = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
                c.odd = simd::Select(alphaHalf, Pick(alphaSource, diffuse, tex).odd, c.odd);
            }
            if (specular) c = simd::AddColourSaturated(c, spec);
            if (alphaTest) {
                live &= simd::Bits(simd::Compare(alphaFunc, _mm_srli_epi32(c.odd, 16), alphaRef));
                if (live == 0) continue;
            }
            if (kBlend == Blending::Off) {
                StoreLanes(row + px, live, simd::ArgbFromQuad(c));
            } else if (kBlend == Blending::Alpha || kBlend == Blending::Add) {
                Quad d = simd::QuadFromArgb(LoadLanes(row + px, live));
                d.odd = _mm_or_si128(d.odd, opaque);
                StoreLanes(
                    row + px, live,
                    simd::ArgbFromQuad(kBlend == Blending::Alpha ? simd::BlendAlpha(c, d) : simd::BlendAdd(c, d)));
            } else {
                alignas(16) uint32_t argb[4];
                _mm_store_si128(reinterpret_cast<I4*>(argb), simd::ArgbFromQuad(c));
                for (int i = 0; i < 4; ++i)
                    if ((live & (1 << i)) && !WritePixel(ds, px + i, py, FromArgb(argb[i]))) live &= ~(1 << i);
            }
            if (kDepth && zWrite) StoreLanes(depthRow + px, live, _mm_castps_si128(z));
        }
    }
}

template <TexMode kTex, Blending kBlend>
FillFunction FillFor(bool depth) {
    return depth ? &FillTriangleAs<kTex, kBlend, true> : &FillTriangleAs<kTex, kBlend, false>;
}
template <TexMode kTex>
FillFunction FillFor(Blending blend, bool depth) {
    switch (blend) {
    case Blending::Off: return FillFor<kTex, Blending::Off>(depth);
    case Blending::Alpha: return FillFor<kTex, Blending::Alpha>(depth);
    case Blending::Add: return FillFor<kTex, Blending::Add>(depth);
    default: return FillFor<kTex, Blending::Generic>(depth);
    }
}

// The source a stage-0 argument names, false for any other argument.
bool ArgSource(uint32_t sel, Source* out) {
    switch (sel) {
    case K_D3DTA_DIFFUSE:
    case K_D3DTA_CURRENT: *out = Source::Diffuse; return true;  // stage 0's current colour is the diffuse
    case K_D3DTA_TEXTURE: *out = Source::Texture; return true;
    default: return false;
    }
}
bool OpSource(uint32_t op, const uint32_t args[3], Source* out) {
    Source a, b;
    switch (op) {
    case K_D3DTOP_SELECTARG1: return ArgSource(args[1], out);
    case K_D3DTOP_SELECTARG2: return ArgSource(args[2], out);
    case K_D3DTOP_MODULATE:
        if (!ArgSource(args[1], &a) || !ArgSource(args[2], &b) || a == b) return false;
        *out = Source::Modulate;
        return true;
    default: return false;
    }
}

// The blending a specialised path can do itself, else Generic.
Blending ChooseBlending(const DrawState& ds) {
    if (ds.writeMask != 0xF || !(ds.rtArgb || ds.rtXrgb)) return Blending::Generic;
    if (!ds.blend) return Blending::Off;
    bool sourceAlpha = ds.srcBlend == K_D3DBLEND_SRCALPHA && ds.srcBlendA == K_D3DBLEND_SRCALPHA &&
                       ds.blendOp == K_D3DBLENDOP_ADD && ds.blendOpA == K_D3DBLENDOP_ADD && ds.dstBlend == ds.dstBlendA;
    if (sourceAlpha && ds.dstBlend == K_D3DBLEND_INVSRCALPHA) return Blending::Alpha;
    if (sourceAlpha && ds.dstBlend == K_D3DBLEND_ONE) return Blending::Add;
    return Blending::Generic;
}

std::atomic<bool> g_specialisedPaths{true};

// The specialised fill for the draw's states, or null for the generic one.
FillFunction ChooseFill(DrawState* ds) {
    if (!g_specialisedPaths.load() || ds->stageCount != 1) return nullptr;
    const Stage& st = ds->stages[0];
    if ((st.result & K_D3DTA_SELECTMASK) != K_D3DTA_CURRENT) return nullptr;
    if (!OpSource(st.colorOp, st.colorArg, &ds->fastColour)) return nullptr;
    if (st.alphaOp == K_D3DTOP_DISABLE) ds->fastAlpha = Source::Diffuse;
    else if (!OpSource(st.alphaOp, st.alphaArg, &ds->fastAlpha)) return nullptr;
    bool textured = ds->fastColour != Source::Diffuse || ds->fastAlpha != Source::Diffuse;
    Blending blend = ChooseBlending(*ds);
    if (!textured) return FillFor<TexMode::None>(blend, ds->zTest);
    if (st.sampler < 0) return nullptr;
    const Sampler& S = ds->samplers[st.sampler];
    if (S.volume) return nullptr;
    if (S.needLod) return FillFor<TexMode::Lod>(blend, ds->zTest);
    if (S.magLinear) return FillFor<TexMode::Linear>(blend, ds->zTest);
    return FillFor<TexMode::Point>(blend, ds->zTest);
}

// ---------------------------------------------------------------- primitives
// A primitive ready for the rasteriser: its screen vertices (vertex records,
// or with kClipped the vertices clipping made in its chunk), the colours flat
// shading gives it, the bands of rows it touches and its kind.
enum class PrimitiveKind : uint8_t { Triangle, Line, Point };
constexpr uint32_t kClipped = 0x80000000u;
struct Primitive {
    uint32_t v[3];
    uint32_t flatDiffuse, flatSpecular;
    uint32_t span;   // first band << 16 | last band
    uint16_t chunk;  // the chunk that made it
    PrimitiveKind kind;
    bool lastPixel;  // lines: draw the end pixel
};

// The vertex records of one draw call: clip x y z w, outcode, the screen
// vertex (x y z 1/w, attributes / w), then the attributes themselves.
struct VertexRecords {
    float* base = nullptr;
    int stride = 0;
    int recAttrW = 0, recAttr = 0;  // offsets of the attributes / w and the attributes
    float* At(uint32_t i) const { return base + static_cast<size_t>(i) * stride; }
    const float* Screen(uint32_t i) const { return At(i) + kScreen; }
};

// The primitives of a draw are assembled in chunks, each on one thread: a
// chunk keeps what it made in drawing order, the screen vertices its
// clipping made, and per band of rows how many of its primitives touch it
// (then where the next of them goes in the band's list).
struct Chunk {
    Buffer<Primitive> prims;
    Buffer<float> clipped;
    Buffer<uint32_t> bandSlots;
    int64_t pixels = 0;  // estimate of the pixels its primitives cover
    bool failed = false;
};
constexpr int kMaxChunks = 256;
constexpr uint32_t kMinChunkPrimitives = 1024;

// What assembly reads of a vertex: its outcode and, inside every clip
// plane, its screen position snapped (kNoSnap where it cannot be).
constexpr uint32_t kPlaneBits = 0x7F, kNoSnap = 0x100;
struct Corner {
    int32_t x, y;
    uint32_t code;
    uint32_t pad;  // four corners are four 16-byte stores
};

// Where the screen vertices of the draw's primitives are.
struct Geometry {
    VertexRecords vr;
    const Corner* corners = nullptr;
    const Chunk* chunks = nullptr;
    int clippedStride = 0;  // floats per vertex made by clipping
    const float* Screen(const Primitive& p, int k) const {
        uint32_t i = p.v[k];
        if (i & kClipped) return chunks[p.chunk].clipped.data() + static_cast<size_t>(i & ~kClipped) * clippedStride;
        return vr.Screen(i);
    }
};

void RasterPrimitive(const DrawState& ds, RasterPass& pass, const Geometry& g, const Primitive& p) {
    if (ds.flat) {
        pass.flatDiffuse = FromArgb(p.flatDiffuse);
        pass.flatSpecular = FromArgb(p.flatSpecular);
    }
    switch (p.kind) {
    case PrimitiveKind::Triangle: DrawTriangle(ds, pass, g.Screen(p, 0), g.Screen(p, 1), g.Screen(p, 2)); break;
    case PrimitiveKind::Line: DrawLine(ds, pass, g.Screen(p, 0), g.Screen(p, 1), p.lastPixel); break;
    case PrimitiveKind::Point: DrawPoint(ds, pass, g.Screen(p, 0)); break;
    }
}

// ---------------------------------------------------------------- clipping
struct ClipVert {
    float c[4];
    float a[kMaxAttr];
};

inline float PlaneDist(const float* c, int plane, float g) {
    switch (plane) {
    case 0: return c[2];             // near: z >= 0
    case 1: return c[3] - c[2];      // far: z <= w
    case 2: return c[0] + g * c[3];  // left guard band
    case 3: return g * c[3] - c[0];  // right
    case 4: return c[1] + g * c[3];  // bottom
    case 5: return g * c[3] - c[1];  // top
    default: return c[3] - 1e-6f;    // w > 0
    }
}
constexpr int kPlanes = 7;

inline float OutCode(const float* c, float g) {
    int code = 0;
    for (int p = 0; p < kPlanes; ++p)
        if (PlaneDist(c, p, g) < 0.0f) code |= 1 << p;
    return static_cast<float>(code);
}

void Project(const DrawState& ds, const float* clip, const float* attr, float* out) {
    float q = 1.0f / clip[3];
    out[kSx] = ds.vpX + (1.0f + clip[0] * q) * ds.vpHalfW;
    out[kSy] = ds.vpY + (1.0f - clip[1] * q) * ds.vpHalfH;
    out[kSz] = ds.vpMinZ + clip[2] * q * ds.vpScaleZ;
    out[kSq] = q;
    for (int k = 0; k < ds.attrCount; ++k) out[kSa + k] = attr[k] * q;
}

// The projection of a clipped vertex kept in the chunk; its number (with
// kClipped), or kNoVertex when out of memory.
constexpr uint32_t kNoVertex = UINT32_MAX;
uint32_t KeepProjected(const DrawState& ds, Chunk& chunk, int stride, const ClipVert& cv) {
    size_t n = chunk.clipped.size() / static_cast<size_t>(stride);
    if (n >= kClipped || !chunk.clipped.Resize(chunk.clipped.size() + static_cast<size_t>(stride))) return kNoVertex;
    Project(ds, cv.c, cv.a, chunk.clipped.data() + n * stride);
    return static_cast<uint32_t>(n) | kClipped;
}

// Clips a triangle against the planes its vertices are outside of; the
// polygon left becomes a fan of triangles, handed to emit.
template <class Emit>
void ClipTriangle(const DrawState& ds, const VertexRecords& vr, const uint32_t rec[3], Primitive prim, Chunk& chunk,
                  int stride, Emit& emit) {
    ClipVert bufA[12], bufB[12];
    int n = 3;
    int na = ds.attrCount;
    int codes = 0;
    for (int i = 0; i < 3; ++i) {
        const float* r = vr.At(rec[i]);
        std::memcpy(bufA[i].c, r + kClip, 16);
        std::memcpy(bufA[i].a, r + vr.recAttr, sizeof(float) * na);
        codes |= static_cast<int>(r[kCode]);
    }
    ClipVert* in = bufA;
    ClipVert* next = bufB;
    for (int p = 0; p < kPlanes; ++p) {
        if (!(codes & (1 << p))) continue;
        int m = 0;
        for (int i = 0; i < n; ++i) {
            const ClipVert& a = in[i];
            const ClipVert& b = in[(i + 1) % n];
            float da = PlaneDist(a.c, p, ds.guard), db = PlaneDist(b.c, p, ds.guard);
            if (da >= 0.0f) next[m++] = a;
            if ((da >= 0.0f) != (db >= 0.0f) && m < 12) {
                float t = da / (da - db);
                ClipVert& r = next[m++];
                for (int k = 0; k < 4; ++k) r.c[k] = a.c[k] + t * (b.c[k] - a.c[k]);
                for (int k = 0; k < na; ++k) r.a[k] = a.a[k] + t * (b.a[k] - a.a[k]);
            }
        }
        std::swap(in, next);
        n = m;
        if (n < 3) return;
    }
    uint32_t first = KeepProjected(ds, chunk, stride, in[0]);
    uint32_t prev = KeepProjected(ds, chunk, stride, in[1]);
    for (int i = 2; i < n; ++i) {
        uint32_t cur = KeepProjected(ds, chunk, stride, in[i]);
        if (first == kNoVertex || prev == kNoVertex || cur == kNoVertex) {
            chunk.failed = true;
            return;
        }
        prim.v[0] = first;
        prim.v[1] = prev;
        prim.v[2] = cur;
        emit(prim);
        prev = cur;
    }
}

template <class Emit>
void ClipLine(const DrawState& ds, const VertexRecords& vr, uint32_t ia, uint32_t ib, Primitive prim, Chunk& chunk,
              int stride, Emit& emit) {
    ClipVert a, b;
    int na = ds.attrCount;
    std::memcpy(a.c, vr.At(ia) + kClip, 16);
    std::memcpy(b.c, vr.At(ib) + kClip, 16);
    std::memcpy(a.a, vr.At(ia) + vr.recAttr, sizeof(float) * na);
    std::memcpy(b.a, vr.At(ib) + vr.recAttr, sizeof(float) * na);
    float t0 = 0.0f, t1 = 1.0f;
    for (int p = 0; p < kPlanes; ++p) {
        float da = PlaneDist(a.c, p, ds.guard), db = PlaneDist(b.c, p, ds.guard);
        if (da < 0 && db < 0) return;
        if (da < 0) t0 = std::max(t0, da / (da - db));
        else if (db < 0) t1 = std::min(t1, da / (da - db));
    }
    if (t0 > t1) return;
    ClipVert ca, cb;
    for (int k = 0; k < 4; ++k) {
        ca.c[k] = a.c[k] + t0 * (b.c[k] - a.c[k]);
        cb.c[k] = a.c[k] + t1 * (b.c[k] - a.c[k]);
    }
    for (int k = 0; k < na; ++k) {
        ca.a[k] = a.a[k] + t0 * (b.a[k] - a.a[k]);
        cb.a[k] = a.a[k] + t1 * (b.a[k] - a.a[k]);
    }
    prim.v[0] = KeepProjected(ds, chunk, stride, ca);
    prim.v[1] = KeepProjected(ds, chunk, stride, cb);
    prim.lastPixel = prim.lastPixel && t1 >= 1.0f;
    if (prim.v[0] == kNoVertex || prim.v[1] == kNoVertex) chunk.failed = true;
    else emit(prim);
}

// ---------------------------------------------------------------- the draw call stages
// The pipeline state is read from the device into a DrawState once per draw.
bool ResolveLayout(const DeviceImpl& dev, VertexLayout* L) {
    if (dev.fvf) {
        if (!LayoutFromFvf(dev.fvf, L)) return false;
        for (int i = 0; i < 8; ++i) L->texStream[i] = 0;
        return true;
    }
    if (!dev.declaration) return false;
    *L = dev.declaration->layout;
    return true;
}

// Target, clip rectangle, depth, alpha test, blending, rasteriser and
// viewport states. False when the clip rectangle is empty.
bool SetUpTargetStates(const DeviceImpl& dev, DrawState* out) {
    DrawState& ds = *out;
    const uint32_t* rs = dev.rs;
    const K_D3DVIEWPORT9& viewport = dev.viewport;
    ds.rt = &dev.renderTarget->image;
    ds.rtInfo = ds.rt->info;
    ds.rtArgb = ds.rt->format == K_D3DFMT_A8R8G8B8;
    ds.rtXrgb = ds.rt->format == K_D3DFMT_X8R8G8B8;
    ds.clipX0 = static_cast<int>(viewport.X);
    ds.clipY0 = static_cast<int>(viewport.Y);
    ds.clipX1 = std::min(static_cast<int>(viewport.X + viewport.Width), ds.rt->width);
    ds.clipY1 = std::min(static_cast<int>(viewport.Y + viewport.Height), ds.rt->height);
    if (rs[K_D3DRS_SCISSORTESTENABLE]) {
        ds.clipX0 = std::max(ds.clipX0, static_cast<int>(dev.scissor.left));
        ds.clipY0 = std::max(ds.clipY0, static_cast<int>(dev.scissor.top));
        ds.clipX1 = std::min(ds.clipX1, static_cast<int>(dev.scissor.right));
        ds.clipY1 = std::min(ds.clipY1, static_cast<int>(dev.scissor.bottom));
    }
    if (rs[K_D3DRS_ZENABLE] && dev.depthStencil) {
        Image& d = dev.depthStencil->image;
        ds.depth = reinterpret_cast<float*>(d.bits.data());
        ds.depthPitch = d.pitch / 4;
        ds.zTest = true;
        ds.zWrite = rs[K_D3DRS_ZWRITEENABLE] != 0;
        ds.zFunc = rs[K_D3DRS_ZFUNC];
        ds.clipX1 = std::min(ds.clipX1, d.width);
        ds.clipY1 = std::min(ds.clipY1, d.height);
    }
    if (ds.clipX0 >= ds.clipX1 || ds.clipY0 >= ds.clipY1) return false;
    ds.alphaTest = rs[K_D3DRS_ALPHATESTENABLE] != 0;
    ds.alphaFunc = rs[K_D3DRS_ALPHAFUNC];
    ds.alphaRef = static_cast<int>(rs[K_D3DRS_ALPHAREF] & 0xFF);
    ds.blend = rs[K_D3DRS_ALPHABLENDENABLE] != 0;
    ds.srcBlend = rs[K_D3DRS_SRCBLEND];
    ds.dstBlend = rs[K_D3DRS_DESTBLEND];
    ds.blendOp = rs[K_D3DRS_BLENDOP];
    if (rs[K_D3DRS_SEPARATEALPHABLENDENABLE]) {
        ds.srcBlendA = rs[K_D3DRS_SRCBLENDALPHA];
        ds.dstBlendA = rs[K_D3DRS_DESTBLENDALPHA];
        ds.blendOpA = rs[K_D3DRS_BLENDOPALPHA];
    } else {
        ds.srcBlendA = ds.srcBlend;
        ds.dstBlendA = ds.dstBlend;
        ds.blendOpA = ds.blendOp;
    }
    ds.blendFactor = FromArgb(rs[K_D3DRS_BLENDFACTOR]);
    ds.writeMask = rs[K_D3DRS_COLORWRITEENABLE] & 0xF;
    ds.specularAdd = rs[K_D3DRS_SPECULARENABLE] != 0;
    ds.tfactor = FromArgb(rs[K_D3DRS_TEXTUREFACTOR]);
    ds.flat = rs[K_D3DRS_SHADEMODE] == K_D3DSHADE_FLAT;
    ds.cull = rs[K_D3DRS_CULLMODE];
    ds.fill = rs[K_D3DRS_FILLMODE];
    ds.lastPixel = rs[K_D3DRS_LASTPIXEL] != 0;
    ds.depthBias = AsFloat(rs[K_D3DRS_DEPTHBIAS]);
    ds.slopeBias = AsFloat(rs[K_D3DRS_SLOPESCALEDEPTHBIAS]);
    ds.vpX = static_cast<float>(viewport.X);
    ds.vpY = static_cast<float>(viewport.Y);
    ds.vpHalfW = viewport.Width * 0.5f;
    ds.vpHalfH = viewport.Height * 0.5f;
    ds.vpMinZ = viewport.MinZ;
    ds.vpScaleZ = viewport.MaxZ - viewport.MinZ;
    ds.guard = 8192.0f / static_cast<float>(std::max(viewport.Width, viewport.Height));
    return true;
}

// Where each sampling stage takes its texture coordinates from.
struct TexCoordSources {
    int set[kMaxStages] = {};       // coordinate set of the vertex
    uint32_t gen[kMaxStages] = {};  // generated coordinates (TEXCOORDINDEX high word), 0 for none
    int stage[kMaxStages] = {};     // the stage that owns the sampler
};

// The levels and sampler states of the texture bound to a stage; false when
// the texture has no level to sample.
bool BindSampler(const DeviceImpl& dev, int stage, K_IDirect3DBaseTexture9* tex, Sampler* out) {
    Sampler& S = *out;
    S.levelCount = 0;
    if (tex->GetType() == K_D3DRTYPE_TEXTURE) {
        TextureImpl* t2 = static_cast<TextureImpl*>(tex);
        for (size_t i = 0; i < t2->levels.size() && i < 16; ++i) {
            Image& img = t2->levels[i]->image;
            SamplerLevel& lv = S.lv[S.levelCount];
            lv.px = img.Argb(&lv.pitch, &lv.orMask);
            if (lv.px == nullptr) break;  // no memory to decode this level: the levels before it are sampled
            ++S.levelCount;
            lv.w = img.width;
            lv.h = img.height;
            lv.d = 1;
            lv.slice = 0;
        }
    } else if (tex->GetType() == K_D3DRTYPE_VOLUMETEXTURE) {
        VolumeTextureImpl* t3 = static_cast<VolumeTextureImpl*>(tex);
        S.volume = true;
        for (size_t i = 0; i < t3->levels.size() && i < 16; ++i) {
            Image& img = t3->levels[i];
            SamplerLevel& lv = S.lv[S.levelCount];
            lv.px = img.Argb(&lv.pitch, &lv.orMask);
            if (lv.px == nullptr) break;
            ++S.levelCount;
            lv.w = img.width;
            lv.h = img.height;
            lv.d = img.depth;
            lv.slice = lv.pitch * img.height;
        }
    }
    if (S.levelCount == 0) return false;
    const uint32_t* sm = dev.samp[stage];
    S.addrU = sm[K_D3DSAMP_ADDRESSU];
    S.addrV = sm[K_D3DSAMP_ADDRESSV];
    S.addrW = sm[K_D3DSAMP_ADDRESSW];
    S.border = sm[K_D3DSAMP_BORDERCOLOR];
    S.magLinear = sm[K_D3DSAMP_MAGFILTER] >= K_D3DTEXF_LINEAR;
    S.minLinear = sm[K_D3DSAMP_MINFILTER] >= K_D3DTEXF_LINEAR;
    S.mip = sm[K_D3DSAMP_MIPFILTER];
    S.lodBias = AsFloat(sm[K_D3DSAMP_MIPMAPLODBIAS]);
    S.baseLevel = std::min(static_cast<int>(sm[K_D3DSAMP_MAXMIPLEVEL]), S.levelCount - 1);
    S.needLod = S.magLinear != S.minLinear || (S.mip != K_D3DTEXF_NONE && S.levelCount > 1);
    for (int i = 0; i < S.levelCount; ++i) {
        SamplerLevel& lv = S.lv[i];
        bool pu = (lv.w & (lv.w - 1)) == 0, pv = (lv.h & (lv.h - 1)) == 0;
        lv.wrapMaskU = pu && S.addrU == K_D3DTADDRESS_WRAP ? lv.w - 1 : -1;
        lv.wrapMaskV = pv && S.addrV == K_D3DTADDRESS_WRAP ? lv.h - 1 : -1;
        lv.fw = static_cast<float>(lv.w);
        lv.fh = static_cast<float>(lv.h);
        lv.direct = (lv.wrapMaskU >= 0 || S.addrU == K_D3DTADDRESS_CLAMP) &&
                    (lv.wrapMaskV >= 0 || S.addrV == K_D3DTADDRESS_CLAMP) && lv.h <= 65536 && lv.pitch >= 0 &&
                    lv.pitch < 65536;
    }
    return true;
}

// The texture stages up to the first disabled one, with a sampler for each
// stage that reads its texture.
void SetUpStages(const DeviceImpl& dev, DrawState* out, TexCoordSources* tc) {
    DrawState& ds = *out;
    for (int s = 0; s < kMaxStages; ++s) {
        const uint32_t* t = dev.tss[s];
        if (t[K_D3DTSS_COLOROP] == K_D3DTOP_DISABLE) break;
        Stage& st = ds.stages[ds.stageCount];
        st.colorOp = t[K_D3DTSS_COLOROP];
        st.alphaOp = t[K_D3DTSS_ALPHAOP];
        st.colorArg[0] = t[K_D3DTSS_COLORARG0];
        st.colorArg[1] = t[K_D3DTSS_COLORARG1];
        st.colorArg[2] = t[K_D3DTSS_COLORARG2];
        st.alphaArg[0] = t[K_D3DTSS_ALPHAARG0];
        st.alphaArg[1] = t[K_D3DTSS_ALPHAARG1];
        st.alphaArg[2] = t[K_D3DTSS_ALPHAARG2];
        st.result = t[K_D3DTSS_RESULTARG];
        st.constant = t[K_D3DTSS_CONSTANT];
        st.sampler = -1;
        st.coordAttr = 0;
        // Sample only when the stage reads its texture.
        bool reads = OpReadsTextureAlpha(st.colorOp) || OpReadsTextureAlpha(st.alphaOp);
        int cu = ArgsUsed(st.colorOp), au = st.alphaOp == K_D3DTOP_DISABLE ? 0 : ArgsUsed(st.alphaOp);
        st.colorUse = st.colorOp == K_D3DTOP_DOTPRODUCT3 ? 6 : cu;
        st.alphaUse = au;
        for (int k = 0; k < 3; ++k) {
            if ((cu >> k & 1) && (st.colorArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_TEXTURE) reads = true;
            if ((au >> k & 1) && (st.alphaArg[k] & K_D3DTA_SELECTMASK) == K_D3DTA_TEXTURE) reads = true;
        }
        K_IDirect3DBaseTexture9* tex = dev.textures[s];
        if (reads && tex && BindSampler(dev, s, tex, &ds.samplers[ds.samplerCount])) {
            st.sampler = ds.samplerCount++;
            st.coordAttr = 8 + 3 * st.sampler;
            tc->set[st.sampler] = static_cast<int>(t[K_D3DTSS_TEXCOORDINDEX] & 0xFFFF);
            tc->gen[st.sampler] = t[K_D3DTSS_TEXCOORDINDEX] & 0xFFFF0000u;
            tc->stage[st.sampler] = ds.stageCount;
        }
        ++ds.stageCount;
    }
    ds.attrCount = 8 + 3 * ds.samplerCount;
}

// The vertex indices of a draw: read from the index data (plus the base
// vertex), or counted from the first vertex.
struct IndexSource {
    const void* indices;
    bool indices32;
    int64_t baseVertex;
    uint32_t firstVertex;
};

// The range of vertices a draw uses (indices below 0 or above INT32_MAX
// stand for no vertex), cut to what every stream in use holds.
struct IndexRange {
    int64_t lo = INT64_MAX, hi = -1;
    uint32_t count = 0;  // indices
};

uint32_t IndexCount(uint32_t type, uint32_t primitiveCount) {
    switch (type) {
    case K_D3DPT_POINTLIST: return primitiveCount;
    case K_D3DPT_LINELIST: return primitiveCount * 2;
    case K_D3DPT_LINESTRIP: return primitiveCount + 1;
    case K_D3DPT_TRIANGLELIST: return primitiveCount * 3;
    default: return primitiveCount + 2;
    }
}

// Vertices past the end of any stream in use are dropped with their primitives.
uint64_t StreamLimit(const VertexLayout& L, const StreamView& sv) {
    uint64_t limit = UINT64_MAX;
    auto useStream = [&](int stream, int offset) {
        if (offset >= 0) limit = std::min(limit, sv.base[stream] ? sv.count[stream] : 0);
    };
    useStream(L.positionStream, L.positionOffset);
    useStream(L.normalStream, L.normalOffset);
    useStream(L.diffuseStream, L.diffuseOffset);
    useStream(L.specularStream, L.specularOffset);
    for (int i = 0; i < 8; ++i) useStream(L.texStream[i], L.texOffset[i]);
    return limit;
}

// The range of the vertices indices [begin, end) use.
template <class Index>
void IndexBounds(const Index* raw, int64_t baseVertex, uint32_t begin, uint32_t end, int64_t* lo, int64_t* hi) {
    // Over the raw values first (a loop the compiler vectorises); one by one
    // only when the base vertex moves some of them out of range.
    Index rawLo = std::numeric_limits<Index>::max(), rawHi = 0;
    for (uint32_t k = begin; k < end; ++k) {
        rawLo = std::min(rawLo, raw[k]);
        rawHi = std::max(rawHi, raw[k]);
    }
    if (begin == end) return;
    if (rawLo + baseVertex >= 0 && rawHi + baseVertex <= INT32_MAX) {
        *lo = rawLo + baseVertex;
        *hi = rawHi + baseVertex;
        return;
    }
    for (uint32_t k = begin; k < end; ++k) {
        int64_t vi = raw[k] + baseVertex;
        if (vi < 0 || vi > INT32_MAX) continue;
        *lo = std::min(*lo, vi);
        *hi = std::max(*hi, vi);
    }
}

// The range of an indexed draw, in parts on the drawing threads for large draws.
struct IndexJob {
    static constexpr int kMaxParts = 64;
    IndexSource source;
    uint32_t count, part;
    int64_t lo[kMaxParts], hi[kMaxParts];
};

void RunIndexJob(void* context, int index) {
    IndexJob& job = *static_cast<IndexJob*>(context);
    uint32_t begin = static_cast<uint32_t>(index) * job.part;
    uint32_t end = std::min(job.count, begin + job.part);
    // The range is gathered in locals: the parts' slots share cache lines.
    int64_t lo = INT64_MAX, hi = -1;
    const IndexSource& s = job.source;
    if (s.indices32) IndexBounds(static_cast<const uint32_t*>(s.indices), s.baseVertex, begin, end, &lo, &hi);
    else IndexBounds(static_cast<const uint16_t*>(s.indices), s.baseVertex, begin, end, &lo, &hi);
    job.lo[index] = lo;
    job.hi[index] = hi;
}

void FindIndexRange(WorkerPool* workers, const IndexSource& source, IndexRange* range) {
    if (range->count == 0) return;
    if (!source.indices) {
        int64_t first = source.firstVertex, last = first + range->count - 1;
        if (first > INT32_MAX) return;
        range->lo = first;
        range->hi = std::min<int64_t>(last, INT32_MAX);
        return;
    }
    IndexJob job{source, range->count, 0, {}, {}};
    job.part = std::max<uint32_t>(65536, (range->count + IndexJob::kMaxParts - 1) / IndexJob::kMaxParts);
    int parts = static_cast<int>((range->count + job.part - 1) / job.part);
    RunJobs(workers, parts, &RunIndexJob, &job);
    for (int i = 0; i < parts; ++i) {
        range->lo = std::min(range->lo, job.lo[i]);
        range->hi = std::max(range->hi, job.hi[i]);
    }
}

// ---------------------------------------------------------------- vertex stage
struct VLight {
    uint32_t type;
    float dr, dg, db, sr, sg, sb, ar, ag, ab;
    V3 pos, dir;
    float range, falloff, a0, a1, a2, cosTheta, cosPhi;
};

constexpr int kMaxFourLights = 8;
// The test control checking the four-vertex path against the one-vertex stage.
std::atomic<bool> g_checkVertexPaths{false};
std::atomic<int64_t> g_checkedVertices{0}, g_differingVertices{0};

// One element of the vertex data for the four-vertex path: where the draw's
// vertex 0 has it and the step to the next vertex; null when absent.
struct VertexElement {
    const uint8_t* p = nullptr;
    size_t stride = 0;
    const uint8_t* At(int64_t vi) const { return p + vi * static_cast<ptrdiff_t>(stride); }
};

// The vertex stage of the common draws, four vertices at a time: float
// positions transformed by the matrices, float normals, packed colours, two
// float coordinates per sampling stage taken as they stand, and either no
// lighting or directional lights only (specular seen from afar). It is
// chosen once per draw.
struct FourVertexPlan {
    bool on = false;
    VertexElement position, normal, diffuse, specular, tex[kMaxStages];
    // Where diffuse, specular, ambient and emissive material colours come
    // from: 0 the material, 1 the vertex diffuse, 2 the vertex specular.
    int source[4] = {};
    // The values every vertex shares, each in four lanes.
    F4 material[4][4] = {};
    F4 ambient[3] = {};  // global ambient plus every light's ambient
    F4 wvp[4][4] = {}, normalMatrix[3][3] = {};
    F4 guard{}, vpX{}, vpY{}, vpHalfW{}, vpHalfH{}, vpMinZ{}, vpScaleZ{};
    struct Light {
        F4 toLight[3], diffuse[3], half[3], specular[3];  // half: halfway towards a viewer along -z
    } lights[kMaxFourLights];
    int lightCount = 0;
};

// Transform and lighting state of one draw call.
struct VertexStage {
    const VertexLayout* L;
    const StreamView* sv;
    const TexCoordSources* tc;
    const DeviceImpl* dev;
    Mat WV, WVP, N;
    bool lighting, normalize, localViewer, colorVertex, specularOn, needEye;
    Buffer<VLight>* lights;  // enabled lights in eye space
    float gaR, gaG, gaB;     // global ambient
    uint32_t srcDiffuse, srcSpecular, srcAmbient, srcEmissive;
    FourVertexPlan four;  // the four-vertex path, when the draw's format and states allow it

    const uint8_t* Fetch(int stream, int offset, int64_t vi) const {
        return sv->base[stream] + vi * sv->stride[stream] + offset;
    }
};

// The element of a layout at (stream, offset) read as type; false when it is
// there in another type.
bool PlanElement(const VertexStage& vs, int stream, int offset, int type, int wanted, VertexElement* out) {
    if (offset < 0) return true;
    if (type != wanted) return false;
    out->p = vs.Fetch(stream, offset, 0);
    out->stride = vs.sv->stride[stream];
    return true;
}

// Whether the draw's vertices may take the four-vertex path, and what it
// needs: the constants it shares between vertices are computed here by the
// operations the one-vertex code makes for each.
void PlanFourVertices(const DrawState& ds, VertexStage* out) {
    VertexStage& vs = *out;
    FourVertexPlan& f = vs.four;
    const VertexLayout& L = *vs.L;
    f = FourVertexPlan{};
    if (L.pretransformed) return;
    if (!PlanElement(vs, L.positionStream, L.positionOffset, L.positionType, K_D3DDECLTYPE_FLOAT3, &f.position) ||
        !PlanElement(vs, L.normalStream, L.normalOffset, L.normalType, K_D3DDECLTYPE_FLOAT3, &f.normal) ||
        !PlanElement(vs, L.diffuseStream, L.diffuseOffset, L.diffuseType, K_D3DDECLTYPE_D3DCOLOR, &f.diffuse) ||
        !PlanElement(vs, L.specularStream, L.specularOffset, L.specularType, K_D3DDECLTYPE_D3DCOLOR, &f.specular))
        return;
    for (int s = 0; s < ds.samplerCount; ++s) {
        int set = vs.tc->set[s];
        if (vs.tc->gen[s] || (vs.dev->tss[vs.tc->stage[s]][K_D3DTSS_TEXTURETRANSFORMFLAGS] & 0xFF)) return;
        if (set < 8 &&
            !PlanElement(vs, L.texStream[set], L.texOffset[set], L.texType[set], K_D3DDECLTYPE_FLOAT2, &f.tex[s]))
            return;
    }
    if (vs.lighting) {
        if (vs.lights->size() > static_cast<size_t>(kMaxFourLights) || (vs.specularOn && vs.localViewer)) return;
        float ambient[3] = {vs.gaR, vs.gaG, vs.gaB};
        const V3 toEye{0, 0, -1};
        for (size_t i = 0; i < vs.lights->size(); ++i) {
            const VLight& l = (*vs.lights)[i];
            if (l.type != K_D3DLIGHT_DIRECTIONAL) return;
            const float atten = 1.0f;
            ambient[0] += atten * l.ar;
            ambient[1] += atten * l.ag;
            ambient[2] += atten * l.ab;
            const V3 toLight{-l.dir.x, -l.dir.y, -l.dir.z}, half = Normalize(toLight + toEye);
            FourVertexPlan::Light& fl = f.lights[i];
            const float diffuse[3] = {atten * l.dr, atten * l.dg, atten * l.db}, specular[3] = {l.sr, l.sg, l.sb};
            const float toLightF[3] = {toLight.x, toLight.y, toLight.z}, halfF[3] = {half.x, half.y, half.z};
            for (int c = 0; c < 3; ++c) {
                fl.toLight[c] = _mm_set1_ps(toLightF[c]);
                fl.diffuse[c] = _mm_set1_ps(diffuse[c]);
                fl.half[c] = _mm_set1_ps(halfF[c]);
                fl.specular[c] = _mm_set1_ps(specular[c]);
            }
        }
        f.lightCount = static_cast<int>(vs.lights->size());
        for (int c = 0; c < 3; ++c) f.ambient[c] = _mm_set1_ps(ambient[c]);
        const K_D3DMATERIAL9& m = vs.dev->material;
        const uint32_t sources[4] = {vs.srcDiffuse, vs.srcSpecular, vs.srcAmbient, vs.srcEmissive};
        const K_D3DCOLORVALUE* colours[4] = {&m.Diffuse, &m.Specular, &m.Ambient, &m.Emissive};
        for (int k = 0; k < 4; ++k) {
            if (vs.colorVertex && sources[k] == K_D3DMCS_COLOR1 && f.diffuse.p) f.source[k] = 1;
            else if (vs.colorVertex && sources[k] == K_D3DMCS_COLOR2 && f.specular.p) f.source[k] = 2;
            const float c[4] = {colours[k]->r, colours[k]->g, colours[k]->b, colours[k]->a};
            for (int j = 0; j < 4; ++j) f.material[k][j] = _mm_set1_ps(c[j]);
        }
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) f.wvp[i][j] = _mm_set1_ps(vs.WVP.m[i][j]);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) f.normalMatrix[i][j] = _mm_set1_ps(vs.N.m[i][j]);
    f.guard = _mm_set1_ps(ds.guard);
    f.vpX = _mm_set1_ps(ds.vpX);
    f.vpY = _mm_set1_ps(ds.vpY);
    f.vpHalfW = _mm_set1_ps(ds.vpHalfW);
    f.vpHalfH = _mm_set1_ps(ds.vpHalfH);
    f.vpMinZ = _mm_set1_ps(ds.vpMinZ);
    f.vpScaleZ = _mm_set1_ps(ds.vpScaleZ);
    f.on = true;
}

void SetUpVertexStage(const DeviceImpl& dev, const DrawState& ds, const VertexLayout& L, const StreamView& sv,
                      const TexCoordSources& tc, Buffer<VLight>* lights, VertexStage* out) {
    VertexStage& vs = *out;
    const uint32_t* rs = dev.rs;
    lights->Clear();
    vs.lights = lights;
    vs.L = &L;
    vs.sv = &sv;
    vs.tc = &tc;
    vs.dev = &dev;
    Mat W = FromD3D(dev.world), V = FromD3D(dev.view), P = FromD3D(dev.projection);
    vs.WV = Mul(W, V);
    vs.WVP = Mul(vs.WV, P);
    vs.N = NormalMatrix(vs.WV);
    vs.lighting = !L.pretransformed && rs[K_D3DRS_LIGHTING] != 0;
    vs.normalize = rs[K_D3DRS_NORMALIZENORMALS] != 0;
    vs.localViewer = rs[K_D3DRS_LOCALVIEWER] != 0;
    vs.colorVertex = rs[K_D3DRS_COLORVERTEX] != 0;
    vs.specularOn = rs[K_D3DRS_SPECULARENABLE] != 0;
    vs.needEye = vs.lighting;
    for (int s = 0; s < ds.samplerCount; ++s)
        if (tc.gen[s]) vs.needEye = true;
    if (vs.lighting) {
        for (size_t i = 0; i < dev.lights.size(); ++i) {
            if (!dev.lightSet[i] || !dev.lights[i].enabled) continue;
            const K_D3DLIGHT9& l = dev.lights[i].light;
            VLight o;
            o.type = l.Type;
            o.dr = l.Diffuse.r;
            o.dg = l.Diffuse.g;
            o.db = l.Diffuse.b;
            o.sr = l.Specular.r;
            o.sg = l.Specular.g;
            o.sb = l.Specular.b;
            o.ar = l.Ambient.r;
            o.ag = l.Ambient.g;
            o.ab = l.Ambient.b;
            o.pos = PointTimes({l.Position.x, l.Position.y, l.Position.z}, V);
            o.dir = Normalize(VectorTimes({l.Direction.x, l.Direction.y, l.Direction.z}, V));
            o.range = l.Range;
            o.falloff = l.Falloff;
            o.a0 = l.Attenuation0;
            o.a1 = l.Attenuation1;
            o.a2 = l.Attenuation2;
            o.cosTheta = std::cos(l.Theta * 0.5f);
            o.cosPhi = std::cos(l.Phi * 0.5f);
            vs.lights->Push(o);
        }
    }
    uint32_t amb = rs[K_D3DRS_AMBIENT];
    vs.gaR = ((amb >> 16) & 0xFF) / 255.0f;
    vs.gaG = ((amb >> 8) & 0xFF) / 255.0f;
    vs.gaB = (amb & 0xFF) / 255.0f;
    vs.srcDiffuse = rs[K_D3DRS_DIFFUSEMATERIALSOURCE];
    vs.srcSpecular = rs[K_D3DRS_SPECULARMATERIALSOURCE];
    vs.srcAmbient = rs[K_D3DRS_AMBIENTMATERIALSOURCE];
    vs.srcEmissive = rs[K_D3DRS_EMISSIVEMATERIALSOURCE];
    PlanFourVertices(ds, &vs);
}

// Light reaching a vertex, summed over the lights: ambient, diffuse, specular.
struct LightSums {
    float aR, aG, aB;
    float dR = 0, dG = 0, dB = 0, sR = 0, sG = 0, sB = 0;
};

void AddLight(const VertexStage& vs, const VLight& l, V3 eyePos, V3 eyeNormal, V3 toEye, LightSums* sum) {
    V3 Ldir;
    float atten = 1.0f;
    if (l.type == K_D3DLIGHT_DIRECTIONAL) {
        Ldir = {-l.dir.x, -l.dir.y, -l.dir.z};
    } else {
        V3 d = l.pos - eyePos;
        float dist = std::sqrt(Dot(d, d));
        if (dist > l.range) return;
        Ldir = dist > 0 ? V3{d.x / dist, d.y / dist, d.z / dist} : V3{0, 0, 0};
        float den = l.a0 + l.a1 * dist + l.a2 * dist * dist;
        atten = den > 0.0f ? 1.0f / den : 1.0f;
        if (l.type == K_D3DLIGHT_SPOT) {
            float rho = -Dot(Ldir, l.dir);
            if (rho <= l.cosPhi) return;
            if (rho <= l.cosTheta) {
                float f = (rho - l.cosPhi) / (l.cosTheta - l.cosPhi);
                atten *= l.falloff == 1.0f ? f : std::pow(f, l.falloff);
            }
        }
    }
    sum->aR += atten * l.ar;
    sum->aG += atten * l.ag;
    sum->aB += atten * l.ab;
    float ndl = Dot(eyeNormal, Ldir);
    if (ndl <= 0.0f) return;
    sum->dR += atten * l.dr * ndl;
    sum->dG += atten * l.dg * ndl;
    sum->dB += atten * l.db * ndl;
    if (!vs.specularOn) return;
    V3 h = Normalize(Ldir + toEye);
    float ndh = Dot(eyeNormal, h);
    if (ndh > 0.0f) {
        float sp = atten * std::pow(ndh, vs.dev->material.Power);
        sum->sR += sp * l.sr;
        sum->sG += sp * l.sg;
        sum->sB += sp * l.sb;
    }
}

// Fixed-function lighting of one vertex into attr[0..7] (diffuse, specular).
void LightVertex(const VertexStage& vs, const float col0[4], const float col1[4], bool has0, bool has1, V3 eyePos,
                 V3 eyeNormal, float* attr) {
    const K_D3DMATERIAL9& material = vs.dev->material;
    auto pick = [&](uint32_t src, const K_D3DCOLORVALUE& m, float out[4]) {
        if (vs.colorVertex && src == K_D3DMCS_COLOR1 && has0) std::memcpy(out, col0, 16);
        else if (vs.colorVertex && src == K_D3DMCS_COLOR2 && has1) std::memcpy(out, col1, 16);
        else {
            out[0] = m.r;
            out[1] = m.g;
            out[2] = m.b;
            out[3] = m.a;
        }
    };
    float md[4], ms[4], ma[4], me[4];
    pick(vs.srcDiffuse, material.Diffuse, md);
    pick(vs.srcSpecular, material.Specular, ms);
    pick(vs.srcAmbient, material.Ambient, ma);
    pick(vs.srcEmissive, material.Emissive, me);
    LightSums sum{vs.gaR, vs.gaG, vs.gaB};
    V3 toEye = vs.localViewer ? Normalize(V3{-eyePos.x, -eyePos.y, -eyePos.z}) : V3{0, 0, -1};
    for (const VLight& l : *vs.lights) AddLight(vs, l, eyePos, eyeNormal, toEye, &sum);
    attr[0] = Clamp01(me[0] + ma[0] * sum.aR + md[0] * sum.dR);
    attr[1] = Clamp01(me[1] + ma[1] * sum.aG + md[1] * sum.dG);
    attr[2] = Clamp01(me[2] + ma[2] * sum.aB + md[2] * sum.dB);
    attr[3] = Clamp01(md[3]);
    attr[4] = Clamp01(ms[0] * sum.sR);
    attr[5] = Clamp01(ms[1] * sum.sG);
    attr[6] = Clamp01(ms[2] * sum.sB);
    attr[7] = Clamp01(ms[3]);
}

// Texture coordinates of sampling stage s: read or generated, then through
// the stage's texture transform.
void VertexTexCoords(const VertexStage& vs, int s, int64_t vi, V3 eyePos, V3 eyeNormal, float out[3]) {
    const VertexLayout& L = *vs.L;
    float c[4] = {0, 0, 0, 0};
    int dims = 2;
    uint32_t gen = vs.tc->gen[s];
    if (gen == 0x10000) {  // camera-space normal
        c[0] = eyeNormal.x;
        c[1] = eyeNormal.y;
        c[2] = eyeNormal.z;
        dims = 3;
    } else if (gen == 0x20000) {  // camera-space position
        c[0] = eyePos.x;
        c[1] = eyePos.y;
        c[2] = eyePos.z;
        dims = 3;
    } else {
        int set = vs.tc->set[s];
        if (set < 8 && L.texOffset[set] >= 0) {
            ReadFloats(vs.Fetch(L.texStream[set], L.texOffset[set], vi), L.texType[set], c);
            dims = TypeDims(L.texType[set]);
            if (dims < 4) c[3] = 0.0f;
            if (dims < 3) c[2] = 0.0f;
        }
    }
    int stageIndex = vs.tc->stage[s];
    uint32_t flags = vs.dev->tss[stageIndex][K_D3DTSS_TEXTURETRANSFORMFLAGS];
    // The count of outputs; past 4 (the matrix has four) it counts as 4.
    uint32_t countT = std::min<uint32_t>(flags & 0xFF, 4);
    if (countT && !L.pretransformed) {
        float in4[4] = {c[0], c[1], c[2], c[3]};
        if (dims == 1) {
            in4[1] = 1.0f;
            in4[2] = 0.0f;
            in4[3] = 0.0f;
        } else if (dims == 2) {
            in4[2] = 1.0f;
            in4[3] = 0.0f;
        } else if (dims == 3) {
            in4[3] = 1.0f;
        }
        const K_D3DMATRIX& tm = vs.dev->textureMatrix[stageIndex];
        float o[4];
        for (int j = 0; j < 4; ++j)
            o[j] = in4[0] * tm.m[0][j] + in4[1] * tm.m[1][j] + in4[2] * tm.m[2][j] + in4[3] * tm.m[3][j];
        if ((flags & K_D3DTTFF_PROJECTED) && countT >= 2 && o[countT - 1] != 0.0f) {
            float inv = 1.0f / o[countT - 1];
            for (uint32_t j = 0; j + 1 < countT; ++j) o[j] *= inv;
        }
        c[0] = o[0];
        c[1] = o[1];
        c[2] = o[2];
    }
    out[0] = c[0];
    out[1] = c[1];
    out[2] = c[2];
}

// Fetches, lights and transforms vertex vi into its record; the screen
// vertex is filled for vertices inside every clip plane.
void ShadeVertex(const VertexStage& vs, const DrawState& ds, const VertexRecords& vr, int64_t vi, float* rec) {
    const VertexLayout& L = *vs.L;
    float pos[4];
    ReadFloats(vs.Fetch(L.positionStream, L.positionOffset, vi), L.positionType, pos);
    float col0[4] = {1, 1, 1, 1}, col1[4] = {0, 0, 0, 0};
    bool has0 = L.diffuseOffset >= 0, has1 = L.specularOffset >= 0;
    if (has0) ReadFloats(vs.Fetch(L.diffuseStream, L.diffuseOffset, vi), L.diffuseType, col0);
    if (has1) ReadFloats(vs.Fetch(L.specularStream, L.specularOffset, vi), L.specularType, col1);
    float* attr = rec + vr.recAttr;
    V3 eyePos{0, 0, 0}, eyeNormal{0, 0, 0};
    if (!L.pretransformed && vs.needEye) {
        eyePos = PointTimes({pos[0], pos[1], pos[2]}, vs.WV);
        if (L.normalOffset >= 0) {
            float nf[4];
            ReadFloats(vs.Fetch(L.normalStream, L.normalOffset, vi), L.normalType, nf);
            eyeNormal = VectorTimes({nf[0], nf[1], nf[2]}, vs.N);
            if (vs.normalize) eyeNormal = Normalize(eyeNormal);
        }
    }
    if (vs.lighting) {
        LightVertex(vs, col0, col1, has0, has1, eyePos, eyeNormal, attr);
    } else {
        std::memcpy(attr, col0, 16);
        std::memcpy(attr + 4, col1, 16);
    }
    for (int s = 0; s < ds.samplerCount; ++s) VertexTexCoords(vs, s, vi, eyePos, eyeNormal, attr + 8 + 3 * s);
    float* screen = rec + kScreen;
    float* attrW = rec + vr.recAttrW;
    if (L.pretransformed) {
        rec[kCode] = 0.0f;
        screen[kSx] = pos[0];
        screen[kSy] = pos[1];
        screen[kSz] = pos[2];
        float q = pos[3] != 0.0f ? pos[3] : 1.0f;
        screen[kSq] = q;
        for (int k = 0; k < ds.attrCount; ++k) attrW[k] = attr[k] * q;
        return;
    }
    float* c = rec + kClip;
    for (int j = 0; j < 4; ++j)
        c[j] = pos[0] * vs.WVP.m[0][j] + pos[1] * vs.WVP.m[1][j] + pos[2] * vs.WVP.m[2][j] + pos[3] * vs.WVP.m[3][j];
    rec[kCode] = OutCode(c, ds.guard);
    if (rec[kCode] == 0.0f) Project(ds, c, attr, screen);
}

// The corner of a shaded vertex record.
Corner CornerOf(const float* rec) {
    Corner c{0, 0, static_cast<uint32_t>(rec[kCode]), 0};
    int64_t X, Y;
    if (c.code) return c;
    if (!SnapPosition(rec[kScreen + kSx], rec[kScreen + kSy], &X, &Y)) {
        c.code = kNoSnap;
    } else {
        c.x = static_cast<int32_t>(X);
        c.y = static_cast<int32_t>(Y);
    }
    return c;
}

// ---------------------------------------------------------------- vertex stage, four at a time
// Each lane makes the float operations of ShadeVertex in the same order
// (SSE2 rounds every operation to float as the one-vertex code does), so
// that the records are the same to the bit.
struct Lanes3 {
    F4 x, y, z;
};

// Two floats at each of four addresses: (a[0] of each, a[1] of each).
KD3D_INLINE void LoadPairs(const uint8_t* const p[4], F4* first, F4* second) {
    auto pair = [](const uint8_t* a) {
        double d;  // the floats need not be 8-byte aligned
        std::memcpy(&d, a, 8);
        return _mm_castpd_ps(_mm_set_sd(d));
    };
    F4 ab = _mm_unpacklo_ps(pair(p[0]), pair(p[1]));  // a0 b0 a1 b1
    F4 cd = _mm_unpacklo_ps(pair(p[2]), pair(p[3]));
    *first = _mm_movelh_ps(ab, cd);
    *second = _mm_movehl_ps(cd, ab);
}
KD3D_INLINE F4 LoadThird(const uint8_t* const p[4]) {
    auto third = [](const uint8_t* a) {
        float f;
        std::memcpy(&f, a + 8, 4);
        return f;
    };
    return _mm_setr_ps(third(p[0]), third(p[1]), third(p[2]), third(p[3]));
}
KD3D_INLINE Lanes3 LoadFloat3(const VertexElement& e, int64_t vi) {
    const uint8_t* p[4] = {e.At(vi), e.At(vi + 1), e.At(vi + 2), e.At(vi + 3)};
    Lanes3 r;
    LoadPairs(p, &r.x, &r.y);
    r.z = LoadThird(p);
    return r;
}
// A packed colour of four vertices as ReadFloats makes it: red, green, blue, alpha.
KD3D_INLINE void LoadColour(const VertexElement& e, int64_t vi, F4 out[4]) {
    auto word = [&](int64_t i) {
        int w;
        std::memcpy(&w, e.At(i), 4);
        return w;
    };
    const I4 c = _mm_setr_epi32(word(vi), word(vi + 1), word(vi + 2), word(vi + 3));
    const I4 byte = _mm_set1_epi32(0xFF);
    const F4 k255 = _mm_set1_ps(255.0f);
    out[0] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(c, 16), byte)), k255);
    out[1] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(c, 8), byte)), k255);
    out[2] = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(c, byte)), k255);
    out[3] = _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(c, 24)), k255);
}

KD3D_INLINE F4 Add(F4 a, F4 b) { return _mm_add_ps(a, b); }
KD3D_INLINE F4 Sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
KD3D_INLINE F4 Mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
// a.x * b[0] + a.y * b[1] + a.z * b[2], as Dot.
KD3D_INLINE F4 Dot3(const Lanes3& a, const F4 b[3]) { return Add(Add(Mul(a.x, b[0]), Mul(a.y, b[1])), Mul(a.z, b[2])); }
// Column j of the upper 3x3 of a matrix times a row vector, as VectorTimes.
KD3D_INLINE F4 Column3(const Lanes3& a, const F4 m[3][3], int j) {
    return Add(Add(Mul(a.x, m[0][j]), Mul(a.y, m[1][j])), Mul(a.z, m[2][j]));
}

// Lighting of four vertices by directional lights into attr[0..7].
KD3D_INLINE void LightFour(const VertexStage& vs, const F4 col0[4], const F4 col1[4], const Lanes3& n, F4* attr) {
    const FourVertexPlan& f = vs.four;
    auto source = [&](int k) { return f.source[k] == 0 ? f.material[k] : (f.source[k] == 1 ? col0 : col1); };
    const F4 *md = source(0), *ms = source(1), *ma = source(2), *me = source(3);
    const F4 zero = _mm_setzero_ps();
    F4 d[3] = {zero, zero, zero}, sp[3] = {zero, zero, zero};
    const float power = vs.dev->material.Power;
    for (int i = 0; i < f.lightCount; ++i) {
        const FourVertexPlan::Light& l = f.lights[i];
        const F4 ndl = Dot3(n, l.toLight);
        const F4 lit = _mm_cmpnle_ps(ndl, zero);  // as the one-vertex test ndl <= 0, NaN lit
        if (_mm_movemask_ps(lit) == 0) continue;
        for (int c = 0; c < 3; ++c) d[c] = simd::Select(lit, Add(d[c], Mul(l.diffuse[c], ndl)), d[c]);
        if (!vs.specularOn) continue;
        const F4 ndh = Dot3(n, l.half);
        const int shines = _mm_movemask_ps(_mm_and_ps(lit, _mm_cmpgt_ps(ndh, zero)));
        if (shines == 0) continue;
        alignas(16) float h[4], power4[4];
        _mm_store_ps(h, ndh);
        const float atten = 1.0f;
        for (int k = 0; k < 4; ++k) power4[k] = shines >> k & 1 ? atten * std::pow(h[k], power) : 0.0f;
        const F4 on = _mm_castsi128_ps(
            _mm_cmpgt_epi32(_mm_and_si128(_mm_set1_epi32(shines), _mm_setr_epi32(1, 2, 4, 8)), _mm_setzero_si128()));
        const F4 spv = _mm_load_ps(power4);
        for (int c = 0; c < 3; ++c) sp[c] = simd::Select(on, Add(sp[c], Mul(spv, l.specular[c])), sp[c]);
    }
    for (int c = 0; c < 3; ++c) {
        attr[c] = simd::Clamp01(Add(Add(me[c], Mul(ma[c], f.ambient[c])), Mul(md[c], d[c])));
        attr[4 + c] = simd::Clamp01(Mul(ms[c], sp[c]));
    }
    attr[3] = simd::Clamp01(md[3]);
    attr[7] = simd::Clamp01(ms[3]);
}

// Stores row k of the four records, for k in [0, count): rows[k] holds
// record word k of each of the four vertices.
KD3D_INLINE void StoreRecords(F4* rows, int count, float* const rec[4]) {
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        F4 a = rows[k], b = rows[k + 1], c = rows[k + 2], d = rows[k + 3];
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(rec[0] + k, a);
        _mm_storeu_ps(rec[1] + k, b);
        _mm_storeu_ps(rec[2] + k, c);
        _mm_storeu_ps(rec[3] + k, d);
    }
    for (; k < count; ++k) {
        alignas(16) float lane[4];
        _mm_store_ps(lane, rows[k]);
        for (int i = 0; i < 4; ++i) rec[i][k] = lane[i];
    }
}

// The corners of four vertices, as CornerOf makes them.
KD3D_INLINE void StoreCorners(I4 code, F4 sx, F4 sy, Corner* out) {
    const F4 range = _mm_set1_ps(kSnapRange), magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const F4 snaps =
        _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(sx, magnitude), range), _mm_cmplt_ps(_mm_and_ps(sy, magnitude), range));
    const I4 inside = _mm_cmpeq_epi32(code, _mm_setzero_si128());
    const I4 kept = _mm_and_si128(inside, _mm_castps_si128(snaps));
    code = _mm_or_si128(code, _mm_andnot_si128(kept, _mm_and_si128(inside, _mm_set1_epi32(kNoSnap))));
    const F4 k256 = _mm_set1_ps(256.0f);
    F4 x = _mm_castsi128_ps(_mm_and_si128(kept, _mm_cvtps_epi32(_mm_mul_ps(sx, k256))));
    F4 y = _mm_castsi128_ps(_mm_and_si128(kept, _mm_cvtps_epi32(_mm_mul_ps(sy, k256))));
    F4 c = _mm_castsi128_ps(code), pad = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(x, y, c, pad);
    _mm_storeu_ps(reinterpret_cast<float*>(out), x);
    _mm_storeu_ps(reinterpret_cast<float*>(out + 1), y);
    _mm_storeu_ps(reinterpret_cast<float*>(out + 2), c);
    _mm_storeu_ps(reinterpret_cast<float*>(out + 3), pad);
}

// Fetches, lights and transforms vertices vi .. vi + 3 into records r .. r + 3
// and their corners.
void ShadeFourVertices(const VertexStage& vs, const DrawState& ds, const VertexRecords& vr, int64_t vi, uint32_t r,
                       Corner* corners) {
    const FourVertexPlan& f = vs.four;
    F4 rows[kScreen + kSa + 2 * kMaxAttr];
    F4* attr = rows + vr.recAttr;
    const F4 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
    F4 col0[4] = {one, one, one, one}, col1[4] = {zero, zero, zero, zero};
    if (f.diffuse.p) LoadColour(f.diffuse, vi, col0);
    if (f.specular.p) LoadColour(f.specular, vi, col1);
    if (vs.lighting) {
        Lanes3 n{zero, zero, zero};
        if (f.normal.p) {
            const Lanes3 raw = LoadFloat3(f.normal, vi);
            n = {Column3(raw, f.normalMatrix, 0), Column3(raw, f.normalMatrix, 1), Column3(raw, f.normalMatrix, 2)};
            if (vs.normalize) {
                const F4 len = _mm_sqrt_ps(Add(Add(Mul(n.x, n.x), Mul(n.y, n.y)), Mul(n.z, n.z)));
                const F4 positive = _mm_cmpgt_ps(len, zero);
                n = {simd::Select(positive, _mm_div_ps(n.x, len), n.x),
                     simd::Select(positive, _mm_div_ps(n.y, len), n.y),
                     simd::Select(positive, _mm_div_ps(n.z, len), n.z)};
            }
        }
        LightFour(vs, col0, col1, n, attr);
    } else {
        for (int c = 0; c < 4; ++c) {
            attr[c] = col0[c];
            attr[4 + c] = col1[c];
        }
    }
    for (int s = 0; s < ds.samplerCount; ++s) {
        F4* t = attr + 8 + 3 * s;
        t[0] = t[1] = t[2] = zero;
        if (f.tex[s].p) {
            const uint8_t* p[4] = {f.tex[s].At(vi), f.tex[s].At(vi + 1), f.tex[s].At(vi + 2), f.tex[s].At(vi + 3)};
            LoadPairs(p, &t[0], &t[1]);
        }
    }
    const Lanes3 pos = LoadFloat3(f.position, vi);
    F4* c = rows + kClip;
    for (int j = 0; j < 4; ++j)
        c[j] = Add(Add(Add(Mul(pos.x, f.wvp[0][j]), Mul(pos.y, f.wvp[1][j])), Mul(pos.z, f.wvp[2][j])),
                   Mul(one, f.wvp[3][j]));
    // The outcode, plane by plane as OutCode.
    const F4 gw = Mul(f.guard, c[3]);
    const F4 outside[kPlanes] = {c[2],
                                 Sub(c[3], c[2]),
                                 Add(c[0], gw),
                                 Sub(gw, c[0]),
                                 Add(c[1], gw),
                                 Sub(gw, c[1]),
                                 Sub(c[3], _mm_set1_ps(1e-6f))};
    I4 code = _mm_setzero_si128();
    for (int p = 0; p < kPlanes; ++p)
        code =
            _mm_or_si128(code, _mm_and_si128(_mm_castps_si128(_mm_cmplt_ps(outside[p], zero)), _mm_set1_epi32(1 << p)));
    rows[kCode] = _mm_cvtepi32_ps(code);
    // The projection, as Project (lanes outside some plane are not read).
    const F4 q = _mm_div_ps(one, c[3]);
    F4* screen = rows + kScreen;
    screen[kSx] = Add(f.vpX, Mul(Add(one, Mul(c[0], q)), f.vpHalfW));
    screen[kSy] = Add(f.vpY, Mul(Sub(one, Mul(c[1], q)), f.vpHalfH));
    screen[kSz] = Add(f.vpMinZ, Mul(Mul(c[2], q), f.vpScaleZ));
    screen[kSq] = q;
    F4* attrW = rows + vr.recAttrW;
    for (int k = 0; k < ds.attrCount; ++k) attrW[k] = Mul(attr[k], q);
    float* const rec[4] = {vr.At(r), vr.At(r + 1), vr.At(r + 2), vr.At(r + 3)};
    StoreRecords(rows, vr.stride, rec);
    StoreCorners(code, screen[kSx], screen[kSy], corners + r);
}

// ---------------------------------------------------------------- primitive assembly
constexpr int kVertexChunk = 2048;         // vertices per job of the vertex stage
constexpr int64_t kParallelPixels = 8192;  // estimated pixels below which one thread fills
// Rows per band set by the test control; 0 for the default.
std::atomic<int> g_testBandRows{0};

// The bands of rows the pixel stage shares out: rows each, the first band
// (of the whole target) and how many.
struct Bands {
    int rows = kBandRows;
    int first = 0, count = 0;
};

Bands BandsFor(const DrawState& ds) {
    Bands bands;
    int testRows = g_testBandRows.load();
    bands.rows = testRows > 0 ? testRows : kBandRows;
    // A primitive names its bands in 16 bits.
    bands.rows = std::max(bands.rows, ds.clipY1 / 0xFFFF + 1);
    bands.first = ds.clipY0 / bands.rows;
    bands.count = (ds.clipY1 - 1) / bands.rows - bands.first + 1;
    return bands;
}

// The rows a line, a point or a triangle drawn as lines or points may touch
// inside the clip rectangle, with one pixel of margin for the rounding of
// their ends, and the width of its bounds there; false when none (or when
// its position is not a number).
bool MarginRows(const DrawState& ds, const float* const v[3], int n, int* y0, int* y1, int* width) {
    float lo = v[0][kSy], hi = lo, left = v[0][kSx], right = left;
    for (int i = 1; i < n; ++i) {
        lo = std::min(lo, v[i][kSy]);
        hi = std::max(hi, v[i][kSy]);
        left = std::min(left, v[i][kSx]);
        right = std::max(right, v[i][kSx]);
    }
    lo = std::max(lo - 1.0f, static_cast<float>(ds.clipY0));
    hi = std::min(hi + 1.0f, static_cast<float>(ds.clipY1 - 1));
    left = std::max(left - 1.0f, static_cast<float>(ds.clipX0));
    right = std::min(right + 1.0f, static_cast<float>(ds.clipX1 - 1));
    if (!(lo <= hi) || !(left <= right)) return false;
    *y0 = static_cast<int>(lo);
    *y1 = static_cast<int>(hi);
    *width = static_cast<int>(right) - static_cast<int>(left) + 1;
    return true;
}

// The rows a primitive may touch inside the clip rectangle and the width of
// its bounds there; false when it draws nothing. A filled triangle is judged
// as the rasteriser judges it: snapped, culled, by the pixel centres inside
// its bounds and, when they are few, by whether it covers one of them, so
// that the many tiny triangles of a dense mesh that cover no pixel centre
// go no further.
KD3D_INLINE bool SnappedRows(const DrawState& ds, SnappedTriangle* s, const float* v[3], int* y0, int* y1, int* width) {
    if (ds.fill == K_D3DFILL_WIREFRAME || ds.fill == K_D3DFILL_POINT) return MarginRows(ds, v, 3, y0, y1, width);
    int x0, x1;
    OrientClockwise(s, v);
    if (!PixelBounds(*s, ds.clipX0, ds.clipY0, ds.clipX1, ds.clipY1, &x0, y0, &x1, y1)) return false;
    *width = x1 - x0 + 1;
    return *width * (*y1 - *y0 + 1) > kFewPixels || CoversAPixel(*s, x0, *y0, x1, *y1);
}
bool PrimitiveRows(const DrawState& ds, const Geometry& g, const Primitive& p, int* y0, int* y1, int* width) {
    const float* v[3] = {g.Screen(p, 0), nullptr, nullptr};
    if (p.kind == PrimitiveKind::Point) return MarginRows(ds, v, 1, y0, y1, width);
    v[1] = g.Screen(p, 1);
    if (p.kind == PrimitiveKind::Line) return MarginRows(ds, v, 2, y0, y1, width);
    v[2] = g.Screen(p, 2);
    SnappedTriangle snapped;
    if (!SnapTriangle(ds, v, &snapped)) return false;
    return SnappedRows(ds, &snapped, v, y0, y1, width);
}

// The record of index k of a draw: an index from the index data (Index) or
// counted from the first vertex (void), plus the offset that takes the
// vertex it names to its record; false for a vertex outside the range drawn.
template <class Index>
struct RecordsOf {
    const Index* indices;
    int64_t offset;
    uint64_t last;  // the last record
    bool Record(uint32_t k, uint32_t* rec) const {
        uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(indices[k]) + offset);
        if (r > last) return false;
        *rec = static_cast<uint32_t>(r);
        return true;
    }
};
template <>
struct RecordsOf<void> {
    int64_t offset;
    uint64_t last;
    bool Record(uint32_t k, uint32_t* rec) const {
        uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(k) + offset);
        if (r > last) return false;
        *rec = static_cast<uint32_t>(r);
        return true;
    }
};

// Turns the indices of a range of primitives into triangles, lines or
// points in drawing order; primitives partly outside the clip planes are
// clipped, wholly outside dropped, those that draw nothing dropped too. What
// is left goes into the chunk with the bands it touches.
template <class Records>
class Assembler {
public:
    Assembler(const DrawState& ds, const Geometry& g, const Records& records, const Bands& bands, Chunk& chunk,
              int chunkIndex)
        : ds_(ds),
          g_(g),
          vr_(g.vr),
          corners_(g.corners),
          records_(records),
          bands_(bands),
          bandShift_(ShiftFor(bands.rows)),
          chunk_(chunk),
          chunkIndex_(static_cast<uint16_t>(chunkIndex)) {}

    template <uint32_t kType>
    void Triangles(uint32_t begin, uint32_t end) {
        for (uint32_t p = begin; p < end; ++p) {
            uint32_t k0, k1, k2;
            if constexpr (kType == K_D3DPT_TRIANGLELIST) {
                k0 = 3 * p;
                k1 = k0 + 1;
                k2 = k0 + 2;
            } else if constexpr (kType == K_D3DPT_TRIANGLESTRIP) {
                k0 = p + (p & 1);
                k1 = p + 1 - (p & 1);
                k2 = p + 2;
            } else {
                k0 = 0;
                k1 = p + 1;
                k2 = p + 2;
            }
            // The record numbers are kept in registers: a copy of them
            // through memory would wait for the stores.
            uint32_t r0, r1, r2;
            if (!records_.Record(k0, &r0) || !records_.Record(k1, &r1) || !records_.Record(k2, &r2)) continue;
            const Corner &a = corners_[r0], &b = corners_[r1], &c = corners_[r2];
            if (a.code & b.code & c.code & kPlaneBits) continue;
            uint32_t codes = a.code | b.code | c.code;
            Primitive prim{};
            prim.kind = PrimitiveKind::Triangle;
            prim.v[0] = r0;
            prim.v[1] = r1;
            prim.v[2] = r2;
            // Flat shading takes the colour of the triangle's first vertex.
            if (ds_.flat) {
                uint32_t first = r0;
                if constexpr (kType == K_D3DPT_TRIANGLEFAN) records_.Record(p + 1, &first);
                else if constexpr (kType == K_D3DPT_TRIANGLESTRIP) records_.Record(p, &first);
                SetFlat(first, &prim);
            }
            if (codes & kPlaneBits) {
                const uint32_t r[3] = {r0, r1, r2};
                ClipTriangle(ds_, vr_, r, prim, chunk_, g_.clippedStride, *this);
                continue;
            }
            // Inside every plane: snapped already, unless outside the snapping range.
            if (codes & kNoSnap) continue;
            SnappedTriangle snapped{{a.x, b.x, c.x}, {a.y, b.y, c.y}, 0};
            if (!KeepsArea(ds_, &snapped)) continue;
            const float* v[3] = {vr_.Screen(r0), vr_.Screen(r1), vr_.Screen(r2)};
            int y0, y1, width;
            if (SnappedRows(ds_, &snapped, v, &y0, &y1, &width)) Keep(prim, y0, y1, width);
        }
    }

    template <uint32_t kType>
    void Lines(uint32_t begin, uint32_t end, uint32_t primitiveCount) {
        for (uint32_t p = begin; p < end; ++p) {
            uint32_t k0 = kType == K_D3DPT_LINELIST ? 2 * p : p;
            uint32_t a, b;
            if (!records_.Record(k0, &a) || !records_.Record(k0 + 1, &b)) continue;
            uint32_t ca = Code(a), cb = Code(b);
            if (ca & cb) continue;
            Primitive prim{};
            prim.kind = PrimitiveKind::Line;
            if (ds_.flat) SetFlat(a, &prim);
            prim.lastPixel = ds_.lastPixel && (kType == K_D3DPT_LINELIST || p + 1 == primitiveCount);
            if ((ca | cb) == 0) {
                prim.v[0] = a;
                prim.v[1] = b;
                (*this)(prim);
            } else {
                ClipLine(ds_, vr_, a, b, prim, chunk_, g_.clippedStride, *this);
            }
        }
    }

    void Points(uint32_t begin, uint32_t end) {
        for (uint32_t p = begin; p < end; ++p) {
            uint32_t a;
            if (!records_.Record(p, &a) || Code(a) != 0) continue;
            Primitive prim{};
            prim.kind = PrimitiveKind::Point;
            if (ds_.flat) SetFlat(a, &prim);
            prim.v[0] = a;
            (*this)(prim);
        }
    }

    // Keeps a primitive that draws something (made by clipping, a line or a point).
    void operator()(Primitive prim) {
        int y0, y1, width;
        prim.chunk = chunkIndex_;  // where its clipped vertices are
        if (PrimitiveRows(ds_, g_, prim, &y0, &y1, &width)) Keep(prim, y0, y1, width);
    }

private:
    // Puts a primitive into the chunk, counting it in its bands.
    void Keep(Primitive prim, int y0, int y1, int width) {
        prim.chunk = chunkIndex_;
        int b0 = BandOf(y0), b1 = BandOf(y1);
        prim.span = static_cast<uint32_t>(b0) << 16 | static_cast<uint32_t>(b1);
        if (!chunk_.prims.Push(prim)) {
            chunk_.failed = true;
            return;
        }
        for (int b = b0; b <= b1; ++b) ++chunk_.bandSlots[b];
        chunk_.pixels += static_cast<int64_t>(y1 - y0 + 1) * width;
    }
    // The band of row y (y >= 0): a shift when bands have a power of two rows.
    int BandOf(int y) const { return (bandShift_ >= 0 ? y >> bandShift_ : y / bands_.rows) - bands_.first; }
    static int ShiftFor(int rows) {
        for (int shift = 0; shift < 16; ++shift)
            if (rows == 1 << shift) return shift;
        return -1;
    }
    uint32_t Code(uint32_t rec) const { return corners_[rec].code & kPlaneBits; }
    void SetFlat(uint32_t rec, Primitive* prim) const {
        const float* a = vr_.At(rec) + vr_.recAttr;
        prim->flatDiffuse = ToArgb({ToByte(a[0]), ToByte(a[1]), ToByte(a[2]), ToByte(a[3])});
        prim->flatSpecular = ToArgb({ToByte(a[4]), ToByte(a[5]), ToByte(a[6]), ToByte(a[7])});
    }

    const DrawState& ds_;
    const Geometry& g_;
    const VertexRecords& vr_;
    const Corner* corners_;
    const Records& records_;
    const Bands& bands_;
    int bandShift_;
    Chunk& chunk_;
    uint16_t chunkIndex_;
};

// ---------------------------------------------------------------- parallel stages
struct VertexJob {
    const VertexStage* vs;
    const DrawState* ds;
    const VertexRecords* vr;
    Corner* corners;
    int64_t first, count;
};

// Shades four vertices again one by one and counts those whose record
// differs in a word the rasteriser or the clipper reads.
void CheckFourVertices(const VertexJob& job, int64_t i) {
    const VertexRecords& vr = *job.vr;
    int differing = 0;
    for (int k = 0; k < 4; ++k) {
        float one[kScreen + kSa + 2 * kMaxAttr];
        const float* four = vr.At(static_cast<uint32_t>(i + k));
        ShadeVertex(*job.vs, *job.ds, vr, job.first + i + k, one);
        // Clip position, outcode and attributes; the screen vertex and the
        // attributes / w only inside every clip plane, where they are made.
        bool same = std::memcmp(one, four, sizeof(float) * kScreen) == 0 &&
                    std::memcmp(one + vr.recAttr, four + vr.recAttr, sizeof(float) * job.ds->attrCount) == 0;
        if (same && one[kCode] == 0.0f)
            same = std::memcmp(one + kScreen, four + kScreen, sizeof(float) * (vr.recAttr - kScreen)) == 0;
        Corner corner = CornerOf(one);
        same = same && std::memcmp(&corner, &job.corners[i + k], sizeof(Corner)) == 0;
        differing += !same;
    }
    g_checkedVertices += 4;
    g_differingVertices += differing;
}

void RunVertexJob(void* context, int index) {
    const VertexJob& job = *static_cast<const VertexJob*>(context);
    int64_t begin = static_cast<int64_t>(index) * kVertexChunk;
    int64_t end = std::min(job.count, begin + kVertexChunk);
    int64_t i = begin;
    if (job.vs->four.on) {
        bool check = g_checkVertexPaths.load();
        for (; i + 4 <= end; i += 4) {
            ShadeFourVertices(*job.vs, *job.ds, *job.vr, job.first + i, static_cast<uint32_t>(i), job.corners);
            if (check) CheckFourVertices(job, i);
        }
    }
    for (; i < end; ++i) {
        float* rec = job.vr->At(static_cast<uint32_t>(i));
        ShadeVertex(*job.vs, *job.ds, *job.vr, job.first + i, rec);
        job.corners[i] = CornerOf(rec);
    }
}

// Assembly of one chunk of the draw's primitives.
struct AssemblyJob {
    const DrawState* ds;
    const Geometry* g;
    const IndexSource* indices;
    const IndexRange* range;
    const Bands* bands;
    Chunk* chunks;
    uint32_t type, primitiveCount, perChunk;
};

template <class Records>
void AssembleChunk(const AssemblyJob& job, const Records& records, int index, uint32_t begin, uint32_t end) {
    Assembler<Records> assemble(*job.ds, *job.g, records, *job.bands, job.chunks[index], index);
    switch (job.type) {
    case K_D3DPT_POINTLIST: assemble.Points(begin, end); break;
    case K_D3DPT_LINELIST: assemble.template Lines<K_D3DPT_LINELIST>(begin, end, job.primitiveCount); break;
    case K_D3DPT_LINESTRIP: assemble.template Lines<K_D3DPT_LINESTRIP>(begin, end, job.primitiveCount); break;
    case K_D3DPT_TRIANGLELIST: assemble.template Triangles<K_D3DPT_TRIANGLELIST>(begin, end); break;
    case K_D3DPT_TRIANGLESTRIP: assemble.template Triangles<K_D3DPT_TRIANGLESTRIP>(begin, end); break;
    default: assemble.template Triangles<K_D3DPT_TRIANGLEFAN>(begin, end); break;
    }
}

void RunAssemblyJob(void* context, int index) {
    const AssemblyJob& job = *static_cast<const AssemblyJob*>(context);
    Chunk& chunk = job.chunks[index];
    chunk.prims.Clear();
    chunk.clipped.Clear();
    chunk.pixels = 0;
    chunk.failed = !chunk.bandSlots.Assign(static_cast<size_t>(job.bands->count), 0u);
    if (chunk.failed) return;
    uint32_t begin = static_cast<uint32_t>(index) * job.perChunk;
    uint32_t end = begin + std::min(job.perChunk, job.primitiveCount - begin);
    // Records are numbered from the first vertex of the range.
    const IndexSource& source = *job.indices;
    int64_t lo = job.range->lo;
    uint64_t last = static_cast<uint64_t>(job.range->hi - lo);
    if (!source.indices)
        AssembleChunk(job, RecordsOf<void>{static_cast<int64_t>(source.firstVertex) - lo, last}, index, begin, end);
    else if (source.indices32)
        AssembleChunk(job,
                      RecordsOf<uint32_t>{static_cast<const uint32_t*>(source.indices), source.baseVertex - lo, last},
                      index, begin, end);
    else
        AssembleChunk(job,
                      RecordsOf<uint16_t>{static_cast<const uint16_t*>(source.indices), source.baseVertex - lo, last},
                      index, begin, end);
    if (chunk.prims.Failed() || chunk.clipped.Failed()) chunk.failed = true;
}

// Every band's list of primitives: those of chunk 0 that touch it, then
// those of chunk 1, and so on, which is drawing order.
struct Bins {
    Buffer<uint32_t> start;  // count + 1 offsets into items
    Buffer<const Primitive*> items;
};

// Lays out the lists; each chunk's band counts become where its first
// primitive in that band goes. False when out of memory.
bool LayOutBins(const Bands& bands, Chunk* chunks, int chunkCount, Bins* bins) {
    if (!bins->start.Resize(static_cast<size_t>(bands.count) + 1)) return false;
    uint32_t total = 0;
    for (int b = 0; b < bands.count; ++b) {
        bins->start[b] = total;
        for (int c = 0; c < chunkCount; ++c) {
            uint32_t n = chunks[c].bandSlots[b];
            chunks[c].bandSlots[b] = total;
            total += n;
        }
    }
    bins->start[bands.count] = total;
    return bins->items.Resize(total);
}

struct BinJob {
    Chunk* chunks;
    Bins* bins;
};

void RunBinJob(void* context, int index) {
    const BinJob& job = *static_cast<const BinJob*>(context);
    Chunk& chunk = job.chunks[index];
    const Primitive** items = job.bins->items.data();
    for (const Primitive& p : chunk.prims)
        for (uint32_t b = p.span >> 16; b <= (p.span & 0xFFFF); ++b) items[chunk.bandSlots[b]++] = &p;
}

struct BandJob {
    const DrawState* ds;
    const Geometry* g;
    const Bands* bands;
    const Bins* bins;
};

void RunBandJob(void* context, int index) {
    const BandJob& job = *static_cast<const BandJob*>(context);
    const DrawState& ds = *job.ds;
    RasterPass pass;
    pass.x0 = ds.clipX0;
    pass.x1 = ds.clipX1;
    int rows = job.bands->rows;
    pass.y0 = std::max(ds.clipY0, (job.bands->first + index) * rows);
    pass.y1 = std::min(ds.clipY1, (job.bands->first + index + 1) * rows);
    const Primitive* const* items = job.bins->items.data();
    for (uint32_t k = job.bins->start[index]; k < job.bins->start[index + 1]; ++k)
        RasterPrimitive(ds, pass, *job.g, *items[k]);
}

}  // namespace

// The pipeline's working memory, kept between draws to avoid allocations,
// and the device's rasterising threads.
struct Pipeline {
    Buffer<float> records;
    Buffer<Corner> corners;
    Buffer<VLight> lights;
    Chunk chunks[kMaxChunks];
    Bins bins;
    WorkerPool* workers = nullptr;
    int threads = 1;
};

Pipeline* CreatePipeline() {
    Pipeline* pl = new (std::nothrow) Pipeline;
    if (!pl) return nullptr;
    pl->threads = RenderThreadSetting();
    pl->workers = StartWorkers(pl->threads);
    return pl;
}

WorkerPool* PipelineWorkers(Pipeline* pipeline) { return pipeline ? pipeline->workers : nullptr; }

void DestroyPipeline(Pipeline* pipeline) {
    if (!pipeline) return;
    StopWorkers(pipeline->workers);
    delete pipeline;
}

namespace {

// Follows a change of the thread setting between draws.
void FollowThreadSetting(Pipeline& pl) {
    int threads = RenderThreadSetting();
    if (threads == pl.threads) return;
    StopWorkers(pl.workers);
    pl.threads = threads;
    pl.workers = StartWorkers(threads);
}

// Assembly, clipping and the sorting into bands, in chunks of primitives on
// every thread; *chunkCount: the chunks used.
K_HRESULT AssemblyStage(Pipeline& pl, const DrawState& ds, const Geometry& g, const Bands& bands, uint32_t type,
                        uint32_t primitiveCount, const IndexSource& indices, const IndexRange& range, int* chunkCount) {
    uint32_t perChunk = std::max<uint32_t>(
        kMinChunkPrimitives,
        static_cast<uint32_t>((static_cast<uint64_t>(primitiveCount) + kMaxChunks - 1) / kMaxChunks));
    *chunkCount = static_cast<int>((static_cast<uint64_t>(primitiveCount) + perChunk - 1) / perChunk);
    AssemblyJob job{&ds, &g, &indices, &range, &bands, pl.chunks, type, primitiveCount, perChunk};
    RunJobs(pl.workers, *chunkCount, &RunAssemblyJob, &job);
    for (int c = 0; c < *chunkCount; ++c)
        if (pl.chunks[c].failed) return K_E_OUTOFMEMORY;
    return K_D3D_OK;
}

// The pixel stage: on the calling thread for small draws, else band by band
// on every thread. Each pixel sees the primitives in drawing order either way.
K_HRESULT RasterStage(Pipeline& pl, const DrawState& ds, const Geometry& g, const Bands& bands, int chunkCount) {
    int64_t pixels = 0;
    for (int c = 0; c < chunkCount; ++c) pixels += pl.chunks[c].pixels;
    // The test control splits every draw.
    if (g_testBandRows.load() > 0) pixels = std::max(pixels, kParallelPixels);
    if (!pl.workers || pixels < kParallelPixels) {
        RasterPass pass;
        pass.x0 = ds.clipX0;
        pass.y0 = ds.clipY0;
        pass.x1 = ds.clipX1;
        pass.y1 = ds.clipY1;
        for (int c = 0; c < chunkCount; ++c)
            for (const Primitive& p : pl.chunks[c].prims) RasterPrimitive(ds, pass, g, p);
        return K_D3D_OK;
    }
    if (!LayOutBins(bands, pl.chunks, chunkCount, &pl.bins)) return K_E_OUTOFMEMORY;
    BinJob binJob{pl.chunks, &pl.bins};
    RunJobs(pl.workers, chunkCount, &RunBinJob, &binJob);
    BandJob job{&ds, &g, &bands, &pl.bins};
    RunJobs(pl.workers, bands.count, &RunBandJob, &job, bands.first);
    return K_D3D_OK;
}

}  // namespace

// ---------------------------------------------------------------- the draw call
K_HRESULT DeviceImpl::DrawCommon(uint32_t type, uint32_t primitiveCount, const StreamView& sv, const void* indices,
                                 bool indices32, int64_t baseVertex, uint32_t firstVertex) {
    VertexLayout L;
    if (!ResolveLayout(*this, &L)) return K_D3DERR_INVALIDCALL;
    if (!renderTarget) return K_D3DERR_INVALIDCALL;
    if (!sv.base[L.positionStream]) return K_D3DERR_INVALIDCALL;
    if (primitiveCount == 0) return K_D3D_OK;
    Pipeline& pl = *pipeline;
    FollowThreadSetting(pl);

    DrawState ds;
    if (!SetUpTargetStates(*this, &ds)) return K_D3D_OK;
    TexCoordSources tc;
    SetUpStages(*this, &ds, &tc);
    ds.filler = ChooseFill(&ds);

    IndexSource source{indices, indices32, baseVertex, firstVertex};
    IndexRange range;
    range.count = IndexCount(type, primitiveCount);
    FindIndexRange(pl.workers, source, &range);
    uint64_t limit = StreamLimit(L, sv);
    if (range.hi < 0 || range.lo >= static_cast<int64_t>(limit)) return K_D3D_OK;
    range.hi = std::min<int64_t>(range.hi, static_cast<int64_t>(limit) - 1);
    if (range.hi - range.lo >= (1 << 24)) return K_D3DERR_INVALIDCALL;
    int64_t count = range.hi - range.lo + 1;

    // The screen block (x y z q) is followed directly by the attributes / w,
    // so a record's screen vertex is what the rasteriser takes.
    Geometry g;
    VertexRecords& vr = g.vr;
    vr.recAttrW = kScreen + kSa;
    vr.recAttr = vr.recAttrW + ds.attrCount;
    vr.stride = vr.recAttr + ds.attrCount;
    if (!pl.records.Resize(static_cast<size_t>(count) * vr.stride) || !pl.corners.Resize(static_cast<size_t>(count)))
        return K_E_OUTOFMEMORY;
    g.corners = pl.corners.data();
    vr.base = pl.records.data();
    g.chunks = pl.chunks;
    g.clippedStride = kSa + ds.attrCount;

    VertexStage vs;
    SetUpVertexStage(*this, ds, L, sv, tc, &pl.lights, &vs);
    if (pl.lights.Failed()) return K_E_OUTOFMEMORY;
    VertexJob vertexJob{&vs, &ds, &vr, pl.corners.data(), range.lo, count};
    RunJobs(pl.workers, static_cast<int>((count + kVertexChunk - 1) / kVertexChunk), &RunVertexJob, &vertexJob);

    Bands bands = BandsFor(ds);
    int chunkCount = 0;
    K_HRESULT hr = AssemblyStage(pl, ds, g, bands, type, primitiveCount, source, range, &chunkCount);
    if (hr == K_D3D_OK) hr = RasterStage(pl, ds, g, bands, chunkCount);
    ds.rt->Touch();
    return hr;
}

}  // namespace kd3d

void K_D3D9SetRenderBandRows(int rows) { kd3d::g_testBandRows.store(rows > 0 ? rows : 0); }

void K_D3D9SetSpecialisedPixelPaths(bool on) { kd3d::g_specialisedPaths.store(on); }

void K_D3D9SetVertexPathCheck(bool on) { kd3d::g_checkVertexPaths.store(on); }

K_D3D9VertexPathCounts K_D3D9TakeVertexPathCounts() {
    return {kd3d::g_checkedVertices.exchange(0), kd3d::g_differingVertices.exchange(0)};
}
