#include "chunk/fetcher.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velmorine::chunk {
namespace {

using namespace std::chrono_literals;

// A job's pieces that a server answering one range per request makes jobs
// of their own.
const Err kSplit = NewError("chunk: one range per request");

// What the head of a part of a multipart answer costs, about: a stretch
// shorter than it is fetched rather than asked for as a part of its own.
constexpr int64_t kPartHead = 128;
// Answers shorter than these tell nothing of the speed.
constexpr int64_t kTimedBytes = int64_t{64} << 10;
constexpr auto kTimed = 2ms;

}  // namespace

struct Fetcher::Piece {
  int64_t From = 0;
  int64_t To = 0;
  std::unique_ptr<char[]> buf;  // made at its first byte
  int64_t got = 0;              // arrived, from From on; written by its job's thread only
  int64_t taken = 0;            // handed over
  Err err;
  int64_t length() const { return To - From; }
};

Fetcher::Fetcher(const Context& ctx, const fetch::Client& client, boost::urls::url url, fetch::Counter& counter)
    : Fetcher(ctx, client, std::move(url), counter, Options{}) {}

Fetcher::Fetcher(const Context& ctx, const fetch::Client& client, boost::urls::url url, fetch::Counter& counter,
                 Options o)
    : client_(client), url_(std::move(url)), counter_(counter), o_(o) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

Fetcher::~Fetcher() { stop(); }

void Fetcher::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cancel_();
  jobsCv_.notify_all();
  bytesCv_.notify_all();
  threads_.clear();
}

Fetcher::Piece* Fetcher::piece(size_t n) {
  if (n < base_ || n - base_ >= pieces_.size()) return nullptr;
  return pieces_[n - base_].get();
}

void Fetcher::Ask(int64_t from, int64_t to) {
  std::unique_lock lock(mu_);
  // What an answer to the pieces gathered brings once they reach upto:
  // their bytes, or from a server that joins them, all from the first on.
  auto brought = [&](int64_t upto, int64_t more) {
    if (mode_ == Mode::Joined) return upto - pieces_[gathering_.First - base_]->From;
    return gathering_.Bytes + more;
  };
  while (from < to) {
    // Bytes that follow the last piece gathered join it, up to a job's length.
    if (gathering_.Count > 0 && gathering_.First + gathering_.Count == base_ + pieces_.size()) {
      Piece& last = *pieces_.back();
      const int64_t n = std::min({to - from, last.From + o_.Job - from, o_.Job - brought(from, 0)});
      if (last.To == from && n > 0) {
        last.To += n;
        gathering_.Bytes += n;
        ahead_ += n;
        from += n;
        continue;
      }
    }
    const int64_t n = std::min(to - from, o_.Job);
    if (gathering_.Count > 0 &&
        (mode_ == Mode::One || gathering_.Count >= o_.Spans || brought(from + n, n) > o_.Job)) {
      lock.unlock();
      Send();
      lock.lock();
    }
    auto p = std::make_unique<Piece>();
    p->From = from;
    p->To = from + n;
    pieces_.push_back(std::move(p));
    if (gathering_.Count == 0) gathering_ = {base_ + pieces_.size() - 1, 0, 0};
    ++gathering_.Count;
    gathering_.Bytes += n;
    ahead_ += n;
    from += n;
  }
}

void Fetcher::Send() {
  std::lock_guard lock(mu_);
  if (gathering_.Count == 0) return;
  const Job j = gathering_;
  gathering_ = {};
  if (stopped_) return;
  if (failed_) {
    // After a failure nothing is sent: these pieces fail of it.
    for (size_t n = j.First; n < j.First + j.Count; ++n) {
      if (Piece* p = piece(n); p != nullptr && !p->err) p->err = failed_;
    }
    bytesCv_.notify_all();
    return;
  }
  queue_.push_back(j);
  // Threads start as requests come, up to their number.
  if (static_cast<int>(threads_.size()) < o_.Threads) threads_.emplace_back([this] { run(); });
  jobsCv_.notify_one();
}

