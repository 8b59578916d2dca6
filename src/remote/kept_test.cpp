#include "remote/kept.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "store/store.h"
#include "tests/support/peer.h"
#include "tests/support/signer.h"

namespace velmorine::remote {
namespace {

using testing::Signer;

const std::string kSHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kCatalog =
    R"({"games":[{"id":"demo","name":"Démo","tagline":"","manifest":"games/demo.json","offline":true}]})";
const std::string kGame = R"({"id":"demo","version":"1.0.0","platforms":{"linux-x86_64":{"base":"g/","exe":"run",)"
                          R"("files":[{"path":"run","size":4,"sha256":")" + kSHA + R"(","exec":true}]}}})";

// A catalogue at a sequence (none: without the member), told apart by its
// tagline.
std::string catalogAt(std::optional<int64_t> seq, const std::string& tagline = "") {
  const std::string member = seq ? R"("sequence":)" + std::to_string(*seq) + "," : "";
  return "{" + member + R"("games":[{"id":"demo","name":"Démo","tagline":")" + tagline +
         R"(","manifest":"games/demo.json","offline":true}]})";
}

class KeptTest : public ::testing::Test {
 protected:
  store::Store store() const { return store::Store(dir_.path()); }
  Kept kept() const { return Kept(store().DocumentsDir(), store().SequenceFile(), *trust::ParseKey(signer_.PublicText())); }
  std::string path(const std::string& name) const { return dir_.path() + "/documents/" + name; }
  // As the server's signed catalogue arrives.
  CatalogDoc signedDoc(const std::string& doc) const { return {manifest::ParseCatalog(doc).value(), doc, signer_.Sign(doc)}; }
  // A copy put in place as it is, whoever put it there.
  void place(const std::string& doc) const {
    ASSERT_EQ(MkdirAll(store().DocumentsDir(), 0755), nullptr);
    ASSERT_EQ(store::WriteAtomic(path("games.json"), doc, 0644), nullptr);
    ASSERT_EQ(store::WriteAtomic(path("games.json.sig"), signer_.Sign(doc), 0644), nullptr);
  }
  // "" for no record.
  void record(const std::string& bytes) const {
    std::filesystem::remove(store().SequenceFile());
    if (!bytes.empty()) {
      ASSERT_EQ(store::WriteAtomic(store().SequenceFile(), bytes, 0644), nullptr);
    }
  }
  std::string recorded() const { return ReadFile(store().SequenceFile()).value_or(""); }

  testing::TempDir dir_;
  Signer signer_;
};

