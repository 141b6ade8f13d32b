// kelmor-pack tune: its parts on small fixtures, and the command on one synthesized phrase.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio.h"
#include "spellings.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

const std::string kModelDir = KELMOR_MODEL_DIR;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Words that sound alike (hey and hay, lexa and lexus) let Respellings swap one for the other.
// Mycroft and snowboy are absent, so they can only be split into listed words.
tune::Dictionary SmallDictionary() {
    tune::Dictionary d;
    d.Add("hey", "HH EY1");
    d.Add("hay", "HH EY1");
    d.Add("my", "M AY1");
    d.Add("croft", "K R AO1 F T");
    d.Add("mike", "M AY1 K");
    d.Add("raft", "R AE1 F T");
    d.Add("snow", "S N OW1");
    d.Add("boy", "B OY1");
    d.Add("alexa", "AH0 L EH1 K S AH0");
    d.Add("all", "AO1 L");
    d.Add("a", "AH0");
    d.Add("uh", "AH0");
    d.Add("lexa", "L EH1 K S AH0");
    d.Add("lexus", "L EH1 K S AH0");
    d.Add("don't", "D OW1 N T");  // not letters only: never offered
    return d;
}

// Each case names spellings that must be offered and ones that must not; the phrase itself is
// never offered back.
TEST(TuneSpellings, RespellsByLettersSoundsAndSpellingButNeverRepeats) {
    const tune::Dictionary d = SmallDictionary();
    struct Case {
        std::string phrase;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        // A name the dictionary lacks, split by its letters; "hey" spelled as it sounds.
        {"hey mycroft", {"hey my croft", "hay mycroft"}, {"hey mycroft"}},
        {"snowboy", {"snow boy"}, {"snowboy"}},
        // By its sounds, in words of two letters or more: "uh", never "a".
        {"alexa", {"uh lexa", "uh lexus"}, {"a lexa", "alexa"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = tune::Respellings(d, c.phrase);
        for (const std::string& e : c.expected) {
            EXPECT_TRUE(Contains(got, e)) << c.phrase << " lacks " << e;
        }
        for (const std::string& a : c.absent) {
            EXPECT_FALSE(Contains(got, a)) << c.phrase << " offers " << a;
        }
        // Checks for repeats by looking for each entry among those before it.
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_FALSE(Contains({got.begin(), got.begin() + static_cast<long>(i)}, got[i]))
                << c.phrase << " repeats " << got[i];
        }
    }
    // Only words the synthesizer would read from their letters are also said split.
    EXPECT_EQ(tune::SaidAs(d, "hey mycroft"), std::vector<std::string>{"hey my croft"});
    // Every word of this phrase has a dictionary entry, so SaidAs offers no split form.
    EXPECT_TRUE(tune::SaidAs(d, "hey alexa").empty());
}

// Reading each R as detections then alarms, as the expected lists bear out: entry 0 is kept first
// regardless. Entries 2 (one alarm) and 3 (no detections) drop out. The rest, 1, 4 and 5 with 2, 4
// and 1 detections, are ordered by detections and cut to the limit of 3 including entry 0, giving
// 0, 4, 1.
TEST(TuneSpellings, KeepsOnlySpellingsThatAddDetectionsWithoutAlarms) {
    using R = tune::SpellingResult;
    // The phrase's own spelling (first) stays whatever it did.
    EXPECT_EQ(tune::KeepSpellings({R{0, 3}, R{2, 0}, R{5, 1}, R{0, 0}, R{4, 0}, R{1, 0}}, 3),
              (std::vector<std::size_t>{0, 4, 1}));
    // A second spelling that adds nothing is dropped, but the phrase's own spelling stays even
    // with no detections; no results give an empty list.
    EXPECT_EQ(tune::KeepSpellings({R{0, 0}, R{0, 0}}, 4), std::vector<std::size_t>{0});
    EXPECT_TRUE(tune::KeepSpellings({}, 4).empty());
}

TEST(TuneSettings, NeverWorseThanTheFixedSettingsThenFewestAlarmsAndMostDetections) {
    using S = tune::SettingResult;
    // Fields read as boost, threshold, detections and alarms, as the cases bear out. With zero
    // detections and 1 << 30 alarms, every result counts as at least as good as this baseline.
    const S none{1.5f, -1, 0, 1 << 30};  // a baseline nothing falls below
    struct Case {
        const char* what;
        std::vector<S> results;
        int allowed;
        S baseline;
        std::size_t expected;
    } cases[] = {
        {"more detections win within the allowance",
         {{1.5f, -1, 10, 0}, {2.5f, -1, 14, 0}, {3.0f, -1, 16, 2}},
         0,
         none,
         1},
        {"an allowance lets alarms in", {{1.5f, -1, 10, 0}, {3.0f, -1, 16, 2}}, 2, none, 1},
        {"of equal detections the fewer alarms, then no threshold",
         {{2.0f, 0.1f, 14, 1}, {2.0f, 0.2f, 14, 0}, {2.0f, -1, 14, 0}, {2.0f, 0.3f, 12, 0}},
         1,
         none,
         2},
        {"then the lower boost", {{2.5f, -1, 14, 0}, {2.0f, -1, 14, 0}}, 0, none, 1},
        {"none within: fewest alarms, then most detections",
         {{1.0f, -1, 5, 3}, {1.5f, -1, 9, 2}, {2.0f, -1, 8, 2}},
         0,
         none,
         1},
        // The fixed settings caught 60 with 2 alarms: a threshold that silences the alarms by
        // losing most detections is not taken; one that keeps the detections is.
        {"no trading detections for alarms",
         {{1.5f, -1, 60, 2}, {1.5f, 0.3f, 20, 0}, {2.0f, 0.1f, 62, 1}, {2.0f, -1, 70, 4}},
         0,
         {1.5f, -1, 60, 2},
         2},
        {"nothing as good as the baseline: back to all",
         {{1.0f, -1, 5, 3}, {1.5f, 0.2f, 4, 0}},
         0,
         {1.5f, -1, 9, 1},
         1},
    };
    // Sixth case traced: results 1 (20 detections) and 3 (4 alarms) are each worse than the
    // baseline's 60 detections with 2 alarms. Of 0 and 2, neither is within an allowance of 0
    // alarms, so the fewest alarms picks 2. In the last case both fall short of the baseline, so
    // all are weighed again and 1, the only one without alarms, wins.
    for (const Case& c : cases) {
        EXPECT_EQ(tune::ChooseSetting(c.results, c.allowed, c.baseline), c.expected) << c.what;
    }
}

// The 0.2 case: with spaces removed, HEYMEACROFT against HEYMYCROFT needs one substitution and one
// deletion, 2 edits over the phrase's 10 letters. Case and the leading marker bytes do not count,
// so the first pair scores 0, and an empty transcript scores 1.
TEST(TuneSpellings, MeasuresHowFarWhatWasHeardIsFromThePhrase) {
    EXPECT_DOUBLE_EQ(
        tune::LetterDistance("\xE2\x96\x81HE Y \xE2\x96\x81MY C RO F T", "HEY MYCROFT"), 0.0);
    EXPECT_DOUBLE_EQ(tune::LetterDistance("HE Y ME A C RO F T", "hey mycroft"), 0.2);
    EXPECT_GT(tune::LetterDistance("RE M AR K S", "HEY CHATTERBOX"), 0.6);
    EXPECT_DOUBLE_EQ(tune::LetterDistance("", "ALEXA"), 1.0);
}

// Builds a canonical 44-byte PCM wave: a RIFF size of 36 plus the data bytes, a 16-byte fmt chunk
// with format 1, byte rate and block align derived from rate and channels, and 16 bits per sample.
// Every field is little-endian, written a byte at a time. With `streamed` the data size is
// 0xFFFFFFFF, so the reader must take the samples from the rest of the file.
std::string Wav(int rate, int channels, const std::vector<std::int16_t>& samples, bool streamed) {
    std::string w;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            w += static_cast<char>(v >> (8 * i));
        }
    };
    const auto u16 = [&](std::uint16_t v) {
        w += static_cast<char>(v);
        w += static_cast<char>(v >> 8);
    };
    const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
    w += "RIFF";
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(static_cast<std::uint32_t>(rate));
    u32(static_cast<std::uint32_t>(rate * channels * 2));
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    w += "data";
    u32(streamed ? 0xFFFFFFFFu : bytes);
    for (std::int16_t s : samples) {
        u16(static_cast<std::uint16_t>(s));
    }
    return w;
}

