/*
 * Converts between narrow strings and std::filesystem paths. On Windows both directions convert
 * through the ANSI code page with the Win32 calls: the first call only measures the output, and
 * the second converts into a buffer of exactly that size. Elsewhere the narrow string is passed in
 * and out as it is.
 */
#include "path_text.h"

#if defined(_WIN32)
#include <cstddef>

#include "windows_headers.h"

std::filesystem::path ToPath(const std::string& text) {
    const int size = static_cast<int>(text.size());
    // With a null buffer the call returns the needed length. The explicit size means no terminator
    // is counted, and a failure gives 0 and so an empty path.
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    }
    return std::filesystem::path(wide);
}

std::string PathText(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) {
        WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    }
    return text;
}
#else
std::filesystem::path ToPath(const std::string& text) {
    return std::filesystem::path(text);
}

std::string PathText(const std::filesystem::path& path) {
    return path.string();
}
#endif
