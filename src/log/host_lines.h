// The lines the library logs that hosts read back: a detection's keyword, and how a start of
// listening went. The library logs them with these texts; kelmor_c and kelmor-listen, which learn
// the outcome of a start only from the library's lines, recognise them here, so the two sides
// cannot drift apart.
#pragma once

#include <cstring>

namespace host_lines {

constexpr const char* kLinePrefix = "[kelmor.dll] ";     // before every line the library logs
constexpr const char* kDetected = "Keyword detected: ";  // followed by the keyword
constexpr const char* kStarted = "Start listening for kelmor keywords";
constexpr const char* kNotInitialised = "OpenListenVoice failed: kelmor not initialized";
constexpr const char* kNoDevice = "open_listen_voice: failed to open waveIn device";

// A line as a host receives it, without the library's prefix if it has one.
inline const char* Message(const char* line) {
    const std::size_t prefix = std::strlen(kLinePrefix);
    return std::strncmp(line, kLinePrefix, prefix) == 0 ? line + prefix : line;
}

// What a line tells of a start of listening; None for any other line.
enum class Start { None, Started, NotInitialised, NoDevice };

inline Start StartOf(const char* line) {
    const char* message = Message(line);
    if (std::strcmp(message, kStarted) == 0) {
        return Start::Started;
    }
    if (std::strcmp(message, kNotInitialised) == 0) {
        return Start::NotInitialised;
    }
    if (std::strcmp(message, kNoDevice) == 0) {
        return Start::NoDevice;
    }
    return Start::None;
}

}  // namespace host_lines
