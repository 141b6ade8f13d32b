// Helpers shared by the benchmarks and the accuracy evaluation: PCM files, CPU clocks, resident
// memory, order statistics, and the keyword engine fed directly (no library in between).
#pragma once

#include "measure.h"
#include "shared_model.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "engine/sherpa_onnx.h"

// Exported by the engine; the library itself does not use it.
extern "C" void SherpaOnnxResetKeywordStream(const SherpaOnnxKeywordSpotter* spotter,
                                             const SherpaOnnxOnlineStream* stream);

namespace bench {

constexpr int kRate = 16000;
constexpr std::size_t kBufferBytes = 3200;    // one 100 ms capture buffer
constexpr std::size_t kBufferSamples = 1600;  // the same in samples
constexpr std::int32_t kFlushSamples = 4800;  // zeros the loop feeds at a flush
constexpr float kEnergyThreshold = 0.01f;     // the loop's energy gate
constexpr std::int32_t kQuietFlushSamples = kRate;
constexpr std::size_t kRenewalTailSamples = 1600;  // fed again after a quiet renewal (100 ms)
constexpr std::int32_t kOnsetRenewalQuietSamples = 4800;  // loud after this much quiet renews

// The library's fixed engine settings.
constexpr float kFixedScore = 1.5f;
constexpr float kFixedThreshold = -2.0f;
constexpr int kFixedPaths = 8;

inline bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The PCM bytes of a 16 kHz 16-bit mono WAV file; empty if it has no data chunk.
inline std::string LoadWavPcm(const std::string& path) {
    return measure::WavPcm(ReadAll(path));
}

inline std::string Silence(double seconds) {
    return std::string(static_cast<std::size_t>(seconds * kRate) * 2, '\0');
}

// Pads with silence to a whole number of 100 ms buffers.
inline std::string PadToBuffers(std::string pcm) {
    const std::size_t rest = pcm.size() % kBufferBytes;
    if (rest != 0) {
        pcm.append(kBufferBytes - rest, '\0');
    }
    return pcm;
}

inline std::vector<std::string> Buffers(const std::string& pcm) {
    std::vector<std::string> buffers;
    for (std::size_t at = 0; at < pcm.size(); at += kBufferBytes) {
        buffers.push_back(pcm.substr(at, kBufferBytes));
    }
    return buffers;
}

inline void ToFloat(const char* pcm, std::size_t bytes, std::vector<float>& out) {
    out.resize(bytes / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, pcm + 2 * i, 2);
        out[i] = v / 32768.0f;
    }
}

// Index one past the last sample of a 10 ms window whose RMS is above `rms`: the end of speech.
inline std::size_t SpeechEnd(const std::string& pcm, double rms = 0.02) {
    const std::size_t samples = pcm.size() / 2;
    std::size_t end = 0;
    for (std::size_t s = 0; s + 160 <= samples; s += 160) {
        double sum = 0;
        for (std::size_t i = s; i < s + 160; ++i) {
            std::int16_t v;
            std::memcpy(&v, pcm.data() + 2 * i, 2);
            sum += (v / 32768.0) * (v / 32768.0);
        }
        if (sum / 160 > rms * rms) {
            end = s + 160;
        }
    }
    return end;
}

inline double ClockMs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
inline double ThreadCpuMs() {
    return ClockMs(CLOCK_THREAD_CPUTIME_ID);
}
inline double ProcessCpuMs() {
    return ClockMs(CLOCK_PROCESS_CPUTIME_ID);
}
inline double WallMs() {
    return ClockMs(CLOCK_MONOTONIC);
}
// CPU time of another thread of this process, -1 if its clock cannot be had.
inline double OtherThreadCpuMs(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0) {
        return -1;
    }
    return ClockMs(clock);
}

// Resident set size of this process in KiB.
inline long RssKib() {
    return measure::ResidentKib();
}

