// Writes the seed files of fuzz_load_sound (50 ms of a 441 Hz tone each):
//     g++ make_seeds.cpp -o make_seeds -lsndfile && ./make_seeds .
#include <sndfile.h>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
// Builds a short sine tone for each row of a table and writes it through libsndfile into the
// directory named by the first argument. The row sets the container, codec, rate and channel
// count, while the samples are handed over as 16-bit values and converted by the library.
int main(int, char** argv) {
    struct F {
        const char* name;
        int format;
        int rate;
        int channels;
    } files[] = {
        {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 1},
        {"tone8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 2},
        {"tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 11025, 1},
        {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 22050, 2},
        {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1},
        {"tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, 1},
        {"tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 22050, 1},
    };
    for (const F& f : files) {
        SF_INFO info{};
        info.samplerate = f.rate;
        info.channels = f.channels;
        info.format = f.format;
        std::string path = std::string(argv[1]) + "/" + f.name;
        SNDFILE* s = sf_open(path.c_str(), SFM_WRITE, &info);
        if (!s) {
            // There is no handle after a failed open, and libsndfile reports that error for a null
            // one. The other files are still written.
            std::printf("%s: %s\n", f.name, sf_strerror(nullptr));
            continue;
        }
        // Integer division: 22050 gives 1102 frames, 8000 gives 400.
        int frames = f.rate / 20;
        std::vector<short> pcm(static_cast<size_t>(frames) * f.channels);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < f.channels; ++c)
                pcm[static_cast<size_t>(i) * f.channels + c] =
                    static_cast<short>(8000 * std::sin(2 * M_PI * 441 * i / f.rate));
        sf_writef_short(s, pcm.data(), frames);
        sf_close(s);
    }
}
