/*
 * Fetches signed documents from under Base and verifies each against Key before parsing.
 * One-by-one calls go through signedDoc, which fetches a document and then its signature under one
 * shared deadline. Batch calls go through signedDocs, which queues each document and its signature
 * as a pair of wants on a fetch::Many and checks the pair once both halves have landed. Game and
 * Games also return the exact bytes and signature, and parse against the entry's ID.
 */
#include "remote/source.h"

#include <optional>

#include <fmt/format.h>

namespace velmorine::remote {
namespace {

// Byte cap on a signature body: a 1024-byte file is fetched and then fails verification, while a
// 1025-byte one fails in the fetch as too large.
constexpr int64_t kSignatureLimit = 1024;

}  // namespace

Result<boost::urls::url> Source::URL(std::string_view rel) const { return manifest::Resolve(Base, rel); }

Result<Signed> Source::signedDoc(const Context& ctx, const std::string& name) const {
  // One deadline derived from Limit covers both fetches, and release cancels it on every return
  // path.
  auto [limited, cancel] = WithTimeout(ctx, Limit);
  CancelOnExit release(cancel);
  auto docURL = URL(name);
  // Both URLs are resolved before anything is fetched, so a name such as ../demo.json fails as
  // ErrInvalid without a request.
  if (!docURL) return Fail(Wrap(manifest::ErrInvalid, fmt::format("invalid manifest: {}: {}", name, Text(docURL.error()))));
  const std::string sigName = name + ".sig";
  auto sigURL = URL(sigName);
  if (!sigURL) return Fail(Wrap(manifest::ErrInvalid, fmt::format("invalid manifest: {}: {}", sigName, Text(sigURL.error()))));
  // The document is fetched before its signature, so when both would fail, the document's error is
  // the one returned; signedDocs reproduces this order.
  ASSIGN_OR_RETURN(std::string doc, Fetch.Bytes(limited, *docURL, manifest::kMaxDocument));
  ASSIGN_OR_RETURN(std::string sig, Fetch.Bytes(limited, *sigURL, kSignatureLimit));
  // The name prefix gives errors such as "games.json: trust: bad signature".
  if (Err e = Key.Verify(doc, sig)) return Fail(Prefix(name, e));
  return Signed{std::move(doc), std::move(sig)};
}

Result<manifest::Launcher> Source::Launcher(const Context& ctx) const {
  ASSIGN_OR_RETURN(Signed s, signedDoc(ctx, "launcher.json"));
  return manifest::ParseLauncher(s.Doc);
}

Result<manifest::Catalog> Source::Catalog(const Context& ctx) const {
  ASSIGN_OR_RETURN(Signed s, signedDoc(ctx, "games.json"));
  return manifest::ParseCatalog(s.Doc);
}

Result<GameDoc> Source::Game(const Context& ctx, const manifest::Entry& entry) const {
  ASSIGN_OR_RETURN(Signed s, signedDoc(ctx, entry.Manifest));
  ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(s.Doc, entry.ID));
  return GameDoc{std::move(g), std::move(s.Doc), std::move(s.Sig)};
}

void Source::signedDocs(const Context& ctx, fetch::Many& batch, const std::vector<std::string>& names,
                        const std::function<void(size_t, Result<Signed>)>& done) const {
  // Wants 2i and 2i+1 are name i's document and signature.
  std::vector<fetch::Many::Want> wants;
  // owner[k] is the index into names of the pair at wants 2k and 2k+1. Names whose URL fails are
  // skipped, so the two indices can differ: for names a, ../b, c the wants are a, a.sig, c, c.sig,
  // owner is {0, 2}, and want 3 maps to pairs[1] and names[2].
  std::vector<size_t> owner;
  for (size_t i = 0; i < names.size(); ++i) {
    auto docURL = URL(names[i]);
    auto sigURL = URL(names[i] + ".sig");
    if (!docURL || !sigURL) {
      // Reports the document URL's error when there is one, else the signature URL's.
      const Err& why = docURL ? sigURL.error() : docURL.error();
      done(i, Fail(Wrap(manifest::ErrInvalid, fmt::format("invalid manifest: {}: {}", names[i], Text(why)))));
      continue;
    }
    wants.push_back({std::move(*docURL), manifest::kMaxDocument, Limit});
    wants.push_back({std::move(*sigURL), kSignatureLimit, Limit});
    owner.push_back(i);
  }
  struct Pair {
    std::optional<Result<std::string>> doc, sig;
  };
  std::vector<Pair> pairs(owner.size());
  batch.Bytes(ctx, wants, [&](size_t w, Result<std::string> body) {
    Pair& p = pairs[w / 2];
    (w % 2 == 0 ? p.doc : p.sig) = std::move(body);
    // Nothing is reported until both halves of the pair have arrived, in whichever order the batch
    // delivers them.
    if (!p.doc || !p.sig) return;
    const size_t i = owner[w / 2];
    // The document's own failure first, as when they come one by one.
    if (!*p.doc) return done(i, Fail(p.doc->error()));
    if (!*p.sig) return done(i, Fail(p.sig->error()));
    if (Err e = Key.Verify(**p.doc, **p.sig)) return done(i, Fail(Prefix(names[i], e)));
    done(i, Signed{std::move(**p.doc), std::move(**p.sig)});
    p = Pair{};  // the bytes are the caller's now
  });
}

Result<manifest::Catalog> Source::Catalog(const Context& ctx, fetch::Many& batch) const {
  ASSIGN_OR_RETURN(CatalogDoc c, SignedCatalog(ctx, batch));
  return std::move(c.Catalog);
}

Result<CatalogDoc> Source::SignedCatalog(const Context& ctx, fetch::Many& batch) const {
  Result<Signed> doc = Fail(nullptr);
  signedDocs(ctx, batch, {"games.json"}, [&doc](size_t, Result<Signed> d) { doc = std::move(d); });
  if (!doc) return Fail(doc.error());
  ASSIGN_OR_RETURN(manifest::Catalog c, manifest::ParseCatalog(doc->Doc));
  return CatalogDoc{std::move(c), std::move(doc->Doc), std::move(doc->Sig)};
}

void Source::Games(const Context& ctx, fetch::Many& batch, const std::vector<manifest::Entry>& entries,
                   const GameDone& done) const {
  std::vector<std::string> names;
  names.reserve(entries.size());
  // names[i] comes from entries[i], so the index passed to done addresses entries directly.
  for (const manifest::Entry& e : entries) names.push_back(e.Manifest);
  signedDocs(ctx, batch, names, [&](size_t i, Result<Signed> doc) {
    if (!doc) return done(i, Fail(doc.error()));
    auto g = manifest::ParseGame(doc->Doc, entries[i].ID);
    if (!g) return done(i, Fail(g.error()));
    done(i, GameDoc{std::move(*g), std::move(doc->Doc), std::move(doc->Sig)});
  });
}

}  // namespace velmorine::remote
