/*
 * Reads and writes the front end's settings text and runs the noise suppressor over captured
 * buffers. ParseAudioSettings checks each name = value line with ParseNoiseSuppression and
 * ParseInteger, and FormatAudioSettings writes the same names back. NoiseFrontEnd configures a
 * speexdsp preprocessor once. Then, for each buffer, it records the buffer's RMS in a 30-entry
 * ring whose minimum is the noise floor, suppresses a copy frame by frame, and hands on the copy
 * or the original by mode and floor. restart() clears only the ring, not the suppressor's own
 * noise estimate.
 */
#include "audio/noise_front_end.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "common/little_endian.h"

namespace {

constexpr int kSampleRate = 16000;

// Strips only spaces, tabs and carriage returns from both ends; an all-blank line becomes empty,
// which the parser then skips.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A whole decimal integer in [low, high].
bool ParseInteger(const std::string& text, int low, int high, int* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // strtol stops at the first character that is not part of the number, so *end != '\0' rejects
    // trailing text such as "12dB". errno catches values beyond long's range before the range
    // check sees them.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = static_cast<int>(parsed);
    return true;
}

}  // namespace

const char* NoiseSuppressionName(AudioSettings::NoiseSuppression mode) {
    // Off and any value outside the three enumerators fall through to "off".
    switch (mode) {
        case AudioSettings::NoiseSuppression::Adaptive:
            return "adaptive";
        case AudioSettings::NoiseSuppression::Always:
            return "always";
        case AudioSettings::NoiseSuppression::Off:
            break;
    }
    return "off";
}

bool ParseNoiseSuppression(const std::string& name, AudioSettings::NoiseSuppression* mode) {
    using Mode = AudioSettings::NoiseSuppression;
    // Matching goes through NoiseSuppressionName, so the words accepted are exactly the ones
    // written, case included.
    for (Mode candidate : {Mode::Off, Mode::Adaptive, Mode::Always}) {
        if (name == NoiseSuppressionName(candidate)) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

std::string FormatAudioSettings(const AudioSettings& settings) {
    std::ostringstream text;
    text << "# The keyword spotter's audio front end, read by the library when it loads.\n"
            "# noise_suppression: off, adaptive (only while the quietest of the last 3 s is above\n"
            "# engage_above_dbfs) or always.\n"
         << "noise_suppression = " << NoiseSuppressionName(settings.noise_suppression) << "\n"
         << "suppression_db = " << settings.suppression_db << "\n"
         << "engage_above_dbfs = " << settings.engage_above_dbfs << "\n";
    return text.str();
}

bool ParseAudioSettings(const std::string& text, AudioSettings* settings, std::string* reason) {
    // Works on a copy, so a failure at any line leaves *settings as it was; a name given twice
    // keeps its last value.
    AudioSettings parsed = *settings;
    std::istringstream lines(text);
    std::string line;
    // The count includes blank and comment lines, so a reported number points at the line as it
    // stands in the file.
    for (int number = 1; std::getline(lines, line); ++number) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            *reason = where + "expected name = value";
            return false;
        }
        const std::string name = Trim(line.substr(0, equals));
        // Everything after the first '=' is the value, so "a = b = c" gives the value "b = c",
        // which then fails as a bad value.
        const std::string value = Trim(line.substr(equals + 1));
        bool known = true;
        bool valid = true;
        if (name == "noise_suppression") {
            valid = ParseNoiseSuppression(value, &parsed.noise_suppression);
        } else if (name == "suppression_db") {
            valid = ParseInteger(value, -60, -1, &parsed.suppression_db);
        } else if (name == "engage_above_dbfs") {
            valid = ParseInteger(value, -90, 0, &parsed.engage_above_dbfs);
        } else {
            known = false;
        }
        if (!known) {
            *reason = where + "unknown setting \"" + name + "\"";
            return false;
        }
        if (!valid) {
            *reason = where + "bad value \"" + value + "\" for " + name;
            return false;
        }
    }
    *settings = parsed;
    return true;
}

NoiseFrontEnd::NoiseFrontEnd(const AudioSettings& settings)
    : mode_(settings.noise_suppression),
      engage_rms_(32768.0 * std::pow(10.0, settings.engage_above_dbfs / 20.0)) {
    state_ = speex_preprocess_state_init(kFrameSamples, kSampleRate);
    // The object stays usable without a state: ok() answers false and process() passes every
    // buffer through.
    if (state_ == nullptr) {
        return;
    }
    int on = 1;
    int off = 0;
    int suppress = settings.suppression_db;
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

NoiseFrontEnd::~NoiseFrontEnd() {
    if (state_ != nullptr) {
        speex_preprocess_state_destroy(state_);
    }
}

void NoiseFrontEnd::restart() {
    level_count_ = 0;
    level_next_ = 0;
    engaged_ = false;
}

const char* NoiseFrontEnd::process(const char* pcm, std::uint32_t n) {
    // A buffer larger than out_, or shorter than one sample, is handed on untouched and counts as
    // not engaged.
    if (state_ == nullptr || n > static_cast<std::uint32_t>(kMaxBufferBytes) || n < 2) {
        engaged_ = false;
        return pcm;
    }
    const std::uint32_t samples = n / 2;

    // The buffer's level joins the last 3 s; their quietest is the noise floor.
    double sum = 0.0;
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double v = static_cast<std::int16_t>(ReadLe16(pcm + 2 * i));
        sum += v * v;
    }
    levels_[static_cast<std::size_t>(level_next_)] = std::sqrt(sum / samples);
    level_next_ = (level_next_ + 1) % kFloorBuffers;
    level_count_ = std::min(level_count_ + 1, kFloorBuffers);
    // The minimum covers only the filled entries, so right after restart() the first buffer's
    // floor is its own level, and a loud first buffer can engage adaptive mode at once.
    const double floor = *std::min_element(levels_.begin(), levels_.begin() + level_count_);

    // The suppressor hears every buffer, so that its noise estimate is current when it engages.
    std::copy(pcm, pcm + n, out_.begin());
    // Example: 3200 bytes are 1600 samples, ten frames; 3000 bytes are 1500 samples, of which 1440
    // are suppressed and the last 60 stay as copied, as does an odd last byte.
    const std::uint32_t whole = samples / kFrameSamples * kFrameSamples;
    for (std::uint32_t start = 0; start < whole; start += kFrameSamples) {
        char* bytes = out_.data() + 2 * start;
        for (int i = 0; i < kFrameSamples; ++i) {
            // The cast restores the sign, since ReadLe16 answers the raw unsigned 16 bits.
            frame_[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(ReadLe16(bytes + 2 * i));
        }
        speex_preprocess_run(state_, frame_.data());
        for (int i = 0; i < kFrameSamples; ++i) {
            PutLe16(bytes + 2 * i, static_cast<std::uint16_t>(frame_[static_cast<std::size_t>(i)]));
        }
    }

    engaged_ = mode_ == AudioSettings::NoiseSuppression::Always ||
               (mode_ == AudioSettings::NoiseSuppression::Adaptive && floor > engage_rms_);
    return engaged_ ? out_.data() : pcm;
}
