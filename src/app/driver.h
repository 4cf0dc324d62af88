#ifndef APP_DRIVER_H_
#define APP_DRIVER_H_

// Runs the whole benchmark from the filled run parameters: makes the test object, prepares the
// bucket, runs the loops of upload, download and delete phases with their result lines, prints
// the final line and ends the process: status 0 after a clean run, kExitFailedRequests when any
// request of any phase failed, 128 + the signal after a SIGINT or SIGTERM (see app/monitor.h).
[[noreturn]] void runBenchmark();

inline constexpr int kExitFailedRequests = 3;

#endif  // APP_DRIVER_H_
