// Our reader of SentencePiece models (piece_model.h) against SentencePiece itself: the same pieces
// for the repository's model and for variants of it (BPE, other whitespace options, user-defined,
// control, unused and byte pieces), and broken model files refused without reading past them.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pack.h"
#include "piece_model.h"

namespace {

const std::string kModelDir = KELMOR_MODEL_DIR;
const std::string kSourceDir = KELMOR_SOURCE_DIR;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Protocol buffer fields, to make variants of the model and broken files.
std::string Varint(std::uint64_t value) {
    std::string bytes;
    for (; value >= 0x80; value >>= 7) {
        bytes += static_cast<char>((value & 0x7F) | 0x80);
    }
    return bytes + static_cast<char>(value);
}

std::string Key(std::uint32_t field, int wire) {
    return Varint(std::uint64_t{field} << 3 | static_cast<std::uint64_t>(wire));
}

std::string Number(std::uint32_t field, std::uint64_t value) {
    return Key(field, 0) + Varint(value);
}

std::string Bytes(std::uint32_t field, const std::string& payload) {
    return Key(field, 2) + Varint(payload.size()) + payload;
}

std::string Float(std::uint32_t field, float value) {
    std::string bytes(4, '\0');
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(bits >> (8 * i));
    }
    return Key(field, 5) + bytes;
}

enum PieceType {
    kNormal = 1,
    kUnknown = 2,
    kControl = 3,
    kUserDefined = 4,
    kUnused = 5,
    kByte = 6
};

std::string Piece(const std::string& text, PieceType type, float score = 0.0f) {
    return Bytes(1, Bytes(1, text) + Float(2, score) + Number(3, type));
}

// Appended to a model, these merge into its trainer_spec and normalizer_spec.
std::string TrainerSpec(const std::string& fields) {
    return Bytes(2, fields);
}

std::string NormalizerSpec(const std::string& fields) {
    return Bytes(3, fields);
}

const std::string kSpaceMark = "\xE2\x96\x81";

