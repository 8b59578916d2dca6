// The launcher's version as an ELF note (".note.velmorine.version", owner
// "Velmorine", type 1), so that the publisher's tool reads it out of a build
// without running it: a build announced under another version than its own
// would be downloaded again at every start.
#include <cstddef>
#include <cstdint>

#include "buildinfo.h"

namespace velmorine {
namespace {

constexpr size_t kDescSize = sizeof buildinfo::kVersion;

struct VersionNote {
  uint32_t namesz = 10;  // "Velmorine" and its NUL
  uint32_t descsz = kDescSize;
  uint32_t type = 1;
  char name[12] = "Velmorine";
  char desc[(kDescSize + 3) / 4 * 4] = {};
};

constexpr VersionNote makeNote() {
  VersionNote n;
  for (size_t i = 0; i < kDescSize; ++i) n.desc[i] = buildinfo::kVersion[i];
  return n;
}

[[gnu::used, gnu::section(".note.velmorine.version")]] alignas(4) const VersionNote kVersionNote = makeNote();

}  // namespace
}  // namespace velmorine
