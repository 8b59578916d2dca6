// The service's HTTP/1.1 server: an event loop (on a thread or two) does
// every socket's I/O, and handlers run on a fixed pool of workers, so a connection costs a few
// KiB and no thread whatever its client does (idles, trickles its request,
// reads its download slowly). Every wait is bounded: a connection idle
// between requests, a request head or body arriving, a client not reading
// its answer. Bodies, header lines and heads are bounded before a handler
// sees them.
//
// Files go out with sendfile, which unlike send has no flag against
// SIGPIPE: the process ignores SIGPIPE (velmorine-server's main does), or
// a client gone mid-download ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmorine::server {

struct HttpOptions {
  std::chrono::milliseconds idleTimeout{5000};   // between requests, and for a request's first byte
  std::chrono::milliseconds headTimeout{10000};  // a request's head, then its body, from their first byte
  std::chrono::milliseconds sendTimeout{30000};  // a client that reads nothing of its answer this long
  size_t headLimit = 8192;   // request line and header lines together (431)
  size_t headerLines = 64;   // header lines (431)
  size_t bodyLimit = 4096;   // request bodies (413)
  int workers = 64;          // threads that run handlers
  int ioThreads = 2;         // threads that do the sockets' I/O
  int maxRequests = 10000;   // on one connection
  // How long a worker that has just answered waits for the same client's
  // next request before handing the connection back to the loop (only when
  // no other request waits for a worker). A keep-alive client then costs
  // one wake-up per request, not two; 0 never waits.
  std::chrono::microseconds linger{2000};
  // What a worker sends of a file itself, as long as the socket takes it,
  // before the loop sends the rest.
  int64_t inlineFileBytes = 1 << 20;
  // Open connections at most: each holds some memory (about 10 KB), and
  // past this a new one is closed at once.
  size_t maxConnections = 10000;
  // How long Shutdown lets what is in flight finish; past it, the rest is
  // cut.
  std::chrono::milliseconds drainTimeout{30000};
};

struct Request {
  std::string method;  // "GET", "HEAD", "POST", …
  std::string path;    // decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // the peer's, an IPv4 one as such even when mapped into IPv6
  // The first header of that name (any case), or "".
  std::string Header(std::string_view name) const;
  // Every header line of that name joined by ", " in order, as one list
  // (a proxy may add its own line after the client's).
  std::string HeaderList(std::string_view name) const;
};

// Spreads what all connections send over time at no more than a set number
// of bytes per second: the demo's way of showing a download.
// Thread-safe: every connection's strand reserves from one.
class Pace {
 public:
  explicit Pace(int64_t bytesPerSecond) : rate_(bytesPerSecond) {}
  // When n more bytes may go out.
  std::chrono::steady_clock::time_point Reserve(size_t n);
  bool Limited() const { return rate_ > 0; }

 private:
  const int64_t rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of body: length bytes of this file from offset, read as they go
  // out (a file of several GiB never sits in memory), paced when asked.
  struct File {
    std::string path;
    int64_t offset = 0, length = 0;
    std::shared_ptr<Pace> pace;
  };
  std::shared_ptr<File> file;
  void Set(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
};

// Runs on any worker, for many requests at once.
using Handler = std::function<void(const Request&, Response&)>;

// A request answered, as the access log and the counters see it.
struct Served {
  const Request* request;  // null: refused before it was read whole
  std::string_view remote;
  std::string_view endpoint;  // its route's path, "files" (the fallback's) or "other"
  int status;
  int64_t bytes;  // of the body
  std::chrono::nanoseconds took;  // from its first byte to its answer
};

// Threads of their own for handlers that take long (a password hash's tens
// of milliseconds of CPU), and a queue of their own: other requests never
// wait behind them, and only a few wait at all. Past `waiting`, a request
// for them is answered by `full` at once, on the loop, before its handler
// runs.
struct LaneOptions {
  int threads = 1;
  int waiting = 1;  // requests waiting for one of its threads, at most
  // Its threads' niceness (Linux's, per thread): above 0, the workers get
  // the cores first whenever they want them.
  int nice = 0;
  Handler full;  // cheap: it runs on the loop's thread
};

struct LaneStats {
  int running = 0, waiting = 0;
};

// Set up (Handle, Fallback, OnException, Bind) from one thread before Run;
// Stop, Shutdown and Open from any thread.
class HttpServer {
 public:
  explicit HttpServer(HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Bind: a lane for costly handlers; its number, for Handle.
  int Lane(LaneOptions options);
  // Before Bind: a handler for one method and path (on the workers, or on a
  // lane), and one for every other GET (and HEAD, answered without its
  // body).
  void Handle(const std::string& method, const std::string& path, Handler h, int lane = 0);
  void Fallback(Handler h);
  // What a handler that throws answers instead.
  void OnException(Handler h);
  // Before Bind: told of every answer, on the thread that made it (cheap).
  void OnServed(std::function<void(const Served&)> fn);

  // Listens (SO_REUSEADDR, the system's backlog); the port, 0 when it
  // could not (port 0: any free one).
  int Bind(const std::string& addr, int port);
  // Serves until Stop, or until Shutdown has ended every connection.
  void Run();
  // Ends everything now: what is in flight is cut.
  void Stop();
  // Stops taking connections (the listening socket is closed, after taking
  // those the system had accepted already), answers every request already
  // begun, with Connection: close, and ends idle connections cleanly (our
  // side first: a request that crosses it is read and dropped, never run);
  // Run returns when none is left, or after drainTimeout.
  void Shutdown();
  // Connections open now.
  size_t Open() const;
  // What a lane runs and queues now.
  LaneStats Stats(int lane) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmorine::server
