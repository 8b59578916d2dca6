#include "fetch/client.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "durable/sink.h"
#include "fetch/range.h"

namespace velmorine::fetch {
namespace {

constexpr size_t kChunk = durable::kSinkChunk;
// Bodies at least this long are written and flushed on threads of their own;
// shorter ones cost less written on the receiving thread, and a game of many
// small files starts no thread per file.
constexpr int64_t kThreaded = durable::kSinkWriteBack;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returned by a body's handler: it holds what was wanted, and the request
// ends without an error.
const Err kEnough = NewError("fetch: enough");

}  // namespace

StatusError::StatusError(std::string url, int code)
    : Error(fmt::format("fetch: {}: HTTP {}", url, code)), URL(std::move(url)), Code(code) {}

Err SameHostRedirect(const boost::urls::url& next, const std::vector<boost::urls::url>& via) {
  if (via.size() >= 5) return NewError("fetch: too many redirects");
  const boost::urls::url& first = via.front();
  if (lower(next.scheme()) == lower(first.scheme()) &&
      next.encoded_host_and_port() == first.encoded_host_and_port()) {
    return nullptr;
  }
  return ErrRedirect;
}

Client New(std::string version, std::string caFile, std::shared_ptr<Limiter> limiter) {
  Client c;
  c.Version = std::move(version);
  HTTPSettings s;
  s.tuned = true;
  s.redirect = SameHostRedirect;
  s.caFile = std::move(caFile);
  s.limiter = std::move(limiter);
  c.http_ = std::make_shared<HTTP>(std::move(s));
  return c;
}

Err Client::get(const Context& ctx, const Call& call) const {
  auto [tctx, cancel] = WithCancel(ctx);
  CancelOnExit release(cancel);
  // The stall deadline runs from before the request is sent, so it also
  // covers connecting, the handshake and the wait for the answer; each piece
  // of the body moves it. The HTTP client looks at it while it waits.
  Clock::time_point stallAt = Clock::now() + Stall;
  bool answered = false;
  Err own;  // what a handler ended the request with
  Exchange ex{
      [&](const Response& r) -> Err {
        answered = true;
        return own = call.onHeaders(r);
      },
      [&](std::string_view piece) -> Err {
        stallAt = Clock::now() + Stall;
        return own = call.onBody(piece);
      },
      [&, cancel = cancel] {
        if (Clock::now() >= stallAt) cancel(ErrStalled);
      }};
  auto r = http_->Do(tctx, call.req, ex);
  if (r || r.error() == kEnough) return nullptr;
  if (own && r.error() == own) return own;
  // Stopped by its stall timer: that is what it failed of.
  if (Is(tctx.Cause(), ErrStalled)) return ErrStalled;
  if (!answered || !call.resumable) return r.error();
  return Wrap(ErrInterrupted, fmt::format("{}: {}", Text(ErrInterrupted), Text(r.error())));
}

Result<std::string> Client::Bytes(const Context& ctx, const boost::urls::url& url, int64_t limit) const {
  // Under the stall deadline as well: a chunk index has no other limit on
  // its time, and a server that stops in its middle would hold the update.
  const std::string where(url.buffer());
  std::string out;
  RETURN_IF_ERROR(get(ctx, {{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Cache-Control", "no-cache"}}, {}},
                            [&](const Response& r) -> Err {
                              if (r.status == 200) return nullptr;
                              return std::make_shared<StatusError>(where, static_cast<int>(r.status));
                            },
                            [&](std::string_view piece) -> Err {
                              const auto room = static_cast<size_t>(limit + 1) - out.size();
                              out.append(piece.substr(0, room));
                              if (static_cast<int64_t>(out.size()) <= limit) return nullptr;
                              return Wrap(ErrTooLarge, fmt::format("{}: {}", Text(ErrTooLarge), where));
                            },
                            false}));
  return out;
}

Err Client::File(const Context& ctx, Counter& counter, const Target& target, durable::Batch* batch) const {
  const std::string partial = target.Path + ".part";
  const bool batched = batch != nullptr && target.Size < kThreaded;
  bool resumed = false;
  dev_t dev = 0;
  durable::Batch* shared = batched ? batch : nullptr;
  Err err = download(ctx, partial, counter, target, shared, resumed, dev);
  if (err && resumed && (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable))) {
    err = download(ctx, partial, counter, target, shared, resumed, dev);
  }
  // After a failed flush the page cache may show bytes the disk does not
  // hold: nothing it covered is hashed or kept again.
  if (err && Is(err, ErrFlush) && batch != nullptr) batch->Fail(err, DirName(partial));
  if (err && (Is(err, ErrCorrupt) || Is(err, ErrFlush))) ::unlink(partial.c_str());
  if (err || batched) return err;
  return durable::Place(partial, target.Path, target.Mode, dev, batch);
}

Err Client::download(const Context& ctx, const std::string& partial, Counter& counter, const Target& t,
                     durable::Batch* batch, bool& resumed, dev_t& dev) const {
  resumed = false;
  ASSIGN_OR_RETURN(durable::SideFile side, durable::SideFile::Resume(partial, t.Size));
  dev = side.dev();
  const int64_t n = side.kept();
  counter.Found(n);
  resumed = n > 0;
  // Empties the side file and takes its bytes back from the counter.
  auto restart = [&] {
    if (auto length = side.Restart()) counter.Found(-*length);
  };
  if (n < t.Size) {
    bool restarted = false;
    Err err = transfer(ctx, side, counter, t, restarted);
    if (restarted) counter.Found(-n);
    if (err) {
      if (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable)) restart();
      return err;
    }
  }
  Err err = batch != nullptr ? side.Hand(*batch, t.SHA256, t.Path, t.Mode, t.Size) : side.Finish(t.SHA256);
  if (const auto* d = As<durable::DigestError>(err)) {
    counter.Found(-d->Dropped);
    return Wrap(ErrCorrupt,
                fmt::format("{}: {}: sha256 {}, want {}", Text(ErrCorrupt), t.URL.buffer(), d->Got, t.SHA256));
  }
  return err;
}

