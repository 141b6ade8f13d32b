// The worker thread's loop: waits for captured buffers, feeds them through the energy gate into
// the keyword stream, reports detections, renews the stream, and reopens a failing device.
#include "audio/listening_loop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "audio/listening_policy.h"
#include "common/little_endian.h"
#include "engine/engine_object.h"
#include "log/logger.h"

namespace {

WavImageAllocator wav_image_alloc = std::malloc;

constexpr std::uint32_t kWaitMs = 100;
// A working device hands back a buffer every 100 ms, silent or not. One that hands back nothing
// for this long has stopped without reporting an error (USB and Bluetooth microphones, drivers
// after a suspend) and is treated as failed.
constexpr auto kStallLimit = std::chrono::seconds(2);
constexpr auto kIdleSleep = std::chrono::milliseconds(20);
constexpr int kBackoffSteps = 20;
constexpr auto kBackoffStep = std::chrono::milliseconds(100);
constexpr std::int32_t kChunkSamples = 3200;
constexpr std::uint32_t kWavHeaderBytes = 44;

struct FreeBlock {
    void operator()(char* block) const { std::free(block); }
};
struct FreeWave {
    void operator()(const SherpaOnnxWave* wave) const { SherpaOnnxFreeWave(wave); }
};
using ImageBlock = std::unique_ptr<char, FreeBlock>;
using WaveRecord = std::unique_ptr<const SherpaOnnxWave, FreeWave>;

// One handed-back buffer of `n` bytes. `image_failure_logged` keeps a run of failed image
// allocations down to one line.
void ProcessBuffer(kelmor& engine, const char* data, std::uint32_t n, bool& image_failure_logged) {
    std::uint32_t image_size = 0;
    const ImageBlock image(build_wav_image(data, n, 1, 16000, 16, &image_size));
    if (!image) {
        if (!image_failure_logged) {
            Log(LogLevel::Error, "build_wav_image failed: out of memory, audio buffer skipped");
            image_failure_logged = true;
        }
        return;
    }
    image_failure_logged = false;

    const WaveRecord wave(
        SherpaOnnxReadWaveFromBinaryData(image.get(), static_cast<std::int32_t>(image_size)));
    if (!wave) {
        Log(LogLevel::Error, "Failed to read from microphone");
        return;
    }

    const std::int32_t count = wave->num_samples;
    for (std::int32_t s = 0; s < count; s += kChunkSamples) {
        const std::int32_t length = std::min(count, s + kChunkSamples) - s;
        listening_policy::FeedChunk(engine, wave->samples + s, length, wave->sample_rate);
        if (engine.stream == nullptr) {
            return;
        }
    }
    listening_policy::EndBuffer(engine, wave->sample_rate);
}

}  // namespace

void set_wav_image_allocator_for_tests(WavImageAllocator allocator) {
    wav_image_alloc = allocator != nullptr ? allocator : std::malloc;
}

char* build_wav_image(const char* pcm, std::uint32_t n, std::uint16_t channels,
                      std::uint32_t sample_rate, std::uint16_t bits_per_sample,
                      std::uint32_t* size) {
    auto* image = static_cast<char*>(wav_image_alloc(kWavHeaderBytes + n));
    if (image == nullptr) {
        return nullptr;
    }
    const std::uint32_t byte_rate = sample_rate * channels * bits_per_sample / 8;
    const auto block_align = static_cast<std::uint16_t>(channels * bits_per_sample / 8);
    std::memcpy(image + 0, "RIFF", 4);
    PutLe32(image + 4, n + 36);
    std::memcpy(image + 8, "WAVE", 4);
    std::memcpy(image + 12, "fmt ", 4);
    PutLe32(image + 16, 16);
    PutLe16(image + 20, 1);
    PutLe16(image + 22, channels);
    PutLe32(image + 24, sample_rate);
    PutLe32(image + 28, byte_rate);
    PutLe16(image + 32, block_align);
    PutLe16(image + 34, bits_per_sample);
    std::memcpy(image + 36, "data", 4);
    PutLe32(image + 40, n);
    if (n > 0) {
        std::memcpy(image + kWavHeaderBytes, pcm, n);
    }
    *size = kWavHeaderBytes + n;
    return image;
}

