// The publisher's tool: what it publishes the launcher accepts, what the
// launcher would refuse it refuses with the launcher's own words.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "manifest/manifest.h"
#include "remote/kept.h"
#include "store/store.h"
#include "tests/e2e/process.h"
#include "tests/support/gamebuild.h"
#include "tests/support/peer.h"
#include "tests/support/picture.h"
#include "trust/trust.h"

namespace velmorine::testing {
namespace {

// The tool runs with an empty environment, so nothing from the test's own HOME, PATH or proxy
// variables reaches it; status 0 is success and 1 is what every refusal here is expected to
// return.
Outcome publish(const std::vector<std::string>& args) { return RunProgram(PUBLISH_TOOL, {}, args); }

// A launcher archive as scripts/release makes it, of binary (stripped).
std::string launcherArchive(const std::string& dir, const std::string& binary, const std::string& name) {
  // A stage folder for each archive name keeps two archives built in the same dir from mixing
  // their binaries.
  const std::string stage = dir + "/stage-" + name;
  std::filesystem::create_directories(stage);
  // Shell failures are only recorded, and the path is returned anyway, so a failed strip or tar
  // shows up both here and in the tool's complaint about the archive.
  EXPECT_TRUE(Shell("strip -o " + stage + "/velmorine " + binary));
  // The archive holds one member, velmorine, at its root.
  EXPECT_TRUE(Shell("tar -C " + stage + " -czf " + dir + "/" + name + " velmorine"));
  return dir + "/" + name;
}

void overwrite(const std::string& path, const std::string& bytes) {
  // Truncating makes the file hold exactly these bytes, which the damage steps need so that no
  // tail of the old content survives.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A publish tree as a studio makes it: a game with a big file and its chunk
// index, a picture, the launcher, all signed.
struct Tree {
  // keys is the folder keygen filled, pub the publish tree, cover the demo picture's URL relative
  // to pub (empty when the catalogue did not parse to exactly one game with a cover).
  std::string keys, pub, cover;
};

// The steps run in this order because sign comes last: it covers the three documents as game,
// catalog and launcher left them, and any later rewrite would make verify report a document
// changed after signing.
Tree signedTree(const std::string& dir) {
  Tree t{dir + "/keys", dir + "/pub", ""};
  const std::string build = dir + "/build";
  EXPECT_EQ(publish({"keygen", t.keys}).status, 0);
  std::filesystem::create_directories(build + "/bin");
  std::ofstream(build + "/bin/run") << "#!/bin/sh\n";
  std::filesystem::permissions(build + "/bin/run", std::filesystem::perms::owner_all);
  std::ofstream(build + "/data.pak") << "level";
  // 300000 bytes is above --chunks-above 100000, so big.pak gets the big.pak.vmci index that one
  // Verify case deletes.
  std::ofstream(build + "/big.pak", std::ios::binary) << Payload(300000, 5);
  Outcome g = publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "bin/run", "--from", build,
                       "--publish", t.pub, "--chunks-above", "100000"});
  EXPECT_EQ(g.status, 0) << g.err;
  std::ofstream(dir + "/demo.png", std::ios::binary) << PNG(96, 54);
  EXPECT_EQ(publish({"catalog", "--publish", t.pub, "--cover", "demo=" + dir + "/demo.png", "demo=Un jeu"}).status, 0);
  const std::string archive = launcherArchive(dir, MANAGED, "velmorine-linux-x86_64.tar.gz");
  EXPECT_EQ(publish({"launcher", "--archive", archive, "--publish", t.pub}).status, 0);
  EXPECT_EQ(publish({"sign", t.keys + "/publisher.key", t.pub + "/launcher.json", t.pub + "/games.json",
                     t.pub + "/games/demo.json"}).status, 0);
  auto cat = manifest::ParseCatalog(ReadFile(t.pub + "/games.json").value());
  // Only the first game's cover is read; the catalogue is expected to list just demo.
  if (cat && cat->Games.size() == 1 && cat->Games[0].Cover) t.cover = cat->Games[0].Cover->URL;
  return t;
}

TEST(Publish, KeysGamesCatalogueSignatures) {
  TempDir t;
  const std::string keys = t.path() + "/keys", pub = t.path() + "/pub", build = t.path() + "/build";
  Outcome k = publish({"keygen", keys});
  ASSERT_EQ(k.status, 0) << k.err;
  auto key = trust::ParseKey(k.out);
  ASSERT_TRUE(key);
  // A second keygen into the same folder exits 1.
  EXPECT_EQ(publish({"keygen", keys}).status, 1);  // never overwrites a signing key

  std::filesystem::create_directories(build + "/bin");
  std::ofstream(build + "/bin/run") << "#!/bin/sh\n";
  std::filesystem::permissions(build + "/bin/run", std::filesystem::perms::owner_all);
  std::ofstream(build + "/data.pak") << "level";
  Outcome g = publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "bin/run", "--from", build,
                       "--publish", pub});
  ASSERT_EQ(g.status, 0) << g.err;
  ASSERT_EQ(publish({"catalog", "--publish", pub, "demo=Un jeu"}).status, 0);
  ASSERT_EQ(publish({"sign", keys + "/publisher.key", pub + "/games.json", pub + "/games/demo.json"}).status, 0);
  // Both documents verify against the key keygen printed on stdout; a nullptr from Verify means
  // the signature matched.
  for (const std::string doc : {"/games.json", "/games/demo.json"}) {
    EXPECT_EQ(key->Verify(ReadFile(pub + doc).value(), ReadFile(pub + doc + ".sig").value()), nullptr) << doc;
  }
  auto game = manifest::ParseGame(ReadFile(pub + "/games/demo.json").value(), "demo");
  ASSERT_TRUE(game);
  const auto& files = game->Platforms.at("linux-x86_64").Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].Exec);  // bin/run, from its execute bit
  // Published files are copied under files/<id>/<version>/ with their bytes unchanged.
  EXPECT_EQ(ReadFile(pub + "/files/demo/1.0.0/data.pak").value(), "level");
  Outcome lint = publish({"lint", pub + "/games/demo.json"});
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.out, "ok\n");
}