Err Client::transfer(const Context& ctx, durable::SideFile& side, Counter& counter, const Target& t,
                     bool& restarted) const {
  restarted = false;
  int64_t offset = side.kept();
  const std::string where(t.URL.buffer());
  Request req{"GET", where, {{"X-Velmorine-Launcher", Version}}, {}};
  if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});

  int64_t position = offset;
  int64_t limit = t.Size - offset + 1;  // reading stops one byte past the end
  int64_t read = 0;
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(kChunk))));
  durable::Sink sink(side, t.Size - offset >= kThreaded, [&counter](int64_t n) { counter.Transferred(n); });
  Err own;  // an error of ours, returned as it is
  Err err = get(ctx, {std::move(req),
      [&](const Response& r) -> Err {
        if (offset > 0 && r.status == 206) {
          if (rangeAnswered(r, offset)) return nullptr;
          own = Wrap(ErrRangeNotSatisfiable,
                     fmt::format("{}: {}: bad Content-Range", Text(ErrRangeNotSatisfiable), where));
          return own;
        }
        if (offset > 0 && r.status == 416) {
          own = Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
          return own;
        }
        if (r.status != 200) {
          own = std::make_shared<StatusError>(where, static_cast<int>(r.status));
          return own;
        }
        if (offset > 0) {
          // The server sent the whole file: start again from zero.
          restarted = true;
          if (auto emptied = side.Restart(); !emptied) return own = emptied.error();
          offset = 0;
          position = 0;
          read = 0;
          limit = t.Size + 1;
        }
        return nullptr;
      },
      [&](std::string_view chunk) -> Err {
        chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), limit - read)));
        if (chunk.empty()) return kEnough;
        read += static_cast<int64_t>(chunk.size());
        // The network hands over small pieces (HTTP/2 frames).
        if ((own = sink.Append(buffer, chunk))) return own;
        return read >= limit ? kEnough : nullptr;
      },
      true});
  // Whatever arrived is kept, also when the body broke off.
  if (Err e = sink.Finish(&buffer); e && !own) return e;
  position += sink.written();
  RETURN_IF_ERROR(err);
  if (position == t.Size) return nullptr;
  return Wrap(ErrCorrupt, fmt::format("{}: {}: got {} bytes, want {}", Text(ErrCorrupt), where, position, t.Size));
}

Err Client::Range(const Context& ctx, const boost::urls::url& url, int64_t from, int64_t to,
                  const std::function<Err(std::string_view)>& sink) const {
  const std::string where(url.buffer());
  const int64_t want = to - from;
  int64_t got = 0;
  RETURN_IF_ERROR(get(ctx, {{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Range", fmt::format("bytes={}-{}", from, to - 1)}}, {}},
      [&](const Response& r) -> Err {
        if (r.status == 206) {
          if (rangeAnswered(r, from)) return nullptr;
          return Wrap(ErrNoRange, fmt::format("{}: {}: bad Content-Range", Text(ErrNoRange), where));
        }
        if (r.status == 200) return Wrap(ErrNoRange, fmt::format("{}: {}", Text(ErrNoRange), where));
        if (r.status == 416) return Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
        return std::make_shared<StatusError>(where, static_cast<int>(r.status));
      },
      [&](std::string_view chunk) -> Err {
        // The answer ends by itself after the range, and its connection is
        // used again; only bytes beyond it end the request.
        const bool beyond = static_cast<int64_t>(chunk.size()) > want - got;
        if (beyond) chunk = chunk.substr(0, static_cast<size_t>(want - got));
        got += static_cast<int64_t>(chunk.size());
        if (!chunk.empty()) RETURN_IF_ERROR(sink(chunk));
        return beyond ? kEnough : nullptr;
      },
      true}));
  if (got == want) return nullptr;
  return Wrap(ErrInterrupted, fmt::format("{}: {}: got {} bytes, want {}", Text(ErrInterrupted), where, got, want));
}

}  // namespace velmorine::fetch
