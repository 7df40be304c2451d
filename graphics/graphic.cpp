// Graphic handles: the table, creation with its texture tiling, derived
// graphics, deletion, source file records and the device texture release.
#include <cstring>

#include "graphics/graphics.h"
#include "window/window.h"

// Keeps each graphic as a handle record pointing at a reference-counted source, which holds either
// device textures cut into tiles or a software image. SetupGraphic turns the creation settings
// into a format description, allocates the source, makes its textures or image and ends in
// BuildTileDrawInfo, which works out which part of which tile covers the graphic's rectangle.
// Derived graphics share the parent's source and differ only in their rectangle, so pixels live
// until the last handle on them is deleted. For a device loss, ReleaseDeviceResources drops the
// device objects but keeps the tile layout, and RecreateGraphicTextures later fills the same tiles
// with new, blank textures.
HandleTable g_GraphicTable;
// ResetGraphicCreateSettings repeats these starting values, so a change here has to be made there
// too.
GraphicCreateSettings g_GraphicSettings = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
// Optional hook, called by ReleaseDeviceResources after the textures are released; null means
// there is nothing more to release.
int (*g_ReleaseBufferDeviceObjects)() = nullptr;

namespace {

// Limit on the pieces along one axis. SetupGraphic's tile array holds four times this number, and
// BuildTiles fails when the grid and its square cuts need more.
constexpr int kMaxPieces = 32;
constexpr int kRecordHead = static_cast<int>(sizeof(GraphicRecord));
// A record is followed in the same block by its TileDrawInfo array. A new handle starts with room
// for four, and BuildTileDrawInfo then resizes the block to the exact count.
constexpr int kInitialRecord = kRecordHead + 4 * static_cast<int>(sizeof(TileDrawInfo));

bool Direct3DActive() { return g_GraphicsDevice.direct3dUsable != 0 && g_GraphicsDevice.device != nullptr; }

int ScreenBits() { return g_GraphicsDevice.colourBits != 0 ? g_GraphicsDevice.colourBits : 16; }

// Counts levels down to 1x1, halving each side and holding it at 1 once it gets there: 256x64
// gives 9 levels, the same as 256x256, because the longer side decides.
int FullMipChain(int width, int height) {
    int levels = 1;
    while (width > 1 || height > 1) {
        width = width > 1 ? width / 2 : 1;
        height = height > 1 ? height / 2 : 1;
        ++levels;
    }
    return levels;
}

// The creation setting overrides the device limit and is not checked against it; 256 is used when
// neither is known.
int GreatestTextureLength() {
    if (g_GraphicSettings.maxTextureLength > 0) return g_GraphicSettings.maxTextureLength;
    int d = g_GraphicsDevice.maxTextureSize;
    return d > 0 ? d : 256;
}

// The order of the tests is the priority: compression, then render target, then alpha channel,
// then alpha test. The compressed case adds to FORMAT_SLOT_DXT1, so the five DXT slots must stay
// consecutive. A target with alpha gets the 32-bit slot whatever its colour depth.
int FormatSlotFor(const GraphicFormatDesc& d) {
    const bool b32 = d.colourBits == 32;
    if (d.compression >= 1 && d.compression <= 5) return FORMAT_SLOT_DXT1 + d.compression - 1;
    if (d.renderTarget)
        return (d.alphaChannel || d.alphaTest) ? FORMAT_SLOT_TARGETALPHA32
                                               : (b32 ? FORMAT_SLOT_TARGET32 : FORMAT_SLOT_TARGET16);
    if (d.alphaChannel) return b32 ? FORMAT_SLOT_ALPHA32 : FORMAT_SLOT_ALPHA16;
    if (d.alphaTest) return b32 ? FORMAT_SLOT_ALPHATEST32 : FORMAT_SLOT_ALPHATEST16;
    return b32 ? FORMAT_SLOT_COLOR32 : FORMAT_SLOT_COLOR16;
}

// Clearing the pointers matters as much as releasing: graphics sharing a source make
// ReleaseDeviceResources come here repeatedly for one tile, and CreateGraphicTextures rebuilds
// only tiles whose texture is null.
void ReleaseTileObjects(TextureTile* t) {
    if (t->surface != nullptr) t->surface->Release();
    if (t->texture != nullptr) t->texture->Release();
    if (t->twin != nullptr) t->twin->Release();
    if (t->blendTexture != nullptr) t->blendTexture->Release();
    t->surface = nullptr;
    t->texture = nullptr;
    t->twin = nullptr;
    t->blendTexture = nullptr;
}

// Call only once the reference count has run out. The tiles sit in the same block as the source,
// so the single MemFree at the end frees both and the tile objects must be released before it.
void ReleaseSource(GraphicSource* src) {
    if (src->tiles != nullptr)
        for (int i = 0; i < src->tileCount; ++i) ReleaseTileObjects(&src->tiles[i]);
    if (MemImgIsValid(&src->blendImage)) MemImgRelease(&src->blendImage);
    if (MemImgIsValid(&src->image)) MemImgRelease(&src->image);
    MemFree(src);
}

// Gives up this graphic's share of the file record; the last holder frees it. A graphic without a
// record is left as it is.
void DropFileRecord(GraphicRecord* g) {
    if (g->file == nullptr) return;
    if (--g->file->refCount <= 0) MemFree(g->file);
    g->file = nullptr;
}

// Tiles for width x height: every width piece with every height piece, row
// by row; square-only devices get non-square tiles cut into squares.
int BuildTiles(int width, int height, TextureTile* out, int capacity, bool squareOnly) {
    int ws[kMaxPieces], hs[kMaxPieces];
    int nw = SplitTextureLength(width, 0, ws, kMaxPieces);
    int nh = SplitTextureLength(height, 0, hs, kMaxPieces);
    int n = 0;
    int y = 0;
    for (int j = 0; j < nh; ++j) {
        int x = 0;
        for (int i = 0; i < nw; ++i) {
            if (n >= capacity) return -1;
            TextureTile& t = out[n++];
            std::memset(&t, 0, sizeof t);
            t.x = x;
            t.y = y;
            t.textureWidth = ws[i];
            t.textureHeight = hs[j];
            x += ws[i];
        }
        y += hs[j];
    }
    if (squareOnly) {
        int base = n;
        for (int k = 0; k < base; ++k) {
            int tw = out[k].textureWidth, th = out[k].textureHeight;
            // The first square replaces the original entry and the others are appended after the
            // grid, so a 256x64 tile becomes one 64x64 entry in place and three new ones at x
            // offsets 64, 128 and 192. The loop stops at base, so appended squares are not visited
            // again.
            if (tw == th) continue;
            int side = tw < th ? tw : th;
            int cols = tw / side, rows = th / side;
            int x0 = out[k].x, y0 = out[k].y;
            out[k].textureWidth = side;
            out[k].textureHeight = side;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    if (r == 0 && c == 0) continue;
                    if (n >= capacity) return -1;
                    TextureTile& t = out[n++];
                    std::memset(&t, 0, sizeof t);
                    t.x = x0 + c * side;
                    t.y = y0 + r * side;
                    t.textureWidth = side;
                    t.textureHeight = side;
                }
        }
    }
    for (int k = 0; k < n; ++k) {
        TextureTile& t = out[k];
        // Textures can reach past the image, so the used size is clipped to it. An image 130 wide
        // on a 256x64 tile cut into squares gets used widths 64, 64, 2 and 0; the last square
        // starts at 192, past the edge, and its negative remainder becomes 0.
        int uw = width - t.x, uh = height - t.y;
        t.usedWidth = uw < t.textureWidth ? (uw < 0 ? 0 : uw) : t.textureWidth;
        t.usedHeight = uh < t.textureHeight ? (uh < 0 ? 0 : uh) : t.textureHeight;
    }
    return n;
}

