// The phase runner: the loop threads of a phase, the workers dealt out to them, and the wait for
// the last worker's stop.
#include "workers/phase.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "report/fatal.h"
#include "results/recording.h"
#include "workers/console.h"
#include "workers/worker_loop.h"

namespace {

std::atomic<int64_t> loop_thread_limit{0};

[[noreturn]] void unableToStart(int64_t ordinal, int64_t threads, const char* reason) {
  endStatusLine();
  fatalf("FATAL: Unable to start worker %lld of %lld: %s", static_cast<long long>(ordinal),
         static_cast<long long>(threads), reason);
}

// One loop thread: workers first, first + step, ... up to threads, on one event loop, recording
// into own (or nothing).
void runLoop(WorkerFunction worker, int64_t first, int64_t step, int64_t threads,
             PhaseRecording* own) {
  worker_recording = own;
  WorkerLoop loop;
  int64_t ordinal = first;
  try {
    for (; ordinal <= threads; ordinal += step) loop.launch(worker(loop, ordinal));
  } catch (const std::exception& e) {
    unableToStart(ordinal, threads, e.what());
  }
  loop.run();
}

}  // namespace

int64_t loopThreadCount(int64_t threads) {
  if (threads <= 0) return 0;
  cpu_set_t usable;
  CPU_ZERO(&usable);
  int64_t cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  cores = std::max<int64_t>(cores, 1);
  const int64_t limit = loop_thread_limit.load();
  if (limit > 0) cores = std::min(cores, limit);
  return std::min(threads, cores);
}

void setLoopThreadLimitForTesting(int64_t loops) { loop_thread_limit.store(loops); }

thread_local PhaseRecording* worker_recording = nullptr;

int64_t runPhase(WorkerFunction worker, int64_t threads, PhaseClock::duration duration,
                 const PhaseClock::time_point* finish, PhaseRecording* recording) {
  const int64_t loops = loopThreadCount(threads);
  // Made (and zeroed) before the clock starts, so that their cost never enters the phase's time.
  std::vector<std::unique_ptr<PhaseRecording>> recordings;
  if (recording != nullptr) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    recordings.resize(static_cast<size_t>(loops));
    for (auto& r : recordings) r = std::make_unique<PhaseRecording>(seconds);
  }
  // running_threads counts workers, not loop threads: each worker takes itself off at its stop.
  running_threads.store(static_cast<int32_t>(threads));
  const PhaseClock::time_point start = PhaseClock::now();
  phase_start = start;
  // A deadline past the clock's range (the longest -d) waits for ever instead of wrapping around.
  endtime = duration > PhaseClock::time_point::max() - start ? PhaseClock::time_point::max()
                                                             : start + duration;
  std::vector<std::thread> crew;
  crew.reserve(static_cast<size_t>(loops));
  for (int64_t first = 1; first <= loops; ++first) {
    // The machine's limit on threads (or memory for their stacks) ends the run with the reason
    // instead of an unhandled exception.
    try {
      PhaseRecording* own =
          recordings.empty() ? nullptr : recordings[static_cast<size_t>(first - 1)].get();
      crew.emplace_back(runLoop, worker, first, loops, threads, own);
    } catch (const std::exception& e) {
      unableToStart(first, threads, e.what());
    }
  }
  // A loop thread ends once the last of its workers has stopped (stamped its finish and counted
  // itself out of running_threads): joining them all is waiting for running_threads to reach
  // zero, without a wake-up every millisecond on the cores the loops run on, and lets each loop
  // hand its kept connections to the shared pool before the next phase starts.
  for (std::thread& t : crew) t.join();
  for (const auto& r : recordings) recording->add(*r);
  PhaseClock::time_point finished;
  {
    std::lock_guard<std::mutex> lock(finish_time_lock);
    finished = *finish;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(finished - start).count();
}
