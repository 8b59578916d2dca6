// verify: what a launcher will find in a publish tree, or in its live copy
// under the base URL, checked the way the launcher checks it: every document
// against the key, every file, picture and chunk index against the size and
// digest its document gives, every game's program executable, the launcher
// build against the version launcher.json announces.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "chunk/index.h"
#include "config/config.h"
#include "cover/picture.h"
#include "fetch/client.h"
#include "fetch/meter.h"
#include "durable/sha256.h"
#include "manifest/manifest.h"
#include "tools/publish/buildversion.h"
#include "tools/publish/commands.h"
#include "tools/publish/common.h"
#include "trust/trust.h"

namespace velmorine::publish {
namespace {

// A .sig file larger than this many bytes fails in Bytes before it is read, and is reported as a
// fault of that .sig.
constexpr int64_t kMaxSignature = 1024;

// Where the tree is read from. Paths are relative to its root.
class Tree {
 public:
  // The Verifier sees only this interface: LocalTree reads a publish folder from disk, and
  // LiveTree fetches the same relative paths below a base URL.
  virtual ~Tree() = default;
  // A whole file of at most limit bytes.
  virtual Result<std::string> Bytes(const std::string& rel, int64_t limit) const = 0;
  // A file checked against its size and digest; inspect, when given, then
  // reads it from a local path.
  virtual Err File(const std::string& rel, int64_t size, const std::string& sha256,
                   const std::function<Err(const std::string&)>& inspect) const = 0;
};

// Every path is joined to root_ and checked with stat before anything is read, so a missing or
// wrong file costs no reading.
class LocalTree : public Tree {
 public:
  explicit LocalTree(std::string root) : root_(std::move(root)) {}

