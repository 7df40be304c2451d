// Sound start-up, service thread and shut-down over the DirectSound stand-in.
#include "sound/sound.h"

#include "platform/com/com.h"
#include "window/window.h"

// Brings up DirectSound, keeps streaming sounds and software sound players supplied with data, and
// tears everything down again. The whole state lives in g_Sound: StartSound first builds the
// guard, handle tables and lists, then the device objects, and starts the service thread last,
// while EndSound stops that thread before it deletes anything. New objects come from the handle
// tables, and those that need refilling are also linked into a list that the service passes walk.
// The same guard covers creation, deletion and the passes, so an object is not removed while a
// pass uses it. Movies share the guard and tables but work without a DirectSound object.
SoundState g_Sound{};
// All zero until BuildMovieColourTables has run, so MovieClamp returns 0 for every valid input
// before that.
MovieColourTables g_MovieColour{};

namespace {

// Slot arrays of the four tables: fixed storage, so that a failed start-up
// leaves nothing in the allocator.
void* g_soundSlots[SOUND_TABLE_SIZE];
void* g_softSoundSlots[SOFTSOUND_TABLE_SIZE];
void* g_midiSlots[MIDI_TABLE_SIZE];
void* g_movieSlots[MOVIE_TABLE_SIZE];

constexpr uint32_t kCreateContexts = 1 | 2 | 4;  // in-process server and handler, local server
// Milliseconds between two service passes. A streaming buffer has to hold more sound than this to
// avoid running dry: at 44100 Hz, 30 ms is 1323 frames.
constexpr uint32_t kServiceSleep = 30;

void CreateGuardAndTables() {
    // A start that fails after this point leaves the guard and tables in place. The next
    // StartSound then keeps them, along with movies created in the meantime, instead of
    // initialising over live entries.
    if (g_Sound.guardCreated) return;
    K_InitializeCriticalSection(&g_Sound.guard);
    InitHandleTable(&g_Sound.soundTable, HTYPE_SOUND, SOUND_TABLE_SIZE, g_soundSlots);
    InitHandleTable(&g_Sound.softSoundTable, HTYPE_SOFTSOUND, SOFTSOUND_TABLE_SIZE, g_softSoundSlots);
    InitHandleTable(&g_Sound.midiTable, HTYPE_MUSIC, MIDI_TABLE_SIZE, g_midiSlots);
    InitHandleTable(&g_Sound.movieTable, HTYPE_MOVIE, MOVIE_TABLE_SIZE, g_movieSlots);
    InitHandleList(&g_Sound.streamFirst, &g_Sound.streamLast);
    InitHandleList(&g_Sound.playerFirst, &g_Sound.playerLast);
    // Set last, because SoundGuard and the handle calls take this flag as proof that the guard and
    // tables are usable.
    g_Sound.guardCreated = 1;
}

// Releases the primary buffer before the object that created it. Both pointers are cleared, so a
// second call does nothing, and a null ds is what marks sound as not started.
void ReleaseDirectSound() {
    if (g_Sound.primary) g_Sound.primary->Release();
    g_Sound.primary = nullptr;
    if (g_Sound.ds) g_Sound.ds->Release();
    g_Sound.ds = nullptr;
}

// The window code reaches this module through these pointers. They have to be cleared before the
// guard is deleted, since the hooked functions lock it.
void InstallHooks(bool on) {
    g_WindowHooks.soundService = on ? &RunSoundService : nullptr;
    g_WindowHooks.pauseMovies = on ? &PauseMovies : nullptr;
    g_WindowHooks.resumeMovies = on ? &ResumeMovies : nullptr;
    g_WindowHooks.updateMovies = on ? &UpdateMovies : nullptr;
}

// Primary format from the capabilities: stereo and 16 bits when the primary
// buffer takes them, the largest secondary rate up to 44100 Hz.
void SetPrimaryFormat(const K_DSCAPS& caps) {
    K_WAVEFORMATEX f{};
    f.formatTag = K_WAVE_FORMAT_PCM;
    f.channels = (caps.flags & K_DSCAPS_PRIMARYSTEREO) ? 2 : 1;
    f.bitsPerSample = (caps.flags & K_DSCAPS_PRIMARY16BIT) ? 16 : 8;
    // The cap applies downwards only: a device maximum of 48000 gives 44100, while a maximum of
    // 22050 stays 22050.
    f.samplesPerSec = caps.maxSecondarySampleRate > 44100 ? 44100 : caps.maxSecondarySampleRate;
    // Bytes per frame, from which the byte rate follows: 2 channels * 16 bits / 8 = 4, and 44100 *
    // 4 = 176400 bytes per second.
    f.blockAlign = static_cast<uint16_t>(f.channels * f.bitsPerSample / 8);
    f.avgBytesPerSec = f.samplesPerSec * f.blockAlign;
    // Sounds are converted to this rate, so it must be usable even when the capabilities are
    // unknown. A reported rate of 0 falls below the minimum and becomes 44100.
    g_Sound.mixRate = f.samplesPerSec >= K_DSBFREQUENCY_MIN ? static_cast<int>(f.samplesPerSec) : 44100;
    g_Sound.mixChannels = f.channels;
    // A refused format is only logged, and start-up goes on with the mixing rate and channels
    // chosen above.
    if (K_FAILED(g_Sound.primary->SetFormat(&f)))
        LogWrite("DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました\n");
}

// 400 bytes of silence, looping, so that the output device stays active.
void StartSilentBuffer() {
    // 16-bit stereo PCM at 44100 Hz with 4 bytes a frame, so the 400 bytes below are 100 frames, a
    // loop of about 2.3 ms.
    K_WAVEFORMATEX f{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    K_DSBUFFERDESC desc{};
    desc.size = sizeof desc;
    // Global focus keeps the buffer playing while another application's window is in front.
    desc.flags = K_DSBCAPS_GLOBALFOCUS | K_DSBCAPS_STATIC;
    desc.bufferBytes = 400;
    desc.format = &f;
    K_IDirectSoundBuffer* silent = nullptr;
    if (K_FAILED(g_Sound.ds->CreateSoundBuffer(&desc, &silent, nullptr)) || silent == nullptr) {
        // Failure here is not fatal: g_Sound.silent stays null, which EndSound checks for, and
        // start-up continues.
        LogWrite("無音バッファの作成に失敗しました");
        return;
    }
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    if (K_FAILED(silent->Lock(0, 400, &p1, &n1, &p2, &n2, 0))) {
        LogWrite("無音バッファのロックに失敗しました");
        silent->Release();
        return;
    }
    // Lock may hand back the range in two pieces when it wraps round the end of the buffer. The
    // second pointer is null when it does not wrap.
    if (p1) MemFill(p1, 0, n1);
    if (p2) MemFill(p2, 0, n2);
    silent->Unlock(p1, n1, p2, n2);
    silent->Play(0, 0, K_DSBPLAY_LOOPING);
    // Stored only once the buffer is filled and told to play. The earlier exits release their own
    // reference or never had one.
    g_Sound.silent = silent;
}

// Called back once for each device found. Returning nonzero asks for the next device, and 0 would
// end the enumeration.
K_BOOL LogDevice(K_GUID* guid, const char* description, const char* module, void* context) {
    (void)guid;
    (void)context;
    LogPrintf("モジュール名:%15s  ドライバ記述:%s ", module, description);
    return 1;
}

const char* OkNo(uint32_t flags, uint32_t bit) { return (flags & bit) ? "OK" : "NO"; }

// Writes the device list and then the capabilities to the log. The two indents must be matched on
// every path: the early exits undo both at once, the normal path undoes one after the device list
// and one at the end.
void LogCapabilities(const K_DSCAPS& caps) {
    LogIndent();
    LogWrite("DirectSound デバイスを列挙します\n");
    LogIndent();
    // The enumeration function is looked up at run time, so a missing library or export costs only
    // the log entries and StartSound still succeeds.
    K_HMODULE dll = K_LoadLibraryA("DSOUND.DLL");
    if (dll == nullptr) {
        LogWrite("DSOUND.DLL のロードに失敗しました\n");
        LogUnindent();
        LogUnindent();
        return;
    }
    using Enumerate = K_HRESULT (*)(K_LPDSENUMCALLBACKA callback, void* context);
    Enumerate enumerate = reinterpret_cast<Enumerate>(K_GetProcAddress(dll, "DirectSoundEnumerateA"));
    if (enumerate == nullptr) {
        LogWrite("DirectSound デバイスの列挙用関数のポインタ取得に失敗しました\n");
        K_FreeLibrary(dll);
        LogUnindent();
        LogUnindent();
        return;
    }
    enumerate(&LogDevice, nullptr);
    // The library can go here because the enumeration calls LogDevice synchronously and has
    // finished when it returns.
    K_FreeLibrary(dll);
    LogUnindent();

    // Dividing by 1000.0 or 1024.0 makes the argument a double, as %.2f requires: 44100 is printed
    // as 44.10.
    LogPrintf("最大サンプリングレート:%.2fKHz 最小サンプリングレート:%.2fKHz ", caps.maxSecondarySampleRate / 1000.0,
              caps.minSecondarySampleRate / 1000.0);
    LogPrintf("総サウンドメモリ領域:%.2fKB 空きサウンドメモリ領域:%.2fKB \n", caps.totalHwMemBytes / 1024.0,
              caps.freeHwMemBytes / 1024.0);
    LogWrite("利用可能サンプリング精度\n");
    LogPrintf(" プライマリ １６bit = %s  ８bit = %s ", OkNo(caps.flags, K_DSCAPS_PRIMARY16BIT),
              OkNo(caps.flags, K_DSCAPS_PRIMARY8BIT));
    LogPrintf(" セカンダリ １６bit = %s  ８bit = %s \n", OkNo(caps.flags, K_DSCAPS_SECONDARY16BIT),
              OkNo(caps.flags, K_DSCAPS_SECONDARY8BIT));
    LogWrite("利用可能チャンネル\n");
    LogPrintf(" プライマリ MONO = %s  STEREO = %s ", OkNo(caps.flags, K_DSCAPS_PRIMARYMONO),
              OkNo(caps.flags, K_DSCAPS_PRIMARYSTEREO));
    LogPrintf(" セカンダリ MONO = %s  STEREO = %s \n", OkNo(caps.flags, K_DSCAPS_SECONDARYMONO),
              OkNo(caps.flags, K_DSCAPS_SECONDARYSTEREO));
    LogUnindent();
}

// Set to end the service thread's pause between passes early.
K_HANDLE g_ServiceWake = nullptr;

void CloseServiceWake() {
    if (g_ServiceWake != nullptr) K_CloseHandle(g_ServiceWake);
    g_ServiceWake = nullptr;
}

// Runs passes until stopFlag reads 1, then answers with 2. The guard is held only for the pass and
// not during the pause, so other threads can create and delete objects in between.
uint32_t ServiceThread(void* parameter) {
    (void)parameter;
    while (g_Sound.stopFlag.load() != 1) {
        K_EnterCriticalSection(&g_Sound.guard);
        if (g_Sound.ds) {
            ServiceStreams();
            ServicePlayers();
        }
        K_LeaveCriticalSection(&g_Sound.guard);
        g_Sound.servicePasses.fetch_add(1);
        // The pause between passes ends at once when a stop is requested.
        if (g_ServiceWake != nullptr) K_WaitForSingleObject(g_ServiceWake, kServiceSleep);
        else K_Sleep(kServiceSleep);
    }
    // Tells the loop in StopServiceThread that no further pass will begin. The thread itself still
    // has to return, which is why that function also waits on the handle.
    g_Sound.stopFlag.store(2);
    return 0;
}

void StartServiceThread() {
    // With one processor no thread is made and g_Sound.thread stays null. The passes then depend
    // on RunSoundService being called through the window hook.
    if (g_SystemInfo.processorCount <= 1) return;
    g_Sound.stopFlag.store(0);
    // An auto-reset event, initially unset. A signal sent while a pass is running stays pending
    // until the next wait, so a stop request is not missed. If creation fails, the thread falls
    // back to plain sleeping.
    g_ServiceWake = K_CreateEventA(nullptr, 0, 0, nullptr);
    uint32_t id = 0;
    // Created suspended so that the priority and g_Sound.thread are set before the first pass
    // runs.
    K_HANDLE thread = K_CreateThread(nullptr, 0, &ServiceThread, nullptr, K_CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        CloseServiceWake();
        return;
    }
    K_SetThreadPriority(thread, K_THREAD_PRIORITY_TIME_CRITICAL);
    g_Sound.thread = thread;
    K_ResumeThread(thread);
}

// Asks the service thread to stop and keeps the window alive meanwhile.
void StopServiceThread() {
    // Also the one-processor case, where there is nothing to stop. The caller must not hold the
    // guard: the thread may need it to finish its pass, and the wait below has no time limit.
    if (g_Sound.thread == nullptr) return;
    g_Sound.stopFlag.store(1);
    if (g_ServiceWake != nullptr) K_SetEvent(g_ServiceWake);
    for (;;) {
        // -1 means a quit message has arrived, so pumping stops and only the final wait remains.
        if (PumpWindowMessages() == -1) break;
        if (g_Sound.stopFlag.load() != 1) break;
        // A 2 ms pause that ends when the thread does.
        K_WaitForSingleObject(g_Sound.thread, 2);
    }
    // A quit message ends the pumping early; the thread may still be inside
    // a pass then, and must be gone before the guard and DirectSound are
    // released.
    K_WaitForSingleObject(g_Sound.thread, K_INFINITE);
    K_CloseHandle(g_Sound.thread);
    g_Sound.thread = nullptr;
    // Closed only after the thread has ended, because the thread waits on this event between
    // passes.
    CloseServiceWake();
}

}  // namespace

// ================================================================ lifecycle
int StartSound() {
    // A second start is refused while DirectSound is up, which protects the live objects from the
    // resets below.
    if (g_Sound.ds) return -1;
    CreateGuardAndTables();
    InstallHooks(true);
    g_Sound.primary = nullptr;
    g_Sound.silent = nullptr;
    g_Sound.currentMusic = 0;
    g_Sound.currentMusicIsMidi = 0;
    g_Sound.thread = nullptr;
    g_Sound.stopFlag.store(0);
    g_Sound.servicePasses.store(0);

    LogWrite("DirectSound の初期化を行います\n");
    LogWrite("DirectSound インターフェースの取得を行います....  ");
    K_IDirectSound* ds = nullptr;
    K_HRESULT hr = K_CoCreateInstance(K_CLSID_DirectSound, nullptr, kCreateContexts, K_IID_IDirectSound,
                                      reinterpret_cast<void**>(&ds));
    if (K_FAILED(hr) || ds == nullptr) {
        LogWrite("DirectSoundインターフェースの作成に失敗しました\n");
        return -1;
    }
    // Stored before Initialize so that ReleaseDirectSound can undo every later failure. From here
    // until the end of start-up, a nonnull ds does not yet mean the primary buffer exists.
    g_Sound.ds = ds;
    LogWrite("成功\n");
    LogWrite("引き続きインターフェースの初期化処理...  ");
    // An object made with CoCreateInstance must be initialised before its other methods are used.
    // Null selects the default output device.
    hr = ds->Initialize(nullptr);
    if (K_FAILED(hr)) {
        LogWrite("初期化に失敗しました\n");
        LogPrintf("エラーコード %x", static_cast<unsigned>(hr));
        // Without an output device the sounds still play, unheard, in time.
        if (K_FAILED(ds->Initialize(&K_DSDEVID_SilentOutput))) {
            ReleaseDirectSound();
            return -1;
        }
        LogWrite("音の出力装置が無いので、音を出さずに再生を続けます\n");
    } else {
        LogWrite("成功\n");
    }

    // Priority level for the desktop (null here: focus is global).
    if (K_FAILED(ds->SetCooperativeLevel(nullptr, K_DSSCL_PRIORITY))) {
        LogWrite("DirectSoundの協調レベルの設定に失敗しました\n");
        ReleaseDirectSound();
        return -1;
    }

    K_DSBUFFERDESC desc{};
    desc.size = sizeof desc;
    desc.flags = K_DSBCAPS_PRIMARYBUFFER;
    if (K_FAILED(ds->CreateSoundBuffer(&desc, &g_Sound.primary, nullptr)) || g_Sound.primary == nullptr) {
        LogWrite("DirectSoundのプライマリサウンドバッファの作成に失敗しました\n");
        // Makes sure ReleaseDirectSound does not call Release on a pointer left by a failed
        // creation.
        g_Sound.primary = nullptr;
        ReleaseDirectSound();
        return -1;
    }

    K_DSCAPS caps{};
    caps.size = sizeof caps;
    if (K_FAILED(ds->GetCaps(&caps))) {
        // Clears anything a failed call may have half written. SetPrimaryFormat then picks one
        // channel and 8 bits, and sets the mixing rate to 44100.
        MemFill(&caps, 0, sizeof caps);  // no capabilities known: mono, 8 bits
        caps.size = sizeof caps;
    }
    SetPrimaryFormat(caps);
    g_Sound.masterVolume = 255;
    ApplyMasterVolume();
    StartSilentBuffer();

    {
        SoundGuard guard;
        // Both lists start out empty for this run, just the two end nodes joined together, before
        // a pass can walk them.
        InitHandleList(&g_Sound.streamFirst, &g_Sound.streamLast);
        InitHandleList(&g_Sound.playerFirst, &g_Sound.playerLast);
    }
    LogCapabilities(caps);
    DeleteAllSounds();
    // Comes last, so the first pass finds the lists, the mixing format and the primary buffer
    // ready.
    StartServiceThread();

    LogWrite("DirectSound の初期化は正常に終了しました\n");
    return 0;
}

int EndSound() {
    if (g_Sound.ds == nullptr) {
        // Movies do not need DirectSound; they go with the module all the same.
        DeleteAllMovies();
        return -1;
    }
    // Has to precede all deletion and the removal of the guard, which the thread enters on each
    // pass.
    StopServiceThread();

    if (g_Sound.finishCapture) {
        // Called while the DirectSound objects and sounds still exist, and cleared so that it runs
        // once.
        g_Sound.finishCapture();
        g_Sound.finishCapture = nullptr;
    }
    DeleteAllMovies();
    DeleteAllSounds();
    // DeleteAllSounds does not cover MIDI music, so it is deleted here. Each playing piece is
    // stopped on the way, before the temporary file is removed.
    HandleTableDeleteAll(&g_Sound.midiTable, &DeleteMusicMem);
    if (g_Sound.midiTempFile[0] != '\0') {
        K_DeleteFileA(g_Sound.midiTempFile);
        g_Sound.midiTempFile[0] = '\0';
    }
    InstallHooks(false);
    K_DeleteCriticalSection(&g_Sound.guard);
    // The next StartSound will build a new guard and fresh tables, so all four tables have to be
    // emptied before this point.
    g_Sound.guardCreated = 0;

    if (g_Sound.primary) g_Sound.primary->Stop();
    if (g_Sound.silent) {
        g_Sound.silent->Stop();
        g_Sound.silent->Release();
        g_Sound.silent = nullptr;
    }
    ReleaseDirectSound();

    LogWrite("DirectSound の終了処理は正常に終了しました\n");
    return 0;
}

// Stops the current piece under the guard, then deletes it with the call that matches its kind.
// The critical section can be entered again by the same thread, so the nested locking in the
// delete calls does no harm.
int StopMusic() {
    Handle music = g_Sound.currentMusic;
    if (music == 0) return 0;
    if (g_Sound.currentMusicIsMidi) {
        SoundGuard guard;
        if (MidiObject* m = static_cast<MidiObject*>(HandleTableGet(&g_Sound.midiTable, music))) {
            if (m->stop) m->stop(m);
            // Keeps DeleteMusicMem from calling stop a second time.
            m->playing = 0;
        }
    } else {
        SoundGuard guard;
        if (SoundObject* s = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, music)))
            if (s->buffer) s->buffer->Stop();
    }
    if (g_Sound.currentMusicIsMidi) DeleteMusicMem(music);
    else DeleteSoundMem(music);
    // Cleared even if the handle was already invalid and the delete call returned -1. The delete
    // calls reset only the handle, so the MIDI flag is cleared here as well.
    g_Sound.currentMusic = 0;
    g_Sound.currentMusicIsMidi = 0;
    return 0;
}

