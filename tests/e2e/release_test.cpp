// scripts/release as a studio calls it: the settings it checks before any
// build, and the build settings it hands to CMake for each identity. A
// stand-in cmake records its arguments and stops at the build, so nothing is
// installed, compiled or written into the source tree.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tests/support/peer.h"

namespace velmorine::testing {
namespace {

constexpr char kKey[] = "z7jHcwWEuK2c/1arY1uIan1a+CGdtV6ifFhaIta+ryU=";

class Release : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t_.path() + "/bin");
    const std::string cmake = t_.path() + "/bin/cmake";
    std::ofstream(cmake) << "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" >> \"$CMAKE_CALLS\"\n"
                            "echo -- >> \"$CMAKE_CALLS\"\n"
                            "[ \"$1\" = --build ] && exit 3\n"
                            "exit 0\n";
    chmod(cmake.c_str(), 0755);
    // scripts/setup finds every package installed.
    const std::string dpkg = t_.path() + "/bin/dpkg-query";
    std::ofstream(dpkg) << "#!/bin/sh\nprintf 'install ok installed'\n";
    chmod(dpkg.c_str(), 0755);
    std::ofstream(t_.path() + "/publisher.pub") << kKey << "\n";
    std::ofstream(t_.path() + "/publisher.key") << "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n";
  }
  Outcome run(const std::vector<std::string>& args) {
    std::filesystem::remove(calls());
    return RunProgram(REPO "/scripts/release",
                      {"PATH=" + t_.path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin", "CMAKE_CALLS=" + calls(), "HOME=" + t_.path()},
                      args);
  }
  std::string calls() const { return t_.path() + "/calls"; }
  std::string key() const { return t_.path() + "/publisher.pub"; }
  TempDir t_;
};

TEST_F(Release, HandsEachIdentityItsOwnBuild) {
  struct Case {
    std::vector<std::string> args;
    std::string calls;
  } cases[] = {
      {{"--url", "https://games.lune.example/jeux/", "--key", key(), "--version", "1.2.0", "--id", "lune", "--name",
        "\u00c9ditions \"Lune\"", "--jobs", "3"},
       std::string("--preset\nrelease\n-B\nbuild/release-lune\n-DVELMORINE_DEFAULT_BASE_URL=https://games.lune.example/jeux/\n"
                   "-DVELMORINE_PUBLIC_KEY=") + kKey + "\n-DVELMORINE_VERSION=1.2.0\n-DVELMORINE_ID=lune\n"
                   "-DVELMORINE_NAME=\u00c9ditions \"Lune\"\n--\n--build\nbuild/release-lune\n--target\nvelmorine\n-j\n3\n--\n"},
      // The positional form, with the default identity and version.
      {{"https://games.example.org/", kKey},
       std::string("--preset\nrelease\n-B\nbuild/release-velmorine\n-DVELMORINE_DEFAULT_BASE_URL=https://games.example.org/\n"
                   "-DVELMORINE_PUBLIC_KEY=") + kKey + "\n-DVELMORINE_VERSION=1.1.0\n-DVELMORINE_ID=velmorine\n"
                   "-DVELMORINE_NAME=Velmorine\n--\n--build\nbuild/release-velmorine\n--target\nvelmorine\n--\n"},
      {{"https://games.soleil.example/", key(), "2.0.0-rc.1", "--id=studio.soleil", "--name=Soleil"},
       std::string("--preset\nrelease\n-B\nbuild/release-studio.soleil\n-DVELMORINE_DEFAULT_BASE_URL=https://games.soleil.example/\n"
                   "-DVELMORINE_PUBLIC_KEY=") + kKey + "\n-DVELMORINE_VERSION=2.0.0-rc.1\n-DVELMORINE_ID=studio.soleil\n"
                   "-DVELMORINE_NAME=Soleil\n--\n--build\nbuild/release-studio.soleil\n--target\nvelmorine\n--\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 3) << c.args[0] << "\n" << o.err;  // the stand-in's build
    EXPECT_EQ(Slurp(calls()), c.calls) << c.args[0];
  }
}

TEST_F(Release, RefusesBadSettingsBeforeAnyBuild) {
  const std::string url = "https://games.example.org/";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the first line's start
  } cases[] = {
      {{"--url", "http://games.example.org/", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://games.example.org", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://games.example.org/jeux", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://ana@games.example.org/", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://games.example.org/?x/", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://games.example.org/a\"b/", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", "https://games.example.org/a\\b/", "--key", kKey}, "release: --url must be an https:// URL"},
      {{"--url", url, "--key", "abc"}, "release: --key must be an Ed25519 public key"},
      {{"--url", url, "--key", t_.path() + "/publisher.key"}, "release: " + t_.path() + "/publisher.key is a private key"},
      {{"--url", url, "--key", kKey, "--version", "0.0.0-dev"}, "release: --version must be a release version"},
      {{"--url", url, "--key", kKey, "--version", "1.2"}, "release: --version must be a release version"},
      {{"--url", url, "--key", kKey, "--id", "../lune"}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", ".lune"}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", "-lune"}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", "lune/x"}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", "lune x"}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", std::string(65, 'a')}, "release: --id must be"},
      {{"--url", url, "--key", kKey, "--id", ""}, "release: --id needs a value"},
      {{"--url", url, "--key", kKey, "--name", "a\nb"}, "release: --name must be UTF-8 text"},
      {{"--url", url, "--key", kKey, "--name", "\xff"}, "release: --name must be UTF-8 text"},
      {{"--url", url, "--key", kKey, "--jobs", "0"}, "release: --jobs must be a positive number"},
      {{"--url", url, "--key", kKey, "--ids", "lune"}, "release: unknown option --ids"},
      {{"--url", url, url, kKey}, "release: --url given twice"},
      {{"--key", kKey}, "usage: scripts/release"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.err;
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    EXPECT_FALSE(std::filesystem::exists(calls())) << c.err;
  }
}

}  // namespace
}  // namespace velmorine::testing
