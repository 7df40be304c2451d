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

// ---------------------------------------------------------------- camera
// Selecting a draw target installs the default camera, which lines 3D space
// up with the screen: (width / 2, height / 2, z) is drawn at the screen
// centre and one unit at depth 0 is one pixel, with a 60 degree field of
// view. These calls change that camera until the next target is selected.
// Each returns 0, or -1 before InitLibrary or for unusable values.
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
// The box around every vertex of the model at its bind pose, in the model's
// own space (before its scale, rotation and position). 0 / -1.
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

// ---------------------------------------------------------------- sound
// Sounds are mixed by the library into the audio output: any number at
// once, each with its volume, pan and frequency. A sound loaded whole is
// decoded at load (for effects); a streamed one is decoded as it plays (for
// music: its memory does not grow with its length). Files are WAV, AIFF,
// FLAC, Ogg Vorbis, Opus or MP3, read like every other file (loose or from
// KRA archives). Times are milliseconds of the sound. Without an audio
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
// For a streamed sound played with KRLIB_PLAY_LOOP: after the first pass
// to endMs, it loops from startMs to endMs (endMs 0: the end of the sound),
// with no gap, so music can have an intro. -1 for a sound loaded whole or
// points outside the sound.
int SetLoopPoints(int soundHandle, int startMs, int endMs);
// The volume of everything, 0 to 255 on the curve of SetSoundVolume. 0 / -1.
int SetMasterVolume(int volume);
