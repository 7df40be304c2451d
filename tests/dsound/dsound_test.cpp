// The DirectSound stand-in on SDL's dummy audio driver: object set-up,
// capabilities, buffers, our mixer and the device enumeration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/dsound/dsound.h"
#include "platform/kernel/kernel.h"
#include "tests/support/test_support.h"

namespace {

// Before SDL starts anywhere in this process.
const int kDummyDriver = setenv("SDL_AUDIODRIVER", "dummy", 1);

// Runs the sound object and its buffers against SDL's dummy driver and checks return codes, buffer
// memory and mixed samples. Open makes the object ready and records its capabilities and channel
// count, Secondary and Fill16 create and load buffers, and Mix pulls frames out of the mixer by
// hand. Open has to come before these helpers, since they use ds and Mix sizes its output by
// channels. Tests that compare exact samples pause the device output first, so that the driver's
// callback does not use up frames between calls to Mix. TearDown releases what the fixture still
// holds.
class DSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)kDummyDriver;
        K_CoInitialize(nullptr);
        K_RegisterDSoundObjects();
    }
    void TearDown() override {
        K_DSoundSetOutputTap(nullptr, nullptr);
        for (K_IDirectSoundBuffer* b : buffers) b->Release();
        // Null when Open or the creation failed, or when a test has already released the object
        // and cleared the pointer.
        if (ds) ds->Release();
        K_CoUninitialize();
    }
    // A ready object at priority level.
    void Open() {
        ASSERT_EQ(
            K_CoCreateInstance(K_CLSID_DirectSound, nullptr, 7, K_IID_IDirectSound, reinterpret_cast<void**>(&ds)),
            K_S_OK);
        ASSERT_EQ(ds->Initialize(nullptr), K_DS_OK);
        ASSERT_EQ(ds->SetCooperativeLevel(nullptr, K_DSSCL_PRIORITY), K_DS_OK);
        // The caller states the record's size before the call; GetCaps refuses a wrong one, as
        // CallsOutOfOrderAreRefused checks with 95.
        caps.size = sizeof caps;
        ASSERT_EQ(ds->GetCaps(&caps), K_DS_OK);
        channels = (caps.flags & K_DSCAPS_PRIMARYSTEREO) ? 2 : 1;
    }
    // Derives the dependent fields so that they agree: 2 channels of 16 bits at 44100 give 2 * 16
    // / 8 = 4 bytes a frame and 176400 bytes a second. It checks nothing, so tests can also build
    // formats that must be refused.
    K_WAVEFORMATEX Pcm(int ch, int bits, uint32_t rate) {
        uint16_t align = static_cast<uint16_t>(ch * bits / 8);
        return {
            K_WAVE_FORMAT_PCM, static_cast<uint16_t>(ch), rate, rate * align, align, static_cast<uint16_t>(bits), 0};
    }
    // The new buffer goes into the list that TearDown releases, so callers must not release it
    // without removing it there. A failed creation is recorded but does not stop the test, and
    // null comes back.
    K_IDirectSoundBuffer* Secondary(K_WAVEFORMATEX fmt, uint32_t bytes, uint32_t flags = 0) {
        K_DSBUFFERDESC d{};
        d.size = sizeof d;
        d.flags = flags;
        d.bufferBytes = bytes;
        // This points at the by-value parameter, which lives only until the function returns.
        d.format = &fmt;
        K_IDirectSoundBuffer* b = nullptr;
        EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), K_DS_OK);
        if (b) buffers.push_back(b);
        return b;
    }
    void Fill16(K_IDirectSoundBuffer* b, const std::vector<int16_t>& samples) {
        void *p1, *p2;
        uint32_t n1, n2;
        ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, K_DSBLOCK_ENTIREBUFFER), K_DS_OK);
        // The samples must fill the buffer exactly. A mismatch returns here, before the copy could
        // read past the vector or leave part of the buffer unset; it ends this helper, not the
        // calling test.
        ASSERT_EQ(n1, samples.size() * 2);
        std::memcpy(p1, samples.data(), n1);
        ASSERT_EQ(b->Unlock(p1, n1, p2, n2), K_DS_OK);
    }
    // Mixes the next frames and moves the playing buffers on, so successive calls continue where
    // the last one stopped. Samples are interleaved: frame i on the first channel is at i *
    // channels.
    std::vector<int16_t> Mix(int frames) {
        std::vector<int16_t> out(static_cast<size_t>(frames * channels));
        EXPECT_EQ(K_DSoundMixForTest(ds, out.data(), frames), channels);
        return out;
    }

    K_IDirectSound* ds = nullptr;
    K_DSCAPS caps{};
    int channels = 0;
    // Holds one reference for each buffer listed. A test that releases such a buffer itself has to
    // erase it from here first.
    std::vector<K_IDirectSoundBuffer*> buffers;
};

