// Vectors, matrices, projections and rectangle clipping.
#include "math/math3d.h"

#include <cmath>

// ---------------------------------------------------------------- scalars

void SinCosF(float angle, float* sine, float* cosine) {
    *sine = std::sin(angle);
    *cosine = std::cos(angle);
}

float AbsF(float v) { return std::fabs(v); }

float SqrtF(float v) { return std::sqrt(v); }

float Atan2F(float y, float x) { return std::atan2(y, x); }

// ---------------------------------------------------------------- screen size

namespace {

// Shared by the projection builders in this file through GetMathScreenSize. Installing another
// source changes later matrices, not ones already built.
struct MathState {
    ScreenSizeSource screenSize;
};

// Starts with no source, so a projection can be built before any screen exists.
MathState g_math = {nullptr};

// Aspect (height / width) of the main screen, for projections given aspect < 0.
float ScreenAspect() {
    // The size is read anew on each call, so a resized screen shows up in the next projection.
    // With the default 640 x 480 the result is 480 / 640 = 0.75.
    int w = 0, h = 0;
    GetMathScreenSize(&w, &h);
    return static_cast<float>(h) / static_cast<float>(w);
}

}  // namespace

void SetScreenSizeSource(ScreenSizeSource source) { g_math.screenSize = source; }

void GetMathScreenSize(int* width, int* height) {
    // An installed source fills both values by itself; the defaults below are not mixed with its
    // answer.
    if (g_math.screenSize != nullptr) {
        g_math.screenSize(width, height);
        return;
    }
    *width = 640;
    *height = 480;
}

// ---------------------------------------------------------------- matrices

int MultiplyMat4(Mat4* out, const Mat4* a, const Mat4* b) {
    // Form every product first so that out may be a or b.
    Mat4 r;
    // Row i of a is combined with column j of b. With row vectors this means a acts on a point
    // before b does.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            r.m[i][j] =
                a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j] + a->m[i][3] * b->m[3][j];
        }
    }
    // r is complete at this point, so overwriting an input can no longer disturb the sums.
    if (out != nullptr) *out = r;
    return 0;
}

int InvertMat4(Mat4* out, const Mat4* src) {
    // Work on a copy so that out may be the source.
    double a[4][4];
    // The copy is also a widening to double, which keeps the differences of products below from
    // losing digits when large terms nearly cancel.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) a[r][c] = src->m[r][c];

    // 2 x 2 minors of the top two and of the bottom two rows.
    const double s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    // s0 to s5 take the column pairs 01, 02, 03, 12, 13, 23 of rows 0 and 1, and c0 to c5 take the
    // same pairs of rows 2 and 3. Index i in one set therefore complements index 5 - i in the
    // other.
    const double s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const double s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const double s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const double s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const double s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const double c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const double c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const double c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const double c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const double c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const double c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];

    // Laplace expansion along the row pairs: each s minor meets the c minor of the two columns it
    // leaves out, as s0 (columns 0, 1) meets c5 (columns 2, 3).
    const float det = static_cast<float>(s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0);
    // The limit is absolute, so it also turns down regular matrices that shrink a lot: a uniform
    // scale of 0.004 has determinant 6.4e-8 and fails, while 0.005 gives 1.25e-7 and passes.
    // Returning here leaves out unwritten.
    if (det > -1e-7f && det < 1e-7f) return -1;
    const double d = det;

    // Adjugate (transposed cofactors) divided by the determinant.
    double r[4][4];
    // Result columns 0 and 1 combine the c minors with elements of rows 1 and 0; columns 2 and 3
    // combine the s minors with elements of rows 3 and 2. The signs alternate like a chessboard,
    // so a change to one term must keep that pattern.
    r[0][0] = (a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3);
    r[0][1] = (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3);
    r[0][2] = (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3);
    r[0][3] = (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3);
    r[1][0] = (-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1);
    r[1][1] = (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1);
    r[1][2] = (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1);
    r[1][3] = (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1);
    r[2][0] = (a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0);
    r[2][1] = (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0);
    r[2][2] = (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0);
    r[2][3] = (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0);
    r[3][0] = (-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0);
    r[3][1] = (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0);
    r[3][2] = (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0);
    r[3][3] = (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out->m[i][j] = static_cast<float>(r[i][j] / d);
    return 0;
}

