// The Direct3D 9 object, the entry points, the DirectDraw 7 object, the
// adapter's settings, presentation hook and test controls.
#include <time.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>

#include "platform/d3d9/soft_internal.h"

// Presents a software adapter through the Direct3D 9 and DirectDraw 7 interfaces. The adapter
// settings decide what the queries, the caps and device creation answer, and the test controls at
// the end rewrite those settings, so a change shows in the next query. The settings, the device
// serial counter, the present hook and the last presented frame are shared by all threads under
// one mutex; queries work on a copy or hold the lock for a single lookup. The entry points check
// the SDK version, hand out a Direct3DImpl, and its two create calls meet in MakeDevice.
// Registration makes the entry points reachable by module and name, and the DirectDraw object by
// class id.
const K_GUID K_CLSID_DirectDraw7 = {0x3C305196, 0x50DB, 0x11D3, {0x9C, 0xFE, 0x00, 0xC0, 0x4F, 0xD9, 0x30, 0xC5}};
const K_GUID K_IID_IDirectDraw7 = {0x15E65EC0, 0x3B9C, 0x11D2, {0xB9, 0x2F, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B}};

namespace kd3d {

namespace {

// Guards the variables below it. It is not recursive, so a function holding it must not call
// GetSettings, FormatAllowed, RefreshRateHz or another function that locks it again.
std::mutex g_mutex;
AdapterSettings g_settings;
bool g_settingsReady = false;
// Starts at 1, so the default lostBeforeSerial of 0 lies below any serial handed out.
uint64_t g_nextSerial = 1;
K_PresentHook g_hook = nullptr;
Buffer<uint32_t> g_lastFrame;
// Both are 0 while there is no last frame; they change together with g_lastFrame under the lock.
int g_lastWidth = 0, g_lastHeight = 0;

// Writes the full set of defaults. It also runs on settings already in use, from ResetControls,
// which is why the lists are cleared before they are filled.
void DefaultSettings(AdapterSettings* s) {
    s->desktop = {1920, 1080, 60, K_D3DFMT_X8R8G8B8};
    s->modes.Clear();
    static const uint32_t kSizes[][2] = {{640, 480},   {800, 600},  {1024, 768}, {1280, 720},
                                         {1280, 1024}, {1600, 900}, {1920, 1080}};
    // Seven sizes in two formats make 14 modes, grouped by format: entries 0 to 6 are X8R8G8B8 and
    // 7 to 13 are R5G6B5. EnumAdapterModes reports the modes of a format in this order.
    for (K_D3DFORMAT f : {K_D3DFMT_X8R8G8B8, K_D3DFMT_R5G6B5})
        for (const auto& sz : kSizes) s->modes.Push({sz[0], sz[1], 60, f});
    // The list names what is refused, so an empty list allows all formats as far as FormatAllowed
    // is concerned.
    s->unsupported.Clear();
    s->maxTextureWidth = 4096;
    s->maxTextureHeight = 4096;
    s->squareOnly = false;
    s->blendOpCap = true;
    s->tssArgTempCap = true;
    s->createDeviceFails = false;
    s->lostBeforeSerial = 0;
    s->shadersAccepted = false;
}

// Fills in the defaults on first use. It takes no lock itself: the caller must hold g_mutex for as
// long as it uses the reference.
AdapterSettings& Settings() {
    if (!g_settingsReady) {
        DefaultSettings(&g_settings);
        g_settingsReady = true;
    }
    return g_settings;
}

}  // namespace

// Returns a copy, so a caller can walk the mode list or read several fields as one consistent
// state while a test control changes the settings.
AdapterSettings GetSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Settings();
}

// Tells only whether the format has been switched off. A format the device does not know passes
// too, so callers pair this with FindFormat or one of the Is...Format checks.
bool FormatAllowed(K_D3DFORMAT format) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto& u = Settings().unsupported;
    return std::find(u.begin(), u.end(), format) == u.end();
}

// Nanoseconds on the clock that SleepToNextRefresh sleeps on; wall-clock changes do not make it
// jump.
int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t NextDeviceSerial() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_nextSerial++;
}

