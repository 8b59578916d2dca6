#include "ui/pictures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "core/core.h"
#include "core/state.h"
#include "durable/sha256.h"
#include "tests/support/headless.h"
#include "tests/support/quietcore.h"
#include "tests/support/peer.h"
#include "tests/support/picture.h"
#include "ui/view.h"

namespace velmorine::ui {
namespace {

using namespace std::chrono_literals;

// Textures as numbers; the live ones are a set.
class FakeDevice : public Pictures::Device {
 public:
  explicit FakeDevice(std::set<intptr_t>& live) : live_(live) {}
  ImTextureID Create(const cover::Pixels& px) override {
    EXPECT_EQ(px.RGBA.size(), static_cast<size_t>(px.W) * px.H * 4);
    live_.insert(++next_);
    return reinterpret_cast<ImTextureID>(next_);
  }
  void Destroy(ImTextureID id) override { EXPECT_EQ(live_.erase(reinterpret_cast<intptr_t>(id)), 1u); }

 private:
  std::set<intptr_t>& live_;
  intptr_t next_ = 0;
};

// Counts the decoder's calls for a frame, so that tests wait on them.
struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> fn() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  // Waits until at least want notices came.
  bool wait(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return n >= want; });
  }
};

std::string sha(std::string_view bytes) {
  durable::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

// A kept picture, named by its digest as the core's cache names them, in
// a folder of its own (several may hold the same bytes).
std::string write(const std::string& dir, const std::string& folder, const std::string& bytes,
                  std::optional<std::string> name = std::nullopt) {
  std::filesystem::create_directories(dir + "/" + folder);
  const std::string path = dir + "/" + folder + "/" + name.value_or(sha(bytes));
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(Pictures, OnlyWhatIsAskedForHasATexture) {
  testing::TempDir dir;
  std::set<intptr_t> live;
  Notices notices;
  Pictures pics(std::make_unique<FakeDevice>(live), notices.fn(), 320, 180);
  const std::string wide = write(dir.path(), "wide.png", testing::PNG(1280, 720));
  const std::string jpeg = write(dir.path(), "small.jpg", testing::JPEG(100, 50));
  pics.BeginFrame();
  EXPECT_FALSE(pics.Get(wide));  // asked for: decoded meanwhile
  EXPECT_FALSE(pics.Get(jpeg));
  ASSERT_TRUE(notices.wait(2));
  pics.BeginFrame();
  auto a = pics.Get(wide), b = pics.Get(jpeg);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size.x, 320);  // no larger than it is drawn
  EXPECT_EQ(a->size.y, 180);
  EXPECT_EQ(b->size.x, 100);
  EXPECT_EQ(live.size(), 2u);
  // A frame without the wide picture releases it; asked for again, it is
  // decoded again.
  pics.BeginFrame();
  EXPECT_TRUE(pics.Get(jpeg));
  pics.BeginFrame();
  EXPECT_EQ(live.size(), 1u);
  EXPECT_EQ(pics.Live(), 1u);
  EXPECT_FALSE(pics.Get(wide));
  ASSERT_TRUE(notices.wait(3));
  pics.BeginFrame();
  EXPECT_TRUE(pics.Get(wide));
}

TEST(Pictures, UnusablePicturesNeverHaveOne) {
  testing::TempDir dir;
  std::set<intptr_t> live;
  Notices notices;
  Pictures pics(std::make_unique<FakeDevice>(live), notices.fn(), 320, 180);
  const std::string png = testing::PNG(64, 64);
  const std::vector<std::string> paths = {
      write(dir.path(), "text", "not a picture"),
      write(dir.path(), "wide.png", testing::PNG(4097, 4)),
      write(dir.path(), "big.png", png + std::string(cover::kMaxBytes, '\0')),
      write(dir.path(), "cut.png", png.substr(0, png.size() / 2)),
      dir.path() + "/missing.png",
      // Changed on disk since it was checked: not the bytes its name holds.
      write(dir.path(), "swapped.png", testing::PNG(32, 32), sha(png)),
      write(dir.path(), "not a digest", png, "cover.png"),
  };
  for (int frame = 0; frame < 3; ++frame) {
    pics.BeginFrame();
    for (const std::string& p : paths) EXPECT_FALSE(pics.Get(p)) << p;
    if (frame == 0) {
      ASSERT_TRUE(notices.wait(static_cast<int>(paths.size())));
    }
  }
  EXPECT_TRUE(live.empty());
  {
    std::lock_guard lock(notices.mu);
    EXPECT_EQ(notices.n, static_cast<int>(paths.size()));  // each tried once
  }
}

TEST(Pictures, ChangedCopiesGoBackAndALaterCopyIsDecoded) {
  testing::TempDir dir;
  std::set<intptr_t> live;
  Notices notices;
  Pictures pics(std::make_unique<FakeDevice>(live), notices.fn(), 320, 180);
  const std::string png = testing::PNG(64, 64);
  // Swapped after its check, and the very bytes signed that make no
  // picture: only the first may be fetched again to any end.
  const std::string swapped = write(dir.path(), "swapped", testing::PNG(32, 32), sha(png));
  const std::string unusable = write(dir.path(), "unusable", "not a picture");
  pics.BeginFrame();
  EXPECT_FALSE(pics.Get(swapped));
  EXPECT_FALSE(pics.Get(unusable));
  ASSERT_TRUE(notices.wait(2));
  const auto refused = pics.TakeRefused();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].path, swapped);
  EXPECT_EQ(refused[0].copy, 0u);
  EXPECT_TRUE(pics.TakeRefused().empty());  // each once
  // Made whole again: the copy that failed is not tried again, a later
  // copy is.
  write(dir.path(), "swapped", png);
  for (int frame = 0; frame < 3; ++frame) {
    pics.BeginFrame();
    EXPECT_FALSE(pics.Get(swapped, 0));
  }
  pics.BeginFrame();
  EXPECT_FALSE(pics.Get(swapped, 1));
  ASSERT_TRUE(notices.wait(3));
  pics.BeginFrame();
  auto t = pics.Get(swapped, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size.x, 64);
  EXPECT_TRUE(pics.TakeRefused().empty());
  std::lock_guard lock(notices.mu);
  EXPECT_EQ(notices.n, 3);
}

