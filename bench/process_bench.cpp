// What a host pays for the whole process: kelmor-listen (the library loaded as hosts load it,
// listening through its real capture path) against kelmor-minimal-host (ALSA read in 100 ms
// blocks, fed to the engine directly), both capturing ALSA's `default` device from a private
// PulseAudio server whose pipe source is fed at real time.
//
// The runs alternate (library, minimal, library, minimal, ...). Each run gets the same audio:
// a lead-in while the program loads, then the measured window (keywords, other speech, pink
// noise and silence in 20 s blocks), then a short gap while it stops. For each run the CPU time
// of the whole process (user + system, all threads, from /proc/PID/stat) over the window is
// divided by the window's length; resident memory is read at the window's end. The per-pair
// ratios (library / minimal of the same pair) are summarised by min, median and max.
//
// Usage: kelmor-process-bench [--pairs N] [--seconds S] [--library-dir DIR] [--keywords FILE]
//                             [--only library|minimal] [--same-work]
//   --library-dir DIR   the folder holding libkelmor.so and its sherpa-onnx/ layout
//                       (default: the build's)
//   --keywords FILE     the keyword lines (pieces) the minimal host is given (default: the model's)
//   --only P            run only one of the two programs, in N pairs of runs (the noise)
//   --same-work         the minimal host also does the library's work on the samples (energy
//                       gate, flushes and new streams): the ratio is then the library's plumbing
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_env.h"
#include "bench_util.h"
#include "measure.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBytesPerSecond = 32000.0;
constexpr double kLeadSeconds = 6.0;  // loading and settling; not measured
constexpr double kGapSeconds = 4.0;   // stopping, between runs
constexpr double kBlockSeconds = 20.0;

struct Utterance {
    double start, end;  // seconds from the start of the run
    std::string keyword;
};

struct Segment {
    std::string audio;
    std::vector<Utterance> utterances;
    double window_start = 0, window_end = 0;
};

std::string Wav(const std::string& name) {
    return bench::LoadWavPcm(std::string(KELMOR_MODEL_DIR) + "/test_wavs/" + name);
}

std::string Cut(const std::string& pcm, double seconds) {
    return pcm.substr(0,
                      std::min(pcm.size(), static_cast<std::size_t>(seconds * bench::kRate) * 2));
}

// One run's audio: lead-in, `blocks` 20 s blocks, gap.
Segment MakeSegment(int blocks) {
    struct Keyword {
        std::string pcm, name;
    };
    const std::vector<Keyword> keywords = {{Wav("hey_jarvis.wav"), "HEY_JARVIS"},
                                           {Wav("hello_world.wav"), "HELLO_WORLD"},
                                           {Wav("hey_computer.wav"), "HEY_COMPUTER"}};
    const std::string negative = Wav("negative_speech.wav");
    const std::string noise = Cut(Wav("pink_noise_10s.wav"), 4.0);
    Segment s;
    s.audio = bench::Silence(kLeadSeconds);
    s.window_start = kLeadSeconds;
    auto say = [&s](const Keyword& k) {
        const double start = static_cast<double>(s.audio.size()) / kBytesPerSecond;
        s.audio += k.pcm;
        s.utterances.push_back(
            {start, static_cast<double>(s.audio.size()) / kBytesPerSecond, k.name});
    };
    for (int b = 0; b < blocks; ++b) {
        const std::size_t block_start = s.audio.size();
        say(keywords[static_cast<std::size_t>(b) % 3]);
        s.audio += bench::Silence(2.0) + negative;
        say(keywords[static_cast<std::size_t>(b + 1) % 3]);
        s.audio += bench::Silence(1.5) + noise;
        say(keywords[static_cast<std::size_t>(b + 2) % 3]);
        const double used = static_cast<double>(s.audio.size() - block_start) / kBytesPerSecond;
        s.audio += bench::Silence(kBlockSeconds - used);
    }
    s.window_end = static_cast<double>(s.audio.size()) / kBytesPerSecond;
    s.audio += bench::Silence(kGapSeconds);
    return s;
}

