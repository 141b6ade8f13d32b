// End to end: kelmor-listen loads the built library, which initialises itself from the
// sherpa-onnx folder beside it and listens to ALSA's default capture PCM, redirected by a private
// .asoundrc to synthesized speech: the `file` plugin (all at once) or a private PulseAudio pipe
// source fed at real time. Each keyword utterance must print one WAKE line, nothing else any.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio_env.h"
#include "measure.h"
#include "tool_run.h"

namespace {

const std::string kLibraryDir = KELMOR_LIBRARY_DIR;
const std::string kListen = KELMOR_LISTEN;

struct HostRun {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

int CountWakes(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    int wakes = 0;
    while (std::getline(lines, line)) {
        wakes += line.rfind("WAKE ", 0) == 0 ? 1 : 0;
    }
    return wakes;
}

class ListenHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::ifstream(kLibraryDir + "/sherpa-onnx/kelmor_config.bin").good()) {
            GTEST_SKIP() << "no deployed model beside the library (sherpa-onnx/ with the three "
                            "model files and kelmor_config.bin)";
        }
        for (const char* tool : {"espeak-ng", "sox"}) {
            if (!audio_env::Installed(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
            }
        }
        // PulseAudio's client threads are invisible to TSan (see audio_env.cpp).
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
            const std::string supp = home.path() + "/tsan.supp";
            audio_env::WriteFile(supp,
                                 "called_from_lib:libpulse.so\ncalled_from_lib:libpulsecommon\n");
            setenv("TSAN_OPTIONS", (std::string(tsan) + " suppressions=" + supp).c_str(), 1);
        }
    }

    std::string Speak(const std::string& text, const std::string& voice = "en-us") {
        std::string error;
        std::string pcm = audio_env::Speak(text, voice, home.path(), error);
        EXPECT_FALSE(pcm.empty()) << error;
        return pcm;
    }

    // Two keyword utterances among other speech, with natural pauses. The second starts right
    // after a second of quiet, where the library renews its stream: its soft start falls in or
    // next to the buffer after which the stream is renewed. The keyword's voice is one whose "hey
    // computer" the engine hears wherever it falls among the capture buffers and the engine's
    // decode chunks (bench/renewal_bench.sh sweeps it across 740 ms in 10 ms steps); others miss
    // at a few placements whatever the library does.
    std::string Speech() {
        const std::string keyword = Trim(Speak("hey computer", "en-gb-x-rp"));
        const std::string sentence = Trim(Speak("the weather is nice today"));
        return audio_env::Silence(0.5) + keyword + audio_env::Silence(0.8) + sentence +
               audio_env::Silence(1.0) + keyword + audio_env::Silence(1.5);
    }

    // Without the synthesizer's silence before and after the speech: the 10 ms windows at either
    // end whose RMS stays below 0.001 (16-bit PCM).
    static std::string Trim(const std::string& pcm) {
        const std::size_t windows = pcm.size() / 320;
        const auto audible = [&pcm](std::size_t w) {
            double sum = 0;
            for (std::size_t i = 0; i < 160; ++i) {
                std::int16_t v;
                std::memcpy(&v, pcm.data() + w * 320 + 2 * i, 2);
                sum += (v / 32768.0) * (v / 32768.0);
            }
            return sum / 160 >= 0.001 * 0.001;
        };
        std::size_t first = 0;
        while (first < windows && !audible(first)) {
            ++first;
        }
        std::size_t end = windows;
        while (end > first && !audible(end - 1)) {
            --end;
        }
        return pcm.substr(first * 320, (end - first) * 320);
    }

    HostRun Listen(int seconds) {
        audio_env::UseAlsaConfig(home.path(), alsa_config);
        const std::string err = home.path() + "/listen.err";
        const std::string command =
            BuiltProgramCommand(kListen) + " --seconds " +
            std::to_string(seconds * kTestTimeScale) + " --log-level 1" +
            (library.empty() ? std::string() : " --library '" + library + "'") + " 2>'" + err + "'";
        HostRun run;
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) {
            return run;
        }
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) {
            run.out.append(buffer, n);
        }
        run.status = pclose(out);
        run.err = audio_env::ReadFile(err);
        return run;
    }

    audio_env::TempDir home;
    std::string alsa_config;
    std::string library;  // the library kelmor-listen loads; empty: the one beside it
};

