// The objects behind the d3d9.h interfaces: the software device, and the
// state records and resources (with their CPU images) that the OpenGL
// device in platform/d3d9gl builds on. Nothing else includes this file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/d3d9/d3d9.h"

namespace kd3d {

// ---------------------------------------------------------------- formats
enum class FormatKind : uint8_t { None, Masks, Luminance, Dxt, Depth, Index, Vertex };

struct FormatInfo {
    K_D3DFORMAT format;
    FormatKind kind;
    int bytesPerPixel;  // 0 for block formats
    int blockBytes;     // DXT: 8 or 16
    uint32_t aMask, rMask, gMask, bMask;
};

// Null for formats the device does not know.
const FormatInfo* FindFormat(K_D3DFORMAT format);
bool IsDisplayFormat(K_D3DFORMAT format);
bool IsRenderTargetFormat(K_D3DFORMAT format);
bool IsTextureFormat(K_D3DFORMAT format);
bool IsDepthFormat(K_D3DFORMAT format);

// One pixel of a mask or luminance format to and from A8R8G8B8.
uint32_t DecodePixel(const FormatInfo* info, const uint8_t* p);
void EncodePixel(const FormatInfo* info, uint8_t* p, uint32_t argb);
// A 4x4 DXT block to sixteen A8R8G8B8 texels in row order.
void DecodeDxtBlock(K_D3DFORMAT format, const uint8_t* block, uint32_t out[16]);

// The non-throwing array of the platform (every array sized by what a caller
// asks for: images, vertex and index data).
template <class T>
using Buffer = K_Buffer<T>;

// ---------------------------------------------------------------- device copies
// A copy of a resource that a device keeps outside the resource (the OpenGL
// device keeps textures and buffers in video memory). The resource tells it
// when it goes; an image whose pixels are newer in the copy is brought back
// before the CPU touches it.
class DeviceCopy {
public:
    virtual void ResourceGone() = 0;
    virtual void PullPixels(struct Image& image) = 0;

protected:
    ~DeviceCopy() = default;
};

// The link from a resource to its device copy: moves with the resource and
// tells the copy when the resource is destroyed.
struct DeviceCopyLink {
    DeviceCopy* copy = nullptr;
    DeviceCopyLink() = default;
    DeviceCopyLink(const DeviceCopyLink&) = delete;
    DeviceCopyLink& operator=(const DeviceCopyLink&) = delete;
    DeviceCopyLink(DeviceCopyLink&& o) noexcept : copy(o.copy) { o.copy = nullptr; }
    DeviceCopyLink& operator=(DeviceCopyLink&& o) noexcept {
        std::swap(copy, o.copy);
        return *this;
    }
    ~DeviceCopyLink() {
        if (copy) copy->ResourceGone();
    }
};

// ---------------------------------------------------------------- images
// Pixel storage of one surface or volume level. Depth formats are stored as
// floats in 0..1 whatever their nominal precision.
struct Image {
    K_D3DFORMAT format = 0;
    const FormatInfo* info = nullptr;
    int width = 0, height = 0, depth = 1;
    int pitch = 0;       // bytes per row (per block row for DXT)
    int slicePitch = 0;  // bytes per slice
    int rows = 0;        // rows of storage per slice (block rows for DXT)
    Buffer<uint8_t> bits;
    uint32_t version = 1;  // advanced whenever the pixels change
    // A8R8G8B8 copy for sampling formats that are not stored that way.
    Buffer<uint32_t> argb;
    uint32_t argbVersion = 0;
    // The device's copy of the pixels, and whether it is newer than bits.
    DeviceCopyLink deviceCopy;
    bool cpuStale = false;