// A desktop rate of 0 is read as 60, so the result can be used as a divisor, as SleepToNextRefresh
// does.
uint32_t RefreshRateHz() {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint32_t hz = Settings().desktop.RefreshRate;
    return hz ? hz : 60;
}

// Keeps the frame K_D3D9ReadFrontBuffer returns when it is asked without a device. Pixels and size
// are replaced under one lock, so a reader cannot pair one frame with the size of another.
void StoreLastFrame(const Buffer<uint32_t>& pixels, int width, int height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Without the memory for the copy there is no last frame rather than a
    // stale one of another size.
    bool copied = g_lastFrame.CopyFrom(pixels);
    if (!copied) g_lastFrame.Clear();
    g_lastWidth = copied ? width : 0;
    g_lastHeight = copied ? height : 0;
}

// The hook pointer is copied under the lock and called after it is released. A hook may therefore
// call K_SetPresentHook or read the last frame without deadlocking on g_mutex.
void CallPresentHook(K_HWND window, const uint32_t* argb, int width, int height) {
    K_PresentHook hook;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        hook = g_hook;
    }
    if (hook) hook(window, argb, width, height, width);
}

// Builds the caps from fixed values plus the settings a test can change: the two misc caps,
// square-only textures, the texture size limits and shader support.
void FillCaps(K_D3DCAPS9* c) {
    AdapterSettings s = GetSettings();
    // Fields not assigned below must read as 0, whatever the caller's memory held.
    std::memset(c, 0, sizeof(*c));
    c->DeviceType = K_D3DDEVTYPE_HAL;
    c->AdapterOrdinal = 0;
    c->Caps2 = 0;
    c->PresentationIntervals = K_D3DPRESENT_INTERVAL_ONE | K_D3DPRESENT_INTERVAL_IMMEDIATE;
    c->DevCaps = 0;
    c->PrimitiveMiscCaps = K_D3DPMISCCAPS_MASKZ | K_D3DPMISCCAPS_CULLNONE | K_D3DPMISCCAPS_CULLCW |
                           K_D3DPMISCCAPS_CULLCCW | K_D3DPMISCCAPS_COLORWRITEENABLE |
                           (s.tssArgTempCap ? K_D3DPMISCCAPS_TSSARGTEMP : 0) |
                           (s.blendOpCap ? K_D3DPMISCCAPS_BLENDOP : 0);
    c->RasterCaps = K_D3DPRASTERCAPS_ZTEST | K_D3DPRASTERCAPS_MIPMAPLODBIAS | K_D3DPRASTERCAPS_ANISOTROPY |
                    K_D3DPRASTERCAPS_SCISSORTEST | K_D3DPRASTERCAPS_SLOPESCALEDEPTHBIAS | K_D3DPRASTERCAPS_DEPTHBIAS;
    c->ZCmpCaps = 0xFF;
    c->AlphaCmpCaps = 0xFF;
    c->SrcBlendCaps = 0x3FFF;
    c->DestBlendCaps = 0x3FFF;
    c->ShadeCaps = 0x4208;  // Gouraud colour, specular and alpha
    c->TextureCaps = K_D3DPTEXTURECAPS_PERSPECTIVE | K_D3DPTEXTURECAPS_POW2 | K_D3DPTEXTURECAPS_ALPHA |
                     K_D3DPTEXTURECAPS_NONPOW2CONDITIONAL | K_D3DPTEXTURECAPS_PROJECTED | K_D3DPTEXTURECAPS_VOLUMEMAP |
                     K_D3DPTEXTURECAPS_MIPMAP | K_D3DPTEXTURECAPS_MIPVOLUMEMAP |
                     (s.squareOnly ? K_D3DPTEXTURECAPS_SQUAREONLY : 0);
    c->TextureFilterCaps = 0x03030700;
    c->VolumeTextureFilterCaps = 0x03030300;
    c->TextureAddressCaps = 0x3F;
    c->VolumeTextureAddressCaps = 0x3F;
    c->LineCaps = 0x1F;
    c->MaxTextureWidth = s.maxTextureWidth;
    c->MaxTextureHeight = s.maxTextureHeight;
    c->MaxVolumeExtent = 512;
    c->MaxTextureRepeat = 8192;
    // Goes with the SQUAREONLY bit above: when only square textures are reported, the one aspect
    // ratio left is 1:1.
    c->MaxTextureAspectRatio = s.squareOnly ? 1 : 4096;
    c->MaxAnisotropy = 16;
    c->MaxVertexW = 1e10f;
    c->GuardBandLeft = -8192;
    c->GuardBandTop = -8192;
    c->GuardBandRight = 8192;
    c->GuardBandBottom = 8192;
    c->FVFCaps = 8;
    c->TextureOpCaps = 0x03FFFFFF;
    c->MaxTextureBlendStages = 8;
    c->MaxSimultaneousTextures = 8;
    c->VertexProcessingCaps = 0x7B;
    c->MaxActiveLights = 8;
    c->MaxUserClipPlanes = 0;
    c->MaxPointSize = 1.0f;
    c->MaxPrimitiveCount = 0xFFFFF;
    c->MaxVertexIndex = 0xFFFFFF;
    c->MaxStreams = 16;
    c->MaxStreamStride = 255;
    // Without accepted shaders both versions and the constant count are 0, which is how Direct3D 9
    // caps report a device without shader support.
    c->VertexShaderVersion = s.shadersAccepted ? 0xFFFE0200u : 0;
    c->MaxVertexShaderConst = s.shadersAccepted ? 256 : 0;
    c->PixelShaderVersion = s.shadersAccepted ? 0xFFFF0200u : 0;
    c->NumSimultaneousRTs = 1;
    c->StretchRectFilterCaps = 0x03000300;
    c->DeclTypes = 0;
}

