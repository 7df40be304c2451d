// Four-pixel arithmetic of the software device's fill paths (SSE2, the
// x86-64 baseline). Every function computes exactly what the one-pixel code
// of the pixel stage computes for each of its four lanes: the same float
// operations in the same order, or integer arithmetic with the same result.
//
// Colours of four pixels are kept in "pair form": two vectors of eight
// 16-bit channels, even = (blue, red) and odd = (green, alpha) of each pixel,
// so that every channel of four pixels takes one step of integer arithmetic.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "platform/d3d9/d3d9.h"

namespace kd3d::simd {

using F4 = __m128;
using I4 = __m128i;

struct Quad {
    I4 even, odd;  // per pixel: blue | red << 16, green | alpha << 16
};

inline F4 Lanes0123() { return _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f); }

inline int Bits(I4 mask) { return _mm_movemask_ps(_mm_castsi128_ps(mask)); }
inline I4 Select(I4 mask, I4 a, I4 b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline F4 Select(F4 mask, F4 a, F4 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// v < 0 ? 0 : (v > 1 ? 1 : v), NaN kept.
inline F4 Clamp01(F4 v) { return _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_setzero_ps(), v)); }

// static_cast<int>(std::floor(x)) as the processor does it: the nearest
// integer below, and INT_MIN for NaN and values outside int.
inline I4 FloorToInt(F4 x) {
    const I4 t = _mm_cvttps_epi32(x);
    const I4 above = _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), x));
    const I4 outside = _mm_cmpeq_epi32(t, _mm_set1_epi32(INT32_MIN));
    return _mm_add_epi32(t, _mm_andnot_si128(outside, above));  // above is -1
}
// Lanes with |x| < 2^23, where floor(x) is (float)FloorToInt(x) and x - floor(x) is the fraction.
inline int SmallBits(F4 x) {
    const F4 magnitude = _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(8388608.0f)));
}

// Four lanes of static_cast<int>(v * 255 + 0.5) clamped to 0..255, as 16-bit
// values in lanes 0-3 of the result (saturating to 16 bits first keeps the clamp).
inline I4 ByteWords(F4 a, F4 b) {
    const F4 k255 = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    const I4 ia = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(a, k255), half));
    const I4 ib = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(b, k255), half));
    const I4 w = _mm_packs_epi32(ia, ib);  // a0..a3 b0..b3
    return _mm_min_epi16(_mm_max_epi16(w, _mm_setzero_si128()), _mm_set1_epi16(255));
}
// Interleaves words a0..a3 | b0..b3 into a0 b0 a1 b1 ... (one pixel per 32-bit lane).
inline I4 PairWords(I4 ab) { return _mm_unpacklo_epi16(ab, _mm_srli_si128(ab, 8)); }
// Pair form of four interpolated colours (channels 0..1 in floats).
inline Quad QuadFromFloats(F4 r, F4 g, F4 b, F4 a) { return {PairWords(ByteWords(b, r)), PairWords(ByteWords(g, a))}; }

inline Quad QuadFromArgb(I4 c) { return {_mm_and_si128(c, _mm_set1_epi32(0x00FF00FF)), _mm_srli_epi16(c, 8)}; }
inline I4 ArgbFromQuad(const Quad& q) { return _mm_or_si128(q.even, _mm_slli_epi16(q.odd, 8)); }
inline Quad Broadcast(uint32_t argb) { return QuadFromArgb(_mm_set1_epi32(static_cast<int>(argb))); }

// Per 16-bit channel round(a * b / 255) for a, b in 0..255 (Mul8).
inline I4 Mul8(I4 a, I4 b) {
    const I4 t = _mm_add_epi16(_mm_mullo_epi16(a, b), _mm_set1_epi16(128));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
}
inline Quad Mul8(const Quad& a, const Quad& b) { return {Mul8(a.even, b.even), Mul8(a.odd, b.odd)}; }