    bool Allocate(K_D3DFORMAT fmt, int w, int h, int d);
    uint8_t* Row(int y, int z = 0) {
        return bits.data() + static_cast<size_t>(z) * slicePitch + static_cast<size_t>(y) * pitch;
    }
    const uint8_t* Row(int y, int z = 0) const {
        return bits.data() + static_cast<size_t>(z) * slicePitch + static_cast<size_t>(y) * pitch;
    }
    // Texels as A8R8G8B8 rows of width pixels (decoded once per change);
    // null when the decoded copy cannot be allocated.
    const uint32_t* Argb(int* pitchPixels, uint32_t* orMask);
    uint32_t ReadArgb(int x, int y, int z = 0) const;
    void WriteArgb(int x, int y, uint32_t argb, int z = 0);
    void Touch() { ++version; }
    // Brings the pixels back from the device's copy when that is newer.
    void SyncToCpu() {
        if (cpuStale && deviceCopy.copy) deviceCopy.copy->PullPixels(*this);
    }
};

extern std::atomic<int> g_liveObjects;

// ---------------------------------------------------------------- resources
class TextureImpl;
class VolumeTextureImpl;

class SurfaceImpl final : public K_IDirect3DSurface9 {
public:
    // container: the texture whose count this surface shares (or null).
    SurfaceImpl(K_IUnknown* container, uint32_t usage, uint32_t pool, bool lockable);
    ~SurfaceImpl();
    K_HRESULT QueryInterface(const K_GUID& iid, void** object) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetType() override { return K_D3DRTYPE_SURFACE; }
    K_HRESULT GetDesc(K_D3DSURFACE_DESC* desc) override;
    K_HRESULT LockRect(K_D3DLOCKED_RECT* locked, const K_RECT* rect, uint32_t flags) override;
    K_HRESULT UnlockRect() override;

