#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "manifest/manifest.h"
#include "store/store.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"

namespace velmorine::publish {

Err catalog(const Args& a) {
  ASSIGN_OR_RETURN(std::string pub, need(a, "publish"));
  // The pictures, by game: each checked before anything is written.
  std::map<std::string, Picture> pictures;
  if (auto it = a.every.find("cover"); it != a.every.end()) {
    for (const std::string& arg : it->second) {
      const size_t eq = arg.find('=');
      if (eq == std::string::npos || eq == 0) return NewError(fmt::format("--cover {}: want ID=PICTURE", Quote(arg)));
      ASSIGN_OR_RETURN(Picture p, readPicture(arg.substr(eq + 1)));
      if (!pictures.emplace(arg.substr(0, eq), std::move(p)).second) {
        return NewError(fmt::format("--cover names {} twice", Quote(arg.substr(0, eq))));
      }
    }
  }
  std::string entries;
  std::vector<std::pair<std::string, const Picture*>> copies;
  for (const std::string& arg : a.rest) {
    const size_t eq = arg.find('=');
    const std::string id = arg.substr(0, eq);
    const std::string tagline = eq == std::string::npos ? "" : arg.substr(eq + 1);
    const std::string rel = "games/" + id + ".json";
    ASSIGN_OR_RETURN(std::string doc, ReadFile(JoinPath(pub, rel)));
    ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, id));
    std::string cover;
    if (auto p = pictures.find(id); p != pictures.end()) {
      // Named by its digest: a new picture is a new file, never one a
      // cache between the server and the player still holds.
      const std::string url = "covers/" + id + "-" + p->second.sha256.substr(0, 16) + p->second.ext;
      cover = fmt::format(", \"cover\": {{\"url\": {}, \"size\": {}, \"sha256\": \"{}\"}}", json::QuoteString(url),
                          p->second.bytes.size(), p->second.sha256);
      copies.emplace_back(url, &p->second);
    }
    if (!entries.empty()) entries += ",\n";
    entries += fmt::format("    {{\"id\": {}, \"name\": {}, \"tagline\": {}, \"manifest\": {}{}}}", json::QuoteString(id),
                           json::QuoteString(g.Name), json::QuoteString(tagline), json::QuoteString(rel), cover);
  }
  for (const auto& [id, p] : pictures) {
    if (std::find(a.rest.begin(), a.rest.end(), id) == a.rest.end() &&
        std::none_of(a.rest.begin(), a.rest.end(), [&id](const std::string& r) { return r.starts_with(id + "="); })) {
      return NewError(fmt::format("--cover names {}, which the catalogue does not list", Quote(id)));
    }
  }
  const std::string doc = "{\n  \"games\": [\n" + entries + (entries.empty() ? "" : "\n") + "  ]\n}\n";
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseCatalog(doc)));
  // The pictures before the catalogue that names them.
  for (const auto& [url, p] : copies) {
    RETURN_IF_ERROR(MkdirAll(DirName(JoinPath(pub, url)), 0755));
    RETURN_IF_ERROR(store::WriteAtomic(JoinPath(pub, url), p->bytes, 0644));
  }
  const std::string out = JoinPath(pub, "games.json");
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  std::printf("%s\n", out.c_str());
  return nullptr;
}

}  // namespace velmorine::publish
