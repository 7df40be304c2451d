// KrLib: a game-programming library of plain functions and integer handles.
//
// A program calls InitLibrary once, then ProcessWindowMessages once per
// frame, and EndLibrary at the end. Calls that create something return a
// handle (a non-negative int) or -1; the others return 0 or -1. Texts and
// paths are Shift-JIS (CP932) byte strings unless SetTextEncoding chooses
// UTF-8; for Japanese literals keep the source in UTF-8 and compile it with
// -finput-charset=UTF-8 -fexec-charset=CP932 (a source saved in Shift-JIS
// breaks: GCC reads it as UTF-8 and the 0x5C second byte of characters such
// as 表 escapes the next character). Everything the library does is written
// to "Log.txt" in the start-up folder (read it with iconv -f CP932 -t UTF-8;
// SetLogFolder and SetLogOutput choose another folder or no file).
// docs/api.md describes every call.
//
// Threads: every call holds the library's call lock while it runs, so a
// program may call the library from several threads (load models, graphics,
// fonts or sounds on a worker while the main thread draws); the calls run one
// after another. The window, its messages and the presentation of the screen
// (EndLibrary, ProcessWindowMessages, WaitAnyKey, ChangeWindowMode,
// PresentScreen, SetWindowTitle, SetWindowScale, SetWindowResizable,
// SetMouseVisible) belong to the thread that called InitLibrary: from any
// other thread they return -1 with a log line. WaitAnyKey lets other
// threads' calls run while it waits.
//
// A frame of a game: SelectTargetScreen(SCREEN_BACK) once, then in a loop
// ProcessWindowMessages, ClearTargetScreen, drawing, PresentScreen (paced by
// SetFrameRateLimit). The calls that do it follow the model calls below.
#pragma once

// Every call declared here is exported from the installed library; the
// library's internal functions are hidden (and made local in libkrlib.a).
#pragma GCC visibility push(default)

// ---------------------------------------------------------------- lifecycle
int InitLibrary();
int EndLibrary();
// Call once a frame: handles the window's messages and input (at most 256
// messages and each timer's once a call; the rest wait for the next). 0, or
// -1 once the program should end (the window was closed). While the window is
// inactive it does not return until the window is active again (the
// program sleeps meanwhile) unless SetRunWhileInactive(1) was called.
int ProcessWindowMessages();

// ---------------------------------------------------------------- math types
// Row vectors multiplied on the left (p' = p * M), translation in row 3,
// left-handed space, projected depth 0..1. Angles are radians. The library's
// math module works on these same types.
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

// ---------------------------------------------------------------- window and input
// 1 window mode, 0 full screen. Before InitLibrary it only records the mode;
// afterwards it switches the live window (-1 when full screen cannot be used).
int ChangeWindowMode(int windowed);
// Waits until every key, pad and mouse button is up and then one goes down.
// Returns the key test's value (a DIK key code, -1 for a pad or mouse
// button), or 0 when the program was asked to quit.
int WaitAnyKey();
// 1 while the key (a KRLIB_KEY_ constant, DirectInput key numbers 0-255) is held.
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
// Loads a model file with its textures: X (text or uncompressed binary),
// MQO, PMD (with the VMD motions <name>000.vmd .. <name>999.vmd beside it as
// its animation sets), VMD (a motion alone) or MV1, told apart by their
// contents. The path is in the text encoding, relative to the current folder
// or inside a KRA archive. Returns a model handle, or -1 (the reason is in
// the log).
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
// Software images are images the library keeps in memory for the processor.
// No public call makes one in this version: the two calls are kept so that
// programs written for the Windows library build unchanged. Deletes one
// software image (0, or -1 for an invalid handle: every handle, for now) or
// all of them (0; EndLibrary does that too).
int DeleteSoftImage(int softImageHandle);
int DeleteAllSoftImages();

// ---------------------------------------------------------------- graphics
// 1 draws models with the lights (a default directional light from the
// upper left front exists), 0 draws them unlit. Returns 0.
int EnableLighting(int flag);

// ---------------------------------------------------------------- drawing device
constexpr int KRLIB_DEVICE_AUTO = 0;      // OpenGL on a hardware renderer, else the software device (default)
constexpr int KRLIB_DEVICE_SOFTWARE = 1;  // the software rasteriser: the same pixels on every machine
constexpr int KRLIB_DEVICE_OPENGL = 2;    // OpenGL 3.3 core, also on a software renderer such as llvmpipe
// Chooses what draws, before InitLibrary. The environment variable
// KRLIB_DEVICE ("auto", "software" or "soft", "opengl") overrides it. When
// the OpenGL device cannot be made, the software device draws and a log
// line says so. Returns 0, or -1 with a log line for another value or
// after InitLibrary.
int SetGraphicsDevice(int device);

