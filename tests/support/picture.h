// Pictures for tests: PNG or JPEG bytes of a given size, in one colour with
// a lighter diagonal band, so that a drawn picture can be told from the
// panel behind it.
#pragma once

#include <cstdint>
#include <string>

namespace velmorine::testing {

std::string PNG(int w, int h, unsigned rgb = 0x3355AA);
std::string JPEG(int w, int h, unsigned rgb = 0x3355AA);
// An interlaced, black w x h PNG whose data inflates to inflated bytes:
// all but what its sides need is surplus a decoder may not keep.
std::string InflatingPNG(int w, int h, int64_t inflated);

}  // namespace velmorine::testing
