// Turning text into the pieces of a SentencePiece model without SentencePiece, so that every
// build of kelmor-pack (the Windows one has no SentencePiece) packs a phrase into the same pieces.
//
// The model file is SentencePiece's serialized ModelProto; sherpa-onnx calls it bpe.model whatever
// its type (the GigaSpeech keyword model's is a unigram model). Encode gives what
// SentencePieceProcessor::Encode of SentencePiece 0.1.97 (Debian 12) gives for the same text:
//
// Supported:
// - unigram models (the best segmentation by the pieces' scores, with SentencePiece's bonus for
//   user-defined pieces and penalty for unknown characters) and BPE models (merging the adjacent
//   pair whose merged piece scores best, leftmost first; unused pieces split back);
// - the normalization table compiled into the model (precompiled_charsmap), whichever rule it was
//   compiled from: with nmt_nfkc, NFKC and the removal of control characters of any text, as far
//   as the table has it; add_dummy_prefix, remove_extra_whitespaces, escape_whitespaces and
//   treat_whitespace_as_suffix; malformed UTF-8 becoming U+FFFD a byte at a time;
// - user-defined pieces (never split, never normalized), control and unused pieces, characters
//   outside the model as the unknown piece (a run of them as one piece), byte fallback.
// Not supported: WORD and CHAR models (refused when loading), sampling and n-best encodings,
// the extra options (bos, eos, reverse), the denormalizer (decoding only) and the self-test
// samples (not run). A normalization table whose damage shows only on lookup makes Encode fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class PieceModel {
  public:
    struct Piece {
        std::string text;
        bool unknown = false;  // characters the model has no piece for
    };

    // Reads the model file at `path` (Load) or its bytes (Parse). False, with the reason, for
    // bytes that are no model we can encode with: truncated or malformed fields (also those
    // protocol buffers would pass over: a known field of another wire type, groups), pieces
    // SentencePiece refuses too (empty, defined twice, no unknown piece, byte pieces without
    // byte fallback or an incomplete set), a piece holding a NUL byte, no piece to cut text into,
    // an unsupported model type, a broken normalization table. Nothing is read outside the bytes.
    bool Load(const std::string& path, std::string* reason);
    bool Parse(std::string_view bytes, std::string* reason);

    // The pieces of `text`. False, with the reason, when the normalization table turns out
    // damaged, or (BPE models only) when a character of the text is a control piece, which
    // SentencePiece fails on too.
    bool Encode(std::string_view text, std::vector<Piece>* pieces, std::string* reason) const;

  private:
    enum class Type : std::uint8_t {
        kNormal = 1,
        kUnknown = 2,
        kControl = 3,
        kUserDefined = 4,
        kUnused = 5,
        kByte = 6
    };
    struct Entry {
        std::string text;
        float score = 0.0f;
        Type type = Type::kNormal;
    };
    using Index = std::map<std::string, int, std::less<>>;

    static bool ReadPiece(std::string_view message, std::size_t index, Entry* entry,
                          std::string* reason);
    bool ReadTrainerSpec(std::string_view message, std::uint64_t* model_type, std::string* reason);
    bool ReadNormalizerSpec(std::string_view message, std::string_view* table, std::string* reason);
    bool Validate(std::string* reason);
    int IdOf(std::string_view text) const;
    std::size_t UserDefinedPrefix(std::string_view text) const;
    bool NormalizePrefix(std::string_view input, std::string_view* replacement, std::size_t* used,
                         std::string* reason) const;
    bool Normalize(std::string_view input, std::string* normalized, std::string* reason) const;
    std::vector<std::pair<std::string_view, int>> Unigram(std::string_view normalized) const;
    std::vector<std::pair<std::string_view, int>> Bpe(std::string_view normalized) const;

    std::vector<Entry> entries_;
    Index pieces_;    // normal, user-defined and unused pieces: what the text is cut into
    Index reserved_;  // unknown, control and byte pieces
    Index user_defined_;
    std::size_t longest_piece_ = 0;
    std::size_t longest_user_defined_ = 0;
    int unknown_id_ = -1;
    float min_score_ = 0.0f;  // of the normal pieces
    float max_score_ = 0.0f;
    bool bpe_ = false;

    bool add_dummy_prefix_ = true;
    bool remove_extra_whitespaces_ = true;
    bool escape_whitespaces_ = true;
    bool whitespace_as_suffix_ = false;
    bool byte_fallback_ = false;
    // The normalization table: a double-array trie of the rules' sources whose values index
    // NUL-terminated replacements.
    std::vector<std::uint32_t> trie_;
    std::string replacements_;
    bool has_table_ = false;
};
