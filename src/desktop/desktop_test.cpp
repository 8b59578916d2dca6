#include "desktop/desktop.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/peer.h"

namespace velmorine::desktop {
namespace {

TEST(Desktop, Quoting) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/home/ana/.local/share/velmorine/bin/velmorine", "/home/ana/.local/share/velmorine/bin/velmorine"},
      {"/home/ana b/bin/velmorine", "\"/home/ana b/bin/velmorine\""},
      {"/home/$ana/bin/velmorine", "\"/home/\\\\$ana/bin/velmorine\""},
      {"/home/a\\b/velmorine", "\"/home/a\\\\\\\\b/velmorine\""},
      {"/home/a`b\"c/v", "\"/home/a\\\\`b\\\\\"c/v\""},
      {"/home/a'b(c)/v", "\"/home/a'b(c)/v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeValue(quoteExec(c.path)), c.exec) << c.path;
  EXPECT_EQ(escapeValue("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
}

TEST(Desktop, InstallWritesCopyIconAndEntry) {
  testing::TempDir t;
  store::Store st(t.path() + "/share/velmorine");
  std::ofstream(t.path() + "/download") << "launcher bytes";
  const mode_t old = umask(077);
  ASSERT_EQ(Install(st, t.path() + "/download", "PNGBYTES"), nullptr);
  umask(old);
  auto mode = [](const std::string& p) {
    struct stat s{};
    stat(p.c_str(), &s);
    return s.st_mode & 0777;
  };
  const std::string target = t.path() + "/share/velmorine/bin/velmorine";
  EXPECT_EQ(Target(st), target);
  EXPECT_EQ(ReadFile(target).value(), "launcher bytes");
  EXPECT_EQ(mode(target), 0755u);
  EXPECT_EQ(ReadFile(t.path() + "/share/velmorine/velmorine.png").value(), "PNGBYTES");
  EXPECT_EQ(mode(t.path() + "/share/velmorine/velmorine.png"), 0644u);
  const std::string entry = t.path() + "/share/applications/velmorine.desktop";
  EXPECT_EQ(mode(entry), 0644u);
  EXPECT_EQ(ReadFile(entry).value(),
            "[Desktop Entry]\nType=Application\nName=Velmorine\nComment=Lanceur des jeux Velmorine\n"
            "Exec=" + target + "\nIcon=" + t.path() + "/share/velmorine/velmorine.png\n"
            "Terminal=false\nCategories=Game;\nStartupWMClass=velmorine\n");
}

TEST(Desktop, IconPathKeepsItsBackslashDoubled) {
  EXPECT_NE(Entry("/x", "/a\\b/velmorine.png").find("Icon=/a\\\\b/velmorine.png\n"), std::string::npos);
}

}  // namespace
}  // namespace velmorine::desktop