TEST_F(ListenHostTest, KeywordsInAFileWakeOnceEach) {
    const std::string file = home.path() + "/speech.raw";
    audio_env::WriteFile(file, Speech() + audio_env::Silence(2));
    alsa_config = audio_env::FileCaptureConfig(file);
    const HostRun run = Listen(5);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(CountWakes(run.out), 2) << run.out << run.err;
}

// A vendor's noise suppressor: the library copied with its model and an audio settings file,
// hearing the keywords through steady pink noise 15 dB below the speech. It says at load which
// front end it uses, and each keyword still wakes once.
TEST_F(ListenHostTest, WithTheNoiseSuppressorLaidOutKeywordsInNoiseWakeOnceEach) {
    namespace fs = std::filesystem;
    const fs::path app = fs::path(home.path()) / "app";
    fs::create_directories(app / "sherpa-onnx");
    for (const fs::directory_entry& entry : fs::directory_iterator(kLibraryDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.find(".so") != std::string::npos) {
            fs::copy_file(entry.path(), app / name);
        }
    }
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(kLibraryDir) / "sherpa-onnx")) {
        fs::create_symlink(entry.path(), app / "sherpa-onnx" / entry.path().filename());
    }
    fs::remove(app / "sherpa-onnx" / "kelmor_audio.ini");
    audio_env::WriteFile((app / "sherpa-onnx" / "kelmor_audio.ini").string(),
                         "noise_suppression = adaptive\n");

    std::string speech = Speech() + audio_env::Silence(2);
    const std::string noise = audio_env::PinkNoise(speech.size() / 32000.0 + 1, home.path());
    ASSERT_GE(noise.size(), speech.size());
    const std::string keyword_speech = Trim(speech);
    const double gain = measure::PcmRms(keyword_speech.data(), keyword_speech.size()) /
                        measure::PcmRms(noise.data(), noise.size()) / std::pow(10.0, 15.0 / 20);
    for (std::size_t i = 0; i + 1 < speech.size(); i += 2) {
        std::int16_t s, n;
        std::memcpy(&s, speech.data() + i, 2);
        std::memcpy(&n, noise.data() + i, 2);
        const auto mixed =
            static_cast<std::int16_t>(std::clamp(std::lround(s + gain * n), -32768L, 32767L));
        std::memcpy(&speech[i], &mixed, 2);
    }
    const std::string file = home.path() + "/noisy.raw";
    audio_env::WriteFile(file, speech);
    alsa_config = audio_env::FileCaptureConfig(file);
    library = (app / "libkelmor.so").string();
    // The file is read as fast as the host decodes it: 8 s leave room for a build under a
    // sanitizer on a loaded machine to reach the second keyword.
    const HostRun run = Listen(8);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_NE(run.err.find("audio front end: noise suppression adaptive, -15 dB, engaged above "
                           "-50 dBFS"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(CountWakes(run.out), 2) << run.out << run.err;
}

TEST_F(ListenHostTest, KeywordsSpokenAtRealTimeWakeOnceEach) {
    if (kTestTimeScale > 1) {
        GTEST_SKIP() << "under an emulator the engine decodes slower than real time: the capture "
                        "device overruns";
    }
    if (!audio_env::Installed("pulseaudio")) {
        GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
    }
    audio_env::PulseServer server(home.path());
    ASSERT_TRUE(server.Start()) << server.error();
    alsa_config = audio_env::PulseConfig(server.socket());
    // The speech starts once kelmor-listen records, however long its start and the model's load
    // take; its --seconds count from then too.
    const std::string speech = Speech();
    audio_env::Feeder feeder(server.fifo(), speech,
                             [&server] { return server.HasRecordingStream(); });
    const HostRun run = Listen(static_cast<int>(speech.size() / 32000) + 3);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(CountWakes(run.out), 2) << run.out << run.err;
}

// The exit status and the one line kelmor-listen ends with when it cannot listen, for each reason
// it may not, and for a run that listens (silenced: the start is still told from the library's
// lines).
struct ExitCase {
    const char* name;
    enum { Listens, NoModel, NoDevice, NoLibrary } situation;
    const char* log_level;
    int status;
    const char* line;  // kelmor-listen's own line, "" for none; @DIR@: the library's folder
};

const ExitCase kExitCases[] = {
    {"Listens", ExitCase::Listens, "4", 0, ""},
    {"NoModelBesideTheLibrary", ExitCase::NoModel, "1", 1,
     "kelmor-listen: cannot listen: no keyword model in @DIR@/sherpa-onnx (kelmor_config.bin "
     "missing); lay one out with kelmor-pack layout --model-dir MODEL_DIR --keywords "
     "keywords.txt --dest @DIR@\n"},
    {"NoCaptureDevice", ExitCase::NoDevice, "1", 1,
     "kelmor-listen: cannot listen: no capture device: the default microphone could not be "
     "opened (none, or busy)\n"},
    {"NoCaptureDeviceSilenced", ExitCase::NoDevice, "4", 1,
     "kelmor-listen: cannot listen: no capture device: the default microphone could not be "
     "opened (none, or busy)\n"},
    {"NoLibrary", ExitCase::NoLibrary, "1", 1,
     "kelmor-listen: cannot listen: cannot load the library @DIR@/libkelmor.so "
     "(@DIR@/libkelmor.so: "
     "cannot open shared object file: No such file or directory); name it with --library "
     "PATH\n"},
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class ListenExitTest : public ::testing::TestWithParam<ExitCase> {};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// kelmor-listen's own lines on standard error (the library's are "<LEVEL> [kelmor.dll] ..." or
// its load-time "[kelmor.dll] ..." lines).
std::string OwnLines(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    std::string own;
    while (std::getline(lines, line)) {
        if (line.rfind("kelmor-listen:", 0) == 0) {
            own += line + "\n";
        }
    }
    return own;
}

TEST_P(ListenExitTest, StatusAndLineSayWhetherItListened) {
    namespace fs = std::filesystem;
    const ExitCase& c = GetParam();
    const bool needs_model = c.situation == ExitCase::Listens || c.situation == ExitCase::NoDevice;
    if (needs_model && !std::ifstream(kLibraryDir + "/sherpa-onnx/kelmor_config.bin").good()) {
        GTEST_SKIP() << "no deployed model beside the library";
    }
    audio_env::TempDir home;
    const fs::path dir = fs::path(home.path()) / "app";
    fs::create_directories(dir);
    std::string library = kLibraryDir + "/libkelmor.so";
    if (c.situation == ExitCase::NoModel) {
        // The built libraries under their own names, with an empty model folder beside them.
        fs::create_directory(dir / "sherpa-onnx");
        for (const fs::directory_entry& entry : fs::directory_iterator(kLibraryDir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
                fs::create_symlink(fs::canonical(entry.path()), dir / name);
            }
        }
        library = (dir / "libkelmor.so").string();
    } else if (c.situation == ExitCase::NoLibrary) {
        library = (dir / "libkelmor.so").string();
    }
    const std::string silence = home.path() + "/silence.raw";
    audio_env::WriteFile(silence, audio_env::Silence(1));
    audio_env::UseAlsaConfig(home.path(), c.situation == ExitCase::NoDevice
                                              ? "pcm.!default { type hw; card 99 }\n"
                                              : audio_env::FileCaptureConfig(silence));

    const ToolRun run = RunTool(
        kListen, {"--library", library, "--seconds", "1", "--log-level", c.log_level}, home.path());
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    EXPECT_EQ(OwnLines(run.err), Replace(c.line, "@DIR@", dir.string())) << run.err;
    EXPECT_EQ(CountWakes(run.out), 0) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
