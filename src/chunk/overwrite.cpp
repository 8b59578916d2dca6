// Overwrite: one pass over an old copy whose bytes kept their places. The
// caller's thread compares each new chunk with the old bytes at its offset
// and hands the blocks that differ to four fetchers, which write them there;
// a second thread hashes the result whole as it becomes final, right behind
// the comparison, so that the proof costs no second pass of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "chunk/overwrite.h"
#include "chunk/plan.h"
#include "durable/side.h"

namespace velmorine::chunk {
namespace {

constexpr int kFetchers = 4;
constexpr size_t kHashRead = size_t{1} << 20;
// Comparing stays this close ahead of the hash, so that the bytes it read
// are still in the page cache when the hash reads them again.
constexpr int64_t kLead = int64_t{256} << 20;
// One Range request at most, and how far the old bytes looked at for moves
// reach (the window is at least as long).
constexpr int64_t kJob = int64_t{4} << 20;
constexpr int64_t kRecheck = int64_t{1} << 20;
// Old bytes the new end holds again, in chunks: past this many, they are
// followed there rather than fetched.
constexpr int64_t kReusedEnd = 128;

struct Job {
  int64_t From = 0;
  int64_t To = 0;
  bool Done = false;
};

// What the three sides share: the compared offset, the jobs and how far
// the hash got, under one lock; the first error stops them all. Each side
// waits on its own condition, and the hash is woken only once a useful
// stretch is final: a wake-up per chunk costs more than its hashing.
class Pass {
 public:
  explicit Pass(CancelFunc cancel) : cancel_(std::move(cancel)) {}

  void Fail(Err e) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = e;
    }
    cancel_(e);
    jobsCv_.notify_all();
    finalCv_.notify_all();
    hashedCv_.notify_all();
  }
  // A transfer that broke: no job is handed out any more, but the other
  // fetchers finish theirs, so that the bytes already on their way are
  // written, not thrown away to be fetched again by the next run.
  void Stop(Err e) {
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = e;
    }
    jobsCv_.notify_all();
    finalCv_.notify_all();
    hashedCv_.notify_all();
  }
  Err Error() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Everything before offset is compared, and its jobs handed out.
  void Decided(int64_t offset) {
    std::lock_guard lock(mu_);
    decided_ = offset;
    wakeHash();
  }
  void Add(int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    jobs_.push_back({from, to});
    jobsCv_.notify_one();
  }
  void Compared(int64_t size) {
    std::lock_guard lock(mu_);
    decided_ = size;
    compared_ = true;
    jobsCv_.notify_all();
    finalCv_.notify_all();
  }
  // The next job for a fetcher; false when there is none left to take.
  bool Take(size_t& k, Job& j) {
    std::unique_lock lock(mu_);
    jobsCv_.wait(lock, [&] { return err_ || taken_ < jobs_.size() || compared_; });
    if (err_ || taken_ == jobs_.size()) return false;
    k = taken_++;
    j = jobs_[k];
    return true;
  }
  void Done(size_t k) {
    std::lock_guard lock(mu_);
    jobs_[k].Done = true;
    while (undone_ < jobs_.size() && jobs_[undone_].Done) ++undone_;
    wakeHash();
  }
  // Waits until bytes past from are final; the offset up to which they
  // are, or -1 after an error.
  int64_t Final(int64_t from) {
    std::unique_lock lock(mu_);
    hashAt_ = from;
    finalCv_.wait(lock, [&] { return err_ || (frontier() >= std::min(from + kWake, end()) && frontier() > from); });
    return err_ ? -1 : frontier();
  }
  void Hashed(int64_t offset) {
    std::lock_guard lock(mu_);
    hashed_ = offset;
    if (nearWaits_) hashedCv_.notify_one();
  }
  // Waits until the hash is at most lead behind offset; false after an error.
  bool Near(int64_t offset, int64_t lead) {
    std::unique_lock lock(mu_);
    ++nearWaits_;
    hashedCv_.wait(lock, [&] { return err_ || hashed_ + lead >= offset; });
    --nearWaits_;
    return !err_;
  }

 private:
  static constexpr int64_t kWake = int64_t{1} << 20;
  int64_t frontier() const { return undone_ < jobs_.size() ? std::min(decided_, jobs_[undone_].From) : decided_; }
  // Where the final bytes will end: while comparing goes on, the hash waits
  // for a whole stretch.
  int64_t end() const { return compared_ ? decided_ : std::numeric_limits<int64_t>::max(); }
  void wakeHash() {
    const int64_t f = frontier();
    if (f > hashAt_ && f >= std::min(hashAt_ + kWake, end())) finalCv_.notify_one();
  }

  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable jobsCv_, finalCv_, hashedCv_;
  Err err_;
  std::vector<Job> jobs_;
  size_t taken_ = 0;
  size_t undone_ = 0;  // the first job not yet written
  int64_t decided_ = 0;
  int64_t hashed_ = 0;
  int64_t hashAt_ = 0;  // where the hash waits
  int nearWaits_ = 0;
  bool compared_ = false;
};

}  // namespace

