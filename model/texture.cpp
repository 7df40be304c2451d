// Model textures: the colour and alpha image files of a texture read (from
// the disk or through the caller's file functions), prepared (bump maps to
// normal maps, power-of-two sizes, 180-degree turn) and made into a graphic.
// Also the model system's calls into the graphics module.
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "file/file.h"
#include "graphics/graphics.h"
#include "image/image.h"
#include "model/model.h"
#include "model/model_internal.h"
#include "model/read_model.h"
#include "platform/kernel/kernel.h"

// A two-tone toon ramp, 16 x 2, 32 bits, uncompressed, with the TGA 2.0
// footer: the left half mid grey, the right half white.
#define KR_RAMP_GREY 0xA0, 0xA0, 0xA0, 0xFF
#define KR_RAMP_WHITE 0xFF, 0xFF, 0xFF, 0xFF
#define KR_RAMP_ROW                                                                                                 \
    KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, KR_RAMP_GREY, \
        KR_RAMP_WHITE, KR_RAMP_WHITE, KR_RAMP_WHITE, KR_RAMP_WHITE, KR_RAMP_WHITE, KR_RAMP_WHITE, KR_RAMP_WHITE,    \
        KR_RAMP_WHITE
const std::uint8_t g_MV1ToonRampTga[172] = {
    0,           0,           2,   0,   0,   0,   0,   0,   0,   0,   0,   0,   16,  0,   2,   0,   32,  8,  // header
    KR_RAMP_ROW, KR_RAMP_ROW, 0,   0,   0,   0,   0,   0,   0,   0,  // no extension or developer area
    'T',         'R',         'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0,
};
#undef KR_RAMP_ROW
#undef KR_RAMP_WHITE
#undef KR_RAMP_GREY

// ================================================================ calls into graphics
namespace {
bool g_NoGraphics = false;
bool g_LoadTextures = true;
}  // namespace

void MV1SetNoGraphics(int on) { g_NoGraphics = on != 0; }
void MV1SetLoadTextures(int on) { g_LoadTextures = on != 0; }
int MV1UsesDirect3D() { return g_NoGraphics || g_GraphicsDevice.direct3dUsable ? 1 : 0; }
K_IDirect3DDevice9* MV1Device() { return g_NoGraphics ? nullptr : GraphicsDeviceObject(); }
void MV1DeleteTextureGraph(int graph) {
    if (!g_NoGraphics) DeleteGraphic(graph);
}
int MV1LoadTextureGraphic(MV1TextureBase* texture, const char* directory, const char16_t* directoryW,
                          const ReadModelFileFunctions* fileFunctions) {
    return g_NoGraphics || !g_LoadTextures ? 0 : MV1LoadTexture(texture, directory, directoryW, fileFunctions);
}

