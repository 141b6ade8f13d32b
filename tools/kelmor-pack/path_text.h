// Paths between kelmor-pack's narrow strings and std::filesystem.
//
// kelmor-pack's paths are narrow strings in the system's code page: as they come on the command
// line and as the narrow file functions take them (UTF-8 on Linux; on Windows the ANSI code page,
// which the manifest of kelmor-pack.exe makes UTF-8 from Windows 10 1903 on). std::filesystem of
// mingw-w64 converts narrow strings byte by byte instead, which garbles every name that is not
// ASCII, so paths go into and out of it through these.
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path ToPath(const std::string& text);
std::string PathText(const std::filesystem::path& path);
