// The option scanner over arguments made of the input's lines.
#include <cstddef>
#include <cstdint>

#include "cli/command_line.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzzLines(data, size);
  const ScanResult scan = scanOptions(args);
  // The positions are what parseCommandLine() stars out of argv: each must lie inside its
  // argument, and the last -s must name exactly the bytes of the secret kept, or the wiping misses
  // some of it or hits another argument.
  for (const auto* positions : {&scan.secret_values, &scan.endpoint_values}) {
    for (const auto& [index, offset] : *positions) {
      fuzzCheck(index < args.size(), "value index inside the arguments");
      fuzzCheck(offset <= args[index].size(), "value offset inside its argument");
    }
  }
  if (scan.error.empty() && !scan.help && !scan.secret_values.empty()) {
    const auto& [index, offset] = scan.secret_values.back();
    fuzzCheck(args[index].compare(offset, std::string::npos, scan.params.secret_key) == 0,
              "the last secret's position names the secret's bytes");
  }
  fuzzCheck(!(scan.help && !scan.error.empty()), "help and an error at once");
  return 0;
}
