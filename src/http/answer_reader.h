#ifndef HTTP_ANSWER_READER_H_
#define HTTP_ANSWER_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"

// Reads one answer from the bytes of a connection into a Response: status line, headers,
// framing (Content-Length, chunked with extensions and trailers, 1xx interim answers, answers
// without a body, bodies ended by close), gzip decoding of bodies that are kept or counted, and
// the bounds on what is kept. The parsing is Boost.Beast's basic_parser, but for the plain heads
// that nearly every answer of a store has, which a strict reader of ours takes in one pass (and
// hands to Beast untouched whenever anything in them is not plain); the glue and the rules of
// what a Response holds are ours.
class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  enum class Status { kNeedMore, kDone, kFailed };
  enum class Failure {
    kNone,
    kMalformed,     // not HTTP, or framing that HTTP/1.1 forbids
    kHeadTooLarge,  // the head exceeds kHeadLimit
    kBodyTooLarge,  // a collected body exceeds kCollectLimit once decoded
    kBadGzip,       // a gzip body that does not decode
    kEndedEarly,    // the connection ended before the answer was complete
  };

  // Largest answer head accepted, status line and every header line included.
  static constexpr uint32_t kHeadLimit = 10u << 20;
  // A BodyMode::kCollect answer fails above this many decoded bytes.
  static constexpr uint64_t kCollectLimit = 64ull << 20;
  // Of an unexpected answer (kCollectUnlessOk, not 200) the first this many decoded bytes are
  // kept for the report; the rest is counted in Response::body_omitted.
  static constexpr uint64_t kKeptLimit = 64u << 10;

  // Starts reading the answer of a new exchange into *response, which is cleared. A HEAD request
  // and a gzip that the transport asked for change the framing fields; tls is copied.
  void start(Response* response, BodyMode mode, bool head_request, bool asked_gzip, bool tls);

  // Feeds bytes of the connection. Whatever the parser cannot take yet (a partial head or chunk
  // header) is kept here until the next call. kDone: the answer is complete; bytes beyond it are
  // counted in extraBytes().
  Status feed(const char* data, size_t size);
  // The peer closed its side: completes an answer whose body runs to the close, fails any other.
  Status finish();

  // Whether the final answer's head has been read to its blank line.
  bool headDone() const { return head_done_; }
  // Whether any byte of an answer has arrived for this exchange.
  bool started() const { return started_; }
  // Whether the answer began as a TLS record does (content types 20 to 23): a TLS server's alert
  // or handshake where an HTTP status line should be. Other garbage is just malformed.
  bool firstByteWasTlsRecord() const { return first_byte_ >= 0x14 && first_byte_ <= 0x17; }
  // After kDone: whether the connection may carry the next request (HTTP/1.1 framing that ended
  // by itself, no "close", nothing after the answer).
  bool reusable() const;
  // The final answer's status code once its head is read, else 0.
  int statusCode() const { return head_done_ ? response_->status_code : 0; }
  Failure failure() const { return failure_; }
  // The parser's own words for a kMalformed failure ("bad content length").
  const std::string& detail() const { return detail_; }
  // Releases buffers that an unusually large answer made grow.
  void trim();

  // Whether this answer was read on the plain path (see readPlainHead), for tests.
  bool readPlainly() const { return plain_; }
  // Tests and the fuzz target read every answer through the general parser, to compare.
  static void setPlainPathForTesting(bool enabled);

 private:
  class Parser;
  struct ParserSlot;
  friend class Parser;

  Status feedParser(const char* data, size_t size, size_t* used);
  bool interim() const;
  bool looksLikeHttp(const char* data, size_t size);
  void onStatus(int code, std::string_view reason, int version);
  // field: the parser's number for a name it knows (0 for others).
  static unsigned framingBit(unsigned field);
  void onField(unsigned field, std::string_view name, std::string_view value, bool* bad);
  void onHeadDone(bool chunked);
  // The plain path: a whole head at the start of the bytes, every line of it in the strict form
  // servers write (see answer_reader.cc), framed by Content-Length or without a body, is read
  // here in one pass, and its body counted off; anything else goes to the general parser. False,
  // with nothing read, when the head is not plain.
  bool readPlainHead(const char* data, size_t size, size_t* used);
  Status feedPlainBody(const char* data, size_t size);
  bool done() const;
  bool onBody(std::string_view data);
  bool keep(const char* data, size_t size);
  bool fail(Failure failure, std::string detail = {});

  std::unique_ptr<ParserSlot> parser_;  // made once; a fresh parser per answer in place
  struct Inflater;
  std::unique_ptr<Inflater> inflater_;
  std::string pending_;  // bytes not taken by the parser yet

  Response* response_ = nullptr;
  BodyMode mode_ = BodyMode::kDiscard;
  bool head_request_ = false;
  bool asked_gzip_ = false;
  bool tls_ = false;
  bool started_ = false;
  char first_byte_ = 0;
  size_t prefix_checked_ = 0;  // leading bytes of the answer found to match "HTTP/"
  bool head_done_ = false;     // the final answer's head has been read; later fields are trailers
  // Which of the fields that onHeadDone() looks at beyond Content-Length the head has.
  enum FramingField : unsigned {
    kTransferEncoding = 1,
    kConnection = 2,
    kTrailer = 4,
    kContentEncoding = 8,
  };
  unsigned framing_fields_ = 0;
  // Whether the answer keeps every field, or (a 200 to kCollectUnlessOk) its framing only.
  bool keep_fields_ = true;
  bool collect_ = false;
  bool decode_ = false;
  bool ended_by_close_ = false;
  bool extra_bytes_ = false;
  bool plain_ = false;       // the answer is read on the plain path
  uint64_t plain_left_ = 0;  // of its body, the bytes still to come
  Failure failure_ = Failure::kNone;
  std::string detail_;
};

#endif  // HTTP_ANSWER_READER_H_
