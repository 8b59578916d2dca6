#include "fetch/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "fetch/sha256.h"
#include "fetch/sink.h"

namespace velmorine::fetch {
namespace {

constexpr size_t kChunk = kSinkChunk;
// Bodies at least this long are written and flushed on threads of their own;
// shorter ones cost less written on the receiving thread, and a game of many
// small files starts no thread per file.
constexpr int64_t kThreaded = kSinkWriteBack;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// If the transfer was stopped by its stall timer, that is what it failed of.
Err stalled(const Context& ctx, Err err) {
  if (Is(ctx.Cause(), ErrStalled)) return ErrStalled;
  return err;
}

// Empties the side file and takes its bytes back from the counter.
void truncateFile(int fd, Counter& counter) {
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length >= 0) counter.Found(-static_cast<int64_t>(length));
  (void)::ftruncate(fd, 0);
  ::lseek(fd, 0, SEEK_SET);
}

// Feeds the bytes already in the side file to the hasher and leaves the file
// position after them; a file longer than size is emptied instead.
// end is the file's length, read from the open file by the caller.
Result<int64_t> hashExisting(int fd, const std::string& path, Sha256& hasher, int64_t size, off_t end) {
  if (end == 0) return 0;  // new: already where bytes go
  if (end > size) {
    if (::ftruncate(fd, 0) != 0) return Fail(PathErr("truncate", path, errno));
    if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(PathErr("seek", path, errno));
    return 0;
  }
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(PathErr("seek", path, errno));
  std::string buf(std::min<int64_t>(end, static_cast<int64_t>(kChunk)), '\0');
  int64_t left = end;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("read", path, errno));
    }
    if (n == 0) return Fail(PathErr("read", path, EIO));
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    left -= n;
  }
  return static_cast<int64_t>(end);
}


}  // namespace

StatusError::StatusError(std::string url, int code)
    : Error(fmt::format("fetch: {}: HTTP {}", url, code)), URL(std::move(url)), Code(code) {}

Err SameHostRedirect(const boost::urls::url& next, const std::vector<boost::urls::url>& via) {
  if (via.size() >= 5) return NewError("fetch: too many redirects");
  const boost::urls::url& first = via.front();
  if (lower(next.scheme()) == lower(first.scheme()) &&
      next.encoded_host_and_port() == first.encoded_host_and_port()) {
    return nullptr;
  }
  return ErrRedirect;
}

std::optional<int64_t> rangeStart(std::string_view value) {
  if (value.size() <= 5 || !value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, dash);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

Client New(std::string version, std::string caFile, std::shared_ptr<Limiter> limiter) {
  Client c;
  c.Version = std::move(version);
  HTTPSettings s;
  s.tuned = true;
  s.redirect = SameHostRedirect;
  s.caFile = std::move(caFile);
  s.limiter = std::move(limiter);
  c.http_ = std::make_shared<HTTP>(std::move(s));
  return c;
}

Result<std::string> Client::Bytes(const Context& ctx, const boost::urls::url& url, int64_t limit) const {
  // Under the stall deadline as well: a chunk index has no other limit on
  // its time, and a server that stops in its middle would hold the update.
  auto [tctx, cancel] = WithCancel(ctx);
  CancelOnExit release(cancel);
  Clock::time_point stallAt = Clock::now() + Stall;
  const std::string where(url.buffer());
  Request req{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Cache-Control", "no-cache"}}, {}};
  std::string out;
  Err statusErr;
  const Err tooLarge = NewError("limit reached");
  Exchange ex{
      [&](const Response& r) -> Err {
        if (r.status != 200) statusErr = std::make_shared<StatusError>(where, static_cast<int>(r.status));
        return statusErr;
      },
      [&](std::string_view chunk) -> Err {
        stallAt = Clock::now() + Stall;
        const auto room = static_cast<size_t>(limit + 1) - out.size();
        out.append(chunk.substr(0, room));
        return static_cast<int64_t>(out.size()) > limit ? tooLarge : nullptr;
      },
      [&, cancel = cancel] {
        if (Clock::now() >= stallAt) cancel(ErrStalled);
      }};
  auto r = http_->Do(tctx, req, ex);
  if (!r) {
    if (r.error() == tooLarge) return Fail(Wrap(ErrTooLarge, fmt::format("{}: {}", Text(ErrTooLarge), where)));
    return Fail(stalled(tctx, r.error()));
  }
  return out;
}

Err Client::File(const Context& ctx, Counter& counter, const Target& target, Batch* batch) const {
  const std::string partial = target.Path + ".part";
  const bool batched = batch != nullptr && target.Size < kThreaded;
  bool resumed = false;
  dev_t dev = 0;
  Batch* shared = batched ? batch : nullptr;
  Err err = download(ctx, partial, counter, target, shared, resumed, dev);
  if (err && resumed && (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable))) {
    err = download(ctx, partial, counter, target, shared, resumed, dev);
  }
  // After a failed flush the page cache may show bytes the disk does not
  // hold: nothing it covered is hashed or kept again.
  if (err && Is(err, ErrFlush) && batch != nullptr) batch->Fail(err, DirName(partial));
  if (err && (Is(err, ErrCorrupt) || Is(err, ErrFlush))) ::unlink(partial.c_str());
  if (err || batched) return err;
  return placeFile(partial, target, dev, batch);
}

Err placeFile(const std::string& built, const Target& t, dev_t dev, Batch* batch) {
  if (Err err = batch != nullptr ? batch->Failed() : nullptr) {
    ::unlink(built.c_str());  // another file's flush failed: this one is not trusted either
    return err;
  }
  if (::chmod(built.c_str(), t.Mode) != 0) return PathErr("chmod", built, errno);
  if (::rename(built.c_str(), t.Path.c_str()) != 0) {
    const int code = errno;
    return Wrap(Errno(code), fmt::format("rename {} {}: {}", built, t.Path, Text(Errno(code))));
  }
  return batch != nullptr ? batch->Renamed(dev, t.Path) : nullptr;
}

Result<Fd> openSide(const std::string& partial) {
  // Created 0644 before the umask, never truncated on opening: its bytes are
  // a prefix of the file. Only a regular file of its own is one: a link
  // (symbolic, or hard to a file elsewhere), a FIFO, a device or a folder at
  // its name is removed, never opened or written through.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Fd fd(::open(partial.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
    if (fd) return fd;  // new: surely ours
    if (errno != EEXIST) return Fail(PathErr("open", partial, errno));
    struct stat st{};
    if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      fd = Fd(::open(partial.c_str(), kFlags));
      // Looked at again once open, in case the name changed in between.
      if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
      fd.reset();
    }
    const std::string folder = DirName(partial);
    if (::stat(folder.c_str(), &st) != 0) return Fail(PathErr("stat", folder, errno));
    RETURN_IF_ERROR(RemoveTree(partial, st.st_dev));
  }
  return Fail(PathErr("open", partial, EEXIST));
}

