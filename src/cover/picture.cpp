#include "cover/picture.h"

#include <stb/stb_image_resize.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "cover/decoder.h"

namespace velmorine::cover {
namespace {

// Room for the largest honest decode of w x h pixels: a 16-bit RGBA PNG,
// interlaced (its data buffer may double once), beside its output, plus
// the compressed data and the decoder's own tables.
constexpr int64_t kSlack = int64_t{16} << 20;
int64_t roomFor(Size s) { return int64_t{32} * s.W * s.H + kSlack; }

bool pngOrJpeg(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xff\xd8\xff");
}

// A progressive JPEG's scans each walk every block of the picture again:
// 4 MB of tiny scans over 4,096 x 4,096 pixels kept the decoder busy for
// 45 s. An honest picture has about ten.
constexpr int kMaxScans = 100;

// The decoder's fast lookup holds a code's index in a byte, 255 meaning
// "longer than 9 bits": a 256th code of at most 9 bits is then decoded as
// another symbol (and fails the decoder's own assertion).
constexpr int kFastBits = 9;

// Whether 16 counts (of codes of 1 to 16 bits) make a canonical
// Huffman code the decoder handles: at most 256 codes (it writes more past
// its table), no more codes of a length than the shorter ones leave room
// for (Kraft's sum at most 1), and a 256th code longer than its fast lookup.
bool huffmanSound(const int (&counts)[16]) {
  int64_t room = 1, codes = 0;  // codes still free at the current length
  int longest = 0;
  for (int len = 1; len <= 16; ++len) {
    room *= 2;
    const int n = counts[len - 1];
    if (n > room) return false;
    room -= n;
    codes += n;
    if (n > 0) longest = len;
  }
  return codes <= 256 && (codes < 256 || longest > kFastBits);
}

// A JPEG's markers read as the decoder reads them, without decoding: byte
// by byte, a byte past the end reading as 0.
class JpegWalk {
 public:
  static constexpr int kNone = 0xFF;  // no marker where one was expected