TEST_F(DSoundTest, CallsOutOfOrderAreRefused) {
    ASSERT_EQ(K_CoCreateInstance(K_CLSID_DirectSound, nullptr, 7, K_IID_IDirectSound, reinterpret_cast<void**>(&ds)),
              K_S_OK);
    K_DSCAPS c{};
    c.size = sizeof c;
    EXPECT_EQ(ds->GetCaps(&c), K_DSERR_UNINITIALIZED);
    EXPECT_EQ(ds->SetCooperativeLevel(nullptr, K_DSSCL_PRIORITY), K_DSERR_UNINITIALIZED);
    ASSERT_EQ(ds->Initialize(nullptr), K_DS_OK);
    EXPECT_EQ(ds->Initialize(nullptr), K_DSERR_ALREADYINITIALIZED);
    K_DSBUFFERDESC d{};
    d.size = sizeof d;
    d.flags = K_DSBCAPS_PRIMARYBUFFER;
    K_IDirectSoundBuffer* b = nullptr;
    // No cooperative level is in force yet: the earlier SetCooperativeLevel was refused because it
    // came before Initialize.
    EXPECT_EQ(ds->CreateSoundBuffer(&d, &b, nullptr), K_DSERR_PRIOLEVELNEEDED);
    c.size = 95;
    EXPECT_EQ(ds->GetCaps(&c), K_DSERR_INVALIDPARAM);
    K_GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    K_IDirectSound* other = nullptr;
    // A second object is needed because the first is already initialized and would answer with
    // that error instead of looking at the GUID.
    ASSERT_EQ(K_CoCreateInstance(K_CLSID_DirectSound, nullptr, 7, K_IID_IDirectSound, reinterpret_cast<void**>(&other)),
              K_S_OK);
    EXPECT_EQ(other->Initialize(&unknown), K_DSERR_NODRIVER);
    other->Release();
}

