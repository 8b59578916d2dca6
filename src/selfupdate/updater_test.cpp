/*
 * Tests the self-updater against a local fake publisher. extract is fed archives built in memory
 * by archiveOf, or by the system tar. removeStale runs on folders whose names hold glob
 * characters. Updater's Check and Apply run against launcher.json announcements that announce
 * publishes. Each Updater is built fresh by updater(), so the only state carried from one call to
 * the next is on disk: the executable under bin, and the record file, which updater() keeps
 * outside bin.
 */
#include "selfupdate/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::selfupdate {
namespace {

using testing::Answer;
using testing::FakePublisher;
using testing::RawConn;
using testing::RawRequest;

struct Item {
  // With d left at -1 the header size is the content's length; any d of 0 or more is written as
  // the size even when the content is shorter or empty.
  Item(std::string n, mode_t t = AE_IFREG, std::string c = "", int64_t d = -1)
      : name(std::move(n)), type(t), content(std::move(c)), declared(d) {}
  std::string name;
  mode_t type;
  std::string content;
  int64_t declared;  // a size in the header without the data (truncated archive)
};

// A tar archive of items, gzip-compressed unless plain.
std::string archiveOf(const std::vector<Item>& items, bool gzip = true) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // archive_write_open_memory fails once the output passes this buffer, so every archive built
  // here must come out under 1 MiB; out is cut to the bytes used at the end.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Item& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.type);
    archive_entry_set_perm(e, 0755);
    // A link entry is given a target; extract still refuses it because its type is not AE_IFREG.
    if (it.type == AE_IFLNK) archive_entry_set_symlink(e, "/bin/sh");
    archive_entry_set_size(e, it.declared >= 0 ? it.declared : static_cast<int64_t>(it.content.size()));
    archive_write_header(a, e);
    // With declared set and no content, no data follows the header, so the archive ends short of
    // what the header claims.
    if (!it.content.empty()) archive_write_data(a, it.content.data(), it.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  Result<std::string> run(const std::string& bytes) {
    // The archive sits in the folder extract writes into; leftovers counts only ".velmorine-new-"
    // names, so a.tar.gz never adds to it.
    std::ofstream(dir_.path() + "/a.tar.gz", std::ios::binary) << bytes;
    return extract(dir_.path() + "/a.tar.gz", dir_.path());
  }
  size_t leftovers() {
    size_t n = 0;
    // Counts temporary binaries from writeBinary that a refusal left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) n += e.path().filename().string().starts_with(".velmorine-new-");
    return n;
  }
  testing::TempDir dir_;
};

TEST_F(ExtractTest, OneVelmorineFile) {
  for (const char* name : {"velmorine", "./velmorine"}) {
    // extract skips the "./" directory entry, and CleanPath reduces "./velmorine" to "velmorine",
    // so both names pass.
    auto p = run(archiveOf({{"./", AE_IFDIR}, {name, AE_IFREG, "#!new"}}));
    ASSERT_TRUE(p) << p.error()->text();
    EXPECT_EQ(ReadFile(*p).value(), "#!new");
    struct stat st{};
    stat(p->c_str(), &st);
    // The mode comes from the fchmod in writeBinary.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    std::filesystem::remove(*p);
  }
}

TEST_F(ExtractTest, Refusals) {
  // "dist/velmorine" cleans to itself, not "velmorine". In "two files" velmorine is written before
  // README is refused, so the leftovers check proves the fail path unlinks it. "over 512 MiB"
  // declares 536870913 bytes, one above kMaxBinary's 536870912, and is refused from the header
  // before any data is read.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"in a directory", archiveOf({{"dist/", AE_IFDIR}, {"dist/velmorine", AE_IFREG, "x"}}),
       R"(selfupdate: invalid launcher archive: unexpected entry "dist/velmorine")"},
      {"two files", archiveOf({{"velmorine", AE_IFREG, "x"}, {"README", AE_IFREG, "y"}}),
       R"(selfupdate: invalid launcher archive: unexpected entry "README")"},
      {"symbolic link", archiveOf({{"velmorine", AE_IFLNK}}), R"(selfupdate: invalid launcher archive: unexpected entry "velmorine")"},
      {"only directories", archiveOf({{"a/", AE_IFDIR}, {"b/", AE_IFDIR}}), R"(selfupdate: invalid launcher archive: no velmorine inside)"},
      {"over 512 MiB", archiveOf({{"velmorine", AE_IFREG, "", 536870913}}),
       R"(selfupdate: invalid launcher archive: unexpected entry "velmorine")"},
      {"plain tar", archiveOf({{"velmorine", AE_IFREG, "x"}}, false), "selfupdate: invalid launcher archive: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = run(c.bytes);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), ErrInvalidArchive));
    EXPECT_EQ(p.error()->text(), c.want);
    // Zero for every case, including "two files", where a binary had already been written.
    EXPECT_EQ(leftovers(), 0u);
  }
  // Only the kind is checked; the text comes from libarchive.
  auto garbage = run("not an archive at all");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(Is(garbage.error(), ErrInvalidArchive)) << garbage.error()->text();
}

