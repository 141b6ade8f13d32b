// The format the library captures in, which the model expects: PCM, 16 kHz, 16-bit, mono.
#pragma once

#include "platform/wave_input.h"

inline platform::WaveFormat CaptureFormat() {
    platform::WaveFormat format{};
    format.wFormatTag = platform::kWaveFormatPcm;
    format.nChannels = 1;
    format.nSamplesPerSec = 16000;
    format.nAvgBytesPerSec = 32000;
    format.nBlockAlign = 2;
    format.wBitsPerSample = 16;
    format.cbSize = 0;
    return format;
}
