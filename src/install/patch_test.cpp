// Updates and repairs of files with a chunk index: built from the old copy
// plus Range requests, ending byte for byte like a clean install, and a
// whole download whenever the patch cannot be trusted.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <latch>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "chunk/plan.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::install {
namespace {

using testing::Answer;
using testing::FakePublisher;
using testing::GameBuild;
using testing::RawConn;
using testing::RawRequest;

const chunk::Params kP = chunk::ForAverage(8192);
constexpr size_t kBig = 2 << 20;

ino_t inode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    struct stat st{};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode) && rel != "installed.json" && rel != "installed.ids") what += ":" + ReadFile(e.path().string()).value_or("?");
    out[rel] = what;
  }
  return out;
}

// The bytes of the new content that the old content lacks, as a plan finds
// them: they are what an update from old fetches.
int64_t missing(const std::string& old, const std::string& now) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/old";
  EXPECT_EQ(store::WriteAtomic(path, old, 0644), nullptr);
  auto plan = chunk::Prepare(Context::Background(), chunk::Of(now, kP), path);
  EXPECT_TRUE(plan);
  return plan ? plan->Fetch : -1;
}

class PatchTest : public ::testing::Test {
  // Public: the fault table reaches into them.
 public:
  PatchTest() {
    unsetenv("http_proxy");
    v1_.version = "1.0.0";
    v1_.files = {{"bin/run", {"#!/bin/sh\nexit 0\n", true}}, {"data/small.txt", {"small"}}};
    setBig(v1_, testing::Payload(kBig, 1));
    v2_ = v1_;
    v2_.version = "2.0.0";
    std::string b = v1_.files["data/big.pak"].content;
    b.insert(0, testing::Payload(1024, 2));           // an insertion at the start
    b.replace(700000, 4096, testing::Payload(4096, 3));  // and two overwritten regions
    b.replace(1500000, 4096, testing::Payload(4096, 4));
    setBig(v2_, b);
    // The same version with overwrites only: patched in place.
    v3_ = v1_;
    v3_.version = "2.0.0";
    b = v1_.files["data/big.pak"].content;
    b.replace(300000, 5000, testing::Payload(5000, 5));
    b.replace(1200000, 20000, testing::Payload(20000, 6));
    setBig(v3_, b);
  }
  static void setBig(GameBuild& g, std::string content) {
    const std::string index = chunk::Encode(chunk::Of(content, kP));
    g.files["data/big.pak"] = {std::move(content), false, index};
  }

  Installer installer(const std::string& root) {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    fetch::Client client = fetch::New("1.1.0");
    client.Stall = stall_;
    client.Retries = retries_;
    auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
    return Installer(store::Store(root), src, "linux-x86_64");
  }
  std::string root() const { return dir_.path() + "/data"; }
  std::string gameDir() const { return root() + "/games/demo"; }
  std::string big() const { return gameDir() + "/data/big.pak"; }

  Err install(const GameBuild& g, const std::string& at, std::vector<fetch::Progress>* seen = nullptr,
              Context ctx = Context::Background()) {
    const std::string raw = g.Publish(pub_);
    auto game = manifest::ParseGame(raw, "demo");
    EXPECT_TRUE(game) << game.error()->text();
    std::mutex mu;
    return installer(at).Install(ctx, *game, raw, [&](const fetch::Progress& p) {
      std::lock_guard lock(mu);
      if (seen) seen->push_back(p);
    });
  }
  // What the server sent of the big file since the last call: bytes, and
  // whether a request took it whole.
  std::pair<int64_t, bool> served(const GameBuild& g) {
    const auto reqs = pub_.Requests();
    const std::string path = "/files/demo/" + g.version + "/data/big.pak";
    int64_t n = 0;
    bool whole = false;
    for (size_t i = seen_; i < reqs.size(); ++i) {
      if (reqs[i].target != path) continue;
      const std::string range = reqs[i].header("range");
      if (range.empty()) {
        whole = true;
        n += static_cast<int64_t>(g.files.at("data/big.pak").content.size());
        continue;
      }
      const int64_t size = static_cast<int64_t>(g.files.at("data/big.pak").content.size());
      // "bytes=A-B,C-D", or "bytes=N-": a whole download resumed.
      for (size_t at = 6; at < range.size();) {
        const size_t comma = std::min(range.find(',', at), range.size());
        const std::string one = range.substr(at, comma - at);
        at = comma + 1;
        const size_t dash = one.find('-');
        const int64_t from = std::stoll(one.substr(0, dash));
        const int64_t to = dash + 1 < one.size() ? std::stoll(one.substr(dash + 1)) : size - 1;
        n += to - from + 1;
      }
    }
    seen_ = reqs.size();
    return {n, whole};
  }
  // A clean install of g elsewhere, to compare with.
  std::map<std::string, std::string> clean(const GameBuild& g) {
    testing::TempDir other;
    EXPECT_EQ(install(g, other.path() + "/data"), nullptr);
    served(g);
    return tree(other.path() + "/data/games/demo");
  }

  testing::TempDir dir_;
  FakePublisher pub_;
  GameBuild v1_, v2_, v3_;
  size_t seen_ = 0;
  std::chrono::nanoseconds stall_ = std::chrono::seconds(30);
  // The faults staged here are the transfer's own: retries are tested on
  // their own, with waits of milliseconds.
  std::vector<std::chrono::nanoseconds> retries_;
};

TEST_F(PatchTest, UpdateFetchesOnlyTheChangedChunksAndEndsLikeACleanInstall) {
  ASSERT_EQ(install(v1_, root()), nullptr);
  served(v1_);
  std::vector<fetch::Progress> seen;
  ASSERT_EQ(install(v2_, root(), &seen), nullptr);
  const auto [bytes, whole] = served(v2_);
  const int64_t want = missing(v1_.files["data/big.pak"].content, v2_.files["data/big.pak"].content);
  EXPECT_FALSE(whole);
  EXPECT_EQ(bytes, want);
  EXPECT_LT(want, static_cast<int64_t>(kBig / 8));
  // The progress line counts the bytes to fetch, not the file's size.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().Done, seen.back().Total);
  EXPECT_LT(seen.back().Total, static_cast<int64_t>(kBig / 4));
  EXPECT_EQ(tree(gameDir()), clean(v2_));
  EXPECT_EQ(installer(root()).Verify(Context::Background(), "demo", nullptr), nullptr);
}

