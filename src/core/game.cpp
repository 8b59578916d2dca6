#include "core/game.h"

namespace velmorine::core {

void Offer(Card& c) {
  c.Enabled = c.Action == Action::Install || c.Action == Action::Update || c.Action == Action::Play ||
              c.Action == Action::Repair || c.Action == Action::Reload;
  // Until the game's files are being changed for good (the launch, a
  // removal), stopping loses nothing: what arrived stays for the next try.
  c.CanCancel = c.Action == Action::Busy &&
                (c.Phase == Phase::Preparing || c.Phase == Phase::Installing || c.Phase == Phase::Verifying);
  c.Resumable = c.Action == Action::Install && c.Kept > 0;
  // An installed game at rest, not being played; or the leftovers of a
  // download at rest.
  c.CanUninstall = c.Action == Action::Play || c.Action == Action::Update || c.Action == Action::Repair || c.Resumable;
  c.CanCheck = c.Action == Action::Play;
  c.CanInstallElsewhere = c.Action == Action::Absent;
  c.CanStop = c.Action == Action::Running;
}

Game::Game(manifest::Entry entry, manifest::Game latest, std::string platform)
    : entry_(std::move(entry)), latest_(std::move(latest)), platform_(std::move(platform)) {}

const manifest::Build* Game::Build() const {
  const auto b = latest_.Platforms.find(platform_);
  return b == latest_.Platforms.end() ? nullptr : &b->second;
}

bool Game::NeedsInstall() const {
  return !installed_ || receipt_.Version != latest_.Version || receipt_.Platform != platform_;
}

Action Game::Next(bool running) const {
  if (phase_ != Phase::Idle) return Action::Busy;
  if (running) return Action::Running;
  if (!loaded_) return offline_ ? Action::NeedsConnection : Action::Reload;
  if (!installed_ && !absent_.empty()) return Action::Absent;
  const Action a = nextOnline();
  // Without the server: only what the disk and the kept documents allow.
  if (offline_ && a != Action::Unavailable && !(a == Action::Play && entry_.Offline)) return Action::NeedsConnection;
  return a;
}

Action Game::nextOnline() const {
  if (Build() == nullptr) return Action::Unavailable;
  if (!installed_) return Action::Install;
  if (NeedsInstall()) return Action::Update;
  if (broken_) return Action::Repair;
  return Action::Play;
}

core::Card Game::Card(bool running) const {
  core::Card c;
  c.ID = entry_.ID;
  c.Name = entry_.Name;
  c.Tagline = entry_.Tagline;
  c.Installed = installed_ ? receipt_.Version : std::string();
  c.Available = latest_.Version;
  if (const manifest::Build* b = Build()) c.Size = b->TotalSize();
  c.Action = Next(running);
  c.Phase = phase_;
  c.Progress = progress_;
  // Full only once the action ends: a patch learns what it fetches as it
  // builds, and its bar may stand at its end meanwhile.
  c.Fraction = phase_ == Phase::Idle ? bar_.Fraction() : std::min(bar_.Fraction(), 0.99f);
  c.Left = bar_.Left();
  c.Building = bar_.Building();
  c.Err = err_;
  c.Kept = kept_;
  c.UpdateSize = c.Action == Action::Update ? update_ : 0;
  c.UpdatesFirst = updatingFirst_ && phase_ != Phase::Idle;
  c.AbsentFolder = installed_ ? std::string() : absent_;
  c.Cover = cover_;
  c.CoverCopy = coverCopy_;
  Offer(c);
  return c;
}

namespace {

// The offers of a card without its texts, for a transition to check.
core::Card offers(core::Action action, core::Phase phase, int64_t kept) {
  core::Card c;
  c.Action = action;
  c.Phase = phase;
  c.Kept = kept;
  Offer(c);
  return c;
}

}  // namespace

void Game::Reload(manifest::Entry entry, manifest::Game latest, const Look& look) {
  err_ = nullptr;
  removalFailed_ = false;
  Recheck(std::move(entry), std::move(latest), look);
}

void Game::Recheck(manifest::Entry entry, manifest::Game latest, const Look& look) {
  // The same picture stays on the card while the new round checks it.
  if (entry.Cover != entry_.Cover) {
    cover_.clear();
    coverCopy_ = 0;
  }
  entry_ = std::move(entry);
  latest_ = std::move(latest);
  // What the load failed of no longer stands.
  if (!loaded_) err_ = nullptr;
  loaded_ = true;
  update_ = look.update;
  if (phase_ != Phase::Idle || look.since != stamp_) return;
  seen(look.receipt);
  absent_ = look.absent;
  kept_ = installed_ ? 0 : look.kept;
}

void Game::Missing(manifest::Entry entry, Err err, const Look& look) {
  if (entry.Cover != entry_.Cover) {
    cover_.clear();
    coverCopy_ = 0;
  }
  entry_ = std::move(entry);
  if (phase_ != Phase::Idle) return;
  latest_ = manifest::Game{};
  loaded_ = false;
  update_ = 0;
  err_ = std::move(err);
  removalFailed_ = false;
  if (look.since != stamp_) return;
  seen(look.receipt);
  kept_ = 0;
}

void Game::seen(const std::optional<store::Receipt>& receipt) {
  // A look reads the receipt, not the files: damage a check found stands
  // while the same installation is there.
  const bool same = installed_ && receipt && *receipt == receipt_;
  receipt_ = receipt.value_or(store::Receipt{});
  installed_ = receipt.has_value();
  broken_ = broken_ && same;
}

void Game::Refresh(const Look& look) {
  if (phase_ != Phase::Idle || look.since != stamp_) return;
  const bool was = installed_;
  receipt_ = look.receipt.value_or(store::Receipt{});
  installed_ = look.receipt.has_value();
  if (!installed_) broken_ = false;
  absent_ = look.absent;
  // What the disk shows now stands for the card, as after a reload: an old
  // failure (its folder missing, a full disk) no longer does. A removal
  // that failed still stands while the game is there, as its button tries
  // it again.
  if (installed_ != was || !removalFailed_) {
    err_ = nullptr;
    removalFailed_ = false;
  }
  kept_ = installed_ ? 0 : look.kept;
  ++stamp_;
}

std::optional<Game::Begun> Game::Begin(bool running, CancelFunc cancel) {
  const core::Action action = Next(running);
  if (!offers(action, phase_, kept_).Enabled) return std::nullopt;
  // After a failed removal, trying again removes what is left, as the
  // player asked; the card's own action comes back once it is gone.
  const bool removal = std::exchange(removalFailed_, false);
  phase_ = removal ? Phase::Uninstalling : Phase::Preparing;
  progress_ = Progress{};
  err_ = nullptr;
  if (!removal) {
    cancel_ = std::move(cancel);
    begin(action);
  }
  return Begun{action, removal};
}

std::optional<Game::Begun> Game::BeginElsewhere(bool running, CancelFunc cancel) {
  if (!offers(Next(running), phase_, kept_).CanInstallElsewhere) return std::nullopt;
  phase_ = Phase::Preparing;
  progress_ = Progress{};
  err_ = nullptr;
  removalFailed_ = false;
  cancel_ = std::move(cancel);
  begin(Action::Install);
  return Begun{Action::Install, false};
}

bool Game::BeginUninstall(bool running) {
  if (!offers(Next(running), phase_, kept_).CanUninstall) return false;
  phase_ = Phase::Uninstalling;
  progress_ = Progress{};
  // What failed before is no longer the card's news.
  err_ = nullptr;
  removalFailed_ = false;
  return true;
}

bool Game::BeginCheck(bool running, CancelFunc cancel) {
  if (!offers(Next(running), phase_, kept_).CanCheck) return false;
  phase_ = Phase::Verifying;
  progress_ = Progress{};
  err_ = nullptr;
  cancel_ = std::move(cancel);
  return true;
}

bool Game::Cancel(const Err& cause) {
  if (!offers(Next(false), phase_, kept_).CanCancel) return false;
  cancel_(cause);
  return true;
}

void Game::begin(core::Action action) {
  action_ = action;
  const manifest::Build* b = Build();
  bar_ = Bar(b ? b->TotalSize() : 0, installs(), action == Action::Play);
}

bool Game::installs() const { return action_ != Action::Play || NeedsInstall(); }

void Game::Stage(core::Phase phase) {
  if (phase_ == Phase::Idle) return;  // an action that already settled
  phase_ = phase;
  progress_ = Progress{};
  bar_.Stage(phase);
}

void Game::Advance(const Progress& progress) {
  progress_ = progress;
  bar_.Advance(progress);
}

void Game::Fetched(manifest::Game latest) {
  latest_ = std::move(latest);
  loaded_ = true;
  // A newer version come up: playing installs it first.
  bar_.Installs(installs());
}

void Game::Learn(std::optional<store::Receipt> receipt) {
  installed_ = receipt.has_value();
  receipt_ = std::move(receipt).value_or(store::Receipt{});
  broken_ = false;
  // The action placed the game where it could see it.
  absent_.clear();
  ++stamp_;
}

void Game::Unplugged(std::string folder) {
  installed_ = false;
  absent_ = std::move(folder);
  ++stamp_;
}

void Game::Damaged() {
  broken_ = true;
  ++stamp_;
}

void Game::Fail(Err err) { err_ = std::move(err); }

void Game::FailRemoval(Err err) {
  err_ = std::move(err);
  removalFailed_ = true;
}

void Game::Settle(int64_t kept) {
  kept_ = installed_ ? 0 : kept;
  phase_ = Phase::Idle;
  progress_ = Progress{};
  bar_ = Bar();
  cancel_ = CancelFunc();
  updatingFirst_ = false;
}

}  // namespace velmorine::core
