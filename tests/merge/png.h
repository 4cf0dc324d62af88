#ifndef MERGE_PNG_H_
#define MERGE_PNG_H_

#include <cstdint>
#include <string>
#include <vector>

namespace png {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  std::string error;         // empty when decoded
};

// Decodes an 8-bit, non-interlaced truecolour PNG (with or without alpha; alpha is dropped),
// which is what a browser's screenshot writes.
Image decode(const std::string& bytes);

}  // namespace png

#endif  // MERGE_PNG_H_