// What a build beside the old copy writes reaches the progress line with
// the download, known before it begins (and from the checks before it,
// which set the copy aside), growing as it writes to what the new file
// holds, and then by a quarter of the copy as that goes; a copy patched
// in place is the check's own work, and builds nothing after it.
TEST_F(PatchTest, AnUpdateReportsWhatItsBuildWrites) {
  struct Case {
    const GameBuild* to;
    int64_t built;  // by the download
  } cases[] = {
      {&v2_, static_cast<int64_t>(v2_.files["data/big.pak"].content.size() + kBig / 4)},
      {&v3_, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to == &v3_ ? "in place" : "beside");
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    const std::string raw = c.to->Publish(pub_);
    auto game = manifest::ParseGame(raw, "demo");
    ASSERT_TRUE(game);
    std::mutex mu;
    // Each report with the stage it came in.
    std::vector<std::pair<Stage, fetch::Progress>> seen;
    Stage now = Stage::Checking;
    ASSERT_EQ(installer(root()).Install(
                  Context::Background(), *game, raw,
                  [&](const fetch::Progress& p) {
                    std::lock_guard lock(mu);
                    seen.emplace_back(now, p);
                  },
                  [&](Stage st) {
                    std::lock_guard lock(mu);
                    now = st;
                  }),
              nullptr);
    const int64_t size = static_cast<int64_t>(c.to->files.at("data/big.pak").content.size());
    int64_t built = 0;
    bool checked = false;
    for (const auto& [st, p] : seen) {
      if (st == Stage::Checking) {
        // What the download will build, told by the check of the copy.
        EXPECT_EQ(p.Built, 0);
        checked = checked || p.ToBuild == size;
        continue;
      }
      EXPECT_GE(p.Built, built);
      EXPECT_EQ(p.ToBuild, c.built);
      built = p.Built;
    }
    EXPECT_TRUE(checked);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, Stage::Downloading);
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(ReadFile(big()).value(), c.to->files.at("data/big.pak").content);
  }
}

TEST_F(PatchTest, RepairOfOneFlippedByteFetchesOneBlock) {
  ASSERT_EQ(install(v2_, root()), nullptr);
  served(v2_);
  {
    std::string b = ReadFile(big()).value();
    b[1234567] ^= 1;
    ASSERT_EQ(store::WriteAtomic(big(), b, 0644), nullptr);
    // Every other file damaged as well: the old copy is then all that is
    // kept, and still a source of chunks.
    ASSERT_EQ(store::WriteAtomic(gameDir() + "/bin/run", "x", 0755), nullptr);
    ASSERT_EQ(store::WriteAtomic(gameDir() + "/data/small.txt", "x", 0644), nullptr);
  }
  const ino_t damaged = inode(big());
  ASSERT_NE(installer(root()).Verify(Context::Background(), "demo", nullptr), nullptr);
  ASSERT_EQ(install(v2_, root()), nullptr);
  const auto [bytes, whole] = served(v2_);
  EXPECT_FALSE(whole);
  EXPECT_EQ(inode(big()), damaged) << "not repaired in place";
  EXPECT_GT(bytes, 0);
  EXPECT_LE(bytes, chunk::DefaultBlocks(kP, static_cast<int64_t>(kBig)).Size);
  EXPECT_EQ(tree(gameDir()), clean(v2_));
}

// Overwrites only: the fetched bytes are written into the old copy, which
// becomes the file; a copy that another name still shows is left alone and
// the file built beside it.
TEST_F(PatchTest, AnOverwriteIsPatchedInPlaceUnlessTheCopyIsLinkedElsewhere) {
  const int64_t want = missing(v1_.files["data/big.pak"].content, v3_.files["data/big.pak"].content);
  EXPECT_LT(want, 40000);
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked elsewhere" : "ours alone");
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    const ino_t before = inode(big());
    const std::string keep = dir_.path() + "/keep";
    ::unlink(keep.c_str());
    if (linked) ASSERT_EQ(::link(big().c_str(), keep.c_str()), 0);
    ASSERT_EQ(install(v3_, root()), nullptr);
    const auto [bytes, whole] = served(v3_);
    EXPECT_FALSE(whole);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(inode(big()) == before, !linked);
    if (linked) EXPECT_EQ(ReadFile(keep).value(), v1_.files["data/big.pak"].content);
    EXPECT_EQ(tree(gameDir()), clean(v3_));
  }
}

