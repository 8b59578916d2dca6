#include "tests/support/picture.h"

#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace velmorine::testing {
namespace {

std::vector<unsigned char> pixels(int w, int h, unsigned rgb) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool band = std::abs((x - y) % 64) < 16;
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        const int v = (rgb >> (16 - 8 * c)) & 0xFF;
        p[c] = static_cast<unsigned char>(band ? std::min(255, v + 80) : v);
      }
    }
  }
  return px;
}

void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

std::string PNG(int w, int h, unsigned rgb) {
  const auto px = pixels(w, h, rgb);
  std::string out;
  stbi_write_png_to_func(append, &out, w, h, 3, px.data(), w * 3);
  return out;
}

std::string JPEG(int w, int h, unsigned rgb) {
  const auto px = pixels(w, h, rgb);
  std::string out;
  stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), 85);
  return out;
}

}  // namespace velmorine::testing
