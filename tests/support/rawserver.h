// A loopback HTTP server for tests whose handler writes raw bytes, so that
// faults a real server would never make (a stall, a reset mid-body, a wrong
// Content-Range) are easy to stage.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorine::testing {

struct RawRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  // False once the peer is gone.
  bool Write(std::string_view data);
  // Closes the connection at once (after this answer).
  void Close() { closed_ = true; }
  // Resets the connection (RST instead of FIN).
  void Reset();
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

// A complete answer with Content-Length.
std::string Answer(int status, const std::string& body, const std::vector<std::string>& headers = {});

class RawServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConn&)>;
  // port 0: any free port.
  explicit RawServer(Handler h, int port = 0);
  ~RawServer() { Stop(); }
  // Stops accepting, ends every connection and joins their threads; no
  // handler runs after it returns. Idempotent.
  void Stop();

  int port() const { return port_; }
  std::string URL(const std::string& path = "/") const;
  std::vector<RawRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd);
  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace velmorine::testing
