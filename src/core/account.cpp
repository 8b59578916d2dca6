// Start-up (the launcher's own update, the saved session) and the account
// flow: signing in, registering, signing out.
#include "base/text.h"
#include "core/core.h"

#include "durable/sha256.h"
#include "selfupdate/updater.h"

namespace velmorine::core {

void Core::Start() {
  update([](core::State& s) { s = core::State{}; });
  spawn([this] { startup(); });
}

void Core::startup() {
  // Before anything is downloaded: the cap holds for the launcher's own
  // update too.
  loadSettings();
  // A session another service issued (or one saved before sessions named
  // their service) is never sent: signing in again makes one of ours.
  auto saved = deps_.Store.LoadSession();
  if (saved && saved->Service != deps_.API->Service()) saved.reset();
  // The server not reached at all, with a session saved: the library from
  // the kept documents rather than a failure, when there are any.
  auto offline = [&](const Err& err) { return saved && unreachable(err) && openOffline(*saved); };
  if (deps_.Updater) {
    auto found = deps_.Updater->Check(ctx_);
    if (!found) {
      if (offline(found.error())) return;
      fail(found.error(), [this] { Start(); });
      return;
    }
    if (found->Newer) {
      update([&](core::State& s) {
        s.Screen = Screen::Updating;
        s.UpdateVersion = found->Version;
      });
      Err err = deps_.Updater->Apply(
          ctx_, [this](const Progress& p) { update([&p](core::State& s) { s.Update = p; }); }, found->Artifact);
      if (!err && deps_.Restart) err = deps_.Restart(deps_.Updater->Exe);
      fail(err, [this] { Start(); });
      return;
    }
  }
  if (!saved) {
    update([](core::State& s) { s.Screen = Screen::SignInForm; });
    return;
  }
  auto me = deps_.API->Me(ctx_, saved->Token);
  if (!me) {
    if (offline(me.error())) return;
    apiFailed(me.error(), [this] { Start(); });
    return;
  }
  {
    std::lock_guard lock(mu_);
    session_ = *saved;
    state_.Email = me->Email;
  }
  loadLibrary();
}

void Core::Retry() {
  std::function<void()> fn;
  Screen screen;
  bool offline = false;
  {
    std::lock_guard lock(mu_);
    fn = std::move(retry_);
    retry_ = nullptr;
    screen = state_.Screen;
    // The library without the server: "Réessayer" tries it now.
    offline = screen == Screen::Library && state_.Offline && !state_.Reconnecting;
    if (offline) state_.Reconnecting = true;
  }
  if (screen == Screen::Failed && fn) fn();
  if (!offline) return;
  notify();
  {
    std::lock_guard lock(recheckMu_);
    reconnectAsked_ = true;
  }
  recheckCv_.notify_all();
}

void Core::SignIn(const std::string& email, const std::string& password) {
  const std::string trimmed(TrimSpace(email));
  const std::string pair = signInPair(trimmed, password);
  {
    // What the service refused is not sent again unchanged: it would be
    // refused again, and counted towards the address's limit.
    std::lock_guard lock(mu_);
    if (pair == refused_) return;
  }
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password, pair] {
    auto session = deps_.API->Login(ctx_, trimmed, password, deps_.Device);
    Err err = session ? deps_.Store.SaveSession(*session) : session.error();
    if (err) {
      const auto* refusal = As<api::Error>(err);
      if (refusal != nullptr && refusal->Status == 401) {
        std::lock_guard lock(mu_);
        refused_ = pair;
      }
      endSubmit(err);
      return;
    }
    {
      std::lock_guard lock(mu_);
      session_ = *session;
      state_ = core::State{};
      state_.Email = session->Email;
    }
    notify();
    loadLibrary();
  });
}

void Core::Register(const std::string& email, const std::string& password) {
  const std::string trimmed(TrimSpace(email));
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password] {
    if (Err err = deps_.API->Register(ctx_, trimmed, password)) {
      endSubmit(err);
      return;
    }
    update([](core::State& s) {
      s = core::State{};
      s.Screen = Screen::Registered;
    });
  });
}

// A digest of an address and password, so that the one last refused is
// known again without keeping the password.
std::string Core::signInPair(const std::string& email, const std::string& password) {
  durable::Sha256 h;
  h.Update(email);
  h.Update(std::string_view("\0", 1));
  h.Update(password);
  return h.HexDigest();
}

bool Core::beginSubmit(const std::string& email, const std::string& password) {
  bool accepted;
  {
    std::lock_guard lock(mu_);
    if (state_.Submitting) return false;
    accepted = !email.empty() && !password.empty();
    state_.Submitting = accepted;
    state_.Notice = accepted ? nullptr : ErrMissingCredentials;
  }
  notify();
  return accepted;
}

void Core::endSubmit(const Err& err) {
  if (Is(err, api::ErrLauncherOutdated)) {
    update([](core::State& s) { s.Submitting = false; });
    fail(err, [this] { Start(); });
    return;
  }
  update([&err](core::State& s) {
    s.Submitting = false;
    s.Notice = err;
  });
}

void Core::apiFailed(const Err& err, std::function<void()> retry) {
  if (Is(err, api::ErrUnauthorized) || Is(err, api::ErrPendingOrBanned)) {
    signedOut(err);
    return;
  }
  fail(err, std::move(retry));
}

void Core::signedOut(const Err& err) {
  (void)deps_.Store.ClearSession();
  {
    std::lock_guard lock(mu_);
    session_ = api::Session{};
    state_ = core::State{};
    state_.Screen = Screen::SignInForm;
    state_.Notice = err;
  }
  notify();
}

void Core::SignOut() {
  bool busy = false;
  std::string token;
  {
    std::lock_guard lock(mu_);
    // Without the server, signing out waits for it: the session could not
    // be ended there.
    busy = anyBusy() || state_.Offline;
    token = session_.Token;
  }
  if (busy) return;
  signedOut(nullptr);
  if (!token.empty()) {
    spawn([this, token] { (void)deps_.API->Logout(ctx_, token); });
  }
}

void Core::BackToSignIn() {
  update([](core::State& s) {
    s = core::State{};
    s.Screen = Screen::SignInForm;
  });
}

}  // namespace velmorine::core
