// The three signed documents the server publishes — launcher.json, games.json
// and one manifest per game — decoded and checked field by field. Their path
// rules keep every later file operation inside the game's directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/errors.h"

namespace velmorine::manifest {

inline const Err ErrInvalid = NewError("invalid manifest");

// One downloadable launcher build.
struct Artifact {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
};

struct Launcher {
  std::string ID;
  std::string Version;
  std::string ReleasedAt;
  std::map<std::string, Artifact> Platforms;
};

// A game's picture: a file under the base URL, vouched for by the
// catalogue's signature through its size and digest.
struct Cover {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;

  bool operator==(const Cover&) const = default;
};

// One game of the catalogue.
struct Entry {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Manifest;
  std::optional<manifest::Cover> Cover;  // absent, or null, in older catalogues
  // The publisher lets the game start without the server (no launch
  // ticket): absent in older catalogues, and unknown to older launchers.
  bool Offline = false;
};

struct Catalog {
  std::vector<Entry> Games;
  // The catalogue's place in the publisher's order: each one signed is
  // above the one it replaces, so that a launcher can tell an older one
  // put back from the newest it verified. 0 when absent (older
  // catalogues), and unknown to older launchers.
  int64_t Sequence = 0;
};

// The largest sequence: every JSON reader holds it exactly (a double's
// integers).
constexpr int64_t kMaxSequence = int64_t{1} << 53;

// A file's chunk index on the server ("chunks"): a path under the build's
// base, with its size and digest, so that the signature vouches for it.
struct ChunkIndex {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
};

struct File {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  bool Exec = false;
  ChunkIndex Chunks = {};  // URL empty when the file has none

  bool HasChunks() const { return !Chunks.URL.empty(); }
};

// No index is larger (one of 4 GiB at 64 KiB a chunk takes 2.3 MiB).
constexpr int64_t kMaxChunkIndex = int64_t{64} << 20;

// One platform's files.
struct Build {
  std::string Base;
  std::string Exe;
  std::vector<File> Files;

  // The sum of the files' sizes.
  int64_t TotalSize() const;
};

struct Game {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string ReleasedAt;
  std::map<std::string, Build> Platforms;
};

// The largest document the launcher fetches: a publisher's tool refuses
// to write a larger one, which no launcher could read.
constexpr int64_t kMaxDocument = 4194304;

[[nodiscard]] Result<Launcher> ParseLauncher(std::string_view data);
[[nodiscard]] Result<Catalog> ParseCatalog(std::string_view data);
// id is the identifier the manifest must declare.
[[nodiscard]] Result<Game> ParseGame(std::string_view data, std::string_view id);

// The URL of a checked relative file path under base, whose path must end
// with "/". Errors are plain (not ErrInvalid).
[[nodiscard]] Result<boost::urls::url> Resolve(const boost::urls::url& base, std::string_view rel);

// The platform key of the running system.
std::string Platform();

// The path rules, exposed for the publisher's tools and the installer.
[[nodiscard]] Err checkRel(std::string_view path, bool directory);

}  // namespace velmorine::manifest