// ---------------------------------------------------------------- Direct3D 9
Direct3DImpl::Direct3DImpl(bool e) : ex(e) { ++g_liveObjects; }
// Balances the count taken in the constructor, which LiveObjectCount reports.
Direct3DImpl::~Direct3DImpl() { --g_liveObjects; }

K_HRESULT Direct3DImpl::QueryInterface(const K_GUID& iid, void** object) {
    if (!object) return K_E_INVALIDARG;
    *object = nullptr;
    // The Ex interface is admitted only for an object made by K_Direct3DCreate9Ex. A plain object
    // answers K_E_NOINTERFACE for it, although the same class implements both.
    if (K_IsEqualGUID(iid, K_IID_IUnknown) || K_IsEqualGUID(iid, K_IID_IDirect3D9) ||
        (ex && K_IsEqualGUID(iid, K_IID_IDirect3D9Ex))) {
        *object = static_cast<K_IDirect3D9Ex*>(this);
        // By the COM rule the returned pointer carries its own reference, which the caller has to
        // release.
        AddRef();
        return K_S_OK;
    }
    return K_E_NOINTERFACE;
}

// There is one adapter, number 0; the flags argument is ignored.
K_HRESULT Direct3DImpl::GetAdapterIdentifier(uint32_t adapter, uint32_t, K_D3DADAPTER_IDENTIFIER9* id) {
    if (adapter != 0 || !id) return K_D3DERR_INVALIDCALL;
    std::memset(id, 0, sizeof(*id));
    std::snprintf(id->Driver, sizeof(id->Driver), "krlib_soft_d3d9");
    std::snprintf(id->Description, sizeof(id->Description), "KrLib Software Direct3D 9 Device");
    std::snprintf(id->DeviceName, sizeof(id->DeviceName), "\\\\.\\DISPLAY1");
    // Four 16-bit parts from the top down: 9, 0, 0, 1, so the driver version reads as 9.0.0.1.
    id->DriverVersion = (int64_t(9) << 48) | (int64_t(0) << 32) | 1;
    id->VendorId = 0x4B52;  // "KR"
    id->DeviceId = 0x0009;
    id->DeviceIdentifier = {0x4B6F7D40, 0x6E73, 0x4B72, {0x80, 0x00, 0x53, 0x6F, 0x66, 0x74, 0x00, 0x01}};
    id->WHQLLevel = 0;
    return K_D3D_OK;
}

