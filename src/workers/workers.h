#ifndef WORKERS_WORKERS_H_
#define WORKERS_WORKERS_H_

#include <chrono>
#include <cstdint>
#include <string>

struct Request;
struct Response;
class WorkerLoop;
class WorkerTask;

// The phase workers, each a coroutine carried by one of its phase's event loops (workers/phase.h
// starts them); the ordinal (1..threads) only names a worker in its failure line. At its end a
// worker stores its phase's finish time under finish_time_lock and then decrements
// running_threads. A failure to get an answer ends the process with a fatal line.

// A request whose final answer is no success is reported on standard output and counted in its
// phase's FailureCounts; the worker goes on with its next object.

// PUTs new objects, numbered from upload_count, until the clock reaches endtime. Success: 200.
WorkerTask runUpload(WorkerLoop& loop, int64_t ordinal);
// GETs objects picked at random among those uploaded in this loop until the clock reaches endtime.
// Success: 200 with exactly the object's size in (decoded) bytes.
WorkerTask runDownload(WorkerLoop& loop, int64_t ordinal);
// DELETEs objects 1..upload_count, one ticket from delete_count at a time; no time limit.
// Success: any 2xx, or 404 (already gone).
WorkerTask runDelete(WorkerLoop& loop, int64_t ordinal);

// A worker's last act: stores now into *finish under finish_time_lock, keeping the later of the
// two instants, then decrements running_threads. The clock is read by the caller.
void stopWorker(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point* finish);

// "<url_host>/<bucket>/Object-<n>", joined without escaping, into *out (reusing its storage).
void objectUrl(int64_t n, std::string* out);
// Object n's request, built in place: method and URL (whose text, request->url.text, names the
// object in messages), headers and body cleared. Ends the run when the URL text cannot be made
// into a request.
void buildRequest(const char* method, int64_t n, Request* request);

// The dump printed after "resp: " for an unexpected answer: every field labelled with its name,
// the body, the request and the TLS state as references only (never the request's headers, which
// hold the signature).
std::string formatResponseDump(const Response& response, const void* request_ref);

#endif  // WORKERS_WORKERS_H_
