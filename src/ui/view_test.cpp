#include "ui/view.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <optional>

#include "core/core.h"
#include "portal/chooser.h"
#include "tests/support/headless.h"
#include "tests/support/quietcore.h"

namespace velmorine::ui {
namespace {

using core::Action;
using core::Phase;
using core::Screen;

// A core that records the calls and hands out the state the test sets.
// A core that records the calls and hands out the state the test sets.
class FakeCore : public testing::QuietCore {
 public:
  std::vector<std::string> calls;
  std::optional<uint64_t> changes;  // unset: every call is a change
  mutable int snapshots = 0;
  core::State State() const override {
    ++snapshots;
    return QuietCore::State();
  }
  uint64_t Changes() const override { return changes ? *changes : QuietCore::Changes(); }
  void Start() override { calls.push_back("Start"); }
  void SignIn(const std::string& e, const std::string& p) override { calls.push_back("SignIn " + e + " " + p); }
  void Register(const std::string& e, const std::string& p, const std::string& c) override {
    calls.push_back("Register " + e + " " + p + " " + c);
  }
  void BackToSignIn() override { calls.push_back("BackToSignIn"); }
  void Retry() override { calls.push_back("Retry"); }
  void SignOut() override { calls.push_back("SignOut"); }
  void Act(const std::string& id) override { calls.push_back("Act " + id); }
  void Cancel(const std::string& id) override { calls.push_back("Cancel " + id); }
  void Uninstall(const std::string& id) override { calls.push_back("Uninstall " + id); }
  void CheckFiles(const std::string& id) override { calls.push_back("CheckFiles " + id); }
  void InstallElsewhere(const std::string& id) override { calls.push_back("InstallElsewhere " + id); }
  void StopGame(const std::string& id) override { calls.push_back("StopGame " + id); }
  void AddFolder(const std::string& p) override { calls.push_back("AddFolder " + p); }
  void CreateFolder(const std::string& p) override { calls.push_back("CreateFolder " + p); }
  void Browse(const std::string& p) override { calls.push_back("Browse " + p); }
  // Set: "Parcourir…" finds the desktop's chooser, which the test answers
  // through state.Pick; else it falls back at once.
  bool desktopChooser = false;
  void PickFolder(const std::string& p, const std::string& t) override {
    calls.push_back("PickFolder " + p + " | " + t);
    if (!desktopChooser) return QuietCore::PickFolder(p, t);
    state.Pick = core::Pick{core::PickPhase::Asking, state.Pick.Round + 1, "", nullptr};
  }
  void ClosePicker() override { calls.push_back("ClosePicker"); }
  void RemoveFolder(const std::string& p) override { calls.push_back("RemoveFolder " + p); }
  void SetDefaultFolder(const std::string& p) override { calls.push_back("SetDefaultFolder " + p); }
  void SetDownloadLimit(const std::string& t) override { calls.push_back("SetDownloadLimit " + t); }
  void RefreshFolders() override { calls.push_back("RefreshFolders"); }
};

class ViewTest : public ::testing::Test {
 protected:
  ViewTest() {
    auto fake = std::make_unique<FakeCore>();
    core_ = fake.get();
    view_ = std::make_unique<View>(imgui_.theme(), Logo{nullptr, ImVec2(256, 256)}, std::move(fake),
                                   [this] { closed_ = true; });
  }

  void frame() { testing::Headless::Frame(*view_); }
  // Hover, press, release over a rectangle's centre; then one frame that
  // hands the click to the core.
  void click(ImVec2 min, ImVec2 max) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    frame();
  }
  void click(const Click& c) { click(c.min, c.max); }
  // A player's pause: longer than the double-click interval, during which
  // a button that changed under the pointer ignores presses.
  void pause() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1;
    frame();
    io.DeltaTime = 1.0f / 60;
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
  }
  void pressEnter() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[ImGuiKey_Enter] = true;
    io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
    frame();
    io.KeysDown[ImGuiKey_Enter] = false;
  }
  float dp(float v) const { return v; }  // scale 1
  void key(ImGuiKey k) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[k] = k;
    io.KeysDown[k] = true;
    frame();
    io.KeysDown[k] = false;
    frame();
  }
  // Whether the last frame drew something in a colour inside a rectangle.
  static bool drawn(ImU32 color, ImVec2 min, ImVec2 max) {
    const ImDrawData* d = ImGui::GetDrawData();
    for (int i = 0; i < d->CmdListsCount; ++i) {
      for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) {
        if (v.col == color && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y && v.pos.y <= max.y) return true;
      }
    }
    return false;
  }
  static core::Card game(std::string id, Action a, Phase p = Phase::Idle) {
    core::Card c;
    c.ID = c.Name = std::move(id);
    c.Available = "1.0.0";
    if (a != Action::Install) c.Installed = "1.0.0";
    c.Size = 314572800;
    c.Action = a;
    c.Phase = p;
    return c;
  }

  testing::Headless imgui_{ImVec2(960, 600)};  // first: outlives the view
  FakeCore* core_ = nullptr;
  bool closed_ = false;
  std::unique_ptr<View> view_;
};

TEST_F(ViewTest, ButtonWidths) {
  Click c;
  const Kit& kit = view_->kit();
  frame();  // a current frame for font metrics
  const ImVec2 wide = kit.button(c, Kind::Primary, "Jouer", true, 220).measure(180);
  EXPECT_EQ(wide.x, 180);
  ImFont* f = ImGui::GetIO().Fonts->Fonts[2];  // semi-bold 16
  const float text = std::ceil(f->CalcTextSizeA(16, FLT_MAX, 0, "Jouer").x);
  EXPECT_EQ(kit.button(c, Kind::Primary, "Jouer", true, 0).measure(900).x, text + 48);
  EXPECT_EQ(kit.button(c, Kind::Primary, "Jouer", true, 220).measure(900).x, 220);
  EXPECT_EQ(kit.button(c, Kind::Primary, "Jouer", true, 0).measure(900).y, 16 + 24);
}

TEST_F(ViewTest, SignInByClickOrEnterOnce) {
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();  // the focus request lands
  EXPECT_TRUE(view_->email().focused);
  type("ana@example.org");
  click(view_->password().min, view_->password().max);
  type("pw");
  // Enter and a click on the button in the same frame: one sign-in.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
  const Click& signIn = view_->clicks("signIn");
  io.MousePos = ImVec2((signIn.min.x + signIn.max.x) / 2, (signIn.min.y + signIn.max.y) / 2);
  frame();
  io.MouseDown[0] = true;
  frame();
  // The release and Enter come in the same frame.
  io.MouseDown[0] = false;
  io.KeysDown[ImGuiKey_Enter] = true;
  frame();
  io.KeysDown[ImGuiKey_Enter] = false;
  frame();
  int signIns = 0;
  for (const auto& c : core_->calls) signIns += c.starts_with("SignIn");
  EXPECT_EQ(signIns, 1);
  EXPECT_EQ(core_->calls.back(), "SignIn ana@example.org pw");
}

