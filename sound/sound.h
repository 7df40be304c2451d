// Sound: DirectSound start-up and shut-down, the sound, software sound,
// MIDI and movie handle tables, the service passes that refill streaming
// sounds and software sound players (on a service thread, or inside the
// message processing on one-processor machines) and the movie colour tables.
//
// The calls that create, load and play sounds, MIDI music and movies plug
// into this frame: they allocate their objects with the New... calls, link
// streaming sounds into the stream list and give each object its callbacks.
// Sounds are decoded through the stream table (files and archives alike) or
// from memory and converted to the primary format: 16-bit samples at the
// mixing rate and channel count.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/core.h"
#include "file/file.h"
#include "platform/dsound/dsound.h"
#include "platform/kernel/kernel.h"
#include "platform/sndfile/decoder.h"

// ================================================================ objects
// Every object starts with its check number (HandleTable rule).
struct SoundObject {
    int32_t check;
    HandleListNode streamNode;  // linked while inStreamList is 1
    int inStreamList;
    int streaming;                              // 1 while the stream refills
    K_IDirectSoundBuffer* buffer;               // released by DeleteSoundMem
    int (*refill)(SoundObject* sound);          // one refill pass of a streaming source
    void (*releaseSource)(SoundObject* sound);  // frees the source on deletion
    void* source;
    // What the playing calls keep: the data's rate and channels (the
    // primary format), the file's own rate, the length, and the settings.
    int dataRate;
    int channels;
    int fileRate;
    int64_t frames;
    int volume;     // 0..255
    int pan;        // -255..255
    int frequency;  // the file's frames per second played, 0 for its own rate
    int looping;    // the last play was KRLIB_PLAY_LOOP
    int paused;
};

// Software sound data (player 0) and software sound players (player 1).
struct SoftSoundObject {
    int32_t check;
    int player;
    HandleListNode playerNode;  // players only
    int playing;
    K_IDirectSoundBuffer* buffer;
    int (*refill)(SoftSoundObject* player);
    void* data;  // MemAlloc block, freed on deletion
};

struct MidiObject {
    int32_t check;
    int playing;
    void* data;  // MemAlloc block, freed on deletion
    int size;
    int (*stop)(MidiObject* midi);
};

struct MovieObject;
struct MovieOps {
    int (*pause)(MovieObject* movie);
    int (*resume)(MovieObject* movie);
    int (*update)(MovieObject* movie);
    void (*release)(MovieObject* movie);
};
struct MovieObject {
    int32_t check;
    int playing;
    int pausedByWindow;  // paused by PauseMovies, resumed by ResumeMovies
    const MovieOps* ops;
    void* decoder;
};

// ================================================================ state
constexpr int SOUND_TABLE_SIZE = 32768;
constexpr int SOFTSOUND_TABLE_SIZE = 8192;
constexpr int MIDI_TABLE_SIZE = 256;
constexpr int MOVIE_TABLE_SIZE = 100;

struct SoundState {
    K_IDirectSound* ds;  // null when not started
    K_IDirectSoundBuffer* primary;
    K_IDirectSoundBuffer* silent;  // 400 bytes of looping silence, or null
    K_CRITICAL_SECTION guard;      // every table and list below is touched inside it
    int guardCreated;
    HandleTable soundTable;
    HandleTable softSoundTable;
    HandleTable midiTable;
    HandleTable movieTable;
    HandleListNode streamFirst, streamLast;
    HandleListNode playerFirst, playerLast;
    Handle currentMusic;  // 0 when none
    int currentMusicIsMidi;
    K_HANDLE thread;
    std::atomic<int> stopFlag;       // 0 running, 1 stop requested, 2 stopped
    std::atomic<int> servicePasses;  // passes run by the service thread
    char midiTempFile[260];          // deleted by EndSound when set
    int (*finishCapture)();          // the output capture's finishing call, null when none is open
    int mixRate;                     // the primary format every sound is converted to
    int mixChannels;
    int masterVolume;  // 0..255
};
extern SoundState g_Sound;

// YUV (BT.601 video range) to RGB, fixed point with scale 16384.
struct MovieColourTables {
    uint8_t clampStore[1280];  // indices -512..767, see MovieClamp
    int32_t luma[256];         // (i - 16) * 19070
    int32_t redFromV[256];     // (i - 128) * 26148
    int32_t greenFromU[256];   // (128 - i) * 6406
    int32_t greenFromV[256];   // (128 - i) * 13320
    int32_t blueFromU[256];    // (i - 128) * 33062
};
extern MovieColourTables g_MovieColour;
inline int MovieClamp(int value) { return g_MovieColour.clampStore[value + 512]; }