// A patch in place writes only what it fetches into the old copy: it needs
// no room for a second copy of the file, where a file built beside does;
// short of that room, the file comes whole once its old copy is gone.
// Short of room for that too, the install says so and keeps the copy.
TEST_F(PatchTest, APatchInPlaceNeedsRoomOnlyForWhatItFetches) {
  constexpr uint64_t kMargin = 67108864;
  struct Case {
    const char* name;
    const GameBuild* to;
    uint64_t free;
  } cases[] = {
      {"in place, room for half the file", &v3_, kMargin + kBig / 2},
      {"beside, room for half the file", &v2_, kMargin + kBig / 2},
      {"beside, room for nothing", &v2_, kMargin / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    const std::string raw = c.to->Publish(pub_);
    auto game = manifest::ParseGame(raw, "demo");
    Installer in = installer(root());
    in.FreeSpace = [free = c.free](const std::string&) -> Result<uint64_t> { return free; };
    const Err err = in.Install(Context::Background(), *game, raw, nullptr);
    const std::string old = big() + std::string(kOldSuffix);
    if (c.to == &v3_) {
      ASSERT_EQ(err, nullptr) << Text(err);
      EXPECT_EQ(served(*c.to).first, missing(v1_.files["data/big.pak"].content, c.to->files.at("data/big.pak").content));
      EXPECT_EQ(tree(gameDir()), clean(*c.to));
    } else if (c.free > kMargin) {
      // Built beside, it does not fit; whole, once the old copy is gone, it does.
      ASSERT_EQ(err, nullptr) << Text(err);
      EXPECT_TRUE(served(*c.to).second) << "not fetched whole";
      EXPECT_FALSE(std::filesystem::exists(old));
      EXPECT_EQ(tree(gameDir()), clean(*c.to));
    } else {
      const auto* d = As<DiskSpaceError>(err);
      ASSERT_NE(d, nullptr) << Text(err);
      EXPECT_EQ(d->Need, kMargin + kBig + 1024);
      EXPECT_TRUE(ReadFile(old).value_or("") == v1_.files["data/big.pak"].content) << "the old copy went for nothing";
    }
  }
}

// Two files that grow, checked side by side, on a disk with room for one
// growth only: one copy takes its new end, the other would need its whole
// size beside it (or, whole, more than its old copy frees), and the
// install says there is not room for it.
TEST_F(PatchTest, CopiesThatGrowShareTheRoomThereIs) {
  GameBuild v1 = v1_;
  setBig(v1, testing::Payload(kBig, 21));
  v1.files["data/more.pak"] = v1.files["data/big.pak"];
  GameBuild v2 = v1;
  v2.version = "2.0.0";
  setBig(v2, v1.files["data/big.pak"].content + testing::Payload(kBig / 2, 22));
  v2.files["data/more.pak"] = v2.files["data/big.pak"];
  ASSERT_EQ(install(v1, root()), nullptr);
  const std::string raw = v2.Publish(pub_);
  auto game = manifest::ParseGame(raw, "demo");
  Installer in = installer(root());
  // Both checks ask before either copy grew.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto both = std::make_shared<std::latch>(2);
  in.FreeSpace = [asked, both](const std::string&) -> Result<uint64_t> {
    const int n = ++*asked;
    if (n <= 2) both->arrive_and_wait();
    // After the checks, less the growth that one copy took.
    return kReserve + kBig * 3 / 4 - (n > 2 ? kBig / 2 : 0);
  };
  const Err err = in.Install(Context::Background(), *game, raw, nullptr);
  EXPECT_NE(As<DiskSpaceError>(err), nullptr) << Text(err);
  int grown = 0;
  for (const char* f : {"/data/big.pak", "/data/more.pak"}) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(gameDir() + f + std::string(kOldSuffix), ec);
    grown += !ec && size > kBig;
  }
  EXPECT_EQ(grown, 1);
}

TEST_F(PatchTest, EachFallbackFetchesTheFileWholeOnceWithoutAnError) {
  struct Case {
    const char* name;
    std::function<void(PatchTest&, const GameBuild&)> fault;
  } cases[] = {
      {"server ignores Range",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak",
                       [content](const RawRequest&, RawConn& c) { c.Write(Answer(200, content)); });
       }},
      {"server answers ranges from another start",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak", [content](const RawRequest& r, RawConn& c) {
           const std::string range = r.header("range");
           if (range.empty() || range.ends_with("-")) return FakePublisher::Serve(content, r, c);
           // A byte past where the first range was asked, to the end.
           const size_t from = std::stoul(range.substr(6)) + 1;
           c.Write(Answer(206, content.substr(from), {"Content-Range: bytes " + std::to_string(from) + "-" +
                                                          std::to_string(content.size() - 1) + "/" +
                                                          std::to_string(content.size())}));
         });
       }},
      {"old copy shrinks while the file is built",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         const std::string old = t.big() + std::string(kOldSuffix);
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, old](const RawRequest& r, RawConn& c) {
           (void)::truncate(old.c_str(), 100000);
           FakePublisher::Serve(content, r, c);
         });
       }},
      // The pass that compares (in place, or following the old bytes beside
      // it) may reach the written bytes after the write, and fetch them as
      // any damage: then nothing comes whole.
      {"old copy is written to while the file is built",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         const std::string old = t.big() + std::string(kOldSuffix);
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, old](const RawRequest& r, RawConn& c) {
           std::fstream f(old, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(1800000);
           f << "another process";
           f.close();
           FakePublisher::Serve(content, r, c);
         });
       }},
      // Bytes put past the copy's end meanwhile are no part of the file.
      {"old copy grows while the file is built",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         const std::string old = t.big() + std::string(kOldSuffix);
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, old](const RawRequest& r, RawConn& c) {
           std::ofstream(old, std::ios::binary | std::ios::app) << "another process";
           FakePublisher::Serve(content, r, c);
         });
       }},
      {"index fails its digest",
       [](PatchTest& t, const GameBuild& to) {
         std::string index = to.files.at("data/big.pak").index;
         index[40] ^= 1;
         t.pub_.Put("files/demo/2.0.0/data/big.pak.vmci", index);
       }},
      {"index answered as a range",
       [](PatchTest& t, const GameBuild& to) {
         const std::string index = to.files.at("data/big.pak").index;
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", [index](const RawRequest&, RawConn& c) {
           c.Write(Answer(206, index.substr(0, 100), {"Content-Range: bytes 0-99/" + std::to_string(index.size())}));
         });
       }},
      {"index far longer than the manifest says",
       [](PatchTest& t, const GameBuild&) { t.pub_.Put("files/demo/2.0.0/data/big.pak.vmci", std::string(64 << 20, 'x')); }},
      {"patched bytes do not match",
       [](PatchTest& t, const GameBuild& to) {
         const std::string content = to.files.at("data/big.pak").content;
         t.pub_.OnFile("files/demo/2.0.0/data/big.pak", [content](const RawRequest& r, RawConn& c) {
           if (r.header("range").empty()) {
             c.Write(Answer(200, content));
             return;
           }
           std::string wrong = content;
           for (char& ch : wrong) ch = static_cast<char>(ch ^ 0x5a);
           FakePublisher::Serve(wrong, r, c);
         });
       }},
  };
  // Built beside the old copy, and patched in place.
  for (const GameBuild* to : {&v2_, &v3_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (to == &v3_ ? ", in place" : ", beside"));
      std::filesystem::remove_all(root());
      pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
      pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", nullptr);
      ASSERT_EQ(install(v1_, root()), nullptr);
      to->Publish(pub_);
      c.fault(*this, *to);
      const size_t mark = pub_.Requests().size();
      std::vector<fetch::Progress> seen;
      const std::string raw = to->Manifest();
      auto game = manifest::ParseGame(raw, "demo");
      std::mutex mu;
      ASSERT_EQ(installer(root()).Install(Context::Background(), *game, raw,
                                          [&](const fetch::Progress& p) {
                                            std::lock_guard lock(mu);
                                            seen.push_back(p);
                                          }),
                nullptr);
      int wholes = 0;
      const auto reqs = pub_.Requests();
      for (size_t i = mark; i < reqs.size(); ++i) {
        // A whole download may go on from what the patch built ("bytes=N-").
        const std::string range = reqs[i].header("range");
        wholes += reqs[i].target == "/files/demo/2.0.0/data/big.pak" && (range.empty() || range.ends_with("-"));
      }
      if (std::string_view(c.name).starts_with("old copy is written to") || std::string_view(c.name).starts_with("old copy grows")) {
        EXPECT_LE(wholes, 1);
      } else {
        EXPECT_EQ(wholes, 1);
      }
      EXPECT_EQ(ReadFile(big()).value(), to->files.at("data/big.pak").content);
      EXPECT_FALSE(std::filesystem::exists(big() + std::string(kOldSuffix)));
      EXPECT_EQ(seen.back().Done, seen.back().Total);
      // What the build did not write leaves what it was to write.
      EXPECT_EQ(seen.back().Built, seen.back().ToBuild);
      pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
      EXPECT_EQ(tree(gameDir()), clean(*to));
    }
  }
}

