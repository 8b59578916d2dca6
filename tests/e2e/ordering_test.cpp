// What a power cut would find: the system calls of real installs, updates
// and repairs, recorded with strace, must keep the ordering that makes every
// state on disk safe. A killed process cannot show this; the order of
// writes, flushes and renames can.
//  - No side file (nor temporary file) becomes a final path before a flush
//    that began after its last write and ended before the rename.
//  - No receipt or manifest copy is renamed into place before a flush of
//    the file system that received the game's renames.
//  - After a failed flush (injected by strace), nothing is renamed into
//    place, and every file that flush covered is removed.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "install/installer.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

namespace fs = std::filesystem;

std::string payload(size_t n, int seed) { return Payload(n, static_cast<uint32_t>(seed)); }

// One system call as strace printed it.
struct Call {
  size_t start = 0, end = 0;  // line numbers of its entry and its exit
  std::string name;
  std::string fdPath;            // the path of its first descriptor argument
  std::vector<std::string> paths;  // its quoted path arguments
  bool ok = false;
};

bool isFlush(const Call& c) { return c.name == "fsync" || c.name == "fdatasync" || c.name == "syncfs"; }
bool isWrite(const Call& c) { return c.name == "write" || c.name == "pwrite64" || c.name == "ftruncate"; }
bool isRename(const Call& c) { return c.name.starts_with("rename") && c.paths.size() == 2; }
bool isSide(const std::string& p) {
  const std::string base = BaseName(p);
  return p.ends_with(".part") || base.starts_with(".installed.json.tmp-") || base.starts_with(".manifest.json.tmp-") ||
         base.starts_with(".installed.ids.tmp-");
}

void parseArgs(std::string_view args, Call& c) {
  // "5</some/path>" first, then any "quoted" paths.
  const size_t lt = args.find('<'), gt = args.find(">");
  const size_t comma = args.find(',');
  if (lt != std::string_view::npos && gt != std::string_view::npos && (comma == std::string_view::npos || lt < comma) &&
      !args.starts_with("AT_FDCWD")) {
    c.fdPath = std::string(args.substr(lt + 1, gt - lt - 1));
  }
  for (size_t q = args.find('"'); q != std::string_view::npos; q = args.find('"', q + 1)) {
    const size_t e = args.find('"', q + 1);
    if (e == std::string_view::npos) break;
    c.paths.emplace_back(args.substr(q + 1, e - q - 1));
    q = e;
  }
}

std::vector<Call> parseTrace(const std::string& file) {
  std::vector<Call> calls;
  std::map<int, Call> open;  // unfinished calls by thread
  std::ifstream in(file);
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    std::istringstream ls(line);
    int pid = 0;
    ls >> pid;
    std::string rest;
    std::getline(ls, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    // "…)   = 0", "…) = -1 EIO (Input/output error) (INJECTED)"
    auto result = [](std::string_view r) {
      const size_t close = r.rfind(')', r.find(" = ") == std::string_view::npos ? r.npos : r.rfind(" = "));
      if (close == std::string_view::npos) return false;
      std::string_view v = r.substr(close + 1);
      v.remove_prefix(std::min(v.find_first_not_of(' '), v.size()));
      if (!v.starts_with("= ")) return false;
      v.remove_prefix(2);
      return !v.empty() && v[0] != '-' && v[0] != '?';
    };
    if (rest.starts_with("<... ")) {
      auto it = open.find(pid);
      if (it == open.end()) continue;
      Call c = std::move(it->second);
      open.erase(it);
      c.end = n;
      c.ok = result(rest);
      calls.push_back(std::move(c));
      continue;
    }
    const size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    Call c;
    c.start = n;
    c.name = rest.substr(0, paren);
    parseArgs(std::string_view(rest).substr(paren + 1), c);
    if (rest.ends_with("<unfinished ...>")) {
      open[pid] = std::move(c);
      continue;
    }
    c.end = n;
    c.ok = result(rest);
    calls.push_back(std::move(c));
  }
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.end < b.end; });
  return calls;
}

