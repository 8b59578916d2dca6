#include "chunk/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "base/fs.h"
#include "durable/side.h"
#include "durable/sink.h"
#include "chunk/fetcher.h"

namespace velmorine::chunk {

namespace {

// How far ahead of the writer the pieces are decided, in bytes of the new
// file: the fetches among them go out that early, and the writer waits on
// the network only when it catches up with it. The old bytes compared to
// decide them are read again by the writer while the page cache holds them.
constexpr int64_t kAhead = int64_t{64} << 20;
// What may be asked for and not yet written, the bytes the fetcher holds
// for the writer at most.
constexpr int64_t kAheadFetched = kFetchedAhead;
// The writer hands on at most this much of a piece at a time, so that
// deciding the next pieces (and so the next fetches) goes on meanwhile.
constexpr int64_t kSlice = int64_t{1} << 20;

}  // namespace

Err BuildFrom(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
              const std::string& oldPath, dev_t& dev, const std::function<int64_t(int64_t)>& fetchedBefore,
              const NextFunc& next) {
  ASSIGN_OR_RETURN(durable::SideFile side, durable::SideFile::Resume(t.Path + ".part", t.Size));
  dev = side.dev();
  int64_t pos = side.kept();
  counter.Found(fetchedBefore(pos));

  const Fd old(::open(oldPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  const bool haveOld = old && ::fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Written and hashed on threads of their own, as a download is, while
  // this one decides, reads and takes the next pieces.
  // Bytes read from the old copy are not transferred. Every byte of the
  // new file, however it came, counts as built once on stable storage:
  // the disk sets the build's pace (the writes into the page cache ran
  // ahead of it, and 1 GiB written waited 0.6 s more for its last flush).
  int64_t flushed = 0;  // read once the sink's threads are joined
  durable::Sink sink(side, t.Size - pos >= durable::kSinkWriteBack, nullptr, [&](int64_t n) {
    flushed += n;
    counter.Built(n);
  });
  // What was written and not yet reported, once the file is flushed or
  // the build ends short of it (its side file keeps the bytes).
  auto rest = [&] { counter.Built(sink.written() - flushed); };
  std::string out;
  out.reserve(durable::kSinkChunk);
  // Declared after the sink: it stops, its threads joined, before the sink goes.
  Fetcher fetcher(ctx, client, t.URL, counter);

  // The pieces decided from pos on, not yet written, in order; the front
  // one may be written in part.
  std::deque<Piece> queue;
  int64_t decided = pos;  // where they end
  bool more = true;
  Err planned;  // what ended the deciding, written up to first
  auto ask = [&](int64_t from, int64_t to) {
    counter.Planned(to - from);
    fetcher.Ask(from, to);
  };
  auto decide = [&]() -> Err {
    Piece p;
    ASSIGN_OR_RETURN(more, next(decided, p));
    if (!more || p.Offset + p.Length <= decided) return nullptr;
    // A resumed side file holds the start of this one.
    if (const int64_t skip = decided - p.Offset; skip > 0) {
      p.Offset += skip;
      p.Length -= skip;
      if (p.From >= 0) p.From += skip;
    }
    decided = p.Offset + p.Length;
    if (p.From >= 0) {
      if (!queue.empty() && queue.back().From >= 0 && queue.back().From + queue.back().Length == p.From) {
        queue.back().Length += p.Length;
      } else {
        queue.push_back(p);
      }
      return nullptr;
    }
    // Old bytes between two fetched pieces, fewer than what one more
    // request costs, are fetched with them: a little more beats waiting.
    // (Not the front piece, which the writer may have begun.)
    if (queue.size() >= 2 && queue.back().From >= 0 && queue[queue.size() - 2].From < 0 &&
        queue.back().Length < fetcher.Gap()) {
      const Piece gap = queue.back();
      queue.pop_back();
      ask(gap.Offset, gap.Offset + gap.Length);
      queue.back().Length += gap.Length;
    }
    ask(p.Offset, p.Offset + p.Length);
    if (!queue.empty() && queue.back().From < 0) {
      queue.back().Length += p.Length;
    } else {
      queue.push_back(p);
    }
    return nullptr;
  };
  Err err = [&]() -> Err {
    for (;;) {
      RETURN_IF_ERROR(ctx.Error());
      // Decided ahead while there is room: the fetches go out as soon as
      // they are known.
      while (more && !planned && decided - pos < kAhead && fetcher.Ahead() < kAheadFetched) {
        if ((planned = decide())) more = false;
      }
      // What is gathered for the next request goes once nothing more will
      // join it for a while: the writer nears it, nothing more is decided,
      // or the fetcher holds all it may.
      if (const int64_t g = fetcher.Gathered();
          g >= 0 && (!more || g - pos < kAhead / 2 || fetcher.Ahead() >= kAheadFetched)) {
        fetcher.Send();
      }
      if (queue.empty()) return planned;
      Piece& p = queue.front();
      const int64_t skip = pos - p.Offset;
      const int64_t n = std::min<int64_t>(p.Length - skip, kSlice);
      if (p.From >= 0) {
        // The old copy is gone or shorter than when it was cut: the result
        // will not match, and a whole download follows.
        if (!haveOld) return ErrMismatch;
        int64_t at = p.From + skip;
        for (int64_t left = n; left > 0;) {
          const size_t had = out.size();
          out.resize(had + static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(durable::kSinkChunk - had))));
          const ssize_t got = ::pread(old.get(), out.data() + had, out.size() - had, at);
          if (got <= 0) out.resize(had);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return PathErr("read", oldPath, errno);
          if (got == 0) return ErrMismatch;
          out.resize(had + static_cast<size_t>(got));
          if (out.size() == durable::kSinkChunk) RETURN_IF_ERROR(sink.Push(out));
          at += got;
          left -= got;
          pos += got;
        }
      } else {
        RETURN_IF_ERROR(fetcher.Take(pos, pos + n, [&](std::string_view data) -> Err {
          RETURN_IF_ERROR(sink.Append(out, data));
          pos += static_cast<int64_t>(data.size());
          return nullptr;
        }));
      }
      if (pos == p.Offset + p.Length) queue.pop_front();
    }
  }();
  // Whichever way the pieces ended, what was gathered is written: it is the
  // file's next bytes (fetched ones too), and a run resumed later, or the
  // whole download after a mismatch, does not fetch it again. The sink's
  // own error wins: after a failed flush nothing it covered is kept, and
  // the file's later flushes would not report it again.
  if (Err finished = sink.Finish(&out)) {
    rest();
    return finished;
  }
  if (err) {
    rest();
    return err;
  }
  // A side file that does not hash to the file's digest is emptied: it is
  // no prefix of the file.
  Err e = side.Finish(t.SHA256);
  rest();
  if (As<durable::DigestError>(e) != nullptr) return Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  return e;
}


Err Build(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
          const CutPieces& plan, const std::string& oldPath, dev_t& dev) {
  size_t k = 0;
  return BuildFrom(ctx, client, counter, t, oldPath, dev, [&plan](int64_t pos) { return plan.FetchBefore(pos); },
                   [&](int64_t, Piece& p) -> Result<bool> {
                     if (k == plan.Pieces.size()) return false;
                     p = plan.Pieces[k++];
                     return true;
                   });
}

}  // namespace velmorine::chunk
