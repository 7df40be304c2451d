// Device setup: the choice of Direct3D 9 device, the runtime, DirectDraw,
// Direct3D 9 (Ex when offered), the device on the main window, the format
// table, capabilities, refresh timing and the back-buffer lock test; the
// software path when Direct3D cannot be brought up; and the release of all
// of it.
#include <cstring>

#include "graphics/graphics.h"
#include "platform/com/com.h"
#include "platform/d3d9gl/gl_device.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"
#include "window/window.h"

// Shared state that the setters fill before a start, the bring-up functions then complete with
// objects, formats and flags, and the release functions empty again. Almost nothing is passed
// between those functions as arguments, so their order matters: screenFormat, for example, has to
// be known before formats are probed.
GraphicsDevice g_GraphicsDevice = {};
// Optional entry points of other subsystems. Each pointer may be null, so every call through it in
// this file is guarded by a test.
GraphicsHooks g_GraphicsHooks = {};

namespace {

constexpr int kSystemVista = 0x106;

template <class T>
void ReleaseObject(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

uint32_t Adapter() {
    const GraphicsDevice& g = g_GraphicsDevice;
    return g.useChosenAdapter ? static_cast<uint32_t>(g.adapter) : 0u;
}

bool VistaOrLater() { return g_SystemInfo.systemCode >= kSystemVista; }

// Full screen presented through a window (stretching or 320 x 240 emulation).
bool WindowedFullScreen() {
    // BuildDirect3DStack asks this to decide whether to change the display mode itself,
    // FillPresentParameters to set Windowed, and ReleaseDirect3DStack to restore the mode. The
    // three answers have to agree for one device, so the flags read here should not change between
    // bring-up and release.
    const GraphicsDevice& g = g_GraphicsDevice;
    return !g_Window.windowed && VistaOrLater() && (g.stretchPresent || g.requested320x240 || g.forced320x240);
}

uint64_t NowMicroseconds() { return GetNowMicroseconds(0); }

void SetDesktopComposition(int on) {
    // Without the entry point the call has no effect, and dwmDisabled keeps its old value instead
    // of claiming a change that did not happen.
    if (!g_Library.dwmEnableComposition) return;
    reinterpret_cast<int32_t (*)(uint32_t)>(g_Library.dwmEnableComposition)(on ? 1u : 0u);
    g_Window.dwmDisabled = on ? 0 : 1;
}

K_D3DCOLOR BackgroundColour() {
    const GraphicsDevice& g = g_GraphicsDevice;
    // Packs the components as opaque ARGB: red 0x12, green 0x34 and blue 0x56 give 0xFF123456. The
    // casts widen the red and green components before the shifts.
    return 0xFF000000u | (uint32_t{g.backgroundRed} << 16) | (uint32_t{g.backgroundGreen} << 8) | g.backgroundBlue;
}

// ---------------------------------------------------------------- format probing
struct Candidate {
    K_D3DFORMAT format;
    const char* name;
};

// Asks whether the format works together with the current screen format, so g.screenFormat must
// already hold the back buffer's format. LogAdapterAndScreenFormat sets it before ProbeFormats
// runs.
bool FormatUsable(uint32_t usage, uint32_t type, K_D3DFORMAT format) {
    GraphicsDevice& g = g_GraphicsDevice;
    return K_SUCCEEDED(g.d3d->CheckDeviceFormat(Adapter(), K_D3DDEVTYPE_HAL, g.screenFormat, usage, type, format));
}

// The first usable candidate, or -1.
int Probe(uint32_t usage, const Candidate* list, int count) {
    for (int i = 0; i < count; ++i)
        if (FormatUsable(usage, K_D3DRTYPE_TEXTURE, list[i].format)) return i;
    return -1;
}

const char* TextureFormatName(K_D3DFORMAT f) {
    switch (f) {
    case K_D3DFMT_R5G6B5: return "K_D3DFMT_R5G6B5";
    case K_D3DFMT_X1R5G5B5: return "K_D3DFMT_X1R5G5B5";
    case K_D3DFMT_X8R8G8B8: return "K_D3DFMT_X8R8G8B8";
    case K_D3DFMT_A8R8G8B8: return "K_D3DFMT_A8R8G8B8";
    case K_D3DFMT_A4R4G4B4: return "K_D3DFMT_A4R4G4B4";
    case K_D3DFMT_A1R5G5B5: return "K_D3DFMT_A1R5G5B5";
    default: return "";
    }
}

// Texture slots 0 to 5, the DXT slots and the render-target slots.
int ProbeFormats() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_D3DFORMAT* f = g.formats;
    // Clears the choices of an earlier device first, so a slot whose probe fails below reads as
    // zero and not as a format the old device supported.
    std::memset(g.formats, 0, sizeof g.formats);

    static const Candidate c16[] = {{K_D3DFMT_R5G6B5, "K_D3DFMT_R5G6B5"}, {K_D3DFMT_X1R5G5B5, "K_D3DFMT_X1R5G5B5"}};
    int i = Probe(0, c16, 2);
    if (i < 0) return LogWrite("使用できる 16bit カラーフォーマットが見つかりませんでした\n");
    f[FORMAT_SLOT_COLOR16] = c16[i].format;
    LogPrintf("16bit カラーフォーマットは %s です", c16[i].name);

    // The 32-bit slot has no failure of its own: when X8R8G8B8 is refused it takes the 16-bit
    // format found just above, which is why that one is probed first.
    f[FORMAT_SLOT_COLOR32] =
        FormatUsable(0, K_D3DRTYPE_TEXTURE, K_D3DFMT_X8R8G8B8) ? K_D3DFMT_X8R8G8B8 : f[FORMAT_SLOT_COLOR16];
    LogPrintf("32bit カラーフォーマットは %s です", TextureFormatName(f[FORMAT_SLOT_COLOR32]));

    struct SlotProbe {
        int slot;
        Candidate list[3];
        int count;
        const char* found;
        const char* missing;
    };
    // Each row lists its candidates best first. The 16-bit alpha slot tries A4R4G4B4 before
    // A8R8G8B8 and the 32-bit slot the reverse, so on a device that takes just one of the two,
    // both slots end up with the same format.
    static const SlotProbe probes[] = {
        {FORMAT_SLOT_ALPHA16,
         {{K_D3DFMT_A4R4G4B4, "K_D3DFMT_A4R4G4B4"}, {K_D3DFMT_A8R8G8B8, "K_D3DFMT_A8R8G8B8"}},
         2,
         "アルファ付き 16bit カラーフォーマットは %s です",
         "使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした\n"},
        {FORMAT_SLOT_ALPHA32,
         {{K_D3DFMT_A8R8G8B8, "K_D3DFMT_A8R8G8B8"}, {K_D3DFMT_A4R4G4B4, "K_D3DFMT_A4R4G4B4"}},
         2,
         "アルファ付き 32bit カラーフォーマットは %s です",
         "使用できるアルファ付き 32bit カラーフォーマットが見つかりませんでした\n"},
        {FORMAT_SLOT_ALPHATEST16,
         {{K_D3DFMT_A1R5G5B5, "K_D3DFMT_A1R5G5B5"},
          {K_D3DFMT_A8R8G8B8, "K_D3DFMT_A8R8G8B8"},
          {K_D3DFMT_A4R4G4B4, "K_D3DFMT_A4R4G4B4"}},
         3,
         "アルファテスト用 16bit カラーフォーマットは %s です",
         "使用できるアルファテスト用 16bit カラーフォーマットが見つかりませんでした\n"},
        {FORMAT_SLOT_ALPHATEST32,
         {{K_D3DFMT_A8R8G8B8, "K_D3DFMT_A8R8G8B8"},
          {K_D3DFMT_A1R5G5B5, "K_D3DFMT_A1R5G5B5"},
          {K_D3DFMT_A4R4G4B4, "K_D3DFMT_A4R4G4B4"}},
         3,
         "アルファテスト用 32bit カラーフォーマットは %s です",
         "使用できるアルファテスト用 32bit カラーフォーマットが見つかりませんでした\n"},
    };
    for (const SlotProbe& p : probes) {
        i = Probe(0, p.list, p.count);
        if (i < 0) return LogWrite(p.missing);
        f[p.slot] = p.list[i].format;
        LogPrintf(p.found, p.list[i].name);
    }

    // DXT slots: the compressed format, else the alpha format beside it.
    static const char* const kDxtLines[5] = {"ＤＸＴ１テクスチャフォーマットは%s", "ＤＸＴ２テクスチャフォーマットは%s",
                                             "ＤＸＴ３テクスチャフォーマットは%s", "ＤＸＴ４テクスチャフォーマットは%s",
                                             "ＤＸＴ５テクスチャフォーマットは%s"};
    static const char* const kDxtNames[5] = {" K_D3DFMT_DXT1 です", " K_D3DFMT_DXT2 です", " K_D3DFMT_DXT3 です",
                                             " K_D3DFMT_DXT4 です", " K_D3DFMT_DXT5 です"};
    static const K_D3DFORMAT kDxt[5] = {K_D3DFMT_DXT1, K_D3DFMT_DXT2, K_D3DFMT_DXT3, K_D3DFMT_DXT4, K_D3DFMT_DXT5};
    for (int k = 0; k < 5; ++k) {
        bool ok = FormatUsable(0, K_D3DRTYPE_TEXTURE, kDxt[k]);
        // The slots are addressed as FORMAT_SLOT_DXT1 + k, so the five DXT constants must stay
        // consecutive and in the order of kDxt. A missing DXT1 falls back to the 16-bit alpha-test
        // format, the other four to the 32-bit alpha format; both were filled by the loop above.
        f[FORMAT_SLOT_DXT1 + k] = ok ? kDxt[k] : (k == 0 ? f[FORMAT_SLOT_ALPHATEST16] : f[FORMAT_SLOT_ALPHA32]);
        LogPrintf(kDxtLines[k], ok ? kDxtNames[k] : "使えません");
    }

    // Render targets.
    if (g.screenFormat == K_D3DFMT_R5G6B5) {
        // On an R5G6B5 screen the target tries that same format first; the other branch begins
        // with X1R5G5B5. X8R8G8B8 is the last resort in both, so the 16-bit target slot can hold a
        // 32-bit format.
        static const Candidate t[] = {{K_D3DFMT_R5G6B5, "D3DFMT_R5G6B5"},
                                      {K_D3DFMT_X1R5G5B5, "D3DFMT_R5G5B5"},
                                      {K_D3DFMT_X8R8G8B8, "K_D3DFMT_X8R8G8B8"}};
        i = Probe(K_D3DUSAGE_RENDERTARGET, t, 3);
        if (i >= 0) {
            f[FORMAT_SLOT_TARGET16] = t[i].format;
            LogPrintf("描画用 16bit カラーフォーマットは %s です", t[i].name);
        }
    } else {
        static const Candidate t[] = {{K_D3DFMT_X1R5G5B5, "K_D3DFMT_R5G5B5"},
                                      {K_D3DFMT_R5G6B5, "K_D3DFMT_R5G6B5"},
                                      {K_D3DFMT_X8R8G8B8, "K_D3DFMT_X8R8G8B8"}};
        i = Probe(K_D3DUSAGE_RENDERTARGET, t, 3);
        if (i >= 0) {
            f[FORMAT_SLOT_TARGET16] = t[i].format;
            LogPrintf("描画用 16bit カラーフォーマットは %s です", t[i].name);
        }
    }
    // Both branches leave their result in i, so this one test covers them. The probe goes on after
    // a miss.
    if (i < 0) LogWrite("使用できる描画用 16bit カラーフォーマットがありませんでした\n");

    static const Candidate t32[] = {{K_D3DFMT_X8R8G8B8, "K_D3DFMT_X8R8G8B8"},
                                    {K_D3DFMT_R5G6B5, "D3DFMT_R5G6B5"},
                                    {K_D3DFMT_X1R5G5B5, "D3DFMT_R5G5B5"}};
    i = Probe(K_D3DUSAGE_RENDERTARGET, t32, 3);
    if (i >= 0) {
        f[FORMAT_SLOT_TARGET32] = t32[i].format;
        LogPrintf("描画用 32bit カラーフォーマットは %s です", t32[i].name);
    } else {
        LogWrite("使用できる描画用 32bit カラーフォーマットがありませんでした\n");
    }
    static const Candidate ta[] = {{K_D3DFMT_A8R8G8B8, "K_D3DFMT_A8R8G8B8"}, {K_D3DFMT_A4R4G4B4, "D3DFMT_A4R4G4B4"}};
    i = Probe(K_D3DUSAGE_RENDERTARGET, ta, 2);
    if (i >= 0) {
        f[FORMAT_SLOT_TARGETALPHA32] = ta[i].format;
        LogPrintf("描画用アルファ付き 32bit カラーフォーマットは %s です", ta[i].name);
    } else {
        LogWrite("使用できる描画用アルファ付き 32bit カラーフォーマットがありませんでした\n");
    }
    // Copies the slots that follow the screen depth: with colourBits 32 the two SCREEN slots
    // repeat TARGET32 and ALPHATEST32, with any other value the 16-bit ones. In window mode
    // FillPresentParameters has by now replaced the requested depth with the desktop's, for the
    // formats it recognises.
    bool deep = g.colourBits == 32;
    f[FORMAT_SLOT_TARGET_SCREEN] = deep ? f[FORMAT_SLOT_TARGET32] : f[FORMAT_SLOT_TARGET16];
    f[FORMAT_SLOT_ALPHATEST_SCREEN] = deep ? f[FORMAT_SLOT_ALPHATEST32] : f[FORMAT_SLOT_ALPHATEST16];
    return 0;
}

int BytesPerPixel(K_D3DFORMAT f) {
    switch (f) {
    case K_D3DFMT_X8R8G8B8:
    case K_D3DFMT_A8R8G8B8: return 4;
    default: return 2;
    }
}

// One round of the back-buffer read-back test; the times are -1 when unmeasured.
void LockTestRound(int* lockTime, int* copyTime) {
    GraphicsDevice& g = g_GraphicsDevice;
    *lockTime = -1;
    *copyTime = -1;
    // Halves the square until it fits the screen: 640 x 480 keeps 256, while 320 x 200 drops to
    // 128. A zero width or height brings the edge to 0, and the round ends with both times
    // unmeasured.
    int edge = 256;
    while (edge > g.width || edge > g.height) edge /= 2;
    if (edge < 1) return;
    // Bytes of pixels in one row, for instance 256 * 4 = 1024 on a 32-bit screen. The rows are
    // copied one at a time because the pitch of either surface may be larger than this.
    int rowBytes = edge * BytesPerPixel(g.screenFormat);
    K_IDirect3DDevice9* d = g.device;

    K_IDirect3DSurface9* work = nullptr;
    K_IDirect3DSurface9* target = nullptr;
    K_IDirect3DSurface9* work2 = nullptr;
    K_D3DLOCKED_RECT dst{}, src{};
    K_RECT area{0, 0, edge, edge};
    // Declared before the first goto, because C++ does not allow a jump to skip an initialised
    // declaration that is still in scope at the label.
    uint64_t start;

    // (a) direct lock of the back buffer
    if (K_FAILED(d->CreateOffscreenPlainSurface(edge, edge, g.screenFormat, K_D3DPOOL_SYSTEMMEM, &work, nullptr)))
        goto done;
    if (K_FAILED(work->LockRect(&dst, nullptr, K_D3DLOCK_READONLY))) goto done;
    start = NowMicroseconds();
    if (K_SUCCEEDED(g.backBuffer->LockRect(&src, &area, K_D3DLOCK_READONLY))) {
        for (int y = 0; y < edge; ++y)
            std::memcpy(static_cast<uint8_t*>(dst.pBits) + static_cast<size_t>(y) * dst.Pitch,
                        static_cast<const uint8_t*>(src.pBits) + static_cast<size_t>(y) * src.Pitch, rowBytes);
        g.backBuffer->UnlockRect();
        *lockTime = static_cast<int>(NowMicroseconds() - start);
    }
    // Must be unlocked even when the back buffer refused its lock, because the second measurement
    // locks the same surface again as its destination.
    work->UnlockRect();

    // (b) copy through a temporary render target
    start = NowMicroseconds();
    // The clock for this method already runs, so creating the temporary surfaces is part of its
    // cost, and so is releasing them before the time is read.
    if (K_FAILED(d->CreateRenderTarget(edge, edge, g.screenFormat, K_D3DMULTISAMPLE_NONE, 0, 0, &target, nullptr)))
        goto done;
    if (K_FAILED(d->CreateOffscreenPlainSurface(edge, edge, g.screenFormat, K_D3DPOOL_SYSTEMMEM, &work2, nullptr)))
        goto done;
    if (K_FAILED(d->StretchRect(g.backBuffer, &area, target, nullptr, K_D3DTEXF_NONE))) goto done;
    // GetRenderTargetData needs a system-memory surface of the same size and format as the target,
    // which is why work2 is created with exactly the target's values.
    if (K_FAILED(d->GetRenderTargetData(target, work2))) goto done;
    if (K_FAILED(work2->LockRect(&src, nullptr, K_D3DLOCK_READONLY))) goto done;
    if (K_SUCCEEDED(work->LockRect(&dst, nullptr, 0))) {
        for (int y = 0; y < edge; ++y)
            std::memcpy(static_cast<uint8_t*>(dst.pBits) + static_cast<size_t>(y) * dst.Pitch,
                        static_cast<const uint8_t*>(src.pBits) + static_cast<size_t>(y) * src.Pitch, rowBytes);
        work->UnlockRect();
    }
    work2->UnlockRect();
    ReleaseObject(target);
    ReleaseObject(work2);
    *copyTime = static_cast<int>(NowMicroseconds() - start);

done:
    // Reached from failures and from normal completion alike. After a full run target and work2
    // are already null, so only work is released here.
    ReleaseObject(target);
    ReleaseObject(work2);
    ReleaseObject(work);
}

void LogCapabilities() {
    GraphicsDevice& g = g_GraphicsDevice;
    LogPrintf("最大テクスチャサイズ　幅:%d 高さ:%d", g.maxTextureWidth, g.maxTextureHeight);
    LogPrintf("テクスチャステージテンポラリレジスタ：%s", g.tempRegister ? "使用可" : "使用不可");
    LogPrintf("減算合成のハードウェア対応：%s", g.nativeBlendOp ? "ネイティブ" : "エミュレート");
    LogPrintf("頂点シェーダーバージョンコード：%x", g.vertexShaderVersion & 0xFFFF);
    LogPrintf("ピクセルシェーダーバージョンコード：%x", g.pixelShaderVersion & 0xFFFF);
}

void ReadCapabilities() {
    GraphicsDevice& g = g_GraphicsDevice;
    g.device->GetDeviceCaps(&g.caps);
    // A device that reports 0 as its limit is taken to allow 256, so later size calculations do
    // not start from zero.
    g.maxTextureWidth = g.caps.MaxTextureWidth ? static_cast<int>(g.caps.MaxTextureWidth) : 256;
    g.maxTextureHeight = g.caps.MaxTextureHeight ? static_cast<int>(g.caps.MaxTextureHeight) : 256;
    g.maxTextureSize = g.maxTextureWidth < g.maxTextureHeight ? g.maxTextureWidth : g.maxTextureHeight;
    g.tempRegister = (g.caps.PrimitiveMiscCaps & (1u << 10)) ? 1 : 0;
    g.nativeBlendOp = (g.caps.PrimitiveMiscCaps & (1u << 11)) ? 1 : 0;
    g.vertexShaderVersion = g.caps.VertexShaderVersion;
    g.pixelShaderVersion = g.caps.PixelShaderVersion;
    // The high word of a version marks the shader kind and is masked off: vertex shader 2.0 is
    // 0xFFFE0200 and compares as 0x0200. Both kinds must reach 2.0, otherwise shaderHardware is
    // cleared and both flags below become 0. It is never raised here, so the choice made in
    // CreateDeviceObject stands.
    bool both20 = (g.vertexShaderVersion & 0xFFFF) >= 0x200 && (g.pixelShaderVersion & 0xFFFF) >= 0x200;
    if (!both20) g.shaderHardware = 0;
    g.vertexShader20 = (g.vertexShaderVersion & 0xFFFF) >= 0x200 && g.shaderHardware;
    g.pixelShader20 = (g.pixelShaderVersion & 0xFFFF) >= 0x200 && g.shaderHardware;
}

// Waits until the raster status reports the blank (want 1) or not (want 0);
// gives up after half a second so that a device without a blank cannot hang us.
void WaitRaster(int want) {
    GraphicsDevice& g = g_GraphicsDevice;
    uint32_t start = K_timeGetTime();
    for (;;) {
        K_D3DRASTER_STATUS rs{};
        // A device that cannot report its raster position ends the wait at once, without using up
        // the timeout.
        if (K_FAILED(g.device->GetRasterStatus(0, &rs))) return;
        if ((rs.InVBlank ? 1 : 0) == want) return;
        // The unsigned subtraction still gives the elapsed time when the millisecond counter wraps
        // past its maximum between the two readings.
        if (K_timeGetTime() - start > 500) return;
    }
}

}  // namespace

