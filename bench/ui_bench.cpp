// Frame cost of the library screen with 10 and with 1,000 games, headless
// (Dear ImGui without a window): prints microseconds per frame for each,
// for frames where the core did not change (hover, scrolling, the caret)
// and for frames that each follow a change (a download's progress).
#include <chrono>
#include <cstdio>
#include <memory>

#include "ui/view.h"

using namespace velmorine;

namespace {

class StillCore : public ui::CoreOps {
 public:
  core::State state;
  bool changing = false;
  core::State State() const override { return state; }
  uint64_t Changes() const override { return changing ? ++changes : changes; }
  mutable uint64_t changes = 0;
  void Start() override {}
  void SignIn(const std::string&, const std::string&) override {}
  void Register(const std::string&, const std::string&) override {}
  void BackToSignIn() override {}
  void Retry() override {}
  void SignOut() override {}
  void Act(const std::string&) override {}
};

double perFrame(int games, bool changing) {
  auto fake = std::make_unique<StillCore>();
  fake->changing = changing;
  fake->state.Screen = core::Screen::Library;
  fake->state.Email = "ana@example.org";
  for (int i = 0; i < games; ++i) {
    core::Card c;
    c.ID = "game-" + std::to_string(i);
    c.Name = "Jeu numéro " + std::to_string(i);
    c.Tagline = "Une courte description qui tient sur une ligne.";
    c.Available = "1.2.0";
    c.Installed = i % 2 ? "1.2.0" : "";
    c.Action = i % 2 ? core::Action::Play : core::Action::Install;
    fake->state.Games.push_back(c);
  }
  ImGuiIO& io = ImGui::GetIO();
  ui::Theme th;
  static ui::Fonts fonts;
  static bool built = false;
  if (!built) {
    fonts = ui::LoadFonts(io.Fonts, 1);
    io.Fonts->Build();
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    built = true;
  }
  th.fonts = fonts;
  ui::View view(th, ui::Logo{}, std::move(fake), nullptr);
  auto frame = [&] {
    ImGui::NewFrame();
    view.frame();
    ImGui::Render();
  };
  for (int i = 0; i < 10; ++i) frame();
  const int n = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) frame();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(960, 600);
  io.DeltaTime = 1.0f / 60;
  for (const bool changing : {false, true}) {
    const double ten = perFrame(10, changing);
    const double thousand = perFrame(1000, changing);
    std::printf("library frame, %s: 10 games %.0f us, 1000 games %.0f us, ratio %.2f (goal <= 2)\n",
                changing ? "after each change" : "nothing changed", ten, thousand, thousand / ten);
  }
  ImGui::DestroyContext();
  return 0;
}
