#ifndef APP_RESULT_LINES_H_
#define APP_RESULT_LINES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A short size text: at most one decimal and a unit letter (B, K, M, G, T), computed in single
// precision; "0" for zero. 1280 gives "1.2K", 1342177281 gives "1.2G", 512 gives "512B".
std::string formatBytes(uint64_t n);

// Seconds of an elapsed time in nanoseconds: whole seconds plus the remaining nanoseconds / 1e9.
double elapsedSeconds(int64_t nanoseconds);

// Bytes per second of count objects of object_size bytes in seconds: the product in unsigned
// 64-bit arithmetic, divided in double precision, truncated to an unsigned 64-bit value.
uint64_t bytesPerSecond(int64_t count, uint64_t object_size, double seconds);

// "Loop L: PUT time ..." (or GET) with the speed and the operation rate.
std::string transferLine(int64_t loop, const char* method, double seconds, int64_t count,
                         uint64_t object_size);
// "Loop L: DELETE time ... secs, ... deletes/sec."
std::string deleteLine(int64_t loop, double seconds, int64_t deleted);
// "Loop L: PUT failed requests = N (403: 3, 500: 1, size: 2)": the pairs by ascending status
// code, then the downloads of the wrong size; N is the sum of all.
std::string failureLine(int64_t loop, const char* phase,
                        const std::vector<std::pair<int, int64_t>>& by_status, int64_t wrong_size);
// "Benchmark completed. Slowdowns:  upload: U  download: D  delete: X"
std::string finalLine(int64_t upload_slowdowns, int64_t download_slowdowns,
                      int64_t delete_slowdowns);

#endif  // APP_RESULT_LINES_H_
