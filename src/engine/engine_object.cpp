/*
 * Builds and tears down the engine object. The destructor stops the worker and closes the capture
 * device first. It then releases the display, the held stream, the current stream and finally the
 * spotter, each only when present, and sets each pointer to null.
 */
#include "engine/engine_object.h"

#include <initializer_list>
#include <utility>

#include "log/logger.h"

kelmor::kelmor(std::string modelPath) : model_path(std::move(modelPath)) {
    Log(LogLevel::Debug, "kelmor constructor, modelPath: ", model_path);
}

kelmor::~kelmor() {
    Log(LogLevel::Debug, "kelmor destructor");
    stop_worker();
    close_capture_device();
    // The streams go before the spotter that made them.
    if (display != nullptr) {
        SherpaOnnxDestroyDisplay(display);
        display = nullptr;
    }
    for (const SherpaOnnxOnlineStream** owned : {&held_stream, &stream}) {
        if (*owned != nullptr) {
            SherpaOnnxDestroyOnlineStream(*owned);
            *owned = nullptr;
        }
    }
    if (spotter != nullptr) {
        SherpaOnnxDestroyKeywordSpotter(spotter);
        spotter = nullptr;
    }
    Log(LogLevel::Info, "kelmor resources released");
}

void kelmor::set_wake_callback(WakeCallback callback) {
    wake_callback = callback;
}
