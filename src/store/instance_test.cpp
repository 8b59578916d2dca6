#include "store/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>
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

// A window that is going answers no more, so that a launcher started
// meanwhile waits for the data directory instead of going, told that the
// first came forward.
TEST_F(InstanceTest, AnOwnerThatIsGoingAnswersNoMore) {
  auto first = Claim(store_);
  ASSERT_TRUE(first.has_value()) << Text(first.error());
  (*first)->SetWoken([] {});
  ASSERT_TRUE(WakeOwner(store_));
  (*first)->SetWoken(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/launcher.sock"));
  EXPECT_FALSE(WakeOwner(store_));
  EXPECT_TRUE(Is(Claim(store_).error(), ErrInUse));
  first->reset();
  EXPECT_TRUE(Claim(store_).has_value());
}

// Where no lock can be had (a directory left at its name, a dangling link,
// a file system without locks), the launcher still starts, unguarded.
TEST_F(InstanceTest, NoLockIsNoReasonNotToStart) {
  for (const auto& leave : std::vector<std::function<void()>>{
           [&] { std::filesystem::create_directory(dir_ + "/launcher.lock"); },
           [&] { std::filesystem::create_symlink(dir_ + "/nowhere/lock", dir_ + "/launcher.lock"); }}) {
    std::filesystem::remove_all(dir_ + "/launcher.lock");
    leave();
    auto in = Claim(store_);
    EXPECT_TRUE(in.has_value()) << Text(in.error());
  }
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

// The owner holds the lock but takes no connection (stopped: Ctrl-Z in its
// terminal, a debugger), and earlier clicks on the desktop entry filled its
// socket's queue: the later launcher must still be told within its few
// seconds, not wait in connect(2) for a queue that never drains.
TEST_F(InstanceTest, AnOwnerWhoseQueueIsFullIsGivenUpOn) {
  const int held = holdLock();
  const int owner = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir_ + "/launcher.sock";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(owner, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(owner, 0), 0);
  // The launchers that asked before, each given up on and gone: their
  // connections stay queued until the owner takes them.
  std::vector<int> earlier;
  for (;;) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(c);
      break;
    }
    earlier.push_back(c);
  }
  ASSERT_FALSE(earlier.empty());
  for (const int c : earlier) ::close(c);

  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread asker([&] {
    tid = ::gettid();
    EXPECT_FALSE(WakeOwner(store_));
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  const std::string wchan = "/proc/self/task/" + std::to_string(tid.load()) + "/wchan";
  bool waitsForQueue = false;
  while (!done && !waitsForQueue) {
    std::ifstream in(wchan);
    std::string where;
    std::getline(in, where);
    waitsForQueue = where == "unix_wait_for_peer";
    ::usleep(1000);
  }
  EXPECT_FALSE(waitsForQueue) << "WakeOwner sits in a blocking connect(2) on a queue that never drains";
  // Let a waiting connect go: the owner goes.
  ::unlink(path.c_str());
  ::close(owner);
  asker.join();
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