TEST_F(ExtractTest, SparseEntriesAreRefused) {
  // GNU tar -S stores a file with holes as a few blocks far apart; written
  // back to back they made a short binary that no longer starts.
  const std::string bin = dir_.path() + "/src/velmorine";
  std::filesystem::create_directories(dir_.path() + "/src");
  {
    std::ofstream f(bin, std::ios::binary);
    f << "#!head";
    // The file ends up 1052672 bytes long: "#!head" at the start, "tail" in its last 4 bytes, and
    // nothing written in between, which tar -S can store as a sparse entry.
    f.seekp(1052672 - 4);
    f << "tail";
  }
  // Each format stores the sparse map its own way; extract must refuse all three by the entry's
  // sparse count, before writeBinary is called.
  for (const char* format : {"oldgnu", "gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string archive = dir_.path() + "/sparse.tar.gz";
    const std::string cmd = "tar -C " + dir_.path() + "/src -S --format=" + format + " -czf " + archive + " velmorine";
    // Needs a tar on PATH that takes -S and --format.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto p = extract(archive, dir_.path());
    ASSERT_FALSE(p) << "accepted a sparse entry";
    EXPECT_TRUE(Is(p.error(), ErrInvalidArchive));
    EXPECT_EQ(p.error()->text(), R"(selfupdate: invalid launcher archive: unexpected entry "velmorine")");
    EXPECT_EQ(leftovers(), 0u);
  }
}

TEST(RemoveStale, WildcardsInTheFolderNameStayLiteral) {
  testing::TempDir dir;
  // As a glob, "a*[b]?" also matches "axbc" (x for *, b for [b], c for ?), so removing by pattern
  // would hit the sibling folder too; removeStale compares listed names instead.
  const std::string odd = dir.path() + "/a*[b]?", other = dir.path() + "/axbc";
  std::filesystem::create_directories(odd);
  std::filesystem::create_directories(other);
  for (const std::string& d : {odd, other}) {
    for (const char* n : {"/.update-old.tar.gz", "/.update-new.tar.gz", "/keep.txt"}) std::ofstream(d + n) << "x";
  }
  // Only .update-old.tar.gz goes: the kept path is spared, and keep.txt lacks the ".update-"
  // prefix.
  removeStale(odd, odd + "/.update-new.tar.gz");
  EXPECT_FALSE(std::filesystem::exists(odd + "/.update-old.tar.gz"));
  EXPECT_TRUE(std::filesystem::exists(odd + "/.update-new.tar.gz"));
  EXPECT_TRUE(std::filesystem::exists(odd + "/keep.txt"));
  // The sibling folder whose name the glob would match keeps all three files.
  for (const char* n : {"/.update-old.tar.gz", "/.update-new.tar.gz", "/keep.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(other + n)) << n;
  }
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    unsetenv("http_proxy");
    std::filesystem::create_directories(dir_.path() + "/bin");
    // "old launcher" is the content later tests expect to survive an Apply that fails.
    std::ofstream(exe()) << "old launcher";
    chmod(exe().c_str(), 0755);
  }
  std::string exe() const { return dir_.path() + "/bin/velmorine"; }
  // The version is what Check compares the announcement with. Running equal to Exe makes
  // exe::SameFile in repeated() hold, so a recorded build can be refused.
  Updater updater(std::string version = "1.1.0") {
    auto base = boost::urls::url(boost::urls::parse_uri(pub_.Base()).value());
    fetch::Client client = fetch::New("1.1.0");
    client.Retries = {};  // a failure staged here shows at once
    auto src = std::make_shared<remote::Source>(std::move(client), base, *trust::ParseKey(pub_.KeyText()));
    Updater u(src, "linux-x86_64", std::move(version), exe());
    // Left empty, the record would be ".velmorine-applied.json" beside the executable, and
    // ApplyReplacesTheExecutable counts bin's entries.
    u.Record = dir_.path() + "/selfupdate.json";
    u.Running = exe();  // as after the restart into it
    return u;
  }
  // With platform false the platforms object is empty, which leads to ErrNoBuild. Size and sha256
  // are taken from the bytes themselves, and Apply passes them on to the fetch target.
  void announce(const std::string& version, const std::string& url, const std::string& bytes, bool platform = true) {
    pub_.Put(url, bytes);
    const std::string build = R"({"url":")" + url + R"(","size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" +
                              testing::Sha256Hex(bytes) + R"("})";
    pub_.Publish("launcher.json", R"({"id":"launcher","version":")" + version + R"(","platforms":{)" +
                                      (platform ? R"("linux-x86_64":)" + build : std::string()) + "}}");
  }
  testing::TempDir dir_;
  FakePublisher pub_;
};

