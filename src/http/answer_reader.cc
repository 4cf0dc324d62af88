// The glue between a connection's bytes, Boost.Beast's response parser, zlib and a Response.
#include "http/answer_reader.h"

#include <zlib.h>

#include <array>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "http/ascii.h"
#include "http/quote.h"

namespace beast_http = boost::beast::http;

namespace {

// Whether one of the comma-separated tokens of the header's values is token.
bool hasToken(const std::vector<std::string>* values, std::string_view token) {
  if (values == nullptr) return false;
  for (const std::string& value : *values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (equalsIgnoringAsciiCase(trimAsciiBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A Content-Length value as a signed 63-bit count; -1 for anything else, a list of equal values
// included (the parser has already checked that every entry is the same number).
int64_t parseLength(std::string_view text) {
  text = trimAsciiBlanks(text.substr(0, text.find(',')));
  if (text.empty()) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Decoded gzip goes through this much scratch at a time, so no answer grows memory by decoding.
constexpr size_t kInflateChunk = size_t{64} * 1024;

}  // namespace

struct AnswerReader::Inflater {
  z_stream stream{};
  bool ready = false;  // inflateInit2 succeeded once; inflateReset per answer after that
  bool ended = false;  // the gzip member is complete
  char out[kInflateChunk];
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
};

class AnswerReader::Parser : public beast_http::basic_parser<false> {
 public:
  explicit Parser(AnswerReader* reader) : reader_(reader) {
    header_limit(kHeadLimit);
    // Not boost::none: 1.74 compares a length against the empty optional and finds it too large.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
  }

 private:
  using error_code = boost::beast::error_code;
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        error_code& ec) override {
    // Three digits, but not "044": HTTP's classes start at 1xx.
    if (code < 100) {
      ec = beast_http::error::bad_status;
      return;
    }
    reader_->onStatus(code, std::string_view(reason.data(), reason.size()), version);
  }
  void on_field_impl(beast_http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    bool bad = false;
    reader_->onField(static_cast<unsigned>(field), std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()), &bad);
    if (bad) ec = beast_http::error::bad_content_length;
  }
  void on_header_impl(error_code&) override {
    // Before any body byte: the body's handling depends on the head. An interim 1xx answer has
    // no body and gives way to the final one.
    if (!reader_->interim()) reader_->onHeadDone();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    if (!reader_->onBody(std::string_view(body.data(), body.size()))) {
      ec = beast_http::error::body_limit;
    }
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  AnswerReader* reader_;
};

struct AnswerReader::ParserSlot {
  std::optional<Parser> parser;
};

// The inflater, with its 64 KiB of scratch, is made at the first gzip answer only: most
// connections never see one.
AnswerReader::AnswerReader() : parser_(std::make_unique<ParserSlot>()) {}

AnswerReader::~AnswerReader() = default;

void AnswerReader::start(Response* response, BodyMode mode, bool head_request, bool asked_gzip,
                         bool tls) {
  response->clear();
  response_ = response;
  mode_ = mode;
  head_request_ = head_request;
  asked_gzip_ = asked_gzip;
  tls_ = tls;
  started_ = false;
  first_byte_ = 0;
  prefix_checked_ = 0;
  head_done_ = false;
  collect_ = false;
  decode_ = false;
  ended_by_close_ = false;
  extra_bytes_ = false;
  failure_ = Failure::kNone;
  detail_.clear();
  pending_.clear();
  parser_->parser.emplace(this);
  if (head_request_) parser_->parser->skip(true);
}

// A status line starts an answer afresh: after a 1xx interim answer the final one follows.
void AnswerReader::onStatus(int code, std::string_view reason, int version) {
  Response& r = *response_;
  // start() cleared the response; only an interim answer's fields are to be forgotten.
  if (r.status_code != 0) r.clear();
  head_done_ = false;
  framing_fields_ = 0;
  keep_fields_ = !(mode_ == BodyMode::kCollectUnlessOk && code == 200);
  r.status_code = code;
  const char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  r.status.assign(digits, 3);
  if (!reason.empty()) r.status.append(" ").append(reason);
  r.proto_major = version / 10;
  r.proto_minor = version % 10;
  r.proto.assign("HTTP/");
  r.proto.push_back(static_cast<char>('0' + r.proto_major));
  r.proto.push_back('.');
  r.proto.push_back(static_cast<char>('0' + r.proto_minor));
}

// The bit of a field that onHeadDone() reads beyond Content-Length, 0 for the others.
unsigned AnswerReader::framingBit(unsigned field) {
  switch (static_cast<beast_http::field>(field)) {
    case beast_http::field::transfer_encoding:
      return kTransferEncoding;
    case beast_http::field::connection:
      return kConnection;
    case beast_http::field::trailer:
      return kTrailer;
    case beast_http::field::content_encoding:
      return kContentEncoding;
    default:
      return 0;
  }
}

void AnswerReader::onField(unsigned field, std::string_view name, std::string_view value,
                           bool* bad) {
  Response& r = *response_;
  const auto known = static_cast<beast_http::field>(field);
  const bool length = known == beast_http::field::content_length;
  const unsigned framing = framingBit(field);
  if (!head_done_) {
    // The parser checks that every Content-Length value is the same number; a number that does
    // not fit a signed 63-bit count is malformed too.
    if (length && parseLength(value) < 0) {
      *bad = true;
      return;
    }
    framing_fields_ |= framing;
  }
  // Of a 200 answer to kCollectUnlessOk only the framing is kept: its caller looks at the headers
  // of unexpected answers only, and a worker's answers are mostly 200s.
  if (!keep_fields_ && (head_done_ || (!length && framing == 0))) return;
  HeaderSet& headers = head_done_ ? r.trailer : r.headers;
  // The canonical form of a name the parser knows, worked out at its first sighting on this
  // thread: its case on the wire does not change it (the parser matched it ignoring case).
  constexpr unsigned kKnownNames = 512;
  thread_local std::array<std::string, kKnownNames> canonical_names;
  if (known != beast_http::field::unknown && field < kKnownNames) {
    std::string& canonical = canonical_names[field];
    if (canonical.empty()) canonical = HeaderSet::canonicalName(name);
    headers.addCanonical(canonical, trimAsciiBlanks(value));
    return;
  }
  headers.add(name, trimAsciiBlanks(value));
}

// The answer's framing fields, and the headers that describe the wire rather than the body
// removed: Transfer-Encoding, a "close" Connection header, and Content-Encoding and
// Content-Length of a body that is gzip-decoded.
void AnswerReader::onHeadDone() {
  Response& r = *response_;
  HeaderSet& h = r.headers;
  const bool http11 = r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
  const bool chunked = parser_->parser->chunked();
  if ((framing_fields_ & kTransferEncoding) != 0) {
    h.remove("Transfer-Encoding");
    if (chunked && http11) r.transfer_encoding.emplace_back("chunked");
  }
  if (head_request_) {
    const std::vector<std::string>* length = h.valuesCanonical("Content-Length");
    r.content_length = length == nullptr ? -1 : parseLength(length->front());
  } else if (r.status_code == 204 || r.status_code == 304) {
    r.content_length = 0;
  } else if (chunked) {
    r.content_length = -1;
  } else {
    const std::vector<std::string>* length = h.valuesCanonical("Content-Length");
    r.content_length = length == nullptr ? -1 : parseLength(length->front());
  }
  const std::vector<std::string>* connection =
      (framing_fields_ & kConnection) != 0 ? h.valuesCanonical("Connection") : nullptr;
  const bool asks_close = hasToken(connection, "close");
  if (r.proto_major == 1 && r.proto_minor == 0) {
    r.close = asks_close || !hasToken(connection, "keep-alive");
  } else {
    r.close = asks_close;
    if (asks_close) h.remove("Connection");
  }
  if (chunked && (framing_fields_ & kTrailer) != 0) h.remove("Trailer");
  const bool gzip = asked_gzip_ && (framing_fields_ & kContentEncoding) != 0 &&
                    equalsIgnoringAsciiCase(h.get("Content-Encoding"), "gzip");
  if (gzip) {
    h.remove("Content-Encoding");
    h.remove("Content-Length");
    r.content_length = -1;
    r.uncompressed = true;
  }
  r.tls = tls_;
  collect_ =
      mode_ == BodyMode::kCollect || (mode_ == BodyMode::kCollectUnlessOk && r.status_code != 200);
  // A body that is only dropped is not worth decoding; its raw bytes are counted.
  decode_ = gzip && mode_ != BodyMode::kDiscard;
  if (decode_) {
    if (inflater_ == nullptr) inflater_ = std::make_unique<Inflater>();
    Inflater& z = *inflater_;
    z.ended = false;
    if (!z.ready) {
      z.ready = inflateInit2(&z.stream, 16 + MAX_WBITS) == Z_OK;
    } else {
      inflateReset(&z.stream);
    }
    if (!z.ready) decode_ = false;
  }
  head_done_ = true;
}

bool AnswerReader::keep(const char* data, size_t size) {
  Response& r = *response_;
  r.body_bytes += size;
  if (!collect_) return true;
  if (mode_ == BodyMode::kCollect) {
    if (r.body.size() + size > kCollectLimit) return fail(Failure::kBodyTooLarge);
    r.body.append(data, size);
    return true;
  }
  const size_t room = r.body.size() < kKeptLimit ? kKeptLimit - r.body.size() : 0;
  const size_t taken = size < room ? size : room;
  r.body.append(data, taken);
  r.body_omitted += size - taken;
  return true;
}

bool AnswerReader::onBody(std::string_view data) {
  if (!decode_) return keep(data.data(), data.size());
  Inflater& z = *inflater_;
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.stream.avail_in = static_cast<uInt>(data.size());
  while (z.stream.avail_in > 0 && !z.ended) {
    z.stream.next_out = reinterpret_cast<Bytef*>(z.out);
    z.stream.avail_out = sizeof z.out;
    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(Failure::kBadGzip, z.stream.msg != nullptr ? z.stream.msg : "");
    }
    if (!keep(z.out, sizeof z.out - z.stream.avail_out)) return false;
    if (rc == Z_STREAM_END) z.ended = true;
    if (rc == Z_BUF_ERROR && z.stream.avail_out != 0) break;
  }
  return true;
}

bool AnswerReader::fail(Failure failure, std::string detail) {
  if (failure_ == Failure::kNone) {
    failure_ = failure;
    detail_ = std::move(detail);
  }
  return false;
}

AnswerReader::Status AnswerReader::feedParser(const char* data, size_t size, size_t* used) {
  *used = 0;
  while (*used < size) {
    Parser& parser = *parser_->parser;
    boost::beast::error_code ec;
    const size_t n = parser.put(boost::asio::const_buffer(data + *used, size - *used), ec);
    *used += n;
    if (ec && ec != beast_http::error::need_more) {
      if (failure_ != Failure::kNone) return Status::kFailed;
      if (ec == beast_http::error::header_limit) {
        fail(Failure::kHeadTooLarge);
      } else {
        fail(Failure::kMalformed, ec.message());
      }
      return Status::kFailed;
    }
    if (parser.is_done() && interim()) {
      // The final answer follows on the same connection; its status line is checked as well
      // once Beast has it.
      parser_->parser.emplace(this);
      if (head_request_) parser_->parser->skip(true);
      continue;
    }
    if (parser.is_done()) return Status::kDone;
    if (ec || n == 0) return Status::kNeedMore;
  }
  return Status::kNeedMore;
}

AnswerReader::Status AnswerReader::feed(const char* data, size_t size) {
  if (size == 0) return Status::kNeedMore;
  if (failure_ != Failure::kNone) return Status::kFailed;
  if (parser_->parser->is_done()) {
    extra_bytes_ = true;
    return Status::kDone;
  }
  if (!started_) first_byte_ = data[0];
  started_ = true;
  // Beast looks for the end of the head before it reads the status line; garbage (or a TLS
  // record) is refused at once instead of after the peer closes.
  if (!head_done_ && !looksLikeHttp(data, size)) {
    const std::string_view start(data, size < 40 ? size : 40);
    fail(Failure::kMalformed, "not an HTTP answer, it begins " + quoted(start));
    return Status::kFailed;
  }
  size_t used = 0;
  Status status;
  if (pending_.empty()) {
    status = feedParser(data, size, &used);
    if (status == Status::kNeedMore && used < size) pending_.assign(data + used, size - used);
  } else {
    pending_.append(data, size);
    status = feedParser(pending_.data(), pending_.size(), &used);
    pending_.erase(0, used);
    used = size;
    if (status == Status::kDone && !pending_.empty()) extra_bytes_ = true;
  }
  if (status == Status::kDone && used < size) extra_bytes_ = true;
  if (status == Status::kNeedMore && pending_.size() > kHeadLimit + 64 * 1024) {
    fail(Failure::kHeadTooLarge);
    return Status::kFailed;
  }
  return status;
}

AnswerReader::Status AnswerReader::finish() {
  if (failure_ != Failure::kNone) return Status::kFailed;
  Parser& parser = *parser_->parser;
  if (parser.is_done()) return Status::kDone;
  if (parser.is_header_done() && parser.need_eof()) {
    boost::beast::error_code ec;
    parser.put_eof(ec);
    if (!ec && failure_ == Failure::kNone) {
      ended_by_close_ = true;
      return Status::kDone;
    }
  }
  fail(Failure::kEndedEarly);
  return Status::kFailed;
}

bool AnswerReader::interim() const { return !head_done_ && response_->status_code / 100 == 1; }

// Whether the answer's first bytes, seen so far, can begin "HTTP/".
bool AnswerReader::looksLikeHttp(const char* data, size_t size) {
  constexpr std::string_view kStart = "HTTP/";
  for (size_t i = 0; i < size && prefix_checked_ < kStart.size(); ++i, ++prefix_checked_) {
    if (data[i] != kStart[prefix_checked_]) return false;
  }
  return true;
}

bool AnswerReader::reusable() const {
  const Parser& parser = *parser_->parser;
  return parser.is_done() && !ended_by_close_ && !extra_bytes_ && !response_->close &&
         parser.keep_alive();
}

void AnswerReader::trim() {
  if (pending_.capacity() > size_t{64} * 1024) std::string().swap(pending_);
}
