// velmorine-delayproxy TARGET_PORT RTT_MS MBIT_PER_S [LISTEN_PORT]
// Relays 127.0.0.1:LISTEN_PORT to 127.0.0.1:TARGET_PORT with a round trip
// and a bandwidth (0: none), prints the port it listens on, and runs until
// SIGINT or SIGTERM. For benchmarks and trials at a real distance.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/delayproxy.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s TARGET_PORT RTT_MS MBIT_PER_S [LISTEN_PORT]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  velmorine::testing::DelayProxy::Link link;
  link.rtt = std::chrono::microseconds(static_cast<int64_t>(std::stod(argv[2]) * 1000));
  link.bitsPerSecond = static_cast<int64_t>(std::stod(argv[3]) * 1e6);
  velmorine::testing::DelayProxy proxy(std::stoi(argv[1]), link, argc == 5 ? std::stoi(argv[4]) : 0);
  std::printf("%d\n", proxy.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  proxy.Stop();
  return 0;
}
