// The launcher's entry: builds every long-lived object once, in a fixed
// order, and stops with one line on standard error when it cannot start.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/client.h"
#include "base/env.h"
#include "base/fs.h"
#include "buildinfo.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "exe/exe.h"
#include "selfupdate/updater.h"
#include "ui/icon.h"
#include "core/core.h"
#include "install/installer.h"
#include "fetch/client.h"
#include "manifest/manifest.h"
#include "portal/chooser.h"
#include "remote/source.h"
#include "store/instance.h"
#include "store/store.h"
#include "trust/trust.h"
#include "ui/window.h"

namespace velmorine {
namespace {

[[noreturn]] void fatal(const Err& err) {
  const std::string line = "velmorine: " + Text(err) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// Makes sure a managed launcher runs from its installed copy; gives the file
// that self-updates replace. Never stops the program.
std::string selfInstall(const store::Store& st, const desktop::Identity& who) {
  const std::string target = desktop::Target(st, who);
  auto cur = exe::Current();
  if (!cur) return target;
  // Compared as files, so that a data directory reached through a symbolic
  // link still counts as the installed copy.
  if (*cur == target || exe::SameFile(*cur, target)) return target;
  if (Err err = desktop::Install(st, *cur, ui::IconPNG(), who)) {
    const std::string line = "velmorine: self-install failed, running in place: " + Text(err) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return *cur;
  }
  Err err = exe::Restart(target);
  const std::string line = "velmorine: cannot start the installed copy: " + Text(err) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return target;
}

// The machine's host name, or fallback when it cannot be read or is empty.
std::string deviceName(const std::string& fallback) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return fallback;
  return name;
}

int run() {
  auto cfg = config::Load(buildinfo::kVersion, Getenv);
  if (!cfg) fatal(cfg.error());
  auto st = store::Default(cfg->Id);
  if (!st) fatal(st.error());
  // One launcher per data directory, taken before anything is written there
  // (self-install, records, played time). A later one (the desktop entry
  // clicked twice) brings the first forward and goes; the lock stays with a
  // launcher that restarts into its installed or updated copy.
  auto instance = store::Claim(*st, true);
  // A holder that does not answer may be going (its window closed, a
  // chooser still closing): the data directory is waited for a while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!instance) {
    if (!Is(instance.error(), store::ErrInUse)) fatal(instance.error());
    if (store::WakeOwner(*st)) std::exit(0);
    if (std::chrono::steady_clock::now() >= until) {
      const std::string line = "velmorine : un autre lanceur est déjà ouvert sur ces données, mais il ne répond pas.\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
    instance = store::Claim(*st, false);
  }
  auto key = trust::Embedded();
  if (!key) fatal(key.error());
  const std::string platform = manifest::Platform();
  // One cap for every download of the launcher, set from the player's
  // settings by the core.
  auto limiter = std::make_shared<fetch::Limiter>();
  // A private CA named in the environment is trusted by both clients.
  const fetch::Client download = fetch::New(cfg->Version, cfg->CAFile, limiter);
  auto source = std::make_shared<const remote::Source>(download, cfg->Base, *key);
  core::Deps deps;
  deps.Platform = platform;
  deps.Device = deviceName(platform);
  deps.Store = *st;
  deps.API = std::make_shared<const api::Client>(cfg->APIBase(), cfg->Version, cfg->CAFile);
  deps.Source = source;
  deps.Installer = std::make_shared<install::Installer>(*st, source, platform);
  deps.Limiter = limiter;
  if (cfg->Managed()) {
    const std::string exePath = selfInstall(*st, {cfg->Id, cfg->Name});
    deps.Updater = std::make_shared<selfupdate::Updater>(source, platform, cfg->Version, exePath);
    deps.Updater->Record = JoinPath(st->Dir(), "selfupdate.json");
  }
  deps.Restart = exe::Restart;
  // "Parcourir…" asks the desktop first, on the session bus.
  deps.Portal = std::make_shared<portal::Chooser>();
  store::Instance* owner = instance->get();
  ui::Run(std::move(deps), cfg->Id, cfg->Name, [owner](std::function<void()> f) { owner->SetWoken(std::move(f)); });
}

}  // namespace
}  // namespace velmorine

int main() { return velmorine::run(); }
