// DirectSound stand-in over SDL2 audio (see dsound.h). One SDL output device
// per initialised DirectSound object (or the silent output's clock thread);
// its callback runs our mixer over the playing secondary buffers and writes
// signed 16-bit samples in the device's own rate and channel count (1 or 2).
// SDL converts to the hardware format.
#include "platform/dsound/dsound.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// Our own class and interface numbers (only our class registry sees them).
const K_GUID K_CLSID_DirectSound = {0x4B524453, 0x0008, 0x0001, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 1}};
const K_GUID K_IID_IDirectSound = {0x4B524453, 0x0008, 0x0002, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 2}};
const K_GUID K_IID_IDirectSoundBuffer = {0x4B524453, 0x0008, 0x0003, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 3}};
const K_GUID K_DSDEVID_SilentOutput = {0x4B524453, 0x0008, 0x0004, {0x4B, 0x52, 0x4C, 0x49, 0x42, 0, 0, 4}};

namespace {

// Enumerated devices: data1 tags the GUID, data4 holds the SDL device index.
constexpr uint32_t kDeviceGuidTag = 0x4B52534E;

// Frames per SDL callback block (about 6 ms at 44.1 kHz): the output
// latency, and how long closing the device waits for SDL's audio thread.
constexpr int kBlockFrames = 256;
// Bytes of the primary buffer object (it holds no samples of its own).
constexpr uint32_t kPrimaryBytes = 2048;
// Rate and channels of the silent output.
constexpr int kSilentRate = 44100;
constexpr int kSilentChannels = 2;
// Unity gain of a buffer (Q15) and of the output (Q16).
constexpr int32_t kUnity = 32768;
constexpr int64_t kOutputUnity = 65536;

struct Output {
    std::atomic<K_DSoundOutputTap> tap{nullptr};
    std::atomic<void*> tapContext{nullptr};
};
Output g_output;

// Samples of a buffer, shared by its duplicates.
struct Samples {
    std::atomic<uint32_t> references{1};
    uint8_t* bytes = nullptr;
};

void ReleaseSamples(Samples* s) {
    if (s && s->references.fetch_sub(1) == 1) {
        std::free(s->bytes);
        delete s;
    }
}

// A gain that moves to its goal over a ramp. Values are fixed point with
// 16 more fraction bits than the gain itself.
struct RampedGain {
    int64_t current = 0;
    int64_t goal = 0;
    int64_t step = 0;
    int frames = 0;  // left in the ramp

    int32_t Now() const { return static_cast<int32_t>(current >> 16); }
    void Set(int64_t target, int rampFrames) {
        goal = target << 16;
        frames = rampFrames > 0 ? rampFrames : 0;
        step = frames ? (goal - current) / frames : 0;
        if (step == 0) Finish();
    }
    // Advances n frames of the ramp (n no more than frames).
    void Advance(int n) {
        if (frames == 0) return;
        current += step * n;
        frames -= n;
        if (frames <= 0) Finish();
    }
    void Finish() {
        current = goal;
        frames = 0;
        step = 0;
    }
};

// Frames until the first of the ramps ends (0 when none runs).
int RampRun(const RampedGain& a, const RampedGain& b) {
    if (a.frames == 0) return b.frames;
    if (b.frames == 0) return a.frames;
    return a.frames < b.frames ? a.frames : b.frames;
}

class Buffer;

class Device final : public K_ComObject<Device, K_IDirectSound, K_IID_IDirectSound> {
public:
    ~Device();
    K_HRESULT CreateSoundBuffer(const K_DSBUFFERDESC* desc, K_IDirectSoundBuffer** buffer, K_IUnknown* outer) override;
    K_HRESULT GetCaps(K_DSCAPS* caps) override;
    K_HRESULT DuplicateSoundBuffer(K_IDirectSoundBuffer* original, K_IDirectSoundBuffer** duplicate) override;
    K_HRESULT SetCooperativeLevel(void* window, uint32_t level) override;
    K_HRESULT Initialize(const K_GUID* device) override;

    void Lock() const {
        if (mutex) SDL_LockMutex(mutex);
    }
    void Unlock() const {
        if (mutex) SDL_UnlockMutex(mutex);
    }
    int RampFrames() const { return rate * K_DSOUND_RAMP_MS / 1000; }
    bool Attach(Buffer* b);
    void Detach(Buffer* b);
    void Mix(int16_t* out, int frames);
    void MixAndTap(int16_t* out, int frames);
    static void Callback(void* user, Uint8* stream, int len);
    static int ClockLoop(void* user);
    K_HRESULT OpenSilent();
    K_HRESULT OpenSdl(const K_GUID* device);

