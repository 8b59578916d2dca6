// Text helpers the standard library lacks: Go-style quoting, UTF-8 walking,
// RFC 3339 time text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorine {

// The text in double quotes with escapes, as Go's %q writes it: \" \\ \a \b
// \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8, \uNNNN for
// code points that do not print; printable Unicode is kept.
std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]. Returns the code point and its length
// in bytes; an invalid or truncated sequence gives -1 and length 1.
struct Rune {
  int32_t cp;
  int len;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, int32_t cp);

// Full Unicode lower-casing; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Leading and trailing white space removed (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-12-15T01:02:03.5Z": UTC, fractional seconds without trailing zeros.
std::string FormatRFC3339(Time t);
// Accepts RFC 3339 with optional fraction (up to nine digits) and a "Z" or
// ±hh:mm zone; the result is the same moment.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace velmorine
