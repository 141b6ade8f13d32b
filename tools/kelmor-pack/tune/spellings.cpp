/*
 * Builds a pronunciation dictionary that maps each lower-case word to its distinct pronunciations
 * with stress digits removed, and maps each pronunciation back to its words. Respellings and
 * SaidAs read both maps to write a phrase another way: by splitting a word by its letters or
 * sounds, by swapping in a word with the same sounds, or by joining two neighbours. KeepSpellings,
 * RankSettings and ChooseSetting choose among measured spellings and boost/threshold settings
 * using their detection and alarm counts. LetterDistance scores how close a heard text is to a
 * phrase. Fill the Dictionary with Load or Add before querying it: an empty one yields no
 * respellings and no splits.
 */
#include "spellings.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace tune {

namespace {

// True only for a non-empty string made entirely of a-z, so Add drops words with capitals, digits
// or punctuation.
bool Letters(const std::string& word) {
    return !word.empty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Joins words [from, to) with single spaces; from >= to gives the empty string.
std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        out += (out.empty() ? "" : " ") + words[i];
    }
    return out;
}

// The phrase with words [at, at + count) replaced by `with`.
std::string Replace(const std::vector<std::string>& words, std::size_t at, std::size_t count,
                    const std::string& with) {
    // Example: words {"hey", "mycroft"}, at 1, count 1, with "my croft" gives "hey my croft". When
    // at is 0 no leading space is added, and count 2 replaces a pair of words with one text.
    std::string out = Join(words, 0, at);
    out += (out.empty() ? "" : " ") + with;
    const std::string rest = Join(words, at + count, words.size());
    return rest.empty() ? out : out + " " + rest;
}

