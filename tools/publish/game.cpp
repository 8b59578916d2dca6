#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "chunk/index.h"
#include "durable/sha256.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"

namespace velmorine::publish {

namespace fs = std::filesystem;

namespace {

// A file an earlier version published, which a new file of the same bytes
// and mode can share.
struct Earlier {
  std::string path, sha256;
  bool exec;
};

// The files of the game's current manifest in pub, by size (none when it
// has none or it cannot be read: then every file is copied).
std::map<int64_t, std::vector<Earlier>> earlierFiles(const std::string& pub, const std::string& id,
                                                     const std::string& base) {
  std::map<int64_t, std::vector<Earlier>> bySize;
  auto doc = ReadFile(JoinPath(pub, "games", id + ".json"));
  if (!doc) return bySize;
  auto g = manifest::ParseGame(*doc, id);
  if (!g) return bySize;
  for (const auto& [platform, b] : g->Platforms) {
    if (CleanPath(b.Base) == CleanPath(base)) continue;
    for (const manifest::File& f : b.Files) bySize[f.Size].push_back({JoinPath(pub, b.Base, f.Path), f.SHA256, f.Exec});
  }
  return bySize;
}

// A folder of the publish tree on the way to a file is never a link: the
// files would be written where it leads (a --force over a version folder
// that is a link to somewhere else wrote there).
Err noLinks(const std::string& root, std::string_view rel) {
  std::string at = root;
  size_t from = 0;
  while (from < rel.size()) {
    const size_t slash = rel.find('/', from);
    const std::string_view part = rel.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    at = JoinPath(at, part);
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return nullptr;  // made anew from here
    if (S_ISLNK(st.st_mode)) return NewError(fmt::format("{} is a link: nothing is written through it", at));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return nullptr;
}

// Puts a hard link to an earlier version's file of these bytes at dst;
// false when there is none (or the file system cannot link).
Result<bool> linkEarlier(const std::map<int64_t, std::vector<Earlier>>& earlier, const std::string& src,
                         const std::string& dst, int64_t size, bool exec, std::string& digest) {
  auto c = earlier.find(size);
  if (c == earlier.end()) return false;
  ASSIGN_OR_RETURN(digest, hashFile(src));
  for (const Earlier& e : c->second) {
    if (e.sha256 != digest || e.exec != exec) continue;
    // The earlier copy is what its manifest says, not only what it says it
    // was.
    auto now = hashFile(e.path);
    if (!now || *now != digest) continue;
    RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755));
    const std::string tmp = dst + ".publish-tmp";
    ::unlink(tmp.c_str());
    if (::link(e.path.c_str(), tmp.c_str()) != 0) return false;
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail(PathErr("rename", dst, errno));
    }
    return true;
  }
  return false;
}

}  // namespace

