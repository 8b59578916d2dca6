// The installed copy of the launcher, its icon and its desktop menu entry.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "store/store.h"

namespace velmorine::desktop {

// Whose launcher it is: Id, a safe file name, names the installed copy, the
// icon, the desktop entry and the window class the entry matches; Name is
// shown in the menu.
struct Identity {
  std::string_view Id;
  std::string_view Name;
};

// Where the installed launcher lives: BinDir/Id.
std::string Target(const store::Store& st, const Identity& who);
// Copies the running executable to Target, then writes icon and entry.
[[nodiscard]] Err Install(const store::Store& st, const std::string& running, std::string_view icon, const Identity& who);
// Writes the icon (0644) and the desktop entry (0644) for the launcher at path.
[[nodiscard]] Err registerEntry(const store::Store& st, const std::string& path, std::string_view icon, const Identity& who);
// The desktop entry's bytes for a launcher and an icon path.
std::string Entry(const std::string& exe, const std::string& iconPath, const Identity& who);

// Exec quoting and string escaping of freedesktop.org desktop entry files.
std::string quoteExec(std::string_view path);
std::string escapeValue(std::string_view s);

}  // namespace velmorine::desktop
