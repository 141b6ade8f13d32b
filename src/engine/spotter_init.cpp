// Spotter initialisation: model directory, configuration container, checks of both texts, then
// the keyword spotter, one keyword stream and the display, and the optional audio front end.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config_container.h"
#include "config/keyword_check.h"
#include "config/token_check.h"
#include "engine/engine_object.h"
#include "engine/model_directory.h"
#include "engine/spotter_init.h"
#include "log/logger.h"
#include "platform/paths.h"

void* (*config_buffer_alloc)(std::size_t size) = std::malloc;

namespace {

// Fixed engine settings that init copies into the spotter configuration; none of them comes from
// the configuration file.
constexpr std::int32_t kNumThreads = 1;
constexpr std::int32_t kEngineDebug = 1;
constexpr std::int32_t kMaxActivePaths = 8;
constexpr float kKeywordsScore = 1.5f;
constexpr float kKeywordsThreshold = -2.0f;
constexpr std::int32_t kDisplayWidth = 50;

// Releases the token and keyword copies with std::free on every return from init, including after
// the spotter has been created.
struct FreeDeleter {
    void operator()(char* block) const { std::free(block); }
};
using HeapBlock = std::unique_ptr<char, FreeDeleter>;

// Views the payload bytes as characters without adding a terminator, so every consumer also
// receives the byte count.
const char* Text(const std::vector<std::uint8_t>& bytes) {
    return reinterpret_cast<const char*>(bytes.data());
}

}  // namespace

// Without the settings file there is no front end and nothing is logged. A file that cannot be
// read or understood leaves the front end off, with a warning: listening works as without it.
void kelmor::load_audio_settings(const std::string& sherpa_root_path) {
    // Cleared first, so each early return below leaves the spotter listening without a front end,
    // even when called again.
    front_end.reset();
    // The resolved root already ends in one separator, so the file name is appended directly.
    const std::string path = sherpa_root_path + audio_settings_file;
    // This open is only a probe that tells an absent file, which is silent, from a present one,
    // whose later failures are logged as warnings.
    if (!std::ifstream(path, std::ios::binary).is_open()) {
        return;
    }
    std::vector<std::uint8_t> bytes;
    AudioSettings settings;
    std::string reason;
    // Either step fills reason, and the warning reports whichever failed first; a read failure
    // skips parsing.
    if (!ReadWholeFile(path, bytes, &reason) ||
        !ParseAudioSettings(std::string(bytes.begin(), bytes.end()), &settings, &reason)) {
        Log(LogLevel::Warn, "audio settings ignored: ", audio_settings_file, ": ", reason);
        return;
    }
    // An explicit Off is logged at Info level, not as a warning, and front_end stays empty.
    if (settings.noise_suppression == AudioSettings::NoiseSuppression::Off) {
        Log(LogLevel::Info, "audio front end: noise suppression off");
        return;
    }
    auto suppressor = std::make_unique<NoiseFrontEnd>(settings);
    // A front end that fails to set itself up is dropped here, so front_end only ever holds one
    // that reported ok().
    if (!suppressor->ok()) {
        Log(LogLevel::Warn, "audio front end unavailable, listening without noise suppression");
        return;
    }
    front_end = std::move(suppressor);
    // Any mode other than Off and Adaptive is reported as "always", without the engage level.
    if (settings.noise_suppression == AudioSettings::NoiseSuppression::Adaptive) {
        Log(LogLevel::Info, "audio front end: noise suppression adaptive, ",
            settings.suppression_db, " dB, engaged above ", settings.engage_above_dbfs, " dBFS");
    } else {
        Log(LogLevel::Info, "audio front end: noise suppression always, ", settings.suppression_db,
            " dB");
    }
}

