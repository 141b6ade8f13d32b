/*
 * Tune runs the keyword tuning from phrase lines to shipped keyword lines and a Markdown report.
 * It parses the phrases, loads the model files, token list and BPE model, then synthesizes
 * positive clips for each keyword (plus given recordings) with noisy copies, and a background from
 * texts and recordings. Every stage decodes all clips through `spot` and counts detections per
 * keyword with `tally` and `alarm`. The stages run in a required order, each adding state to
 * Keyword: find candidate spellings, measure them at fixed settings and keep those that pay, sweep
 * boosts, then thresholds at each keyword's best boost. Finally all chosen lines are checked
 * together, and any keyword that got worse steps back.
 */
#include "tune.h"

#include <sentencepiece_processor.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "audio.h"
#include "config/config_container.h"
#include "decode.h"
#include "layout.h"
#include "pack.h"
#include "spellings.h"

namespace tune {

namespace {

// kMostSpellings caps the kept spellings per keyword, the phrase's own included.
// kMostLetterDistance is the largest LetterDistance a heard text may have to become a candidate.
constexpr std::size_t kMostSpellings = 4;
constexpr double kMostLetterDistance = 0.3;
constexpr int kMostSteps = 3;  // rounds of stepping back
// Used when the user gave no boost. It is also in kBoosts, so the sweep always includes the
// fixed-settings boost.
constexpr float kFixedBoost = 1.5f;
const float kBoosts[] = {1.0f, 1.5f, 2.0f, 2.5f, 3.0f};
const float kThresholds[] = {0.05f, 0.1f, 0.15f, 0.2f, 0.3f};
// Speed index s pairs with pitch kPitches[(v + s) % 2], so a voice's two speeds use different
// pitches.
const int kSpeeds[] = {140, 175};
const int kPitches[] = {40, 60};

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The format attribute lets the compiler check the arguments against the printf-style format.
void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
    std::fputs("kelmor-pack tune: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

std::string Lower(std::string text) {
    for (char& c : text) {
        // Casting to unsigned char first avoids undefined behaviour from tolower on negative char
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string JoinPieces(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& piece : pieces) {
        out += (out.empty() ? "" : " ") + piece;
    }
    return out;
}

// The entries of `counts`, most frequent first (then by text).
std::vector<std::pair<int, std::string>> ByCount(const std::map<std::string, int>& counts) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& [text, n] : counts) {
        out.emplace_back(-n, text);
    }
    std::sort(out.begin(), out.end());
    for (auto& entry : out) {
        entry.first = -entry.first;
    }
    return out;
}

std::string Format(const char* format, double value) {
    char buffer[64];
    // snprintf truncates anything longer than 63 characters.
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

struct Clip {
    std::vector<float> samples;
    int phrase = -1;  // the keyword it says; -1 for background
    bool noisy = false;
};

// `pieces` holds space-separated BPE pieces, `source` explains where they came from in the report,
// and `result` is filled by the candidate decode.
struct Candidate {
    std::string pieces;
    std::string source;
    SpellingResult result;
};

// Accumulates each stage's results. A user boost or threshold of -1 means it was not given and is
// tuned. `settings` grows in trial order, the same for every keyword, and `ranked` indexes into
// it. `fixed` is the own spelling at fixed settings, `chosen` is what ships, and `final_result` is
// the together check.
struct Keyword {
    std::string phrase;  // upper case, as written
    std::string name;    // with '@'
    float user_boost = -1;
    float user_threshold = -1;
    std::vector<std::string> said;  // the texts the tuning voices speak
    std::vector<Candidate> candidates;
    std::vector<std::size_t> kept;
    std::vector<SettingResult> settings;
    SettingResult fixed, chosen, final_result;
    int fixed_noisy = 0, final_noisy = 0, positives = 0, noisy_positives = 0;
    int stepped_back = 0;      // settings given up in the check together; -1: back to as written
    std::string holds_other;   // another keyword's phrase this one holds: no boost beyond fixed
    std::string shares_start;  // a keyword so capped that starts as this one: capped too
};

// For example keyword 3 gives "@K3" and its candidate 1 gives "@K3C1". The tag lets the candidate
// decode credit detections to a single spelling.
std::string InternalName(std::size_t keyword, int candidate = -1) {
    return "@K" + std::to_string(keyword) + (candidate >= 0 ? "C" + std::to_string(candidate) : "");
}

// Which keyword an internal name belongs to, and its candidate (-1 when untagged).
std::pair<int, int> ParseInternal(const std::string& name) {
    int keyword = -1;
    int candidate = -1;
    // A leading '@' is skipped. "@K2C0" gives {2, 0}, "@K2" gives {2, -1}, and a name not of this
    // form leaves keyword at -1, which `alarm` and `tally` ignore.
    std::sscanf(name.c_str() + (name.rfind('@', 0) == 0 ? 1 : 0), "K%dC%d", &keyword, &candidate);
    return {keyword, candidate};
}

// For example boost 1.5 and threshold 0.2 give ":1.5 #0.2". A negative threshold writes no
// threshold.
std::string Options(float boost, float threshold) {
    std::string out = ":" + Format("%g", boost);
    if (threshold >= 0) {
        out += " #" + Format("%g", threshold);
    }
    return out;
}

bool ParseNumber(const std::string& text, float* value) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // Rejects empty text, trailing characters ("1.5x") and inf or nan; `value` is untouched on
    // failure.
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

// Sentences of the texts in `folder`, lower case letters and spaces, 5 to 30 words, none holding
// a keyword phrase.
std::vector<std::string> Sentences(const std::string& folder,
                                   const std::vector<Keyword>& keywords) {
    // An unreadable folder sets `error` and yields no files, so no sentences. The files are sorted
    // so the sentence order repeats from run to run.
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> sentences;
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string sentence;
        std::size_t words = 0;
        bool in_word = false;
        const auto finish = [&] {
            // Padding with spaces makes the check match whole words only: "computer" matches in
            // "hey computer" but not in "computers".
            std::string padded = " " + sentence + " ";
            bool holds = false;
            for (const Keyword& k : keywords) {
                holds = holds || padded.find(" " + Lower(k.phrase) + " ") != std::string::npos;
            }
            if (words >= 5 && words <= 30 && !holds) {
                sentences.push_back(sentence);
            }
            sentence.clear();
            words = 0;
            in_word = false;
        };
        // Any other non-letter, digit or apostrophe ends a word, so "don't" counts as the two
        // words "don t". A sentence ends at . ? ! ; : or at the end of the file.
        for (char c : text.str()) {
            const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l >= 'a' && l <= 'z') {
                if (!in_word) {
                    sentence += sentence.empty() ? "" : " ";
                    ++words;
                }
                sentence += l;
                in_word = true;
            } else if (c == '.' || c == '?' || c == '!' || c == ';' || c == ':') {
                finish();
            } else {
                in_word = false;
            }
        }
        finish();
    }
    return sentences;
}

}  // namespace

