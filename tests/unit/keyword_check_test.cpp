#include <gtest/gtest.h>

#include <string>

#include "config/keyword_check.h"
#include "text_check_case.h"

namespace {

using namespace std::string_literals;

// "LONE" stands alone on its line, so the engine reads it as an id, not a symbol; ":7" is a
// symbol that looks like a boost.
const std::string kTokens =
    "<blk> 0\n\xE2\x96\x81HE 1\nY 2\n:7 3\nLONE\nA\xE2\x96\x81"
    "B 4\n";

using Case = TextCase;  // the keyword list, and the reason it is refused with

void Check(const Case& c) {
    ExpectVerdict(c, [](const std::string& keywords, std::string& reason) {
        return ValidateKeywords(keywords.data(), keywords.size(), kTokens.data(), kTokens.size(),
                                reason);
    });
}

TEST(KeywordCheckTest, AcceptsWhatTheEngineReads) {
    const Case cases[] = {
        {"\xE2\x96\x81HE Y", ""},
        {"\xE2\x96\x81HE Y @HEY_Y\n", ""},
        {"\xE2\x96\x81HE Y :1.5 #0.3 @N\n", ""},
        {"\xE2\x96\x81HE Y @N #-2 :+.5\n", ""},
        {"\xE2\x96\x81HE Y #1e-3 :2E+1\n", ""},
        {"\xE2\x96\x81HE Y #0\n", ""},
        {"\n\n\xE2\x96\x81HE\n\n", ""},
        {"\xE2\x96\x81HE Y\r\nY\r\n", ""},
        {"\t\xE2\x96\x81HE\vY\f@N \n", ""},
        {"\xE2\x96\x81HE :7\n", ""},
        {"A\xE2\x96\x81"
         "B <blk>\n",
         ""},
        {"Y @\xC3\x89T\xC3\x89\n", ""},
        // Options before pieces, or given twice (the last counts); an empty name.
        {":2 Y\n", ""},
        {"@HEY Y :2 Y\n", ""},
        {"Y :1 :2 #1 #2 @A @B\n", ""},
        {"Y @\n", ""},
        // Numbers as stof reads them: the longest prefix it can, hexadecimal included.
        {"Y :0x10\n", ""},
        {"Y :1.5abc #1,5\n", ""},
        {"Y :1e\n", ""},
        {"Y #-0\n", ""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(KeywordCheckTest, RefusesWithLineAndWord) {
    const Case cases[] = {
        // The engine ends the process.
        {"\xE2\x96\x81HE Y\nFOO\n", "keyword line 2: unknown token \"FOO\""},
        {"HE\n", "keyword line 1: unknown token \"HE\""},
        {"LONE\n", "keyword line 1: unknown token \"LONE\""},
        {"\xE2\x96\x81HE y\n", "keyword line 1: unknown token \"y\""},
        {"\xE2\x96\x81HE Y\0\n"s, "keyword line 1: unknown token \"Y\\x00\""},
        {"Y @HEY JARVIS\n", "keyword line 1: unknown token \"JARVIS\""},
        // The engine throws.
        {"Y :abc\n", "keyword line 1: bad boost \":abc\" (the engine cannot read the number)"},
        {"Y :\n", "keyword line 1: bad boost \":\" (the engine cannot read the number)"},
        {"Y :.\n", "keyword line 1: bad boost \":.\" (the engine cannot read the number)"},
        {"Y :1e99\n", "keyword line 1: bad boost \":1e99\" (the engine cannot read the number)"},
        {"Y :1e-40\n", "keyword line 1: bad boost \":1e-40\" (the engine cannot read the number)"},
        {"Y #,5\n", "keyword line 1: bad threshold \"#,5\" (the engine cannot read the number)"},
        // Meaningless keywords.
        {"Y #nan\n", "keyword line 1: bad threshold \"#nan\" (not a finite number)"},
        {"Y :-inf\n", "keyword line 1: bad boost \":-inf\" (not a finite number)"},
        {"Y\n:1.5 #0.3 @X\n", "keyword line 2: no tokens on the line of \":1.5\""},
        {"@X\n", "keyword line 1: no tokens on the line of \"@X\""},
        {"\n", "keyword list has no keywords"},
        {"", "keyword list has no keywords"},
        {" \r\n\t\n", "keyword list has no keywords"},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(KeywordCheckTest, SymbolsComeOnlyFromLinesWithAnId) {
    const std::string tokens = "\n\tA 1\nB\n";
    std::string reason;
    EXPECT_TRUE(ValidateKeywords("A", 1, tokens.data(), tokens.size(), reason)) << reason;
    EXPECT_FALSE(ValidateKeywords("B", 1, tokens.data(), tokens.size(), reason));
    EXPECT_FALSE(ValidateKeywords("A", 1, nullptr, 0, reason));
    EXPECT_EQ(reason, "keyword line 1: unknown token \"A\"");
}

}  // namespace
