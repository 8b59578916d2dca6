/*
 * Serves a test's static files and account service over a RawServer. The test's calls change the
 * maps under mu_, while the server's connection threads run the handler lambda, which copies what
 * it needs under mu_ and answers without the lock. Serve, Hold and Trickle build a file's answer:
 * plain with range support, stalled after 64 KiB, or paced.
 */
#include "tests/support/publisher.h"

#include <thread>

namespace velmorine::testing {

FakePublisher::FakePublisher() : FakePublisher(std::string(), 0) {}

// server_ is the last member, so the maps, mutex and flag its threads read are built before it
// starts and still exist while its destructor stops it.
FakePublisher::FakePublisher(const std::string& pemFile, int port)
    : signer_(pemFile.empty() ? std::make_unique<Signer>() : std::make_unique<Signer>(pemFile)),
      server_(
          [this](const RawRequest& r, RawConn& c) {
        // Checked before any lookup: a down publisher closes even /api/ connections without
        // writing a byte.
        if (down_) return c.Close();
        ApiHandler api;
        FileHandler fault;
        std::string body;
        bool found = false;
        {
          std::lock_guard lock(mu_);
          api = api_;
          if (auto f = faults_.find(r.target); f != faults_.end()) fault = f->second;
          if (auto it = files_.find(r.target.substr(0, r.target.find('?'))); it != files_.end()) {
            body = it->second;
            found = true;
          }
        }
        if (r.target.starts_with("/api/")) {
          c.Write(api ? api(r) : Answer(404, R"({"error":"not_found"})"));
          c.Close();  // so that a truncated answer ends there
          return;
        }
        if (fault) return fault(r, c);
        if (!found) return (void)c.Write(Answer(404, ""));
        Serve(body, r, c);
      },
          port) {}

void FakePublisher::Serve(const std::string& content, const RawRequest& r, RawConn& c) {
  const std::string range = r.header("range");
  if (range.empty()) {
    c.Write(Answer(200, content));
    return;
  }
  // Several ranges: one multipart/byteranges answer, as nginx gives.
  if (range.find(',') != std::string::npos) {
    std::string body;
    // at starts after the six characters of "bytes="; for "bytes=0-9,20-" on 30 bytes the parts
    // are 0-9 and 20-29.
    for (size_t at = 6; at < range.size();) {
      const size_t comma = std::min(range.find(',', at), range.size());
      const std::string one = range.substr(at, comma - at);
      at = comma + 1;
      const size_t dash = one.find('-');
      const size_t from = std::stoul(one.substr(0, dash));
      // A part starting past the end is dropped; when every part is, the answer is 416.
      if (from >= content.size()) continue;
      const size_t last = std::min(content.size() - 1, dash + 1 < one.size() ? std::stoul(one.substr(dash + 1)) : content.size() - 1);
      body += "\r\n--00000000000000000001\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
              std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(content.size()) + "\r\n\r\n" +
              content.substr(from, last + 1 - from);
    }
    if (body.empty()) return (void)c.Write(Answer(416, ""));
    c.Write(Answer(206, body + "\r\n--00000000000000000001--\r\n",
                   {"Content-Type: multipart/byteranges; boundary=00000000000000000001"}));
    return;
  }
  const auto from = static_cast<size_t>(std::stoll(range.substr(6)));
  if (from >= content.size()) {
    c.Write(Answer(416, ""));
    return;
  }
  // "bytes=FROM-" or "bytes=FROM-LAST".
  size_t last = content.size() - 1;
  // dash + 1 < size tells "bytes=5-9" from "bytes=5-"; on 10 bytes both give 206 with bytes
  // 5-9/10, and a LAST past the end is cut to 9.
  if (const size_t dash = range.find('-'); dash + 1 < range.size()) {
    last = std::min(last, static_cast<size_t>(std::stoll(range.substr(dash + 1))));
  }
  c.Write(Answer(206, content.substr(from, last + 1 - from),
                 {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                  std::to_string(content.size())}));
}

namespace {

// The head of an answer to r for content: 200, or 206 from the start of its
// "bytes=FROM-" range; from is where the body starts.
std::string rangedHead(const std::string& content, const RawRequest& r, size_t& from) {
  const std::string range = r.header("range");
  // Only FROM is read and the answer runs to the end, with FROM 0 giving 200; 100 bytes with
  // "bytes=40-" give 206, bytes 40-99/100, Content-Length 60.
  from = range.empty() ? 0 : std::stoul(range.substr(6));
  std::string head = from == 0 ? "HTTP/1.1 200 OK\r\n"
                               : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                     std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) + "\r\n";
  return head + "Content-Length: " + std::to_string(content.size() - from) + "\r\n\r\n";
}

}  // namespace

FakePublisher::FileHandler FakePublisher::Hold(std::string content, std::shared_ptr<std::atomic<bool>> held) {
  return [content = std::move(content), held](const RawRequest& r, RawConn& c) {
    size_t from = 0;
    const std::string head = rangedHead(content, r, from);
    const std::string_view body = std::string_view(content).substr(from);
    // A failed write ends the handler at once, without waiting on held.
    if (!c.Write(head) || !c.Write(body.substr(0, 65536))) return;
    while (*held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (body.size() > 65536) c.Write(body.substr(65536));
  };
}

FakePublisher::FileHandler FakePublisher::Trickle(std::string content, std::chrono::milliseconds pause) {
  return [content = std::move(content), pause](const RawRequest& r, RawConn& c) {
    size_t from = 0;
    if (!c.Write(rangedHead(content, r, from))) return;
    // The pause follows every piece, the last one too, so the handler returns one pause after the
    // final bytes.
    for (size_t at = from; at < content.size(); at += 65536) {
      if (!c.Write(std::string_view(content).substr(at, 65536))) return;
      std::this_thread::sleep_for(pause);
    }
  };
}

void FakePublisher::OnFile(const std::string& path, FileHandler h) {
  std::lock_guard lock(mu_);
  // An empty handler removes the path's fault, so the stored file is served again.
  if (h) {
    faults_["/" + path] = std::move(h);
  } else {
    faults_.erase("/" + path);
  }
}

void FakePublisher::Publish(const std::string& path, const std::string& doc) {
  Put(path, doc);
  // The signature is stored under the document's path with ".sig" added.
  Put(path + ".sig", signer_->Sign(doc));
}

void FakePublisher::Put(const std::string& path, const std::string& bytes) {
  std::lock_guard lock(mu_);
  files_["/" + path] = bytes;
}

void FakePublisher::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  files_.erase("/" + path);
}

void FakePublisher::OnApi(ApiHandler h) {
  std::lock_guard lock(mu_);
  api_ = std::move(h);
}

}  // namespace velmorine::testing
