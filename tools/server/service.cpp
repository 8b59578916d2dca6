#include "tools/server/service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "semver/semver.h"
#include "tools/server/http.h"

namespace velmorine::server {

using nlohmann::json;

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Equal lengths and bytes, in a time that does not depend on where they differ.
bool same(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void answer(Response& res, int status, const json& body) {
  res.status = status;
  if (status == 204) return;
  res.body = body.dump();
  res.Set("Content-Type", "application/json");
}

void refuse(Response& res, int status, const std::string& code, const std::string& message) {
  answer(res, status, json{{"error", code}, {"message", message}});
}

// A member a body may have, and how long its string may be.
struct Member {
  const char* name;
  size_t longest;
  bool required;
};

// A request body as the service takes it: one JSON object of these members
// only, each a string of bounded length; nothing otherwise. It is read
// before any database or password work.
std::optional<std::map<std::string, std::string>> body(const Request& req, std::initializer_list<Member> members) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : j.items()) {
    auto m = std::find_if(members.begin(), members.end(), [&](const Member& x) { return key == x.name; });
    if (m == members.end() || !value.is_string()) return std::nullopt;
    std::string v = value.get<std::string>();
    if (v.size() > m->longest) return std::nullopt;
    out.emplace(key, std::move(v));
  }
  for (const auto& m : members) {
    if (m.required && !out.count(m.name)) return std::nullopt;
  }
  return out;
}

// The longest address a mailbox can have (RFC 5321's path limit).
constexpr size_t kLongestEmail = 254;
// Long enough for any passphrase; the hash's cost does not grow with it.
constexpr size_t kLongestPassword = 1024;

