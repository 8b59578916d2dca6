#include "store/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace velmorine::store {
namespace {

using namespace std::chrono_literals;

class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    char tmpl[] = "/tmp/vm-instance-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = Open(dir_).value();
  }
  ~InstanceTest() override { std::filesystem::remove_all(dir_); }
  // The lock held as another process's open file would hold it.
  int holdLock() {
    const int fd = ::open((dir_ + "/launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  std::string dir_;
  Store store_;
};

TEST_F(InstanceTest, OneLauncherHoldsTheDataAndALaterOneBringsItForward) {
  auto first = Claim(store_);
  ASSERT_TRUE(first.has_value()) << Text(first.error());
  auto second = Claim(store_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrInUse));

  // Asked before the window listens: told as soon as it does.
  ASSERT_TRUE(WakeOwner(store_));
  std::mutex mu;
  std::condition_variable cv;
  int woken = 0;
  (*first)->SetWoken([&] {
    std::lock_guard lock(mu);
    ++woken;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_EQ(woken, 1);
  }
  ASSERT_TRUE(WakeOwner(store_));
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return woken == 2; }));
  lock.unlock();
  (*first)->SetWoken(nullptr);

  // Gone, it leaves the data to the next one.
  first->reset();
  EXPECT_TRUE(Claim(store_).has_value());
}

// The owner of the lock does not answer (its socket is one a launcher that
// ended left): the later launcher is told so, and takes nothing.
TEST_F(InstanceTest, AnOwnerThatDoesNotAnswerIsNotReached) {
  const int held = holdLock();
  const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/launcher.sock";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  auto claim = Claim(store_);
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(Is(claim.error(), ErrInUse));
  EXPECT_FALSE(WakeOwner(store_));
  ::close(held);
}

// A launcher that restarts into its installed or updated copy (an exec: the
// same process, the lock's descriptor kept) takes its lock up again, while
// a launcher of its own still finds the data in use.
TEST_F(InstanceTest, ALockKeptAcrossARestartIsTakenUpAgain) {
  holdLock();  // what the exec left: owned by the claim from here on
  auto fresh = Claim(store_);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_TRUE(Is(fresh.error(), ErrInUse));
  auto again = Claim(store_, true);
  ASSERT_TRUE(again.has_value()) << Text(again.error());
  EXPECT_TRUE(WakeOwner(store_));
}

}  // namespace
}  // namespace velmorine::store
