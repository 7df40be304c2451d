// The OpenGL device: the software device's objects and state tables, drawn
// by OpenGL. Textures, render targets and buffers get a copy in video
// memory, uploaded when their CPU version changes; images drawn by OpenGL
// are marked stale on the CPU side and read back when the CPU touches them.
//
// Every image is stored in OpenGL top row first (the programs flip Y), so
// uploads and read-backs copy rows as they are and only the present to the
// window flips.
#include "platform/d3d9gl/gl_device.h"

#include <SDL.h>
#include <glob.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/d3d9/soft_internal.h"
#include "platform/d3d9gl/gl_api.h"
#include "platform/d3d9gl/gl_fixed_function.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"

using namespace kgl;

namespace kd3d {

namespace {

// ---------------------------------------------------------------- contexts
void* ProcAddress(const char* name) { return SDL_GL_GetProcAddress(name); }

// SDL reads these attributes when a window or context is created, so this has to run before both
// calls; InitRenderer and K_ProbeOpenGL each call it first. A 3.3 core context has the sampler
// objects, texture swizzles and base-vertex draws used below as core features.
void AskForCoreContext() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Everything is drawn into framebuffer objects: the window needs no depth.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
}

// Matches by substring because the GL_RENDERER text usually carries driver details after the name.
// An unlisted name counts as hardware, and so does an empty string.
bool SoftwareRenderer(const char* renderer) {
    static const char* const kSoftware[] = {"llvmpipe", "softpipe", "Software Rasterizer", "swrast", "SwiftShader"};
    for (const char* name : kSoftware)
        if (std::strstr(renderer, name)) return true;
    return false;
}

// Filled once by K_ProbeOpenGL and handed out by reference afterwards. It stays zeroed, with
// available false, when the probe fails at any step.
K_GlRendererInfo g_info;
bool g_probed = false;
bool g_libraryKept = false;  // the probe holds a reference to the OpenGL library

// glGetString returns null on an error, which becomes an empty string here. snprintf cuts long
// text to the field and still terminates it.
void CopyString(char* out, size_t size, const GLubyte* text) {
    std::snprintf(out, size, "%s", text ? reinterpret_cast<const char*>(text) : "");
}

// ---------------------------------------------------------------- formats
struct GlFormat {
    // The three values go to glTexImage and glTexSubImage as they stand: how OpenGL stores the
    // texels, then the order and packing of the CPU bytes.
    GLenum internal, format, type;
    // A non-zero value also turns a row pitch into a row length in pixels: a pitch of 256 bytes at
    // 4 bytes per pixel is 64 pixels. Code that divides by it tests for 0 first.
    int bytes;        // bytes per pixel of the CPU image (0: decoded to A8R8G8B8 first)
    bool alphaIsOne;  // the format has no alpha: sampling reads 1
};

// Formats whose CPU bytes OpenGL takes as they are; others are decoded.
GlFormat ColourFormat(K_D3DFORMAT f) {
    // The layouts rely on little-endian memory: A8R8G8B8 lies there as the bytes B, G, R, A, which
    // is GL_BGRA with unsigned bytes. The _REV types likewise put alpha in the top bits of a
    // 16-bit pixel. The X formats that are stored with an alpha channel hold undefined bits there,
    // so CopyOf makes sampling return 1 for them.
    switch (f) {
    case K_D3DFMT_A8R8G8B8: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 4, false};
    case K_D3DFMT_X8R8G8B8: return {GL_RGB8, GL_BGRA, GL_UNSIGNED_BYTE, 4, true};
    case K_D3DFMT_R5G6B5: return {GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2, true};
    case K_D3DFMT_X1R5G5B5: return {GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 2, true};
    case K_D3DFMT_A1R5G5B5: return {GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 2, false};
    case K_D3DFMT_A4R4G4B4: return {GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, 2, false};
    case K_D3DFMT_X4R4G4B4: return {GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, 2, true};
    default: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE, 0, false};
    }
}

GLenum DepthInternalFormat(K_D3DFORMAT f) {
    // The result also steers other choices: CopyOf picks the matching transfer format from it, and
    // ApplyStates takes the depth bias scale from it. D24S8 is the one case that gets a stencil
    // part, and BindTarget and ApplyStates test for that same format before they use stencil.
    switch (f) {
    case K_D3DFMT_D16:
    case K_D3DFMT_D16_LOCKABLE: return GL_DEPTH_COMPONENT16;
    case K_D3DFMT_D24S8: return GL_DEPTH24_STENCIL8;
    case K_D3DFMT_D32: return GL_DEPTH_COMPONENT32F;
    default: return GL_DEPTH_COMPONENT24;
    }
}

GLenum CompressedFormat(K_D3DFORMAT f) {
    // DXT2 and DXT4 differ from DXT3 and DXT5 only in their colours being premultiplied by alpha,
    // not in the block layout, so each pair shares an OpenGL format. UploadImage calls this for
    // copies marked compressed, which CopyOf limits to Dxt formats.
    switch (f) {
    case K_D3DFMT_DXT1: return GL_COMPRESSED_RGBA_S3TC_DXT1_EXT;
    case K_D3DFMT_DXT2:
    case K_D3DFMT_DXT3: return GL_COMPRESSED_RGBA_S3TC_DXT3_EXT;
    case K_D3DFMT_DXT4:
    case K_D3DFMT_DXT5: return GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
    default: return 0;
    }
}

GLenum CompareFunction(uint32_t cmp) {
    // Both APIs list the eight comparisons in the same order, so an offset is enough:
    // K_D3DCMP_LESSEQUAL is the fourth, and GL_NEVER + 3 is GL_LEQUAL. A value out of range passes
    // every pixel.
    return cmp >= K_D3DCMP_NEVER && cmp <= K_D3DCMP_ALWAYS ? GL_NEVER + (cmp - K_D3DCMP_NEVER) : GL_ALWAYS;
}

GLenum BlendFactor(uint32_t b) {
    // The default covers K_D3DBLEND_ONE as well as values not listed. The two constant-colour
    // factors read the colour that ApplyStates sets with glBlendColor.
    switch (b) {
    case K_D3DBLEND_ZERO: return GL_ZERO;
    case K_D3DBLEND_SRCCOLOR: return GL_SRC_COLOR;
    case K_D3DBLEND_INVSRCCOLOR: return GL_ONE_MINUS_SRC_COLOR;
    case K_D3DBLEND_SRCALPHA: return GL_SRC_ALPHA;
    case K_D3DBLEND_INVSRCALPHA: return GL_ONE_MINUS_SRC_ALPHA;
    case K_D3DBLEND_DESTALPHA: return GL_DST_ALPHA;
    case K_D3DBLEND_INVDESTALPHA: return GL_ONE_MINUS_DST_ALPHA;
    case K_D3DBLEND_DESTCOLOR: return GL_DST_COLOR;
    case K_D3DBLEND_INVDESTCOLOR: return GL_ONE_MINUS_DST_COLOR;
    case K_D3DBLEND_SRCALPHASAT: return GL_SRC_ALPHA_SATURATE;
    case K_D3DBLEND_BLENDFACTOR: return GL_CONSTANT_COLOR;
    case K_D3DBLEND_INVBLENDFACTOR: return GL_ONE_MINUS_CONSTANT_COLOR;
    default: return GL_ONE;
    }
}

// Source and destination factors, with the two "both" forms that set both.
void BlendPair(uint32_t src, uint32_t dst, GLenum* s, GLenum* d) {
    // In the two "both" forms the destination state is ignored. They are tested here because
    // BlendFactor maps one factor at a time and would turn them into GL_ONE.
    if (src == K_D3DBLEND_BOTHSRCALPHA) {
        *s = GL_SRC_ALPHA;
        *d = GL_ONE_MINUS_SRC_ALPHA;
    } else if (src == K_D3DBLEND_BOTHINVSRCALPHA) {
        *s = GL_ONE_MINUS_SRC_ALPHA;
        *d = GL_SRC_ALPHA;
    } else {
        *s = BlendFactor(src);
        *d = BlendFactor(dst);
    }
}

GLenum BlendEquation(uint32_t op) {
    // K_D3DBLENDOP_ADD and unknown values share the default. With GL_MIN and GL_MAX, OpenGL
    // ignores the blend factors.
    switch (op) {
    case K_D3DBLENDOP_SUBTRACT: return GL_FUNC_SUBTRACT;
    case K_D3DBLENDOP_REVSUBTRACT: return GL_FUNC_REVERSE_SUBTRACT;
    case K_D3DBLENDOP_MIN: return GL_MIN;
    case K_D3DBLENDOP_MAX: return GL_MAX;
    default: return GL_FUNC_ADD;
    }
}

