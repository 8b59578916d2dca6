/*
 * Tests the running-record files: a save, load and double removal in a fresh directory, and that
 * each kind of damaged record is renamed aside while a good record beside it is still loaded.
 */
#include "store/running.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"

namespace velmorine::store {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory from mkdtemp, which is removed with its contents afterwards.
class RunningTest : public ::testing::Test {
 protected:
  RunningTest() {
    char tmpl[] = "/tmp/vm-running-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~RunningTest() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RunningTest, SavedLoadedAndRemoved) {
  const Store s(dir_);
  // The running folder does not exist yet, and the scan treats that as having no records.
  EXPECT_TRUE(LoadRunning(s).empty());
  const Running r{"b-1", {{4242, 981234}, {4300, 981300}}, Time(1800000000s + 500ms), 123456789ns};
  ASSERT_EQ(SaveRunning(s, "alpha", r), nullptr);
  EXPECT_EQ(ReadFile(dir_ + "/running/alpha.json").value_or(""),
            R"({"boot":"b-1","began":"2027-01-15T08:00:00.5Z","counted":123456789,)"
            R"("procs":[{"pid":4242,"start":981234},{"pid":4300,"start":981300}]})");
  const auto loaded = LoadRunning(s);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.at("alpha"), r);
  ASSERT_EQ(RemoveRunning(s, "alpha"), nullptr);
  // A second removal of the same record succeeds because a missing file counts as removed.
  ASSERT_EQ(RemoveRunning(s, "alpha"), nullptr);  // gone already
  EXPECT_TRUE(LoadRunning(s).empty());
}

// A record that does not say which process to follow is never trusted: it
// is set aside, and the others are read all the same.
TEST_F(RunningTest, DamagedRecordsAreSetAside) {
  const Store s(dir_);
  const std::string good = R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":7,"start":9}]})";
  // Each text lacks or spoils one thing decode requires: valid JSON, an object, a non-empty procs
  // array, a positive pid, a numeric start, the start itself, boot, a began that parses, or
  // counted.
  const char* damaged[] = {
      "not json",
      "{\"boot\":\"b\",",
      R"([1,2])",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[]})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":0,"start":9}]})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":-3,"start":9}]})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":7,"start":"9"}]})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":7}]})",
      R"({"began":"2027-01-15T08:00:00Z","counted":5,"procs":[{"pid":7,"start":9}]})",
      R"({"boot":"b","began":"hier","counted":5,"procs":[{"pid":7,"start":9}]})",
      R"({"boot":"b","began":"2027-01-15T08:00:00Z","procs":[{"pid":7,"start":9}]})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    // Needed before the first writes, since nothing else has made the running folder; harmless on
    // later rounds.
    std::filesystem::create_directories(dir_ + "/running");
    std::ofstream(dir_ + "/running/bad.json", std::ios::trunc) << text;
    std::ofstream(dir_ + "/running/good.json", std::ios::trunc) << good;
    const auto loaded = LoadRunning(s);
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded.contains("good"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/running/bad.json"));
    EXPECT_EQ(ReadFile(dir_ + "/running/bad.json.damaged").value_or(""), text);
    // The renamed file no longer ends in .json, so a second scan neither loads it nor renames it
    // again.
    EXPECT_EQ(LoadRunning(s).size(), 1u);  // what was set aside stays aside
  }
}

}  // namespace
}  // namespace velmorine::store
