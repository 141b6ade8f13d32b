/*
 * Builds the setting the capture tests run in: a temporary folder that is removed with its
 * content, an .asoundrc in it that ALSA finds through HOME, raw 16 kHz mono 16-bit audio made by
 * espeak-ng, flite or sox, and a private pulseaudio process with a pipe source that a Feeder
 * thread fills at real time. The usual order is TempDir, then PulseServer::Start on that folder,
 * then UseAlsaConfig with PulseConfig(socket()), then a Feeder on fifo(). Shell commands go
 * through Quote and Run, which throw away their output and report only whether the command
 * succeeded.
 */
#include "audio_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// PulseAudio's client libraries are not built for TSan; their threads hand memory to each other
// in code it cannot see, which it would report as races in them.
extern "C" const char* __tsan_default_suppressions() {
    // Each newline-separated entry is one suppression; called_from_lib drops reports whose stack
    // passes through a library matching that name.
    return "called_from_lib:libpulse.so\ncalled_from_lib:libpulsecommon\n";
}

namespace audio_env {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp rewrites the trailing six X's in place, so the pattern must end in exactly XXXXXX
    // and is passed as the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "kelmor-audio-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Uses the error_code overload so the destructor never throws, even when removal fails.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Binary and truncating, so zero bytes are written as they are and a shorter write replaces a
    // longer file; a failed open is not reported.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void UseAlsaConfig(const std::string& home, const std::string& config) {
    WriteFile(home + "/.asoundrc", config);
    // ALSA looks for the per-user file through HOME; overwrite flag 1 replaces any earlier value,
    // so each call affects the whole process.
    setenv("HOME", home.c_str(), 1);
}

std::string FileCaptureConfig(const std::string& file) {
    // The file plugin's capture side reads infile as raw bytes with no header; playback goes to
    // the null slave and /dev/null.
    return "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" + file +
           "\"; format \"raw\" }\n";
}

std::string PulseConfig(const std::string& socket) {
    // Both the PCM and the control device are redirected, so mixer queries reach the same server
    // as capture.
    return "pcm.!default { type pulse; server \"unix:" + socket + "\" }\n" +
           "ctl.!default { type pulse; server \"unix:" + socket + "\" }\n";
}

