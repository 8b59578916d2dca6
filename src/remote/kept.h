// The last signed documents the launcher verified, kept as files in the
// data directory so that the library can open while the server cannot be
// reached. Each copy is checked against its kept signature again at every
// read: a copy damaged on disk is refused, never trusted.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fs.h"
#include "manifest/manifest.h"
#include "remote/source.h"
#include "trust/trust.h"

namespace velmorine::remote {

inline const Err ErrNotKept = NewError("remote: no copy kept");
// A kept copy that does not verify against its kept signature; it also
// matches trust::ErrBadSignature.
inline const Err ErrKeptDamaged = NewError("remote: kept copy damaged");
// A kept catalogue below the highest sequence verified: a copy put back
// from elsewhere, refused as a damaged one is (it matches ErrKeptDamaged
// too).
inline const Err ErrKeptOlder = NewError("remote: kept catalogue older than one verified");

// A plain value: safe from several threads, each file being renamed into
// place whole, and from several processes: KeepCatalog holds an exclusive
// lock on a file beside the record while it reads, compares and writes.
class Kept {
 public:
  // dir holds the copies; record, outside it, the highest catalogue
  // sequence ever verified.
  Kept(std::string dir, std::string record, trust::Key key)
      : dir_(std::move(dir)), record_(std::move(record)), key_(std::move(key)) {}

  // Keeps a document only with the signature it was verified against.
  // A catalogue older than the copy kept or than the record (a cache
  // serving a stale copy for a moment) is not kept, one at the copy's
  // sequence replaces it, and the record only ever goes up.
  [[nodiscard]] Err KeepCatalog(const CatalogDoc& c) const;
  [[nodiscard]] Err KeepGame(std::string_view id, std::string_view doc, std::string_view sig) const;

  // ErrNotKept (wrapped) when there is no copy, the signature's error when
  // it does not verify, the parser's when it does not decode, ErrKeptOlder
  // when its sequence is below the record, and ErrKeptDamaged when the
  // record cannot be read.
  [[nodiscard]] Result<CatalogDoc> Catalog() const;
  // The copy kept for the entry's game, whatever manifest path the entry
  // names now.
  [[nodiscard]] Result<GameDoc> Game(const manifest::Entry& entry) const;

  // For tests: called by KeepCatalog while it holds the lock, once it has
  // read the record and the copy kept, before it writes.
  void WhileLocked(std::function<void()> f) { whileLocked_ = std::move(f); }

 private:
  // The lock on the record, held until the descriptor closes.
  [[nodiscard]] Result<Fd> lockRecord() const;
  [[nodiscard]] Err keep(const std::string& name, std::string_view doc, std::string_view sig) const;
  [[nodiscard]] Result<Signed> read(const std::string& name) const;
  // The catalogue's copy, checked against its signature only.
  [[nodiscard]] Result<CatalogDoc> keptCatalog() const;
  // The record: 0 when there is none.
  [[nodiscard]] Result<int64_t> recorded() const;

  std::string dir_;
  std::string record_;
  trust::Key key_;
  std::function<void()> whileLocked_;
};

}  // namespace velmorine::remote
