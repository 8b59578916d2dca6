// The library without the server: opened from the documents kept the last
// time the server answered, each checked against its signature again, and
// the server tried again until it answers.
#include <set>

#include <curl/curl.h>

#include "core/core.h"
#include "fetch/http.h"

namespace velmorine::core {

bool unreachable(const Err& err) {
  const auto* net = As<fetch::NetError>(err);
  if (net == nullptr) return false;
  // Gone past the time allowed: no answer, as far as the player can tell.
  if (net->Timeout()) return true;
  // No name, no connection, no handshake with the server (a portal's
  // certificate is not the server's), or not one byte of an answer. A
  // redirect refused, an answer cut short or garbled is a server reached.
  switch (net->curlCode()) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

remote::Kept Core::kept() const {
  return remote::Kept(deps_.Store.DocumentsDir(), deps_.Store.SequenceFile(), deps_.Source->Key);
}

void Core::keepGame(const std::string& id, const remote::GameDoc& doc,
                    const std::optional<store::Receipt>& receipt) const {
  const remote::Kept k = kept();
  if (receipt && receipt->Version != doc.Game.Version) {
    auto had = k.Game(manifest::Entry{id, "", "", "", std::nullopt, false});
    if (had && had->Game.Version == receipt->Version) return;
  }
  // A copy that cannot be written leaves the library as it is: only a
  // later offline start misses it.
  (void)k.KeepGame(id, doc.Raw, doc.Sig);
}

bool Core::openOffline(const api::Session& saved) {
  const remote::Kept k = kept();
  auto catalog = k.Catalog();
  if (!catalog) return false;
  const std::vector<manifest::Entry>& entries = catalog->Catalog.Games;
  struct Loaded {
    Result<manifest::Game> latest;
    Look look;
  };
  std::vector<Loaded> loaded;
  loaded.reserve(entries.size());
  for (const manifest::Entry& e : entries) {
    uint64_t since = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = games_.find(e.ID); it != games_.end()) since = it->second.Stamp();
    }
    // A damaged copy is refused: the card says why, and waits for the
    // server.
    auto doc = k.Game(e);
    const manifest::Build* b = nullptr;
    if (doc) {
      if (auto it = doc->Game.Platforms.find(deps_.Platform); it != doc->Game.Platforms.end()) b = &it->second;
    }
    auto found = look(e.ID, since, b);
    if (!found) return false;
    if (doc && found->receipt) found->update = updateOf(e.ID, *found->receipt, doc->Game);
    loaded.push_back(Loaded{doc ? Result<manifest::Game>(std::move(doc->Game)) : Fail(doc.error()), std::move(*found)});
  }
  {
    std::lock_guard lock(mu_);
    session_ = saved;
    std::vector<std::string> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const manifest::Entry& entry = entries[i];
      auto it = games_.find(entry.ID);
      if (it == games_.end()) {
        it = games_.emplace(entry.ID, Game(entry, manifest::Game{}, deps_.Platform)).first;
        loaded[i].look.since = it->second.Stamp();
      }
      if (loaded[i].latest) {
        it->second.Reload(entry, std::move(*loaded[i].latest), loaded[i].look);
      } else {
        // Never kept is no fault to show: the card just waits for the server.
        const Err& why = loaded[i].latest.error();
        it->second.Missing(entry, Is(why, remote::ErrNotKept) ? nullptr : why, loaded[i].look);
      }
      order.push_back(entry.ID);
    }
    const std::set<std::string> listed(order.begin(), order.end());
    std::erase_if(games_, [&listed](const auto& g) { return !listed.contains(g.first) && g.second.Idle(); });
    for (auto& [id, g] : games_) g.SetOffline(true);
    order_ = std::move(order);
    state_.Screen = Screen::Library;
    state_.Email = saved.Email;
    state_.Err = nullptr;
    state_.Notice = nullptr;
    state_.Offline = true;
    state_.Reconnecting = false;
  }
  notify();
  startReconnects();
  // The pictures already on disk come back to their cards.
  const uint64_t round = ++coverRound_;
  spawn([this, entries = std::move(catalog->Catalog.Games), round]() mutable { fetchCovers(std::move(entries), round); });
  return true;
}

bool Core::offlineAfter(const Err& err) {
  api::Session session;
  bool offline;
  {
    std::lock_guard lock(mu_);
    offline = state_.Offline;
    if (offline) state_.Reconnecting = false;
    session = session_;
  }
  if (offline) {
    notify();
    return true;
  }
  return unreachable(err) && !session.Token.empty() && openOffline(session);
}

void Core::startReconnects() {
  {
    std::lock_guard lock(recheckMu_);
    if (reconnecting_) return;
    reconnecting_ = true;
  }
  spawn([this] { reconnects(); });
}

void Core::reconnects() {
  // Runs until the core goes, and tries only while the library shows
  // without the server: it may go offline again after a sign-in.
  std::unique_lock lock(recheckMu_);
  while (!closing_) {
    recheckCv_.wait_for(lock, ReconnectEvery, [this] { return reconnectAsked_ || closing_; });
    if (closing_) break;
    reconnectAsked_ = false;
    lock.unlock();
    reconnect();
    lock.lock();
  }
}

void Core::reconnect() {
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (state_.Screen != Screen::Library || !state_.Offline) return;
    token = session_.Token;
  }
  auto me = deps_.API->Me(ctx_, token);
  if (!me) {
    const Err& err = me.error();
    // The identity check, as at start-up: an account refused goes back to
    // the form, a launcher refused to its update.
    if (Is(err, api::ErrUnauthorized) || Is(err, api::ErrPendingOrBanned) || Is(err, api::ErrLauncherOutdated)) {
      apiFailed(err, [this] { Start(); });
      return;
    }
    // Still no server, or one not ready: the library stays as it is.
    update([](core::State& s) { s.Reconnecting = false; });
    return;
  }
  {
    std::lock_guard lock(mu_);
    state_.Email = me->Email;
  }
  // Online again once the library loads; a load that fails leaves it
  // offline.
  loadLibrary();
}

Result<Core::Fetched> Core::keptGameDoc(const std::string& id) const {
  const remote::Kept k = kept();
  ASSIGN_OR_RETURN(remote::CatalogDoc catalog, k.Catalog());
  for (const manifest::Entry& entry : catalog.Catalog.Games) {
    if (entry.ID != id) continue;
    ASSIGN_OR_RETURN(remote::GameDoc doc, k.Game(entry));
    return Fetched{entry, std::move(doc.Game), std::move(doc.Raw), std::move(doc.Sig)};
  }
  return Fail(ErrGameRemoved);
}

}  // namespace velmorine::core
