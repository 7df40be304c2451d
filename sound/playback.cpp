// The public sound calls: loading sounds whole or streamed, playing,
// stopping, pausing, positions, volume, pan, frequency, loop points and the
// master volume, over DirectSound secondary buffers.
//
// A sound loaded whole is one buffer in the primary format. A streamed sound
// is a looping ring buffer of one second that the service passes refill from
// its decoder; the refill follows the loop points, so a loop has no gap.
#include <cmath>

#include "sound/sound.h"
#include "window/window.h"

namespace {

// The volume, pan and frequency flags are what let ApplyGains and ApplyFrequency work on a buffer.
// Global focus keeps it audible when another window has the focus, and the last flag asks for an
// accurate play cursor, which CountPlayed and GetSoundPosition read.
constexpr uint32_t kBufferFlags = K_DSBCAPS_CTRLVOLUME | K_DSBCAPS_CTRLPAN | K_DSBCAPS_CTRLFREQUENCY |
                                  K_DSBCAPS_GLOBALFOCUS | K_DSBCAPS_GETCURRENTPOSITION2;
constexpr int kGrowFrames = 65536;  // first size of the whole-load buffer
constexpr double kHalfPi = 1.57079632679489661923;

// The state of a streamed sound. Frames are output frames of the sound.
struct StreamSource {
    // Lives inside the source, so ReleaseStream has to close it before it frees the block. Its
    // reason text is what the callers log after a failed fill or seek.
    SoundInput input;
    // Length of the ring, used as the modulus that turns the running count in written into a place
    // in the buffer.
    int ringFrames;
    int64_t written;      // frames put into the ring since the run began
    int64_t played;       // frames played since the run began
    uint32_t lastCursor;  // the ring's play cursor (bytes) at the last count
    int64_t startFrame;   // the sound's frame where the run began
    int64_t decodeFrame;  // the sound's frame the input is at
    int64_t endWritten;   // written at the end of a once-played sound, -1 before
    // Where decoding goes back to at the end of a loop. Zero together with a loopEnd of 0 loops
    // the whole sound, which is the state a zeroed source starts in.
    int64_t loopStart;
    int64_t loopEnd;  // 0: the end of the sound
};

// Bytes in one frame: samples are 16 bits, so a stereo frame takes 4.
int BlockAlign(const SoundObject* s) { return s->channels * 2; }
// Rounds down to a whole frame: 1500 ms at 44100 Hz gives 66150. The 64-bit argument keeps the
// product from overflowing.
int64_t MsToFrames(int64_t ms, int rate) { return ms * rate / 1000; }
int FramesToMs(int64_t frames, int rate) { return rate > 0 ? static_cast<int>(frames * 1000 / rate) : 0; }

// The sound behind a handle, or null with the call's line in the log.
SoundObject* Find(int handle, const char* call) {
    // The table is looked at only once guardCreated is set, so a call made before that gets null
    // and a log line like a bad handle does.
    SoundObject* s =
        g_Sound.guardCreated ? static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, handle)) : nullptr;
    if (s == nullptr) LogPrintf("サウンドハンドル値が異常です in %s", call);
    return s;
}

// The refill pointer is the mark of a streamed sound. A sound loaded whole gives null, and most
// callers branch on that.
StreamSource* StreamOf(SoundObject* s) { return s->refill ? static_cast<StreamSource*>(s->source) : nullptr; }

// One past the last frame of the loop, with the stored 0 resolved to the length of the sound.
int64_t LoopEnd(const SoundObject* s, const StreamSource* ss) { return ss->loopEnd > 0 ? ss->loopEnd : s->frames; }

// ---------------------------------------------------------------- gains
// Volume 0..255 as hundredths of a decibel on a power curve: 255 is full,
// 128 is 12 dB down, 0 is silent.
double VolumeDb(int volume) { return volume <= 0 ? -100.0 : 40.0 * std::log10(volume / 255.0); }

// Rounds to the nearest hundredth and clamps to the range from K_DSBVOLUME_MIN to 0, so a sound
// can only be attenuated. Volume 128 is about -11.97 dB and comes out as -1197.
int32_t Hundredths(double db) {
    long v = std::lround(db * 100.0);
    return static_cast<int32_t>(v < K_DSBVOLUME_MIN ? K_DSBVOLUME_MIN : v > 0 ? 0 : v);
}

