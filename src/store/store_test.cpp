/*
 * Exercises the store's on-disk layout: where the data directory lies on each system, how Open
 * creates it, how session, receipt, manifest and settings files are written and read back, and how
 * a game can live in another folder. Each test builds a Store over a fresh TempDir and checks
 * exact bytes, permission bits and directory listings with the helpers below. Several tests change
 * the umask around a write, so the mode checked is the one the store chose rather than one the
 * process mask produced. Damaged files are written with put to show that readers fall back to
 * defaults or to not-found instead of failing.
 */
#include "store/store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"

namespace velmorine::store {
namespace {

using namespace std::chrono;

// Owns a unique directory for one test, made by mkdtemp on construction and removed with
// everything under it on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vm-store-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so tmpl must be a writable array; the name is
    // copied into path_ before tmpl goes out of scope.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so a directory
  // compares equal to 0700; a failed stat records a failure and yields 0.
  return st.st_mode & 07777;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  // Hidden entries are listed too, so a leftover temporary would show up; sorting makes the
  // comparison independent of directory order.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void put(const std::string& path, std::string_view bytes) {
  // An ASSERT in a void helper returns from put only, not from the calling test.
  ASSERT_EQ(MkdirAll(DirName(path), 0755), nullptr);
  ASSERT_EQ(WriteAtomic(path, bytes, 0644), nullptr);
}

Lookup env(std::map<std::string, std::string> vars) { return MapLookup(std::move(vars)); }

TEST(DirFor, Systems) {
  struct Case {
    std::string system;
    std::map<std::string, std::string> vars;
    std::string want;
    std::string id = "velmorine";
  } cases[] = {
      {"linux", {}, "/home/u/.local/share/velmorine"},
      {"linux", {}, "/home/u/.local/share/lune", "lune"},
      {"linux", {{"XDG_DATA_HOME", "/data"}}, "/data/studio.lune", "studio.lune"},
      {"linux", {{"XDG_DATA_HOME", "/data"}}, "/data/velmorine"},
      {"linux", {{"XDG_DATA_HOME", "/"}}, "/velmorine"},
      {"linux", {{"XDG_DATA_HOME", "relative/dir"}}, "/home/u/.local/share/velmorine"},
      {"windows", {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}}, "C:/Users/u/AppData/Local/Velmorine"},
      {"windows", {{"LOCALAPPDATA", "C:/Users/u/AppData/Local"}}, "C:/Users/u/AppData/Local/lune", "lune"},
      {"windows", {}, "store: LOCALAPPDATA is not set"},
      {"plan9", {}, "store: unsupported system plan9"},
  };
  // The home passed ends in a slash and the wanted paths show it is not doubled; a relative
  // XDG_DATA_HOME is treated like an unset one, and on windows the default id appears as Velmorine
  // while another id is kept as given.
  for (const auto& c : cases) {
    auto d = DirFor(c.system, env(c.vars), "/home/u/", c.id);
    // On success the path is compared, on failure the error text, so one want column covers both.
    EXPECT_EQ(d ? *d : d.error()->text(), c.want);
  }
}

TEST(Open, CreatesTheDirectoryAndNamesItsParts) {
  TempDir t;
  // A zero umask lets through any mode Open asks for, so the 0700 checked below is Open's own
  // choice.
  const mode_t old = umask(0);
  auto s = Open(t.path() + "/a/b/velmorine/");
  umask(old);
  ASSERT_TRUE(s) << s.error()->text();
  // The trailing slash is trimmed, and missing parents such as a are also created 0700.
  EXPECT_EQ(s->Dir(), t.path() + "/a/b/velmorine");
  EXPECT_EQ(modeOf(s->Dir()), 0700u);
  EXPECT_EQ(modeOf(t.path() + "/a"), 0700u);
  EXPECT_EQ(s->DataHome(), t.path() + "/a/b");
  EXPECT_EQ(s->BinDir(), s->Dir() + "/bin");
  EXPECT_EQ(s->GameDir("demo"), s->Dir() + "/games/demo");
  // A file in the way is an error naming the path.
  put(t.path() + "/file", "x");
  // file is a regular file, so no directory can be made beneath it.
  auto bad = Open(t.path() + "/file/velmorine");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error()->text().find(t.path() + "/file"), std::string::npos);
}

