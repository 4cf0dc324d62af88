#include "app/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "app/result_lines.h"
#include "bucket/bucket_prep.h"
#include "cli/run_parameters.h"
#include "report/fatal.h"
#include "report/result_log.h"
#include "workers/state.h"
#include "workers/workers.h"

namespace {

using WorkerFunction = void (*)(int64_t);

// Starts `threads` workers and returns the phase's seconds, measured from the phase start to the
// finish time the workers stamped, so the driver's own polling never enters the figure.
double runPhase(WorkerFunction worker, const PhaseClock::time_point& finish) {
  const int64_t threads = run_parameters.threads;
  running_threads.store(static_cast<int32_t>(threads));
  const PhaseClock::time_point start = PhaseClock::now();
  endtime = start + std::chrono::seconds(run_parameters.duration_secs);
  std::vector<std::thread> crew;
  crew.reserve(static_cast<size_t>(std::min<int64_t>(threads, 65536)));
  for (int64_t ordinal = 1; ordinal <= threads; ++ordinal) {
    // The machine's limit on threads (or memory for their stacks) is the one limit on -t that
    // only shows here; it ends the run with the reason instead of an unhandled exception.
    try {
      crew.emplace_back(worker, ordinal);
    } catch (const std::exception& e) {
      fatalf("FATAL: Unable to start worker %lld of %lld: %s", static_cast<long long>(ordinal),
             static_cast<long long>(threads), e.what());
    }
  }
  while (running_threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Every worker has stamped its finish and is on its way out; joining lets each hand its
  // connection back to the transport before the next phase starts.
  for (std::thread& t : crew) t.join();
  PhaseClock::time_point finished;
  {
    std::lock_guard<std::mutex> lock(finish_time_lock);
    finished = finish;
  }
  return elapsedSeconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(finished - start).count());
}

}  // namespace

void runBenchmark() {
  makeTestObject(run_parameters.object_size);
  createBucket();
  deleteAllObjects();
  for (int64_t loop = 1; loop <= run_parameters.loops; ++loop) {
    upload_count.store(0);
    download_count.store(0);
    delete_count.store(0);
    const double put_seconds = runPhase(runUpload, upload_finish);
    logit(transferLine(loop, "PUT", put_seconds, upload_count.load(), run_parameters.object_size));
    const double get_seconds = runPhase(runDownload, download_finish);
    logit(
        transferLine(loop, "GET", get_seconds, download_count.load(), run_parameters.object_size));
    const double delete_seconds = runPhase(runDelete, delete_finish);
    logit(deleteLine(loop, delete_seconds, upload_count.load()));
  }
  const std::string last = finalLine(upload_slowdown_count.load(), download_slowdown_count.load(),
                                     delete_slowdown_count.load());
  std::fputs(last.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::exit(0);
}
