// The launcher in a real window under Xvfb against the demo publisher:
// sign in with the keyboard, install a game with a click, play it. The
// screenshots are kept in the build tree (e2e-shots/) to be looked at.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fakeportal.h"
#include "tests/support/peer.h"

namespace velmorine::testing {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) { return WaitUntil(done, limit); }
std::string slurp(const std::string& path) { return Slurp(path); }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (display_ = 90; display_ < 200; ++display_) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(display_) + "-lock")) {
        break;
      }
    }
    disp_ = ":" + std::to_string(display_);
    xvfb_ = std::make_unique<Peer>(std::vector<std::string>{"Xvfb", disp_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                   tmp_.path() + "/xvfb.log");
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display_)); }, 10s));
    setenv("DISPLAY", disp_.c_str(), 1);
    // The sample games, published and signed with the publisher's tool, and
    // the publisher's server with an active account.
    const std::string pub = tmp_.path() + "/publish";
    const std::string tool = std::string(PUBLISH_TOOL) + " ";
    ASSERT_TRUE(Shell(tool + "game --id etoile --name 'Étoile filante' --version 1.2.0 --exe bin/run --from " + SAMPLES +
                      "/etoile --publish " + pub + " > /dev/null"));
    ASSERT_TRUE(Shell(tool + "game --id comete --name 'Comète' --version 2.0.0 --exe bin/run.exe --platform windows-x86_64 --from " +
                      SAMPLES + "/comete --publish " + pub + " > /dev/null"));
    ASSERT_TRUE(Shell(tool + "catalog --publish " + pub + " 'etoile=Un jeu de plateforme entre les astres.' comete > /dev/null"));
    ASSERT_TRUE(Shell(tool + "sign " + DEV_KEY + " " + pub + "/games.json " + pub + "/games/etoile.json " + pub + "/games/comete.json"));
    db_ = tmp_.path() + "/accounts.db";
    ASSERT_TRUE(Shell(std::string(SERVER) + " add --db " + db_ + " ana@example.org 'mot de passe'"));
    port_ = FreePort();
    publisher_ = std::make_unique<Peer>(std::vector<std::string>{SERVER, "serve", "--publish", pub, "--db", db_, "--port",
                                                                 std::to_string(port_)},
                                        tmp_.path() + "/server.log");
    ASSERT_TRUE(WaitForPort(port_));
    std::filesystem::create_directories(SHOTS);
  }
  void TearDown() override {
    launcher_.reset();
    publisher_.reset();
    xvfb_.reset();
  }

  void startLauncher() {
    setenv("HOME", tmp_.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_.path() + "/data").c_str(), 1);
    setenv("VELMORINE_URL", ("http://127.0.0.1:" + std::to_string(port_) + "/").c_str(), 1);
    unsetenv("http_proxy");
    launcher_ = std::make_unique<Peer>(std::vector<std::string>{LAUNCHER}, tmp_.path() + "/launcher.log");
    ASSERT_TRUE(Shell("timeout 15 xdotool search --sync --name '^Velmorine$' > /dev/null"));
  }
  void shot(const std::string& name) { Shell("import -window root " + std::string(SHOTS) + "/" + name + ".png"); }
  // The colour of one pixel of the screen, as "srgb(r,g,b)".
  std::string pixel(int x, int y) {
    const std::string file = tmp_.path() + "/probe.png";
    Shell("import -window root " + file);
    const std::string out = tmp_.path() + "/pixel.txt";
    Shell("convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]' info: > " + out);
    return slurp(out);
  }
  // A player's click: the pointer goes there, clicks, and moves on, out of
  // the window, so that a button changing under it later is not a button it
  // just clicked (such a button ignores presses for the double-click
  // interval).
  void clickAt(int x, int y) {
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1 mousemove 1200 760");
  }
  // How many pixels of a rectangle of the screen are near one colour
  // ("F2A0A0"): text is drawn antialiased, so few are exactly it.
  int pixels(const std::string& hex, int x, int y, int w, int h) {
    const std::string file = tmp_.path() + "/count.png", out = tmp_.path() + "/count.txt";
    Shell("import -window root " + file);
    Shell("convert " + file + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
          std::to_string(y) + " -fuzz 12% -fill lime -opaque '#" + hex +
          "' -fuzz 0 -fill black +opaque lime -format '%[fx:round(mean.g*w*h)]' info: > " + out);
    return std::atoi(slurp(out).c_str());
  }
  // The first and last row of one colour down a column of the screen, or
  // -1 and -1.
  std::pair<int, int> rowsOf(const std::string& hex, int x) {
    const std::string file = tmp_.path() + "/col.png", out = tmp_.path() + "/col.txt";
    Shell("import -window root " + file);
    Shell("convert " + file + " -crop 1x2000+" + std::to_string(x) + "+0 txt:- | grep '#" + hex + "' > " + out);
    std::ifstream in(out);
    int lo = -1, hi = -1;
    for (std::string line; std::getline(in, line);) {
      int px = 0, py = 0;
      if (std::sscanf(line.c_str(), "%d,%d:", &px, &py) != 2) continue;
      if (lo < 0) lo = py;
      hi = py;
    }
    return {lo, hi};
  }
  std::string data(const std::string& rel) const { return tmp_.path() + "/data/velmorine/" + rel; }
  // Presses Enter on the filled form and waits for the library's first card.
  void signInAndWaitForLibrary(const std::string& failShot) {
    Shell("xdotool key Return");
    if (!waitFor([&] { return std::filesystem::exists(data("session.json")); })) {
      shot(failShot);
      FAIL() << "no session saved; the screen is in " << failShot << ".png\n" << slurp(tmp_.path() + "/launcher.log");
    }
    // The first card's panel is drawn once the library shows, under the
    // search's row.
    ASSERT_TRUE(waitFor([&] { return pixel(60, 162) == "srgb(23,26,35)"; })) << pixel(60, 162);
  }
  // The mean height of the light pixels in a rectangle of the screen, or -1
  // when there are none: where the glyphs drawn there sit.
  double inkY(int x, int y, int w, int h) {
    const std::string file = tmp_.path() + "/ink.png", out = tmp_.path() + "/ink.txt";
    Shell("import -window root " + file);
    Shell("convert " + file + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
          std::to_string(y) + " -colorspace gray -threshold 55% txt:- > " + out);
    std::ifstream in(out);
    std::string line;
    double sum = 0;
    int n = 0;
    while (std::getline(in, line)) {
      int px = 0, py = 0;
      if (line.starts_with("#") || std::sscanf(line.c_str(), "%d,%d:", &px, &py) != 2) continue;
      if (line.find("#FFFFFF") == std::string::npos && line.find("white") == std::string::npos) continue;
      sum += py;
      ++n;
    }
    return n == 0 ? -1 : y + sum / n;
  }

  // One game of 30 MB, served at 6 MB/s so that its download can be caught.
  void serveLargeGame() {
    const std::string pub = tmp_.path() + "/publish", src = tmp_.path() + "/vaste";
    std::filesystem::create_directories(src + "/bin");
    std::filesystem::create_directories(src + "/data");
    std::filesystem::copy_file(std::string(SAMPLES) + "/etoile/bin/run", src + "/bin/run");
    ASSERT_TRUE(Shell("head -c 31457280 /dev/urandom > " + src + "/data/monde.pak"));
    const std::string tool = std::string(PUBLISH_TOOL) + " ";
    ASSERT_TRUE(Shell(tool + "game --id vaste --name 'Vaste Monde' --version 1.0.0 --exe bin/run --from " + src +
                      " --publish " + pub + " > /dev/null"));
    // Alone in the catalogue, its card first.
    ASSERT_TRUE(Shell(tool + "catalog --publish " + pub + " --remove etoile --remove comete 'vaste=Un grand monde.' > /dev/null"));
    ASSERT_TRUE(Shell(tool + "sign " + DEV_KEY + " " + pub + "/games.json " + pub + "/games/vaste.json"));
    publisher_.reset();
    port_ = FreePort();
    ASSERT_NO_FATAL_FAILURE(serve());
  }
  // The publisher's server on port_, at 6 MB/s.
  void serve() {
    publisher_ = std::make_unique<Peer>(std::vector<std::string>{SERVER, "serve", "--publish", tmp_.path() + "/publish", "--db",
                                                                 db_, "--port", std::to_string(port_), "--rate", "6291456"},
                                        tmp_.path() + "/server.log");
    ASSERT_TRUE(WaitForPort(port_));
  }
  uint64_t partSize(const std::string& rel) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(data(rel), ec);
    return ec ? 0 : n;
  }

  TempDir tmp_;
  int display_ = 90;
  std::string disp_;
  int port_ = 0;
  std::string db_;
  std::unique_ptr<Peer> xvfb_, publisher_, launcher_;
};

