// Device start-up: the log of a start, screen settings, formats and caps.
#include <cstdlib>
#include <string>

#include "krlib/KrLib.h"
#include "tests/graphics/graphics_fixture.h"

namespace gfxtest {
namespace {

// Lines must appear in this order (others may come between).
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    // Index just after the last match, where the next search begins. After a match at index 4 it
    // is 5, so one line cannot satisfy two entries, and a repeated text such as 成功 must appear
    // again later in the log.
    size_t at = 0;
    for (const std::string& w : want) {
        auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), w);
        // Leaves only this helper on failure, before the end iterator is turned into an index; the
        // calling test carries on with its other checks.
        ASSERT_NE(it, lines.end()) << "missing or out of order: " << w;
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
}

// The driver line names the device: the OpenGL device gives the renderer
// and version OpenGL reports.
std::string DriverLine() {
    // The software device has a fixed description, so its line can be written out whole.
    if (ChosenGraphicsDevice() != &K_GlD3D9Device)
        return "Driver:krlib_soft_d3d9  Description:KrLib Software Direct3D 9 Device";
    // Version and renderer differ between machines, so the expected line is built from what the
    // probe reports.
    const K_GlRendererInfo& gl = K_ProbeOpenGL();
    return std::string("Driver:OpenGL ") + gl.version + "  Description:" + gl.renderer;
}

TEST_F(GraphicsTest, StartUpLogsDeviceFormatsAndCaps) {
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    EXPECT_NE(g_GraphicsDevice.deviceEx, nullptr);
    // Asked for after the start, because starting can change the chosen device, for instance when
    // it falls back to software.
    const std::string driver = DriverLine();
    auto lines = Log();
    ExpectInOrder(lines, {
                             "DirectDraw オブジェクトの取得を行います....  成功",
                             "引き続き初期化処理... 初期化に成功しました",
                             "IDirect3D9Ex オブジェクトを取得します.... 成功",
                             "IDirect3DDevice9Ex オブジェクトを取得します.... ハードウエア頂点演算を使用します",
                             "成功",
                             driver,
                             "画面のフォーマットは D3DFMT_X8R8G8B8 です",
                             "Ｚバッファのフォーマットは D3DFMT_D16 です",
                             "16bit カラーフォーマットは K_D3DFMT_R5G6B5 です",
                             "32bit カラーフォーマットは K_D3DFMT_X8R8G8B8 です",
                             "アルファ付き 16bit カラーフォーマットは K_D3DFMT_A4R4G4B4 です",
                             "アルファ付き 32bit カラーフォーマットは K_D3DFMT_A8R8G8B8 です",
                             "アルファテスト用 16bit カラーフォーマットは K_D3DFMT_A1R5G5B5 です",
                             "アルファテスト用 32bit カラーフォーマットは K_D3DFMT_A8R8G8B8 です",
                             "ＤＸＴ１テクスチャフォーマットは K_D3DFMT_DXT1 です",
                             "ＤＸＴ２テクスチャフォーマットは K_D3DFMT_DXT2 です",
                             "ＤＸＴ３テクスチャフォーマットは K_D3DFMT_DXT3 です",
                             "ＤＸＴ４テクスチャフォーマットは K_D3DFMT_DXT4 です",
                             "ＤＸＴ５テクスチャフォーマットは K_D3DFMT_DXT5 です",
                             "描画用 16bit カラーフォーマットは K_D3DFMT_R5G5B5 です",
                             "描画用 32bit カラーフォーマットは K_D3DFMT_X8R8G8B8 です",
                             "描画用アルファ付き 32bit カラーフォーマットは K_D3DFMT_A8R8G8B8 です",
                             "最大テクスチャサイズ　幅:4096 高さ:4096",
                             "テクスチャステージテンポラリレジスタ：使用可",
                             "減算合成のハードウェア対応：ネイティブ",
                             "頂点シェーダーバージョンコード：0",
                             "ピクセルシェーダーバージョンコード：0",
                         });
    // The lock test measured both ways and chose one of them.
    bool timed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // rfind with position 0 tests for a prefix. The measured times vary from run to run, so
        // only the text before and between them is compared.
        return l.rfind("バックバッファロック転送の時間:", 0) == 0 &&
               l.find("nsec  一時的な描画可能バッファを使用した転送の時間:") != std::string::npos;
    });
    EXPECT_TRUE(timed);
    // Which way wins depends on the timings, so either line is accepted, but one of them must be
    // there.
    EXPECT_TRUE(LogHas("バックバッファロックを使用します") || LogHas("バックバッファロックを使用しません"));
    EXPECT_TRUE(LogHas("Ｚバッファを作成します.... 成功"));
    // The smallest powers of two that hold a 640 x 480 screen: 640 goes up to 1024, 480 to 512.
    EXPECT_EQ(g_GraphicsDevice.depthWidth, 1024);
    EXPECT_EQ(g_GraphicsDevice.depthHeight, 512);
    // The measurement needs ten intervals in a row within a millisecond of
    // each other, which a busy machine may not give in one go (it then
    // records -1): measure again a few times before judging.
    for (int attempt = 0; attempt < 5 && g_GraphicsDevice.vblankPeriod < 0; ++attempt) MeasureVBlankInterval();
    EXPECT_GT(g_GraphicsDevice.vblankPeriod, 10000);  // a 60 Hz desktop: about 16667 microseconds
    EXPECT_LT(g_GraphicsDevice.vblankPeriod, 25000);

    ASSERT_EQ(StopGraphicsSystem(), 0);
    EXPECT_TRUE(LogHas("Direct3DDevice9 の解放 3"));
    EXPECT_TRUE(LogHas("Direct3D9 DLL の解放 4"));
    // Every object the device counts must be gone once the system has stopped, so a missed Release
    // during shutdown shows up here.
    gfxtest::ExpectLiveDeviceObjects(0);
    EXPECT_EQ(g_GraphicsDevice.started, 0);
}