// Counts the modes of one format, which gives the valid indices for EnumAdapterModes: with the
// defaults 7 for X8R8G8B8, so modes 0 to 6.
uint32_t Direct3DImpl::GetAdapterModeCount(uint32_t adapter, K_D3DFORMAT format) {
    if (adapter != 0) return 0;
    AdapterSettings s = GetSettings();
    uint32_t n = 0;
    for (const auto& m : s.modes)
        if (m.Format == format) ++n;
    return n;
}

// The mode number counts only entries of the asked format. With the default list, mode 2 of R5G6B5
// skips the seven X8R8G8B8 entries, then 640x480 and 800x600, and returns 1024x768.
K_HRESULT Direct3DImpl::EnumAdapterModes(uint32_t adapter, K_D3DFORMAT format, uint32_t mode, K_D3DDISPLAYMODE* out) {
    if (adapter != 0 || !out) return K_D3DERR_INVALIDCALL;
    AdapterSettings s = GetSettings();
    uint32_t n = 0;
    for (const auto& m : s.modes)
        if (m.Format == format) {
            if (n == mode) {
                *out = m;
                return K_D3D_OK;
            }
            ++n;
        }
    // Here n is the number of modes in this format. Above 0 the format exists and the index was
    // too large; 0 means the format has no modes at all.
    return n ? K_D3DERR_INVALIDCALL : K_D3DERR_NOTAVAILABLE;
}

// Reports the desktop mode as it was set, so a refresh rate of 0 stays 0 here, unlike in
// RefreshRateHz.
K_HRESULT Direct3DImpl::GetAdapterDisplayMode(uint32_t adapter, K_D3DDISPLAYMODE* mode) {
    if (adapter != 0 || !mode) return K_D3DERR_INVALIDCALL;
    *mode = GetSettings().desktop;
    return K_D3D_OK;
}

// HAL and REF are the two device types accepted. The windowed flag is ignored, so the answer is
// the same for both.
K_HRESULT Direct3DImpl::CheckDeviceType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                        K_D3DFORMAT backBufferFormat, K_BOOL) {
    if (adapter != 0) return K_D3DERR_INVALIDCALL;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    if (!IsDisplayFormat(adapterFormat) || !FormatAllowed(adapterFormat)) return K_D3DERR_NOTAVAILABLE;
    // An unknown back buffer format is accepted without further checks; any other must be a render
    // target format that is not switched off.
    if (backBufferFormat != K_D3DFMT_UNKNOWN &&
        (!IsRenderTargetFormat(backBufferFormat) || !FormatAllowed(backBufferFormat)))
        return K_D3DERR_NOTAVAILABLE;
    return K_D3D_OK;
}

// Checks adapter, device type and formats first, then lets the usage decide before the resource
// type. The adapter format only has to be a display format here; the unsupported list is applied
// to checkFormat.
K_HRESULT Direct3DImpl::CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                          uint32_t usage, uint32_t resourceType, K_D3DFORMAT checkFormat) {
    if (adapter != 0) return K_D3DERR_INVALIDCALL;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    if (!IsDisplayFormat(adapterFormat)) return K_D3DERR_NOTAVAILABLE;
    if (!FormatAllowed(checkFormat)) return K_D3DERR_NOTAVAILABLE;
    const FormatInfo* info = FindFormat(checkFormat);
    if (!info) return K_D3DERR_NOTAVAILABLE;
    // Depth usage is tested before render target usage and returns either way, so a request with
    // both bits gets the depth answer.
    if (usage & K_D3DUSAGE_DEPTHSTENCIL)
        return (IsDepthFormat(checkFormat) && resourceType == K_D3DRTYPE_SURFACE) ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    if (usage & K_D3DUSAGE_RENDERTARGET) {
        if (resourceType != K_D3DRTYPE_SURFACE && resourceType != K_D3DRTYPE_TEXTURE) return K_D3DERR_NOTAVAILABLE;
        return IsRenderTargetFormat(checkFormat) ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    }
    switch (resourceType) {
    case K_D3DRTYPE_TEXTURE:
    case K_D3DRTYPE_VOLUMETEXTURE: return IsTextureFormat(checkFormat) ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    // A plain surface may hold a texture format or a depth format, with no usage bit needed.
    case K_D3DRTYPE_SURFACE:
        return (IsTextureFormat(checkFormat) || IsDepthFormat(checkFormat)) ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    case K_D3DRTYPE_VERTEXBUFFER: return checkFormat == K_D3DFMT_VERTEXDATA ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    case K_D3DRTYPE_INDEXBUFFER:
        return (checkFormat == K_D3DFMT_INDEX16 || checkFormat == K_D3DFMT_INDEX32) ? K_D3D_OK : K_D3DERR_NOTAVAILABLE;
    default: return K_D3DERR_NOTAVAILABLE;
    }
}

