#ifndef WORKERS_RANDOM_H_
#define WORKERS_RANDOM_H_

#include <cstddef>
#include <cstdint>

// The process-wide pseudo-random generator: SplitMix64 over one atomic counter, seeded with 1 at
// process start and never from the clock, so every run draws the same sequence from the start.
// Lock-free and safe from any number of threads; not cryptographic.

// The next 64 random bits.
uint64_t randomNext();
// A value drawn uniformly from 0 to n - 1 (n > 0), with no modulo bias.
uint64_t randomBelow(uint64_t n);
// Fills size bytes at out; claims the whole range of the generator in one atomic step, so it runs
// at memory speed on large buffers.
void randomFill(void* out, size_t size);
// Puts the generator back to its start (seed 1): for tests.
void resetRandomForTesting();

#endif  // WORKERS_RANDOM_H_
