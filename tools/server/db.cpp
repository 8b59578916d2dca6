#include "tools/server/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velmorine::server {
namespace {

// Runs a transaction on a connection that already holds it; on the thread
// that holds it only.
class Within : public Db {
 public:
  explicit Within(std::function<Rows(std::string_view, const std::vector<std::string>&)> run) : run_(std::move(run)) {}
  Rows Query(std::string_view sql, const std::vector<std::string>& params) override { return run_(sql, params); }
  void Exclusive(const std::function<void(Db&)>& fn) override { fn(*this); }

 private:
  std::function<Rows(std::string_view, const std::vector<std::string>&)> run_;
};


// Lends a fixed set of connections, first come first served: one given back
// goes to the longest waiter, so no request waits behind a stream of later
// ones (an unfair lock let some wait hundreds of milliseconds under load).
// Thread-safe: Take and Give from any thread.
template <class T>
class Lender {
 public:
  void Add(T* item) { Give(item); }

  T* Take() {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      T* item = idle_.back();
      idle_.pop_back();
      return item;
    }
    Waiter w;
    waiters_.push_back(&w);
    w.ready.wait(lock, [&] { return w.item != nullptr; });
    return w.item;
  }

  void Give(T* item) {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      idle_.push_back(item);
      return;
    }
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->item = item;
    w->ready.notify_one();
  }

  struct Loan {
    explicit Loan(Lender& l) : lender(l), item(l.Take()) {}
    ~Loan() { lender.Give(item); }
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    Lender& lender;
    T* item;
  };

 private:
  struct Waiter {
    std::condition_variable ready;
    T* item = nullptr;
  };
  std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::vector<T*> idle_;
};

// --- SQLite: one connection, one statement at a time (each takes
// microseconds; WAL lets other processes read the file meanwhile).

// Thread-safe: statements from many threads take their turn.
class Sqlite : public Db {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      std::string e = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw DbError("open " + path + ": " + e);
    }
    sqlite3_busy_timeout(db_, 5000);
    // NORMAL: a commit survives the process being killed; sessions and
    // tickets need no flush to disk each. The file is first read here: one
    // that is no database fails now, named.
    try {
      run("PRAGMA journal_mode=WAL", {});
      run("PRAGMA synchronous=NORMAL", {});
    } catch (const DbError& e) {
      cache_.clear();
      sqlite3_close(db_);
      throw DbError(path + ": " + e.what());
    }
    turn_.Add(db_);
  }
  ~Sqlite() override {
    cache_.clear();
    sqlite3_close(db_);
  }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    Lender<sqlite3>::Loan turn(turn_);
    return run(sql, params);
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    Lender<sqlite3>::Loan turn(turn_);
    run("BEGIN IMMEDIATE", {});
    try {
      Within tx([this](std::string_view s, const std::vector<std::string>& p) { return run(s, p); });
      fn(tx);
      run("COMMIT", {});
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  // Prepared once per text and kept (the service runs a handful of
  // statements over and over); reset after each use.
  struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
  };
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  };

  sqlite3_stmt* prepared(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.st;
    Statement s;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s.st, nullptr) !=
        SQLITE_OK) {
      throw DbError(sqlite3_errmsg(db_));
    }
    auto& kept = cache_[std::string(sql)];
    std::swap(kept.st, s.st);
    return kept.st;
  }

  Rows run(std::string_view sql, const std::vector<std::string>& params) {
    sqlite3_stmt* st = prepared(sql);
    Reset after{st};
    for (size_t i = 0; i < params.size(); ++i) {
      // By name: "$2" may come before "$1" in a statement.
      const int at = sqlite3_bind_parameter_index(st, ("$" + std::to_string(i + 1)).c_str());
      if (at > 0) sqlite3_bind_text(st, at, params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
    return rows;
  }

  sqlite3* db_ = nullptr;
  Lender<sqlite3> turn_;  // one statement at a time, in order of asking
  std::map<std::string, Statement, std::less<>> cache_;
};

// --- PostgreSQL: a pool of connections; a request borrows one for each
// statement.

struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

void check(PGconn* c, const Result& res) {
  const auto status = PQresultStatus(res.r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return;
  std::string e = res.r ? PQresultErrorMessage(res.r) : PQerrorMessage(c);
  while (!e.empty() && e.back() == '\n') e.pop_back();
  throw DbError(e);
}

// Used by one thread at a time: the one it is lent to.
struct Conn {
  PGconn* pg = nullptr;  // not made yet
  // Statements this connection has prepared, by text: the service runs a
  // handful of statements over and over, and planning each anew costs the
  // server more than running it.
  std::unordered_map<std::string, std::string> prepared;
  ~Conn() { PQfinish(pg); }

  Rows run(std::string_view sql, const std::vector<std::string>& params, bool prepare) {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& p : params) {
      values.push_back(p.c_str());
      lengths.push_back(static_cast<int>(p.size()));
    }
    const std::string text(sql);
    const int n = static_cast<int>(params.size());
    Result res{nullptr};
    if (prepare) {
      auto it = prepared.find(text);
      if (it == prepared.end()) {
        const std::string name = "s" + std::to_string(prepared.size());
        Result made{PQprepare(pg, name.c_str(), text.c_str(), n, nullptr)};
        check(pg, made);
        it = prepared.emplace(text, name).first;
      }
      res.r = PQexecPrepared(pg, it->second.c_str(), n, values.data(), lengths.data(), nullptr, 0);
    } else {
      res.r = PQexecParams(pg, text.c_str(), n, nullptr, values.data(), lengths.data(), nullptr, 0);
    }
    check(pg, res);
    Rows rows;
    const int count = PQntuples(res.r), cols = PQnfields(res.r);
    rows.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      Row row;
      for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(res.r, i, c), static_cast<size_t>(PQgetlength(res.r, i, c)));
      rows.push_back(std::move(row));
    }
    return rows;
  }
};

