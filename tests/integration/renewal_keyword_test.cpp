// A keyword that begins in the buffer after which the loop renews its stream for a second of
// quiet, through the listening loop on its worker thread, the scripted capture device and the real
// engine with the shared model. Speech rarely starts loud: the first tens of milliseconds of a
// keyword lie below the energy gate, count as quiet and can complete the second of quiet; the new
// stream must still hear them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_object.h"
#include "fake_wave_input.h"
#include "log/logger.h"
#include "measure.h"
#include "shared_model.h"

namespace {

const std::string kModelDir = KELMOR_MODEL_DIR;
constexpr std::size_t kBufferBytes = kelmor::kCaptureBufferBytes;
constexpr int kSamplesPerMs = 16;

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void Collect(std::int32_t, const char* line, void*) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.push_back(line);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::int16_t SampleAt(const std::string& pcm, std::size_t i) {
    std::int16_t v;
    std::memcpy(&v, pcm.data() + 2 * i, 2);
    return v;
}

// The first sample of the first 10 ms window whose RMS reaches `level`.
std::size_t FirstWindowAbove(const std::string& pcm, double level) {
    const std::size_t samples = pcm.size() / 2;
    for (std::size_t s = 0; s + 160 <= samples; s += 160) {
        double sum = 0;
        for (std::size_t i = s; i < s + 160; ++i) {
            const double x = SampleAt(pcm, i) / 32768.0;
            sum += x * x;
        }
        if (std::sqrt(sum / 160) >= level) {
            return s;
        }
    }
    return samples;
}

// 16-bit noise well above the energy gate, the same every time.
std::string LoudNoise(std::size_t samples) {
    std::string pcm(samples * 2, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto v = static_cast<std::int16_t>(static_cast<int>(state >> 20) - 2048);
        std::memcpy(&pcm[2 * i], &v, 2);
    }
    return pcm;
}

class RenewalKeywordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string encoder = kModelDir + "/" + shared_model::kEncoder;
        const std::string decoder = kModelDir + "/" + shared_model::kDecoder;
        const std::string joiner = kModelDir + "/" + shared_model::kJoiner;
        const std::string tokens = kModelDir + "/tokens.txt";
        const std::string keywords = kModelDir + "/keywords.txt";
        if (!std::ifstream(encoder).good() || !std::ifstream(keywords).good()) {
            GTEST_SKIP() << "no keyword model at " << kModelDir
                         << " (set KELMOR_MODEL_DIR when configuring)";
        }
        Logger::instance().set_callback(Collect, nullptr);
        fake::ResetWave();
        fake::Wave().device_count = 1;
        fake::Wave().record_calls = false;
        // The library's engine settings (engine/spotter_init.cpp).
        SherpaOnnxKeywordSpotterConfig config{};
        config.feat_config.sample_rate = 16000;
        config.feat_config.feature_dim = 80;
        config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
        config.model_config.tokens = tokens.c_str();
        config.model_config.num_threads = 1;
        config.model_config.provider = "cpu";
        config.max_active_paths = 8;
        config.keywords_score = 1.5f;
        config.keywords_threshold = -2.0f;
        config.keywords_file = keywords.c_str();
        spotter_ = SherpaOnnxCreateKeywordSpotter(&config);
        ASSERT_NE(spotter_, nullptr);
    }

    void TearDown() override {
        SherpaOnnxDestroyKeywordSpotter(spotter_);
        Logger::instance().set_callback(nullptr, nullptr);
        fake::ResetWave();
    }

    // Hands `pcm` to a new listening loop in 100 ms buffers, each once the previous one is back;
    // the wakes it called. `detected` gets the keywords it logged.
    int Listen(const std::string& pcm, std::string& detected) {
        {
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.clear();
        }
        kelmor engine("renewal");
        engine.spotter = spotter_;
        engine.stream = SherpaOnnxCreateKeywordStream(spotter_);
        std::atomic<int> wakes{0};
        engine.set_wake_callback([&wakes] { ++wakes; });
        engine.open_listen_voice();
        EXPECT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
        for (std::size_t at = 0; at < pcm.size(); at += kBufferBytes) {
            EXPECT_TRUE(fake::Deliver(pcm.substr(at, kBufferBytes)));
            EXPECT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
        }
        engine.close_listen_voice();
        engine.spotter = nullptr;  // the fixture's
        const std::string prefix = "[kelmor.dll] Keyword detected: ";
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        detected.clear();
        for (const std::string& line : g_lines) {
            if (line.rfind(prefix, 0) == 0) {
                detected += " " + line.substr(prefix.size());
            }
        }
        return wakes;
    }

    const SherpaOnnxKeywordSpotter* spotter_ = nullptr;
};

// A loud moment (200 ms), then quiet, then the model's recording of "hey jarvis", whose first
// 10 to 30 ms lie below the energy gate. Its start is swept across the buffer that ends 1.2 s in,
// the tenth quiet one, in 10 ms steps: wherever the buffer still counts as quiet, it completes the
// second of quiet and the stream is renewed after it, with the start of the keyword in it. Each
// placement must wake once.
TEST_F(RenewalKeywordTest, KeywordStartingInTheBufferThatCompletesASecondOfQuietIsHeard) {
    const std::string keyword = measure::WavPcm(ReadFile(kModelDir + "/test_wavs/hey_jarvis.wav"));
    ASSERT_FALSE(keyword.empty()) << "no hey_jarvis.wav in " << kModelDir << "/test_wavs";
    const std::size_t start = FirstWindowAbove(keyword, 0.001);  // after its lead-in of silence
    const std::size_t renewing = 1100 * kSamplesPerMs;  // the renewing buffer's first sample

    std::string wrong;
    for (int ms = 0; ms < 100; ms += 10) {
        const std::size_t at = renewing + static_cast<std::size_t>(ms * kSamplesPerMs);
        std::string pcm = LoudNoise(200 * kSamplesPerMs);
        pcm.resize(2 * (at - start), '\0');
        pcm += keyword + std::string(2 * 16000, '\0');
        pcm.resize((pcm.size() + kBufferBytes - 1) / kBufferBytes * kBufferBytes, '\0');
        std::string detected;
        const int wakes = Listen(pcm, detected);
        if (wakes != 1 || detected.rfind(" HEY_JARVIS", 0) != 0) {
            wrong += " " + std::to_string(ms) + " ms (" + std::to_string(wakes) + " wakes," +
                     detected + ")";
        }
    }
    EXPECT_EQ(wrong, "") << "keyword starting this far into the renewing buffer:" << wrong;
}

}  // namespace
