#include "http/answer_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Status = AnswerReader::Status;
using Failure = AnswerReader::Failure;

// The head written with "\n" for line ends, with the blank line that ends it.
std::string wire(std::string_view head) {
  std::string out;
  for (char c : head) {
    if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out + "\r\n\r\n";
}

struct Read {
  Status status = Status::kNeedMore;
  Failure failure = Failure::kNone;
  Response response;
};

// Feeds the answer in pieces of `piece` bytes (1 meets every split of head and body), then the
// peer's close when the answer is not complete by then; with head_only it stops after the head.
Read read(const std::string& answer, BodyMode mode = BodyMode::kCollect, size_t piece = 1,
          bool head_request = false, bool asked_gzip = true, bool head_only = false) {
  Read out;
  AnswerReader reader;
  reader.start(&out.response, mode, head_request, asked_gzip, false);
  for (size_t at = 0; at < answer.size() && out.status == Status::kNeedMore; at += piece) {
    out.status = reader.feed(answer.data() + at, std::min(piece, answer.size() - at));
    if (head_only && reader.headDone()) return out;
  }
  if (out.status == Status::kNeedMore) out.status = reader.finish();
  out.failure = reader.failure();
  return out;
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

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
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
      {kGet, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nTrailer: X-T", "length=-1 chunked |"},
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
      {kGet, "HTTP/1.1 200 OK\nContent-Length: 5, 5", "length=5 | Content-Length: 5, 5"},
      {kGet, "HTTP/1.1 200 OK\nContent-Length: 9223372036854775807",
       "length=9223372036854775807 | Content-Length: 9223372036854775807"},
      {kGet, "HTTP/1.1 200 OK\nContent-Encoding: GZip\nContent-Length: 30\nETag: \"e\"",
       "length=-1 gunzipped | Etag: \"e\""},
      {kOwnEncoding, "HTTP/1.1 200 OK\nContent-Encoding: gzip\nContent-Length: 30",
       "length=30 | Content-Encoding: gzip; Content-Length: 30"},
      {kGet,
       "HTTP/1.1 200 OK\nx-amz-request-id:  R1 \nx-multi: a\nX-MULTI: b\nX-Folded: one\n\t two\n"
       "Content-Length: 0",
       "length=0 | Content-Length: 0; X-Amz-Request-Id: R1; X-Folded: one two; X-Multi: a, b"},
      // An interim answer gives way to the next status line.
      {kGet, "HTTP/1.1 100 Continue\nX-Interim: 1\n\nHTTP/1.1 201 Created\nContent-Length: 0",
       "length=0 | Content-Length: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const Read r = read(wire(c.head), BodyMode::kCollect, 1, c.sent == kHead, c.sent == kGet, true);
    EXPECT_NE(r.status, Status::kFailed);
    EXPECT_EQ(summary(r.response), c.expected);
  }
}

// A worker looks at the headers of unexpected answers only: of a 200 to kCollectUnlessOk the
// reader keeps just the framing, of any other status everything.
TEST(AnswerReaderTest, OkAnswersToCollectUnlessOkKeepOnlyTheirFraming) {
  const struct {
    const char* head;
    const char* expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\nServer: nginx\nETag: \"e\"\nContent-Length: 0\nx-amz-id-2: i",
       "length=0 | Content-Length: 0"},
      {"HTTP/1.0 200 OK\nDate: d\nConnection: keep-alive\nContent-Length: 0",
       "length=0 | Connection: keep-alive; Content-Length: 0"},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\nTrailer: X-T\nServer: s",
       "length=-1 chunked |"},
      {"HTTP/1.1 403 Forbidden\nServer: nginx\nContent-Length: 0",
       "length=0 | Content-Length: 0; Server: nginx"},
      {"HTTP/1.1 100 Continue\nX-Interim: 1\n\nHTTP/1.1 200 OK\nServer: s\nContent-Length: 0",
       "length=0 | Content-Length: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    const Read r = read(wire(c.head), BodyMode::kCollectUnlessOk, 1, false, true, true);
    EXPECT_NE(r.status, Status::kFailed);
    EXPECT_EQ(summary(r.response), c.expected);
  }
  const Read chunked =
      read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: t\r\n\r\n",
           BodyMode::kCollectUnlessOk);
  EXPECT_EQ(chunked.status, Status::kDone);
  EXPECT_EQ(chunked.response.body_bytes, 2u);
  EXPECT_TRUE(chunked.response.trailer.empty());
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
      {"HTTP/1.1 200 ", "200", 200, "HTTP/1.1", 1, 1},
      {"HTTP/1.1 418 I'm a teapot", "418 I'm a teapot", 418, "HTTP/1.1", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Read r = read(wire(std::string(c.line) + "\nContent-Length: 0"));
    ASSERT_EQ(r.status, Status::kDone);
    EXPECT_EQ(r.response.status, c.status);
    EXPECT_EQ(r.response.status_code, c.code);
    EXPECT_EQ(r.response.proto, c.proto);
    EXPECT_EQ(r.response.proto_major, c.major);
    EXPECT_EQ(r.response.proto_minor, c.minor);
  }
}

