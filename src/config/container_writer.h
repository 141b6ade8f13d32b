// Writing configuration containers: the mirror of the loader in config_container.h, through the
// same platform steps. Used by kelmor-pack and by the tests that make containers.
//
// Operations that can fail answer false and, when a reason string is given, replace its content
// with a short message. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Encrypts `count` bytes with the container key from a copy of the 16-byte `iv`, PKCS#7 padded:
// the mirror of DecryptAesCbc, through the same platform steps.
bool EncryptAesCbc(const std::uint8_t* plaintext, std::size_t count, const std::uint8_t* iv,
                   std::vector<std::uint8_t>& ciphertext, std::string* reason);

// The container bytes for the two texts (neither empty) with `iv` (16 bytes).
bool BuildContainer(const std::string& tokens, const std::string& keywords, const std::uint8_t* iv,
                    std::vector<std::uint8_t>* container, std::string* reason);