    Image image;
    uint32_t usage;
    uint32_t pool;
    bool lockable;
    bool locked = false;
    bool lockedReadOnly = false;
    K_IUnknown* container;

private:
    std::atomic<uint32_t> refs_{1};
};

// Up to N values in place, for lists with a bound (no allocation).
template <class T, size_t N>
struct FixedList {
    static constexpr size_t kMax = N;
    T items[N]{};
    size_t count = 0;
    size_t size() const { return count; }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    // false when the list is full.
    bool Push(const T& v) {
        if (count == N) return false;
        items[count++] = v;
        return true;
    }
    void Clear() { count = 0; }
};

// The mip levels of a texture: a side of at most 2^31 texels has at most 32.
template <class T>
using MipLevels = FixedList<T, 32>;

class TextureImpl final
    : public K_ComObject<TextureImpl, K_IDirect3DTexture9, K_IID_IDirect3DTexture9, K_IID_IDirect3DBaseTexture9> {
public:
    TextureImpl(uint32_t usage, uint32_t pool);
    ~TextureImpl();
    uint32_t GetType() override { return K_D3DRTYPE_TEXTURE; }
    uint32_t GetLevelCount() override { return static_cast<uint32_t>(levels.size()); }
    K_HRESULT GetLevelDesc(uint32_t level, K_D3DSURFACE_DESC* desc) override;
    K_HRESULT GetSurfaceLevel(uint32_t level, K_IDirect3DSurface9** surface) override;
    K_HRESULT LockRect(uint32_t level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, uint32_t flags) override;
    K_HRESULT UnlockRect(uint32_t level) override;

    MipLevels<SurfaceImpl*> levels;
    uint32_t usage, pool;
    K_D3DFORMAT format = 0;
};

class VolumeTextureImpl final : public K_ComObject<VolumeTextureImpl, K_IDirect3DVolumeTexture9,
                                                   K_IID_IDirect3DVolumeTexture9, K_IID_IDirect3DBaseTexture9> {
public:
    VolumeTextureImpl(uint32_t usage, uint32_t pool);
    ~VolumeTextureImpl();
    uint32_t GetType() override { return K_D3DRTYPE_VOLUMETEXTURE; }
    uint32_t GetLevelCount() override { return static_cast<uint32_t>(levels.size()); }
    K_HRESULT GetLevelDesc(uint32_t level, K_D3DVOLUME_DESC* desc) override;
    K_HRESULT LockBox(uint32_t level, K_D3DLOCKED_BOX* locked, const K_D3DBOX* box, uint32_t flags) override;
    K_HRESULT UnlockBox(uint32_t level) override;

    MipLevels<Image> levels;
    uint8_t lockedLevels[MipLevels<Image>::kMax] = {};
    uint32_t usage, pool;
    K_D3DFORMAT format = 0;
};

class VertexBufferImpl final
    : public K_ComObject<VertexBufferImpl, K_IDirect3DVertexBuffer9, K_IID_IDirect3DVertexBuffer9> {
public:
    VertexBufferImpl(uint32_t usage, uint32_t fvf, uint32_t pool);
    ~VertexBufferImpl();
    uint32_t GetType() override { return K_D3DRTYPE_VERTEXBUFFER; }
    K_HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    K_HRESULT Unlock() override;
    K_HRESULT GetDesc(K_D3DVERTEXBUFFER_DESC* desc) override;

    Buffer<uint8_t> data;  // sized by the creating call
    uint32_t usage, fvf, pool;
    int lockCount = 0;
    uint32_t version = 1;  // advanced by every lock that may write
    DeviceCopyLink deviceCopy;
};

class IndexBufferImpl final
    : public K_ComObject<IndexBufferImpl, K_IDirect3DIndexBuffer9, K_IID_IDirect3DIndexBuffer9> {
public:
    IndexBufferImpl(uint32_t usage, K_D3DFORMAT format, uint32_t pool);
    ~IndexBufferImpl();
    uint32_t GetType() override { return K_D3DRTYPE_INDEXBUFFER; }
    K_HRESULT Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    K_HRESULT Unlock() override;
    K_HRESULT GetDesc(K_D3DINDEXBUFFER_DESC* desc) override;

    Buffer<uint8_t> data;  // sized by the creating call
    uint32_t usage;
    K_D3DFORMAT format;
    uint32_t pool;
    int lockCount = 0;
    uint32_t version = 1;  // advanced by every lock that may write
    DeviceCopyLink deviceCopy;
};

// Components a vertex element of a declaration type carries.
inline int TypeDims(int type) {
    switch (type) {
    case K_D3DDECLTYPE_FLOAT1: return 1;
    case K_D3DDECLTYPE_FLOAT2:
    case K_D3DDECLTYPE_SHORT2: return 2;
    case K_D3DDECLTYPE_FLOAT3: return 3;
    default: return 4;
    }
}

// Where each vertex component lives; offsets -1 when absent.
struct VertexLayout {
    bool pretransformed = false;
    int positionStream = 0, positionOffset = -1, positionType = K_D3DDECLTYPE_FLOAT3;
    int normalStream = 0, normalOffset = -1, normalType = K_D3DDECLTYPE_FLOAT3;
    int diffuseStream = 0, diffuseOffset = -1, diffuseType = K_D3DDECLTYPE_D3DCOLOR;
    int specularStream = 0, specularOffset = -1, specularType = K_D3DDECLTYPE_D3DCOLOR;
    int texStream[8] = {}, texOffset[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int texType[8] = {};
    int stride = 0;  // FVF vertex size; 0 for declarations
};
bool LayoutFromFvf(uint32_t fvf, VertexLayout* layout);

class VertexDeclarationImpl final
    : public K_ComObject<VertexDeclarationImpl, K_IDirect3DVertexDeclaration9, K_IID_IDirect3DVertexDeclaration9> {
public:
    VertexDeclarationImpl();
    ~VertexDeclarationImpl();
    K_HRESULT GetDeclaration(K_D3DVERTEXELEMENT9* elements, uint32_t* count) override;

    Buffer<K_D3DVERTEXELEMENT9> elements;  // with the end marker
    VertexLayout layout;
};

// Shader objects exist only while the shader test control is on: they keep
// their token stream, and drawing stays on the fixed-function pipeline.
template <class Interface>
class ShaderImpl final : public K_ComObject<ShaderImpl<Interface>, Interface> {
public:
    ShaderImpl() { ++g_liveObjects; }
    ~ShaderImpl() { --g_liveObjects; }
    // Shaders answer no interface, not even IUnknown.
    K_HRESULT QueryInterface(const K_GUID&, void** object) override {
        if (object) *object = nullptr;
        return K_E_NOINTERFACE;
    }
    Buffer<uint32_t> tokens;
};
using VertexShaderImpl = ShaderImpl<K_IDirect3DVertexShader9>;
using PixelShaderImpl = ShaderImpl<K_IDirect3DPixelShader9>;
// Shader objects made since the program started.
extern std::atomic<int> g_shadersCreated;

class DeviceImpl;

class SwapChainImpl final : public K_ComObject<SwapChainImpl, K_IDirect3DSwapChain9, K_IID_IDirect3DSwapChain9> {
public:
    explicit SwapChainImpl(DeviceImpl* device);
    ~SwapChainImpl();
    K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                      const void* dirtyRegion, uint32_t flags) override;
    K_HRESULT GetFrontBufferData(K_IDirect3DSurface9* destSurface) override;
    K_HRESULT GetBackBuffer(uint32_t index, uint32_t type, K_IDirect3DSurface9** backBuffer) override;
    K_HRESULT GetRasterStatus(K_D3DRASTER_STATUS* status) override;
    K_HRESULT GetDisplayMode(K_D3DDISPLAYMODE* mode) override;
    K_HRESULT GetPresentParameters(K_D3DPRESENT_PARAMETERS* parameters) override;

