/*
 * Checks the HTTP transport over real loopback connections: what a request looks like on arrival,
 * how an answer is turned into a Response, which errors come back, and when connections are
 * reused. Most tests install a rule on the fixture's server, send through get() or sendRequest(),
 * then compare the returned Sent with the server's journal. Tables of cases share one server, so
 * loops clear the journal or the rules wherever a row must be seen alone. The connection tests
 * rely on thread joins and barriers to make connection counts exact.
 */
#include "http/transport.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/transport_settings.h"
#include "http/wire_support.h"
#include "support/fake_s3_server.h"
#include "support/text.h"
#include "support/wire.h"

namespace {

using fake::JournalEntry;
using fake::Reply;

class TransportTest : public WireTest {
 protected:
  // GoogleTest builds a new fixture for each test, so the journal and the connection count start
  // from zero every time.
  fake::FakeS3Server server_;
};

// One handle carries every row in turn, so a GET or DELETE after a PUT shows that no body state
// is left behind.
TEST_F(TransportTest, RequestLineAndHeadersByMethod) {
  server_.addRule(always(okReply("answer")));
  const std::string small = "hello";
  const std::string empty;
  // 2 << 20 is 2097152 bytes, the Content-Length expected in the row that sends it.
  const std::string large(2 << 20, 'x');
  struct Case {
    const char* method;
    const std::string* body;
    const char* content_length;  // nullptr: none sent
  };
  // An empty body and no body are different cases: the PUT with an empty string must still
  // announce a length of 0, while a null body must send no Content-Length at all.
  const Case cases[] = {
      {"PUT", &small, "5"},         {"GET", nullptr, nullptr},  {"PUT", &empty, "0"},
      {"DELETE", nullptr, nullptr}, {"PUT", &large, "2097152"}, {"HEAD", nullptr, nullptr},
      {"POST", &small, "5"},        {"GET", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + (c.content_length ? c.content_length : "-"));
    // Leaves just this row's request in the journal, which the size check of 1 below depends on.
    server_.clearJournal();
    Outgoing outgoing;
    outgoing.method = c.method;
    outgoing.url = server_.url() + "/bucket/Object-1";
    outgoing.body = c.body;
    outgoing.headers = {{"x-amz-date", "20180305T140709Z"}, {"Authorization", "AWS k:s"}};
    if (c.body != nullptr) {
      // As the workers do: the caller's Content-Length is not sent a second time.
      outgoing.headers.push_back({"Content-Length", std::to_string(c.body->size())});
      outgoing.headers.push_back({"Content-MD5", "bWQ1"});
    }
    const Sent sent = sendRequest(outgoing);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.status_code, 200);
    const std::vector<JournalEntry> journal = server_.journal();
    ASSERT_EQ(journal.size(), 1u);
    const JournalEntry& seen = journal[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/bucket/Object-1");
    EXPECT_EQ(seen.version, "HTTP/1.1");
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_EQ(seen.header("User-Agent"), "korvane-bench/2.0");
    EXPECT_EQ(seen.header("X-Amz-Date"), "20180305T140709Z");
    std::vector<std::string> expected = {"Authorization", "Host", "User-Agent", "X-Amz-Date"};
    // The transport asks for gzip by itself except on HEAD, whose answer has no body to compress.
    if (std::string(c.method) != "HEAD") expected.push_back("Accept-Encoding");
    if (c.body != nullptr) {
      EXPECT_EQ(seen.headerCount("Content-Length"), 1);
      EXPECT_EQ(seen.header("Content-Length"), c.content_length);
      EXPECT_EQ(seen.body_size, c.body->size());
      // Comparing digests proves that the content arrived intact, the 2 MiB body included, without
      // printing it when the check fails.
      EXPECT_EQ(seen.body_md5_base64, fake::md5Base64(*c.body));
      expected.push_back("Content-Length");
      expected.push_back("Content-Md5");
    } else {
      EXPECT_EQ(seen.body_size, 0u);
    }
    // The names were appended out of order, Accept-Encoding after X-Amz-Date for example, while
    // the comparison below is by position.
    std::sort(expected.begin(), expected.end());
    // Nothing else: no Expect, Content-Type, Accept, Connection or Transfer-Encoding.
    EXPECT_EQ(headerNames(seen), expected);
    EXPECT_EQ(seen.header("Accept-Encoding"), std::string(c.method) == "HEAD" ? "" : "gzip");
  }
  // Eight requests, one connection: no method or body size, and no switch between them, made the
  // client reconnect.
  EXPECT_EQ(server_.connectionCount(), 1);
}

TEST_F(TransportTest, CallerHeadersPassAsSet) {
  server_.addRule(always(okReply("answer")));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> expected;  // as sent, by name
    const char* accept_encoding;                                // what arrives, "" for none
  };
  // A caller's User-Agent or Accept-Encoding replaces the default. Range suppresses the automatic
  // gzip, since the offsets would otherwise count bytes of the compressed form. Names arrive in
  // canonical case, so x-amz-meta-two and X-AMZ-META-TWO become one name but stay two headers, a
  // before b; an empty value is still sent.
  const Case cases[] = {
      {{{"User-Agent", "other/1"}}, {{"User-Agent", "other/1"}}, "gzip"},
      {{{"Accept-Encoding", "identity"}}, {{"Accept-Encoding", "identity"}}, "identity"},
      {{{"Range", "bytes=0-1"}}, {{"Range", "bytes=0-1"}}, ""},
      {{{"content-type", "text/plain"}, {"accept", "application/xml"}},
       {{"Accept", "application/xml"}, {"Content-Type", "text/plain"}},
       "gzip"},
      {{{"X-Amz-Meta-Empty", ""}, {"x-amz-meta-two", "a"}, {"X-AMZ-META-TWO", "b"}},
       {{"X-Amz-Meta-Empty", ""}, {"X-Amz-Meta-Two", "a"}, {"X-Amz-Meta-Two", "b"}},
       "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front().first);
    server_.clearJournal();
    Outgoing outgoing;
    outgoing.url = server_.url() + "/b/o";
    outgoing.headers = c.headers;
    const Sent sent = sendRequest(outgoing);
    ASSERT_TRUE(sent.ok) << sent.error;
    const JournalEntry seen = server_.journal().at(0);
    // The headers of the names in expected, as they arrived; values of one name in their order.
    std::vector<std::pair<std::string, std::string>> arrived;
    // Drops what the row does not talk about, such as Host, so that arrived can be compared whole
    // with expected.
    for (const auto& header : seen.headers) {
      const auto same_name = [&header](const auto& e) { return e.first == header.first; };
      if (std::any_of(c.expected.begin(), c.expected.end(), same_name)) arrived.push_back(header);
    }
    // Compares names only and has to be stable: an unstable sort could swap the two X-Amz-Meta-Two
    // values and hide or fake a change in their order.
    std::stable_sort(arrived.begin(), arrived.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(arrived, c.expected);
    EXPECT_EQ(seen.header("Accept-Encoding"), c.accept_encoding);
    EXPECT_EQ(seen.headerCount("User-Agent"), 1);
  }
}

TEST_F(TransportTest, InvalidHeadersFailBeforeSending) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  };
  // A CR LF inside a value would end the header line and let the rest pass as a header of its own,
  // here "Injected: yes". A space is not allowed in a field name.
  const Case cases[] = {
      {"X-Amz-Meta-A", "line\r\nInjected: yes", "invalid header field value for \"X-Amz-Meta-A\""},
      {"Bad Name", "v", "invalid header field name \"Bad Name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outgoing outgoing;
    outgoing.url = server_.url() + "/b/o";
    outgoing.headers = {{c.name, c.value}};
    const Sent sent = sendRequest(outgoing);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, c.error);
  }
  // The journal is not cleared between rows, so this covers both of them: neither request reached
  // the server.
  EXPECT_TRUE(server_.journal().empty());
}