// The graphics module chooses and registers the device itself:
// KRLIB_DEVICE overrides SetGraphicsDevice's choice, an unknown name keeps
// that choice with a log line, and OpenGL asked for where no context can be
// made (SDL's dummy driver) gives the software device with a log line.
TEST_F(GraphicsTest, DeviceIsChosenByTheCallAndTheEnvironment) {
    // Decides what the OpenGL rows expect: the OpenGL device where a context can be made,
    // otherwise the software device and a log line.
    const bool gl = K_ProbeOpenGL().available;
    // The run's own choice comes back afterwards, for the tests after this one.
    const bool runChose = std::getenv("KRLIB_DEVICE") != nullptr;
    // Copied into a string because the pointer from getenv may not survive the setenv calls below.
    const std::string runChoice = runChose ? std::getenv("KRLIB_DEVICE") : "";
    const std::string noContext = "OpenGL 3.3 のコンテキストを作成できません、soft デバイスを使用します";
    struct Case {
        const char* env;  // KRLIB_DEVICE, or null
        int request;      // SetGraphicsDevice
        bool openGL;      // the OpenGL device draws (where a context can be made)
        const char* line;
    };
    // In the first three rows the variable asks for something other than the call and wins. The
    // unknown name leaves the call's choice standing, and with the variable unset the call decides
    // alone.
    const Case cases[] = {
        {"soft", KRLIB_DEVICE_OPENGL, false, nullptr},
        {"software", KRLIB_DEVICE_AUTO, false, nullptr},
        {"opengl", KRLIB_DEVICE_SOFTWARE, true, nullptr},
        {"gl-not-built", KRLIB_DEVICE_SOFTWARE, false,
         "KRLIB_DEVICE で指定されたデバイス gl-not-built はありません、soft を使用します"},
        {nullptr, KRLIB_DEVICE_SOFTWARE, false, nullptr},
        {nullptr, KRLIB_DEVICE_OPENGL, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + std::to_string(c.request));
        ASSERT_EQ(SetGraphicsDevice(c.request), 0);
        // The variable is set before the start, since that is when the choice is made.
        if (c.env) setenv("KRLIB_DEVICE", c.env, 1);
        else unsetenv("KRLIB_DEVICE");
        const int started = StartGraphicsSystem();
        ASSERT_EQ(started, 0);
        EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        // A row that asks for OpenGL still expects the software device when the probe found no
        // context.
        const bool openGL = c.openGL && gl;
        EXPECT_EQ(ChosenGraphicsDevice(), openGL ? &K_GlD3D9Device : &K_SoftD3D9Device);
        if (c.line) {
            EXPECT_TRUE(LogHas(c.line));
        }
        // Checked in both directions: the line must appear when OpenGL was wanted and could not be
        // had, and must be absent otherwise, so the soft rows also prove that they do not log it.
        EXPECT_EQ(LogHas(noContext), c.openGL && !gl);
        StopGraphicsSystem();
        // The next case must start from an untouched device structure, not from what the last run
        // left in it.
        g_GraphicsDevice = GraphicsDevice{};
        OpenLogFile();  // a fresh log for the next case
    }
    // Unset and empty are different states of the variable, so one that was absent is removed
    // again rather than set to an empty string.
    if (runChose) setenv("KRLIB_DEVICE", runChoice.c_str(), 1);
    else unsetenv("KRLIB_DEVICE");
    SetGraphicsDevice(KRLIB_DEVICE_AUTO);
}

