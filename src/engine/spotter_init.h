// Helpers of the spotter initialisation (engine/spotter_init.cpp), visible for its tests.
#pragma once

#include <cstddef>

// Where init gets the token and keyword copies it hands the engine. std::malloc unless a test
// makes it fail; the blocks are released with std::free.
extern void* (*config_buffer_alloc)(std::size_t size);
