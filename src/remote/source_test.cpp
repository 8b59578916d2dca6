/*
 * Tests Source against a local raw HTTP server that serves whatever files_ holds and answers 404
 * for anything else. Each test stages bytes with publish, which also writes a matching signature,
 * or with put, which writes raw bytes only. It then checks what Source accepts and the exact error
 * text it returns. The cases cover signature checks on catalogue and game manifests, signature
 * size bounds, URL and game id refusals, agreement of the batch road with one-by-one fetches, and
 * the deadline shared by a document and its signature.
 */
#include "remote/source.h"

#include <map>
#include <mutex>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "tests/support/rawserver.h"
#include "tests/support/signer.h"

namespace velmorine::remote {
namespace {

using testing::Answer;
using testing::RawConn;
using testing::RawRequest;
using testing::RawServer;
using testing::Signer;

const std::string kSHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kCatalog = R"({"games":[{"id":"demo","name":"Démo","tagline":"","manifest":"games/demo.json"}]})";
const std::string kGame = R"({"id":"demo","version":"1.0.0","platforms":{"linux-x86_64":{"base":"g/","exe":"run",)"
                          R"("files":[{"path":"run","size":4,"sha256":")" + kSHA + R"(","exec":true}]}}})" "\n";

class SourceTest : public ::testing::Test {
 protected:
  SourceTest()
      : server_([this](const RawRequest& r, RawConn& c) {
          // The handler and put both touch files_, so each holds mu_.
          std::lock_guard lock(mu_);
          auto it = files_.find(r.target);
          c.Write(it == files_.end() ? Answer(404, "") : Answer(200, it->second));
        }) {
    // Clearing http_proxy keeps requests going straight to the local server.
    unsetenv("http_proxy");
    publish("/store/games.json", kCatalog);
    publish("/store/games/demo.json", kGame);
  }

  void publish(const std::string& path, const std::string& doc) {
    put(path, doc);
    put(path + ".sig", signer_.Sign(doc));
  }
  void put(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mu_);
    files_[path] = bytes;
  }
  Source source() {
    // The base path ends in a slash, as Source requires, so games.json resolves under /store/.
    return Source(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(server_.URL("/store/")).value()),
                  *trust::ParseKey(signer_.PublicText()));
  }

  Signer signer_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  // Declared last, the server is built after mu_ and files_, which its handler uses, and is
  // destroyed before them.
  RawServer server_;
};

TEST_F(SourceTest, VerifiedDocumentsAreParsed) {
  Source s = source();
  auto c = s.Catalog(Context::Background());
  ASSERT_TRUE(c) << c.error()->text();
  ASSERT_EQ(c->Games.size(), 1u);
  auto g = s.Game(Context::Background(), c->Games[0]);
  ASSERT_TRUE(g) << g.error()->text();
  EXPECT_EQ(g->Raw, kGame);  // exactly as received
  EXPECT_EQ(g->Game.Version, "1.0.0");
  // Every request the server saw must carry the no-cache header.
  for (const auto& r : server_.requests()) EXPECT_EQ(r.header("cache-control"), "no-cache") << r.target;
  // White space around the signature is fine.
  put("/store/games.json.sig", "  " + signer_.Sign(kCatalog) + "  \n");
  EXPECT_TRUE(s.Catalog(Context::Background()));
}

TEST_F(SourceTest, SignatureRefusals) {
  Source s = source();
  // The 1024- and 1025-byte cases sit on either side of the signature cap: the first is fetched
  // and refused by verification, the second never gets past the fetch.
  struct Case {
    std::string name;
    std::function<void()> stage;
    std::string want;
  } cases[] = {
      {"document changed by a newline", [&] { put("/store/games.json", kCatalog + "\n"); },
       "games.json: trust: bad signature"},
      {"63-byte signature", [&] { put("/store/games.json.sig", testing::Base64(std::string(63, 'x'))); },
       "games.json: trust: bad signature"},
      {"65-byte signature", [&] { put("/store/games.json.sig", testing::Base64(std::string(65, 'x'))); },
       "games.json: trust: bad signature"},
      {"not base64", [&] { put("/store/games.json.sig", "%%%"); }, "games.json: trust: bad signature"},
      {"1024-byte signature file is checked", [&] { put("/store/games.json.sig", std::string(1024, 'A')); },
       "games.json: trust: bad signature"},
      {"1025-byte signature file", [&] { put("/store/games.json.sig", std::string(1025, 'A')); },
       "fetch: response too large: " + server_.URL("/store/games.json.sig")},
      {"missing signature", [&] { put("/store/games.json.sig.missing", ""); files_.erase("/store/games.json.sig"); },
       "fetch: " + server_.URL("/store/games.json.sig") + ": HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly published catalogue and signature, so damage from the
    // previous case does not carry over.
    publish("/store/games.json", kCatalog);
    c.stage();
    auto r = s.Catalog(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->text(), c.want);
  }
  publish("/store/games.json", kCatalog);
  // A trailing space on the document alone breaks the match with its signature, and the error is
  // identified as ErrBadSignature, not only by its text.
  put("/store/games.json", kCatalog + " ");
  EXPECT_TRUE(Is(s.Catalog(Context::Background()).error(), trust::ErrBadSignature));
}

TEST_F(SourceTest, AGameManifestIsCheckedOnItsOwn) {
  Source s = source();
  // Only the game's signature is wrong, so the catalogue still verifies while the game is refused.
  put("/store/games/demo.json.sig", signer_.Sign("something else"));
  auto c = s.Catalog(Context::Background());
  ASSERT_TRUE(c);
  auto g = s.Game(Context::Background(), c->Games[0]);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error()->text(), "games/demo.json: trust: bad signature");
  // Signed but naming another game.
  publish("/store/games/demo.json", R"({"id":"other","version":"1.0.0"})");
  EXPECT_EQ(s.Game(Context::Background(), c->Games[0]).error()->text(),
            R"(invalid manifest: game id is "other", want "demo")");
  // A name that cannot be joined to the base URL.
  auto bad = s.Game(Context::Background(), manifest::Entry{"demo", "Demo", "", "../demo.json", std::nullopt, false});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), manifest::ErrInvalid));
  EXPECT_EQ(bad.error()->text(), "invalid manifest: ../demo.json: empty, . or .. segment");
}

