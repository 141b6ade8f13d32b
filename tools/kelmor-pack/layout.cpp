/*
 * Finds a model folder's encoder, decoder, joiner and token table, and lays them out in
 * DEST/kFolder under the file names the library expects. FindModelFiles only resolves paths, and
 * CachedLayout calls it alone to hash the sources. LayoutModel calls it, reads the token table,
 * writes the encrypted container, copies the three models, then writes or removes the audio
 * settings file. Each step returns false with a reason and stops the later ones, so refused
 * keywords leave no model copied.
 */
#include "layout.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "config/config_container.h"
#include "engine/model_files.h"
#include "pack.h"
#include "path_text.h"

namespace fs = std::filesystem;

namespace {

// A quantised model is told by an .int8. in its name, as in encoder.int8.onnx.
bool IsInt8(const std::string& name) {
    return name.find(".int8.") != std::string::npos;
}

// The model file of one kind ("encoder", ...) in `dir`: the only top-level `KIND*.onnx`, or
// else the only one whose quantisation matches `library_name`.
bool FindModelFile(const fs::path& dir, const std::string& kind, const std::string& library_name,
                   std::string* found, std::string* reason) {
    std::vector<std::string> candidates;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = PathText(entry.path().filename());
        if (entry.is_regular_file() && name.rfind(kind, 0) == 0 &&
            entry.path().extension() == ".onnx") {
            candidates.push_back(name);
        }
    }
    if (error) {
        *reason = "cannot list model folder " + PathText(dir) + ": " + error.message();
        return false;
    }
    // With several candidates, keep those whose int8-ness matches the library name. With
    // encoder.onnx and encoder.int8.onnx present, the int8 one is kept only when library_name
    // contains .int8.; a single candidate is taken as it is.
    if (candidates.size() > 1) {
        std::vector<std::string> matching;
        for (const std::string& name : candidates) {
            if (IsInt8(name) == IsInt8(library_name)) {
                matching.push_back(name);
            }
        }
        candidates = matching;
    }
    // Zero or several left is an error asking the user to name the file with the option of that
    // kind.
    if (candidates.size() != 1) {
        *reason = (candidates.empty() ? "no " : "more than one ") + kind + " model in " +
                  PathText(dir) + "; name it with --" + kind;
        return false;
    }
    *found = PathText(dir / ToPath(candidates[0]));
    return true;
}

// The whole file passes through memory, so the copy is written by WriteFileAtomically like the
// settings file.
bool CopyAtomically(const fs::path& from, const fs::path& to, std::string* reason) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(PathText(from), bytes, reason)) {
        return false;
    }
    return WriteFileAtomically(PathText(to), bytes, reason);
}

// Relative paths are taken from the model folder: dir /m and path e.onnx give /m/e.onnx, and an
// absolute path is kept as given.
std::string Resolve(const std::string& dir, const std::string& path) {
    return ToPath(path).is_absolute() ? path : PathText(ToPath(dir) / ToPath(path));
}

}  // namespace

bool FindModelFiles(const LayoutRequest& request, LayoutResult* result, std::string* reason) {
    const fs::path model_dir = ToPath(request.model_dir);
    struct Part {
        const char* kind;
        const std::string& given;
        const char* library_name;
        std::string* source;
    } parts[] = {
        {"encoder", request.encoder, model_files::kEncoder, &result->encoder},
        {"decoder", request.decoder, model_files::kDecoder, &result->decoder},
        {"joiner", request.joiner, model_files::kJoiner, &result->joiner},
    };
    for (Part& part : parts) {
        // A given path wins over searching, and it is not checked to exist here.
        if (!part.given.empty()) {
            *part.source = Resolve(request.model_dir, part.given);
        } else if (!FindModelFile(model_dir, part.kind, part.library_name, part.source, reason)) {
            return false;
        }
    }
    // Without a given path, the token table is tokens.txt in the model folder.
    result->tokens = request.tokens_path.empty() ? PathText(model_dir / "tokens.txt")
                                                 : Resolve(request.model_dir, request.tokens_path);
    return true;
}

bool LayoutModel(const LayoutRequest& request, LayoutResult* result, std::string* reason) {
    if (!FindModelFiles(request, result, reason)) {
        return false;
    }
    std::vector<std::uint8_t> tokens;
    if (!ReadWholeFile(result->tokens, tokens, reason)) {
        return false;
    }

    const fs::path folder = ToPath(request.dest) / model_files::kFolder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        *reason = "cannot create " + PathText(folder) + ": " + error.message();
        return false;
    }
    result->folder = PathText(folder);

    // The container first: it refuses texts the library would refuse, before anything is copied.
    if (!PackContainer(std::string(tokens.begin(), tokens.end()), request.keywords_text,
                       PathText(folder / model_files::kConfig), reason)) {
        return false;
    }
    const std::pair<const std::string*, const char*> copies[] = {
        {&result->encoder, model_files::kEncoder},
        {&result->decoder, model_files::kDecoder},
        {&result->joiner, model_files::kJoiner},
    };
    for (const auto& [source, library_name] : copies) {
        // Sources keep their own names only in the model folder; here they get the fixed library
        // names.
        if (!CopyAtomically(ToPath(*source), folder / library_name, reason)) {
            return false;
        }
    }
    const fs::path settings_file = folder / model_files::kAudioSettings;
    if (request.audio_settings) {
        const std::string text = FormatAudioSettings(*request.audio_settings);
        return WriteFileAtomically(PathText(settings_file),
                                   std::vector<std::uint8_t>(text.begin(), text.end()), reason);
    }
    // Without settings, a file left by an earlier layout into the same dest is removed; a missing
    // file is not an error.
    fs::remove(settings_file, error);
    if (error) {
        *reason = "cannot remove " + PathText(settings_file) + ": " + error.message();
        return false;
    }
    return true;
}
