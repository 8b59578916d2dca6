/*
 * Keeps each game picture as a file in dir_ named by the lowercase hex SHA-256 of its bytes. Get
 * trusts a kept regular file of the signed size; otherwise it clears the name, has the client
 * fetch with the size, digest and mode 0600, then rereads the result and probes it. DecodeKept
 * rehashes the file and decodes only when the digest equals its name. Forget and Keep delete by
 * name only.
 */
#include "cover/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "cover/picture.h"
#include "durable/sha256.h"

namespace velmorine::cover {
namespace {

// The bytes of a regular file of exactly size bytes, or of at most
// kMaxBytes when no size is given; nothing for anything else (missing, a
// link, a FIFO, another size).
std::optional<std::string> readKept(const std::string& path, std::optional<int64_t> size) {
  // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps a FIFO from blocking the open
  // before fstat rejects it as not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (size ? st.st_size != *size : st.st_size > kMaxBytes) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file shrank after fstat: a short copy is refused rather than returned
    // padded with NULs.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

std::string digest(std::string_view bytes) {
  durable::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

bool hex64(std::string_view s) {
  // Uppercase hex fails, so only names in the form Get writes are accepted, and none can hold a
  // '/' leading out of dir_.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<std::string> Cache::Get(const Context& ctx, const fetch::Client& client, const boost::urls::url& url,
                               const manifest::Cover& c) const {
  if (c.Size > kMaxBytes || !hex64(c.SHA256)) return Fail(ErrUnusable);
  RETURN_IF_ERROR(MkdirAll(dir_, 0700));
  const std::string path = JoinPath(dir_, c.SHA256);
  struct stat kept{};
  // lstat, so a link of the right size is not taken for the picture.
  if (::lstat(path.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_size == c.Size) return path;
  // Missing or not what was fetched: fetched (again) through a side file.
  // Whatever holds the name goes, a folder too, never followed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    struct stat st{};
    // A directory at the name fails unlink with EISDIR and is removed as a tree instead.
    if (errno != EISDIR || ::stat(dir_.c_str(), &st) != 0) return Fail(PathErr("remove", path, errno));
    RETURN_IF_ERROR(RemoveTree(path, st.st_dev));
  }
  fetch::Quiet quiet;
  RETURN_IF_ERROR(client.File(ctx, quiet, fetch::Target{url, path, c.Size, c.SHA256, 0600}));
  auto bytes = readKept(path, c.Size);
  if (!bytes) return Fail(PathErr("read", path, ENOENT));
  // The bytes stay on disk when refused, so the next Get takes them on size.
  if (auto probed = Probe(*bytes); !probed) return Fail(probed.error());
  return path;
}

Result<Pixels> DecodeKept(const std::string& path, int maxW, int maxH) {
  const std::string name = BaseName(path);
  if (!hex64(name)) return Fail(ErrUnusable);
  auto bytes = readKept(path, std::nullopt);
  // A missing, cut or altered file all give ErrChanged.
  if (!bytes || digest(*bytes) != name) return Fail(ErrChanged);
  return Decode(*bytes, maxW, maxH);
}

void Cache::Forget(const std::string& sha256) const {
  if (hex64(sha256)) (void)::unlink(JoinPath(dir_, sha256).c_str());
}

void Cache::Keep(const std::set<std::string>& keep) const {
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Close> d(::opendir(dir_.c_str()));
  if (!d) return;
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // For example "<d>.part" survives exactly when <d> is in keep.
    const std::string digestPart = name.ends_with(".part") ? name.substr(0, name.size() - 5) : name;
    if (!keep.contains(digestPart)) gone.push_back(name);
  }
  for (const std::string& name : gone) (void)::unlink(JoinPath(dir_, name).c_str());
}

}  // namespace velmorine::cover
