#include "tools/server/http.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <poll.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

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

std::chrono::steady_clock::time_point Pace::Reserve(size_t n) {
  const auto now = std::chrono::steady_clock::now();
  if (rate_ <= 0) return now;
  std::lock_guard lock(mu_);
  if (next_ < now) next_ = now;
  next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_)));
  return next_;
}

struct HttpServer::Impl {
  explicit Impl(HttpOptions opts) : o(opts), pool(static_cast<size_t>(std::max(o.workers, 1))) {}
  ~Impl() {
    // Handlers still queued or running finish before the loop they answer
    // to goes away.
    pool.join();
  }

  HttpOptions o;
  std::atomic<size_t> open{0};  // before the loop, whose end ends the connections
  std::atomic<int> queued{0};   // requests waiting for a worker
  // The threads that do the sockets' I/O (each connection's on a strand of
  // its own); declared before the pool, so that the pool's workers are gone
  // before it is.
  net::io_context ioc{std::max(o.ioThreads, 1)};
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptRetry{ioc};
  net::thread_pool pool;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback, onException;

  void accept();
  // On a worker.
  void serve(const Request& req, Response& res) {
    try {
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) {
        it->second(req, res);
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

bool isParseError(const beast::error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_method).category(); }

class Connection : public std::enable_shared_from_this<Connection> {
  static constexpr int64_t kLoopSlice = 1 << 20;   // of a file, per turn of the loop
  static constexpr int64_t kPacePiece = 65536;     // of a paced file, per wait

 public:
  Connection(tcp::socket s, HttpServer::Impl& srv)
      : stream_(std::move(s)), srv_(srv), o_(srv.o), buffer_(o_.headLimit + o_.bodyLimit + 4096), pause_(stream_.get_executor()) {
    ++srv_.open;
  }

  void Start() {
    beast::error_code ec;
    remote_ = stream_.socket().remote_endpoint(ec).address().to_string();
    if (!ec) stream_.socket().non_blocking(true, ec);
    if (ec) return;
    awaitRequest();
  }

 private:
  // Idle until the next request's first byte, then its head and its body
  // each within a bounded time, however slowly they trickle.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHead();
    // An idle connection holds no room for a request it may never send
    // (reading a head made it up to 16 KiB): thousands are kept open.
    buffer_.shrink_to_fit();
    stream_.expires_after(o_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(o_.headLimit));
    parser_->body_limit(o_.bodyLimit);
    stream_.expires_after(o_.headTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onHead(ec);
    });
  }