// Texts SentencePiece's normalization and cutting treat in their own ways.
const std::vector<std::string> kTexts = {
    // the repository's phrases and near-misses
    "HEY JARVIS",
    "HELLO WORLD",
    "HEY COMPUTER",
    "ALEXA",
    "HEY MYCROFT",
    "HEY MY CROFT",
    "HEY MICROSOFT",
    "HEY MINECRAFT",
    "HEY COMPUTING IS FUN",
    "HELLO WHIRLED",
    "HELLO WORD",
    "HEY CHATTERBOX",
    "HEY ALEX",
    "HEY JAR OF PEAS",
    "HEY JARS OF JAM",
    "HEY COMMUTER",
    "HEY MIKE ROCK",
    "HEY TRAVIS",
    "HEY MARVIN",
    "LIGHT UP",
    "SAY COMPUTER",
    "JARVIS",
    "OKAY HEY JARVIS SET A TIMER FOR TEN MINUTES",
    "hey jarvis",
    "Hey Jarvis",
    // whitespace
    "",
    " ",
    "   ",
    "\t",
    "\n",
    " HEY",
    "HEY ",
    "  HEY   JARVIS  ",
    "HEY\tJARVIS",
    "HEY\nJARVIS",
    "HEY\r\nJARVIS",
    "HEY\v\fJARVIS",
    "HEY\xC2\xA0JARVIS",
    "HEY\xE3\x80\x80JARVIS",
    "HEY\xE2\x80\x83JARVIS",
    kSpaceMark,
    kSpaceMark + "HEY",
    "HEY" + kSpaceMark + kSpaceMark,
    " " + kSpaceMark + " ",
    "HEY" + kSpaceMark + "JARVIS",
    // repeats, where two cuts tie and the leftmost (BPE) or the first found (unigram) wins
    "LLL",
    "LLLLL",
    "FFF",
    "PPPP",
    "SSSS",
    "EEE",
    "ERERER",
    "INININ",
    "MAMAMA",
    "ANANA",
    "HEHEHE",
    // digits and punctuation
    "0",
    "123",
    "HEY 2",
    "R2D2",
    "3.14",
    "1,000",
    "HEY!",
    "HEY, JARVIS.",
    "IT'S",
    "ROCK'N'ROLL",
    "\"QUOTED\"",
    "A-B",
    "A_B",
    "A/B",
    "<unk>",
    "<UNK>",
    "<blk>",
    "<s>",
    "@HEY",
    ":1.5",
    "#0.2",
    "~`!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?",
    // outside ASCII: letters NFKC keeps, folds or composes; scripts the model has no piece for
    "CAF\xC3\x89",
    "CAFE\xCC\x81",
    "STRA\xC3\x9F"
    "E",
    "\xEF\xAC\x81"
    "NE",
    "\xEF\xBC\xA8\xEF\xBC\xA5\xEF\xBC\xB9",
    "\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x99",
    "\xE2\x85\xAB",
    "\xE2\x91\xA0",
    "X\xC2\xB2",
    "\xC2\xBD",
    "\xE2\x84\xA2",
    "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB",
    "\xEF\xBD\xB6\xEF\xBE\x9E",
    "\xED\x95\x9C\xEA\xB8\x80",
    "\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95",
    "\xCE\x91\xCE\x92\xCE\x93",
    "\xF0\x9F\x98\x80 HEY \xF0\x9F\x98\x80\xF0\x9F\x98\x80",
    "A\xE2\x80\x8B"
    "B",
    "A\xC2\xAD"
    "B",
    "A\xEF\xBB\xBF"
    "B",
    "\xEF\xBF\xBD",
    "A\xEF\xBF\xBD"
    "B",
    // control characters and malformed UTF-8
    std::string("A\0B", 3),
    std::string(1, '\0'),
    "A\x01"
    "B",
    "\x7F",
    "A\x1B[0mB",
    "\x80",
    "A\x80\x80"
    "B",
    "\xC3",
    "A\xC3",
    "\xE2\x96",
    "\xC0\xAF",
    "\xED\xA0\x80",
    "\xF4\x90\x80\x80",
    "\xF8\x88\x80\x80\x80",
    "\xFF\xFE",
    "HEY\xE2\x96JARVIS",
};

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Every `step`-th word of a word list; a CMU dictionary line's first column, without "(2)".
std::vector<std::string> WordList(const std::string& path, std::size_t step) {
    std::vector<std::string> words;
    std::istringstream in(ReadFile(path));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (n++ % step != 0) {
            continue;
        }
        std::string word = line.substr(0, line.find(' '));
        word = word.substr(0, word.find('('));
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

// What to compare on: the texts above, the model's own pieces (with and without U+2581), the words
// of the model's phrases and of our documentation, a few thousand English words from Debian's
// lists when installed, and phrases of them with all kinds of whitespace; each as it is and
// upper-cased, as kelmor-pack hands phrases over.
std::vector<std::string> Corpus(const sentencepiece::SentencePieceProcessor& processor) {
    std::vector<std::string> corpus = kTexts;
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        std::string piece = processor.IdToPiece(id);
        corpus.push_back(piece);
        for (std::size_t at; (at = piece.find(kSpaceMark)) != std::string::npos;) {
            piece.replace(at, kSpaceMark.size(), " ");
        }
        corpus.push_back(piece);
    }
    std::string ours = ReadFile(kModelDir + "/keywords_raw.txt") +
                       ReadFile(kSourceDir + "/README.md") +
                       ReadFile(kSourceDir + "/docs/performance.md");
    for (const std::string& word : Words(ours)) {
        corpus.push_back(word);
    }
    std::vector<std::string> english = WordList("/usr/share/dict/words", 20);
    for (const std::string& word :
         WordList("/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict", 25)) {
        english.push_back(word);
    }
    if (english.empty()) {
        std::printf("No English word list (wamerican, pocketsphinx-en-us): compared without\n");
    }
    const char* const kSeparators[] = {" ", "  ", "\t", " \n ", kSpaceMark.c_str()};
    for (std::size_t i = 0; i + 2 < english.size(); i += 3) {
        const char* separator = kSeparators[i / 3 % 5];
        corpus.push_back(english[i]);
        corpus.push_back(english[i + 1]);
        corpus.push_back(english[i + 2]);
        corpus.push_back(english[i] + separator + english[i + 1]);
        corpus.push_back(std::string(i % 2 == 0 ? " " : "") + english[i] + " " + english[i + 1] +
                         " " + english[i + 2] + (i % 4 == 0 ? "  " : ""));
    }
    const std::size_t count = corpus.size();
    for (std::size_t i = 0; i < count; ++i) {
        corpus.push_back(UpperAscii(corpus[i]));
    }
    std::sort(corpus.begin(), corpus.end());
    corpus.erase(std::unique(corpus.begin(), corpus.end()), corpus.end());
    return corpus;
}

// A piece as compared: its text, marked when it is the unknown piece.
std::string Show(const std::string& text, bool unknown) {
    return (unknown ? "<?>" : "") + text;
}

