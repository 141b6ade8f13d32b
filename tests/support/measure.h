// Small readings shared by tests and benchmarks.
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace measure {

// The number after `key` (such as "VmRSS:") in a /proc status file, -1 when it is not there.
inline double StatusField(const std::string& path, const std::string& key) {
    std::ifstream status(path);
    std::string word;
    while (status >> word) {
        if (word == key) {
            double value = 0;
            status >> value;
            return value;
        }
    }
    return -1;
}

// Resident memory of process `pid` (this process by default) in KiB, -1 when unknown.
inline long ResidentKib(pid_t pid = 0) {
    return static_cast<long>(StatusField(
        pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status",
        "VmRSS:"));
}

// RMS of 16-bit little-endian PCM bytes, in sample units (0 for none).
inline double PcmRms(const char* pcm, std::size_t bytes) {
    double sum = 0.0;
    const std::size_t samples = bytes / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                                 static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
        sum += double(v) * v;
    }
    return samples == 0 ? 0.0 : std::sqrt(sum / double(samples));
}

// Little-endian fields of a byte image.
inline std::uint16_t Le16(const char* p) {
    std::uint16_t value;
    std::memcpy(&value, p, 2);
    return value;
}

inline std::uint32_t Le32(const char* p) {
    std::uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

// The PCM bytes of a WAV file held in `file` (its data chunk); empty if it has no data chunk.
inline std::string WavPcm(const std::string& file) {
    std::size_t at = 12;
    while (at + 8 <= file.size()) {
        std::uint32_t size;
        std::memcpy(&size, file.data() + at + 4, 4);
        if (file.compare(at, 4, "data") == 0) {
            return file.substr(at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace measure
