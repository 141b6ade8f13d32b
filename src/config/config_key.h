// The container key, built when it is needed rather than stored (config_key.cpp).
#pragma once

#include <cstdint>

// Forms the container key (kConfigKeySize bytes, config_container.h) from its two tables.
void BuildConfigKey(std::uint8_t* key);