// ================================================================ settings
int QueryScreenSize(int* width, int* height) {
    const GraphicsDevice& g = g_GraphicsDevice;
    // Until a size is set the fields are 0 and the defaults are reported, so callers see 640 x 480
    // even before graphics starts. Either pointer may be null.
    if (width) *width = g.width ? g.width : 640;
    if (height) *height = g.height ? g.height : 480;
    return 0;
}

int QueryScreenInfo(int* width, int* height, int* depth) {
    const GraphicsDevice& g = g_GraphicsDevice;
    // In 320 x 240 emulation the device really runs at 640 x 480, so g.width and g.height would
    // give the wrong answer to the program. QueryScreenSize returns the real size, this function
    // the one the program asked for.
    if (g.requested320x240 || g.forced320x240) {
        if (width) *width = 320;
        if (height) *height = 240;
    } else {
        QueryScreenSize(width, height);
    }
    if (depth) *depth = g.colourBits;
    return 0;
}

// Checks the request, then either rebuilds a running device or stores the values for the next
// start. Nothing is stored until all checks have passed. The error paths return what LogPrintf or
// LogWrite returns.
int SetScreenSettings(int width, int height, int depth) {
    ApiCallScope scope;
    GraphicsDevice& g = g_GraphicsDevice;
    // 0 for both sides (or the depth) leaves the value to the default.
    const bool defaultSize = width == 0 && height == 0;
    if (!defaultSize && g_Window.windowed && (width < 320 || height < 240 || width > 1920 || height > 1080))
        return LogPrintf(
            "SetScreenSettings: ウインドウモードの画面サイズ %d x %d は 320 x 240 から 1920 x 1080 で指定してください",
            width, height);
    // Full-screen sizes have no upper limit here but must be positive. One zero side is not the
    // default request: 0 x 480 is refused here in full screen, and by the range check above in
    // window mode.
    if (!defaultSize && (width <= 0 || height <= 0))
        return LogPrintf("SetScreenSettings: 画面サイズ %d x %d は使えません", width, height);
    if (depth != 0 && depth != 16 && depth != 24 && depth != 32)
        return LogPrintf("SetScreenSettings: 色のビット数 %d は 16 か 32 で指定してください", depth);
    if (g.started) {
        // A live change rebuilds the device at the new size; the drawing area,
        // camera and fonts follow it.
        if (defaultSize) return LogWrite("SetScreenSettings: 初期化後の画面サイズは 0 にできません\n");
        // A depth of 0 keeps the present depth during a live change. Before the start, 0 is stored
        // as it is and StartGraphicsSystem turns it into 16.
        if (ChangeScreenMode(width, height, depth ? depth : g.colourBits, 0, -1) != 0)
            return LogPrintf("SetScreenSettings: 画面サイズを %d x %d に変更できませんでした", width, height);
        return 0;
    }
    g.width = width;
    g.height = height;
    g.colourBits = depth;
    // The window is made before graphics starts: it is told the size.
    g_WindowSettings.screenWidth = width;
    g_WindowSettings.screenHeight = height;
    return 0;
}

