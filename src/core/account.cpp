// Start-up (the launcher's own update, the saved session) and the account
// flow: signing in, registering, signing out.
#include <algorithm>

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
      if (!err && deps_.Restart) {
        // The new launcher follows the games being played from their
        // records: their time so far is in them.
        countRunning();
        err = deps_.Restart(deps_.Updater->Exe);
      }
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
  bool again = false;
  {
    // What the service refused is not sent again unchanged: it would be
    // refused again, and counted towards the address's limit. The refusal
    // is said again, as a new answer would.
    std::lock_guard lock(mu_);
    again = pair == refused_ && !state_.Submitting;
    if (again) state_.Notice = refusedErr_;
  }
  if (again) {
    notify();
    return;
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
        refusedErr_ = err;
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

namespace {

// Something before and after one "@", no space: what the service could
// take for an address. The service has the last word.
bool plausibleEmail(std::string_view e) {
  const size_t at = e.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < e.size() && e.find('@', at + 1) == std::string_view::npos &&
         e.find_first_of(" \t") == std::string_view::npos;
}

// Characters, not bytes: "éééé" is four.
size_t characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

void Core::Register(const std::string& email, const std::string& password, const std::string& confirm) {
  const std::string trimmed(TrimSpace(email));
  // Each fault its own sentence, before the service is asked (it answers
  // one for both).
  Err refused = trimmed.empty() || password.empty() ? nullptr
                : !plausibleEmail(trimmed)          ? ErrBadEmail
                : characters(password) < 4          ? ErrShortPassword
                : confirm != password               ? ErrPasswordsDiffer
                                                    : nullptr;
  if (refused) {
    update([&refused](core::State& s) {
      if (s.Submitting) return;
      s.Notice = refused;
    });
    return;
  }
  if (!beginSubmit(trimmed, password)) return;
  spawn([this, trimmed, password] {
    if (Err err = deps_.API->Register(ctx_, trimmed, password)) {
      endSubmit(err);
      return;
    }
    {
      // The account now made may take what was refused before it.
      std::lock_guard lock(mu_);
      refused_.clear();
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