// After downmixing, the first half is the tone and the second half cancels to silence, and 22050
// input samples should become about 16000. The tone's RMS is its amplitude over root two: 16000 /
// 32768 / 1.414, about 0.345.
TEST(TuneAudio, ReadsWavsAtAnyRateAsSixteenKilohertzMono) {
    // One second of a 1 kHz tone at 22050 Hz, stereo with the channels opposed on half of it,
    // written as a streaming writer leaves the data size.
    std::vector<std::int16_t> stereo;
    for (int i = 0; i < 22050; ++i) {
        const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / 22050.0));
        stereo.push_back(v);
        stereo.push_back(i < 11025 ? v : static_cast<std::int16_t>(-v));
    }
    std::vector<float> samples;
    std::string reason;
    ASSERT_TRUE(tune::DecodeWav(Wav(22050, 2, stereo, true), &samples, &reason)) << reason;
    ASSERT_NEAR(static_cast<double>(samples.size()), 16000, 2);
    // Both windows keep 1000 samples clear of the ends and of the switch near output sample 8000
    // (input 11025 of 22050), where resampling blurs the signal.
    const std::vector<float> tone(samples.begin() + 1000, samples.begin() + 7000);
    const std::vector<float> cancelled(samples.begin() + 9000, samples.end() - 1000);
    EXPECT_NEAR(tune::Rms(tone), 16000 / 32768.0 / std::sqrt(2.0), 0.02);
    EXPECT_LT(tune::Rms(cancelled), 0.01);

    // Four bytes only, a header of zeros, and a header cut before the data chunk must each fail
    // with a reason.
    for (const std::string& bad :
         {std::string("RIFF"), std::string(44, '\0'), Wav(16000, 1, {}, false).substr(0, 36)}) {
        EXPECT_FALSE(tune::DecodeWav(bad, &samples, &reason));
        EXPECT_FALSE(reason.empty());
    }
}

