// The plain C interface: thin forwards to the library's six exports, plus a wake handler that
// is told the keyword's name.
//
// The library's wake callback has no argument, but the worker logs "Keyword detected: NAME" on
// its own thread right before it calls the wake callback for that detection. So this layer owns
// the library's log callback: each detection line stores the name in a thread-local slot of the
// thread that logged it, and the wake callback, running next on that same thread, hands the
// stored name to the host. To see that Info line whatever the host asked for, the library's
// level is kept at Info or below, and the host's level is applied here to the lines forwarded.
#include "kelmor_c.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kelmor.h"
#include "log/host_lines.h"

namespace {

struct State {
    std::atomic<int> level{KELMOR_LOG_DEBUG};  // the host's minimum level

    std::mutex log_mutex;  // held while a line is forwarded and while the handler changes
    kelmor_log_handler log_handler = nullptr;
    void* log_user_data = nullptr;

    std::mutex wake_mutex;  // held while the wake handler runs and while it changes
    kelmor_wake_handler wake_handler = nullptr;
    void* wake_user_data = nullptr;

    std::once_flag installed;
};

// Never destroyed: the library logs while the process unloads it.
State& Shared() {
    static State* state = new State;
    return *state;
}

// The name of the last detection logged on this thread.
thread_local std::string t_keyword;
// While kelmor_start runs on this thread: where the outcome its lines tell goes.
thread_local int* t_start_result = nullptr;

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void NoteLine(const char* line) {
    const char* message = host_lines::Message(line);
    if (StartsWith(message, host_lines::kDetected)) {
        t_keyword.assign(message + std::strlen(host_lines::kDetected));
    } else if (t_start_result != nullptr) {
        switch (host_lines::StartOf(message)) {
            case host_lines::Start::Started:
                *t_start_result = KELMOR_STARTED;
                break;
            case host_lines::Start::NotInitialised:
                *t_start_result = KELMOR_NOT_INITIALISED;
                break;
            case host_lines::Start::NoDevice:
                *t_start_result = KELMOR_NO_DEVICE;
                break;
            case host_lines::Start::None:
                break;
        }
    }
}

// The library's log callback. Runs under the library's log lock; nothing here calls back into
// the library.
void OnLine(std::int32_t level, const char* line, void*) {
    try {
        NoteLine(line);
    } catch (...) {
        // Out of memory for the name: the wake handler gets the previous one.
    }
    State& state = Shared();
    if (level < state.level.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard<std::mutex> lock(state.log_mutex);
    if (state.log_handler != nullptr) {
        state.log_handler(level, line, state.log_user_data);
    } else {
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
}

void OnWake() {
    State& state = Shared();
    std::lock_guard<std::mutex> lock(state.wake_mutex);
    if (state.wake_handler != nullptr) {
        state.wake_handler(t_keyword.c_str(), state.wake_user_data);
    }
}

// The library's level: the host's, but never above Info, where the detection line is logged.
void ApplyLevel(int level) {
    SetKelmorLogLevel(std::min(level, static_cast<int>(LogLevel::Info)));
}

// Takes over the library's log callback and level and registers the wake callback, once.
// Called by every entry point, so that it happens before the first start.
void Install() {
    State& state = Shared();
    std::call_once(state.installed, [&state] {
        ApplyLevel(state.level.load());
        SetKelmorLogCallback(OnLine, nullptr);
        RegOnKelmor(OnWake);
    });
}

}  // namespace

extern "C" {

KELMOR_C_API int kelmor_start(void) {
    int result = KELMOR_START_FAILED;
    try {
        Install();
        t_start_result = &result;
        OpenListenVoice();
    } catch (...) {
        result = KELMOR_START_FAILED;
    }
    t_start_result = nullptr;
    return result;
}

KELMOR_C_API void kelmor_stop(void) {
    try {
        Install();
        CloseListenVoice();
    } catch (...) {
        // The exports report failures as log lines; nothing is left to tell the host.
    }
}

KELMOR_C_API void kelmor_uninit(void) {
    try {
        Install();
        UninitKelmor();
    } catch (...) {
    }
}

KELMOR_C_API void kelmor_set_log_level(int level) {
    try {
        State& state = Shared();
        state.level.store(level);
        Install();
        ApplyLevel(level);
    } catch (...) {
    }
}

KELMOR_C_API void kelmor_set_log_handler(kelmor_log_handler handler, void* user_data) {
    try {
        Install();
        State& state = Shared();
        std::lock_guard<std::mutex> lock(state.log_mutex);
        state.log_handler = handler;
        state.log_user_data = user_data;
    } catch (...) {
    }
}

KELMOR_C_API void kelmor_set_wake_handler(kelmor_wake_handler handler, void* user_data) {
    try {
        Install();
        State& state = Shared();
        std::lock_guard<std::mutex> lock(state.wake_mutex);
        state.wake_handler = handler;
        state.wake_user_data = user_data;
    } catch (...) {
    }
}

KELMOR_C_API const char* kelmor_version(void) {
    return KELMOR_VERSION;
}

}  // extern "C"
