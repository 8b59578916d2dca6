// Frame cost of the library screen with 10 and with 1,000 games, headless
// (Dear ImGui without a window): prints microseconds per frame for each,
// for frames where the core did not change (hover, scrolling, the caret)
// and for frames that each follow a change (a download's progress). The
// core builds a change's snapshot on the thread that made the change; that
// cost is printed on its own line. The same with every game carrying a
// picture: the cards in view draw theirs, decoded beforehand.
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ui/view.h"

using namespace velmorine;

namespace {

class StillCore : public core::Ops {
 public:
  core::State state;
  bool changing = false;
  // Two snapshots with equal content, handed out in turn after each change.
  std::shared_ptr<const core::State> snapshots[2];
  core::State State() const override { return state; }
  std::shared_ptr<const core::State> Snapshot() const override { return snapshots[changes % 2]; }
  uint64_t Changes() const override { return changing ? ++changes : changes; }
  mutable uint64_t changes = 0;
  void Start() override {}
  void SignIn(const std::string&, const std::string&) override {}
  void Register(const std::string&, const std::string&, const std::string&) override {}
  void BackToSignIn() override {}
  void Retry() override {}
  void SignOut() override {}
  void Act(const std::string&) override {}
  void InstallElsewhere(const std::string&) override {}
  void Cancel(const std::string&) override {}
  void StopGame(const std::string&) override {}
  void Uninstall(const std::string&) override {}
  void AddFolder(const std::string&) override {}
  void CreateFolder(const std::string&) override {}
  void Browse(const std::string&) override {}
  void RemoveFolder(const std::string&) override {}
  void SetDefaultFolder(const std::string&) override {}
  void SetDownloadLimit(const std::string&) override {}
  void RefreshFolders() override {}
  void CoverRefused(const std::string&, uint64_t) override {}
};

// Textures as numbers: the window's GL calls are not what is measured.
class CountingDevice : public ui::Pictures::Device {
 public:
  ImTextureID Create(const cover::Pixels&) override { return reinterpret_cast<ImTextureID>(++next_); }
  void Destroy(ImTextureID) override {}

 private:
  intptr_t next_ = 0;
};

// A folder of 1,000 pictures (960 x 540 PNG), one per game.
std::string picturesDir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  char tmpl[] = "/tmp/vm-ui-bench-XXXXXX";
  dir = mkdtemp(tmpl);
  std::vector<unsigned char> px(960 * 540 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>((i / 3 % 960) * 255 / 960 + (i % 3) * 40);
  std::string png;
  stbi_write_png_to_func([](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); },
                         &png, 960, 540, 3, px.data(), 960 * 3);
  for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/" + std::to_string(i) + ".png", std::ios::binary) << png;
  std::atexit([] { std::filesystem::remove_all(dir); });
  return dir;
}

// The library screen's state with that many games, half of them installed.
core::State library(int games, bool covers = false) {
  core::State s;
  s.Screen = core::Screen::Library;
  s.Email = "ana@example.org";
  for (int i = 0; i < games; ++i) {
    core::Card c;
    c.ID = "game-" + std::to_string(i);
    c.Name = "Jeu numéro " + std::to_string(i);
    c.Tagline = "Une courte description qui tient sur une ligne.";
    c.Available = "1.2.0";
    c.Installed = i % 2 ? "1.2.0" : "";
    c.Action = i % 2 ? core::Action::Play : core::Action::Install;
    if (covers) c.Cover = picturesDir() + "/" + std::to_string(i) + ".png";
    core::Offer(c);
    s.Games.push_back(c);
  }
  return s;
}

size_t textures = 0;  // the pictures drawn by the last perFrame

double perFrame(int games, bool changing, bool covers = false) {
  auto fake = std::make_unique<StillCore>();
  fake->changing = changing;
  fake->state = library(games, covers);
  for (auto& snapshot : fake->snapshots) snapshot = std::make_shared<const core::State>(fake->state);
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
  view.SetPictures(std::make_unique<ui::Pictures>(std::make_unique<CountingDevice>(), nullptr, 960, 540));
  auto frame = [&] {
    ImGui::NewFrame();
    view.frame();
    ImGui::Render();
  };
  for (int i = 0; i < 10; ++i) frame();
  // Until the pictures in view are all there (decoded on their thread).
  for (int i = 0; covers && i < 2000 && view.pictures()->Waiting() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    frame();
  }
  frame();
  const int n = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) frame();
  textures = view.pictures()->Live();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

// What the core pays per change to build a snapshot of that many games.
double perSnapshot(int games) {
  const core::State state = library(games);
  const int n = 300;
  std::shared_ptr<const core::State> published;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) published = std::make_shared<const core::State>(state);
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
    const double tenCovered = perFrame(10, changing, true);
    const double thousandCovered = perFrame(1000, changing, true);
    std::printf("library frame with pictures, %s: 10 games %.0f us, 1000 games %.0f us (%zu pictures drawn), "
                "ratio %.2f (goal < 2); 1000 games with pictures against 10 without %.2f\n",
                changing ? "after each change" : "nothing changed", tenCovered, thousandCovered, textures,
                thousandCovered / tenCovered, thousandCovered / ten);
  }
  std::printf("snapshot of 1000 games built by the core per change, off the window's thread: %.0f us\n", perSnapshot(1000));
  ImGui::DestroyContext();
  return 0;
}
