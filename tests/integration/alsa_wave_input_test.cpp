// The Linux wave input on real ALSA, driven through the platform seam the way the listening loop
// drives it. ALSA's `default` PCM is redirected by a private .asoundrc: the `file` plugin gives
// exact bytes at once, a private PulseAudio pipe source gives exact bytes at real time.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture_format.h"
#include "audio_env.h"
#include "platform/wave_input.h"
#include "wave_input_stats.h"

namespace {

using namespace std::chrono_literals;
using audio_env::Feeder;
using audio_env::PulseServer;
using audio_env::TempDir;

constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr std::uint32_t kBufferBytes = 3200;

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// Four buffers queued on the default device, taken back in queue order.
class Capture {
  public:
    ~Capture() { Close(); }

    std::uint32_t Open() {
        event_ = platform::CreateCaptureEvent();
        if (event_ == nullptr) {
            return ENOMEM;
        }
        const std::uint32_t opened = platform::WaveInOpen(&device_, CaptureFormat(), event_);
        if (opened != 0) {
            return opened;
        }
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            headers_[i].lpData = buffers_[i].data();
            headers_[i].dwBufferLength = kBufferBytes;
            if (const auto r = platform::WaveInPrepareHeader(device_, &headers_[i])) {
                return r;
            }
            if (const auto r = platform::WaveInAddBuffer(device_, &headers_[i])) {
                return r;
            }
        }
        return platform::WaveInStart(device_);
    }

    // Takes handed-back buffers until `bytes` bytes came or the wait fails (wait_result then
    // holds its answer, wait_error the last error). `requeue` false leaves them with the test.
    std::string Read(std::size_t bytes, std::chrono::milliseconds timeout = 10s,
                     bool requeue = true) {
        std::string data;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (data.size() < bytes && std::chrono::steady_clock::now() < deadline) {
            const std::uint32_t wait = platform::WaitForEvent(event_, 100);
            if (wait == platform::kWaitTimeout) {
                continue;
            }
            if (wait != platform::kWaitObject0) {
                wait_result = wait;
                wait_error = platform::LastError();
                break;
            }
            // Handed back in queue order: the next one in turn.
            while (data.size() < bytes && Done(next_)) {
                platform::WaveHeader& header = headers_[next_];
                data.append(header.lpData, header.dwBytesRecorded);
                ++handed_back;
                if (requeue) {
                    header.dwBytesRecorded = 0;
                    EXPECT_EQ(platform::WaveInAddBuffer(device_, &header), 0u);
                }
                next_ = (next_ + 1) % headers_.size();
            }
        }
        return data;
    }

    // Takes the four buffers and keeps them for `hold` before queueing them again, as a listening
    // loop stuck in a slow pass does; answers what they held.
    std::string HoldAllFor(std::chrono::milliseconds hold) {
        std::string data = Read(headers_.size() * kBufferBytes, 5s, false);
        EXPECT_EQ(handed_back, static_cast<int>(headers_.size()));
        std::this_thread::sleep_for(hold);
        for (auto& header : headers_) {
            header.dwBytesRecorded = 0;
            EXPECT_EQ(platform::WaveInAddBuffer(device_, &header), 0u);
        }
        return data;
    }

    void Close() {
        if (device_ != nullptr) {
            platform::WaveInReset(device_);
            for (auto& header : headers_) {
                platform::WaveInUnprepareHeader(device_, &header);
            }
            platform::WaveInClose(device_);
            device_ = nullptr;
        }
        if (event_ != nullptr) {
            platform::CloseEvent(event_);
            event_ = nullptr;
        }
    }

    bool Done(std::size_t i) const {
        return (headers_[i].dwFlags.load() & platform::kWaveHeaderDone) != 0;
    }

    platform::WaveInHandle device_ = nullptr;
    platform::EventHandle event_ = nullptr;
    std::array<platform::WaveHeader, 4> headers_{};
    std::array<std::array<char, kBufferBytes>, 4> buffers_{};
    std::size_t next_ = 0;
    std::uint32_t wait_result = 0;
    std::uint32_t wait_error = 0;
    int handed_back = 0;
};

// The capture event alone: a stop's interrupt ends the wait it meets, or the next one.
class CaptureEventTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(event, nullptr); }
    void TearDown() override { platform::CloseEvent(event); }

    // Waits with a time-out far longer than an interrupted wait takes; answers the result and how
    // long it took.
    std::pair<std::uint32_t, std::chrono::steady_clock::duration> LongWait() {
        const auto start = std::chrono::steady_clock::now();
        const std::uint32_t result = platform::WaitForEvent(event, 10000);
        return {result, std::chrono::steady_clock::now() - start};
    }

    platform::EventHandle event = platform::CreateCaptureEvent();
};

TEST_F(CaptureEventTest, InterruptEndsAWaitUnderWay) {
    std::pair<std::uint32_t, std::chrono::steady_clock::duration> waited;
    std::thread waiter([&] { waited = LongWait(); });
    std::this_thread::sleep_for(200ms);  // the waiter is blocked by now, or about to wait
    platform::InterruptCaptureWaits();
    waiter.join();
    EXPECT_EQ(waited.first, platform::kWaitTimeout);
    EXPECT_LT(waited.second, 5s);
}

