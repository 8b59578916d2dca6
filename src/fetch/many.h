// Many small documents at once: every request of a batch goes out together
// on one libcurl multi handle, as streams of one connection over HTTP/2 and
// on a few connections over HTTP/1.1, so that a library of 150 games costs a
// few round trips instead of 300. The connections stay open between batches
// while the object lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/errors.h"
#include "fetch/client.h"

namespace velmorine::fetch {

// Not safe for concurrent use: one task drives it, and every call of done
// runs on that task.
class Many {
 public:
  // Takes the client's settings: its version header, its stall time, its
  // redirect policy, its trusted roots and the download cap.
  explicit Many(const Client& client);
  ~Many();
  Many(Many&&) noexcept;
  Many& operator=(Many&&) noexcept;

  struct Want {
    boost::urls::url URL;
    int64_t Limit = 0;  // bytes at most
    // From its request going out to its last byte; 0 for none.
    std::chrono::nanoseconds Time{0};
  };
  using Done = std::function<void(size_t index, Result<std::string> body)>;

  // Fetches every want at once and hands each to done as it ends, in the
  // order they end: the body of a 200 answer, or why not (StatusError,
  // ErrTooLarge, ErrStalled, the transport's NetError, the context's end).
  // Each want has the bounds of Client::Bytes: its size limit, and a stall
  // timer that runs from its request going out (a request waiting for a
  // connection is not stalled). Returns once done heard of every want.
  void Bytes(const Context& ctx, const std::vector<Want>& wants, const Done& done);

  // Connections to one host at once when its answers cannot share one.
  long Connections = 8;
  // Requests given to libcurl at once; the others wait for one to end.
  size_t Active = 128;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorine::fetch
