#include "http/request_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client.h"

namespace {

Request requestFor(const std::string& url) {
  Request request;
  std::string error;
  EXPECT_TRUE(request.reset("PUT", url, &error)) << error;
  return request;
}

TEST(RequestWriterTest, HeadIsWrittenInItsOrder) {
  Request request = requestFor("http://127.0.0.1:9000/b/Object-7");
  request.headers.set("X-Amz-Date", "20261221T184000Z");
  request.headers.set("Content-Length", "999");  // from the body, never from the headers
  request.headers.set("Host", "elsewhere");      // from the URL
  request.headers.set("X-Amz-Meta-Empty", "");
  request.headers.add("X-Amz-Meta-Two", "a");
  request.headers.add("X-Amz-Meta-Two", "b");
  request.headers.set("Authorization", "AWS A:sig");
  request.has_body = true;
  request.body_size = 4096;
  HeadForm form;
  form.ask_gzip = true;
  std::string head = "stale";
  std::string error;
  ASSERT_TRUE(writeRequestHead(request, form, &head, &error)) << error;
  EXPECT_EQ(head, "PUT /b/Object-7 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\nUser-Agent: " +
                      std::string(kDefaultUserAgent) +
                      "\r\nAuthorization: AWS A:sig\r\nX-Amz-Date: 20261221T184000Z\r\n"
                      "X-Amz-Meta-Empty:\r\nX-Amz-Meta-Two: a\r\nX-Amz-Meta-Two: b\r\n"
                      "Content-Length: 4096\r\nAccept-Encoding: gzip\r\n\r\n");

  // Through an http proxy: the whole URL as target, and the proxy's credentials.
  request.headers.set("User-Agent", "mine");
  form.absolute = true;
  form.ask_gzip = false;
  form.proxy_credentials = "dTpw";
  ASSERT_TRUE(writeRequestHead(request, form, &head, &error)) << error;
  EXPECT_EQ(head,
            "PUT http://127.0.0.1:9000/b/Object-7 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"
            "Authorization: AWS A:sig\r\nUser-Agent: mine\r\nX-Amz-Date: 20261221T184000Z\r\n"
            "X-Amz-Meta-Empty:\r\nX-Amz-Meta-Two: a\r\nX-Amz-Meta-Two: b\r\n"
            "Content-Length: 4096\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

// The head of a request with one x-amz-meta header of the given value; false with *error when
// the value is refused.
bool writeWithValue(const std::string& value, std::string* error) {
  Request request = requestFor("http://127.0.0.1:9000/b/o");
  request.headers.set("X-Amz-Meta-A", value);
  std::string head;
  return writeRequestHead(request, HeadForm{}, &head, error);
}

// Values are checked several bytes at a time: every byte that would end the line or confuse the
// peer is refused wherever it stands, and tab, space and bytes above 0x7f pass anywhere.
TEST(RequestWriterTest, ValueBytesAreCheckedAtEveryPosition) {
  const std::string base(21, 'v');
  const char refused[] = {'\0', '\n', '\r', '\x01', '\x08', '\x1f', '\x7f'};
  const char passed[] = {'\t', ' ', '~', '\x80', '\xa0', '\xff'};
  for (size_t at = 0; at < base.size(); ++at) {
    for (const char c : refused) {
      SCOPED_TRACE(testing::Message() << "refused byte " << int{c} << " at " << at);
      std::string value = base;
      value[at] = c;
      std::string error;
      EXPECT_FALSE(writeWithValue(value, &error));
      EXPECT_EQ(error, "invalid header field value for \"X-Amz-Meta-A\"");
    }
    for (const char c : passed) {
      SCOPED_TRACE(testing::Message() << "passed byte " << int{c} << " at " << at);
      std::string value = base;
      value[at] = c;
      std::string error;
      EXPECT_TRUE(writeWithValue(value, &error)) << error;
      // A passed byte early on does not hide a refused one after it.
      value += '\r';
      EXPECT_FALSE(writeWithValue(value, &error));
    }
  }
}

}  // namespace
