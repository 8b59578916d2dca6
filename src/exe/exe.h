// The running executable: where it is, copying an executable into place,
// replacing one file by another, and restarting the process from a file.
#pragma once

#include <string>

#include "base/errors.h"

namespace velmorine::exe {

// The running executable's path with every symbolic link resolved.
[[nodiscard]] Result<std::string> Current();
// Copies an executable so that dst is replaced in one step (0755, flushed to
// disk before the rename: a power cut leaves the old file or the new one).
[[nodiscard]] Err Copy(const std::string& src, const std::string& dst);
// Puts src in place of dst with one rename.
[[nodiscard]] Err Replace(const std::string& src, const std::string& dst);
// Replaces the running process by the executable at path, with the same
// arguments and environment. Returns only on failure.
[[nodiscard]] Err Restart(const std::string& path);
// Whether two paths name the same file (device and inode), whatever links
// lie on the way.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace velmorine::exe