// ---------------------------------------------------------------- drawing threads
// The software device draws each call on this many threads (the calling
// thread among them): 1 to 16, more is taken as 16, 0 goes back to the
// default, which is the environment variable KRLIB_RENDER_THREADS when set,
// else the count of processors the process may run on (at most 16). Takes
// effect at the next draw, before or after InitLibrary; the pictures are the
// same for every count.
// Returns 0, or -1 with a log line for a negative count.
int SetRenderThreadCount(int threads);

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
// colours are screen colour values (MakeScreenColour). Returns the width
// drawn (the pen advance), 0 for an empty text, -1 for an invalid handle.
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

// ---------------------------------------------------------------- camera
// Selecting a draw target installs the default camera, which lines 3D space
// up with the screen: it looks along +Z from (width / 2, height / 2, -d),
// world Y up, with a 60 degree vertical field of view and
// d = (height / 2) / tan 30 degrees, so one unit at depth 0 is one pixel and
// a point (x, y, 0) is drawn at pixel (x, height - y). Its depth range is
// d / 10 to d + 20000 (41.6 to 20415.7 for 480 lines): a camera placed close
// to a small model needs SetCameraNearFar to see it. These calls change that
// camera until the next target is selected. Each returns 0, or -1 before
// InitLibrary or for unusable values.
//
// Looks from position at target; up is the upward direction (it need not
// be perpendicular to the view, but must not lie along it).
int SetCameraPositionAndTarget(Vec3 position, Vec3 target, Vec3 up);
// The depth range drawn: 0 < near < far.
int SetCameraNearFar(float zNear, float zFar);
// Perspective projection with this vertical field of view (radians, 0 to pi).
int SetCameraPerspective(float fov);
// The screen point the camera looks through (default the target's centre).
int SetCameraScreenCentre(float x, float y);
// Back to the default camera of the current target.
int ResetCamera();
// Screen x and y of a world point and its depth z (0 at near, 1 at far);
// (0, 0, 0) before InitLibrary.
Vec3 ConvertWorldToScreen(Vec3 position);

