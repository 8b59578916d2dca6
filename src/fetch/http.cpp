#include "fetch/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace velmorine::fetch {

long statusOfLine(std::string_view line) {
  long status = 0;
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool followable(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool identityCoding(std::string_view contentEncoding) {
  while (!contentEncoding.empty() && (contentEncoding.front() == ' ' || contentEncoding.front() == '\t')) {
    contentEncoding.remove_prefix(1);
  }
  while (!contentEncoding.empty() &&
         (contentEncoding.back() == ' ' || contentEncoding.back() == '\t' || contentEncoding.back() == '\r')) {
    contentEncoding.remove_suffix(1);
  }
  return contentEncoding.empty() || ToLower(contentEncoding) == "identity";
}
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxIdle = 8;
constexpr auto kPoll = 50ms;
constexpr auto kConnect = 15s;
constexpr auto kHandshake = 15s;
constexpr auto kAnswer = 30s;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "Get", "Post": how a request is named in error texts.
std::string opName(std::string_view method) {
  std::string op = ToLower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// A header line that stays one line: no control character in the value
// (tab aside), and a name of visible characters without a colon.
bool headerSafe(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}


struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// The state of one request on the wire.
struct Attempt {
  const Exchange* ex = nullptr;
  Limiter* limiter = nullptr;
  bool held = false;  // paused until the shared cap lets the body go on
  bool follow = false;
  Response resp;
  long blockStatus = 0;
  bool headersDone = false;
  bool redirecting = false;
  Err callerErr;

  size_t onHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      resp.headers.clear();
      blockStatus = statusOfLine(line);
      return line.size();
    }
    if (trim(line).empty()) {
      if (blockStatus >= 100 && blockStatus < 200) return line.size();  // informational
      resp.status = blockStatus;
      if (follow && followable(blockStatus) && !resp.header("Location").empty()) {
        redirecting = true;
        return 0;  // the body of a redirect is not wanted
      }
      headersDone = true;
      if (ex->onHeaders) {
        if (Err e = ex->onHeaders(resp)) {
          callerErr = std::move(e);
          return 0;
        }
      }
      return line.size();
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      resp.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return line.size();
  }

  size_t onBody(std::string_view chunk) {
    if (!headersDone) return 0;
    if (limiter != nullptr) {
      // Paused, libcurl keeps the piece and hands it over again once
      // unpaused; the socket is not read meanwhile, so the sender slows down.
      if (limiter->Delay().count() > 0) {
        if (!held) limiter->Hold(1);
        held = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      limiter->Take(static_cast<int64_t>(chunk.size()));
    }
    if (ex->onBody) {
      if (Err e = ex->onBody(chunk)) {
        callerErr = std::move(e);
        return 0;
      }
    }
    return chunk.size();
  }
};

size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Attempt*>(user)->onHeaderLine(std::string_view(data, size * n));
}

size_t writeCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Attempt*>(user)->onBody(std::string_view(data, size * n));
}

}  // namespace

void Departure::look(void* easy, bool answered, Clock::time_point now) {
  if (sent) return;
  curl_off_t looked = 0, connected = 0, pre = 0;
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &looked);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
  if (pre > 0 || answered) sent = now;
  if (!began && (sent || looked > 0 || connected > 0)) began = now;
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return {};
}

struct HTTP::Handle {
  CURLM* multi = nullptr;  // made when the request runs on this thread
  CURL* easy = nullptr;
  Handle() : easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// One request on the wire and how it ended. The loop that drives it looks
// at it between two performs; whoever waits for it reads it once done.
struct HTTP::Job {
  CURL* e = nullptr;
  Attempt* at = nullptr;
  const Exchange* ex = nullptr;
  const Context* ctx = nullptr;
  bool tuned = false;
  bool tls = false;
  std::chrono::nanoseconds connect = kConnect;
  Departure dep;  // its timers run from when it began, not from its wait
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool ended = false;  // libcurl finished it (result holds how)
  Err ctxErr;
  std::string timedOut;
  // Shared: set under Shared's lock once the loop let it go.
  bool done = false;
  std::condition_variable cv;

  // The cap let a held transfer go on: the kept piece is handed over within
  // the next perform.
  void resume() {
    if (at->held && at->limiter->Delay().count() == 0) {
      at->held = false;
      at->limiter->Hold(-1);
      curl_easy_pause(e, CURLPAUSE_CONT);
    }
  }