TEST_F(TransportTest, RequestTargetIsTheEscapedPath) {
  server_.addRule(always(okReply("")));
  const std::string base = server_.url();
  struct Case {
    std::string url;
    const char* target;
  };
  // Escaping touches only what needs it: a space becomes %20, "!" stays, and %2F is not escaped
  // again into %252F. Dot segments are kept, because they can be part of an object key. A URL
  // without a path gets "/", also in front of a query.
  const Case cases[] = {
      {base + "/my bucket/Object-1", "/my%20bucket/Object-1"},
      {base + "/my!bucket/Object-1", "/my!bucket/Object-1"},
      {base + "/b/a%2Fb", "/b/a%2Fb"},
      {base + "/b/./x/../y", "/b/./x/../y"},
      {base + "/b?versions&max-keys=1000&prefix=a%2F", "/b?versions&max-keys=1000&prefix=a%2F"},
      {base, "/"},
      {base + "?x", "/?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    server_.clearJournal();
    const Sent sent = get(c.url);
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(server_.journal().at(0).target, c.target);
  }
  // The Host line shows the host as the URL wrote it.
  server_.clearJournal();
  // The mixed-case LocalHost is expected to arrive in lower case, with the port kept.
  ASSERT_TRUE(get("http://LocalHost:" + std::to_string(server_.port()) + "/b").ok);
  EXPECT_EQ(server_.journal().at(0).header("Host"), "localhost:" + std::to_string(server_.port()));
}

TEST_F(TransportTest, AnswerFields) {
  struct Case {
    const char* name;
    Reply reply;
    std::string status;
    // -1 stands for a length the answer did not state, as in the chunked row.
    int64_t content_length;
    std::vector<std::string> transfer_encoding;
    bool close;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;  // all of them
  };
  Reply not_found = okReply("<Error/>");
  not_found.status = 404;
  // X-MULTI and x-multi differ only in case, so they must end up as one entry, X-Multi, holding
  // both values in the order sent.
  not_found.headers = {{"x-amz-request-id", "R1"}, {"X-MULTI", "a"}, {"x-multi", "b"}};
  Reply teapot = okReply("");
  teapot.status = 418;
  teapot.reason = "Short And Stout";
  Reply chunked = okReply(std::string(100000, 'c'));
  chunked.chunked = true;
  Reply closing = okReply("bye");
  closing.headers = {{"Connection", "close"}};
  // Framing is reported through fields, not headers: the chunked row expects transfer_encoding set
  // and no headers, and the close row expects the close flag set and no Connection entry.
  // Content-Length appears in both places.
  const Case cases[] = {
      {"404",
       not_found,
       "404 Not Found",
       8,
       {},
       false,
       {{"Content-Length", {"8"}}, {"X-Amz-Request-Id", {"R1"}}, {"X-Multi", {"a", "b"}}}},
      {"reason", teapot, "418 Short And Stout", 0, {}, false, {{"Content-Length", {"0"}}}},
      {"chunked", chunked, "200 OK", -1, {"chunked"}, false, {}},
      {"close", closing, "200 OK", 3, {}, true, {{"Content-Length", {"3"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRules();
    server_.addRule(always(c.reply));
    const Sent sent = get(server_.url() + "/b/o");
    ASSERT_TRUE(sent.ok) << sent.error;
    const Response& r = sent.response;
    EXPECT_EQ(r.status, c.status);
    // std::stoi stops at the first non-digit, so "404 Not Found" yields 404 and the row needs no
    // separate number.
    EXPECT_EQ(r.status_code, std::stoi(c.status));
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.proto_major, 1);
    EXPECT_EQ(r.proto_minor, 1);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.transfer_encoding, c.transfer_encoding);
    EXPECT_EQ(r.close, c.close);
    EXPECT_FALSE(r.uncompressed);
    EXPECT_FALSE(r.tls);
    EXPECT_EQ(r.body, c.reply.body);
    EXPECT_EQ(r.body_bytes, c.reply.body.size());
    std::vector<std::pair<std::string, std::vector<std::string>>> headers(r.headers.begin(),
                                                                          r.headers.end());
    // The fixture's own framing headers aside.
    std::erase_if(headers, [](const auto& h) { return h.first == "Date" || h.first == "Server"; });
    EXPECT_EQ(headers, c.headers);
  }
}

// A caller that asks for "100 Continue" gets it from the fixture; the final answer replaces it.
TEST_F(TransportTest, InterimAnswerGivesWayToTheFinalOne) {
  Reply created = okReply("done");
  // A final status other than 200, plus a header and a body of its own, makes it visible if any
  // part of the interim answer were left in the result.
  created.status = 201;
  created.headers = {{"X-Final", "yes"}};
  server_.addRule(always(created));
  const std::string body = "object";
  Outgoing outgoing;
  outgoing.method = "PUT";
  outgoing.url = server_.url() + "/b/o";
  outgoing.body = &body;
  outgoing.headers = {{"Expect", "100-continue"}};
  const Sent sent = sendRequest(outgoing);
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.response.status, "201 Created");
  EXPECT_EQ(sent.response.headers.get("X-Final"), "yes");
  EXPECT_EQ(sent.response.body, "done");
  EXPECT_EQ(server_.journal().at(0).header("Expect"), "100-continue");
}

TEST_F(TransportTest, GzipAnswersAreDecodedWhenWeAskedForThem) {
  const std::string data = "object data, compressible compressible compressible";
  Reply by_fixture = okReply(data);
  by_fixture.gzip = true;
  // Here the test compresses the data itself and labels it in upper case, so the coding name has
  // to be matched without regard to case.
  Reply upper_case = okReply(fake::gzipStored(data));
  upper_case.headers = {{"Content-Encoding", "GZIP"}};
  for (const Reply& reply : {by_fixture, upper_case}) {
    SCOPED_TRACE(reply.gzip ? "fixture gzip" : "GZIP");
    server_.clearRules();
    server_.addRule(always(reply));
    const Sent sent = get(server_.url() + "/b/o");
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.response.body, data);
    EXPECT_TRUE(sent.response.uncompressed);
    // The length and the coding described the compressed bytes, not the decoded body, so the
    // length turns to -1 and both headers are removed.
    EXPECT_EQ(sent.response.content_length, -1);
    EXPECT_FALSE(sent.response.headers.has("Content-Encoding"));
    EXPECT_FALSE(sent.response.headers.has("Content-Length"));
  }
  // A caller that asks for gzip itself gets the bytes as sent.
  Outgoing own;
  // The rule from the last loop pass is still installed, so this request gets the upper_case
  // reply. The GZIP value expected below depends on that order.
  own.url = server_.url() + "/b/o";
  own.headers = {{"Accept-Encoding", "gzip"}};
  const Sent raw = sendRequest(own);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_EQ(raw.response.body, fake::gzipStored(data));
  EXPECT_FALSE(raw.response.uncompressed);
  EXPECT_EQ(raw.response.headers.get("Content-Encoding"), "GZIP");
  EXPECT_EQ(raw.response.content_length, static_cast<int64_t>(fake::gzipStored(data).size()));
}

// A kept body of an unexpected answer is its first 64 KiB; the rest is counted as left out.
TEST_F(TransportTest, BodyModes) {
  // Well above the 64 KiB limit, so a cut is visible: 300000 - 65536 leaves 234464 bytes counted
  // as omitted.
  const std::string data(300000, 'd');
  const size_t part = 64 * 1024;
  struct Case {
    BodyMode mode;
    int status;
    size_t kept;
  };
  // The status matters only to kCollectUnlessOk, which keeps nothing of a 200 and the first 64 KiB
  // of a 503. kCollect has no such cap and keeps all 300000 bytes.
  const Case cases[] = {
      {BodyMode::kDiscard, 200, 0},           {BodyMode::kDiscard, 404, 0},
      {BodyMode::kCollect, 200, data.size()}, {BodyMode::kCollect, 404, data.size()},
      {BodyMode::kCollectUnlessOk, 200, 0},   {BodyMode::kCollectUnlessOk, 503, part},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.status));
    Reply reply = okReply(data);
    reply.status = c.status;
    server_.clearRules();
    server_.addRule(always(reply));
    Outgoing outgoing;
    outgoing.url = server_.url() + "/b/o";
    outgoing.mode = c.mode;
    const Sent sent = sendRequest(outgoing);
    ASSERT_TRUE(sent.ok) << sent.error;
    // The full size is expected in every mode: bytes that are not kept are still received and
    // counted.
    EXPECT_EQ(sent.response.body_bytes, data.size());
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both bodies on failure; the
    // size is printed instead.
    EXPECT_TRUE(sent.response.body == data.substr(0, c.kept)) << sent.response.body.size();
    const bool partial = c.kept == part;
    // Only a truncated body reports omitted bytes. Where nothing is kept at all, the count is 0
    // and not 300000.
    EXPECT_EQ(sent.response.body_omitted, partial ? data.size() - part : 0);
  }
}

