// A host of the parent project: links the library, which initialises itself when it is loaded,
// and prints what it logs when asked to listen. There is no model beside the library here, so
// listening is refused with a log line.
#include <cstdio>
#include <string>

#include "kelmor.h"

namespace {

void OnLog(std::int32_t, const char* line, void* user_data) {
    *static_cast<std::string*>(user_data) += std::string(line) + "\n";
}

}  // namespace

int main() {
    std::string lines;
    SetKelmorLogCallback(OnLog, &lines);
    SetKelmorLogLevel(static_cast<std::int32_t>(LogLevel::Debug));
    OpenListenVoice();
    CloseListenVoice();
    UninitKelmor();
    SetKelmorLogCallback(nullptr, nullptr);
    std::fputs(lines.c_str(), stdout);
    return 0;
}