TEST_F(DSoundTest, CapabilitiesComeFromTheDevice) {
    Open();
    static_assert(sizeof(K_DSCAPS) == 96, "capability record");
    EXPECT_GT(caps.maxSecondarySampleRate, 0u);
    EXPECT_LE(caps.minSecondarySampleRate, caps.maxSecondarySampleRate);
    uint32_t all = K_DSCAPS_SECONDARYMONO | K_DSCAPS_SECONDARYSTEREO | K_DSCAPS_SECONDARY8BIT |
                   K_DSCAPS_SECONDARY16BIT | K_DSCAPS_PRIMARYMONO | K_DSCAPS_PRIMARY16BIT;
    // Stereo output is left out of the required flags, since a mono device is accepted too; Open
    // turns that flag into the channel count.
    EXPECT_EQ(caps.flags & all, all);
    // The mixer output runs at the reported rate: one second of a 1-frame
    // step ramp at that rate comes out sample for sample.
    K_IDirectSoundBuffer* b = Secondary(Pcm(1, 16, caps.maxSecondarySampleRate), 64);
    ASSERT_NE(b, nullptr);
    std::vector<int16_t> ramp(32);
    for (int i = 0; i < 32; ++i) ramp[i] = static_cast<int16_t>(100 * (i + 1));
    // 32 samples of 2 bytes are the 64 bytes of the buffer. With the buffer's rate equal to the
    // mixer's, no values between samples are computed, so the output can be compared exactly.
    Fill16(b, ramp);
    ASSERT_EQ(K_DSoundPauseOutput(ds, 1), K_DS_OK);
    ASSERT_EQ(b->Play(0, 0, 0), K_DS_OK);
    std::vector<int16_t> out = Mix(40);
    for (int i = 0; i < 32; ++i)
        for (int c = 0; c < channels; ++c) EXPECT_EQ(out[i * channels + c], ramp[i]) << i;
    // A buffer played once stops at its end and leaves silence.
    for (int i = 32; i < 40; ++i) EXPECT_EQ(out[i * channels], 0) << i;
    // Starts at a value that is not expected, so a GetStatus that succeeds without writing is
    // noticed.
    uint32_t status = 99;
    EXPECT_EQ(b->GetStatus(&status), K_DS_OK);
    EXPECT_EQ(status, 0u);
}

TEST_F(DSoundTest, PrimaryBufferFormat) {
    Open();
    K_DSBUFFERDESC d{};
    d.size = sizeof d;
    d.flags = K_DSBCAPS_PRIMARYBUFFER;
    K_IDirectSoundBuffer* primary = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &primary, nullptr), K_DS_OK);
    buffers.push_back(primary);
    struct Case {
        K_WAVEFORMATEX format;
        K_HRESULT expected;
    } cases[] = {
        {Pcm(2, 16, 44100), K_DS_OK},
        {Pcm(1, 8, 22050), K_DS_OK},
        {Pcm(3, 16, 44100), K_DSERR_BADFORMAT},
        {Pcm(2, 12, 44100), K_DSERR_BADFORMAT},
        {Pcm(2, 16, 50), K_DSERR_BADFORMAT},
        {{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 2, 16, 0}, K_DSERR_BADFORMAT},  // block align
        {{3, 2, 44100, 176400, 4, 16, 0}, K_DSERR_BADFORMAT},                  // not PCM
    };
    // The order of the cases matters: the second is the last one accepted, and the five refused
    // after it must leave the format alone. That is why 22050 Hz and 8 bits are read back below.
    for (const Case& c : cases) EXPECT_EQ(primary->SetFormat(&c.format), c.expected) << c.format.channels;
    K_WAVEFORMATEX got{};
    ASSERT_EQ(primary->GetFormat(&got, sizeof got, nullptr), K_DS_OK);
    EXPECT_EQ(got.samplesPerSec, 22050u);
    EXPECT_EQ(got.bitsPerSample, 8);
    EXPECT_EQ(primary->Stop(), K_DS_OK);
    void *p1, *p2;
    uint32_t n1, n2;
    EXPECT_EQ(primary->Lock(0, 4, &p1, &n1, &p2, &n2, 0), K_DSERR_PRIOLEVELNEEDED);
    // Below priority level the format cannot be changed.
    ASSERT_EQ(ds->SetCooperativeLevel(nullptr, K_DSSCL_NORMAL), K_DS_OK);
    K_WAVEFORMATEX f = Pcm(2, 16, 44100);
    EXPECT_EQ(primary->SetFormat(&f), K_DSERR_PRIOLEVELNEEDED);
}