GLenum StencilOp(uint32_t op) {
    // Indexed by the Direct3D value, which starts at 1, so entry 0 is a filler that keeps the
    // stencil. The saturating increment and decrement (4 and 5) are GL_INCR and GL_DECR, and the
    // wrapping ones (7 and 8) are the _WRAP forms; swapping them would change what happens at 0
    // and 255.
    static const GLenum kOps[] = {GL_KEEP, GL_KEEP,   GL_ZERO,      GL_REPLACE,  GL_INCR,
                                  GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
    return op < 9 ? kOps[op] : GL_KEEP;
}

GLenum AddressMode(uint32_t a) {
    switch (a) {
    case K_D3DTADDRESS_MIRROR: return GL_MIRRORED_REPEAT;
    case K_D3DTADDRESS_CLAMP: return GL_CLAMP_TO_EDGE;
    case K_D3DTADDRESS_BORDER: return GL_CLAMP_TO_BORDER;
    case K_D3DTADDRESS_MIRRORONCE: return GL_MIRRORED_REPEAT;
    default: return GL_REPEAT;
    }
}

// Direct3D keeps the filter within a level and the filter between levels apart, while OpenGL has
// one enum for the pair. Linear within a level and point between levels gives
// GL_LINEAR_MIPMAP_NEAREST. Anisotropic is treated as linear. The caller passes K_D3DTEXF_NONE as
// mip for a texture with a single level.
GLenum MinFilter(uint32_t min, uint32_t mip) {
    bool linear = min == K_D3DTEXF_LINEAR || min == K_D3DTEXF_ANISOTROPIC;
    if (mip == K_D3DTEXF_NONE) return linear ? GL_LINEAR : GL_NEAREST;
    if (mip == K_D3DTEXF_POINT) return linear ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
    return linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
}

GLenum PrimitiveMode(uint32_t type) {
    // The default is the triangle list. Wireframe and point fill modes do not change the mode
    // here: ApplyStates sets the polygon mode, and the raster kind in the program key tells the
    // programs.
    switch (type) {
    case K_D3DPT_POINTLIST: return GL_POINTS;
    case K_D3DPT_LINELIST: return GL_LINES;
    case K_D3DPT_LINESTRIP: return GL_LINE_STRIP;
    case K_D3DPT_TRIANGLESTRIP: return GL_TRIANGLE_STRIP;
    case K_D3DPT_TRIANGLEFAN: return GL_TRIANGLE_FAN;
    default: return GL_TRIANGLES;
    }
}

// Render and sampler states are stored as 32-bit integers, and some of them hold the bits of a
// float. memcpy reinterprets them without breaking the aliasing rules: 0x3F800000 becomes 1.0.
float FloatOf(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Turns a packed colour into the R, G, B, A order OpenGL expects: 0x80FF0000 becomes 1, 0, 0 and
// about 0.502.
void ColourOf(uint32_t argb, float out[4]) {
    out[0] = ((argb >> 16) & 0xFF) / 255.0f;
    out[1] = ((argb >> 8) & 0xFF) / 255.0f;
    out[2] = (argb & 0xFF) / 255.0f;
    out[3] = (argb >> 24) / 255.0f;
}

class GlDevice;

// ---------------------------------------------------------------- video-memory copies
// The copy of a vertex or index buffer.
class GlBufferCopy final : public DeviceCopy {
public:
    GlBufferCopy(GlDevice* d, DeviceCopyLink* l) : device(d), link(l) {}
    // Called when the buffer goes away before the device does. ForgetCopy deletes this object, so
    // nothing may touch it after the call.
    void ResourceGone() override;
    // OpenGL does not write into vertex or index buffers here, so there is nothing to bring back.
    void PullPixels(Image&) override {}

    GlDevice* device;
    // Lets ReleaseGl clear the resource's pointer to this copy when the device goes first.
    DeviceCopyLink* link;
    GLuint name = 0;
    // The CPU version last uploaded; BufferOf uploads again whenever it differs from the buffer's
    // own.
    uint32_t version = 0;
};

// The copy of an image: a texture with every mip level of a Direct3D
// texture or volume texture, or the one level of a surface; an OpenGL
// texture either way (GL_TEXTURE_3D for volumes).
class GlImageCopy final : public DeviceCopy {
public:
    GlImageCopy(GlDevice* d, Image* i) : device(d), image(i) {}
    void ResourceGone() override;
    // Reached from the image when the CPU needs pixels that OpenGL has drawn; the work is done in
    // GlDevice::ReadPixels, which needs the context.
    void PullPixels(Image& image) override;

    GlDevice* device;
    Image* image;  // level 0, whose link holds this copy
    GLuint name = 0;
    // Set once in CopyOf. Binds and uploads must use it, because an OpenGL texture name keeps the
    // target it was first bound to.
    GLenum target = GL_TEXTURE_2D;
    // A depth copy is neither uploaded nor read back: UploadImage and ReadPixels both return early
    // for it.
    bool depth = false;
    // The texture holds S3TC blocks as they are. Where this is false for a Dxt image, the levels
    // are decoded through Argb and stored as RGBA8.
    bool compressed = false;
    GlFormat format{};
    int levelCount = 1;
    // The CPU version that each level in video memory matches. Its 16 entries are the reason
    // CopyOf caps levelCount at 16.
    uint32_t levelVersion[16] = {};
};

class GlDirect3D;

class GlDevice final : public DeviceImpl {
public:
    GlDevice(Direct3DImpl* d3d, bool ex, K_HWND focus, uint32_t flags) : DeviceImpl(d3d, ex, focus, flags) {}
    ~GlDevice() override;

    K_HRESULT InitRenderer() override;
    K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) override;
    // The device's own Present (a repaint, the black frames of a mode
    // change) shows the frame with the wait the frames last had.
    K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND window, const void*) override {
        // Calls Show directly, not PresentFrame: going through PresentFrame with no flags could
        // move steeredInterval_ from 0 to 1 and so change the wait of the caller's own frames.
        return Show(sourceRect, destRect, window, FrameInterval());
    }
    K_HRESULT PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND window, uint32_t flags) override;
    int SwapInterval() const { return swapInterval_; }
    K_HRESULT GetFrontBufferData(uint32_t swapChain, K_IDirect3DSurface9* dest) override;
    // The whole frame last presented, at the size it was shown; false before the first.
    bool ReadShownFrame(Buffer<uint32_t>* pixels, int* width, int* height);
    K_HRESULT Clear(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_D3DCOLOR color, float z,
                    uint32_t stencil) override;
    K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) override;
    K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                          const K_RECT* destRect, uint32_t filter) override;
    K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* dest) override;
    K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                            const K_POINT* destPoint) override;
    K_HRESULT DrawCommon(uint32_t type, uint32_t primitiveCount, const StreamView& streams, const void* indices,
                         bool indices32, int64_t baseVertex, uint32_t firstVertex) override;

    // Makes the device's context current on the calling thread and deletes
    // what resources left behind. An OpenGL context is current on one thread
    // at a time, and it stays on the thread that drew last: on another
    // thread this fails, and the caller must then leave the device as it is.
    bool Use();
    // Frees the OpenGL objects and the context. Called from the destructor, and only when a
    // context was made.
    void ReleaseGl();
    void ForgetCopy(GlImageCopy* copy);
    void ForgetCopy(GlBufferCopy* copy);
    void ReadPixels(GlImageCopy* copy, Image& image);

private:
    // Finds or makes the video-memory copy of an image. It allocates storage but uploads no
    // pixels, so UploadImage has to follow before the texture is used. The image passed must be
    // level 0, whose link holds the copy for the whole texture.
    GlImageCopy* CopyOf(Image& image, K_IDirect3DBaseTexture9* texture);
    bool UploadImage(GlImageCopy* copy, K_IDirect3DBaseTexture9* texture);
    // Fails for any level of a texture other than level 0, so drawing, GPU copies and presenting
    // from such a surface fail with it.
    bool PrepareSurface(SurfaceImpl* surface);
    GLuint BufferOf(DeviceCopyLink& link, const Buffer<uint8_t>& data, uint32_t version);
    bool BindTarget(SurfaceImpl* colour, SurfaceImpl* depth);
    // The draw framebuffer with these textures attached (re-attached only
    // when they change); false when OpenGL cannot draw into them.
    bool AttachDrawTarget(GLuint colour, GLuint depth, bool stencil);
    bool BindReadSurface(SurfaceImpl* surface);
    // lines: the draw's lines (or wireframe triangles' edges) become bands of
    // triangles (gl_fixed_function.h), which are neither culled nor drawn
    // in wireframe.
    void ApplyStates(bool pretransformed, bool lines);
    void ApplySamplers();
    bool FrontTexture(int width, int height);
    // Marks the CPU image stale. It has to follow every successful write by OpenGL into a surface,
    // or the CPU would go on reading old pixels and a later upload could overwrite the drawing.
    void DrawnInto(SurfaceImpl* surface);
    // Shows the back buffer in the window with this swap interval (0: at
    // once, 1: at the vertical blank).
    K_HRESULT Show(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND window, int interval);
    // With an interval of one, frames wait (1) until a forced frame sets steeredInterval_ to 0;
    // the next frame that is not forced sets it to 1. From the first forced frame on,
    // PresentationInterval is no longer consulted, even when it asks for immediate frames.
    int FrameInterval() const {
        if (steeredInterval_ >= 0) return steeredInterval_;
        return params.PresentationInterval == K_D3DPRESENT_INTERVAL_IMMEDIATE ? 0 : 1;
    }

    // The window the context is made current on: the host window if it is an OpenGL one, else the
    // same pointer as ownWindow_. The destructor destroys only ownWindow_.
    SDL_Window* window_ = nullptr;
    SDL_Window* ownWindow_ = nullptr;  // made when the device window is not an OpenGL window
    SDL_GLContext context_ = nullptr;
    // One vertex array stays bound for the device's whole life, since a core context cannot draw
    // without one. The two stream buffers take vertices and indices that are passed by pointer and
    // are refilled at each such draw.
    GLuint vertexArray_ = 0, streamBuffer_ = 0, streamIndices_ = 0;
    // Reading and drawing have a framebuffer each, so a blit can have its source and its
    // destination bound at the same time.
    GLuint drawFramebuffer_ = 0, readFramebuffer_ = 0;
    // One sampler object per texture stage. Sampler state overrides the texture's own, so one
    // texture can be sampled differently on two stages in the same draw.
    GLuint samplers_[8] = {};
    // Holds the last shown frame at its presented size. Presents go through it, and the front
    // buffer reads take their pixels from it.
    GLuint front_ = 0;
    // A cache of what AttachDrawTarget last attached. It compares names, so anything that deletes
    // textures must reset it, as Use does.
    GLuint attachedColour_ = 0, attachedDepth_ = 0;  // the draw framebuffer's textures
    bool attachedStencil_ = false, attachedComplete_ = false;
    GlProgramCache* programs_ = nullptr;
    bool compressedTextures_ = false;
    // These lists own the copies: an entry is added when a copy is made, and it is deleted either
    // by ForgetCopy, when the resource goes first, or by ReleaseGl, when the device does.
    Buffer<GlImageCopy*> images_;
    Buffer<GlBufferCopy*> buffers_;
    // Names of copies whose resource is gone. A resource may be released on a thread where the
    // context is not current, so the names wait here until Use has made it current.
    Buffer<GLuint> deadTextures_, deadBuffers_;
    // Keeps a program that fails to build from writing the same message at every draw.
    bool programErrorLogged_ = false;
    int swapInterval_ = -1;     // as last set on the context, -1 before the first present
    int steeredInterval_ = -1;  // the frames' own wait once the caller steers it, else -1
};

