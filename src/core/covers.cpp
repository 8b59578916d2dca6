// The games' pictures: after each load of the library, in the background.
#include <set>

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
  {
    TaskGroup group(ctx_, 4);
    for (manifest::Entry& e : entries) {
      if (!e.Cover) continue;
      group.Go([this, &cache, round, id = e.ID, c = *e.Cover](const Context& ctx) -> Err {
        if (coverRound_.load() != round) return nullptr;
        auto url = deps_.Source->URL(c.URL);
        // A picture that cannot be had leaves its card as it is.
        auto path = url ? cache.Get(ctx, deps_.Source->Fetch, *url, c) : Result<std::string>(Fail(url.error()));
        if (!path) return nullptr;
        bool changed = false;
        {
          std::lock_guard lock(mu_);
          if (auto it = games_.find(id); it != games_.end() && it->second->entry.Cover == c &&
                                         it->second->cover != *path) {
            it->second->cover = *path;
            changed = true;
          }
        }
        if (changed) notify();
        return nullptr;
      });
    }
    (void)group.Wait();
  }
}

}  // namespace velmorine::core