// Constant-power pan: left cos, right sin of an angle from 0 to pi/2. The
// louder side sets the buffer's volume and the ratio its pan; the output
// gain of sqrt(2) (SetMasterVolume) brings the centre back to full level.
void ApplyGains(SoundObject* s) {
    // Pan -255 gives angle 0, pan 0 gives pi/4 and pan 255 gives pi/2. In the centre both sides
    // are 0.707, so the volume drops by 301 hundredths and the pan is 0.
    double angle = (s->pan + 255) / 510.0 * kHalfPi;
    double left = std::cos(angle), right = std::sin(angle);
    double louder = left > right ? left : right;
    double quieter = left > right ? right : left;
    // At full left the quieter side is exactly 0, whose logarithm is not finite, so -100 dB stands
    // in for it.
    double ratioDb = quieter > 0 ? 20.0 * std::log10(quieter / louder) : -100.0;
    int32_t pan = -Hundredths(ratioDb);
    s->buffer->SetVolume(Hundredths(VolumeDb(s->volume) + 20.0 * std::log10(louder)));
    // Pan only attenuates one side: a positive value lowers the left and a negative one the right,
    // so the sign follows the louder side.
    s->buffer->SetPan(right >= left ? pan : -pan);
}

int ApplyFrequency(SoundObject* s) {
    // The samples are already at the mixing rate, so the requested rate is scaled by dataRate /
    // fileRate. A 22050 Hz file mixed at 44100 and set to 11025 plays its buffer at 22050, half
    // speed. A frequency of 0 means the sound's own speed. The 64-bit product avoids overflow
    // before the division.
    uint32_t hz = s->frequency <= 0 ? static_cast<uint32_t>(s->dataRate)
                                    : static_cast<uint32_t>(int64_t{s->frequency} * s->dataRate / s->fileRate);
    return K_FAILED(s->buffer->SetFrequency(hz)) ? -1 : 0;
}

// ---------------------------------------------------------------- buffers
K_IDirectSoundBuffer* CreateBuffer(int frames, int channels) {
    K_WAVEFORMATEX f{};
    f.formatTag = K_WAVE_FORMAT_PCM;
    f.channels = static_cast<uint16_t>(channels);
    f.samplesPerSec = static_cast<uint32_t>(g_Sound.mixRate);
    f.bitsPerSample = 16;
    f.blockAlign = static_cast<uint16_t>(channels * 2);
    f.avgBytesPerSec = f.samplesPerSec * f.blockAlign;
    K_DSBUFFERDESC desc{};
    desc.size = sizeof desc;
    desc.flags = kBufferFlags;
    desc.bufferBytes = static_cast<uint32_t>(frames) * f.blockAlign;
    desc.format = &f;
    K_IDirectSoundBuffer* b = nullptr;
    if (K_FAILED(g_Sound.ds->CreateSoundBuffer(&desc, &b, nullptr))) return nullptr;
    return b;
}

// Writes frames of samples at a frame offset of a buffer.
int WriteBuffer(K_IDirectSoundBuffer* b, int align, int64_t frame, const int16_t* samples, int frames) {
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    uint32_t bytes = static_cast<uint32_t>(frames) * align;
    // Lock returns two pieces when the range passes the end of the buffer; the second continues
    // the samples n1 bytes in.
    if (K_FAILED(b->Lock(static_cast<uint32_t>(frame * align), bytes, &p1, &n1, &p2, &n2, 0))) return -1;
    MemCopy(p1, samples, n1);
    if (p2) MemCopy(p2, reinterpret_cast<const uint8_t*>(samples) + n1, n2);
    b->Unlock(p1, n1, p2, n2);
    return 0;
}

