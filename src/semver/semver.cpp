/*
 * Parses MAJOR.MINOR.PATCH[-PRE] strings into Version and orders them. Parse reads the three
 * numbers with number() and checks each dot-separated pre-release identifier with validIdentifier.
 * Compare ranks the core numbers first, then the pre-release identifiers through comparePre. Newer
 * chains both for callers that hold strings.
 */
#include "semver/semver.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmorine::semver {
namespace {

// A strict unsigned decimal number of 64 bits, without leading zeros.
Result<uint64_t> number(std::string_view s) {
  // "0" passes; "01" and "" fail here with an error that is neither ErrSyntax nor ErrRange.
  if (s.empty() || (s.size() >= 2 && s[0] == '0')) {
    return Fail(NewError(fmt::format("invalid number {}", Quote(s))));
  }
  uint64_t v = 0;
  // Every character is checked before any arithmetic, so a string with both a bad character and
  // too many digits reports syntax, not range.
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(Wrap(ErrSyntax, fmt::format("parsing {}: invalid syntax", Quote(s))));
  }
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses when v*10+d would pass UINT64_MAX. At the last digit of "18446744073709551615", v is
    // 1844674407370955161 and (UINT64_MAX-5)/10 is the same, so it fits; a final 6 lowers the
    // bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) {
      return Fail(Wrap(ErrRange, fmt::format("parsing {}: value out of range", Quote(s))));
    }
    v = v * 10 + d;
  }
  return v;
}

int cmp(uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); }

// Numeric identifiers compare by value and rank below text; text compares byte by byte. An
// identifier that number() refuses, such as "01" or one past 64 bits, counts as text.
int comparePre(const std::string& x, const std::string& y) {
  const auto nx = number(x);
  const auto ny = number(y);
  if (nx && ny) return cmp(*nx, *ny);
  if (nx) return -1;
  if (ny) return 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool validIdentifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Result<Version> Parse(std::string_view s) {
  // The '-' is searched for only before the first '+', so "1.2.3+build-7" has no pre-release.
  std::string_view rest = s.substr(0, s.find('+'));
  std::string_view pre;
  const size_t dash = rest.find('-');
  const bool hasPre = dash != std::string_view::npos;
  if (hasPre) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  // split keeps empty parts: "1..3" gives three parts and fails on the empty one, while "" gives
  // one part.
  const auto core = split(rest, '.');
  if (core.size() != 3) return Fail(NewError(fmt::format("semver: {} is not MAJOR.MINOR.PATCH", Quote(s))));
  Version v;
  uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(core[i]);
    if (!n) return Fail(Prefix(fmt::format("semver: {}", Quote(s)), n.error()));
    *fields[i] = *n;
  }
  if (hasPre) {
    // "1.2.3-" yields one empty identifier and is refused; leading zeros are not checked here, so
    // "01" is accepted.
    for (std::string_view id : split(pre, '.')) {
      if (!validIdentifier(id)) {
        return Fail(NewError(fmt::format("semver: {} has an invalid pre-release", Quote(s))));
      }
      v.Pre.emplace_back(id);
    }
  }
  return v;
}

int Compare(const Version& a, const Version& b) {
  if (int c = cmp(a.Major, b.Major)) return c;
  if (int c = cmp(a.Minor, b.Minor)) return c;
  if (int c = cmp(a.Patch, b.Patch)) return c;
  if (a.Pre.empty() && b.Pre.empty()) return 0;
  // A version without a pre-release ranks above one with it.
  if (a.Pre.empty()) return 1;
  if (b.Pre.empty()) return -1;
  const size_t n = std::min(a.Pre.size(), b.Pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = comparePre(a.Pre[i], b.Pre[i])) return c;
  }
  // When the shared identifiers are equal, the longer list wins: "alpha" < "alpha.1".
  return cmp(a.Pre.size(), b.Pre.size());
}

Result<bool> Newer(std::string_view a, std::string_view b) {
  ASSIGN_OR_RETURN(Version va, Parse(a));
  ASSIGN_OR_RETURN(Version vb, Parse(b));
  return Compare(va, vb) > 0;
}

}  // namespace velmorine::semver