TEST(Publish, CatalogueCovers) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build";
  std::filesystem::create_directories(build);
  std::ofstream(build + "/run") << "#!/bin/sh\n";
  for (const std::string id : {"demo", "other"}) {
    ASSERT_EQ(publish({"game", "--id", id, "--name", id, "--version", "1.0.0", "--exe", "run", "--from", build,
                       "--publish", pub}).status, 0);
  }
  // One PNG and one JPEG: the second cover keeps its .jpg extension in the URL it gets.
  const std::string png = PNG(96, 54), jpeg = JPEG(40, 40);
  std::ofstream(t.path() + "/demo.png", std::ios::binary) << png;
  std::ofstream(t.path() + "/other.jpg", std::ios::binary) << jpeg;
  Outcome c = publish({"catalog", "--publish", pub, "--cover", "demo=" + t.path() + "/demo.png", "--cover",
                       "other=" + t.path() + "/other.jpg", "demo=Un jeu", "other"});
  ASSERT_EQ(c.status, 0) << c.err;
  auto cat = manifest::ParseCatalog(ReadFile(pub + "/games.json").value());
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->Games[0].Cover && cat->Games[1].Cover);
  const manifest::Cover& cover = *cat->Games[0].Cover;
  // Size and SHA256 in the entry are those of the picture's exact bytes, so any other picture at
  // that URL fails lint.
  EXPECT_EQ(cover.Size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(cover.SHA256, Sha256Hex(png));
  EXPECT_TRUE(ReadFile(pub + "/" + cover.URL).value() == png);
  EXPECT_TRUE(cat->Games[1].Cover->URL.ends_with(".jpg"));
  EXPECT_EQ(publish({"lint", pub + "/games.json"}).out, "ok\n");
  // Lint finds a picture that is not the one the catalogue names.
  std::ofstream(pub + "/" + cover.URL, std::ios::binary) << jpeg;
  Outcome damaged = publish({"lint", pub + "/games.json"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("game demo cover: "), std::string::npos) << damaged.err;
  // A picture removed from the tree also fails lint.
  std::filesystem::remove(pub + "/" + cover.URL);
  EXPECT_EQ(publish({"lint", pub + "/games.json"}).status, 1);
  // Pictures the launcher would leave aside are refused, and nothing is
  // written.
  const std::string before = ReadFile(pub + "/games.json").value();
  std::ofstream(t.path() + "/wide.png", std::ios::binary) << PNG(4097, 2);
  std::ofstream(t.path() + "/text.png") << "not a picture";
  std::ofstream(t.path() + "/cut.png", std::ios::binary) << png.substr(0, png.size() / 2);
  // 64 << 20 is 67108864, the last argument InflatingPNG is given for a 1×1 picture.
  std::ofstream(t.path() + "/inflating.png", std::ios::binary) << InflatingPNG(1, 1, int64_t{64} << 20);
  // The cases also cover a folder instead of a file, two covers for one game, a cover for a game
  // not listed, and a --cover without id=.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--cover", "demo=" + t.path() + "/wide.png", "demo"},
           {"--cover", "demo=" + t.path() + "/text.png", "demo"},
           {"--cover", "demo=" + t.path() + "/missing.png", "demo"},
           {"--cover", "demo=" + t.path() + "/cut.png", "demo"},
           {"--cover", "demo=" + t.path() + "/inflating.png", "demo"},
           {"--cover", "demo=" + t.path(), "demo"},
           {"--cover", "demo=" + t.path() + "/demo.png", "--cover", "demo=" + t.path() + "/other.jpg", "demo"},
           {"--cover", "gone=" + t.path() + "/demo.png", "demo"},
           {"--cover", t.path() + "/demo.png", "demo"},
       }) {
    std::vector<std::string> full = {"catalog", "--publish", pub};
    full.insert(full.end(), args.begin(), args.end());
    Outcome r = publish(full);
    // args[1] is the cover value, which names the case in a failure message.
    EXPECT_EQ(r.status, 1) << args[1];
    // Exactly one newline: each refusal is a single line on stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // After all nine refusals, games.json is byte for byte what it was.
  EXPECT_EQ(ReadFile(pub + "/games.json").value(), before);
}

TEST(Publish, TheProgramIsExecutableWhateverTheBuildFolderSays) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build";
  std::filesystem::create_directories(build + "/bin");
  std::ofstream(build + "/bin/run") << "#!/bin/sh\n";  // 0644, as an unpacked zip leaves it
  std::ofstream(build + "/bin/tool") << "#!/bin/sh\n";
  Outcome g = publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "bin/run", "--from", build,
                       "--publish", pub});
  ASSERT_EQ(g.status, 0) << g.err;
  // The warning goes to stderr, but the run still exits 0.
  EXPECT_EQ(g.err, "warning: bin/run lacks the execute bit in " + build + "; published as executable\n");
  auto game = manifest::ParseGame(ReadFile(pub + "/games/demo.json").value(), "demo");
  ASSERT_TRUE(game);
  const auto& files = game->Platforms.at("linux-x86_64").Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].Exec);    // bin/run
  // Only the --exe file is forced executable; other files keep the mode they had in the build
  // folder.
  EXPECT_FALSE(files[1].Exec);  // bin/tool keeps its mode
  EXPECT_EQ(std::filesystem::status(pub + "/files/demo/1.0.0/bin/run").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // A manifest written by other means without it: lint and verify say so.
  std::string doc = ReadFile(pub + "/games/demo.json").value();
  // Removes the 12 characters of ,"exec":true from the compact JSON the tool wrote; bin/tool is
  // not executable, so bin/run's entry is the only one that has it.
  doc.erase(doc.find(",\"exec\":true"), 12);
  overwrite(pub + "/games/demo.json", doc);
  Outcome lint = publish({"lint", pub + "/games/demo.json"});
  EXPECT_EQ(lint.status, 1);
  EXPECT_EQ(lint.err, "linux-x86_64: exe \"bin/run\" is not marked \"exec\": players could not start it\n");
  // A key, a catalogue and signatures, so that verify gets as far as the game document's contents.
  ASSERT_EQ(publish({"keygen", t.path() + "/keys"}).status, 0);
  ASSERT_EQ(publish({"catalog", "--publish", pub, "demo"}).status, 0);
  ASSERT_EQ(publish({"sign", t.path() + "/keys/publisher.key", pub + "/games.json", pub + "/games/demo.json"}).status, 0);
  Outcome verify = publish({"verify", pub, "--key", t.path() + "/keys/publisher.pub"});
  EXPECT_EQ(verify.status, 1);
  // verify writes each problem to stdout, prefixed by the document it was found in.
  EXPECT_NE(verify.out.find("games/demo.json: linux-x86_64: exe \"bin/run\" is not marked \"exec\": players could not "
                            "start it\n"),
            std::string::npos)
      << verify.out;
}