int SetVSyncWait(int flag) {
    ApiCallScope scope;
    if (flag != 0 && flag != 1) return LogPrintf("SetVSyncWait: %d は 0 か 1 で指定してください", flag);
    // Stored inverted, so a zeroed device structure means waiting for the blank. The presentation
    // interval is taken from it in FillPresentParameters, that is, when a device is made.
    g_GraphicsDevice.noVSync = flag ? 0 : 1;
    return 0;
}
int GetVSyncWait() { return g_GraphicsDevice.noVSync ? 0 : 1; }

int SetForced320x240(int flag) {
    g_GraphicsDevice.forced320x240 = flag ? 1 : 0;
    return 0;
}

int SetUseDirect3D(int flag) {
    // Refused once the library is initialised, because BuildDirect3DStack reads the flag while it
    // decides between Direct3D and the software path.
    if (g_Library.initialised) return -1;
    g_GraphicsDevice.direct3dDisabled = flag ? 0 : 1;
    return 0;
}
int GetUseDirect3D() { return g_GraphicsDevice.direct3dDisabled ? 0 : 1; }

// Scales a colour so that its largest component becomes 255 while the proportions stay. For (200,
// 100, 50), s = 255 * 150 / 200 = 191, the smallest becomes 255 - 191 = 64 and the middle one 255
// - 191 * 170 / 255 = 128, giving (255, 128, 64). The divisions are integer, so results can be off
// by one.
void RgbToMaxBrightness(int r, int g, int b, int* outR, int* outG, int* outB) {
    if (r > 255) r = 255;
    if (g > 255) g = 255;
    if (b > 255) b = 255;
    // Greys and black carry no hue and become white. This test also keeps mx - mn from being zero
    // as a divisor further down.
    if (r + g + b == 0 || (r == g && g == b)) {
        *outR = *outG = *outB = 255;
        return;
    }
    // Order the three components, remembering where each one goes.
    int* out[3] = {outR, outG, outB};
    int v[3] = {r, g, b};
    int maxI = 0, minI = 0;
    for (int i = 1; i < 3; ++i) {
        if (v[i] > v[maxI]) maxI = i;
        if (v[i] < v[minI]) minI = i;
    }
    if (maxI == minI) minI = (maxI + 1) % 3;
    // The three indices add up to 0 + 1 + 2 = 3, so subtracting the largest and the smallest
    // component's index leaves the middle one.
    int midI = 3 - maxI - minI;
    int mx = v[maxI], mn = v[minI], md = v[midI];
    int s = 255 * (mx - mn) / mx;
    *out[maxI] = 255;
    *out[minI] = 255 - s;
    *out[midI] = 255 - s * (255 - 255 * (md - mn) / (mx - mn)) / 255;
}

// ================================================================ building blocks
int AcquireDirectDraw() {
    GraphicsDevice& g = g_GraphicsDevice;
    // Drops the object of an earlier call first, so acquiring again does not leak a reference.
    ReleaseObject(g.directDraw);
    LogWrite("DirectDraw オブジェクトの取得を行います....  ");
    void* object = nullptr;
    if (K_FAILED(K_CoCreateInstance(K_CLSID_DirectDraw7, nullptr, K_CLSCTX_ALL, K_IID_IDirectDraw7, &object)) ||
        !object)
        return LogWrite("オブジェクトの取得に失敗しました\n");
    g.directDraw = static_cast<K_IDirectDraw7*>(object);
    LogWrite("成功\n");
    LogWrite("引き続き初期化処理... ");
    // An object made through CoCreateInstance is not yet tied to a display driver; Initialize does
    // that and has to come before other use. If it fails the object is released, so a non-null
    // g.directDraw means an initialised one.
    if (K_FAILED(g.directDraw->Initialize(nullptr))) {
        LogWrite("DirectDrawオブジェクトの初期化に失敗しました\n");
        ReleaseObject(g.directDraw);
        return -1;
    }
    LogWrite("初期化に成功しました\n");
    // 4104 is the value 8 with the bit 4096 added, so the two calls differ just in that one bit
    // when fpuPreserve is set.
    g.directDraw->SetCooperativeLevel(g_Window.hwnd, g.fpuPreserve ? 4104u : 8u);
    if (g.keepCompositionOff) SetDesktopComposition(0);
    return 0;
}

