// A small raw-OpenGL harness for the OpenGL device's tests: an OpenGL 3.3
// core context on Mesa's EGL without a display, a frame buffer object to
// draw into and read back, a draw that takes every state from a device
// object (so the same states can be drawn by the software device and by
// the fixed-function programs), and a picture comparison with a tolerance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/d3d9/soft_internal.h"
#include "platform/d3d9gl/gl_fixed_function.h"

namespace gltest {

// The process's one context, made current on the calling thread; null when
// none can be made, with the reason in *why (for GTEST_SKIP).
struct GlContext {
    bool clipControl = false;  // glClipControl is there (and can be used)
    std::string renderer;
};
const GlContext* OpenGlContext(std::string* why);

// An X8R8G8B8-like colour target (RGBA8) with a 24-bit depth buffer, bound
// for drawing while it lives. GL row 0 is the top row, as the device keeps it.
class GlTarget {
public:
    GlTarget(int width, int height);
    ~GlTarget();
    GlTarget(const GlTarget&) = delete;
    GlTarget& operator=(const GlTarget&) = delete;
    void Clear(uint32_t argb, float depth = 1.0f);
    // The pixels as A8R8G8B8 words, top row first.
    std::vector<uint32_t> Pixels() const;

private:
    int width_, height_;
    uint32_t framebuffer_ = 0, colour_ = 0, depth_ = 0;
};

// Draws user-pointer vertices (the device's FVF, triangle lists, strips and fans)
// with the fixed-function program of the device's states: its textures
// (level images as A8R8G8B8, point or linear, wrap, mirror or clamp),
// viewport, depth test and write, and the program's uniforms. Blending and
// culling are off. depthZeroToOne: glClipControl on for the draw. False (with a
// reason) when the program cannot be made.
bool DrawWithDeviceStates(kd3d::GlProgramCache* cache, const kd3d::DeviceImpl& device, uint32_t primitiveType,
                          uint32_t primitiveCount, const void* vertices, uint32_t stride, bool depthZeroToOne,
                          std::string* why);

// The identity matrix, and a left-handed perspective projection (z 0..1 from zn to zf).
K_D3DMATRIX Identity();
K_D3DMATRIX Perspective(float fovY, float aspect, float zn, float zf);

// How far two pictures of the same size are apart: the share of pixels
// whose colour channels (alpha ignored) are all within `tolerance` levels,
// the largest channel difference, and where it is.
struct PictureDifference {
    double withinTolerance = 1.0;
    int largest = 0;
    int x = -1, y = -1;
};
PictureDifference ComparePictures(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width,
                                  int tolerance);

}  // namespace gltest