// A repair whose damaged file, old copy or side file is something else than
// the launcher left there: the file still ends like a clean install, nothing
// outside the game folder changes, and no old copy is left.
TEST_F(PatchTest, HostileLocalStateNeverLeavesAWrongFileNorTouchesWhatLiesOutside) {
  const std::string outside = dir_.path() + "/outside.pak";
  struct Case {
    const char* name;
    std::function<void(PatchTest&, const std::string& old)> make;
  } cases[] = {
      // rename() between two links of one file does nothing at all.
      {"old copy is another link of the damaged file", [](PatchTest& t, const std::string& old) {
         ASSERT_EQ(::link(t.big().c_str(), old.c_str()), 0);
       }},
      {"old copy is a hard link to a file outside", [&](PatchTest&, const std::string& old) {
         ASSERT_EQ(::link(outside.c_str(), old.c_str()), 0);
       }},
      {"damaged file is a hard link to a file outside", [&](PatchTest& t, const std::string&) {
         ASSERT_EQ(::unlink(outside.c_str()), 0);
         ASSERT_EQ(::link(t.big().c_str(), outside.c_str()), 0);
       }},
      {"old copy is a symbolic link to a file outside", [&](PatchTest&, const std::string& old) {
         ASSERT_EQ(::symlink(outside.c_str(), old.c_str()), 0);
       }},
      {"old copy is a folder", [](PatchTest&, const std::string& old) {
         std::filesystem::create_directories(old + "/x");
         std::ofstream(old + "/x/y") << "y";
       }},
      {"old copy is a FIFO", [](PatchTest&, const std::string& old) { ASSERT_EQ(::mkfifo(old.c_str(), 0644), 0); }},
      {"side file of an older run holds garbage", [](PatchTest& t, const std::string&) {
         std::ofstream(t.big() + ".part") << testing::Payload(300000, 9);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v2_, root()), nullptr);
    {
      // One byte damaged in place: the file keeps its size and its inode.
      std::fstream f(big(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1234567);
      f.put('\x7f');
    }
    const std::string before = testing::Payload(kBig, 5);
    std::ofstream(outside, std::ios::trunc | std::ios::binary) << before;
    const std::string old = big() + std::string(kOldSuffix);
    c.make(*this, old);
    const std::string outsideBefore = ReadFile(outside).value();
    ASSERT_NE(installer(root()).Verify(Context::Background(), "demo", nullptr), nullptr);
    ASSERT_EQ(install(v2_, root()), nullptr);
    EXPECT_TRUE(ReadFile(big()).value_or("") == v2_.files["data/big.pak"].content) << "a wrong file in place";
    EXPECT_EQ(Text(installer(root()).Verify(Context::Background(), "demo", nullptr)), "");
    EXPECT_TRUE(ReadFile(outside).value_or("gone") == outsideBefore) << "a file outside the game folder changed";
    struct stat st{};
    EXPECT_NE(::lstat(old.c_str(), &st), 0) << "an old copy outlived the repair";
    EXPECT_TRUE(tree(gameDir()) == clean(v2_));
  }
}

// An index that breaks off on the way says nothing about the file: the
// update fails as any broken transfer does (never hangs past the stall
// time), the old copy stays, and the next run patches from it.
TEST_F(PatchTest, AnIndexBrokenOffOnTheWayKeepsTheOldCopyForTheNextRun) {
  using namespace std::chrono_literals;
  const std::string index = v2_.files["data/big.pak"].index;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(index.size()) + "\r\n\r\n";
  auto release = std::make_shared<std::atomic<bool>>(false);
  struct Case {
    const char* name;
    testing::FakePublisher::FileHandler answer;
  } cases[] = {
      {"stalls in the middle",
       [=](const RawRequest&, RawConn& c) {
         c.Write(head + index.substr(0, index.size() / 2));
         for (int i = 0; i < 6000 && !release->load(); ++i) std::this_thread::sleep_for(10ms);
         c.Close();
       }},
      {"closed in the middle",
       [=](const RawRequest&, RawConn& c) {
         c.Write(head + index.substr(0, index.size() / 2));
         c.Close();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stall_ = 30s;
    release->store(false);
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    v2_.Publish(pub_);
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", c.answer);
    // Far beyond the stall time: only a hang reaches it.
    stall_ = 300ms;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    const Err err = install(v2_, root(), nullptr, ctx);
    release->store(true);
    stall_ = 30s;  // the next runs meet no stall: a loaded machine must not fake one
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(Is(err, ErrDeadlineExceeded)) << Text(err);
    EXPECT_TRUE(std::filesystem::exists(big() + std::string(kOldSuffix)));
    EXPECT_FALSE(served(v2_).second) << "fetched whole";
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", nullptr);
    ASSERT_EQ(install(v2_, root()), nullptr);
    const auto [bytes, whole] = served(v2_);
    EXPECT_FALSE(whole);
    EXPECT_EQ(bytes, missing(v1_.files["data/big.pak"].content, v2_.files["data/big.pak"].content));
    EXPECT_TRUE(ReadFile(big()).value_or("") == v2_.files["data/big.pak"].content);
  }
}

// Cancelled while the old copy is cut, while the file is built beside it or
// while it is written into it: as for a cancelled download, the game counts
// as not installed (its receipt went when the update began), and the next
// run goes on from where this one stopped, fetching nothing twice.
TEST_F(PatchTest, ACancelledPatchGoesOnFromWhereItStopped) {
  struct Case {
    const char* name;
    const char* path;  // the request during which the player cancels
    const GameBuild* to;
  } cases[] = {
      {"while checking", "files/demo/2.0.0/data/big.pak.vmci", &v2_},
      {"while building", "files/demo/2.0.0/data/big.pak", &v2_},
      {"while patching in place", "files/demo/2.0.0/data/big.pak", &v3_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GameBuild& to = *c.to;
    const std::string content = to.files.at("data/big.pak").content;
    const int64_t want = missing(v1_.files["data/big.pak"].content, content);
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    const ino_t before = inode(big());
    const std::string raw = to.Publish(pub_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::string body = c.path == std::string("files/demo/2.0.0/data/big.pak") ? content : to.files.at("data/big.pak").index;
    pub_.OnFile(c.path, [&, body, cancel = cancel](const RawRequest& r, RawConn& conn) {
      // Half of the first answer, then the player cancels.
      const std::string range = r.header("range");
      const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
      const size_t dash = range.find('-');
      const size_t last = range.empty() ? body.size() - 1 : std::stoul(range.substr(dash + 1));
      const std::string head = (range.empty() ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                std::to_string(from) + "-" + std::to_string(last) + "/" + std::to_string(body.size()) + "\r\n") +
                               "Content-Length: " + std::to_string(last + 1 - from) + "\r\n\r\n";
      conn.Write(head + body.substr(from, (last + 1 - from) / 2));
      cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      conn.Close();
    });
    const Err err = install(to, root(), nullptr, ctx);
    // (A transfer cut by the cancel says so as an interruption, as a whole download does.)
    EXPECT_TRUE(Is(err, ErrCanceled) || Is(err, fetch::ErrInterrupted)) << Text(err);
    EXPECT_FALSE(std::filesystem::exists(gameDir() + "/installed.json"));
    EXPECT_TRUE(std::filesystem::exists(big() + std::string(kOldSuffix)));
    pub_.OnFile(c.path, nullptr);
    const bool building = c.path == std::string("files/demo/2.0.0/data/big.pak");
    EXPECT_FALSE(served(to).second);
    ASSERT_EQ(install(to, root()), nullptr);
    const auto [bytes, whole] = served(to);
    EXPECT_FALSE(whole);
    // What the cancelled range brought is kept.
    if (building) {
      EXPECT_LT(bytes, want);
    } else {
      EXPECT_EQ(bytes, want);
    }
    EXPECT_TRUE(ReadFile(big()).value_or("") == content);
    EXPECT_EQ(inode(big()) == before, &to == &v3_) << "written into the old copy";
    EXPECT_TRUE(tree(gameDir()) == clean(to));
  }
}

// A resumed update whose side file is no prefix of the new file (its bytes
// changed on the disk since): patched again from the start, as a resumed
// download is fetched again, not fetched whole.
TEST_F(PatchTest, AResumedSideFileThatIsNoPrefixIsPatchedAgain) {
  ASSERT_EQ(install(v1_, root()), nullptr);
  served(v1_);
  const std::string raw = v2_.Publish(pub_);
  // An update of v2 stopped while it built the file.
  store::Store st(root());
  ASSERT_EQ(st.RemoveReceipt("demo"), nullptr);
  ASSERT_EQ(st.WriteManifest("demo", raw), nullptr);
  ASSERT_EQ(::rename(big().c_str(), (big() + std::string(kOldSuffix)).c_str()), 0);
  std::ofstream(big() + ".part", std::ios::binary) << testing::Payload(300000, 8);
  ASSERT_EQ(install(v2_, root()), nullptr);
  const auto [bytes, whole] = served(v2_);
  EXPECT_FALSE(whole);
  // The first pass fetches what lies past the side file before its end
  // shows the mismatch; the second fetches the plan.
  EXPECT_LT(bytes, 2 * missing(v1_.files["data/big.pak"].content, v2_.files["data/big.pak"].content));
  EXPECT_TRUE(tree(gameDir()) == clean(v2_));
}

// A patch in place killed once every fetched piece was written: before the
// copy was cut to the new length, or after. The next run fetches nothing,
// checks the copy and makes it the file.
TEST_F(PatchTest, APatchInPlaceKilledAfterItsWritesEndsWithoutFetching) {
  const std::string content = v3_.files["data/big.pak"].content;
  for (const std::string& copy : {content, content + testing::Payload(100000, 7)}) {
    SCOPED_TRACE(copy.size() == content.size() ? "after the cut" : "before the cut");
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    const std::string raw = v3_.Publish(pub_);
    served(v3_);
    store::Store st(root());
    ASSERT_EQ(st.RemoveReceipt("demo"), nullptr);
    ASSERT_EQ(st.WriteManifest("demo", raw), nullptr);
    const std::string old = big() + std::string(kOldSuffix);
    ASSERT_EQ(::rename(big().c_str(), old.c_str()), 0);
    std::ofstream(old, std::ios::binary | std::ios::trunc) << copy;
    const ino_t before = inode(old);
    ASSERT_EQ(install(v3_, root()), nullptr);
    EXPECT_EQ(served(v3_).first, 0);
    EXPECT_EQ(inode(big()), before);
    EXPECT_TRUE(tree(gameDir()) == clean(v3_));
  }
}

TEST_F(PatchTest, APatchBrokenOffAtRandomPointsResumesWithoutFetchingAgain) {
  std::mt19937 rng(::testing::UnitTest::GetInstance()->random_seed());
  const int64_t block = chunk::DefaultBlocks(kP, static_cast<int64_t>(kBig)).Size;
  // A stretch moved from the end to the start: following the old bytes
  // fetches it, where a cut finds it in the copy.
  GameBuild moved = v1_;
  moved.version = "2.0.0";
  const std::string was = v1_.files["data/big.pak"].content;
  setBig(moved, was.substr(was.size() - 600000) + was.substr(0, was.size() - 600000) + "x");
  // Rounds build beside the old copy, patch it in place, and follow bytes
  // moved far, in turn.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const GameBuild& g = round % 3 == 0 ? v2_ : round % 3 == 1 ? v3_ : moved;
    const std::string content = g.files.at("data/big.pak").content;
    const int64_t want = missing(v1_.files["data/big.pak"].content, content);
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    // The server sends at most budget bytes of ranges, then drops the
    // connection in the middle of a body.
    auto budget = std::make_shared<std::atomic<int64_t>>(0);
    auto sent = std::make_shared<std::atomic<int64_t>>(0);
    pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, budget, sent](const RawRequest& r, RawConn& c) {
      const std::string range = r.header("range");
      const size_t dash = range.find('-');
      const int64_t from = std::stoll(range.substr(6)), to = std::stoll(range.substr(dash + 1));
      const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                               std::to_string(to) + "/" + std::to_string(content.size()) +
                               "\r\nContent-Length: " + std::to_string(to - from + 1) + "\r\n\r\n";
      const int64_t n = std::min<int64_t>(to - from + 1, budget->load());
      *budget -= n;
      *sent += n;
      c.Write(head);
      c.Write(std::string_view(content).substr(static_cast<size_t>(from), static_cast<size_t>(n)));
      if (n < to - from + 1) c.Close();
    });
    const std::string raw = g.Publish(pub_);
    auto game = manifest::ParseGame(raw, "demo");
    int runs = 0;
    for (;;) {
      // At least a byte a run: a run that gets nothing and fails as the
      // last one did downloads the file whole.
      *budget = std::uniform_int_distribution<int64_t>(1, want / 2)(rng);
      ++runs;
      Err err = installer(root()).Install(Context::Background(), *game, raw, nullptr);
      if (!err) break;
      ASSERT_LT(runs, 50) << Text(err);
    }
    EXPECT_GT(runs, 1);
    if (&g == &v2_) {
      EXPECT_EQ(sent->load(), want) << "fetched again what it had";
    } else if (&g == &moved) {
      // What following may fetch of bytes the copy holds is allowed once,
      // not once a run: a resumed run goes on by the plan of a cut.
      EXPECT_GE(sent->load(), want);
      EXPECT_LE(sent->load(), want + 128 * kP.Avg) << "fetched again what it had";
    } else {
      // In place, a break costs at most the block it cut through; and it may
      // save as much, when the rest of that block held its new bytes already.
      EXPECT_GE(sent->load(), want - (runs - 1) * block);
      EXPECT_LE(sent->load(), want + (runs - 1) * block) << "fetched again what it had";
    }
    EXPECT_EQ(ReadFile(big()).value(), content);
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    EXPECT_EQ(tree(gameDir()), clean(g));
  }
}

}  // namespace
}  // namespace velmorine::install