// Encodes every text with SentencePiece and with our reader of the same model bytes; the texts
// they cut differently, with both cuts.
std::vector<std::string> Differences(const std::string& model_bytes,
                                     const std::vector<std::string>& corpus) {
    sentencepiece::SentencePieceProcessor processor;
    const auto loaded = processor.LoadFromSerializedProto(model_bytes);
    EXPECT_TRUE(loaded.ok()) << loaded.ToString();
    PieceModel model;
    std::string reason;
    EXPECT_TRUE(model.Parse(model_bytes, &reason)) << reason;
    if (!loaded.ok() || !reason.empty()) {
        return {"not loaded"};
    }
    std::vector<std::string> differences;
    for (const std::string& text : corpus) {
        std::vector<std::string> pieces;
        std::vector<int> ids;
        std::string expected;
        if (!processor.Encode(text, &pieces).ok() || !processor.Encode(text, &ids).ok()) {
            expected = " failed";
        }
        for (std::size_t i = 0; i < pieces.size() && i < ids.size(); ++i) {
            expected += " " + Show(pieces[i], processor.IsUnknown(ids[i]));
        }
        std::vector<PieceModel::Piece> ours;
        std::string got;
        if (!model.Encode(text, &ours, &reason)) {
            got = " failed";
        }
        for (const PieceModel::Piece& piece : ours) {
            got += " " + Show(piece.text, piece.unknown);
        }
        if (got != expected) {
            differences.push_back("\"" + text + "\": SentencePiece" + expected + ", ours" + got);
        }
    }
    return differences;
}

class PieceModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model_ = ReadFile(kModelDir + "/bpe.model");
        if (model_.empty()) {
            GTEST_SKIP() << "no bpe.model in " << kModelDir;
        }
    }

    std::string model_;
};

TEST_F(PieceModelTest, CutsTextAsSentencePieceDoes) {
    sentencepiece::SentencePieceProcessor processor;
    ASSERT_TRUE(processor.LoadFromSerializedProto(model_).ok());
    const std::vector<std::string> corpus = Corpus(processor);

    // Pieces for the variants that are new to the model; the unused ones are merges BPE makes.
    std::string extra_pieces;
    for (const char* text : {"JARVIS", "<X>", "\xC3\x89"}) {
        extra_pieces += Piece(text, kUserDefined);
    }
    extra_pieces += Piece("<CTRL>", kControl) + Piece("?", kControl);
    for (const char* text : {"\xE2\x96\x81TON", "INGS", "EDS",
                             "\xE2\x96\x81"
                             "ANDY"}) {
        ASSERT_EQ(processor.PieceToId(text), processor.unk_id()) << text << " is in the model";
        extra_pieces += Piece(text, kUnused, -1.0f);
    }
    std::string byte_pieces;
    for (int byte = 0; byte < 256; ++byte) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", byte);
        byte_pieces += Piece(text, kByte);
    }
    const std::string bpe = TrainerSpec(Number(3, 2));
    const struct {
        const char* name;
        std::string bytes;
    } kVariants[] = {
        {"the model", model_},
        {"as BPE", model_ + bpe},
        {"spaces kept, no dummy prefix", model_ + NormalizerSpec(Number(3, 0) + Number(4, 0))},
        {"spaces not escaped, as suffix",
         model_ + bpe + NormalizerSpec(Number(5, 0)) + TrainerSpec(Number(24, 1))},
        {"no normalization table", model_ + NormalizerSpec(Bytes(2, ""))},
        {"extra pieces", model_ + extra_pieces},
        {"extra pieces, BPE", model_ + extra_pieces + bpe},
        {"byte fallback", model_ + byte_pieces + TrainerSpec(Number(35, 1))},
        {"byte fallback, BPE", model_ + byte_pieces + bpe + TrainerSpec(Number(35, 1))},
    };
    // The variants on the texts above and every fifth of the others.
    std::vector<std::string> some = kTexts;
    for (std::size_t i = 0; i < corpus.size(); i += 5) {
        some.push_back(corpus[i]);
    }
    for (const auto& variant : kVariants) {
        const std::vector<std::string>& texts = &variant == kVariants ? corpus : some;
        const std::vector<std::string> differences = Differences(variant.bytes, texts);
        std::ostringstream shown;
        for (std::size_t i = 0; i < differences.size() && i < 20; ++i) {
            shown << "  " << differences[i] << "\n";
        }
        EXPECT_TRUE(differences.empty()) << variant.name << ": " << differences.size() << " of "
                                         << texts.size() << " texts cut differently:\n"
                                         << shown.str();
    }
    std::printf("Compared %zu texts on the model, %zu on each of %zu variants\n", corpus.size(),
                some.size(), std::size(kVariants) - 1);
}