TEST_F(DSoundTest, LockGivesTwoPartsWhenTheRangeWraps) {
    Open();
    K_IDirectSoundBuffer* b = Secondary(Pcm(2, 16, 44100), 400, K_DSBCAPS_STATIC | K_DSBCAPS_GLOBALFOCUS);
    ASSERT_NE(b, nullptr);
    void *p1, *p2, *base;
    uint32_t n1, n2;
    ASSERT_EQ(b->Lock(0, 0, &base, &n1, &p2, &n2, K_DSBLOCK_ENTIREBUFFER), K_DS_OK);
    EXPECT_EQ(n1, 400u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0u);
    // 200 bytes from offset 300 of 400: the first part takes the 100 bytes up to the end, the
    // second the remaining 100 from the start.
    ASSERT_EQ(b->Lock(300, 200, &p1, &n1, &p2, &n2, 0), K_DS_OK);
    EXPECT_EQ(p1, static_cast<uint8_t*>(base) + 300);
    EXPECT_EQ(n1, 100u);
    EXPECT_EQ(p2, base);
    EXPECT_EQ(n2, 100u);
    EXPECT_EQ(b->Unlock(p1, n1, p2, n2), K_DS_OK);
    EXPECT_EQ(b->Lock(0, 401, &p1, &n1, &p2, &n2, 0), K_DSERR_INVALIDPARAM);
    // An offset equal to the buffer's size is already out of range; the last valid one here is
    // 399.
    EXPECT_EQ(b->Lock(400, 4, &p1, &n1, &p2, &n2, 0), K_DSERR_INVALIDPARAM);
    // A fresh 16-bit buffer is silent, a fresh 8-bit one holds the middle value.
    EXPECT_EQ(static_cast<uint8_t*>(base)[123], 0);
    K_IDirectSoundBuffer* b8 = Secondary(Pcm(1, 8, 8000), 16);
    ASSERT_EQ(b8->Lock(0, 16, &p1, &n1, &p2, &n2, 0), K_DS_OK);
    EXPECT_EQ(static_cast<uint8_t*>(p1)[15], 0x80);
}

