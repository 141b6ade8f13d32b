/*
 * Reads a SentencePiece model, a protocol buffer, with a small wire-format reader, and encodes
 * text into the model's pieces the way SentencePiece does. Load reads the file, and Parse fills
 * the piece entries, the trainer and normalizer flags and the normalization trie. Validate then
 * builds the lookup maps, the score range and the unknown id that encoding relies on. Encode
 * normalizes the text through table rules, whitespace handling and the dummy space. It then
 * segments the result by the unigram best path or by BPE merging, and turns unknown pieces into
 * byte pieces or into joined unknown runs.
 */
#include "piece_model.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <queue>

#include "common/little_endian.h"
#include "config/config_container.h"

namespace {

// A null reason means the caller does not want the text.
void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

// Protocol buffer wire types.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kFixed32 = 5;

const char* WireTypeName(int wire) {
    switch (wire) {
        case kVarint:
            return "varint";
        case kFixed64:
            return "64-bit";
        case kLengthDelimited:
            return "length-delimited";
        case kFixed32:
            return "32-bit";
        default:
            return "unknown";
    }
}

// Reads the fields of one protocol buffer message, never past its end: Next() takes a field's
// key, then one of the others its value.
class WireReader {
  public:
    // `what` prefixes every failure reason, naming the message being read. Only a view of the
    // bytes is kept, so they must outlive the reader.
    WireReader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    // False at the end of the message, and on a malformed key (then with the reason).
    bool Next(std::string* reason) {
        // An empty message, or one read to its end, gives no field, and AtEnd() is then true.
        if (pos_ == bytes_.size()) {
            return false;
        }
        std::uint64_t key = 0;
        if (!Varint(&key, reason)) {
            return false;
        }
        // The low three bits are the wire type and the rest is the field number: key 0x12 gives
        // field 2 with wire type 2 (length-delimited).
        wire_ = static_cast<int>(key & 7);
        // Field number 0 and numbers above 2^29-1 are not valid protocol buffer field numbers.
        if (key >> 3 == 0 || key >> 3 > 0x1FFFFFFF) {
            return Fail("a field number out of range", reason);
        }
        field_ = static_cast<std::uint32_t>(key >> 3);
        if (wire_ != kVarint && wire_ != kFixed64 && wire_ != kLengthDelimited &&
            wire_ != kFixed32) {
            return Fail("field " + std::to_string(field_) + " has wire type " +
                            std::to_string(wire_) + " (groups and unknown types are not read)",
                        reason);
        }
        return true;
    }

    // Whether Next() stopped at the end rather than on a malformed key.
    bool AtEnd() const { return pos_ == bytes_.size() && !failed_; }

    std::uint32_t field() const { return field_; }

    // Each value reader first checks the wire type of the key just read, so a field of the wrong
    // type fails with a reason instead of being misread.
    bool Number(std::uint64_t* value, std::string* reason) {
        return Expect(kVarint, reason) && Varint(value, reason);
    }

    bool Float(float* value, std::string* reason) {
        if (!Expect(kFixed32, reason)) {
            return false;
        }
        // pos_ never passes the end, so this subtraction cannot wrap.
        if (bytes_.size() - pos_ < 4) {
            return Fail("it ends inside a 32-bit field", reason);
        }
        // Protocol buffers store a float as its 32 bits, little-endian; the bits are copied into
        // the float unchanged.
        const std::uint32_t bits = ReadLe32(bytes_.data() + pos_);
        std::memcpy(value, &bits, sizeof bits);
        pos_ += 4;
        return true;
    }

    bool Bytes(std::string_view* value, std::string* reason) {
        return Expect(kLengthDelimited, reason) && LengthDelimited(value, reason);
    }

    // Passes over the value of a field that is not read.
    bool Skip(std::string* reason) {
        std::uint64_t number = 0;
        std::string_view bytes;
        // Next() admits only four wire types, so the default branch handles only fixed32 (4 bytes)
        // and fixed64 (8 bytes).
        const std::size_t size = wire_ == kFixed32 ? 4 : 8;
        switch (wire_) {
            case kVarint:
                return Varint(&number, reason);
            case kLengthDelimited:
                return LengthDelimited(&bytes, reason);
            default:
                if (bytes_.size() - pos_ < size) {
                    return Fail("it ends inside a " + std::to_string(8 * size) + "-bit field",
                                reason);
                }
                pos_ += size;
                return true;
        }
    }

