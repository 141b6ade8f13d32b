// Phrases into keyword lines, with our own reader of SentencePiece models: the same pieces in
// every build.
#include <sstream>
#include <string>
#include <vector>

#include "pack.h"
#include "piece_model.h"

// Loads the model, parses the phrases, then writes one output line for each phrase line: the
// phrase's pieces separated by spaces, then its options, then the derived @ name when the line
// gave none. On any failure it returns false with the reason and leaves *keywords untouched.
bool PhrasesToKeywords(const std::string& phrases, const std::string& bpe_model_path,
                       std::string* keywords, std::string* reason) {
    PieceModel model;
    std::string failure;
    if (!model.Load(bpe_model_path, &failure)) {
        if (reason != nullptr) {
            *reason = "failed to load BPE model " + bpe_model_path + ": " + failure;
        }
        return false;
    }
    std::vector<PhraseLine> lines;
    if (!ParsePhrases(phrases, &lines, reason)) {
        return false;
    }
    std::ostringstream out;
    for (const PhraseLine& phrase : lines) {
        const std::string where = "phrases line " + std::to_string(phrase.number) + ": ";
        std::string line;
        // A line with options but no phrase writes only its options.
        if (!phrase.phrase.empty()) {
            std::vector<PieceModel::Piece> pieces;
            if (!model.Encode(phrase.phrase, &pieces, &failure)) {
                if (reason != nullptr) {
                    *reason = where + "cannot encode: " + failure;
                }
                return false;
            }
            for (const PieceModel::Piece& piece : pieces) {
                // The engine cannot spot what the model has no piece for.
                if (piece.unknown) {
                    if (reason != nullptr) {
                        *reason = where + "the model has no piece for \"" + piece.text +
                                  "\" (in \"" + phrase.phrase + "\")";
                    }
                    return false;
                }
                line += (line.empty() ? "" : " ") + piece.text;
            }
        }
        for (const std::string& option : phrase.options) {
            line += (line.empty() ? "" : " ") + option;
        }
        // The derived name is appended only here; a name given by an @ option is already among the
        // options.
        if (!phrase.phrase.empty() && !phrase.named) {
            line += " " + phrase.name;
        }
        // Each parsed line gives one output line, an empty one if it had neither phrase nor
        // options.
        out << line << '\n';
    }
    *keywords = out.str();
    return true;
}