// A Direct3D object that makes OpenGL devices and names the renderer.
class GlDirect3D final : public Direct3DImpl {
public:
    explicit GlDirect3D(bool ex) : Direct3DImpl(ex) {}
    // The base class makes its devices through this hook, so a Direct3D object of this type yields
    // OpenGL devices. Returns null when memory runs out.
    DeviceImpl* NewDevice(bool exDevice, K_HWND focusWindow, uint32_t behaviorFlags) override {
        return new (std::nothrow) GlDevice(this, exDevice, focusWindow, behaviorFlags);
    }
    K_HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags, K_D3DADAPTER_IDENTIFIER9* id) override {
        K_HRESULT hr = Direct3DImpl::GetAdapterIdentifier(adapter, flags, id);
        if (K_FAILED(hr)) return hr;
        // The base class has filled the whole structure by now; the names below replace its own.
        // The probe runs once per process, so asking again costs nothing.
        const K_GlRendererInfo& info = K_ProbeOpenGL();
        std::snprintf(id->Driver, sizeof(id->Driver), "OpenGL %s", info.version);
        std::snprintf(id->Description, sizeof(id->Description), "%s", info.renderer);
        id->DeviceId = 0x0010;
        return K_D3D_OK;
    }
};

void GlBufferCopy::ResourceGone() { device->ForgetCopy(this); }
void GlImageCopy::ResourceGone() { device->ForgetCopy(this); }
void GlImageCopy::PullPixels(Image& level) { device->ReadPixels(this, level); }

// ---------------------------------------------------------------- life cycle
K_HRESULT GlDevice::InitRenderer() {
    K_HWND target = params.hDeviceWindow ? params.hDeviceWindow : focusWindow;
    window_ = static_cast<SDL_Window*>(K_GetHostWindow(target));
    AskForCoreContext();
    if (!window_ || !(SDL_GetWindowFlags(window_) & SDL_WINDOW_OPENGL)) {
        // Without an OpenGL window to show frames in, the device draws into
        // its framebuffers all the same, on a hidden window of its own.
        window_ = nullptr;
        // SDL's video system has to be up before a window can be made, and without a host window
        // nothing has ensured that yet.
        if (K_EnsureHostVideo() != 0) return K_D3DERR_NOTAVAILABLE;
        ownWindow_ = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (!ownWindow_) return K_D3DERR_NOTAVAILABLE;
        window_ = ownWindow_;
    }
    // A new context is also made current, so the OpenGL calls below need no call to Use. The
    // function pointers are loaded after this because some platforms resolve them only with a
    // current context.
    context_ = SDL_GL_CreateContext(window_);
    if (!context_) return K_D3DERR_NOTAVAILABLE;
    const char* missing = nullptr;
    if (!LoadGlApi(&ProcAddress, &missing)) return K_D3DERR_NOTAVAILABLE;
    programs_ = CreateGlProgramCache();
    if (!programs_) return K_E_OUTOFMEMORY;
    // Without this extension CopyOf leaves compressed false, and Dxt images are decoded on the CPU
    // before they are uploaded.
    compressedTextures_ = GlHasExtension("GL_EXT_texture_compression_s3tc");
    glGenVertexArrays(1, &vertexArray_);
    glBindVertexArray(vertexArray_);
    glGenBuffers(1, &streamBuffer_);
    glGenBuffers(1, &streamIndices_);
    glGenFramebuffers(1, &drawFramebuffer_);
    glGenFramebuffers(1, &readFramebuffer_);
    glGenSamplers(8, samplers_);
    // Dithering is on by default in OpenGL and could change the colours written to 16-bit targets.
    glDisable(GL_DITHER);
    // Flat shading in Direct3D takes the colour of a primitive's first vertex, while OpenGL takes
    // the last one by default.
    glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);
    // Direct3D clip space has depth from 0 to 1, OpenGL from -1 to 1. Where glClipControl is
    // absent its pointer is null; DrawCommon passes that on to the uniform upload.
    if (glClipControl) glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    // The default alignment of 4 would pad rows: a 16-bit image 3 pixels wide has rows of 6 bytes,
    // and OpenGL would step 8. With 1, the row length set at each transfer alone decides the step.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // glGetError also returns errors left by the calls above, so this one check covers the whole
    // setup.
    return glGetError() == GL_NO_ERROR ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
}

GlDevice::~GlDevice() {
    // The context goes before the window it was made on. context_ is null when InitRenderer failed
    // before making one.
    if (context_) ReleaseGl();
    if (ownWindow_) SDL_DestroyWindow(ownWindow_);
}

void GlDevice::ReleaseGl() {
    Use();
    // Resources may outlive the device: they keep their CPU images, brought
    // up to date first, and lose the link to the video-memory copy.
    for (GlImageCopy* c : images_) {
        // Pulls pixels through ReadPixels if the image is stale, so it has to come before the link
        // is cut and the texture deleted.
        c->image->SyncToCpu();
        c->image->deviceCopy.copy = nullptr;
        // With the link gone there is nothing left to read back from, so the flag must not stay
        // set.
        c->image->cpuStale = false;
        glDeleteTextures(1, &c->name);
        delete c;
    }
    for (GlBufferCopy* c : buffers_) {
        // The resource may live on after the device; with a null link it will not call
        // ResourceGone on the copy deleted here.
        c->link->copy = nullptr;
        glDeleteBuffers(1, &c->name);
        delete c;
    }
    images_.Clear();
    buffers_.Clear();
    DestroyGlProgramCache(programs_);
    glDeleteSamplers(8, samplers_);
    glDeleteFramebuffers(1, &drawFramebuffer_);
    glDeleteFramebuffers(1, &readFramebuffer_);
    glDeleteBuffers(1, &streamBuffer_);
    glDeleteBuffers(1, &streamIndices_);
    glDeleteVertexArrays(1, &vertexArray_);
    if (front_) glDeleteTextures(1, &front_);
    // Unbinds the context before it is deleted. This comes after the last glDelete call, since
    // those need it current.
    SDL_GL_MakeCurrent(window_, nullptr);
    SDL_GL_DeleteContext(context_);
}

bool GlDevice::Use() {
    // Asks for the current context first, so the usual case of one drawing thread does not switch
    // at every call. Public entry points call this before any other OpenGL work and give up when
    // it returns false.
    if (SDL_GL_GetCurrentContext() != context_ && SDL_GL_MakeCurrent(window_, context_) != 0) {
        K_OutputDebugStringA("OpenGL device: its context is current on another thread; the call is refused\n");
        return false;
    }
    // Deleting names needs a current context, which is certain only from here on. That is why
    // ForgetCopy merely queues them.
    if (!deadTextures_.empty()) {
        glDeleteTextures(static_cast<GLsizei>(deadTextures_.size()), deadTextures_.data());
        deadTextures_.Clear();
        attachedColour_ = attachedDepth_ = 0;  // a new texture may take a deleted one's name
    }
    if (!deadBuffers_.empty()) {
        glDeleteBuffers(static_cast<GLsizei>(deadBuffers_.size()), deadBuffers_.data());
        deadBuffers_.Clear();
    }
    return true;
}

void GlDevice::ForgetCopy(GlImageCopy* copy) {
    // The copy was put in the list when it was made, so find succeeds and Erase gets a valid
    // index.
    images_.Erase(static_cast<size_t>(std::find(images_.begin(), images_.end(), copy) - images_.begin()));
    // The name has to be saved before the copy is deleted. No OpenGL call is made, so this works
    // on any thread's context state.
    deadTextures_.Push(copy->name);
    delete copy;
}

void GlDevice::ForgetCopy(GlBufferCopy* copy) {
    buffers_.Erase(static_cast<size_t>(std::find(buffers_.begin(), buffers_.end(), copy) - buffers_.begin()));
    deadBuffers_.Push(copy->name);
    delete copy;
}

K_HRESULT GlDevice::GetDeviceCaps(K_D3DCAPS9* caps) {
    K_HRESULT hr = DeviceImpl::GetDeviceCaps(caps);
    if (K_FAILED(hr)) return hr;
    if (!Use()) return hr;  // the limits the device was made with
    GLint size = 0;
    // Lowers the software device's limits to what the driver takes: 8192 offered with a driver
    // limit of 4096 gives 4096. A smaller limit set on the software device stays as it is.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    caps->MaxTextureWidth = std::min(caps->MaxTextureWidth, static_cast<uint32_t>(size));
    caps->MaxTextureHeight = std::min(caps->MaxTextureHeight, static_cast<uint32_t>(size));
    // Programmable shaders are not offered: the library keeps to the fixed-function pipeline.
    caps->VertexShaderVersion = 0;
    caps->PixelShaderVersion = 0;
    return K_D3D_OK;
}

// The image of a surface that holds its video-memory copy: level 0 of its
// texture, or its own.
Image& CopyHolder(SurfaceImpl* s) {
    // Any level of a texture leads to level 0, since one OpenGL texture holds the whole chain and
    // is linked there once.
    return s->container ? static_cast<TextureImpl*>(static_cast<K_IDirect3DTexture9*>(s->container))->levels[0]->image
                        : s->image;
}

// Valid only after PrepareSurface has succeeded for the surface, since the copy pointer is used
// without a check.
GLuint CopyName(SurfaceImpl* s) { return static_cast<GlImageCopy*>(CopyHolder(s).deviceCopy.copy)->name; }

// ---------------------------------------------------------------- images
// Level i of a texture or volume texture, or *image without one.
Image& LevelImage(K_IDirect3DBaseTexture9* texture, Image* image, int i) {
    // Volume textures keep their level images directly, while ordinary textures keep a surface per
    // level with the image inside. Without a texture the index is ignored and image must not be
    // null; with one, image is not used.
    if (!texture) return *image;
    if (texture->GetType() == K_D3DRTYPE_VOLUMETEXTURE)
        return static_cast<VolumeTextureImpl*>(texture)->levels[static_cast<size_t>(i)];
    return static_cast<TextureImpl*>(static_cast<K_IDirect3DTexture9*>(texture))->levels[static_cast<size_t>(i)]->image;
}