// Holds the guard for a scope (nothing before the guard exists).
struct SoundGuard {
    SoundGuard() {
        if (g_Sound.guardCreated) K_EnterCriticalSection(&g_Sound.guard);
    }
    ~SoundGuard() {
        if (g_Sound.guardCreated) K_LeaveCriticalSection(&g_Sound.guard);
    }
    SoundGuard(const SoundGuard&) = delete;
    SoundGuard& operator=(const SoundGuard&) = delete;
};

// ================================================================ lifecycle
// Creates the DirectSound object and the primary buffer and starts the
// service thread: 0, or -1 when DirectSound cannot be used (the library
// then runs without sound).
int StartSound();
// Stops the service thread and deletes every sound, music and movie, then
// releases DirectSound: 0, or -1 when it was not started.
int EndSound();
// Stops and deletes the current music.
int StopMusic();
// Fills the movie decoder's YUV to RGB tables (g_MovieColour).
int BuildMovieColourTables();

// One refill pass over the stream list / the player list; the caller holds
// the guard.
void ServiceStreams();
void ServicePlayers();
// Both passes under the guard (the window's service hook on one processor).
void RunSoundService();

// Walk the movie table for the window's deactivation, activation and
// inactive loop.
void PauseMovies();
void ResumeMovies();
void UpdateMovies();

// ================================================================ handles
// New objects (cleared) for the creating calls; -1 when sound is not
// started or the table is full.
Handle NewSoundHandle(SoundObject** sound);
// player 1 also links the object into the player list.
Handle NewSoftSoundHandle(int player, SoftSoundObject** object);
Handle NewMusicHandle(MidiObject** midi);
// Movies do not need DirectSound; -1 when the table is full.
Handle NewMovieHandle(MovieObject** movie);
// Links a sound into the stream list (0, or -1 for a bad handle).
int LinkStreamSound(Handle sound);
// Makes a sound or a MIDI music the current music.
int SetCurrentMusic(Handle music, int isMidi);

// Delete calls: 0, or -1 for a bad handle. They take the guard, so the
// service thread never sees a half-deleted object.
int DeleteSoundMem(Handle sound);
int DeleteSoftSound(Handle softSound);
int DeleteSoftSoundPlayer(Handle player);
int DeleteMusicMem(Handle music);
int DeleteMovie(Handle movie);
int DeleteAllMovies();

// Sends the master volume (g_Sound.masterVolume) to the primary buffer.
int ApplyMasterVolume();

// ================================================================ decoding
// A sound file being decoded and converted to the primary format: the
// decoder reads its bytes through the stream table or from memory; frames
// come out as interleaved 16-bit samples at outRate with outChannels
// channels, resampled linearly.
struct SoundInput {
    K_AudioInput io;
    K_AudioDecoder* decoder;
    K_AudioInfo info;
    StreamValue stream;  // 0 for memory
    const uint8_t* memory;
    int64_t memorySize;
    int64_t memoryPosition;
    int outRate;
    int outChannels;
    uint64_t step;      // source frames per output frame, 32.32 fixed point
    uint64_t fraction;  // position past the current frame, 32-bit fraction
    int32_t current[2];
    int32_t next[2];
    int hasCurrent;  // 0 once the last frame is behind
    int nextIsEnd;   // next is a copy of current: no frame after it
    int16_t* block;  // decoded frames of the file, not yet converted
    int blockCount;
    int blockUsed;
    int64_t pulled;      // file frames taken from the decoder since the last seek
    int64_t pulledBase;  // file frame of the last seek
    char reason[256];    // why the last call failed
};

// 0, or -1 with the reason in input->reason (nothing left open).
int OpenSoundInputFile(SoundInput* input, const char* path, int outRate, int outChannels);
int OpenSoundInputMemory(SoundInput* input, const void* data, int size, int outRate, int outChannels);
// Frames converted into out (outChannels samples each); 0 at the end, -1
// for damaged or truncated data.
int ReadSoundInput(SoundInput* input, int16_t* out, int frames);
// Moves to an output frame: 0 / -1.
int SeekSoundInput(SoundInput* input, int64_t frame);
// Output frames of the whole file (an estimate for MP3), -1 when the file
// does not say.
int64_t SoundInputFrames(const SoundInput* input);
void CloseSoundInput(SoundInput* input);
