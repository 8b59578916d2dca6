/*
 * Relays loopback TCP connections so that each direction behaves like one distant link. The
 * acceptor thread takes each client, connects to the target, and gives the connection two Pipes:
 * up carries client to server and down carries server to client. Each Pipe has a reader that
 * stamps received bytes with a due time from the shared Pacer plus half the round trip. It also
 * has a writer that sends them once they are due. Finished connections are reaped on each accept,
 * and all of them on Stop. The shared stopping_ flag ends every wait.
 */
#include "tests/support/delayproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <stdexcept>

namespace velmorine::testing {

using Clock = std::chrono::steady_clock;

// The link acts as a single queue: a chunk starts when it is ready and the link is free. It holds
// the link for its bits divided by bps_. At 100 Mbit/s, 16384 bytes take 131072 bits, or about
// 1.31 ms, so two such chunks ready together come through 1.31 and 2.62 ms later.
Clock::time_point DelayProxy::Pacer::Through(Clock::time_point ready, int64_t bytes) {
  if (bps_ <= 0) return ready;
  std::lock_guard lock(mu_);
  const Clock::time_point start = std::max(ready, free_);
  free_ = start + std::chrono::nanoseconds(bytes * 8 * 1'000'000'000 / bps_);
  return free_;
}

namespace {

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the end of this direction
};

// One direction of a relayed connection: a reader that takes what arrives
// and a writer that hands each chunk on when it is due.
struct Pipe {
  int in = -1, out = -1;
  DelayProxy::Pacer* pacer = nullptr;
  std::chrono::microseconds oneWay{};
  // Nothing leaves before it: the client's connect returned at once here,
  // where a real one takes a round trip before its first bytes can go.
  Clock::time_point notBefore{};
  int64_t window = 0;
  const std::atomic<bool>* stopping = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  // Counts the queued bytes plus the chunk the writer holds until it is due, so a held chunk still
  // fills the window.
  int64_t queued = 0;
  bool ended = false;
  std::thread reader, writer;

  void push(Chunk c) {
    {
      std::lock_guard lock(mu);
      queued += static_cast<int64_t>(c.bytes.size());
      queue.push_back(std::move(c));
    }
    cv.notify_all();
  }

  void read() {
    std::string buf(16384, '\0');
    for (;;) {
      {
        std::unique_lock lock(mu);
        // Stops reading while a window's worth is queued, so a fast sender backs up in its own
        // socket as it would on a real path.
        cv.wait(lock, [&] { return queued < window || ended || stopping->load(); });
        if (ended || stopping->load()) break;
      }
      const ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed in order, and a negative value is an error; either one ends
      // this direction.
      if (n <= 0) break;
      const Clock::time_point through = pacer->Through(Clock::now(), n);
      // With rtt 50 ms, oneWay is 25 ms. A client's first bytes, read at accept time, are due at
      // accept + 75 ms, which is 1.5 round trips, as after a real handshake.
      push(Chunk{std::max(through, notBefore) + oneWay, std::string(buf.data(), static_cast<size_t>(n))});
    }
    // The end marker is delayed like data, so the half-close reaches the far side only after every
    // earlier byte.
    push(Chunk{std::max(Clock::now(), notBefore) + oneWay, {}});
  }

  void write() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || stopping->load(); });
        if (stopping->load()) break;
        c = std::move(queue.front());
        queue.pop_front();
        // Held until due; a stop cuts the wait short.
        if (cv.wait_until(lock, c.due, [&] { return stopping->load(); })) break;
        // The count drops only once the chunk is due, and the notify that follows lets a reader
        // blocked on the window go on.
        queued -= static_cast<int64_t>(c.bytes.size());
      }
      cv.notify_all();
      if (c.bytes.empty()) {
        ::shutdown(out, SHUT_WR);
        break;
      }
      size_t off = 0;
      while (off < c.bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE for the whole
        // process.
        const ssize_t n = ::send(out, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The far side is gone: nothing more of this direction is read.
          ::shutdown(out, SHUT_RDWR);
          ::shutdown(in, SHUT_RDWR);
          end();
          return;
        }
        off += static_cast<size_t>(n);
      }
    }
    end();
  }

  void end() {
    {
      std::lock_guard lock(mu);
      // Tells this pipe's reader to stop at its next wait.
      ended = true;
    }
    cv.notify_all();
  }

  void start() {
    // Both threads capture this, so the Pipe must stay where it is; it lives inside a
    // heap-allocated Conn.
    reader = std::thread([this] { read(); });
    writer = std::thread([this] { write(); });
  }
  void wake() { cv.notify_all(); }
  void join() {
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
  bool done() {
    std::lock_guard lock(mu);
    return ended;
  }
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without Nagle's delay, small chunks leave as soon as they are due, and no wait is added beyond
// the one being modelled.
void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

struct DelayProxy::Conn {
  int client = -1, server = -1;
  Pipe up, down;  // client to server, server to client
  // Shutting down the sockets unblocks recv and send, and the wakes let waiting threads see
  // stopping_. The close comes after the joins, so neither thread touches a descriptor that was
  // closed and reused.
  ~Conn() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    up.wake();
    down.wake();
    up.join();
    down.join();
    ::close(client);
    ::close(server);
  }
};

DelayProxy::DelayProxy(int targetPort, Link link, int listenPort)
    : targetPort_(targetPort), link_(link), up_(link.bitsPerSecond), down_(link.bitsPerSecond) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With listenPort 0 the kernel picks a free port, and getsockname then reads it back into port_.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 128) != 0) {
    ::close(listen_);
    throw std::runtime_error("delay proxy: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

DelayProxy::~DelayProxy() { Stop(); }

std::string DelayProxy::URL(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

void DelayProxy::accept() {
  for (;;) {
    const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Any other failure, such as the shutdown done by Stop, ends the acceptor.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // A client accepted while Stop was running is dropped rather than relayed.
    if (stopping_) {
      ::close(c);
      return;
    }
    const int s = connectTo(targetPort_);
    if (s < 0) {
      ::close(c);
      // A target that refuses costs only this client; the proxy keeps accepting.
      continue;
    }
    noDelay(c);
    noDelay(s);
    ++connections_;
    auto conn = std::make_unique<Conn>();
    conn->client = c;
    conn->server = s;
    const auto oneWay = link_.rtt / 2;
    conn->up.in = c;
    conn->up.out = s;
    conn->up.pacer = &up_;
    // Only the upward direction waits out the handshake; the server's replies follow requests that
    // already paid it.
    conn->up.notBefore = Clock::now() + link_.rtt;
    conn->down.in = s;
    conn->down.out = c;
    conn->down.pacer = &down_;
    for (Pipe* p : {&conn->up, &conn->down}) {
      p->oneWay = oneWay;
      p->window = link_.window;
      p->stopping = &stopping_;
      p->start();
    }
    std::lock_guard lock(mu_);
    conns_.push_back(std::move(conn));
    // Conns are destroyed here under mu_, the same lock Stop reaps with, and their destructors
    // join the finished threads.
    reap(false);
  }
}

// Ends the connections whose two directions are done (all of them on stop).
void DelayProxy::reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (all || ((*it)->up.done() && (*it)->down.done())) {
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void DelayProxy::Stop() {
  // The exchange makes only the first call do the work, which also covers the destructor after an
  // explicit Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  // The acceptor is joined before listen_ is closed, so the descriptor cannot be reused while
  // accept4 may still use it.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_);
  std::lock_guard lock(mu_);
  reap(true);
}

}  // namespace velmorine::testing
