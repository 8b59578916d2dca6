#include "chunk/plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"

namespace velmorine::chunk {
namespace {

const Params kP = ForAverage(8192);

// A plan for new from a file holding old: its pieces tile new, what they
// take from old is new's bytes, and it fetches no more than the edited
// blocks.
TEST(Prepare, TakesTheUneditedBlocksOfEditedChunksFromTheOldCopy) {
  // Its second half repeats itself: the same chunks lie at several places.
  std::string old = testing::Payload(640 << 10, 21);
  for (int i = 0; i < 6; ++i) old += testing::Payload(64 << 10, 23);
  const Blocks b = DefaultBlocks(kP, static_cast<int64_t>(old.size()));
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    int64_t edits, bytes;  // regions edited, bytes inserted or overwritten in all
  } cases[] = {
      {"three regions overwritten", [](std::string s) {
         for (size_t at : {100000, 400000, 800000}) s.replace(at, 3000, testing::Payload(3000, static_cast<uint32_t>(at)));
         return s;
       }, 3, 9000},
      {"1 KiB inserted at the start", [](std::string s) { return s.insert(0, testing::Payload(1024, 4)); }, 1, 1024},
      {"one byte flipped", [](std::string s) { return s.replace(333333, 1, 1, static_cast<char>(s.at(333333) ^ 1)); }, 1, 1},
      {"100 bytes deleted", [](std::string s) { return s.erase(600000, 100); }, 1, 100},
      {"a whole new file", [](std::string) { return testing::Payload(1 << 20, 22); }, 1, 1 << 20},
      {"grown at the end", [](std::string s) { return s + testing::Payload(50000, 5); }, 1, 50000},
      {"cut short", [](std::string s) { return s.substr(0, 900000); }, 1, 0},
      {"unchanged", [](std::string s) { return s; }, 0, 0},
      // Its chunks lie elsewhere in the old copy.
      {"a region copied over another", [](std::string s) { return s.replace(500000, 65536, s.substr(100000, 65536)); }, 1, 65536},
  };
  const std::string path = std::filesystem::temp_directory_path() / ("prepare-" + std::to_string(::getpid()));
  {
    const Fd w(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(WriteAll(w.get(), old, path), nullptr);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string now = c.edit(old);
    auto plan = Prepare(Context::Background(), Of(now, kP), path);
    ASSERT_TRUE(plan) << plan.error()->text();
    std::string built;
    int64_t fetch = 0;
    for (size_t i = 0; i < plan->Pieces.size(); ++i) {
      const Piece& p = plan->Pieces[i];
      ASSERT_EQ(p.Offset, static_cast<int64_t>(built.size()));
      ASSERT_GT(p.Length, 0);
      if (i > 0) {
        EXPECT_FALSE(plan->Pieces[i - 1].From < 0 && p.From < 0) << "fetches not merged";
      }
      if (p.From < 0) {
        built += now.substr(static_cast<size_t>(p.Offset), static_cast<size_t>(p.Length));
        fetch += p.Length;
      } else {
        built += old.substr(static_cast<size_t>(p.From), static_cast<size_t>(p.Length));
      }
    }
    EXPECT_EQ(built, now);
    EXPECT_EQ(plan->Fetch, fetch);
    EXPECT_LE(fetch, std::min<int64_t>(static_cast<int64_t>(now.size()), c.bytes + 2 * c.edits * b.Size));
    EXPECT_EQ(plan->FetchBefore(static_cast<int64_t>(now.size())), fetch);
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace velmorine::chunk
