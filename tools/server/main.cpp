// velmorine-server: the publisher's account service and, for development,
// demos and tests, a download server for a publish tree. Production puts the
// publish tree behind nginx or a CDN, and as many account-service processes
// as it needs behind nginx on one PostgreSQL database.
//
//   velmorine-server serve --db FILE|URI [--publish DIR] [--addr 127.0.0.1] [--port 8080]
//                          [--min-launcher VERSION] [--ticket-seconds 60] [--session-days 30]
//                          [--trusted-proxy ADDR|ADDR/BITS[,…]] [--threads 64] [--db-connections 2 per core]
//                          [--db-timeout 5] [--db-wait 1]
//                          [--rate BYTES_PER_SECOND] [--idle-timeout 5] [--head-timeout 10] [--send-timeout 30]
//                          [--max-connections 10000] [--log FILE] [--metrics-from ADDR|ADDR/BITS[,…]]
//   velmorine-server add --db FILE|URI EMAIL [PASSWORD]   (a new active account)
//   velmorine-server reset-password --db FILE|URI EMAIL [PASSWORD]   (ends its sessions)
//   velmorine-server activate|ban|unban|delete --db FILE|URI EMAIL
//   velmorine-server list --db FILE|URI [--status pending|active|banned]
//
// Without PASSWORD, a line of standard input is the password.
// --db takes a SQLite file or a PostgreSQL URI ("postgresql://user@host/db").
// --threads: the workers that run requests (the sockets themselves cost no
// thread; sign-ins and registrations run on one thread fewer than the
// cores, beside them). The timeouts, in seconds: a connection idle between requests, a
// request's head (then its body) arriving however slowly, a client reading
// nothing of its answer. --db-timeout: seconds a statement or a database
// connection being made may take; --db-wait: seconds a request waits for a
// free database connection before it is answered 503. --log: the access
// log's file (standard output without it), reopened on SIGHUP.
// --metrics-from: the peers that may read /metrics (127.0.0.0/8 and ::1).
// SIGTERM drains (no new connection, what is in flight answered), a second
// one stops at once.
#include <signal.h>
#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "tools/server/accounts.h"
#include "tools/server/address.h"
#include "tools/server/db.h"
#include "tools/server/files.h"
#include "tools/server/http.h"
#include "tools/server/observe.h"
#include "tools/server/service.h"

namespace {

using namespace velmorine::server;

// A command line the program will not run: said on standard error, exit
// status 2.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  std::string get(const std::string& k, const std::string& otherwise = "") const {
    auto it = opts.find(k);
    return it == opts.end() ? otherwise : it->second;
  }
};

// The options each command takes: any other is refused, so that a misspelt
// one ("--trusted-proxies") is not silently without effect.
const std::map<std::string, std::set<std::string>> kOptions = {
    {"serve",
     {"db", "publish", "addr", "port", "min-launcher", "ticket-seconds", "session-days", "trusted-proxy", "threads",
      "db-connections", "db-timeout", "db-wait", "rate", "idle-timeout", "head-timeout", "send-timeout", "max-connections",
      "log", "metrics-from"}},
    {"add", {"db"}},
    {"activate", {"db"}},
    {"ban", {"db"}},
    {"unban", {"db"}},
    {"list", {"db", "status"}},
    {"reset-password", {"db"}},
    {"delete", {"db"}},
};

Options parse(const std::string& cmd, int argc, char** argv) {
  const auto& known = kOptions.at(cmd);
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (!s.starts_with("--")) {
      o.rest.push_back(s);
      continue;
    }
    const std::string name = s.substr(2);
    if (!known.count(name)) throw Refused(cmd + ": unknown option " + s);
    if (i + 1 >= argc) throw Refused(cmd + ": " + s + " needs a value");
    o.opts[name] = argv[++i];
  }
  return o;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = std::min(s.find(',', i), s.size());
    std::string part = s.substr(i, j - i);
    part.erase(0, part.find_first_not_of(" \t"));
    part.erase(part.find_last_not_of(" \t") + 1);
    if (!part.empty()) out.push_back(part);
    i = j + 1;
  }
  return out;
}

