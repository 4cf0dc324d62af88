#include <cstdio>
#include <string>

#include "app/driver.h"
#include "app/out_of_memory.h"
#include "cli/command_line.h"
#include "cli/run_parameters.h"
#include "http/client.h"
#include "report/result_log.h"

int main(int argc, char** argv) {
  installOutOfMemoryHandler();
  // Line by line, so every line is out before a later fatal message and while a phase runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  initHttp();
  std::fputs("Korvane benchmark program v2.0\n", stdout);
  parseCommandLine(argc, argv);
  const RunParameters& p = run_parameters;
  logit("Parameters: url=" + p.url_host + ", bucket=" + p.bucket +
        ", duration=" + std::to_string(p.duration_secs) + ", threads=" + std::to_string(p.threads) +
        ", loops=" + std::to_string(p.loops) + ", size=" + p.object_size_text);
  runBenchmark();
}
