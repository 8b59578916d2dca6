// A fake publisher on loopback: static files (documents signed with a test
// key, game files) under "/", and the account service under "/api/" answered
// by a function the test sets.
#pragma once

#include <atomic>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/rawserver.h"
#include "tests/support/signer.h"

namespace velmorine::testing {

class FakePublisher {
 public:
  using ApiHandler = std::function<std::string(const RawRequest&)>;
  FakePublisher();
  // Signs with the key pair of a PEM file instead of a fresh one; port 0
  // picks a free port.
  explicit FakePublisher(const std::string& pemFile, int port = 0);

  // The base URL, ending in "/".
  std::string Base() const { return server_.URL("/"); }
  std::string KeyText() const { return signer_->PublicText(); }

  // Puts a document and its detached signature.
  void Publish(const std::string& path, const std::string& doc);
  void Put(const std::string& path, const std::string& bytes);
  void Remove(const std::string& path);
  // Answers the account service's requests (path below "/api/").
  void OnApi(ApiHandler h);
  // Lets a test answer the requests for one path itself (a fault, a stall).
  using FileHandler = std::function<void(const RawRequest&, RawConn&)>;
  void OnFile(const std::string& path, FileHandler h);
  // Answers like a well-behaved server: 200, or 206 / 416 to a range
  // request (multipart/byteranges to one of several ranges, as nginx).
  static void Serve(const std::string& content, const RawRequest& r, RawConn& c);
  // The same answer trickled out in 64 KiB pieces with a pause after each,
  // so that a test can interrupt a transfer in the middle.
  static FileHandler Trickle(std::string content, std::chrono::milliseconds pause);
  // Sends the first 64 KiB of the answer, then the rest only once held is
  // false: a transfer that surely is under way when a test acts on it.
  static FileHandler Hold(std::string content, std::shared_ptr<std::atomic<bool>> held);

  // While down, every request is met by a closed connection and no answer
  // at all, as from a server that went away.
  void SetDown(bool down) { down_ = down; }

  std::vector<RawRequest> Requests() const { return server_.requests(); }
  // Connections accepted so far.
  int Connections() const { return server_.connections(); }
  // No handler runs after it returns (fixtures call it before they go).
  void Stop() { server_.Stop(); }
  const Signer& signer() const { return *signer_; }

 private:
  std::unique_ptr<Signer> signer_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  ApiHandler api_;
  std::map<std::string, FileHandler> faults_;
  std::atomic<bool> down_{false};
  RawServer server_;
};

}  // namespace velmorine::testing
