/*
 * Drives ParseBaseURL and Load through a lookup built from a map. The tests cover which base URLs
 * are accepted and how they are rewritten, the variable name put before errors, the API base, and
 * when a build counts as managed. They also cover the CA file order and the built-in identity.
 */
#include "config/config.h"

#include <map>

#include <gtest/gtest.h>

namespace velmorine::config {
namespace {

// Wraps a plain map as the lookup Load reads its variables through.
Lookup env(std::map<std::string, std::string> vars) { return MapLookup(std::move(vars)); }

TEST(ParseBaseURL, NormalisesAndRefuses) {
  // Refusals follow ParseBaseURL's order of checks: "//example.org/" has a host, so it fails on
  // its empty scheme, not on the host.
  struct Case {
    // want holds either the normalised URL or the exact error text, whichever the result is
    // expected to carry.
    std::string in, want;
  } cases[] = {
      {"https://example.org", "https://example.org/"},
      {"https://example.org/games", "https://example.org/games/"},
      {"https://example.org/a/b/", "https://example.org/a/b/"},
      {"HTTPS://Example.org:8443/x", "https://Example.org:8443/x/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://localhost/dl", "http://localhost/dl/"},
      {"https://example.org/a%20b", "https://example.org/a%20b/"},
      {"https:x", "base URL needs a host"},
      {"https:///x", "base URL needs a host"},
      {"/relative/", "base URL needs a host"},
      {"https://user@example.org/", "base URL must not carry credentials, a query or a fragment"},
      {"https://@example.org/", "base URL must not carry credentials, a query or a fragment"},
      {"https://example.org/?", "base URL must not carry credentials, a query or a fragment"},
      {"https://example.org/#", "base URL must not carry credentials, a query or a fragment"},
      {"ftp://example.org/", "base URL must be https, or http to 127.0.0.1 or localhost"},
      {"http://example.org/", "base URL must be https, or http to 127.0.0.1 or localhost"},
      {"http://127.0.0.2/", "base URL must be https, or http to 127.0.0.1 or localhost"},
      {"http://LOCALHOST/", "base URL must be https, or http to 127.0.0.1 or localhost"},
      {"http://[::1]/", "base URL must be https, or http to 127.0.0.1 or localhost"},
      {"//example.org/", "base URL must be https, or http to 127.0.0.1 or localhost"},
  };
  for (const auto& c : cases) {
    auto u = ParseBaseURL(c.in);
    // A success is compared by its buffer, a failure by its error text, so one table covers both.
    EXPECT_EQ(u ? std::string(u->buffer()) : u.error()->text(), c.want) << c.in;
  }
  // A space in the host fails Boost's own parse, whose message is not pinned, so only the quoted
  // prefix is checked: rfind at position 0 tests for a prefix.
  auto bad = ParseBaseURL("https://exa mple.org/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->text().rfind("parse \"https://exa mple.org/\": ", 0), 0u) << bad.error()->text();
}

TEST(Load, WrapsErrorsWithTheVariableName) {
  auto c = Load("1.1.0", env({{"VELMORINE_URL", "ftp://example.org/"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error()->text(), "VELMORINE_URL: base URL must be https, or http to 127.0.0.1 or localhost");
  // The failure comes from the host check and is prefixed with the variable's name like the scheme
  // failure above.
  EXPECT_EQ(Load("1.1.0", env({{"VELMORINE_URL", "https:x"}})).error()->text(), "VELMORINE_URL: base URL needs a host");
}

TEST(Load, APIBaseAndManaged) {
  auto dflt = Load("1.1.0", env({}));
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->Base.buffer(), defaultBaseURL());
  EXPECT_TRUE(dflt->Managed());
  EXPECT_FALSE(Load(devVersion, env({}))->Managed());

  // The default without its final "/" is still the default.
  std::string noSlash(defaultBaseURL());
  // Drops the default's final "/", which ParseBaseURL puts back, so Managed still sees the
  // default.
  noSlash.pop_back();
  EXPECT_TRUE(Load("1.1.0", env({{"VELMORINE_URL", noSlash}}))->Managed());
  // A release version with a base other than the default is not managed.
  EXPECT_FALSE(Load("1.1.0", env({{"VELMORINE_URL", "http://127.0.0.1:9/"}}))->Managed());

  auto local = Load("1.1.0", env({{"VELMORINE_URL", "http://127.0.0.1:9/store"}}));
  // The base becomes ".../store/", so "api/" goes beneath store rather than replacing it.
  EXPECT_EQ(local->APIBase().buffer(), "http://127.0.0.1:9/store/api/");
  EXPECT_EQ(Load("1.1.0", env({{"VELMORINE_URL", "https://h"}}))->APIBase().buffer(), "https://h/api/");
}

TEST(Load, CAFileAsCurlTakesIt) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"SSL_CERT_FILE", "/etc/studio/ca.pem"}}, "/etc/studio/ca.pem"},
      {{{"CURL_CA_BUNDLE", "/opt/ca-bundle.crt"}}, "/opt/ca-bundle.crt"},
      // curl's order: the bundle it names first wins.
      {{{"CURL_CA_BUNDLE", "/opt/ca-bundle.crt"}, {"SSL_CERT_FILE", "/etc/studio/ca.pem"}}, "/opt/ca-bundle.crt"},
      {{{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", "/etc/studio/ca.pem"}}, "/etc/studio/ca.pem"},
  };
  for (const auto& c : cases) {
    // An empty CURL_CA_BUNDLE counts as unset, so the last case takes SSL_CERT_FILE.
    auto cfg = Load("1.1.0", env(c.vars));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->CAFile, c.want);
  }
}

TEST(Load, IdentityIsTheBuilds) {
  auto cfg = Load(devVersion, env({}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Id, "velmorine");
  EXPECT_EQ(cfg->Name, "Velmorine");
}

TEST(Load, HostLetterCaseMatters) {
  std::string upper(defaultBaseURL());
  // Upper-case the host part only.
  const size_t start = upper.find("://") + 3;
  // Stops at the first "/" or ":", so the port and path keep their case and only the host changes.
  for (size_t i = start; i < upper.size() && upper[i] != '/' && upper[i] != ':'; ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  auto c = Load("1.1.0", env({{"VELMORINE_URL", upper}}));
  ASSERT_TRUE(c);
  // ParseBaseURL keeps the host's letter case, so the buffer differs from the default and the
  // build is not managed.
  EXPECT_FALSE(c->Managed());
}

}  // namespace
}  // namespace velmorine::config
