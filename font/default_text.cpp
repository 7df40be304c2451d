// Text in the default font: the public DrawText and GetTextWidth.
#include "font/font.h"
#include "graphics/graphics.h"

// Draws or measures text in whichever font is the default at the time of the call. Null text, or a
// graphics system not yet started, is logged and ends the call with LogWrite's result before any
// font is looked up.
int DrawText(int x, int y, const char* text, unsigned int colour) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return LogWrite("DrawText: ライブラリが初期化されていません\n");
    if (!text) return LogWrite("DrawText: 文字列がありません\n");
    PublicText caller(text);
    return DrawFontString(x, y, caller.text(), colour, GetDefaultFontHandle());
}

int GetTextWidth(const char* text) {
    ApiCallScope scope;
    if (!g_GraphicsDevice.started) return LogWrite("GetTextWidth: ライブラリが初期化されていません\n");
    if (!text) return LogWrite("GetTextWidth: 文字列がありません\n");
    PublicText caller(text);
    return GetFontStringWidth(caller.text(), -1, GetDefaultFontHandle());
}
