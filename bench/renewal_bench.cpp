// How much of the audio the old stream heard last the loop should feed again to the stream that
// replaces it after a second of quiet. The loop is emulated here with the engine fed directly (the
// library's settings, energy gate, flushes and renewals, 100 ms buffers), with the length of that
// re-fed tail as a parameter.
//
// Each keyword clip follows a loud moment (0.2 s of noise) and silence, placed so that its start
// falls at a sweep of offsets around the end of the buffer in which the second of quiet is
// complete: the soft start of the keyword (below the energy gate) then lies in the renewing
// buffer, or before it. The clip's anchor is its first 10 ms window at or above the gate's level;
// an offset is where the anchor lies after the end of the renewing buffer.
//
// Whether the engine hears a clip also depends on where it falls among the engine's 320 ms decode
// chunks, so offsets are swept in small steps over more than a chunk. As a reference, each clip is
// also swept over 320 ms starting 400 ms after the renewal, its soft start then being heard by the
// new stream whatever the tail (no tail).
//
// Prints, per tail length: the clips heard at each offset range, and in all, and extra reports (a
// second report of one utterance, or another keyword). Prints figures; never fails.
//
// usage: kelmor-renewal-bench CLIPS [--model DIR] [--keywords FILE] [--lengths-ms 0,50,100]
//                             [--offsets-ms FROM,TO,STEP] [--no-reference] [--detail]
//   CLIPS: one clip a line, "PATH<TAB>KEYWORD"; PATH is a 16 kHz mono 16-bit WAV file or raw PCM.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

constexpr std::size_t kWindow = 160;  // 10 ms
constexpr std::size_t kLoudSamples = bench::kRate / 5;
// The loud moment is two whole buffers, so the quiet count starts with the next buffer and is
// complete at the end of the tenth quiet one.
constexpr std::size_t kRenewalAt = kLoudSamples + static_cast<std::size_t>(bench::kRate);
constexpr std::size_t kAfterClip = bench::kRate / 2;
constexpr int kReferenceFromMs = 400;
constexpr int kReferenceSpanMs = 320;

struct Clip {
    std::string name, keyword;
    std::vector<float> samples;
    std::size_t anchor = 0;  // first sample of the first window at or above the gate's level
};

// The first 10 ms window whose RMS reaches the energy gate's level; the clip's size if none does.
std::size_t Anchor(const std::vector<float>& x) {
    for (std::size_t s = 0; s + kWindow <= x.size(); s += kWindow) {
        float sum = 0;
        for (std::size_t i = s; i < s + kWindow; ++i) {
            sum += x[i] * x[i];
        }
        if (std::sqrt(sum / kWindow) >= bench::kEnergyThreshold) {
            return s;
        }
    }
    return x.size();
}

// Noise well above the gate (RMS about 0.1), the same every time.
std::vector<float> LoudMoment() {
    std::vector<float> x(kLoudSamples);
    std::uint32_t state = 12345;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.35f;
    }
    return x;
}

// One trial's audio: the loud moment, silence, and the clip with its anchor `offset_ms` after the
// end of the renewing buffer (the clip's own lead-in before the anchor is kept as far as it fits
// after the loud moment), then half a second of silence; whole buffers.
std::vector<float> Trial(const Clip& clip, int offset_ms) {
    static const std::vector<float> loud = LoudMoment();
    const long at = static_cast<long>(kRenewalAt) + offset_ms * bench::kRate / 1000;
    const long start =
        std::max(static_cast<long>(kLoudSamples), at - static_cast<long>(clip.anchor));
    const std::size_t from = clip.anchor - static_cast<std::size_t>(at - start);
    std::vector<float> x(static_cast<std::size_t>(start), 0.0f);
    std::copy(loud.begin(), loud.end(), x.begin());
    x.insert(x.end(), clip.samples.begin() + static_cast<long>(from), clip.samples.end());
    x.resize(x.size() + kAfterClip, 0.0f);
    x.resize((x.size() + bench::kBufferSamples - 1) / bench::kBufferSamples * bench::kBufferSamples,
             0.0f);
    return x;
}

std::vector<int> ParseInts(const std::string& text) {
    std::vector<int> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        values.push_back(std::atoi(item.c_str()));
    }
    return values;
}

