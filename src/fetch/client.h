// The launcher's only road to the download server: small documents into
// memory with a size limit, and large files to disk through a resumable
// ".part" side file that becomes the file only once its digest matched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "base/fs.h"
#include "durable/batch.h"
#include "durable/side.h"
#include "fetch/http.h"
#include "fetch/limiter.h"
#include "fetch/meter.h"

namespace velmorine::fetch {

inline const Err ErrStalled = NewError("fetch: transfer stalled");
inline const Err ErrInterrupted = NewError("fetch: transfer interrupted");
inline const Err ErrRedirect = NewError("fetch: redirect to another host refused");
inline const Err ErrCorrupt = NewError("fetch: corrupt download");
inline const Err ErrTooLarge = NewError("fetch: response too large");
inline const Err ErrRangeNotSatisfiable = NewError("fetch: range not satisfiable");
inline const Err ErrNoRange = NewError("fetch: server ignores range requests");

// A server answered with a status the client did not expect.
class StatusError : public Error {
 public:
  StatusError(std::string url, int code);
  const std::string URL;
  const int Code;
};

// One file to fetch.
struct Target {
  boost::urls::url URL;
  std::string Path;  // the finished file; the side file is Path + ".part"
  int64_t Size = 0;
  std::string SHA256;
  mode_t Mode = 0644;
};

// Follows a redirect only to the scheme and host:port of the first request,
// and at most four times.
Err SameHostRedirect(const boost::urls::url& next, const std::vector<boost::urls::url>& via);

// Safe from many threads at once once its fields are set: a call changes
// nothing in it, and the HTTP client under it gives each request a handle
// of its own from a locked pool.
class Client {
 public:
  // The launcher's version, sent as "X-Velmorine-Launcher" on every request.
  std::string Version;
  // How long a transfer may make no progress.
  std::chrono::nanoseconds Stall = std::chrono::seconds(30);

  // The body of a 200 answer, at most limit bytes, under the stall deadline.
  Result<std::string> Bytes(const Context& ctx, const boost::urls::url& url, int64_t limit) const;
  // Complete and verified at target.Path when it returns no error. With a
  // batch, a file shorter than 16 MiB is handed to it instead of being
  // flushed on its own, and reaches target.Path with the batch's commit.
  Err File(const Context& ctx, Counter& counter, const Target& target, durable::Batch* batch = nullptr) const;
  // Streams bytes [from, to) of url to sink, under the stall deadline:
  // exactly those bytes, or an error (ErrNoRange when the server sends
  // anything but that range).
  Err Range(const Context& ctx, const boost::urls::url& url, int64_t from, int64_t to,
            const std::function<Err(std::string_view)>& sink) const;

 private:
  friend Client New(std::string version, std::string caFile, std::shared_ptr<Limiter> limiter);
  friend class Many;  // many documents at once, with these settings
  // One request and what is done with its answer. Either handler may end
  // it with an error, returned as it is; onBody ends it without one by
  // returning kEnough (client.cpp).
  struct Call {
    Request req;
    std::function<Err(const Response&)> onHeaders;
    std::function<Err(std::string_view)> onBody;
    // A body going to disk, resumed from where it stopped: broken off after
    // the answer began, it fails of ErrInterrupted rather than of the
    // transport's own error.
    bool resumable = false;
  };
  // Sends call.req under the stall deadline, and sorts what went wrong:
  // a handler's error, ErrStalled, ErrInterrupted or the transport's.
  Err get(const Context& ctx, const Call& call) const;
  // One attempt; resumed tells whether it started from bytes on disk.
  // With a batch, a verified file is handed to it instead of being flushed.
  Err download(const Context& ctx, const std::string& partial, Counter& counter, const Target& t,
               durable::Batch* batch, bool& resumed, dev_t& dev) const;
  // Fetches into side from what it holds on; restarted tells whether the
  // server sent the whole file instead.
  Err transfer(const Context& ctx, durable::SideFile& side, Counter& counter, const Target& t, bool& restarted) const;
  std::shared_ptr<HTTP> http_;
};

// caFile, when not empty, is the CA bundle trusted instead of the built-in
// one (the one the environment names, or a test's). Every answer's body
// draws from limiter, when given.
Client New(std::string version, std::string caFile = "", std::shared_ptr<Limiter> limiter = nullptr);

}  // namespace velmorine::fetch
