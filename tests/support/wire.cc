/*
 * Reads HTTP/1.x requests from a Stream and writes replies back, with faults, slow bodies and gzip
 * on demand. A RequestReader keeps one buffer across calls: readHead fills the journal entry,
 * readBody then uses that entry's headers to find the body's framing and passes the bytes through
 * a BodySink, and takeBuffered hands over whatever was read too far. writeReply builds the head,
 * adds the headers the reply did not set itself, and sends the body plain, dripped or chunked. Its
 * result tells whether the exchange ended in a state where the connection can go on.
 */
#include "support/wire.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/text.h"

namespace fake {

namespace {

// These limits bound what a single request can make the reader hold in lines and headers; body
// bytes are not covered by them.
constexpr size_t kMaxLine = size_t{64} * 1024;
constexpr size_t kMaxHeaders = 500;
constexpr size_t kReadSize = size_t{64} * 1024;
constexpr size_t kChunkSize = size_t{16} * 1024;

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  size_t readSome(char* data, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      // End of stream and errors other than an interrupted call both give 0. The descriptor is
      // borrowed and is not closed by this class.
      if (errno != EINTR) return 0;
    }
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      // send may accept only part of the data, so the loop goes on with the remainder.
      // MSG_NOSIGNAL turns a vanished peer into an error result instead of a SIGPIPE that would
      // end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool tls() const override { return false; }

