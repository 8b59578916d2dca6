// The kept catalogue on a data directory whose disk is full (a tmpfs of the
// test's own): a newer catalogue that cannot be written leaves the copy
// kept usable without the server.
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "remote/kept.h"
#include "store/store.h"
#include "tests/support/peer.h"
#include "tests/support/signer.h"

namespace velmorine::remote {
namespace {

// A catalogue at a sequence, a few pages long.
std::string catalogAt(int64_t seq) {
  return R"({"sequence":)" + std::to_string(seq) + R"(,"games":[{"id":"demo","name":"Démo","tagline":")" +
         std::string(12000, 'x') + R"(","manifest":"games/demo.json","offline":true}]})";
}

class KeptDiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mnt_ = tmp_.path() + "/small";
    std::filesystem::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  store::Store store() const { return store::Store(mnt_ + "/velmorine"); }
  Kept kept() const { return Kept(store().DocumentsDir(), store().SequenceFile(), *trust::ParseKey(signer_.PublicText())); }
  CatalogDoc signedDoc(const std::string& doc) const { return {manifest::ParseCatalog(doc).value(), doc, signer_.Sign(doc)}; }
  // Fills the disk, then leaves one page free: room for a small file, not
  // for a catalogue.
  void fill() const {
    const std::string path = mnt_ + "/filler";
    {
      std::ofstream filler(path, std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    }
    const uintmax_t size = std::filesystem::file_size(path) / 4096 * 4096;
    std::filesystem::resize_file(path, size - 4096);
  }

  testing::TempDir tmp_;
  std::string mnt_;
  bool mounted_ = false;
  testing::Signer signer_;
};

TEST_F(KeptDiskFullTest, ANewerCatalogueThatCannotBeKeptLeavesTheKeptOneUsable) {
  const Kept k = kept();
  ASSERT_EQ(k.KeepCatalog(signedDoc(catalogAt(5))), nullptr);
  ASSERT_TRUE(k.Catalog());
  fill();
  // The next load verifies a newer catalogue; the disk has no room for it.
  Err err = k.KeepCatalog(signedDoc(catalogAt(6)));
  EXPECT_NE(err, nullptr);
  // The player then starts without the server: the catalogue kept, the
  // newest the disk holds, still opens the library.
  auto now = k.Catalog();
  EXPECT_TRUE(now) << Text(now.error()) << "; record: " << ReadFile(store().SequenceFile()).value_or("none");
}

}  // namespace
}  // namespace velmorine::remote
