/*
 * Sets up one OpenGL context for the process, draws a software device's states into a frame buffer
 * object, and compares two pictures channel by channel. OpenGlContext has to succeed first, since
 * it loads the GL entry points and makes the vertex array and buffer that DrawWithDeviceStates
 * fills again on each draw. A GlTarget then binds its frame buffer, and Clear, the draw and Pixels
 * act on whatever is bound, so they need the target that was made last. The finished words go to
 * ComparePictures, which uses no GL at all.
 */
#include "tests/d3d9gl/gl_harness.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/d3d9gl/gl_api.h"

#if KRLIB_TEST_EGL
#define EGL_EGLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#endif

namespace gltest {

using namespace kgl;

namespace {

#if KRLIB_TEST_EGL
EGLDisplay g_Display = EGL_NO_DISPLAY;
EGLContext g_EglContext = EGL_NO_CONTEXT;

// Makes the context current again (a device under test may have made its own current).
void MakeCurrent() { eglMakeCurrent(g_Display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_EglContext); }

// Each step needs the one before it: display, API, context, then the function pointers, which are
// loaded while the new context is current. A failure at any step puts its reason in *why and
// returns false.
bool MakeContext(GlContext* out, std::string* why) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = EGL_NO_DISPLAY;
    if (getPlatformDisplay) display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        *why = "no EGL display without a window system (Mesa's surfaceless platform)";
        return false;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        *why = "EGL has no desktop OpenGL";
        return false;
    }
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;  // drawing goes to frame buffer objects
    EGLint n = 0;
    // Finding no config is not an error yet: the null config is passed to eglCreateContext, and
    // its result decides.
    if (!eglChooseConfig(display, configAttribs, &config, 1, &n) || n < 1) config = nullptr;
    const EGLint contextAttribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        *why = "no OpenGL 3.3 core context through EGL";
        return false;
    }
    g_Display = display;
    g_EglContext = context;
    const char* missing = "";
    auto getProc = [](const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); };
    if (!LoadGlApi(getProc, &missing)) {
        *why = std::string("the OpenGL context lacks ") + missing;
        return false;
    }
    // Tested apart from the load, because the pointer may be null even when LoadGlApi succeeds.
    out->clipControl = glClipControl != nullptr;
    const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    out->renderer = renderer ? renderer : "";
    return true;
}
#else
void MakeCurrent() {}
bool MakeContext(GlContext*, std::string* why) {
    *why = "built without EGL (libegl-dev)";
    return false;
}
#endif

// `tried` is kept apart from `made` so that a failed set-up is remembered: later calls return the
// same reason without going through EGL again.
struct ContextState {
    bool tried = false, made = false;
    GlContext context;
    std::string why;
    GLuint vertexArray = 0, vertexBuffer = 0;
};
ContextState g_Context;

// Modes other than wrap and mirror, border included, end up as clamp to edge.
GLint AddressMode(uint32_t address) {
    switch (address) {
    case K_D3DTADDRESS_WRAP: return GL_REPEAT;
    case K_D3DTADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    default: return GL_CLAMP_TO_EDGE;
    }
}