  explicit JpegWalk(std::string_view b) : b_(b) {}
  bool End() const { return at_ >= b_.size(); }
  int Byte() { return at_ < b_.size() ? static_cast<unsigned char>(b_[at_++]) : 0; }
  int Word() {
    const int hi = Byte();
    return (hi << 8) | Byte();
  }
  void Skip(int64_t n) { at_ = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(b_.size()), static_cast<int64_t>(at_) + n)); }
  // The next marker, past fill bytes; kNone when the next byte is no 0xFF.
  int Marker() {
    int x = Byte();
    if (x != 0xFF) return kNone;
    while (x == 0xFF) x = Byte();
    return x;
  }
  // Past a scan's coded data, to the marker that ends it: the first 0xFF
  // not followed by a stuffed 0x00 or a restart marker. The decoder either
  // stops there too, or fails at a 0xFF before it.
  void SkipCodedData() {
    while (at_ < b_.size()) {
      if (static_cast<unsigned char>(b_[at_]) != 0xFF) {
        ++at_;
        continue;
      }
      size_t k = at_ + 1;
      while (k < b_.size() && static_cast<unsigned char>(b_[k]) == 0xFF) ++k;
      const int c = k < b_.size() ? static_cast<unsigned char>(b_[k]) : 0;
      if (k < b_.size() && c != 0 && (c < 0xD0 || c > 0xD7)) return;
      at_ = k + 1;
    }
  }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

// Whether a JPEG is one the decoder may be handed, its markers walked as
// the decoder walks them: at most kMaxScans scans, sound Huffman tables,
// and no scan naming a table that no table before it defined (the decoder
// would read one it never wrote). A marker the decoder would fail at is
// refused here already.
bool jpegSound(std::string_view b) {
  JpegWalk w(b);
  bool defined[2][4] = {};  // [DC, AC][table]
  // One segment other than a frame or a scan, as the decoder takes it.
  const auto segment = [&](int m) {
    if (m == 0xDD) {  // restart interval
      const bool four = w.Word() == 4;
      w.Word();
      return four;
    }
    if (m == 0xDB) {  // quantization tables
      int left = w.Word() - 2;
      while (left > 0) {
        const int q = w.Byte();
        if (q >> 4 > 1 || (q & 15) > 3) return false;
        w.Skip(q >> 4 ? 128 : 64);
        left -= q >> 4 ? 129 : 65;
      }
      return left == 0;
    }
    if (m == 0xC4) {  // Huffman tables: the decoder reads on while the length says more are left
      int left = w.Word() - 2;
      while (left > 0) {
        const int q = w.Byte(), tc = q >> 4, th = q & 15;
        if (tc > 1 || th > 3) return false;
        int counts[16], n = 0;
        for (int& c : counts) n += (c = w.Byte());
        if (!huffmanSound(counts)) return false;
        defined[tc][th] = true;
        w.Skip(n);
        left -= 17 + n;
      }
      return left == 0;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {  // application data, comments
      const int len = w.Word();
      if (len < 2) return false;
      w.Skip(len - 2);
      return true;
    }
    return false;  // unknown, or no marker at all
  };
  const auto frame = [](int m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; };

  if (w.Marker() != 0xD8) return false;
  int m = w.Marker();
  while (!frame(m)) {
    if (!segment(m)) return false;
    // Bytes before the next marker are passed over here, and only here.
    for (m = w.Marker(); m == JpegWalk::kNone; m = w.Marker()) {
      if (w.End()) return false;
    }
  }
  const bool progressive = m == 0xC2;
  const int frameLen = w.Word();
  w.Skip(5);
  const int components = w.Byte();
  if (frameLen != 8 + 3 * components) return false;
  w.Skip(3 * components);
  int scans = 0;
  for (m = w.Marker(); m != 0xD9; m = w.Marker()) {
    if (m == 0xDC) {  // number of lines
      w.Skip(4);
    } else if (m != 0xDA) {
      if (!segment(m)) return false;
    } else {
      if (++scans > kMaxScans) return false;
      const int len = w.Word(), n = w.Byte();
      if (n < 1 || n > 4 || len != 6 + 2 * n) return false;
      int tables[4];
      for (int c = 0; c < n; ++c) {
        w.Byte();  // the component
        tables[c] = w.Byte();
      }
      const int ss = w.Byte();
      w.Byte();  // the last coefficient
      const int ah = w.Byte() >> 4;
      // A progressive scan decodes either DC terms (their first pass only,
      // with the DC table) or AC terms (with the AC table); a sequential
      // one both.
      const bool dc = !progressive || (ss == 0 && ah == 0), ac = !progressive || ss > 0;
      for (int c = 0; c < n; ++c) {
        const int td = tables[c] >> 4, ta = tables[c] & 15;
        if (td > 3 || ta > 3 || (dc && !defined[0][td]) || (ac && !defined[1][ta])) return false;
      }
      w.SkipCodedData();
    }
  }
  return true;
}

// Whether a PNG's first data chunk holds something: the decoder copies an
// empty one to a buffer it has not made yet (a null pointer to memcpy).
bool pngSound(std::string_view b) {
  const auto at = [&b](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0u; };
  for (size_t i = 8; i + 8 <= b.size();) {
    const size_t len = (size_t{at(i)} << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3);
    if (b.substr(i + 4, 4) == "IDAT") return len > 0;
    i += 12 + len;
  }
  return true;
}

}  // namespace

Result<Size> Probe(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxBytes || !pngOrJpeg(bytes)) return Fail(ErrUnusable);
  if (bytes.starts_with("\xff\xd8") ? !jpegSound(bytes) : !pngSound(bytes)) return Fail(ErrUnusable);
  Size s;
  if (!decoder::Info(bytes, kSlack, s.W, s.H)) return Fail(ErrUnusable);
  if (s.W <= 0 || s.H <= 0 || s.W > kMaxSide || s.H > kMaxSide) return Fail(ErrUnusable);
  return s;
}

Result<Pixels> Decode(std::string_view bytes, int maxW, int maxH) {
  ASSIGN_OR_RETURN(Size s, Probe(bytes));
  int w = 0, h = 0;
  const decoder::Image px = decoder::Load(bytes, roomFor(s), w, h);
  if (!px || w != s.W || h != s.H) return Fail(ErrUnusable);
  const double k = std::min({1.0, static_cast<double>(std::max(1, maxW)) / w, static_cast<double>(std::max(1, maxH)) / h});
  Pixels out;
  out.W = std::max(1, static_cast<int>(w * k + 0.5));
  out.H = std::max(1, static_cast<int>(h * k + 0.5));
  out.RGBA.resize(static_cast<size_t>(out.W) * out.H * 4);
  if (out.W == w && out.H == h) {
    std::copy_n(px.get(), out.RGBA.size(), out.RGBA.data());
    return out;
  }
  if (stbir_resize_uint8(px.get(), w, h, 0, out.RGBA.data(), out.W, out.H, 0, 4) != 1) return Fail(ErrUnusable);
  return out;
}

}  // namespace velmorine::cover