TEST_F(WindowTest, SignInInstallAndPlay) {
  startLauncher();
  ASSERT_TRUE(Shell("xprop -name Velmorine WM_CLASS | grep -q '\"velmorine\", \"velmorine\"'"));
  // Type only once the form is there (the "Se connecter" button's fill).
  ASSERT_TRUE(waitFor([&] { return pixel(480, 440) == "srgb(138,155,255)"; })) << pixel(480, 440);
  shot("1-sign-in");
  // The password shows "•", drawn where a bullet sits (the middle of the
  // small letters, about 1.7 px below the box's middle), not "*" (up by the
  // capitals, about 1.3 px above it): measured on this font, password box
  // 337-376, text from x = 304. The ink is read until it stays the same.
  Shell("xdotool type --delay 20 'ana@example.org' && xdotool key Tab && xdotool type --delay 20 'mot de passe'");
  double bullet = -1000, last = -2000;
  waitFor([&] {
    last = std::exchange(bullet, inkY(302, 341, 20, 30) - 356.5);
    return bullet > -10 && bullet == last;
  });
  shot("1b-password");
  ASSERT_GT(bullet, -10) << "no password glyph drawn";
  EXPECT_GT(bullet, 0.2) << "the password glyph sits like an asterisk (" << bullet << " px from the box's middle)";
  ASSERT_NO_FATAL_FAILURE(signInAndWaitForLibrary("x-not-signed-in"));
  // By name, "Comète" comes first: the search keeps "Étoile filante" alone.
  Shell("xdotool type --delay 20 etoile");
  std::this_thread::sleep_for(300ms);
  shot("2-library");
  // Install the first game with its button, then play it.
  clickAt(785, 204);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(data("games/etoile/installed.json")); }));
  std::this_thread::sleep_for(500ms);
  shot("3-installed");
  // "Vérifier les fichiers", left of "Désinstaller": the check of every
  // byte finds the game whole (and records it), and starts nothing.
  const std::string record = data("games/etoile/installed.ids");
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto recorded = std::filesystem::last_write_time(record);
  clickAt(773, 228);
  EXPECT_TRUE(waitFor([&] { return std::filesystem::last_write_time(record) != recorded; }));
  std::this_thread::sleep_for(300ms);
  shot("3b-checked");
  EXPECT_FALSE(std::filesystem::exists(data("games/etoile/ticket.txt")));
  clickAt(785, 204);
  if (!waitFor([&] { return slurp(data("games/etoile/ticket.txt")).size() > 32; })) {
    shot("x-not-playing");
    FAIL() << "the game did not start; the screen is in x-not-playing.png\n" << slurp(tmp_.path() + "/launcher.log");
  }
  std::this_thread::sleep_for(500ms);
  shot("4-playing");
  // The server accepts the game's ticket once.
  std::string ticket = slurp(data("games/etoile/ticket.txt"));
  ticket.pop_back();
  const std::string redeem = "curl -s -o /dev/null -w '%{http_code}' -X POST -d '{\"ticket\":\"" + ticket +
                             "\"}' http://127.0.0.1:" + std::to_string(port_) + "/api/ticket > " + tmp_.path() + "/code";
  Shell(redeem);
  EXPECT_EQ(slurp(tmp_.path() + "/code"), "200");
  Shell(redeem);
  EXPECT_EQ(slurp(tmp_.path() + "/code"), "401");
  // Let the game end, damage a file: the card offers "Réparer" after the check.
  Shell("pkill -f '" + data("games/etoile/bin/run") + "'");
  std::this_thread::sleep_for(300ms);
  std::ofstream(data("games/etoile/data/levels.txt")) << "abîmé";
  const auto ticketTime = std::filesystem::last_write_time(data("games/etoile/ticket.txt"));
  clickAt(785, 204);
  std::this_thread::sleep_for(1500ms);
  shot("5-repair");
  EXPECT_EQ(std::filesystem::last_write_time(data("games/etoile/ticket.txt")), ticketTime);  // not started
  clickAt(785, 204);  // "Réparer"
  ASSERT_TRUE(waitFor([&] { return slurp(data("games/etoile/data/levels.txt")).starts_with("niveau 1"); }));
  std::this_thread::sleep_for(500ms);
  clickAt(785, 204);  // "Jouer" again
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(data("games/etoile/ticket.txt")) ? false : std::filesystem::last_write_time(data("games/etoile/ticket.txt")) != ticketTime; }));
  std::this_thread::sleep_for(300ms);
  shot("6-playing-again");
  Shell("pkill -f '" + data("games/etoile/bin/run") + "'");
  // Signing out comes back to the form, the address still typed.
  clickAt(880, 44);
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(data("session.json")); }));
  std::this_thread::sleep_for(300ms);
  shot("7-signed-out");
}

