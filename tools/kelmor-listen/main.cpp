// kelmor-listen: a host that loads the Kelmor library, prints its log lines and a WAKE line for
// each detection, and listens until interrupted or for a given time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "engine/model_files.h"
#include "kelmor.h"
#include "kelmor_exports.h"
#include "log/host_lines.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#endif

namespace {

constexpr const char* kUsage =
    "usage: kelmor-listen [--library PATH] [--seconds N] [--log-level N]\n"
    "\n"
    "Loads the Kelmor library (by default the one beside this program, or in ../lib), listens to\n"
    "the default microphone and prints a line 'WAKE <count> <seconds since start>' for each\n"
    "keyword heard. Log lines go to standard error as '<LEVEL> <line>'. Stops on Ctrl-C or\n"
    "SIGTERM, or after --seconds N.\n"
    "\n"
    "  --library PATH   the library to load\n"
    "  --seconds N      stop after listening for N seconds (default: until interrupted)\n"
    "  --log-level N    minimum log level: 0 debug, 1 info, 2 warn, 3 error (default 1)\n"
    "\n"
    "Exit status: 0 after listening until stopped; 1 when listening could not start (the\n"
    "library cannot be loaded, has no usable keyword model, or no capture device can be\n"
    "opened), after a line 'kelmor-listen: cannot listen: <why>'; 2 for a bad argument.\n";

// Exit statuses.
constexpr int kListened = 0;
constexpr int kCannotListen = 1;
constexpr int kBadArgument = 2;

// The library's lines that tell how a start went (host_lines) are logged on the thread that
// starts listening, before OpenListenVoice returns. "Start listening" is an Info line, so the
// library's level is kept at Info or below and the level asked for is applied here.
using Start = host_lines::Start;

std::atomic<long> g_log_level{1};
std::mutex g_print_mutex;
// While OpenListenVoice runs on this thread: where the outcome its lines tell goes.
thread_local Start* t_start = nullptr;
const auto g_start = std::chrono::steady_clock::now();

const char* LevelName(std::int32_t level) {
    switch (level) {
        case 0:
            return "DEBUG";
        case 1:
            return "INFO";
        case 2:
            return "WARN";
        case 3:
            return "ERROR";
        default:
            return "LOG";
    }
}

void PrintLog(std::int32_t level, const char* line, void*) {
    if (t_start != nullptr) {
        const Start start = host_lines::StartOf(line);
        *t_start = start != Start::None ? start : *t_start;
    }
    if (level < g_log_level.load()) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fprintf(stderr, "%s %s\n", LevelName(level), line);
    std::fflush(stderr);
}

double SecondsSinceStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

#if defined(_WIN32)
using LibraryHandle = HMODULE;
// Wide calls, so that a folder the ANSI code page cannot spell still loads.
std::wstring Widen(const std::string& text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}
std::string DefaultLibraryPath() {
    return std::string();  // empty: kelmor.dll beside this program, found in OpenLibrary
}
LibraryHandle OpenLibrary(const std::string& path) {
    if (!path.empty()) {
        return LoadLibraryW(Widen(path).c_str());
    }
    wchar_t exe[32768] = {};
    const DWORD length = GetModuleFileNameW(nullptr, exe, 32768);
    std::wstring dir(exe, length < 32768 ? length : 0);
    const size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring(L".") : dir.substr(0, slash);
    return LoadLibraryW((dir + L"\\kelmor.dll").c_str());
}
void* Symbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(library, name));
}
std::string LoadError() {
    return "error " + std::to_string(GetLastError());
}
#else
using LibraryHandle = void*;
std::string DefaultLibraryPath() {
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    // Beside this program in the build folder; in lib/ beside bin/ in an install tree.
    const std::string beside = dir + "/libkelmor.so";
    const std::string installed = dir + "/../lib/libkelmor.so";
    return access(beside.c_str(), F_OK) != 0 && access(installed.c_str(), F_OK) == 0 ? installed
                                                                                     : beside;
}
LibraryHandle OpenLibrary(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW);
}
void* Symbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}
std::string LoadError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}
#endif

// Waiting for the end: Ctrl-C (or Ctrl-Break on Windows), SIGTERM, or the end of --seconds. The
// main thread sleeps in one wait until then, so an idle host costs nothing.
#if defined(_WIN32)
HANDLE g_stop_event = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            SetEvent(g_stop_event);
            return TRUE;
        default:
            return FALSE;
    }
}