GlImageCopy* GlDevice::CopyOf(Image& image, K_IDirect3DBaseTexture9* texture) {
    if (image.deviceCopy.copy) return static_cast<GlImageCopy*>(image.deviceCopy.copy);
    GlImageCopy* c = new (std::nothrow) GlImageCopy(this, &image);
    // The copy is linked to the image only once the list has it. If Push fails, the image is left
    // as though no copy had been asked for.
    if (!c || !images_.Push(c)) {
        delete c;
        return nullptr;
    }
    image.deviceCopy.copy = c;
    const bool volume = texture && texture->GetType() == K_D3DRTYPE_VOLUMETEXTURE;
    c->target = volume ? GL_TEXTURE_3D : GL_TEXTURE_2D;
    c->depth = image.info->kind == FormatKind::Depth;
    // S3TC has no volume textures: compressed volumes are decoded.
    c->compressed = compressedTextures_ && !volume && image.info->kind == FormatKind::Dxt;
    c->format = ColourFormat(image.format);
    // Surfaces of their own have one level. The cap keeps the index within levelVersion.
    c->levelCount = texture ? static_cast<int>(std::min<uint32_t>(texture->GetLevelCount(), 16)) : 1;
    glGenTextures(1, &c->name);
    glBindTexture(c->target, c->name);
    // OpenGL expects a chain down to 1x1 by default. A 256x256 texture with 3 levels would count
    // as incomplete under a mipmap filter and sample as black, so the last level present is
    // declared to be 2.
    glTexParameteri(c->target, GL_TEXTURE_MAX_LEVEL, c->levelCount - 1);
    if (c->depth) {
        GLenum internal = DepthInternalFormat(image.format);
        // OpenGL requires a depth-stencil transfer format for a depth-stencil texture even when no
        // pixels are given, as here.
        GLenum format = internal == GL_DEPTH24_STENCIL8 ? GL_DEPTH_STENCIL : GL_DEPTH_COMPONENT;
        GLenum type = internal == GL_DEPTH24_STENCIL8 ? GL_UNSIGNED_INT_24_8 : GL_FLOAT;
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), image.width, image.height, 0, format, type,
                     nullptr);
        c->levelVersion[0] = image.version;  // depth lives in video memory only
    } else if (!c->compressed) {
        for (int i = 0; i < c->levelCount; ++i) {
            // Storage for the whole chain is allocated now, so UploadImage can replace single
            // levels with glTexSubImage. Compressed levels get their storage with their first
            // upload.
            const Image& level = LevelImage(texture, &image, i);
            const GLint internal = static_cast<GLint>(c->format.internal);
            if (volume)
                glTexImage3D(GL_TEXTURE_3D, i, internal, level.width, level.height, level.depth, 0, c->format.format,
                             c->format.type, nullptr);
            else
                glTexImage2D(GL_TEXTURE_2D, i, internal, level.width, level.height, 0, c->format.format, c->format.type,
                             nullptr);
        }
        // Covers the X formats: whatever their unused bits hold, the programs read alpha as 1.
        if (c->format.alphaIsOne) glTexParameteri(c->target, GL_TEXTURE_SWIZZLE_A, GL_ONE);
    }
    return c;
}

// Brings every level whose CPU version moved into video memory.
bool GlDevice::UploadImage(GlImageCopy* c, K_IDirect3DBaseTexture9* texture) {
    // Depth has no CPU pixels to send up, and BindTarget passes through here with the depth
    // surface.
    if (c->depth) return true;
    bool bound = false;
    for (int i = 0; i < c->levelCount; ++i) {
        Image& level = LevelImage(texture, c->image, i);
        // A stale CPU image is older than the texture, so uploading it would wipe out what OpenGL
        // has drawn. Otherwise an unchanged version means the level is already in place.
        if (level.cpuStale || c->levelVersion[i] == level.version) continue;
        if (!bound) {
            glBindTexture(c->target, c->name);
            bound = true;
        }
        if (c->compressed) {
            // For a two-dimensional level, a slice is the whole level, so its pitch is the byte
            // count of its blocks.
            size_t bytes = static_cast<size_t>(level.slicePitch);
            glCompressedTexImage2D(GL_TEXTURE_2D, i, CompressedFormat(level.format), level.width, level.height, 0,
                                   static_cast<GLsizei>(bytes), level.bits.data());
            c->levelVersion[i] = level.version;
            continue;
        }
        // Rows of the CPU image as they are, or decoded to A8R8G8B8.
        const void* pixels = level.bits.data();
        // Copied to locals because a decoded level is sent as A8R8G8B8, whatever the copy's format
        // says.
        GLenum format = c->format.format, type = c->format.type;
        int rowPixels = 0;
        if (c->format.bytes) {
            // OpenGL wants the row step in pixels: a pitch of 128 bytes at 2 bytes per pixel is
            // 64, even when the level is only 50 wide.
            rowPixels = level.pitch / c->format.bytes;
        } else {
            uint32_t orMask = 0;
            // Argb sets rowPixels to the step of its decoded rows. It returns null when it cannot
            // supply them; the level's version is then not recorded, so the next use tries again.
            pixels = level.Argb(&rowPixels, &orMask);
            if (!pixels) return false;
            format = GL_BGRA;
            type = GL_UNSIGNED_BYTE;
        }
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels);
        if (c->target == GL_TEXTURE_3D) {
            // Slices follow each other every height rows (the decoded copy
            // and the CPU image alike).
            glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, level.height);
            glTexSubImage3D(GL_TEXTURE_3D, i, 0, 0, 0, level.width, level.height, level.depth, format, type, pixels);
            glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, i, 0, 0, level.width, level.height, format, type, pixels);
        }
        // Pixel store settings are global to the context, and FrontTexture and others count on the
        // default of 0.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // Recorded after the transfer, so a level that was skipped or failed stays due for upload.
        c->levelVersion[i] = level.version;
    }
    return true;
}

// The video-memory copy of a surface (a level of a texture, or a surface of
// its own) made current with its CPU image.
bool GlDevice::PrepareSurface(SurfaceImpl* s) {
    TextureImpl* texture = nullptr;
    Image* image = &s->image;
    // A level's surface has no copy of its own: the copy is made for the whole texture, and the
    // upload then covers all its levels.
    if (s->container) {
        texture = static_cast<TextureImpl*>(static_cast<K_IDirect3DTexture9*>(s->container));
        image = &texture->levels[0]->image;
        // Only level 0 of a texture is drawn into or copied by the device.
        if (texture->levels[0] != s) return false;
    }
    GlImageCopy* c = CopyOf(*image, texture);
    return c && UploadImage(c, texture);
}

void GlDevice::ReadPixels(GlImageCopy* c, Image& image) {
    // cpuStale is left set on this path. Other failures past this point do not repeat the read.
    if (!Use()) return;  // the copy stays stale, to be read on the drawing thread
    image.cpuStale = false;
    // The CPU image of such a copy keeps what it has; there is no framebuffer read of depth or
    // compressed pixels here.
    if (c->depth || c->compressed) return;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, c->name, 0);
    if (c->format.bytes) {
        // Makes OpenGL write rows at the image's own pitch. No row is flipped, because the texture
        // holds the top row first.
        glPixelStorei(GL_PACK_ROW_LENGTH, image.pitch / c->format.bytes);
        glReadPixels(0, 0, image.width, image.height, c->format.format, c->format.type, image.bits.data());
    } else {
        // Formats kept decoded: read A8R8G8B8 and encode each pixel.
        Buffer<uint32_t> argb;
        if (argb.Resize(static_cast<size_t>(image.width) * image.height)) {
            glReadPixels(0, 0, image.width, image.height, GL_BGRA, GL_UNSIGNED_BYTE, argb.data());
            for (int y = 0; y < image.height; ++y)
                for (int x = 0; x < image.width; ++x)
                    image.WriteArgb(x, y, argb[static_cast<size_t>(y) * image.width + x]);
        }
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // The CPU pixels have changed, so the image gets a new version. Recording that version on the
    // next line keeps UploadImage from sending the same pixels straight back. Only level 0 is
    // concerned, as no other level is drawn into.
    image.Touch();
    c->levelVersion[0] = image.version;
}

bool GlDevice::AttachDrawTarget(GLuint colour, GLuint depth, bool stencil) {
    // The bind comes before the cache test because Show leaves framebuffer 0 bound. Even when the
    // textures are unchanged, the caller expects to draw into this framebuffer.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFramebuffer_);
    if (colour == attachedColour_ && depth == attachedDepth_ && stencil == attachedStencil_) return attachedComplete_;
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
    // Detaches depth and stencil together. Otherwise, moving from a D24S8 surface to a D16 one
    // would leave the old stencil attached beside the new depth.
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    if (depth)
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT,
                               GL_TEXTURE_2D, depth, 0);
    attachedColour_ = colour;
    attachedDepth_ = depth;
    attachedStencil_ = stencil;
    // The check is made when the attachments change and its result is kept, so repeated draws into
    // one target skip it.
    attachedComplete_ = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    return attachedComplete_;
}

bool GlDevice::BindTarget(SurfaceImpl* colour, SurfaceImpl* depthSurface) {
    // Both surfaces are prepared before anything is attached: a first use creates the texture, and
    // CopyName needs it to exist.
    if (!PrepareSurface(colour)) return false;
    // A depth surface that cannot be prepared is left out, and drawing goes on with colour alone.
    const bool depth = depthSurface && PrepareSurface(depthSurface);
    return AttachDrawTarget(CopyName(colour), depth ? CopyName(depthSurface) : 0,
                            depth && depthSurface->image.format == K_D3DFMT_D24S8);
}