// A new handle for a filled buffer (the buffer goes with the handle).
int MakeSound(K_IDirectSoundBuffer* buffer, int64_t frames, int fileRate) {
    SoundObject* s = nullptr;
    Handle h = NewSoundHandle(&s);
    if (h == -1) {
        // This function owns the buffer from the moment it is called, so a caller must not release
        // it after a failure here.
        buffer->Release();
        LogWrite("サウンドハンドルの作成に失敗しました\n");
        return -1;
    }
    s->buffer = buffer;
    // Positions and lengths are counted at the mixing rate. The file's own rate is kept only for
    // ApplyFrequency.
    s->dataRate = g_Sound.mixRate;
    s->channels = g_Sound.mixChannels;
    s->fileRate = fileRate;
    s->frames = frames;
    s->volume = 255;
    // Needs the buffer and the volume set above, since it writes the resulting levels straight to
    // the buffer.
    ApplyGains(s);
    return h;
}

// Decodes the whole input into one buffer; the input is closed.
int LoadWhole(SoundInput* in, const char* name) {
    const int channels = g_Sound.mixChannels;
    int64_t capacity = SoundInputFrames(in);
    // Without a usable length the buffer starts at kGrowFrames and doubles as needed.
    if (capacity <= 0) capacity = kGrowFrames;
    int16_t* pcm = nullptr;
    int64_t frames = 0;
    const char* failure = nullptr;
    for (;;) {
        // A full buffer doesn't prove the input has ended, so it grows once more and the next read
        // returns 0. A 1000-frame sound with a known length reads 1000, grows to 2000 and then
        // stops.
        if (pcm == nullptr || frames == capacity) {
            if (pcm != nullptr) capacity *= 2;
            int64_t bytes = capacity * channels * 2;
            // The size goes in as an int, so anything above INT32_MAX bytes counts as out of
            // memory. The result stays in its own variable so that pcm still names the old block,
            // which is freed below.
            void* grown = bytes <= INT32_MAX ? MEM_REALLOC(pcm, static_cast<int>(bytes)) : nullptr;
            if (grown == nullptr) {
                failure = "メモリの確保に失敗しました";
                break;
            }
            pcm = static_cast<int16_t*>(grown);
        }
        int got = ReadSoundInput(in, pcm + frames * channels, static_cast<int>(capacity - frames));
        if (got < 0) failure = in->reason;
        if (got <= 0) break;
        frames += got;
    }
    if (failure == nullptr && frames == 0) failure = "音が入っていません";
    // Read here because the input is closed before MakeSound needs the rate.
    int fileRate = in->info.rate;
    K_IDirectSoundBuffer* buffer = nullptr;
    if (failure == nullptr) {
        buffer = CreateBuffer(static_cast<int>(frames), channels);
        if (buffer == nullptr || WriteBuffer(buffer, channels * 2, 0, pcm, static_cast<int>(frames)) != 0)
            failure = "サウンドバッファの作成に失敗しました";
    }
    // Logged before the input closes, because failure may point at the reason text inside it.
    if (failure != nullptr) LogPrintf("サウンドファイル %s が読み込めませんでした : %s", name, failure);
    if (pcm) MemFree(pcm);
    CloseSoundInput(in);
    if (failure != nullptr) {
        if (buffer) buffer->Release();
        return -1;
    }
    return MakeSound(buffer, frames, fileRate);
}

bool SoundReady(const char* call) {
    if (g_Sound.ds != nullptr) return true;
    LogPrintf("サウンドの初期化が済んでいません in %s", call);
    return false;
}

