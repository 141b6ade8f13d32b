// Laying out a deployment folder: the model files under the library's fixed names and the
// configuration container, in DEST/sherpa-onnx/.
#pragma once

#include <optional>
#include <string>

#include "audio/noise_front_end.h"

struct LayoutRequest {
    std::string model_dir;
    std::string keywords_text;  // keyword lines (already turned from phrases, if need be)
    std::string tokens_path;    // empty: MODEL_DIR/tokens.txt
    std::string encoder;        // empty: found in MODEL_DIR
    std::string decoder;
    std::string joiner;
    std::string dest;
    // The audio front end's settings file to write beside the model; none: any earlier one is
    // removed, so the library listens without a front end.
    std::optional<AudioSettings> audio_settings;
};

struct LayoutResult {
    std::string folder;                    // DEST/sherpa-onnx
    std::string encoder, decoder, joiner;  // the model files that were copied
    std::string tokens;                    // the token table that was packed
};

// The files LayoutModel would read: the three model files named in the request, else the only
// top-level candidate of each kind in MODEL_DIR, or the one quantised as the library expects; and
// the token table (the request's, else MODEL_DIR/tokens.txt).
bool FindModelFiles(const LayoutRequest& request, LayoutResult* result, std::string* reason);

// Finds the three model files (the only top-level candidate of each, or the one whose
// quantisation matches the library's file name), copies them into DEST/sherpa-onnx/ under the
// library's names and packs the token table and the keywords into its container, then writes or
// removes the audio settings file. Every file is replaced atomically.
bool LayoutModel(const LayoutRequest& request, LayoutResult* result, std::string* reason);
