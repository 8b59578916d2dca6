/*
 * Keeps an operator's view of the server: one access-log line and one counter update per answered
 * request, plus /healthz and /metrics routes. MountObserve ties it together: its OnServed hook
 * feeds every served request to a shared Metrics and, when a log is given, to AccessLog::Line.
 * Writers and a background flusher share the log's FILE* and dirty flag under one mutex, so lines
 * stay buffered and go out about once a second. /metrics reads the counters under their own lock
 * and adds gauges read live from the hash lane and the database pool.
 */
#include "tools/server/observe.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

#include "base/text.h"
#include "tools/server/db.h"
#include "tools/server/http.h"

namespace velmorine::server {

AccessLog::AccessLog(std::string path) : path_(std::move(path)) {
  if (!Open()) throw std::runtime_error("--log " + path_ + ": " + std::strerror(errno));
  // The flusher starts only after Open has set out_, so it never flushes a null stream.
  flusher_ = std::jthread([this](std::stop_token stop) { flushEverySecond(stop); });
}

AccessLog::~AccessLog() {
  // Assigning an empty jthread requests stop and joins the flusher, so no flush can race the final
  // flush and close below.
  flusher_ = {};
  std::lock_guard lock(mu_);
  if (!out_) return;
  std::fflush(out_);
  if (out_ != stdout) std::fclose(out_);
}

bool AccessLog::Open() {
  std::FILE* f = stdout;
  if (!path_.empty()) {
    // Append mode; glibc's "e" flag also sets close-on-exec.
    f = std::fopen(path_.c_str(), "ae");
    if (!f) return false;
  }
  // The file is opened outside the lock so a slow open stalls no writer; the swap and the close of
  // the old file happen under it, so no Line writes to a closed stream. Standard output is never
  // closed.
  std::lock_guard lock(mu_);
  if (out_ && out_ != stdout) std::fclose(out_);
  out_ = f;
  return true;
}

// Lines are buffered and go out at least once a second: a write per line
// would cost a system call per request under the lock.
void AccessLog::flushEverySecond(std::stop_token stop) {
  // This local mutex and condition variable exist only to sleep one second and wake at once on
  // stop; the predicate is always false, so only the timeout or a stop request ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock wait(m);
  while (!stop.stop_requested()) {
    cv.wait_for(wait, stop, std::chrono::seconds(1), [] { return false; });
    std::lock_guard lock(mu_);
    if (dirty_) std::fflush(out_);
    dirty_ = false;
  }
}

std::string AccessLog::Format(std::chrono::system_clock::time_point at, std::string_view client,
                              std::string_view method, std::string_view path, int status, int64_t bytes,
                              std::chrono::nanoseconds took) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  std::string line = FormatRFC3339(Time(ms));
  line += ' ';
  // A field is one word: what else a client could send (a forwarded
  // "address" of its own making, a method) is shown quoted, so that no
  // request can write a line or a field of its own.
  auto word = [&](std::string_view w) {
    // A word is printed bare only when every byte is printable ASCII other than a double quote;
    // for example "evil client" has a space and comes out quoted.
    const bool plain = std::all_of(w.begin(), w.end(), [](unsigned char c) { return c > ' ' && c < 0x7f && c != '"'; });
    line += w.empty() ? "-" : plain ? std::string(w) : Quote(w);
  };
  word(client);
  line += ' ';
  word(method);
  line += ' ';
  // The path is always quoted, even when plain, as in "/api/me".
  line += path.empty() ? "-" : Quote(path);
  char tail[96];
  // The duration goes out in milliseconds with three decimals: 1500 µs gives 1.500ms.
  std::snprintf(tail, sizeof tail, " %d %" PRId64 " %.3fms\n", status, bytes,
                std::chrono::duration<double, std::milli>(took).count());
  line += tail;
  return line;
}

void AccessLog::Line(std::string_view client, std::string_view method, std::string_view path, int status,
                     int64_t bytes, std::chrono::nanoseconds took) {
  const std::string line = Format(std::chrono::system_clock::now(), client, method, path, status, bytes, took);
  std::lock_guard lock(mu_);
  // Writing under the lock keeps lines from concurrent workers whole and in one piece each.
  std::fwrite(line.data(), 1, line.size(), out_);
  dirty_ = true;
}

void Metrics::Count(std::string_view endpoint, int status, std::chrono::nanoseconds took) {
  const double s = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  // The transparent comparator lets a string_view find an endpoint; a std::string is built only
  // the first time an endpoint appears.
  if (it == endpoints_.end()) it = endpoints_.emplace(std::string(endpoint), Endpoint{}).first;
  Endpoint& e = it->second;
  ++e.statuses[status];
  // The buckets are cumulative: 0.003 s is counted in every bucket from 0.005 upward, 10 of the
  // 12. Anything over 5 s is counted only in count, which serves as the +Inf bucket.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (s <= kBuckets[i]) ++e.buckets[i];
  }
  ++e.count;
  e.sum += s;
}