int BuildMovieColourTables() {
    MovieColourTables& t = g_MovieColour;
    // Slot i + 512 holds i limited to 0..255: -20 gives 0 in slot 492, and 300 gives 255 in slot
    // 812. The widest results the tables below can produce are for blue, about -277 to 534 after
    // dividing by 16384, so they stay inside the range.
    for (int i = -512; i < 768; ++i) t.clampStore[i + 512] = static_cast<uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
    for (int i = 0; i < 256; ++i) {
        // Video black is 16 and white is 235. For 235 the entry is 219 * 19070 = 4176330, which
        // divided by 16384 is about 254.9.
        t.luma[i] = (i - 16) * 19070;
        t.redFromV[i] = (i - 128) * 26148;
        // Green falls as U and V rise, so both green tables use 128 - i. The contributions can
        // then be added to luma like those of red and blue.
        t.greenFromU[i] = (128 - i) * 6406;
        t.greenFromV[i] = (128 - i) * 13320;
        t.blueFromU[i] = (i - 128) * 33062;
    }
    return 0;
}

// ================================================================ service passes
void ServiceStreams() {
    // Starts after the head node and stops at the tail, the node whose next is null. The next
    // pointer is read after refill returns, so a refill callback must not delete or unlink the
    // sound it was given.
    for (HandleListNode* n = g_Sound.streamFirst.next; n && n->next; n = n->next) {
        SoundObject* s = static_cast<SoundObject*>(n->data);
        if (s && s->streaming && s->refill) s->refill(s);
    }
}