// 3 bases × 7 variants plus 8 en-us variants make 29 voices, built once. The order is fixed
// because request.voices keeps only the first ones.
const std::vector<std::string>& TuningVoices() {
    static const std::vector<std::string> voices = [] {
        std::vector<std::string> out;
        for (const char* base : {"en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-us-nyc"}) {
            for (const char* variant : {"", "+m1", "+m2", "+m4", "+f1", "+f3", "+f5"}) {
                out.push_back(std::string(base) + variant);
            }
        }
        for (const char* variant : {"+m1", "+m2", "+m5", "+m6", "+f1", "+f3", "+f5", "+klatt"}) {
            out.push_back(std::string("en-us") + variant);
        }
        return out;
    }();
    return voices;
}

// On the first failure, returns false with `reason` set. `result` is written only just before
// returning true.
bool Tune(const Request& request, Result* result, std::string* reason) {
    const Clock::time_point start = Clock::now();
    std::vector<std::pair<std::string, double>> timings;
    Clock::time_point step = start;
    // Records the time since the previous mark under `what`, for the report's Time section.
    const auto done = [&](const std::string& what) {
        timings.emplace_back(what, Since(step));
        step = Clock::now();
    };

    // The phrases.
    std::vector<PhraseLine> lines;
    if (!ParsePhrases(request.phrases, &lines, reason)) {
        return false;
    }
    std::vector<Keyword> keywords;
    for (const PhraseLine& line : lines) {
        if (line.phrase.empty()) {
            if (!line.options.empty()) {
                *reason =
                    "phrases line " + std::to_string(line.number) + ": options without a phrase";
                return false;
            }
            continue;
        }
        Keyword k;
        k.phrase = line.phrase;
        k.name = line.name;
        for (const std::string& option : line.options) {
            // Options that start with neither ':' nor '#' are ignored here. A later option with
            // the same sign overrides an earlier one.
            if (option[0] == ':' && !ParseNumber(option.substr(1), &k.user_boost)) {
                *reason = "phrases line " + std::to_string(line.number) + ": bad boost " + option;
                return false;
            }
            if (option[0] == '#' && !ParseNumber(option.substr(1), &k.user_threshold)) {
                *reason =
                    "phrases line " + std::to_string(line.number) + ": bad threshold " + option;
                return false;
            }
        }
        keywords.push_back(k);
    }
    if (keywords.empty()) {
        *reason = "no phrases to tune";
        return false;
    }
    // Every --examples name must match a phrase, which guarantees that the search for its keyword
    // below terminates.
    for (const auto& [name, dir] : request.examples) {
        bool known = false;
        for (const Keyword& k : keywords) {
            known = known || k.name == "@" + name;
        }
        if (!known) {
            *reason = "--examples " + name + ": no phrase is named @" + name;
            return false;
        }
    }

    // The model.
    LayoutRequest layout;
    layout.model_dir = request.model_dir;
    LayoutResult files;
    if (!FindModelFiles(layout, &files, reason)) {
        return false;
    }
    ModelPaths model{files.encoder, files.decoder, files.joiner,
                     (std::filesystem::path(request.model_dir) / "tokens.txt").string()};
    std::vector<std::uint8_t> token_bytes;
    if (!ReadWholeFile(model.tokens, token_bytes, reason)) {
        return false;
    }
    const std::string tokens_text(token_bytes.begin(), token_bytes.end());
    // The first field of each token-file line is a token. known_pieces accepts a spelling only
    // when every piece is in this set, so no unknown piece reaches the decoder.
    std::set<std::string> token_set;
    {
        std::istringstream in(tokens_text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string token;
            if (words >> token) {
                token_set.insert(token);
            }
        }
    }
    sentencepiece::SentencePieceProcessor bpe;
    const std::string bpe_path = (std::filesystem::path(request.model_dir) / "bpe.model").string();
    if (const auto loaded = bpe.Load(bpe_path); !loaded.ok()) {
        *reason = "failed to load BPE model " + bpe_path + ": " + loaded.ToString();
        return false;
    }
    // A fixed seed makes the SampleEncode alternatives below the same on every run.
    sentencepiece::SetRandomGeneratorSeed(1);
    const auto encode = [&](const std::string& text) {
        std::vector<std::string> pieces;
        // Encode errors are ignored; known_pieces rejects an empty piece list.
        bpe.Encode(UpperAscii(text), &pieces).IgnoreError();
        return pieces;
    };
    const auto known_pieces = [&](const std::vector<std::string>& pieces) {
        return !pieces.empty() && std::all_of(pieces.begin(), pieces.end(), [&](const auto& p) {
            return token_set.count(p) != 0;
        });
    };
    Dictionary dictionary;
    std::string dictionary_note;
    // A dictionary that fails to load is not fatal. The empty Dictionary then gives no respellings
    // and no SaidAs splits.
    if (!request.dictionary.empty() && !dictionary.Load(request.dictionary, &dictionary_note)) {
        Progress("%s; no respellings from a dictionary", dictionary_note.c_str());
    }

    // Tuning positives: every phrase in every tuning voice, at two speeds, and a noisy copy of
    // each; then the user's recordings, also with a noisy copy.
    std::vector<std::string> voices = TuningVoices();
    // Zero, a negative value or a count of at least the list's size keeps every voice.
    if (request.voices > 0 && static_cast<std::size_t>(request.voices) < voices.size()) {
        voices.resize(static_cast<std::size_t>(request.voices));
    }
    struct Job {
        std::size_t keyword;
        std::string voice;
        int speed, pitch;
        std::string text;
    };
    std::vector<Job> jobs;
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        // A word the synthesizer would guess from its letters is also said as the words it
        // splits into, by every other voice.
        keywords[k].said = {Lower(keywords[k].phrase)};
        const std::vector<std::string> split = SaidAs(dictionary, Lower(keywords[k].phrase));
        if (!split.empty()) {
            keywords[k].said.push_back(split[0]);
        }
        for (std::size_t v = 0; v < voices.size(); ++v) {
            for (std::size_t s = 0; s < 2; ++s) {
                jobs.push_back({k, voices[v], kSpeeds[s], kPitches[(v + s) % 2],
                                keywords[k].said[(v + s) % keywords[k].said.size()]});
            }
        }
    }
    const std::vector<float> noises[] = {MakeNoise(Noise::kPink, 10 * kRate, 11),
                                         MakeNoise(Noise::kBrown, 10 * kRate, 12),
                                         MakeNoise(Noise::kWhite, 10 * kRate, 13)};
    std::vector<Clip> positives(jobs.size());
    std::vector<std::string> failures(jobs.size());
    Progress("synthesizing %zu tuning clips of %zu phrases in %zu voices", jobs.size(),
             keywords.size(), voices.size());
    // Each task writes only slot i of `positives` and `failures`, so the tasks share no written
    // state.
    Parallel(jobs.size(), request.jobs, [&](int, std::size_t i) {
        std::vector<float> speech;
        if (!Synthesize(jobs[i].voice, jobs[i].speed, jobs[i].pitch, jobs[i].text, &speech,
                        &failures[i])) {
            return;
        }
        NormalizePeak(&speech, 0.5f);
        positives[i].samples = Pad(speech, 0.3, 0.5);
        positives[i].phrase = static_cast<int>(jobs[i].keyword);
    });
    for (const std::string& failure : failures) {
        if (!failure.empty()) {
            *reason = "cannot synthesize the tuning voices: " + failure;
            return false;
        }
    }
    for (const auto& [name, dir] : request.examples) {
        std::vector<std::vector<float>> clips;
        if (!ReadWavs(dir, &clips, reason)) {
            return false;
        }
        std::size_t k = 0;
        while (keywords[k].name != "@" + name) {
            ++k;
        }
        for (std::vector<float>& samples : clips) {
            Clip clip;
            clip.samples = Pad(samples, 0.3, 0.5);
            clip.phrase = static_cast<int>(k);
            positives.push_back(std::move(clip));
        }
    }
    // clean_count is fixed before appending, so only clean clips are copied. Positives end up as
    // clean clips (synthesized, then recordings) followed by their noisy copies in the same order.
    // The noise is chosen by i % 3, and the SNR alternates between 10 and 5 dB.
    const std::size_t clean_count = positives.size();
    for (std::size_t i = 0; i < clean_count; ++i) {
        Clip noisy = positives[i];
        noisy.noisy = true;
        MixAtSnr(&noisy.samples, noises[i % 3], i % 2 == 0 ? 10.0 : 5.0);
        positives.push_back(std::move(noisy));
    }
    for (const Clip& clip : positives) {
        Keyword& k = keywords[static_cast<std::size_t>(clip.phrase)];
        ++k.positives;
        k.noisy_positives += clip.noisy ? 1 : 0;
    }
    done("synthesizing the tuning positives");

    // Tuning background: the texts read in the tuning voices, a third of it under noise, and the
    // user's recordings.
    std::vector<Clip> background;
    double synthesized_seconds = 0;
    if (request.background_minutes > 0) {
        std::vector<std::string> sentences = Sentences(request.texts, keywords);
        if (sentences.empty()) {
            *reason = "no text to read for the background in " + request.texts +
                      " (give --background DIR, or --background-minutes 0 with it)";
            return false;
        }
        std::shuffle(sentences.begin(), sentences.end(), std::mt19937(7));
        // About 2.5 s a sentence; synthesize a little more than needed, then stop at the length.
        const std::size_t chunk = 6;
        // For example 30 minutes: 1800 / 2.5 = 720 sentences, × 1.3 = 936, / 6 = 156, + 1 gives
        // 157 chunks. The count is capped by the chunks the sentences can fill.
        const std::size_t wanted =
            static_cast<std::size_t>(request.background_minutes * 60 / 2.5 * 1.3 / chunk) + 1;
        const std::size_t chunks = std::min(wanted, (sentences.size() + chunk - 1) / chunk);
        std::vector<Clip> pieces(chunks);
        std::vector<std::string> errors(chunks);
        Progress("synthesizing about %.0f minutes of background speech",
                 request.background_minutes);
        Parallel(chunks, request.jobs, [&](int, std::size_t i) {
            std::string text;
            for (std::size_t s = i * chunk; s < std::min(sentences.size(), (i + 1) * chunk); ++s) {
                text += sentences[s] + ". ";
            }
            std::vector<float> speech;
            // The voice steps by seven through the list, the speed cycles 150-180 and the pitch
            // 40-60. Chunks with i % 3 == 1 are mixed at 10 dB with pink or brown noise.
            if (!Synthesize(voices[(i * 7) % voices.size()], 150 + static_cast<int>(i % 4) * 10,
                            40 + static_cast<int>(i % 3) * 10, text, &speech, &errors[i])) {
                return;
            }
            NormalizePeak(&speech, 0.5f);
            speech = Pad(speech, 0.5, 0.5);
            if (i % 3 == 1) {
                MixAtSnr(&speech, noises[i % 2], 10.0);
            }
            pieces[i].samples = std::move(speech);
        });
        for (const std::string& error : errors) {
            if (!error.empty()) {
                *reason = "cannot synthesize the background: " + error;
                return false;
            }
        }
        const double wanted_seconds = request.background_minutes * 60;
        // Chunks are taken in order until the total reaches the wanted length; the last one may
        // overshoot, and the rest are dropped.
        for (Clip& piece : pieces) {
            if (synthesized_seconds >= wanted_seconds) {
                break;
            }
            synthesized_seconds += static_cast<double>(piece.samples.size()) / kRate;
            background.push_back(std::move(piece));
        }
    }
    double recorded_seconds = 0;
    for (const std::string& dir : request.backgrounds) {
        std::vector<std::vector<float>> clips;
        if (!ReadWavs(dir, &clips, reason)) {
            return false;
        }
        for (std::vector<float>& samples : clips) {
            recorded_seconds += static_cast<double>(samples.size()) / kRate;
            Clip clip;
            clip.samples = std::move(samples);
            background.push_back(std::move(clip));
        }
    }
    if (background.empty()) {
        *reason = "no tuning background (give --background DIR or --background-minutes)";
        return false;
    }
    const double hours = (synthesized_seconds + recorded_seconds) / 3600;
    const double share = request.target_per_hour / static_cast<double>(keywords.size());
    // allowed = floor(share × hours), where the 1e-9 keeps an exact product from rounding down.
    // `resolved` compares the zero-alarm 95 % bound, 3 / hours, with the share. For example 4
    // keywords at 1 per hour over 2 h gives share 0.25, allowed 0, and a bound of 1.5 > 0.25, so
    // the target is not resolved.
    const int allowed = static_cast<int>(std::floor(share * hours + 1e-9));
    const bool resolved = 3.0 / hours <= share;
    done("synthesizing the background");

    // Positives come first, so a clip index below positives.size() is a positive and any other is
    // background. Neither vector changes afterwards, so these pointers stay valid.
    std::vector<const std::vector<float>*> all;
    for (const Clip& clip : positives) {
        all.push_back(&clip.samples);
    }
    for (const Clip& clip : background) {
        all.push_back(&clip.samples);
    }
    double audio_seconds = 0;
    for (const auto* clip : all) {
        audio_seconds += static_cast<double>(clip->size()) / kRate;
    }
    // Runs the spotter over positives and background: the names detected in each clip.
    int decodes = 0;
    const auto spot = [&](const std::string& lines, const std::string& what,
                          std::vector<std::vector<std::string>>* names) {
        ++decodes;
        Progress("decoding %.0f s of audio: %s", audio_seconds, what.c_str());
        // Every decode goes through here so the report can count them; Spot sets `reason` when it
        // fails.
        return Spot(model, lines, all, request.jobs, names, reason);
    };
    // Whether a detection of keyword `k` in clip `i` is an alarm: anywhere on the background,
    // and on another keyword's clip unless that phrase holds it as words ("computer" inside
    // "hey computer" counts neither way).
    std::vector<std::vector<bool>> holds(keywords.size(), std::vector<bool>(keywords.size()));
    for (std::size_t a = 0; a < keywords.size(); ++a) {
        for (std::size_t b = 0; b < keywords.size(); ++b) {
            // Containment is by whole words on the as-written phrases, so every phrase holds
            // itself, and identical phrases hold each other.
            holds[a][b] = (" " + keywords[a].phrase + " ").find(" " + keywords[b].phrase + " ") !=
                          std::string::npos;
        }
    }
    const auto alarm = [&](std::size_t i, int k) {
        if (k < 0 || static_cast<std::size_t>(k) >= keywords.size()) {
            return false;
        }
        // Names that do not parse to a keyword index never count as alarms.
        return i >= positives.size() ||
               !holds[static_cast<std::size_t>(positives[i].phrase)][static_cast<std::size_t>(k)];
    };
    // Per keyword: own positives detected (all, noisy), and alarms.
    const auto tally = [&](const std::vector<std::vector<std::string>>& names,
                           std::vector<SettingResult>* per_keyword, std::vector<int>* noisy) {
        // Each positive clip adds at most one detection to its own keyword, and counts as noisy
        // with that first detection. Every alarming name counts, even several on one clip.
        per_keyword->assign(keywords.size(), {});
        noisy->assign(keywords.size(), 0);
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool detected = false;
            for (const std::string& name : names[i]) {
                const int k = ParseInternal(name).first;
                if (i < positives.size() && k == positives[i].phrase) {
                    if (!detected) {
                        ++(*per_keyword)[static_cast<std::size_t>(k)].detections;
                        (*noisy)[static_cast<std::size_t>(k)] += positives[i].noisy ? 1 : 0;
                    }
                    detected = true;
                } else if (alarm(i, k)) {
                    ++(*per_keyword)[static_cast<std::size_t>(k)].alarms;
                }
            }
        }
    };

    // Spellings: the phrase's own, SentencePiece's alternatives, respellings from the
    // dictionary, and what the model hears in the clean positives.
    std::vector<const std::vector<float>*> clean;
    // clean_owner runs parallel to `clean`, so heard[i] can be traced back to its keyword.
    std::vector<std::size_t> clean_owner;
    for (std::size_t i = 0; i < clean_count; ++i) {
        clean.push_back(&positives[i].samples);
        clean_owner.push_back(static_cast<std::size_t>(positives[i].phrase));
    }
    Progress("listening to %zu clean clips with the plain recogniser", clean.size());
    std::vector<std::vector<std::string>> heard;
    if (!Hear(model, clean, request.jobs, &heard, reason)) {
        return false;
    }
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        Keyword& kw = keywords[k];
        // `seen` is per keyword, so pieces found by several sources appear once, under the first
        // source. The phrase as written is added first, and candidate 0 is treated as the own
        // spelling from here on.
        std::set<std::string> seen;
        // `text` as pieces separated by single spaces (a heard empty piece drops out).
        const auto add = [&](const std::string& text, const std::string& source) {
            const std::vector<std::string> pieces = SplitWords(text);
            const std::string joined = JoinPieces(pieces);
            if (known_pieces(pieces) && seen.insert(joined).second) {
                kw.candidates.push_back({joined, source, {}});
                return true;
            }
            return false;
        };
        add(JoinPieces(encode(kw.phrase)), "the phrase as written");
        std::map<std::string, int> sampled;
        // 64 samples with alpha 0.1; the two most frequent samplings that are new and fully known
        // become candidates.
        for (int s = 0; s < 64; ++s) {
            std::vector<std::string> pieces;
            if (bpe.SampleEncode(UpperAscii(kw.phrase), -1, 0.1f, &pieces).ok()) {
                ++sampled[JoinPieces(pieces)];
            }
        }
        int bpe_added = 0;
        for (const auto& [n, pieces] : ByCount(sampled)) {
            if (bpe_added < 2 && add(pieces, "another SentencePiece segmentation")) {
                ++bpe_added;
            }
        }
        std::vector<std::pair<std::size_t, std::string>> respelled;  // piece count, text
        std::map<std::string, std::vector<std::string>> respelled_pieces;
        for (const std::string& text : Respellings(dictionary, Lower(kw.phrase))) {
            respelled_pieces[text] = encode(text);
            respelled.emplace_back(respelled_pieces[text].size(), text);
        }
        // Respellings that encode to fewer pieces come first, with stable sorting keeping
        // Respellings' order among ties. Up to three are added.
        std::stable_sort(respelled.begin(), respelled.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        int respelled_added = 0;
        for (const auto& [n, text] : respelled) {
            if (respelled_added < 3 &&
                add(JoinPieces(respelled_pieces[text]), "respelled \"" + text + "\"")) {
                ++respelled_added;
            }
        }
        std::map<std::string, int> heard_counts;
        int clips = 0;
        for (std::size_t i = 0; i < heard.size(); ++i) {
            if (clean_owner[i] == k) {
                ++clips;
                if (!heard[i].empty()) {
                    ++heard_counts[JoinPieces(heard[i])];
                }
            }
        }
        int heard_added = 0;
        for (const auto& [n, pieces] : ByCount(heard_counts)) {
            // A heard text needs at least max(2, clips / 20) hearings: 58 clips need 2 and 120
            // need 6. ByCount lists the most frequent first, so the first text below the bar ends
            // the loop.
            if (heard_added >= 3 || n < std::max(2, clips / 20)) {
                break;
            }
            // Heard often but far from the phrase ("remarks" for "hey chatterbox") is what a
            // voice made of it, not another way of writing it: it would fire on its own word.
            if (LetterDistance(pieces, kw.phrase) <= kMostLetterDistance &&
                add(pieces,
                    "heard in " + std::to_string(n) + " of " + std::to_string(clips) + " clips")) {
                ++heard_added;
            }
        }
    }
    done("finding spellings");

    // The phrase's own spelling at the fixed settings, then every candidate with a name of its
    // own: what each adds to the own spelling's detections, and the alarms each raises.
    const auto fixed_options = [&](const Keyword& k) {
        return Options(k.user_boost >= 0 ? k.user_boost : kFixedBoost, k.user_threshold);
    };
    std::string own_lines;
    std::string candidate_lines;
    // Candidate 0 appears in both decodes: untagged in own_lines and tagged C0 in candidate_lines.
    // Both decode the same clips, so their indices line up.
    for (std::size_t k = 0; k < keywords.size(); ++k) {
        own_lines += keywords[k].candidates[0].pieces + " " + fixed_options(keywords[k]) + " " +
                     InternalName(k) + "\n";
        for (std::size_t c = 0; c < keywords[k].candidates.size(); ++c) {
            candidate_lines += keywords[k].candidates[c].pieces + " " + fixed_options(keywords[k]) +
                               " " + InternalName(k, static_cast<int>(c)) + "\n";
        }
    }
    std::vector<std::vector<std::string>> own_names;
    std::vector<std::vector<std::string>> tagged_names;
    if (!spot(own_lines, "each phrase as written, at the fixed settings", &own_names) ||
        !spot(candidate_lines, "every candidate spelling", &tagged_names)) {
        return false;
    }
    {
        std::vector<SettingResult> fixed;
        std::vector<int> noisy;
        tally(own_names, &fixed, &noisy);
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            keywords[k].fixed = fixed[k];
            keywords[k].fixed.boost =
                keywords[k].user_boost >= 0 ? keywords[k].user_boost : kFixedBoost;
            keywords[k].fixed.threshold = keywords[k].user_threshold;
            keywords[k].fixed_noisy = noisy[k];
        }
    }
    // A clip credits at most one candidate with `gained`: the first own-keyword name in Spot's
    // list. It counts only when the own spelling missed that clip and the candidate is not 0. Each
    // alarming name adds an alarm to its candidate.
    for (std::size_t i = 0; i < tagged_names.size(); ++i) {
        const int own = i < positives.size() ? positives[i].phrase : -1;
        bool caught = false;
        if (own >= 0) {
            for (const std::string& name : own_names[i]) {
                caught = caught || ParseInternal(name).first == own;
            }
        }
        bool first = true;
        for (const std::string& name : tagged_names[i]) {
            const auto [k, c] = ParseInternal(name);
            if (c < 0 || k < 0 || static_cast<std::size_t>(k) >= keywords.size() ||
                static_cast<std::size_t>(c) >=
                    keywords[static_cast<std::size_t>(k)].candidates.size()) {
                continue;
            }
            Candidate& candidate =
                keywords[static_cast<std::size_t>(k)].candidates[static_cast<std::size_t>(c)];
            if (k == own) {
                // What the first detection of its own keyword adds to the phrase as written.
                if (first && !caught && c > 0) {
                    ++candidate.result.gained;
                }
                first = false;
            } else if (alarm(i, k)) {
                ++candidate.result.alarms;
            }
        }
    }
    for (Keyword& k : keywords) {
        std::vector<SpellingResult> results;
        for (const Candidate& c : k.candidates) {
            results.push_back(c.result);
        }
        k.kept = KeepSpellings(results, kMostSpellings);
    }
    done("trying the spellings");

    // Boost, then threshold at the best boost, for all keywords in one decode per setting.
    const auto lines_with = [&](const std::function<std::string(const Keyword&)>& options) {
        std::string out;
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            for (std::size_t c : keywords[k].kept) {
                out += keywords[k].candidates[c].pieces + " " + options(keywords[k]) + " " +
                       InternalName(k) + "\n";
            }
        }
        return out;
    };
    // `setting` is called twice per keyword, once for the options and once for the record, so it
    // must give the same result both times. Each call appends one entry to every keyword's
    // settings.
    const auto try_setting = [&](const std::function<SettingResult(const Keyword&)>& setting,
                                 const std::string& what) {
        std::vector<std::vector<std::string>> names;
        if (!spot(lines_with([&](const Keyword& k) {
                      const SettingResult s = setting(k);
                      return Options(s.boost, s.threshold);
                  }),
                  what, &names)) {
            return false;
        }
        std::vector<SettingResult> counted;
        std::vector<int> noisy;
        tally(names, &counted, &noisy);
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            SettingResult s = setting(keywords[k]);
            s.detections = counted[k].detections;
            s.alarms = counted[k].alarms;
            keywords[k].settings.push_back(s);
        }
        return true;
    };
    // A phrase that holds another keyword ("hey computer" holds "computer") is told apart from it
    // only by its other words, and a boost is a bonus on every matched piece, those words' too:
    // raised, it fires on the shorter keyword said alone. Real voices do that at boost 2 where
    // synthesized ones do not, so such a keyword is not boosted beyond the fixed settings.
    for (std::size_t a = 0; a < keywords.size(); ++a) {
        // When a phrase holds several others, the last one found is recorded.
        for (std::size_t b = 0; b < keywords.size(); ++b) {
            if (a != b && holds[a][b] && keywords[a].phrase != keywords[b].phrase) {
                keywords[a].holds_other = keywords[b].phrase;
            }
        }
    }
    // Lines that start alike share the engine's path for that start, with the larger boost on it:
    // a keyword starting as a capped one is capped too, or its boost would carry the other's start.
    const auto first_piece = [](const Keyword& k) {
        return k.candidates[0].pieces.substr(0, k.candidates[0].pieces.find(' '));
    };
    // This must run after holds_other is filled: only keywords that hold no other phrase, and
    // share a first piece with one that does, are capped through shares_start.
    for (Keyword& a : keywords) {
        for (const Keyword& b : keywords) {
            if (a.holds_other.empty() && !b.holds_other.empty() && &a != &b &&
                first_piece(a) == first_piece(b)) {
                a.shares_start = b.phrase;
            }
        }
    }
    // When every keyword has a user boost, only kFixedBoost is decoded. When every keyword has a
    // user threshold, the threshold sweep is skipped.
    bool any_boost = false;
    bool any_threshold = false;
    for (const Keyword& k : keywords) {
        any_boost = any_boost || k.user_boost < 0;
        any_threshold = any_threshold || k.user_threshold < 0;
    }
    for (float boost : kBoosts) {
        if (!any_boost && boost != kFixedBoost) {
            continue;
        }
        if (!try_setting(
                [&](const Keyword& k) {
                    SettingResult s;
                    // Capped keywords take min(boost, 1.5), so boosts 2.0 to 3.0 run at 1.5 for
                    // them, while a user boost always wins.
                    s.boost = k.user_boost >= 0 ? k.user_boost
                              : !k.holds_other.empty() || !k.shares_start.empty()
                                  ? std::min(boost, kFixedBoost)
                                  : boost;
                    s.threshold = k.user_threshold;
                    return s;
                },
                "boost " + Format("%g", boost))) {
            return false;
        }
    }
    std::vector<float> best_boost;
    for (Keyword& k : keywords) {
        // At this point `settings` holds only the boost trials, judged against the fixed settings
        // with the same rules used for the final choice.
        best_boost.push_back(k.settings[ChooseSetting(k.settings, allowed, k.fixed)].boost);
    }
    done("trying boosts");
    if (any_threshold) {
        for (float threshold : kThresholds) {
            if (!try_setting(
                    [&](const Keyword& k) {
                        SettingResult s;
                        s.boost = best_boost[static_cast<std::size_t>(&k - keywords.data())];
                        s.threshold = k.user_threshold >= 0 ? k.user_threshold : threshold;
                        return s;
                    },
                    "threshold " + Format("%g", threshold) + " at each keyword's best boost")) {
                return false;
            }
        }
    }
    // Ranked over every trial, boosts and thresholds alike; rank[k] is the position currently
    // chosen. There is always at least one boost trial, so ranked.back()[0] exists.
    std::vector<std::vector<std::size_t>> ranked;
    std::vector<std::size_t> rank(keywords.size(), 0);
    for (Keyword& k : keywords) {
        ranked.push_back(RankSettings(k.settings, allowed, k.fixed));
        k.chosen = k.settings[ranked.back()[0]];
    }
    done("trying thresholds");

    // The chosen lines together, as they will ship. The grid gave every keyword the same setting;
    // with its own, a keyword fires where another no longer takes the audio first. One that now
    // detects less or alarms more than as written at the fixed settings steps back to its next
    // setting, and to the phrase as written when none is left.
    const auto fall_back = [&](Keyword& k) {
        k.kept = {0};
        k.chosen = k.fixed;
        k.stepped_back = -1;
    };
    for (int round = 0;; ++round) {
        std::vector<std::vector<std::string>> names;
        if (!spot(lines_with(
                      [](const Keyword& k) { return Options(k.chosen.boost, k.chosen.threshold); }),
                  round == 0 ? "the tuned keywords together" : "the tuned keywords, stepped back",
                  &names)) {
            return false;
        }
        std::vector<SettingResult> counted;
        std::vector<int> noisy;
        tally(names, &counted, &noisy);
        bool moved = false;
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            Keyword& kw = keywords[k];
            kw.final_result = kw.chosen;
            kw.final_result.detections = counted[k].detections;
            kw.final_result.alarms = counted[k].alarms;
            kw.final_noisy = noisy[k];
            // Worse means fewer detections than fixed, or more alarms than max(fixed alarms,
            // allowed). For example fixed 50 detections and 1 alarm with allowed 0: tuned at 52
            // and 1 is not worse.
            const bool worse = counted[k].detections < kw.fixed.detections ||
                               counted[k].alarms > std::max(kw.fixed.alarms, allowed);
            // Keywords that fell back never move again, and round kMostSteps moves nothing. So the
            // loop makes at most kMostSteps + 1 decodes, and final_result matches the last lines
            // decoded.
            if (!worse || kw.stepped_back < 0 || round == kMostSteps) {
                continue;
            }
            moved = true;
            if (++rank[k] < ranked[k].size()) {
                kw.chosen = kw.settings[ranked[k][rank[k]]];
                ++kw.stepped_back;
            } else {
                fall_back(kw);
            }
        }
        if (!moved) {
            break;
        }
    }
    done("checking the tuned keywords together");

    // The keyword lines.
    std::ostringstream out;
    // Every kept spelling ships under the keyword's own name with the chosen options.
    for (const Keyword& k : keywords) {
        for (std::size_t c : k.kept) {
            out << k.candidates[c].pieces << ' ' << Options(k.chosen.boost, k.chosen.threshold)
                << ' ' << k.name << '\n';
        }
    }
    result->keywords = out.str();

    // The report.
    const auto threshold_text = [](float t) {
        return t >= 0 ? Format("%g", t) : std::string("none");
    };
    std::ostringstream report;
    report << "# Keyword tuning report\n\n";
    report << "- Target: " << Format("%g", request.target_per_hour)
           << " false alarms per hour for all " << keywords.size() << " keywords together, "
           << Format("%.3g", share) << " per hour for each.\n";
    // voices.size() * 2 counts only the synthesized clips; k.positives in the table also includes
    // recordings and noisy copies.
    report << "- Tuning positives per keyword: " << voices.size() * 2
           << " clips synthesized by espeak-ng (" << voices.size()
           << " voices at two speeds; none of them a voice the synthetic accuracy evaluation "
              "scores), each also under noise at 10 or 5 dB SNR";
    if (!request.examples.empty()) {
        report << ", and the recordings given with --examples (also under noise)";
    }
    report << ".\n";
    report << "- Tuning background: " << Format("%.2f", hours)
           << " h: " << Format("%.1f", synthesized_seconds / 60) << " min of text from "
           << request.texts << " read in the tuning voices (a third under noise at 10 dB)";
    if (recorded_seconds > 0) {
        report << " and " << Format("%.1f", recorded_seconds / 60) << " min of recordings";
    }
    report << ".\n";
    report << "- Resolution: no alarm in " << Format("%.2f", hours)
           << " h bounds a keyword's rate below " << Format("%.2g", 3.0 / hours)
           << " per hour (95 % confidence); each keyword may have " << allowed
           << " alarm(s) on this background.";
    // Explains why the choice was conservative when the background is too short for the
    // per-keyword share.
    if (!resolved) {
        report << " **The background cannot resolve the target** (" << Format("%.3g", share)
               << " per hour per keyword would need about " << Format("%.0f", 3.0 / share)
               << " h): the settings were chosen conservatively. Only settings with at least "
                  "the detections and at most the alarms of the phrase as written at the fixed "
                  "settings were considered; of those, the fewest alarms (down to none), then "
                  "the most detections, and of equals the lowest threshold, then the lowest "
                  "boost (a threshold costs real voices more detections than synthesized ones, "
                  "so it is taken only where it removes alarms). Real speech raises alarms this "
                  "background cannot show; a longer one "
                  "(--background-minutes, or --background DIR with recordings of the place the "
                  "product will listen in) resolves more.";
    }
    report << "\n\n";
    report
        << "| keyword | spellings | boost | threshold | detected, fixed → tuned | of them noisy | "
           "alarms, fixed → tuned |\n|---|---:|---:|---:|---:|---:|---:|\n";
    for (const Keyword& k : keywords) {
        report << "| " << k.name.substr(1) << " | " << k.kept.size() << " | "
               << Format("%g", k.chosen.boost) << " | " << threshold_text(k.chosen.threshold)
               << " | " << k.fixed.detections << " → " << k.final_result.detections << " of "
               << k.positives << " | " << k.fixed_noisy << " → " << k.final_noisy << " of "
               << k.noisy_positives << " | " << k.fixed.alarms << " → " << k.final_result.alarms
               << " |\n";
    }
    for (const Keyword& k : keywords) {
        report << "\n## " << k.name.substr(1) << " (\"" << Lower(k.phrase) << "\")\n\n";
        if (k.said.size() > 1) {
            report << "Said by the tuning voices in turn as";
            for (std::size_t i = 0; i < k.said.size(); ++i) {
                report << (i == 0 ? " \"" : " and \"") << k.said[i] << "\"";
            }
            report << " (a word not in the dictionary, which a synthesizer reads from its letters)."
                      "\n\n";
        }
        report << "Spellings (gained: tuning positives it caught that the phrase as written "
                  "missed, at the fixed settings; alarms: on the background and on the other "
                  "phrases' clips):\n\n";
        for (std::size_t c = 0; c < k.candidates.size(); ++c) {
            const Candidate& cand = k.candidates[c];
            const bool kept = std::find(k.kept.begin(), k.kept.end(), c) != k.kept.end();
            report << "- `" << cand.pieces << "`: " << cand.source;
            if (c == 0) {
                report << "; kept (always)";
            } else {
                report << "; gained " << cand.result.gained << ", alarms " << cand.result.alarms
                       << "; " << (kept ? "kept" : "dropped");
                if (!kept) {
                    // Alarms are reported as the reason before a missing gain.
                    report << (cand.result.alarms > 0    ? " (raises alarms)"
                               : cand.result.gained == 0 ? " (adds nothing)"
                                                         : " (others added more)");
                }
            }
            report << "\n";
        }
        // Shown only without a user boost, since a user boost bypasses the cap.
        if (!k.holds_other.empty() && k.user_boost < 0) {
            report << "\nIts phrase holds the keyword \"" << Lower(k.holds_other)
                   << "\": boosted no higher than the fixed settings, or it would fire on that "
                      "keyword said alone.\n";
        }
        if (!k.shares_start.empty() && k.user_boost < 0) {
            report << "\nIt starts as \"" << Lower(k.shares_start)
                   << "\", whose boost is held at the fixed settings; lines that start alike "
                      "share the larger boost there, so this one is held too.\n";
        }
        if (k.stepped_back > 0) {
            report << "\nChecked with every keyword at its own setting, the first choice detected "
                      "less or alarmed more than the phrase as written: stepped back "
                   << k.stepped_back << " setting(s).\n";
        } else if (k.stepped_back < 0) {
            report << "\nChecked with every keyword at its own setting, no tuned setting stayed "
                      "as good as the phrase as written at the fixed settings: shipped as "
                      "written.\n";
        }
        report << "\nSettings tried with the kept spellings:\n\n| boost | threshold | detected | "
                  "alarms |\n"
                  "|---:|---:|---:|---:|\n";
        for (const SettingResult& s : k.settings) {
            // Every row with the chosen boost and threshold is marked, including the fixed row
            // after a fall back.
            const bool chosen = s.boost == k.chosen.boost && s.threshold == k.chosen.threshold;
            report << "| " << Format("%g", s.boost) << " | " << threshold_text(s.threshold) << " | "
                   << s.detections << " | " << s.alarms << (chosen ? " | ← chosen" : " |") << "\n";
        }
    }
    report << "\n## Time\n\n";
    for (const auto& [what, seconds] : timings) {
        report << "- " << what << ": " << Format("%.0f", seconds) << " s\n";
    }
    // The total covers the whole run, including parsing and loading before the first timing mark.
    report << "- in all: " << Format("%.0f", Since(start)) << " s (" << decodes << " decodes of "
           << Format("%.0f", audio_seconds) << " s of audio, " << request.jobs << " jobs)\n";
    result->report = report.str();
    return true;
}

}  // namespace tune
