#include "http/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::vector<std::string>>>;

Response read(const std::vector<std::string>& lines, bool head_request = false,
              bool asked_gzip = true) {
  Response response;
  AnswerReader reader;
  reader.start(&response, BodyMode::kCollect, head_request, asked_gzip, false);
  for (const std::string& line : lines) reader.line(line);
  EXPECT_TRUE(reader.headDone());
  return response;
}

Headers all(const HeaderSet& headers) { return Headers(headers.begin(), headers.end()); }

// The framing fields, and which headers stay, as the workers' report of an answer prints them.
TEST(AnswerReaderTest, FramingFieldsAndTheHeadersThatStay) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool head_request;
    bool asked_gzip;
    int64_t content_length;
    bool close;
    bool chunked;
    bool uncompressed;
    Headers headers;
  };
  const Case cases[] = {
      {"length",
       {"HTTP/1.1 200 OK", "Content-Length: 12", ""},
       false,
       true,
       12,
       false,
       false,
       false,
       {{"Content-Length", {"12"}}}},
      {"no length", {"HTTP/1.1 200 OK", ""}, false, true, -1, false, false, false, {}},
      {"chunked drops Content-Length",
       {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 5", "Trailer: X-T", ""},
       false,
       true,
       -1,
       false,
       true,
       false,
       {}},
      {"chunked is HTTP/1.1 only",
       {"HTTP/1.0 200 OK", "Transfer-Encoding: chunked", ""},
       false,
       true,
       -1,
       true,
       false,
       false,
       {}},
      {"204",
       {"HTTP/1.1 204 No Content", "Content-Length: 7", ""},
       false,
       true,
       0,
       false,
       false,
       false,
       {{"Content-Length", {"7"}}}},
      {"304", {"HTTP/1.1 304 Not Modified", ""}, false, true, 0, false, false, false, {}},
      {"HEAD",
       {"HTTP/1.1 200 OK", "Content-Length: 1048576", ""},
       true,
       false,
       1048576,
       false,
       false,
       false,
       {{"Content-Length", {"1048576"}}}},
      {"close",
       {"HTTP/1.1 200 OK", "Connection: keep-alive, Close", "Content-Length: 0", ""},
       false,
       true,
       0,
       true,
       false,
       false,
       {{"Content-Length", {"0"}}}},
      {"HTTP/1.0",
       {"HTTP/1.0 200 OK", "Content-Length: 0", ""},
       false,
       true,
       0,
       true,
       false,
       false,
       {{"Content-Length", {"0"}}}},
      {"HTTP/1.0 keep-alive",
       {"HTTP/1.0 200 OK", "Connection: Keep-Alive", "Content-Length: 0", ""},
       false,
       true,
       0,
       false,
       false,
       false,
       {{"Connection", {"Keep-Alive"}}, {"Content-Length", {"0"}}}},
      {"gzip we asked for",
       {"HTTP/1.1 200 OK", "Content-Encoding: GZip", "Content-Length: 30", "ETag: \"e\"", ""},
       false,
       true,
       -1,
       false,
       false,
       true,
       {{"Etag", {"\"e\""}}}},
      {"gzip the caller asked for",
       {"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Length: 30", ""},
       false,
       false,
       30,
       false,
       false,
       false,
       {{"Content-Encoding", {"gzip"}}, {"Content-Length", {"30"}}}},
      {"canonical names, values trimmed, repeats kept, folded lines joined",
       {"HTTP/1.1 200 OK", "x-amz-request-id:  R1 ", "x-multi: a", "X-MULTI: b", "X-Folded: one",
        "\t two", "Content-Length: 0", ""},
       false,
       true,
       0,
       false,
       false,
       false,
       {{"Content-Length", {"0"}},
        {"X-Amz-Request-Id", {"R1"}},
        {"X-Folded", {"one two"}},
        {"X-Multi", {"a", "b"}}}},
      // An interim answer and a proxy's CONNECT answer give way to the next status line.
      {"interim",
       {"HTTP/1.1 100 Continue", "X-Interim: 1", "", "HTTP/1.1 201 Created", ""},
       false,
       true,
       -1,
       false,
       false,
       false,
       {}},
      {"tunnel",
       {"HTTP/1.1 200 Connection established", "Proxy-Agent: p", "", "HTTP/1.1 404 Not Found",
        "Content-Length: 3", ""},
       false,
       true,
       3,
       false,
       false,
       false,
       {{"Content-Length", {"3"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = read(c.lines, c.head_request, c.asked_gzip);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.close, c.close);
    EXPECT_EQ(r.transfer_encoding,
              c.chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{});
    EXPECT_EQ(r.uncompressed, c.uncompressed);
    EXPECT_EQ(all(r.headers), c.headers);
  }
}

TEST(AnswerReaderTest, StatusLine) {
  struct Case {
    const char* line;
    const char* status;
    int code;
    const char* proto;
    int major;
    int minor;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", "404 Not Found", 404, "HTTP/1.1", 1, 1},
      {"HTTP/1.0 503 Slow Down", "503 Slow Down", 503, "HTTP/1.0", 1, 0},
      {"HTTP/1.1  200", "200", 200, "HTTP/1.1", 1, 1},
      {"HTTP/1.1 418 I'm a teapot", "418 I'm a teapot", 418, "HTTP/1.1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Response r = read({c.line, ""});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_code, c.code);
    EXPECT_EQ(r.proto, c.proto);
    EXPECT_EQ(r.proto_major, c.major);
    EXPECT_EQ(r.proto_minor, c.minor);
  }
}

// Lines after the final head are the trailer of a chunked body; nothing of an earlier answer
// held in the same Response survives.
TEST(AnswerReaderTest, BodyAndTrailer) {
  Response response;
  response.body = "left over";
  response.trailer.set("X-Old", "1");
  AnswerReader reader;
  reader.start(&response, BodyMode::kCollect, false, true, true);
  for (const char* line : {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", ""}) reader.line(line);
  reader.body("abc", 3);
  reader.body("de", 2);
  reader.line("X-Checksum: 42");
  reader.line("");
  EXPECT_EQ(response.body, "abcde");
  EXPECT_EQ(response.body_bytes, 5u);
  EXPECT_TRUE(response.tls);
  EXPECT_EQ(all(response.trailer), (Headers{{"X-Checksum", {"42"}}}));
  EXPECT_FALSE(response.headers.has("X-Checksum"));
}

}  // namespace
