#include "tools/server/http.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/fs.h"
#include "tools/server/address.h"
#include "tools/server/wire.h"

namespace velmorine::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return {};
}

std::string Request::HeaderList(std::string_view name) const {
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!beast::iequals(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::chrono::steady_clock::time_point Pace::Reserve(size_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (rate_ <= 0) return now;
  std::lock_guard lock(mu_);
  if (next_ < now) next_ = now;
  next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_)));
  return next_;
}

// A lane's threads and queue. Thread-safe: the loop's threads post, its own
// threads take.
class LanePool {
 public:
  explicit LanePool(LaneOptions o) : o_(std::move(o)) {
    for (int i = 0; i < std::max(o_.threads, 1); ++i) threads_.emplace_back([this] { run(); });
  }
  // Finishes what is queued, then joins.
  ~LanePool() { Join(); }
  void Join() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    threads_.clear();
  }

  // Queues job unless the lane holds as many as it may run and wait (false);
  // `admitted` runs first, under the lane's lock, before any thread can
  // take the job.
  template <class Admitted>
  bool Post(std::function<void()> job, Admitted&& admitted) {
    std::lock_guard lock(mu_);
    if (running_ + static_cast<int>(jobs_.size()) >= std::max(o_.threads, 1) + std::max(o_.waiting, 0)) return false;
    admitted();
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  LaneStats Stats() {
    std::lock_guard lock(mu_);
    return {running_, static_cast<int>(jobs_.size())};
  }
  const LaneOptions& options() const { return o_; }

 private:
  void run() {
    if (o_.nice > 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), o_.nice);
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // what it holds (its connection) goes before the count
      lock.lock();
      --running_;
    }
  }

  const LaneOptions o_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: they go before what they use
};

namespace {
class Connection;
}  // namespace

// Shared by the loop's threads and the workers: the options, routes and
// handlers are only read once Run starts, the counts are atomic, and the
// acceptor and its retry timer are touched by the one accept in flight.
struct HttpServer::Impl {
  explicit Impl(HttpOptions opts) : o(opts), pool(static_cast<size_t>(std::max(o.workers, 1))) {}
  ~Impl() {
    finished = true;  // connections that go from here on owe no one a word
    // Handlers still queued or running finish before the loop they answer
    // to goes away.
    pool.join();
    for (auto& l : lanes) l->Join();
  }

  HttpOptions o;
  std::atomic<size_t> open{0};  // before the loop, whose end ends the connections
  std::atomic<int> queued{0};   // requests waiting for a worker
  // Before the loop too, whose end ends the connections that read them.
  std::atomic<bool> draining{false}, finished{false};
  // Every connection started, to be told of a shutdown.
  std::mutex liveMu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  // The threads that do the sockets' I/O (each connection's on a strand of
  // its own); declared before the pool, so that the pool's workers are gone
  // before it is.
  net::io_context ioc{std::max(o.ioThreads, 1)};
  // The acceptor, its retry timer and the drain's limit are touched on this
  // strand only.
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptRetry{ioc};
  net::steady_timer drainLimit{ioc};
  // Keeps Run going while a worker holds a connection and nothing is
  // pending on the loop; released once a shutdown has no connection left.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> running;
  Fd reserve{::open("/dev/null", O_RDONLY | O_CLOEXEC)};  // given up for a moment by shed
  net::thread_pool pool;
  std::vector<std::unique_ptr<LanePool>> lanes;  // lane n is lanes[n - 1]; 0 is the pool
  struct Route {
    Handler handler;
    int lane = 0;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  Handler fallback, onException;
  std::function<void(const Served&)> onServed;

  void served(const Request* req, std::string_view remote, int status, int64_t bytes,
              std::chrono::steady_clock::time_point began) {
    if (!onServed) return;
    std::string_view endpoint = "other";
    if (req) {
      auto it = routes.find({req->method, req->path});
      if (it != routes.end()) {
        endpoint = it->first.second;
      } else if ((req->method == "GET" || req->method == "HEAD") && fallback && status != 404) {
        endpoint = "files";
      }
    }
    onServed({req, remote, endpoint, status, bytes, std::chrono::steady_clock::now() - began});
  }

  int laneOf(const Request& req) const {
    auto it = routes.find({req.method, req.path});
    return it == routes.end() ? 0 : it->second.lane;
  }