    SDL_mutex* mutex = nullptr;   // guards the buffer list and every buffer's mixer state
    bool ready = false;           // Initialize succeeded
    bool audioUp = false;         // this object holds a reference on SDL's audio subsystem
    SDL_AudioDeviceID id = 0;     // the SDL device, 0 for the silent output
    SDL_Thread* clock = nullptr;  // the silent output's mixer thread
    std::atomic<bool> clockRun{false};
    std::atomic<bool> clockPaused{false};
    int rate = 0;
    int channels = 0;
    uint32_t level = 0;
    Buffer* primary = nullptr;  // not counted: the buffer detaches itself
    K_Buffer<Buffer*> buffers;
    K_Buffer<int32_t> accum;  // sized when the output opens; the mixer never allocates
    RampedGain outputGain{kOutputUnity << 16, kOutputUnity << 16, 0, 0};  // Q16
};

class Buffer final : public K_ComObject<Buffer, K_IDirectSoundBuffer, K_IID_IDirectSoundBuffer> {
public:
    ~Buffer();
    K_HRESULT GetCaps(K_DSBCAPS* caps) override;
    K_HRESULT GetCurrentPosition(uint32_t* play, uint32_t* write) override;
    K_HRESULT GetFormat(K_WAVEFORMATEX* format, uint32_t size, uint32_t* written) override;
    K_HRESULT GetVolume(int32_t* v) override;
    K_HRESULT GetPan(int32_t* p) override;
    K_HRESULT GetFrequency(uint32_t* f) override;
    K_HRESULT GetStatus(uint32_t* status) override;
    K_HRESULT Lock(uint32_t offset, uint32_t bytes, void** part1, uint32_t* bytes1, void** part2, uint32_t* bytes2,
                   uint32_t flags) override;
    K_HRESULT Play(uint32_t reserved, uint32_t priority, uint32_t flags) override;
    K_HRESULT SetCurrentPosition(uint32_t position) override;
    K_HRESULT SetFormat(const K_WAVEFORMATEX* format) override;
    K_HRESULT SetVolume(int32_t v) override;
    K_HRESULT SetPan(int32_t p) override;
    K_HRESULT SetFrequency(uint32_t f) override;
    K_HRESULT Stop() override;
    K_HRESULT Unlock(void* part1, uint32_t bytes1, void* part2, uint32_t bytes2) override;
    K_HRESULT Restore() override { return K_DS_OK; }

    uint32_t Frames() const { return format.blockAlign ? size / format.blockAlign : 0; }
    // New gains from volume and pan: ramped while playing (under the lock).
    void UpdateGains();
    void MixInto(int32_t* accum, int frames, int outChannels, int outRate);
    template <int SourceChannels, bool Bits16, int OutChannels, bool Interpolate, bool Ramp>
    void MixRun(int32_t* out, int frames, uint64_t step);

