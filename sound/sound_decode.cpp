// Sound decoding: the decoder reads through the stream table or from
// memory, and what it decodes is converted to the primary format (channel
// mix, then linear resampling) frame by frame, so that a file read in
// blocks gives exactly what it gives read at once.
#include "sound/sound.h"

#include <cstdio>

namespace {

constexpr int kBlockFrames = 4096;  // file frames decoded per decoder call
constexpr int kMaxFileChannels = 64;
// File rates outside this range are refused: a tiny file claiming 1 Hz
// would convert to tens of thousands of frames for each of its own.
constexpr int kMinFileRate = 1000;
constexpr int kMaxFileRate = 768000;

SoundInput* Of(void* user) { return static_cast<SoundInput*>(user); }

// ---------------------------------------------------------------- stream table input
int64_t StreamLength(void* user) {
    StreamValue s = Of(user)->stream;
    int here = StreamTell(s);
    if (StreamSeek(s, 0, 2) != 0) return -1;
    int size = StreamTell(s);
    StreamSeek(s, here, 0);
    return size;
}
int64_t StreamSeekTo(void* user, int64_t offset, int origin) {
    StreamValue s = Of(user)->stream;
    if (offset < INT32_MIN || offset > INT32_MAX) return -1;
    // The stream layer accepts targets past the end; the decoder must not
    // be told it got there.
    int64_t size = StreamLength(user);
    int64_t base = origin == 1 ? StreamTell(s) : origin == 2 ? size : 0;
    int64_t target = base + offset;
    if (target < 0 || target > size) return -1;
    if (StreamSeek(s, static_cast<int>(target), 0) != 0) return -1;
    return StreamTell(s);
}
int64_t StreamReadBytes(void* user, void* buffer, int64_t bytes) {
    if (bytes <= 0) return 0;
    if (bytes > INT32_MAX) bytes = INT32_MAX;
    StreamValue s = Of(user)->stream;
    int got = StreamRead(buffer, 1, static_cast<int>(bytes), s);
    while (StreamIdleCheck(s) == 0) K_Sleep(0);
    return got;
}
int64_t StreamTellAt(void* user) { return StreamTell(Of(user)->stream); }

// ---------------------------------------------------------------- memory input
int64_t MemoryLength(void* user) { return Of(user)->memorySize; }
int64_t MemorySeek(void* user, int64_t offset, int origin) {
    SoundInput* in = Of(user);
    int64_t base = origin == 1 ? in->memoryPosition : origin == 2 ? in->memorySize : 0;
    if (offset > in->memorySize || offset < -in->memorySize) return -1;
    int64_t target = base + offset;
    if (target < 0 || target > in->memorySize) return -1;
    in->memoryPosition = target;
    return target;
}
int64_t MemoryRead(void* user, void* buffer, int64_t bytes) {
    SoundInput* in = Of(user);
    int64_t left = in->memorySize - in->memoryPosition;
    if (bytes > left) bytes = left;
    if (bytes <= 0) return 0;
    MemCopy(buffer, in->memory + in->memoryPosition, static_cast<size_t>(bytes));
    in->memoryPosition += bytes;
    return bytes;
}
int64_t MemoryTell(void* user) { return Of(user)->memoryPosition; }

void SetReason(SoundInput* in, const char* text, const char* detail = nullptr) {
    if (detail && detail[0]) std::snprintf(in->reason, sizeof in->reason, "%s (%s)", text, detail);
    else std::snprintf(in->reason, sizeof in->reason, "%s", text);
}

// Takes one file frame, mixed to the output channels. 1 with a frame, 0 at
// the end, -1 for damaged data.
int PullFrame(SoundInput* in, int32_t* frame) {
    if (in->blockUsed == in->blockCount) {
        int got = K_ReadAudioFrames(in->decoder, in->block, kBlockFrames);
        if (got < 0) {
            SetReason(in, "データが壊れています", K_AudioDecoderError(in->decoder));
            return -1;
        }
        if (got == 0) {
            // A file that says how long it is must be that long.
            if (in->info.exactFrames && in->pulledBase + in->pulled < in->info.frames) {
                SetReason(in, "データが途中で終わっています");
                return -1;
            }
            return 0;
        }
        in->blockCount = got;
        in->blockUsed = 0;
    }
    const int n = in->info.channels;
    const int16_t* f = in->block + static_cast<size_t>(in->blockUsed) * n;
    ++in->blockUsed;
    ++in->pulled;
    if (in->outChannels == 1) {
        int32_t sum = 0;
        for (int c = 0; c < n; ++c) sum += f[c];
        frame[0] = sum / n;
    } else if (n == 1) {
        frame[0] = frame[1] = f[0];
    } else {
        // Even channels to the left, odd ones to the right.
        int32_t l = 0, r = 0;
        for (int c = 0; c < n; c += 2) l += f[c];
        for (int c = 1; c < n; c += 2) r += f[c];
        frame[0] = l / ((n + 1) / 2);
        frame[1] = r / (n / 2);
    }
    return 1;
}

// The first two frames after an open or a seek.
int Prime(SoundInput* in) {
    in->fraction = 0;
    in->blockCount = in->blockUsed = 0;
    in->pulled = 0;
    int got = PullFrame(in, in->current);
    if (got < 0) return -1;
    in->hasCurrent = got;
    in->nextIsEnd = 0;
    if (!got) return 0;
    got = PullFrame(in, in->next);
    if (got < 0) return -1;
    if (!got) {
        in->next[0] = in->current[0];
        in->next[1] = in->current[1];
        in->nextIsEnd = 1;
    }
    return 0;
}

int Open(SoundInput* in, int outRate, int outChannels) {
    if (outRate <= 0) {
        SetReason(in, "出力のサンプリングレートが正しくありません");
        return -1;
    }
    in->outRate = outRate;
    in->outChannels = outChannels == 1 ? 1 : 2;
    char error[128];
    in->decoder = K_OpenAudioDecoder(&in->io, in, &in->info, error, sizeof error);
    if (in->decoder == nullptr) {
        SetReason(in, "音声ファイルではないか、読めない形式です", error);
        return -1;
    }
    if (in->info.cutShort) {
        SetReason(in, "データが途中で終わっています");
        return -1;
    }
    if (in->info.channels > kMaxFileChannels) {
        SetReason(in, "チャンネル数が多すぎます");
        return -1;
    }
    if (in->info.rate < kMinFileRate || in->info.rate > kMaxFileRate) {
        SetReason(in, "サンプリングレートが扱える範囲の外です");
        return -1;
    }
    in->step = (static_cast<uint64_t>(in->info.rate) << 32) / static_cast<uint64_t>(outRate);
    if (in->step == 0) in->step = 1;
    in->block = static_cast<int16_t*>(MEM_ALLOC(kBlockFrames * in->info.channels * static_cast<int>(sizeof(int16_t))));
    if (in->block == nullptr) {
        SetReason(in, "メモリの確保に失敗しました");
        return -1;
    }
    return Prime(in);
}

// Frees what an open left behind; the input is cleared.
void Close(SoundInput* in) {
    if (in->decoder) K_CloseAudioDecoder(in->decoder);
    if (in->stream) StreamClose(in->stream);
    if (in->block) MemFree(in->block);
    char reason[sizeof in->reason];
    MemCopy(reason, in->reason, sizeof reason);
    MemFill(in, 0, sizeof *in);
    MemCopy(in->reason, reason, sizeof reason);
}

}  // namespace