  void accept();
  // On acceptStrand.
  void take(tcp::socket s, net::strand<net::io_context::executor_type> strand);
  // Out of descriptors: the clients waiting to be accepted would wait
  // there, unanswered, until one came free. The descriptor kept in reserve
  // makes room to accept each of them in turn and close it at once.
  void shed();
  void shutdown();
  // A shutdown has no connection left: Run may return.
  void finish() {
    if (finished.exchange(true)) return;
    net::post(acceptStrand, [this] {
      drainLimit.cancel();
      running.reset();
    });
  }
  // On a worker.
  void serve(const Request& req, Response& res) {
    try {
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        it->second.handler(req, res);
      } else if ((req.method == "GET" || req.method == "HEAD") && fallback) {
        fallback(req, res);
      } else {
        res.status = 404;
      }
    } catch (const std::exception&) {
      res = Response{};
      if (onException) {
        onException(req, res);
      } else {
        res.status = 500;
      }
    }
  }
};

namespace {

// Where a connection is, and who may touch it there: its strand in every
// state but Queued and Working, in which one worker does. It passes from
// one to the other only by a post, which orders all that came before it
// before all that comes after, and only where none of its asynchronous
// operations is pending (a read has just completed, or the worker started
// none); every transition checks the state it leaves and that its caller
// owns it there.
enum class State : uint8_t {
  Idle,         // until a request's first byte
  ReadingHead,
  ReadingBody,  // after "100 Continue" when the client waits for it
  Queued,       // handed to the pool, not yet on a worker
  Working,      // on a worker: the handler, what of its answer the socket
                // takes at once, and a request that follows at once
  Answering,    // the rest of an answer's head and body, or a refusal
  SendingFile,
  Draining,     // our side ended; what the client still sends is dropped
  Closed,
};

bool workerOwns(State s) { return s == State::Queued || s == State::Working; }

bool allowed(State from, State to) {
  using S = State;
  if (to == S::Closed) return from != S::Closed && from != S::Queued;
  switch (from) {
    case S::Idle: return to == S::ReadingHead || to == S::Draining;
    case S::ReadingHead: return to == S::ReadingBody || to == S::Answering;
    case S::ReadingBody: return to == S::Queued || to == S::Answering;
    case S::Queued: return to == S::Working;
    case S::Working: return to == S::Answering || to == S::SendingFile || to == S::Idle || to == S::Draining;
    case S::Answering: return to == S::SendingFile || to == S::Idle || to == S::Draining;
    case S::SendingFile: return to == S::Idle || to == S::Draining;
    case S::Draining:
    case S::Closed: return false;
  }
  return false;
}

// A connection touched out of turn is a fault of this file: carrying on
// would be a data race on the connection, so the process ends with what
// was seen.
[[noreturn]] void outOfTurn(const char* what, State at, State want) {
  std::fprintf(stderr, "velmorine-server: connection %s in state %d (wanted %d)\n", what, static_cast<int>(at),
               static_cast<int>(want));
  std::abort();
}

// One client's connection, from its accept to its close: a state machine
// (State) that one thread at a time drives, its strand or one worker, never
// two at once.
class Connection : public std::enable_shared_from_this<Connection> {
  static constexpr int64_t kLoopSlice = 1 << 20;   // of a file, per turn of the loop
  static constexpr int64_t kPacePiece = 65536;     // of a paced file, per wait

 public:
  using Strand = net::strand<net::io_context::executor_type>;

  Connection(tcp::socket s, Strand strand, HttpServer::Impl& srv)
      : strand_(strand),
        stream_(std::move(s)),
        srv_(srv),
        o_(srv.o),
        buffer_(o_.headLimit + o_.bodyLimit + 4096),
        pause_(strand) {
    ++srv_.open;
  }
  ~Connection() {
    {
      std::lock_guard lock(srv_.liveMu);
      srv_.live.erase(this);
    }
    if (--srv_.open == 0 && srv_.draining) srv_.finish();
  }

  // On the strand, as accepted.
  void Start() {
    {
      std::lock_guard lock(srv_.liveMu);
      srv_.live.emplace(this, weak_from_this());
    }
    beast::error_code ec;
    remote_ = AddressText(stream_.socket().remote_endpoint(ec).address());
    if (!ec) stream_.socket().non_blocking(true, ec);
    if (ec) return close();
    idle();
  }

