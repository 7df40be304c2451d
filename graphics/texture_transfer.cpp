// Moving raster images into a graphic: software images, render targets,
// single-level textures with their edge repeat, DXT copies and mip chains.
#include <algorithm>
#include <cstring>

#include "graphics/graphics.h"

namespace {

// Copies a rectangle of a raster image into a graphic, whose source may be a software image, a
// render target or a set of texture tiles. TransferImageToGraphic clips the request, turns it into
// source coordinates and chooses the path; for tiles it then hands each overlap to the one-level
// or the mip-level routine. Uncompressed textures get their pixels through Convert or, when
// layouts agree, by copying the image's own levels, while DXT textures take a block copy of a
// whole matching image. Compressed images bound for uncompressed texture tiles are first decoded
// into a temporary PlainImage.
bool IsDxt(K_D3DFORMAT f) {
    return f == K_D3DFMT_DXT1 || f == K_D3DFMT_DXT2 || f == K_D3DFMT_DXT3 || f == K_D3DFMT_DXT4 || f == K_D3DFMT_DXT5;
}
// The result is compared directly with an image's Format.Compression, so the numbers 1 to 5 must
// stay in step with that field. 0 stands for a format without blocks.
int DxtKind(K_D3DFORMAT f) {
    if (f == K_D3DFMT_DXT1) return 1;
    if (f == K_D3DFMT_DXT2) return 2;
    if (f == K_D3DFMT_DXT3) return 3;
    if (f == K_D3DFMT_DXT4) return 4;
    if (f == K_D3DFMT_DXT5) return 5;
    return 0;
}
// Rounds up to a power of two: 5 gives 8, 8 stays 8, and anything up to 1 gives 1.
int NextPow2(int v) {
    int p = 1;
    while (p < v) p <<= 1;
    return p;
}

const char kDxtRefusal[] = "DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n";

// An uncompressed view of an image: the image itself, or a decoded copy
// that the caller releases.
struct PlainImage {
    RasterImage image;
    bool owned = false;
    // Falls back to the caller's image when no copy was made, so uncompressed images are read
    // without being duplicated.
    const RasterImage* Get(const RasterImage* original) const { return owned ? &image : original; }
    // Clearing the flag makes a second call harmless, and a PlainImage that was never filled can
    // be released too.
    void Release() {
        if (owned) ReleaseRasterImage(&image);
        owned = false;
    }
};

// Leaves out untouched and succeeds when there is no image or it is already uncompressed. After a
// failure the copy is gone and owned is false, so the caller may still call Release.
int MakePlain(const RasterImage* src, PlainImage* out) {
    if (src == nullptr || src->Format.Compression == 0) return 0;
    out->image = *src;
    int64_t bytes = 0;
    // DXT1 packs 4x4 pixels into 8 bytes, the other kinds into 16. Partial blocks count as whole
    // ones: a 5x5 DXT1 image has 2 x 2 blocks, 32 bytes.
    const int blockBytes = src->Format.Compression == 1 ? 8 : 16;
    bytes = int64_t{(src->Width + 3) / 4} * ((src->Height + 3) / 4) * blockBytes;
    // DecompressRasterImage frees the pixels it is given and replaces them, so it must work on a
    // copy or the caller's image would lose its data.
    void* copy = MEM_ALLOC(static_cast<int>(bytes));
    if (copy == nullptr) return -1;
    std::memcpy(copy, src->Pixels, static_cast<size_t>(bytes));
    out->image.Pixels = copy;
    // Just the first level was copied, so the copy must not claim the original's further levels.
    out->image.MipCount = 0;
    out->owned = true;
    if (DecompressRasterImage(&out->image) != 0) {
        // A failed decode leaves the compressed block in place, so it is still ours to free.
        MemFree(out->image.Pixels);
        out->owned = false;
        return -1;
    }
    return 0;
}

// Expects a rectangle already clipped to both sides, since ConvertBlt does no clipping. dstX and
// dstY count from dst, which is the corner of the locked area for the callers here.
int Convert(void* dst, int dstPitch, const PixelFormat* dstFormat, int dstX, int dstY, const RasterImage* img,
            const RasterImage* alpha, int sx, int sy, int w, int h, int useKey, uint32_t key) {
    BltSource from = RasterImageSource(img, sx, sy, w, h, alpha);
    from.keyToAlpha = useKey;
    from.keyColour = key;
    return ConvertBlt({dst, dstPitch, dstFormat, dstX, dstY}, from);
}

// Part of one transfer that falls in one tile: tile-local place and the image place.
struct TilePart {
    int lx, ly, w, h;  // inside the tile
    int sx, sy;        // inside the image
};

int TransferSoftware(GraphicSource* src, const RasterImage* img, const RasterImage* alpha, int sx, int sy, int w, int h,
                     int dx, int dy, int useKey) {
    // The main image is preferred; the blend image receives the pixels when the main one is not
    // valid.
    MEMIMG* target = MemImgIsValid(&src->image) ? &src->image : &src->blendImage;
    return MemImgLoadImage(img, alpha, target, sx, sy, w, h, dx, dy, useKey);
}

// The part of dest (source coordinates) that falls on the used area of a
// tile; empty (left >= right or top >= bottom) when they do not meet.
Rect TileOverlap(const TextureTile& t, const Rect& dest) {
    return Rect{std::max(dest.left, t.x), std::max(dest.top, t.y), std::min(dest.right, t.x + t.usedWidth),
                std::min(dest.bottom, t.y + t.usedHeight)};
}

// Converts the whole rectangle once into a system-memory surface, then has the device copy the
// piece that belongs to each tile. The detour is needed because a render-target texture cannot
// simply be locked and written.
int TransferRenderTarget(GraphicSource* src, const RasterImage* img, const RasterImage* alpha, const Rect& dest, int sx,
                         int sy, int useKey) {
    K_IDirect3DDevice9* dev = GraphicsDeviceObject();
    if (dev == nullptr) return -1;
    // The temporary surface takes the texture's own format, because UpdateSurface does not convert
    // between formats.
    const K_D3DFORMAT format = g_GraphicsDevice.formats[src->formatSlot];
    const PixelFormat* pf = DeviceFormatPixelFormat(format);
    const int w = dest.right - dest.left, h = dest.bottom - dest.top;
    K_IDirect3DSurface9* plain = nullptr;
    if (pf == nullptr || K_FAILED(dev->CreateOffscreenPlainSurface(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                                                   format, K_D3DPOOL_SYSTEMMEM, &plain, nullptr))) {
        return LogWrite("画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
    }
    K_D3DLOCKED_RECT lr;
    if (K_FAILED(plain->LockRect(&lr, nullptr, 0))) {
        plain->Release();
        return LogWrite("画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
    }
    Convert(lr.pBits, lr.Pitch, pf, 0, 0, img, alpha, sx, sy, w, h, useKey, src->transparentColour);
    plain->UnlockRect();
    int result = 0;
    for (int i = 0; i < src->tileCount; ++i) {
        TextureTile& t = src->tiles[i];
        const auto [x0, y0, x1, y1] = TileOverlap(t, dest);
        if (x0 >= x1 || y0 >= y1 || t.surface == nullptr) continue;
        // The temporary surface starts at dest's corner, the tile at its own. With dest.left 200,
        // dest.right 300 and a tile at x 256, columns 56 to 99 of the surface go to column 0 of
        // the tile.
        K_RECT from{x0 - dest.left, y0 - dest.top, x1 - dest.left, y1 - dest.top};
        K_POINT to{x0 - t.x, y0 - t.y};
        if (K_FAILED(dev->UpdateSurface(plain, &from, t.surface, &to))) {
            LogWrite("描画可能テクスチャへの画像の転送に失敗しました\n");
            result = -1;
            // Leaves the loop rather than the function so that the temporary surface is still
            // released. Tiles already updated keep their new pixels.
            break;
        }
    }
    plain->Release();
    return result;
}

// One level: the covered part, plus a repeated column and row where the
// image ends inside a larger texture (so that filtering at the edge shows
// the edge pixel, not the zeroed texel beyond it).
int TransferOneLevel(GraphicSource* src, TextureTile& t, K_IDirect3DTexture9* target, K_D3DFORMAT format,
                     const RasterImage* img, const RasterImage* alpha, const TilePart& p, int useKey) {
    // Set when this part reaches the end of the used area and the texture goes on beyond it. With
    // 100 of 128 columns used, a part ending at 100 also writes column 100 as a copy of column 99;
    // a part ending at 60 adds nothing.
    const int ex = (p.lx + p.w == t.usedWidth && t.usedWidth < t.textureWidth) ? 1 : 0;
    const int ey = (p.ly + p.h == t.usedHeight && t.usedHeight < t.textureHeight) ? 1 : 0;
    const bool whole = p.lx == 0 && p.ly == 0 && p.w + ex == t.textureWidth && p.h + ey == t.textureHeight;
    if (IsDxt(format)) {
        // Only a compressed image of exactly this tile can be copied in.
        const int kind = DxtKind(format);
        if (!(whole && static_cast<int>(img->Format.Compression) == kind && img->Width == t.textureWidth &&
              img->Height == t.textureHeight && p.sx == 0 && p.sy == 0))
            return LogWrite(kDxtRefusal);
        // Blocks are copied row by row because the texture's pitch may be wider than a row of
        // blocks, while the image's rows follow each other without gaps. A 64-pixel DXT1 row is 16
        // blocks, 128 bytes.
        K_D3DLOCKED_RECT lr;
        if (K_FAILED(target->LockRect(0, &lr, nullptr, 0))) return LogWrite("テクスチャのロックに失敗しました\n");
        const int blockBytes = kind == 1 ? 8 : 16;
        const int rowBytes = (t.textureWidth / 4) * blockBytes;
        const auto* s = static_cast<const uint8_t*>(img->Pixels);
        for (int r = 0; r < t.textureHeight / 4; ++r)
            std::memcpy(static_cast<uint8_t*>(lr.pBits) + r * lr.Pitch, s + r * rowBytes,
                        static_cast<size_t>(rowBytes));
        target->UnlockRect(0);
        return 0;
    }
    const PixelFormat* pf = DeviceFormatPixelFormat(format);
    if (pf == nullptr) return -1;
    PlainImage pi, pa;
    // If the first decode fails the second is not tried, and if the second fails it owns nothing,
    // so releasing pi covers both cases.
    if (MakePlain(img, &pi) != 0 || MakePlain(alpha, &pa) != 0) {
        pi.Release();
        return LogWrite("標準イメージ用のメモリ確保に失敗しました\n");
    }
    // The lock takes in the repeated column and row, and the pointer it returns is the corner of
    // this rectangle. That is why Convert writes at 0, 0 and not at the tile position.
    K_RECT rect{p.lx, p.ly, p.lx + p.w + ex, p.ly + p.h + ey};
    K_D3DLOCKED_RECT lr;
    if (K_FAILED(target->LockRect(0, &lr, &rect, 0))) {
        pi.Release();
        pa.Release();
        return LogWrite("テクスチャのロックに失敗しました\n");
    }
    auto* base = static_cast<uint8_t*>(lr.pBits);
    Convert(base, lr.Pitch, pf, 0, 0, pi.Get(img), alpha != nullptr ? pa.Get(alpha) : nullptr, p.sx, p.sy, p.w, p.h,
            useKey, src->transparentColour);
    const int bpp = pf->PixelBytes;
    // The column goes first: the row copy below is p.w + ex pixels wide and so carries the corner
    // pixel along.
    if (ex)
        for (int r = 0; r < p.h; ++r)
            std::memcpy(base + r * lr.Pitch + p.w * bpp, base + r * lr.Pitch + (p.w - 1) * bpp,
                        static_cast<size_t>(bpp));
    if (ey) std::memcpy(base + p.h * lr.Pitch, base + (p.h - 1) * lr.Pitch, static_cast<size_t>((p.w + ex) * bpp));
    target->UnlockRect(0);
    pi.Release();
    pa.Release();
    return 0;
}

// Compares sizes and channel masks and rejects compressed formats; palettes are not looked at.
bool SameLayout(const PixelFormat& a, const PixelFormat& b) {
    return a.BitDepth == b.BitDepth && a.PixelBytes == b.PixelBytes && a.RedMask == b.RedMask &&
           a.GreenMask == b.GreenMask && a.BlueMask == b.BlueMask && a.AlphaMask == b.AlphaMask && a.Compression == 0 &&
           b.Compression == 0;
}

int TransferMipLevels(GraphicSource* src, TextureTile& t, K_IDirect3DTexture9* target, K_D3DFORMAT format,
                      const RasterImage* img, const RasterImage* alpha, const TilePart& p, int useKey) {
    const int levels = static_cast<int>(target->GetLevelCount());
    // The image's own levels are usable just when the part fills the texture from its corner, the
    // image has the same size and enough levels, and no separate alpha has to be merged.
    const bool whole = p.lx == 0 && p.ly == 0 && p.w == t.textureWidth && p.h == t.textureHeight;
    const bool exactImage = whole && p.sx == 0 && p.sy == 0 && img->Width == t.textureWidth &&
                            img->Height == t.textureHeight && img->MipCount >= levels && alpha == nullptr;
    const PixelFormat* pf = DeviceFormatPixelFormat(format);

    if (IsDxt(format)) {
        const int kind = DxtKind(format);
        if (!exactImage || static_cast<int>(img->Format.Compression) != kind) return LogWrite(kDxtRefusal);
        const int blockBytes = kind == 1 ? 8 : 16;
        const auto* s = static_cast<const uint8_t*>(img->Pixels);
        int w = t.textureWidth, h = t.textureHeight;
        for (int l = 0; l < levels; ++l) {
            K_D3DLOCKED_RECT lr;
            if (K_FAILED(target->LockRect(static_cast<uint32_t>(l), &lr, nullptr, 0)))
                return LogWrite("ミップマップテクスチャのロックに失敗しました\n");
            // Small levels still take a full block: a side of 2 or 1 gives (2 + 3) / 4 = 1. A
            // 64x64 DXT1 level is 16 x 16 blocks or 2048 bytes, and the next level starts right
            // after it.
            const int bw = (w + 3) / 4, bh = (h + 3) / 4;
            for (int r = 0; r < bh; ++r)
                std::memcpy(static_cast<uint8_t*>(lr.pBits) + r * lr.Pitch, s + r * bw * blockBytes,
                            static_cast<size_t>(bw * blockBytes));
            target->UnlockRect(static_cast<uint32_t>(l));
            s += bw * bh * blockBytes;
            // Sides stop at 1, so a long narrow texture goes on halving its longer side.
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
        return 0;
    }
    // Tested after the DXT branch, which copies blocks and needs no pixel format.
    if (pf == nullptr) return -1;

    // The image brings its own levels in the texture's layout: copy them.
    if (exactImage && SameLayout(img->Format, *pf)) {
        const auto* s = static_cast<const uint8_t*>(img->Pixels);
        int w = t.textureWidth, h = t.textureHeight;
        for (int l = 0; l < levels; ++l) {
            K_D3DLOCKED_RECT lr;
            if (K_FAILED(target->LockRect(static_cast<uint32_t>(l), &lr, nullptr, 0)))
                return LogWrite("ミップマップテクスチャのロックに失敗しました\n");
            // Level 0 keeps the image's pitch; the levels behind it are read as tightly packed
            // rows.
            const int row = l == 0 ? img->Pitch : w * pf->PixelBytes;
            for (int r = 0; r < h; ++r)
                std::memcpy(static_cast<uint8_t*>(lr.pBits) + r * lr.Pitch, s + r * row,
                            static_cast<size_t>(w * pf->PixelBytes));
            target->UnlockRect(static_cast<uint32_t>(l));
            s += static_cast<size_t>(row) * h;
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
        return 0;
    }

    // Otherwise level 0 is converted and every further level halved from the last.
    PlainImage pi, pa;
    if (MakePlain(img, &pi) != 0 || MakePlain(alpha, &pa) != 0) {
        pi.Release();
        return LogWrite("標準イメージ用のメモリ確保に失敗しました\n");
    }
    const int bpp = pf->PixelBytes;
    // The rounding leaves room for the column or row repeated below: an odd side above 1 is never
    // a power of two, so a width of 5 gets a buffer of 8 and column 5 exists.
    const int bufW = NextPow2(p.w), bufH = NextPow2(p.h);
    const int pitch = bufW * bpp;
    const int bufBytes = pitch * bufH;
    auto* a = static_cast<uint8_t*>(MEM_ALLOC(bufBytes));
    auto* b = static_cast<uint8_t*>(MEM_ALLOC(bufBytes));
    if (a == nullptr || b == nullptr) {
        if (a != nullptr) MemFree(a);
        if (b != nullptr) MemFree(b);
        pi.Release();
        pa.Release();
        return LogWrite("テクスチャへ転送する画像を一時的に格納するメモリ領域の確保に失敗しました\n");
    }
    Convert(a, pitch, pf, 0, 0, pi.Get(img), alpha != nullptr ? pa.Get(alpha) : nullptr, p.sx, p.sy, p.w, p.h, useKey,
            src->transparentColour);
    // Later levels are made from the converted buffer, so the decoded copies can go before the
    // loop.
    pi.Release();
    pa.Release();
    int result = 0;
    int w = p.w, h = p.h, lx = p.lx, ly = p.ly;
    for (int l = 0; l < levels; ++l) {
        if (l > 0) {
            // Odd sides get their last column or row repeated so that they halve.
            int hw = w, hh = h;
            // HalveBlt refuses odd sides other than 1. A width of 5 is padded to 6 and halved to 3
            // columns, of which the 2 that the next level holds are uploaded.
            if (hw > 1 && (hw & 1)) {
                for (int r = 0; r < hh; ++r) std::memcpy(a + r * pitch + hw * bpp, a + r * pitch + (hw - 1) * bpp, bpp);
                ++hw;
            }
            if (hh > 1 && (hh & 1)) {
                std::memcpy(a + hh * pitch, a + (hh - 1) * pitch, static_cast<size_t>(hw * bpp));
                ++hh;
            }
            HalveBlt(pf, b, pitch, a, pitch, hw, hh);
            // After the swap a holds the current level again, ready for upload and as the source
            // of the next halving.
            uint8_t* swap = a;
            a = b;
            b = swap;
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
            // The place inside the tile halves with each level, rounding down: lx 5 becomes 2,
            // then 1.
            lx >>= 1;
            ly >>= 1;
        }
        K_RECT rect{lx, ly, lx + w, ly + h};
        K_D3DLOCKED_RECT lr;
        if (K_FAILED(target->LockRect(static_cast<uint32_t>(l), &lr, &rect, 0))) {
            result = LogWrite("ミップマップテクスチャのロックに失敗しました\n");
            // Breaks instead of returning so that both buffers are freed.
            break;
        }
        for (int r = 0; r < h; ++r)
            std::memcpy(static_cast<uint8_t*>(lr.pBits) + r * lr.Pitch, a + r * pitch, static_cast<size_t>(w * bpp));
        target->UnlockRect(static_cast<uint32_t>(l));
    }
    MemFree(a);
    MemFree(b);
    return result;
}

// A span of length pixels from src to dest with both starts moved up to 0
// (the length shortened by what was cut).
void ClipSpanStart(int* src, int* dest, int* length) {
    // The larger overhang decides. With src -3, dest -5 and length 20 the cut is 5, giving src 2,
    // dest 0 and length 15. The length may turn negative, which the caller tests later.
    const int cut = std::max({0, -*src, -*dest});
    *src += cut;
    *dest += cut;
    *length -= cut;
}

}  // namespace

// Returns -1 for a graphic or image that cannot be used and 0 when nothing is left to copy. With
// toSource the destination counts from the corner of the whole source, otherwise from the
// graphic's own corner.
int TransferImageToGraphic(Handle graphic, const RasterImage* image, const RasterImage* alphaImage, int srcX, int srcY,
                           int width, int height, int destX, int destY, int useTransparent, int toSource) {
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (g == nullptr || g->source == nullptr || image == nullptr || image->Pixels == nullptr) return -1;
    GraphicSource* src = g->source;
    // Queued drawing goes out before the pixels change, so that it does not pick up the new image.
    if (GraphicsDeviceObject() != nullptr) FlushDrawBatch();
    if (width <= 0 || height <= 0) return 0;

    // The destination in source coordinates, clipped to the graphic (or to
    // the whole source) and to the image.
    const int ox = toSource ? 0 : g->x, oy = toSource ? 0 : g->y;
    const int limitW = toSource ? src->width : g->width, limitH = toSource ? src->height : g->height;
    // Starts are clipped before the far ends, because the four limits below are measured from the
    // moved starts.
    ClipSpanStart(&srcX, &destX, &width);
    ClipSpanStart(&srcY, &destY, &height);
    if (srcX + width > image->Width) width = image->Width - srcX;
    if (srcY + height > image->Height) height = image->Height - srcY;
    if (destX + width > limitW) width = limitW - destX;
    if (destY + height > limitH) height = limitH - destY;
    // The alpha image lies over the colour image pixel for pixel (the loaders
    // scale one of another size first); one that does not cover the rectangle
    // is not used, so the colour image is never cut to it.
    if (alphaImage != nullptr &&
        (alphaImage->Pixels == nullptr || srcX + width > alphaImage->Width || srcY + height > alphaImage->Height))
        alphaImage = nullptr;
    if (width <= 0 || height <= 0) return 0;
    const Rect dest{ox + destX, oy + destY, ox + destX + width, oy + destY + height};

    if (!src->desc.isTexture)
        return TransferSoftware(src, image, alphaImage, srcX, srcY, width, height, dest.left, dest.top, useTransparent);
    // The software path above works without a device; from here on one is required.
    if (GraphicsDeviceObject() == nullptr) return -1;
    if (src->desc.renderTarget) return TransferRenderTarget(src, image, alphaImage, dest, srcX, srcY, useTransparent);

    const K_D3DFORMAT format = g_GraphicsDevice.formats[src->formatSlot];
    int result = 0;
    // Stops at the first tile that fails; tiles done before it keep the new pixels.
    for (int i = 0; i < src->tileCount && result == 0; ++i) {
        TextureTile& t = src->tiles[i];
        const auto [x0, y0, x1, y1] = TileOverlap(t, dest);
        if (x0 >= x1 || y0 >= y1 || t.texture == nullptr) continue;
        // The image place moves on by as much as the tile starts beyond dest: with srcX 10,
        // dest.left 200 and a tile at 256, sx is 66 and lx is 0.
        TilePart p{x0 - t.x, y0 - t.y, x1 - x0, y1 - y0, srcX + (x0 - dest.left), srcY + (y0 - dest.top)};
        // When a twin exists the pixels are written there, and UpdateTexture below passes the
        // changed area on to the texture that is drawn.
        K_IDirect3DTexture9* target = t.twin != nullptr ? t.twin : t.texture;
        if (target->GetLevelCount() <= 1)
            result = TransferOneLevel(src, t, target, format, image, alphaImage, p, useTransparent);
        else result = TransferMipLevels(src, t, target, format, image, alphaImage, p, useTransparent);
        if (result == 0 && t.twin != nullptr) GraphicsDeviceObject()->UpdateTexture(t.twin, t.texture);
    }
    return result;
}
