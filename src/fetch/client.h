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
#include "fetch/range.h"

namespace velmorine::fetch {

inline const Err ErrStalled = NewError("fetch: transfer stalled");
inline const Err ErrInterrupted = NewError("fetch: transfer interrupted");
inline const Err ErrRedirect = NewError("fetch: redirect to another host refused");
inline const Err ErrCorrupt = NewError("fetch: corrupt download");
inline const Err ErrTooLarge = NewError("fetch: response too large");
inline const Err ErrRangeNotSatisfiable = NewError("fetch: range not satisfiable");
inline const Err ErrNoRange = NewError("fetch: server ignores range requests");
// Several ranges asked in one request got no answer of them (a 200, a
// multipart answer that is none): they are asked for one at a time.
inline const Err ErrOneRange = NewError("fetch: server answers one range at a time");
// A whole file sent with a Content-Encoding: its bytes are not the file's,
// and none of them is written. A corrupt download, as far as the player
// can tell.
inline const Err ErrEncoded = Wrap(ErrCorrupt, "fetch: server sent the file encoded");
// ErrEncoded for the answer from url sent with that Content-Encoding: a
// file or a document, which are asked for unencoded.
[[nodiscard]] Err encodedAnswer(std::string_view url, std::string_view coding);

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

// Files shorter than this cost a round trip more than their bytes: they go
// out many at once on the client's shared handle (Request::shared). At or
// above it, four transfers at once already fill the links players have
// (1 MiB is more than 100 Mbit/s holds in 50 ms, and four of them more than
// 1 Gbit/s in 20 ms), so larger ones go a few at a time, each on a
// connection and a 256 KiB buffer of its own.
inline constexpr int64_t kSmallFile = int64_t{1} << 20;

// Follows a redirect only to the scheme and host:port of the first request,
// and at most four times.
[[nodiscard]] Err SameHostRedirect(const boost::urls::url& next, const std::vector<boost::urls::url>& via);

// Whether a transfer failed for a network reason, after which it is
// resumed from where it stopped: a reset, a time-out, a stall, a body cut
// short, a 5xx (or 408, 429). Not a refusal (4xx), a bad answer, a
// certificate, a cancel.
bool Transient(const Err& err);

// Safe from many threads at once once its fields are set: a call changes
// nothing in it, and the HTTP client under it gives each request a handle
// of its own from a locked pool.
class Client {
 public:
  // The launcher's version, sent as "X-Velmorine-Launcher" on every request.
  std::string Version;
  // How long a transfer may make no progress.
  std::chrono::nanoseconds Stall = std::chrono::seconds(30);
  // How long connecting may take, from when a request begins connecting
  // (not while it waits for its turn).
  std::chrono::nanoseconds Connect = std::chrono::seconds(15);
  // The waits before a transfer that failed for a network reason is
  // resumed, one per attempt again; a transfer that got bytes since starts
  // them over. Empty: the first failure is the transfer's.
  std::vector<std::chrono::nanoseconds> Retries{std::chrono::seconds(1), std::chrono::seconds(2),
                                                std::chrono::seconds(4)};

  // The body of a 200 answer, at most limit bytes, under the stall deadline.
  [[nodiscard]] Result<std::string> Bytes(const Context& ctx, const boost::urls::url& url, int64_t limit) const;
  // Complete and verified at target.Path when it returns no error. With a
  // batch, a file shorter than 16 MiB is handed to it instead of being
  // flushed on its own, and reaches target.Path with the batch's commit.
  [[nodiscard]] Err File(const Context& ctx, Counter& counter, const Target& target, durable::Batch* batch = nullptr) const;
  // Streams bytes [from, to) of url to sink, under the stall deadline:
  // exactly those bytes, or an error (ErrNoRange when the server sends
  // anything but them: a 200, another start, an encoded body). A shorter
  // answer is taken for what its Content-Range says and the rest is asked
  // for again; after a network failure too, once Retries allow (counter,
  // when given, hears the waits).
  [[nodiscard]] Err Range(const Context& ctx, const boost::urls::url& url, int64_t from, int64_t to,
            const std::function<Err(std::string_view)>& sink, Counter* counter = nullptr) const;
  // One request for spans (in file order, apart from each other): one range,
  // or several in one request. sink hears the answer's bytes that lie in
  // spans, with the file offset of each piece's first byte, each span's in
  // order from its start and none twice; the answer may hold fewer (a
  // server that answered the first range only, or a shorter one), for the
  // caller to ask again. multipart, when given, tells whether the answer was
  // multipart/byteranges. Errors: ErrOneRange when several were asked and
  // none came as asked, or their request was refused as such (a 4xx but for
  // a missing file or a busy server); ErrNoRange when one was (a 200, another start, a
  // bad multipart answer), or when the answer is encoded; and those of Range.
  [[nodiscard]] Err Ranges(const Context& ctx, const boost::urls::url& url, const std::vector<Span>& spans,
             const std::function<Err(int64_t at, std::string_view bytes)>& sink, bool* multipart = nullptr) const;
  // Runs attempt until it ends other than of a network failure (Transient),
  // or Retries are spent: between two attempts it waits the next of them,
  // and an attempt that says it made progress starts them over. counter,
  // when given, hears each wait (Retrying); a cancel ends a wait at once.
  [[nodiscard]] Err Retry(const Context& ctx, Counter* counter, const std::function<Err(bool& progressed)>& attempt) const;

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
  [[nodiscard]] Err get(const Context& ctx, const Call& call) const;
  // One attempt; resumed tells whether it started from bytes on disk.
  // With a batch, a verified file is handed to it instead of being flushed.
  [[nodiscard]] Err download(const Context& ctx, const std::string& partial, Counter& counter, const Target& t,
               durable::Batch* batch, bool& resumed, dev_t& dev) const;
  // One request for the file from position on, into side: position moves
  // past what came (to the end, or to the end of a shorter 206 answer);
  // restarted tells whether the server sent the whole file instead.
  [[nodiscard]] Err transfer(const Context& ctx, durable::SideFile& side, Counter& counter, const Target& t, int64_t& position,
               bool& restarted) const;
  std::shared_ptr<HTTP> http_;
};

// caFile, when not empty, is the CA bundle trusted instead of the built-in
// one (the one the environment names, or a test's). Every answer's body
// draws from limiter, when given.
Client New(std::string version, std::string caFile = "", std::shared_ptr<Limiter> limiter = nullptr);

}  // namespace velmorine::fetch
