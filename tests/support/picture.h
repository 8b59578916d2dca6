// Pictures for tests: PNG or JPEG bytes of a given size, in one colour with
// a lighter diagonal band, so that a drawn picture can be told from the
// panel behind it.
#pragma once

#include <string>

namespace velmorine::testing {

std::string PNG(int w, int h, unsigned rgb = 0x3355AA);
std::string JPEG(int w, int h, unsigned rgb = 0x3355AA);

}  // namespace velmorine::testing
