// The parallel range fetcher of a build beside an old copy: the bytes it
// asks for are fetched on threads of their own, ahead of the writer that
// needs them in file order, so that the build waits on a round trip only
// when the writer catches up with the network. Pieces asked for are
// gathered into requests: several ranges in one where the server answers
// so (multipart/byteranges, or one part from the first range to the
// last), else one range each; the first request of several ranges tells
// which, and its answer decides for the rest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "fetch/client.h"
#include "fetch/meter.h"

namespace velmorine::chunk {

class Fetcher {
 public:
  struct Options {
    int Threads = 4;
    // One range, and one request, hold at most this many bytes; a request
    // at most Spans ranges: a Range header of at most 2.6 KB (servers
    // refuse heads past 8 KiB, and some answer too many ranges with the
    // whole file: Apache past 200).
    int64_t Job = int64_t{1} << 20;
    size_t Spans = 64;
  };

  // Bytes arrived go to counter as transferred, and its waits after a
  // network failure as retrying.
  Fetcher(const Context& ctx, const fetch::Client& client, boost::urls::url url, fetch::Counter& counter);
  Fetcher(const Context& ctx, const fetch::Client& client, boost::urls::url url, fetch::Counter& counter, Options o);
  // Stops, and waits for the threads: requests under way end within the
  // HTTP client's 50 ms.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Asks for bytes [from, to) of the file, which lie after everything asked
  // before. They are gathered for a request, sent once it is full.
  void Ask(int64_t from, int64_t to);
  // Sends what is gathered now.
  void Send();
  // Hands bytes [from, to) to sink as they come, in order: they are the
  // next bytes asked for and not yet taken. The error of their fetch, or
  // of sink, ends it; what came before is handed over.
  [[nodiscard]] Err Take(int64_t from, int64_t to, const std::function<Err(std::string_view)>& sink);

  // Bytes asked for and not yet taken (what it holds, or will).
  int64_t Ahead() const;
  // Where the bytes gathered and not yet sent begin; -1 for none.
  int64_t Gathered() const;
  // A stretch between two pieces to fetch shorter than this costs less
  // fetched with them than skipped: with several ranges per request, less
  // than the head of a part; one range per request, less than what one
  // request's round trip would bring at the speed measured so far.
  int64_t Gap() const;

  // How the server answered requests of several ranges so far: not yet,
  // with a part per range, with one range alone, or with one part from
  // the first range to the last (Joined: it sends what lies between them
  // too, so a request's ranges lie within a job's length from its first).
  enum class Mode { Unknown, Several, One, Joined };
  Mode mode() const;
  // Requests sent so far (for tests and benchmarks).
  int64_t requests() const;

 private:
  struct Piece;
  struct Job {
    size_t First = 0;  // absolute numbers of its pieces
    size_t Count = 0;
    int64_t Bytes = 0;
  };
  void run();
  [[nodiscard]] Err fetch(const Job& job);
  Piece* piece(size_t n);  // by absolute number, under mu_
  void stop();

  const fetch::Client& client_;
  const boost::urls::url url_;
  fetch::Counter& counter_;
  const Options o_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable jobsCv_, bytesCv_;
  std::deque<std::unique_ptr<Piece>> pieces_;  // asked, not yet taken, in order
  size_t base_ = 0;                            // the absolute number of pieces_.front()
  std::deque<Job> queue_;                      // sent, waiting for a thread
  Job gathering_;                              // not yet sent (Count 0: none)
  int64_t ahead_ = 0;
  Mode mode_ = Mode::Unknown;
  bool probing_ = false;  // the first request of several ranges is under way
  bool stopped_ = false;
  Err failed_;  // the first job's error: nothing is sent after it
  int64_t requests_ = 0;
  // The speed measured: the shortest wait for an answer's first bytes,
  // and the bytes and time of the answers long enough to tell.
  std::chrono::nanoseconds rtt_ = std::chrono::nanoseconds::max();
  int64_t timedBytes_ = 0;
  std::chrono::nanoseconds timed_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace velmorine::chunk
