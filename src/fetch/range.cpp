#include "fetch/range.h"

#include <fmt/format.h>

#include "base/text.h"
#include "fetch/client.h"

namespace velmorine::fetch {
namespace {

// A multipart body's own lines (delimiters, part heads) are short; bytes
// past these outside a part's data make it no such body.
constexpr size_t kLine = 4096;
constexpr size_t kBetween = 16384;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A decimal number of at most 63 bits, nothing else.
std::optional<int64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > ((uint64_t{1} << 63) - 1 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return static_cast<int64_t>(v);
}

Err notMultipart(std::string_view why) { return Wrap(ErrNoRange, fmt::format("{}: multipart answer: {}", Text(ErrNoRange), why)); }

}  // namespace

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

std::optional<Span> rangeSpan(std::string_view value) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = number(trim(value.substr(0, dash)));
  const auto last = number(trim(value.substr(dash + 1, slash - dash - 1)));
  const std::string_view total = trim(value.substr(slash + 1));
  if (!first || !last || *last < *first || *last == INT64_MAX) return std::nullopt;
  if (total != "*") {
    const auto size = number(total);
    if (!size || *last >= *size) return std::nullopt;
  }
  return Span{*first, *last + 1};
}

bool identity(const Response& r) { return identityCoding(r.header("Content-Encoding")); }

std::optional<Span> rangeHeld(const Response& r) {
  if (!identity(r)) return std::nullopt;
  return rangeSpan(r.header("Content-Range"));
}

std::optional<std::string> byterangesBoundary(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (ToLower(trim(contentType.substr(0, semi))) != "multipart/byteranges" || semi == std::string_view::npos) {
    return std::nullopt;
  }
  for (std::string_view rest = contentType.substr(semi + 1); !rest.empty();) {
    const size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || ToLower(trim(param.substr(0, eq))) != "boundary") continue;
    std::string_view b = trim(param.substr(eq + 1));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    // RFC 2046: 1 to 70 characters.
    if (b.empty() || b.size() > 70) return std::nullopt;
    return std::string(b);
  }
  return std::nullopt;
}

Multipart::Multipart(std::string boundary, std::function<Err(const Span&)> part,
                     std::function<Err(int64_t, std::string_view)> data)
    : delimiter_("--" + std::move(boundary)), tail_("\r\n" + delimiter_), part_(std::move(part)), data_(std::move(data)) {}

Err Multipart::data(std::string_view& piece) {
  const auto tail = static_cast<int64_t>(tail_.size());
  // Up to the end of the delimiter that must follow: the rest of its line
  // is read as a line.
  const auto take = static_cast<size_t>(std::min<int64_t>(length_ + tail - seen_, static_cast<int64_t>(piece.size())));
  std::string_view w;  // the bytes not yet handed over, from position at
  if (held_.empty()) {
    w = piece.substr(0, take);
  } else {
    held_.append(piece.substr(0, take));
    w = held_;
  }
  piece.remove_prefix(take);
  seen_ += static_cast<int64_t>(take);
  const int64_t at = seen_ - static_cast<int64_t>(w.size());
  const int64_t from = range_->From;
  // Hands over w's first n bytes, all of the part's own, and keeps the rest.
  auto hand = [&](size_t n) -> Err {
    if (n > 0) RETURN_IF_ERROR(data_(from + at, w.substr(0, n)));
    if (held_.empty()) {
      held_.assign(w.substr(n));
    } else {
      held_.erase(0, n);
    }
    return nullptr;
  };
  if (const size_t p = w.find(tail_); p != std::string_view::npos) {
    if (at + static_cast<int64_t>(p) < length_) {
      // The next delimiter before the part's end: what follows is framing,
      // and the part is shorter than its head says.
      RETURN_IF_ERROR(hand(p));
      return notMultipart(fmt::format("a part of {} bytes cut short at {}", length_, at + static_cast<int64_t>(p)));
    }
    // Exactly at its end (what was taken ends there): the rest of the
    // delimiter's line tells whether another part follows.
    RETURN_IF_ERROR(hand(p));
    held_.clear();
    state_ = State::Between;
    between_ = 0;
    afterPart_ = true;
    line_ = delimiter_;
    return nullptr;
  }
  if (seen_ == length_ + tail) return notMultipart(fmt::format("a part longer than its {} bytes", length_));
  // The last bytes may begin the delimiter: they wait for what follows.
  size_t keep = 0;
  for (size_t q = w.size() > tail_.size() ? w.size() - tail_.size() + 1 : 0; q < w.size(); ++q) {
    if (w[q] == '\r' && tail_.starts_with(w.substr(q))) {
      keep = w.size() - q;
      break;
    }
  }
  const auto own = static_cast<size_t>(std::clamp<int64_t>(length_ - at, 0, static_cast<int64_t>(w.size())));
  return hand(std::min(w.size() - keep, own));
}

Err Multipart::Feed(std::string_view piece) {
  while (!piece.empty()) {
    if (state_ == State::End) {
      over_ = true;  // the epilogue is not read
      return nullptr;
    }
    if (state_ == State::Data) {
      RETURN_IF_ERROR(data(piece));
      continue;
    }
    const size_t nl = piece.find('\n');
    const size_t take = nl == std::string_view::npos ? piece.size() : nl;
    if (line_.size() + take > kLine) return notMultipart("line too long");
    line_.append(piece.substr(0, take));
    if ((between_ += take) > kBetween) return notMultipart(state_ == State::Head ? "a part's head too long" : "no part");
    if (nl == std::string_view::npos) return nullptr;
    piece.remove_prefix(nl + 1);
    std::string l = std::move(line_);
    line_.clear();
    RETURN_IF_ERROR(line(l));
  }
  return nullptr;
}

Err Multipart::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (state_ == State::Between) {
    // A delimiter line may carry white space after it (RFC 2046).
    const std::string_view t = trim(l);
    const bool after = std::exchange(afterPart_, false);
    if (t == delimiter_) {
      state_ = State::Head;
      range_.reset();
    } else if (t == delimiter_ + "--") {
      state_ = State::End;
    } else if (after) {
      // The boundary began another line: the part went on past its end.
      return notMultipart(fmt::format("a part longer than its {} bytes", length_));
    }
    return nullptr;  // a preamble
  }
  // A part's head.
  if (!l.empty()) {
    const size_t colon = l.find(':');
    if (colon != std::string_view::npos && ToLower(trim(l.substr(0, colon))) == "content-range") {
      range_ = rangeSpan(l.substr(colon + 1));
      if (!range_) return notMultipart("bad Content-Range");
    }
    return nullptr;
  }
  if (!range_) return notMultipart("a part without Content-Range");
  RETURN_IF_ERROR(part_(*range_));
  state_ = State::Data;
  length_ = range_->To - range_->From;
  seen_ = 0;
  held_.clear();
  return nullptr;
}

}  // namespace velmorine::fetch
