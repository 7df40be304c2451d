// An effect on a key and looped music with its volume and pan on the arrow
// keys. Z or the space bar plays the effect; Escape or closing the window
// ends. With --frames N the program ends after N frames and plays the
// effect once at the start (the tests run it that way, headless).
#include <krlib/KrLib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// DirectInput key numbers.
constexpr int kKeyEscape = 0x01;
constexpr int kKeyZ = 0x2C;
constexpr int kKeySpace = 0x39;
constexpr int kKeyUp = 0xC8;
constexpr int kKeyLeft = 0xCB;
constexpr int kKeyRight = 0xCD;
constexpr int kKeyDown = 0xD0;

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
    SetLoopPoints(music, 2000, 0);  // after the intro, the phrase loops
    int volume = 200, pan = 0;
    SetSoundVolume(music, volume);
    PlaySound(music, KRLIB_PLAY_LOOP);
    if (frames >= 0) PlaySound(effect, KRLIB_PLAY_ONCE);

    bool fireWasDown = false;
    for (int frame = 0; frames < 0 || frame < frames; ++frame) {
        if (ProcessWindowMessages() == -1 || IsKeyDown(kKeyEscape)) break;
        bool fire = IsKeyDown(kKeyZ) || IsKeyDown(kKeySpace);
        if (fire && !fireWasDown) PlaySound(effect, KRLIB_PLAY_ONCE);  // a playing effect starts again
        fireWasDown = fire;
        int newVolume = Clamp(volume + 2 * (IsKeyDown(kKeyUp) - IsKeyDown(kKeyDown)), 0, 255);
        int newPan = Clamp(pan + 4 * (IsKeyDown(kKeyRight) - IsKeyDown(kKeyLeft)), -255, 255);
        if (newVolume != volume) SetSoundVolume(music, volume = newVolume);
        if (newPan != pan) SetSoundPan(music, pan = newPan);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    std::printf("sound_example: music at %d of %d ms, volume %d, pan %d\n", GetSoundPosition(music),
                GetSoundLength(music), volume, pan);
    EndLibrary();
    return 0;
}
