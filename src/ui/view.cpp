#include "ui/view.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "msg/msg.h"

namespace velmorine::ui {

using core::Action;
using core::Phase;
using core::Screen;

namespace {

// An installed game at rest, which the player may uninstall.
bool uninstallable(const core::Card& c) {
  return c.Action == Action::Play || c.Action == Action::Update || c.Action == Action::Repair;
}

// A game not installed whose interrupted download left data to resume from.
bool resumable(const core::Card& c) { return c.Action == Action::Install && c.Kept > 0; }

// A card that may ask whether to remove the game's files.
bool confirmable(const core::Card& c) { return uninstallable(c) || resumable(c); }

}  // namespace

View::View(Theme theme, Logo logo, std::unique_ptr<CoreOps> core, std::function<void()> close)
    : th_(std::move(theme)), kit_(th_), logo_(logo), core_(std::move(core)), close_(std::move(close)) {
  password_.masked = true;
  core_->Start();
}

bool View::pending() const {
  if (email_.submitted || password_.submitted) return true;
  if (folderPath_.submitted || limit_.submitted) return true;
  for (const Click* c :
       {&signIn_, &register_, &back_, &retry_, &quit_, &signOut_, &openSettings_, &closeSettings_, &addFolder_, &applyLimit_}) {
    if (c->clicked) return true;
  }
  for (const auto& [path, fc] : drawnFolders_) {
    if (fc->def.clicked || fc->remove.clicked) return true;
  }
  return std::any_of(drawn_.begin(), drawn_.end(), [](const auto& a) {
    return a.second->act.clicked || a.second->link.clicked || a.second->cancel.clicked;
  });
}

Click& View::clicks(const std::string& name) {
  if (name == "signIn") return signIn_;
  if (name == "register") return register_;
  if (name == "back") return back_;
  if (name == "retry") return retry_;
  if (name == "quit") return quit_;
  if (name == "settings") return openSettings_;
  if (name == "library") return closeSettings_;
  if (name == "addFolder") return addFolder_;
  if (name == "applyLimit") return applyLimit_;
  return signOut_;
}

View::FolderClicks& View::folderClicksOf(const std::string& path) {
  auto& slot = folderClicks_[path];
  if (!slot) slot = std::make_unique<FolderClicks>();
  return *slot;
}

Click& View::folderDefault(const std::string& path) { return folderClicksOf(path).def; }
Click& View::folderRemove(const std::string& path) { return folderClicksOf(path).remove; }

View::CardClicks& View::clicksOf(const std::string& id) {
  auto& slot = actions_[id];
  if (!slot) slot = std::make_unique<CardClicks>();
  return *slot;
}

Click& View::action(const std::string& id) { return clicksOf(id).act; }
Click& View::cardLink(const std::string& id) { return clicksOf(id).link; }
Click& View::cancelLink(const std::string& id) { return clicksOf(id).cancel; }

void View::enter(Screen s) {
  shown_ = static_cast<int>(s);
  settingsOpen_ = false;
  // The password never outlives a change of screen, also while its editor
  // holds the focus.
  password_.text.clear();
  refused_ = false;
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
    if (enter) signIn_.clicked = true;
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
  const bool submit = std::exchange(email_.submitted, false) | std::exchange(password_.submitted, false);
  if (std::exchange(email_.edited, false) | std::exchange(password_.edited, false)) refused_ = false;
  // What the service refused is not sent again until the player changes it;
  // the password takes the keys again (Enter took them from its field).
  if (signIn_.Take() || (submit && s.Screen == Screen::SignInForm)) {
    if (!refused_) {
      core_->SignIn(email_.text, password_.text);
    } else {
      focusPassword_ = true;
      password_.selectAll = true;
    }
  }
  if (register_.Take()) core_->Register(email_.text, password_.text);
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
  for (auto& [path, fc] : drawnFolders_) {
    const bool def = fc->def.Take(), remove = fc->remove.Take();
    if (s.Settings.Busy) continue;
    if (def) core_->SetDefaultFolder(path);
    if (remove) core_->RemoveFolder(path);
    if (def || remove) asked_ = Asked::Folder;
  }
  for (auto& [id, cc] : drawn_) {
    const bool act = cc->act.Take(), link = cc->link.Take(), cancel = cc->cancel.Take();
    const auto& g = s.Games;
    if (std::none_of(g.begin(), g.end(), [&id](const core::Card& c) { return c.ID == id; })) continue;
    const bool asking = confirming_.contains(id);
    if (act || link) list_.from = nullptr;  // the card changes its shape
    if (act && asking) {
      confirming_.erase(id);
      core_->Uninstall(id);
    } else if (act) {
      core_->Act(id);
      reveal_ = Reveal{id, false};
    } else if (link && asking) {
      confirming_.erase(id);
    } else if (link) {
      confirming_.insert(id);
    }
    if (cancel) core_->Cancel(id);
  }
}

void View::needGlyphs(std::string_view text) {
  ImFont* f = th_.fonts.regular16;
  if (f == nullptr) return;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    p += n > 0 ? n : 1;
    if (c < 0x20 || c > 0xFFFF || c == IM_UNICODE_CODEPOINT_INVALID) continue;
    const auto w = static_cast<ImWchar>(c);
    if (f->FindGlyphNoFallback(w) != nullptr || glyphs_.contains(w)) continue;
    glyphs_.insert(w);
    newGlyphs_ = true;
  }
}

