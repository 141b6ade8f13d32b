#include <sentencepiece_processor.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/lines.h"
#include "pack.h"

namespace {

bool IsOption(const std::string& word) {
    return word[0] == '@' || word[0] == ':' || word[0] == '#';
}

std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    std::string_view word;
    while (NextWord(line, &pos, &word)) {
        words.emplace_back(word);
    }
    return words;
}

// The model's pieces are upper case; other scripts are left as they are.
std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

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
    std::ostringstream out;
    const bool ok = ForEachLine(phrases, [&](std::size_t number, std::string_view text) {
        std::string phrase;
        std::string name;
        std::vector<std::string> options;
        for (const std::string& word : Words(text)) {
            if (IsOption(word)) {
                if (word[0] == '@') {
                    name = word;
                }
                options.push_back(word);
            } else if (!options.empty()) {
                if (reason != nullptr) {
                    *reason = "phrases line " + std::to_string(number) + ": \"" + word +
                              "\" after \"" + options.back() +
                              "\" (options come last; a display name is one word)";
                }
                return false;
            } else {
                phrase += (phrase.empty() ? "" : " ") + UpperAscii(word);
            }
        }
        std::string line;
        if (!phrase.empty()) {
            std::vector<std::string> pieces;
            const auto encoded = processor.Encode(phrase, &pieces);
            if (!encoded.ok()) {
                if (reason != nullptr) {
                    *reason = "phrases line " + std::to_string(number) +
                              ": cannot encode: " + encoded.ToString();
                }
                return false;
            }
            for (const std::string& piece : pieces) {
                line += (line.empty() ? "" : " ") + piece;
            }
            if (name.empty()) {
                std::string default_name = phrase;
                for (char& c : default_name) {
                    c = c == ' ' ? '_' : c;
                }
                options.push_back("@" + default_name);
            }
        }
        for (const std::string& option : options) {
            line += (line.empty() ? "" : " ") + option;
        }
        out << line << '\n';
        return true;
    });
    if (!ok) {
        return false;
    }
    *keywords = out.str();
    return true;
}