void ServicePlayers() {
    for (HandleListNode* n = g_Sound.playerFirst.next; n && n->next; n = n->next) {
        SoftSoundObject* p = static_cast<SoftSoundObject*>(n->data);
        // Players are linked from creation but are skipped until their playing flag is set. As
        // with streams, refill must leave its own node in the list.
        if (p && p->playing && p->refill) p->refill(p);
    }
}

void RunSoundService() {
    // SoundGuard locks nothing when the guard does not exist, so that case is turned away first.
    // ds is then tested under the guard.
    if (!g_Sound.guardCreated) return;
    SoundGuard guard;
    if (g_Sound.ds == nullptr) return;
    ServiceStreams();
    ServicePlayers();
}

// ================================================================ movies
void PauseMovies() {
    SoundGuard guard;
    HandleTable& t = g_Sound.movieTable;
    for (int i = 0; i < t.area; ++i) {
        MovieObject* m = static_cast<MovieObject*>(t.slots[i]);
        // Movies that are already stopped are left unmarked, so ResumeMovies will not start them
        // when the window becomes active again.
        if (!m || !m->playing) continue;
        if (m->ops && m->ops->pause) m->ops->pause(m);
        m->playing = 0;
        m->pausedByWindow = 1;
    }
}

void ResumeMovies() {
    SoundGuard guard;
    HandleTable& t = g_Sound.movieTable;
    for (int i = 0; i < t.area; ++i) {
        MovieObject* m = static_cast<MovieObject*>(t.slots[i]);
        if (!m || !m->pausedByWindow) continue;
        if (m->ops && m->ops->resume) m->ops->resume(m);
        // The movie counts as playing again even without a resume callback, mirroring PauseMovies,
        // and clearing the mark makes a repeated call harmless.
        m->playing = 1;
        m->pausedByWindow = 0;
    }
}