int64_t Fetcher::Ahead() const {
  std::lock_guard lock(mu_);
  return ahead_;
}

int64_t Fetcher::Gathered() const {
  std::lock_guard lock(mu_);
  if (gathering_.Count == 0) return -1;
  return pieces_[gathering_.First - base_]->From;
}

int64_t Fetcher::Gap() const {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::Several) return kPartHead;
  // Joined: what lies between two ranges of a request comes anyway.
  if (mode_ != Mode::One || rtt_ == std::chrono::nanoseconds::max() || timed_.count() == 0) return 0;
  // What one request brings in a round trip at the speed each got.
  const double rate = static_cast<double>(timedBytes_) / std::chrono::duration<double>(timed_).count();
  return static_cast<int64_t>(rate * std::chrono::duration<double>(rtt_).count());
}

Fetcher::Mode Fetcher::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

int64_t Fetcher::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Fetcher::run() {
  for (;;) {
    Job j;
    bool probe = false;
    {
      std::unique_lock lock(mu_);
      // Until the first request of several ranges is answered, the others
      // of several wait: its answer tells how to ask them.
      auto takeable = [&](const Job& job) { return mode_ != Mode::Unknown || job.Count == 1 || !probing_; };
      std::deque<Job>::iterator it;
      jobsCv_.wait(lock, [&] {
        if (stopped_) return true;
        it = std::find_if(queue_.begin(), queue_.end(), takeable);
        return it != queue_.end();
      });
      if (stopped_) return;
      j = *it;
      queue_.erase(it);
      if (j.Count > 1 && mode_ == Mode::Unknown) probing_ = probe = true;
    }
    Err e = fetch(j);
    std::lock_guard lock(mu_);
    if (probe) probing_ = false;
    if (e == kSplit) {
      // Each piece still to come is a request of its own, in order.
      for (size_t n = j.First + j.Count; n-- > j.First;) {
        if (Piece* p = piece(n); p != nullptr && p->got < p->length()) queue_.push_front({n, 1, p->length() - p->got});
      }
      e = nullptr;
    }
    if (e) {
      // No request is sent any more: the pieces of this job and of those
      // waiting fail of its error once their bytes so far are taken, and
      // the jobs under way end (their bytes may come before the failed
      // piece's).
      auto failJob = [&](const Job& job) {
        for (size_t n = job.First; n < job.First + job.Count; ++n) {
          if (Piece* p = piece(n); p != nullptr && p->got < p->length() && !p->err) p->err = e;
        }
      };
      failJob(j);
      for (const Job& q : queue_) failJob(q);
      queue_.clear();
      if (!failed_) failed_ = e;
      bytesCv_.notify_all();
    }
    jobsCv_.notify_all();
  }
}

