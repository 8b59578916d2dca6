// Start-up (the launcher's own update, the saved session) and the account
// flow: signing in, registering, signing out.
#include "base/text.h"
#include "core/core.h"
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
  if (deps_.Updater) {
    auto found = deps_.Updater->Check(ctx_);
    if (!found) {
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
  const auto saved = deps_.Store.LoadSession();
  if (!saved) {
    update([](core::State& s) { s.Screen = Screen::SignInForm; });
    return;
  }
  auto me = deps_.API->Me(ctx_, saved->Token);
  if (!me) {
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
  {
    std::lock_guard lock(mu_);
    fn = std::move(retry_);
    retry_ = nullptr;
    screen = state_.Screen;
  }
  if (screen == Screen::Failed && fn) fn();
}

void Core::SignIn(const std::string& email, const std::string& password) {
  const std::string trimmed(TrimSpace(email));
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password] {
    auto session = deps_.API->Login(ctx_, trimmed, password, deps_.Device);
    Err err = session ? deps_.Store.SaveSession(*session) : session.error();
    if (err) {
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

bool Core::beginSubmit(const std::string& email, const std::string& password) {
  bool accepted;
  {
    std::lock_guard lock(mu_);
    if (state_.Submitting) return false;
    accepted = !email.empty() && !password.empty();
    state_.Submitting = accepted;
    state_.Notice = accepted ? nullptr : ErrMissingCredentials;
    state_.Refused = false;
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
    const auto* refusal = As<api::Error>(err);
    s.Refused = refusal != nullptr && refusal->Status == 401;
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
    // The address stays for the form: signing in again takes the password
    // only.
    std::string email = session_.Email.empty() ? state_.Email : session_.Email;
    session_ = api::Session{};
    state_ = core::State{};
    state_.Screen = Screen::SignInForm;
    state_.Notice = err;
    state_.Email = std::move(email);
  }
  notify();
}

void Core::SignOut() {
  bool busy = false;
  std::string token;
  {
    std::lock_guard lock(mu_);
    busy = anyBusy();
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
