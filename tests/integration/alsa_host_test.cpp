// The library inside a host that uses ALSA itself (alsa_host.cpp): the host's ALSA messages reach
// it while the library listens and after the library is unloaded, and the process ends normally
// even when the wake callback calls exit().
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "audio_env.h"
#include "tool_run.h"

namespace {

const std::string kLibraryDir = KELMOR_LIBRARY_DIR;
const std::string kHost = KELMOR_ALSA_HOST;

struct HostRun {
    int status = -1;
    std::string err;
};

class AlsaHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::ifstream(kLibraryDir + "/sherpa-onnx/kelmor_config.bin").good()) {
            GTEST_SKIP() << "no deployed model beside the library: it cannot listen";
        }
    }

    // Runs the host with ALSA's default capture PCM reading `audio` (then silence).
    HostRun Run(const std::string& mode, const std::string& audio) {
        const std::string file = home.path() + "/capture.raw";
        audio_env::WriteFile(file, audio);
        audio_env::UseAlsaConfig(home.path(), audio_env::FileCaptureConfig(file));
        const std::string err = home.path() + "/host.err";
        const std::string command = BuiltProgramCommand(kHost) + " " + mode + " '" + kLibraryDir +
                                    "/libkelmor.so' >/dev/null 2>'" + err + "'";
        HostRun run;
        run.status = std::system(command.c_str());
        run.err = audio_env::ReadFile(err);
        return run;
    }

    static bool ExitedNormally(const HostRun& run) {
        return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    }

    audio_env::TempDir home;
};

TEST_F(AlsaHostTest, HostSeesItsOwnAlsaMessagesAndSurvivesTheUnload) {
    struct Case {
        const char* mode;
        std::string prefix;  // what comes before the message
    };
    const Case cases[] = {
        {"errors", ""},
        {"own-handler", "host handler: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const HostRun run = Run(c.mode, audio_env::Silence(1));
        EXPECT_TRUE(ExitedNormally(run)) << run.status << "\n" << run.err;
        for (const char* pcm : {"kelmor_host_pcm_while_loaded", "kelmor_host_pcm_after_unload"}) {
            EXPECT_NE(run.err.find(c.prefix + "Unknown PCM " + pcm), std::string::npos)
                << pcm << "\n"
                << run.err;
        }
        EXPECT_NE(run.err.find("host done"), std::string::npos) << run.err;
        // The library listened meanwhile.
        EXPECT_NE(run.err.find("[kelmor.dll] Start listening for kelmor keywords"),
                  std::string::npos)
            << run.err;
    }
}

// exit() inside the wake callback runs the library's unload on the worker thread itself.
TEST_F(AlsaHostTest, ExitInsideTheWakeCallbackEndsTheProcessNormally) {
    for (const char* tool : {"espeak-ng", "sox"}) {
        if (!audio_env::Installed(tool)) {
            GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
        }
    }
    std::string error;
    const std::string speech = audio_env::Speak("hey computer", "en-us", home.path(), error);
    ASSERT_FALSE(speech.empty()) << error;
    const HostRun run = Run("exit-in-wake", audio_env::Silence(1) + speech + audio_env::Silence(2));
    EXPECT_TRUE(ExitedNormally(run)) << run.status << "\n" << run.err;
    EXPECT_NE(run.err.find("[kelmor.dll] Keyword detected: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[kelmor.dll] kelmor resources released"), std::string::npos) << run.err;
}

}  // namespace