// The core decides what it sends (it never sends a refused pair again);
// the view's part is that the password keeps taking the keys.
TEST_F(ViewTest, AfterAnAnswerOrAnIgnoredEnterThePasswordTakesTheKeysSelected) {
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();
  type("ana@example.org");
  click(view_->password().min, view_->password().max);
  type("wrongpw");
  pressEnter();
  frame();
  EXPECT_EQ(core_->calls.back(), "SignIn ana@example.org wrongpw");
  core_->state.Submitting = true;
  frame();
  core_->state.Submitting = false;
  core_->state.Notice = NewError("refused");
  frame();
  frame();  // the focus request lands
  EXPECT_TRUE(view_->password().focused);
  // Enter again (which the core ignores: nothing changes), then a click on
  // the button: the keys still go to the password.
  pressEnter();
  frame();
  frame();
  EXPECT_TRUE(view_->password().focused);
  click(view_->clicks("signIn"));
  frame();
  EXPECT_TRUE(view_->password().focused);
  type("rightpw");
  EXPECT_EQ(view_->password().text, "rightpw");  // selected, so replaced
  pressEnter();
  frame();
  EXPECT_EQ(core_->calls.back(), "SignIn ana@example.org rightpw");
}

TEST_F(ViewTest, DisabledWhileSubmittingAndEnterElsewhere) {
  core_->state.Screen = Screen::SignInForm;
  core_->state.Submitting = true;
  frame();
  click(view_->clicks("signIn"));
  click(view_->clicks("register"));
  EXPECT_EQ(core_->calls, std::vector<std::string>{"Start"});
  // Enter on the library does nothing.
  core_->state = core::State{};
  core_->state.Screen = Screen::Library;
  frame();
  view_->email().submitted = true;
  frame();
  EXPECT_EQ(core_->calls, std::vector<std::string>{"Start"});
}

TEST_F(ViewTest, ChangingScreenEmptiesThePassword) {
  core_->state.Screen = Screen::SignInForm;
  frame();
  view_->email().text = "kept@example.org";
  view_->password().text = "secret";
  frame();
  core_->state.Screen = Screen::Registered;
  frame();
  EXPECT_EQ(view_->password().text, "");
  click(view_->clicks("back"));
  EXPECT_EQ(core_->calls.back(), "BackToSignIn");
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();
  // The address is kept, and the keys go on with the password.
  EXPECT_EQ(view_->email().text, "kept@example.org");
  EXPECT_FALSE(view_->email().focused);
  EXPECT_TRUE(view_->password().focused);
  type("x");
  EXPECT_EQ(view_->email().text, "kept@example.org");
  EXPECT_EQ(view_->password().text, "x");
}

TEST_F(ViewTest, TheNoticeLineKeepsItsPlace) {
  core_->state.Screen = Screen::SignInForm;
  frame();
  // 16 dp, a 14 sp line, 28 dp: the form does not move when a notice comes.
  const ImVec2 field = view_->password().min, button = view_->clicks("signIn").min;
  EXPECT_EQ(button.y - view_->password().max.y, 16 + 14 + 28);
  core_->state.Notice = core::ErrMissingCredentials;  // one line
  frame();
  EXPECT_EQ(view_->password().min.y, field.y);
  EXPECT_EQ(view_->clicks("signIn").min.y, button.y);
  EXPECT_EQ(view_->email().max.y - view_->email().min.y, view_->password().max.y - view_->password().min.y);
}

TEST_F(ViewTest, CardsActAndDisabledOnesDoNot) {
  core_->state.Screen = Screen::Library;
  auto card = [](std::string id, Action a, Phase p) {
    core::Card c;
    c.ID = std::move(id);
    c.Name = c.ID;
    c.Available = "1.0.0";
    c.Action = a;
    c.Phase = p;
    return c;
  };
  core_->state.Games = {card("a", Action::Play, Phase::Idle), card("b", Action::Running, Phase::Idle),
                        card("c", Action::Busy, Phase::Installing), card("d", Action::Busy, Phase::Preparing)};
  core_->state.CanSignOut = false;
  frame();
  click(view_->action("a"));
  click(view_->action("b"));
  click(view_->action("c"));
  click(view_->clicks("signOut"));  // disabled: a game is busy
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"Start", "Act a"}));
  // The installing card is taller: it carries the progress block.
  const float hc = view_->action("d").min.y - view_->action("c").min.y;
  const float hb = view_->action("c").min.y - view_->action("b").min.y;
  EXPECT_GT(hc, hb);
  // Without a busy game the sign-out link works.
  core_->state.Games.resize(2);
  core_->state.CanSignOut = true;
  frame();
  pause();  // the link came alive under the pointer
  click(view_->clicks("signOut"));
  EXPECT_EQ(core_->calls.back(), "SignOut");
}

TEST_F(ViewTest, AnInstallOfferShowsTheSize) {
  core_->state.Screen = Screen::Library;
  for (const char* id : {"a", "b"}) {
    core::Card c;
    c.ID = c.Name = id;
    c.Tagline = "Un jeu.";
    c.Available = "1.0.0";
    c.Size = 1503238554;  // "Taille : 1,4 Go"
    c.Action = Action::Unavailable;
    core_->state.Games.push_back(c);
  }
  core_->state.Games[0].Action = Action::Install;
  frame();
  frame();
  const float with = view_->action("b").min.y;
  core_->state.Games[0].Action = Action::Unavailable;
  frame();
  frame();
  // The first card is one line taller while it offers "Installer": 4 dp
  // and a 14 sp line under the version line.
  EXPECT_EQ(with - view_->action("b").min.y, 18);
}

TEST_F(ViewTest, AGameOnAnAbsentDiskIsInstalledElsewhereAfterItsQuestion) {
  core_->state.Screen = Screen::Library;
  core::Card c;
  c.ID = c.Name = "a";
  c.Available = "1.0.0";
  c.Action = Action::Absent;
  c.AbsentFolder = "/mnt/jeux";
  core_->state.Games = {c};
  frame();
  frame();
  // "Jouer" does nothing; the link below it asks, then the button installs
  // elsewhere.
  click(view_->action("a"));
  EXPECT_TRUE(core_->calls.empty() || core_->calls.back() == "Start") << core_->calls.back();
  ASSERT_GT(view_->cardLink("a").max.x, 0);
  click(view_->cardLink("a"));
  pause();
  click(view_->cardLink("a"));  // "Annuler"
  pause();
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "Start");
  click(view_->cardLink("a"));
  pause();
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "InstallElsewhere a");
}

