#ifndef HTTP_ANSWER_H_
#define HTTP_ANSWER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "http/client.h"

class HeaderSet;

// Fills a Response from an answer as libcurl hands it over: the head line by line (status lines
// of interim answers included), then the body in pieces, then any trailer lines. Holds no memory
// of its own beyond the last header name, so one reader per thread serves every exchange.
class AnswerReader {
 public:
  // Starts reading the answer of a new exchange into *response, which is cleared. A HEAD request
  // and a gzip that the transport asked for change the framing fields; tls is copied.
  void start(Response* response, BodyMode mode, bool head_request, bool asked_gzip, bool tls);
  // One line of the head or of the trailer, without its line end.
  void line(std::string_view line);
  // A piece of the (decoded) body: counted, and kept when the body mode says so for this status.
  void body(const char* data, size_t size);
  // Whether the final answer's head has been read to its blank line.
  bool headDone() const { return head_done_; }

 private:
  void startAnswer(std::string_view status_line);
  void finishHead();

  Response* response_ = nullptr;
  BodyMode mode_ = BodyMode::kDiscard;
  bool head_request_ = false;
  bool asked_gzip_ = false;
  bool tls_ = false;
  bool collect_ = false;
  bool head_done_ = false;         // after the final head further lines are trailers
  HeaderSet* last_set_ = nullptr;  // where the last header line went, for folded lines
  std::string last_name_;
};

#endif  // HTTP_ANSWER_H_
