// What the tests of a cross build need to know about the emulator their programs run under.
#pragma once

#include <string>

// The programs the build made run under the build's emulator: KELMOR_TEST_EMULATOR names a
// script that runs its arguments under it (the build writes it). Empty when they run as they are.
#ifndef KELMOR_TEST_EMULATOR
#define KELMOR_TEST_EMULATOR ""
#endif
inline const std::string kTestEmulator = KELMOR_TEST_EMULATOR;

// How many times longer than on the build machine itself the engine takes to decode under that
// emulator: the factor by which a test stretches the time it gives a program to hear speech.
#ifndef KELMOR_TEST_TIME_SCALE
#define KELMOR_TEST_TIME_SCALE 1
#endif
inline constexpr int kTestTimeScale = KELMOR_TEST_TIME_SCALE;
