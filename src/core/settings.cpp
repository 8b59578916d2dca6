// The player's settings: the game folders, the one new installations go
// to, and the cap on download speed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "core/core.h"
#include "fetch/limiter.h"
#include "install/installer.h"

namespace velmorine::core {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Below a hundredth of a MiB per second a download would only seem stuck.
constexpr double kLeastLimit = 0.01;
constexpr double kMostLimit = 1'000'000;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// a is b or lies inside it.
bool within(const std::string& a, const std::string& b) {
  return a == b || (a.size() > b.size() && a.starts_with(b) && (b == "/" || a[b.size()] == '/'));
}

Err folderErr(const Err& kind, const std::string& path) { return Wrap(kind, fmt::format("{}: {}", Text(kind), Quote(path))); }

// The path with every link resolved, or the path itself when it cannot be
// (a folder whose disk is not there).
std::string resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// Where a folder not made yet would lie: its nearest existing parent with
// every link resolved, and the rest of its path.
std::string wouldLie(const std::string& path) {
  std::string cur = CleanPath(path), rest;
  while (cur != "/" && !cur.empty()) {
    struct stat st{};
    if (::lstat(cur.c_str(), &st) == 0) break;
    rest = rest.empty() ? BaseName(cur) : JoinPath(BaseName(cur), rest);
    cur = DirName(cur);
  }
  const std::string at = resolved(cur.empty() ? "/" : cur);
  return rest.empty() ? at : JoinPath(at, rest);
}

// How folder stands to other, by their names and by where their links
// lead: the same folder, one inside the other, or apart.
enum class Overlap { Apart, Same, Nested };
Overlap overlap(const std::string& folder, const std::string& other) {
  const std::string a = resolved(folder), b = resolved(other);
  if (folder == other || a == b) return Overlap::Same;
  if (within(folder, other) || within(other, folder) || within(a, b) || within(b, a)) return Overlap::Nested;
  return Overlap::Apart;
}

}  // namespace

Result<int64_t> ParseLimit(std::string_view text) {
  std::string t(trim(text));
  if (t.empty()) return 0;
  std::replace(t.begin(), t.end(), ',', '.');
  // Digits with at most one point: no sign, exponent, "inf" or "nan".
  if (std::count(t.begin(), t.end(), '.') > 1 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }) || t == ".") {
    return Fail(ErrBadLimit);
  }
  const double v = std::strtod(t.c_str(), nullptr);
  if (v == 0) return 0;
  if (v < kLeastLimit || v > kMostLimit) return Fail(ErrBadLimit);
  return static_cast<int64_t>(std::llround(v * kMiB));
}

std::string ExpandHome(std::string_view text) {
  const std::string_view t = trim(text);
  if (t != "~" && !t.starts_with("~/")) return std::string(t);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::string(t);
  return std::string(home) + std::string(t.substr(1));
}

Result<std::string> CheckFolder(std::string_view text) {
  const std::string t = ExpandHome(text);
  if (t.empty() || t.front() != '/') return Fail(folderErr(ErrFolderNotAbsolute, t));
  std::string path = CleanPath(t);
  // A NUL would end the name the system is given: another folder.
  if (path.find('\0') != std::string::npos || !isDir(path)) return Fail(folderErr(ErrFolderMissing, path));
  // A file made and removed tells what permissions alone would not: a
  // read-only disk, a full quota on inodes, a folder of /proc.
  std::string probe = JoinPath(path, ".velmorine-probe-XXXXXX");
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Fail(folderErr(ErrFolderNotWritable, path));
  ::close(fd);
  ::unlink(probe.c_str());
  return path;
}

core::Settings Core::describe(const store::Settings& s) const {
  core::Settings out;
  out.DownloadLimit = s.DownloadLimit;
  const std::string builtin = deps_.Store.GamesFolder();
  const bool listed = std::find(s.Folders.begin(), s.Folders.end(), s.DefaultFolder) != s.Folders.end();
  auto freeOf = [](const std::string& path) -> int64_t {
    auto f = install::freeSpace(path);
    return f ? static_cast<int64_t>(std::min<uint64_t>(*f, INT64_MAX)) : -1;
  };
  Folder own{builtin, !listed, true, true, freeOf(isDir(builtin) ? builtin : deps_.Store.Dir())};
  out.Folders.push_back(std::move(own));
  const std::vector<std::string> placed = deps_.Store.PlacedFolders();
  for (const std::string& f : s.Folders) {
    const bool present = deps_.Store.FolderPresent(f);
    const bool games = std::find(placed.begin(), placed.end(), f) != placed.end();
    out.Folders.push_back(Folder{f, listed && f == s.DefaultFolder, false, present, present ? freeOf(f) : -1, games});
  }
  return out;
}

