// An effect on a key and looped music with its volume and pan on the arrow
// keys. Z or the space bar plays the effect; Escape or closing the window
// ends. The screen shows the music's position, volume and pan. With
// --frames N the program ends after N frames and plays the effect once at
// the start (the tests run it that way, headless).
#include <krlib/KrLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Clamp(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

}  // namespace

int main(int argc, char** argv) {
    int frames = -1;
    if (argc == 3 && std::strcmp(argv[1], "--frames") == 0) frames = std::atoi(argv[2]);

    ChangeWindowMode(1);
    if (InitLibrary() == -1) return 1;
    int effect = LoadSound("effect.wav");
    int music = LoadSoundStreamed("music.ogg");
    if (effect == -1 || music == -1) {
        std::fprintf(stderr, "sound_example: effect.wav or music.ogg did not load (see Log.txt)\n");
        EndLibrary();
        return 1;
    }
    SetLoopPoints(music, 2000, 0);  // after the two-second intro, the phrase loops
    int volume = 200, pan = 0;
    SetSoundVolume(music, volume);
    PlaySound(music, KRLIB_PLAY_LOOP);
    int effects = 0;  // times the effect was played
    if (frames >= 0 && PlaySound(effect, KRLIB_PLAY_ONCE) == 0) ++effects;

    SetFrameRateLimit(60);
    SelectTargetScreen(SCREEN_BACK);
    const unsigned int white = MakeScreenColour(255, 255, 255), green = MakeScreenColour(64, 200, 96);
    for (int frame = 0; frames < 0 || frame < frames; ++frame) {
        if (ProcessWindowMessages() == -1 || IsKeyDown(KRLIB_KEY_ESCAPE)) break;
        // A press plays the effect; pressed again while it plays, it starts again.
        if ((IsKeyPressed(KRLIB_KEY_Z) == 1 || IsKeyPressed(KRLIB_KEY_SPACE) == 1) &&
            PlaySound(effect, KRLIB_PLAY_ONCE) == 0)
            ++effects;
        int newVolume = Clamp(volume + 2 * (IsKeyDown(KRLIB_KEY_UP) - IsKeyDown(KRLIB_KEY_DOWN)), 0, 255);
        int newPan = Clamp(pan + 4 * (IsKeyDown(KRLIB_KEY_RIGHT) - IsKeyDown(KRLIB_KEY_LEFT)), -255, 255);
        if (newVolume != volume) SetSoundVolume(music, volume = newVolume);
        if (newPan != pan) SetSoundPan(music, pan = newPan);

        ClearTargetScreen();
        char line[128];
        std::snprintf(line, sizeof line, "music %5d / %d ms", GetSoundPosition(music), GetSoundLength(music));
        DrawText(40, 40, line, white);
        std::snprintf(line, sizeof line, "volume %3d (Up, Down)   pan %4d (Left, Right)", volume, pan);
        DrawText(40, 70, line, white);
        DrawText(40, 100, "Z or Space: effect    Esc: end", white);
        DrawRect(40, 140, 40 + volume * 2, 160, green, 1);
        DrawRect(40 + 255 + pan - 2, 180, 40 + 255 + pan + 3, 200, green, 1);
        DrawRect(40, 180, 40 + 511, 200, white, 0);
        PresentScreen();
    }
    std::printf("sound_example: music at %d of %d ms, volume %d, pan %d, effects %d\n", GetSoundPosition(music),
                GetSoundLength(music), volume, pan, effects);
    EndLibrary();
    return 0;
}
