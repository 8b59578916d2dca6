#include "ui/view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "base/fs.h"
#include "msg/msg.h"

namespace velmorine::ui {

using core::Screen;

View::View(Theme theme, Logo logo, std::unique_ptr<core::Ops> core, std::function<void()> close)
    : th_(std::move(theme)), kit_(th_), logo_(logo), core_(std::move(core)), close_(std::move(close)) {
  password_.masked = true;
  confirm_.masked = true;
  core_->Start();
}

bool View::pending() const {
  if (email_.submitted || password_.submitted || confirm_.submitted) return true;
  if (folderPath_.submitted || limit_.submitted) return true;
  for (const Click* c :
       {&signIn_, &register_, &haveAccount_, &back_, &retry_, &quit_, &signOut_, &openSettings_, &closeSettings_, &addFolder_, &applyLimit_,
        &sortClick_, &filterClick_, &createFolder_, &browse_, &browseUp_,
        &browseChoose_, &browseClose_}) {
    if (c->clicked) return true;
  }
  for (const auto& [path, fc] : drawnFolders_) {
    if (fc->def.clicked || fc->remove.clicked || fc->keep.clicked) return true;
  }
  for (const auto& [name, c] : drawnBrowse_) {
    if (c->clicked) return true;
  }
  return std::any_of(drawn_.begin(), drawn_.end(), [](const auto& a) {
    return a.second->act.clicked || a.second->link.clicked || a.second->cancel.clicked || a.second->check.clicked;
  });
}

Click& View::clicks(const std::string& name) {
  if (name == "signIn") return signIn_;
  if (name == "register") return register_;
  if (name == "haveAccount") return haveAccount_;
  if (name == "back") return back_;
  if (name == "retry") return retry_;
  if (name == "quit") return quit_;
  if (name == "settings") return openSettings_;
  if (name == "library") return closeSettings_;
  if (name == "addFolder") return addFolder_;
  if (name == "applyLimit") return applyLimit_;
  if (name == "createFolder") return createFolder_;
  if (name == "browse") return browse_;
  if (name == "browseUp") return browseUp_;
  if (name == "browseChoose") return browseChoose_;
  if (name == "browseClose") return browseClose_;
  if (name == "sort") return sortClick_;
  if (name == "filter") return filterClick_;
  return signOut_;
}

View::FolderClicks& View::folderClicksOf(const std::string& path) {
  auto& slot = folderClicks_[path];
  if (!slot) slot = std::make_unique<FolderClicks>();
  return *slot;
}

Click& View::folderDefault(const std::string& path) { return folderClicksOf(path).def; }
Click& View::folderRemove(const std::string& path) { return folderClicksOf(path).remove; }
Click& View::folderKeep(const std::string& path) { return folderClicksOf(path).keep; }

Click& View::browseEntry(const std::string& name) {
  auto& slot = browseClicks_[name];
  if (!slot) slot = std::make_unique<Click>();
  return *slot;
}

View::CardClicks& View::clicksOf(const std::string& id) {
  auto& slot = actions_[id];
  if (!slot) slot = std::make_unique<CardClicks>();
  return *slot;
}

Click& View::action(const std::string& id) { return clicksOf(id).act; }
Click& View::cardLink(const std::string& id) { return clicksOf(id).link; }
Click& View::cancelLink(const std::string& id) { return clicksOf(id).cancel; }
Click& View::checkLink(const std::string& id) { return clicksOf(id).check; }

void View::enter(Screen s) {
  shown_ = static_cast<int>(s);
  settingsOpen_ = false;
  // The password never outlives a change of screen, also while its editor
  // holds the focus.
  password_.text.clear();
  confirm_.text.clear();
  registering_ = false;
  if (ImGui::GetCurrentContext() != nullptr) ImGui::ClearActiveID();
  // With the address kept (after signing out), the password is what the
  // next keys are for; selecting the address would let them overwrite it.
  focusEmail_ = s == Screen::SignInForm && email_.text.empty();
  focusPassword_ = s == Screen::SignInForm && !email_.text.empty();
  // The screen's primary button has the focus: Enter presses it.
  Focus& f = kit_.focus();
  f.current = s == Screen::Failed ? &retry_ : s == Screen::Registered ? &back_ : nullptr;
}

// Tab and Shift+Tab move the focus among the screen's buttons and links as
// last drawn, Enter and Space press the one that has it; a screen starts
// with its primary button focused. Escape presses the secondary or back
// button, or closes a card's question. The sign-in form leaves its keys to
// its fields, as it always has; outside them Enter signs in.
void View::keys(Screen screen) {
  Focus& f = kit_.focus();
  const std::vector<Click*> last = std::exchange(f.ring, {});
  const std::vector<Click*> drawn = std::exchange(f.drawn, {});
  // The focus leaves a widget no longer drawn; a disabled one keeps it, and
  // does nothing on Enter.
  if (f.current != nullptr && std::find(drawn.begin(), drawn.end(), f.current) == drawn.end()) f.current = nullptr;
  const bool live = f.current != nullptr && std::find(last.begin(), last.end(), f.current) != last.end();
  const ImGuiIO& io = ImGui::GetIO();
  if (io.WantTextInput) return;
  auto pressed = [](ImGuiKey k) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(k), false); };
  const bool enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
  if (screen == Screen::SignInForm) {
    if (enter) (registering_ ? register_ : signIn_).clicked = true;
    return;
  }
  if (pressed(ImGuiKey_Escape)) {
    if (screen == Screen::Failed) quit_.clicked = true;
    if (screen == Screen::Registered) back_.clicked = true;
    if (screen == Screen::Library && settingsOpen_) {
      closeSettings_.clicked = true;
    } else if (screen == Screen::Library && !confirming_.empty()) {
      confirming_.clear();
      list_.from = nullptr;  // the cards change their shape
    }
  } else if (pressed(ImGuiKey_Tab)) {
    f.Move(last, drawn, io.KeyShift);
    focusMoved_ = true;
  } else if (live && (enter || pressed(ImGuiKey_Space))) {
    f.current->clicked = true;
  }
}