int OpenSoundInputFile(SoundInput* in, const char* path, int outRate, int outChannels) {
    MemFill(in, 0, sizeof *in);
    in->io = {&StreamLength, &StreamSeekTo, &StreamReadBytes, &StreamTellAt};
    in->stream = StreamOpen(path, 0, 1, 0);
    if (in->stream == 0) {
        SetReason(in, "ファイルが開けません");
        return -1;
    }
    if (Open(in, outRate, outChannels) != 0) {
        Close(in);
        return -1;
    }
    return 0;
}

int OpenSoundInputMemory(SoundInput* in, const void* data, int size, int outRate, int outChannels) {
    MemFill(in, 0, sizeof *in);
    in->io = {&MemoryLength, &MemorySeek, &MemoryRead, &MemoryTell};
    in->memory = static_cast<const uint8_t*>(data);
    in->memorySize = size;
    if (Open(in, outRate, outChannels) != 0) {
        Close(in);
        return -1;
    }
    return 0;
}

int ReadSoundInput(SoundInput* in, int16_t* out, int frames) {
    if (in->decoder == nullptr) return -1;
    const int channels = in->outChannels;
    int made = 0;
    while (made < frames && in->hasCurrent) {
        // Between the current and the next frame at the fraction.
        int32_t f = static_cast<int32_t>(in->fraction >> 17);  // 15 bits
        for (int c = 0; c < channels; ++c) {
            int32_t a = in->current[c];
            out[made * channels + c] = static_cast<int16_t>(a + (((in->next[c] - a) * f) >> 15));
        }
        ++made;
        in->fraction += in->step;
        while (in->fraction >= (uint64_t{1} << 32)) {
            in->fraction -= uint64_t{1} << 32;
            if (in->nextIsEnd) {
                in->hasCurrent = 0;
                break;
            }
            in->current[0] = in->next[0];
            in->current[1] = in->next[1];
            int got = PullFrame(in, in->next);
            if (got < 0) return -1;
            if (got == 0) in->nextIsEnd = 1;
        }
    }
    return made;
}

int SeekSoundInput(SoundInput* in, int64_t frame) {
    if (in->decoder == nullptr || frame < 0) return -1;
    // The file frame under the output frame.
    int64_t fileFrame = static_cast<int64_t>((static_cast<unsigned __int128>(frame) * in->step) >> 32);
    if (K_SeekAudioFrame(in->decoder, fileFrame) != 0) {
        SetReason(in, "再生位置の変更に失敗しました", K_AudioDecoderError(in->decoder));
        return -1;
    }
    in->pulledBase = fileFrame;
    return Prime(in);
}

int64_t SoundInputFrames(const SoundInput* in) {
    if (in->info.frames < 0) return -1;
    // Output frame k stands at file frame k * step: those before the end.
    unsigned __int128 scaled = static_cast<unsigned __int128>(in->info.frames) << 32;
    return static_cast<int64_t>((scaled + in->step - 1) / in->step);
}

void CloseSoundInput(SoundInput* in) { Close(in); }
