// The HTTP client under the download client and the account client: libcurl
// handles kept in a pool so that idle connections are reused, driven on the
// caller's thread so that a cancelled context ends a request within 50 ms.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "fetch/limiter.h"

namespace velmorine::fetch {

// The status an answer's status line ("HTTP/2 206", "HTTP/1.1 200 OK")
// gives, 0 without one; and whether it is a redirect the client follows.
// Shared by the one-at-a-time and the many-at-once transfers.
long statusOfLine(std::string_view line);
bool followable(long status);
// Whether a body sent with this Content-Encoding is the resource's own
// bytes: none, or "identity". Every answer whose bytes are taken (a
// document, a file, a range) is judged by it.
bool identityCoding(std::string_view contentEncoding);

// A request that got no usable answer: the transport failed, the context
// ended or the redirect policy refused. Its text names the request, as in
// `Get "https://host/x": reason`; a cause (the context's error, a policy
// refusal) stays matchable.
class NetError : public Error {
 public:
  NetError(std::string text, int curlCode, bool timeout, Err cause)
      : Error(std::move(text), std::move(cause)), curlCode_(curlCode), timeout_(timeout) {}
  // The libcurl result code, 0 when the failure was not libcurl's.
  int curlCode() const { return curlCode_; }
  // A time-out of the connection, the handshake, the answer or a deadline.
  bool Timeout() const { return timeout_; }

 private:
  int curlCode_;
  bool timeout_;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Goes out on the client's one multi handle that many small transfers
  // share, as one stream of one connection over HTTP/2 and on one of a few
  // connections over HTTP/1.1, rather than on a connection of its own: a
  // file that costs a round trip more than its bytes does not wait for the
  // others' round trips. Its handlers then run on that handle's thread.
  bool shared = false;
  // The TCP connect time-out, from when the request begins connecting;
  // 0 for the tuned client's 15 s.
  std::chrono::milliseconds connect{0};
};

// Requests a client's shared handle carries at once: as streams of one
// HTTP/2 connection, and over HTTP/1.1 on at most kConnections connections
// to a host (the others wait for one of them).
inline constexpr int kStreams = 64;
inline constexpr long kConnections = 8;

struct Response {
  long status = 0;
  std::string url;  // the URL that answered (after redirects)
  std::vector<Header> headers;
  // The first value of a header, matched ignoring case; empty when absent.
  std::string header(std::string_view name) const;
};

// Decides whether a redirect to next is followed; via holds the requests
// made so far in this chain, the first one first.
using RedirectPolicy = std::function<Err(const boost::urls::url& next, const std::vector<boost::urls::url>& via)>;

struct HTTPSettings {
  // The download client's tuned settings (connect and handshake 15 s each,
  // 30 s to the answer's headers, keep-alive 30 s, idle connections 90 s,
  // HTTP/2 over TLS); otherwise libcurl's defaults.
  bool tuned = false;
  // Per request, 0 for none.
  std::chrono::milliseconds overall{0};
  // Redirects: absent means a 3xx answer is handed back as the answer.
  RedirectPolicy redirect;
  // Trusted roots in a file instead of the system's (tests).
  std::string caFile;
  // The cap every answer's body shares, if any.
  std::shared_ptr<Limiter> limiter;
};

// What the caller does with an answer. An error returned from either
// function ends the request, and Do returns that very error.
struct Exchange {
  std::function<Err(const Response&)> onHeaders;
  std::function<Err(std::string_view chunk)> onBody;
  // Called at least every 50 ms while the request runs (on the caller's
  // thread, or on the shared handle's for a shared request), before the
  // context is looked at: a deadline that moves with the
  // transfer (a stall) needs no thread of its own. Not called while the
  // shared cap holds the transfer back: waiting for it is no stall, and the
  // held piece reaches onBody before the next call.
  std::function<void()> onTick;
  // Called once per request of the chain (each redirect's too), before its
  // first tick, when it begins: connecting, or sent on a connection already
  // there. A request waiting for its turn, in the shared handle's queue or
  // in libcurl's, has not begun, and gets no tick until it does.
  std::function<void()> onStart;
};

// Where a request on a multi handle stands. libcurl holds one that waits
// for a connection or a stream (pending) with none of its times set: its
// time-outs run only once it began connecting, or went out on a connection
// already there. (A name still being resolved looks the same: libcurl's
// own connect time-out bounds that.)
struct Departure {
  std::optional<Clock::time_point> began;  // connecting, or sent
  std::optional<Clock::time_point> sent;   // its request went out
  // Looks at easy (a CURL*) after a perform; answered: its headers came.
  void look(void* easy, bool answered, Clock::time_point now);
};

class HTTP {
 public:
  explicit HTTP(HTTPSettings settings);
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  const HTTPSettings& settings() const { return settings_; }

  // Sends req and streams the final answer to ex. Safe from many threads;
  // it returns once the request is off the wire, whichever thread ran it.
  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req, const Exchange& ex);

  struct Job;     // one request on the wire (http.cpp)
  struct Shared;  // the multi handle shared requests go out on, and its thread

 private:
  struct Handle;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> h);
  // Runs job until it ends: on a handle of its own on this thread, or on
  // the shared one.
  void run(Job& job, Handle& h, bool shared);

  HTTPSettings settings_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::unique_ptr<Shared> shared_;  // made with the first shared request, under mu_
};

}  // namespace velmorine::fetch