namespace velmorine::install {
namespace {

// An update is patched from wherever the old bytes went, fetching what a
// cut of the whole copy finds missing. Bytes that stayed in place (an
// overwrite, a new end) are patched in the pass that compares them there;
// a file that already holds the new bytes, which the installed build says
// it does not, is taken as it is. Bytes put in, taken out or moved are
// followed beside the copy; where they cannot be followed (a stretch put
// in or taken out longer than a look, more new bytes than a few chunks'
// worth) a cut of the whole copy takes over from where the side file got,
// fetching nothing twice. What following cannot see (bytes moved far)
// costs at most those few chunks' worth more than a cut.
TEST_F(PatchTest, AnUpdateFetchesWhatACutFindsMissingWhereverTheOldBytesWent) {
  const std::string was = v1_.files["data/big.pak"].content;
  const auto at = [&](size_t n) { return was.substr(0, n); };
  const auto from = [&](size_t n) { return was.substr(n); };
  const int64_t few = 128 * kP.Avg;
  const std::string overwritten = v3_.files["data/big.pak"].content;
  struct Case {
    const char* name;
    std::string content;  // of the new version
    std::string before;   // what lies on the disk when the update starts
    bool fetches;
    int64_t slack;  // bytes it may fetch past what a cut finds missing
  } cases[] = {
      {"overwritten", overwritten, was, true, 0},
      {"already the new bytes", overwritten, overwritten, false, 0},
      {"1 KiB taken out near the start, 1 KiB put at the end", at(100000) + from(101024) + testing::Payload(1024, 9), was,
       true, 0},
      {"a long stretch taken out", at(100000) + from(1600000), was, true, 0},
      {"1 KiB put in at the start", testing::Payload(1024, 11) + was, was, true, 0},
      {"5000 bytes put at the end", was + testing::Payload(5000, 12), was, true, 0},
      {"a stretch put in longer than a look", at(800000) + testing::Payload(1200000, 13) + from(800000), was, true, 0},
      {"a stretch moved from the end to the start", from(was.size() - 600000) + at(was.size() - 600000) + "x", was, true,
       few},
      // Old bytes put again past the old end (an archive that appends a
      // new copy of what it holds): the new end is no new bytes.
      {"old bytes put again at the end", was + at(1500000), was, true, few},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    ASSERT_EQ(install(v1_, root()), nullptr);
    if (c.before != was) ASSERT_EQ(store::WriteAtomic(big(), c.before, 0644), nullptr);
    served(v1_);
    GameBuild to = v1_;
    to.version = "2.0.0";
    setBig(to, c.content);
    ASSERT_EQ(install(to, root()), nullptr);
    const auto [bytes, whole] = served(to);
    const int64_t want = c.fetches ? missing(was, c.content) : 0;
    EXPECT_FALSE(whole);
    EXPECT_GE(bytes, want);
    EXPECT_LE(bytes, want + c.slack);
    EXPECT_TRUE(tree(gameDir()) == clean(to));
  }
}

}  // namespace
}  // namespace velmorine::install

