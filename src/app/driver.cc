#include "app/driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "app/monitor.h"
#include "app/result_lines.h"
#include "app/results_output.h"
#include "bucket/bucket_prep.h"
#include "cli/run_parameters.h"
#include "report/result_log.h"
#include "workers/console.h"
#include "workers/phase.h"
#include "workers/state.h"
#include "workers/workers.h"

namespace {

// A result line, with the status line out of the way while it is written.
void printLine(const std::string& text) {
  ConsoleHold hold;
  logit(text);
}

MeasuredPhase measurePhase(WorkerFunction worker, const PhaseClock::time_point& finish,
                           const std::atomic<int64_t>& slowdown_count) {
  MeasuredPhase m;
  if (recordingResults()) {
    m.recording = std::make_unique<PhaseRecording>(run_parameters.duration_secs);
  }
  const int64_t slowdowns_before = slowdown_count.load();
  // The wall clock only stamps the phase; its time comes from the steady clock of runPhase.
  m.start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  m.elapsed_ns =
      runPhase(worker, run_parameters.threads, std::chrono::seconds(run_parameters.duration_secs),
               &finish, m.recording.get());
  m.seconds = elapsedSeconds(m.elapsed_ns);
  m.slowdowns = slowdown_count.load() - slowdowns_before;
  return m;
}

// Writes the failure line of a phase, when any of its requests failed; returns whether any did.
bool reportFailures(int64_t loop, const char* phase, const FailureCounts& failures) {
  if (failures.total.load() == 0) return false;
  std::vector<std::pair<int, int64_t>> by_status;
  for (int status = 0; status < FailureCounts::kStatusLimit; ++status) {
    const int64_t count = failures.by_status[status].load();
    if (count > 0) by_status.emplace_back(status, count);
  }
  printLine(failureLine(loop, phase, by_status, failures.wrong_size.load()));
  return true;
}

}  // namespace

void runBenchmark() {
  // Before any other thread exists, so that every thread inherits the blocked signals.
  startMonitor(progressWanted());
  setStage(Stage::kPreparing, 0);
  makeTestObject(run_parameters.object_size);
  createBucket();
  deleteAllObjects();
  bool any_failed = false;
  for (int64_t loop = 1; loop <= run_parameters.loops; ++loop) {
    resetLoopCounters();
    // Failed requests keep their object numbers but count in no figure of their phase.
    setStage(Stage::kUpload, loop);
    const MeasuredPhase put = measurePhase(runUpload, upload_finish, upload_slowdown_count);
    const int64_t uploaded = upload_count.load() - upload_failures.total.load();
    printLine(transferLine(loop, "PUT", put.seconds, uploaded, run_parameters.object_size));
    any_failed |= reportFailures(loop, "PUT", upload_failures);
    writePhaseRecord(loop, "PUT", put, uploaded, run_parameters.object_size, upload_failures);
    // After a signal the run goes straight to deleting what this loop uploaded.
    setStage(Stage::kDownload, loop);
    if (interruptStatus() == 0) {
      const MeasuredPhase get = measurePhase(runDownload, download_finish, download_slowdown_count);
      const int64_t downloaded = download_count.load() - download_failures.total.load();
      printLine(transferLine(loop, "GET", get.seconds, downloaded, run_parameters.object_size));
      any_failed |= reportFailures(loop, "GET", download_failures);
      writePhaseRecord(loop, "GET", get, downloaded, run_parameters.object_size, download_failures);
    }
    setStage(Stage::kDelete, loop);
    const MeasuredPhase del = measurePhase(runDelete, delete_finish, delete_slowdown_count);
    const int64_t deleted = upload_count.load() - delete_failures.total.load();
    printLine(deleteLine(loop, del.seconds, deleted));
    any_failed |= reportFailures(loop, "DELETE", delete_failures);
    writePhaseRecord(loop, "DELETE", del, deleted, 0, delete_failures);
    if (interruptStatus() != 0) break;
  }
  setStage(Stage::kFinishing, 0);
  endStatusLine();
  consoleWriteOut(finalLine(upload_slowdown_count.load(), download_slowdown_count.load(),
                            delete_slowdown_count.load()) +
                  "\n");
  // Read once more: a signal that came during the final line still decides the status.
  const int interrupted = interruptStatus();
  const int status = interrupted != 0 ? interrupted : any_failed ? kExitFailedRequests : 0;
  writeEndRecord(interrupted == 0, status);
  std::exit(status);
}