// Order statistics over a copy of `values` (nearest rank).
struct Stats {
    double min = 0, p10 = 0, median = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
    std::size_t n = 0;
};
inline double Rank(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return NAN;
    }
    const double at = std::ceil(q * static_cast<double>(sorted.size())) - 1;
    return sorted[static_cast<std::size_t>(std::clamp(at, 0.0, sorted.size() - 1.0))];
}
inline Stats Summarise(std::vector<double> values) {
    Stats s;
    s.n = values.size();
    if (values.empty()) {
        s.min = s.p10 = s.median = s.p90 = s.p99 = s.max = s.mean = NAN;
        return s;
    }
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    s.p10 = Rank(values, 0.10);
    s.median = Rank(values, 0.50);
    s.p90 = Rank(values, 0.90);
    s.p99 = Rank(values, 0.99);
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    s.mean = sum / static_cast<double>(values.size());
    return s;
}

// The shared model's own files (the patched int8 encoder), as the library lays them out.
struct ModelFiles {
    std::string encoder, decoder, joiner, tokens, keywords;

    explicit ModelFiles(const std::string& dir)
        : encoder(dir + "/" + shared_model::kEncoder),
          decoder(dir + "/" + shared_model::kDecoder),
          joiner(dir + "/" + shared_model::kJoiner),
          tokens(dir + "/tokens.txt"),
          keywords(dir + "/keywords.txt") {}
    bool Present() const {
        return Exists(encoder) && Exists(decoder) && Exists(joiner) && Exists(tokens) &&
               Exists(keywords);
    }
};

// A spotter with the given score and threshold and the library's other settings; null if the
// engine refuses. The engine prints its configuration and warnings to standard error.
inline const SherpaOnnxKeywordSpotter* MakeSpotter(const ModelFiles& files, float score,
                                                   float threshold, int paths = kFixedPaths) {
    SherpaOnnxKeywordSpotterConfig config{};
    config.model_config.transducer = {files.encoder.c_str(), files.decoder.c_str(),
                                      files.joiner.c_str()};
    config.model_config.tokens = files.tokens.c_str();
    config.model_config.num_threads = 1;
    config.model_config.provider = "cpu";
    config.max_active_paths = paths;
    config.keywords_score = score;
    config.keywords_threshold = threshold;
    config.keywords_file = files.keywords.c_str();
    return SherpaOnnxCreateKeywordSpotter(&config);
}

// The keyword of the stream's current result, or "" (the result is released here).
inline std::string TakeKeyword(const SherpaOnnxKeywordSpotter* spotter,
                               const SherpaOnnxOnlineStream* stream) {
    const SherpaOnnxKeywordResult* result = SherpaOnnxGetKeywordResult(spotter, stream);
    std::string keyword =
        result != nullptr && result->keyword != nullptr ? result->keyword : std::string();
    SherpaOnnxDestroyKeywordResult(result);
    return keyword;
}

inline void Pump(const SherpaOnnxKeywordSpotter* spotter, const SherpaOnnxOnlineStream* stream) {
    while (SherpaOnnxIsKeywordStreamReady(spotter, stream) != 0) {
        SherpaOnnxDecodeKeywordStream(spotter, stream);
    }
}

// A keyword clip of a list file: one clip a line, "PATH<TAB>phrase", PATH a 16 kHz mono 16-bit
// WAV file or raw PCM; the phrase as its display name (upper case, words joined by underscores).
struct ListedClip {
    std::string name, keyword;
    std::vector<float> samples;
    // A third column, when the line has one: the path of what is said first, recorded apart
    // (the first word of a phrase said with a pause), and its samples.
    std::string first_name;
    std::vector<float> first_samples;
};

// A file of 16 kHz mono 16-bit raw PCM, or a WAV file, as float samples.
inline std::vector<float> ReadClipSamples(const std::string& path) {
    const std::string bytes = ReadAll(path);
    const std::string pcm =
        path.size() > 4 && path.substr(path.size() - 4) == ".wav" ? measure::WavPcm(bytes) : bytes;
    std::vector<float> samples;
    ToFloat(pcm.data(), pcm.size(), samples);
    return samples;
}