int TransposeMat4(Mat4* out, const Mat4* m) {
    // Without the copy an in-place transpose would read elements that the loop had already
    // overwritten.
    const Mat4 t = *m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out->m[r][c] = t.m[c][r];
    return 0;
}

int MakeScaleMat4(Mat4* out, float sx, float sy, float sz) {
    *out = IdentityMat4;
    out->m[0][0] = sx;
    out->m[1][1] = sy;
    out->m[2][2] = sz;
    return 0;
}

int MakeTranslateMat4(Mat4* out, float x, float y, float z) {
    *out = IdentityMat4;
    // Row 3 is multiplied by the implied w of 1 of a point, which is why the offset belongs here
    // and not in column 3.
    out->m[3][0] = x;
    out->m[3][1] = y;
    out->m[3][2] = z;
    return 0;
}

int MakeRotateXMat4(Mat4* out, float angle) {
    float s, c;
    SinCosF(angle, &s, &c);
    *out = IdentityMat4;
    // A quarter turn takes +Y to +Z: row 1 becomes (0, 0, 1). For row vectors the negative sine
    // belongs in row 2.
    out->m[1][1] = c;
    out->m[1][2] = s;
    out->m[2][1] = -s;
    out->m[2][2] = c;
    return 0;
}

int MakeRotateYMat4(Mat4* out, float angle) {
    float s, c;
    SinCosF(angle, &s, &c);
    *out = IdentityMat4;
    out->m[0][0] = c;
    // The sine signs are mirrored compared with the X and Z builders, because the cyclic order of
    // axes is Z to X. A quarter turn takes +Z to +X.
    out->m[0][2] = -s;
    out->m[2][0] = s;
    out->m[2][2] = c;
    return 0;
}

int MakeRotateZMat4(Mat4* out, float angle) {
    float s, c;
    SinCosF(angle, &s, &c);
    *out = IdentityMat4;
    out->m[0][0] = c;
    // A quarter turn takes +X to +Y, since row 0 becomes (0, 1, 0).
    out->m[0][1] = s;
    out->m[1][0] = -s;
    out->m[1][1] = c;
    return 0;
}

// ---------------------------------------------------------------- camera and projections

int MakeLookAtMat4(Mat4* out, const Vec3* eye, const Vec3* target, const Vec3* up) {
    // All three axes come from the unnormalised vectors, then are normalised.
    Vec3 z, x, y;
    // target must differ from eye and up must not be parallel to the view direction; otherwise an
    // axis has zero length and NormalizeVec3 divides by zero.
    SubVec3(&z, target, eye);
    // The operand order fixes the handedness. Looking along +Z with up +Y gives x = up cross z =
    // (1, 0, 0); swapping the operands would mirror the view.
    CrossVec3(&x, up, &z);
    CrossVec3(&y, &z, &x);
    NormalizeVec3(&x, &x);
    NormalizeVec3(&y, &y);
    NormalizeVec3(&z, &z);
    const Vec3 e = *eye;
    // The axes go into the columns, which is the transpose, and so the inverse, of a rotation that
    // has them as rows.
    out->m[0][0] = x.x;
    out->m[0][1] = y.x;
    out->m[0][2] = z.x;
    out->m[0][3] = 0.0f;
    out->m[1][0] = x.y;
    out->m[1][1] = y.y;
    out->m[1][2] = z.y;
    out->m[1][3] = 0.0f;
    out->m[2][0] = x.z;
    out->m[2][1] = y.z;
    out->m[2][2] = z.z;
    out->m[2][3] = 0.0f;
    // Minus the eye position measured along each axis, so that the eye itself lands on the origin.
    out->m[3][0] = -DotVec3(&x, &e);
    out->m[3][1] = -DotVec3(&y, &e);
    out->m[3][2] = -DotVec3(&z, &e);
    out->m[3][3] = 1.0f;
    return 0;
}

