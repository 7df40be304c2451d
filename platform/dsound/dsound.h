// DirectSound stand-in over SDL2 audio: the DirectSound object, the primary
// buffer, secondary buffers (and duplicates sharing their samples) mixed by
// our own mixer into the SDL device or, without one, into a silent output
// that keeps time, the device capabilities and the device enumeration,
// under the library's own K_ names.
//
// The object is made through K_CoCreateInstance of K_CLSID_DirectSound once
// K_RegisterDSoundObjects has registered the class; "DSOUND.DLL" with its
// "DirectSoundEnumerateA" is registered as a built-in module at the same time.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/kernel/kernel.h"

// Registers the DirectSound class and the "DSOUND.DLL" module. Safe to call
// more than once (it re-registers the stand-in over a test double).
void K_RegisterDSoundObjects();
// Starts SDL's audio support (its driver looks for the devices) now rather
// than when the first DirectSound object opens it; the start-up does it
// while it waits. K_EndSoundPreparation lets that start go: the audio stays
// up while a DirectSound object holds it. Both are safe to call again.
void K_PrepareSoundOutput();
void K_EndSoundPreparation();

extern const K_GUID K_CLSID_DirectSound;
// Initialize with this device opens no output at all: the mixer runs on a
// clock of its own at 44100 Hz in stereo and its output is dropped, so that
// playback advances in time on machines without an audio device.
extern const K_GUID K_DSDEVID_SilentOutput;
extern const K_GUID K_IID_IDirectSound;
extern const K_GUID K_IID_IDirectSoundBuffer;

// ---------------------------------------------------------------- results
constexpr K_HRESULT K_DS_OK = 0;
constexpr K_HRESULT K_DSERR_ALLOCATED = static_cast<K_HRESULT>(0x8878000Au);
constexpr K_HRESULT K_DSERR_PRIOLEVELNEEDED = static_cast<K_HRESULT>(0x88780046u);
constexpr K_HRESULT K_DSERR_BADFORMAT = static_cast<K_HRESULT>(0x88780064u);
constexpr K_HRESULT K_DSERR_NODRIVER = static_cast<K_HRESULT>(0x88780078u);
constexpr K_HRESULT K_DSERR_ALREADYINITIALIZED = static_cast<K_HRESULT>(0x88780082u);
constexpr K_HRESULT K_DSERR_UNINITIALIZED = static_cast<K_HRESULT>(0x887800AAu);
constexpr K_HRESULT K_DSERR_INVALIDCALL = static_cast<K_HRESULT>(0x88780032u);
constexpr K_HRESULT K_DSERR_INVALIDPARAM = K_E_INVALIDARG;
constexpr K_HRESULT K_DSERR_OUTOFMEMORY = K_E_OUTOFMEMORY;

// ---------------------------------------------------------------- flags
constexpr uint32_t K_DSSCL_NORMAL = 1;
constexpr uint32_t K_DSSCL_PRIORITY = 2;
constexpr uint32_t K_DSSCL_EXCLUSIVE = 3;
constexpr uint32_t K_DSSCL_WRITEPRIMARY = 4;

constexpr uint32_t K_DSBCAPS_PRIMARYBUFFER = 0x00000001;
constexpr uint32_t K_DSBCAPS_STATIC = 0x00000002;
constexpr uint32_t K_DSBCAPS_LOCHARDWARE = 0x00000004;
constexpr uint32_t K_DSBCAPS_LOCSOFTWARE = 0x00000008;
constexpr uint32_t K_DSBCAPS_CTRLFREQUENCY = 0x00000020;
constexpr uint32_t K_DSBCAPS_CTRLPAN = 0x00000040;
constexpr uint32_t K_DSBCAPS_CTRLVOLUME = 0x00000080;
constexpr uint32_t K_DSBCAPS_STICKYFOCUS = 0x00004000;
constexpr uint32_t K_DSBCAPS_GLOBALFOCUS = 0x00008000;
constexpr uint32_t K_DSBCAPS_GETCURRENTPOSITION2 = 0x00010000;

constexpr uint32_t K_DSBPLAY_LOOPING = 0x00000001;
constexpr uint32_t K_DSBSTATUS_PLAYING = 0x00000001;
constexpr uint32_t K_DSBSTATUS_LOOPING = 0x00000004;
constexpr uint32_t K_DSBLOCK_FROMWRITECURSOR = 0x00000001;
constexpr uint32_t K_DSBLOCK_ENTIREBUFFER = 0x00000002;

