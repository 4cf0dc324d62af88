/*
 * Draws random words by stepping one shared atomic counter by kGamma and mixing the result, a
 * single word at a time or, in randomFill, a whole block claimed at once.
 */
#include "workers/random.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint64_t kSeed = 1;
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ULL;

std::atomic<uint64_t> random_state{kSeed};

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t randomNext() {
  return mix(random_state.fetch_add(kGamma, std::memory_order_relaxed) + kGamma);
}

uint64_t randomBelow(uint64_t n) {
  // Lemire's multiply-and-reject: exact uniformity without a division on the common path.
  uint64_t x = randomNext();
  __uint128_t m = static_cast<__uint128_t>(x) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, as unsigned negation wraps; for n = 6 it is 4, so low halves 0 to 3 are
    // redrawn.
    const uint64_t threshold = -n % n;
    while (low < threshold) {
      x = randomNext();
      m = static_cast<__uint128_t>(x) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

void randomFill(void* out, size_t size) {
  const size_t words = (size + 7) / 8;
  const uint64_t base = random_state.fetch_add(kGamma * words, std::memory_order_relaxed);
  auto* bytes = static_cast<unsigned char*>(out);
  size_t i = 0;
  for (; i + 1 <= size / 8; ++i) {
    const uint64_t v = mix(base + kGamma * (i + 1));
    std::memcpy(bytes + i * 8, &v, 8);
  }
  // With size 13, words is 2: the loop copies 8 bytes and this the first 5 of the second word.
  if (size % 8 != 0) {
    const uint64_t v = mix(base + kGamma * (i + 1));
    std::memcpy(bytes + i * 8, &v, size % 8);
  }
}

void resetRandomForTesting() { random_state.store(kSeed); }
