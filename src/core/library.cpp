// The library: the catalogue and each game's document, with what the disk
// holds of each game.
#include <set>

#include "core/core.h"

namespace velmorine::core {

void Core::loadLibrary() {
  auto catalog = deps_.Source->Catalog(ctx_);
  if (!catalog) {
    fail(catalog.error(), [this] { retryLibrary(); });
    return;
  }
  struct Loaded {
    manifest::Entry entry;
    manifest::Game latest;
    Look look;
  };
  std::vector<Loaded> loaded;
  loaded.reserve(catalog->Games.size());
  for (const manifest::Entry& entry : catalog->Games) {
    auto doc = deps_.Source->Game(ctx_, entry);
    if (!doc) {
      fail(doc.error(), [this] { retryLibrary(); });
      return;
    }
    // The game's stamp before its disk is read: what an action learns of
    // the disk meanwhile wins over this look.
    uint64_t since = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = games_.find(entry.ID); it != games_.end()) since = it->second.Stamp();
    }
    const auto b = doc->Game.Platforms.find(deps_.Platform);
    auto found = look(entry.ID, since, b == doc->Game.Platforms.end() ? nullptr : &b->second);
    if (!found) {
      fail(found.error(), [this] { retryLibrary(); });
      return;
    }
    loaded.push_back(Loaded{entry, std::move(doc->Game), std::move(*found)});
  }
  {
    std::lock_guard lock(mu_);
    // The records are updated in place: a game whose action still runs
    // keeps its phase and what it knows of the disk, and its action goes on
    // writing into the record the card is made from.
    std::vector<std::string> order;
    order.reserve(loaded.size());
    for (Loaded& l : loaded) {
      const std::string id = l.entry.ID;
      auto it = games_.find(id);
      if (it == games_.end()) {
        it = games_.emplace(id, Game(l.entry, l.latest, deps_.Platform)).first;
        l.look.since = it->second.Stamp();  // new here: nothing learnt yet
      }
      it->second.Reload(std::move(l.entry), std::move(l.latest), l.look);
      order.push_back(id);
    }
    const std::set<std::string> listed(order.begin(), order.end());
    std::erase_if(games_, [&listed](const auto& g) { return !listed.contains(g.first); });
    order_ = std::move(order);
    state_.Screen = Screen::Library;
    state_.Err = nullptr;
  }
  notify();
  // The library shows first; its pictures follow.
  const uint64_t round = ++coverRound_;
  spawn([this, entries = std::move(catalog->Games), round]() mutable { fetchCovers(std::move(entries), round); });
}

void Core::retryLibrary() {
  update([](core::State& s) { s.Screen = Screen::Checking; });
  spawn([this] { loadLibrary(); });
}

Result<Core::Fetched> Core::fetchGame(const Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(manifest::Catalog catalog, deps_.Source->Catalog(ctx));
  for (const manifest::Entry& entry : catalog.Games) {
    if (entry.ID != id) continue;
    ASSIGN_OR_RETURN(remote::GameDoc doc, deps_.Source->Game(ctx, entry));
    return Fetched{entry, std::move(doc.Game), std::move(doc.Raw)};
  }
  return Fail(ErrGameRemoved);
}

Result<Look> Core::look(const std::string& id, uint64_t since, const manifest::Build* b) const {
  ASSIGN_OR_RETURN(std::optional<store::Receipt> receipt, deps_.Store.Receipt(id));
  Look l{since, std::move(receipt), 0, {}};
  if (!l.receipt) {
    if (std::string folder = deps_.Store.Folder(id); !deps_.Store.FolderPresent(folder)) l.absent = std::move(folder);
  }
  // What a cancelled, failed or cut-short download left, to resume.
  if (!l.receipt && b != nullptr) l.kept = keptOf(id, *b);
  return l;
}

}  // namespace velmorine::core