TEST(Session, RoundTripAndDamagedFiles) {
  TempDir t;
  Store s(t.path());
  EXPECT_FALSE(s.LoadSession());
  const mode_t old = umask(077);
  ASSERT_EQ(s.SaveSession({"a<b>&c@example.org", "tok\"en", "https://accounts.example.org/api/"}), nullptr);
  umask(old);
  const std::string file = t.path() + "/session.json";
  EXPECT_EQ(ReadFile(file).value(), R"({"email":"a\u003cb\u003e\u0026c@example.org","session":"tok\"en","service":"https://accounts.example.org/api/"})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(s.LoadSession(), (api::Session{"a<b>&c@example.org", "tok\"en", "https://accounts.example.org/api/"}));

  // Each text must give no session: an empty, missing or non-string session, text that is not
  // JSON, trailing bytes after the object, an empty file, or an array at the top.
  const char* noSession[] = {R"({"email":"a","session":""})", R"({"email":"a"})", R"({"email":"a","session":5})",
                             "not json", R"({"session":"x"} trailing)", "", R"(["x"])"};
  for (const char* text : noSession) {
    put(file, text);
    EXPECT_FALSE(s.LoadSession()) << text;
  }
  // The key is matched whatever its case, unknown keys are skipped, a null email reads as empty
  // and the missing service stays empty.
  put(file, R"({"Session":"x","other":[1,2],"email":null})");
  EXPECT_EQ(s.LoadSession(), (api::Session{"", "x"}));

  // Clearing twice succeeds both times: a missing file is not an error.
  EXPECT_EQ(s.ClearSession(), nullptr);
  EXPECT_EQ(s.ClearSession(), nullptr);
  EXPECT_FALSE(s.LoadSession());
}

TEST(Receipt, ExactBytesAndReading) {
  TempDir t;
  Store s(t.path());
  const Receipt r{"1.2.0", "linux-x86_64", "bin/run&go", sys_days{2026y / 12 / 15} + 1h + 2min + 3s + 500ms};
  // Under umask 077 a plain 0644 create would give 0600, so the 0644 checked below shows the
  // receipt's mode is set regardless of the mask.
  const mode_t old = umask(077);
  ASSERT_EQ(s.WriteReceipt("demo", r), nullptr);
  umask(old);
  const std::string file = t.path() + "/games/demo/installed.json";
  // Two-space indented JSON without a final newline; the & in exe is escaped, and installed_at is
  // UTC with a Z and only the fraction digits needed (.5 for 500 ms).
  EXPECT_EQ(ReadFile(file).value(),
            "{\n  \"version\": \"1.2.0\",\n  \"platform\": \"linux-x86_64\",\n  \"exe\": \"bin/run\\u0026go\",\n"
            "  \"installed_at\": \"2026-12-15T01:02:03.5Z\"\n}");
  EXPECT_EQ(modeOf(file), 0644u);
  auto back = s.Receipt("demo");
  // The outer result fails only on a read error; the inner optional is empty when no receipt is
  // found.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);

  // Missing: not found, no error. "{}": found and empty. Not JSON: not found.
  auto none = s.Receipt("other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  put(file, "{}");
  auto empty = s.Receipt("demo");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, Receipt{});
  // Text that is not JSON, a version of the wrong type or an unparseable time all count as not
  // found, not as errors.
  for (const char* bad : {"garbage", R"({"version":1})", R"({"installed_at":"yesterday"})"}) {
    put(file, bad);
    auto r2 = s.Receipt("demo");
    ASSERT_TRUE(r2) << bad;
    EXPECT_FALSE(*r2) << bad;
  }
  // Unreadable (a directory where the file should be): an error.
  ASSERT_EQ(std::filesystem::remove(file), true);
  // A directory at the file's name cannot be read as a file, which the outer result reports as an
  // error.
  ASSERT_EQ(MkdirAll(file, 0755), nullptr);
  EXPECT_FALSE(s.Receipt("demo"));
  std::filesystem::remove(file);

  EXPECT_EQ(s.RemoveReceipt("demo"), nullptr);
  EXPECT_EQ(s.RemoveReceipt("nothing-here"), nullptr);
}

