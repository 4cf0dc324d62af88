#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "http/client.h"
#include "http/wire_support.h"
#include "support/fake_s3_server.h"

// Counts this thread's operator new calls while counting is on. libcurl allocates with malloc,
// which is its own affair; what is counted is this layer's C++ allocations.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes free() inside a replacement operator delete for a mismatch with new; here it is the
// matching half of the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
// The no-throw and array forms too, so that every allocation of the program pairs with the free()
// above (the standard library's temporary buffers use the no-throw form; AddressSanitizer checks
// the pairing).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

class AllocationTest : public WireTest {
 protected:
  fake::FakeS3Server server_;
};

// A worker rebuilds one request in place and reuses one response: once their strings and the
// thread's buffers have grown to size, a request and its answer allocate nothing here.
TEST_F(AllocationTest, SteadyStateRequestsDoNotAllocate) {
  fake::Reply reply;
  reply.status = 404;  // collected: the body is kept too
  reply.body = "<Error><Code>NoSuchKey</Code></Error>";
  reply.headers = {{"x-amz-request-id", "4442587FB7D0A2F9"}, {"Content-Type", "application/xml"}};
  server_.addRule(always(reply));
  const std::string url = server_.url() + "/korvane-benchmark-bucket/Object-12345";
  const std::string body(1000, 'b');
  Request request;
  Response response;
  std::string error;
  for (int i = 0; i < 30; ++i) {
    counting = i >= 10;
    const bool put = i % 2 == 0;
    ASSERT_TRUE(request.reset(put ? "PUT" : "GET", url, &error)) << error;
    if (put) {
      request.body = body.data();
      request.body_size = body.size();
      request.has_body = true;
      request.headers.set("Content-Length", "1000");
      request.headers.set("Content-MD5", "GxpCPp8FWLfCaBTlq2w0cw==");
    }
    request.headers.set("X-Amz-Date", "20180305T140709Z");
    request.headers.set("Authorization", "AWS AKIAIOSFODNN7EXAMPLE:frJIUN8DYpKDtOLCwo//yllqDzg=");
    const bool sent = httpClient.send(request, BodyMode::kCollectUnlessOk, &response, &error);
    counting = false;
    ASSERT_TRUE(sent) << error;
    ASSERT_EQ(response.status_code, 404);
    ASSERT_EQ(response.body, reply.body);
  }
  EXPECT_EQ(allocations, 0);
}

}  // namespace
