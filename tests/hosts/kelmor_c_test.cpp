// The plain C interface over the exports, against the fake engine and device: which name reaches
// the wake handler, which lines reach the log handler, what kelmor_start answers.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/instance.h"
#include "kelmor_c.h"
#include "test_support.h"

namespace {

// Collects what the two C callbacks report; the mutex guards both vectors because the callbacks
// can arrive from the listening loop while the test reads them from its own thread.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<LoggedLine> lines;

    // Returns a copy taken under the lock, so the caller can inspect it while further callbacks
    // keep appending.
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
    std::vector<LoggedLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        names.clear();
        lines.clear();
    }
};

// `user_data` is the Heard given at registration; the keyword is copied into a std::string, so
// nothing keeps the library's pointer after the call returns.
extern "C" void OnWake(const char* keyword, void* user_data) {
    auto* heard = static_cast<Heard*>(user_data);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->names.push_back(keyword);
}

extern "C" void OnLog(int level, const char* line, void* user_data) {
    auto* heard = static_cast<Heard*>(user_data);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->lines.push_back({level, line});
}

// Needs an exact match of the whole text, so a line with a different prefix or extra trailing text
// does not count.
bool HasLine(const std::vector<LoggedLine>& lines, const std::string& text) {
    for (const LoggedLine& line : lines) {
        if (line.text == text) {
            return true;
        }
    }
    return false;
}

// The buffer Say delivers; the detect hook below reports a keyword only when the first pending
// sample is nonzero.
const std::string kLoud = fake::Pcm(3000);

class KelmorCTest : public KelmorTest {
  protected:
    // ProcessAttach runs with the model folder and fake module name already in place; `kelmor_obj`
    // must exist afterwards, or every later call would test the uninitialised path instead.
    void SetUp() override {
        KelmorTest::SetUp();
        model = std::make_unique<ModelFolder>();
        model->WriteContainer("a 1\nb 2\n", "a b @AB\n");
        fake::Module().file_name = u"C:\\app\\kelmor.dll";
        ProcessAttach(reinterpret_cast<platform::ModuleHandle>(this));
        ASSERT_TRUE(Library().kelmor_obj);
        fake::Wave().device_count = 1;
        // Each loud buffer is one detection of the keyword named in `name`.
        fake::Engine().detect = [this](const fake::FakeStream& s) {
            return !s.input_finished && !s.pending.empty() && s.pending[0] != 0.0f ? name
                                                                                   : std::string();
        };
        kelmor_set_log_handler(OnLog, &heard);
        kelmor_set_wake_handler(OnWake, &heard);
    }

    // Handlers are cleared after kelmor_uninit, so lines logged during uninit still reach `heard`,
    // and no later call can reach this fixture's Heard once it is destroyed.
    void TearDown() override {
        kelmor_uninit();
        kelmor_set_log_handler(nullptr, nullptr);
        kelmor_set_wake_handler(nullptr, nullptr);
        KelmorTest::TearDown();
        model.reset();
    }

    // Hands one loud buffer to the listening loop, which detects `keyword` in it.
    void Say(const std::string& keyword) {
        // Waiting for kCaptureBufferCount queued buffers after the delivery keeps the next Say
        // from overwriting `name` before the loop has taken this buffer.
        name = keyword;
        ASSERT_TRUE(fake::Deliver(kLoud));
        ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
    }

    std::unique_ptr<ModelFolder> model;
    Heard heard;
    std::string name;  // written before a Deliver, read by the worker after it
};

// Level 4 is above KELMOR_LOG_ERROR, so in that pass every forwarded line must have a level of at
// least 4, while the wake names must still arrive.
TEST_F(KelmorCTest, WakeHandlerGetsEachDetectionsNameAndTheHostsLevelFiltersTheLines) {
    const int levels[] = {KELMOR_LOG_DEBUG, KELMOR_LOG_INFO, KELMOR_LOG_WARN, KELMOR_LOG_ERROR, 4};
    for (const int level : levels) {
        SCOPED_TRACE(level);
        heard.Clear();
        kelmor_set_log_level(level);
        ASSERT_EQ(kelmor_start(), KELMOR_STARTED);
        // The loop must have queued all its capture buffers before the first Say delivers into
        // one.
        ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));
        Say("HEY_ONE");
        Say("hey two pieces");
        Say("HEY_ONE");
        kelmor_stop();
        EXPECT_EQ(heard.Names(),
                  (std::vector<std::string>{"HEY_ONE", "hey two pieces", "HEY_ONE"}));
        const std::vector<LoggedLine> lines = heard.Lines();
        for (const LoggedLine& line : lines) {
            EXPECT_GE(line.level, level) << line.text;
        }
        // Forwarded as the library wrote them.
        EXPECT_EQ(HasLine(lines, "[kelmor.dll] Keyword detected: hey two pieces"),
                  level <= KELMOR_LOG_INFO);
        EXPECT_EQ(HasLine(lines, "[kelmor.dll] Log level set to 0"), level <= KELMOR_LOG_DEBUG);
    }
}

// The failed start must leave no worker thread; a second start while already listening still
// answers KELMOR_STARTED, and after kelmor_uninit the refusal is logged at error level.
TEST_F(KelmorCTest, StartAnswersWhatHappenedAndNothingListensAfterAFailure) {
    kelmor_set_log_level(KELMOR_LOG_ERROR);
    fake::Wave().device_count = 0;
    EXPECT_EQ(kelmor_start(), KELMOR_NO_DEVICE);
    EXPECT_TRUE(
        HasLine(heard.Lines(), "[kelmor.dll] open_listen_voice: failed to open waveIn device"));
    EXPECT_FALSE(Library().kelmor_obj->worker.joinable());

    fake::Wave().device_count = 1;
    EXPECT_EQ(kelmor_start(), KELMOR_STARTED);
    EXPECT_EQ(kelmor_start(), KELMOR_STARTED);  // a restart
    kelmor_uninit();
    EXPECT_EQ(kelmor_start(), KELMOR_NOT_INITIALISED);
    EXPECT_TRUE(
        HasLine(heard.Lines(), "[kelmor.dll] OpenListenVoice failed: kelmor not initialized"));
}

// A replaced or cleared wake handler gets nothing further, so SECOND reaches only `other` and
// THIRD reaches neither.
TEST_F(KelmorCTest, ReplacedHandlersAreNotCalledAgainAndWithoutOneLinesGoToStandardError) {
    Heard other;
    kelmor_set_log_level(KELMOR_LOG_WARN);
    ASSERT_EQ(kelmor_start(), KELMOR_STARTED);
    Say("FIRST");
    kelmor_set_wake_handler(OnWake, &other);
    Say("SECOND");
    kelmor_set_wake_handler(nullptr, nullptr);
    Say("THIRD");
    kelmor_stop();
    EXPECT_EQ(heard.Names(), std::vector<std::string>{"FIRST"});
    EXPECT_EQ(other.Names(), std::vector<std::string>{"SECOND"});

    kelmor_set_log_handler(nullptr, nullptr);
    kelmor_uninit();
    // With no log handler, the refused start's error line goes to standard error with a newline
    // added; the stop's line is below KELMOR_LOG_WARN and does not appear.
    testing::internal::CaptureStderr();
    kelmor_start();
    kelmor_stop();  // its line is below the level
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[kelmor.dll] OpenListenVoice failed: kelmor not initialized\n");
}

TEST(KelmorCVersionTest, IsTheProjectsVersion) {
    EXPECT_STREQ(kelmor_version(), KELMOR_VERSION);
}

}  // namespace
