#include "bucket/s3_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/client.h"

namespace {

Response answer(std::string status_line, std::string body,
                const std::vector<std::pair<const char*, const char*>>& headers = {}) {
  Response response;
  response.status = std::move(status_line);
  response.status_code = std::stoi(response.status);
  response.proto = "HTTP/1.1";
  response.body = std::move(body);
  for (const auto& [name, value] : headers) response.headers.add(name, value);
  return response;
}

TEST(S3ErrorsTest, AnsweredErrors) {
  const std::string not_found =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
      "<Message>The specified bucket does not exist</Message><BucketName>b</BucketName></Error>";
  struct Case {
    const char* name;
    Response response;
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"error document, both ids",
       answer("404 Not Found", not_found, {{"X-Amz-Request-Id", "R1"}, {"X-Amz-Id-2", "H1"}}),
       "NoSuchBucket: The specified bucket does not exist\n"
       "\tstatus code: 404, request id: R1, host id: H1",
       "NoSuchBucket"},
      {"X-Amzn-Requestid wins over X-Amz-Request-Id",
       answer("403 Forbidden",
              "<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
              "</Error>",
              {{"x-amzn-requestid", "AMZN"}, {"X-Amz-Request-Id", "R2"}}),
       "AccessDenied: Access Denied\n\tstatus code: 403, request id: AMZN, host id: ",
       "AccessDenied"},
      {"an empty X-Amzn-Requestid falls back",
       answer("503 Slow Down", "<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>",
              {{"X-Amzn-Requestid", ""}, {"X-Amz-Request-Id", "R3"}}),
       "SlowDown: Reduce\n\tstatus code: 503, request id: R3, host id: ", "SlowDown"},
      {"empty body: the reason phrase as sent", answer("404 Not Found", ""),
       "NotFound: Not Found\n\tstatus code: 404, request id: , host id: ", "NotFound"},
      {"empty body: a reason phrase of the server's own", answer("503 Back Later", ""),
       "BackLater: Back Later\n\tstatus code: 503, request id: , host id: ", "BackLater"},
      {"empty body, no reason phrase sent: the standard one", answer("503", ""),
       "ServiceUnavailable: Service Unavailable\n\tstatus code: 503, request id: , host id: ",
       "ServiceUnavailable"},
      {"a document without a code", answer("502 Bad Gateway", "<html><body>upstream</body></html>"),
       "BadGateway: Bad Gateway\n\tstatus code: 502, request id: , host id: ", "BadGateway"},
      {"a body that does not decode", answer("500 Internal Server Error", "<Error><Code>Internal"),
       "SerializationError: failed to decode S3 XML error response\n"
       "\tstatus code: 500, request id: , host id: \n"
       "caused by: Start-end tags mismatch",
       "SerializationError"},
      {"301 is a region error whatever the body says",
       answer("301 Moved Permanently",
              "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
              {{"X-Amz-Request-Id", "R4"}, {"X-Amz-Id-2", "H4"}}),
       "BucketRegionError: incorrect region, the bucket is not in 'us-east-1' region\n"
       "\tstatus code: 301, request id: R4, host id: H4",
       "BucketRegionError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const S3Failure failure = responseFailure(c.response);
    EXPECT_EQ(failure.text, c.text);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.status, c.response.status_code);
    EXPECT_FALSE(failure.send_failed);
  }
}

TEST(S3ErrorsTest, RetryAfterIsReadFromTheAnswer) {
  EXPECT_EQ(responseFailure(answer("503 Slow Down", "", {{"Retry-After", "2"}})).retry_after, 2);
  EXPECT_EQ(responseFailure(answer("500 Oops", "", {{"Retry-After", "2"}})).retry_after,
            std::nullopt);
}

TEST(S3ErrorsTest, FailuresWithoutAnAnswer) {
  const S3Failure sent = sendFailure("Failed to connect to 127.0.0.1 port 9: Connection refused");
  EXPECT_EQ(sent.text,
            "RequestError: send request failed\n"
            "caused by: Failed to connect to 127.0.0.1 port 9: Connection refused");
  EXPECT_EQ(sent.code, "RequestError");
  EXPECT_TRUE(sent.send_failed);
  EXPECT_EQ(sent.status, 0);

  EXPECT_EQ(invalidEndpointText("invalid port \":x\" after host"),
            "InvalidEndpointURL: invalid endpoint uri\ncaused by: invalid port \":x\" after host");

  const S3Failure decoded = decodeFailure(answer("200 OK", "<x/>", {{"X-Amz-Request-Id", "R5"}}),
                                          "unexpected root element <x>");
  EXPECT_EQ(decoded.text,
            "SerializationError: failed to decode S3 XML response\n"
            "\tstatus code: 200, request id: R5, host id: \n"
            "caused by: unexpected root element <x>");
}

}  // namespace
