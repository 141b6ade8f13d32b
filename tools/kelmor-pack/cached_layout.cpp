#include "cached_layout.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/model_files.h"
#include "pack.h"
#include "path_text.h"

namespace fs = std::filesystem;

namespace {

// Written last into a folder before it is renamed into place: a folder without it is not used.
constexpr const char* kCompleteMarker = ".complete";
// A folder being made, and a stale one moved aside to be removed.
constexpr const char* kMakingPrefix = ".making-";
constexpr const char* kTrashPrefix = ".trash-";
// A folder being made that is older than this was left by a run that did not finish; a folder of
// another tag (another version of the package) unused for this long is not about to be loaded.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsLibrary(const std::string& name) {
    return EndsWith(name, ".so") || EndsWith(name, ".dll") ||
           name.find(".so.") != std::string::npos;
}

// 64-bit FNV-1a over length-prefixed fields: a cache key, not a defence against anyone.
class Key {
  public:
    void Add(const std::string& field) {
        Mix(std::to_string(field.size()) + ":");
        Mix(field);
    }
    void AddFile(const std::string& name, const fs::path& path) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        const auto time = fs::last_write_time(path, error);
        Add(name);
        Add(std::to_string(size) + "/" + std::to_string(time.time_since_epoch().count()));
    }
    std::string Hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value_));
        return text;
    }

  private:
    void Mix(const std::string& bytes) {
        for (const unsigned char byte : bytes) {
            value_ = (value_ ^ byte) * 1099511628211ull;
        }
    }
    std::uint64_t value_ = 14695981039346656037ull;
};

// The tag as a file name part: letters, digits, '.', '_' and '-' only.
std::string SafeTag(const std::string& tag) {
    std::string safe;
    for (const char c : tag) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        safe += plain ? c : '_';
    }
    return safe.empty() ? "untagged" : safe;
}

std::string UniqueSuffix() {
    std::random_device device;
    std::uniform_int_distribution<unsigned long long> any;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", any(device));
    return text;
}

bool IsComplete(const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / kCompleteMarker, error);
}

// Moves a folder out of the way under a name no reader asks for, then removes it. A folder that
// cannot be moved (a library in it is loaded, on Windows) stays whole.
void Discard(const fs::path& folder) {
    std::error_code error;
    const fs::path trash = folder.parent_path() / (kTrashPrefix + UniqueSuffix());
    fs::rename(folder, trash, error);
    if (!error) {
        fs::remove_all(trash, error);
    }
}

fs::file_time_type::duration Age(const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    return error ? fs::file_time_type::duration::zero() : fs::file_time_type::clock::now() - time;
}

void RemoveStale(const fs::path& cache, const std::string& keep, const std::string& tag_prefix,
                 int keep_days) {
    std::error_code error;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(cache, error)) {
        const std::string name = PathText(entry.path().filename());
        std::error_code kind_error;
        if (name == keep || !entry.is_directory(kind_error)) {
            continue;
        }
        if (StartsWith(name, kTrashPrefix)) {
            stale.push_back(entry.path());
        } else if (StartsWith(name, kMakingPrefix)) {
            if (Age(entry.path()) > kAbandonedAfter) {
                stale.push_back(entry.path());
            }
        } else if (IsComplete(entry.path())) {
            const auto unused = Age(entry.path() / kCompleteMarker);
            if (StartsWith(name, tag_prefix) ? unused > std::chrono::hours(24) * keep_days
                                             : unused > kAbandonedAfter) {
                stale.push_back(entry.path());
            }
        }
    }
    for (const fs::path& folder : stale) {
        if (StartsWith(PathText(folder.filename()), kTrashPrefix)) {
            fs::remove_all(folder, error);
        } else {
            Discard(folder);
        }
    }
}

// Hard links the file where the file system allows (no bytes copied, and the library's own path
// is the link's), copies it otherwise.
bool LinkOrCopy(const fs::path& from, const fs::path& to, std::string* reason) {
    std::error_code error;
    fs::create_hard_link(from, to, error);
    if (!error) {
        return true;
    }
    fs::copy_file(from, to, error);
    if (error) {
        *reason = "cannot copy " + PathText(from) + " to " + PathText(to) + ": " + error.message();
        return false;
    }
    return true;
}

}  // namespace

