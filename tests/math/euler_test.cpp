// Euler builders of the six axis orders and the extraction of their angles.
#include "math/math3d.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kHalfPi = 1.57079632679489661923f;

// The values double as indexes into the angle arrays, which are laid out by axis and not by order
// of application.
enum Axis { X = 0, Y = 1, Z = 2 };

// One axis order with its builder and its extractor. Both take the angles as X, Y, Z whatever the
// order, so the tests use first, middle and last to place a value on the axis that plays that
// role.
struct Order {
    const char* name;
    int (*make)(Mat4*, float, float, float);
    int (*extract)(const Mat4*, float*, float*, float*);
    Axis first, middle, last;  // application order
    Axis zeroInGimbal;         // the angle set to 0 in gimbal lock
};

// In each row the axis zeroed in gimbal lock is the one applied first.
const Order kOrders[] = {
    {"XYZ", MakeRotateXYZMat4, ExtractRotateXYZAngles, X, Y, Z, X},
    {"XZY", MakeRotateXZYMat4, ExtractRotateXZYAngles, X, Z, Y, X},
    {"YXZ", MakeRotateYXZMat4, ExtractRotateYXZAngles, Y, X, Z, Y},
    {"YZX", MakeRotateYZXMat4, ExtractRotateYZXAngles, Y, Z, X, Y},
    {"ZXY", MakeRotateZXYMat4, ExtractRotateZXYAngles, Z, X, Y, Z},
    {"ZYX", MakeRotateZYXMat4, ExtractRotateZYXAngles, Z, Y, X, Z},
};

// Reference rotation about one axis; Z is handled by the default branch, so the function returns a
// value on each path.
Mat4 Single(Axis axis, float angle) {
    switch (axis) {
    case X: return Mat4RotateX(angle);
    case Y: return Mat4RotateY(angle);
    default: return Mat4RotateZ(angle);
    }
}

// Reads the angles by axis, so callers fill the array through o.first, o.middle and o.last. The
// check is an EXPECT because the ASSERT macros can't be used in a function that returns a value.
Mat4 Make(const Order& o, const float a[3]) {
    Mat4 m;
    EXPECT_EQ(o.make(&m, a[X], a[Y], a[Z]), 0);
    return m;
}

// Covers the fourth row and column too, so a stray translation or a wrong corner element fails as
// well.
void ExpectRotationNear(const Mat4& a, const Mat4& b, float tol) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], tol) << "m" << r << c;
}

TEST(MathEuler, BuildersMultiplyInTheOrderOfTheName) {
    const float a[3] = {0.3f, -1.1f, 2.2f};
    for (const Order& o : kOrders) {
        SCOPED_TRACE(o.name);
        // Mat4Mul applies its left operand first, so the first axis of the name stands leftmost.
        const Mat4 expected =
            Mat4Mul(Mat4Mul(Single(o.first, a[o.first]), Single(o.middle, a[o.middle])), Single(o.last, a[o.last]));
        ExpectRotationNear(Make(o, a), expected, 1e-6f);
    }
    // XYZ turns about X first: +Y goes to +Z, then Y(pi/2) leaves it at +X.
    Mat4 m;
    MakeRotateXYZMat4(&m, kHalfPi, kHalfPi, 0.0f);
    const Vec3 v = TransformDirection({0, 1, 0}, m);
    EXPECT_NEAR(v.x, 1.0f, 1e-6f);
    EXPECT_NEAR(v.y, 0.0f, 1e-6f);
    EXPECT_NEAR(v.z, 0.0f, 1e-6f);
}

TEST(MathEuler, ExtractionGivesBackTheAngles) {
    // Outer angles inside (-pi, pi), including pi/2 where the cosine of the
    // last angle vanishes; middle angles inside (-pi/2, pi/2).
    const float outers[][2] = {{0, 0},          {0.3f, -0.4f},     {-2.9f, 2.5f}, {kHalfPi, 1.0f},
                               {1.0f, kHalfPi}, {-kHalfPi, -2.0f}, {3.0f, -3.0f}, {kHalfPi, -kHalfPi}};
    // The value -1.55 comes close to the limit but stays outside the lock band: sin(1.55) is about
    // 0.99978.
    const float middles[] = {0.0f, 0.7f, -1.2f, 1.5f, -1.55f};
    for (const Order& o : kOrders) {
        for (const auto& out : outers) {
            for (float mid : middles) {
                float a[3];
                a[o.first] = out[0];
                a[o.middle] = mid;
                a[o.last] = out[1];
                SCOPED_TRACE(testing::Message() << o.name << " " << a[X] << " " << a[Y] << " " << a[Z]);
                const Mat4 m = Make(o, a);
                // No valid angle is 9, so an output that is never written fails the comparison.
                float got[3] = {9, 9, 9};
                ASSERT_EQ(o.extract(&m, &got[X], &got[Y], &got[Z]), 0);
                for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], a[i], 2e-4f) << "axis " << i;
                // Near the limit a small rounding in the matrix moves the angles much more, so
                // they get 2e-4 while the rebuilt matrix is held to 2e-6.
                ExpectRotationNear(Make(o, got), m, 2e-6f);
            }
        }
    }
}