int AcquireDirect3D() {
    GraphicsDevice& g = g_GraphicsDevice;
    ReleaseObject(g.d3d);
    g.d3dEx = nullptr;
    LogWrite("IDirect3D9Ex オブジェクトを取得します.... ");
    auto createEx = reinterpret_cast<K_PFN_Direct3DCreate9Ex>(K_GetProcAddress(g.runtime, "Direct3DCreate9Ex"));
    K_IDirect3D9Ex* ex = nullptr;
    if (createEx && K_SUCCEEDED(createEx(K_D3D_SDK_VERSION, &ex)) && ex) {
        // Both pointers share the one reference that createEx returned, so d3d alone is released
        // and d3dEx is just set to null.
        g.d3dEx = ex;
        g.d3d = ex;
    } else {
        LogWrite("IDirect3D9 オブジェクトを取得します.... ");
        auto create = reinterpret_cast<K_PFN_Direct3DCreate9>(K_GetProcAddress(g.runtime, "Direct3DCreate9"));
        if (!create) return LogWrite("Direct3DCreate9 APIのアドレス取得に失敗しました\n");
        g.d3d = create(K_D3D_SDK_VERSION);
        if (!g.d3d) return LogWrite("IDirect3D9 オブジェクトの取得に失敗しました\n");
    }
    LogWrite("成功\n");
    return 0;
}

namespace {

// Lets go of the device with its swap chain and back buffer, logging
// `line` when there was one.
void ReleaseDeviceChain(const char* line) {
    GraphicsDevice& g = g_GraphicsDevice;
    if (!g.device) return;
    // Swap chain and back buffer hold references to the device, so they go first; otherwise the
    // device would outlive its own release. deviceEx is a second name for the same object and is
    // cleared without a Release.
    ReleaseObject(g.swapChain);
    ReleaseObject(g.backBuffer);
    g.deviceEx = nullptr;
    ReleaseObject(g.device);
    LogWrite(line);
}

// Lets go of the device of an earlier start or mode change.
void ReleaseRenderDevice() {
    ReleaseDeviceChain("Direct3DDevice9 の解放 1\n");
    // The scene flag belongs to the device that has gone. If it stayed 1, BeginSceneIfNeeded would
    // skip BeginScene on the next device.
    g_GraphicsDevice.inScene = 0;
}

// Swap effect and lockable back buffer follow the multisampling choice.
void SetMultiSampleParameters(K_D3DPRESENT_PARAMETERS& pp) {
    GraphicsDevice& g = g_GraphicsDevice;
    pp.MultiSampleType = g.multiSampleType;
    pp.MultiSampleQuality = g.multiSampleQuality;
    // Direct3D 9 accepts multisampling only with the discard swap effect and does not allow a
    // lockable back buffer with it. Type and both dependent fields are therefore set together, and
    // the function runs again when ChooseMultiSampling has lowered the type.
    pp.SwapEffect = g.multiSampleType ? K_D3DSWAPEFFECT_DISCARD : K_D3DSWAPEFFECT_COPY;
    pp.Flags = g.multiSampleType ? 0 : K_D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
}

// The presentation parameters of the screen size and mode: in window mode
// the desktop's format decides the colour depth, in full screen the
// requested depth decides the format. *fullScreenMode is set when the
// device takes the display over. -1 for an unsupported depth.
int FillPresentParameters(bool* fullScreenMode) {
    GraphicsDevice& g = g_GraphicsDevice;
    K_D3DPRESENT_PARAMETERS& pp = g.presentParams;
    std::memset(&pp, 0, sizeof pp);
    pp.BackBufferWidth = static_cast<uint32_t>(g.width);
    pp.BackBufferHeight = static_cast<uint32_t>(g.height);
    // The copy swap effect, used without multisampling, requires exactly one back buffer.
    pp.BackBufferCount = 1;
    // The device makes no depth buffer of its own, because CreateDepthBuffer later makes one with
    // a size and format chosen here.
    pp.EnableAutoDepthStencil = 0;
    pp.hDeviceWindow = g_Window.hwnd;
    SetMultiSampleParameters(pp);
    pp.PresentationInterval = g.noVSync ? K_D3DPRESENT_INTERVAL_IMMEDIATE : K_D3DPRESENT_INTERVAL_ONE;
    *fullScreenMode = false;
    if (g_Window.windowed) {
        pp.Windowed = 1;
        K_D3DDISPLAYMODE mode{};
        g.d3d->GetAdapterDisplayMode(0, &mode);
        pp.BackBufferFormat = mode.Format;
        switch (mode.Format) {
        case K_D3DFMT_X8R8G8B8: g.colourBits = 32; break;
        case K_D3DFMT_R5G6B5:
        case K_D3DFMT_X1R5G5B5:
        case K_D3DFMT_A1R5G5B5: g.colourBits = 16; break;
        default: break;
        }
        if (!g.keepCompositionOff) SetDesktopComposition(1);
        return 0;
    }
    // With Windowed set, Direct3D leaves the display mode alone; BuildDirect3DStack has then
    // already changed it through ApplyFullScreenDisplayMode. Otherwise device creation switches
    // the mode itself.
    pp.Windowed = WindowedFullScreen() ? 1 : 0;
    // For 16 bits R5G6B5 is preferred when the adapter lists at least one mode in it, else
    // X1R5G5B5 is taken without another query.
    if (g.colourBits == 16)
        pp.BackBufferFormat =
            g.d3d->GetAdapterModeCount(Adapter(), K_D3DFMT_R5G6B5) > 0 ? K_D3DFMT_R5G6B5 : K_D3DFMT_X1R5G5B5;
    else if (g.colourBits == 32) pp.BackBufferFormat = K_D3DFMT_X8R8G8B8;
    else return LogWrite("非対応のバックバッファービット深度が指定されました\n");
    if (!pp.Windowed) {
        *fullScreenMode = true;
        pp.FullScreen_RefreshRateInHz = static_cast<uint32_t>(g.refreshRate);
        // The Ex device wants the full-screen mode in this second structure too, and it has to
        // agree with the presentation parameters, so it is filled from them. The leading 24 is the
        // structure's size, six fields of four bytes.
        g.displayModeEx = {24,
                           pp.BackBufferWidth,
                           pp.BackBufferHeight,
                           pp.FullScreen_RefreshRateInHz,
                           pp.BackBufferFormat,
                           K_D3DSCANLINEORDERING_PROGRESSIVE};
        if (g_Library.dwmEnableComposition) {
            SetDesktopComposition(0);
            LogWrite("Desktop Window Manager を無効にしました\n");
        }
    }
    return 0;
}

// Lowers the multisample type until the back buffer and the depth format
// both accept it, and the quality to what both offer.
void ChooseMultiSampling() {
    GraphicsDevice& g = g_GraphicsDevice;
    if (g.multiSampleType == 0) return;
    K_D3DPRESENT_PARAMETERS& pp = g.presentParams;
    uint32_t type = g.multiSampleType;
    uint32_t q1 = 0, q2 = 0;
    // Steps down one type at a time. The depth check below continues from the type reached here,
    // so the result never exceeds what the back buffer accepted. D16 stands in for the depth
    // format, which is chosen only after the device exists.
    while (type > 0 && K_FAILED(g.d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, pp.BackBufferFormat,
                                                                  g_Window.windowed ? 1 : 0, type, &q1)))
        --type;
    while (type > 0 && K_FAILED(g.d3d->CheckDeviceMultiSampleType(0, K_D3DDEVTYPE_HAL, K_D3DFMT_D16,
                                                                  g_Window.windowed ? 1 : 0, type, &q2)))
        --type;
    if (type == 0) {
        g.multiSampleType = 0;
        g.multiSampleQuality = 0;
    } else {
        g.multiSampleType = type;
        uint32_t q = (q1 < q2 ? q1 : q2);
        // Quality levels count from 0, so with q levels the highest valid value is q - 1. If the
        // back buffer offers 3 and the depth format 1, q is 1 and a requested quality of 2 becomes
        // 0.
        if (q > 0 && g.multiSampleQuality > q - 1) g.multiSampleQuality = q - 1;
    }
    SetMultiSampleParameters(pp);
}

