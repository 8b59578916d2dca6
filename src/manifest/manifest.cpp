/*
 * Turns the three published JSON documents into Launcher, Catalog and Game values, and refuses any
 * that break the rules. Each Parse function hands the text to decode, which parses one JSON value
 * and runs a reader built from json::ReadObject field descriptors; nested lambdas fill maps,
 * arrays and optional members in place. The checks run only after the whole document is read:
 * version, identifiers, sizes, digests, the path rules of checkRel and checkBuild's per-build
 * rules. Every refusal from a Parse function carries the "invalid manifest: " prefix and matches
 * ErrInvalid, while Resolve's errors stay plain.
 */
#include "manifest/manifest.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "semver/semver.h"

namespace velmorine::manifest {
namespace {

// "invalid manifest: <message>", matchable as ErrInvalid.
Err invalid(std::string message) { return Wrap(ErrInvalid, "invalid manifest: " + message); }

// Parses s only to judge it. The parsed value is dropped, and the semver error text is kept after
// the prefix, as in "semver: \"1.2\" is not MAJOR.MINOR.PATCH".
Err checkVersion(const std::string& s) {
  auto v = semver::Parse(s);
  if (!v) return invalid(v.error()->text());
  return nullptr;
}

// Only digits and a to f pass, so a digest has one spelling: uppercase letters, or 63 or 65
// characters, are refused.
bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// No disk holds more: sizes beyond it would only bring the byte arithmetic
// near the 64-bit limit (and past what a double counts exactly).
constexpr int64_t kMaxSize = int64_t{1} << 53;

// Shared by files, chunk indexes, launcher artifacts and covers. The first fault wins: a size of
// -1 with a bad digest reports only "negative size". Zero passes, so an empty file is allowed.
Err checkBlob(int64_t size, std::string_view sha256) {
  if (size < 0) return NewError("negative size");
  if (size > kMaxSize) return NewError("size too large");
  if (!isLowerHex64(sha256)) return NewError("sha256 must be 64 lowercase hex digits");
  return nullptr;
}

// Lowercase ASCII letters, digits and '-', 1 to 64 characters, with '-' refused only in first
// place: "a-2" passes, while "-demo" and "Demo" fail. Trailing or doubled hyphens are allowed.
bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

// The launcher keeps its receipt and manifest copy at the top of the game's
// folder, written through temporary files its sweep removes, and side files
// beside every file: a build may not own any of those names, not even as a
// folder.
bool reserved(std::string_view lower) {
  // Not as a folder either: "x.part/y" would stand where x's side file goes.
  for (size_t end = lower.find('/'); end != std::string_view::npos; end = lower.find('/', end + 1)) {
    // Each prefix that ends just before a '/' is a folder name. For "data/a.pak.part/readme" the
    // prefixes are "data" and "data/a.pak.part", and the second one matches.
    if (lower.substr(0, end).ends_with(".part")) return true;
  }
  if (lower.ends_with(".part")) return true;
  // Only the first segment can collide with the launcher's own files, so "docs/installed.json"
  // passes while "manifest.json/x" is refused. The caller must pass a lowered path, because no
  // case folding happens here.
  const std::string_view top = lower.substr(0, lower.find('/'));
  for (std::string_view own : {"installed.json", "installed.ids", "manifest.json"}) {
    if (top == own) return true;
    // A dot, one of the names, then ".tmp-" and anything after it. For ".installed.json.tmp-save",
    // top.substr(1) starts with "installed.json", and what follows those 14 characters is
    // ".tmp-save".
    if (top.starts_with(".") && top.substr(1).starts_with(own) && top.substr(1 + own.size()).starts_with(".tmp-")) {
      return true;
    }
  }
  return false;
}

// Returns the first fault without the "invalid manifest" prefix, which ParseGame adds along with
// the platform key. The exe test comes last, so a build with both a bad file and an unlisted exe
// reports the file.
Err checkBuild(const Build& b) {
  if (Err e = checkRel(b.Base, true)) return NewError("base: " + e->text());
  if (b.Files.empty()) return NewError("no files");
  bool exeListed = false;
  int64_t total = 0;
  std::set<std::string> seen;
  for (const File& f : b.Files) {
    // Compared before lowering: the exe must match a listed path exactly, so "bin/Run" does not
    // find "bin/run".
    if (f.Path == b.Exe) exeListed = true;
    if (Err e = checkRel(f.Path, false)) return NewError(fmt::format("file {}: {}", Quote(f.Path), e->text()));
    if (Err e = checkBlob(f.Size, f.SHA256)) return NewError(fmt::format("file {}: {}", Quote(f.Path), e->text()));
    if (f.HasChunks()) {
      const ChunkIndex& c = f.Chunks;
      // The index URL follows the file path rules. A size of 0 passes checkBlob but fails the
      // range test, and kMaxChunkIndex itself is allowed.
      Err e = checkRel(c.URL, false);
      if (!e) e = checkBlob(c.Size, c.SHA256);
      if (!e && (c.Size <= 0 || c.Size > kMaxChunkIndex)) e = NewError("size out of range");
      if (e) return NewError(fmt::format("file {}: chunks: {}", Quote(f.Path), e->text()));
    }
    total += f.Size;  // each at most 2^53: no overflow before the check
    // Example: sizes 2^53 and 1 each pass checkBlob, but their sum 2^53+1 fails here.
    if (total > kMaxSize) return NewError("total size too large");
    // Lowered once and then used for the reserved test, the duplicate set and the directory test,
    // so all three ignore case: "Readme.txt" and "README.TXT" collide.
    std::string lower = ToLower(f.Path);
    if (reserved(lower)) {
      return NewError(fmt::format("file {} uses a reserved name", Quote(f.Path)));
    }
    if (!seen.insert(std::move(lower)).second) {
      return NewError(fmt::format("file {} is listed twice", Quote(f.Path)));
    }
  }
  // Runs only once every file is in seen, so it does not matter which comes first, a file or a
  // path under it. For "data/x.pak" the loop tries "data". If "Data" was also listed, the error
  // quotes the lowered "data".
  for (const std::string& path : seen) {
    // slash > 0 stops the walk before slash - 1 would be taken at zero. A leading '/' is already
    // refused by checkRel.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      const std::string dir = path.substr(0, slash);
      if (seen.contains(dir)) return NewError(fmt::format("file {} is also a directory", Quote(dir)));
    }
  }
  if (!exeListed) return NewError(fmt::format("exe {} is not a listed file", Quote(b.Exe)));
  return nullptr;
}

// Reads data as exactly one JSON value and hands it to read; any fault of the
// reader becomes an invalid manifest.
Err decode(std::string_view data, const std::function<Err(const json::Value&)>& read) {
  auto v = json::Parse(data);
  if (!v) return invalid(v.error()->text());
  // The reader's error text is kept whole; only the prefix and the ErrInvalid mark are added.
  if (Err e = read(*v)) return invalid(e->text());
  return nullptr;
}

Err readArtifact(const json::Value& v, const std::string& path, Artifact& a) {
  return json::ReadObject(v, path, {json::String("url", a.URL), json::Int64("size", a.Size),
                                    json::String("sha256", a.SHA256)});
}

Err readFile(const json::Value& v, const std::string& path, File& f) {
  return json::ReadObject(v, path, {json::String("path", f.Path), json::Int64("size", f.Size),
                                    json::String("sha256", f.SHA256), json::Bool("exec", f.Exec),
                                    {"chunks", [&f](const json::Value& cv, const std::string& cp) -> Err {
                                       // null leaves Chunks empty, so HasChunks stays false.
                                       if (cv.is_null()) return nullptr;
                                       if (!cv.is_object()) return NewError(cp + ": must be an object");
                                       RETURN_IF_ERROR(json::ReadObject(cv, cp, {json::String("url", f.Chunks.URL),
                                                                                  json::Int64("size", f.Chunks.Size),
                                                                                  json::String("sha256", f.Chunks.SHA256)}));
                                       // HasChunks looks only at the URL. Without this check, a
                                       // chunks object that lacks url would read as no index at
                                       // all.
                                       if (f.Chunks.URL.empty()) return NewError(cp + ": url missing");
                                       return nullptr;
                                     }}});
}

Err readBuild(const json::Value& v, const std::string& path, Build& b) {
  return json::ReadObject(
      v, path,
      {json::String("base", b.Base), json::String("exe", b.Exe),
       {"files", [&b](const json::Value& fv, const std::string& p) {
          // Starts from an empty list, so Files holds just this array's items, in their order.
          b.Files.clear();
          return json::ReadArray(fv, p, [&b](const json::Value& item, const std::string& ip) -> Err {
            File f;
            RETURN_IF_ERROR(readFile(item, ip, f));
            b.Files.push_back(std::move(f));
            return Err();
          });
        }}});
}

// null, like absence, leaves the entry without a picture.
std::function<Err(const json::Value&, const std::string&)> readCover(std::optional<Cover>& out) {
  // The lambda keeps a reference to out, so the Entry holding it must outlive the read. It does
  // here, since the reader runs inside the games loop.
  return [&out](const json::Value& v, const std::string& path) -> Err {
    if (v.is_null()) return nullptr;
    Cover c;
    RETURN_IF_ERROR(json::ReadObject(v, path, {json::String("url", c.URL), json::Int64("size", c.Size),
                                               json::String("sha256", c.SHA256)}));
    // Assigned only after a full read, so a failed read leaves out empty and its error refuses the
    // catalogue.
    out = std::move(c);
    return nullptr;
  };
}

}  // namespace

