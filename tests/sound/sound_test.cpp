// Sound start-up and shut-down, the service thread and its one-processor
// fallback, the handle tables and lists, movies and the colour tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/com/com.h"
#include "platform/dsound/dsound.h"
#include "platform/user/user.h"
#include "sound/sound.h"
#include "tests/support/test_support.h"
#include "window/window.h"

namespace {

// Before SDL starts anywhere in this process.
const int kDummyDriver = setenv("SDL_AUDIODRIVER", "dummy", 1);

using Lines = std::vector<std::string>;

// Index of the first line at or after from that contains text, -1 when none.
int Find(const Lines& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}
// Counts leading tabs only, which is the log's indent level: "\t\tabc" gives 2, and a tab after
// other text is not counted.
int Tabs(const std::string& line) {
    int n = 0;
    while (n < static_cast<int>(line.size()) && line[n] == '\t') ++n;
    return n;
}

// ---------------------------------------------------------------- DirectSound double
struct Double {
    // Results the fakes hand back, one per call that can be made to fail. They default to success,
    // so a test changes just the step it wants to break, and has to do so before StartSound.
    K_HRESULT initialize = K_DS_OK;
    K_HRESULT cooperative = K_DS_OK;
    K_HRESULT primary = K_DS_OK;
    K_HRESULT setFormat = K_DS_OK;
    K_HRESULT secondary = K_DS_OK;
    K_HRESULT lock = K_DS_OK;
    K_DSCAPS caps{};
    // What the module did.
    K_WAVEFORMATEX primaryFormat{};
    // A shallow copy: its format pointer still refers to the caller's structure, so the format
    // itself is copied into silentFormat for reading later.
    K_DSBUFFERDESC silentDesc{};
    K_WAVEFORMATEX silentFormat{};
    bool silentLooping = false;
    // Memory that Lock hands out. It belongs to g_double and not to the buffer, so its contents
    // can still be examined once the module has unlocked it.
    std::vector<uint8_t> silentBytes;
    uint32_t level = 0;
    // Goes up in the constructors and down in the destructors of both fakes. Assigning a fresh
    // Double while fakes still exist would reset the count and let it fall below zero later.
    int live = 0;  // objects not yet released
};
Double g_double;

// The doubles count themselves in g_double.live while they exist.
class FakeBuffer final : public K_ComObject<FakeBuffer, K_IDirectSoundBuffer> {
public:
    explicit FakeBuffer(bool isPrimary) : primary(isPrimary) { ++g_double.live; }
    ~FakeBuffer() { --g_double.live; }
    K_HRESULT GetCaps(K_DSBCAPS*) override { return K_DS_OK; }
    K_HRESULT GetCurrentPosition(uint32_t*, uint32_t*) override { return K_DS_OK; }
    K_HRESULT GetFormat(K_WAVEFORMATEX*, uint32_t, uint32_t*) override { return K_DS_OK; }
    K_HRESULT GetVolume(int32_t*) override { return K_DS_OK; }
    K_HRESULT GetPan(int32_t*) override { return K_DS_OK; }
    K_HRESULT GetFrequency(uint32_t*) override { return K_DS_OK; }
    K_HRESULT GetStatus(uint32_t*) override { return K_DS_OK; }
    // Hands out one block as two adjacent regions, the way a ring buffer wraps: for 400 bytes the
    // first part has 300 and the second 100. The request must be at least 100 bytes, since the
    // sizes are unsigned. On a scripted failure the output arguments stay untouched.
    K_HRESULT Lock(uint32_t, uint32_t bytes, void** p1, uint32_t* n1, void** p2, uint32_t* n2, uint32_t) override {
        if (K_FAILED(g_double.lock)) return g_double.lock;
        // Split in two parts, filled with noise, to see both cleared.
        g_double.silentBytes.assign(bytes, 0xAB);
        *p1 = g_double.silentBytes.data();
        *n1 = bytes - 100;
        *p2 = g_double.silentBytes.data() + bytes - 100;
        *n2 = 100;
        return K_DS_OK;
    }
    // Records looping for secondary buffers only, so that playing the primary buffer cannot
    // overwrite what is known about the silent one.
    K_HRESULT Play(uint32_t, uint32_t, uint32_t flags) override {
        if (!primary) g_double.silentLooping = (flags & K_DSBPLAY_LOOPING) != 0;
        return K_DS_OK;
    }
    K_HRESULT SetCurrentPosition(uint32_t) override { return K_DS_OK; }
    // The format is stored before the scripted result is returned, so it can be inspected even
    // when the call is made to fail.
    K_HRESULT SetFormat(const K_WAVEFORMATEX* f) override {
        g_double.primaryFormat = *f;
        return g_double.setFormat;
    }
    K_HRESULT SetVolume(int32_t) override { return K_DS_OK; }
    K_HRESULT SetPan(int32_t) override { return K_DS_OK; }
    K_HRESULT SetFrequency(uint32_t) override { return K_DS_OK; }
    K_HRESULT Stop() override { return K_DS_OK; }
    K_HRESULT Unlock(void*, uint32_t, void*, uint32_t) override { return K_DS_OK; }
    K_HRESULT Restore() override { return K_DS_OK; }

