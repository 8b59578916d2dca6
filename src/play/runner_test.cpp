#include "play/runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"

extern char** environ;

namespace velmorine::play {
namespace {

using namespace std::chrono_literals;

TEST(WithoutTicket, DropsOnlyTheTicketEntry) {
  EXPECT_EQ(withoutTicket({"A=1", "VELMORINE_TICKET=old", "VELMORINE_TICKETS=keep", "VELMORINE_TICKET", "B=2"}),
            (std::vector<std::string>{"A=1", "VELMORINE_TICKETS=keep", "VELMORINE_TICKET", "B=2"}));
}

TEST(LaunchEnv, TicketOrOfflineMarkLastNeverBoth) {
  const std::string ticket = "t-1";
  const std::vector<std::string> env{"A=1", "VELMORINE_OFFLINE=1", "VELMORINE_TICKET=old", "VELMORINE_OFFLINEX=keep"};
  EXPECT_EQ(launchEnv(env, &ticket), (std::vector<std::string>{"A=1", "VELMORINE_OFFLINEX=keep", "VELMORINE_TICKET=t-1"}));
  EXPECT_EQ(launchEnv(env, nullptr), (std::vector<std::string>{"A=1", "VELMORINE_OFFLINEX=keep", "VELMORINE_OFFLINE=1"}));
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vm-play-XXXXXX";
    dir_ = mkdtemp(tmpl);
    runner_.SetExited([this](const std::string& id, const Err& e) {
      std::lock_guard lock(mu_);
      exits_[id] = e ? e->text() : "ok";
      cv_.notify_all();
    });
    runner_.SetChanged([this](const std::string& id, const std::vector<Proc>& procs) {
      std::lock_guard lock(mu_);
      procs_[id] = procs;
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The runner outlives the maps its calls write into (it is declared
    // first): its calls end before they go.
    runner_.SetExited(nullptr);
    runner_.SetChanged(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // A game that records what it was given, then waits for its go file.
  std::string game(const std::string& id, const std::string& tail = "exit 0") {
    const std::string gameDir = dir_ + "/" + id;
    std::filesystem::create_directories(gameDir + "/bin");
    const std::string script = gameDir + "/bin/run";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "pwd > seen.cwd\n"
                          << "env > seen.env\n"
                          << "printf '%s' \"$VELMORINE_TICKET\" > seen.ticket\n"
                          << "[ -t 1 ] && echo tty > seen.tty\n"
                          << "while [ ! -e go ]; do sleep 0.01; done\n"
                          << tail << "\n";
    chmod(script.c_str(), 0755);
    return gameDir;
  }

  std::string waitExit(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return exits_.contains(id); });
    return exits_.contains(id) ? exits_[id] : "timeout";
  }

  // Waits until the runner names pid among the game's processes.
  bool waitKnown(const std::string& id, pid_t pid) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      return std::any_of(procs_[id].begin(), procs_[id].end(), [&](const Proc& p) { return p.pid == pid; });
    });
  }

  static void release(const std::string& gameDir) { std::ofstream(gameDir + "/go") << ""; }

