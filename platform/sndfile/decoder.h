// Audio file decoding over libsndfile (WAV, AIFF, FLAC, Ogg Vorbis, Opus,
// MP3 and the other formats it reads), with every byte read through the
// caller's input functions, so sounds come from the library's stream table
// (loose files and archives alike) or from memory.
#pragma once

#include <cstdint>

// The caller's input. Positions are bytes; origin 0 from the start, 1 from
// the current position, 2 from the end.
struct K_AudioInput {
    int64_t (*length)(void* user);
    int64_t (*seek)(void* user, int64_t offset, int origin);   // the new position, or -1
    int64_t (*read)(void* user, void* buffer, int64_t bytes);  // bytes read, 0 at the end
    int64_t (*tell)(void* user);
};

struct K_AudioInfo {
    int64_t frames;   // -1 when the file does not say
    int exactFrames;  // 0 when frames is an estimate (MP3)
    int rate;         // frames per second
    int channels;
    int cutShort;  // 1 when the file is shorter than its header says
};

struct K_AudioDecoder;

// Opens a decoder over the input (which must outlive it). Null when the
// bytes are no audio file the decoder knows; error (errorSize bytes) gets
// the decoder's reason in ASCII.
K_AudioDecoder* K_OpenAudioDecoder(const K_AudioInput* input, void* user, K_AudioInfo* info, char* error,
                                   int errorSize);
// Decodes up to frames frames as interleaved signed 16-bit samples (the
// file's channel count). Returns the frames decoded, 0 at the end, -1 when
// the data are damaged (the reason is in K_AudioDecoderError).
int K_ReadAudioFrames(K_AudioDecoder* decoder, int16_t* out, int frames);
// Moves to a frame from the start: 0 / -1.
int K_SeekAudioFrame(K_AudioDecoder* decoder, int64_t frame);
const char* K_AudioDecoderError(K_AudioDecoder* decoder);
void K_CloseAudioDecoder(K_AudioDecoder* decoder);