int MakePerspectiveMat4(Mat4* out, float fov, float zNear, float zFar, float aspect) {
    if (aspect < 0.0f) aspect = ScreenAspect();
    float s, c;
    // Half the angle is used because fov spans both sides of the view axis.
    SinCosF(fov * 0.5f, &s, &c);
    // Both divisors are checked before out is touched: the depth range for q, and the sine for the
    // cotangent.
    if (AbsF(zFar - zNear) < 0.0001f || AbsF(s) < 0.0001f) return -1;
    const float cot = c / s;
    const float q = zFar / (zFar - zNear);
    *out = Mat4{};
    // fov is vertical, and x is narrowed by height / width. At 90 degrees cot is 1, so with aspect
    // 0.75 a point at x = z / 0.75 reaches the right edge.
    out->m[0][0] = aspect * cot;
    out->m[1][1] = cot;
    out->m[2][2] = q;
    // Copies view z into w, so that the later division by w produces the perspective.
    out->m[2][3] = 1.0f;
    // With near 1 and far 101, q is 1.01: z = 1 gives 1.01 - 1.01 = 0, and z = 101 gives 102.01 -
    // 1.01 = 101, which divided by w = 101 is 1.
    out->m[3][2] = -q * zNear;
    out->m[3][3] = 0.0f;
    return 0;
}

int MakeOrthoMat4(Mat4* out, float size, float zNear, float zFar, float aspect) {
    if (aspect < 0.0f) aspect = ScreenAspect();
    if (AbsF(zNear - zFar) < 0.0001f) return -1;
    // A zero-height volume would fill the matrix with infinities.
    if (size == 0.0f) return -1;
    // Width follows from height: size 480 with aspect 0.75 gives 640.
    const float w = size / aspect;
    *out = Mat4{};
    out->m[0][0] = 2.0f / w;
    out->m[1][1] = 2.0f / size;
    out->m[2][2] = 1.0f / (zFar - zNear);
    // Moves the near plane to depth 0. With near 10 and far 110, z = 10 gives 0.1 - 0.1 = 0 and z
    // = 110 gives 1.1 - 0.1 = 1.
    out->m[3][2] = zNear / (zNear - zFar);
    out->m[3][3] = 1.0f;
    return 0;
}

int MakeViewportMat4(Mat4* out, float cx, float cy, float width, float height) {
    *out = Mat4{};
    out->m[0][0] = width * 0.5f;
    // The minus sign turns y over: with cy 240 and height 480, y = 1 lands on row 0 and y = -1 on
    // row 480.
    out->m[1][1] = -height * 0.5f;
    out->m[2][2] = 1.0f;
    out->m[3][3] = 1.0f;
    out->m[3][0] = cx;
    out->m[3][1] = cy;
    out->m[3][2] = 0.0f;
    return 0;
}

// ---------------------------------------------------------------- vectors

int AddVec3(Vec3* out, const Vec3* a, const Vec3* b) {
    const Vec3 r = {a->x + b->x, a->y + b->y, a->z + b->z};
    *out = r;
    return 0;
}

int SubVec3(Vec3* out, const Vec3* a, const Vec3* b) {
    const Vec3 r = {a->x - b->x, a->y - b->y, a->z - b->z};
    *out = r;
    return 0;
}

int CrossVec3(Vec3* out, const Vec3* a, const Vec3* b) {
    // Built in a local because each component needs two components of both inputs, which out may
    // alias.
    const Vec3 r = {a->y * b->z - a->z * b->y, a->z * b->x - a->x * b->z, a->x * b->y - a->y * b->x};
    *out = r;
    return 0;
}

float DotVec3(const Vec3* a, const Vec3* b) { return a->x * b->x + a->y * b->y + a->z * b->z; }

int NormalizeVec3(Vec3* out, const Vec3* v) {
    const float len = SqrtF(v->x * v->x + v->y * v->y + v->z * v->z);
    const Vec3 r = {v->x / len, v->y / len, v->z / len};
    *out = r;
    return 0;
}

int TransformVec3(Vec3* out, const Vec3* v, const Mat4* m) {
    const Vec3 p = *v;
    // Treats w as 1 and drops the resulting w, so a perspective matrix needs TransformVec4 and a
    // division by the caller.
    const Vec3 r = {p.x * m->m[0][0] + p.y * m->m[1][0] + p.z * m->m[2][0] + m->m[3][0],
                    p.x * m->m[0][1] + p.y * m->m[1][1] + p.z * m->m[2][1] + m->m[3][1],
                    p.x * m->m[0][2] + p.y * m->m[1][2] + p.z * m->m[2][2] + m->m[3][2]};
    *out = r;
    return 0;
}

