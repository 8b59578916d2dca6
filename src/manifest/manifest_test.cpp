/*
 * Drives the three Parse functions and Resolve with documents built as nlohmann::json values and
 * dumped to text, so each test can change one member of a known-good document. The helpers file
 * and game build a minimal valid manifest, and refusal folds any result into one comparable
 * string. Table tests pair an input with its exact error text, prefix included, and most also
 * check that the error matches ErrInvalid.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velmorine::manifest {
namespace {

using nlohmann::json;

// Only their form matters to the parser: both are 64 lowercase hex digits and pass checkBlob.
// Nothing here hashes file content.
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kSHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A file with a default size of 4, no exec flag and no chunk index.
json file(std::string path, int64_t size = 4, std::string sha = kSHA) {
  return {{"path", std::move(path)}, {"size", size}, {"sha256", std::move(sha)}};
}

// A manifest for id "demo" at version "1.0.0" with one linux-x86_64 build. It has no released_at,
// which the parser does not require.
json game(json files, std::string exe = "bin/run", std::string base = "games/demo/1.0.0/") {
  return {{"id", "demo"},
          {"name", "Demo"},
          {"version", "1.0.0"},
          {"platforms", {{"linux-x86_64", {{"base", std::move(base)}, {"exe", std::move(exe)}, {"files", std::move(files)}}}}}};
}

// Folds success into "accepted", so a single EXPECT_EQ catches both a wrong message and a document
// that was wrongly accepted.
std::string refusal(const Result<Game>& r) { return r ? std::string("accepted") : r.error()->text(); }

TEST(ParseGame, AcceptsAValidManifest) {
  // Zero size with its own digest is allowed. "docs/installed.json" passes because reserved names
  // count only at the top, and the unknown "extra" member is ignored. TotalSize is 4+0+4 = 8.
  json doc = game(json::array({file("bin/run"), file("data/é.pak", 0, kEmptySHA), file("docs/installed.json")}));
  doc["platforms"]["linux-x86_64"]["files"][0]["exec"] = true;
  doc["extra"] = {{"anything", 1}};
  auto g = ParseGame(doc.dump(), "demo");
  ASSERT_TRUE(g) << g.error()->text();
  const Build& b = g->Platforms.at("linux-x86_64");
  ASSERT_EQ(b.Files.size(), 3u);
  EXPECT_TRUE(b.Files[0].Exec);
  EXPECT_FALSE(b.Files[1].Exec);
  EXPECT_EQ(b.TotalSize(), 8);
  EXPECT_EQ(b.Exe, "bin/run");
  EXPECT_EQ(Platform(), "linux-x86_64");
}

TEST(ParseGame, ChunkIndexMember) {
  json ok = game(json::array({file("bin/run"), file("data/big.pak")}));
  ok["platforms"]["linux-x86_64"]["files"][1]["chunks"] = {{"url", "data/big.pak.vmci"}, {"size", 68}, {"sha256", kSHA}};
  auto g = ParseGame(ok.dump(), "demo");
  ASSERT_TRUE(g) << g.error()->text();
  const Build& b = g->Platforms.at("linux-x86_64");
  EXPECT_FALSE(b.Files[0].HasChunks());
  ASSERT_TRUE(b.Files[1].HasChunks());
  EXPECT_EQ(b.Files[1].Chunks.URL, "data/big.pak.vmci");
  EXPECT_EQ(b.Files[1].Chunks.Size, 68);
  EXPECT_EQ(b.Files[1].Chunks.SHA256, kSHA);

  const std::string pre = R"(invalid manifest: game demo linux-x86_64: file "data/big.pak": chunks: )";
  // Cases follow checkBuild's order. "../x" fails the path rules first. Sizes 0 and
  // kMaxChunkIndex+1 pass checkBlob and fail the range test. An empty want only asserts a refusal:
  // a missing url gives "url missing", and "x" is not an object.
  struct Case {
    json chunks;
    std::string want;
  } cases[] = {
      {{{"url", "../x"}, {"size", 68}, {"sha256", kSHA}}, pre + "empty, . or .. segment"},
      {{{"url", "x.vmci"}, {"size", 0}, {"sha256", kSHA}}, pre + "size out of range"},
      {{{"url", "x.vmci"}, {"size", kMaxChunkIndex + 1}, {"sha256", kSHA}}, pre + "size out of range"},
      {{{"url", "x.vmci"}, {"size", 68}, {"sha256", "abc"}}, pre + "sha256 must be 64 lowercase hex digits"},
      {{{"size", 68}, {"sha256", kSHA}}, ""},
      {"x", ""},
  };
  for (const Case& c : cases) {
    json doc = game(json::array({file("bin/run"), file("data/big.pak")}));
    doc["platforms"]["linux-x86_64"]["files"][1]["chunks"] = c.chunks;
    const std::string got = refusal(ParseGame(doc.dump(), "demo"));
    // These texts come from the chunks reader inside decode, not from checkBuild, so only the
    // refusal itself is asserted.
    if (c.want.empty()) {
      EXPECT_NE(got, "accepted") << c.chunks.dump();
    } else {
      EXPECT_EQ(got, c.want) << c.chunks.dump();
    }
  }
}

TEST(ParseGame, BuildRefusals) {
  const std::string pre = "invalid manifest: game demo linux-x86_64: ";
  struct Case {
    json doc;
    std::string want;
  } cases[] = {
      {game(json::array({file("bin/run", 4, std::string(64, 'A'))})),
       pre + R"(file "bin/run": sha256 must be 64 lowercase hex digits)"},
      {game(json::array({file("bin/run", -1)})), pre + R"(file "bin/run": negative size)"},
      {game(json::array({file("bin/run", INT64_MAX)})), pre + R"(file "bin/run": size too large)"},
      {game(json::array({file("bin/run"), file("b", INT64_MAX / 2)})), pre + R"(file "b": size too large)"},
      {game(json::array({file("bin/run", int64_t{1} << 53), file("a", 1)})), pre + "total size too large"},
      {game(json::array({file("bin/run")}), "bin/run", "games/demo"), pre + "base: directory path must end with /"},
      {game(json::array({file("bin/run")}), "bin/run", "./"), pre + "base: empty, . or .. segment"},
      {game(json::array({file("bin/run")}), "bin/run", "a//"), pre + "base: empty, . or .. segment"},
      {game(json::array({file("bin/run")}), "bin/run", "/abs/"), pre + "base: leading /"},
      {game(json::array()), pre + "no files"},
      {game(json::array({file("bin/run"), file("Data"), file("data/x.pak")})), pre + R"(file "data" is also a directory)"},
      {game(json::array({file("bin/run"), file("Readme.txt"), file("README.TXT")})), pre + R"(file "README.TXT" is listed twice)"},
      {game(json::array({file("bin/run"), file("INSTALLED.JSON")})), pre + R"(file "INSTALLED.JSON" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("manifest.json")})), pre + R"(file "manifest.json" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("level1.PART")})), pre + R"(file "level1.PART" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("x/y.part")})), pre + R"(file "x/y.part" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("data/a.pak.part/readme")})), pre + R"(file "data/a.pak.part/readme" uses a reserved name)"},
      {game(json::array({file("bin/run"), file(".installed.json.tmp-save")})), pre + R"(file ".installed.json.tmp-save" uses a reserved name)"},
      {game(json::array({file("bin/run"), file(".Manifest.json.tmp-1/x")})), pre + R"(file ".Manifest.json.tmp-1/x" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("manifest.json/x")})), pre + R"(file "manifest.json/x" uses a reserved name)"},
      {game(json::array({file("bin/run"), file("Installed.json/a/b")})), pre + R"(file "Installed.json/a/b" uses a reserved name)"},
      {game(json::array({file("bin/run")}), "bin/Run"), pre + R"(exe "bin/Run" is not a listed file)"},
      {game(json::array({file("bin/run")}), ""), pre + R"(exe "" is not a listed file)"},
  };
  for (const auto& c : cases) {
    auto r = ParseGame(c.doc.dump(), "demo");
    EXPECT_EQ(refusal(r), c.want);
    // Every refusal from ParseGame must match ErrInvalid as well as carry the text.
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrInvalid));
    }
  }
}

TEST(ParseGame, FilePathRules) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a/../b", "empty, . or .. segment"}, {"a//b", "empty, . or .. segment"}, {"./a", "empty, . or .. segment"},
      {"a/", "file path must not end with /"}, {"x:y", "forbidden character (\\ : ? # %)"},
      {"a?b", "forbidden character (\\ : ? # %)"}, {"50%", "forbidden character (\\ : ? # %)"},
      {"a#b", "forbidden character (\\ : ? # %)"}, {"a\\b", "forbidden character (\\ : ? # %)"},
      {"a\tb", "control character"}, {"a\x7f", "control character"}, {"/etc/passwd", "leading /"},
      {"", "empty path"}, {"..", "empty, . or .. segment"},
  };
  for (const auto& c : cases) {
    // Each path is the second file, so "bin/run" keeps the exe listed and the only fault is the
    // path under test.
    auto r = ParseGame(game(json::array({file("bin/run"), file(c.path)})).dump(), "demo");
    EXPECT_EQ(refusal(r), "invalid manifest: game demo linux-x86_64: file " + Quote(c.path) + ": " + c.want) << c.path;
  }
  // Non-ASCII letters are neither control nor forbidden characters, and a directory path must end
  // with "/".
  EXPECT_EQ(checkRel("données/é.txt", false), nullptr);
  EXPECT_EQ(checkRel("a/b/", true), nullptr);
}

TEST(ParseGame, DocumentRefusals) {
  json other = game(json::array({file("bin/run")}));
  other["id"] = "other";
  // The id is compared before the version, so this manifest fails on its id alone.
  EXPECT_EQ(refusal(ParseGame(other.dump(), "demo")), R"(invalid manifest: game id is "other", want "demo")");
  json badVersion = game(json::array({file("bin/run")}));
  badVersion["version"] = "1.2";
  EXPECT_EQ(refusal(ParseGame(badVersion.dump(), "demo")), R"(invalid manifest: semver: "1.2" is not MAJOR.MINOR.PATCH)");
  // Builds of other platforms are checked too.
  json two = game(json::array({file("bin/run")}));
  two["platforms"]["windows-x86_64"] = {{"base", "w/"}, {"exe", "x"}, {"files", json::array({file("y")})}};
  EXPECT_EQ(refusal(ParseGame(two.dump(), "demo")), R"(invalid manifest: game demo windows-x86_64: exe "x" is not a listed file)");
  // A second JSON value, a wrong type, a fractional size.
  const std::string valid = game(json::array({file("bin/run")})).dump();
  // Three faults from the JSON layer: a second value after the document, a number where a string
  // is wanted, and a fractional size. rfind(..., 0) == 0 tests that the text starts with the
  // prefix.
  for (std::string bad : {valid + " {}", std::string(R"({"id":"demo","version":1})"),
                          std::string(R"({"id":"demo","version":"1.0.0","platforms":{"p":{"files":[{"size":1.5}]}}})")}) {
    auto r = ParseGame(bad, "demo");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
    EXPECT_EQ(r.error()->text().rfind("invalid manifest: json: ", 0), 0u) << r.error()->text();
  }
  // Keys match ignoring case; null leaves a field empty; no platforms is fine.
  auto g = ParseGame(R"({"ID":"demo","Version":"1.0.0","platforms":null,"name":null})", "demo");
  ASSERT_TRUE(g) << g.error()->text();
  EXPECT_TRUE(g->Platforms.empty());
}

TEST(ParseCatalog, Entries) {
  auto entry = [](std::string id, std::string name = "Demo") {
    return json{{"id", std::move(id)}, {"name", std::move(name)}, {"tagline", ""}, {"manifest", "games/x.json"}};
  };
  auto ok = ParseCatalog(json{{"games", json::array({entry("demo"), entry("a-2")})}}.dump());
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->Games.size(), 2u);
  EXPECT_EQ(ok->Games[1].ID, "a-2");
  EXPECT_TRUE(ParseCatalog(R"({"games":[]})"));
  // 64 characters is the longest accepted ID, and the 65-character case below is refused.
  EXPECT_TRUE(ParseCatalog(json{{"games", json::array({entry(std::string(64, 'a'))})}}.dump()));
  struct Case {
    json games;
    std::string want;
  } cases[] = {
      {json::array({entry("-demo")}), R"(game id "-demo" is invalid or repeated)"},
      {json::array({entry("Demo")}), R"(game id "Demo" is invalid or repeated)"},
      {json::array({entry("")}), R"(game id "" is invalid or repeated)"},
      {json::array({entry(std::string(65, 'a'))}), "game id \"" + std::string(65, 'a') + "\" is invalid or repeated"},
      {json::array({entry("demo"), entry("demo")}), R"(game id "demo" is invalid or repeated)"},
      {json::array({entry("demo", "   ")}), "game demo has no name"},
      {json::array({json{{"id", "demo"}, {"name", "D"}, {"manifest", "../x.json"}}}), "game demo manifest: empty, . or .. segment"},
  };
  for (const auto& c : cases) {
    auto r = ParseCatalog(json{{"games", c.games}}.dump());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error()->text(), "invalid manifest: " + c.want);
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
}

TEST(ParseCatalog, Offline) {
  auto with = [](json offline) {
    json e = {{"id", "demo"}, {"name", "Demo"}, {"manifest", "games/demo.json"}};
    // A discarded value marks "leave the member out", which tells absence apart from an explicit
    // null.
    if (!offline.is_discarded()) e["offline"] = std::move(offline);
    return json{{"games", json::array({e})}}.dump();
  };
  struct Case {
    json offline;
    bool want;
  } cases[] = {{json(json::value_t::discarded), false}, {json(nullptr), false}, {json(false), false}, {json(true), true}};
  for (const auto& c : cases) {
    auto r = ParseCatalog(with(c.offline));
    ASSERT_TRUE(r) << r.error()->text();
    EXPECT_EQ(r->Games[0].Offline, c.want) << c.offline.dump();
  }
  // Offline must be a JSON boolean: a string or a number is a document fault.
  for (const json& bad : {json("true"), json(1)}) {
    auto r = ParseCatalog(with(bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
}

// The catalogue's order: absent or null reads as 0 (older catalogues); a
// whole number up to 2^53, nothing else.
TEST(ParseCatalog, Sequence) {
  auto with = [](json seq) {
    json c = {{"games", json::array()}};
    if (!seq.is_discarded()) c["sequence"] = std::move(seq);
    return c.dump();
  };
  struct Case {
    json seq;
    int64_t want;  // -1: refused
  } cases[] = {
      {json(json::value_t::discarded), 0}, {json(nullptr), 0}, {json(0), 0}, {json(1765000000123456), 1765000000123456},
      {json(kMaxSequence), kMaxSequence}, {json(kMaxSequence + 1), -1}, {json(-1), -1}, {json(1.5), -1},
      {json(7.0), -1}, {json("7"), -1}, {json(18446744073709551615u), -1},
  };
  for (const auto& c : cases) {
    auto r = ParseCatalog(with(c.seq));
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.seq.dump();
      EXPECT_TRUE(Is(r.error(), ErrInvalid));
    } else {
      ASSERT_TRUE(r) << c.seq.dump() << ": " << r.error()->text();
      EXPECT_EQ(r->Sequence, c.want);
    }
  }
  // kMaxSequence is 2^53, printed as 9007199254740992.
  EXPECT_EQ(Text(ErrorOf(ParseCatalog(with(json(-1))))), "invalid manifest: sequence -1 is not between 0 and 9007199254740992");
}

TEST(ParseCatalog, Cover) {
  auto entry = [](json cover) {
    json e = {{"id", "demo"}, {"name", "Demo"}, {"manifest", "games/demo.json"}};
    if (!cover.is_discarded()) e["cover"] = std::move(cover);
    return json{{"games", json::array({e})}}.dump();
  };
  const json good = {{"url", "covers/demo.png"}, {"size", 1234}, {"sha256", kSHA}};
  auto ok = ParseCatalog(entry(good));
  ASSERT_TRUE(ok) << ok.error()->text();
  ASSERT_TRUE(ok->Games[0].Cover);
  EXPECT_EQ(*ok->Games[0].Cover, (Cover{"covers/demo.png", 1234, kSHA}));
  // A catalogue without pictures, or with null for one, is read as before.
  for (const json& none : {json(json::value_t::discarded), json(nullptr)}) {
    auto r = ParseCatalog(entry(none));
    ASSERT_TRUE(r) << r.error()->text();
    EXPECT_FALSE(r->Games[0].Cover);
  }
  // Copies the good cover and overwrites the given members, so each case breaks exactly one field.
  auto with = [&good](json patch) {
    json c = good;
    c.update(patch);
    return c;
  };
  struct Case {
    json cover;
    std::string want;
  } cases[] = {
      {with({{"sha256", std::string(64, 'A')}}), "game demo cover: sha256 must be 64 lowercase hex digits"},
      {with({{"sha256", ""}}), "game demo cover: sha256 must be 64 lowercase hex digits"},
      {with({{"size", -1}}), "game demo cover: negative size"},
      {with({{"url", "../demo.png"}}), "game demo cover url: empty, . or .. segment"},
      {with({{"url", "/covers/demo.png"}}), "game demo cover url: leading /"},
      {with({{"url", "https://elsewhere.example/x.png"}}), "game demo cover url: forbidden character (\\ : ? # %)"},
      {with({{"url", ""}}), "game demo cover url: empty path"},
      {json{{"size", 3}, {"sha256", kSHA}}, "game demo cover url: empty path"},
  };
  for (const auto& c : cases) {
    auto r = ParseCatalog(entry(c.cover));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error()->text(), "invalid manifest: " + c.want);
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
  // A member of the wrong type is a document fault too.
  for (const json& bad : {json("covers/demo.png"), with({{"size", "12"}})}) {
    auto r = ParseCatalog(entry(bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_TRUE(Is(r.error(), ErrInvalid));
  }
}

TEST(ParseLauncher, Rules) {
  json doc = {{"id", "launcher"},
              {"version", "1.2.0"},
              {"released_at", "whenever"},
              {"platforms", {{"linux-x86_64", {{"url", "launcher/v.tar.gz"}, {"size", 10}, {"sha256", kSHA}}}}}};
  auto l = ParseLauncher(doc.dump());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Platforms.at("linux-x86_64").Size, 10);
  // platforms may be absent: a launcher document with only an id and a version parses.
  EXPECT_TRUE(ParseLauncher(R"({"id":"launcher","version":"1.0.0"})"));
  struct Case {
    json patch;
    std::string want;
  } cases[] = {
      {{{"id", "Launcher"}}, R"(launcher id is "Launcher")"},
      {{{"version", "v1"}}, R"(semver: "v1" is not MAJOR.MINOR.PATCH)"},
      {{{"platforms", {{"linux-x86_64", {{"url", "/abs"}, {"size", 1}, {"sha256", kSHA}}}}}}, "launcher linux-x86_64 url: leading /"},
      {{{"platforms", {{"linux-x86_64", {{"url", "a"}, {"size", -5}, {"sha256", kSHA}}}}}}, "launcher linux-x86_64: negative size"},
      {{{"platforms", {{"linux-x86_64", {{"url", "a"}, {"size", 1}, {"sha256", "abc"}}}}}},
       "launcher linux-x86_64: sha256 must be 64 lowercase hex digits"},
  };
  for (const auto& c : cases) {
    json d = doc;
    // update replaces whole top-level members, so a platforms patch swaps out the entire map.
    d.update(c.patch);
    auto r = ParseLauncher(d.dump());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error()->text(), "invalid manifest: " + c.want);
  }
}

TEST(Resolve, JoinsAndEscapes) {
  // The base path ends in '/' and carries a query. Resolve keeps the query and joins only the
  // path.
  auto base = boost::urls::parse_uri("https://cdn.example:8443/dl/?q=1").value();
  auto u = Resolve(base, "a b.txt");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path(), "/dl/a b.txt");
  // path() shows the decoded path, while buffer() shows the space escaped as %20 and "é" as its
  // two UTF-8 bytes.
  EXPECT_EQ(u->buffer(), "https://cdn.example:8443/dl/a%20b.txt?q=1");
  EXPECT_EQ(Resolve(base, "données/é.txt")->buffer(), "https://cdn.example:8443/dl/donn%C3%A9es/%C3%A9.txt?q=1");
  EXPECT_EQ(Resolve(base, "../x").error()->text(), "empty, . or .. segment");
  // Resolve's errors come straight from checkRel and are not marked as invalid manifests.
  EXPECT_FALSE(Is(Resolve(base, "../x").error(), ErrInvalid));
  // A URL with no path has an empty path, which fails the trailing-slash rule.
  auto noPath = boost::urls::parse_uri("https://cdn.example").value();
  EXPECT_EQ(Resolve(noPath, "x").error()->text(), "base URL must end with /");
}

}  // namespace
}  // namespace velmorine::manifest
