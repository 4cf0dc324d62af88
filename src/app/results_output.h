#ifndef APP_RESULTS_OUTPUT_H_
#define APP_RESULTS_OUTPUT_H_

#include <cstdint>
#include <memory>

#include "results/recording.h"

struct FailureCounts;

// The results file a run writes when KORVANE_BENCH_RESULTS names one: the run record at start-up,
// one phase record after each phase's result line, and the end record before the process exits
// (on the fatal path and on the signal exits too). Without the variable none of this does
// anything and nothing is allocated.

// Opens the file named by KORVANE_BENCH_RESULTS (unset or empty: records nothing), writes the run
// record and has fatal() write the end record. A file that cannot be opened ends the run with
// "FATAL: Unable to open results file FILE (KORVANE_BENCH_RESULTS): REASON". Main thread, after the
// command line is read and before any other thread starts or any request is sent.
void startResults();

// Whether the run writes a results file.
bool recordingResults();

// One phase as the driver ran it: its time, its wall-clock start, its 503 repeats and, when the
// run records, the recording of all its workers added up.
struct MeasuredPhase {
  int64_t elapsed_ns = 0;
  double seconds = 0;
  int64_t start_ms = 0;
  int64_t slowdowns = 0;
  std::unique_ptr<PhaseRecording> recording;  // null unless recordingResults()
};

// Appends the phase record of loop and phase ("PUT", "GET", "DELETE"): objects are the phase's
// successful requests, each object_size bytes (0 for DELETE), with the same arithmetic as the
// result line. A failed write is reported once on standard error; the run goes on. Main thread.
void writePhaseRecord(int64_t loop, const char* phase, const MeasuredPhase& measured,
                      int64_t objects, uint64_t object_size, const FailureCounts& failures);

// Appends the end record, once per process (later calls do nothing): from the driver's exit, from
// fatal() and from the monitor's signal exits, on any thread. Never fails loudly.
void writeEndRecord(bool completed, int exit_status);

#endif  // APP_RESULTS_OUTPUT_H_
