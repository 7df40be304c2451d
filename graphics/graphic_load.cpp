// Graphics made from raster images and image files, reloading, and the
// restore pass that refills graphics from their files after a device loss.
#include <cstring>

#include "graphics/graphics.h"

namespace {

// A copy of an image that this code may change (uncompressed).
int CopyImage(const RasterImage* src, RasterImage* out) {
    // Zeroed first, so that a failed copy leaves Pixels null; callers test Pixels to see whether
    // there is anything to release.
    std::memset(out, 0, sizeof *out);
    if (src->Format.Compression != 0) {
        const int blockBytes = src->Format.Compression == 1 ? 8 : 16;
        // Block-compressed data is stored in 4 x 4 blocks, so both sides round up. A 10 x 6 image
        // has 3 x 2 blocks: 48 bytes at 8 bytes a block, 96 at 16.
        int64_t bytes = int64_t{(src->Width + 3) / 4} * ((src->Height + 3) / 4) * blockBytes;
        *out = *src;
        // Only the top level's bytes are allocated and copied, so the copy must not claim the
        // source's further levels.
        out->MipCount = 0;
        out->Pixels = MEM_ALLOC(static_cast<int>(bytes));
        if (out->Pixels == nullptr) return -1;
        std::memcpy(out->Pixels, src->Pixels, static_cast<size_t>(bytes));
        if (DecompressRasterImage(out) != 0) {
            MemFree(out->Pixels);
            std::memset(out, 0, sizeof *out);
            return -1;
        }
        return 0;
    }
    if (CreateRasterImage(src->Width, src->Height, &src->Format, out) != 0) return -1;
    // Only the bytes that hold pixels are copied, row by row, because the new image has its own
    // pitch and the source's may differ.
    const size_t row = static_cast<size_t>(src->Width) * src->Format.PixelBytes;
    for (int y = 0; y < src->Height; ++y)
        std::memcpy(static_cast<uint8_t*>(out->Pixels) + static_cast<size_t>(y) * out->Pitch,
                    static_cast<const uint8_t*>(src->Pixels) + static_cast<size_t>(y) * src->Pitch, row);
    return 0;
}

// The transparent colour turned into alpha: alpha 0 on the key colour, and
// every such pixel takes the colour of an opaque neighbour (left, up,
// right, down) so that filtering shows no dark fringe.
int KeyToAlphaImage(const RasterImage* image, const RasterImage* alpha, uint32_t key, RasterImage* out) {
    // Zeroed so that the tests of Pixels at the end release just the copies that were made here.
    RasterImage plain{}, plainAlpha{};
    const RasterImage* img = image;
    const RasterImage* al = alpha;
    // Pixels are read one by one below, so compressed input is unpacked into a private copy first;
    // uncompressed input is read in place.
    if (image->Format.Compression != 0) {
        if (CopyImage(image, &plain) != 0) return -1;
        img = &plain;
    }
    if (alpha != nullptr && alpha->Format.Compression != 0) {
        if (CopyImage(alpha, &plainAlpha) != 0) {
            if (plain.Pixels) ReleaseRasterImage(&plain);
            return -1;
        }
        al = &plainAlpha;
    }
    const int w = img->Width, h = img->Height;
    int result = CreateArgb8RasterImage(w, h, out);
    if (result == 0) {
        // Order of precedence for alpha: the key colour, then the alpha image, then the image's
        // own alpha, then opaque. A pixel of the key colour becomes transparent even where the
        // alpha image is white.
        const bool ownAlpha = img->Format.AlphaBits != 0;
        auto* px = static_cast<uint32_t*>(out->Pixels);
        // Pitch counts bytes and px counts 32-bit pixels, hence the division by 4.
        const int stride = out->Pitch / 4;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t c = GetPixelArgbCode(img, x, y);
                uint32_t rgb = c & 0xFFFFFFu;
                uint32_t a;
                // The comparison ignores the pixel's own alpha; key must have its top byte clear
                // or nothing matches.
                if (rgb == key) a = 0;
                else if (al != nullptr && x < al->Width && y < al->Height)
                    a = (GetPixelArgbCode(al, x, y) >> 16) & 0xFF;
                else if (ownAlpha) a = c >> 24;
                else a = 255;
                px[y * stride + x] = a << 24 | rgb;
            }
        // Fringe fill, reading the unfilled state so that colours do not creep.
        RasterImage snapshot{};
        // If the snapshot can't be made, the fill is skipped and the result still counts as a
        // success: alpha is already right, only the hidden colours stay the key.
        if (CopyImage(out, &snapshot) == 0) {
            const auto* sp = static_cast<const uint32_t*>(snapshot.Pixels);
            const int ss = snapshot.Pitch / 4;
            const int dx[4] = {-1, 0, 1, 0}, dy[4] = {0, -1, 0, 1};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Only pixels cleared by the key are filled. One that is transparent through
                    // the alpha image or its own alpha keeps its colour.
                    if ((sp[y * ss + x] >> 24) != 0 || (sp[y * ss + x] & 0xFFFFFFu) != key) continue;
                    for (int k = 0; k < 4; ++k) {
                        int nx = x + dx[k], ny = y + dy[k];
                        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                        uint32_t n = sp[ny * ss + nx];
                        if ((n >> 24) == 0) continue;
                        // The colour is taken over but alpha stays 0. With key 0x00FF00 and a left
                        // neighbour 0xFF102030, the pixel becomes 0x00102030. A pixel without an
                        // opaque neighbour keeps the key colour.
                        px[y * stride + x] = n & 0xFFFFFFu;
                        break;
                    }
                }
            ReleaseRasterImage(&snapshot);
        }
    }
    if (plain.Pixels) ReleaseRasterImage(&plain);
    if (plainAlpha.Pixels) ReleaseRasterImage(&plainAlpha);
    return result;
}

