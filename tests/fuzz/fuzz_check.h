#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Ends the run as a crash when a promise of the code under test does not hold, so that libFuzzer
// keeps the input: a wrong answer counts as much as a fault.
inline void fuzzCheck(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", promise);
  std::abort();
}

// The input cut at each line feed: one piece per line, the last one without its line feed. The
// corpora stay readable and the dictionaries can hold whole pieces.
inline std::vector<std::string> fuzzLines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

#endif  // FUZZ_FUZZ_CHECK_H_