TEST_F(ViewTest, UninstallAsksInsideTheCardAndCancelStops) {
  core_->state.Screen = Screen::Library;
  auto card = [](std::string id, Action a, Phase p) {
    core::Card c;
    c.ID = c.Name = std::move(id);
    c.Available = c.Installed = "1.0.0";
    c.Action = a;
    c.Phase = p;
    return c;
  };
  core_->state.Games = {card("a", Action::Play, Phase::Idle), card("b", Action::Busy, Phase::Installing),
                        card("c", Action::Running, Phase::Idle)};
  frame();
  frame();
  // Only the game at rest offers "Désinstaller"; the one being played
  // "Arrêter".
  EXPECT_EQ(view_->cardLink("a").shown, "D\u00e9sinstaller");
  EXPECT_EQ(view_->cardLink("c").shown, "Arr\u00eater");
  // Under the button, right-aligned with it.
  EXPECT_GT(view_->cardLink("a").min.y, view_->action("a").max.y);
  EXPECT_NEAR(view_->cardLink("a").max.x, view_->action("a").max.x, 0.5);
  click(view_->cardLink("a"));  // asks
  pause();
  click(view_->cardLink("a"));  // "Annuler": back as it was
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "Act a");
  pause();
  click(view_->cardLink("a"));
  click(view_->action("a"));  // "Désinstaller" confirms
  EXPECT_EQ(core_->calls.back(), "Uninstall a");
  // A change that makes uninstalling impossible ends the question.
  click(view_->cardLink("a"));
  core_->state.Games[0].Action = Action::Busy;
  core_->state.Games[0].Phase = Phase::Preparing;
  frame();
  core_->state.Games[0].Action = Action::Play;
  core_->state.Games[0].Phase = Phase::Idle;
  frame();
  pause();  // the button changed under the pointer
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "Act a");
  // The progress line's "Annuler", at its right end.
  EXPECT_NEAR(view_->cancelLink("b").max.x, view_->action("b").max.x, 0.5);
  click(view_->cancelLink("b"));
  EXPECT_EQ(core_->calls.back(), "Cancel b");
}

TEST_F(ViewTest, AnInstalledGameAtRestOffersACheckOfItsFiles) {
  core_->state.Screen = Screen::Library;
  auto card = [](std::string id, Action a) {
    core::Card c;
    c.ID = c.Name = std::move(id);
    c.Available = c.Installed = "1.0.0";
    c.Action = a;
    core::Offer(c);
    return c;
  };
  core_->state.Games = {card("a", Action::Play), card("b", Action::Update), card("c", Action::Running),
                        card("d", Action::Repair)};
  frame();
  frame();
  EXPECT_GT(view_->checkLink("a").max.x, 0);
  for (const char* other : {"b", "c", "d"}) EXPECT_EQ(view_->checkLink(other).max.x, 0) << other;
  // On the line of "Désinstaller", to its left.
  EXPECT_NEAR(view_->checkLink("a").min.y, view_->cardLink("a").min.y, 0.5);
  EXPECT_LT(view_->checkLink("a").max.x, view_->cardLink("a").min.x);
  click(view_->checkLink("a"));
  EXPECT_EQ(core_->calls.back(), "CheckFiles a");
  // While the card asks about uninstalling, only its answer is offered.
  pause();
  click(view_->cardLink("a"));
  const size_t calls = core_->calls.size();
  pause();
  click(view_->checkLink("a"));
  EXPECT_EQ(core_->calls.size(), calls);
}

// The links a card draws are those its offers name, and no others: the
// view adds no rule of its own. A preparing action stops from the link
// under its button, as its progress block is not there yet.
TEST_F(ViewTest, ACardDrawsTheLinksItOffers) {
  core_->state.Screen = Screen::Library;
  struct Case {
    const char* id;
    Action action;
    Phase phase;
    int64_t kept;
    bool link, cancel;
  } cases[] = {
      {"play", Action::Play, Phase::Idle, 0, true, false},
      {"kept", Action::Install, Phase::Idle, 5, true, false},
      {"install", Action::Install, Phase::Idle, 0, false, false},
      {"running", Action::Running, Phase::Idle, 0, true, false},
      {"preparing", Action::Busy, Phase::Preparing, 0, false, true},
      {"installing", Action::Busy, Phase::Installing, 0, false, true},
      {"launching", Action::Busy, Phase::Launching, 0, false, false},
      {"uninstalling", Action::Busy, Phase::Uninstalling, 0, false, false},
  };
  for (const Case& c : cases) {
    core_->state.Games.push_back(game(c.id, c.action, c.phase));
    core_->state.Games.back().Kept = c.kept;
  }
  ImGui::GetIO().DisplaySize = ImVec2(960, 3000);  // every card in view
  frame();
  frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(view_->cardLink(c.id).max.x > 0, c.link);
    EXPECT_EQ(view_->cancelLink(c.id).max.x > 0, c.cancel);
  }
  EXPECT_GT(view_->cancelLink("preparing").min.y, view_->action("preparing").max.y);
  click(view_->cancelLink("preparing"));
  EXPECT_EQ(core_->calls.back(), "Cancel preparing");
  // "Arrêter" ends the game at once: no question.
  click(view_->cardLink("running"));
  EXPECT_EQ(core_->calls.back(), "StopGame running");
}

TEST_F(ViewTest, FailedScreenButtons) {
  core_->state.Screen = Screen::Failed;
  core_->state.Err = NewError("boom");
  frame();
  click(view_->clicks("retry"));
  EXPECT_EQ(core_->calls.back(), "Retry");
  EXPECT_LT(view_->clicks("retry").max.x, view_->clicks("quit").min.x);
  click(view_->clicks("quit"));
  EXPECT_TRUE(closed_);
}

TEST_F(ViewTest, KeyboardReachesTheButtonsOfAScreen) {
  ImGuiIO& io = ImGui::GetIO();
  auto press = [&](ImGuiKey k, bool shift = false) {
    io.KeyMap[k] = k;
    io.KeysDown[k] = true;
    io.KeyShift = shift;
    frame();
    io.KeysDown[k] = false;
    io.KeyShift = false;
    frame();
  };
  core_->state.Screen = Screen::Failed;
  core_->state.Err = NewError("boom");
  frame();
  EXPECT_EQ(view_->kit().focus().current, &view_->clicks("retry"));  // the primary button
  press(ImGuiKey_Enter);
  EXPECT_EQ(core_->calls.back(), "Retry");
  press(ImGuiKey_Tab);
  EXPECT_EQ(view_->kit().focus().current, &view_->clicks("quit"));
  press(ImGuiKey_Tab);  // round to the first
  EXPECT_EQ(view_->kit().focus().current, &view_->clicks("retry"));
  press(ImGuiKey_Tab, true);  // and back
  EXPECT_EQ(view_->kit().focus().current, &view_->clicks("quit"));
  press(ImGuiKey_Space);
  EXPECT_TRUE(closed_);

  // A new screen starts without focus; the sign-in form keeps Tab for its fields.
  core_->state.Screen = Screen::SignInForm;
  frame();
  EXPECT_EQ(view_->kit().focus().current, nullptr);
  press(ImGuiKey_Tab);
  EXPECT_EQ(view_->kit().focus().current, nullptr);
}

TEST_F(ViewTest, ALongAddressIsCutBeforeTheTitle) {
  core_->state.Screen = Screen::Library;
  core_->state.Email = std::string(300, 'a') + "@example.org";
  frame();
  frame();
  const Click& out = view_->clicks("signOut");
  EXPECT_LE(out.max.x, 960 - 40 + 0.5f);  // the link keeps its place at the right
  // Nothing of the address is drawn left of the title's end and the gap
  // after it: margin 40, logo 32, space 12, "Velmorine" in bold 22, gap 24.
  ImFont* bold22 = ImGui::GetIO().Fonts->Fonts[3];
  const float titleEnd = 40 + 32 + 12 + std::ceil(bold22->CalcTextSizeA(22, FLT_MAX, 0, "Velmorine").x);
  float leftmost = 1e9f;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; i < d->CmdListsCount; ++i) {
    for (const ImDrawVert& v : d->CmdLists[i]->VtxBuffer) {
      if (v.col == palette::muted && v.pos.y < 80) leftmost = std::min(leftmost, v.pos.x);
    }
  }
  EXPECT_GE(leftmost, titleEnd + 24 - 1);
  EXPECT_LT(leftmost, 960.0f);  // and some of it is drawn
}

