// Sprites per frame: N rotated, alpha-blended 32 x 32 sprites drawn into a
// 640 x 480 screen and presented, by KrLib (DrawGraphicRotated on the
// software device, one drawing thread) and by SDL2's own software renderer
// (SDL_CreateRenderer with SDL_RENDERER_SOFTWARE, SDL_RenderCopyEx) in the
// same run, N = 1,000 and 10,000. Prints both frame times and their ratio.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "krlib/KrLib.h"

namespace {

namespace fs = std::filesystem;

constexpr int kW = 640, kH = 480, kSize = 32;

struct Sprite {
    float x, y, angle;  // centre and turn (radians)
};

// The same sprites for both: spread over the screen, every angle.
std::vector<Sprite> MakeSprites(int n) {
    std::vector<Sprite> s(static_cast<size_t>(n));
    uint32_t r = 12345;
    // A linear congruential generator with a fixed seed: each call of MakeSprites with the same n
    // yields the same list, so both renderers draw identical scenes. The shift binds before the
    // mask, giving bits 8 to 23 of the state.
    auto next = [&r] { return (r = r * 1103515245u + 12345u) >> 8 & 0xFFFF; };
    // Braced initialisers are evaluated left to right, so the draws go to x, y and angle in that
    // order. Centres lie from 0.5 to 639.5 and 0.5 to 479.5, angles from 0 to just under a full
    // turn.
    for (Sprite& p : s) p = {next() % kW + 0.5f, next() % kH + 0.5f, next() / 65536.0f * 6.2831853f};
    return s;
}

// The sprite's pixels: an orb with a soft edge, 0xAARRGGBB.
std::vector<uint32_t> SpritePixels() {
    std::vector<uint32_t> px(kSize * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // Distance from the middle of the 32-pixel square. Alpha is full up to 12, falls
            // linearly and is zero from 15.5 on; a distance of 13.75 would give 127.
            const float d = std::hypot(x - 15.5f, y - 15.5f);
            const int a = d >= 15.5f ? 0 : (d <= 12.0f ? 255 : static_cast<int>((15.5f - d) / 3.5f * 255));
            // Red runs from 255 down to 131 and green from 100 up to 224, so no channel spills
            // into its neighbour's byte.
            px[y * kSize + x] = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(255 - x * 4) << 16 |
                                static_cast<uint32_t>(100 + y * 4) << 8 | 200u;
        }
    return px;
}

// A 32-bit BMP with its alpha channel (top-down rows), for LoadGraphicFromMemory.
std::vector<uint8_t> SpriteBmp(const std::vector<uint32_t>& px) {
    // 14 bytes of file header and 40 of info header come before the pixels, 4150 bytes in all. The
    // zero fill supplies the fields not set below, among them the compression type (none).
    std::vector<uint8_t> b(54 + px.size() * 4, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put(2, static_cast<uint32_t>(b.size()), 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, kSize, 4);
    // A negative height marks the rows as top-down; -32 is stored as 0xFFFFFFE0. With a positive
    // height the picture would be read upside down.
    put(22, static_cast<uint32_t>(-kSize), 4);
    put(26, 1, 2);
    put(28, 32, 2);
    // Written lowest byte first, 0xAARRGGBB lands in the file as blue, green, red, alpha, the
    // order of a 32-bit BMP.
    for (size_t i = 0; i < px.size(); ++i) put(54 + i * 4, px[i], 4);
    return b;
}

// Filled in by main before the benchmarks run and read by both frame functions. main also destroys
// the SDL objects afterwards.
struct Scene {
    std::vector<Sprite> sprites;
    int graphic = -1;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
};
Scene g_Scene;

// One iteration is a whole frame: clear, draw all sprites, present. The sprite list is built
// before the timed loop.
void KrLibFrame(benchmark::State& state) {
    const std::vector<Sprite> sprites = MakeSprites(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ClearTargetScreen();
        SetBlendMode(KRLIB_BLEND_ALPHA, 255);
        for (const Sprite& s : sprites) DrawGraphicRotated(s.x, s.y, 1.0f, s.angle, g_Scene.graphic, 1, 0);
        SetBlendMode(KRLIB_BLEND_NONE, 255);
        PresentScreen();
    }
}

void SdlFrame(benchmark::State& state) {
    const std::vector<Sprite> sprites = MakeSprites(static_cast<int>(state.range(0)));
    SDL_Renderer* r = g_Scene.renderer;
    for (auto _ : state) {
        SDL_SetRenderDrawColor(r, 0, 0, 0, 255);
        SDL_RenderClear(r);
        for (const Sprite& s : sprites) {
            // SDL places by the top left corner, so half the size is taken off the centre: 320.5
            // becomes 304.5.
            const SDL_FRect place{s.x - kSize / 2.0f, s.y - kSize / 2.0f, kSize, kSize};
            // SDL wants degrees, hence the factor 180/pi. The null centre turns the sprite about
            // the middle of its rectangle.
            SDL_RenderCopyExF(r, g_Scene.texture, nullptr, &place, s.angle * 57.29578f, nullptr, SDL_FLIP_NONE);
        }
        SDL_RenderPresent(r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    krbench::InitializeInterleaved(&argc, argv);
    const fs::path scratch = krbench::EnterHeadlessScratch("sprites");
    ChangeWindowMode(1);
    // Waiting for the vertical blank would tie the frame time to the display's refresh instead of
    // the drawing work.
    SetVSyncWait(0);
    SetRenderThreadCount(1);  // one core for each side
    if (InitLibrary() == -1) {
        std::printf("sprites: the library did not start\n");
        return 1;
    }
    SelectTargetScreen(SCREEN_BACK);
    const std::vector<uint32_t> pixels = SpritePixels();
    const std::vector<uint8_t> bmp = SpriteBmp(pixels);
    g_Scene.graphic = LoadGraphicFromMemory(bmp.data(), static_cast<int>(bmp.size()));

    SDL_Window* window = SDL_CreateWindow("sdl sprites", 0, 0, kW, kH, SDL_WINDOW_HIDDEN);
    // A missing window leaves the renderer null, and then the texture too, so the one check below
    // covers all three.
    g_Scene.renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    if (g_Scene.renderer) {
        // ARGB8888 is a packed 32-bit format that matches the 0xAARRGGBB values, so the same
        // pixels serve here unconverted, with 128 bytes per row.
        g_Scene.texture =
            SDL_CreateTexture(g_Scene.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, kSize, kSize);
        SDL_UpdateTexture(g_Scene.texture, nullptr, pixels.data(), kSize * 4);
        SDL_SetTextureBlendMode(g_Scene.texture, SDL_BLENDMODE_BLEND);
    }
    if (g_Scene.graphic < 0 || !g_Scene.texture) {
        std::printf("sprites: the sprite could not be made (%s)\n", SDL_GetError());
        return 1;
    }
    // Registered here rather than by macro, after the scene has been set up.
    for (int n : {1000, 10000}) {
        krbench::Fastest(benchmark::RegisterBenchmark("Sprites/KrLib", KrLibFrame)->Arg(n), 0.3)
            ->Unit(benchmark::kMillisecond);
        krbench::Fastest(benchmark::RegisterBenchmark("Sprites/SDL_software", SdlFrame)->Arg(n), 0.3)
            ->Unit(benchmark::kMillisecond);
    }
    krbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nRotated alpha-blended 32 x 32 sprites at 640 x 480, one core each, fastest of five:\n");
    for (int n : {1000, 10000}) {
        // The argument is part of the benchmark's name, as in Sprites/KrLib/1000, so these strings
        // must follow the names registered above.
        const double k = reporter.Get("Sprites/KrLib/" + std::to_string(n));
        const double s = reporter.Get("Sprites/SDL_software/" + std::to_string(n));
        // Needs both times, which also keeps the ratio's divisor from being zero.
        if (k > 0 && s > 0)
            std::printf("  %6d sprites: KrLib %8.2f ms, SDL software renderer %8.2f ms, ratio (SDL / KrLib) %.2f\n", n,
                        k * 1e3, s * 1e3, s / k);
    }
    // The texture goes before its renderer, because destroying a renderer frees its textures as
    // well.
    SDL_DestroyTexture(g_Scene.texture);
    SDL_DestroyRenderer(g_Scene.renderer);
    SDL_DestroyWindow(window);
    EndLibrary();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(scratch, ec);
    return 0;
}