// A core that hands out a library of covered games.
class Library : public testing::QuietCore {
 public:
  void CoverRefused(const std::string& path, uint64_t copy) override { refused.emplace_back(path, copy); }
  std::vector<std::pair<std::string, uint64_t>> refused;
};

class CoverView : public ::testing::Test {
 protected:
  CoverView() {
    auto lib = std::make_unique<Library>();
    lib->state.Screen = core::Screen::Library;
    for (int i = 0; i < 50; ++i) {
      core::Card c;
      c.ID = "game-" + std::to_string(i);
      c.Name = "Jeu " + std::to_string(i);
      c.Tagline = "Un jeu";
      c.Available = "1.0.0";
      c.Size = 1000;
      c.Cover = write(dir_.path(), c.ID + ".png", testing::PNG(160, 90, 0x102030 + i));
      lib->state.Games.push_back(c);
    }
    lib_ = lib.get();
    view_ = std::make_unique<View>(imgui_.theme(), Logo{}, std::move(lib), [] {});
    view_->SetPictures(std::make_unique<Pictures>(std::make_unique<FakeDevice>(live_), notices_.fn(), 960, 540));
  }
  void frame() { testing::Headless::Frame(*view_); }
  // The textures the last frame drew with, the font's aside.
  static std::set<intptr_t> drawnTextures() {
    std::set<intptr_t> out;
    const ImDrawData* d = ImGui::GetDrawData();
    for (int i = 0; i < d->CmdListsCount; ++i) {
      for (const ImDrawCmd& cmd : d->CmdLists[i]->CmdBuffer) {
        if (cmd.TextureId != ImGui::GetIO().Fonts->TexID && cmd.ElemCount > 0) {
          out.insert(reinterpret_cast<intptr_t>(cmd.TextureId));
        }
      }
    }
    return out;
  }
  // Frames until every card drawn shows its picture.
  void settle() {
    for (int round = 0; round < 200; ++round) {
      int seen = 0;
      {
        std::lock_guard lock(notices_.mu);
        seen = notices_.n;
      }
      frame();
      if (view_->pictures()->Waiting() == 0) {
        frame();
        EXPECT_EQ(drawnTextures(), live_);
        return;
      }
      notices_.wait(seen + 1);
    }
    ADD_FAILURE() << "pictures never settled";
  }

  testing::Headless imgui_{ImVec2(1600, 700)};  // first: outlives the view
  testing::TempDir dir_;
  std::set<intptr_t> live_;
  Notices notices_;
  Library* lib_ = nullptr;
  std::unique_ptr<View> view_;
};