void View::handle(const core::State& s) {
  const bool submit = std::exchange(email_.submitted, false) | std::exchange(password_.submitted, false) |
                      std::exchange(confirm_.submitted, false);
  // Registering, Enter creates the account; the first "Créer un compte"
  // asks for the password again.
  const bool registerAsked = register_.Take() || (submit && registering_ && s.Screen == Screen::SignInForm);
  if (registerAsked && !registering_) {
    registering_ = true;
    focusConfirm_ = true;
  } else if (registerAsked) {
    core_->Register(email_.text, password_.text, confirm_.text);
  }
  if (haveAccount_.Take()) {
    registering_ = false;
    confirm_.text.clear();
  }
  // The password takes the keys again, its text selected (Enter took them
  // from its field): the core sends nothing it already refused, and while it
  // sends, the form is disabled and the request waits for its answer.
  if (!registering_ && (signIn_.Take() || (submit && s.Screen == Screen::SignInForm))) {
    core_->SignIn(email_.text, password_.text);
    focusPassword_ = true;
    password_.selectAll = true;
  }
  signIn_.Take();  // not offered while registering
  if (back_.Take()) core_->BackToSignIn();
  if (retry_.Take()) core_->Retry();
  if (quit_.Take() && close_) close_();
  if (signOut_.Take()) core_->SignOut();
  if (openSettings_.Take() && s.Screen == Screen::Library) {
    settingsOpen_ = true;
    asked_ = Asked::None;
    limit_.text = msg::LimitInput(s.Settings.DownloadLimit);
    // A disk may have come or gone since the last look.
    core_->RefreshFolders();
  }
  if (closeSettings_.Take()) {
    settingsOpen_ = false;
    closePicker(s.Pick);
    browsing_ = false;
    list_.from = nullptr;
    ImGui::ClearActiveID();
  }
  const bool addFolder = std::exchange(folderPath_.submitted, false) | addFolder_.Take();
  if (addFolder && settingsOpen_ && !s.Settings.Busy) {
    core_->AddFolder(folderPath_.text);
    asked_ = Asked::Folder;
    folderAsked_ = true;
  }
  const bool applyLimit = std::exchange(limit_.submitted, false) | applyLimit_.Take();
  if (applyLimit && settingsOpen_ && !s.Settings.Busy) {
    core_->SetDownloadLimit(limit_.text);
    asked_ = Asked::Limit;
  }
  // "Parcourir…" opens the desktop's chooser at the field's path, and
  // closes it when pressed again. Without one, the folder browser stands in
  // (opened at the field's path, or the home folder): each folder listed
  // goes into it, the chosen one goes into the field.
  if (browse_.Take() && settingsOpen_) {
    if (s.Pick.Phase == core::PickPhase::Asking) {
      closePicker(s.Pick);
    } else {
      browsing_ = false;
      core_->PickFolder(folderPath_.text, "Choisir un dossier de jeux");
    }
  }
  if (browseUp_.Take() && browsing_ && !s.Browse.Busy) core_->Browse(DirName(s.Browse.Path));
  for (auto& [name, c] : drawnBrowse_) {
    if (c->Take() && browsing_ && !s.Browse.Busy) core_->Browse(JoinPath(s.Browse.Path, name));
  }
  if (browseChoose_.Take() && browsing_ && !s.Browse.Path.empty()) {
    folderPath_.text = s.Browse.Path;
    browsing_ = false;
  }
  if (browseClose_.Take()) browsing_ = false;
  if (createFolder_.Take() && settingsOpen_ && !s.Settings.Busy) {
    core_->CreateFolder(folderPath_.text);
    asked_ = Asked::Folder;
    folderAsked_ = true;
  }
  for (auto& [path, fc] : drawnFolders_) {
    const bool def = fc->def.Take(), remove = fc->remove.Take(), keep = fc->keep.Take();
    if (keep) removing_.clear();
    if (s.Settings.Busy) continue;
    const auto& fs = s.Settings.Folders;
    const auto f = std::find_if(fs.begin(), fs.end(), [&p = path](const core::Folder& x) { return x.Path == p; });
    // A folder games lie in asks first, in its row.
    if (remove && f != fs.end() && f->HasGames && removing_ != path) {
      removing_ = path;
      continue;
    }
    if (def) core_->SetDefaultFolder(path);
    if (remove) {
      core_->RemoveFolder(path);
      removing_.clear();
    }
    if (def || remove) asked_ = Asked::Folder;
  }
  for (auto& [id, cc] : drawn_) {
    const bool act = cc->act.Take(), link = cc->link.Take(), cancel = cc->cancel.Take(), check = cc->check.Take();
    const auto& g = s.Games;
    if (std::none_of(g.begin(), g.end(), [&id](const core::Card& c) { return c.ID == id; })) continue;
    const bool asking = confirming_.contains(id);
    if (act || link) list_.from = nullptr;  // the card changes its shape
    const bool elsewhere = std::any_of(g.begin(), g.end(), [&id](const core::Card& c) {
      return c.ID == id && c.CanInstallElsewhere;
    });
    const bool playing = std::any_of(g.begin(), g.end(), [&id](const core::Card& c) { return c.ID == id && c.CanStop; });
    if (act && asking && elsewhere) {
      confirming_.erase(id);
      core_->InstallElsewhere(id);
      reveal_ = Reveal{id, false};
    } else if (act && asking) {
      confirming_.erase(id);
      core_->Uninstall(id);
    } else if (act) {
      core_->Act(id);
      reveal_ = Reveal{id, false};
    } else if (link && asking) {
      confirming_.erase(id);
    } else if (link && playing) {
      core_->StopGame(id);
    } else if (link) {
      confirming_.insert(id);
    }
    if (cancel) core_->Cancel(id);
    if (check && !asking) {
      list_.from = nullptr;
      core_->CheckFiles(id);
    }
  }
}