// ---------------------------------------------------------------- model queries
// What a loaded model holds. Counts are of the model's base data (the file's
// frames, meshes (one per source mesh and material), materials, textures,
// triangles and animation sets); -1 for a bad handle or before InitLibrary.
// Names are texts in the current code page, valid while the model lives;
// null for a bad handle or index.
//
// The box around every vertex of the model as it is drawn: at its bind pose
// (skinned meshes where their bones put them), or posed by the animations
// attached to it, in the model's own space (before its scale, rotation and
// position). 0 / -1.
int MV1GetBoundingBox(int modelHandle, Vec3* min, Vec3* max);
int MV1GetFrameNum(int modelHandle);
int MV1GetMeshNum(int modelHandle);
int MV1GetMaterialNum(int modelHandle);
int MV1GetTextureNum(int modelHandle);
int MV1GetTriangleNum(int modelHandle);
int MV1GetAnimNum(int modelHandle);
const char* MV1GetFrameName(int modelHandle, int frameIndex);
// The parent frame's index, -1 for a root frame, -2 for a bad handle or index.
int MV1GetFrameParent(int modelHandle, int frameIndex);
// Meshes of the frame itself (not of its children).
int MV1GetFrameMeshNum(int modelHandle, int frameIndex);
// The frame, material index, vertex count and triangle count of a mesh.
int MV1GetMeshFrame(int modelHandle, int meshIndex);
int MV1GetMeshMaterial(int modelHandle, int meshIndex);
int MV1GetMeshVertexNum(int modelHandle, int meshIndex);
int MV1GetMeshTriangleNum(int modelHandle, int meshIndex);
const char* MV1GetMaterialName(int modelHandle, int materialIndex);
// The texture index of the material's first diffuse layer, -1 when it has none.
int MV1GetMaterialDiffuseTexture(int modelHandle, int materialIndex);
// The diffuse colour (r, g, b, a from 0 to 1); any pointer may be null. 0 / -1.
int MV1GetMaterialDiffuseColor(int modelHandle, int materialIndex, float* r, float* g, float* b, float* a);
const char* MV1GetTextureName(int modelHandle, int textureIndex);
// The colour image's file path as the model names it.
const char* MV1GetTexturePath(int modelHandle, int textureIndex);
// The size of the texture's graphic (0 x 0 when it has none); 0 / -1.
int MV1GetTextureSize(int modelHandle, int textureIndex, int* width, int* height);
const char* MV1GetAnimName(int modelHandle, int animIndex);
// The animation set's length in its key time units; -1.0f for a bad handle or index.
float MV1GetAnimTotalTime(int modelHandle, int animIndex);
// ---------------------------------------------------------------- model animation
// Attaches animation set animIndex (0 .. MV1GetAnimNum - 1) to a model at
// time 0 and poses the frames it drives; the attach index, or -1 for a bad
// handle or index. Detaching puts those frames (and the shape weights the
// set drove) back to their base values. Times are in the set's key units
// (VMD motions: frames at 30 per second; X files: ticks) and are held at the
// set's first and last key outside its length. 0 / -1.
int MV1AttachAnim(int modelHandle, int animIndex);
int MV1DetachAnim(int modelHandle, int attachIndex);
int MV1SetAttachAnimTime(int modelHandle, int attachIndex, float time);
// The attached set's time, or its length; -1.0f for a bad handle or index.
float MV1GetAttachAnimTime(int modelHandle, int attachIndex);
float MV1GetAttachAnimTotalTime(int modelHandle, int attachIndex);
// ---------------------------------------------------------------- model draw settings
// 1 draws the model's triangles as lines, 0 filled (the default). 0 / -1.
int MV1SetWireFrameDrawFlag(int modelHandle, int flag);
// ---------------------------------------------------------------- log
// Chooses the folder "Log.txt" is written into, in place of the current
// directory at InitLibrary. It takes effect at once (later lines go to
// path\Log.txt, appended) and InitLibrary starts a fresh Log.txt there; the
// folder must exist and the path must be under 260 bytes (longer ones are
// refused with a log line and -1). null or "" goes back to the default: the
// log is silent until InitLibrary takes the current directory. 0 / -1.
//     SetLogFolder("logs");  InitLibrary();  // writes logs\Log.txt
int SetLogFolder(const char* path);
// 1 (the default) writes the log file; 0 writes no "Log.txt" at all, before
// or after InitLibrary, while every line still goes to the debug output
// (standard error when the environment variable KRLIB_DEBUG_OUTPUT is 1).
// Any other value is refused with a log line and -1. 0 / -1.
int SetLogOutput(int flag);

// ================================================================ the frame and the clock
// Draw targets for SelectTargetScreen besides drawable graphics (MakeGraphic).
constexpr int SCREEN_FRONT = -4;
constexpr int SCREEN_BACK = -2;

// Chooses where drawing goes: SCREEN_BACK (shown by PresentScreen),
// SCREEN_FRONT (shown by the library every 32 ms; the target after
// InitLibrary) or a graphic made by MakeGraphic. Selecting a target of
// another size than the last resets the drawing area to all of it (one of
// the same size keeps the area); the default camera is installed. 0, or -1
// (with a log line) before InitLibrary or for any other handle.
int SelectTargetScreen(int target);
// Fills the whole target with the background colour (and its depth with
// the far value). 0, or -1 before InitLibrary.
int ClearTargetScreen();
// The colour ClearTargetScreen fills with, each component 0-255 (clamped);
// black by default. Also before InitLibrary. Returns 0.
int SetBackgroundColour(int red, int green, int blue);
// Shows the back screen in the window, waiting for the display's next
// frame when vertical sync is on and keeping the frame rate limit. 0, or
// -1 before InitLibrary or when the picture cannot be shown.
int PresentScreen();
// 1 makes PresentScreen wait for the display's next frame (the default),
// 0 returns at once. Any other value is refused (-1). Takes effect at once.
int SetVSyncWait(int flag);
// Paces PresentScreen to at most fps frames a second, evenly spaced (the
// present waits for its time); 0 switches the limit off (the default).
// 1 to 1000; other values are refused with -1.
int SetFrameRateLimit(int fps);
// Time since InitLibrary on a monotonic clock, in milliseconds and in
// microseconds; -1 before InitLibrary.
int GetMilliseconds();
long long GetMicroseconds();
// Waits ms milliseconds (0 to 3600000) while the window's messages keep
// being handled. 0, or -1 for a bad argument, before InitLibrary, or when
// the program is asked to end during the wait (the wait stops there).
int WaitMilliseconds(int ms);

