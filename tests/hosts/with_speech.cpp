// Runs a host with ALSA's default capture device redirected to synthesized speech, for end-to-end
// tests of hosts in other languages.
//
// usage: kelmor_with_speech [--check-wakes [--stop-when-heard]] -- COMMAND [ARG...]
//
// The speech holds two keywords among other speech. The command runs with HOME pointing at a
// private folder whose .asoundrc makes `default` capture read that speech, and with
//   KELMOR_TEST_KEYWORDS  the names the host should be told, in order, separated by spaces
//   KELMOR_TEST_SECONDS   how long to listen to hear all of them
// With --check-wakes, the command's standard output is also read for lines "WAKE ... NAME"
// (the name last): their names must be the expected ones, in order. With --stop-when-heard too,
// the command is interrupted (SIGINT, which the hosts take as the end of listening) once it has
// been told every expected name and has had the time to hear the rest of the speech, rather than
// after KELMOR_TEST_SECONDS: under an emulator the time a host needs varies with the machine's
// load, and waiting for the worst case costs minutes.
// Exit status: the command's, or 1 when the check fails, 77 when a tool is missing.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audio_env.h"
#include "emulation.h"

namespace {

constexpr int kSkip = 77;
// The names kelmor-pack lays out for the shared model's keywords.txt.
const char* const kExpected = "HEY_COMPUTER HEY_JARVIS";

std::vector<std::string> WakeNames(const std::string& out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("WAKE ", 0) == 0) {
            names.push_back(line.substr(line.find_last_of(' ') + 1));
        }
    }
    return names;
}

std::string Join(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : " ") + name;
    }
    return text;
}

// Runs argv; collects its standard output in `out` (and passes it on) when `out` is given. With
// `stop_when_heard`, interrupts it `grace` after it was told every expected name.
int Run(char** argv, std::string* out, bool stop_when_heard, std::chrono::milliseconds grace) {
    int fds[2] = {-1, -1};
    if (out != nullptr && pipe(fds) != 0) {
        return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (out != nullptr) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
        }
        execvp(argv[0], argv);
        std::perror(argv[0]);
        _exit(127);
    }
    if (out != nullptr) {
        close(fds[1]);
        char buffer[4096];
        bool heard_all = false;
        bool interrupted = false;
        auto stop_at = std::chrono::steady_clock::time_point::max();
        for (;;) {
            pollfd readable = {fds[0], POLLIN, 0};
            if (poll(&readable, 1, 100) > 0) {
                const ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                out->append(buffer, static_cast<size_t>(n));
                std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
                std::fflush(stdout);
            }
            if (stop_when_heard && !heard_all && Join(WakeNames(*out)) == kExpected) {
                heard_all = true;
                stop_at = std::chrono::steady_clock::now() + grace;
            }
            if (pid > 0 && !interrupted && std::chrono::steady_clock::now() >= stop_at) {
                kill(pid, SIGINT);
                interrupted = true;
            }
        }
        close(fds[0]);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    bool check_wakes = false;
    bool stop_when_heard = false;
    int first = 1;
    for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
        if (std::strcmp(argv[first], "--check-wakes") == 0) {
            check_wakes = true;
        } else if (std::strcmp(argv[first], "--stop-when-heard") == 0) {
            stop_when_heard = true;
        } else {
            std::cerr << "kelmor_with_speech: unknown option " << argv[first] << "\n";
            return 2;
        }
    }
    if (first + 1 >= argc || (stop_when_heard && !check_wakes)) {
        std::cerr << "usage: kelmor_with_speech [--check-wakes [--stop-when-heard]] -- COMMAND "
                     "[ARG...]\n";
        return 2;
    }
    for (const char* tool : {"espeak-ng", "flite", "sox"}) {
        if (!audio_env::Installed(tool)) {
            std::cerr << "kelmor_with_speech: " << tool
                      << " is not installed (scripts/setup.sh installs it)\n";
            return kSkip;
        }
    }

    audio_env::TempDir home;
    std::string error;
    std::string speech = audio_env::Silence(1);
    const std::string gap = audio_env::Silence(1.5);
    // espeak-ng's "hey jarvis" is missed at a few of its placements among the engine's decode
    // chunks whatever the library does (bench/renewal_bench.sh); flite's kal16 is heard at all.
    const std::pair<const char*, const char*> utterances[] = {
        {"hey computer", "en-us"},
        {"the weather is nice today", "en-us"},
        {"hey jarvis", "flite:kal16"}};
    for (const auto& [text, voice] : utterances) {
        const std::string pcm = audio_env::Speak(text, voice, home.path(), error);
        if (pcm.empty()) {
            std::cerr << "kelmor_with_speech: " << error << "\n";
            return 1;
        }
        speech += pcm + gap;
    }
    const std::string file = home.path() + "/speech.raw";
    audio_env::WriteFile(file, speech + audio_env::Silence(2));
    audio_env::UseAlsaConfig(home.path(), audio_env::FileCaptureConfig(file));
    setenv("KELMOR_TEST_KEYWORDS", kExpected, 1);
    // The file is read as fast as the host takes it: a few seconds hear all of it (under an
    // emulator, kTestTimeScale times that).
    setenv("KELMOR_TEST_SECONDS", std::to_string(6 * kTestTimeScale).c_str(), 1);

    std::string out;
    // After the last keyword come 3.5 s of gap and silence: decoded in well under a second here,
    // in a few seconds under an emulator.
    const int status = Run(argv + first + 1, check_wakes ? &out : nullptr, stop_when_heard,
                           std::chrono::milliseconds(1500) * kTestTimeScale);
    if (status != 0 || !check_wakes) {
        return status;
    }
    const std::string heard = Join(WakeNames(out));
    if (heard != kExpected) {
        std::cerr << "kelmor_with_speech: the host was told \"" << heard << "\", expected \""
                  << kExpected << "\"\n";
        return 1;
    }
    return 0;
}