    bool primary;
};

class FakeDirectSound final : public K_ComObject<FakeDirectSound, K_IDirectSound> {
public:
    FakeDirectSound() { ++g_double.live; }
    ~FakeDirectSound() { --g_double.live; }
    // The primary flag decides which scripted result applies. The description is recorded before
    // the failure check, and its format is dereferenced for secondary buffers only, because
    // DirectSound wants a null format for a primary buffer.
    K_HRESULT CreateSoundBuffer(const K_DSBUFFERDESC* d, K_IDirectSoundBuffer** out, K_IUnknown*) override {
        bool isPrimary = (d->flags & K_DSBCAPS_PRIMARYBUFFER) != 0;
        K_HRESULT hr = isPrimary ? g_double.primary : g_double.secondary;
        if (!isPrimary) {
            g_double.silentDesc = *d;
            g_double.silentFormat = *d->format;
        }
        if (K_FAILED(hr)) return hr;
        *out = new FakeBuffer(isPrimary);
        return K_DS_OK;
    }
    K_HRESULT GetCaps(K_DSCAPS* caps) override {
        // The caller must fill in the structure size before asking, as with the real interface;
        // any other size is refused and nothing is written.
        if (caps->size != 96) return K_DSERR_INVALIDPARAM;
        *caps = g_double.caps;
        // Copying the scripted caps has just replaced the caller's size with the one in g_double,
        // which is 0 unless a test sets it, so the size is put back.
        caps->size = 96;
        return K_DS_OK;
    }
    K_HRESULT DuplicateSoundBuffer(K_IDirectSoundBuffer*, K_IDirectSoundBuffer**) override { return K_E_NOINTERFACE; }
    K_HRESULT SetCooperativeLevel(void*, uint32_t level) override {
        g_double.level = level;
        return g_double.cooperative;
    }
    K_HRESULT Initialize(const K_GUID*) override { return g_double.initialize; }
};

// Class factory for the double. The cast to the interface comes before the conversion to void*,
// because a void pointer carries no type and the receiver will read it back as K_IDirectSound.
K_HRESULT MakeDouble(const K_GUID&, void** object) {
    *object = static_cast<K_IDirectSound*>(new FakeDirectSound());
    return K_S_OK;
}

// ---------------------------------------------------------------- fixture
class SoundTest : public ::testing::Test {
protected:
    // Brings process-wide state to a known start: an own log folder, empty window hooks, the
    // regular DirectSound class and a fresh double.
    void SetUp() override {
        (void)kDummyDriver;
        SetLogFolder(scratch.path().c_str());
        OpenLogFile();
        std::memset(&g_WindowHooks, 0, sizeof g_WindowHooks);
        K_CoInitialize(nullptr);
        K_RegisterDSoundObjects();
        g_double = Double{};
        // Taken last, so that blocks allocated by the steps above belong to the baseline and
        // TearDown compares only what the test itself added.
        blocks = MemGetStats().blockCount;
    }
    // A failed ASSERT leaves a test early, so sound and window may still be up here. Both are
    // closed before COM is shut down and before the blocks are counted. Registering the objects
    // again undoes UseDouble or an unregistered class.
    void TearDown() override {
        if (g_Sound.ds) EndSound();
        if (window) DestroyMainWindow();
        K_RegisterDSoundObjects();
        unsetenv("KRLIB_PROCESSOR_COUNT");
        K_CoUninitialize();
        EXPECT_EQ(MemGetStats().blockCount, blocks) << "blocks left behind";
        SetLogFolder("");
    }
    // Processor count as start-up reads it (system information step).
    void Processors(int n) {
        // The variable takes effect only through LogSystemInformation, so this must run before
        // StartSound, which chooses between thread and message loop by the count. The ASSERT here
        // returns from this helper, not from the calling test.
        setenv("KRLIB_PROCESSOR_COUNT", std::to_string(n).c_str(), 1);
        LogSystemInformation();
        ASSERT_EQ(g_SystemInfo.processorCount, n);
    }
    // Replaces the registered DirectSound class, so the next StartSound gets the fakes. It stays
    // in force until the class is registered again in TearDown.
    void UseDouble() { K_RegisterClass(K_CLSID_DirectSound, &MakeDouble); }
    void OpenWindow() {
        // Built once per process from the process id, so test programs running at the same time
        // use different names while all tests in one program share the same one.
        static std::string scope = "sound-test-" + std::to_string(getpid());
        setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
        g_Window.windowed = 1;
        g_SystemInfo.systemCode = 0x109;
        ASSERT_EQ(CreateMainWindow(), 0);
        // Reached only when creation succeeded, so TearDown does not destroy a window that was
        // never made.
        window = true;
    }
    Lines Log() { return krtest::LogLinesWithoutTime(scratch.path()); }