// ================================================================ 2D graphics
// A graphic is an image on the device (an integer handle). Drawing uses the
// current blend mode, brightness, texture filter and drawing area; it goes
// through one batch that the library sends as late as it can, so thousands
// of sprites a frame are cheap.
//
// Loads an image file (BMP, JPEG, PNG, TGA, DDS or the library's BGRA; the path in the text
// encoding, relative to the current folder or inside a KRA archive). A file
// "name_a.ext" beside "name.ext" gives the graphic its alpha channel (its
// brightness is the alpha). A graphic handle, or -1 with a log line.
int LoadGraphic(const char* path);
// The same from an image file held in memory (size in bytes, > 0).
int LoadGraphicFromMemory(const void* data, int size);
// A blank graphic of width x height pixels (1 to the device's texture
// limit) that can be a draw target; alpha 1 gives it an alpha channel.
// A graphic handle, or -1.
int MakeGraphic(int width, int height, int alpha);
// A graphic showing the rectangle (x, y, width, height) of another (a
// sprite sheet's cell); it shares the image. The rectangle must start
// inside the graphic and is cut at its edges. A handle, or -1.
int DeriveGraphic(int graphic, int x, int y, int width, int height);
// The graphic's size in pixels; either pointer may be null. 0 / -1.
int GetGraphicSize(int graphic, int* width, int* height);
// Deletes a graphic (the image goes with its last graphic). 0 / -1.
int DeleteGraphic(int graphic);

// Draws the graphic with its top-left pixel at (x, y). transparent 1 uses
// its alpha channel or transparent colour, 0 draws every pixel. 0 / -1.
int DrawGraphic(int x, int y, int graphic, int transparent);
// Stretched (or mirrored, when x2 < x1 or y2 < y1) over the pixels
// x1 .. x2 - 1, y1 .. y2 - 1.
int DrawGraphicStretched(int x1, int y1, int x2, int y2, int graphic, int transparent);
// Centred at (cx, cy), scaled by scale, turned by angle radians clockwise
// on screen; flipX 1 mirrors it left to right first. Positions here are
// points on the screen, (x, y) being the top-left corner of pixel (x, y): a
// 32 x 32 graphic at (16, 16), scale 1, angle 0 covers pixels 0 to 31.
int DrawGraphicRotated(float cx, float cy, float scale, float angle, int graphic, int transparent, int flipX);
// Over any four corners, clockwise from the graphic's top-left (x1, y1),
// top-right, bottom-right, bottom-left; points as DrawGraphicRotated's, so
// (0, 0), (w, 0), (w, h), (0, h) draws as DrawGraphic at (0, 0).
int DrawGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int graphic,
                    int transparent);

// Blend modes: how what is drawn meets what is there (p = param / 255).
constexpr int KRLIB_BLEND_NONE = 0;              // replaces the pixels (the default)
constexpr int KRLIB_BLEND_ALPHA = 1;             // source x alpha x p + destination x (1 - alpha x p)
constexpr int KRLIB_BLEND_ADD = 2;               // destination + source x alpha x p, saturated
constexpr int KRLIB_BLEND_SUBTRACT = 3;          // destination - source x alpha x p, at least 0
constexpr int KRLIB_BLEND_MULTIPLY = 4;          // destination x source
constexpr int KRLIB_BLEND_ADD_ALPHA = 5;         // as ADD (the library's subtraction steps use it)
constexpr int KRLIB_BLEND_OPAQUE = 6;            // as NONE
constexpr int KRLIB_BLEND_KEEP_FACTORS = 7;      // blending on with the device's factors left as they are
constexpr int KRLIB_BLEND_KEEP_DESTINATION = 8;  // the target stays as it is (depth can still be written)
constexpr int KRLIB_BLEND_INVERT = 9;            // source x (1 - destination)
constexpr int KRLIB_BLEND_ALPHA_INVERTED = 10;   // as ALPHA with the graphic's colours inverted
constexpr int KRLIB_BLEND_MULTIPLY_ALPHA = 11;   // as MULTIPLY, faded towards no change by 1 - alpha x p
// Sets the blend mode (a KRLIB_BLEND_ value) and its parameter (0 to 255,
// clamped; 255 is full strength) for everything drawn after it. 0, or -1
// with a log line for an unknown mode (the setting is kept).
int SetBlendMode(int mode, int param);
// Multiplies the colour of everything drawn by red, green, blue / 255
// (each 0-255, clamped; 255, 255, 255 by default). Returns 0.
int SetBrightness(int red, int green, int blue);
// Texture filters for scaled and turned graphics.
constexpr int KRLIB_FILTER_POINT = 0;     // nearest texel (the default)
constexpr int KRLIB_FILTER_BILINEAR = 1;  // four texels weighted
constexpr int KRLIB_FILTER_ANISOTROPIC = 2;
// Sets the texture filter (a KRLIB_FILTER_ value). 0, or -1 with a log line
// for another value or before InitLibrary.
int SetTextureFilter(int mode);

