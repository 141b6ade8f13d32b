// What a sudden loud sound does to a keyword spoken soon after it, and what the loop's renewal
// rules do about it. The loop is emulated with the engine fed directly (the library's settings,
// energy gate, flushes and renewals, 100 ms buffers; bench::LoopEmulation).
//
// Each trial starts a stream in a quiet room (low noise at -69 dBFS, below the energy gate) at a
// random point of the loop's renewal cycle, then plays a sound, a gap of the same quiet room, the
// keyword clip from its onset, and 1.5 s of the room. The clip's onset is its first 10 ms window
// within 20 dB of its loudest; 150 ms before it are kept, so its soft start is heard. The gap runs
// from the end of the sound to that onset.
//
// The sounds are those of the real-voice evaluation's sudden-sound stream, which
// bench/eval/make_sudden_stream.py writes to OUT/sounds/KIND.raw (burst, knock, clap, cough, thump;
// see there), and none: the same trial without a sound.
//
// With --pause the same trials measure a phrase said with a pause instead: each line of CLIPS
// then has a third column, the first word recorded apart, which takes the sound's place; the
// gaps are the pauses between the words, and the phrase is the keyword to hear.
//
// Rules compared (--rules, comma-separated). Through the library's own listening policy
// (bench::PolicyRun):
//   loop           the loop as it is: renewal after 1 s of quiet, and before loud input that
//                  follows 300 ms of quiet, 100 ms re-fed, the old stream held on beside the new
//   held-W         as loop, the old stream held on for W ms
//   onset-Q        renewal before loud input after Q ms of quiet, the old stream ended there
//                  (onset-300 is the loop before the held stream)
//   quiet-only     the loop before that renewal: after 1 s of quiet only
// Emulated (bench::LoopEmulation):
//   onset-Q-tail-T as onset-Q, the new stream hearing the last T ms of the pause first
//   and, each a change to quiet-only:
//   loop-Q         renewal after Q ms of quiet
//   loud-Q         renewal after Q ms of quiet once the stream has heard a loud buffer, after
//                  1 s otherwise
//   second-L       where quiet follows a loud buffer a second stream starts, hears the same
//                  audio and after L ms replaces the first
//   engine         no renewal for quiet: the engine's own resets only
//   fresh          a new stream at the clip's onset, which hears nothing of the sound: what the
//                  keyword gives with no state left from the sound
//
// Prints per rule the clips heard per gap, over all sounds and per sound, and the CPU it took.
// Figures only; never fails.
//
// usage: kelmor-sudden-bench CLIPS --phrases FILE --sounds-dir DIR [--model DIR] [--rules ...]
//                            [--gaps-ms 200,400,...] [--sounds none,burst,...] [--limit N]
//        kelmor-sudden-bench CLIPS --phrases FILE --pause [--model DIR] [--rules ...]
//                            [--gaps-ms 100,150,...] [--limit N]
//   CLIPS: one clip a line, "PATH<TAB>phrase", with --pause "SECOND<TAB>phrase<TAB>FIRST"; each
//   PATH is 16 kHz mono 16-bit raw PCM or a WAV file.
//   FILE: the phrases, one a line, as kelmor-pack takes them (the clips' phrases among them).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pack.h"
#include "policy_run.h"

namespace {

constexpr std::size_t kWindow = 160;  // 10 ms
constexpr std::size_t kRate = bench::kRate;
constexpr float kRoomRms = 0.000355f;  // -69 dBFS
constexpr float kClipPeak = 0.7f;

// A deterministic generator, so every run plays the same audio.
class Noise {
  public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    float Uniform() {  // in [-1, 1)
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }

  private:
    std::uint32_t state_;
};

float Rms(const float* x, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return n > 0 ? static_cast<float>(std::sqrt(sum / static_cast<double>(n))) : 0.0f;
}

void ScaleToPeak(std::vector<float>& x, float peak) {
    float now = 0;
    for (float v : x) {
        now = std::max(now, std::fabs(v));
    }
    for (float& v : x) {
        v *= now > 0 ? peak / now : 0.0f;
    }
}

// A sound of the stream maker's (OUT/sounds/KIND.raw); "none" is no sound.
std::vector<float> LoadSound(const std::string& dir, const std::string& kind, bool* ok) {
    std::vector<float> x;
    *ok = true;
    if (kind == "none") {
        return x;
    }
    const std::string path = dir + "/" + kind + ".raw";
    *ok = bench::Exists(path);
    const std::string pcm = bench::ReadAll(path);
    bench::ToFloat(pcm.data(), pcm.size(), x);
    return x;
}

// The RMS of the loudest 10 ms window.
float Loudest(const std::vector<float>& x) {
    float loudest = 0;
    for (std::size_t s = 0; s + kWindow <= x.size(); s += kWindow) {
        loudest = std::max(loudest, Rms(x.data() + s, kWindow));
    }
    return loudest;
}

// The first 10 ms window within 20 dB of the loudest; the clip's size if it is silent.
std::size_t Onset(const std::vector<float>& x) {
    const float loudest = Loudest(x);
    for (std::size_t s = 0; s + kWindow <= x.size(); s += kWindow) {
        if (loudest > 0 && Rms(x.data() + s, kWindow) >= loudest * 0.1f) {
            return s;
        }
    }
    return x.size();
}

// Past the last 10 ms window within 30 dB of the loudest, and 30 ms more: where a word said
// apart ends.
std::size_t WordEnd(const std::vector<float>& x) {
    const float loudest = Loudest(x);
    std::size_t end = 0;
    for (std::size_t s = 0; s + kWindow <= x.size(); s += kWindow) {
        if (loudest > 0 && Rms(x.data() + s, kWindow) >= loudest * 0.0316f) {
            end = s + kWindow;
        }
    }
    return std::min(x.size(), end + 30 * kRate / 1000);
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        items.push_back(item);
    }
    return items;
}

// One trial's audio in whole buffers, and where the clip starts.
struct Trial {
    std::vector<float> x;
    std::size_t clip_at = 0;
};

// `clip` from 150 ms before its onset, at a peak of kClipPeak.
Trial MakeTrial(const bench::ListedClip& clip, const std::vector<float>& sound, int gap_ms,
                int lead_ms, std::uint32_t seed) {
    Trial t;
    const std::size_t lead = static_cast<std::size_t>(lead_ms) * kRate / 1000;
    const std::size_t gap = static_cast<std::size_t>(gap_ms) * kRate / 1000;
    const std::size_t onset_lead = 150 * kRate / 1000;
    // The clip's kept lead-in lies inside the gap (the gap ends at the onset).
    const std::size_t before_clip = lead + sound.size() + (gap > onset_lead ? gap - onset_lead : 0);
    t.x.assign(before_clip, 0.0f);
    std::copy(sound.begin(), sound.end(), t.x.begin() + static_cast<long>(lead));
    t.clip_at = before_clip / bench::kBufferSamples * bench::kBufferSamples;
    t.x.insert(t.x.end(), clip.samples.begin(), clip.samples.end());
    t.x.resize(t.x.size() + static_cast<std::size_t>(1.5 * kRate), 0.0f);
    t.x.resize(
        (t.x.size() + bench::kBufferSamples - 1) / bench::kBufferSamples * bench::kBufferSamples,
        0.0f);
    Noise room(seed);
    const float scale = kRoomRms * std::sqrt(3.0f);  // uniform noise of that RMS
    for (float& v : t.x) {
        v += scale * room.Uniform();
    }
    return t;
}

// A rule: the library's listening policy with its renewal rules, or the loop emulated.
struct Rule {
    bool policy = false;
    bench::PolicyRun::Rules policy_rules;
    bench::LoopEmulation::Rules emulated;
};