    krtest::ScratchDir scratch;
    int blocks = 0;
    bool window = false;
};

TEST_F(SoundTest, StartAndEndOnTheDummyDevice) {
    Processors(4);
    ASSERT_EQ(StartSound(), 0);
    ASSERT_NE(g_Sound.ds, nullptr);
    // The refused second start must leave the running sound alone; the checks below still use the
    // objects from the first one.
    EXPECT_EQ(StartSound(), -1);  // already started

    // Primary format: stereo, 16 bits, the device rate up to 44100 Hz.
    K_DSCAPS caps{};
    caps.size = sizeof caps;
    ASSERT_EQ(g_Sound.ds->GetCaps(&caps), K_DS_OK);
    K_WAVEFORMATEX f{};
    ASSERT_EQ(g_Sound.primary->GetFormat(&f, sizeof f, nullptr), K_DS_OK);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_EQ(f.channels, (caps.flags & K_DSCAPS_PRIMARYSTEREO) ? 2 : 1);
    // The smaller of the two rates wins: a device limit of 22050 would give 22050, a limit of
    // 48000 gives 44100.
    EXPECT_EQ(f.samplesPerSec, caps.maxSecondarySampleRate < 44100 ? caps.maxSecondarySampleRate : 44100u);
    EXPECT_EQ(f.avgBytesPerSec, f.samplesPerSec * f.blockAlign);
    // The silent buffer loops.
    ASSERT_NE(g_Sound.silent, nullptr);
    uint32_t status = 0;
    ASSERT_EQ(g_Sound.silent->GetStatus(&status), K_DS_OK);
    EXPECT_EQ(status, K_DSBSTATUS_PLAYING | K_DSBSTATUS_LOOPING);
    EXPECT_NE(g_Sound.thread, nullptr);
    EXPECT_EQ(g_WindowHooks.soundService, &RunSoundService);

    ASSERT_EQ(EndSound(), 0);
    EXPECT_EQ(g_Sound.ds, nullptr);
    EXPECT_EQ(g_Sound.thread, nullptr);
    EXPECT_EQ(g_WindowHooks.soundService, nullptr);
    EXPECT_EQ(EndSound(), -1);

    Lines log = Log();
    // Each search starts at the previous hit, so the indexes prove the order of the lines and not
    // just their presence.
    int a = Find(log, "DirectSound の初期化を行います");
    int b = Find(log, "DirectSound インターフェースの取得を行います....  成功", a);
    int c = Find(log, "引き続きインターフェースの初期化処理...  成功", b);
    int d = Find(log, "DirectSound デバイスを列挙します", c);
    int e = Find(log, "モジュール名:          dummy  ドライバ記述:", d);
    int g = Find(log, "最大サンプリングレート:", e);
    int h = Find(log, "DirectSound の初期化は正常に終了しました", g);
    int i = Find(log, "DirectSound の終了処理は正常に終了しました", h);
    // Has to be an ASSERT, because the indexes are used to read the log directly below.
    ASSERT_TRUE(a >= 0 && b > a && c > b && d > c && e > d && g > e && h > g && i > h)
        << a << " " << b << " " << c << " " << d << " " << e << " " << g << " " << h << " " << i;
    // The primary driver has an empty module name and must come directly under the heading, ahead
    // of the dummy device.
    EXPECT_EQ(Find(log, "モジュール名:                 ドライバ記述:Primary Sound Driver ", d), d + 1);
    // The device list sits two levels deeper, the capabilities one.
    EXPECT_EQ(Tabs(log[d]), Tabs(log[a]) + 1);
    EXPECT_EQ(Tabs(log[e]), Tabs(log[a]) + 2);
    EXPECT_EQ(Tabs(log[g]), Tabs(log[a]) + 1);
    EXPECT_EQ(Tabs(log[h]), Tabs(log[a]));
}

// The capability block from a double with known values.
TEST_F(SoundTest, CapabilityLinesAndPrimaryFormat) {
    // One set of device capabilities with the text and primary format expected from it. Rates are
    // divided by 1000 and memory by 1024: 48000 reads 48.00KHz, 1536 reads 1.50KB. The second case
    // has a mono, 8 bit primary limited to 22050 Hz, so the format has to step down in all three
    // respects.
    struct Case {
        uint32_t flags, minRate, maxRate, total, freeBytes;
        const char* lines[10];  // from the rates line on, without the indent
        uint16_t channels, bits;
        uint32_t rate;
    } cases[] = {
        {0xF0F,
         4000,
         48000,
         1536,
         512,
         {"最大サンプリングレート:48.00KHz 最小サンプリングレート:4.00KHz ",
          "総サウンドメモリ領域:1.50KB 空きサウンドメモリ領域:0.50KB ", "", "利用可能サンプリング精度",
          " プライマリ １６bit = OK  ８bit = OK ", " セカンダリ １６bit = OK  ８bit = OK ", "", "利用可能チャンネル",
          " プライマリ MONO = OK  STEREO = OK ", " セカンダリ MONO = OK  STEREO = OK "},
         2,
         16,
         44100},
        {K_DSCAPS_PRIMARYMONO | K_DSCAPS_PRIMARY8BIT | K_DSCAPS_SECONDARYSTEREO | K_DSCAPS_SECONDARY16BIT,
         100,
         22050,
         0,
         0,
         {"最大サンプリングレート:22.05KHz 最小サンプリングレート:0.10KHz ",
          "総サウンドメモリ領域:0.00KB 空きサウンドメモリ領域:0.00KB ", "", "利用可能サンプリング精度",
          " プライマリ １６bit = NO  ８bit = OK ", " セカンダリ １６bit = OK  ８bit = NO ", "", "利用可能チャンネル",
          " プライマリ MONO = OK  STEREO = NO ", " セカンダリ MONO = NO  STEREO = OK "},
         1,
         8,
         22050},
    };
    for (const Case& k : cases) {
        // A log folder per case, so that the searches below cannot hit lines of the case before.
        krtest::ScratchDir dir;
        SetLogFolder(dir.path().c_str());
        OpenLogFile();
        UseDouble();
        g_double = Double{};
        g_double.caps.flags = k.flags;
        g_double.caps.minSecondarySampleRate = k.minRate;
        g_double.caps.maxSecondarySampleRate = k.maxRate;
        g_double.caps.totalHwMemBytes = k.total;
        g_double.caps.freeHwMemBytes = k.freeBytes;
        Processors(1);
        ASSERT_EQ(StartSound(), 0);
        EXPECT_EQ(g_double.level, K_DSSCL_PRIORITY);
        const K_WAVEFORMATEX& f = g_double.primaryFormat;
        EXPECT_EQ(f.formatTag, K_WAVE_FORMAT_PCM);
        EXPECT_EQ(f.channels, k.channels);
        EXPECT_EQ(f.bitsPerSample, k.bits);
        EXPECT_EQ(f.samplesPerSec, k.rate);
        // Bytes per frame: 2 * 16 / 8 = 4 in the first case and 1 * 8 / 8 = 1 in the second, which
        // gives 176400 and 22050 bytes per second.
        EXPECT_EQ(f.blockAlign, k.channels * k.bits / 8);
        EXPECT_EQ(f.avgBytesPerSec, k.rate * f.blockAlign);
        ASSERT_EQ(EndSound(), 0);
        EXPECT_EQ(g_double.live, 0) << "every object released";

        Lines log = krtest::LogLinesWithoutTime(dir.path());
        int r = Find(log, k.lines[0]);
        ASSERT_GE(r, 0) << k.lines[0];
        // r + 11 may equal the number of lines: the highest index read directly is r + 10, and the
        // line after it is looked up with Find, which gives -1 when it is absent.
        ASSERT_LE(r + 11, static_cast<int>(log.size()));
        // The indent is cut off here because the expected texts carry none; the depth of the first
        // line is compared separately below.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(log[r + i].substr(Tabs(log[r + i])), k.lines[i]) << i;
        EXPECT_EQ(Tabs(log[r]), Tabs(log[Find(log, "DirectSound デバイスを列挙します")]));
        EXPECT_TRUE(log[r + 10].empty());
        EXPECT_EQ(Find(log, "DirectSound の初期化は正常に終了しました"), r + 11);
    }
}

TEST_F(SoundTest, SilentBufferIsFourHundredBytesOfLoopingSilence) {
    UseDouble();
    Processors(1);
    ASSERT_EQ(StartSound(), 0);
    // 400 bytes are 100 frames of 4 bytes, a little over two milliseconds at 44100 Hz, so silence
    // lasts only because the buffer loops.
    EXPECT_EQ(g_double.silentDesc.bufferBytes, 400u);
    EXPECT_EQ(g_double.silentDesc.flags, 0x8002u);
    const K_WAVEFORMATEX& f = g_double.silentFormat;
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.samplesPerSec, 44100u);
    EXPECT_EQ(f.bitsPerSample, 16);
    EXPECT_EQ(f.blockAlign, 4);
    EXPECT_EQ(f.avgBytesPerSec, 176400u);
    // The fake's Lock sizes this vector from the requested byte count, so 400 also shows that the
    // whole buffer was locked. It was filled with 0xAB, so zeros can only come from the module.
    ASSERT_EQ(g_double.silentBytes.size(), 400u);
    for (uint8_t v : g_double.silentBytes) ASSERT_EQ(v, 0);  // both locked parts cleared
    EXPECT_TRUE(g_double.silentLooping);
}