TEST(Manifest, KeepsBytesUnchanged) {
  TempDir t;
  Store s(t.path());
  auto none = s.Manifest("demo");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string bytes = "{\"id\": \"demo\"}\n\x00\xff";
  ASSERT_EQ(s.WriteManifest("demo", bytes), nullptr);
  // The manifest is read back byte for byte as written.
  EXPECT_EQ(s.Manifest("demo")->value(), bytes);
  EXPECT_EQ(modeOf(t.path() + "/games/demo/manifest.json"), 0644u);
}

TEST(WriteAtomic, FailureLeavesNoTemporaryAndNoChange) {
  TempDir t;
  const std::string target = t.path() + "/d/target";
  // A directory at the final name makes the rename fail after the temporary
  // file was written, flushed and closed.
  ASSERT_EQ(MkdirAll(target + "/inside", 0755), nullptr);
  // The temporary is written, flushed and closed before the rename, which then fails because
  // target is a directory.
  Err e = WriteAtomic(target, "new", 0644);
  ASSERT_NE(e, nullptr);
  // The error names the rename and the temporary, a hidden file beside the target whose name
  // starts with .target.tmp-.
  EXPECT_EQ(e->text().rfind("rename " + t.path() + "/d/.target.tmp-", 0), 0u) << e->text();
  // Only target is left in d: the temporary was removed after the failure and target's contents
  // are untouched.
  EXPECT_EQ(names(t.path() + "/d"), std::vector<std::string>{"target"});
  EXPECT_EQ(names(target), std::vector<std::string>{"inside"});

  // Replacing an existing file: new content, exact mode, nothing else left.
  const std::string file = t.path() + "/d/file";
  put(file, "old");
  // 0751 differs from the 0644 put used, so the check shows the requested mode replaces the old
  // one exactly.
  ASSERT_EQ(WriteAtomic(file, "new", 0751), nullptr);
  EXPECT_EQ(ReadFile(file).value(), "new");
  EXPECT_EQ(modeOf(file), 0751u);
  EXPECT_EQ(names(t.path() + "/d"), (std::vector<std::string>{"file", "target"}));
}

TEST(Default, NeedsHome) {
  const char* home = getenv("HOME");
  std::string saved = home ? home : "";
  unsetenv("HOME");
  auto s = Default("velmorine");
  // HOME is put back before the assertions, so a failing check cannot leave it unset for later
  // tests.
  if (!saved.empty()) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error()->text(), "$HOME is not defined");
}


TEST(Placement, AGameWithoutPlacementStaysWhereItAlwaysWas) {
  TempDir d;
  Store st(d.path());
  EXPECT_EQ(st.Folder("g"), d.path() + "/games");
  EXPECT_EQ(st.GameDir("g"), d.path() + "/games/g");
  // Asking where a game lives does not create the places directory.
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/places"));
}

TEST(Placement, APlacedGameKeepsItsFolderEvenWhileItIsMissing) {
  TempDir d, disk;
  Store st(d.path());
  const std::string folder = disk.path() + "/Jeux";  // not there (yet)
  // The trailing slash is dropped when stored; the folder need not exist yet, and only g is
  // affected.
  ASSERT_EQ(st.Place("g", folder + "/"), nullptr);
  EXPECT_EQ(st.Folder("g"), folder);
  EXPECT_EQ(st.GameDir("g"), folder + "/g");
  EXPECT_EQ(st.GameDir("other"), d.path() + "/games/other");
  // Its receipt lives with the game: not found while the folder is missing,
  // found again when it comes back.
  EXPECT_FALSE(st.Receipt("g").value().has_value());
  ASSERT_EQ(MkdirAll(folder, 0755), nullptr);
  // A folder counts as present only once marked, so the receipt can be written and read there
  // after this.
  ASSERT_EQ(st.MarkFolder(folder), nullptr);
  ASSERT_EQ(st.WriteReceipt("g", Receipt{"1.0.0", "linux-x86_64", "run", {}}), nullptr);
  EXPECT_TRUE(std::filesystem::exists(folder + "/g/installed.json"));
  EXPECT_EQ(st.Receipt("g").value()->Version, "1.0.0");
  // Back to the data directory's folder: no placement file is left.
  ASSERT_EQ(st.Place("g", d.path() + "/games"), nullptr);
  EXPECT_EQ(st.GameDir("g"), d.path() + "/games/g");
  EXPECT_EQ(names(d.path() + "/places"), std::vector<std::string>{});
}