TEST_F(ViewTest, CharactersBeyondLatin1AreBakedWhenATextNeedsThem) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const ImWchar euro = 0x20AC, lslash = 0x0141, odbl = 0x0151, nnbsp = 0x202F, omega = 0x03A9, zhe = 0x0416,
                han = 0x6F22;
  ASSERT_EQ(atlas->Fonts[0]->FindGlyphNoFallback(euro), nullptr);  // not baked up front
  core_->state.Screen = Screen::Library;
  core_->state.Games = {core::Card{}};
  core_->state.Games[0].ID = "g";
  core_->state.Games[0].Name = "\u0141\u00f3d\u017a \u0151 \u03a9\u0416";
  core_->state.Games[0].Tagline = "5\u202f\u20ac \u6f22";
  frame();
  auto extra = view_->TakeGlyphs();
  ASSERT_TRUE(extra);
  // What the window does between frames.
  atlas->Clear();
  Theme th;
  th.fonts = LoadFonts(atlas, 1, *extra);
  atlas->Build();
  unsigned char* px;
  int w, h;
  atlas->GetTexDataAsRGBA32(&px, &w, &h);
  FinishFonts(th.fonts);
  view_->SetFonts(th.fonts);
  for (ImWchar c : {euro, lslash, odbl, nnbsp, omega, zhe}) {
    EXPECT_NE(th.fonts.regular16->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    EXPECT_NE(th.fonts.bold24->FindGlyphNoFallback(c), nullptr) << std::hex << c;
  }
  EXPECT_EQ(th.fonts.regular16->FindGlyphNoFallback(han), nullptr);  // no face here has it
  EXPECT_NE(th.fonts.password16->FindGlyphNoFallback(0x2022), nullptr);
  frame();
  EXPECT_FALSE(view_->TakeGlyphs());  // each character is asked for once, found or not
}

// A long library: keys typed anywhere go to the search, which narrows the
// list at once; the sort and filter buttons cycle; the wheel moves about a
// third of a card, the page keys a list's height, Home and End to the ends.
// Signed out, the form holds the address used; the password takes the keys.
TEST_F(ViewTest, TheFormKeepsTheAddressAfterSigningOut) {
  core_->state.Screen = Screen::Library;
  core_->state.Email = "ana@example.org";
  frame();
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();
  EXPECT_EQ(view_->email().text, "ana@example.org");
  EXPECT_TRUE(view_->password().focused);
}

TEST_F(ViewTest, ALongLibrarySearchesSortsAndPages) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 40; ++i) {
    core_->state.Games.push_back(game("g" + std::to_string(i), i % 2 ? Action::Play : Action::Install));
    core_->state.Games.back().Name = "Jeu " + std::to_string(i);
  }
  core_->state.Games[7].Tagline = "Une \u00e9toile filante";
  frame();
  frame();
  auto shown = [&](const std::string& id) { return view_->action(id).drawnFrame == ImGui::GetFrameCount(); };
  ASSERT_TRUE(shown("g0"));
  const float pitch = view_->action("g1").min.y - view_->action("g0").min.y;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(480, 400);
  const float before = view_->action("g1").min.y;
  io.MouseWheel = -1;
  frame();
  io.MouseWheel = 0;
  frame();
  EXPECT_NEAR(before - view_->action("g1").min.y, pitch / 3, pitch / 10) << "one notch: about a third of a card";
  key(ImGuiKey_End);
  EXPECT_TRUE(shown("g39"));
  EXPECT_FALSE(shown("g0"));
  key(ImGuiKey_Home);
  EXPECT_TRUE(shown("g0"));
  const float g3 = view_->action("g3").min.y;
  key(ImGuiKey_PageDown);
  EXPECT_NEAR(g3 - view_->action("g3").min.y, 600 - 28 - (28 + 32 + 24 + 40 + 20) - 48, 1);
  key(ImGuiKey_PageUp);
  EXPECT_EQ(view_->action("g3").min.y, g3);

  // Typed with no field focused: the search takes the keys, accents and
  // case aside, the tagline too.
  io.AddInputCharactersUTF8("ETOILE");
  frame();
  frame();
  EXPECT_EQ(view_->search().text, "ETOILE");
  EXPECT_TRUE(view_->search().focused);
  EXPECT_TRUE(shown("g7"));
  EXPECT_FALSE(shown("g0"));
  // More keys go after what it holds.
  io.AddInputCharactersUTF8(" fil");
  frame();
  EXPECT_EQ(view_->search().text, "ETOILE fil");
  EXPECT_TRUE(shown("g7"));
  // Escape empties it.
  key(ImGuiKey_Escape);
  EXPECT_EQ(view_->search().text, "");
  EXPECT_FALSE(view_->search().focused);
  EXPECT_TRUE(shown("g0"));
  ImGui::ClearActiveID();
  view_->search().text = "jeu 1";
  frame();
  frame();
  EXPECT_TRUE(shown("g1") && shown("g10"));
  EXPECT_FALSE(shown("g2"));
  // Installed only, then with an update, then all again.
  click(view_->clicks("filter"));
  EXPECT_TRUE(shown("g1"));
  EXPECT_FALSE(shown("g10"));
  pause();
  click(view_->clicks("filter"));
  EXPECT_FALSE(shown("g1"));
  pause();
  click(view_->clicks("filter"));
  EXPECT_TRUE(shown("g10"));
  // Installed first: g1 (installed) before g10 (not).
  pause();
  click(view_->clicks("sort"));
  pause();
  click(view_->clicks("sort"));
  EXPECT_LT(view_->action("g11").min.y, view_->action("g10").min.y);
}

TEST_F(ViewTest, AWideWindowShowsAGridOfCovers) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 12; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  for (auto& c : core_->state.Games) c.Name = "Jeu " + c.ID.substr(1);
  ImGui::GetIO().DisplaySize = ImVec2(1600, 900);
  frame();
  frame();
  // Four columns of at least 300 dp: a row's cards side by side, their
  // buttons level; the next row below.
  const Click& a = view_->action("g0");
  const Click& b = view_->action("g1");
  const Click& e = view_->action("g4");
  EXPECT_EQ(a.min.y, b.min.y);
  EXPECT_GT(b.min.x, a.max.x);
  EXPECT_EQ(e.min.x, a.min.x);
  EXPECT_GT(e.min.y, a.max.y);
  EXPECT_GE(a.max.x - a.min.x, 250);
  // Narrower, a list again.
  ImGui::GetIO().DisplaySize = ImVec2(1200, 900);
  frame();
  frame();
  EXPECT_GT(view_->action("g1").min.y, view_->action("g0").max.y);
}

TEST_F(ViewTest, ListScrollsAndKeepsItsPosition) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 40; ++i) {
    core::Card c;
    c.ID = "g" + std::to_string(i);
    c.Name = c.ID;
    c.Action = Action::Play;
    core_->state.Games.push_back(c);
  }
  frame();
  frame();  // the list knows its content height from the second frame on
  const float before = view_->action("g3").min.y;
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(480, 400);
  io.MouseWheel = -5;
  frame();
  io.MouseWheel = 0;
  frame();
  const float after = view_->action("g3").min.y;
  EXPECT_LT(after, before);
  core_->state.Games[1].Action = Action::Update;  // a state change keeps the scroll
  frame();
  EXPECT_EQ(view_->action("g3").min.y, after);
}