    // Public so that callers can reject a value they read with the same message prefix; it also
    // sets failed_, so that AtEnd() reports false afterwards.
    bool Fail(const std::string& what, std::string* reason) {
        failed_ = true;
        SetReason(reason, what_ + ": " + what);
        return false;
    }

  private:
    bool Expect(int wire, std::string* reason) {
        if (wire_ == wire) {
            return true;
        }
        return Fail("field " + std::to_string(field_) + " is " + WireTypeName(wire_) + ", not " +
                        WireTypeName(wire),
                    reason);
    }

    // Base-128 groups, lowest first, seven bits each, with at most ten bytes. Bytes 0x96 0x01 give
    // 0x16 | 1 << 7 = 150. The tenth byte (shift 63) may carry only one bit, so values of 2^64 and
    // above fail.
    bool Varint(std::uint64_t* value, std::string* reason) {
        *value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (pos_ == bytes_.size()) {
                return Fail("it ends inside a number", reason);
            }
            const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
            if (shift == 63 && byte > 1) {
                break;
            }
            *value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return Fail("a number is longer than 64 bits", reason);
    }

    bool LengthDelimited(std::string_view* value, std::string* reason) {
        std::uint64_t size = 0;
        if (!Varint(&size, reason)) {
            return false;
        }
        // The comparison is made in 64 bits before any cast, so a huge length cannot wrap to a
        // small size_t.
        if (size > bytes_.size() - pos_) {
            return Fail("a field of " + std::to_string(size) + " bytes runs past its end", reason);
        }
        *value = bytes_.substr(pos_, static_cast<std::size_t>(size));
        pos_ += static_cast<std::size_t>(size);
        return true;
    }

    std::string_view bytes_;
    std::string what_;
    // pos_ only moves forward and never passes bytes_.size(). field_ and wire_ describe the key
    // that Next() read last.
    std::size_t pos_ = 0;
    std::uint32_t field_ = 0;
    int wire_ = 0;
    // Lets AtEnd() tell a clean end from a failure that left pos_ at the last byte.
    bool failed_ = false;
};

// The byte of a byte piece's text, "<0x41>" (upper-case hex, as SentencePiece writes them).
int ByteOfPiece(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    // Anything not shaped exactly like <0xHH> gives -1.
    if (text.size() != 6 || text.substr(0, 3) != "<0x" || text[5] != '>') {
        return -1;
    }
    const char* high = std::strchr(kHex, text[3]);
    const char* low = std::strchr(kHex, text[4]);
    // strchr also finds the terminating NUL of kHex, so a NUL digit has to be rejected on its own.
    if (text[3] == '\0' || text[4] == '\0' || high == nullptr || low == nullptr) {
        return -1;
    }
    // "<0x41>" gives 4 * 16 + 1 = 65; lower-case hex digits are not found in kHex and give -1.
    return static_cast<int>((high - kHex) * 16 + (low - kHex));
}

// The inverse of ByteOfPiece: byte 65 gives "<0x41>".
std::string PieceOfByte(std::uint8_t byte) {
    static const char kHex[] = "0123456789ABCDEF";
    return std::string("<0x") + kHex[byte >> 4] + kHex[byte & 15] + ">";
}

// The length of the UTF-8 character starting with `lead`, from that byte alone.
std::size_t CharLength(char lead) {
    const auto high = static_cast<std::uint8_t>(lead) >> 4;
    // A lead nibble below 0xC (ASCII, or a stray trail byte) counts as 1, 0xC to 0xD as 2, 0xE as
    // 3 and 0xF as 4. The length may run past the text, so callers clamp it.
    return high < 0xC ? 1 : high < 0xE ? 2 : high == 0xE ? 3 : 4;
}

bool IsTrail(char c) {
    return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 character at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
std::size_t WellFormedLength(std::string_view text) {
    const auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i]));
    };
    // Each multi-byte form is decoded so that overlong encodings can be refused: C0 80 decodes to
    // 0, which is below 0x80, and gives 0 rather than 2.
    if (b(0) < 0x80) {
        return 1;
    }
    if (text.size() >= 2 && (b(0) & 0xE0) == 0xC0 && IsTrail(text[1])) {
        const std::uint32_t cp = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        return cp >= 0x80 ? 2 : 0;
    }
    if (text.size() >= 3 && (b(0) & 0xF0) == 0xE0 && IsTrail(text[1]) && IsTrail(text[2])) {
        const std::uint32_t cp = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        // Three-byte forms of the surrogates D800 to DFFF are refused as well.
        return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
    }
    if (text.size() >= 4 && (b(0) & 0xF8) == 0xF0 && IsTrail(text[1]) && IsTrail(text[2]) &&
        IsTrail(text[3])) {
        const std::uint32_t cp =
            (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
        return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
    }
    return 0;
}

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";    // U+2581, SentencePiece's space
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// What an unknown character scores below the worst piece.
constexpr float kUnknownPenalty = 10.0f;

