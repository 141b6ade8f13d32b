// The exit status of the C host (kelmor-c-listen) and the C# sample, and the one line each ends
// with when it cannot listen: with the built libraries and the laid-out model, beside libraries
// whose model folder is empty, with no capture device, and without the C library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_env.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;

const std::string kLibraryDir = KELMOR_LIBRARY_DIR;

enum class Situation { Listens, NoModel, NoDevice, NoLibrary };

struct ExitCase {
    const char* name;
    Situation situation;
    int status;
    // The host's own lines (those starting with `prefix`), "" for none.
    const char* lines;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

std::string OwnLines(const std::string& err, const std::string& prefix) {
    std::istringstream lines(err);
    std::string line;
    std::string own;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            own += line + "\n";
        }
    }
    return own;
}

// A host program run the way the test's situation asks: the program is copied into a folder of
// its own, where its runtime looks for kelmor_c first, with the built libraries linked beside it
// (and an empty model folder) or without them.
class HostExitTest : public ::testing::TestWithParam<ExitCase> {
  protected:
    // Runs `program` (copied into the app folder) through `runner` (empty: the program itself).
    ToolRun Run(const std::string& runner, const std::string& program,
                const std::vector<std::string>& args) {
        const ExitCase& c = GetParam();
        const fs::path app = fs::path(home.path()) / "app";
        fs::create_directories(app);
        const fs::path copy = app / fs::path(program).filename();
        fs::copy_file(program, copy);
        if (c.situation == Situation::NoModel) {
            fs::create_directory(app / "sherpa-onnx");
        }
        if (c.situation != Situation::NoLibrary) {
            for (const fs::directory_entry& entry : fs::directory_iterator(kLibraryDir)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos) {
                    fs::create_symlink(fs::canonical(entry.path()), app / name);
                }
            }
            if (c.situation != Situation::NoModel) {
                fs::create_symlink(fs::path(kLibraryDir) / "sherpa-onnx", app / "sherpa-onnx");
            }
        }
        const std::string silence = home.path() + "/silence.raw";
        audio_env::WriteFile(silence, audio_env::Silence(1));
        audio_env::UseAlsaConfig(home.path(), c.situation == Situation::NoDevice
                                                  ? "pcm.!default { type hw; card 99 }\n"
                                                  : audio_env::FileCaptureConfig(silence));
        if (runner.empty()) {
            return RunTool(copy.string(), args, home.path());
        }
        std::vector<std::string> all = {copy.string()};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(runner, all, home.path());
    }

    void SetUp() override {
        if (!std::ifstream(kLibraryDir + "/sherpa-onnx/kelmor_config.bin").good()) {
            GTEST_SKIP() << "no deployed model beside the library";
        }
    }

    audio_env::TempDir home;
};

// kelmor-c-listen is linked against libkelmor_c: without it, the system's loader says so.
const ExitCase kCHostCases[] = {
    {"Listens", Situation::Listens, 0, ""},
    {"NoModel", Situation::NoModel, 1,
     "kelmor-c-listen: cannot listen: the Kelmor library did not initialise: no usable keyword "
     "model in the sherpa-onnx folder beside it (the library's lines above say why); lay one out "
     "with kelmor-pack layout\n"},
    {"NoCaptureDevice", Situation::NoDevice, 1,
     "kelmor-c-listen: cannot listen: no capture device: the default microphone could not be "
     "opened (none, or busy)\n"},
    {"NoLibrary", Situation::NoLibrary, 127, ""},
};

class CHostExitTest : public HostExitTest {};

TEST_P(CHostExitTest, StatusAndLineSayWhetherItListened) {
    const ExitCase& c = GetParam();
    const ToolRun run = Run("", KELMOR_C_HOST, {"--seconds", "1"});
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    EXPECT_EQ(OwnLines(run.err, "kelmor-c-listen:"), c.lines) << run.err;
    if (c.situation == Situation::NoLibrary) {
        EXPECT_NE(run.err.find("error while loading shared libraries: libkelmor_c.so"),
                  std::string::npos)
            << run.err;
    }
    EXPECT_EQ(run.out.find("WAKE"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CHostExitTest, ::testing::ValuesIn(kCHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(KELMOR_CSHARP_SAMPLE)
const ExitCase kCSharpCases[] = {
    {"Listens", Situation::Listens, 0, ""},
    {"NoModel", Situation::NoModel, 1,
     "kelmor: cannot listen: the Kelmor library did not initialise: no usable keyword model in "
     "the sherpa-onnx folder beside it (its load-time lines say why; kelmor-pack layout lays one "
     "out): [kelmor.dll] OpenListenVoice failed: kelmor not initialized\n"},
    {"NoCaptureDevice", Situation::NoDevice, 1,
     "kelmor: cannot listen: no capture device could be opened: [kelmor.dll] open_listen_voice: "
     "failed to open waveIn device\n"},
    // The runtime's own words follow, on the same line.
    {"NoLibrary", Situation::NoLibrary, 1, "kelmor: cannot listen: cannot load kelmor_c: "},
};

class CSharpSampleExitTest : public HostExitTest {};

TEST_P(CSharpSampleExitTest, StatusAndLineSayWhetherItListened) {
    const ExitCase& c = GetParam();
    const ToolRun run = Run(KELMOR_MONO, KELMOR_CSHARP_SAMPLE, {"--seconds", "1"});
    EXPECT_EQ(run.exit_code, c.status) << run.err;
    const std::string own = OwnLines(run.err, "kelmor:");
    if (c.situation == Situation::NoLibrary) {
        EXPECT_EQ(own.rfind(c.lines, 0), 0u) << run.err;
        EXPECT_EQ(own.find('\n'), own.size() - 1) << run.err;
    } else {
        EXPECT_EQ(own, c.lines) << run.err;
    }
    EXPECT_EQ(run.out.find("WAKE"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CSharpSampleExitTest, ::testing::ValuesIn(kCSharpCases),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
