/*
 * Tests the record of proven file identities. A record written by ChecksWriter reads back with the
 * writer's Taken. A record for another digest or file count, with one byte flipped, cut short or
 * removed reads as no record, and an uncommitted writer leaves no file. Proven accepts only an
 * identical, recorded identity on TakenDev whose ctime is strictly before Taken. ChecksTest works
 * in a fresh mkdtemp directory removed after each test.
 */
#include "store/checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace velmorine::store {
namespace {

class ChecksTest : public ::testing::Test {
 protected:
  ChecksTest() {
    char tmpl[] = "/tmp/vm-checks-XXXXXX";
    place_.Dir = mkdtemp(tmpl);
    place_.ID = "g";
  }
  ~ChecksTest() override { std::filesystem::remove_all(place_.Dir); }

  std::string path() const { return place_.Dir + "/" + kChecksFile; }
  size_t entries() const {
    size_t n = 0;
    // Only regular files count, so a temporary file left beside the record shows as a second
    // entry.
    for (const auto& e : std::filesystem::directory_iterator(place_.Dir)) n += e.is_regular_file();
    return n;
  }
  Checks sample() const {
    Checks c;
    c.For = std::string(64, 'a');
    c.FullAt = Time(std::chrono::nanoseconds(1765000000123456789));
    // The middle identity is all zero, an unproven file; three identities make the record 104 + 3
    // * 40 + 8 = 232 bytes, the exact size ReadChecks demands.
    c.Files = {Identity{1, 2, 3, 4, 5}, Identity{}, Identity{7, 8, 9, 10, 11}};
    return c;
  }

  GamePlace place_;
};

TEST_F(ChecksTest, WrittenThenReadBack) {
  auto w = ChecksWriter::Begin(place_);
  ASSERT_TRUE(w);
  const int64_t taken = w->Taken();
  ASSERT_EQ(w->Commit(sample()), nullptr);
  EXPECT_EQ(entries(), 1u);  // no temporary file left
  auto c = ReadChecks(place_, std::string(64, 'a'), 3);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->Files, sample().Files);
  EXPECT_EQ((*c)->FullAt, sample().FullAt);
  EXPECT_EQ((*c)->Taken, taken);
}

TEST_F(ChecksTest, TakenIsTheFileSystemsTimeBeforeTheLooks) {
  const std::string before = place_.Dir + "/before";
  std::ofstream(before) << "x";
  FileStat b;
  ASSERT_EQ(StatPath(before, b), 0);
  auto w = ChecksWriter::Begin(place_);
  ASSERT_TRUE(w);
  EXPECT_GE(w->Taken(), b.ID.Ctime);
  EXPECT_EQ(w->Dev(), b.ID.Dev);
}

TEST_F(ChecksTest, UnusableRecordsAreNone) {
  {
    auto w = ChecksWriter::Begin(place_);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->Commit(sample()), nullptr);
  }
  struct Case {
    const char* name;
    std::string digest;
    size_t files;
    long flip;  // a byte changed on disk, or -1
  };
  // Offset 90 falls in the 104-byte header after the 64-digit digest; offset 150 falls in the
  // second identity, which starts at byte 144. The FNV sum over header and identities refuses
  // either flip.
  for (const Case& c : {Case{"another manifest copy", std::string(64, 'b'), 3, -1},
                        Case{"another number of files", std::string(64, 'a'), 2, -1},
                        Case{"a damaged identity", std::string(64, 'a'), 3, 150},
                        Case{"a damaged time", std::string(64, 'a'), 3, 90}}) {
    // The intact record is kept aside and renamed back after each case, so every case damages a
    // fresh, valid record.
    const std::string copy = place_.Dir + "/copy";
    std::filesystem::copy_file(path(), copy, std::filesystem::copy_options::overwrite_existing);
    if (c.flip >= 0) {
      const int fd = ::open(path().c_str(), O_RDWR);
      char b = 0;
      ASSERT_EQ(::pread(fd, &b, 1, c.flip), 1);
      b ^= 1;
      ASSERT_EQ(::pwrite(fd, &b, 1, c.flip), 1);
      ::close(fd);
    }
    auto got = ReadChecks(place_, c.digest, c.files);
    ASSERT_TRUE(got) << c.name;
    EXPECT_FALSE(*got) << c.name;
    std::filesystem::rename(copy, path());
  }
  // 50 bytes is far short of the 232 the record must be, so the size check refuses it before
  // anything is read.
  ASSERT_EQ(::truncate(path().c_str(), 50), 0);
  auto cut = ReadChecks(place_, std::string(64, 'a'), 3);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(*cut);
  ASSERT_EQ(RemoveChecks(place_), nullptr);
  auto none = ReadChecks(place_, std::string(64, 'a'), 3);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ChecksTest, AnUncommittedRecordLeavesNothing) {
  {
    auto w = ChecksWriter::Begin(place_);
    ASSERT_TRUE(w);
    // Begin has already made its temporary file beside the record; the writer's destructor drops
    // it unrenamed.
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u);
}

TEST(ProvenTest, OnlyTheSameIdentityClearlyBeforeTheRecord) {
  Checks c;
  c.Taken = 1000;
  c.TakenDev = 9;
  const Identity id{9, 5, 100, 500, 900};
  c.Files = {id, Identity{}};
  struct Case {
    const char* name;
    size_t i;
    Identity now;
    bool proven;
  };
  // Each comma expression resets other to id first, so every case differs from the recorded
  // identity in one field only.
  Identity other = id;
  for (const Case& k : std::initializer_list<Case>{
           {"unchanged", 0, id, true},
           {"not recorded", 1, id, false},
           {"past the list", 2, id, false},
           {"another inode", 0, (other = id, other.Ino = 6, other), false},
           {"another size", 0, (other = id, other.Size = 101, other), false},
           {"another mtime", 0, (other = id, other.Mtime = 501, other), false},
           {"another ctime", 0, (other = id, other.Ctime = 901, other), false},
           {"another device", 0, (other = id, other.Dev = 8, other), false},
       }) {
    EXPECT_EQ(c.Proven(k.i, k.now), k.proven) << k.name;
  }
  // Changed in the tick the record was taken in: it may change again unseen.
  c.Taken = 900;
  EXPECT_FALSE(c.Proven(0, id));
}

}  // namespace
}  // namespace velmorine::store
