// A stand-in publisher for the demo and the window tests: three games signed
// with the development key (or GAMES, the rest small ones), each with a
// 960 x 540 picture when "covers" follows, and an account service that
// accepts any sign-in. Usage: demo_publisher KEY.pem PORT [GAMES [covers]]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "tests/support/gamebuild.h"
#include "tests/support/picture.h"
#include "tests/support/publisher.h"

using namespace velmorine::testing;

namespace {

// Set by the SIGTERM and SIGINT handlers and read by the wait at the end of main; being atomic, it
// can be written from a signal handler and seen by the main loop.
std::atomic<bool> stopping{false};

// Returns the string value of "key" in a flat JSON body. For {"email":"a@b"} and key email it
// returns a@b. It returns an empty string when the key is absent, which the login handler treats
// as a missing field.
std::string field(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\":\"";
  const size_t at = body.find(k);
  if (at == std::string::npos) return "";
  const size_t end = body.find('"', at + k.size());
  return body.substr(at + k.size(), end - at - k.size());
}

// Fills n bytes from a shift-and-xor generator seeded by seed. The same seed always gives the same
// bytes, so each game's data file is reproducible across runs.
std::string payload(size_t n, char seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // "covers" is accepted only as the fourth argument, after GAMES.
  if (argc < 3 || argc > 5 || (argc == 5 && std::string(argv[4]) != "covers")) {
    std::fprintf(stderr, "usage: demo_publisher KEY.pem PORT [GAMES [covers]]\n");
    return 2;
  }
  // Extra games start at number 4, so a GAMES value of 3 or less adds none to the three fixed
  // ones.
  const int games = argc >= 4 ? std::atoi(argv[3]) : 3;
  const bool covers = argc == 5;
  signal(SIGTERM, [](int) { stopping = true; });
  signal(SIGINT, [](int) { stopping = true; });
  // The first argument is the key file and the second the port.
  FakePublisher pub(argv[1], std::atoi(argv[2]));

  GameBuild etoile;
  etoile.id = "etoile";
  etoile.version = "1.2.0";
  etoile.files = {{"bin/run", {"#!/bin/sh\n# A tiny game: it keeps its ticket and plays for a few seconds.\n"
                               "printf '%s\\n' \"$VELMORINE_TICKET\" > last-ticket.txt\nsleep 8\n", true}},
                  {"data/levels.pak", {payload(3 << 20, 'e')}}};
  etoile.Publish(pub);
  GameBuild nebuleuse;
  nebuleuse.id = "nebuleuse";
  nebuleuse.version = "0.9.1";
  nebuleuse.files = {{"bin/run", {"#!/bin/sh\nsleep 5\n", true}}, {"data/world.pak", {payload(24 << 20, 'n')}}};
  nebuleuse.Publish(pub);
  // comete gets only a manifest with no platforms and no files.
  pub.Publish("games/comete.json", R"({"id":"comete","name":"Comète","version":"2.0.0","platforms":{}})");
  std::string catalog =
      R"({"games":[)"
      R"({"id":"etoile","name":"Étoile filante","tagline":"Un jeu de plateforme entre les astres.","manifest":"games/etoile.json"},)"
      R"({"id":"nebuleuse","name":"Nébuleuse","tagline":"Explorez une galaxie qui change à chaque partie.","manifest":"games/nebuleuse.json"},)"
      R"({"id":"comete","name":"Comète","tagline":"","manifest":"games/comete.json"})";
  // Each extra game gets a 4096-byte payload seeded by its number and an entry appended to the
  // catalog before the closing "]}".
  for (int i = 4; i <= games; ++i) {
    GameBuild g;
    g.id = "jeu-" + std::to_string(i);
    g.files = {{"bin/run", {"#!/bin/sh\nsleep 5\n", true}}, {"data/jeu.pak", {payload(4096, static_cast<char>(i))}}};
    g.Publish(pub);
    catalog += R"(,{"id":")" + g.id + R"(","name":"Jeu numéro )" + std::to_string(i) +
               R"(","tagline":"Une courte description qui tient sur une ligne.","manifest":"games/)" + g.id + R"(.json"})";
  }
  catalog += "]}";
  if (covers) {
    // Each game's own picture, named in its entry.
    std::string with;
    size_t from = 0;
    // Each match of key is one catalog entry. n counts the entries, so each cover gets its own
    // colour: entry 0 gets 0x203040 and entry 1 gets 0x253341.
    for (int n = 0;; ++n) {
      const std::string key = R"(","manifest":"games/)";
      const size_t at = catalog.find(key, from);
      if (at == std::string::npos) break;
      const size_t end = catalog.find('"', at + key.size());
      const std::string picture = PNG(960, 540, 0x203040 + static_cast<unsigned>(n) * 0x050301);
      const std::string url = "covers/" + std::to_string(n) + ".png";
      pub.Put(url, picture);
      // Copies up to and including the quote that closes the manifest value, then appends the
      // cover object, so it lands inside that entry's braces.
      with += catalog.substr(from, end + 1 - from) + R"(,"cover":{"url":")" + url + R"(","size":)" +
              std::to_string(picture.size()) + R"(,"sha256":")" + Sha256Hex(picture) + R"("})";
      from = end + 1;
    }
    // Appends what follows the last manifest value: the final entry's "}" and the "]}".
    catalog = with + catalog.substr(from);
  }
  pub.Publish("games.json", catalog);

  // Guards email and rng, which the handler reads and changes across calls.
  std::mutex mu;
  std::string email = "joueur@velmorine.example";
  std::mt19937_64 rng{std::random_device{}()};
  pub.OnApi([&](const RawRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/api/login") {
      const std::string e = field(r.body, "email");
      // Any non-empty email with any non-empty password signs in. That email is then the one
      // /api/me reports.
      if (e.empty() || field(r.body, "password").empty()) {
        return Answer(401, R"({"error":"invalid","message":"Adresse e-mail ou mot de passe incorrect."})");
      }
      email = e;
      return Answer(200, R"({"email":")" + email + R"(","session":"demo-session"})");
    }
    if (r.target == "/api/me") {
      // Only the fixed token handed out by /api/login is accepted.
      if (r.header("authorization") != "Bearer demo-session") return Answer(401, R"({"error":"unauthorized"})");
      return Answer(200, R"({"email":")" + email + R"(","status":"active"})");
    }
    if (r.target == "/api/register") return Answer(201, "{}");
    if (r.target == "/api/logout") return Answer(204, "");
    // Each launch gets a new random ticket.
    if (r.target == "/api/launch") return Answer(200, R"({"ticket":"demo-)" + std::to_string(rng()) + R"("})");
    return Answer(404, R"({"error":"not_found"})");
  });
  // The ready line carries the base URL and is flushed at once, so a process reading stdout can
  // proceed before main starts waiting for a signal.
  std::printf("ready %s\n", pub.Base().c_str());
  std::fflush(stdout);
  while (!stopping) pause();
  return 0;
}