// Before the library loads, as on Linux.
void PrepareToWaitForStop() {
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStop(std::chrono::steady_clock::time_point deadline, bool forever) {
    for (;;) {
        DWORD wait_ms = INFINITE;
        if (!forever) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            wait_ms = static_cast<DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF));
        }
        if (WaitForSingleObject(g_stop_event, wait_ms) != WAIT_TIMEOUT) {
            return;  // asked to stop, or the wait itself failed: stop rather than spin
        }
    }
}
#else
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// SIGINT and SIGTERM are blocked before the library loads, so that every thread it and the engine
// start inherits the mask and the signals wait, pending, for the main thread to take them.
void PrepareToWaitForStop() {
    const sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStop(std::chrono::steady_clock::time_point deadline, bool forever) {
    const sigset_t signals = StopSignals();
    for (;;) {
        if (forever) {
            int signal = 0;
            if (sigwait(&signals, &signal) == 0) {
                return;
            }
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        if (sigtimedwait(&signals, nullptr, &timeout) >= 0) {
            return;
        }
        // EAGAIN at the deadline (checked above on the next turn), EINTR for another signal.
    }
}
#endif

// The folder a library file is in, with a separator at its end; empty for a bare name.
std::string FolderOf(const std::string& library) {
    const size_t slash = library.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : library.substr(0, slash + 1);
}

// Why listening did not start, in words a person can act on.
std::string CannotListen(Start start, const std::string& library) {
    switch (start) {
        case Start::NotInitialised: {
            const std::string layout =
                "lay one out with kelmor-pack layout --model-dir MODEL_DIR --keywords "
                "keywords.txt --dest ";
            const std::string folder = FolderOf(library);
            if (folder.empty()) {
                return "no usable keyword model in the sherpa-onnx folder beside " + library +
                       "; " + layout + "DIR_OF_THE_LIBRARY";
            }
            const std::string model = folder + model_files::kFolder;
            if (!std::ifstream(model + "/" + model_files::kConfig).good()) {
                return "no keyword model in " + model + " (" + model_files::kConfig +
                       " missing); " + layout +
                       (folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder);
            }
            return "the keyword model in " + model +
                   " did not load (the library's lines above say why)";
        }
        case Start::NoDevice:
            return "no capture device: the default microphone could not be opened (none, or "
                   "busy)";
        case Start::None:
        case Start::Started:
            break;
    }
    return "listening did not start (the library's lines above say why)";
}

bool ParseInt(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    std::string library_path;
    long seconds = -1;
    long log_level = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--library" && has_value) {
            library_path = argv[++i];
        } else if (arg == "--seconds" && has_value && ParseInt(argv[i + 1], seconds) &&
                   seconds >= 0) {
            ++i;
        } else if (arg == "--log-level" && has_value && ParseInt(argv[i + 1], log_level)) {
            ++i;
        } else {
            std::fprintf(stderr, "kelmor-listen: bad argument: %s\n\n%s", arg.c_str(), kUsage);
            return kBadArgument;
        }
    }
    if (library_path.empty()) {
        library_path = DefaultLibraryPath();
    }
    const std::string library_name = library_path.empty() ? "kelmor.dll" : library_path;

    PrepareToWaitForStop();
    // The library initialises itself while it loads; its load-time lines go to the console or
    // standard error, since no log callback can be set before that.
    LibraryHandle library = OpenLibrary(library_path);
    if (library == nullptr) {
        std::fprintf(stderr,
                     "kelmor-listen: cannot listen: cannot load the library %s (%s); name it "
                     "with --library PATH\n",
                     library_name.c_str(), LoadError().c_str());
        return kCannotListen;
    }
    kelmor_host::Exports kelmor;
    if (const char* missing = kelmor_host::LookUpExports(
            [&](const char* name) { return Symbol(library, name); }, kelmor)) {
        std::fprintf(stderr,
                     "kelmor-listen: cannot listen: %s is not the Kelmor library (it does not "
                     "export %s)\n",
                     library_name.c_str(), missing);
        return kCannotListen;
    }

    g_log_level = log_level;
    kelmor.set_log_level(static_cast<std::int32_t>(log_level < 1 ? log_level : 1));
    kelmor.set_log_callback(PrintLog, nullptr);

    std::atomic<long> wakes{0};
    kelmor.register_wake([&wakes] {
        const long count = ++wakes;
        std::lock_guard<std::mutex> lock(g_print_mutex);
        std::printf("WAKE %ld %.3f\n", count, SecondsSinceStart());
        std::fflush(stdout);
    });

    Start start = Start::None;
    t_start = &start;
    kelmor.open_listen();
    t_start = nullptr;
    if (start != Start::Started) {
        kelmor.uninit();
        kelmor.set_log_callback(nullptr, nullptr);
        std::lock_guard<std::mutex> lock(g_print_mutex);
        std::fprintf(stderr, "kelmor-listen: cannot listen: %s\n",
                     CannotListen(start, library_name).c_str());
        return kCannotListen;
    }
    // --seconds counts listening time, not the time the library took to load.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    WaitForStop(deadline, seconds < 0);
    kelmor.close_listen();
    kelmor.uninit();
    kelmor.set_log_callback(nullptr, nullptr);
    // The library stays loaded until the process exits: the engine it loads does not give back
    // all of its memory when unloaded, and there is nothing left to run.
    return kListened;
}
