#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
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
  // The current catalogue: each game keeps its place, tagline and picture
  // unless this run says otherwise, and stays until it is removed.
  std::vector<manifest::Entry> games;
  int64_t previous = 0;
  const std::string out = JoinPath(pub, "games.json");
  if (std::filesystem::exists(out)) {
    ASSIGN_OR_RETURN(std::string current, ReadFile(out));
    auto c = manifest::ParseCatalog(current);
    if (!c) return Wrap(c.error(), fmt::format("{}: {}", out, Text(c.error())));
    games = std::move(c->Games);
    previous = c->Sequence;
  }
  // Launchers keep a catalogue for play without the server only when it
  // comes after the last one they verified, and refuse a kept one put back
  // from before it. So each catalogue goes after the one it replaces and,
  // by the clock, after every one written before: a catalogue restored from
  // a backup and written again still goes forward. One that replaces a
  // catalogue from ahead of the clock goes on from it all the same (players
  // who verified it keep nothing below it), with a warning.
  const int64_t now = clockSequence();
  const int64_t sequence = std::max(previous + 1, now);
  auto find = [&games](const std::string& id) -> manifest::Entry* {
    auto it = std::find_if(games.begin(), games.end(), [&id](const manifest::Entry& e) { return e.ID == id; });
    return it == games.end() ? nullptr : &*it;
  };
  std::set<std::string> named;
  for (const std::string& arg : a.rest) {
    const size_t eq = arg.find('=');
    const std::string id = arg.substr(0, eq);
    if (!named.insert(id).second) return NewError(fmt::format("{} is named twice", Quote(id)));
    manifest::Entry* e = find(id);
    if (e == nullptr) {
      games.push_back(manifest::Entry{id, "", "", "games/" + id + ".json", std::nullopt, false});
      e = &games.back();
    }
    if (eq != std::string::npos) e->Tagline = arg.substr(eq + 1);
  }
  for (const std::string& id : a.all("remove")) {
    if (named.contains(id) || pictures.contains(id)) return NewError(fmt::format("--remove {} and the same game listed", Quote(id)));
    if (find(id) == nullptr) return NewError(fmt::format("--remove names {}, which the catalogue does not list", Quote(id)));
    std::erase_if(games, [&id](const manifest::Entry& e) { return e.ID == id; });
  }
  for (const std::string& id : a.all("no-cover")) {
    manifest::Entry* e = find(id);
    if (e == nullptr || pictures.contains(id)) {
      return NewError(fmt::format("--no-cover names {}, which the catalogue does not list or --cover gives", Quote(id)));
    }
    e->Cover.reset();
  }
  // Play without the server, as the publisher allows it: kept across runs
  // until --online takes it away.
  const std::vector<std::string> offline = a.all("offline"), online = a.all("online");
  for (const auto* ids : {&offline, &online}) {
    for (const std::string& id : *ids) {
      manifest::Entry* e = find(id);
      const bool both = std::find(offline.begin(), offline.end(), id) != offline.end() &&
                        std::find(online.begin(), online.end(), id) != online.end();
      if (e == nullptr || both) {
        return NewError(fmt::format("--{} names {}, which the catalogue does not list or --{} names too",
                                    ids == &offline ? "offline" : "online", Quote(id),
                                    ids == &offline ? "online" : "offline"));
      }
      e->Offline = ids == &offline;
    }
  }
  std::vector<std::pair<std::string, const Picture*>> copies;
  for (const auto& [id, p] : pictures) {
    manifest::Entry* e = find(id);
    if (e == nullptr) return NewError(fmt::format("--cover names {}, which the catalogue does not list", Quote(id)));
    // Named by its digest: a new picture is a new file, never one a cache
    // between the server and the player still holds.
    const std::string url = "covers/" + id + "-" + p.sha256.substr(0, 16) + p.ext;
    e->Cover = manifest::Cover{url, static_cast<int64_t>(p.bytes.size()), p.sha256};
    copies.emplace_back(url, &p);
  }
  std::string entries;
  for (const manifest::Entry& e : games) {
    // The name as the game's manifest now gives it.
    ASSIGN_OR_RETURN(std::string doc, ReadFile(JoinPath(pub, e.Manifest)));
    ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, e.ID));
    std::string cover;  // and what follows it
    if (e.Cover) {
      cover = fmt::format(", \"cover\": {{\"url\": {}, \"size\": {}, \"sha256\": \"{}\"}}", json::QuoteString(e.Cover->URL),
                          e.Cover->Size, e.Cover->SHA256);
    }
    // Written only when set: a catalogue without it reads as before.
    if (e.Offline) cover += ", \"offline\": true";
    if (!entries.empty()) entries += ",\n";
    entries += fmt::format("    {{\"id\": {}, \"name\": {}, \"tagline\": {}, \"manifest\": {}{}}}", json::QuoteString(e.ID),
                           json::QuoteString(g.Name), json::QuoteString(e.Tagline), json::QuoteString(e.Manifest), cover);
  }
  const std::string doc = fmt::format("{{\n  \"sequence\": {},\n  \"games\": [\n", sequence) + entries +
                          (entries.empty() ? "" : "\n") + "  ]\n}\n";
  RETURN_IF_ERROR(withinLimit(doc));
  RETURN_IF_ERROR(ErrorOf(manifest::ParseCatalog(doc)));
  // The pictures before the catalogue that names them.
  for (const auto& [url, p] : copies) {
    RETURN_IF_ERROR(MkdirAll(DirName(JoinPath(pub, url)), 0755));
    RETURN_IF_ERROR(store::WriteAtomic(JoinPath(pub, url), p->bytes, 0644));
  }
  // Told once nothing can refuse the run any more.
  if (sequence > now + kSequenceAhead) {
    std::fprintf(stderr, "warning: %s has sequence %lld, ahead of this machine's clock: going on from it\n", out.c_str(),
                 static_cast<long long>(previous));
  }
  RETURN_IF_ERROR(store::WriteAtomic(out, doc, 0644));
  std::printf("%s\n", out.c_str());
  return nullptr;
}

}  // namespace velmorine::publish