namespace {

constexpr int kTexturePathMax = 2048;

struct FileBytes {
    void* data = nullptr;
    int size = 0;
};

void FreeBytes(FileBytes* f) {
    if (f->data != nullptr) MemFree(f->data);
    f->data = nullptr;
    f->size = 0;
}

bool IsAbsolutePath(const char* path) {
    return path[0] == '\\' || path[0] == '/' || (path[0] != '\0' && path[1] == ':');
}

// The path of a texture file: joined to the model's directory unless it is
// absolute or there is no directory.
void JoinTexturePath(const char* directory, const char* path, char* out) {
    out[0] = '\0';
    if (directory != nullptr && !IsAbsolutePath(path)) StrCopyN(out, directory, kTexturePathMax - 1);
    int n = StrLen(out);
    StrCopyN(out + n, path, kTexturePathMax - 1 - n);
}

// The wide form of a joined path for the log (the directory's own wide copy
// when it was joined).
void WidePath(const char* directory, const char16_t* directoryW, const char* path, char16_t* out) {
    out[0] = 0;
    int n = 0;
    if (directory != nullptr && directoryW != nullptr && !IsAbsolutePath(path)) {
        WStrCopyN(out, directoryW, kTexturePathMax - 1);
        n = WStrLen(out);
    } else if (directory != nullptr && !IsAbsolutePath(path)) {
        int w = K_MultiByteToWideChar(K_CP_ACP, 0, directory, -1, out, kTexturePathMax - 1);
        n = w > 0 ? w - 1 : 0;
        out[n] = 0;
    }
    int w = K_MultiByteToWideChar(K_CP_ACP, 0, path, -1, out + n, kTexturePathMax - 1 - n);
    out[w > 0 ? n + w - 1 : n] = 0;
}

// Reads a whole file into an own allocation: through the caller's file
// functions when given, else through the stream table. 0; -1 when it cannot
// be read; -2 when the hook delivered it but the copy could not be made.
int ReadWholeFile(const char* path, const ReadModelFileFunctions* ff, FileBytes* out) {
    out->data = nullptr;
    out->size = 0;
    if (ff != nullptr && ff->read != nullptr) {
        char16_t wide[kTexturePathMax];
        char cp932[kTexturePathMax * 2];
        int w = K_MultiByteToWideChar(K_CP_ACP, 0, path, -1, wide, kTexturePathMax);
        if (w <= 0 || K_WideCharToMultiByte(932, 0, wide, -1, cp932, sizeof cp932, nullptr, nullptr) <= 0) return -1;
        void* data = nullptr;
        int size = 0;
        if (ff->read(cp932, &data, &size, ff->userData) == -1 || data == nullptr || size < 0) return -1;
        void* copy = MEM_ALLOC(size > 0 ? size : 1);
        if (copy != nullptr) std::memcpy(copy, data, static_cast<size_t>(size));
        if (ff->release != nullptr) ff->release(data, ff->userData);
        if (copy == nullptr) return -2;
        out->data = copy;
        out->size = size;
        return 0;
    }
    StreamValue stream = StreamOpen(path, 0, 1, 0);
    if (stream == 0) return -1;
    StreamSeek(stream, 0, 2);
    int size = StreamTell(stream);
    StreamSeek(stream, 0, 0);
    void* data = size >= 0 && size < 0x7FFFFFF0 ? MEM_ALLOC(size > 0 ? size : 1) : nullptr;
    if (data == nullptr) {
        StreamClose(stream);
        return -1;
    }
    int got = size > 0 ? StreamRead(data, 1, size, stream) : 0;
    StreamClose(stream);
    if (got != size) {
        MemFree(data);
        return -1;
    }
    out->data = data;
    out->size = size;
    return 0;
}

// An own copy of the replacement image, or -1 (logged).
int ReplacementImage(FileBytes* out) {
    out->data = MEM_ALLOC(static_cast<int>(sizeof g_MV1WhiteTga));
    if (out->data == nullptr) {
        LogPrintfW(u"Load Texture Error : エラー回避用テクスチャを格納する領域の確保に失敗しました");
        return -1;
    }
    std::memcpy(out->data, g_MV1WhiteTga, sizeof g_MV1WhiteTga);
    out->size = static_cast<int>(sizeof g_MV1WhiteTga);
    return 0;
}

char* CopyPath(const char* path) {
    int n = StrLen(path) + 1;
    auto* p = static_cast<char*>(MEM_ALLOC(n));
    if (p != nullptr) std::memcpy(p, path, static_cast<size_t>(n));
    return p;
}

bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The next power of two at or above v, no larger than limit (when above 0).
int PowerOfTwoSize(int v, int limit) {
    int p = 1;
    while (p < v && p < (1 << 30)) p <<= 1;
    if (limit > 0 && p > limit) {
        p = 1;
        while (p * 2 <= limit) p <<= 1;
    }
    return p;
}

// Height map (first channel: the first byte of each A8R8G8B8 pixel) to a
// normal map of the same size; the fourth byte of every pixel is 0.
int MakeNormalMap(RasterImage* image, float bumpScale) {
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    const int w = image->Width, h = image->Height;
    RasterImage out{};
    if (CreateXrgb8RasterImage(w, h, &out) != 0) return -1;
    const float c = bumpScale < 0.000001f ? 0.000001f : bumpScale;
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(out.Pixels) +
                                                     static_cast<std::intptr_t>(y) * out.Pitch);
        for (int x = 0; x < w; ++x) {
            const int h0 = static_cast<int>(GetPixelArgbCode(image, x, y) & 0xFF);
            const int hr = static_cast<int>(GetPixelArgbCode(image, (x + 1) % w, y) & 0xFF);
            const int hd = static_cast<int>(GetPixelArgbCode(image, x, (y + 1) % h) & 0xFF);
            const float dx = static_cast<float>(hr - h0) / 255.0f;
            const float dy = static_cast<float>(hd - h0) / 255.0f;
            float nx = -c * dx, ny = -c * dy, nz = c * c;
            const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
            nx /= len;
            ny /= len;
            nz /= len;
            const auto r = static_cast<std::uint32_t>((nx + 1.0f) * 127.5f);
            const auto g = static_cast<std::uint32_t>((ny + 1.0f) * 127.5f);
            const auto b = static_cast<std::uint32_t>((nz + 1.0f) * 127.5f);
            row[x] = (r > 255 ? 255 : r) << 16 | (g > 255 ? 255 : g) << 8 | (b > 255 ? 255 : b);
        }
    }
    ReleaseRasterImage(image);
    *image = out;
    return 0;
}