// The screen colour value of red, green, blue (0-255 each, clamped), as the
// drawing calls and DrawFontString take it. A screen colour is a pixel of
// the screen's format: 0x00RRGGBB on a 32-bit screen, R5G6B5 on a 16-bit
// one (the default depth), so make colours after InitLibrary (and again
// after SetScreenSettings changes the depth).
unsigned int MakeScreenColour(int red, int green, int blue);
// Primitives in a screen colour, through the same batch, blend mode and
// drawing area as graphics (and with the device's pixels on the software
// screens the library falls back to without Direct3D). Positions are
// pixels; filled shapes cover the pixels whose centres are inside them (a
// pixel's centre is at whole numbers). Each returns 0 (also for an empty
// drawing area), or -1 before InitLibrary.
//
// One pixel.
int DrawPoint(int x, int y, unsigned int colour);
// A 1-pixel line from (x1, y1) up to, not including, (x2, y2): the pixels a
// line list of the device covers.
int DrawLine(int x1, int y1, int x2, int y2, unsigned int colour);
// The box of pixels x1 .. x2 - 1, y1 .. y2 - 1 (corners in any order):
// filled 1, or its 1-pixel outline (filled 0).
int DrawRect(int x1, int y1, int x2, int y2, unsigned int colour, int filled);
// The pixels whose centres are within radius r (0 or more; 0 is one pixel)
// of the pixel (cx, cy): filled 1, or the 1-pixel ring at its edge (0).
// A negative radius is refused (-1).
int DrawCircle(int cx, int cy, int r, unsigned int colour, int filled);
// A triangle over the three corners: filled 1, or its three edges as lines
// (each corner drawn once) with filled 0.
int DrawTriangle(int x1, int y1, int x2, int y2, int x3, int y3, unsigned int colour, int filled);
// Text in the default font (size 16, see SetDefaultFontSize) with its
// top-left at (x, y), in the text encoding. The width drawn, or -1.
int DrawText(int x, int y, const char* text, unsigned int colour);
// The width in pixels DrawText would draw; -1 for a null text.
int GetTextWidth(const char* text);

// ================================================================ keys, pads and typed text
// Key numbers for IsKeyDown, IsKeyPressed and IsKeyReleased (the keyboard's
// scan codes; Enter also sets KRLIB_KEY_NUMPAD_ENTER).
constexpr int KRLIB_KEY_ESCAPE = 1, KRLIB_KEY_1 = 2, KRLIB_KEY_2 = 3, KRLIB_KEY_3 = 4, KRLIB_KEY_4 = 5, KRLIB_KEY_5 = 6,
              KRLIB_KEY_6 = 7, KRLIB_KEY_7 = 8, KRLIB_KEY_8 = 9, KRLIB_KEY_9 = 10, KRLIB_KEY_0 = 11,
              KRLIB_KEY_MINUS = 12, KRLIB_KEY_BACKSPACE = 14, KRLIB_KEY_TAB = 15;
constexpr int KRLIB_KEY_Q = 16, KRLIB_KEY_W = 17, KRLIB_KEY_E = 18, KRLIB_KEY_R = 19, KRLIB_KEY_T = 20,
              KRLIB_KEY_Y = 21, KRLIB_KEY_U = 22, KRLIB_KEY_I = 23, KRLIB_KEY_O = 24, KRLIB_KEY_P = 25,
              KRLIB_KEY_LEFT_BRACKET = 26, KRLIB_KEY_RIGHT_BRACKET = 27, KRLIB_KEY_ENTER = 28,
              KRLIB_KEY_LEFT_CONTROL = 29;
constexpr int KRLIB_KEY_A = 30, KRLIB_KEY_S = 31, KRLIB_KEY_D = 32, KRLIB_KEY_F = 33, KRLIB_KEY_G = 34,
              KRLIB_KEY_H = 35, KRLIB_KEY_J = 36, KRLIB_KEY_K = 37, KRLIB_KEY_L = 38, KRLIB_KEY_SEMICOLON = 39,
              KRLIB_KEY_LEFT_SHIFT = 42, KRLIB_KEY_BACKSLASH = 43;