Err Client::download(const Context& ctx, const std::string& partial, Counter& counter, const Target& t, Batch* batch,
                     bool& resumed, dev_t& dev) const {
  resumed = false;
  ASSIGN_OR_RETURN(Fd fd, openSide(partial));
  // Its length, permissions and file system, in one look.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return PathErr("stat", partial, errno);
  dev = st.st_dev;
  // Bytes an earlier run left may be only in the page cache: their
  // writeback may have failed, and whoever flushed the file system since
  // may have taken the only report of it. The file's own flush still
  // reports it (to a descriptor opened since, once): such bytes are
  // thrown away and fetched again.
  if (st.st_size > 0 && ::fdatasync(fd.get()) != 0) {
    if (::ftruncate(fd.get(), 0) != 0) return PathErr("truncate", partial, errno);
    st.st_size = 0;
  }
  Sha256 hasher;
  ASSIGN_OR_RETURN(const int64_t n, hashExisting(fd.get(), partial, hasher, t.Size, st.st_size));
  counter.Found(n);
  resumed = n > 0;
  if (n < t.Size) {
    bool restarted = false;
    Err err = transfer(ctx, fd.get(), partial, hasher, n, counter, t, restarted);
    if (restarted) counter.Found(-n);
    if (err) {
      if (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable)) truncateFile(fd.get(), counter);
      return err;
    }
  }
  const std::string digest = hasher.HexDigest();
  if (digest == t.SHA256) {
    if (batch != nullptr) {
      // Its permissions are set before the shared flush, which then covers
      // them (created 0644 under the usual mask, most need no change).
      if ((st.st_mode & 07777) != t.Mode && ::fchmod(fd.get(), t.Mode) != 0) return PathErr("chmod", partial, errno);
      return batch->Add(st.st_dev, partial, t.Path, t.Size);
    }
    if (::fsync(fd.get()) != 0) return FlushErr(partial, errno);
    return nullptr;
  }
  truncateFile(fd.get(), counter);
  return Wrap(ErrCorrupt,
              fmt::format("{}: {}: sha256 {}, want {}", Text(ErrCorrupt), t.URL.buffer(), digest, t.SHA256));
}