TEST_F(ViewTest, ScrollBarFloatsOverFullWidthCardsAndDrags) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 40; ++i) {
    core::Card c;
    c.ID = c.Name = "g" + std::to_string(i);
    c.Action = Action::Play;
    core_->state.Games.push_back(c);
  }
  frame();
  frame();
  ImGuiWindow* list = nullptr;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (std::string(w->Name).find("/games_") != std::string::npos) list = w;
  }
  ASSERT_NE(list, nullptr);
  // Nothing is cut off the cards' right edge for the bar: 960 - 40 dp.
  EXPECT_EQ(list->InnerClipRect.Max.x, 920);
  EXPECT_EQ(list->Scroll.y, 0);
  // The grab: 12 dp wide, a finger's handle, 2 dp from the list's right
  // edge (pixels 906-917).
  const ImU32 grab = ImGui::GetColorU32(ImGuiCol_ScrollbarGrab);
  float x0 = 1e9f, x1 = -1e9f;
  for (const ImDrawVert& v : list->DrawList->VtxBuffer) {
    if (v.col != grab) continue;
    x0 = std::min(x0, v.pos.x);
    x1 = std::max(x1, v.pos.x);
  }
  // Antialiasing draws the fill half a pixel in, with a fringe around it.
  EXPECT_NEAR(x1 + 0.5f, 918, 0.01);
  EXPECT_NEAR(x1 - x0 + 1, 12, 0.01);
  // A press low in the bar's track moves the list there.
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(915, 500);
  frame();
  io.MouseDown[0] = true;
  frame();
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_GT(list->Scroll.y, 1000);
  EXPECT_EQ(core_->calls, std::vector<std::string>{"Start"});
}

TEST_F(ViewTest, SnapshotIsTakenAgainOnlyAfterAChange) {
  core_->changes = 1;
  core_->state.Screen = Screen::Library;
  core::Card a;
  a.ID = a.Name = "a";
  a.Action = Action::Play;
  core_->state.Games = {a};
  frame();
  frame();
  EXPECT_EQ(core_->snapshots, 1);
  // Not announced: the window keeps drawing, and acting on, what it has.
  core_->state.Screen = Screen::Failed;
  core_->state.Err = NewError("boom");
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "Act a");
  EXPECT_EQ(core_->snapshots, 1);
  core_->changes = 2;
  frame();
  EXPECT_EQ(core_->snapshots, 2);
  click(view_->clicks("retry"));
  EXPECT_EQ(core_->calls.back(), "Retry");
}

TEST_F(ViewTest, ADoubleClickOnDesinstallerDoesNotInstallAgain) {
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDoubleClickTime = 0.4f;
  core_->state.Screen = Screen::Library;
  core_->state.Games = {game("a", Action::Play)};
  frame();
  frame();
  click(view_->cardLink("a"));  // asks
  const Click& b = view_->action("a");
  EXPECT_EQ(b.shown, "D\u00e9sinstaller");
  EXPECT_TRUE(drawn(palette::errorText, b.min, b.max));  // it looks destructive
  EXPECT_FALSE(drawn(palette::accent, b.min, b.max));
  // The first click of a double click uninstalls; "Installer" comes under
  // the pointer before the second.
  click(b.min, b.max);
  ASSERT_EQ(core_->calls.back(), "Uninstall a");
  core_->state.Games = {game("a", Action::Install)};
  frame();
  EXPECT_EQ(b.shown, "Installer");
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  frame();
  EXPECT_EQ(core_->calls.back(), "Uninstall a");
  // Once the interval has passed, a click on it is a click.
  pause();
  click(b);
  EXPECT_EQ(core_->calls.back(), "Act a");
  // A double click on a button that stayed as it was is two clicks (the
  // core turns the second away while the game is busy).
  core_->calls.clear();
  click(b);
  click(b);
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"Act a", "Act a"}));
}

TEST_F(ViewTest, EnterPressesThePrimaryButtonAndEscapeTheSecondaryOrCloses) {
  struct Case {
    Screen screen;
    ImGuiKey key;
    const char* call;  // the core call it makes; empty: it closes the window
  } cases[] = {
      {Screen::Failed, ImGuiKey_Enter, "Retry"},
      {Screen::Registered, ImGuiKey_Enter, "BackToSignIn"},
      {Screen::Registered, ImGuiKey_Escape, "BackToSignIn"},
      {Screen::SignInForm, ImGuiKey_Enter, "SignIn"},
      {Screen::Failed, ImGuiKey_Escape, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.screen));
    core_->state = core::State{};
    core_->state.Screen = Screen::Checking;
    frame();
    core_->state.Screen = c.screen;
    core_->state.Err = NewError("boom");
    core_->calls.clear();
    frame();
    frame();
    key(c.key);
    if (*c.call == '\0') {
      EXPECT_TRUE(closed_);
    } else {
      ASSERT_FALSE(core_->calls.empty());
      EXPECT_TRUE(core_->calls.back().starts_with(c.call)) << core_->calls.back();
    }
  }
  // Escape closes a card's question.
  core_->state = core::State{};
  core_->state.Screen = Screen::Library;
  core_->state.Games = {game("a", Action::Play)};
  frame();
  frame();
  click(view_->cardLink("a"));
  EXPECT_EQ(view_->action("a").shown, "D\u00e9sinstaller");
  key(ImGuiKey_Escape);
  EXPECT_EQ(view_->action("a").shown, "Jouer");
}

TEST_F(ViewTest, AFailedCardShowsItsErrorAndRetriesAndAKeptDownloadResumes) {
  core_->state.Screen = Screen::Library;
  core_->state.Games = {game("a", Action::Install), game("b", Action::Install), game("c", Action::Running)};
  frame();
  frame();
  const float plain = view_->action("b").min.y - view_->action("a").min.y;
  core_->state.Games[0].Err = NewError("boom");
  core_->state.Games[1].Kept = 203423744;
  core_->state.Games[2].Err = NewError("boom");
  frame();
  frame();
  // The error's line, in the error colour, under the card's lines.
  EXPECT_EQ(view_->action("a").shown, "R\u00e9essayer");
  EXPECT_GT(view_->action("b").min.y - view_->action("a").min.y, plain);
  EXPECT_TRUE(drawn(palette::errorText, ImVec2(0, view_->action("a").min.y - 40), ImVec2(view_->action("a").min.x, view_->action("b").min.y)));
  // A card whose button does nothing keeps its label, with the error shown.
  EXPECT_EQ(view_->action("c").shown, "En jeu");
  click(view_->action("a"));
  EXPECT_EQ(core_->calls.back(), "Act a");
  // What a download kept: resume it, or remove it after the card's question.
  EXPECT_EQ(view_->action("b").shown, "Reprendre");
  EXPECT_EQ(view_->cardLink("b").shown, "Supprimer");
  click(view_->cardLink("b"));
  EXPECT_EQ(view_->action("b").shown, "Supprimer");
  EXPECT_EQ(view_->cardLink("b").shown, "Annuler");
  click(view_->action("b"));
  EXPECT_EQ(core_->calls.back(), "Uninstall b");

  // A game whose document the load could not have: its trouble, and a
  // button that fetches it again.
  core::Card lost = game("d", Action::Reload);
  lost.Available = lost.Installed = "";
  lost.Err = NewError("boom");
  core_->state.Games = {lost};
  frame();
  frame();
  EXPECT_EQ(view_->action("d").shown, "R\u00e9essayer");
  EXPECT_TRUE(drawn(palette::errorText, ImVec2(0, view_->action("d").min.y - 40), ImVec2(view_->action("d").min.x, view_->action("d").max.y + 60)));
  click(view_->action("d"));
  EXPECT_EQ(core_->calls.back(), "Act d");
}