  std::string dir_;
  Runner runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> exits_;
  std::map<std::string, std::vector<Proc>> procs_;
};

TEST_F(RunnerTest, StartsWithTicketDirectoryAndNullStreams) {
  setenv("VELMORINE_TICKET", "inherited", 1);
  setenv("VELMORINE_TICKETS", "kept", 1);
  setenv("VELMORINE_GAME", "launcher-started-by-a-game", 1);
  const std::string g = game("demo");
  EXPECT_FALSE(runner_.Running("demo"));
  ASSERT_EQ(runner_.Start("demo", g, "bin/../bin/run", "t-123"), nullptr);
  EXPECT_TRUE(runner_.Running("demo"));
  release(g);
  EXPECT_EQ(waitExit("demo"), "ok");
  EXPECT_FALSE(runner_.Running("demo"));
  unsetenv("VELMORINE_TICKET");
  unsetenv("VELMORINE_TICKETS");
  unsetenv("VELMORINE_GAME");

  EXPECT_EQ(ReadFile(g + "/seen.ticket").value(), "t-123");
  EXPECT_EQ(ReadFile(g + "/seen.cwd").value(), g + "\n");
  const std::string env = ReadFile(g + "/seen.env").value();
  EXPECT_EQ(env.find("VELMORINE_TICKET=inherited"), std::string::npos);
  EXPECT_NE(env.find("VELMORINE_TICKETS=kept"), std::string::npos);
  EXPECT_NE(env.find("VELMORINE_GAME=demo\n"), std::string::npos);  // the mark its processes keep
  EXPECT_EQ(env.find("VELMORINE_GAME=launcher"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(g + "/seen.tty"));
}

TEST_F(RunnerTest, StartsOfflineWithoutTicket) {
  setenv("VELMORINE_TICKET", "inherited", 1);
  const std::string g = game("demo");
  ASSERT_EQ(runner_.StartOffline("demo", g, "bin/run"), nullptr);
  EXPECT_TRUE(runner_.Running("demo"));
  release(g);
  EXPECT_EQ(waitExit("demo"), "ok");
  unsetenv("VELMORINE_TICKET");
  const std::string env = ReadFile(g + "/seen.env").value();
  EXPECT_EQ(env.find("VELMORINE_TICKET"), std::string::npos);
  EXPECT_NE(env.find("VELMORINE_OFFLINE=1\n"), std::string::npos);
}

TEST_F(RunnerTest, TwoGamesRunAtOnceAndExitStatusIsReported) {
  const std::string a = game("a", "exit 3");
  const std::string b = game("b", "kill -9 $$");
  ASSERT_EQ(runner_.Start("a", a, "bin/run", "x"), nullptr);
  ASSERT_EQ(runner_.Start("b", b, "bin/run", "y"), nullptr);
  EXPECT_TRUE(runner_.Running("a"));
  EXPECT_TRUE(runner_.Running("b"));
  release(a);
  EXPECT_EQ(waitExit("a"), "exit status 3");
  EXPECT_FALSE(runner_.Running("a"));
  EXPECT_TRUE(runner_.Running("b"));
  release(b);
  EXPECT_EQ(waitExit("b"), "signal: killed");
  EXPECT_FALSE(runner_.Running("b"));
}

// "Arrêter": the game and what it started are asked to end; one that does
// not is killed after the grace.
TEST_F(RunnerTest, StopEndsTheGameAndKillsOneThatStaysAfterTheGrace) {
  EXPECT_FALSE(runner_.Stop("a"));
  const std::string a = game("a");
  ASSERT_EQ(runner_.Start("a", a, "bin/run", "x"), nullptr);
  ASSERT_TRUE(runner_.Stop("a"));
  EXPECT_EQ(waitExit("a"), "signal: terminated");
  EXPECT_FALSE(runner_.Running("a"));

  const std::string b = dir_ + "/b";
  std::filesystem::create_directories(b);
  // It ignores the request, and so does the child it waits for.
  std::ofstream(b + "/run") << "#!/bin/sh\ntrap '' TERM\n: > ready\nsleep 600\n";
  chmod((b + "/run").c_str(), 0755);
  ASSERT_EQ(runner_.Start("b", b, "run", "y"), nullptr);
  for (int i = 0; i < 1000 && !std::filesystem::exists(b + "/ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runner_.Stop("b", 50ms));
  EXPECT_EQ(waitExit("b"), "signal: killed");
  EXPECT_FALSE(runner_.Running("b"));
}

// A launch script that ends at the request and leaves the game it started
// playing: the game, of the same group, ends after the grace too.
TEST_F(RunnerTest, StopEndsWhatTheFirstProcessLeavesOfItsGroup) {
  const std::string c = dir_ + "/c";
  std::filesystem::create_directories(c);
  std::ofstream(c + "/run") << "#!/bin/sh\n(trap '' TERM; exec sh -c 'echo $$ > child.pid; exec sleep 600') &\n"
                               "while [ ! -s child.pid ]; do sleep 0.01; done\n: > ready\nwait\n";
  chmod((c + "/run").c_str(), 0755);
  ASSERT_EQ(runner_.Start("c", c, "run", "z"), nullptr);
  for (int i = 0; i < 1000 && !std::filesystem::exists(c + "/ready"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runner_.Stop("c", 50ms));
  EXPECT_EQ(waitExit("c"), "signal: terminated");
  const pid_t child = std::stoi(ReadFile(c + "/child.pid").value());
  bool alive = true;
  for (int i = 0; i < 3000 && alive; ++i) {
    alive = ::kill(child, 0) == 0;
    if (alive) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(alive) << "the game the script started outlived the grace";
  if (alive) ::kill(child, SIGKILL);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (ten seconds at most) for the file a game writes its escaped
// process's number into.
pid_t pidIn(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    auto text = ReadFile(path);
    if (text && text->ends_with("\n")) return std::stoi(*text);
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A launch script that starts the real game out of its process group or
// session and ends: the game runs on, in the runner's eyes too, until it
// ends by itself or "Arrêter" ends it (one that ignores the request after
// the grace). Each escaped game loops until "go" or until its folder goes.
TEST_F(RunnerTest, AGameThatLeavesItsGroupStillRunsAndIsStopped) {
  const std::string loop = "while [ ! -e go ] && [ -e run ]; do sleep 0.01; done";
  const std::string deaf = "trap \"\" TERM; echo $$ > escaped.pid; " + loop;
  struct Case {
    const char* name;
    std::string script;   // what the launch script does
    bool stop;            // ended by "Arrêter" rather than by itself
    bool scriptEnds = true;
  } cases[] = {
      {"setsid", "setsid sh -c 'echo $$ > escaped.pid; " + loop + "' &", false},
      {"setsid, stopped", "setsid sh -c '" + deaf + "' &", true},
      {"double fork", "(sh -c 'echo $$ > escaped.pid; " + loop + "' &)", false},
      {"double fork, stopped", "(setsid sh -c '" + deaf + "' &)", true},
      {"setpgid", "perl -e 'setpgrp(0, 0); exec \"sh\", \"-c\", q{" + deaf + "}' &", true},
      // Without the game's mark, known as the game's for having been seen
      // below the script, which ends at the stop.
      {"no mark", "env -u VELMORINE_GAME setsid sh -c '" + deaf + "' &\nexec sleep 600", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "g" + std::to_string(n++);
    const std::string g = dir_ + "/" + id;
    std::filesystem::create_directories(g);
    std::ofstream(g + "/run") << "#!/bin/sh\necho $$ > root.pid\n" << c.script << "\n";
    chmod((g + "/run").c_str(), 0755);
    ASSERT_EQ(runner_.Start(id, g, "run", "t"), nullptr);
    const pid_t escaped = pidIn(g + "/escaped.pid");
    ASSERT_GT(escaped, 0);
    if (c.scriptEnds) {
      const pid_t root = pidIn(g + "/root.pid");
      for (int i = 0; i < 1000 && alive(root); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(alive(root)) << "the launch script did not end";
      // The game it left is now one of the game's processes by name.
      EXPECT_TRUE(waitKnown(id, escaped));
    }
    EXPECT_TRUE(runner_.Running(id));
    EXPECT_TRUE(alive(escaped));
    if (c.stop) {
      ASSERT_TRUE(runner_.Stop(id, 50ms));
      EXPECT_NE(waitExit(id), "timeout");
    } else {
      release(g);
      EXPECT_EQ(waitExit(id), "ok");
    }
    EXPECT_FALSE(runner_.Running(id));
    // Ended and reaped: no zombie of it is left with the launcher.
    EXPECT_FALSE(alive(escaped));
    if (alive(escaped)) ::kill(escaped, SIGKILL);
  }
}

// The launcher's other children (what another part of it started) are
// never signalled nor reaped by the runner: their own waitpid gets them.
TEST_F(RunnerTest, OtherChildrenOfTheLauncherAreLeftAlone) {
  const std::string other = dir_ + "/other";
  std::filesystem::create_directories(other);
  const std::string script = "cd " + other + " && while [ ! -e go ]; do sleep 0.01; done; exit 7";
  std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);

  const std::string g = dir_ + "/g";
  std::filesystem::create_directories(g);
  std::ofstream(g + "/run") << "#!/bin/sh\n(setsid sh -c 'echo $$ > escaped.pid; while [ -e run ]; do sleep 0.01; done' &)\n";
  chmod((g + "/run").c_str(), 0755);
  ASSERT_EQ(runner_.Start("g", g, "run", "t"), nullptr);
  ASSERT_GT(pidIn(g + "/escaped.pid"), 0);
  ASSERT_TRUE(runner_.Stop("g", 50ms));
  EXPECT_NE(waitExit("g"), "timeout");
  EXPECT_TRUE(alive(pid));
  std::ofstream(other + "/go") << "";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

// A game another launcher started is followed by its process's number and
// start; a number now another process's is not taken.
TEST_F(RunnerTest, WatchFollowsAProcessByNumberAndStart) {
  std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  // Marked as the game's, as the runner marks what it starts.
  std::string mark = gameMark("w");
  std::vector<char*> env{mark.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), env.data()), 0);
  const std::optional<uint64_t> start = StartOf(pid);
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(runner_.Watch("w", {{pid, *start + 1}}));
  EXPECT_FALSE(runner_.Watch("w", {}));
  EXPECT_FALSE(runner_.Running("w"));
  ASSERT_TRUE(runner_.Watch("w", {{pid, *start + 1}, {pid, *start}}));
  EXPECT_TRUE(runner_.Running("w"));
  ASSERT_TRUE(runner_.Stop("w", 50ms));
  EXPECT_EQ(waitExit("w"), "ok");  // no exit status for a game only watched
  EXPECT_FALSE(runner_.Running("w"));
  // A child of this process, as a game is of a launcher that replaced
  // itself: reaped too.
  EXPECT_FALSE(alive(pid));
}

// A process without the game's mark (another of the player's programs, a
// record for another game) is not taken for the game.
TEST_F(RunnerTest, WatchTakesOnlyAProcessCarryingTheGamesMark) {
  std::vector<char*> argv{const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  std::string mark = gameMark("other");
  std::vector<char*> env{mark.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), env.data()), 0);
  const std::optional<uint64_t> start = StartOf(pid);
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(runner_.Watch("w", {{pid, *start}}));
  EXPECT_FALSE(runner_.Watch("w", {{1, StartOf(1).value_or(0)}}));
  EXPECT_FALSE(runner_.Running("w"));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// "Arrêter", then the launcher closes within the grace: what ignores the
// request is killed before the launcher goes, since nothing would later.
TEST_F(RunnerTest, ClosingWithinTheGraceKillsWhatAStopLeft) {
  const std::string g = dir_ + "/deaf";
  std::filesystem::create_directories(g);
  std::ofstream(g + "/run") << "#!/bin/sh\ntrap '' TERM\necho $$ > game.pid\nwhile [ -e run ]; do sleep 0.01; done\n";
  chmod((g + "/run").c_str(), 0755);
  ASSERT_EQ(runner_.Start("deaf", g, "run", "t"), nullptr);
  ASSERT_GT(pidIn(g + "/game.pid"), 0);  // its trap is set
  ASSERT_TRUE(runner_.Stop("deaf", std::chrono::hours(1)));
  runner_.FinishStops();
  EXPECT_EQ(waitExit("deaf"), "signal: killed");
  EXPECT_FALSE(runner_.Running("deaf"));
}

TEST_F(RunnerTest, MissingOrNonExecutableProgramIsNeverRunning) {
  const std::string g = game("demo");
  Err missing = runner_.Start("demo", g, "bin/nope", "t");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(missing->text(), "fork/exec " + g + "/bin/nope: no such file or directory");
  chmod((g + "/bin/run").c_str(), 0644);
  EXPECT_NE(runner_.Start("demo", g, "bin/run", "t"), nullptr);
  EXPECT_FALSE(runner_.Running("demo"));
}

TEST(Runner, DestroyedRunnerLeavesTheGameAndCallsNothing) {
  char tmpl[] = "/tmp/vm-play-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/run") << "#!/bin/sh\nsleep 0.2\n";
  chmod((dir + "/run").c_str(), 0755);
  bool called = false;
  {
    Runner r;
    r.SetExited([&](const std::string&, const Err&) { called = true; });
    ASSERT_EQ(r.Start("g", dir, "run", "t"), nullptr);
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(called);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmorine::play

namespace velmorine::play {
namespace {

// Children of this process that ended and that nobody reaped, by name.
int zombiesNamed(const std::string& comm) {
  int n = 0;
  for (const ProcEntry& e : Processes()) {
    if (e.ppid != ::getpid() || e.state != 'Z') continue;
    auto c = ReadFile("/proc/" + std::to_string(e.proc.pid) + "/comm");
    if (c && *c == comm + "\n") ++n;
  }
  return n;
}

// A quick helper the game starts in the background (sh's "(helper &)", as
// system("helper &") does) ends before any look: it comes to the launcher
// as a subreaper and, once the game ended, nothing is left to reap it.
TEST_F(RunnerTest, AQuickHelperLeftByTheGameIsReapedOnceTheGameEnds) {

  const std::string g = game("z", "for i in 1 2 3; do (./quickhelp &); done\n"
                                  "while [ $(grep -l '(quickhelp) Z' /proc/[0-9]*/stat 2>/dev/null | wc -l) -lt 3 ]; do sleep 0.01; done\n"
                                  "exit 0");
  std::filesystem::copy_file("/bin/true", g + "/quickhelp");
  chmod((g + "/quickhelp").c_str(), 0755);
  ASSERT_EQ(runner_.Start("z", g, "bin/run", "t"), nullptr);
  release(g);
  ASSERT_EQ(waitExit("z"), "ok");
  EXPECT_EQ(zombiesNamed("quickhelp"), 0) << "the game's helpers stay defunct under the launcher";
}

// A record naming the launcher itself (damaged, forged, or the game that
// exec'd a launcher): it is not a game's process.
TEST_F(RunnerTest, ARecordNamingTheLauncherItselfIsNoGame) {
  const pid_t self = ::getpid();
  const auto start = StartOf(self);
  ASSERT_TRUE(start.has_value());
  // Another game, playing meanwhile.
  const std::string b = game("other");
  ASSERT_EQ(runner_.Start("other", b, "bin/run", "t"), nullptr);
  const bool adopted = runner_.Watch("forged", {{self, *start}});
  EXPECT_FALSE(adopted) << "the launcher's own process was taken for a game";
  if (adopted) {
    // "Arrêter" on the forged game: the launcher's tree gets SIGTERM (the
    // grace is long, so that no SIGKILL reaches this test).
    struct sigaction ign{}, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old);
    ASSERT_TRUE(runner_.Stop("forged", std::chrono::hours(1)));
    const std::string other = waitExit("other");
    sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ(other, "timeout") << "\"Arrêter\" on one game ended another: " << other;
    EXPECT_TRUE(runner_.Running("forged"));
  }
  release(b);
  waitExit("other");
}

// A game process that keeps forking and ending (each one forks the next,
// then exits) for a while, then plays on: the runner must not report the
// game ended while its last process plays.
TEST_F(RunnerTest, AGameWhoseProcessHopsStillRunsWhileItsLastProcessPlays) {
  const std::string h = dir_ + "/h";
  std::filesystem::create_directories(h);
  // 1500 hops at most (few zombies), then the survivor waits for "go".
  std::ofstream(h + "/run") << "#!/bin/sh\nexec perl -e 'for (1..1500) { my $p = fork; exit 0 if $p; die unless defined $p; } "
                               "open(F, \">survivor.pid\"); print F \"$$\\n\"; close F; sleep 0.01 until -e \"go\" || ! -e \"run\"'\n";
  chmod((h + "/run").c_str(), 0755);
  ASSERT_EQ(runner_.Start("h", h, "run", "t"), nullptr);
  const pid_t survivor = pidIn(h + "/survivor.pid");
  ASSERT_GT(survivor, 0);
  ASSERT_TRUE(alive(survivor));
  // The survivor plays until told: the runner either knows it for the
  // game's, or (wrongly) says the game ended.
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      if (exits_.contains("h")) return true;
      for (const Proc& p : procs_["h"]) {
        if (p.pid == survivor) return true;
      }
      return false;
    });
    EXPECT_FALSE(exits_.contains("h")) << "the game was reported ended while its process " << survivor << " plays";
  }
  EXPECT_TRUE(runner_.Running("h"));
  EXPECT_TRUE(runner_.Stop("h", 50ms));
  release(h);
  for (int i = 0; i < 1000 && alive(survivor); ++i) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(10ms);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
}  // namespace velmorine::play

namespace velmorine::play {
namespace {

// A number handed out again within the clock tick the process that had it
// started in (forced here through ns_last_pid, which needs root; a system
// whose numbers wrap round fast does the same): number and start name
// another process, which is then taken for the game.
TEST_F(RunnerTest, ANumberGivenAgainWithinTheSameTickIsNotTheGame) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "ns_last_pid not writable";
  std::vector<char*> quick{const_cast<char*>("/bin/true"), nullptr};
  std::vector<char*> slow{const_cast<char*>("/bin/sleep"), const_cast<char*>("600"), nullptr};
  Proc ended{}, now{};
  for (int i = 0; i < 500 && now.pid == 0; ++i) {
    pid_t a = 0, b = 0;
    ASSERT_EQ(posix_spawn(&a, "/bin/true", nullptr, nullptr, quick.data(), environ), 0);
    // Read while a zombie, then reaped: the game that ended.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, a, &info, WEXITED | WNOWAIT), 0);
    const auto sa = StartOf(a);
    ASSERT_EQ(::waitpid(a, nullptr, 0), a);
    const std::string last = std::to_string(a - 1);
    (void)!::pwrite(fd, last.data(), last.size(), 0);
    ASSERT_EQ(posix_spawn(&b, "/bin/sleep", nullptr, nullptr, slow.data(), environ), 0);
    if (b == a && sa && StartOf(b) == sa) {
      ended = {a, *sa};
      now = {b, *sa};
    } else {
      ::kill(b, SIGKILL);
      ::waitpid(b, nullptr, 0);
    }
  }
  ::close(fd);
  ASSERT_NE(now.pid, 0) << "no number given again within its tick";
  const bool adopted = runner_.Watch("w", {ended});
  EXPECT_FALSE(adopted) << "the sleep that took the ended game's number and tick is taken for the game";
  if (adopted) {
    ASSERT_TRUE(runner_.Stop("w", 50ms));
    EXPECT_EQ(waitExit("w"), "ok");
  }
  ::kill(now.pid, SIGKILL);
  ::waitpid(now.pid, nullptr, 0);
}

}  // namespace
}  // namespace velmorine::play
