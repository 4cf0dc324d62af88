#include "workers/workers.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "report/fatal.h"
#include "results/recording.h"
#include "signing/signature_v2.h"
#include "workers/console.h"
#include "workers/phase.h"
#include "workers/random.h"
#include "workers/state.h"

namespace {

// Builds the request in place so that a worker's strings keep their storage from one object to
// the next; ends the run when the URL text cannot be made into a request.
void buildRequest(const char* method, int64_t n, std::string* url, Request* request) {
  objectUrl(n, url);
  std::string error;
  if (!request->reset(method, *url, &error)) {
    endStatusLine();
    fatalf("FATAL: Unable to build a %s request for object %s: %s", method, url->c_str(),
           error.c_str());
  }
}

void buildUpload(int64_t n, const std::string& content_length, std::string* url, Request* request) {
  buildRequest("PUT", n, url, request);
  request->body = object_data.get();
  request->body_size = object_data_size;
  request->has_body = true;
  request->headers.set("Content-Length", content_length);
  request->headers.set("Content-MD5", object_data_md5);
  setSignature(*request);
}

int64_t nanoseconds(PhaseClock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Sends the request; a failure to get an answer ends the run, naming the object and whether this
// was a repeat after 503 ("FATAL: Error retry of uploading object ..."). When the run records, the
// answer goes into this thread's recording: send() returns once the answer's body has been read
// to its end, so the two clock readings around it bound the request's whole latency.
void sendOrEnd(const Request& request, BodyMode mode, const char* verb, bool repeat,
               const std::string& url, Response* response) {
  std::string error;
  PhaseRecording* const recording = worker_recording;
  const PhaseClock::time_point sent =
      recording != nullptr ? PhaseClock::now() : PhaseClock::time_point();
  if (!httpClient.send(request, mode, response, &error)) {
    endStatusLine();
    fatalf("FATAL: Error %s%s object %s: %s", repeat ? "retry of " : "", verb, url.c_str(),
           error.c_str());
  }
  if (recording != nullptr) {
    const PhaseClock::time_point done = PhaseClock::now();
    recording->record(nanoseconds(done - sent), nanoseconds(done - phase_start),
                      response->status_code);
  }
}

// GET and DELETE repeats after 503 go out as the very same signed request, at once, each counted.
void resendWhileSlowedDown(const Request& request, BodyMode mode, const char* verb,
                           const std::string& url, std::atomic<int64_t>* slowdowns,
                           Response* response) {
  while (response->status_code == 503) {
    slowdowns->fetch_add(1);
    sendOrEnd(request, mode, verb, true, url, response);
  }
}

// "Upload status ...", "Download status ...", "Delete status ...": two lines, written together
// under the console hold, so that no other line lands between or inside them.
void reportUnexpected(const char* what, const Response& response, const Request& request) {
  std::string line = what;
  line += " status ";
  line += response.status;
  line += ": resp: ";
  line += formatResponseDump(response, &request);
  line += '\n';
  std::string body_line = "Body: ";
  body_line += response.body;
  body_line += '\n';
  ConsoleHold hold;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fwrite(body_line.data(), 1, body_line.size(), stdout);
  std::fflush(stdout);
}

// "Download size mismatch: OBJECT-URL: got N of M bytes", for a 200 whose body is not the object.
void reportWrongSize(const std::string& url, uint64_t got) {
  char tail[96];
  std::snprintf(tail, sizeof tail, ": got %" PRIu64 " of %" PRIu64 " bytes\n", got,
                object_data_size);
  std::string line = "Download size mismatch: ";
  line += url;
  line += tail;
  consoleWriteOut(line);
}

void appendHeaderMap(const HeaderSet& headers, std::string* out) {
  *out += "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) *out += ' ';
    first = false;
    *out += name;
    *out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) *out += ' ';
      *out += values[i];
    }
    *out += ']';
  }
  *out += ']';
}

