// The keyword list check. The rules follow how the engine reads the list (verified against it by
// tests/integration/keyword_engine_test.cpp):
// - Lines end at line feeds; words are split at space, tab, carriage return, vertical tab and
//   form feed, so CRLF endings and empty lines are harmless.
// - A word that is a symbol of the token table is a piece, whatever it starts with. A symbol is
//   the first field of a token line that has an id after it; a line holding a single field
//   defines no symbol the engine can look up. Any other word must be `:boost`, `#threshold` or
//   `@NAME`; an unknown word makes the engine end the process.
// - Options may stand anywhere on the line and more than once (the last one counts); an empty
//   `@` leaves the keyword its decoded text as name.
// - The engine reads the numbers with std::stof: the longest prefix strtof reads in the process's
//   locale (`0x10`, `1.5abc` and `nan` included). Text it cannot read, or a value out of float
//   range, throws through its C interface.
// Refused is only what ends the process or throws in the engine, or what makes a keyword
// meaningless: a boost or threshold that is not a finite number, a line of options without a
// piece, and a list without any keyword.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/lines.h"
#include "config/keyword_check.h"

namespace {

std::unordered_set<std::string_view> SymbolsOf(std::string_view tokens) {
    std::unordered_set<std::string_view> symbols;
    ForEachLine(tokens, [&](std::size_t, std::string_view line) {
        std::size_t pos = 0;
        std::string_view symbol;
        std::string_view id;
        if (NextWord(line, &pos, &symbol) && NextWord(line, &pos, &id)) {
            symbols.insert(symbol);
        }
        return true;
    });
    return symbols;
}

// The number the engine makes of `text`, as std::stof does; false where stof would throw.
bool EngineNumber(std::string_view text, float* value) {
    const std::string copy(text);  // stof reads up to the first zero byte, as here
    char* end = nullptr;
    errno = 0;
    const float parsed = std::strtof(copy.c_str(), &end);
    if (end == copy.c_str() || errno == ERANGE) {
        return false;
    }
    *value = parsed;
    return true;
}

// The word as it stands, in quotes, with control bytes spelled out so that the reason stays one
// printable line.
std::string Quoted(std::string_view word) {
    static const char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : word) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            quoted += "\\x";
            quoted += kHex[b >> 4];
            quoted += kHex[b & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace

bool ValidateKeywords(const char* keywords, std::size_t keywords_size, const char* tokens,
                      std::size_t tokens_size, std::string& reason) {
    const auto symbols = SymbolsOf(std::string_view(tokens_size == 0 ? "" : tokens, tokens_size));
    std::size_t keyword_count = 0;
    std::string failure;

    const bool ok =
        ForEachLine(std::string_view(keywords_size == 0 ? "" : keywords, keywords_size),
                    [&](std::size_t number, std::string_view line) {
                        const auto fail = [&](const std::string& what) {
                            std::ostringstream message;
                            message << "keyword line " << number << ": " << what;
                            failure = message.str();
                            return false;
                        };
                        std::size_t pieces = 0;
                        std::string_view first_option;
                        std::size_t pos = 0;
                        std::string_view word;
                        while (NextWord(line, &pos, &word)) {
                            if (symbols.count(word) != 0) {
                                ++pieces;
                                continue;
                            }
                            if (word[0] != ':' && word[0] != '#' && word[0] != '@') {
                                return fail("unknown token " + Quoted(word));
                            }
                            if (first_option.empty()) {
                                first_option = word;
                            }
                            if (word[0] == '@') {
                                continue;
                            }
                            const char* what = word[0] == ':' ? "boost " : "threshold ";
                            float value = 0;
                            if (!EngineNumber(word.substr(1), &value)) {
                                return fail(std::string("bad ") + what + Quoted(word) +
                                            " (the engine cannot read the number)");
                            }
                            if (!std::isfinite(value)) {
                                return fail(std::string("bad ") + what + Quoted(word) +
                                            " (not a finite number)");
                            }
                        }
                        if (pieces == 0 && !first_option.empty()) {
                            return fail("no tokens on the line of " + Quoted(first_option));
                        }
                        if (pieces > 0) {
                            ++keyword_count;
                        }
                        return true;
                    });

    if (!ok) {
        reason = failure;
        return false;
    }
    if (keyword_count == 0) {
        reason = "keyword list has no keywords";
        return false;
    }
    return true;
}