bool EndsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The piece texts, the trie and the replacements are all copied out during parsing, so nothing
// refers to the file's bytes after Parse returns.
bool PieceModel::Load(const std::string& path, std::string* reason) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, reason)) {
        return false;
    }
    return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 reason);
}

// Reads the top-level fields: 1 is a piece (repeated), 2 the trainer spec and 3 the normalizer
// spec. Higher fields are skipped, and fields 1 to 3 must be length-delimited.
bool PieceModel::Parse(std::string_view bytes, std::string* reason) {
    *this = PieceModel();
    std::uint64_t model_type = 1;  // unigram, the default
    std::string_view table;
    WireReader model(bytes, "model");
    while (model.Next(reason)) {
        std::string_view message;
        if (model.field() > 3) {
            if (!model.Skip(reason)) {
                return false;
            }
            continue;
        }
        if (!model.Bytes(&message, reason)) {
            return false;
        }
        // Fields of messages that come again are merged, as protocol buffers do.
        if (model.field() == 1) {
            entries_.emplace_back();
            // A piece's position in entries_ is its id, which is passed here for the error text.
            if (!ReadPiece(message, entries_.size() - 1, &entries_.back(), reason)) {
                return false;
            }
        } else if (model.field() == 2) {
            if (!ReadTrainerSpec(message, &model_type, reason)) {
                return false;
            }
        } else if (!ReadNormalizerSpec(message, &table, reason)) {
            return false;
        }
    }
    // Next() returns false both at the end and on a malformed key. Only the second case fails
    // here, and its reason is already set.
    if (!model.AtEnd()) {
        return false;
    }
    // 1 is unigram and 2 is BPE; anything the trainer spec names otherwise is refused.
    if (model_type != 1 && model_type != 2) {
        SetReason(reason, "model type " + std::to_string(model_type) +
                              " is not supported (only unigram and BPE models are)");
        return false;
    }
    bpe_ = model_type == 2;

    if (!table.empty()) {
        // <size of the trie in bytes, 4 bytes little-endian><trie><replacements>
        // The trie starts after its size: it must fit in what follows.
        if (table.size() <= 4 || ReadLe32(table.data()) > table.size() - 4) {
            SetReason(reason, "the normalization table is broken (its trie does not fit)");
            return false;
        }
        const std::uint32_t trie_bytes = ReadLe32(table.data());
        if (trie_bytes < 4) {
            SetReason(reason, "the normalization table is broken (its trie is empty)");
            return false;
        }
        // The trie is read as 32-bit little-endian units, after the 4-byte size.
        trie_.resize(trie_bytes / 4);
        for (std::size_t i = 0; i < trie_.size(); ++i) {
            trie_[i] = ReadLe32(table.data() + 4 + 4 * i);
        }
        replacements_ = std::string(table.substr(4 + trie_bytes));
        has_table_ = true;
    }
    return Validate(reason);
}

