// The library's listening path at real time: the library's own initialisation from the model laid
// out beside it, the Linux wave input on ALSA's `default` PCM, redirected to a private PulseAudio
// server whose source is a pipe that this program fills at real time (a microphone, in effect).
//   1. time from the end of a spoken keyword to the wake callback, over many utterances, against
//      the engine alone fed the same audio in 100 ms chunks;
//   2. time OpenListenVoice and CloseListenVoice take while listening;
//   3. resident memory after initialisation and while listening;
//   4. buffers lost (the capture thread found no queued buffer; ALSA overruns) with another
//      process keeping one core busy.
// Prints figures; never fails.
//
// usage: kelmor-realtime-bench [--cycles N] [--no-busy] [--model MODEL_DIR] [--library-dir DIR]
#include <alsa/asoundlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_env.h"
#include "bench_util.h"
#include "engine/engine_object.h"
#include "log/logger.h"
#include "wave_input_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::Stats;

// Returns fractional milliseconds, so open and close times below one millisecond keep their
// fraction.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Lines of the library's log that tell of trouble with the device.
std::mutex g_log_mutex;
// ListenAtRealTime resets this before each run and reads it afterwards, always under g_log_mutex,
// because CountTrouble increments it from whatever thread emits the log line.
int g_device_trouble = 0;
// Keeps only the first five trouble lines of the whole program; it is never cleared and is printed
// once, after the latency runs.
std::vector<std::string> g_trouble_lines;
// Counts a line when its level is Warn or above, or when it contains "Device invalid" at any
// level; the user-data pointer is unused (main registers nullptr).
void CountTrouble(std::int32_t level, const char* line, void*) {
    const std::string text = line;
    if (level >= static_cast<std::int32_t>(LogLevel::Warn) ||
        text.find("Device invalid") != std::string::npos) {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        ++g_device_trouble;
        if (g_trouble_lines.size() < 5) {
            g_trouble_lines.push_back(text);
        }
    }
}

// Positions are in samples of the assembled audio, not bytes: main sets start to audio.size() / 2
// because each 16-bit sample is two bytes.
struct Utterance {
    std::string label;
    std::size_t start = 0;        // first sample in the whole audio
    // The reference point for every latency: a detection at sample s gives (s - keyword_end) / 16
    // ms at 16 kHz.
    std::size_t keyword_end = 0;  // one past the last spoken sample, in the whole audio
};

// espeak-ng, then sox to 16 kHz mono s16le with its level set to -3 dBFS.
std::string Speak(const std::string& text, const std::string& voice, int speed,
                  const std::string& dir) {
    // Both file names are fixed inside dir, so each call overwrites the previous one's files;
    // calls must not run concurrently.
    const std::string wav = dir + "/speak.wav";
    const std::string raw = dir + "/speak.raw";
    const std::string command = "espeak-ng -v '" + voice + "' -s " + std::to_string(speed) +
                                " -w '" + wav + "' '" + text + "' && sox -D '" + wav +
                                "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw +
                                "' norm -3";
    // If either espeak-ng or sox exits nonzero, an empty string is returned, and main skips that
    // utterance.
    if (std::system(command.c_str()) != 0) {
        return {};
    }
    return bench::ReadAll(raw);
}

// One process that keeps a core busy until it is killed (and dies with this one).
pid_t StartBusyCore() {
    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends SIGKILL to this child if the parent dies, so a spinner never outlives a
        // crashed bench.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // volatile keeps the compiler from removing the endless loop; the child never leaves it.
        volatile unsigned long spin = 0;
        for (;;) {
            spin = spin + 1;
        }
    }
    // The parent gets the child's pid, or -1 if fork failed, which StopBusyCore ignores through
    // its pid > 0 test.
    return pid;
}

void StopBusyCore(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        // Reaping the killed child keeps it from lingering as a zombie for the rest of the run.
        waitpid(pid, &status, 0);
    }
}