    Device* device = nullptr;  // null once the DirectSound object is gone
    bool isPrimary = false;
    uint32_t flags = 0;
    K_WAVEFORMATEX format{};
    Samples* samples = nullptr;
    uint8_t* data = nullptr;  // samples->bytes
    uint32_t size = 0;
    // Mixer state, changed under the device lock.
    bool playing = false;
    bool looping = false;
    uint64_t position = 0;  // frames in 32.32 fixed point
    uint32_t frequency = 0;
    int32_t volume = 0;
    int32_t pan = 0;
    RampedGain left, right;  // Q15 gains
    uint32_t loopStart = 0;  // frames: a looping play runs to loopEnd, then from loopStart
    uint32_t loopEnd = 0;    // 0: the whole buffer loops
    uint32_t runEnd = 0;     // of the run MixRun mixes: its end frame and the frame after it
    uint32_t runAfter = 0;
};

// ---------------------------------------------------------------- helpers
bool ValidPcm(const K_WAVEFORMATEX* f) {
    if (!f || f->formatTag != K_WAVE_FORMAT_PCM) return false;
    if (f->channels < 1 || f->channels > 2) return false;
    if (f->bitsPerSample != 8 && f->bitsPerSample != 16) return false;
    if (f->samplesPerSec < K_DSBFREQUENCY_MIN || f->samplesPerSec > K_DSBFREQUENCY_MAX) return false;
    if (f->blockAlign != f->channels * f->bitsPerSample / 8) return false;
    return f->avgBytesPerSec == f->samplesPerSec * f->blockAlign;
}

// Gain in 1.15 fixed point for a volume in hundredths of a decibel.
int32_t GainOf(int32_t hundredthsDb) {
    if (hundredthsDb >= 0) return kUnity;
    if (hundredthsDb <= K_DSBVOLUME_MIN) return 0;
    return static_cast<int32_t>(std::lround(kUnity * std::pow(10.0, hundredthsDb / 2000.0)));
}

// SDL counts subsystem starts: every successful call is matched by one
// SDL_QuitSubSystem, which keeps the subsystem up for its other users.
bool AudioUp() { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

// ---------------------------------------------------------------- buffer
Buffer::~Buffer() {
    if (device) device->Detach(this);
    ReleaseSamples(samples);
}

K_HRESULT Buffer::GetCaps(K_DSBCAPS* caps) {
    if (!caps || caps->size < sizeof(K_DSBCAPS)) return K_DSERR_INVALIDPARAM;
    caps->flags = flags | K_DSBCAPS_LOCSOFTWARE;
    caps->bufferBytes = size;
    caps->unlockTransferRate = 0;
    caps->playCpuOverhead = 0;
    return K_DS_OK;
}

K_HRESULT Buffer::GetCurrentPosition(uint32_t* play, uint32_t* write) {
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    uint32_t frames = Frames();
    uint32_t frame = static_cast<uint32_t>(position >> 32);
    bool isPlaying = playing;
    device->Unlock();
    uint32_t p = frames ? (frame % frames) * format.blockAlign : 0;
    // The write cursor runs one mixer block ahead of a playing buffer.
    uint32_t w = p;
    if (isPlaying && size) w = (p + static_cast<uint32_t>(kBlockFrames) * format.blockAlign) % size;
    if (play) *play = p;
    if (write) *write = w;
    return K_DS_OK;
}

K_HRESULT Buffer::GetFormat(K_WAVEFORMATEX* out, uint32_t bytes, uint32_t* written) {
    if (!out && !written) return K_DSERR_INVALIDPARAM;
    if (out) {
        if (bytes < sizeof(K_WAVEFORMATEX) - sizeof(uint16_t)) return K_DSERR_INVALIDPARAM;
        std::memcpy(out, &format, bytes < sizeof format ? bytes : sizeof format);
    }
    if (written) *written = sizeof(K_WAVEFORMATEX);
    return K_DS_OK;
}

K_HRESULT Buffer::GetVolume(int32_t* v) {
    if (!v) return K_DSERR_INVALIDPARAM;
    *v = volume;
    return K_DS_OK;
}
K_HRESULT Buffer::GetPan(int32_t* p) {
    if (!p) return K_DSERR_INVALIDPARAM;
    *p = pan;
    return K_DS_OK;
}
K_HRESULT Buffer::GetFrequency(uint32_t* f) {
    if (!f) return K_DSERR_INVALIDPARAM;
    *f = frequency;
    return K_DS_OK;
}

K_HRESULT Buffer::GetStatus(uint32_t* status) {
    if (!status) return K_DSERR_INVALIDPARAM;
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    *status = (playing ? K_DSBSTATUS_PLAYING : 0) | (playing && looping ? K_DSBSTATUS_LOOPING : 0);
    device->Unlock();
    return K_DS_OK;
}

K_HRESULT Buffer::Lock(uint32_t offset, uint32_t bytes, void** part1, uint32_t* bytes1, void** part2, uint32_t* bytes2,
                       uint32_t lockFlags) {
    if (!part1 || !bytes1) return K_DSERR_INVALIDPARAM;
    *part1 = nullptr;
    *bytes1 = 0;
    if (part2) *part2 = nullptr;
    if (bytes2) *bytes2 = 0;
    if (!device) return K_DSERR_INVALIDCALL;
    if (isPrimary) return K_DSERR_PRIOLEVELNEEDED;  // the mixer owns the primary buffer
    if (lockFlags & K_DSBLOCK_FROMWRITECURSOR) GetCurrentPosition(nullptr, &offset);
    if (lockFlags & K_DSBLOCK_ENTIREBUFFER) bytes = size;
    if (offset >= size || bytes == 0 || bytes > size) return K_DSERR_INVALIDPARAM;
    uint32_t first = size - offset < bytes ? size - offset : bytes;
    *part1 = data + offset;
    *bytes1 = first;
    if (first < bytes) {
        if (!part2 || !bytes2) return K_DSERR_INVALIDPARAM;
        *part2 = data;
        *bytes2 = bytes - first;
    }
    return K_DS_OK;
}

K_HRESULT Buffer::Unlock(void* part1, uint32_t bytes1, void* part2, uint32_t bytes2) {
    (void)bytes2;
    if (!device) return K_DSERR_INVALIDCALL;
    if (isPrimary) return K_DSERR_PRIOLEVELNEEDED;
    uint8_t* p1 = static_cast<uint8_t*>(part1);
    if (!p1 || p1 < data || p1 + bytes1 > data + size) return K_DSERR_INVALIDPARAM;
    if (part2 && part2 != data) return K_DSERR_INVALIDPARAM;
    return K_DS_OK;
}

K_HRESULT Buffer::Play(uint32_t reserved, uint32_t priority, uint32_t playFlags) {
    (void)priority;
    if (reserved != 0) return K_DSERR_INVALIDPARAM;
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    playing = true;
    looping = isPrimary || (playFlags & K_DSBPLAY_LOOPING) != 0;
    device->Unlock();
    return K_DS_OK;
}

K_HRESULT Buffer::Stop() {
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    playing = false;
    device->Unlock();
    return K_DS_OK;
}

K_HRESULT Buffer::SetCurrentPosition(uint32_t offset) {
    if (!device) return K_DSERR_INVALIDCALL;
    if (isPrimary) return K_DSERR_INVALIDCALL;
    if (offset >= size) return K_DSERR_INVALIDPARAM;
    device->Lock();
    position = static_cast<uint64_t>(offset / format.blockAlign) << 32;
    device->Unlock();
    return K_DS_OK;
}

K_HRESULT Buffer::SetFormat(const K_WAVEFORMATEX* f) {
    if (!device) return K_DSERR_INVALIDCALL;
    if (!isPrimary) return K_DSERR_INVALIDCALL;
    if (device->level < K_DSSCL_PRIORITY) return K_DSERR_PRIOLEVELNEEDED;
    if (!f) return K_DSERR_INVALIDPARAM;
    if (!ValidPcm(f)) return K_DSERR_BADFORMAT;
    // The mixer keeps the device's own rate; SDL converts to the hardware.
    format = *f;
    format.extraSize = 0;
    frequency = f->samplesPerSec;
    return K_DS_OK;
}

K_HRESULT Buffer::SetVolume(int32_t v) {
    if (isPrimary) {
        if (!device) return K_DSERR_INVALIDCALL;
        if (v < K_DSBVOLUME_MIN || v > K_DSBVOLUME_PRIMARY_MAX) return K_DSERR_INVALIDPARAM;
        double gain = v <= K_DSBVOLUME_MIN ? 0.0 : std::pow(10.0, v / 2000.0);
        device->Lock();
        volume = v;
        device->outputGain.Set(std::llround(gain * kOutputUnity), device->RampFrames());
        device->Unlock();
        return K_DS_OK;
    }
    if (!(flags & K_DSBCAPS_CTRLVOLUME)) return K_DSERR_INVALIDCALL;
    if (v < K_DSBVOLUME_MIN || v > K_DSBVOLUME_MAX) return K_DSERR_INVALIDPARAM;
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    volume = v;
    UpdateGains();
    device->Unlock();
    return K_DS_OK;
}

K_HRESULT Buffer::SetPan(int32_t p) {
    if (!(flags & K_DSBCAPS_CTRLPAN)) return K_DSERR_INVALIDCALL;
    if (p < K_DSBPAN_LEFT || p > K_DSBPAN_RIGHT) return K_DSERR_INVALIDPARAM;
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    pan = p;
    UpdateGains();
    device->Unlock();
    return K_DS_OK;
}

// Pan attenuates the far side by its hundredths of a decibel.
void Buffer::UpdateGains() {
    int32_t gain = GainOf(volume);
    int32_t l = gain, r = gain;
    if (pan > 0) l = static_cast<int32_t>((static_cast<int64_t>(gain) * GainOf(-pan)) >> 15);
    if (pan < 0) r = static_cast<int32_t>((static_cast<int64_t>(gain) * GainOf(pan)) >> 15);
    int ramp = playing && device ? device->RampFrames() : 0;
    left.Set(l, ramp);
    right.Set(r, ramp);
}

K_HRESULT Buffer::SetFrequency(uint32_t f) {
    if (!(flags & K_DSBCAPS_CTRLFREQUENCY) || isPrimary) return K_DSERR_INVALIDCALL;
    if (f == 0) f = format.samplesPerSec;  // the buffer's own rate
    if (f < K_DSBFREQUENCY_MIN || f > K_DSBFREQUENCY_MAX) return K_DSERR_INVALIDPARAM;
    if (!device) return K_DSERR_INVALIDCALL;
    device->Lock();
    frequency = f;
    device->Unlock();
    return K_DS_OK;
}

// One sample of a frame as signed 16-bit.
template <bool Bits16>
inline int32_t SampleAt(const uint8_t* data, uint32_t frame, int channels, int channel) {
    if constexpr (Bits16) {
        const int16_t* p = reinterpret_cast<const int16_t*>(data) + static_cast<size_t>(frame) * channels + channel;
        return *p;
    } else {
        return (static_cast<int32_t>(data[static_cast<size_t>(frame) * channels + channel]) - 128) * 256;
    }
}

// frames output frames that stay before the end of the data (the frame
// after the last one is the first when looping, else the last again).
template <int SourceChannels, bool Bits16, int OutChannels, bool Interpolate, bool Ramp>
void Buffer::MixRun(int32_t* out, int frames, uint64_t step) {
    int32_t gl = left.Now(), gr = right.Now();
    int64_t accL = left.current, accR = right.current;
    for (int i = 0; i < frames; ++i) {
        if constexpr (Ramp) {
            accL += left.step;
            accR += right.step;
            gl = static_cast<int32_t>(accL >> 16);
            gr = static_cast<int32_t>(accR >> 16);
        }
        uint32_t f0 = static_cast<uint32_t>(position >> 32);
        int32_t s[2];
        if constexpr (Interpolate) {
            uint32_t f1 = f0 + 1 < runEnd ? f0 + 1 : runAfter;
            int32_t frac = static_cast<int32_t>((position & 0xFFFFFFFFu) >> 17);  // 15 bits
            for (int c = 0; c < SourceChannels; ++c) {
                int32_t a = SampleAt<Bits16>(data, f0, SourceChannels, c);
                int32_t b = SampleAt<Bits16>(data, f1, SourceChannels, c);
                s[c] = a + (((b - a) * frac) >> 15);
            }
        } else {
            for (int c = 0; c < SourceChannels; ++c) s[c] = SampleAt<Bits16>(data, f0, SourceChannels, c);
        }
        if constexpr (SourceChannels == 1) s[1] = s[0];
        if constexpr (OutChannels == 1) {
            int32_t mono = SourceChannels == 1 ? s[0] : (s[0] + s[1]) / 2;
            out[i] += (mono * ((gl + gr) / 2)) >> 15;
        } else {
            out[2 * i] += (s[0] * gl) >> 15;
            out[2 * i + 1] += (s[1] * gr) >> 15;
        }
        position += step;
    }
    if constexpr (Ramp) {
        left.Advance(frames);
        right.Advance(frames);
    }
}

namespace {

using RunCall = void (Buffer::*)(int32_t*, int, uint64_t);

template <int S, bool B, int O, bool I>
constexpr RunCall PickRamp(bool ramp) {
    return ramp ? &Buffer::MixRun<S, B, O, I, true> : &Buffer::MixRun<S, B, O, I, false>;
}
template <int S, bool B, int O>
constexpr RunCall PickInterpolate(bool interpolate, bool ramp) {
    return interpolate ? PickRamp<S, B, O, true>(ramp) : PickRamp<S, B, O, false>(ramp);
}
template <int S, bool B>
constexpr RunCall PickOut(int outChannels, bool interpolate, bool ramp) {
    return outChannels == 1 ? PickInterpolate<S, B, 1>(interpolate, ramp) : PickInterpolate<S, B, 2>(interpolate, ramp);
}
RunCall PickRun(int sourceChannels, bool bits16, int outChannels, bool interpolate, bool ramp) {
    if (sourceChannels == 1)
        return bits16 ? PickOut<1, true>(outChannels, interpolate, ramp)
                      : PickOut<1, false>(outChannels, interpolate, ramp);
    return bits16 ? PickOut<2, true>(outChannels, interpolate, ramp)
                  : PickOut<2, false>(outChannels, interpolate, ramp);
}

}  // namespace

// Adds frames output frames of this buffer into accum (called under the
// device lock), resampling linearly from the buffer's frequency.
void Buffer::MixInto(int32_t* out, int frames, int outChannels, int outRate) {
    uint32_t count = Frames();
    if (!playing || count == 0 || outRate <= 0) return;
    uint64_t step = (static_cast<uint64_t>(frequency) << 32) / static_cast<uint64_t>(outRate);
    if (step == 0) step = 1;
    bool interpolate = (step & 0xFFFFFFFFu) != 0 || (position & 0xFFFFFFFFu) != 0;
    const uint32_t from = looping && loopEnd > 0 ? loopStart : 0;  // where a loop goes on
    int done = 0;
    while (done < frames) {
        // Up to the loop's end, or (past it, or without one) the data's.
        bool inLoop = looping && loopEnd > 0 && position < (static_cast<uint64_t>(loopEnd) << 32);
        runEnd = inLoop ? loopEnd : count;
        runAfter = looping ? from : runEnd - 1;
        uint64_t end = static_cast<uint64_t>(runEnd) << 32;
        if (position >= end) {
            if (!looping) {
                playing = false;
                position = 0;
                left.Finish();
                right.Finish();
                return;
            }
            uint64_t start = static_cast<uint64_t>(from) << 32;
            position = start + (position - end) % (end - start);
            continue;
        }
        // Output frames until the position passes the end of the run.
        uint64_t untilEnd = (end - position + step - 1) / step;
        int n = frames - done;
        if (untilEnd < static_cast<uint64_t>(n)) n = static_cast<int>(untilEnd);
        int rampRun = RampRun(left, right);
        bool ramp = rampRun > 0;
        if (ramp && rampRun < n) n = rampRun;
        RunCall run = PickRun(format.channels, format.bitsPerSample == 16, outChannels, interpolate, ramp);
        (this->*run)(out + static_cast<size_t>(done) * outChannels, n, step);
        done += n;
        if (inLoop && position >= end) {
            uint64_t start = static_cast<uint64_t>(from) << 32;
            position = start + (position - end) % (end - start);
        }
    }
}

// ---------------------------------------------------------------- device
Device::~Device() {
    if (id) {
        SDL_CloseAudioDevice(id);  // the callback has finished once this returns
        id = 0;
    }
    if (clock) {
        clockRun.store(false);
        SDL_WaitThread(clock, nullptr);
        clock = nullptr;
    }
    // Buffers still held by the caller stay alive but can do nothing more.
    for (Buffer* b : buffers) {
        b->device = nullptr;
        b->playing = false;
    }
    if (primary) primary->device = nullptr;
    if (audioUp) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (mutex) SDL_DestroyMutex(mutex);
}

// False when the list of buffers cannot grow.
bool Device::Attach(Buffer* b) {
    Lock();
    bool attached = buffers.Push(b);
    Unlock();
    return attached;
}

void Device::Detach(Buffer* b) {
    Lock();
    if (b == primary) primary = nullptr;
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i] == b) {
            buffers.Erase(i);
            break;
        }
    }
    Unlock();
}