// Field 1 is the text, 2 the score and 3 the type (1 to 6); other fields are skipped. Fields that
// are absent keep the values the new Entry was constructed with.
bool PieceModel::ReadPiece(std::string_view message, std::size_t index, Entry* entry,
                           std::string* reason) {
    WireReader piece(message, "piece " + std::to_string(index));
    while (piece.Next(reason)) {
        std::string_view text;
        std::uint64_t type = 0;
        bool read = false;
        switch (piece.field()) {
            case 1:
                read = piece.Bytes(&text, reason);
                entry->text = std::string(text);
                break;
            case 2:
                read = piece.Float(&entry->score, reason);
                break;
            case 3:
                // An out-of-range type goes through Fail, which sets the reason and returns false,
                // so the whole expression is false.
                read = piece.Number(&type, reason) &&
                       ((type >= 1 && type <= 6) ||
                        piece.Fail("unknown piece type " + std::to_string(type), reason));
                if (read) {
                    entry->type = static_cast<Type>(type);
                }
                break;
            default:
                read = piece.Skip(reason);
        }
        if (!read) {
            return false;
        }
    }
    return piece.AtEnd();
}

// Only fields 3 (model type), 24 (whitespace as suffix) and 35 (byte fallback) are read, all as
// varints. A later occurrence overrides an earlier one.
bool PieceModel::ReadTrainerSpec(std::string_view message, std::uint64_t* model_type,
                                 std::string* reason) {
    WireReader trainer(message, "trainer_spec");
    while (trainer.Next(reason)) {
        std::uint64_t value = 0;
        const std::uint32_t field = trainer.field();
        if (field != 3 && field != 24 && field != 35) {
            if (!trainer.Skip(reason)) {
                return false;
            }
            continue;
        }
        if (!trainer.Number(&value, reason)) {
            return false;
        }
        if (field == 3) {
            *model_type = value;
        } else if (field == 24) {
            whitespace_as_suffix_ = value != 0;
        } else {
            byte_fallback_ = value != 0;
        }
    }
    return trainer.AtEnd();
}

// Field 2, the normalization table, is kept as a view into the model bytes. Fields 3, 4 and 5 set
// the dummy-prefix, remove-extra-whitespaces and escape-whitespaces flags. Absent flags keep the
// values a fresh PieceModel has.
bool PieceModel::ReadNormalizerSpec(std::string_view message, std::string_view* table,
                                    std::string* reason) {
    WireReader normalizer(message, "normalizer_spec");
    while (normalizer.Next(reason)) {
        std::uint64_t value = 0;
        const std::uint32_t field = normalizer.field();
        if (field == 2) {
            if (!normalizer.Bytes(table, reason)) {
                return false;
            }
            continue;
        }
        if (field < 3 || field > 5) {
            if (!normalizer.Skip(reason)) {
                return false;
            }
            continue;
        }
        if (!normalizer.Number(&value, reason)) {
            return false;
        }
        (field == 3   ? add_dummy_prefix_
         : field == 4 ? remove_extra_whitespaces_
                      : escape_whitespaces_) = value != 0;
    }
    return normalizer.AtEnd();
}

// Checks the pieces and builds the lookup state for encoding. pieces_ holds the normal,
// user-defined and unused pieces that text is cut into, and reserved_ holds the other types. It
// also builds the user-defined map, the longest lengths, the score range over normal pieces and
// the unknown id.
bool PieceModel::Validate(std::string* reason) {
    bool bytes_found[256] = {};
    min_score_ = FLT_MAX;
    max_score_ = FLT_MIN;  // sic: SentencePiece starts there, and user pieces score from it
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        const std::string which = "piece " + std::to_string(i);
        if (entry.text.empty()) {
            SetReason(reason, which + " is empty");
            return false;
        }
        if (entry.text.find('\0') != std::string::npos) {
            SetReason(reason, which + " holds a NUL byte");
            return false;
        }
        // Each of the two maps refuses duplicates on its own, so a normal piece and a control
        // piece may share a text; IdOf then prefers the reserved one.
        const bool cut = entry.type == Type::kNormal || entry.type == Type::kUserDefined ||
                         entry.type == Type::kUnused;
        if (!(cut ? pieces_ : reserved_).emplace(entry.text, static_cast<int>(i)).second) {
            SetReason(reason, which + " (\"" + entry.text + "\") is defined twice");
            return false;
        }
        if (cut) {
            longest_piece_ = std::max(longest_piece_, entry.text.size());
        }
        if (entry.type == Type::kNormal) {
            min_score_ = std::min(min_score_, entry.score);
            max_score_ = std::max(max_score_, entry.score);
        } else if (entry.type == Type::kUserDefined) {
            user_defined_.emplace(entry.text, static_cast<int>(i));
            longest_user_defined_ = std::max(longest_user_defined_, entry.text.size());
        } else if (entry.type == Type::kUnknown) {
            if (unknown_id_ >= 0) {
                SetReason(reason, which + " is a second unknown piece");
                return false;
            }
            unknown_id_ = static_cast<int>(i);
        } else if (entry.type == Type::kByte) {
            const int byte = ByteOfPiece(entry.text);
            // A byte piece needs byte fallback and a text of the exact <0xHH> form.
            if (!byte_fallback_ || byte < 0) {
                SetReason(reason, which + " (\"" + entry.text + "\") is a byte piece" +
                                      (byte < 0 ? " of no byte" : " without byte fallback"));
                return false;
            }
            bytes_found[byte] = true;
        }
    }
    if (unknown_id_ < 0) {
        SetReason(reason, "the model has no unknown piece");
        return false;
    }
    if (pieces_.empty()) {
        SetReason(reason, "the model has no pieces to cut text into");
        return false;
    }
    // With byte fallback, all 256 bytes need a piece, so that any unknown character can be written
    // out byte by byte.
    if (byte_fallback_ &&
        std::find(std::begin(bytes_found), std::end(bytes_found), false) != std::end(bytes_found)) {
        SetReason(reason, "byte fallback without a piece for each of the 256 bytes");
        return false;
    }
    return true;
}