constexpr int KRLIB_KEY_Z = 44, KRLIB_KEY_X = 45, KRLIB_KEY_C = 46, KRLIB_KEY_V = 47, KRLIB_KEY_B = 48,
              KRLIB_KEY_N = 49, KRLIB_KEY_M = 50, KRLIB_KEY_COMMA = 51, KRLIB_KEY_PERIOD = 52, KRLIB_KEY_SLASH = 53,
              KRLIB_KEY_RIGHT_SHIFT = 54, KRLIB_KEY_NUMPAD_MULTIPLY = 55, KRLIB_KEY_LEFT_ALT = 56, KRLIB_KEY_SPACE = 57,
              KRLIB_KEY_CAPS_LOCK = 58;
constexpr int KRLIB_KEY_F1 = 59, KRLIB_KEY_F2 = 60, KRLIB_KEY_F3 = 61, KRLIB_KEY_F4 = 62, KRLIB_KEY_F5 = 63,
              KRLIB_KEY_F6 = 64, KRLIB_KEY_F7 = 65, KRLIB_KEY_F8 = 66, KRLIB_KEY_F9 = 67, KRLIB_KEY_F10 = 68,
              KRLIB_KEY_F11 = 87, KRLIB_KEY_F12 = 88, KRLIB_KEY_SCROLL_LOCK = 70;
constexpr int KRLIB_KEY_NUMPAD_7 = 71, KRLIB_KEY_NUMPAD_8 = 72, KRLIB_KEY_NUMPAD_9 = 73, KRLIB_KEY_NUMPAD_SUBTRACT = 74,
              KRLIB_KEY_NUMPAD_4 = 75, KRLIB_KEY_NUMPAD_5 = 76, KRLIB_KEY_NUMPAD_6 = 77, KRLIB_KEY_NUMPAD_ADD = 78,
              KRLIB_KEY_NUMPAD_1 = 79, KRLIB_KEY_NUMPAD_2 = 80, KRLIB_KEY_NUMPAD_3 = 81, KRLIB_KEY_NUMPAD_0 = 82,
              KRLIB_KEY_NUMPAD_DECIMAL = 83, KRLIB_KEY_NUMPAD_ENTER = 156, KRLIB_KEY_NUMPAD_DIVIDE = 181;
constexpr int KRLIB_KEY_YEN = 125, KRLIB_KEY_AT = 145, KRLIB_KEY_COLON = 146, KRLIB_KEY_RIGHT_CONTROL = 157,
              KRLIB_KEY_RIGHT_ALT = 184, KRLIB_KEY_PAUSE = 197;
constexpr int KRLIB_KEY_HOME = 199, KRLIB_KEY_UP = 200, KRLIB_KEY_PAGE_UP = 201, KRLIB_KEY_LEFT = 203,
              KRLIB_KEY_RIGHT = 205, KRLIB_KEY_END = 207, KRLIB_KEY_DOWN = 208, KRLIB_KEY_PAGE_DOWN = 209,
              KRLIB_KEY_INSERT = 210, KRLIB_KEY_DELETE = 211;

// 1 when the key went down (IsKeyPressed) or up (IsKeyReleased) between
// the last two calls of ProcessWindowMessages, else 0; a key tapped within
// one frame counts as both. Every call in the same frame gives the same
// answer. -1 (with a log line) for a key number outside 0-255.
int IsKeyPressed(int key);
int IsKeyReleased(int key);
// Wheel steps since the previous call (positive away from the user).
int GetMouseWheel();

// Pads for GetPadInputMask and GetPadAnalog, and the bits of its mask.
constexpr int KRLIB_PAD_1 = 1, KRLIB_PAD_2 = 2, KRLIB_PAD_3 = 3, KRLIB_PAD_4 = 4;
constexpr int KRLIB_PAD_KEYBOARD = 0x1000;  // OR it in to merge the keys assigned to the pad
constexpr int KRLIB_PAD_DOWN = 0x1, KRLIB_PAD_LEFT = 0x2, KRLIB_PAD_RIGHT = 0x4, KRLIB_PAD_UP = 0x8;
// Button n (1 to 24) is the bit KRLIB_PAD_BUTTON_1 << (n - 1).
constexpr int KRLIB_PAD_BUTTON_1 = 0x10, KRLIB_PAD_BUTTON_2 = 0x20, KRLIB_PAD_BUTTON_3 = 0x40,
              KRLIB_PAD_BUTTON_4 = 0x80, KRLIB_PAD_BUTTON_5 = 0x100, KRLIB_PAD_BUTTON_6 = 0x200,
              KRLIB_PAD_BUTTON_7 = 0x400, KRLIB_PAD_BUTTON_8 = 0x800, KRLIB_PAD_BUTTON_9 = 0x1000,
              KRLIB_PAD_BUTTON_10 = 0x2000;