// The texts of the state that are not the cards'; a card's own texts are
// looked at when it is drawn, so that a long library costs only what shows.
void View::needGlyphs(const core::State& s) {
  needGlyphs(s.Email);
  needGlyphs(s.UpdateVersion);
  if (s.Err) needGlyphs(msg::Error(s.Err));
  if (s.Notice) needGlyphs(msg::Error(s.Notice));
}

std::optional<std::vector<ImWchar>> View::TakeGlyphs() {
  if (!std::exchange(newGlyphs_, false)) return std::nullopt;
  return std::vector<ImWchar>(glyphs_.begin(), glyphs_.end());
}

void View::SetFonts(const Fonts& fonts) {
  th_.fonts = fonts;
  list_.from = nullptr;  // every card is measured again with the new faces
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
  const core::State& s = *snap_;
  // A folder the core listed leaves the field; a refused one stays to be
  // corrected.
  if (folderAsked_ && !s.Settings.Busy) {
    if (!s.Settings.Err) folderPath_.text.clear();
    folderAsked_ = false;
  }
  // A card asks about uninstalling only while uninstalling is possible.
  for (auto it = confirming_.begin(); it != confirming_.end();) {
    const auto c = std::find_if(s.Games.begin(), s.Games.end(), [&](const core::Card& g) { return g.ID == *it; });
    if (c == s.Games.end() || !confirmable(*c)) {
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
  if (static_cast<int>(s.Screen) != shown_) enter(s.Screen);
  // A sign-in answered on the form: the password takes the keys again, its
  // text selected, so that typing replaces it and Enter sends the new one
  // (Enter took the field's focus when it sent the old one).
  const bool submitting = s.Screen == Screen::SignInForm && s.Submitting;
  if (submitting_ && !submitting && s.Screen == Screen::SignInForm) {
    focusPassword_ = true;
    password_.selectAll = true;
    refused_ = s.Refused;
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
  focusEmail_ = focusPassword_ = focusMoved_ = false;
  ImGui::End();
}

Widget View::checking() {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(420), {kit_.logo(logo_.texture, logo_.size, 72), kit_.space(20), kit_.title("Velmorine", 28),
                                 kit_.space(10), kit_.centered("Recherche de mises \u00e0 jour\u2026", 16, palette::muted)});
}

Widget View::updating(const core::State& s) {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(420), {kit_.logo(logo_.texture, logo_.size, 72), kit_.space(20),
                                 kit_.title("Mise \u00e0 jour du launcher", 28), kit_.space(10),
                                 kit_.centered("Installation de la version " + s.UpdateVersion, 16, palette::muted),
                                 kit_.space(28), kit_.progress(s.Update.Fraction()), kit_.space(12),
                                 kit_.centered(msg::Progress(s.Update), 14, palette::muted)});
}

Widget View::registered() {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(440), {kit_.logo(logo_.texture, logo_.size, 64), kit_.space(20), kit_.title("Bienvenue", 28),
                                 kit_.space(12),
                                 kit_.centered("Compte cr\u00e9\u00e9. Il sera activ\u00e9 par l'administrateur.", 16, palette::muted),
                                 kit_.space(32), kit_.button(back_, Kind::Primary, "Retour", true, 200)});
}

