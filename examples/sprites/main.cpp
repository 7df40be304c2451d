// sprites: a sprite sheet animated, moved with the arrow keys, turned,
// scaled and blended (alpha and additive), at 60 frames a second.
//
//   sprites                     a window; arrows move the orb, Esc quits
//   sprites SHOT.png            60 frames without a display, then a screenshot
//   sprites --window SHOT.png   a window until Esc, then a screenshot
//
// With a screenshot it prints where the orb is and the frame shown last.
//
// Run it in its folder: it loads sheet.png (colours) and sheet_a.png (the
// alpha channel, by the library's "_a" rule): four 32 x 32 cells.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "krlib/KrLib.h"

int main(int argc, char** argv) {
    // With "--window SHOT.png" a window until Esc, then a screenshot of
    // the last frame (the tests drive it with real keys).
    const bool window = argc > 2 && std::strcmp(argv[1], "--window") == 0;
    const char* shot = window ? argv[2] : argc > 1 ? argv[1] : nullptr;
    ChangeWindowMode(1);
    SetWindowTitle("KrLib sprites");
    if (InitLibrary() == -1) return 1;
    SelectTargetScreen(SCREEN_BACK);
    SetFrameRateLimit(60);
    SetBackgroundColour(16, 20, 36);

    const int sheet = LoadGraphic("sheet.png");
    if (sheet == -1) return 1;
    int cells[4];
    for (int i = 0; i < 4; ++i) cells[i] = DeriveGraphic(sheet, i * 32, 0, 32, 32);

    // A key held moves the orb every frame; a tap shorter than a frame
    // still moves it once.
    auto held = [](int key) { return IsKeyDown(key) || IsKeyPressed(key); };
    float x = 320.0f, y = 240.0f;
    int frame = 0;
    for (; ProcessWindowMessages() == 0; ++frame) {
        if (IsKeyPressed(KRLIB_KEY_ESCAPE) || (shot && !window && frame == 60)) break;
        if (held(KRLIB_KEY_LEFT)) x -= 4;
        if (held(KRLIB_KEY_RIGHT)) x += 4;
        if (held(KRLIB_KEY_UP)) y -= 4;
        if (held(KRLIB_KEY_DOWN)) y += 4;

        ClearTargetScreen();
        // A ring of turning, half-transparent sprites, each at its own scale.
        SetBlendMode(KRLIB_BLEND_ALPHA, 200);
        for (int i = 0; i < 12; ++i) {
            const float a = i * 0.5235988f + frame * 0.02f;
            DrawGraphicRotated(320.0f + 170.0f * std::cos(a), 240.0f + 170.0f * std::sin(a), 0.75f + 0.25f * (i % 3),
                               a * 2.0f, cells[(frame / 6 + i) % 4], 1, i % 2);
        }
        // The player's orb glows: the same cell drawn large, smoothed and additive under it.
        SetTextureFilter(KRLIB_FILTER_BILINEAR);
        SetBlendMode(KRLIB_BLEND_ADD, 110);
        DrawGraphicRotated(x, y, 3.0f, frame * -0.05f, cells[frame / 4 % 4], 1, 0);
        SetTextureFilter(KRLIB_FILTER_POINT);
        SetBlendMode(KRLIB_BLEND_NONE, 255);
        DrawGraphic(static_cast<int>(x) - 16, static_cast<int>(y) - 16, cells[frame / 4 % 4], 1);
        // The whole sheet, stretched, in the corner.
        DrawGraphicStretched(8, 440, 168, 472, sheet, 1);
        DrawText(8, 8, "arrows: move   Esc: quit", MakeScreenColour(220, 220, 255));
        PresentScreen();
    }
    if (shot) {
        SaveScreenImage(shot, 0, 0, 640, 480);
        std::printf("orb at %d %d, frame %d\n", static_cast<int>(x), static_cast<int>(y), frame - 1);
    }
    EndLibrary();
    return 0;
}