// Framing that HTTP/1.1 forbids, and answers cut short, never pass as an answer.
TEST(AnswerReaderTest, BadFramingAndShortAnswersFail) {
  struct Case {
    const char* answer;
    Failure failure;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
       Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Failure::kMalformed},
      {"SSH-2.0-OpenSSH_9.2\r\n", Failure::kMalformed},
      // Found by fuzzing: a status of three digits below 100.
      {"HTTP/1.1 044 Not Found\r\nContent-Length: 0\r\n\r\n", Failure::kMalformed},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", Failure::kEndedEarly},
      {"HTTP/1.1 200 OK\r\nContent-Le", Failure::kEndedEarly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      const Read r = read(c.answer, BodyMode::kCollect, piece);
      EXPECT_EQ(r.status, Status::kFailed);
      EXPECT_EQ(r.failure, c.failure);
    }
  }
}

// Chunks with extensions and a trailer; nothing of an earlier answer held in the same Response
// survives.
TEST(AnswerReaderTest, ChunkedBodyAndTrailer) {
  Response response;
  response.body = "left over";
  response.trailer.set("X-Old", "1");
  AnswerReader reader;
  reader.start(&response, BodyMode::kCollect, false, true, true);
  const std::string answer =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n"
      "0\r\nX-Checksum: 42\r\n\r\n";
  size_t at = 0;
  Status status = Status::kNeedMore;
  // Uneven pieces, so chunk sizes and data are split in every way.
  for (size_t piece = 1; at < answer.size(); at += piece, piece = piece % 5 + 1) {
    status = reader.feed(answer.data() + at, std::min(piece, answer.size() - at));
  }
  EXPECT_EQ(status, Status::kDone);
  EXPECT_TRUE(reader.reusable());
  EXPECT_EQ(response.body, "abcde");
  EXPECT_EQ(response.body_bytes, 5u);
  EXPECT_TRUE(response.tls);
  EXPECT_EQ(all(response.trailer), (Headers{{"X-Checksum", {"42"}}}));
  EXPECT_FALSE(response.headers.has("X-Checksum"));
}

// What is kept of a body is bounded whatever its size on the wire or once decoded: a 200 that
// streams is only counted, an unexpected answer keeps its first 64 KiB, and a collected body
// over 64 MiB fails. The gzip rows inflate 8 KiB or so into 80 MiB.
TEST(AnswerReaderTest, KeptBodiesAreBounded) {
  const std::string big(80u << 20, 'z');
  const std::string bomb = gzip(big);
  ASSERT_LT(bomb.size(), 1u << 20);
  const auto answer = [](int status, const std::string& body, bool gzipped) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           (gzipped ? "\r\nContent-Encoding: gzip" : "") + "\r\n\r\n" + body;
  };
  const std::string small(100 * 1024, 's');
  struct Case {
    const char* name;
    std::string answer;
    BodyMode mode;
    Status status;
    uint64_t kept;
    uint64_t omitted;
    uint64_t counted;
  };
  const Case cases[] = {
      {"403 kept in part", answer(403, small, false), BodyMode::kCollectUnlessOk, Status::kDone,
       64 * 1024, 36 * 1024, small.size()},
      {"403 bomb kept in part", answer(403, bomb, true), BodyMode::kCollectUnlessOk, Status::kDone,
       64 * 1024, big.size() - 64 * 1024, big.size()},
      {"200 bomb counted", answer(200, bomb, true), BodyMode::kCollectUnlessOk, Status::kDone, 0, 0,
       big.size()},
      {"collected bomb", answer(200, bomb, true), BodyMode::kCollect, Status::kFailed, 0, 0, 0},
      {"collected 80 MiB", answer(200, big, false), BodyMode::kCollect, Status::kFailed, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.answer, c.mode, 256 * 1024);
    ASSERT_EQ(r.status, c.status);
    if (c.status == Status::kFailed) {
      EXPECT_EQ(r.failure, Failure::kBodyTooLarge);
      continue;
    }
    EXPECT_EQ(r.response.body.size(), c.kept);
    EXPECT_EQ(r.response.body_omitted, c.omitted);
    EXPECT_EQ(r.response.body_bytes, c.counted);
  }
}