namespace velmorine::install {
namespace {

// The first range a "bytes=A-B,C-D" header asks for.
std::pair<size_t, size_t> firstRange(const std::string& range) {
  const size_t dash = range.find('-');
  return {std::stoul(range.substr(6)), std::stoul(range.substr(dash + 1))};
}

std::string rangeAnswer(const std::string& content, size_t from, size_t last, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                    std::to_string(content.size()));
  return Answer(206, content.substr(from, last + 1 - from), headers);
}

// What CDNs answer to ranges: a compressed 206 makes the file come whole
// (not one of its bytes lands in a file); a shorter 206 is taken for what
// it says, the rest asked again; several ranges answered with the whole
// file, or with the first alone, are asked one at a time; a multipart
// answer in any order is read. Built beside the copy, and patched in it.
TEST_F(PatchTest, EachCdnAnswerToRangesEndsInTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& content, const RawRequest&, RawConn&)> ranges;
    bool whole;  // a whole download follows
  } cases[] = {
      {"ranges compressed",
       [](const std::string& content, const RawRequest& r, RawConn& c) {
         const auto [from, last] = firstRange(r.header("range"));
         std::string a = rangeAnswer(content, from, last, {"Content-Encoding: gzip"});
         // Bytes that are no file's: were one of them written, the file would not match.
         std::fill(a.begin() + static_cast<std::ptrdiff_t>(a.find("\r\n\r\n") + 4), a.end(), 'z');
         c.Write(a);
       },
       true},
      {"ranges shorter than asked",
       [](const std::string& content, const RawRequest& r, RawConn& c) {
         const auto [from, last] = firstRange(r.header("range"));
         c.Write(rangeAnswer(content, from, std::min(last, from + 699)));
       },
       false},
      {"several ranges answered with the whole file",
       [](const std::string& content, const RawRequest& r, RawConn& c) {
         if (r.header("range").find(',') != std::string::npos) return (void)c.Write(Answer(200, content));
         FakePublisher::Serve(content, r, c);
       },
       false},
      {"several ranges answered with the first alone",
       [](const std::string& content, const RawRequest& r, RawConn& c) {
         const auto [from, last] = firstRange(r.header("range"));
         c.Write(rangeAnswer(content, from, last));
       },
       false},
      {"a multipart answer the other way round",
       [](const std::string& content, const RawRequest& r, RawConn& c) {
         std::vector<std::string> parts;
         const std::string range = r.header("range");
         for (size_t at = 6; at < range.size();) {
           const size_t comma = std::min(range.find(',', at), range.size());
           const auto [from, last] = firstRange("bytes=" + range.substr(at, comma - at));
           at = comma + 1;
           parts.push_back("\r\n--X\r\nContent-Range: bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                           std::to_string(content.size()) + "\r\n\r\n" + content.substr(from, last + 1 - from));
         }
         std::string body;
         for (auto p = parts.rbegin(); p != parts.rend(); ++p) body += *p;
         c.Write(Answer(206, body + "\r\n--X--\r\n", {"Content-Type: multipart/byteranges; boundary=X"}));
       },
       false},
  };
  for (const GameBuild* to : {&v2_, &v3_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (to == &v3_ ? ", in place" : ", beside"));
      std::filesystem::remove_all(root());
      pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
      ASSERT_EQ(install(v1_, root()), nullptr);
      served(v1_);
      const std::string raw = to->Publish(pub_);
      const std::string content = to->files.at("data/big.pak").content;
      pub_.OnFile("files/demo/2.0.0/data/big.pak", [&c, content](const RawRequest& r, RawConn& conn) {
        const std::string range = r.header("range");
        if (range.empty() || range.ends_with("-")) return FakePublisher::Serve(content, r, conn);
        c.ranges(content, r, conn);
      });
      const size_t mark = pub_.Requests().size();
      ASSERT_EQ(install(*to, root()), nullptr);
      int wholes = 0;
      const auto reqs = pub_.Requests();
      for (size_t i = mark; i < reqs.size(); ++i) {
        if (reqs[i].target != "/files/demo/2.0.0/data/big.pak") continue;
        EXPECT_EQ(reqs[i].header("accept-encoding"), "identity");
        const std::string range = reqs[i].header("range");
        wholes += range.empty() || range.ends_with("-");
      }
      EXPECT_EQ(wholes, c.whole ? 1 : 0);
      EXPECT_TRUE(ReadFile(big()).value_or("") == content);
      pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
      EXPECT_TRUE(tree(gameDir()) == clean(*to));
    }
  }
}

