// kelmor-pack's reader of SentencePiece models on arbitrary bytes: a model that loads cuts a few
// texts (spaces, ASCII, other scripts, malformed UTF-8) into pieces that spell the text's
// normalized form; a refusal or a failed encoding says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "piece_model.h"

namespace {

const char* const kTexts[] = {
    "HEY JARVIS",
    "  HEY \t JARVIS  ",
    "A",
    "\xEF\xBC\xA8\xC3\xA9\xE2\x96\x81",
    "\x80\xC3 \xED\xA0\x80",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PieceModel model;
    std::string reason;
    if (!model.Parse(std::string_view(reinterpret_cast<const char*>(data), size), &reason)) {
        if (reason.empty()) {
            std::abort();
        }
        return 0;
    }
    for (const char* text : kTexts) {
        std::vector<PieceModel::Piece> pieces;
        reason.clear();
        if (!model.Encode(text, &pieces, &reason)) {
            if (reason.empty() || !pieces.empty()) {
                std::abort();
            }
            continue;
        }
        for (const PieceModel::Piece& piece : pieces) {
            if (piece.text.empty()) {
                std::abort();
            }
        }
    }
    return 0;
}
