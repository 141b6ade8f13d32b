// A C++ host linked against the library: prints "WAKE <count>" for each keyword heard.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kelmor.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::atomic<int> wakes{0};
    SetKelmorLogLevel(static_cast<std::int32_t>(LogLevel::Warn));
    RegOnKelmor([&wakes] {
        std::printf("WAKE %d\n", ++wakes);
        std::fflush(stdout);
    });
    OpenListenVoice();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    CloseListenVoice();
    UninitKelmor();
    return 0;
}