// The ordering rules; a failure names the call that broke one.
void checkOrdering(const std::vector<Call>& calls, const std::string& what) {
  SCOPED_TRACE(what);
  std::map<std::string, size_t> lastWrite;  // side file -> end of its last write
  std::vector<const Call*> flushes;
  size_t lastGameRename = 0;
  bool gameRenamed = false;
  const Call* failed = nullptr;
  std::vector<const Call*> renamedAfterFailure;
  int checkedRenames = 0;
  bool recorded = false;  // the record of proven files renamed into place
  for (const Call& c : calls) {
    if (isWrite(c) && c.ok && isSide(c.fdPath)) lastWrite[c.fdPath] = c.end;
    if (isFlush(c) && !c.ok && failed == nullptr) failed = &c;
    if (isFlush(c) && c.ok) flushes.push_back(&c);
    if (!isRename(c) || !c.ok || !isSide(c.paths[0])) continue;
    ++checkedRenames;
    const std::string& from = c.paths[0];
    if (BaseName(from).starts_with(".installed.ids.tmp-")) recorded = true;
    if (failed != nullptr) renamedAfterFailure.push_back(&c);
    // A flush that began after the last write and ended before the rename.
    const size_t written = lastWrite.contains(from) ? lastWrite[from] : 0;
    const bool covered = std::any_of(flushes.begin(), flushes.end(), [&](const Call* f) {
      return f->start > written && f->end < c.start && (f->name == "syncfs" || f->fdPath == from);
    });
    EXPECT_TRUE(covered) << from << " renamed (line " << c.start + 1 << ") with no flush after its last write";
    const std::string base = BaseName(from);
    // The launcher's own files, the record of proven files among them, come
    // after the game's renames are on the disk, and never after a failed flush.
    if (base.starts_with(".installed.json.tmp-") || base.starts_with(".manifest.json.tmp-") ||
        base.starts_with(".installed.ids.tmp-")) {
      EXPECT_EQ(failed, nullptr) << base << " renamed (line " << c.start + 1 << ") after a failed flush";
      const bool renamesFlushed = !gameRenamed || std::any_of(flushes.begin(), flushes.end(), [&](const Call* f) {
        return f->name == "syncfs" && f->start > lastGameRename && f->end < c.start;
      });
      EXPECT_TRUE(renamesFlushed) << base << " renamed (line " << c.start + 1 << ") before the game's renames were flushed";
    } else {
      lastGameRename = c.end;
      gameRenamed = true;
    }
  }
  if (failed == nullptr) {
    EXPECT_GT(checkedRenames, 0) << "the trace shows no rename: strace saw nothing";
    EXPECT_TRUE(recorded) << "no record of the proven files was written";
    return;
  }
  // Everything a failed flush covered (the side files written and the
  // files renamed before it) is removed after it.
  std::set<std::string> removed;
  for (const Call& c : calls) {
    if (c.end > failed->end && c.ok && c.name.starts_with("unlink") && !c.paths.empty()) removed.insert(c.paths.back());
  }
  std::map<std::string, std::string> finalOf;  // side files renamed, whenever
  for (const Call& c : calls) {
    if (isRename(c) && c.ok) finalOf[c.paths[0]] = c.paths[1];
  }
  for (const auto& [side, at] : lastWrite) {
    if (at < failed->start && side.ends_with(".part")) {
      const bool gone = removed.contains(side) || (finalOf.contains(side) && removed.contains(finalOf[side]));
      EXPECT_TRUE(gone) << side << " was written before the failed flush and kept";
    }
  }
  for (const Call& c : calls) {
    if (c.end < failed->start && isRename(c) && c.ok && c.paths[0].ends_with(".part")) {
      EXPECT_TRUE(removed.contains(c.paths[1])) << c.paths[1] << " was renamed before the failed flush and kept";
    }
  }
  // A file whose own flush was under way when another failed may still be
  // renamed; it goes all the same.
  for (const Call* c : renamedAfterFailure) {
    EXPECT_TRUE(removed.contains(c->paths[1])) << c->paths[1] << " was renamed after the failed flush and kept";
  }
}

