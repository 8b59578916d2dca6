/*
 * Checks Parse's refusals by exact message and error kind, the forms it accepts, Compare's
 * precedence over an ordered list, and that Newer passes parse errors on unchanged.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

namespace velmorine::semver {
namespace {

TEST(Parse, RefusalsWithTheirExactText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"1.2", R"(semver: "1.2" is not MAJOR.MINOR.PATCH)"},
      {"1.2.3.4", R"(semver: "1.2.3.4" is not MAJOR.MINOR.PATCH)"},
      {"", R"(semver: "" is not MAJOR.MINOR.PATCH)"},
      {"01.2.3", R"(semver: "01.2.3": invalid number "01")"},
      {"1..3", R"(semver: "1..3": invalid number "")"},
      {"v1.2.3", R"(semver: "v1.2.3": parsing "v1": invalid syntax)"},
      {" 1.2.3", R"(semver: " 1.2.3": parsing " 1": invalid syntax)"},
      {"18446744073709551616.0.0", R"(semver: "18446744073709551616.0.0": parsing "18446744073709551616": value out of range)"},
      {"1.2.3-", R"(semver: "1.2.3-" has an invalid pre-release)"},
      {"1.2.3-a..b", R"(semver: "1.2.3-a..b" has an invalid pre-release)"},
      {"1.2.3-a_b", R"(semver: "1.2.3-a_b" has an invalid pre-release)"},
      {"1.2.3-é", R"(semver: "1.2.3-é" has an invalid pre-release)"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error()->text(), c.want);
  }
  // The wrapped kinds stay matchable through the "semver:" prefix.
  EXPECT_TRUE(Is(Parse("v1.2.3").error(), ErrSyntax));
  // The range error comes from the minor number just as from the major.
  EXPECT_TRUE(Is(Parse("1.99999999999999999999.0").error(), ErrRange));
}

TEST(Parse, Accepts) {
  EXPECT_TRUE(Parse("0.0.0"));
  EXPECT_EQ(Parse("18446744073709551615.0.0")->Major, UINT64_MAX);
  EXPECT_EQ(Parse("1.2.3-alpha-1")->Pre, std::vector<std::string>{"alpha-1"});
  EXPECT_EQ(Parse("1.2.3-rc.1+build.5")->Pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_TRUE(Parse("1.2.3+build-7")->Pre.empty());
  // Whatever follows '+' is cut off unread, even when nothing follows it.
  EXPECT_TRUE(Parse("1.2.3+"));
  EXPECT_TRUE(Parse("1.2.3+any text with spaces"));
  // A numeric pre-release with a leading zero parses; Compare then treats it as text.
  EXPECT_TRUE(Parse("1.2.3-01"));
}

// Dereferences without checking, so it may only be given valid versions.
int compare(const char* a, const char* b) { return Compare(*Parse(a), *Parse(b)); }

TEST(Compare, Precedence) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.9.0", "1.10.0", "2.0.0"};
  const size_t n = std::size(ordered);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      // Every pair is compared in both orders, so each entry must rank equal to itself and
      // strictly between its neighbours.
      EXPECT_EQ(compare(ordered[i], ordered[j]), i < j ? -1 : (i > j ? 1 : 0)) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Build metadata never affects order.
  EXPECT_EQ(compare("1.2.3+a", "1.2.3+b"), 0);
  // A leading zero makes the identifier text, and text is above numbers.
  EXPECT_EQ(compare("1.2.3-01", "1.2.3-1"), 1);
  // "01" is text, so even 99 ranks below it.
  EXPECT_EQ(compare("1.2.3-01", "1.2.3-99"), 1);
  // Beyond 64 bits an identifier is text too.
  EXPECT_EQ(compare("1.2.3-18446744073709551616", "1.2.3-5"), 1);
}

TEST(Newer, ComparesAndPassesErrorsOn) {
  EXPECT_FALSE(*Newer("1.1.0", "1.1.0"));
  EXPECT_TRUE(*Newer("1.1.1", "1.1.0"));
  EXPECT_FALSE(*Newer("1.1.0", "1.1.1"));
  auto bad = Newer("1.1", "1.1.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->text(), R"(semver: "1.1" is not MAJOR.MINOR.PATCH)");
  // An error in the second argument comes back the same way.
  EXPECT_EQ(Newer("1.1.0", "x").error()->text(), R"(semver: "x" is not MAJOR.MINOR.PATCH)");
}

}  // namespace
}  // namespace velmorine::semver
