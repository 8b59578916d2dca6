#include "cover/picture.h"

#include <fcntl.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <memory>

#include "base/fs.h"

namespace velmorine::cover {
namespace {

bool pngOrJpeg(std::string_view b) {
  return b.starts_with("\x89PNG\r\n\x1a\n") || b.starts_with("\xff\xd8\xff");
}

struct StbiFree {
  void operator()(stbi_uc* p) const { stbi_image_free(p); }
};

}  // namespace

Result<Size> Probe(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxBytes || !pngOrJpeg(bytes)) return Fail(ErrUnusable);
  Size s;
  int comp = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &s.W,
                            &s.H, &comp) != 1) {
    return Fail(ErrUnusable);
  }
  if (s.W <= 0 || s.H <= 0 || s.W > kMaxSide || s.H > kMaxSide) return Fail(ErrUnusable);
  return s;
}

Result<Pixels> Decode(std::string_view bytes, int maxW, int maxH) {
  ASSIGN_OR_RETURN(Size s, Probe(bytes));
  int w = 0, h = 0;
  std::unique_ptr<stbi_uc, StbiFree> px(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                                              static_cast<int>(bytes.size()), &w, &h, nullptr, 4));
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

Result<Pixels> DecodeFile(const std::string& path, int maxW, int maxH) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(PathErr("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBytes) return Fail(ErrUnusable);
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrUnusable);
    got += static_cast<size_t>(n);
  }
  return Decode(bytes, maxW, maxH);
}

}  // namespace velmorine::cover
