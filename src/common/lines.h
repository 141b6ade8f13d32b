// Splitting the configuration texts (token table, keyword list, phrases) into lines and words,
// the way the engine reads them.
#pragma once

#include <cstddef>
#include <string_view>

// Calls `on_line(number, line)` for each line, numbered from 1, without its line feed; a line feed
// at the very end starts no new line. Stops at the first call that answers false and then answers
// false itself.
template <typename OnLine>
bool ForEachLine(std::string_view text, OnLine on_line) {
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos) {
            stop = text.size();
        }
        if (!on_line(++number, text.substr(start, stop - start))) {
            return false;
        }
        start = stop + 1;
    }
    return true;
}

// What separates the words of a keyword or phrases line: space, tab, carriage return, vertical
// tab and form feed.
inline bool IsWordSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Takes the next word of `line` from `*pos`; false when none is left.
inline bool NextWord(std::string_view line, std::size_t* pos, std::string_view* word) {
    std::size_t i = *pos;
    while (i < line.size() && IsWordSpace(line[i])) {
        ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !IsWordSpace(line[i])) {
        ++i;
    }
    *pos = i;
    *word = line.substr(start, i - start);
    return !word->empty();
}
