// The check of the decrypted keyword list before the engine sees it: the engine ends the whole
// process on a keyword piece missing from the token table.
#pragma once

#include <cstddef>
#include <string>

// True when every line of the keyword list is one the engine accepts with this token table
// (every piece a symbol of the table; well-formed :boost, #threshold and @NAME parts) and the list
// holds at least one keyword; else false with `reason` set ("keyword line 2: unknown token
// \"FOO\""). The rules are in keyword_check.cpp.
bool ValidateKeywords(const char* keywords, std::size_t keywords_size, const char* tokens,
                      std::size_t tokens_size, std::string& reason);
