// The optional audio front end: a streaming noise suppressor between the capture buffers and the
// keyword stream, switched on by a vendor's settings file in the model folder. Without that file
// the library has no front end and hands the engine the captured samples unchanged.
//
// The suppressor (speexdsp's preprocessor: spectral noise suppression only, no gain control, no
// dereverberation) runs on every 100 ms buffer in frames of 10 ms, so it adds no latency. In the
// adaptive mode its output replaces a buffer only while the room is noisy: while the quietest
// buffer of the last 3 seconds is above a level (-50 dBFS by default). Clean speech in a quiet
// room then reaches the engine exactly as captured, where suppression would only cost keywords.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct SpeexPreprocessState_;

struct AudioSettings {
    enum class NoiseSuppression { Off, Adaptive, Always };
    NoiseSuppression noise_suppression = NoiseSuppression::Off;
    // How far the suppressor may lower the noise, in dB (negative).
    int suppression_db = -15;
    // Adaptive mode: the noise floor above which the suppressed audio is used, in dBFS.
    int engage_above_dbfs = -50;
};

// Reads the settings file's text: lines "name = value", blank lines and lines starting with '#'
// ignored. Names: noise_suppression (off, adaptive, always), suppression_db (-60 to -1),
// engage_above_dbfs (-90 to 0). False with a reason on anything else; `settings` is then left as
// it was.
bool ParseAudioSettings(const std::string& text, AudioSettings* settings, std::string* reason);

// The words the settings file uses for each mode, and back: false for any other word.
const char* NoiseSuppressionName(AudioSettings::NoiseSuppression mode);
bool ParseNoiseSuppression(const std::string& name, AudioSettings::NoiseSuppression* mode);

// The settings file's text for `settings`, which ParseAudioSettings reads back.
std::string FormatAudioSettings(const AudioSettings& settings);

class NoiseFrontEnd {
  public:
    static constexpr int kFrameSamples = 160;     // 10 ms at 16 kHz
    static constexpr int kMaxBufferBytes = 3200;  // one capture buffer
    static constexpr int kFloorBuffers = 30;      // 3 s of 100 ms buffers

    // A suppressor for 16 kHz 16-bit mono with `settings` (whose mode is not Off). Check ok().
    explicit NoiseFrontEnd(const AudioSettings& settings);
    ~NoiseFrontEnd();
    NoiseFrontEnd(const NoiseFrontEnd&) = delete;
    NoiseFrontEnd& operator=(const NoiseFrontEnd&) = delete;

    // False when the suppressor could not be set up.
    bool ok() const { return state_ != nullptr; }

    // A new listening period: the noise floor is learnt again.
    void restart();

    // Takes `n` bytes of little-endian 16-bit PCM, one buffer as captured, and answers the bytes
    // to hand on: `pcm` itself or, while engaged, its suppressed copy (valid until the next call).
    // Whole 10 ms frames are suppressed; a shorter remainder is handed on unchanged.
    const char* process(const char* pcm, std::uint32_t n);

    // Whether the last buffer was handed on suppressed.
    bool engaged() const { return engaged_; }

  private:
    SpeexPreprocessState_* state_ = nullptr;
    AudioSettings::NoiseSuppression mode_;
    double engage_rms_;  // the engage level as an RMS in sample units
    std::array<double, kFloorBuffers> levels_{};
    int level_count_ = 0;
    int level_next_ = 0;
    bool engaged_ = false;
    std::array<std::int16_t, kFrameSamples> frame_{};
    std::array<char, kMaxBufferBytes> out_{};
};
