#include "selfupdate/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "exe/exe.h"
#include "durable/sha256.h"
#include "semver/semver.h"
#include "store/store.h"

namespace velmorine::selfupdate {
namespace {

constexpr int64_t kMaxBinary = 536870912;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

Err invalid(std::string detail) { return Wrap(ErrInvalidArchive, Text(ErrInvalidArchive) + ": " + detail); }

// Streams an archive entry of want bytes into a new ".velmorine-new-*" file
// in dir, flushed to disk (it is about to become the launcher). The blocks
// must follow each other with no hole and add up to the entry's size: a file
// that came out shorter or with holes would replace the launcher by
// something that no longer starts.
Result<std::string> writeBinary(archive* in, const std::string& dir, int64_t want) {
  std::string path = JoinPath(dir, ".velmorine-new-XXXXXX");
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Fail(PathErr("open", path, errno));
  bool keep = false;
  struct Remove {
    const std::string& p;
    const bool& keep;
    ~Remove() {
      if (!keep) ::unlink(p.c_str());
    }
  } remove{path, keep};
  const void* buf;
  size_t size;
  la_int64_t offset;
  int64_t written = 0;
  for (;;) {
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return Fail(NewError(archive_error_string(in) ? archive_error_string(in) : "read error"));
    if (offset != written) return Fail(invalid("entry \"velmorine\" has holes"));
    RETURN_IF_ERROR(WriteAll(fd.get(), std::string_view(static_cast<const char*>(buf), size), path));
    written += static_cast<int64_t>(size);
  }
  if (written != want) {
    return Fail(invalid(fmt::format("entry \"velmorine\" holds {} bytes, want {}", written, want)));
  }
  if (::fchmod(fd.get(), 0755) != 0) return Fail(PathErr("chmod", path, errno));
  if (::fsync(fd.get()) != 0) return Fail(PathErr("sync", path, errno));
  if (int code = fd.close()) return Fail(PathErr("close", path, code));
  keep = true;
  return path;
}

// What the last Apply put in place: the artifact's digest and the digest
// of the binary it became.
std::string recordPath(const Updater& u) {
  return u.Record.empty() ? JoinPath(DirName(u.Exe), ".velmorine-applied.json") : u.Record;
}

Result<std::string> fileDigest(const std::string& path) {
  ASSIGN_OR_RETURN(Fd fd, OpenFile(path, O_RDONLY | O_CLOEXEC));
  durable::Sha256 h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) return Fail(PathErr("read", path, errno));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return h.HexDigest();
}

}  // namespace

Err Updater::repeated(const std::string& version, const manifest::Artifact& artifact) const {
  auto raw = ReadFile(recordPath(*this));
  if (!raw) return nullptr;
  auto v = json::Parse(*raw);
  std::string recArtifact, recBinary;
  if (!v || json::ReadObject(*v, "", {json::String("artifact", recArtifact), json::String("binary", recBinary)})) {
    return nullptr;
  }
  if (recArtifact != artifact.SHA256) return nullptr;
  // Only while the executable is still the file that Apply put there: one
  // replaced by other means (a fresh download of the launcher) may update.
  auto now = fileDigest(Exe);
  if (!now || *now != recBinary || !exe::SameFile(Running, Exe)) return nullptr;
  return Wrap(ErrNotThatVersion, fmt::format("{}: launcher.json announces {}, the build put in place for it runs as {}",
                                             Text(ErrNotThatVersion), version, Version));
}

Result<std::string> extract(const std::string& archivePath, const std::string& dir) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    const int code = archive_errno(a.get());
    if (code == ENOENT || code == EACCES) return Fail(PathErr("open", archivePath, code));
    return Fail(invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "not gzip"));
  }
  std::string written;
  auto fail = [&](Err e) -> Result<std::string> {
    if (!written.empty()) ::unlink(written.c_str());
    return Fail(std::move(e));
  };
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error"));
    }
    // libarchive would also read a plain tar; a launcher archive is gzip.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail(invalid("gzip: invalid header"));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName ? rawName : "";
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    // One plain regular file: a sparse entry (GNU tar -S, old or posix
    // format) comes as blocks with holes between them.
    const bool accepted = written.empty() && CleanPath(name) == "velmorine" && type == AE_IFREG &&
                          archive_entry_hardlink(entry) == nullptr && archive_entry_symlink(entry) == nullptr &&
                          archive_entry_sparse_count(entry) == 0 && archive_entry_size_is_set(entry) != 0 &&
                          archive_entry_size(entry) <= kMaxBinary;
    if (!accepted) return fail(invalid(fmt::format("unexpected entry {}", Quote(name))));
    auto path = writeBinary(a.get(), dir, archive_entry_size(entry));
    if (!path) return fail(path.error());
    written = *path;
  }
  if (written.empty()) return Fail(invalid("no velmorine inside"));
  return written;
}

void removeStale(const std::string& dir, const std::string& keep) {
  // The folder is listed and the names compared: its own path may hold
  // characters that a pattern would take as wildcards.
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".update-")) continue;
    const std::string p = JoinPath(dir, name);
    if (p != keep && p != keep + ".part") stale.push_back(p);
  }
  for (const std::string& p : stale) ::unlink(p.c_str());
}

Result<Found> Updater::Check(const Context& ctx) const {
  ASSIGN_OR_RETURN(manifest::Launcher l, Source->Launcher(ctx));
  ASSIGN_OR_RETURN(bool newer, semver::Newer(l.Version, Version));
  if (!newer) return Found{};
  auto it = l.Platforms.find(Platform);
  if (it == l.Platforms.end()) return Fail(ErrNoBuild);
  RETURN_IF_ERROR(repeated(l.Version, it->second));
  return Found{l.Version, it->second, true};
}

Err Updater::Apply(const Context& ctx, const std::function<void(const fetch::Progress&)>& progress,
                   const manifest::Artifact& artifact) const {
  ASSIGN_OR_RETURN(boost::urls::url url, Source->URL(artifact.URL));
  const std::string dir = DirName(Exe);
  const size_t slash = artifact.URL.rfind('/');
  const std::string last = slash == std::string::npos ? artifact.URL : artifact.URL.substr(slash + 1);
  const std::string tmp = JoinPath(dir, ".update-" + last);
  struct Remove {
    std::string path;
    ~Remove() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } removeTmp{tmp}, removeBinary{};
  removeStale(dir, tmp);

  fetch::Meter meter(artifact.Size);
  fetch::StopFunc stop = meter.Report(std::chrono::milliseconds(250), progress);
  Err err = Source->Fetch.File(ctx, meter, fetch::Target{url, tmp, artifact.Size, artifact.SHA256, 0755});
  stop();
  RETURN_IF_ERROR(err);

  std::string binary;
  if (artifact.URL.ends_with(".tar.gz")) {
    ASSIGN_OR_RETURN(binary, extract(tmp, dir));
    removeBinary.path = binary;
  } else if (artifact.URL.ends_with(".exe")) {
    binary = tmp;
  } else {
    return invalid(fmt::format("unknown artifact type {}", artifact.URL));
  }
  // Recorded before the rename: should the new build still run as this
  // version, the next Check refuses it rather than apply it again at every
  // start.
  ASSIGN_OR_RETURN(std::string digest, fileDigest(binary));
  RETURN_IF_ERROR(store::WriteAtomic(
      recordPath(*this),
      fmt::format("{{\"artifact\":{},\"binary\":{}}}\n", json::QuoteString(artifact.SHA256), json::QuoteString(digest)),
      0644));
  return exe::Replace(binary, Exe);
}

}  // namespace velmorine::selfupdate