// Each failure gives its line; the early ones leave sound off.
TEST_F(SoundTest, FailuresAndTheirLines) {
    // The arrange functions capture nothing, which lets them convert to plain function pointers;
    // they work on g_double or the class registry.
    struct Case {
        const char* name;
        void (*arrange)();
        int result;
        const char* line;
        bool silent = false;  // the silent buffer survives the failure
    } cases[] = {
        {"no class", [] { K_UnregisterClass(K_CLSID_DirectSound); }, -1,
         "DirectSound インターフェースの取得を行います....  DirectSoundインターフェースの作成に失敗しました"},
        {"initialise", [] { g_double.initialize = K_DSERR_NODRIVER; }, -1, "エラーコード 88780078"},
        {"cooperative level", [] { g_double.cooperative = K_DSERR_INVALIDPARAM; }, -1,
         "DirectSoundの協調レベルの設定に失敗しました"},
        {"primary", [] { g_double.primary = K_DSERR_OUTOFMEMORY; }, -1,
         "DirectSoundのプライマリサウンドバッファの作成に失敗しました"},
        {"format", [] { g_double.setFormat = K_DSERR_BADFORMAT; }, 0,
         "DirectSoundのプライマリサウンドバッファのフォーマット設定に失敗しました", true},
        {"silent buffer", [] { g_double.secondary = K_DSERR_OUTOFMEMORY; }, 0, "無音バッファの作成に失敗しました"},
        {"silent lock", [] { g_double.lock = K_DSERR_INVALIDCALL; }, 0, "無音バッファのロックに失敗しました"},
    };
    Processors(1);
    for (const Case& k : cases) {
        krtest::ScratchDir dir;
        SetLogFolder(dir.path().c_str());
        OpenLogFile();
        g_double = Double{};
        UseDouble();
        // Must come after the reset and UseDouble: the first case removes the class that UseDouble
        // registers, and the others set fields that the reset would clear.
        k.arrange();
        EXPECT_EQ(StartSound(), k.result) << k.name;
        Lines log = krtest::LogLinesWithoutTime(dir.path());
        EXPECT_GE(Find(log, k.line), 0) << k.name;
        if (k.result == -1) {
            // A failed start has to undo its own work: no interface is kept, and the live count
            // shows that objects made before the failing step were released too.
            EXPECT_EQ(g_Sound.ds, nullptr) << k.name;
            EXPECT_EQ(g_double.live, 0) << k.name;
            EXPECT_EQ(Find(log, "DirectSound の初期化は正常に終了しました"), -1) << k.name;
            EXPECT_EQ(EndSound(), -1);
            RunSoundService();  // a service pass without sound does nothing
        } else {
            // A refused primary format does not stop the silent buffer from being made. When the
            // lock fails, the buffer already exists, yet it must not stay in g_Sound.
            EXPECT_EQ(g_Sound.silent != nullptr, k.silent) << k.name;
            EXPECT_GE(Find(log, "DirectSound の初期化は正常に終了しました"), 0) << k.name;
            EXPECT_EQ(EndSound(), 0);
            EXPECT_EQ(g_double.live, 0) << k.name;
        }
    }
}