TEST_F(KeptTest, CopiesReadBackOnlyWithTheirSignature) {
  const Kept k = kept();
  ASSERT_EQ(k.KeepCatalog(signedDoc(kCatalog)), nullptr);
  ASSERT_EQ(k.KeepGame("demo", kGame, signer_.Sign(kGame)), nullptr);
  auto cat = k.Catalog();
  ASSERT_TRUE(cat) << Text(cat.error());
  ASSERT_EQ(cat->Catalog.Games.size(), 1u);
  EXPECT_TRUE(cat->Catalog.Games[0].Offline);
  auto g = k.Game(cat->Catalog.Games[0]);
  ASSERT_TRUE(g) << Text(g.error());
  EXPECT_EQ(g->Raw, kGame);
  EXPECT_EQ(g->Game.Version, "1.0.0");

  // Each copy damaged on disk, its document or its signature: refused.
  struct Case {
    std::string file;
    std::function<void(std::string&)> damage;
    Err want;
  } cases[] = {
      {"games.json", [](std::string& b) { b[10] ^= 1; }, trust::ErrBadSignature},
      {"games.json.sig", [](std::string& b) { b[5] = b[5] == 'A' ? 'B' : 'A'; }, trust::ErrBadSignature},
      {"games.json.sig", [](std::string& b) { b.clear(); }, trust::ErrBadSignature},
      {"games/demo.json", [](std::string& b) { b += "\n"; }, trust::ErrBadSignature},
      {"games/demo.json.sig", [](std::string& b) { b = b.substr(0, 40); }, trust::ErrBadSignature},
      {"games/demo.json.sig", [](std::string& b) { b = std::string(2000, 'A'); }, trust::ErrBadSignature},
      {"games.json", [](std::string& b) { b.append(manifest::kMaxDocument, ' '); }, trust::ErrBadSignature},
      {"games.json.sig", nullptr, ErrNotKept},
      {"games/demo.json", nullptr, ErrNotKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(k.KeepCatalog(signedDoc(kCatalog)), nullptr);
    ASSERT_EQ(k.KeepGame("demo", kGame, signer_.Sign(kGame)), nullptr);
    if (c.damage) {
      std::string bytes = *ReadFile(path(c.file));
      c.damage(bytes);
      ASSERT_EQ(store::WriteAtomic(path(c.file), bytes, 0644), nullptr);
    } else {
      std::filesystem::remove(path(c.file));
    }
    const bool catalog = c.file.starts_with("games.json");
    Err err = catalog ? ErrorOf(k.Catalog()) : ErrorOf(k.Game(manifest::Entry{"demo", "Démo", "", "games/demo.json", std::nullopt, false}));
    EXPECT_TRUE(Is(err, c.want)) << Text(err);
    EXPECT_EQ(Is(err, ErrKeptDamaged), c.want == trust::ErrBadSignature);
  }
}

TEST_F(KeptTest, TheSameDocumentKeptAgainIsNotWrittenAgain) {
  const Kept k = kept();
  ASSERT_EQ(k.KeepGame("demo", kGame, signer_.Sign(kGame)), nullptr);
  struct stat before{};
  ASSERT_EQ(::stat(path("games/demo.json").c_str(), &before), 0);
  ASSERT_EQ(k.KeepGame("demo", kGame, signer_.Sign(kGame)), nullptr);
  struct stat after{};
  ASSERT_EQ(::stat(path("games/demo.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not renamed over
  const std::string next = kGame + " ";
  ASSERT_EQ(k.KeepGame("demo", next, signer_.Sign(next)), nullptr);
  EXPECT_EQ(k.Game(manifest::Entry{"demo", "Démo", "", "", std::nullopt, false})->Raw, next);
}

TEST_F(KeptTest, AGameCopyIsNamedByItsIdNotByItsEntry) {
  const Kept k = kept();
  ASSERT_EQ(k.KeepGame("demo", kGame, signer_.Sign(kGame)), nullptr);
  // A catalogue that names "games.json" as a game's manifest cannot reach
  // the catalogue's copy.
  auto g = k.Game(manifest::Entry{"demo", "Démo", "", "games.json", std::nullopt, false});
  ASSERT_TRUE(g) << Text(g.error());
  EXPECT_EQ(g->Raw, kGame);
  EXPECT_TRUE(Is(ErrorOf(k.Catalog()), ErrNotKept));
}

// What the server's catalogue does to the copy kept and to the record:
// only one at the copy's sequence or above replaces it, and the record only
// goes up.
TEST_F(KeptTest, OnlyANewerCatalogueIsKeptAndTheRecordOnlyGoesUp) {
  const std::optional<int64_t> none;
  struct Case {
    std::string name;
    std::optional<std::optional<int64_t>> had;  // the copy kept before, if any
    std::string record;                         // its bytes, "" for none
    std::optional<int64_t> came;
    bool kept;
    std::string want;  // the record after
  } cases[] = {
      {"newer", 5, "5\n", 6, true, "6\n"},
      {"older, a cache's stale copy", 5, "5\n", 4, false, "5\n"},
      {"equal, other bytes: signed again by hand", 5, "5\n", 5, true, "5\n"},
      {"without the member, as before", none, "", none, true, ""},
      {"without the member after one with it", 7, "7\n", none, false, "7\n"},
      {"the first with it", none, "", 7, true, "7\n"},
      {"nothing kept yet", std::nullopt, "", 7, true, "7\n"},
      {"an older copy put back below the record", 3, "5\n", 5, true, "5\n"},
      {"a copy an older launcher kept, no record", 9, "", 7, false, "9\n"},
      {"at the copy's sequence, no record", 9, "", 9, true, "9\n"},
      {"a record that does not read", 5, "five\n", 4, false, "5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store().DocumentsDir());
    const std::string had = c.had ? catalogAt(*c.had, "avant") : "";
    if (c.had) place(had);
    record(c.record);
    const std::string came = catalogAt(c.came, "reçu");
    ASSERT_EQ(kept().KeepCatalog(signedDoc(came)), nullptr);
    EXPECT_EQ(ReadFile(path("games.json")).value_or(""), c.kept ? came : had);
    EXPECT_EQ(recorded(), c.want);
    auto now = kept().Catalog();
    ASSERT_TRUE(now) << Text(now.error());  // what is kept is never below the record
  }
}

// Offline, a kept catalogue below the record is refused, whatever its
// signature says; so is a record that cannot be read.
TEST_F(KeptTest, AKeptCatalogueBelowTheRecordIsRefused) {
  struct Case {
    std::optional<int64_t> kept;
    std::string record;
    Err want;  // null: read
  } cases[] = {
      {6, "6\n", nullptr},
      {7, "6\n", nullptr},
      {std::nullopt, "", nullptr},
      {0, "", nullptr},
      {5, "6\n", ErrKeptOlder},
      {std::nullopt, "1\n", ErrKeptOlder},
      {6, "6", ErrKeptDamaged},
      {6, "-6\n", ErrKeptDamaged},
      {6, "+6\n", ErrKeptDamaged},
      {6, "6 \n", ErrKeptDamaged},
      {6, "9007199254740993\n", ErrKeptDamaged},
      {6, std::string(40, '9') + "\n", ErrKeptDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " " + std::to_string(c.kept.value_or(-1)));
    place(catalogAt(c.kept));
    record(c.record);
    auto got = kept().Catalog();
    if (!c.want) {
      EXPECT_TRUE(got) << Text(got.error());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), c.want)) << Text(got.error());
    EXPECT_TRUE(Is(got.error(), ErrKeptDamaged)) << Text(got.error());  // the player reads it as damage
  }
  EXPECT_EQ(Text(ErrorOf(kept().Catalog())), "kept catalog-sequence: not a sequence");
  place(catalogAt(5));
  record("6\n");
  EXPECT_EQ(Text(ErrorOf(kept().Catalog())),
            "kept games.json: remote: kept catalogue older than one verified (sequence 5, 6 verified)");
  // No plain file is no record either.
  std::filesystem::remove(store().SequenceFile());
  std::filesystem::create_directory(store().SequenceFile());
  EXPECT_TRUE(Is(ErrorOf(kept().Catalog()), ErrKeptDamaged));
}

// A catalogue the publisher edited by hand and signed again, without the
// tool (so at the sequence it had): its withdrawal of offline play reaches
// the copy kept for play without the server.
TEST_F(KeptTest, ACatalogueSignedAgainAtItsSequenceWithdrawsOfflinePlay) {
  const std::string marked = R"({"sequence":5,"games":[{"id":"demo","name":"Démo","manifest":"games/demo.json","offline":true}]})";
  const std::string withdrawn = R"({"sequence":5,"games":[{"id":"demo","name":"Démo","manifest":"games/demo.json"}]})";
  const Kept k = kept();
  ASSERT_EQ(k.KeepCatalog(signedDoc(marked)), nullptr);
  // The server now serves only the new one, load after load.
  for (int load = 0; load < 3; ++load) ASSERT_EQ(k.KeepCatalog(signedDoc(withdrawn)), nullptr);
  auto now = k.Catalog();
  ASSERT_TRUE(now) << Text(now.error());
  ASSERT_EQ(now->Catalog.Games.size(), 1u);
  EXPECT_FALSE(now->Catalog.Games[0].Offline) << "the withdrawn mark is what plays without the server";
}

// Whether some lock request on the file waits, as /proc/locks shows
// blocked ones ("->"): "MAJOR:MINOR:INODE" in hex, hex, decimal.
bool lockAwaited(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string id = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    if (line.find(" -> FLOCK ") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

// Two launchers of one data directory at once: the one that verified a
// stale catalogue has read the record when the other, with the newest,
// starts. Two descriptors of the lock file exclude each other whether they
// are two threads' or two processes'.
TEST_F(KeptTest, TwoLaunchersAtOnceNeverLowerTheRecord) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see the second one wait";
  ASSERT_EQ(kept().KeepCatalog(signedDoc(catalogAt(5))), nullptr);
  std::promise<void> held, go;
  std::future<void> holding = held.get_future();
  std::shared_future<void> going = go.get_future().share();
  Kept stale = kept();
  stale.WhileLocked([&held, going] {
    held.set_value();
    going.wait();
  });
  Err staleErr, newestErr;
  std::atomic<bool> newestDone = false;
  std::jthread first([&] { staleErr = stale.KeepCatalog(signedDoc(catalogAt(6, "périmé"))); });
  holding.wait();
  const std::string newest = catalogAt(7, "dernier");
  std::jthread second([&] {
    newestErr = kept().KeepCatalog(signedDoc(newest));
    newestDone = true;
  });
  // The first goes on once the second waits for it, or, were there no
  // lock, has written everything.
  while (!newestDone && !lockAwaited(store().SequenceFile() + ".lock")) std::this_thread::yield();
  go.set_value();
  first.join();
  second.join();
  EXPECT_EQ(staleErr, nullptr);
  EXPECT_EQ(newestErr, nullptr);
  EXPECT_EQ(recorded(), "7\n");
  EXPECT_EQ(ReadFile(path("games.json")).value_or(""), newest);
}

}  // namespace
}  // namespace velmorine::remote