TEST_F(GraphicsTest, SetGraphicsDeviceRefusesOtherValuesAndCallsAfterInitLibrary) {
    EXPECT_EQ(SetGraphicsDevice(3), -1);
    EXPECT_TRUE(LogHas("SetGraphicsDevice: 3 は使用できないデバイスの値です"));
    // Raises the flag by hand, so the refusal can be tested without running InitLibrary. It is
    // lowered again before the last call, which must succeed.
    g_Library.initialised = 1;
    EXPECT_EQ(SetGraphicsDevice(KRLIB_DEVICE_SOFTWARE), -1);
    g_Library.initialised = 0;
    EXPECT_TRUE(LogHas("SetGraphicsDevice は InitLibrary の前に呼んでください"));
    EXPECT_EQ(SetGraphicsDevice(KRLIB_DEVICE_AUTO), 0);
}

TEST_F(GraphicsTest, UnsetSizeStartsAt640x480With16Bits) {
    SKIP_WITHOUT_DEVICE_CONTROL(setDesktopMode);
    // The desktop has to be in place before the start, which reads its format. Only the format
    // carries over to the back buffer: the size becomes 640 x 480, not 1920 x 1080.
    gfxtest::DeviceControls().setDesktopMode(1920, 1080, K_D3DFMT_R5G6B5, 60);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    int w = 0, h = 0, d = 0;
    // No SetScreenSettings call comes before this, so these are the values a program gets when it
    // asks for nothing.
    QueryScreenInfo(&w, &h, &d);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(d, 16);
    K_D3DSURFACE_DESC desc{};
    g_GraphicsDevice.backBuffer->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(desc.Height, 480u);
    EXPECT_EQ(desc.Format, K_D3DFMT_R5G6B5);
    EXPECT_TRUE(LogHas("画面のフォーマットは D3DFMT_R5G6B5 です"));
    // A 16-bit screen prefers R5G6B5 for 16-bit render targets.
    EXPECT_TRUE(LogHas("描画用 16bit カラーフォーマットは D3DFMT_R5G6B5 です"));
    EXPECT_EQ(g_GraphicsDevice.formats[FORMAT_SLOT_TARGET_SCREEN], K_D3DFMT_R5G6B5);
}

TEST_F(GraphicsTest, FullScreen320x240RunsAt640x480AndReports320x240) {
    g_Window.windowed = 0;
    g_SystemInfo.systemCode = 0x105;  // before Vista: a true full-screen device
    SetScreenSettings(320, 240, 16);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    // The request is remembered apart from the real size. QueryScreenSize then gives the 640 x 480
    // that is drawn, QueryScreenInfo the 320 x 240 that was asked for.
    EXPECT_EQ(g_GraphicsDevice.requested320x240, 1);
    int w = 0, h = 0;
    QueryScreenSize(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    QueryScreenInfo(&w, &h, nullptr);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    K_D3DSURFACE_DESC desc{};
    g_GraphicsDevice.backBuffer->GetDesc(&desc);
    EXPECT_EQ(desc.Width, 640u);
    EXPECT_EQ(desc.Height, 480u);
    // The device itself is full screen here. On newer systems the same request ends in a windowed
    // device, as the test at the end shows.
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 0);
    EXPECT_EQ(desc.Format, K_D3DFMT_R5G6B5);  // the adapter lists R5G6B5 modes
}

