/*
 * Runs a batch of GET requests together on one libcurl multi handle and reports each outcome
 * through a callback as it ends. Bytes queues the wants' indexes and starts up to Active of them
 * as Transfer records, which Impl::configure prepares. It then loops: it resumes paused transfers,
 * calls perform, reads finished transfers, checks each transfer's stall and deadline timers, and
 * polls. libcurl's header and write callbacks reach a Transfer through the pointer set as their
 * user data. Redirects are followed here rather than by libcurl: the same Transfer is reconfigured
 * for the resolved Location and added again, and finished easy handles go to Impl::spare for the
 * next transfers.
 */
#include "fetch/many.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "fetch/http.h"

namespace velmorine::fetch {
namespace {

using namespace std::chrono_literals;

// Longest wait per turn of the loop in Bytes, which bounds how late the context, stall and
// deadline checks can run.
constexpr auto kPoll = 50ms;
// Connecting and the handshake together, as the client allows them.
constexpr auto kConnect = 30s;

// Deleters that let unique_ptr own libcurl's multi handles, easy handles and header lists.
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// Case-insensitive prefix test that lowers only line, so prefix must already be lowercase:
// "Location: /x" matches "location:".
bool startsFold(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

// Strips blanks at the front, and blanks plus CR and LF at the back, because header lines arrive
// with their CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// One want on the wire.
struct Transfer {
  // Position of the want in the caller's vector, which is handed back to done.
  size_t index = 0;
  const Many::Want* want = nullptr;
  // URL of the present hop; a redirect replaces it.
  boost::urls::url current;
  std::vector<boost::urls::url> via;  // the requests of its redirects so far
  Easy easy;
  std::unique_ptr<curl_slist, ListFree> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  Limiter* limiter = nullptr;
  bool follow = false;

  // Status of the latest response block. It is reset at each status line, so an interim 1xx block
  // does not decide the outcome.
  long blockStatus = 0;
  bool headersDone = false;
  bool redirecting = false;
  std::string location;
  std::string coding;  // the answer's Content-Encoding
  std::string body;
  int64_t dropped = 0;  // of a body not wanted
  Err err;            // ours: a refused status, a body too large
  bool held = false;  // paused until the shared cap lets the body go on
  Departure dep;      // of the request of this hop
  std::optional<Clock::time_point> firstSent;  // Want::Time runs from it, across redirects
  Clock::time_point lastAt{};

  std::string where() const { return std::string(current.buffer()); }

  // libcurl hands over every header line, including the status line and the blank line that ends a
  // block. Returning the full length keeps the transfer going.
  size_t onHeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      location.clear();
      coding.clear();
      // A new status line starts a new block, so Location and Content-Encoding from an earlier 1xx
      // block are discarded.
      blockStatus = statusOfLine(line);
      return line.size();
    }
    // After a 1xx block the real answer follows, so headersDone stays false until a final block
    // ends.
    if (trim(line).empty()) {
      if (blockStatus >= 100 && blockStatus < 200) return line.size();  // informational
      headersDone = true;
      // The body of a redirect or of a refusal is read and dropped rather
      // than broken off, so that the connection stays for the others.
      if (follow && followable(blockStatus) && !location.empty()) {
        redirecting = true;
      } else if (blockStatus != 200) {
        // Any final status other than 200 that is not followed becomes a StatusError, including
        // 204 or a 3xx without Location.
        err = std::make_shared<StatusError>(where(), static_cast<int>(blockStatus));
      } else if (!identityCoding(coding)) {
        err = encodedAnswer(where(), coding);
      }
      return line.size();
    }
    // The offsets 9 and 17 are the lengths of the two prefixes. If a header repeats, its last
    // value wins.
    if (startsFold(line, "location:")) location = std::string(trim(line.substr(9)));
    if (startsFold(line, "content-encoding:")) coding = std::string(trim(line.substr(17)));
    return line.size();
  }

