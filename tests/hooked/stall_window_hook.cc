// Linked only into korvane-bench-hooked, the tool as tests run it when they need a shorter stall
// window than the production 120 s: KB_TEST_STALL_WINDOW_MS (milliseconds) takes its place, so a
// test of a store that drips its answers ends in seconds.
#include <cstdlib>

#include "http/transport.h"

namespace {

// Runs before main(); the window is read per exchange, and the default is constant-initialised.
const bool stall_window_applied = [] {
  const char* value = std::getenv("KB_TEST_STALL_WINDOW_MS");
  if (value != nullptr && std::atol(value) > 0) setStallWindowForTesting(std::atol(value));
  return true;
}();

}  // namespace