K_HRESULT Direct3DImpl::CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT format, K_BOOL,
                                                   uint32_t type, uint32_t* quality) {
    if (adapter != 0) return K_D3DERR_INVALIDCALL;
    // Cleared before the checks that can refuse, so apart from a wrong adapter number a refusal
    // leaves 0 quality levels; success reports 1.
    if (quality) *quality = 0;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    if (!FindFormat(format) || !FormatAllowed(format)) return K_D3DERR_NOTAVAILABLE;
    // Multisampling is not offered: only "none" passes.
    if (type != K_D3DMULTISAMPLE_NONE) return K_D3DERR_NOTAVAILABLE;
    if (quality) *quality = 1;
    return K_D3D_OK;
}

// The three formats are judged one by one. There are no forbidden pairs: any allowed render target
// format goes with any allowed depth format.
K_HRESULT Direct3DImpl::CheckDepthStencilMatch(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                               K_D3DFORMAT rtFormat, K_D3DFORMAT dsFormat) {
    if (adapter != 0) return K_D3DERR_INVALIDCALL;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    if (!IsDisplayFormat(adapterFormat) || !IsRenderTargetFormat(rtFormat) || !IsDepthFormat(dsFormat))
        return K_D3DERR_NOTAVAILABLE;
    if (!FormatAllowed(rtFormat) || !FormatAllowed(dsFormat)) return K_D3DERR_NOTAVAILABLE;
    return K_D3D_OK;
}

K_HRESULT Direct3DImpl::GetDeviceCaps(uint32_t adapter, uint32_t deviceType, K_D3DCAPS9* caps) {
    if (adapter != 0 || !caps) return K_D3DERR_INVALIDCALL;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    FillCaps(caps);
    // FillCaps writes HAL; a caller asking about REF gets its own type back.
    caps->DeviceType = deviceType;
    return K_D3D_OK;
}

// Returns null instead of throwing when memory runs out; MakeDevice turns that into
// K_E_OUTOFMEMORY.
DeviceImpl* Direct3DImpl::NewDevice(bool exDevice, K_HWND focusWindow, uint32_t behaviorFlags) {
    return new (std::nothrow) DeviceImpl(this, exDevice, focusWindow, behaviorFlags);
}

// Shared by CreateDevice and CreateDeviceEx. On failure *out is null and the caller's presentation
// parameters are left as they were; on success they are overwritten.
K_HRESULT Direct3DImpl::MakeDevice(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                                   K_D3DPRESENT_PARAMETERS* pp, bool exDevice, DeviceImpl** out) {
    *out = nullptr;
    if (adapter != 0 || !pp) return K_D3DERR_INVALIDCALL;
    if (deviceType != K_D3DDEVTYPE_HAL && deviceType != K_D3DDEVTYPE_REF) return K_D3DERR_NOTAVAILABLE;
    // Exactly one vertex processing flag must be set. With none the masked value is 0, and with
    // two it is their combination; neither equals a single flag, so both fail.
    uint32_t vp = behaviorFlags & (K_D3DCREATE_SOFTWARE_VERTEXPROCESSING | K_D3DCREATE_HARDWARE_VERTEXPROCESSING |
                                   K_D3DCREATE_MIXED_VERTEXPROCESSING);
    if (vp != K_D3DCREATE_SOFTWARE_VERTEXPROCESSING && vp != K_D3DCREATE_HARDWARE_VERTEXPROCESSING &&
        vp != K_D3DCREATE_MIXED_VERTEXPROCESSING)
        return K_D3DERR_INVALIDCALL;
    // Comes after the argument checks, so the simulated failure does not hide an invalid call.
    if (GetSettings().createDeviceFails) return K_D3DERR_NOTAVAILABLE;
    DeviceImpl* d = NewDevice(exDevice, focusWindow, behaviorFlags);
    if (!d) return K_E_OUTOFMEMORY;
    K_HRESULT hr = d->Init(*pp);
    if (K_FAILED(hr)) {
        // The device is reference counted, so a failed Init is undone by giving up its reference
        // rather than by delete.
        d->Release();
        return hr;
    }
    // Report back the sizes and format actually used, as Direct3D does.
    *pp = d->params;
    *out = d;
    return K_D3D_OK;
}

