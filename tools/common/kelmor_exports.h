// The library's six exports for programs that load it themselves (dlopen, LoadLibrary) instead
// of linking it: looked up by name, each typed as kelmor.h declares it.
#pragma once

#include <type_traits>

#include "kelmor.h"

namespace kelmor_host {

struct Exports {
    decltype(&OpenListenVoice) open_listen = nullptr;
    decltype(&CloseListenVoice) close_listen = nullptr;
    decltype(&RegOnKelmor) register_wake = nullptr;
    decltype(&SetKelmorLogCallback) set_log_callback = nullptr;
    decltype(&SetKelmorLogLevel) set_log_level = nullptr;
    decltype(&UninitKelmor) uninit = nullptr;
};

// Fills `exports` through `symbol`, the platform's look-up in the loaded library (a callable
// taking the name and answering void*, null when absent). Answers the name of the first export
// that is missing, or null when all six were found.
template <typename Symbol>
const char* LookUpExports(Symbol&& symbol, Exports& exports) {
    const char* missing = nullptr;
    auto take = [&](auto& field, const char* name) {
        void* found = symbol(name);
        if (found == nullptr) {
            missing = missing != nullptr ? missing : name;
            return;
        }
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(found);
    };
    take(exports.open_listen, "OpenListenVoice");
    take(exports.close_listen, "CloseListenVoice");
    take(exports.register_wake, "RegOnKelmor");
    take(exports.set_log_callback, "SetKelmorLogCallback");
    take(exports.set_log_level, "SetKelmorLogLevel");
    take(exports.uninit, "UninitKelmor");
    return missing;
}

}  // namespace kelmor_host