bool kelmor::init() {
    const char separator = static_cast<char>(platform::kPathSeparator);
    // For example, a model_path of "C:\app" gives "C:\app\sherpa-onnx\" before the path is
    // resolved to a narrow one.
    const std::string requested_dir = model_path + separator + model_files::kFolder + separator;
    const std::string sherpa_root_path = ResolveSherpaRootPath(requested_dir);
    Log(LogLevel::Debug, "sherpa_root_path (short): ", sherpa_root_path);

    ConfigPayload payload;
    std::string reason;
    // The configuration is loaded and both texts are checked before any engine call, so a bad file
    // ends init with false instead of reaching the engine.
    if (!LoadEncryptedConfig(sherpa_root_path + config_file, &payload, &reason)) {
        Log(LogLevel::Error, "LoadEncryptedConfig failed: ", reason);
        return false;
    }
    Log(LogLevel::Debug, "config loaded, tokens=", payload.tokens.size(),
        ", keywords=", payload.keywords.size());

    reason.clear();
    // Tokens are checked first because the keyword check looks each keyword piece up in this token
    // text.
    if (!ValidateTokens(Text(payload.tokens), payload.tokens.size(), reason)) {
        Log(LogLevel::Error,
            "tokens validation failed, abort init to avoid sherpa exit(): ", reason);
        return false;
    }
    // The engine also ends the process on a keyword piece missing from the token table.
    reason.clear();
    if (!ValidateKeywords(Text(payload.keywords), payload.keywords.size(), Text(payload.tokens),
                          payload.tokens.size(), reason)) {
        Log(LogLevel::Error,
            "keywords validation failed, abort init to avoid sherpa exit(): ", reason);
        return false;
    }

    // Allocated through the hook so tests can drive the failure branch. An empty text asks for
    // zero bytes, which std::malloc may answer with null, and that also ends init here.
    HeapBlock tokens_copy(static_cast<char*>(config_buffer_alloc(payload.tokens.size())));
    HeapBlock keywords_copy(static_cast<char*>(config_buffer_alloc(payload.keywords.size())));
    if (!tokens_copy || !keywords_copy) {
        Log(LogLevel::Error, "malloc failed for config buffers");
        return false;
    }
    std::memcpy(tokens_copy.get(), payload.tokens.data(), payload.tokens.size());
    std::memcpy(keywords_copy.get(), payload.keywords.data(), payload.keywords.size());

    // Kept as members because the configuration stores only their c_str pointers; reassigning
    // these strings while the engine uses the configuration would leave dangling pointers.
    encoder_path = sherpa_root_path + encoder_file;
    decoder_path = sherpa_root_path + decoder_file;
    joiner_path = sherpa_root_path + joiner_file;

    // Zeroing leaves every option not set below at null or zero.
    std::memset(&transducer_config, 0, sizeof transducer_config);
    transducer_config.encoder = encoder_path.c_str();
    transducer_config.decoder = decoder_path.c_str();
    transducer_config.joiner = joiner_path.c_str();

    std::memset(&model_config, 0, sizeof model_config);
    // The nested structures are copied by value, so transducer_config must be complete before this
    // line and model_config before it is copied into spotter_config.
    model_config.transducer = transducer_config;
    model_config.num_threads = kNumThreads;
    model_config.provider = provider;
    model_config.debug = kEngineDebug;
    model_config.tokens_buf = tokens_copy.get();
    model_config.tokens_buf_size = static_cast<std::int32_t>(payload.tokens.size());

    std::memset(&spotter_config, 0, sizeof spotter_config);
    spotter_config.model_config = model_config;
    spotter_config.max_active_paths = kMaxActivePaths;
    spotter_config.keywords_score = kKeywordsScore;
    spotter_config.keywords_threshold = kKeywordsThreshold;
    spotter_config.keywords_buf = keywords_copy.get();
    spotter_config.keywords_buf_size = static_cast<std::int32_t>(payload.keywords.size());

    // On failure init returns before any stream or display is created.
    spotter = SherpaOnnxCreateKeywordSpotter(&spotter_config);
    if (spotter == nullptr) {
        Log(LogLevel::Error, "SherpaOnnxCreateKeywordSpotter failed, please check your config!");
        return false;
    }
    stream = SherpaOnnxCreateKeywordStream(spotter);
    display = SherpaOnnxCreateDisplay(kDisplayWidth);
    // Runs last and returns nothing, so a missing or bad audio settings file never makes init
    // fail.
    load_audio_settings(sherpa_root_path);

    Log(LogLevel::Info, "kelmor init success");
    return true;
}
