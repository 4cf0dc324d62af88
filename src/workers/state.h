#ifndef WORKERS_STATE_H_
#define WORKERS_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The state that the driver and the phase workers share.

// Write-once: the test object, made by makeTestObject() before the first worker starts and read
// without a lock afterwards. Every upload sends these bytes straight from this buffer.
extern std::unique_ptr<char[]> object_data;
extern uint64_t object_data_size;
extern std::string object_data_md5;  // base64 of the MD5 digest, 24 characters

// Counters, touched only by atomic operations. The object counters are 64 bits wide so a loop
// that passes 2^31 objects keeps numbering upwards instead of wrapping to negative numbers.
extern std::atomic<int64_t> upload_count;
extern std::atomic<int64_t> download_count;
extern std::atomic<int64_t> delete_count;
extern std::atomic<int64_t> upload_slowdown_count;
extern std::atomic<int64_t> download_slowdown_count;
extern std::atomic<int64_t> delete_slowdown_count;
extern std::atomic<int32_t> running_threads;

// Requests of one phase that failed: their final answer (after the repeats of 503) was not a
// success. The workers add to them with one atomic addition each, on failures only; the driver
// reads them after the phase. The object keeps its number, and it does not count in the phase's
// objects, bytes or rates.
struct FailureCounts {
  static constexpr int kStatusLimit = 1000;  // status codes have three digits
  std::atomic<int64_t> by_status[kStatusLimit];
  std::atomic<int64_t> wrong_size;  // downloads answered 200 with other than the object's size
  std::atomic<int64_t> total;

  void countStatus(int status);
  void countWrongSize();
  void reset();
};
extern FailureCounts upload_failures;
extern FailureCounts download_failures;
extern FailureCounts delete_failures;

// Sets the three object counters and the three failure counts of a loop to zero; the slowdown
// counters count over the run.
void resetLoopCounters();

using PhaseClock = std::chrono::steady_clock;

// Written by the driver before it starts a phase's workers (thread start orders it before their
// reads); upload and download workers stop once the clock reaches it.
extern PhaseClock::time_point endtime;
// The start of the running phase, written with endtime: completions are recorded as offsets
// from it.
extern PhaseClock::time_point phase_start;

// Set once (by the first SIGINT or SIGTERM) and never cleared: every timed phase then ends as if
// its deadline had come, the one running and any started later.
extern std::atomic<bool> stop_timed_phases;

// Whether a timed worker may claim another object: the clock is before endtime and no stop came.
bool timeLeft();

// The finish times, each the instant of the worker of its phase that stopped last. Guarded by
// finish_time_lock; the driver reads them after running_threads has reached zero.
extern std::mutex finish_time_lock;
extern PhaseClock::time_point upload_finish;
extern PhaseClock::time_point download_finish;
extern PhaseClock::time_point delete_finish;

// Fills object_data with size bytes from the process-wide generator and computes its MD5. Ends the
// process with a fatal line when the memory cannot be had.
void makeTestObject(uint64_t size);

#endif  // WORKERS_STATE_H_
