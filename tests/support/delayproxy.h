// A TCP relay on loopback that puts a distance between a client and a
// server: every chunk of bytes is held for half the round trip in each
// direction, in order, and each direction is paced to a bandwidth shared by
// all its connections, as one link would be. Loopback has no round trips and
// this kernel has no netem; TLS and HTTP/2 pass through untouched.
//
// Thread-safe: Stop may be called from any thread; the counters too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmorine::testing {

class DelayProxy {
 public:
  struct Link {
    std::chrono::microseconds rtt{50000};
    int64_t bitsPerSecond = 100'000'000;  // 0: no pacing
    // What one direction of one connection holds at most before it stops
    // reading: a receive window, so that a fast sender is held back as by a
    // real path rather than buffered whole here.
    int64_t window = 4 << 20;
  };

  // Relays connections to 127.0.0.1:targetPort from a port of its own
  // (listenPort 0: any free one).
  DelayProxy(int targetPort, Link link, int listenPort = 0);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // Stops accepting, closes every relayed connection and joins its threads.
  // Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string URL(const std::string& path = "/", const std::string& scheme = "http") const;
  int64_t connections() const { return connections_.load(); }

  // One direction's pacing, shared by every connection: when the bytes a
  // chunk holds have gone through the link.
  class Pacer {
   public:
    explicit Pacer(int64_t bitsPerSecond) : bps_(bitsPerSecond) {}
    std::chrono::steady_clock::time_point Through(std::chrono::steady_clock::time_point ready, int64_t bytes);

   private:
    int64_t bps_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point free_{};
  };

 private:
  struct Conn;
  void accept();
  void reap(bool all);

  int targetPort_;
  Link link_;
  int listen_ = -1;
  int port_ = 0;
  Pacer up_, down_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> connections_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::thread acceptor_;
};

}  // namespace velmorine::testing
