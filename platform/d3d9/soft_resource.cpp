// Resources of the software device: surfaces, textures, volume textures,
// vertex and index buffers and vertex declarations.
#include <new>

#include "platform/d3d9/soft_internal.h"

// Implements the resource objects of a Direct3D 9 style device in plain memory: a lock hands out a
// pointer into an image or byte array, and the matching unlock ends it. A texture is built from
// surfaces whose reference counting is forwarded to their container, while a volume texture holds
// bare images and tracks locks per level. Writable access is signalled to the rest of the device
// through Image::Touch at unlock, or through a buffer's version counter at lock. Fixed-function
// vertex formats are turned into byte offsets by LayoutFromFvf. The resource classes here count
// themselves in g_liveObjects from constructor to destructor.
const K_GUID K_IID_IDirect3D9 = {0x81BDCBCA, 0x64D4, 0x426D, {0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C}};
const K_GUID K_IID_IDirect3D9Ex = {0x02177241, 0x69FC, 0x400C, {0x8F, 0xF1, 0x93, 0xA4, 0x4D, 0xF6, 0x86, 0x1D}};
const K_GUID K_IID_IDirect3DDevice9 = {0xD0223B96, 0xBF7A, 0x43FD, {0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB}};
const K_GUID K_IID_IDirect3DDevice9Ex = {0xB18B10CE, 0x2649, 0x405A, {0x87, 0x0F, 0x95, 0xF7, 0x77, 0xD4, 0x31, 0x3A}};
const K_GUID K_IID_IDirect3DSurface9 = {0x4B6F7D30, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x53, 0x75, 0x72, 0x01}};
const K_GUID K_IID_IDirect3DTexture9 = {0x4B6F7D31, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x54, 0x65, 0x78, 0x01}};
const K_GUID K_IID_IDirect3DVolumeTexture9 = {
    0x4B6F7D32, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x56, 0x6F, 0x6C, 0x01}};
const K_GUID K_IID_IDirect3DBaseTexture9 = {
    0x4B6F7D33, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x42, 0x54, 0x78, 0x01}};
const K_GUID K_IID_IDirect3DVertexBuffer9 = {
    0x4B6F7D34, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x56, 0x42, 0x00, 0x01}};
const K_GUID K_IID_IDirect3DIndexBuffer9 = {
    0x4B6F7D35, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x49, 0x42, 0x00, 0x01}};
const K_GUID K_IID_IDirect3DVertexDeclaration9 = {
    0x4B6F7D36, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x56, 0x44, 0x00, 0x01}};
const K_GUID K_IID_IDirect3DSwapChain9 = {0x4B6F7D37, 0x6E73, 0x4B72, {0x80, 0x00, 0x44, 0x33, 0x53, 0x43, 0x00, 0x01}};