// Cut short anywhere, the model is refused exactly when SentencePiece refuses it, and read
// without going past its end (the bytes are copied to a buffer of their own size for the
// sanitizers).
TEST_F(PieceModelTest, ACutShortModelIsRefusedWhenSentencePieceRefusesIt) {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size < 600; ++size) {
        sizes.push_back(size);
    }
    for (std::size_t size = 600; size < model_.size(); size += 997) {
        sizes.push_back(size);
    }
    // Around the end of the pieces and of the normalization table.
    const std::size_t table = model_.find("nmt_nfkc");
    ASSERT_NE(table, std::string::npos);
    for (std::size_t size = table - 200; size < table + 40; ++size) {
        sizes.push_back(size);
    }
    for (std::size_t size = model_.size() - 40; size < model_.size(); ++size) {
        sizes.push_back(size);
    }
    std::size_t accepted = 0;
    for (const std::size_t size : sizes) {
        const std::vector<char> bytes(model_.begin(), model_.begin() + size);
        sentencepiece::SentencePieceProcessor processor;
        const bool theirs =
            processor.LoadFromSerializedProto(std::string(bytes.begin(), bytes.end())).ok();
        PieceModel model;
        std::string reason;
        const bool ours = model.Parse(std::string_view(bytes.data(), bytes.size()), &reason);
        EXPECT_EQ(ours, theirs) << "cut at " << size << ": " << reason;
        EXPECT_EQ(ours, reason.empty()) << "cut at " << size;
        std::vector<PieceModel::Piece> pieces;
        if (ours && model.Encode("HEY JARVIS", &pieces, &reason)) {
            ++accepted;
        }
    }
    // Cuts between two pieces leave a smaller model that both take.
    EXPECT_GT(accepted, 0u);
}