// The images a graphic is filled from after the settings' processing.
struct PreparedImages {
    RasterImage colourCopy{}, alphaCopy{};
    // These point either at the caller's images or at the copies above. The caller's images must
    // therefore outlive this record, and the record must not be copied, since its pointers would
    // still lead into the old one.
    const RasterImage* colour = nullptr;
    const RasterImage* alpha = nullptr;
    // Frees the copies only; the caller's images are left to the caller.
    void Release() {
        if (colourCopy.Pixels) ReleaseRasterImage(&colourCopy);
        if (alphaCopy.Pixels) ReleaseRasterImage(&alphaCopy);
    }
};

// An alpha image of another size than its colour image, scaled to it
// (nearest pixel), so that the colour image is used whole.
int FitAlphaImage(const RasterImage* alpha, int width, int height, RasterImage* out) {
    // The scaling works from an unpacked copy, so a compressed alpha image can be fitted too.
    RasterImage plain{};
    if (CopyImage(alpha, &plain) != 0) return -1;
    int result = CreateXrgb8RasterImage(width, height, out);
    if (result == 0) {
        result = ScaleBltRasterImage(0, 0, plain.Width, plain.Height, &plain, 0, 0, width, height, out, 0);
        if (result != 0) ReleaseRasterImage(out);
    }
    ReleaseRasterImage(&plain);
    return result;
}