// The level images of a device texture as a GL texture on unit `stage`,
// with the stage's sampler states.
GLuint UploadTexture(const kd3d::DeviceImpl& device, int stage, K_IDirect3DBaseTexture9* texture) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glActiveTexture(GL_TEXTURE0 + stage);
    std::vector<uint32_t> texels;
    GLenum target = GL_TEXTURE_2D;
    int levels = 0;
    // Anything that is not a plain 2D texture is cast to a volume texture below, so a caller may
    // bind only these two kinds.
    if (texture->GetType() == K_D3DRTYPE_TEXTURE) {
        auto* t = static_cast<kd3d::TextureImpl*>(texture);
        glBindTexture(target, name);
        levels = static_cast<int>(t->levels.size());
        for (int l = 0; l < levels; ++l) {
            const kd3d::Image& image = t->levels[l]->image;
            texels.resize(static_cast<size_t>(image.width) * image.height);
            for (int y = 0; y < image.height; ++y)
                for (int x = 0; x < image.width; ++x) texels[y * image.width + x] = image.ReadArgb(x, y);
            // ReadArgb gives 0xAARRGGBB words, which lie in little-endian memory as B, G, R, A,
            // hence GL_BGRA with bytes. Rows are packed without gaps, and four bytes a texel
            // already meet GL's default row alignment.
            glTexImage2D(target, l, GL_RGBA8, image.width, image.height, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels.data());
        }
    } else {
        auto* t = static_cast<kd3d::VolumeTextureImpl*>(texture);
        target = GL_TEXTURE_3D;
        glBindTexture(target, name);
        levels = static_cast<int>(t->levels.size());
        for (int l = 0; l < levels; ++l) {
            const kd3d::Image& image = t->levels[l];
            texels.resize(static_cast<size_t>(image.width) * image.height * image.depth);
            size_t k = 0;
            for (int z = 0; z < image.depth; ++z)
                for (int y = 0; y < image.height; ++y)
                    for (int x = 0; x < image.width; ++x) texels[k++] = image.ReadArgb(x, y, z);
            glTexImage3D(target, l, GL_RGBA8, image.width, image.height, image.depth, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                         texels.data());
        }
    }
    const uint32_t* sampler = device.samp[stage];
    bool magLinear = sampler[K_D3DSAMP_MAGFILTER] >= K_D3DTEXF_LINEAR;
    bool minLinear = sampler[K_D3DSAMP_MINFILTER] >= K_D3DTEXF_LINEAR;
    // A texture with a single level ignores the mip filter and takes the plain min filter.
    uint32_t mip = levels > 1 ? sampler[K_D3DSAMP_MIPFILTER] : K_D3DTEXF_NONE;
    // GL keeps the min and mip filters in one value: linear min with point mip becomes
    // GL_LINEAR_MIPMAP_NEAREST. Anisotropic ranks above linear in the enum, so the >= tests treat
    // it as linear.
    GLint min = minLinear ? GL_LINEAR : GL_NEAREST;
    if (mip == K_D3DTEXF_POINT) min = minLinear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
    else if (mip >= K_D3DTEXF_LINEAR) min = minLinear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, min);
    // GL otherwise expects a chain down to 1 x 1. Without this limit a texture with fewer levels
    // would be incomplete under a mipmap filter.
    glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, levels - 1);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, AddressMode(sampler[K_D3DSAMP_ADDRESSU]));
    glTexParameteri(target, GL_TEXTURE_WRAP_T, AddressMode(sampler[K_D3DSAMP_ADDRESSV]));
    glTexParameteri(target, GL_TEXTURE_WRAP_R, AddressMode(sampler[K_D3DSAMP_ADDRESSW]));
    return name;
}

// The offset travels as a pointer because GL reads it relative to the bound array buffer, which
// must therefore be bound before this call.
void FloatAttribute(GLuint location, int type, int offset, uint32_t stride) {
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, kd3d::TypeDims(type), GL_FLOAT, GL_FALSE, static_cast<GLsizei>(stride),
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
}

// GL_BGRA as the size is valid only with normalized bytes. A diffuse of 0xFFFF2010 reaches the
// program as red 1.0, green 32/255, blue 16/255, alpha 1.0.
void ColourAttribute(GLuint location, int offset, uint32_t stride) {
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, static_cast<GLsizei>(stride),
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
}

}  // namespace

const GlContext* OpenGlContext(std::string* why) {
    ContextState& c = g_Context;
    if (!c.tried) {
        c.tried = true;
        c.made = MakeContext(&c.context, &c.why);
        if (c.made) {
            glGenVertexArrays(1, &c.vertexArray);
            glGenBuffers(1, &c.vertexBuffer);
        }
    }
    if (!c.made) {
        if (why) *why = c.why;
        return nullptr;
    }
    // Needed on every call, not just the first, as the context may have been replaced since.
    MakeCurrent();
    return &c.context;
}

// Leaves the new frame buffer bound, which is how later draws find it. A context must be current,
// here and in the destructor.
GlTarget::GlTarget(int width, int height) : width_(width), height_(height) {
    glGenFramebuffers(1, &framebuffer_);
    glGenRenderbuffers(1, &colour_);
    glGenRenderbuffers(1, &depth_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
}

GlTarget::~GlTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &colour_);
    glDeleteRenderbuffers(1, &depth_);
}