TEST_F(ViewTest, ACardWhoseActionStartedStaysInViewAsItGrowsUnlessThePlayerScrolls) {
  core_->state.Screen = Screen::Library;
  // The last card's button shows, the rest of it is below the list's edge.
  const int n = 3;
  for (int i = 0; i < n; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  frame();
  frame();
  const float bottom = 600 - 28;  // the list's lower edge
  const std::string id = "g" + std::to_string(n - 1);
  ASSERT_LE(view_->action(id).max.y, bottom);
  click(view_->action(id));
  EXPECT_EQ(core_->calls.back(), "Act " + id);
  core_->state.Games[n - 1] = game(id, Action::Busy, Phase::Installing);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_LE(view_->cancelLink(id).max.y, bottom);  // the progress line and "Annuler" too
  EXPECT_GE(view_->action(id).min.y, 28.0f);

  // The player scrolls after starting another: it grows where it is.
  const std::string other = "g" + std::to_string(n - 2);
  click(view_->action(other));
  ImGuiIO& io = ImGui::GetIO();
  io.MouseWheel = 1;  // a little up
  frame();
  io.MouseWheel = 0;
  frame();
  const std::string above = "g" + std::to_string(n - 3);
  const float at = view_->action(above).min.y;
  core_->state.Games[n - 2] = game(other, Action::Busy, Phase::Installing);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(view_->action(above).min.y, at);
}

TEST_F(ViewTest, TheFocusedWidgetIsScrolledIntoView) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 40; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Play));
  frame();
  frame();
  // The list: below the header and the search's row, above the margin.
  const float top = 28 + 32 + 24 + 40 + 20, bottom = 600 - 28;
  // Header links and the sort and filter first, then each card's button
  // and links ("Vérifier les fichiers", "Désinstaller"), one card after
  // another past the list's edge.
  for (int i = 0; i < 26; ++i) {
    key(ImGuiKey_Tab);
    const Click* f = view_->kit().focus().current;
    ASSERT_NE(f, nullptr);
    if (f == &view_->clicks("signOut") || f == &view_->clicks("settings") || f == &view_->clicks("sort") ||
        f == &view_->clicks("filter")) {
      continue;
    }
    EXPECT_LE(f->max.y, bottom) << i;
    EXPECT_GE(f->min.y, top - 1) << i;
  }
  EXPECT_EQ(view_->kit().focus().current, &view_->action("g7"));
}


// A player scrolls the list until the game's button comes under the pointer
// and clicks it a moment later: nothing changed under the pointer but the
// list the player moved, and the click is a click.
TEST_F(ViewTest, AClickShortlyAfterScrollingTheListIsAClick) {
  ImGuiIO& io = ImGui::GetIO();
  io.MouseDoubleClickTime = 0.4f;
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 40; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  frame();
  frame();
  auto wheel = [&](float notches) {
    io.MouseWheel = notches;
    frame();
    io.MouseWheel = 0;
    frame();
  };
  // Where a button lands, in the middle of the list, after one notch down.
  io.MousePos = ImVec2(300, 300);
  wheel(-1);
  std::string id;
  for (int i = 0; i < 40 && id.empty(); ++i) {
    const Click& c = view_->action("g" + std::to_string(i));
    if (c.min.y > 200 && c.max.y < 450) id = "g" + std::to_string(i);
  }
  ASSERT_FALSE(id.empty());
  const Click& b = view_->action(id);
  const ImVec2 there((b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2);
  wheel(1);
  ASSERT_GT(b.min.y, there.y);  // it went back down
  pause();
  // The pointer rests there; one notch brings g4's button under it; the
  // player clicks a third of a second later.
  io.MousePos = there;
  pause();
  wheel(-1);
  ASSERT_LE(b.min.x, there.x);
  ASSERT_LE(b.min.y, there.y);
  ASSERT_GE(b.max.x, there.x);
  ASSERT_GE(b.max.y, there.y);
  io.DeltaTime = 0.3f;
  frame();
  io.DeltaTime = 1.0f / 60;
  core_->calls.clear();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  frame();
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"Act " + id}));
}

// A keyboard player starts a download with Enter: the focus stays with
// that card, so that the next Tab reaches its "Annuler", not the top of the
// list.
TEST_F(ViewTest, AfterEnterStartsADownloadTabReachesItsCancel) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 6; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  frame();
  frame();
  for (int i = 0; i < 20 && view_->kit().focus().current != &view_->action("g3"); ++i) key(ImGuiKey_Tab);
  ASSERT_EQ(view_->kit().focus().current, &view_->action("g3"));
  key(ImGuiKey_Enter);
  ASSERT_EQ(core_->calls.back(), "Act g3");
  core_->state.Games[3] = game("g3", Action::Busy, Phase::Installing);
  frame();
  frame();
  key(ImGuiKey_Tab);
  EXPECT_EQ(view_->kit().focus().current, &view_->cancelLink("g3"))
      << "focus went to g0's button: " << (view_->kit().focus().current == &view_->action("g0"));
}


// The list scrolled to its end, the player installs the last game: its card
// first loses its size line (preparing), then grows by the progress block;
// the progress line and "Annuler" come into view all the same.
TEST_F(ViewTest, TheLastCardStartedAtTheEndOfTheListShowsItsCancel) {
  core_->state.Screen = Screen::Library;
  const int n = 4;
  for (int i = 0; i < n; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  frame();
  frame();
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(300, 300);
  io.MouseWheel = -20;  // to the end
  frame();
  io.MouseWheel = 0;
  frame();
  pause();
  const float bottom = 600 - 28;  // the list's lower edge
  const std::string id = "g" + std::to_string(n - 1);
  ASSERT_LE(view_->action(id).max.y, bottom);
  click(view_->action(id));
  ASSERT_EQ(core_->calls.back(), "Act " + id);
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);  // the pointer moves away
  core_->state.Games[n - 1] = game(id, Action::Busy, Phase::Preparing);
  for (int i = 0; i < 3; ++i) frame();
  core_->state.Games[n - 1] = game(id, Action::Busy, Phase::Installing);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_LE(view_->cancelLink(id).max.y, bottom);
}