    DeviceImpl* device;  // the device owns the swap chain
    Buffer<SurfaceImpl*> backBuffers;

private:
};

// ---------------------------------------------------------------- texture stages
// Texture argument selectors used by an operation (bit 0: arg0, 1: arg1, 2: arg2).
inline int ArgsUsed(uint32_t op) {
    switch (op) {
    case K_D3DTOP_DISABLE: return 0;
    case K_D3DTOP_SELECTARG1: return 2;
    case K_D3DTOP_SELECTARG2: return 4;
    case K_D3DTOP_MULTIPLYADD:
    case K_D3DTOP_LERP: return 7;
    default: return 6;
    }
}
inline bool OpReadsTextureAlpha(uint32_t op) {
    return op == K_D3DTOP_BLENDTEXTUREALPHA || op == K_D3DTOP_BLENDTEXTUREALPHAPM;
}

// ---------------------------------------------------------------- the device
struct LightSlot {
    K_D3DLIGHT9 light;
    bool enabled;
};

struct StreamSource {
    VertexBufferImpl* buffer = nullptr;
    uint32_t offset = 0;
    uint32_t stride = 0;
};

// Vertex data handed to the pipeline: base pointer and stride per stream,
// and the number of vertices each stream holds.
struct StreamView {
    const uint8_t* base[16] = {};
    uint32_t stride[16] = {};
    uint64_t count[16] = {};
};

class Direct3DImpl;
// The pipeline's working memory and rasterising threads (soft_pipeline.cpp);
// null when out of memory.
struct Pipeline;
Pipeline* CreatePipeline();
void DestroyPipeline(Pipeline* pipeline);

// ---------------------------------------------------------------- rasterising threads
constexpr int kMaxRenderThreads = 16;
struct WorkerPool;
using JobFunction = void (*)(void* context, int index);
// A pool drawing on `threads` threads in all, the caller's among them; null
// for one thread (or when no thread could be started).
WorkerPool* StartWorkers(int threads);
void StopWorkers(WorkerPool* pool);
// Runs job(context, i) for every i in 0..count-1 on the pool and the calling
// thread; returns when all are done. Job i goes first to thread
// (i + shift) % threads, the same one in every batch, so that work on the
// same memory stays on one core (the calling thread is thread 0).
void RunJobs(WorkerPool* pool, int count, JobFunction job, void* context, int shift = 0);
// Rows per band of the target that the pixel stage and the clears share
// out; band b of every pass goes first to the same thread.
constexpr int kBandRows = 16;
// Calls f(first, end) for the bands of rows covering [y0, y1), on the
// pool's threads.
template <class F>
void ForRowBands(WorkerPool* pool, int y0, int y1, F& f) {
    struct Context {
        F* f;
        int y0, y1;
    } context{&f, y0, y1};
    auto band = [](void* c, int i) {
        Context& x = *static_cast<Context*>(c);
        int first = (x.y0 / kBandRows + i) * kBandRows;
        int end = first + kBandRows;
        (*x.f)(first > x.y0 ? first : x.y0, end < x.y1 ? end : x.y1);
    };
    if (y1 <= y0) return;
    RunJobs(pool, (y1 - 1) / kBandRows - y0 / kBandRows + 1, band, &context, y0 / kBandRows);
}
// The threads of a device's pipeline (null: the calling thread alone).
WorkerPool* PipelineWorkers(Pipeline* pipeline);
// The thread count devices draw with: the one set, or the default
// (KRLIB_RENDER_THREADS, else the processor count; at most 16).
int RenderThreadSetting();

// The software device. Its state tables, bindings, resources and checks
// are also the OpenGL device's, which derives from it and draws elsewhere.
class DeviceImpl : public K_ComObject<DeviceImpl, K_IDirect3DDevice9Ex> {
public:
    DeviceImpl(Direct3DImpl* d3d, bool ex, K_HWND focusWindow, uint32_t flags);
    virtual ~DeviceImpl();
    // Builds the swap chain and default states; false on bad parameters.
    K_HRESULT Init(const K_D3DPRESENT_PARAMETERS& parameters);
    // What draws: the software pipeline here (called by Init once the
    // swap chain exists).
    virtual K_HRESULT InitRenderer();

    K_HRESULT QueryInterface(const K_GUID& iid, void** object) override;