// Zero-fills every level of a plain texture through a lock.
int ZeroTextureLevels(K_IDirect3DTexture9* t, int height) {
    uint32_t levels = t->GetLevelCount();
    for (uint32_t l = 0; l < levels; ++l) {
        K_D3DLOCKED_RECT lr;
        if (K_FAILED(t->LockRect(l, &lr, nullptr, 0))) return -1;
        // Each level has half the rows of the one above, but never fewer than one. Pitch times
        // rows holds for uncompressed formats only, which is why the caller leaves DXT textures
        // out.
        int rows = height >> l;
        if (rows < 1) rows = 1;
        std::memset(lr.pBits, 0, static_cast<size_t>(rows) * static_cast<size_t>(lr.Pitch));
        t->UnlockRect(l);
    }
    return 0;
}

bool IsDxtFormat(K_D3DFORMAT f) {
    return f == K_D3DFMT_DXT1 || f == K_D3DFMT_DXT2 || f == K_D3DFMT_DXT3 || f == K_D3DFMT_DXT4 || f == K_D3DFMT_DXT5;
}

}  // namespace

void ResetGraphicCreateSettings() {
    g_GraphicSettings = GraphicCreateSettings{0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
}

// The count is used only when enable is exactly 1. A count of -1 makes SetupGraphic build the full
// chain; 0 ends up as a single level.
int SetGraphicMipLevels(int enable, int count) {
    g_GraphicSettings.mipLevels = enable == 1 ? count : 0;
    return 0;
}

// ---------------------------------------------------------------- handles

Handle NewGraphicHandle() {
    // The table is created by the first request for a handle, so no separate setup call is needed.
    if (g_GraphicTable.slots == nullptr) {
        if (InitHandleTable(&g_GraphicTable, HTYPE_GRAPH, GRAPHIC_MAX, nullptr) != 0)
            FatalExit("メモリの確保に失敗しました");
    }
    if (g_GraphicTable.count >= GRAPHIC_MAX) FatalExit("グラフィックの数が許容量を越えました終了します");
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_GraphicTable, kInitialRecord, &object);
    if (h == -1) FatalExit("メモリの確保に失敗しました");
    GraphicRecord* g = static_cast<GraphicRecord*>(object);
    g->handle = h;
    g->movie = -1;
    return h;
}

