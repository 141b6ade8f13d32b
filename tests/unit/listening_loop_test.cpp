#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/listening_loop.h"
#include "engine/engine_object.h"
#include "listening_fixture.h"
#include "measure.h"

namespace {

using measure::Le16;
using measure::Le32;

TEST(BuildWavImage, HeaderThenTheBytesUnchanged) {
    const std::string pcm = fake::Pcm({1, -2, 300});
    std::uint32_t size = 0;
    char* image = build_wav_image(pcm.data(), 6, 1, 16000, 16, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, 50u);
    EXPECT_EQ(std::string(image, 4), "RIFF");
    EXPECT_EQ(Le32(image + 4), 42u);
    EXPECT_EQ(std::string(image + 8, 8), "WAVEfmt ");
    EXPECT_EQ(Le32(image + 16), 16u);
    EXPECT_EQ(Le16(image + 20), 1);
    EXPECT_EQ(Le16(image + 22), 1);
    EXPECT_EQ(Le32(image + 24), 16000u);
    EXPECT_EQ(Le32(image + 28), 32000u);
    EXPECT_EQ(Le16(image + 32), 2);
    EXPECT_EQ(Le16(image + 34), 16);
    EXPECT_EQ(std::string(image + 36, 4), "data");
    EXPECT_EQ(Le32(image + 40), 6u);
    EXPECT_EQ(std::string(image + 44, 6), pcm);
    std::free(image);

    // Other formats: the derived rates use integer division by 8.
    image = build_wav_image(pcm.data(), 0, 2, 8000, 12, &size);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(Le32(image + 28), 24000u);
    EXPECT_EQ(Le16(image + 32), 3);
    std::free(image);
}

TEST(IsQuietChunk, QuietOnlyStrictlyBelowTheThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> samples;
        float threshold;
        bool quiet;
    } cases[] = {
        {{0.0f}, 0.01f, true},
        {{0.01f}, 0.01f, false},  // equal is loud
        {{0.0099f, -0.0099f}, 0.01f, true},
        {{0.0f, 0.0f, 0.0f, 0.03f}, 0.01f, false},  // rms 0.015
        {{nan, 0.0f}, 0.01f, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_quiet_chunk(c.samples.data(), static_cast<std::int32_t>(c.samples.size()),
                                 c.threshold),
                  c.quiet)
            << c.samples[0] << " x" << c.samples.size();
    }
}

TEST_F(ListeningTest, BufferCycle) {
    Listen();
    fake::Engine().calls.clear();

    // A signal with nothing handed back is an empty scan; a buffer of zero bytes is re-queued
    // without any engine call and without touching the counters.
    fake::Signal();
    engine->quiet_samples = 0;
    Feed(fake::Pcm(0, 0));
    EXPECT_TRUE(fake::Engine().calls.empty());
    EXPECT_EQ(engine->quiet_samples, 0);

    // Any byte count is one chunk of its samples; each buffer goes back to the device.
    Feed(kQuiet.substr(0, 1000));
    Feed(kLoud);
    EXPECT_EQ(fetches, (std::vector<Fetch>{{500, false}, {1600, false}}));
    EXPECT_EQ(EngineCalls("ReadWaveFromBinaryData"), 2);
    EXPECT_EQ(fake::Engine().waves, 0);
    EXPECT_EQ(fake::Engine().results, 0);
    const Lines calls = fake::WaveCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Add"), 4 + 3);
    EXPECT_EQ(wakes, 0);
}

TEST_F(ListeningTest, BuffersFoundDoneTogetherAreTakenInTheOrderTheyWereFilled) {
    std::vector<int> order;  // the last sample of each chunk fed, 16-bit (all loud)
    detect = [&order](const fake::FakeStream& s) {
        if (!s.input_finished) {
            order.push_back(static_cast<int>(s.pending.back() * 32768.0f));
        }
        return std::string();
    };
    Listen();
    Feed(fake::Pcm(1000));  // index 0
    Feed(fake::Pcm(2000));  // index 1: the oldest queued buffer is now index 2
    ASSERT_TRUE(fake::DeliverTogether({fake::Pcm(3000), fake::Pcm(4000), fake::Pcm(5000)}));
    ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
    Feed(fake::Pcm(6000));
    EXPECT_EQ(order, (std::vector<int>{1000, 2000, 3000, 4000, 5000, 6000}));
}

