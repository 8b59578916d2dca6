#include "remote/source.h"

#include <fmt/format.h>

namespace velmorine::remote {
namespace {

constexpr int64_t kSignatureLimit = 1024;

}  // namespace

Result<boost::urls::url> Source::URL(std::string_view rel) const { return manifest::Resolve(Base, rel); }

Result<std::string> Source::signedDoc(const Context& ctx, const std::string& name) const {
  auto [limited, cancel] = WithTimeout(ctx, Limit);
  CancelOnExit release(cancel);
  auto docURL = URL(name);
  if (!docURL) return Fail(Wrap(manifest::ErrInvalid, fmt::format("invalid manifest: {}: {}", name, Text(docURL.error()))));
  const std::string sigName = name + ".sig";
  auto sigURL = URL(sigName);
  if (!sigURL) return Fail(Wrap(manifest::ErrInvalid, fmt::format("invalid manifest: {}: {}", sigName, Text(sigURL.error()))));
  ASSIGN_OR_RETURN(std::string doc, Fetch.Bytes(limited, *docURL, manifest::kMaxDocument));
  ASSIGN_OR_RETURN(std::string sig, Fetch.Bytes(limited, *sigURL, kSignatureLimit));
  if (Err e = Key.Verify(doc, sig)) return Fail(Prefix(name, e));
  return doc;
}

Result<manifest::Launcher> Source::Launcher(const Context& ctx) const {
  ASSIGN_OR_RETURN(std::string doc, signedDoc(ctx, "launcher.json"));
  return manifest::ParseLauncher(doc);
}

Result<manifest::Catalog> Source::Catalog(const Context& ctx) const {
  ASSIGN_OR_RETURN(std::string doc, signedDoc(ctx, "games.json"));
  return manifest::ParseCatalog(doc);
}

Result<GameDoc> Source::Game(const Context& ctx, const manifest::Entry& entry) const {
  ASSIGN_OR_RETURN(std::string doc, signedDoc(ctx, entry.Manifest));
  ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(doc, entry.ID));
  return GameDoc{std::move(g), std::move(doc)};
}

}  // namespace velmorine::remote
