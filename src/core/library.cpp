// The library: the catalogue and each game's document, with what the disk
// holds of each game; and the looks again that bring news of updates.
#include <algorithm>
#include <optional>
#include <set>

#include "core/core.h"

namespace velmorine::core {
namespace {

bool sameEntry(const manifest::Entry& a, const manifest::Entry& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Tagline == b.Tagline && a.Manifest == b.Manifest && a.Cover == b.Cover;
}

}  // namespace

void Core::loadLibrary(bool quiet) {
  if (quiet) {
    // Without the server, its own tries go first.
    std::lock_guard lock(mu_);
    if (state_.Offline) return;
  }
  // One batch for the catalogue and every document: they share its
  // connections, so that the documents skip the handshakes.
  fetch::Many batch = deps_.Source->Batch();
  auto signedCatalog = deps_.Source->SignedCatalog(ctx_, batch);
  if (!signedCatalog) {
    // A look again that fails changes nothing: the next one may do better.
    if (!quiet && !offlineAfter(signedCatalog.error())) fail(signedCatalog.error(), [this] { retryLibrary(); });
    return;
  }
  // Kept as it came, for a start without the server; one older than the
  // copy kept is still shown (the server's tickets vouch for online play)
  // but not kept.
  {
    std::lock_guard keeping(keepMu_);
    (void)kept().KeepCatalog(*signedCatalog);
  }
  manifest::Catalog& catalog = signedCatalog->Catalog;
  const std::vector<manifest::Entry>& entries = catalog.Games;
  // A quiet look fetches the documents that may bring news worth showing:
  // those of installed games (an update), of games new or changed in the
  // catalogue, and of games whose document could not be had.
  std::vector<size_t> wanted;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto it = games_.find(entries[i].ID);
      if (!quiet || it == games_.end() || it->second.Installed() || !it->second.Loaded() ||
          !sameEntry(it->second.Entry(), entries[i])) {
        wanted.push_back(i);
      }
    }
  }
  std::vector<manifest::Entry> asked;
  asked.reserve(wanted.size());
  for (size_t i : wanted) asked.push_back(entries[i]);

  struct Loaded {
    size_t index;
    Result<manifest::Game> latest;
    Look look;
  };
  std::vector<Loaded> loaded;
  loaded.reserve(asked.size());
  Err diskErr;
  // Each game is looked at on disk as its document arrives.
  deps_.Source->Games(ctx_, batch, asked, [&](size_t i, Result<remote::GameDoc> doc) {
    const std::string& id = asked[i].ID;
    // The game's stamp before its disk is read: what an action learns of
    // the disk meanwhile wins over this look.
    uint64_t since = 0;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = games_.find(id); it != games_.end()) {
        since = it->second.Stamp();
        known = it->second.Loaded();
      }
    }
    // A quiet look keeps what it had of a game whose document fails now.
    if (!doc && quiet && known) return;
    const manifest::Build* b = nullptr;
    if (doc) {
      if (auto it = doc->Game.Platforms.find(deps_.Platform); it != doc->Game.Platforms.end()) b = &it->second;
    }
    auto found = look(id, since, b);
    if (!found) {
      if (!diskErr) diskErr = found.error();
      return;
    }
    if (doc && found->receipt) found->update = updateOf(id, *found->receipt, doc->Game);
    if (doc) keepGame(id, *doc, found->receipt);
    loaded.push_back(Loaded{wanted[i], doc ? Result<manifest::Game>(std::move(doc->Game)) : Fail(doc.error()),
                            std::move(*found)});
  });
  if (diskErr && !quiet) {
    fail(diskErr, [this] { retryLibrary(); });
    return;
  }
  // Not one game's trouble but the server's (or the network's, gone after
  // the catalogue): the load fails as a whole rather than on every card.
  if (!quiet && !loaded.empty() &&
      std::all_of(loaded.begin(), loaded.end(), [](const Loaded& l) { return !l.latest; })) {
    if (!offlineAfter(loaded.front().latest.error())) fail(loaded.front().latest.error(), [this] { retryLibrary(); });
    return;
  }
  bool changed = !quiet;
  {
    std::lock_guard lock(mu_);
    // The user left the library meanwhile (signed out, or its load failed):
    // a quiet look brings nothing back.
    if (quiet && (state_.Screen != Screen::Library || state_.Offline)) return;
    // The records are updated in place: a game whose action still runs
    // keeps its phase and what it knows of the disk, and its action goes on
    // writing into the record the card is made from.
    for (Loaded& l : loaded) {
      const manifest::Entry& entry = entries[l.index];
      const std::string& id = entry.ID;
      auto it = games_.find(id);
      if (it == games_.end()) {
        it = games_.emplace(id, Game(entry, manifest::Game{}, deps_.Platform)).first;
        l.look.since = it->second.Stamp();  // new here: nothing learnt yet
        changed = true;
      } else if (!sameEntry(it->second.Entry(), entry)) {
        changed = true;
      }
      Game& g = it->second;
      if (!l.latest) {
        g.Missing(entry, l.latest.error(), l.look);
      } else if (quiet) {
        g.Recheck(entry, std::move(*l.latest), l.look);
      } else {
        g.Reload(entry, std::move(*l.latest), l.look);
      }
    }
    std::vector<std::string> order;
    order.reserve(entries.size());
    for (const manifest::Entry& e : entries) {
      // Only a quiet look can leave a game out: one new whose disk could not be read.
      if (games_.contains(e.ID)) order.push_back(e.ID);
    }
    // A game the catalogue no longer lists leaves the library, but not while
    // an action still runs on it: that action writes into its record until
    // it settles, its card keeps its "Annuler", and the game stays busy for
    // sign-out and for a second action should it be listed again.
    const std::set<std::string> listed(order.begin(), order.end());
    for (const auto& [id, g] : games_) {
      if (!listed.contains(id) && !g.Idle()) order.push_back(id);
    }
    // Erased whatever changed before: || would skip it once something did.
    const bool gone =
        std::erase_if(games_, [&listed](const auto& g) { return !listed.contains(g.first) && g.second.Idle(); }) > 0;
    changed = changed || gone;
    order_ = std::move(order);
    if (!quiet) {
      state_.Screen = Screen::Library;
      state_.Err = nullptr;
      // The server answered: everything it allows is offered again.
      state_.Offline = false;
      state_.Reconnecting = false;
      for (auto& [id, g] : games_) g.SetOffline(false);
    }
  }
  notify();
  if (!quiet) startRechecks();
  // The library shows first; its pictures follow.
  if (!changed) return;
  const uint64_t round = ++coverRound_;
  spawn([this, entries = std::move(catalog.Games), round]() mutable { fetchCovers(std::move(entries), round); });
}

