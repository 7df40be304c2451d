// Each example program run headless in a scratch folder with the files it
// needs: its screenshot must match the picture beside its source pixel for
// pixel (run again as opengl.examples, within the OpenGL device's
// tolerance). KRLIB_UPDATE_EXAMPLE_PICTURES=1 writes the pictures instead
// (look at each one before committing it).
//
// Then each one in a real window on a private X server, driven
// with real keys by xdotool: the keys it reacts to, then Esc, which ends it
// and has it save its last frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Example {
    const char* name;
    std::vector<std::string> files;  // beside the program, from the source tree
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

// The example's program (built beside this test program), with its files
// copied into folder.
std::string PrepareExample(const Example& e, const std::string& folder) {
    for (const std::string& f : e.files)
        fs::copy_file(krtest::SourceDir() + "/" + f, folder + "/" + fs::path(f).filename().string());
    return (fs::read_symlink("/proc/self/exe").parent_path() / e.name).string();
}

// Runs command; its standard output, *ok when it ended with status 0.
std::string RunCommand(const std::string& command, bool* ok) {
    *ok = false;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    *ok = pclose(p) == 0;
    return out;
}

// Runs the example with "shot.png"; its standard output, or "" when it failed.
std::string RunExample(const Example& e, const std::string& folder, bool* ok) {
    const std::string program = PrepareExample(e, folder);
    // The OpenGL device (KRLIB_DEVICE=opengl, passed on) draws on SDL's
    // offscreen driver, which makes OpenGL contexts without a display.
    const std::string video = krtest::ExactDevice() ? "dummy" : "offscreen";
    return RunCommand("cd '" + folder + "' && SDL_VIDEODRIVER=" + video +
                          " SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE=example-" + e.name + "-" +
                          std::to_string(getpid()) + " '" + program + "' shot.png",
                      ok);
}

bool ReadPicture(const std::string& path, std::vector<uint32_t>* rgb) {
    int w = 0, h = 0;
    return krtest::ReadPngRgb(path, rgb, &w, &h) && w == 640 && h == 480;
}

class Examples : public ::testing::TestWithParam<Example> {};

TEST_P(Examples, ScreenshotMatchesItsPicture) {
    const Example& e = GetParam();
    krtest::ScratchDir dir;
    bool ok = false;
    const std::string out = RunExample(e, dir.path(), &ok);
    ASSERT_TRUE(ok) << e.name << " failed:\n" << out << krtest::ReadLogUtf8(dir.path());
    const std::string log = krtest::ReadLogUtf8(dir.path());
    if (krtest::DeviceInLog(log) == krtest::DeviceThatDrew::FellBack)
        GTEST_SKIP() << "no OpenGL device here: the example drew with the software device";
    ASSERT_NE(krtest::DeviceInLog(log), krtest::DeviceThatDrew::Unknown) << log;
    std::vector<uint32_t> got, want;
    int w = 0, h = 0, ww = 0, wh = 0;
    ASSERT_TRUE(krtest::ReadPngRgb(dir.path() + "/shot.png", &got, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    const std::string expected = krtest::SourceDir() + "/examples/" + e.name + "/expected.png";
    if (std::getenv("KRLIB_UPDATE_EXAMPLE_PICTURES")) {
        ASSERT_TRUE(krtest::WritePngRgb(expected, got, w, h));
        return;
    }
    ASSERT_TRUE(krtest::ReadPngRgb(expected, &want, &ww, &wh)) << expected;
    ASSERT_EQ(ww, w);
    ASSERT_EQ(wh, h);
    EXPECT_TRUE(krtest::PicturesMatch(got, want, w)) << e.name << " against " << expected;
    if (std::string(e.name) == "model_and_hud") {
        // 60 presents at 60 a second: 59 whole periods at least.
        int frames = 0;
        double seconds = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "%d frames in %lf s", &frames, &seconds), 2) << out;
        EXPECT_EQ(frames, 60);
        EXPECT_GE(seconds, 59.0 / 60.0 - 0.01);
    }
}