std::string NoiseBytes(std::size_t count, unsigned seed) {
    // A fixed seed gives the same bytes on every run; only the low 8 bits of each 32-bit draw are
    // kept.
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

bool Installed(const std::string& tool) {
    const char* path = std::getenv("PATH");
    // With PATH unset the stream is empty and the result is false; empty PATH entries are skipped.
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

namespace {

std::string Quote(const std::string& text) {
    // Each embedded single quote becomes '\'' (close, escaped quote, reopen), so "it's" becomes
    // 'it'\''s' and the shell sees one word.
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

bool Run(const std::string& command) {
    // The result is true only when the shell ran and the command exited 0; output is discarded, so
    // a failure shows only in the result.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::string Speak(const std::string& text, const std::string& voice, const std::string& dir,
                  std::string& error) {
    const std::string wav = dir + "/speech.wav";
    const std::string flite = "flite:";
    // rfind with position 0 is a prefix test: "flite:kal" selects flite with voice "kal".
    if (voice.rfind(flite, 0) == 0) {
        if (!Run("flite -voice " + Quote(voice.substr(flite.size())) + " -t " + Quote(text) +
                 " -o " + Quote(wav))) {
            error = "flite failed for: " + text;
            return {};
        }
    } else if (!Run("espeak-ng -v " + Quote(voice) + " -w " + Quote(wav) + " " + Quote(text))) {
        error = "espeak-ng failed for: " + text;
        return {};
    }
    return CapturePcm(wav, dir, error);
}

std::string CapturePcm(const std::string& wav, const std::string& dir, std::string& error) {
    const std::string raw = dir + "/speech.raw";
    // -D turns dithering off, so the same input gives the same bytes; the output is 16 kHz mono
    // signed 16-bit raw, the format Silence and Feeder's sizes assume.
    if (!Run("sox -D " + Quote(wav) + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " +
             Quote(raw))) {
        error = "sox failed for: " + wav;
        return {};
    }
    return ReadFile(raw);
}

std::string PinkNoise(double seconds, const std::string& dir) {
    const std::string raw = dir + "/noise.raw";
    if (!Run("sox -n -r 16000 -c 1 -b 16 -e signed-integer -t raw " + Quote(raw) + " synth " +
             std::to_string(seconds) + " pinknoise vol 0.3")) {
        return {};
    }
    return ReadFile(raw);
}

std::string Silence(double seconds) {
    // 16000 samples per second at 2 bytes each; 0.5 s gives 8000 samples, which is 16000 bytes.
    return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

PulseServer::PulseServer(const std::string& dir) : dir_(dir) {}

PulseServer::~PulseServer() {
    Stop();
}

bool PulseServer::Start() {
    // socket() and fifo() lie in this folder, so it has to exist before the server creates them.
    const std::string runtime = dir_ + "/pulse";
    fs::create_directories(runtime);
    const std::string script = dir_ + "/server.pa";
    // The pipe source creates the FIFO and becomes the default source; anonymous auth on the unix
    // socket lets clients connect without a cookie.
    WriteFile(script, "load-module module-pipe-source source_name=kelmor_test file=" + fifo() +
                          " format=s16le rate=16000 channels=1\n"
                          "set-default-source kelmor_test\n"
                          "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                          socket() + "\n");

    // The child gets only these three variables, so the server takes its home and runtime folders
    // from dir_.
    std::vector<std::string> env_text = {"HOME=" + dir_, "PULSE_RUNTIME_PATH=" + runtime,
                                         "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<char*> env;
    for (std::string& entry : env_text) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    // -n skips the default script and -F runs ours; staying in the foreground keeps pid_ the
    // server's own pid, and an idle time of -1 keeps it alive without clients.
    std::vector<std::string> arg_text = {"pulseaudio",
                                         "-n",
                                         "-F",
                                         script,
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--log-target=file:" + dir_ + "/pulse.log"};
    // The char pointers point into arg_text's strings, which must not change until exec.
    std::vector<char*> args;
    for (std::string& arg : arg_text) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);

    const std::string log = dir_ + "/pulse.log";
    // The log path is built before fork, so the child only opens, duplicates and execs.
    const pid_t pid = fork();
    if (pid < 0) {
        error_ = "cannot fork: " + std::string(strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The server must not outlive the test (a killed test would leave it running, holding
        // the test runner's output pipes), nor write to those pipes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) {
            _exit(127);
        }
        // stdin reads /dev/null; stdout and stderr append to the log.
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execvpe("pulseaudio", args.data(), env.data());
        // exec returns only on failure; 127 then shows up as an early exit in the polling loop.
        _exit(127);
    }
    pid_ = pid;
    // Up to 100 polls of 50 ms, about 5 s; the server counts as ready once both the socket and the
    // FIFO exist.
    for (int i = 0; i < 100; ++i) {
        if (access(socket().c_str(), F_OK) == 0 && access(fifo().c_str(), F_OK) == 0) {
            return true;
        }
        int status = 0;
        // WNOHANG reaps an early exit without blocking; pid_ becomes -1 so Stop does not signal a
        // reused pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pulseaudio exited: " + ReadFile(dir_ + "/pulse.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "pulseaudio did not create its socket: " + ReadFile(dir_ + "/pulse.log");
    // The server is still running here, so Stop kills and reaps it.
    Stop();
    return false;
}

void PulseServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    // SIGKILL, then a blocking waitpid to reap the child.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    std::error_code ignored;
    // Stale files would make the next Start's existence check report ready before the new server
    // is up.
    fs::remove(socket(), ignored);
    fs::remove(fifo(), ignored);
}

bool PulseServer::HasRecordingStream() const {
    // Prints one line per recording stream, so reading any line at all means one exists.
    const std::string command =
        "pactl -s 'unix:" + socket() + "' list short source-outputs 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return false;
    }
    char buffer[256];
    const bool any = fgets(buffer, sizeof buffer, out) != nullptr;
    pclose(out);
    return any;
}

Feeder::Feeder(const std::string& fifo, std::string audio, std::function<bool()> start_when)
    : thread_(&Feeder::Run, this, fifo, std::move(audio), std::move(start_when)) {}

Feeder::~Feeder() {
    Stop();
}

void Feeder::Stop() {
    // Run checks stop_ once per chunk and before each write retry, so join returns within about
    // one 100 ms period.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Feeder::Run(std::string fifo, std::string audio, std::function<bool()> start_when) {
    // Read-write so that the open never waits for a reader.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    constexpr std::size_t kChunk = 3200;
    const std::string silence(kChunk, '\0');
    auto next = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    // With no start_when, audio starts with the first chunk.
    bool started = !start_when;
    while (!stop_) {
        started = started || start_when();
        const bool speaking = started && offset < audio.size();
        const std::string& chunk = speaking ? audio : silence;
        const std::size_t from = speaking ? offset : 0;
        // With 8000 bytes of audio the chunks are 3200, 3200 and 1600, then 3200 bytes of silence
        // each time.
        const std::size_t n = std::min(kChunk, chunk.size() - from);
        std::size_t written = 0;
        while (written < n && !stop_) {
            const ssize_t w = write(fd, chunk.data() + from + written, n - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN) {
                break;
            } else {
                // EAGAIN, meaning the pipe is full, or a zero-byte write: retry after 5 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        if (speaking) {
            offset += n;
            if (offset >= audio.size()) {
                // done_at_ is written before the atomic done_, so a reader that sees done_ true
                // also reads the finished time.
                done_at_ = std::chrono::steady_clock::now();
                done_ = true;
            }
        }
        // The next target is the previous one plus 100 ms, not now plus 100 ms, so time spent
        // writing does not build up drift; 3200 bytes every 100 ms is 16 kHz mono 16-bit in real
        // time.
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
    }
    close(fd);
}

}  // namespace audio_env
