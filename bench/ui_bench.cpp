// Frame cost of the library screen with 10 and with 1,000 games, headless
// (Dear ImGui without a window): prints microseconds per frame for each.
#include <chrono>
#include <cstdio>
#include <memory>

#include "ui/view.h"

using namespace velmorine;

namespace {

class StillCore : public ui::CoreOps {
 public:
  core::State state;
  core::State State() const override { return state; }
  void Start() override {}
  void SignIn(const std::string&, const std::string&) override {}
  void Register(const std::string&, const std::string&) override {}
  void BackToSignIn() override {}
  void Retry() override {}
  void SignOut() override {}
  void Act(const std::string&) override {}
};

double perFrame(int games) {
  auto fake = std::make_unique<StillCore>();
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
  const double ten = perFrame(10);
  const double thousand = perFrame(1000);
  std::printf("library frame: 10 games %.0f us, 1000 games %.0f us, ratio %.2f (goal <= 2)\n", ten, thousand, thousand / ten);
  ImGui::DestroyContext();
  return 0;
}