TEST_F(GraphicsTest, UnsupportedDepthIsRefused) {
    g_Window.windowed = 0;
    g_SystemInfo.systemCode = 0x105;
    SetScreenSettings(640, 480, 24);
    // Full screen cannot fall back: neither the device nor the display mode takes 24 bits.
    EXPECT_EQ(StartGraphicsSystem(), -1);
    EXPECT_TRUE(LogHas("非対応のバックバッファービット深度が指定されました"));
    // A refused start must leave nothing behind: not marked as started, and with no device object
    // alive.
    EXPECT_EQ(g_GraphicsDevice.started, 0);
    gfxtest::ExpectLiveDeviceObjects(0);
}

TEST_F(GraphicsTest, ZeroMaximumTextureSizeReadsAs256) {
    SKIP_WITHOUT_DEVICE_CONTROL(setMaxTextureSize);
    // Makes the device report no limit at all. Taken literally, a maximum of 0 would rule out
    // every texture, so the start puts 256 in its place for width, height and size.
    gfxtest::DeviceControls().setMaxTextureSize(0, 0);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_EQ(g_GraphicsDevice.maxTextureWidth, 256);
    EXPECT_EQ(g_GraphicsDevice.maxTextureHeight, 256);
    EXPECT_EQ(g_GraphicsDevice.maxTextureSize, 256);
    EXPECT_TRUE(LogHas("最大テクスチャサイズ　幅:256 高さ:256"));
}

TEST_F(GraphicsTest, MissingBlendOperationIsEmulated) {
    SKIP_WITHOUT_DEVICE_CONTROL(setMiscCaps);
    // With both capabilities off the start still succeeds: subtractive blending is marked for
    // emulation, and the temporary register is logged as unavailable.
    gfxtest::DeviceControls().setMiscCaps(false, false);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_EQ(g_GraphicsDevice.nativeBlendOp, 0);
    EXPECT_TRUE(LogHas("減算合成のハードウェア対応：エミュレート"));
    EXPECT_TRUE(LogHas("テクスチャステージテンポラリレジスタ：使用不可"));
}

// One row of the fallback table: the formats the device is told to refuse, the desktop format, the
// slot to look at and what it must hold, and the log line that reports the choice. A slot of
// FORMAT_SLOT_COUNT stands for the depth buffer, and expected is then not read.
struct SlotCase {
    const char* name;
    std::vector<K_D3DFORMAT> missing;
    K_D3DFORMAT desktop;
    int slot;
    K_D3DFORMAT expected;
    const char* line;
};

// Joins the graphics set-up and clean-up of GraphicsTest with the row that GetParam returns.
class SlotFallbackTest : public GraphicsTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotFallbackTest, ChoosesTheNextCandidate) {
    // Both controls are checked before either is used, so a device with only one of them skips
    // without having been changed.
    SKIP_WITHOUT_DEVICE_CONTROL(setDesktopMode);
    SKIP_WITHOUT_DEVICE_CONTROL(setFormatSupported);
    const SlotCase& c = GetParam();
    gfxtest::DeviceControls().setDesktopMode(1920, 1080, c.desktop, 60);
    // Formats are refused before the start, because the slots are filled during it.
    for (K_D3DFORMAT f : c.missing) gfxtest::DeviceControls().setFormatSupported(f, false);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    // The remaining format must be good enough to keep Direct3D in use; otherwise the slots below
    // would say nothing about the fallback.
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    // FORMAT_SLOT_COUNT is not a slot to index with, so the depth format is compared with a fixed
    // value instead.
    if (c.slot == FORMAT_SLOT_COUNT) EXPECT_EQ(g_GraphicsDevice.depthFormat, K_D3DFMT_D24X8);
    else EXPECT_EQ(g_GraphicsDevice.formats[c.slot], c.expected);
    EXPECT_TRUE(LogHas(c.line)) << c.line;
}

