#include "store/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velmorine::store {
namespace {

constexpr char kLock[] = "launcher.lock";
constexpr char kSocket[] = "launcher.sock";

// The socket's address through a descriptor of the data directory, so that
// a long data directory path still fits in sun_path.
std::optional<sockaddr_un> socketAddr(const Fd& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir.get(), kSocket);
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A descriptor of the lock file this process already has and that holds the
// lock: what an exec of a launcher leaves to its new image.
std::optional<Fd> inheritedLock(const std::string& path) {
  struct stat want{};
  if (::stat(path.c_str(), &want) != 0) return std::nullopt;
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      int fd = -1;
      const char* name = e->d_name;
      if (std::from_chars(name, name + std::strlen(name), fd).ec == std::errc() && fd >= 0) fds.push_back(fd);
    }
    ::closedir(d);
  }
  for (const int fd : fds) {
    struct stat got{};
    if (::fstat(fd, &got) != 0 || !S_ISREG(got.st_mode) || got.st_dev != want.st_dev || got.st_ino != want.st_ino) continue;
    // Taking a lock this open file already holds succeeds; another's fails.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Fd(fd);
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Instance>> Claim(const Store& s, bool inherited) {
  const std::string lockPath = JoinPath(s.Dir(), kLock);
  std::unique_ptr<Instance> in(new Instance());
  if (auto fd = inherited ? inheritedLock(lockPath) : std::nullopt) {
    in->lock_ = std::move(*fd);
  } else {
    // Without O_CLOEXEC: a restart into another copy of the launcher keeps
    // the lock, so that no launcher started meanwhile takes the data. The
    // games never get it (the runner closes what they would inherit).
    in->lock_ = Fd(::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600));
    // A read-only data directory (or file) still locks: flock needs no
    // write access.
    if (!in->lock_) in->lock_ = Fd(::open(lockPath.c_str(), O_RDONLY));
    if (!in->lock_) return in;  // a directory, a dangling link: run unguarded
    if (::flock(in->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Fail(ErrInUse);
      // No locks on this file system (ENOLCK, EOPNOTSUPP): run unguarded,
      // and listen on no socket that another unguarded launcher might own.
      in->lock_.reset();
      return in;
    }
  }
  // Without a way to be asked to come forward, the launcher still runs: the
  // lock alone keeps the data to it.
  const Fd dir(::open(s.Dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto addr = dir ? socketAddr(dir) : std::nullopt;
  in->stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!addr || !in->stop_) return in;
  // What a launcher that ended without a word left: the lock says none
  // listens on it any more.
  ::unlinkat(dir.get(), kSocket, 0);
  in->sock_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!in->sock_ || ::bind(in->sock_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(in->sock_.get(), 8) != 0) {
    in->sock_.reset();
    return in;
  }
  in->dir_ = s.Dir();
  Instance* self = in.get();
  in->thread_ = std::jthread([self] { self->listen(); });
  return in;
}

Instance::~Instance() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

void Instance::stopListening() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  thread_.join();
  sock_.reset();
  // Ours to remove: the lock is still held.
  const Fd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::unlinkat(dir.get(), kSocket, 0);
}

void Instance::SetWoken(std::function<void()> f) {
  if (!f) {
    {
      std::lock_guard lock(mu_);
      woken_ = nullptr;
      going_ = true;
    }
    stopListening();
    return;
  }
  std::lock_guard lock(mu_);
  woken_ = std::move(f);
  if (std::exchange(asked_, false)) woken_();
}

void Instance::listen() {
  for (;;) {
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    {
      std::lock_guard lock(mu_);
      // Going: no answer, so that the asker waits for the data directory.
      if (going_) continue;
      if (woken_) {
        woken_();
      } else {
        asked_ = true;
      }
    }
    // The answer tells the asking launcher that it may go.
    (void)!::send(conn.get(), "1", 1, MSG_NOSIGNAL);
  }
}

bool WakeOwner(const Store& s) {
  const Fd dir(::open(s.Dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const auto addr = dir ? socketAddr(dir) : std::nullopt;
  if (!addr) return false;
  // The owner may be between its lock and its socket (starting, or
  // restarting into its installed copy): a few tries before giving up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    // Not blocking: a connect to an owner whose queue is full (stopped,
    // with earlier asks still queued) would wait for ever; EAGAIN is tried
    // again like a refusal.
    const Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!conn) return false;
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      pollfd p{conn.get(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char c = 0;
      return ::recv(conn.get(), &c, 1, 0) == 1;
    }
    if ((errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN) || std::chrono::steady_clock::now() >= until) {
      return false;
    }
    ::usleep(50000);
  }
}

}  // namespace velmorine::store
