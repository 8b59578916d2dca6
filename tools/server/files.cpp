#include "tools/server/files.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>

#include "tools/server/http.h"

namespace velmorine::server {
namespace {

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

// A decimal number of up to 18 digits (larger ones are past any file's end
// anyway, and are read as that).
std::optional<int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 18) {
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) return INT64_MAX;
    return std::nullopt;
  }
  // Digits only: from_chars would take a sign ("bytes=--5").
  if (s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// One range is served; a header asking for several, or one we cannot read,
// gets the whole file, which the standard allows and which costs one pass
// over the file whatever the header holds.
ByteRange ParseRange(const std::string& header, int64_t size) {
  std::string_view h = trim(header);
  if (!h.starts_with("bytes=")) return {};
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return {};
  h = trim(h);
  const size_t dash = h.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  if (a.empty()) {  // the last b bytes
    auto n = number(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::Unsatisfiable};
    return {ByteRange::Part, size - std::min(*n, size), size - 1};
  }
  auto first = number(a);
  if (!first) return {};
  std::optional<int64_t> last = b.empty() ? std::optional<int64_t>(INT64_MAX) : number(b);
  if (!last || *last < *first) return {};
  if (*first >= size) return {ByteRange::Unsatisfiable};
  return {ByteRange::Part, *first, std::min(*last, size - 1)};
}

void MountFiles(HttpServer& svr, const std::string& root, int64_t bytesPerSecond) {
  auto pace = std::make_shared<Pace>(bytesPerSecond);
  svr.Fallback([root, pace](const Request& req, Response& res) {
    auto file = publishedFile(root, req.path);
    if (!file || req.path.starts_with("/api/")) {
      res.status = 404;
      return;
    }
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(*file, ec));
    if (ec) {
      res.status = 404;
      return;
    }
    const ByteRange r = ParseRange(req.Header("Range"), size);
    if (r.kind == ByteRange::Unsatisfiable) {
      res.status = 416;
      res.Set("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.Set("Content-Type", "application/octet-stream");
    if (req.method == "HEAD") res.Set("Accept-Ranges", "bytes");
    if (r.kind == ByteRange::Part) {
      res.status = 206;
      res.Set("Content-Range",
              "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size));
    }
    // A file of no bytes is answered with its length, 0, and nothing read.
    const int64_t offset = r.kind == ByteRange::Part ? r.first : 0;
    const int64_t length = r.kind == ByteRange::Part ? r.last - r.first + 1 : size;
    res.file = std::make_shared<Response::File>(Response::File{*file, offset, length, pace});
  });
}

}  // namespace velmorine::server