TEST_F(CaptureEventTest, InterruptBeforeTheWaitIsTakenByTheNextWait) {
    platform::InterruptCaptureWaits();
    const auto waited = LongWait();
    EXPECT_EQ(waited.first, platform::kWaitTimeout);
    EXPECT_LT(waited.second, 5s);
    // Taken: the next wait sits out its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForEvent(event, 150), platform::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

TEST_F(CaptureEventTest, InterruptReachesEveryLiveEventButNoLaterOne) {
    platform::EventHandle other = platform::CreateCaptureEvent();
    ASSERT_NE(other, nullptr);
    platform::InterruptCaptureWaits();
    EXPECT_LT(LongWait().second, 5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForEvent(other, 10000), platform::kWaitTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    platform::CloseEvent(other);

    platform::EventHandle later = platform::CreateCaptureEvent();
    ASSERT_NE(later, nullptr);
    const auto later_start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForEvent(later, 150), platform::kWaitTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - later_start, 140ms);
    platform::CloseEvent(later);
}

class AlsaWaveInputTest : public ::testing::Test {
  protected:
    // Each test redirects ALSA anew; ALSA keeps its configuration until told to drop it.
    void UseConfig(const std::string& config) {
        audio_env::UseAlsaConfig(home.path(), config);
        snd_config_update_free_global();
    }

    void UseFile(const std::string& bytes) {
        const std::string file = home.path() + "/capture.raw";
        audio_env::WriteFile(file, bytes);
        UseConfig(audio_env::FileCaptureConfig(file));
    }

    TempDir home;
};

TEST_F(AlsaWaveInputTest, ReadsTheCapturedBytesExactlyAndInQueueOrder) {
    // Past its end the file plugin repeats the last period it read, so the file ends in a second
    // of silence; the noise is not a whole number of buffers.
    const std::string noise = audio_env::NoiseBytes(80000 + 1000, 7);
    const std::string audio = noise + std::string(32000, '\0');
    UseFile(audio);
    EXPECT_EQ(platform::WaveInGetNumDevs(), 1u);

    Capture capture;
    ASSERT_EQ(capture.Open(), 0u);
    const std::string data = capture.Read(audio.size() + 2200);
    ASSERT_EQ(data.size(), audio.size() + 2200);
    EXPECT_EQ(FirstDifference(data, noise), noise.size()) << "captured bytes differ";
    const std::string tail = data.substr(noise.size());
    EXPECT_EQ(tail.find_first_not_of('\0'), std::string::npos) << "not silence after the noise";
}

TEST_F(AlsaWaveInputTest, NoCaptureDeviceCountsZeroAndDoesNotOpen) {
    UseConfig("pcm.!default { type hw; card 29 }\n");
    EXPECT_EQ(platform::WaveInGetNumDevs(), 0u);
    Capture capture;
    EXPECT_NE(capture.Open(), 0u);
    EXPECT_EQ(capture.device_, nullptr);
}

TEST_F(AlsaWaveInputTest, FormatsTheDeviceCannotTakeAreRefused) {
    UseFile(std::string(3200, '\0'));
    platform::EventHandle event = platform::CreateCaptureEvent();
    ASSERT_NE(event, nullptr);
    platform::WaveFormat format = CaptureFormat();
    format.wBitsPerSample = 24;
    platform::WaveInHandle device = nullptr;
    EXPECT_EQ(platform::WaveInOpen(&device, format, event), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(device, nullptr);
    platform::CloseEvent(event);
}

// PulseAudio gives real-time capture, a device that blocks, and a device that can vanish.
class PulseWaveInputTest : public AlsaWaveInputTest {
  protected:
    void SetUp() override {
        if (!audio_env::Installed("pulseaudio")) {
            GTEST_SKIP() << "pulseaudio is not installed (scripts/setup.sh installs it)";
        }
        server = std::make_unique<PulseServer>(home.path());
        ASSERT_TRUE(server->Start()) << server->error();
        UseConfig(audio_env::PulseConfig(server->socket()));
    }

    std::unique_ptr<PulseServer> server;
};

TEST_F(PulseWaveInputTest, RealTimeCaptureKeepsEveryByteInOrder) {
    const std::string audio = audio_env::NoiseBytes(32000, 11);  // 1 s
    Capture capture;
    ASSERT_EQ(capture.Open(), 0u);
    Feeder feeder(server->fifo(), audio);
    // The stream may start with a little silence before the feeder's first bytes.
    const std::string data = capture.Read(32000 + 16000);
    feeder.Stop();
    const std::size_t at = data.find(audio.substr(0, 64));
    ASSERT_NE(at, std::string::npos) << "the fed audio never arrived";
    ASSERT_GE(data.size() - at, audio.size());
    EXPECT_EQ(FirstDifference(data.substr(at, audio.size()), audio), audio.size());
    EXPECT_EQ(capture.wait_result, 0u);
}

TEST_F(PulseWaveInputTest, ResetHandsBackEveryQueuedBufferAndDoesNotWaitForAudio) {
    Capture capture;  // nothing is fed: the capture thread waits for data
    ASSERT_EQ(capture.Open(), 0u);
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaveInReset(capture.device_), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(capture.Done(i)) << i;
        EXPECT_EQ(capture.headers_[i].dwBytesRecorded, 0u) << i;
    }
    EXPECT_EQ(platform::WaitForEvent(capture.event_, 0), platform::kWaitObject0);
}

TEST_F(PulseWaveInputTest, VanishedServerFailsTheWaitAndTheDeviceComesBack) {
    Capture capture;
    ASSERT_EQ(capture.Open(), 0u);
    {
        Feeder feeder(server->fifo(), audio_env::NoiseBytes(6400, 3));
        ASSERT_FALSE(capture.Read(6400).empty());
    }
    server->Stop();
    capture.Read(1u << 30, 5s);
    EXPECT_EQ(capture.wait_result, kWaitFailed);
    EXPECT_NE(capture.wait_error, 0u);
    capture.Close();
    EXPECT_EQ(platform::WaveInGetNumDevs(), 0u);

    ASSERT_TRUE(server->Start()) << server->error();
    EXPECT_EQ(platform::WaveInGetNumDevs(), 1u);
    Capture again;
    EXPECT_EQ(again.Open(), 0u);
}

// PulseAudio's record stream keeps what a slow reader has not taken (no overrun reaches ALSA's
// pulse plugin), so a reader that stalls for two seconds still gets every byte, only later.
TEST_F(PulseWaveInputTest, StalledReaderStillGetsEveryByte) {
    const std::string audio = audio_env::NoiseBytes(32000 * 3, 5);
    Capture capture;
    ASSERT_EQ(capture.Open(), 0u);
    Feeder feeder(server->fifo(), audio);
    std::string data = capture.HoldAllFor(2s);
    data += capture.Read(audio.size() + 16000, 10s);
    EXPECT_EQ(capture.wait_result, 0u);
    const std::size_t at = data.find(audio.substr(0, 64));
    ASSERT_NE(at, std::string::npos) << "the fed audio never arrived";
    ASSERT_GE(data.size() - at, audio.size());
    EXPECT_EQ(FirstDifference(data.substr(at, audio.size()), audio), audio.size());
}

}  // namespace