// Works in a fixed order: fit the alpha image, merge key and alpha, then mirror. Each step
// replaces out->colour or out->alpha with a copy held in out, so the input is never changed. On -1
// the copies are already released; on 0 the caller calls Release after the transfer.
int PrepareImages(const RasterImage* image, const RasterImage* alpha, int reverse, int keyToAlpha, uint32_t key,
                  PreparedImages* out) {
    out->colour = image;
    // An alpha image without pixels counts as no alpha image.
    out->alpha = (alpha != nullptr && alpha->Pixels != nullptr) ? alpha : nullptr;
    if (out->alpha != nullptr && (out->alpha->Width != image->Width || out->alpha->Height != image->Height)) {
        if (FitAlphaImage(out->alpha, image->Width, image->Height, &out->alphaCopy) != 0) return -1;
        out->alpha = &out->alphaCopy;
    }
    if (keyToAlpha) {
        if (KeyToAlphaImage(image, out->alpha, key, &out->colourCopy) != 0) {
            out->Release();
            return -1;
        }
        out->colour = &out->colourCopy;
        // The alpha image is now part of the ARGB copy, so handing it on as well would apply it
        // twice.
        out->alpha = nullptr;
    }
    if (reverse) {
        // Mirroring changes the pixels in place, so it needs a copy of our own. After the key step
        // there is one already; otherwise CopyImage makes it and also unpacks compressed data.
        if (out->colour != &out->colourCopy) {
            if (CopyImage(image, &out->colourCopy) != 0) {
                out->Release();
                return -1;
            }
            out->colour = &out->colourCopy;
        }
        MirrorRasterImage(&out->colourCopy);
        if (out->alpha != nullptr) {
            // A fitted alpha image is already a private copy and is mirrored directly; only the
            // caller's own image has to be copied first.
            if (out->alpha != &out->alphaCopy && CopyImage(out->alpha, &out->alphaCopy) != 0) {
                out->Release();
                return -1;
            }
            MirrorRasterImage(&out->alphaCopy);
            out->alpha = &out->alphaCopy;
        }
    }
    return 0;
}

// The colour without alpha. A compressed image is unpacked whole to read this one pixel, and when
// that fails the current setting stands in.
uint32_t TopLeftColour(const RasterImage* image) {
    if (image->Format.Compression == 0) return GetPixelArgbCode(image, 0, 0) & 0xFFFFFFu;
    RasterImage plain{};
    if (CopyImage(image, &plain) != 0) return g_GraphicSettings.transparentColour;
    uint32_t c = GetPixelArgbCode(&plain, 0, 0) & 0xFFFFFFu;
    ReleaseRasterImage(&plain);
    return c;
}

}  // namespace

Handle CreateGraphicFromImage(const RasterImage* image, const RasterImage* alphaImage, int reverse) {
    if (image == nullptr || image->Pixels == nullptr || image->Width <= 0 || image->Height <= 0) return -1;
    GraphicCreateSettings& s = g_GraphicSettings;
    // The setting is replaced for this one call only, so every path after this point has to reach
    // the line that puts it back.
    const uint32_t savedKey = s.transparentColour;
    if (s.transparentFromTopLeft) s.transparentColour = TopLeftColour(image);
    const uint32_t key = s.transparentColour & 0xFFFFFFu;
    // The key becomes alpha only when transparency is in use as well.
    const int keyToAlpha = (s.transparentToAlpha && s.useTransparent) ? 1 : 0;

    PreparedImages prep;
    Handle h = -1;
    if (PrepareImages(image, alphaImage, reverse, keyToAlpha, key, &prep) == 0) {
        const RasterImage* c = prep.colour;
        const int hasAlpha = (prep.alpha != nullptr || c->Format.AlphaBits != 0) ? 1 : 0;
        // An image that carries its own levels decides the count; -1 leaves it to the mip level
        // setting.
        const int mips = c->MipCount > 0 ? c->MipCount : -1;
        h = NewGraphicHandle();
        if (SetupGraphic(mips, h, c->Width, c->Height, hasAlpha, c->Format.PixelBytes == 1 ? 1 : 0,
                         static_cast<int>(c->Format.Compression)) != 0) {
            // SetupGraphic has already deleted the handle when it fails, unlike a failed transfer,
            // after which the graphic has to be deleted here.
            h = -1;
        } else if (TransferImageToGraphic(h, c, prep.alpha, 0, 0, c->Width, c->Height, 0, 0,
                                          keyToAlpha ? 0 : s.useTransparent, 0) != 0) {
            DeleteGraphic(h);
            h = -1;
        } else {
            // Kept so that a reload or the restore pass can repeat the same processing, whatever
            // the settings are by then.
            GetGraphicRecord(h)->loaderFlags =
                (reverse ? GRAPHIC_LOAD_REVERSE : 0) | (keyToAlpha ? GRAPHIC_LOAD_KEY_TO_ALPHA : 0);
        }
        prep.Release();
    }
    s.transparentColour = savedKey;
    return h;
}