void UpdateMovies() {
    SoundGuard guard;
    HandleTable& t = g_Sound.movieTable;
    for (int i = 0; i < t.area; ++i) {
        MovieObject* m = static_cast<MovieObject*>(t.slots[i]);
        if (m && m->playing && m->ops && m->ops->update) m->ops->update(m);
    }
}

// ================================================================ handles
Handle NewSoundHandle(SoundObject** sound) {
    // This early exit leaves the caller's pointer unwritten, so callers should test the returned
    // handle rather than the pointer. The other New... calls behave the same way.
    if (g_Sound.ds == nullptr || !g_Sound.guardCreated) return -1;
    SoundGuard guard;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_Sound.soundTable, sizeof(SoundObject), &object);
    if (sound) *sound = h == -1 ? nullptr : static_cast<SoundObject*>(object);
    return h;
}

Handle NewSoftSoundHandle(int player, SoftSoundObject** out) {
    if (g_Sound.ds == nullptr || !g_Sound.guardCreated) return -1;
    SoundGuard guard;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_Sound.softSoundTable, sizeof(SoftSoundObject), &object);
    SoftSoundObject* s = h == -1 ? nullptr : static_cast<SoftSoundObject*>(object);
    if (s) {
        // Reduced to exactly 0 or 1 because DeleteSoftSoundOf compares this field for equality.
        s->player = player ? 1 : 0;
        // Inserted after the last real node, which puts the player at the end of the list. The
        // node lies inside the object, so it must be unlinked before the slot is released.
        if (s->player) AddHandleList(g_Sound.playerLast.prev, &s->playerNode, h, s);
    }
    if (out) *out = s;
    return h;
}

