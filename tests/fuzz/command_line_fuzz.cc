// The option scanner over arguments made of the input's lines.
#include <cstddef>
#include <cstdint>

#include "cli/command_line.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzzLines(data, size);
  const ScanResult scan = scanOptions(args);
  // The secret's position is what parseCommandLine() stars out of argv: it must name exactly the
  // bytes of the secret kept, or the wiping misses some of it or hits another argument.
  if (scan.secret_index) {
    fuzzCheck(*scan.secret_index < args.size(), "secret index inside the arguments");
    const std::string& arg = args[*scan.secret_index];
    fuzzCheck(scan.secret_offset <= arg.size(), "secret offset inside its argument");
    fuzzCheck(arg.compare(scan.secret_offset, std::string::npos, scan.params.secret_key) == 0,
              "secret position names the secret's bytes");
  }
  fuzzCheck(!(scan.help && !scan.error.empty()), "help and an error at once");
  return 0;
}
