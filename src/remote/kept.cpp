#include "remote/kept.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "store/store.h"

namespace velmorine::remote {
namespace {

constexpr int64_t kSignatureLimit = 1024;

// Copies are named by what they are, never by a path a document gives: a
// game's id is one path component (the catalogue's rules), and no id ends
// in ".json".
std::string gameName(std::string_view id) { return "games/" + std::string(id) + ".json"; }

// "kept NAME: trust: bad signature", matching ErrKeptDamaged as well.
class DamagedError : public Error {
 public:
  explicit DamagedError(const std::string& name)
      : Error("kept " + name + ": " + Text(trust::ErrBadSignature), trust::ErrBadSignature) {}
  bool is(const Err& target) const override { return target == ErrKeptDamaged; }
};

Err damaged(const std::string& name) { return std::make_shared<DamagedError>(name); }

}  // namespace

Err Kept::keep(const std::string& name, std::string_view doc, std::string_view sig) const {
  // Every load verifies the same documents again: what is kept already is
  // not written (and flushed) again.
  const std::string path = JoinPath(dir_, name);
  auto hadDoc = ReadFile(path);
  auto hadSig = ReadFile(path + ".sig");
  if (hadDoc && hadSig && *hadDoc == doc && *hadSig == sig) return nullptr;
  // A crash between the two leaves a pair that does not verify: refused at
  // its next use, as any damaged copy.
  RETURN_IF_ERROR(store::WriteAtomic(JoinPath(dir_, name), doc, 0644));
  return store::WriteAtomic(JoinPath(dir_, name + ".sig"), sig, 0644);
}

Err Kept::KeepCatalog(std::string_view doc, std::string_view sig) const { return keep("games.json", doc, sig); }

Err Kept::KeepGame(std::string_view id, std::string_view doc, std::string_view sig) const {
  return keep(gameName(id), doc, sig);
}

Result<Signed> Kept::read(const std::string& name) const {
  const std::string path = JoinPath(dir_, name);
  // Looked at before it is read: something grown past what the launcher
  // ever keeps, or no plain file, is damage, and is not read whole.
  for (const std::string& p : {path, path + ".sig"}) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) continue;  // its absence is told below
    const int64_t limit = p == path ? manifest::kMaxDocument : kSignatureLimit;
    if (!S_ISREG(st.st_mode) || st.st_size > limit) return Fail(damaged(name));
  }
  auto doc = ReadFile(path);
  if (!doc) {
    if (Is(doc.error(), ErrNotExist)) return Fail(Wrap(ErrNotKept, fmt::format("{}: {}", Text(ErrNotKept), name)));
    return Fail(doc.error());
  }
  auto sig = ReadFile(path + ".sig");
  if (!sig) {
    if (Is(sig.error(), ErrNotExist)) return Fail(Wrap(ErrNotKept, fmt::format("{}: {}.sig", Text(ErrNotKept), name)));
    return Fail(sig.error());
  }
  // Verify's only failure is the bad signature.
  if (key_.Verify(*doc, *sig)) return Fail(damaged(name));
  return Signed{std::move(*doc), std::move(*sig)};
}

Result<CatalogDoc> Kept::Catalog() const {
  ASSIGN_OR_RETURN(Signed s, read("games.json"));
  ASSIGN_OR_RETURN(manifest::Catalog c, manifest::ParseCatalog(s.Doc));
  return CatalogDoc{std::move(c), std::move(s.Doc), std::move(s.Sig)};
}

Result<GameDoc> Kept::Game(const manifest::Entry& entry) const {
  ASSIGN_OR_RETURN(Signed s, read(gameName(entry.ID)));
  ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(s.Doc, entry.ID));
  return GameDoc{std::move(g), std::move(s.Doc), std::move(s.Sig)};
}

}  // namespace velmorine::remote
