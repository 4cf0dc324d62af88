// The glue between a connection's bytes, Boost.Beast's response parser, zlib and a Response, and
// the plain path for common heads.
#include "http/answer_reader.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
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
    if (!reader_->interim()) reader_->onHeadDone(chunked());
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
  plain_ = false;
  plain_left_ = 0;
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
void AnswerReader::onHeadDone(bool chunked) {
  Response& r = *response_;
  HeaderSet& h = r.headers;
  const bool http11 = r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1);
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

// The plain path. Nearly every answer a store gives a worker is a short HTTP/1.1 head that comes
// in one piece: a status line, fields of token names and printable values, a Content-Length or
// no body at all (204, 304). Such a head is checked whole, then read in one pass, which costs a
// fraction of the general parser's work. Every line must be in the strict form, and any field
// whose meaning the general parser works out (Transfer-Encoding, Upgrade, Proxy-Connection, a
// Connection other than "close" or "keep-alive", a second or unusual Content-Length) sends the
// answer there instead, untouched, as does a head that is not whole in the first bytes, an
// interim or HEAD answer, another version, or a body that runs to the close. What the answer
// gives (the Response, reuse, failures) is the same either way: the fuzz target compares them.

namespace {

std::atomic<bool> plain_path_enabled{true};

enum class PlainField : uint8_t {
  kOther,
  kContentLength,
  kConnection,
  kTrailer,
  kContentEncoding,
  kRefused,  // for the general parser
};

// The fields a plain head is read for, told apart by length first.
PlainField plainField(std::string_view name) {
  switch (name.size()) {
    case 7:
      if (equalsIgnoringAsciiCase(name, "Trailer")) return PlainField::kTrailer;
      if (equalsIgnoringAsciiCase(name, "Upgrade")) return PlainField::kRefused;
      break;
    case 10:
      if (equalsIgnoringAsciiCase(name, "Connection")) return PlainField::kConnection;
      break;
    case 14:
      if (equalsIgnoringAsciiCase(name, "Content-Length")) return PlainField::kContentLength;
      break;
    case 16:
      if (equalsIgnoringAsciiCase(name, "Content-Encoding")) return PlainField::kContentEncoding;
      if (equalsIgnoringAsciiCase(name, "Proxy-Connection")) return PlainField::kRefused;
      break;
    case 17:
      if (equalsIgnoringAsciiCase(name, "Transfer-Encoding")) return PlainField::kRefused;
      break;
    default:
      break;
  }
  return PlainField::kOther;
}

unsigned parserFieldNumber(PlainField field) {
  switch (field) {
    case PlainField::kContentLength:
      return static_cast<unsigned>(beast_http::field::content_length);
    case PlainField::kConnection:
      return static_cast<unsigned>(beast_http::field::connection);
    case PlainField::kTrailer:
      return static_cast<unsigned>(beast_http::field::trailer);
    case PlainField::kContentEncoding:
      return static_cast<unsigned>(beast_http::field::content_encoding);
    default:
      return static_cast<unsigned>(beast_http::field::unknown);
  }
}

// From p, the text up to the line's CR LF: tab, and any byte but the controls and DEL. The end
// of the text, or nullptr when the line is not plain or not whole before end.
const char* plainLineEnd(const char* p, const char* end) {
  p = findAsciiControl(p, end);
  while (p != end && *p == '\t') p = findAsciiControl(p + 1, end);
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return nullptr;
  return p;
}

// From p, a field name up to its colon: the colon, or nullptr when the name is empty or holds a
// byte that is not a token byte.
const char* plainNameEnd(const char* p, const char* end) {
  const auto* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
  if (colon == nullptr || colon == p) return nullptr;
  unsigned token = 1;
  for (const char* q = p; q < colon; ++q) token &= static_cast<unsigned>(isHttpTokenByte(*q));
  return token != 0 ? colon : nullptr;
}

}  // namespace

void AnswerReader::setPlainPathForTesting(bool enabled) { plain_path_enabled.store(enabled); }

bool AnswerReader::done() const { return plain_ ? plain_left_ == 0 : parser_->parser->is_done(); }