TEST(Publish, TheCatalogueKeepsWhatItSaysUnlessTold) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build";
  std::filesystem::create_directories(build);
  std::ofstream(build + "/run") << "#!/bin/sh\n";
  for (const std::string id : {"demo", "other", "third"}) {
    ASSERT_EQ(publish({"game", "--id", id, "--name", id, "--version", "1.0.0", "--exe", "run", "--from", build,
                       "--publish", pub}).status, 0);
  }
  std::ofstream(t.path() + "/demo.png", std::ios::binary) << PNG(96, 54);
  std::ofstream(t.path() + "/other.jpg", std::ios::binary) << JPEG(40, 40);
  ASSERT_EQ(publish({"catalog", "--publish", pub, "--cover", "demo=" + t.path() + "/demo.png", "--cover",
                     "other=" + t.path() + "/other.jpg", "demo=Un jeu", "other=Un autre"}).status, 0);
  // Its place in the order aside, which every run moves on.
  auto entries = [&] {
    const std::string doc = ReadFile(pub + "/games.json").value();
    return doc.substr(doc.find("\"games\""));
  };
  const std::string first = entries();
  auto catalogue = [&] { return manifest::ParseCatalog(ReadFile(pub + "/games.json").value()).value().Games; };
  const auto before = catalogue();
  // Run again with nothing, or with one game's tagline: nothing else changes.
  ASSERT_EQ(publish({"catalog", "--publish", pub}).status, 0);
  EXPECT_EQ(entries(), first);
  // other=Nouveau changes only that tagline; third was not listed before and is added.
  Outcome o = publish({"catalog", "--publish", pub, "other=Nouveau", "third"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto now = catalogue();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].Tagline, "Un jeu");
  // Covers are compared whole, so URL, size and hash all stay as they were.
  EXPECT_EQ(now[0].Cover, before[0].Cover);
  EXPECT_EQ(now[1].Tagline, "Nouveau");
  EXPECT_EQ(now[1].Cover, before[1].Cover);
  EXPECT_EQ(now[2].ID, "third");  // a new game comes last
  EXPECT_FALSE(now[2].Cover);
  // Played without the server: kept across runs, taken away only when asked.
  ASSERT_EQ(publish({"catalog", "--publish", pub, "--offline", "third"}).status, 0);
  // A later run that does not mention third must not clear its offline mark.
  ASSERT_EQ(publish({"catalog", "--publish", pub, "demo=Un jeu"}).status, 0);
  now = catalogue();
  EXPECT_FALSE(now[0].Offline);
  EXPECT_TRUE(now[2].Offline);
  EXPECT_NE(ReadFile(pub + "/games.json").value().find(R"("manifest": "games/third.json", "offline": true})"),
            std::string::npos);
  EXPECT_EQ(publish({"lint", pub + "/games.json"}).status, 0);
  ASSERT_EQ(publish({"catalog", "--publish", pub, "--online", "third"}).status, 0);
  EXPECT_FALSE(catalogue()[2].Offline);
  EXPECT_EQ(ReadFile(pub + "/games.json").value().find("offline"), std::string::npos);
  {
    // Written by hand, of the wrong type: lint refuses what launchers would.
    const std::string good = ReadFile(pub + "/games.json").value();
    std::string bad = good;
    const std::string at = R"("manifest": "games/third.json")";
    // Inserts "offline": "yes", a string where a boolean belongs.
    bad.insert(bad.find(at) + at.size(), R"(, "offline": "yes")");
    std::ofstream(pub + "/games.json", std::ios::trunc) << bad;
    EXPECT_EQ(publish({"lint", pub + "/games.json"}).status, 1);
    // The good catalogue is put back so that the steps below start from a valid file.
    std::ofstream(pub + "/games.json", std::ios::trunc) << good;
  }
  // Taken away only when asked.
  ASSERT_EQ(publish({"catalog", "--publish", pub, "--no-cover", "demo", "--remove", "other"}).status, 0);
  now = catalogue();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].ID, "demo");
  EXPECT_FALSE(now[0].Cover);
  EXPECT_EQ(now[0].Tagline, "Un jeu");
  EXPECT_EQ(now[1].ID, "third");
  const std::string kept = ReadFile(pub + "/games.json").value();
  // Each case is refused: removing a game not listed, removing and retagging the same game,
  // --no-cover or --offline for an unknown game, one game named twice, and --offline with --online
  // for the same game.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--remove", "other"},
           {"--remove", "demo", "demo=x"},
           {"--no-cover", "gone"},
           {"demo", "demo=x"},
           {"--offline", "gone"},
           {"--offline", "demo", "--online", "demo"},
       }) {
    std::vector<std::string> full = {"catalog", "--publish", pub};
    full.insert(full.end(), args.begin(), args.end());
    Outcome r = publish(full);
    // args[0] names the case in a failure message.
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // No refused run changed the catalogue.
  EXPECT_EQ(ReadFile(pub + "/games.json").value(), kept);
}