constexpr int32_t K_DSBVOLUME_MIN = -10000;
constexpr int32_t K_DSBVOLUME_MAX = 0;
constexpr int32_t K_DSBPAN_LEFT = -10000;
constexpr int32_t K_DSBPAN_RIGHT = 10000;
constexpr uint32_t K_DSBFREQUENCY_MIN = 100;
constexpr uint32_t K_DSBFREQUENCY_MAX = 200000;
constexpr uint32_t K_DSBSIZE_MIN = 4;
constexpr uint32_t K_DSBSIZE_MAX = 0x0FFFFFFF;

// Device capability flags (K_DSCAPS::flags).
constexpr uint32_t K_DSCAPS_PRIMARYMONO = 0x00000001;
constexpr uint32_t K_DSCAPS_PRIMARYSTEREO = 0x00000002;
constexpr uint32_t K_DSCAPS_PRIMARY8BIT = 0x00000004;
constexpr uint32_t K_DSCAPS_PRIMARY16BIT = 0x00000008;
constexpr uint32_t K_DSCAPS_CONTINUOUSRATE = 0x00000010;
constexpr uint32_t K_DSCAPS_EMULDRIVER = 0x00000020;
constexpr uint32_t K_DSCAPS_SECONDARYMONO = 0x00000100;
constexpr uint32_t K_DSCAPS_SECONDARYSTEREO = 0x00000200;
constexpr uint32_t K_DSCAPS_SECONDARY8BIT = 0x00000400;
constexpr uint32_t K_DSCAPS_SECONDARY16BIT = 0x00000800;

constexpr uint16_t K_WAVE_FORMAT_PCM = 1;

// ---------------------------------------------------------------- records
struct K_WAVEFORMATEX {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t samplesPerSec;
    uint32_t avgBytesPerSec;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t extraSize;
};

// size is sizeof(K_DSBUFFERDESC); the shorter form without the 3D
// algorithm (up to and including format) is accepted as well.
struct K_DSBUFFERDESC {
    uint32_t size;
    uint32_t flags;
    uint32_t bufferBytes;
    uint32_t reserved;
    K_WAVEFORMATEX* format;
    K_GUID algorithm3d;
};

// The device capabilities: 24 fields of 32 bits (96 bytes).
struct K_DSCAPS {
    uint32_t size;
    uint32_t flags;
    uint32_t minSecondarySampleRate;
    uint32_t maxSecondarySampleRate;
    uint32_t primaryBuffers;
    uint32_t maxHwMixingAllBuffers;
    uint32_t maxHwMixingStaticBuffers;
    uint32_t maxHwMixingStreamingBuffers;
    uint32_t freeHwMixingAllBuffers;
    uint32_t freeHwMixingStaticBuffers;
    uint32_t freeHwMixingStreamingBuffers;
    uint32_t maxHw3DAllBuffers;
    uint32_t maxHw3DStaticBuffers;
    uint32_t maxHw3DStreamingBuffers;
    uint32_t freeHw3DAllBuffers;
    uint32_t freeHw3DStaticBuffers;
    uint32_t freeHw3DStreamingBuffers;
    uint32_t totalHwMemBytes;
    uint32_t freeHwMemBytes;
    uint32_t maxContigFreeHwMemBytes;
    uint32_t unlockTransferRateHwBuffers;
    uint32_t playCpuOverheadSwBuffers;
    uint32_t reserved1;
    uint32_t reserved2;
};

struct K_DSBCAPS {
    uint32_t size;
    uint32_t flags;
    uint32_t bufferBytes;
    uint32_t unlockTransferRate;
    uint32_t playCpuOverhead;
};

