// Runs the engine (sherpa-onnx's keyword spotter, through its C API) over wave files with the
// model files of one folder, and prints each keyword it hears: "<file> <keyword> <seconds>", the
// seconds being how much audio the engine had been given when it told (a clip is fed in 0.1 s
// pieces, then 1 s of silence); "<file> - -" when it heard none.
// The settings are the library's (one thread, 8 active paths, keywords score 1.5, threshold
// -2.0) unless --score / --threshold say otherwise. Used to check that a model written back by
// export_onnx.py loads in the engine and hears what the shipped one hears.
//
//   spot_wav [--score S] [--threshold T] MODEL_DIR FILE.wav...
//
// MODEL_DIR holds one encoder*.onnx, decoder*.onnx and joiner*.onnx, tokens.txt and keywords.txt.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "engine/sherpa_onnx.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The only file in `dir` whose name starts with `kind` and ends with ".onnx".
std::string FindModel(const std::string& dir, const std::string& kind) {
    std::vector<std::string> hits;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(kind, 0) == 0 && name.size() > 5 &&
                name.substr(name.size() - 5) == ".onnx") {
                hits.push_back(name);
            }
        }
        closedir(d);
    }
    if (hits.size() != 1) {
        std::fprintf(stderr, "spot_wav: want one %s*.onnx in %s, found %zu\n", kind.c_str(),
                     dir.c_str(), hits.size());
        std::exit(2);
    }
    return dir + "/" + hits[0];
}

}  // namespace

int main(int argc, char** argv) {
    float score = 1.5f;
    float threshold = -2.0f;
    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (std::strcmp(argv[i], "--score") == 0) {
            score = std::strtof(argv[i + 1], nullptr);
        } else if (std::strcmp(argv[i], "--threshold") == 0) {
            threshold = std::strtof(argv[i + 1], nullptr);
        } else {
            std::fprintf(stderr, "spot_wav: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: spot_wav [--score S] [--threshold T] MODEL_DIR FILE.wav...\n");
        return 2;
    }
    const std::string dir = argv[i++];
    const std::string encoder = FindModel(dir, "encoder");
    const std::string decoder = FindModel(dir, "decoder");
    const std::string joiner = FindModel(dir, "joiner");
    // The model files found by kind, with the library's settings otherwise.
    bench::ModelFiles files(dir);
    files.encoder = encoder;
    files.decoder = decoder;
    files.joiner = joiner;
    const SherpaOnnxKeywordSpotter* spotter = bench::MakeSpotter(files, score, threshold);
    if (spotter == nullptr) {
        std::fprintf(stderr, "spot_wav: the engine refused the model in %s\n", dir.c_str());
        return 1;
    }

    for (; i < argc; ++i) {
        const std::string bytes = ReadFile(argv[i]);
        const SherpaOnnxWave* wave =
            SherpaOnnxReadWaveFromBinaryData(bytes.data(), static_cast<int32_t>(bytes.size()));
        if (wave == nullptr) {
            std::fprintf(stderr, "spot_wav: cannot read %s\n", argv[i]);
            return 1;
        }
        const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateKeywordStream(spotter);
        const std::vector<float> silence(wave->sample_rate, 0.0f);  // 1 s after the clip
        const int32_t piece = wave->sample_rate / 10;
        int heard = 0;
        int64_t fed = 0;
        auto decode = [&]() {
            while (SherpaOnnxIsKeywordStreamReady(spotter, stream)) {
                SherpaOnnxDecodeKeywordStream(spotter, stream);
                const SherpaOnnxKeywordResult* r = SherpaOnnxGetKeywordResult(spotter, stream);
                if (r->keyword[0] != '\0') {
                    std::printf("%s %s %.1f\n", argv[i], r->keyword,
                                static_cast<double>(fed) / wave->sample_rate);
                    ++heard;
                }
                SherpaOnnxDestroyKeywordResult(r);
            }
        };
        for (int32_t at = 0; at < wave->num_samples; at += piece) {
            const int32_t n = std::min(piece, wave->num_samples - at);
            SherpaOnnxOnlineStreamAcceptWaveform(stream, wave->sample_rate, wave->samples + at, n);
            fed += n;
            decode();
        }
        SherpaOnnxOnlineStreamAcceptWaveform(stream, wave->sample_rate, silence.data(),
                                             static_cast<int32_t>(silence.size()));
        fed += static_cast<int64_t>(silence.size());
        SherpaOnnxOnlineStreamInputFinished(stream);
        decode();
        if (heard == 0) {
            std::printf("%s - -\n", argv[i]);
        }
        SherpaOnnxDestroyOnlineStream(stream);
        SherpaOnnxFreeWave(wave);
    }
    SherpaOnnxDestroyKeywordSpotter(spotter);
    return 0;
}
