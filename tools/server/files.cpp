#include "tools/server/files.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>

namespace velmorine::server {
namespace {

// Spreads what all connections send over time at no more than a set number
// of bytes per second (none when 0): the demo's way of showing a download.
class Pace {
 public:
  explicit Pace(int64_t bytesPerSecond) : rate_(bytesPerSecond) {}
  void take(size_t n) {
    if (rate_ <= 0) return;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (next_ < now) next_ = now;
      next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_)));
      at = next_;
    }
    std::this_thread::sleep_until(at);
  }

 private:
  const int64_t rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;
};

// The publish tree's file for a request path, or nothing: only regular
// files inside the tree (no "..", nothing reached through a link outside).
std::optional<std::string> publishedFile(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  for (size_t i = 1; i <= path.size();) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    i = j + 1;
  }
  std::error_code ec;
  const auto file = std::filesystem::weakly_canonical(root + path, ec);
  if (ec) return std::nullopt;
  const std::string s = file.string();
  if (!s.starts_with(root + "/") || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return s;
}

}  // namespace

void MountFiles(httplib::Server& svr, const std::string& root, int64_t bytesPerSecond) {
  auto pace = std::make_shared<Pace>(bytesPerSecond);
  svr.Get(R"(/(.*))", [root, pace](const httplib::Request& req, httplib::Response& res) {
    auto file = publishedFile(root, req.path);
    if (!file || req.path.starts_with("/api/")) {
      res.status = 404;
      return;
    }
    std::error_code ec;
    const auto size = static_cast<size_t>(std::filesystem::file_size(*file, ec));
    if (ec) {
      res.status = 404;
      return;
    }
    // A range that starts past the end cannot be served.
    if (!req.ranges.empty() && req.ranges[0].first >= 0 && static_cast<size_t>(req.ranges[0].first) >= size) {
      res.status = 416;
      return;
    }
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [in, pace](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 65536));
                               in->seekg(static_cast<std::streamoff>(offset));
                               if (!in->read(buf.data(), static_cast<std::streamsize>(buf.size()))) return false;
                               pace->take(buf.size());
                               return sink.write(buf.data(), buf.size());
                             });
  });
}

}  // namespace velmorine::server
