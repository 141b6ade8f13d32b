// Table cases for the checks of the configuration texts (ValidateTokens, ValidateKeywords).
#pragma once

#include <gtest/gtest.h>

#include <string>

struct TextCase {
    std::string text;
    std::string reason;  // empty: the text is accepted
};

// Runs `check(text, reason)` on the case's text: an accepted text leaves `reason` as it was, a
// refused one sets exactly the case's reason.
template <typename Check>
void ExpectVerdict(const TextCase& c, Check check) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string reason = "untouched";
    const bool ok = check(c.text, reason);
    if (c.reason.empty()) {
        EXPECT_TRUE(ok) << reason;
        EXPECT_EQ(reason, "untouched");
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(reason, c.reason);
    }
}