// Writes `audio` into the FIFO at real time: the 100 ms chunk k is written when its last sample
// has been "spoken", at start + (k + 1) * 100 ms. Then silence until stopped.
class RealTimeWriter {
  public:
    // thread_ is declared after stop_, done_ and late_, so those atomics are initialised before
    // Run starts. fifo and audio are captured by value, so temporaries such as audio.substr(...)
    // or audio + audio + audio may die right after construction.
    RealTimeWriter(const std::string& fifo, const std::string& audio, Clock::time_point start)
        : thread_([this, fifo, audio, start] { Run(fifo, audio, start); }) {}
    // Feeding lasts exactly as long as the object, so callers put it in a block and do their
    // closing before that block ends.
    ~RealTimeWriter() {
        stop_ = true;
        thread_.join();
    }
    // True once the chunk holding the audio's last byte has been written, or at once if the FIFO
    // could not be opened; after that the writer keeps sending silence until destroyed.
    bool done() const { return done_; }
    // Counts chunks whose sleep_until woke more than 20 ms after the chunk's due time.
    int late_writes() const { return late_; }

  private:
    void Run(const std::string& fifo, const std::string& audio, Clock::time_point start) {
        // O_NONBLOCK makes a write to a full pipe return instead of blocking, so the retry loop
        // below can still see stop_.
        const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            done_ = true;
            return;
        }
        const std::string silence(bench::kBufferBytes, '\0');
        // Example: chunk 0 is due at start + 100 ms and chunk 4 at start + 500 ms, each one when
        // its last sample would have been spoken.
        for (std::size_t k = 0; !stop_; ++k) {
            const auto due = start + (k + 1) * 100ms;
            std::this_thread::sleep_until(due);
            if (Clock::now() - due > 20ms) {
                ++late_;
            }
            const std::size_t at = k * bench::kBufferBytes;
            // Once k passes the end of the audio, the same buffer of zeros is sent for every
            // further chunk.
            const char* data = at < audio.size() ? audio.data() + at : silence.data();
            // Only the final audio chunk can be short; audio padded to whole buffers, as main
            // does, keeps every chunk full length.
            std::size_t n = at < audio.size() ? std::min(bench::kBufferBytes, audio.size() - at)
                                              : bench::kBufferBytes;
            // Partial writes advance data and n. A failed write waits 2 ms and retries. Setting
            // stop_ drops whatever remains of the chunk.
            while (n > 0 && !stop_) {
                const ssize_t w = write(fd, data, n);
                if (w > 0) {
                    data += w;
                    n -= static_cast<std::size_t>(w);
                } else {
                    std::this_thread::sleep_for(2ms);
                }
            }
            // Holds for the chunk that reaches the audio's end and every silence chunk after it;
            // for empty audio it holds on the first chunk.
            if (at + bench::kBufferBytes >= audio.size()) {
                done_ = true;
            }
        }
        close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> late_{0};
    std::thread thread_;
};

struct RunResult {
    // Indexed like the utterances; a wake is attributed by its time, so a value can be negative if
    // the wake came before keyword_end.
    std::vector<double> latency_ms;  // per utterance, library; -1 when not detected
    // detected counts utterances with at least one wake, and extra_wakes counts later wakes within
    // the same utterance. starved and trouble are deltas over this run only.
    int detected = 0, extra_wakes = 0, starved = 0, trouble = 0, late_writes = 0;
    int overruns = 0;            // recovered in place by the capture thread
    // Lost frames divided by 16 frames per millisecond at 16 kHz.
    double overrun_lost_ms = 0;  // audio they lost
    // CPU time of the library's worker thread, taken between open_listen_voice and
    // close_listen_voice.
    double worker_cpu_ms = 0;
    // The engine fed directly on a thread of its own, the same buffers at the same moments as the
    // writer hands them to PulseAudio (when a spotter is given): wall-clock latency and CPU.
    std::vector<double> direct_latency_ms;
    // CPU time of the DirectAtRealTime thread alone; it stays 0 when no spotter is passed.
    double direct_cpu_ms = 0;
};