// The sum of the playing buffers times the output gain, clipped to 16 bits.
void Device::Mix(int16_t* out, int frames) {
    size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    // A block larger than the output opened with (and than the memory
    // left) plays as silence rather than allocating on the audio thread.
    if (accum.size() < samples && !accum.Resize(samples)) {
        std::memset(out, 0, samples * sizeof(int16_t));
        return;
    }
    std::memset(accum.data(), 0, samples * sizeof(int32_t));
    for (Buffer* b : buffers) b->MixInto(accum.data(), frames, channels, rate);
    for (int i = 0; i < frames; ++i) {
        int64_t gain = outputGain.current >> 16;
        if (outputGain.frames) outputGain.Advance(1);
        for (int c = 0; c < channels; ++c) {
            size_t k = static_cast<size_t>(i) * channels + c;
            int64_t v = gain == kOutputUnity ? accum[k] : (accum[k] * gain) >> 16;
            out[k] = static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        }
    }
}

void Device::MixAndTap(int16_t* out, int frames) {
    Lock();
    Mix(out, frames);
    Unlock();
    if (K_DSoundOutputTap tap = g_output.tap.load()) tap(out, frames, channels, g_output.tapContext.load());
}

void Device::Callback(void* user, Uint8* stream, int len) {
    Device* d = static_cast<Device*>(user);
    d->MixAndTap(reinterpret_cast<int16_t*>(stream), len / (2 * d->channels));
}

