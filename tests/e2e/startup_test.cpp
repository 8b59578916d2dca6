// The program's start: a bad configuration or data directory stops it with
// one line on standard error and exit status 1.
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"

namespace velmorine::testing {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vm-e2e-XXXXXX";
    home_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::string home_;
};

TEST_F(Startup, RefusesABadBaseURL) {
  struct Case {
    std::string url, line;
  } cases[] = {
      {"ftp://example.org/", "velmorine: VELMORINE_URL: base URL must be https, or http to 127.0.0.1 or localhost\n"},
      {"https:x", "velmorine: VELMORINE_URL: base URL needs a host\n"},
      {"https://u:p@example.org/", "velmorine: VELMORINE_URL: base URL must not carry credentials, a query or a fragment\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunProgram(VELMORINE_BINARY, {"HOME=" + home_, "VELMORINE_URL=" + c.url});
    EXPECT_EQ(o.status, 1) << c.url;
    EXPECT_EQ(o.err, c.line);
    EXPECT_EQ(o.out, "");
  }
  // Nothing was created before the configuration was accepted.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.local"));
}

TEST_F(Startup, NeedsAHome) {
  Outcome o = RunProgram(VELMORINE_BINARY, {"VELMORINE_URL=http://127.0.0.1:9/"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("velmorine: ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
}

TEST_F(Startup, DataDirectoryProblemsStopIt) {
  // A file where the data directory's parent should be.
  std::filesystem::create_directories(home_ + "/xdg");
  { std::FILE* f = std::fopen((home_ + "/xdg/velmorine").c_str(), "w"); std::fclose(f); }
  Outcome o = RunProgram(VELMORINE_BINARY, {"HOME=" + home_, "XDG_DATA_HOME=" + home_ + "/xdg/velmorine/sub"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "velmorine: mkdir " + home_ + "/xdg/velmorine: not a directory\n");
}

TEST_F(Startup, CreatesTheDataDirectoryThenNeedsAWindowSystem) {
  // No DISPLAY: everything before the window succeeds, the window cannot open.
  Outcome o = RunProgram(VELMORINE_BINARY, {"HOME=" + home_, "VELMORINE_URL=http://127.0.0.1:9/"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("velmorine: ui: ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/.local/share/velmorine"));
}

}  // namespace
}  // namespace velmorine::testing
