// The six functions a host calls. They catch nothing: what the standard library throws passes to
// the caller.
#include "api/instance.h"
#include "kelmor.h"
#include "log/host_lines.h"
#include "log/logger.h"

// A null engine (failed load-time initialisation, or after UninitKelmor) only logs the
// not-initialised line; the host gets no other sign of failure.
KELMOR_API void OpenListenVoice() {
    if (auto& engine = Library().kelmor_obj) {
        engine->open_listen_voice();
    } else {
        Log(LogLevel::Error, host_lines::kNotInitialised);
    }
}

KELMOR_API void CloseListenVoice() {
    if (auto& engine = Library().kelmor_obj) {
        engine->close_listen_voice();
    }
}

KELMOR_API void RegOnKelmor(WakeCallback callback) {
    if (auto& engine = Library().kelmor_obj) {
        engine->set_wake_callback(callback);
    }
    // Logged even when there is no engine, in which case the callback is dropped.
    Log(LogLevel::Debug, "Kelmor handler registered");
}

KELMOR_API void SetKelmorLogCallback(LogCallback callback, void* user_data) {
    Logger::instance().set_callback(callback, user_data);
    Log(LogLevel::Debug, "Log callback set");
}

KELMOR_API void SetKelmorLogLevel(std::int32_t level) {
    // Relaxed store: only this one value is published, with no ordering against other data.
    Logger::instance().level.store(level, std::memory_order_relaxed);
    Log(LogLevel::Debug, "Log level set to ", level);
}

KELMOR_API void UninitKelmor() {
    auto& engine = Library().kelmor_obj;
    if (!engine) {
        return;
    }
    // Listening stops first so that the worker thread is joined while the engine object still
    // exists.
    engine->close_listen_voice();
    engine.reset();
    Log(LogLevel::Info, "kelmor uninit success");
}
