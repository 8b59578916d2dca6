#include "fetch/range.h"

namespace velmorine::fetch {

std::optional<int64_t> rangeStart(std::string_view value) {
  if (value.size() <= 5 || !value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(6);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view num = rest.substr(0, dash);
  bool negative = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? static_cast<int64_t>(-v) : static_cast<int64_t>(v);
}

bool rangeAnswered(const Response& r, int64_t from) {
  const auto start = rangeStart(r.header("Content-Range"));
  return start && *start == from;
}

}  // namespace velmorine::fetch
