/*
 * Runs the engine's keyword spotter (Spot) or streaming recogniser (Hear) over many clips in
 * parallel. Each of the two creates one engine object per thread up front, with no more threads
 * than clips. It then hands clip positions to Parallel in longest-first order, and each worker
 * uses only the object matching its thread number, with a fresh stream per clip. Results go into
 * the slot of the clip's original index, so the output order matches the input. All engine objects
 * are destroyed after Parallel has joined its threads.
 */
#include "decode.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "audio.h"
#include "engine_calls.h"

namespace tune {

namespace {

// Sizes are in samples at 16 kHz: 1600 is 100 ms and 4800 is 300 ms.
constexpr std::size_t kBuffer = 1600;  // 100 ms
constexpr std::size_t kFlush = 4800;   // zeros at the end, as the library flushes
constexpr float kFixedScore = 1.5f;    // the library's settings
constexpr float kFixedThreshold = -2.0f;
constexpr int kFixedPaths = 8;

// The config points into `model`'s strings, so `model` must stay alive and unchanged while the
// config is used. Fields not set here stay zero.
SherpaOnnxOnlineModelConfig ModelConfig(const ModelPaths& model) {
    SherpaOnnxOnlineModelConfig config{};
    config.transducer = {model.encoder.c_str(), model.decoder.c_str(), model.joiner.c_str()};
    config.tokens = model.tokens.c_str();
    config.num_threads = 1;
    config.provider = "cpu";
    return config;
}

// Longest clips first, so that the threads finish together.
std::vector<std::size_t> LongestFirst(const std::vector<const std::vector<float>*>& clips) {
    // The indices start as 0..n-1, and the stable sort keeps clips of equal length in input order.
    // For example, sizes {5, 9, 5} give {1, 0, 2}.
    std::vector<std::size_t> order(clips.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return clips[a]->size() > clips[b]->size();
    });
    return order;
}

}  // namespace

