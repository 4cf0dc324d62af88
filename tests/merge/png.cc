/*
 * Turns PNG bytes into packed RGB. decode walks the chunks to take the size from IHDR and join the
 * IDAT payloads, inflates those as one zlib stream, then undoes each row's filter from top to
 * bottom. be32 reads the chunk integers and paeth supplies one of the predictors. rgb is filled
 * only after the last check, so it is empty whenever error is set.
 */
#include "png.h"

#include <zlib.h>

#include <cstdlib>

namespace png {

namespace {

// Each byte goes through uint8_t first because char may be signed, and a negative value would
// spread ones over the higher bytes. The caller makes sure that four bytes exist from at on.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// Ties go to a, then b, then c, as PNG requires. With a=3, b=3, c=1, p is 5 and pa and pb are both
// 2, so a wins.
uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

}  // namespace

Image decode(const std::string& bytes) {
  Image image;
  if (bytes.size() < 8 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    image.error = "not a PNG";
    return image;
  }
  std::string data;
  int channels = 0;
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = be32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    // A chunk that claims more than is left ends the walk; the checks below judge what was
    // gathered so far.
    if (at + 12 + length > bytes.size()) break;
    if (type == "IHDR") {
      image.width = static_cast<int>(be32(bytes, at + 8));
      image.height = static_cast<int>(be32(bytes, at + 12));
      const int depth = static_cast<uint8_t>(bytes[at + 16]);
      const int colour = static_cast<uint8_t>(bytes[at + 17]);
      const int interlace = static_cast<uint8_t>(bytes[at + 20]);
      channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) {
        image.error = "unsupported PNG kind";
        return image;
      }
    } else if (type == "IDAT") {
      data += bytes.substr(at + 8, length);
    }
    at += 12 + length;
  }
  if (channels == 0 || image.width <= 0 || image.height <= 0 || image.width > 20000 ||
      image.height > 20000) {
    image.error = "no usable IHDR";
    return image;
  }
  const size_t stride = static_cast<size_t>(image.width) * channels;
  // Each row has a filter byte before its pixels: 10 RGBA pixels make a stride of 40 and take 41
  // bytes.
  std::vector<uint8_t> raw((stride + 1) * static_cast<size_t>(image.height));
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(data.data()), data.size()) !=
          Z_OK ||
      raw_size != raw.size()) {
    image.error = "bad image data";
    return image;
  }
  std::vector<uint8_t> previous(stride, 0), row(stride);
  image.rgb.reserve(static_cast<size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* line = raw.data() + static_cast<size_t>(y) * (stride + 1);
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= static_cast<size_t>(channels) ? row[i - channels] : 0;
      const int b = previous[i];
      const int c = i >= static_cast<size_t>(channels) ? previous[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          break;
      }
      // The sum wraps modulo 256: 250 plus a prediction of 10 gives 4.
      row[i] = static_cast<uint8_t>(line[1 + i] + predicted);
    }
    for (int x = 0; x < image.width; ++x) {
      for (int k = 0; k < 3; ++k) image.rgb.push_back(row[static_cast<size_t>(x) * channels + k]);
    }
    previous = row;
  }
  return image;
}

}  // namespace png
