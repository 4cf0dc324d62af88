/*
 * Runs the S3 calls of bucket preparation as signed, retried HTTP requests. The operations build
 * their query or body and hand it to perform, which derives the URL from endpoint and bucket, then
 * signs, sends and waits in a loop until an attempt succeeds or the retry policy gives up.
 * Failures arrive as S3Failure values, whose code and status steer that loop and whose text
 * becomes *error. The operations are const and keep request and response in locals, so one client
 * can serve the parallel batch threads of emptyBucket.
 */
#include "bucket/s3_client.h"

#include <ctime>
#include <thread>
#include <utility>

#include "bucket/retry.h"
#include "bucket/s3_errors.h"
#include "cli/run_parameters.h"
#include "http/ascii.h"
#include "http/url.h"
#include "signing/digest.h"
#include "signing/signature_v2.h"

namespace {

// Whether the text starts with "scheme://", the scheme being a letter followed by letters,
// digits, "+", "-" or ".".
bool hasScheme(std::string_view text) {
  if (text.empty() || !isAsciiAlpha(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (isAsciiAlnum(c) || c == '+' || c == '-' || c == '.') continue;
    // The first character outside the scheme alphabet decides. "localhost:9000" stops at the
    // colon, finds ":90" and counts as having no scheme.
    return text.substr(i, 3) == "://";
  }
  return false;
}

bool isDefaultPort(const Url& url) {
  const uint16_t port = url.effectivePort();
  return (url.scheme == "http" && port == 80) || (url.scheme == "https" && port == 443);
}

// The bucket as one path segment: a name made only of dots would otherwise read as a dot segment
// and move the request to another path.
std::string bucketSegment(std::string_view bucket) {
  std::string segment = percentEncodeStrict(bucket);
  if (segment == "." || segment == "..") {
    std::string escaped;
    for (size_t i = 0; i < segment.size(); ++i) escaped += "%2E";
    return escaped;
  }
  return segment;
}

// Starts with "&", so *query must already hold something; ListObjectVersions begins with
// "versions".
void appendQueryParam(std::string_view name, std::string_view value, std::string* query) {
  *query += '&';
  *query += name;
  *query += '=';
  *query += percentEncodeStrict(value);
}

}  // namespace

// Walks the segments with a stack: ".." pops the one before it and is dropped at the root.
// "/a//b/../c/" gives "/a/c/", "/a/b/.." gives "/a/", and an empty path gives "/".
std::string normalizeUrlPath(std::string_view path) {
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // A path that ends in a dot segment names a directory, as one that ends in "/" does.
    if (end == path.size()) trailing_slash = segment == "." || segment == "..";
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/') trailing_slash = true;
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

bool bucketUrl(std::string_view endpoint, std::string_view bucket, std::string* url,
               std::string* error) {
  std::string text(endpoint);
  if (!hasScheme(text)) text.insert(0, "https://");
  std::string reason;
  const std::optional<Url> parsed = Url::parse(text, &reason);
  if (!parsed) {
    *error = reason.empty() ? "parse \"" + text + "\": invalid URL" : reason;
    return false;
  }
  if (parsed->host.empty()) {
    *error = "parse \"" + text + "\": missing host";
    return false;
  }
  // Built without the default port, because the HTTP layer writes Host from the URL.
  std::string out = parsed->scheme + "://";
  // A host with a colon is an IPv6 address, whose brackets must go back in so that its colons are
  // not read as the start of a port.
  if (parsed->host.find(':') != std::string::npos) {
    out += '[' + parsed->host + ']';
  } else {
    out += parsed->host;
  }
  if (!parsed->port.empty() && !isDefaultPort(*parsed)) {
    out += ':';
    out += parsed->port;
  }
  std::string prefix = normalizeUrlPath(parsed->raw_path);
  // The slash before the bucket is added below, so a trailing one is removed here; a bare "/"
  // becomes empty.
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  out += prefix;
  out += '/';
  out += bucketSegment(bucket);
  *url = std::move(out);
  return true;
}

S3Client::S3Client(HttpTransport& transport, std::string_view endpoint, Credentials credentials)
    : http_(transport),
      credentials_(std::move(credentials)),
      endpoint_(endpoint),
      sleep_([](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }) {}

// Builds the URL and the request once and reuses them for every attempt. A failure before the loop
// sends nothing and leaves *last_failure untouched.
bool S3Client::perform(std::string_view method, std::string_view bucket, std::string_view query,
                       const std::string* body, Response* response, std::string* error,
                       S3Failure* last_failure) const {
  std::string url;
  std::string reason;
  if (!bucketUrl(endpoint_, bucket, &url, &reason)) {
    *error = invalidEndpointText(reason);
    return false;
  }
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  Request request;
  if (!request.reset(method, url, &reason)) {
    *error = invalidEndpointText(reason);
    return false;
  }
  request.headers.set("User-Agent", kS3UserAgent);
  if (body != nullptr) {
    // Points into the caller's string without a copy, so *body must stay alive and unchanged until
    // perform returns.
    request.body = body->data();
    request.body_size = body->size();
    request.has_body = true;
    if (!body->empty()) {
      request.headers.set("Content-MD5", base64Encode(md5(body->data(), body->size())));
    }
  }

  for (int attempt = 0;; ++attempt) {
    // A fresh date and signature on every attempt: a store rejects a signature that has aged.
    signV4(request, credentials_, amzDate(std::time(nullptr)));
    // Drops what a failed attempt left, so that its answer cannot mix with the next one.
    response->clear();
    std::string transport_error;
    S3Failure failure;
    if (!http_.send(request, BodyMode::kCollect, response, &transport_error)) {
      failure = sendFailure(transport_error);
    } else if (response->status_code < 300) {
      return true;
    } else {
      // Redirects count as failures too: every status from 300 up comes here.
      failure = responseFailure(*response);
    }
    // attempt counts from 0, so attempts 0 to 3 can be sent, with at most three waits between
    // them.
    if (attempt >= kMaxRetries || !isRetryable(failure.send_failed, failure.status, failure.code)) {
      *error = failure.text;
      if (last_failure != nullptr) *last_failure = std::move(failure);
      return false;
    }
    const bool throttled = isThrottled(failure.send_failed, failure.status, failure.code);
    sleep_(drawRetryDelay(attempt, throttled, failure.retry_after));
  }
}

bool S3Client::CreateBucket(const CreateBucketInput& input, std::string* error,
                            S3Failure* failure) const {
  // An empty body, so that the PUT carries "Content-Length: 0" as stores expect.
  const std::string no_body;
  Response response;
  return perform("PUT", input.bucket, "", &no_body, &response, error, failure);
}

bool S3Client::ListObjectVersions(const ListObjectVersionsInput& input, ListVersionsPage* page,
                                  std::string* error) const {
  std::string query = "versions";
  // A marker that is set but empty is still sent, as "key-marker=".
  if (input.key_marker) appendQueryParam("key-marker", *input.key_marker, &query);
  if (input.max_keys) appendQueryParam("max-keys", std::to_string(*input.max_keys), &query);
  if (input.version_id_marker) {
    appendQueryParam("version-id-marker", *input.version_id_marker, &query);
  }
  Response response;
  if (!perform("GET", input.bucket, query, nullptr, &response, error)) return false;
  std::string decoder_error;
  // perform has already returned success, so a reply that does not decode fails the call at once,
  // without a retry.
  if (!parseListVersionsResult(response.body, page, &decoder_error)) {
    *error = decodeFailure(response, decoder_error).text;
    return false;
  }
  return true;
}

bool S3Client::DeleteObjects(const DeleteObjectsInput& input, std::string* error,
                             std::vector<DeleteError>* not_deleted) const {
  const std::string body = buildDeleteDocument(input.objects, input.quiet);
  Response response;
  if (!perform("POST", input.bucket, "delete", &body, &response, error)) return false;
  // The store accepted the request, so an unreadable reply does not fail the call; clearing drops
  // entries parsed before the error.
  if (not_deleted != nullptr && !parseDeleteResult(response.body, not_deleted, nullptr)) {
    not_deleted->clear();
  }
  return true;
}

S3Client getS3Client() {
  return S3Client(HTTPTransport, run_parameters.url_host,
                  Credentials{run_parameters.access_key, run_parameters.secret_key});
}