// ---------------------------------------------------------------- streams
// Fills the ring up to the play cursor. 0, or -1 when the data failed.
int FillStream(SoundObject* s, StreamSource* ss) {
    const int align = BlockAlign(s);
    int16_t* ring = nullptr;
    for (;;) {
        // Frames that may be overwritten: the ring size less what is written but not yet played.
        // With a ring of 44100, 80000 written and 50000 played, 14100 are free.
        int64_t room = ss->ringFrames - (ss->written - ss->played);
        if (room <= 0) return 0;
        int64_t at = ss->written % ss->ringFrames;
        // A run stops at the physical end of the ring, so the locked range never wraps and p1
        // alone covers it. In the example above, writing starts at 35900, so the first run is 8200
        // frames and the next pass writes 5900 from the start of the ring.
        int run = static_cast<int>(room < ss->ringFrames - at ? room : ss->ringFrames - at);
        void *p1 = nullptr, *p2 = nullptr;
        uint32_t n1 = 0, n2 = 0;
        if (K_FAILED(s->buffer->Lock(static_cast<uint32_t>(at * align), static_cast<uint32_t>(run * align), &p1, &n1,
                                     &p2, &n2, 0)))
            return -1;
        ring = static_cast<int16_t*>(p1);
        int got;
        if (ss->endWritten >= 0) {
            MemFill(ring, 0, static_cast<size_t>(run) * align);  // silence after the end
            got = run;
        } else {
            // Reading stops exactly at the loop end so that the next run can begin at loopStart
            // with no gap. When decoding is already past the loop end, it goes on to the end of
            // the data and enters the loop from there.
            int64_t stop = s->looping && ss->decodeFrame < LoopEnd(s, ss) ? LoopEnd(s, ss) : INT64_MAX;
            int want = stop - ss->decodeFrame < run ? static_cast<int>(stop - ss->decodeFrame) : run;
            got = want > 0 ? ReadSoundInput(&ss->input, ring, want) : 0;
            if (got == 0 && ss->decodeFrame == ss->loopStart && s->looping) {
                MemCopy(ss->input.reason, "ループの区間に音がありません", sizeof "ループの区間に音がありません");
                got = -1;  // an empty loop would spin for ever
            }
            if (got < 0) {
                s->buffer->Unlock(p1, n1, p2, n2);
                return -1;
            }
            ss->decodeFrame += got;
            if (got < want || ss->decodeFrame == stop) {
                // The end of the data or of the loop.
                if (s->looping) {
                    // Only the decoder jumps back; written keeps counting up, so the loop's first
                    // frame lands directly behind its last.
                    if (SeekSoundInput(&ss->input, ss->loopStart) != 0) {
                        s->buffer->Unlock(p1, n1, p2, n2);
                        return -1;
                    }
                    ss->decodeFrame = ss->loopStart;
                } else if (got < want) {
                    // Marks where the real sound ends in the ring's running count. Later passes
                    // fill with silence, and RefillStream stops the ring once played reaches this
                    // mark. This must be taken before written is advanced below.
                    ss->endWritten = ss->written + got;
                }
            }
        }
        s->buffer->Unlock(p1, n1, p2, n2);
        // A short read leaves the rest of the run free, and the next pass takes it up from the new
        // position.
        ss->written += got;
    }
}

// Counts the frames the ring played since the last count.
void CountPlayed(SoundObject* s, StreamSource* ss) {
    uint32_t cursor = 0;
    if (K_FAILED(s->buffer->GetCurrentPosition(&cursor, nullptr))) return;
    uint32_t ringBytes = static_cast<uint32_t>(ss->ringFrames * BlockAlign(s));
    // Adding the ring size first handles a cursor that has wrapped: in a ring of 176400 bytes,
    // going from 170000 to 3600 gives 10000 bytes, or 2500 stereo frames. A full turn between two
    // counts would look like no movement, so counts must come more often than the ring goes round.
    uint32_t moved = (cursor + ringBytes - ss->lastCursor) % ringBytes;
    ss->lastCursor = cursor;
    ss->played += moved / BlockAlign(s);
    // Moving written up to the play position makes the next fill start there, and keeps the free
    // room from exceeding the ring.
    if (ss->played > ss->written) ss->written = ss->played;  // the ring ran dry
}

// The sound's frame that is playing now.
int64_t StreamPosition(SoundObject* s, StreamSource* ss) {
    int64_t end = LoopEnd(s, ss);
    // Frames played before the first jump back: up to the loop end, or up to the end of the data
    // when the run began beyond the loop.
    int64_t first = (ss->startFrame < end ? end : s->frames) - ss->startFrame;
    // The last test also keeps the modulus below from being zero or negative.
    if (!s->looping || ss->played < first || end <= ss->loopStart) {
        int64_t p = ss->startFrame + ss->played;
        // Silence after the end counts as played too, so the position is held at the sound's
        // length.
        return p < s->frames ? p : s->frames;
    }
    // With a loop from 1000 to 5000, a start at 0 and 9500 frames played, 4500 lie beyond the
    // first pass; modulo 4000 that is 500, so the position is 1500.
    return ss->loopStart + (ss->played - first) % (end - ss->loopStart);
}