TEST(Placement, OnlyAMarkedFolderIsPresent) {
  TempDir d, disk;
  Store st(d.path());
  const std::string folder = disk.path() + "/Jeux";
  const std::string mark = folder + "/.velmorine-folder";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool present;
  } cases[] = {
      {"missing", [] {}, false},
      // The mount point of an unplugged disk: an empty folder.
      {"empty", [&] { std::filesystem::create_directories(folder); }, false},
      {"mark is a folder", [&] { std::filesystem::create_directories(mark); }, false},
      // A link to a regular file elsewhere stands for nothing here.
      {"mark is a link",
       [&] {
         // The link points at a regular file, so the case shows that the link itself is refused,
         // whatever it points at.
         put(d.path() + "/file", "x");
         std::filesystem::create_directories(folder);
         std::filesystem::create_symlink(d.path() + "/file", mark);
       },
       false},
      {"marked", [&] { ASSERT_EQ(st.MarkFolder(folder), nullptr); }, true},
  };
  for (const Case& c : cases) {
    // Each case starts with no folder at all, so an earlier case leaves nothing behind.
    std::filesystem::remove_all(folder);
    c.make();
    EXPECT_EQ(st.FolderPresent(folder), c.present) << c.name;
    EXPECT_EQ(st.FolderPresent(folder + "/"), c.present) << c.name;
  }
  // The data directory's own folder needs no mark, even before it exists.
  EXPECT_TRUE(st.FolderPresent(st.GamesFolder()));
}

TEST(Placement, NothingIsReadUnderAFolderThatIsNotPresent) {
  TempDir d, elsewhere;
  Store st(d.path());
  // A placement edited by hand names a folder the player never added, that
  // happens to hold something like a receipt.
  put(elsewhere.path() + "/g/installed.json", EncodeReceipt(Receipt{"1.0.0", "linux-x86_64", "run", {}}));
  // Place accepts the folder even though it is not marked; only reading under it is refused.
  ASSERT_EQ(st.Place("g", elsewhere.path()), nullptr);
  EXPECT_FALSE(st.Receipt("g").value().has_value());
  // CheckPlace reports ErrFolderGone for a placement into a folder that is not present, and
  // nothing for a game without a placement.
  EXPECT_TRUE(Is(st.CheckPlace("g"), ErrFolderGone));
  EXPECT_EQ(st.CheckPlace("other"), nullptr);
  ASSERT_EQ(st.MarkFolder(elsewhere.path()), nullptr);
  EXPECT_EQ(st.CheckPlace("g"), nullptr);
  EXPECT_EQ(st.Receipt("g").value()->Version, "1.0.0");
  EXPECT_EQ(st.PlacedFolders(), std::vector<std::string>{elsewhere.path()});
}