Handle CreateModelTextureGraphic(const RasterImage* image, const RasterImage* alphaImage) {
    GraphicCreateSettings& s = g_GraphicSettings;
    const int savedMips = s.mipLevels, savedUse = s.useTransparent, savedToAlpha = s.transparentToAlpha;
    // Takes effect only for an image without levels of its own, because CreateGraphicFromImage
    // prefers the image's count.
    s.mipLevels = -1;
    s.useTransparent = 0;
    s.transparentToAlpha = 0;
    Handle h = CreateGraphicFromImage(image, alphaImage, 0);
    s.mipLevels = savedMips;
    s.useTransparent = savedUse;
    s.transparentToAlpha = savedToAlpha;
    return h;
}

Handle LoadGraphic(const char* path, const void* memory, int memorySize, int reverse) {
    RasterImage image{}, alpha{};
    // A memory block takes precedence: when both are given, the path is not used.
    const int fromMemory = memory != nullptr ? 1 : 0;
    int pair = LoadRasterImagePair(fromMemory ? nullptr : path, memory, memorySize, fromMemory, nullptr, 0,
                                   fromMemory ? -1 : 0, &image, &alpha, 0);
    if (pair < 0) return -1;
    // A result of 0 means that an alpha image was loaded too; a positive one means the colour
    // image alone.
    Handle h = CreateGraphicFromImage(&image, pair == 0 ? &alpha : nullptr, reverse);
    ReleaseRasterImage(&image);
    if (pair == 0) ReleaseRasterImage(&alpha);
    // Only a graphic loaded from a file gets a file record here. When the record can't be made,
    // the whole load fails rather than leaving a graphic that could not be restored.
    if (h != -1 && !fromMemory && path != nullptr && SetGraphicSourceFile(h, path, -1) != 0) {
        DeleteGraphic(h);
        return -1;
    }
    return h;
}

int ReloadGraphicFromImage(Handle graphic, const RasterImage* image, const RasterImage* alphaImage, int reverse) {
    GraphicRecord* g = GetGraphicRecord(graphic);
    if (g == nullptr || image == nullptr || image->Pixels == nullptr) return -1;
    // The textures are kept as they are, so the new image must have exactly the graphic's size.
    if (image->Width != g->width || image->Height != g->height) return -1;
    const GraphicCreateSettings& s = g_GraphicSettings;
    // Key processing follows how the graphic was created, not the present settings, and uses the
    // colour stored with its source.
    const int keyToAlpha = (g->loaderFlags & GRAPHIC_LOAD_KEY_TO_ALPHA) ? 1 : 0;
    PreparedImages prep;
    if (PrepareImages(image, alphaImage, reverse, keyToAlpha, g->source->transparentColour, &prep) != 0) return -1;
    // A failed transfer is only reported; the graphic stays alive.
    int r = TransferImageToGraphic(graphic, prep.colour, prep.alpha, 0, 0, g->width, g->height, 0, 0,
                                   keyToAlpha ? 0 : s.useTransparent, 0);
    prep.Release();
    return r;
}