TEST_F(WindowTest, InstallCancelResumeUninstall) {
  ASSERT_NO_FATAL_FAILURE(serveLargeGame());
  startLauncher();
  ASSERT_TRUE(waitFor([&] { return pixel(480, 440) == "srgb(138,155,255)"; })) << pixel(480, 440);
  Shell("xdotool type --delay 20 'ana@example.org' && xdotool key Tab && xdotool type --delay 20 'mot de passe'");
  ASSERT_NO_FATAL_FAILURE(signInAndWaitForLibrary("x-c-not-signed-in"));
  shot("c1-offer");
  const std::string part = data("games/vaste/data/monde.pak.part");
  auto partSize = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(part, ec);
    return ec ? 0 : n;
  };
  clickAt(785, 213);  // "Installer"
  ASSERT_TRUE(waitFor([&] { return partSize() > 3000000; }));
  shot("c2-downloading");
  clickAt(875, 287);  // "Annuler" on the progress line
  std::this_thread::sleep_for(1s);
  const auto kept = partSize();
  std::this_thread::sleep_for(700ms);
  shot("c3-cancelled");
  EXPECT_EQ(partSize(), kept) << "the download went on after Annuler";
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 31457280u);
  EXPECT_FALSE(std::filesystem::exists(data("games/vaste/installed.json")));
  clickAt(785, 213);  // "Reprendre": it resumes
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(data("games/vaste/installed.json")); }, 30s));
  std::this_thread::sleep_for(500ms);
  shot("c4-installed");
  clickAt(866, 228);  // "Désinstaller" under "Jouer"
  std::this_thread::sleep_for(500ms);
  shot("c5-asking");
  EXPECT_TRUE(std::filesystem::exists(data("games/vaste/installed.json")));  // only asked
  clickAt(785, 193);  // the button now reads "Désinstaller"
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(data("games/vaste")); }));
  std::this_thread::sleep_for(500ms);
  shot("c6-uninstalled");
}