// Each row takes away one first choice and names the next. Without X8R8G8B8 the desktop is R5G6B5,
// so the screen does not use the missing format. The DXT rows log that the format cannot be used,
// yet their slots still receive an uncompressed one: A1R5G5B5 for DXT1, A8R8G8B8 for DXT5. The
// function at the end turns name into the test's suffix, so names must be unique and limited to
// characters valid in a test name.
INSTANTIATE_TEST_SUITE_P(
    Formats, SlotFallbackTest,
    ::testing::Values(SlotCase{"NoR5G6B5",
                               {K_D3DFMT_R5G6B5},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_COLOR16,
                               K_D3DFMT_X1R5G5B5,
                               "16bit カラーフォーマットは K_D3DFMT_X1R5G5B5 です"},
                      SlotCase{"NoX8R8G8B8",
                               {K_D3DFMT_X8R8G8B8},
                               K_D3DFMT_R5G6B5,
                               FORMAT_SLOT_COLOR32,
                               K_D3DFMT_R5G6B5,
                               "32bit カラーフォーマットは K_D3DFMT_R5G6B5 です"},
                      SlotCase{"NoA4R4G4B4",
                               {K_D3DFMT_A4R4G4B4},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_ALPHA16,
                               K_D3DFMT_A8R8G8B8,
                               "アルファ付き 16bit カラーフォーマットは K_D3DFMT_A8R8G8B8 です"},
                      SlotCase{"NoA8R8G8B8",
                               {K_D3DFMT_A8R8G8B8},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_ALPHATEST32,
                               K_D3DFMT_A1R5G5B5,
                               "アルファテスト用 32bit カラーフォーマットは K_D3DFMT_A1R5G5B5 です"},
                      SlotCase{"NoA1R5G5B5",
                               {K_D3DFMT_A1R5G5B5},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_ALPHATEST16,
                               K_D3DFMT_A8R8G8B8,
                               "アルファテスト用 16bit カラーフォーマットは K_D3DFMT_A8R8G8B8 です"},
                      SlotCase{"NoDxt1",
                               {K_D3DFMT_DXT1},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_DXT1,
                               K_D3DFMT_A1R5G5B5,
                               "ＤＸＴ１テクスチャフォーマットは使えません"},
                      SlotCase{"NoDxt5",
                               {K_D3DFMT_DXT5},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_DXT5,
                               K_D3DFMT_A8R8G8B8,
                               "ＤＸＴ５テクスチャフォーマットは使えません"},
                      SlotCase{"NoD16",
                               {K_D3DFMT_D16},
                               K_D3DFMT_X8R8G8B8,
                               FORMAT_SLOT_COUNT,
                               0,
                               "Ｚバッファのフォーマットは D3DFMT_D24X8 です"}),
    [](const ::testing::TestParamInfo<SlotCase>& i) { return std::string(i.param.name); });

TEST_F(GraphicsTest, MissingRequiredFormatFallsBackToSoftware) {
    SKIP_WITHOUT_DEVICE_CONTROL(setFormatSupported);
    // Refusing A4R4G4B4 alone would only move the slot on to A8R8G8B8, as the NoA4R4G4B4 row
    // shows. With both gone no candidate is left.
    gfxtest::DeviceControls().setFormatSupported(K_D3DFMT_A4R4G4B4, false);
    gfxtest::DeviceControls().setFormatSupported(K_D3DFMT_A8R8G8B8, false);
    // The start succeeds all the same: a missing format costs the use of Direct3D, not the whole
    // graphics system.
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_TRUE(LogHas("使用できるアルファ付き 16bit カラーフォーマットが見つかりませんでした"));
    // The device had already been made when the format search failed, so it is released again on
    // the way to the software path.
    EXPECT_TRUE(LogHas("Direct3DDevice9 の解放 2"));
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 0);
    EXPECT_EQ(g_GraphicsDevice.started, 1);
    EXPECT_EQ(g_GraphicsDevice.device, nullptr);
    // Without a device the screen is a memory image, which has to exist at the default width of
    // 640.
    EXPECT_EQ(MemImgIsValid(&g_GraphicsDevice.softPrimary), 1);
    EXPECT_EQ(g_GraphicsDevice.softPrimary.width, 640);
}

