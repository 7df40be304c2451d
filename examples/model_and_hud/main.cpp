// model_and_hud: a textured model turning in 3D with a line of text over
// it every frame, paced at 60 frames a second by the library.
//
//   model_and_hud                     a window until Esc or the close box
//   model_and_hud SHOT.png            60 frames without a display, then a
//                                     screenshot; prints how long the frames took
//   model_and_hud --window SHOT.png   a window until Esc, then the same
//
// Run it in a folder that holds p1ship.x and p1ship_hull.png (assets/).
#include <cstdio>
#include <cstring>

#include "krlib/KrLib.h"

int main(int argc, char** argv) {
    // With "--window SHOT.png" a window until Esc, then a screenshot of
    // the last frame (the tests drive it with real keys).
    const bool window = argc > 2 && std::strcmp(argv[1], "--window") == 0;
    const char* shot = window ? argv[2] : argc > 1 ? argv[1] : nullptr;
    ChangeWindowMode(1);
    SetWindowTitle("KrLib model and HUD");
    if (InitLibrary() == -1) return 1;
    SelectTargetScreen(SCREEN_BACK);
    SetFrameRateLimit(60);
    SetBackgroundColour(30, 40, 60);
    const int ship = MV1LoadModel("p1ship.x");
    if (ship == -1) return 1;
    MV1SetScale(ship, Vec3{40.0f, 40.0f, 40.0f});
    MV1SetPosition(ship, Vec3{320.0f, 260.0f, 600.0f});
    const long long start = GetMicroseconds();
    int frame = 0;
    char hud[64];
    for (; ProcessWindowMessages() == 0 && !IsKeyPressed(KRLIB_KEY_ESCAPE); ++frame) {
        if (shot && !window && frame == 60) break;
        ClearTargetScreen();
        MV1SetRotationXYZ(ship, Vec3{1.5707964f - 0.3f, 3.1415927f + frame * 0.03f, 0.0f});
        MV1DrawModel(ship);
        // Where the ship's centre is on screen, for a marker beside it.
        const Vec3 at = ConvertWorldToScreen(Vec3{320.0f, 260.0f, 600.0f});
        DrawCircle(static_cast<int>(at.x) + 140, static_cast<int>(at.y), 6, MakeScreenColour(255, 220, 0), 0);
        std::snprintf(hud, sizeof hud, "frame %3d   centre (%.0f, %.0f)", frame, at.x, at.y);
        DrawRect(0, 0, 640, 28, MakeScreenColour(0, 0, 0), 1);
        DrawText(10, 6, hud, MakeScreenColour(255, 255, 255));
        PresentScreen();
    }
    const double seconds = (GetMicroseconds() - start) / 1e6;
    if (shot) {
        SaveScreenImage(shot, 0, 0, 640, 480);
        std::printf("%d frames in %.2f s\n", frame, seconds);
    }
    EndLibrary();
    return 0;
}