bool is_quiet_chunk(const float* samples, std::int32_t count, float threshold) {
    float sum = 0.0f;
    for (std::int32_t i = 0; i < count; ++i) {
        sum += samples[i] * samples[i];
    }
    const float rms = std::sqrt(sum / static_cast<float>(count));
    return threshold > rms;
}

void kelmor::mainLoop() {
    Log(LogLevel::Debug, "mainLoop thread started");
    if (front_end) {
        front_end->restart();
    }
    bool image_failure_logged = false;
    int oldest = 0;  // the header queued longest; an open queues them from index 0
    auto last_buffer = std::chrono::steady_clock::now();  // or the device's open
    try {
        while (running.load()) {
            if (device_invalid.load()) {
                Log(LogLevel::Info, "Device invalid detected in mainLoop, attempting reopen...");
                if (reopen_capture_device()) {
                    oldest = 0;
                    last_buffer = std::chrono::steady_clock::now();
                } else if (running.load()) {
                    Log(LogLevel::Error, "Device reopen failed, will retry in 2 seconds...");
                    for (int step = 0; step < kBackoffSteps; ++step) {
                        if (!running.load() || !stop_signal.pause(kBackoffStep)) {
                            break;
                        }
                    }
                }
                continue;
            }
            if (capture_event == nullptr || wave_in == nullptr) {
                std::this_thread::sleep_for(kIdleSleep);
                continue;
            }

            const std::uint32_t wait = platform::WaitForEvent(capture_event, kWaitMs);
            const std::uint32_t wait_error =
                wait == platform::kWaitObject0 || wait == platform::kWaitTimeout
                    ? 0
                    : platform::LastError();
            if (!running.load()) {
                break;
            }
            if (wait != platform::kWaitObject0 && wait != platform::kWaitTimeout) {
                Log(LogLevel::Error, "WaitForSingleObject failed, ret=", wait,
                    ", error=", wait_error);
                device_invalid.exchange(true);
                continue;
            }
            // Buffers come back in the order they were queued. Starting the scan at the oldest
            // one keeps the audio in order when the device has wrapped round past index 3 before
            // the loop got to it (a slow pass, or a source faster than real time).
            const int first = oldest;
            for (int n = 0; wait == platform::kWaitObject0 && n < kCaptureBufferCount; ++n) {
                const int i = (first + n) % kCaptureBufferCount;
                if (!running.load() || device_invalid.load()) {
                    break;
                }
                platform::WaveHeader& header = headers[i];
                if ((platform::LoadHeaderFlags(header) & platform::kWaveHeaderDone) == 0) {
                    continue;
                }
                oldest = (i + 1) % kCaptureBufferCount;
                if (header.dwBytesRecorded != 0 && spotter != nullptr && stream != nullptr) {
                    const char* pcm =
                        front_end ? front_end->process(header.lpData, header.dwBytesRecorded)
                                  : header.lpData;
                    ProcessBuffer(*this, pcm, header.dwBytesRecorded, image_failure_logged);
                }
                header.dwBytesRecorded = 0;
                // From here the device has a buffer to fill again, however long processing took.
                last_buffer = std::chrono::steady_clock::now();
                if (running.load() && !device_invalid.load() && wave_in != nullptr) {
                    const std::uint32_t result = platform::WaveInAddBuffer(wave_in, &header);
                    if (result != 0) {
                        Log(LogLevel::Error, "waveInAddBuffer failed in mainLoop, index=", i,
                            ", error=", result);
                        device_invalid.exchange(true);
                        break;
                    }
                }
            }

            if (running.load() && !device_invalid.load() &&
                std::chrono::steady_clock::now() - last_buffer >= kStallLimit) {
                Log(LogLevel::Warn,
                    "No audio from the capture device for 2 seconds, treating it as failed");
                device_invalid.exchange(true);
            }
        }
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "mainLoop exception: ", e.what());
    } catch (...) {
        Log(LogLevel::Error, "mainLoop unknown exception");
    }
    // A stream held beside the current one belongs to the audio of this period only.
    listening_policy::DropHeldStream(*this);
    Log(LogLevel::Debug, "mainLoop thread stopped");
}