// A canonical address the service could hold: one "@" not at either end,
// no white space or control bytes, at most kLongestEmail bytes.
bool plausible(const std::string& email) {
  const size_t at = email.find('@');
  if (email.size() > kLongestEmail || at == std::string::npos || at == 0 || at + 1 == email.size()) return false;
  return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// "dans 15 minutes", "dans une seconde": how long until the next attempt.
std::string waitText(int64_t seconds) {
  if (seconds <= 1) return "dans une seconde";
  if (seconds < 60) return "dans " + std::to_string(seconds) + " secondes";
  const int64_t minutes = (seconds + 59) / 60;
  return minutes == 1 ? "dans une minute" : "dans " + std::to_string(minutes) + " minutes";
}

// Shared by every worker, each running a request at once: the options are
// only read, and what changes lives in the database (Accounts).
struct Service {
  Service(Accounts& a, ServiceOptions opts) : accounts(a), o(std::move(opts)) {}
  Accounts& accounts;
  ServiceOptions o;

  int64_t now() const {
    if (o.now) return o.now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::string client(const Request& req) const { return ClientAddress(req, o.trustedProxies); }

  // Counts this attempt against each key in turn, before any password
  // work; refuses with 429 at the first that must wait (the keys before it
  // keep the attempt). True when it refused.
  bool throttled(Response& res, const std::vector<std::pair<std::string, const Limits*>>& keys,
                 const std::string& what) {
    const int64_t t = now();
    for (const auto& [key, limits] : keys) {
      const int64_t until = accounts.Take(key, t, t - limits->window,
                                          [limits](const Strikes& s) { return limits->NextAllowed(s); });
      if (until <= t) continue;
      res.Set("Retry-After", std::to_string(until - t));
      refuse(res, 429, "throttled", what + " Réessayez " + waitText(until - t) + ".");
      return true;
    }
    return false;
  }

  bool outdated(const Request& req, Response& res) const {
    if (o.minLauncher.empty()) return false;
    auto have = velmorine::semver::Parse(req.Header("X-Velmorine-Launcher"));
    auto want = velmorine::semver::Parse(o.minLauncher);
    if (have && want && velmorine::semver::Compare(*have, *want) >= 0) return false;
    refuse(res, 426, "outdated", "Cette version du launcher n'est plus acceptée.");
    return true;
  }

  static bool blocked(const std::string& status, Response& res) {
    if (status == "pending") {
      refuse(res, 403, "pending", "Votre compte attend son activation par l'administrateur.");
      return true;
    }
    if (status == "banned") {
      refuse(res, 403, "banned", "Ce compte a été suspendu.");
      return true;
    }
    return false;
  }

  static std::string bearer(const Request& req) {
    const std::string auth = req.Header("Authorization");
    return auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  }

  // The account behind the bearer token. A session in use is kept alive:
  // its end moves forward once half its lifetime has passed, so a session
  // costs a write at most twice per lifetime.
  std::optional<SessionOwner> owner(const Request& req) {
    const std::string token = bearer(req);
    if (token.empty()) return std::nullopt;
    const std::string h = Sha256Hex(token);
    const int64_t t = now();
    auto s = accounts.Session(h, t);
    if (!s || !same(s->tokenHash, h)) return std::nullopt;
    if (s->expires - t < o.sessionSeconds / 2) accounts.ExtendSession(h, t + o.sessionSeconds);
    return s;
  }

  static void malformed(Response& res) { refuse(res, 400, "invalid", "Requête invalide."); }
  static void busy(Response& res) {
    res.Set("Retry-After", "1");
    refuse(res, 503, "unavailable", "Le service est momentanément indisponible. Réessayez dans un instant.");
  }

  void registerAccount(const Request& req, Response& res) {
    if (outdated(req, res)) return;
    auto b = body(req, {{"email", 1024, true}, {"password", kLongestPassword, true}});
    if (!b) return malformed(res);
    const std::string email = CanonicalEmail((*b)["email"]), password = (*b)["password"];
    const bool valid = plausible(email) && password.size() >= 4;
    // Every registration counts, whatever its outcome, but a body that
    // could never be one costs nothing.
    const std::string from = "register:client:" + ClientKey(client(req));
    if (valid && throttled(res, {{from, &o.registerPerClient}}, "Trop d'inscriptions depuis cette adresse.")) return;
    if (!valid) {
      return refuse(res, 400, "invalid", "Adresse e-mail invalide ou mot de passe trop court (4 caractères au moins).");
    }
    if (accounts.Find(email)) return refuse(res, 409, "exists", "Un compte existe déjà pour cette adresse.");
    const std::string salt = RandomToken(16);
    if (!accounts.Create({email, salt, PasswordHash(password, salt, o.scryptN), "pending"})) {
      return refuse(res, 409, "exists", "Un compte existe déjà pour cette adresse.");
    }
    answer(res, 201, json::object());
  }

  void login(const Request& req, Response& res) {
    if (outdated(req, res)) return;
    auto b = body(req, {{"email", 1024, true}, {"password", kLongestPassword, true}, {"device", 256, false}});
    if (!b) return malformed(res);
    const std::string email = CanonicalEmail((*b)["email"]), password = (*b)["password"];
    if (!plausible(email)) return malformed(res);
    const std::string byAddress = "login:email:" + email, byClient = "login:client:" + ClientKey(client(req));
    if (throttled(res, {{byClient, &o.loginPerClient}, {byAddress, &o.loginPerAddress}},
                  "Trop de tentatives de connexion.")) {
      return;
    }
    auto a = accounts.Find(email);
    // An unknown address costs the same hash as a known one.
    const std::string got = PasswordHash(password, a ? a->salt : "none", o.scryptN);
    if (!a || !same(a->hash, got)) return refuse(res, 401, "invalid", "Adresse e-mail ou mot de passe incorrect.");
    // A right password to an account that cannot sign in (pending, banned)
    // still cost a hash and stays counted: one's own pending accounts would
    // otherwise buy hashes without end. Only a sign-in that gets a session
    // takes its attempt back and forgives the address's earlier failures.
    if (blocked(a->status, res)) return;
    accounts.Untake(byClient);
    accounts.Forgive(byAddress);
    const std::string token = RandomToken();
    if (!accounts.SignedIn(Sha256Hex(token), email, (*b)["device"], now() + o.sessionSeconds, a->hash)) {
      return refuse(res, 401, "invalid", "Adresse e-mail ou mot de passe incorrect.");
    }
    answer(res, 200, json{{"email", email}, {"session", token}});
  }

  // No session behind the request, said as the launcher shows it.
  static void unauthorized(const Request& req, Response& res) {
    refuse(res, 401, "unauthorized",
           bearer(req).empty() ? "Connectez-vous pour continuer." : "Votre session a expiré. Reconnectez-vous.");
  }

  void me(const Request& req, Response& res) {
    if (outdated(req, res)) return;
    auto a = owner(req);
    if (!a) return unauthorized(req, res);
    if (blocked(a->status, res)) return;
    answer(res, 200, json{{"email", a->email}, {"status", a->status}});
  }

  void logout(const Request& req, Response& res) {
    const std::string token = bearer(req);
    if (!token.empty()) accounts.EndSession(Sha256Hex(token));
    answer(res, 204, nullptr);
  }

  void launch(const Request& req, Response& res) {
    if (outdated(req, res)) return;
    auto b = body(req, {{"game", 128, true}, {"version", 128, true}});
    if (!b || (*b)["game"].empty()) return malformed(res);
    auto a = owner(req);
    if (!a) return unauthorized(req, res);
    if (blocked(a->status, res)) return;
    const std::string ticket = RandomToken();
    accounts.AddTicket(Sha256Hex(ticket), a->email, (*b)["game"], (*b)["version"], now() + o.ticketSeconds);
    answer(res, 200, json{{"ticket", ticket}});
  }

  // Games redeem their ticket once, within its lifetime, while its account
  // may still sign in (it may have been banned since the ticket was issued).
  void ticket(const Request& req, Response& res) {
    auto b = body(req, {{"ticket", 128, true}});
    if (!b) return malformed(res);
    const std::string h = Sha256Hex((*b)["ticket"]);
    auto t = accounts.TakeTicket(h);
    if (!t || !same(t->ticketHash, h) || t->expires < now()) {
      return refuse(res, 401, "unauthorized", "Ticket invalide.");
    }
    auto a = accounts.Find(t->email);
    if (!a) return refuse(res, 401, "unauthorized", "Ticket invalide.");
    if (blocked(a->status, res)) return;
    answer(res, 200, json{{"email", t->email}, {"game", t->game}});
  }
};

}  // namespace

std::string ClientAddress(const Request& req, const std::vector<Network>& trustedProxies) {
  auto trusted = [&](const std::string& a) {
    const auto at = ParseAddress(a);
    return at && std::any_of(trustedProxies.begin(), trustedProxies.end(),
                             [&](const Network& n) { return n.Contains(*at); });
  };
  std::string addr = req.remoteAddr;
  if (!trusted(addr)) return addr;
  // Every line: a proxy that adds its own after the client's puts the hop
  // it saw last, and the client's own line first.
  const std::string chain = req.HeaderList("X-Forwarded-For");
  size_t end = chain.size();
  while (end > 0) {
    const size_t comma = chain.rfind(',', end - 1);
    const size_t begin = comma == std::string::npos ? 0 : comma + 1;
    std::string hop = chain.substr(begin, end - begin);
    hop.erase(0, hop.find_first_not_of(" \t"));
    hop.erase(hop.find_last_not_of(" \t") + 1);
    if (hop.empty()) break;
    const auto at = ParseAddress(hop);
    addr = at ? AddressText(*at) : hop;
    if (!trusted(hop)) break;
    if (comma == std::string::npos) break;
    end = comma;
  }
  return addr;
}

int64_t Limits::NextAllowed(const Strikes& s) const {
  if (s.count < free) return 0;
  if (s.count >= refuseAt) return s.last + lockout;
  const int64_t doubling = std::min<int64_t>(s.count - free, 30);
  return s.last + std::min<int64_t>(int64_t{1} << doubling, lockout);
}

std::string RandomToken(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw std::runtime_error("no random bytes");
  return hex(buf.data(), bytes);
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string PasswordHash(const std::string& password, const std::string& salt, int n) {
  unsigned char key[32];
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     static_cast<uint64_t>(n), 8, 1, 64ull << 20, key, sizeof key) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return hex(key, sizeof key);
}

int Mount(HttpServer& svr, Accounts& accounts, ServiceOptions options) {
  auto s = std::make_shared<Service>(accounts, std::move(options));
  auto route = [s](void (Service::*fn)(const Request&, Response&)) {
    return [s, fn](const Request& req, Response& res) { ((*s).*fn)(req, res); };
  };
  // Each hash takes tens of milliseconds of CPU and 32 MiB: sign-ins from
  // many addresses at once would otherwise take every core and every
  // worker, and every other request would wait behind them. One core is
  // left, the lane's threads yield to the workers, and past a short queue
  // a sign-in is told to come back.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  LaneOptions lane;
  lane.threads = s->o.hashThreads > 0 ? s->o.hashThreads : std::max(1, cores - 1);
  // A burst of 32 sign-ins at once (a school's lab, a release evening)
  // waits a few hashes' time rather than being sent back.
  lane.waiting = s->o.hashesWaiting > 0 ? s->o.hashesWaiting : std::max(32, lane.threads);
  lane.nice = 10;
  lane.full = [](const Request&, Response& res) { Service::busy(res); };
  const int hashes = svr.Lane(lane);
  svr.Handle("POST", "/api/register", route(&Service::registerAccount), hashes);
  svr.Handle("POST", "/api/login", route(&Service::login), hashes);
  svr.Handle("GET", "/api/me", route(&Service::me));
  svr.Handle("POST", "/api/logout", route(&Service::logout));
  svr.Handle("POST", "/api/launch", route(&Service::launch));
  svr.Handle("POST", "/api/ticket", route(&Service::ticket));
  // A database that fails (a PostgreSQL server gone, hung, or all its
  // connections busy) is the service being unavailable for a moment, said
  // in the API's own shape.
  svr.OnException([](const Request&, Response& res) { Service::busy(res); });
  return hashes;
}

}  // namespace velmorine::server
