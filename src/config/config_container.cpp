/*
 * Reads a configuration container whole, checks its header and exact size, then decrypts the token
 * table and the keyword list, each in its own cipher session from the header IV.
 * LoadEncryptedConfig is ReadWholeFile followed by ParseEncryptedConfig. The parser checks the
 * magic, version, lengths and total size before any decryption. After decrypting, it checks each
 * part's length against the header before it writes `payload`.
 */
#include "config/config_container.h"

#include <cstring>
#include <fstream>
#include <utility>

#include "common/little_endian.h"
#include "config/config_cipher.h"
#include "platform/aes_cbc.h"

namespace {

// Every failure path goes through here, so a null `reason` only drops the message.
void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

}  // namespace

// There is always at least one byte of padding: 15 gives 16, 16 gives 32, and 0 gives 16.
std::uint64_t PaddedLength(std::uint64_t n) {
    return 16 * (n / 16 + 1);
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string* reason) {
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) {
        SetReason(reason, "failed to open file: " + path);
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // A failed seek or tell leaves the stream failed or makes tellg answer -1; both cases are
    // caught here.
    if (!file || size < 0) {
        SetReason(reason, "failed to read file size: " + path);
        return false;
    }
    if (static_cast<std::uint64_t>(size) > kMaxConfigFileSize) {
        SetReason(reason, "config file too large: " + path);
        return false;
    }
    file.seekg(0, std::ios::beg);
    bytes.assign(static_cast<std::size_t>(size), 0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    if (!file || file.gcount() != size) {
        SetReason(reason, "failed to read file: " + path);
        return false;
    }
    return true;
}

bool DecryptAesCbc(const std::uint8_t* ciphertext, std::size_t count, const std::uint8_t* iv,
                   std::vector<std::uint8_t>& plaintext, std::string* reason) {
    ConfigCipher cipher;
    std::string failure;
    // Run is called only when Open succeeded, and whichever step refused leaves its message in
    // `failure`. The cipher's destructor releases its handles on every return.
    if (!cipher.Open(&failure) ||
        !cipher.Run(ConfigCipher::Direction::Decrypt, ciphertext, count, iv, plaintext, &failure)) {
        SetReason(reason, std::move(failure));
        return false;
    }
    return true;
}

bool ParseEncryptedConfig(const std::uint8_t* data, std::size_t size, ConfigPayload* payload,
                          std::string* reason) {
    if (payload == nullptr) {
        SetReason(reason, "output payload is null");
        return false;
    }
    if (size < kConfigHeaderSize) {
        SetReason(reason, "config file too small");
        return false;
    }
    if (ReadLe32(data) != kConfigMagic) {
        SetReason(reason, "invalid config magic");
        return false;
    }
    if (ReadLe32(data + 4) != kConfigVersion) {
        SetReason(reason, "unsupported config version");
        return false;
    }
    // The header holds the magic at 0, the version at 4 and the IV at 8 to 23, then the plaintext
    // lengths of the token table at 24 and of the keyword list at 28.
    const std::uint32_t tokens_length = ReadLe32(data + 24);
    const std::uint32_t keywords_length = ReadLe32(data + 28);
    if (tokens_length == 0 || keywords_length == 0) {
        SetReason(reason, "invalid payload length");
        return false;
    }
    const std::uint64_t tokens_padded = PaddedLength(tokens_length);
    const std::uint64_t keywords_padded = PaddedLength(keywords_length);
    // The file must be exactly the header plus both padded parts. Lengths 100 and 16 pad to 112
    // and 32, so only a 176-byte file passes; the 64-bit sum cannot wrap.
    if (size != kConfigHeaderSize + tokens_padded + keywords_padded) {
        SetReason(reason, "config file size mismatch");
        return false;
    }
    const std::uint8_t* iv = data + kConfigIvOffset;
    const std::uint8_t* tokens_cipher = data + kConfigHeaderSize;
    std::vector<std::uint8_t> tokens;
    if (!DecryptAesCbc(tokens_cipher, static_cast<std::size_t>(tokens_padded), iv, tokens,
                       reason)) {
        return false;
    }
    std::vector<std::uint8_t> keywords;
    // Both parts start from the same header IV, and the keyword ciphertext follows the token
    // ciphertext directly.
    if (!DecryptAesCbc(tokens_cipher + tokens_padded, static_cast<std::size_t>(keywords_padded), iv,
                       keywords, reason)) {
        return false;
    }
    // Once the padding is removed, each part must come back at exactly the length the header
    // declared.
    if (tokens.size() != tokens_length || keywords.size() != keywords_length) {
        SetReason(reason, "decrypted payload length mismatch");
        return false;
    }
    payload->tokens = std::move(tokens);
    payload->keywords = std::move(keywords);
    return true;
}

bool LoadEncryptedConfig(const std::string& path, ConfigPayload* payload, std::string* reason) {
    if (payload == nullptr) {
        SetReason(reason, "output payload is null");
        return false;
    }
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, reason)) {
        return false;
    }
    return ParseEncryptedConfig(bytes.data(), bytes.size(), payload, reason);
}