    K_HRESULT TestCooperativeLevel() override;
    uint32_t GetAvailableTextureMem() override { return 512u << 20; }
    K_HRESULT GetDirect3D(K_IDirect3D9** d3d) override;
    K_HRESULT GetDeviceCaps(K_D3DCAPS9* caps) override;
    K_HRESULT GetDisplayMode(uint32_t swapChain, K_D3DDISPLAYMODE* mode) override;
    void SetCursorPosition(int, int, uint32_t) override {}
    K_BOOL ShowCursor(K_BOOL show) override {
        K_BOOL old = cursorShown_;
        cursorShown_ = show;
        return old;
    }
    K_HRESULT GetSwapChain(uint32_t index, K_IDirect3DSwapChain9** swapChain) override;
    uint32_t GetNumberOfSwapChains() override { return 1; }
    K_HRESULT Reset(K_D3DPRESENT_PARAMETERS* parameters) override;
    K_HRESULT Present(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                      const void*) override {
        return PresentFrame(sourceRect, destRect, destWindowOverride, 0);
    }
    // Present of the device and of its swap chain (which passes its flags).
    virtual K_HRESULT PresentFrame(const K_RECT* sourceRect, const K_RECT* destRect, K_HWND destWindowOverride,
                                   uint32_t flags);
    K_HRESULT GetBackBuffer(uint32_t swapChain, uint32_t index, uint32_t type,
                            K_IDirect3DSurface9** backBuffer) override;
    K_HRESULT GetRasterStatus(uint32_t swapChain, K_D3DRASTER_STATUS* status) override;
    K_HRESULT SetDialogBoxMode(K_BOOL enable) override;