// Reserved texts win over cut pieces, and a text in neither map gives the unknown id.
int PieceModel::IdOf(std::string_view text) const {
    if (const auto it = reserved_.find(text); it != reserved_.end()) {
        return it->second;
    }
    if (const auto it = pieces_.find(text); it != pieces_.end()) {
        return it->second;
    }
    return unknown_id_;
}

// Gives the length of the longest user-defined piece starting the text, or 0. Each prefix is
// looked up with lower_bound: if the first key at or after it does not start with the prefix, no
// longer piece can match, so the loop stops. With the pieces "ab" and "abcd" and the text "abcx",
// n=2 matches exactly, n=3 still prefixes "abcd" and n=4 finds nothing, giving 2.
std::size_t PieceModel::UserDefinedPrefix(std::string_view text) const {
    std::size_t longest = 0;
    for (std::size_t n = 1; n <= std::min(longest_user_defined_, text.size()); ++n) {
        const std::string_view prefix = text.substr(0, n);
        const auto it = user_defined_.lower_bound(prefix);
        if (it == user_defined_.end() || it->first.compare(0, n, prefix) != 0) {
            break;  // no user-defined piece goes on like this
        }
        longest = it->first.size() == n ? n : longest;
    }
    return longest;
}

// Gives the normalized form of the start of the input and how many input bytes it used; Normalize
// calls it until the input is used up. A user-defined piece comes first, then the longest table
// rule, then the character unchanged.
bool PieceModel::NormalizePrefix(std::string_view input, std::string_view* replacement,
                                 std::size_t* used, std::string* reason) const {
    // User-defined pieces pass as they are.
    if (const std::size_t n = UserDefinedPrefix(input); n > 0) {
        *replacement = input.substr(0, n);
        *used = n;
        return true;
    }
    // The longest rule of the table that matches. The trie is a darts-clone double array of
    // 32-bit units: a unit holds its label (the byte leading to it; bit 31 set for a unit that
    // holds a value instead), whether a value hangs below it (bit 8) and the offset of its
    // children; the child for byte c of the unit at p sits at p ^ offset ^ c.
    std::size_t rule_length = 0;
    std::uint32_t rule_value = 0;
    if (has_table_) {
        const auto damaged = [&]() {
            SetReason(reason, "the model's normalization table is damaged");
            return false;
        };
        const auto offset = [](std::uint32_t unit) -> std::size_t {
            // The offset is bits 10 and up, shifted left by 8 more when bit 9 is set: unit 0x400
            // gives 1, and 0x600 gives 256.
            return (unit >> 10) << ((unit & (1U << 9)) >> 6);
        };
        // The walk starts among the root's children. Each byte is XORed into the index, and the
        // unit there must carry that byte as its label, or the walk stops.
        std::size_t node = offset(trie_[0]);
        for (std::size_t i = 0; i < input.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(input[i]);
            node ^= c;
            if (node >= trie_.size()) {
                return damaged();
            }
            const std::uint32_t unit = trie_[node];
            // Bit 31 is kept in the mask, so a value unit never equals a byte label and ends the
            // walk.
            if ((unit & (0x80000000U | 0xFFU)) != c) {
                break;
            }
            node ^= offset(unit);
            // Bit 8 says a value sits at the child just reached. Recording it at every match
            // leaves the longest matching rule, because later matches overwrite earlier ones.
            if (((unit >> 8) & 1) != 0) {
                if (node >= trie_.size()) {
                    return damaged();
                }
                rule_length = i + 1;
                rule_value = trie_[node] & 0x7FFFFFFFU;
            }
        }
        if (rule_length > 0) {
            // The value is a byte offset into replacements_, and the replacement runs from there
            // to the next NUL.
            const std::size_t end = replacements_.find('\0', rule_value);
            if (rule_value >= replacements_.size() || end == std::string::npos) {
                return damaged();
            }
            *replacement = std::string_view(replacements_).substr(rule_value, end - rule_value);
            *used = rule_length;
            return true;
        }
    }
    // Otherwise the character as it is; a malformed one becomes U+FFFD for one byte.
    const std::size_t length = WellFormedLength(input);
    // A malformed byte uses up one byte, so the next call starts at the following byte.
    if (length == 0) {
        *replacement = kReplacement;
        *used = 1;
    } else {
        *replacement = input.substr(0, length);
        *used = length;
    }
    return true;
}

