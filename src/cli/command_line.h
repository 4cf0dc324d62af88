#ifndef CLI_COMMAND_LINE_H_
#define CLI_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/run_parameters.h"

// Outcome of scanning the options, before the checks that follow the scan.
struct ScanResult {
  RunParameters params;
  bool help = false;  // -h / -help: the usage text alone, exit status 2
  std::string error;  // non-empty: this message line, then the usage text, exit status 2
  // The first argument after the options (after a "--" that ended them), when there is one.
  std::optional<size_t> leftover;
  // Where the value of every -s sits on the command line, so that it can be wiped from the
  // process's visible arguments: index into the scanned arguments and offset of the value in it.
  // Every one, not only the one kept: an earlier secret is no less secret.
  std::vector<std::pair<size_t, size_t>> secret_values;
  // The same for the value of every -u, whose password is wiped as well.
  std::vector<std::pair<size_t, size_t>> endpoint_values;
};

// Scans the arguments after the program name by the option rules (no side effects).
ScanResult scanOptions(const std::vector<std::string>& args);

// The usage text, byte for byte, ending in a line feed.
std::string usageText();

// Reads a size such as "1M", "10kb", "5B": the byte count, or nullopt for the size error.
std::optional<uint64_t> parseObjectSize(std::string_view text);
inline constexpr const char* kObjectSizeError =
    "Byte quantity must be a positive integer with a unit of measurement like M, MB, G, or GB";

// Empty when the bucket name can stand in a request path as it is; otherwise the message naming
// the rule ("/", "?", "#", "%", white space and control bytes would change the request).
std::string bucketNameProblem(std::string_view bucket);

// Fills run_parameters from argv[1..argc-1], wiping the secret key's bytes and the endpoint's
// password from argv afterwards; url_host loses its user information, url_shown keeps it masked.
// Never returns on failure: exit status 2 after the usage text (option errors, a word left over
// after the options), or a fatal line with status 1.
void parseCommandLine(int argc, char** argv);

#endif  // CLI_COMMAND_LINE_H_