  void onHead(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == beast::error::timeout || !isParseError(ec)) {
      if (ec) return close();
    } else {
      return refuse(400);
    }
    const auto& head = parser_->get();
    if (static_cast<size_t>(std::distance(head.begin(), head.end())) > o_.headerLines) return refuse(431);
    if (parser_->content_length() && *parser_->content_length() > o_.bodyLimit) return refuse(413);
    auto readBody = [self = shared_from_this()] {
      self->stream_.expires_after(self->o_.headTimeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](beast::error_code e, size_t) {
        if (e == http::error::body_limit) return self->refuse(413);
        if (e && isParseError(e)) return self->refuse(400);
        if (e) return self->close();
        self->dispatch();
      });
    };
    if (!parser_->is_done() && beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(o_.sendTimeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this(), readBody](beast::error_code e, size_t) {
                         if (e) return self->close();
                         readBody();
                       });
      return;
    }
    readBody();
  }

  void dispatch() {
    stream_.expires_never();
    auto req = take(parser_->release());
    parser_.reset();
    if (!req) return refuse(400);
    // The worker that runs the handler also writes the answer and reads on:
    // no operation of this connection is pending then (nothing reads while
    // a request runs, no timer is set), and the hand-over through the
    // pool's queue orders it after the loop's last touch. Whatever
    // completes later completes on the loop.
    ++srv_.queued;
    net::post(srv_.pool, [self = shared_from_this(), req] {
      --self->srv_.queued;
      self->work(req);
    });
  }

  // The request msg holds, and what it says of the connection; null (and
  // nothing changed) when its target is not a path.
  std::shared_ptr<Request> take(http::request<http::string_body>&& msg) {
    auto target = boost::urls::parse_origin_form(msg.target());
    if (!target) return nullptr;
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->path = target->path();
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    req->remoteAddr = remote_;
    keepAlive_ = msg.keep_alive() && ++served_ < o_.maxRequests;
    head_ = req->method == "HEAD";
    return req;
  }

  // On a worker: answers, then serves the client's next request too while
  // it comes at once, as a thread of its own would (one wake-up a request,
  // not two), and hands the connection back to the loop when it does not.
  void work(std::shared_ptr<Request> req) {
    while (req) {
      if (buffer_.size() == 0) buffer_.shrink_to_fit();  // nor while its answer goes out slowly
      Response res;
      srv_.serve(*req, res);
      if (!answer(res)) return;  // the loop sends the rest, or it is closed
      if (!keepAlive_) return end();
      req = nextInline();
    }
    awaitRequest();
  }

  // The next request, whole, if it is buffered or arrives within the
  // linger; null leaves what was read in the buffer, for the loop to parse
  // (and refuse) from its start. Only when no other request waits for a
  // worker.
  std::shared_ptr<Request> nextInline() {
    if (o_.linger.count() <= 0 || srv_.queued.load() > 0) return nullptr;
    if (buffer_.size() == 0) {
      pollfd p{stream_.socket().native_handle(), POLLIN, 0};
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.linger).count();
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      if (::ppoll(&p, 1, &wait, nullptr) != 1) return nullptr;
      const size_t room = std::min<size_t>(4096, buffer_.max_size() - buffer_.size());
      beast::error_code ec;
      const size_t n = stream_.socket().read_some(buffer_.prepare(room), ec);
      if (ec) return nullptr;  // the loop's read meets the same end
      buffer_.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(o_.headLimit));
    parser.body_limit(o_.bodyLimit);
    parser.eager(true);
    const auto data = buffer_.data();
    size_t used = 0;
    while (!parser.is_done()) {
      beast::error_code ec;
      const size_t n = parser.put(net::buffer(static_cast<const char*>(data.data()) + used, data.size() - used), ec);
      if (ec || n == 0) return nullptr;  // not all here yet, or refused by the loop
      used += n;
    }
    const auto& head = parser.get();
    if (static_cast<size_t>(std::distance(head.begin(), head.end())) > o_.headerLines) return nullptr;
    auto req = take(parser.release());
    if (req) buffer_.consume(used);
    return req;
  }

  // Headers in name order, as the service has always sent them. True when
  // the whole answer went out here; otherwise the loop sends the rest and
  // goes on from there.
  bool answer(Response& res) {
    const int64_t length = res.file ? res.file->length : static_cast<int64_t>(res.body.size());
    auto& h = res.headers;
    h.emplace_back("Content-Length", std::to_string(length));
    if (keepAlive_) {
      h.emplace_back("Keep-Alive", "timeout=" + std::to_string(std::chrono::ceil<std::chrono::seconds>(o_.idleTimeout).count()) +
                                       ", max=" + std::to_string(o_.maxRequests));
    } else {
      h.emplace_back("Connection", "close");
    }
    std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ = "HTTP/1.1 " + std::to_string(res.status) + " ";
    out_ += http::obsolete_reason(http::int_to_status(static_cast<unsigned>(res.status)));
    out_ += "\r\n";
    for (const auto& [k, v] : h) {
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    out_ += "\r\n";
    if (!head_) out_ += res.body;
    file_ = head_ ? nullptr : res.file;
    if (file_ && file_->length <= 0) file_.reset();
    // An answer that fits the socket's buffer (nearly all of them) goes out
    // in one call here; the loop only finishes what does not fit.
    beast::error_code ec;
    const size_t n = stream_.socket().write_some(net::buffer(out_), ec);
    if (ec && !wouldBlock(ec)) {
      close();
      return false;
    }
    const size_t done = ec ? 0 : n;
    if (done < out_.size()) {
      stream_.expires_after(o_.sendTimeout);
      net::async_write(stream_, net::buffer(out_.data() + done, out_.size() - done),
                       [self = shared_from_this()](beast::error_code e, size_t) {
                         if (e) return self->close();
                         self->sent();
                       });
      return false;
    }
    if (!file_) return true;
    if (!openFile()) {
      close();
      return false;
    }
    return pump(true);
  }

  static bool wouldBlock(const beast::error_code& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

  // On the loop, the answer's head sent.
  void sent() {
    if (!file_) return finish();
    if (!openFile()) return close();
    pump(false);
  }

  bool openFile() {
    fd_ = ::open(file_->path.c_str(), O_RDONLY | O_CLOEXEC);
    sent_ = 0;
    credit_ = 0;
    return fd_ >= 0;
  }

  void endFile() {
    ::close(fd_);
    fd_ = -1;
    file_.reset();
  }

  // Sends the file's rest straight from the page cache (sendfile: no copy,
  // and no buffer held however slowly the client reads), paced when asked,
  // and stops at the answer's length, which the handler took from the
  // file's size, even if the file grew since. A file found shorter than
  // announced ends the connection: the client sees the answer cut. At most
  // a slice at a time, so that one fast download neither holds a worker
  // nor keeps the loop from the other connections. True when the whole
  // file went out in this call.
  bool pump(bool onWorker) {
    const bool paced = file_->pace && file_->pace->Limited();
    int64_t slice = onWorker ? o_.inlineFileBytes : kLoopSlice;
    while (sent_ < file_->length) {
      if (paced && credit_ == 0) {
        credit_ = std::min<int64_t>(file_->length - sent_, kPacePiece);
        pause_.expires_at(file_->pace->Reserve(static_cast<size_t>(credit_)));
        pause_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->pump(false);
        });
        return false;
      }
      if (slice <= 0) {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(false); });
        return false;
      }
      const int64_t want = std::min(paced ? credit_ : slice, file_->length - sent_);
      off_t at = static_cast<off_t>(file_->offset + sent_);
      const ssize_t n = ::sendfile(stream_.socket().native_handle(), fd_, &at, static_cast<size_t>(want));
      if (n > 0) {
        sent_ += n;
        slice -= n;
        if (paced) credit_ -= n;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        awaitWritable();
        return false;
      } else {
        close();
        return false;
      }
    }
    endFile();
    if (!onWorker) finish();
    return true;
  }

  // The socket's room for more, within the send time limit.
  // A timeout that fired as the socket became writable may still run after
  // it; the count tells it that its wait is over.
  void awaitWritable() {
    const uint64_t wait = ++waits_;
    pause_.expires_after(o_.sendTimeout);
    pause_.async_wait([self = shared_from_this(), wait](beast::error_code ec) {
      if (!ec && self->waits_ == wait) self->close();
    });
    stream_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      ++self->waits_;
      self->pause_.cancel();
      if (ec || !self->stream_.socket().is_open()) return self->close();
      self->pump(false);
    });
  }

  // On the loop, an answer sent.
  void finish() {
    if (keepAlive_) return awaitRequest();
    end();
  }

  // Answers a request refused before any handler and ends the connection.
  void refuse(int status) {
    keepAlive_ = false;
    head_ = false;
    parser_.reset();
    auto msg = std::make_shared<http::response<http::empty_body>>();
    msg->version(11);
    msg->result(static_cast<unsigned>(status));
    msg->insert("Connection", "close");
    msg->insert("Content-Length", "0");
    stream_.expires_after(o_.sendTimeout);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->end();
    });
  }

  // Ends the connection once its last answer is written. Closing with bytes
  // of the client unread (a request that crossed the answer, pipelined ones)
  // would reset it, and the client would lose what of the answer is still
  // on its way; so our side ends first, and what the client still sends is
  // read and dropped for a moment.
  void end() {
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

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& srv_;
  const HttpOptions& o_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool keepAlive_ = false, head_ = false;
  int served_ = 0;
  std::string out_;  // an answer's head, and its body when in memory
  std::shared_ptr<Response::File> file_;
  int fd_ = -1;
  int64_t sent_ = 0;
  int64_t credit_ = 0;  // bytes the pace has allowed and not yet sent
  uint64_t waits_ = 0;  // for the socket's room, so far
  net::steady_timer pause_;

 public:
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    --srv_.open;
  }
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, for one: try again in a moment rather than spin.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // Answers go out in several writes (head, then file pieces); without
    // this a reused connection waits for the client's delayed
    // acknowledgement, about 40 ms.
    beast::error_code ignored;
    if (open.load() >= o.maxConnections) {
      s.close(ignored);
      accept();
      return;
    }
    s.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(s), *this)->Start();
    accept();
  });
}

HttpServer::HttpServer(HttpOptions options) : impl_(std::make_shared<Impl>(options)) {
  // sendfile has no MSG_NOSIGNAL: a client gone mid-download would
  // otherwise end the whole process.
  ::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() {
  Stop();
}

void HttpServer::Handle(const std::string& method, const std::string& path, Handler h) {
  impl_->routes[{method, path}] = std::move(h);
}
void HttpServer::Fallback(Handler h) { impl_->fallback = std::move(h); }
void HttpServer::OnException(Handler h) { impl_->onException = std::move(h); }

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
  impl_->accept();
  std::vector<std::jthread> more;
  for (int i = 1; i < impl_->o.ioThreads; ++i) more.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
}

void HttpServer::Stop() { impl_->ioc.stop(); }

size_t HttpServer::Open() const { return impl_->open; }

}  // namespace velmorine::server