// Scales an image whose sides are not both powers of two up to the next
// powers of two (each at most half the device's largest texture side).
int ScaleToPowerOfTwo(RasterImage* image) {
    if (IsPowerOfTwo(image->Width) && IsPowerOfTwo(image->Height)) return 0;
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    const int w = PowerOfTwoSize(image->Width, g_GraphicsDevice.maxTextureWidth / 2);
    const int h = PowerOfTwoSize(image->Height, g_GraphicsDevice.maxTextureHeight / 2);
    RasterImage out{};
    int made = image->Format.AlphaBits != 0 ? CreateArgb8RasterImage(w, h, &out) : CreateXrgb8RasterImage(w, h, &out);
    if (made != 0) {
        ReleaseRasterImage(&out);
        return -1;
    }
    if (ScaleBltRasterImage(0, 0, image->Width, image->Height, image, 0, 0, w, h, &out, 1) != 0) {
        ReleaseRasterImage(&out);
        return -1;
    }
    ReleaseRasterImage(image);
    *image = out;
    return 0;
}

int TurnImage(RasterImage* image) {
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return -1;
    return TurnRasterImage(image);
}

// Decodes both images and prepares them for the texture: the bump map
// turned into a normal map, sides scaled to powers of two, the half turn.
int PrepareImages(const FileBytes& colour, const FileBytes& alpha, const MV1TextureBase* texture,
                  RasterImage* colourImage, RasterImage* alphaImage, bool* hasAlpha) {
    *hasAlpha = false;
    if (alpha.data != nullptr) {
        if (LoadRasterImage(nullptr, alpha.data, alpha.size, 1, alphaImage, 0) != 0) return -1;
        *hasAlpha = true;
    }
    if (colour.data != nullptr) {
        if (LoadRasterImage(nullptr, colour.data, colour.size, 1, colourImage, 0) != 0) return -1;
    } else {
        // Only an alpha image: the colour is opaque white of its size.
        if (CreateXrgb8RasterImage(alphaImage->Width, alphaImage->Height, colourImage) != 0) return -1;
        std::memset(colourImage->Pixels, 0xFF, static_cast<size_t>(colourImage->Pitch) * colourImage->Height);
    }
    if (texture->bumpMap && MakeNormalMap(colourImage, texture->bumpScale) != 0) return -1;
    if (ScaleToPowerOfTwo(colourImage) != 0) return -1;
    if (*hasAlpha && ScaleToPowerOfTwo(alphaImage) != 0) return -1;
    if (texture->rotate180) {
        if (TurnImage(colourImage) != 0) return -1;
        if (*hasAlpha && TurnImage(alphaImage) != 0) return -1;
    }
    return 0;
}

// 1 when any pixel of an image with an alpha channel is not fully opaque.
bool HasTranslucentPixels(RasterImage* image) {
    if (image->Format.AlphaBits == 0 && image->Format.Compression == 0) return false;
    if (image->Format.Compression != 0 && DecompressRasterImage(image) != 0) return false;
    if (image->Format.AlphaBits == 0) return false;
    for (int y = 0; y < image->Height; ++y)
        for (int x = 0; x < image->Width; ++x)
            if ((GetPixelArgbCode(image, x, y) >> 24) != 0xFF) return true;
    return false;
}

}  // namespace

