/*
 * Turns the ways a request can fail into one S3Failure: error text for people, plus the code,
 * status and Retry-After seconds that the retry policy reads. S3Client::perform calls sendFailure
 * when the send failed and responseFailure for an answer of 300 or above; ListObjectVersions calls
 * decodeFailure when a successful answer has an unreadable body. The two that have a response
 * build on answered, so their texts share one layout.
 */
#include "bucket/s3_errors.h"

#include <string>
#include <utility>

#include "bucket/retry.h"
#include "bucket/s3_xml.h"
#include "bucket/signature_v4.h"
#include "http/ascii.h"
#include "http/client.h"

namespace {

// These phrases also feed error codes, so a change here can change retries. A 408 answer with no
// code and no reason of its own becomes "RequestTimeout", which isRetryable accepts by code
// although it does not accept 408 by status.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// "\n\tstatus code: %d, request id: %s, host id: %s"
std::string statusLine(const Response& response) {
  std::string_view request_id = response.headers.get("X-Amzn-Requestid");
  // Two header names can carry the request id; the second is read only when the first is empty.
  if (request_id.empty()) request_id = response.headers.get("X-Amz-Request-Id");
  std::string line = "\n\tstatus code: ";
  line += std::to_string(response.status_code);
  line += ", request id: ";
  line += request_id;
  line += ", host id: ";
  line += response.headers.get("X-Amz-Id-2");
  return line;
}

// The reason phrase as the server sent it on the status line, else the standard one.
std::string reasonPhrase(const Response& response) {
  std::string_view status = response.status;
  // "503 Slow Down" yields "Slow Down"; a status text without a space has no phrase and takes the
  // standard one.
  const size_t space = status.find(' ');
  std::string_view reason =
      trimAsciiBlanks(space == std::string_view::npos ? "" : status.substr(space + 1));
  if (reason.empty()) reason = standardReasonPhrase(response.status_code);
  return std::string(reason);
}

S3Failure answered(const Response& response, std::string code, std::string_view message) {
  S3Failure failure;
  // The text must begin with the code: emptyBucket recognises a missing bucket by "NoSuchBucket"
  // at the start of the error.
  failure.text = code;
  failure.text += ": ";
  failure.text += message;
  failure.text += statusLine(response);
  failure.code = std::move(code);
  failure.status = response.status_code;
  failure.retry_after =
      retryAfterSeconds(response.status_code, response.headers.get("Retry-After"));
  return failure;
}

}  // namespace

S3Failure responseFailure(const Response& response) {
  // Decided before the body is read, so the store's own code and message do not appear. Neither
  // this status nor this code is retryable, so the operation ends here.
  if (response.status_code == 301) {
    return answered(
        response, "BucketRegionError",
        std::string("incorrect region, the bucket is not in '") + kSigningRegion + "' region");
  }
  S3ErrorDocument document;
  std::string decoder_error;
  if (!parseErrorDocument(response.body, &document, &decoder_error)) {
    // The status and Retry-After survive an unreadable body, so a 503 is still retried and still
    // counts as throttled.
    S3Failure failure =
        answered(response, "SerializationError", "failed to decode S3 XML error response");
    failure.text += "\ncaused by: ";
    failure.text += decoder_error;
    return failure;
  }
  if (document.code.empty()) {
    const std::string reason = reasonPhrase(response);
    std::string code;
    for (char c : reason) {
      // Removing the spaces makes a code of the phrase: "Not Found" gives the text "NotFound: Not
      // Found".
      if (c != ' ') code += c;
    }
    return answered(response, std::move(code), reason);
  }
  return answered(response, document.code, document.message);
}

S3Failure sendFailure(std::string_view transport_error) {
  S3Failure failure;
  failure.code = "RequestError";
  failure.text = "RequestError: send request failed\ncaused by: ";
  failure.text += transport_error;
  // This flag alone makes isRetryable return true; "RequestError" is in neither code list.
  failure.send_failed = true;
  return failure;
}

S3Failure decodeFailure(const Response& response, std::string_view decoder_error) {
  S3Failure failure = answered(response, "SerializationError", "failed to decode S3 XML response");
  failure.text += "\ncaused by: ";
  failure.text += decoder_error;
  failure.retry_after.reset();
  return failure;
}

// Gives text and no S3Failure: perform finds a bad endpoint before its retry loop, where no retry
// decision is needed.
std::string invalidEndpointText(std::string_view reason) {
  std::string text = "InvalidEndpointURL: invalid endpoint uri\ncaused by: ";
  text += reason;
  return text;
}

// An unlisted status, such as 599, gives an empty view.
std::string_view standardReasonPhrase(int status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return phrase;
  }
  return {};
}
