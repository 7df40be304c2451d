// SaveScreenImage: a rectangle of the current draw target written to a PNG
// or BMP file. The device's target is read back through the Direct3D
// interface (copied to a system-memory surface and locked), so any device
// behind it serves; the software screens are read directly.
#include "graphics/graphics.h"

namespace {

// The file format named by the path's extension, -1 for another.
int FormatOfPath(const char* path) {
    const int n = StrLen(path);
    if (n < 4 || path[n - 4] != '.') return -1;
    char ext[4];
    for (int i = 0; i < 3; ++i) {
        const char c = path[n - 3 + i];
        ext[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    ext[3] = '\0';
    if (StrEqual(ext, "png") == 0) return IMAGE_FILE_PNG;
    if (StrEqual(ext, "bmp") == 0) return IMAGE_FILE_BMP;
    return -1;
}

// The rectangle r of an image as 0xRRGGBB rows into out. 0 / -1.
int CopyToRgb(const void* pixels, int pitch, const PixelFormat* format, const Rect& r, uint32_t* out) {
    PixelFormat xrgb;
    MakeXrgb8Format(&xrgb);
    BltSource src;
    src.pixels = pixels;
    src.pitch = pitch;
    src.format = format;
    src.left = r.left;
    src.top = r.top;
    src.right = r.right;
    src.bottom = r.bottom;
    return ConvertBlt({out, (r.right - r.left) * 4, &xrgb}, src);
}

// The rectangle of the device's target as 0xRRGGBB rows into out. 0 / -1.
int ReadDeviceTarget(const Rect& r, uint32_t* out) {
    K_IDirect3DDevice9* d = GraphicsDeviceObject();
    K_IDirect3DSurface9* target = TargetSurface();
    if (!d || !target) return -1;
    FlushDrawBatch();
    EndSceneIfBegun();
    K_D3DSURFACE_DESC desc{};
    if (K_FAILED(target->GetDesc(&desc))) return -1;
    const PixelFormat* format = DeviceFormatPixelFormat(desc.Format);
    if (!format) return -1;
    K_IDirect3DSurface9* copy = nullptr;
    if (K_FAILED(
            d->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, K_D3DPOOL_SYSTEMMEM, &copy, nullptr)))
        return -1;
    int result = -1;
    K_D3DLOCKED_RECT locked{};
    if (!K_FAILED(d->GetRenderTargetData(target, copy)) &&
        !K_FAILED(copy->LockRect(&locked, nullptr, K_D3DLOCK_READONLY))) {
        result = CopyToRgb(locked.pBits, locked.Pitch, format, r, out);
        copy->UnlockRect();
    }
    copy->Release();
    return result;
}

int ReadSoftwareTarget(const Rect& r, uint32_t* out) {
    MEMIMG* screen = SoftScreen();
    if (!MemImgIsValid(screen) || !screen->base || !screen->base->format) return -1;
    return CopyToRgb(screen->pixels, screen->base->pitch, screen->base->format, r, out);
}

}  // namespace

int SaveScreenImage(const char* path, int x1, int y1, int x2, int y2) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return LogWrite("SaveScreenImage: ライブラリが初期化されていません\n");
    if (!path) return LogWrite("SaveScreenImage: ファイル名が指定されていません\n");
    PublicText name(path);
    const int format = FormatOfPath(name.text());
    if (format < 0) return LogPrintf("SaveScreenImage: %s の拡張子は .png か .bmp にしてください", name.text());
    const int tw = g_DrawSettings.targetWidth, th = g_DrawSettings.targetHeight;
    if (x1 < 0 || y1 < 0 || x2 > tw || y2 > th || x2 <= x1 || y2 <= y1)
        return LogPrintf("SaveScreenImage: 範囲 (%d, %d) - (%d, %d) が描画先 (%d x %d) の中にありません", x1, y1, x2,
                         y2, tw, th);
    const Rect r{x1, y1, x2, y2};
    const int w = x2 - x1, h = y2 - y1;
    uint32_t* pixels = static_cast<uint32_t*>(MEM_ALLOC(w * h * 4));
    if (!pixels) return LogWrite("SaveScreenImage: 画像用のメモリを確保できませんでした\n");
    int result = GraphicsDeviceObject() ? ReadDeviceTarget(r, pixels) : ReadSoftwareTarget(r, pixels);
    if (result != 0) {
        LogWrite("SaveScreenImage: 描画先を読み出せませんでした\n");
    } else if (WriteRgbImageFile(name.text(), format, pixels, w, h) != 0) {
        result = LogPrintf("SaveScreenImage: ファイル %s に書き込めませんでした", name.text());
    }
    MemFree(pixels);
    return result;
}