void GlTarget::Clear(uint32_t argb, float depth) {
    // Splits the word into channels from 0 to 1: 0x80FF4000 gives red 1.0, green 64/255, blue 0
    // and alpha 128/255.
    glClearColor(((argb >> 16) & 0xFF) / 255.0f, ((argb >> 8) & 0xFF) / 255.0f, (argb & 0xFF) / 255.0f,
                 (argb >> 24) / 255.0f);
    glClearDepth(depth);
    // glClear respects the scissor rectangle, so a test left on would clear only part of the
    // target.
    glDisable(GL_SCISSOR_TEST);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

std::vector<uint32_t> GlTarget::Pixels() const {
    std::vector<uint32_t> out(static_cast<size_t>(width_) * height_);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width_, height_, GL_BGRA, GL_UNSIGNED_BYTE, out.data());
    return out;
}

// The vertex layout and the device's states form the key, the key selects the program, and only
// then are uniforms, GL states, textures and vertices set. A layout or program failure returns
// before anything is drawn.
bool DrawWithDeviceStates(kd3d::GlProgramCache* cache, const kd3d::DeviceImpl& device, uint32_t primitiveType,
                          uint32_t primitiveCount, const void* vertices, uint32_t stride, bool depthZeroToOne,
                          std::string* why) {
    kd3d::VertexLayout layout;
    if (!kd3d::LayoutFromFvf(device.fvf, &layout)) {
        *why = "the device has no FVF the harness can draw";
        return false;
    }
    kd3d::GlFixedFunctionKey key = kd3d::MakeGlFixedFunctionKey(device, layout);
    if (!kd3d::UseGlFixedFunctionProgram(cache, key)) {
        *why = std::string("program not built: ") + kd3d::GlProgramCacheError(cache);
        return false;
    }
    kd3d::UploadGlFixedFunctionUniforms(cache, device, depthZeroToOne);

    // The uniforms above were sent for the same depth convention. Where glClipControl is null GL
    // stays at -1..1, so the caller must then pass false, as the tests do by combining the flag
    // with clipControl.
    if (glClipControl) glClipControl(GL_LOWER_LEFT, depthZeroToOne ? GL_ZERO_TO_ONE : GL_NEGATIVE_ONE_TO_ONE);
    const K_D3DVIEWPORT9& vp = device.viewport;
    // Y is passed unflipped because row 0 of the target is the top row.
    glViewport(static_cast<GLint>(vp.X), static_cast<GLint>(vp.Y), static_cast<GLsizei>(vp.Width),
               static_cast<GLsizei>(vp.Height));
    glDepthRange(vp.MinZ, vp.MaxZ);
    glDisable(GL_BLEND);
    glDisable(GL_CULL_FACE);
    // The depth test and write as the device's states say (D3DCMP_NEVER.. ALWAYS
    // are GL_NEVER.. GL_ALWAYS in the same order).
    if (device.rs[K_D3DRS_ZENABLE] && device.depthStencil) {
        glEnable(GL_DEPTH_TEST);
        uint32_t func = device.rs[K_D3DRS_ZFUNC];
        // Less-or-equal is 4 and never is 1, so it becomes GL_NEVER + 3, which is GL_LEQUAL. A
        // value outside the range passes every pixel.
        glDepthFunc(func >= K_D3DCMP_NEVER && func <= K_D3DCMP_ALWAYS ? GL_NEVER + (func - K_D3DCMP_NEVER) : GL_ALWAYS);
        glDepthMask(device.rs[K_D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    } else {
        // With the test disabled GL writes no depth either, so the mask needs no change here.
        glDisable(GL_DEPTH_TEST);
    }
    // Screen vertices are not clipped by depth: a corner at z = -0.25 is clamped to the near end
    // instead of cutting its triangle.
    if (layout.pretransformed) glEnable(GL_DEPTH_CLAMP);
    else glDisable(GL_DEPTH_CLAMP);
    // GL's default takes flat colours from a triangle's last vertex, Direct3D from its first.
    glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);

    // Zero marks a stage without a texture, and the clean-up after the draw skips it.
    GLuint textures[8] = {};
    for (int s = 0; s < key.stageCount; ++s)
        if (key.stage[s].texture != kd3d::kGlTextureNone) textures[s] = UploadTexture(device, s, device.textures[s]);

    // Six primitives need 18 vertices as a list but 8 as a strip or fan. The vertex pointer must
    // hold that many times `stride` bytes.
    uint32_t count = primitiveType == K_D3DPT_TRIANGLELIST ? primitiveCount * 3 : primitiveCount + 2;
    glBindVertexArray(g_Context.vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, g_Context.vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count) * stride, vertices, GL_STREAM_DRAW);
    // The vertex array is shared by all draws, so a mesh's normal array would otherwise stay
    // enabled for a screen quad that has none.
    for (GLuint a = 0; a <= kd3d::kGlAttribTexCoord0 + 7; ++a) glDisableVertexAttribArray(a);
    FloatAttribute(kd3d::kGlAttribPosition, layout.pretransformed ? K_D3DDECLTYPE_FLOAT4 : K_D3DDECLTYPE_FLOAT3,
                   layout.positionOffset, stride);
    if (layout.normalOffset >= 0) FloatAttribute(kd3d::kGlAttribNormal, layout.normalType, layout.normalOffset, stride);
    if (layout.diffuseOffset >= 0) ColourAttribute(kd3d::kGlAttribDiffuse, layout.diffuseOffset, stride);
    if (layout.specularOffset >= 0) ColourAttribute(kd3d::kGlAttribSpecular, layout.specularOffset, stride);
    for (int i = 0; i < 8; ++i)
        if (layout.texOffset[i] >= 0)
            FloatAttribute(kd3d::kGlAttribTexCoord0 + i, layout.texType[i], layout.texOffset[i], stride);
    GLenum mode = primitiveType == K_D3DPT_TRIANGLELIST    ? GL_TRIANGLES
                  : primitiveType == K_D3DPT_TRIANGLESTRIP ? GL_TRIANGLE_STRIP
                                                           : GL_TRIANGLE_FAN;
    glDrawArrays(mode, 0, static_cast<GLsizei>(count));
    for (GLuint t : textures)
        if (t) glDeleteTextures(1, &t);
    // GL holds an error until it is asked for, so one raised by an earlier call can also surface
    // here.
    GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        *why = "OpenGL error " + std::to_string(error);
        return false;
    }
    return true;
}

