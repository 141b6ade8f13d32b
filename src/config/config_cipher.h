// One AES-256-CBC session with the container key, through the platform's steps: the provider,
// CBC chaining, then the key. Both handles are released when the session ends, the key first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/aes_cbc.h"

class ConfigCipher {
  public:
    ConfigCipher() = default;
    ~ConfigCipher();
    ConfigCipher(const ConfigCipher&) = delete;
    ConfigCipher& operator=(const ConfigCipher&) = delete;

    // Runs the three steps. On failure answers false and puts into `failure` the reason naming
    // the refused step ("BCryptOpenAlgorithmProvider failed", "BCryptSetProperty CBC failed",
    // "BCryptGenerateSymmetricKey failed").
    bool Open(std::string* failure);

    platform::CryptKey key() const { return key_; }

    enum class Direction { Encrypt, Decrypt };

    // Runs `count` bytes through the open session from a copy of the 16-byte `iv` (which stays
    // unchanged): asks the platform for the output size, then fills `output` with what it wrote.
    // On failure answers false with `failure` naming the call ("BCryptDecrypt size query failed",
    // "BCryptDecrypt failed", the same for BCryptEncrypt); `output` is then unspecified.
    bool Run(Direction direction, const std::uint8_t* input, std::size_t count,
             const std::uint8_t* iv, std::vector<std::uint8_t>& output, std::string* failure) const;

  private:
    platform::CryptAlgorithm algorithm_ = nullptr;
    platform::CryptKey key_ = nullptr;
};