TEST_F(UpdaterTest, CheckFindsOnlyNewerBuilds) {
  // 1.1.0 is not newer than 1.1.0, so Check returns an empty Found before it looks for a platform,
  // even though none is announced.
  announce("1.1.0", "dl/v.tar.gz", "x", false);
  auto same = updater().Check(Context::Background());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Newer);
  announce("1.2.0", "dl/v.tar.gz", "x", false);
  // Newer, but there is no linux-x86_64 build.
  EXPECT_EQ(updater().Check(Context::Background()).error(), ErrNoBuild);
  announce("1.2.0", "dl/v.tar.gz", "x");
  auto found = updater().Check(Context::Background());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Newer);
  EXPECT_EQ(found->Version, "1.2.0");
  EXPECT_EQ(found->Artifact.URL, "dl/v.tar.gz");
}

TEST_F(UpdaterTest, ApplyReplacesTheExecutable) {
  const std::string archive = archiveOf({{"./velmorine", AE_IFREG, "new launcher 1.2.0"}});
  announce("1.2.0", "releases/1.2.0/velmorine-1.2.0-linux-x86_64.tar.gz", archive);
  // Leftovers of an earlier update of another artifact.
  std::ofstream(dir_.path() + "/bin/.update-old.tar.gz") << "stale";
  std::ofstream(dir_.path() + "/bin/.update-old.tar.gz.part") << "stale";
  Updater u = updater();
  auto found = u.Check(Context::Background());
  ASSERT_TRUE(found && found->Newer);
  std::vector<fetch::Progress> seen;
  // The download goes to ".update-velmorine-1.2.0-linux-x86_64.tar.gz", so removeStale drops both
  // "old" files.
  ASSERT_EQ(u.Apply(Context::Background(), [&](const fetch::Progress& p) { seen.push_back(p); }, found->Artifact), nullptr);
  EXPECT_EQ(ReadFile(exe()).value(), "new launcher 1.2.0");
  // The download is unlinked by Apply's Remove guard, the stale files are gone and the record sits
  // outside bin, so only the executable is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() + "/bin"), {}), 1);  // only velmorine
  ASSERT_FALSE(seen.empty());
  // The last report's Done equals the full archive size.
  EXPECT_EQ(seen.back().Done, static_cast<int64_t>(archive.size()));
}

