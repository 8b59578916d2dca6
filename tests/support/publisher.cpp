#include "tests/support/publisher.h"

namespace velmorine::testing {

FakePublisher::FakePublisher()
    : server_([this](const RawRequest& r, RawConn& c) {
        ApiHandler api;
        std::string body;
        bool found = false;
        {
          std::lock_guard lock(mu_);
          api = api_;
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
        c.Write(found ? Answer(200, body) : Answer(404, ""));
      }) {}

void FakePublisher::Publish(const std::string& path, const std::string& doc) {
  Put(path, doc);
  Put(path + ".sig", signer_.Sign(doc));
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
