// shapes: every primitive filled and as an outline, in three blend modes.
//
//   shapes                     a window until Esc or the close box
//   shapes SHOT.png            one frame without a display, then a screenshot
//   shapes --window SHOT.png   a window until Esc, then a screenshot
#include <cstring>

#include "krlib/KrLib.h"

namespace {

// One row of shapes at height y.
void DrawRow(int y, unsigned int colour) {
    DrawPoint(20, y + 20, colour);
    DrawPoint(24, y + 20, colour);
    DrawLine(40, y, 100, y + 40, colour);
    DrawLine(100, y, 40, y + 40, colour);
    DrawRect(120, y, 190, y + 40, colour, 1);
    DrawRect(200, y, 270, y + 40, colour, 0);
    DrawCircle(310, y + 20, 20, colour, 1);
    DrawCircle(360, y + 20, 20, colour, 0);
    DrawTriangle(400, y + 40, 430, y, 460, y + 40, colour, 1);
    DrawTriangle(470, y + 40, 500, y, 530, y + 40, colour, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // With "--window SHOT.png" a window until Esc, then a screenshot of
    // the last frame (the tests drive it with real keys).
    const bool window = argc > 2 && std::strcmp(argv[1], "--window") == 0;
    const char* shot = window ? argv[2] : argc > 1 ? argv[1] : nullptr;
    ChangeWindowMode(1);
    SetWindowTitle("KrLib shapes");
    if (InitLibrary() == -1) return 1;
    SelectTargetScreen(SCREEN_BACK);
    SetFrameRateLimit(30);
    SetBackgroundColour(60, 60, 70);
    while (ProcessWindowMessages() == 0 && !IsKeyPressed(KRLIB_KEY_ESCAPE)) {
        ClearTargetScreen();
        // A striped ground shows what blending does.
        for (int x = 0; x < 640; x += 40) DrawRect(x, 0, x + 20, 480, MakeScreenColour(90, 90, 110), 1);
        const struct {
            int mode, param;
            const char* name;
            unsigned int colour;
        } rows[] = {
            {KRLIB_BLEND_NONE, 255, "none", MakeScreenColour(255, 200, 40)},
            {KRLIB_BLEND_ALPHA, 128, "alpha", MakeScreenColour(40, 200, 255)},
            {KRLIB_BLEND_ADD, 255, "add", MakeScreenColour(200, 60, 60)},
            {KRLIB_BLEND_SUBTRACT, 255, "subtract", MakeScreenColour(60, 60, 60)},
        };
        for (int i = 0; i < 4; ++i) {
            SetBlendMode(rows[i].mode, rows[i].param);
            DrawText(550, 30 + 80 * i, rows[i].name, MakeScreenColour(255, 255, 255));
            DrawRow(20 + 80 * i, rows[i].colour);
        }
        SetBlendMode(KRLIB_BLEND_NONE, 255);
        // Brightness tints a row drawn in white.
        SetBrightness(120, 255, 160);
        DrawRow(340, MakeScreenColour(255, 255, 255));
        SetBrightness(255, 255, 255);
        DrawText(550, 350, "tinted", MakeScreenColour(255, 255, 255));
        PresentScreen();
        if (shot && !window) break;
    }
    if (shot) SaveScreenImage(shot, 0, 0, 640, 480);
    EndLibrary();
    return 0;
}
