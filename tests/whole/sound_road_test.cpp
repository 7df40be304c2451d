// Sounds in the whole library: they keep playing through a switch to full
// screen and back, and EndLibrary stops and frees every one of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

#include "core/core.h"
#include "graphics/graphics.h"
#include "krlib/KrLib.h"
#include "platform/user/user.h"
#include "tests/whole/whole_fixture.h"

namespace {

using wholetest::FindLine;
using wholetest::LibraryTest;

// A 16-bit mono WAV file of a 441 Hz tone.
std::string ToneWav(int rate, int frames) {
    std::string bytes;
    auto put = [&bytes](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    bytes += "RIFF";
    put(36 + frames * 2, 4);
    bytes += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    bytes += "data";
    put(frames * 2, 4);
    for (int i = 0; i < frames; ++i)
        put(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 441 * i / rate))), 2);
    return bytes;
}

class SoundRoad : public LibraryTest {
protected:
    void TearDown() override {
        if (g_Library.initialised) EndLibrary();
        SetScreenSettings(0, 0, 0);
    }
};

TEST_F(SoundRoad, SoundsSurviveFullScreenAndEndLibraryFreesThem) {
    K_DEVMODEA desk{};
    desk.size = sizeof desk;
    ASSERT_TRUE(K_EnumDisplaySettingsA(nullptr, K_ENUM_CURRENT_SETTINGS, &desk));
    SetScreenSettings(static_cast<int>(desk.pelsWidth), static_cast<int>(desk.pelsHeight), 32);
    krtest::WriteFileBytes(path() + "/effect.wav", ToneWav(22050, 22050 / 2));
    krtest::WriteFileBytes(path() + "/music.wav", ToneWav(22050, 22050 * 20));
    ChangeWindowMode(1);
    ASSERT_EQ(InitLibrary(), 0);

    int effect = LoadSound("effect.wav");
    int copy = DuplicateSound(effect);
    int music = LoadSoundStreamed("music.wav");
    ASSERT_TRUE(effect != -1 && copy != -1 && music != -1) << krtest::ReadLogUtf8(path());
    ASSERT_EQ(PlaySound(copy, KRLIB_PLAY_LOOP), 0);
    ASSERT_EQ(PlaySound(music, KRLIB_PLAY_LOOP), 0);
    ASSERT_EQ(SetSoundVolume(music, 200), 0);

    ASSERT_EQ(ChangeWindowMode(0), 0);
    ASSERT_EQ(ChangeWindowMode(1), 0);
    EXPECT_EQ(IsSoundPlaying(copy), 1);
    EXPECT_EQ(IsSoundPlaying(music), 1);
    EXPECT_EQ(GetSoundLength(effect), 500);
    EXPECT_EQ(GetSoundLength(music), 20000);
    // The stream goes on being refilled: past its first second it still plays.
    int before = GetSoundPosition(music);
    for (int i = 0; i < 12; ++i) {
        ProcessWindowMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(IsSoundPlaying(music), 1);
    EXPECT_GE(GetSoundPosition(music), before + 1000);
    ASSERT_EQ(PlaySound(effect, KRLIB_PLAY_WAIT), 0);

    // Playing sounds and all go with EndLibrary; nothing is left allocated.
    ASSERT_EQ(EndLibrary(), 0);
    EXPECT_GE(FindLine(LogLines(), "\tTotal size:0(0.000kb)  Alloc num:0"), 0);
    EXPECT_EQ(IsSoundPlaying(music), -1);
    EXPECT_EQ(PlaySound(effect, KRLIB_PLAY_ONCE), -1);
}

}  // namespace
