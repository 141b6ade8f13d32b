// Writing and checking configuration containers: the functions behind kelmor-pack's subcommands,
// kept apart from its command line so that other tools can pack containers too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Checks both texts as the library will, then writes them as a container with a fresh random IV
// to `out_path`, atomically: a reader sees the old file or the new one, never a part.
bool PackContainer(const std::string& tokens, const std::string& keywords,
                   const std::string& out_path, std::string* reason);

// Turns plain phrases, one a line, optionally followed by `@NAME`, `:boost` and `#threshold`,
// into keyword lines: the upper-cased phrase as pieces of the SentencePiece model at
// `bpe_model_path` (as SentencePiece cuts it, see piece_model.h), then the options. A phrase
// without `@NAME` is named after itself, upper-cased, words joined by underscores. Line N of the
// phrases gives line N of the keywords. A phrase with characters the model has no piece for is
// refused.
bool PhrasesToKeywords(const std::string& phrases, const std::string& bpe_model_path,
                       std::string* keywords, std::string* reason);

// One line of a phrases file: the phrase upper-cased (empty for a line of options only), its
// `@NAME` (given, or made from the phrase), and the options as written.
struct PhraseLine {
    std::size_t number = 0;
    std::string phrase;
    std::string name;
    bool named = false;  // the line gave its own @NAME
    std::vector<std::string> options;
};

// `text` with a-z upper-cased, as the model's pieces are; other scripts are left as they are.
std::string UpperAscii(std::string text);

// Splits a phrases file into its lines, as PhrasesToKeywords reads them.
bool ParsePhrases(const std::string& phrases, std::vector<PhraseLine>* lines, std::string* reason);

struct ContainerSummary {
    std::size_t tokens = 0;    // token table lines that are not blank
    std::size_t keywords = 0;  // keyword lines that are not blank
};

// Loads the container at `path` with the library's loader and runs the library's checks on both
// texts. On failure `reason` is theirs, unchanged.
bool CheckContainer(const std::string& path, ContainerSummary* summary, std::string* reason);

// Counts of a token table and a keyword list, as CheckContainer reports them.
ContainerSummary Summarize(const std::string& tokens, const std::string& keywords);

// Writes `bytes` to a temporary file beside `path` and renames it over `path`.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes,
                         std::string* reason);
