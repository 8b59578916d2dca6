/*
 * Maps a launcher's data directory to the small files in it, and reads and writes them. Store
 * holds only the directory path. Per-game placement files under places choose each game's folder,
 * and Locate resolves a game's folder and directory once for an action. Receipt refuses a folder
 * that is not present; the other per-game methods leave that check to CheckPlace. Writes go
 * through WriteAtomic and removals through removeIfExists.
 */
#include "store/store.h"
#include "store/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"

namespace velmorine::store {
namespace {

constexpr char kSession[] = "session.json";
constexpr char kReceipt[] = "installed.json";
constexpr char kManifest[] = "manifest.json";
constexpr char kSettings[] = "settings.json";
// One small file per game placed outside GamesFolder: distinct games never
// write the same file.
constexpr char kPlaces[] = "places";
// Written into a game folder when the player adds it: an empty mount point
// left by an unplugged disk holds none, nor does a folder a placement names
// without the player having chosen it.
constexpr char kMarker[] = ".velmorine-folder";
constexpr char kMarkerText[] = "Velmorine: dossier de jeux\n";

// A folder name as the store keeps it: absolute, and nothing that the
// system would read otherwise (a NUL ends the name it is given there).
bool folderName(std::string_view folder) {
  // A NUL would cut the name short at the system call, so a string holding one is refused. A
  // relative name such as games2 is refused too.
  return !folder.empty() && folder.front() == '/' && folder.find('\0') == std::string_view::npos;
}

// Reads an optional file: no value when it does not exist. Something that
// is no file at all (a folder, a FIFO) is an error, found without waiting.
Result<std::optional<std::string>> readOptional(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file maps to no value. Any other read failure, such as the path being a
    // folder, is returned as an error.
    if (Is(data.error(), ErrNotExist)) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

}  // namespace

std::string EncodeReceipt(const Receipt& r) {
  return fmt::format("{{\n  \"version\": {},\n  \"platform\": {},\n  \"exe\": {},\n  \"installed_at\": {}\n}}",
                     json::QuoteString(r.Version), json::QuoteString(r.Platform), json::QuoteString(r.Exe),
                     json::QuoteString(FormatRFC3339(r.InstalledAt)));
}

std::string EncodeSession(const api::Session& s) {
  return fmt::format("{{\"email\":{},\"session\":{},\"service\":{}}}", json::QuoteString(s.Email),
                     json::QuoteString(s.Token), json::QuoteString(s.Service));
}

std::string EncodeSettings(const Settings& s) {
  std::string folders;
  for (const std::string& f : s.Folders) {
    if (!folders.empty()) folders += ",";
    folders += json::QuoteString(f);
  }
  // The folder list is joined by hand, so an empty list gives [] and the limit is written as a
  // bare number.
  return fmt::format("{{\"folders\":[{}],\"default_folder\":{},\"download_limit\":{}}}", folders,
                     json::QuoteString(s.DefaultFolder), s.DownloadLimit);
}

std::string Store::DataHome() const { return DirName(dir_); }
std::string Store::BinDir() const { return JoinPath(dir_, "bin"); }
std::string Store::DocumentsDir() const { return JoinPath(dir_, "documents"); }
std::string Store::SequenceFile() const { return JoinPath(dir_, "catalog-sequence"); }
std::string Store::GamesFolder() const { return JoinPath(dir_, "games"); }

std::string Store::Folder(std::string_view id) const {
  // Read at every use rather than kept, so that a store stays a plain value
  // that every copy sees the same through.
  auto data = ReadFile(JoinPath(dir_, kPlaces, std::string(id) + ".json"));
  // A missing, unparseable or non-absolute placement falls back to GamesFolder; for example,
  // {"folder":"games2"} resolves to GamesFolder.
  if (!data) return GamesFolder();
  auto v = json::Parse(*data);
  if (!v) return GamesFolder();
  std::string folder;
  if (json::ReadObject(*v, "", {json::String("folder", folder)}) || !folderName(folder)) {
    return GamesFolder();
  }
  return CleanPath(folder);
}

Err Store::Place(std::string_view id, const std::string& folder) const {
  const std::string path = JoinPath(dir_, kPlaces, std::string(id) + ".json");
  // Choosing GamesFolder deletes the placement file rather than writing one, and Folder then falls
  // back to GamesFolder. The comparison uses the cleaned path.
  if (CleanPath(folder) == GamesFolder()) return removeIfExists(path);
  return WriteAtomic(path, fmt::format("{{\"folder\":{}}}", json::QuoteString(CleanPath(folder))), 0644);
}

std::string Store::GameDir(std::string_view id) const { return JoinPath(Folder(id), id); }

GamePlace Store::Locate(std::string_view id) const {
  std::string folder = Folder(id);
  std::string dir = JoinPath(folder, id);
  return {std::string(id), std::move(folder), std::move(dir)};
}

std::vector<std::string> Store::PlacedFolders() const {
  std::vector<std::string> out;
  std::error_code ec;
  // The error-code form keeps a missing places folder from throwing; the loop then gives an empty
  // list.
  for (const auto& e : std::filesystem::directory_iterator(JoinPath(dir_, kPlaces), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    // Each id is resolved through Folder, so a placement that does not decode contributes
    // GamesFolder.
    std::string folder = Folder(name.substr(0, name.size() - 5));
    // Duplicates are dropped by a linear search, which keeps the order in which the scan first saw
    // each folder.
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

Err Store::MarkFolder(const std::string& folder) const {
  return WriteAtomic(JoinPath(CleanPath(folder), kMarker), kMarkerText, 0644);
}

bool Store::FolderPresent(const std::string& folder) const {
  const std::string clean = CleanPath(folder);
  // GamesFolder needs no mark, so it counts as present without touching the disk.
  if (clean == GamesFolder()) return true;
  if (!folderName(clean)) return false;
  struct stat st{};
  if (::stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // lstat does not follow links, so a marker that is a symbolic link does not count, even if it
  // points to a regular file. The folder's own stat does follow links.
  return ::lstat(JoinPath(clean, kMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Err Store::CheckPlace(std::string_view id) const { return CheckPlace(Locate(id)); }

Err Store::CheckPlace(const GamePlace& place) const {
  if (FolderPresent(place.Folder)) return nullptr;
  return Wrap(ErrFolderGone, fmt::format("{}: {}", Text(ErrFolderGone), Quote(place.Folder)));
}

Settings Store::LoadSettings() const {
  Settings s;
  auto data = ReadFile(JoinPath(dir_, kSettings));
  if (!data) return {};
  auto v = json::Parse(*data);
  if (!v) return {};
  const Err err = json::ReadObject(
      *v, "",
      {{"folders",
        [&s](const json::Value& a, const std::string& path) {
          return json::ReadArray(a, path, [&s](const json::Value& f, const std::string& at) -> Err {
            std::string folder;
            RETURN_IF_ERROR(json::ReadString(f, at, folder));
            // A folder that is not absolute is dropped, and the rest of the list is kept.
            if (folderName(folder)) s.Folders.push_back(CleanPath(folder));
            return nullptr;
          });
        }},
       json::String("default_folder", s.DefaultFolder), json::Int64("download_limit", s.DownloadLimit)});
  // A field of the wrong type discards everything read so far: the result is the defaults, not a
  // partial Settings.
  if (err) return {};
  // A default folder that is not absolute becomes empty, which means GamesFolder.
  if (!s.DefaultFolder.empty()) s.DefaultFolder = folderName(s.DefaultFolder) ? CleanPath(s.DefaultFolder) : "";
  // A negative limit is read as no cap: -5 becomes 0.
  s.DownloadLimit = std::max<int64_t>(s.DownloadLimit, 0);
  return s;
}

Err Store::SaveSettings(const Settings& s) const {
  return WriteAtomic(JoinPath(dir_, kSettings), EncodeSettings(s), 0644);
}

std::optional<api::Session> Store::LoadSession() const {
  auto data = ReadFile(JoinPath(dir_, kSession));
  if (!data) return std::nullopt;
  auto v = json::Parse(*data);
  if (!v) return std::nullopt;
  api::Session s;
  if (json::ReadObject(*v, "", {json::String("email", s.Email), json::String("session", s.Token), json::String("service", s.Service)})) {
    return std::nullopt;
  }
  // A file without a token is not a session, even if its other fields read.
  if (s.Token.empty()) return std::nullopt;
  return s;
}

Err Store::SaveSession(const api::Session& s) const {
  // Mode 0600, unlike the 0644 of the other files, because this file holds the session token.
  return WriteAtomic(JoinPath(dir_, kSession), EncodeSession(s), 0600);
}

Err Store::ClearSession() const { return removeIfExists(JoinPath(dir_, kSession)); }

Result<std::optional<Receipt>> Store::Receipt(const GamePlace& place) const {
  // A game whose folder is not there is not installed, whatever the disk
  // that holds the mount point has at that path.
  if (!FolderPresent(place.Folder)) return std::optional<store::Receipt>();
  ASSIGN_OR_RETURN(auto data, readOptional(JoinPath(place.Dir, kReceipt)));
  if (!data) return std::optional<store::Receipt>();
  auto v = json::Parse(*data);
  if (!v) return std::optional<store::Receipt>();
  store::Receipt r;
  std::string installedAt;
  bool stamped = false;
  Err e = json::ReadObject(*v, "",
                           {json::String("version", r.Version), json::String("platform", r.Platform),
                            json::String("exe", r.Exe),
                            {"installed_at", [&](const json::Value& t, const std::string& p) {
                               // stamped records whether installed_at held a non-null value, and
                               // only then is it parsed below. A stamp that does not parse makes
                               // the whole receipt undecodable; without a stamp, InstalledAt keeps
                               // its zero default.
                               if (!t.is_null()) stamped = true;
                               return json::ReadString(t, p, installedAt);
                             }}});
  if (e) return std::optional<store::Receipt>();
  if (stamped) {
    auto t = ParseRFC3339(installedAt);
    if (!t) return std::optional<store::Receipt>();
    r.InstalledAt = *t;
  }
  return std::optional<store::Receipt>(std::move(r));
}

Err Store::WriteReceipt(const GamePlace& place, const store::Receipt& r) const {
  return WriteAtomic(JoinPath(place.Dir, kReceipt), EncodeReceipt(r), 0644);
}

Err Store::RemoveReceipt(const GamePlace& place) const { return removeIfExists(JoinPath(place.Dir, kReceipt)); }

Result<std::optional<std::string>> Store::Manifest(const GamePlace& place) const {
  return readOptional(JoinPath(place.Dir, kManifest));
}

void Store::RemoveLeftovers(const GamePlace& place) const {
  const std::string& dir = place.Dir;
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Matches names made of a dot, the file name and .tmp-, such as .installed.json.tmp-abc, for
    // the receipt, the manifest and the checks file.
    for (const char* file : {kReceipt, kManifest, kChecksFile}) {
      if (name.starts_with("." + std::string(file) + ".tmp-")) stale.push_back(JoinPath(dir, name));
    }
  }
  // Removal waits until the scan ends, so the directory does not change under the iterator; unlink
  // failures are ignored.
  for (const std::string& p : stale) ::unlink(p.c_str());
}

Err Store::RemoveManifest(const GamePlace& place) const { return removeIfExists(JoinPath(place.Dir, kManifest)); }

Err Store::WriteManifest(const GamePlace& place, std::string_view bytes) const {
  return WriteAtomic(JoinPath(place.Dir, kManifest), bytes, 0644);
}

Result<Store> Default(std::string_view id) {
  const std::string home = Getenv("HOME");
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  ASSIGN_OR_RETURN(std::string dir, DirFor("linux", Getenv, home, id));
  return Open(dir);
}

Result<std::string> DirFor(std::string_view system, const Lookup& lookup, std::string_view home, std::string_view id) {
  if (system == "linux") {
    const std::string xdg = lookup("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is absolute. A relative value such as data falls back to
    // HOME/.local/share/id.
    if (!xdg.empty() && xdg.front() == '/') return JoinPath(xdg, id);
    return JoinPath(home, ".local", "share", id);
  }
  if (system == "windows") {
    const std::string local = lookup("LOCALAPPDATA");
    if (local.empty()) return Fail(NewError("store: LOCALAPPDATA is not set"));
    // The default identity keeps the folder name Windows programs show.
    return JoinPath(local, id == "velmorine" ? std::string_view("Velmorine") : id);
  }
  return Fail(NewError(fmt::format("store: unsupported system {}", system)));
}

Result<Store> Open(std::string_view dir) {
  std::string clean = CleanPath(dir);
  RETURN_IF_ERROR(MkdirAll(clean, 0700));
  return Store(std::move(clean));
}

Err WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file lies beside path, so the final rename stays within one filesystem and
  // replaces path in one step.
  ASSIGN_OR_RETURN(TempFile t, CreateTempNextTo(path, ".tmp-"));
  Fd& fd = t.fd;
  const std::string& tmp = t.path;
  // Until the rename succeeds, every way out removes the temporary name
  // (after closing the file).
  struct Cleanup {
    Fd& fd;
    const std::string& tmp;
    bool armed = true;
    // cleanup is declared after t, so it is destroyed before t and its references stay valid. It
    // closes the file before unlinking the name, and it is disarmed only after a successful
    // rename.
    ~Cleanup() {
      if (!armed) return;
      fd.reset();
      ::unlink(tmp.c_str());
    }
  } cleanup{fd, tmp};
  RETURN_IF_ERROR(WriteAll(fd.get(), bytes, tmp));
  if (::fchmod(fd.get(), mode) != 0) return PathErr("chmod", tmp, errno);
  // The data is flushed before the rename, so the name never points at content that is not yet on
  // disk.
  if (::fsync(fd.get()) != 0) return FlushErr(tmp, errno);
  // close can report a deferred write error, so its result is checked before the rename.
  if (int code = fd.close()) return PathErr("close", tmp, code);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved at once, before formatting or Text can overwrite it.
    const int code = errno;
    return Wrap(Errno(code), fmt::format("rename {} {}: {}", tmp, path, Text(Errno(code))));
  }
  cleanup.armed = false;
  return nullptr;
}

Err removeIfExists(const std::string& path) {
  // ENOENT counts as success, which makes a second removal of the same file a no-op.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return nullptr;
  return PathErr("remove", path, errno);
}

}  // namespace velmorine::store