Err Client::transfer(const Context& ctx, int fd, const std::string& partial, Sha256& hasher, int64_t offset,
                     Counter& counter, const Target& t, bool& restarted) const {
  restarted = false;
  auto [tctx, cancel] = WithCancel(ctx);
  CancelOnExit release(cancel);
  // The stall deadline runs from before the request is sent, so it also
  // covers connecting, the handshake and the wait for the answer; each chunk
  // moves it. The HTTP client looks at it while it waits.
  Clock::time_point stallAt = Clock::now() + Stall;

  const std::string where(t.URL.buffer());
  Request req{"GET", where, {{"X-Velmorine-Launcher", Version}}, {}};
  if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});

  int64_t position = offset;
  int64_t limit = t.Size - offset + 1;  // reading stops one byte past the end
  int64_t read = 0;
  bool answered = false;
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(kChunk))));
  Sink sink(fd, partial, hasher, counter, t.Size - offset >= kThreaded);
  Err own;  // an error of ours, returned as it is
  const Err enough = NewError("limit reached");
  Exchange ex{
      [&](const Response& r) -> Err {
        answered = true;
        if (offset > 0 && r.status == 206) {
          const auto start = rangeStart(r.header("Content-Range"));
          if (start && *start == offset) return nullptr;
          own = Wrap(ErrRangeNotSatisfiable,
                     fmt::format("{}: {}: bad Content-Range", Text(ErrRangeNotSatisfiable), where));
          return own;
        }
        if (offset > 0 && r.status == 416) {
          own = Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
          return own;
        }
        if (r.status != 200) {
          own = std::make_shared<StatusError>(where, static_cast<int>(r.status));
          return own;
        }
        if (offset > 0) {
          // The server sent the whole file: start again from zero.
          restarted = true;
          if (::ftruncate(fd, 0) != 0) return own = PathErr("truncate", partial, errno);
          if (::lseek(fd, 0, SEEK_SET) < 0) return own = PathErr("seek", partial, errno);
          hasher.Reset();
          offset = 0;
          position = 0;
          read = 0;
          limit = t.Size + 1;
        }
        return nullptr;
      },
      [&](std::string_view chunk) -> Err {
        chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), limit - read)));
        if (chunk.empty()) return enough;
        stallAt = Clock::now() + Stall;
        read += static_cast<int64_t>(chunk.size());
        // The network hands over small pieces (HTTP/2 frames).
        if ((own = sink.Append(buffer, chunk))) return own;
        return read >= limit ? enough : nullptr;
      },
      [&, cancel = cancel] {
        if (Clock::now() >= stallAt) cancel(ErrStalled);
      }};
  auto r = http_->Do(tctx, req, ex);
  // Whatever arrived is kept, also when the body broke off.
  if (Err e = sink.Finish(&buffer); e && !own) return e;
  position += sink.written();
  if (!r && r.error() != enough) {
    if (own && r.error() == own) return own;
    if (!answered) return stalled(tctx, r.error());
    if (Is(tctx.Cause(), ErrStalled)) return ErrStalled;
    return Wrap(ErrInterrupted, fmt::format("{}: {}", Text(ErrInterrupted), Text(r.error())));
  }
  if (position == t.Size) return nullptr;
  return Wrap(ErrCorrupt, fmt::format("{}: {}: got {} bytes, want {}", Text(ErrCorrupt), where, position, t.Size));
}

Err Client::Range(const Context& ctx, const boost::urls::url& url, int64_t from, int64_t to,
                  const std::function<Err(std::string_view)>& sink) const {
  auto [tctx, cancel] = WithCancel(ctx);
  CancelOnExit release(cancel);
  Clock::time_point stallAt = Clock::now() + Stall;
  const std::string where(url.buffer());
  Request req{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Range", fmt::format("bytes={}-{}", from, to - 1)}}, {}};
  const int64_t want = to - from;
  int64_t got = 0;
  bool answered = false;
  Err own;
  const Err enough = NewError("limit reached");
  Exchange ex{
      [&](const Response& r) -> Err {
        answered = true;
        if (r.status == 206) {
          const auto start = rangeStart(r.header("Content-Range"));
          if (start && *start == from) return nullptr;
          return own = Wrap(ErrNoRange, fmt::format("{}: {}: bad Content-Range", Text(ErrNoRange), where));
        }
        if (r.status == 200) return own = Wrap(ErrNoRange, fmt::format("{}: {}", Text(ErrNoRange), where));
        if (r.status == 416) {
          return own = Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
        }
        return own = std::make_shared<StatusError>(where, static_cast<int>(r.status));
      },
      [&](std::string_view chunk) -> Err {
        // The answer ends by itself after the range, and its connection is
        // used again; only bytes beyond it end the request.
        const bool beyond = static_cast<int64_t>(chunk.size()) > want - got;
        if (beyond) chunk = chunk.substr(0, static_cast<size_t>(want - got));
        stallAt = Clock::now() + Stall;
        got += static_cast<int64_t>(chunk.size());
        if (!chunk.empty() && (own = sink(chunk))) return own;
        return beyond ? enough : nullptr;
      },
      [&, cancel = cancel] {
        if (Clock::now() >= stallAt) cancel(ErrStalled);
      }};
  auto r = http_->Do(tctx, req, ex);
  if (!r && r.error() != enough) {
    if (own && r.error() == own) return own;
    if (!answered) return stalled(tctx, r.error());
    if (Is(tctx.Cause(), ErrStalled)) return ErrStalled;
    return Wrap(ErrInterrupted, fmt::format("{}: {}", Text(ErrInterrupted), Text(r.error())));
  }
  if (got == want) return nullptr;
  return Wrap(ErrInterrupted, fmt::format("{}: {}: got {} bytes, want {}", Text(ErrInterrupted), where, got, want));
}

}  // namespace velmorine::fetch