// MakeDevice leaves d null on failure, so *device is written on all paths past the null check and
// holds no stale pointer.
K_HRESULT Direct3DImpl::CreateDevice(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                                     K_D3DPRESENT_PARAMETERS* pp, K_IDirect3DDevice9** device) {
    if (!device) return K_D3DERR_INVALIDCALL;
    DeviceImpl* d = nullptr;
    K_HRESULT hr = MakeDevice(adapter, deviceType, focusWindow, behaviorFlags, pp, false, &d);
    *device = d;
    return hr;
}

K_HRESULT Direct3DImpl::CreateDeviceEx(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow,
                                       uint32_t behaviorFlags, K_D3DPRESENT_PARAMETERS* pp,
                                       K_D3DDISPLAYMODEEX* fullScreenMode, K_IDirect3DDevice9Ex** device) {
    if (!device) return K_D3DERR_INVALIDCALL;
    *device = nullptr;
    // MakeDevice checks pp as well, but the next test already reads pp->Windowed.
    if (!pp) return K_D3DERR_INVALIDCALL;
    // A full-screen mode must be given exactly when the device is not windowed: windowed with a
    // mode and full screen without one are both refused.
    if (pp->Windowed ? fullScreenMode != nullptr : fullScreenMode == nullptr) return K_D3DERR_INVALIDCALL;
    DeviceImpl* d = nullptr;
    K_HRESULT hr = MakeDevice(adapter, deviceType, focusWindow, behaviorFlags, pp, true, &d);
    *device = d;
    return hr;
}

// ---------------------------------------------------------------- DirectDraw 7
namespace {

// Sleeps to the next tick of a clock running at the desktop refresh rate.
void SleepToNextRefresh() {
    uint32_t hz = RefreshRateHz();
    int64_t periodNs = 1000000000LL / hz;
    // Ticks are multiples of the period since the clock's zero, so all waiters share them. At 60
    // Hz the period is 16666666 ns; at time 20000000 the quotient is 1 and the wake time is 2 *
    // 16666666 = 33333332. A call made exactly on a tick waits a full period.
    int64_t next = (MonotonicNs() / periodNs + 1) * periodNs;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(next / 1000000000LL);
    ts.tv_nsec = static_cast<long>(next % 1000000000LL);
    // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// A small DirectDraw object whose timing call is WaitForVerticalBlank. Initialize must succeed
// once first; until then the other two methods return K_DDERR_NOTINITIALIZED.
class DirectDrawImpl final : public K_ComObject<DirectDrawImpl, K_IDirectDraw7, K_IID_IDirectDraw7> {
public:
    DirectDrawImpl() { ++g_liveObjects; }
    ~DirectDrawImpl() { --g_liveObjects; }
    K_HRESULT Initialize(const K_GUID* guid) override {
        if (initialized_) return K_DDERR_ALREADYINITIALIZED;
        if (guid) return K_DDERR_INVALIDPARAMS;  // only the default display exists
        initialized_ = true;
        return K_DD_OK;
    }
    // The normal level is required, but nothing is stored: the window is ignored and
    // WaitForVerticalBlank does not depend on this call.
    K_HRESULT SetCooperativeLevel(K_HWND, uint32_t flags) override {
        if (!initialized_) return K_DDERR_NOTINITIALIZED;
        if (!(flags & K_DDSCL_NORMAL)) return K_DDERR_INVALIDPARAMS;
        return K_DD_OK;
    }
    // Waiting for the start or the end of the blank is the same here: both sleep to the next tick.
    // The event handle is ignored.
    K_HRESULT WaitForVerticalBlank(uint32_t flags, K_HANDLE) override {
        if (!initialized_) return K_DDERR_NOTINITIALIZED;
        if (!(flags & (K_DDWAITVB_BLOCKBEGIN | K_DDWAITVB_BLOCKEND))) return K_DDERR_INVALIDPARAMS;
        SleepToNextRefresh();
        return K_DD_OK;
    }

private:
    bool initialized_ = false;
};

K_IDirect3D9* CreateD3D9(uint32_t sdk) { return K_Direct3DCreate9(sdk); }
K_HRESULT CreateD3D9Ex(uint32_t sdk, K_IDirect3D9Ex** out) { return K_Direct3DCreate9Ex(sdk, out); }

const K_BuiltinExport kExports[] = {
    {"Direct3DCreate9", reinterpret_cast<K_PROC>(&CreateD3D9)},
    {"Direct3DCreate9Ex", reinterpret_cast<K_PROC>(&CreateD3D9Ex)},
};
// The 2 is the number of entries in kExports and must change with the table.
const K_BuiltinModule kModule = {"d3d9.dll", kExports, 2};

}  // namespace

}  // namespace kd3d