// Per 16-bit channel (t + 127) / 255 for t in 0..65025 (Div255).
inline I4 Div255(I4 t) {
    const I4 x = _mm_add_epi16(t, _mm_set1_epi16(127));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// Colour channels of a plus those of b, at most 255; a's alpha kept.
inline Quad AddColourSaturated(const Quad& a, const Quad& b) {
    const I4 k255 = _mm_set1_epi16(255);
    const I4 colourOnly = _mm_set1_epi32(0x0000FFFF);
    return {_mm_min_epi16(_mm_add_epi16(a.even, b.even), k255),
            _mm_min_epi16(_mm_add_epi16(a.odd, _mm_and_si128(b.odd, colourOnly)), k255)};
}

// Each pixel's alpha in both 16-bit halves of its lane.
inline I4 AlphaPairs(const Quad& q) {
    const I4 a = _mm_srli_epi32(q.odd, 16);
    return _mm_or_si128(a, _mm_slli_epi32(a, 16));
}
// Per lane: weight w (0..256, in both halves) of b against a:
// (a * (256 - w) + b * w + 128) >> 8 per channel (Lerp32).
inline I4 Lerp(I4 a, I4 b, I4 w) {
    const I4 t = _mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(_mm_set1_epi16(256), w)), _mm_mullo_epi16(b, w));
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_set1_epi16(128)), 8);
}
inline I4 LerpArgb(I4 a, I4 b, I4 w) {
    Quad qa = QuadFromArgb(a), qb = QuadFromArgb(b);
    return ArgbFromQuad({Lerp(qa.even, qb.even, w), Lerp(qa.odd, qb.odd, w)});
}
inline I4 WeightPairs(I4 w) { return _mm_or_si128(w, _mm_slli_epi32(w, 16)); }

// The bilinear blend of four texels per lane (Bilerp): per channel
// top = c00 (256 - wu) + c10 wu, bottom likewise, then
// (top (256 - wv) + bottom wv + 32768) >> 16. The second step splits top and
// bottom into their high and low bytes, each weighed in one multiply-add of
// 16-bit pairs: (high sum << 8) + low sum is the whole sum, below 2^25.
inline I4 Bilerp(I4 c00, I4 c10, I4 c01, I4 c11, I4 wu, I4 wv) {
    const I4 u1 = WeightPairs(wu), u0 = _mm_sub_epi16(_mm_set1_epi16(256), u1);
    const I4 v = _mm_or_si128(_mm_sub_epi32(_mm_set1_epi32(256), wv), _mm_slli_epi32(wv, 16));  // v0 | v1 << 16
    const I4 vLow = _mm_unpacklo_epi32(v, v), vHigh = _mm_unpackhi_epi32(v, v);
    const I4 lowByte = _mm_set1_epi16(0xFF), round = _mm_set1_epi32(32768);
    auto rows = [&](I4 top, I4 bottom) {  // two channels per lane
        const I4 high = _mm_unpacklo_epi16(_mm_srli_epi16(top, 8), _mm_srli_epi16(bottom, 8));
        const I4 highUpper = _mm_unpackhi_epi16(_mm_srli_epi16(top, 8), _mm_srli_epi16(bottom, 8));
        const I4 low = _mm_unpacklo_epi16(_mm_and_si128(top, lowByte), _mm_and_si128(bottom, lowByte));
        const I4 lowUpper = _mm_unpackhi_epi16(_mm_and_si128(top, lowByte), _mm_and_si128(bottom, lowByte));
        auto sum = [&](I4 h, I4 l, I4 weights) {
            const I4 whole = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(h, weights), 8), _mm_madd_epi16(l, weights));
            return _mm_srli_epi32(_mm_add_epi32(whole, round), 16);
        };
        return _mm_packs_epi32(sum(high, low, vLow), sum(highUpper, lowUpper, vHigh));
    };
    const Quad a = QuadFromArgb(c00), b = QuadFromArgb(c10), c = QuadFromArgb(c01), d = QuadFromArgb(c11);
    auto across = [&](I4 x0, I4 x1) { return _mm_add_epi16(_mm_mullo_epi16(x0, u0), _mm_mullo_epi16(x1, u1)); };
    return ArgbFromQuad(
        {rows(across(a.even, b.even), across(c.even, d.even)), rows(across(a.odd, b.odd), across(c.odd, d.odd))});
}