inline std::vector<ListedClip> ReadClipList(const std::string& path) {
    std::vector<ListedClip> clips;
    std::ifstream list(path);
    std::string line;
    while (std::getline(list, line)) {
        const std::size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) {
            continue;
        }
        ListedClip clip;
        clip.name = line.substr(0, tab);
        const std::size_t second_tab = line.find('\t', tab + 1);
        for (char c : line.substr(tab + 1, second_tab - tab - 1)) {
            clip.keyword +=
                c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        clip.samples = ReadClipSamples(clip.name);
        if (second_tab != std::string::npos) {
            clip.first_name = line.substr(second_tab + 1);
            clip.first_samples = ReadClipSamples(clip.first_name);
        }
        clips.push_back(std::move(clip));
    }
    return clips;
}

// The loop's end of a stream: 4800 zeros, input finished, a last decode. The keyword it finds is
// appended to `reported` unless one was reported since the stream began (`latched`); returned.
inline std::string FinishStream(const SherpaOnnxKeywordSpotter* spotter,
                                const SherpaOnnxOnlineStream* stream, bool latched,
                                std::vector<std::string>& reported) {
    static const std::vector<float> zeros(kFlushSamples, 0.0f);
    SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, zeros.data(), kFlushSamples);
    SherpaOnnxOnlineStreamInputFinished(stream);
    Pump(spotter, stream);
    std::string keyword = TakeKeyword(spotter, stream);
    if (!keyword.empty() && !latched) {
        reported.push_back(keyword);
    }
    return keyword;
}

// The engine fed directly, one 100 ms buffer at a time, by a minimal program of ours.
//
// Minimal: samples in, decode, look at the result, reset the stream after a detection (as the
// engine's own examples do).
// SameWork: also does what the library's loop does besides feeding: the energy gate, and the
// flush (4800 zeros, input finished, a last decode, a new stream) after a detection, after one
// second of quiet and before loud input that follows 300 ms of quiet, the new stream then hearing
// the last 100 ms again when quiet renewed it. The loop's extra work is then the WAV image round
// trip, the device, and the second of decoding the old stream is held on for after a renewal
// before loud input (this feed ends it there).
class DirectFeed {
  public:
    enum class Mode { Minimal, SameWork };

    DirectFeed(const SherpaOnnxKeywordSpotter* spotter, Mode mode)
        : spotter_(spotter), mode_(mode), stream_(SherpaOnnxCreateKeywordStream(spotter)) {}
    ~DirectFeed() { SherpaOnnxDestroyOnlineStream(stream_); }
    DirectFeed(const DirectFeed&) = delete;
    DirectFeed& operator=(const DirectFeed&) = delete;

    // Feeds one buffer; appends the keywords reported while it was processed.
    void Feed(const char* pcm, std::size_t bytes, std::vector<std::string>& keywords) {
        previous_.swap(samples_);
        ToFloat(pcm, bytes, samples_);
        const auto count = static_cast<std::int32_t>(samples_.size());
        if (mode_ == Mode::SameWork) {
            float sum = 0.0f;
            for (float x : samples_) {
                sum += x * x;
            }
            const float rms = std::sqrt(sum / static_cast<float>(count));
            const bool quiet = kEnergyThreshold > rms;
            if (!quiet && quiet_ >= kOnsetRenewalQuietSamples) {
                Renew(previous_, keywords);  // loud after a pause: a new stream hears it
            }
            quiet_ = quiet ? quiet_ + count : 0;
        }
        SherpaOnnxOnlineStreamAcceptWaveform(stream_, kRate, samples_.data(), count);
        Pump(spotter_, stream_);
        std::string keyword = TakeKeyword(spotter_, stream_);
        if (!keyword.empty()) {
            keywords.push_back(keyword);
            latched_ = true;
            if (mode_ == Mode::Minimal) {
                SherpaOnnxResetKeywordStream(spotter_, stream_);
                latched_ = false;
            }
        }
        if (mode_ == Mode::SameWork && (latched_ || quiet_ >= kQuietFlushSamples)) {
            Renew(samples_, keywords);
        }
    }
    int flushes() const { return flushes_; }