using namespace kd3d;

// This entry point has no error code, so a wrong SDK version and a lack of memory both give null.
// K_Direct3DCreate9Ex tells the two apart.
K_IDirect3D9* K_Direct3DCreate9(uint32_t sdkVersion) {
    if (sdkVersion != K_D3D_SDK_VERSION) return nullptr;
    return new (std::nothrow) Direct3DImpl(false);
}

K_HRESULT K_Direct3DCreate9Ex(uint32_t sdkVersion, K_IDirect3D9Ex** d3d) {
    if (!d3d) return K_D3DERR_INVALIDCALL;
    *d3d = nullptr;
    if (sdkVersion != K_D3D_SDK_VERSION) return K_D3DERR_NOTAVAILABLE;
    *d3d = new (std::nothrow) Direct3DImpl(true);
    return *d3d ? K_D3D_OK : K_E_OUTOFMEMORY;
}

void K_RegisterD3D9Objects() {
    K_RegisterBuiltinModule(&kModule);
    K_RegisterClass(K_CLSID_DirectDraw7, &K_CreateObject<DirectDrawImpl>);
}

// Null turns the hook off. A CallPresentHook that has already copied the old pointer can still
// call it after this returns, so the old hook must stay callable for presents in progress.
void K_SetPresentHook(K_PresentHook hook) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hook = hook;
}

// With a device, copies that device's own front buffer; with null, the last frame stored by any
// device. False means nothing has been presented or the copy failed, and width and height are then
// left untouched. Either size pointer may be null.
bool K_D3D9ReadFrontBuffer(K_IDirect3DDevice9* device, K_Buffer<uint32_t>* pixels, int* width, int* height) {
    if (!pixels) return false;
    if (device) {
        DeviceImpl* d = static_cast<DeviceImpl*>(device);
        if (d->front.empty() || !pixels->CopyFrom(d->front)) return false;
        if (width) *width = d->frontWidth;
        if (height) *height = d->frontHeight;
        return true;
    }
    // The lock covers the copy and both sizes, so they belong to the same frame even if
    // StoreLastFrame runs on another thread.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_lastFrame.empty() || !pixels->CopyFrom(g_lastFrame)) return false;
    if (width) *width = g_lastWidth;
    if (height) *height = g_lastHeight;
    return true;
}

// Read by ShaderCreateCount; ResetControls does not set it back, so a test should compare two
// readings.
std::atomic<int> kd3d::g_shadersCreated{0};

// ---------------------------------------------------------------- test controls
namespace {

void SetDesktopMode(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t refreshHz) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The mode structure holds the refresh rate before the format, the reverse of this function's
    // arguments.
    Settings().desktop = {width, height, refreshHz, format};
}

