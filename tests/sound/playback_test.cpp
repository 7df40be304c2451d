// The public sound calls, heard through SDL's disk audio driver: what the
// mixer writes is captured to a file and compared with what must come out.
// Fixtures are written here with libsndfile (WAV, FLAC, Ogg Vorbis).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "file/file.h"
#include "platform/com/com.h"
#include "platform/dsound/dsound.h"
#include "platform/user/user.h"
#include "sound/sound.h"
#include "tests/support/test_support.h"
#include "tools/krarc/kra_pack.h"
#include "window/window.h"

namespace {

using Samples = std::vector<int16_t>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;  // the disk driver's mixing rate

// Interleaved samples of a cosine (the first sample is the peak, so the
// start is easy to find in a capture).
Samples Tone(int rate, int channels, int frames, double hz, double amplitude) {
    Samples s(static_cast<size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[static_cast<size_t>(i) * channels + c] =
                static_cast<int16_t>(std::lround(amplitude * std::cos(2 * kPi * hz * i / rate)));
    return s;
}

void WriteSound(const std::string& path, int format, int rate, int channels, const Samples& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kFlac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kOgg = SF_FORMAT_OGG | SF_FORMAT_VORBIS;

// Index of the first frame whose left sample is louder than threshold, -1.
int FirstLoud(const Samples& s, int threshold = 300) {
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        if (std::abs(s[i]) > threshold) return static_cast<int>(i / 2);
    return -1;
}

// Peak of one channel over frames [from, from + count).
int Peak(const Samples& s, int channel, int from, int count) {
    int peak = 0;
    for (int i = from; i < from + count && static_cast<size_t>(2 * i + 1) < s.size(); ++i)
        peak = std::max(peak, std::abs(static_cast<int>(s[2 * i + channel])));
    return peak;
}

// Frequency of one channel from its sign changes over count frames.
double Frequency(const Samples& s, int channel, int from, int count) {
    int changes = 0;
    for (int i = from + 1; i < from + count; ++i)
        if ((s[2 * i + channel] >= 0) != (s[2 * (i - 1) + channel] >= 0)) ++changes;
    return changes / 2.0 * kRate / count;
}

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogFolder(scratch.path().c_str());
        OpenLogFile();
        std::memset(&g_WindowHooks, 0, sizeof g_WindowHooks);
        K_CoInitialize(nullptr);
        K_RegisterDSoundObjects();
        setenv("KRLIB_PROCESSOR_COUNT", "4", 1);
        LogSystemInformation();
        blocks = MemGetStats().blockCount;
    }
    void TearDown() override {
        if (g_Sound.ds) EndSound();
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        unsetenv("KRLIB_PROCESSOR_COUNT");
        K_CoUninitialize();
        EXPECT_EQ(MemGetStats().blockCount, blocks) << "blocks left behind";
        SetLogFolder("");
    }
    // Starts sound on the disk driver, which writes what the mixer makes.
    void StartListening() {
        capture = scratch.path() + "/out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        ASSERT_EQ(StartSound(), 0);
        ASSERT_EQ(g_Sound.mixRate, kRate);
        ASSERT_EQ(g_Sound.mixChannels, 2);
        // The driver's first blocks come late: let the master volume's
        // ramp at start-up pass before anything is heard.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Starts sound on the dummy driver (it plays in time, unheard).
    void StartQuiet() {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        ASSERT_EQ(StartSound(), 0);
    }
    // Waits until the driver has written ms more milliseconds of audio (it
    // may fall behind the clock on a busy machine).
    void WaitHeard(int ms) {
        namespace fs = std::filesystem;
        std::error_code ec;
        auto goal = fs::file_size(capture, ec) + static_cast<uintmax_t>(ms) * kRate / 1000 * 4;
        for (int i = 0; i < 2000 && fs::file_size(capture, ec) < goal; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ends sound and gives what was written, stereo frames.
    Samples Heard() {
        EndSound();
        std::string bytes = krtest::ReadFileBytes(capture);
        Samples s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }
    std::string Path(const char* name) { return scratch.path() + "/" + name; }
    bool LogHas(const std::string& text) {
        for (const std::string& line : krtest::LogLinesWithoutTime(scratch.path()))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Waits until the sound stops (at most limitMs); true when it did.
    static bool WaitEnd(int h, int limitMs) {
        for (int i = 0; i < limitMs / 5 && IsSoundPlaying(h) == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return IsSoundPlaying(h) == 0;
    }

    krtest::ScratchDir scratch;
    std::string capture;
    int blocks = 0;
};

// Every format comes out as the same cosine at its own frequency and level,
// converted to the mixing rate and both channels; PLAY_WAIT returns at the end.
TEST_F(PlaybackTest, ToneComesOutAtItsFrequencyAndLevel) {
    struct Case {
        const char* name;
        int format, rate, channels;
        int tolerance;    // per sample, against the expected cosine
        int lengthSlack;  // ms the decoded length may exceed 250 (MP3 pads its frames)
    } cases[] = {
        {"tone.wav", kWav, kRate, 1, 3, 0},
        {"tone.flac", kFlac, 22050, 2, 250, 0},  // linear resampling of 22.05 kHz
        {"tone.ogg", kOgg, 48000, 1, 900, 0},    // lossy, then resampled
        {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, kRate, 1, 2000, 60},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        WriteSound(Path(k.name), k.format, k.rate, k.channels, Tone(k.rate, k.channels, k.rate / 4, 441, 12000));
        StartListening();
        int h = LoadSound(Path(k.name).c_str());
        ASSERT_NE(h, -1);
        EXPECT_GE(GetSoundLength(h), 250);
        EXPECT_LE(GetSoundLength(h), 250 + k.lengthSlack);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_WAIT), 0);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(took.count(), 200);
        EXPECT_LT(took.count(), 3000);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        Samples heard = Heard();
        int first = FirstLoud(heard, 6000);
        ASSERT_GE(first, 0);
        Samples expected = Tone(kRate, 1, kRate / 4, 441, 12000);
        int worst = 0;
        for (int i = 100; i < kRate / 4 - 100; ++i)
            for (int c = 0; c < 2; ++c) worst = std::max(worst, std::abs(heard[2 * (first + i) + c] - expected[i]));
        EXPECT_LE(worst, k.tolerance);
        EXPECT_NEAR(Frequency(heard, 0, first, kRate / 5), 441, 10);
        // Silence after the end.
        EXPECT_LE(Peak(heard, 0, first + kRate / 4 + 50, 2000), 30);
    }
}

// Volume, pan and frequency set before playing shape the cosine.
TEST_F(PlaybackTest, VolumePanAndFrequency) {
    WriteSound(Path("tone.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 5, 441, 10000));
    struct Case {
        const char* name;
        int volume, pan, hz, master;
        double left, right, frequency;
    } cases[] = {
        {"full", 255, 0, 0, 255, 10000, 10000, 441},
        {"volume 128 is 12 dB down", 128, 0, 0, 255, 2520, 2520, 441},
        {"hard left, constant power", 255, -255, 0, 255, 14142, 0, 441},
        {"right of centre", 255, 128, 0, 255, 5398, 13072, 441},
        {"half the rate: an octave down", 255, 0, 22050, 255, 10000, 10000, 220.5},
        {"master 128", 255, 0, 0, 128, 2520, 2520, 441},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        StartListening();
        int h = LoadSound(Path("tone.wav").c_str());
        ASSERT_NE(h, -1);
        ASSERT_EQ(SetSoundVolume(h, k.volume), 0);
        ASSERT_EQ(SetSoundPan(h, k.pan), 0);
        ASSERT_EQ(SetSoundFrequency(h, k.hz), 0);
        ASSERT_EQ(SetMasterVolume(k.master), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the master's ramp
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_WAIT), 0);
        Samples heard = Heard();
        int first = -1;
        for (size_t i = 0; i < heard.size() && first < 0; ++i)
            if (std::abs(heard[i]) > 1000) first = static_cast<int>(i / 2);
        ASSERT_GE(first, 0);
        EXPECT_NEAR(Peak(heard, 0, first, kRate / 10), k.left, k.left * 0.01 + 3);
        EXPECT_NEAR(Peak(heard, 1, first, kRate / 10), k.right, k.right * 0.01 + 3);
        int louder = k.left >= k.right ? 0 : 1;
        EXPECT_NEAR(Frequency(heard, louder, first, kRate / 10), k.frequency, k.frequency * 0.03);
    }
}

// Two voices started in the same mixer block add up sample for sample, and
// a sum beyond 16 bits saturates instead of wrapping round.
TEST_F(PlaybackTest, VoicesMixAndSaturate) {
    WriteSound(Path("low.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 9000));
    WriteSound(Path("high.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 1323, 9000));
    WriteSound(Path("loud.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 30000));
    StartListening();
    int low = LoadSound(Path("low.wav").c_str());
    int high = LoadSound(Path("high.wav").c_str());
    int loud = LoadSound(Path("loud.wav").c_str());
    ASSERT_TRUE(low != -1 && high != -1 && loud != -1);
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 1), K_DS_OK);
    ASSERT_EQ(PlaySound(low, KRLIB_PLAY_ONCE), 0);
    ASSERT_EQ(PlaySound(high, KRLIB_PLAY_ONCE), 0);
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 0), K_DS_OK);
    while (IsSoundPlaying(low) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 1), K_DS_OK);
    int copy = DuplicateSound(loud);
    ASSERT_NE(copy, -1);
    ASSERT_EQ(PlaySound(loud, KRLIB_PLAY_ONCE), 0);
    ASSERT_EQ(PlaySound(copy, KRLIB_PLAY_ONCE), 0);
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 0), K_DS_OK);
    while (IsSoundPlaying(copy) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Samples heard = Heard();

    int first = FirstLoud(heard, 6000);
    ASSERT_GE(first, 0);
    Samples a = Tone(kRate, 1, kRate / 10, 441, 9000), b = Tone(kRate, 1, kRate / 10, 1323, 9000);
    int worst = 0;
    for (int i = 0; i < kRate / 10; ++i) worst = std::max(worst, std::abs(heard[2 * (first + i)] - (a[i] + b[i])));
    EXPECT_LE(worst, 4);
    // The two loud copies: clipped at the 16-bit limits, never wrapped (a
    // wrapped sum jumps from one end of the range to the other).
    int clipped = 0, jumps = 0;
    for (size_t i = static_cast<size_t>(2 * (first + kRate / 10)); i < heard.size(); ++i) {
        if (heard[i] == 32767 || heard[i] == -32768) ++clipped;
        if (i >= 2 && std::abs(heard[i]) > 20000 && std::abs(heard[i - 2]) > 20000 &&
            (heard[i] > 0) != (heard[i - 2] > 0))
            ++jumps;
    }
    EXPECT_GT(clipped, 1000);
    EXPECT_EQ(jumps, 0);
}

// A sound loaded whole loops with no seam: the cosine stays continuous over
// several passes. With loop points, a sound loaded whole and a streamed one
// play the intro, then repeat the loop, sample for sample.
TEST_F(PlaybackTest, LoopsHaveNoSeam) {
    const int loopFrames = kRate / 10;  // 4410 frames: a whole number of 441 Hz periods
    WriteSound(Path("loop.wav"), kWav, kRate, 1, Tone(kRate, 1, loopFrames, 441, 10000));
    // 300 ms at 300 Hz as the intro, then 200 ms at 441 Hz looped.
    Samples music = Tone(kRate, 1, kRate * 3 / 10, 300, 8000);
    Samples body = Tone(kRate, 1, kRate / 5, 441, 10000);
    music.insert(music.end(), body.begin(), body.end());
    WriteSound(Path("music.wav"), kWav, kRate, 1, music);

    StartListening();
    int loop = LoadSound(Path("loop.wav").c_str());
    ASSERT_NE(loop, -1);
    ASSERT_EQ(PlaySound(loop, KRLIB_PLAY_LOOP), 0);
    WaitHeard(400);
    EXPECT_EQ(IsSoundPlaying(loop), 1);
    ASSERT_EQ(StopSound(loop), 0);
    EXPECT_EQ(IsSoundPlaying(loop), 0);
    Samples heard = Heard();
    int first = FirstLoud(heard, 6000);
    ASSERT_GE(first, 0);
    ASSERT_GE(heard.size(), static_cast<size_t>(2 * (first + 3 * loopFrames)));
    Samples expected = Tone(kRate, 1, loopFrames, 441, 10000);
    int worst = 0;
    for (int i = 0; i < 3 * loopFrames; ++i)
        worst = std::max(worst, std::abs(heard[2 * (first + i)] - expected[i % loopFrames]));
    EXPECT_LE(worst, 3);

    for (int streamed = 0; streamed < 2; ++streamed) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        StartListening();
        int h = streamed ? LoadSoundStreamed(Path("music.wav").c_str()) : LoadSound(Path("music.wav").c_str());
        ASSERT_NE(h, -1);
        EXPECT_EQ(GetSoundLength(h), 500);
        ASSERT_EQ(SetLoopPoints(h, 300, 0), 0);
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_LOOP), 0);
        WaitHeard(1700);  // past the first second's ring
        int position = GetSoundPosition(h);
        EXPECT_GE(position, 300);
        EXPECT_LT(position, 500);
        heard = Heard();
        first = FirstLoud(heard, 6000);
        ASSERT_GE(first, 0);
        const int intro = kRate * 3 / 10, total = static_cast<int>(music.size());
        ASSERT_GE(heard.size(), static_cast<size_t>(2 * (first + kRate * 3 / 2)));
        worst = 0;
        for (int i = 0; i < kRate * 3 / 2; ++i) {
            int k = i < total ? i : intro + (i - total) % (total - intro);
            worst = std::max(worst, std::abs(heard[2 * (first + i)] - music[k]));
        }
        EXPECT_LE(worst, 3);
    }
}

// A streamed file gives exactly what the same file gives loaded whole,
// through a resampling conversion and several refills.
TEST_F(PlaybackTest, StreamedEqualsWhole) {
    Samples music = Tone(48000, 2, 48000 * 3 / 2, 523.25, 9000);
    for (size_t i = 1; i < music.size(); i += 2) music[i] = static_cast<int16_t>(music[i] / 2 + (i % 97) * 20);
    WriteSound(Path("music.ogg"), kOgg, 48000, 2, music);
    Samples runs[2];
    for (int streamed = 0; streamed < 2; ++streamed) {
        StartListening();
        int h = streamed ? LoadSoundStreamed(Path("music.ogg").c_str()) : LoadSound(Path("music.ogg").c_str());
        ASSERT_NE(h, -1);
        EXPECT_EQ(GetSoundLength(h), 1500);
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_WAIT), 0);
        Samples heard = Heard();
        int first = FirstLoud(heard, 2000);
        ASSERT_GE(first, 0);
        ASSERT_GE(heard.size(), static_cast<size_t>(2 * (first + kRate * 3 / 2)));
        runs[streamed].assign(heard.begin() + 2 * first, heard.begin() + 2 * (first + kRate * 3 / 2));
    }
    ASSERT_EQ(runs[0].size(), runs[1].size());
    size_t differing = 0;
    for (size_t i = 0; i < runs[0].size(); ++i) differing += runs[0][i] != runs[1][i];
    EXPECT_EQ(differing, 0u);
}