// Latencies of the engine alone: the audio in 100 ms chunks, a detection known after the chunk
// that produced it has been decoded; the decode time of that chunk is added.
std::vector<double> EngineAlone(const SherpaOnnxKeywordSpotter* spotter, const std::string& audio,
                                const std::vector<Utterance>& utterances,
                                bench::DirectFeed::Mode mode) {
    // -1 means not detected; Detected and Paired drop such entries.
    std::vector<double> latencies(utterances.size(), -1);
    bench::DirectFeed feed(spotter, mode);
    const std::vector<std::string> buffers = bench::Buffers(audio);
    std::size_t u = 0;
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        std::vector<std::string> keywords;
        // The timing brackets only this chunk's Feed, so spent is the decode time of the chunk
        // that produced the detection.
        const double start = bench::WallMs();
        feed.Feed(buffers[k].data(), buffers[k].size(), keywords);
        const double spent = bench::WallMs() - start;
        // One past the last sample of chunk k.
        const std::size_t end_sample = (k + 1) * bench::kBufferSamples;
        // u moves forward only, to the last utterance that started before this chunk ends. A chunk
        // straddling two utterances is therefore credited to the later one.
        while (u + 1 < utterances.size() && utterances[u + 1].start < end_sample) {
            ++u;
        }
        // Only the first detection of each utterance is kept.
        if (!keywords.empty() && latencies[u] < 0) {
            // Example: keyword_end 40000, chunk ending at sample 41600 and decoded in 30 ms gives
            // (41600 - 40000) / 16 + 30 = 130 ms.
            latencies[u] =
                (static_cast<double>(end_sample) - static_cast<double>(utterances[u].keyword_end)) /
                    16.0 +
                spent;
        }
    }
    return latencies;
}

// The engine alone at real time: buffer k is fed at start + (k + 1) * 100 ms, when the writer
// hands the same bytes to PulseAudio.
void DirectAtRealTime(const SherpaOnnxKeywordSpotter* spotter, const std::string& audio,
                      const std::vector<Utterance>& utterances, Clock::time_point start,
                      RunResult* result) {
    // Sized before any feeding. ListenAtRealTime reads result only after joining this thread, so
    // no lock is needed.
    result->direct_latency_ms.assign(utterances.size(), -1);
    bench::DirectFeed feed(spotter, bench::DirectFeed::Mode::SameWork);
    const std::vector<std::string> buffers = bench::Buffers(audio);
    // Thread CPU of this thread only, so the library's worker and the writer are not included.
    const double cpu_start = bench::ThreadCpuMs();
    std::size_t u = 0;
    for (std::size_t k = 0; k < buffers.size(); ++k) {
        // Uses the same start and due times as RealTimeWriter, so the engine gets each chunk when
        // PulseAudio does.
        std::this_thread::sleep_until(start + (k + 1) * 100ms);
        std::vector<std::string> keywords;
        feed.Feed(buffers[k].data(), buffers[k].size(), keywords);
        const std::size_t end_sample = (k + 1) * bench::kBufferSamples;
        while (u + 1 < utterances.size() && utterances[u + 1].start < end_sample) {
            ++u;
        }
        if (!keywords.empty() && result->direct_latency_ms[u] < 0) {
            // Wall time since start, converted to a sample position: 3.25 s gives 52000, and
            // latency is then (52000 - keyword_end) / 16. This includes decode and any scheduling
            // delay, unlike EngineAlone.
            const double at = std::chrono::duration<double>(Clock::now() - start).count() * 16000;
            result->direct_latency_ms[u] =
                (at - static_cast<double>(utterances[u].keyword_end)) / 16.0;
        }
    }
    result->direct_cpu_ms = bench::ThreadCpuMs() - cpu_start;
}

