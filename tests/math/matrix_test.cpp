// Matrices, vectors, projections, viewport and rectangle clipping.
#include "krlib/KrLib.h"  // the public copy of the value types must agree
#include "math/math3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

// The structs must be packed floats or ints without padding. SameBits depends on this for Mat4,
// where 16 floats of 4 bytes make 64.
static_assert(sizeof(Vec3) == 12 && offsetof(Vec3, z) == 8);
static_assert(sizeof(Vec4) == 16 && offsetof(Vec4, w) == 12);
static_assert(sizeof(Mat4) == 64);
static_assert(sizeof(Rect) == 16 && offsetof(Rect, top) == 4 && offsetof(Rect, bottom) == 12);

namespace {

constexpr float kPi = 3.14159265358979f;

// Compares element by element and names the failing row and column.
void ExpectMatNear(const Mat4& a, const Mat4& b, float tol) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "element m" << r << c;
}

void ExpectVecNear(const Vec3& a, float x, float y, float z, float tol) {
    EXPECT_NEAR(a.x, x, tol);
    EXPECT_NEAR(a.y, y, tol);
    EXPECT_NEAR(a.z, z, tol);
}

// Stricter than comparing the floats: 0.0 and -0.0 differ here. The byte comparison is valid
// because Mat4 has no padding.
bool SameBits(const Mat4& a, const Mat4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A general matrix with no zero elements and a well-conditioned inverse.
const Mat4 kGeneral = {
    {{2.0f, 0.5f, -1.0f, 0.25f}, {0.3f, 1.5f, 0.7f, -0.2f}, {-0.4f, 0.9f, 3.0f, 0.1f}, {5.0f, -7.0f, 11.0f, 1.3f}}};
// Does not commute with kGeneral, so swapped operands in a product give a different matrix.
const Mat4 kOther = {
    {{0.1f, -2.0f, 0.6f, 1.0f}, {1.1f, 0.2f, -0.8f, 0.5f}, {0.0f, 1.7f, 0.4f, -0.3f}, {-3.0f, 2.0f, 0.5f, 0.9f}}};

// Fills an output with a known value, so that a test can tell afterwards whether a failed call
// wrote to it.
Mat4 Filled(float v) {
    Mat4 m;
    for (auto& row : m.m)
        for (float& e : row) e = v;
    return m;
}

// ---------------------------------------------------------------- products and aliasing

TEST(MathMatrix, MultiplyGivesSameResultWhenOutIsAnInput) {
    // Computed into a separate matrix, this is the reference for the aliased calls below.
    Mat4 expected;
    ASSERT_EQ(MultiplyMat4(&expected, &kGeneral, &kOther), 0);

    Mat4 a = kGeneral, b = kOther;
    // The output overwrites the left operand here, the right one next and finally both. Writing
    // elements before the inputs are fully read would spoil later sums.
    EXPECT_EQ(MultiplyMat4(&a, &a, &b), 0);
    EXPECT_TRUE(SameBits(a, expected));

    a = kGeneral;
    EXPECT_EQ(MultiplyMat4(&b, &a, &b), 0);
    EXPECT_TRUE(SameBits(b, expected));

    Mat4 sq;
    a = kGeneral;
    MultiplyMat4(&sq, &kGeneral, &kGeneral);
    MultiplyMat4(&a, &a, &a);
    EXPECT_TRUE(SameBits(a, sq));

    EXPECT_TRUE(SameBits(Mat4Mul(kGeneral, kOther), expected));
    // A null output is accepted and still reports 0.
    EXPECT_EQ(MultiplyMat4(nullptr, &kGeneral, &kOther), 0);
}

TEST(MathMatrix, ProductAppliesLeftOperandFirst) {
    // Translate then scale: (p + t) * s.
    Mat4 t, s, ts, st;
    MakeTranslateMat4(&t, 1.0f, 2.0f, 3.0f);
    MakeScaleMat4(&s, 2.0f, 3.0f, 4.0f);
    MultiplyMat4(&ts, &t, &s);
    MultiplyMat4(&st, &s, &t);
    const Vec3 p = {1.0f, 1.0f, 1.0f};
    // Each coordinate is moved and then scaled: (1 + 1) * 2 = 4, (1 + 2) * 3 = 9, (1 + 3) * 4 =
    // 16.
    ExpectVecNear(TransformPoint(p, ts), 4.0f, 9.0f, 16.0f, 1e-6f);
    // The reverse product scales first: 1 * 2 + 1 = 3, 1 * 3 + 2 = 5, 1 * 4 + 3 = 7.
    ExpectVecNear(TransformPoint(p, st), 3.0f, 5.0f, 7.0f, 1e-6f);
    // Translation lives in row 3; the scale is the diagonal.
    EXPECT_EQ(t.m[3][0], 1.0f);
    EXPECT_EQ(t.m[3][2], 3.0f);
    // Column 3 stays free of translation, as fits row vectors multiplied from the left.
    EXPECT_EQ(t.m[0][3], 0.0f);
    EXPECT_TRUE(SameBits(Mat4Scale(2.0f, 3.0f, 4.0f), s));
}

TEST(MathMatrix, TransposeInPlace) {
    Mat4 m = kGeneral;
    // Source and output are the same matrix, so an element must not be overwritten before its
    // mirror has taken its value.
    EXPECT_EQ(TransposeMat4(&m, &m), 0);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.m[r][c], kGeneral.m[c][r]);
}

