// Euler rotation builders for the six axis orders and the extraction of the
// angles back from a matrix.
#include "math/math3d.h"

namespace {

// Builds a rotation from three angles in radians for a chosen axis order, and recovers angles from
// such a matrix. Each builder multiplies the single-axis matrices left to right in the order its
// name gives. Its extractor inverts that product: one element holds plus or minus the sine of the
// middle angle alone, and ratios of other elements give the outer two. Near plus or minus 90
// degrees those ratios vanish, so the extractor fixes one angle at zero and returns -1, still with
// usable angles.
constexpr float kHalfPi = 1.57079632679489661923f;

// 3 x 3 product of two rotation blocks, the rest kept as in the identity.
Mat4 Mul3(const Mat4& a, const Mat4& b) {
    Mat4 r = IdentityMat4;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    return r;
}

// The order of the factors is the whole difference between the builders, since rotations about
// different axes do not commute. out must not be null.
int Build(Mat4* out, const Mat4& first, const Mat4& second, const Mat4& third) {
    *out = Mul3(Mul3(first, second), third);
    return 0;
}

// The element that holds (+/-) the sine of the middle angle alone is near 1
// or -1 in gimbal lock.
bool Gimbal(float g) { return (0.99999f < g && g < 1.000001f) || (-1.000001f < g && g < -0.99999f); }

// Cosine of the middle angle, from the pair (first, second) whose atan2 gave
// the third angle: second / cos(third), or first / sin(third) when that
// cosine is too small.
float MiddleCos(float first, float second, float third) {
    float s, c;
    SinCosF(third, &s, &c);
    // With third at 90 degrees, second is about 0 and dividing it by c would lose the result; a
    // first of 0.5 then gives 0.5 / 1 = 0.5.
    if (AbsF(c) < 1e-6f) return first / s;
    return second / c;
}

// Outputs stay in x, y, z order whatever the rotation order, and a null pointer skips that angle.
int Store(int result, float x, float y, float z, float* ox, float* oy, float* oz) {
    if (ox != nullptr) *ox = x;
    if (oy != nullptr) *oy = y;
    if (oz != nullptr) *oz = z;
    return result;
}

// Expects g near 1 or -1, as Gimbal ensures; callers negate elements that hold minus the sine.
float HalfPiBySign(float g) { return g > 0.5f ? kHalfPi : -kHalfPi; }

}  // namespace

int MakeRotateXYZMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateX(x), Mat4RotateY(y), Mat4RotateZ(z));
}

int MakeRotateXZYMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateX(x), Mat4RotateZ(z), Mat4RotateY(y));
}

int MakeRotateYXZMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateY(y), Mat4RotateX(x), Mat4RotateZ(z));
}

int MakeRotateYZXMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateY(y), Mat4RotateZ(z), Mat4RotateX(x));
}

int MakeRotateZXYMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateZ(z), Mat4RotateX(x), Mat4RotateY(y));
}

int MakeRotateZYXMat4(Mat4* out, float x, float y, float z) {
    return Build(out, Mat4RotateZ(z), Mat4RotateY(y), Mat4RotateX(x));
}

int ExtractRotateXYZAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    // Here only a combination of x and z is determined, so x becomes 0 and z carries the whole
    // turn. For y = 90 degrees m[0][2] is -1, and negating it gives +kHalfPi.
    if (Gimbal(m[0][2])) return Store(-1, 0.0f, HalfPiBySign(-m[0][2]), Atan2F(-m[1][0], m[1][1]), ox, oy, oz);
    const float x = Atan2F(m[1][2], m[2][2]);
    const float z = Atan2F(m[0][1], m[0][0]);
    // MiddleCos comes out positive, so y stays within 90 degrees of zero: angles (0, 120, 0) come
    // back as y = 60 with half turns in x and z, the same rotation.
    const float y = Atan2F(-m[0][2], MiddleCos(m[0][1], m[0][0], z));
    return Store(0, x, y, z, ox, oy, oz);
}

int ExtractRotateXZYAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    if (Gimbal(m[0][1])) return Store(-1, 0.0f, Atan2F(m[2][0], m[2][2]), HalfPiBySign(m[0][1]), ox, oy, oz);
    const float y = Atan2F(-m[0][2], m[0][0]);
    const float x = Atan2F(-m[2][1], m[1][1]);
    // Column 1 is untouched by the final Y rotation, so x and the cosine of z both come from it.
    const float z = Atan2F(m[0][1], MiddleCos(-m[2][1], m[1][1], x));
    return Store(0, x, y, z, ox, oy, oz);
}

int ExtractRotateYXZAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    if (Gimbal(m[1][2])) return Store(-1, HalfPiBySign(m[1][2]), 0.0f, Atan2F(m[0][1], m[0][0]), ox, oy, oz);
    const float z = Atan2F(-m[1][0], m[1][1]);
    const float y = Atan2F(-m[0][2], m[2][2]);
    const float x = Atan2F(m[1][2], MiddleCos(-m[0][2], m[2][2], y));
    return Store(0, x, y, z, ox, oy, oz);
}

int ExtractRotateYZXAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    // m[1][0] is minus the sine of z, hence the negation; y, the first rotation, is the angle set
    // to 0.
    if (Gimbal(m[1][0])) return Store(-1, Atan2F(-m[2][1], m[2][2]), 0.0f, HalfPiBySign(-m[1][0]), ox, oy, oz);
    const float x = Atan2F(m[1][2], m[1][1]);
    const float y = Atan2F(m[2][0], m[0][0]);
    const float z = Atan2F(-m[1][0], MiddleCos(m[2][0], m[0][0], y));
    return Store(0, x, y, z, ox, oy, oz);
}

int ExtractRotateZXYAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    if (Gimbal(m[2][1])) return Store(-1, HalfPiBySign(-m[2][1]), Atan2F(-m[0][2], m[0][0]), 0.0f, ox, oy, oz);
    const float y = Atan2F(m[2][0], m[2][2]);
    const float z = Atan2F(m[0][1], m[1][1]);
    const float x = Atan2F(-m[2][1], MiddleCos(m[0][1], m[1][1], z));
    return Store(0, x, y, z, ox, oy, oz);
}

int ExtractRotateZYXAngles(const Mat4* mat, float* ox, float* oy, float* oz) {
    const auto& m = mat->m;
    // m[2][0] is the sine of y with its sign unchanged, so it is passed on as it is.
    if (Gimbal(m[2][0])) return Store(-1, Atan2F(m[1][2], m[1][1]), HalfPiBySign(m[2][0]), 0.0f, ox, oy, oz);
    const float x = Atan2F(-m[2][1], m[2][2]);
    const float z = Atan2F(-m[1][0], m[0][0]);
    const float y = Atan2F(m[2][0], MiddleCos(-m[1][0], m[0][0], z));
    return Store(0, x, y, z, ox, oy, oz);
}
