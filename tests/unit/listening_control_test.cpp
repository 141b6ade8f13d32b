#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/instance.h"
#include "emulation.h"
#include "listening_fixture.h"

namespace {

// The worker's first line races with the line logged after it was started.
Lines WithoutWorkerStart(Lines texts) {
    const auto at = std::find(texts.begin(), texts.end(), "mainLoop thread started");
    if (at != texts.end()) {
        texts.erase(at);
    }
    return texts;
}

TEST_F(ListeningTest, StopWithoutListeningLogsEachTimeAndTouchesNoDevice) {
    engine->close_listen_voice();
    engine->close_listen_voice();
    EXPECT_EQ(log.Texts(), (Lines{"Stop listening for kelmor", "Stop listening for kelmor"}));
    EXPECT_EQ(log.Lines()[0].level, 1);
    EXPECT_TRUE(engine->device_invalid);
    EXPECT_TRUE(fake::WaveCalls().empty());
}

TEST_F(ListeningTest, StartWithoutInputDeviceStartsNoWorker) {
    fake::Wave().device_count = 0;
    engine->open_listen_voice();
    EXPECT_EQ(log.Texts(), (Lines{"No audio input device available",
                                  "open_listen_voice: failed to open waveIn device"}));
    EXPECT_EQ(log.Lines()[1].level, 3);
    EXPECT_FALSE(engine->running);
    EXPECT_FALSE(engine->worker.joinable());
}

TEST_F(ListeningTest, StartAndStop) {
    engine->open_listen_voice();
    ASSERT_TRUE(log.WaitFor("mainLoop thread started"));
    engine->close_listen_voice();
    EXPECT_EQ(WithoutWorkerStart(log.Texts()),
              (Lines{"waveIn device opened successfully, devCount: 1",
                     "Start listening for kelmor keywords", "mainLoop thread stopped",
                     "waveIn device closed", "Stop listening for kelmor"}));
    EXPECT_FALSE(engine->running);
    EXPECT_FALSE(engine->worker.joinable());
    EXPECT_EQ(fake::Wave().open_devices, 0);
    EXPECT_EQ(fake::Wave().open_events, 0);
}

TEST_F(ListeningTest, StopEndsTheWorkersWaitInsteadOfSittingOutItsTimeOut) {
    engine->open_listen_voice();
    ASSERT_TRUE(fake::WaitQueued(kelmor::kCaptureBufferCount));  // the worker waits for audio
    engine->close_listen_voice();
    EXPECT_EQ(fake::Wave().interrupted_waits, 1);
    EXPECT_FALSE(engine->worker.joinable());
    EXPECT_EQ(fake::Wave().open_events, 0);
}

// An interrupt stays on the event until a wait takes it, so one sent with no worker to stop
// would cut short the next wait on a device opened without a worker.
TEST_F(ListeningTest, StopInterruptsNoWaitWhenNoWorkerRuns) {
    ASSERT_TRUE(engine->open_capture_device());
    engine->stop_worker();
    EXPECT_EQ(platform::WaitForEvent(engine->capture_event, 0), platform::kWaitTimeout);
    EXPECT_EQ(fake::Wave().interrupted_waits, 0);
}

TEST_F(ListeningTest, InterruptBeforeTheWaitIsNotLost) {
    ASSERT_TRUE(engine->open_capture_device());
    platform::InterruptCaptureWaits();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::WaitForEvent(engine->capture_event, 10000), platform::kWaitTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(fake::Wave().interrupted_waits, 1);
    // Taken by that wait: the next one sits out its time-out.
    EXPECT_EQ(platform::WaitForEvent(engine->capture_event, 0), platform::kWaitTimeout);
    EXPECT_EQ(fake::Wave().interrupted_waits, 1);
}

TEST_F(ListeningTest, StartWhileListeningRestartsWithExactlyOneWorker) {
    engine->open_listen_voice();
    ASSERT_TRUE(log.WaitFor("mainLoop thread started"));
    log.Clear();
    engine->open_listen_voice();
    ASSERT_TRUE(log.WaitFor("mainLoop thread started"));
    EXPECT_EQ(WithoutWorkerStart(log.Texts()),
              (Lines{"mainLoop thread stopped", "waveIn device closed",
                     "waveIn device opened successfully, devCount: 1",
                     "Start listening for kelmor keywords"}));
    // The new worker is the one consuming audio.
    Feed(kQuiet);
    EXPECT_EQ(engine->quiet_samples, 1600);
    EXPECT_EQ(fake::Wave().open_devices, 1);
    engine->close_listen_voice();
    const Lines texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "mainLoop thread stopped"), 2);
}

