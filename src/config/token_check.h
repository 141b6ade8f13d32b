// The check of the decrypted token table before the engine sees it: the engine ends the whole
// process on a token table line it cannot parse. The keyword list's check is in keyword_check.h.
#pragma once

#include <cstddef>
#include <string>

// True when the token table text may be handed to the engine; else false with `reason` set.
bool ValidateTokens(const char* data, std::size_t size, std::string& reason);
