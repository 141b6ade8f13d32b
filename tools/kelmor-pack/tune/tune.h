// kelmor-pack tune: keyword lines for plain phrases, tuned on synthesized voices and background
// (and the user's recordings, when given): the spellings that pay, and each keyword's boost and
// threshold for a false-alarm target.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tune {

struct Request {
    std::string model_dir;
    std::string phrases;  // the phrases file's text
    std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
    std::string texts = "/usr/share/common-licenses";  // what the background voices read
    double target_per_hour = 0.1;                      // false alarms, all keywords together
    std::vector<std::pair<std::string, std::string>> examples;  // NAME (without @), folder
    std::vector<std::string> backgrounds;                       // folders of recordings
    double background_minutes = 20;                             // synthesized background
    int voices = 0;                                             // tuning voices to use (0: all)
    int jobs = 2;
};

struct Result {
    std::string keywords;  // keyword lines, ready to pack
    std::string report;    // Markdown
};

// Progress lines go to stderr. False, with the reason, when the inputs cannot be used.
bool Tune(const Request& request, Result* result, std::string* reason);

// The voices the tuner speaks with: espeak-ng voices and variants that the synthetic accuracy
// evaluation does not use.
const std::vector<std::string>& TuningVoices();

}  // namespace tune