// Many voices at once add up: a hundred copies of one quiet cosine, started
// in the same mixer block, are heard as one a hundred times as loud.
TEST_F(PlaybackTest, AHundredVoices) {
    WriteSound(Path("quiet.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 200));
    StartListening();
    int original = LoadSound(Path("quiet.wav").c_str());
    ASSERT_NE(original, -1);
    std::vector<int> voices = {original};
    while (voices.size() < 100) voices.push_back(DuplicateSound(original));
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 1), K_DS_OK);
    for (int v : voices) ASSERT_EQ(PlaySound(v, KRLIB_PLAY_ONCE), 0);
    int playing = 0;
    for (int v : voices) playing += IsSoundPlaying(v);
    EXPECT_EQ(playing, 100);
    ASSERT_EQ(DeleteSound(original), 0);  // the copies keep the samples
    ASSERT_EQ(K_DSoundPauseOutput(g_Sound.ds, 0), K_DS_OK);
    EXPECT_TRUE(WaitEnd(voices[1], 2000));
    Samples heard = Heard();
    int first = FirstLoud(heard, 15000);
    ASSERT_GE(first, 0);
    EXPECT_NEAR(Peak(heard, 0, first, kRate / 20), 20000, 300);
    EXPECT_NEAR(Peak(heard, 1, first, kRate / 20), 20000, 300);
}