// Up to `most` single words of at least two letters pronounced `phones` ("a" and "i" stay out:
// a lone letter respells too freely).
std::vector<std::string> Spell(const Dictionary& dictionary, const std::string& phones,
                               std::size_t most) {
    std::vector<std::string> out;
    // WordsFor lists the shortest words first, then alphabetically, so the cap keeps the shortest
    // spellings. One-letter words are skipped and do not use up the count.
    for (const std::string& word : dictionary.WordsFor(phones)) {
        if (word.size() >= 2 && out.size() < most) {
            out.push_back(word);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> SplitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    // Stream extraction splits at any run of white space, so no word is ever empty.
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Each line splits at its first space or tab into a word and its phones, and a line without one is
// skipped. A variant tag like "(2)" is cut at '(' so that alternatives join the same word. Returns
// false, with `reason` set, only when the file cannot be opened or no entry exists afterwards.
bool Dictionary::Load(const std::string& path, std::string* reason) {
    std::ifstream in(path);
    if (!in) {
        *reason = "cannot read pronunciation dictionary " + path;
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        const std::size_t space = line.find_first_of(" \t");
        if (space == std::string::npos) {
            continue;
        }
        std::string word = line.substr(0, space);
        const std::size_t variant = word.find('(');
        if (variant != std::string::npos) {
            word.resize(variant);
        }
        Add(word, line.substr(space + 1));
    }
    // This counts entries from any earlier Load or Add too, not only from this file.
    if (prons_.empty()) {
        *reason = "no pronunciations in " + path;
        return false;
    }
    return true;
}

// Stress digits are stripped from every phone, so "AH0 B" becomes "AH B". A pair already present
// is ignored, so a word appears once per pronunciation in words_. A word that fails Letters, or
// has no phones, is never entered, so Has stays false for it.
void Dictionary::Add(const std::string& word, const std::string& phones) {
    if (!Letters(word)) {
        return;
    }
    std::string clean;
    for (const std::string& phone : SplitWords(phones)) {
        std::string bare;
        for (char c : phone) {
            if (c < '0' || c > '9') {
                bare += c;
            }
        }
        clean += (clean.empty() ? "" : " ") + bare;
    }
    if (clean.empty()) {
        return;
    }
    std::vector<std::string>& prons = prons_[word];
    if (std::find(prons.begin(), prons.end(), clean) == prons.end()) {
        prons.push_back(clean);
        words_[clean].push_back(word);
    }
}

// Returns a reference to a function-local empty vector for unknown words, so no entry is created
// in the map.
const std::vector<std::string>& Dictionary::Prons(const std::string& word) const {
    static const std::vector<std::string> none;
    const auto found = prons_.find(word);
    return found == prons_.end() ? none : found->second;
}

// Returns a sorted copy: by length, then alphabetically. For example {"two", "to", "too"} becomes
// "to", "too", "two".
std::vector<std::string> Dictionary::WordsFor(const std::string& phones) const {
    const auto found = words_.find(phones);
    if (found == words_.end()) {
        return {};
    }
    std::vector<std::string> words = found->second;
    std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return words;
}

// Results come in order, word by word: letter splits, then for each pronunciation other spellings
// followed by sound splits, then a join with the next word. `seen` starts with the normalized
// input, so the phrase itself and any repeat never appear in the output.
std::vector<std::string> Respellings(const Dictionary& dictionary, const std::string& phrase) {
    const std::vector<std::string> words = SplitWords(phrase);
    std::vector<std::string> out;
    std::set<std::string> seen{Join(words, 0, words.size())};
    const auto add = [&](const std::string& respelled) {
        if (seen.insert(respelled).second) {
            out.push_back(respelled);
        }
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // By its letters: two dictionary words that write it.
        for (std::size_t k = 2; k + 2 <= word.size(); ++k) {
            const std::string left = word.substr(0, k);
            const std::string right = word.substr(k);
            if (dictionary.Has(left) && dictionary.Has(right)) {
                add(Replace(words, i, 1, left + " " + right));
            }
        }
        for (const std::string& pron : dictionary.Prons(word)) {
            // Another spelling of the same sounds.
            for (const std::string& other : Spell(dictionary, pron, 3)) {
                if (other != word) {
                    add(Replace(words, i, 1, other));
                }
            }
            // By its sounds: two words said one after the other.
            const std::vector<std::string> phones = SplitWords(pron);
            // Each split point of the phones takes up to two words for each side, so it adds up to
            // four candidates. "M AY K R AO F T" has six split points.
            for (std::size_t k = 1; k < phones.size(); ++k) {
                const auto lefts = Spell(dictionary, Join(phones, 0, k), 2);
                const auto rights = Spell(dictionary, Join(phones, k, phones.size()), 2);
                for (const std::string& left : lefts) {
                    for (const std::string& right : rights) {
                        add(Replace(words, i, 1, left + " " + right));
                    }
                }
            }
        }
        // Two words written as one.
        if (i + 1 < words.size() && dictionary.Has(word + words[i + 1])) {
            add(Replace(words, i, 2, word + words[i + 1]));
        }
    }
    return out;
}

// Only words the dictionary lacks are split. Each yields at most one phrase, using the shortest
// left part of two or more letters where both halves are known. For example "hey mycroft" gives
// "hey my croft".
std::vector<std::string> SaidAs(const Dictionary& dictionary, const std::string& phrase) {
    const std::vector<std::string> words = SplitWords(phrase);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (dictionary.Has(word)) {
            continue;
        }
        for (std::size_t k = 2; k + 2 <= word.size(); ++k) {
            if (dictionary.Has(word.substr(0, k)) && dictionary.Has(word.substr(k))) {
                out.push_back(Replace(words, i, 1, word.substr(0, k) + " " + word.substr(k)));
                break;
            }
        }
    }
    return out;
}

// Index 0 is kept whatever its counts, even when `most` is 0 or 1. The others must have gained at
// least one detection with zero alarms; stable sorting keeps index order among equal gains. For
// example gained {0, 3, 5, 3} with alarms {0, 0, 1, 0} and most 4 gives {0, 1, 3}.
std::vector<std::size_t> KeepSpellings(const std::vector<SpellingResult>& results,
                                       std::size_t most) {
    std::vector<std::size_t> kept;
    if (results.empty()) {
        return kept;
    }
    kept.push_back(0);
    std::vector<std::size_t> paying;
    for (std::size_t i = 1; i < results.size(); ++i) {
        if (results[i].gained > 0 && results[i].alarms == 0) {
            paying.push_back(i);
        }
    }
    std::stable_sort(paying.begin(), paying.end(), [&](std::size_t a, std::size_t b) {
        return results[a].gained > results[b].gained;
    });
    for (std::size_t i : paying) {
        if (kept.size() < most) {
            kept.push_back(i);
        }
    }
    return kept;
}

// When no setting meets the baseline on both counts, every setting is ranked instead. A threshold
// of -1 (none) sorts below any real threshold among equals. For example, with allowed 1: A (10
// detections, 2 alarms), B (8, 1) and C (9, 0) rank C, B, A.
std::vector<std::size_t> RankSettings(const std::vector<SettingResult>& results, int allowed_alarms,
                                      const SettingResult& baseline) {
    std::vector<std::size_t> ranked;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].detections >= baseline.detections && results[i].alarms <= baseline.alarms) {
            ranked.push_back(i);
        }
    }
    if (ranked.empty()) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            ranked.push_back(i);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t i, std::size_t j) {
        const SettingResult& a = results[i];
        const SettingResult& b = results[j];
        const bool a_within = a.alarms <= allowed_alarms;
        const bool b_within = b.alarms <= allowed_alarms;
        if (a_within != b_within) {
            return a_within;
        }
        if (!a_within && a.alarms != b.alarms) {
            return a.alarms < b.alarms;
        }
        if (a.detections != b.detections) {
            return a.detections > b.detections;
        }
        if (a.alarms != b.alarms) {
            return a.alarms < b.alarms;
        }
        if (a.threshold != b.threshold) {
            return a.threshold < b.threshold;
        }
        return a.boost < b.boost;
    });
    return ranked;
}

// Returns results.size() as a not-found value when `results` is empty; callers must check it
// before indexing.
std::size_t ChooseSetting(const std::vector<SettingResult>& results, int allowed_alarms,
                          const SettingResult& baseline) {
    const std::vector<std::size_t> ranked = RankSettings(results, allowed_alarms, baseline);
    return ranked.empty() ? results.size() : ranked[0];
}

// Case, spaces and other non-letters are ignored. The value can exceed 1 when `heard` is longer.
// For example "hey computa" against "hey computer" needs one substitution and one insertion: 2 /
// 11 ≈ 0.18.
double LetterDistance(const std::string& heard, const std::string& phrase) {
    const auto letters = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l >= 'a' && l <= 'z') {
                out += l;
            }
        }
        return out;
    };
    const std::string a = letters(heard);
    const std::string b = letters(phrase);
    if (b.empty()) {
        return a.empty() ? 0.0 : 1.0;
    }
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // A single-row Levenshtein table: `diagonal` holds the previous row's value at j - 1, and
        // `up` saves the old row[j] before it is overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return static_cast<double>(row[b.size()]) / static_cast<double>(b.size());
}

}  // namespace tune