// The source-alpha blends over a destination (both in pair form):
// inverse source alpha Sat(Div255(s sa + d (255 - sa))), and one
// Sat(Div255(s sa + 255 d)) = Sat(d + Div255(s sa)).
inline Quad BlendAlpha(const Quad& s, const Quad& d) {
    const I4 sa = AlphaPairs(s), keep = _mm_sub_epi16(_mm_set1_epi16(255), sa);
    return {Div255(_mm_add_epi16(_mm_mullo_epi16(s.even, sa), _mm_mullo_epi16(d.even, keep))),
            Div255(_mm_add_epi16(_mm_mullo_epi16(s.odd, sa), _mm_mullo_epi16(d.odd, keep)))};
}
inline Quad BlendAdd(const Quad& s, const Quad& d) {
    const I4 sa = AlphaPairs(s), k255 = _mm_set1_epi16(255);
    return {_mm_min_epi16(_mm_add_epi16(d.even, Div255(_mm_mullo_epi16(s.even, sa))), k255),
            _mm_min_epi16(_mm_add_epi16(d.odd, Div255(_mm_mullo_epi16(s.odd, sa))), k255)};
}

// log2 of positive normal floats to within 1e-5: the exponent plus a
// polynomial of the mantissa (taken in [sqrt(1/2), sqrt(2))).
inline F4 Log2Estimate(F4 m) {
    const I4 bits = _mm_castps_si128(m);
    I4 e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
    F4 f = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x7FFFFF)), _mm_set1_epi32(0x3F800000)));
    const F4 upper = _mm_cmpge_ps(f, _mm_set1_ps(1.41421356f));
    f = Select(upper, _mm_mul_ps(f, _mm_set1_ps(0.5f)), f);
    e = _mm_sub_epi32(e, _mm_castps_si128(upper));  // upper is -1
    const F4 x = _mm_sub_ps(f, _mm_set1_ps(1.0f));
    const float c[] = {1.442696432f,    -7.213640399e-1f, 4.806291470e-1f, -3.593506527e-1f,
                       2.956335996e-1f, -2.695062758e-1f, 1.721287350e-1f};
    // Estrin's scheme: the same polynomial in three steps of dependent arithmetic, not seven.
    auto pair = [&](int k) { return _mm_add_ps(_mm_set1_ps(c[k]), _mm_mul_ps(_mm_set1_ps(c[k + 1]), x)); };
    const F4 x2 = _mm_mul_ps(x, x), x4 = _mm_mul_ps(x2, x2);
    const F4 low = _mm_add_ps(pair(0), _mm_mul_ps(x2, pair(2)));
    const F4 high6 = _mm_add_ps(pair(4), _mm_mul_ps(x2, _mm_set1_ps(c[6])));
    const F4 q = _mm_add_ps(low, _mm_mul_ps(x4, high6));
    return _mm_add_ps(_mm_cvtepi32_ps(e), _mm_mul_ps(x, q));
}

// Lanes where the comparison function holds (any other value: always), for
// floats (NaN compares as in scalar code) and for integers.
inline I4 Compare(uint32_t func, F4 a, F4 b) {
    switch (func) {
    case K_D3DCMP_NEVER: return _mm_setzero_si128();
    case K_D3DCMP_LESS: return _mm_castps_si128(_mm_cmplt_ps(a, b));
    case K_D3DCMP_EQUAL: return _mm_castps_si128(_mm_cmpeq_ps(a, b));
    case K_D3DCMP_LESSEQUAL: return _mm_castps_si128(_mm_cmple_ps(a, b));
    case K_D3DCMP_GREATER: return _mm_castps_si128(_mm_cmpgt_ps(a, b));
    case K_D3DCMP_NOTEQUAL: return _mm_castps_si128(_mm_cmpneq_ps(a, b));
    case K_D3DCMP_GREATEREQUAL: return _mm_castps_si128(_mm_cmpge_ps(a, b));
    default: return _mm_set1_epi32(-1);
    }
}
inline I4 Compare(uint32_t func, I4 a, I4 b) {
    const I4 ones = _mm_set1_epi32(-1);
    switch (func) {
    case K_D3DCMP_NEVER: return _mm_setzero_si128();
    case K_D3DCMP_LESS: return _mm_cmplt_epi32(a, b);
    case K_D3DCMP_EQUAL: return _mm_cmpeq_epi32(a, b);
    case K_D3DCMP_LESSEQUAL: return _mm_xor_si128(_mm_cmpgt_epi32(a, b), ones);
    case K_D3DCMP_GREATER: return _mm_cmpgt_epi32(a, b);
    case K_D3DCMP_NOTEQUAL: return _mm_xor_si128(_mm_cmpeq_epi32(a, b), ones);
    case K_D3DCMP_GREATEREQUAL: return _mm_xor_si128(_mm_cmplt_epi32(a, b), ones);
    default: return ones;
    }
}

}  // namespace kd3d::simd
