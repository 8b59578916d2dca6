/*
 * Checks Quote against expected Go-style literals, Unicode lowering and trimming, and the RFC 3339
 * pair up to the exact limits of the nanosecond range.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace velmorine {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"bin/run", R"("bin/run")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"données/é.txt", R"("données/é.txt")"},
      {"\xc2\x85", R"("\u0085")"},      // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"日本", R"("日本")"},
      {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},  // emoji kept
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ToLower, FullUnicode) {
  EXPECT_EQ(ToLower("INSTALLED.JSON"), "installed.json");
  EXPECT_EQ(ToLower("DONNÉES/Ä.PART"), "données/ä.part");
  EXPECT_EQ(ToLower("ΣΟΦΙΑ"), "σοφια");
  // The invalid byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(ToLower("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(TrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // U+00A0 before and U+3000 after are both trimmed, while a trailing multi-byte letter below is
  // not taken for space.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(RFC3339, FormatDropsTrailingZeros) {
  using namespace std::chrono;
  const Time base = sys_days{2026y / 12 / 15} + 1h + 2min + 3s;
  EXPECT_EQ(FormatRFC3339(base), "2026-12-15T01:02:03Z");
  EXPECT_EQ(FormatRFC3339(base + 500ms), "2026-12-15T01:02:03.5Z");
  EXPECT_EQ(FormatRFC3339(base + 123456789ns), "2026-12-15T01:02:03.123456789Z");
  // Zeros inside the fraction stay; only trailing ones go.
  EXPECT_EQ(FormatRFC3339(base + 1000ns), "2026-12-15T01:02:03.000001Z");
}

TEST(RFC3339, ParseRoundTripsAndHonoursZones) {
  using namespace std::chrono;
  const Time t = sys_days{2026y / 12 / 15} + 1h + 2min + 3s + 5ns;
  // Round trip at nanosecond precision, then the same moment written one hour ahead with a +01:00
  // zone.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), t);
  EXPECT_EQ(ParseRFC3339("2026-12-15T02:02:03.000000005+01:00"), t);
  for (const char* bad : {"", "2026-12-15", "2026-12-15T01:02:03", "2026-13-15T01:02:03Z",
                          "2026-12-15T01:02:03.Z", "2026-12-15T01:02:03Zjunk", "2026-02-30T00:00:00Z",
                          // beyond 64-bit nanoseconds (found by fuzzing the receipt reader)
                          "2612-02-15T00:02:03.5Z", "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z"}) {
    // Missing parts, month 13, an empty fraction, trailing text, a nonexistent date or one
    // nanosecond past either end all fail.
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
  // The edges of the range still parse.
  EXPECT_EQ(ParseRFC3339("2262-04-11T23:47:16.854775807Z")->time_since_epoch().count(), INT64_MAX);
  EXPECT_EQ(ParseRFC3339("1677-09-21T00:12:43.145224192Z")->time_since_epoch().count(), INT64_MIN);
  EXPECT_EQ(ParseRFC3339("2262-04-12T00:47:16.854775807+01:00")->time_since_epoch().count(), INT64_MAX);
}

}  // namespace
}  // namespace velmorine
