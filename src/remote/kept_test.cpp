#include "remote/kept.h"

#include <sys/stat.h>

#include <filesystem>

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

class KeptTest : public ::testing::Test {
 protected:
  Kept kept() const { return Kept(dir_.path() + "/documents", *trust::ParseKey(signer_.PublicText())); }
  std::string path(const std::string& name) const { return dir_.path() + "/documents/" + name; }

  testing::TempDir dir_;
  Signer signer_;
};

TEST_F(KeptTest, CopiesReadBackOnlyWithTheirSignature) {
  const Kept k = kept();
  ASSERT_EQ(k.KeepCatalog(kCatalog, signer_.Sign(kCatalog)), nullptr);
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
    ASSERT_EQ(k.KeepCatalog(kCatalog, signer_.Sign(kCatalog)), nullptr);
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

}  // namespace
}  // namespace velmorine::remote
