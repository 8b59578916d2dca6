// velmorine-server: a publisher server for development, demos and tests. It
// serves a publish tree as the download server (200, 206, 416) and the
// account service under "api/". Production puts the static tree behind
// nginx or a CDN.
//
//   velmorine-server serve --publish DIR --db FILE [--addr 127.0.0.1] [--port 8080]
//                          [--min-launcher VERSION] [--ticket-seconds 60]
//   velmorine-server add --db FILE EMAIL PASSWORD   (an active account)
//   velmorine-server activate --db FILE EMAIL
//   velmorine-server ban --db FILE EMAIL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "semver/semver.h"

namespace {

using nlohmann::json;

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// 128 bits and more from the system's generator, as hex.
std::string randomToken(size_t bytes = 32) {
  unsigned char buf[64];
  RAND_bytes(buf, static_cast<int>(bytes));
  return hex(buf, bytes);
}

std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

// scrypt (N = 2^15, r = 8, p = 1): the password is never stored.
std::string passwordHash(const std::string& password, const std::string& saltHex) {
  unsigned char key[32];
  EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(saltHex.data()),
                 saltHex.size(), 1 << 15, 8, 1, 64ull << 20, key, sizeof key);
  return hex(key, sizeof key);
}

class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(std::string("db: ") + sqlite3_errmsg(db_));
    exec("PRAGMA journal_mode=WAL;"
         "CREATE TABLE IF NOT EXISTS accounts(email TEXT PRIMARY KEY, salt TEXT, hash TEXT, status TEXT);"
         "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, email TEXT, device TEXT);"
         "CREATE TABLE IF NOT EXISTS tickets(ticket_hash TEXT PRIMARY KEY, email TEXT, game TEXT, version TEXT, expires INTEGER);");
  }
  ~Db() { sqlite3_close(db_); }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error("db: " + e);
    }
  }

  // Runs a statement with text parameters; gives the rows' text columns.
  std::vector<std::vector<std::string>> query(const char* sql, const std::vector<std::string>& params) {
    std::lock_guard lock(mu_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    changes_ = sqlite3_changes(db_);
    return rows;
  }
  int changes() const { return changes_; }

 private:
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  int changes_ = 0;
};

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  if (status != 204) res.set_content(body.dump(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  answer(res, status, json{{"error", code}, {"message", message}});
}

std::optional<json> body(const httplib::Request& req) {
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Options {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.starts_with("--") && i + 1 < argc) {
      o.opts[s.substr(2)] = argv[++i];
    } else {
      o.rest.push_back(s);
    }
  }
  return o;
}

httplib::Server* running = nullptr;

// Spreads what all connections send over time at no more than a set number
// of bytes per second (none when 0): the demo's way of showing a download.
class Pace {
 public:
  explicit Pace(int64_t bytesPerSecond) : rate_(bytesPerSecond) {}
  void take(size_t n) {
    if (rate_ <= 0) return;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (next_ < now) next_ = now;
      next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / static_cast<double>(rate_)));
      at = next_;
    }
    std::this_thread::sleep_until(at);
  }

 private:
  const int64_t rate_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;
};

// The publish tree's file for a request path, or nothing: only regular
// files inside the tree (no "..", nothing reached through a link outside).
std::optional<std::string> publishedFile(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  for (size_t i = 1; i <= path.size();) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    i = j + 1;
  }
  std::error_code ec;
  const auto file = std::filesystem::weakly_canonical(root + path, ec);
  if (ec) return std::nullopt;
  const std::string s = file.string();
  if (!s.starts_with(root + "/") || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return s;
}

