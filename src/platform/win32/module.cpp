// Windows: the library's own path.
#include "platform/module.h"

#include "windows_headers.h"

namespace platform {

namespace {

constexpr std::uint32_t kModulePathUnits = 260;

}  // namespace

std::uint32_t ModuleFileName(ModuleHandle module, char16_t* buffer, std::uint32_t capacity) {
    HMODULE handle = static_cast<HMODULE>(const_cast<void*>(module));
    return GetModuleFileNameW(handle, reinterpret_cast<wchar_t*>(buffer), capacity);
}

std::u16string ModulePath(ModuleHandle module) {
    // Zero-filled and one unit longer than the loader is told, so that a cut path is terminated.
    char16_t buffer[kModulePathUnits + 1] = {};
    ModuleFileName(module, buffer, kModulePathUnits);
    return buffer;
}

}  // namespace platform
