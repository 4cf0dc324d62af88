#include "workers/phase.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "report/fatal.h"
#include "results/recording.h"
#include "workers/console.h"

thread_local PhaseRecording* worker_recording = nullptr;

int64_t runPhase(WorkerFunction worker, int64_t threads, PhaseClock::duration duration,
                 const PhaseClock::time_point* finish, PhaseRecording* recording) {
  // Made (and zeroed) before the clock starts, so that their cost never enters the phase's time.
  std::vector<std::unique_ptr<PhaseRecording>> recordings;
  if (recording != nullptr) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    recordings.resize(static_cast<size_t>(std::max<int64_t>(threads, 0)));
    for (auto& r : recordings) r = std::make_unique<PhaseRecording>(seconds);
  }
  running_threads.store(static_cast<int32_t>(threads));
  const PhaseClock::time_point start = PhaseClock::now();
  phase_start = start;
  // A deadline past the clock's range (the longest -d) waits for ever instead of wrapping around.
  endtime = duration > PhaseClock::time_point::max() - start ? PhaseClock::time_point::max()
                                                             : start + duration;
  std::vector<std::thread> crew;
  crew.reserve(static_cast<size_t>(std::min<int64_t>(threads, 65536)));
  for (int64_t ordinal = 1; ordinal <= threads; ++ordinal) {
    // The machine's limit on threads (or memory for their stacks) is the one limit on -t that
    // only shows here; it ends the run with the reason instead of an unhandled exception.
    try {
      PhaseRecording* own =
          recordings.empty() ? nullptr : recordings[static_cast<size_t>(ordinal - 1)].get();
      crew.emplace_back([worker, ordinal, own] {
        worker_recording = own;
        worker(ordinal);
      });
    } catch (const std::exception& e) {
      endStatusLine();
      fatalf("FATAL: Unable to start worker %lld of %lld: %s", static_cast<long long>(ordinal),
             static_cast<long long>(threads), e.what());
    }
  }
  while (running_threads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Every worker has stamped its finish and is on its way out; joining lets each hand its
  // connection back to the transport before the next phase starts.
  for (std::thread& t : crew) t.join();
  for (const auto& r : recordings) recording->add(*r);
  PhaseClock::time_point finished;
  {
    std::lock_guard<std::mutex> lock(finish_time_lock);
    finished = *finish;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(finished - start).count();
}