// A whole number from least to most, in decimal digits only ("0.5" and
// "99999" for a port are refused, not read as 0 and a port of chance).
int64_t number(const Options& o, const std::string& name, int64_t otherwise, int64_t least, int64_t most) {
  auto it = o.opts.find(name);
  if (it == o.opts.end()) return otherwise;
  const std::string& s = it->second;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])) || ec != std::errc() || end != s.data() + s.size() ||
      v < least || v > most) {
    throw Refused("--" + name + " " + s + ": not a whole number from " + std::to_string(least) + " to " +
                  std::to_string(most));
  }
  return v;
}

// HOST:PORT as a URL has it: an IPv6 address in brackets.
std::string hostPort(const std::string& host, int port) {
  const auto a = ParseAddress(host);
  const bool v6 = host.find(':') != std::string::npos && a;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Addresses and ranges only: a host name is not looked up (its addresses
// may change, and a proxy that never matches counts every player as one).
std::vector<Network> networks(const std::string& option, const std::string& list) {
  std::vector<Network> out;
  for (const auto& s : split(list)) {
    auto n = ParseNetwork(s);
    if (!n) throw Refused("--" + option + " " + s + ": not an address or a range (ADDRESS/BITS)");
    out.push_back(*n);
  }
  return out;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every connection is a descriptor, and a download one more (its file):
// the soft limit is raised to the hard one, and --max-connections must fit
// in it beside what the process holds anyway (standard streams, the
// listening socket, the log, the database's). One asked for that does not
// fit is refused; the default is lowered, with a word.
size_t connectionsHeld(size_t most, bool asked, bool files, int dbConnections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return most;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return most;
  const size_t per = files ? 2 : 1;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t fixed = 64 + static_cast<size_t>(dbConnections > 0 ? dbConnections : 2 * static_cast<int>(cores));
  const size_t room = limit.rlim_cur > fixed ? (limit.rlim_cur - fixed) / per : 0;
  if (most <= room) return most;
  const std::string why = "the descriptor limit (ulimit -n) is " + std::to_string(limit.rlim_cur) + ", room for " +
                          std::to_string(room) + " connections" + (files ? " at two descriptors each (a download's file)" : "");
  if (asked || room == 0) throw Refused("--max-connections " + std::to_string(most) + ": " + why);
  std::fprintf(stderr, "velmorine-server: at most %zu connections, not %zu: %s\n", room, most, why.c_str());
  return room;
}

int serve(const Options& o, sigset_t stopSignals) {
  const std::string publish = o.get("publish"), where = o.get("db");
  if (where.empty()) {
    std::fprintf(stderr, "velmorine-server: serve needs --db\n");
    return 2;
  }
  // Everything asked is checked before the database is touched.
  constexpr int64_t kDay = 86400;
  ServiceOptions so;
  so.minLauncher = o.get("min-launcher");
  so.ticketSeconds = number(o, "ticket-seconds", 60, 1, kDay);
  so.sessionSeconds = number(o, "session-days", 30, 1, 3650) * kDay;
  so.trustedProxies = networks("trusted-proxy", o.get("trusted-proxy"));
  // The operator's own machine unless told.
  const auto metricsFrom = networks("metrics-from", o.get("metrics-from", "127.0.0.0/8,::1"));
  HttpOptions ho;
  ho.workers = static_cast<int>(number(o, "threads", 64, 1, 4096));
  ho.idleTimeout = std::chrono::seconds(number(o, "idle-timeout", 5, 1, kDay));
  ho.maxConnections = static_cast<size_t>(number(o, "max-connections", 10000, 1, 10'000'000));
  ho.headTimeout = std::chrono::seconds(number(o, "head-timeout", 10, 1, kDay));
  ho.sendTimeout = std::chrono::seconds(number(o, "send-timeout", 30, 1, kDay));
  DbOptions dbo;
  dbo.connections = static_cast<int>(number(o, "db-connections", 0, 0, 1000));
  dbo.statementTimeout = dbo.connectTimeout = std::chrono::seconds(number(o, "db-timeout", 5, 1, 3600));
  dbo.lendWait = std::chrono::seconds(number(o, "db-wait", 1, 1, 3600));
  // A quarter of the workers never wait on the database: requests that
  // need none are answered however it hangs.
  dbo.most = ho.workers - std::max(1, ho.workers / 4);
  const int64_t rate = number(o, "rate", 0, 0, int64_t{1} << 40);
  const std::string addr = o.get("addr", "127.0.0.1");
  const int port = static_cast<int>(number(o, "port", 8080, 0, 65535));
  ho.maxConnections = connectionsHeld(ho.maxConnections, o.opts.count("max-connections") > 0, !publish.empty(),
                                      dbo.connections);
  auto db = OpenDb(where, dbo);
  Accounts accounts(*db);
  accounts.Migrate(nowSeconds(), so.sessionSeconds);

  AccessLog log(o.get("log"));
  HttpServer svr(ho);
  const int64_t longestWindow = std::max({so.loginPerAddress.window, so.loginPerClient.window,
                                          so.registerPerClient.window});
  ObserveOptions observe;
  observe.log = &log;
  observe.metricsFrom = metricsFrom;
  observe.client = [trusted = so.trustedProxies](const Request& req) { return ClientAddress(req, trusted); };
  observe.hashLane = Mount(svr, accounts, so);
  MountObserve(svr, *db, observe);
  if (!publish.empty()) {
    std::error_code ec;
    const std::string root = std::filesystem::canonical(publish, ec).string();
    if (ec || !std::filesystem::is_directory(root)) {
      std::fprintf(stderr, "velmorine-server: %s: not a directory\n", publish.c_str());
      return 1;
    }
    MountFiles(svr, root, rate);
  }

  const int bound = svr.Bind(addr, port);
  if (bound == 0) {
    std::fprintf(stderr, "velmorine-server: cannot listen on %s\n", hostPort(addr, port).c_str());
    return 1;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // Expired sessions, tickets and strikes go once a minute; several
  // processes doing it at once is harmless.
  std::thread sweeper([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; })) {
      lock.unlock();
      try {
        const int64_t t = nowSeconds();
        accounts.Sweep(t, t - longestWindow);
      } catch (const std::exception&) {
        // The database is away for a moment; the next round tries again.
      }
      lock.lock();
    }
  });
  // SIGTERM (or SIGINT) drains: no new connection is taken, what is in
  // flight is answered, idle connections end, then the process exits; a
  // second one stops at once. SIGHUP, what log rotation sends, reopens the
  // log.
  std::thread stopper([&] {
    bool asked = false;
    for (;;) {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      if (sig == SIGUSR2) return;  // woken to end
      if (sig == SIGHUP) {
        if (!log.Reopen()) std::fprintf(stderr, "velmorine-server: --log %s: %s\n", o.get("log").c_str(), std::strerror(errno));
        continue;
      }
      if (asked) {
        svr.Stop();
      } else {
        svr.Shutdown();
      }
      asked = true;
    }
  });

  std::printf("ready http://%s/\n", hostPort(addr, bound).c_str());
  std::fflush(stdout);  // before any access line
  svr.Run();
  // What still waits on the database ends now: no hung query keeps the
  // process from stopping.
  db->Abort();
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  sweeper.join();
  pthread_kill(stopper.native_handle(), SIGUSR2);
  stopper.join();
  return 0;
}

// A password from the command line, or when none is given, a line of
// standard input, which no process list or shell history shows.
std::string password(const Options& o, size_t at) {
  if (o.rest.size() > at) return o.rest[at];
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) throw Refused("no password given, as an argument or a line of standard input");
  return line;
}