TEST(MathMatrix, FromAxesLaysOutRows) {
    // The first three arguments become rows 0 to 2 and the last one the translation row; column 3
    // is filled with 0, 0, 0, 1.
    const Mat4 m = Mat4FromAxes({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12});
    const Mat4 expected = {{{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 1}}};
    EXPECT_TRUE(SameBits(m, expected));
}

// ---------------------------------------------------------------- inverse

TEST(MathMatrix, InverseOfGeneralMatrixInPlace) {
    for (const Mat4& src : {kGeneral, kOther, Mat4Mul(Mat4RotateY(0.7f), Mat4Scale(2, 3, 4))}) {
        Mat4 inv = src;
        // Inverts over its own source, which is why src is kept for the products below.
        ASSERT_EQ(InvertMat4(&inv, &inv), 0);
        Mat4 p;
        MultiplyMat4(&p, &src, &inv);
        ExpectMatNear(p, IdentityMat4, 2e-5f);
        // Checked from both sides, since rounding affects the two products differently.
        MultiplyMat4(&p, &inv, &src);
        ExpectMatNear(p, IdentityMat4, 2e-5f);
        // The form that returns a value must agree with the in-place one to the last bit.
        EXPECT_TRUE(SameBits(Mat4Inverse(src), inv));
    }
}