// A window too short for the sign-in form: the form scrolls, and its last
// button can be reached and pressed.
TEST_F(ViewTest, TheSignInFormScrollsInAWindowTooShortForIt) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(960, 300);
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();
  Click& reg = view_->clicks("register");
  ASSERT_GT(reg.max.y, 300);
  io.MousePos = ImVec2(480, 150);
  frame();
  io.MouseWheel = -20;
  frame();
  io.MouseWheel = 0;
  frame();
  pause();
  EXPECT_LE(reg.max.y, 300);
  EXPECT_GE(reg.min.y, 0);
  click(reg);
  // It asks for the password again before anything is sent.
  EXPECT_GT(view_->confirm().max.y, view_->password().max.y);
  EXPECT_NE(core_->calls.back().rfind("Register", 0), 0u);
}

// Registering: the password twice, Enter creates the account, "J'ai déjà un
// compte" goes back to signing in.
TEST_F(ViewTest, RegisteringAsksForThePasswordTwice) {
  core_->state.Screen = Screen::SignInForm;
  frame();
  frame();
  click(view_->clicks("register"));
  frame();
  EXPECT_TRUE(view_->confirm().focused);
  ImGui::ClearActiveID();  // an active field keeps its own text
  view_->email().text = "ana@example.org";
  view_->password().text = "secret";
  view_->confirm().text = "secret";
  frame();
  key(ImGuiKey_Enter);
  EXPECT_EQ(core_->calls.back(), "Register ana@example.org secret secret");
  pause();
  click(view_->clicks("haveAccount"));
  frame();
  EXPECT_EQ(view_->confirm().text, "");
  key(ImGuiKey_Enter);
  EXPECT_EQ(core_->calls.back(), "SignIn ana@example.org secret");
}


// The player moves the list with its bar after starting a game: the card
// grows out of view, the list stays where the player put it.
TEST_F(ViewTest, AfterThePlayerMovesTheBarAStartedCardGrowsWhereItIs) {
  core_->state.Screen = Screen::Library;
  for (int i = 0; i < 8; ++i) core_->state.Games.push_back(game("g" + std::to_string(i), Action::Install));
  frame();
  frame();
  click(view_->action("g1"));
  ASSERT_EQ(core_->calls.back(), "Act g1");
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(915, 500);  // low in the bar's track
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  frame();
  const Click& last = view_->action("g7");
  ASSERT_EQ(last.drawnFrame, ImGui::GetFrameCount());
  ASSERT_LE(last.max.y, 572);
  core_->state.Games[1] = game("g1", Action::Busy, Phase::Installing);
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(last.drawnFrame, ImGui::GetFrameCount());
  EXPECT_LE(last.max.y, 572);
  EXPECT_NE(view_->action("g1").drawnFrame, ImGui::GetFrameCount());
}

TEST_F(ViewTest, TheSettingsViewAddsFoldersChoosesTheDefaultAndSetsTheLimit) {
  ImGui::GetIO().DisplaySize = ImVec2(960, 1000);  // all of it in view
  core_->state.Screen = Screen::Library;
  core_->state.Games.push_back(game("g0", Action::Play));
  core_->state.Settings.Folders = {{"/data/games", true, true, true, 1 << 30}, {"/mnt/disque/Jeux", false, false, true, 5LL << 30},
                                   {"/mnt/absent", false, false, false, -1}};
  core_->state.Settings.DownloadLimit = 5 << 19;
  frame();
  frame();
  click(view_->clicks("settings"));
  ASSERT_TRUE(view_->settingsOpen());
  EXPECT_NE(std::find(core_->calls.begin(), core_->calls.end(), "RefreshFolders"), core_->calls.end());
  EXPECT_EQ(view_->limit().text, "2,5");  // the field starts at the current cap
  frame();
  // The data directory's folder cannot be removed; the default has no
  // "Par défaut"; a missing folder's button is disabled.
  EXPECT_EQ(view_->folderRemove("/data/games").drawnFrame, -1);
  EXPECT_EQ(view_->folderDefault("/data/games").drawnFrame, -1);
  core_->calls.clear();
  click(view_->folderDefault("/mnt/absent"));
  click(view_->folderDefault("/mnt/disque/Jeux"));
  click(view_->folderRemove("/mnt/absent"));
  // A path typed and added with the button, a limit typed and sent with
  // Enter.
  click(view_->folderPath().min, view_->folderPath().max);
  type("/media/usb/Jeux");
  click(view_->clicks("addFolder"));
  click(view_->limit().min, view_->limit().max);
  for (int i = 0; i < 3; ++i) key(ImGuiKey_Backspace);
  type("20");
  pressEnter();
  frame();
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"SetDefaultFolder /mnt/disque/Jeux", "RemoveFolder /mnt/absent",
                                                    "AddFolder /media/usb/Jeux", "SetDownloadLimit 20"}));
  // Listed: the path leaves its field.
  EXPECT_EQ(view_->folderPath().text, "");
  // Escape out of the fields, or the header's link, returns to the library.
  click(ImVec2(940, 990), ImVec2(941, 991));
  key(ImGuiKey_Escape);
  EXPECT_FALSE(view_->settingsOpen());
  click(view_->clicks("settings"));
  ASSERT_TRUE(view_->settingsOpen());
  // The link back takes the place of the one just clicked: a second click
  // too soon would be a double click's.
  pause();
  click(view_->clicks("library"));
  EXPECT_FALSE(view_->settingsOpen());
  frame();
  EXPECT_GE(view_->action("g0").drawnFrame, 0);
}

// A folder games lie in asks before it leaves the list; one that does not
// exist may be made.
TEST_F(ViewTest, RemovingAFolderWithGamesAsksAndAMissingOneMayBeMade) {
  ImGui::GetIO().DisplaySize = ImVec2(960, 1000);
  core_->state.Screen = Screen::Library;
  core_->state.Settings.Folders = {{"/data/games", true, true, true, 1 << 30},
                                   {"/mnt/a", false, false, true, 1 << 30, true},
                                   {"/mnt/b", false, false, true, 1 << 30, false}};
  frame();
  frame();
  click(view_->clicks("settings"));
  frame();
  EXPECT_EQ(view_->folderDefault("/mnt/b").shown, "Choisir par d\u00e9faut");
  core_->calls.clear();
  click(view_->folderRemove("/mnt/b"));  // no game there: at once
  pause();
  click(view_->folderRemove("/mnt/a"));  // asks
  EXPECT_EQ(core_->calls, std::vector<std::string>{"RemoveFolder /mnt/b"});
  frame();
  EXPECT_EQ(view_->folderRemove("/mnt/a").shown, "Retirer");
  pause();
  click(view_->folderKeep("/mnt/a"));  // "Annuler"
  frame();
  EXPECT_NE(view_->folderDefault("/mnt/a").drawnFrame, -1);
  pause();
  click(view_->folderRemove("/mnt/a"));
  pause();
  click(view_->folderRemove("/mnt/a"));
  EXPECT_EQ(core_->calls.back(), "RemoveFolder /mnt/a");

  click(view_->folderPath().min, view_->folderPath().max);
  type("~/Jeux");
  // The refusal the core gives (this fake has it at once).
  core_->state.Settings.Err = Wrap(core::ErrFolderMissing, "core: game folder does not exist: x");
  click(view_->clicks("addFolder"));
  frame();
  frame();
  ASSERT_GE(view_->clicks("createFolder").drawnFrame, 0);
  pause();
  click(view_->clicks("createFolder"));
  EXPECT_EQ(core_->calls.back(), "CreateFolder ~/Jeux");
}