// Positions, pause and resume, restart and the end, whole and streamed alike.
// The margins are wide: the machine may be busy.
TEST_F(PlaybackTest, PositionsPauseAndResume) {
    WriteSound(Path("two.flac"), kFlac, 22050, 1, Tone(22050, 1, 22050 * 2, 300, 8000));
    StartQuiet();
    for (int streamed = 0; streamed < 2; ++streamed) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        int h = streamed ? LoadSoundStreamed(Path("two.flac").c_str()) : LoadSound(Path("two.flac").c_str());
        ASSERT_NE(h, -1);
        EXPECT_EQ(GetSoundLength(h), 2000);
        EXPECT_EQ(GetSoundPosition(h), 0);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_ONCE), 0);
        EXPECT_EQ(IsSoundPlaying(h), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ASSERT_EQ(PauseSound(h), 0);
        EXPECT_EQ(IsSoundPlaying(h), 0);
        int paused = GetSoundPosition(h);
        EXPECT_GE(paused, 100);
        EXPECT_LE(paused, 1500);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(GetSoundPosition(h), paused) << "a paused sound stays where it is";
        ASSERT_EQ(ResumeSound(h), 0);
        EXPECT_EQ(IsSoundPlaying(h), 1);
        // Playing a playing sound starts it again.
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_ONCE), 0);
        EXPECT_LT(GetSoundPosition(h), paused);
        ASSERT_EQ(SetSoundPosition(h, 1800), 0);
        EXPECT_GE(GetSoundPosition(h), 1800);
        EXPECT_EQ(IsSoundPlaying(h), 1);
        EXPECT_EQ(SetSoundPosition(h, 2000), -1);
        EXPECT_EQ(SetSoundPosition(h, -1), -1);
        EXPECT_TRUE(WaitEnd(h, 3000)) << "the end stops the sound";
        ASSERT_EQ(ResumeSound(h), 0);  // not paused: nothing happens
        EXPECT_EQ(IsSoundPlaying(h), 0);
        // A loop goes on past the end, from the start.
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_LOOP), 0);
        ASSERT_EQ(SetSoundPosition(h, 1900), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(IsSoundPlaying(h), 1);
        EXPECT_LT(GetSoundPosition(h), 1900);
        ASSERT_EQ(StopSound(h), 0);
        EXPECT_EQ(IsSoundPlaying(h), 0);
    }
    EXPECT_EQ(DeleteAllSounds(), 0);
}