bool GlDevice::BindReadSurface(SurfaceImpl* s) {
    if (!PrepareSurface(s)) return false;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
    // Attached anew at each call, with no cache as for the draw framebuffer, since ReadPixels,
    // Show and the front buffer reads all attach their own texture here.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, CopyName(s), 0);
    return glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void GlDevice::DrawnInto(SurfaceImpl* s) { CopyHolder(s).cpuStale = true; }

// ---------------------------------------------------------------- clears and copies
K_HRESULT GlDevice::Clear(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_D3DCOLOR color, float z,
                          uint32_t stencil) {
    K_RECT area;
    // Checks the arguments and yields the area that bounds the clear; the rectangles are cut to it
    // below.
    if (!ClearArea(count, rects, flags, &area)) return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    if (!BindTarget(renderTarget, depthStencil)) return K_D3DERR_INVALIDCALL;
    // Used for glScissor without a flip: row 0 of a stored image is its top row, and OpenGL counts
    // from row 0.
    const int x0 = area.left, y0 = area.top, x1 = area.right, y1 = area.bottom;
    float c[4];
    ColourOf(color, c);
    glClearColor(c[0], c[1], c[2], c[3]);
    glClearDepth(std::clamp(z, 0.0f, 1.0f));
    glClearStencil(static_cast<GLint>(stencil & 0xFF));
    // glClear obeys the write masks and the scissor, so masks left by the last draw would block
    // parts of the clear. They need no restoring, because ApplyStates sets the masks it depends on
    // at the next draw.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    GLbitfield mask = ((flags & K_D3DCLEAR_TARGET) ? GL_COLOR_BUFFER_BIT : 0) |
                      ((flags & K_D3DCLEAR_ZBUFFER) ? GL_DEPTH_BUFFER_BIT : 0) |
                      ((flags & K_D3DCLEAR_STENCIL) ? GL_STENCIL_BUFFER_BIT : 0);
    glEnable(GL_SCISSOR_TEST);
    auto clearRect = [&](int ax, int ay, int bx, int by) {
        ax = std::max(ax, x0);
        ay = std::max(ay, y0);
        bx = std::min(bx, x1);
        by = std::min(by, y1);
        // Rectangles outside the area, empty or reversed, are skipped; glScissor would reject a
        // negative size. With an area of 0 to 640, a rectangle from -10 to 20 is cut to 0 to 20.
        if (ax >= bx || ay >= by) return;
        glScissor(ax, ay, bx - ax, by - ay);
        glClear(mask);
    };
    // No rectangles means the whole area. The loop below then does nothing.
    if (count == 0) clearRect(x0, y0, x1, y1);
    for (uint32_t i = 0; i < count; ++i) clearRect(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
    // Clearing depth or stencil alone leaves the colours as they were, so no read-back is called
    // for.
    if (flags & K_D3DCLEAR_TARGET) DrawnInto(renderTarget);
    return K_D3D_OK;
}

K_HRESULT GlDevice::ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) {
    SurfaceImpl* s = static_cast<SurfaceImpl*>(surface);
    if (!s || !(s->usage & K_D3DUSAGE_RENDERTARGET)) {
        // Plain surfaces and texture levels are filled on the CPU.
        if (s) s->image.SyncToCpu();
        return DeviceImpl::ColorFill(surface, rect, color);
    }
    if (s->locked || s->pool != K_D3DPOOL_DEFAULT) return K_D3DERR_INVALIDCALL;
    K_RECT r = rect ? *rect : K_RECT{0, 0, s->image.width, s->image.height};
    if (!RectInside(r, s->image.width, s->image.height)) return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    // Binds the surface without depth, since this fill concerns colour alone.
    if (!BindTarget(s, nullptr)) return K_D3DERR_INVALIDCALL;
    float c[4];
    ColourOf(color, c);
    glClearColor(c[0], c[1], c[2], c[3]);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glEnable(GL_SCISSOR_TEST);
    glScissor(r.left, r.top, r.right - r.left, r.bottom - r.top);
    glClear(GL_COLOR_BUFFER_BIT);
    DrawnInto(s);
    return K_D3D_OK;
}

K_HRESULT GlDevice::StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                const K_RECT* destRect, uint32_t filter) {
    SurfaceImpl* s = static_cast<SurfaceImpl*>(source);
    SurfaceImpl* d = static_cast<SurfaceImpl*>(dest);
    if (!s || !d) return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    // Between two render targets the copy stays in video memory; the checks
    // are the software device's, made by a copy of nothing first.
    bool gpu = (s->usage & K_D3DUSAGE_RENDERTARGET) && (d->usage & K_D3DUSAGE_RENDERTARGET) && s != d &&
               s->image.info->kind == FormatKind::Masks && d->image.info->kind == FormatKind::Masks;
    if (gpu && !s->locked && !d->locked && s->pool == K_D3DPOOL_DEFAULT && d->pool == K_D3DPOOL_DEFAULT) {
        K_RECT sr = sourceRect ? *sourceRect : K_RECT{0, 0, s->image.width, s->image.height};
        K_RECT dr = destRect ? *destRect : K_RECT{0, 0, d->image.width, d->image.height};
        if (!RectInside(sr, s->image.width, s->image.height) || !RectInside(dr, d->image.width, d->image.height))
            return K_D3DERR_INVALIDCALL;
        // The order does not matter to the bindings, as reading and drawing use separate
        // framebuffers. Either call may upload, so the blit sees CPU changes made since the last
        // use.
        if (!BindReadSurface(s) || !BindTarget(d, nullptr)) return K_D3DERR_INVALIDCALL;
        // The scissor test also cuts blits. One left on by Clear or a draw would drop part of the
        // copy.
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        bool linear = filter == K_D3DTEXF_LINEAR || filter == K_D3DTEXF_ANISOTROPIC;
        glBlitFramebuffer(sr.left, sr.top, sr.right, sr.bottom, dr.left, dr.top, dr.right, dr.bottom,
                          GL_COLOR_BUFFER_BIT, linear ? GL_LINEAR : GL_NEAREST);
        DrawnInto(d);
        return K_D3D_OK;
    }
    // Both sides are brought up to date: the source because it is read, the destination because
    // the copy may cover only a part of it.
    s->image.SyncToCpu();
    d->image.SyncToCpu();
    return DeviceImpl::StretchRect(source, sourceRect, dest, destRect, filter);
}

K_HRESULT GlDevice::GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* dest) {
    // The base class copies between CPU images, so the pixels drawn by OpenGL are fetched first.
    // The null check leaves a bad argument for the base class to judge.
    if (renderTarget) static_cast<SurfaceImpl*>(renderTarget)->image.SyncToCpu();
    return DeviceImpl::GetRenderTargetData(renderTarget, dest);
}

K_HRESULT GlDevice::UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                  const K_POINT* destPoint) {
    // A part of the destination is replaced: the rest must be current first.
    if (dest) static_cast<SurfaceImpl*>(dest)->image.SyncToCpu();
    return DeviceImpl::UpdateSurface(source, sourceRect, dest, destPoint);
}

// ---------------------------------------------------------------- presentation
bool GlDevice::FrontTexture(int width, int height) {
    // The early return keeps the last frame's pixels, so a present into a part of the frame leaves
    // the rest as it was shown.
    if (front_ && frontWidth == width && frontHeight == height) return true;
    if (!front_) glGenTextures(1, &front_);
    glBindTexture(GL_TEXTURE_2D, front_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Allocates anew under the same name when the size changes. The contents are undefined until
    // the clear below.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    frontWidth = width;
    frontHeight = height;
    // A new size starts black.
    AttachDrawTarget(front_, 0, false);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return glGetError() == GL_NO_ERROR;
}

K_HRESULT GlDevice::PresentFrame(const K_RECT* src, const K_RECT* dst, K_HWND override, uint32_t flags) {
    // The presentation interval holds until a frame comes forced at once
    // (the library forces every frame while its vertical-blank wait is off):
    // from then on the caller steers the wait frame by frame, and a frame
    // not forced waits for the vertical blank again.
    if (flags & K_D3DPRESENT_FORCEIMMEDIATE) steeredInterval_ = 0;
    else if (steeredInterval_ == 0) steeredInterval_ = 1;
    return Show(src, dst, override, FrameInterval());
}

K_HRESULT GlDevice::Show(const K_RECT* src, const K_RECT* dst, K_HWND override, int interval) {
    // An explicit window wins, then the device window, then the focus window. It is used for
    // placing the frame; the pixels go to window_, which was settled in InitRenderer.
    K_HWND window = override ? override : (params.hDeviceWindow ? params.hDeviceWindow : focusWindow);
    if (IsLost()) return K_D3DERR_DEVICELOST;
    SurfaceImpl* back = swapChain->backBuffers[0];
    K_RECT s, d;
    int fw, fh;
    // Yields the source and destination rectangles and the size of the whole frame, fw by fh,
    // which the front texture takes on.
    if (!PresentGeometry(src, dst, &s, &d, &fw, &fh)) return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    if (!FrontTexture(fw, fh) || !BindReadSurface(back)) return K_E_OUTOFMEMORY;
    // Needed although FrontTexture may have attached it just before: with an unchanged size it
    // returns early, and the last draw's target is still attached.
    AttachDrawTarget(front_, 0, false);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The first of two blits: back buffer to front texture, both with the top row first, so
    // without a flip.
    glBlitFramebuffer(s.left, s.top, s.right, s.bottom, d.left, d.top, d.right, d.bottom, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    // The window shows the frame over its drawable (or as large as its
    // aspect allows, between black bars), the top row first.
    int ww = 0, wh = 0;
    SDL_GL_GetDrawableSize(window_, &ww, &wh);
    K_RECT place = {0, 0, ww, wh};
    // Framebuffer 0 is the window itself. AttachDrawTarget binds the device's own framebuffer
    // again at the next draw.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // The bars are painted by clearing the window before the frame goes over it. The hidden window
    // of the device's own needs no placement.
    if (window_ != ownWindow_ && K_FramePlacement(window, ww, wh, fw, fh, &place)) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, front_, 0);
    // OpenGL counts window rows from the bottom, so the destination runs from high to low. In a
    // window 600 high, with place from 50 to 550, row 0 of the frame lands at 550 and the last at
    // 50, which puts the top row uppermost.
    glBlitFramebuffer(0, 0, fw, fh, place.left, wh - place.top, place.right, wh - place.bottom, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    // Set only on a change, and remembered only when SDL accepts it, so a refused interval is
    // asked for again at the next frame.
    if (interval != swapInterval_ && SDL_GL_SetSwapInterval(interval) == 0) swapInterval_ = interval;
    SDL_GL_SwapWindow(window_);
    return K_D3D_OK;
}

bool GlDevice::ReadShownFrame(Buffer<uint32_t>* pixels, int* width, int* height) {
    // front_ is 0 until the first frame is shown. The buffer is sized to exactly one frame with no
    // padding between rows, which fits the pack row length of 0 that the other readers restore.
    if (!front_ || !pixels->Resize(static_cast<size_t>(frontWidth) * frontHeight)) return false;
    if (!Use()) return false;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, front_, 0);
    glReadPixels(0, 0, frontWidth, frontHeight, GL_BGRA, GL_UNSIGNED_BYTE, pixels->data());
    // The shown frame has no alpha, so each pixel is returned opaque.
    for (uint32_t& p : *pixels) p |= 0xFF000000u;
    if (width) *width = frontWidth;
    if (height) *height = frontHeight;
    return true;
}

K_HRESULT GlDevice::GetFrontBufferData(uint32_t chain, K_IDirect3DSurface9* dest) {
    SurfaceImpl* d = static_cast<SurfaceImpl*>(dest);
    // There is a single swap chain, numbered 0. The format check lets the read below write 4 bytes
    // per pixel straight into the image.
    if (chain != 0 || !d || d->image.format != K_D3DFMT_A8R8G8B8 || d->pool != K_D3DPOOL_SYSTEMMEM)
        return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    // Black where nothing has been shown.
    for (int y = 0; y < d->image.height; ++y)
        std::fill_n(reinterpret_cast<uint32_t*>(d->image.Row(y)), d->image.width, 0xFF000000u);
    if (front_) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer_);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, front_, 0);
        glPixelStorei(GL_PACK_ROW_LENGTH, d->image.pitch / 4);
        // Reads the part that both share: a 640x480 frame into an 800x600 surface fills the top
        // left corner and leaves the rest black.
        glReadPixels(0, 0, std::min(frontWidth, d->image.width), std::min(frontHeight, d->image.height), GL_BGRA,
                     GL_UNSIGNED_BYTE, d->image.bits.data());
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    }
    d->image.Touch();
    return K_D3D_OK;
}

