// A game's picture as the launcher accepts it: a PNG or JPEG of at most
// 4 MiB and 4,096 pixels a side, decoded to RGBA pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace velmorine::cover {

inline const Err ErrUnusable = NewError("cover: unusable picture");

inline constexpr int64_t kMaxBytes = int64_t{4} << 20;
inline constexpr int kMaxSide = 4096;

struct Size {
  int W = 0, H = 0;
};

struct Pixels {
  int W = 0, H = 0;
  std::vector<uint8_t> RGBA;  // W * H * 4 bytes, rows from the top
};

// The picture's size, read from its header (and a JPEG's markers: at most
// 100 scans, sound Huffman tables, each defined before a scan names it)
// without decoding it; ErrUnusable for anything but a PNG or JPEG within
// the bounds.
[[nodiscard]] Result<Size> Probe(std::string_view bytes);
// The whole picture, scaled down (proportions kept) to fit within maxW x
// maxH pixels when it is larger: what is drawn never needs more.
[[nodiscard]] Result<Pixels> Decode(std::string_view bytes, int maxW, int maxH);

}  // namespace velmorine::cover