// A new run from a frame: the ring is filled before it plays.
int StartStream(SoundObject* s, StreamSource* ss, int64_t frame, bool play) {
    s->buffer->Stop();
    // Cleared first, so a failed seek or fill leaves the stream marked as not running.
    s->streaming = 0;
    if (SeekSoundInput(&ss->input, frame) != 0) return -1;
    ss->written = ss->played = 0;
    // Must agree with SetCurrentPosition(0) below: the counters, the last cursor and the real
    // cursor all start at zero, or the first CountPlayed would add frames that were never heard.
    ss->lastCursor = 0;
    ss->startFrame = ss->decodeFrame = frame;
    ss->endWritten = -1;
    s->buffer->SetCurrentPosition(0);
    if (FillStream(s, ss) != 0) return -1;
    s->streaming = 1;
    // The ring buffer always plays looped, even for a sound played once; the end is handled by
    // endWritten, not by the buffer.
    if (play) s->buffer->Play(0, 0, K_DSBPLAY_LOOPING);
    return 0;
}

// One refill pass (the service thread, under the guard).
int RefillStream(SoundObject* s) {
    StreamSource* ss = static_cast<StreamSource*>(s->source);
    // Counting comes first because both the end test and the free room in FillStream depend on an
    // up-to-date played.
    CountPlayed(s, ss);
    if (ss->endWritten >= 0 && ss->played >= ss->endWritten) {
        s->buffer->Stop();
        s->streaming = 0;
        return 0;
    }
    if (FillStream(s, ss) != 0) {
        s->buffer->Stop();
        s->streaming = 0;
        LogPrintf("ストリーム再生中のサウンドの読み込みに失敗したので停止しました : %s", ss->input.reason);
        return -1;
    }
    return 0;
}

// Reached through the sound's releaseSource pointer. It frees the decoder and the state but not
// the ring, which belongs to the sound as its buffer.
void ReleaseStream(SoundObject* s) {
    StreamSource* ss = static_cast<StreamSource*>(s->source);
    CloseSoundInput(&ss->input);
    MemFree(ss);
    s->source = nullptr;
}

bool IsPlaying(SoundObject* s) {
    uint32_t status = 0;
    if (K_FAILED(s->buffer->GetStatus(&status))) return false;
    if ((status & K_DSBSTATUS_PLAYING) == 0) return false;
    // A stream needs both the running ring and its streaming flag. A paused sound has a stopped
    // buffer and so counts as not playing.
    return StreamOf(s) == nullptr || s->streaming;
}

int Play(SoundObject* s, bool loop) {
    // Set before StartStream, because the first fill already reads it to decide whether to stop at
    // the loop end.
    s->looping = loop ? 1 : 0;
    s->paused = 0;
    if (StreamSource* ss = StreamOf(s)) return StartStream(s, ss, 0, true);
    s->buffer->Stop();
    s->buffer->SetCurrentPosition(0);
    return K_FAILED(s->buffer->Play(0, 0, loop ? K_DSBPLAY_LOOPING : 0)) ? -1 : 0;
}

}  // namespace

// ================================================================ loading
int LoadSound(const char* callerPath) {
    ApiCallScope scope;
    PublicText text(callerPath);
    const char* path = text.text();
    if (path == nullptr) return LogWrite("サウンドファイルのパスがありません in LoadSound\n");
    if (!SoundReady("LoadSound")) return -1;
    SoundInput in;
    if (OpenSoundInputFile(&in, path, g_Sound.mixRate, g_Sound.mixChannels) != 0) {
        LogPrintf("サウンドファイル %s が読み込めませんでした : %s", path, in.reason);
        return -1;
    }
    return LoadWhole(&in, path);
}

int LoadSoundFromMemory(const void* data, int size) {
    ApiCallScope scope;
    if (data == nullptr || size <= 0) return LogWrite("サウンドのデータがありません in LoadSoundFromMemory\n");
    if (!SoundReady("LoadSoundFromMemory")) return -1;
    SoundInput in;
    if (OpenSoundInputMemory(&in, data, size, g_Sound.mixRate, g_Sound.mixChannels) != 0) {
        LogPrintf("サウンドファイル %s が読み込めませんでした : %s", "(メモリ)", in.reason);
        return -1;
    }
    return LoadWhole(&in, "(メモリ)");
}