// The folder browser: opened at the field's path, into a folder, up, and
// the folder chosen goes into the field.
TEST_F(ViewTest, TheFolderBrowserFillsTheField) {
  ImGui::GetIO().DisplaySize = ImVec2(960, 1200);
  core_->state.Screen = Screen::Library;
  core_->state.Settings.Folders = {{"/data/games", true, true, true, 1 << 30}};
  frame();
  frame();
  click(view_->clicks("settings"));
  core_->calls.clear();
  click(view_->clicks("browse"));
  EXPECT_EQ(core_->calls.back(), "Browse ");
  core_->state.Browse = core::Listing{"/mnt", {"disque", "usb"}, nullptr, false};
  frame();
  frame();
  ASSERT_GE(view_->browseEntry("usb").drawnFrame, 0);
  pause();
  click(view_->browseEntry("usb"));
  EXPECT_EQ(core_->calls.back(), "Browse /mnt/usb");
  core_->state.Browse = core::Listing{"/mnt/usb", {}, nullptr, false};
  frame();
  pause();
  click(view_->clicks("browseUp"));
  EXPECT_EQ(core_->calls.back(), "Browse /mnt");
  pause();
  click(view_->clicks("browseChoose"));
  EXPECT_EQ(view_->folderPath().text, "/mnt/usb");
  frame();
  EXPECT_LT(view_->clicks("browseChoose").drawnFrame, ImGui::GetFrameCount());  // closed
}

// "Parcourir…" with the desktop's chooser: opened at the field's text, its
// answer goes into the field once, and the browser stays closed.
TEST_F(ViewTest, TheDesktopsChooserFillsTheField) {
  core_->state.Screen = Screen::Library;
  core_->desktopChooser = true;
  frame();
  click(view_->clicks("settings"));
  click(view_->folderPath().min, view_->folderPath().max);
  type("~/Jeux");
  click(view_->clicks("browse"));
  EXPECT_EQ(core_->calls.back(), "PickFolder ~/Jeux | Choisir un dossier de jeux");
  const std::string chosen = "/home/joueur/Mes Jeux/\u00e9t\u00e9";
  core_->state.Pick = core::Pick{core::PickPhase::Answered, 1, chosen, nullptr};
  frame();
  EXPECT_EQ(view_->folderPath().text, chosen);
  view_->folderPath().text = "/mnt/autre";
  frame();
  frame();
  EXPECT_EQ(view_->folderPath().text, "/mnt/autre");
  EXPECT_LT(view_->clicks("browseChoose").drawnFrame, 0);
}

// What else the chooser may answer leaves the field as it was: the player
// closed it, or it was closed from here; a location that is no local folder
// is refused under the field.
TEST_F(ViewTest, OtherAnswersOfTheDesktopsChooser) {
  struct Case {
    const char* name;
    core::PickPhase phase;
    Err err;
  };
  const Case cases[] = {
      {"closed by the player", core::PickPhase::Answered, nullptr},
      {"closed from here", core::PickPhase::None, nullptr},
      {"elsewhere", core::PickPhase::Answered, Wrap(portal::ErrNotLocal, "portal: chosen location is not a local folder: x")},
  };
  core_->state.Screen = Screen::Library;
  core_->desktopChooser = true;
  frame();
  click(view_->clicks("settings"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->folderPath().text = "/mnt/x";
    pause();
    click(view_->clicks("browse"));
    ASSERT_EQ(core_->calls.back(), "PickFolder /mnt/x | Choisir un dossier de jeux");
    core_->state.Pick = core::Pick{c.phase, core_->state.Pick.Round, "", c.err};
    frame();
    frame();
    EXPECT_EQ(view_->folderPath().text, "/mnt/x");
    const ImVec2 below(view_->folderPath().min.x, view_->folderPath().max.y);
    EXPECT_EQ(drawn(palette::errorText, below, ImVec2(below.x + 900, below.y + 60)), c.err != nullptr);
    EXPECT_LT(view_->clicks("browseChoose").drawnFrame, 0);
  }
}

// Pressed again while the chooser is open, "Parcourir…" closes it; so does
// leaving the settings. Each close is asked for once.
TEST_F(ViewTest, TheDesktopsChooserClosesFromTheLauncher) {
  core_->state.Screen = Screen::Library;
  core_->desktopChooser = true;
  frame();
  click(view_->clicks("settings"));
  click(view_->clicks("browse"));
  pause();
  click(view_->clicks("browse"));
  EXPECT_EQ(core_->calls.back(), "ClosePicker");
  core_->state.Pick.Phase = core::PickPhase::None;
  pause();
  click(view_->clicks("browse"));
  ASSERT_EQ(core_->state.Pick.Phase, core::PickPhase::Asking);
  pause();
  click(view_->clicks("library"));
  frame();
  frame();
  EXPECT_EQ(std::count(core_->calls.begin(), core_->calls.end(), "ClosePicker"), 2);
  EXPECT_EQ(core_->calls.back(), "ClosePicker");
}

TEST_F(ViewTest, ARefusedFolderStaysInItsFieldWithTheReasonBelow) {
  core_->state.Screen = Screen::Library;
  core_->state.Settings.Folders = {{"/data/games", true, true, true, 1 << 30}};
  frame();
  click(view_->clicks("settings"));
  click(view_->folderPath().min, view_->folderPath().max);
  type("Jeux");
  core_->state.Settings.Err = core::ErrFolderNotAbsolute;
  pressEnter();
  frame();
  EXPECT_EQ(core_->calls.back(), "AddFolder Jeux");
  EXPECT_EQ(view_->folderPath().text, "Jeux");
  const ImVec2 below(view_->folderPath().min.x, view_->folderPath().max.y);
  EXPECT_TRUE(drawn(palette::errorText, below, ImVec2(below.x + 900, below.y + 60)));
  // While a change is checked, nothing else is sent.
  core_->state.Settings.Busy = true;
  frame();
  click(view_->clicks("applyLimit"));
  EXPECT_EQ(core_->calls.back(), "AddFolder Jeux");
}

}  // namespace
}  // namespace velmorine::ui

namespace velmorine::ui {
namespace {

TEST_F(ViewTest, OfflineLineTriesTheServerAgainAndACardNeedingItDoesNothing) {
  core_->state.Screen = Screen::Library;
  core_->state.Offline = true;
  core_->state.CanSignOut = false;
  core::Card play = game("alpha", Action::Play), wait = game("beta", Action::NeedsConnection);
  core::Offer(play);
  core::Offer(wait);
  core_->state.Games = {play, wait};
  frame();
  const Click& retry = view_->clicks("retry");
  // At the top: above the first card.
  EXPECT_GT(retry.max.x, retry.min.x);
  EXPECT_LE(retry.max.y, view_->action("alpha").min.y);
  click(view_->action("beta"));
  click(view_->clicks("signOut"));
  click(retry);
  EXPECT_EQ(core_->calls, (std::vector<std::string>{"Start", "Retry"}));
  // While the answer is awaited, nothing more to press.
  core_->state.Reconnecting = true;
  frame();
  const ImVec2 min = retry.min, max = retry.max;
  click(min, max);
  EXPECT_EQ(core_->calls.size(), 2u);
}

}  // namespace
}  // namespace velmorine::ui