// Threads take indices from a shared atomic counter, so each index runs exactly once and a faster
// thread takes more of them. The thread count is `jobs` clamped to [1, count], so a count of zero
// still starts one thread, which finds nothing to do. `work` must be safe to run at the same time
// for different indices.
void Parallel(std::size_t count, int jobs,
              const std::function<void(int thread, std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const int n = std::max(1, std::min<int>(jobs, static_cast<int>(count)));
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            // Every thread increments the counter once more past `count` before it stops, which
            // does no harm.
            for (std::size_t i = next++; i < count; i = next++) {
                work(t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool Spot(const ModelPaths& model, const std::string& keywords,
          const std::vector<const std::vector<float>*>& clips, int jobs,
          std::vector<std::vector<std::string>>* names, std::string* reason) {
    // Value-initialized, so every field not set below is zero. The feature config is 16 kHz with
    // 80 features.
    SherpaOnnxKeywordSpotterConfig config{};
    config.feat_config = {kRate, 80};
    config.model_config = ModelConfig(model);
    config.max_active_paths = kFixedPaths;
    config.keywords_score = kFixedScore;
    config.keywords_threshold = kFixedThreshold;
    // The keywords are passed as a pointer into `keywords` with an explicit length.
    config.keywords_buf = keywords.c_str();
    config.keywords_buf_size = static_cast<int32_t>(keywords.size());

    // This is the same clamp Parallel applies. Passing `threads` to Parallel therefore makes its
    // thread numbers match the entries of `spotters`.
    const int threads = std::max(1, std::min<int>(jobs, static_cast<int>(clips.size())));
    std::vector<const SherpaOnnxKeywordSpotter*> spotters(static_cast<std::size_t>(threads));
    for (auto& spotter : spotters) {
        spotter = SherpaOnnxCreateKeywordSpotter(&config);
        // If one creation fails, every spotter made so far is destroyed. Entries not yet filled
        // are still null and are skipped. `names` is left untouched in that case.
        if (spotter == nullptr) {
            for (auto* made : spotters) {
                if (made != nullptr) {
                    SherpaOnnxDestroyKeywordSpotter(made);
                }
            }
            *reason = "the engine refused the keyword list or the model";
            return false;
        }
    }
    // One empty slot per clip. Each worker writes only the slot of its own clip, so no locking is
    // needed.
    names->assign(clips.size(), {});
    const std::vector<std::size_t> order = LongestFirst(clips);
    const std::vector<float> zeros(kFlush, 0.0f);
    Parallel(clips.size(), threads, [&](int thread, std::size_t at) {
        const std::size_t i = order[at];
        const SherpaOnnxKeywordSpotter* spotter = spotters[static_cast<std::size_t>(thread)];
        const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateKeywordStream(spotter);
        std::vector<std::string>& found = (*names)[i];
        // Decodes while the stream has enough frames. Each non-empty keyword is recorded, and the
        // stream is then reset so that detection starts over from that point.
        const auto take = [&] {
            while (SherpaOnnxIsKeywordStreamReady(spotter, stream) != 0) {
                SherpaOnnxDecodeKeywordStream(spotter, stream);
                const SherpaOnnxKeywordResult* result = SherpaOnnxGetKeywordResult(spotter, stream);
                if (result != nullptr && result->keyword != nullptr && result->keyword[0] != '\0') {
                    found.emplace_back(result->keyword);
                    SherpaOnnxResetKeywordStream(spotter, stream);
                }
                SherpaOnnxDestroyKeywordResult(result);
            }
        };
        const std::vector<float>& clip = *clips[i];
        // Feeds the clip in 100 ms buffers and decodes after each one, as a live stream would. The
        // last buffer can be shorter: 3500 samples go in as 1600, 1600 and 300.
        for (std::size_t s = 0; s < clip.size(); s += kBuffer) {
            const std::size_t n = std::min(kBuffer, clip.size() - s);
            SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, clip.data() + s,
                                                 static_cast<int32_t>(n));
            take();
        }
        // The trailing zeros and the end-of-input mark let the last frames be decoded, so a
        // keyword at the very end of a clip can still fire.
        SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, zeros.data(),
                                             static_cast<int32_t>(zeros.size()));
        SherpaOnnxOnlineStreamInputFinished(stream);
        take();
        SherpaOnnxDestroyOnlineStream(stream);
    });
    for (auto* spotter : spotters) {
        SherpaOnnxDestroyKeywordSpotter(spotter);
    }
    return true;
}

bool Hear(const ModelPaths& model, const std::vector<const std::vector<float>*>& clips, int jobs,
          std::vector<std::vector<std::string>>* pieces, std::string* reason) {
    // The padding gives zeros to any fields beyond this record. Endpointing and hotwords stay
    // zero, so they are off.
    PaddedRecognizerConfig padded;
    SherpaOnnxOnlineRecognizerConfig& config = padded.config;
    config.feat_config = {kRate, 80};
    config.model_config = ModelConfig(model);
    config.decoding_method = "greedy_search";
    config.max_active_paths = 4;

    const int threads = std::max(1, std::min<int>(jobs, static_cast<int>(clips.size())));
    std::vector<const SherpaOnnxOnlineRecognizer*> recognizers(static_cast<std::size_t>(threads));
    for (auto& recognizer : recognizers) {
        recognizer = SherpaOnnxCreateOnlineRecognizer(&config);
        if (recognizer == nullptr) {
            for (auto* made : recognizers) {
                if (made != nullptr) {
                    SherpaOnnxDestroyOnlineRecognizer(made);
                }
            }
            *reason = "the engine's recogniser refused the model";
            return false;
        }
    }
    pieces->assign(clips.size(), {});
    const std::vector<std::size_t> order = LongestFirst(clips);
    const std::vector<float> zeros(kFlush, 0.0f);
    Parallel(clips.size(), threads, [&](int thread, std::size_t at) {
        const std::size_t i = order[at];
        const SherpaOnnxOnlineRecognizer* recognizer =
            recognizers[static_cast<std::size_t>(thread)];
        const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(recognizer);
        const std::vector<float>& clip = *clips[i];
        // The whole clip goes in at once, followed by the zeros, and is decoded to the end. Only
        // the final result is read.
        SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, clip.data(),
                                             static_cast<int32_t>(clip.size()));
        SherpaOnnxOnlineStreamAcceptWaveform(stream, kRate, zeros.data(),
                                             static_cast<int32_t>(zeros.size()));
        SherpaOnnxOnlineStreamInputFinished(stream);
        while (SherpaOnnxIsOnlineStreamReady(recognizer, stream) != 0) {
            SherpaOnnxDecodeOnlineStream(recognizer, stream);
        }
        const SherpaOnnxOnlineRecognizerResult* result =
            SherpaOnnxGetOnlineStreamResult(recognizer, stream);
        // The tokens are copied into the clip's slot before the result is destroyed, because
        // `tokens_arr` belongs to the result.
        if (result != nullptr) {
            for (int32_t t = 0; t < result->count; ++t) {
                (*pieces)[i].emplace_back(result->tokens_arr[t]);
            }
            SherpaOnnxDestroyOnlineRecognizerResult(result);
        }
        SherpaOnnxDestroyOnlineStream(stream);
    });
    for (auto* recognizer : recognizers) {
        SherpaOnnxDestroyOnlineRecognizer(recognizer);
    }
    return true;
}

}  // namespace tune
