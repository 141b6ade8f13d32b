// Reading phrases files.
#include <string>
#include <string_view>
#include <vector>

#include "common/lines.h"
#include "pack.h"

namespace {

// An option is known by its first character alone: '@' gives the display name, while ':' and '#'
// are kept as written.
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

}  // namespace

// The model's pieces are upper case; other scripts are left as they are.
std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Builds one PhraseLine for each line that ForEachLine yields, numbered as it gives them. Plain
// words are upper-cased and joined by single spaces into the phrase. Once an option has appeared,
// a further plain word fails the parse with the reason, and lines already pushed stay in *lines.
bool ParsePhrases(const std::string& phrases, std::vector<PhraseLine>* lines, std::string* reason) {
    lines->clear();
    return ForEachLine(phrases, [&](std::size_t number, std::string_view text) {
        PhraseLine line;
        line.number = number;
        for (const std::string& word : Words(text)) {
            if (IsOption(word)) {
                // With several @ words the last one gives the name, and all of them stay among the
                // options.
                if (word[0] == '@') {
                    line.name = word;
                    line.named = true;
                }
                line.options.push_back(word);
            } else if (!line.options.empty()) {
                if (reason != nullptr) {
                    *reason = "phrases line " + std::to_string(number) + ": \"" + word +
                              "\" after \"" + line.options.back() +
                              "\" (options come last; a display name is one word)";
                }
                return false;
            } else {
                line.phrase += (line.phrase.empty() ? "" : " ") + UpperAscii(word);
            }
        }
        // Without an @ option the name comes from the phrase, with spaces turned into underscores:
        // "open the door" gives "@OPEN_THE_DOOR".
        if (!line.named && !line.phrase.empty()) {
            std::string name = line.phrase;
            for (char& c : name) {
                c = c == ' ' ? '_' : c;
            }
            line.name = "@" + name;
        }
        lines->push_back(std::move(line));
        return true;
    });
}
