// The library's own module: its handle and the path of its file.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Identifies the loaded library (HMODULE on Windows; an address inside the library elsewhere).
using ModuleHandle = const void*;

// The full path of the module's file, UTF-16; empty on failure. On Windows the loader writes it
// into a buffer of 260 units, so a longer path arrives cut (loading from such a path is outside
// the library's limits there); elsewhere the whole path, however long.
std::u16string ModulePath(ModuleHandle module);

#ifdef _WIN32
// GetModuleFileNameW: writes the path into `buffer` (`capacity` units), cut to the buffer, and
// answers the number of units written. 0 on failure.
std::uint32_t ModuleFileName(ModuleHandle module, char16_t* buffer, std::uint32_t capacity);
#endif

}  // namespace platform