// An action locates the game once: its own files stay where it began,
// whatever the placement says meanwhile; the next action sees the change.
TEST(Placement, ALocatedGameKeepsItsPlaceForTheAction) {
  TempDir d, elsewhere;
  Store st(d.path());
  ASSERT_EQ(st.MarkFolder(elsewhere.path()), nullptr);
  // Locate fixes the folder and the game's directory now; reads and writes through at keep using
  // them after Place moves g.
  const GamePlace at = st.Locate("g");
  EXPECT_EQ(at.Folder, st.GamesFolder());
  EXPECT_EQ(at.Dir, st.GameDir("g"));
  ASSERT_EQ(st.Place("g", elsewhere.path()), nullptr);
  const Receipt r{"1.0.0", "linux-x86_64", "run", {}};
  ASSERT_EQ(st.WriteReceipt(at, r), nullptr);
  ASSERT_EQ(st.WriteManifest(at, "{}"), nullptr);
  EXPECT_EQ(st.Receipt(at).value(), r);
  EXPECT_EQ(st.Manifest(at).value(), "{}");
  EXPECT_TRUE(std::filesystem::exists(d.path() + "/games/g/installed.json"));
  // Looked up by name, g is now in the new folder, which holds no receipt.
  EXPECT_FALSE(st.Receipt("g").value().has_value());
  EXPECT_EQ(st.Locate("g").Dir, elsewhere.path() + "/g");
}

TEST(Placement, ANulInAFolderNameNamesNoFolder) {
  TempDir d, disk;
  Store st(d.path());
  // A marked folder holding other games: a NUL after its name would make
  // the game's directory the whole folder.
  ASSERT_EQ(st.MarkFolder(disk.path()), nullptr);
  // QuoteString escapes the NUL so the JSON file can carry it.
  const std::string nul = json::QuoteString(disk.path() + std::string(1, '\0'));
  put(d.path() + "/places/g.json", "{\"folder\":" + nul + "}");
  // A folder name containing NUL is refused, so the game falls back to the default folder rather
  // than the marked one.
  EXPECT_EQ(st.GameDir("g"), d.path() + "/games/g");
  EXPECT_FALSE(st.FolderPresent(disk.path() + std::string(1, '\0')));
  put(d.path() + "/settings.json", "{\"folders\":[" + nul + "],\"default_folder\":" + nul + "}");
  // Settings naming such a folder come back entirely as the defaults.
  EXPECT_EQ(st.LoadSettings(), Settings{});
}

TEST(Placement, ADamagedPlacementMeansTheDefaultFolder) {
  TempDir d;
  Store st(d.path());
  // Not JSON, a relative folder, a non-string folder and no folder all mean the default folder.
  for (const char* bytes : {"not json", "{\"folder\":\"relative/dir\"}", "{\"folder\":3}", "{}"}) {
    put(d.path() + "/places/g.json", bytes);
    EXPECT_EQ(st.GameDir("g"), d.path() + "/games/g") << bytes;
  }
}

TEST(SettingsFile, RoundTripsAndDefaultsWhenMissingOrDamaged) {
  TempDir d;
  Store st(d.path());
  EXPECT_EQ(st.LoadSettings(), Settings{});
  // 20 << 20 is 20971520; the second folder holds a space and a quote so that escaping must
  // round-trip.
  const Settings s{{"/mnt/disque/Jeux", "/home/a \"b\""}, "/mnt/disque/Jeux", 20 << 20};
  ASSERT_EQ(st.SaveSettings(s), nullptr);
  EXPECT_EQ(st.LoadSettings(), s);
  EXPECT_EQ(modeOf(d.path() + "/settings.json"), 0644u);
  struct Case {
    const char* bytes;
    Settings want;
  };
  // One million open brackets: reading must give the defaults instead of failing.
  const std::string nested(1000000, '[');
  // Wrong types, a negative limit, stray bytes before the object, an object for folders and a
  // number beyond double's range all reset every field, while in folders /a//b/ is cleaned to /a/b
  // and the relative entry is dropped.
  for (const Case& c : {Case{"garbage", {}}, Case{"{\"download_limit\":\"fast\"}", {}},
                        Case{"{\"download_limit\":-5,\"later\":1}", {}},
                        Case{"{\"folders\":[\"/a//b/\",\"rel\"]}", {{"/a/b"}, "", 0}},
                        Case{nested.c_str(), {}}, Case{"\xff\xfe{}", {}}, Case{"{\"folders\":{}}", {}},
                        Case{"{\"download_limit\":1e400}", {}}}) {
    put(d.path() + "/settings.json", c.bytes);
    EXPECT_EQ(st.LoadSettings(), c.want) << c.bytes;
  }
}

}  // namespace
}  // namespace velmorine::store