int serve(const Options& o) {
  const std::string publish = o.opts.count("publish") ? o.opts.at("publish") : "";
  const std::string dbPath = o.opts.count("db") ? o.opts.at("db") : "";
  if (publish.empty() || dbPath.empty()) {
    std::fprintf(stderr, "velmorine-server: serve needs --publish and --db\n");
    return 2;
  }
  Db db(dbPath);
  const std::string addr = o.opts.count("addr") ? o.opts.at("addr") : "127.0.0.1";
  const int port = o.opts.count("port") ? std::stoi(o.opts.at("port")) : 8080;
  const std::string minLauncher = o.opts.count("min-launcher") ? o.opts.at("min-launcher") : "";
  const int64_t ttl = o.opts.count("ticket-seconds") ? std::stoll(o.opts.at("ticket-seconds")) : 60;

  const int64_t rate = o.opts.count("rate") ? std::stoll(o.opts.at("rate")) : 0;
  std::error_code ec;
  const std::string root = std::filesystem::canonical(publish, ec).string();
  if (ec || !std::filesystem::is_directory(root)) {
    std::fprintf(stderr, "velmorine-server: %s: not a directory\n", publish.c_str());
    return 1;
  }
  Pace pace(rate);

  httplib::Server svr;
  // Answers go out in several writes (headers, then body); without this a
  // reused connection waits for the client's delayed acknowledgement, about
  // 40 ms, on every answer.
  svr.set_tcp_nodelay(true);

  // A launcher older than the server accepts gets 426 on every account call.
  auto outdated = [&](const httplib::Request& req, httplib::Response& res) {
    if (minLauncher.empty()) return false;
    auto have = velmorine::semver::Parse(req.get_header_value("X-Velmorine-Launcher"));
    auto want = velmorine::semver::Parse(minLauncher);
    if (have && want && velmorine::semver::Compare(*have, *want) >= 0) return false;
    refuse(res, 426, "outdated", "Cette version du launcher n'est plus acceptée.");
    return true;
  };
  // The account behind the bearer token, with its status; empty if none.
  auto account = [&](const httplib::Request& req) -> std::vector<std::string> {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return {};
    auto rows = db.query("SELECT a.email, a.status FROM sessions s JOIN accounts a ON a.email = s.email WHERE s.token_hash = ?",
                         {sha256(auth.substr(7))});
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  };
  auto blocked = [&](const std::string& status, httplib::Response& res) {
    if (status == "pending") {
      refuse(res, 403, "pending", "Votre compte attend son activation par l'administrateur.");
      return true;
    }
    if (status == "banned") {
      refuse(res, 403, "banned", "Ce compte a été suspendu.");
      return true;
    }
    return false;
  };

  svr.Post("/api/register", [&](const httplib::Request& req, httplib::Response& res) {
    if (outdated(req, res)) return;
    auto b = body(req);
    const std::string email = b ? str(*b, "email") : "", password = b ? str(*b, "password") : "";
    if (email.find('@') == std::string::npos || password.size() < 4) {
      return refuse(res, 400, "invalid", "Adresse e-mail invalide ou mot de passe trop court (4 caractères au moins).");
    }
    if (!db.query("SELECT 1 FROM accounts WHERE email = ?", {email}).empty()) {
      return refuse(res, 409, "exists", "Un compte existe déjà pour cette adresse.");
    }
    const std::string salt = randomToken(16);
    db.query("INSERT INTO accounts(email, salt, hash, status) VALUES(?, ?, ?, 'pending')",
             {email, salt, passwordHash(password, salt)});
    answer(res, 201, json::object());
  });
  svr.Post("/api/login", [&](const httplib::Request& req, httplib::Response& res) {
    if (outdated(req, res)) return;
    auto b = body(req);
    const std::string email = b ? str(*b, "email") : "", password = b ? str(*b, "password") : "";
    auto rows = db.query("SELECT salt, hash, status FROM accounts WHERE email = ?", {email});
    const std::string expected = rows.empty() ? std::string(64, '0') : rows[0][1];
    const std::string got = passwordHash(password, rows.empty() ? "none" : rows[0][0]);
    if (rows.empty() || CRYPTO_memcmp(expected.data(), got.data(), 64) != 0) {
      return refuse(res, 401, "invalid", "Adresse e-mail ou mot de passe incorrect.");
    }
    if (blocked(rows[0][2], res)) return;
    const std::string token = randomToken();
    db.query("INSERT INTO sessions(token_hash, email, device) VALUES(?, ?, ?)", {sha256(token), email, b ? str(*b, "device") : ""});
    answer(res, 200, json{{"email", email}, {"session", token}});
  });
  svr.Get("/api/me", [&](const httplib::Request& req, httplib::Response& res) {
    if (outdated(req, res)) return;
    auto a = account(req);
    if (a.empty()) return refuse(res, 401, "unauthorized", "");
    if (blocked(a[1], res)) return;
    answer(res, 200, json{{"email", a[0]}, {"status", a[1]}});
  });
  svr.Post("/api/logout", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) db.query("DELETE FROM sessions WHERE token_hash = ?", {sha256(auth.substr(7))});
    answer(res, 204, nullptr);
  });
  svr.Post("/api/launch", [&](const httplib::Request& req, httplib::Response& res) {
    if (outdated(req, res)) return;
    auto a = account(req);
    if (a.empty()) return refuse(res, 401, "unauthorized", "");
    if (blocked(a[1], res)) return;
    auto b = body(req);
    const std::string ticket = randomToken();
    db.query("INSERT INTO tickets(ticket_hash, email, game, version, expires) VALUES(?, ?, ?, ?, ?)",
             {sha256(ticket), a[0], b ? str(*b, "game") : "", b ? str(*b, "version") : "", std::to_string(nowSeconds() + ttl)});
    answer(res, 200, json{{"ticket", ticket}});
  });
  // Games redeem their ticket once, within its lifetime.
  svr.Post("/api/ticket", [&](const httplib::Request& req, httplib::Response& res) {
    auto b = body(req);
    const std::string h = sha256(b ? str(*b, "ticket") : "");
    auto rows = db.query("SELECT email, game, expires FROM tickets WHERE ticket_hash = ?", {h});
    db.query("DELETE FROM tickets WHERE ticket_hash = ?", {h});
    if (rows.empty() || std::stoll(rows[0][2]) < nowSeconds()) return refuse(res, 401, "unauthorized", "Ticket invalide.");
    answer(res, 200, json{{"email", rows[0][0]}, {"game", rows[0][1]}});
  });

  // The publish tree, streamed from disk in pieces (a game file of several
  // GiB never sits in memory), with ranges, at the --rate limit if any.
  svr.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    auto file = publishedFile(root, req.path);
    if (!file || req.path.starts_with("/api/")) {
      res.status = 404;
      return;
    }
    const auto size = static_cast<size_t>(std::filesystem::file_size(*file, ec));
    if (ec) {
      res.status = 404;
      return;
    }
    // A range that starts past the end cannot be served.
    if (!req.ranges.empty() && req.ranges[0].first >= 0 && static_cast<size_t>(req.ranges[0].first) >= size) {
      res.status = 416;
      return;
    }
    auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
    res.set_content_provider(size, "application/octet-stream",
                             [in, &pace](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 65536));
                               in->seekg(static_cast<std::streamoff>(offset));
                               if (!in->read(buf.data(), static_cast<std::streamsize>(buf.size()))) return false;
                               pace.take(buf.size());
                               return sink.write(buf.data(), buf.size());
                             });
  });

  running = &svr;
  signal(SIGTERM, [](int) { running->stop(); });
  signal(SIGINT, [](int) { running->stop(); });
  if (!svr.bind_to_port(addr, port)) {
    std::fprintf(stderr, "velmorine-server: cannot listen on %s:%d\n", addr.c_str(), port);
    return 1;
  }
  std::printf("ready http://%s:%d/\n", addr.c_str(), port);
  std::fflush(stdout);
  svr.listen_after_bind();
  return 0;
}