std::string pointerText(const void* p) {
  if (p == nullptr) return "<nil>";
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

// The finish time is published before the decrement: the driver reads it once running_threads
// reaches zero. Keeping the later instant makes the phase end at the last worker's stop even when
// two workers store out of order.
void stopWorker(PhaseClock::time_point now, PhaseClock::time_point* finish) {
  {
    std::lock_guard<std::mutex> lock(finish_time_lock);
    *finish = std::max(*finish, now);
  }
  running_threads.fetch_sub(1);
}

void objectUrl(int64_t n, std::string* out) {
  out->assign(run_parameters.url_host);
  *out += '/';
  *out += run_parameters.bucket;
  *out += "/Object-";
  char digits[24];
  const int len = std::snprintf(digits, sizeof digits, "%" PRId64, n);
  out->append(digits, static_cast<size_t>(len));
}

std::string formatResponseDump(const Response& response, const void* request_ref) {
  std::string out = "{Status:" + response.status;
  out += " StatusCode:" + std::to_string(response.status_code);
  out += " Proto:" + response.proto;
  out += " ProtoMajor:" + std::to_string(response.proto_major);
  out += " ProtoMinor:" + std::to_string(response.proto_minor);
  out += " Header:";
  appendHeaderMap(response.headers, &out);
  out += " Body:" + pointerText(&response.body);
  out += " ContentLength:" + std::to_string(response.content_length);
  out += " TransferEncoding:[";
  for (size_t i = 0; i < response.transfer_encoding.size(); ++i) {
    if (i > 0) out += ' ';
    out += response.transfer_encoding[i];
  }
  out += "] Close:";
  out += response.close ? "true" : "false";
  out += " Uncompressed:";
  out += response.uncompressed ? "true" : "false";
  out += " Trailer:";
  appendHeaderMap(response.trailer, &out);
  out += " Request:" + pointerText(request_ref);
  out += " TLS:" + (response.tls ? pointerText(&response.tls) : std::string("<nil>"));
  out += '}';
  return out;
}

namespace {

void uploadLoop() {
  Request request;
  Response response;
  std::string url;
  const std::string content_length = std::to_string(object_data_size);
  while (timeLeft()) {
    const int64_t n = upload_count.fetch_add(1) + 1;
    buildUpload(n, content_length, &url, &request);
    sendOrEnd(request, BodyMode::kCollectUnlessOk, "uploading", false, url, &response);
    // A 503 is repeated at once and signed anew, with no pause and no cap; each repeat counts one
    // slowdown. The object keeps the number it already claimed.
    while (response.status_code == 503) {
      upload_slowdown_count.fetch_add(1);
      buildUpload(n, content_length, &url, &request);
      sendOrEnd(request, BodyMode::kCollectUnlessOk, "uploading", true, url, &response);
    }
    if (response.status_code != 200) {
      reportUnexpected("Upload", response, request);
      upload_failures.countStatus(response.status_code);
    }
  }
  stopWorker(PhaseClock::now(), &upload_finish);
}

void downloadLoop() {
  Request request;
  Response response;
  std::string url;
  // Only objects of this loop's upload phase exist; a loop that uploaded nothing reads nothing.
  const int64_t uploaded = upload_count.load();
  while (uploaded > 0 && timeLeft()) {
    download_count.fetch_add(1);
    const int64_t d = download_count.load();
    const int64_t n =
        static_cast<int64_t>(randomBelow(static_cast<uint64_t>(std::min(d, uploaded)))) + 1;
    buildRequest("GET", n, &url, &request);
    setSignature(request);
    sendOrEnd(request, BodyMode::kCollectUnlessOk, "downloading", false, url, &response);
    resendWhileSlowedDown(request, BodyMode::kCollectUnlessOk, "downloading", url,
                          &download_slowdown_count, &response);
    // A whole object is a 200 with exactly the object's bytes; anything else is a failed request.
    if (response.status_code != 200) {
      reportUnexpected("Download", response, request);
      download_failures.countStatus(response.status_code);
    } else if (response.body_bytes != object_data_size) {
      reportWrongSize(url, response.body_bytes);
      download_failures.countWrongSize();
    }
  }
  stopWorker(PhaseClock::now(), &download_finish);
}

void deleteLoop() {
  Request request;
  Response response;
  std::string url;
  for (;;) {
    const int64_t t = delete_count.fetch_add(1) + 1;
    if (t > upload_count.load()) break;
    buildRequest("DELETE", t, &url, &request);
    setSignature(request);
    sendOrEnd(request, BodyMode::kCollectUnlessOk, "deleting", false, url, &response);
    resendWhileSlowedDown(request, BodyMode::kCollectUnlessOk, "deleting", url,
                          &delete_slowdown_count, &response);
    // An object that is already gone (404) is as deleted as one removed now (2xx).
    const int status = response.status_code;
    if ((status < 200 || status > 299) && status != 404) {
      reportUnexpected("Delete", response, request);
      delete_failures.countStatus(status);
    }
  }
  stopWorker(PhaseClock::now(), &delete_finish);
}

// Nothing may leave a thread function: an exception there would abort the process without a word.
// Running out of memory does not come here: the new handler of main ends the run first.
void guarded(void (*loop)(), const char* kind, int64_t ordinal) {
  try {
    loop();
  } catch (const std::exception& e) {
    endStatusLine();
    fatalf("FATAL: %s worker %lld failed: %s", kind, static_cast<long long>(ordinal), e.what());
  }
}

}  // namespace

void runUpload(int64_t ordinal) { guarded(uploadLoop, "Upload", ordinal); }
void runDownload(int64_t ordinal) { guarded(downloadLoop, "Download", ordinal); }
void runDelete(int64_t ordinal) { guarded(deleteLoop, "Delete", ordinal); }