class Ordering : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Peer({"strace", "-qq", "-o", "/dev/null", "true"}, tmp_.path() + "/probe.log").Wait() != 0) {
      GTEST_SKIP() << "strace cannot trace here (Debian's strace package, and ptrace)";
    }
    unsetenv("http_proxy");
    // Enough small files for more than one shared flush, and one big file
    // flushed on its own.
    for (int i = 0; i < 300; ++i) v1_.files["data/f" + std::to_string(i) + ".dat"] = {payload(1500, i)};
    v1_.files["data/big.pak"] = {payload(17 << 20, 1000)};
    v1_.files["bin/run"] = {"#!/bin/sh\n", true};
  }
  std::string manifestFile(const GameBuild& b, const std::string& name) {
    const std::string path = tmp_.path() + "/" + name;
    std::ofstream(path) << b.Publish(pub_);
    return path;
  }
  // Runs the installing child under strace; its exit status.
  int traced(const std::string& data, const std::string& manifest, const std::string& trace,
             const std::string& inject = "") {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-y", "-s", "0", "-o", trace, "-e",
                                  "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,syncfs,rename,renameat,"
                                  "renameat2,unlink,unlinkat"};
    if (!inject.empty()) {
      argv.push_back("-e");
      argv.push_back("inject=" + inject);
    }
    for (const std::string& a : {std::string(INSTALL_CHILD), data, pub_.Base(), manifest}) argv.push_back(a);
    fs::remove(tmp_.path() + "/child.log");
    // LeakSanitizer cannot work under ptrace: a sanitized child would fail.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string before = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    const int status = Peer(argv, tmp_.path() + "/child.log").Wait();
    setenv("ASAN_OPTIONS", before.c_str(), 1);
    return status;
  }
  Err verify(const std::string& data) {
    auto src = std::make_shared<remote::Source>(fetch::New("1.1.0"),
                                                boost::urls::url(boost::urls::parse_uri(pub_.Base()).value()), trust::Key());
    return install::Installer(store::Store(data), src, "linux-x86_64").Verify(Context::Background(), "demo", nullptr);
  }
  std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_directory()) out.insert(e.path().lexically_relative(dir).generic_string());
    }
    return out;
  }

  TempDir tmp_;
  FakePublisher pub_;
  GameBuild v1_;
};

TEST_F(Ordering, InstallUpdateAndRepairFlushBeforeEveryRename) {
  const std::string data = tmp_.path() + "/data", trace = tmp_.path() + "/trace";
  ASSERT_EQ(traced(data, manifestFile(v1_, "m1.json"), trace), 0) << ReadFile(tmp_.path() + "/child.log").value_or("");
  checkOrdering(parseTrace(trace), "install");

  GameBuild v2 = v1_;
  v2.version = "1.1.0";
  for (int i = 0; i < 300; i += 7) v2.files["data/f" + std::to_string(i) + ".dat"] = {payload(1500, 5000 + i)};
  v2.files["data/big.pak"] = {payload(17 << 20, 2000)};
  const std::string m2 = manifestFile(v2, "m2.json");
  ASSERT_EQ(traced(data, m2, trace), 0) << ReadFile(tmp_.path() + "/child.log").value_or("");
  checkOrdering(parseTrace(trace), "update");

  // Damage, then a repair with the same manifest.
  const std::string dir = data + "/games/demo";
  fs::remove(dir + "/data/f3.dat");
  std::string big = v2.files["data/big.pak"].content;
  big[12345] ^= 1;
  std::ofstream(dir + "/data/big.pak", std::ios::binary) << big;
  ASSERT_EQ(traced(data, m2, trace), 0) << ReadFile(tmp_.path() + "/child.log").value_or("");
  checkOrdering(parseTrace(trace), "repair");
  EXPECT_EQ(verify(data), nullptr);
}

