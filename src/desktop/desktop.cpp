/*
 * Installs the launcher for one identity. Install copies the running executable to Target, then
 * registerEntry writes the icon and the desktop entry with WriteAtomic, both 0644. Entry builds
 * the entry text. Its Exec value passes first through quoteExec and then through escapeValue, so
 * any backslash that quoting adds is doubled again.
 */
#include "desktop/desktop.h"

#include "base/fs.h"
#include "exe/exe.h"

namespace velmorine::desktop {

std::string Target(const store::Store& st, const Identity& who) { return JoinPath(st.BinDir(), who.Id); }

std::string quoteExec(std::string_view path) {
  static constexpr std::string_view special = " \t\n\"'\\><~|&;$*?#()`";
  if (path.find_first_of(special) == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string escapeValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Entry(const std::string& exe, const std::string& iconPath, const Identity& who) {
  const std::string name = escapeValue(who.Name);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Comment=Lanceur des jeux " + name + "\n"
         "Exec=" + escapeValue(quoteExec(exe)) + "\n"
         "Icon=" + escapeValue(iconPath) + "\n"
         "Terminal=false\n"
         "Categories=Game;\n"
         "StartupWMClass=" + std::string(who.Id) + "\n";
}

Err registerEntry(const store::Store& st, const std::string& path, std::string_view icon, const Identity& who) {
  const std::string id(who.Id);
  const std::string iconPath = JoinPath(st.Dir(), id + ".png");
  // The icon is written first, and a failure here returns before any entry is written that would
  // name it.
  RETURN_IF_ERROR(store::WriteAtomic(iconPath, icon, 0644));
  return store::WriteAtomic(JoinPath(st.DataHome(), "applications", id + ".desktop"), Entry(path, iconPath, who), 0644);
}

Err Install(const store::Store& st, const std::string& running, std::string_view icon, const Identity& who) {
  const std::string target = Target(st, who);
  // The entry is written only after the copy succeeds, so it never names a launcher that was not
  // copied.
  RETURN_IF_ERROR(exe::Copy(running, target));
  return registerEntry(st, target, icon, who);
}

}  // namespace velmorine::desktop