  // From any thread, once the server drains: an idle connection ends now
  // (its wait for a request is cut short), any other after its answer.
  void Quit() {
    net::post(strand_, [self = shared_from_this()] {
      if (self->state_.load(std::memory_order_relaxed) != State::Idle) return;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

 private:
  // --- Turns.

  bool onStrand() const { return strand_.running_in_this_thread(); }

  // Checks that the connection is in state `want` and that the caller owns
  // it there.
  void expect(State want) const {
    const State at = state_.load(std::memory_order_relaxed);
    if (at != want || workerOwns(at) == onStrand()) outOfTurn("entered", at, want);
  }

  void move(State to) {
    const State at = state_.load(std::memory_order_relaxed);
    if (!allowed(at, to) || workerOwns(at) == onStrand()) outOfTurn("moved", at, to);
    state_.store(to, std::memory_order_relaxed);
  }

  // --- On the strand: reading a request.

  // Idle until the next request's first byte, then its head and its body
  // each within a bounded time, however slowly they trickle. Once the
  // server drains, an idle connection ends cleanly instead: our side first.
  void idle() {
    expect(State::Idle);
    if (buffer_.size() > 0) return readHead();
    if (srv_.draining) {
      move(State::Draining);
      return end();
    }
    // An idle connection holds no room for a request it may never send
    // (reading a head made it up to 16 KiB): thousands are kept open.
    buffer_.shrink_to_fit();
    stream_.expires_after(o_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec && ec == net::error::operation_aborted && self->srv_.draining) return self->idle();  // Quit
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    move(State::ReadingHead);
    began_ = std::chrono::steady_clock::now();
    parser_.emplace();
    wire::Limit(*parser_, o_);
    stream_.expires_after(o_.headTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    expect(State::ReadingHead);
    if (ec) return failed(ec);
    if (const int status = wire::CheckHead(*parser_, o_)) return refuse(status);
    move(State::ReadingBody);
    if (!parser_->is_done() && beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(o_.sendTimeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code e, size_t) {
                         if (e) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    expect(State::ReadingBody);
    stream_.expires_after(o_.headTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->failed(ec);
      self->handOff();
    });
  }

  // A read that failed: refused when what came is no request we take,
  // otherwise the connection just ends.
  void failed(const beast::error_code& ec) {
    if (const int status = wire::Refusal(ec)) return refuse(status);
    close();
  }

  // The request, read whole, goes to a worker, which owns the connection
  // until it posts it back: nothing of it is pending now (its read has
  // completed, and no time limit is set).
  void handOff() {
    expect(State::ReadingBody);
    stream_.expires_never();
    const bool keepAlive = parser_->keep_alive();
    auto req = wire::TakeRequest(*parser_, remote_);
    parser_.reset();
    if (!req) return refuse(400);
    admit(*req, keepAlive);
    lane_ = srv_.laneOf(*req);
    if (lane_ == 0) {
      move(State::Queued);
      ++srv_.queued;
      net::post(srv_.pool, [self = shared_from_this(), req = std::move(req)]() mutable {
        --self->srv_.queued;
        self->work(std::move(req));
      });
      return;
    }
    auto& lane = *srv_.lanes[static_cast<size_t>(lane_ - 1)];
    if (lane.Post([self = shared_from_this(), req]() mutable { self->work(std::move(req)); },
                  [this] { move(State::Queued); })) {
      return;
    }
    // The lane is full: its answer for that, here and now.
    Response res;
    if (lane.options().full) {
      lane.options().full(*req, res);
    } else {
      res.status = 503;
    }
    srv_.served(req.get(), remote_, res.status, head_ ? 0 : static_cast<int64_t>(res.body.size()), began_);
    out_ = wire::Serialise(res, keepAlive_, head_, o_);
    written_ = 0;
    file_.reset();
    move(State::Answering);
    writeRest();
  }

  // What a request taken says of the connection.
  void admit(const Request& req, bool keepAlive) {
    keepAlive_ = keepAlive && ++served_ < o_.maxRequests && !srv_.draining;
    head_ = req.method == "HEAD";
  }

  // --- On a worker.

  // Answers, then serves the client's next request too while it comes at
  // once, as a thread of its own would (one wake-up a request, not two).
  // What cannot be done at once (the rest of an answer the socket does not
  // take, a paced file, the wait for a request) goes back to the strand.
  void work(std::shared_ptr<Request> req) {
    move(State::Working);
    for (;;) {
      if (buffer_.size() == 0) buffer_.shrink_to_fit();  // nor while its answer goes out slowly
      Response res;
      srv_.serve(*req, res);
      srv_.served(req.get(), remote_, res.status, head_ ? 0 : res.file ? res.file->length : static_cast<int64_t>(res.body.size()),
                  began_);
      if (srv_.draining) keepAlive_ = false;  // this answer is the last
      out_ = wire::Serialise(res, keepAlive_, head_, o_);
      file_ = head_ ? nullptr : res.file;
      if (file_ && file_->length <= 0) file_.reset();
      // An answer that fits the socket's buffer (nearly all of them) goes
      // out in one call here.
      beast::error_code ec;
      const size_t n = stream_.socket().write_some(net::buffer(out_), ec);
      if (ec && !wouldBlock(ec)) return close();
      written_ = ec ? 0 : n;
      if (written_ < out_.size()) return handBack(State::Answering, &Connection::writeRest);
      if (file_) {
        if (!openFile()) return close();
        if (paced()) return handBack(State::SendingFile, &Connection::pump);
        switch (sendFile(o_.inlineFileBytes)) {
          case Sent::All: endFile(); break;
          case Sent::Failed: return close();
          case Sent::Budget:
          case Sent::Blocked: return handBack(State::SendingFile, &Connection::pump);
        }
      }
      if (!keepAlive_) return handBack(State::Draining, &Connection::end);
      req = nextInline();
      if (!req) return handBack(State::Idle, &Connection::idle);
    }
  }

  // The worker's last act on the connection: back to the strand, in state
  // `to`, where `then` goes on.
  void handBack(State to, void (Connection::*then)()) {
    auto self = shared_from_this();
    move(to);
    net::post(strand_, [self = std::move(self), then] { ((*self).*then)(); });
  }

  // The next request, whole, if it is buffered or arrives within the
  // linger; null leaves what was read in the buffer, for the strand to
  // parse (and refuse) from its start. Only when no other request waits for
  // a worker.
  std::shared_ptr<Request> nextInline() {
    if (o_.linger.count() <= 0 || waiting() > 0) return nullptr;
    if (buffer_.size() == 0) {
      pollfd p{stream_.socket().native_handle(), POLLIN, 0};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.linger).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::ppoll(&p, 1, &wait, nullptr) != 1) return nullptr;
      const size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
      beast::error_code ec;
      const size_t n = stream_.socket().read_some(buffer_.prepare(room), ec);
      if (ec) return nullptr;  // the strand's read meets the same end
      buffer_.commit(n);
    }
    wire::Parser parser;
    wire::Limit(parser, o_);
    parser.eager(true);
    const auto data = buffer_.data();
    size_t used = 0;
    while (!parser.is_done()) {
      beast::error_code ec;
      const size_t n = parser.put(net::buffer(static_cast<const char*>(data.data()) + used, data.size() - used), ec);
      if (ec || n == 0) return nullptr;  // not all here yet, or refused by the strand
      used += n;
    }
    if (wire::CheckHead(parser, o_)) return nullptr;
    const bool keepAlive = parser.keep_alive();
    auto req = wire::TakeRequest(parser, remote_);
    // One of another lane goes there, from the strand.
    if (!req || srv_.laneOf(*req) != lane_) return nullptr;
    buffer_.consume(used);
    began_ = std::chrono::steady_clock::now();
    admit(*req, keepAlive);
    return req;
  }

  // Requests waiting for a thread of this connection's lane.
  int waiting() const {
    if (lane_ == 0) return srv_.queued.load();
    return srv_.lanes[static_cast<size_t>(lane_ - 1)]->Stats().waiting;
  }

  static bool wouldBlock(const beast::error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

  // --- On the strand: answering.

  // The rest of an answer in memory, within the send time limit.
  void writeRest() {
    expect(State::Answering);
    stream_.expires_after(o_.sendTimeout);
    net::async_write(stream_, net::buffer(out_.data() + written_, out_.size() - written_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->close();
                       self->sent();
                     });
  }

  // The answer's head (and body in memory) sent.
  void sent() {
    expect(State::Answering);
    if (!file_) return finish();
    if (!openFile()) return close();
    move(State::SendingFile);
    pump();
  }

  // An answer sent whole.
  void finish() {
    if (!keepAlive_) {
      move(State::Draining);
      return end();
    }
    move(State::Idle);
    idle();
  }

  // Answers a request refused before any handler and ends the connection.
  void refuse(int status) {
    keepAlive_ = false;
    head_ = false;
    parser_.reset();
    file_.reset();
    Response res;
    res.status = status;
    srv_.served(nullptr, remote_, status, 0, began_);
    out_ = wire::Serialise(res, false, false, o_);
    written_ = 0;
    move(State::Answering);
    writeRest();
  }

  // --- A file's bytes: the first ones on the worker, the rest on the strand.

  bool openFile() {
    fd_ = Fd(::open(file_->path.c_str(), O_RDONLY | O_CLOEXEC));
    sent_ = 0;
    credit_ = 0;
    return static_cast<bool>(fd_);
  }

  void endFile() {
    fd_.reset();
    file_.reset();
  }

  bool paced() const { return file_->pace && file_->pace->Limited(); }

  enum class Sent { All, Budget, Blocked, Failed };

  // Sends up to `budget` more bytes of the file straight from the page
  // cache (sendfile: no copy, and no buffer held however slowly the client
  // reads), and never past the answer's length, which the handler took
  // from the file's size, even if the file grew since. A file found shorter
  // than announced fails: the client sees the answer cut.
  Sent sendFile(int64_t budget) {
    int64_t left = std::min(budget, file_->length - sent_);
    while (left > 0) {
      off_t at = static_cast<off_t>(file_->offset + sent_);
      const ssize_t n = ::sendfile(stream_.socket().native_handle(), fd_.get(), &at, static_cast<size_t>(left));
      if (n > 0) {
        sent_ += n;
        left -= n;
        if (credit_ > 0) credit_ -= n;  // paced: the budget was the credit
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Sent::Blocked;
      } else {
        return Sent::Failed;
      }
    }
    return sent_ == file_->length ? Sent::All : Sent::Budget;
  }

  // The file's rest, paced when asked, at most a slice per turn of the
  // loop, so that one fast download keeps the loop from no other
  // connection.
  void pump() {
    expect(State::SendingFile);
    const bool isPaced = paced();
    for (;;) {
      if (isPaced && credit_ == 0) {
        credit_ = std::min<int64_t>(file_->length - sent_, kPacePiece);
        pause_.expires_at(file_->pace->Reserve(static_cast<size_t>(credit_)));
        pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->pump();
        });
        return;
      }
      switch (sendFile(isPaced ? credit_ : kLoopSlice)) {
        case Sent::All:
          endFile();
          return finish();
        case Sent::Blocked: return awaitWritable();
        case Sent::Failed: return close();
        case Sent::Budget:
          if (isPaced) continue;
          net::post(strand_, [self = shared_from_this()] { self->pump(); });
          return;
      }
    }
  }

  // The socket's room for more, within the send time limit. A timeout that
  // fired as the socket became writable may still run after it, even once
  // a worker holds the connection again: it reads only the count, which
  // tells it that its wait is over, and which only the strand writes.
  void awaitWritable() {
    const uint64_t wait = ++waits_;
    pause_.expires_after(o_.sendTimeout);
    pause_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (!ec && self->waits_ == wait) self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      ++self->waits_;
      self->pause_.cancel();
      // Closed already when the timeout ran first, the socket's room found.
      if (ec || self->state_.load(std::memory_order_relaxed) == State::Closed) return self->close();
      self->pump();
    });
  }