// The head may be as large as 10 MiB, in one line or in many; a larger one fails.
TEST(AnswerReaderTest, HeadsUpTo10MiB) {
  const auto head = [](size_t lines, size_t line_size) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < lines; ++i) {
      out += "X-" + std::to_string(i) + ": " + std::string(line_size, 'v') + "\r\n";
    }
    return out + "Content-Length: 0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string answer;
    Status status;
  };
  const Case cases[] = {
      {"one 1 MiB line", head(1, 1u << 20), Status::kDone},
      {"10,000 lines", head(10000, 20), Status::kDone},
      {"9.5 MiB in 100 lines", head(100, 95 * 1024 + 512), Status::kDone},
      {"over 10 MiB", head(11, 1u << 20), Status::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.answer, BodyMode::kCollect, 64 * 1024);
    EXPECT_EQ(r.status, c.status);
    if (c.status == Status::kFailed) {
      EXPECT_EQ(r.failure, Failure::kHeadTooLarge);
    }
  }
}

// Only an answer that ended by its own framing, asked for no close and had nothing after it
// leaves the connection fit for the next request.
TEST(AnswerReaderTest, WhenTheConnectionMayBeReused) {
  struct Case {
    const char* answer;
    bool reusable;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\n\r\nbody to the close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Response response;
    AnswerReader reader;
    reader.start(&response, BodyMode::kCollect, false, true, false);
    Status status = reader.feed(c.answer, std::string_view(c.answer).size());
    if (status == Status::kNeedMore) status = reader.finish();
    ASSERT_EQ(status, Status::kDone);
    EXPECT_EQ(reader.reusable(), c.reusable);
  }
}

// Common heads that come whole are read on the plain path, everything else by the general
// parser; either way the answer reads the same.
TEST(AnswerReaderTest, PlainHeadsReadAsTheGeneralParserReadsThem) {
  const std::string gzipped = gzip("decoded body");
  struct Case {
    std::string answer;
    bool plain;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Mon, 21 Dec 2026 17:00:00 GMT\r\n"
       "Content-Type: application/octet-stream\r\nContent-Length: 8\r\nConnection: keep-alive"
       "\r\nETag: \"6763a4e0-8\"\r\nAccept-Ranges: bytes\r\n\r\n01234567",
       true},
      {"HTTP/1.1 204 No Content\r\nserver: s\r\nconnection: Close\r\n\r\n", true},
      {"HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1", true},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\nX-Empty:\r\nX-Tab: a\tb \t\r\n\r\n",
       true},
      {"HTTP/1.1 503 Slow Down\r\nContent-Length: 6\r\nTrailer: X\r\n\r\n<slow>", true},
      {"HTTP/1.1 200 \r\nContent-Length: 0\r\nX-Obs-Text: \xe9t\xe9\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},  // then the close
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1", true},
      // For the general parser.
      {"HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000002\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Bare: lf\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Bad : v\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.1 200 OK\r\n\r\nto the close", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false},  // the head is not whole
  };
  const BodyMode modes[] = {BodyMode::kCollect, BodyMode::kCollectUnlessOk, BodyMode::kDiscard};
  for (const Case& c : cases) {
    for (const BodyMode mode : modes) {
      SCOPED_TRACE(testing::Message() << c.answer << " mode " << static_cast<int>(mode));
      struct Reading {
        Status status;
        Failure failure;
        bool reusable;
        bool plainly;
        Response response;
      };
      const auto readOnce = [&c, mode](bool plain_path) {
        AnswerReader::setPlainPathForTesting(plain_path);
        Reading out{};
        AnswerReader reader;
        reader.start(&out.response, mode, false, true, false);
        out.status = reader.feed(c.answer.data(), c.answer.size());
        if (out.status == Status::kNeedMore) out.status = reader.finish();
        out.failure = reader.failure();
        out.reusable = reader.reusable();
        out.plainly = reader.readPlainly();
        AnswerReader::setPlainPathForTesting(true);
        return out;
      };
      const Reading a = readOnce(true);
      const Reading b = readOnce(false);
      EXPECT_EQ(a.plainly, c.plain);
      EXPECT_FALSE(b.plainly);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.failure, b.failure);
      EXPECT_EQ(a.reusable, b.reusable);
      EXPECT_EQ(a.response.status, b.response.status);
      EXPECT_EQ(summary(a.response), summary(b.response));
      EXPECT_EQ(all(a.response.trailer), all(b.response.trailer));
      EXPECT_EQ(a.response.body, b.response.body);
      EXPECT_EQ(a.response.body_bytes, b.response.body_bytes);
      EXPECT_EQ(a.response.body_omitted, b.response.body_omitted);
    }
  }
}

}  // namespace