// Calls on bad handles or with bad arguments fail with their line.
TEST_F(PlaybackTest, BadHandlesAndArguments) {
    WriteSound(Path("tone.wav"), kWav, kRate, 1, Tone(kRate, 1, 1000, 441, 1000));
    EXPECT_EQ(LoadSound(Path("tone.wav").c_str()), -1) << "before start-up";
    EXPECT_TRUE(LogHas("サウンドの初期化が済んでいません in LoadSound"));
    EXPECT_EQ(DeleteAllSounds(), -1);
    EXPECT_TRUE(LogHas("サウンドの初期化が済んでいません in DeleteAllSounds"));
    StartQuiet();
    int h = LoadSound(Path("tone.wav").c_str());
    int stream = LoadSoundStreamed(Path("tone.wav").c_str());
    ASSERT_TRUE(h != -1 && stream != -1);
    int gone = LoadSound(Path("tone.wav").c_str());
    ASSERT_EQ(DeleteSound(gone), 0);
    struct Case {
        const char* line;
        int result;
    } cases[] = {
        {"サウンドハンドル値が異常です in PlaySound", PlaySound(gone, KRLIB_PLAY_ONCE)},
        {"サウンドハンドル値が異常です in DeleteSound", DeleteSound(gone)},
        {"サウンドハンドル値が異常です in StopSound", StopSound(-1)},
        {"サウンドハンドル値が異常です in IsSoundPlaying", IsSoundPlaying(0)},
        {"サウンドハンドル値が異常です in SetSoundVolume", SetSoundVolume(h | 0x00100000, 10)},
        {"再生の種類 7 は使えません in PlaySound", PlaySound(h, 7)},
        {"音量 256 は 0 から 255 の外です in SetSoundVolume", SetSoundVolume(h, 256)},
        {"音量 -1 は 0 から 255 の外です in SetMasterVolume", SetMasterVolume(-1)},
        {"パン -256 は -255 から 255 の外です in SetSoundPan", SetSoundPan(h, -256)},
        {"周波数 50 Hz は使えません in SetSoundFrequency", SetSoundFrequency(h, 50)},
        {"周波数 -1 Hz は使えません in SetSoundFrequency", SetSoundFrequency(h, -1)},
        {"ループ位置 30 - 0 ミリ秒が正しくありません in SetLoopPoints", SetLoopPoints(h, 30, 0)},
        {"ループ位置 10 - 5 ミリ秒が正しくありません in SetLoopPoints", SetLoopPoints(stream, 10, 5)},
        {"ループ位置 0 - 900 ミリ秒が正しくありません in SetLoopPoints", SetLoopPoints(stream, 0, 900)},
        {"ストリーム再生のサウンドは複製できません in DuplicateSound", DuplicateSound(stream)},
        {"サウンドファイルのパスがありません in LoadSound", LoadSound(nullptr)},
        {"サウンドのデータがありません in LoadSoundFromMemory", LoadSoundFromMemory(nullptr, 10)},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.result, -1) << k.line;
        EXPECT_TRUE(LogHas(k.line)) << k.line;
    }
    // A refused setting changes nothing.
    ASSERT_EQ(SetSoundFrequency(h, 22050), 0);
    EXPECT_EQ(SetSoundFrequency(h, 1), -1);
    uint32_t hz = 0;
    static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, h))->buffer->GetFrequency(&hz);
    EXPECT_EQ(hz, 22050u);
}

