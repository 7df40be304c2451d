// A scratch folder and an instance scope of its own for every test that
// starts the library, so test programs running side by side neither share
// a log nor see each other as a second instance.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_support.h"

namespace wholetest {

class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() {
        std::string scope = "test-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        setenv("KRLIB_INSTANCE_SCOPE", scope.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        setenv("SDL_AUDIODRIVER", "dummy", 0);
    }
    // Run on the OpenGL device, a start that fell back to the software
    // device would pass without testing what it is run for.
    ~LibraryTest() override {
        if (!krtest::ExactDevice()) {
            EXPECT_NE(krtest::DeviceInLog(krtest::ReadLogUtf8(dir_.path())), krtest::DeviceThatDrew::FellBack)
                << "KRLIB_DEVICE=opengl, but the library fell back to the software device";
        }
    }
    // The log's lines without their time prefix, decoded to UTF-8.
    std::vector<std::string> LogLines() const { return krtest::LogLinesWithoutTime(dir_.path()); }
    const std::string& path() const { return dir_.path(); }

private:
    static inline int counter_ = 0;
    krtest::ScratchDir dir_;
};

// A library test in a real window on an X server: run by run_xvfb.sh,
// skipped elsewhere.
class RealWindowTest : public LibraryTest {
protected:
    void SetUp() override {
        if (!std::getenv("KRLIB_REAL_WINDOW")) GTEST_SKIP() << "runs under xvfb-run through run_xvfb.sh";
        unsetenv("SDL_VIDEODRIVER");  // the X server's, not the fixture's dummy one
    }
};

// The standard output of a shell command ("" when it cannot be run).
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

// Index of the first line at or after from that contains text; -1 if none.
inline int FindLine(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

}  // namespace wholetest
