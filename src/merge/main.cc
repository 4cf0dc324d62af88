// korvane-bench-merge: adds up the results files of many clients of one benchmark.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "merge/merge.h"
#include "merge/plot.h"
#include "merge/report_lines.h"
#include "report/fatal.h"
#include "results/reader.h"

namespace {

constexpr const char* kUsage =
    "Usage: korvane-bench-merge [--json] [--plot FILE.svg] FILE...\n"
    "  Merges the results files (KORVANE_BENCH_RESULTS) of clients that ran the same benchmark;\n"
    "  '-' reads standard input.\n"
    "  --json           print the merged figures as one JSON document\n"
    "  --plot FILE.svg  also draw operations over time and latency by percentile\n";

// Ends the process with status 2, also for --help, which passes an empty message to print the
// usage alone.
[[noreturn]] void usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fputs(kUsage, stderr);
  std::exit(2);
}

void warn(const std::string& text) {
  // Flushing first keeps the warning behind the lines already printed when both streams go to the
  // same place.
  std::fflush(stdout);
  std::fprintf(stderr, "WARNING: %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string plot_path;
  std::vector<std::string> files;
  // Turns false at "--". After that "--json" is a file name, while "-" still means standard input.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      usage("");
    } else if (options && arg == "--json") {
      json = true;
    } else if (options && arg == "--plot") {
      if (i + 1 >= argc) usage("option --plot needs a file name");
      // Takes the next argument whatever it looks like, even one that starts with '-'.
      plot_path = argv[++i];
      if (plot_path.empty()) usage("option --plot needs a file name");
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) usage("no results file given");

  std::vector<ResultsRun> runs;
  bool stdin_read = false;
  for (const std::string& file : files) {
    ResultsReading reading;
    if (file == "-") {
      // A second reading would find the stream already at its end.
      if (stdin_read) fatal("FATAL: standard input ('-') is given twice");
      stdin_read = true;
      reading = readResults(std::cin, "standard input");
    } else {
      std::ifstream in(file, std::ios::binary);
      if (!in) fatalf("FATAL: cannot open results file %s: %s", file.c_str(), std::strerror(errno));
      reading = readResults(in, file);
    }
    // Warnings go out before the error check, so those of a file that also fails are still seen.
    for (const std::string& w : reading.warnings) warn(w);
    if (!reading.error.empty()) fatal("FATAL: " + reading.error);
    for (ResultsRun& r : reading.runs) runs.push_back(std::move(r));
  }
  // Runs that stopped early or did not complete only bring a warning; their phases are merged with
  // the others.
  for (const ResultsRun& r : runs) {
    if (!r.end) {
      warn(r.file + ": run " + r.run.run_id + " of client " + r.run.client +
           " has no end record (the client stopped before it finished)");
    } else if (!r.end->completed) {
      warn(r.file + ": run " + r.run.run_id + " of client " + r.run.client +
           " did not complete (exit status " + std::to_string(r.end->exit_status) + ")");
    }
  }
  // The merged figures point into runs, which must stay unchanged as long as outcome is used.
  const MergeOutcome outcome = mergeRuns(runs);
  if (!outcome.error.empty()) fatal("FATAL: " + outcome.error);

  if (json) {
    std::fputs(mergedJson(outcome.merged).c_str(), stdout);
  } else {
    for (const std::string& line : mergedLines(outcome.merged)) std::printf("%s\n", line.c_str());
  }
  // The figures are out before the plot is tried, so a plot that cannot be written does not hold
  // them back.
  std::fflush(stdout);
  if (!plot_path.empty()) {
    const std::string svg = plotSvg(outcome.merged);
    std::ofstream out(plot_path, std::ios::binary | std::ios::trunc);
    out << svg;
    // Closing writes out what is still buffered, so the one check below covers opening, writing
    // and closing.
    out.close();
    if (!out) fatalf("FATAL: cannot write plot %s: %s", plot_path.c_str(), std::strerror(errno));
  }
  return 0;
}
