#pragma once

// A sanitized build starts and ends programs several times slower; the
// limits of tests that wait for a program grow with it, so that they still
// measure the program, not the instrumentation.
#ifdef VELMORA_SANITIZED
constexpr int Slowdown = 4;
#else
constexpr int Slowdown = 1;
#endif