Handle NewMusicHandle(MidiObject** midi) {
    if (g_Sound.ds == nullptr || !g_Sound.guardCreated) return -1;
    SoundGuard guard;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_Sound.midiTable, sizeof(MidiObject), &object);
    if (midi) *midi = h == -1 ? nullptr : static_cast<MidiObject*>(object);
    return h;
}

Handle NewMovieHandle(MovieObject** movie) {
    // Only the guard and tables are required, so movies can still be created after a start that
    // failed for lack of DirectSound.
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    void* object = nullptr;
    Handle h = HandleTableAllocate(&g_Sound.movieTable, sizeof(MovieObject), &object);
    if (movie) *movie = h == -1 ? nullptr : static_cast<MovieObject*>(object);
    return h;
}

int LinkStreamSound(Handle sound) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    SoundObject* s = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, sound));
    if (s == nullptr) return -1;
    // Linking a node that is already in the list would break the chain, so a repeated call just
    // returns 0.
    if (!s->inStreamList) {
        AddHandleList(g_Sound.streamLast.prev, &s->streamNode, sound, s);
        s->inStreamList = 1;
    }
    return 0;
}

int SetCurrentMusic(Handle music, int isMidi) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    // The flag decides which table the handle is checked against, and StopMusic later uses it to
    // choose the delete call. The previous current music is neither stopped nor deleted here.
    const HandleTable* t = isMidi ? &g_Sound.midiTable : &g_Sound.soundTable;
    if (HandleTableGet(t, music) == nullptr) return -1;
    g_Sound.currentMusic = music;
    g_Sound.currentMusicIsMidi = isMidi ? 1 : 0;
    return 0;
}