    K_HRESULT CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage, K_D3DFORMAT format,
                            uint32_t pool, K_IDirect3DTexture9** texture, void** sharedHandle) override;
    K_HRESULT CreateVolumeTexture(uint32_t width, uint32_t height, uint32_t depth, uint32_t levels, uint32_t usage,
                                  K_D3DFORMAT format, uint32_t pool, K_IDirect3DVolumeTexture9** texture,
                                  void** sharedHandle) override;
    K_HRESULT CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, uint32_t pool,
                                 K_IDirect3DVertexBuffer9** buffer, void** sharedHandle) override;
    K_HRESULT CreateIndexBuffer(uint32_t length, uint32_t usage, K_D3DFORMAT format, uint32_t pool,
                                K_IDirect3DIndexBuffer9** buffer, void** sharedHandle) override;
    K_HRESULT CreateRenderTarget(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t multiSample,
                                 uint32_t multiSampleQuality, K_BOOL lockable, K_IDirect3DSurface9** surface,
                                 void** sharedHandle) override;
    K_HRESULT CreateDepthStencilSurface(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t multiSample,
                                        uint32_t multiSampleQuality, K_BOOL discard, K_IDirect3DSurface9** surface,
                                        void** sharedHandle) override;
    K_HRESULT UpdateSurface(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                            const K_POINT* destPoint) override;
    K_HRESULT UpdateTexture(K_IDirect3DBaseTexture9* source, K_IDirect3DBaseTexture9* dest) override;
    K_HRESULT GetRenderTargetData(K_IDirect3DSurface9* renderTarget, K_IDirect3DSurface9* dest) override;
    K_HRESULT GetFrontBufferData(uint32_t swapChain, K_IDirect3DSurface9* dest) override;
    K_HRESULT StretchRect(K_IDirect3DSurface9* source, const K_RECT* sourceRect, K_IDirect3DSurface9* dest,
                          const K_RECT* destRect, uint32_t filter) override;
    K_HRESULT ColorFill(K_IDirect3DSurface9* surface, const K_RECT* rect, K_D3DCOLOR color) override;
    K_HRESULT CreateOffscreenPlainSurface(uint32_t width, uint32_t height, K_D3DFORMAT format, uint32_t pool,
                                          K_IDirect3DSurface9** surface, void** sharedHandle) override;
    K_HRESULT SetRenderTarget(uint32_t index, K_IDirect3DSurface9* renderTarget) override;
    K_HRESULT GetRenderTarget(uint32_t index, K_IDirect3DSurface9** renderTarget) override;
    K_HRESULT SetDepthStencilSurface(K_IDirect3DSurface9* depthStencil) override;
    K_HRESULT GetDepthStencilSurface(K_IDirect3DSurface9** depthStencil) override;
    K_HRESULT BeginScene() override;
    K_HRESULT EndScene() override;
    K_HRESULT Clear(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_D3DCOLOR color, float z,
                    uint32_t stencil) override;
    K_HRESULT SetTransform(uint32_t state, const K_D3DMATRIX* matrix) override;
    K_HRESULT GetTransform(uint32_t state, K_D3DMATRIX* matrix) override;
    K_HRESULT MultiplyTransform(uint32_t state, const K_D3DMATRIX* matrix) override;
    K_HRESULT SetViewport(const K_D3DVIEWPORT9* viewport) override;
    K_HRESULT GetViewport(K_D3DVIEWPORT9* viewport) override;
    K_HRESULT SetMaterial(const K_D3DMATERIAL9* material) override;
    K_HRESULT GetMaterial(K_D3DMATERIAL9* material) override;
    K_HRESULT SetLight(uint32_t index, const K_D3DLIGHT9* light) override;
    K_HRESULT GetLight(uint32_t index, K_D3DLIGHT9* light) override;
    K_HRESULT LightEnable(uint32_t index, K_BOOL enable) override;
    K_HRESULT GetLightEnable(uint32_t index, K_BOOL* enable) override;
    K_HRESULT SetRenderState(uint32_t state, uint32_t value) override;
    K_HRESULT GetRenderState(uint32_t state, uint32_t* value) override;
    K_HRESULT GetTexture(uint32_t stage, K_IDirect3DBaseTexture9** texture) override;
    K_HRESULT SetTexture(uint32_t stage, K_IDirect3DBaseTexture9* texture) override;
    K_HRESULT GetTextureStageState(uint32_t stage, uint32_t type, uint32_t* value) override;
    K_HRESULT SetTextureStageState(uint32_t stage, uint32_t type, uint32_t value) override;
    K_HRESULT GetSamplerState(uint32_t sampler, uint32_t type, uint32_t* value) override;
    K_HRESULT SetSamplerState(uint32_t sampler, uint32_t type, uint32_t value) override;
    K_HRESULT SetScissorRect(const K_RECT* rect) override;
    K_HRESULT GetScissorRect(K_RECT* rect) override;
    K_HRESULT DrawPrimitive(uint32_t type, uint32_t startVertex, uint32_t primitiveCount) override;
    K_HRESULT DrawIndexedPrimitive(uint32_t type, int32_t baseVertexIndex, uint32_t minVertexIndex,
                                   uint32_t numVertices, uint32_t startIndex, uint32_t primitiveCount) override;
    K_HRESULT DrawPrimitiveUP(uint32_t type, uint32_t primitiveCount, const void* vertexData,
                              uint32_t vertexStride) override;
    K_HRESULT DrawIndexedPrimitiveUP(uint32_t type, uint32_t minVertexIndex, uint32_t numVertices,
                                     uint32_t primitiveCount, const void* indexData, K_D3DFORMAT indexFormat,
                                     const void* vertexData, uint32_t vertexStride) override;
    K_HRESULT CreateVertexDeclaration(const K_D3DVERTEXELEMENT9* elements,
                                      K_IDirect3DVertexDeclaration9** declaration) override;
    K_HRESULT SetVertexDeclaration(K_IDirect3DVertexDeclaration9* declaration) override;
    K_HRESULT GetVertexDeclaration(K_IDirect3DVertexDeclaration9** declaration) override;
    K_HRESULT SetFVF(uint32_t fvf) override;
    K_HRESULT GetFVF(uint32_t* fvf) override;
    K_HRESULT CreateVertexShader(const uint32_t* function, K_IDirect3DVertexShader9** shader) override;
    K_HRESULT SetVertexShader(K_IDirect3DVertexShader9* shader) override;
    K_HRESULT GetVertexShader(K_IDirect3DVertexShader9** shader) override;
    K_HRESULT SetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) override;
    K_HRESULT GetVertexShaderConstantF(uint32_t start, float* data, uint32_t count) override;
    K_HRESULT SetVertexShaderConstantI(uint32_t start, const int* data, uint32_t count) override;
    K_HRESULT GetVertexShaderConstantI(uint32_t start, int* data, uint32_t count) override;
    K_HRESULT SetVertexShaderConstantB(uint32_t start, const K_BOOL* data, uint32_t count) override;
    K_HRESULT GetVertexShaderConstantB(uint32_t start, K_BOOL* data, uint32_t count) override;
    K_HRESULT SetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9* buffer, uint32_t offsetInBytes,
                              uint32_t stride) override;
    K_HRESULT GetStreamSource(uint32_t stream, K_IDirect3DVertexBuffer9** buffer, uint32_t* offsetInBytes,
                              uint32_t* stride) override;
    K_HRESULT SetIndices(K_IDirect3DIndexBuffer9* indices) override;
    K_HRESULT GetIndices(K_IDirect3DIndexBuffer9** indices) override;
    K_HRESULT CreatePixelShader(const uint32_t* function, K_IDirect3DPixelShader9** shader) override;
    K_HRESULT SetPixelShader(K_IDirect3DPixelShader9* shader) override;
    K_HRESULT GetPixelShader(K_IDirect3DPixelShader9** shader) override;
    K_HRESULT SetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) override;
    K_HRESULT GetPixelShaderConstantF(uint32_t start, float* data, uint32_t count) override;
    K_HRESULT SetPixelShaderConstantI(uint32_t start, const int* data, uint32_t count) override;
    K_HRESULT GetPixelShaderConstantI(uint32_t start, int* data, uint32_t count) override;
    K_HRESULT SetPixelShaderConstantB(uint32_t start, const K_BOOL* data, uint32_t count) override;
    K_HRESULT GetPixelShaderConstantB(uint32_t start, K_BOOL* data, uint32_t count) override;

    K_HRESULT SetMaximumFrameLatency(uint32_t maxLatency) override;
    K_HRESULT GetMaximumFrameLatency(uint32_t* maxLatency) override;
    K_HRESULT CheckDeviceState(K_HWND window) override;

    bool IsLost() const;
    // The part of the back buffer Present shows (s), where it goes (d) and
    // the size of the frame shown (fw x fh); false for bad rectangles.
    bool PresentGeometry(const K_RECT* src, const K_RECT* dst, K_RECT* s, K_RECT* d, int* fw, int* fh) const;
    // Clear's checks, and the area it may touch: the viewport, within the
    // scissor rectangle when that test is on.
    bool ClearArea(uint32_t count, const K_D3DRECT* rects, uint32_t flags, K_RECT* area) const;

    // Pipeline entry (soft_pipeline.cpp). indices null: sequential from firstVertex.
    virtual K_HRESULT DrawCommon(uint32_t type, uint32_t primitiveCount, const StreamView& streams, const void* indices,
                                 bool indices32, int64_t baseVertex, uint32_t firstVertex);

    Direct3DImpl* d3d;
    bool ex;
    K_HWND focusWindow;
    uint32_t behaviorFlags;
    uint64_t serial = 0;
    bool lost = false;
    K_D3DPRESENT_PARAMETERS params{};
    SwapChainImpl* swapChain = nullptr;

    SurfaceImpl* renderTarget = nullptr;
    SurfaceImpl* depthStencil = nullptr;
    uint32_t rs[K_D3DRS_COUNT] = {};
    uint32_t tss[8][K_D3DTSS_COUNT] = {};
    uint32_t samp[16][K_D3DSAMP_COUNT] = {};
    K_IDirect3DBaseTexture9* textures[16] = {};
    K_D3DMATRIX world{}, view{}, projection{}, textureMatrix[8]{};
    K_D3DVIEWPORT9 viewport{};
    K_RECT scissor{};
    K_D3DMATERIAL9 material{};
    Buffer<LightSlot> lights;
    Buffer<uint8_t> lightSet;
    uint32_t fvf = 0;
    VertexDeclarationImpl* declaration = nullptr;
    K_IDirect3DVertexShader9* vertexShader = nullptr;
    K_IDirect3DPixelShader9* pixelShader = nullptr;
    StreamSource streams[16];
    IndexBufferImpl* indexBuffer = nullptr;
    float vsConstF[256][4] = {};
    int vsConstI[16][4] = {};
    K_BOOL vsConstB[16] = {};
    float psConstF[224][4] = {};
    int psConstI[16][4] = {};
    K_BOOL psConstB[16] = {};
    bool inScene = false;
    uint32_t maxFrameLatency = 3;
    K_BOOL dialogBoxMode = 0;
    K_BOOL cursorShown_ = 1;

    // The pipeline's working memory and threads, made with the device.
    Pipeline* pipeline = nullptr;

    // The frame last shown: its size, and its pixels on the software device
    // (the OpenGL device keeps them in a texture).
    Buffer<uint32_t> front;
    int frontWidth = 0, frontHeight = 0;

