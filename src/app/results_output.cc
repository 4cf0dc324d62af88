#include "app/results_output.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "cli/run_parameters.h"
#include "report/fatal.h"
#include "results/records.h"
#include "results/results_file.h"
#include "workers/state.h"

namespace {

// Write-once in startResults(), before any other thread exists.
std::string results_path;
std::string run_id;
std::string client;

// Guards appends to results_file: the driver, a failing worker and the monitor may each write a
// record, and the end record must go out once, after any record being written.
std::mutex results_lock;
ResultsFile results_file;
bool write_failure_reported = false;
std::atomic<bool> end_written{false};

int64_t unixMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

std::string newRunId() {
  std::random_device device;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = device();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return runIdFromBytes(bytes);
}

// Appends one record; a failure is noted on standard error the first time only, unless quiet.
void append(const std::string& line, bool quiet) {
  std::lock_guard<std::mutex> lock(results_lock);
  if (results_file.append(line) || quiet || write_failure_reported) return;
  write_failure_reported = true;
  warning("WARNING: Unable to write to results file " + results_path + ": " + results_file.error() +
          " (its records end here)");
}

}  // namespace

void startResults() {
  const char* path = std::getenv("KORVANE_BENCH_RESULTS");
  if (path == nullptr || path[0] == '\0') return;
  results_path = path;
  if (!results_file.open(results_path)) {
    fatalf("FATAL: Unable to open results file %s (KORVANE_BENCH_RESULTS): %s",
           results_path.c_str(), results_file.error().c_str());
  }
  const char* label = std::getenv("KORVANE_BENCH_CLIENT");
  client = label != nullptr && label[0] != '\0' ? label : hostName();
  run_id = newRunId();

  const RunParameters& p = run_parameters;
  RunRecord run;
  run.client = client;
  run.run_id = run_id;
  run.start_ms = unixMilliseconds();
  run.params = {
      urlWithoutUserInfo(p.url_host), p.bucket, p.duration_secs, p.threads, p.loops, p.object_size};
  append(runLine(run), false);
  setFatalHook([] { writeEndRecord(false, 1); });
}

bool recordingResults() { return results_file.isOpen(); }

void writePhaseRecord(int64_t loop, const char* phase, const MeasuredPhase& measured,
                      int64_t objects, uint64_t object_size, const FailureCounts& failures) {
  if (!recordingResults()) return;
  PhaseRecord r;
  r.run_id = run_id;
  r.client = client;
  r.loop = loop;
  r.phase = phase;
  r.start_ms = measured.start_ms;
  r.end_ms = measured.start_ms + measured.elapsed_ns / 1000000;
  r.seconds = measured.seconds;
  r.objects = objects;
  // As the result line computes them: the product in unsigned 64-bit arithmetic, then doubles.
  r.bytes = static_cast<uint64_t>(objects) * object_size;
  r.ops_per_sec = static_cast<double>(objects) / measured.seconds;
  r.bytes_per_sec = object_size == 0 ? 0 : static_cast<double>(r.bytes) / measured.seconds;
  r.slowdowns = measured.slowdowns;
  for (int status = 0; status < FailureCounts::kStatusLimit; ++status) {
    const int64_t n = failures.by_status[status].load();
    if (n > 0) r.failed[std::to_string(status)] = n;
  }
  if (failures.wrong_size.load() > 0) r.failed["size"] = failures.wrong_size.load();
  if (measured.recording != nullptr) setRecording(r, *measured.recording);
  append(phaseLine(r), false);
}

void writeEndRecord(bool completed, int exit_status) {
  if (!recordingResults() || end_written.exchange(true)) return;
  EndRecord r;
  r.run_id = run_id;
  r.client = client;
  r.completed = completed;
  r.exit_status = exit_status;
  r.upload_slowdowns = upload_slowdown_count.load();
  r.download_slowdowns = download_slowdown_count.load();
  r.delete_slowdowns = delete_slowdown_count.load();
  append(endLine(r), true);
}