  size_t onBody(std::string_view chunk) {
    // If a body arrives before a final header block, returning 0 makes libcurl abort with a write
    // error.
    if (!headersDone) return 0;
    lastAt = Clock::now();
    if (limiter != nullptr) {
      // Paused, libcurl keeps the piece and hands it over again once
      // unpaused (Bytes' loop does that when the cap allows).
      if (limiter->Delay().count() > 0) {
        // held makes sure the hold is counted once, although libcurl hands the same piece over
        // again after each unpause.
        if (!held) limiter->Hold(1);
        held = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      // Bytes are charged to the cap even when they are about to be dropped.
      limiter->Take(static_cast<int64_t>(chunk.size()));
    }
    if (redirecting || err) {
      dropped += static_cast<int64_t>(chunk.size());
      // A dropped body still counts against Limit; once past it, the transfer is cut off. The
      // completion loop checks err and redirecting before libcurl's result, so the hop still ends
      // as a refusal or as a redirect.
      return dropped > want->Limit ? 0 : chunk.size();
    }
    // Room for one byte past Limit so that an overlong body is detected. With Limit 10, a body of
    // 8 and a chunk of 5, room is 3, the body becomes 11 bytes, and ErrTooLarge is set.
    const auto room = static_cast<size_t>(want->Limit + 1) - body.size();
    body.append(chunk.substr(0, room));
    if (static_cast<int64_t>(body.size()) > want->Limit) {
      err = Wrap(ErrTooLarge, fmt::format("{}: {}", Text(ErrTooLarge), where()));
      return 0;
    }
    return chunk.size();
  }

  // Does nothing when the transfer is not held, so both the resume loop and finish may call it.
  void release() {
    if (held) limiter->Hold(-1);
    held = false;
  }
};

// C trampolines for libcurl; user is the Transfer that configure set as header and write data.
size_t headerCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onHeaderLine(std::string_view(data, size * n));
}

size_t writeCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->onBody(std::string_view(data, size * n));
}

// Builds a NetError reading "Get <quoted url>: reason", carrying a libcurl code (or 0), the
// timeout flag and the cause.
Err netError(const std::string& url, std::string reason, int code, bool timeout, Err cause) {
  return std::make_shared<NetError>(fmt::format("Get {}: {}", Quote(url), reason), code, timeout, std::move(cause));
}

}  // namespace

// State kept across calls of Bytes: the multi handle with its open connections, and the easy
// handles that can be used again.
struct Many::Impl {
  std::shared_ptr<HTTP> http;  // its settings; it also set libcurl up
  std::string version;
  std::chrono::nanoseconds stall{};
  std::unique_ptr<CURLM, MultiFree> multi;
  // Easy handles of finished transfers, for the next ones.
  std::vector<Easy> spare;

  // Prepares t's easy handle for one hop. Per-hop state is cleared, but index, want, via and
  // firstSent are kept across redirects. errbuf and the callback pointers point into t, so t must
  // stay at one address while its handle is on the multi handle; unique_ptr ownership keeps it
  // there.
  void configure(Transfer& t) {
    CURL* e = t.easy.get();
    // Drops every option of the handle's previous use, whether from an earlier transfer or an
    // earlier hop.
    curl_easy_reset(e);
    const HTTPSettings& s = http->settings();
    t.blockStatus = 0;
    t.headersDone = t.redirecting = false;
    t.location.clear();
    t.coding.clear();
    t.body.clear();
    t.dropped = 0;
    t.errbuf[0] = '\0';
    t.dep = {};  // a redirect's request has timers of its own
    t.limiter = s.limiter.get();
    t.follow = static_cast<bool>(s.redirect);
    const std::string url = t.where();
    // libcurl copies string options, so the local url may go out of scope afterwards.
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by Bytes, so that each hop passes the settings' redirect policy.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps a proxy's CONNECT answer out of onHeaderLine, which would otherwise take it for the
    // answer's status.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    // Waits for the first connection to tell whether it carries many
    // streams (HTTP/2, which TLS announces) before opening others; a plain
    // one never does, and waiting would put its first answer before all.
    if (t.current.scheme() == "https") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // Resets the method to GET.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (!s.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
    if (s.tuned) {
      // Asks for HTTP/2 only over TLS; plain http stays HTTP/1.1.
      curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnect / 1ms));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
      curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    }
    curl_slist* list = nullptr;
    list = curl_slist_append(list, ("X-Velmorine-Launcher: " + version).c_str());
    list = curl_slist_append(list, "Cache-Control: no-cache");
    // As Client::Bytes: the document's own bytes, unencoded.
    list = curl_slist_append(list, "Accept-Encoding: identity");
    // An empty Expect header keeps libcurl from sending one.
    list = curl_slist_append(list, "Expect:");
    // The list must live as long as the handle uses it. t owns it, and finish clears the handle's
    // pointer before t is destroyed.
    t.headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  }

  // Hands out a spare handle when there is one; otherwise it creates a new one.
  Easy take() {
    if (spare.empty()) return Easy(curl_easy_init());
    Easy e = std::move(spare.back());
    spare.pop_back();
    return e;
  }
};