// The stick of pad 1-16 as x, y from -1000 (left, up) to 1000 (right, down);
// either pointer may be null. 0, or -1 (with a log line) for a pad that is
// not connected, a number outside 1-16 or before InitLibrary.
int GetPadAnalog(int pad, int* x, int* y);

// The codes the editing keys put into the typed-text buffer (GetInputChar),
// beside the printable characters; Ctrl with A, C, V or X gives 1, 3, 22, 24.
constexpr int KRLIB_CHAR_SELECT_ALL = 1, KRLIB_CHAR_COPY = 3, KRLIB_CHAR_BACKSPACE = 8, KRLIB_CHAR_TAB = 9,
              KRLIB_CHAR_HOME = 11, KRLIB_CHAR_ENTER = 13, KRLIB_CHAR_END = 14, KRLIB_CHAR_DELETE = 16,
              KRLIB_CHAR_PAGE_UP = 17, KRLIB_CHAR_INSERT = 18, KRLIB_CHAR_PAGE_DOWN = 20, KRLIB_CHAR_PASTE = 22,
              KRLIB_CHAR_CUT = 24, KRLIB_CHAR_ESCAPE = 27, KRLIB_CHAR_RIGHT = 28, KRLIB_CHAR_LEFT = 29,
              KRLIB_CHAR_UP = 30, KRLIB_CHAR_DOWN = 31;
// The next byte typed (text in the text encoding: a character of several
// bytes comes one byte per call), a KRLIB_CHAR_ code, or 0 when nothing is
// waiting. The buffer holds 1024 bytes; what is typed beyond is dropped.
int GetInputChar();

// ================================================================ set-up
// The encoding of every text and path the public calls take or return:
// KRLIB_TEXT_CP932 (Shift-JIS, the default) or KRLIB_TEXT_UTF8 (converted at
// each call; characters CP932 lacks become the geta mark, which draws as
// such). In UTF-8 mode a returned name lives until 16 more names have been
// returned. Also before InitLibrary. 0, or -1 with a log line for another value.
constexpr int KRLIB_TEXT_CP932 = 0;
constexpr int KRLIB_TEXT_UTF8 = 1;
int SetTextEncoding(int encoding);
// The screen's size in pixels and colour depth (16 or 32; 0 keeps the
// default of 16). In window mode any size from 320 x 240 to 1920 x 1080; in
// full screen a display mode of that size is needed (checked at start-up).
// 0, 0 before InitLibrary goes back to the default 640 x 480. Afterwards the
// device is rebuilt at once at the new size, and the drawing area, camera
// centre and fonts follow it. 0, or -1 with a log line for a size or depth
// outside these ranges (the settings are kept).
int SetScreenSettings(int width, int height, int depth);
// The window's title (up to 259 bytes in the text encoding; default
// "KrLib"). Before InitLibrary the title also names the program for the
// second-instance test. 0, or -1 with a log line for a null or longer text.
int SetWindowTitle(const char* text);
// Window mode: the window's client area is the screen size times x and y
// (0.25 to 8 each; 1, 1 by default), the picture scaled to it. 0, or -1
// with a log line for a value outside the range.
int SetWindowScale(double x, double y);
// 1 gives the window a frame the user can drag to any size; the picture is
// scaled into it with its aspect kept (black bars fill the rest). 0 (the
// default) keeps the window at the screen size times the scale. 0, or -1
// for a value other than 0 and 1.
int SetWindowResizable(int flag);
// 1 lets ProcessWindowMessages return while the window is in the background,
// so a game keeps running; 0 (the default) holds the program until the
// window is active again. 0, or -1 for a value other than 0 and 1.
int SetRunWhileInactive(int flag);
// 1 skips the test that ends a program when another one with the same
// title (or, with none set, any other KrLib program) runs already. Only
// before InitLibrary. 0, or -1 for a value other than 0 and 1 or afterwards.
int SetSecondInstanceAllowed(int flag);

// ================================================================ screenshots
// Writes the pixels x1 .. x2 - 1, y1 .. y2 - 1 of the current target
// (SCREEN_BACK, SCREEN_FRONT or a graphic) to a 24-bit PNG or BMP file,
// chosen by the path's extension (.png or .bmp, any case), replacing a
// file of that name. The whole 640 x 480 screen is (0, 0, 640, 480). 0, or
// -1 with a log line for another extension, a rectangle outside the target
// or empty, or a file that cannot be written.
int SaveScreenImage(const char* path, int x1, int y1, int x2, int y2);

