// The last signed documents the launcher verified, kept as files in the
// data directory so that the library can open while the server cannot be
// reached. Each copy is checked against its kept signature again at every
// read: a copy damaged on disk is refused, never trusted.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "manifest/manifest.h"
#include "remote/source.h"
#include "trust/trust.h"

namespace velmorine::remote {

inline const Err ErrNotKept = NewError("remote: no copy kept");
// A kept copy that does not verify against its kept signature; it also
// matches trust::ErrBadSignature.
inline const Err ErrKeptDamaged = NewError("remote: kept copy damaged");

// A plain value: safe from several threads, each file being renamed into
// place whole.
class Kept {
 public:
  Kept(std::string dir, trust::Key key) : dir_(std::move(dir)), key_(std::move(key)) {}

  // Keeps a document only with the signature it was verified against.
  [[nodiscard]] Err KeepCatalog(std::string_view doc, std::string_view sig) const;
  [[nodiscard]] Err KeepGame(std::string_view id, std::string_view doc, std::string_view sig) const;

  // ErrNotKept (wrapped) when there is no copy, the signature's error when
  // it does not verify, the parser's when it does not decode.
  [[nodiscard]] Result<CatalogDoc> Catalog() const;
  // The copy kept for the entry's game, whatever manifest path the entry
  // names now.
  [[nodiscard]] Result<GameDoc> Game(const manifest::Entry& entry) const;

 private:
  [[nodiscard]] Err keep(const std::string& name, std::string_view doc, std::string_view sig) const;
  [[nodiscard]] Result<Signed> read(const std::string& name) const;

  std::string dir_;
  trust::Key key_;
};

}  // namespace velmorine::remote
