// libsndfile behind the decoder interface (see decoder.h).
#include "platform/sndfile/decoder.h"

#include <sndfile.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct K_AudioDecoder {
    SNDFILE* file;
    SF_VIRTUAL_IO io;
    const K_AudioInput* input;
    void* user;
    int channels;
    char error[128];
};

namespace {

K_AudioDecoder* Of(void* user) { return static_cast<K_AudioDecoder*>(user); }

sf_count_t Length(void* user) { return Of(user)->input->length(Of(user)->user); }
sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    int origin = whence == SEEK_CUR ? 1 : whence == SEEK_END ? 2 : 0;
    return Of(user)->input->seek(Of(user)->user, offset, origin);
}
sf_count_t Read(void* buffer, sf_count_t bytes, void* user) {
    return Of(user)->input->read(Of(user)->user, buffer, bytes);
}
sf_count_t Write(const void*, sf_count_t, void*) { return 0; }  // read only
sf_count_t Tell(void* user) { return Of(user)->input->tell(Of(user)->user); }

// libsndfile reads a WAV file whose data chunk runs past the end of the
// file up to that end, and only notes it in its log, as
// "data : 88200 (should be 44078)". A declared size of all ones is the mark
// of a file written while its length was unknown, not of a cut one.
bool DataCutShort(SNDFILE* file) {
    char log[4096];
    log[0] = '\0';
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    for (const char* line = log; *line != '\0';) {
        unsigned long long declared = 0, real = 0;
        if (std::sscanf(line, "data : %llu (should be %llu)", &declared, &real) == 2)
            return declared > real && declared < 0xFFFFFFF0ull;
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) break;
        line = next + 1;
    }
    return false;
}

// libvorbis does not check its allocations: setting up a decoder or
// decoding a block with the memory run out writes through a null pointer.
// So each call into the codecs first makes sure that this much address
// space is still to be had (more than a Vorbis decoder's set-up or one of
// its blocks takes), and fails as out of memory when it is not.
constexpr size_t kCodecRoom = 8u << 20;
bool RoomForCodecs() {
    void* room = mmap(nullptr, kCodecRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, kCodecRoom);
    return true;
}

void CopyText(char* out, int size, const char* text) {
    if (out == nullptr || size <= 0) return;
    std::snprintf(out, static_cast<size_t>(size), "%s", text ? text : "");
}

}  // namespace

K_AudioDecoder* K_OpenAudioDecoder(const K_AudioInput* input, void* user, K_AudioInfo* info, char* error,
                                   int errorSize) {
    CopyText(error, errorSize, "");
    if (input == nullptr || info == nullptr) return nullptr;
    K_AudioDecoder* d =
        RoomForCodecs() ? static_cast<K_AudioDecoder*>(std::calloc(1, sizeof(K_AudioDecoder))) : nullptr;
    if (d == nullptr) {
        CopyText(error, errorSize, "out of memory");
        return nullptr;
    }
    d->io = {&Length, &Seek, &Read, &Write, &Tell};
    d->input = input;
    d->user = user;
    SF_INFO sf{};
    d->file = sf_open_virtual(&d->io, SFM_READ, &sf, d);
    if (d->file == nullptr || sf.channels <= 0 || sf.samplerate <= 0) {
        CopyText(error, errorSize, d->file ? "no channels or no rate" : sf_strerror(nullptr));
        if (d->file) sf_close(d->file);
        std::free(d);
        return nullptr;
    }
    // Floating-point data beyond full scale are clipped instead of wrapping round.
    sf_command(d->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    d->channels = sf.channels;
    info->frames = sf.frames >= 0 && sf.frames < SF_COUNT_MAX ? sf.frames : -1;
    info->exactFrames = info->frames >= 0 && (sf.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG;
    info->rate = sf.samplerate;
    info->channels = sf.channels;
    info->cutShort = DataCutShort(d->file) ? 1 : 0;
    return d;
}

int K_ReadAudioFrames(K_AudioDecoder* d, int16_t* out, int frames) {
    if (d == nullptr || out == nullptr || frames < 0) return -1;
    if (frames == 0) return 0;
    if (!RoomForCodecs()) {
        CopyText(d->error, sizeof d->error, "out of memory");
        return -1;
    }
    sf_count_t got = sf_readf_short(d->file, out, frames);
    int code = sf_error(d->file);
    if (code != SF_ERR_NO_ERROR) {
        CopyText(d->error, sizeof d->error, sf_error_number(code));
        return -1;
    }
    return static_cast<int>(got);
}

int K_SeekAudioFrame(K_AudioDecoder* d, int64_t frame) {
    if (d == nullptr || frame < 0) return -1;
    if (!RoomForCodecs()) {
        CopyText(d->error, sizeof d->error, "out of memory");
        return -1;
    }
    if (sf_seek(d->file, frame, SEEK_SET) != frame) {
        CopyText(d->error, sizeof d->error, "seek refused");
        return -1;
    }
    return 0;
}

const char* K_AudioDecoderError(K_AudioDecoder* d) { return d ? d->error : ""; }

void K_CloseAudioDecoder(K_AudioDecoder* d) {
    if (d == nullptr) return;
    sf_close(d->file);
    std::free(d);
}
