// KrLib: a game-programming library of plain functions and integer handles.
//
// A program calls InitLibrary once, then ProcessWindowMessages once per
// frame, and EndLibrary at the end. Calls that create something return a
// handle (a non-negative int) or -1; the others return 0 or -1. Texts are
// Shift-JIS (CP932) byte strings. Everything the library does is written to
// "Log.txt" in the start-up folder (read it with iconv -f CP932 -t UTF-8).
#pragma once

// ---------------------------------------------------------------- lifecycle
int InitLibrary();
int EndLibrary();
// Drains the window's messages; -1 once the program should end.
int ProcessWindowMessages();

// ---------------------------------------------------------------- math types
// Row vectors multiplied on the left (p' = p * M), translation in row 3,
// left-handed space, projected depth 0..1. Angles are radians.
#ifndef KRLIB_MATH_TYPES_DEFINED
#define KRLIB_MATH_TYPES_DEFINED
struct Vec3 {
    float x, y, z;
};
struct Vec4 {
    float x, y, z, w;
};
// m[row][column], stored row after row.
struct Mat4 {
    float m[4][4];
};
#endif

// ---------------------------------------------------------------- window and input
// 1 window mode, 0 full screen. Before InitLibrary it only records the mode;
// afterwards it switches the live window (-1 when full screen cannot be used).
int ChangeWindowMode(int windowed);
// Waits until every key, pad and mouse button is up and then one goes down.
// Returns the key test's value (a DIK key code, -1 for a pad or mouse
// button), or 0 when the program was asked to quit.
int WaitAnyKey();
// 1 while the key (DirectInput key number 0-255) is held.
int IsKeyDown(int keyCode);
// Pad 1-16 as a bit mask: bit 0 down, 1 left, 2 right, 3 up, 4-31 buttons.
// OR 0x1000 merges the keyboard keys assigned to the pad; 0x1000 alone
// gives the keyboard assignment.
int GetPadInputMask(int padType);
// mask 1 keyboard, 2 pads, 4 mouse buttons: 0 when nothing is held, the
// key number of the first held key, -1 for a pad or mouse button.
int CheckAnyInput(int mask);
// 1 left, 2 right, 4 middle.
int GetMouseButtons();
// The cursor in screen coordinates (window mode: client area divided by
// the window scale). Either pointer may be null.
int GetMousePosition(int* x, int* y);
// 1 show, 0 hide, -1 re-apply the choice.
int SetMouseVisible(int visible);

// ---------------------------------------------------------------- model loading
// Loads a model file (X; the path in the current code page, relative paths
// from the current folder or through KRA archives) with its textures.
// Returns a model handle, or -1 (the reason is in the log).
int MV1LoadModel(const char* path);
// ---------------------------------------------------------------- model placement
// A model is scaled, turned about X, then Y, then Z, then moved. Each call
// returns 0, or -1 for a bad model handle or before InitLibrary.
int MV1SetPosition(int modelHandle, Vec3 position);
int MV1SetRotationXYZ(int modelHandle, Vec3 rotation);
int MV1SetScale(int modelHandle, Vec3 scale);
// Deletes a model (its model base goes with its last model).
int MV1DeleteModel(int modelHandle);
// ---------------------------------------------------------------- model drawing
// Draws the model once at its placement with the current camera, projection
// and lighting switch. 0 (also for a hidden model), -1 for a bad handle or
// before InitLibrary.
int MV1DrawModel(int modelHandle);

// ---------------------------------------------------------------- software images
// Deletes one software image (0, or -1 for an invalid handle) or all of them
// (EndLibrary does that too).
int DeleteSoftImage(int softImageHandle);
int DeleteAllSoftImages();

// ---------------------------------------------------------------- graphics
// 1 draws models with the lights (a default directional light from the
// upper left front exists), 0 draws them unlit. Returns 0.
int EnableLighting(int flag);

// ---------------------------------------------------------------- fonts
// A font handle is one face at one size, weight and style with a cache of
// its rasterised glyphs. -1 arguments take the defaults: size 16, thickness
// 6 (weight 600), type 0, the library's character set, edge size 1, the
// lowest free slot and the next check number. Types: 0 plain, 1 edged,
// 2 anti-aliased, 3 both; an edge size above 1 makes the font edged. A null
// face name takes the default gothic face. At most 40 fonts.
int CreateFontToHandle(const char* faceName, int size, int thickness, int fontType = -1, int charSet = -1,
                       int edgeSize = -1, int italic = 0, int slot = -1, int check = -1);
int DeleteFontHandle(int fontHandle);
// Draws in the current target with the current blend mode and brightness;
// colours are screen colour values. Returns the width drawn (the pen
// advance), 0 for an empty text, -1 for an invalid handle.
int DrawFontString(int x, int y, const char* text, unsigned int colour, int fontHandle, unsigned int edgeColour = 0,
                   int vertical = 0);
// The width DrawFontString would draw (length -1: up to the terminator).
int GetFontStringWidth(const char* text, int length, int fontHandle);
// The default font's size and thickness (-1: 16 and 6); re-creates it only
// when something changed.
int SetDefaultFontSize(int size, int thickness);
int GetDefaultFontHandle();
int GetFontHandleSize(int fontHandle);
// faceName holds 256 bytes; any pointer may be null.
int GetFontHandleInfo(char* faceName, int* size, int* thickness, int fontHandle);
// Extra advance after every character.
int SetFontHandleSpacing(int spacing, int fontHandle);
// *flag becomes 0 now and 1 when the font is deleted.
int SetFontLostFlag(int fontHandle, int* flag);