Err checkRel(std::string_view path, bool directory) {
  // This test also guards front() and back() below, which need a non-empty view.
  if (path.empty()) return NewError("empty path");
  for (size_t i = 0; i < path.size();) {
    // Steps by decoded character, so "é" passes as one unit. Only code points 0 to 31 and 127
    // count as control characters.
    const Rune r = DecodeRune(path, i);
    i += r.len;
    if (r.cp >= 0 && (r.cp < 32 || r.cp == 127)) return NewError("control character");
    switch (r.cp) {
      // Checked over the whole path before any structural rule, so "x:y" reports the character,
      // and an absolute URL is refused on its ':'.
      case '\\': case ':': case '?': case '#': case '%':
        return NewError("forbidden character (\\ : ? # %)");
      default: break;
    }
  }
  if (path.front() == '/') return NewError("leading /");
  if (directory && path.back() != '/') return NewError("directory path must end with /");
  if (!directory && path.back() == '/') return NewError("file path must not end with /");
  std::string_view rest = path;
  // The one trailing '/' of a directory is dropped, so "a/b/" splits into "a" and "b". "a//"
  // leaves "a/", whose last segment is empty.
  if (directory) rest.remove_suffix(1);
  for (size_t start = 0;;) {
    const size_t slash = rest.find('/', start);
    const std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b", "./a" and ".." all fail here. "a/../b" fails at its middle segment.
    if (seg.empty() || seg == "." || seg == "..") return NewError("empty, . or .. segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return nullptr;
}

int64_t Build::TotalSize() const {
  // A checked build stays far below the limit; an unchecked one saturates.
  int64_t total = 0;
  for (const File& f : Files) {
    // On overflow the wrapped sum is dropped and the largest int64 is returned, so the total never
    // comes out negative.
    if (__builtin_add_overflow(total, f.Size, &total)) return std::numeric_limits<int64_t>::max();
  }
  return total;
}

Result<Launcher> ParseLauncher(std::string_view data) {
  Launcher l;
  RETURN_IF_ERROR(decode(data, [&l](const json::Value& v) {
    return json::ReadObject(
        v, "",
        {json::String("id", l.ID), json::String("version", l.Version), json::String("released_at", l.ReleasedAt),
         {"platforms", [&l](const json::Value& pv, const std::string& p) {
            return json::ReadMap(pv, p, [&l](const std::string& key, const json::Value& av, const std::string& ap) -> Err {
              Artifact a;
              RETURN_IF_ERROR(readArtifact(av, ap, a));
              l.Platforms[key] = std::move(a);
              return Err();
            });
          }}});
  }));
  // An exact, case-sensitive match: "Launcher" is refused.
  if (l.ID != "launcher") return Fail(invalid(fmt::format("launcher id is {}", Quote(l.ID))));
  RETURN_IF_ERROR(checkVersion(l.Version));
  // Platform keys are not checked. The artifacts are checked in key order, and the first fault
  // names its key.
  for (const auto& [key, a] : l.Platforms) {
    if (Err e = checkRel(a.URL, false)) return Fail(invalid(fmt::format("launcher {} url: {}", key, e->text())));
    if (Err e = checkBlob(a.Size, a.SHA256)) return Fail(invalid(fmt::format("launcher {}: {}", key, e->text())));
  }
  return l;
}

Result<Catalog> ParseCatalog(std::string_view data) {
  Catalog c;
  RETURN_IF_ERROR(decode(data, [&c](const json::Value& v) {
    return json::ReadObject(v, "", {json::Int64("sequence", c.Sequence),
                                    {"games", [&c](const json::Value& gv, const std::string& p) {
                                       c.Games.clear();
                                       return json::ReadArray(gv, p, [&c](const json::Value& item, const std::string& ip) -> Err {
                                         Entry e;
                                         RETURN_IF_ERROR(json::ReadObject(
                                             item, ip,
                                             {json::String("id", e.ID), json::String("name", e.Name),
                                              json::String("tagline", e.Tagline), json::String("manifest", e.Manifest),
                                              {"cover", readCover(e.Cover)}, json::Bool("offline", e.Offline)}));
                                         c.Games.push_back(std::move(e));
                                         return Err();
                                       });
                                     }}});
  }));
  // An absent sequence keeps 0. The range is checked only after decoding, so -1 parses and is
  // refused here, with both bounds in the message.
  if (c.Sequence < 0 || c.Sequence > kMaxSequence) {
    return Fail(invalid(fmt::format("sequence {} is not between 0 and {}", c.Sequence, kMaxSequence)));
  }
  // Holds views into the entries' IDs, so c.Games must not change while the set is in use.
  std::set<std::string_view> ids;
  for (const Entry& e : c.Games) {
    // One test for both faults: an ID that fails validID, or the second of two equal IDs.
    if (!validID(e.ID) || !ids.insert(e.ID).second) {
      return Fail(invalid(fmt::format("game id {} is invalid or repeated", Quote(e.ID))));
    }
    // A name made only of spaces counts as none. Tagline and Offline are not checked.
    if (TrimSpace(e.Name).empty()) return Fail(invalid(fmt::format("game {} has no name", e.ID)));
    if (Err err = checkRel(e.Manifest, false)) {
      return Fail(invalid(fmt::format("game {} manifest: {}", e.ID, err->text())));
    }
    // A picture is held to the rules of every other file: a fault in it is
    // the publisher's, and refuses the catalogue like any other. Launchers
    // that know no pictures never read the member.
    if (e.Cover) {
      if (Err err = checkRel(e.Cover->URL, false)) {
        return Fail(invalid(fmt::format("game {} cover url: {}", e.ID, err->text())));
      }
      if (Err err = checkBlob(e.Cover->Size, e.Cover->SHA256)) {
        return Fail(invalid(fmt::format("game {} cover: {}", e.ID, err->text())));
      }
    }
  }
  return c;
}

Result<Game> ParseGame(std::string_view data, std::string_view id) {
  Game g;
  RETURN_IF_ERROR(decode(data, [&g](const json::Value& v) {
    return json::ReadObject(
        v, "",
        {json::String("id", g.ID), json::String("name", g.Name), json::String("version", g.Version),
         json::String("released_at", g.ReleasedAt),
         {"platforms", [&g](const json::Value& pv, const std::string& p) {
            return json::ReadMap(pv, p, [&g](const std::string& key, const json::Value& bv, const std::string& bp) -> Err {
              Build b;
              RETURN_IF_ERROR(readBuild(bv, bp, b));
              g.Platforms[key] = std::move(b);
              return Err();
            });
          }}});
  }));
  // Checked before the version and the builds, so a manifest meant for another game is reported as
  // such first.
  if (g.ID != id) return Fail(invalid(fmt::format("game id is {}, want {}", Quote(g.ID), Quote(id))));
  RETURN_IF_ERROR(checkVersion(g.Version));
  // The map iterates in key order, so with linux-x86_64 and windows-x86_64, linux's faults are
  // reported first.
  for (const auto& [key, b] : g.Platforms) {
    if (Err e = checkBuild(b)) return Fail(invalid(fmt::format("game {} {}: {}", g.ID, key, e->text())));
  }
  return g;
}

Result<boost::urls::url> Resolve(const boost::urls::url& base, std::string_view rel) {
  // Follows the file path rules, so rel cannot climb out of base's path. The error is returned
  // unwrapped.
  RETURN_IF_ERROR(checkRel(rel, false));
  std::string path = base.path();
  if (path.empty() || path.back() != '/') return Fail(NewError("base URL must end with /"));
  path += rel;
  boost::urls::url out = base;
  // Only the path changes: base's scheme, host, port and query stay, and set_path percent-encodes
  // characters such as a space.
  out.set_path(path);
  return out;
}

std::string Platform() { return "linux-x86_64"; }

}  // namespace velmorine::manifest
