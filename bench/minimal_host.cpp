// kelmor-minimal-host: the simplest program a user would write instead of loading the library.
// It captures ALSA's `default` device in 100 ms blocks, feeds each block to the sherpa-onnx
// keyword spotter, decodes, and resets the stream after a keyword; same model, keywords and
// settings as the library. Prints "WAKE <count> <seconds since start> <keyword>" per keyword.
//
// Usage: kelmor-minimal-host [--model DIR] [--keywords FILE] [--seconds N] [--same-work]
//   Stops on SIGINT or SIGTERM, or after N seconds of listening.
//   --same-work   also does the library's own work on the samples (its energy gate, and its flush
//                 and new stream after a keyword or a second of quiet, the tail heard again):
//                 what is left between the library and this program is then the library's
//                 plumbing (its capture and worker threads, its buffers).
#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

std::atomic<bool> g_stop{false};
// Times are printed from the process's start, as kelmor-listen prints them.
const auto g_start = std::chrono::steady_clock::now();

extern "C" void OnSignal(int) {
    g_stop = true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kelmor-minimal-host [--model DIR] [--keywords FILE] [--seconds N] "
                 "[--same-work]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string model_dir = KELMOR_MODEL_DIR;
    std::string keywords;
    double seconds = -1;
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
        if (arg == "--model") {
            model_dir = argv[++i];
        } else if (arg == "--keywords") {
            keywords = argv[++i];
        } else if (arg == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else {
            return Usage();
        }
    }
    bench::ModelFiles model(model_dir);
    if (!keywords.empty()) {
        model.keywords = keywords;
    }
    if (!model.Present()) {
        std::fprintf(stderr, "kelmor-minimal-host: no model in %s\n", model_dir.c_str());
        return 1;
    }
    const SherpaOnnxKeywordSpotter* spotter =
        bench::MakeSpotter(model, bench::kFixedScore, bench::kFixedThreshold);
    if (spotter == nullptr) {
        std::fprintf(stderr, "kelmor-minimal-host: the engine refused the model\n");
        return 1;
    }
    auto feed = std::make_unique<bench::DirectFeed>(
        spotter, same_work ? bench::DirectFeed::Mode::SameWork : bench::DirectFeed::Mode::Minimal);

    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0);
    if (err >= 0) {
        // 100 ms periods, 500 ms of buffer, as a capture program would ask for.
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                                 bench::kRate, 1, 500000);
    }
    if (err < 0) {
        std::fprintf(stderr, "kelmor-minimal-host: cannot open the capture device: %s\n",
                     snd_strerror(err));
        return 1;
    }

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const auto start = g_start;
    std::vector<std::int16_t> block(bench::kBufferSamples);
    std::vector<std::string> heard;
    long wakes = 0;
    while (!g_stop) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds >= 0 && elapsed >= seconds) {
            break;
        }
        const snd_pcm_sframes_t frames = snd_pcm_readi(pcm, block.data(), block.size());
        if (frames < 0) {
            if (frames == -EINTR) {
                continue;
            }
            if (snd_pcm_recover(pcm, static_cast<int>(frames), 1) < 0) {
                std::fprintf(stderr, "kelmor-minimal-host: capture failed: %s\n",
                             snd_strerror(static_cast<int>(frames)));
                break;
            }
            continue;
        }
        heard.clear();
        feed->Feed(reinterpret_cast<const char*>(block.data()),
                   static_cast<std::size_t>(frames) * sizeof(std::int16_t), heard);
        for (const std::string& keyword : heard) {
            std::printf(
                "WAKE %ld %.3f %s\n", ++wakes,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                keyword.c_str());
            std::fflush(stdout);
        }
    }
    snd_pcm_close(pcm);
    feed.reset();
    SherpaOnnxDestroyKeywordSpotter(spotter);
    return 0;
}