// ================================================================ the texture loader
int MV1LoadTexture(MV1TextureBase* texture, const char* directory, const char16_t* directoryW,
                   const ReadModelFileFunctions* fileFunctions) {
    FileBytes colour, alpha;
    char* colourPath = nullptr;
    char* alphaPath = nullptr;
    RasterImage colourImage{}, alphaImage{};
    int graph = -1;
    char path[kTexturePathMax];
    char16_t wide[kTexturePathMax];

    auto fail = [&]() {
        FreeBytes(&colour);
        FreeBytes(&alpha);
        if (colourPath != nullptr) MemFree(colourPath);
        if (alphaPath != nullptr) MemFree(alphaPath);
        ReleaseRasterImage(&colourImage);
        ReleaseRasterImage(&alphaImage);
        if (graph != -1) DeleteGraphic(graph);
        return -1;
    };

    // 1. The colour image; an unreadable one is replaced by the white image.
    if (texture->colorFilePath != nullptr) {
        JoinTexturePath(directory, texture->colorFilePath, path);
        colourPath = CopyPath(path);
        if (colourPath == nullptr) return fail();
        int r = ReadWholeFile(path, fileFunctions, &colour);
        if (r < 0) {
            WidePath(directory, directoryW, texture->colorFilePath, wide);
            if (r == -2)
                LogPrintfW(
                    u"Load Texture Error : カラーチャンネル画像ファイル %s を保存するメモリの確保に失敗しました\n",
                    wide);
            else LogPrintfW(u"Load Texture Error : カラーチャンネル画像ファイル %s の読み込みに失敗しました\n", wide);
            if (ReplacementImage(&colour) != 0) return fail();
        }
    }

    // 2. The alpha image: the named one, or the colour path with "_a". A named
    // one that cannot be read leaves the texture without alpha: a stand-in
    // would make the whole texture translucent.
    if (texture->alphaFilePath != nullptr) {
        JoinTexturePath(directory, texture->alphaFilePath, path);
        alphaPath = CopyPath(path);
        if (alphaPath == nullptr) return fail();
        if (ReadWholeFile(path, fileFunctions, &alpha) < 0) {
            WidePath(directory, directoryW, texture->alphaFilePath, wide);
            LogPrintfW(u"Load Texture Error : アルファチャンネル用テクスチャファイル %s の読み込みに失敗しました\n",
                       wide);
        }
    } else if (colourPath != nullptr) {
        MakeAlphaFileNameN(path, kTexturePathMax, colourPath);
        if (ReadWholeFile(path, fileFunctions, &alpha) == 0) {
            alphaPath = CopyPath(path);
            if (alphaPath == nullptr) return fail();
        }
    }
    // Neither image named: the white image stands in for the colour.
    if (colour.data == nullptr && alpha.data == nullptr && ReplacementImage(&colour) != 0) return fail();

    // 3. Decode and prepare.
    bool hasAlpha = false;
    if (PrepareImages(colour, alpha, texture, &colourImage, &alphaImage, &hasAlpha) != 0) {
        LogPrintfW(u"Load Texture Error : テクスチャ用の BASEIMAGE の作成に失敗しました\n");
        return fail();
    }

    // 4. The graphic (full mip chain, no transparent colour; settings restored).
    graph = CreateModelTextureGraphic(&colourImage, hasAlpha ? &alphaImage : nullptr);
    if (graph == -1) return fail();

    // 5. and 6. Translucency, the kept file images, size and paths.
    texture->translucent = hasAlpha || HasTranslucentPixels(&colourImage) ? 1 : 0;
    texture->graphHandle = graph;
    texture->width = colourImage.Width;
    texture->height = colourImage.Height;
    texture->colorImage = colour.data;
    texture->colorImageSize = colour.size;
    texture->alphaImage = alpha.data;
    texture->alphaImageSize = alpha.size;
    texture->colorFullPath = colourPath;
    texture->alphaFullPath = alphaPath;
    ReleaseRasterImage(&colourImage);
    ReleaseRasterImage(&alphaImage);
    return 0;
}

// ================================================================ restores
int MV1PrepareKeptTextureImages(const MV1TextureBase* texture, RasterImage* colourImage, RasterImage* alphaImage,
                                int* hasAlpha) {
    *colourImage = RasterImage{};
    *alphaImage = RasterImage{};
    *hasAlpha = 0;
    if (texture->colorImage == nullptr && texture->alphaImage == nullptr) return -1;
    // The kept bytes stay the texture's: these views are not freed.
    FileBytes colour, alpha;
    colour.data = texture->colorImage;
    colour.size = texture->colorImageSize;
    alpha.data = texture->alphaImage;
    alpha.size = texture->alphaImageSize;
    bool has = false;
    if (PrepareImages(colour, alpha, texture, colourImage, alphaImage, &has) != 0) {
        ReleaseRasterImage(colourImage);
        ReleaseRasterImage(alphaImage);
        return -1;
    }
    *hasAlpha = has ? 1 : 0;
    return 0;
}
