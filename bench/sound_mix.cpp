// Mixing 64 looping voices, each with its own volume and pan, for 10 s of
// audio: KrLib's mixer against SDL2_mixer on the same road (SDL's disk
// driver writing to /dev/null as fast as it can, 44100 Hz stereo, 256-frame
// blocks). The time is the CPU time of the audio thread from the first mixed
// block to the one that completes the 10 s. Then the latency from PlaySound
// to the block that holds the sound's first sample, on the dummy driver
// (which plays in real time).
#include <SDL.h>
#include <SDL_mixer.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/core.h"
#include "krlib/KrLib.h"
#include "platform/com/com.h"
#include "platform/dsound/dsound.h"
#include "sound/sound.h"

namespace {

constexpr int kRate = 44100;
constexpr int kVoices = 64;
constexpr int kAudioSeconds = 10;
constexpr int kBlockFrames = 256;

// One second of a stereo chord, the sound every voice loops.
std::vector<int16_t> Chord() {
    // Interleaved left/right samples, so two per frame. One second at 44100 Hz is 88200 samples.
    std::vector<int16_t> pcm(2 * kRate);
    for (int i = 0; i < kRate; ++i) {
        double t = static_cast<double>(i) / kRate;
        // Three sines of amplitude 3000 stay within 9000 either way, so the casts to int16_t
        // cannot overflow. Frame 0 is exactly zero and frame 1 is already about 420, which matters
        // to LatencyTap: it looks for the first nonzero sample.
        double v =
            3000 * (std::sin(2 * M_PI * 261.6 * t) + std::sin(2 * M_PI * 329.6 * t) + std::sin(2 * M_PI * 392.0 * t));
        pcm[2 * i] = static_cast<int16_t>(v);
        pcm[2 * i + 1] = static_cast<int16_t>(-v);
    }
    return pcm;
}

// The chord as a WAV file image.
std::string ChordWav(const std::vector<int16_t>& pcm) {
    std::string b;
    // Appends the low n bytes of v, lowest byte first, as WAV fields are stored.
    auto put = [&b](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
    b += "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for WAVE, 24 for the fmt chunk and 8
    // for the data header make 36. For the chord that is 36 + 176400.
    put(36 + bytes, 4);
    b += "WAVEfmt ";
    put(16, 4);
    // From here: PCM, two channels, sample rate, bytes per second (rate times 4), 4 bytes per
    // frame, 16 bits per sample. These must agree with the layout Chord produces.
    put(1, 2);
    put(2, 2);
    put(kRate, 4);
    put(kRate * 4, 4);
    put(4, 2);
    put(16, 2);
    b += "data";
    put(bytes, 4);
    b.append(reinterpret_cast<const char*>(pcm.data()), bytes);
    return b;
}

// Volume (0..255) and pan (-255..255) of voice i.
int VoiceVolume(int i) { return 96 + (i * 37) % 160; }
// Steps of 71 modulo 511 scatter the voices over the whole range: voice 0 gets -255, voice 1 gets
// -184, and voice 8 wraps round to -198.
int VoicePan(int i) { return (i * 71) % 511 - 255; }

// Counts the calling thread's CPU time only, so both readings of a Meter must come from the audio
// thread itself. Time spent sleeping or in other threads does not enter.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Counts the frames the audio thread mixed and its CPU time over 10 s.
struct Meter {
    std::atomic<long> frames{0};
    std::atomic<bool> done{false};
    double start = 0, end = 0;
    // Called on the audio thread once per block. The clock starts inside the first call and stops
    // inside the call that reaches 441000 frames; with 256-frame blocks that is the 1723rd. Later
    // blocks return early, so end is not overwritten while the main thread is still reacting.
    void Block(int n) {
        if (done.load()) return;
        long before = frames.fetch_add(n);
        if (before == 0) start = ThreadCpuSeconds();
        if (before + n >= static_cast<long>(kRate) * kAudioSeconds) {
            end = ThreadCpuSeconds();
            // Stored after end is written: start and end are plain doubles, and a thread that sees
            // done as true may then read both.
            done.store(true);
        }
    }
    // Returns only once enough blocks have been counted, so the output must be running and the
    // callback set. The polling costs the measurement nothing, since the main thread's CPU time is
    // not counted.
    void Wait() const {
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
// Points at the Meter on the stack of the current iteration, so the callbacks that use it are
// removed before the iteration ends.
Meter* g_meter = nullptr;

// Must run before the audio device is opened, because SDL reads these variables then. The last
// argument 1 replaces values already in the environment.
void UseDisk() {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
}

// ---------------------------------------------------------------- KrLib
void KrTap(const int16_t*, int frames, int, void*) { g_meter->Block(frames); }

// COM and the DirectSound objects are set up before StartSound.
bool StartKrSound() {
    K_CoInitialize(nullptr);
    K_RegisterDSoundObjects();
    return StartSound() == 0;
}

// 64 voices of the chord, each with its volume and pan (and with resample,
// its own frequency a little off the file's, so that every voice is
// interpolated), looping.
std::vector<int> StartKrVoices(const std::string& wav, bool resample) {
    // Stays empty when the first load fails, which the caller notices by comparing the size with
    // kVoices.
    std::vector<int> voices;
    int first = LoadSoundFromMemory(wav.data(), static_cast<int>(wav.size()));
    if (first == -1) return voices;
    voices.push_back(first);
    while (static_cast<int>(voices.size()) < kVoices) voices.push_back(DuplicateSound(first));
    for (int i = 0; i < kVoices; ++i) {
        SetSoundVolume(voices[i], VoiceVolume(i));
        SetSoundPan(voices[i], VoicePan(i));
        // Runs from 42100 for voice 0 to 45943 for voice 63. No step lands on 44100 (voice 32 gets
        // 44052, voice 33 gets 44113), so no voice escapes resampling.
        if (resample) SetSoundFrequency(voices[i], kRate - 2000 + 61 * i);
    }
    return voices;
}

void BM_KrLibMix64Voices(benchmark::State& state) {
    const std::string wav = ChordWav(Chord());
    for (auto _ : state) {
        UseDisk();
        Meter meter;
        g_meter = &meter;
        if (!StartKrSound()) {
            state.SkipWithError("no sound");
            return;
        }
        std::vector<int> voices = StartKrVoices(wav, state.range(0) != 0);
        if (voices.size() != kVoices) {
            state.SkipWithError("voices not made");
            EndSound();
            return;
        }
        // The output is held while the voices start and the tap is set. The disk driver does not
        // wait for real time, so otherwise blocks could go by with only some of the 64 voices in
        // them.
        K_DSoundPauseOutput(g_Sound.ds, 1);
        for (int v : voices) PlaySound(v, KRLIB_PLAY_LOOP);
        K_DSoundSetOutputTap(&KrTap, nullptr);
        K_DSoundPauseOutput(g_Sound.ds, 0);
        meter.Wait();
        // Removed before meter goes out of scope, as KrTap writes through g_meter.
        K_DSoundSetOutputTap(nullptr, nullptr);
        EndSound();
        K_CoUninitialize();
        // Reports the audio thread's CPU time in place of elapsed time, which is why the benchmark
        // is registered with UseManualTime.
        state.SetIterationTime(meter.end - meter.start);
        state.counters["cpu_ms_per_audio_s"] = (meter.end - meter.start) * 1000 / kAudioSeconds;
    }
}

// ---------------------------------------------------------------- SDL2_mixer
void MixerPost(void*, Uint8*, int bytes) { g_meter->Block(bytes / 4); }

void BM_SDLMixerMix64Voices(benchmark::State& state) {
    std::vector<int16_t> pcm = Chord();
    for (auto _ : state) {
        UseDisk();
        Meter meter;
        g_meter = &meter;
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 || Mix_OpenAudio(kRate, AUDIO_S16SYS, 2, kBlockFrames) != 0) {
            state.SkipWithError("SDL_mixer cannot open audio");
            return;
        }
        // The chunk refers to pcm's memory without copying it, so pcm is declared outside the loop
        // and outlives every chunk.
        Mix_Chunk* chunk = Mix_QuickLoad_RAW(reinterpret_cast<Uint8*>(pcm.data()), static_cast<Uint32>(pcm.size() * 2));
        // SDL_mixer starts with 8 channels; without this, channels 8 to 63 would not exist.
        Mix_AllocateChannels(kVoices);
        Mix_Pause(-1);
        for (int i = 0; i < kVoices; ++i) {
            // The same loudness curve and constant-power pan as KrLib's.
            double gain = std::pow(VoiceVolume(i) / 255.0, 2.0);
            // Volume 96 gives a gain of about 0.142 and so 18 of MIX_MAX_VOLUME's 128.
            Mix_Volume(i, static_cast<int>(std::lround(gain * MIX_MAX_VOLUME)));
            // Maps pan -255..255 to an angle of 0..90 degrees. Full left gives 254 and 0, the
            // centre 180 and 180, full right 0 and 254.
            double angle = (VoicePan(i) + 255) / 510.0 * M_PI / 2;
            Mix_SetPanning(i, static_cast<Uint8>(std::lround(254 * std::cos(angle))),
                           static_cast<Uint8>(std::lround(254 * std::sin(angle))));
            Mix_PlayChannel(i, chunk, -1);
        }
        // Set after the loop, so every block the meter counts comes after all 64 channels were
        // started.
        Mix_SetPostMix(&MixerPost, nullptr);
        Mix_Resume(-1);
        meter.Wait();
        Mix_SetPostMix(nullptr, nullptr);
        Mix_HaltChannel(-1);
        Mix_FreeChunk(chunk);
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        state.SetIterationTime(meter.end - meter.start);
        state.counters["cpu_ms_per_audio_s"] = (meter.end - meter.start) * 1000 / kAudioSeconds;
    }
}

// ---------------------------------------------------------------- latency
struct FirstSample {
    // The benchmark thread sets armed, the audio thread sets heard. The time point is not atomic:
    // it is written before heard is stored and read only after heard is seen.
    std::atomic<bool> armed{false};
    std::atomic<bool> heard{false};
    std::chrono::steady_clock::time_point at;
};
FirstSample g_first;

// Sees every output block but scans only between arming and the first hit. Any nonzero sample
// counts, so the output must be silent before a measurement begins.
void LatencyTap(const int16_t* samples, int frames, int channels, void*) {
    if (!g_first.armed.load() || g_first.heard.load()) return;
    for (int i = 0; i < frames * channels; ++i)
        if (samples[i] != 0) {
            g_first.at = std::chrono::steady_clock::now();
            g_first.heard.store(true);
            return;
        }
}

void BM_KrLibPlayToFirstSample(benchmark::State& state) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string wav = ChordWav(Chord());
    if (!StartKrSound()) {
        state.SkipWithError("no sound");
        return;
    }
    int h = LoadSoundFromMemory(wav.data(), static_cast<int>(wav.size()));
    K_DSoundSetOutputTap(&LatencyTap, nullptr);
    std::vector<double> ms;
    for (auto _ : state) {
        StopSound(h);
        // Lets the stopped sound drain, and varies the pause from 3 to 9 ms over seven iterations
        // so that plays do not all start at the same point of a block.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + static_cast<int>(ms.size()) % 7));
        g_first.heard.store(false);
        g_first.armed.store(true);
        // Taken before PlaySound, so the call's own cost is part of the latency.
        auto played = std::chrono::steady_clock::now();
        PlaySound(h, KRLIB_PLAY_ONCE);
        while (!g_first.heard.load()) std::this_thread::yield();
        g_first.armed.store(false);
        double latency = std::chrono::duration<double>(g_first.at - played).count();
        ms.push_back(latency * 1000);
        state.SetIterationTime(latency);
    }
    K_DSoundSetOutputTap(nullptr, nullptr);
    EndSound();
    K_CoUninitialize();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        // With 50 plays this is the 26th smallest value.
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["worst_ms"] = ms.back();
    }
}

// Argument 1: every voice resampled (SetSoundFrequency), a cost SDL2_mixer
// has no counterpart for.
BENCHMARK(BM_KrLibMix64Voices)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SDLMixerMix64Voices)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KrLibPlayToFirstSample)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// Keeps the fastest repetition of each mixing run.
class MixReporter : public benchmark::ConsoleReporter {
public:
    std::vector<double> kr, sdl;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Repetitions also produce aggregate rows such as mean and median; only the single
            // runs may enter the minimum.
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            // The adjusted time is in the run's display unit. Dividing by the unit's multiplier
            // gives seconds: 50 ms becomes 0.05.
            double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // Only the run without resampling is compared, since the SDL2_mixer side does none.
            if (r.run_name.function_name == "BM_KrLibMix64Voices" && r.run_name.args == "0") kr.push_back(s);
            if (r.run_name.function_name == "BM_SDLMixerMix64Voices") sdl.push_back(s);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::filesystem::path scratch = krbench::EnterHeadlessScratch("sound_mix");
    MixReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // A filter or a failed run can leave either list empty, and min_element's result could not be
    // dereferenced then.
    if (!reporter.kr.empty() && !reporter.sdl.empty()) {
        // A run covers 10 s of audio, so 0.05 s of CPU time becomes 5 ms per second of audio.
        double kr = *std::min_element(reporter.kr.begin(), reporter.kr.end()) / kAudioSeconds * 1000;
        double sdl = *std::min_element(reporter.sdl.begin(), reporter.sdl.end()) / kAudioSeconds * 1000;
        std::printf("\n64 voices with volume and pan, CPU time per second of audio (fastest of the runs):\n");
        std::printf("  KrLib %.2f ms, SDL2_mixer %.2f ms: SDL2_mixer / KrLib = %.2f (KrLib no slower: %s)\n", kr, sdl,
                    sdl / kr, kr <= sdl ? "yes" : "NO");
    }
    std::error_code ec;
    // Moves the working directory elsewhere before scratch is deleted. The error_code forms keep a
    // failed clean-up from throwing.
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(scratch, ec);
    return 0;
}