int DeleteGraphic(Handle h) {
    ApiCallScope scope;
    GraphicRecord* g = GetGraphicRecord(h);
    if (g == nullptr) return LogPrintf("DeleteGraphic: %x はグラフィックハンドルではありません", h);
    // Pending draws are flushed while the textures still exist; releasing first could leave the
    // batch with textures that are gone.
    if (Direct3DActive()) FlushDrawBatch();
    // Attached movies: none are ever opened in this system; the field stays -1.
    g->movie = -1;
    if (MemImgIsValid(&g->softView)) MemImgRelease(&g->softView);
    if (g->source != nullptr) {
        // Derived graphics hold their own references, so deleting a parent leaves its children
        // drawable.
        if (--g->source->refCount <= 0) ReleaseSource(g->source);
        g->source = nullptr;
    }
    for (void*& block : g->owned) {
        if (block != nullptr) MemFree(block);
        block = nullptr;
    }
    DropFileRecord(g);
    // The flag's address is read before the record is given back, because g must not be used after
    // HandleTableRelease. The flag is set last, when the deletion is complete.
    int* deleted = g->deletedFlag;
    HandleTableRelease(&g_GraphicTable, HandleIndexOf(h));
    if (deleted != nullptr) *deleted = 1;
    return 0;
}

// Each graphic goes through DeleteGraphic, so shared sources and file records are counted down
// normally before the table itself is ended.
int DeleteAllGraphics() {
    if (g_GraphicTable.slots == nullptr) return 0;
    HandleTableDeleteAll(&g_GraphicTable, DeleteGraphic);
    EndHandleTable(&g_GraphicTable);
    return 0;
}

// ---------------------------------------------------------------- tiling

int SplitTextureLength(int a, int forbidDivision, int* pieces, int maxPieces) {
    if (maxPieces <= 0) return 0;
    // No piece is shorter than 8, so tiny lengths get one piece of 8.
    if (a <= 8) {
        pieces[0] = 8;
        return 1;
    }
    const int d = GreatestTextureLength();
    // Halves the limit until it no longer exceeds the length, stopping at 8: with a limit of 1024,
    // a length of 800 starts at 512.
    int e = d;
    while (e > 8 && e > a) e /= 2;
    // 640 is the width used if QueryScreenSize leaves the variable alone.
    int screenWidth = 640;
    QueryScreenSize(&screenWidth, nullptr);
    // Splitting is considered when a maximum length was set, when the image is at least as wide as
    // the screen, or when the next size up would exceed the limit. Otherwise one larger texture is
    // preferred to several tiles.
    const bool divisible = g_GraphicSettings.maxTextureLength > 0 || a >= screenWidth || 2 * e > d;
    if (g_GraphicSettings.noDivision || forbidDivision || !divisible) {
        // One piece covering the whole length: for 100 with a limit of 256, e is 64, so the piece
        // is 128.
        pieces[0] = e < a ? 2 * e : e;
        return 1;
    }
    int n = 0;
    for (;;) {
        if (n >= maxPieces) break;
        // Takes the largest piece that fits, then shrinks it to the remainder: 800 with a limit of
        // 1024 gives 512, 256 and 32.
        pieces[n++] = e;
        a -= e;
        if (a <= 0) break;
        // When the remainder would fill more than three quarters of another piece of this size,
        // doubling the piece saves a tile. A length of 480 takes 256 and leaves 224, which is over
        // 192, so the piece becomes 512.
        if (a > 3 * e / 4 && e < d) {
            pieces[n - 1] = 2 * e;
            break;
        }
        while (e > a && e > 8) e /= 2;
    }
    // Two equal pieces at the end are joined if the result stays within the limit. This happens at
    // the minimum size: 11 gives 8 and 8, which become one piece of 16.
    if (n >= 2 && pieces[n - 1] == pieces[n - 2] && pieces[n - 1] * 2 <= d) {
        pieces[n - 2] *= 2;
        --n;
    }
    return n;
}