// ---------------------------------------------------------------- sound
// Sounds are mixed by the library into the audio output: any number at
// once, each with its volume, pan and frequency. A sound loaded whole is
// decoded at load (for effects); a streamed one is decoded as it plays (for
// music: its memory does not grow with its length). Files are WAV, AIFF,
// FLAC, Ogg Vorbis, Opus or MP3, read like every other file (loose or from
// KRA archives; paths in the SetTextEncoding encoding). Times are
// milliseconds of the sound. Without an audio
// device every call still works and sounds play, unheard, in time.
//
// How PlaySound plays: once, looping, or once with PlaySound returning only
// when the sound has ended (the window's messages are processed meanwhile).
enum : int { KRLIB_PLAY_ONCE = 0, KRLIB_PLAY_LOOP = 1, KRLIB_PLAY_WAIT = 2 };
// Loads a sound file whole. Returns a sound handle, or -1 (the reason is in
// the log) for a missing file, one that is no audio, or damaged data.
int LoadSound(const char* path);
// Opens a sound file to be decoded as it plays (about one second is held at
// a time). Returns a sound handle or -1. A stream that turns out damaged
// while it plays stops, with a line in the log; other sounds play on.
int LoadSoundStreamed(const char* path);
// Loads a sound from a file image in memory (size bytes; the memory may be
// freed after the call). Returns a sound handle or -1.
int LoadSoundFromMemory(const void* data, int size);
// A second handle on the samples of a sound loaded whole (not a copy), so
// that the same effect can overlap itself. Starts with the original's
// volume, pan and frequency. Returns a sound handle, or -1 (also for a
// streamed sound).
int DuplicateSound(int soundHandle);
// Stops and deletes one sound, or every sound (EndLibrary does that too).
// 0, or -1 for a bad handle.
int DeleteSound(int soundHandle);
int DeleteAllSounds();
// Plays from the start with mode KRLIB_PLAY_ONCE, KRLIB_PLAY_LOOP or
// KRLIB_PLAY_WAIT; a sound that is playing starts again. 0 / -1.
//     int shot = LoadSound("shot.wav");
//     PlaySound(shot, KRLIB_PLAY_ONCE);
int PlaySound(int soundHandle, int mode);
// Stops a sound (the next PlaySound starts from the start). 0 / -1.
int StopSound(int soundHandle);
// Pauses a playing sound where it is, and resumes a paused one from there
// (ResumeSound does nothing to a sound that is not paused). 0 / -1.
int PauseSound(int soundHandle);
int ResumeSound(int soundHandle);
// 1 while the sound plays, 0 when it is stopped, paused or at its end, -1
// for a bad handle.
int IsSoundPlaying(int soundHandle);
// The playing position in milliseconds, or -1.
int GetSoundPosition(int soundHandle);
// Moves the playing position (0 up to the length); a playing sound goes on
// from there. 0 / -1.
int SetSoundPosition(int soundHandle, int ms);
// The length in milliseconds, or -1.
int GetSoundLength(int soundHandle);
// Volume 0 (silent) to 255 (full, the default) on a loudness curve: 128 is
// 12 dB down. Changes are eased over a few milliseconds, so they do not
// click. 0 / -1.
int SetSoundVolume(int soundHandle, int volume);
// Pan -255 (left) to 255 (right), 0 the centre (the default), keeping the
// loudness constant across the range (the centre is at full level, so a
// sound panned hard to one side is 3 dB louder there). 0 / -1.
int SetSoundPan(int soundHandle, int pan);
// Plays the sound's samples at hz frames per second (its pitch and speed
// change with it); 0 goes back to the file's own rate. -1 for a rate the
// mixer cannot play (it takes 100 to 200000 Hz after conversion).
int SetSoundFrequency(int soundHandle, int hz);
// For a sound played with KRLIB_PLAY_LOOP (loaded whole or streamed): after
// the first pass to endMs, it loops from startMs to endMs (endMs 0: the end
// of the sound), with no gap, so music can have an intro. A duplicate made
// afterwards keeps the points. -1 for points outside the sound.
int SetLoopPoints(int soundHandle, int startMs, int endMs);
// The volume of everything, 0 to 255 on the curve of SetSoundVolume. 0 / -1.
int SetMasterVolume(int volume);

#pragma GCC visibility pop
