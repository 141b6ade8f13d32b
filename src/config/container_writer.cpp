// Container writing that goes through the platform layer only, so that the unit tests can run it
// against the fake one.
#include "config/container_writer.h"

#include <cstring>
#include <utility>

#include "common/little_endian.h"
#include "config/config_cipher.h"
#include "config/config_container.h"

namespace {

void SetReason(std::string* reason, std::string text) {
    if (reason != nullptr) {
        *reason = std::move(text);
    }
}

}  // namespace

// Success is signalled by `failure` staying empty, so Open and Run must set it whenever they
// answer false. A ciphertext of any size other than PaddedLength(count) is also turned into a
// failure; for 20 input bytes, anything but 32 fails.
bool EncryptAesCbc(const std::uint8_t* plaintext, std::size_t count, const std::uint8_t* iv,
                   std::vector<std::uint8_t>& ciphertext, std::string* reason) {
    ConfigCipher cipher;
    std::string failure;
    if (cipher.Open(&failure) &&
        cipher.Run(ConfigCipher::Direction::Encrypt, plaintext, count, iv, ciphertext, &failure) &&
        ciphertext.size() != PaddedLength(count)) {
        // Anything but whole padded blocks is not a container part the loader reads back.
        failure = "BCryptEncrypt failed";
    }
    if (!failure.empty()) {
        SetReason(reason, std::move(failure));
        return false;
    }
    return true;
}

bool BuildContainer(const std::string& tokens, const std::string& keywords, const std::uint8_t* iv,
                    std::vector<std::uint8_t>* container, std::string* reason) {
    // This mirrors the loader, which refuses a zero length in either header field.
    if (tokens.empty() || keywords.empty()) {
        SetReason(reason, tokens.empty() ? "token table is empty" : "keyword list is empty");
        return false;
    }
    // The size is checked before encrypting, so no container the loader would refuse as too large
    // is produced. The check also keeps both lengths far below 2^32, so the 32-bit casts into the
    // header lose nothing.
    const std::uint64_t size =
        kConfigHeaderSize + PaddedLength(tokens.size()) + PaddedLength(keywords.size());
    if (size > kMaxConfigFileSize) {
        SetReason(reason, "container would be larger than the library reads (64 MiB)");
        return false;
    }
    std::vector<std::uint8_t> tokens_cipher;
    std::vector<std::uint8_t> keywords_cipher;
    if (!EncryptAesCbc(reinterpret_cast<const std::uint8_t*>(tokens.data()), tokens.size(), iv,
                       tokens_cipher, reason) ||
        !EncryptAesCbc(reinterpret_cast<const std::uint8_t*>(keywords.data()), keywords.size(), iv,
                       keywords_cipher, reason)) {
        return false;
    }
    // The header starts zero-filled. The magic, version, IV and the two plaintext lengths go at
    // the offsets the loader reads, and the two ciphertexts follow, tokens first.
    std::vector<std::uint8_t> bytes(kConfigHeaderSize);
    PutLe32(bytes.data(), kConfigMagic);
    PutLe32(bytes.data() + 4, kConfigVersion);
    std::memcpy(bytes.data() + kConfigIvOffset, iv, kConfigIvSize);
    PutLe32(bytes.data() + 24, static_cast<std::uint32_t>(tokens.size()));
    PutLe32(bytes.data() + 28, static_cast<std::uint32_t>(keywords.size()));
    bytes.insert(bytes.end(), tokens_cipher.begin(), tokens_cipher.end());
    bytes.insert(bytes.end(), keywords_cipher.begin(), keywords_cipher.end());
    *container = std::move(bytes);
    return true;
}
