// The software device: creation, resources, bindings, state tables, copies,
// clears and presentation. Drawing itself is in soft_pipeline.cpp.
#include <algorithm>
#include <cmath>
#include <new>

#include "platform/d3d9/soft_internal.h"

namespace kd3d {

namespace {

// Render states are stored as 32-bit words, so float-valued ones such as K_D3DRS_FOGEND hold the
// bit pattern of the float, not a converted number: 1.0f becomes 0x3F800000. Copying with memcpy
// avoids the aliasing trouble a pointer cast would bring.
inline uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Value initialisation zeroes the matrix before the diagonal is set. GetTransform also hands this
// out for the world matrices that the device accepts but does not keep.
K_D3DMATRIX Identity() {
    K_D3DMATRIX m{};
    m._11 = m._22 = m._33 = m._44 = 1.0f;
    return m;
}

// Binds a counted reference to a slot. The new value is referenced before the old one is released,
// because both may be the same object: releasing first could drop its last reference and leave the
// slot pointing at a destroyed object. A null value just empties the slot, which is how
// ReleaseBindings uses it.
template <class T>
void Assign(T*& slot, T* value) {
    if (value) value->AddRef();
    if (slot) slot->Release();
    slot = value;
}

// The cast relies on the surface being one of this implementation's own. Null stays null, so
// callers test the result instead of the argument.
SurfaceImpl* AsSurface(K_IDirect3DSurface9* s) { return static_cast<SurfaceImpl*>(s); }

// Copies a rectangle between two images of the same format.
void CopyRect(const Image& src, const K_RECT& r, Image& dst, int dx, int dy) {
    // Bounds are left to the callers, which have matched the formats and made sure that the
    // rectangle fits both images. The source's format info therefore serves for the destination
    // too.
    const FormatInfo* info = src.info;
    if (info->kind == FormatKind::Dxt) {
        // Block-compressed images are copied in whole 4 x 4 blocks, and Row() takes a block row
        // here. Left and top round down, right and bottom round up: a 6 x 6 rectangle at the
        // origin covers (6 + 3) / 4 = 2 blocks each way, and a 1 x 1 mip level still copies one
        // block.
        int bx0 = r.left / 4, by0 = r.top / 4;
        int bx1 = (r.right + 3) / 4, by1 = (r.bottom + 3) / 4;
        size_t bytes = static_cast<size_t>(bx1 - bx0) * info->blockBytes;
        for (int by = by0; by < by1; ++by)
            std::memcpy(dst.Row(dy / 4 + by - by0) + (dx / 4) * info->blockBytes, src.Row(by) + bx0 * info->blockBytes,
                        bytes);
    } else {
        // Copied row by row, since a rectangle narrower than its image leaves gaps between the
        // rows and the two images may differ in width.
        size_t bytes = static_cast<size_t>(r.right - r.left) * info->bytesPerPixel;
        for (int y = r.top; y < r.bottom; ++y)
            std::memcpy(dst.Row(dy + y - r.top) + dx * info->bytesPerPixel, src.Row(y) + r.left * info->bytesPerPixel,
                        bytes);
    }
    dst.Touch();
}

// Counts the levels from the full size down to 1 x 1 x 1. A side that has reached 1 stays there
// while the others go on halving: 256 x 64 needs 8 halvings of the longer side and so has 9
// levels, and 5 x 3 goes to 2 x 1 and 1 x 1, which makes 3.
int FullMipCount(uint32_t w, uint32_t h, uint32_t d = 1) {
    int n = 1;
    while (w > 1 || h > 1 || d > 1) {
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
        d = std::max(1u, d / 2);
        ++n;
    }
    return n;
}

}  // namespace

// Right and bottom are exclusive, so a rectangle may end exactly at w or h. Empty and inverted
// rectangles are refused as well, which lets callers divide by the width and height without a
// further test.
bool RectInside(const K_RECT& r, int w, int h) {
    return r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= h && r.left < r.right && r.top < r.bottom;
}

// ---------------------------------------------------------------- life cycle
DeviceImpl::DeviceImpl(Direct3DImpl* parent, bool e, K_HWND focus, uint32_t flags)
    : d3d(parent), ex(e), focusWindow(focus), behaviorFlags(flags) {
    // The device holds a reference on its parent, so the Direct3D object outlives it; the
    // destructor gives it back after the rest is torn down.
    d3d->AddRef();
    ++g_liveObjects;
}

DeviceImpl::~DeviceImpl() {
    ReleaseBindings();
    DestroyPipeline(pipeline);
    if (swapChain) {
        // An application may still hold the swap chain when the device dies. Clearing the back
        // pointer makes the chain's later Present and GetPresentParameters calls return
        // K_D3DERR_INVALIDCALL instead of using a destroyed device.
        swapChain->device = nullptr;
        swapChain->Release();
    }
    d3d->Release();
    --g_liveObjects;
}

// Drops the device's own references; objects the application still references stay alive. The
// slots are null afterwards, so a second call does nothing.
void DeviceImpl::ReleaseBindings() {
    Assign(renderTarget, static_cast<SurfaceImpl*>(nullptr));
    Assign(depthStencil, static_cast<SurfaceImpl*>(nullptr));
    for (auto& t : textures) Assign(t, static_cast<K_IDirect3DBaseTexture9*>(nullptr));
    for (auto& s : streams) Assign(s.buffer, static_cast<VertexBufferImpl*>(nullptr));
    Assign(indexBuffer, static_cast<IndexBufferImpl*>(nullptr));
    Assign(declaration, static_cast<VertexDeclarationImpl*>(nullptr));
    Assign(vertexShader, static_cast<K_IDirect3DVertexShader9*>(nullptr));
    Assign(pixelShader, static_cast<K_IDirect3DPixelShader9*>(nullptr));
}

// Checks and completes the presentation parameters, then builds the swap chain, the depth surface
// and the pipeline. The states come last because they depend on the completed size. A failure
// leaves what was already built attached to the device, and the destructor releases it.
K_HRESULT DeviceImpl::Init(const K_D3DPRESENT_PARAMETERS& in) {
    AdapterSettings s = GetSettings();
    params = in;
    // Zero asks for one back buffer, and more than three are refused. The corrected count stays in
    // params, so GetPresentParameters reports it.
    if (params.BackBufferCount == 0) params.BackBufferCount = 1;
    if (params.BackBufferCount > 3) return K_D3DERR_INVALIDCALL;
    if (params.SwapEffect < K_D3DSWAPEFFECT_DISCARD || params.SwapEffect > K_D3DSWAPEFFECT_COPY)
        return K_D3DERR_INVALIDCALL;
    if (params.MultiSampleType != K_D3DMULTISAMPLE_NONE) return K_D3DERR_INVALIDCALL;
    if (params.Windowed) {
        // The window's client size is not known here: an unset size is 640 x 480.
        if (params.BackBufferWidth == 0) params.BackBufferWidth = 640;
        if (params.BackBufferHeight == 0) params.BackBufferHeight = 480;
        if (params.BackBufferFormat == K_D3DFMT_UNKNOWN) params.BackBufferFormat = s.desktop.Format;
    } else {
        // A full-screen mode has to match an adapter mode in width, height and format. The refresh
        // rate counts only when given: 0 accepts the mode at whatever rate it is listed.
        bool listed = false;
        for (const auto& m : s.modes)
            if (m.Width == params.BackBufferWidth && m.Height == params.BackBufferHeight &&
                m.Format == params.BackBufferFormat &&
                (params.FullScreen_RefreshRateInHz == 0 || m.RefreshRate == params.FullScreen_RefreshRateInHz))
                listed = true;
        if (!listed) return K_D3DERR_INVALIDCALL;
    }
    // Comes after the windowed defaults, so that a format taken from the desktop is tested as
    // well.
    if (!IsRenderTargetFormat(params.BackBufferFormat) || !FormatAllowed(params.BackBufferFormat))
        return K_D3DERR_INVALIDCALL;
    if (params.BackBufferWidth > 16384 || params.BackBufferHeight > 16384) return K_D3DERR_INVALIDCALL;

    serial = NextDeviceSerial();
    swapChain = new (std::nothrow) SwapChainImpl(this);
    if (!swapChain) return K_E_OUTOFMEMORY;
    bool lockable = (params.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
    for (uint32_t i = 0; i < params.BackBufferCount; ++i) {
        SurfaceImpl* bb =
            NewSurface(nullptr, params.BackBufferFormat, static_cast<int>(params.BackBufferWidth),
                       static_cast<int>(params.BackBufferHeight), K_D3DUSAGE_RENDERTARGET, K_D3DPOOL_DEFAULT, lockable);
        if (!bb) return K_E_OUTOFMEMORY;
        // On success the list takes over the creation reference, which ~SwapChainImpl releases
        // later. When the push fails nobody else owns the surface, so it is released here.
        if (!swapChain->backBuffers.Push(bb)) {
            bb->Release();
            return K_E_OUTOFMEMORY;
        }
    }
    // Assign adds a reference of its own, so back buffer 0 is now counted twice: once for the swap
    // chain and once as the render target.
    Assign(renderTarget, swapChain->backBuffers[0]);
    if (params.EnableAutoDepthStencil) {
        if (!IsDepthFormat(params.AutoDepthStencilFormat) || !FormatAllowed(params.AutoDepthStencilFormat))
            return K_D3DERR_INVALIDCALL;
        SurfaceImpl* ds =
            NewSurface(nullptr, params.AutoDepthStencilFormat, static_cast<int>(params.BackBufferWidth),
                       static_cast<int>(params.BackBufferHeight), K_D3DUSAGE_DEPTHSTENCIL, K_D3DPOOL_DEFAULT, false);
        if (!ds) return K_E_OUTOFMEMORY;
        // Assign takes a second reference and the creation one is dropped right after, leaving the
        // binding as the sole owner. Unbinding the automatic depth surface therefore frees it
        // unless the application holds a reference.
        Assign(depthStencil, ds);
        ds->Release();
    }
    K_HRESULT hr = InitRenderer();
    if (K_FAILED(hr)) return hr;
    SetDefaultStates();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::InitRenderer() {
    pipeline = CreatePipeline();
    return pipeline ? K_D3D_OK : K_E_OUTOFMEMORY;
}

// Clears the tables and then writes the starting values, so a render state without a line here
// starts as 0. It reads params and so has to run after Init has filled in the back buffer size.
void DeviceImpl::SetDefaultStates() {
    std::memset(rs, 0, sizeof(rs));
    // Depth testing starts switched on only when the device made its own depth surface; otherwise
    // there would be nothing to test against.
    rs[K_D3DRS_ZENABLE] = params.EnableAutoDepthStencil ? K_D3DZB_TRUE : K_D3DZB_FALSE;
    rs[K_D3DRS_FILLMODE] = K_D3DFILL_SOLID;
    rs[K_D3DRS_SHADEMODE] = K_D3DSHADE_GOURAUD;
    rs[K_D3DRS_ZWRITEENABLE] = 1;
    rs[K_D3DRS_LASTPIXEL] = 1;
    rs[K_D3DRS_SRCBLEND] = K_D3DBLEND_ONE;
    rs[K_D3DRS_DESTBLEND] = K_D3DBLEND_ZERO;
    rs[K_D3DRS_CULLMODE] = K_D3DCULL_CCW;
    rs[K_D3DRS_ZFUNC] = K_D3DCMP_LESSEQUAL;
    rs[K_D3DRS_ALPHAFUNC] = K_D3DCMP_ALWAYS;
    rs[K_D3DRS_FOGEND] = FloatBits(1.0f);
    rs[K_D3DRS_FOGDENSITY] = FloatBits(1.0f);
    rs[K_D3DRS_STENCILFAIL] = rs[K_D3DRS_STENCILZFAIL] = rs[K_D3DRS_STENCILPASS] = 1;
    rs[K_D3DRS_STENCILFUNC] = K_D3DCMP_ALWAYS;
    rs[K_D3DRS_STENCILMASK] = rs[K_D3DRS_STENCILWRITEMASK] = 0xFFFFFFFFu;
    rs[K_D3DRS_TEXTUREFACTOR] = 0xFFFFFFFFu;
    rs[K_D3DRS_CLIPPING] = 1;
    rs[K_D3DRS_LIGHTING] = 1;
    rs[K_D3DRS_COLORVERTEX] = 1;
    rs[K_D3DRS_LOCALVIEWER] = 1;
    rs[K_D3DRS_DIFFUSEMATERIALSOURCE] = K_D3DMCS_COLOR1;
    rs[K_D3DRS_SPECULARMATERIALSOURCE] = K_D3DMCS_COLOR2;
    rs[K_D3DRS_POINTSIZE] = FloatBits(1.0f);
    rs[K_D3DRS_POINTSIZE_MIN] = FloatBits(1.0f);
    rs[K_D3DRS_POINTSIZE_MAX] = FloatBits(64.0f);
    rs[K_D3DRS_POINTSCALEENABLE] = 0;
    rs[K_D3DRS_MULTISAMPLEANTIALIAS] = 1;
    rs[K_D3DRS_MULTISAMPLEMASK] = 0xFFFFFFFFu;
    rs[K_D3DRS_COLORWRITEENABLE] = 0xF;
    rs[K_D3DRS_BLENDOP] = K_D3DBLENDOP_ADD;
    rs[K_D3DRS_BLENDFACTOR] = 0xFFFFFFFFu;
    rs[K_D3DRS_SRCBLENDALPHA] = K_D3DBLEND_ONE;
    rs[K_D3DRS_DESTBLENDALPHA] = K_D3DBLEND_ZERO;
    rs[K_D3DRS_BLENDOPALPHA] = K_D3DBLENDOP_ADD;
    for (uint32_t s = 0; s < 8; ++s) {
        uint32_t* t = tss[s];
        std::memset(t, 0, sizeof(tss[s]));
        // Stage 0 multiplies the texture by the current colour and takes alpha from the texture.
        // The later stages start disabled, so the cascade ends after stage 0 until the application
        // enables more.
        t[K_D3DTSS_COLOROP] = s == 0 ? K_D3DTOP_MODULATE : K_D3DTOP_DISABLE;
        t[K_D3DTSS_ALPHAOP] = s == 0 ? K_D3DTOP_SELECTARG1 : K_D3DTOP_DISABLE;
        t[K_D3DTSS_COLORARG1] = t[K_D3DTSS_ALPHAARG1] = K_D3DTA_TEXTURE;
        t[K_D3DTSS_COLORARG2] = t[K_D3DTSS_ALPHAARG2] = K_D3DTA_CURRENT;
        t[K_D3DTSS_COLORARG0] = t[K_D3DTSS_ALPHAARG0] = t[K_D3DTSS_RESULTARG] = K_D3DTA_CURRENT;
        // Each stage starts out reading the coordinate set that has its own number.
        t[K_D3DTSS_TEXCOORDINDEX] = s;
    }
    for (auto& sm : samp) {
        std::memset(sm, 0, sizeof(sm));
        sm[K_D3DSAMP_ADDRESSU] = sm[K_D3DSAMP_ADDRESSV] = sm[K_D3DSAMP_ADDRESSW] = K_D3DTADDRESS_WRAP;
        sm[K_D3DSAMP_MAGFILTER] = sm[K_D3DSAMP_MINFILTER] = K_D3DTEXF_POINT;
        sm[K_D3DSAMP_MIPFILTER] = K_D3DTEXF_NONE;
        sm[K_D3DSAMP_MAXANISOTROPY] = 1;
    }
    world = view = projection = Identity();
    for (auto& m : textureMatrix) m = Identity();
    // Viewport and scissor both start as the whole back buffer, the first given as position and
    // size, the second as edges.
    viewport = {0, 0, params.BackBufferWidth, params.BackBufferHeight, 0.0f, 1.0f};
    scissor = {0, 0, static_cast<int32_t>(params.BackBufferWidth), static_cast<int32_t>(params.BackBufferHeight)};
    material = {};
    // The two lists are emptied together: a light counts as known when its index is inside lights
    // and marked in lightSet.
    lights.Clear();
    lightSet.Clear();
    fvf = 0;
    inScene = false;
}

K_HRESULT DeviceImpl::QueryInterface(const K_GUID& iid, void** object) {
    // The Ex interface is offered only by a device created as Ex, although the object behind the
    // pointer is the same either way. An unknown identifier leaves the output null.
    if (!object) return K_E_INVALIDARG;
    *object = nullptr;
    if (K_IsEqualGUID(iid, K_IID_IUnknown) || K_IsEqualGUID(iid, K_IID_IDirect3DDevice9) ||
        (ex && K_IsEqualGUID(iid, K_IID_IDirect3DDevice9Ex))) {
        *object = static_cast<K_IDirect3DDevice9Ex*>(this);
        AddRef();
        return K_S_OK;
    }
    return K_E_NOINTERFACE;
}

// A device is lost through its own flag or through the settings: with lostBeforeSerial at 5, a
// device with serial 4 reports itself lost and one with serial 5 does not. The settings are read
// on each call, so raising the threshold reaches devices that already exist.
bool DeviceImpl::IsLost() const { return lost || serial < GetSettings().lostBeforeSerial; }

// K_D3DERR_DEVICENOTRESET is not among the answers, in line with Reset, which fails whether or not
// the device is lost. An application recovers by creating a new device.
K_HRESULT DeviceImpl::TestCooperativeLevel() { return IsLost() ? K_D3DERR_DEVICELOST : K_D3D_OK; }
K_HRESULT DeviceImpl::CheckDeviceState(K_HWND) { return IsLost() ? K_D3DERR_DEVICELOST : K_D3D_OK; }

K_HRESULT DeviceImpl::GetDirect3D(K_IDirect3D9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = d3d;
    d3d->AddRef();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::GetDeviceCaps(K_D3DCAPS9* caps) {
    if (!caps) return K_D3DERR_INVALIDCALL;
    FillCaps(caps);
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::GetDisplayMode(uint32_t chain, K_D3DDISPLAYMODE* mode) {
    if (chain != 0) return K_D3DERR_INVALIDCALL;
    return swapChain->GetDisplayMode(mode);
}

K_HRESULT DeviceImpl::GetSwapChain(uint32_t index, K_IDirect3DSwapChain9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // There is one chain, so index 0 is the only one accepted. The caller receives a counted
    // reference and has to release it, as K_ReadFrontBuffer does.
    if (index != 0) return K_D3DERR_INVALIDCALL;
    *out = swapChain;
    swapChain->AddRef();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::Reset(K_D3DPRESENT_PARAMETERS*) {
    // The library rebuilds the whole stack instead of resetting in place.
    return IsLost() ? K_D3DERR_DEVICELOST : K_D3DERR_INVALIDCALL;
}

// Works out what a present copies and how large the shown picture becomes, without changing the
// device. s is the part of back buffer 0 to show, d its place in the window, and fw x fh the new
// front size. With both rectangles null the back buffer is shown one to one.
bool DeviceImpl::PresentGeometry(const K_RECT* src, const K_RECT* dst, K_RECT* s, K_RECT* d, int* fw, int* fh) const {
    const Image& bb = swapChain->backBuffers[0]->image;
    *s = src ? *src : K_RECT{0, 0, bb.width, bb.height};
    if (!RectInside(*s, bb.width, bb.height)) return false;
    *fw = bb.width;
    *fh = bb.height;
    *d = {0, 0, *fw, *fh};
    if (dst) {
        // The front picture takes its size from dst, so the bound of 16384 on the edges also
        // bounds the memory that PresentFrame asks for.
        if (dst->right <= dst->left || dst->bottom <= dst->top || dst->left < 0 || dst->top < 0 || dst->right > 16384 ||
            dst->bottom > 16384)
            return false;
        *d = *dst;
        // For example, dst {0, 0, 1280, 960} without src makes the front 1280 x 960. A later call
        // with src and dst {0, 0, 320, 240} keeps that size and updates just the top left corner.
        if (!src) {
            // The whole picture into dst: the window is that size.
            *fw = d->right;
            *fh = d->bottom;
        } else {
            // A part: the window keeps the size it has (a scaled window is
            // larger than the back buffer), grown to hold dst.
            *fw = std::max({*fw, frontWidth, static_cast<int>(d->right)});
            *fh = std::max({*fh, frontHeight, static_cast<int>(d->bottom)});
        }
    }
    return true;
}

// Scales the chosen part of back buffer 0 into front, stores it as the last frame and hands it to
// the present hook. The back buffers are not rotated: buffer 0 is the source on each call,
// whichever swap effect is set.
K_HRESULT DeviceImpl::PresentFrame(const K_RECT* src, const K_RECT* dst, K_HWND window, uint32_t) {
    if (IsLost()) return K_D3DERR_DEVICELOST;
    Image& bb = swapChain->backBuffers[0]->image;
    K_RECT s, d;
    int fw, fh;
    if (!PresentGeometry(src, dst, &s, &d, &fw, &fh)) return K_D3DERR_INVALIDCALL;
    // The window keeps what it showed outside the rectangle presented; a new
    // size starts black.
    if ((fw != frontWidth || fh != frontHeight) && !front.Assign(static_cast<size_t>(fw) * fh, 0xFF000000u))
        return K_E_OUTOFMEMORY;
    int pitch = 0;
    uint32_t orMask = 0;
    // The pixels come as 32-bit colours with the pitch counted in pixels, not bytes. orMask goes
    // unused here because the copy loops force alpha to 0xFF themselves.
    const uint32_t* px = bb.Argb(&pitch, &orMask);
    if (px == nullptr) return K_E_OUTOFMEMORY;
    const int dw = d.right - d.left, dh = d.bottom - d.top;
    const int sw = s.right - s.left, sh = s.bottom - s.top;
    // Band by band on the drawing threads. Destination row y shows source
    // row y * sh / dh; columns step by whole parts and remainders of sw / dw.
    auto rows = [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            // With sh = 480 and dh = 960, destination rows 0 and 1 show source row 0, and rows 2
            // and 3 show row 1. The result depends on y alone, so it does not matter where the
            // bands are split.
            int sy = s.top + static_cast<int>(static_cast<int64_t>(y - d.top) * sh / dh);
            const uint32_t* in = px + static_cast<size_t>(sy) * pitch + s.left;
            uint32_t* out = &front[static_cast<size_t>(y) * fw + d.left];
            if (sw == dw) {
                for (int x = 0; x < dw; ++x) out[x] = in[x] | 0xFF000000u;
            } else {
                // rx carries the remainder, so sx equals x * sw / dw without a division per pixel.
                // For sw = 2 and dw = 4 the source columns come out as 0, 0, 1, 1. When the
                // picture shrinks, the inner loop can advance sx by more than one.
                int sx = 0, rx = 0;
                for (int x = 0; x < dw; ++x) {
                    out[x] = in[sx] | 0xFF000000u;
                    for (rx += sw; rx >= dw; rx -= dw) ++sx;
                }
            }
        }
    };
    ForRowBands(PipelineWorkers(pipeline), d.top, d.bottom, rows);
    frontWidth = fw;
    frontHeight = fh;
    StoreLastFrame(front, fw, fh);
    // The window passed to this call wins, then the device window from the parameters, then the
    // focus window given at creation.
    K_HWND target = window ? window : (params.hDeviceWindow ? params.hDeviceWindow : focusWindow);
    CallPresentHook(target, front.data(), fw, fh);
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::GetBackBuffer(uint32_t chain, uint32_t index, uint32_t type, K_IDirect3DSurface9** out) {
    // The output is cleared even for a chain that does not exist, as the swap chain does for a bad
    // buffer index.
    if (chain != 0) {
        if (out) *out = nullptr;
        return K_D3DERR_INVALIDCALL;
    }
    return swapChain->GetBackBuffer(index, type, out);
}

K_HRESULT DeviceImpl::GetRasterStatus(uint32_t chain, K_D3DRASTER_STATUS* status) {
    if (chain != 0) return K_D3DERR_INVALIDCALL;
    return swapChain->GetRasterStatus(status);
}

K_HRESULT DeviceImpl::SetDialogBoxMode(K_BOOL enable) {
    // Enabling the mode full screen needs a lockable back buffer. Windowed devices are not
    // restricted, and turning the mode off works in either case.
    if (enable && !(params.Flags & K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) && !params.Windowed)
        return K_D3DERR_INVALIDCALL;
    dialogBoxMode = enable;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetMaximumFrameLatency(uint32_t latency) {
    if (latency > 16) return K_D3DERR_INVALIDCALL;
    // Zero asks for the default of 3 frames, and GetMaximumFrameLatency then reports 3, not 0.
    maxFrameLatency = latency ? latency : 3;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetMaximumFrameLatency(uint32_t* latency) {
    if (!latency) return K_D3DERR_INVALIDCALL;
    *latency = maxFrameLatency;
    return K_D3D_OK;
}

// ---------------------------------------------------------------- creation
K_HRESULT DeviceImpl::CreateTexture(uint32_t w, uint32_t h, uint32_t levels, uint32_t usage, K_D3DFORMAT format,
                                    uint32_t pool, K_IDirect3DTexture9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    AdapterSettings s = GetSettings();
    // The pools are numbered from 0 with K_D3DPOOL_SCRATCH as the highest, so one comparison
    // rejects unknown values.
    if (w == 0 || h == 0 || pool > K_D3DPOOL_SCRATCH) return K_D3DERR_INVALIDCALL;
    if (!FormatAllowed(format) || !IsTextureFormat(format)) return K_D3DERR_INVALIDCALL;
    if ((usage & K_D3DUSAGE_DEPTHSTENCIL)) return K_D3DERR_INVALIDCALL;
    bool rt = (usage & K_D3DUSAGE_RENDERTARGET) != 0;
    // This check and the next one keep two Direct3D 9 rules: a render-target texture lives in the
    // default pool, and a dynamic texture cannot be managed.
    if (rt && (pool != K_D3DPOOL_DEFAULT || !IsRenderTargetFormat(format))) return K_D3DERR_INVALIDCALL;
    if ((usage & K_D3DUSAGE_DYNAMIC) && pool == K_D3DPOOL_MANAGED) return K_D3DERR_INVALIDCALL;
    // A limit of 0 in the settings means that side is not limited.
    if ((s.maxTextureWidth && w > s.maxTextureWidth) || (s.maxTextureHeight && h > s.maxTextureHeight))
        return K_D3DERR_INVALIDCALL;
    if (s.squareOnly && w != h) return K_D3DERR_INVALIDCALL;
    int full = FullMipCount(w, h);
    // Zero levels asks for the full chain. A 256 x 64 texture then gets 9, and asking for 10 is
    // refused.
    if (levels == 0) levels = static_cast<uint32_t>(full);
    if (levels > static_cast<uint32_t>(full)) return K_D3DERR_INVALIDCALL;
    // A render target cannot be locked through its texture, and a default-pool texture only when
    // it is dynamic. A static one is filled with UpdateSurface or UpdateTexture instead.
    bool lockable = !rt && (pool != K_D3DPOOL_DEFAULT || (usage & K_D3DUSAGE_DYNAMIC));
    TextureImpl* t = new (std::nothrow) TextureImpl(usage, pool);
    if (!t) return K_E_OUTOFMEMORY;
    t->format = format;
    uint32_t lw = w, lh = h;
    for (uint32_t i = 0; i < levels; ++i) {
        // The flag for generated mipmaps stays with the texture object; its level surfaces get the
        // usage without it.
        SurfaceImpl* surf = NewSurface(t, format, static_cast<int>(lw), static_cast<int>(lh),
                                       usage & ~K_D3DUSAGE_AUTOGENMIPMAP, pool, lockable);
        if (!surf) {
            t->Release();
            return K_E_OUTOFMEMORY;
        }
        t->levels.Push(surf);
        // Sides stop at 1, so a 256 x 64 chain ends with 4 x 1, 2 x 1 and 1 x 1. This has to halve
        // the same way as FullMipCount, or the last level would not be 1 x 1.
        lw = std::max(1u, lw / 2);
        lh = std::max(1u, lh / 2);
    }
    *out = t;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateVolumeTexture(uint32_t w, uint32_t h, uint32_t d, uint32_t levels, uint32_t usage,
                                          K_D3DFORMAT format, uint32_t pool, K_IDirect3DVolumeTexture9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // With 512 as the limit per side, the largest top level already holds 134,217,728 texels.
    if (w == 0 || h == 0 || d == 0 || w > 512 || h > 512 || d > 512 || pool > K_D3DPOOL_SCRATCH)
        return K_D3DERR_INVALIDCALL;
    if (usage & (K_D3DUSAGE_RENDERTARGET | K_D3DUSAGE_DEPTHSTENCIL)) return K_D3DERR_INVALIDCALL;
    if (!FormatAllowed(format) || !IsTextureFormat(format)) return K_D3DERR_INVALIDCALL;
    int full = FullMipCount(w, h, d);
    if (levels == 0) levels = static_cast<uint32_t>(full);
    if (levels > static_cast<uint32_t>(full)) return K_D3DERR_INVALIDCALL;
    VolumeTextureImpl* t = new (std::nothrow) VolumeTextureImpl(usage, pool);
    if (!t) return K_E_OUTOFMEMORY;
    t->format = format;
    // The levels are images inside the texture rather than separate surfaces, so the count is set
    // first and the entries are then filled in place.
    t->levels.count = levels;
    for (uint32_t i = 0; i < levels; ++i) {
        if (!t->levels[i].Allocate(format, static_cast<int>(w), static_cast<int>(h), static_cast<int>(d))) {
            t->Release();
            return K_E_OUTOFMEMORY;
        }
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
        d = std::max(1u, d / 2);
    }
    *out = t;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t vfvf, uint32_t pool,
                                         K_IDirect3DVertexBuffer9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // Buffers cannot live in the scratch pool, and their length stops at 1 << 30 bytes.
    if (length == 0 || pool > K_D3DPOOL_SYSTEMMEM || length > (1u << 30)) return K_D3DERR_INVALIDCALL;
    if (vfvf) {
        VertexLayout l;
        // A buffer created with an FVF code has to hold at least one vertex of that layout. A code
        // of 0 says nothing about the contents and skips the test.
        if (!LayoutFromFvf(vfvf, &l) || length < static_cast<uint32_t>(l.stride)) return K_D3DERR_INVALIDCALL;
    }
    VertexBufferImpl* b = new (std::nothrow) VertexBufferImpl(usage, vfvf, pool);
    if (!b) return K_E_OUTOFMEMORY;
    if (!b->data.Resize(length)) {
        b->Release();
        return K_E_OUTOFMEMORY;
    }
    // Zeroed so that drawing from a buffer nobody has filled yet gives the same result each time
    // instead of showing leftover memory.
    std::memset(b->data.data(), 0, length);
    *out = b;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateIndexBuffer(uint32_t length, uint32_t usage, K_D3DFORMAT format, uint32_t pool,
                                        K_IDirect3DIndexBuffer9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    if (length == 0 || pool > K_D3DPOOL_SYSTEMMEM || length > (1u << 30)) return K_D3DERR_INVALIDCALL;
    // The format fixes the size of an index; DrawIndexedPrimitive reads it back from the buffer to
    // turn startIndex into a byte position.
    if (format != K_D3DFMT_INDEX16 && format != K_D3DFMT_INDEX32) return K_D3DERR_INVALIDCALL;
    IndexBufferImpl* b = new (std::nothrow) IndexBufferImpl(usage, format, pool);
    if (!b) return K_E_OUTOFMEMORY;
    if (!b->data.Resize(length)) {
        b->Release();
        return K_E_OUTOFMEMORY;
    }
    std::memset(b->data.data(), 0, length);
    *out = b;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateRenderTarget(uint32_t w, uint32_t h, K_D3DFORMAT format, uint32_t ms, uint32_t,
                                         K_BOOL lockable, K_IDirect3DSurface9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // Multisampling is not offered, so a type other than K_D3DMULTISAMPLE_NONE fails here just as
    // it does in Init. The quality argument is ignored.
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || ms != K_D3DMULTISAMPLE_NONE) return K_D3DERR_INVALIDCALL;
    if (!IsRenderTargetFormat(format) || !FormatAllowed(format)) return K_D3DERR_INVALIDCALL;
    SurfaceImpl* s = NewSurface(nullptr, format, static_cast<int>(w), static_cast<int>(h), K_D3DUSAGE_RENDERTARGET,
                                K_D3DPOOL_DEFAULT, lockable != 0);
    if (!s) return K_E_OUTOFMEMORY;
    *out = s;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateDepthStencilSurface(uint32_t w, uint32_t h, K_D3DFORMAT format, uint32_t ms, uint32_t,
                                                K_BOOL, K_IDirect3DSurface9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || ms != K_D3DMULTISAMPLE_NONE) return K_D3DERR_INVALIDCALL;
    if (!IsDepthFormat(format) || !FormatAllowed(format)) return K_D3DERR_INVALIDCALL;
    // Depth is kept as floats, so no depth surface can be locked (not even D16_LOCKABLE).
    SurfaceImpl* s = NewSurface(nullptr, format, static_cast<int>(w), static_cast<int>(h), K_D3DUSAGE_DEPTHSTENCIL,
                                K_D3DPOOL_DEFAULT, false);
    if (!s) return K_E_OUTOFMEMORY;
    *out = s;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateOffscreenPlainSurface(uint32_t w, uint32_t h, K_D3DFORMAT format, uint32_t pool,
                                                  K_IDirect3DSurface9** out, void**) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // Plain surfaces cannot be managed, but the default, system-memory and scratch pools are open
    // to them. They are created lockable in each of these, which K_ReadFrontBuffer needs to read
    // its copy.
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || pool == K_D3DPOOL_MANAGED || pool > K_D3DPOOL_SCRATCH)
        return K_D3DERR_INVALIDCALL;
    if (!IsTextureFormat(format) || !FormatAllowed(format)) return K_D3DERR_INVALIDCALL;
    SurfaceImpl* s = NewSurface(nullptr, format, static_cast<int>(w), static_cast<int>(h), 0, pool, true);
    if (!s) return K_E_OUTOFMEMORY;
    *out = s;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                              K_IDirect3DVertexDeclaration9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    if (!elements) return K_D3DERR_INVALIDCALL;
    // Collects the elements that drawing uses into l. Other usages are accepted and stay in the
    // stored element list without reaching the layout. When two elements share usage and index,
    // the later one wins.
    VertexLayout l;
    bool havePosition = false;
    int n = 0;
    // Stream 0xFF marks the end of the list. Up to 64 elements may come before it; the 65th is
    // refused, which also stops the loop on a list without an end marker.
    for (; elements[n].Stream != 0xFF; ++n) {
        const K_D3DVERTEXELEMENT9& e = elements[n];
        if (n >= 64 || e.Stream >= 16 || e.Type >= K_D3DDECLTYPE_UNUSED) return K_D3DERR_INVALIDCALL;
        switch (e.Usage) {
        case K_D3DDECLUSAGE_POSITION:
        case K_D3DDECLUSAGE_POSITIONT:
            // This break leaves the switch, not the loop, so further position sets are accepted
            // but not used.
            if (e.UsageIndex != 0) break;
            if (e.Type != K_D3DDECLTYPE_FLOAT3 && e.Type != K_D3DDECLTYPE_FLOAT4) return K_D3DERR_INVALIDCALL;
            l.positionStream = e.Stream;
            l.positionOffset = e.Offset;
            l.positionType = e.Type;
            // POSITIONT means that the positions are already in screen space and must not go
            // through the matrices.
            l.pretransformed = e.Usage == K_D3DDECLUSAGE_POSITIONT;
            havePosition = true;
            break;
        case K_D3DDECLUSAGE_NORMAL:
            if (e.UsageIndex != 0) break;
            l.normalStream = e.Stream;
            l.normalOffset = e.Offset;
            l.normalType = e.Type;
            break;
        case K_D3DDECLUSAGE_COLOR:
            // Colour 0 is the diffuse and colour 1 the specular colour, as in an FVF vertex.
            // Higher indices are passed over.
            if (e.UsageIndex == 0) {
                l.diffuseStream = e.Stream;
                l.diffuseOffset = e.Offset;
                l.diffuseType = e.Type;
            } else if (e.UsageIndex == 1) {
                l.specularStream = e.Stream;
                l.specularOffset = e.Offset;
                l.specularType = e.Type;
            }
            break;
        case K_D3DDECLUSAGE_TEXCOORD:
            // The layout has room for eight coordinate sets, one per texture stage in tss. The
            // test also keeps UsageIndex inside the arrays.
            if (e.UsageIndex < 8) {
                l.texStream[e.UsageIndex] = e.Stream;
                l.texOffset[e.UsageIndex] = e.Offset;
                l.texType[e.UsageIndex] = e.Type;
            }
            break;
        default: break;
        }
    }
    // A declaration without position 0 gives the pipeline nothing to place, so it is refused at
    // creation rather than at the first draw.
    if (!havePosition) return K_D3DERR_INVALIDCALL;
    VertexDeclarationImpl* d = new (std::nothrow) VertexDeclarationImpl();
    if (!d) return K_E_OUTOFMEMORY;
    // The + 1 stores the end marker too, so the copy is a complete list again: three elements give
    // four entries.
    if (!d->elements.Append(elements, static_cast<size_t>(n) + 1)) {
        d->Release();
        return K_E_OUTOFMEMORY;
    }
    d->layout = l;
    *out = d;
    return K_D3D_OK;
}

// Without the shader test control there are no programmable shaders. With
// it, shader objects keep their code up to the end token (0x0000FFFF) and
// can be bound; drawing ignores them.
namespace {
// Shared by vertex and pixel shaders. The output is cleared before the setting is looked at, so a
// refused caller gets null, and the counter goes up only for shaders that were really made.
template <class Impl, class Interface>
K_HRESULT MakeShader(const uint32_t* function, Interface** shader) {
    if (!shader) return K_D3DERR_INVALIDCALL;
    *shader = nullptr;
    if (!GetSettings().shadersAccepted || !function) return K_D3DERR_INVALIDCALL;
    auto* s = new (std::nothrow) Impl();
    if (!s) return K_E_OUTOFMEMORY;
    for (int i = 0; i < 65536; ++i) {
        // The token is stored before it is compared, so the end token becomes the last entry of
        // the copy.
        if (!s->tokens.Push(function[i])) {
            s->Release();
            return K_E_OUTOFMEMORY;
        }
        if (function[i] == 0x0000FFFFu) break;
    }
    ++g_shadersCreated;
    *shader = s;
    return K_D3D_OK;
}
// Keeps the order of Assign: reference the new shader, then release the old one. The setting is
// consulted for a non-null shader only, so unbinding works whatever it says.
template <class Interface>
K_HRESULT BindShader(Interface*& slot, Interface* shader) {
    if (shader && !GetSettings().shadersAccepted) return K_D3DERR_INVALIDCALL;
    if (shader) shader->AddRef();
    if (slot) slot->Release();
    slot = shader;
    return K_D3D_OK;
}
// An empty slot is a success with a null shader, so callers have to look at the pointer and not
// just at the result.
template <class Interface>
K_HRESULT ReadShader(Interface* slot, Interface** shader) {
    if (!shader) return K_D3DERR_INVALIDCALL;
    if (slot) slot->AddRef();
    *shader = slot;
    return K_D3D_OK;
}
}  // namespace

K_HRESULT DeviceImpl::CreateVertexShader(const uint32_t* function, K_IDirect3DVertexShader9** shader) {
    return MakeShader<VertexShaderImpl>(function, shader);
}
K_HRESULT DeviceImpl::CreatePixelShader(const uint32_t* function, K_IDirect3DPixelShader9** shader) {
    return MakeShader<PixelShaderImpl>(function, shader);
}
K_HRESULT DeviceImpl::SetVertexShader(K_IDirect3DVertexShader9* shader) { return BindShader(vertexShader, shader); }
K_HRESULT DeviceImpl::GetVertexShader(K_IDirect3DVertexShader9** shader) { return ReadShader(vertexShader, shader); }
K_HRESULT DeviceImpl::SetPixelShader(K_IDirect3DPixelShader9* shader) { return BindShader(pixelShader, shader); }
K_HRESULT DeviceImpl::GetPixelShader(K_IDirect3DPixelShader9** shader) { return ReadShader(pixelShader, shader); }

// Shader constants are kept so that a later programmable path finds them.
#define KD3D_CONSTANTS(Name, array, limit, type, width)                                                          \
    K_HRESULT DeviceImpl::Set##Name(uint32_t start, const type* data, uint32_t count) {                          \
        if (!data || start > (limit) || count > (limit)-start) return K_D3DERR_INVALIDCALL;                      \
        std::memcpy(reinterpret_cast<type*>(array) + start * (width), data, sizeof(type) * (width)*count);       \
        return K_D3D_OK;                                                                                         \
    }                                                                                                            \
    K_HRESULT DeviceImpl::Get##Name(uint32_t start, type* data, uint32_t count) {                                \
        if (!data || start > (limit) || count > (limit)-start) return K_D3DERR_INVALIDCALL;                      \
        std::memcpy(data, reinterpret_cast<const type*>(array) + start * (width), sizeof(type) * (width)*count); \
        return K_D3D_OK;                                                                                         \
    }
// limit counts registers and width the values in each, so this line covers 256 registers of 4
// floats. The range test subtracts instead of adding, so a huge count cannot wrap past it: start
// 250 with count 6 fits and count 7 fails.
KD3D_CONSTANTS(VertexShaderConstantF, vsConstF, 256u, float, 4)
KD3D_CONSTANTS(VertexShaderConstantI, vsConstI, 16u, int, 4)
KD3D_CONSTANTS(VertexShaderConstantB, vsConstB, 16u, K_BOOL, 1)
KD3D_CONSTANTS(PixelShaderConstantF, psConstF, 224u, float, 4)
KD3D_CONSTANTS(PixelShaderConstantI, psConstI, 16u, int, 4)
KD3D_CONSTANTS(PixelShaderConstantB, psConstB, 16u, K_BOOL, 1)
#undef KD3D_CONSTANTS

// ---------------------------------------------------------------- copies
K_HRESULT DeviceImpl::UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                    const K_POINT* destPoint) {
    SurfaceImpl* s = AsSurface(source);
    SurfaceImpl* d = AsSurface(dest);
    if (!s || !d || s == d || s->locked || d->locked) return K_D3DERR_INVALIDCALL;
    // The upload goes one way, from system memory to the default pool. Nothing is converted, so
    // the next test asks for equal formats.
    if (s->pool != K_D3DPOOL_SYSTEMMEM || d->pool != K_D3DPOOL_DEFAULT) return K_D3DERR_INVALIDCALL;
    if (s->image.format != d->image.format || s->image.info->kind == FormatKind::Depth) return K_D3DERR_INVALIDCALL;
    K_RECT r = sourceRect ? *sourceRect : K_RECT{0, 0, s->image.width, s->image.height};
    if (!RectInside(r, s->image.width, s->image.height)) return K_D3DERR_INVALIDCALL;
    int dx = destPoint ? destPoint->x : 0, dy = destPoint ? destPoint->y : 0;
    // The destination has the size of the source rectangle, since this copy does not scale.
    // Testing dr also rejects a negative destination point.
    K_RECT dr = {dx, dy, dx + (r.right - r.left), dy + (r.bottom - r.top)};
    if (!RectInside(dr, d->image.width, d->image.height)) return K_D3DERR_INVALIDCALL;
    // Compressed copies have to start on a block border. Or-ing the four coordinates tests them at
    // once: a left of 4 and a dx of 6 give 6, whose low two bits are not zero, so the call fails.
    if (s->image.info->kind == FormatKind::Dxt && ((r.left | r.top | dx | dy) & 3)) return K_D3DERR_INVALIDCALL;
    CopyRect(s->image, r, d->image, dx, dy);
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* dest) {
    if (!source || !dest || source == dest || source->GetType() != dest->GetType()) return K_D3DERR_INVALIDCALL;
    if (source->GetType() == K_D3DRTYPE_TEXTURE) {
        TextureImpl* s = static_cast<TextureImpl*>(source);
        TextureImpl* d = static_cast<TextureImpl*>(dest);
        if (s->pool != K_D3DPOOL_SYSTEMMEM || d->pool != K_D3DPOOL_DEFAULT || s->format != d->format)
            return K_D3DERR_INVALIDCALL;
        // The source may carry extra top levels: start where the sizes meet.
        size_t first = 0;
        while (first < s->levels.size() && (s->levels[first]->image.width != d->levels[0]->image.width ||
                                            s->levels[first]->image.height != d->levels[0]->image.height))
            ++first;
        // first equal to the level count means that no source level has the destination's size. A
        // 256 x 256 source with 9 levels and a 64 x 64 destination with 7 meet at first = 2, which
        // leaves exactly the 7 levels needed.
        if (first == s->levels.size() || s->levels.size() - first < d->levels.size()) return K_D3DERR_INVALIDCALL;
        for (size_t i = 0; i < d->levels.size(); ++i) {
            Image& si = s->levels[first + i]->image;
            CopyRect(si, K_RECT{0, 0, si.width, si.height}, d->levels[i]->image, 0, 0);
        }
        return K_D3D_OK;
    }
    if (source->GetType() == K_D3DRTYPE_VOLUMETEXTURE) {
        VolumeTextureImpl* s = static_cast<VolumeTextureImpl*>(source);
        VolumeTextureImpl* d = static_cast<VolumeTextureImpl*>(dest);
        if (s->pool != K_D3DPOOL_SYSTEMMEM || d->pool != K_D3DPOOL_DEFAULT || s->format != d->format)
            return K_D3DERR_INVALIDCALL;
        // The same search as for flat textures, with the depth compared as well.
        size_t first = 0;
        while (first < s->levels.size() &&
               (s->levels[first].width != d->levels[0].width || s->levels[first].height != d->levels[0].height ||
                s->levels[first].depth != d->levels[0].depth))
            ++first;
        if (first == s->levels.size() || s->levels.size() - first < d->levels.size()) return K_D3DERR_INVALIDCALL;
        for (size_t i = 0; i < d->levels.size(); ++i) {
            // Matching levels share size and format, so the bits are copied whole instead of by
            // rectangle. If memory runs out here, the levels before i have already been replaced.
            if (!d->levels[i].bits.CopyFrom(s->levels[first + i].bits)) return K_E_OUTOFMEMORY;
            d->levels[i].Touch();
        }
        return K_D3D_OK;
    }
    return K_D3DERR_INVALIDCALL;
}

K_HRESULT DeviceImpl::GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* dest) {
    SurfaceImpl* s = AsSurface(renderTarget);
    SurfaceImpl* d = AsSurface(dest);
    // Reads a render target back for the CPU. The copy neither scales nor converts, so the test
    // below asks for the same format and size on both sides.
    if (!s || !d || !(s->usage & K_D3DUSAGE_RENDERTARGET) || d->pool != K_D3DPOOL_SYSTEMMEM || d->locked)
        return K_D3DERR_INVALIDCALL;
    if (s->image.format != d->image.format || s->image.width != d->image.width || s->image.height != d->image.height)
        return K_D3DERR_INVALIDCALL;
    CopyRect(s->image, K_RECT{0, 0, s->image.width, s->image.height}, d->image, 0, 0);
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::GetFrontBufferData(uint32_t chain, K_IDirect3DSurface9* dest) {
    SurfaceImpl* d = AsSurface(dest);
    if (chain != 0 || !d || d->image.format != K_D3DFMT_A8R8G8B8 || d->pool != K_D3DPOOL_SYSTEMMEM)
        return K_D3DERR_INVALIDCALL;
    for (int y = 0; y < d->image.height; ++y)
        for (int x = 0; x < d->image.width; ++x) {
            // The destination decides how much is read: pixels beyond the front picture become
            // opaque black, and a smaller surface gets the top left part. frontWidth is also the
            // row length of front, which has no padding.
            uint32_t c = 0xFF000000u;
            if (x < frontWidth && y < frontHeight) c = front[static_cast<size_t>(y) * frontWidth + x];
            d->image.WriteArgb(x, y, c);
        }
    d->image.Touch();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                                  const K_RECT* destRect, uint32_t filter) {
    SurfaceImpl* s = AsSurface(source);
    SurfaceImpl* d = AsSurface(dest);
    if (!s || !d || s->locked || d->locked) return K_D3DERR_INVALIDCALL;
    if (s->pool != K_D3DPOOL_DEFAULT || d->pool != K_D3DPOOL_DEFAULT) return K_D3DERR_INVALIDCALL;
    FormatKind sk = s->image.info->kind, dk = d->image.info->kind;
    // A compressed source is allowed, because its pixels are read through Argb as plain colours. A
    // compressed destination is not, and depth is refused on both sides.
    if (sk == FormatKind::Depth || dk == FormatKind::Depth || dk == FormatKind::Dxt) return K_D3DERR_INVALIDCALL;
    // The destination is a render target or a plain surface of its own.
    if (!(d->usage & K_D3DUSAGE_RENDERTARGET) && d->container) return K_D3DERR_INVALIDCALL;
    K_RECT sr = sourceRect ? *sourceRect : K_RECT{0, 0, s->image.width, s->image.height};
    K_RECT dr = destRect ? *destRect : K_RECT{0, 0, d->image.width, d->image.height};
    if (!RectInside(sr, s->image.width, s->image.height) || !RectInside(dr, d->image.width, d->image.height))
        return K_D3DERR_INVALIDCALL;
    // Within one surface the rectangles must not overlap, since pixels are written while others
    // are still being read. They may touch: columns 0 to 10 and 10 to 20 pass, because the right
    // edge is exclusive.
    if (s == d && sr.left < dr.right && dr.left < sr.right && sr.top < dr.bottom && dr.top < sr.bottom)
        return K_D3DERR_INVALIDCALL;
    int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
    int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    int pitchPixels;
    uint32_t orMask;
    const uint32_t* texels = s->image.Argb(&pitchPixels, &orMask);
    if (texels == nullptr) return K_E_OUTOFMEMORY;
    auto at = [&](int x, int y) { return texels[static_cast<size_t>(y) * pitchPixels + x] | orMask; };
    // Anisotropic filtering is treated as linear. Other values, such as none or point, take the
    // nearest texel.
    bool linear = filter == K_D3DTEXF_LINEAR || filter == K_D3DTEXF_ANISOTROPIC;
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            uint32_t c;
            if (!linear) {
                // Picks the texel under the centre of the destination pixel, which is (x + 0.5) *
                // sw / dw in whole numbers. Going from 4 columns to 2 reads columns 4 / 4 = 1 and
                // 12 / 4 = 3.
                int sx = sr.left + static_cast<int>(((2 * x + 1) * static_cast<int64_t>(sw)) / (2 * dw));
                int sy = sr.top + static_cast<int>(((2 * y + 1) * static_cast<int64_t>(sh)) / (2 * dh));
                c = at(sx, sy);
            } else {
                // Centre-aligned bilinear with 8-bit weights, clamped to the source rectangle.
                float fx = (x + 0.5f) * sw / dw - 0.5f, fy = (y + 0.5f) * sh / dh - 0.5f;
                // floor is needed because fx can be negative, where a cast would round towards
                // zero. From 2 columns to 4, x = 0 gives fx = -0.25, x0 = -1 and wx = 192; both
                // neighbours then clamp to column 0, so the edge keeps its colour.
                int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
                int wx = static_cast<int>((fx - x0) * 256.0f), wy = static_cast<int>((fy - y0) * 256.0f);
                int xa = sr.left + std::clamp(x0, 0, sw - 1), xb = sr.left + std::clamp(x0 + 1, 0, sw - 1);
                int ya = sr.top + std::clamp(y0, 0, sh - 1), yb = sr.top + std::clamp(y0 + 1, 0, sh - 1);
                uint32_t c00 = at(xa, ya), c10 = at(xb, ya), c01 = at(xa, yb), c11 = at(xb, yb);
                c = 0;
                // Blends the four 8-bit channels in turn. The weights add up to 256 in each
                // direction, so the sum is scaled by 65536, and 32768 makes the shift round to
                // nearest. Values 100 and 200 with wx = 64 give 100 * 192 + 200 * 64 = 32000 per
                // row, which ends up as 125 when both rows agree.
                for (int sh8 = 0; sh8 < 32; sh8 += 8) {
                    int top =
                        static_cast<int>((c00 >> sh8) & 0xFF) * (256 - wx) + static_cast<int>((c10 >> sh8) & 0xFF) * wx;
                    int bot =
                        static_cast<int>((c01 >> sh8) & 0xFF) * (256 - wx) + static_cast<int>((c11 >> sh8) & 0xFF) * wx;
                    uint32_t v = static_cast<uint32_t>((top * (256 - wy) + bot * wy + 32768) >> 16);
                    c |= v << sh8;
                }
            }
            d->image.WriteArgb(dr.left + x, dr.top + y, c);
        }
    }
    d->image.Touch();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) {
    SurfaceImpl* s = AsSurface(surface);
    if (!s || s->locked || s->pool != K_D3DPOOL_DEFAULT) return K_D3DERR_INVALIDCALL;
    FormatKind k = s->image.info->kind;
    // The test names the two accepted kinds, so compressed and depth surfaces are refused along
    // with other kinds.
    if (k != FormatKind::Masks && k != FormatKind::Luminance) return K_D3DERR_INVALIDCALL;
    K_RECT r = rect ? *rect : K_RECT{0, 0, s->image.width, s->image.height};
    if (!RectInside(r, s->image.width, s->image.height)) return K_D3DERR_INVALIDCALL;
    for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) s->image.WriteArgb(x, y, color);
    s->image.Touch();
    return K_D3D_OK;
}

// ---------------------------------------------------------------- binding
K_HRESULT DeviceImpl::SetRenderTarget(uint32_t index, K_IDirect3DSurface9* target) {
    SurfaceImpl* s = AsSurface(target);
    // There is one render target, and it cannot be set to null, so once Init has succeeded a
    // target stays bound until the device is destroyed.
    if (index != 0 || !s || !(s->usage & K_D3DUSAGE_RENDERTARGET)) return K_D3DERR_INVALIDCALL;
    Assign(renderTarget, s);
    // As in Direct3D 9, a new target resets viewport and scissor to its full size. Callers that
    // want smaller ones have to set them after this call.
    viewport = {0, 0, static_cast<uint32_t>(s->image.width), static_cast<uint32_t>(s->image.height), 0.0f, 1.0f};
    scissor = {0, 0, s->image.width, s->image.height};
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetRenderTarget(uint32_t index, K_IDirect3DSurface9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // A wrong index is a bad call, while an empty slot 0 is reported as not found.
    if (index != 0 || !renderTarget) return index != 0 ? K_D3DERR_INVALIDCALL : K_D3DERR_NOTFOUND;
    *out = renderTarget;
    renderTarget->AddRef();
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetDepthStencilSurface(K_IDirect3DSurface9* surface) {
    SurfaceImpl* s = AsSurface(surface);
    // Null is accepted and unbinds the depth surface; ClearArea then refuses the depth and stencil
    // flags.
    if (s && !(s->usage & K_D3DUSAGE_DEPTHSTENCIL)) return K_D3DERR_INVALIDCALL;
    Assign(depthStencil, s);
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetDepthStencilSurface(K_IDirect3DSurface9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = depthStencil;
    if (!depthStencil) return K_D3DERR_NOTFOUND;
    depthStencil->AddRef();
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::BeginScene() {
    // The flag enforces pairing: a second BeginScene without an EndScene fails and leaves the
    // first scene open.
    if (inScene) return K_D3DERR_INVALIDCALL;
    inScene = true;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::EndScene() {
    if (!inScene) return K_D3DERR_INVALIDCALL;
    inScene = false;
    return K_D3D_OK;
}

// Checks a Clear call and computes the viewport, cut down by the scissor rectangle when that test
// is on. The caller's rectangles are left for Clear to apply. The area can come out empty or
// inverted when the scissor lies outside the viewport, and the fill in Clear drops such an area.
bool DeviceImpl::ClearArea(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_RECT* area) const {
    if (count > 0 && !rects) return false;
    if ((flags & (K_D3DCLEAR_ZBUFFER | K_D3DCLEAR_STENCIL)) && !depthStencil) return false;
    // The test above has already returned if no depth surface is bound, so the pointer can be used
    // here.
    if ((flags & K_D3DCLEAR_STENCIL) && depthStencil->image.format != K_D3DFMT_D24S8) return false;
    if (!renderTarget) return false;
    int x0 = static_cast<int>(viewport.X), y0 = static_cast<int>(viewport.Y);
    int x1 = x0 + static_cast<int>(viewport.Width), y1 = y0 + static_cast<int>(viewport.Height);
    if (rs[K_D3DRS_SCISSORTESTENABLE]) {
        x0 = std::max(x0, static_cast<int>(scissor.left));
        y0 = std::max(y0, static_cast<int>(scissor.top));
        x1 = std::min(x1, static_cast<int>(scissor.right));
        y1 = std::min(y1, static_cast<int>(scissor.bottom));
    }
    *area = {x0, y0, x1, y1};
    return true;
}

K_HRESULT DeviceImpl::Clear(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_D3DCOLOR color, float z,
                            uint32_t) {
    K_RECT area;
    if (!ClearArea(count, rects, flags, &area)) return K_D3DERR_INVALIDCALL;
    Image& rt = renderTarget->image;
    const int x0 = area.left, y0 = area.top, x1 = area.right, y1 = area.bottom;
    // Depth is kept as floats from 0 to 1, so a z of 1.5 is stored as 1.
    float zc = std::clamp(z, 0.0f, 1.0f);
    uint8_t encoded[4];
    // The colour is converted to the target's format once, and the same bytes are then repeated
    // over the area.
    EncodePixel(rt.info, encoded, color);
    int bpp = rt.info->bytesPerPixel;
    // Clips a rectangle to the area and the target before filling it. With an area starting at 0,
    // a rectangle from -5 to 20 becomes 0 to 20. One that ends up empty returns before a row is
    // touched.
    auto fill = [&](int ax, int ay, int bx, int by) {
        ax = std::max(ax, x0);
        ay = std::max(ay, y0);
        bx = std::min({bx, x1, rt.width});
        by = std::min({by, y1, rt.height});
        if (ax >= bx || ay >= by) return;
        if (flags & K_D3DCLEAR_TARGET) {
            for (int y = ay; y < by; ++y) {
                uint8_t* row = rt.Row(y) + ax * bpp;
                // Four-byte pixels are filled as whole words. Other sizes copy their encoded
                // bytes, with row moving on by bpp for each pixel.
                if (bpp == 4) {
                    uint32_t v;
                    std::memcpy(&v, encoded, 4);
                    uint32_t* p = reinterpret_cast<uint32_t*>(row);
                    std::fill(p, p + (bx - ax), v);
                } else {
                    for (int x = ax; x < bx; ++x, row += bpp) std::memcpy(row, encoded, static_cast<size_t>(bpp));
                }
            }
        }
        if (flags & K_D3DCLEAR_ZBUFFER) {
            Image& ds = depthStencil->image;
            // The depth surface may be smaller than the render target, so the depth fill is cut to
            // its size as well.
            int ex = std::min(bx, ds.width), ey = std::min(by, ds.height);
            for (int y = ay; y < ey; ++y) {
                float* row = reinterpret_cast<float*>(ds.Row(y));
                for (int x = ax; x < ex; ++x) row[x] = zc;
            }
        }
    };
    if (count == 0) {
        // The whole viewport, band by band on the drawing threads.
        auto rows = [&](int first, int end) { fill(x0, first, x1, end); };
        // Bands do not share rows, so the threads write to separate memory. The row range is
        // limited to the target before it is divided up.
        ForRowBands(PipelineWorkers(pipeline), std::max(y0, 0), std::min(y1, rt.height), rows);
    } else {
        // The rectangles are filled in turn on the calling thread. Where they overlap, the same
        // value is simply written again.
        for (uint32_t i = 0; i < count; ++i) fill(rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2);
    }
    if (flags & K_D3DCLEAR_TARGET) rt.Touch();
    return K_D3D_OK;
}

// ---------------------------------------------------------------- state
K_HRESULT DeviceImpl::SetTransform(uint32_t state, const K_D3DMATRIX* m) {
    if (!m) return K_D3DERR_INVALIDCALL;
    // K_D3DTS_WORLD is 256, so the range accepted last runs from 257 to 511. Setting one of those
    // succeeds without storing anything, and GetTransform answers with the identity for it.
    if (state == K_D3DTS_WORLD) world = *m;
    else if (state == K_D3DTS_VIEW) view = *m;
    else if (state == K_D3DTS_PROJECTION) projection = *m;
    else if (state >= K_D3DTS_TEXTURE0 && state <= K_D3DTS_TEXTURE7) textureMatrix[state - K_D3DTS_TEXTURE0] = *m;
    else if (state > K_D3DTS_WORLD && state < 512) {
        // Further world matrices serve vertex blending, which is not offered.
    } else return K_D3DERR_INVALIDCALL;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::GetTransform(uint32_t state, K_D3DMATRIX* m) {
    if (!m) return K_D3DERR_INVALIDCALL;
    if (state == K_D3DTS_WORLD) *m = world;
    else if (state == K_D3DTS_VIEW) *m = view;
    else if (state == K_D3DTS_PROJECTION) *m = projection;
    else if (state >= K_D3DTS_TEXTURE0 && state <= K_D3DTS_TEXTURE7) *m = textureMatrix[state - K_D3DTS_TEXTURE0];
    else if (state > K_D3DTS_WORLD && state < 512) *m = Identity();
    else return K_D3DERR_INVALIDCALL;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::MultiplyTransform(uint32_t state, const K_D3DMATRIX* m) {
    K_D3DMATRIX cur;
    if (!m || K_FAILED(GetTransform(state, &cur))) return K_D3DERR_INVALIDCALL;
    // Computes m times the current matrix, so with Direct3D's row vectors m acts first: when m
    // doubles and the current matrix moves by 5, x = 1 goes to 2 and then to 7. The sums need r to
    // start at zero, and the device's matrix changes only in SetTransform.
    K_D3DMATRIX r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) r.m[i][j] += m->m[i][k] * cur.m[k][j];
    return SetTransform(state, &r);
}

K_HRESULT DeviceImpl::SetViewport(const K_D3DVIEWPORT9* vp) {
    if (!vp || !renderTarget) return K_D3DERR_INVALIDCALL;
    const Image& rt = renderTarget->image;
    // The viewport has to lie inside the current render target, so the target must be bound first.
    // The sums are 64-bit because X and Width are 32-bit and unsigned: 0xFFFFFFFF + 2 would wrap
    // to 1 and pass.
    if (vp->Width == 0 || vp->Height == 0 ||
        static_cast<uint64_t>(vp->X) + vp->Width > static_cast<uint64_t>(rt.width) ||
        static_cast<uint64_t>(vp->Y) + vp->Height > static_cast<uint64_t>(rt.height))
        return K_D3DERR_INVALIDCALL;
    // Written as a negated condition so that a NaN depth, for which the comparisons are false, is
    // refused too.
    if (!(vp->MinZ >= 0.0f && vp->MaxZ <= 1.0f && vp->MinZ <= vp->MaxZ)) return K_D3DERR_INVALIDCALL;
    viewport = *vp;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetViewport(K_D3DVIEWPORT9* vp) {
    if (!vp) return K_D3DERR_INVALIDCALL;
    *vp = viewport;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetMaterial(const K_D3DMATERIAL9* m) {
    if (!m) return K_D3DERR_INVALIDCALL;
    material = *m;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetMaterial(K_D3DMATERIAL9* m) {
    if (!m) return K_D3DERR_INVALIDCALL;
    *m = material;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetLight(uint32_t index, const K_D3DLIGHT9* light) {
    // The lists grow to index + 1 entries, so the limit of 4096 keeps a large index from claiming
    // a lot of memory.
    if (!light || index >= 4096) return K_D3DERR_INVALIDCALL;
    if (light->Type < K_D3DLIGHT_POINT || light->Type > K_D3DLIGHT_DIRECTIONAL) return K_D3DERR_INVALIDCALL;
    if (light->Type != K_D3DLIGHT_DIRECTIONAL && light->Range < 0.0f) return K_D3DERR_INVALIDCALL;
    // With 2 lights known, setting light 7 grows both lists to 8 and clears the marks of 2 to 7,
    // so the gaps stay unknown to GetLight. If either resize fails, both lists go back to the old
    // length so that they stay equally long.
    if (index >= lights.size()) {
        const size_t known = lights.size();
        if (!lights.Resize(index + 1) || !lightSet.Resize(index + 1)) {
            lights.Resize(known);
            lightSet.Resize(known);
            return K_E_OUTOFMEMORY;
        }
        std::memset(lightSet.data() + known, 0, index + 1 - known);
    }
    // Redefining a light keeps its on or off state. One that is set for the first time starts off,
    // and its old entry is not consulted.
    bool enabled = lightSet[index] ? lights[index].enabled : false;
    lights[index].light = *light;
    lights[index].enabled = enabled;
    lightSet[index] = 1;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetLight(uint32_t index, K_D3DLIGHT9* light) {
    if (!light || index >= lights.size() || !lightSet[index]) return K_D3DERR_INVALIDCALL;
    *light = lights[index].light;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::LightEnable(uint32_t index, K_BOOL enable) {
    if (index >= 4096) return K_D3DERR_INVALIDCALL;
    // Disabling an unknown light takes this path as well: it becomes known, holds the default
    // light and is switched off. SetLight does the growing, so its failure is passed on before
    // lights is indexed.
    if (index >= lights.size() || !lightSet[index]) {
        // Enabling a light never set gives Direct3D's default white directional light.
        K_D3DLIGHT9 def{};
        def.Type = K_D3DLIGHT_DIRECTIONAL;
        def.Diffuse = {1, 1, 1, 0};
        def.Direction = {0, 0, 1};
        K_HRESULT hr = SetLight(index, &def);
        if (hr != K_D3D_OK) return hr;
    }
    lights[index].enabled = enable != 0;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetLightEnable(uint32_t index, K_BOOL* enable) {
    if (!enable || index >= lights.size() || !lightSet[index]) return K_D3DERR_INVALIDCALL;
    *enable = lights[index].enabled ? 1 : 0;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetRenderState(uint32_t state, uint32_t value) {
    if (state >= K_D3DRS_COUNT) return K_D3DERR_INVALIDCALL;
    // The value is kept as given. States of float type arrive as bit patterns, in the form
    // FloatBits makes.
    rs[state] = value;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetRenderState(uint32_t state, uint32_t* value) {
    if (state >= K_D3DRS_COUNT || !value) return K_D3DERR_INVALIDCALL;
    *value = rs[state];
    return K_D3D_OK;
}

namespace {
// Samplers 256..260 (displacement and vertex texture samplers) are accepted and ignored.
bool IgnoredSampler(uint32_t s) { return s >= 256 && s <= 260; }
}  // namespace

K_HRESULT DeviceImpl::GetTexture(uint32_t stage, K_IDirect3DBaseTexture9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // Reads as an empty stage, because SetTexture drops what is bound there; the output is already
    // null.
    if (IgnoredSampler(stage)) return K_D3D_OK;
    if (stage >= 16) return K_D3DERR_INVALIDCALL;
    *out = textures[stage];
    if (*out) (*out)->AddRef();
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetTexture(uint32_t stage, K_IDirect3DBaseTexture9* texture) {
    if (IgnoredSampler(stage)) return K_D3D_OK;
    if (stage >= 16) return K_D3DERR_INVALIDCALL;
    // The slot holds its own reference, so an application may release a texture while it is still
    // bound.
    Assign(textures[stage], texture);
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetTextureStageState(uint32_t stage, uint32_t type, uint32_t* value) {
    // There are 8 texture stages but 16 texture and sampler slots, so the limit here differs from
    // the one in SetTexture and SetSamplerState.
    if (stage >= 8 || type >= K_D3DTSS_COUNT || !value) return K_D3DERR_INVALIDCALL;
    *value = tss[stage][type];
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetTextureStageState(uint32_t stage, uint32_t type, uint32_t value) {
    if (stage >= 8 || type >= K_D3DTSS_COUNT) return K_D3DERR_INVALIDCALL;
    tss[stage][type] = value;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetSamplerState(uint32_t sampler, uint32_t type, uint32_t* value) {
    // type is tested before the sampler number, so a bad type fails for the ignored samplers too.
    if (!value || type >= K_D3DSAMP_COUNT) return K_D3DERR_INVALIDCALL;
    if (IgnoredSampler(sampler)) {
        *value = 0;
        return K_D3D_OK;
    }
    if (sampler >= 16) return K_D3DERR_INVALIDCALL;
    *value = samp[sampler][type];
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetSamplerState(uint32_t sampler, uint32_t type, uint32_t value) {
    if (type >= K_D3DSAMP_COUNT) return K_D3DERR_INVALIDCALL;
    if (IgnoredSampler(sampler)) return K_D3D_OK;
    if (sampler >= 16) return K_D3DERR_INVALIDCALL;
    samp[sampler][type] = value;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetScissorRect(const K_RECT* rect) {
    if (!rect) return K_D3DERR_INVALIDCALL;
    // Stored without regard to the render target. ClearArea intersects it with the viewport when
    // the scissor test is on, and SetRenderTarget overwrites it.
    scissor = *rect;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetScissorRect(K_RECT* rect) {
    if (!rect) return K_D3DERR_INVALIDCALL;
    *rect = scissor;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetVertexDeclaration(K_IDirect3DVertexDeclaration9* decl) {
    // A declaration and an FVF code are two ways to describe the same vertices, so setting one
    // clears the other: this call zeroes fvf, and SetFVF with a non-zero code drops the
    // declaration.
    Assign(declaration, static_cast<VertexDeclarationImpl*>(decl));
    fvf = 0;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetVertexDeclaration(K_IDirect3DVertexDeclaration9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = declaration;
    if (declaration) declaration->AddRef();
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetFVF(uint32_t value) {
    VertexLayout l;
    // The code is parsed here just to see whether it is supported, and the layout is thrown away.
    // A code of 0 clears fvf but leaves a bound declaration in place.
    if (value && !LayoutFromFvf(value, &l)) return K_D3DERR_INVALIDCALL;
    fvf = value;
    if (value) Assign(declaration, static_cast<VertexDeclarationImpl*>(nullptr));
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetFVF(uint32_t* out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = fvf;
    return K_D3D_OK;
}

K_HRESULT DeviceImpl::SetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9* buffer, uint32_t offset,
                                      uint32_t stride) {
    if (stream >= 16) return K_D3DERR_INVALIDCALL;
    // A null buffer unbinds the stream. The draw calls skip a stream with no buffer or with a
    // stride of 0, by which they would otherwise divide.
    Assign(streams[stream].buffer, static_cast<VertexBufferImpl*>(buffer));
    streams[stream].offset = offset;
    streams[stream].stride = stride;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9** buffer, uint32_t* offset,
                                      uint32_t* stride) {
    if (stream >= 16 || !buffer || !offset || !stride) return K_D3DERR_INVALIDCALL;
    *buffer = streams[stream].buffer;
    if (*buffer) (*buffer)->AddRef();
    *offset = streams[stream].offset;
    *stride = streams[stream].stride;
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::SetIndices(K_IDirect3DIndexBuffer9* indices) {
    Assign(indexBuffer, static_cast<IndexBufferImpl*>(indices));
    return K_D3D_OK;
}
K_HRESULT DeviceImpl::GetIndices(K_IDirect3DIndexBuffer9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = indexBuffer;
    if (indexBuffer) indexBuffer->AddRef();
    return K_D3D_OK;
}

// ---------------------------------------------------------------- drawing entries
uint32_t VertexCount(uint32_t type, uint32_t prims) {
    // Strips and fans share vertices: 4 triangles take 12 vertices as a list but 6 as a strip. An
    // unknown type gives 0 and a known one at least 1 for a single primitive, so the draw calls
    // use VertexCount(type, 1) == 0 as their type check.
    switch (type) {
    case K_D3DPT_POINTLIST: return prims;
    case K_D3DPT_LINELIST: return prims * 2;
    case K_D3DPT_LINESTRIP: return prims + 1;
    case K_D3DPT_TRIANGLELIST: return prims * 3;
    case K_D3DPT_TRIANGLESTRIP:
    case K_D3DPT_TRIANGLEFAN: return prims + 2;
    default: return 0;
    }
}

K_HRESULT DeviceImpl::DrawPrimitive(uint32_t type, uint32_t startVertex, uint32_t count) {
    // The bound of 0xFFFFF primitives means at most 3,145,725 vertices, so VertexCount stays far
    // from overflowing 32 bits.
    if (VertexCount(type, 1) == 0 || count > 0xFFFFF) return K_D3DERR_INVALIDCALL;
    StreamView v;
    for (int i = 0; i < 16; ++i)
        if (streams[i].buffer && streams[i].stride) {
            const auto& b = streams[i].buffer->data;
            // An offset equal to the size passes and leaves no vertices. A larger one would make
            // the unsigned subtraction below wrap to a huge count.
            if (streams[i].offset > b.size()) return K_D3DERR_INVALIDCALL;
            v.base[i] = b.data() + streams[i].offset;
            v.stride[i] = streams[i].stride;
            // Counts whole vertices: 100 bytes with offset 0 and stride 32 give 3, and the 4 bytes
            // left over do not count.
            v.count[i] = (b.size() - streams[i].offset) / streams[i].stride;
        }
    // The sum is 64-bit so that a large startVertex cannot wrap. The test of count lets an empty
    // draw through, since a strip of 0 triangles would still ask for 2 vertices.
    if (static_cast<uint64_t>(startVertex) + VertexCount(type, count) > v.count[0] && count)
        return K_D3DERR_INVALIDCALL;
    return DrawCommon(type, count, v, nullptr, false, 0, startVertex);
}

K_HRESULT DeviceImpl::DrawIndexedPrimitive(uint32_t type, int32_t baseVertex, uint32_t, uint32_t, uint32_t startIndex,
                                           uint32_t count) {
    if (VertexCount(type, 1) == 0 || count > 0xFFFFF || !indexBuffer) return K_D3DERR_INVALIDCALL;
    uint32_t isize = indexBuffer->format == K_D3DFMT_INDEX32 ? 4 : 2;
    // The index range is checked in bytes: startIndex 6 and a list of 2 triangles with 16-bit
    // indices need (6 + 6) * 2 = 24. The index values are not read here; the stream counts travel
    // to DrawCommon in v. The pointer passed on already includes startIndex.
    uint64_t need = (static_cast<uint64_t>(startIndex) + VertexCount(type, count)) * isize;
    if (need > indexBuffer->data.size()) return K_D3DERR_INVALIDCALL;
    StreamView v;
    for (int i = 0; i < 16; ++i)
        if (streams[i].buffer && streams[i].stride) {
            const auto& b = streams[i].buffer->data;
            if (streams[i].offset > b.size()) return K_D3DERR_INVALIDCALL;
            v.base[i] = b.data() + streams[i].offset;
            v.stride[i] = streams[i].stride;
            v.count[i] = (b.size() - streams[i].offset) / streams[i].stride;
        }
    return DrawCommon(type, count, v, indexBuffer->data.data() + static_cast<size_t>(startIndex) * isize, isize == 4,
                      baseVertex, 0);
}

K_HRESULT DeviceImpl::DrawPrimitiveUP(uint32_t type, uint32_t count, const void* data, uint32_t stride) {
    if (VertexCount(type, 1) == 0 || !data || stride == 0 || count > 0xFFFFF) return K_D3DERR_INVALIDCALL;
    // The user pointer replaces stream 0, which is unbound afterwards.
    SetStreamSource(0, nullptr, 0, 0);
    StreamView v;
    v.base[0] = static_cast<const uint8_t*>(data);
    v.stride[0] = stride;
    // The caller's memory has no length to check against, so the count is set to what the
    // primitives need.
    v.count[0] = VertexCount(type, count);
    return DrawCommon(type, count, v, nullptr, false, 0, 0);
}

K_HRESULT DeviceImpl::DrawIndexedPrimitiveUP(uint32_t type, uint32_t minIndex, uint32_t numVertices, uint32_t count,
                                             const void* indexData, K_D3DFORMAT indexFormat, const void* vertexData,
                                             uint32_t stride) {
    if (VertexCount(type, 1) == 0 || !indexData || !vertexData || stride == 0 || count > 0xFFFFF)
        return K_D3DERR_INVALIDCALL;
    if (indexFormat != K_D3DFMT_INDEX16 && indexFormat != K_D3DFMT_INDEX32) return K_D3DERR_INVALIDCALL;
    // As in DrawPrimitiveUP, the caller's data takes the place of the bindings, here stream 0 and
    // the index buffer, and both are empty afterwards. This follows the argument checks, so a call
    // refused by them leaves the bindings alone.
    SetStreamSource(0, nullptr, 0, 0);
    SetIndices(nullptr);
    StreamView v;
    v.base[0] = static_cast<const uint8_t*>(vertexData);
    v.stride[0] = stride;
    // vertexData points at vertex 0, not at minIndex: with minIndex 10 and numVertices 4 the count
    // is 14, which covers indices 0 to 13. The 64-bit sum cannot wrap.
    v.count[0] = static_cast<uint64_t>(minIndex) + numVertices;
    return DrawCommon(type, count, v, indexData, indexFormat == K_D3DFMT_INDEX32, 0, 0);
}

// ---------------------------------------------------------------- swap chain
SwapChainImpl::SwapChainImpl(DeviceImpl* d) : device(d) { ++g_liveObjects; }
// The device pointer is not counted, as the device already holds a reference on the chain and the
// two would keep each other alive. The back buffers are counted, and the references Init handed
// over end here.
SwapChainImpl::~SwapChainImpl() {
    for (SurfaceImpl* s : backBuffers) s->Release();
    --g_liveObjects;
}
K_HRESULT SwapChainImpl::Present(const K_RECT* src, const K_RECT* dst, K_HWND window, const void*, uint32_t flags) {
    // device is null once the device has been destroyed while the application still held this
    // chain.
    if (!device) return K_D3DERR_INVALIDCALL;
    return device->PresentFrame(src, dst, window, flags);
}
K_HRESULT SwapChainImpl::GetFrontBufferData(K_IDirect3DSurface9* dest) {
    if (!device) return K_D3DERR_INVALIDCALL;
    return device->GetFrontBufferData(0, dest);
}
K_HRESULT SwapChainImpl::GetBackBuffer(uint32_t index, uint32_t type, K_IDirect3DSurface9** out) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    if (index >= backBuffers.size() || type != K_D3DBACKBUFFER_TYPE_MONO) return K_D3DERR_INVALIDCALL;
    *out = backBuffers[index];
    backBuffers[index]->AddRef();
    return K_D3D_OK;
}
K_HRESULT SwapChainImpl::GetRasterStatus(K_D3DRASTER_STATUS* status) {
    if (!status) return K_D3DERR_INVALIDCALL;
    // A refresh clock at the desktop rate; the last twentieth of each period is the blank.
    int64_t periodNs = 1000000000LL / RefreshRateHz();
    int64_t ns = MonotonicNs();
    int64_t phase = ns % periodNs;
    int64_t active = periodNs - periodNs / 20;
    // A chain that has outlived its device has no height to go by, so 480 lines are assumed.
    uint32_t lines = device ? device->params.BackBufferHeight : 480;
    status->InVBlank = phase >= active ? 1 : 0;
    status->ScanLine = phase >= active ? 0 : static_cast<uint32_t>((phase * lines) / active);
    return K_D3D_OK;
}
K_HRESULT SwapChainImpl::GetDisplayMode(K_D3DDISPLAYMODE* mode) {
    if (!mode) return K_D3DERR_INVALIDCALL;
    AdapterSettings s = GetSettings();
    // A full-screen device reports its own mode; a windowed one, or a chain without a device,
    // reports the desktop mode from the settings. A refresh rate left at 0 in the parameters is
    // reported as 60.
    if (device && !device->params.Windowed) {
        *mode = {device->params.BackBufferWidth, device->params.BackBufferHeight,
                 device->params.FullScreen_RefreshRateInHz ? device->params.FullScreen_RefreshRateInHz : 60,
                 device->params.BackBufferFormat};
    } else {
        *mode = s.desktop;
    }
    return K_D3D_OK;
}
K_HRESULT SwapChainImpl::GetPresentParameters(K_D3DPRESENT_PARAMETERS* p) {
    // Hands out the parameters as Init completed them, so a windowed size passed as zeros comes
    // back as 640 x 480. K_ReadFrontBuffer sizes its copy from this.
    if (!p || !device) return K_D3DERR_INVALIDCALL;
    *p = device->params;
    return K_D3D_OK;
}

}  // namespace kd3d
