// The URL parser: the first line as a URL, the second (when there is one) as a reference to
// resolve against it, as a redirect's Location is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"

namespace {

// What the transport makes of a parsed URL, and the promises it relies on.
void exercise(const Url& url) {
  for (const char c : url.host) fuzzCheck(c < 'A' || c > 'Z', "host is lower-cased");
  fuzzCheck(url.port.size() <= 5, "port has at most five digits");
  const uint16_t port = url.effectivePort();
  fuzzCheck(url.port.empty() || port == std::stoul(url.port), "port number as written");
  const std::string target = url.requestTarget();
  fuzzCheck(!target.empty(), "request target is never empty");
  std::string host_port;
  url.appendHostPort(&host_port);
  fuzzCheck(host_port == url.hostPort(), "hostPort appends what it returns");
  // The transport sends scheme://hostPort() plus the request target: it must name the same place.
  if (!url.scheme.empty() && !url.host.empty()) {
    std::string error;
    const std::optional<Url> again = Url::parse(url.scheme + "://" + host_port + target, &error);
    fuzzCheck(again.has_value(), "the rebuilt URL parses");
    fuzzCheck(again->host == url.host, "the rebuilt URL names the same host");
    fuzzCheck(again->port == url.port, "the rebuilt URL names the same port");
    fuzzCheck(again->path == url.path || (url.path.empty() && again->path == "/"),
              "the rebuilt URL names the same path");
  }
}

bool hasDotSegment(const std::string& raw_path) {
  const std::string path = "/" + raw_path + "/";
  return path.find("/./") != std::string::npos || path.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = fuzzLines(data, size);
  std::string decoded;
  fuzzCheck(percentDecode(percentEncodeStrict(lines[0]), &decoded) && decoded == lines[0],
            "strict encoding decodes back");
  std::string error;
  Url base;
  if (!Url::parseInto(lines[0], &base, &error)) {
    fuzzCheck(!error.empty(), "a refused URL has a reason");
    return 0;
  }
  exercise(base);
  if (lines.size() < 2) return 0;
  Url next;
  error.clear();
  if (resolveReference(base, lines[1], &next, &error)) {
    exercise(next);
    // Resolution removes the dot segments of every reference that names a place on a server
    // (the "scheme:rest" form is taken as it is; an empty path keeps the base's as it was).
    const std::string_view reference = lines[1];
    if (!next.scheme.empty() && !reference.substr(0, reference.find_first_of("?#")).empty()) {
      fuzzCheck(!hasDotSegment(next.raw_path), "a resolved path has no dot segments");
    }
  } else {
    fuzzCheck(!error.empty(), "a refused reference has a reason");
  }
  return 0;
}