namespace kd3d {

// Level surfaces are counted as well as the texture that holds them, so one texture with three
// levels adds four. Volume levels are plain images and add nothing.
std::atomic<int> g_liveObjects{0};

namespace {

// Shared body for QueryInterface. The accepted list must end with a null pointer, because that is
// what stops the loop. A successful answer carries a new reference that the caller has to release,
// and a failed one leaves *object null.
K_HRESULT Answer(K_IUnknown* self, const K_GUID& iid, void** object, const K_GUID* const* accepted) {
    if (!object) return K_E_INVALIDARG;
    *object = nullptr;
    if (K_IsEqualGUID(iid, K_IID_IUnknown)) {
        *object = self;
        self->AddRef();
        return K_S_OK;
    }
    for (; *accepted; ++accepted)
        if (K_IsEqualGUID(iid, **accepted)) {
            *object = self;
            self->AddRef();
            return K_S_OK;
        }
    return K_E_NOINTERFACE;
}

// Clips a lock rectangle to the image; false when it is empty or outside.
bool CheckRect(const Image& img, const K_RECT* rect, K_RECT* out) {
    // A null rectangle selects the whole image. A given one is either passed on unchanged or
    // refused, never trimmed: on a 64x64 image, right = 65 fails.
    if (!rect) {
        *out = {0, 0, img.width, img.height};
        return true;
    }
    if (rect->left < 0 || rect->top < 0 || rect->right > img.width || rect->bottom > img.height ||
        rect->left >= rect->right || rect->top >= rect->bottom)
        return false;
    // DXT data is stored in 4x4 texel blocks, so an address exists only for a corner that starts a
    // block: left = 8 passes, left = 6 does not. The right and bottom edges are not held to this.
    if (img.info->kind == FormatKind::Dxt && ((rect->left & 3) || (rect->top & 3))) return false;
    *out = *rect;
    return true;
}

}  // namespace

// Returns null when either the object or its pixel storage cannot be allocated, so callers have
// one failure to test for.
SurfaceImpl* NewSurface(K_IUnknown* container, K_D3DFORMAT format, int width, int height, uint32_t usage, uint32_t pool,
                        bool lockable) {
    SurfaceImpl* s = new (std::nothrow) SurfaceImpl(container, usage, pool, lockable);
    if (!s) return nullptr;
    if (!s->image.Allocate(format, width, height, 1)) {
        // Detaching comes first so that Release counts down the surface's own refs_; with the
        // container still set, it would drop a reference on the container instead.
        s->container = nullptr;
        s->Release();
        return nullptr;
    }
    return s;
}

// ---------------------------------------------------------------- surfaces
SurfaceImpl::SurfaceImpl(K_IUnknown* c, uint32_t u, uint32_t p, bool l) : usage(u), pool(p), lockable(l), container(c) {
    // The container is stored without taking a reference, so its owner must clear the pointer
    // before the container goes away, as the TextureImpl destructor does.
    ++g_liveObjects;
}
SurfaceImpl::~SurfaceImpl() { --g_liveObjects; }

K_HRESULT SurfaceImpl::QueryInterface(const K_GUID& iid, void** object) {
    static const K_GUID* const ids[] = {&K_IID_IDirect3DSurface9, nullptr};
    return Answer(this, iid, object, ids);
}
// A contained surface has no lifetime of its own: references go to the container, which stays
// alive as long as someone holds one of its surfaces. refs_ is used only while container is null.
uint32_t SurfaceImpl::AddRef() { return container ? container->AddRef() : ++refs_; }
uint32_t SurfaceImpl::Release() {
    if (container) return container->Release();
    uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
}

K_HRESULT SurfaceImpl::GetDesc(K_D3DSURFACE_DESC* desc) {
    if (!desc) return K_D3DERR_INVALIDCALL;
    desc->Format = image.format;
    desc->Type = K_D3DRTYPE_SURFACE;
    desc->Usage = usage;
    desc->Pool = pool;
    desc->MultiSampleType = 0;
    desc->MultiSampleQuality = 0;
    desc->Width = static_cast<uint32_t>(image.width);
    desc->Height = static_cast<uint32_t>(image.height);
    return K_D3D_OK;
}

// One lock at a time is allowed per surface. The checks run before any state changes, so a refused
// call leaves an existing lock as it was.
K_HRESULT SurfaceImpl::LockRect(K_D3DLOCKED_RECT* out, const K_RECT* rect, uint32_t flags) {
    if (!out || locked || !lockable) return K_D3DERR_INVALIDCALL;
    K_RECT r;
    if (!CheckRect(image, rect, &r)) return K_D3DERR_INVALIDCALL;
    // The sync comes before the row address is taken, so pBits refers to the image as it stands
    // afterwards.
    image.SyncToCpu();
    int x = r.left, y = r.top;
    // For DXT, Row counts rows of blocks. With x = 8, y = 4 and 16-byte blocks, pBits is row 1
    // plus 2 * 16 = 32 bytes.
    if (image.info->kind == FormatKind::Dxt) {
        out->pBits = image.Row(y / 4) + (x / 4) * image.info->blockBytes;
    } else {
        out->pBits = image.Row(y) + x * image.info->bytesPerPixel;
    }
    out->Pitch = image.pitch;
    locked = true;
    // Remembered because UnlockRect receives no flags and must know whether the caller could have
    // written.
    lockedReadOnly = (flags & K_D3DLOCK_READONLY) != 0;
    return K_D3D_OK;
}

K_HRESULT SurfaceImpl::UnlockRect() {
    if (!locked) return K_D3DERR_INVALIDCALL;
    locked = false;
    // Touch waits until unlock, when the writes made through pBits are finished; a read-only lock
    // leaves the image unmarked.
    if (!lockedReadOnly) image.Touch();
    return K_D3D_OK;
}

// ---------------------------------------------------------------- textures
TextureImpl::TextureImpl(uint32_t u, uint32_t p) : usage(u), pool(p) { ++g_liveObjects; }
TextureImpl::~TextureImpl() {
    // The container link is cut before Release, which would otherwise call back into the texture
    // while it is being destroyed.
    for (SurfaceImpl* s : levels) {
        s->container = nullptr;
        s->Release();
    }
    --g_liveObjects;
}
K_HRESULT TextureImpl::GetLevelDesc(uint32_t level, K_D3DSURFACE_DESC* desc) {
    if (level >= levels.size()) return K_D3DERR_INVALIDCALL;
    return levels[level]->GetDesc(desc);
}
K_HRESULT TextureImpl::GetSurfaceLevel(uint32_t level, K_IDirect3DSurface9** surface) {
    if (!surface) return K_D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (level >= levels.size()) return K_D3DERR_INVALIDCALL;
    *surface = levels[level];
    // The reference is taken on the texture, matching the surface's Release, which is forwarded to
    // its container.
    AddRef();
    return K_D3D_OK;
}
// Lock state lives in the level surface, so different levels can be locked at the same time.
K_HRESULT TextureImpl::LockRect(uint32_t level, K_D3DLOCKED_RECT* locked, const K_RECT* rect, uint32_t flags) {
    if (level >= levels.size()) return K_D3DERR_INVALIDCALL;
    return levels[level]->LockRect(locked, rect, flags);
}
K_HRESULT TextureImpl::UnlockRect(uint32_t level) {
    if (level >= levels.size()) return K_D3DERR_INVALIDCALL;
    return levels[level]->UnlockRect();
}

// ---------------------------------------------------------------- volume textures
VolumeTextureImpl::VolumeTextureImpl(uint32_t u, uint32_t p) : usage(u), pool(p) { ++g_liveObjects; }
VolumeTextureImpl::~VolumeTextureImpl() { --g_liveObjects; }
K_HRESULT VolumeTextureImpl::GetLevelDesc(uint32_t level, K_D3DVOLUME_DESC* desc) {
    if (!desc || level >= levels.size()) return K_D3DERR_INVALIDCALL;
    const Image& img = levels[level];
    desc->Format = img.format;
    desc->Type = K_D3DRTYPE_VOLUME;
    desc->Usage = usage;
    desc->Pool = pool;
    desc->Width = static_cast<uint32_t>(img.width);
    desc->Height = static_cast<uint32_t>(img.height);
    desc->Depth = static_cast<uint32_t>(img.depth);
    return K_D3D_OK;
}
K_HRESULT VolumeTextureImpl::LockBox(uint32_t level, K_D3DLOCKED_BOX* out, const K_D3DBOX* box, uint32_t flags) {
    if (!out || level >= levels.size() || lockedLevels[level]) return K_D3DERR_INVALIDCALL;
    // Volumes in the default pool can be locked only if they were created as dynamic.
    if (pool == K_D3DPOOL_DEFAULT && !(usage & K_D3DUSAGE_DYNAMIC)) return K_D3DERR_INVALIDCALL;
    Image& img = levels[level];
    uint32_t x = 0, y = 0, z = 0;
    if (box) {
        // Coordinates are unsigned, so checking the far edges against the image and the near edges
        // against the far ones covers the whole range. Empty boxes are refused.
        if (box->Left >= box->Right || box->Top >= box->Bottom || box->Front >= box->Back ||
            box->Right > static_cast<uint32_t>(img.width) || box->Bottom > static_cast<uint32_t>(img.height) ||
            box->Back > static_cast<uint32_t>(img.depth))
            return K_D3DERR_INVALIDCALL;
        x = box->Left;
        y = box->Top;
        z = box->Front;
    }
    if (img.info->kind == FormatKind::Dxt) {
        if ((x & 3) || (y & 3)) return K_D3DERR_INVALIDCALL;
        out->pBits = img.Row(static_cast<int>(y / 4), static_cast<int>(z)) + (x / 4) * img.info->blockBytes;
    } else {
        out->pBits = img.Row(static_cast<int>(y), static_cast<int>(z)) + x * img.info->bytesPerPixel;
    }
    out->RowPitch = img.pitch;
    out->SlicePitch = img.slicePitch;
    // The level's state is 0 for unlocked, 1 for a writable lock and 2 for a read-only one;
    // UnlockBox calls Touch only for 1.
    lockedLevels[level] = (flags & K_D3DLOCK_READONLY) ? 2 : 1;
    return K_D3D_OK;
}
K_HRESULT VolumeTextureImpl::UnlockBox(uint32_t level) {
    if (level >= levels.size() || !lockedLevels[level]) return K_D3DERR_INVALIDCALL;
    if (lockedLevels[level] == 1) levels[level].Touch();
    lockedLevels[level] = 0;
    return K_D3D_OK;
}

// ---------------------------------------------------------------- buffers
VertexBufferImpl::VertexBufferImpl(uint32_t u, uint32_t f, uint32_t p) : usage(u), fvf(f), pool(p) { ++g_liveObjects; }
VertexBufferImpl::~VertexBufferImpl() { --g_liveObjects; }
K_HRESULT VertexBufferImpl::Lock(uint32_t offset, uint32_t size, void** out, uint32_t flags) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    // Subtracting after the offset check avoids the wraparound that offset + size could suffer.
    // With 100 bytes, offset 80 and size 30, 30 > 20 is refused. A size of 0 skips the length
    // test, and the lock runs from offset onward.
    if (offset > data.size() || (size && size > data.size() - offset)) return K_D3DERR_INVALIDCALL;
    *out = data.data() + offset;
    // Locks may nest, unlike those on surfaces, and each needs its own Unlock.
    ++lockCount;
    // The version moves on at lock time for every lock that is not read-only, even if nothing is
    // then written.
    if (!(flags & K_D3DLOCK_READONLY)) ++version;
    return K_D3D_OK;
}
K_HRESULT VertexBufferImpl::Unlock() {
    if (lockCount <= 0) return K_D3DERR_INVALIDCALL;
    --lockCount;
    return K_D3D_OK;
}
K_HRESULT VertexBufferImpl::GetDesc(K_D3DVERTEXBUFFER_DESC* desc) {
    if (!desc) return K_D3DERR_INVALIDCALL;
    desc->Format = K_D3DFMT_VERTEXDATA;
    desc->Type = K_D3DRTYPE_VERTEXBUFFER;
    desc->Usage = usage;
    desc->Pool = pool;
    desc->Size = static_cast<uint32_t>(data.size());
    desc->FVF = fvf;
    return K_D3D_OK;
}