private:
    void SetDefaultStates();
    void ReleaseBindings();
};

class Direct3DImpl : public K_ComObject<Direct3DImpl, K_IDirect3D9Ex> {
public:
    explicit Direct3DImpl(bool ex);
    virtual ~Direct3DImpl();
    // A new device object of this Direct3D's kind, not yet initialised.
    virtual DeviceImpl* NewDevice(bool exDevice, K_HWND focusWindow, uint32_t behaviorFlags);
    K_HRESULT QueryInterface(const K_GUID& iid, void** object) override;
    uint32_t GetAdapterCount() override { return 1; }
    K_HRESULT GetAdapterIdentifier(uint32_t adapter, uint32_t flags, K_D3DADAPTER_IDENTIFIER9* identifier) override;
    uint32_t GetAdapterModeCount(uint32_t adapter, K_D3DFORMAT format) override;
    K_HRESULT EnumAdapterModes(uint32_t adapter, K_D3DFORMAT format, uint32_t mode,
                               K_D3DDISPLAYMODE* displayMode) override;
    K_HRESULT GetAdapterDisplayMode(uint32_t adapter, K_D3DDISPLAYMODE* mode) override;
    K_HRESULT CheckDeviceType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                              K_D3DFORMAT backBufferFormat, K_BOOL windowed) override;
    K_HRESULT CheckDeviceFormat(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat, uint32_t usage,
                                uint32_t resourceType, K_D3DFORMAT checkFormat) override;
    K_HRESULT CheckDeviceMultiSampleType(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT surfaceFormat,
                                         K_BOOL windowed, uint32_t multiSampleType, uint32_t* qualityLevels) override;
    K_HRESULT CheckDepthStencilMatch(uint32_t adapter, uint32_t deviceType, K_D3DFORMAT adapterFormat,
                                     K_D3DFORMAT renderTargetFormat, K_D3DFORMAT depthStencilFormat) override;
    K_HRESULT GetDeviceCaps(uint32_t adapter, uint32_t deviceType, K_D3DCAPS9* caps) override;
    K_HRESULT CreateDevice(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                           K_D3DPRESENT_PARAMETERS* parameters, K_IDirect3DDevice9** device) override;
    K_HRESULT CreateDeviceEx(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                             K_D3DPRESENT_PARAMETERS* parameters, K_D3DDISPLAYMODEEX* fullScreenMode,
                             K_IDirect3DDevice9Ex** device) override;

    bool ex;