// User + system CPU, in ms, from /proc/PID/stat: of the whole process, all its threads, ended ones
// included.
double StatCpuMs(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
        if (i == 11 || i == 12) {  // utime, stime
            ticks += std::atof(field.c_str());
        }
    }
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ProcessCpuMs(pid_t pid) {
    return StatCpuMs("/proc/" + std::to_string(pid) + "/stat");
}

// What one thread has used so far: CPU ms (user and system), and the times it went to sleep of its
// own accord (voluntary context switches: each is followed by a wakeup).
struct ThreadUse {
    long tid = 0;
    std::string name;
    double cpu_ms = 0;
    double sleeps = 0;
};

// The time a thread has spent on a processor, in ms, from its schedstat file (kept in ns: finer
// than the clock ticks of its stat file, which matters for threads that run 50 us at a time).
double ScheduledMs(const std::string& path) {
    std::ifstream in(path);
    double ns = -1;
    return in >> ns ? ns / 1e6 : -1;
}

// Each live thread of `pid`, by thread id.
std::vector<ThreadUse> ThreadsOf(pid_t pid) {
    std::vector<ThreadUse> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(dir.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string task = dir + "/" + entry->d_name;
            ThreadUse use;
            use.tid = std::atol(entry->d_name);
            use.cpu_ms = ScheduledMs(task + "/schedstat");
            use.sleeps = measure::StatusField(task + "/status", "voluntary_ctxt_switches:");
            std::getline(std::ifstream(task + "/comm"), use.name);
            threads.push_back(use);
        }
        closedir(tasks);
    }
    std::sort(threads.begin(), threads.end(),
              [](const ThreadUse& a, const ThreadUse& b) { return a.tid < b.tid; });
    return threads;
}

struct Run {
    std::string program;
    double cpu_ms_per_s = 0;   // over the window
    double cpu_before_ms = 0;  // from exec to the window's start (load, settling)
    double total_cpu_ms = 0;   // the whole life, from wait4
    double rss_mib = 0, hwm_mib = 0;
    int detected = 0, utterances = 0, other_wakes = 0;
    // Each thread over the window, oldest first: name, CPU ms per s of audio, wakeups per s.
    std::string threads;
    bool ok = false;
};

struct Wake {
    double at;
    std::string keyword;
};

// "WAKE n t [KEYWORD]" lines; a line without a keyword takes the next "Keyword detected: "
// line of the library's log (the log line comes first, on the same thread).
std::vector<Wake> ReadWakes(const std::string& out, const std::string& err) {
    std::vector<std::string> named;
    std::istringstream log(err);
    std::string line;
    const std::string marker = "Keyword detected: ";
    while (std::getline(log, line)) {
        const std::size_t at = line.find(marker);
        if (at != std::string::npos) {
            named.push_back(line.substr(at + marker.size()));
        }
    }
    std::vector<Wake> wakes;
    std::istringstream lines(out);
    std::size_t next_named = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, keyword;
        long count = 0;
        double at = 0;
        if (!(words >> word >> count >> at) || word != "WAKE") {
            continue;
        }
        if (!(words >> keyword)) {
            keyword = next_named < named.size() ? named[next_named++] : "?";
        }
        wakes.push_back({at, keyword});
    }
    return wakes;
}

void Score(const Segment& segment, const std::vector<Wake>& wakes, Run& run) {
    std::vector<int> heard(segment.utterances.size(), 0);
    for (const Wake& wake : wakes) {
        if (wake.at < segment.window_start || wake.at > segment.window_end + kGapSeconds) {
            continue;
        }
        bool matched = false;
        for (std::size_t u = 0; u < segment.utterances.size(); ++u) {
            const Utterance& utt = segment.utterances[u];
            if (wake.keyword == utt.keyword && wake.at >= utt.start && wake.at <= utt.end + 3.0) {
                ++heard[u];
                matched = true;
                break;
            }
        }
        run.other_wakes += matched ? 0 : 1;
    }
    run.utterances = static_cast<int>(segment.utterances.size());
    run.detected =
        static_cast<int>(std::count_if(heard.begin(), heard.end(), [](int h) { return h > 0; }));
}

