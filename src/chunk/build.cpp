#include "chunk/build.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "durable/side.h"
#include "durable/sink.h"

namespace velmorine::chunk {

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
  // this one reads and fetches the next pieces.
  // Bytes read from the old copy are not transferred: Build counts only
  // what it fetches.
  durable::Sink sink(side, t.Size - pos >= durable::kSinkWriteBack);
  std::string out;
  out.reserve(durable::kSinkChunk);
  Err err = [&]() -> Err {
    for (Piece p; pos < t.Size;) {
      ASSIGN_OR_RETURN(const bool more, next(pos, p));
      if (!more) break;
      if (p.Offset + p.Length <= pos) continue;
      RETURN_IF_ERROR(ctx.Error());
      const int64_t skip = pos - p.Offset;
      if (p.From >= 0) {
        // The old copy is gone or shorter than when it was cut: the result
        // will not match, and a whole download follows.
        if (!haveOld) return ErrMismatch;
        int64_t at = p.From + skip;
        int64_t left = p.Length - skip;
        while (left > 0) {
          const size_t had = out.size();
          out.resize(had + static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(durable::kSinkChunk - had))));
          const ssize_t n = ::pread(old.get(), out.data() + had, out.size() - had, at);
          if (n <= 0) out.resize(had);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return PathErr("read", oldPath, errno);
          if (n == 0) return ErrMismatch;
          out.resize(had + static_cast<size_t>(n));
          if (out.size() == durable::kSinkChunk) RETURN_IF_ERROR(sink.Push(out));
          at += n;
          left -= n;
          pos += n;
        }
        continue;
      }
      counter.Planned(p.Offset + p.Length - pos);
      RETURN_IF_ERROR(client.Range(ctx, t.URL, pos, p.Offset + p.Length, [&](std::string_view data) -> Err {
        RETURN_IF_ERROR(sink.Append(out, data));
        pos += static_cast<int64_t>(data.size());
        counter.Transferred(static_cast<int64_t>(data.size()));
        return nullptr;
      }));
    }
    return nullptr;
  }();
  // Whichever way the pieces ended, what was gathered is written: it is the
  // file's next bytes (fetched ones too), and a run resumed later, or the
  // whole download after a mismatch, does not fetch it again. The sink's
  // own error wins: after a failed flush nothing it covered is kept, and
  // the file's later flushes would not report it again.
  RETURN_IF_ERROR(sink.Finish(&out));
  RETURN_IF_ERROR(err);
  // A side file that does not hash to the file's digest is emptied: it is
  // no prefix of the file.
  Err e = side.Finish(t.SHA256);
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
