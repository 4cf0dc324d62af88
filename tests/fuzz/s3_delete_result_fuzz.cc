// The reader of a DeleteObjects reply's per-key errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/s3_xml.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<DeleteError> errors;
  std::string error;
  const bool read = parseDeleteResult(body, &errors, &error);
  if (!read) fuzzCheck(!error.empty(), "a reply that is no document has the decoder's reason");
  // An entry needs an element whose local name is Error, prefixed (<s3:Error>) or not.
  if (read && body.find("Error") == std::string_view::npos) {
    fuzzCheck(errors.empty(), "a reply without Error elements lists no failed key");
  }
  return 0;
}