namespace {

std::string number(double v) {
  char buf[64];
  // Seventeen significant digits are enough for the exact double to be read back.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

std::string Metrics::Text(const std::vector<std::pair<std::string, std::pair<std::string, double>>>& gauges) const {
  std::string out;
  std::lock_guard lock(mu_);
  out += "# HELP velmorine_requests_total Requests answered, by endpoint and status.\n";
  out += "# TYPE velmorine_requests_total counter\n";
  for (const auto& [endpoint, e] : endpoints_) {
    for (const auto& [status, n] : e.statuses) {
      out += "velmorine_requests_total{endpoint=\"" + endpoint + "\",status=\"" + std::to_string(status) + "\"} " +
             std::to_string(n) + "\n";
    }
  }
  out += "# HELP velmorine_request_duration_seconds From a request's first byte to its answer.\n";
  out += "# TYPE velmorine_request_duration_seconds histogram\n";
  for (const auto& [endpoint, l] : endpoints_) {
    const std::string e = "endpoint=\"" + endpoint + "\"";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      out += "velmorine_request_duration_seconds_bucket{" + e + ",le=\"" + number(kBuckets[i]) + "\"} " +
             std::to_string(l.buckets[i]) + "\n";
    }
    out += "velmorine_request_duration_seconds_bucket{" + e + ",le=\"+Inf\"} " + std::to_string(l.count) + "\n";
    out += "velmorine_request_duration_seconds_sum{" + e + "} " + number(l.sum) + "\n";
    out += "velmorine_request_duration_seconds_count{" + e + "} " + std::to_string(l.count) + "\n";
  }
  for (const auto& [name, g] : gauges) {
    out += "# HELP " + name + " " + g.first + "\n# TYPE " + name + " gauge\n" + name + " " + number(g.second) + "\n";
  }
  return out;
}

void MountObserve(HttpServer& svr, Db& db, ObserveOptions o) {
  auto metrics = std::make_shared<Metrics>();
  const int hashLane = o.hashLane;
  // db is held by reference, so it must outlive the server.
  svr.Handle("GET", "/healthz", [&db](const Request&, Response& res) {
    res.Set("Content-Type", "text/plain");
    try {
      // Any exception from the probe statement turns into a 503 with Retry-After 1.
      db.Query("SELECT 1");
      res.body = "ok\n";
    } catch (const std::exception&) {
      res.status = 503;
      res.Set("Retry-After", "1");
      res.body = "the database does not answer\n";
    }
  });
  svr.Handle("GET", "/metrics", [&svr, &db, metrics, hashLane, from = o.metricsFrom](const Request& req, Response& res) {
    const auto peer = ParseAddress(req.remoteAddr);
    // Only the socket's peer is checked. A peer address that cannot be parsed, or one outside
    // every listed network, gets a 403 with no body. An empty metricsFrom refuses every peer.
    if (!peer || std::none_of(from.begin(), from.end(), [&](const Network& n) { return n.Contains(*peer); })) {
      res.status = 403;
      return;
    }
    const auto lane = svr.Stats(hashLane);
    const auto d = db.Stats();
    res.Set("Content-Type", "text/plain; version=0.0.4");
    res.body = metrics->Text({
        {"velmorine_open_connections", {"Client connections open.", static_cast<double>(svr.Open())}},
        {"velmorine_password_hashes_running", {"Sign-ins and registrations hashing now.", static_cast<double>(lane.running)}},
        {"velmorine_password_hashes_waiting", {"Sign-ins and registrations waiting for a hash thread.", static_cast<double>(lane.waiting)}},
        {"velmorine_db_connections_in_use", {"Database connections lent to a statement.", static_cast<double>(d.lent)}},
        {"velmorine_db_waiting", {"Statements waiting for a database connection.", static_cast<double>(d.waiting)}},
    });
  });
  // The AccessLog pointer is captured as it is, so the log must outlive the server.
  svr.OnServed([metrics, log = o.log, client = o.client](const Served& s) {
    metrics->Count(s.endpoint, s.status, s.took);
    if (!log) return;
    // When no request was parsed, the line names the socket's remote address and prints "-" for
    // both method and path.
    if (!s.request) return log->Line(s.remote, "", "", s.status, s.bytes, s.took);
    log->Line(client ? client(*s.request) : s.remote, s.request->method, s.request->path, s.status, s.bytes, s.took);
  });
}

}  // namespace velmorine::server
