#include "tools/server/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>

namespace velmorine::server {
namespace {

// Runs a transaction on a connection that already holds it.
class Within : public Db {
 public:
  explicit Within(std::function<Rows(std::string_view, const std::vector<std::string>&)> run) : run_(std::move(run)) {}
  Rows Query(std::string_view sql, const std::vector<std::string>& params) override { return run_(sql, params); }
  void Exclusive(const std::function<void(Db&)>& fn) override { fn(*this); }

 private:
  std::function<Rows(std::string_view, const std::vector<std::string>&)> run_;
};

// --- SQLite: one connection, one statement at a time (each takes
// microseconds; WAL lets other processes read the file meanwhile).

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
    // tickets need no flush to disk each.
    run("PRAGMA journal_mode=WAL", {});
    run("PRAGMA synchronous=NORMAL", {});
  }
  ~Sqlite() override { sqlite3_close(db_); }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    std::lock_guard lock(mu_);
    return run(sql, params);
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    std::lock_guard lock(mu_);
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
  struct Statement {
    sqlite3_stmt* st = nullptr;
    ~Statement() { sqlite3_finalize(st); }
  };

  Rows run(std::string_view sql, const std::vector<std::string>& params) {
    Statement s;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.st, nullptr) != SQLITE_OK) {
      throw DbError(sqlite3_errmsg(db_));
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // By name: "$2" may come before "$1" in a statement.
      const int at = sqlite3_bind_parameter_index(s.st, ("$" + std::to_string(i + 1)).c_str());
      if (at > 0) sqlite3_bind_text(s.st, at, params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    }
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(s.st)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(s.st); ++c) {
        const auto* t = sqlite3_column_text(s.st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "", static_cast<size_t>(sqlite3_column_bytes(s.st, c)));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw DbError(sqlite3_errmsg(db_));
    return rows;
  }

  sqlite3* db_ = nullptr;
  std::mutex mu_;
};

// --- PostgreSQL: a pool of connections; a request takes one for each
// statement. A connection the server dropped is re-established when next
// taken.

struct Result {
  PGresult* r;
  ~Result() { PQclear(r); }
};

Rows run(PGconn* c, std::string_view sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
  }
  const std::string text(sql);
  Result res{PQexecParams(c, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                          nullptr, 0)};
  const auto status = PQresultStatus(res.r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string e = res.r ? PQresultErrorMessage(res.r) : PQerrorMessage(c);
    while (!e.empty() && e.back() == '\n') e.pop_back();
    throw DbError(e);
  }
  Rows rows;
  const int n = PQntuples(res.r), cols = PQnfields(res.r);
  rows.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Row row;
    for (int c2 = 0; c2 < cols; ++c2) row.emplace_back(PQgetvalue(res.r, i, c2), static_cast<size_t>(PQgetlength(res.r, i, c2)));
    rows.push_back(std::move(row));
  }
  return rows;
}

class Postgres : public Db {
 public:
  Postgres(const std::string& uri, int connections) : uri_(uri) {
    // The first connection is made now, so a wrong URI fails at start.
    give(connect());
    for (int i = 1; i < connections; ++i) idle_.push_back(nullptr);
  }
  ~Postgres() override {
    for (auto* c : idle_) PQfinish(c);
  }

  Rows Query(std::string_view sql, const std::vector<std::string>& params) override {
    Lease l(*this);
    return run(l.c, sql, params);
  }

  void Exclusive(const std::function<void(Db&)>& fn) override {
    Lease l(*this);
    run(l.c, "BEGIN", {});
    try {
      run(l.c, "SELECT pg_advisory_xact_lock(7405081)", {});
      Within tx([&](std::string_view s, const std::vector<std::string>& p) { return run(l.c, s, p); });
      fn(tx);
      run(l.c, "COMMIT", {});
    } catch (...) {
      Result r{PQexec(l.c, "ROLLBACK")};
      throw;
    }
  }

 private:
  PGconn* connect() {
    PGconn* c = PQconnectdb(uri_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string e = c ? PQerrorMessage(c) : "out of memory";
      while (!e.empty() && e.back() == '\n') e.pop_back();
      PQfinish(c);
      throw DbError("connect: " + e);
    }
    return c;
  }

  PGconn* take() {
    PGconn* c;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return !idle_.empty(); });
      c = idle_.back();
      idle_.pop_back();
    }
    try {
      if (!c) return connect();
      if (PQstatus(c) != CONNECTION_OK) {
        PQreset(c);
        if (PQstatus(c) != CONNECTION_OK) throw DbError(std::string("connect: ") + PQerrorMessage(c));
      }
      return c;
    } catch (...) {
      give(c);
      throw;
    }
  }

  void give(PGconn* c) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(c);
    }
    ready_.notify_one();
  }

  struct Lease {
    explicit Lease(Postgres& p) : pool(p), c(p.take()) {}
    ~Lease() { pool.give(c); }
    Postgres& pool;
    PGconn* c;
  };

  const std::string uri_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<PGconn*> idle_;  // nullptr: a place for a connection not made yet
};

}  // namespace

bool IsPostgres(const std::string& where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<Db> OpenDb(const std::string& where, int connections) {
  if (IsPostgres(where)) return std::make_unique<Postgres>(where, connections < 1 ? 1 : connections);
  return std::make_unique<Sqlite>(where);
}

}  // namespace velmorine::server
