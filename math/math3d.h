// Vectors, matrices, projections and Euler angles.
//
// Conventions of the whole library: points are row vectors multiplied on the
// left (p' = p * M), the translation sits in row 3, space is left-handed and
// projected depth runs from 0 (near) to 1 (far). A * B applies A first.
// Everything here is pure; the only outside value read is the main screen
// size, when a projection is asked to derive its aspect (aspect < 0).
#pragma once
#include <cstdint>

#include "krlib/KrLib.h"  // Vec3, Vec4 and Mat4, the value types programs use too

// Right and bottom are exclusive edges.
struct Rect {
    std::int32_t left, top, right, bottom;
};

inline constexpr Mat4 IdentityMat4 = {
    {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}};

// ---------------------------------------------------------------- scalars
void SinCosF(float angle, float* sine, float* cosine);
float AbsF(float v);
float SqrtF(float v);
float Atan2F(float y, float x);

// ---------------------------------------------------------------- screen size
// The projections read the main screen size through this source when their
// aspect argument is negative. The graphics module installs its own; with no
// source installed (or after installing null) the size is 640 x 480.
typedef void (*ScreenSizeSource)(int* width, int* height);
void SetScreenSizeSource(ScreenSizeSource source);
void GetMathScreenSize(int* width, int* height);

// ---------------------------------------------------------------- out-parameter style
// Results go to *out; 0 on success, -1 on failure. Where noted, out may be
// one of the inputs.

// out = a * b; out may be a or b; a null out writes nothing.
int MultiplyMat4(Mat4* out, const Mat4* a, const Mat4* b);
// -1 and out untouched when |det| < 1e-7; out may be m.
int InvertMat4(Mat4* out, const Mat4* m);
// out may be m.
int TransposeMat4(Mat4* out, const Mat4* m);
int MakeScaleMat4(Mat4* out, float sx, float sy, float sz);
int MakeTranslateMat4(Mat4* out, float x, float y, float z);
int MakeRotateXMat4(Mat4* out, float angle);
int MakeRotateYMat4(Mat4* out, float angle);
int MakeRotateZMat4(Mat4* out, float angle);

// Products of the single-axis rotations in the order of the name (XYZ is
// Rx(x) * Ry(y) * Rz(z): X applied first). Angles are always passed x, y, z.
int MakeRotateXYZMat4(Mat4* out, float x, float y, float z);
int MakeRotateXZYMat4(Mat4* out, float x, float y, float z);
int MakeRotateYXZMat4(Mat4* out, float x, float y, float z);
int MakeRotateYZXMat4(Mat4* out, float x, float y, float z);
int MakeRotateZXYMat4(Mat4* out, float x, float y, float z);
int MakeRotateZYXMat4(Mat4* out, float x, float y, float z);

// Euler angles of m's 3 x 3 block for the order of the name: 0 normally,
// -1 in gimbal lock (the angles are still written, one of them 0). Each out
// pointer may be null.
int ExtractRotateXYZAngles(const Mat4* m, float* x, float* y, float* z);
int ExtractRotateXZYAngles(const Mat4* m, float* x, float* y, float* z);
int ExtractRotateYXZAngles(const Mat4* m, float* x, float* y, float* z);
int ExtractRotateYZXAngles(const Mat4* m, float* x, float* y, float* z);
int ExtractRotateZXYAngles(const Mat4* m, float* x, float* y, float* z);
int ExtractRotateZYXAngles(const Mat4* m, float* x, float* y, float* z);

// Left-handed view matrix: z looks from eye to target.
int MakeLookAtMat4(Mat4* out, const Vec3* eye, const Vec3* target, const Vec3* up);
// aspect is height / width; negative takes it from the main screen size.
// -1 (out untouched) when far and near coincide or fov is (nearly) 0.
int MakePerspectiveMat4(Mat4* out, float fov, float zNear, float zFar, float aspect);
// size is the height of the view volume; aspect as for the perspective.
// -1 (out untouched) when far and near coincide or size is 0.
int MakeOrthoMat4(Mat4* out, float size, float zNear, float zFar, float aspect);
// Maps -1..1 to cx -/+ width/2 and cy +/- height/2 (y turned downwards).
int MakeViewportMat4(Mat4* out, float cx, float cy, float width, float height);

// out may be a or b (or v) in all of these.
int AddVec3(Vec3* out, const Vec3* a, const Vec3* b);
int SubVec3(Vec3* out, const Vec3* a, const Vec3* b);
int CrossVec3(Vec3* out, const Vec3* a, const Vec3* b);
float DotVec3(const Vec3* a, const Vec3* b);
// No guard: v must not be the zero vector.
int NormalizeVec3(Vec3* out, const Vec3* v);
// (v, 1) * m, first three components.
int TransformVec3(Vec3* out, const Vec3* v, const Mat4* m);
// (v, w) * m, all four components; inputs are read before anything is written.
int TransformVec4(Vec3* outXyz, float* outW, const Vec3* v, float w, const Mat4* m);

// Clamps rect into clip in place; a rectangle wholly outside ends empty on
// clip's nearest edge. Always 0.
int ClipRect(Rect* rect, const Rect* clip);

// ---------------------------------------------------------------- value style
Mat4 Mat4Mul(Mat4 a, Mat4 b);
Mat4 Mat4Scale(float sx, float sy, float sz);
Mat4 Mat4RotateX(float angle);
Mat4 Mat4RotateY(float angle);
Mat4 Mat4RotateZ(float angle);
// Rows 0..2 are the axes (fourth element 0), row 3 is (position, 1).
Mat4 Mat4FromAxes(Vec3 xAxis, Vec3 yAxis, Vec3 zAxis, Vec3 position);
// IdentityMat4 when m is singular.
Mat4 Mat4Inverse(Mat4 m);
Vec3 Vec3Normalize(Vec3 v);
// Exactly 0 when the squared length is below 1e-7.
float Vec3Length(Vec3 v);
Vec3 TransformPoint(Vec3 v, const Mat4& m);
// v * the 3 x 3 block of m: the translation is ignored.
Vec3 TransformDirection(Vec3 v, const Mat4& m);