// Files that are no sound, cut short or damaged fail with a line, from a
// path and from memory, and leave no block behind.
TEST_F(PlaybackTest, BadFilesFailCleanly) {
    WriteSound(Path("good.flac"), kFlac, kRate, 2, Tone(kRate, 2, kRate / 2, 441, 8000));
    WriteSound(Path("good.ogg"), kOgg, kRate, 2, Tone(kRate, 2, kRate / 2, 441, 8000));
    WriteSound(Path("good.wav"), kWav, kRate, 2, Tone(kRate, 2, kRate / 2, 441, 8000));
    std::string flac = krtest::ReadFileBytes(Path("good.flac"));
    std::string ogg = krtest::ReadFileBytes(Path("good.ogg"));
    std::string wav = krtest::ReadFileBytes(Path("good.wav"));
    WriteSound(Path("none.wav"), kWav, kRate, 2, Samples());
    WriteSound(Path("slow.wav"), kWav, 2, 1, Samples(4000, 1000));  // 2 Hz: 88 million frames at 44.1 kHz
    std::string noise(3000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"text.wav", "this is not a sound file at all, only some text", "音声ファイルではないか、読めない形式です"},
        {"noise.ogg", noise, "音声ファイルではないか、読めない形式です"},
        {"header.wav", wav.substr(0, 30), "音声ファイルではないか、読めない形式です"},
        {"cut.flac", flac.substr(0, flac.size() / 2), "データが壊れています"},
        {"cut.ogg", ogg.substr(0, ogg.size() / 2), "音声ファイルではないか、読めない形式です"},
        {"cut.wav", wav.substr(0, wav.size() / 2), "データが途中で終わっています"},
        {"empty.wav", krtest::ReadFileBytes(Path("none.wav")), "音が入っていません"},
        {"header only.wav", wav.substr(0, 44), "データが途中で終わっています"},
        {"2 Hz.wav", krtest::ReadFileBytes(Path("slow.wav")), "サンプリングレートが扱える範囲の外です"},
    };
    StartQuiet();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        krtest::WriteFileBytes(Path(k.name), k.bytes);
        int blocks = MemGetStats().blockCount;
        EXPECT_EQ(LoadSound(Path(k.name).c_str()), -1);
        EXPECT_TRUE(LogHas(std::string("サウンドファイル ") + Path(k.name) + " が読み込めませんでした : " + k.reason))
            << krtest::ReadLogUtf8(scratch.path());
        EXPECT_EQ(LoadSoundFromMemory(k.bytes.data(), static_cast<int>(k.bytes.size())), -1);
        EXPECT_EQ(MemGetStats().blockCount, blocks);
    }
    EXPECT_EQ(LoadSound(Path("missing.wav").c_str()), -1);
    EXPECT_TRUE(LogHas("missing.wav が読み込めませんでした : ファイルが開けません"));
    EXPECT_EQ(LoadSoundStreamed(Path("text.wav").c_str()), -1);
    // The good files load from memory too.
    for (const std::string* bytes : {&flac, &ogg, &wav}) {
        int h = LoadSoundFromMemory(bytes->data(), static_cast<int>(bytes->size()));
        EXPECT_NE(h, -1);
        EXPECT_EQ(GetSoundLength(h), 500);
    }
}