TEST(PieceModelFileTest, BrokenModelsAreRefusedWithTheReason) {
    const std::string unknown = Piece("<unk>", kUnknown);
    const std::string a = Piece("A", kNormal, -1.0f);
    const struct {
        std::string bytes;
        const char* reason;
    } kCases[] = {
        {"", "the model has no unknown piece"},
        {a, "the model has no unknown piece"},
        {unknown, "the model has no pieces to cut text into"},
        {unknown + a + "\x0A", "model: it ends inside a number"},
        {unknown + a +
             "\x0A\x05"
             "AB",
         "model: a field of 5 bytes runs past its end"},
        {unknown + Bytes(1, Bytes(1, "B") + Key(2, 5) + "\x01\x02"),
         "piece 1: it ends inside a 32-bit field"},
        {unknown + Bytes(1, Key(1, 2) + "\x7F"
                                        "B"),
         "piece 1: a field of 127 bytes runs past"},
        {unknown + Bytes(1, Number(1, 66)), "piece 1: field 1 is varint, not length-delimited"},
        {unknown + Bytes(1, Bytes(1, "B") + Number(2, 1)),
         "piece 1: field 2 is varint, not 32-bit"},
        {unknown + Bytes(1, Bytes(1, "B") + Bytes(3, "x")),
         "piece 1: field 3 is length-delimited, not varint"},
        {unknown + Bytes(1, Bytes(1, "B") + Number(3, 7)), "piece 1: unknown piece type 7"},
        {Number(1, 1) + unknown + a, "model: field 1 is varint, not length-delimited"},
        {unknown + a + Key(2, 5) + "abcd", "model: field 2 is 32-bit, not length-delimited"},
        {unknown + a + TrainerSpec(Bytes(3, "x")), "trainer_spec: field 3 is length-delimited"},
        {unknown + a + NormalizerSpec(Number(2, 1)), "normalizer_spec: field 2 is varint"},
        {unknown + a + Key(9, 3) + Key(9, 4), "model: field 9 has wire type 3"},
        {unknown + a + Key(9, 7), "model: field 9 has wire type 7"},
        {unknown + a + Key(0, 0) + "\x01", "model: a field number out of range"},
        {unknown + a + Key(9, 0) + std::string(10, '\xFF') + "\x01",
         "model: a number is longer than 64 bits"},
        {unknown + a + Key(9, 0) + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02",
         "model: a number is longer than 64 bits"},
        {unknown + a + TrainerSpec(Number(3, 3)), "model type 3 is not supported"},
        {unknown + a + TrainerSpec(Number(3, 4)), "model type 4 is not supported"},
        {unknown + a + Piece("", kNormal), "piece 2 is empty"},
        {unknown + a + Piece(std::string("B\0C", 3), kNormal), "piece 2 holds a NUL byte"},
        {unknown + a + Piece("A", kUserDefined), "piece 2 (\"A\") is defined twice"},
        {unknown + a + Piece("<unk>", kControl), "piece 2 (\"<unk>\") is defined twice"},
        {unknown + a + Piece("<u>", kUnknown), "piece 2 is a second unknown piece"},
        {unknown + a + Piece("<0x41>", kByte), "piece 2 (\"<0x41>\") is a byte piece without"},
        {unknown + a + Piece("<0x4g>", kByte) + TrainerSpec(Number(35, 1)),
         "piece 2 (\"<0x4g>\") is a byte piece of no byte"},
        {unknown + a + Piece("<0x41>", kByte) + TrainerSpec(Number(35, 1)),
         "byte fallback without a piece for each of the 256 bytes"},
        {unknown + a + NormalizerSpec(Bytes(2, "\x04")), "the normalization table is broken"},
        {unknown + a + NormalizerSpec(Bytes(2, std::string("\x08\0\0\0abcd", 8))),
         "the normalization table is broken (its trie does not fit)"},
        // Shorter than the table, longer than what follows its size.
        {unknown + a + NormalizerSpec(Bytes(2, std::string("\x08\0\0\0abcdef", 10))),
         "the normalization table is broken (its trie does not fit)"},
        {unknown + a + NormalizerSpec(Bytes(2, std::string("\0\0\0\0ab", 6))),
         "the normalization table is broken (its trie is empty)"},
    };
    for (const auto& broken : kCases) {
        const std::vector<char> bytes(broken.bytes.begin(), broken.bytes.end());
        PieceModel model;
        std::string reason;
        EXPECT_FALSE(model.Parse(std::string_view(bytes.data(), bytes.size()), &reason))
            << broken.reason;
        EXPECT_EQ(reason.rfind(broken.reason, 0), 0u) << reason;
    }

    // Fields the reader does not know, of every wire type, are skipped.
    PieceModel model;
    std::string reason;
    EXPECT_TRUE(model.Parse(unknown + Number(9, 1) + Key(10, 1) + "12345678" + Key(11, 5) + "1234" +
                                Bytes(12, "x") + Bytes(1, Bytes(1, "A") + Number(9, 1)),
                            &reason))
        << reason;
}

// A table that looks whole but leads outside itself: the encoding fails instead of reading on.
TEST(PieceModelFileTest, ADamagedNormalizationTableFailsTheEncoding) {
    const std::string base = Piece("<unk>", kUnknown) + Piece("A", kNormal, -1.0f);
    // One unit whose children would lie far outside the trie; a rule whose replacement is not
    // terminated.
    const std::string far = std::string("\x04\0\0\0\x00\xFC\xFF\x7F", 8);
    // Root: children at offset 1; the unit for 'A' (1 ^ 0x41 = 0x40) has a value below it at
    // 0x40 ^ 1 = 0x41, pointing at offset 0 of the replacements: "X" without its NUL.
    std::string trie(4 * 0x42, '\0');
    const auto put = [&](std::size_t unit, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            trie[4 * unit + i] = static_cast<char>(value >> (8 * i));
        }
    };
    put(0, 1U << 10);
    put(0x40, 'A' | 1U << 8 | 1U << 10);
    put(0x41, 0x80000000U);
    const std::string size = {static_cast<char>(trie.size() & 0xFF),
                              static_cast<char>(trie.size() >> 8), 0, 0};
    for (const std::string& table : {far, size + trie + "X"}) {
        PieceModel model;
        std::string reason;
        ASSERT_TRUE(model.Parse(base + NormalizerSpec(Bytes(2, table)), &reason)) << reason;
        std::vector<PieceModel::Piece> pieces;
        EXPECT_FALSE(model.Encode("A", &pieces, &reason));
        EXPECT_EQ(reason, "the model's normalization table is damaged");
    }
    // With the terminator the rule applies.
    PieceModel model;
    std::string reason;
    ASSERT_TRUE(
        model.Parse(base + NormalizerSpec(Bytes(2, size + trie + std::string("A\0", 2))), &reason));
    std::vector<PieceModel::Piece> pieces;
    ASSERT_TRUE(model.Encode("A", &pieces, &reason)) << reason;
}

}  // namespace
