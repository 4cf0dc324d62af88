#include "http/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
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

// "length=12 close chunked gunzipped | Name: v1, v2; Other: v", the fields that a case checks.
std::string summary(const Response& r) {
  std::string out = "length=" + std::to_string(r.content_length);
  if (r.close) out += " close";
  for (const std::string& coding : r.transfer_encoding) out += " " + coding;
  if (r.uncompressed) out += " gunzipped";
  out += " |";
  for (const auto& [name, values] : r.headers) {
    out += (out.back() == '|' ? " " : "; ") + name + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? " " : ", ") + values[i];
  }
  return out;
}

std::vector<std::string> lines(std::string_view head) {
  std::vector<std::string> out;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    out.emplace_back(head.substr(0, end));
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  }
  out.emplace_back();  // the blank line that ends the head
  return out;
}

// The framing fields, and which headers stay, as the workers' report of an answer prints them.
TEST(AnswerReaderTest, FramingFieldsAndTheHeadersThatStay) {
  enum Sent { kGet, kHead, kOwnEncoding };  // kOwnEncoding: the caller set Accept-Encoding
  struct Case {
    Sent sent;
    const char* head;  // the lines of the head but its blank last one
    const char* expected;
  };
  const Case cases[] = {
      {kGet, "HTTP/1.1 200 OK\nContent-Length: 12", "length=12 | Content-Length: 12"},
      {kGet, "HTTP/1.1 200 OK", "length=-1 |"},
      {kGet, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nContent-Length: 5\nTrailer: X-T",
       "length=-1 chunked |"},
      {kGet, "HTTP/1.0 200 OK\nTransfer-Encoding: chunked", "length=-1 close |"},
      {kGet, "HTTP/1.1 204 No Content\nContent-Length: 7", "length=0 | Content-Length: 7"},
      {kGet, "HTTP/1.1 304 Not Modified", "length=0 |"},
      {kHead, "HTTP/1.1 200 OK\nContent-Length: 1048576",
       "length=1048576 | Content-Length: 1048576"},
      {kGet, "HTTP/1.1 200 OK\nConnection: keep-alive, Close\nContent-Length: 0",
       "length=0 close | Content-Length: 0"},
      {kGet, "HTTP/1.0 200 OK\nContent-Length: 0", "length=0 close | Content-Length: 0"},
      {kGet, "HTTP/1.0 200 OK\nConnection: Keep-Alive\nContent-Length: 0",
       "length=0 | Connection: Keep-Alive; Content-Length: 0"},
      {kGet, "HTTP/1.1 200 OK\nContent-Encoding: GZip\nContent-Length: 30\nETag: \"e\"",
       "length=-1 gunzipped | Etag: \"e\""},
      {kOwnEncoding, "HTTP/1.1 200 OK\nContent-Encoding: gzip\nContent-Length: 30",
       "length=30 | Content-Encoding: gzip; Content-Length: 30"},
      {kGet,
       "HTTP/1.1 200 OK\nx-amz-request-id:  R1 \nx-multi: a\nX-MULTI: b\nX-Folded: one\n\t two\n"
       "Content-Length: 0",
       "length=0 | Content-Length: 0; X-Amz-Request-Id: R1; X-Folded: one two; X-Multi: a, b"},
      // An interim answer and a proxy's CONNECT answer give way to the next status line.
      {kGet, "HTTP/1.1 100 Continue\nX-Interim: 1\n\nHTTP/1.1 201 Created", "length=-1 |"},
      {kGet,
       "HTTP/1.1 200 Connection established\nProxy-Agent: p\n\nHTTP/1.1 404 Not Found\n"
       "Content-Length: 3",
       "length=3 | Content-Length: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(summary(read(lines(c.head), c.sent == kHead, c.sent == kGet)), c.expected);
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
    const Response r = read(lines(c.line));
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
  for (const std::string& line : lines("HTTP/1.1 200 OK\nTransfer-Encoding: chunked")) {
    reader.line(line);
  }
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