Err game(const Args& a) {
  ASSIGN_OR_RETURN(std::string id, need(a, "id"));
  ASSIGN_OR_RETURN(std::string name, need(a, "name"));
  ASSIGN_OR_RETURN(std::string version, need(a, "version"));
  ASSIGN_OR_RETURN(std::string exe, need(a, "exe"));
  ASSIGN_OR_RETURN(std::string from, need(a, "from"));
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  const std::string platform = a.get("platform").value_or(manifest::Platform());
  if (!fs::is_directory(from)) return NewError(fmt::format("{}: not a directory", from));
  // The catalogue's rules for the id, before anything is written.
  RETURN_IF_ERROR(ErrorOf(manifest::ParseCatalog(fmt::format(R"({{"games":[{{"id":{},"name":"x","manifest":"games/x.json"}}]}})",
                                                              json::QuoteString(id)))));
  struct Item {
    std::string rel;
    int64_t size;
    bool exec;
    std::string index = {};  // the chunk index's path, when it has one
    int64_t indexSize = 0;
    std::string indexSHA = {};
  };
  std::vector<Item> items;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_directory()) continue;
    if (!e.is_regular_file() || e.is_symlink()) {
      return NewError(fmt::format("{}: only regular files can be published", e.path().string()));
    }
    const std::string rel = fs::relative(e.path(), from).generic_string();
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    items.push_back({rel, static_cast<int64_t>(st.st_size), (st.st_mode & 0111) != 0});
  }
  std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.rel < y.rel; });
  // The program is executable whatever the build folder's modes say (an
  // archive unpacked without them, a copy from another system): installed
  // as 0644 it would not start once a launch ticket was issued.
  bool exeMarked = false;
  for (Item& it : items) {
    if (it.rel == exe && !it.exec) {
      it.exec = true;
      exeMarked = true;
    }
  }
  const std::string base = "files/" + id + "/" + version + "/";
  // Checked before anything is copied, with the launcher's own rules.
  std::string files;
  auto manifestWith = [&](const std::vector<std::string>& digests) {
    files.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) files += ",\n";
      std::string chunks;
      if (!items[i].index.empty()) {
        chunks = fmt::format(",\"chunks\":{{\"url\":{},\"size\":{},\"sha256\":\"{}\"}}",
                             json::QuoteString(items[i].index), items[i].indexSize, items[i].indexSHA);
      }
      // One line a file, without spaces: a game of tens of thousands of
      // files must stay within the document limit.
      files += fmt::format("{{\"path\":{},\"size\":{},\"sha256\":\"{}\"{}{}}}", json::QuoteString(items[i].rel),
                           items[i].size, digests[i], items[i].exec ? ",\"exec\":true" : "", chunks);
    }
    return fmt::format("{{\n  \"id\": {},\n  \"name\": {},\n  \"version\": {},\n  \"platforms\": {{\n    {}: {{\n      \"base\": {},\n"
                       "      \"exe\": {},\n      \"files\": [\n{}\n      ]\n    }}\n  }}\n}}\n",
                       json::QuoteString(id), json::QuoteString(name), json::QuoteString(version),
                       json::QuoteString(platform), json::QuoteString(base), json::QuoteString(exe), files);
  };
  std::vector<std::string> placeholder(items.size(), std::string(64, '0'));
  // Refused before a byte is copied when it is too large already without
  // its chunk indexes.
  RETURN_IF_ERROR(withinLimit(manifestWith(placeholder)));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseGame(manifestWith(placeholder), id)));
  int64_t above = int64_t{16} << 20;
  if (auto v = a.get("chunks-above")) {
    char* end = nullptr;
    above = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || above < 0) return NewError(fmt::format("--chunks-above {}: not a byte count", Quote(*v)));
  }
  // Files a player may be fetching right now are never written over unless
  // the publisher says so.
  if (fs::exists(JoinPath(pub, base)) && !a.has("force")) {
    return NewError(fmt::format("{} {} is published already ({}): players may be fetching it; publish another version, "
                                "or give --force to replace its files",
                                id, version, JoinPath(pub, base)));
  }
  RETURN_IF_ERROR(noLinks(pub, base));
  for (const Item& it : items) RETURN_IF_ERROR(noLinks(JoinPath(pub, base), DirName(it.rel)));
  const auto earlier = earlierFiles(pub, id, base);
  std::set<std::string> listed;
  for (const Item& it : items) listed.insert(it.rel);
  std::vector<std::string> digests;
  for (Item& it : items) {
    const std::string src = JoinPath(from, it.rel), dst = JoinPath(pub, base, it.rel);
    std::string d;
    ASSIGN_OR_RETURN(bool linked, linkEarlier(earlier, src, dst, it.size, it.exec, d));
    if (!linked) {
      ASSIGN_OR_RETURN(d, copyHashed(src, dst, it.exec ? 0755 : 0644));
    }
    digests.push_back(std::move(d));
    if (it.size <= above) continue;
    // The index lies beside the published file, cut from the very bytes
    // published.
    it.index = it.rel + ".vmci";
    if (listed.contains(it.index)) return NewError(fmt::format("{}: the name of {}'s chunk index", it.index, it.rel));
    ASSIGN_OR_RETURN(Fd fd, OpenFile(dst, O_RDONLY | O_CLOEXEC));
    ASSIGN_OR_RETURN(chunk::Index idx, chunk::Make(Context::Background(), fd.get(), dst, chunk::Default()));
    const std::string bytes = chunk::Encode(idx);
    RETURN_IF_ERROR(store::WriteAtomic(JoinPath(pub, base, it.index), bytes, 0644));
    durable::Sha256 h;
    h.Update(bytes);
    it.indexSize = static_cast<int64_t>(bytes.size());
    it.indexSHA = h.HexDigest();
  }
  const std::string doc = manifestWith(digests);
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseGame(doc, id)));
  const std::string out = JoinPath(pub, "games", id + ".json");
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  if (exeMarked) {
    std::fprintf(stderr, "warning: %s lacks the execute bit in %s; published as executable\n", exe.c_str(), from.c_str());
  }
  std::printf("%s\n", out.c_str());
  return nullptr;
}

}  // namespace velmorine::publish