const Example kSprites{"sprites", {"examples/sprites/sheet.png", "examples/sprites/sheet_a.png"}};
const Example kShapes{"shapes", {}}, kText{"text", {}};
const Example kModelAndHud{"model_and_hud", {"assets/p1ship.x", "assets/p1ship_hull.png"}};
auto ExampleName = [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(All, Examples, ::testing::Values(kSprites, kShapes, kText, kModelAndHud), ExampleName);

// ---------------------------------------------------------------- real keys
// Runs the example with "--window shot.png" on a private X server: once its window
// shows a drawn frame, it is focused (no window manager gives it the focus), the xdotool
// commands of keys run, then Esc ends it. A watchdog ends a run whose keys
// never arrive. Its standard output, followed by what the run printed when
// it failed.
std::string RunWithKeys(const Example& e, const std::string& folder, const std::string& keys, bool* ok) {
    const std::string program = PrepareExample(e, folder);
    std::ofstream drive(folder + "/drive.sh");
    drive << "SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE=example-keys-$$ '" << program
          << "' --window shot.png > stdout.txt 2>/dev/null &\n"
             "pid=$!\n"
             "(sleep 60 & echo $! > watchdog.pid; wait $!; kill $pid) >/dev/null 2>&1 &\n"
             "wid=$(timeout 30 xdotool search --sync --onlyvisible --pid $pid | head -n 1)\n"
             "xdotool windowfocus --sync $wid\n"
             // A window shows before the program has drawn into it, and a key
             // seen before its first frame would end it on no picture: wait
             // until the window holds more than one colour.
             "for i in $(seq 300); do\n"
             "  sd=$(import -window $wid png:- 2>/dev/null |"
             " convert png:- -format '%[fx:standard_deviation]' info: 2>/dev/null)\n"
             "  [ -n \"$sd\" ] && [ \"$sd\" != 0 ] && break\n"
             "  sleep 0.1\n"
             "done\n"
             "sleep 0.3\n"
          << keys
          << "sleep 0.5\n"
             "xdotool keydown Escape; sleep 0.3; xdotool keyup Escape\n"
             "wait $pid\n"
             "status=$?\n"
             "kill $(cat watchdog.pid) 2>/dev/null\n"
             "exit $status\n";
    drive.close();
    const std::string run = RunCommand("cd '" + folder + "' && env -u SDL_VIDEODRIVER '" + krtest::SourceDir() +
                                           "/scripts/xvfb-session' 800x600x24 sh drive.sh 2>&1",
                                       ok);
    std::ifstream in(folder + "/stdout.txt");
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return *ok ? out : out + "\nthe run printed:\n" + run;
}

class ExamplesWithKeys : public ::testing::TestWithParam<Example> {
protected:
    void SetUp() override {
        if (std::system("{ command -v Xvfb && command -v xauth && command -v xdotool && command -v import; } "
                        ">/dev/null 2>&1") != 0)
            GTEST_SKIP() << "Xvfb, xauth, xdotool or ImageMagick missing";
    }
    krtest::ScratchDir dir;
};

// Esc ends shapes and text, which draw the same picture every frame: the
// last one is their picture.
TEST_P(ExamplesWithKeys, EscEndsItOnItsPicture) {
    const Example& e = GetParam();
    bool ok = false;
    const std::string out = RunWithKeys(e, dir.path(), "", &ok);
    ASSERT_TRUE(ok) << e.name << " did not end on Esc:\n" << out << krtest::ReadLogUtf8(dir.path());
    std::vector<uint32_t> got, want;
    ASSERT_TRUE(ReadPicture(dir.path() + "/shot.png", &got));
    ASSERT_TRUE(ReadPicture(krtest::SourceDir() + "/examples/" + e.name + "/expected.png", &want));
    int differing = 0;
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i];
    EXPECT_EQ(differing, 0) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Still, ExamplesWithKeys, ::testing::Values(kShapes, kText), ExampleName);

// The arrows move the orb: held Right then Down, it ends right of and below
// the centre where it starts, and the last frame shows its cell there.
TEST_F(ExamplesWithKeys, SpritesArrowsMoveTheOrb) {
    bool ok = false;
    const std::string out = RunWithKeys(kSprites, dir.path(),
                                        "xdotool keydown Right; sleep 0.4; xdotool keyup Right\n"
                                        "xdotool keydown Down; sleep 0.4; xdotool keyup Down\n",
                                        &ok);
    ASSERT_TRUE(ok) << out << krtest::ReadLogUtf8(dir.path());
    int x = 0, y = 0, frame = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "orb at %d %d, frame %d", &x, &y, &frame), 3) << out;
    EXPECT_GT(x, 320);
    EXPECT_GT(y, 240);
    // The orb's cell is drawn last, so its opaque pixels show as they are in the sheet.
    std::vector<uint32_t> shot, sheet, alpha;
    int sw = 0, sh = 0;
    ASSERT_TRUE(ReadPicture(dir.path() + "/shot.png", &shot));
    ASSERT_TRUE(krtest::ReadPngRgb(krtest::SourceDir() + "/examples/sprites/sheet.png", &sheet, &sw, &sh));
    ASSERT_TRUE(krtest::ReadPngRgb(krtest::SourceDir() + "/examples/sprites/sheet_a.png", &alpha, &sw, &sh));
    const int cell = frame / 4 % 4;
    int opaque = 0, shown = 0;
    for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i) {
            const size_t at = static_cast<size_t>(j) * sw + cell * 32 + i;
            if ((alpha[at] >> 16) != 255) continue;
            ++opaque;
            const int px = x - 16 + i, py = y - 16 + j;
            shown +=
                px >= 0 && px < 640 && py >= 0 && py < 480 && shot[static_cast<size_t>(py) * 640 + px] == sheet[at];
        }
    EXPECT_GT(opaque, 50);
    EXPECT_EQ(shown, opaque) << "the orb at " << x << ", " << y << " in frame " << frame;
}

// Esc ends model_and_hud after the frames it drew, with its HUD bar over the model.
TEST_F(ExamplesWithKeys, ModelAndHudEndsOnEsc) {
    bool ok = false;
    const std::string out = RunWithKeys(kModelAndHud, dir.path(), "", &ok);
    ASSERT_TRUE(ok) << out << krtest::ReadLogUtf8(dir.path());
    int frames = 0;
    double seconds = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d frames in %lf s", &frames, &seconds), 2) << out;
    EXPECT_GT(frames, 0);
    std::vector<uint32_t> shot;
    ASSERT_TRUE(ReadPicture(dir.path() + "/shot.png", &shot));
    EXPECT_EQ(shot[2 * 640 + 630], 0u) << "the HUD bar";
    int ship = 0;
    for (size_t i = 28 * 640; i < shot.size(); ++i) ship += shot[i] != 0x1E283Cu;  // not the background
    EXPECT_GT(ship, 300) << "the ship below the bar (edge on at some turns)";
}

}  // namespace
