// The parts of the console operations that are the same on every system: the clock and the line
// written to standard output.
#include <chrono>
#include <iostream>

#include "platform/console.h"

namespace platform {

void WriteConsoleLine(const std::string& text) {
    std::cout << text << std::endl;
}

std::int64_t NowIn100nsSinceEpoch() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

}  // namespace platform
