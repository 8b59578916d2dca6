// The games' pictures: after each load of the library, in the background.
#include <optional>
#include <set>
#include <vector>

#include "base/fs.h"
#include "base/group.h"
#include "core/core.h"
#include "cover/cache.h"

namespace velmorine::core {

void Core::fetchCovers(std::vector<manifest::Entry> entries, uint64_t round) {
  std::lock_guard serial(coversMu_);
  if (coverRound_.load() != round) return;
  const cover::Cache cache(JoinPath(deps_.Store.Dir(), "covers"));
  // Pictures of games gone or redrawn go first: the catalogue names all
  // that stay.
  std::set<std::string> named;
  for (const manifest::Entry& e : entries) {
    if (e.Cover) named.insert(e.Cover->SHA256);
  }
  cache.Keep(named);
  // One fetch per picture, for every game showing it: two fetches of one
  // picture at once would write into the same file of the cache.
  std::vector<manifest::Cover> pictures;
  {
    std::set<std::string> seen;
    for (const manifest::Entry& e : entries) {
      if (e.Cover && seen.insert(e.Cover->SHA256).second) pictures.push_back(*e.Cover);
    }
  }
  {
    TaskGroup group(ctx_, 4);
    for (const manifest::Cover& picture : pictures) {
      group.Go([this, &cache, round, c = picture](const Context& ctx) -> Err {
        if (coverRound_.load() != round) return nullptr;
        auto url = deps_.Source->URL(c.URL);
        // A picture that cannot be had leaves its card as it is.
        auto path = url ? cache.Get(ctx, deps_.Source->Fetch, *url, c) : Result<std::string>(Fail(url.error()));
        if (!path) return nullptr;
        bool changed = false;
        {
          std::lock_guard lock(mu_);
          // A picture the window refused after it was fetched again waits
          // for the next run.
          if (auto n = coverRefusals_.find(c.SHA256); n != coverRefusals_.end() && n->second > 1) return nullptr;
          for (auto& [id, g] : games_) {
            if (g.Entry().Cover == c && g.Cover() != *path) {
              g.ShowCover(*path);
              changed = true;
            }
          }
        }
        if (changed) notify();
        return nullptr;
      });
    }
    (void)group.Wait();
  }
}

void Core::CoverRefused(const std::string& path, uint64_t copy) {
  std::optional<manifest::Cover> again;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Only a report on the copy the cards show counts: one on an older copy
    // came before that copy was fetched.
    std::vector<Game*> showing;
    for (auto& [id, g] : games_) {
      if (!path.empty() && g.Cover() == path && g.CoverCopy() == copy && g.Entry().Cover) showing.push_back(&g);
    }
    if (showing.empty()) return;
    const manifest::Cover c = *showing.front()->Entry().Cover;
    if (++coverRefusals_[c.SHA256] == 1) {
      again = c;
    } else {
      for (Game* g : showing) g->ShowCover("");
      changed = true;
    }
  }
  if (changed) notify();
  if (again) spawn([this, c = *again] { refetchCover(c); });
}

void Core::refetchCover(const manifest::Cover& c) {
  std::lock_guard serial(coversMu_);
  const cover::Cache cache(JoinPath(deps_.Store.Dir(), "covers"));
  cache.Forget(c.SHA256);
  auto url = deps_.Source->URL(c.URL);
  auto path = url ? cache.Get(ctx_, deps_.Source->Fetch, *url, c) : Result<std::string>(Fail(url.error()));
  {
    std::lock_guard lock(mu_);
    for (auto& [id, g] : games_) {
      if (g.Entry().Cover != c) continue;
      // Without a copy, the card has no picture until the next load finds
      // one.
      g.Refetched(path ? *path : std::string());
    }
  }
  notify();
}

}  // namespace velmorine::core