Widget View::failed(const core::State& s) {
  const Metric& m = kit_.m();
  return Kit::column(m.dp(520), {kit_.title("Impossible de continuer", 28), kit_.space(16),
                                 kit_.centered(msg::Error(s.Err), 16, palette::muted), kit_.space(32),
                                 Kit::row({kit_.button(retry_, Kind::Primary, "R\u00e9essayer", true, 160), kit_.space(12),
                                           kit_.button(quit_, Kind::Secondary, "Quitter", true, 160)})});
}

Widget View::signInForm(const core::State& s) {
  const Metric& m = kit_.m();
  const bool enabled = !s.Submitting;
  std::vector<Widget> rows = {
      kit_.logo(logo_.texture, logo_.size, 64),
      kit_.space(16),
      kit_.title("Velmorine", 28),
      kit_.space(8),
      kit_.centered("Connectez-vous pour acc\u00e9der \u00e0 vos jeux.", 16, palette::muted),
      kit_.space(32),
      kit_.field("Adresse e-mail", email_, enabled, focusEmail_),
      kit_.space(16),
      kit_.field("Mot de passe", password_, enabled, focusPassword_),
      // The notice's line keeps its place when there is none, so that the
      // form does not jump when one comes or goes.
      kit_.space(16),
      kit_.centered(msg::Error(s.Notice), 14, palette::errorText),
  };
  rows.push_back(kit_.space(28));
  rows.push_back(Kit::wide(kit_.button(signIn_, Kind::Primary, s.Submitting ? "Connexion\u2026" : "Se connecter", enabled, 0)));
  rows.push_back(kit_.space(12));
  rows.push_back(Kit::wide(kit_.button(register_, Kind::Secondary, "Cr\u00e9er un compte", enabled, 0)));
  return Kit::column(m.dp(380), std::move(rows));
}

Widget View::header(const std::string& email, bool signOutEnabled, Click& nav, const std::string& navText) {
  Widget left = Kit::row({kit_.logo(logo_.texture, logo_.size, 32), kit_.space(12), kit_.title("Velmorine", 22)});
  Widget address = kit_.line(email, 14, palette::muted);
  Widget toNav = kit_.link(nav, navText, true);
  Widget link = kit_.link(signOut_, "Se d\u00e9connecter", signOutEnabled);
  const Widget spacer = kit_.space(16);
  const float space = kit_.m().dp(16), gap = kit_.m().dp(24);
  // A long address gives way: it is cut with "…" before it reaches the title.
  auto right = [=](float maxW, float leftW) {
    const float linkW = link.measure(maxW).x + toNav.measure(maxW).x;
    const float room = std::max(0.0f, maxW - leftW - gap - 2 * space - linkW);
    return Kit::row({Widget{[=](float) { return address.measure(room); }, address.draw}, spacer, toNav, spacer, link});
  };
  return {[=](float maxW) {
            const float lh = left.measure(maxW).y;
            return ImVec2(maxW, std::max(lh, right(maxW, left.measure(maxW).x).measure(maxW).y));
          },
          [=](ImVec2 at, ImVec2 size) {
            const ImVec2 l = left.measure(size.x);
            const Widget rw = right(size.x, l.x);
            const ImVec2 r = rw.measure(size.x);
            left.draw(ImVec2(at.x, at.y + std::floor((size.y - l.y) / 2)), l);
            rw.draw(ImVec2(at.x + size.x - r.x, at.y + std::floor((size.y - r.y) / 2)), r);
          }};
}