int TransformVec4(Vec3* outXyz, float* outW, const Vec3* v, float w, const Mat4* m) {
    const Vec3 p = *v;
    float r[4];
    // w scales the translation row: 1 moves a point, 0 leaves a direction unmoved.
    for (int c = 0; c < 4; ++c) r[c] = p.x * m->m[0][c] + p.y * m->m[1][c] + p.z * m->m[2][c] + w * m->m[3][c];
    outXyz->x = r[0];
    outXyz->y = r[1];
    outXyz->z = r[2];
    *outW = r[3];
    return 0;
}

// ---------------------------------------------------------------- rectangles

int ClipRect(Rect* rect, const Rect* clip) {
    Rect& r = *rect;
    const Rect c = *clip;
    // An inverted rectangle collapses onto its left and top edges first. Both edges of a pair are
    // then clamped to the same range, so they stay in order as long as clip is ordered.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;

    if (c.bottom < r.bottom) r.bottom = c.bottom;
    else if (r.bottom < c.top) r.bottom = c.top;
    if (c.bottom < r.top) r.top = c.bottom;
    else if (r.top < c.top) r.top = c.top;

    // With clip 0..100, a span 120..150 ends as 100..100 and a span -50..-10 ends as 0..0.
    if (c.right < r.right) r.right = c.right;
    else if (r.right < c.left) r.right = c.left;
    if (c.right < r.left) r.left = c.right;
    else if (r.left < c.left) r.left = c.left;
    return 0;
}

// ---------------------------------------------------------------- value style

Mat4 Mat4Mul(Mat4 a, Mat4 b) {
    Mat4 r;
    MultiplyMat4(&r, &a, &b);
    return r;
}

Mat4 Mat4Scale(float sx, float sy, float sz) {
    Mat4 r;
    MakeScaleMat4(&r, sx, sy, sz);
    return r;
}

Mat4 Mat4RotateX(float angle) {
    Mat4 r;
    MakeRotateXMat4(&r, angle);
    return r;
}

Mat4 Mat4RotateY(float angle) {
    Mat4 r;
    MakeRotateYMat4(&r, angle);
    return r;
}

Mat4 Mat4RotateZ(float angle) {
    Mat4 r;
    MakeRotateZMat4(&r, angle);
    return r;
}

Mat4 Mat4FromAxes(Vec3 xAxis, Vec3 yAxis, Vec3 zAxis, Vec3 position) {
    return Mat4{{{xAxis.x, xAxis.y, xAxis.z, 0.0f},
                 {yAxis.x, yAxis.y, yAxis.z, 0.0f},
                 {zAxis.x, zAxis.y, zAxis.z, 0.0f},
                 {position.x, position.y, position.z, 1.0f}}};
}

Mat4 Mat4Inverse(Mat4 m) {
    Mat4 r;
    // The error code is lost here; a caller that must tell a singular matrix from a real identity
    // result should use InvertMat4.
    if (InvertMat4(&r, &m) != 0) return IdentityMat4;
    return r;
}

Vec3 Vec3Normalize(Vec3 v) {
    Vec3 r;
    NormalizeVec3(&r, &v);
    return r;
}

float Vec3Length(Vec3 v) {
    const float sq = v.x * v.x + v.y * v.y + v.z * v.z;
    // The cut-off on the squared value corresponds to a length of about 0.0003.
    if (sq < 1e-7f) return 0.0f;
    return SqrtF(sq);
}

Vec3 TransformPoint(Vec3 v, const Mat4& m) {
    Vec3 r;
    TransformVec3(&r, &v, &m);
    return r;
}

Vec3 TransformDirection(Vec3 v, const Mat4& m) {
    // The result is not renormalised, so any scale in m changes its length.
    return Vec3{v.x * m.m[0][0] + v.y * m.m[1][0] + v.z * m.m[2][0],
                v.x * m.m[0][1] + v.y * m.m[1][1] + v.z * m.m[2][1],
                v.x * m.m[0][2] + v.y * m.m[1][2] + v.z * m.m[2][2]};
}
