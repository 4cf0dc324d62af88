#include "app/driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/result_lines.h"
#include "bucket/bucket_prep.h"
#include "cli/run_parameters.h"
#include "report/result_log.h"
#include "workers/phase.h"
#include "workers/state.h"
#include "workers/workers.h"

namespace {

double phaseSeconds(WorkerFunction worker, const PhaseClock::time_point& finish) {
  return elapsedSeconds(runPhase(worker, run_parameters.threads,
                                 std::chrono::seconds(run_parameters.duration_secs), &finish));
}

}  // namespace

void runBenchmark() {
  makeTestObject(run_parameters.object_size);
  createBucket();
  deleteAllObjects();
  for (int64_t loop = 1; loop <= run_parameters.loops; ++loop) {
    resetLoopCounters();
    const double put_seconds = phaseSeconds(runUpload, upload_finish);
    logit(transferLine(loop, "PUT", put_seconds, upload_count.load(), run_parameters.object_size));
    const double get_seconds = phaseSeconds(runDownload, download_finish);
    logit(
        transferLine(loop, "GET", get_seconds, download_count.load(), run_parameters.object_size));
    const double delete_seconds = phaseSeconds(runDelete, delete_finish);
    logit(deleteLine(loop, delete_seconds, upload_count.load()));
  }
  const std::string last = finalLine(upload_slowdown_count.load(), download_slowdown_count.load(),
                                     delete_slowdown_count.load());
  std::fputs(last.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(0);
}