int ReloadGraphic(Handle graphic, const char* path, int reverse) {
    if (GetGraphicRecord(graphic) == nullptr || path == nullptr) return -1;
    RasterImage image{}, alpha{};
    int pair = LoadRasterImagePair(path, nullptr, 0, 0, nullptr, 0, 0, &image, &alpha, 0);
    if (pair < 0) return -1;
    int r = ReloadGraphicFromImage(graphic, &image, pair == 0 ? &alpha : nullptr, reverse);
    ReleaseRasterImage(&image);
    if (pair == 0) ReleaseRasterImage(&alpha);
    return r;
}

void RestoreGraphicsFromFiles() {
    LogWrite("グラフィックを復帰します\n");
    if (g_GraphicTable.slots == nullptr) return;
    // prep may point into image and alpha, and all three are kept from one slot to the next. They
    // must stay alive until the last transfer that uses them.
    RasterImage image{}, alpha{};
    PreparedImages prep;
    bool loaded = false, failed = false;
    const char* lastPath = nullptr;
    int lastFlags = 0;
    for (int i = 0; i < g_GraphicTable.area; ++i) {
        auto* g = static_cast<GraphicRecord*>(g_GraphicTable.slots[i]);
        // Empty slots and graphics without a file record are passed over; this pass does not
        // refill their contents.
        if (g == nullptr || g->file == nullptr || g->source == nullptr) continue;
        const char* path = g->file->path;
        const bool same = lastPath != nullptr && lastFlags == g->loaderFlags && StrEqual(lastPath, path) == 0;
        if (!same) {
            // The former file's images go before the records are cleared below, as clearing would
            // lose their pixel pointers.
            if (loaded) {
                prep.Release();
                ReleaseRasterImage(&image);
                if (alpha.Pixels) ReleaseRasterImage(&alpha);
            }
            loaded = false;
            failed = false;
            std::memset(&image, 0, sizeof image);
            std::memset(&alpha, 0, sizeof alpha);
            // Points into the file record and is not a copy, so no graphic may be deleted during
            // the loop.
            lastPath = path;
            lastFlags = g->loaderFlags;
            int pair = LoadRasterImagePair(path, nullptr, 0, 0, nullptr, 0, 0, &image, &alpha, 0);
            if (pair >= 0) {
                const int keyToAlpha = (g->loaderFlags & GRAPHIC_LOAD_KEY_TO_ALPHA) ? 1 : 0;
                if (PrepareImages(&image, pair == 0 ? &alpha : nullptr, g->loaderFlags & GRAPHIC_LOAD_REVERSE,
                                  keyToAlpha, g->source->transparentColour, &prep) == 0) {
                    loaded = true;
                } else {
                    // PrepareImages has released its own copies on failure, so only the loaded
                    // images are left to free.
                    ReleaseRasterImage(&image);
                    if (alpha.Pixels) ReleaseRasterImage(&alpha);
                }
            }
            failed = !loaded;
        }
        if (failed) {
            LogPrintf("ファイル:%s がロードできませんでした", path);
            // One unreadable file does not end the pass; the remaining graphics are still
            // restored.
            continue;
        }
        const int keyToAlpha = (g->loaderFlags & GRAPHIC_LOAD_KEY_TO_ALPHA) ? 1 : 0;
        // fileX and fileY give the graphic's place in the processed file image. With fileX 32 and
        // width 16, columns 32 to 47 go to the graphic's columns 0 to 15. The result is not
        // checked, so a failed transfer does not stop the loop.
        TransferImageToGraphic(g_GraphicTable.slots[i] ? HandleTableHandleOf(&g_GraphicTable, i) : -1, prep.colour,
                               prep.alpha, g->fileX, g->fileY, g->width, g->height, 0, 0,
                               keyToAlpha ? 0 : g_GraphicSettings.useTransparent, 0);
    }
    // Images are otherwise freed only when another file is loaded, so those of the last one are
    // still held here.
    if (loaded) {
        prep.Release();
        ReleaseRasterImage(&image);
        if (alpha.Pixels) ReleaseRasterImage(&alpha);
    }
}