// A compressed answer to a range writes none of its bytes: the side file a
// broken whole download then leaves is a prefix of the file.
TEST_F(PatchTest, ACompressedRangeLeavesOnlyTheFilesOwnBytes) {
  ASSERT_EQ(install(v1_, root()), nullptr);
  v2_.Publish(pub_);
  const std::string content = v2_.files.at("data/big.pak").content;
  auto broken = std::make_shared<std::atomic<bool>>(false);
  pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, broken](const RawRequest& r, RawConn& c) {
    const std::string range = r.header("range");
    if (range.empty() || range.ends_with("-")) {
      if (broken->exchange(true)) return FakePublisher::Serve(content, r, c);
      // The whole download breaks off half-way, once.
      const std::string a = Answer(200, content);
      c.Write(a.substr(0, a.size() / 2));
      c.Close();
      return;
    }
    const auto [from, last] = firstRange(range);
    c.Write(rangeAnswer(std::string(content.size(), 'z'), from, last, {"Content-Encoding: gzip"}));
  });
  EXPECT_TRUE(Is(install(v2_, root()), fetch::ErrInterrupted));
  const std::string part = ReadFile(big() + ".part").value_or("");
  EXPECT_GT(part.size(), 0u);
  EXPECT_TRUE(content.starts_with(part)) << "the side file holds bytes that are not the file's";
  pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
  ASSERT_EQ(install(v2_, root()), nullptr);
  EXPECT_TRUE(ReadFile(big()).value_or("") == content);
}

