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
  if (!parseErrorDocument(body, &document, &error)) {
    fuzzCheck(!error.empty(), "a malformed body has the decoder's reason");
  }
  return 0;
}
