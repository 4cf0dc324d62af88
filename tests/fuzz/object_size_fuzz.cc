// The object-size parser on the whole input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<uint64_t> bytes = parseObjectSize(text);
  if (!bytes) return 0;
  fuzzCheck(*bytes > 0, "a size that parses is positive");
  // The same count written in bytes reads back unchanged: no wrap on the way.
  fuzzCheck(parseObjectSize(std::to_string(*bytes) + "B") == bytes, "size re-reads in bytes");
  return 0;
}
