/*
 * Counts bytes for a game's build in two ways: what its folder already holds, and what an update
 * must download. The download count covers files that are new or whose digest changed since the
 * installed document. The Core methods first check the store: the folder must be present, the
 * platform offered and the version different.
 */
#include <sys/stat.h>

#include <map>

#include "core/core.h"
#include "install/installer.h"

namespace velmorine::core {

int64_t keptBytes(const std::string& dir, const manifest::Build& b) {
  struct stat st{};
  // A missing path, or one that is not a directory, counts as nothing kept.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  int64_t kept = 0;
  for (const manifest::File& f : b.Files) {
    const std::string path = install::localPath(dir, f.Path);
    // A complete file counts its full size; any other file counts only what partSize finds of it.
    kept += install::complete(path, f.Size) ? f.Size : install::partSize(path, f.Size);
  }
  return kept;
}

int64_t Core::keptOf(const std::string& id, const manifest::Build& b) const {
  // Under a folder that is not there, nothing is the game's.
  if (!deps_.Store.FolderPresent(deps_.Store.Folder(id))) return 0;
  return keptBytes(deps_.Store.GameDir(id), b);
}

int64_t updateBytes(std::string_view installedDoc, std::string_view id, const std::string& platform,
                    const manifest::Build& b) {
  std::map<std::string_view, std::string_view> had;  // path to digest
  // If there is no installed document, or no build for the receipt's platform, had stays empty and
  // every file counts: files of 10 and 20 bytes give 30.
  auto installed = manifest::ParseGame(installedDoc, id);
  const manifest::Build* old = nullptr;
  if (installed) {
    if (auto it = installed->Platforms.find(platform); it != installed->Platforms.end()) old = &it->second;
  }
  if (old != nullptr) {
    for (const manifest::File& f : old->Files) had.emplace(f.Path, f.SHA256);
  }
  int64_t bytes = 0;
  for (const manifest::File& f : b.Files) {
    auto it = had.find(f.Path);
    // A file whose path and digest both match the old build costs nothing.
    if (it == had.end() || it->second != f.SHA256) bytes += f.Size;
  }
  return bytes;
}

int64_t Core::updateOf(const std::string& id, const store::Receipt& receipt, const manifest::Game& latest) const {
  const auto b = latest.Platforms.find(deps_.Platform);
  if (b == latest.Platforms.end()) return 0;
  // Same version on the same platform: nothing to update.
  if (receipt.Version == latest.Version && receipt.Platform == deps_.Platform) return 0;
  auto doc = deps_.Store.Manifest(id);
  // Without a readable kept document, an empty view is passed in its place.
  return updateBytes(doc && *doc ? **doc : std::string_view(), id, receipt.Platform, b->second);
}

}  // namespace velmorine::core