bool CachedLayout(const CachedLayoutRequest& request, CachedLayoutResult* result,
                  std::string* reason) {
    std::error_code error;
    const fs::path library_dir = ToPath(request.library_dir);
    // The libraries, by name; a link (libkelmor.so -> libkelmor.so.0.1) becomes a file of that
    // name, so the copy does not depend on where the link pointed.
    std::vector<std::pair<std::string, fs::path>> libraries;
    for (const auto& entry : fs::directory_iterator(library_dir, error)) {
        const std::string name = PathText(entry.path().filename());
        std::error_code kind_error;
        if (IsLibrary(name) && entry.is_regular_file(kind_error)) {
            libraries.emplace_back(name, fs::canonical(entry.path(), kind_error));
        }
    }
    if (error) {
        *reason = "cannot list library folder " + PathText(library_dir) + ": " + error.message();
        return false;
    }
    if (libraries.empty()) {
        *reason = "no library (*.so, *.dll) in " + PathText(library_dir);
        return false;
    }
    std::sort(libraries.begin(), libraries.end());

    LayoutResult model;
    if (!FindModelFiles(request.layout, &model, reason)) {
        return false;
    }

    Key key;
    key.Add(request.tag);
    key.Add(request.layout.keywords_text);
    key.Add(request.layout.audio_settings ? FormatAudioSettings(*request.layout.audio_settings)
                                          : std::string("no front end"));
    for (const auto& [name, path] : libraries) {
        key.AddFile(name, path);
    }
    for (const std::string* path : {&model.encoder, &model.decoder, &model.joiner}) {
        key.AddFile("model", ToPath(*path));
    }
    key.AddFile("tokens", ToPath(model.tokens));

    const fs::path cache = ToPath(request.cache_dir);
    const std::string tag_prefix = SafeTag(request.tag) + "-";
    const std::string name = tag_prefix + key.Hex();
    const fs::path folder = cache / name;
    result->folder = PathText(folder);
    fs::create_directories(cache, error);
    if (error) {
        *reason = "cannot create " + PathText(cache) + ": " + error.message();
        return false;
    }

    result->reused = IsComplete(folder);
    if (result->reused) {
        // Its marker's time says when it was last used.
        fs::last_write_time(folder / kCompleteMarker, fs::file_time_type::clock::now(), error);
    } else {
        // Ours appear complete (renamed into place), so one without its mark was made by hand
        // or damaged since.
        if (fs::exists(folder, error) && !IsComplete(folder)) {
            Discard(folder);
        }
        const fs::path making = cache / (kMakingPrefix + key.Hex() + "-" + UniqueSuffix());
        bool made = fs::create_directory(making, error);
        if (!made) {
            *reason = "cannot create " + PathText(making) + ": " + error.message();
        }
        for (std::size_t i = 0; made && i < libraries.size(); ++i) {
            made = LinkOrCopy(libraries[i].second, making / ToPath(libraries[i].first), reason);
        }
        LayoutRequest layout = request.layout;
        layout.dest = PathText(making);
        LayoutResult laid_out;
        const std::string marker = request.tag + "\n";
        made = made && LayoutModel(layout, &laid_out, reason) &&
               WriteFileAtomically(PathText(making / kCompleteMarker),
                                   std::vector<std::uint8_t>(marker.begin(), marker.end()), reason);
        if (made) {
            fs::rename(making, folder, error);
            if (error) {
                // Another process put the same folder in place first: use theirs.
                result->reused = IsComplete(folder);
                if (!result->reused) {
                    *reason = "cannot move " + PathText(making) + " to " + PathText(folder) + ": " +
                              error.message();
                    made = false;
                }
            }
        }
        if (!made || result->reused) {
            fs::remove_all(making, error);
        }
        if (!made) {
            return false;
        }
    }
    RemoveStale(cache, name, tag_prefix, request.keep_days);
    return true;
}
