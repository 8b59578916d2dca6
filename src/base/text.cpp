/*
 * UTF-8 decoding and encoding underlie the rest: Quote, ToLower and TrimSpace walk their input one
 * code point at a time with DecodeRune, and Quote and ToLower write code points back with
 * AppendRune. An invalid byte is always consumed as a single byte, so every walk advances and
 * ends. The RFC 3339 pair converts between Time, a 64-bit count of nanoseconds since the epoch,
 * and UTC text, and parsing refuses any moment that count cannot hold.
 */
#include "base/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

namespace velmorine {

// The lead byte picks the sequence length and its payload bits, and 0xC0, 0xC1 and bytes above
// 0xF4 are refused at once. After the continuation bits are shifted in, min refuses overlong forms
// (E0 80 80 gives 0, below 0x800), and surrogates and values past U+10FFFF are refused too.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  int32_t cp;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // All need continuation bytes must lie inside s, at indexes up to i + need.
  if (i + need >= s.size()) return {-1, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, need + 1};
}

void AppendRune(std::string& out, int32_t cp) {
  // Any value UTF-8 cannot hold, negative ones included, is written as U+FFFD.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Code points that Go's %q would escape although they are not control bytes:
// C1 controls, format characters, separators, private use and non-characters.
bool printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches U+FFFE and U+FFFF in every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // An invalid byte is written as \xNN by itself and decoding restarts at the next byte, so a
    // truncated E2 82 gives \xe2\x82.
    if (r.cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += r.len;
    switch (r.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r.cp)) {
      AppendRune(out, r.cp);
    } else if (r.cp < 0x80) {
      out += fmt::format("\\x{:02x}", r.cp);
    } else if (r.cp < 0x10000) {
      out += fmt::format("\\u{:04x}", r.cp);
    } else {
      out += fmt::format("\\U{:08x}", r.cp);
    }
  }
  out += '"';
  return out;
}

namespace {

locale_t utf8Locale() {
  // Created once, on first use; if the locale is unavailable it stays null and lowerRune falls
  // back.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

int32_t lowerRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (locale_t loc = utf8Locale()) return static_cast<int32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  // Without the C.UTF-8 locale: Latin-1 letters at least.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  return cp;
}

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    // Each invalid byte becomes three bytes of U+FFFD, so a\xffz grows from three bytes to five.
    AppendRune(out, r.cp < 0 ? 0xFFFD : lowerRune(r.cp));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const Rune r = DecodeRune(s, b);
    if (r.cp < 0 || !isSpace(r.cp)) break;
    b += r.len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last code point.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // The decode must end exactly at e; otherwise the tail is not one whole code point and
    // trimming stops there.
    const Rune r = DecodeRune(s, k);
    if (r.cp < 0 || k + r.len != e || !isSpace(r.cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  // floor, not truncation, so a moment before the epoch still gets its own day and a non-negative
  // time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Nine digits with leading zeros keep the place values: 1000 ns gives 000001000, trimmed to
    // .000001.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  size_t i = 0;
  // Reads exactly width digits at i and only then advances i.
  auto num = [&](int width, int& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (int k = 0; k < width; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && (s[i] == c || (c == 'T' && s[i] == 't'))) {
      ++i;
      return true;
    }
    return false;
  };
  int y, mo, d, h, mi, sec;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') ||
      !num(2, h) || !lit(':') || !num(2, mi) || !lit(':') || !num(2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30; a second of 60 is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are still consumed, so that the count can refuse them below.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 9) return std::nullopt;
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return std::nullopt;
    // Subtracted below: 02:02:03+01:00 is 01:02:03 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Time counts nanoseconds in 64 bits: 1677 to 2262. A text beyond is
  // refused rather than wrapped round.
  int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec -
                 offset;
  if (secs < 0 && nanos > 0) {  // so that the product does not pass the low end before the fraction comes back
    secs += 1;
    nanos -= 1000000000;
  }
  // For 1677-09-21T00:12:43.145224192Z, secs -9223372037 and nanos 145224192 become -9223372036
  // and -854775808, whose product and sum reach exactly INT64_MIN.
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return Time(nanoseconds{total});
}

}  // namespace velmorine