int LoadSoundStreamed(const char* callerPath) {
    ApiCallScope scope;
    PublicText text(callerPath);
    const char* path = text.text();
    if (path == nullptr) return LogWrite("サウンドファイルのパスがありません in LoadSoundStreamed\n");
    if (!SoundReady("LoadSoundStreamed")) return -1;
    StreamSource* ss = static_cast<StreamSource*>(MEM_ALLOC_ZERO(sizeof(StreamSource)));
    if (ss == nullptr) return LogWrite("メモリの確保に失敗しました in LoadSoundStreamed\n");
    const char* failure = nullptr;
    K_IDirectSoundBuffer* ring = nullptr;
    if (OpenSoundInputFile(&ss->input, path, g_Sound.mixRate, g_Sound.mixChannels) != 0) {
        // The source was allocated zeroed, so ring stays null here and the shared failure path has
        // only the input and the block to give back.
        failure = ss->input.reason;
    } else if (SoundInputFrames(&ss->input) <= 0) {
        failure = "長さの分からないファイルはストリーム再生できません";
    } else {
        ss->ringFrames = g_Sound.mixRate;
        ring = CreateBuffer(ss->ringFrames, g_Sound.mixChannels);
        if (ring == nullptr) failure = "サウンドバッファの作成に失敗しました";
    }
    if (failure != nullptr) {
        LogPrintf("サウンドファイル %s が読み込めませんでした : %s", path, failure);
        CloseSoundInput(&ss->input);
        MemFree(ss);
        return -1;
    }
    // Zero would mean that the sound had already ended at its first frame.
    ss->endWritten = -1;
    int fileRate = ss->input.info.rate;
    int64_t frames = SoundInputFrames(&ss->input);
    Handle h = MakeSound(ring, frames, fileRate);
    if (h == -1) {
        // MakeSound has already released the ring on failure, so only the decoder and the state
        // are left to free.
        CloseSoundInput(&ss->input);
        MemFree(ss);
        return -1;
    }
    // Held while the source is attached, so that the service thread can't see a half-built stream.
    // Linking comes last, once the refill and release functions are in place.
    SoundGuard guard;
    SoundObject* s = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, h));
    s->source = ss;
    s->refill = &RefillStream;
    s->releaseSource = &ReleaseStream;
    LinkStreamSound(h);
    return h;
}

int DuplicateSound(int soundHandle) {
    ApiCallScope scope;
    SoundObject* s = Find(soundHandle, "DuplicateSound");
    if (s == nullptr) return -1;
    // A ring holds only about a second of one decoder's output, so a copy of it would have nothing
    // to refill it.
    if (StreamOf(s)) return LogWrite("ストリーム再生のサウンドは複製できません in DuplicateSound\n");
    K_IDirectSoundBuffer* copy = nullptr;
    if (K_FAILED(g_Sound.ds->DuplicateSoundBuffer(s->buffer, &copy)) || copy == nullptr)
        return LogWrite("サウンドバッファの複製に失敗しました in DuplicateSound\n");
    int volume = s->volume, pan = s->pan, frequency = s->frequency;
    int64_t frames = s->frames;
    int fileRate = s->fileRate;
    Handle h = MakeSound(copy, frames, fileRate);
    if (h == -1) return -1;
    SoundObject* d = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, h));
    // MakeSound has set full volume, so the original's settings replace it and are sent to the new
    // buffer again.
    d->volume = volume;
    d->pan = pan;
    d->frequency = frequency;
    ApplyGains(d);
    ApplyFrequency(d);
    return h;
}

int DeleteSound(int soundHandle) {
    ApiCallScope scope;
    // The lookup only serves to report a bad handle under this call's name; the deletion takes the
    // handle itself.
    if (Find(soundHandle, "DeleteSound") == nullptr) return -1;
    return DeleteSoundMem(soundHandle);
}

