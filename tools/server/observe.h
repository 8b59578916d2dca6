// What an operator watches: one access-log line per request, /healthz for
// a load balancer, /metrics in Prometheus' text format for the operator's
// own network.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/server/address.h"

namespace velmorine::server {

class Db;
class HttpServer;
struct Request;

// One line per request, PostgreSQL's log_line_prefix style, fields apart by
// spaces:
//   2026-12-18T00:12:44.123Z 203.0.113.9 GET "/api/me" 200 57 0.412ms
// time (UTC), client, method, path (quoted; never its query, where a token
// could be), status, body bytes, and the time from the request's first byte
// to its answer. Nothing of a header or body: no token, no password.
// Thread-safe: every worker writes its lines; Reopen from any thread.
class AccessLog {
 public:
  // "" for standard output, or a file appended to.
  explicit AccessLog(std::string path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  // False when the file cannot be opened (the old one is kept).
  bool Open();
  // The file again, under its name: log rotation has renamed the old one.
  bool Reopen() { return Open(); }
  void Line(std::string_view client, std::string_view method, std::string_view path, int status, int64_t bytes,
            std::chrono::nanoseconds took);
  static std::string Format(std::chrono::system_clock::time_point at, std::string_view client,
                            std::string_view method, std::string_view path, int status, int64_t bytes,
                            std::chrono::nanoseconds took);

 private:
  void flushEverySecond(std::stop_token stop);

  const std::string path_;
  std::mutex mu_;
  std::FILE* out_ = nullptr;
  bool dirty_ = false;
  std::jthread flusher_;  // last: it goes before what it flushes
};

// Counts requests by endpoint and status and their latencies.
// Thread-safe: every worker counts.
class Metrics {
 public:
  static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1,    2.5,   5};
  void Count(std::string_view endpoint, int status, std::chrono::nanoseconds took);
  // The counters in the text exposition format, then the gauges given.
  std::string Text(const std::vector<std::pair<std::string, std::pair<std::string, double>>>& gauges) const;

 private:
  struct Endpoint {
    std::map<int, uint64_t> statuses;
    std::array<uint64_t, kBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  // A handful of endpoints, each found without an allocation.
  mutable std::mutex mu_;
  std::map<std::string, Endpoint, std::less<>> endpoints_;
};

struct ObserveOptions {
  AccessLog* log = nullptr;  // none: no lines
  // Peers (the socket's, never a forwarded address) that may read /metrics.
  std::vector<Network> metricsFrom;
  // The client a line names (the player behind a trusted proxy).
  std::function<std::string(const Request&)> client;
  int hashLane = 0;  // whose threads and queue are the password hashes'
};

// /healthz (200 when the database answers a statement, 503 when not) and
// /metrics, and the access log and counters for every request the server
// answers. Before Bind.
void MountObserve(HttpServer& svr, Db& db, ObserveOptions options);

}  // namespace velmorine::server
