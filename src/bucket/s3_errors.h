#ifndef BUCKET_S3_ERRORS_H_
#define BUCKET_S3_ERRORS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct Response;

// One failed attempt of an S3 operation: what the retry policy needs and what the operator reads.
// Every text begins with the error code, which bucket emptying relies on ("NoSuchBucket").
struct S3Failure {
  std::string text;  // "CODE: message\n\tstatus code: ..." and possibly "\ncaused by: ..."
  std::string code;  // the error code alone
  bool send_failed = false;
  int status = 0;                      // 0 when nothing was answered
  std::optional<int64_t> retry_after;  // whole seconds of "Retry-After" on 429 and 503
};

// An answer with status 300 or above: Code and Message from the body's error document, or the
// reason phrase when the body holds no code; 301 always reads as a BucketRegionError.
S3Failure responseFailure(const Response& response);
// The request could not be sent or its answer not read: "RequestError: send request failed" and
// a "caused by: " line with the HTTP layer's text.
S3Failure sendFailure(std::string_view transport_error);
// A successful answer whose body is not the expected document.
S3Failure decodeFailure(const Response& response, std::string_view decoder_error);
// "InvalidEndpointURL: invalid endpoint uri" with the reason on a "caused by: " line.
std::string invalidEndpointText(std::string_view reason);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty for unknown ones.
std::string_view standardReasonPhrase(int status);

#endif  // BUCKET_S3_ERRORS_H_