  // --- The end.

  // Ends the connection once its last answer is written. Closing with bytes
  // of the client unread (a request that crossed the answer, pipelined ones)
  // would reset it, and the client would lose what of the answer is still
  // on its way; so our side ends first, and what the client still sends is
  // read and dropped for a moment.
  void end() {
    expect(State::Draining);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(std::min<size_t>(4096, buffer_.max_size())),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->buffer_.clear();
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  // By whichever owns the connection; what is still pending on the strand
  // then completes with an error, or finds the connection closed.
  void close() {
    if (state_.load(std::memory_order_relaxed) == State::Closed) return;
    move(State::Closed);
    fd_.reset();
    pause_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  const Strand strand_;
  beast::tcp_stream stream_;
  HttpServer::Impl& srv_;
  const HttpOptions& o_;
  // Atomic only so that a check that finds the connection out of turn is
  // no data race itself.
  std::atomic<State> state_{State::Idle};
  beast::flat_buffer buffer_;
  std::optional<wire::Parser> parser_;
  std::string remote_;
  bool keepAlive_ = false, head_ = false;
  int served_ = 0;
  int lane_ = 0;  // of the request being served
  std::chrono::steady_clock::time_point began_;  // its first byte
  std::string out_;  // an answer's head, and its body when in memory
  size_t written_ = 0;  // of out_
  std::shared_ptr<Response::File> file_;
  Fd fd_;  // file_'s, while it is sent
  int64_t sent_ = 0;
  int64_t credit_ = 0;  // bytes the pace has allowed and not yet sent
  uint64_t waits_ = 0;  // for the socket's room, so far
  net::steady_timer pause_;
};

}  // namespace

void HttpServer::Impl::accept() {
  // The socket belongs to the new connection's strand from the start.
  auto strand = net::make_strand(ioc);
  acceptor.async_accept(strand, net::bind_executor(acceptStrand, [this, strand](beast::error_code ec, tcp::socket s) {
    if (!acceptor.is_open()) return;
    if ((ec == net::error::no_descriptors || ec.value() == ENFILE) && reserve) {
      shed();
      accept();
      return;
    }
    if (ec) {
      // Out of descriptors with none in reserve, for one: try again in a
      // moment rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e && acceptor.is_open()) accept();
      });
      return;
    }
    take(std::move(s), strand);
    accept();
  }));
}