RunResult ListenAtRealTime(kelmor& engine, const audio_env::PulseServer& server,
                           const std::string& audio, const std::vector<Utterance>& utterances,
                           const SherpaOnnxKeywordSpotter* direct_spotter) {
    RunResult result;
    result.latency_ms.assign(utterances.size(), -1);
    std::mutex mutex;
    std::vector<Clock::time_point> wakes;
    // The callback refers to the local mutex and wakes; it is replaced with nullptr before return
    // so it cannot reach them after they go out of scope.
    engine.set_wake_callback([&] {
        std::lock_guard<std::mutex> lock(mutex);
        wakes.push_back(Clock::now());
    });
    {
        // Reset under the lock because CountTrouble may write to it at the same moment.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        g_device_trouble = 0;
    }
    // The platform counters are cumulative for the process, so this run's figures are
    // after-minus-before differences.
    const std::uint64_t starved_before = platform::WaveInStarvedCount();
    const std::uint64_t overruns_before = platform::WaveInOverrunCount();
    const std::uint64_t lost_before = platform::WaveInLostFrames();
    engine.open_listen_voice();
    // CPU of the worker thread between this reading and the one taken just before
    // close_listen_voice.
    const double cpu_before = bench::OtherThreadCpuMs(engine.worker.native_handle());
    // Starting 200 ms ahead gives the writer and the direct thread time to start before chunk 0 is
    // due; both share this start.
    const auto start = Clock::now() + 200ms;
    {
        std::thread direct;
        if (direct_spotter != nullptr) {
            // std::cref avoids copying the audio into the thread. The thread writes only result's
            // direct_ fields, and this thread reads them after join.
            direct = std::thread(DirectAtRealTime, direct_spotter, std::cref(audio),
                                 std::cref(utterances), start, &result);
        }
        RealTimeWriter writer(server.fifo(), audio, start);
        // Polls until the writer has handed over the chunk holding the last audio byte.
        while (!writer.done()) {
            std::this_thread::sleep_for(50ms);
        }
        // The writer stays alive during these 1.5 s and keeps sending silence, so wakes for the
        // last utterance can still arrive before the device is closed.
        std::this_thread::sleep_for(1500ms);
        if (direct.joinable()) {
            direct.join();
        }
        result.late_writes = writer.late_writes();
        result.worker_cpu_ms = bench::OtherThreadCpuMs(engine.worker.native_handle()) - cpu_before;
        // Closed inside the block, before the writer is destroyed, so the source is still
        // delivering audio while the device closes.
        engine.close_listen_voice();
    }
    result.starved = static_cast<int>(platform::WaveInStarvedCount() - starved_before);
    result.overruns = static_cast<int>(platform::WaveInOverrunCount() - overruns_before);
    result.overrun_lost_ms =
        static_cast<double>(platform::WaveInLostFrames() - lost_before) / 16.0;  // 16 kHz
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        result.trouble = g_device_trouble;
    }
    std::vector<bool> seen(utterances.size(), false);
    for (const Clock::time_point wake : wakes) {
        // Wake time converted to a sample position of the audio at 16 kHz.
        const double at = std::chrono::duration<double>(wake - start).count() * 16000;
        std::size_t u = 0;
        // Picks the last utterance starting at or before the wake; a wake before the first start
        // goes to utterance 0. Example: starts 16000 and 80000, wake at sample 90000, gives u = 1.
        while (u + 1 < utterances.size() && static_cast<double>(utterances[u + 1].start) <= at) {
            ++u;
        }
        // Wakes are pushed in callback order, so the first wake of an utterance sets its latency
        // and later ones only count as extra.
        if (seen[u]) {
            ++result.extra_wakes;
            continue;
        }
        seen[u] = true;
        ++result.detected;
        result.latency_ms[u] = (at - static_cast<double>(utterances[u].keyword_end)) / 16.0;
    }
    engine.set_wake_callback(nullptr);
    return result;
}

// The detected ones of per-utterance latencies (-1: not detected).
std::vector<double> Detected(const std::vector<double>& latencies) {
    std::vector<double> out;
    for (double l : latencies) {
        // A latency of exactly 0 counts as detected.
        if (l >= 0) {
            out.push_back(l);
        }
    }
    return out;
}

