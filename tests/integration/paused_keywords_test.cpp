// Two-word keywords said by a real speaker with a natural pause between the words: ALSA's own
// channel-test recordings (Debian's alsa-utils), in which one voice says "front center", "front
// left" and so on, the two words 200 to 410 ms apart below the library's energy gate. Played one
// after another through ALSA's default capture device (the `file` plugin, read as fast as the host
// takes it) to kelmor-listen, which loads a copy of the built library laid out with the eight
// phrases packed from their text: each recording wakes the host once, under its own name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_env.h"
#include "measure.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

const std::string kLibraryDir = KELMOR_LIBRARY_DIR;
const std::string kListen = KELMOR_LISTEN;
const std::string kPack = KELMOR_PACK_PATH;
const std::string kModelDir = KELMOR_MODEL_DIR;
// Where alsa-utils installs its recordings.
const std::string kRecordingsDir = "/usr/share/sounds/alsa";

struct Recording {
    const char* file;    // in kRecordingsDir
    const char* phrase;  // what the speaker says, packed as the keyword's text
    const char* name;    // the name kelmor-pack gives the phrase
};

const Recording kRecordings[] = {
    {"Front_Center.wav", "front center", "FRONT_CENTER"},
    {"Front_Left.wav", "front left", "FRONT_LEFT"},
    {"Front_Right.wav", "front right", "FRONT_RIGHT"},
    {"Rear_Center.wav", "rear center", "REAR_CENTER"},
    {"Rear_Left.wav", "rear left", "REAR_LEFT"},
    {"Rear_Right.wav", "rear right", "REAR_RIGHT"},
    {"Side_Left.wav", "side left", "SIDE_LEFT"},
    {"Side_Right.wav", "side right", "SIDE_RIGHT"},
};

// One capture buffer of the library: 100 ms of 16 kHz s16le.
constexpr std::size_t kBufferBytes = 3200;

// The names in the library's detection lines, in order.
std::vector<std::string> DetectedNames(const std::string& err) {
    const std::string marker = "[kelmor.dll] Keyword detected: ";
    std::vector<std::string> names;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) {
            names.push_back(line.substr(at + marker.size()));
        }
    }
    return names;
}

// The library's lines, without the engine's.
std::string LibraryLines(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    std::string library;
    while (std::getline(lines, line)) {
        if (line.find("[kelmor.dll]") != std::string::npos) {
            library += line + "\n";
        }
    }
    return library;
}

int CountWakes(const std::string& out) {
    std::istringstream lines(out);
    std::string line;
    int wakes = 0;
    while (std::getline(lines, line)) {
        wakes += line.rfind("WAKE ", 0) == 0 ? 1 : 0;
    }
    return wakes;
}

// How far process `pid` has read the file `path`: the offset of its descriptor open on it, -1
// while it has none.
long long ReadOffset(pid_t pid, const fs::path& path) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (fs::directory_iterator fd(proc / "fd", error), end; !error && fd != end;
         fd.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd->path(), unreadable) == path) {
            return static_cast<long long>(
                measure::StatusField((proc / "fdinfo" / fd->path().filename()).string(), "pos:"));
        }
    }
    return -1;
}

class PausedKeywordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::ifstream(kModelDir + "/bpe.model").good()) {
            GTEST_SKIP() << "no keyword model in KELMOR_MODEL_DIR (" << kModelDir << ")";
        }
        if (!audio_env::Installed("sox")) {
            GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
        }
        for (const Recording& recording : kRecordings) {
            if (!fs::exists(kRecordingsDir + "/" + recording.file)) {
                GTEST_SKIP() << kRecordingsDir << "/" << recording.file
                             << " is missing: alsa-utils is not installed (scripts/setup.sh "
                                "installs it)";
            }
        }
    }

    audio_env::TempDir home;
};

TEST_F(PausedKeywordsTest, AlsaChannelRecordingsWakeOnceEachByName) {
    // The library and the engine copied into a folder of their own, the model laid out beside
    // them with the eight phrases, as a host ships them.
    const fs::path app = fs::path(home.path()) / "app";
    fs::create_directories(app);
    for (const char* library : {"libkelmor.so", "libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
        fs::copy_file(fs::path(kLibraryDir) / library, app / library);
    }
    std::string phrases;
    std::vector<std::string> expected;
    for (const Recording& recording : kRecordings) {
        phrases += std::string(recording.phrase) + "\n";
        expected.push_back(recording.name);
    }
    const std::string phrases_file = home.path() + "/phrases.txt";
    audio_env::WriteFile(phrases_file, phrases);
    const ToolRun layout = RunTool(
        kPack,
        {"layout", "--model-dir", kModelDir, "--phrases", phrases_file, "--dest", app.string()},
        home.path());
    ASSERT_EQ(layout.exit_code, 0) << layout.out << layout.err;

    // Each recording starts on a capture buffer boundary, after a second of quiet: there five of
    // them have three or four buffers in a row below the energy gate between their two words, the
    // other three one or two.
    std::string speech = audio_env::Silence(1);
    for (const Recording& recording : kRecordings) {
        std::string error;
        const std::string pcm =
            audio_env::CapturePcm(kRecordingsDir + "/" + recording.file, home.path(), error);
        ASSERT_FALSE(pcm.empty()) << error;
        speech += pcm +
                  std::string((kBufferBytes - pcm.size() % kBufferBytes) % kBufferBytes, '\0') +
                  audio_env::Silence(1);
    }
    speech += audio_env::Silence(1);
    const fs::path file = fs::path(home.path()) / "recordings.raw";
    audio_env::WriteFile(file.string(), speech);
    audio_env::UseAlsaConfig(home.path(), audio_env::FileCaptureConfig(file.string()));

    // kelmor-listen takes the file as fast as it decodes it, then silence without end: it is
    // interrupted once it has read the whole file and had the time to decode the last buffers
    // it holds. --seconds only bounds a run that never gets there.
    const std::string out = home.path() + "/listen.out";
    const std::string err = home.path() + "/listen.err";
    const std::vector<std::string> args = {"--library",   (app / "libkelmor.so").string(),
                                           "--seconds",   std::to_string(60 * kTestTimeScale),
                                           "--log-level", "1"};
    const pid_t child = StartTool(kListen, args, out, err);
    ASSERT_GT(child, 0);
    const fs::path read_path = fs::canonical(file);
    bool read_all = false;
    bool interrupted = false;
    std::chrono::steady_clock::time_point interrupt_at;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        const auto now = std::chrono::steady_clock::now();
        if (!read_all && ReadOffset(child, read_path) >= static_cast<long long>(speech.size())) {
            read_all = true;
            interrupt_at = now + std::chrono::seconds(1) * kTestTimeScale;
        }
        if (read_all && !interrupted && now >= interrupt_at) {
            kill(child, SIGINT);
            interrupted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string listen_err = audio_env::ReadFile(err);
    const std::string listen_out = audio_env::ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << listen_err;
    EXPECT_TRUE(read_all) << "kelmor-listen never read the whole file\n" << listen_err;
    EXPECT_EQ(DetectedNames(listen_err), expected) << LibraryLines(listen_err);
    EXPECT_EQ(CountWakes(listen_out), static_cast<int>(expected.size())) << listen_out;
}

}  // namespace
