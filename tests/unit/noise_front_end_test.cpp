#include "audio/noise_front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_wave_input.h"
#include "measure.h"

namespace {

using Mode = AudioSettings::NoiseSuppression;

AudioSettings Settings(Mode mode) {
    AudioSettings settings;
    settings.noise_suppression = mode;
    return settings;
}

TEST(AudioSettingsFile, ReadsWhatLayoutWritesAndRefusesTheRestWithTheLine) {
    AudioSettings written;
    written.noise_suppression = Mode::Always;
    written.suppression_db = -25;
    written.engage_above_dbfs = -40;
    AudioSettings read;
    std::string reason;
    ASSERT_TRUE(ParseAudioSettings(FormatAudioSettings(written), &read, &reason)) << reason;
    EXPECT_EQ(read.noise_suppression, Mode::Always);
    EXPECT_EQ(read.suppression_db, -25);
    EXPECT_EQ(read.engage_above_dbfs, -40);

    // Names left out keep their defaults; blanks, comments and CRLF are fine.
    read = AudioSettings();
    ASSERT_TRUE(ParseAudioSettings("\r\n# noisy rooms\r\n  noise_suppression=adaptive \r\n", &read,
                                   &reason));
    EXPECT_EQ(read.noise_suppression, Mode::Adaptive);
    EXPECT_EQ(read.suppression_db, -15);
    EXPECT_EQ(read.engage_above_dbfs, -50);

    const struct {
        const char* text;
        const char* reason;
    } refused[] = {
        {"noise_suppression = loud", "line 1: bad value \"loud\" for noise_suppression"},
        {"# x\nsuppression_db = 0", "line 2: bad value \"0\" for suppression_db"},
        {"suppression_db = -61", "line 1: bad value \"-61\" for suppression_db"},
        {"suppression_db = -15dB", "line 1: bad value \"-15dB\" for suppression_db"},
        {"engage_above_dbfs = 1", "line 1: bad value \"1\" for engage_above_dbfs"},
        {"engage_above_dbfs =", "line 1: bad value \"\" for engage_above_dbfs"},
        {"agc = on", "line 1: unknown setting \"agc\""},
        {"noise_suppression adaptive", "line 1: expected name = value"},
    };
    for (const auto& c : refused) {
        AudioSettings untouched = Settings(Mode::Always);
        reason.clear();
        EXPECT_FALSE(ParseAudioSettings(c.text, &untouched, &reason)) << c.text;
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(untouched.noise_suppression, Mode::Always) << c.text;
        EXPECT_EQ(untouched.suppression_db, -15) << c.text;
    }
}

// Adaptive: a quiet room is handed on exactly as captured, loud speech in it included; steady
// noise above the level is suppressed from its first buffer.
TEST(NoiseFrontEnd, AdaptiveEngagesOnlyWhileTheRoomIsNoisy) {
    NoiseFrontEnd front_end(Settings(Mode::Adaptive));
    ASSERT_TRUE(front_end.ok());
    const double quiet_room = 20.0;    // about -64 dBFS
    const double noisy_room = 1000.0;  // about -30 dBFS
    for (std::uint32_t i = 0; i < 40; ++i) {
        const std::string pcm = fake::NoisePcm(i % 10 < 5 ? quiet_room : 6000.0, i);
        EXPECT_EQ(front_end.process(pcm.data(), pcm.size()), pcm.data()) << i;
        EXPECT_FALSE(front_end.engaged());
    }

    NoiseFrontEnd noisy(Settings(Mode::Adaptive));
    double in = 0.0;
    double out = 0.0;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::string pcm = fake::NoisePcm(noisy_room, 100 + i);
        const char* handed = noisy.process(pcm.data(), pcm.size());
        ASSERT_TRUE(noisy.engaged()) << i;
        ASSERT_NE(handed, pcm.data());
        if (i >= 20) {  // once the suppressor has learnt the noise
            in += measure::PcmRms(pcm.data(), pcm.size());
            out += measure::PcmRms(handed, pcm.size());
        }
    }
    EXPECT_LT(20.0 * std::log10(out / in), -6.0);
}

// The floor is the quietest buffer of the last 3 s (30 buffers): one quiet buffer disengages at
// once and keeps the front end off until it has left the window; a new listening period forgets
// the window.
TEST(NoiseFrontEnd, TheNoiseFloorIsTheQuietestOfTheLastThreeSeconds) {
    NoiseFrontEnd front_end(Settings(Mode::Adaptive));
    std::uint32_t seed = 0;
    auto feed = [&](double rms) {
        const std::string pcm = fake::NoisePcm(rms, ++seed);
        front_end.process(pcm.data(), pcm.size());
        return front_end.engaged();
    };
    EXPECT_TRUE(feed(1000.0));
    EXPECT_FALSE(feed(20.0));
    for (int i = 1; i < NoiseFrontEnd::kFloorBuffers; ++i) {
        EXPECT_FALSE(feed(1000.0)) << i;
    }
    EXPECT_TRUE(feed(1000.0));

    EXPECT_FALSE(feed(20.0));
    front_end.restart();
    EXPECT_TRUE(feed(1000.0));
}

// Always: suppressed whatever the level. Whole 10 ms frames are processed; the rest of a short
// buffer (and an odd byte) goes on as captured.
TEST(NoiseFrontEnd, AlwaysSuppressesWholeFramesAndHandsOnTheRest) {
    NoiseFrontEnd front_end(Settings(Mode::Always));
    const std::string quiet = fake::NoisePcm(20.0, 1);
    EXPECT_NE(front_end.process(quiet.data(), quiet.size()), quiet.data());
    EXPECT_TRUE(front_end.engaged());

    for (std::uint32_t i = 0; i < 10; ++i) {
        const std::string pcm = fake::NoisePcm(1000.0, 10 + i);
        front_end.process(pcm.data(), pcm.size());
    }
    const std::string shorter = fake::NoisePcm(1000.0, 50).substr(0, 2 * 165 + 1);
    const char* handed = front_end.process(shorter.data(), shorter.size());
    EXPECT_NE(std::memcmp(handed, shorter.data(), 2 * 160), 0);
    EXPECT_EQ(std::string(handed + 2 * 160, 11), shorter.substr(2 * 160));

    // Too short for a sample, or longer than a capture buffer: handed on untouched.
    const std::string one_byte = "\x01";
    EXPECT_EQ(front_end.process(one_byte.data(), 1), one_byte.data());
    const std::string too_long = fake::NoisePcm(1000.0, 60, 1601);
    EXPECT_EQ(front_end.process(too_long.data(), too_long.size()), too_long.data());
}

}  // namespace