// One attempt at the device (the Ex device when the runtime offers it) with
// the given vertex processing; the parameters the device settled on are kept.
K_HRESULT TryCreateDevice(uint32_t vertexProcessing, bool fullScreenMode) {
    GraphicsDevice& g = g_GraphicsDevice;
    uint32_t behaviour = (g.multithreaded ? K_D3DCREATE_MULTITHREADED : 0u) |
                         (g.fpuPreserve ? K_D3DCREATE_FPU_PRESERVE : 0u) | vertexProcessing;
    // CreateDevice may write to the parameters it is given. Working on a copy keeps a failed
    // attempt from spoiling g.presentParams, which the second attempt in CreateDeviceObject starts
    // from.
    K_D3DPRESENT_PARAMETERS p = g.presentParams;
    K_HRESULT hr;
    if (g.d3dEx) {
        K_IDirect3DDevice9Ex* dx = nullptr;
        // The full-screen mode pointer must be null for a windowed device, so displayModeEx is
        // passed only when the device takes over the display.
        hr = g.d3dEx->CreateDeviceEx(Adapter(), K_D3DDEVTYPE_HAL, g_Window.hwnd, behaviour, &p,
                                     fullScreenMode ? &g.displayModeEx : nullptr, &dx);
        if (K_SUCCEEDED(hr)) {
            g.deviceEx = dx;
            g.device = dx;
        }
    } else {
        K_IDirect3DDevice9* d = nullptr;
        hr = g.d3d->CreateDevice(Adapter(), K_D3DDEVTYPE_HAL, g_Window.hwnd, behaviour, &p, &d);
        if (K_SUCCEEDED(hr)) g.device = d;
    }
    if (K_SUCCEEDED(hr)) g.presentParams = p;
    return hr;
}

// Hardware (mixed) vertex processing when shader model 2 is there and the
// program allows it, software vertex processing otherwise or when that fails.
int CreateDeviceObject(bool fullScreenMode) {
    GraphicsDevice& g = g_GraphicsDevice;
    bool created = false;
    g.shaderHardware = 0;
    if (!g.softwareVertexProcessing) {
        K_D3DCAPS9 hw{};
        g.d3d->GetDeviceCaps(Adapter(), K_D3DDEVTYPE_HAL, &hw);
        // Decided from the adapter's capabilities before the device exists, because the vertex
        // processing mode is an argument of its creation.
        g.shaderHardware =
            (hw.VertexShaderVersion & 0xFFFF) >= 0x200 && (hw.PixelShaderVersion & 0xFFFF) >= 0x200 ? 1 : 0;
        LogWrite(g.d3dEx ? "IDirect3DDevice9Ex オブジェクトを取得します.... "
                         : "IDirect3DDevice9 オブジェクトを取得します.... ");
        created = K_SUCCEEDED(TryCreateDevice(
            g.shaderHardware ? K_D3DCREATE_MIXED_VERTEXPROCESSING : K_D3DCREATE_SOFTWARE_VERTEXPROCESSING,
            fullScreenMode));
        if (created) LogWrite("ハードウエア頂点演算を使用します\n");
        else g.shaderHardware = 0;
    }
    if (!created) {
        if (K_FAILED(TryCreateDevice(K_D3DCREATE_SOFTWARE_VERTEXPROCESSING, fullScreenMode)))
            return LogWrite(g.d3dEx ? "Direct3DDevice9Ex の作成に失敗しました\n"
                                    : "Direct3DDevice9 の作成に失敗しました\n");
        LogWrite("ソフトウエア頂点演算を使用します\n");
    }
    // Limits the frames queued ahead of the display to one, which shortens the delay between
    // drawing and display. The call exists only on the Ex device.
    if (g.deviceEx) g.deviceEx->SetMaximumFrameLatency(1);
    return 0;
}

// A few cleared frames so that the window shows no garbage, then the back
// buffer and swap chain the drawing code uses.
void ShowClearedFrames() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_D3DCOLOR bg = BackgroundColour();
    for (int i = 0; i < 3; ++i) {
        g.device->Clear(0, nullptr, K_D3DCLEAR_TARGET, bg, 1.0f, 0);
        g.device->Present(nullptr, nullptr, nullptr, nullptr);
    }
    // One more clear without Present, so the program's first drawing lands on the background
    // colour.
    g.device->Clear(0, nullptr, K_D3DCLEAR_TARGET, bg, 1.0f, 0);
    g.device->GetBackBuffer(0, 0, K_D3DBACKBUFFER_TYPE_MONO, &g.backBuffer);
    g.device->GetSwapChain(0, &g.swapChain);
}

// The refresh period: the time between two starts of the vertical blank.
void MeasureRefreshPeriod() {
    // The first pair of waits ends as a blank finishes, which lines the clock up with the raster;
    // the second pair ends one blank later. At 60 Hz the difference is 16 or 17 ms. If the raster
    // status cannot be read the waits return at once and the result is near 0.
    WaitRaster(1);
    WaitRaster(0);
    uint32_t t0 = K_timeGetTime();
    WaitRaster(1);
    WaitRaster(0);
    g_GraphicsDevice.refreshPeriodMs = static_cast<int>(K_timeGetTime() - t0);
}

// Logs the adapter and the back buffer's format, which becomes the screen format.
void LogAdapterAndScreenFormat() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_D3DADAPTER_IDENTIFIER9 id{};
    g.d3d->GetAdapterIdentifier(Adapter(), 0, &id);
    LogPrintf("Driver:%s  Description:%s", id.Driver, id.Description);

    K_D3DSURFACE_DESC bd{};
    if (g.backBuffer) g.backBuffer->GetDesc(&bd);
    // Taken from the real back buffer, not from the requested parameters. Depth matching, format
    // probing and the lock test all use this value, so it is set before them. Without a back
    // buffer it is the zero of the cleared descriptor.
    g.screenFormat = bd.Format;
    const char* screenName = "";
    switch (bd.Format) {
    case K_D3DFMT_X8R8G8B8: screenName = "D3DFMT_X8R8G8B8"; break;
    case K_D3DFMT_R5G6B5: screenName = "D3DFMT_R5G6B5"; break;
    case K_D3DFMT_X1R5G5B5: screenName = "D3DFMT_X1R5G5B5"; break;
    default: LogPrintf("バックバッファが対応していないフォーマット %d です", static_cast<int>(bd.Format)); break;
    }
    LogPrintf("画面のフォーマットは %s です", screenName);
}

// The first depth format (16, 24, 32 bits) that matches the screen format.
int ChooseDepthFormat() {
    GraphicsDevice& g = g_GraphicsDevice;
    static const Candidate depth[] = {
        {K_D3DFMT_D16, "D3DFMT_D16"}, {K_D3DFMT_D24X8, "D3DFMT_D24X8"}, {K_D3DFMT_D32, "D3DFMT_D32"}};
    g.depthFormat = K_D3DFMT_UNKNOWN;
    // Takes the smallest depth that fits, so D16 wins whenever the device accepts it. No match at
    // all makes CreateRenderDevice fail.
    for (const Candidate& c : depth)
        if (K_SUCCEEDED(
                g.d3d->CheckDepthStencilMatch(Adapter(), K_D3DDEVTYPE_HAL, g.screenFormat, g.screenFormat, c.format))) {
            g.depthFormat = c.format;
            LogPrintf("Ｚバッファのフォーマットは %s です", c.name);
            return 0;
        }
    return LogWrite("使用できる Zバッファフォーマットが見つかりませんでした\n");
}

// Locking the back buffer is used when it is faster than drawing through a
// temporary buffer; the last of three timed rounds counts.
void ChooseBackBufferLock() {
    GraphicsDevice& g = g_GraphicsDevice;
    int lockTime = -1, copyTime = -1;
    // LockTestRound resets both times on entry, so the earlier rounds act as warm-up and a failure
    // in the last one counts even if the first two succeeded.
    for (int round = 0; round < 3; ++round) LockTestRound(&lockTime, &copyTime);
    g.backBufferLockUsable = 0;
    if (lockTime == -1 || copyTime == -1) {
        LogWrite("バックバッファロックはロックできません\n");
        return;
    }
    LogPrintf("バックバッファロック転送の時間:%dnsec  一時的な描画可能バッファを使用した転送の時間:%dnsec", lockTime,
              copyTime);
    if (lockTime < copyTime) {
        g.backBufferLockUsable = 1;
        LogWrite("バックバッファロックを使用します\n");
    } else {
        LogWrite("バックバッファロックを使用しません\n");
    }
}

}  // namespace

// Builds the device from g.d3d in a fixed order: parameters, multisampling, creation, state reset,
// first frames, then capabilities and formats. A failure after creation leaves the device in
// place, and the caller has to release it, as BuildDirect3DStack does through
// ReleaseDeviceObjects.
int CreateRenderDevice() {
    if (!g_GraphicsDevice.d3d) return -1;
    ReleaseRenderDevice();
    bool fullScreenMode = false;
    if (FillPresentParameters(&fullScreenMode) != 0) return -1;
    ChooseMultiSampling();
    if (CreateDeviceObject(fullScreenMode) != 0) return -1;

    MeasureVBlankInterval();
    // A new device starts with Direct3D's default states and nothing bound, so what was remembered
    // for an earlier device is dropped before the first state is set through the cache.
    ResetStateCache();
    ForgetCachedBindings();
    CacheRenderState(K_D3DRS_ZENABLE, K_D3DZB_TRUE);
    ShowClearedFrames();
    MeasureRefreshPeriod();
    LogWrite("成功\n");

    ReadCapabilities();
    LogAdapterAndScreenFormat();
    if (ChooseDepthFormat() != 0) return -1;
    if (ProbeFormats() != 0) return -1;
    LogCapabilities();
    ChooseBackBufferLock();
    return 0;
}

