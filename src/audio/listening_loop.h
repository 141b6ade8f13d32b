// Helpers of the listening loop (audio/listening_loop.cpp) and of listening control
// (audio/listening_control.cpp), visible for their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

class kelmor;

// Wraps `n` PCM bytes in an in-memory WAV file (44-byte header, then the bytes unchanged) in a
// new heap block of n + 44 bytes, stored in `*size`. The caller frees the block with
// std::free. Answers null when the block cannot be had.
char* build_wav_image(const char* pcm, std::uint32_t n, std::uint16_t channels,
                      std::uint32_t sample_rate, std::uint16_t bits_per_sample,
                      std::uint32_t* size);

// True when the RMS of `count` samples (count >= 1) lies strictly below `threshold`. A chunk
// whose RMS equals the threshold, or is not a number, is loud.
bool is_quiet_chunk(const float* samples, std::int32_t count, float threshold);

// Where build_wav_image gets its block. std::malloc unless a test makes it fail.
extern void* (*wav_image_alloc)(std::size_t size);

// Where open_listen_voice gets its worker: a new thread running `engine`'s mainLoop, unless a
// test makes the start fail.
extern std::thread (*start_worker_thread)(kelmor& engine);
