#include <sentencepiece_processor.h>

#include <sstream>
#include <string>
#include <vector>

#include "pack.h"

const bool kPhrasesSupported = true;

bool PhrasesToKeywords(const std::string& phrases, const std::string& bpe_model_path,
                       std::string* keywords, std::string* reason) {
    sentencepiece::SentencePieceProcessor processor;
    const auto loaded = processor.Load(bpe_model_path);
    if (!loaded.ok()) {
        if (reason != nullptr) {
            *reason = "failed to load BPE model " + bpe_model_path + ": " + loaded.ToString();
        }
        return false;
    }
    std::vector<PhraseLine> lines;
    if (!ParsePhrases(phrases, &lines, reason)) {
        return false;
    }
    std::ostringstream out;
    for (const PhraseLine& phrase : lines) {
        std::string line;
        if (!phrase.phrase.empty()) {
            std::vector<std::string> pieces;
            const auto encoded = processor.Encode(phrase.phrase, &pieces);
            if (!encoded.ok()) {
                if (reason != nullptr) {
                    *reason = "phrases line " + std::to_string(phrase.number) +
                              ": cannot encode: " + encoded.ToString();
                }
                return false;
            }
            for (const std::string& piece : pieces) {
                line += (line.empty() ? "" : " ") + piece;
            }
        }
        for (const std::string& option : phrase.options) {
            line += (line.empty() ? "" : " ") + option;
        }
        if (!phrase.phrase.empty() && !phrase.named) {
            line += " " + phrase.name;
        }
        out << line << '\n';
    }
    *keywords = out.str();
    return true;
}