int DeleteSoundMem(Handle sound) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    SoundObject* s = static_cast<SoundObject*>(HandleTableGet(&g_Sound.soundTable, sound));
    if (s == nullptr) return -1;
    // Unlinked first, as the node is part of the object being freed and the next pass would
    // otherwise follow it.
    if (s->inStreamList) RemoveHandleList(&s->streamNode);
    if (s->buffer) {
        s->buffer->Stop();
        s->buffer->Release();
    }
    // The object is still valid for this callback, but its buffer has already been released and
    // must not be used there.
    if (s->releaseSource) s->releaseSource(s);
    // The MIDI flag is checked too, because the current music may be a handle from the other
    // table.
    if (g_Sound.currentMusic == sound && !g_Sound.currentMusicIsMidi) g_Sound.currentMusic = 0;
    HandleTableRelease(&g_Sound.soundTable, HandleIndexOf(sound));
    return 0;
}

namespace {

int DeleteSoftSoundOf(Handle handle, int player) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    SoftSoundObject* s = static_cast<SoftSoundObject*>(HandleTableGet(&g_Sound.softSoundTable, handle));
    // A handle of the other kind is refused, although both kinds share one table. This keeps
    // RemoveHandleList away from nodes that were never linked.
    if (s == nullptr || s->player != player) return -1;
    if (player) RemoveHandleList(&s->playerNode);
    if (s->buffer) {
        s->buffer->Stop();
        s->buffer->Release();
    }
    if (s->data) MemFree(s->data);
    HandleTableRelease(&g_Sound.softSoundTable, HandleIndexOf(handle));
    return 0;
}

}  // namespace