Err Overwrite(const Context& ctx, const fetch::Client& client, fetch::Counter& counter, const fetch::Target& t,
              const Index& idx, const std::string& oldPath, dev_t& dev, const std::function<void(int64_t)>& read) {
  auto opened = durable::SideFile::InPlace(oldPath, t.Size);
  if (!opened) {
    // Never written into while another name shows it.
    if (Is(opened.error(), durable::ErrShared)) {
      return Wrap(ErrNotInPlace, fmt::format("{}: {}: shared", Text(ErrNotInPlace), oldPath));
    }
    // Bytes an earlier run wrote into it whose flush now fails may not be
    // on the disk: the copy is no source any more.
    if (Is(opened.error(), ErrFlush)) {
      return Wrap(ErrMismatch, fmt::format("{}: {}: {}", Text(ErrMismatch), oldPath, Text(opened.error())));
    }
    return opened.error();
  }
  durable::SideFile& side = *opened;
  dev = side.dev();
  const int64_t oldSize = side.length();
  (void)::posix_fadvise(side.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);

  auto [pctx, cancel] = WithCancel(ctx);
  Pass pass(cancel);
  durable::Sha256& hasher = side.hasher();
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    std::vector<uint8_t> buf(kHashRead);
    int64_t h = 0;
    while (h < idx.Size) {
      const int64_t until = pass.Final(h);
      if (until < 0) return;
      while (h < until) {
        size_t got = 0;
        const auto want = static_cast<size_t>(std::min<int64_t>(until - h, kHashRead));
        if (Err e = PreadAll(side.fd(), buf.data(), want, h, oldPath, got)) return pass.Fail(e);
        // Shortened meanwhile: the result will not match.
        if (got != want) return pass.Fail(Wrap(ErrMismatch, fmt::format("{}: {}: shrank", Text(ErrMismatch), oldPath)));
        hasher.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), got));
        h += static_cast<int64_t>(got);
      }
      pass.Hashed(h);
    }
  });
  for (int k = 0; k < kFetchers; ++k) {
    threads.emplace_back([&, pctx = pctx] {
      size_t n = 0;
      Job j;
      while (pass.Take(n, j)) {
        int64_t pos = j.From;
        Err e = client.Range(pctx, t.URL, j.From, j.To, [&](std::string_view data) -> Err {
          RETURN_IF_ERROR(PwriteAll(side.fd(), data, pos, oldPath));
          pos += static_cast<int64_t>(data.size());
          counter.Transferred(static_cast<int64_t>(data.size()));
          return nullptr;
        }, &counter);
        if (!e && pos != j.To) e = PathErr("write", oldPath, EIO);
        if (e) return pass.Stop(e);
        pass.Done(n);
      }
    });
  }
  auto stop = [&](Err e) {
    pass.Fail(e);
    threads.clear();
    return e;
  };

  // Looks at the old bytes from at on, cut as the new file was: a chunk
  // of them that the new file holds somewhere else means its bytes moved
  // (an insertion, a deletion), which a cut of the whole copy handles far
  // better. The first cut from an arbitrary offset is not the file's own
  // and is skipped.
  std::unordered_set<Digest, DigestHash> wanted;
  std::vector<uint8_t> window;
  auto movedFrom = [&](int64_t at) -> Result<bool> {
    if (wanted.empty()) {
      wanted.reserve(idx.Chunks.size());
      for (const Chunk& c : idx.Chunks) wanted.insert(c.SHA256);
      window.resize(std::max<size_t>(size_t{1} << 20, size_t{2} * idx.P.Max));
    }
    ASSIGN_OR_RETURN(const Window w, CutWindow(idx.P, side.fd(), oldPath, at, oldSize, window, [&](const Digest& d, int64_t off) {
      if (!wanted.contains(d)) return false;
      auto c = std::lower_bound(idx.Chunks.begin(), idx.Chunks.end(), off,
                                [](const Chunk& ch, int64_t o) { return ch.Offset < o; });
      return c == idx.Chunks.end() || c->Offset != off || c->SHA256 != d;
    }));
    return w.Stopped;
  };
  // A file that lost bytes before its end had the bytes after them moved
  // back by as much: they are looked for there too, or a stretch cut out
  // longer than the window would be fetched whole as changed bytes.
  auto moved = [&](int64_t at) -> Result<bool> {
    ASSIGN_OR_RETURN(const bool here, movedFrom(at));
    if (here || oldSize <= idx.Size) return here;
    return movedFrom(at + (oldSize - idx.Size));
  };

  // A new end past the copy's is fetched, unless it holds the copy's bytes
  // again (an archive that appends new copies of what it holds): the bytes
  // of its chunks, by digest, taken out as the comparing finds them here.
  std::unordered_map<Digest, int64_t, DigestHash> atEnd;
  int64_t reused = 0;
  for (auto c = std::lower_bound(idx.Chunks.begin(), idx.Chunks.end(), oldSize,
                                 [](const Chunk& ch, int64_t o) { return ch.Offset < o; });
       c != idx.Chunks.end(); ++c) {
    atEnd[c->SHA256] += c->Length;
  }
  std::vector<uint8_t> buf(idx.P.Max);
  Job pending{-1, -1};
  auto dispatch = [&] {
    if (pending.From >= 0) {
      counter.Planned(pending.To - pending.From);
      pass.Add(pending.From, pending.To);
    }
    pending = {-1, -1};
  };
  // Old bytes before this were looked at for moves already: however the
  // changes are scattered, looking costs at most one more pass.
  int64_t lookedTo = 0;
  for (size_t i = 0; i < idx.Chunks.size(); ++i) {
    const Chunk& c = idx.Chunks[i];
    if ((i & 63) == 0) {
      if (Err e = ctx.Error()) return stop(e);
      if (!pass.Near(c.Offset, kLead)) break;
    }
    // A file that grows has its new end fetched.
    const auto have = static_cast<size_t>(std::clamp<int64_t>(oldSize - c.Offset, 0, c.Length));
    size_t got = 0;
    if (Err e = PreadAll(side.fd(), buf.data(), have, c.Offset, oldPath, got)) return stop(e);
    if (got != have) return stop(Wrap(ErrMismatch, fmt::format("{}: {}: shrank", Text(ErrMismatch), oldPath)));
    if (read) read(static_cast<int64_t>(got));
    if (got == c.Length && Hash(buf.data(), got) == c.SHA256) {
      if (auto e = atEnd.find(c.SHA256); e != atEnd.end()) {
        reused += e->second;
        atEnd.erase(e);
        if (reused > kReusedEnd * static_cast<int64_t>(idx.P.Avg)) {
          return stop(Wrap(ErrNotInPlace, fmt::format("{}: {}: old bytes at the new end", Text(ErrNotInPlace), oldPath)));
        }
      }
      dispatch();
      pass.Decided(c.Offset + c.Length);
      continue;
    }
    if (c.Offset >= lookedTo) {
      auto m = moved(c.Offset);
      if (!m) return stop(m.error());
      if (*m) return stop(Wrap(ErrNotInPlace, fmt::format("{}: {}: bytes moved", Text(ErrNotInPlace), oldPath)));
      lookedTo = c.Offset + kRecheck;
    }
    const uint64_t blocks = idx.BlockCount(i);
    for (uint64_t b = 0; b < blocks; ++b) {
      const auto off = static_cast<size_t>(b * idx.B.Size);
      const size_t len = std::min<size_t>(idx.B.Size, c.Length - off);
      if (off + len <= got && BlockDigest(idx.B, buf.data() + off, len) == idx.BlockDigest(i, b)) continue;
      const int64_t at = c.Offset + static_cast<int64_t>(off);
      if (pending.From >= 0 && pending.To == at && pending.To - pending.From < kJob) {
        pending.To += static_cast<int64_t>(len);
      } else {
        dispatch();
        pending = {at, at + static_cast<int64_t>(len)};
      }
    }
    // A job that ends before this chunk does can grow no more: held back,
    // it would hold the hash, and with it the comparing, at its start (a
    // chunk whose digest differs while all its blocks match, as an index
    // whose digests disagree says of every chunk).
    if (pending.To != c.Offset + c.Length) dispatch();
    pass.Decided(pending.From >= 0 ? pending.From : c.Offset + c.Length);
  }
  if (Err e = pass.Error()) {
    threads.clear();  // the fetchers end the jobs they hold
    return e;
  }
  dispatch();
  pass.Compared(idx.Size);
  threads.clear();  // the fetchers run out of jobs, the hash reaches the end
  if (Err e = pass.Error()) return e;
  if (Err e = ctx.Error()) return e;
  const Err mismatch = Wrap(ErrMismatch, fmt::format("{}: {}", Text(ErrMismatch), t.Path));
  if (idx.Size != t.Size) return mismatch;
  Err e = side.Finish(t.SHA256);
  return As<durable::DigestError>(e) != nullptr ? mismatch : e;
}

}  // namespace velmorine::chunk
