/*
 * Sets up an AES key in CBC mode through the platform's crypto provider and runs one encryption or
 * decryption with it. Open builds the key bytes, opens the provider, sets CBC chaining and imports
 * the key, wiping the key bytes on every path; Run needs an Open that succeeded. The destructor
 * releases whichever handles Open left set, the key before its provider.
 */
#include "config/config_cipher.h"

#include <cstdint>
#include <cstring>

#include "config/config_container.h"
#include "config/config_key.h"

namespace {

// Key material must not linger on the stack once the call is over.
void Wipe(std::uint8_t* bytes, std::size_t size) {
    // Writing through volatile keeps the compiler from dropping these stores as dead writes to a
    // buffer that is about to go out of scope.
    volatile std::uint8_t* p = bytes;
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

}  // namespace

ConfigCipher::~ConfigCipher() {
    if (key_ != nullptr) {
        platform::AesDestroyKey(key_);
    }
    if (algorithm_ != nullptr) {
        platform::AesCloseProvider(algorithm_);
    }
}

bool ConfigCipher::Open(std::string* failure) {
    std::uint8_t key[kConfigKeySize];
    BuildConfigKey(key);
    bool ok = false;
    if (platform::CryptFailed(platform::AesOpenProvider(&algorithm_))) {
        // Reset so the destructor never releases a handle the provider did not hand out; after a
        // CBC failure the opened provider stays set and the destructor closes it.
        algorithm_ = nullptr;
        *failure = "BCryptOpenAlgorithmProvider failed";
    } else if (platform::CryptFailed(platform::AesSetCbcChaining(algorithm_))) {
        *failure = "BCryptSetProperty CBC failed";
    } else if (platform::CryptFailed(
                   platform::AesGenerateKey(algorithm_, key, sizeof key, &key_))) {
        key_ = nullptr;
        *failure = "BCryptGenerateSymmetricKey failed";
    } else {
        ok = true;
    }
    Wipe(key, sizeof key);
    return ok;
}

bool ConfigCipher::Run(Direction direction, const std::uint8_t* input, std::size_t count,
                       const std::uint8_t* iv, std::vector<std::uint8_t>& output,
                       std::string* failure) const {
    const bool encrypt = direction == Direction::Encrypt;
    // Both calls share one signature, so a single path serves both directions.
    const auto crypt = encrypt ? platform::AesEncrypt : platform::AesDecrypt;
    const std::string call = encrypt ? "BCryptEncrypt" : "BCryptDecrypt";

    std::uint8_t local_iv[kConfigIvSize];
    // Run works on its own IV copy, so the caller's iv never changes and the call stays const.
    std::memcpy(local_iv, iv, sizeof local_iv);
    std::uint32_t needed = 0;
    // A count beyond the interface's 32-bit sizes cannot be described to it at all.
    if (count > UINT32_MAX ||
        platform::CryptFailed(crypt(key_, input, static_cast<std::uint32_t>(count), local_iv,
                                    sizeof local_iv, nullptr, 0, &needed))) {
        *failure = call + " size query failed";
        return false;
    }
    // Zero-filled to the queried size; if the second call fails, output keeps that size.
    output.assign(needed, 0);
    // The size query may have used the IV buffer.
    std::memcpy(local_iv, iv, sizeof local_iv);
    std::uint32_t written = 0;
    if (platform::CryptFailed(crypt(key_, input, static_cast<std::uint32_t>(count), local_iv,
                                    sizeof local_iv, output.data(), needed, &written)) ||
        written > needed) {
        *failure = call + " failed";
        return false;
    }
    // The written count can be smaller than the queried size, so output is cut to it.
    output.resize(written);
    return true;
}