namespace {

// A capture device paced by the clock that overruns like sound hardware (paced_pcm.cpp). Each
// sample is its frame's index modulo 32768.
class PacedWaveInputTest : public AlsaWaveInputTest {
  protected:
    void SetUp() override {
        UseConfig(std::string("pcm_type.kelmor_paced { lib \"") + KELMOR_PACED_PCM +
                  "\" }\npcm.!default { type kelmor_paced }\n");
    }

    // Where the ramp in `data` jumps: the frames lost at each jump.
    static std::vector<int> Jumps(const std::string& data) {
        std::vector<int> jumps;
        for (std::size_t i = 2; i + 1 < data.size(); i += 2) {
            const int previous = static_cast<unsigned char>(data[i - 2]) |
                                 static_cast<unsigned char>(data[i - 1]) << 8;
            const int sample =
                static_cast<unsigned char>(data[i]) | static_cast<unsigned char>(data[i + 1]) << 8;
            const int step = (sample - previous + 0x8000) % 0x8000;
            if (step != 1) {
                jumps.push_back(step - 1);
            }
        }
        return jumps;
    }
};

// A listening loop that holds every buffer for longer than ALSA's 500 ms of slack (a slow wake
// callback) makes the device overrun. Capture goes on in place, as on Windows: no failed wait,
// no reopen; the lost audio is counted. (A machine so busy that the capture thread itself falls
// half a second behind overruns once more; each gap is still one counted overrun.)
TEST_F(PacedWaveInputTest, OverrunLosesAudioButCaptureGoesOn) {
    Capture capture;
    ASSERT_EQ(capture.Open(), 0u);
    const auto overruns_before = platform::WaveInOverrunCount();
    const auto lost_before = platform::WaveInLostFrames();
    std::string data = capture.HoldAllFor(1500ms);
    data += capture.Read(8 * kBufferBytes, 10s);
    EXPECT_EQ(capture.wait_result, 0u) << "error " << capture.wait_error;
    ASSERT_EQ(data.size(), 12 * kBufferBytes);

    // The gaps in the ramp are the overruns, and they lost what was counted: everything from the
    // last frame read to the restart, over a second for the held buffers.
    const auto overruns = platform::WaveInOverrunCount() - overruns_before;
    const auto lost = static_cast<long>(platform::WaveInLostFrames() - lost_before);
    const std::vector<int> jumps = Jumps(data);
    EXPECT_GE(overruns, 1u);
    ASSERT_EQ(jumps.size(), overruns) << ::testing::PrintToString(jumps);
    long lost_in_ramp = 0;
    for (const int jump : jumps) {
        lost_in_ramp += jump;
    }
    EXPECT_GT(*std::max_element(jumps.begin(), jumps.end()), 16000);
    EXPECT_NEAR(lost_in_ramp, lost, 1600.0 * jumps.size());
}

}  // namespace