  Result<std::string> Bytes(const std::string& rel, int64_t limit) const override {
    const std::string path = JoinPath(root_, rel);
    struct stat st{};
    // A missing file is reported as plain "missing"; any other stat failure keeps the path and
    // errno.
    if (::stat(path.c_str(), &st) != 0) return Fail(errno == ENOENT ? NewError("missing") : PathErr("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(NewError("not a regular file"));
    // The size is checked before reading, so an oversized file is never loaded: with limit 1024, a
    // 2000-byte file gives "2000 bytes: launchers fetch at most 1024".
    if (st.st_size > limit) return Fail(NewError(fmt::format("{} bytes: launchers fetch at most {}", st.st_size, limit)));
    return ReadFile(path);
  }

  Err File(const std::string& rel, int64_t size, const std::string& sha256,
           const std::function<Err(const std::string&)>& inspect) const override {
    const std::string path = JoinPath(root_, rel);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? NewError("missing") : PathErr("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return NewError("not a regular file");
    // A wrong size is rejected before hashing, so only files of the declared length are read
    // through.
    if (st.st_size != size) return NewError(fmt::format("{} bytes, its document says {}", st.st_size, size));
    ASSIGN_OR_RETURN(std::string digest, hashFile(path));
    if (digest != sha256) return NewError("sha256 differs from its document's");
    // inspect runs only once size and digest both match; without it a match is success.
    return inspect ? inspect(path) : nullptr;
  }

 private:
  std::string root_;
};

// The live copy, fetched with the launcher's own download client.
class LiveTree : public Tree {
 public:
  // scratch_ is a private folder that verify creates and later removes; fetched files land there
  // only while they are checked.
  LiveTree(fetch::Client client, boost::urls::url base, std::string scratch)
      : client_(std::move(client)), base_(std::move(base)), scratch_(std::move(scratch)) {}

  Result<std::string> Bytes(const std::string& rel, int64_t limit) const override {
    ASSIGN_OR_RETURN(boost::urls::url url, manifest::Resolve(base_, rel));
    return client_.Bytes(Context::Background(), url, limit);
  }

  Err File(const std::string& rel, int64_t size, const std::string& sha256,
           const std::function<Err(const std::string&)>& inspect) const override {
    ASSIGN_OR_RETURN(boost::urls::url url, manifest::Resolve(base_, rel));
    // Its own name kept: the launcher build is told apart by its ending.
    const std::string path = JoinPath(scratch_, BaseName(rel));
    fetch::Quiet quiet;
    // The client checks size and sha256 itself, and the file is written with mode 0600; whatever
    // the outcome, the file and its .part leftover are unlinked after this, so scratch_ never
    // holds more than one file.
    Err err = client_.File(Context::Background(), quiet, fetch::Target{url, path, size, sha256, 0600});
    // inspect only sees a file that was fetched and matched.
    if (!err && inspect) err = inspect(path);
    ::unlink(path.c_str());
    ::unlink((path + ".part").c_str());
    return err;
  }

 private:
  fetch::Client client_;
  boost::urls::url base_;
  std::string scratch_;
};

// Checks run to the end and every problem found is counted and printed, not just the first one.
class Verifier {
 public:
  Verifier(const Tree& tree, const trust::Key& key, const Tree* local) : tree_(tree), key_(key), local_(local) {}

  int faults() const { return faults_; }

  // launcher.json is checked first, then games.json; if one fails, the other is still checked.
  void Run() {
    if (auto doc = document("launcher.json")) launcher(*doc);
    if (auto doc = document("games.json")) catalog(*doc);
  }

 private:
  // Flushed at once so each fault shows before the next, possibly slow, fetch.
  void fault(const std::string& where, const std::string& what) {
    ++faults_;
    std::printf("%s: %s\n", where.c_str(), what.c_str());
    std::fflush(stdout);
  }

  // A document and its signature. A bad signature is a fault, yet what the
  // document names is still checked.
  std::optional<std::string> document(const std::string& rel) {
    auto doc = tree_.Bytes(rel, manifest::kMaxDocument);
    if (!doc) {
      fault(rel, Text(doc.error()));
      return std::nullopt;
    }
    // A missing .sig, a bad signature and a live copy that differs from the local one are each a
    // single fault; in every case the document is still returned so that what it names gets
    // checked.
    if (auto sig = tree_.Bytes(rel + ".sig", kMaxSignature); !sig) {
      fault(rel + ".sig", Text(sig.error()));
    } else if (Err e = key_.Verify(*doc, *sig)) {
      fault(rel, Text(e) + " (not signed by this key, or changed after signing)");
    } else if (local_ != nullptr) {
      // The live copy is compared byte for byte with the publish folder, signature included, and
      // only once its signature has verified.
      auto mine = local_->Bytes(rel, manifest::kMaxDocument);
      auto mineSig = local_->Bytes(rel + ".sig", kMaxSignature);
      if (!mine || *mine != *doc || !mineSig || *mineSig != *sig) fault(rel, "the live copy differs from the publish folder's");
    }
    return *doc;
  }

  void launcher(const std::string& doc) {
    auto l = manifest::ParseLauncher(doc);
    if (!l) return fault("launcher.json", Text(l.error()));
    for (const auto& [platform, a] : l->Platforms) {
      // Only this system's builds can be read here.
      const bool readable = platform == manifest::Platform();
      // For other platforms' builds the lambda does nothing, so only their size and digest are
      // checked.
      Err err = tree_.File(a.URL, a.Size, a.SHA256, [&](const std::string& path) -> Err {
        if (!readable) return nullptr;
        ASSIGN_OR_RETURN(std::string built, ArtifactVersion(path));
        // A build whose embedded version differs from the announced one would never count as
        // current to a launcher.
        if (built != l->Version) {
          return NewError(fmt::format("holds a launcher built as {}, launcher.json announces {}: launchers would fetch "
                                      "it again at every start",
                                      built, l->Version));
        }
        return nullptr;
      });
      if (err) fault(a.URL, Text(err));
    }
  }

  void catalog(const std::string& doc) {
    auto c = manifest::ParseCatalog(doc);
    if (!c) return fault("games.json", Text(c.error()));
    // A sequence rejected against the clock is a fault, but the games are still checked.
    if (Err e = checkSequence(c->Sequence, clockSequence())) fault("games.json", Text(e));
    for (const manifest::Entry& e : c->Games) {
      if (e.Cover) cover(*e.Cover);
      // Going through document() makes every game manifest need its own valid signature too.
      if (auto g = document(e.Manifest)) game(e, *g);
    }
  }

  void cover(const manifest::Cover& c) {
    // A cover is read whole, up to cover::kMaxBytes, and hashed in memory rather than through
    // File.
    auto bytes = tree_.Bytes(c.URL, cover::kMaxBytes);
    if (!bytes) return fault(c.URL, Text(bytes.error()));
    durable::Sha256 h;
    h.Update(*bytes);
    if (static_cast<int64_t>(bytes->size()) != c.Size || h.HexDigest() != c.SHA256) {
      return fault(c.URL, "size or sha256 differs from games.json's");
    }
    // Size and digest may match while the picture is still undrawable, so it is also decoded
    // within the side limit.
    if (!cover::Decode(*bytes, cover::kMaxSide, cover::kMaxSide)) {
      fault(c.URL, fmt::format("not a whole PNG or JPEG of at most {} pixels a side", cover::kMaxSide));
    }
  }

  void game(const manifest::Entry& e, const std::string& doc) {
    auto g = manifest::ParseGame(doc, e.ID);
    if (!g) return fault(e.Manifest, Text(g.error()));
    for (const auto& [platform, b] : g->Platforms) {
      // An unmarked executable is a fault, but the build's files are still checked.
      if (Err err = ExeMarked(b)) fault(e.Manifest, fmt::format("{}: {}", platform, Text(err)));
      for (const manifest::File& f : b.Files) {
        const std::string rel = JoinPath(b.Base, f.Path);
        // A bad file does not skip its chunk index; each is checked on its own.
        if (Err err = tree_.File(rel, f.Size, f.SHA256, nullptr)) fault(rel, Text(err));
        if (!f.HasChunks()) continue;
        const std::string index = JoinPath(b.Base, f.Chunks.URL);
        // The index is fetched with its declared size as the limit, so a larger one already fails
        // here.
        auto data = tree_.Bytes(index, f.Chunks.Size);
        if (!data) {
          fault(index, Text(data.error()));
        } else if (auto idx = chunk::Open(*data, f.Chunks.Size, f.Chunks.SHA256, f.Size); !idx) {
          fault(index, Text(idx.error()));
        }
      }
    }
  }

  const Tree& tree_;
  const trust::Key& key_;
  const Tree* local_;  // with a live copy: the publish folder it should match
  // Incremented by fault() only.
  int faults_ = 0;
};

}  // namespace

// The result is the number of faults; an error means the check could not start (bad key,
// arguments, URL or scratch folder).
Result<int> verify(const Args& a) {
  ASSIGN_OR_RETURN(std::string keyArg, need(a, "key"));
  std::string keyText = keyArg;
  // --key may name a key file or be the key text itself.
  if (std::filesystem::is_regular_file(keyArg)) {
    ASSIGN_OR_RETURN(keyText, ReadFile(keyArg));
  }
  auto parsed = trust::ParseKey(keyText);
  if (!parsed) {
    return Fail(Wrap(parsed.error(), fmt::format("--key {}: not a public key file nor a key: {}", keyArg, Text(parsed.error()))));
  }
  const trust::Key key = *parsed;
  // At most one positional argument; with none, --url is required.
  if (a.rest.size() > 1 || (a.rest.empty() && !a.get("url"))) return Fail(NewError("verify needs PUB_DIR, --url BASE or both"));
  std::unique_ptr<LocalTree> local;
  if (!a.rest.empty()) {
    if (!std::filesystem::is_directory(a.rest[0])) return Fail(NewError(fmt::format("{}: not a directory", a.rest[0])));
    local = std::make_unique<LocalTree>(a.rest[0]);
  }
  if (auto base = a.get("url")) {
    ASSIGN_OR_RETURN(boost::urls::url url, config::ParseBaseURL(*base));
    // A private CA is named as curl takes it; the launcher itself keeps the
    // system's roots.
    std::string ca = a.get("ca").value_or("");
    // Order: --ca, then CURL_CA_BUNDLE, then SSL_CERT_FILE; empty if none is set.
    if (ca.empty()) ca = Getenv("CURL_CA_BUNDLE");
    if (ca.empty()) ca = Getenv("SSL_CERT_FILE");
    std::string scratch = JoinPath(std::filesystem::temp_directory_path().string(), "velmorine-verify-XXXXXX");
    // mkdtemp rewrites the XXXXXX in place, through the string's own buffer.
    if (::mkdtemp(scratch.data()) == nullptr) return Fail(PathErr("mkdtemp", scratch, errno));
    // Declared before live and v, so it is destroyed after them and the scratch folder is removed
    // on every return.
    struct Remove {
      std::string dir;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    } remove{scratch};
    // local.get() is null without PUB_DIR, and then no live-to-local comparison is made.
    LiveTree live(fetch::New("publish", ca), std::move(url), scratch);
    Verifier v(live, key, local.get());
    v.Run();
    return v.faults();
  }
  // local is set here: without --url, the check above required PUB_DIR.
  Verifier v(*local, key, nullptr);
  v.Run();
  return v.faults();
}

}  // namespace velmorine::publish
