#ifndef WORKERS_PHASE_H_
#define WORKERS_PHASE_H_

#include <cstdint>

#include "workers/state.h"

struct PhaseRecording;
class WorkerLoop;
class WorkerTask;

using WorkerFunction = WorkerTask (*)(WorkerLoop& loop, int64_t ordinal);

// The recording of the loop thread that runs a worker, or nullptr when the run records nothing.
// Owned by runPhase, which sets it before the thread's workers start; only that thread writes it.
extern thread_local PhaseRecording* worker_recording;

// Runs one phase: sets running_threads and endtime (the phase start plus duration), starts
// min(threads, usable cores) loop threads, each an event loop carrying its share of the workers
// (ordinals 1..threads dealt out in turn), waits until running_threads reaches zero and joins the
// loop threads. Returns the nanoseconds from the phase start to *finish as the workers stamped it,
// so the wait itself never enters the figure. A loop thread or worker that cannot be started ends
// the run with "FATAL: Unable to start worker N of T: <reason>".
// With recording set, every loop thread gets a recording of its own (sizeof(PhaseRecording)),
// and once all have stopped they are added into *recording; without it nothing is allocated.
int64_t runPhase(WorkerFunction worker, int64_t threads, PhaseClock::duration duration,
                 const PhaseClock::time_point* finish, PhaseRecording* recording = nullptr);

// The number of loop threads a phase of `threads` workers runs: min(threads, the cores this
// process may run on), none for no workers.
int64_t loopThreadCount(int64_t threads);

// Test-only: at most `loops` loop threads per phase (0: no limit beyond the cores).
void setLoopThreadLimitForTesting(int64_t loops);

#endif  // WORKERS_PHASE_H_