// A batch rules on every game as the one-by-one road does: the same
// document, or the same error.
TEST_F(SourceTest, ABatchChecksEachGameAsOneByOne) {
  // Makes a manifest for id by replacing the first "demo" token, six characters with its quotes.
  auto doc = [](const std::string& id) {
    std::string g = kGame;
    return g.replace(g.find("\"demo\""), 6, "\"" + id + "\"");
  };
  std::vector<manifest::Entry> entries;
  auto entry = [&](const std::string& id) {
    entries.push_back({id, id, "", "games/" + id + ".json", std::nullopt});
    return "/store/games/" + id + ".json";
  };
  // Twenty valid games come first. Then there is one entry per failure: no files at all, no
  // signature (a 404 on the .sig), bytes changed after signing, unparsable JSON, a signed manifest
  // naming another id, and a path outside the base.
  for (int i = 0; i < 20; ++i) publish(entry("g" + std::to_string(i)), doc("g" + std::to_string(i)));
  entry("missing");
  put(entry("unsigned"), doc("unsigned"));
  publish(entry("tampered"), doc("tampered"));
  put("/store/games/tampered.json", doc("tampered") + " ");
  publish(entry("garbled"), "{\"id\":");
  publish(entry("other"), doc("someone"));
  entries.push_back({"outside", "outside", "", "../outside.json", std::nullopt});

  Source s = source();
  fetch::Many batch = s.Batch();
  // The catalogue goes through the same batch first, so the games follow on a batch already in
  // use.
  auto catalog = s.Catalog(Context::Background(), batch);
  ASSERT_TRUE(catalog) << catalog.error()->text();
  EXPECT_EQ(catalog->Games.size(), 1u);
  std::map<size_t, Result<GameDoc>> got;
  s.Games(Context::Background(), batch, entries, [&](size_t i, Result<GameDoc> d) { got.insert_or_assign(i, std::move(d)); });
  // Every entry, including the one whose URL cannot be resolved, must reach done.
  ASSERT_EQ(got.size(), entries.size());
  int good = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto one = s.Game(Context::Background(), entries[i]);
    const auto& many = got.at(i);
    // Success and failure must agree for each entry; on failure, the message text must match
    // exactly.
    ASSERT_EQ(static_cast<bool>(one), static_cast<bool>(many)) << entries[i].ID;
    if (one) {
      EXPECT_EQ(many->Raw, one->Raw);
      EXPECT_EQ(many->Game.ID, entries[i].ID);
      ++good;
    } else {
      EXPECT_EQ(Text(many.error()), Text(one.error())) << entries[i].ID;
    }
  }
  EXPECT_EQ(good, 20);
}

TEST_F(SourceTest, LimitCoversBothFetches) {
  // The slow server holds each request 800 ms without answering, eight times the 100 ms Limit set
  // below, so the launcher fetch ends in ErrDeadlineExceeded.
  RawServer slow([](const RawRequest&, RawConn&) { std::this_thread::sleep_for(std::chrono::milliseconds(800)); });
  Source s(fetch::New("1.1.0"), boost::urls::url(boost::urls::parse_uri(slow.URL("/")).value()),
           *trust::ParseKey(signer_.PublicText()));
  s.Limit = std::chrono::milliseconds(100);
  auto r = s.Launcher(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error()->text();
}

}  // namespace
}  // namespace velmorine::remote
