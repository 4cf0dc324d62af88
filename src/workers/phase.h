#ifndef WORKERS_PHASE_H_
#define WORKERS_PHASE_H_

#include <cstdint>

#include "workers/state.h"

struct PhaseRecording;

using WorkerFunction = void (*)(int64_t ordinal);

// The recording of the thread that runs a worker, or nullptr when the run records nothing. Owned
// by runPhase, which sets it before the worker starts; only that thread writes it.
extern thread_local PhaseRecording* worker_recording;

// Runs one phase: sets running_threads and endtime (the phase start plus duration), starts
// `threads` workers with ordinals 1..threads, waits until running_threads reaches zero and joins
// them. Returns the nanoseconds from the phase start to *finish as the workers stamped it, so the
// wait itself never enters the figure. A worker that cannot be started ends the run with
// "FATAL: Unable to start worker N of T: <reason>".
// With recording set, every worker thread gets a recording of its own (sizeof(PhaseRecording)),
// and once all have stopped they are added into *recording; without it nothing is allocated.
int64_t runPhase(WorkerFunction worker, int64_t threads, PhaseClock::duration duration,
                 const PhaseClock::time_point* finish, PhaseRecording* recording = nullptr);

#endif  // WORKERS_PHASE_H_
