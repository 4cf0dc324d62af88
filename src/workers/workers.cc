#include "workers/workers.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "cli/run_parameters.h"
#include "http/client.h"
#include "report/fatal.h"
#include "signing/signature_v2.h"
#include "workers/console.h"
#include "workers/random.h"
#include "workers/state.h"
#include "workers/worker_loop.h"

namespace {

// The URL of every object up to its number: "URL/BUCKET/Object-".
void objectUrlPrefix(std::string* out) {
  out->assign(run_parameters.url_host);
  *out += '/';
  *out += run_parameters.bucket;
  *out += "/Object-";
}

// n in decimal, as printf's %lld writes it, in digits.
std::string_view decimal(int64_t n, char (&digits)[20]) {
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, n);
  return {digits, static_cast<size_t>(end.ptr - digits)};
}

void buildUpload(int64_t n, const std::string& content_length, Request* request) {
  buildRequest("PUT", n, request);
  request->body = object_data.get();
  request->body_size = object_data_size;
  request->has_body = true;
  request->headers.setCanonical("Content-Length", content_length);
  request->headers.setCanonical("Content-Md5", object_data_md5);
  setSignature(*request);
}

// A failure to get an answer ends the run, naming the object and whether this was a repeat after
// 503 ("FATAL: Error retry of uploading object ...").
[[noreturn]] void sendFailed(const char* verb, bool repeat, const std::string& url,
                             const std::string& error) {
  endStatusLine();
  fatalf("FATAL: Error %s%s object %s: %s", repeat ? "retry of " : "", verb, url.c_str(),
         error.c_str());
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
  objectUrlPrefix(out);
  char digits[20];
  out->append(decimal(n, digits));
}

namespace {

// The text of every object's URL up to its number, and its parse, per thread: made again when
// the run's URL or bucket changes (tests run several).
struct ObjectUrlPrefix {
  std::string url_host;
  std::string bucket;
  std::string text;
  Url url;
  bool usable = false;
};

const ObjectUrlPrefix& currentPrefix() {
  thread_local ObjectUrlPrefix prefix;
  thread_local bool made = false;
  if (!made || prefix.url_host != run_parameters.url_host ||
      prefix.bucket != run_parameters.bucket) {
    prefix.url_host = run_parameters.url_host;
    prefix.bucket = run_parameters.bucket;
    objectUrlPrefix(&prefix.text);
    std::string ignored;
    prefix.usable = Url::parseInto(prefix.text, &prefix.url, &ignored);
    made = true;
  }
  return prefix;
}

// Whether url holds the prefix's URL with a plain tail on its path, as the last object's request
// left it. A request's URL is always the parse of its text, so a text that starts with the
// prefix's and a path longer by exactly the rest of the text (no escape, query or other part in
// it) is that URL.
bool extendsPrefix(const Url& url, const ObjectUrlPrefix& prefix) {
  if (url.has_query || url.text.size() <= prefix.text.size()) return false;
  const size_t tail = url.text.size() - prefix.text.size();
  return url.raw_path.size() == prefix.url.raw_path.size() + tail &&
         url.path.size() == prefix.url.path.size() + tail &&
         url.text.compare(0, prefix.text.size(), prefix.text) == 0;
}

}  // namespace