TEST_F(TransportTest, FailuresToGetAnAnswer) {
  Reply close_without_answer;
  close_without_answer.fault = Reply::Fault::kCloseWithoutAnswer;
  Reply malformed;
  malformed.fault = Reply::Fault::kMalformed;
  for (const Reply& reply : {close_without_answer, malformed}) {
    SCOPED_TRACE(static_cast<int>(reply.fault));
    // A fresh server each time: a request that fails on a kept connection before any answer
    // byte is sent once more on a new one.
    fake::FakeS3Server server;
    server.addRule(always(reply));
    const Sent sent = get(server.url() + "/b/o");
    EXPECT_FALSE(sent.ok);
    // The wording may differ between the two faults, but the message has to name the host and port
    // that failed.
    EXPECT_NE(sent.error.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos)
        << sent.error;
  }
  // Nothing listens on this port, so the connect itself is refused, and the exact message can be
  // checked.
  const std::string port = std::to_string(closedPort());
  const Sent refused = get("http://127.0.0.1:" + port + "/b/o");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "connection to 127.0.0.1:" + port +
                               " refused (is the store running, is the port right?)");

  // The transport survives every failure: the next request goes through.
  server_.addRule(always(okReply("fine")));
  EXPECT_TRUE(get(server_.url() + "/b/o").ok);
}