int DeleteSoftSound(Handle softSound) { return DeleteSoftSoundOf(softSound, 0); }
int DeleteSoftSoundPlayer(Handle player) { return DeleteSoftSoundOf(player, 1); }

int DeleteMusicMem(Handle music) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    MidiObject* m = static_cast<MidiObject*>(HandleTableGet(&g_Sound.midiTable, music));
    if (m == nullptr) return -1;
    // Playback ends before the data block below is freed.
    if (m->playing && m->stop) m->stop(m);
    if (m->data) MemFree(m->data);
    if (g_Sound.currentMusic == music && g_Sound.currentMusicIsMidi) g_Sound.currentMusic = 0;
    HandleTableRelease(&g_Sound.midiTable, HandleIndexOf(music));
    return 0;
}

int DeleteMovie(Handle movie) {
    if (!g_Sound.guardCreated) return -1;
    SoundGuard guard;
    MovieObject* m = static_cast<MovieObject*>(HandleTableGet(&g_Sound.movieTable, movie));
    if (m == nullptr) return -1;
    // The movie's own callback frees what it holds, while the slot is still valid.
    if (m->ops && m->ops->release) m->ops->release(m);
    HandleTableRelease(&g_Sound.movieTable, HandleIndexOf(movie));
    return 0;
}

int DeleteAllSounds() {
    ApiCallScope scope;
    if (!g_Sound.guardCreated) return LogWrite("サウンドの初期化が済んでいません in DeleteAllSounds\n");
    HandleTableDeleteAll(&g_Sound.soundTable, &DeleteSoundMem);
    HandleTableDeleteAll(&g_Sound.softSoundTable, &DeleteSoftSound);
    // Two passes over the same table: the first removes plain data and gets -1 for players, which
    // this one then removes. MIDI music and movies are not touched by this function.
    HandleTableDeleteAll(&g_Sound.softSoundTable, &DeleteSoftSoundPlayer);
    return 0;
}

int DeleteAllMovies() {
    if (!g_Sound.guardCreated) return -1;
    // Needs the guard but not DirectSound, so EndSound can call it even when sound was never
    // started successfully.
    HandleTableDeleteAll(&g_Sound.movieTable, &DeleteMovie);
    return 0;
}