Widget View::cardText(const core::Card& c) {
  std::vector<Widget> rows = {kit_.title(c.Name, 24)};
  if (!c.Tagline.empty()) {
    rows.push_back(kit_.space(6));
    rows.push_back(kit_.label(c.Tagline, 16, palette::muted));
  }
  rows.push_back(kit_.space(12));
  if (confirming_.contains(c.ID) && uninstallable(c)) {
    rows.push_back(kit_.label("D\u00e9sinstaller ce jeu ? Ses fichiers seront supprim\u00e9s de cet ordinateur.", 14,
                              palette::errorText));
  } else if (confirming_.contains(c.ID)) {
    rows.push_back(kit_.label("Supprimer les fichiers d\u00e9j\u00e0 t\u00e9l\u00e9charg\u00e9s ? Le t\u00e9l\u00e9chargement "
                              "reprendra depuis le d\u00e9but.",
                              14, palette::errorText));
  } else {
    rows.push_back(kit_.label(msg::Versions(c), 14, palette::muted));
  }
  // Before installing, what it will take on disk, or how much of it is
  // already there.
  if (c.Action == Action::Install) {
    rows.push_back(kit_.space(4));
    rows.push_back(kit_.label(resumable(c) ? msg::Kept(c.Kept, c.Size)
                                           : "Taille : " + msg::Size(c.Size),
                              14, palette::muted));
  }
  // Why the last action failed, until the game acts again.
  if (c.Err && c.Action != Action::Busy) {
    rows.push_back(kit_.space(8));
    rows.push_back(kit_.label(msg::Error(c.Err), 14, palette::errorText));
  }
  return Kit::stack(std::move(rows));
}

Widget View::card(const core::Card& c) {
  const bool enabled = c.Action == Action::Install || c.Action == Action::Update || c.Action == Action::Play ||
                       c.Action == Action::Repair;
  const bool block = c.Action == Action::Busy && (c.Phase == Phase::Installing || c.Phase == Phase::Verifying);
  Widget text = cardText(c);
  const bool asking = confirming_.contains(c.ID);
  // The button confirms the card's question in the error colour; after a
  // failure it tries again; with a download kept, it resumes.
  std::string label = msg::Button(c.Action, c.Phase);
  if (asking) {
    label = uninstallable(c) ? "D\u00e9sinstaller" : "Supprimer";
  } else if (c.Err && enabled) {
    label = "R\u00e9essayer";
  } else if (resumable(c)) {
    label = "Reprendre";
  }
  Widget button = kit_.button(action(c.ID), asking ? Kind::Danger : Kind::Primary, label, enabled, 220);
  // An installed game at rest offers "Désinstaller" under its button,
  // right-aligned with it, a download kept "Supprimer"; a card without
  // either looks as it always did.
  if (confirmable(c)) {
    Widget link = kit_.link(cardLink(c.ID), asking ? "Annuler" : uninstallable(c) ? "D\u00e9sinstaller" : "Supprimer", true);
    Widget space = kit_.space(8);
    Widget b = button;
    button = {[=](float maxW) {
                const ImVec2 bs = b.measure(maxW), ls = link.measure(maxW), sp = space.measure(maxW);
                return ImVec2(std::max(bs.x, ls.x), bs.y + sp.y + ls.y);
              },
              [=](ImVec2 at, ImVec2 size) {
                const ImVec2 bs = b.measure(size.x), ls = link.measure(size.x), sp = space.measure(size.x);
                b.draw(ImVec2(at.x + size.x - bs.x, at.y), bs);
                link.draw(ImVec2(at.x + size.x - ls.x, at.y + bs.y + sp.y), ls);
              }};
  }
  const float gap = kit_.m().dp(24);
  const float inset = kit_.m().dp(24);  // the surface's margin around the row
  // With a picture, the text wraps before it would take the picture's band
  // (a long error or question line would otherwise leave no room for it).
  const float minText = kit_.m().dp(280);
  const auto textWidth = [=, covered = !c.Cover.empty()](float w) {
    return covered ? std::min(w, std::max(minText, w * 0.45f)) : w;
  };
  Widget rowW{[=](float maxW) {
                const ImVec2 b = button.measure(maxW);
                const ImVec2 t = text.measure(textWidth(std::max(0.0f, maxW - gap - b.x)));
                return ImVec2(maxW, std::max(t.y, b.y));
              },
              [=, this, cover = c.Cover, copy = c.CoverCopy](ImVec2 at, ImVec2 size) {
                const ImVec2 b = button.measure(size.x);
                const float tw = textWidth(std::max(0.0f, size.x - gap - b.x));
                const ImVec2 t = text.measure(tw);
                // From the card's top edge to its bottom edge (or to the
                // progress block), between the text and the button.
                if (!cover.empty()) {
                  drawCover(cover, copy, ImVec2(at.x + t.x + gap, at.y - inset),
                            ImVec2(at.x + size.x - b.x - gap, at.y + size.y + (block ? 0 : inset)));
                }
                text.draw(ImVec2(at.x, at.y + std::floor((size.y - t.y) / 2)), ImVec2(tw, t.y));
                button.draw(ImVec2(at.x + size.x - b.x, at.y + std::floor((size.y - b.y) / 2)), b);
              }};
  std::vector<Widget> rows = {rowW};
  if (block) {
    rows.push_back(kit_.space(24));
    rows.push_back(kit_.progress(c.Progress.Fraction()));
    rows.push_back(kit_.space(10));
    // The progress line, with "Annuler" at its right end.
    Widget line = kit_.label(msg::CardProgress(c), 14, palette::muted);
    Widget stop = kit_.link(cancelLink(c.ID), "Annuler", true);
    const float gapX = kit_.m().dp(16);
    rows.push_back({[=](float maxW) {
                      const ImVec2 ss = stop.measure(maxW);
                      const ImVec2 ls = line.measure(std::max(0.0f, maxW - ss.x - gapX));
                      return ImVec2(maxW, std::max(ls.y, ss.y));
                    },
                    [=](ImVec2 at, ImVec2 size) {
                      const ImVec2 ss = stop.measure(size.x);
                      const ImVec2 ls = line.measure(std::max(0.0f, size.x - ss.x - gapX));
                      line.draw(at, ls);
                      stop.draw(ImVec2(at.x + size.x - ss.x, at.y), ss);
                    }});
  }
  Widget content = Kit::stack(std::move(rows), true);
  return kit_.surface(content);
}