bool LimitInRange(int64_t bytesPerSecond) {
  return bytesPerSecond == 0 || (bytesPerSecond >= std::llround(kLeastLimit * kMiB) &&
                                 bytesPerSecond <= std::llround(kMostLimit * kMiB));
}

void Core::loadSettings() {
  std::lock_guard lock(settingsMu_);
  settings_ = deps_.Store.LoadSettings();
  // A limit edited by hand beyond what can be typed (a byte per second
  // would hold a download for hours) counts as damaged: none.
  if (!LimitInRange(settings_.DownloadLimit)) settings_.DownloadLimit = 0;
  if (deps_.Limiter) deps_.Limiter->SetRate(settings_.DownloadLimit);
  core::Settings d = describe(settings_);
  update([&d](core::State& s) { s.Settings = std::move(d); });
}

void Core::changeSettings(const std::function<Err(store::Settings&)>& change) {
  update([](core::State& s) { s.Settings.Busy = true; });
  spawn([this, change] {
    std::lock_guard lock(settingsMu_);
    store::Settings next = settings_;
    Err err = change(next);
    if (!err && next != settings_) err = deps_.Store.SaveSettings(next);
    if (!err) settings_ = std::move(next);
    // Takes effect at once for the transfers already running.
    if (deps_.Limiter) deps_.Limiter->SetRate(settings_.DownloadLimit);
    core::Settings d = describe(settings_);
    d.Err = err;
    update([&d](core::State& s) { s.Settings = std::move(d); });
  });
}

Listing ListFolders(std::string_view text) {
  std::string t = ExpandHome(text.empty() ? std::string_view("~") : text);
  Listing out;
  if (t.empty() || t.front() != '/') {
    out.Path = t;
    out.Err = folderErr(ErrFolderNotAbsolute, t);
    return out;
  }
  out.Path = CleanPath(t);
  std::error_code ec;
  std::filesystem::directory_iterator it(out.Path, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) {
    out.Err = folderErr(ErrFolderMissing, out.Path);
    return out;
  }
  for (std::filesystem::directory_iterator end; it != end && out.Folders.size() < 1000; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code typeEc;
    if (it->is_directory(typeEc)) out.Folders.push_back(name);
  }
  std::sort(out.Folders.begin(), out.Folders.end());
  return out;
}

void Core::Browse(const std::string& path) {
  update([](core::State& s) { s.Browse.Busy = true; });
  spawn([this, path] {
    Listing l = ListFolders(path);
    update([&l](core::State& s) { s.Browse = std::move(l); });
  });
}

void Core::CreateFolder(const std::string& path) {
  AddFolder(path, true);
}

void Core::AddFolder(const std::string& path) { AddFolder(path, false); }

void Core::AddFolder(const std::string& path, bool create) {
  changeSettings([this, path, create](store::Settings& s) -> Err {
    if (create) {
      const std::string wanted = ExpandHome(path);
      if (wanted.empty() || wanted.front() != '/') return folderErr(ErrFolderNotAbsolute, wanted);
      // Where it would lie is checked before anything is made: a folder
      // refused afterwards stayed made (inside the data directory, or a game).
      const std::string lies = wouldLie(wanted);
      std::vector<std::string> taken = s.Folders;
      taken.push_back(deps_.Store.GamesFolder());
      taken.push_back(deps_.Store.Dir());
      for (const std::string& o : taken) {
        if (overlap(lies, o) != Overlap::Apart) return folderErr(ErrFolderNested, CleanPath(wanted));
      }
      if (Err err = MkdirAll(CleanPath(wanted), 0755)) {
        Err refused = folderErr(ErrFolderNotWritable, CleanPath(wanted));
        return Wrap(refused, fmt::format("{}: {}", Text(refused), Text(err)));
      }
    }
    ASSIGN_OR_RETURN(std::string folder, CheckFolder(path));
    const std::string builtin = deps_.Store.GamesFolder();
    for (const std::string& o : s.Folders) {
      if (overlap(folder, o) == Overlap::Same) return folderErr(ErrFolderListed, folder);
    }
    if (overlap(folder, builtin) == Overlap::Same) return folderErr(ErrFolderListed, folder);
    // Games in a folder inside another game folder would lie inside a game
    // there, whose updates remove what they do not know; the same holds for
    // the folders games still lie in after theirs left the list. The data
    // directory keeps the launcher's own files, which no game may meet.
    std::vector<std::string> others = s.Folders;
    others.push_back(builtin);
    others.push_back(deps_.Store.Dir());
    for (const std::string& o : others) {
      if (overlap(folder, o) != Overlap::Apart) return folderErr(ErrFolderNested, folder);
    }
    // The folder itself may come back to the list.
    for (const std::string& placed : deps_.Store.PlacedFolders()) {
      if (overlap(folder, placed) == Overlap::Nested) return folderErr(ErrFolderNested, folder);
    }
    if (Err err = deps_.Store.MarkFolder(folder)) {
      Err refused = folderErr(ErrFolderNotWritable, folder);
      return Wrap(refused, fmt::format("{}: {}", Text(refused), Text(err)));
    }
    s.Folders.push_back(folder);
    return nullptr;
  });
}