void HttpServer::Impl::shed() {
  for (;;) {
    reserve.reset();
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (fd < 0 || !reserve) return;
  }
}

void HttpServer::Impl::take(tcp::socket s, net::strand<net::io_context::executor_type> strand) {
  beast::error_code ignored;
  if (open.load() >= o.maxConnections) {
    s.close(ignored);
    return;
  }
  // Answers go out in several writes (head, then file pieces); without
  // this a reused connection waits for the client's delayed
  // acknowledgement, about 40 ms.
  s.set_option(tcp::no_delay(true), ignored);
  auto c = std::make_shared<Connection>(std::move(s), strand, *this);
  net::post(strand, [c] { c->Start(); });
}

void HttpServer::Impl::shutdown() {
  if (draining.exchange(true)) return;
  // Connections the system has accepted already were made to this process:
  // they are served, not reset by the close.
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    auto strand = net::make_strand(ioc);
    tcp::socket s(strand);
    acceptor.accept(s, ec);
    if (!ec) take(std::move(s), strand);
  }
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(liveMu);
    for (auto& [c, weak] : live) {
      if (auto strong = weak.lock()) all.push_back(std::move(strong));
    }
  }
  for (auto& c : all) c->Quit();
  all.clear();
  drainLimit.expires_after(o.drainTimeout);
  drainLimit.async_wait([this](beast::error_code e) {
    if (!e) ioc.stop();
  });
  if (open.load() == 0) finish();
}