// ================================================================ playing
int PlaySound(int soundHandle, int mode) {
    ApiCallScope scope;
    if (mode != KRLIB_PLAY_ONCE && mode != KRLIB_PLAY_LOOP && mode != KRLIB_PLAY_WAIT)
        return LogPrintf("再生の種類 %d は使えません in PlaySound", mode);
    int result;
    {
        // Released at the end of this block, before any waiting, so that the service thread can
        // keep refilling the stream.
        SoundGuard guard;
        SoundObject* s = Find(soundHandle, "PlaySound");
        if (s == nullptr) return -1;
        result = Play(s, mode == KRLIB_PLAY_LOOP);
        if (result != 0) {
            StreamSource* ss = StreamOf(s);
            return LogPrintf("サウンドの再生に失敗しました in PlaySound : %s", ss ? ss->input.reason : "");
        }
    }
    if (mode != KRLIB_PLAY_WAIT) return 0;
    // Until the sound ends; the window's messages go on meanwhile.
    for (;;) {
        {
            SoundGuard guard;
            // Looked up again on each pass, since the sound may be deleted while messages are
            // handled. That ends the wait without an error line, as do stopping and pausing.
            SoundObject* s = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, soundHandle));
            if (s == nullptr || !IsPlaying(s)) break;
        }
        // A result of -1 ends the wait but leaves the sound playing.
        if (PumpWindowMessages() == -1) break;
        K_Sleep(1);
    }
    return 0;
}

int StopSound(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "StopSound");
    if (s == nullptr) return -1;
    s->buffer->Stop();
    s->streaming = 0;
    // Without this, a later ResumeSound would start the stopped sound again.
    s->paused = 0;
    return 0;
}

int PauseSound(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "PauseSound");
    if (s == nullptr) return -1;
    // A sound that isn't playing is not marked as paused, so ResumeSound can't start it.
    if (!IsPlaying(s)) return 0;
    s->buffer->Stop();
    // Counted after the stop, so the position includes everything played up to the pause.
    if (StreamSource* ss = StreamOf(s)) CountPlayed(s, ss);
    s->paused = 1;
    return 0;
}

int ResumeSound(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "ResumeSound");
    if (s == nullptr) return -1;
    if (!s->paused) return 0;
    s->paused = 0;
    bool stream = StreamOf(s) != nullptr;
    // SetSoundPosition clears this flag on a paused stream, so it has to be set again here.
    if (stream) s->streaming = 1;
    return K_FAILED(s->buffer->Play(0, 0, stream || s->looping ? K_DSBPLAY_LOOPING : 0)) ? -1 : 0;
}

int IsSoundPlaying(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "IsSoundPlaying");
    if (s == nullptr) return -1;
    return IsPlaying(s) ? 1 : 0;
}

// ================================================================ positions
int GetSoundPosition(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "GetSoundPosition");
    if (s == nullptr) return -1;
    if (StreamSource* ss = StreamOf(s)) {
        // The cursor is read only while the stream runs; otherwise the last count stands.
        if (s->streaming) CountPlayed(s, ss);
        return FramesToMs(StreamPosition(s, ss), s->dataRate);
    }
    uint32_t cursor = 0;
    if (K_FAILED(s->buffer->GetCurrentPosition(&cursor, nullptr))) return -1;
    return FramesToMs(cursor / BlockAlign(s), s->dataRate);
}

int SetSoundPosition(int soundHandle, int ms) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "SetSoundPosition");
    if (s == nullptr) return -1;
    int64_t frame = MsToFrames(ms, s->dataRate);
    // Valid positions run from 0 up to, but not including, the length.
    if (ms < 0 || frame >= s->frames)
        return LogPrintf("再生位置 %d ミリ秒はサウンドの長さ %d ミリ秒の外です in SetSoundPosition", ms,
                         FramesToMs(s->frames, s->dataRate));
    if (StreamSource* ss = StreamOf(s)) {
        // Taken before StartStream stops the buffer, so a playing sound goes on from the new place
        // and a silent one stays silent.
        bool play = IsPlaying(s);
        if (StartStream(s, ss, frame, play) != 0)
            return LogPrintf("再生位置の変更に失敗しました in SetSoundPosition : %s", ss->input.reason);
        // StartStream marks the stream as running even when it doesn't play it; ResumeSound sets
        // the flag again when needed.
        if (!play) s->streaming = 0;
        return 0;
    }
    return K_FAILED(s->buffer->SetCurrentPosition(static_cast<uint32_t>(frame * BlockAlign(s)))) ? -1 : 0;
}