// ---------------------------------------------------------------- drawing
GLuint GlDevice::BufferOf(DeviceCopyLink& link, const Buffer<uint8_t>& data, uint32_t version) {
    // Makes the copy at a buffer's first use and refreshes it when the version differs. Returns 0
    // when memory runs out.
    GlBufferCopy* c = static_cast<GlBufferCopy*>(link.copy);
    if (!c) {
        c = new (std::nothrow) GlBufferCopy(this, &link);
        if (!c || !buffers_.Push(c)) {
            delete c;
            return 0;
        }
        glGenBuffers(1, &c->name);
        link.copy = c;
    }
    // A buffer object has no fixed kind, so index data is loaded through this binding too;
    // DrawCommon then binds the name as the element array.
    glBindBuffer(GL_ARRAY_BUFFER, c->name);
    if (c->version != version) {
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size()), data.data(), GL_STATIC_DRAW);
        c->version = version;
    }
    return c->name;
}

void GlDevice::ApplyStates(bool pretransformed, bool lines) {
    const bool depthTest = depthStencil && rs[K_D3DRS_ZENABLE] != K_D3DZB_FALSE;
    if (depthTest) glEnable(GL_DEPTH_TEST);
    else glDisable(GL_DEPTH_TEST);
    glDepthFunc(CompareFunction(rs[K_D3DRS_ZFUNC]));
    // Depth writes need the depth test on, in OpenGL as in Direct3D with its depth test off, so
    // the mask follows both states.
    glDepthMask(depthTest && rs[K_D3DRS_ZWRITEENABLE] ? GL_TRUE : GL_FALSE);
    // Pretransformed vertices are not clipped by depth. Clamping keeps what lies beyond the near
    // and far planes instead of cutting it away.
    if (pretransformed) glEnable(GL_DEPTH_CLAMP);
    else glDisable(GL_DEPTH_CLAMP);
    float bias = FloatOf(rs[K_D3DRS_DEPTHBIAS]), slope = FloatOf(rs[K_D3DRS_SLOPESCALEDEPTHBIAS]);
    if (bias != 0.0f || slope != 0.0f) {
        // Direct3D gives the bias in depth units from 0 to 1, OpenGL in steps of the depth buffer.
        // A bias of 0.001 is about 65.5 steps at 16 bits and about 16777 at 24 bits.
        float units = depthStencil && DepthInternalFormat(depthStencil->image.format) == GL_DEPTH_COMPONENT16
                          ? 65535.0f
                          : 16777215.0f;
        glEnable(GL_POLYGON_OFFSET_FILL);
        glEnable(GL_POLYGON_OFFSET_LINE);
        glPolygonOffset(lines ? 0.0f : slope, bias * units);  // lines take the bias alone
    } else {
        glDisable(GL_POLYGON_OFFSET_FILL);
        glDisable(GL_POLYGON_OFFSET_LINE);
    }

    if (rs[K_D3DRS_ALPHABLENDENABLE]) {
        glEnable(GL_BLEND);
        GLenum cs, cd, as, ad;
        BlendPair(rs[K_D3DRS_SRCBLEND], rs[K_D3DRS_DESTBLEND], &cs, &cd);
        // Alpha takes the colour equation unless separate alpha blending is on, in which case it
        // gets its own factors and equation.
        GLenum ce = BlendEquation(rs[K_D3DRS_BLENDOP]), ae = ce;
        if (rs[K_D3DRS_SEPARATEALPHABLENDENABLE]) {
            BlendPair(rs[K_D3DRS_SRCBLENDALPHA], rs[K_D3DRS_DESTBLENDALPHA], &as, &ad);
            ae = BlendEquation(rs[K_D3DRS_BLENDOPALPHA]);
        } else {
            as = cs;
            ad = cd;
        }
        glBlendFuncSeparate(cs, cd, as, ad);
        glBlendEquationSeparate(ce, ae);
        float f[4];
        ColourOf(rs[K_D3DRS_BLENDFACTOR], f);
        glBlendColor(f[0], f[1], f[2], f[3]);
    } else {
        glDisable(GL_BLEND);
    }
    uint32_t write = rs[K_D3DRS_COLORWRITEENABLE];
    // Bits 1, 2, 4 and 8 stand for red, green, blue and alpha. These masks stay set on the
    // context, which is why clears open them again.
    glColorMask(write & 1 ? GL_TRUE : GL_FALSE, write & 2 ? GL_TRUE : GL_FALSE, write & 4 ? GL_TRUE : GL_FALSE,
                write & 8 ? GL_TRUE : GL_FALSE);

    // With the programs' Y flip, Direct3D's clockwise triangles are
    // OpenGL's counter-clockwise ones: OpenGL's front faces.
    switch (lines ? K_D3DCULL_NONE : rs[K_D3DRS_CULLMODE]) {
    case K_D3DCULL_CW:
        glEnable(GL_CULL_FACE);
        glCullFace(GL_FRONT);
        break;
    case K_D3DCULL_CCW:
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        break;
    default: glDisable(GL_CULL_FACE); break;
    }
    uint32_t fill = lines ? K_D3DFILL_SOLID : rs[K_D3DRS_FILLMODE];
    glPolygonMode(GL_FRONT_AND_BACK, fill == K_D3DFILL_POINT       ? GL_POINT
                                     : fill == K_D3DFILL_WIREFRAME ? GL_LINE
                                                                   : GL_FILL);

    if (rs[K_D3DRS_SCISSORTESTENABLE]) {
        glEnable(GL_SCISSOR_TEST);
        // Reversed scissor rectangles become empty ones, because glScissor reports an error for
        // negative sizes and keeps the old rectangle.
        glScissor(scissor.left, scissor.top, std::max(0, static_cast<int>(scissor.right - scissor.left)),
                  std::max(0, static_cast<int>(scissor.bottom - scissor.top)));
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    // The format test matches the one in BindTarget: stencil is attached for D24S8 and for nothing
    // else.
    if (rs[K_D3DRS_STENCILENABLE] && depthStencil && depthStencil->image.format == K_D3DFMT_D24S8) {
        glEnable(GL_STENCIL_TEST);
        glStencilFunc(CompareFunction(rs[K_D3DRS_STENCILFUNC]), static_cast<GLint>(rs[K_D3DRS_STENCILREF] & 0xFF),
                      rs[K_D3DRS_STENCILMASK]);
        glStencilOp(StencilOp(rs[K_D3DRS_STENCILFAIL]), StencilOp(rs[K_D3DRS_STENCILZFAIL]),
                    StencilOp(rs[K_D3DRS_STENCILPASS]));
        glStencilMask(rs[K_D3DRS_STENCILWRITEMASK]);
    } else {
        glDisable(GL_STENCIL_TEST);
    }
    glViewport(static_cast<GLint>(viewport.X), static_cast<GLint>(viewport.Y), static_cast<GLsizei>(viewport.Width),
               static_cast<GLsizei>(viewport.Height));
    // Maps depth 0 to MinZ and 1 to MaxZ, so a viewport of 0.0 to 0.1 puts its drawing in front of
    // most others.
    glDepthRange(viewport.MinZ, viewport.MaxZ);
}

void GlDevice::ApplySamplers() {
    for (int stage = 0; stage < 8; ++stage) {
        // Selected before CopyOf and UploadImage, which bind textures themselves: their binds then
        // fall on the stage being set up and not on one already finished.
        glActiveTexture(GL_TEXTURE0 + stage);
        K_IDirect3DBaseTexture9* t = textures[stage];
        const uint32_t type = t ? t->GetType() : 0;
        if ((type != K_D3DRTYPE_TEXTURE && type != K_D3DRTYPE_VOLUMETEXTURE) || t->GetLevelCount() == 0) {
            // Both targets are cleared, since the previous draw may have left a texture of either
            // kind on this unit. Types other than plain and volume textures end up here as well.
            glBindTexture(GL_TEXTURE_2D, 0);
            glBindTexture(GL_TEXTURE_3D, 0);
            continue;
        }
        GlImageCopy* c = CopyOf(LevelImage(t, nullptr, 0), t);
        if (!c || !UploadImage(c, t)) continue;
        // Needed even after an upload, because UploadImage binds nothing when every level is up to
        // date.
        glBindTexture(c->target, c->name);
        const uint32_t* sm = samp[stage];
        GLuint sampler = samplers_[stage];
        bool magLinear =
            sm[K_D3DSAMP_MAGFILTER] == K_D3DTEXF_LINEAR || sm[K_D3DSAMP_MAGFILTER] == K_D3DTEXF_ANISOTROPIC;
        // A single level has nothing to filter between, so the mip filter state is ignored for it.
        uint32_t mip = c->levelCount > 1 ? sm[K_D3DSAMP_MIPFILTER] : K_D3DTEXF_NONE;
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, magLinear ? GL_LINEAR : GL_NEAREST);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER,
                            static_cast<GLint>(MinFilter(sm[K_D3DSAMP_MINFILTER], mip)));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, static_cast<GLint>(AddressMode(sm[K_D3DSAMP_ADDRESSU])));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, static_cast<GLint>(AddressMode(sm[K_D3DSAMP_ADDRESSV])));
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, static_cast<GLint>(AddressMode(sm[K_D3DSAMP_ADDRESSW])));
        float border[4];
        ColourOf(sm[K_D3DSAMP_BORDERCOLOR], border);
        glSamplerParameterfv(sampler, GL_TEXTURE_BORDER_COLOR, border);
        glSamplerParameterf(sampler, GL_TEXTURE_LOD_BIAS, FloatOf(sm[K_D3DSAMP_MIPMAPLODBIAS]));
        // In Direct3D the maximum mip level is the most detailed one allowed, which is OpenGL's
        // minimum level of detail: a value of 2 keeps levels 0 and 1 from being sampled.
        glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, static_cast<float>(sm[K_D3DSAMP_MAXMIPLEVEL]));
        // The sampler object takes the place of the texture's own filter and wrap settings on this
        // unit.
        glBindSampler(static_cast<GLuint>(stage), sampler);
    }
}