TEST_F(DSoundTest, LoopingBufferWrapsAndMixes) {
    Open();
    ASSERT_EQ(K_DSoundPauseOutput(ds, 1), K_DS_OK);
    uint32_t rate = caps.maxSecondarySampleRate;
    // Stereo 16-bit loop of 10 frames and an 8-bit mono loop of 4 frames.
    K_IDirectSoundBuffer* a = Secondary(Pcm(2, 16, rate), 40);
    std::vector<int16_t> s(20);
    for (int i = 0; i < 10; ++i) {
        // Frames differ from each other and the two sides have opposite signs, so a slipped frame
        // or swapped channels changes the result.
        s[2 * i] = static_cast<int16_t>(1000 + i);
        s[2 * i + 1] = static_cast<int16_t>(-1000 - i);
    }
    Fill16(a, s);
    K_IDirectSoundBuffer* b = Secondary(Pcm(1, 8, rate), 4);
    void *p1, *p2;
    uint32_t n1, n2;
    ASSERT_EQ(b->Lock(0, 4, &p1, &n1, &p2, &n2, 0), K_DS_OK);
    const uint8_t bytes[4] = {129, 130, 127, 128};  // +256, +512, -256, 0
    std::memcpy(p1, bytes, 4);
    ASSERT_EQ(a->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    ASSERT_EQ(b->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    uint32_t status = 0;
    ASSERT_EQ(a->GetStatus(&status), K_DS_OK);
    EXPECT_EQ(status, K_DSBSTATUS_PLAYING | K_DSBSTATUS_LOOPING);
    std::vector<int16_t> out = Mix(25);
    const int eight[4] = {256, 512, -256, 0};
    // The loops of 10 and 4 frames wrap independently. At i = 12 the left side is 1000 + 2 + 256 =
    // 1258 and the right -1000 - 2 + 256 = -746; a mono device gets their mean, 256.
    for (int i = 0; i < 25; ++i) {
        int left = 1000 + i % 10 + eight[i % 4];
        int right = -1000 - i % 10 + eight[i % 4];
        if (channels == 2) {
            EXPECT_EQ(out[2 * i], left) << i;
            EXPECT_EQ(out[2 * i + 1], right) << i;
        } else {
            EXPECT_EQ(out[i], (left + right) / 2) << i;
        }
    }
    uint32_t play = 0, write = 0;
    ASSERT_EQ(a->GetCurrentPosition(&play, &write), K_DS_OK);
    // 25 frames through a loop of 10 leave the position at frame 5, and positions are counted in
    // bytes, 4 to a stereo 16-bit frame.
    EXPECT_EQ(play, 5u * 4);
    // Stopped and silenced buffers add nothing.
    ASSERT_EQ(a->Stop(), K_DS_OK);
    ASSERT_EQ(b->Stop(), K_DS_OK);
    for (int16_t v : Mix(8)) EXPECT_EQ(v, 0);
}

TEST_F(DSoundTest, VolumePanAndFrequency) {
    Open();
    ASSERT_EQ(K_DSoundPauseOutput(ds, 1), K_DS_OK);
    uint32_t rate = caps.maxSecondarySampleRate;
    K_IDirectSoundBuffer* b =
        Secondary(Pcm(1, 16, rate), 8, K_DSBCAPS_CTRLVOLUME | K_DSBCAPS_CTRLPAN | K_DSBCAPS_CTRLFREQUENCY);
    Fill16(b, {10000, 10000, 10000, 10000});
    EXPECT_EQ(b->SetVolume(1), K_DSERR_INVALIDPARAM);
    // Set before playing: at once.
    ASSERT_EQ(b->SetVolume(-600), K_DS_OK);  // -6 dB: about half
    ASSERT_EQ(b->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    std::vector<int16_t> out = Mix(2);
    // Volume is in hundredths of a decibel: -600 gives 10 to the power -6/20, or 0.5012, and 10000
    // becomes 5012.
    EXPECT_NEAR(out[0], 5012, 2);
    // Set while playing: eased over the ramp, in small steps, then held.
    const int rampFrames = static_cast<int>(rate) * K_DSOUND_RAMP_MS / 1000;
    ASSERT_EQ(b->SetVolume(K_DSBVOLUME_MIN), K_DS_OK);
    out = Mix(rampFrames + 4);
    int previous = 5012;
    for (int i = 0; i < rampFrames; ++i) {
        int v = out[i * channels];
        EXPECT_LE(v, previous) << i;
        // An even ramp falls by about 5012 / rampFrames a frame; the 2 on top leaves room for
        // rounding.
        EXPECT_LE(previous - v, 5012 / rampFrames + 2) << "a jump at " << i;
        previous = v;
    }
    EXPECT_EQ(out[(rampFrames + 3) * channels], 0);
    ASSERT_EQ(b->Stop(), K_DS_OK);
    // Set while the buffer is stopped, so full volume holds from the first frame of the next play
    // and the pan check can expect exactly 10000.
    ASSERT_EQ(b->SetVolume(0), K_DS_OK);
    if (channels == 2) {
        ASSERT_EQ(b->SetPan(K_DSBPAN_RIGHT), K_DS_OK);
        ASSERT_EQ(b->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
        out = Mix(1);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 10000);
    }
    // Half the rate: every frame is heard twice (linear steps between equal samples).
    ASSERT_EQ(b->SetPan(0), K_DS_OK);
    ASSERT_EQ(b->SetFrequency(rate / 2), K_DS_OK);
    uint32_t f = 0;
    ASSERT_EQ(b->GetFrequency(&f), K_DS_OK);
    EXPECT_EQ(f, rate / 2);
    // A ramp at half the device rate: linear steps halfway between samples.
    K_IDirectSoundBuffer* ramp = Secondary(Pcm(1, 16, rate), 8, K_DSBCAPS_CTRLFREQUENCY);
    Fill16(ramp, {0, 1000, 2000, 3000});
    ASSERT_EQ(b->Stop(), K_DS_OK);
    ASSERT_EQ(ramp->SetFrequency(rate / 2), K_DS_OK);
    ASSERT_EQ(ramp->Play(0, 0, 0), K_DS_OK);
    out = Mix(7);
    // At half rate each output frame moves half a source frame: 0, 500, 1000 and so on. Seven
    // frames end exactly on the last sample, 3000, so nothing past the buffer's end is compared.
    for (int i = 0; i < 7; ++i) EXPECT_NEAR(out[i * channels], 500 * i, 1) << i;
    K_IDirectSoundBuffer* plain = Secondary(Pcm(1, 16, rate), 8);
    // This buffer was created without the volume flag, so the call itself is refused although the
    // value is in range.
    EXPECT_EQ(plain->SetVolume(-100), K_DSERR_INVALIDCALL);
}

// A duplicate plays the original's samples (written after the duplicate was
// made, and after the original is gone) with its own position; the primary
// buffer's volume scales the sum, above full scale too, clipping at 16 bits.
TEST_F(DSoundTest, DuplicatesShareSamplesAndThePrimaryVolumeIsTheOutputGain) {
    Open();
    ASSERT_EQ(K_DSoundPauseOutput(ds, 1), K_DS_OK);
    uint32_t rate = caps.maxSecondarySampleRate;
    K_IDirectSoundBuffer* original = Secondary(Pcm(1, 16, rate), 8, K_DSBCAPS_CTRLVOLUME);
    K_IDirectSoundBuffer* copy = nullptr;
    ASSERT_EQ(ds->DuplicateSoundBuffer(original, &copy), K_DS_OK);
    Fill16(original, {1000, 2000, 3000, 4000});
    ASSERT_EQ(original->SetVolume(K_DSBVOLUME_MIN), K_DS_OK);  // the copy keeps its own volume
    // Byte 4 is frame 2 of the mono 16-bit samples, so the copy starts with 3000 and wraps to 1000
    // after 4000.
    ASSERT_EQ(copy->SetCurrentPosition(4), K_DS_OK);
    ASSERT_EQ(original->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    ASSERT_EQ(copy->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    // The original was the first buffer listed. It is taken off before its release so that
    // TearDown does not release it again.
    buffers.erase(buffers.begin());
    original->Release();  // the samples stay with the copy
    std::vector<int16_t> out = Mix(4);
    const int expected[4] = {3000, 4000, 1000, 2000};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i * channels], expected[i]) << i;

    K_DSBUFFERDESC d{};
    d.size = sizeof d;
    d.flags = K_DSBCAPS_PRIMARYBUFFER;
    K_IDirectSoundBuffer* primary = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&d, &primary, nullptr), K_DS_OK);
    EXPECT_EQ(primary->SetVolume(K_DSBVOLUME_PRIMARY_MAX + 1), K_DSERR_INVALIDPARAM);
    ASSERT_EQ(primary->SetVolume(600), K_DS_OK);  // +6 dB: 1.995 times
    const int ramp = static_cast<int>(rate) * K_DSOUND_RAMP_MS / 1000;
    out = Mix(ramp + 4);
    // The four frames mixed before brought the copy back to frame 2, so frame i here again carries
    // expected[i % 4]. Only frames after the volume ramp are compared, for instance 4000 * 1.9953
    // = 7981.
    for (int i = ramp; i < ramp + 4; ++i) EXPECT_NEAR(out[i * channels], expected[i % 4] * 1.9953, 3) << i;
    // 20000 more: 23000 and 24000 times 1.995 clip, 21000 and 22000 too.
    K_IDirectSoundBuffer* loud = Secondary(Pcm(1, 16, rate), 8);
    Fill16(loud, {20000, 20000, 20000, 20000});
    ASSERT_EQ(loud->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    for (int16_t v : Mix(4)) EXPECT_EQ(v, 32767);
    // These two were created without Secondary and never listed, so the test releases them itself.
    copy->Release();
    primary->Release();
}

// A loop region: the first pass runs to its end, then the region repeats;
// a play past the region runs to the buffer's end first; played once, the
// region does not matter.
TEST_F(DSoundTest, LoopRegion) {
    Open();
    ASSERT_EQ(K_DSoundPauseOutput(ds, 1), K_DS_OK);
    K_IDirectSoundBuffer* b = Secondary(Pcm(1, 16, caps.maxSecondarySampleRate), 12);
    Fill16(b, {100, 200, 300, 400, 500, 600});
    // The first region ends before it starts; the next one ends at byte 14 of a 12-byte buffer.
    EXPECT_EQ(K_DSoundSetLoopRegion(b, 8, 4), K_DSERR_INVALIDPARAM);
    EXPECT_EQ(K_DSoundSetLoopRegion(b, 0, 14), K_DSERR_INVALIDPARAM);
    // The end is exclusive: bytes 4 to 10 are frames 2, 3 and 4, heard as 300, 400, 500.
    ASSERT_EQ(K_DSoundSetLoopRegion(b, 4, 10), K_DS_OK);  // frames 2 to 4
    struct Case {
        uint32_t startByte;
        uint32_t flags;
        std::vector<int> heard;
    } cases[] = {
        {0, K_DSBPLAY_LOOPING, {100, 200, 300, 400, 500, 300, 400, 500, 300, 400}},
        {10, K_DSBPLAY_LOOPING, {600, 300, 400, 500, 300, 400, 500, 300, 400, 500}},
        {0, 0, {100, 200, 300, 400, 500, 600, 0, 0, 0, 0}},
    };
    for (const Case& k : cases) {
        // Each case leaves the position somewhere else, so it is set again before Play. The loop
        // region stays set through all the cases, including the one played once.
        ASSERT_EQ(b->SetCurrentPosition(k.startByte), K_DS_OK);
        ASSERT_EQ(b->Play(0, 0, k.flags), K_DS_OK);
        std::vector<int16_t> out = Mix(10);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i * channels], k.heard[i]) << k.startByte << " " << i;
        ASSERT_EQ(b->Stop(), K_DS_OK);
    }
}

