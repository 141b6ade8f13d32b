// kelmor-eval-host: the evaluation corpus through the library as a host loads it. The library is
// loaded with dlopen from a folder laid out by `kelmor-pack layout` (its model files and the
// encrypted container beside it), initialises itself, and listens through its real capture path:
// ALSA's `default` device, pointed by a private .asoundrc at one file holding the whole corpus in
// manifest order. ALSA's file plugin hands that file over as fast as the library takes it, so
// the run takes a few minutes, not the corpus's length.
//
// A detection is attributed to the position the worker was processing: the wake callback reads
// how far ALSA has read the corpus file and subtracts the buffers the capture thread holds ahead
// of the worker (all of the library's other buffers, as it refills each at once).
//
// Usage: kelmor-eval-host LIBRARY_DIR CORPUS OUT.tsv
// OUT.tsv as kelmor-eval writes it: a header line, then "file_id  keyword  seconds" per detection.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_env.h"
#include "corpus_manifest.h"
#include "kelmor.h"
#include "kelmor_exports.h"

namespace {

constexpr long kBufferBytes = 3200;
constexpr long kBuffersAhead = 3;  // the library's four capture buffers, less the one in hand

// A corpus file and where it lies in the one stream the library reads.
struct File : bench::CorpusFile {
    long offset = 0, bytes = 0;
};

double CpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The descriptor through which this process reads `path`, -1 if none.
int FindDescriptor(const std::string& path) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path == std::string(target, static_cast<std::size_t>(n))) {
            found = std::atoi(entry->d_name);
        }
    }
    closedir(dir);
    return found;
}

long ReadPosition(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long value = -1;
    while (info >> key) {
        if (key == "pos:") {
            info >> value;
            break;
        }
    }
    return value;
}

std::mutex g_mutex;
std::string g_last_keyword;

void OnLog(std::int32_t, const char* line, void*) {
    static const std::string marker = "Keyword detected: ";
    const std::string text = line;
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_last_keyword = text.substr(at + marker.size());
    }
}

struct Hit {
    long position;
    std::string keyword;
};
std::vector<Hit> g_hits;
std::atomic<int> g_fd{-1};

void OnWake() {
    const int fd = g_fd.load();
    const long read = fd >= 0 ? ReadPosition(fd) : -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hits.push_back({read - kBuffersAhead * kBufferBytes, g_last_keyword});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kelmor-eval-host LIBRARY_DIR CORPUS OUT.tsv\n");
        return 2;
    }
    const std::string library_dir = argv[1];
    const std::string corpus = argv[2];
    const std::string out_path = argv[3];
    std::vector<File> files;
    for (const bench::CorpusFile& file : bench::ReadManifest(corpus)) {
        files.push_back({file, 0, 0});
    }
    if (files.empty()) {
        std::fprintf(stderr, "kelmor-eval-host: no manifest in %s\n", corpus.c_str());
        return 1;
    }

    // The corpus as one stream, in a private folder that also holds the ALSA configuration.
    audio_env::TempDir home;
    const std::string stream_path = home.path() + "/corpus.raw";
    long total = 0;
    {
        std::ofstream stream(stream_path, std::ios::binary);
        for (File& file : files) {
            const std::string pcm = audio_env::ReadFile(file.path);
            file.offset = total;
            file.bytes = static_cast<long>(pcm.size());
            total += file.bytes;
            stream.write(pcm.data(), static_cast<std::streamsize>(pcm.size()));
        }
    }
    audio_env::UseAlsaConfig(home.path(), audio_env::FileCaptureConfig(stream_path));

    const double load_start_cpu = CpuMs();
    const auto load_start = std::chrono::steady_clock::now();
    void* library = dlopen((library_dir + "/libkelmor.so").c_str(), RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "kelmor-eval-host: %s\n", dlerror());
        return 1;
    }
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load_start)
            .count();
    const double load_cpu_ms = CpuMs() - load_start_cpu;
    kelmor_host::Exports kelmor;
    if (const char* missing = kelmor_host::LookUpExports(
            [&](const char* name) { return dlsym(library, name); }, kelmor)) {
        std::fprintf(stderr, "kelmor-eval-host: the library does not export %s\n", missing);
        return 1;
    }
    kelmor.set_log_level(static_cast<std::int32_t>(LogLevel::Info));
    kelmor.set_log_callback(OnLog, nullptr);
    kelmor.register_wake(OnWake);

    const double cpu_start = CpuMs();
    const auto wall_start = std::chrono::steady_clock::now();
    kelmor.open_listen();
    g_fd = FindDescriptor(stream_path);
    if (g_fd < 0) {
        std::fprintf(stderr, "kelmor-eval-host: the library did not open the capture device\n");
        return 1;
    }
    // The file is read to its end (then ALSA hands over zeros); the worker is then at most the
    // capture buffers behind, which it decodes in a few milliseconds.
    while (ReadPosition(g_fd) < total) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kelmor.close_listen();
    const double cpu_ms = CpuMs() - cpu_start;
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    kelmor.uninit();
    kelmor.set_log_callback(nullptr, nullptr);

    const double audio_s = static_cast<double>(total) / 32000;
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "kelmor-eval-host: cannot write %s\n", out_path.c_str());
        return 1;
    }
    std::fprintf(out,
                 "# mode=host library=%s audio_s=%.1f cpu_ms=%.1f wall_s=%.1f load_ms=%.1f "
                 "load_cpu_ms=%.1f\n",
                 library_dir.c_str(), audio_s, cpu_ms, wall_s, load_ms, load_cpu_ms);
    std::size_t kept = 0;
    std::size_t f = 0;
    for (const Hit& hit : g_hits) {
        if (hit.position <= 0 || hit.position > total) {
            continue;
        }
        // The end of the buffer being processed: in file f when offset < end <= offset + bytes.
        while (f > 0 && hit.position <= files[f].offset) {
            --f;
        }
        while (f + 1 < files.size() && hit.position > files[f].offset + files[f].bytes) {
            ++f;
        }
        std::fprintf(out, "%s\t%s\t%.2f\n", files[f].id.c_str(), hit.keyword.c_str(),
                     static_cast<double>(hit.position - files[f].offset) / 32000);
        ++kept;
    }
    std::fclose(out);
    std::printf(
        "kelmor-eval-host %s: %zu detections in %.0f s of audio (%.0f s wall), %.2f ms CPU per s "
        "of audio (whole process), load %.0f ms\n",
        library_dir.c_str(), kept, audio_s, wall_s, cpu_ms / audio_s, load_ms);
    return 0;
}
