#include "workers/state.h"

#include <unistd.h>

#include <cstdint>
#include <new>

#include "report/fatal.h"
#include "signing/digest.h"
#include "workers/random.h"

std::unique_ptr<char[]> object_data;
uint64_t object_data_size = 0;
std::string object_data_md5;

std::atomic<int64_t> upload_count{0};
std::atomic<int64_t> download_count{0};
std::atomic<int64_t> delete_count{0};
std::atomic<int64_t> upload_slowdown_count{0};
std::atomic<int64_t> download_slowdown_count{0};
std::atomic<int64_t> delete_slowdown_count{0};
std::atomic<int32_t> running_threads{0};

FailureCounts upload_failures;
FailureCounts download_failures;
FailureCounts delete_failures;

void FailureCounts::countStatus(int status) {
  // A code outside three digits never passes the answer parser; it would land on 0 here.
  by_status[status >= 0 && status < kStatusLimit ? status : 0].fetch_add(1);
  total.fetch_add(1);
}

void FailureCounts::countWrongSize() {
  wrong_size.fetch_add(1);
  total.fetch_add(1);
}

void FailureCounts::reset() {
  for (std::atomic<int64_t>& count : by_status) count.store(0);
  wrong_size.store(0);
  total.store(0);
}

void resetLoopCounters() {
  upload_count.store(0);
  download_count.store(0);
  delete_count.store(0);
  upload_failures.reset();
  download_failures.reset();
  delete_failures.reset();
}

PhaseClock::time_point endtime;
PhaseClock::time_point phase_start;
std::atomic<bool> stop_timed_phases{false};

bool timeLeft() {
  // Relaxed: the flag carries no data, and a worker that sees it one request late is as a worker
  // whose last request began just before the deadline.
  return PhaseClock::now() < endtime && !stop_timed_phases.load(std::memory_order_relaxed);
}

std::mutex finish_time_lock;
PhaseClock::time_point upload_finish;
PhaseClock::time_point download_finish;
PhaseClock::time_point delete_finish;

void makeTestObject(uint64_t size) {
  // Linux hands out address space it cannot back, and the kernel would kill the process halfway
  // through filling it; a size beyond the machine's memory is refused up front instead.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  const uint64_t physical = pages > 0 && page_size > 0
                                ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                                : UINT64_MAX;
  if (size > static_cast<uint64_t>(PTRDIFF_MAX) || size > physical) {
    fatalf(
        "FATAL: Unable to allocate %llu bytes for the test object: more than this machine's "
        "memory (%llu bytes)",
        static_cast<unsigned long long>(size), static_cast<unsigned long long>(physical));
  }
  // new (nothrow) over a plain array: a size that cannot be had must end with a clear line, not an
  // exception escaping main.
  object_data.reset(new (std::nothrow) char[size == 0 ? 1 : size]);
  if (!object_data) {
    fatalf("FATAL: Unable to allocate %llu bytes for the test object: out of memory",
           static_cast<unsigned long long>(size));
  }
  object_data_size = size;
  randomFill(object_data.get(), size);
  object_data_md5 = base64Encode(md5(object_data.get(), size));
}
