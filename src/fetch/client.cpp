#include "fetch/client.h"

#include <unistd.h>

#include <curl/curl.h>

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

Err encodedAnswer(std::string_view url, std::string_view coding) {
  return Wrap(ErrEncoded, fmt::format("{}: {} ({})", Text(ErrEncoded), url, coding));
}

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
  // The stall deadline of each request of the chain (a redirect's too) runs
  // from when that request begins on the wire, so it also covers
  // connecting, the handshake and the wait for the answer, but not a wait
  // for its turn; each piece of the body moves it. The HTTP client looks
  // at it while it waits.
  std::optional<Clock::time_point> stallAt;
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
        if (stallAt && Clock::now() >= *stallAt) cancel(ErrStalled);
      },
      [&] { stallAt = Clock::now() + Stall; }};
  Request req = call.req;
  req.connect = std::chrono::ceil<std::chrono::milliseconds>(Connect);
  auto r = http_->Do(tctx, req, ex);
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
  // A document is its bytes as sent: a server free to encode it (no
  // Accept-Encoding allows any coding) would hand over other bytes.
  RETURN_IF_ERROR(get(ctx, {{"GET", where,
                             {{"X-Velmorine-Launcher", Version},
                              {"Cache-Control", "no-cache"},
                              {"Accept-Encoding", "identity"}},
                             {}},
                            [&](const Response& r) -> Err {
                              if (r.status != 200) return std::make_shared<StatusError>(where, static_cast<int>(r.status));
                              if (!identity(r)) return encodedAnswer(where, r.header("Content-Encoding"));
                              return nullptr;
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

bool Transient(const Err& err) {
  if (!err) return false;
  if (Is(err, ErrStalled) || Is(err, ErrInterrupted)) return true;
  if (const auto* s = As<StatusError>(err)) return (s->Code >= 500 && s->Code <= 599) || s->Code == 408 || s->Code == 429;
  const auto* n = As<NetError>(err);
  if (n == nullptr) return false;
  if (n->Timeout() && n->curlCode() != 0) return true;
  switch (n->curlCode()) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

Err Client::Retry(const Context& ctx, Counter* counter, const std::function<Err(bool& progressed)>& attempt) const {
  for (size_t k = 0;;) {
    bool progressed = false;
    Err e = attempt(progressed);
    if (!e || ctx.Error() || !Transient(e)) return e;
    if (progressed) k = 0;
    if (k >= Retries.size()) return e;
    if (counter != nullptr) counter->Retrying(1);
    const bool ended = ctx.WaitFor(Retries[k++]);
    if (counter != nullptr) counter->Retrying(-1);
    // Cancelled while it waited: it stops now, as a transfer under way does.
    if (ended) return ctx.Error();
  }
}

Err Client::File(const Context& ctx, Counter& counter, const Target& target, durable::Batch* batch) const {
  const std::string partial = target.Path + ".part";
  const bool batched = batch != nullptr && target.Size < kThreaded;
  bool resumed = false;
  dev_t dev = 0;
  durable::Batch* shared = batched ? batch : nullptr;
  Err err = download(ctx, partial, counter, target, shared, resumed, dev);
  // A resumed side file that was no prefix, or a server that does not do
  // ranges for this file after all: one fresh attempt from the first byte.
  if (err && resumed && (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable) || Is(err, ErrNoRange))) {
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
  int64_t n = side.kept();
  counter.Found(n);
  resumed = n > 0;
  // Empties the side file and takes its bytes back from the counter; one
  // that cannot be emptied says why, beside the error that asked for it.
  auto restart = [&]() -> Err {
    auto length = side.Restart();
    if (!length) return length.error();
    counter.Found(-*length);
    return nullptr;
  };
  int64_t position = n;
  int64_t furthest = n;  // progress is bytes past it: a restart from zero makes none
  if (position < t.Size) {
    // Resumed from where it stopped, within this run, after a network
    // failure, and after an answer that held only a part of the rest.
    Err err = Retry(ctx, &counter, [&](bool& progressed) -> Err {
      while (position < t.Size) {
        const int64_t before = position;
        bool restarted = false;
        Err e = transfer(ctx, side, counter, t, position, restarted);
        if (restarted) {
          counter.Found(-n);  // the bytes found at the start were sent again
          n = 0;
        }
        if (position > furthest) {
          furthest = position;
          progressed = true;
        }
        RETURN_IF_ERROR(e);
        if (position == before) {
          return Wrap(ErrRangeNotSatisfiable,
                      fmt::format("{}: {}: an answer of no bytes at {}", Text(ErrRangeNotSatisfiable), t.URL.buffer(), before));
        }
      }
      return nullptr;
    });
    if (err) {
      if (Is(err, ErrCorrupt) || Is(err, ErrRangeNotSatisfiable) || Is(err, ErrNoRange)) {
        if (Err e = restart()) return Wrap(err, fmt::format("{}; and {}", Text(err), Text(e)));
      }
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
                     int64_t& position, bool& restarted) const {
  restarted = false;
  int64_t offset = position;
  const std::string where(t.URL.buffer());
  Request req{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Accept-Encoding", "identity"}}, {}};
  if (offset > 0) req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
  req.shared = t.Size < kSmallFile;

  int64_t limit = t.Size - offset + 1;  // reading stops one byte past the end
  bool partial = false;                 // a 206: what its Content-Range holds, maybe not all the rest
  int64_t read = 0;
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, static_cast<int64_t>(kChunk))));
  durable::Sink sink(side, t.Size - offset >= kThreaded, [&counter](int64_t n) { counter.Transferred(n); });
  Err own;  // an error of ours, returned as it is
  Err err = get(ctx, {std::move(req),
      [&](const Response& r) -> Err {
        if (offset > 0 && r.status == 206) {
          // Encoded bytes are a range of the encoded file: the server does
          // not do ranges for this one, and the file comes whole.
          if (!identity(r)) {
            own = Wrap(ErrNoRange, fmt::format("{}: {}: ranges sent encoded ({})", Text(ErrNoRange), where,
                                               r.header("Content-Encoding")));
            return own;
          }
          const std::optional<Span> held = rangeHeld(r);
          if (!held || held->From != offset || held->To > t.Size) {
            own = Wrap(ErrRangeNotSatisfiable,
                       fmt::format("{}: {}: bad Content-Range", Text(ErrRangeNotSatisfiable), where));
            return own;
          }
          // Taken for what it says it holds: the rest is asked for again.
          // (Its connection is used again: only a byte past it ends it.)
          limit = held->To - offset;
          partial = true;
          return nullptr;
        }
        if (offset > 0 && r.status == 416) {
          own = Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
          return own;
        }
        if (r.status != 200) {
          own = std::make_shared<StatusError>(where, static_cast<int>(r.status));
          return own;
        }
        // No encoded byte is ever written into a file.
        if (!identity(r)) return own = encodedAnswer(where, r.header("Content-Encoding"));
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
        // Bytes past what is kept end the request; the last kept one does
        // not, so that an answer that ends there leaves its connection to
        // be used again.
        const bool beyond = static_cast<int64_t>(chunk.size()) > limit - read;
        chunk = chunk.substr(0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), limit - read)));
        read += static_cast<int64_t>(chunk.size());
        // The network hands over small pieces (HTTP/2 frames).
        if (!chunk.empty() && (own = sink.Append(buffer, chunk))) return own;
        return beyond || (!partial && read >= limit) ? kEnough : nullptr;
      },
      true});
  // Whatever arrived is kept, also when the body broke off.
  if (Err e = sink.Finish(&buffer); e && !own) return e;
  position += sink.written();
  RETURN_IF_ERROR(err);
  if (position == t.Size || (partial && position < t.Size)) return nullptr;
  return Wrap(ErrCorrupt, fmt::format("{}: {}: got {} bytes, want {}", Text(ErrCorrupt), where, position, t.Size));
}

Err Client::Ranges(const Context& ctx, const boost::urls::url& url, const std::vector<Span>& spans,
                   const std::function<Err(int64_t, std::string_view)>& sink, bool* multipart) const {
  if (multipart != nullptr) *multipart = false;
  if (spans.empty()) return nullptr;
  const std::string where(url.buffer());
  const bool several = spans.size() > 1;
  std::string value = "bytes=";
  for (size_t i = 0; i < spans.size(); ++i) value += fmt::format("{}{}-{}", i > 0 ? "," : "", spans[i].From, spans[i].To - 1);
  // Each span's next byte: the answer's bytes land there only, in order.
  std::vector<int64_t> next(spans.size());
  int64_t due = 0;  // bytes asked for that have not come
  for (size_t i = 0; i < spans.size(); ++i) {
    next[i] = spans[i].From;
    due += spans[i].To - spans[i].From;
  }
  auto land = [&](int64_t at, std::string_view data) -> Err {
    while (!data.empty()) {
      const auto it = std::partition_point(spans.begin(), spans.end(), [at](const Span& s) { return s.To <= at; });
      if (it == spans.end()) return nullptr;  // past the last span
      const size_t i = static_cast<size_t>(it - spans.begin());
      if (at < it->From) {  // between two spans
        const auto skip = static_cast<size_t>(std::min<int64_t>(it->From - at, static_cast<int64_t>(data.size())));
        at += static_cast<int64_t>(skip);
        data.remove_prefix(skip);
        continue;
      }
      const int64_t upto = std::min<int64_t>(at + static_cast<int64_t>(data.size()), it->To);
      // Bytes it holds already are not handed over twice; bytes past a
      // hole are not taken (they are asked for again).
      if (at <= next[i] && next[i] < upto) {
        RETURN_IF_ERROR(sink(next[i], data.substr(static_cast<size_t>(next[i] - at), static_cast<size_t>(upto - next[i]))));
        due -= upto - next[i];
        next[i] = upto;
      }
      data.remove_prefix(static_cast<size_t>(upto - at));
      at = upto;
    }
    return nullptr;
  };
  // The refusal of a request of several ranges is no word on single ones.
  auto refused = [&](std::string why) -> Err {
    if (several) return Wrap(ErrOneRange, fmt::format("{}: {}: {}", Text(ErrOneRange), where, why));
    return Wrap(ErrNoRange, fmt::format("{}: {}: {}", Text(ErrNoRange), where, why));
  };
  // A multipart answer is read no further than it brings what was asked:
  // a part, a byte or an epilogue past them ends the request, as a byte
  // beyond its range ends a single part. Not at the last byte asked, so
  // that an answer whose closing delimiter follows leaves its connection
  // to be used again. Unasked, a part (more of them than ranges, or one
  // that begins outside them) or a byte past the last range is a fault of
  // the server's; the reading of any answer is so bounded.
  size_t count = 0;  // parts begun
  auto part = [&](const Span& s) -> Err {
    if (due == 0) return kEnough;
    if (++count > spans.size()) return refused("a multipart answer of more parts than ranges asked");
    if (s.From < spans.front().From || s.From >= spans.back().To) {
      return refused(fmt::format("a multipart answer with a part at {}, outside the ranges asked", s.From));
    }
    return nullptr;
  };
  auto partData = [&](int64_t at, std::string_view data) -> Err {
    const bool beyond = at + static_cast<int64_t>(data.size()) > spans.back().To;
    RETURN_IF_ERROR(land(at, data));
    if (!beyond) return nullptr;
    return due == 0 ? kEnough : refused("a multipart answer with a part past the ranges asked");
  };
  std::optional<Multipart> parts;
  Span held;
  int64_t read = 0;  // of a single part's body
  Err err = get(ctx, {{"GET", where, {{"X-Velmorine-Launcher", Version}, {"Range", value}, {"Accept-Encoding", "identity"}}, {}},
      [&](const Response& r) -> Err {
        if (r.status == 206) {
          // Encoded bytes are a range of the encoded file: the server does
          // not do ranges for this one, whichever are asked.
          if (!identity(r)) {
            return Wrap(ErrNoRange, fmt::format("{}: {}: ranges sent encoded ({})", Text(ErrNoRange), where,
                                                r.header("Content-Encoding")));
          }
          if (auto boundary = byterangesBoundary(r.header("Content-Type"))) {
            if (multipart != nullptr) *multipart = true;
            parts.emplace(std::move(*boundary), part, partData);
            return nullptr;
          }
          // One part: from where the first was asked, however far it goes.
          const std::optional<Span> h = rangeHeld(r);
          if (h && h->From == spans.front().From) {
            held = *h;
            return nullptr;
          }
          return refused("bad Content-Range");
        }
        if (r.status == 200) return refused("a 200 answer");
        if (r.status == 416) return Wrap(ErrRangeNotSatisfiable, fmt::format("{}: {}", Text(ErrRangeNotSatisfiable), where));
        // Guards against range floods refuse a Range header of many fields
        // (400, 403, 413, 431): single ranges are asked instead, and answer
        // for themselves. Not a missing file (404, 410) nor a busy server
        // (408, 429), which say nothing of ranges.
        if (several && r.status >= 400 && r.status < 500 && r.status != 404 && r.status != 410 && r.status != 408 &&
            r.status != 429) {
          return refused(fmt::format("HTTP {}", r.status));
        }
        return std::make_shared<StatusError>(where, static_cast<int>(r.status));
      },
      [&](std::string_view chunk) -> Err {
        if (parts) {
          Err e = parts->Feed(chunk);
          if (e && several && Is(e, ErrNoRange)) return refused(Text(e));
          if (!e && parts->Over()) return kEnough;
          return e;
        }
        // The answer ends by itself after its range, and its connection is
        // used again; only bytes beyond what was asked end the request.
        const int64_t at = held.From + read;
        const int64_t room = std::min(held.To, spans.back().To) - at;
        const bool beyond = static_cast<int64_t>(chunk.size()) > room;
        if (beyond) chunk = chunk.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
        read += static_cast<int64_t>(chunk.size());
        if (!chunk.empty()) RETURN_IF_ERROR(land(at, chunk));
        return beyond ? kEnough : nullptr;
      },
      true});
  return err;
}

Err Client::Range(const Context& ctx, const boost::urls::url& url, int64_t from, int64_t to,
                  const std::function<Err(std::string_view)>& sink, Counter* counter) const {
  int64_t pos = from;
  return Retry(ctx, counter, [&](bool& progressed) -> Err {
    while (pos < to) {
      const int64_t before = pos;
      Err e = Ranges(ctx, url, {{pos, to}}, [&](int64_t, std::string_view data) -> Err {
        pos += static_cast<int64_t>(data.size());
        progressed = true;
        return sink(data);
      });
      RETURN_IF_ERROR(e);
      // An answer that ended cleanly with none of the bytes: the server says
      // it sends them and does not.
      if (pos == before) {
        return Wrap(ErrNoRange, fmt::format("{}: {}: an answer of no bytes at {}", Text(ErrNoRange), url.buffer(), pos));
      }
    }
    return nullptr;
  });
}

}  // namespace velmorine::fetch
