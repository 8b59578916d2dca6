#include "cover/decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "cover/picture.h"

namespace velmorine::cover {
namespace {

// What the decoder may hold at once, counted by its allocator: a PNG's data
// may inflate to far more than its sides need (a 1.5 MB picture of one
// pixel took 1.5 GB), and the decoder keeps inflating into a growing buffer.
thread_local int64_t budget = 0;

// Each block starts with its size, so that a free gives it back.
constexpr size_t kHead = alignof(std::max_align_t);

void* budgeted(size_t n) {
  if (n > static_cast<size_t>(std::max<int64_t>(budget, 0))) return nullptr;
  // Zeroed: whatever the decoder reads before it writes (a table a scan
  // names that nothing defined) is the same harmless nothing every time.
  auto* p = static_cast<unsigned char*>(std::calloc(1, n + kHead));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  budget -= static_cast<int64_t>(n);
  return p + kHead;
}

void unbudgeted(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHead;
  size_t n = 0;
  std::memcpy(&n, p, sizeof n);
  budget += static_cast<int64_t>(n);
  std::free(p);
}

void* rebudgeted(void* q, size_t n) {
  if (q == nullptr) return budgeted(n);
  size_t old = 0;
  std::memcpy(&old, static_cast<unsigned char*>(q) - kHead, sizeof old);
  void* p = budgeted(n);
  if (p == nullptr) return nullptr;  // q stays whole, as realloc leaves it
  std::memcpy(p, q, std::min(old, n));
  unbudgeted(q);
  return p;
}

}  // namespace
}  // namespace velmorine::cover

// The decoder of our own, private to this file: PNG and JPEG only, sides
// of at most kMaxSide, and memory drawn from the budget above.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 4096
#define STBI_MALLOC(n) velmorine::cover::budgeted(n)
#define STBI_REALLOC(p, n) velmorine::cover::rebudgeted(p, n)
#define STBI_FREE(p) velmorine::cover::unbudgeted(p)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop


namespace velmorine::cover::decoder {

static_assert(STBI_MAX_DIMENSIONS == kMaxSide);

bool Info(std::string_view bytes, int64_t room, int& w, int& h) {
  int comp = 0;
  budget = room;
  return stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                               &comp) == 1;
}

Image Load(std::string_view bytes, int64_t room, int& w, int& h) {
  budget = room;
  return Image(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                                     &h, nullptr, 4));
}

void Free::operator()(unsigned char* p) const { stbi_image_free(p); }

}  // namespace velmorine::cover::decoder
