// Debian's stb_image (2.27) as the pictures' decoder, built in a file of
// its own: PNG and JPEG only, sides of at most kMaxSide, memory drawn from
// a budget and zeroed. Callers check the bytes first (see picture.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace velmorine::cover::decoder {

struct Free {
  void operator()(unsigned char* p) const;
};
using Image = std::unique_ptr<unsigned char, Free>;

// The sides from the header, the decoder holding at most room bytes.
bool Info(std::string_view bytes, int64_t room, int& w, int& h);
// w x h RGBA pixels, rows from the top; null when the decoder refuses or
// would need more than room bytes.
Image Load(std::string_view bytes, int64_t room, int& w, int& h);

}  // namespace velmorine::cover::decoder