int admin(const std::string& cmd, const Options& o) {
  const bool list = cmd == "list", secret = cmd == "add" || cmd == "reset-password";
  const size_t most = list ? 0 : secret ? 2 : 1;
  if (!o.opts.count("db")) throw Refused(cmd + " needs --db");
  if (!list && o.rest.empty()) throw Refused(cmd + " needs an e-mail address");
  if (o.rest.size() > most) throw Refused(cmd + ": unexpected " + o.rest[most]);
  const std::string status = o.get("status");
  if (!status.empty() && status != "pending" && status != "active" && status != "banned") {
    throw Refused("--status " + status + ": pending, active or banned");
  }
  const std::string pass = secret ? password(o, 1) : "";
  auto db = OpenDb(o.get("db"), 1);
  Accounts accounts(*db);
  accounts.Migrate(nowSeconds(), 30 * 86400);
  if (list) {
    for (const auto& a : accounts.List(status)) std::printf("%s %s\n", a.email.c_str(), a.status.c_str());
    return 0;
  }
  // Addresses are kept in one form; the admin commands take any.
  const std::string email = CanonicalEmail(o.rest[0]);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "velmorine-server: %s\n", why.c_str());
    return 1;
  };
  const std::string none = "no account " + email;
  if (secret) {
    const std::string salt = RandomToken(16);
    const std::string hash = PasswordHash(pass, salt, ServiceOptions{}.scryptN);
    if (cmd == "reset-password") return accounts.SetPassword(email, salt, hash) ? 0 : fail(none);
    // Never over an account: that replaced its password and made a banned
    // one active without a word.
    if (!accounts.Create({email, salt, hash, "active"})) {
      return fail(email + ": an account exists already (reset-password, activate or unban change it)");
    }
    return 0;
  }
  if (cmd == "delete") return accounts.Delete(email) ? 0 : fail(none);
  if (cmd == "ban") return accounts.SetStatus(email, "banned") ? 0 : fail(none);
  // activate lets a pending account in, unban a banned one; neither does
  // the other's work, so that a ban is never lifted by mistake.
  const std::string from = cmd == "activate" ? "pending" : "banned";
  const auto was = accounts.MoveStatus(email, from, "active");
  if (!was) return fail(none);
  if (*was == from || *was == "active") return 0;
  return fail(email + " is " + *was + (cmd == "activate" ? ": unban lets it in again" : ", not banned: activate lets it in"));
}