// Every catalogue the tool writes goes after the one it replaces and after
// every one it wrote before, even when the one it replaces was put back
// from a backup; lint refuses a sequence launchers would.
TEST(Publish, EachCatalogueGoesAfterEveryOneBefore) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build", out = pub + "/games.json";
  std::filesystem::create_directories(build);
  std::ofstream(build + "/run") << "#!/bin/sh\n";
  ASSERT_EQ(publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "run", "--from", build,
                     "--publish", pub}).status, 0);
  auto sequence = [&] { return manifest::ParseCatalog(ReadFile(out).value()).value().Sequence; };
  auto write = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args = {"catalog", "--publish", pub};
    args.insert(args.end(), more.begin(), more.end());
    Outcome o = publish(args);
    EXPECT_EQ(o.status, 0) << o.err;
  };
  // Sequences are compared with microseconds since the epoch, read before the first write, so a
  // first sequence taken from the clock is at least this.
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  write({"demo=Un jeu"});
  const int64_t first = sequence();
  EXPECT_GE(first, since);  // by the clock, from nothing
  // The first catalogue is kept so it can be restored later.
  const std::string backup = ReadFile(out).value();
  write({});
  const int64_t second = sequence();
  EXPECT_GT(second, first);
  // Restored from the backup and written again: after both.
  overwrite(out, backup);
  write({});
  EXPECT_GT(sequence(), second);
  // Written where the clock was ahead: one more. A catalogue without the
  // member (by hand, or an older tool's) counts as 0.
  std::string ahead = backup;
  // The backup's sequence becomes kMaxSequence - 1; with the clock far behind that, the next write
  // takes one more, kMaxSequence.
  ahead.replace(ahead.find(std::to_string(first)), std::to_string(first).size(), std::to_string(manifest::kMaxSequence - 1));
  overwrite(out, ahead);
  write({});
  EXPECT_EQ(sequence(), manifest::kMaxSequence);
  EXPECT_EQ(publish({"lint", out}).status, 1);  // launchers take it; none can follow it
  // None left after the largest: refused, nothing written.
  const std::string last = ReadFile(out).value();
  Outcome o = publish({"catalog", "--publish", pub});
  EXPECT_EQ(o.status, 1);
  // The next value would be kMaxSequence + 1 = 9007199254740993, outside the range, so the run
  // exits 1.
  EXPECT_EQ(o.err, "invalid manifest: sequence 9007199254740993 is not between 0 and 9007199254740992\n");
  EXPECT_EQ(ReadFile(out).value(), last);

  // Negative, fractional, quoted, one past the maximum, and boolean: each in place of the 16-digit
  // maximum, and lint refuses each with one line.
  for (const std::string seq : {"-1", "1.5", "\"7\"", "9007199254740993", "true"}) {
    std::string bad = last;
    bad.replace(bad.find("9007199254740992"), 16, seq);
    overwrite(out, bad);
    Outcome l = publish({"lint", out});
    EXPECT_EQ(l.status, 1) << seq;
    EXPECT_EQ(std::count(l.err.begin(), l.err.end(), '\n'), 1) << l.err;
  }
  overwrite(out, R"({"games":[{"id":"demo","name":"Démo","manifest":"games/demo.json"}]})");
  EXPECT_EQ(publish({"lint", out}).status, 0);
  write({});
  EXPECT_GE(sequence(), since);
}