// ---------------------------------------------------------------- creation

int SetupGraphic(int mipLevels, Handle h, int width, int height, int alpha, int palette, int compression) {
    // Once the record is found, every failure below deletes the handle, so a caller that gets -1
    // must neither use nor delete h again.
    GraphicRecord* g = GetGraphicRecord(h);
    if (g == nullptr) return -1;
    if (width <= 0 || height <= 0) {
        DeleteGraphic(h);
        return -1;
    }
    const GraphicCreateSettings& s = g_GraphicSettings;
    const bool d3d = Direct3DActive();
    const int depthBits = s.colourBits != 0 ? s.colourBits : ScreenBits();

    int levels;
    // An explicit argument wins; -1 defers to the settings, where -1 in turn means the full chain.
    // The cap at 255 keeps the count within the 8-bit field it is stored in.
    if (mipLevels != -1) levels = mipLevels < 1 ? 1 : mipLevels;
    else if (s.mipLevels == -1) levels = FullMipChain(width, height);
    else levels = s.mipLevels < 1 ? 1 : s.mipLevels;
    if (levels > 255) levels = 255;

    GraphicFormatDesc desc{};
    desc.isTexture = d3d ? 1 : 0;
    if (d3d && s.drawable) {
        desc.renderTarget = 1;
        // Direct3D 9 accepts render targets only in the default pool, whose contents are lost on a
        // device reset.
        desc.defaultPool = 1;
        desc.alphaChannel = s.drawableAlpha ? 1 : 0;
        desc.mipLevels = 1;
        desc.colourBits =
            static_cast<uint8_t>(s.colourBits != 0 ? s.colourBits : (desc.alphaChannel ? 32 : ScreenBits()));
    } else {
        desc.alphaChannel = alpha ? 1 : 0;
        desc.alphaTest = s.alphaTest ? 1 : 0;
        desc.blendSource = s.blendSource ? 1 : 0;
        desc.colourBits = static_cast<uint8_t>(depthBits);
        // Compression applies only to Direct3D textures, so a software image ignores the request.
        desc.compression = static_cast<uint8_t>(compression >= 1 && compression <= 5 && d3d ? compression : 0);
        desc.mipLevels = static_cast<uint8_t>(levels);
        desc.palette = palette ? 1 : 0;
        // Direct3D 9Ex devices do not support the managed pool, so their textures have to go in
        // the default pool.
        desc.defaultPool = (s.defaultPool || g_GraphicsDevice.deviceEx != nullptr) ? 1 : 0;
        // A blend source is forced to 32 bits with alpha, overriding the depth and alpha chosen
        // above.
        if (desc.blendSource) {
            desc.colourBits = 32;
            desc.alphaChannel = 1;
            desc.renderTarget = 0;
        }
        // A full alpha channel makes the alpha test redundant, so the two are never both set here.
        if (desc.alphaChannel) desc.alphaTest = 0;
        if (!d3d) {
            desc.software = 1;
            desc.renderTarget = desc.blendSource ? 0 : 1;
            desc.defaultPool = 0;
            desc.mipLevels = 1;
        }
    }
    // Format slots exist for 16 and 32 bits only; a 24-bit setting, for example, is raised to 32.
    if (desc.colourBits != 16 && desc.colourBits != 32) desc.colourBits = 32;

    // Tiles first: their count sizes the source block.
    TextureTile tiles[kMaxPieces * 4];
    int tileCount = 0;
    if (d3d) {
        bool squareOnly = (g_GraphicsDevice.caps.TextureCaps & K_D3DPTEXTURECAPS_SQUAREONLY) != 0;
        tileCount = BuildTiles(width, height, tiles, kMaxPieces * 4, squareOnly);
        if (tileCount <= 0) {
            LogWrite("テクスチャ描画情報の作成に失敗しました\n");
            DeleteGraphic(h);
            return -1;
        }
    }

    // Header and tiles share one allocation. It is zeroed, so the tile and image fields start
    // empty and DeleteGraphic can run after a failure at any later step.
    int bytes = static_cast<int>(sizeof(GraphicSource)) + tileCount * static_cast<int>(sizeof(TextureTile));
    GraphicSource* src = static_cast<GraphicSource*>(MEM_ALLOC_ZERO(bytes));
    if (src == nullptr) {
        LogWrite("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
        DeleteGraphic(h);
        return -1;
    }
    src->refCount = 1;
    src->desc = desc;
    src->transparentColour = s.transparentColour & 0xFFFFFFu;
    src->width = width;
    src->height = height;
    src->mipCount = desc.mipLevels;
    // From here on the record owns the source, and DeleteGraphic also frees whatever textures or
    // images were made before a failure.
    g->source = src;
    g->x = 0;
    g->y = 0;
    g->width = width;
    g->height = height;

    if (d3d) {
        src->tileCount = tileCount;
        src->tiles = reinterpret_cast<TextureTile*>(src + 1);
        std::memcpy(src->tiles, tiles, sizeof(TextureTile) * static_cast<size_t>(tileCount));
        src->formatSlot = FormatSlotFor(desc);
        if (CreateGraphicTextures(src) != 0) {
            DeleteGraphic(h);
            return -1;
        }
    } else {
        if (desc.blendSource) {
            src->formatSlot = 2;
            if (MemImgCreate(&src->blendImage, width, height, -1, 0, 2, 0, 0, 1, nullptr) != 0) {
                LogWrite("ブレンド画像用メモリイメージの作成に失敗しました\n");
                DeleteGraphic(h);
                return -1;
            }
        } else {
            int layout = desc.colourBits == 16 ? 0 : 1;
            src->formatSlot = layout;
            const PixelFormat* f = MemImgFormat(layout, desc.alphaChannel, desc.palette);
            // The transparent colour is held as 0xRRGGBB and has to be packed into the image's own
            // pixel format; palette images use 0xFFFF instead.
            uint32_t key = desc.palette
                               ? 0xFFFFu
                               : PackColor(f, (src->transparentColour >> 16) & 0xFF,
                                           (src->transparentColour >> 8) & 0xFF, src->transparentColour & 0xFF, 0);
            if (MemImgCreate(&src->image, width, height, -1, key, layout, desc.palette, desc.alphaChannel, 1,
                             nullptr) != 0) {
                LogWrite("メモリイメージの作成に失敗しました\n");
                DeleteGraphic(h);
                return -1;
            }
            // A new image starts out fully transparent: zero where there is an alpha channel,
            // otherwise the key in every pixel.
            MemImgFill(&src->image, nullptr, desc.alphaChannel ? 0 : key);
        }
    }
    // This call can move or delete the record, so g must not be used after it.
    return BuildTileDrawInfo(h);
}

// Creates only the textures that are missing, so it serves both new sources and recovery after a
// device loss. New textures are blank; earlier pixels are not restored. On failure the tiles
// already made stay with the source for its owner to release.
int CreateGraphicTextures(GraphicSource* src) {
    K_IDirect3DDevice9* dev = GraphicsDeviceObject();
    if (dev == nullptr || src == nullptr) return -1;
    K_D3DFORMAT format = g_GraphicsDevice.formats[src->formatSlot];
    if (format == K_D3DFMT_UNKNOWN) {
        LogWrite("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
        return -1;
    }
    GraphicFormatDesc& d = src->desc;
    if (g_GraphicsDevice.deviceEx != nullptr) d.defaultPool = 1;
    const bool dxt = IsDxtFormat(format);
    for (int i = 0; i < src->tileCount; ++i) {
        TextureTile& t = src->tiles[i];
        if (t.texture != nullptr) continue;
        uint32_t levels = d.mipLevels < 1 ? 1 : d.mipLevels;
        // The chain is limited for each tile, since a small tile has fewer levels than the whole
        // image: a request for 10 levels gives a 32x32 tile only 6.
        uint32_t chain = static_cast<uint32_t>(FullMipChain(t.textureWidth, t.textureHeight));
        if (levels > chain) levels = chain;
        uint32_t usage = d.renderTarget ? K_D3DUSAGE_RENDERTARGET : 0;
        uint32_t pool = (!d.renderTarget && !d.defaultPool) ? K_D3DPOOL_MANAGED : K_D3DPOOL_DEFAULT;
        if (K_FAILED(dev->CreateTexture(static_cast<uint32_t>(t.textureWidth), static_cast<uint32_t>(t.textureHeight),
                                        levels, usage, format, pool, &t.texture, nullptr))) {
            t.texture = nullptr;
            LogWrite("書き込み専用テクスチャの作成に失敗しました\n");
            return -1;
        }
        // A plain default-pool texture cannot be locked, so a system-memory twin takes the writes
        // and UpdateTexture copies them over. The twin needs the same size, format and level count
        // for that copy to work.
        if (d.defaultPool && !d.renderTarget) {
            if (K_FAILED(dev->CreateTexture(static_cast<uint32_t>(t.textureWidth),
                                            static_cast<uint32_t>(t.textureHeight), levels, K_D3DUSAGE_DYNAMIC, format,
                                            K_D3DPOOL_SYSTEMMEM, &t.twin, nullptr))) {
                t.twin = nullptr;
                t.texture->Release();
                t.texture = nullptr;
                LogWrite("メモリテクスチャの作成に失敗しました\n");
                return -1;
            }
        }
        // GetSurfaceLevel adds a reference of its own, which ReleaseTileObjects gives back
        // separately from the texture's.
        if (K_FAILED(t.texture->GetSurfaceLevel(0, &t.surface))) {
            t.surface = nullptr;
            LogWrite("テクスチャのサーフェスアドレスの取得に失敗しました\n");
            return -1;
        }
        if (d.renderTarget) {
            dev->ColorFill(t.surface, nullptr, 0);
        } else if (!dxt) {
            // The lockable copy is cleared: the twin if there is one, otherwise the managed
            // texture itself. With a twin, the device texture stays undefined until UpdateTexture
            // has run.
            if (ZeroTextureLevels(t.twin != nullptr ? t.twin : t.texture, t.textureHeight) != 0) return -1;
            if (t.twin != nullptr) dev->UpdateTexture(t.twin, t.texture);
        }
    }
    return 0;
}

// Must be run whenever a record's rectangle or source is set. It reallocates the record, so any
// GraphicRecord pointer a caller holds for this handle is stale afterwards. If no tile is covered
// or memory runs out, it deletes the handle before returning -1.
int BuildTileDrawInfo(Handle h) {
    GraphicRecord* g = GetGraphicRecord(h);
    if (g == nullptr || g->source == nullptr) return -1;
    GraphicSource* src = g->source;
    const int index = HandleIndexOf(h);

    if (!src->desc.isTexture) {
        // Software graphics need no tile entries, so the block shrinks to the bare record; if that
        // fails, the old block is still valid and is kept.
        GraphicRecord* r = static_cast<GraphicRecord*>(MEM_REALLOC(g, kRecordHead));
        if (r != nullptr) {
            g = r;
            g_GraphicTable.slots[index] = g;
        }
        g->tileCount = 0;
        if (MemImgIsValid(&g->softView)) MemImgRelease(&g->softView);
        const MEMIMG* whole = MemImgIsValid(&src->image) ? &src->image : &src->blendImage;
        MemImgView(&g->softView, whole, g->x, g->y, g->width, g->height);
        return 0;
    }

    const int gx = g->x, gy = g->y, gw = g->width, gh = g->height;
    auto overlaps = [&](const TextureTile& t) {
        // Edges are half-open, so rectangles that merely touch do not overlap. Testing the used
        // size leaves out padding and tiles wholly outside the image.
        return t.x < gx + gw && gx < t.x + t.usedWidth && t.y < gy + gh && gy < t.y + t.usedHeight;
    };
    int n = 0;
    for (int i = 0; i < src->tileCount; ++i)
        if (overlaps(src->tiles[i])) ++n;
    if (n == 0) {
        LogWrite("テクスチャ描画情報の作成に失敗しました\n");
        DeleteGraphic(h);
        return -1;
    }
    GraphicRecord* r =
        static_cast<GraphicRecord*>(MEM_REALLOC(g, kRecordHead + n * static_cast<int>(sizeof(TileDrawInfo))));
    if (r == nullptr) {
        LogWrite("画像描画情報格納用メモリの確保に失敗しました\n");
        DeleteGraphic(h);
        return -1;
    }
    g = r;
    // The table slot must follow the block at once, or later lookups would reach freed memory.
    g_GraphicTable.slots[index] = g;
    g->tileCount = n;
    TileDrawInfo* info = GraphicTileInfos(g);
    const float W = static_cast<float>(gw), H = static_cast<float>(gh);
    int k = 0;
    for (int i = 0; i < src->tileCount; ++i) {
        TextureTile& t = src->tiles[i];
        if (!overlaps(t)) continue;
        // Intersects the tile with the graphic in source coordinates. For a tile at x 512 with 256
        // used and a graphic at x 500, 100 wide, the span is 512 to 600: destX 12, srcX 0, width
        // 88.
        int x0 = t.x > gx ? t.x : gx;
        int y0 = t.y > gy ? t.y : gy;
        int x1 = t.x + t.usedWidth < gx + gw ? t.x + t.usedWidth : gx + gw;
        int y1 = t.y + t.usedHeight < gy + gh ? t.y + t.usedHeight : gy + gh;
        TileDrawInfo& d = info[k++];
        std::memset(&d, 0, sizeof d);
        d.destX = x0 - gx;
        d.destY = y0 - gy;
        d.srcX = x0 - t.x;
        d.srcY = y0 - t.y;
        d.width = x1 - x0;
        d.height = y1 - y0;
        const float tw = static_cast<float>(t.textureWidth), th = static_cast<float>(t.textureHeight);
        // Corner order is top left, top right, bottom left, bottom right.
        const float vx[4] = {0, 1, 0, 1}, vy[4] = {0, 0, 1, 1};
        for (int c = 0; c < 4; ++c) {
            TileVertex& v = d.vertex[c];
            v.x = static_cast<float>(d.destX + vx[c] * d.width);
            v.y = static_cast<float>(d.destY + vy[c] * d.height);
            // Texture coordinates are divided by the full texture size, not the used size, so a
            // 100-pixel span in a 128-pixel texture ends at u 0.78125.
            v.u = (d.srcX + vx[c] * d.width) / tw;
            v.v = (d.srcY + vy[c] * d.height) / th;
            // Marks corners on or above the diagonal from the graphic's bottom left to its top
            // right. In a 100x50 graphic, (0, 50) and (100, 0) lie on the line and count as upper,
            // while (100, 50) does not.
            d.upperSide[c] = v.y <= H - v.x * H / W ? 1 : 0;
        }
        // Points into the source block, which stays put when records are reallocated. Textures
        // recreated after a device loss land in the same tile, so this entry needs no rebuilding.
        d.tile = &t;
    }
    return 0;
}

// No delete is needed on failure, because SetupGraphic has already removed the handle.
Handle MakeEmptyGraphic(int width, int height) {
    Handle h = NewGraphicHandle();
    if (SetupGraphic(-1, h, width, height, g_GraphicSettings.blankAlpha, 0, 0) != 0) return -1;
    return h;
}

// ---------------------------------------------------------------- derived graphics and files

Handle DeriveGraphic(Handle parent, int x, int y, int width, int height) {
    ApiCallScope scope;
    GraphicRecord* p = GetGraphicRecord(parent);
    if (p == nullptr) return LogPrintf("DeriveGraphic: %x はグラフィックハンドルではありません", parent);
    // The top left corner must lie inside the parent, but the size may run over and is clipped
    // below: x 80 and width 50 in a parent 100 wide give width 20.
    if (x < 0 || y < 0 || x >= p->width || y >= p->height || width <= 0 || height <= 0)
        return LogPrintf("DeriveGraphic: 矩形 (%d, %d) %d x %d がグラフィック (%d x %d) の中にありません", x, y, width,
                         height, p->width, p->height);
    if (x + width > p->width) width = p->width - x;
    if (y + height > p->height) height = p->height - y;
    Handle h = NewGraphicHandle();
    // The parent is looked up again so that no record pointer is carried across the allocation of
    // a new handle.
    p = GetGraphicRecord(parent);
    GraphicRecord* g = GetGraphicRecord(h);
    g->source = p->source;
    g->source->refCount += 1;
    g->file = p->file;
    if (g->file != nullptr) g->file->refCount += 1;
    // Offsets add up to source coordinates, so deriving from a derived graphic works: a parent at
    // 64 with x 16 gives 80.
    g->x = p->x + x;
    g->y = p->y + y;
    g->width = width;
    g->height = height;
    g->fileX = p->fileX + x;
    g->fileY = p->fileY + y;
    g->loaderFlags = p->loaderFlags;
    // On failure BuildTileDrawInfo has deleted h, which also gives back the source and file
    // references taken above.
    if (BuildTileDrawInfo(h) != 0) return -1;
    return h;
}

// A path takes precedence over other. The old record is dropped first in every case, so a null
// path with other at -1 simply clears it, and a failed allocation leaves the graphic without one.
int SetGraphicSourceFile(Handle h, const char* path, Handle other) {
    GraphicRecord* g = GetGraphicRecord(h);
    if (g == nullptr) return -1;
    DropFileRecord(g);
    if (path != nullptr) {
        char full[520] = "";
        // If no full path can be formed, the path is stored as it was given.
        if (MakeFullPath(path, full, nullptr) != 0) StrCopyN(full, path, 259);
        int len = StrLen(full);
        // The text is stored directly behind the record; the extra byte is for its terminator.
        auto* rec = static_cast<GraphicFileRecord*>(MEM_ALLOC(static_cast<int>(sizeof(GraphicFileRecord)) + len + 1));
        if (rec == nullptr) {
            LogWrite("転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
            return -1;
        }
        rec->refCount = 1;
        std::memcpy(rec->path, full, static_cast<size_t>(len) + 1);
        g->file = rec;
        return 0;
    }
    if (other == -1) return 0;
    GraphicRecord* o = GetGraphicRecord(other);
    if (o == nullptr) return -1;
    g->file = o->file;
    if (g->file != nullptr) g->file->refCount += 1;
    return 0;
}

// ---------------------------------------------------------------- device loss

int ReleaseDeviceResources() {
    if (g_GraphicTable.slots != nullptr) {
        for (int i = 0; i < g_GraphicTable.area; ++i) {
            auto* g = static_cast<GraphicRecord*>(g_GraphicTable.slots[i]);
            if (g == nullptr || g->source == nullptr) continue;
            // Software sources have a tile count of zero and pass through untouched.
            for (int k = 0; k < g->source->tileCount; ++k) ReleaseTileObjects(&g->source->tiles[k]);
        }
    }
    if (g_ReleaseBufferDeviceObjects != nullptr) g_ReleaseBufferDeviceObjects();
    return 0;
}

// Carries on after a failure so that as many graphics as possible come back, and reports -1 if one
// failed. Sources shared by several handles are rebuilt at the first and skipped at the rest.
int RecreateGraphicTextures() {
    if (g_GraphicTable.slots == nullptr || !Direct3DActive()) return 0;
    int result = 0;
    for (int i = 0; i < g_GraphicTable.area; ++i) {
        auto* g = static_cast<GraphicRecord*>(g_GraphicTable.slots[i]);
        if (g == nullptr || g->source == nullptr || !g->source->desc.isTexture) continue;
        if (CreateGraphicTextures(g->source) != 0) result = -1;
    }
    return result;
}

const PixelFormat* DeviceFormatPixelFormat(K_D3DFORMAT format) {
    struct Entry {
        K_D3DFORMAT format;
        int bits;
        uint32_t r, g, b, a;
    };
    static const Entry kEntries[] = {
        {K_D3DFMT_R8G8B8, 24, 0xFF0000, 0xFF00, 0xFF, 0},
        {K_D3DFMT_A8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000u},
        {K_D3DFMT_X8R8G8B8, 32, 0xFF0000, 0xFF00, 0xFF, 0},
        {K_D3DFMT_R5G6B5, 16, 0xF800, 0x7E0, 0x1F, 0},
        {K_D3DFMT_X1R5G5B5, 16, 0x7C00, 0x3E0, 0x1F, 0},
        {K_D3DFMT_A1R5G5B5, 16, 0x7C00, 0x3E0, 0x1F, 0x8000},
        {K_D3DFMT_A4R4G4B4, 16, 0xF00, 0xF0, 0xF, 0xF000},
        {K_D3DFMT_R3G3B2, 8, 0xE0, 0x1C, 0x3, 0},
        {K_D3DFMT_A8R3G3B2, 16, 0xE0, 0x1C, 0x3, 0xFF00},
        {K_D3DFMT_X4R4G4B4, 16, 0xF00, 0xF0, 0xF, 0},
        {K_D3DFMT_A2B10G10R10, 32, 0x3FF, 0xFFC00, 0x3FF00000, 0xC0000000u},
        {K_D3DFMT_A8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000u},
        {K_D3DFMT_X8B8G8R8, 32, 0xFF, 0xFF00, 0xFF0000, 0},
        {K_D3DFMT_A2R10G10B10, 32, 0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000u},
    };
    constexpr int kCount = static_cast<int>(sizeof kEntries / sizeof kEntries[0]);
    // Filled on the first call and indexed in step with kEntries. The returned pointers refer to
    // this static array, so callers can keep them and must not free them.
    static PixelFormat formats[kCount];
    static bool built = false;
    if (!built) {
        for (int i = 0; i < kCount; ++i)
            MakeMaskFormat(&formats[i], kEntries[i].bits, kEntries[i].r, kEntries[i].g, kEntries[i].b, kEntries[i].a);
        built = true;
    }
    for (int i = 0; i < kCount; ++i)
        if (kEntries[i].format == format) return &formats[i];
    // A format outside the table gives null, so callers have to check the result.
    return nullptr;
}
