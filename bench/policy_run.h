// Audio through the library's own listening policy (audio/listening_policy.h) with the engine fed
// directly: the energy gate, renewals, the re-fed tail and the held stream exactly as the loop
// runs them, 100 ms buffers at a time, with no device, WAV image or worker thread. For programs
// that link the library's logic.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/listening_policy.h"
#include "bench_util.h"
#include "engine/engine_object.h"
#include "log/host_lines.h"
#include "log/logger.h"

namespace bench {

class PolicyRun {
  public:
    // The renewal rules to run with, in samples (the library's by default).
    struct Rules {
        std::int32_t onset_renewal_quiet = kelmor::kOnsetRenewalQuietSamples;
        std::int32_t held_stream_limit = kelmor::kHeldStreamSamples;
    };

    PolicyRun(const SherpaOnnxKeywordSpotter* spotter, Rules rules) : engine_("bench") {
        engine_.spotter = spotter;
        engine_.onset_renewal_quiet = rules.onset_renewal_quiet;
        engine_.held_stream_limit = rules.held_stream_limit;
        engine_.set_wake_callback([this] { reported_->push_back(last_keyword_); });
    }
    ~PolicyRun() { engine_.spotter = nullptr; }  // the caller's
    PolicyRun(const PolicyRun&) = delete;
    PolicyRun& operator=(const PolicyRun&) = delete;

    // The keywords that woke the host over `x` (whole buffers), from a new stream; the audio ends
    // with a second of quiet's renewal. The process's log lines go to this run while it lasts.
    std::vector<std::string> Run(const std::vector<float>& x) {
        std::vector<std::string> reported;
        reported_ = &reported;
        Logger::instance().set_callback(&PolicyRun::OnLog, this);
        engine_.stream = SherpaOnnxCreateKeywordStream(engine_.spotter);
        engine_.quiet_samples = 0;
        engine_.keyword_latched = false;
        engine_.renewal_tail_count = 0;
        for (std::size_t at = 0; at + kBufferSamples <= x.size(); at += kBufferSamples) {
            listening_policy::FeedChunk(engine_, x.data() + at,
                                        static_cast<std::int32_t>(kBufferSamples), kRate);
            listening_policy::EndBuffer(engine_, kRate);
        }
        engine_.quiet_samples = engine_.sample_rate;
        listening_policy::EndBuffer(engine_, kRate);
        listening_policy::DropHeldStream(engine_);
        SherpaOnnxDestroyOnlineStream(engine_.stream);
        engine_.stream = nullptr;
        Logger::instance().set_callback(nullptr, nullptr);
        return reported;
    }

  private:
    // Keeps the keyword of the last detection line: the wake callback follows it.
    static void OnLog(std::int32_t, const char* line, void* self) {
        const char* message = host_lines::Message(line);
        const std::size_t marker = std::strlen(host_lines::kDetected);
        if (std::strncmp(message, host_lines::kDetected, marker) == 0) {
            static_cast<PolicyRun*>(self)->last_keyword_ = message + marker;
        }
    }

    kelmor engine_;
    std::vector<std::string>* reported_ = nullptr;
    std::string last_keyword_;
};

}  // namespace bench