// A catalogue no other can follow, or far ahead of the clock: every
// launcher that verifies it keeps it, and its offline marks, until one
// above it comes, and the clock gives none. lint is where the publisher can
// still be told, before signing.
TEST(Publish, LintRefusesASequenceNoCatalogueCanFollow) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build", out = pub + "/games.json";
  std::filesystem::create_directories(build);
  std::ofstream(build + "/run") << "#!/bin/sh\n";
  ASSERT_EQ(publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "run", "--from", build,
                     "--publish", pub}).status, 0);
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // One hour in microseconds; a day is 86400000000.
  const int64_t hour = int64_t{3600} * 1000 * 1000, day = 24 * hour;
  // An hour ahead is accepted; two days ahead is refused; kMaxSequence - 1 is refused for being
  // far ahead; kMaxSequence is refused because nothing can follow it.
  struct Case {
    int64_t sequence;
    std::string err;  // "" for accepted
  } cases[] = {
      {now + hour, ""},
      {now + 2 * day, fmt::format("sequence {} is more than a day ahead of this machine's clock: launchers that verify it "
                                  "keep no catalogue below it\n", now + 2 * day)},
      {manifest::kMaxSequence - 1,
       "sequence 9007199254740991 is more than a day ahead of this machine's clock: launchers that verify it keep no "
       "catalogue below it\n"},
      {manifest::kMaxSequence, "sequence 9007199254740992 leaves no room for a catalogue after it (at most 9007199254740991)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    // The entry is marked offline, the mark a launcher keeps along with an ahead catalogue.
    overwrite(out, R"({"sequence":)" + std::to_string(c.sequence) +
                       R"(,"games":[{"id":"demo","name":"Démo","manifest":"games/demo.json","offline":true}]})");
    Outcome l = publish({"lint", out});
    // An empty expected message means lint must exit 0 with nothing on stderr.
    EXPECT_EQ(l.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(l.err, c.err);
  }
}

// A machine whose clock ran years ahead wrote a catalogue, and it went
// live: players who verified it keep nothing below it, so the next one goes
// on from it, whatever this machine's clock says, and the run says so; a
// player's launcher then keeps it, offline play withdrawn.
TEST(Publish, ACatalogueAheadOfTheClockIsGoneOnFrom) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build", out = pub + "/games.json", keys = t.path() + "/keys";
  std::filesystem::create_directories(build);
  std::ofstream(build + "/run") << "#!/bin/sh\n";
  ASSERT_EQ(publish({"keygen", keys}).status, 0);
  ASSERT_EQ(publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "run", "--from", build,
                     "--publish", pub}).status, 0);
  // Ten years past now, in microseconds, far beyond the day lint allows.
  const int64_t ahead = std::chrono::duration_cast<std::chrono::microseconds>(
                            (std::chrono::system_clock::now() + std::chrono::years(10)).time_since_epoch()).count();
  overwrite(out, R"({"sequence":)" + std::to_string(ahead) +
                     R"(,"games":[{"id":"demo","name":"Démo","manifest":"games/demo.json","offline":true}]})");
  // A player verifies the one signed ahead, as a load keeps it.
  const store::Store player(t.path() + "/player");
  // The player's kept catalogue and sequence live in the store's folders under t.path()/player,
  // checked against the publisher key.
  const remote::Kept kept(player.DocumentsDir(), player.SequenceFile(),
                          *trust::ParseKey(ReadFile(keys + "/publisher.pub").value()));
  // Signs the current games.json and passes its parsed form, raw text and signature to
  // KeepCatalog; an ASSERT failing inside the lambda returns only from the lambda.
  auto verified = [&] {
    ASSERT_EQ(publish({"sign", keys + "/publisher.key", out}).status, 0);
    const std::string raw = ReadFile(out).value();
    ASSERT_EQ(kept.KeepCatalog({manifest::ParseCatalog(raw).value(), raw, ReadFile(out + ".sig").value()}), nullptr);
  };
  verified();

  // --online demo withdraws the offline mark, and the clock is ten years behind the file, so the
  // tool goes on from ahead and warns.
  Outcome o = publish({"catalog", "--publish", pub, "--online", "demo"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "warning: " + out + " has sequence " + std::to_string(ahead) +
                       ", ahead of this machine's clock: going on from it\n");
  auto c = manifest::ParseCatalog(ReadFile(out).value());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Sequence, ahead + 1);
  verified();
  // The player keeps ahead + 1 because it is above the one kept before, and with it demo no longer
  // offline.
  auto k = kept.Catalog();
  ASSERT_TRUE(k) << Text(k.error());
  EXPECT_EQ(k->Catalog.Sequence, ahead + 1);
  ASSERT_EQ(k->Catalog.Games.size(), 1u);
  EXPECT_FALSE(k->Catalog.Games[0].Offline);
}

