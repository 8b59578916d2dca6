/*
 * A small HTTP/1.1 server for tests. One acceptor thread polls the listening socket and starts a
 * worker thread per connection; each worker parses requests, records them, and hands each to the
 * handler with a RawConn. A connection serves further requests until the handler closes it or the
 * server stops, and mu_ guards the recorded requests and open descriptors.
 */
#include "tests/support/rawserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velmorine::testing {

bool RawConn::Write(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest; MSG_NOSIGNAL turns a
    // write to a gone peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::Reset() {
  // A zero linger makes the close that follows send a reset; closed_ makes serve close the socket
  // after the handler.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  closed_ = true;
}

std::string Answer(int status, const std::string& body, const std::vector<std::string>& headers) {
  // The reason phrase is a fixed X whatever the status.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

RawServer::RawServer(Handler h, int port) : handler_(std::move(h)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A fixed port (the managed builds' built-in address) may be held by the
  // same test of another suite running on this machine: wait for it rather
  // than listen on a port of the kernel's choosing, where the launcher never
  // comes, or share it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // With port 0 the bind succeeds at once; a fixed port still busy after five minutes, or any
  // other bind error, aborts the run.
  while (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EADDRINUSE || std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "test server: bind 127.0.0.1:%d: %s\n", port, std::strerror(errno));
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_, 64);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_, POLLIN, 0};
      // The 50 ms timeout lets the loop see stopping_ even when no connection comes.
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

void RawServer::Stop() {
  // Only the first call goes on; the acceptor is joined before workers_ is read, since it is the
  // only thread that adds to it.
  if (stopping_.exchange(true)) return;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes workers blocked in recv, which then get n <= 0 and end.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(listen_);
}

std::string RawServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::serve(int fd) {
  // Forget the descriptor before closing it, so that the destructor never
  // shuts down a number the process has reused.
  auto done = [this, fd] {
    {
      std::lock_guard lock(mu_);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    ::close(fd);
  };
  std::string buf;
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[8192];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0 || stopping_) return done();
      buf.append(tmp, static_cast<size_t>(n));
    }
    RawRequest req;
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // "GET /a?b=1 HTTP/1.1" gives method GET and target /a?b=1, the text between the first and
    // last space.
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // A repeated header keeps its last value; leading spaces of the value are dropped, trailing
      // ones kept.
      req.headers[name] = line.substr(v);
    }
    const size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length) {
      char tmp[8192];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return done();
      buf.append(tmp, static_cast<size_t>(n));
    }
    // Bytes past this body stay in buf as the start of the next request on the connection.
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the handler runs, so it shows in requests() even if the
      // handler stalls or closes.
      requests_.push_back(req);
    }
    RawConn conn(fd);
    handler_(req, conn);
    if (conn.closed() || stopping_) return done();
  }
}

}  // namespace velmorine::testing