// The process's signals, before any thread starts: the stop signals and
// SIGHUP are blocked in every thread (they inherit the mask) and one thread
// waits for them; SIGPIPE is ignored, since sendfile, unlike send, has no flag
// against it and a client gone mid-download would end the process.
sigset_t signalsForServing() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR2);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (kOptions.count(cmd)) {
      const Options o = parse(cmd, argc, argv);
      if (cmd == "serve") return serve(o, signalsForServing());
      return admin(cmd, o);
    }
  } catch (const Refused& e) {
    std::fprintf(stderr, "velmorine-server: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmorine-server: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: velmorine-server serve --db FILE|URI [--publish DIR] [--addr A] [--port P] [--min-launcher V]\n"
               "                               [--ticket-seconds S] [--session-days D] [--trusted-proxy A|A/BITS[,…]]\n"
               "                               [--threads N] [--db-connections N] [--db-timeout S] [--db-wait S]\n"
               "                               [--rate BYTES_PER_SECOND]\n"
               "                               [--idle-timeout S] [--head-timeout S] [--send-timeout S] [--max-connections N]\n"
               "                               [--log FILE] [--metrics-from A|A/BITS[,…]]\n"
               "       velmorine-server add|reset-password --db FILE|URI EMAIL [PASSWORD]\n"
               "       velmorine-server activate|ban|unban|delete --db FILE|URI EMAIL\n"
               "       velmorine-server list --db FILE|URI [--status pending|active|banned]\n");
  return 2;
}
