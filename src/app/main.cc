#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "app/driver.h"
#include "cli/command_line.h"
#include "cli/run_parameters.h"
#include "http/client.h"
#include "report/fatal.h"
#include "report/result_log.h"

namespace {

// An exception that escapes a thread (memory running out while thousands of workers start, say)
// ends the run with a fatal line, and only one, instead of an abort.
[[noreturn]] void endOnEscapedException() {
  try {
    if (std::exception_ptr escaped = std::current_exception()) std::rethrow_exception(escaped);
  } catch (const std::bad_alloc&) {
    fatal("FATAL: out of memory");
  } catch (const std::exception& e) {
    fatal(std::string("FATAL: unexpected error: ") + e.what());
  } catch (...) {
  }
  fatal("FATAL: unexpected error");
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so every line is out before a later fatal message and while a phase runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Past a file-size limit a write to benchmark.log then fails and is reported, instead of the
  // signal ending the run without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  std::set_terminate(endOnEscapedException);
  initHttp();
  std::fputs("Korvane benchmark program v" KB_VERSION "\n", stdout);
  parseCommandLine(argc, argv);
  const RunParameters& p = run_parameters;
  logit("Parameters: url=" + p.url_shown + ", bucket=" + p.bucket +
        ", duration=" + std::to_string(p.duration_secs) + ", threads=" + std::to_string(p.threads) +
        ", loops=" + std::to_string(p.loops) + ", size=" + p.object_size_text);
  runBenchmark();
}
