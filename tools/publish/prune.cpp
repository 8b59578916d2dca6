// prune: the version folders of the publish tree that no document names any
// more (files/ID/VERSION of games the catalogue's manifests no longer point
// to, releases/VERSION that launcher.json no longer announces), listed, and
// removed with --delete.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "manifest/manifest.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"

namespace velmorine::publish {
namespace {

namespace fs = std::filesystem;

// A folder holds what a document names when that lies in it, or it in that.
bool named(const std::set<std::string>& names, const std::string& dir) {
  for (const std::string& n : names) {
    if (n == dir || n.starts_with(dir + "/") || dir.starts_with(n + "/")) return true;
  }
  return false;
}

// Bytes of the files below dir that nothing else links to: what removing
// it frees.
int64_t freed(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) n += st.st_size;
  }
  return n;
}

}  // namespace

Err prune(const Args& a) {
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  // Without a catalogue every game folder would look unused.
  ASSIGN_OR_RETURN(std::string catalogue, ReadFile(JoinPath(pub, "games.json")));
  ASSIGN_OR_RETURN(manifest::Catalog c, manifest::ParseCatalog(catalogue));
  std::set<std::string> names;
  for (const manifest::Entry& e : c.Games) {
    ASSIGN_OR_RETURN(std::string doc, ReadFile(JoinPath(pub, e.Manifest)));
    ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, e.ID));
    for (const auto& [platform, b] : g.Platforms) names.insert(CleanPath(b.Base));
  }
  // A game published and not yet in the catalogue keeps its build too.
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(JoinPath(pub, "games"), ec)) {
    const std::string name = d.path().filename().string();
    if (!name.ends_with(".json") || d.is_symlink() || !d.is_regular_file()) continue;
    const std::string id = name.substr(0, name.size() - 5);
    ASSIGN_OR_RETURN(std::string doc, ReadFile(d.path().string()));
    auto g = manifest::ParseGame(doc, id);
    if (!g) return Wrap(g.error(), fmt::format("games/{}: {}: nothing is pruned", name, Text(g.error())));
    for (const auto& [platform, b] : g->Platforms) names.insert(CleanPath(b.Base));
  }
  // The folders are named as read, never through a link: a files/ or
  // releases/ that is a link (to another disk) would have every folder
  // under it named by where it leads, none of them a name the documents
  // give, and all of them removed.
  for (const char* top : {"files", "releases"}) {
    struct stat st{};
    if (::lstat(JoinPath(pub, top).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return NewError(fmt::format("{}/ is not a folder of the publish tree (a link?): nothing is pruned", top));
    }
  }
  std::vector<std::string> dirs;
  ec.clear();
  for (const auto& game : fs::directory_iterator(JoinPath(pub, "files"), ec)) {
    if (!game.is_directory() || game.is_symlink()) continue;
    std::error_code ec2;
    for (const auto& v : fs::directory_iterator(game.path(), ec2)) {
      if (v.is_directory() && !v.is_symlink()) {
        dirs.push_back("files/" + game.path().filename().string() + "/" + v.path().filename().string());
      }
    }
  }
  // The launcher's builds only when launcher.json is there to name them.
  if (auto doc = ReadFile(JoinPath(pub, "launcher.json"))) {
    ASSIGN_OR_RETURN(manifest::Launcher l, manifest::ParseLauncher(*doc));
    for (const auto& [platform, art] : l.Platforms) names.insert(DirName(CleanPath(art.URL)));
    for (const auto& v : fs::directory_iterator(JoinPath(pub, "releases"), ec)) {
      if (v.is_directory() && !v.is_symlink()) dirs.push_back("releases/" + v.path().filename().string());
    }
  }
  std::sort(dirs.begin(), dirs.end());
  for (const std::string& dir : dirs) {
    if (named(names, dir)) continue;
    const std::string path = JoinPath(pub, dir);
    const int64_t bytes = freed(path);
    if (!a.has("delete")) {
      std::printf("%s (%lld bytes)\n", dir.c_str(), static_cast<long long>(bytes));
      continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return PathErr("stat", path, errno);
    RETURN_IF_ERROR(RemoveTree(path, st.st_dev));
    std::printf("removed %s (%lld bytes)\n", dir.c_str(), static_cast<long long>(bytes));
  }
  return nullptr;
}

}  // namespace velmorine::publish
