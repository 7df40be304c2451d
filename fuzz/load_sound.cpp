// Fuzz target of the sound loader: any bytes must either load as a sound or
// fail, never read outside the image, and leave no block behind. The bytes go
// both through LoadSoundFromMemory (decoding, conversion, the buffer) and
// through the streaming reader's seeks.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/core.h"
#include "platform/com/com.h"
#include "platform/dsound/dsound.h"
#include "sound/sound.h"

namespace {

// Sound once per process, on SDL's dummy driver (no window, no log).
bool StartOnce() {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    K_CoInitialize(nullptr);
    K_RegisterDSoundObjects();
    return StartSound() == 0;
}

// Reads up to limit frames; what a stream's refill does.
void ReadSome(SoundInput* in, int limit) {
    static int16_t out[4096 * 2];
    for (int done = 0; done < limit;) {
        int got = ReadSoundInput(in, out, 4096);
        if (got <= 0) return;
        done += got;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool started = StartOnce();
    if (!started || size > (1u << 20)) return 0;
    std::vector<std::uint8_t> image(data, data + size);
    int before = MemGetStats().blockCount;

    int h = LoadSoundFromMemory(image.data(), static_cast<int>(size));
    if (h != -1) DeleteSound(h);

    // Mono at 32 kHz: the other conversion road.
    SoundInput in;
    if (OpenSoundInputMemory(&in, image.data(), static_cast<int>(size), 32000, 1) == 0) {
        ReadSome(&in, 1 << 16);
        int64_t frames = SoundInputFrames(&in);
        if (SeekSoundInput(&in, frames > 0 ? frames / 2 : 0) == 0) ReadSome(&in, 1 << 16);
        CloseSoundInput(&in);
    }
    if (MemGetStats().blockCount != before) std::abort();
    return 0;
}