void Core::retryLibrary() {
  update([](core::State& s) { s.Screen = Screen::Checking; });
  spawn([this] { loadLibrary(); });
}

void Core::startRechecks() {
  {
    std::lock_guard lock(recheckMu_);
    if (rechecking_) return;
    rechecking_ = true;
  }
  spawn([this] { rechecks(); });
}

void Core::rechecks() {
  std::unique_lock lock(recheckMu_);
  while (!closing_) {
    recheckCv_.wait_for(lock, RecheckEvery, [this] { return recheckAsked_ || closing_; });
    if (closing_) break;
    recheckAsked_ = false;
    lock.unlock();
    loadLibrary(true);
    lock.lock();
  }
}

void Core::recheckSoon() {
  {
    std::lock_guard lock(recheckMu_);
    recheckAsked_ = true;
  }
  recheckCv_.notify_all();
}

void Core::Focused(bool focused) {
  bool look = false;
  {
    std::lock_guard lock(recheckMu_);
    if (!focused) {
      awaySince_ = Clock::now();
    } else if (awaySince_) {
      look = Clock::now() - *awaySince_ >= RecheckAway;
      awaySince_.reset();
    }
  }
  if (look) recheckSoon();
}

Result<Core::Fetched> Core::fetchGame(const Context& ctx, const std::string& id) const {
  ASSIGN_OR_RETURN(manifest::Catalog catalog, deps_.Source->Catalog(ctx));
  for (const manifest::Entry& entry : catalog.Games) {
    if (entry.ID != id) continue;
    ASSIGN_OR_RETURN(remote::GameDoc doc, deps_.Source->Game(ctx, entry));
    return Fetched{entry, std::move(doc.Game), std::move(doc.Raw), std::move(doc.Sig)};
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