// Shared by the audio callback, which appends, and the test, which searches; both take the lock
// first.
struct Captured {
    std::mutex lock;
    std::vector<int16_t> samples;
    int channels = 0;
};

void Capture(const int16_t* samples, int frames, int channels, void* context) {
    Captured* c = static_cast<Captured*>(context);
    std::lock_guard<std::mutex> guard(c->lock);
    c->channels = channels;
    // Stops growing once 200000 samples are held, so a long wait does not use unbounded memory.
    // The limit is checked before a block is added, so the last block may pass it.
    if (c->samples.size() < 200000) c->samples.insert(c->samples.end(), samples, samples + frames * channels);
}

// The real road: the SDL callback of the dummy driver runs our mixer.
TEST_F(DSoundTest, LoopingSamplesReachTheDevice) {
    Open();
    Captured cap;
    // Installed before Play, so the tap is in place when the loop's first samples are mixed.
    K_DSoundSetOutputTap(&Capture, &cap);
    K_IDirectSoundBuffer* b = Secondary(Pcm(1, 16, caps.maxSecondarySampleRate), 14);
    const std::vector<int16_t> loop = {11, 22, 33, 44, 55, 66, 77};
    Fill16(b, loop);
    ASSERT_EQ(b->Play(0, 0, K_DSBPLAY_LOOPING), K_DS_OK);
    bool found = false;
    // Polls for up to 200 * 10 ms, about two seconds, and stops as soon as the loop is found. The
    // sleep comes before the lock is taken, so the callback can add samples meanwhile.
    for (int wait = 0; wait < 200 && !found; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(cap.lock);
        const std::vector<int16_t>& s = cap.samples;
        // The count is 0 until the callback has run once; a step of 0 would keep the search from
        // advancing.
        int ch = cap.channels ? cap.channels : 1;
        // Three whole loops in a row, in order, on the first channel.
        for (size_t i = 0; !found && i + 21 * ch <= s.size(); i += ch) {
            if (s[i] != 11) continue;
            bool ok = true;
            for (size_t k = 0; ok && k < 21; ++k) ok = s[i + k * ch] == loop[k % 7];
            found = ok;
        }
    }
    EXPECT_TRUE(found) << "the loop never reached the device";
}

