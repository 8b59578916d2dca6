#include "remote/kept.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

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

// "kept games.json: remote: kept catalogue older than one verified (...)",
// matching ErrKeptDamaged as well.
class OlderError : public Error {
 public:
  OlderError(int64_t sequence, int64_t highest)
      : Error(fmt::format("kept games.json: {} (sequence {}, {} verified)", Text(ErrKeptOlder), sequence, highest),
              ErrKeptOlder) {}
  bool is(const Err& target) const override { return target == ErrKeptDamaged; }
};

// The record's bytes: the sequence in decimal and a newline.
constexpr size_t kRecordLimit = 32;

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

Err Kept::KeepCatalog(const CatalogDoc& c) const {
  // Two launchers of one data directory each read the record, compare and
  // write: without one lock across the whole, the one holding the older
  // catalogue could write after the other and lower the record. The lock
  // file stays: the record itself is renamed over, so it cannot be the one
  // locked.
  ASSIGN_OR_RETURN(Fd lock, lockRecord());
  const int64_t seq = c.Catalog.Sequence;
  // A record that cannot be read is no floor: the copy kept, checked,
  // stands in for it, and the record is written anew.
  auto highest = recorded();
  // Older than one verified (a cache's stale copy during a publish): used
  // online, never kept, and the record stays.
  if (highest && seq < *highest) return nullptr;
  const std::string path = JoinPath(dir_, "games.json");
  auto hadDoc = ReadFile(path);
  auto hadSig = ReadFile(path + ".sig");
  bool replace = !(hadDoc && hadSig && *hadDoc == c.Raw && *hadSig == c.Sig);
  int64_t top = seq;
  if (replace) {
    if (auto had = keptCatalog()) {
      // A copy kept before there was a record (an older launcher's) counts
      // as verified too.
      const int64_t was = had->Catalog.Sequence;
      top = std::max(top, was);
      // At an equal sequence the last one verified wins: the server is
      // the truth online, and the tool never signs two catalogues at one
      // sequence, so two come from a hand edit signed again, whose changes
      // (offline play withdrawn) must reach the copy. At 0 there is no
      // order at all (catalogues without the member): the same rule.
      replace = seq >= was;
    }
  }
  // The copy before the record: a disk full or a crash between the two
  // leaves a copy above the record, which opens the library and raises the
  // record at the next load; the other order would leave a copy below the
  // record, refused offline until the server answers again.
  if (whileLocked_) whileLocked_();
  if (replace) RETURN_IF_ERROR(keep("games.json", c.Raw, c.Sig));
  if (!highest || *highest != top) RETURN_IF_ERROR(store::WriteAtomic(record_, fmt::format("{}\n", top), 0644));
  return nullptr;
}

Result<Fd> Kept::lockRecord() const {
  const std::string path = record_ + ".lock";
  RETURN_IF_ERROR(MkdirAll(DirName(path), 0755));
  ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathErr("flock", path, errno));
  }
  // Closing the descriptor releases it.
  return fd;
}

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

Result<CatalogDoc> Kept::keptCatalog() const {
  ASSIGN_OR_RETURN(Signed s, read("games.json"));
  ASSIGN_OR_RETURN(manifest::Catalog c, manifest::ParseCatalog(s.Doc));
  return CatalogDoc{std::move(c), std::move(s.Doc), std::move(s.Sig)};
}

Result<CatalogDoc> Kept::Catalog() const {
  // The record first: a load keeping a newer copy writes the copy first,
  // so a read between its two writes sees a copy above the record.
  ASSIGN_OR_RETURN(int64_t highest, recorded());
  ASSIGN_OR_RETURN(CatalogDoc c, keptCatalog());
  // A signed catalogue stays valid for ever: only its order tells a copy
  // put back (one that still allowed what the publisher has withdrawn
  // since) from the newest verified.
  if (c.Catalog.Sequence < highest) return Fail(std::make_shared<OlderError>(c.Catalog.Sequence, highest));
  return c;
}

Result<int64_t> Kept::recorded() const {
  auto bad = [this] { return Wrap(ErrKeptDamaged, fmt::format("kept {}: not a sequence", BaseName(record_))); };
  struct stat st{};
  if (::lstat(record_.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return Fail(PathErr("lstat", record_, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kRecordLimit)) return Fail(bad());
  ASSIGN_OR_RETURN(std::string text, ReadFile(record_));
  int64_t n = -1;
  const char* end = text.data() + text.size();
  if (text.empty() || text.back() != '\n' || text.front() < '0' || text.front() > '9') return Fail(bad());
  auto [at, ec] = std::from_chars(text.data(), end - 1, n);
  if (ec != std::errc() || at != end - 1 || n > manifest::kMaxSequence) return Fail(bad());
  return n;
}

Result<GameDoc> Kept::Game(const manifest::Entry& entry) const {
  ASSIGN_OR_RETURN(Signed s, read(gameName(entry.ID)));
  ASSIGN_OR_RETURN(manifest::Game g, manifest::ParseGame(s.Doc, entry.ID));
  return GameDoc{std::move(g), std::move(s.Doc), std::move(s.Sig)};
}

}  // namespace velmorine::remote