// A stream whose file is cut short while it plays stops with a line in
// the log; another sound plays on.
TEST_F(PlaybackTest, DamagedStreamStopsAloneWithALine) {
    WriteSound(Path("long.flac"), kFlac, kRate, 2, Tone(kRate, 2, kRate * 3, 441, 8000));
    WriteSound(Path("loop.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 8000));
    StartQuiet();
    int stream = LoadSoundStreamed(Path("long.flac").c_str());
    int loop = LoadSound(Path("loop.wav").c_str());
    ASSERT_TRUE(stream != -1 && loop != -1);
    ASSERT_EQ(PlaySound(loop, KRLIB_PLAY_LOOP), 0);
    ASSERT_EQ(PlaySound(stream, KRLIB_PLAY_ONCE), 0);
    std::string bytes = krtest::ReadFileBytes(Path("long.flac"));
    ASSERT_EQ(truncate(Path("long.flac").c_str(), static_cast<off_t>(bytes.size() * 2 / 5)), 0);
    EXPECT_TRUE(WaitEnd(stream, 2500));
    EXPECT_TRUE(
        LogHas("ストリーム再生中のサウンドの読み込みに失敗したので停止しました : データが途中で終わっています"));
    EXPECT_EQ(IsSoundPlaying(loop), 1);
    // Played again it plays from the start, or fails with its line if the
    // decoder cannot go back; either way it can be deleted.
    if (PlaySound(stream, KRLIB_PLAY_ONCE) != 0) {
        EXPECT_TRUE(LogHas("サウンドの再生に失敗しました in PlaySound"));
    }
    EXPECT_EQ(DeleteSound(stream), 0);
}

// A streamed sound holds the same memory whatever its length: its decoder
// state and a ring of one second.
TEST_F(PlaybackTest, StreamMemoryDoesNotGrowWithLength) {
    WriteSound(Path("short.wav"), kWav, kRate, 2, Tone(kRate, 2, kRate, 441, 8000));
    WriteSound(Path("long.wav"), kWav, kRate, 2, Tone(kRate, 2, kRate * 30, 441, 8000));
    StartQuiet();
    int sizes[2], ring[2];
    const char* names[2] = {"short.wav", "long.wav"};
    for (int i = 0; i < 2; ++i) {
        int before = MemGetStats().totalSize;
        int h = LoadSoundStreamed(Path(names[i]).c_str());
        ASSERT_NE(h, -1);
        ASSERT_EQ(PlaySound(h, KRLIB_PLAY_ONCE), 0);
        sizes[i] = MemGetStats().totalSize - before;
        K_DSBCAPS caps{};
        caps.size = sizeof caps;
        static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, h))->buffer->GetCaps(&caps);
        ring[i] = static_cast<int>(caps.bufferBytes);
    }
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(ring[0], ring[1]);
    EXPECT_EQ(ring[0], kRate * 4);
}