  private:
    // The loop's flush: 4800 zeros, input finished, a last decode, a new stream that first hears
    // the end of `heard` when quiet ended the old one without a keyword.
    void Renew(const std::vector<float>& heard, std::vector<std::string>& keywords) {
        const std::string keyword = FinishStream(spotter_, stream_, latched_, keywords);
        SherpaOnnxDestroyOnlineStream(stream_);
        stream_ = SherpaOnnxCreateKeywordStream(spotter_);
        if (keyword.empty() && !latched_) {
            const std::size_t tail = std::min(kRenewalTailSamples, heard.size());
            SherpaOnnxOnlineStreamAcceptWaveform(stream_, kRate,
                                                 heard.data() + (heard.size() - tail),
                                                 static_cast<std::int32_t>(tail));
        }
        quiet_ = 0;
        latched_ = false;
        ++flushes_;
    }

    const SherpaOnnxKeywordSpotter* spotter_;
    Mode mode_;
    const SherpaOnnxOnlineStream* stream_;
    std::vector<float> samples_, previous_;
    std::int32_t quiet_ = 0;
    bool latched_ = false;
    int flushes_ = 0;
};

// The library's listening loop emulated with the engine fed directly, 100 ms buffers at a time,
// with renewal rules the library does not have as parameters, for comparing rules: the re-fed
// tail's length, how many quiet samples renew the stream, and how many renew it when the stream
// has heard a loud buffer since it was made. A quiet limit of 0 never renews for quiet: the
// engine's own resets are then all there is. Its renewal before loud input after a pause ends the
// old stream there, as the loop did before it held that stream on; the library's own rules run
// through bench::PolicyRun (policy_run.h).
class LoopEmulation {
  public:
    struct Rules {
        std::size_t tail_samples = kRenewalTailSamples;
        std::int32_t quiet_samples = kQuietFlushSamples;
        std::int32_t after_loud_samples = kQuietFlushSamples;
        // When quiet follows a loud buffer, a second stream starts there and hears the same
        // audio; after this many samples it replaces the first. 0: no second stream.
        std::int32_t second_samples = 0;
        // A loud buffer after at least this many quiet samples renews the stream first, so that
        // what begins there is heard by a stream that heard nothing before the quiet but the
        // re-fed tail. 0: no such renewal (the loop before it had this rule).
        std::int32_t onset_samples = kOnsetRenewalQuietSamples;
        // What the stream renewed before loud input first hears again of the pause.
        std::size_t onset_tail_samples = kRenewalTailSamples;
    };

    LoopEmulation(const SherpaOnnxKeywordSpotter* spotter, std::size_t tail_samples)
        : spotter_(spotter) {
        rules_.tail_samples = tail_samples;
    }
    LoopEmulation(const SherpaOnnxKeywordSpotter* spotter, Rules rules)
        : spotter_(spotter), rules_(rules) {}