private:
    K_HRESULT MakeDevice(uint32_t adapter, uint32_t deviceType, K_HWND focusWindow, uint32_t behaviorFlags,
                         K_D3DPRESENT_PARAMETERS* parameters, bool exDevice, DeviceImpl** device);
};

// ---------------------------------------------------------------- process-wide settings
struct AdapterSettings {
    K_D3DDISPLAYMODE desktop;
    FixedList<K_D3DDISPLAYMODE, 64> modes;
    FixedList<K_D3DFORMAT, 64> unsupported;
    uint32_t maxTextureWidth, maxTextureHeight;
    bool squareOnly;
    bool blendOpCap, tssArgTempCap;
    bool createDeviceFails;
    uint64_t lostBeforeSerial;  // devices with a smaller serial are lost
    bool shadersAccepted;       // shader model 2.0 reported, shader code accepted
};
// Locked copy-out and update of the settings.
AdapterSettings GetSettings();
bool FormatAllowed(K_D3DFORMAT format);
void FillCaps(K_D3DCAPS9* caps);
uint64_t NextDeviceSerial();
uint32_t RefreshRateHz();
void StoreLastFrame(const Buffer<uint32_t>& pixels, int width, int height);
void CallPresentHook(K_HWND window, const uint32_t* argb, int width, int height);
// Monotonic clock in nanoseconds (the refresh clock's time base).
int64_t MonotonicNs();

// Vertices a draw of primCount primitives of the type reads (0 for an unknown type).
uint32_t VertexCount(uint32_t type, uint32_t primCount);
// Whether the rectangle is inside a w x h image and not empty.
bool RectInside(const K_RECT& r, int w, int h);

// Surface helpers shared by the device's copy operations.
SurfaceImpl* NewSurface(K_IUnknown* container, K_D3DFORMAT format, int width, int height, uint32_t usage, uint32_t pool,
                        bool lockable);

}  // namespace kd3d
