// Writes the example's two sound files with libsndfile:
//     g++ make_sounds.cpp -o make_sounds -lsndfile && ./make_sounds
// effect.wav: a 0.25 s falling chirp. music.ogg: 4 s at 120 beats a minute,
// a two-second intro (a rising arpeggio) and a two-second phrase that loops.
#include <sndfile.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kRate = 44100;

// A plucked note: a sine with two overtones under a falling envelope.
void AddNote(std::vector<short>& pcm, int channels, double start, double length, double hz, double level) {
    int from = static_cast<int>(start * kRate), count = static_cast<int>(length * kRate);
    for (int i = 0; i < count && from + i < static_cast<int>(pcm.size()) / channels; ++i) {
        double t = static_cast<double>(i) / kRate;
        double env = std::exp(-4.0 * t / length) * (i < 200 ? i / 200.0 : 1.0);
        double v =
            level * env *
            (std::sin(2 * M_PI * hz * t) + 0.3 * std::sin(4 * M_PI * hz * t) + 0.1 * std::sin(6 * M_PI * hz * t));
        for (int c = 0; c < channels; ++c) {
            double pan = channels == 2 ? (c == 0 ? 0.6 : 0.4) : 1.0;
            int k = (from + i) * channels + c;
            double sum = pcm[k] + v * pan * 2;
            pcm[k] = static_cast<short>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
        }
    }
}

void Write(const char* path, int format, int channels, const std::vector<short>& pcm) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    if (!f) return;
    sf_writef_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size() / channels));
    sf_close(f);
}

}  // namespace

int main() {
    std::vector<short> effect(kRate / 4);
    for (size_t i = 0; i < effect.size(); ++i) {
        double t = static_cast<double>(i) / kRate;
        double hz = 1400 - 3600 * t;
        effect[i] = static_cast<short>(12000 * std::exp(-10 * t) * std::sin(2 * M_PI * hz * t));
    }
    Write("effect.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, effect);

    std::vector<short> music(static_cast<size_t>(4 * kRate) * 2);
    const double intro[] = {261.6, 329.6, 392.0, 523.3, 329.6, 392.0, 523.3, 659.3};
    const double phrase[] = {523.3, 493.9, 440.0, 392.0, 440.0, 392.0, 349.2, 329.6};
    for (int i = 0; i < 8; ++i) AddNote(music, 2, i * 0.25, 0.25, intro[i], 5000);
    for (int i = 0; i < 8; ++i) AddNote(music, 2, 2.0 + i * 0.25, 0.24, phrase[i], 5000);
    for (int bar = 0; bar < 2; ++bar) AddNote(music, 2, 2.0 + bar, 1.0, 130.8, 4000);  // bass, whole in the loop
    Write("music.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, music);
    return 0;
}
