// A host program that uses ALSA itself and loads the library, for alsa_host_test.cpp.
//
// usage: kelmor_alsa_host MODE LIBRARY
//   errors        provokes an ALSA error while the library listens and another after it was
//                 unloaded; ALSA's default handler prints both to standard error
//   own-handler   the same with a process-wide ALSA error handler of the host's own, installed
//                 before the library is loaded, that prints "host handler: " and the message
//   exit-in-wake  listens with a wake callback that calls exit(0); exits 3 if no wake came
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelmor.h"
#include "kelmor_exports.h"

namespace {

void HostHandler(const char*, int, const char*, int, const char* fmt, ...) {
    char message[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    std::fprintf(stderr, "host handler: %s\n", message);
}

// Opens a PCM that no configuration defines: ALSA reports "Unknown PCM <name>".
void ProvokeAlsaError(const char* name) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, 0) == 0) {
        snd_pcm_close(pcm);
    }
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kelmor_alsa_host MODE LIBRARY\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string library_path = argv[2];
    if (mode == "own-handler") {
        snd_lib_error_set_handler(HostHandler);
    }
    // The engine leaks a few static allocations when it is unloaded, which the leak checker would
    // blame on this host: keep it mapped.
    const std::string engine =
        library_path.substr(0, library_path.find_last_of('/')) + "/libsherpa-onnx-c-api.so";
    dlopen(engine.c_str(), RTLD_NOW | RTLD_NODELETE);

    void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 2;
    }
    kelmor_host::Exports kelmor;
    if (kelmor_host::LookUpExports([&](const char* name) { return dlsym(library, name); },
                                   kelmor) != nullptr) {
        std::fprintf(stderr, "exports missing\n");
        return 2;
    }

    if (mode == "exit-in-wake") {
        kelmor.register_wake([] { std::exit(0); });
        kelmor.open_listen();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 3;
    }

    kelmor.open_listen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProvokeAlsaError("kelmor_host_pcm_while_loaded");
    kelmor.close_listen();
    kelmor.uninit();
    dlclose(library);
    ProvokeAlsaError("kelmor_host_pcm_after_unload");
    std::fprintf(stderr, "host done\n");
    return 0;
}