TEST_F(GraphicsTest, DisabledDirect3DAndFailingDeviceUseTheSoftwarePath) {
    SKIP_WITHOUT_DEVICE_CONTROL(setCreateDeviceFails);
    // First way onto the software path: Direct3D is switched off beforehand, so the log must not
    // show its interface being obtained.
    EXPECT_EQ(SetUseDirect3D(0), 0);
    EXPECT_EQ(GetUseDirect3D(), 0);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 0);
    EXPECT_FALSE(LogHas("IDirect3D9Ex オブジェクトを取得します.... 成功"));
    EXPECT_EQ(MemImgIsValid(&g_GraphicsDevice.softBack), 1);
    StopGraphicsSystem();
    // The stop frees the memory images as well, so the structure cleared below no longer owns one.
    EXPECT_EQ(MemImgIsValid(&g_GraphicsDevice.softPrimary), 0);

    g_GraphicsDevice = GraphicsDevice{};
    // The checks that follow read the log, so lines from the first start must not be in it.
    OpenLogFile();
    // Second way onto the software path: Direct3D is wanted, but creating the device fails. The
    // start still returns 0.
    gfxtest::DeviceControls().setCreateDeviceFails(true);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_FALSE(LogContains("ソフトウエア頂点演算を使用します"));
    EXPECT_TRUE(LogContains("Direct3DDevice9Ex の作成に失敗しました"));
    // The OpenGL device that cannot be made hands over to the software device
    // (which cannot either, here) with a log line.
    EXPECT_EQ(LogHas("opengl デバイスを作成できませんでした、soft デバイスを使用します"), !krtest::ExactDevice());
    // Holds whichever device the run began with: software from the outset, or software after the
    // OpenGL device gave up.
    EXPECT_EQ(ChosenGraphicsDevice(), &K_SoftD3D9Device);
    EXPECT_FALSE(LogHas("Direct3DDevice9 の解放 2"));  // no device was made
    EXPECT_EQ(g_GraphicsDevice.direct3dUsable, 0);
    // Only DirectDraw stays: the software path waits for the vertical blank with it.
    EXPECT_NE(g_GraphicsDevice.directDraw, nullptr);
    EXPECT_EQ(g_GraphicsDevice.d3d, nullptr);
    // The one object alive is the DirectDraw object kept above; a second would be a leftover of
    // the failed creation.
    gfxtest::ExpectLiveDeviceObjects(1);
}

TEST_F(GraphicsTest, SettingsAreRefusedOnceInitialised) {
    // Set by hand so that the refusal can be seen without a full initialisation.
    g_Library.initialised = 1;
    EXPECT_EQ(SetUseDirect3D(0), -1);
    g_Library.initialised = 0;
    // Still 1, so the refused call left the setting as it was.
    EXPECT_EQ(GetUseDirect3D(), 1);
    SetVSyncWait(0);
    EXPECT_EQ(GetVSyncWait(), 0);
    // The field holds the opposite of the setting: a wait of 0 is stored as noVSync = 1.
    EXPECT_EQ(g_GraphicsDevice.noVSync, 1);
    SetVSyncWait(1);
    EXPECT_EQ(GetVSyncWait(), 1);
}