K_D3DMATRIX Identity() {
    K_D3DMATRIX m{};
    for (int i = 0; i < 4; ++i) m.m[i][i] = 1.0f;
    return m;
}

// With zn 0.5 and zf 10 the z terms are 1.0526 and -0.5263: z = 0.5 gives 0, and z = 10 gives 10,
// which divided by w = 10 is 1. zn and zf must differ, and aspect must not be zero.
K_D3DMATRIX Perspective(float fovY, float aspect, float zn, float zf) {
    K_D3DMATRIX m{};
    float h = 1.0f / std::tan(fovY / 2), w = h / aspect;
    m.m[0][0] = w;
    m.m[1][1] = h;
    m.m[2][2] = zf / (zf - zn);
    m.m[2][3] = 1.0f;
    m.m[3][2] = -zn * zf / (zf - zn);
    return m;
}

PictureDifference ComparePictures(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width,
                                  int tolerance) {
    PictureDifference d;
    size_t within = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 24; shift += 8)
            worst = std::max(
                worst, std::abs(static_cast<int>((a[i] >> shift) & 0xFF) - static_cast<int>((b[i] >> shift) & 0xFF)));
        if (worst <= tolerance) ++within;
        // Strictly greater, so the first of several equally bad pixels is reported, and equal
        // pictures keep x and y at -1. In a picture 64 wide, index 130 is x 2, y 2.
        if (worst > d.largest) {
            d.largest = worst;
            d.x = static_cast<int>(i % width);
            d.y = static_cast<int>(i / width);
        }
    }
    // Divides by the size of `a`, so pixels that `b` lacks count as outside the tolerance. An
    // empty `a` counts as a full match.
    d.withinTolerance = a.empty() ? 1.0 : static_cast<double>(within) / static_cast<double>(a.size());
    return d;
}

}  // namespace gltest
