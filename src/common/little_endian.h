// Little-endian fields of byte images (the container header, the WAV image, reparse data),
// written and read byte by byte whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline void PutLe16(void* at, std::uint16_t value) {
    auto* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(value & 0xFF);
    p[1] = static_cast<unsigned char>(value >> 8);
}

inline void PutLe32(void* at, std::uint32_t value) {
    auto* p = static_cast<unsigned char*>(at);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    }
}

// The same at `offset` of `bytes`, which must hold the whole field.
inline void PutLe16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    PutLe16(bytes.data() + offset, value);
}

inline void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    PutLe32(bytes.data() + offset, value);
}

inline std::uint16_t ReadLe16(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t ReadLe32(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