// Builds the text by repeated NormalizePrefix calls. With remove_extra_whitespaces_, leading parts
// that normalize to one space are dropped, inner runs collapse to one space and trailing spaces
// are cut. With escaping on and no suffix flag, "  a  b " gives U+2581 a U+2581 b: the dummy space
// in front, one mark between, and the trailing one removed.
bool PieceModel::Normalize(std::string_view input, std::string* normalized,
                           std::string* reason) const {
    normalized->clear();
    std::string_view part;
    std::size_t used = 0;
    if (remove_extra_whitespaces_) {
        while (!input.empty()) {
            if (!NormalizePrefix(input, &part, &used, reason)) {
                return false;
            }
            if (part != " ") {
                break;
            }
            input.remove_prefix(used);
        }
    }
    // Input made only of spaces gives empty output without any dummy space, and Encode then
    // returns no pieces.
    if (input.empty()) {
        return true;
    }
    const std::string_view space = escape_whitespaces_ ? kSpaceMark : " ";
    if (add_dummy_prefix_ && !whitespace_as_suffix_) {
        normalized->append(space);
    }
    // Starting as if after a space makes the leading spaces of the first replacement drop too.
    bool after_space = remove_extra_whitespaces_;
    while (!input.empty()) {
        if (!NormalizePrefix(input, &part, &used, reason)) {
            return false;
        }
        while (after_space && !part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        if (!part.empty()) {
            for (const char c : part) {
                if (c == ' ') {
                    normalized->append(space);
                } else {
                    normalized->push_back(c);
                }
            }
            // after_space follows the last byte appended, so a replacement ending in a space makes
            // the next part's leading spaces drop.
            after_space = part.back() == ' ';
        }
        input.remove_prefix(used);
        // Without remove_extra_whitespaces_ this is always false, so no space is ever dropped.
        after_space = after_space && remove_extra_whitespaces_;
    }
    if (remove_extra_whitespaces_) {
        while (EndsWith(*normalized, space)) {
            normalized->resize(normalized->size() - space.size());
        }
    }
    if (add_dummy_prefix_ && whitespace_as_suffix_) {
        normalized->append(space);
    }
    return true;
}

// The best segmentation: for each position, the best-scoring way to reach it. Scores add up as
// SentencePiece adds them (in double for pieces, in float for unknown characters), so that ties
// and near-ties fall the same way.
std::vector<std::pair<std::string_view, int>> PieceModel::Unigram(
    std::string_view normalized) const {
    struct Best {
        int id = -1;
        float score = 0.0f;
        std::size_t start = 0;
        bool reached = false;
    };
    const std::size_t size = normalized.size();
    // Unknown characters score 10 below the lowest normal piece: with a minimum score of -12.5
    // they score -22.5.
    const float unknown_score = min_score_ - kUnknownPenalty;
    std::vector<Best> best(size + 1);
    // start moves by whole UTF-8 characters, so no piece is ever tried from inside a character.
    // Each character boundary gets reached, either by a piece of exactly that character or by the
    // unknown fallback.
    for (std::size_t start = 0; start < size;) {
        // best[0] is never written and so scores 0, the start of every path.
        const float here = best[start].score;
        const std::size_t char_length = std::min(CharLength(normalized[start]), size - start);
        bool single_char_piece = false;
        const std::size_t longest = std::min(longest_piece_, size - start);
        for (std::size_t length = 1; length <= longest; ++length) {
            const std::string_view text = normalized.substr(start, length);
            const auto it = pieces_.lower_bound(text);
            if (it == pieces_.end() || it->first.compare(0, length, text) != 0) {
                break;  // no piece goes on like this
            }
            // A key that only extends this text, or an unused piece, is passed over, but the
            // search goes on to longer lengths.
            if (it->first.size() != length || entries_[it->second].type == Type::kUnused) {
                continue;
            }
            const Entry& entry = entries_[it->second];
            // User-defined pieces get a bonus that makes them win.
            const double score =
                entry.type == Type::kUserDefined
                    ? static_cast<double>(static_cast<float>(length) * max_score_) - 0.1
                    : static_cast<double>(entry.score);
            const double candidate = score + static_cast<double>(here);
            Best& target = best[start + length];
            // Only a strictly better score replaces, so among equal scores the candidate from the
            // earliest start stays.
            if (!target.reached || candidate > static_cast<double>(target.score)) {
                target = {it->second, static_cast<float>(candidate), start, true};
            }
            single_char_piece = single_char_piece || length == char_length;
        }
        // Without a piece covering exactly this character, the character alone becomes the unknown
        // piece.
        if (!single_char_piece) {
            const float candidate = unknown_score + here;
            Best& target = best[start + char_length];
            if (!target.reached || candidate > target.score) {
                target = {unknown_id_, candidate, start, true};
            }
        }
        start += char_length;
    }
    std::vector<std::pair<std::string_view, int>> pieces;
    // Walks back from the end along the recorded starts, one piece per step, so the list comes out
    // last to first and is reversed.
    for (std::size_t end = size; end > 0; end = best[end].start) {
        pieces.emplace_back(normalized.substr(best[end].start, end - best[end].start),
                            best[end].id);
    }
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
}

// Merging adjacent symbols, best-scoring merged piece first and of equals the leftmost, until no
// adjacent pair makes a piece. A merge into an unused piece is made, then split back into the
// two symbols it was last found from.
std::vector<std::pair<std::string_view, int>> PieceModel::Bpe(std::string_view normalized) const {
    // The symbols form a doubly linked list over the vector by index. A symbol merged away keeps
    // its slot, with size 0.
    struct Symbol {
        std::size_t begin = 0;
        std::size_t size = 0;
        int prev = -1;
        int next = -1;
        bool frozen = false;  // a user-defined piece
    };
    struct Pair {
        float score;
        int left;
        int right;
        std::size_t size;
    };
    // The comparator of the queue: the top is the highest score and, among equal scores, the
    // smallest left index.
    const auto worse = [](const Pair& a, const Pair& b) {
        return a.score < b.score || (a.score == b.score && a.left > b.left);
    };
    std::vector<Symbol> symbols;
    // The initial symbols are whole user-defined pieces, frozen so they never merge, or single
    // UTF-8 characters clamped to the text.
    for (std::size_t at = 0; at < normalized.size();) {
        Symbol symbol;
        symbol.begin = at;
        symbol.size = UserDefinedPrefix(normalized.substr(at));
        symbol.frozen = symbol.size > 0;
        if (!symbol.frozen) {
            symbol.size = std::min(CharLength(normalized[at]), normalized.size() - at);
        }
        symbol.prev = static_cast<int>(symbols.size()) - 1;
        at += symbol.size;
        // The next symbol's index is the one about to be pushed after this one, or -1 at the end.
        symbol.next = at < normalized.size() ? static_cast<int>(symbols.size()) + 1 : -1;
        symbols.push_back(symbol);
    }
    const auto text = [&](const Symbol& s) { return normalized.substr(s.begin, s.size); };

    std::priority_queue<Pair, std::vector<Pair>, decltype(worse)> queue(worse);
    std::map<std::string_view, std::pair<std::string_view, std::string_view>> split_back;
    // Queues a pair only when its joined text is a cuttable piece. The merged size is stored so
    // that a later pop can tell whether either symbol has changed since.
    const auto consider = [&](int left, int right) {
        if (left < 0 || right < 0 || symbols[left].frozen || symbols[right].frozen) {
            return;
        }
        const std::string_view merged =
            normalized.substr(symbols[left].begin, symbols[left].size + symbols[right].size);
        const auto it = pieces_.find(merged);
        if (it == pieces_.end()) {
            return;
        }
        const Entry& entry = entries_[it->second];
        queue.push({entry.score, left, right, merged.size()});
        if (entry.type == Type::kUnused) {
            // The map is keyed by the merged text, so a later pair giving the same unused text
            // replaces the halves recorded earlier.
            split_back[merged] = {text(symbols[left]), text(symbols[right])};
        }
    };
    for (std::size_t i = 1; i < symbols.size(); ++i) {
        consider(static_cast<int>(i) - 1, static_cast<int>(i));
    }
    while (!queue.empty()) {
        const Pair top = queue.top();
        queue.pop();
        Symbol& left = symbols[top.left];
        Symbol& right = symbols[top.right];
        // Stale: one of the two has been merged with something else since.
        if (left.size == 0 || right.size == 0 || left.size + right.size != top.size) {
            continue;
        }
        // The left symbol absorbs the right one, which is unlinked; the new neighbours on both
        // sides are then considered.
        left.size += right.size;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = top.left;
        }
        right.size = 0;
        consider(left.prev, top.left);
        consider(top.left, left.next);
    }

    std::vector<std::pair<std::string_view, int>> pieces;
    // The walk follows next links from symbol 0, which is never merged away, because a merge
    // always keeps its left symbol.
    for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
        // An unused piece with recorded halves is replaced by them, right half pushed first so
        // that the left is taken next. Each half may be split again in turn.
        std::vector<std::string_view> pending = {text(symbols[i])};
        while (!pending.empty()) {
            const std::string_view piece = pending.back();
            pending.pop_back();
            const int id = IdOf(piece);
            const auto split = split_back.find(piece);
            if (entries_[id].type != Type::kUnused || split == split_back.end()) {
                pieces.emplace_back(piece, id);
            } else {
                pending.push_back(split->second.second);
                pending.push_back(split->second.first);
            }
        }
    }
    return pieces;
}