int admin(const std::string& cmd, const Options& o) {
  if (!o.opts.count("db") || o.rest.empty()) {
    std::fprintf(stderr, "velmorine-server: %s needs --db and an e-mail address\n", cmd.c_str());
    return 2;
  }
  Db db(o.opts.at("db"));
  const std::string& email = o.rest[0];
  if (cmd == "add") {
    if (o.rest.size() != 2) return 2;
    const std::string salt = randomToken(16);
    db.query("INSERT OR REPLACE INTO accounts(email, salt, hash, status) VALUES(?, ?, ?, 'active')",
             {email, salt, passwordHash(o.rest[1], salt)});
    return 0;
  }
  db.query("UPDATE accounts SET status = ? WHERE email = ?", {cmd == "activate" ? "active" : "banned", email});
  if (db.changes() == 0) {
    std::fprintf(stderr, "velmorine-server: no account %s\n", email.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    const Options o = parse(argc, argv);
    if (cmd == "serve") return serve(o);
    if (cmd == "add" || cmd == "activate" || cmd == "ban") return admin(cmd, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmorine-server: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: velmorine-server serve --publish DIR --db FILE [--addr A] [--port P] [--min-launcher V]\n"
               "                               [--rate BYTES_PER_SECOND]\n"
               "       velmorine-server add|activate|ban --db FILE EMAIL [PASSWORD]\n");
  return 2;
}