Rule ParseRule(const std::string& name, bool* ok) {
    Rule rule;
    *ok = true;
    const auto ms = [&](const std::string& prefix) {
        return static_cast<std::int32_t>(std::atoi(name.c_str() + prefix.size()) *
                                         static_cast<int>(kRate) / 1000);
    };
    if (name == "loop") {
        rule.policy = true;
        return rule;
    }
    if (name.rfind("held-", 0) == 0) {
        rule.policy = true;
        rule.policy_rules.held_stream_limit = ms("held-");
        return rule;
    }
    if (name == "quiet-only" ||
        (name.rfind("onset-", 0) == 0 && name.find("-tail-") == std::string::npos)) {
        rule.policy = true;
        rule.policy_rules.onset_renewal_quiet = name == "quiet-only" ? 0 : ms("onset-");
        rule.policy_rules.held_stream_limit = 0;
        return rule;
    }
    bench::LoopEmulation::Rules& rules = rule.emulated;
    if (name.rfind("onset-", 0) == 0) {
        rules.onset_samples = ms("onset-");
        rules.onset_tail_samples = static_cast<std::size_t>(
            std::atoi(name.c_str() + name.find("-tail-") + 6) * static_cast<int>(kRate) / 1000);
        return rule;
    }
    rules.onset_samples = 0;
    if (name == "fresh") {
    } else if (name == "engine") {
        rules.quiet_samples = rules.after_loud_samples = 0;
    } else if (name.rfind("loop-", 0) == 0) {
        rules.quiet_samples = rules.after_loud_samples = ms("loop-");
    } else if (name.rfind("second-", 0) == 0) {
        rules.second_samples = ms("second-");
    } else if (name.rfind("loud-", 0) == 0) {
        rules.after_loud_samples = ms("loud-");
    } else {
        *ok = false;
    }
    return rule;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: kelmor-sudden-bench CLIPS --phrases FILE --sounds-dir DIR "
                     "[--model DIR] "
                     "[--rules loop,loud-500,...] [--gaps-ms 200,400,...] "
                     "[--sounds none,burst,...] [--limit N]\n");
        return 2;
    }
    std::string model_dir = KELMOR_MODEL_DIR;
    std::string phrases_path, sounds_dir;
    std::vector<std::string> rule_names = {"quiet-only", "loop", "fresh"};
    std::vector<std::string> gap_texts =
        Split("200,300,400,500,600,700,800,900,1000,1100,1300,1500");
    std::vector<std::string> sounds = {"none", "burst", "knock", "clap", "cough", "thump"};
    std::size_t limit = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) {
            break;
        }
        if (flag == "--pause") {
            continue;  // takes no value
        }
        if (flag == "--model") {
            model_dir = argv[++i];
        } else if (flag == "--sounds-dir") {
            sounds_dir = argv[++i];
        } else if (flag == "--phrases") {
            phrases_path = argv[++i];
        } else if (flag == "--rules") {
            rule_names = Split(argv[++i]);
        } else if (flag == "--gaps-ms") {
            gap_texts = Split(argv[++i]);
        } else if (flag == "--sounds") {
            sounds = Split(argv[++i]);
        } else if (flag == "--limit") {
            limit = static_cast<std::size_t>(std::atol(argv[++i]));
        }
    }
    const bool pause = std::find(argv + 2, argv + argc, std::string("--pause")) != argv + argc;
    if (pause) {
        sounds = {"phrase"};
    }
    bench::ModelFiles files(model_dir);
    files.keywords = model_dir + "/keywords.txt";
    if (!files.Present() || phrases_path.empty()) {
        std::printf("sudden bench: no model in %s or no --phrases, skipped\n", model_dir.c_str());
        return 0;
    }
    std::string keywords, reason;
    if (!PhrasesToKeywords(bench::ReadAll(phrases_path), model_dir + "/bpe.model", &keywords,
                           &reason)) {
        std::fprintf(stderr, "kelmor-sudden-bench: %s\n", reason.c_str());
        return 1;
    }
    char keywords_path[] = "/tmp/kelmor-sudden-keywords-XXXXXX";
    const int fd = mkstemp(keywords_path);
    if (fd < 0 ||
        write(fd, keywords.data(), keywords.size()) != static_cast<ssize_t>(keywords.size())) {
        std::fprintf(stderr, "kelmor-sudden-bench: cannot write the keyword lines\n");
        return 1;
    }
    close(fd);
    files.keywords = keywords_path;

    // Each clip from 150 ms before its onset, at a peak of kClipPeak.
    std::vector<bench::ListedClip> clips;
    for (bench::ListedClip& clip : bench::ReadClipList(argv[1])) {
        if (limit != 0 && clips.size() >= limit) {
            break;
        }
        const std::size_t onset = Onset(clip.samples);
        if (onset >= clip.samples.size()) {
            continue;
        }
        const std::size_t from = onset > 150 * kRate / 1000 ? onset - 150 * kRate / 1000 : 0;
        clip.samples.erase(clip.samples.begin(), clip.samples.begin() + static_cast<long>(from));
        ScaleToPeak(clip.samples, kClipPeak);
        if (pause) {
            // The first word from its own onset to its end, as loud as the second.
            std::vector<float>& first = clip.first_samples;
            const std::size_t first_onset = Onset(first);
            if (first_onset >= first.size()) {
                continue;
            }
            first.resize(WordEnd(first));
            const std::size_t lead = 150 * kRate / 1000;
            first.erase(
                first.begin(),
                first.begin() + static_cast<long>(first_onset > lead ? first_onset - lead : 0));
            ScaleToPeak(first, kClipPeak);
        }
        clips.push_back(std::move(clip));
    }
    const SherpaOnnxKeywordSpotter* spotter =
        bench::MakeSpotter(files, bench::kFixedScore, bench::kFixedThreshold);
    std::remove(keywords_path);
    if (clips.empty() || spotter == nullptr) {
        std::fprintf(stderr, "kelmor-sudden-bench: no clips, or the engine refused the model\n");
        return 1;
    }

    std::printf("sudden bench: %zu clips, %zu sounds, gaps (ms) %s", clips.size(), sounds.size(),
                gap_texts.front().c_str());
    for (std::size_t g = 1; g < gap_texts.size(); ++g) {
        std::printf(",%s", gap_texts[g].c_str());
    }
    std::printf("\n");
    for (const std::string& rule_name : rule_names) {
        bool ok = false;
        const Rule rule = ParseRule(rule_name, &ok);
        if (!ok) {
            std::fprintf(stderr, "kelmor-sudden-bench: unknown rule %s\n", rule_name.c_str());
            return 2;
        }
        bench::LoopEmulation loop(spotter, rule.emulated);
        bench::PolicyRun policy(spotter, rule.policy_rules);
        const double cpu_start = bench::ThreadCpuMs();
        double audio_s = 0;
        // heard[sound][gap], and the extra reports (another keyword, or a second one).
        std::map<std::string, std::vector<int>> heard;
        int extra = 0;
        for (const std::string& sound_name : sounds) {
            bool found = pause;
            const std::vector<float> sound =
                pause ? std::vector<float>() : LoadSound(sounds_dir, sound_name, &found);
            if (!found) {
                std::fprintf(stderr, "kelmor-sudden-bench: no sound %s in %s\n", sound_name.c_str(),
                             sounds_dir.c_str());
                return 1;
            }
            std::vector<int>& row = heard[sound_name];
            row.assign(gap_texts.size(), 0);
            for (std::size_t g = 0; g < gap_texts.size(); ++g) {
                const int gap_ms = std::atoi(gap_texts[g].c_str());
                for (std::size_t c = 0; c < clips.size(); ++c) {
                    // Where in the renewal cycle the sound comes: spread over a second, the same
                    // for every rule.
                    const auto seed = static_cast<std::uint32_t>(c * 7919 + g * 104729 + 17);
                    const int lead_ms = 200 + static_cast<int>(seed % 1000);
                    const Trial trial = MakeTrial(clips[c], pause ? clips[c].first_samples : sound,
                                                  gap_ms, lead_ms, seed);
                    audio_s += static_cast<double>(trial.x.size()) / kRate;
                    const std::vector<std::string> reported = rule.policy ? policy.Run(trial.x)
                                                              : rule_name == "fresh"
                                                                  ? loop.Run(trial.x, trial.clip_at)
                                                                  : loop.Run(trial.x);
                    int right = 0;
                    for (const std::string& k : reported) {
                        right += k == clips[c].keyword ? 1 : 0;
                    }
                    row[g] += right > 0 ? 1 : 0;
                    extra += static_cast<int>(reported.size()) - (right > 0 ? 1 : 0);
                }
            }
        }
        const double cpu_s = (bench::ThreadCpuMs() - cpu_start) / 1000;
        std::printf(
            "\n%s: heard of %zu per gap; extra reports %d; %.0f s CPU for %.0f s of audio\n",
            rule_name.c_str(), clips.size(), extra, cpu_s, audio_s);
        std::printf("%-8s", "gap ms");
        for (const std::string& g : gap_texts) {
            std::printf(" %5s", g.c_str());
        }
        std::printf("\n");
        std::vector<int> sounded(gap_texts.size(), 0);
        for (const std::string& sound_name : sounds) {
            std::printf("%-8s", sound_name.c_str());
            for (std::size_t g = 0; g < gap_texts.size(); ++g) {
                std::printf(" %5d", heard[sound_name][g]);
                sounded[g] += sound_name == "none" ? 0 : heard[sound_name][g];
            }
            std::printf("\n");
        }
        const std::size_t with_sound = sounds.size() - (heard.count("none") != 0 ? 1 : 0);
        if (with_sound > 0) {
            std::printf("%-8s", pause ? "heard %" : "sounds %");
            for (std::size_t g = 0; g < gap_texts.size(); ++g) {
                std::printf(" %5.1f",
                            100.0 * sounded[g] / static_cast<double>(with_sound * clips.size()));
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    SherpaOnnxDestroyKeywordSpotter(spotter);
    return 0;
}
