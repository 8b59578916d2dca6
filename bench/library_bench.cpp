// Measures the library's start for scripts/bench library.
//   library_bench DATADIR BASEURL EMAIL PASSWORD [CAFILE]
// Signs in once (not timed), so that DATADIR holds a saved session, then
// times a fresh core's start with it, as at exec, up to the library with all
// its cards; prints the seconds and the number of cards. BASEURL serves the
// documents, BASEURL/api/ the account service.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <boost/url/parse.hpp>

#include "core/core.h"
#include "fetch/limiter.h"
#include "install/installer.h"
#include "manifest/manifest.h"
#include "trust/trust.h"

using namespace velmorine;

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  void notify() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  template <class Pred>
  bool wait(core::Core& c, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(5), [&] { return pred(c.State()); });
  }
};

core::Deps deps(const std::string& data, const std::string& base, const std::string& ca, const trust::Key& key) {
  core::Deps d;
  d.Platform = manifest::Platform();
  d.Device = "bench";
  d.Store = store::Store(data);
  d.API = std::make_shared<const api::Client>(boost::urls::url(boost::urls::parse_uri(base + "api/").value()), "1.1.0", ca);
  auto source = std::make_shared<const remote::Source>(fetch::New("1.1.0", ca, std::make_shared<fetch::Limiter>()),
                                                       boost::urls::url(boost::urls::parse_uri(base).value()), key);
  d.Source = source;
  d.Installer = std::make_shared<install::Installer>(d.Store, source, d.Platform);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: library_bench DATADIR BASEURL EMAIL PASSWORD [CAFILE]\n");
    return 2;
  }
  const std::string data = argv[1], base = argv[2], ca = argc == 6 ? argv[5] : "";
  auto key = trust::Embedded();
  if (!key) return 1;
  auto library = [](const core::State& s) { return s.Screen == core::Screen::Library || s.Screen == core::Screen::Failed; };
  {
    Waiter w;
    core::Core c(deps(data, base, ca, *key), [&w] { w.notify(); });
    c.Start();
    if (!w.wait(c, [](const core::State& s) { return s.Screen != core::Screen::Checking; })) return 1;
    if (c.State().Screen != core::Screen::Library) {
      c.SignIn(argv[3], argv[4]);
      if (!w.wait(c, library)) return 1;
    }
    if (c.State().Screen != core::Screen::Library) {
      std::fprintf(stderr, "library_bench: could not sign in\n");
      return 1;
    }
  }
  Waiter w;
  const auto start = std::chrono::steady_clock::now();
  core::Core c(deps(data, base, ca, *key), [&w] { w.notify(); });
  c.Start();
  if (!w.wait(c, library)) return 1;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const core::State s = c.State();
  if (s.Screen != core::Screen::Library) {
    std::fprintf(stderr, "library_bench: the library did not load\n");
    return 1;
  }
  std::printf("%.3f %zu\n", secs, s.Games.size());
  return 0;
}