void View::drawCover(const std::string& path, uint64_t copy, ImVec2 min, ImVec2 max) const {
  const Metric& m = kit_.m();
  const float w = max.x - min.x, h = max.y - min.y;
  // A band narrower than this shows too little of a picture to tell it:
  // the card stays as it is, and no texture is made for it.
  if (pictures_ == nullptr || w < m.dp(120) || h < m.dp(24)) return;
  const auto tex = pictures_->Get(path, copy);
  if (!tex || tex->size.x <= 0 || tex->size.y <= 0) return;
  // Fills the band, cut to its proportions around the picture's centre.
  const float band = w / h, pic = tex->size.x / tex->size.y;
  ImVec2 uv0(0, 0), uv1(1, 1);
  if (pic > band) {
    const float k = band / pic;
    uv0.x = (1 - k) / 2;
    uv1.x = 1 - uv0.x;
  } else {
    const float k = pic / band;
    uv0.y = (1 - k) / 2;
    uv1.y = 1 - uv0.y;
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddImage(tex->id, min, max, uv0, uv1);
  // Its ends melt into the panel, so that the text and the button stand
  // beside it rather than against an edge.
  const float fade = std::min(m.dp(48), w / 4);
  const ImU32 solid = palette::panel, clear = palette::panel & ~IM_COL32_A_MASK;
  dl->AddRectFilledMultiColor(min, ImVec2(min.x + fade, max.y), solid, clear, clear, solid);
  dl->AddRectFilledMultiColor(ImVec2(max.x - fade, min.y), max, clear, solid, solid, clear);
}

namespace {

// Whether two cards have the same height at the same width.
bool sameShape(const core::Card& a, const core::Card& b) {
  return a.Action == b.Action && a.Phase == b.Phase && a.Name == b.Name && a.Tagline == b.Tagline &&
         a.Installed == b.Installed && a.Available == b.Available && a.Size == b.Size && a.Err == b.Err &&
         (a.Kept > 0) == (b.Kept > 0) && a.Cover.empty() == b.Cover.empty();  // text wraps narrower beside a picture
}

}  // namespace

void View::layoutList(float width, float gap) {
  if (list_.from == snap_ && list_.width == width && list_.gap == gap) return;
  const std::vector<core::Card>& games = snap_->Games;
  const std::vector<core::Card>* before = list_.from && list_.width == width ? &list_.from->Games : nullptr;
  list_.heights.resize(games.size());
  list_.tops.resize(games.size());
  float y = 0;
  for (size_t i = 0; i < games.size(); ++i) {
    if (before == nullptr || i >= before->size() || !sameShape((*before)[i], games[i])) {
      list_.heights[i] = card(games[i]).measure(width).y;
    }
    list_.tops[i] = y;
    y += list_.heights[i] + gap;
  }
  list_.height = y;
  list_.busy = std::any_of(games.begin(), games.end(), [](const core::Card& c) { return c.Action == Action::Busy; });
  list_.from = snap_;
  list_.width = width;
  list_.gap = gap;
}

void View::library(const core::State& s, ImVec2 at, ImVec2 size) {
  const Metric& m = kit_.m();
  const ImVec2 inner(at.x + m.dp(40), at.y + m.dp(28));
  const float w = std::max(0.0f, size.x - 2 * m.dp(40));
  const float bottom = at.y + size.y - m.dp(28);
  const float gap = m.dp(16);
  layoutList(w, gap);
  Widget head = header(s.Email, !list_.busy, openSettings_, "R\u00e9glages");
  const ImVec2 hs = head.measure(w);
  head.draw(inner, hs);
  const float top = inner.y + hs.y + m.dp(32);
  const float listH = std::max(0.0f, bottom - top);
  if (s.Games.empty()) {
    Widget text = kit_.centered("Aucun jeu n'est disponible pour le moment.", 16, palette::muted);
    const ImVec2 ts = text.measure(w);
    text.draw(ImVec2(inner.x, top + std::floor((listH - ts.y) / 2)), ts);
    return;
  }
  ImGui::SetCursorScreenPos(ImVec2(inner.x, top));
  // The scroll bar floats over the cards: they keep the list's full width.
  // ImGui's own bar would take its width out of the list's clip rectangle
  // and cut the cards' right edge, so the list draws its bar itself, last,
  // with ImGui's look and behaviour.
  ImGui::BeginChild("games", ImVec2(w, listH), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollbar);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The keyboard focus moved into a card: that card comes into view, once.
  if (focusMoved_ && kit_.focus().current != nullptr) {
    for (const core::Card& c : s.Games) {
      const auto it = actions_.find(c.ID);
      if (it == actions_.end()) continue;
      const CardClicks& cc = *it->second;
      const Click* f = kit_.focus().current;
      if (f == &cc.act || f == &cc.link || f == &cc.cancel) reveal_ = Reveal{c.ID, true};
    }
  }
  // A card whose action the player started stays in view as it grows, until
  // the player scrolls the list: with the wheel over it, or with its bar.
  // ImGui's own moves of the scroll (kept within a list that shrank) are not
  // the player's.
  const int frameNo = ImGui::GetFrameCount();
  const bool wheeled = ImGui::GetIO().MouseWheel != 0 && GImGui->WheelingWindow == window;
  const bool byPlayer = (wheeled || barMoved_) && listFrame_ == frameNo - 1;
  barMoved_ = false;
  if (reveal_ && !reveal_->once && byPlayer) reveal_.reset();
  const float given = window->Scroll.y;
  if (reveal_) {
    const auto it = std::find_if(s.Games.begin(), s.Games.end(), [&](const core::Card& c) { return c.ID == reveal_->id; });
    if (it == s.Games.end()) {
      reveal_.reset();
    } else {
      const size_t i = static_cast<size_t>(it - s.Games.begin());
      const float cardTop = list_.tops[i], cardBottom = cardTop + list_.heights[i];
      float y = window->Scroll.y;
      if (cardBottom > y + listH) y = std::ceil(cardBottom - listH);
      if (cardTop < y) y = std::floor(cardTop);
      window->Scroll.y = std::max(0.0f, y);
      if (reveal_->once) reveal_.reset();
    }
  }
  const float scroll = window->Scroll.y;
  // The cards moved by the player's scrolling alone are no change under the
  // pointer.
  kit_.scrolled(byPlayer && scroll == given ? drawnScroll_ - scroll : 0);
  const ImVec2 origin = ImGui::GetWindowPos();
  // Only the cards in view are laid out and drawn, and one more on either
  // side, out of sight, so that Tab and Shift+Tab reach past the edge.
  const auto& tops = list_.tops;
  size_t i = std::upper_bound(tops.begin(), tops.end(), scroll) - tops.begin();
  i = i == 0 ? 0 : i - 1;
  if (i > 0 && tops[i] + list_.heights[i] >= scroll) --i;
  bool past = false;
  for (; i < s.Games.size() && !past; ++i) {
    past = tops[i] > scroll + listH;
    const float h = list_.heights[i];
    const core::Card& c = s.Games[i];
    needGlyphs(c.Name);
    needGlyphs(c.Tagline);
    if (c.Err) needGlyphs(msg::Error(c.Err));
    card(c).draw(ImVec2(origin.x, origin.y + tops[i] - scroll), ImVec2(w, h));
    drawn_.emplace_back(c.ID, &clicksOf(c.ID));
  }
  kit_.scrolled(0);
  drawnScroll_ = scroll;
  listFrame_ = frameNo;
  // The list's height, from where ImGui started this frame's content: the
  // scroll may have moved since (a card brought into view), and a content
  // measured from the moved origin would be short by as much, and the next
  // frame would clamp the scroll back.
  window->DC.CursorMaxPos = ImVec2(window->DC.CursorStartPos.x + 1, window->DC.CursorStartPos.y + list_.height);
  if (list_.height > listH) {
    const ImGuiID id = ImGui::GetWindowScrollbarID(window, ImGuiAxis_Y);
    ImGui::KeepAliveID(id);
    // ImGui insets the grab by 3 px from every side of the bar's rectangle:
    // the rectangle is chosen so that the grab is 6 dp wide, 2 dp from the
    // list's right edge.
    const float inset = 3, grabW = kit_.m().dp(6), edge = kit_.m().dp(2);
    const float right = origin.x + w - edge + inset;
    const ImRect bar(ImVec2(right - grabW - 2 * inset, origin.y), ImVec2(right, origin.y + listH));
    auto position = static_cast<ImS64>(window->Scroll.y);
    const ImS64 was = position;
    ImGui::ScrollbarEx(bar, id, ImGuiAxis_Y, &position, static_cast<ImS64>(listH), static_cast<ImS64>(list_.height),
                       ImDrawFlags_RoundCornersNone);
    barMoved_ = position != was;
    window->Scroll.y = static_cast<float>(position);
  }
  ImGui::EndChild();
}

Widget View::fieldWithButton(Widget field, Widget button) const {
  const float gap = kit_.m().dp(12);
  return {[=](float maxW) {
            const ImVec2 b = button.measure(maxW);
            const ImVec2 f = field.measure(std::max(0.0f, maxW - b.x - gap));
            return ImVec2(maxW, std::max(f.y, b.y));
          },
          [=](ImVec2 at, ImVec2 size) {
            const ImVec2 b = button.measure(size.x);
            const float fw = std::max(0.0f, size.x - b.x - gap);
            const ImVec2 f = field.measure(fw);
            field.draw(at, ImVec2(fw, f.y));
            // Level with the box, below the field's caption.
            button.draw(ImVec2(at.x + fw + gap, at.y + size.y - b.y), b);
          }};
}

Widget View::folderRow(const core::Folder& f, bool enabled) {
  FolderClicks& fc = folderClicksOf(f.Path);
  drawnFolders_.emplace_back(f.Path, &fc);
  const Widget name = kit_.line(f.Path, 16, palette::foreground);
  const Widget status = kit_.line(msg::FolderStatus(f), 14, f.Present ? palette::muted : palette::errorText);
  std::vector<Widget> buttons;
  if (!f.Default) buttons.push_back(kit_.button(fc.def, Kind::Secondary, "Par d\u00e9faut", enabled && f.Present, 0));
  if (!f.Builtin) {
    if (!buttons.empty()) buttons.push_back(kit_.space(16));
    buttons.push_back(kit_.link(fc.remove, "Retirer", enabled));
  }
  const Widget right = Kit::row(std::move(buttons));
  const float gap = kit_.m().dp(16), line = kit_.m().dp(4);
  // The path gives way to the buttons: cut with "…" when long.
  Widget content{[=](float maxW) {
                   const ImVec2 r = right.measure(maxW);
                   const float room = std::max(0.0f, maxW - r.x - gap);
                   const float h = name.measure(room).y + line + status.measure(room).y;
                   return ImVec2(maxW, std::max(h, r.y));
                 },
                 [=](ImVec2 at, ImVec2 size) {
                   const ImVec2 r = right.measure(size.x);
                   const float room = std::max(0.0f, size.x - r.x - gap);
                   const ImVec2 n = name.measure(room), st = status.measure(room);
                   const float top = at.y + std::floor((size.y - n.y - line - st.y) / 2);
                   name.draw(ImVec2(at.x, top), ImVec2(room, n.y));
                   status.draw(ImVec2(at.x, top + n.y + line), ImVec2(room, st.y));
                   right.draw(ImVec2(at.x + size.x - r.x, at.y + std::floor((size.y - r.y) / 2)), r);
                 }};
  return kit_.surface(content);
}

void View::settings(const core::State& s, ImVec2 at, ImVec2 size) {
  const Metric& m = kit_.m();
  const ImVec2 inner(at.x + m.dp(40), at.y + m.dp(28));
  const float w = std::max(0.0f, size.x - 2 * m.dp(40));
  const float bottom = at.y + size.y - m.dp(28);
  // Signing out waits for the games' actions, as in the library.
  const bool idle = std::none_of(s.Games.begin(), s.Games.end(), [](const core::Card& c) { return c.Action == Action::Busy; });
  Widget head = header(s.Email, idle, closeSettings_, "Biblioth\u00e8que");
  const ImVec2 hs = head.measure(w);
  head.draw(inner, hs);
  const float top = inner.y + hs.y + m.dp(32);
  const bool enabled = !s.Settings.Busy;
  const core::Settings& st = s.Settings;

  std::vector<Widget> rows = {
      kit_.title("R\u00e9glages", 28),
      kit_.space(24),
      kit_.title("Dossiers de jeux", 20),
      kit_.space(6),
      kit_.label("Les nouveaux jeux s'installent dans le dossier par d\u00e9faut ; un jeu install\u00e9 reste dans le "
                 "sien.",
                 14, palette::muted),
      kit_.space(14),
  };
  for (const core::Folder& f : st.Folders) {
    rows.push_back(folderRow(f, enabled));
    rows.push_back(kit_.space(10));
  }
  rows.push_back(kit_.space(6));
  rows.push_back(fieldWithButton(kit_.field("Ajouter un dossier (chemin complet, par exemple /mnt/disque/Jeux)",
                                            folderPath_, enabled, false),
                                 kit_.button(addFolder_, Kind::Primary, "Ajouter", enabled, 120)));
  rows.push_back(kit_.space(8));
  rows.push_back(kit_.label(asked_ == Asked::Folder ? msg::Error(st.Err) : "", 14, palette::errorText));
  rows.push_back(kit_.space(28));
  rows.push_back(kit_.title("Vitesse de t\u00e9l\u00e9chargement", 20));
  rows.push_back(kit_.space(6));
  rows.push_back(kit_.label("Une seule limite pour tous les t\u00e9l\u00e9chargements \u00e0 la fois. Limite actuelle : " +
                                msg::Limit(st.DownloadLimit) + ".",
                            14, palette::muted));
  rows.push_back(kit_.space(14));
  const Widget limitRow = fieldWithButton(kit_.field("Limite en Mo/s (vide : aucune)", limit_, enabled, false),
                                          kit_.button(applyLimit_, Kind::Primary, "Appliquer", enabled, 120));
  const float limitW = m.dp(420);
  rows.push_back({[=](float maxW) { return ImVec2(maxW, limitRow.measure(std::min(maxW, limitW)).y); },
                  [=](ImVec2 p, ImVec2 sz) {
                    const float lw = std::min(sz.x, limitW);
                    limitRow.draw(p, ImVec2(lw, limitRow.measure(lw).y));
                  }});
  rows.push_back(kit_.space(8));
  rows.push_back(kit_.label(asked_ == Asked::Limit ? msg::Error(st.Err) : "", 14, palette::errorText));
  for (const core::Folder& f : st.Folders) needGlyphs(f.Path);
  needGlyphs(limit_.text);
  if (st.Err) needGlyphs(msg::Error(st.Err));

  // The content keeps a readable width on a wide window, and scrolls in a
  // short one.
  const float cw = std::min(w, m.dp(820));
  const Widget body = Kit::stack(std::move(rows), true);
  const float bodyH = body.measure(cw).y;
  const float viewH = std::max(0.0f, bottom - top);
  ImGui::SetCursorScreenPos(ImVec2(inner.x, top));
  ImGui::BeginChild("settings", ImVec2(w, viewH), false, ImGuiWindowFlags_NoBackground);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  body.draw(ImVec2(inner.x, top - window->Scroll.y), ImVec2(cw, bodyH));
  window->DC.CursorMaxPos = ImVec2(window->DC.CursorStartPos.x + 1, window->DC.CursorStartPos.y + bodyH);
  ImGui::EndChild();
}

}  // namespace velmorine::ui