// The silent output: one mixer block per block time, on the
// performance counter's clock.
int Device::ClockLoop(void* user) {
    Device* d = static_cast<Device*>(user);
    int16_t block[kBlockFrames * kSilentChannels];
    const uint64_t frequency = SDL_GetPerformanceFrequency();
    const uint64_t period = frequency * kBlockFrames / static_cast<uint64_t>(d->rate);
    uint64_t next = SDL_GetPerformanceCounter();
    while (d->clockRun.load()) {
        if (!d->clockPaused.load()) d->MixAndTap(block, kBlockFrames);
        next += period;
        uint64_t now = SDL_GetPerformanceCounter();
        if (now < next) SDL_Delay(static_cast<Uint32>((next - now) * 1000 / frequency));
        else if (now - next > 8 * period) next = now;  // far behind (a stopped process): do not race to catch up
    }
    return 0;
}

K_HRESULT Device::OpenSilent() {
    rate = kSilentRate;
    channels = kSilentChannels;
    if (!accum.Resize(static_cast<size_t>(kBlockFrames) * channels)) return K_DSERR_OUTOFMEMORY;
    clockRun.store(true);
    clock = SDL_CreateThread(&Device::ClockLoop, "krlib silent audio", this);
    if (!clock) {
        clockRun.store(false);
        return K_DSERR_NODRIVER;
    }
    return K_DS_OK;
}