TEST(MathEuler, ExactRightAngleInTheLastAxis) {
    // A hand-made matrix (as files carry them) with exact zeros where the
    // cosine of the last angle stands: the middle angle must not flip to
    // +/-pi/2 through a division by that cosine.
    for (const Order& o : kOrders) {
        for (float last : {kHalfPi, -kHalfPi}) {
            float a[3];
            a[o.first] = 0.3f;
            a[o.middle] = 0.5f;
            a[o.last] = last;
            SCOPED_TRACE(testing::Message() << o.name << " " << last);
            Mat4 m = Make(o, a);
            // The cosine of the float nearest pi/2 is about -4e-8 and not 0, so a built matrix
            // lacks the exact zeros this case needs; elements below 1e-6 are flushed to get them.
            for (auto& row : m.m)
                for (float& e : row)
                    if (std::fabs(e) < 1e-6f) e = 0.0f;
            float got[3];
            ASSERT_EQ(o.extract(&m, &got[X], &got[Y], &got[Z]), 0);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], a[i], 1e-5f) << "axis " << i;
        }
    }
}

TEST(MathEuler, GimbalLockZeroesOneAngle) {
    const float outers[][2] = {{0.4f, -0.9f}, {0, 0}, {-2.0f, 1.3f}, {kHalfPi, 0.5f}};
    for (const Order& o : kOrders) {
        // With the middle angle at +/-pi/2 the two outer rotations turn about the same line, and
        // only their combined effect can be recovered.
        for (float mid : {kHalfPi, -kHalfPi}) {
            for (const auto& out : outers) {
                float a[3];
                a[o.first] = out[0];
                a[o.middle] = mid;
                a[o.last] = out[1];
                SCOPED_TRACE(testing::Message() << o.name << " " << a[X] << " " << a[Y] << " " << a[Z]);
                const Mat4 m = Make(o, a);
                float got[3] = {9, 9, 9};
                // The result -1 reports the lock, but the three angles are written all the same.
                EXPECT_EQ(o.extract(&m, &got[X], &got[Y], &got[Z]), -1);
                EXPECT_EQ(got[o.zeroInGimbal], 0.0f);
                // Compared exactly: the middle angle must be the constant itself, not an arcsine
                // close to it.
                EXPECT_EQ(got[o.middle], mid);
                // The angles written still describe the same rotation.
                ExpectRotationNear(Make(o, got), m, 2e-6f);
            }
        }
    }
}

TEST(MathEuler, GimbalBandEdges) {
    // |sin(middle)| of 0.9999955 is inside the lock band, 0.999982 is not.
    for (const Order& o : kOrders) {
        SCOPED_TRACE(o.name);
        for (float sign : {1.0f, -1.0f}) {
            float a[3] = {0.2f, 0.2f, 0.2f};
            // The sine of pi/2 - 0.003 equals cos(0.003), about 1 - 0.0000045, which is the
            // 0.9999955 named above.
            a[o.middle] = sign * (kHalfPi - 0.003f);
            const Mat4 locked = Make(o, a);
            float got[3];
            EXPECT_EQ(o.extract(&locked, &got[X], &got[Y], &got[Z]), -1);
            // Inside the band the middle angle snaps to exactly +/-pi/2, although the matrix was
            // built 0.003 short of it.
            EXPECT_EQ(got[o.middle], sign * kHalfPi);
            EXPECT_EQ(got[o.zeroInGimbal], 0.0f);
            // Snapping turns the result by about 0.003 rad, so the tolerance is far wider than in
            // the exact lock case.
            ExpectRotationNear(Make(o, got), locked, 1e-2f);

            // Twice the distance gives cos(0.006), about 0.999982, and the normal path has to
            // return the true angles again.
            a[o.middle] = sign * (kHalfPi - 0.006f);
            const Mat4 free = Make(o, a);
            EXPECT_EQ(o.extract(&free, &got[X], &got[Y], &got[Z]), 0);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], a[i], 1e-3f);
        }
    }
}

TEST(MathEuler, ExtractionAcceptsNullOutputs) {
    const float a[3] = {0.5f, -0.25f, 1.0f};
    const float locked[3] = {0.5f, kHalfPi, kHalfPi};
    for (const Order& o : kOrders) {
        SCOPED_TRACE(o.name);
        const Mat4 m = Make(o, a);
        EXPECT_EQ(o.extract(&m, nullptr, nullptr, nullptr), 0);
        float only = 9;
        // Only the middle output gets a pointer, which shows that each one may be left out on its
        // own.
        float* outs[3] = {nullptr, nullptr, nullptr};
        outs[o.middle] = &only;
        EXPECT_EQ(o.extract(&m, outs[X], outs[Y], outs[Z]), 0);
        EXPECT_NEAR(only, a[o.middle], 1e-5f);

        // The values in locked are listed in order of application, unlike a, so they have to be
        // moved to their axes before Make reads them.
        float lockedAngles[3];
        lockedAngles[o.first] = locked[0];
        lockedAngles[o.middle] = locked[1];
        lockedAngles[o.last] = locked[2];
        const Mat4 g = Make(o, lockedAngles);
        // The return value still tells the lock apart when no angle is asked for.
        EXPECT_EQ(o.extract(&g, nullptr, nullptr, nullptr), -1);
    }
}

}  // namespace