// The first three lists run in parallel, one entry per device reported. guids skips entries
// reported without a GUID, so its indexes can lag behind: with only the first entry null, guids[0]
// belongs to descriptions[1].
struct Listed {
    std::vector<std::string> descriptions, modules;
    std::vector<bool> nullGuid;
    std::vector<K_GUID> guids;
    int stopAfter = 1000;
};

K_BOOL Collect(K_GUID* guid, const char* description, const char* module, void* context) {
    Listed* l = static_cast<Listed*>(context);
    l->descriptions.push_back(description);
    l->modules.push_back(module);
    l->nullGuid.push_back(guid == nullptr);
    if (guid) l->guids.push_back(*guid);
    // Returning 0 ends the enumeration. The entry is stored before the count is compared, so
    // stopAfter = 1 keeps exactly one.
    return static_cast<int>(l->descriptions.size()) < l->stopAfter ? 1 : 0;
}

TEST_F(DSoundTest, EnumerationThroughTheBuiltinModule) {
    K_HMODULE module = K_LoadLibraryA("dsound.dll");
    ASSERT_NE(module, nullptr);
    using Enumerate = K_HRESULT (*)(K_LPDSENUMCALLBACKA, void*);
    Enumerate enumerate = reinterpret_cast<Enumerate>(K_GetProcAddress(module, "DirectSoundEnumerateA"));
    ASSERT_NE(enumerate, nullptr);
    Listed all;
    ASSERT_EQ(enumerate(&Collect, &all), K_DS_OK);
    ASSERT_GE(all.descriptions.size(), 2u);
    EXPECT_EQ(all.descriptions[0], "Primary Sound Driver");
    EXPECT_TRUE(all.nullGuid[0]);
    EXPECT_FALSE(all.nullGuid[1]);
    EXPECT_EQ(all.modules[1], "dummy");
    Listed one;
    one.stopAfter = 1;
    // Ending the list early from the callback still counts as success.
    ASSERT_EQ(enumerate(&Collect, &one), K_DS_OK);
    EXPECT_EQ(one.descriptions.size(), 1u);
    K_FreeLibrary(module);
    // An enumerated device can be opened by its GUID.
    ASSERT_EQ(K_CoCreateInstance(K_CLSID_DirectSound, nullptr, 7, K_IID_IDirectSound, reinterpret_cast<void**>(&ds)),
              K_S_OK);
    EXPECT_EQ(ds->Initialize(&all.guids[0]), K_DS_OK);
}

TEST_F(DSoundTest, NoDriverFailsInitialize) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    ASSERT_EQ(K_CoCreateInstance(K_CLSID_DirectSound, nullptr, 7, K_IID_IDirectSound, reinterpret_cast<void**>(&ds)),
              K_S_OK);
    K_HRESULT hr = ds->Initialize(nullptr);
    // The environment belongs to the whole process, so the dummy driver is put back before the
    // result is checked, for the tests that follow.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_EQ(hr, K_DSERR_NODRIVER);
}

TEST_F(DSoundTest, BuffersOutliveTheObjectHarmlessly) {
    Open();
    K_IDirectSoundBuffer* b = Secondary(Pcm(2, 16, 44100), 400);
    ASSERT_NE(b, nullptr);
    ds->Release();
    // Cleared so that TearDown does not release the object a second time. The buffer stays listed
    // and is released there, after its object; until then its calls must fail cleanly with an
    // error.
    ds = nullptr;
    EXPECT_EQ(b->Play(0, 0, K_DSBPLAY_LOOPING), K_DSERR_INVALIDCALL);
    EXPECT_EQ(b->Stop(), K_DSERR_INVALIDCALL);
}

}  // namespace
