#ifndef SUPPORT_WIRE_H_
#define SUPPORT_WIRE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/fake_s3_server.h"

// The HTTP/1.1 framing of the fake server: reading requests off a connection and writing answers.

namespace fake {

// A byte stream to one client: a plain socket, or a TLS session over one.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most size bytes into data; 0 when the peer has closed or the connection failed.
  virtual size_t readSome(char* data, size_t size) = 0;
  // Writes every byte of data; false when the connection failed.
  virtual bool writeAll(std::string_view data) = 0;
  virtual bool tls() const = 0;
  // Ends the stream in order before the socket is closed (a TLS close_notify); plain: nothing.
  virtual void finish() {}
};

// A stream over the connected socket fd, which stays owned (and closed) by the caller.
std::unique_ptr<Stream> makePlainStream(int fd);

// Reads the requests of one connection in turn, keeping bytes that arrived early (pipelining)
// for the next request.
class RequestReader {
 public:
  explicit RequestReader(Stream& stream) : stream_(stream) {}

  enum class Head { kRequest, kClosed, kMalformed };
  // Reads the request line and the headers into entry (method, target, version, headers and the
  // time the head was complete). kClosed: the peer closed before sending a byte of a request.
  Head readHead(JournalEntry& entry);
  // Reads the body that entry's headers announce (chunked or by Content-Length), setting its
  // size, MD5 and first kept_limit bytes; the whole body also goes to full_body when given.
  // False when the body is malformed or the connection ends early (entry then holds what came).
  bool readBody(JournalEntry& entry, size_t kept_limit, std::string* full_body);
  // The bytes read beyond the last request, handed over and forgotten (a tunnel's first bytes).
  std::string takeBuffered();
  // Whether bytes of a next request have already been read.
  bool buffered() const { return start_ < buffer_.size(); }

 private:
  class BodySink;
  bool fill();
  bool readLine(std::string& line, size_t limit);
  bool readExact(uint64_t count, BodySink& sink);
  bool readChunked(BodySink& sink);

  Stream& stream_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
};

// Whether the request announces a body (chunked or a non-zero Content-Length).
bool expectsBody(const JournalEntry& entry);

// Writes reply as an HTTP/1.1 answer whose body is *shared_body when given, else reply.body. HEAD
// answers and 1xx/204/304 carry no body. close adds "Connection: close". Also writes the
// answer-shaped faults (a head or body cut off, an HTTP/1.0 answer ended by close, a drip, whose
// pauses go through pause, which returns false when the server stops). False on a write failure
// and after every answer that leaves the connection unusable: the caller then closes it.
bool writeReply(Stream& stream, const Reply& reply, const std::string* shared_body,
                bool head_request, bool close,
                const std::function<bool(std::chrono::milliseconds)>& pause = {});

// data as one gzip member made of "stored" deflate blocks: valid for every decoder, no zlib.
std::string gzipStored(std::string_view data);
// One gzip member (zlib, streamed) that inflates to inflated_size zero bytes: a full-flushed
// deflate segment of 1 MiB of zeros, repeated, so making a 4 GiB one takes milliseconds.
std::string gzipZeros(uint64_t inflated_size);
// CRC-32 of gzip and zip (reflected polynomial 0xEDB88320).
uint32_t crc32(std::string_view data);
// The standard reason phrase of status, "Unknown" for a code without one.
std::string_view reasonPhrase(int status);

}  // namespace fake

#endif  // SUPPORT_WIRE_H_