IndexBufferImpl::IndexBufferImpl(uint32_t u, K_D3DFORMAT f, uint32_t p) : usage(u), format(f), pool(p) {
    ++g_liveObjects;
}
IndexBufferImpl::~IndexBufferImpl() { --g_liveObjects; }
K_HRESULT IndexBufferImpl::Lock(uint32_t offset, uint32_t size, void** out, uint32_t flags) {
    if (!out) return K_D3DERR_INVALIDCALL;
    *out = nullptr;
    if (offset > data.size() || (size && size > data.size() - offset)) return K_D3DERR_INVALIDCALL;
    *out = data.data() + offset;
    // Same scheme as the vertex buffer: nested locks are counted, and a writable one advances the
    // version immediately.
    ++lockCount;
    if (!(flags & K_D3DLOCK_READONLY)) ++version;
    return K_D3D_OK;
}
K_HRESULT IndexBufferImpl::Unlock() {
    if (lockCount <= 0) return K_D3DERR_INVALIDCALL;
    --lockCount;
    return K_D3D_OK;
}
K_HRESULT IndexBufferImpl::GetDesc(K_D3DINDEXBUFFER_DESC* desc) {
    if (!desc) return K_D3DERR_INVALIDCALL;
    desc->Format = format;
    desc->Type = K_D3DRTYPE_INDEXBUFFER;
    desc->Usage = usage;
    desc->Pool = pool;
    desc->Size = static_cast<uint32_t>(data.size());
    return K_D3D_OK;
}