    // The keywords reported to the host over `x` (whole buffers), from a new stream. The audio
    // ends with a flush, as quiet would bring. At sample `fresh_at` (a buffer boundary), if
    // given, the stream is replaced by a new one that hears nothing of what came before.
    std::vector<std::string> Run(const std::vector<float>& x,
                                 std::size_t fresh_at = static_cast<std::size_t>(-1)) {
        std::vector<std::string> reported;
        stream_ = SherpaOnnxCreateKeywordStream(spotter_);
        heard_.clear();
        quiet_ = 0;
        loud_ = false;
        latched_ = false;
        was_loud_ = false;
        for (std::size_t at = 0; at + kBufferSamples <= x.size(); at += kBufferSamples) {
            if (at == fresh_at) {
                SherpaOnnxDestroyOnlineStream(stream_);
                stream_ = SherpaOnnxCreateKeywordStream(spotter_);
                heard_.clear();
                quiet_ = 0;
                loud_ = false;
            }
            const float* chunk = x.data() + at;
            const auto n = static_cast<std::int32_t>(kBufferSamples);
            float sum = 0.0f;
            for (std::int32_t i = 0; i < n; ++i) {
                sum += chunk[i] * chunk[i];
            }
            const bool quiet = kEnergyThreshold > std::sqrt(sum / static_cast<float>(n));
            if (!quiet && rules_.onset_samples > 0 && quiet_ >= rules_.onset_samples) {
                Flush(reported, rules_.onset_tail_samples);
            }
            quiet_ = quiet ? quiet_ + n : 0;
            loud_ = loud_ || !quiet;
            if (rules_.second_samples > 0 && quiet && was_loud_ && second_ == nullptr) {
                second_ = SherpaOnnxCreateKeywordStream(spotter_);
                second_age_ = 0;
            }
            was_loud_ = !quiet;
            SherpaOnnxOnlineStreamAcceptWaveform(stream_, kRate, chunk, n);
            heard_.insert(heard_.end(), chunk, chunk + n);
            Pump(spotter_, stream_);
            std::string keyword = TakeKeyword(spotter_, stream_);
            if (second_ != nullptr) {
                SherpaOnnxOnlineStreamAcceptWaveform(second_, kRate, chunk, n);
                Pump(spotter_, second_);
                const std::string second = TakeKeyword(spotter_, second_);
                keyword = keyword.empty() ? second : keyword;
                second_age_ += n;
                if (second_age_ >= rules_.second_samples) {
                    SherpaOnnxDestroyOnlineStream(stream_);
                    stream_ = second_;
                    second_ = nullptr;
                }
            }
            if (!keyword.empty()) {
                if (!latched_) {
                    reported.push_back(keyword);
                }
                latched_ = true;
            }
            const std::int32_t limit = loud_ ? rules_.after_loud_samples : rules_.quiet_samples;
            if (latched_ || (limit > 0 && quiet_ >= limit)) {
                Flush(reported);
            }
        }
        Flush(reported);
        SherpaOnnxDestroyOnlineStream(stream_);
        return reported;
    }

  private:
    void Flush(std::vector<std::string>& reported) { Flush(reported, rules_.tail_samples); }
    void Flush(std::vector<std::string>& reported, std::size_t tail_samples) {
        if (second_ != nullptr) {
            SherpaOnnxDestroyOnlineStream(second_);
            second_ = nullptr;
        }
        const std::string keyword = FinishStream(spotter_, stream_, latched_, reported);
        const bool refeed = keyword.empty() && !latched_;
        SherpaOnnxDestroyOnlineStream(stream_);
        stream_ = SherpaOnnxCreateKeywordStream(spotter_);
        const std::size_t tail = refeed ? std::min(tail_samples, heard_.size()) : 0;
        std::vector<float> kept(heard_.end() - static_cast<long>(tail), heard_.end());
        if (!kept.empty()) {
            SherpaOnnxOnlineStreamAcceptWaveform(stream_, kRate, kept.data(),
                                                 static_cast<std::int32_t>(kept.size()));
        }
        heard_ = kept;
        quiet_ = 0;
        loud_ = false;
        latched_ = false;
    }

    const SherpaOnnxKeywordSpotter* spotter_;
    Rules rules_;
    const SherpaOnnxOnlineStream* stream_ = nullptr;
    const SherpaOnnxOnlineStream* second_ = nullptr;
    std::int32_t second_age_ = 0;
    bool was_loud_ = false;
    std::vector<float> heard_;  // what the stream received, the re-fed tail first
    std::int32_t quiet_ = 0;
    bool loud_ = false;  // a loud buffer since the stream was made
    bool latched_ = false;
};

}  // namespace bench