 private:
  int fd_;
};

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool parseUnsigned(std::string_view text, int base, uint64_t& value) {
  // Sixteen hex digits are exactly 64 bits, and sixteen decimal digits stay well below that, so
  // the length check rules out overflow in either base.
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  std::string copy(text);
  errno = 0;
  unsigned long long parsed = std::strtoull(copy.c_str(), &end, base);
  // strtoull accepts a sign and would turn "-1" into the largest value, so signs are refused. The
  // end check rejects trailing text such as "12x". On failure value is left unchanged.
  if (errno != 0 || end != copy.c_str() + copy.size() || copy[0] == '-' || copy[0] == '+') {
    return false;
  }
  value = parsed;
  return true;
}

// HTTP forbids a body in answers to HEAD and in 1xx, 204 and 304 answers, whatever the reply
// object holds.
bool hasBody(const Reply& reply, bool head_request) {
  return !head_request && reply.status >= 200 && reply.status != 204 && reply.status != 304;
}

bool hasHeader(const Reply& reply, std::string_view name) {
  for (const auto& [header, value] : reply.headers) {
    if (equalsIgnoreCase(header, name)) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Stream> makePlainStream(int fd) { return std::make_unique<PlainStream>(fd); }

// Takes the body as it arrives: hashes it, counts it, keeps the journal's prefix of it.
class RequestReader::BodySink {
 public:
  BodySink(JournalEntry& entry, size_t kept_limit, std::string* full_body)
      : entry_(entry), kept_limit_(kept_limit), full_body_(full_body) {}
  // The digest is stored when the sink goes out of scope, so a body that broke off is also
  // recorded, with the MD5 of what arrived. A request without a body gets the MD5 of no bytes. The
  // entry must outlive the sink.
  ~BodySink() {
    std::string digest = md5_.finish();
    entry_.body_md5_base64 =
        base64(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  void take(std::string_view data) {
    md5_.update(data);
    entry_.body_size += data.size();
    // Only the kept prefix is limited; the size and the digest cover all bytes. With a limit of 10
    // and 8 bytes kept, a piece of 5 adds 2.
    if (entry_.body.size() < kept_limit_) {
      entry_.body.append(data.substr(0, kept_limit_ - entry_.body.size()));
    }
    if (full_body_ != nullptr) full_body_->append(data);
  }

 private:
  JournalEntry& entry_;
  size_t kept_limit_;
  std::string* full_body_;
  Md5 md5_;
};

bool RequestReader::fill() {
  // Bytes before start_ are consumed. They are dropped cheaply when nothing else is left, and
  // otherwise only once more than 64 KiB has piled up, so that the remainder is not moved on every
  // read.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > kReadSize) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  size_t old_size = buffer_.size();
  // Makes room for a full read at the end, then cuts the buffer back to what arrived. After a
  // failed read it has its old size again, so unread bytes survive.
  buffer_.resize(old_size + kReadSize);
  size_t n = stream_.readSome(buffer_.data() + old_size, kReadSize);
  buffer_.resize(old_size + n);
  return n > 0;
}

bool RequestReader::readLine(std::string& line, size_t limit) {
  size_t searched = 0;  // bytes after start_ known to hold no newline; fill() may move start_
  for (;;) {
    // Searching resumes behind the bytes already checked, so a line arriving in many small pieces
    // is not scanned from its start each time.
    size_t newline = buffer_.find('\n', start_ + searched);
    if (newline != std::string::npos) {
      size_t end = newline;
      // The CR is optional, so lines ended by a bare LF are accepted as well. The ending is not
      // part of the returned line.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      line.assign(buffer_, start_, end - start_);
      start_ = newline + 1;
      return true;
    }
    searched = buffer_.size() - start_;
    // The limit is tested only before another read, so it bounds how much gets buffered and not
    // the exact length of a line.
    if (searched > limit || !fill()) return false;
  }
}

RequestReader::Head RequestReader::readHead(JournalEntry& entry) {
  std::string line;
  // Empty lines before a request line are allowed (a client's CRLF after a body).
  do {
    // A stream that ends with nothing buffered between requests is an ordinary close. One that
    // ends inside a line makes the head malformed.
    if (start_ == buffer_.size() && !fill()) return Head::kClosed;
    if (!readLine(line, kMaxLine)) return Head::kMalformed;
  } while (line.empty());

  // Splits at the first and the last space, so a target may itself contain spaces: "GET /a b
  // HTTP/1.1" gives the target "/a b". A line with only one space is refused.
  size_t first_space = line.find(' ');
  size_t last_space = line.rfind(' ');
  if (first_space == std::string::npos || first_space == last_space) return Head::kMalformed;
  entry.method = line.substr(0, first_space);
  entry.target = line.substr(first_space + 1, last_space - first_space - 1);
  entry.version = line.substr(last_space + 1);
  if (entry.method.empty() || entry.target.empty() || entry.version.rfind("HTTP/", 0) != 0) {
    return Head::kMalformed;
  }

  for (;;) {
    if (!readLine(line, kMaxLine)) return Head::kMalformed;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || entry.headers.size() >= kMaxHeaders) {
      return Head::kMalformed;
    }
    // Headers are appended in order of arrival and repeated names are kept. Only spaces and tabs
    // around the value are removed.
    entry.headers.emplace_back(line.substr(0, colon),
                               std::string(trimSpace(std::string_view(line).substr(colon + 1))));
  }
  entry.received = std::chrono::steady_clock::now();
  return Head::kRequest;
}

bool RequestReader::readExact(uint64_t count, BodySink& sink) {
  while (count > 0) {
    // Reads more only when the buffer is used up, and takes no more than count, so the bytes of a
    // following request stay buffered.
    if (start_ == buffer_.size() && !fill()) return false;
    size_t available = buffer_.size() - start_;
    size_t take = count < available ? static_cast<size_t>(count) : available;
    sink.take(std::string_view(buffer_).substr(start_, take));
    start_ += take;
    count -= take;
  }
  return true;
}

bool RequestReader::readChunked(BodySink& sink) {
  std::string line;
  for (;;) {
    if (!readLine(line, kMaxLine)) return false;
    // Chunk extensions after a semicolon are ignored: "1a;x=y" announces 0x1a = 26 bytes.
    std::string_view size_text = trimSpace(std::string_view(line).substr(0, line.find(';')));
    uint64_t size = 0;
    if (!parseUnsigned(size_text, 16, size)) return false;
    if (size == 0) break;
    if (!readExact(size, sink)) return false;
    // The line break behind the chunk data must come at once. Anything else there means that the
    // announced size was wrong.
    if (!readLine(line, kMaxLine) || !line.empty()) return false;
  }
  // Trailer fields, up to the empty line that ends the body.
  for (size_t count = 0;; ++count) {
    // Trailers are read and dropped. Counts 0 to 500 allow 500 fields plus the empty line that
    // ends them.
    if (count > kMaxHeaders || !readLine(line, kMaxLine)) return false;
    if (line.empty()) return true;
  }
}

bool expectsBody(const JournalEntry& entry) {
  if (hasToken(entry.header("Transfer-Encoding"), "chunked")) return true;
  uint64_t length = 0;
  // A length that is empty, unreadable or zero counts as no body here, whereas readBody fails on
  // an unreadable one.
  return parseUnsigned(entry.header("Content-Length"), 10, length) && length > 0;
}

bool RequestReader::readBody(JournalEntry& entry, size_t kept_limit, std::string* full_body) {
  BodySink sink(entry, kept_limit, full_body);
  // Chunked framing is looked at first and wins over a Content-Length, as HTTP requires. The sink
  // is destroyed on each return, so the entry has its digest by the time the caller continues.
  if (hasToken(entry.header("Transfer-Encoding"), "chunked")) return readChunked(sink);
  if (!entry.hasHeader("Content-Length")) return true;
  uint64_t length = 0;
  if (!parseUnsigned(entry.header("Content-Length"), 10, length)) return false;
  return readExact(length, sink);
}

// Empties the reader and returns the bytes behind the last parsed part, such as those a client
// sends straight after a CONNECT head.
std::string RequestReader::takeBuffered() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  return rest;
}

bool writeReply(Stream& stream, const Reply& reply, const std::string* shared_body,
                bool head_request, bool close,
                const std::function<bool(std::chrono::milliseconds)>& pause) {
  std::string_view body = shared_body != nullptr ? *shared_body : reply.body;
  // Declared outside the if because body becomes a view into it and is used until the end of the
  // function.
  std::string compressed;
  if (reply.gzip) {
    compressed = gzipStored(body);
    body = compressed;
  }
  // Whether a body is sent and whether a length is announced are separate questions: an answer to
  // HEAD has no body but still states the Content-Length that a GET would get.
  bool with_body = hasBody(reply, head_request);
  bool no_length =
      reply.status < 200 || reply.status == 204 || reply.status == 304 || reply.http10_until_close;

  std::string head = reply.continue_first ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
  head += reply.http10_until_close ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(reply.status) + " ";
  head += reply.reason.empty() ? std::string(reasonPhrase(reply.status)) : reply.reason;
  head += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  // A header that the reply already carries is never added again, so a reply can replace any of
  // these defaults with a value of its own.
  if (!hasHeader(reply, "Date")) {
    head += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
  }
  if (reply.gzip && !hasHeader(reply, "Content-Encoding")) head += "Content-Encoding: gzip\r\n";
  if (reply.chunked && !hasHeader(reply, "Transfer-Encoding")) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.chunked && !no_length && !hasHeader(reply, "Content-Length")) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (close && !reply.http10_until_close && !hasHeader(reply, "Connection")) {
    head += "Connection: close\r\n";
  }
  head += "\r\n";

  // Sends half of the head and returns false even if the write worked, so the result is the same
  // as for a broken connection.
  if (reply.fault == Reply::Fault::kCloseMidHead) {
    stream.writeAll(std::string_view(head).substr(0, head.size() / 2));
    return false;
  }
  if (reply.fault == Reply::Fault::kCloseMidBody) {
    // Without chunking the head still announces the whole body: for 1000 bytes the client reads a
    // Content-Length of 1000 and receives 500.
    stream.writeAll(head + std::string(body.substr(0, body.size() / 2)));
    return false;
  }
  // An HTTP/1.0 reply is ended by closing the connection, so it gives false even after a
  // successful write.
  if (!with_body) return stream.writeAll(head) && !reply.http10_until_close;
  if (reply.drip.count() > 0) {
    if (!stream.writeAll(head)) return false;
    for (char byte : body) {
      // Waits before each byte and sends it in a write of its own. A pause that returns false
      // stops the reply early; without a pause function there is no waiting.
      if ((pause && !pause(reply.drip)) || !stream.writeAll(std::string_view(&byte, 1))) {
        return false;
      }
    }
    return !reply.http10_until_close;
  }
  if (!reply.chunked) {
    // Small answers go out in one write, so the client never waits on a delayed ACK.
    if (body.size() <= kChunkSize) {
      return stream.writeAll(head + std::string(body)) && !reply.http10_until_close;
    }
    return stream.writeAll(head) && stream.writeAll(body) && !reply.http10_until_close;
  }
  if (!stream.writeAll(head)) return false;
  // A 40000-byte body goes out as chunks of 16384, 16384 and 7232 bytes, with the size lines
  // "4000", "4000" and "1c40". An empty body skips the loop, since a chunk of size zero would
  // already end the stream.
  while (!body.empty()) {
    std::string_view piece = body.substr(0, kChunkSize);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    std::string chunk = size_line;
    chunk.append(piece).append("\r\n");
    if (!stream.writeAll(chunk)) return false;
    body.remove_prefix(piece.size());
  }
  return stream.writeAll("0\r\n\r\n");
}

namespace {

// Raw deflate of size zero bytes, ended by a full flush: no final block and no reference before
// its own start, so copies of it follow one another into one valid stream.
std::string deflateZeros(size_t size) {
  z_stream z{};
  // The negative window size selects raw deflate without a zlib header, because gzipZeros writes
  // the gzip header and trailer itself.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzipZeros: deflateInit2 failed");
  }
  std::string in(size, '\0');
  // The bound gets 64 spare bytes for the flush marker, since one deflate call has to take all the
  // input and finish the flush.
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&z, Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  // Released before the result is checked, so that the throw below leaves no zlib state behind.
  deflateEnd(&z);
  if (result != Z_OK || z.avail_in != 0) throw std::runtime_error("gzipZeros: deflate failed");
  return out;
}

}  // namespace

// Compresses one segment of 1 MiB and repeats it, so a huge answer costs little time and memory.
// For 2621440 bytes, whole is 2 and rest is 524288. Size 0 gives just the header, the closing
// block and the trailer.
std::string gzipZeros(uint64_t inflated_size) {
  constexpr size_t kSegment = size_t{1} << 20;
  const std::string segment = deflateZeros(kSegment);
  const uint64_t whole = inflated_size / kSegment;
  const size_t rest = static_cast<size_t>(inflated_size % kSegment);
  const std::string zeros(kSegment, '\0');
  // The leading :: picks zlib's function over the crc32 of this namespace.
  const uLong segment_crc = ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), kSegment);

  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.reserve(out.size() + segment.size() * whole + 64);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (uint64_t i = 0; i < whole; ++i) {
    out += segment;
    // Joins two checksums knowing only the length of the second part, so the zeros need not be run
    // through the CRC again for every segment.
    crc = ::crc32_combine(crc, segment_crc, static_cast<z_off_t>(kSegment));
  }
  if (rest > 0) {
    out += deflateZeros(rest);
    crc = ::crc32_combine(
        crc, ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
        static_cast<z_off_t>(rest));
  }
  // An empty final stored block ends the stream (the segments end on a byte boundary).
  out.append("\x01\x00\x00\xff\xff", 5);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  // The gzip size field has 32 bits, so larger sizes are stored modulo 2^32.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((inflated_size >> (8 * i)) & 0xFF);
  return out;
}

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Each table entry is the result of eight shift steps on its index, which lets the loop
      // below handle a whole byte per lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
    return table;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : data) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  // The register starts with all bits set and is inverted at the end, so empty input gives 0.
  return crc ^ 0xFFFFFFFFu;
}

std::string gzipStored(std::string_view data) {
  auto little_endian = [](std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // Magic, CM=8 (deflate), no flags, no time, XFL=0, OS=255 (unknown).
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::string_view rest = data;
  do {
    // A stored block has a 16-bit length, so 70000 bytes are split into 65535 and 4465. The loop
    // body runs at least once, which gives empty input the final block that a deflate stream
    // needs.
    std::string_view block = rest.substr(0, 65535);
    rest.remove_prefix(block.size());
    // BFINAL in bit 0, BTYPE 00 (stored) in bits 1-2; a stored block then starts on a byte.
    out += static_cast<char>(rest.empty() ? 1 : 0);
    uint32_t length = static_cast<uint32_t>(block.size());
    little_endian(out, length, 2);
    // The length is repeated with its bits inverted, as the format demands: 5 is followed by
    // 0xFFFA.
    little_endian(out, ~length & 0xFFFF, 2);
    out.append(block);
  } while (!rest.empty());
  little_endian(out, crc32(data), 4);
  little_endian(out, static_cast<uint32_t>(data.size()), 4);
  return out;
}

// The returned views point to string literals and stay valid for the whole run. A code that is not
// listed gives "Unknown", so a status line always has a phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace fake
