// Each example program run headless in a scratch folder with the files it
// needs: its screenshot must match the picture beside its source pixel for
// pixel (run again as opengl.examples, within the OpenGL device's tolerance). KRLIB_UPDATE_EXAMPLE_PICTURES=1 writes
// the pictures instead (look at each one before committing it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Runs the example with "shot.png"; its standard output, or "" when it failed.
std::string RunExample(const Example& e, const std::string& folder, bool* ok) {
    // The examples are built beside this test program.
    *ok = false;
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / e.name).string();
    for (const std::string& f : e.files)
        fs::copy_file(krtest::SourceDir() + "/" + f, folder + "/" + fs::path(f).filename().string());
    // The OpenGL device (KRLIB_DEVICE=opengl, passed on) draws on SDL's
    // offscreen driver, which makes OpenGL contexts without a display.
    const std::string video = krtest::ExactDevice() ? "dummy" : "offscreen";
    const std::string command = "cd '" + folder + "' && SDL_VIDEODRIVER=" + video +
                                " SDL_AUDIODRIVER=dummy KRLIB_INSTANCE_SCOPE=example-" + e.name + "-" +
                                std::to_string(getpid()) + " '" + program + "' shot.png";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    *ok = pclose(p) == 0;
    return out;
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

INSTANTIATE_TEST_SUITE_P(All, Examples,
                         ::testing::Values(Example{"sprites",
                                                   {"examples/sprites/sheet.png", "examples/sprites/sheet_a.png"}},
                                           Example{"shapes", {}}, Example{"text", {}},
                                           Example{"model_and_hud", {"assets/p1ship.x", "assets/p1ship_hull.png"}}),
                         [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

}  // namespace