// Normalizes the text, then segments it with BPE or unigram according to the model type. Unknown
// pieces become one byte piece per byte under byte fallback; otherwise adjacent unknown ones join
// into one piece marked unknown. With byte fallback, an unknown "é" (C3 A9) gives "<0xC3>" and
// "<0xA9>".
bool PieceModel::Encode(std::string_view text, std::vector<Piece>* pieces,
                        std::string* reason) const {
    pieces->clear();
    std::string normalized;
    if (!Normalize(text, &normalized, reason)) {
        return false;
    }
    if (normalized.empty()) {
        return true;
    }
    bool after_unknown = false;
    for (const auto& [piece, id] : bpe_ ? Bpe(normalized) : Unigram(normalized)) {
        // SentencePiece fails such a text too: it takes a control piece for one without text.
        if (entries_[id].type == Type::kControl) {
            SetReason(reason, "\"" + std::string(piece) + "\" is a control piece of the model");
            // On failure no partial result is left in *pieces.
            pieces->clear();
            return false;
        }
        const bool unknown = entries_[id].type == Type::kUnknown;
        if (unknown && byte_fallback_) {
            for (const char byte : piece) {
                // Byte pieces are not marked unknown, because Validate made sure that the model
                // has a piece for every byte.
                pieces->push_back({PieceOfByte(static_cast<std::uint8_t>(byte)), false});
            }
        } else if (unknown && after_unknown) {
            pieces->back().text += piece;  // a run of unknown characters is one piece
        } else {
            pieces->push_back({std::string(piece), unknown});
        }
        after_unknown = unknown;
    }
    return true;
}