TEST_F(ListeningTest, OneSecondOfQuietFlushesAndRenewsTheStream) {
    Listen();
    Feed(kQuiet, 9);
    EXPECT_EQ(engine->quiet_samples, 9 * 1600);
    EXPECT_EQ(fake::Engine().streams_created, 1);

    Feed(kQuiet);
    EXPECT_EQ(fake::Engine().streams_created, 2);
    EXPECT_EQ(fake::Engine().streams, 1);
    EXPECT_EQ(engine->quiet_samples, 0);
    ASSERT_EQ(fetches.size(), 11u);
    EXPECT_EQ(fetches.back(), (Fetch{4800, true}));  // the zeros of the flush, input finished
    EXPECT_EQ(wakes, 0);
}

// Samples as the engine's wave reader gives them for 16-bit `value`s.
std::vector<float> Samples(std::int16_t value, int count) {
    return std::vector<float>(static_cast<std::size_t>(count), value / 32768.0f);
}
std::vector<float> Join(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A renewal keeps its flush, lines and counts whatever the cause. After a second of quiet with
// no keyword the new stream is then fed the last 100 ms the old one received, before the next
// buffer: the soft start of a keyword that began in the renewing buffer. After a keyword it is fed
// nothing, as that audio belongs to the keyword already reported.
TEST_F(ListeningTest, RenewalFeedsTheNewStreamTheLastTailOnlyAfterQuietWithoutAKeyword) {
    static_assert(kelmor::kRenewalTailSamples == 1600);
    struct Seen {
        int stream;
        std::vector<float> pending;
        bool finished;
    };
    std::vector<Seen> seen;
    const auto keyword_if = [](std::function<bool(const fake::FakeStream&)> hit) {
        return [hit](const fake::FakeStream& s) { return hit(s) ? "HEY" : ""; };
    };
    const auto none = [](const fake::FakeStream&) { return false; };
    const auto at_flush = [](const fake::FakeStream& s) { return s.input_finished; };
    const auto loud_chunk = [](const fake::FakeStream& s) {
        return !s.input_finished && !s.pending.empty() && s.pending.back() > 0.05f;
    };
    const auto chunk_completing_quiet = [](const fake::FakeStream& s) {
        return !s.input_finished && !s.pending.empty() && s.pending.back() == 7 / 32768.0f;
    };
    std::vector<std::string> quiet_second(9, fake::Pcm(5));
    quiet_second.push_back(fake::Pcm(std::vector<std::int16_t>(800, 6)) +
                           fake::Pcm(std::vector<std::int16_t>(800, 7)));
    std::vector<std::string> short_buffers;  // 16 x 1000 samples, the sample values 1 to 16
    for (std::int16_t v = 1; v <= 16; ++v) {
        short_buffers.push_back(fake::Pcm(v, 1000));
    }
    struct Case {
        const char* name;
        std::vector<std::string> buffers;  // the last one renews the stream
        std::function<std::string(const fake::FakeStream&)> detect;
        int wakes;
        std::vector<float> refed;
    } cases[] = {
        {"a second of quiet", quiet_second, keyword_if(none), 0,
         Join(Samples(6, 800), Samples(7, 800))},
        {"a second of quiet ending in a short buffer", short_buffers, keyword_if(none), 0,
         Join(Samples(15, 600), Samples(16, 1000))},
        {"a keyword in the chunk", {kLoud}, keyword_if(loud_chunk), 1, {}},
        {"a keyword found by the quiet flush", quiet_second, keyword_if(at_flush), 1, {}},
        {"a keyword in the chunk that completes a second of quiet",
         quiet_second,
         keyword_if(chunk_completing_quiet),
         1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        wakes = 0;
        const int old_stream = fake::Engine().streams_created;
        detect = [&seen, &c, old_stream](const fake::FakeStream& s) {
            seen.push_back({s.id, s.pending, s.input_finished});
            return s.id == old_stream ? c.detect(s) : std::string();
        };
        Listen();
        for (const std::string& buffer : c.buffers) {
            Feed(buffer);
        }
        // The old stream's end as always: 4800 zeros, input finished, one last result.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().stream, old_stream);
        EXPECT_EQ(seen.back().pending, std::vector<float>(4800, 0.0f));
        EXPECT_TRUE(seen.back().finished);
        EXPECT_EQ(fake::Engine().streams_created, old_stream + 1);
        EXPECT_EQ(fake::Engine().streams, 1);
        EXPECT_EQ(engine->quiet_samples, 0);
        EXPECT_FALSE(engine->keyword_latched);
        EXPECT_EQ(wakes, c.wakes);
        EXPECT_EQ(Count("Keyword detected: HEY"), c.wakes);
        EXPECT_EQ(log.Texts().size(), static_cast<std::size_t>(c.wakes));

        // The new stream's first result sees the re-fed tail, then the next buffer.
        Feed(kLoud);
        ASSERT_EQ(seen.back().stream, old_stream + 1);
        EXPECT_EQ(seen.back().pending, Join(c.refed, Samples(3000, 1600)));
        engine->close_listen_voice();
    }
}

// The re-fed tail is quiet, but the next second of quiet is counted from the renewal on.
TEST_F(ListeningTest, TheReFedTailDoesNotCountTowardsTheNextSecondOfQuiet) {
    Listen();
    Feed(kQuiet, 10);
    EXPECT_EQ(engine->quiet_samples, 0);
    Feed(kQuiet, 9);
    EXPECT_EQ(engine->quiet_samples, 9 * 1600);
    EXPECT_EQ(fake::Engine().streams_created, 2);
    Feed(kQuiet);
    EXPECT_EQ(fake::Engine().streams_created, 3);
    EXPECT_EQ(fetches.back(), (Fetch{4800, true}));
    EXPECT_EQ(fetches[fetches.size() - 11], (Fetch{1600 + 1600, false}));  // tail + first buffer
}

// With a front end, the stream hears the front end's output of each buffer, in order; a new
// listening period starts the front end afresh.
TEST_F(ListeningTest, TheFrontEndSitsBetweenTheBuffersAndTheStream) {
    AudioSettings settings;
    settings.noise_suppression = AudioSettings::NoiseSuppression::Adaptive;
    engine->front_end = std::make_unique<NoiseFrontEnd>(settings);
    NoiseFrontEnd expected(settings);
    std::vector<std::vector<float>> heard;
    detect = [&](const fake::FakeStream& s) {
        heard.push_back(s.pending);
        return std::string();
    };
    auto samples = [](const char* pcm, std::size_t bytes) {
        std::vector<float> out;
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
            std::int16_t v = 0;
            std::memcpy(&v, pcm + i, 2);
            out.push_back(v / 32768.0f);
        }
        return out;
    };
    const std::string noisy[] = {fake::NoisePcm(1000.0, 1), fake::NoisePcm(1000.0, 2),
                                 fake::NoisePcm(1000.0, 3)};
    for (int period = 0; period < 2; ++period) {
        Listen();
        heard.clear();
        expected.restart();
        std::vector<std::vector<float>> want;
        for (const std::string& pcm : noisy) {
            Feed(pcm);
            want.push_back(samples(expected.process(pcm.data(), pcm.size()), pcm.size()));
            ASSERT_TRUE(expected.engaged());
        }
        EXPECT_EQ(heard, want) << "period " << period;
        EXPECT_NE(heard[0], samples(noisy[0].data(), noisy[0].size()));
        engine->close_listen_voice();
    }
}

TEST_F(ListeningTest, OneLoudBufferRestartsTheQuietCount) {
    Listen();
    Feed(kQuiet, 9);
    Feed(kLoud);  // renews the stream, as it follows a pause
    EXPECT_EQ(engine->quiet_samples, 0);
    EXPECT_EQ(fake::Engine().streams_created, 2);
    Feed(kQuiet, 9);
    EXPECT_EQ(engine->quiet_samples, 9 * 1600);
    EXPECT_EQ(fake::Engine().streams_created, 2);
}

// Loud input after 300 ms of quiet is fed to a new stream, which first hears the last 100 ms of
// the pause: what is said after a pause is not heard through what came before it (a sudden loud
// sound). The old stream is not ended there: it goes on hearing the same input beside the new one.
TEST_F(ListeningTest, LoudInputAfterAPauseIsHeardByANewStream) {
    static_assert(kelmor::kOnsetRenewalQuietSamples == 3 * 1600);
    struct Seen {
        int stream;
        std::vector<float> pending;
        bool finished;
    };
    std::vector<Seen> seen;
    const std::string pause = fake::Pcm(9);
    const struct {
        const char* name;
        std::vector<std::string> buffers;  // then one loud buffer
        bool renewed;
    } cases[] = {
        {"200 ms of quiet", {kLoud, pause, pause}, false},
        {"300 ms of quiet", {kLoud, pause, pause, pause}, true},
        {"900 ms of quiet",
         {kLoud, pause, pause, pause, pause, pause, pause, pause, pause, pause},
         true},
        {"300 ms of quiet short of the loud buffer's chunk",
         {kLoud, pause, pause, fake::Pcm(9, 1599)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        const int first = fake::Engine().streams_created;  // the stream listening now
        detect = [&seen](const fake::FakeStream& s) {
            seen.push_back({s.id, s.pending, s.input_finished});
            return "";
        };
        Listen();
        for (const std::string& buffer : c.buffers) {
            Feed(buffer);
        }
        const std::size_t before = seen.size();
        Feed(kLoud);
        const std::vector<Seen> loud(seen.begin() + static_cast<long>(before), seen.end());
        if (!c.renewed) {
            ASSERT_EQ(loud.size(), 1u);
            EXPECT_EQ(loud[0].stream, first);
            EXPECT_EQ(fake::Engine().streams_created, first);
        } else {
            ASSERT_EQ(loud.size(), 2u);
            EXPECT_EQ(loud[0].stream, first);  // held on: the same input, not ended
            EXPECT_EQ(loud[0].pending, Samples(3000, 1600));
            EXPECT_FALSE(loud[0].finished);
            EXPECT_EQ(loud[1].stream, first + 1);
            EXPECT_EQ(loud[1].pending, Join(Samples(9, 1600), Samples(3000, 1600)));
            EXPECT_NE(engine->held_stream, nullptr);
            EXPECT_EQ(fake::Engine().streams, 2);
        }
        EXPECT_EQ(engine->quiet_samples, 0);
        EXPECT_EQ(wakes, 0);
        engine->close_listen_voice();
        EXPECT_EQ(engine->held_stream, nullptr);  // released with the worker
        EXPECT_EQ(fake::Engine().streams, 1);
    }
}

// A phrase said with a pause inside: its first word before the pause, the rest after the onset
// that renews the stream. The stream held on beside the new one has heard both and reports it,
// once; it ends when its time is up, or at the next renewal.
TEST_F(ListeningTest, APhraseWithAPauseInsideIsHeardByTheStreamHeldOn) {
    static_assert(kelmor::kHeldStreamSamples % 1600 == 0);
    constexpr int kHeldBuffers = kelmor::kHeldStreamSamples / 1600;
    const std::string word1 = fake::Pcm(3000), word2 = fake::Pcm(2000), other = fake::Pcm(1000);
    const std::string pause = fake::Pcm(9);
    const auto has = [](const fake::FakeStream& s, std::int16_t v) {
        return std::find(s.pending.begin(), s.pending.end(), v / 32768.0f) != s.pending.end();
    };
    std::vector<int> heard_word1;  // the streams that heard the first word
    struct Trace {
        int stream;
        bool finished;
    };
    std::vector<Trace> trace;
    enum When { kOnWord2, kAtItsEnd, kByBoth };
    const auto phrase = [&](When when) {
        return [&, when](const fake::FakeStream& s) -> std::string {
            trace.push_back({s.id, s.input_finished});
            if (has(s, 3000)) {
                heard_word1.push_back(s.id);
            }
            if (when == kByBoth) {  // a keyword that both streams hear whole
                return has(s, 2000) ? "FRONT_LEFT" : "";
            }
            const bool whole = std::count(heard_word1.begin(), heard_word1.end(), s.id) > 0;
            if (!whole) {
                return "";
            }
            if (when == kOnWord2 && !s.input_finished && has(s, 2000)) {
                return "FRONT_LEFT";
            }
            return when == kAtItsEnd && s.input_finished ? "FRONT_LEFT" : "";
        };
    };
    const struct {
        const char* name;
        When when;
        std::vector<std::string> buffers;
        int wakes;
        int streams_after;  // live: the stream, and one held on
    } cases[] = {
        {"the rest right after the pause", kOnWord2, {word1, pause, pause, pause, word2}, 1, 1},
        {"the rest after 800 ms",
         kOnWord2,
         {word1, pause, pause, pause, pause, pause, pause, pause, pause, word2},
         1,
         1},
        {"found only at the held stream's end", kAtItsEnd,
         [&] {
             std::vector<std::string> b{word1, pause, pause, pause, word2};
             b.insert(b.end(), kHeldBuffers - 1, other);
             return b;
         }(),
         1, 1},
        {"not the phrase: the held stream ends after its time", kOnWord2,
         [&] {
             std::vector<std::string> b{word1, pause, pause, pause};
             b.insert(b.end(), kHeldBuffers, other);
             return b;
         }(),
         0, 1},
        {"another onset ends the held stream and holds the current one",
         kOnWord2,
         {pause, pause, pause, other, pause, pause, pause, word1, pause, pause, pause, word2},
         1,
         1},
        {"held on, not yet ended", kOnWord2, {word1, pause, pause, pause, other}, 0, 2},
        {"heard by both streams: one line, one wake", kByBoth, {pause, pause, pause, word2}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        heard_word1.clear();
        trace.clear();
        wakes = 0;
        detect = phrase(c.when);
        Listen();
        for (const std::string& buffer : c.buffers) {
            Feed(buffer);
        }
        EXPECT_EQ(wakes, c.wakes);
        EXPECT_EQ(Count("Keyword detected: FRONT_LEFT"), c.wakes);
        EXPECT_EQ(fake::Engine().streams, c.streams_after);
        // Every stream that heard the first word and is gone was finished, or dropped after the
        // keyword was reported.
        if (c.wakes == 0 && c.streams_after == 1) {
            ASSERT_FALSE(heard_word1.empty());
            const int old = heard_word1.front();
            EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [old](const Trace& t) {
                return t.stream == old && t.finished;
            }));
        }
        engine->close_listen_voice();
        EXPECT_EQ(fake::Engine().streams, 1);
    }
}

TEST_F(ListeningTest, ChunkAtExactlyTheThresholdIsLoud) {
    // 328/32768 squared and summed 1600 times is exact in single precision, so the chunk's RMS
    // is exactly 41/4096.
    engine->energy_threshold = 41.0f / 4096.0f;
    Listen();
    const struct {
        std::int16_t value;
        std::int32_t quiet_after;
    } cases[] = {{328, 0}, {327, 3200}, {-328, 0}, {329, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Feed(kQuiet);
        ASSERT_EQ(engine->quiet_samples, 1600);
        Feed(fake::Pcm(c.value));
        EXPECT_EQ(engine->quiet_samples, c.quiet_after);
        engine->quiet_samples = 0;  // the worker is waiting; Feed syncs with it
    }
}

TEST_F(ListeningTest, OneCallbackPerDetectionEvenWhenTheFlushReportsItAgain) {
    detect = [](const fake::FakeStream& s) {
        const bool loud =
            std::any_of(s.pending.begin(), s.pending.end(), [](float x) { return x != 0.0f; });
        return loud || s.input_finished ? "HEY" : "";
    };
    Listen();
    Feed(kLoud);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(Count("Keyword detected: HEY"), 2);  // the chunk and the flush
    EXPECT_EQ(fake::Engine().streams_created, 2);
    EXPECT_FALSE(engine->keyword_latched);
    EXPECT_EQ(log.Lines().front().level, 1);

    Feed(kLoud);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(Count("Keyword detected: HEY"), 4);
}

TEST_F(ListeningTest, KeywordFoundOnlyByTheQuietFlushIsDispatchedOnce) {
    detect = [](const fake::FakeStream& s) { return s.input_finished ? "HEY" : ""; };
    Listen();
    Feed(kQuiet, 10);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(Count("Keyword detected: HEY"), 1);
}

TEST_F(ListeningTest, NullStreamAfterFlushIsReportedOnceAndLaterBuffersGoBackUnread) {
    detect = [](const fake::FakeStream& s) { return s.input_finished ? "" : "HEY"; };
    Listen();
    fake::Engine().null_streams = true;
    Feed(kLoud);
    EXPECT_EQ(engine->stream, nullptr);
    Feed(kLoud, 3);
    EXPECT_EQ(Count("SherpaOnnxCreateKeywordStream failed after flush, detection stopped"), 1);
    EXPECT_EQ(log.Lines().back().level, 3);
    EXPECT_EQ(EngineCalls("ReadWaveFromBinaryData"), 1);
    EXPECT_EQ(wakes, 1);
}

TEST_F(ListeningTest, BufferTheEngineCannotReadIsRequeuedUnprocessed) {
    Listen();
    Feed(kQuiet);
    fake::Engine().read_wave_null = true;
    Feed(kLoud);
    EXPECT_EQ(log.Texts(), (Lines{"Failed to read from microphone"}));
    EXPECT_EQ(engine->quiet_samples, 1600);
    EXPECT_EQ(EngineCalls("OnlineStreamAcceptWaveform"), 1);
}

TEST_F(ListeningTest, NoMemoryForTheImageSkipsBuffersWithOneLinePerRun) {
    static std::atomic<bool> fail{false};
    set_wav_image_allocator_for_tests(
        [](std::size_t size) { return fail ? nullptr : std::malloc(size); });
    Listen();
    fail = true;
    Feed(kLoud, 3);
    EXPECT_EQ(log.Texts(), (Lines{"build_wav_image failed: out of memory, audio buffer skipped"}));
    EXPECT_EQ(EngineCalls("ReadWaveFromBinaryData"), 0);

    fail = false;
    Feed(kQuiet);
    EXPECT_EQ(engine->quiet_samples, 1600);
    fail = true;
    Feed(kLoud);
    EXPECT_EQ(Count("build_wav_image failed: out of memory, audio buffer skipped"), 2);
}

TEST_F(ListeningTest, EachDeviceFailureLeadsToAReopenAndListeningGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        Lines first;  // the failure's own lines
        int retry;
        int level = 3;  // of the first line
    };
    const Case cases[] = {
        {"wait",
         [] {
             fake::WithWave([](fake::WaveState& s) {
                 s.wait_result = fake::kWaitFailed;
                 s.wait_error = 6;
             });
         },
         {"WaitForSingleObject failed, ret=4294967295, error=6"},
         0},
        {"re-queue",
         [] {
             fake::WithWave([](fake::WaveState& s) { s.requeue = {0, 5}; });
             fake::Deliver(kQuiet);
         },
         {"waveInAddBuffer failed in mainLoop, index=0, error=5"},
         0},
        {"unplugged, back on the third attempt",
         [] { fake::Unplug(1167, 2); },
         {"WaitForSingleObject failed, ret=4294967295, error=1167"},
         2},
        {"hands nothing back and reports nothing",
         [] {},
         {"No audio from the capture device for 2 seconds, treating it as failed"},
         0,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listen();
        c.fail();
        const std::string success =
            "Audio device reopened successfully (retry=" + std::to_string(c.retry) + ")";
        ASSERT_TRUE(log.WaitFor(success));
        Lines expected = c.first;
        expected.push_back("Device invalid detected in mainLoop, attempting reopen...");
        expected.push_back("Attempting to reopen audio device...");
        expected.push_back("waveIn device closed");
        for (int i = 1; i <= c.retry; ++i) {
            expected.push_back("No audio input device available");
            expected.push_back("Reopen failed, retry " + std::to_string(i) +
                               "/3, waiting 500ms...");
        }
        expected.push_back("waveIn device opened successfully, devCount: 1");
        expected.push_back(success);
        EXPECT_EQ(log.Texts(), expected);
        EXPECT_EQ(log.Lines().front().level, c.level);

        // Listening goes on with the new device.
        ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
        engine->quiet_samples = 0;
        Feed(kQuiet);
        EXPECT_EQ(engine->quiet_samples, 1600);
        engine->close_listen_voice();
        fake::WithWave([](fake::WaveState& s) { s.requeue = {}; });
    }
}

// Only two seconds without any buffer count as a stalled device: gaps shorter than that, however
// long listening lasts, and time spent in a slow wake callback do not.
TEST_F(ListeningTest, GapsShorterThanTwoSecondsAndSlowCallbacksAreNoStall) {
    detect = [](const fake::FakeStream& s) {
        return !s.input_finished && !s.pending.empty() && s.pending.back() != 0.0f ? "HEY" : "";
    };
    engine->set_wake_callback([this] {
        ++wakes;
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    });
    Listen();
    for (int i = 0; i < 3; ++i) {
        Feed(kQuiet);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    Feed(kLoud);  // the callback holds the loop longer than the limit
    Feed(kQuiet);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(Count("No audio from the capture device for 2 seconds, treating it as failed"), 0);
    EXPECT_EQ(Count("Device invalid detected in mainLoop, attempting reopen..."), 0);
}

TEST_F(ListeningTest, ReopenFailingForGoodBacksOffAndAStopEndsTheBackOffAtOnce) {
    Listen();
    fake::Unplug(1167, 1000);
    ASSERT_TRUE(log.WaitFor("Device reopen failed, will retry in 2 seconds..."));
    const Lines texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "No audio input device available"), 3);
    EXPECT_EQ(Count("Failed to reopen audio device after 3 retries"), 1);
    EXPECT_EQ(log.Lines().back().level, 3);

    const auto start = std::chrono::steady_clock::now();
    engine->stop_worker();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(log.Texts().back(), "mainLoop thread stopped");
    EXPECT_EQ(Count("Attempting to reopen audio device..."), 1);
}

// Without the microphone the worker spends its time in the reopen's pauses; a stop ends the
// pause under way instead of sitting out the rest of the reopen (about 1.5 s).
TEST_F(ListeningTest, StopDuringAReopenEndsItsPauseAtOnce) {
    Listen();
    fake::Unplug(1167, 1000);
    ASSERT_TRUE(log.WaitFor("Reopen failed, retry 1/3, waiting 500ms..."));

    const auto start = std::chrono::steady_clock::now();
    engine->close_listen_voice();
    const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(stop_ms.count(), 1000);
    EXPECT_FALSE(engine->worker.joinable());
    EXPECT_EQ(Count("Reopen given up: listening stopped"), 1);
    EXPECT_EQ(Count("Reopen failed, retry 2/3, waiting 500ms..."), 0);
    EXPECT_EQ(Count("Failed to reopen audio device after 3 retries"), 0);
    EXPECT_EQ(Count("Device reopen failed, will retry in 2 seconds..."), 0);
    const Lines texts = log.Texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(Lines(texts.end() - 3, texts.end()),
              (Lines{"Reopen given up: listening stopped", "mainLoop thread stopped",
                     "Stop listening for kelmor"}));
    EXPECT_EQ(fake::Wave().open_devices, 0);
    EXPECT_EQ(fake::Wave().open_events, 0);

    // The next start pauses between its attempts as usual.
    fake::Unplug(0, 0);
    Listen();
    Feed(kQuiet);
}

TEST_F(ListeningTest, AfterAFailedReopenTheBackOffEndsInANewReopen) {
    Listen();
    fake::Unplug(1167, 4);  // three attempts of the first reopen, one of the second
    ASSERT_TRUE(log.WaitFor("Device reopen failed, will retry in 2 seconds..."));
    const auto backoff = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        log.WaitFor("Audio device reopened successfully (retry=1)", std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - backoff, std::chrono::seconds(2));
    EXPECT_EQ(Count("Device invalid detected in mainLoop, attempting reopen..."), 2);
    ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
    Feed(kQuiet);
}

TEST_F(ListeningTest, ExceptionInsideAPassEndsTheLoop) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        std::string line;
    } cases[] = {
        {"standard", [] { throw std::runtime_error("decoder broke"); },
         "mainLoop exception: decoder broke"},
        {"other", [] { throw 7; }, "mainLoop unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::Engine().on_decode = nullptr;
        Listen();
        fake::Engine().on_decode = c.thrower;  // the worker waits; Deliver hands it over
        ASSERT_TRUE(fake::Deliver(kLoud));
        ASSERT_TRUE(log.WaitFor("mainLoop thread stopped"));
        EXPECT_EQ(log.Texts(), (Lines{c.line, "mainLoop thread stopped"}));
        EXPECT_EQ(log.Lines().front().level, 3);
        EXPECT_TRUE(engine->running);
        // What the pass had made is released.
        EXPECT_EQ(fake::Engine().waves, 0);
        EXPECT_EQ(fake::Engine().results, 0);

        const auto start = std::chrono::steady_clock::now();
        engine->close_listen_voice();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(engine->wave_in, nullptr);
    }
}

}  // namespace
