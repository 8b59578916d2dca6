// The signed documents under the base URL: each is fetched with its detached
// signature, verified against the publisher's key, then parsed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "fetch/client.h"
#include "fetch/many.h"
#include "manifest/manifest.h"
#include "trust/trust.h"

namespace velmorine::remote {

// A game manifest with the exact bytes it came as, and the signature they
// were checked against.
struct GameDoc {
  manifest::Game Game;
  std::string Raw;
  std::string Sig;
};

// The catalogue, with its bytes and signature as they came.
struct CatalogDoc {
  manifest::Catalog Catalog;
  std::string Raw;
  std::string Sig;
};

// A document's bytes and its detached signature, checked.
struct Signed {
  std::string Doc;
  std::string Sig;
};

class Source {
 public:
  Source(fetch::Client fetch, boost::urls::url base, trust::Key key)
      : Fetch(std::move(fetch)), Base(std::move(base)), Key(std::move(key)) {}

  fetch::Client Fetch;
  boost::urls::url Base;  // its path ends with "/"
  trust::Key Key;

  // A relative file path under Base.
  [[nodiscard]] Result<boost::urls::url> URL(std::string_view rel) const;
  [[nodiscard]] Result<manifest::Launcher> Launcher(const Context& ctx) const;
  [[nodiscard]] Result<manifest::Catalog> Catalog(const Context& ctx) const;
  [[nodiscard]] Result<GameDoc> Game(const Context& ctx, const manifest::Entry& entry) const;

  // The same over the connections of one batch, so that a library costs a
  // few round trips: each document goes out with its signature, and every
  // game's with every other's. A batch is driven by one task at a time.
  fetch::Many Batch() const { return fetch::Many(Fetch); }
  [[nodiscard]] Result<manifest::Catalog> Catalog(const Context& ctx, fetch::Many& batch) const;
  // The same with the bytes and signature, for keeping.
  [[nodiscard]] Result<CatalogDoc> SignedCatalog(const Context& ctx, fetch::Many& batch) const;
  // done(i, document of entries[i]) on the caller's task, as each pair
  // arrives and is checked.
  using GameDone = std::function<void(size_t index, Result<GameDoc> doc)>;
  void Games(const Context& ctx, fetch::Many& batch, const std::vector<manifest::Entry>& entries,
             const GameDone& done) const;

  // Both fetches of one document share this limit.
  std::chrono::nanoseconds Limit = std::chrono::seconds(15);

 private:
  [[nodiscard]] Result<Signed> signedDoc(const Context& ctx, const std::string& name) const;
  // Every name's document, checked against its signature, to done(i, pair).
  void signedDocs(const Context& ctx, fetch::Many& batch, const std::vector<std::string>& names,
                  const std::function<void(size_t, Result<Signed>)>& done) const;
};

}  // namespace velmorine::remote
