/*
 * Builds image bytes for tests. pixels fills an RGB buffer with one colour and a lighter diagonal
 * band, which PNG and JPEG encode with the stb writers into a string through append. InflatingPNG
 * instead assembles a PNG by hand from chunk calls, its image data a compressed run of zero bytes
 * of a chosen length.
 */
#include "tests/support/picture.h"

#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/crc.hpp>

// Exported by the stb library, declared only in its implementation part.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace velmorine::testing {
namespace {

std::vector<unsigned char> pixels(int w, int h, unsigned rgb) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The band repeats every 64 steps of x - y; abs covers the negative remainder when y > x, so
      // x=0, y=10 gives -10, abs 10, inside the 16-wide band.
      const bool band = std::abs((x - y) % 64) < 16;
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) {
        // Channel 0 takes bits 16 to 23, so 0x3355AA gives 0x33 = 51 for red, raised to 131 inside
        // the band, with 255 as the cap.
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

void be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  be32(out, static_cast<uint32_t>(data.size()));
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  out.append(type);
  out.append(data);
  // The CRC covers the type and the data but not the length, as PNG requires.
  be32(out, crc.checksum());
}

}  // namespace

std::string InflatingPNG(int w, int h, int64_t inflated) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(w));
  be32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x01", 5);  // 8-bit RGB, interlaced
  chunk(out, "IHDR", ihdr);
  // The data does not depend on w and h: any count of zero bytes, so the inflated size is set by
  // the caller alone.
  std::vector<unsigned char> zeros(static_cast<size_t>(inflated), 0);
  int n = 0;
  unsigned char* z = stbi_zlib_compress(zeros.data(), static_cast<int>(zeros.size()), &n, 8);
  chunk(out, "IDAT", std::string_view(reinterpret_cast<const char*>(z), static_cast<size_t>(n)));
  std::free(z);
  chunk(out, "IEND", "");
  return out;
}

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
