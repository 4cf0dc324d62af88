#include "http/answer.h"

#include <vector>

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether one of the comma-separated tokens of the header's values is token.
bool hasToken(const std::vector<std::string>* values, std::string_view token) {
  if (values == nullptr) return false;
  for (const std::string& value : *values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (equalsIgnoreCase(trimBlanks(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

int64_t parseLength(std::string_view text) {
  text = trimBlanks(text);
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void AnswerReader::start(Response* response, BodyMode mode, bool head_request, bool asked_gzip,
                         bool tls) {
  response->clear();
  response_ = response;
  mode_ = mode;
  head_request_ = head_request;
  asked_gzip_ = asked_gzip;
  tls_ = tls;
  collect_ = false;
  head_done_ = false;
  last_set_ = nullptr;
}

// A status line starts an answer afresh: after a 1xx interim answer the final one follows.
void AnswerReader::startAnswer(std::string_view line) {
  Response& r = *response_;
  r.clear();
  head_done_ = false;
  last_set_ = nullptr;
  const size_t space = line.find(' ');
  const std::string_view proto = line.substr(0, space);
  std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  r.proto.assign(proto);
  r.status.assign(status);
  r.status_code = 0;
  for (size_t i = 0; i < 3 && i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
    r.status_code = r.status_code * 10 + (status[i] - '0');
  }
  if (proto.size() == 8 && proto[6] == '.') {
    r.proto_major = proto[5] - '0';
    r.proto_minor = proto[7] - '0';
  } else if (proto == "HTTP/2") {
    r.proto_major = 2;
  }
}

void AnswerReader::line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    startAnswer(line);
    return;
  }
  Response& r = *response_;
  if (line.empty()) {
    if (!head_done_ && r.status_code >= 200) finishHead();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the value before it.
    if (last_set_ == nullptr) return;
    const std::vector<std::string>* values = last_set_->values(last_name_);
    if (values == nullptr || values->empty()) return;
    std::vector<std::string> joined = *values;
    joined.back().append(" ").append(trimBlanks(line));
    last_set_->remove(last_name_);
    for (const std::string& value : joined) last_set_->add(last_name_, value);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  last_set_ = head_done_ ? &r.trailer : &r.headers;
  last_name_.assign(line.substr(0, colon));
  last_set_->add(last_name_, trimBlanks(line.substr(colon + 1)));
}

// The answer's framing fields, and the headers that describe the wire rather than the body
// removed: Transfer-Encoding, a Content-Length beside chunking, a "close" Connection header, and
// Content-Encoding and Content-Length of a body that was gzip-decoded.
void AnswerReader::finishHead() {
  Response& r = *response_;
  HeaderSet& h = r.headers;
  bool chunked = false;
  if (const std::vector<std::string>* te = h.values("Transfer-Encoding")) {
    chunked = te->size() == 1 && equalsIgnoreCase(te->front(), "chunked") &&
              (r.proto_major > 1 || (r.proto_major == 1 && r.proto_minor >= 1));
    h.remove("Transfer-Encoding");
    if (chunked) r.transfer_encoding.emplace_back("chunked");
  }
  if (head_request_) {
    r.content_length = parseLength(h.get("Content-Length"));
  } else if (r.status_code == 204 || r.status_code == 304) {
    r.content_length = 0;
  } else if (chunked) {
    h.remove("Content-Length");
    r.content_length = -1;
  } else {
    r.content_length = h.has("Content-Length") ? parseLength(h.get("Content-Length")) : -1;
  }
  const std::vector<std::string>* connection = h.values("Connection");
  const bool asks_close = hasToken(connection, "close");
  if (r.proto_major == 1 && r.proto_minor == 0) {
    r.close = asks_close || !hasToken(connection, "keep-alive");
  } else {
    r.close = asks_close;
    if (asks_close) h.remove("Connection");
  }
  if (chunked) h.remove("Trailer");
  if (asked_gzip_ && equalsIgnoreCase(h.get("Content-Encoding"), "gzip")) {
    h.remove("Content-Encoding");
    h.remove("Content-Length");
    r.content_length = -1;
    r.uncompressed = true;
  }
  r.tls = tls_;
  collect_ =
      mode_ == BodyMode::kCollect || (mode_ == BodyMode::kCollectUnlessOk && r.status_code != 200);
  head_done_ = true;
}

void AnswerReader::body(const char* data, size_t size) {
  response_->body_bytes += size;
  if (collect_) response_->body.append(data, size);
}