// Thread-safe: each statement borrows a connection of its own.
class Postgres : public Db {
 public:
  // Every connection is made now: a wrong URI fails at start, and the first
  // requests do not wait for connections being made.
  Postgres(const std::string& uri, int connections) : uri_(uri) {
    for (int i = 0; i < connections; ++i) {
      all_.push_back(std::make_unique<Conn>());
      connect(*all_.back());
      pool_.Add(all_.back().get());
    }
  }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    Lease l(*this);
    return l.c->run(sql, params, true);
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    Lease l(*this);
    l.c->run("BEGIN", {}, false);
    try {
      l.c->run("SELECT pg_advisory_xact_lock(7405081)", {}, false);
      Within tx([&](std::string_view s, const std::vector<std::string>& p) { return l.c->run(s, p, false); });
      fn(tx);
      l.c->run("COMMIT", {}, false);
    } catch (...) {
      Result r{PQexec(l.c->pg, "ROLLBACK")};
      throw;
    }
  }

 private:
  // A connection the server dropped is made again when next lent.
  void connect(Conn& c) {
    if (c.pg && PQstatus(c.pg) == CONNECTION_OK) return;
    c.prepared.clear();
    if (c.pg) {
      PQreset(c.pg);
    } else {
      c.pg = PQconnectdb(uri_.c_str());
    }
    if (PQstatus(c.pg) != CONNECTION_OK) {
      std::string e = c.pg ? PQerrorMessage(c.pg) : "out of memory";
      while (!e.empty() && e.back() == '\n') e.pop_back();
      throw DbError("connect: " + e);
    }
    // Notices ("already exists, skipping") are the server talking to itself.
    PQsetNoticeProcessor(c.pg, [](void*, const char*) {}, nullptr);
  }

  struct Lease {
    explicit Lease(Postgres& p) : loan(p.pool_), c(loan.item) { p.connect(*c); }
    Lender<Conn>::Loan loan;
    Conn* c;
  };

  const std::string uri_;
  std::vector<std::unique_ptr<Conn>> all_;
  Lender<Conn> pool_;
};

}  // namespace

bool IsPostgres(const std::string& where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Db> OpenDb(const std::string& where, int connections) {
  if (IsPostgres(where)) {
    // Two per core: each request holds one for microseconds, and more only
    // adds server processes fighting for the same cores.
    if (connections <= 0) connections = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::make_unique<Postgres>(where, connections);
  }
  return std::make_unique<Sqlite>(where);
}

}  // namespace velmorine::server
