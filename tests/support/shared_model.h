// The file names in the keyword model folder (KELMOR_MODEL_DIR, models/ by default) that tests
// and benches hand to the engine directly, without laying the model out for the library.
#pragma once

namespace shared_model {

constexpr const char* kEncoder = "encoder-epoch-12-avg-2-chunk-16-left-64.int8.patched.onnx";
constexpr const char* kDecoder = "decoder-epoch-12-avg-2-chunk-16-left-64.onnx";
constexpr const char* kJoiner = "joiner-epoch-12-avg-2-chunk-16-left-64.int8.onnx";

}  // namespace shared_model
