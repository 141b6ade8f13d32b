// Linux: the library's own path, as the dynamic loader knows it.
#include "platform/module.h"

#include <dlfcn.h>

#include "platform/text.h"

namespace platform {

std::u16string ModulePath(ModuleHandle module) {
    Dl_info info{};
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr) {
        return std::u16string();
    }
    const int needed = Utf8ToUtf16(info.dli_fname, nullptr, 0);
    if (needed <= 1) {
        return std::u16string();
    }
    std::u16string wide(static_cast<size_t>(needed), u'\0');
    Utf8ToUtf16(info.dli_fname, wide.data(), needed);
    wide.resize(static_cast<size_t>(needed) - 1);
    return wide;
}

}  // namespace platform
