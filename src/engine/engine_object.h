// The engine object: everything listening needs, one instance per process (see api/instance.h).
// Its member functions live with the subsystem that owns them:
//   engine/engine_object.cpp             construction, destruction, set_wake_callback
//   engine/spotter_init.cpp       init, load_audio_settings
//   audio/capture_device.cpp      open_capture_device, close_capture_device, reopen_capture_device
//   audio/listening_loop.cpp      mainLoop
//   audio/listening_policy.cpp    what the loop does with each chunk (renewals, reports)
//   audio/listening_control.cpp   open_listen_voice, close_listen_voice, stop_worker, dispatch_wake
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "audio/noise_front_end.h"
#include "audio/stop_signal.h"
#include "engine/model_files.h"
#include "engine/sherpa_onnx.h"
#include "kelmor.h"
#include "platform/wave_input.h"

class kelmor {
  public:
    static constexpr int kCaptureBufferCount = 4;
    static constexpr std::uint32_t kCaptureBufferBytes = 3200;  // 100 ms of 16 kHz 16-bit mono
    // Audio the stream received last, fed again to the stream that replaces it after a second of
    // quiet: 100 ms at 16 kHz, one full capture buffer. A keyword often begins below the energy
    // gate, so its soft start counts as quiet and can fall in the buffer that completes the
    // second; without this the new stream would hear the keyword without its beginning. Measured
    // with keyword starts swept across that buffer (bench/renewal_bench.sh, docs/performance.md):
    // 100 ms recovers most misses; 150 and 200 ms add nothing beyond noise while costing keywords
    // that start after the renewing buffer, as the new stream begins with more stale quiet; 300 ms
    // loses as much as it recovers.
    static constexpr std::int32_t kRenewalTailSamples = 1600;
    // Quiet after which loud input renews the stream before it is fed: what begins after a pause
    // is heard by a stream that holds nothing from before the pause but the re-fed tail. The
    // engine's encoder keeps over a second of what it heard as context; a sudden loud sound (a
    // door, a cough, a clap) in that context costs a keyword spoken after it a fifth of its
    // detections, until the second of quiet renews the stream. 300 ms, three capture buffers.
    // Measured with sounds and gaps swept (bench/sudden_bench.sh, docs/performance.md). Pauses
    // inside a spoken phrase are often longer, which is why the old stream is held on (below).
    static constexpr std::int32_t kOnsetRenewalQuietSamples = 4800;
    // How long the stream an onset renewal replaced goes on hearing the input beside the new
    // one. A keyword said with a pause inside ("hey ... computer", "smart ... mirror") has its
    // first word before the pause and the rest after the onset; only the old stream holds both.
    // The second word must be heard whole and the model must have finished it.
    static constexpr std::int32_t kHeldStreamSamples = 16000;

    explicit kelmor(std::string modelPath);
    ~kelmor();
    kelmor(const kelmor&) = delete;
    kelmor& operator=(const kelmor&) = delete;

    void set_wake_callback(WakeCallback callback);

    bool init();
    void load_audio_settings(const std::string& sherpa_root_path);

    bool open_capture_device();
    void close_capture_device();
    bool reopen_capture_device();

    void mainLoop();

    void open_listen_voice();
    void close_listen_voice();
    void stop_worker();
    void dispatch_wake();

    // Fields, in declaration order. Public: the subsystems and their tests reach them directly.
    WakeCallback wake_callback;
    std::string model_path;
    std::string encoder_path;
    std::string decoder_path;
    std::string joiner_path;
    platform::WaveInHandle wave_in = nullptr;
    platform::EventHandle capture_event = nullptr;
    std::thread worker;
    std::int32_t quiet_samples = 0;
    std::atomic<bool> running{false};
    bool keyword_latched = false;
    std::atomic<bool> device_invalid{false};
    SherpaOnnxOnlineTransducerModelConfig transducer_config{};
    SherpaOnnxOnlineModelConfig model_config{};
    SherpaOnnxKeywordSpotterConfig spotter_config{};
    const SherpaOnnxKeywordSpotter* spotter = nullptr;
    const SherpaOnnxOnlineStream* stream = nullptr;
    const SherpaOnnxDisplay* display = nullptr;
    float energy_threshold = 0.01f;
    std::int32_t sample_rate = 16000;
    std::array<platform::WaveHeader, kCaptureBufferCount> headers{};
    std::array<std::array<char, kCaptureBufferBytes>, kCaptureBufferCount> buffers{};
    std::string encoder_file = model_files::kEncoder;
    std::string decoder_file = model_files::kDecoder;
    std::string joiner_file = model_files::kJoiner;
    const char* provider = "cpu";
    std::string config_file = model_files::kConfig;
    // The last samples fed to `stream` (at most kRenewalTailSamples, oldest first); touched only
    // by the worker.
    std::array<float, kRenewalTailSamples> renewal_tail{};
    std::int32_t renewal_tail_count = 0;
    // The stream an onset renewal replaced, still hearing the input, and the samples it has heard
    // since; null when none is held. Touched only by the worker, released when it ends.
    const SherpaOnnxOnlineStream* held_stream = nullptr;
    std::int32_t held_samples = 0;
    // Whether the keyword latched since the last renewal came from the held stream.
    bool keyword_from_held = false;
    // The renewal rules in samples, fixed here; benches try others. 0 switches the renewal at an
    // onset off, and a held limit of 0 ends the old stream at the onset.
    std::int32_t onset_renewal_quiet = kOnsetRenewalQuietSamples;
    std::int32_t held_stream_limit = kHeldStreamSamples;
    // Raised by stop_worker while it stops a worker, so that the worker's pauses end at once.
    StopSignal stop_signal;
    // The noise suppressor between capture and the stream, present only when the model folder's
    // settings file asks for one; set by init, then used by the worker only.
    std::unique_ptr<NoiseFrontEnd> front_end;
    std::string audio_settings_file = model_files::kAudioSettings;
};
