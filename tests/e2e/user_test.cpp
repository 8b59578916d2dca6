// The installer run as an ordinary user (the tests' root drops its rights in
// the child), where file permissions bind as they do for players.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "chunk/index.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/publisher.h"

namespace velmorine::testing {
namespace {

constexpr const char* kNobody = "65534";

// An update of a file whose mode the player made read-only: the old copy set
// aside cannot be written into, so the file is built beside it.
TEST(User, AnUpdateOfAReadOnlyFileIsPatchedBesideItsCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  FakePublisher pub;
  const chunk::Params p = chunk::ForAverage(8192);
  auto withIndex = [&](std::string content) {
    std::string index = chunk::Encode(chunk::Of(content, p));
    return GameFile{std::move(content), false, std::move(index)};
  };
  GameBuild v1;
  v1.files["bin/run"] = {"#!/bin/sh\n", true};
  v1.files["data/big.pak"] = withIndex(Payload(700000, 3));
  std::string b = v1.files["data/big.pak"].content;
  b.replace(100000, 5000, Payload(5000, 5));  // an overwrite: a patch in place
  GameBuild v2 = v1;
  v2.version = "1.1.0";
  v2.files["data/big.pak"] = withIndex(b);

  const std::string data = tmp.path() + "/data";
  const std::string dir = data + "/games/demo";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  const std::string m1 = tmp.path() + "/m1.json", m2 = tmp.path() + "/m2.json";
  std::ofstream(m1) << v1.Publish(pub);
  std::ofstream(m2) << v2.Publish(pub);
  auto run = [&](const std::string& manifest) {
    Peer child({"setpriv", std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody, "--clear-groups",
                INSTALL_CHILD, data, pub.Base(), manifest},
               tmp.path() + "/child.log");
    return child.Wait();
  };
  ASSERT_EQ(run(m1), 0) << ReadFile(tmp.path() + "/child.log").value_or("");
  ASSERT_EQ(::chmod((dir + "/data/big.pak").c_str(), 0444), 0);
  EXPECT_EQ(run(m2), 0) << ReadFile(tmp.path() + "/child.log").value_or("");
  EXPECT_TRUE(ReadFile(dir + "/data/big.pak").value_or("") == b);
  EXPECT_FALSE(std::filesystem::exists(dir + "/data/big.pak.part.part"));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/data/big.pak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace velmorine::testing