bool extendedAttributes(const std::string& dir) {
  const std::string probe = dir + "/xattr-probe";
  std::ofstream(probe) << "x";
  const bool ok = ::setxattr(probe.c_str(), "user.velmorine.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

// A patch that fails the same way on two runs, getting nothing, fails of
// its server's answers to ranges: the second run downloads the file whole.
// Built beside the copy, and patched in it.
TEST_F(PatchTest, APatchThatFailsTheSameWayTwiceComesWhole) {
  if (!extendedAttributes(dir_.path())) GTEST_SKIP() << "no extended attributes here";
  for (const GameBuild* to : {&v2_, &v3_}) {
    SCOPED_TRACE(to == &v3_ ? "in place" : "beside");
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    const std::string raw = to->Publish(pub_);
    const std::string content = to->files.at("data/big.pak").content;
    pub_.OnFile("files/demo/2.0.0/data/big.pak", [content](const RawRequest& r, RawConn& c) {
      const std::string range = r.header("range");
      if (range.empty() || range.ends_with("-")) return FakePublisher::Serve(content, r, c);
      c.Write(Answer(503, ""));
    });
    const Err first = install(*to, root());
    ASSERT_NE(As<fetch::StatusError>(first), nullptr) << Text(first);
    EXPECT_TRUE(std::filesystem::exists(big() + std::string(kOldSuffix)));
    EXPECT_FALSE(served(*to).second) << "fetched whole after one failure";
    ASSERT_EQ(install(*to, root()), nullptr);
    EXPECT_TRUE(served(*to).second) << "not fetched whole after the second";
    EXPECT_TRUE(ReadFile(big()).value_or("") == content);
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    EXPECT_TRUE(tree(gameDir()) == clean(*to));
  }
}

// An index whose chunks would take more memory than the bound is refused
// like any bad index: the file comes whole.
TEST_F(PatchTest, AnIndexOfChunksTooLargeForTheBoundComesWhole) {
  ASSERT_EQ(install(v1_, root()), nullptr);
  served(v1_);
  GameBuild to = v2_;
  const std::string content = to.files["data/big.pak"].content;
  to.files["data/big.pak"].index = chunk::Encode(chunk::Of(content, chunk::ForAverage(1 << 20)));
  ASSERT_EQ(install(to, root()), nullptr);
  EXPECT_TRUE(served(to).second);
  EXPECT_TRUE(ReadFile(big()).value_or("") == content);
}

// A transfer of a patch broken by the network goes on by itself within the
// run, after a wait that the progress line shows; nothing comes whole.
TEST_F(PatchTest, ANetworkFailureInAPatchIsResumedWithinTheRun) {
  using namespace std::chrono_literals;
  retries_ = {400ms, 400ms, 400ms};  // a wait longer than the progress line's tick
  for (const GameBuild* to : {&v2_, &v3_}) {
    SCOPED_TRACE(to == &v3_ ? "in place" : "beside");
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    to->Publish(pub_);
    const std::string content = to->files.at("data/big.pak").content;
    auto broke = std::make_shared<std::atomic<bool>>(false);
    pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, broke](const RawRequest& r, RawConn& c) {
      if (broke->exchange(true)) return FakePublisher::Serve(content, r, c);
      // The first answer's head, then a reset.
      const auto [from, last] = firstRange(r.header("range"));
      const std::string a = rangeAnswer(content, from, last);
      c.Write(a.substr(0, a.find("\r\n\r\n") + 4));
      c.Reset();
    });
    std::vector<fetch::Progress> seen;
    ASSERT_EQ(install(*to, root(), &seen), nullptr);
    EXPECT_TRUE(broke->load());
    EXPECT_FALSE(served(*to).second);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const fetch::Progress& p) { return p.Retrying > 0; }))
        << "the line never said it was retrying";
    EXPECT_EQ(seen.back().Retrying, 0);
    EXPECT_TRUE(ReadFile(big()).value_or("") == content);
  }
}


// The index answered with a server's trouble (a 503, a 429 once the
// retries are spent) tells nothing of the index either, as a transfer
// broken off does not: the update fails as for any file and the old copy
// waits for the next run. A whole download of the file, the old copy gone,
// because a CDN was busy for a moment, costs the whole file for a few
// chunks.
TEST_F(PatchTest, AnIndexAnsweredWithAServersTroubleKeepsTheOldCopyForTheNextRun) {
  using namespace std::chrono_literals;
  retries_ = {1ms, 2ms, 4ms};  // the answer stays the same after every wait
  for (const int status : {503, 429, 500}) {
    SCOPED_TRACE(status);
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    v2_.Publish(pub_);
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci",
                [status](const RawRequest&, RawConn& c) { c.Write(Answer(status, "")); });
    const Err err = install(v2_, root());
    const bool whole = served(v2_).second;
    EXPECT_NE(err, nullptr) << "the update went on without its index";
    EXPECT_TRUE(std::filesystem::exists(big() + std::string(kOldSuffix))) << "the old copy was removed";
    EXPECT_FALSE(whole) << "fetched whole after one busy answer for the index";
    pub_.OnFile("files/demo/2.0.0/data/big.pak.vmci", nullptr);
  }
}


// A firewall in front of the CDN that refuses requests of several ranges
// (a common rule against range floods: 403 or 400 for a Range header of
// many fields) and serves single ranges: the refusal of several ranges is
// no word on single ones, and the patch goes on one range per request,
// in this run, without fetching the file whole.
TEST_F(PatchTest, ARefusalOfSeveralRangesInOneRequestIsNoRefusalOfRanges) {
  for (const int status : {403, 400}) {
    SCOPED_TRACE(status);
    std::filesystem::remove_all(root());
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
    ASSERT_EQ(install(v1_, root()), nullptr);
    served(v1_);
    v2_.Publish(pub_);
    const std::string content = v2_.files.at("data/big.pak").content;
    auto refused = std::make_shared<std::atomic<int>>(0);
    pub_.OnFile("files/demo/2.0.0/data/big.pak", [content, refused, status](const RawRequest& r, RawConn& c) {
      if (r.header("range").find(',') != std::string::npos) {
        ++*refused;
        return (void)c.Write(Answer(status, "too many ranges"));
      }
      FakePublisher::Serve(content, r, c);
    });
    const Err err = install(v2_, root());
    const auto [bytes, whole] = served(v2_);
    ASSERT_GT(refused->load(), 0) << "no request of several ranges was made: the case is not staged";
    EXPECT_EQ(err, nullptr) << Text(err);
    EXPECT_FALSE(whole) << "fetched whole";
    pub_.OnFile("files/demo/2.0.0/data/big.pak", nullptr);
  }
}

}  // namespace
}  // namespace velmorine::install
