// The check of the decrypted keyword list before the engine sees it: the engine ends the whole
// process on a keyword piece missing from the token table.
#pragma once

#include <cstddef>
#include <string>

// True when the engine takes every line of the keyword list with this token table (every piece a
// symbol of the table; every :boost and #threshold a number it reads), no keyword is meaningless
// (a number that is not finite, options without a piece) and the list holds at least one keyword;
// else false with `reason` set ("keyword line 2: unknown token \"FOO\""). The rules are in
// keyword_check.cpp.
bool ValidateKeywords(const char* keywords, std::size_t keywords_size, const char* tokens,
                      std::size_t tokens_size, std::string& reason);