// The URLs of a run's objects differ only in their number: the common part is parsed once per
// thread, and each request appends its digits to it. A worker's own request keeps its URL from
// one object to the next and changes only the number: at thousands of workers, copying every part
// of the URL anew per request was much of the memory traffic.
void buildRequest(const char* method, int64_t n, Request* request) {
  char digits[20];
  const std::string_view number = decimal(n, digits);
  const ObjectUrlPrefix& prefix = currentPrefix();
  if (prefix.usable) {
    Url& url = request->url;
    if (request->method == method && extendsPrefix(url, prefix)) {
      url.text.resize(prefix.text.size());
      url.raw_path.resize(prefix.url.raw_path.size());
      url.path.resize(prefix.url.path.size());
      request->resetKeepingUrl(method);
    } else {
      request->reset(method, prefix.url);
    }
    if (url.appendToPath(number)) return;
  }
  std::string text;
  objectUrl(n, &text);
  std::string error;
  if (!request->reset(method, text, &error)) {
    endStatusLine();
    fatalf("FATAL: Unable to build a %s request for object %s: %s", method, text.c_str(),
           error.c_str());
  }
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

// The three loops, each a coroutine on its phase's event loop. A worker waits only for its own
// exchange; the others on its loop go on meanwhile.

WorkerTask runUpload(WorkerLoop& loop, int64_t ordinal) {
  try {
    WorkerSend send(loop);
    Request request;
    Response response;
    const std::string content_length = std::to_string(object_data_size);
    while (timeLeft()) {
      const int64_t n = upload_count.fetch_add(1) + 1;
      buildUpload(n, content_length, &request);
      if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
        sendFailed("uploading", false, request.url.text, send.error());
      }
      // A 503 is repeated at once and signed anew, with no pause and no cap; each repeat counts
      // one slowdown. The object keeps the number it already claimed.
      while (response.status_code == 503) {
        upload_slowdown_count.fetch_add(1);
        buildUpload(n, content_length, &request);
        if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
          sendFailed("uploading", true, request.url.text, send.error());
        }
      }
      if (response.status_code != 200) {
        reportUnexpected("Upload", response, request);
        upload_failures.countStatus(response.status_code);
      }
    }
  } catch (...) {
    workerFailed("Upload", ordinal);
  }
  stopWorker(PhaseClock::now(), &upload_finish);
}

WorkerTask runDownload(WorkerLoop& loop, int64_t ordinal) {
  try {
    WorkerSend send(loop);
    Request request;
    Response response;
    // Only objects of this loop's upload phase exist; a loop that uploaded nothing reads nothing.
    const int64_t uploaded = upload_count.load();
    while (uploaded > 0 && timeLeft()) {
      download_count.fetch_add(1);
      const int64_t d = download_count.load();
      const int64_t n =
          static_cast<int64_t>(randomBelow(static_cast<uint64_t>(std::min(d, uploaded)))) + 1;
      buildRequest("GET", n, &request);
      setSignature(request);
      if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
        sendFailed("downloading", false, request.url.text, send.error());
      }
      // Repeats after 503 go out as the very same signed request, at once, each counted.
      while (response.status_code == 503) {
        download_slowdown_count.fetch_add(1);
        if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
          sendFailed("downloading", true, request.url.text, send.error());
        }
      }
      // A whole object is a 200 with exactly the object's bytes; anything else is a failed
      // request.
      if (response.status_code != 200) {
        reportUnexpected("Download", response, request);
        download_failures.countStatus(response.status_code);
      } else if (response.body_bytes != object_data_size) {
        reportWrongSize(request.url.text, response.body_bytes);
        download_failures.countWrongSize();
      }
    }
  } catch (...) {
    workerFailed("Download", ordinal);
  }
  stopWorker(PhaseClock::now(), &download_finish);
}

WorkerTask runDelete(WorkerLoop& loop, int64_t ordinal) {
  try {
    WorkerSend send(loop);
    Request request;
    Response response;
    for (;;) {
      const int64_t t = delete_count.fetch_add(1) + 1;
      if (t > upload_count.load()) break;
      buildRequest("DELETE", t, &request);
      setSignature(request);
      if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
        sendFailed("deleting", false, request.url.text, send.error());
      }
      // Repeats after 503 go out as the very same signed request, at once, each counted.
      while (response.status_code == 503) {
        delete_slowdown_count.fetch_add(1);
        if (!co_await send.exchange(request, BodyMode::kCollectUnlessOk, &response)) {
          sendFailed("deleting", true, request.url.text, send.error());
        }
      }
      // An object that is already gone (404) is as deleted as one removed now (2xx).
      const int status = response.status_code;
      if ((status < 200 || status > 299) && status != 404) {
        reportUnexpected("Delete", response, request);
        delete_failures.countStatus(status);
      }
    }
  } catch (...) {
    workerFailed("Delete", ordinal);
  }
  stopWorker(PhaseClock::now(), &delete_finish);
}
