// A stop request that ends the listening worker's pauses (between reopen attempts and in the
// back-off after a failed reopen) at once, where a plain sleep would make the stop wait them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class StopSignal {
  public:
    // Sleeps for `duration` unless the signal is raised before or meanwhile. True when the whole
    // pause passed, false when a stop ended it.
    template <typename Rep, typename Period>
    bool pause(std::chrono::duration<Rep, Period> duration) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !changed_.wait_for(lock, duration, [this] { return raised_; });
    }

    // Ends every pause under way and each one begun until lower().
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }

    void lower() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};
