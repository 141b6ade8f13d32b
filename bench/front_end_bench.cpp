// The noise front end's own cost: CPU of one thread per second of audio through
// NoiseFrontEnd::process, in 100 ms buffers as the worker hands them over, for a quiet room (the
// adaptive front end off, the suppressor still running) and a noisy one (engaged). Prints the
// median and spread over rounds.
//
// Usage: kelmor-front-end-bench [--seconds S] [--rounds N]   (default 600 s of audio, 5 rounds)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/noise_front_end.h"
#include "bench_util.h"
#include "fake_wave_input.h"

int main(int argc, char** argv) {
    double seconds = 600;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (flag == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    const int buffers = std::max(1, static_cast<int>(seconds * 10));
    std::printf(
        "noise front end (adaptive, -15 dB), %d rounds of %.0f s of audio in 100 ms buffers\n",
        rounds, buffers / 10.0);
    std::printf("%-28s %12s %10s %10s %9s\n", "room", "cpu ms/s", "min", "max", "engaged");
    const struct {
        const char* name;
        double rms;
    } rooms[] = {{"quiet (-64 dBFS)", 20.0}, {"noisy (-30 dBFS)", 1000.0}};
    for (const auto& room : rooms) {
        std::vector<std::string> audio;
        for (std::uint32_t b = 0; b < 100; ++b) {
            audio.push_back(fake::NoisePcm(room.rms, b));
        }
        std::vector<double> per_second;
        int engaged = 0;
        for (int r = 0; r < rounds; ++r) {
            AudioSettings settings;
            settings.noise_suppression = AudioSettings::NoiseSuppression::Adaptive;
            NoiseFrontEnd front_end(settings);
            if (!front_end.ok()) {
                std::fprintf(stderr,
                             "kelmor-front-end-bench: the suppressor could not be set up\n");
                return 1;
            }
            engaged = 0;
            const double start = bench::ThreadCpuMs();
            for (int b = 0; b < buffers; ++b) {
                const std::string& pcm = audio[static_cast<std::size_t>(b) % audio.size()];
                front_end.process(pcm.data(), static_cast<std::uint32_t>(pcm.size()));
                engaged += front_end.engaged() ? 1 : 0;
            }
            per_second.push_back((bench::ThreadCpuMs() - start) / (buffers / 10.0));
        }
        std::sort(per_second.begin(), per_second.end());
        std::printf("%-28s %12.3f %10.3f %10.3f %8.0f%%\n", room.name,
                    per_second[per_second.size() / 2], per_second.front(), per_second.back(),
                    100.0 * engaged / buffers);
    }
    return 0;
}