TEST_F(CoverView, TexturesOnlyForCardsNearTheView) {
  settle();
  // A screenful of cards and one more row on either side, not fifty: at
  // 1600 px the cards are a grid of four columns, two rows in view.
  const size_t first = live_.size();
  EXPECT_GE(first, 4u);
  EXPECT_LE(first, 12u);
  // Scrolled to the end: the first cards' textures go, the last ones come.
  const std::set<intptr_t> top = live_;
  ImGui::GetIO().MouseWheel = -1000;
  ImGui::GetIO().MousePos = ImVec2(800, 400);
  frame();
  ImGui::GetIO().MouseWheel = 0;
  settle();
  EXPECT_LE(live_.size(), 12u);
  for (intptr_t t : top) EXPECT_FALSE(live_.contains(t));
  // Another screen: no picture is kept for it.
  lib_->state.Screen = core::Screen::SignInForm;
  frame();
  frame();
  EXPECT_TRUE(live_.empty());
}

TEST_F(CoverView, NarrowWindowsAndPlainCardsDrawNoPicture) {
  settle();
  // With too narrow a band between the text and the button, no picture,
  // and the textures go.
  ImGui::GetIO().DisplaySize = ImVec2(560, 700);
  frame();
  frame();
  EXPECT_TRUE(drawnTextures().empty());
  EXPECT_TRUE(live_.empty());
  // Cards without a picture draw none, wide or narrow.
  ImGui::GetIO().DisplaySize = ImVec2(1600, 700);
  for (auto& c : lib_->state.Games) c.Cover.clear();
  frame();
  frame();
  EXPECT_TRUE(drawnTextures().empty());
}

// Every vertex of the last frame, in order.
std::vector<ImDrawVert> drawnVertices() {
  std::vector<ImDrawVert> out;
  const ImDrawData* d = ImGui::GetDrawData();
  for (int i = 0; i < d->CmdListsCount; ++i) out.insert(out.end(), d->CmdLists[i]->VtxBuffer.begin(), d->CmdLists[i]->VtxBuffer.end());
  return out;
}

TEST_F(CoverView, ACardIsLaidOutAgainWhenItsPictureArrives) {
  // A tagline that fits beside the button, but wraps beside a picture: the
  // card grows when its picture comes, as a card drawn with it at once.
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  std::vector<std::string> covers;
  for (auto& c : lib_->state.Games) {
    c.Tagline = "Explorez une galaxie qui change \u00e0 chaque partie, encore et encore.";
    covers.push_back(std::exchange(c.Cover, ""));
  }
  auto plain = std::make_unique<View>(imgui_.theme(), Logo{}, std::make_unique<Library>(*lib_), [] {});
  testing::Headless::Frame(*plain);
  for (size_t i = 0; i < covers.size(); ++i) lib_->state.Games[i].Cover = covers[i];
  auto fresh = std::make_unique<View>(imgui_.theme(), Logo{}, std::make_unique<Library>(*lib_), [] {});
  // The first view sees the same cards, now with their pictures.
  auto* seen = dynamic_cast<Library*>(&plain->core());
  ASSERT_NE(seen, nullptr);
  seen->state = lib_->state;
  for (int i = 0; i < 2; ++i) testing::Headless::Frame(*fresh);
  const std::vector<ImDrawVert> want = drawnVertices();
  for (int i = 0; i < 2; ++i) testing::Headless::Frame(*plain);
  const std::vector<ImDrawVert> got = drawnVertices();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].pos.y, want[i].pos.y) << "vertex " << i;
  }
}

TEST_F(CoverView, ALongErrorLineLeavesThePictureItsBand) {
  // The error wraps beside the picture rather than taking its band, in a
  // window of the size the launcher opens at.
  ImGui::GetIO().DisplaySize = ImVec2(960, 600);
  for (auto& c : lib_->state.Games) c.Err = core::ErrDefaultFolderMissing;
  settle();
  EXPECT_GE(live_.size(), 2u);
}

TEST_F(CoverView, ACopyChangedOnDiskGoesBackToTheCore) {
  // The first card's picture is swapped after its check: the view hands
  // the refusal to the core, once, and draws the copy the core fetches
  // again.
  const core::Card first = lib_->state.Games[0];
  const std::string bytes = testing::Slurp(first.Cover);
  write(dir_.path(), first.ID + ".png", testing::PNG(160, 90, 0xFFFFFF), BaseName(first.Cover));
  settle();
  const size_t drawn = live_.size();
  ASSERT_EQ(lib_->refused.size(), 1u);
  EXPECT_EQ(lib_->refused[0], std::make_pair(first.Cover, uint64_t{0}));
  write(dir_.path(), first.ID + ".png", bytes, BaseName(first.Cover));
  lib_->state.Games[0].CoverCopy = 1;
  settle();
  EXPECT_EQ(live_.size(), drawn + 1);
  EXPECT_EQ(lib_->refused.size(), 1u);
}

}  // namespace
}  // namespace velmorine::ui