// Replaces the whole list instead of adding to it. With a count of 0 the list ends up empty, modes
// is not read, and EnumAdapterModes then answers K_D3DERR_NOTAVAILABLE.
void SetModes(const K_D3DDISPLAYMODE* modes, int count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& kept = Settings().modes;
    kept.Clear();
    for (int i = 0; i < count; ++i)
        if (!kept.Push(modes[i])) break;  // the first 64 are kept
}

// Restores the settings and the pipeline's test switches. The present hook, the last frame, the
// serial counter and the shader count are not touched.
void ResetControls() {
    K_D3D9SetRenderBandRows(0);
    K_D3D9SetSpecialisedPixelPaths(true);
    K_D3D9SetVertexPathCheck(false);
    // Called for its side effect: taking the counts sets them to zero, and the result is dropped.
    K_D3D9TakeVertexPathCounts();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Saved before DefaultSettings, which would set it to 0.
    uint64_t lost = Settings().lostBeforeSerial;
    DefaultSettings(&Settings());
    Settings().lostBeforeSerial = lost;  // lost devices stay lost until released
}

// Removes the format first and adds it again only when it is to be unsupported, so repeated calls
// leave at most one entry.
void SetFormatSupported(K_D3DFORMAT format, bool supported) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& u = Settings().unsupported;
    // std::remove moves the kept entries to the front and returns their end; the distance from the
    // start is the new count. From three entries with one match, the count becomes 2.
    u.count = static_cast<size_t>(std::remove(u.begin(), u.end(), format) - u.begin());
    if (!supported) u.Push(format);
}

void SetMaxTextureSize(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings().maxTextureWidth = width;
    Settings().maxTextureHeight = height;
}

// Changes two caps at once: the SQUAREONLY bit and the largest aspect ratio, which drops from 4096
// to 1.
void SetSquareOnlyTextures(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings().squareOnly = on;
}

void SetMiscCaps(bool blendOp, bool tssArgTemp) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings().blendOpCap = blendOp;
    Settings().tssArgTempCap = tssArgTemp;
}

void SetCreateDeviceFails(bool fail) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings().createDeviceFails = fail;
}

// With a device, marks that one alone. With null, stores a threshold instead, so no list of
// devices is needed.
void LoseDevice(K_IDirect3DDevice9* device) {
    if (device) {
        static_cast<DeviceImpl*>(device)->lost = true;
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The next serial is one above the last given out. After devices 1, 2 and 3 the threshold is
    // 4: those three lie below it, while a device created afterwards gets 4 or more and does not.
    Settings().lostBeforeSerial = g_nextSerial;
}

int LiveObjectCount() { return g_liveObjects.load(); }

// Switches the shader versions and the vertex shader constant count that FillCaps reports.
void SetShadersAccepted(bool on) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Settings().shadersAccepted = on;
}

int ShaderCreateCount() { return g_shadersCreated.load(); }

// Designated initialisers must follow the order in which the structure declares its members.
// swapInterval is null, so a user of the table has to test it before calling.
const K_D3D9TestControls kSoftTestControls = {
    .reset = &ResetControls,
    .setFormatSupported = &SetFormatSupported,
    .setMaxTextureSize = &SetMaxTextureSize,
    .setSquareOnlyTextures = &SetSquareOnlyTextures,
    .setMiscCaps = &SetMiscCaps,
    .setCreateDeviceFails = &SetCreateDeviceFails,
    .loseDevice = &LoseDevice,
    .liveObjectCount = &LiveObjectCount,
    .setShadersAccepted = &SetShadersAccepted,
    .shaderCreateCount = &ShaderCreateCount,
    .setDesktopMode = &SetDesktopMode,
    .setModes = &SetModes,
    .readPresentedFrame = &K_ReadFrameInto<K_D3D9ReadFrontBuffer>,
    .swapInterval = nullptr,
};

}  // namespace

// The table through which this device is selected and driven. It has no prepare step, so that
// pointer is null and must be tested before a call.
const K_D3D9Device K_SoftD3D9Device = {
    .name = "soft",
    .registerObjects = &K_RegisterD3D9Objects,
    .setPresentHook = &K_SetPresentHook,
    .testControls = &kSoftTestControls,
    .prepare = nullptr,
};