// Every byte comes through the stream table: a table that serves a name of
// its own from a real file is enough to load and stream it.
StreamFunctions g_defaultTable;
std::string g_realPath;
int g_bytesRead = 0;
StreamValue RenamingOpen(const char* path, int cache, int block, int async) {
    if (std::strcmp(path, "virtual:tone") == 0) path = g_realPath.c_str();
    return g_defaultTable.open(path, cache, block, async);
}
int CountingRead(void* buffer, unsigned size, int count, StreamValue s) {
    int got = g_defaultTable.read(buffer, size, count, s);
    g_bytesRead += got * static_cast<int>(size);
    return got;
}

TEST_F(PlaybackTest, ReadsThroughTheStreamTable) {
    WriteSound(Path("tone.ogg"), kOgg, kRate, 2, Tone(kRate, 2, kRate, 441, 8000));
    g_realPath = Path("tone.ogg");
    g_defaultTable = GetStreamFunctions();
    StreamFunctions table = g_defaultTable;
    table.open = &RenamingOpen;
    table.read = &CountingRead;
    SetStreamFunctions(&table);
    StartQuiet();
    g_bytesRead = 0;
    int whole = LoadSound("virtual:tone");
    int streamed = LoadSoundStreamed("virtual:tone");
    SetStreamFunctions(nullptr);
    EXPECT_NE(whole, -1);
    EXPECT_NE(streamed, -1);
    EXPECT_GE(g_bytesRead, static_cast<int>(krtest::ReadFileBytes(g_realPath).size()));
    EXPECT_EQ(GetSoundLength(whole), 1000);
}

// Paths come in the caller's encoding: UTF-8 after SetTextEncoding, CP932
// by default; both name the same file on the disk.
TEST_F(PlaybackTest, PathsInTheCallersEncoding) {
    const std::string name = "効果音.wav";
    WriteSound(Path(name.c_str()), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 8000));
    StartQuiet();
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_UTF8), 0);
    int utf8 = LoadSound(name.c_str());
    int streamed = LoadSoundStreamed(name.c_str());
    ASSERT_EQ(SetTextEncoding(KRLIB_TEXT_CP932), 0);
    int cp932 = LoadSound(krtest::Utf8ToCp932(name).c_str());
    EXPECT_NE(utf8, -1);
    EXPECT_NE(streamed, -1);
    EXPECT_NE(cp932, -1);
}

