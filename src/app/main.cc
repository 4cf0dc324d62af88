#include <csignal>
#include <cstdio>
#include <string>

#include "app/driver.h"
#include "app/out_of_memory.h"
#include "app/results_output.h"
#include "cli/command_line.h"
#include "cli/run_parameters.h"
#include "http/client.h"
#include "report/result_log.h"

int main(int argc, char** argv) {
  installOutOfMemoryHandler();
  // Line by line, so every line is out before a later fatal message and while a phase runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Past a file-size limit a write to benchmark.log then fails and is reported, instead of the
  // signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  initHttp();
  std::fputs("Korvane benchmark program v" KB_VERSION "\n", stdout);
  parseCommandLine(argc, argv);
  // Before the parameter line and the bucket: a results file asked for and not to be had ends the
  // run before it leaves any trace.
  startResults();
  const RunParameters& p = run_parameters;
  logit("Parameters: url=" + p.url_shown + ", bucket=" + p.bucket +
        ", duration=" + std::to_string(p.duration_secs) + ", threads=" + std::to_string(p.threads) +
        ", loops=" + std::to_string(p.loops) + ", size=" + p.object_size_text);
  runBenchmark();
}
