// Windows: the console when standard output is one, else the debugger output.
#include "platform/console.h"

#include <ctime>
#include <iostream>

#include "windows_headers.h"

namespace platform {

// Missing when there is no standard output handle at all; GetConsoleMode succeeds only on a
// console, so output redirected to a file or pipe answers NotConsole.
StdOutput StandardOutputKind() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return StdOutput::Missing;
    }
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) ? StdOutput::Console : StdOutput::NotConsole;
}

void WriteDebugOutput(const std::string& text) {
    OutputDebugStringA(text.c_str());
}

// Flushes first so text already buffered by std::cout is written in the old attribute before the
// new one takes effect.
void SetConsoleAttribute(std::uint16_t attribute) {
    std::cout.flush();
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), attribute);
}

// Formats seconds since the epoch as 24-hour local clock time, e.g. "14:05:09"; eight characters
// and the terminator fit the 16-byte buffer.
std::string FormatLocalTime(std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_s(&local, &when);
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace platform
