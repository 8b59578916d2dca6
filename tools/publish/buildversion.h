// The version a launcher build was made as, read out of its ELF note without
// running it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace velmorine::publish {

// The version in the ".note.velmorine.version" note of an ELF executable's
// bytes.
[[nodiscard]] Result<std::string> NoteVersion(std::string_view elf);
// The version of the launcher an artifact holds: a ".tar.gz" archive taken
// apart with the launcher's own rules, or a ".exe" binary as it is.
[[nodiscard]] Result<std::string> ArtifactVersion(const std::string& path);

}  // namespace velmorine::publish
