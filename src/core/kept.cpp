#include <sys/stat.h>

#include "core/core.h"
#include "install/installer.h"

namespace velmorine::core {

int64_t keptBytes(const std::string& dir, const manifest::Build& b) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  int64_t kept = 0;
  for (const manifest::File& f : b.Files) {
    const std::string path = install::localPath(dir, f.Path);
    kept += install::complete(path, f.Size) ? f.Size : install::partSize(path, f.Size);
  }
  return kept;
}

int64_t Core::keptOf(const std::string& id, const manifest::Build& b) const {
  // Under a folder that is not there, nothing is the game's.
  if (!deps_.Store.FolderPresent(deps_.Store.Folder(id))) return 0;
  return keptBytes(deps_.Store.GameDir(id), b);
}

}  // namespace velmorine::core
