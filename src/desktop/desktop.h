// The installed copy of the launcher, its icon and its desktop menu entry.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "store/store.h"

namespace velmorine::desktop {

// Where the installed launcher lives: BinDir/velmorine.
std::string Target(const store::Store& st);
// Copies the running executable to Target, then writes icon and entry.
Err Install(const store::Store& st, const std::string& running, std::string_view icon);
// Writes the icon (0644) and the desktop entry (0644) for the launcher at path.
Err registerEntry(const store::Store& st, const std::string& path, std::string_view icon);
// The desktop entry's bytes for a launcher and an icon path.
std::string Entry(const std::string& exe, const std::string& iconPath);

// Exec quoting and string escaping of freedesktop.org desktop entry files.
std::string quoteExec(std::string_view path);
std::string escapeValue(std::string_view s);

}  // namespace velmorine::desktop