TEST_F(TransportTest, OnlyHttpAndHttpsUrlsAreSent) {
  struct Case {
    const char* url;
    const char* error;
  };
  // In the second row the text before the colon is an address, not a scheme, so the scheme is
  // reported as empty, as in the row without a colon. The last row passes the scheme check and
  // fails on its empty host.
  const Case cases[] = {
      {"ftp://127.0.0.1/b/o", "unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:9000/b/o", "unsupported protocol scheme \"\""},
      {"localhost/b/o", "unsupported protocol scheme \"\""},
      {"http:///b/o", "no Host in request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Sent sent = get(c.url);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.error, c.error);
  }
}

// Every request of one thread goes over one connection, and a thread that ends hands its handle,
// connection included, to the next thread.
TEST_F(TransportTest, ConnectionsAreKeptAndHandedOn) {
  server_.addRule(always(okReply("x")));
  const std::string body = "object";
  std::thread first([&] {
    for (int i = 0; i < 30; ++i) {
      Outgoing outgoing;
      // Cycles through PUT, GET and DELETE, ten of each, so that reuse is tested across requests
      // with and without a body.
      outgoing.method = i % 3 == 0 ? "PUT" : (i % 3 == 1 ? "GET" : "DELETE");
      outgoing.url = server_.url() + "/b/Object-" + std::to_string(i);
      if (outgoing.method == "PUT") outgoing.body = &body;
      EXPECT_TRUE(sendRequest(outgoing).ok);
    }
  });
  // The join must come before the second thread starts: the handle is handed on when its thread
  // ends, and a thread started earlier could open a connection of its own.
  first.join();
  EXPECT_EQ(server_.connectionCount(), 1);
  std::thread second([&] { EXPECT_TRUE(get(server_.url() + "/b/o").ok); });
  second.join();
  EXPECT_EQ(server_.connectionCount(), 1);
  // The totals above count connections; this ties each of the 31 requests to the first one.
  for (const JournalEntry& entry : server_.journal()) EXPECT_EQ(entry.connection_id, 1);
}

TEST_F(TransportTest, IdleConnectionsExpire) {
  server_.addRule(always(okReply("x")));
  setIdleConnectionLifetimeForTesting(1000);
  ASSERT_TRUE(get(server_.url() + "/b/o").ok);
  ASSERT_TRUE(get(server_.url() + "/b/o").ok);
  EXPECT_EQ(server_.connectionCount(), 1);
  // 1500 ms outlasts the lifetime of 1000 set above, while the two requests before it follow each
  // other closely enough to share a connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(get(server_.url() + "/b/o").ok);
  EXPECT_EQ(server_.connectionCount(), 2);
}

// Beyond the pooled limit a connection closes after its answer instead of being kept.
TEST_F(TransportTest, ThreadsBeyondThePooledLimitDoNotKeepConnections) {
  server_.addRule(always(okReply("x")));
  constexpr int kThreads = 4;
  constexpr int kRequests = 3;
  constexpr int kPooled = 2;
  ASSERT_TRUE(get(server_.url() + "/warm-up").ok);  // the main thread keeps this one from now
  const int holders_before = pooledConnections(server_.url());
  // The count of 9 connections checked further down takes this single warm-up connection as its
  // starting point.
  ASSERT_EQ(holders_before, 1);
  // The main thread's connection uses up one place, so the limit of 1 + 2 = 3 leaves room for
  // exactly two of the four threads.
  setPooledConnectionLimitForTesting(holders_before + kPooled);
  std::barrier all_started(kThreads);
  std::barrier all_done(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      EXPECT_TRUE(get(server_.url() + "/b/o").ok);
      // Every thread has made its first request, and so has either got a place or missed it,
      // before any goes on to its second.
      all_started.arrive_and_wait();
      for (int i = 1; i < kRequests; ++i) EXPECT_TRUE(get(server_.url() + "/b/o").ok);
      // Holds early finishers back: a thread that ended would free its pooled connection for
      // another, and the count would depend on scheduling.
      all_done.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 1 for the warm-up, 2 for the threads that keep theirs, and (4 - 2) * 3 = 6 for the others,
  // which open a new one per request: 9 in all.
  EXPECT_EQ(server_.connectionCount(), 1 + kPooled + (kThreads - kPooled) * kRequests);
  // The threads' kept connections wait in the pool for the next threads.
  EXPECT_EQ(pooledConnections(server_.url()), holders_before + kPooled);
}

TEST_F(TransportTest, ConcurrentThreadsEachKeepTheirConnection) {
  server_.addRule(always(okReply(std::string(5000, 'z'))));
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // No thread ends before all have sent everything: a thread that ended would hand its
  // connection on to one that has not started yet, however the scheduler runs them.
  std::barrier done(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the other
    // captures outlive the joins below.
    threads.emplace_back([&, t] {
      // Releases the eight threads together, so that their requests overlap.
      start.arrive_and_wait();
      for (int i = 0; i < 25; ++i) {
        const Sent sent = get(server_.url() + "/b/Object-" + std::to_string(t));
        EXPECT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(sent.response.body_bytes, 5000u);
      }
      done.arrive_and_wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 connections for 8 * 25 = 200 requests: more would mean that a thread reconnected, fewer that
  // two threads shared one.
  EXPECT_EQ(server_.connectionCount(), kThreads);
  EXPECT_EQ(server_.journal().size(), kThreads * 25u);
}

}  // namespace
