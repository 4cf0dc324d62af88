#ifndef APP_MONITOR_H_
#define APP_MONITOR_H_

#include <cstdint>

// The monitor thread: the one place where SIGINT and SIGTERM are received (they are blocked in
// every other thread, so no handler runs and nothing is interrupted mid-write), and the one
// drawer of the status line on a terminal.
//
// First signal: during bucket preparation the process exits at once with 128 + the signal; during
// a timed phase the phase ends as its deadline would and the driver skips to the delete phase of
// that loop; during a delete phase it finishes. The driver then prints the final line and exits
// with interruptStatus(). A second signal exits at once. Each is announced by one line on
// standard error.

enum class Stage { kPreparing, kUpload, kDownload, kDelete, kFinishing };

// Blocks the two signals in the calling thread (and so in every thread started after it) and
// starts the monitor, drawing the status line when `progress` is set. Call on the main thread
// before any other thread exists.
void startMonitor(bool progress);

// What the run is doing now, for the signal's effect and the status line; loop 1..loops.
void setStage(Stage stage, int64_t loop);

// 0 while no signal came; otherwise the exit status the run must end with (130, 143).
int interruptStatus();

// Whether the status line belongs on this run's standard error: it is a terminal and
// KORVANE_BENCH_PROGRESS is not "0".
bool progressWanted();

#endif  // APP_MONITOR_H_