Err Fetcher::fetch(const Job& j) {
  return client_.Retry(ctx_, &counter_, [&](bool& progressed) -> Err {
    for (;;) {
      std::vector<fetch::Span> spans;
      // The piece of each span, which stays while its bytes are still to
      // come (a piece is let go once taken whole), and its number.
      std::vector<Piece*> of;
      std::vector<size_t> numbers;
      Mode mode;
      {
        std::lock_guard lock(mu_);
        for (size_t n = j.First; n < j.First + j.Count; ++n) {
          Piece* p = piece(n);
          if (p == nullptr || p->got == p->length()) continue;
          spans.push_back({p->From + p->got, p->To});
          of.push_back(p);
          numbers.push_back(n);
        }
        mode = mode_;
        if (!spans.empty()) ++requests_;
      }
      if (spans.empty()) return nullptr;
      const bool several = spans.size() > 1;
      if (several && mode == Mode::One) {
        std::lock_guard lock(mu_);
        --requests_;
        return kSplit;
      }
      bool multipart = false;
      int64_t arrived = 0;
      const Clock::time_point sent = Clock::now();
      Clock::time_point first{};
      Err err = client_.Ranges(ctx_, url_, spans, [&](int64_t at, std::string_view data) -> Err {
        if (arrived == 0) first = Clock::now();
        // The span that holds at: its piece's next bytes (Ranges hands each
        // span's bytes over in order, none twice).
        const auto s = std::partition_point(spans.begin(), spans.end(), [at](const fetch::Span& sp) { return sp.To <= at; });
        Piece* p = of[static_cast<size_t>(s - spans.begin())];
        {
          std::lock_guard lock(mu_);
          if (!p->buf) p->buf = std::make_unique<char[]>(static_cast<size_t>(p->length()));
        }
        // Only this thread writes past got, and the taker reads before it.
        std::memcpy(p->buf.get() + (at - p->From), data.data(), data.size());
        // Counted before the taker can see them.
        counter_.Transferred(static_cast<int64_t>(data.size()));
        arrived += static_cast<int64_t>(data.size());
        progressed = true;
        {
          std::lock_guard lock(mu_);
          p->got = at - p->From + static_cast<int64_t>(data.size());
        }
        bytesCv_.notify_all();
        return nullptr;
      }, &multipart);
      const Clock::time_point end = Clock::now();
      bool missing = false;
      {
        std::lock_guard lock(mu_);
        // A piece whose bytes all came may be taken and gone already.
        for (size_t n : numbers) {
          const Piece* p = piece(n);
          missing = missing || (p != nullptr && p->got < p->length());
        }
        if (arrived > 0) {
          rtt_ = std::min(rtt_, std::chrono::duration_cast<std::chrono::nanoseconds>(first - sent));
          if (arrived >= kTimedBytes && end - first >= kTimed) {
            timedBytes_ += arrived;
            timed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(end - first);
          }
        }
        if (several) {
          // A server that answers several ranges with the first alone, or
          // not at all, is asked one range at a time from now on; one that
          // answers them all, in parts or in one, several at a time.
          if (Is(err, fetch::ErrOneRange) || (!err && !multipart && missing)) {
            mode_ = Mode::One;
          } else if (!err && mode_ == Mode::Unknown) {
            mode_ = multipart ? Mode::Several : Mode::Joined;
          }
        }
      }
      if (several && Is(err, fetch::ErrOneRange)) return kSplit;
      RETURN_IF_ERROR(err);
      // An answer that ended cleanly with none of the bytes: the server says
      // it sends them and does not.
      if (arrived == 0) {
        return Wrap(fetch::ErrNoRange,
                    fmt::format("{}: {}: an answer of none of the bytes asked", Text(fetch::ErrNoRange), url_.buffer()));
      }
    }
  });
}

Err Fetcher::Take(int64_t from, int64_t to, const std::function<Err(std::string_view)>& sink) {
  while (from < to) {
    Piece* p = nullptr;
    int64_t avail = 0;
    {
      std::unique_lock lock(mu_);
      if (pieces_.empty() || pieces_.front()->From + pieces_.front()->taken != from) {
        return NewError(fmt::format("chunk: bytes at {} taken out of order", from));
      }
      p = pieces_.front().get();
      // Bytes about to be waited for go out now if they were only gathered.
      if (gathering_.Count > 0 && gathering_.First == base_) {
        lock.unlock();
        Send();
        lock.lock();
      }
      bytesCv_.wait(lock, [&] { return p->got > p->taken || p->err || stopped_; });
      if (p->got == p->taken) return p->err ? p->err : ErrCanceled;
      avail = std::min(p->got, to - p->From) - p->taken;
    }
    RETURN_IF_ERROR(sink(std::string_view(p->buf.get() + p->taken, static_cast<size_t>(avail))));
    std::lock_guard lock(mu_);
    p->taken += avail;
    ahead_ -= avail;
    from += avail;
    if (p->taken == p->length()) {
      pieces_.pop_front();
      ++base_;
    }
  }
  return nullptr;
}

}  // namespace velmorine::chunk