void View::closePicker(const core::Pick& p) {
  if (p.Phase != core::PickPhase::Asking || pickClosed_ == p.Round) return;
  pickClosed_ = p.Round;
  core_->ClosePicker();
}

void View::takePick(const core::Pick& p) {
  // The chooser belongs to the settings: it closes with them.
  if (!settingsOpen_) closePicker(p);
  if (p.Phase == core::PickPhase::Asking || p.Round == pickTaken_) return;
  pickTaken_ = p.Round;
  if (!settingsOpen_) return;
  if (p.Phase == core::PickPhase::FellBack) {
    browsing_ = true;
    core_->Browse(folderPath_.text);
  } else if (p.Phase == core::PickPhase::Answered && p.Err) {
    asked_ = Asked::Pick;
  } else if (p.Phase == core::PickPhase::Answered && !p.Path.empty()) {
    folderPath_.text = p.Path;
    if (asked_ == Asked::Pick) asked_ = Asked::None;
  }
}

void View::refresh() {
  const uint64_t n = core_->Changes();
  if (snap_ && n == snapAt_) return;
  snap_ = core_->Snapshot();
  snapAt_ = n;
}

void View::frame() {
  if (pictures_) {
    pictures_->BeginFrame();
    // Pictures changed on disk since their check go back to the core, as a
    // click would, to be fetched again.
    for (const Pictures::Refusal& r : pictures_->TakeRefused()) core_->CoverRefused(r.path, r.copy);
  }
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(display);
  ImGui::Begin("velmorine", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoMove);
  // A click acts on what was drawn; what it changes shows in this frame.
  refresh();
  keys(snap_->Screen);
  if (pending()) {
    handle(*snap_);
    refresh();
  }
  drawn_.clear();
  drawnFolders_.clear();
  drawnBrowse_.clear();
  const core::State& s = *snap_;
  takePick(s.Pick);
  // A folder the core listed leaves the field; a refused one stays to be
  // corrected.
  if (folderAsked_ && !s.Settings.Busy) {
    if (!s.Settings.Err) folderPath_.text.clear();
    folderAsked_ = false;
  }
  // A card asks about uninstalling only while uninstalling is possible.
  for (auto it = confirming_.begin(); it != confirming_.end();) {
    const auto c = std::find_if(s.Games.begin(), s.Games.end(), [&](const core::Card& g) { return g.ID == *it; });
    if (c == s.Games.end() || !(c->CanUninstall || c->CanInstallElsewhere)) {
      it = confirming_.erase(it);
      list_.from = nullptr;
    } else {
      ++it;
    }
  }
  if (scanned_ != snap_.get()) {
    needGlyphs(s);
    scanned_ = snap_.get();
  }
  needGlyphs(email_.text);
  needGlyphs(folderPath_.text);
  if (static_cast<int>(s.Screen) != shown_) {
    // Back on the form after signing out: the address the player used.
    if (s.Screen == Screen::SignInForm && email_.text.empty()) email_.text = s.Email;
    enter(s.Screen);
  }
  // A sign-in answered on the form: the password takes the keys again, its
  // text selected, so that typing replaces it and Enter sends the new one
  // (Enter took the field's focus when it sent the old one).
  const bool submitting = s.Screen == Screen::SignInForm && s.Submitting;
  if (submitting_ && !submitting && s.Screen == Screen::SignInForm) {
    focusPassword_ = true;
    password_.selectAll = true;
  }
  submitting_ = submitting;
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(0, 0), display, palette::background);

  Widget screen;
  switch (s.Screen) {
    case Screen::Checking: screen = checking(); break;
    case Screen::Updating: screen = updating(s); break;
    case Screen::SignInForm: screen = signInForm(s); break;
    case Screen::Registered: screen = registered(); break;
    case Screen::Failed: screen = failed(s); break;
    case Screen::Library:
      if (settingsOpen_) {
        settings(s, ImVec2(0, 0), display);
      } else {
        library(s, ImVec2(0, 0), display);
      }
      break;
  }
  if (screen.measure) {
    // Status screens and the form: one column centred on both axes; in a
    // window too short for it, a column that scrolls.
    const ImVec2 size = screen.measure(display.x);
    if (size.y <= display.y) {
      screen.draw(ImVec2(std::floor((display.x - size.x) / 2), std::floor((display.y - size.y) / 2)), size);
    } else {
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      ImGui::BeginChild("screen", display, false, ImGuiWindowFlags_NoBackground);
      ImGuiWindow* window = ImGui::GetCurrentWindow();
      const float pad = kit_.m().dp(16);
      screen.draw(ImVec2(std::floor((display.x - size.x) / 2), pad - window->Scroll.y), size);
      window->DC.CursorMaxPos = ImVec2(window->DC.CursorStartPos.x + 1, window->DC.CursorStartPos.y + size.y + 2 * pad);
      ImGui::EndChild();
    }
  }
  focusEmail_ = focusPassword_ = focusConfirm_ = focusMoved_ = false;
  ImGui::End();
}

}  // namespace velmorine::ui
