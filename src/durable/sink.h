// Writes a file's bytes in order, hashing them, while the caller goes on
// producing the next ones. Gathered buffers go to the file, then to the
// hasher, on a thread of its own, so that hashing overlaps with receiving
// (or reading) the next buffers; a few buffers may wait, so that neither side
// stalls the other on a hiccup. Another thread flushes what is written to
// stable storage, window by window, meanwhile: the flush before the rename
// then finds little left, where flushing a whole file at the end can take as
// long as a good part of its writing. A short file is written in place
// instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <functional>

#include "base/errors.h"
#include "durable/sha256.h"
#include "durable/side.h"

namespace velmorine::durable {

// What the disk and the hasher see at a time, and how much is written
// between two flushes.
inline constexpr size_t kSinkChunk = 262144;
inline constexpr int64_t kSinkWriteBack = int64_t{16} << 20;

class Sink {
 public:
  // Writes after what side holds, into its hasher; wrote hears how many
  // bytes each write put on the file (on the writing thread), flushed how
  // many each flush of the flusher put on stable storage (on its thread).
  Sink(SideFile& side, bool threaded, std::function<void(int64_t)> wrote = nullptr,
       std::function<void(int64_t)> flushed = nullptr);
  // Dropped unfinished (an error on the way): the writer and flusher are
  // joined; what they found is the caller's to have asked for.
  ~Sink() { (void)Finish(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Hands a full buffer over and gives back an empty one; an error of an
  // earlier buffer comes back here.
  [[nodiscard]] Err Push(std::string& buffer);
  // Appends data to buffer, handing it over each time it holds
  // kSinkChunk bytes.
  [[nodiscard]] Err Append(std::string& buffer, std::string_view data);
  // Writes the rest, waits for the threads and returns the first error.
  [[nodiscard]] Err Finish(std::string* rest = nullptr);

  int64_t written() const { return written_; }
  // Windows of kSinkWriteBack bytes flushed by the flusher (after Finish):
  // one for each full window written, however the threads ran.
  int64_t windows() const { return windows_; }

 private:
  [[nodiscard]] Err write(const std::string& data);
  void run();
  // A failed flush is the writing's error: the file's later flushes would
  // not report it again.
  void flush();

  const int fd_;
  const std::string& path_;
  Sha256& hasher_;
  const std::function<void(int64_t)> wrote_;
  const std::function<void(int64_t)> flushed_;
  const bool threaded_;
  void wakeAll();

  // Each side waits on its own condition and is woken only when it waits:
  // a wake-up per buffer for all three costs more than writing it.
  std::mutex mu_;
  std::condition_variable callerCv_, writerCv_, flushCv_;
  int callerWaits_ = 0;
  int writerWaits_ = 0;
  std::deque<std::string> jobs_;
  std::vector<std::string> spare_;  // written buffers, to be filled again
  bool writing_ = false;
  bool done_ = false;
  Err err_;
  int64_t written_ = 0;    // read only after Finish
  int64_t unflushed_ = 0;  // written since the last flush began
  int64_t windows_ = 0;
  std::thread worker_, flusher_;
};

}  // namespace velmorine::durable