K_HRESULT GlDevice::DrawCommon(uint32_t type, uint32_t primitiveCount, const StreamView& sv, const void* indices,
                               bool indices32, int64_t baseVertex, uint32_t firstVertex) {
    // Returns before any state is touched, and it keeps primitiveCount - 1 below from wrapping
    // around.
    if (primitiveCount == 0) return K_D3D_OK;
    if (!renderTarget) return K_D3DERR_INVALIDCALL;
    VertexLayout layout;
    // A vertex declaration comes before the FVF code. Either way the layout must contain a
    // position.
    if (declaration) layout = declaration->layout;
    else if (!LayoutFromFvf(fvf, &layout)) return K_D3DERR_INVALIDCALL;
    if (layout.positionOffset < 0) return K_D3DERR_INVALIDCALL;
    if (!Use()) return K_D3DERR_INVALIDCALL;
    // Comes before the state calls and can upload both surfaces. Its framebuffer stays bound for
    // the draw, as nothing between here and the draw binds another.
    if (!BindTarget(renderTarget, depthStencil)) return K_D3DERR_INVALIDCALL;
    const bool lineList = type == K_D3DPT_LINELIST || type == K_D3DPT_LINESTRIP;
    const uint32_t fill = rs[K_D3DRS_FILLMODE];
    // The order of the tests matters: line primitives stay lines whatever the fill mode, and point
    // lists stay points. Fill modes apply to triangles alone.
    const GlRasterKind raster = lineList                                               ? kGlLines
                                : type == K_D3DPT_POINTLIST || fill == K_D3DFILL_POINT ? kGlPoints
                                : fill == K_D3DFILL_WIREFRAME                          ? kGlWireframe
                                                                                       : kGlFilled;
    ApplyStates(layout.pretransformed, raster == kGlLines || raster == kGlWireframe);
    ApplySamplers();
    GlFixedFunctionKey key = MakeGlFixedFunctionKey(*this, layout);
    // The raster kind is part of the key, so the same states drawn as lines and as filled
    // triangles use different programs.
    key.raster = raster;
    if (UseGlFixedFunctionProgram(programs_, key) == 0) {
        if (!programErrorLogged_) {
            K_OutputDebugStringA(GlProgramCacheError(programs_));
            programErrorLogged_ = true;
        }
        return K_D3DERR_INVALIDCALL;
    }
    // Uniforms belong to the program in use, so this follows the call that selects it. The flag
    // says whether clip space already has Direct3D's depth range.
    UploadGlFixedFunctionUniforms(programs_, *this, glClipControl != nullptr);
    // Every line of a list draws its last pixel when asked to, of a strip only the last.
    if (lineList)
        UploadGlLastPixelFrom(programs_, !rs[K_D3DRS_LASTPIXEL]     ? INT32_MAX
                                         : type == K_D3DPT_LINELIST ? 0
                                                                    : static_cast<int32_t>(primitiveCount - 1));

    const uint32_t vertexCount = VertexCount(type, primitiveCount);
    // Vertices handed by pointer go through the stream buffer: the range
    // drawn, or every vertex an indexed draw may reach.
    GLint first = static_cast<GLint>(firstVertex);
    // A name of 0 marks a stream without data; the attribute loop refuses a component that points
    // at one.
    GLuint names[16] = {};
    size_t streamOffset[16] = {};
    for (int i = 0; i < 16; ++i) {
        if (!sv.base[i]) continue;
        const StreamSource& src = streams[i];
        // If the pointer is exactly where the bound buffer's stream begins, the data is in that
        // buffer and its video-memory copy can serve. Any other pointer is treated as memory of
        // the caller's.
        if (src.buffer && sv.base[i] == src.buffer->data.data() + src.offset) {
            names[i] = BufferOf(src.buffer->deviceCopy, src.buffer->data, src.buffer->version);
            streamOffset[i] = src.offset;
        } else {
            // An unindexed draw copies only its own vertices: 6 vertices from number 100 at a
            // stride of 24 are 144 bytes from byte 2400. With indices the numbering has to hold,
            // so the copy starts at vertex 0.
            uint64_t from = indices ? 0 : firstVertex;
            uint64_t count = indices ? sv.count[i] : vertexCount;
            glBindBuffer(GL_ARRAY_BUFFER, streamBuffer_);
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(count * sv.stride[i]),
                         sv.base[i] + from * sv.stride[i], GL_STREAM_DRAW);
            names[i] = streamBuffer_;
            // The copied range starts with the first vertex drawn, so the draw counts from 0
            // within it.
            if (!indices) first = 0;
        }
    }
    struct Component {
        GLuint location;
        int stream, offset, type;
    };
    // Twelve entries are exactly enough: position, normal, diffuse, specular and eight sets of
    // texture coordinates.
    Component components[12];
    int componentCount = 0;
    components[componentCount++] = {kGlAttribPosition, layout.positionStream, layout.positionOffset,
                                    layout.positionType};
    if (layout.normalOffset >= 0)
        components[componentCount++] = {kGlAttribNormal, layout.normalStream, layout.normalOffset, layout.normalType};
    if (layout.diffuseOffset >= 0)
        components[componentCount++] = {kGlAttribDiffuse, layout.diffuseStream, layout.diffuseOffset,
                                        layout.diffuseType};
    if (layout.specularOffset >= 0)
        components[componentCount++] = {kGlAttribSpecular, layout.specularStream, layout.specularOffset,
                                        layout.specularType};
    for (int t = 0; t < 8; ++t)
        if (layout.texOffset[t] >= 0)
            components[componentCount++] = {kGlAttribTexCoord0 + t, layout.texStream[t], layout.texOffset[t],
                                            layout.texType[t]};
    // Enabled arrays are remembered by the vertex array, which is shared by all draws. One left on
    // from an earlier layout would read from an old buffer.
    for (GLuint a = 0; a <= kGlAttribTexCoord0 + 7; ++a) glDisableVertexAttribArray(a);
    // An attribute without an array reads this constant instead: white for diffuse, nothing for
    // specular, and 0, 0, 0, 1 for texture coordinates.
    glVertexAttrib4f(kGlAttribDiffuse, 1, 1, 1, 1);
    glVertexAttrib4f(kGlAttribSpecular, 0, 0, 0, 0);
    for (int t = 0; t < 8; ++t) glVertexAttrib4f(kGlAttribTexCoord0 + t, 0, 0, 0, 1);
    for (int k = 0; k < componentCount; ++k) {
        const Component& c = components[k];
        if (c.stream < 0 || c.stream >= 16 || !names[c.stream]) return K_D3DERR_INVALIDCALL;
        glBindBuffer(GL_ARRAY_BUFFER, names[c.stream]);
        // With a buffer bound, the pointer argument is a byte offset into it: the stream's offset
        // plus the component's offset in the vertex.
        const void* at = reinterpret_cast<const void*>(streamOffset[c.stream] + static_cast<size_t>(c.offset));
        GLsizei stride = static_cast<GLsizei>(sv.stride[c.stream]);
        switch (c.type) {
        case K_D3DDECLTYPE_D3DCOLOR:
            // GL_BGRA in place of a count of 4 swaps red and blue as the bytes are read; OpenGL
            // accepts it only with normalised values.
            glVertexAttribPointer(c.location, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, stride, at);
            break;
        case K_D3DDECLTYPE_UBYTE4: glVertexAttribPointer(c.location, 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, at); break;
        case K_D3DDECLTYPE_UBYTE4N: glVertexAttribPointer(c.location, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, at); break;
        case K_D3DDECLTYPE_SHORT2: glVertexAttribPointer(c.location, 2, GL_SHORT, GL_FALSE, stride, at); break;
        case K_D3DDECLTYPE_SHORT4: glVertexAttribPointer(c.location, 4, GL_SHORT, GL_FALSE, stride, at); break;
        default:
            // The float types follow each other, so the distance from FLOAT1 gives the count:
            // FLOAT3 is 2 further on and has 3 components. Other types not listed above would also
            // land here.
            glVertexAttribPointer(c.location, static_cast<GLint>(c.type - K_D3DDECLTYPE_FLOAT1 + 1), GL_FLOAT, GL_FALSE,
                                  stride, at);
            break;
        }
        glEnableVertexAttribArray(c.location);
    }

    GLenum mode = PrimitiveMode(type);
    if (!indices) {
        glDrawArrays(mode, first, static_cast<GLsizei>(vertexCount));
    } else {
        size_t indexBytes = indices32 ? 4 : 2;
        const uint8_t* at = static_cast<const uint8_t*>(indices);
        size_t offset = 0;
        // Indices inside the bound index buffer are drawn from its video-memory copy, at their
        // byte distance from its start: the 30th 16-bit index is at byte 60 when counting from 0.
        // Other pointers are copied to the stream buffer.
        if (indexBuffer && at >= indexBuffer->data.data() && at < indexBuffer->data.data() + indexBuffer->data.size()) {
            GlBufferCopy* c = static_cast<GlBufferCopy*>(indexBuffer->deviceCopy.copy);
            if (!BufferOf(indexBuffer->deviceCopy, indexBuffer->data, indexBuffer->version)) return K_E_OUTOFMEMORY;
            // Read again because a first use makes the copy inside BufferOf, and the link was
            // empty before.
            c = static_cast<GlBufferCopy*>(indexBuffer->deviceCopy.copy);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, c->name);
            offset = static_cast<size_t>(at - indexBuffer->data.data());
        } else {
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, streamIndices_);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount * indexBytes), at,
                         GL_STREAM_DRAW);
        }
        // The base vertex is added to each index by OpenGL, so the indices go up unchanged.
        glDrawElementsBaseVertex(mode, static_cast<GLsizei>(vertexCount),
                                 indices32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT, reinterpret_cast<const void*>(offset),
                                 static_cast<GLint>(baseVertex));
    }
    DrawnInto(renderTarget);
    return K_D3D_OK;
}