// ---------------------------------------------------------------- interfaces
class K_IDirectSoundBuffer : public K_IUnknown {
public:
    virtual K_HRESULT GetCaps(K_DSBCAPS* caps) = 0;
    // Byte offsets of the play and write cursors.
    virtual K_HRESULT GetCurrentPosition(uint32_t* play, uint32_t* write) = 0;
    virtual K_HRESULT GetFormat(K_WAVEFORMATEX* format, uint32_t size, uint32_t* written) = 0;
    virtual K_HRESULT GetVolume(int32_t* volume) = 0;
    virtual K_HRESULT GetPan(int32_t* pan) = 0;
    virtual K_HRESULT GetFrequency(uint32_t* frequency) = 0;
    virtual K_HRESULT GetStatus(uint32_t* status) = 0;
    // Gives one or two parts (the second when the range wraps round).
    virtual K_HRESULT Lock(uint32_t offset, uint32_t bytes, void** part1, uint32_t* bytes1, void** part2,
                           uint32_t* bytes2, uint32_t flags) = 0;
    virtual K_HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags) = 0;
    virtual K_HRESULT SetCurrentPosition(uint32_t position) = 0;
    // Primary buffer only, at priority level or above.
    virtual K_HRESULT SetFormat(const K_WAVEFORMATEX* format) = 0;
    virtual K_HRESULT SetVolume(int32_t volume) = 0;
    virtual K_HRESULT SetPan(int32_t pan) = 0;
    virtual K_HRESULT SetFrequency(uint32_t frequency) = 0;
    virtual K_HRESULT Stop() = 0;
    virtual K_HRESULT Unlock(void* part1, uint32_t bytes1, void* part2, uint32_t bytes2) = 0;
    virtual K_HRESULT Restore() = 0;

protected:
    ~K_IDirectSoundBuffer() = default;
};

class K_IDirectSound : public K_IUnknown {
public:
    virtual K_HRESULT CreateSoundBuffer(const K_DSBUFFERDESC* desc, K_IDirectSoundBuffer** buffer,
                                        K_IUnknown* outer) = 0;
    virtual K_HRESULT GetCaps(K_DSCAPS* caps) = 0;
    // A second buffer over the same samples (not copied), with its own
    // position, volume, pan and frequency.
    virtual K_HRESULT DuplicateSoundBuffer(K_IDirectSoundBuffer* original, K_IDirectSoundBuffer** duplicate) = 0;
    virtual K_HRESULT SetCooperativeLevel(void* window, uint32_t level) = 0;
    // device null (or a GUID from the enumeration) opens an output device.
    virtual K_HRESULT Initialize(const K_GUID* device) = 0;

protected:
    ~K_IDirectSound() = default;
};

// The enumeration callback: return 1 to go on, 0 to stop. guid is null for
// the primary (default) device.
using K_LPDSENUMCALLBACKA = K_BOOL (*)(K_GUID* guid, const char* description, const char* module, void* context);
// Lists the default device, then every SDL output device (names in CP932,
// module = the SDL audio driver's name).
K_HRESULT K_DirectSoundEnumerateA(K_LPDSENUMCALLBACKA callback, void* context);

// ---------------------------------------------------------------- mixer
// The mixer sums every playing buffer with saturation, resamples linearly
// from each buffer's frequency to the device rate, and moves a playing
// buffer's volume and pan (and the output gain) to a new value over this
// many milliseconds, so that changes do not click.
constexpr int K_DSOUND_RAMP_MS = 5;
// A loop region of a secondary buffer (bytes, whole frames): played
// looping, the buffer runs to endByte and goes on from startByte, so music
// can have an intro; a play that starts past the region runs to the end of
// the buffer first. endByte 0 loops the whole buffer again. Duplicates made
// afterwards copy the region. Our extension: DirectSound loops whole buffers.
K_HRESULT K_DSoundSetLoopRegion(K_IDirectSoundBuffer* buffer, uint32_t startByte, uint32_t endByte);

// The primary buffer's volume is the gain applied to the sum of all buffers
// before it is clipped to 16 bits: 0 at start, and unlike a secondary
// buffer's it may amplify, up to this many hundredths of a decibel.
constexpr int32_t K_DSBVOLUME_PRIMARY_MAX = 600;

// ---------------------------------------------------------------- test hooks
// Every block the mixer hands to the SDL device is also given to the tap
// (on the audio thread); null removes it. Samples are signed 16-bit,
// interleaved by channel.
using K_DSoundOutputTap = void (*)(const int16_t* samples, int frames, int channels, void* context);
void K_DSoundSetOutputTap(K_DSoundOutputTap tap, void* context);
// Pauses (1) or resumes (0) the output of an initialised object, so that
// K_DSoundMixForTest alone advances the buffers.
K_HRESULT K_DSoundPauseOutput(K_IDirectSound* ds, int pause);
// Runs the mixer for frames frames into out (frames times the device's
// channel count samples). Returns the device's channel count, or -1.
int K_DSoundMixForTest(K_IDirectSound* ds, int16_t* out, int frames);
