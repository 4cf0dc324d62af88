// The reader of an S3 error answer's body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bucket/s3_xml.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  S3ErrorDocument document;
  std::string error;
  const bool read = parseErrorDocument(body, &document, &error);
  if (!read) fuzzCheck(!error.empty(), "a malformed body has the decoder's reason");
  // A body with no element at all (a proxy's "Bad Gateway") is read, and holds no code.
  if (body.find('<') == std::string_view::npos) {
    fuzzCheck(read && document.code.empty() && document.message.empty(),
              "a body without markup is read as no code");
  }
  return 0;
}