struct Tally {
    int heard = 0, trials = 0, extra = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: kelmor-renewal-bench CLIPS [--model DIR] [--keywords FILE] "
                     "[--lengths-ms 0,50,...] [--offsets-ms FROM,TO,STEP] [--no-reference] "
                     "[--detail]\n");
        return 2;
    }
    std::string model_dir = KELMOR_MODEL_DIR;
    std::string keywords;
    std::vector<int> lengths_ms = {0, 50, 100, 150, 200, 300};
    std::vector<int> sweep = {-100, 310, 10};
    bool detail = false;
    bool reference = true;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--detail") {
            detail = true;
        } else if (flag == "--no-reference") {
            reference = false;
        } else if (i + 1 < argc && flag == "--model") {
            model_dir = argv[++i];
        } else if (i + 1 < argc && flag == "--keywords") {
            keywords = argv[++i];
        } else if (i + 1 < argc && flag == "--lengths-ms") {
            lengths_ms = ParseInts(argv[++i]);
        } else if (i + 1 < argc && flag == "--offsets-ms") {
            sweep = ParseInts(argv[++i]);
        }
    }
    if (sweep.size() != 3 || sweep[2] <= 0) {
        std::fprintf(stderr, "kelmor-renewal-bench: --offsets-ms FROM,TO,STEP\n");
        return 2;
    }
    bench::ModelFiles files(model_dir);
    if (!keywords.empty()) {
        files.keywords = keywords;
    }
    if (!files.Present()) {
        std::printf("renewal bench: no model in %s, skipped\n", model_dir.c_str());
        return 0;
    }

    std::vector<Clip> clips;
    for (bench::ListedClip& listed : bench::ReadClipList(argv[1])) {
        Clip clip{std::move(listed.name), std::move(listed.keyword), std::move(listed.samples)};
        clip.anchor = Anchor(clip.samples);
        if (clip.anchor < clip.samples.size()) {
            clips.push_back(std::move(clip));
        }
    }
    if (clips.empty()) {
        std::fprintf(stderr, "kelmor-renewal-bench: no clips in %s\n", argv[1]);
        return 1;
    }

    const SherpaOnnxKeywordSpotter* spotter =
        bench::MakeSpotter(files, bench::kFixedScore, bench::kFixedThreshold);
    if (spotter == nullptr) {
        std::printf("renewal bench: the engine refused the model, skipped\n");
        return 0;
    }
    std::vector<int> offsets;
    for (int ms = sweep[0]; ms <= sweep[1]; ms += sweep[2]) {
        offsets.push_back(ms);
    }
    std::vector<int> reference_offsets;
    for (int ms = kReferenceFromMs; ms < kReferenceFromMs + kReferenceSpanMs; ms += sweep[2]) {
        reference_offsets.push_back(ms);
    }
    // Offsets grouped by where the anchor lies: before the end of the renewing buffer, in the
    // first 100 ms after it, and later.
    const auto group = [](int ms) { return ms < 0 ? 0 : ms < 100 ? 1 : 2; };

    // Every clip at every offset with a tail of `tail_ms`; per group of offsets.
    const auto sweep_clips = [&](int tail_ms, const std::vector<int>& at, Tally(&groups)[3]) {
        bench::LoopEmulation loop(spotter, static_cast<std::size_t>(tail_ms) * bench::kRate / 1000);
        std::map<int, int> per_offset;
        for (const Clip& clip : clips) {
            std::string misses;
            for (int ms : at) {
                const std::vector<std::string> reported = loop.Run(Trial(clip, ms));
                int right = 0;
                for (const std::string& keyword : reported) {
                    right += keyword == clip.keyword ? 1 : 0;
                }
                const int heard = right > 0 ? 1 : 0;
                Tally& g = groups[group(ms)];
                g.heard += heard;
                ++g.trials;
                g.extra += static_cast<int>(reported.size()) - heard;
                per_offset[ms] += heard;
                if (heard == 0) {
                    misses += " " + std::to_string(ms);
                }
            }
            if (detail && !misses.empty()) {
                std::printf("    %d ms: %s missed at%s\n", tail_ms, clip.name.c_str(),
                            misses.c_str());
            }
        }
        if (detail) {
            std::printf("    heard per offset (ms):");
            for (const auto& [ms, heard] : per_offset) {
                std::printf(" %d:%d", ms, heard);
            }
            std::printf("\n");
        }
    };
    const auto cell = [](int heard, int trials) {
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d %3.0f%%", heard, trials,
                      trials > 0 ? 100.0 * heard / trials : 0.0);
        return std::string(text);
    };

    std::printf(
        "renewal bench: %zu clips, anchor %d..%d ms after the renewing buffer, step %d ms\n",
        clips.size(), sweep[0], sweep[1], sweep[2]);
    if (reference) {
        Tally groups[3];
        const double cpu_start = bench::ThreadCpuMs();
        sweep_clips(0, reference_offsets, groups);
        std::printf(
            "reference, anchor %d..%d ms after the renewal, no tail: heard %s, extra %d "
            "(%.1f s CPU)\n",
            kReferenceFromMs, kReferenceFromMs + kReferenceSpanMs - sweep[2],
            cell(groups[2].heard, groups[2].trials).c_str(), groups[2].extra,
            (bench::ThreadCpuMs() - cpu_start) / 1000);
    }
    std::printf("%6s  %16s %16s %16s %16s  %5s  %6s\n", "tail", "anchor < 0", "0..99 ms",
                ">= 100 ms", "all", "extra", "cpu s");
    for (int length_ms : lengths_ms) {
        Tally groups[3];
        const double cpu_start = bench::ThreadCpuMs();
        sweep_clips(length_ms, offsets, groups);
        const double cpu_s = (bench::ThreadCpuMs() - cpu_start) / 1000;
        std::printf("%3d ms  %16s %16s %16s %16s  %5d  %6.1f\n", length_ms,
                    cell(groups[0].heard, groups[0].trials).c_str(),
                    cell(groups[1].heard, groups[1].trials).c_str(),
                    cell(groups[2].heard, groups[2].trials).c_str(),
                    cell(groups[0].heard + groups[1].heard + groups[2].heard,
                         groups[0].trials + groups[1].trials + groups[2].trials)
                        .c_str(),
                    groups[0].extra + groups[1].extra + groups[2].extra, cpu_s);
        std::fflush(stdout);
    }
    SherpaOnnxDestroyKeywordSpotter(spotter);
    return 0;
}
