// A studio whose server's certificate a private CA signed: the launcher
// trusts the CA file that CURL_CA_BUNDLE, else SSL_CERT_FILE, names, as curl
// does, for its downloads and for the account service alike.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/signer.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

TEST(PrivateCA, BothClientsTrustTheCAFileTheEnvironmentNames) {
  TempDir t;
  int display = 220;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) ++display;
  Peer xvfb({"Xvfb", ":" + std::to_string(display), "-nolisten", "tcp"}, t.path() + "/xvfb.log");
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 10s));
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);

  // The account service answers for the saved session; the catalogue is
  // signed with the key the launcher carries.
  Nginx nginx(t.path() + "/nginx",
              "    location = /api/me { default_type application/json; "
              "return 200 '{\"email\":\"ana@example.org\",\"status\":\"active\"}'; }\n");
  const std::string catalogue = R"({"games":[]})";
  nginx.Put("games.json", catalogue);
  nginx.Put("games.json.sig", Signer(DEV_KEY).Sign(catalogue));

  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
  } cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", nginx.CA()}}},
      // curl's order: the bundle CURL_CA_BUNDLE names wins.
      {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", nginx.CA()}, {"SSL_CERT_FILE", "/nonexistent/ca.pem"}}},
  };
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy", "XDG_DATA_HOME"}) {
    unsetenv(v);
  }
  setenv("VELMORINE_URL", nginx.Base().c_str(), 1);
  size_t n = 0;
  for (const auto& c : cases) {
    ++n;
    const std::string home = t.path() + "/home-" + std::to_string(n);
    std::filesystem::create_directories(home + "/.local/share/velmorine");
    std::ofstream(home + "/.local/share/velmorine/session.json")
        << R"({"email":"ana@example.org","session":"tok)" << n << R"(","service":")" << nginx.Base() << R"(api/"})";
    setenv("HOME", home.c_str(), 1);
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    for (const auto& [k, v] : c.vars) setenv(k.c_str(), v.c_str(), 1);
    Peer launcher({LAUNCHER}, t.path() + "/launcher-" + std::to_string(n) + ".log");
    // The session checked with the service, then the signed catalogue fetched.
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = nginx.Log();
      return count(log, "200 /api/me\n") == n && count(log, "200 /games.json.sig\n") == n;
    }, 30s)) << c.name << "\n" << nginx.Log() << Slurp(t.path() + "/launcher-" + std::to_string(n) + ".log");
  }
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("VELMORINE_URL");
}

}  // namespace
}  // namespace velmorine::testing