Run RunOne(const std::string& program, const std::vector<std::string>& argv, const Segment& segment,
           Clock::time_point start, const std::string& dir, int index) {
    Run run;
    run.program = program;
    const std::string out_path = dir + "/run" + std::to_string(index) + ".out";
    const std::string err_path = dir + "/run" + std::to_string(index) + ".err";
    std::this_thread::sleep_until(start);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    auto at = [start](double seconds) {
        return start + std::chrono::microseconds(static_cast<long>(seconds * 1e6));
    };
    std::this_thread::sleep_until(at(segment.window_start));
    const double cpu0 = ProcessCpuMs(child);
    const auto threads0 = ThreadsOf(child);
    std::this_thread::sleep_until(at(segment.window_end));
    const double cpu1 = ProcessCpuMs(child);
    const auto threads1 = ThreadsOf(child);
    const double window = segment.window_end - segment.window_start;
    for (const ThreadUse& now : threads1) {
        ThreadUse before;
        for (const ThreadUse& then : threads0) {
            before = then.tid == now.tid ? then : before;
        }
        char cell[96];
        std::snprintf(cell, sizeof cell, " %s:%.2f/%.1f", now.name.c_str(),
                      (now.cpu_ms - before.cpu_ms) / window, (now.sleeps - before.sleeps) / window);
        run.threads += cell;
    }
    const std::string status_file = "/proc/" + std::to_string(child) + "/status";
    run.rss_mib = measure::StatusField(status_file, "VmRSS:") / 1024.0;
    run.hwm_mib = measure::StatusField(status_file, "VmHWM:") / 1024.0;
    // Wakes from the window's last utterance may come a little after it.
    std::this_thread::sleep_until(at(segment.window_end + kGapSeconds * 0.5));
    kill(child, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    run.total_cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    run.cpu_before_ms = cpu0;
    run.cpu_ms_per_s = (cpu1 - cpu0) / window;
    run.ok = cpu0 >= 0 && cpu1 >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        std::fprintf(stderr, "kelmor-process-bench: %s failed (status %d):\n%s\n", program.c_str(),
                     status, audio_env::ReadFile(err_path).c_str());
    }
    Score(segment, ReadWakes(audio_env::ReadFile(out_path), audio_env::ReadFile(err_path)), run);
    return run;
}

