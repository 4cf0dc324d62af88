// The HTTP answer reader: the input as the bytes a connection receives, fed in pieces whose
// sizes the first byte picks, under each body mode in turn. Each reading is made twice, with the
// plain path for common heads and with the general parser only, and the two must agree on
// everything the answer gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "http/answer_reader.h"

namespace {

// Replays each input as the bytes of an HTTP answer and aborts when the reader breaks a rule or
// its two parsing paths disagree. The entry point picks body modes and piece sizes, readBothWays()
// makes one reading with the plain path on and one with it off, and readAs() feeds the bytes,
// checks the rules that hold for a single reading and returns what it saw in a Reading. The plain
// path switch belongs to the reader class, not to one reader, so it has to be set before each
// reading and put back afterwards.
struct Reading {
  AnswerReader::Status status = AnswerReader::Status::kNeedMore;
  AnswerReader::Failure failure = AnswerReader::Failure::kNone;
  std::string detail;
  bool reusable = false;
  bool head_done = false;
  bool plainly = false;
  Response response;
};

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Plain vectors compare names, values and their order in one step.
Fields fieldsOf(const HeaderSet& headers) {
  Fields fields;
  for (const auto& [name, values] : headers) fields.emplace_back(name, values);
  return fields;
}

Reading readAs(BodyMode mode, bool asked_gzip, size_t piece, const char* data, size_t size) {
  Reading reading;
  // The reader fills this response in place through the pointer given to start(), so reading has
  // to exist for as long as bytes are fed.
  Response& response = reading.response;
  AnswerReader reader;
  reader.start(&response, mode, false, asked_gzip, false);
  AnswerReader::Status status = AnswerReader::Status::kNeedMore;
  size_t at = 0;
  // Stops as soon as the answer is done or has failed, so bytes behind its end are never fed. The
  // piece size must not be zero, or the loop would not advance.
  while (at < size && status == AnswerReader::Status::kNeedMore) {
    // The last piece is what is left: 10 bytes in pieces of 4 go in as 4, 4 and 2.
    const size_t n = size - at < piece ? size - at : piece;
    status = reader.feed(data + at, n);
    at += n;
  }
  // The input ran out while the reader wanted more, which stands for the connection closing. Empty
  // input comes straight here. After finish() the status must be done or failed.
  if (status == AnswerReader::Status::kNeedMore) status = reader.finish();
  reading.status = status;
  reading.failure = reader.failure();
  reading.detail = reader.detail();
  reading.reusable = reader.reusable();
  reading.head_done = reader.headDone();
  reading.plainly = reader.readPlainly();
  // A failed answer may have filled only part of the response, so the rules further down are
  // checked for finished answers alone.
  if (status == AnswerReader::Status::kFailed) {
    fuzzCheck(reader.failure() != AnswerReader::Failure::kNone, "a failure has its cause");
    fuzzCheck(!reader.reusable(), "a failed answer never leaves its connection for reuse");
    return reading;
  }
  fuzzCheck(status == AnswerReader::Status::kDone, "finish() ends every answer");
  fuzzCheck(response.status_code >= 100 && response.status_code <= 999, "a three-digit status");
  fuzzCheck(response.status_code >= 200, "an interim answer never stands as the final one");
  fuzzCheck(response.status.compare(0, 3, std::to_string(response.status_code)) == 0,
            "the status text begins with its code");
  fuzzCheck(response.content_length >= -1, "a length is -1 or a count");
  if (mode == BodyMode::kDiscard) fuzzCheck(response.body.empty(), "a dropped body keeps nothing");
  if (mode == BodyMode::kCollect) {
    fuzzCheck(response.body.size() == response.body_bytes, "a collected body is whole");
    fuzzCheck(response.body.size() <= AnswerReader::kCollectLimit, "collected bodies are bounded");
  }
  if (mode == BodyMode::kCollectUnlessOk) {
    fuzzCheck(response.body.size() <= AnswerReader::kKeptLimit, "kept bodies are bounded");
    // With status 404 and 10 body bytes, the kept and omitted counts must add up to 10. With
    // status 200 both must be 0, however long the body was.
    fuzzCheck(response.body.size() + response.body_omitted ==
                  (response.status_code == 200 ? 0 : response.body_bytes),
              "what is kept and what is left out add up to the body");
    if (response.status_code == 200) {
      for (const auto& [name, values] : response.headers) {
        fuzzCheck(name == "Content-Length" || name == "Connection" || name == "Transfer-Encoding" ||
                      name == "Trailer" || name == "Content-Encoding",
                  "a 200 keeps only the headers of its framing");
      }
      fuzzCheck(response.trailer.empty(), "a 200 keeps no trailer");
    }
  }
  return reading;
}

void readBothWays(BodyMode mode, bool asked_gzip, size_t piece, const char* data, size_t size) {
  AnswerReader::setPlainPathForTesting(true);
  const Reading a = readAs(mode, asked_gzip, piece, data, size);
  AnswerReader::setPlainPathForTesting(false);
  const Reading b = readAs(mode, asked_gzip, piece, data, size);
  // libFuzzer runs many inputs in one process, so the switch goes back on for whatever reads next.
  AnswerReader::setPlainPathForTesting(true);
  // Nothing is asked of the first reading here, since a less common head may go to the general
  // parser even with the plain path on.
  fuzzCheck(!b.plainly, "the plain path can be turned off");
  fuzzCheck(a.status == b.status, "both ways end alike");
  fuzzCheck(a.failure == b.failure && a.detail == b.detail, "both ways fail alike");
  fuzzCheck(a.reusable == b.reusable, "both ways leave the connection alike");
  fuzzCheck(a.head_done == b.head_done, "both ways read the head alike");
  // If the head itself failed, the two paths may have stopped with different fields filled in. A
  // failure after the head still has everything compared, including the part of the body read so
  // far.
  if (a.status == AnswerReader::Status::kFailed && !a.head_done) return;
  const Response& x = a.response;
  const Response& y = b.response;
  fuzzCheck(x.status == y.status && x.status_code == y.status_code, "the same status");
  fuzzCheck(x.proto == y.proto && x.proto_major == y.proto_major && x.proto_minor == y.proto_minor,
            "the same version");
  fuzzCheck(fieldsOf(x.headers) == fieldsOf(y.headers), "the same headers");
  fuzzCheck(fieldsOf(x.trailer) == fieldsOf(y.trailer), "the same trailer");
  fuzzCheck(x.content_length == y.content_length, "the same length");
  fuzzCheck(x.transfer_encoding == y.transfer_encoding, "the same transfer coding");
  fuzzCheck(x.close == y.close && x.uncompressed == y.uncompressed, "the same connection fields");
  fuzzCheck(x.body == y.body && x.body_bytes == y.body_bytes && x.body_omitted == y.body_omitted,
            "the same body");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is read below, so there must be one.
  if (size == 0) return 0;
  // Gives 1 to 64, never 0: a first byte of 200 leaves 8 and makes pieces of 9. The byte itself is
  // not part of the answer.
  const size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  // Small pieces, and the whole input at once, which the plain path reads.
  readBothWays(BodyMode::kCollect, true, piece, bytes, size - 1);
  // As a piece size, size is one more than the bytes passed, so they go in with a single feed. It
  // is also at least 1 when no bytes are left.
  readBothWays(BodyMode::kCollect, true, size, bytes, size - 1);
  readBothWays(BodyMode::kCollectUnlessOk, true, size, bytes, size - 1);
  readBothWays(BodyMode::kDiscard, false, piece, bytes, size - 1);
  readBothWays(BodyMode::kDiscard, false, size, bytes, size - 1);
  return 0;
}