int GetSoundLength(int soundHandle) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "GetSoundLength");
    if (s == nullptr) return -1;
    // Adds half a millisecond of frames before rounding down: 44099 frames at 44100 Hz give 1000
    // rather than 999.
    return FramesToMs(s->frames + s->dataRate / 2000, s->dataRate);  // to the nearest millisecond
}

int SetLoopPoints(int soundHandle, int startMs, int endMs) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "SetLoopPoints");
    if (s == nullptr) return -1;
    int64_t start = MsToFrames(startMs, s->dataRate);
    int64_t end = endMs <= 0 ? 0 : MsToFrames(endMs, s->dataRate);
    // An end of 0 or less means the end of the sound. Otherwise the end must lie after the start
    // and within the sound, so the loop always holds at least one frame.
    if (startMs < 0 || start >= s->frames || end > s->frames || (end > 0 && end <= start))
        return LogPrintf("ループ位置 %d - %d ミリ秒が正しくありません in SetLoopPoints", startMs, endMs);
    if (StreamSource* ss = StreamOf(s)) {
        // Takes effect at the next fill; frames already in the ring still play as they were
        // decoded.
        ss->loopStart = start;
        ss->loopEnd = end;
        return 0;
    }
    // A sound loaded whole: the mixer loops the region of its buffer.
    int64_t regionEnd = end > 0 ? end : s->frames;
    if (K_FAILED(K_DSoundSetLoopRegion(s->buffer, static_cast<uint32_t>(start * BlockAlign(s)),
                                       static_cast<uint32_t>(regionEnd * BlockAlign(s)))))
        return LogWrite("ループ位置の設定に失敗しました in SetLoopPoints\n");
    return 0;
}

// ================================================================ settings
int SetSoundVolume(int soundHandle, int volume) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "SetSoundVolume");
    if (s == nullptr) return -1;
    if (volume < 0 || volume > 255) return LogPrintf("音量 %d は 0 から 255 の外です in SetSoundVolume", volume);
    s->volume = volume;
    // Volume and pan are sent together, because the louder side of the pan is part of the buffer's
    // volume.
    ApplyGains(s);
    return 0;
}

int SetSoundPan(int soundHandle, int pan) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "SetSoundPan");
    if (s == nullptr) return -1;
    if (pan < -255 || pan > 255) return LogPrintf("パン %d は -255 から 255 の外です in SetSoundPan", pan);
    s->pan = pan;
    ApplyGains(s);
    return 0;
}

int SetSoundFrequency(int soundHandle, int hz) {
    ApiCallScope scope;
    SoundGuard guard;
    SoundObject* s = Find(soundHandle, "SetSoundFrequency");
    if (s == nullptr) return -1;
    int before = s->frequency;
    // Stored first because ApplyFrequency reads it from the sound; the old value comes back if the
    // rate is refused. Passing 0 restores the original speed.
    s->frequency = hz;
    if (hz < 0 || ApplyFrequency(s) != 0) {
        s->frequency = before;
        return LogPrintf("周波数 %d Hz は使えません in SetSoundFrequency", hz);
    }
    return 0;
}

int SetMasterVolume(int volume) {
    ApiCallScope scope;
    if (volume < 0 || volume > 255) return LogPrintf("音量 %d は 0 から 255 の外です in SetMasterVolume", volume);
    g_Sound.masterVolume = volume;
    return ApplyMasterVolume();
}

int ApplyMasterVolume() {
    // Without a primary buffer the call succeeds, and the stored volume is there for a later call
    // to apply.
    if (g_Sound.primary == nullptr) return 0;
    // sqrt(2) above the volume: the centre of the pan law at full level.
    int32_t level = g_Sound.masterVolume <= 0 ? K_DSBVOLUME_MIN : Hundredths(VolumeDb(g_Sound.masterVolume)) + 301;
    return K_FAILED(g_Sound.primary->SetVolume(level)) ? -1 : 0;
}