// Median (of the two middle ones for an even count), min and max of some values; for positive
// values such as per-pair ratios also the geometric mean with its 95% confidence interval
// (Student's t over the logarithms).
struct Spread {
    double median = NAN, min = NAN, max = NAN, mean = NAN, low = NAN, high = NAN;
    std::size_t n = 0;
};
Spread SummariseSpread(std::vector<double> ratios) {
    Spread r;
    r.n = ratios.size();
    if (ratios.empty()) {
        return r;
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    r.median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    r.min = ratios.front();
    r.max = ratios.back();
    double sum = 0, squares = 0;
    for (double x : ratios) {
        sum += std::log(x);
    }
    const double mean = sum / static_cast<double>(n);
    for (double x : ratios) {
        squares += (std::log(x) - mean) * (std::log(x) - mean);
    }
    r.mean = std::exp(mean);
    if (n >= 2) {
        // Two-sided 95% quantiles of Student's t for 1 to 15 degrees of freedom, then ~normal.
        static const double kT[] = {12.71, 4.30, 3.18, 2.78, 2.57, 2.45, 2.36, 2.31,
                                    2.26,  2.23, 2.20, 2.18, 2.16, 2.14, 2.13};
        const double t = n - 1 <= 15 ? kT[n - 2] : 2.0;
        const double half =
            t * std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(static_cast<double>(n));
        r.low = std::exp(mean - half);
        r.high = std::exp(mean + half);
    }
    return r;
}

void PrintRatios(const char* what, const Spread& r) {
    std::printf(
        "%s: median %+.1f%%, min %+.1f%%, max %+.1f%% (%zu pairs); geometric mean %+.1f%%, "
        "95%% interval %+.1f%% to %+.1f%%\n",
        what, 100 * (r.median - 1), 100 * (r.min - 1), 100 * (r.max - 1), r.n, 100 * (r.mean - 1),
        100 * (r.low - 1), 100 * (r.high - 1));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kelmor-process-bench [--pairs N] [--seconds S] [--library-dir DIR] "
                 "[--keywords FILE] [--only library|minimal] [--same-work]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    double seconds = 60;
    std::string library_dir = KELMOR_LIBRARY_DIR;
    std::string keywords;
    std::string only;
    bool same_work = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--same-work") {
            same_work = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        if (arg == "--pairs") {
            pairs = std::atoi(argv[++i]);
        } else if (arg == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--library-dir") {
            library_dir = argv[++i];
        } else if (arg == "--keywords") {
            keywords = argv[++i];
        } else if (arg == "--only") {
            only = argv[++i];
        } else {
            return Usage();
        }
    }
    if (pairs < 1 || seconds < 1 || (!only.empty() && only != "library" && only != "minimal")) {
        return Usage();
    }
    const Segment segment = MakeSegment(static_cast<int>(std::ceil(seconds / kBlockSeconds)));
    if (segment.utterances.empty() || segment.audio.size() < 32000) {
        std::fprintf(stderr, "kelmor-process-bench: test wavs not found in %s\n", KELMOR_MODEL_DIR);
        return 1;
    }
    const double segment_seconds = static_cast<double>(segment.audio.size()) / kBytesPerSecond;

    std::vector<std::string> library = {KELMOR_LISTEN, "--library", library_dir + "/libkelmor.so",
                                        "--log-level", "1"};
    std::vector<std::string> minimal = {KELMOR_MINIMAL_HOST};
    if (same_work) {
        minimal.push_back("--same-work");
    }
    if (!keywords.empty()) {
        minimal.insert(minimal.end(), {"--keywords", keywords});
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> order;
    // With --only, a pair is two runs of the same program.
    for (int p = 0; p < pairs; ++p) {
        if (only != "minimal") {
            order.emplace_back("library", library);
        }
        if (only != "library") {
            order.emplace_back("minimal", minimal);
        }
        if (!only.empty()) {
            order.push_back(order.back());
        }
    }

    audio_env::TempDir home;
    audio_env::PulseServer server(home.path());
    if (!server.Start()) {
        std::fprintf(stderr, "kelmor-process-bench: %s\n", server.error().c_str());
        return 1;
    }
    audio_env::UseAlsaConfig(home.path(), audio_env::PulseConfig(server.socket()));
    std::string audio;
    for (std::size_t r = 0; r < order.size(); ++r) {
        audio += segment.audio;
    }

    std::printf(
        "whole process at real time: %zu runs of %.0f s (%.0f s measured each), minimal host %s, "
        "load average %s",
        order.size(), segment_seconds, segment.window_end - segment.window_start,
        same_work ? "doing the library's work on the samples" : "as a user writes it",
        audio_env::ReadFile("/proc/loadavg").c_str());
    std::printf("%-8s %10s %10s %10s %8s %8s %9s %7s  %s\n", "run", "cpu ms/s", "cpu before",
                "total ms", "rss MiB", "hwm MiB", "detected", "other",
                "per thread name:cpu ms/s/wakeups per s (main first)");
    std::fflush(stdout);
    audio_env::Feeder feeder(server.fifo(), audio);
    const Clock::time_point start = Clock::now();
    std::vector<Run> runs;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const auto run_start =
            start + std::chrono::microseconds(static_cast<long>(r * segment_seconds * 1e6));
        Run run = RunOne(order[r].first, order[r].second, segment, run_start, home.path(),
                         static_cast<int>(r));
        std::printf("%-8s %10.2f %10.0f %10.0f %8.1f %8.1f %6d/%-2d %7d %s\n", run.program.c_str(),
                    run.cpu_ms_per_s, run.cpu_before_ms, run.total_cpu_ms, run.rss_mib, run.hwm_mib,
                    run.detected, run.utterances, run.other_wakes, run.threads.c_str());
        std::fflush(stdout);
        runs.push_back(run);
    }
    feeder.Stop();

    auto column = [&runs](const std::string& program, double Run::*field) {
        std::vector<double> values;
        for (const Run& run : runs) {
            if (run.program == program && run.ok) {
                values.push_back(run.*field);
            }
        }
        return values;
    };
    std::printf("\n%-28s %9s %9s %9s\n", "", "median", "min", "max");
    for (const char* program : {"library", "minimal"}) {
        for (auto [label, field] : {std::pair{"cpu ms per s of audio", &Run::cpu_ms_per_s},
                                    std::pair{"resident MiB", &Run::rss_mib}}) {
            const Spread s = SummariseSpread(column(program, field));
            if (s.n > 0) {
                std::printf("%-7s %-20s %9.2f %9.2f %9.2f\n", program, label, s.median, s.min,
                            s.max);
            }
        }
    }
    // Detections over all runs of each program, for scripts that read the summary.
    for (const char* program : {"library", "minimal"}) {
        double detected = 0, utterances = 0, other = 0;
        for (const Run& run : runs) {
            if (run.program == program) {
                detected += run.detected;
                utterances += run.utterances;
                other += run.other_wakes;
            }
        }
        if (utterances > 0) {
            const std::string key = std::string("process_") + program;
            bench::Summary((key + "_detected").c_str(), detected);
            bench::Summary((key + "_utterances").c_str(), utterances);
            bench::Summary((key + "_other_wakes").c_str(), other);
        }
    }
    if (!only.empty()) {
        // The same program run after run: how far two runs differ with nothing changed, the
        // noise a library / minimal ratio has to be read against.
        std::vector<double> same;
        for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
            if (runs[r].ok && runs[r + 1].ok) {
                same.push_back(runs[r].cpu_ms_per_s / runs[r + 1].cpu_ms_per_s);
            }
        }
        if (!same.empty()) {
            PrintRatios("per pair of runs of the same program, first / second CPU",
                        SummariseSpread(same));
        }
        return 0;
    }
    std::vector<double> ratios, rss_diffs;
    for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        if (runs[r].ok && runs[r + 1].ok) {
            ratios.push_back(runs[r].cpu_ms_per_s / runs[r + 1].cpu_ms_per_s);
            rss_diffs.push_back(runs[r].rss_mib - runs[r + 1].rss_mib);
        }
    }
    const Spread ratio = SummariseSpread(ratios);
    const Spread rss = SummariseSpread(rss_diffs);
    const Spread lib_cpu = SummariseSpread(column("library", &Run::cpu_ms_per_s));
    const Spread min_cpu = SummariseSpread(column("minimal", &Run::cpu_ms_per_s));
    const Spread lib_rss = SummariseSpread(column("library", &Run::rss_mib));
    const Spread min_rss = SummariseSpread(column("minimal", &Run::rss_mib));
    PrintRatios("per pair, library / minimal CPU", ratio);
    std::printf("per pair, library - minimal resident: median %+.1f MiB, min %+.1f, max %+.1f\n",
                rss.median, rss.min, rss.max);
    std::printf("load average at the end: %s", audio_env::ReadFile("/proc/loadavg").c_str());
    if (ratio.n > 0) {
        bench::Summary("process_cpu_ratio", ratio.median);
        bench::Summary("process_cpu_ratio_min", ratio.min);
        bench::Summary("process_cpu_ratio_max", ratio.max);
        bench::Summary("process_pairs", static_cast<double>(ratio.n));
        bench::Summary("process_cpu_ratio_low", ratio.low);
        bench::Summary("process_cpu_ratio_high", ratio.high);
        bench::Summary("process_cpu_library_ms_per_s", lib_cpu.median);
        bench::Summary("process_cpu_minimal_ms_per_s", min_cpu.median);
        bench::Summary("process_rss_diff_mib", rss.median);
        bench::Summary("process_rss_diff_max_mib", rss.max);
        bench::Summary("process_rss_library_mib", lib_rss.median);
        bench::Summary("process_rss_minimal_mib", min_rss.median);
        bench::Summary("process_seconds", segment.window_end - segment.window_start);
    }
    return 0;
}