// Makes the depth surface for the current device and binds it. It needs the depth format and the
// final multisample values from CreateRenderDevice, since Direct3D requires depth buffer and
// render target to agree in multisampling.
int CreateDepthBuffer() {
    GraphicsDevice& g = g_GraphicsDevice;
    ReleaseObject(g.depthBuffer);
    if (!g.device) return -1;
    LogWrite("Ｚバッファを作成します.... ");
    // Rounds each side up to a power of two, so 640 x 480 gets a 1024 x 512 surface. That is never
    // smaller than the screen, as a depth buffer must cover its render target.
    int w = 1, h = 1;
    while (w < g.width) w <<= 1;
    while (h < g.height) h <<= 1;
    g.depthWidth = w;
    g.depthHeight = h;
    if (K_FAILED(g.device->CreateDepthStencilSurface(w, h, g.depthFormat, g.multiSampleType, g.multiSampleQuality, 1,
                                                     &g.depthBuffer, nullptr))) {
        g.depthBuffer = nullptr;
        return LogWrite("Ｚバッファの作成に失敗しました\n");
    }
    g.device->SetDepthStencilSurface(g.depthBuffer);
    g.device->Clear(0, nullptr, K_D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    LogWrite("成功\n");
    return 0;
}

// Makes an off-screen target that matches the back buffer in size, format and multisampling. An
// earlier one is released first, and a failed creation leaves the pointer null.
int CreateScreenRenderTarget() {
    GraphicsDevice& g = g_GraphicsDevice;
    ReleaseObject(g.screenTarget);
    if (!g.device) return -1;
    if (K_FAILED(g.device->CreateRenderTarget(g.width, g.height, g.screenFormat, g.multiSampleType,
                                              g.multiSampleQuality, 0, &g.screenTarget, nullptr))) {
        g.screenTarget = nullptr;
        return LogWrite("サブバックバッファの作成に失敗しました\n");
    }
    return 0;
}

// Builds a 128 x 128 x 128 lookup table that maps a colour, with red along x, green along y and
// blue along z, to its full-brightness version from RgbToMaxBrightness. At four bytes a texel it
// takes 8 MB, and as much again for the twin while it is filled.
int BuildRgbMaxVolume() {
    GraphicsDevice& g = g_GraphicsDevice;
    ReleaseObject(g.rgbMaxVolume);
    if (!g.device) return -1;
    K_IDirect3DVolumeTexture9* twin = nullptr;
    if (K_FAILED(g.device->CreateVolumeTexture(128, 128, 128, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_DEFAULT,
                                               &g.rgbMaxVolume, nullptr))) {
        g.rgbMaxVolume = nullptr;
        return LogWrite("RGBカラーを輝度を最大にしたRGB値に変換するためのボリュームテクスチャの作成に失敗しました\n");
    }
    // A texture in the default pool cannot be locked unless it is dynamic, so the table is written
    // into this system-memory twin and copied over with UpdateTexture. Both need the same size and
    // format.
    if (K_FAILED(g.device->CreateVolumeTexture(128, 128, 128, 1, 0, K_D3DFMT_X8R8G8B8, K_D3DPOOL_SYSTEMMEM, &twin,
                                               nullptr))) {
        ReleaseObject(g.rgbMaxVolume);
        return LogWrite(
            "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャの作成に失敗しました\n");
    }
    K_D3DLOCKED_BOX box{};
    if (K_FAILED(twin->LockBox(0, &box, nullptr, 0))) {
        twin->Release();
        ReleaseObject(g.rgbMaxVolume);
        return LogWrite(
            "RGBカラーを輝度を最大にしたRGB値に変換するための転送元用ボリュームテクスチャのロックに失敗しました\n");
    }
    for (int z = 0; z < 128; ++z)
        for (int y = 0; y < 128; ++y) {
            uint32_t* row =
                reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(box.pBits) + static_cast<size_t>(z) * box.SlicePitch +
                                            static_cast<size_t>(y) * box.RowPitch);
            for (int x = 0; x < 128; ++x) {
                int r = 255, gg = 255, b = 255;
                // Each step is 2 colour units, so texel (100, 50, 25) stands for (200, 100, 50)
                // and stores 0xFFFF8040. Colours with all three components below 16 stay white,
                // because the ratios between such small values would give strong, unsteady hues.
                if (!(x < 8 && y < 8 && z < 8)) RgbToMaxBrightness(x * 2, y * 2, z * 2, &r, &gg, &b);
                row[x] = 0xFF000000u | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(gg) << 8) |
                         static_cast<uint32_t>(b);
            }
        }
    // UpdateTexture cannot read a locked texture, so the twin is unlocked before the copy.
    twin->UnlockBox(0);
    g.device->UpdateTexture(twin, g.rgbMaxVolume);
    twin->Release();
    return 0;
}

// Changes the desktop mode in up to three attempts, each asking for less: the wanted refresh rate,
// then any rate, then 640 x 480 in place of 320 x 240. A successful later attempt leaves its
// changes in g, so the device is built for the mode actually set. Every return undoes the log
// indent.
int ApplyFullScreenDisplayMode() {
    GraphicsDevice& g = g_GraphicsDevice;
    LogPrintf("画面モードの変更処理を開始します %u x %u  %u bit ", static_cast<unsigned>(g.width),
              static_cast<unsigned>(g.height), static_cast<unsigned>(g.colourBits));
    LogIndent();
    if (g.colourBits != 16 && g.colourBits != 32) {
        LogUnindent();
        return -1;
    }
    LogWrite("画面解像度を変更します... ");
    // Reads size, depth and rate from g on each call, so it has to be called again after g
    // changes. The frequency field is marked as valid only for a nonzero rate; otherwise the
    // system picks one.
    auto fill = [&](K_DEVMODEA* m) {
        std::memset(m, 0, sizeof *m);
        m->size = sizeof *m;
        m->fields = K_DM_BITSPERPEL | K_DM_PELSWIDTH | K_DM_PELSHEIGHT;
        m->pelsWidth = static_cast<uint32_t>(g.width);
        m->pelsHeight = static_cast<uint32_t>(g.height);
        m->bitsPerPel = static_cast<uint32_t>(g.colourBits);
        if (g.refreshRate) {
            m->fields |= K_DM_DISPLAYFREQUENCY;
            m->displayFrequency = static_cast<uint32_t>(g.refreshRate);
        }
    };
    K_DEVMODEA mode;
    fill(&mode);
    bool ok = K_ChangeDisplaySettingsA(&mode, K_CDS_FULLSCREEN) == K_DISP_CHANGE_SUCCESSFUL;
    if (!ok) {
        // Cleared in g and not just for this attempt, so FillPresentParameters does not ask for
        // the refused rate later.
        g.refreshRate = 0;
        fill(&mode);
        ok = K_ChangeDisplaySettingsA(&mode, 0) == K_DISP_CHANGE_SUCCESSFUL;
    }
    if (!ok && g.width == 320 && g.height == 240) {
        g.width = 640;
        g.height = 480;
        // Marks the larger mode as emulation, so QueryScreenInfo still reports 320 x 240 to the
        // program.
        g.forced320x240 = 1;
        fill(&mode);
        ok = K_ChangeDisplaySettingsA(&mode, 0) == K_DISP_CHANGE_SUCCESSFUL;
    }
    if (!ok) {
        LogWrite("画面モードの変更に失敗しました\n");
        LogUnindent();
        return -1;
    }
    ApplyWindowModeStyle();
    LogWrite("成功しました\n");
    LogUnindent();
    return 0;
}

// Measures the time between blanks through DirectDraw, in microseconds, and accepts it after ten
// intervals in a row that each differ by less than 1000 from the one before. At most 60 blanks are
// tried; if they never settle, vblankPeriod stays -1 and WaitNextVBlank uses its fixed lead.
int MeasureVBlankInterval() {
    GraphicsDevice& g = g_GraphicsDevice;
    if (!g.directDraw) return 0;
    g.vblankPeriod = -1;
    g.directDraw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
    uint64_t previous = NowMicroseconds();
    // Far from a real interval, so the first one always takes the reset branch: 16667 - (-100000)
    // is well over 999. That interval then serves as the reference for the next and is not part of
    // the average.
    int64_t lastDiff = -100000;
    int stable = 0;
    int64_t sum = 0;
    for (int i = 0; i < 60 && stable < 10; ++i) {
        g.directDraw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
        uint64_t now = NowMicroseconds();
        int64_t diff = static_cast<int64_t>(now - previous);
        previous = now;
        if (diff - lastDiff > 999 || lastDiff - diff > 999) {
            stable = 0;
            sum = 0;
        } else {
            ++stable;
            sum += diff;
            // Only the steady run counts, since sum was cleared at the last jump. Ten intervals
            // adding up to 166670 give a period of 16667.
            if (stable == 10) g.vblankPeriod = static_cast<int>(sum / stable);
        }
        lastDiff = diff;
        if (stable < 10) K_Sleep(5);
    }
    WaitNextVBlank();
    return 0;
}