TEST_F(WindowTest, AServerStoppedMidDownloadShowsOnTheCardAndRetryResumes) {
  ASSERT_NO_FATAL_FAILURE(serveLargeGame());
  startLauncher();
  ASSERT_TRUE(waitFor([&] { return pixel(480, 440) == "srgb(138,155,255)"; })) << pixel(480, 440);
  Shell("xdotool type --delay 20 'ana@example.org' && xdotool key Tab && xdotool type --delay 20 'mot de passe'");
  ASSERT_NO_FATAL_FAILURE(signInAndWaitForLibrary("x-s-not-signed-in"));
  const std::string part = "games/vaste/data/monde.pak.part";
  clickAt(785, 213);  // "Installer"
  ASSERT_TRUE(waitFor([&] { return partSize(part) > 3000000; }));
  publisher_.reset();  // the server goes away mid-download
  // The library stays; the card tells what happened in the error colour,
  // and its button offers to try again.
  const bool shown = waitFor([&] { return pixels("F2A0A0", 64, 100, 580, 200) > 20; }, 60s);
  shot("s1-server-gone");
  ASSERT_TRUE(shown) << "no error on the card";
  EXPECT_EQ(pixel(60, 162), "srgb(23,26,35)");  // the card's panel: still the library
  const auto [top, bottom] = rowsOf("8A9BFF", 700);
  const int retry = (top + bottom) / 2;
  ASSERT_GT(retry, 100) << "no enabled button on the card";
  const auto kept = partSize(part);
  EXPECT_GT(kept, 3000000u);
  // The server comes back; "Réessayer" resumes where the download stopped.
  ASSERT_NO_FATAL_FAILURE(serve());
  clickAt(785, retry);
  ASSERT_TRUE(waitFor([&] { return partSize(part) > kept; }));
  shot("s2-resumed");
  EXPECT_EQ(pixels("F2A0A0", 64, 100, 580, 200), 0);  // the error went with the new attempt
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(data("games/vaste/installed.json")); }, 30s));
  std::this_thread::sleep_for(500ms);
  shot("s3-installed");
}