// ---------------------------------------------------------------- entry points and registration
K_IDirect3D9* CreateD3D9(uint32_t sdk) {
    // A caller built for another SDK version gets null, as Direct3DCreate9 reports failure without
    // a code.
    if (sdk != K_D3D_SDK_VERSION) return nullptr;
    return new (std::nothrow) GlDirect3D(false);
}

K_HRESULT CreateD3D9Ex(uint32_t sdk, K_IDirect3D9Ex** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // The output was already set to null, so a caller that ignores the result does not use a stray
    // pointer.
    if (sdk != K_D3D_SDK_VERSION) return K_D3DERR_NOTAVAILABLE;
    *out = new (std::nothrow) GlDirect3D(true);
    return *out ? K_D3D_OK : K_E_OUTOFMEMORY;
}

const K_BuiltinExport kExports[] = {
    {"Direct3DCreate9", reinterpret_cast<K_PROC>(&CreateD3D9)},
    {"Direct3DCreate9Ex", reinterpret_cast<K_PROC>(&CreateD3D9Ex)},
};
// The last value is the number of entries in kExports and has to change with it.
const K_BuiltinModule kModule = {"d3d9.dll", kExports, 2};

void RegisterGlObjects() {
    // The DirectDraw object and the rest are the software device's.
    K_RegisterD3D9Objects();
    // Registered after the software device's objects, which include a d3d9 module of their own
    // kind of devices, so that these entry points stand for "d3d9.dll".
    K_RegisterBuiltinModule(&kModule);
}

// Frames go to the window through OpenGL, not through the hook.
void IgnorePresentHook(K_PresentHook) {}

// Whether the machine shows a GPU to programs at all: a DRM render or card
// node, or NVIDIA's device. Without one no hardware renderer can exist, and
// the automatic choice need not load OpenGL to find that out.
bool GpuDeviceNodes() {
    for (const char* pattern : {"/dev/dri/renderD*", "/dev/dri/card*", "/dev/nvidia[0-9]*"}) {
        glob_t found{};
        // glob returns 0 only when something matched. The structure starts zeroed, so globfree can
        // follow in either case.
        const bool any = glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
        globfree(&found);
        if (any) return true;
    }
    return false;
}

int PrepareGl(bool hardwareOnly) {
    // The cheap test for device nodes comes first and is skipped when OpenGL was asked for by
    // name, since a software renderer is acceptable then.
    if (hardwareOnly && !GpuDeviceNodes()) return -1;
    const K_GlRendererInfo& info = K_ProbeOpenGL();
    if (!info.available) return -1;
    if (hardwareOnly && !info.hardware) {
        // Not wanted after all: the library the probe kept goes.
        if (g_libraryKept) SDL_GL_UnloadLibrary();
        g_libraryKept = false;
        return -1;
    }
    // Windows made from now on must be able to carry an OpenGL context, or InitRenderer would fall
    // back to its hidden window. It is therefore reached only once the renderer has been accepted.
    K_SetOpenGLWindows(1);
    return 0;
}

}  // namespace

}  // namespace kd3d

void K_FinishGlDrawing(K_IDirect3DDevice9* device) {
    if (!device) return;
    // The casts assume a device made by GlDirect3D; one from another implementation must not be
    // passed. On a thread that cannot take the context, the call does nothing.
    if (!static_cast<kd3d::GlDevice*>(static_cast<kd3d::DeviceImpl*>(device))->Use()) return;
    // Blocks until OpenGL has carried out everything issued so far, not merely queued it.
    kgl::glFinish();
}

const K_GlRendererInfo& K_ProbeOpenGL() {
    using namespace kd3d;
    if (g_probed) return g_info;
    // Set before the attempt, so a failure is remembered as well and later calls return at once
    // with available false.
    g_probed = true;
    g_info = {};
    if (K_EnsureHostVideo() != 0) return g_info;
    AskForCoreContext();
    SDL_Window* w = SDL_CreateWindow("", 0, 0, 1, 1, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!w) return g_info;
    SDL_GLContext c = SDL_GL_CreateContext(w);
    const char* missing = nullptr;
    if (c && LoadGlApi(&ProcAddress, &missing)) {
        // The strings must be copied while the context is current, as they belong to it and it is
        // deleted below.
        CopyString(g_info.renderer, sizeof g_info.renderer, glGetString(GL_RENDERER));
        CopyString(g_info.version, sizeof g_info.version, glGetString(GL_VERSION));
        g_info.available = true;
        g_info.hardware = !SoftwareRenderer(g_info.renderer);
        // The OpenGL library stays loaded from here on: devices made after a
        // mode change reuse it, and drivers keep state they do not free when
        // unloaded.
        g_libraryKept = SDL_GL_LoadLibrary(nullptr) == 0;
    }
    if (c) {
        // Taken down in reverse order: the context is released, then deleted, then its window
        // goes. A context made without usable functions passes through here too.
        SDL_GL_MakeCurrent(w, nullptr);
        SDL_GL_DeleteContext(c);
    }
    SDL_DestroyWindow(w);
    return g_info;
}

namespace {

// The OpenGL device shares the software device's adapter settings and
// checks, so its controls are the software device's; shaders are never
// offered, so the shader controls are not.
const K_D3D9TestControls& Soft() { return *K_SoftD3D9Device.testControls; }
bool ReadPresentedFrame(K_IDirect3DDevice9* device, K_Buffer<uint32_t>* pixels, int* width, int* height) {
    // A null device counts as having no frame. Otherwise the device must be one of the OpenGL
    // devices, as the cast is not checked.
    return device &&
           static_cast<kd3d::GlDevice*>(static_cast<kd3d::DeviceImpl*>(device))->ReadShownFrame(pixels, width, height);
}
const K_D3D9TestControls kGlTestControls = {
    .reset = [] { Soft().reset(); },
    .setFormatSupported = [](K_D3DFORMAT f, bool on) { Soft().setFormatSupported(f, on); },
    .setMaxTextureSize = [](uint32_t w, uint32_t h) { Soft().setMaxTextureSize(w, h); },
    .setSquareOnlyTextures = [](bool on) { Soft().setSquareOnlyTextures(on); },
    .setMiscCaps = [](bool blendOp, bool argTemp) { Soft().setMiscCaps(blendOp, argTemp); },
    .setCreateDeviceFails = [](bool on) { Soft().setCreateDeviceFails(on); },
    .loseDevice = [](K_IDirect3DDevice9* d) { Soft().loseDevice(d); },
    .liveObjectCount = [] { return Soft().liveObjectCount(); },
    .setShadersAccepted = nullptr,
    .shaderCreateCount = nullptr,
    .setDesktopMode = [](uint32_t w, uint32_t h, K_D3DFORMAT f, uint32_t hz) { Soft().setDesktopMode(w, h, f, hz); },
    .setModes = [](const K_D3DDISPLAYMODE* modes, int count) { Soft().setModes(modes, count); },
    .readPresentedFrame = &K_ReadFrameInto<ReadPresentedFrame>,
    .swapInterval =
        [](K_IDirect3DDevice9* d) {
            // Gives the interval last accepted by SDL, so it is -1 both without a device and
            // before the first successful setting.
            return d ? static_cast<kd3d::GlDevice*>(static_cast<kd3d::DeviceImpl*>(d))->SwapInterval() : -1;
        },
};

}  // namespace

// The table through which the rest of the program uses this device. prepare returns 0 when OpenGL
// can be used and -1 when it cannot; it also switches windows to OpenGL, so it belongs before the
// device window is made.
const K_D3D9Device K_GlD3D9Device = {
    .name = "opengl",
    .registerObjects = &kd3d::RegisterGlObjects,
    .setPresentHook = &kd3d::IgnorePresentHook,
    .testControls = &kGlTestControls,
    .prepare = &kd3d::PrepareGl,
};