K_HRESULT Device::Initialize(const K_GUID* device) {
    if (ready) return K_DSERR_ALREADYINITIALIZED;
    K_HRESULT hr = device && K_IsEqualGUID(*device, K_DSDEVID_SilentOutput) ? OpenSilent() : OpenSdl(device);
    if (K_SUCCEEDED(hr)) ready = true;
    return hr;
}

K_HRESULT Device::OpenSdl(const K_GUID* device) {
    if (!audioUp) {
        if (!AudioUp()) return K_DSERR_NODRIVER;
        audioUp = true;
    }
    const char* name = nullptr;
    if (device && device->data1 == kDeviceGuidTag) {
        uint32_t index;
        std::memcpy(&index, device->data4, 4);
        if (static_cast<int>(index) >= SDL_GetNumAudioDevices(0)) return K_DSERR_NODRIVER;
        name = SDL_GetAudioDeviceName(static_cast<int>(index), 0);
    } else if (device) {
        return K_DSERR_NODRIVER;
    }
    // The hardware's preferred rate and channel count where SDL knows them.
    SDL_AudioSpec preferred{};
    char* defaultName = nullptr;
    bool known = name ? false : SDL_GetDefaultAudioInfo(&defaultName, &preferred, 0) == 0;
    SDL_free(defaultName);
    if (name) {
        for (int i = 0; i < SDL_GetNumAudioDevices(0); ++i) {
            const char* n = SDL_GetAudioDeviceName(i, 0);
            if (n && std::strcmp(n, name) == 0 && SDL_GetAudioDeviceSpec(i, 0, &preferred) == 0) known = true;
        }
    }
    SDL_AudioSpec want{};
    want.freq = known && preferred.freq > 0 ? preferred.freq : 44100;
    want.channels = static_cast<Uint8>(known && preferred.channels == 1 ? 1 : 2);
    want.format = AUDIO_S16SYS;
    want.samples = kBlockFrames;
    want.callback = &Device::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    SDL_AudioDeviceID opened = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (opened == 0) return K_DSERR_NODRIVER;
    rate = have.freq;
    channels = have.channels;
    if (!accum.Resize(static_cast<size_t>(have.samples ? have.samples : kBlockFrames) *
                      static_cast<size_t>(channels))) {
        SDL_CloseAudioDevice(opened);
        return K_DSERR_OUTOFMEMORY;
    }
    id = opened;
    SDL_PauseAudioDevice(id, 0);
    return K_DS_OK;
}

