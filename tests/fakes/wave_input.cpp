// Scripted wave input: see fake_wave_input.h.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "fake_wave_input.h"

namespace fake {
namespace {

// Every field is guarded by mutex, and changed is notified after each change so Deliver,
// WaitQueued and WaitForEvent re-check their conditions. queue holds the headers added and not yet
// handed back, oldest first. signalled is the event's state, and a successful wait clears it.
struct Device {
    std::mutex mutex;
    std::condition_variable changed;
    WaveState state;
    std::deque<platform::WaveHeader*> queue;
    bool signalled = false;
    bool interrupted = false;
    // Lets WaitQueued tell when the loop is back waiting on the event.
    int waiters = 0;  // threads inside WaitForEvent
};

Device& D() {
    static Device device;
    return device;
}

// The one device and event; handed out as the platform's own handle types.
struct DeviceToken {
    // Only the addresses of these tokens are used as handles; their contents are never read.
    int unused = 0;
} g_device;
struct EventToken {
    int unused = 0;
} g_event;
// Per thread, so each thread reads back the error of its own last failing call.
thread_local std::uint32_t t_last_error = 0;

}  // namespace

WaveState& Wave() {
    return D().state;
}

// Notifies after the change so a blocked wait re-checks; for example, setting wait_result wakes a
// thread inside WaitForEvent.
void WithWave(const std::function<void(WaveState&)>& change) {
    std::lock_guard<std::mutex> lock(D().mutex);
    change(D().state);
    D().changed.notify_all();
}

// Returns a copy, so the caller can read it without holding the lock.
std::vector<std::string> WaveCalls() {
    std::lock_guard<std::mutex> lock(D().mutex);
    return D().state.calls;
}

namespace {

// Called with the lock held.
void HandBack(const std::string& bytes) {
    // The queue must not be empty; both callers check this first. The copy is cut to the buffer:
    // 4000 bytes into a 3200-byte buffer records 3200.
    platform::WaveHeader* header = D().queue.front();
    D().queue.pop_front();
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), header->dwBufferLength));
    if (n > 0) {
        std::memcpy(header->lpData, bytes.data(), n);
    }
    header->dwBytesRecorded = n;
    header->dwFlags |= platform::kWaveHeaderDone;
}

}  // namespace

bool Deliver(const std::string& bytes, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(D().mutex);
    // Waits for a queued buffer, because the loop may not have re-queued one yet.
    if (!D().changed.wait_for(lock, timeout, [] { return !D().queue.empty(); })) {
        return false;
    }
    HandBack(bytes);
    D().signalled = true;
    D().changed.notify_all();
    return true;
}

bool DeliverTogether(const std::vector<std::string>& buffers) {
    std::lock_guard<std::mutex> lock(D().mutex);
    // The count is checked before anything is handed back, so a refusal leaves the queue
    // unchanged.
    if (D().queue.size() < buffers.size()) {
        return false;
    }
    for (const std::string& bytes : buffers) {
        HandBack(bytes);
    }
    D().signalled = true;
    D().changed.notify_all();
    return true;
}

void Signal() {
    std::lock_guard<std::mutex> lock(D().mutex);
    D().signalled = true;
    D().changed.notify_all();
}

bool WaitQueued(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(D().mutex);
    // Needs exactly count buffers queued, not at least count.
    return D().changed.wait_for(lock, timeout,
                                [count] { return D().queue.size() == count && D().waiters > 0; });
}

void Unplug(std::uint32_t error, int absent_opens) {
    WithWave([&](WaveState& s) {
        s.unplug_error = error;
        s.absent_opens = absent_opens;
    });
}

std::string Pcm(std::int16_t value, int samples) {
    return Pcm(std::vector<std::int16_t>(static_cast<std::size_t>(samples), value));
}

std::string NoisePcm(double rms, std::uint32_t seed, int samples) {
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(samples));
    // The seed is mixed once, then each sample steps a linear congruential generator. (state >> 8)
    // keeps the top 24 bits, and dividing by 2^24 maps them to [0,1) and then [-1,1). Scaling by
    // sqrt(3) * rms brings the RMS to rms, so rms 1000 gives samples within about ±1732.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& sample : pcm) {
        state = state * 1664525u + 1013904223u;
        const double uniform = (state >> 8) / 16777216.0 * 2.0 - 1.0;  // RMS 1/sqrt(3)
        sample = static_cast<std::int16_t>(std::lround(uniform * rms * std::sqrt(3.0)));
    }
    return Pcm(pcm);
}

std::string Pcm(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (std::int16_t sample : samples) {
        // Little-endian, low byte first: -2 becomes 0xFFFE, written as FE then FF.
        const auto bits = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<char>(bits & 0xFF));
        bytes.push_back(static_cast<char>(bits >> 8));
    }
    return bytes;
}

// Puts the device back in its initial state (fake::ResetPlatform).
void ResetWave() {
    // Also clears the queue and the wait flags, which WaveState does not hold.
    std::lock_guard<std::mutex> lock(D().mutex);
    D().state = WaveState();
    D().queue.clear();
    D().signalled = false;
    D().interrupted = false;
    D().waiters = 0;
}

}  // namespace fake

