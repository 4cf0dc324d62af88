#ifndef WORKERS_PHASE_H_
#define WORKERS_PHASE_H_

#include <cstdint>

#include "workers/state.h"

using WorkerFunction = void (*)(int64_t ordinal);

// Runs one phase: sets running_threads and endtime (the phase start plus duration), starts
// `threads` workers with ordinals 1..threads, waits until running_threads reaches zero and joins
// them. Returns the nanoseconds from the phase start to *finish as the workers stamped it, so the
// wait itself never enters the figure. A worker that cannot be started ends the run with
// "FATAL: Unable to start worker N of T: <reason>".
int64_t runPhase(WorkerFunction worker, int64_t threads, PhaseClock::duration duration,
                 const PhaseClock::time_point* finish);

#endif  // WORKERS_PHASE_H_
