/*
 * Turns audio into mono float samples at kRate and shapes them for tuning. DecodeWav walks the
 * chunks of a RIFF image, reads the sample layout from the fmt chunk, averages each frame's
 * channels and passes any other rate to Resample. Synthesize gets such an image from an espeak-ng
 * child process over a pipe, and ReadWavs gets one from each .wav file of a directory. MakeNoise,
 * Rms, NormalizePeak, MixAtSnr and Pad then work on the vectors they are given. No state is kept
 * between calls.
 */
#include "audio.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

// The process environment, handed unchanged to the espeak-ng child by posix_spawnp.
extern char** environ;

namespace tune {

namespace {

// Little-endian read of four bytes at `at`, which the caller must have checked exist. Each byte
// goes through unsigned char first, so a byte above 0x7F does not sign-extend into the higher
// bits.
std::uint32_t Le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Little-endian read of two bytes at `at`, bounds checked by the caller.
std::uint16_t Le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

// One sample scaled to about [-1, 1). A float sample that is NaN or infinite becomes 0. An 8-bit
// WAV sample is unsigned with 128 as silence, and wider ones are signed. For example, 16-bit
// 0x8000 gives -32768 / 32768 = -1.0.
float Sample(const std::string& s, std::size_t at, int bits, bool is_float) {
    if (is_float) {
        float v;
        std::memcpy(&v, s.data() + at, 4);
        return std::isfinite(v) ? v : 0.0f;
    }
    switch (bits) {
        case 8:
            return (static_cast<unsigned char>(s[at]) - 128) / 128.0f;
        case 16:
            return static_cast<std::int16_t>(Le16(s, at)) / 32768.0f;
        // The three bytes go into the top of a 32-bit word (the low two shifted by 8, the third at
        // 24), so the sign lands in bit 31 and the 32-bit divisor applies. For example, bytes 00
        // 00 80 give 0x80000000, which is -1.0.
        case 24: {
            const std::uint32_t u =
                static_cast<std::uint32_t>(Le16(s, at)) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 24;
            return static_cast<float>(static_cast<std::int32_t>(u) / 2147483648.0);
        }
        // Only 32-bit integer PCM reaches here, because DecodeWav accepts no other width. The
        // division is done in double before narrowing to float.
        default:
            return static_cast<float>(static_cast<std::int32_t>(Le32(s, at)) / 2147483648.0);
    }
}

}  // namespace

bool DecodeWav(const std::string& image, std::vector<float>* samples, std::string* reason) {
    // The 12-byte header is "RIFF", a size that is never read, and "WAVE".
    if (image.size() < 12 || image.compare(0, 4, "RIFF") != 0 || image.compare(8, 4, "WAVE") != 0) {
        *reason = "not a RIFF WAVE file";
        return false;
    }
    int channels = 0;
    int rate = 0;
    int bits = 0;
    bool is_float = false;
    std::size_t at = 12;
    // Each chunk is a 4-byte id, a 4-byte size and a body. The loop ends once fewer than 8 bytes
    // remain, and any bytes left over are ignored.
    while (at + 8 <= image.size()) {
        const std::string id = image.substr(at, 4);
        std::uint32_t size = Le32(image, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            // Only the first 16 bytes of fmt are read. For format 0xFFFE this is taken as integer
            // PCM, and its sub-format is not looked at. A later fmt chunk overrides an earlier
            // one.
            if (size < 16 || body + 16 > image.size()) {
                *reason = "short fmt chunk";
                return false;
            }
            const int format = Le16(image, body);
            channels = Le16(image, body + 2);
            rate = static_cast<int>(Le32(image, body + 4));
            bits = Le16(image, body + 14);
            is_float = format == 3;
            const bool pcm = format == 1 || format == 0xFFFE;
            if (!(pcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) &&
                !(is_float && bits == 32)) {
                *reason = "unsupported sample format " + std::to_string(format) + "/" +
                          std::to_string(bits) + " bits";
                return false;
            }
        } else if (id == "data") {
            // A data chunk seen before any fmt chunk, or after one with zero channels or rate, is
            // refused. The bit depth was checked in fmt, so `width` below is at least 1.
            if (channels <= 0 || rate <= 0) {
                *reason = "data before fmt";
                return false;
            }
            // For example, with a 1000-byte image whose data body starts at 44 and has size 0, the
            // data runs over the remaining 956 bytes.
            if (size == 0 || size == 0xFFFFFFFFu || body + size > image.size()) {
                size = static_cast<std::uint32_t>(image.size() - body);
            }
            const std::size_t width = static_cast<std::size_t>(bits / 8);
            const std::size_t frame = width * static_cast<std::size_t>(channels);
            // Only whole frames are kept. With 16-bit stereo a frame is 4 bytes, so 958 bytes give
            // 239 frames and the last 2 bytes are dropped.
            const std::size_t frames = size / frame;
            std::vector<float> mono(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                float sum = 0;
                for (int c = 0; c < channels; ++c) {
                    sum += Sample(image, body + f * frame + c * width, bits, is_float);
                }
                mono[f] = sum / static_cast<float>(channels);
            }
            *samples = rate == kRate ? std::move(mono) : Resample(mono, rate);
            return true;
        }
        // Chunk bodies are padded to an even length, so an odd size skips one more byte.
        at = body + size + (size & 1u);
    }
    *reason = "no data chunk";
    return false;
}

// Output sample n sits at input position t = n * step. For example, 44100 Hz gives step 2.75625,
// and a 44100-sample input gives 16000 outputs. The 32 taps from centre - 15 to centre + 16 use a
// sinc weighted by a Hann window that reaches zero at |x| = 16. Taps outside the input are
// skipped, which treats them as zero. The cutoff is relative to the input's Nyquist: 0.95 when
// upsampling, 0.95 / step when downsampling. Multiplying each tap by the cutoff keeps the gain
// near 1 at DC.
std::vector<float> Resample(const std::vector<float>& in, int in_rate) {
    if (in_rate == kRate || in.empty()) {
        return in;
    }
    constexpr int kHalfTaps = 16;
    const double step = static_cast<double>(in_rate) / kRate;
    const double cutoff = 0.95 * std::min(1.0, 1.0 / step);  // of the input's Nyquist
    const std::size_t out_size = static_cast<std::size_t>(in.size() / step);
    std::vector<float> out(out_size);
    const double pi = std::acos(-1.0);
    for (std::size_t n = 0; n < out_size; ++n) {
        const double t = n * step;
        const long centre = static_cast<long>(t);
        double sum = 0;
        for (long k = centre - kHalfTaps + 1; k <= centre + kHalfTaps; ++k) {
            if (k < 0 || k >= static_cast<long>(in.size())) {
                continue;
            }
            const double x = t - static_cast<double>(k);
            const double arg = pi * cutoff * x;
            // At x = 0, sin(arg) / arg would be 0/0, and its limit is 1.
            const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(arg) / arg;
            const double window = 0.5 + 0.5 * std::cos(pi * x / kHalfTaps);
            sum += in[static_cast<std::size_t>(k)] * cutoff * sinc * window;
        }
        out[n] = static_cast<float>(sum);
    }
    return out;
}

// The noise is white Gaussian noise, or that noise passed through three summed one-pole filters
// plus a direct term (pink), or through a leaky integrator with 0.995 feedback (brown). The result
// is then divided by its RMS. A fixed seed repeats the sequence for a given standard library,
// since std::normal_distribution's algorithm differs between libraries. Zero samples give an empty
// vector.
std::vector<float> MakeNoise(Noise colour, std::size_t samples, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> noise(samples);
    double b0 = 0, b1 = 0, b2 = 0, brown = 0;
    for (float& v : noise) {
        const double white = gauss(random);
        switch (colour) {
            case Noise::kWhite:
                v = static_cast<float>(white);
                break;
            case Noise::kPink:  // Paul Kellet's economy filter
                b0 = 0.99765 * b0 + white * 0.0990460;
                b1 = 0.96300 * b1 + white * 0.2965164;
                b2 = 0.57000 * b2 + white * 1.0526913;
                v = static_cast<float>(b0 + b1 + b2 + white * 0.1848);
                break;
            case Noise::kBrown:
                brown = 0.995 * brown + white * 0.1;
                v = static_cast<float>(brown);
                break;
        }
    }
    const float rms = Rms(noise);
    if (rms > 0) {
        for (float& v : noise) {
            v /= rms;
        }
    }
    return noise;
}

// The squares are summed in double. An empty vector gives 0.
float Rms(const std::vector<float>& samples) {
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float v : samples) {
        sum += static_cast<double>(v) * v;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// For example, with a largest magnitude of 0.25 and a peak of 0.5, every sample is doubled. An
// all-zero or empty vector is left unchanged.
void NormalizePeak(std::vector<float>* speech, float peak) {
    float top = 0;
    for (float v : *speech) {
        top = std::max(top, std::abs(v));
    }
    if (top > 0) {
        for (float& v : *speech) {
            v *= peak / top;
        }
    }
}

// The gain makes the noise's RMS equal to speech_rms / 10^(snr_db / 20). At 20 dB, for example,
// the noise ends up at a tenth of the speech's RMS, and a negative SNR makes the noise louder than
// the speech. Noise shorter than the speech repeats through the modulo. Each sum is clamped to
// [-1, 1]. If the speech or the noise has zero RMS, nothing changes, which also avoids dividing by
// zero.
void MixAtSnr(std::vector<float>* speech, const std::vector<float>& noise, double snr_db) {
    const float speech_rms = Rms(*speech);
    const float noise_rms = Rms(noise);
    if (speech_rms <= 0 || noise_rms <= 0) {
        return;
    }
    const float gain = static_cast<float>(speech_rms / noise_rms / std::pow(10.0, snr_db / 20));
    for (std::size_t i = 0; i < speech->size(); ++i) {
        float v = (*speech)[i] + gain * noise[i % noise.size()];
        (*speech)[i] = std::clamp(v, -1.0f, 1.0f);
    }
}

// Durations are truncated to whole samples. For example, 0.25 s gives 4000 zeros.
std::vector<float> Pad(const std::vector<float>& speech, double before, double after) {
    std::vector<float> out(static_cast<std::size_t>(before * kRate), 0.0f);
    out.insert(out.end(), speech.begin(), speech.end());
    out.resize(out.size() + static_cast<std::size_t>(after * kRate), 0.0f);
    return out;
}

bool Synthesize(const std::string& voice, int speed, int pitch, const std::string& text,
                std::vector<float>* samples, std::string* reason) {
    // A leading space keeps text that starts with '-' from being read as an option.
    const std::string speed_arg = std::to_string(speed);
    const std::string pitch_arg = std::to_string(pitch);
    const std::string spoken = " " + text;
    const char* argv[] = {"espeak-ng",       "-v",   voice.c_str(),     "-s",
                          speed_arg.c_str(), "-p",   pitch_arg.c_str(), "--stdout",
                          spoken.c_str(),    nullptr};
    // Both pipe ends are close-on-exec. dup2 onto fd 1 makes the child's only open copy, so the
    // child holds no read end. The read below then sees end of file once the child exits.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child's stderr goes to /dev/null, so espeak-ng messages do not mix into the tool's
    // output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, "espeak-ng", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once. If it stayed open, the read loop would never see
    // end of file.
    close(out[1]);
    // posix_spawnp returns the error number instead of setting errno, so that value goes to
    // strerror.
    if (spawned != 0) {
        close(out[0]);
        *reason = std::string("cannot run espeak-ng: ") + std::strerror(spawned);
        return false;
    }
    std::string image;
    char buffer[65536];
    // Reads to end of file and retries on EINTR. Any other read error stops the loop with whatever
    // arrived so far. The exit status and the WAV check below then decide the result.
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            image.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal or a non-zero exit fails, even if some audio was read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *reason = "espeak-ng failed for voice " + voice;
        return false;
    }
    // espeak-ng's rate is whatever its WAV header says, and DecodeWav resamples it to kRate.
    if (!DecodeWav(image, samples, reason)) {
        *reason = "espeak-ng output: " + *reason;
        return false;
    }
    return true;
}

// Only the directory itself is listed, not its subdirectories. The extension is compared
// case-insensitively, so ".WAV" counts.
bool ReadWavs(const std::string& dir, std::vector<std::vector<float>>* clips, std::string* reason) {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (entry.is_regular_file() && ext == ".wav") {
            paths.push_back(entry.path().string());
        }
    }
    // A directory that cannot be opened leaves the iterator at its end with `error` set, and it is
    // reported here.
    if (error) {
        *reason = "cannot list " + dir + ": " + error.message();
        return false;
    }
    // Paths are sorted as byte strings, which gives the name order the header promises.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        // The whole file is read into memory through its stream buffer. A file that failed to open
        // leaves `in` failed, which is reported as "cannot read".
        std::ifstream in(path, std::ios::binary);
        std::ostringstream image;
        image << in.rdbuf();
        std::vector<float> samples;
        if (!in || !DecodeWav(image.str(), &samples, reason)) {
            *reason = path + ": " + (in ? *reason : std::string("cannot read"));
            return false;
        }
        // Clips are appended to whatever `clips` already holds. On a failure, the clips read
        // before it stay in the vector.
        clips->push_back(std::move(samples));
    }
    return true;
}

}  // namespace tune