namespace platform {

using fake::D;

namespace {

// The caller holds the lock.
void Record(const char* call) {
    if (D().state.record_calls) {
        D().state.calls.push_back(call);
    }
}

}  // namespace

std::uint32_t WaveInGetNumDevs() {
    std::lock_guard<std::mutex> lock(D().mutex);
    // Counts down once per call: after Unplug(e, 2), the next two calls answer 0 and the third
    // answers device_count.
    if (D().state.absent_opens > 0) {
        --D().state.absent_opens;
        return 0;
    }
    return D().state.device_count;
}

EventHandle CreateCaptureEvent() {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("CreateEvent");
    if (D().state.fail_create_event) {
        fake::t_last_error = D().state.last_error;
        return nullptr;
    }
    ++D().state.open_events;
    // A new event starts unsignalled, with no interrupt left over from an earlier one.
    D().signalled = false;
    D().interrupted = false;
    return reinterpret_cast<EventHandle>(&fake::g_event);
}

void CloseEvent(EventHandle) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("CloseEvent");
    // The interrupt flag is cleared only when the last open event closes.
    if (--D().state.open_events == 0) {
        D().interrupted = false;
    }
}

std::uint32_t LastError() {
    return fake::t_last_error;
}

std::uint32_t WaveInOpen(WaveInHandle* wave_in, const WaveFormat&, EventHandle) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Open");
    if (D().state.open_result != 0) {
        *wave_in = nullptr;
        return D().state.open_result;
    }
    // Resetting adds_since_open makes fault indices count from this open. Clearing unplug_error
    // lets a reopened device deliver again, and the queue starts empty.
    ++D().state.open_devices;
    D().state.adds_since_open = 0;
    D().state.unplug_error = 0;
    D().queue.clear();
    *wave_in = reinterpret_cast<WaveInHandle>(&fake::g_device);
    return 0;
}

std::uint32_t WaveInPrepareHeader(WaveInHandle, WaveHeader* header) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Prepare");
    const fake::Fault& fault = D().state.prepare;
    // The header index is taken to be adds_since_open, the number of adds so far since the open.
    if (fault.index >= 0 && D().state.adds_since_open == fault.index) {
        return fault.result;
    }
    header->dwFlags |= kWaveHeaderPrepared;
    return 0;
}

std::uint32_t WaveInUnprepareHeader(WaveInHandle, WaveHeader* header) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Unprepare");
    header->dwFlags &= ~kWaveHeaderPrepared;
    return 0;
}

std::uint32_t WaveInAddBuffer(WaveInHandle, WaveHeader* header) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Add");
    fake::WaveState& s = D().state;
    const int n = s.adds_since_open++;
    // The first four adds are the initial queueing, and requeue.index counts from there: index 2
    // fails the add with n = 6. The requeue fault is reset after it fires, so it fails only once.
    const int initial = 4;
    if (s.add.index >= 0 && n == s.add.index) {
        return s.add.result;
    }
    if (s.requeue.index >= 0 && n == initial + s.requeue.index) {
        const std::uint32_t result = s.requeue.result;
        s.requeue = fake::Fault();
        return result;
    }
    // Clears done so a re-queued header is seen as pending again.
    header->dwFlags &= ~kWaveHeaderDone;
    D().queue.push_back(header);
    D().changed.notify_all();
    return 0;
}

std::uint32_t WaveInStart(WaveInHandle) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Start");
    return D().state.start_result;
}

std::uint32_t WaveInReset(WaveInHandle) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Reset");
    // Hands every queued buffer back as done with no data, and signals the event only if at least
    // one buffer was queued.
    for (WaveHeader* header : D().queue) {
        header->dwBytesRecorded = 0;
        header->dwFlags |= kWaveHeaderDone;
    }
    if (!D().queue.empty()) {
        D().signalled = true;
    }
    D().queue.clear();
    D().changed.notify_all();
    return 0;
}

std::uint32_t WaveInClose(WaveInHandle) {
    std::lock_guard<std::mutex> lock(D().mutex);
    Record("Close");
    --D().state.open_devices;
    return 0;
}

std::uint32_t WaitForEvent(EventHandle, std::uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(D().mutex);
    fake::WaveState& s = D().state;
    // Counting and notifying on entry lets WaitQueued see that the loop is waiting again.
    ++D().waiters;
    D().changed.notify_all();
    D().changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&s] {
        return D().signalled || s.wait_result != 0 || s.unplug_error != 0 || D().interrupted;
    });
    --D().waiters;
    // The checks run in priority order: interrupt, scripted wait_result, unplug, signal, and
    // finally timeout. An interrupt and a scripted result are each used up by one wait. An unplug
    // keeps failing every wait until the next open.
    if (D().interrupted) {
        D().interrupted = false;
        ++s.interrupted_waits;
        return kWaitTimeout;
    }
    if (s.wait_result != 0) {
        const std::uint32_t result = s.wait_result;
        s.wait_result = 0;
        fake::t_last_error = s.wait_error;
        return result;
    }
    if (s.unplug_error != 0) {
        fake::t_last_error = s.unplug_error;
        return fake::kWaitFailed;
    }
    if (D().signalled) {
        // Consumed here, so a single signal wakes only one wait.
        D().signalled = false;
        return kWaitObject0;
    }
    return kWaitTimeout;
}

// Kept on the open event until a wait takes it, as on every platform.
void InterruptCaptureWaits() {
    std::lock_guard<std::mutex> lock(D().mutex);
    // Ignored while no event is open.
    if (D().state.open_events > 0) {
        D().interrupted = true;
        D().changed.notify_all();
    }
}

}  // namespace platform