void WaitNextVBlank() {
    GraphicsDevice& g = g_GraphicsDevice;
    if (!g.directDraw) return;
    // How long after the last blank to sleep before blocking on the next. A period of 16667 gives
    // 13667, which leaves about 3 ms of margin for a late wake-up. Periods of 3000 or less give 0
    // and skip the sleep; an unmeasured period gives 4000.
    uint64_t lead =
        g.vblankPeriod > 0 ? static_cast<uint64_t>(g.vblankPeriod > 3000 ? g.vblankPeriod - 3000 : 0) : 4000u;
    uint64_t now = NowMicroseconds();
    if (now - g.lastVBlank < lead) {
        K_Sleep(0);
        while (NowMicroseconds() - g.lastVBlank < lead) K_Sleep(1);
    }
    g.directDraw->WaitForVerticalBlank(K_DDWAITVB_BLOCKBEGIN, nullptr);
    // Noted right after the blank begins, because the next call measures its sleep from this
    // moment.
    g.lastVBlank = NowMicroseconds();
    K_Sleep(0);
}

// ================================================================ choice of device
namespace {

// The Direct3D 9 devices the library can draw with: the software device
// first (the one every host has, and the one a failed device falls back
// to), then the OpenGL device.
const K_D3D9Device* const kDevices[] = {&K_SoftD3D9Device, &K_GlD3D9Device};
const K_D3D9Device* const kSoftwareDevice = kDevices[0];

// The device asked for by SetGraphicsDevice, and the one in use.
int g_RequestedDevice = KRLIB_DEVICE_AUTO;
// Null until ChooseGraphicsDevice has run, and null again after StopGraphicsSystem, so each start
// makes its own choice.
const K_D3D9Device* g_ChosenDevice = nullptr;

// KRLIB_DEVICE overrides the program's request: "software" (or "soft"),
// "opengl", "auto". Unknown names keep the request.
int RequestedDevice() {
    const char* wanted = K_GetEnvironmentVariable("KRLIB_DEVICE");
    if (wanted == nullptr || wanted[0] == '\0') return g_RequestedDevice;
    if (std::strcmp(wanted, "software") == 0 || std::strcmp(wanted, "soft") == 0) return KRLIB_DEVICE_SOFTWARE;
    if (std::strcmp(wanted, "opengl") == 0) return KRLIB_DEVICE_OPENGL;
    if (std::strcmp(wanted, "auto") == 0) return KRLIB_DEVICE_AUTO;
    // Indexed by g_RequestedDevice, so the order has to match the values of the KRLIB_DEVICE
    // constants. SetGraphicsDevice admits just those three, which keeps the index in range.
    static const char* const kNames[] = {"auto", "soft", "opengl"};
    LogPrintf("KRLIB_DEVICE で指定されたデバイス %s はありません、%s を使用します", wanted, kNames[g_RequestedDevice]);
    return g_RequestedDevice;
}

void PresentToWindow(void* window, const uint32_t* argb, int width, int height, int pitchPixels) {
    K_PresentToWindow(window, argb, width, height, pitchPixels);
}

void UseDevice(const K_D3D9Device* device) {
    // Also called a second time by FallBackToSoftwareDevice, so the registration and present hook
    // of the new device follow those of the one that failed. It has to run before the Direct3D
    // object is acquired.
    g_ChosenDevice = device;
    device->registerObjects();
    device->setPresentHook(&PresentToWindow);
}

}  // namespace

int SetGraphicsDevice(int device) {
    ApiCallScope scope;
    if (device != KRLIB_DEVICE_AUTO && device != KRLIB_DEVICE_SOFTWARE && device != KRLIB_DEVICE_OPENGL)
        return LogPrintf("SetGraphicsDevice: %d は使用できないデバイスの値です", device);
    // The choice is made during initialisation, before the main window exists, so a later request
    // would come too late.
    if (g_Library.initialised) return LogWrite("SetGraphicsDevice は InitLibrary の前に呼んでください\n");
    g_RequestedDevice = device;
    return 0;
}

const K_D3D9Device* ChosenGraphicsDevice() {
    if (g_ChosenDevice) return g_ChosenDevice;
    // Before the choice is made this is a forecast without probing anything: AUTO answers with the
    // software device, even if ChooseGraphicsDevice may pick OpenGL later.
    return RequestedDevice() == KRLIB_DEVICE_OPENGL ? &K_GlD3D9Device : kSoftwareDevice;
}

int ChooseGraphicsDevice() {
    const int requested = RequestedDevice();
    // Starts from the software device and replaces it only if OpenGL can be prepared. AUTO falls
    // back silently, while an explicit OpenGL request logs the change. The function always returns
    // 0, because there is always a device to use.
    const K_D3D9Device* device = kSoftwareDevice;
    if (requested != KRLIB_DEVICE_SOFTWARE) {
        // AUTO takes OpenGL only on a hardware renderer: on a software
        // rasteriser the software device is the faster one.
        const K_D3D9Device& gl = K_GlD3D9Device;
        if (gl.prepare(requested == KRLIB_DEVICE_AUTO) == 0) device = &gl;
        else if (requested == KRLIB_DEVICE_OPENGL)
            LogWrite("OpenGL 3.3 のコンテキストを作成できません、soft デバイスを使用します\n");
    }
    if (device == kSoftwareDevice) K_SetOpenGLWindows(0);
    UseDevice(device);
    return 0;
}

namespace {

// After a device other than the software one could not be brought up: the
// software device in its place, with a log line.
bool FallBackToSoftwareDevice() {
    // Returning false for the software device limits BuildDirect3DStack to one retry.
    // g_ChosenDevice must not be null here; StartGraphicsSystem makes sure of that before it
    // builds.
    if (g_ChosenDevice == kSoftwareDevice) return false;
    LogPrintf("%s デバイスを作成できませんでした、soft デバイスを使用します", g_ChosenDevice->name);
    UseDevice(kSoftwareDevice);
    return true;
}

}  // namespace

namespace {

// Stops at the first failing step, because each needs the result of the one before: the Direct3D
// object, then the device, then its depth buffer. Objects already made are left for
// ReleaseDeviceObjects.
bool BringUpDirect3D() { return AcquireDirect3D() == 0 && CreateRenderDevice() == 0 && CreateDepthBuffer() == 0; }

// The device, its buffers and the Direct3D object after a failed bring-up.
void ReleaseDeviceObjects() {
    // Leaves the runtime DLL and DirectDraw in place, since both the retry and the software path
    // go on using them.
    GraphicsDevice& g = g_GraphicsDevice;
    ReleaseObject(g.depthBuffer);
    ReleaseDeviceChain("Direct3DDevice9 の解放 2\n");
    g.d3dEx = nullptr;
    ReleaseObject(g.d3d);
    g.inScene = 0;
}

}  // namespace

// Brings up everything below the drawing code and returns 0 with direct3dUsable telling whether
// Direct3D or the software path is active. -1 means neither can be used. After a late failure
// DirectDraw and the DLL are still held, and StopGraphicsSystem cleans them up.
int BuildDirect3DStack() {
    GraphicsDevice& g = g_GraphicsDevice;
    g.runtime = K_LoadLibraryA("d3d9.dll");
    if (!g.runtime) return LogWrite("d3d9.dll の読み込みに失敗しました\n");
    if (AcquireDirectDraw() != 0) {
        LogWrite("Direct3D9 DLL の解放 3\n");
        K_FreeLibrary(g.runtime);
        g.runtime = nullptr;
        return -1;
    }

    g.direct3dUsable = 0;
    bool displayFailed = false;
    if (!g.direct3dDisabled) {
        // Full screen through a window needs the desktop in the right mode before the device is
        // made. If the change fails, Direct3D is not tried at all and the fallback below does not
        // try the mode again.
        if (WindowedFullScreen() && ApplyFullScreenDisplayMode() != 0) displayFailed = true;
        bool up = !displayFailed && BringUpDirect3D();
        if (!displayFailed && !up && FallBackToSoftwareDevice()) {
            // The half-built objects of the failed device go before the second attempt, so that it
            // starts without a device, depth buffer or Direct3D object.
            ReleaseDeviceObjects();
            up = BringUpDirect3D();
        }
        if (up) {
            g.direct3dUsable = 1;
            // Shader pack: our device reports no programmable shaders, so the
            // pack decides "not used"; the call stays for a device that has them.
            if (g_GraphicsHooks.setupShaders) g_GraphicsHooks.setupShaders();
            else LogWrite("プログラマブルシェーダーを使用しません\n");
            // Tested after the shader hook, so it sees what that call decided. The result is not
            // checked: without the table Direct3D still counts as usable.
            if (g.shadersInUse) BuildRgbMaxVolume();
        }
    }
    if (g.direct3dUsable) return 0;

    ReleaseDeviceObjects();
    // The software path needs no mode change in a window. In full screen it needs the mode set
    // here, unless that already failed above, in which case the start is given up.
    if (g_Window.windowed || (!displayFailed && ApplyFullScreenDisplayMode() == 0)) {
        MeasureVBlankInterval();
        return 0;
    }
    return -1;
}