  // Its tick, its context and its time-outs, between two performs: true
  // when it ends now.
  bool expired() {
    const Clock::time_point now = Clock::now();
    const bool begun = dep.began.has_value();
    dep.look(e, at->headersDone, now);
    if (!begun && dep.began && ex->onStart) ex->onStart();
    if (dep.began && ex->onTick && !at->held) ex->onTick();
    if ((ctxErr = ctx->Error())) return true;
    if (tuned && !at->headersDone && dep.began) {
      const auto elapsed = now - *dep.began;
      curl_off_t connected = 0, handshaken = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (!dep.sent && connected == 0 && elapsed > connect) {
        timedOut = "connect timeout";
      } else if (!dep.sent && tls && handshaken == 0 && elapsed - std::chrono::microseconds(connected) > kHandshake) {
        timedOut = "TLS handshake timeout";
      } else if (dep.sent && now - *dep.sent > kAnswer) {
        timedOut = "timeout awaiting response headers";
      }
      if (!timedOut.empty()) return true;
    }
    return false;
  }

  // How long the loop may sleep before it looks again.
  std::chrono::milliseconds wait() const {
    if (!at->held) return kPoll;
    // Woken when the debt is paid rather than at the next poll, so that the
    // cap is met and not undercut.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at->limiter->Delay());
    return std::clamp(delay, std::chrono::milliseconds(1), std::chrono::milliseconds(kPoll));
  }
};

// One multi handle for the shared requests of one client, driven by a
// thread of its own: over HTTP/2 they are streams of one connection, over
// HTTP/1.1 they take turns on a few kept-alive ones. The callers wait, each
// for its own request, so that what a request does before and after its
// transfer (resuming, retries, hashing, placing a file) stays theirs.
struct HTTP::Shared {
  Shared() : owned_(curl_multi_init()), multi_(owned_.get()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kStreams));
    thread_ = std::jthread([this] { loop(); });
  }
  ~Shared() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Hands job to the loop and returns once the loop let it go.
  void Run(Job& job) {
    curl_easy_setopt(job.e, CURLOPT_PRIVATE, &job);
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    curl_multi_wakeup(multi_);
    job.cv.wait(lock, [&] { return job.done; });
  }

 private:
  // Requests on the wire at once: as many streams as one connection
  // carries once the server showed it multiplexes, else one per
  // connection, so that none waits inside libcurl. Over TLS, before the
  // first answer tells, one alone: streams sent before the server's
  // SETTINGS reach us are sent beyond what it allows, and wait on the wire
  // (refused, or held) with their timers running. A server whose SETTINGS
  // allow fewer streams gets as many as it was seen to serve at once, and
  // one more, which shows it when it takes more.
  size_t limit(const Job& next) const {
    if (multiplexed_ < 0 && next.tls) return 1;
    if (multiplexed_ != 1) return static_cast<size_t>(kConnections);
    if (served_ > 0) return std::min(served_ + 1, static_cast<size_t>(kStreams));
    return static_cast<size_t>(kStreams);
  }

  // Takes job off the wire and lets its caller go on; job is not touched
  // afterwards (its caller may already have left).
  void end(Job* job) {
    curl_multi_remove_handle(multi_, job->e);
    running_.erase(std::find(running_.begin(), running_.end(), job));
    std::lock_guard lock(mu_);
    job->done = true;
    job->cv.notify_one();
  }

  // The host turned out to take fewer requests at once than libcurl holds
  // (one per connection, or a few streams): those beyond keep that libcurl
  // still holds, not begun, go back to wait their turn here.
  void requeue(size_t keep) {
    const Clock::time_point now = Clock::now();
    std::vector<Job*> back;
    for (auto it = running_.rbegin(); it != running_.rend() && running_.size() - back.size() > keep; ++it) {
      (*it)->dep.look((*it)->e, (*it)->at->headersDone, now);
      if (!(*it)->dep.began) back.push_back(*it);
    }
    for (Job* job : back) {
      curl_multi_remove_handle(multi_, job->e);
      running_.erase(std::find(running_.begin(), running_.end(), job));
    }
    std::lock_guard lock(mu_);
    for (Job* job : back) queue_.push_front(job);
  }

  // A multiplexed answer ended: how many were on the wire beside it, when
  // others still waited in libcurl, is what the server serves at once; when
  // none waited, it may serve more than was learnt, and the full count is
  // handed again.
  void learnServed(Job& ended) {
    const Clock::time_point now = Clock::now();
    size_t begun = 1;
    bool waiting = false;
    for (Job* job : running_) {
      if (job == &ended) continue;
      job->dep.look(job->e, job->at->headersDone, now);
      if (job->dep.began) {
        ++begun;
      } else {
        waiting = true;
      }
    }
    served_ = waiting ? std::max(served_, begun) : 0;
  }

  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty() || !running_.empty(); });
        if (stopping_ && queue_.empty() && running_.empty()) return;
        // One cancelled while it waits for its turn ends at once too.
        for (auto it = queue_.begin(); it != queue_.end();) {
          Job* job = *it;
          if ((job->ctxErr = job->ctx->Error())) {
            it = queue_.erase(it);
            job->done = true;
            job->cv.notify_one();
          } else {
            ++it;
          }
        }
        while (!queue_.empty() && running_.size() < limit(*queue_.front())) {
          Job* job = queue_.front();
          queue_.pop_front();
          curl_multi_add_handle(multi_, job->e);
          running_.push_back(job);
        }
      }
      for (Job* job : running_) job->resume();
      int still = 0;
      const CURLMcode mc = curl_multi_perform(multi_, &still);
      if (mc != CURLM_OK) {
        while (!running_.empty()) {
          running_.front()->mc = mc;
          end(running_.front());
        }
        continue;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        CURL* e = m->easy_handle;
        const CURLcode result = m->data.result;
        Job* job = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, reinterpret_cast<char**>(&job));
        if (job == nullptr || std::find(running_.begin(), running_.end(), job) == running_.end()) continue;
        long version = 0;
        curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
        const bool learnt = version != 0 && multiplexed_ != (version >= CURL_HTTP_VERSION_2_0 ? 1 : 0);
        if (version != 0) multiplexed_ = version >= CURL_HTTP_VERSION_2_0 ? 1 : 0;
        job->result = result;
        job->ended = true;
        if (multiplexed_ == 1) learnServed(*job);
        end(job);
        if (learnt && multiplexed_ == 0) requeue(static_cast<size_t>(kConnections));
        if (multiplexed_ == 1 && served_ > 0) requeue(served_ + 1);
      }
      std::vector<Job*> over;
      auto wait = std::chrono::milliseconds(kPoll);
      for (Job* job : running_) {
        if (job->expired()) {
          over.push_back(job);
        } else {
          wait = std::min(wait, job->wait());
        }
      }
      for (Job* job : over) end(job);
      if (running_.empty()) continue;
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait / 1ms), nullptr);
    }
  }

  struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  std::unique_ptr<CURLM, MultiFree> owned_;
  CURLM* const multi_;
  std::mutex mu_;
  std::condition_variable cv_;  // work for the loop, or its end
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<Job*> running_;  // the loop's own
  int multiplexed_ = -1;       // learnt from the last answer: 1 HTTP/2, 0 HTTP/1.x
  size_t served_ = 0;          // multiplexed answers seen on the wire at once, 0 before
  std::jthread thread_;
};