// a - b over the utterances both detected.
std::vector<double> Paired(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    // Pairs by index up to the shorter vector; a positive difference means the first was slower on
    // that utterance.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] >= 0 && b[i] >= 0) {
            out.push_back(a[i] - b[i]);
        }
    }
    return out;
}

void PrintLatency(const char* name, const std::vector<double>& latencies) {
    // The last column is detected count over all utterances, e.g. 50/54.
    const Stats s = bench::Summarise(Detected(latencies));
    std::printf("  %-40s %7.0f %7.0f %7.0f %7.0f %7.0f  %3zu/%zu\n", name, s.median, s.p10, s.p90,
                s.min, s.max, s.n, latencies.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults come from compile-time macros; the flags below override them.
    std::string model_dir = KELMOR_MODEL_DIR;
    std::string library_dir = KELMOR_LIBRARY_DIR;
    int cycles = 100;
    bool busy = true;
    bool latency = true;
    // Unknown flags are ignored, as is a valued flag given as the last argument.
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--no-busy") {
            busy = false;
        } else if (flag == "--no-latency") {
            latency = false;
        } else if (i + 1 < argc && flag == "--cycles") {
            // atoi yields 0 for a non-number, which is raised to 1 cycle.
            cycles = std::max(1, std::atoi(argv[++i]));
        } else if (i + 1 < argc && flag == "--model") {
            model_dir = argv[++i];
        } else if (i + 1 < argc && flag == "--library-dir") {
            library_dir = argv[++i];
        }
    }
    const bench::ModelFiles files(model_dir);
    // Missing prerequisites print a reason and exit 0, keeping the promise that the bench never
    // fails.
    if (!files.Present() || !bench::Exists(library_dir + "/sherpa-onnx/kelmor_config.bin")) {
        std::printf("realtime bench: no model in %s or none laid out in %s, skipped\n",
                    model_dir.c_str(), library_dir.c_str());
        return 0;
    }
    for (const char* tool : {"pulseaudio", "espeak-ng", "sox"}) {
        if (!audio_env::Installed(tool)) {
            std::printf("realtime bench: %s is not installed (scripts/setup.sh), skipped\n", tool);
            return 0;
        }
    }
    audio_env::TempDir dir;

    // The utterances: each keyword alone, several voices and speeds, 2.5 s of silence after each.
    struct Phrase {
        const char* text;
        const char* name;
    };
    const Phrase phrases[] = {{"hey jarvis", "HEY_JARVIS"},
                              {"hello world", "HELLO_WORLD"},
                              {"hey computer", "HEY_COMPUTER"}};
    const char* voices[] = {"en-us", "en-us+m3", "en-us+f2", "en", "en-us+f4", "en-gb-x-rp"};
    // One second of leading silence before the first utterance.
    std::string audio = bench::Silence(1.0);
    std::vector<Utterance> utterances;
    // At most 3 speeds x 6 voices x 3 phrases = 54 utterances; failed syntheses are skipped.
    for (const int speed : {130, 160, 190}) {
        for (const char* voice : voices) {
            for (const Phrase& phrase : phrases) {
                const std::string speech = Speak(phrase.text, voice, speed, dir.path());
                if (speech.empty()) {
                    continue;
                }
                Utterance u;
                u.label = std::string(phrase.name) + " " + voice + " " + std::to_string(speed);
                // Bytes so far divided by two gives this utterance's first sample.
                u.start = audio.size() / 2;
                // SpeechEnd measures within the speech alone, so it is offset by start to get a
                // position in the whole audio.
                u.keyword_end = u.start + bench::SpeechEnd(speech);
                // 2.5 s of silence after each keyword keeps its wake within its own span before
                // the next utterance starts.
                audio += speech + bench::Silence(2.5);
                utterances.push_back(u);
            }
        }
    }
    audio = bench::PadToBuffers(audio);
    if (utterances.empty()) {
        std::printf("realtime bench: espeak-ng made no speech, skipped\n");
        return 0;
    }

    // The library: its own initialisation from the model laid out beside it.
    audio_env::PulseServer server(dir.path());
    if (!server.Start()) {
        std::printf("realtime bench: %s, skipped\n", server.error().c_str());
        return 0;
    }
    audio_env::UseAlsaConfig(dir.path(), audio_env::PulseConfig(server.socket()));
    // Frees ALSA's cached global configuration, so the next PCM open rereads it and picks up the
    // private server's configuration.
    snd_config_update_free_global();
    // Installed before init so warnings during initialisation are counted too.
    Logger::instance().set_callback(CountTrouble, nullptr);
    const long rss_before = bench::RssKib();
    const double init_start = bench::WallMs();
    kelmor engine(library_dir);
    if (!engine.init()) {
        std::printf("realtime bench: the library's init failed, skipped\n");
        return 0;
    }
    const double init_ms = bench::WallMs() - init_start;
    const long rss_init = bench::RssKib();

    // Resident memory while listening, before this program makes spotters of its own: 20 s of
    // the speech at real time.
    long rss_listening = 0;
    {
        engine.open_listen_voice();
        // 20 * 32000 bytes is the first 20 s of 16 kHz 16-bit mono audio.
        RealTimeWriter writer(server.fifo(), audio.substr(0, 20 * 32000), Clock::now());
        while (!writer.done()) {
            std::this_thread::sleep_for(50ms);
        }
        // Sampled while the device is still open, just after the 20 s were handed over.
        rss_listening = bench::RssKib();
        // Closed before the writer is destroyed, so the pipe is still being fed during the close.
        engine.close_listen_voice();
    }

    // The engine alone on the same audio.
    const SherpaOnnxKeywordSpotter* spotter =
        bench::MakeSpotter(files, bench::kFixedScore, bench::kFixedThreshold);
    if (spotter == nullptr) {
        std::printf("realtime bench: the engine refused the model, skipped\n");
        return 0;
    }
    // Not paced: EngineAlone feeds chunks as fast as the engine decodes them.
    const std::vector<double> engine_minimal =
        EngineAlone(spotter, audio, utterances, bench::DirectFeed::Mode::Minimal);
    const std::vector<double> engine_same =
        EngineAlone(spotter, audio, utterances, bench::DirectFeed::Mode::SameWork);

    // Bytes divided by 32000 bytes per second gives seconds.
    const double audio_s = static_cast<double>(audio.size()) / 32000;
    RunResult idle, loaded;
    if (latency) {
        std::printf("keyword end to wake callback, %zu utterances (%.0f s of audio at real time)\n",
                    utterances.size(), audio_s);
        // Only the idle run also feeds the engine directly; the loaded run passes nullptr, so its
        // direct latencies stay empty.
        idle = ListenAtRealTime(engine, server, audio, utterances, spotter);
        if (busy) {
            // The spinner runs only during the loaded run and is killed and reaped right after it.
            const pid_t spinner = StartBusyCore();
            loaded = ListenAtRealTime(engine, server, audio, utterances, nullptr);
            StopBusyCore(spinner);
        }
        std::printf("  %-40s %7s %7s %7s %7s %7s  %s\n", "ms", "median", "p10", "p90", "min", "max",
                    "detected");
        PrintLatency("engine alone, minimal (reset on hit)", engine_minimal);
        PrintLatency("engine alone, same work (gate, flushes)", engine_same);
        PrintLatency("engine alone at real time, same work", idle.direct_latency_ms);
        PrintLatency("library, real-time ALSA capture", idle.latency_ms);
        if (busy) {
            PrintLatency("library, one core kept busy", loaded.latency_ms);
        }
        // Differences are taken only over utterances detected by both sides.
        const Stats vs_same = bench::Summarise(Paired(idle.latency_ms, engine_same));
        const Stats vs_minimal = bench::Summarise(Paired(idle.latency_ms, engine_minimal));
        const Stats vs_direct = bench::Summarise(Paired(idle.latency_ms, idle.direct_latency_ms));
        std::printf(
            "  library minus engine alone at real time, same utterance: median %.0f ms "
            "(p90 %.0f, max %.0f, n %zu)\n",
            vs_direct.median, vs_direct.p90, vs_direct.max, vs_direct.n);
        bench::Summary("latency_engine_realtime_ms",
                       bench::Summarise(Detected(idle.direct_latency_ms)).median);
        bench::Summary("latency_paired_realtime_ms", vs_direct.median);
        bench::Summary("latency_paired_realtime_p90_ms", vs_direct.p90);
        std::printf(
            "  library minus engine alone, same utterance: median %.0f ms (p90 %.0f, n %zu)"
            " against same work; median %.0f ms (p90 %.0f, n %zu) against minimal\n",
            vs_same.median, vs_same.p90, vs_same.n, vs_minimal.median, vs_minimal.p90,
            vs_minimal.n);
        bench::Summary("latency_engine_same_ms", bench::Summarise(Detected(engine_same)).median);
        bench::Summary("latency_engine_minimal_ms",
                       bench::Summarise(Detected(engine_minimal)).median);
        bench::Summary("latency_library_ms", bench::Summarise(Detected(idle.latency_ms)).median);
        bench::Summary("latency_library_p90_ms", bench::Summarise(Detected(idle.latency_ms)).p90);
        bench::Summary("latency_paired_same_ms", vs_same.median);
        bench::Summary("latency_paired_minimal_ms", vs_minimal.median);
        bench::Summary("latency_detected", static_cast<double>(idle.detected));
        bench::Summary("latency_utterances", static_cast<double>(utterances.size()));
        if (busy) {
            bench::Summary("latency_library_busy_ms",
                           bench::Summarise(Detected(loaded.latency_ms)).median);
        }
        std::printf("  extra wakes (a second wake within one utterance): %d", idle.extra_wakes);
        if (busy) {
            std::printf(", with a busy core %d", loaded.extra_wakes);
        }
        std::printf(
            "\n  CPU at real time: library worker %.2f ms per s of audio, engine alone "
            "(same work, own thread) %.2f ms per s\n",
            idle.worker_cpu_ms / (audio_s + 1.5), idle.direct_cpu_ms / audio_s);
        bench::Summary("cpu_realtime_loop_ms_per_s", idle.worker_cpu_ms / (audio_s + 1.5));
        bench::Summary("cpu_realtime_direct_ms_per_s", idle.direct_cpu_ms / audio_s);

        bench::Summary("lost_audio_s", audio_s);
        bench::Summary("starved_idle", idle.starved);
        bench::Summary("overrun_lost_ms_idle", idle.overrun_lost_ms);
        bench::Summary("device_errors_idle", idle.trouble);
        if (busy) {
            bench::Summary("starved_busy", loaded.starved);
            bench::Summary("device_errors_busy", loaded.trouble);
        }
        std::printf("lost buffers (%.0f s of audio each)\n", audio_s);
        std::printf(
            "  %-34s capture thread found no queued buffer %d times; device errors %d;"
            " late writes %d; overruns %d (%.0f ms lost)\n",
            "idle machine", idle.starved, idle.trouble, idle.late_writes, idle.overruns,
            idle.overrun_lost_ms);
        if (busy) {
            std::printf(
                "  %-34s capture thread found no queued buffer %d times; device errors %d;"
                " late writes %d; overruns %d (%.0f ms lost)\n",
                "one core kept busy", loaded.starved, loaded.trouble, loaded.late_writes,
                loaded.overruns, loaded.overrun_lost_ms);
        }
    }
    {
        // The lock keeps a late log line from being appended while the list is printed.
        std::lock_guard<std::mutex> lock(g_log_mutex);
        for (const std::string& line : g_trouble_lines) {
            std::printf("    %s\n", line.c_str());
        }
    }

    // Open and close while the source keeps delivering audio (the same speech, looping).
    std::vector<double> opens, closes, joins, device_closes;
    {
        // The writer runs for the whole open and close loop, so every open and close happens while
        // audio is arriving.
        RealTimeWriter writer(server.fifo(), audio + audio + audio, Clock::now());
        // A fixed seed makes the pauses the same on every run.
        std::mt19937 random(7);
        // Pauses are drawn from 50 to 600 ms inclusive.
        std::uniform_int_distribution<int> pause(50, 600);
        for (int c = 0; c < cycles; ++c) {
            auto start = Clock::now();
            engine.open_listen_voice();
            opens.push_back(Ms(Clock::now() - start));
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
            // CloseListenVoice, in its two parts: the worker's stop (stop_worker), then the
            // device's close, which close_listen_voice does after a stop_worker that now finds
            // nothing to join.
            start = Clock::now();
            engine.stop_worker();
            const auto joined = Clock::now();
            engine.close_listen_voice();
            const auto end = Clock::now();
            // The whole close equals the worker stop plus the device close, as measured between
            // the three timestamps.
            closes.push_back(Ms(end - start));
            joins.push_back(Ms(joined - start));
            device_closes.push_back(Ms(end - joined));
        }
    }
    const Stats open_s = bench::Summarise(opens);
    const Stats close_s = bench::Summarise(closes);
    std::printf(
        "OpenListenVoice and CloseListenVoice while listening (%d cycles, 50-600 ms apart)\n",
        cycles);
    std::printf("  %-34s %7s %7s %7s %7s\n", "ms", "median", "p90", "p99", "max");
    std::printf("  %-34s %7.1f %7.1f %7.1f %7.1f\n", "OpenListenVoice", open_s.median, open_s.p90,
                open_s.p99, open_s.max);
    std::printf("  %-34s %7.1f %7.1f %7.1f %7.1f\n", "CloseListenVoice", close_s.median,
                close_s.p90, close_s.p99, close_s.max);
    bench::Summary("open_median_ms", open_s.median);
    bench::Summary("open_p99_ms", open_s.p99);
    bench::Summary("close_median_ms", close_s.median);
    bench::Summary("close_p99_ms", close_s.p99);
    bench::Summary("close_max_ms", close_s.max);
    bench::Summary("close_cycles", cycles);
    const Stats join_s = bench::Summarise(joins);
    const Stats device_s = bench::Summarise(device_closes);
    std::printf("  %-34s %7.1f %7.1f %7.1f %7.1f\n", "  of which: worker stopped", join_s.median,
                join_s.p90, join_s.p99, join_s.max);
    std::printf("  %-34s %7.1f %7.1f %7.1f %7.1f\n", "  of which: device closed", device_s.median,
                device_s.p90, device_s.p99, device_s.max);

    std::printf("library initialisation and resident memory (this process)\n");
    std::printf("  init (spotter from the laid-out model)   %7.1f ms\n", init_ms);
    // RssKib reports KiB, so dividing by 1024 gives MiB.
    std::printf("  resident before init / after init        %7.1f / %.1f MiB\n",
                rss_before / 1024.0, rss_init / 1024.0);
    bench::Summary("init_ms", init_ms);
    bench::Summary("rss_real_listening_mib", rss_listening / 1024.0);
    // Memory added by listening, compared with just after init.
    bench::Summary("rss_real_listening_added_mib", (rss_listening - rss_init) / 1024.0);
    std::printf("  resident while listening (20 s of speech) %6.1f MiB\n", rss_listening / 1024.0);
    // Destroyed only on this path; the early returns after MakeSpotter leave it in place.
    SherpaOnnxDestroyKeywordSpotter(spotter);
    // Cleared before return, so the engine's destruction at the end of main is not passed to
    // CountTrouble.
    Logger::instance().set_callback(nullptr, nullptr);
    return 0;
}
