// The HTTP answer reader: the input as the bytes a connection receives, fed in pieces whose
// sizes the first byte picks, under each body mode in turn.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "http/answer_reader.h"

namespace {

void readAs(BodyMode mode, bool asked_gzip, size_t piece, const char* data, size_t size) {
  Response response;
  AnswerReader reader;
  reader.start(&response, mode, false, asked_gzip, false);
  AnswerReader::Status status = AnswerReader::Status::kNeedMore;
  size_t at = 0;
  while (at < size && status == AnswerReader::Status::kNeedMore) {
    const size_t n = size - at < piece ? size - at : piece;
    status = reader.feed(data + at, n);
    at += n;
  }
  if (status == AnswerReader::Status::kNeedMore) status = reader.finish();
  if (status == AnswerReader::Status::kFailed) {
    fuzzCheck(reader.failure() != AnswerReader::Failure::kNone, "a failure has its cause");
    fuzzCheck(!reader.reusable(), "a failed answer never leaves its connection for reuse");
    return;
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  readAs(BodyMode::kCollect, true, piece, bytes, size - 1);
  readAs(BodyMode::kCollectUnlessOk, true, size, bytes, size - 1);
  readAs(BodyMode::kDiscard, false, piece, bytes, size - 1);
  return 0;
}
