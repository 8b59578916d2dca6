/*
 * Writes buffers to a side file's descriptor and hasher, either at once on the caller's thread or
 * through a writer thread and a flusher thread. The first threaded Push starts both threads; the
 * caller queues buffers in jobs_, run() takes them in order, writes and hashes each, returns it to
 * spare_ and adds its size to unflushed_; flush() calls fdatasync whenever unflushed_ reaches a
 * window. All shared state sits under mu_, and err_ keeps the first error: once it is set every
 * side stops and is woken. Finish must come last: it drains the queue, joins both threads and
 * writes the rest on the caller's thread.
 */
#include "durable/sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"

namespace velmorine::durable {
namespace {

// At most this many buffers wait while one more is being written, so the caller blocks once it is
// that far ahead.
constexpr size_t kQueue = 4;  // full buffers waiting for the disk

}  // namespace

Sink::Sink(SideFile& side, bool threaded, std::function<void(int64_t)> wrote, std::function<void(int64_t)> flushed)
    : fd_(side.fd()),
      path_(side.path()),
      hasher_(side.hasher()),
      wrote_(std::move(wrote)),
      flushed_(std::move(flushed)),
      threaded_(threaded) {}

Err Sink::Push(std::string& buffer) {
  if (!threaded_) {
    if (!err_) err_ = write(buffer);
    buffer.clear();
    return err_;
  }
  std::unique_lock lock(mu_);
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
    flusher_ = std::thread([this] { flush(); });
  }
  ++callerWaits_;
  // Blocks while the queue is full; an error of the writer or flusher also ends the wait, and Push
  // returns it instead of queueing.
  callerCv_.wait(lock, [&] { return jobs_.size() < kQueue || err_; });
  --callerWaits_;
  if (err_) return err_;
  jobs_.push_back(std::move(buffer));
  buffer.clear();  // moved from: valid, and now surely empty
  // A written buffer is reused so that its capacity is not allocated again for each chunk.
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.clear();
  }
  buffer.reserve(kSinkChunk);
  // writerWaits_ is read under mu_, so a writer that is about to wait has either counted itself or
  // will find the new job in its predicate: no wake-up is lost.
  if (writerWaits_) writerCv_.notify_one();
  return nullptr;
}

Err Sink::Append(std::string& buffer, std::string_view data) {
  while (!data.empty()) {
    // The room left in buffer, zero if it already holds a chunk or more. With 200000 bytes held
    // and 100000 to add, 62144 fill it to 262144, it is pushed, and the other 37856 start the
    // returned buffer.
    const size_t take = std::min(data.size(), kSinkChunk - std::min(buffer.size(), kSinkChunk));
    buffer.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer.size() >= kSinkChunk) RETURN_IF_ERROR(Push(buffer));
  }
  return nullptr;
}

void Sink::wakeAll() {
  callerCv_.notify_all();
  writerCv_.notify_all();
  flushCv_.notify_all();
}

Err Sink::Finish(std::string* rest) {
  {
    std::unique_lock lock(mu_);
    ++callerWaits_;
    // Waits until the writer has taken and finished every job, unless an error stops it first;
    // only then may done_ let the threads end.
    callerCv_.wait(lock, [&] { return (jobs_.empty() && !writing_) || err_; });
    --callerWaits_;
    done_ = true;
  }
  wakeAll();
  if (worker_.joinable()) worker_.join();
  if (flusher_.joinable()) flusher_.join();
  // Written after both threads are joined, so these bytes reach the file and the hasher after
  // every queued buffer; they are never counted into a window.
  if (!err_ && rest != nullptr && !rest->empty()) {
    err_ = write(*rest);
    rest->clear();
  }
  return err_;
}

Err Sink::write(const std::string& data) {
  RETURN_IF_ERROR(WriteAll(fd_, data, path_));
  // Hashed only after the whole write succeeded, so the digest covers exactly what reached the
  // file.
  hasher_.Update(data);
  const auto n = static_cast<int64_t>(data.size());
  if (wrote_) wrote_(n);
  written_ += n;
  return nullptr;
}

void Sink::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++writerWaits_;
    writerCv_.wait(lock, [&] { return !jobs_.empty() || done_ || err_; });
    --writerWaits_;
    // With done_ and an empty queue the writer ends; Finish waited for the queue to drain, so no
    // job is left behind.
    if (jobs_.empty() || err_) return;
    std::string job = std::move(jobs_.front());
    jobs_.pop_front();
    writing_ = true;
    lock.unlock();
    Err e = write(job);
    lock.lock();
    writing_ = false;
    if (!e) unflushed_ += static_cast<int64_t>(job.size());
    spare_.push_back(std::move(job));
    if (e && !err_) err_ = e;
    if (err_) {
      lock.unlock();
      wakeAll();
      return;
    }
    if (callerWaits_) callerCv_.notify_one();
    // The flusher is told each time the count is at or past a window; its predicate checks the
    // count again under mu_.
    if (unflushed_ >= kSinkWriteBack) flushCv_.notify_one();
  }
}

void Sink::flush() {
  std::unique_lock lock(mu_);
  for (;;) {
    flushCv_.wait(lock, [&] { return unflushed_ >= kSinkWriteBack || done_ || err_; });
    // A full window is flushed here whenever the writing ends: whether this
    // thread woke before the last buffer was written or after would
    // otherwise decide which flush reports a failed writeback.
    if (err_ || unflushed_ < kSinkWriteBack) return;
    // The whole count is taken as one window. After 64 chunks of 262144 bytes, 16 MiB, one flush
    // runs; a 65th chunk leaves 262144 unflushed, below the window, so at done_ the flusher
    // returns without another flush and windows_ stays 1.
    const int64_t n = unflushed_;
    unflushed_ = 0;
    ++windows_;
    lock.unlock();
    // The flush runs without mu_, so the writer goes on meanwhile; errno is read at once, before
    // anything else can change it.
    const int code = ::fdatasync(fd_) == 0 ? 0 : errno;
    if (code == 0 && flushed_) flushed_(n);
    lock.lock();
    if (code != 0 && !err_) {
      err_ = FlushErr(path_, code);
      lock.unlock();
      wakeAll();
      return;
    }
  }
}

}  // namespace velmorine::durable