TEST(Publish, VersionsAreNeverWrittenOverShareTheirBytesAndArePruned) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build";
  std::filesystem::create_directories(build + "/bin");
  std::ofstream(build + "/bin/run") << "#!/bin/sh\n";
  std::ofstream(build + "/bin/helper") << "#!/bin/sh\n#1\n";
  std::filesystem::permissions(build + "/bin/run", std::filesystem::perms::owner_all);
  std::ofstream(build + "/data.pak", std::ios::binary) << Payload(200000, 1);
  std::ofstream(build + "/level.pak", std::ios::binary) << Payload(100000, 2);
  // Publishes demo at version, with any extra flags, from the same build folder each time.
  auto game = [&](const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"game", "--id", "demo", "--name", "Démo", "--version", version, "--exe", "bin/run",
                                     "--from", build, "--publish", pub};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  ASSERT_EQ(game("1.0.0").status, 0);
  const std::string v1 = pub + "/files/demo/1.0.0/", v2 = pub + "/files/demo/1.1.0/";
  // The same version again: refused, its files as they were.
  std::ofstream(build + "/level.pak", std::ios::binary) << Payload(100000, 3);
  Outcome again = game("1.0.0");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "demo 1.0.0 is published already (" + pub + "/files/demo/1.0.0): players may be fetching it; "
                       "publish another version, or give --force to replace its files\n");
  EXPECT_TRUE(ReadFile(v1 + "level.pak").value() == Payload(100000, 2));
  ASSERT_EQ(game("1.0.0", {"--force"}).status, 0);
  EXPECT_TRUE(ReadFile(v1 + "level.pak").value() == Payload(100000, 3));
  // The next version shares the files whose bytes did not change; a copy
  // that no longer holds what its manifest says is not shared.
  std::ofstream(build + "/level.pak", std::ios::binary) << Payload(100000, 4);
  std::ofstream(v1 + "bin/helper", std::ios::trunc) << "#!/bin/sh\n#2\n";
  Outcome next = game("1.1.0");
  ASSERT_EQ(next.status, 0) << next.err;
  // Equal inodes mean the two versions share one file on disk through a hard link.
  auto inode = [](const std::string& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  EXPECT_EQ(inode(v1 + "data.pak"), inode(v2 + "data.pak"));
  EXPECT_EQ(inode(v1 + "bin/run"), inode(v2 + "bin/run"));
  EXPECT_NE(inode(v1 + "level.pak"), inode(v2 + "level.pak"));
  EXPECT_NE(inode(v1 + "bin/helper"), inode(v2 + "bin/helper"));
  // 1.1.0's helper holds the build's bytes, not those of the changed 1.0.0 copy.
  EXPECT_EQ(ReadFile(v2 + "bin/helper").value(), "#!/bin/sh\n#1\n");
  // 1.0.0, named by no document once the catalogue lists 1.1.0: listed with
  // the bytes its removal frees, then removed; 1.1.0 keeps its files.
  ASSERT_EQ(publish({"catalog", "--publish", pub, "demo"}).status, 0);
  Outcome list = publish({"prune", "--publish", pub});
  ASSERT_EQ(list.status, 0) << list.err;
  // 100013 is level.pak's 100000 bytes plus the 13 bytes of "#!/bin/sh\n#2\n"; data.pak and
  // bin/run are shared with 1.1.0, so removing 1.0.0 frees nothing of theirs.
  EXPECT_EQ(list.out, "files/demo/1.0.0 (100013 bytes)\n");  // level.pak and bin/helper
  // Without --delete, prune only lists.
  EXPECT_TRUE(std::filesystem::exists(v1));
  Outcome removed = publish({"prune", "--publish", pub, "--delete"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed files/demo/1.0.0 (100013 bytes)\n");
  EXPECT_FALSE(std::filesystem::exists(v1));
  EXPECT_TRUE(ReadFile(v2 + "data.pak").value() == Payload(200000, 1));
  // Nothing is left to prune, so the listing is empty.
  EXPECT_EQ(publish({"prune", "--publish", pub}).out, "");
  // A version folder that is a link: --force writes nothing through it.
  const std::string victim = t.path() + "/victim";
  std::filesystem::create_directory(victim);
  std::ofstream(victim + "/data.pak") << "precious";
  // Version 2.0.0's folder is a link to a folder outside the tree.
  std::filesystem::create_directory_symlink(victim, pub + "/files/demo/2.0.0");
  EXPECT_EQ(game("2.0.0", {"--force"}).status, 1);
  EXPECT_EQ(ReadFile(victim + "/data.pak").value(), "precious");
  EXPECT_FALSE(std::filesystem::exists(victim + "/level.pak"));
  // The link is removed so that the next step sees files/ without it.
  std::filesystem::remove(pub + "/files/demo/2.0.0");
  // files/ moved to another disk behind a link: every folder under it would
  // have been named by where it leads, and removed, 1.1.0 too.
  std::filesystem::rename(pub + "/files", t.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(t.path() + "/elsewhere", pub + "/files");
  Outcome linked = publish({"prune", "--publish", pub, "--delete"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("nothing is pruned"), std::string::npos) << linked.err;
  EXPECT_TRUE(std::filesystem::exists(t.path() + "/elsewhere/demo/1.1.0/data.pak"));
}

TEST(Publish, BigFilesGetAChunkIndexThatLintChecks) {
  TempDir t;
  const std::string pub = t.path() + "/pub", build = t.path() + "/build";
  std::filesystem::create_directories(build + "/bin");
  std::ofstream(build + "/bin/run") << "#!/bin/sh\n";
  // 600000 bytes is above --chunks-above 100000; bin/run's few bytes are below it.
  const std::string big = Payload(600000, 4);
  std::ofstream(build + "/big.pak", std::ios::binary) << big;
  Outcome g = publish({"game", "--id", "demo", "--name", "Démo", "--version", "1.0.0", "--exe", "bin/run", "--from", build,
                       "--publish", pub, "--chunks-above", "100000"});
  ASSERT_EQ(g.status, 0) << g.err;
  auto game = manifest::ParseGame(ReadFile(pub + "/games/demo.json").value(), "demo");
  ASSERT_TRUE(game);
  const auto& files = game->Platforms.at("linux-x86_64").Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].HasChunks());  // big.pak
  EXPECT_FALSE(files[1].HasChunks());  // bin/run, below the threshold
  const std::string index = pub + "/files/demo/1.0.0/" + files[0].Chunks.URL;
  EXPECT_EQ(files[0].Chunks.URL, "big.pak.vmci");
  // The index's bytes hash to the SHA256 the manifest records for it.
  EXPECT_EQ(Sha256Hex(ReadFile(index).value()), files[0].Chunks.SHA256);
  EXPECT_EQ(publish({"lint", pub + "/games/demo.json"}).out, "ok\n");
  // An index that is not the one the document names is refused.
  std::string bytes = ReadFile(index).value();
  // Flipping one bit at offset 50 changes the index's hash, which lint compares with the
  // manifest's.
  bytes[50] ^= 1;
  std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
  Outcome lint = publish({"lint", pub + "/games/demo.json"});
  EXPECT_EQ(lint.status, 1);
  EXPECT_NE(lint.err.find("chunk: bad index: sha256 differs from the manifest's"), std::string::npos) << lint.err;
}

TEST(Publish, LauncherTakesTheVersionTheBuildWasMadeAs) {
  TempDir t;
  const std::string pub = t.path() + "/pub";
  const std::string archive = launcherArchive(t.path(), MANAGED, "velmorine-linux-x86_64.tar.gz");  // built as 1.1.0
  Outcome o = publish({"launcher", "--archive", archive, "--publish", pub});
  ASSERT_EQ(o.status, 0) << o.err;
  auto l = manifest::ParseLauncher(ReadFile(pub + "/launcher.json").value());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Version, "1.1.0");
  // The archive is placed under releases/<version>/ with its own file name.
  EXPECT_EQ(l->Platforms.at("linux-x86_64").URL, "releases/1.1.0/velmorine-linux-x86_64.tar.gz");
  // A --version that matches the build's own is accepted.
  EXPECT_EQ(publish({"launcher", "--archive", archive, "--publish", pub, "--version", "1.1.0"}).status, 0);
  const std::string before = ReadFile(pub + "/launcher.json").value();
  // /bin/true, stripped and packed like the launcher, carries no version note.
  const std::string other = launcherArchive(t.path(), "/bin/true", "other.tar.gz");
  // The launcher binary copied as it is, not packed, is not an archive type the tool knows.
  std::filesystem::copy_file(MANAGED, t.path() + "/velmorine.bin");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--archive", archive, "--version", "1.2.0"}, archive + " holds a launcher built as 1.1.0, not 1.2.0\n"},
      {{"--archive", other}, other + ": no version note (scripts/release builds a launcher that carries one)\n"},
      {{"--archive", t.path() + "/velmorine.bin"},
       "selfupdate: invalid launcher archive: unknown artifact type " + t.path() + "/velmorine.bin\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"launcher", "--publish", pub};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = publish(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refusals rewrote launcher.json or created a 1.2.0 release.
  EXPECT_EQ(ReadFile(pub + "/launcher.json").value(), before);
  EXPECT_FALSE(std::filesystem::exists(pub + "/releases/1.2.0"));
}

TEST(Verify, EveryFaultThatLocksPlayersOutIsALine) {
  TempDir t;
  // One good tree is built; each case below damages a fresh copy of it.
  const Tree good = signedTree(t.path());
  ASSERT_FALSE(good.cover.empty());
  Outcome ok = publish({"verify", good.pub, "--key", good.keys + "/publisher.pub"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
  const std::string files = "files/demo/1.0.0/";
  struct Case {
    std::string name;
    std::function<void(const std::string& pub)> damage;
    std::string fault;
  } cases[] = {
      {"a signature of another document",
       [](const std::string& p) { std::filesystem::copy_file(p + "/games.json.sig", p + "/games/demo.json.sig",
                                                              std::filesystem::copy_options::overwrite_existing); },
       "games/demo.json: trust: bad signature (not signed by this key, or changed after signing)"},
      {"a missing signature", [](const std::string& p) { std::filesystem::remove(p + "/games.json.sig"); },
       "games.json.sig: missing"},
      {"a document changed after signing", [](const std::string& p) { std::ofstream(p + "/games.json", std::ios::app) << " "; },
       "games.json: trust: bad signature (not signed by this key, or changed after signing)"},
      {"a file changed after signing", [&](const std::string& p) { overwrite(p + "/" + files + "data.pak", "LEVEL"); },
       files + "data.pak: sha256 differs from its document's"},
      {"a deleted file", [&](const std::string& p) { std::filesystem::remove(p + "/" + files + "bin/run"); },
       files + "bin/run: missing"},
      {"a missing chunk index", [&](const std::string& p) { std::filesystem::remove(p + "/" + files + "big.pak.vmci"); },
       files + "big.pak.vmci: missing"},
      {"another picture", [&](const std::string& p) { overwrite(p + "/" + good.cover, PNG(96, 54, 0xFF0000)); },
       good.cover + ": size or sha256 differs from games.json's"},
      {"a launcher announced under another version",
       [&](const std::string& p) {
         std::string doc = ReadFile(p + "/launcher.json").value();
         // Replaces the 18 characters of "version": "1.1.0" with the same text for 1.2.0.
         doc.replace(doc.find("\"version\": \"1.1.0\""), 18, "\"version\": \"1.2.0\"");
         overwrite(p + "/launcher.json", doc);
         // Signing again makes the signature valid, so the version mismatch is the only line
         // verify prints.
         EXPECT_EQ(publish({"sign", good.keys + "/publisher.key", p + "/launcher.json"}).status, 0);
       },
       "releases/1.1.0/velmorine-linux-x86_64.tar.gz: holds a launcher built as 1.1.0, launcher.json announces 1.2.0: "
       "launchers would fetch it again at every start"},
      {"a catalogue signed far ahead of the clock (2100)",
       [&](const std::string& p) {
         std::string doc = ReadFile(p + "/games.json").value();
         // Skips the 12 characters of "sequence": ; the value runs up to the next comma.
         const size_t at = doc.find("\"sequence\": ") + 12;
         doc.replace(at, doc.find(',', at) - at, "4102444800000000");
         overwrite(p + "/games.json", doc);
         // Signed again, so only the sequence problem remains.
         EXPECT_EQ(publish({"sign", good.keys + "/publisher.key", p + "/games.json"}).status, 0);
       },
       "games.json: sequence 4102444800000000 is more than a day ahead of this machine's clock: launchers that verify it "
       "keep no catalogue below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pub = t.path() + "/broken";
    std::filesystem::remove_all(pub);
    // A fresh recursive copy for each case keeps one case's damage out of the next.
    std::filesystem::copy(good.pub, pub, std::filesystem::copy_options::recursive);
    c.damage(pub);
    Outcome o = publish({"verify", pub, "--key", good.keys + "/publisher.pub"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.fault + "\n");  // that fault, and only it
    // stderr carries the count of lines printed on stdout.
    EXPECT_EQ(o.err, "1 fault\n");
  }
  // Another key: no document is the publisher's.
  const std::string other = t.path() + "/other";
  ASSERT_EQ(publish({"keygen", other}).status, 0);
  Outcome wrongKey = publish({"verify", good.pub, "--key", other + "/publisher.pub"});
  EXPECT_EQ(wrongKey.status, 1);
  // Three lines, one for each document signedTree signed: launcher.json, games.json and
  // games/demo.json.
  EXPECT_EQ(std::count(wrongKey.out.begin(), wrongKey.out.end(), '\n'), 3) << wrongKey.out;
}

TEST(Verify, TheLiveCopyAsTheLauncherFetchesIt) {
  TempDir t;
  const Tree good = signedTree(t.path());
  const std::string live = t.path() + "/live";
  // The server serves this copy, while good.pub stays the publish folder, so the two can differ.
  std::filesystem::copy(good.pub, live, std::filesystem::copy_options::recursive);
  const int port = FreePort();
  Peer server({SERVER, "serve", "--publish", live, "--db", t.path() + "/db", "--port", std::to_string(port)},
              t.path() + "/server.log");
  ASSERT_TRUE(WaitForPort(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string key = good.keys + "/publisher.pub";
  // With only --url, verify fetches every document and file from the server, as a launcher does.
  Outcome ok = publish({"verify", "--url", base, "--key", key});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
  // A catalogue signed again in the publish folder but not uploaded yet.
  std::ofstream(good.pub + "/games.json", std::ios::app) << "\n";
  ASSERT_EQ(publish({"sign", good.keys + "/publisher.key", good.pub + "/games.json"}).status, 0);
  Outcome stale = publish({"verify", good.pub, "--url", base, "--key", key});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "games.json: the live copy differs from the publish folder's\n");
  // A file gone from the server.
  std::filesystem::remove(live + "/files/demo/1.0.0/data.pak");
  Outcome gone = publish({"verify", "--url", base, "--key", key});
  EXPECT_EQ(gone.status, 1);
  // Removed from the served copy only; fetching it gets HTTP 404, reported with the full URL.
  EXPECT_EQ(gone.out, "files/demo/1.0.0/data.pak: fetch: " + base + "files/demo/1.0.0/data.pak: HTTP 404\n");
}

TEST(Server, StreamsThePublishTreeWithRangesAtItsRate) {
  TempDir t;
  const std::string pub = t.path() + "/pub";
  std::filesystem::create_directories(pub + "/files");
  std::string body(300000, '\0');
  // The bytes vary with their offset, so a body that is shifted or cut short fails the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(pub + "/files/a.bin", std::ios::binary) << body;
  // A file beside the tree, not inside it, for the path check below.
  std::ofstream(t.path() + "/secret") << "outside";
  const int port = FreePort();
  Peer server({SERVER, "serve", "--publish", pub, "--db", t.path() + "/db", "--port", std::to_string(port), "--rate",
               "200000"},
              t.path() + "/server.log");
  ASSERT_TRUE(WaitForPort(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto curl = [&](const std::string& args) {
    // -w writes the status code to code and the body to out; --path-as-is stops curl from
    // collapsing the /../ segments before sending.
    const std::string cmd = "curl -s -o " + t.path() + "/out -w '%{http_code}' --path-as-is " + args + " > " + t.path() + "/code";
    EXPECT_TRUE(Shell(cmd));
    return Slurp(t.path() + "/code");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(curl(base + "/files/a.bin"), "200");
  // 300 kB at 200 kB/s: well over a second (and no more than the margin a
  // busy machine needs).
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadFile(t.path() + "/out").value(), body);
  // From offset 299000 to the end: 206 and the last 1000 bytes.
  EXPECT_EQ(curl("-H 'Range: bytes=299000-' " + base + "/files/a.bin"), "206");
  EXPECT_EQ(ReadFile(t.path() + "/out").value(), body.substr(299000));
  // Offset 300000 is one past the last byte (299999), so the range cannot be met: 416.
  EXPECT_EQ(curl("-H 'Range: bytes=300000-' " + base + "/files/a.bin"), "416");
  EXPECT_EQ(curl(base + "/files/../../secret"), "404");
  EXPECT_EQ(curl(base + "/files/nothing"), "404");
}

TEST(Publish, RefusalsAreOneLineAndWriteNothing) {
  TempDir t;
  const std::string build = t.path() + "/build", pub = t.path() + "/pub";
  std::filesystem::create_directories(build);
  // A name the launcher reserves, used as both the --exe and the only file in the build.
  std::ofstream(build + "/INSTALLED.JSON") << "x";
  // Files enough for a manifest above what launchers fetch.
  const std::string huge = t.path() + "/huge";
  std::filesystem::create_directories(huge);
  // 15000 empty files with 200-character names: their entries alone make a game document of
  // 4534285 bytes.
  for (int i = 0; i < 15000; ++i) std::ofstream(huge + "/" + std::string(200, 'f') + std::to_string(i));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"game", "--id", "Demo", "--name", "x", "--version", "1.0.0", "--exe", "INSTALLED.JSON", "--from", build, "--publish", pub},
       "invalid manifest: game id \"Demo\" is invalid or repeated\n"},
      {{"game", "--id", "demo", "--name", "x", "--version", "1.0", "--exe", "INSTALLED.JSON", "--from", build, "--publish", pub},
       "invalid manifest: semver: \"1.0\" is not MAJOR.MINOR.PATCH\n"},
      {{"game", "--id", "demo", "--name", "x", "--version", "1.0.0", "--exe", "INSTALLED.JSON", "--from", build, "--publish", pub},
       "invalid manifest: game demo linux-x86_64: file \"INSTALLED.JSON\" uses a reserved name\n"},
      {{"game", "--id", "demo", "--name", "x", "--version", "1.0.0", "--exe", "x", "--from", t.path() + "/nope", "--publish", pub},
       t.path() + "/nope: not a directory\n"},
      {{"game", "--id", "demo", "--name", "x", "--version", "1.0.0", "--exe", std::string(200, 'f') + "0", "--from", huge,
        "--publish", pub},
       "document of 4534285 bytes: launchers fetch at most 4194304\n"},  // its exe marked executable
      {{"sign", t.path() + "/missing.key", t.path() + "/doc"}, "open " + t.path() + "/missing.key: no such file or directory\n"},
      {{"verify", pub, "--key", "missing.pub"},
       "--key missing.pub: not a public key file nor a key: trust: decode public key: illegal base64 data at input byte 7\n"},
      {{"verify", "--key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}, "verify needs PUB_DIR, --url BASE or both\n"},
  };
  // Each case exits 1 with exactly its one-line message.
  for (const auto& c : cases) {
    Outcome o = publish(c.args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.err, c.err);
  }
  // No refused game run created the publish folder.
  EXPECT_FALSE(std::filesystem::exists(pub));
  std::ofstream(t.path() + "/launcher.json") << R"({"id":"Launcher","version":"1.0.0"})";
  Outcome lint = publish({"lint", t.path() + "/launcher.json"});
  EXPECT_EQ(lint.status, 1);
  EXPECT_EQ(lint.err, "invalid manifest: launcher id is \"Launcher\"\n");
  // 4194305 spaces, one byte over the 4194304 launchers fetch.
  std::ofstream(t.path() + "/big.json") << std::string(4194305, ' ');
  lint = publish({"lint", t.path() + "/big.json"});
  EXPECT_EQ(lint.status, 1);
  EXPECT_EQ(lint.err, "document of 4194305 bytes: launchers fetch at most 4194304\n");
}

}  // namespace
}  // namespace velmorine::testing
