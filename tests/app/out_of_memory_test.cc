#include "app/out_of_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr const char* kLine =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} FATAL: Out of memory: an allocation "
    "failed; try fewer workers \\(-t\\) or a smaller object size \\(-z\\)\n$";

TEST(OutOfMemoryDeathTest, AFailedAllocationOnAnyThreadEndsTheRunWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        std::get_new_handler()();
      },
      testing::ExitedWithCode(1), kLine);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators report a failed new themselves; the handler is for the real one.
  EXPECT_EXIT(
      {
        installOutOfMemoryHandler();
        std::thread worker([] {
          // The size comes from outside the compiler's view, so the allocation is not elided.
          std::vector<char> too_big(static_cast<size_t>(std::atoll("4611686018427387904")));
          std::exit(0);  // not reached
        });
        worker.join();
        std::exit(0);
      },
      testing::ExitedWithCode(1), kLine);
#endif
}

}  // namespace