// MakeNoise must come out at unit RMS. Subtracting the clean signal after mixing leaves only what
// MixAtSnr added, whose level must sit 10 dB below the speech within 0.1 dB, for each colour.
TEST(TuneAudio, MixesNoiseAtTheAskedSignalToNoiseRatio) {
    for (tune::Noise colour : {tune::Noise::kWhite, tune::Noise::kPink, tune::Noise::kBrown}) {
        std::vector<float> speech(16000);
        for (std::size_t i = 0; i < speech.size(); ++i) {
            speech[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        }
        const std::vector<float> clean = speech;
        const std::vector<float> noise = tune::MakeNoise(colour, 8000, 3);
        EXPECT_NEAR(tune::Rms(noise), 1.0, 1e-3);
        tune::MixAtSnr(&speech, noise, 10);
        std::vector<float> added(speech.size());
        for (std::size_t i = 0; i < speech.size(); ++i) {
            added[i] = speech[i] - clean[i];
        }
        EXPECT_NEAR(20 * std::log10(tune::Rms(clean) / tune::Rms(added)), 10, 0.1);
    }
}

class TuneCommand : public ::testing::Test {
  protected:
    // Skips when the model or espeak-ng is absent. mkdtemp rewrites the XXXXXX in place inside
    // pattern's buffer, and dir_ is set only once it succeeds, so TearDown removes nothing after a
    // skip.
    void SetUp() override {
        if (!fs::exists(kModelDir + "/tokens.txt")) {
            GTEST_SKIP() << "keyword model not found in " << kModelDir
                         << " (set KELMOR_MODEL_DIR when configuring)";
        }
        if (std::system("espeak-ng --version > /dev/null 2>&1") != 0) {
            GTEST_SKIP() << "espeak-ng is not installed (apt-get install espeak-ng)";
        }
        std::string pattern = (fs::temp_directory_path() / "kelmor-tune-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Runs the tool at KELMOR_PACK_PATH with dir_ as its working directory and returns its exit
    // code and standard error.
    ToolRun Pack(const std::vector<std::string>& args) const {
        return RunTool(KELMOR_PACK_PATH, args, dir_.string());
    }
    fs::path dir_;
};

// A name written as spelled: the tuner finds the respelling the model hears, keeps every line
// under the phrase's name, and its output packs and loads. Recordings given as examples count
// as positives.
TEST_F(TuneCommand, TunesASpelledNameIntoKeywordLinesThatPack) {
    if (kTestTimeScale > 1) {
        GTEST_SKIP() << "tuning decodes minutes of speech in many settings: under an emulator it "
                        "takes longer than a test may";
    }
    fs::create_directory(Path("examples"));
    fs::copy_file(kModelDir + "/test_wavs/hey_jarvis.wav", Path("examples/1.wav"));
    // The first phrase has no @name, so its lines are expected under HEY_MYCROFT. The second names
    // JARVIS, matching the key given to --examples.
    const std::string phrases = Write("phrases.txt", "hey mycroft\nhey jarvis @JARVIS\n");
    const ToolRun run =
        Pack({"tune", "--model-dir", kModelDir, "--phrases", phrases, "--out", Path("tuned.txt"),
              "--container", Path("tuned.bin"), "--report", Path("report.md"), "--voices", "3",
              "--background-minutes", "0.5", "--examples", "JARVIS=" + Path("examples")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("kelmor-pack tune: decoding"), std::string::npos) << run.err;

    const std::string tuned = Read(Path("tuned.txt"));
    std::istringstream lines(tuned);
    int mycroft = 0;
    int jarvis = 0;
    // Every output line must carry a boost after " :" and end in one of the two names, and each
    // name needs at least one line.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find(" :"), std::string::npos) << line;
        // The length checks keep substr from starting before the beginning of a short line.
        const bool is_mycroft = line.size() > 12 && line.substr(line.size() - 12) == "@HEY_MYCROFT";
        const bool is_jarvis = line.size() > 7 && line.substr(line.size() - 7) == "@JARVIS";
        EXPECT_TRUE(is_mycroft || is_jarvis) << line;
        mycroft += is_mycroft ? 1 : 0;
        jarvis += is_jarvis ? 1 : 0;
    }
    EXPECT_GE(mycroft, 1);
    EXPECT_GE(jarvis, 1);

    const std::string report = Read(Path("report.md"));
    EXPECT_NE(report.find("respelled \"hey my croft\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"hey mycroft\" and \"hey my croft\""), std::string::npos) << report;
    EXPECT_NE(report.find("cannot resolve the target"), std::string::npos) << report;
    // 3 voices at two speeds, each clean and noisy; the example too.
    EXPECT_NE(report.find("of 12 | "), std::string::npos) << report;
    EXPECT_NE(report.find("of 14 | "), std::string::npos) << report;

    // The container must pass check, and the text output must pack again with the model's tokens.
    const ToolRun check = Pack({"check", Path("tuned.bin")});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    const ToolRun pack = Pack({"pack", "--tokens", kModelDir + "/tokens.txt", "--keywords",
                               Path("tuned.txt"), "--out", Path("again.bin")});
    EXPECT_EQ(pack.exit_code, 0) << pack.err;
}

// Argument errors exit with 2; inputs that parse but cannot be used exit with 1.
TEST_F(TuneCommand, RefusesWhatItCannotUse) {
    const std::string phrases = Write("phrases.txt", "hey mycroft\n");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    } cases[] = {
        {{"--phrases", phrases, "--out", Path("o")}, 2, "--model-dir and --phrases are required"},
        {{"--model-dir", kModelDir, "--phrases", phrases}, 2, "give --out, --container or both"},
        {{"--model-dir", kModelDir, "--phrases", phrases, "--out", Path("o"), "--target", "0"},
         2,
         "positive numbers"},
        {{"--model-dir", kModelDir, "--phrases", phrases, "--out", Path("o"), "--examples",
          "OTHER=" + dir_.string()},
         1,
         "no phrase is named @OTHER"},
        {{"--model-dir", kModelDir, "--phrases", Write("empty.txt", "\n"), "--out", Path("o")},
         1,
         "no phrases to tune"},
        {{"--model-dir", kModelDir, "--phrases", phrases, "--out", Path("o"),
          "--background-minutes", "0"},
         1,
         "no tuning background"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"tune"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = Pack(args);
        EXPECT_EQ(run.exit_code, c.code) << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Each refusal must leave no output file behind.
        EXPECT_FALSE(fs::exists(Path("o")));
    }
}

}  // namespace