TEST_F(WindowTest, WithoutTheServerTheLibraryOpensAndPlaysWhatThePublisherAllows) {
  const std::string pub = tmp_.path() + "/publish", tool = std::string(PUBLISH_TOOL) + " ";
  ASSERT_TRUE(Shell(tool + "catalog --publish " + pub + " --offline etoile > /dev/null"));
  ASSERT_TRUE(Shell(tool + "sign " + DEV_KEY + " " + pub + "/games.json"));
  startLauncher();
  ASSERT_TRUE(waitFor([&] { return pixel(480, 440) == "srgb(138,155,255)"; })) << pixel(480, 440);
  Shell("xdotool type --delay 20 'ana@example.org' && xdotool key Tab && xdotool type --delay 20 'mot de passe'");
  ASSERT_NO_FATAL_FAILURE(signInAndWaitForLibrary("x-o-not-signed-in"));
  // By name, "Comète" comes first: the search keeps "Étoile filante" alone.
  Shell("xdotool type --delay 20 etoile");
  std::this_thread::sleep_for(300ms);
  clickAt(785, 204);  // "Installer"
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(data("games/etoile/installed.json")); }));
  std::this_thread::sleep_for(300ms);
  // The server stops; the launcher starts again without it.
  launcher_.reset();
  publisher_.reset();
  startLauncher();
  // "Hors ligne · Réessayer" at the top, its link in the accent colour.
  const bool offline = waitFor([&] { return pixels("8A9BFF", 100, 76, 60, 22) > 10; });
  shot("o1-offline");
  ASSERT_TRUE(offline) << "no offline line\n" << slurp(tmp_.path() + "/launcher.log");
  const auto [top, bottom] = rowsOf("8A9BFF", 700);
  ASSERT_GT(top, 100) << "no enabled button";
  clickAt(785, (top + bottom) / 2);  // "Jouer"
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(data("games/etoile/ticket.txt")); }));
  std::this_thread::sleep_for(300ms);
  shot("o2-playing-offline");
  EXPECT_EQ(slurp(data("games/etoile/ticket.txt")), "\n");  // no ticket
  Shell("pkill -f '" + data("games/etoile/bin/run") + "'");
  // The server back, "Réessayer": online again, the line gone.
  ASSERT_NO_FATAL_FAILURE(serve());
  clickAt(127, 87);
  const bool online = waitFor([&] { return pixels("8A9BFF", 100, 76, 60, 14) == 0; });
  std::this_thread::sleep_for(300ms);
  shot("o3-online-again");
  EXPECT_TRUE(online);
}

TEST_F(WindowTest, AtScaleTwoTheWindowFitsASmallScreen) {
  // A 1600 x 1000 screen at 192 dpi: 960 x 600 dp would be 1920 x 1200.
  xvfb_.reset();
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display_);
  ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(socket); }, 10s));
  xvfb_ = std::make_unique<Peer>(
      std::vector<std::string>{"Xvfb", disp_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      tmp_.path() + "/xvfb.log");
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }, 10s));
  ASSERT_TRUE(Shell("xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER 'Xft.dpi: 192'"));
  startLauncher();
  const std::string out = tmp_.path() + "/geometry.txt";
  // As shown: the window exists, hidden, before it is fitted.
  ASSERT_TRUE(Shell("timeout 15 xdotool search --sync --onlyvisible --name '^Velmorine$' getwindowgeometry --shell > " + out));
  const std::string g = slurp(out);
  int w = 0, h = 0;
  for (std::string_view key : {"WIDTH=", "HEIGHT="}) {
    const size_t at = g.find(key);
    ASSERT_NE(at, std::string::npos) << g;
    (key == "WIDTH=" ? w : h) = std::atoi(g.c_str() + at + key.size());
  }
  EXPECT_EQ(w, 1600);
  EXPECT_EQ(h, 1000);
  // The form fits: "Créer un compte" (a secondary button's fill) shows above
  // the window's lower edge.
  ASSERT_TRUE(waitFor([&] { return rowsOf("21252F", 800).second > 0; }));
  std::this_thread::sleep_for(300ms);
  shot("h1-scale-two");
  EXPECT_LT(rowsOf("21252F", 800).second, 1000 - 20);
}

