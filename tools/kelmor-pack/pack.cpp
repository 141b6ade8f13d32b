/*
 * Implements pack.h's packing and checking. PackContainer and CheckContainer run the same token
 * and keyword validators, tokens first and then keywords against them. A container therefore
 * passes check only when its texts would also be accepted for packing. PackContainer then draws a
 * random IV, builds the encrypted container and writes it atomically. CheckContainer first
 * decrypts with the library's loader. Both report counts from Summarize.
 */
#include "pack.h"

#include <utility>

#include "config/config_container.h"
#include "config/container_writer.h"
#include "config/keyword_check.h"
#include "config/token_check.h"
#include "platform/aes_cbc.h"

namespace {

// Allows callers to pass a null `reason` when they need only the result.
void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

// A line counts when it holds any character other than space, tab, CR, VT or FF. A final line
// without a newline counts too. For example, "a\n\n  \nb" counts as 2.
std::size_t NonBlankLines(const std::string& text) {
    std::size_t count = 0;
    bool blank = true;
    for (const char c : text) {
        if (c == '\n') {
            count += blank ? 0 : 1;
            blank = true;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
            blank = false;
        }
    }
    return count + (blank ? 0 : 1);
}

}  // namespace

ContainerSummary Summarize(const std::string& tokens, const std::string& keywords) {
    return {NonBlankLines(tokens), NonBlankLines(keywords)};
}

// The token table is validated alone first, then the keywords against it. The validator's message
// becomes `reason` unchanged.
bool PackContainer(const std::string& tokens, const std::string& keywords,
                   const std::string& out_path, std::string* reason) {
    std::string check;
    if (!ValidateTokens(tokens.data(), tokens.size(), check) ||
        !ValidateKeywords(keywords.data(), keywords.size(), tokens.data(), tokens.size(), check)) {
        SetReason(reason, std::move(check));
        return false;
    }
    // A new IV on each call, so packing the same texts twice gives different bytes.
    std::uint8_t iv[kConfigIvSize];
    if (platform::CryptFailed(platform::GenRandom(iv, sizeof iv))) {
        SetReason(reason, "failed to get random bytes for the IV");
        return false;
    }
    std::vector<std::uint8_t> container;
    // The file is written only after the container has been built. A build failure leaves
    // `out_path` as it was.
    return BuildContainer(tokens, keywords, iv, &container, reason) &&
           WriteFileAtomically(out_path, container, reason);
}

bool CheckContainer(const std::string& path, ContainerSummary* summary, std::string* reason) {
    ConfigPayload payload;
    if (!LoadEncryptedConfig(path, &payload, reason)) {
        return false;
    }
    const std::string tokens(payload.tokens.begin(), payload.tokens.end());
    const std::string keywords(payload.keywords.begin(), payload.keywords.end());
    std::string check;
    if (!ValidateTokens(tokens.data(), tokens.size(), check) ||
        !ValidateKeywords(keywords.data(), keywords.size(), tokens.data(), tokens.size(), check)) {
        SetReason(reason, std::move(check));
        return false;
    }
    *summary = Summarize(tokens, keywords);
    return true;
}