// The device's swap interval follows the vertical-blank wait, also when the
// wait changes after start-up.
// Started with the wait on or off, the swap interval follows every later
// change, and the device's own presents (a repaint) keep it.
TEST_F(GraphicsTest, SwapIntervalFollowsVSyncWait) {
    SKIP_WITHOUT_DEVICE_CONTROL(swapInterval);
    for (int start : {1, 0}) {
        SCOPED_TRACE(start ? "started with the wait" : "started without the wait");
        // Both passes go through the same shutdown and preparation, so the second start does not
        // inherit the running device or the wait setting of the first.
        EndGraphics();
        PrepareGraphicsStart();
        SetVSyncWait(start);
        ASSERT_EQ(StartGraphicsSystem(), 0);
        ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
        // With start = 1 the waits are 1, 0, 1, 0: first the value it was started with, then
        // changes in both directions. With start = 0 the sequence is mirrored.
        for (int wait : {start, 1 - start, start, 1 - start}) {
            SetVSyncWait(wait);
            // The interval is read after a present, so the test does not demand that SetVSyncWait
            // alone changes it.
            ASSERT_EQ(PresentScreen(nullptr), 0);
            EXPECT_EQ(DeviceControls().swapInterval(g_GraphicsDevice.device), wait)
                << "after SetVSyncWait(" << wait << ")";
            // Goes straight to the device, past PresentScreen, as a repaint does. The interval
            // must not slip back to another value on this route.
            ASSERT_EQ(g_GraphicsDevice.device->Present(nullptr, nullptr, nullptr, nullptr), K_D3D_OK);
            EXPECT_EQ(DeviceControls().swapInterval(g_GraphicsDevice.device), wait) << "after a repaint";
        }
    }
}

// Needs neither device nor fixture: the function works on plain numbers.
TEST(RgbToMaxBrightness, Table) {
    struct Case {
        int r, g, b, er, eg, eb;
    };
    // The largest component is brought to 255 and the others grow with it: 200, 100, 50 scales by
    // 1.275 to 255, 128, 64. Black and grays give white. Inputs above 255 are cut before scaling,
    // so 300, 10, 10 keeps its 10s. Halves are pinned exactly: 64 of 128 and 100 of 200 both come
    // to 127.5, yet the table wants 127 for the first and 128 for the second, so a change to the
    // arithmetic can fail here by one.
    const Case cases[] = {
        {0, 0, 0, 255, 255, 255},     {100, 100, 100, 255, 255, 255}, {255, 0, 0, 255, 0, 0},
        {128, 64, 0, 255, 127, 0},    {200, 100, 50, 255, 128, 64},   {50, 100, 200, 64, 128, 255},
        {100, 200, 50, 128, 255, 64}, {300, 10, 10, 255, 10, 10},     {10, 300, 300, 10, 255, 255},
    };
    for (const Case& c : cases) {
        // -1 is not a possible result in the table, so an output that was never written is
        // noticed.
        int r = -1, g = -1, b = -1;
        RgbToMaxBrightness(c.r, c.g, c.b, &r, &g, &b);
        EXPECT_EQ(r, c.er) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(g, c.eg) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(b, c.eb) << c.r << "," << c.g << "," << c.b;
    }
}

}  // namespace
}  // namespace gfxtest

namespace gfxtest {
namespace {

// Switches the display to 640 x 480: the harness runs this suite on a video
// driver that takes any display mode.
class GraphicsFullScreen : public GraphicsTest {};

TEST_F(GraphicsFullScreen, At320x240OnNewerSystemsPresentsThroughAWindowedDevice) {
    // Full screen is asked for as in the earlier 320 x 240 test, but systemCode is not set to
    // 0x105, so the route for newer systems is taken.
    g_Window.windowed = 0;
    SetScreenSettings(320, 240, 32);
    ASSERT_EQ(StartGraphicsSystem(), 0);
    EXPECT_TRUE(LogHas("画面モードの変更処理を開始します 640 x 480  32 bit "));
    EXPECT_TRUE(LogContains("画面解像度を変更します... 成功しました"));
    ASSERT_EQ(g_GraphicsDevice.direct3dUsable, 1);
    // The display mode is switched to 640 x 480, as the log shows, while the device stays
    // windowed; presentParams.Windowed therefore does not tell whether the program runs full
    // screen.
    EXPECT_EQ(g_GraphicsDevice.presentParams.Windowed, 1);
    EXPECT_EQ(g_GraphicsDevice.presentParams.BackBufferFormat, K_D3DFMT_X8R8G8B8);
    int w = 0, h = 0;
    QueryScreenInfo(&w, &h, nullptr);
    // The program still sees the size it asked for, not the 640 x 480 of the display.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
}

}  // namespace
}  // namespace gfxtest