K_HRESULT Device::SetCooperativeLevel(void* window, uint32_t newLevel) {
    (void)window;  // focus is global here
    if (!ready) return K_DSERR_UNINITIALIZED;
    if (newLevel < K_DSSCL_NORMAL || newLevel > K_DSSCL_WRITEPRIMARY) return K_DSERR_INVALIDPARAM;
    level = newLevel;
    return K_DS_OK;
}

K_HRESULT Device::GetCaps(K_DSCAPS* caps) {
    if (!caps || caps->size != sizeof(K_DSCAPS)) return K_DSERR_INVALIDPARAM;
    if (!ready) return K_DSERR_UNINITIALIZED;
    std::memset(reinterpret_cast<uint8_t*>(caps) + 4, 0, sizeof(K_DSCAPS) - 4);
    // Our mixer takes mono and stereo, 8- and 16-bit secondary buffers at any
    // rate from the minimum up; what reaches the hardware is the device's
    // rate and channel count.
    caps->flags = K_DSCAPS_PRIMARYMONO | K_DSCAPS_PRIMARY8BIT | K_DSCAPS_PRIMARY16BIT | K_DSCAPS_CONTINUOUSRATE |
                  K_DSCAPS_EMULDRIVER | K_DSCAPS_SECONDARYMONO | K_DSCAPS_SECONDARYSTEREO | K_DSCAPS_SECONDARY8BIT |
                  K_DSCAPS_SECONDARY16BIT;
    if (channels >= 2) caps->flags |= K_DSCAPS_PRIMARYSTEREO;
    caps->minSecondarySampleRate = K_DSBFREQUENCY_MIN;
    caps->maxSecondarySampleRate = static_cast<uint32_t>(rate);
    caps->primaryBuffers = 1;
    caps->playCpuOverheadSwBuffers = 0;
    return K_DS_OK;
}

K_HRESULT Device::CreateSoundBuffer(const K_DSBUFFERDESC* desc, K_IDirectSoundBuffer** out, K_IUnknown* outer) {
    if (!out) return K_DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return static_cast<K_HRESULT>(0x80040110u);  // no aggregation
    constexpr uint32_t kShortDesc = offsetof(K_DSBUFFERDESC, algorithm3d);
    if (!desc || (desc->size != sizeof(K_DSBUFFERDESC) && desc->size != kShortDesc)) return K_DSERR_INVALIDPARAM;
    if (!ready) return K_DSERR_UNINITIALIZED;
    if (level == 0) return K_DSERR_PRIOLEVELNEEDED;

    if (desc->flags & K_DSBCAPS_PRIMARYBUFFER) {
        if (desc->bufferBytes != 0 || desc->format != nullptr) return K_DSERR_INVALIDPARAM;
        if (primary) {
            primary->AddRef();
            *out = primary;
            return K_DS_OK;
        }
        Buffer* b = new (std::nothrow) Buffer();
        if (!b) return K_DSERR_OUTOFMEMORY;
        b->device = this;
        b->isPrimary = true;
        b->flags = desc->flags;
        // DirectSound's default primary format until SetFormat.
        b->format = {K_WAVE_FORMAT_PCM, 2, 22050, 44100, 2, 8, 0};
        b->frequency = 22050;
        b->size = kPrimaryBytes;
        primary = b;
        *out = b;
        return K_DS_OK;
    }

    if (!ValidPcm(desc->format)) return K_DSERR_BADFORMAT;
    if (desc->bufferBytes < K_DSBSIZE_MIN || desc->bufferBytes > K_DSBSIZE_MAX) return K_DSERR_INVALIDPARAM;
    Buffer* b = new (std::nothrow) Buffer();
    if (!b) return K_DSERR_OUTOFMEMORY;
    b->samples = new (std::nothrow) Samples();
    if (b->samples) b->samples->bytes = static_cast<uint8_t*>(std::calloc(desc->bufferBytes, 1));
    if (!b->samples || !b->samples->bytes) {
        delete b->samples;
        delete b;
        return K_DSERR_OUTOFMEMORY;
    }
    b->data = b->samples->bytes;
    // 8-bit silence is the middle value.
    if (desc->format->bitsPerSample == 8) std::memset(b->data, 0x80, desc->bufferBytes);
    b->device = this;
    b->flags = desc->flags;
    b->format = *desc->format;
    b->format.extraSize = 0;
    b->size = desc->bufferBytes;
    b->frequency = desc->format->samplesPerSec;
    b->UpdateGains();
    if (!Attach(b)) {
        b->device = nullptr;
        b->Release();
        return K_DSERR_OUTOFMEMORY;
    }
    *out = b;
    return K_DS_OK;
}

