// Audio for tuning: WAV reading, resampling to the model's 16 kHz, synthetic noise and mixing,
// and speech synthesized by espeak-ng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tune {

constexpr int kRate = 16000;

// Samples of a PCM WAV image (8/16/24/32-bit integer or 32-bit float, any channel count, mixed
// down), resampled to 16 kHz. A data chunk whose size is unknown (0 or 0xFFFFFFFF, as a stream
// writer leaves it) runs to the end of the image. False, with the reason, when it is no such WAV.
bool DecodeWav(const std::string& image, std::vector<float>* samples, std::string* reason);

// `in` at `in_rate` as 16 kHz (windowed-sinc interpolation, low-passed below the lower Nyquist).
std::vector<float> Resample(const std::vector<float>& in, int in_rate);

enum class Noise { kWhite, kPink, kBrown };

// `seconds` of noise of unit RMS, the same for the same seed.
std::vector<float> MakeNoise(Noise colour, std::size_t samples, std::uint32_t seed);

float Rms(const std::vector<float>& samples);

// Scales `speech` to a peak of `peak` (nothing when silent).
void NormalizePeak(std::vector<float>* speech, float peak);

// Adds `noise` (repeated as needed) under `speech` at `snr_db` against the speech's RMS.
void MixAtSnr(std::vector<float>* speech, const std::vector<float>& noise, double snr_db);

// `seconds` of silence before and after `speech`.
std::vector<float> Pad(const std::vector<float>& speech, double before, double after);

// Speech by espeak-ng (run as a program, never through a shell), at 16 kHz. False, with the
// reason, when it cannot be run or writes no audio.
bool Synthesize(const std::string& voice, int speed, int pitch, const std::string& text,
                std::vector<float>* samples, std::string* reason);

// The samples of every WAV file directly in `dir`, in the order of their names. False, with the
// reason naming the file, when one cannot be read.
bool ReadWavs(const std::string& dir, std::vector<std::vector<float>>* clips, std::string* reason);

}  // namespace tune