// Without an audio device every call works and sounds play in time:
// PLAY_WAIT returns after the sound's length, IsSoundPlaying turns 0, a
// stream is refilled to its end.
TEST_F(PlaybackTest, NoDeviceStillPlaysInTime) {
    WriteSound(Path("tone.ogg"), kOgg, kRate, 2, Tone(kRate, 2, kRate * 3 / 10, 441, 8000));
    WriteSound(Path("long.flac"), kFlac, kRate, 2, Tone(kRate, 2, kRate * 3 / 2, 441, 8000));
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    ASSERT_EQ(StartSound(), 0);
    EXPECT_TRUE(LogHas("音の出力装置が無いので、音を出さずに再生を続けます"));
    int h = LoadSound(Path("tone.ogg").c_str());
    int stream = LoadSoundStreamed(Path("long.flac").c_str());
    ASSERT_TRUE(h != -1 && stream != -1);
    ASSERT_EQ(PlaySound(stream, KRLIB_PLAY_ONCE), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(PlaySound(h, KRLIB_PLAY_WAIT), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 250);
    EXPECT_LT(took.count(), 3000);
    EXPECT_EQ(IsSoundPlaying(h), 0);
    EXPECT_EQ(IsSoundPlaying(stream), 1);
    EXPECT_GE(GetSoundPosition(stream), 250);
    EXPECT_TRUE(WaitEnd(stream, 5000));
    EXPECT_EQ(SetSoundVolume(h, 100), 0);
    EXPECT_EQ(SetSoundPan(h, -100), 0);
    EXPECT_EQ(SetMasterVolume(128), 0);
}

// Sounds load from a KRA archive as from a folder: data.kra stands for the
// folder data, its files LZ-packed, whole and streamed alike.
TEST_F(PlaybackTest, SoundsLoadFromAnArchive) {
    namespace fs = std::filesystem;
    fs::create_directories(Path("source"));
    WriteSound(Path("source/hit.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 5, 441, 8000));
    WriteSound(Path("source/music.flac"), kFlac, kRate, 2, Tone(kRate, 2, kRate * 2, 441, 8000));
    krarc::PackToFile(Path("source"), Path("data.kra"), krarc::PackOptions{});
    StartQuiet();
    int hit = LoadSound("data\\hit.wav");
    int music = LoadSoundStreamed("data/music.flac");
    ASSERT_NE(hit, -1) << krtest::ReadLogUtf8(scratch.path());
    ASSERT_NE(music, -1);
    EXPECT_EQ(GetSoundLength(hit), 200);
    EXPECT_EQ(GetSoundLength(music), 2000);
    ASSERT_EQ(PlaySound(music, KRLIB_PLAY_ONCE), 0);
    ASSERT_EQ(SetSoundPosition(music, 1500), 0);  // a seek inside the archived file
    EXPECT_TRUE(WaitEnd(music, 3000));
    EXPECT_FALSE(LogHas("ストリーム再生中のサウンドの読み込みに失敗"));
    EXPECT_EQ(LoadSound("data\\missing.wav"), -1);
    EndSound();
    ReleaseUnusedArchives();  // as EndLibrary does: the archive goes once no sound reads it
}

// PLAY_WAIT keeps the window's messages flowing while it waits.
TEST_F(PlaybackTest, PlayWaitProcessesMessages) {
    WriteSound(Path("tone.wav"), kWav, kRate, 1, Tone(kRate, 1, kRate / 10, 441, 8000));
    setenv("KRLIB_INSTANCE_SCOPE", ("sound-wait-" + std::to_string(getpid())).c_str(), 1);
    g_Window.windowed = 1;
    g_SystemInfo.systemCode = 0x109;
    ASSERT_EQ(CreateMainWindow(), 0);
    StartQuiet();
    int h = LoadSound(Path("tone.wav").c_str());
    ASSERT_NE(h, -1);
    constexpr uint32_t kMarker = K_WM_USER + 79;
    ASSERT_TRUE(K_PostMessageA(g_Window.hwnd, kMarker, 0, 0));
    ASSERT_EQ(PlaySound(h, KRLIB_PLAY_WAIT), 0);
    K_MSG msg{};
    EXPECT_FALSE(K_PeekMessageA(&msg, g_Window.hwnd, kMarker, kMarker, K_PM_REMOVE)) << "the message was left waiting";
    EndSound();
    DestroyMainWindow();
}

}  // namespace