TEST(MathMatrix, InverseDeterminantThreshold) {
    struct Case {
        float last;  // determinant of diag(1, 1, 1, last)
        int result;
    };
    // The limit applies to the size of the determinant, whatever its sign: exactly 1e-7 passes,
    // while nextafter gives the largest float below it, which must fail.
    const Case cases[] = {
        {0.0f, -1}, {9.9e-8f, -1}, {-9.9e-8f, -1}, {std::nextafter(1e-7f, 0.0f), -1},
        {1e-7f, 0}, {-1e-7f, 0},   {1.1e-7f, 0},   {2.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        Mat4 m = IdentityMat4;
        // With the rest of the matrix an identity, this element is the whole determinant.
        m.m[3][3] = c.last;
        Mat4 out = Filled(42.0f);
        EXPECT_EQ(InvertMat4(&out, &m), c.result);
        if (c.result == 0) {
            EXPECT_FLOAT_EQ(out.m[3][3], 1.0f / c.last);
            // Mat4Inverse has no status to return and gives the identity on failure, so a
            // successful result must differ from it.
            EXPECT_FALSE(SameBits(Mat4Inverse(m), IdentityMat4));
        } else {
            EXPECT_TRUE(SameBits(out, Filled(42.0f))) << "out must stay untouched";
            EXPECT_TRUE(SameBits(Mat4Inverse(m), IdentityMat4));
        }
    }
}

TEST(MathMatrix, InverseOfRankDeficientMatrixFails) {
    Mat4 m = kGeneral;
    for (int c = 0; c < 4; ++c) m.m[2][c] = m.m[0][c] * 2.0f;  // row 2 = 2 * row 0
    Mat4 out = Filled(7.0f);
    // The exact determinant is 0, but rounding may leave a small remainder; it has to stay under
    // the threshold for the call to fail.
    EXPECT_EQ(InvertMat4(&out, &m), -1);
    EXPECT_TRUE(SameBits(out, Filled(7.0f)));
    // The failed in-place inversion keeps the source too.
    Mat4 same = m;
    EXPECT_EQ(InvertMat4(&same, &same), -1);
    EXPECT_TRUE(SameBits(same, m));
}

// ---------------------------------------------------------------- single-axis rotations

TEST(MathMatrix, SingleAxisRotationsAreLeftHanded) {
    struct Case {
        // Each axis has a form that returns the matrix and one that writes it; both are run on the
        // same angle and compared bit for bit.
        Mat4 (*rotate)(float);
        int (*make)(Mat4*, float);
        Vec3 in;
        Vec3 out;
    };
    // A quarter turn moves the axes in a cycle: about X, +Y goes to +Z; about Y, +Z goes to +X;
    // about Z, +X goes to +Y. The second case of each pair fixes the sign of the other sine
    // element.
    const Case cases[] = {
        {Mat4RotateX, MakeRotateXMat4, {0, 1, 0}, {0, 0, 1}}, {Mat4RotateX, MakeRotateXMat4, {0, 0, 1}, {0, -1, 0}},
        {Mat4RotateY, MakeRotateYMat4, {0, 0, 1}, {1, 0, 0}}, {Mat4RotateY, MakeRotateYMat4, {1, 0, 0}, {0, 0, -1}},
        {Mat4RotateZ, MakeRotateZMat4, {1, 0, 0}, {0, 1, 0}}, {Mat4RotateZ, MakeRotateZMat4, {0, 1, 0}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Mat4 r = c.rotate(kPi / 2);
        ExpectVecNear(TransformPoint(c.in, r), c.out.x, c.out.y, c.out.z, 1e-6f);
        Mat4 made;
        EXPECT_EQ(c.make(&made, kPi / 2), 0);
        EXPECT_TRUE(SameBits(made, r));
        EXPECT_EQ(r.m[3][3], 1.0f);
    }
}

// ---------------------------------------------------------------- vectors

TEST(MathVector, OperationsWithAliasedOutput) {
    // These values and their sums and products are exact in float, which allows a tolerance of 0
    // below.
    const Vec3 a0 = {1, 2, 3}, b0 = {-4, 5, 0.5f};
    Vec3 a = a0, b = b0;
    AddVec3(&a, &a, &b);
    ExpectVecNear(a, -3, 7, 3.5f, 0);
    a = a0;
    // The output is the subtrahend: 1 - (-4) = 5, 2 - 5 = -3, 3 - 0.5 = 2.5.
    SubVec3(&b, &a, &b);
    ExpectVecNear(b, 5, -3, 2.5f, 0);

    // a x b with out = a and out = b.
    const Vec3 cross = {2 * 0.5f - 3 * 5, 3 * -4 - 1 * 0.5f, 1 * 5 - 2 * -4};
    a = a0, b = b0;
    // Each component needs the other two of both inputs, so storing x early would corrupt y and z.
    // The expected vector is (-14, -12.5, 13).
    CrossVec3(&a, &a, &b);
    ExpectVecNear(a, cross.x, cross.y, cross.z, 0);
    a = a0, b = b0;
    CrossVec3(&b, &a, &b);
    ExpectVecNear(b, cross.x, cross.y, cross.z, 0);

    const Vec3 ex = {1, 0, 0}, ey = {0, 1, 0};
    Vec3 ez;
    CrossVec3(&ez, &ex, &ey);
    ExpectVecNear(ez, 0, 0, 1, 0);
    EXPECT_EQ(DotVec3(&a0, &b0), -4.0f + 10.0f + 1.5f);
}

TEST(MathVector, NormalizeHasNoLengthThreshold) {
    // Normalising is unguarded: even a vector Vec3Length calls 0 normalises.
    Vec3 v = {1e-4f, 0, 0};
    // The squared length is 1e-8, below the 1e-7 at which Vec3Length starts to return 0, yet the
    // direction must come out as a unit vector.
    NormalizeVec3(&v, &v);
    ExpectVecNear(v, 1, 0, 0, 1e-6f);
    ExpectVecNear(Vec3Normalize({0, 3, -4}), 0, 0.6f, -0.8f, 1e-6f);
}

TEST(MathVector, LengthIsZeroBelowSquaredThreshold) {
    struct Case {
        Vec3 v;
        float length;
    };
    // The threshold applies to the sum of the squares, not to one component: in the two-axis case
    // 3.24e-8 + 6.71e-8 gives 9.95e-8, still below 1e-7.
    const Case cases[] = {
        {{1e-4f, 0, 0}, 0.0f},          {{0, 0, 0}, 0.0f}, {{3.16e-4f, 0, 0}, 0.0f},  // squared 9.99e-8
        {{0, 1.8e-4f, 2.59e-4f}, 0.0f},                                               // squared 9.95e-8 over two axes
        {{3.17e-4f, 0, 0}, 3.17e-4f},                                                 // squared 1.005e-7
        {{1e-3f, 0, 0}, 1e-3f},         {{3, 4, 0}, 5.0f}, {{-2, 3, -6}, 7.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v.x);
        // Below the threshold the result must be exactly 0, while other lengths may differ by
        // float rounding.
        if (c.length == 0.0f) EXPECT_EQ(Vec3Length(c.v), 0.0f);
        else EXPECT_FLOAT_EQ(Vec3Length(c.v), c.length);
    }
}

TEST(MathVector, TransformsPointsDirectionsAndFourVectors) {
    // Rotates first and then translates: (1, 0, 0) turns to (0, 1, 0) and moves to (10, 21, 30).
    // The lambda is called on the spot to give the translation as a value.
    const Mat4 m = Mat4Mul(Mat4RotateZ(kPi / 2), [] {
        Mat4 t;
        MakeTranslateMat4(&t, 10, 20, 30);
        return t;
    }());
    Vec3 p = {1, 0, 0};
    TransformVec3(&p, &p, &m);
    ExpectVecNear(p, 10, 21, 30, 1e-5f);
    ExpectVecNear(TransformPoint({1, 0, 0}, m), 10, 21, 30, 1e-5f);
    // A direction ignores the translation row, so only the quarter turn remains.
    ExpectVecNear(TransformDirection({1, 0, 0}, m), 0, 1, 0, 1e-6f);

    // (v, w) * M with every column, the output over the input.
    Vec3 v = {1, 2, 3};
    float w = 0;
    // The input w of 2 doubles the translation row. For x this gives 1 * 2 + 2 * 0.3 + 3 * -0.4 +
    // 2 * 5 = 11.4.
    TransformVec4(&v, &w, &v, 2.0f, &kGeneral);
    const float in[4] = {1, 2, 3, 2};
    float expect[4];
    // Plain reference for the product: the row vector times each column of the matrix.
    for (int c = 0; c < 4; ++c) {
        expect[c] = 0;
        for (int r = 0; r < 4; ++r) expect[c] += in[r] * kGeneral.m[r][c];
    }
    ExpectVecNear(v, expect[0], expect[1], expect[2], 1e-5f);
    EXPECT_NEAR(w, expect[3], 1e-5f);
}

// ---------------------------------------------------------------- scalars

TEST(MathScalar, ArgumentAndResultOrder) {
    float s = 0, c = 0;
    // The sine is written to the first pointer and the cosine to the second; at 30 degrees the two
    // differ, so a swap would show.
    SinCosF(kPi / 6, &s, &c);
    EXPECT_NEAR(s, 0.5f, 1e-6f);
    EXPECT_NEAR(c, 0.8660254f, 1e-6f);
    // Takes y before x: (1, 0) is pi/2, where swapped arguments would give 0.
    EXPECT_NEAR(Atan2F(1.0f, 0.0f), kPi / 2, 1e-6f);
    EXPECT_NEAR(Atan2F(0.0f, -1.0f), kPi, 1e-6f);
    EXPECT_EQ(AbsF(-2.5f), 2.5f);
    EXPECT_EQ(SqrtF(6.25f), 2.5f);
}

// ---------------------------------------------------------------- projections

struct ScreenSizeGuard {
    // Puts the default screen size back when the test ends, also when a failed ASSERT returns
    // early, so that later tests don't inherit the lambda.
    ~ScreenSizeGuard() { SetScreenSizeSource(nullptr); }
};

// Projected depth z / w of a view-space point at the given depth.
float ProjectedDepth(const Mat4& proj, float viewZ) {
    // The x and y values are arbitrary: they must not influence depth or w.
    Vec3 v = {3.0f, -2.0f, viewZ};
    float w = 0;
    TransformVec4(&v, &w, &v, 1.0f, &proj);
    // Holds for the perspective matrices passed here, whose w is the view depth; the division
    // below turns z into the final depth.
    EXPECT_FLOAT_EQ(w, viewZ);
    return v.z / w;
}

TEST(MathProjection, PerspectiveMapsNearAndFarToZeroAndOne) {
    struct Case {
        float fov, zNear, zFar, aspect;
    };
    // The first row has the values of the default 640 x 480 camera tested further down: a field of
    // view of 60 degrees, near d / 10, far d + 20000 and aspect 480 / 640.
    const Case cases[] = {
        {1.0471976f, 41.569218f, 20415.69f, 0.75f},
        {0.5f, 1.0f, 100.0f, 1.0f},
        {2.0f, 0.1f, 0.2f, 0.5625f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fov);
        Mat4 p;
        ASSERT_EQ(MakePerspectiveMat4(&p, c.fov, c.zNear, c.zFar, c.aspect), 0);
        EXPECT_NEAR(ProjectedDepth(p, c.zNear), 0.0f, 1e-6f);
        EXPECT_NEAR(ProjectedDepth(p, c.zFar), 1.0f, 1e-6f);
        // Depth is not linear in distance, so only the range is checked. For near 1 and far 100
        // the halfway point 50.5 already maps to about 0.99.
        const float mid = ProjectedDepth(p, (c.zNear + c.zFar) * 0.5f);
        EXPECT_GT(mid, 0.0f);
        EXPECT_LT(mid, 1.0f);
        // The y scale is the cotangent of half the field of view, and x is that times the aspect,
        // which is height over width. The tolerance grows with the value to stay relative.
        const float cot = 1.0f / std::tan(c.fov * 0.5f);
        EXPECT_NEAR(p.m[1][1], cot, 1e-5f * cot);
        EXPECT_NEAR(p.m[0][0], c.aspect * cot, 1e-5f * cot);
        // This element copies the view depth into w, and the 0 in the corner below it keeps w free
        // of an offset.
        EXPECT_EQ(p.m[2][3], 1.0f);
        EXPECT_EQ(p.m[3][3], 0.0f);
        EXPECT_EQ(p.m[0][1], 0.0f);
    }
}

TEST(MathProjection, DegenerateInputLeavesOutUntouched) {
    struct Case {
        bool ortho;
        // The field a is the field of view for a perspective case and the height of the volume for
        // an orthographic one.
        float a, zNear, zFar;
    };
    const Case cases[] = {
        {false, 1.0f, 10.0f, 10.0f},      // near = far
        {false, 1.0f, 10.0f, 10.00005f},  // closer than 0.0001
        {false, 0.0f, 1.0f, 100.0f},      // fov 0
        {false, 1.5e-4f, 1.0f, 100.0f},   // sin(fov / 2) below 0.0001
        {true, 1.0f, 5.0f, 5.0f},        {true, 1.0f, 5.00005f, 5.0f},
        {true, 0.0f, 1.0f, 100.0f},  // zero-height volume
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        Mat4 out = Filled(9.0f);
        const int rc = c.ortho ? MakeOrthoMat4(&out, c.a, c.zNear, c.zFar, 1.0f)
                               : MakePerspectiveMat4(&out, c.a, c.zNear, c.zFar, 1.0f);
        // Refused input gives -1 and must leave the 9s in place, so a caller keeps its previous
        // matrix.
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(SameBits(out, Filled(9.0f)));
    }
    // Just past the limits both succeed.
    Mat4 out;
    EXPECT_EQ(MakePerspectiveMat4(&out, 1.0f, 10.0f, 10.001f, 1.0f), 0);
    // Half of 2.5e-4 has a sine of about 1.25e-4, just above the limit of 0.0001, whereas the
    // refused 1.5e-4 gives 7.5e-5.
    EXPECT_EQ(MakePerspectiveMat4(&out, 2.5e-4f, 1.0f, 100.0f, 1.0f), 0);
    EXPECT_EQ(MakeOrthoMat4(&out, 1.0f, 5.0f, 5.001f, 1.0f), 0);
}

TEST(MathProjection, NegativeAspectComesFromScreenSize) {
    ScreenSizeGuard guard;
    int w = 0, h = 0;
    GetMathScreenSize(&w, &h);
    // With no source set the size falls back to 640 x 480.
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);

    Mat4 p, o;
    ASSERT_EQ(MakePerspectiveMat4(&p, 1.0f, 1.0f, 100.0f, -1.0f), 0);
    // The aspect is taken as height over width: 480 / 640 = 0.75.
    EXPECT_FLOAT_EQ(p.m[0][0], 0.75f * p.m[1][1]);
    ASSERT_EQ(MakeOrthoMat4(&o, 4.0f, 1.0f, 100.0f, -1.0f), 0);
    EXPECT_FLOAT_EQ(o.m[0][0], 0.75f * o.m[1][1]);

    SetScreenSizeSource([](int* sw, int* sh) {
        *sw = 1280;
        *sh = 720;
    });
    // Only the sign of the aspect counts: -0.5 is not used as a ratio, and the result follows the
    // new source with 720 / 1280 = 0.5625.
    ASSERT_EQ(MakePerspectiveMat4(&p, 1.0f, 1.0f, 100.0f, -0.5f), 0);
    EXPECT_FLOAT_EQ(p.m[0][0], 0.5625f * p.m[1][1]);
    // A non-negative aspect never consults the screen.
    ASSERT_EQ(MakePerspectiveMat4(&p, 1.0f, 1.0f, 100.0f, 1.0f), 0);
    EXPECT_FLOAT_EQ(p.m[0][0], p.m[1][1]);

    // A null source brings the default size back, as the next projection shows.
    SetScreenSizeSource(nullptr);
    ASSERT_EQ(MakePerspectiveMat4(&p, 1.0f, 1.0f, 100.0f, -1.0f), 0);
    EXPECT_FLOAT_EQ(p.m[0][0], 0.75f * p.m[1][1]);
}

TEST(MathProjection, OrthographicVolume) {
    // size 200 high, aspect 0.5 (width 400), depth 10..110.
    Mat4 o;
    ASSERT_EQ(MakeOrthoMat4(&o, 200.0f, 10.0f, 110.0f, 0.5f), 0);
    struct Case {
        Vec3 view;
        Vec3 clip;
    };
    // The width is 200 / 0.5 = 400, so x = 200 and y = 100 are the edges that map to 1. Depth is
    // linear here: (60 - 10) / 100 = 0.5.
    const Case cases[] = {
        {{200, 100, 10}, {1, 1, 0}},
        {{-200, -100, 110}, {-1, -1, 1}},
        {{0, 0, 60}, {0, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        Vec3 v = c.view;
        float w = 0;
        TransformVec4(&v, &w, &v, 1.0f, &o);
        // An orthographic matrix leaves w at 1, so no division is needed.
        EXPECT_EQ(w, 1.0f);
        ExpectVecNear(v, c.clip.x, c.clip.y, c.clip.z, 1e-6f);
    }
}

TEST(MathProjection, ViewportMapsClipToScreen) {
    Mat4 vp;
    // The arguments are the centre of the viewport followed by its width and height.
    ASSERT_EQ(MakeViewportMat4(&vp, 320, 240, 640, 480), 0);
    struct Case {
        Vec3 clip;
        Vec3 screen;
    };
    // Clip y points up and screen y points down, so y is mirrored: (0.5, 0.5) lands on 320 + 0.5 *
    // 320 = 480 and 240 - 0.5 * 240 = 120. Depth passes through unchanged.
    const Case cases[] = {
        {{-1, 1, 0.25f}, {0, 0, 0.25f}},
        {{1, -1, 1}, {640, 480, 1}},
        {{0, 0, 0}, {320, 240, 0}},
        {{0.5f, 0.5f, 0.5f}, {480, 120, 0.5f}},
    };
    for (const Case& c : cases) ExpectVecNear(TransformPoint(c.clip, vp), c.screen.x, c.screen.y, c.screen.z, 0);
    EXPECT_EQ(vp.m[3][3], 1.0f);
    EXPECT_EQ(vp.m[0][3], 0.0f);
}

// ---------------------------------------------------------------- camera

TEST(MathCamera, LookAtBuildsOrthonormalLeftHandedView) {
    // Up not perpendicular to the view direction, target at distance 5.
    const Vec3 eye = {1, 2, 3}, target = {4, 2, 7}, up = {0, 1, 1};
    Mat4 v;
    ASSERT_EQ(MakeLookAtMat4(&v, &eye, &target, &up), 0);
    // The eye becomes the origin of view space, and the target lies on the +z axis at its
    // distance: (3, 0, 4) has length 5.
    ExpectVecNear(TransformPoint(eye, v), 0, 0, 0, 1e-5f);
    ExpectVecNear(TransformPoint(target, v), 0, 0, 5, 1e-5f);
    // View y is z x (up x z): the world's +y keeps a positive view y.
    EXPECT_NEAR(TransformDirection({0, 1, 0}, v).y, 25.0f / std::sqrt(850.0f), 1e-5f);
    // Columns 0..2 are orthonormal axes.
    Mat4 t, p;
    TransposeMat4(&t, &v);
    // After the transposition the translation of the view sits in column 3. Clearing it here and
    // in r leaves pure rotations, whose product is the identity only if the axes are orthonormal.
    t.m[0][3] = t.m[1][3] = t.m[2][3] = 0;
    t.m[3][0] = t.m[3][1] = t.m[3][2] = 0;
    Mat4 r = v;
    r.m[3][0] = r.m[3][1] = r.m[3][2] = 0;
    MultiplyMat4(&p, &r, &t);
    ExpectMatNear(p, IdentityMat4, 1e-6f);
    // Left-handed: with the eye looking down +z and y up, x points right (+x).
    const Vec3 e0 = {0, 0, 0}, t0 = {0, 0, 1}, u0 = {0, 1, 0};
    MakeLookAtMat4(&v, &e0, &t0, &u0);
    // The axes are already aligned with the world here, so the view must be the exact identity.
    ExpectMatNear(v, IdentityMat4, 0);
}

TEST(MathCamera, DefaultScreenCameraMapsPixelsOneToOne) {
    // The default 640 x 480 camera: world (x, y, 0) lands on pixel (x, 480 - y).
    const float d = static_cast<float>(480 / 2) / 0.57735026f;
    // The constant 0.57735026 is tan(30 degrees), half the field of view used below. At distance
    // d, about 415.69, the view is therefore 480 units high at z = 0, which makes one unit one
    // pixel.
    const Vec3 eye = {320, 240, -d}, target = {320, 240, -d + 1}, up = {0, 1, 0};
    Mat4 view, proj, vp, all;
    ASSERT_EQ(MakeLookAtMat4(&view, &eye, &target, &up), 0);
    ASSERT_EQ(MakePerspectiveMat4(&proj, 1.0471976f, d * 0.1f, d + 20000.0f, 480.0f / 640.0f), 0);
    ASSERT_EQ(MakeViewportMat4(&vp, 320, 240, 640, 480), 0);
    // The left operand applies first, so the chain runs from view through projection to viewport;
    // the second product writes over its own left input.
    MultiplyMat4(&all, &view, &proj);
    MultiplyMat4(&all, &all, &vp);
    struct Case {
        Vec3 world;
        float sx, sy;
    };
    const Case cases[] = {
        {{320, 240, 0}, 320, 240},
        {{321, 240, 0}, 321, 240},
        {{320, 241, 0}, 320, 239},
        {{0, 0, 0}, 0, 480},
    };
    for (const Case& c : cases) {
        Vec3 s;
        float w;
        TransformVec4(&s, &w, &c.world, 1.0f, &all);
        // The division by w comes last. The viewport can be multiplied in before it because its
        // offsets sit in row 3 and are scaled by the same w.
        EXPECT_NEAR(s.x / w, c.sx, 1e-3f);
        EXPECT_NEAR(s.y / w, c.sy, 1e-3f);
        // The z = 0 plane lies strictly between the near and far planes.
        EXPECT_GT(s.z / w, 0.0f);
        EXPECT_LT(s.z / w, 1.0f);
    }
}

// ---------------------------------------------------------------- rectangles

TEST(MathRect, ClipRectClampsIntoClip) {
    struct Case {
        Rect in;
        Rect out;
    };
    const Rect clip = {0, 0, 640, 480};
    // Each edge is clamped on its own, so a rectangle outside the clip collapses onto its border
    // instead of keeping its size: 700..800 becomes 640..640. An inverted one first gets right =
    // left and bottom = top, so {50, 60, 40, 30} turns into {50, 60, 50, 60}.
    const Case cases[] = {
        {{700, 10, 800, 50}, {640, 10, 640, 50}},      // right of the clip
        {{10, 20, 30, 40}, {10, 20, 30, 40}},          // inside
        {{-10, -20, 30, 40}, {0, 0, 30, 40}},          // over the top-left corner
        {{600, 400, 700, 500}, {600, 400, 640, 480}},  // over the bottom-right corner
        {{-100, -100, -50, -50}, {0, 0, 0, 0}},        // wholly above-left
        {{10, 500, 20, 600}, {10, 480, 20, 480}},      // wholly below
        {{-5, -5, 700, 500}, {0, 0, 640, 480}},        // covers the clip
        {{50, 60, 40, 30}, {50, 60, 50, 60}},          // inverted: emptied first
        {{700, 500, 650, 490}, {640, 480, 640, 480}},  // inverted and outside
    };
    for (const Case& c : cases) {
        Rect r = c.in;
        // The result is 0 for empty rectangles as well, so callers have to compare the edges to
        // detect them.
        EXPECT_EQ(ClipRect(&r, &clip), 0);
        EXPECT_EQ(r.left, c.out.left);
        EXPECT_EQ(r.top, c.out.top);
        EXPECT_EQ(r.right, c.out.right);
        EXPECT_EQ(r.bottom, c.out.bottom);
    }
    // Against an offset clip.
    const Rect clip2 = {100, 50, 200, 150};
    // This rectangle lies wholly above and to the left, so both corners move to the clip's own
    // corner (100, 50) and not to the origin.
    Rect r = {0, 0, 90, 40};
    ClipRect(&r, &clip2);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.top, 50);
    EXPECT_EQ(r.bottom, 50);
}

}  // namespace