// ---------------------------------------------------------------- vertex layouts
bool LayoutFromFvf(uint32_t fvf, VertexLayout* l) {
    *l = VertexLayout();
    // Running byte offset of the next element. Position XYZ, normal, diffuse and one two-float
    // texture coordinate give offsets 0, 12, 24 and 28, with a stride of 36.
    int off = 0;
    uint32_t pos = fvf & K_D3DFVF_POSITION_MASK;
    switch (pos) {
    case K_D3DFVF_XYZ:
        l->positionOffset = 0;
        off = 12;
        break;
    case K_D3DFVF_XYZRHW:
        l->positionOffset = 0;
        l->positionType = K_D3DDECLTYPE_FLOAT4;
        l->pretransformed = true;
        off = 16;
        break;
    case K_D3DFVF_XYZW:
        l->positionOffset = 0;
        l->positionType = K_D3DDECLTYPE_FLOAT4;
        off = 16;
        break;
    case K_D3DFVF_XYZB1:
    case K_D3DFVF_XYZB2:
    case K_D3DFVF_XYZB3:
    case K_D3DFVF_XYZB4:
    case K_D3DFVF_XYZB5:
        // Blend weights are skipped: the position is used unblended.
        l->positionOffset = 0;
        off = 12 + 4 * static_cast<int>((pos - K_D3DFVF_XYZ) / 2);
        break;
    // A format without a recognised position is refused. After a false return the layout may be
    // partly filled and must not be used.
    default: return false;
    }
    // The order of these tests is the memory order that FVF vertices use, so moving one would
    // shift the offsets of those after it.
    if (fvf & K_D3DFVF_NORMAL) {
        l->normalOffset = off;
        off += 12;
    }
    // Point size is not recorded in the layout, but its four bytes must still be stepped over.
    if (fvf & K_D3DFVF_PSIZE) off += 4;
    if (fvf & K_D3DFVF_DIFFUSE) {
        l->diffuseOffset = off;
        off += 4;
    }
    if (fvf & K_D3DFVF_SPECULAR) {
        l->specularOffset = off;
        off += 4;
    }
    uint32_t count = (fvf & K_D3DFVF_TEXCOUNT_MASK) >> K_D3DFVF_TEXCOUNT_SHIFT;
    if (count > 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // Each coordinate set has a two-bit size code from bit 16 up, and the codes do not follow
        // the float count: 0 means two floats, 3 means one. Set 1 with code 1 is read from bits 18
        // and 19 and takes 12 bytes.
        uint32_t code = (fvf >> (16 + 2 * i)) & 3;
        static const int kDims[4] = {2, 3, 4, 1};
        int dims = kDims[code];
        l->texOffset[i] = off;
        l->texType[i] = K_D3DDECLTYPE_FLOAT1 + dims - 1;
        off += dims * 4;
    }
    l->stride = off;
    return true;
}

VertexDeclarationImpl::VertexDeclarationImpl() { ++g_liveObjects; }
VertexDeclarationImpl::~VertexDeclarationImpl() { --g_liveObjects; }
K_HRESULT VertexDeclarationImpl::GetDeclaration(K_D3DVERTEXELEMENT9* out, uint32_t* count) {
    if (!count) return K_D3DERR_INVALIDCALL;
    // A null out asks just for the element count, letting the caller size its array first. The
    // incoming *count is not read, so the array must have room for the full declaration.
    if (out) std::memcpy(out, elements.data(), elements.size() * sizeof(K_D3DVERTEXELEMENT9));
    *count = static_cast<uint32_t>(elements.size());
    return K_D3D_OK;
}

}  // namespace kd3d