K_HRESULT Device::DuplicateSoundBuffer(K_IDirectSoundBuffer* original, K_IDirectSoundBuffer** out) {
    if (!out) return K_DSERR_INVALIDPARAM;
    *out = nullptr;
    Buffer* o = static_cast<Buffer*>(original);
    if (!o || o->isPrimary || o->device != this) return K_DSERR_INVALIDPARAM;
    Buffer* b = new (std::nothrow) Buffer();
    if (!b) return K_DSERR_OUTOFMEMORY;
    o->samples->references.fetch_add(1);
    b->samples = o->samples;
    b->data = o->data;
    b->device = this;
    b->flags = o->flags;
    b->format = o->format;
    b->size = o->size;
    Lock();
    b->frequency = o->frequency;
    b->volume = o->volume;
    b->pan = o->pan;
    b->loopStart = o->loopStart;
    b->loopEnd = o->loopEnd;
    b->UpdateGains();
    Unlock();
    if (!Attach(b)) {
        b->device = nullptr;
        b->Release();
        return K_DSERR_OUTOFMEMORY;
    }
    *out = b;
    return K_DS_OK;
}

K_HRESULT MakeDirectSound(const K_GUID& iid, void** object) {
    Device* d = new (std::nothrow) Device();
    if (!d) return K_E_OUTOFMEMORY;
    d->mutex = SDL_CreateMutex();
    if (!d->mutex) {
        delete d;
        return K_E_OUTOFMEMORY;
    }
    K_HRESULT hr = d->QueryInterface(iid, object);
    d->Release();
    return hr;
}

K_HRESULT EnumerateExport(K_LPDSENUMCALLBACKA callback, void* context) {
    return K_DirectSoundEnumerateA(callback, context);
}

const K_BuiltinExport kExports[] = {
    {"DirectSoundEnumerateA", reinterpret_cast<K_PROC>(&EnumerateExport)},
};
const K_BuiltinModule kModule = {"DSOUND.DLL", kExports, 1};

}  // namespace

K_HRESULT K_DirectSoundEnumerateA(K_LPDSENUMCALLBACKA callback, void* context) {
    if (!callback) return K_DSERR_INVALIDPARAM;
    if (!AudioUp()) return K_DS_OK;  // no driver: nothing to list
    const char* driver = SDL_GetCurrentAudioDriver();
    const char* module = driver ? driver : "";
    int count = SDL_GetNumAudioDevices(0);
    if (count > 0 && callback(nullptr, "Primary Sound Driver", "", context)) {
        for (int i = 0; i < count; ++i) {
            K_GUID guid = {kDeviceGuidTag, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0}};
            uint32_t index = static_cast<uint32_t>(i);
            std::memcpy(guid.data4, &index, 4);
            K_Buffer<char> name;
            if (!callback(&guid, K_ConvertText(K_CP_UTF8, 932, SDL_GetAudioDeviceName(i, 0), -1, &name), module,
                          context))
                break;
        }
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return K_DS_OK;
}

namespace {
bool g_SoundPrepared = false;
}

void K_PrepareSoundOutput() {
    if (!g_SoundPrepared) g_SoundPrepared = AudioUp();
}

void K_EndSoundPreparation() {
    if (g_SoundPrepared) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_SoundPrepared = false;
}

void K_RegisterDSoundObjects() {
    K_RegisterClass(K_CLSID_DirectSound, &MakeDirectSound);
    K_RegisterBuiltinModule(&kModule);
}

void K_DSoundSetOutputTap(K_DSoundOutputTap tap, void* context) {
    g_output.tapContext.store(context);
    g_output.tap.store(tap);
}

K_HRESULT K_DSoundPauseOutput(K_IDirectSound* ds, int pause) {
    Device* d = static_cast<Device*>(ds);
    if (!d || !d->ready) return K_DSERR_UNINITIALIZED;
    if (d->id) SDL_PauseAudioDevice(d->id, pause ? 1 : 0);
    d->clockPaused.store(pause != 0);
    return K_DS_OK;
}

K_HRESULT K_DSoundSetLoopRegion(K_IDirectSoundBuffer* buffer, uint32_t startByte, uint32_t endByte) {
    Buffer* b = static_cast<Buffer*>(buffer);
    if (!b || b->isPrimary || !b->device || b->format.blockAlign == 0) return K_DSERR_INVALIDCALL;
    uint32_t start = startByte / b->format.blockAlign, end = endByte / b->format.blockAlign;
    if (end > b->Frames() || (end != 0 && end <= start)) return K_DSERR_INVALIDPARAM;
    b->device->Lock();
    b->loopStart = end ? start : 0;
    b->loopEnd = end;
    b->device->Unlock();
    return K_DS_OK;
}

int K_DSoundMixForTest(K_IDirectSound* ds, int16_t* out, int frames) {
    Device* d = static_cast<Device*>(ds);
    if (!d || !d->ready || !out || frames < 0) return -1;
    d->Lock();
    d->Mix(out, frames);
    d->Unlock();
    return d->channels;
}