void Core::RemoveFolder(const std::string& path) {
  changeSettings([path](store::Settings& s) -> Err {
    const std::string folder = CleanPath(path);
    std::erase(s.Folders, folder);
    if (s.DefaultFolder == folder) s.DefaultFolder.clear();
    return nullptr;
  });
}

void Core::SetDefaultFolder(const std::string& path) {
  changeSettings([this, path](store::Settings& s) -> Err {
    const std::string folder = CleanPath(path);
    if (folder == deps_.Store.GamesFolder()) {
      s.DefaultFolder.clear();
      return nullptr;
    }
    if (std::find(s.Folders.begin(), s.Folders.end(), folder) == s.Folders.end() || !deps_.Store.FolderPresent(folder)) {
      return folderErr(ErrFolderMissing, folder);
    }
    s.DefaultFolder = folder;
    return nullptr;
  });
}

void Core::SetDownloadLimit(const std::string& text) {
  changeSettings([text](store::Settings& s) -> Err {
    ASSIGN_OR_RETURN(const int64_t limit, ParseLimit(text));
    s.DownloadLimit = limit;
    return nullptr;
  });
}

void Core::RefreshFolders() {
  spawn([this] {
    {
      std::lock_guard lock(settingsMu_);
      core::Settings d = describe(settings_);
      update([&d](core::State& s) {
        d.Err = s.Settings.Err;
        // A change asked for before this look may still wait for the lock:
        // the view keeps its buttons off until it is done.
        d.Busy = s.Settings.Busy;
        s.Settings = std::move(d);
      });
    }
    // Games whose disk came back (or went) show what is there now; an
    // unreadable receipt leaves its card as it was.
    struct Idle {
      std::string id;
      uint64_t since;
      std::optional<manifest::Build> build;
    };
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, g] : games_) {
        if (!g.Idle()) continue;
        idle.push_back(Idle{id, g.Stamp(), g.Build() ? std::optional(*g.Build()) : std::nullopt});
      }
    }
    for (const Idle& i : idle) {
      auto found = look(i.id, i.since, i.build ? &*i.build : nullptr);
      if (!found) continue;
      std::lock_guard lock(mu_);
      if (auto it = games_.find(i.id); it != games_.end()) it->second.Refresh(*found);
    }
    notify();
  });
}

Err Core::place(const std::string& id) {
  // Something of the game is there already (a download to resume, what an
  // uninstall could not remove): it stays where it is. What lies at its
  // path under a folder that is not present is not the game's.
  struct stat st{};
  if (deps_.Store.FolderPresent(deps_.Store.Folder(id)) && ::lstat(deps_.Store.GameDir(id).c_str(), &st) == 0) {
    return nullptr;
  }
  std::string folder;
  {
    std::lock_guard lock(settingsMu_);
    folder = settings_.DefaultFolder.empty() ? deps_.Store.GamesFolder() : settings_.DefaultFolder;
  }
  // A folder on a disk that is not there is never made on the disk that
  // holds its mount point.
  if (!deps_.Store.FolderPresent(folder)) return folderErr(ErrDefaultFolderMissing, folder);
  return deps_.Store.Place(id, folder);
}

}  // namespace velmorine::core
