#include "audio/listening_policy.h"

#include <algorithm>
#include <cstring>

#include "audio/listening_loop.h"
#include "engine/engine_object.h"
#include "log/host_lines.h"
#include "log/logger.h"

namespace listening_policy {
namespace {

constexpr std::int32_t kFlushSamples = 4800;  // 0.3 s of trailing silence lets the model finish

// Owns one fetched keyword result. Unlike a unique_ptr it calls the destroy function for an
// absent result too, as every fetch is paired with one destroy.
class KeywordResult {
  public:
    explicit KeywordResult(const SherpaOnnxKeywordResult* result) : result_(result) {}
    ~KeywordResult() { SherpaOnnxDestroyKeywordResult(result_); }
    KeywordResult(const KeywordResult&) = delete;
    KeywordResult& operator=(const KeywordResult&) = delete;

    const char* keyword() const {
        return result_ != nullptr && result_->keyword != nullptr && result_->keyword[0] != '\0'
                   ? result_->keyword
                   : nullptr;
    }

  private:
    const SherpaOnnxKeywordResult* result_;
};

void DecodePump(const kelmor& engine, const SherpaOnnxOnlineStream* stream) {
    while (SherpaOnnxIsKeywordStreamReady(engine.spotter, stream) != 0) {
        SherpaOnnxDecodeKeywordStream(engine.spotter, stream);
    }
}

// Fetches `stream`'s result; a keyword is logged and, unless one was already reported since the
// last renewal, dispatched to the host. Latches and answers true when there was a keyword. The
// held stream and the stream beside it hear the same words: once one of them has reported, what
// the other reports before the renewal is the same detection again and is not logged. A stream's
// own second report (its flush) is.
bool ReportKeyword(kelmor& engine, const SherpaOnnxOnlineStream* stream) {
    const KeywordResult result(SherpaOnnxGetKeywordResult(engine.spotter, stream));
    const char* keyword = result.keyword();
    if (keyword == nullptr) {
        return false;
    }
    const bool from_held = stream == engine.held_stream;
    if (!engine.keyword_latched) {
        Log(LogLevel::Info, host_lines::kDetected, keyword);
        engine.keyword_from_held = from_held;
        engine.dispatch_wake();
    } else if (engine.keyword_from_held == from_held) {
        Log(LogLevel::Info, host_lines::kDetected, keyword);
    }
    engine.keyword_latched = true;
    return true;
}

// Feeds `stream` the trailing silence that lets the model finish a keyword at its very end, tells
// it that input has ended and reports what it then finds. True when it found a keyword.
bool FinishStream(kelmor& engine, const SherpaOnnxOnlineStream* stream, std::int32_t rate) {
    const float zeros[kFlushSamples] = {};
    SherpaOnnxOnlineStreamAcceptWaveform(stream, rate, zeros, kFlushSamples);
    SherpaOnnxOnlineStreamInputFinished(stream);
    DecodePump(engine, stream);
    return ReportKeyword(engine, stream);
}

// Ends the held stream: finished first while nothing has been reported since the renewal, as it
// may hold a keyword that only its end brings out; dropped as it is after a keyword.
void EndHeldStream(kelmor& engine, std::int32_t rate) {
    if (engine.held_stream == nullptr) {
        return;
    }
    if (!engine.keyword_latched) {
        FinishStream(engine, engine.held_stream, rate);
    }
    DropHeldStream(engine);
}

// Keeps the last kRenewalTailSamples samples fed to the stream, `chunk` being the newest. The
// tail may span the previous buffer when this one is short.
void KeepTail(kelmor& engine, const float* chunk, std::int32_t length) {
    constexpr std::int32_t capacity = kelmor::kRenewalTailSamples;
    float* tail = engine.renewal_tail.data();
    if (length >= capacity) {
        std::memcpy(tail, chunk + (length - capacity), sizeof(float) * capacity);
        engine.renewal_tail_count = capacity;
        return;
    }
    const std::int32_t kept = std::min(engine.renewal_tail_count, capacity - length);
    std::memmove(tail, tail + (engine.renewal_tail_count - kept), sizeof(float) * kept);
    std::memcpy(tail + kept, chunk, sizeof(float) * length);
    engine.renewal_tail_count = kept + length;
}

// A new stream in place of the old one, which the caller has ended or taken. When `refeed`, it
// first hears the tail the old one heard last: the soft start of a keyword that began there.
// After a keyword that audio belongs to the keyword already reported, and would report it again.
void RenewStream(kelmor& engine, std::int32_t rate, bool refeed) {
    engine.stream = SherpaOnnxCreateKeywordStream(engine.spotter);
    if (engine.stream == nullptr) {
        // Every later buffer is handed back unprocessed; without this line the host would never
        // learn why detections stopped.
        Log(LogLevel::Error, "SherpaOnnxCreateKeywordStream failed after flush, detection stopped");
        DropHeldStream(engine);
    } else if (refeed && engine.renewal_tail_count > 0) {
        // Decoded with the next chunk; the tail stays what the new stream heard last.
        SherpaOnnxOnlineStreamAcceptWaveform(engine.stream, rate, engine.renewal_tail.data(),
                                             engine.renewal_tail_count);
    }
    if (!refeed) {
        engine.renewal_tail_count = 0;
    }
    // The tail does not count as quiet: the next second of quiet starts after it.
    engine.quiet_samples = 0;
}

// Ends the stream (and any held one) and replaces it: after a keyword, a second of quiet, or at an
// onset when no stream is held on.
void FlushStream(kelmor& engine, std::int32_t rate) {
    EndHeldStream(engine, rate);
    const bool refeed = !FinishStream(engine, engine.stream, rate) && !engine.keyword_latched;
    SherpaOnnxDestroyOnlineStream(engine.stream);
    engine.stream = nullptr;  // never left dangling should the engine throw below
    RenewStream(engine, rate, refeed);
    engine.keyword_latched = false;
    engine.keyword_from_held = false;
}

// Loud input after a pause: a new stream hears it, with the tail of the pause, while the old one
// is held on beside it for a while. A stream held from an earlier onset ends first.
void RenewAtOnset(kelmor& engine, std::int32_t rate) {
    if (engine.held_stream_limit <= 0) {
        FlushStream(engine, rate);
        return;
    }
    EndHeldStream(engine, rate);
    if (engine.keyword_latched) {
        // The held stream's end found a keyword: this is a renewal after a keyword.
        FlushStream(engine, rate);
        return;
    }
    engine.held_stream = engine.stream;
    engine.held_samples = 0;
    engine.stream = nullptr;
    RenewStream(engine, rate, true);
}

}  // namespace

void FeedChunk(kelmor& engine, const float* chunk, std::int32_t length, std::int32_t rate) {
    if (is_quiet_chunk(chunk, length, engine.energy_threshold)) {
        engine.quiet_samples += length;
    } else {
        if (engine.onset_renewal_quiet > 0 && engine.quiet_samples >= engine.onset_renewal_quiet) {
            RenewAtOnset(engine, rate);
            if (engine.stream == nullptr) {
                return;
            }
        }
        engine.quiet_samples = 0;
    }
    // The held stream first: it has heard more of a phrase than the stream renewed inside it, and
    // when both find a keyword in the same chunk, the longer one is what was said.
    if (engine.held_stream != nullptr) {
        SherpaOnnxOnlineStreamAcceptWaveform(engine.held_stream, rate, chunk, length);
        DecodePump(engine, engine.held_stream);
        ReportKeyword(engine, engine.held_stream);
        engine.held_samples += length;
    }
    SherpaOnnxOnlineStreamAcceptWaveform(engine.stream, rate, chunk, length);
    KeepTail(engine, chunk, length);
    DecodePump(engine, engine.stream);
    ReportKeyword(engine, engine.stream);
    if (engine.held_stream != nullptr && engine.held_samples >= engine.held_stream_limit) {
        EndHeldStream(engine, rate);
    }
}

void EndBuffer(kelmor& engine, std::int32_t rate) {
    if (engine.keyword_latched || engine.quiet_samples >= engine.sample_rate) {
        FlushStream(engine, rate);
    }
}

void DropHeldStream(kelmor& engine) {
    if (engine.held_stream != nullptr) {
        SherpaOnnxDestroyOnlineStream(engine.held_stream);
        engine.held_stream = nullptr;
    }
    engine.held_samples = 0;
}

}  // namespace listening_policy
