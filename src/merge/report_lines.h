#ifndef MERGE_REPORT_LINES_H_
#define MERGE_REPORT_LINES_H_

#include <cstdint>
#include <string>
#include <vector>

struct MergedRuns;

// The size text of korvane-bench's result lines: at most one decimal and a unit letter (B, K, M,
// G, T), computed in single precision; "0" for zero. The tool keeps its own copy in src/app until
// the formatter moves to a module both executables link.
std::string sizeText(uint64_t n);

// The merged figures in the words of korvane-bench's own lines, per loop and phase: the phase
// line over the union window, the clients and windows line, the latency line (for a phase with
// requests), then "Merged C clients. Slowdowns: ..." and the failed requests when there were any.
std::vector<std::string> mergedLines(const MergedRuns& merged);

// The same figures as one JSON document (with a final line feed).
std::string mergedJson(const MergedRuns& merged);

#endif  // MERGE_REPORT_LINES_H_