TEST_F(Ordering, AfterAFailedFlushNothingItCoveredIsRenamedOrKept) {
  const std::string m1 = manifestFile(v1_, "m1.json");
  // The first shared flush, the last one before the receipt (strace counts
  // calls per thread: the final flush is the second of the installing
  // thread), and a big file's own flush in the middle of its transfer.
  for (const std::string inject : {"syncfs:error=EIO:when=1", "syncfs:error=EIO:when=2", "fdatasync:error=EIO:when=1"}) {
    SCOPED_TRACE(inject);
    const std::string data = tmp_.path() + "/data-" + std::to_string(std::hash<std::string>()(inject));
    const std::string trace = tmp_.path() + "/trace";
    EXPECT_EQ(traced(data, m1, trace, inject), 1);
    EXPECT_NE(ReadFile(tmp_.path() + "/child.log").value_or("").find("sync "), std::string::npos)
        << ReadFile(tmp_.path() + "/child.log").value_or("");
    checkOrdering(parseTrace(trace), inject);
    EXPECT_EQ(filesIn(data + "/games/demo"), std::set<std::string>{"manifest.json"});
    // The next attempt fetches it all again and ends whole.
    EXPECT_EQ(traced(data, m1, trace), 0);
    EXPECT_EQ(verify(data), nullptr);
  }
}

// Review: a big file renamed on another file system inside the game folder
// by a run that then failed (not at a flush), and the run that finishes.
TEST_F(Ordering, ARenameOnAnotherFileSystemByAnEarlierRunIsFlushedBeforeTheReceipt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  GameBuild b;
  b.files = {{"data/big.pak", {payload(17 << 20, 3)}}, {"bin/run", {"#!/bin/sh\n", true}}};
  const std::string data = tmp_.path() + "/data", mnt = data + "/games/demo/data";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string m = manifestFile(b, "m.json");
  // The installing thread's second rename (the copy is its first) fails:
  // big.pak, renamed by a worker after its own flush, stays.
  const std::string trace1 = tmp_.path() + "/trace1", trace2 = tmp_.path() + "/trace2";
  ASSERT_EQ(traced(data, m, trace1, "rename:error=EIO:when=2"), 1) << ReadFile(tmp_.path() + "/child.log").value_or("");
  ASSERT_TRUE(fs::exists(mnt + "/big.pak"));
  ASSERT_EQ(traced(data, m, trace2), 0) << ReadFile(tmp_.path() + "/child.log").value_or("");
  ASSERT_EQ(verify(data), nullptr);

  // A flush of the mounted file system after big.pak's rename and before
  // the receipt's, in either run.
  bool renamed = false, flushed = false, receipt = false;
  std::string flushes;  // what was flushed, for the message
  for (const std::string& trace : {trace1, trace2}) {
    for (const Call& c : parseTrace(trace)) {
      if (isFlush(c)) flushes += "\n  " + c.name + " " + c.fdPath + (c.ok ? "" : " (failed)");
      if (isRename(c) && c.ok && c.paths[1] == mnt + "/big.pak") renamed = true;
      if (renamed && !receipt && isFlush(c) && c.ok && (c.fdPath == mnt || c.fdPath.starts_with(mnt + "/"))) {
        flushed = true;
      }
      if (isRename(c) && c.ok && BaseName(c.paths[1]) == "installed.json") receipt = true;
    }
  }
  ASSERT_TRUE(renamed && receipt);
  EXPECT_TRUE(flushed) << "the receipt was renamed while big.pak's rename on " << mnt << " was never flushed; flushes:" << flushes;
}

}  // namespace
}  // namespace velmorine::testing
