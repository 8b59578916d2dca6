/*
 * Tests the play log's round trip through its file, and how damaged files and damaged entries are
 * handled, each test in its own temporary directory.
 */
#include "store/played.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace velmorine::store {
namespace {

using namespace std::chrono_literals;

// Makes a fresh directory under /tmp and removes it, with everything in it, when the test ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vm-played-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Played, SavedAndLoadedAgain) {
  TempDir dir;
  const Store s(dir.path());
  EXPECT_TRUE(LoadPlayed(s).empty());  // no file yet
  PlayLog log;
  log["alpha"] = Played{Time(1800000000s), 11520s};
  // The quote in the id checks string escaping, and the extra half second checks that a fractional
  // time survives the round trip.
  log["b\"eta"] = Played{Time(1800003600s + 500ms), 59s};
  ASSERT_EQ(SavePlayed(s, log), nullptr);
  EXPECT_EQ(ReadFile(dir.path() + "/played.json").value_or(""),
            R"({"games":{"alpha":{"last":"2027-01-15T08:00:00Z","seconds":11520},)"
            R"("b\"eta":{"last":"2027-01-15T09:00:00.5Z","seconds":59}}})");
  // Loaded equals saved only because every total here is a whole number of seconds.
  EXPECT_EQ(LoadPlayed(s), log);
  // Nothing but the file itself is left in the directory.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Played, DamagedFilesAndEntries) {
  TempDir dir;
  const Store s(dir.path());
  struct Case {
    const char* text;
    size_t entries;
  } cases[] = {
      {"not json", 0},
      {R"({"games":[]})", 0},
      {R"({"games":{"a":{"last":"2027-01-15T08:00:00Z","seconds":3},"b":{"last":"hier","seconds":3},)"
       R"("c":{"last":"2027-01-15T08:00:00Z","seconds":-1},"d":7,)"
       R"("e":{"last":"2027-01-15T08:00:00Z","seconds":9223372036854775807}}})",
       1},
  };
  // Only entry a survives the third case: b's last is not a time, c is negative, d is not an
  // object and e exceeds the bound.
  for (const Case& c : cases) {
    std::ofstream(dir.path() + "/played.json", std::ios::trunc) << c.text;
    EXPECT_EQ(LoadPlayed(s).size(), c.entries) << c.text;
  }
  // A log that does not read is put aside, so that the next count does not
  // replace what it held.
  std::ofstream(dir.path() + "/played.json", std::ios::trunc) << "{\"games\":{\"a\":";
  EXPECT_TRUE(LoadPlayed(s).empty());
  EXPECT_EQ(ReadFile(dir.path() + "/played.json.damaged").value(), "{\"games\":{\"a\":");
}

}  // namespace
}  // namespace velmorine::store