TEST_F(UpdaterTest, ABuildThatStillRunsAsTheOldVersionIsNotAppliedAgain) {
  // Announced as 1.2.0, yet the binary inside was built as 1.1.0: after the
  // restart the launcher still says 1.1.0 and would fetch it again forever.
  const std::string archive = archiveOf({{"velmorine", AE_IFREG, "launcher built as 1.1.0"}});
  announce("1.2.0", "releases/1.2.0/velmorine.tar.gz", archive);
  auto found = updater().Check(Context::Background());
  ASSERT_TRUE(found && found->Newer);
  // Apply puts "launcher built as 1.1.0" in place and records the artifact's digest and the
  // binary's digest.
  ASSERT_EQ(updater().Apply(Context::Background(), nullptr, found->Artifact), nullptr);
  // A fresh Updater still at 1.1.0 sees 1.2.0 as newer. The record matches the artifact, Exe's
  // digest matches the recorded binary and Running is Exe, so repeated() refuses.
  auto again = updater().Check(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotThatVersion));
  EXPECT_EQ(Text(again.error()), "selfupdate: the new launcher is not the version announced: launcher.json announces "
                                 "1.2.0, the build put in place for it runs as 1.1.0");
  // A restart that failed leaves the old program running: the update may
  // be applied again.
  Updater notRestarted = updater();
  // The test program itself is not Exe, so SameFile fails and repeated() lets the update through.
  notRestarted.Running = "/proc/self/exe";
  auto before = notRestarted.Check(Context::Background());
  ASSERT_TRUE(before) << Text(before.error());
  EXPECT_TRUE(before->Newer);
  // Once it runs as what was announced, nothing is newer.
  auto updated = updater("1.2.0").Check(Context::Background());
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->Newer);
  // A build published again under the same version is another artifact.
  announce("1.2.0", "releases/1.2.0/velmorine.tar.gz", archiveOf({{"velmorine", AE_IFREG, "launcher built as 1.2.0"}}));
  // The new archive's SHA256 differs from the recorded artifact, so the record no longer applies.
  auto republished = updater().Check(Context::Background());
  ASSERT_TRUE(republished);
  EXPECT_TRUE(republished->Newer);
  // So is an executable replaced by other means (the old launcher downloaded
  // again): its own update may go ahead.
  announce("1.2.0", "releases/1.2.0/velmorine.tar.gz", archive);
  // The first archive again: its digest matches the record and Exe is still the applied binary, so
  // Check fails.
  ASSERT_TRUE(updater().Check(Context::Background()).error());
  // Truncating in place keeps the same file, so SameFile still holds; only Exe's digest stops
  // matching the recorded binary.
  std::ofstream(exe(), std::ios::trunc) << "old launcher";
  auto fresh = updater().Check(Context::Background());
  ASSERT_TRUE(fresh) << Text(fresh.error());
  EXPECT_TRUE(fresh->Newer);
}

TEST_F(UpdaterTest, InterruptedDownloadResumesAndKeepsTheExecutable) {
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 >> 3);
  const std::string archive = archiveOf({{"velmorine", AE_IFREG, payload}});
  const std::string url = "dl/velmorine.tar.gz";
  announce("2.0.0", url, archive);
  pub_.OnFile(url, [&](const RawRequest&, RawConn& c) {
    const std::string a = Answer(200, archive);
    // Sends the answer with archive.size()/2 bytes cut off its end, then closes, so the body stops
    // partway.
    c.Write(a.substr(0, a.size() - archive.size() / 2));
    c.Close();
  });
  Updater u = updater();
  auto found = u.Check(Context::Background());
  Err e = u.Apply(Context::Background(), nullptr, found->Artifact);
  // The fetch fails before extraction, so the executable is untouched.
  EXPECT_TRUE(Is(e, fetch::ErrInterrupted)) << Text(e);
  EXPECT_EQ(ReadFile(exe()).value(), "old launcher");
  // The partial download is kept under ".part".
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/bin/.update-velmorine.tar.gz.part"));
  // Without the handler the publisher serves the file whole.
  pub_.OnFile(url, nullptr);
  // removeStale spares tmp + ".part", so this Apply finds the partial download.
  ASSERT_EQ(u.Apply(Context::Background(), nullptr, found->Artifact), nullptr);
  EXPECT_EQ(ReadFile(exe()).value(), payload);
  // The last request carried a range, so the download went on from the partial file instead of
  // starting over.
  EXPECT_FALSE(pub_.Requests().back().header("range").empty());
}

TEST_F(UpdaterTest, UnknownArtifactTypes) {
  // None of these ends in ".tar.gz" or ".exe"; ".tar" alone is not enough. Apply checks the suffix
  // only after the fetch, so each one is downloaded first and then refused, leaving the executable
  // as it was.
  for (const std::string url : {"dl/velmorine.tar", "dl/velmorine.zip", "dl/velmorine"}) {
    announce("2.0.0", url, "bytes");
    Updater u = updater();
    auto found = u.Check(Context::Background());
    ASSERT_TRUE(found);
    Err e = u.Apply(Context::Background(), nullptr, found->Artifact);
    EXPECT_TRUE(Is(e, ErrInvalidArchive));
    EXPECT_EQ(Text(e), "selfupdate: invalid launcher archive: unknown artifact type " + url);
    EXPECT_EQ(ReadFile(exe()).value(), "old launcher");
  }
}

}  // namespace
}  // namespace velmorine::selfupdate