HttpServer::HttpServer(HttpOptions options) : impl_(std::make_shared<Impl>(options)) {}

HttpServer::~HttpServer() {
  Stop();
}

int HttpServer::Lane(LaneOptions options) {
  impl_->lanes.push_back(std::make_unique<LanePool>(std::move(options)));
  return static_cast<int>(impl_->lanes.size());
}

void HttpServer::Handle(const std::string& method, const std::string& path, Handler h, int lane) {
  impl_->routes[{method, path}] = {std::move(h), lane};
}
void HttpServer::Fallback(Handler h) { impl_->fallback = std::move(h); }
void HttpServer::OnException(Handler h) { impl_->onException = std::move(h); }
void HttpServer::OnServed(std::function<void(const Served&)> fn) { impl_->onServed = std::move(fn); }

int HttpServer::Bind(const std::string& addr, int port) {
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto found = resolver.resolve(addr, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return 0;
  const tcp::endpoint at = *found.begin();
  auto& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  // SO_REUSEADDR alone: SO_REUSEPORT would let a second server on the same
  // port share its connections without a word.
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  // The system's backlog: connections opened together (a proxy's, a busy
  // moment's) would overflow a small one and wait a second for the client
  // to send its SYN again.
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return 0;
  }
  return a.local_endpoint().port();
}

void HttpServer::Run() {
  if (!impl_->acceptor.is_open()) return;
  impl_->running.emplace(impl_->ioc.get_executor());
  net::post(impl_->acceptStrand, [impl = impl_.get()] { impl->accept(); });
  std::vector<std::jthread> more;
  for (int i = 1; i < impl_->o.ioThreads; ++i) more.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
}

void HttpServer::Stop() { impl_->ioc.stop(); }

void HttpServer::Shutdown() {
  net::post(impl_->acceptStrand, [impl = impl_.get()] { impl->shutdown(); });
}

size_t HttpServer::Open() const { return impl_->open; }

LaneStats HttpServer::Stats(int lane) const {
  if (lane < 1 || lane > static_cast<int>(impl_->lanes.size())) return {};
  return impl_->lanes[static_cast<size_t>(lane - 1)]->Stats();
}

}  // namespace velmorine::server