TEST_F(ListeningTest, ThrowingWakeCallbackIsLoggedAndListeningGoesOn) {
    struct Case {
        const char* name;
        void (*thrower)();
        std::string line;
    } cases[] = {
        {"standard", [] { throw std::runtime_error("host failed"); },
         "kelmor callback exception: host failed"},
        {"other", [] { throw 42; }, "kelmor callback unknown exception"},
    };
    detect = [](const fake::FakeStream& s) {
        return !s.input_finished && !s.pending.empty() && s.pending[0] != 0.0f ? "HEY" : "";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wakes = 0;
        engine->set_wake_callback([this, &c] {
            ++wakes;
            c.thrower();
        });
        Listen();
        Feed(kLoud);
        Feed(kLoud);
        EXPECT_EQ(wakes, 2);
        const Lines texts = log.Texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), c.line), 2);
        EXPECT_EQ(log.Lines()[1].level, 3);
        EXPECT_TRUE(engine->worker.joinable());
        engine->close_listen_voice();
    }
}

// No thread for the worker, or no memory to start one: listening is left stopped either way.
TEST_F(ListeningTest, WorkerThatCannotStartLeavesListeningStopped) {
    struct Case {
        const char* name;
        bool block_threads;  // else the start runs out of memory
        std::string reason;  // the exception's message, when it is known
    };
    const Case cases[] = {
        {"no thread", true, ""},
        {"no memory", false, std::bad_alloc().what()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        {
            const ThreadStartBlocker blocker;
            if (c.block_threads && !blocker.active()) {
                continue;  // new threads cannot be made to fail on this platform
            }
            if (!c.block_threads) {
                set_worker_starter_for_tests(
                    [](kelmor&) -> std::thread { throw std::bad_alloc(); });
            }
            engine->open_listen_voice();
        }
        set_worker_starter_for_tests(nullptr);

        const Lines texts = log.Texts();
        ASSERT_EQ(texts.size(), 3u) << ::testing::PrintToString(texts);
        EXPECT_EQ(texts[0], "waveIn device opened successfully, devCount: 1");
        const std::string line = "open_listen_voice: failed to start worker thread: ";
        EXPECT_EQ(texts[1].rfind(line, 0), 0u) << texts[1];
        if (!c.reason.empty()) {
            EXPECT_EQ(texts[1], line + c.reason);
        }
        EXPECT_EQ(log.Lines()[1].level, 3);
        EXPECT_EQ(texts[2], "waveIn device closed");
        EXPECT_FALSE(engine->running);
        EXPECT_FALSE(engine->worker.joinable());
        EXPECT_EQ(engine->wave_in, nullptr);
        EXPECT_EQ(fake::Wave().open_devices, 0);
        EXPECT_EQ(fake::Wave().open_events, 0);

        // A later start works.
        engine->open_listen_voice();
        EXPECT_TRUE(engine->worker.joinable());
        engine->close_listen_voice();
    }
}

// A host that calls exit() inside the wake callback runs the library's unload, and so the engine
// object's teardown, on the worker thread itself; the process must still end normally.
TEST_F(ListeningTest, ExitInsideTheWakeCallbackEndsTheProcessNormally) {
    // "threadsafe" starts the test program again for the statement; a cross build's test program
    // runs under an emulator, which the system does not start by itself, so there the child is
    // the forked process (no thread runs in it before the statement starts one).
    GTEST_FLAG_SET(death_test_style, kTestEmulator.empty() ? "threadsafe" : "fast");
    detect = [](const fake::FakeStream& s) {
        return !s.input_finished && !s.pending.empty() && s.pending[0] != 0.0f ? "HEY" : "";
    };
    EXPECT_EXIT(
        {
            Library().kelmor_obj.reset(engine.release());
            std::atexit([] {  // what the library's unload hook does
                ReleaseAtUnload();
                std::fputs("engine released\n", stderr);
            });
            Library().kelmor_obj->set_wake_callback([] { std::exit(0); });
            Library().kelmor_obj->open_listen_voice();
            fake::Deliver(kLoud);
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "engine released");
}

}  // namespace
