/*
 * Routes each log message by level and destination. Messages below the atomic level are dropped.
 * The rest get the host prefix and go to the registered callback if there is one. Otherwise they
 * go to the debug output when standard output is not a console, or else to the console with a
 * timestamp, a level tag and a colour. One mutex guards the callback and its user data, shared by
 * set_callback and log. Utf8ToAnsi converts through UTF-16 and hands back its input unchanged
 * whenever a conversion step fails.
 */
#include "log/logger.h"

#include <iomanip>
#include <new>
#include <vector>

#include "log/host_lines.h"
#include "platform/console.h"
#include "platform/text.h"

namespace {

// The tag closes the bracket opened before the timestamp, so a line reads "[" + timestamp +
// "][INFO] " + text.
struct ConsoleStyle {
    const char* tag;
    std::uint16_t attribute;
};

// Indexed by level; levels outside the four known ones borrow the nearest style.
constexpr ConsoleStyle kStyles[] = {
    {"][DEBUG] ", 8},   // dark grey
    {"][INFO] ", 10},   // green
    {"][WARN] ", 14},   // yellow
    {"][ERROR] ", 12},  // red
};
// Restored after every console line, so the colour of one level never carries over into later
// output.
constexpr std::uint16_t kDefaultAttribute = 7;

// Clamps rather than rejects: a level of 7 gets the ERROR style and a level of -1 the DEBUG style.
const ConsoleStyle& StyleFor(std::int32_t level) {
    if (level < 0) {
        level = 0;
    }
    if (level > 3) {
        level = 3;
    }
    return kStyles[level];
}

// The clock counts in 100 ns units, so there are 10,000,000 per second and 10,000 per millisecond.
// For example, 123,456,789,012 gives 12,345 seconds and 12,345,678 % 1000 = 678 ms; setw(3) pads 5
// ms to "005".
std::string ConsoleTimestamp() {
    const std::int64_t now = platform::NowIn100nsSinceEpoch();
    const std::int64_t seconds = now / 10000000;
    const std::int64_t millis = (now / 10000) % 1000;
    std::ostringstream text;
    text << platform::FormatLocalTime(seconds) << '.' << std::setw(3) << std::setfill('0')
         << millis;
    return text.str();
}

}  // namespace

Logger& Logger::instance() {
    // Built in static storage and never destroyed: the sink must outlive every other static
    // object of the library, whatever order the platform tears them down in.
    alignas(Logger) static unsigned char storage[sizeof(Logger)];
    // A function-local static is initialised once even under concurrent first calls, so every
    // caller shares one Logger.
    static Logger* const sink = new (storage) Logger();
    return *sink;
}

void Logger::set_callback(LogCallback new_callback, void* new_user_data) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = new_callback;
    user_data = new_user_data;
}

void Logger::log(std::int32_t message_level, const std::string& message) {
    // Read without the mutex, so filtering costs no lock; a level change made concurrently may
    // apply a message late.
    if (message_level < level.load(std::memory_order_relaxed)) {
        return;
    }
    // Every route gets the prefix, so hosts can strip it with host_lines::Message whether the line
    // reaches them by callback or by output.
    const std::string line = host_lines::kLinePrefix + message;
    {
        // The callback runs under the mutex, so it must not call set_callback on this Logger, or
        // it would wait on its own lock.
        std::unique_lock<std::mutex> lock(mutex);
        if (callback != nullptr) {
            callback(message_level, line.c_str(), user_data);
            return;
        }
    }
    // Both a missing and a redirected standard output take this path, uncoloured and untimed.
    if (platform::StandardOutputKind() != platform::StdOutput::Console) {
        platform::WriteDebugOutput(line + "\n");
        return;
    }
    const ConsoleStyle& style = StyleFor(message_level);
    const std::string timestamp = ConsoleTimestamp();
    platform::SetConsoleAttribute(style.attribute);
    // Only the console text is converted; the callback and the debug output receive the UTF-8 line
    // unchanged.
    platform::WriteConsoleLine("[" + timestamp + style.tag + Utf8ToAnsi(line));
    platform::SetConsoleAttribute(kDefaultAttribute);
}

std::string Utf8ToAnsi(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    // A sizing call with no buffer; a result of 0 means the text did not convert, and the original
    // bytes are kept.
    const int wide_size = platform::Utf8ToUtf16(text.c_str(), nullptr, 0);
    if (wide_size == 0) {
        return text;
    }
    std::vector<char16_t> wide(static_cast<size_t>(wide_size));
    platform::Utf8ToUtf16(text.c_str(), wide.data(), wide_size);
    const int narrow_size = platform::Utf16ToNarrow(wide.data(), nullptr, 0);
    if (narrow_size == 0) {
        return text;
    }
    std::string narrow(static_cast<size_t>(narrow_size), '\0');
    platform::Utf16ToNarrow(wide.data(), narrow.data(), narrow_size);
    // Drops a trailing null that the sized conversion may leave, so the result holds only the
    // text.
    if (!narrow.empty() && narrow.back() == '\0') {
        narrow.pop_back();
    }
    return narrow;
}
