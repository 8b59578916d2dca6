/*
 * Tests quoting and escaping, and a full Install of two identities under one temporary share
 * folder, checking each copy, icon and entry and their modes.
 */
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
  // The expected Exec values hold two passes. quoteExec puts one backslash before $, and
  // escapeValue doubles it, so the file holds \\$. A path backslash ends up as four.
  for (const auto& c : cases) EXPECT_EQ(escapeValue(quoteExec(c.path)), c.exec) << c.path;
  EXPECT_EQ(escapeValue("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
}

TEST(Desktop, InstallWritesCopyIconAndEntryOfItsIdentity) {
  // Two studios' launchers under one data home: each keeps its own files.
  testing::TempDir t;
  // The second name has quotes and a trailing backslash. Only the backslash is doubled in the
  // entry.
  struct Case {
    Identity who;
    std::string name;  // as the entry writes it
  } cases[] = {
      {{"velmorine", "Velmorine"}, "Velmorine"},
      {{"studio.lune", "\u00c9ditions \"Lune\"\\"}, "\u00c9ditions \"Lune\"\\\\"},
  };
  // Under a 077 mask, the 0755 and 0644 checked below show that the modes are set whatever the
  // process mask would allow.
  const mode_t old = umask(077);
  for (const auto& c : cases) {
    const std::string id(c.who.Id);
    store::Store st(t.path() + "/share/" + id);
    // The same download file is rewritten for each case, so each copy must hold its own id's text.
    std::ofstream(t.path() + "/download") << "launcher of " << id;
    ASSERT_EQ(Install(st, t.path() + "/download", "PNG of " + id, c.who), nullptr);
  }
  umask(old);
  auto mode = [](const std::string& p) {
    struct stat s{};
    stat(p.c_str(), &s);
    return s.st_mode & 0777;
  };
  for (const auto& c : cases) {
    const std::string id(c.who.Id);
    const std::string dir = t.path() + "/share/" + id;
    const std::string target = dir + "/bin/" + id;
    EXPECT_EQ(Target(store::Store(dir), c.who), target);
    EXPECT_EQ(ReadFile(target).value(), "launcher of " + id);
    EXPECT_EQ(mode(target), 0755u);
    EXPECT_EQ(ReadFile(dir + "/" + id + ".png").value(), "PNG of " + id);
    EXPECT_EQ(mode(dir + "/" + id + ".png"), 0644u);
    // Both entries land in the one share/applications folder, so each id must keep its own file
    // there.
    const std::string entry = t.path() + "/share/applications/" + id + ".desktop";
    EXPECT_EQ(mode(entry), 0644u);
    EXPECT_EQ(ReadFile(entry).value(),
              "[Desktop Entry]\nType=Application\nName=" + c.name + "\nComment=Lanceur des jeux " + c.name + "\n"
              "Exec=" + target + "\nIcon=" + dir + "/" + id + ".png\n"
              "Terminal=false\nCategories=Game;\nStartupWMClass=" + id + "\n");
  }
}

// The icon path gets only escapeValue, so its backslash is doubled once, unlike Exec's two passes.
TEST(Desktop, IconPathKeepsItsBackslashDoubled) {
  EXPECT_NE(Entry("/x", "/a\\b/velmorine.png", {"velmorine", "Velmorine"}).find("Icon=/a\\\\b/velmorine.png\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmorine::desktop
