// Starting and stopping listening, and delivering detections to the host.
#include <exception>
#include <thread>

#include "audio/listening_loop.h"
#include "engine/engine_object.h"
#include "log/host_lines.h"
#include "log/logger.h"

namespace {

std::thread StartWorker(kelmor& engine) {
    return std::thread(&kelmor::mainLoop, &engine);
}

WorkerStarter start_worker_thread = StartWorker;

}  // namespace

void set_worker_starter_for_tests(WorkerStarter starter) {
    start_worker_thread = starter != nullptr ? starter : StartWorker;
}

void kelmor::open_listen_voice() {
    stop_worker();
    close_capture_device();
    device_invalid.exchange(false);
    if (!open_capture_device()) {
        Log(LogLevel::Error, host_lines::kNoDevice);
        return;
    }
    running.exchange(true);
    try {
        worker = start_worker_thread(*this);
    } catch (const std::exception& e) {
        // No thread (std::system_error) or no memory for its start (std::bad_alloc). The exports
        // catch nothing and return nothing: a rethrow would carry a C++ exception into a host
        // that only expects log lines. Undo to the stopped state instead.
        Log(LogLevel::Error, "open_listen_voice: failed to start worker thread: ", e.what());
        running.exchange(false);
        close_capture_device();
        return;
    }
    Log(LogLevel::Info, host_lines::kStarted);
}

void kelmor::close_listen_voice() {
    stop_worker();
    close_capture_device();
    Log(LogLevel::Info, "Stop listening for kelmor");
}

void kelmor::stop_worker() {
    running.exchange(false);
    if (!worker.joinable()) {
        return;
    }
    if (worker.get_id() == std::this_thread::get_id()) {
        // Teardown on the worker itself: a host that calls exit() inside the wake callback runs
        // the unload on this thread. A thread cannot join itself, and the process is ending:
        // leave the worker to finish on its own.
        worker.detach();
        return;
    }
    // The worker may be waiting for the next buffer, or pausing between reopen attempts; it
    // leaves as soon as its wait or pause ends.
    stop_signal.raise();
    platform::InterruptCaptureWaits();
    worker.join();
    stop_signal.lower();
}

void kelmor::dispatch_wake() {
    if (!wake_callback) {
        return;
    }
    try {
        wake_callback();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "kelmor callback exception: ", e.what());
    } catch (...) {
        Log(LogLevel::Error, "kelmor callback unknown exception");
    }
}