int ReleaseDirect3DStack() {
    GraphicsDevice& g = g_GraphicsDevice;
    // A rebuild keeps the models: their device buffers were released before.
    if (g_GraphicsHooks.deleteAllModels && !g_ScreenMode.rebuilding) g_GraphicsHooks.deleteAllModels();
    if (g_GraphicsHooks.releaseShaders) g_GraphicsHooks.releaseShaders();
    // Restores the desktop's own mode in the cases where ApplyFullScreenDisplayMode may have
    // changed it: full screen without Direct3D, or full screen through a window. A device that
    // took the display over gives it back when it is released.
    if ((!g_Window.windowed && !g.direct3dUsable) || WindowedFullScreen()) K_ChangeDisplaySettingsA(nullptr, 0);
    ReleaseObject(g.depthBuffer);
    ReleaseObject(g.screenTarget);
    ReleaseObject(g.backBuffer);
    ReleaseObject(g.swapChain);
    ReleaseObject(g.rgbMaxVolume);
    ResetStateCache();
    // Released after the buffers, targets and textures above, since those hold references to the
    // device; the Direct3D object follows it.
    if (g.device) {
        g.deviceEx = nullptr;
        ReleaseObject(g.device);
        LogWrite("Direct3DDevice9 の解放 3\n");
    }
    g.inScene = 0;
    g.d3dEx = nullptr;
    ReleaseObject(g.d3d);
    ReleaseObject(g.directDraw);
    if (g.runtime) {
        // The DLL goes last, because the Release calls above may run code inside it.
        K_FreeLibrary(g.runtime);
        g.runtime = nullptr;
        LogWrite("Direct3D9 DLL の解放 4\n");
    }
    g.direct3dUsable = 0;
    FreeDisplayModeList();
    return 0;
}

// Creates the memory images that take the place of the back buffer when Direct3D is not usable,
// and makes the primary one the drawing target. It takes its size from QueryScreenSize, so it
// never works with a zero side.
int CreateSoftwarePrimary() {
    GraphicsDevice& g = g_GraphicsDevice;
    int w, h;
    QueryScreenSize(&w, &h);
    std::memset(&g.softPrimary, 0, sizeof g.softPrimary);
    int layout = g.colourBits == 16 ? 0 : 1;
    if (MemImgCreate(&g.softPrimary, w, h, -1, 0, layout, 0, g.colourBits == 32 ? 1 : 0, 0, nullptr) != 0)
        FatalExit("プライマリサーフェス用の MEMIMG の作成に失敗しました\n");
    MemImgCreateScreen(&g.softBack, w, h, -1);
    MemImgCreateScreen(&g.softWork, w, h, -1);
    uint32_t rgb = (uint32_t{g.backgroundRed} << 16) | (uint32_t{g.backgroundGreen} << 8) | g.backgroundBlue;
    // Filled with the background colour, converted to the image's own pixel layout, so the first
    // picture shows no leftover memory.
    MemImgFill(&g.softPrimary, nullptr, MemImgColourValue(&g.softPrimary, rgb));
    g.softTarget = &g.softPrimary;
    return 0;
}

// ================================================================ start and stop
namespace {

void ScreenSizeForMath(int* width, int* height) { QueryScreenSize(width, height); }

// Window hooks the window code calls into.
void HookScreenSettings(int* width, int* height, int* bits, int* refreshRate) {
    const GraphicsDevice& g = g_GraphicsDevice;
    QueryScreenSize(width, height);
    if (bits) *bits = g.colourBits ? g.colourBits : 16;
    if (refreshRate) *refreshRate = g.refreshRate ? g.refreshRate : 60;
}
int HookHasDevice() { return g_GraphicsDevice.direct3dUsable && g_GraphicsDevice.device ? 1 : 0; }
int HookPresentBackBuffer() {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return -1;
    return K_SUCCEEDED(d->Present(nullptr, nullptr, nullptr, nullptr)) ? 0 : -1;
}
// Requires a finished start. While the stack is still being built direct3dUsable is also 0, and
// that must not be taken for software rendering.
int HookSoftware() { return g_GraphicsDevice.started && !g_GraphicsDevice.direct3dUsable ? 1 : 0; }
int HookTargetIsFront() { return g_DrawSettings.target == SCREEN_FRONT ? 1 : 0; }
int HookTargetIsBack() { return g_DrawSettings.target == SCREEN_BACK ? 1 : 0; }
void HookSetForced(int on) { SetForced320x240(on); }
void HookPresentRect(const K_RECT* rect) { PresentScreen(rect); }
void HookReapplyArea() {
    const Rect& r = g_DrawSettings.clipRequest;
    SetClipArea(r.left, r.top, r.right, r.bottom);
}

}  // namespace

// Fills in defaults, picks the device, installs the hooks and builds the stack, then resets the
// drawing state for the path that came up. Calling it again while started returns 0 without doing
// anything.
int StartGraphicsSystem() {
    GraphicsDevice& g = g_GraphicsDevice;
    if (g.started) return 0;
    if (g.width == 0 || g.height == 0) {
        if (g.width == 0) g.width = 640;
        if (g.height == 0) g.height = 480;
    }
    if (g.colourBits == 0) g.colourBits = 16;
    // Full-screen 320 x 240 is emulated: the device gets 640 x 480 and requested320x240 remembers
    // what the program asked for. This has to happen before the build, which reads both the size
    // and the flag.
    if (g.width == 320 && g.height == 240 && !g_Window.windowed) {
        g.requested320x240 = 1;
        g.width = 640;
        g.height = 480;
    }
    SetScreenSizeSource(&ScreenSizeForMath);
    // The library chooses before it makes the main window; a start without
    // it (the graphics tests) chooses here.
    if (!g_ChosenDevice) ChooseGraphicsDevice();
    WindowHooks& wh = g_WindowHooks;
    wh.getScreenSettings = &HookScreenSettings;
    wh.hasGraphicsDevice = &HookHasDevice;
    wh.presentBackBuffer = &HookPresentBackBuffer;
    wh.softwareRendering = &HookSoftware;
    wh.drawTargetIsFront = &HookTargetIsFront;
    wh.drawTargetIsBack = &HookTargetIsBack;
    wh.setForced320x240 = &HookSetForced;
    wh.presentScreenRect = &HookPresentRect;
    wh.reapplyDrawArea = &HookReapplyArea;
    InstallRebuildHooks();

    if (BuildDirect3DStack() != 0) {
        // Runs with started still 0, so it takes the short branch and releases just what the build
        // left behind.
        StopGraphicsSystem();
        return -1;
    }
    // Set before the drawing state is prepared, so code called from here on sees a running system;
    // HookSoftware, for one, checks it.
    g.started = 1;
    ResetDrawingState();
    if (g.direct3dUsable) SetInitialRenderState();
    else CreateSoftwarePrimary();
    // The default camera and light come with the drawing-state reset above.
    InstallDefaultCamera();
    MemImgStartTables();
    if (g_GraphicsHooks.startFontSystem) g_GraphicsHooks.startFontSystem();
    return 0;
}

int StopGraphicsSystem() {
    GraphicsDevice& g = g_GraphicsDevice;
    g_ChosenDevice = nullptr;  // the next start chooses again
    if (g_GraphicsHooks.endFontSystem) g_GraphicsHooks.endFontSystem();
    if (!g.started) {
        // A failed start may have left part of the stack behind.
        if (g.runtime || g.directDraw || g.d3d || g.device) ReleaseDirect3DStack();
        return 0;
    }
    // Pending drawing goes out while the device and the images it refers to still exist. Graphics,
    // buffer handles, masks and lights follow, and then the stack under them.
    FlushDrawBatch();
    StopFrontScreenTimer();
    DeleteAllGraphics();
    if (g_GraphicsHooks.deleteAllBufferHandles) g_GraphicsHooks.deleteAllBufferHandles();
    if (g_GraphicsHooks.deleteAllMasks) g_GraphicsHooks.deleteAllMasks();
    DeleteEveryLight();
    ReleaseDirect3DStack();
    FreeDrawBatch();
    // With Direct3D these images were never made by CreateSoftwarePrimary, so each is checked
    // before it is released.
    if (MemImgIsValid(&g.softPrimary)) MemImgRelease(&g.softPrimary);
    if (MemImgIsValid(&g.softBack)) MemImgRelease(&g.softBack);
    if (MemImgIsValid(&g.softWork)) MemImgRelease(&g.softWork);
    g.softTarget = nullptr;
    if (g_GraphicsHooks.closeShaderPack) g_GraphicsHooks.closeShaderPack();
    g.started = 0;
    WindowHooks& wh = g_WindowHooks;
    // Cleared because these hooks need a device or drawing state. getScreenSettings and
    // setForced320x240 stay installed, since they work on stored settings alone.
    wh.hasGraphicsDevice = nullptr;
    wh.presentBackBuffer = nullptr;
    wh.softwareRendering = nullptr;
    wh.drawTargetIsFront = nullptr;
    wh.drawTargetIsBack = nullptr;
    wh.presentScreenRect = nullptr;
    wh.reapplyDrawArea = nullptr;
    RemoveRebuildHooks();
    return 0;
}

int BeginSceneIfNeeded() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return -1;
    // Direct3D does not allow nested scenes, so inScene records an open one and repeated calls
    // cost nothing. EndSceneIfBegun clears it, and so does each function here that releases the
    // device.
    if (!g.inScene) {
        d->BeginScene();
        g.inScene = 1;
    }
    return 0;
}

int EndSceneIfBegun() {
    GraphicsDevice& g = g_GraphicsDevice;
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    if (!d) return -1;
    if (g.inScene) {
        d->EndScene();
        g.inScene = 0;
    }
    return 0;
}
