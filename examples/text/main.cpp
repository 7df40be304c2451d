// text: Japanese and Latin text in UTF-8, measured and centred, with the
// default font and a larger edged one.
//
//   text                     a window until Esc or the close box
//   text SHOT.png            one frame without a display, then a screenshot
//   text --window SHOT.png   a window until Esc, then a screenshot
#include <cstring>

#include "krlib/KrLib.h"

namespace {

void DrawCentred(int y, const char* text, unsigned int colour) {
    DrawText((640 - GetTextWidth(text)) / 2, y, text, colour);
}

}  // namespace

int main(int argc, char** argv) {
    // With "--window SHOT.png" a window until Esc, then a screenshot of
    // the last frame (the tests drive it with real keys).
    const bool window = argc > 2 && std::strcmp(argv[1], "--window") == 0;
    const char* shot = window ? argv[2] : argc > 1 ? argv[1] : nullptr;
    // Every text from here on, the title and the texts drawn, is UTF-8.
    SetTextEncoding(KRLIB_TEXT_UTF8);
    ChangeWindowMode(1);
    SetWindowTitle("KrLib テキスト");
    if (InitLibrary() == -1) return 1;
    SelectTargetScreen(SCREEN_BACK);
    SetFrameRateLimit(30);
    SetBackgroundColour(250, 248, 240);
    const int title = CreateFontToHandle(nullptr, 40, 8, 3, -1, 2);
    const unsigned int ink = MakeScreenColour(30, 30, 40);
    while (ProcessWindowMessages() == 0 && !IsKeyPressed(KRLIB_KEY_ESCAPE)) {
        ClearTargetScreen();
        const char* heading = "こんにちは、世界";
        DrawFontString((640 - GetFontStringWidth(heading, -1, title)) / 2, 60, heading, MakeScreenColour(200, 40, 40),
                       title, MakeScreenColour(255, 255, 255));
        DrawCentred(150, "日本語とLatinの文字が一行に並びます。", ink);
        DrawCentred(180, "The quick brown fox jumps over the lazy dog.", ink);
        DrawCentred(210, "いろはにほへと　ちりぬるを　わかよたれそ", ink);
        DrawCentred(240, "カタカナ・漢字・ひらがな 0123456789 ！？", ink);
        // A character CP932 lacks (here Hangul) shows as the geta mark.
        DrawCentred(300, "한 → 〓", MakeScreenColour(90, 90, 120));
        PresentScreen();
        if (shot && !window) break;
    }
    if (shot) SaveScreenImage(shot, 0, 0, 640, 480);
    EndLibrary();
    return 0;
}
