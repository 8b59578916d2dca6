// The launcher's data directory and the small files kept in it: the saved
// session, and per game the installation receipt and the manifest copy.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "base/env.h"
#include "base/errors.h"
#include "base/text.h"

namespace velmorine::store {

struct Receipt {
  std::string Version;
  std::string Platform;
  std::string Exe;
  Time InstalledAt{};

  bool operator==(const Receipt&) const = default;
};

inline const Err ErrFolderGone = NewError("store: game folder is not there");

// The player's choices, kept across restarts in "settings.json".
struct Settings {
  // Game folders the player added (absolute, cleaned), in the order added.
  std::vector<std::string> Folders;
  // Where new installations go; empty for the data directory's own
  // "games" folder.
  std::string DefaultFolder;
  // Bytes per second for all downloads together; 0 for no cap.
  int64_t DownloadLimit = 0;

  bool operator==(const Settings&) const = default;
};

std::string EncodeSettings(const Settings& s);

// Where a game lies, resolved once for an action: its folder (what its
// placement names) and its directory there. An action that reads and
// writes many of the game's files reads its placement once, and a
// placement changed meanwhile is seen by the next action.
struct GamePlace {
  std::string ID;
  std::string Folder;
  std::string Dir;
};

// The exact bytes of a receipt file: two-space indentation, no final newline.
std::string EncodeReceipt(const Receipt& r);
// The exact bytes of a session file: compact, no final newline.
std::string EncodeSession(const api::Session& s);

// A plain value: any method may be called from several threads at once,
// since every file it writes is renamed into place whole; two writers of
// one game's files at once are for the caller to prevent.
class Store {
 public:
  Store() = default;
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  std::string DataHome() const;
  std::string BinDir() const;
  // Where the last signed documents verified are kept, with their
  // signatures, for a library opened without the server.
  std::string DocumentsDir() const;
  // Where the highest catalogue sequence ever verified is recorded: beside
  // DocumentsDir, not in it, so that documents put back from elsewhere do
  // not bring an older record with them.
  std::string SequenceFile() const;
  // The data directory's own game folder ("games"), the default one.
  std::string GamesFolder() const;
  // The folder the game was placed in: the one its placement names, else
  // GamesFolder. A folder on a disk that is not there is still named.
  std::string Folder(std::string_view id) const;
  // Records where the game goes from now on; GamesFolder is recorded by
  // having no placement, as before placements existed.
  [[nodiscard]] Err Place(std::string_view id, const std::string& folder) const;
  // The game's directory: its id under its folder.
  std::string GameDir(std::string_view id) const;
  // The game's folder and directory, its placement read once.
  GamePlace Locate(std::string_view id) const;
  // The folders placements name, each once.
  std::vector<std::string> PlacedFolders() const;
  // Makes folder recognisable as a game folder the player chose.
  [[nodiscard]] Err MarkFolder(const std::string& folder) const;
  // GamesFolder, or a folder that holds its mark: not an empty mount point
  // whose disk is unplugged, nor any folder a placement edited by hand
  // names.
  bool FolderPresent(const std::string& folder) const;
  // ErrFolderGone unless the game's folder is present: nothing is read,
  // written or removed under a folder that is not.
  [[nodiscard]] Err CheckPlace(std::string_view id) const;
  [[nodiscard]] Err CheckPlace(const GamePlace& place) const;

  // Defaults when the file is missing or does not decode; never an error.
  Settings LoadSettings() const;
  [[nodiscard]] Err SaveSettings(const Settings& s) const;

  // A session only when the file reads, decodes and holds a token; never an
  // error.
  std::optional<api::Session> LoadSession() const;
  [[nodiscard]] Err SaveSession(const api::Session& s) const;
  [[nodiscard]] Err ClearSession() const;

  // The game's own files, by its id or by where it was located.
  // No value when the game has no receipt or it does not decode; an error
  // only when the file exists but cannot be read.
  [[nodiscard]] Result<std::optional<store::Receipt>> Receipt(std::string_view id) const { return Receipt(Locate(id)); }
  [[nodiscard]] Result<std::optional<store::Receipt>> Receipt(const GamePlace& place) const;
  [[nodiscard]] Err WriteReceipt(std::string_view id, const store::Receipt& r) const { return WriteReceipt(Locate(id), r); }
  [[nodiscard]] Err WriteReceipt(const GamePlace& place, const store::Receipt& r) const;
  [[nodiscard]] Err RemoveReceipt(std::string_view id) const { return RemoveReceipt(Locate(id)); }
  [[nodiscard]] Err RemoveReceipt(const GamePlace& place) const;

  // The manifest copy's bytes, no value when there is none.
  [[nodiscard]] Result<std::optional<std::string>> Manifest(std::string_view id) const { return Manifest(Locate(id)); }
  [[nodiscard]] Result<std::optional<std::string>> Manifest(const GamePlace& place) const;
  [[nodiscard]] Err WriteManifest(std::string_view id, std::string_view bytes) const { return WriteManifest(Locate(id), bytes); }
  [[nodiscard]] Err WriteManifest(const GamePlace& place, std::string_view bytes) const;
  [[nodiscard]] Err RemoveManifest(std::string_view id) const { return RemoveManifest(Locate(id)); }
  [[nodiscard]] Err RemoveManifest(const GamePlace& place) const;
  // Removes what a writer of the receipt or the manifest copy killed
  // mid-way left behind (their temporary files).
  void RemoveLeftovers(std::string_view id) const { RemoveLeftovers(Locate(id)); }
  void RemoveLeftovers(const GamePlace& place) const;

 private:
  std::string dir_;
};

// The data directory of the current user for the launcher of identity id
// (a safe file name), created when missing.
[[nodiscard]] Result<Store> Default(std::string_view id);
[[nodiscard]] Result<std::string> DirFor(std::string_view system, const Lookup& lookup, std::string_view home, std::string_view id);
// Creates dir and its missing parents (0700).
[[nodiscard]] Result<Store> Open(std::string_view dir);

// Writes bytes to path through a flushed temporary file in the same
// directory and one rename; the file gets exactly mode. On failure the old
// content is untouched and no temporary file is left.
[[nodiscard]] Err WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode);
// A missing file counts as removed.
[[nodiscard]] Err removeIfExists(const std::string& path);

}  // namespace velmorine::store