Many::Many(const Client& client) : impl_(std::make_unique<Impl>()) {
  impl_->http = client.http_;
  impl_->version = client.Version;
  impl_->stall = client.Stall;
  impl_->multi.reset(curl_multi_init());
  // Lets HTTP/2 requests share one connection as streams.
  curl_multi_setopt(impl_->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

Many::~Many() = default;
Many::Many(Many&&) noexcept = default;
Many& Many::operator=(Many&&) noexcept = default;

void Many::Bytes(const Context& ctx, const std::vector<Want>& wants, const Done& done) {
  Impl& im = *impl_;
  CURLM* multi = im.multi.get();
  // Read on each call, so a change to Connections takes effect with the next batch. MAXCONNECTS is
  // at least 8 so that connections stay cached between batches.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, Connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::max(Connections, 8L));

  std::deque<size_t> waiting;
  for (size_t i = 0; i < wants.size(); ++i) waiting.push_back(i);
  // Owns each live Transfer, keyed by its easy handle, which is how libcurl's messages name it.
  std::map<CURL*, std::unique_ptr<Transfer>> running;

  auto add = [&](std::unique_ptr<Transfer> t) {
    im.configure(*t);
    curl_multi_add_handle(multi, t->easy.get());
    // The key is taken before t is moved into the map.
    CURL* key = t->easy.get();
    running.emplace(key, std::move(t));
  };
  // Takes t off the wire and hands its outcome to done.
  auto finish = [&](CURL* key, Result<std::string> outcome) {
    // extract removes the entry but keeps the Transfer alive until this lambda ends, so done runs
    // after running no longer lists it.
    auto node = running.extract(key);
    Transfer& t = *node.mapped();
    t.release();
    curl_multi_remove_handle(multi, key);
    // Clears the handle's pointer to the header list, which is freed along with t.
    curl_easy_setopt(key, CURLOPT_HTTPHEADER, nullptr);
    im.spare.push_back(std::move(t.easy));
    done(t.index, std::move(outcome));
  };

  while (!waiting.empty() || !running.empty()) {
    // Checked at the top of every turn, so a cancel is seen within about one poll wait.
    if (Err ended = ctx.Error()) {
      // Everything still to come ends with the context.
      const bool timeout = ended == ErrDeadlineExceeded;
      // finish erases the entry, so taking begin() each time empties the map.
      while (!running.empty()) {
        const std::string url = running.begin()->second->where();
        finish(running.begin()->first, Fail(netError(url, Text(ended), 0, timeout, ended)));
      }
      for (size_t i : waiting) {
        done(i, Fail(netError(std::string(wants[i].URL.buffer()), Text(ended), 0, timeout, ended)));
      }
      return;
    }
    // Keeps at most Active transfers on the wire and starts waiting wants in their order.
    while (running.size() < Active && !waiting.empty()) {
      auto t = std::make_unique<Transfer>();
      t->index = waiting.front();
      t->want = &wants[t->index];
      t->current = t->want->URL;
      t->easy = im.take();
      waiting.pop_front();
      add(std::move(t));
    }
    // Transfers the cap held go on once it lets them.
    bool held = false;
    for (auto& [key, t] : running) {
      // release comes before the unpause because libcurl may call the write callback inside
      // curl_easy_pause, and that callback must be able to hold again if the cap has closed.
      if (t->held && t->limiter->Delay().count() == 0) {
        t->release();
        curl_easy_pause(key, CURLPAUSE_CONT);
      }
      held = held || t->held;
    }
    int still = 0;
    curl_multi_perform(multi, &still);

    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      // Only finished transfers matter, and only those that running still owns.
      if (m->msg != CURLMSG_DONE) continue;
      auto it = running.find(m->easy_handle);
      if (it == running.end()) continue;
      Transfer& t = *it->second;
      const CURLcode result = m->data.result;
      const std::string url = t.where();
      // err goes first: when onBody returned 0, libcurl's own result is merely a write error.
      if (t.err) {
        finish(it->first, Fail(t.err));
      } else if (t.redirecting) {
        // via collects every hop's URL, so the redirect policy sees the whole chain.
        t.via.push_back(t.current);
        boost::urls::url next;
        auto ref = boost::urls::parse_uri_reference(t.location);
        Err refused;
        if (!ref) {
          refused = netError(url, fmt::format("failed to parse Location header {}", Quote(t.location)), 0, false, nullptr);
        } else if (auto r = boost::urls::resolve(t.current, *ref, next); !r) {
          refused = netError(url, fmt::format("failed to resolve Location header {}", Quote(t.location)), 0, false, nullptr);
        } else {
          next.remove_fragment();
          if (Err e = im.http->settings().redirect(next, t.via)) {
            refused = std::make_shared<NetError>(fmt::format("Get {}: {}", Quote(next.buffer()), Text(e)), 0, false, e);
          }
        }
        if (refused) {
          finish(it->first, Fail(refused));
        } else {
          // The handle stays the same, so the key is unchanged. via and firstSent are kept, so
          // Want::Time spans every hop.
          auto node = running.extract(it);
          curl_multi_remove_handle(multi, node.key());
          node.mapped()->current = std::move(next);
          add(std::move(node.mapped()));
        }
      } else if (result != CURLE_OK) {
        // The error buffer is preferred, and the generic text of the code is used when it is
        // empty.
        std::string reason = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(result));
        finish(it->first, Fail(netError(url, std::move(reason), result, result == CURLE_OPERATION_TIMEDOUT, nullptr)));
      } else {
        std::string body = std::move(t.body);
        finish(it->first, std::move(body));
      }
    }

    // Each request's own timers, from when it went out: a request waiting
    // for a connection or a stream is not stalled.
    const Clock::time_point now = Clock::now();
    // Collected first because finish erases from running, which the loop is still walking.
    std::vector<std::pair<CURL*, Err>> ended;
    for (auto& [key, t] : running) {
      // No timer runs before the request is seen going out. At that moment lastAt is set, and
      // firstSent only on the first hop.
      if (!t->dep.sent) {
        t->dep.look(key, t->headersDone, now);
        if (t->dep.sent) {
          t->lastAt = now;
          if (!t->firstSent) t->firstSent = now;
        }
        continue;
      }
      // Waiting for the cap is no stall.
      if (t->held) t->lastAt = now;
      // onBody moves lastAt forward on each chunk. With a stall of 300 ms, an answer that sends
      // "abc" and then nothing ends ErrStalled about 300 ms later.
      if (now - t->lastAt >= im.stall) {
        ended.emplace_back(key, ErrStalled);
      } else if (t->want->Time.count() > 0 && now - *t->firstSent >= t->want->Time) {
        ended.emplace_back(key, netError(t->where(), Text(ErrDeadlineExceeded), 0, true, ErrDeadlineExceeded));
      }
    }
    for (auto& [key, err] : ended) finish(key, Fail(std::move(err)));
    // Skips a needless last poll once everything has ended.
    if (running.empty() && waiting.empty()) break;

    auto wait = std::chrono::milliseconds(kPoll);
    // While a transfer is paused, the loop wakes when the cap's delay ends, rounded up and kept
    // between 1 ms and kPoll; a delay of 3.2 ms gives 4 ms.
    if (held && im.http->settings().limiter) {
      const auto delay = std::chrono::ceil<std::chrono::milliseconds>(im.http->settings().limiter->Delay());
      wait = std::clamp(delay, std::chrono::milliseconds(1), std::chrono::milliseconds(kPoll));
    }
    // Socket activity wakes the poll before the wait is over.
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait / 1ms), nullptr);
  }
}

}  // namespace velmorine::fetch
