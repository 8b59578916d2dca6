// "Arrêter" on a game that ignores SIGTERM, then the window's quit (which
// ends the launcher with _exit(0), as src/ui/window.cpp does) before the
// 10 s grace is over: the SIGKILL is never sent, the game plays on.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "play/runner.h"

int main(int argc, char** argv) {
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/run") << "#!/bin/sh\ntrap '' TERM\necho $$ > game.pid\nwhile [ -e run ]; do sleep 0.1; done\n";
  std::filesystem::permissions(dir + "/run", std::filesystem::perms(0755));
  velmorine::play::Runner r;
  if (r.Start("deaf", dir, "run", "t")) return 1;
  while (!std::filesystem::exists(dir + "/game.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its trap is set
  r.Stop("deaf");  // the default grace, 10 s
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("stopped, then quit 1 s later\n");
  std::fflush(stdout);
  _exit(0);
}