// The real stand-in with no usable audio driver: start-up logs the failure
// and goes on with the silent output, where playback still advances in time.
TEST_F(SoundTest, NoUsableDeviceFallsBackToSilentOutput) {
    Processors(4);
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    int r = StartSound();
    // Put back before the first ASSERT, so that a failure here cannot leave the unusable driver
    // name to later tests in this process.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(r, 0);
    ASSERT_NE(g_Sound.ds, nullptr);
    Lines log = Log();
    int a = Find(log, "引き続きインターフェースの初期化処理...  初期化に失敗しました");
    EXPECT_GE(a, 0);
    // The error code and the notice about silent output must follow the failure directly, with no
    // line between them.
    EXPECT_EQ(Find(log, "エラーコード 88780078"), a + 1);
    EXPECT_EQ(Find(log, "音の出力装置が無いので、音を出さずに再生を続けます"), a + 2);
    EXPECT_GE(Find(log, "DirectSound の初期化は正常に終了しました"), a);

    // A tenth of a second played once ends by itself after about that long.
    K_WAVEFORMATEX f{K_WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    K_DSBUFFERDESC desc{};
    desc.size = sizeof desc;
    // 4410 frames of 4 bytes are 17640 bytes, and at 176400 bytes per second that is 0.1 s.
    desc.bufferBytes = 4410 * 4;
    desc.format = &f;
    K_IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(g_Sound.ds->CreateSoundBuffer(&desc, &b, nullptr), K_DS_OK);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(b->Play(0, 0, 0), K_DS_OK);
    uint32_t status = K_DSBSTATUS_PLAYING;
    // The status starts out as playing so that the loop is entered, and the 3 s limit ends the
    // test if playback never stops.
    while ((status & K_DSBSTATUS_PLAYING) && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(b->GetStatus(&status), K_DS_OK);
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(status & K_DSBSTATUS_PLAYING, 0u);
    // The lower bound sits under the nominal 100 ms to leave room for timing, but still catches a
    // buffer that ends at once.
    EXPECT_GE(took.count(), 80);
    EXPECT_LT(took.count(), 3000);
    b->Release();
    EXPECT_EQ(EndSound(), 0);
}

// Atomic because the refill functions run on the service thread while the test thread reads the
// counts.
struct Counter {
    std::atomic<int> streams{0};
    std::atomic<int> players{0};
    std::atomic<int> idle{0};
    std::atomic<int> released{0};
};
Counter g_count;
int CountStream(SoundObject*) { return ++g_count.streams; }
int CountPlayer(SoftSoundObject*) { return ++g_count.players; }
// The two idle callbacks go to objects that are listed but not active, so any count in idle means
// that a pass served something it should have skipped.
int CountIdleSound(SoundObject*) { return ++g_count.idle; }
int CountIdlePlayer(SoftSoundObject*) { return ++g_count.idle; }
void CountRelease(SoundObject*) { ++g_count.released; }

// A streaming sound, a non-streaming one, a playing and a stopped player.
void MakeServiceObjects() {
    // Cleared before anything is linked: with the service thread already running, a later reset
    // could wipe out real calls.
    g_count.streams = g_count.players = g_count.idle = g_count.released = 0;
    SoundObject* s = nullptr;
    Handle h = NewSoundHandle(&s);
    ASSERT_NE(h, -1);
    // The sound is filled in before it is linked, because from then on a pass on the service
    // thread may pick it up.
    s->streaming = 1;
    s->refill = &CountStream;
    s->releaseSource = &CountRelease;
    ASSERT_EQ(LinkStreamSound(h), 0);
    // The second link succeeds without adding an entry. A duplicate would show in the
    // one-processor test as 4 stream calls after two passes instead of 2.
    ASSERT_EQ(LinkStreamSound(h), 0);  // linked once
    Handle quiet = NewSoundHandle(&s);
    // The streaming field is left unset here, so this sound is in the stream list but must be
    // passed over.
    s->refill = &CountIdleSound;
    ASSERT_EQ(LinkStreamSound(quiet), 0);
    SoftSoundObject* p = nullptr;
    ASSERT_NE(NewSoftSoundHandle(1, &p), -1);
    p->playing = 1;
    p->refill = &CountPlayer;
    ASSERT_NE(NewSoftSoundHandle(1, &p), -1);
    p->refill = &CountIdlePlayer;
    ASSERT_NE(NewSoftSoundHandle(0, &p), -1);  // data, not in the player list
}

TEST_F(SoundTest, ServiceThreadRefillsAndStopsPromptly) {
    Processors(4);
    ASSERT_EQ(StartSound(), 0);
    ASSERT_NE(g_Sound.thread, nullptr);
    MakeServiceObjects();
    // Polls for at most 500 * 10 ms = 5 s and leaves as soon as both counts reach 3, so a slow
    // machine does not fail and a fast one does not wait.
    for (int i = 0; i < 500 && (g_count.streams < 3 || g_count.players < 3); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(g_count.streams.load(), 3);
    EXPECT_GE(g_count.players.load(), 3);
    EXPECT_EQ(g_count.idle.load(), 0);
    int before = g_Sound.servicePasses.load();
    ASSERT_EQ(EndSound(), 0);
    // Allows for a pass under way and one more starting while the stop request gets through;
    // beyond that the thread did not stop promptly.
    EXPECT_LE(g_Sound.servicePasses.load(), before + 2);
    EXPECT_EQ(g_Sound.stopFlag.load(), 2);
    int streams = g_count.streams.load();
    // Gives a thread that wrongly survived time to make further passes, which would change the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_count.streams.load(), streams) << "no pass after EndSound";
    // Two sounds were made, but only the streaming one has a releaseSource callback, hence 1.
    EXPECT_EQ(g_count.released.load(), 1);  // EndSound deleted the sounds
}

// 0 before the first refill, 1 while one is running, 2 once it has finished. The 40 ms sleep keeps
// the value at 1 long enough for the test to act inside a pass.
std::atomic<int> g_inRefill{0};
int SlowRefill(SoundObject*) {
    g_inRefill = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    g_inRefill = 2;
    return 0;
}

// A deletion waits for the pass in progress: the thread never sees a
// half-deleted object.
TEST_F(SoundTest, DeletionWaitsForTheServicePass) {
    Processors(4);
    ASSERT_EQ(StartSound(), 0);
    g_inRefill = 0;
    SoundObject* s = nullptr;
    Handle h = NewSoundHandle(&s);
    ASSERT_NE(h, -1);
    s->streaming = 1;
    s->refill = &SlowRefill;
    ASSERT_EQ(LinkStreamSound(h), 0);
    // Waits until the thread is inside the refill, so that the deletion below is sure to meet a
    // pass in progress.
    for (int i = 0; i < 500 && g_inRefill != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_inRefill.load(), 1);
    ASSERT_EQ(DeleteSoundMem(h), 0);
    // Still 1 here would mean that DeleteSoundMem returned while the refill was using the object.
    EXPECT_EQ(g_inRefill.load(), 2);
}

// One processor: no thread; the passes run inside the message processing
// and EndSound does not pump messages.
TEST_F(SoundTest, OneProcessorRunsThePassesInTheMessageLoop) {
    Processors(1);
    OpenWindow();
    ASSERT_EQ(StartSound(), 0);
    EXPECT_EQ(g_Sound.thread, nullptr);
    MakeServiceObjects();
    std::this_thread::sleep_for(std::chrono::milliseconds(70));
    EXPECT_EQ(g_count.streams.load(), 0) << "nothing runs without the message loop";
    // Each pump makes one pass here, and one sound and one player are active, so two pumps give 2
    // for both counts.
    ASSERT_EQ(PumpWindowMessages(), 0);
    ASSERT_EQ(PumpWindowMessages(), 0);
    EXPECT_EQ(g_count.streams.load(), 2);
    EXPECT_EQ(g_count.players.load(), 2);
    EXPECT_EQ(g_count.idle.load(), 0);
    // Stays 0 although two passes ran: this counter covers the passes of the thread, not those
    // made from the message loop.
    EXPECT_EQ(g_Sound.servicePasses.load(), 0);

    constexpr uint32_t kMarker = K_WM_USER + 77;
    // A message of the test's own as a probe: if EndSound pumped messages, it would be gone from
    // the queue afterwards. The peek filters on this one number, so other messages do not matter.
    ASSERT_TRUE(K_PostMessageA(g_Window.hwnd, kMarker, 0, 0));
    ASSERT_EQ(EndSound(), 0);
    K_MSG msg{};
    EXPECT_TRUE(K_PeekMessageA(&msg, g_Window.hwnd, kMarker, kMarker, K_PM_REMOVE)) << "EndSound pumped messages";
}

// With the thread, EndSound keeps the window's messages flowing while it waits.
TEST_F(SoundTest, StopHandshakePumpsMessages) {
    Processors(4);
    OpenWindow();
    ASSERT_EQ(StartSound(), 0);
    ASSERT_NE(g_Sound.thread, nullptr);
    constexpr uint32_t kMarker = K_WM_USER + 78;
    ASSERT_TRUE(K_PostMessageA(g_Window.hwnd, kMarker, 0, 0));
    ASSERT_EQ(EndSound(), 0);
    K_MSG msg{};
    // The counterpart of the one-processor test: the marker must be gone, because EndSound handled
    // messages while waiting for the thread.
    EXPECT_FALSE(K_PeekMessageA(&msg, g_Window.hwnd, kMarker, kMarker, K_PM_REMOVE));
}

TEST_F(SoundTest, HandlesAndDeletion) {
    Processors(1);
    ASSERT_EQ(StartSound(), 0);
    MakeServiceObjects();
    SoundObject* s = nullptr;
    Handle h = NewSoundHandle(&s);
    ASSERT_NE(h, -1);
    EXPECT_EQ(HandleTypeOf(h), HTYPE_SOUND);
    s->streaming = 1;
    s->refill = &CountIdleSound;
    ASSERT_EQ(LinkStreamSound(h), 0);
    ASSERT_EQ(DeleteSoundMem(h), 0);
    EXPECT_EQ(DeleteSoundMem(h), -1);  // stale
    EXPECT_EQ(LinkStreamSound(h), -1);
    // A single pass made by hand. The earlier streaming sound must still be served, which shows
    // that taking one sound out of the list leaves the rest linked.
    RunSoundService();
    EXPECT_EQ(g_count.idle.load(), 0) << "a deleted sound left in the stream list";
    EXPECT_EQ(g_count.streams.load(), 1);

    Handle data = NewSoftSoundHandle(0, nullptr);
    Handle player = NewSoftSoundHandle(1, nullptr);
    EXPECT_EQ(HandleTypeOf(player), HTYPE_SOFTSOUND);
    // Data and players share one handle type, yet each delete function takes only its own kind.
    // The refused calls leave the objects alone, since the matching deletes then succeed.
    EXPECT_EQ(DeleteSoftSoundPlayer(data), -1);
    EXPECT_EQ(DeleteSoftSound(player), -1);
    EXPECT_EQ(DeleteSoftSound(data), 0);
    EXPECT_EQ(DeleteSoftSoundPlayer(player), 0);
    // Indexes beyond the software sound table are refused, not read.
    EXPECT_EQ(DeleteSoftSound(MakeHandle(HTYPE_SOFTSOUND, 0, 9000)), -1);
    EXPECT_EQ(DeleteSoundMem(-1), -1);
    EXPECT_EQ(DeleteSoundMem(0), -1);
    EXPECT_EQ(DeleteMusicMem(h), -1);  // wrong type

    // The current music: a sound, then a MIDI music.
    Handle music = NewSoundHandle(nullptr);
    // The second argument tells the kind of handle, 0 for a sound and 1 for MIDI music, and it
    // must agree with the handle's type.
    ASSERT_EQ(SetCurrentMusic(music, 0), 0);
    ASSERT_EQ(StopMusic(), 0);
    EXPECT_EQ(g_Sound.currentMusic, 0);
    EXPECT_EQ(DeleteSoundMem(music), -1) << "StopMusic deletes the music";
    MidiObject* m = nullptr;
    Handle midi = NewMusicHandle(&m);
    EXPECT_EQ(HandleTypeOf(midi), HTYPE_MUSIC);
    // The music object takes over this block and frees it when deleted; otherwise the block count
    // in TearDown would not match.
    m->data = MemAlloc(64, "", 0);
    m->playing = 1;
    ASSERT_EQ(SetCurrentMusic(midi, 1), 0);
    // The refused call leaves the MIDI music as the current one: StopMusic still finds and deletes
    // it.
    EXPECT_EQ(SetCurrentMusic(midi, 0), -1);
    ASSERT_EQ(StopMusic(), 0);
    EXPECT_EQ(DeleteMusicMem(midi), -1);
    EXPECT_EQ(StopMusic(), 0);  // nothing to stop

    // Left-overs go with EndSound (the fixture checks the allocator).
    NewMusicHandle(&m);
    m->data = MemAlloc(32, "", 0);
    ASSERT_EQ(EndSound(), 0);
    // Still just the streaming sound from MakeServiceObjects; the other sounds made here had no
    // releaseSource.
    EXPECT_EQ(g_count.released.load(), 1);
}

// Plain integers are enough, unlike in Counter, since the test thread makes the calls itself
// through the hooks.
struct MovieLog {
    int pauses = 0, resumes = 0, updates = 0, releases = 0;
};
MovieLog g_movies;
// Filled by position, so the order must match the members of MovieOps: pause, resume, update,
// release.
const MovieOps kMovieOps = {
    [](MovieObject*) { return ++g_movies.pauses; },
    [](MovieObject*) { return ++g_movies.resumes; },
    [](MovieObject*) { return ++g_movies.updates; },
    [](MovieObject*) { ++g_movies.releases; },
};

TEST_F(SoundTest, MoviesFollowTheWindow) {
    Processors(1);
    ASSERT_EQ(StartSound(), 0);
    g_movies = MovieLog{};
    MovieObject* playing = nullptr;
    MovieObject* stopped = nullptr;
    Handle a = NewMovieHandle(&playing);
    ASSERT_NE(NewMovieHandle(&stopped), -1);
    EXPECT_EQ(HandleTypeOf(a), HTYPE_MOVIE);
    playing->ops = stopped->ops = &kMovieOps;
    playing->playing = 1;

    // SetUp cleared the hooks, so calling through them also shows that StartSound installed them.
    g_WindowHooks.updateMovies();
    EXPECT_EQ(g_movies.updates, 1);
    g_WindowHooks.pauseMovies();
    // Both movies have the same callbacks, so a count of 1 means the stopped movie was left out.
    EXPECT_EQ(g_movies.pauses, 1);
    EXPECT_EQ(playing->playing, 0);
    g_WindowHooks.updateMovies();
    EXPECT_EQ(g_movies.updates, 1) << "paused movies are not updated";
    g_WindowHooks.resumeMovies();
    g_WindowHooks.resumeMovies();
    EXPECT_EQ(g_movies.resumes, 1) << "only movies the window paused resume, once";
    EXPECT_EQ(playing->playing, 1);
    EXPECT_EQ(stopped->playing, 0);

    // The table holds 100 movies.
    std::vector<Handle> more;
    // Creates movies until the table refuses with -1. Two exist already, so 98 more make 100.
    for (Handle h; (h = NewMovieHandle(nullptr)) != -1;) more.push_back(h);
    EXPECT_EQ(more.size(), 98u);
    ASSERT_EQ(DeleteMovie(a), 0);
    EXPECT_EQ(g_movies.releases, 1);
    ASSERT_EQ(EndSound(), 0);
    // The stopped movie supplies the second release. The 98 fillers were given no callbacks, so
    // they add nothing to the count.
    EXPECT_EQ(g_movies.releases, 2);
}

// Stands outside the fixture because the tables are built without sound, window or log.
TEST(MovieColourTables, ValuesAtTheEnds) {
    ASSERT_EQ(BuildMovieColourTables(), 0);
    const MovieColourTables& t = g_MovieColour;
    // Luma is (i - 16) times its factor, the colour parts are (i - 128) times theirs, and both
    // green parts have the sign reversed. At 235 luma is 219 * 19070 = 4176330 and red is 107 *
    // 26148 = 2797836; at 128 all colour parts are 0.
    struct Row {
        int i, luma, red, greenU, greenV, blue;
    } rows[] = {
        {0, -16 * 19070, -128 * 26148, 128 * 6406, 128 * 13320, -128 * 33062},
        {16, 0, -112 * 26148, 112 * 6406, 112 * 13320, -112 * 33062},
        {128, 112 * 19070, 0, 0, 0, 0},
        {235, 219 * 19070, 107 * 26148, -107 * 6406, -107 * 13320, 107 * 33062},
        {255, 239 * 19070, 127 * 26148, -127 * 6406, -127 * 13320, 127 * 33062},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(t.luma[r.i], r.luma) << r.i;
        EXPECT_EQ(t.redFromV[r.i], r.red) << r.i;
        EXPECT_EQ(t.greenFromU[r.i], r.greenU) << r.i;
        EXPECT_EQ(t.greenFromV[r.i], r.greenV) << r.i;
        EXPECT_EQ(t.blueFromU[r.i], r.blue) << r.i;
    }
    // Checks both sides of each limit, -1 and 0 as well as 255 and 256, and values far outside,
    // where the result has to stay at 0 or 255.
    const int clamps[][2] = {{-512, 0},  {-1, 0},    {0, 0},     {16, 16},  {128, 128},
                             {235, 235}, {255, 255}, {256, 255}, {767, 255}};
    for (const auto& c : clamps) EXPECT_EQ(MovieClamp(c[0]), c[1]) << c[0];
}

}  // namespace