HTTP::HTTP(HTTPSettings settings) : settings_(std::move(settings)) { globalInit(); }
HTTP::~HTTP() = default;

std::unique_ptr<HTTP::Handle> HTTP::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HTTP::release(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
}

void HTTP::run(Job& job, Handle& h, bool shared) {
  if (shared) {
    Shared* s = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!shared_) shared_ = std::make_unique<Shared>();
      s = shared_.get();
    }
    s->Run(job);
    return;
  }
  // On a multi handle of its own, which keeps its connections for the next
  // request that takes the handle.
  if (h.multi == nullptr) {
    h.multi = curl_multi_init();
    if (settings_.tuned) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 8L);
  }
  curl_multi_add_handle(h.multi, job.e);
  int running = 1;
  for (;;) {
    job.resume();
    job.mc = curl_multi_perform(h.multi, &running);
    if (job.mc != CURLM_OK || running == 0) break;
    if (job.expired()) break;
    curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(job.wait() / 1ms), nullptr);
  }
  if (job.mc == CURLM_OK && running == 0) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == job.e) {
        job.result = m->data.result;
        job.ended = true;
      }
    }
  }
  curl_multi_remove_handle(h.multi, job.e);
}

Result<Response> HTTP::Do(const Context& ctx, const Request& req, const Exchange& ex) {
  const std::string op = opName(req.method);
  auto parsed = boost::urls::parse_uri(req.url);
  if (!parsed) {
    return Fail(std::make_shared<NetError>(fmt::format("parse {}: {}", Quote(req.url), parsed.error().message()), 0,
                                           false, nullptr));
  }
  // A value that came from outside (a token in an answer) must not bring
  // lines of its own into the request.
  for (const auto& hd : req.headers) {
    if (!headerSafe(hd.name, hd.value)) {
      return Fail(std::make_shared<NetError>(
          fmt::format("{} {}: header {} holds a control character", op, Quote(req.url), Quote(hd.name)), 0, false,
          nullptr));
    }
  }
  boost::urls::url current(*parsed);
  std::vector<boost::urls::url> via;
  std::string method = req.method;
  const std::string* body = &req.body;
  static const std::string noBody;

  for (;;) {
    const std::string url(current.buffer());
    auto fail = [&](std::string reason, int code, bool timeout, Err cause) {
      return Fail(std::make_shared<NetError>(fmt::format("{} {}: {}", op, Quote(url), reason), code, timeout,
                                             std::move(cause)));
    };

    auto h = acquire();
    CURL* e = h->easy;
    curl_easy_reset(e);
    char errbuf[CURL_ERROR_SIZE] = {};
    Attempt at;
    at.ex = &ex;
    at.limiter = settings_.limiter.get();
    at.follow = static_cast<bool>(settings_.redirect);
    at.resp.url = url;

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &at);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &at);
    if (!settings_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caFile.c_str());
    if (settings_.overall.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.overall.count()));
    if (settings_.tuned) {
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      // libcurl's own limit covers connect and handshake together; each is
      // also held to its own 15 s below.
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((kConnect + kHandshake) / 1ms));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
      // Shared requests are small files, many at once: libcurl's own
      // buffer does for them.
      if (!req.shared) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
    }
    // Over TLS, waits for the first connection to tell whether it carries
    // many streams before opening others.
    if (req.shared && current.scheme() == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    CurlSlist headers;
    for (const auto& hd : req.headers) headers.add(hd.name + ": " + hd.value);
    headers.add("Expect:");
    // libcurl would call a POST body a form unless told otherwise.
    if (std::none_of(req.headers.begin(), req.headers.end(),
                     [](const Header& hd) { return equalFold(hd.name, "Content-Type"); })) {
      headers.add("Content-Type:");
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body->empty() || method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
      }
    }

    Job job;
    job.e = e;
    job.at = &at;
    job.ex = &ex;
    job.ctx = &ctx;
    job.tuned = settings_.tuned;
    job.tls = current.scheme() == "https";
    if (req.connect.count() > 0) job.connect = req.connect;
    run(job, *h, req.shared);
    if (at.held) at.limiter->Hold(-1);
    const CURLcode result = job.ended ? job.result : CURLE_OK;
    const CURLMcode mc = job.mc;
    const Err ctxErr = job.ctxErr;
    const std::string timedOut = job.timedOut;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    release(std::move(h));

    if (at.callerErr) return Fail(at.callerErr);
    if (ctxErr) return fail(Text(ctxErr), 0, ctxErr == ErrDeadlineExceeded, ctxErr);
    if (!timedOut.empty()) return fail(timedOut, CURLE_OPERATION_TIMEDOUT, true, nullptr);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc), 0, false, nullptr);
    if (at.redirecting) {
      via.push_back(current);
      const std::string location = at.resp.header("Location");
      auto ref = boost::urls::parse_uri_reference(location);
      if (!ref) return fail(fmt::format("failed to parse Location header {}", Quote(location)), 0, false, nullptr);
      boost::urls::url next;
      if (auto r = boost::urls::resolve(current, *ref, next); !r) {
        return fail(fmt::format("failed to resolve Location header {}", Quote(location)), 0, false, nullptr);
      }
      next.remove_fragment();
      if (Err refused = settings_.redirect(next, via)) {
        return Fail(std::make_shared<NetError>(fmt::format("{} {}: {}", op, Quote(next.buffer()), Text(refused)), 0,
                                               false, refused));
      }
      // A redirect turns the request into a plain GET.
      if (at.resp.status != 307 && at.resp.status != 308) {
        method = "GET";
        body = &noBody;
      }
      current = std::move(next);
      continue;
    }
    if (result != CURLE_OK) {
      std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return fail(std::move(reason), result, result == CURLE_OPERATION_TIMEDOUT, nullptr);
    }
    return std::move(at.resp);
  }
}

}  // namespace velmorine::fetch
