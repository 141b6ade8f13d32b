// The command-line hosts while they listen: their main thread sleeps until asked to stop (no
// timer wakes it), and SIGINT or SIGTERM stops them cleanly, exit status 0, whichever of the
// process's threads the kernel would have picked for the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_env.h"
#include "measure.h"
#include "tool_run.h"

namespace {

using namespace std::chrono_literals;

struct IdleCase {
    const char* name;
    const char* program;
    int signal;
};

void PrintTo(const IdleCase& c, std::ostream* out) {
    *out << c.name;
}

// The times thread `tid` of `pid` went to sleep of its own accord; -1 when it is gone.
long Sleeps(pid_t pid, pid_t tid) {
    return static_cast<long>(measure::StatusField(
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status",
        "voluntary_ctxt_switches:"));
}

pid_t Start(const std::string& program, const std::string& err_path) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        // Under an emulator, the emulator's process is the host's, its main thread the host's.
        std::vector<char*> argv = BuiltProgramArgv(program);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits up to `limit` for the child to exit; its status, or -1 (then it is killed).
int ExitStatus(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostIdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(HostIdleTest, MainThreadSleepsUntilASignalStopsTheHostCleanly) {
    const IdleCase& c = GetParam();
    if (!std::ifstream(std::string(KELMOR_LIBRARY_DIR) + "/sherpa-onnx/kelmor_config.bin").good()) {
        GTEST_SKIP() << "no deployed model beside the library";
    }
    audio_env::TempDir home;
    audio_env::PulseServer server(home.path());
    if (!server.Start()) {
        GTEST_SKIP() << server.error();
    }
    audio_env::UseAlsaConfig(home.path(), audio_env::PulseConfig(server.socket()));
    audio_env::Feeder feeder(server.fifo(), audio_env::Silence(1));

    const std::string err_path = home.path() + "/stderr.txt";
    const pid_t child = Start(c.program, err_path);
    ASSERT_GT(child, 0);
    const auto started_by = std::chrono::steady_clock::now() + 60s;
    while (audio_env::ReadFile(err_path).find("Start listening") == std::string::npos &&
           std::chrono::steady_clock::now() < started_by && waitpid(child, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(audio_env::ReadFile(err_path).find("Start listening"), std::string::npos)
        << audio_env::ReadFile(err_path);

    // A host that polls its stop conditions wakes 20 times a second or more; one that waits
    // for a signal, not at all.
    const long before = Sleeps(child, child);
    std::this_thread::sleep_for(2s);
    const long after = Sleeps(child, child);
    ASSERT_GE(before, 0);
    EXPECT_LE(after - before, 2) << "the main thread woke " << after - before << " times in 2 s";

    kill(child, c.signal);
    EXPECT_EQ(ExitStatus(child, 20s), 0) << audio_env::ReadFile(err_path);
}

const IdleCase kCases[] = {
    {"ListenSigterm", KELMOR_LISTEN, SIGTERM},
    {"ListenSigint", KELMOR_LISTEN, SIGINT},
    {"CHostSigterm", KELMOR_C_HOST, SIGTERM},
    {"CHostSigint", KELMOR_C_HOST, SIGINT},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostIdleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