// "Parcourir…" asks the desktop's chooser over the launcher's window, here a
// portal of the test's own on a private session bus: the folder it answers
// (a space and an "é" in its name) goes into the field, and "Ajouter" adds
// it as a typed one. Pressed again while the chooser is open, "Parcourir…"
// closes it on the portal.
TEST_F(WindowTest, TheDesktopsChooserFillsTheFolderField) {
  PrivateBus bus;
  if (bus.Address().empty()) GTEST_SKIP() << bus.Why();
  const std::string folder = tmp_.path() + "/Mes Jeux/\u00e9t\u00e9";
  std::filesystem::create_directories(folder);
  auto portal = std::make_unique<FakePortal>(
      bus.Address(), PortalAnswer{.uris = {"file://" + tmp_.path() + "/Mes%20Jeux/%C3%A9t%C3%A9"}});
  ASSERT_TRUE(portal->Ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  startLauncher();
  unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the launcher has it; the next tests have none
  ASSERT_TRUE(waitFor([&] { return pixel(480, 440) == "srgb(138,155,255)"; })) << pixel(480, 440);
  Shell("xdotool type --delay 20 'ana@example.org' && xdotool key Tab && xdotool type --delay 20 'mot de passe'");
  ASSERT_NO_FATAL_FAILURE(signInAndWaitForLibrary("x-chooser-not-signed-in"));
  clickAt(801, 45);  // "Réglages"
  // The settings show: the field's fill, where the library has a card's.
  ASSERT_TRUE(waitFor([&] { return pixel(45, 352) == "srgb(33,37,47)"; })) << pixel(45, 352);
  clickAt(669, 338);  // "Parcourir…"
  ASSERT_TRUE(portal->WaitAsks(1));
  const PortalAsk ask = portal->Asks()[0];
  EXPECT_EQ(ask.title, "Choisir un dossier de jeux");
  EXPECT_TRUE(ask.flags.at("directory"));
  const std::string idFile = tmp_.path() + "/xid.txt";
  ASSERT_TRUE(Shell("xdotool search --name '^Velmorine$' > " + idFile));
  char parent[32];
  std::snprintf(parent, sizeof parent, "x11:%lx", std::stoul(slurp(idFile)));
  EXPECT_EQ(ask.parent, parent);
  // The answer reaches the field (its text drawn), and is added.
  ASSERT_TRUE(waitFor([&] { return inkY(50, 322, 540, 32) >= 0; }));
  shot("chooser-1-field");
  clickAt(799, 338);  // "Ajouter"
  ASSERT_TRUE(waitFor([&] { return slurp(data("settings.json")).find(folder) != std::string::npos; }))
      << slurp(data("settings.json"));
  shot("chooser-2-added");

  portal.reset();
  portal = std::make_unique<FakePortal>(bus.Address(), PortalAnswer{.kind = PortalAnswer::Kind::Never});
  ASSERT_TRUE(portal->Ready());
  // The folder's row pushed the field down.
  ASSERT_TRUE(waitFor([&] { return pixel(45, 450) == "srgb(33,37,47)"; })) << pixel(45, 450);
  clickAt(669, 436);
  ASSERT_TRUE(portal->WaitAsks(1));
  clickAt(669, 436);
  ASSERT_TRUE(portal->WaitClosed());
  EXPECT_EQ(portal->Closed()[0], portal->Asks()[0].handle);
}

}  // namespace
}  // namespace velmorine::testing

namespace velmorine::testing {
namespace {

// The launcher opened again on the same data (its desktop entry clicked
// twice): the second brings the first's window back and goes, quietly.
TEST_F(WindowTest, ASecondLauncherBringsTheFirstForwardAndGoes) {
  startLauncher();
  const std::string ids = tmp_.path() + "/ids";
  ASSERT_TRUE(Shell("xdotool search --name '^Velmorine$' > " + ids));
  const std::string window = slurp(ids).substr(0, slurp(ids).find('\n'));
  // Put out of sight, as a desktop hides a window (no window manager here
  // to minimise it).
  ASSERT_TRUE(Shell("xdotool windowunmap --sync " + window));
  ASSERT_FALSE(Shell("xdotool search --onlyvisible --name '^Velmorine$' > /dev/null"));

  Peer second({LAUNCHER}, tmp_.path() + "/second.log");
  const std::string stat = "/proc/" + std::to_string(second.pid()) + "/stat";
  ASSERT_TRUE(waitFor([&] { return slurp(stat).find(") Z ") != std::string::npos; }));
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(slurp(tmp_.path() + "/second.log"), "");
  EXPECT_TRUE(Shell("timeout 15 xdotool search --sync --onlyvisible --name '^Velmorine$' > /dev/null"));
  EXPECT_EQ(::kill(launcher_->pid(), 0), 0);  // the first plays on
}

}  // namespace
}  // namespace velmorine::testing