bool AnswerReader::readPlainHead(const char* data, size_t size, size_t* used) {
  if (head_request_ || !plain_path_enabled.load(std::memory_order_relaxed)) return false;
  const char* const end = data + (size < kHeadLimit ? size : kHeadLimit);
  // "HTTP/1.1 NNN reason", a final status of the classes 2 to 5.
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (end - data < 17 || std::string_view(data, kVersion.size()) != kVersion) return false;
  const char* p = data + kVersion.size();
  if (p[0] < '2' || p[0] > '5' || !isAsciiDigit(p[1]) || !isAsciiDigit(p[2]) || p[3] != ' ') {
    return false;
  }
  const int code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  const char* const reason = p + 4;
  p = plainLineEnd(reason, end);
  if (p == nullptr) return false;
  const std::string_view reason_text(reason, static_cast<size_t>(p - reason));
  p += 2;

  // Left uninitialised: only the fields read are written.
  struct Field {
    PlainField kind;
    const char* name;
    size_t name_size;
    const char* value;
    size_t value_size;
  };
  constexpr size_t kMostFields = 32;
  Field fields[kMostFields];  // NOLINT(cppcoreguidelines-pro-type-member-init)
  size_t count = 0;
  bool has_length = false;
  uint64_t length = 0;
  for (;;) {
    if (end - p < 2) return false;
    if (p[0] == '\r') {
      if (p[1] != '\n') return false;
      p += 2;
      break;
    }
    const char* const name = p;
    p = plainNameEnd(p, end);
    if (p == nullptr) return false;
    const std::string_view name_text(name, static_cast<size_t>(p - name));
    ++p;
    while (p < end && isAsciiBlank(*p)) ++p;
    const char* const value = p;
    p = plainLineEnd(value, end);
    if (p == nullptr) return false;
    const std::string_view value_text =
        trimAsciiBlanks(std::string_view(value, static_cast<size_t>(p - value)));
    p += 2;
    // A line that begins with a blank continues the last one (obsolete folding).
    if (p < end && isAsciiBlank(*p)) return false;
    const PlainField kind = plainField(name_text);
    if (kind == PlainField::kRefused || count == kMostFields) return false;
    if (kind == PlainField::kContentLength) {
      if (has_length || value_text.empty() || value_text.size() > 18) return false;
      for (const char c : value_text) {
        if (!isAsciiDigit(c)) return false;
        length = length * 10 + static_cast<uint64_t>(c - '0');
      }
      has_length = true;
    }
    if (kind == PlainField::kConnection && !equalsIgnoringAsciiCase(value_text, "close") &&
        !equalsIgnoringAsciiCase(value_text, "keep-alive")) {
      return false;
    }
    fields[count++] = {kind, name_text.data(), name_text.size(), value_text.data(),
                       value_text.size()};
  }
  const bool no_body = code == 204 || code == 304;
  if (!no_body && !has_length) return false;

  // The head is plain: read it as the general parser's callbacks would have.
  onStatus(code, reason_text, 11);
  for (size_t i = 0; i < count; ++i) {
    const Field& field = fields[i];
    // onField() keeps nothing of these (a 200 to kCollectUnlessOk keeps its framing only).
    if (!keep_fields_ && field.kind == PlainField::kOther) continue;
    bool bad = false;
    onField(parserFieldNumber(field.kind), std::string_view(field.name, field.name_size),
            std::string_view(field.value, field.value_size), &bad);
  }
  onHeadDone(false);
  plain_ = true;
  plain_left_ = no_body ? 0 : length;
  *used = static_cast<size_t>(p - data);
  return true;
}

AnswerReader::Status AnswerReader::feedPlainBody(const char* data, size_t size) {
  const size_t taken = plain_left_ < size ? static_cast<size_t>(plain_left_) : size;
  if (taken > 0) {
    if (!onBody(std::string_view(data, taken))) return Status::kFailed;
    plain_left_ -= taken;
  }
  if (plain_left_ > 0) return Status::kNeedMore;
  if (taken < size) extra_bytes_ = true;
  return Status::kDone;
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
  if (done()) {
    extra_bytes_ = true;
    return Status::kDone;
  }
  if (plain_) return feedPlainBody(data, size);
  const bool first_bytes = !started_;
  if (first_bytes) first_byte_ = data[0];
  started_ = true;
  // Beast looks for the end of the head before it reads the status line; garbage (or a TLS
  // record) is refused at once instead of after the peer closes.
  if (!head_done_ && !looksLikeHttp(data, size)) {
    const std::string_view start(data, size < 40 ? size : 40);
    fail(Failure::kMalformed, "not an HTTP answer, it begins " + quoted(start));
    return Status::kFailed;
  }
  size_t used = 0;
  if (first_bytes && readPlainHead(data, size, &used)) {
    return feedPlainBody(data + used, size - used);
  }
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
  if (plain_) {
    if (done()) return Status::kDone;
    fail(Failure::kEndedEarly);
    return Status::kFailed;
  }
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
  // On the plain path an HTTP/1.1 answer framed by itself: only "close" ends the connection.
  if (plain_) return done() && !extra_bytes_ && !response_->close;
  const Parser& parser = *parser_->parser;
  return parser.is_done() && !ended_by_close_ && !extra_bytes_ && !response_->close &&
         parser.keep_alive();
}

void AnswerReader::trim() {
  if (pending_.capacity() > size_t{64} * 1024) std::string().swap(pending_);
}
